/*
 * Reads typed entries out of a request context and assembles tool descriptions and answers. An
 * entry that is absent or of another type gives the fallback, so callers need no null check. A
 * tool starts with its name and passes through the options one by one; each is a closure that owns
 * its text or schema and can be applied again to another tool.
 */
#include "service/zuveve/models/models.h"

#include "pkg/encoding/encoding.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zuvevemodels {

namespace {

template <typename T>
T ValueOr(const mcperror::CallContext& ctx, const char* key, T fallback) {
  const T* v = ctx.Get<T>(key);
  return v ? *v : fallback;
}

}  // namespace

std::string RemoteAddr(const mcperror::CallContext& ctx) { return ValueOr<std::string>(ctx, contextRemoteAddr, ""); }
std::string Username(const mcperror::CallContext& ctx) { return ValueOr<std::string>(ctx, contextUsername, ""); }
std::string CredentialName(const mcperror::CallContext& ctx) {
  return ValueOr<std::string>(ctx, contextCrednetialName, "");
}
bool IsAdminGroup(const mcperror::CallContext& ctx) { return ValueOr<bool>(ctx, contextIsAdminGroup, false); }

const Permissions& PermissionsOf(const mcperror::CallContext& ctx) {
  // Static, so the reference returned for a missing entry stays valid; a found one points into ctx
  // and must not outlive it.
  static const Permissions kNone;
  const Permissions* p = ctx.Get<Permissions>(contextPermissions);
  return p ? *p : kNone;
}

ToolOption WithDescription(std::string text) {
  return [text = std::move(text)](mcp::Tool& t) { t.description = text; };
}

ToolOption WithProperty(std::string name, mcp::Json schema, bool required) {
  return [name = std::move(name), schema = std::move(schema), required](mcp::Tool& t) {
    if (!t.input_schema.is_object()) t.input_schema = mcp::Json{{"type", "object"}};
    if (!t.input_schema.contains("properties") || !t.input_schema["properties"].is_object()) {
      t.input_schema["properties"] = mcp::Json::object();
    }
    t.input_schema["properties"][name] = schema;
    if (required) {
      auto& req = t.input_schema["required"];
      if (!req.is_array()) req = mcp::Json::array();
      // A repeated name is listed once; a later option with required false does not take it out
      // again.
      if (std::find(req.begin(), req.end(), mcp::Json(name)) == req.end()) req.push_back(name);
    }
  };
}

mcp::Tool BuildTool(const std::string& name, const std::vector<ToolOption>& options) {
  mcp::Tool t;
  t.name = name;
  for (const auto& opt : options) {
    // An empty std::function would throw when called, so it is skipped.
    if (opt) opt(t);
  }
  return t;
}

RunResult TextAnswer(std::string text) { return RunResult{mcp::CallToolResult::Text(std::move(text)), nullptr}; }

RunResult JSONAnswer(const nlohmann::ordered_json& value) { return TextAnswer(encoding::MarshalJSON(value)); }

}  // namespace zuvevemodels
