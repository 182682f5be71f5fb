#include "mcp/client.h"

#include "pkg/log/log.h"

#include <utility>

namespace mcp {

namespace {

const tlog::Entry& Log() {
  static const tlog::Entry log = tlog::Entry().With("origin", "mcpclient");
  return log;
}

// A line this long without an end is no event stream we can use.
constexpr size_t kMaxLine = 16 * 1024 * 1024;

bool IsEventStream(std::string_view content_type) {
  return content_type.substr(0, 17) == "text/event-stream";
}

// The reply to request `id` in a body that is JSON or an event stream.
std::optional<jsonrpc::Message> FindReply(const httpclient::Response& res, const Json& id) {
  std::optional<jsonrpc::Message> found;
  auto consider = [&](std::string_view text) {
    if (found) return;
    auto parsed = jsonrpc::Parse(text);
    for (auto& item : parsed.items) {
      if (item.message && item.message->IsResponse() && item.message->id == id) {
        found = std::move(item.message);
        return;
      }
    }
  };
  if (IsEventStream(res.Header("Content-Type"))) {
    SSEReader reader;
    reader.Feed(res.body, [&](const std::string& event, const std::string& data) {
      if (event == "message") consider(data);
    });
    reader.Feed("\n\n", [&](const std::string& event, const std::string& data) {
      if (event == "message") consider(data);
    });
  } else {
    consider(res.body);
  }
  return found;
}

// A member of the server's description: text, or absent or null (read as
// ""). Any other value makes the description malformed.
bool TextOrNone(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

std::string TextOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void SSEReader::Feed(std::string_view chunk,
                     const std::function<void(const std::string&, const std::string&)>& fn) {
  buf_.append(chunk);
  size_t start = 0;
  while (true) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (has_data_) fn(event_.empty() ? std::string("message") : event_, data_);
      event_.clear();
      data_.clear();
      has_data_ = false;
      continue;
    }
    if (line.front() == ':') continue;  // a comment (keep-alive)
    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    }
  }
  buf_.erase(0, start);
  if (buf_.size() > kMaxLine) buf_.clear();
}

Client::Client(ClientOptions options) : opts_(std::move(options)) {}

Client::~Client() { StopListening(); }

std::string Client::SessionId() const {
  std::lock_guard lk(mu_);
  return session_id_;
}

httpclient::Request Client::MakeRequest(std::string method) const {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = opts_.url;
  req.tls = opts_.tls;
  req.connect_timeout = opts_.connect_timeout;
  req.timeout = opts_.timeout;
  std::string sid = SessionId();
  if (!sid.empty()) req.headers.emplace_back("Mcp-Session-Id", std::move(sid));
  return req;
}

httpclient::Request Client::PostRequest(const std::string& body, const Headers& extra) const {
  httpclient::Request req = MakeRequest("POST");
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  for (const auto& h : extra) req.headers.push_back(h);
  req.body = body;
  return req;
}

httpclient::Result Client::Post(const std::string& body, const Headers& extra) const {
  return httpclient::Do(PostRequest(body, extra));
}

std::optional<std::string> Client::Initialize(InitializeResult* result) {
  const Json id = next_id_.fetch_add(1);
  Json params = Json::object();
  params["protocolVersion"] = opts_.protocol_version;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", opts_.client_info.name}, {"version", opts_.client_info.version}};
  // A new session: the current one (if any) stays in use until this one is
  // open.
  httpclient::Request req = MakeRequest("POST");
  std::erase_if(req.headers, [](const auto& h) { return h.first == "Mcp-Session-Id"; });
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  req.body = jsonrpc::Encode(jsonrpc::MakeRequest(id, std::string(kMethodInitialize), std::move(params)));
  auto res = httpclient::Do(req);
  if (!res.ok()) return "initialize: " + res.error->message;
  if (res.response->status != 200) {
    return "initialize: HTTP status " + std::to_string(res.response->status);
  }
  auto reply = FindReply(*res.response, id);
  if (!reply) return std::string("initialize: no reply in the response");
  if (reply->error) return "initialize: " + reply->error->message;
  const Json& r = reply->result;
  if (!r.is_object() || !r.contains("protocolVersion") || !r["protocolVersion"].is_string()) {
    return std::string("initialize: malformed result");
  }
  // A server that misstates its name or version is refused like one that
  // misstates its protocol version, before its session is taken up.
  if (auto info = r.find("serverInfo"); info != r.end() && !info->is_null()) {
    if (!info->is_object() || !TextOrNone(*info, "name") || !TextOrNone(*info, "version")) {
      return std::string("initialize: malformed result");
    }
  }
  {
    std::lock_guard lk(mu_);
    session_id_ = res.response->Header("Mcp-Session-Id");
  }
  if (result) {
    result->protocol_version = r["protocolVersion"].get<std::string>();
    result->capabilities = r.value("capabilities", Json::object());
    if (auto info = r.find("serverInfo"); info != r.end() && info->is_object()) {
      result->server_info.name = TextOf(*info, "name");
      result->server_info.version = TextOf(*info, "version");
    }
  }
  auto note = Post(jsonrpc::Encode(jsonrpc::MakeNotification(std::string(kNotifyInitialized))));
  if (!note.ok()) return "notifications/initialized: " + note.error->message;
  if (note.response->status / 100 != 2) {
    return "notifications/initialized: HTTP status " + std::to_string(note.response->status);
  }
  return std::nullopt;
}

