/*
 * Turns daemons' tools/list answers into the single list shown to the host. DecodeToolsList checks
 * one answer and reduces each tool to a fixed set of members; ToolTable gathers the results by
 * name, and Encode adds the `nas` argument and the local tool. ToolsListAnswer then wraps that
 * encoded text in a JSON-RPC reply. Normalising drops empty members, and Encode puts back the ones
 * it has to extend.
 */
#include "mcpproxy/toollist.h"

#include "pkg/encoding/encoding.h"

#include <algorithm>
#include <utility>

namespace mcpproxy {

namespace {

using SortedJson = nlohmann::json;  // std::map members: byte order

// Treats a null member like a missing one, so callers only check the types of real values. The
// pointer refers into `obj` and is valid only while that stays unchanged.
const SortedJson* Member(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// nlohmann reads a braced list of pairs that each start with a string as an object, not as an
// array of arrays.
SortedJson NasItems() { return SortedJson{{"type", "string"}, {"description", "NAS device name"}}; }

SortedJson NasArgument(const char* description) {
  return SortedJson{{"type", "array"}, {"description", description}, {"items", NasItems()}};
}

// Reads one daemon tool into the agent's shape; nullopt when a member has
// the wrong type.
std::optional<SortedJson> NormaliseTool(const SortedJson& t, std::string* why) {
  if (!t.is_object()) {
    *why = "a tool is not an object";
    return std::nullopt;
  }
  // Built afresh rather than edited, so members of the tool or its schema that are not copied
  // below are dropped.
  SortedJson out = SortedJson::object();
  std::string name;
  std::string description;
  if (const SortedJson* v = Member(t, "name")) {
    if (!v->is_string()) {
      *why = "a tool name is not a string";
      return std::nullopt;
    }
    name = v->get<std::string>();
  }
  if (const SortedJson* v = Member(t, "description")) {
    if (!v->is_string()) {
      *why = "a tool description is not a string";
      return std::nullopt;
    }
    description = v->get<std::string>();
  }
  SortedJson annotations = SortedJson::object();
  if (const SortedJson* v = Member(t, "annotations")) {
    if (!v->is_object()) {
      *why = "tool annotations are not an object";
      return std::nullopt;
    }
    annotations = *v;
  }
  SortedJson schema = SortedJson::object();
  // The type is written even when the daemon gave none, as an empty string.
  schema["type"] = "";
  if (const SortedJson* s = Member(t, "inputSchema")) {
    if (!s->is_object()) {
      *why = "an input schema is not an object";
      return std::nullopt;
    }
    if (const SortedJson* v = Member(*s, "type")) {
      if (!v->is_string()) {
        *why = "an input schema type is not a string";
        return std::nullopt;
      }
      schema["type"] = *v;
    }
    if (const SortedJson* v = Member(*s, "properties")) {
      if (!v->is_object()) {
        *why = "input schema properties are not an object";
        return std::nullopt;
      }
      if (!v->empty()) schema["properties"] = *v;
    }
    if (const SortedJson* v = Member(*s, "required")) {
      // An empty list passes this check and is then left out, the same as no list.
      if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const SortedJson& e) { return e.is_string(); })) {
        *why = "required arguments are not a list of strings";
        return std::nullopt;
      }
      if (!v->empty()) schema["required"] = *v;
    }
  }
  out["annotations"] = std::move(annotations);
  if (!description.empty()) out["description"] = description;
  out["inputSchema"] = std::move(schema);
  out["name"] = name;
  return out;
}

}  // namespace

// The id can be constant because DecodeToolsList does not look at the id of the answer.
std::string ToolsListRequest() { return R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"; }

// `why` is written only when nullopt is returned. One malformed tool rejects the whole answer,
// while a missing or null `result` or `tools` gives an empty list.
std::optional<ToolsListResponse> DecodeToolsList(std::string_view body, std::string* why) {
  Json read;
  switch (mcp::jsonrpc::ReadValue(body, &read)) {
    case mcp::jsonrpc::ValueDefect::kTooDeep:
      *why = "nested too deeply";
      return std::nullopt;
    case mcp::jsonrpc::ValueDefect::kNotJson:
      *why = body.empty() ? "unexpected end of JSON input" : "invalid JSON";
      return std::nullopt;
    case mcp::jsonrpc::ValueDefect::kNone:
      break;
  }
  // Members sorted by name, as the merged list is written.
  SortedJson v(read);
  if (!v.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  ToolsListResponse r;
  // `"error":null` does not count as an error. A real one does not end the decoding: any result
  // beside it is still read.
  r.is_error = Member(v, "error") != nullptr;
  const SortedJson* res = Member(v, "result");
  if (!res) return r;
  if (!res->is_object()) {
    *why = "result is not an object";
    return std::nullopt;
  }
  const SortedJson* tools = Member(*res, "tools");
  if (!tools) return r;
  if (!tools->is_array()) {
    *why = "tools is not a list";
    return std::nullopt;
  }
  for (const SortedJson& t : *tools) {
    auto tool = NormaliseTool(t, why);
    if (!tool) return std::nullopt;
    r.tools.push_back(std::move(*tool));
  }
  return r;
}

void ToolTable::Add(nlohmann::json tool) {
  // The name is copied out before the tool is moved into the map. The tool must be an object whose
  // name, if present, is a string, as NormaliseTool guarantees; otherwise value() throws.
  std::string name = tool.value("name", "");
  tools_[std::move(name)] = std::move(tool);
}

std::string ToolTable::Names() const {
  std::string out;
  for (const auto& [name, _] : tools_) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string ToolTable::Encode() const {
  SortedJson list = SortedJson::array();
  for (const auto& [name, tool] : tools_) {
    // Works on a copy, so the stored tools stay as the daemons gave them and Encode can be called
    // repeatedly.
    SortedJson t = tool;
    SortedJson& schema = t["inputSchema"];
    if (!schema.contains("properties")) schema["properties"] = SortedJson::object();
    // Replaces any `nas` property the daemon declared itself, so the host sees one description of
    // it for every daemon tool.
    schema["properties"]["nas"] =
        NasArgument("List of NAS devices. The device name is retrieved from the tool `list_managed_nas`.");
    SortedJson& required = schema["required"];
    // operator[] has just created a null if the tool had no required list. So no list becomes
    // ["nas"], ["path"] becomes ["path","nas"], and a list that already names nas is unchanged.
    if (required.is_null()) required = SortedJson::array();
    if (std::find(required.begin(), required.end(), "nas") == required.end()) required.push_back("nas");
    list.push_back(std::move(t));
  }
  SortedJson local = SortedJson::object();
  local["annotations"] = SortedJson::object();
  local["description"] = "List managed NAS devices";
  // There is no `required` here, so the host may call the local tool without `nas`. It is appended
  // even when the table is empty.
  local["inputSchema"] = SortedJson{{"type", "object"}, {"properties", {{"nas", NasArgument("List of NAS devices.")}}}};
  local["name"] = std::string(kListManagedNas);
  list.push_back(std::move(local));
  return encoding::MarshalJSON(list);
}

// `tools` is spliced in as it stands and must already be JSON, such as Encode's result. The id is
// encoded here, so 7 stays 7 and a string id gets its quotes.
std::string ToolsListAnswer(const Json& id, const std::string& tools) {
  return R"({"jsonrpc":"2.0","id":)" + encoding::MarshalJSON(id) + R"(,"result":{"tools":)" + tools + "}}";
}

}  // namespace mcpproxy
