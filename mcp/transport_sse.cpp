/*
 * Carries JSON-RPC over two HTTP routes: a GET opens an event stream with a session of its own,
 * and a POST names that session and has its replies sent on the stream. Both routes work on one
 * shared State, whose table joins a session id to its session and stream writer; mu guards the
 * table and the closed flag. Stream adds an entry, Message looks one up and spawns the handling,
 * and Forget removes it when the stream closes, the server evicts the session or the transport
 * shuts down.
 */
#include "mcp/transport_sse.h"

#include "pkg/runtime/runtime.h"
#include "pkg/web/web.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mcp {

// Held by shared_ptr so that a running request or message coroutine keeps it alive; the ticker,
// the mounted routes and the close handlers hold weak pointers and do nothing, or answer 503, once
// it is gone.
struct SSETransport::State : std::enable_shared_from_this<SSETransport::State> {
  State(Server& s, SSEOptions o) : server(s), opts(std::move(o)) {}

  struct Conn {
    std::shared_ptr<ServerSession> session;
    std::shared_ptr<web::StreamWriter> stream;
  };

  Server& server;
  const SSEOptions opts;
  mutable std::mutex mu;
  bool closed = false;
  std::map<std::string, Conn> conns;
  rt::TaskGroup handling;  // messages being handled

  bool Closed() const {
    std::lock_guard lk(mu);
    return closed;
  }

  // Takes the entry out under mu but closes the stream after releasing it: closing runs the
  // OnClose handler, which calls Forget again and would deadlock on mu. That second call finds no
  // entry and returns, so several triggers for one id end it once.
  void Forget(const std::string& id) {
    std::shared_ptr<web::StreamWriter> stream;
    {
      std::lock_guard lk(mu);
      auto it = conns.find(id);
      if (it == conns.end()) return;
      stream = std::move(it->second.stream);
      it->second.session->SetSink(nullptr);
      conns.erase(it);
    }
    server.Disconnect(id);
    if (stream) stream->Close();
  }

  void Tick() {
    std::vector<std::shared_ptr<ServerSession>> live;
    {
      std::lock_guard lk(mu);
      for (const auto& [id, c] : conns) live.push_back(c.session);
    }
    // Pings go out with mu released. The shared_ptr copies keep a session valid even if Forget
    // removes it in the meantime.
    for (const auto& s : live) s->Ping();
  }

  void Stream(web::Context& c);
  boost::asio::awaitable<void> Message(web::Context& c);
};

SSETransport::SSETransport(Server& server, SSEOptions options)
    : st_(std::make_shared<State>(server, std::move(options))) {
  std::weak_ptr<State> weak = st_;
  ticker_ = std::make_unique<Ticker>(st_->opts.keep_alive, [weak] {
    if (auto s = weak.lock()) s->Tick();
  });
}

SSETransport::~SSETransport() {
  Close();
  // Messages in flight use the server; it must not go away under them.
  st_->handling.Close();
  // Cancelling before the wait keeps a slow tool call from holding up destruction; Drain waits
  // without cancelling.
  st_->handling.CancelAll();
  st_->handling.Wait();
}

void SSETransport::Close() {
  ticker_->Stop();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(st_->mu);
    // The flag is set under the same lock that collects the ids, so a concurrent Stream has either
    // registered already and is in ids, or sees closed when it takes the lock. The ids are copied
    // because Forget locks mu itself and erases from the map.
    st_->closed = true;
    for (const auto& [id, c] : st_->conns) ids.push_back(id);
  }
  for (const auto& id : ids) st_->Forget(id);
}

bool SSETransport::Drain(std::chrono::steady_clock::time_point deadline) {
  Close();
  st_->handling.Close();
  return st_->handling.Wait(deadline);
}

size_t SSETransport::SessionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

void SSETransport::Mount(web::RouterGroup& group, std::string_view stream_path, std::string_view message_path) {
  std::weak_ptr<State> weak = st_;
  web::RouterGroup g = group;
  g.SetBodyLimit(st_->opts.max_body_bytes);
  g.Any(stream_path, web::Sync([weak](web::Context& c) {
          if (auto st = weak.lock()) return st->Stream(c);
          detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
        }));
  g.Any(message_path, [weak](web::Context& c) -> boost::asio::awaitable<void> {
    if (auto st = weak.lock()) {
      co_await st->Message(c);
    } else {
      detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
    }
  });
}

void SSETransport::ServeStream(web::Context& c) { st_->Stream(c); }
void SSETransport::ServeMessage(web::Context& c) {
  // Answered at once: the handling goes on in the group's coroutine.
  rt::RunSync(st_->Message(c));
}

