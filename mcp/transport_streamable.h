// The streamable-HTTP transport: one route for every method.
//   POST   one JSON-RPC message or a batch; requests are answered with
//          application/json, bodies without requests with 202. An
//          `initialize` without a session header opens a session whose id
//          the reply carries in Mcp-Session-Id.
//   GET    the session's event stream: server notifications and a `ping`
//          request every heartbeat interval.
//   DELETE ends the session.
// Every request after initialize names its session in Mcp-Session-Id. A
// session is bound to the identity that opened it: a request naming an
// unknown session, or one opened by another identity, gets 404.
#pragma once

#include "mcp/event_stream.h"
#include "mcp/server.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace web {
class Context;
class RouterGroup;
}  // namespace web

namespace mcp {

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

struct StreamableOptions {
  std::chrono::milliseconds heartbeat{30000};
  // A session with no open event stream and no message for this long is
  // forgotten (its client gets 404 and opens a new one). Zero: never.
  std::chrono::milliseconds session_idle{std::chrono::hours(1)};
  size_t max_body_bytes = 4 * 1024 * 1024;  // larger bodies get 413 (also the route's body limit)
  ContextHook context;                      // none: an anonymous caller
  BatchHook batch;                          // none: a batch counts as one request
};

class StreamableTransport {
 public:
  // REQUIRES: server outlives the transport.
  StreamableTransport(Server& server, StreamableOptions options = {});
  ~StreamableTransport();  // Close()
  StreamableTransport(const StreamableTransport&) = delete;
  StreamableTransport& operator=(const StreamableTransport&) = delete;

  // Serves one request of any method.
  boost::asio::awaitable<void> Serve(web::Context& c);
  // Routes every method of `path` to Serve, with the body limit of
  // max_body_bytes. The route may outlive the transport (it then answers
  // 503).
  void Mount(web::RouterGroup& group, std::string_view path);

  // Ends every event stream (after its queued bytes) and every session;
  // later requests get 503. Returns at once. Idempotent.
  void Close();

  size_t SessionCount() const;
  size_t OpenStreams() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<Ticker> ticker_;
};

}  // namespace mcp
