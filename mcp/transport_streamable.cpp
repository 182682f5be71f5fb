/*
 * Serves JSON-RPC on a single route, where the HTTP method picks the action: POST handles messages
 * and answers in the response, GET attaches an event stream, DELETE ends the session. Serve
 * refuses requests once closed is set and otherwise dispatches to Post, Get or Delete, which share
 * a table of sessions guarded by mu. Post adds an entry for an initialize without a session
 * header, Get puts a stream into an existing entry, and Forget removes the entry. A ticker pings
 * the sessions that have a stream and drops those left idle without one.
 */
#include "mcp/transport_streamable.h"

#include "pkg/runtime/runtime.h"
#include "pkg/web/web.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mcp {

struct StreamableTransport::State : std::enable_shared_from_this<StreamableTransport::State> {
  State(Server& s, StreamableOptions o) : server(s), opts(std::move(o)) {}

  // The stream is null from initialize until a GET attaches one, and again after that stream
  // closes; the session lives on without it.
  struct Conn {
    std::shared_ptr<ServerSession> session;
    std::shared_ptr<web::StreamWriter> stream;
  };

  Server& server;
  const StreamableOptions opts;
  mutable std::mutex mu;
  bool closed = false;
  std::map<std::string, Conn> conns;

  // The session named by the request, when it exists and belongs to the
  // caller. A session of another identity is reported as unknown, so its
  // existence does not leak.
  std::shared_ptr<ServerSession> Find(const std::string& id, const CallContext& ctx) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.session->identity() != ctx.identity) return nullptr;
    return it->second.session;
  }

  // The stream is moved out and closed after mu is released, since its OnClose handler locks mu
  // too. An id that is no longer in the table is ignored, so a DELETE, an eviction and a tick may
  // all name the same one.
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
    std::vector<std::string> idle;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      for (const auto& [id, c] : conns) {
        // An open stream exempts a session from the idle limit. Idle time is looked at once per
        // heartbeat, so with the defaults of one hour and 30 seconds a silent session goes at the
        // first tick after the hour, up to about 30 seconds late.
        if (c.stream) {
          live.push_back(c.session);
        } else if (opts.session_idle.count() > 0 && now - c.session->LastActive() > opts.session_idle) {
          idle.push_back(id);
        }
      }
    }
    for (const auto& s : live) s->Ping();
    // Forget locks mu, which is not recursive, so the idle ids are collected first and dropped
    // here.
    for (const auto& id : idle) Forget(id);
  }

  boost::asio::awaitable<void> Serve(web::Context& c);
  boost::asio::awaitable<void> Post(web::Context& c);
  void Get(web::Context& c);
  void Delete(web::Context& c);
};

StreamableTransport::StreamableTransport(Server& server, StreamableOptions options)
    : st_(std::make_shared<State>(server, std::move(options))) {
  std::weak_ptr<State> weak = st_;
  ticker_ = std::make_unique<Ticker>(st_->opts.heartbeat, [weak] {
    if (auto s = weak.lock()) s->Tick();
  });
}

StreamableTransport::~StreamableTransport() {
  ticker_->Stop();
  Close();
}

void StreamableTransport::Close() {
  ticker_->Stop();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    for (const auto& [id, c] : st_->conns) ids.push_back(id);
  }
  for (const auto& id : ids) st_->Forget(id);
}

size_t StreamableTransport::SessionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

size_t StreamableTransport::OpenStreams() const {
  std::lock_guard lk(st_->mu);
  size_t n = 0;
  for (const auto& [id, c] : st_->conns) n += c.stream ? 1 : 0;
  return n;
}

void StreamableTransport::Mount(web::RouterGroup& group, std::string_view path) {
  // The route may outlive the transport: then it answers 503.
  std::weak_ptr<State> weak = st_;
  web::RouterGroup g = group;
  g.SetBodyLimit(st_->opts.max_body_bytes);
  g.Any(path, [weak](web::Context& c) -> boost::asio::awaitable<void> {
    if (auto st = weak.lock()) {
      co_await st->Serve(c);
    } else {
      detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
    }
  });
}

