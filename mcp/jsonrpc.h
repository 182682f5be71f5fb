// JSON-RPC 2.0 messages as MCP peers exchange them: requests, notifications
// and responses, single or in batches, with the standard error codes.
//
// Ids are kept exactly as they came (an integer or a string), so a reply
// names its request the way the peer wrote it. Parsing never throws: every
// defect of the input becomes the error reply it deserves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// JSON values keep their members in the order they were written or built.
using Json = nlohmann::ordered_json;

namespace jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The MCP's own: resources/read of a resource that does not exist.
inline constexpr int kResourceNotFound = -32002;

struct Error {
  int code = kInternalError;
  std::string message;
  Json data;  // omitted from the wire when null
};

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  // Requests and responses: an integer or a string; null only in an error
  // reply to a message whose id could not be read.
  Json id;
  std::string method;           // requests and notifications
  Json params;                  // object or array; null when absent
  Json result;                  // responses without error
  // A result already written as compact JSON (see Encode); when not empty it
  // stands for `result`. Answers that are the same for many requests are
  // kept written once instead of being built again as a value each time.
  std::string encoded_result;
  std::optional<Error> error;   // error responses

  bool IsRequest() const { return kind == Kind::kRequest; }
  bool IsNotification() const { return kind == Kind::kNotification; }
  bool IsResponse() const { return kind == Kind::kResponse; }
};

Message MakeRequest(Json id, std::string method, Json params = nullptr);
Message MakeNotification(std::string method, Json params = nullptr);
Message MakeResult(Json id, Json result);
// A result whose value is the compact JSON text `encoded` (an object,
// written by encoding::MarshalJSON).
Message MakeEncodedResult(Json id, std::string encoded);
Message MakeError(Json id, int code, std::string message, Json data = nullptr);

// Nesting deeper than this is refused before parsing, so hostile input can
// neither exhaust the stack of a recursive consumer nor the memory of the
// parser.
inline constexpr size_t kMaxDepth = 128;

// A batch with more elements than this is refused as a whole: each element
// may start work on the server.
inline constexpr size_t kMaxBatch = 100;

// True when the text nests arrays and objects deeper than `limit` (checked
// before parsing what a peer sent). Brackets inside strings do not count;
// the text need not be valid JSON.
bool TooDeep(std::string_view s, size_t limit = kMaxDepth);

// Why ReadValue refused a text.
enum class ValueDefect { kNone, kTooDeep, kNotJson };

// The one reading of a JSON text a peer sent, for every message reader of
// the daemon and the agent: exactly one JSON value, white space around it
// allowed. A text nested deeper than kMaxDepth is refused before parsing,
// and so is one holding a NUL byte (no JSON text does, and the parser would
// stop reading there). An escape of half a surrogate pair reads as U+FFFD.
// Never throws; *out is set only on kNone.
ValueDefect ReadValue(std::string_view text, Json* out);
// ReadValue's verdict on a text without building its value, for a caller
// that only needs to know whether a peer sent one JSON value.
ValueDefect CheckValue(std::string_view text);

// One element of what was parsed: the message, or the error reply it earns.
struct Parsed {
  std::optional<Message> message;
  std::optional<Message> reply;  // set when message is not
};

struct ParseResult {
  bool batch = false;  // the body was a non-empty JSON array
  // One entry per batch element, or exactly one for a single message. A body
  // that is not exactly one JSON value (-32700; white space may surround it),
  // an empty batch, a batch of more than kMaxBatch elements or a non-object
  // (-32600) yields one entry with a reply and batch == false.
  std::vector<Parsed> items;
  // True when the body as a whole was unusable (no element parsed at all).
  bool Unusable() const { return !batch && items.size() == 1 && !items[0].message; }
};

ParseResult Parse(std::string_view body);

// Reads one decoded JSON value as a message. On failure returns the error
// reply, with the value's id when one could be read. The second form moves
// the parameters or the result out of `value` rather than copying them.
Parsed FromJson(const Json& value);
Parsed FromJson(Json&& value);

Json ToJson(const Message& m);
// Compact JSON with <, > and & escaped.
std::string Encode(const Message& m);
std::string EncodeBatch(const std::vector<Message>& ms);

// An id is valid when it is an integer or a string.
bool ValidId(const Json& id);

}  // namespace jsonrpc
}  // namespace mcp
