// Lenient values for records of NAS replies, which send numbers and flags
// in loose forms ("12", "12 GB", 1, "yes", ...). Fields of these types
// decode from JSON through nlohmann (from_json) and from one XML element's
// text (DecodeXML); they encode to JSON through to_json.
//
// A JSON decode that fails throws DecodeError from from_json (so the
// enclosing record's decode fails with it); DecodeJSON returns it instead.
// "%T" of the messages is the JSON kind found: boolean, object, array, null.
#pragma once

#include "pkg/errors/errors.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mcpmodels {

// The error of a failed lenient decode.
class DecodeError final : public errors::Error {
 public:
  using errors::Error::Error;
  errors::ErrorPtr Clone() const override { return std::make_shared<DecodeError>(*this); }
};

// A reply that does not decode into its record: what the record readers
// of XML (xmlread.h) and JSON (jsonfields.h) replies throw.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One JSON value as the lenient decoders see it.
struct JsonScalar {
  enum class Kind { kInteger, kUnsigned, kFloat, kString, kBool, kOther };
  Kind kind = Kind::kOther;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;           // valid while the JSON value lives
  const char* type_name = "";   // kind name for messages
};

template <typename Json>
JsonScalar ToJsonScalar(const Json& j) {
  JsonScalar v;
  v.type_name = j.type_name();
  if (j.is_number_unsigned()) {
    v.kind = JsonScalar::Kind::kUnsigned;
    v.u = j.template get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    v.kind = JsonScalar::Kind::kInteger;
    v.i = j.template get<std::int64_t>();
  } else if (j.is_number_float()) {
    v.kind = JsonScalar::Kind::kFloat;
    v.f = j.template get<double>();
  } else if (j.is_string()) {
    v.kind = JsonScalar::Kind::kString;
    v.s = j.template get_ref<const typename Json::string_t&>();
  } else if (j.is_boolean()) {
    v.kind = JsonScalar::Kind::kBool;
    v.b = j.template get<bool>();
  }
  return v;
}

// A signed 64-bit integer.
//  JSON number: truncated toward zero (saturating at the 64-bit range).
//  Text (JSON string or XML element text): a base-10 integer with an
//    optional sign and nothing else; failing that, the first run of an
//    optional sign and ASCII digits anywhere in the text, read as a 32-bit
//    integer saturating at 2147483647 / -2147483648; failing that, the value
//    stays as it was, without error.
//  Other JSON kinds: "cannot convert %T to AnyInt".
class AnyInt {
 public:
  AnyInt() = default;
  AnyInt(std::int64_t v) : v_(v) {}  // NOLINT: implicit on purpose
  std::int64_t Value() const { return v_; }

  template <typename Json>
  errors::ErrorPtr DecodeJSON(const Json& j) {
    return DecodeScalar(ToJsonScalar(j));
  }
  errors::ErrorPtr DecodeScalar(const JsonScalar& v);
  void DecodeXML(std::string_view text);

  friend bool operator==(AnyInt, AnyInt) = default;

 private:
  void DecodeText(std::string_view text);
  std::int64_t v_ = 0;
};

// A 64-bit float. Texts are read with 32-bit precision ("12.34" holds
// 12.34000015258789): a whole float text first, else the first run of
// sign, digits, optional point and digits; nothing found leaves the value
// as it was. JSON numbers are taken unchanged; other JSON kinds fail with
// "cannot convert %T to AnyFloat". Encodes as a JSON integer, truncated
// toward zero (NaN as 0, beyond the 64-bit range saturated).
class AnyFloat {
 public:
  AnyFloat() = default;
  AnyFloat(double v) : v_(v) {}  // NOLINT: implicit on purpose
  double Value() const { return v_; }
  // The JSON integer this value encodes as.
  std::int64_t Truncated() const;

  template <typename Json>
  errors::ErrorPtr DecodeJSON(const Json& j) {
    return DecodeScalar(ToJsonScalar(j));
  }
  errors::ErrorPtr DecodeScalar(const JsonScalar& v);
  void DecodeXML(std::string_view text);

  friend bool operator==(AnyFloat, AnyFloat) = default;

 private:
  void DecodeText(std::string_view text);
  double v_ = 0;
};

// A flag.
//  JSON: a boolean as it is; a number true when not zero; a text true when
//    it is a base-10 integer other than zero, or exactly "true" or "yes";
//    every other text false, without error; other kinds fail with
//    "cannot convert %T to Int2Bool".
//  XML: exactly one of "1" "yes" "true" "enable" (true) or "0" "no" "false"
//    "disable" (false), case-sensitive and untrimmed; any other text fails
//    with "cannot convert \"<text>\" to Int2Bool".
class AnyBool {
 public:
  AnyBool() = default;
  AnyBool(bool v) : v_(v) {}  // NOLINT: implicit on purpose
  bool Value() const { return v_; }
  // "true" or "false".
  std::string String() const { return v_ ? "true" : "false"; }

  template <typename Json>
  errors::ErrorPtr DecodeJSON(const Json& j) {
    return DecodeScalar(ToJsonScalar(j));
  }
  errors::ErrorPtr DecodeScalar(const JsonScalar& v);
  errors::ErrorPtr DecodeXML(std::string_view text);

  friend bool operator==(AnyBool, AnyBool) = default;
  friend std::ostream& operator<<(std::ostream& os, AnyBool b) { return os << b.String(); }

 private:
  bool v_ = false;
};

template <typename Json>
void to_json(Json& j, const AnyInt& v) {
  j = v.Value();
}
template <typename Json>
void to_json(Json& j, const AnyFloat& v) {
  j = v.Truncated();
}
template <typename Json>
void to_json(Json& j, const AnyBool& v) {
  j = v.Value();
}

template <typename Json>
void from_json(const Json& j, AnyInt& v) {
  if (errors::ErrorPtr err = v.DecodeJSON(j)) throw DecodeError(err->Message());
}
template <typename Json>
void from_json(const Json& j, AnyFloat& v) {
  if (errors::ErrorPtr err = v.DecodeJSON(j)) throw DecodeError(err->Message());
}
template <typename Json>
void from_json(const Json& j, AnyBool& v) {
  if (errors::ErrorPtr err = v.DecodeJSON(j)) throw DecodeError(err->Message());
}

}  // namespace mcpmodels
