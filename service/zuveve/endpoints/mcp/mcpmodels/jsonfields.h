// Reading the records of NAS replies from JSON the way a typed decoder does:
// a member that is absent or null keeps its zero value, a member of another
// JSON kind fails the whole decode (DecodeFailure), lenient members follow the
// AnyInt and AnyBool rules (where null fails too), and members a record
// does not name are ignored.
#pragma once

#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mcpmodels {

// Throws DecodeFailure "json: cannot unmarshal <kind> into field <key> of type <want>".
[[noreturn]] void WrongKind(const std::string& key, const nlohmann::json& v, const char* want);

int64_t JInt(const nlohmann::json& o, const std::string& key);
std::string JStr(const nlohmann::json& o, const std::string& key);
bool JBool(const nlohmann::json& o, const std::string& key);
// An empty object or array when absent or null.
const nlohmann::json& JObject(const nlohmann::json& o, const std::string& key);
const nlohmann::json& JArray(const nlohmann::json& o, const std::string& key);
std::vector<std::string> JStrings(const nlohmann::json& o, const std::string& key);
// Absent: zero. Present (null included): by the lenient rule.
AnyInt JAnyInt(const nlohmann::json& o, const std::string& key);
AnyBool JAnyBool(const nlohmann::json& o, const std::string& key);

// A record's value must be an object, or null (an empty record).
void RequireObject(const nlohmann::json& j);

// The kinds of a record's members, for checking the members that a reader
// does not take out: a typed decoder fails on those too.
enum class JKind { kText, kInt, kBool, kAnyInt, kAnyBool };
class JsonKinds {
 public:
  JsonKinds(std::initializer_list<std::pair<std::string_view, JKind>> kinds) : kinds_(kinds.begin(), kinds.end()) {}
  // Throws DecodeFailure for the first member named here whose value its kind
  // refuses. `o` is an object.
  void Check(const nlohmann::json& o) const;

 private:
  std::unordered_map<std::string_view, JKind> kinds_;
};

}  // namespace mcpmodels
