#include "mcp/server.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <exception>
#include <random>
#include <utility>

namespace mcp {

using jsonrpc::Message;

std::string NewSessionId() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The kernel's generator behind random_device is as good; OpenSSL only
    // fails here when it cannot seed at all.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return encoding::Hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// ---- ServerSession

ServerSession::ServerSession(std::string id, std::string identity)
    : id_(std::move(id)), identity_(std::move(identity)), last_active_(std::chrono::steady_clock::now()) {}

std::string ServerSession::protocol_version() const {
  std::lock_guard lk(mu_);
  return protocol_version_;
}

std::string ServerSession::log_level() const {
  std::lock_guard lk(mu_);
  return log_level_;
}

void ServerSession::SetSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

bool ServerSession::HasSink() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(sink_);
}

bool ServerSession::Send(const Message& m) {
  Sink sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  // Called outside the lock: a sink may block briefly or call back.
  return sink && sink(jsonrpc::Encode(m));
}

bool ServerSession::Ping() {
  return Send(jsonrpc::MakeRequest(Json(next_ping_id_.fetch_add(1)), std::string(kMethodPing)));
}

std::chrono::steady_clock::time_point ServerSession::LastActive() const {
  std::lock_guard lk(mu_);
  return last_active_;
}

void ServerSession::Touch() {
  std::lock_guard lk(mu_);
  last_active_ = std::chrono::steady_clock::now();
}

