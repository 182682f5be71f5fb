#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/quote.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mcpmodels {
namespace {

const tlog::Entry& Log() {
  static const tlog::Entry entry = tlog::With("module", "mcperrors");
  return entry;
}

// Fewest digits that read back; exponent form below 1e-04 and from 1e+06.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // to_chars writes "e+06"-style exponents with at least two digits, as wanted.
    return sci;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string TextForm(const ErrorArg& a) {
  switch (a.kind) {
    case ErrorArg::Kind::kInt:
      return std::to_string(a.i);
    case ErrorArg::Kind::kUint:
      return std::to_string(a.u);
    case ErrorArg::Kind::kFloat:
      return FloatText(a.f);
    case ErrorArg::Kind::kBool:
      return a.b ? "true" : "false";
    default:
      return a.text;
  }
}

const char* TypeName(const ErrorArg& a) {
  switch (a.kind) {
    case ErrorArg::Kind::kText:
      return "string";
    case ErrorArg::Kind::kError:
      return "error";
    case ErrorArg::Kind::kInt:
      return "int";
    case ErrorArg::Kind::kUint:
      return "uint";
    case ErrorArg::Kind::kFloat:
      return "float64";
    case ErrorArg::Kind::kBool:
      return "bool";
    default:
      return "value";
  }
}

std::string BadVerb(char verb, const ErrorArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + TextForm(a) + ")";
}

struct Directive {
  bool minus = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

std::string Pad(std::string s, const Directive& dir, bool numeric) {
  if (dir.width < 0 || static_cast<int>(s.size()) >= dir.width) return s;
  size_t n = dir.width - s.size();
  if (dir.minus) return s + std::string(n, ' ');
  if (dir.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string FormatOne(char verb, const Directive& dir, const ErrorArg& a) {
  using K = ErrorArg::Kind;
  switch (verb) {
    case 'v':
    case 's': {
      if (verb == 's' && a.kind != K::kText && a.kind != K::kError && a.kind != K::kOther) return BadVerb(verb, a);
      std::string s = TextForm(a);
      if (dir.precision >= 0 && static_cast<int>(s.size()) > dir.precision) s.resize(dir.precision);
      return Pad(std::move(s), dir, false);
    }
    case 'd':
      if (a.kind != K::kInt && a.kind != K::kUint) return BadVerb(verb, a);
      return Pad(TextForm(a), dir, true);
    case 'f': {
      if (a.kind != K::kFloat) return BadVerb(verb, a);
      int prec = dir.precision >= 0 ? dir.precision : 6;
      return Pad(fmt::format("{:.{}f}", a.f, prec), dir, true);
    }
    case 'q':
      if (a.kind != K::kText && a.kind != K::kError) return BadVerb(verb, a);
      return Pad(QuoteText(a.text), dir, false);
    default:
      return BadVerb(verb, a);
  }
}

}  // namespace

std::string FormatErrorText(std::string_view format, const std::vector<ErrorArg>& args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Directive dir;
    for (; i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+' || format[i] == ' ' ||
                                 format[i] == '#');
         ++i) {
      if (format[i] == '-') dir.minus = true;
      if (format[i] == '0') dir.zero = true;
    }
    auto number = [&]() {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (n < 10000) n = n * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      return any ? n : -1;
    };
    dir.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      int p = number();
      dir.precision = p < 0 ? 0 : p;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(verb, dir, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += std::string(TypeName(args[k])) + "=" + TextForm(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string ComposeErrorText(std::string_view default_text, const std::vector<ErrorArg>& args) {
  if (args.empty()) return std::string(default_text);
  if (args[0].kind == ErrorArg::Kind::kText) {
    if (args.size() == 1) return args[0].text;
    return FormatErrorText(args[0].text, std::vector<ErrorArg>(args.begin() + 1, args.end()));
  }
  std::string out = TextForm(args[0]);
  for (size_t k = 1; k < args.size(); ++k) {
    out += ": ";
    out += TextForm(args[k]);
  }
  return out;
}

namespace detail {

mcperror::McpBadRequest BadRequest(const mcperror::ContextPtr& ctx, const std::vector<ErrorArg>& args) {
  std::string text = ComposeErrorText(kBadRequestText, args);
  Log().Warn(text);
  return mcperror::NewMcpBadRequest(ctx, std::move(text));
}

mcperror::McpNotFoundError NotFound(const mcperror::ContextPtr& ctx, const std::vector<ErrorArg>& args) {
  return mcperror::NewMcpNotFoundError(ctx, ComposeErrorText(kNotFoundText, args));
}

mcperror::McpInternalError Internal(const mcperror::ContextPtr& ctx, std::string_view fixed,
                                    const std::vector<ErrorArg>& args) {
  Log().Warn(ComposeErrorText(fixed, args));
  return mcperror::NewMcpInternalError(ctx, std::string(fixed));
}

}  // namespace detail

std::string QuoteText(std::string_view s) { return encoding::Quote(s); }

}  // namespace mcpmodels