boost::asio::awaitable<void> StreamableTransport::Serve(web::Context& c) {
  // The coroutine frame holds its own reference, so the state survives if the transport is
  // destroyed while the request is suspended.
  auto st = st_;
  co_await st->Serve(c);
}

boost::asio::awaitable<void> StreamableTransport::State::Serve(web::Context& c) {
  // The transport may be closed while a call waits: keep its state.
  auto self = shared_from_this();
  {
    // The lock ends with this block: it must not be held across the co_await calls below.
    std::lock_guard lk(mu);
    if (closed) {
      detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
      co_return;
    }
  }
  const std::string& method = c.req().method;
  if (method == "POST") {
    co_await Post(c);
  } else if (method == "GET") {
    Get(c);
  } else if (method == "DELETE") {
    Delete(c);
  } else {
    c.Header("Allow", "GET, POST, DELETE");
    detail::ReplyError(c, 405, jsonrpc::kInvalidRequest, "method not allowed");
  }
}

boost::asio::awaitable<void> StreamableTransport::State::Post(web::Context& c) {
  const std::string& body = c.req().body;
  if (body.size() > opts.max_body_bytes) {
    detail::ReplyError(c, 413, jsonrpc::kInvalidRequest, "invalid request: body too large");
    co_return;
  }
  // A large body is parsed on the worker pool: megabytes of JSON would
  // hold the I/O thread, and with it every other client.
  auto parse = [&body] { return jsonrpc::Parse(body); };
  jsonrpc::ParseResult parsed = co_await rt::OnWorkerWhen(body.size() >= rt::kLargeWorkBytes, parse);
  // Parsing comes before the session lookup, so malformed JSON gets 400 with or without a session
  // header.
  if (parsed.Unusable()) {
    c.Data(400, "application/json", jsonrpc::Encode(*parsed.items[0].reply));
    co_return;
  }
  CallContextPtr ctx = detail::BuildContext(opts.context, c);
  if (parsed.batch && opts.batch) {
    // The hook is charged for requests beyond the first: a batch of four requests passes 3, a
    // batch with a single request does not call it.
    size_t requests = 0;
    for (const auto& item : parsed.items) requests += item.message && item.message->IsRequest() ? 1 : 0;
    if (requests > 1) co_await opts.batch(c, requests - 1);
  }

  std::shared_ptr<ServerSession> session;
  bool opened = false;
  const std::string sid = c.req().headers.Get(kSessionHeader);
  if (!sid.empty()) {
    session = Find(sid, *ctx);
    if (!session) {
      detail::ReplyError(c, 404, detail::kSessionNotFound, "session not found");
      co_return;
    }
  } else {
    bool has_init = false;
    // One initialize anywhere in a batch is enough to open a session.
    for (const auto& item : parsed.items) {
      if (item.message && item.message->IsRequest() && item.message->method == kMethodInitialize) has_init = true;
    }
    if (!has_init) {
      detail::ReplyError(c, 400, jsonrpc::kInvalidRequest,
                         "invalid request: missing Mcp-Session-Id header (initialize first)");
      co_return;
    }
    // Called without mu: a new session can push an older one out at the server's cap, and that
    // one's OnEvicted handler runs Forget, which locks mu.
    session = server.Connect(ctx->identity);
    {
      std::lock_guard lk(mu);
      // Close may have run since Serve looked at the flag. An entry added now would be missed by
      // it, so the new session is given back to the server instead.
      if (closed) {
        server.Disconnect(session->id());
        detail::ReplyError(c, 503, jsonrpc::kInternalError, "server is shutting down");
        co_return;
      }
      conns[session->id()] = Conn{session, nullptr};
    }
    session->OnEvicted([weak = weak_from_this(), id = session->id()] {
      if (auto self = weak.lock()) self->Forget(id);
    });
    opened = true;
  }

  std::vector<jsonrpc::Message> replies = co_await server.HandleAll(*session, parsed, *ctx);

  if (opened) {
    // A session whose initialize failed is of no use to anyone.
    bool ok = false;
    // Success is read from the replies themselves: one without an error whose result object has
    // protocolVersion. Otherwise the entry made above is removed and the client gets the error
    // without a session header.
    for (const auto& r : replies) {
      if (!r.error && r.result.is_object() && r.result.contains("protocolVersion")) ok = true;
    }
    if (!ok) {
      Forget(session->id());
    } else {
      c.Header(std::string(kSessionHeader), session->id());
    }
  }
  if (replies.empty()) {
    c.Status(202);
    co_return;
  }
  // The answer takes the shape of the question: a batch that yields a single reply still gets an
  // array.
  if (parsed.batch) {
    c.Data(200, "application/json", jsonrpc::EncodeBatch(replies));
  } else {
    c.Data(200, "application/json", jsonrpc::Encode(replies[0]));
  }
}

