// Pieces the HTTP transports share: server-sent-event framing and the one
// periodic timer per transport that drives heartbeats over all its streams
// (no thread per stream).
#pragma once

#include "mcp/server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace web {
class Context;
}

namespace mcp {

// Builds the caller's context for one HTTP request. The embedding program's
// middleware has already put what it knows into the web::Context.
using ContextHook = std::function<CallContextPtr(web::Context&)>;
// Called before a batch is handled with the number of requests in it beyond
// the first (the HTTP request itself was admitted as one): a rate limiter
// may hold the batch for as long as those requests would have waited.
using BatchHook = std::function<boost::asio::awaitable<void>(web::Context&, size_t extra_requests)>;

// One server-sent event: "event: <name>\ndata: <line>\n...\n\n". A data
// text holding line feeds becomes several data lines.
std::string SSEEvent(std::string_view event, std::string_view data);

// Calls fn every `interval` on the shared io_context until stopped.
class Ticker {
 public:
  // REQUIRES: interval > 0. fn runs on an I/O thread: it must not block.
  Ticker(std::chrono::milliseconds interval, std::function<void()> fn);
  ~Ticker();  // Stop()
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // After Stop returns, fn is not running and never runs again.
  // REQUIRES: not called from fn.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Internal: helpers for the transports' JSON replies.
namespace detail {
// JSON-RPC error code of a request naming an unknown or ended session.
inline constexpr int kSessionNotFound = -32001;
std::string ErrorBody(int code, std::string message);
// A JSON-RPC error reply with HTTP status `status`.
void ReplyError(web::Context& c, int status, int code, std::string message);
CallContextPtr BuildContext(const ContextHook& hook, web::Context& c);
}  // namespace detail

}  // namespace mcp
