// The agent's side of the stdio protocol: how it reads its host's messages
// and its daemons' answers, and how it writes its own answers. Pure
// functions; the proxy (proxy.h) does the talking.
#pragma once

#include "mcp/jsonrpc.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcpproxy {

using Json = mcp::Json;  // keeps members in the order they came

// One host message as the agent reads it.
struct MpcRequest {
  std::string jsonrpc;
  std::string method;
  Json params;   // null when absent
  Json id = 0;   // an integer or a string exactly as it came; 0 when absent
  // No `id` member at all: a notification, which is never answered.
  bool notification = false;
};

// Decodes one host line: a JSON object whose `id`, when present and not
// null, is an integer or a string. String ids are taken too: MCP allows them,
// and a host that uses them would otherwise wait for ever on a request the
// agent dropped with only a log line. On failure sets *why to a short reason
// that quotes nothing of the line (it may carry a password).
std::optional<MpcRequest> DecodeRequest(std::string_view line, std::string* why);

// The answer to a request the agent could not process (no line feed).
std::string InternalErrorLine(const Json& id);

// One item of a daemon's call result.
struct Content {
  std::optional<Json> annotations;
  std::string type;
  std::string text;
};

// A daemon's answer to a tool call.
struct JSONRPCResponse {
  std::string jsonrpc;
  Json id;
  std::vector<Content> content;  // result.content
  int64_t error_code = 0;        // error.code; 0 when there is no error
  std::string error_message;
};

// Decodes a daemon's answer; nullopt (with *why) when it is not one.
std::optional<JSONRPCResponse> DecodeResponse(std::string_view body, std::string* why);

// Whether a daemon's answer is the JSON-RPC answer to the request `id` (an
// object whose jsonrpc is "2.0" and whose id is `id`), which the host may be
// given as it stands; a refusal's body ({"error":"credential not valid"})
// or an error about no request (id null: "session not found") is not.
bool IsAnswerTo(std::string_view body, const Json& id);

// One daemon's outcome in a fan-out: an error text, or its contents.
struct Result {
  std::optional<std::string> error;
  std::vector<Content> content;
};

// The merged object of a fan-out: one member per name in byte order; an
// error becomes {"error":text}; a result becomes its one content's value,
// the list of its contents' values, or [] without content. A text content
// holding JSON is embedded (compacted, member order kept); another text
// content stays the content object; other types become the text
// "unsupported content type".
std::string MergeResults(const std::map<std::string, Result>& outcomes);

// {"jsonrpc":"2.0","id":<id>,"result":{"content":[{"type":"text","text":<text>}]}}
std::string TextAnswer(const Json& id, const std::string& text);

// One entry of the `list_managed_nas` answer.
struct NAS {
  std::string name;        // the alias
  std::string server_url;  // `host` of the folder's config.json
};
std::string ListManagedNasAnswer(const Json& id, const std::vector<NAS>& list);

// A notification written to the host: jsonrpc, method, params ({} when none).
std::string NotificationLine(const std::string& method, const Json& params);

// The text itself compacted (blanks between tokens removed, <, > and &
// inside strings escaped) when it is valid JSON; nullopt otherwise. Number
// texts and member order stay exactly as written.
std::optional<std::string> CompactJSON(std::string_view text);

// The text as it may appear in the agent's log: members that carry a
// password, a secret, a token or a key have their values replaced; a text
// that is not JSON is described, not quoted.
std::string RedactForLog(std::string_view text);

}  // namespace mcpproxy
