/*
 * Reads single members out of a JSON object and throws DecodeFailure when a value has the wrong
 * kind. The strict readers go through Field, which treats null as absent, and then test the kind
 * themselves. The lenient ones bypass Field, so that null reaches the DecodeJSON of the target
 * type. JsonKinds::Check applies the same rules to a whole object without keeping the values.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/jsonfields.h"

#include <fmt/format.h>

#include <limits>

namespace mcpmodels {

namespace {

// Returns a pointer into `o`, valid only as long as `o` is. On a null value find() gives end(), so
// a null record reads as one with no members.
const nlohmann::json* Field(const nlohmann::json& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t IntValue(const std::string& key, const nlohmann::json& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and a plain
  // get<int64_t>() would turn 18446744073709551615 into -1. Parsed non-negative integers such as 7
  // come this way too.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) WrongKind(key, v, "int64 (out of range)");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Floats end here even when whole, as 1.0 does. WrongKind does not return, so no value is needed
  // after it.
  WrongKind(key, v, "int64");
}

template <typename Any>
Any Lenient(const std::string& key, const nlohmann::json& v) {
  Any out;
  // A non-null pointer means failure; the type's own message is kept behind the field name.
  if (errors::ErrorPtr err = out.DecodeJSON(v)) {
    throw DecodeFailure(fmt::format("json: field {}: {}", key, err->Message()));
  }
  return out;
}

}  // namespace

void WrongKind(const std::string& key, const nlohmann::json& v, const char* want) {
  // type_name() is "number" for integers and floats alike, so `want` has to carry any finer
  // reason, such as "(out of range)".
  throw DecodeFailure(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want));
}

int64_t JInt(const nlohmann::json& o, const std::string& key) {
  const auto* v = Field(o, key);
  return v ? IntValue(key, *v) : 0;
}

std::string JStr(const nlohmann::json& o, const std::string& key) {
  const auto* v = Field(o, key);
  if (!v) return "";
  if (!v->is_string()) WrongKind(key, *v, "string");
  return v->get<std::string>();
}

bool JBool(const nlohmann::json& o, const std::string& key) {
  const auto* v = Field(o, key);
  if (!v) return false;
  if (!v->is_boolean()) WrongKind(key, *v, "bool");
  return v->get<bool>();
}

// The result refers either into `o` or to the static empty object, so the caller must keep `o`
// alive while using it.
const nlohmann::json& JObject(const nlohmann::json& o, const std::string& key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto* v = Field(o, key);
  if (!v) return kEmpty;
  if (!v->is_object()) WrongKind(key, *v, "object");
  return *v;
}

const nlohmann::json& JArray(const nlohmann::json& o, const std::string& key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const auto* v = Field(o, key);
  if (!v) return kEmpty;
  if (!v->is_array()) WrongKind(key, *v, "array");
  return *v;
}

std::vector<std::string> JStrings(const nlohmann::json& o, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : JArray(o, key)) {
    // A null element fails here, although a null in place of the whole array gives an empty list.
    if (!e.is_string()) WrongKind(key, e, "string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

AnyInt JAnyInt(const nlohmann::json& o, const std::string& key) {
  // Uses find() and not Field(), which would hide a null that the lenient rule has to refuse.
  auto it = o.find(key);
  return it == o.end() ? AnyInt() : Lenient<AnyInt>(key, *it);
}

AnyBool JAnyBool(const nlohmann::json& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? AnyBool() : Lenient<AnyBool>(key, *it);
}

void RequireObject(const nlohmann::json& j) {
  // Null passes because the readers then find no members and return their zero values.
  if (!j.is_null() && !j.is_object()) {
    throw DecodeFailure(fmt::format("json: cannot unmarshal {} into an object", j.type_name()));
  }
}

void JsonKinds::Check(const nlohmann::json& o) const {
  for (auto it = o.begin(); it != o.end(); ++it) {
    // Walks the members present, so an absent one cannot fail. The keys of kinds_ are views that
    // own no text: the names given to the constructor must outlive this object, as string literals
    // do.
    auto k = kinds_.find(it.key());
    if (k == kinds_.end()) continue;
    const nlohmann::json& v = it.value();
    switch (k->second) {
      case JKind::kText:
        if (!v.is_null() && !v.is_string()) WrongKind(it.key(), v, "string");
        break;
      case JKind::kInt:
        // Called only for its exception; the number is dropped, as are the results of the lenient
        // cases below.
        if (!v.is_null()) IntValue(it.key(), v);
        break;
      case JKind::kBool:
        if (!v.is_null() && !v.is_boolean()) WrongKind(it.key(), v, "bool");
        break;
      case JKind::kAnyInt:
        Lenient<AnyInt>(it.key(), v);
        break;
      case JKind::kAnyBool:
        Lenient<AnyBool>(it.key(), v);
        break;
    }
  }
}

}  // namespace mcpmodels
