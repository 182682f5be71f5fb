/*
 * Turns a printf-style format and its values into text. Sprintf walks the format once, parses each
 * directive into a Directive and passes it with the next value to Verb, which checks the value's
 * kind and hands numbers to Integer or Float. Finished text goes through Pad for the width. A
 * mismatch between format and values is written into the output as "%!" text, not reported as an
 * error.
 */
#include "service/chronel/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace chronel {
namespace {

struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given, which differs from 0: "%.f" sets precision 0, while "%f" leaves -1 and
  // gets the default of six decimals.
  int width = -1;
  int precision = -1;
};

std::string Pad(std::string s, const Directive& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width) - s.size();
  // Tested before the zero flag, so "-" wins: zeros on the right would change the number.
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go between sign and digits: -42 with "%06d" has fill 3 and becomes "-00042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

std::string Signed(std::string digits, bool negative, const Directive& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
  // would fall under the 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Bad(char verb, const Arg& a) { return fmt::format("%!{}({}={})", verb, a.TypeName(), a.Text()); }

std::string Integer(const Arg& a, char verb, const Directive& sp) {
  bool neg = a.kind() == Arg::Kind::kInt && a.int_value() < 0;
  // Negating INT64_MIN directly would overflow. Adding 1 first keeps the negation in range, and
  // the 1 is given back in unsigned arithmetic: -7 goes to -6, 6, then 7.
  uint64_t mag = a.kind() == Arg::Kind::kUint ? a.uint_value()
                 : neg ? static_cast<uint64_t>(-(a.int_value() + 1)) + 1
                       : static_cast<uint64_t>(a.int_value());
  std::string digits = verb == 'x' ? fmt::format("{:x}", mag) : fmt::format("{}", mag);
  if (verb == 'x' && sp.sharp) digits = "0x" + digits;
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision) {
    digits = std::string(static_cast<size_t>(sp.precision) - digits.size(), '0') + digits;
  }
  // A given precision already sets the zeros, so it switches the zero flag off: 42 with "%08.5d"
  // becomes "   00042".
  return Pad(Signed(digits, neg, sp), sp, sp.precision < 0);
}

std::string Float(double v, char verb, const Directive& sp) {
  // NaN and infinities are not numeric for Pad, so the zero flag fills them with spaces.
  if (std::isnan(v)) return Pad("NaN", sp, false);
  if (std::isinf(v)) return Pad(v < 0 ? "-Inf" : "+Inf", sp, false);
  std::string body;
  // The sign bit, unlike v < 0, also keeps the sign of negative zero, which prints as "-0".
  bool neg = std::signbit(v);
  double mag = std::fabs(v);
  if (verb == 'f') {
    body = fmt::format("{:.{}f}", mag, sp.precision < 0 ? 6 : sp.precision);
  } else if (sp.precision >= 0) {
    // Here precision counts significant digits, so 0 is raised to 1: 3.7 with "%.0g" gives "4".
    body = fmt::format("{:.{}g}", mag, sp.precision == 0 ? 1 : sp.precision);
  } else {
    body = fmt::format("{}", mag);
  }
  return Pad(Signed(body, neg, sp), sp, true);
}

std::string Verb(char verb, const Arg& a, const Directive& sp) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
      // Numbers skip Text() here so that sign flags and precision still apply: 5 with "%+v" gives
      // "+5".
      if (a.kind() == K::kFloat) return Float(a.float_value(), 'g', sp);
      if (a.kind() == K::kInt || a.kind() == K::kUint) return Integer(a, 'd', sp);
      return Pad(a.Text(), sp, false);
    case 's':
      if (a.kind() != K::kString) return Bad(verb, a);
      return Pad(sp.precision >= 0 ? a.str().substr(0, static_cast<size_t>(sp.precision)) : a.str(), sp, false);
    case 'q':
      if (a.kind() != K::kString) return Bad(verb, a);
      return Pad(Quote(a.str()), sp, false);
    case 'd':
      if (a.kind() != K::kInt && a.kind() != K::kUint) return Bad(verb, a);
      return Integer(a, 'd', sp);
    case 'x':
      if (a.kind() == K::kInt || a.kind() == K::kUint) return Integer(a, 'x', sp);
      if (a.kind() == K::kString) {
        std::string hex;
        for (unsigned char c : a.str()) hex += fmt::format("{:02x}", c);
        return Pad(hex, sp, false);
      }
      return Bad(verb, a);
    case 't':
      if (a.kind() != K::kBool) return Bad(verb, a);
      return Pad(a.Text(), sp, false);
    case 'f':
    case 'g':
      if (a.kind() != K::kFloat) return Bad(verb, a);
      return Float(a.float_value(), verb, sp);
    default:
      return Bad(verb, a);
  }
}

}  // namespace

std::string Arg::Text() const {
  switch (kind_) {
    case Kind::kString: return str_;
    case Kind::kInt: return fmt::format("{}", int_);
    case Kind::kUint: return fmt::format("{}", uint_);
    case Kind::kFloat: {
      // Handled apart because fmt would spell these "nan" and "inf"; the spelling matches Float.
      if (std::isnan(float_)) return "NaN";
      if (std::isinf(float_)) return float_ < 0 ? "-Inf" : "+Inf";
      return fmt::format("{}", float_);
    }
    case Kind::kBool: return int_ ? "true" : "false";
  }
  return {};
}

std::string_view Arg::TypeName() const {
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kBool: return "bool";
  }
  return "?";
}

std::string Sprintf(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order. A leading 0 is taken here, so "%05d" yields the zero flag and
    // width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    auto number = [&]() {
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // Clamping after each digit keeps n from overflowing, however long the digit run is.
        if (n > 10000) n = 10000;  // a width beyond this is a broken format, not a wish
        ++i;
      }
      return n;
    };
    sp.width = number();
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = number();
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // Decided before a value is looked up, so "%%" uses none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The value counts as used even when the verb does not fit it, so it is not listed again as
    // EXTRA.
    out += Verb(verb, args[next++], sp);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", args[k].TypeName(), args[k].Text());
    }
    out += ")";
  }
  return out;
}

}  // namespace chronel
