/*
 * Turns one named tool-call argument into a C++ value, or nullopt when it is absent or of an
 * unsuitable kind. The readers look the key up through Member, then branch on the JSON kind. Texts
 * given for numbers must pass a strict grammar before conversion, and whole numbers beyond 64 bits
 * are clamped instead of wrapped.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"

#include "pkg/encoding/encoding.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

namespace mcpmodels {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The pointer aims into args and must not outlive it. A key holding JSON null yields a non-null
// pointer, which the readers then reject by kind.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Optional sign and at least one digit, nothing else.
std::optional<int64_t> ParseDecimalInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // The whole text is checked before any arithmetic, so an overlong number with a stray letter
  // gives nullopt, not a saturated value.
  for (size_t k = i; k < s.size(); ++k) {
    if (!encoding::IsAsciiDigit(s[k])) return std::nullopt;
  }
  // Accumulate toward the sign so that the minimum itself fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = s[i] - '0';
    if (neg) {
      // Dividing the limit keeps the test itself from overflowing: with v at -922337203685477580,
      // digit 8 passes and reaches kMin exactly, while digit 9 saturates.
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

// [sign] digits [. digits] [e [sign] digits], with digits on at least one
// side of the point.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && encoding::IsAsciiDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && encoding::IsAsciiDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && encoding::IsAsciiDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

int64_t SaturatingTrunc(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this literal rounds to 2^63, the first value out of range, hence >= and not >.
  if (v >= 9223372036854775807.0) return kMax;
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> WholeArg(const nlohmann::ordered_json& args, const std::string& key) {
  const auto* v = Member(args, key);
  if (!v) return std::nullopt;
  // Must precede is_number_integer, which also holds for unsigned values: there
  // 18446744073709551615 would wrap to -1.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return SaturatingTrunc(v->get<double>());
  if (v->is_string()) return ParseDecimalInteger(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> NumberArg(const nlohmann::ordered_json& args, const std::string& key) {
  const auto* v = Member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // strtod alone would also take leading blanks, "inf", "nan" and hex, and would stop silently
    // at trailing text.
    if (!IsDecimalNumber(s)) return std::nullopt;
    // strtod saturates at ±HUGE_VAL, which the callers saturate further.
    return std::strtod(s.c_str(), nullptr);
  }
  return std::nullopt;
}

std::optional<std::string> TextArg(const nlohmann::ordered_json& args, const std::string& key) {
  const auto* v = Member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> StringsArg(const nlohmann::ordered_json& args, const std::string& key) {
  const auto* v = Member(args, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // An array without strings, such as [1, 2], ends as an empty list, which stays distinct from
    // nullopt.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace mcpmodels
