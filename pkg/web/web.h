// A small HTTP framework of our own: requests, responses, a router with
// groups and middleware, and the Server that serves an Engine over TCP,
// unix-domain sockets and TLS (server.h).
//
// Handlers and middleware are coroutines (pkg/runtime explains why) that run
// on the connection's strand of the I/O threads: a handler that waits on a
// peer suspends and holds no thread, and one that needs no blocking work
// answers at once, never queued behind anything. Blocking local work
// (SQLite, files, processes) goes to the worker pool: wrap a whole
// synchronous handler with Blocking(), or await rt::OnWorker inside one.
// Besides:
//   - Context::DelayResponse: the reply is written after a timer (refusal
//     pauses);
//   - Engine::SetAdmission: a fast check on the request head before any
//     handler runs, which can hold the request on a timer (rate limits) or
//     answer it at once (blacklists);
//   - Context::Stream: a long-lived streamed body (server-sent events) fed
//     from any thread through a StreamWriter; an open stream costs a queue,
//     not a thread.
//
// The body is read only when the route's own handler is reached: the
// middleware before it (admission, authentication, rate limits) see the
// head alone, and a request they refuse never has its body read (its
// connection is closed after the reply). Each route has a body limit; a
// body over it is refused with 413 as soon as its length or the running
// count passes the limit.
//
// Raising: a handler reports an HTTP-level failure by throwing (typically
// errors::HttpError); a recovery middleware turns it into the reply. When no
// middleware catches, the server answers 500 {"message":"internal error"}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Percent-decoded query or form values; keys keep every value in order.
using Values = std::multimap<std::string, std::string>;

// Parses "a=1&b=x+y" (application/x-www-form-urlencoded rules: '+' is a
// blank, %XX decoded). Malformed escapes are kept literally.
Values ParseQuery(std::string_view raw);
// Percent-decodes a path or component ("%2e" -> "."); '+' stays '+'.
// Returns nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

struct Request;
// Fills r.raw_path, r.raw_query and r.path from r.target (origin form
// "/p?q", absolute form "http://h/p?q", or "*"). Returns false for a target
// of another form or with a malformed escape in its path.
bool ParseTarget(Request& r);

struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

// Describes the transport a request arrived on.
struct ConnInfo {
  std::string remote_addr;   // "ip:port" for TCP/TLS ("[v6]:port"), "" for unix sockets
  std::string local_addr;    // "ip:port" or the socket path
  bool tls = false;
  // DER of the certificate the client presented over TLS (empty when none),
  // and of any further certificates it sent. The server asks for a
  // certificate but never requires or verifies it: callers verify.
  std::string peer_cert_der;
  std::vector<std::string> peer_chain_der;
};

struct Request {
  std::string method;       // upper case as received, e.g. "GET"
  std::string target;       // raw request target, e.g. "/a%20b?x=1"
  std::string path;         // decoded path without the query, e.g. "/a b"
  std::string raw_path;     // path as received, not decoded
  std::string raw_query;    // text after '?', not decoded ("" when none)
  int version = 11;         // 10 or 11
  Headers headers;
  std::string body;
  ConnInfo conn;

  Values Query() const { return ParseQuery(raw_query); }
};

class StreamWriter;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Written after this pause (timer; no thread is held).
  std::chrono::milliseconds delay{0};
  // When set, headers are sent and the body then streams until the writer
  // closes (no Content-Length, chunked for HTTP/1.1).
  std::shared_ptr<StreamWriter> stream;
  bool written = false;  // a handler produced a reply
};

// Producer side of a streamed body. Thread-safe: any thread may Send. Send
// and Close after the peer went away are harmless no-ops returning false.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues bytes for the peer. Returns false when the stream is closed.
  // When the limit's worth of bytes already waits unsent (a peer that does
  // not read), the stream is closed and false returned; below that, any
  // piece is queued whole, even one longer than the limit.
  virtual bool Send(std::string bytes) = 0;
  // Ends the stream after the queued bytes are written.
  virtual void Close() = 0;
  // True once closed by Close(), by the peer going away, or by shutdown.
  virtual bool Closed() const = 0;
  // Called once, from any thread, when the stream ends for any reason.
  // Runs at once when already closed.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Resumes once at most `bytes` wait unsent, so that a producer that has
  // much to send keeps pace with the peer instead of piling up bytes.
  // False once the stream is closed. (A stream without a peer, as in
  // tests, never waits.)
  virtual boost::asio::awaitable<bool> Drained(size_t bytes);
  // Ends the stream as failed: queued bytes are dropped and the connection
  // closes without the end of the body, so the peer cannot take what it
  // got for the whole reply.
  virtual void Abort() { Close(); }
};

