/*
 * Translates between JSON-RPC text and the agent's own structures. Incoming text goes through
 * ParsePeer, and the decoders then check each member they use, stopping at the first wrong type
 * with a reason in *why. Outgoing answers are mostly built as Json and serialized, but
 * MergeResults joins strings so that a daemon's JSON can be inserted as CompactJSON left it. The
 * functions share no state, so they can be called in any order.
 */
#include "mcpproxy/messages.h"

#include "pkg/encoding/encoding.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace mcpproxy {

namespace {

// What a peer sent, read by the daemon's own reader; discarded on any defect.
Json ParsePeer(std::string_view text) {
  Json v;
  if (mcp::jsonrpc::ReadValue(text, &v) != mcp::jsonrpc::ValueDefect::kNone) return Json(Json::value_t::discarded);
  return v;
}

bool IsInteger(const Json& v) { return v.is_number_integer(); }

// A member that is absent or null counts as absent.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Fails only for a value of another type. An absent or null member returns true and leaves *out as
// it was, so {"method":null} decodes to an empty method.
bool ReadString(const Json& obj, const char* key, std::string* out) {
  const Json* v = Member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// Returns exactly one JSON value, ready to be inserted after a colon or comma. The text 5 becomes
// the number 5, while hello becomes {"type":"text","text":"hello"}. Annotations survive only in
// the second form.
std::string ContentValue(const Content& c) {
  if (c.type != "text") return encoding::MarshalJSON(Json("unsupported content type"));
  if (auto embedded = CompactJSON(c.text)) return *embedded;
  Json obj = Json::object();
  if (c.annotations) obj["annotations"] = *c.annotations;
  obj["type"] = c.type;
  obj["text"] = c.text;
  return encoding::MarshalJSON(obj);
}

// Takes a copy because it lower-cases the name. "API_Key" matches by its "_key" ending and
// "accessToken" by containing "token", but "key" alone must be the whole name, so "keyboard" is
// left readable.
bool Sensitive(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  auto ends = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return has("passw") || has("secret") || has("token") || name == "key" || ends("_key") || ends("privatekey") ||
         name == "authorization";
}

void Redact(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Sensitive(it.key())) {
        // The whole value is replaced, even an object or a list, so nothing below a sensitive name
        // is visited.
        it.value() = "[redacted]";
      } else {
        Redact(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) Redact(e);
  }
}

}  // namespace


