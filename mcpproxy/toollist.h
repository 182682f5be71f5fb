// The merged tool list the agent shows its host: the union by name of its
// daemons' tools, each given the required argument `nas`, followed by the
// agent's own tool `list_managed_nas`.
#pragma once

#include "mcpproxy/messages.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcpproxy {

inline constexpr std::string_view kListManagedNas = "list_managed_nas";

// The request the agent posts to collect one daemon's tools.
std::string ToolsListRequest();

// One daemon's `tools/list` answer, each tool normalised to the members
// the agent writes: annotations ({} when none), description (only when not
// empty), inputSchema (properties when not empty, required when not empty,
// type) and name. Objects keep their members in byte order.
struct ToolsListResponse {
  std::vector<nlohmann::json> tools;
  bool is_error = false;  // the daemon answered a JSON-RPC error
};
std::optional<ToolsListResponse> DecodeToolsList(std::string_view body, std::string* why);

// Merges tools by name; a later tool of a known name replaces the earlier.
class ToolTable {
 public:
  void Add(nlohmann::json tool);
  size_t size() const { return tools_.size(); }
  std::string Names() const;  // "a, b, c"
  // The JSON list written to the host: every tool with `nas` added to its
  // properties and required arguments, in name order, then the local tool.
  std::string Encode() const;

 private:
  std::map<std::string, nlohmann::json> tools_;
};

// {"jsonrpc":"2.0","id":<id>,"result":{"tools":<tools>}} for an encoded list.
std::string ToolsListAnswer(const Json& id, const std::string& tools);

}  // namespace mcpproxy
