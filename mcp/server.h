// The MCP server: a tool registry with a per-listing filter and a tool-call
// middleware chain, the protocol's methods, and the sessions of connected
// clients. It knows nothing of HTTP: transports (transport_*.h) parse bodies,
// find or open sessions, and hand messages to Handle().
//
// Thread-safety: every method may be called from any thread. Handling a
// message is a coroutine: a tool that waits on a peer suspends it.
#pragma once

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// Who is calling, as the embedding program describes it for one HTTP
// request (transports build it through a hook). Sessions are bound to
// `identity`; `values` carry whatever the program's filter, middleware and
// tools need.
struct CallContext {
  std::string identity;
  std::map<std::string, std::any, std::less<>> values;

  template <typename T>
  const T* Get(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};
using CallContextPtr = std::shared_ptr<const CallContext>;

// A failure of a tool call itself: the client gets a JSON-RPC error -32603
// carrying `message`. `cause` is the embedding program's own error value,
// carried through the middleware untouched so that it can tell kinds apart
// without parsing texts.
struct ToolError {
  std::string message;
  std::any cause;
};

// What a tool handler answers. A tool that fails in a way the model should
// see answers a result instead (with is_error set when it reports a
// failure).
struct ToolOutcome {
  CallToolResult result;
  std::optional<ToolError> error;
};

// REQUIRES: the handler keeps no reference to its arguments beyond its own
// completion.
using ToolHandler = std::function<boost::asio::awaitable<ToolOutcome>(const CallContext&, const CallToolRequest&)>;
// A handler that answers at once (no waiting).
using SyncToolHandler = std::function<ToolOutcome(const CallContext&, const CallToolRequest&)>;
ToolHandler SyncTool(SyncToolHandler h);

// Wraps the handler of a call; runs only for tools that exist.
using ToolMiddleware = std::function<ToolHandler(ToolHandler next)>;
// Chooses what one listing shows: receives every tool sorted by name and
// answers those to list, in the order to list them (elements of the list it
// received; the tools stay the server's and live through the call). It runs
// while the server's tools are locked for reading: it must not add or
// remove tools.
using ToolFilter = std::function<std::vector<const Tool*>(const CallContext&, std::vector<const Tool*>)>;

struct ServerOptions {
  ServerCapabilities capabilities;
  ToolFilter tool_filter;                      // none: list every tool
  std::vector<ToolMiddleware> tool_middleware;  // first is outermost
  // Sessions one identity may hold; opening one more forgets its session
  // that has been idle longest. 0: no limit.
  size_t max_sessions_per_identity = 64;
};

// One connected client. Created by Server::Connect; the transport that owns
// it attaches the client's event stream as a sink.
class ServerSession {
 public:
  // Receives one encoded message for the peer's event stream; answers false
  // when the stream is gone.
  using Sink = std::function<bool(const std::string& message)>;

  ServerSession(std::string id, std::string identity);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  const std::string& id() const { return id_; }
  const std::string& identity() const { return identity_; }
  std::string protocol_version() const;
  std::string log_level() const;

  void SetSink(Sink sink);  // nullptr detaches
  bool HasSink() const;
  // Sends on the attached stream. Returns false when there is none or it
  // refused the message.
  bool Send(const jsonrpc::Message& m);
  // Sends a `ping` request with a fresh id (the heartbeat).
  bool Ping();

  // Time of the last message the client sent in this session.
  std::chrono::steady_clock::time_point LastActive() const;
  void Touch();

  // Runs `hook` once when the server forgets this session to make room for
  // another of its identity, so that the transport holding the session lets
  // it go as well; at once when that has happened already.
  void OnEvicted(std::function<void()> hook);

 private:
  friend class Server;
  void Evict();

  const std::string id_;
  const std::string identity_;
  mutable std::mutex mu_;
  std::string protocol_version_;
  std::string log_level_;
  Sink sink_;
  bool evicted_ = false;
  std::function<void()> on_evicted_;
  std::chrono::steady_clock::time_point last_active_;
  std::atomic<int64_t> next_ping_id_{1};
};

class Server {
 public:
  Server(Implementation impl, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& implementation() const { return impl_; }
  const ServerCapabilities& capabilities() const { return options_.capabilities; }

  // Registers a tool; a tool of the same name is replaced.
  void AddTool(Tool tool, ToolHandler handler);
  // Returns false when no such tool was registered.
  bool RemoveTool(std::string_view name);
  // Every registered tool, sorted by name (byte order).
  std::vector<Tool> Tools() const;

  // Opens a session bound to `identity` with a fresh unguessable id. When
  // the identity holds max_sessions_per_identity sessions already, the one
  // idle longest that has no open event stream is forgotten first (with
  // every session streaming, the one idle longest), and its OnEvicted hook
  // runs.
  std::shared_ptr<ServerSession> Connect(std::string identity);
  // Forgets the session (its stream is the transport's to close).
  void Disconnect(const std::string& session_id);
  size_t SessionCount() const;

  // Handles one message. Answers the reply to a request; nothing for a
  // notification or a response. Never throws, but for the cancellation of
  // the awaiting coroutine. The arguments must outlive the call.
  boost::asio::awaitable<std::optional<jsonrpc::Message>> Handle(ServerSession& session, const jsonrpc::Message& m,
                                                                 const CallContext& ctx);
  // Handles every element of a parsed body in order and answers the replies
  // due: one per request and one per element that was no valid message.
  boost::asio::awaitable<std::vector<jsonrpc::Message>> HandleAll(ServerSession& session,
                                                                  const jsonrpc::ParseResult& parsed,
                                                                  const CallContext& ctx);

  // Sends "notifications/tools/list_changed" to every session whose event
  // stream is open. Answers how many sessions it reached.
  size_t NotifyToolListChanged();

 private:
  boost::asio::awaitable<jsonrpc::Message> Dispatch(ServerSession& session, const jsonrpc::Message& m,
                                                    const CallContext& ctx);
  jsonrpc::Message Initialize(ServerSession& session, const jsonrpc::Message& m);
  jsonrpc::Message ListTools(const jsonrpc::Message& m, const CallContext& ctx);
  boost::asio::awaitable<jsonrpc::Message> CallTool(const jsonrpc::Message& m, const CallContext& ctx);
  jsonrpc::Message SetLevel(ServerSession& session, const jsonrpc::Message& m);

  const Implementation impl_;
  const ServerOptions options_;

  struct Entry {
    Tool tool;
    ToolHandler handler;
    std::string encoded;  // the tool as a listing shows it, written once
  };
  mutable std::shared_mutex tools_mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> tools_;

  mutable std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
};

// A fresh session id: 32 hex digits from a cryptographic source.
std::string NewSessionId();

}  // namespace mcp