void Client::StartListening(MessageFunc on_message, LostFunc on_lost) {
  StopListening();
  stop_ = false;
  listener_ = std::thread([this, fn = std::move(on_message), lost = std::move(on_lost)] { Listen(fn, lost); });
}

void Client::StopListening() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (listener_.joinable()) listener_.join();
}

void Client::Listen(const MessageFunc& on_message, const LostFunc& on_lost) {
  auto delay = opts_.reconnect_delay;
  bool refused = false;  // the last answer refused the credential
  while (!stop_) {
    httpclient::Request req = MakeRequest("GET");
    std::string sid;  // the one this request names
    for (const auto& [k, v] : req.headers) {
      if (k == "Mcp-Session-Id") sid = v;
    }
    req.headers.emplace_back("Accept", "text/event-stream");
    // The stream lives as long as the session. A connection that died
    // without a word (this machine slept while the server restarted) is
    // found by the keep-alive probes of requests without a time-out.
    req.timeout = std::chrono::milliseconds(0);
    int status = 0;
    // The status (401, 403) with which the server refused an answer to one
    // of its pings; 0 while none was refused.
    int pong_refused = 0;
    SSEReader reader;
    auto on_event = [&](const std::string& event, const std::string& data) {
      if (event != "message") return;
      auto parsed = jsonrpc::Parse(data);
      for (const auto& item : parsed.items) {
        if (!item.message) continue;
        const jsonrpc::Message& m = *item.message;
        if (m.IsRequest() && m.method == kMethodPing) {
          // Ended with the stream: a server that takes the answer but never
          // replies must not hold up StopListening for a whole time-out.
          auto pong = httpclient::DoStream(
              PostRequest(jsonrpc::Encode(jsonrpc::MakeResult(m.id, Json::object()))),
              [](int, const httpclient::HeaderList&) {}, [](std::string_view) { return true; }, &stop_);
          // A stream opened while the credential held stays open after the
          // server stopped taking it, and goes on pinging: each refused
          // answer is one more failed login there. The stream ends and is
          // refused as a whole.
          if (pong.ok() && (pong.response->status == 401 || pong.response->status == 403)) {
            pong_refused = pong.response->status;
          }
          continue;
        }
        if (on_message) on_message(m);
      }
    };
    auto res = httpclient::DoStream(
        req, [&](int s, const httpclient::HeaderList&) { status = s; },
        [&](std::string_view chunk) {
          if (status != 200) return true;  // an error body: read and drop
          reader.Feed(chunk, on_event);
          return !stop_.load() && pong_refused == 0;
        },
        &stop_);
    if (stop_) break;
    if (res.ok() && res.response->status == 405) {
      Log().Debug("the server offers no event stream");
      return;
    }
    if (!res.ok()) Log().Debugf("event stream failed: {}", res.error->message);
    const int got = pong_refused != 0 ? pong_refused : res.ok() ? res.response->status : 0;
    const bool refusal = got == 401 || got == 403;
    if (refusal) {
      // A refused credential stays refused. Asking every second would also
      // count as failed logins, which get this address blacklisted by the
      // server, and with it every other client of this machine.
      if (!refused) {
        Log().Warnf("{} refuses the credential (HTTP status {}); the event stream asks again every {} s", opts_.url,
                    got, std::chrono::duration_cast<std::chrono::seconds>(opts_.refused_delay).count());
      }
      delay = opts_.refused_delay;
    } else if (got == 404 && !sid.empty() && on_lost && !stop_) {
      // The server restarted or dropped the session: asking again with its
      // id would go on for ever.
      delay = on_lost(sid) ? opts_.reconnect_delay
                           : std::min<std::chrono::milliseconds>(delay * 2, std::chrono::minutes(1));
    } else {
      delay = opts_.reconnect_delay;
    }
    refused = refusal;
    std::unique_lock lk(mu_);
    stop_cv_.wait_for(lk, delay, [&] { return stop_.load(); });
  }
}

}  // namespace mcp