std::optional<MpcRequest> DecodeRequest(std::string_view line, std::string* why) {
  Json v = ParsePeer(line);
  if (v.is_discarded()) {
    *why = "not valid JSON";
    return std::nullopt;
  }
  if (!v.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  MpcRequest r;
  if (!ReadString(v, "jsonrpc", &r.jsonrpc) || !ReadString(v, "method", &r.method)) {
    *why = "jsonrpc and method must be strings";
    return std::nullopt;
  }
  if (const Json* p = Member(v, "params")) r.params = *p;
  // Looks for the member itself, not through Member, which would hide a null. With "id":null the
  // message is no notification, and its id keeps the default 0.
  r.notification = !v.contains("id");
  if (const Json* id = Member(v, "id")) {
    if (!IsInteger(*id) && !id->is_string()) {
      *why = "id is neither an integer nor a string";
      return std::nullopt;
    }
    r.id = *id;
  }
  return r;
}

std::string InternalErrorLine(const Json& id) {
  // Serializing the id puts quotes around a string id and escapes it, so the line stays valid
  // JSON.
  return R"({"jsonrpc": "2.0","id": )" + encoding::MarshalJSON(id) +
         R"(,"error": {"code": -32603,"message": "internal error"}})";
}

bool IsAnswerTo(std::string_view body, const Json& id) {
  Json v = ParsePeer(body);
  // This also covers unreadable text, since a discarded value is not an object.
  if (!v.is_object()) return false;
  auto version = v.find("jsonrpc");
  auto got = v.find("id");
  // The id's type matters: the string "1" does not answer request 1.
  return version != v.end() && *version == "2.0" && got != v.end() && *got == id;
}

std::optional<JSONRPCResponse> DecodeResponse(std::string_view body, std::string* why) {
  Json v = ParsePeer(body);
  if (v.is_discarded()) {
    *why = body.empty() ? "unexpected end of JSON input" : "invalid JSON";
    return std::nullopt;
  }
  if (!v.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  JSONRPCResponse r;
  if (!ReadString(v, "jsonrpc", &r.jsonrpc)) {
    *why = "jsonrpc is not a string";
    return std::nullopt;
  }
  // Unlike in a request, an id of any type is accepted here; matching it to a request is the work
  // of IsAnswerTo.
  if (const Json* id = Member(v, "id")) r.id = *id;
  if (const Json* err = Member(v, "error")) {
    if (!err->is_object()) {
      *why = "error is not an object";
      return std::nullopt;
    }
    if (const Json* code = Member(*err, "code")) {
      if (!code->is_number_integer()) {
        *why = "error code is not an integer";
        return std::nullopt;
      }
      // An unsigned value is converted modulo 2^64, so 18446744073709551615 becomes -1.
      r.error_code = code->is_number_unsigned() ? static_cast<int64_t>(code->get<uint64_t>()) : code->get<int64_t>();
    }
    if (!ReadString(*err, "message", &r.error_message)) {
      *why = "error message is not a string";
      return std::nullopt;
    }
  }
  // Error and result are read independently: an answer may fill both, and one with neither still
  // decodes, with code 0 and no content.
  if (const Json* res = Member(v, "result")) {
    if (!res->is_object()) {
      *why = "result is not an object";
      return std::nullopt;
    }
    if (const Json* content = Member(*res, "content")) {
      if (!content->is_array()) {
        *why = "content is not a list";
        return std::nullopt;
      }
      for (const Json& item : *content) {
        if (!item.is_object()) {
          *why = "a content item is not an object";
          return std::nullopt;
        }
        Content c;
        if (!ReadString(item, "type", &c.type) || !ReadString(item, "text", &c.text)) {
          *why = "a content item's type or text is not a string";
          return std::nullopt;
        }
        if (const Json* a = Member(item, "annotations")) {
          if (!a->is_object()) {
            *why = "a content item's annotations are not an object";
            return std::nullopt;
          }
          c.annotations = *a;
        }
        r.content.push_back(std::move(c));
      }
    }
  }
  return r;
}

// The map's order gives the order of the members. If "a" holds the single text 5 and "b" holds it
// twice, the result is {"a":5,"b":[5,5]}.
std::string MergeResults(const std::map<std::string, Result>& outcomes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, res] : outcomes) {
    if (!first) out += ',';
    first = false;
    out += encoding::MarshalJSON(Json(name));
    out += ':';
    if (res.error) {
      Json err = Json::object();
      err["error"] = *res.error;
      out += encoding::MarshalJSON(err);
    } else if (res.content.size() == 1) {
      out += ContentValue(res.content[0]);
    } else {
      out += '[';
      for (size_t i = 0; i < res.content.size(); ++i) {
        if (i > 0) out += ',';
        out += ContentValue(res.content[i]);
      }
      out += ']';
    }
  }
  out += '}';
  return out;
}

std::string TextAnswer(const Json& id, const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  return mcp::jsonrpc::Encode(mcp::jsonrpc::MakeResult(id, std::move(result)));
}

std::string ListManagedNasAnswer(const Json& id, const std::vector<NAS>& list) {
  Json arr = Json::array();
  for (const auto& n : list) {
    Json e = Json::object();
    e["name"] = n.name;
    e["serverURL"] = n.server_url;
    arr.push_back(std::move(e));
  }
  // The array is serialized first and travels as a string inside the text content, so the host has
  // to parse that text once more.
  return TextAnswer(id, encoding::MarshalJSON(arr));
}

std::string NotificationLine(const std::string& method, const Json& params) {
  return mcp::jsonrpc::Encode(mcp::jsonrpc::MakeNotification(method, params.is_null() ? Json::object() : params));
}

std::optional<std::string> CompactJSON(std::string_view text) {
  // The reader skips a byte order mark at the start, but no JSON text holds
  // one, and copied into the merged object it would leave that unreadable.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Checking first lets the loop below stay simple: in valid JSON it only has to know whether it
  // is inside a string and whether the last character was an escaping backslash.
  if (mcp::jsonrpc::CheckValue(text) != mcp::jsonrpc::ValueDefect::kNone) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
        out += ch;
        continue;
      }
      switch (ch) {
        case '\\':
          escaped = true;
          out += ch;
          break;
        case '"':
          in_string = false;
          out += ch;
          break;
        case '<':
          // The escape stands for the same character, so the value is unchanged, though the output
          // may grow longer than the input.
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          out += ch;
      }
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (ch == '"') in_string = true;
    out += ch;
  }
  return out;
}

std::string RedactForLog(std::string_view text) {
  Json v = ParsePeer(text);
  if (v.is_discarded()) return "(" + std::to_string(text.size()) + " bytes, not JSON)";
  Redact(v);
  return encoding::MarshalJSON(v);
}

}  // namespace mcpproxy
