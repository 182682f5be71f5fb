#include "mcp/jsonrpc.h"

#include "pkg/encoding/encoding.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace mcp::jsonrpc {

Message MakeRequest(Json id, std::string method, Json params) {
  Message m;
  m.kind = Message::Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeNotification(std::string method, Json params) {
  Message m;
  m.kind = Message::Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message MakeResult(Json id, Json result) {
  Message m;
  m.kind = Message::Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message MakeEncodedResult(Json id, std::string encoded) {
  Message m;
  m.kind = Message::Kind::kResponse;
  m.id = std::move(id);
  m.encoded_result = std::move(encoded);
  return m;
}

Message MakeError(Json id, int code, std::string message, Json data) {
  Message m;
  m.kind = Message::Kind::kResponse;
  m.id = std::move(id);
  m.error = Error{code, std::move(message), std::move(data)};
  return m;
}

bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

namespace {

Parsed Invalid(Json id, std::string why) {
  Parsed p;
  p.reply = MakeError(std::move(id), kInvalidRequest, "invalid request: " + why);
  return p;
}

Parsed WholeBody(int code, std::string message) {
  Parsed p;
  p.reply = MakeError(nullptr, code, std::move(message));
  return p;
}

}  // namespace

bool TooDeep(std::string_view s, size_t limit) { return encoding::JSONTooDeep(s, limit); }

Parsed FromJson(const Json& v) { return FromJson(Json(v)); }

Parsed FromJson(Json&& v) {
  if (!v.is_object()) return Invalid(nullptr, "a message must be a JSON object");
  // The id is echoed in the error reply only when it is one we could have
  // answered with, so a reply never carries a made-up id.
  Json id = nullptr;
  auto id_it = v.find("id");
  const bool has_id = id_it != v.end();
  if (has_id && ValidId(*id_it)) id = *id_it;

  auto ver = v.find("jsonrpc");
  if (ver == v.end() || !ver->is_string() || ver->get_ref<const std::string&>() != "2.0") {
    return Invalid(id, "\"jsonrpc\" must be \"2.0\"");
  }
  auto method = v.find("method");
  auto error = v.find("error");
  // A null id is legal only in an error reply to a message whose id could
  // not be read.
  const bool null_error_reply = method == v.end() && has_id && id_it->is_null() && error != v.end();
  if (has_id && !ValidId(*id_it) && !null_error_reply) {
    return Invalid(nullptr, "\"id\" must be an integer or a string");
  }

  Parsed p;
  if (method != v.end()) {
    if (!method->is_string()) return Invalid(id, "\"method\" must be a string");
    Message m;
    m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
    m.id = id;
    m.method = method->get<std::string>();
    auto params = v.find("params");
    if (params != v.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) {
        return Invalid(id, "\"params\" must be an object or an array");
      }
      m.params = std::move(*params);
    }
    p.message = std::move(m);
    return p;
  }

  auto result = v.find("result");
  if (!has_id) return Invalid(nullptr, "a message needs a \"method\" or an \"id\"");
  if ((result != v.end()) == (error != v.end())) {
    return Invalid(id, "a response holds exactly one of \"result\" and \"error\"");
  }
  Message m;
  m.kind = Message::Kind::kResponse;
  m.id = id;
  if (result != v.end()) {
    m.result = std::move(*result);
  } else {
    auto code = error->is_object() ? error->find("code") : error->end();
    auto msg = error->is_object() ? error->find("message") : error->end();
    if (!error->is_object() || code == error->end() || !code->is_number_integer() || msg == error->end() ||
        !msg->is_string()) {
      return Invalid(id, "\"error\" must hold an integer \"code\" and a string \"message\"");
    }
    Error e;
    e.code = code->get<int>();
    e.message = msg->get<std::string>();
    if (auto d = error->find("data"); d != error->end()) e.data = std::move(*d);
    m.error = std::move(e);
  }
  p.message = std::move(m);
  return p;
}

namespace {

// Builds the value of a JSON text as the library's own reader would, in
// time linear in the number of members. The library's reader looks each
// member up among those already read (ordered objects are plain lists), so
// one body of a few megabytes holding a single object of several hundred
// thousand members kept an I/O thread busy for minutes. Here members are
// appended, and duplicate names are resolved once an object is complete:
// the first position stays, the last value wins, as the library does.
class ValueBuilder {
 public:
  explicit ValueBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(v) != nullptr; }
  bool string(std::string& v) { return Put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // no JSON text holds one
  bool start_object(std::size_t) {
    stack_.push_back(Put(Json::object()));
    return true;
  }
  bool key(std::string& name) {
    Members& members = stack_.back()->get_ref<Json::object_t&>();
    if (members.size() == members.capacity()) Grow(members);
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    MergeDuplicates(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Put(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Members = Json::object_t::Container;

  Json* Put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& elements = top->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  // Makes room for more members. A member's name is const, so the vector
  // would grow by copying each member, values and all (a wide object of
  // large values copied over and over as it grows). Here the names are
  // copied and the values moved; on failure the values go back where they
  // were.
  static void Grow(Members& members) {
    Members grown;
    grown.reserve(members.empty() ? 1 : 2 * members.size());  // as the vector itself grows
    try {
      for (auto& m : members) grown.emplace_back(m.first, std::move(m.second));
    } catch (const std::bad_alloc&) {
      for (size_t i = 0; i < grown.size(); ++i) members[i].second = std::move(grown[i].second);
      throw;
    }
    members.swap(grown);
  }

  static void MergeDuplicates(Members& members) {
    const size_t n = members.size();
    if (n < 2) return;
    bool duplicates = false;
    if (n <= 16) {
      for (size_t i = 1; i < n && !duplicates; ++i) {
        for (size_t j = 0; j < i && !duplicates; ++j) duplicates = members[i].first == members[j].first;
      }
    } else {
      std::unordered_set<std::string_view> seen;
      seen.reserve(n);
      for (const auto& m : members) {
        if (!seen.insert(m.first).second) {
          duplicates = true;
          break;
        }
      }
    }
    if (!duplicates) return;
    Members merged;
    merged.reserve(n);  // no reallocation: the names that `at` views stay put
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(n);
    for (auto& m : members) {
      auto it = at.find(m.first);
      if (it != at.end()) {
        merged[it->second].second = std::move(m.second);
        continue;
      }
      merged.emplace_back(m.first, std::move(m.second));
      at.emplace(merged.back().first, merged.size() - 1);
    }
    members = std::move(merged);
  }

  Json& root_;
  std::vector<Json*> stack_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;    // the value of the member named last
};

// What a text is refused for before the parser sees it.
std::optional<ValueDefect> RefusedUnread(std::string_view text) {
  if (TooDeep(text, kMaxDepth)) return ValueDefect::kTooDeep;
  if (text.find('\0') != std::string_view::npos) return ValueDefect::kNotJson;
  return std::nullopt;
}

}  // namespace

ValueDefect ReadValue(std::string_view text, Json* out) {
  if (auto defect = RefusedUnread(text)) return *defect;
  Json v;
  ValueBuilder builder(v);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) {
    // Half a surrogate pair written as an escape ("\ud83d" of a text cut in
    // the middle of an emoji) is JSON by the grammar, but the parser refuses
    // it: it reads as U+FFFD. What is left after that has no such escape.
    std::optional<std::string> paired = encoding::ReplaceLoneSurrogateEscapes(text);
    return paired ? ReadValue(*paired, out) : ValueDefect::kNotJson;
  }
  *out = std::move(v);
  return ValueDefect::kNone;
}

ValueDefect CheckValue(std::string_view text) {
  if (auto defect = RefusedUnread(text)) return *defect;
  if (Json::accept(text.begin(), text.end())) return ValueDefect::kNone;
  std::optional<std::string> paired = encoding::ReplaceLoneSurrogateEscapes(text);
  return paired && Json::accept(paired->begin(), paired->end()) ? ValueDefect::kNone : ValueDefect::kNotJson;
}

ParseResult Parse(std::string_view body) {
  ParseResult out;
  Json doc;
  switch (ReadValue(body, &doc)) {
    case ValueDefect::kTooDeep:
      out.items.push_back(WholeBody(kInvalidRequest, "invalid request: message nested too deeply"));
      return out;
    case ValueDefect::kNotJson:
      out.items.push_back(WholeBody(kParseError, "parse error: the body is not valid JSON"));
      return out;
    case ValueDefect::kNone:
      break;
  }
  if (doc.is_array()) {
    if (doc.empty()) {
      out.items.push_back(WholeBody(kInvalidRequest, "invalid request: empty batch"));
      return out;
    }
    if (doc.size() > kMaxBatch) {
      out.items.push_back(WholeBody(
          kInvalidRequest, "invalid request: batch too large (more than " + std::to_string(kMaxBatch) + " messages)"));
      return out;
    }
    out.batch = true;
    out.items.reserve(doc.size());
    for (auto& el : doc) out.items.push_back(FromJson(std::move(el)));
    return out;
  }
  out.items.push_back(FromJson(std::move(doc)));
  return out;
}

Json ToJson(const Message& m) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  switch (m.kind) {
    case Message::Kind::kRequest:
      j["id"] = m.id;
      j["method"] = m.method;
      if (!m.params.is_null()) j["params"] = m.params;
      break;
    case Message::Kind::kNotification:
      j["method"] = m.method;
      if (!m.params.is_null()) j["params"] = m.params;
      break;
    case Message::Kind::kResponse:
      j["id"] = m.id;
      if (m.error) {
        Json e = Json::object();
        e["code"] = m.error->code;
        e["message"] = m.error->message;
        if (!m.error->data.is_null()) e["data"] = m.error->data;
        j["error"] = std::move(e);
      } else {
        if (!m.encoded_result.empty()) {
          j["result"] = Json::parse(m.encoded_result);
        } else {
          j["result"] = m.result.is_null() ? Json::object() : m.result;
        }
      }
      break;
  }
  return j;
}

std::string Encode(const Message& m) {
  if (!m.IsResponse() || m.error) return encoding::MarshalJSON(ToJson(m));
  // A result is written in place, not copied into an envelope value first:
  // the same text as MarshalJSON(ToJson(m)).
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  encoding::AppendJSON(out, m.id);
  out += ",\"result\":";
  if (!m.encoded_result.empty()) {
    out += m.encoded_result;
  } else if (m.result.is_null()) {
    out += "{}";
  } else {
    encoding::AppendJSON(out, m.result);
  }
  out += '}';
  return out;
}

std::string EncodeBatch(const std::vector<Message>& ms) {
  Json arr = Json::array();
  for (const auto& m : ms) arr.push_back(ToJson(m));
  return encoding::MarshalJSON(arr);
}

}  // namespace mcp::jsonrpc