void StreamableTransport::State::Get(web::Context& c) {
  CallContextPtr ctx = detail::BuildContext(opts.context, c);
  const std::string sid = c.req().headers.Get(kSessionHeader);
  if (sid.empty()) {
    detail::ReplyError(c, 400, jsonrpc::kInvalidRequest, "invalid request: missing Mcp-Session-Id header");
    return;
  }
  auto session = Find(sid, *ctx);
  if (!session) {
    detail::ReplyError(c, 404, detail::kSessionNotFound, "session not found");
    return;
  }
  session->Touch();
  c.Header("Cache-Control", "no-cache");
  c.Header(std::string(kSessionHeader), sid);
  std::shared_ptr<web::StreamWriter> w = c.Stream(200, "text/event-stream");
  std::weak_ptr<web::StreamWriter> weak_w = w;

  std::shared_ptr<web::StreamWriter> replaced;
  {
    std::lock_guard lk(mu);
    auto it = conns.find(sid);
    // The session may have ended since Find released the lock. The 200 and its headers are already
    // given to the stream, so closing it is the answer left.
    if (closed || it == conns.end()) {
      w->Close();
      return;
    }
    // A client that reconnects replaces its previous stream: one stream per
    // session carries the notifications.
    replaced = std::move(it->second.stream);
    it->second.stream = w;
    session->SetSink([weak_w](const std::string& msg) {
      auto s = weak_w.lock();
      return s && s->Send(SSEEvent("message", msg));
    });
  }
  // Closed after mu is released, because the old stream's OnClose handler locks mu.
  if (replaced) replaced->Close();

  // Used for comparison only, never dereferenced. When a reconnect closes the old stream, its
  // handler finds the new writer in the entry, sees another address and leaves the new stream and
  // sink in place. Capturing w itself would make the stream own its own handler's reference and
  // never be freed.
  web::StreamWriter* raw = w.get();
  // A stream that outlives the transport finds nothing to detach.
  w->OnClose([weak = weak_from_this(), sid, raw] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu);
    auto it = self->conns.find(sid);
    if (it != self->conns.end() && it->second.stream.get() == raw) {
      it->second.stream.reset();
      it->second.session->SetSink(nullptr);
      // The idle period starts when the stream ends, not at the last message before it.
      it->second.session->Touch();
    }
  });
}

void StreamableTransport::State::Delete(web::Context& c) {
  CallContextPtr ctx = detail::BuildContext(opts.context, c);
  const std::string sid = c.req().headers.Get(kSessionHeader);
  if (sid.empty()) {
    detail::ReplyError(c, 400, jsonrpc::kInvalidRequest, "invalid request: missing Mcp-Session-Id header");
    return;
  }
  if (!Find(sid, *ctx)) {
    detail::ReplyError(c, 404, detail::kSessionNotFound, "session not found");
    return;
  }
  // If the session vanished after Find, Forget does nothing and the client still gets 204, as the
  // session is gone either way.
  Forget(sid);
  c.Status(204);
}

}  // namespace mcp
