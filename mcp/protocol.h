// The MCP protocol types the server and the client exchange: versions,
// implementation info, capabilities, tools and tool results.
#pragma once

#include "mcp/jsonrpc.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

inline constexpr std::string_view kVersion20241105 = "2024-11-05";
inline constexpr std::string_view kVersion20250326 = "2025-03-26";
inline constexpr std::string_view kVersion20250618 = "2025-06-18";
inline constexpr std::string_view kLatestVersion = kVersion20250618;

// The version the server speaks for a client asking for `requested`: the
// same when supported, else the latest.
std::string NegotiateVersion(std::string_view requested);
bool SupportedVersion(std::string_view v);

// Method names.
inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodPing = "ping";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";
inline constexpr std::string_view kMethodSetLevel = "logging/setLevel";
inline constexpr std::string_view kMethodResourcesList = "resources/list";
inline constexpr std::string_view kMethodResourceTemplatesList = "resources/templates/list";
inline constexpr std::string_view kMethodResourcesRead = "resources/read";
inline constexpr std::string_view kMethodPromptsList = "prompts/list";
inline constexpr std::string_view kMethodPromptsGet = "prompts/get";
inline constexpr std::string_view kNotifyInitialized = "notifications/initialized";
inline constexpr std::string_view kNotifyToolListChanged = "notifications/tools/list_changed";

struct Implementation {
  std::string name;
  std::string version;
};

// What a server declares in its initialize result. A capability that is
// not declared is left out of the reply entirely.
struct ServerCapabilities {
  struct Resources {
    bool subscribe = false;
    bool list_changed = false;
  };
  struct ListChanged {
    bool list_changed = false;
  };
  std::optional<Resources> resources;
  std::optional<ListChanged> prompts;
  std::optional<ListChanged> tools;
  bool logging = false;

  Json ToJson() const;
};

struct Tool {
  std::string name;
  std::string description;
  // A JSON Schema object describing the arguments.
  Json input_schema = Json{{"type", "object"}};

  Json ToJson() const;
};

struct Content {
  std::string type = "text";
  std::string text;
};

struct CallToolRequest {
  std::string name;
  Json arguments;  // an object, or null when the caller sent none
};

struct CallToolResult {
  std::vector<Content> content;
  // Set when the content reports a failure of the tool rather than its
  // output; the client shows it to the model as such.
  bool is_error = false;

  static CallToolResult Text(std::string text, bool is_error = false);
  Json ToJson() const&;
  // The same value, with the texts moved into it rather than copied.
  Json ToJson() &&;
  // Reads a result as a peer sent it; nullopt when it is not one.
  static std::optional<CallToolResult> FromJson(const Json& j);
};

struct InitializeResult {
  std::string protocol_version;
  Json capabilities;
  Implementation server_info;
};

}  // namespace mcp