void ServerSession::OnEvicted(std::function<void()> hook) {
  {
    std::lock_guard lk(mu_);
    if (!evicted_) {
      on_evicted_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

void ServerSession::Evict() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    evicted_ = true;
    hook = std::move(on_evicted_);
    on_evicted_ = nullptr;
  }
  // Outside the lock: the hook takes the transport's lock and closes the
  // session's stream.
  if (hook) hook();
}

// ---- Server

namespace {

const tlog::Entry& Log() {
  static const tlog::Entry log = tlog::Entry().With("origin", "mcp");
  return log;
}

Message InvalidParams(const Json& id, std::string why) {
  return jsonrpc::MakeError(id, jsonrpc::kInvalidParams, "invalid params: " + why);
}

bool ValidLogLevel(std::string_view l) {
  static constexpr std::array<std::string_view, 8> kLevels = {"debug", "info",     "notice", "warning",
                                                             "error", "critical", "alert",  "emergency"};
  return std::find(kLevels.begin(), kLevels.end(), l) != kLevels.end();
}

}  // namespace

ToolHandler SyncTool(SyncToolHandler h) {
  return [h = std::move(h)](const CallContext& ctx, const CallToolRequest& req) -> boost::asio::awaitable<ToolOutcome> {
    co_return h(ctx, req);
  };
}

Server::Server(Implementation impl, ServerOptions options) : impl_(std::move(impl)), options_(std::move(options)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::string name = tool.name;
  std::string encoded = encoding::MarshalJSON(tool.ToJson());
  auto e = std::make_shared<const Entry>(Entry{std::move(tool), std::move(handler), std::move(encoded)});
  std::unique_lock lk(tools_mu_);
  tools_[std::move(name)] = std::move(e);
}

bool Server::RemoveTool(std::string_view name) {
  std::unique_lock lk(tools_mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  tools_.erase(it);
  return true;
}

std::vector<Tool> Server::Tools() const {
  std::shared_lock lk(tools_mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, e] : tools_) out.push_back(e->tool);  // std::map keeps byte order
  return out;
}

std::shared_ptr<ServerSession> Server::Connect(std::string identity) {
  auto s = std::make_shared<ServerSession>(NewSessionId(), std::move(identity));
  std::vector<std::shared_ptr<ServerSession>> evicted;
  std::unique_lock lk(sessions_mu_);
  if (const size_t cap = options_.max_sessions_per_identity; cap > 0) {
    // Clients that open a session per request would otherwise grow the
    // table for an hour each time.
    std::vector<std::shared_ptr<ServerSession>> mine;
    for (const auto& [id, other] : sessions_) {
      if (other->identity() == s->identity()) mine.push_back(other);
    }
    while (mine.size() >= cap) {
      auto oldest = mine.end();
      for (int pass = 0; pass < 2 && oldest == mine.end(); ++pass) {
        for (auto it = mine.begin(); it != mine.end(); ++it) {
          if (pass == 0 && (*it)->HasSink()) continue;
          if (oldest == mine.end() || (*it)->LastActive() < (*oldest)->LastActive()) oldest = it;
        }
      }
      sessions_.erase((*oldest)->id());
      evicted.push_back(*oldest);
      mine.erase(oldest);
    }
  }
  sessions_[s->id()] = s;
  lk.unlock();
  // The transports keep sessions of their own; each forgets its evicted one
  // (and ends its stream), or the cap would bound only this table.
  for (const auto& e : evicted) e->Evict();
  return s;
}

void Server::Disconnect(const std::string& session_id) {
  std::lock_guard lk(sessions_mu_);
  sessions_.erase(session_id);
}

size_t Server::SessionCount() const {
  std::lock_guard lk(sessions_mu_);
  return sessions_.size();
}

size_t Server::NotifyToolListChanged() {
  std::vector<std::shared_ptr<ServerSession>> all;
  {
    std::lock_guard lk(sessions_mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  const Message note = jsonrpc::MakeNotification(std::string(kNotifyToolListChanged));
  size_t reached = 0;
  for (const auto& s : all) {
    if (s->Send(note)) ++reached;
  }
  return reached;
}

boost::asio::awaitable<std::optional<Message>> Server::Handle(ServerSession& session, const Message& m,
                                                              const CallContext& ctx) {
  session.Touch();
  switch (m.kind) {
    case Message::Kind::kResponse:
      // Answers to our pings; nothing waits for them.
      co_return std::nullopt;
    case Message::Kind::kNotification:
      // initialized, cancelled, progress: nothing to do for a server whose
      // calls are not cancellable and that needs no initialized gate.
      co_return std::nullopt;
    case Message::Kind::kRequest:
      break;
  }
  try {
    co_return co_await Dispatch(session, m, ctx);
  } catch (const boost::system::system_error& e) {
    // The caller went away while the call waited: nobody reads a reply.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    Log().Warnf("handling {} failed: {}", m.method, e.what());
  } catch (const std::exception& e) {
    Log().Warnf("handling {} failed: {}", m.method, e.what());
  } catch (...) {
    Log().Warnf("handling {} failed with an unknown exception", m.method);
  }
  co_return jsonrpc::MakeError(m.id, jsonrpc::kInternalError, "internal error");
}

boost::asio::awaitable<std::vector<Message>> Server::HandleAll(ServerSession& session,
                                                               const jsonrpc::ParseResult& parsed,
                                                               const CallContext& ctx) {
  std::vector<Message> out;
  for (const auto& item : parsed.items) {
    if (!item.message) {
      if (item.reply) out.push_back(*item.reply);
      continue;
    }
    std::optional<Message> r = co_await Handle(session, *item.message, ctx);
    if (r) out.push_back(std::move(*r));
  }
  co_return out;
}

boost::asio::awaitable<Message> Server::Dispatch(ServerSession& session, const Message& m, const CallContext& ctx) {
  if (!m.params.is_null() && !m.params.is_object()) co_return InvalidParams(m.id, "params must be an object");
  const std::string_view method = m.method;
  if (method == kMethodInitialize) co_return Initialize(session, m);
  if (method == kMethodPing) co_return jsonrpc::MakeResult(m.id, Json::object());
  if (method == kMethodToolsList) co_return ListTools(m, ctx);
  if (method == kMethodToolsCall) co_return co_await CallTool(m, ctx);
  if (method == kMethodSetLevel) co_return SetLevel(session, m);
  if (method == kMethodResourcesList) co_return jsonrpc::MakeResult(m.id, Json{{"resources", Json::array()}});
  if (method == kMethodResourceTemplatesList) {
    co_return jsonrpc::MakeResult(m.id, Json{{"resourceTemplates", Json::array()}});
  }
  if (method == kMethodPromptsList) co_return jsonrpc::MakeResult(m.id, Json{{"prompts", Json::array()}});
  // The resources and prompts capabilities are declared, so their readers
  // answer the protocol's not-found errors rather than "method not found":
  // there is nothing to read.
  if (method == kMethodResourcesRead) {
    std::string uri;
    if (m.params.is_object()) {
      auto u = m.params.find("uri");
      if (u != m.params.end() && u->is_string()) uri = u->get<std::string>();
    }
    co_return jsonrpc::MakeError(m.id, jsonrpc::kResourceNotFound, "Resource not found", Json{{"uri", uri}});
  }
  if (method == kMethodPromptsGet) {
    std::string name;
    if (m.params.is_object()) {
      auto n = m.params.find("name");
      if (n != m.params.end() && n->is_string()) name = n->get<std::string>();
    }
    co_return InvalidParams(m.id, "unknown prompt \"" + name + "\"");
  }
  co_return jsonrpc::MakeError(m.id, jsonrpc::kMethodNotFound, "method not found: " + m.method);
}

Message Server::Initialize(ServerSession& session, const Message& m) {
  std::string requested;
  if (m.params.is_object()) {
    auto v = m.params.find("protocolVersion");
    if (v != m.params.end() && !v->is_string()) return InvalidParams(m.id, "protocolVersion must be a string");
    if (v != m.params.end()) requested = v->get<std::string>();
  }
  std::string version = NegotiateVersion(requested);
  {
    std::lock_guard lk(session.mu_);
    session.protocol_version_ = version;
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = options_.capabilities.ToJson();
  result["serverInfo"] = Json{{"name", impl_.name}, {"version", impl_.version}};
  return jsonrpc::MakeResult(m.id, std::move(result));
}

// The listing is put together from the tools' texts written at registration:
// neither the tools nor their schemas are copied per request.
Message Server::ListTools(const Message& m, const CallContext& ctx) {
  std::shared_lock lk(tools_mu_);
  std::vector<const Entry*> entries;
  entries.reserve(tools_.size());
  for (const auto& [name, e] : tools_) entries.push_back(e.get());  // std::map keeps byte order
  if (options_.tool_filter) {
    std::vector<const Tool*> all;
    all.reserve(entries.size());
    for (const Entry* e : entries) all.push_back(&e->tool);
    std::vector<const Tool*> kept = options_.tool_filter(ctx, std::move(all));
    std::vector<const Entry*> listed;
    listed.reserve(kept.size());
    for (const Tool* t : kept) {
      // Back from each kept tool to its entry; a pointer the filter did not
      // receive lists nothing.
      auto it = std::find_if(entries.begin(), entries.end(), [t](const Entry* e) { return &e->tool == t; });
      if (it != entries.end()) listed.push_back(*it);
    }
    entries = std::move(listed);
  }
  size_t size = 12;
  for (const Entry* e : entries) size += e->encoded.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"tools\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i]->encoded;
  }
  out += "]}";
  return jsonrpc::MakeEncodedResult(m.id, std::move(out));
}

boost::asio::awaitable<Message> Server::CallTool(const Message& m, const CallContext& ctx) {
  if (!m.params.is_object()) co_return InvalidParams(m.id, "tools/call needs params");
  auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) co_return InvalidParams(m.id, "\"name\" must be a string");
  CallToolRequest req;
  req.name = name->get<std::string>();
  // Arguments that are not an object read as none: each tool then answers
  // for its missing arguments in its own words, as for an empty call.
  if (auto args = m.params.find("arguments"); args != m.params.end() && args->is_object()) req.arguments = *args;
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock lk(tools_mu_);
    auto it = tools_.find(req.name);
    if (it != tools_.end()) entry = it->second;
  }
  if (!entry) co_return InvalidParams(m.id, "unknown tool \"" + req.name + "\"");

  ToolHandler h = entry->handler;
  for (auto it = options_.tool_middleware.rbegin(); it != options_.tool_middleware.rend(); ++it) h = (*it)(std::move(h));
  ToolOutcome out = co_await h(ctx, req);
  if (out.error) co_return jsonrpc::MakeError(m.id, jsonrpc::kInternalError, out.error->message);
  size_t text_bytes = 0;
  for (const Content& c : out.result.content) text_bytes += c.text.size();
  if (text_bytes < rt::kLargeWorkBytes) co_return jsonrpc::MakeResult(m.id, out.result.ToJson());
  // A large answer is written out (every character of its text escaped)
  // and freed on the worker pool, not on the I/O thread, where megabytes
  // of it would hold every other client.
  auto encode = [&out] {
    // The text moves into the value written, not copied: the answer is
    // held once, beside what it is written into.
    Json value = std::move(out.result).ToJson();
    return encoding::MarshalJSON(value);
  };
  std::string encoded = co_await rt::OnWorker(encode);
  co_return jsonrpc::MakeEncodedResult(m.id, std::move(encoded));
}

Message Server::SetLevel(ServerSession& session, const Message& m) {
  auto level = m.params.is_object() ? m.params.find("level") : m.params.end();
  if (!m.params.is_object() || level == m.params.end() || !level->is_string() ||
      !ValidLogLevel(level->get_ref<const std::string&>())) {
    return InvalidParams(m.id, "\"level\" must be one of debug, info, notice, warning, error, critical, alert, emergency");
  }
  std::lock_guard lk(session.mu_);
  session.log_level_ = level->get<std::string>();
  return jsonrpc::MakeResult(m.id, Json::object());
}

}  // namespace mcp
