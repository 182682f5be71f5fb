// The SSE transport (the older HTTP transport of MCP): two routes.
//   GET  <stream path>   opens a session bound to the caller's identity and
//        its event stream. The first event, "endpoint", names the message
//        address "<message path>?sessionId=<id>"; replies and notifications
//        follow as "message" events, and a `ping` request every keep-alive
//        interval. The session ends with the stream.
//   POST <message path>?sessionId=<id>  one message or a batch; answered
//        202 at once, the replies travel on the stream. A missing sessionId
//        gets 400; an unknown one, or one opened by another identity, 404.
//        A body that is no JSON-RPC at all gets 400 with the error.
#pragma once

#include "mcp/event_stream.h"
#include "mcp/server.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace web {
class Context;
class RouterGroup;
}  // namespace web

namespace mcp {

struct SSEOptions {
  std::chrono::milliseconds keep_alive{30000};
  std::string message_path = "/message";     // named in the endpoint event
  size_t max_body_bytes = 4 * 1024 * 1024;   // larger bodies get 413 (also the route's body limit)
  ContextHook context;                       // none: an anonymous caller
  BatchHook batch;                           // none: a batch counts as one request
};

class SSETransport {
 public:
  // REQUIRES: server outlives the transport.
  SSETransport(Server& server, SSEOptions options = {});
  // Close(), then cancels the messages still being handled and waits for
  // them to end.
  ~SSETransport();
  SSETransport(const SSETransport&) = delete;
  SSETransport& operator=(const SSETransport&) = delete;

  // The stream route (GET) and the message route (POST); other methods get
  // 405. Neither waits for a tool: messages are handled by coroutines of
  // their own that reply on the stream.
  void ServeStream(web::Context& c);
  void ServeMessage(web::Context& c);
  // Routes every method of both paths. The routes may outlive the transport
  // (they then answer 503).
  void Mount(web::RouterGroup& group, std::string_view stream_path, std::string_view message_path);

  // Ends every stream (after its queued bytes) and every session; later
  // requests get 503. Returns at once. Idempotent.
  void Close();
  // Close(), then waits until the messages still being handled have ended
  // or the deadline has passed; true when none is left. Their replies go
  // nowhere, but what they do is done: a caller that stops the server
  // waits for them as an HTTP server waits for its requests. Not on an I/O
  // thread (there it does not wait).
  bool Drain(std::chrono::steady_clock::time_point deadline);

  size_t SessionCount() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<Ticker> ticker_;
};

}  // namespace mcp
