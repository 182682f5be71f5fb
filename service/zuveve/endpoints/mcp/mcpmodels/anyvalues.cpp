#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"

#include "pkg/encoding/encoding.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>

namespace mcpmodels {
namespace {

bool IsSign(char c) { return c == '+' || c == '-'; }

// A base-10 integer: optional sign, then digits only.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && IsSign(digits[0])) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!encoding::IsAsciiDigit(c)) return std::nullopt;
  }
  // from_chars takes '-' but not '+'.
  std::string_view num = (s[0] == '+') ? digits : s;
  std::int64_t v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

// The first run of [+-]?\d+ in s (blanks before it do not matter).
std::optional<std::string_view> FindIntRun(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t start = i;
    size_t j = i;
    if (IsSign(s[j])) ++j;
    if (j < s.size() && encoding::IsAsciiDigit(s[j])) {
      while (j < s.size() && encoding::IsAsciiDigit(s[j])) ++j;
      return s.substr(start, j - start);
    }
  }
  return std::nullopt;
}

// The first run of [+-]?\d*\.?\d+ in s: digits, point and digits when a
// digit follows the point, else the leading digits alone.
std::optional<std::string_view> FindFloatRun(std::string_view s) {
  auto digits_at = [&](size_t k) {
    size_t e = k;
    while (e < s.size() && encoding::IsAsciiDigit(s[e])) ++e;
    return e;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i;
    if (IsSign(s[j])) ++j;
    size_t int_end = digits_at(j);
    if (int_end < s.size() && s[int_end] == '.' && int_end + 1 < s.size() && encoding::IsAsciiDigit(s[int_end + 1])) {
      return s.substr(i, digits_at(int_end + 1) - i);
    }
    if (int_end > j) return s.substr(i, int_end - i);
  }
  return std::nullopt;
}

// 32-bit integer from a sign-and-digits run, saturating.
std::int64_t ParseInt32Saturating(std::string_view run) {
  bool neg = run[0] == '-';
  if (IsSign(run[0])) run.remove_prefix(1);
  std::int64_t v = 0;
  for (char c : run) {
    v = v * 10 + (c - '0');
    if (v > (std::int64_t{1} << 31)) break;
  }
  if (neg) return v > (std::int64_t{1} << 31) ? std::numeric_limits<std::int32_t>::min() : -v;
  return v > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : v;
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

struct FloatParse {
  bool ok = false;
  bool overflow = false;
  double value = 0;
};

// A whole text as a 32-bit float (decimal or hexadecimal notation, inf,
// nan), independent of the process locale. Out of range is not ok, with
// the infinity of its sign as the value.
FloatParse ParseFloat32(std::string_view s) {
  FloatParse r;
  if (s.empty() || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return r;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  float f = strtof_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return r;
  r.value = f;
  if (errno == ERANGE && std::isinf(f)) {
    r.overflow = true;
    return r;
  }
  r.ok = true;
  return r;
}

template <typename T>
T Saturate(double f) {
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<T>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<T>::min();
  return static_cast<T>(f);  // truncates toward zero
}

errors::ErrorPtr CannotConvert(const JsonScalar& v, const char* to) {
  return std::make_shared<DecodeError>(std::string("cannot convert ") + v.type_name + " to " + to);
}

}  // namespace

// ---- AnyInt

void AnyInt::DecodeText(std::string_view text) {
  if (auto v = ParseInt64(text)) {
    v_ = *v;
    return;
  }
  if (auto run = FindIntRun(text)) v_ = ParseInt32Saturating(*run);
}

errors::ErrorPtr AnyInt::DecodeScalar(const JsonScalar& v) {
  switch (v.kind) {
    case JsonScalar::Kind::kInteger:
      v_ = v.i;
      return nullptr;
    case JsonScalar::Kind::kUnsigned:
      v_ = v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v.u);
      return nullptr;
    case JsonScalar::Kind::kFloat:
      v_ = Saturate<std::int64_t>(v.f);
      return nullptr;
    case JsonScalar::Kind::kString:
      DecodeText(v.s);
      return nullptr;
    default:
      return CannotConvert(v, "AnyInt");
  }
}

void AnyInt::DecodeXML(std::string_view text) { DecodeText(text); }

// ---- AnyFloat

std::int64_t AnyFloat::Truncated() const { return Saturate<std::int64_t>(v_); }

void AnyFloat::DecodeText(std::string_view text) {
  FloatParse p = ParseFloat32(text);
  if (p.ok) {
    v_ = p.value;
    return;
  }
  if (auto run = FindFloatRun(text)) {
    // A run of digits too long for a 32-bit float holds the infinity of its
    // sign, as a too long integer run holds the 32-bit bound.
    v_ = ParseFloat32(*run).value;
  }
}

errors::ErrorPtr AnyFloat::DecodeScalar(const JsonScalar& v) {
  switch (v.kind) {
    case JsonScalar::Kind::kInteger:
      v_ = static_cast<double>(v.i);
      return nullptr;
    case JsonScalar::Kind::kUnsigned:
      v_ = static_cast<double>(v.u);
      return nullptr;
    case JsonScalar::Kind::kFloat:
      v_ = v.f;
      return nullptr;
    case JsonScalar::Kind::kString:
      DecodeText(v.s);
      return nullptr;
    default:
      return CannotConvert(v, "AnyFloat");
  }
}

void AnyFloat::DecodeXML(std::string_view text) { DecodeText(text); }

// ---- AnyBool

errors::ErrorPtr AnyBool::DecodeScalar(const JsonScalar& v) {
  switch (v.kind) {
    case JsonScalar::Kind::kBool:
      v_ = v.b;
      return nullptr;
    case JsonScalar::Kind::kInteger:
      v_ = v.i != 0;
      return nullptr;
    case JsonScalar::Kind::kUnsigned:
      v_ = v.u != 0;
      return nullptr;
    case JsonScalar::Kind::kFloat:
      v_ = v.f != 0;
      return nullptr;
    case JsonScalar::Kind::kString:
      if (auto n = ParseInt64(v.s)) {
        v_ = *n != 0;
      } else {
        v_ = v.s == "true" || v.s == "yes";
      }
      return nullptr;
    default:
      return CannotConvert(v, "Int2Bool");
  }
}

errors::ErrorPtr AnyBool::DecodeXML(std::string_view text) {
  if (text == "1" || text == "yes" || text == "true" || text == "enable") {
    v_ = true;
    return nullptr;
  }
  if (text == "0" || text == "no" || text == "false" || text == "disable") {
    v_ = false;
    return nullptr;
  }
  return std::make_shared<DecodeError>("cannot convert " + encoding::Quote(text) + " to Int2Bool");
}

}  // namespace mcpmodels