void SSETransport::State::Stream(web::Context& c) {
  if (c.req().method != "GET") {
    c.Header("Allow", "GET");
    detail::ReplyError(c, 405, jsonrpc::kInvalidRequest, "method not allowed");
    return;
  }
  if (Closed()) {
    detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
    return;
  }
  CallContextPtr ctx = detail::BuildContext(opts.context, c);
  auto session = server.Connect(ctx->identity);
  const std::string sid = session->id();

  c.Header("Cache-Control", "no-cache");
  std::shared_ptr<web::StreamWriter> w = c.Stream(200, "text/event-stream");
  std::weak_ptr<web::StreamWriter> weak_w = w;
  {
    std::lock_guard lk(mu);
    // Checked again because Close may have run since the check at the top. The session has no
    // table entry yet, so Forget would not find it and it is disconnected by hand; OnClose is not
    // set yet, so closing under mu does not re-enter Forget.
    if (closed) {
      server.Disconnect(sid);
      w->Close();
      return;
    }
    conns[sid] = Conn{session, w};
  }
  // The endpoint event goes first, before anything the sink may carry.
  w->Send(SSEEvent("endpoint", opts.message_path + "?sessionId=" + sid));
  // The sink holds the stream weakly, so a session does not keep its stream alive. It returns
  // false once the stream is gone or refuses the event.
  session->SetSink([weak_w](const std::string& msg) {
    auto s = weak_w.lock();
    return s && s->Send(SSEEvent("message", msg));
  });
  auto forget = [weak = weak_from_this(), sid] {
    if (auto self = weak.lock()) self->Forget(sid);
  };
  w->OnClose(forget);
  session->OnEvicted(forget);
}

boost::asio::awaitable<void> SSETransport::State::Message(web::Context& c) {
  if (c.req().method != "POST") {
    c.Header("Allow", "POST");
    detail::ReplyError(c, 405, jsonrpc::kInvalidRequest, "method not allowed");
    co_return;
  }
  if (Closed()) {
    detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
    co_return;
  }
  std::optional<std::string> sid = c.Query("sessionId");
  if (!sid || sid->empty()) {
    detail::ReplyError(c, 400, jsonrpc::kInvalidRequest, "invalid request: missing sessionId");
    co_return;
  }
  CallContextPtr ctx = detail::BuildContext(opts.context, c);
  std::shared_ptr<ServerSession> session;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(*sid);
    // A session of another identity is reported as unknown, so its
    // existence does not leak.
    if (it != conns.end() && it->second.session->identity() == ctx->identity) session = it->second.session;
  }
  if (!session) {
    detail::ReplyError(c, 404, detail::kSessionNotFound, "session not found");
    co_return;
  }
  const std::string& body = c.req().body;
  if (body.size() > opts.max_body_bytes) {
    detail::ReplyError(c, 413, jsonrpc::kInvalidRequest, "invalid request: body too large");
    co_return;
  }
  // A large body is parsed on the worker pool (as on the other transport).
  auto parse = [&body] { return jsonrpc::Parse(body); };
  jsonrpc::ParseResult read = co_await rt::OnWorkerWhen(body.size() >= rt::kLargeWorkBytes, parse);
  // Shared because the coroutine spawned below still reads it after this one has returned.
  auto parsed = std::make_shared<jsonrpc::ParseResult>(std::move(read));
  if (parsed->Unusable()) {
    c.Data(400, "application/json", jsonrpc::Encode(*parsed->items[0].reply));
    co_return;
  }
  if (parsed->batch && opts.batch) {
    // The POST itself already counts as one request, so the hook gets the rest: three requests and
    // a notification give requests = 3 and a charge of 2.
    size_t requests = 0;
    for (const auto& item : parsed->items) requests += item.message && item.message->IsRequest() ? 1 : 0;
    if (requests > 1) co_await opts.batch(c, requests - 1);
  }
  // The POST is answered now; the handling (a tool call may take a while)
  // goes on in a coroutine of its own and replies on the stream.
  auto self = shared_from_this();
  // The captures keep the state, session, input and caller context alive after the POST is
  // answered. They live in the closure object, not in the coroutine frame, so the closure has to
  // last as long as the coroutine.
  auto handle = [self, session, parsed, ctx]() -> boost::asio::awaitable<void> {
    std::vector<jsonrpc::Message> replies = co_await self->server.HandleAll(*session, *parsed, *ctx);
    for (const auto& reply : replies) session->Send(reply);
  };
  if (!handling.Spawn(std::move(handle), "mcp sse message")) {
    detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
    co_return;
  }
  c.Data(202, "text/plain; charset=utf-8", "Accepted");
}

}  // namespace mcp
