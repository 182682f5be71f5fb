// printf-style texts with the verbs of the NAS notification centre, whose
// event formats ("Credential %s created") travel to it unfilled with their
// values; the same rules fill our stored event texts and error messages.
//
// Verbs: %v (the value's default form), %s (texts and errors), %q (a text or
// error in double quotes, escaped as Quote does), %d and %x (integers; %x
// also a text's bytes), %t (booleans), %f and %g (floats), %% (a percent
// sign). Flags "-+ 0#", a width and a precision (".2") are understood.
// A verb that does not fit its value prints "%!d(string=abc)", a verb
// without a value "%!d(MISSING)", values left over "%!(EXTRA int=1,
// string=x)", and a '%' at the end "%!(NOVERB)".
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

// One value to fill in, kept with its kind so that each verb can check and
// print it. Converts implicitly from texts, integers, floats and booleans.
class FormatArg {
 public:
  enum class Kind { kString, kError, kInt, kUint, kFloat, kBool, kOther };

  FormatArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FormatArg(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FormatArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  // A char is a byte value (0-255), not a letter.
  FormatArg(char c) : kind_(Kind::kInt), int_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  FormatArg(U v) : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}
  template <std::floating_point F>
  FormatArg(F v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}

  // An error, printed by its message (%v %s %q).
  static FormatArg Error(std::string message) { return FormatArg(Kind::kError, std::move(message)); }
  // Any other value, printed by the given text (%v %s).
  static FormatArg Other(std::string text) { return FormatArg(Kind::kOther, std::move(text)); }

  Kind kind() const { return kind_; }
  // The default form (%v): texts as they are; integers in decimal; floats
  // with the fewest digits that read back, in exponent form below 1e-04 and
  // from 1e+06 on ("1e+06", "2.5e-05"), NaN, +Inf, -Inf; true/false.
  std::string Text() const;
  // The kind's name in the "%!d(string=x)" diagnostics.
  std::string_view TypeName() const;

  const std::string& str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }

 private:
  FormatArg(Kind kind, std::string text) : kind_(kind), str_(std::move(text)) {}

  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

// Fills `format` with `args` by the rules above.
std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args);

}  // namespace encoding
