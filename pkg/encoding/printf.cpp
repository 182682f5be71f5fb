/*
 * Formats text from a printf-style format and a list of typed arguments. Sprintf copies plain
 * text, reads flags, width, precision and verb into a Directive, and hands it to Verb with the
 * next argument; Verb chooses a conversion by the verb and the argument's kind. Numbers are built
 * as a magnitude first, then signed, then padded. Mistakes do not stop the formatting: they appear
 * in the result as marks beginning with "%!".
 */
#include "pkg/encoding/printf.h"

#include "pkg/encoding/encoding.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace encoding {
namespace {

// Width and precision are -1 when not given. That differs from a precision of 0, which "%.f" and
// "%.0f" both ask for.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// A width or precision beyond this is a broken format, not a wish.
constexpr int kMaxWidth = 10000;

std::string Pad(std::string s, const Directive& d, bool numeric) {
  if (d.width < 0 || static_cast<int>(s.size()) >= d.width) return s;
  size_t fill = static_cast<size_t>(d.width) - s.size();
  if (d.minus) return s + std::string(fill, ' ');
  if (d.zero && numeric) {
    // Zeros go between the sign and the digits: "-5" in width 5 becomes "-0005". The minus flag is
    // tested earlier, so it wins over the zero flag.
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// Expects digits without a sign. A minus beats the plus flag, which beats the blank flag.
std::string Signed(std::string digits, bool negative, const Directive& d) {
  if (negative) return "-" + digits;
  if (d.plus) return "+" + digits;
  if (d.space) return " " + digits;
  return digits;
}

// The fewest digits that read back; exponent form below 1e-04 and from
// 1e+06 on, as the notification centre's %v and %g print them.
std::string ShortestFloat(double f) {
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // The exponent decides the form: 123456 is 1.23456e+05 and is written again in fixed form, while
  // 1234567 has exponent 6 and stays 1.234567e+06.
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  // to_chars writes "e+06"-style exponents with at least two digits, as wanted.
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The mark for a verb that does not fit its argument: %d given the string hi becomes
// "%!d(string=hi)".
std::string Bad(char verb, const FormatArg& a) { return fmt::format("%!{}({}={})", verb, a.TypeName(), a.Text()); }

std::string Integer(const FormatArg& a, char verb, const Directive& d) {
  bool neg = a.kind() == FormatArg::Kind::kInt && a.int_value() < 0;
  // Adding 1 before negating, and 1 again once unsigned, avoids the overflow that a plain minus
  // has on the lowest signed value.
  uint64_t mag = a.kind() == FormatArg::Kind::kUint ? a.uint_value()
                 : neg ? static_cast<uint64_t>(-(a.int_value() + 1)) + 1
                       : static_cast<uint64_t>(a.int_value());
  std::string digits = verb == 'x' ? fmt::format("{:x}", mag) : fmt::format("{}", mag);
  if (verb == 'x' && d.sharp) digits = "0x" + digits;
  if (d.precision >= 0 && static_cast<int>(digits.size()) < d.precision) {
    digits = std::string(static_cast<size_t>(d.precision) - digits.size(), '0') + digits;
  }
  // A given precision turns zero padding off: "%08.3d" of 7 is 007 with five blanks before it.
  return Pad(Signed(digits, neg, d), d, d.precision < 0);
}

std::string Float(double v, char verb, const Directive& d) {
  // NaN and infinities are padded as text, so the zero flag never puts zeros before them.
  if (std::isnan(v)) return Pad("NaN", d, false);
  if (std::isinf(v)) return Pad(v < 0 ? "-Inf" : "+Inf", d, false);
  // signbit rather than v < 0, so that negative zero keeps its minus.
  bool neg = std::signbit(v);
  double mag = std::fabs(v);
  std::string body;
  if (verb == 'f') {
    body = fmt::format("{:.{}f}", mag, d.precision < 0 ? 6 : d.precision);
  } else if (d.precision >= 0) {
    body = fmt::format("{:.{}g}", mag, d.precision == 0 ? 1 : d.precision);
  } else {
    body = ShortestFloat(mag);
  }
  return Pad(Signed(body, neg, d), d, true);
}

std::string Verb(char verb, const FormatArg& a, const Directive& d) {
  using K = FormatArg::Kind;
  const K k = a.kind();
  const bool integer = k == K::kInt || k == K::kUint;
  switch (verb) {
    case 'v':
      if (k == K::kFloat) return Float(a.float_value(), 'g', d);
      if (integer) return Integer(a, 'd', d);
      return Pad(a.Text(), d, false);
    case 's': {
      if (k != K::kString && k != K::kError && k != K::kOther) return Bad(verb, a);
      const std::string& s = a.str();
      return Pad(d.precision >= 0 ? s.substr(0, static_cast<size_t>(d.precision)) : s, d, false);
    }
    case 'q':
      if (k != K::kString && k != K::kError) return Bad(verb, a);
      return Pad(Quote(a.str()), d, false);
    case 'd':
      if (!integer) return Bad(verb, a);
      return Integer(a, 'd', d);
    case 'x':
      if (integer) return Integer(a, 'x', d);
      if (k == K::kString) {
        return Pad(Hex(a.str()), d, false);
      }
      return Bad(verb, a);
    case 't':
      if (k != K::kBool) return Bad(verb, a);
      return Pad(a.Text(), d, false);
    case 'f':
    case 'g':
      if (k != K::kFloat) return Bad(verb, a);
      return Float(a.float_value(), verb, d);
    default:
      return Bad(verb, a);
  }
}

}  // namespace

std::string FormatArg::Text() const {
  switch (kind_) {
    case Kind::kInt:
      return fmt::format("{}", int_);
    case Kind::kUint:
      return fmt::format("{}", uint_);
    case Kind::kFloat:
      if (std::isnan(float_)) return "NaN";
      if (std::isinf(float_)) return float_ < 0 ? "-Inf" : "+Inf";
      return ShortestFloat(float_);
    case Kind::kBool:
      // A bool has no member of its own; it is held in int_.
      return int_ ? "true" : "false";
    case Kind::kString:
    case Kind::kError:
    case Kind::kOther:
      return str_;
  }
  return str_;
}

std::string_view FormatArg::TypeName() const {
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kError: return "error";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kBool: return "bool";
    case Kind::kOther: return "value";
  }
  return "value";
}

std::string Sprintf(std::string_view f, const std::vector<FormatArg>& args) {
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
    Directive d;
    // A 0 counts as a flag only before the width: in "%010d" the first 0 is the flag and 10 the
    // width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') {
        d.minus = true;
      } else if (fl == '+') {
        d.plus = true;
      } else if (fl == ' ') {
        d.space = true;
      } else if (fl == '0') {
        d.zero = true;
      } else if (fl == '#') {
        d.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&]() {
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // Capping after each digit also keeps n * 10 within an int, however many digits follow.
        if (n > kMaxWidth) n = kMaxWidth;
        ++i;
      }
      return n;
    };
    d.width = number();
    if (i < f.size() && f[i] == '.') {
      ++i;
      d.precision = number();
      if (d.precision < 0) d.precision = 0;
    }
    // Only the loop ends here, so arguments still unused are listed after the mark.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The argument is used up even if the verb does not fit, so later directives keep their own.
    out += Verb(verb, args[next++], d);
  }
  // Sprintf("a", {1, "x"}) ends as "a%!(EXTRA int=1, string=x)".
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

}  // namespace encoding
