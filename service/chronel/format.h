// printf-style event texts. Event formats use the verbs the NAS
// notification centre understands ("Credential %s created"), because the
// same unfilled format travels to it with the values; this module fills
// them the same way for the stored text and the process log.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace chronel {

// One value of an event format, kept with its kind so that each verb can
// print it.
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool };

  Arg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  Arg(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}
  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Arg(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Arg(U v) : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}
  template <std::floating_point F>
  Arg(F v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}

  Kind kind() const { return kind_; }
  // The value's default printed form (%v): text as is, numbers in decimal
  // (floats shortest), true/false.
  std::string Text() const;
  // The kind's name in the "%!d(string=x)" diagnostics.
  std::string_view TypeName() const;

  const std::string& str() const { return str_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }

 private:
  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
};

// Fills `format` with `args`: verbs %v %s %d %q %t %f %g %x with the flags
// "-+ 0#", a width and a precision; "%%" is a percent sign. A verb that does
// not fit its value yields "%!d(string=x)", a verb without a value
// "%!d(MISSING)", values left over "%!(EXTRA string=x, int=1)".
std::string Sprintf(std::string_view format, const std::vector<Arg>& args);

}  // namespace chronel