// A stream without a peer: records everything sent, never cut (no limit).
// Engine::Serve hands it to a handler calling Context::Stream, so that a
// caller without a connection can read what was streamed.
class MemoryStream : public StreamWriter {
 public:
  bool Send(std::string bytes) override;
  void Close() override;
  bool Closed() const override;
  void OnClose(std::function<void()> fn) override;
  void Abort() override;
  // Everything sent so far.
  std::string Data() const;
  bool Aborted() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  bool closed_ = false;
  bool aborted_ = false;
  std::vector<std::function<void()>> on_close_;
};

class Context;
// A handler or a middleware. Middleware call co_await c.Next().
using HandlerFunc = std::function<boost::asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;
using SyncHandlerFunc = std::function<void(Context&)>;

// A synchronous handler that does no blocking work, run as it is.
HandlerFunc Sync(SyncHandlerFunc h);
// A synchronous handler that blocks (SQLite, files, processes): it runs on
// the worker pool and the request's coroutine awaits it.
HandlerFunc Blocking(SyncHandlerFunc h);

// The body limit of a route unless its group sets another.
inline constexpr size_t kDefaultBodyLimit = 1024 * 1024;

// One request passing through the middleware chain and its handler.
class Context {
 public:
  Context(Request req, HandlersChain chain);

  Request& req() { return req_; }
  const Request& req() const { return req_; }
  Response& res() { return res_; }

  // --- flow
  // Runs the rest of the chain (middleware await it to wrap what follows).
  // Before the route's own handler runs, the body is read (see above); when
  // it cannot be, the reply is 413 or 400 and the handler does not run.
  boost::asio::awaitable<void> Next();
  // Reads the body now, for a middleware that needs it before the route's
  // handler (a request recorder, say). False when it could not be read:
  // the reply (413, 400) is then set and the chain aborted.
  boost::asio::awaitable<bool> ReadBody() { return EnsureBody(); }
  // Stops the chain after the current handler.
  void Abort();
  bool IsAborted() const;

  // --- request helpers
  // Path parameter of a ":name" route segment ("" when absent).
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value);
  std::optional<std::string> Query(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string def) const;
  // Field of an application/x-www-form-urlencoded or multipart body.
  std::optional<std::string> PostForm(std::string_view key);
  // Why the body's form cannot be read (a malformed multipart body, an
  // invalid %-escape in a URL-encoded one); nullopt when it reads.
  std::optional<std::string> FormError();
  // A multipart file field; nullopt when absent or the body is not multipart.
  // Throws std::invalid_argument for a malformed multipart body.
  std::optional<UploadedFile> FormFile(std::string_view field);
  // Parses the body as JSON. Throws std::invalid_argument on a syntax error,
  // an empty body or one nested deeper than kMaxBodyDepth.
  static constexpr size_t kMaxBodyDepth = 128;
  nlohmann::json BindJSON() const;
  std::string ClientIP() const;  // host part of remote_addr ("" for unix)

  // --- values that middleware hands to later handlers
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // --- response helpers (each marks the response written)
  void Header(std::string name, std::string value) { res_.headers.Set(std::move(name), std::move(value)); }
  void Status(int status);
  // Compact JSON (pkg/encoding rules: declaration order, <>& escaped).
  void JSON(int status, const nlohmann::ordered_json& body);
  void JSON(int status, const nlohmann::json& body);
  void String(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  void Data(int status, std::string content_type, std::string body);
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::ordered_json& body);
  // Opens a streamed body with the given status and content type.
  std::shared_ptr<StreamWriter> Stream(int status, std::string content_type);
  void DelayResponse(std::chrono::milliseconds d) { res_.delay = d; }

  // Messages collected for the access log (usually empty).
  std::vector<std::string>& Errors() { return errors_; }
  std::chrono::steady_clock::time_point StartTime() const { return start_; }

  // Set by the server: creates the stream behind Stream(). Internal.
  std::function<std::shared_ptr<StreamWriter>()> stream_factory;
  // Set by the server: reads the body into req().body within `limit` bytes
  // and answers 0, or the status to refuse it with (413, 400, or -1 when the
  // connection broke). Unset: the body is already there. Internal.
  std::function<boost::asio::awaitable<int>(size_t limit)> body_reader;
  // Whether the body was read (or was there from the start).
  bool BodyRead() const { return body_read_; }

 private:
  Request req_;
  Response res_;
  HandlersChain chain_;
  int index_ = -1;
  bool aborted_ = false;
  std::map<std::string, std::string, std::less<>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<std::string> errors_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::optional<Values> form_;
  std::vector<UploadedFile> files_;
  std::string form_error_;  // why a multipart body was rejected
  size_t handler_index_ = 0;  // where the route's own handler is
  size_t body_limit_ = kDefaultBodyLimit;
  bool body_read_ = false;
  boost::asio::awaitable<bool> EnsureBody();
  void ParseForm();
  friend class Engine;  // installs the matched chain
};

