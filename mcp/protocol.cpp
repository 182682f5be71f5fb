/*
 * Settles the protocol version and turns capabilities, tools and tool results into their JSON
 * form. Only tool results are also read back, strictly as to overall shape and leniently as to
 * single members. Nothing here keeps state between calls.
 */
#include "mcp/protocol.h"

namespace mcp {

bool SupportedVersion(std::string_view v) {
  return v == kVersion20241105 || v == kVersion20250326 || v == kVersion20250618;
}

std::string NegotiateVersion(std::string_view requested) {
  return std::string(SupportedVersion(requested) ? requested : kLatestVersion);
}

Json ServerCapabilities::ToJson() const {
  Json j = Json::object();
  if (logging) j["logging"] = Json::object();
  // The optional being set declares the capability, whatever its flag: a default ListChanged still
  // gives {"listChanged":false}.
  if (prompts) j["prompts"] = Json{{"listChanged", prompts->list_changed}};
  if (resources) j["resources"] = Json{{"subscribe", resources->subscribe}, {"listChanged", resources->list_changed}};
  if (tools) j["tools"] = Json{{"listChanged", tools->list_changed}};
  return j;
}

Json Tool::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  if (!description.empty()) j["description"] = description;
  // A schema that is not an object, such as null, is replaced so that inputSchema is an object in
  // each listing.
  j["inputSchema"] = input_schema.is_object() ? input_schema : Json{{"type", "object"}};
  return j;
}

CallToolResult CallToolResult::Text(std::string text, bool is_error) {
  CallToolResult r;
  r.content.push_back(Content{"text", std::move(text)});
  r.is_error = is_error;
  return r;
}

// The temporary copy selects the && overload, so this does not recurse and the caller's texts stay
// intact.
Json CallToolResult::ToJson() const& { return CallToolResult(*this).ToJson(); }

Json CallToolResult::ToJson() && {
  Json arr = Json::array();
  for (auto& c : content) {
    Json item = Json::object();
    item["type"] = std::move(c.type);
    item["text"] = std::move(c.text);
    arr.push_back(std::move(item));
  }
  Json j = Json::object();
  j["content"] = std::move(arr);
  // Left out when false; FromJson reads the absence as false.
  if (is_error) j["isError"] = true;
  return j;
}

std::optional<CallToolResult> CallToolResult::FromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto content = j.find("content");
  if (content == j.end() || !content->is_array()) return std::nullopt;
  CallToolResult r;
  for (const auto& c : *content) {
    // One element that is not an object rejects the whole result.
    if (!c.is_object()) return std::nullopt;
    Content out;
    // A missing or non-string type keeps the default "text".
    if (auto t = c.find("type"); t != c.end() && t->is_string()) out.type = t->get<std::string>();
    if (auto t = c.find("text"); t != c.end() && t->is_string()) out.text = t->get<std::string>();
    r.content.push_back(std::move(out));
  }
  if (auto e = j.find("isError"); e != j.end() && e->is_boolean()) r.is_error = e->get<bool>();
  return r;
}

}  // namespace mcp