// What an admission check decides for a request before it is handled.
struct Admission {
  enum Kind { kProceed, kHold, kRespond } kind = kProceed;
  std::chrono::milliseconds hold{0};  // kHold: handle after this pause
  int status = 0;                     // kRespond: the reply
  std::string content_type;
  std::string body;
};
// Runs on an I/O thread: must be fast and must not block. It sees the
// request head (no body yet) with its ConnInfo; path fields are filled.
using AdmissionFunc = std::function<Admission(const Request&)>;

class Engine;

// Routes below a path prefix sharing a middleware list.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {});
  void Use(HandlerFunc middleware);
  // Routes registered through this group from now on take bodies of at
  // most `bytes` (default kDefaultBodyLimit; groups made from it inherit).
  void SetBodyLimit(size_t bytes) { body_limit_ = bytes; }
  // The last of `handlers` is the route's own handler; those before it are
  // middleware of this route alone and, like a group's, see the request
  // head without its body.
  // Path patterns: exact segments, ":name" segments, and a final "*name"
  // segment that takes the rest of the path. Segments compare decoded. The
  // "*name" value keeps its leading '/' ("/files/*p" gives p = "/a/b" for
  // "/files/a/b" and "/" for "/files/"; "/files" does not match). Trailing
  // slashes are significant. When several patterns match, exact segments win
  // over ":name", which wins over "*name". Registering the same method and
  // pattern twice throws std::invalid_argument.
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  void PATCH(std::string_view path, HandlerFunc h) { Handle("PATCH", path, {std::move(h)}); }
  void OPTIONS(std::string_view path, HandlerFunc h) { Handle("OPTIONS", path, {std::move(h)}); }
  // Every method, the standard ones and any other a client sends; a route
  // of the request's own method on the same path wins over it.
  void Any(std::string_view path, HandlerFunc h);
  std::string BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain mw, size_t body_limit = kDefaultBodyLimit)
      : engine_(engine), base_(std::move(base)), middleware_(std::move(mw)), body_limit_(body_limit) {}
  Engine* engine_;
  std::string base_;
  HandlersChain middleware_;
  size_t body_limit_;
  friend class Engine;
};

// The root of a route table. Global middleware added with Use() before the
// routes runs for every request, also for the not-found handler.
class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handler for a request that matches no route (also one whose path exists
  // only for another method). Default: 404 with an empty body.
  void NoRoute(HandlerFunc h);
  void SetAdmission(AdmissionFunc f) { admission_ = std::move(f); }
  const AdmissionFunc& admission() const { return admission_; }

  // Runs the request through the global middleware and the matching route.
  // An exception a handler throws passes through to the caller.
  boost::asio::awaitable<void> ServeHTTP(Context& c) const;
  // Convenience for tests: builds a Context (its body already read), serves
  // it on the io_context and waits for the response. When req.path and
  // req.raw_path are empty they are filled from req.target (ParseTarget).
  // Context::Stream then records into a web::MemoryStream.
  // REQUIRES: not called on an I/O thread.
  Response Serve(Request req) const;

 private:
  friend class RouterGroup;
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  HandlersChain no_route_;
  AdmissionFunc admission_;
  HandlersChain Global() const { return middleware_; }
};

// Serves files below `root` (canonicalised; a path that leaves the root by
// "..", encoded dots or a symlink is not served). A directory is served only
// through its index.html; nothing is ever listed. Returns true when it
// answered (status 200, Content-Type by file extension). Only GET and HEAD
// are served; other methods, missing files and refused paths return false
// and leave the response untouched.
bool ServeStaticFile(Context& c, const std::string& root);

// The standard reason text of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace web
