// The only translation unit that sees Beast: listeners, one session
// coroutine per connection (plain, unix and TLS share it), and the stream
// writer behind Context::Stream.
#include "pkg/web/server.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const tlog::Entry& Log() {
  static const tlog::Entry e = tlog::With("origin", "web");
  return e;
}

// Connection-side operations that other threads may ask for; each posts to
// the session's strand.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Wake() = 0;         // a stream has news
  virtual void ForceClose() = 0;   // close the socket now
  virtual void CloseIfIdle() = 0;  // close when waiting for a request
  virtual void CloseStreams() = 0; // end open streams gracefully
  // True when called from this session's own strand (its handler).
  virtual bool RunningHere() const = 0;
};

// The queue behind Context::Stream. Bytes count as waiting until the
// session has written them, so a peer that stops reading fills it.
class StreamImpl final : public StreamWriter {
 public:
  StreamImpl(std::weak_ptr<SessionBase> session, size_t limit) : session_(std::move(session)), limit_(limit) {}

  bool Send(std::string bytes) override {
    std::vector<std::function<void()>> fns;
    bool overflow = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (bytes.empty()) return true;
      // A peer that does not read leaves the limit's worth of bytes
      // waiting, and the next piece cuts it. Until then every piece is
      // taken whole, however large: one reply may be longer than the limit
      // (a tool's answer on an event stream), and a peer that reads gets it.
      if (waiting_ < limit_) {
        waiting_ += bytes.size();
        queue_.push_back(std::move(bytes));
      } else {
        closed_ = cut_ = true;
        queue_.clear();
        fns.swap(on_close_);
        for (auto& w : drain_waiters_) fns.push_back(std::move(w.resume));
        drain_waiters_.clear();
        overflow = true;
      }
    }
    auto s = session_.lock();
    if (!overflow) {
      if (s) s->Wake();
      return true;
    }
    // A peer that does not read: cut it off rather than buffer without end.
    if (s) s->ForceClose();
    for (auto& f : fns) f();
    return false;
  }

  void Close() override { End(false); }
  // The connection is gone: queued bytes are dropped.
  void Cut() { End(true); }
  // The session sees the cut and closes without the last chunk.
  void Abort() override { End(true); }

  asio::awaitable<bool> Drained(size_t bytes) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (waiting_ <= bytes) co_return true;
    }
    auto initiate = [this, bytes](auto handler) {
      using H = decltype(handler);
      std::unique_lock lock(mu_);
      if (closed_ || waiting_ <= bytes) {
        lock.unlock();
        asio::post(std::move(handler));
        return;
      }
      auto h = std::make_shared<H>(std::move(handler));
      drain_waiters_.push_back({bytes, [h] { asio::post(std::move(*h)); }});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
    co_return !Closed();
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  struct Batch {
    std::string data;
    bool closed = false;
    bool cut = false;
  };
  Batch Take() {
    std::lock_guard lock(mu_);
    Batch b;
    for (auto& q : queue_) b.data += q;
    queue_.clear();
    b.closed = closed_;
    b.cut = cut_;
    return b;
  }
  void Written(size_t n) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      waiting_ -= std::min(n, waiting_);
      for (auto it = drain_waiters_.begin(); it != drain_waiters_.end();) {
        if (waiting_ <= it->bytes) {
          ready.push_back(std::move(it->resume));
          it = drain_waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : ready) f();
  }

 private:
  void End(bool cut) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cut_ = cut;
      if (cut) queue_.clear();
      fns.swap(on_close_);
      for (auto& w : drain_waiters_) fns.push_back(std::move(w.resume));
      drain_waiters_.clear();
    }
    if (auto s = session_.lock()) s->Wake();
    for (auto& f : fns) f();
  }

  const std::weak_ptr<SessionBase> session_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::vector<std::string> queue_;  // a deque would cost 600 bytes per idle stream
  size_t waiting_ = 0;
  bool closed_ = false;
  bool cut_ = false;
  std::vector<std::function<void()>> on_close_;
  // Producers waiting in Drained for the queue to shrink to `bytes`.
  struct DrainWaiter {
    size_t bytes;
    std::function<void()> resume;
  };
  std::vector<DrainWaiter> drain_waiters_;
};

// The client's address alone ("127.0.0.1", "::1"), v4-mapped addresses as v4.
std::string ClientAddressOf(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

std::string Der(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Status line and header fields of a reply. Framing fields are ours: a
// handler's Content-Length, Transfer-Encoding or Connection are replaced, and
// a field that would break the framing (CR/LF in it) is dropped.
std::string SerializeHead(const Response& r, size_t body_len, bool streamed, bool chunked, bool close, int version) {
  int status = r.status >= 100 && r.status <= 999 ? r.status : 500;
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  bool has_date = false;
  for (const auto& [k, v] : r.headers.All()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      Log().Warnf("dropped an invalid response header field");
      continue;
    }
    std::string lk;
    for (char c : k) lk += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lk == "content-length" || lk == "transfer-encoding" || lk == "connection") continue;
    if (lk == "date") has_date = true;
    h += k + ": " + v + "\r\n";
  }
  if (!has_date) h += "Date: " + HttpDate() + "\r\n";
  if (streamed) {
    if (chunked) h += "Transfer-Encoding: chunked\r\n";
  } else if (BodyAllowed(status)) {
    h += "Content-Length: " + std::to_string(body_len) + "\r\n";
  }
  if (close)
    h += "Connection: close\r\n";
  else if (version == 10)
    h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

Response InternalError() {
  Response r;
  r.status = 500;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = R"({"message":"internal error"})";
  return r;
}

Response PlainError(int status) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(StatusText(status));
  return r;
}

// The reply for a request head that could not be read, or 0 to just close.
int StatusForReadError(const boost::system::error_code& ec) {
  // The buffer holds at most a header's worth: a head that outgrows it is
  // too large, whatever Beast calls it.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

// Whether the unparsed bytes begin with the last chunk ("0" with optional
// extensions and CRLF): a chunked body that overflows the buffer there is
// sending a trailer section larger than a header may be.
bool AtLastChunk(std::string_view pending) {
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  size_t i = 0;
  while (i < pending.size() && pending[i] == '0') ++i;
  if (i == 0) return false;
  return i == pending.size() || pending[i] == ';' || pending[i] == '\r' || pending[i] == ' ' || pending[i] == '\t';
}

// Chunk extensions carry nothing we use; a long one is an attack.
constexpr size_t kMaxChunkExtension = 4096;

template <typename T>
struct IsTls : std::false_type {};
template <typename T>
struct IsTls<ssl::stream<T>> : std::true_type {};

}  // namespace

// ---------------------------------------------------------------- connection budget

namespace {

size_t DefaultMaxTcp() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 8192;
  if (rl.rlim_cur <= 512) return rl.rlim_cur / 2;
  return std::min<size_t>(rl.rlim_cur - 256, 8192);
}

std::atomic<size_t> g_max_tcp{0};  // 0: not set yet
std::atomic<size_t> g_open_tcp{0};

// Takes one connection of the process-wide budget; false when it is spent.
bool TakeTcpSlot() {
  size_t max = MaxTcpConnections();
  size_t cur = g_open_tcp.load();
  while (cur < max) {
    if (g_open_tcp.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}
void GiveTcpSlot() { --g_open_tcp; }

}  // namespace

void SetMaxTcpConnections(size_t n) { g_max_tcp = n; }
size_t MaxTcpConnections() {
  size_t n = g_max_tcp.load();
  if (n == 0) {
    n = DefaultMaxTcp();
    g_max_tcp = n;
  }
  return n;
}

uint64_t RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

// ---------------------------------------------------------------- Impl

namespace {

// What sessions and listeners share; outlives the Server while they run.
struct Core {
  Core(const Engine& e, ServerLimits l) : engine(e), limits(l) {}

  const Engine& engine;
  const ServerLimits limits;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  uint64_t next_id = 1;
  std::vector<std::function<void()>> closers;  // one per listener
  std::vector<std::string> unix_paths;
  std::atomic<bool> stopping{false};
  bool shutdown_started = false;
  bool done = false;
  std::vector<std::function<void()>> done_waiters;  // AsyncWait callers, resumed when done
  std::map<std::string, size_t> per_address;        // open TCP/TLS connections by client address
  std::map<std::string, Clock::time_point> refusal_logged;  // last "too many" log line per address

  // Admits one more TCP/TLS connection from `addr`, or answers false (and
  // logs, once a minute per address).
  bool AdmitConnection(const std::string& addr) {
    std::lock_guard lock(mu);
    const char* why = nullptr;
    if (limits.max_connections_per_address > 0 && per_address[addr] >= limits.max_connections_per_address) {
      why = "too many connections from this address";
    } else if (!TakeTcpSlot()) {
      why = "too many connections in all";
    }
    if (why == nullptr) {
      ++per_address[addr];
      return true;
    }
    if (per_address[addr] == 0) per_address.erase(addr);
    auto now = Clock::now();
    auto& last = refusal_logged[addr];
    if (now - last >= std::chrono::minutes(1)) {
      last = now;
      Log().Warnf("refused a connection from {}: {}", addr, why);
      if (refusal_logged.size() > 4096) refusal_logged.clear();
    }
    return false;
  }
  void ReleaseConnection(const std::string& addr) {
    std::lock_guard lock(mu);
    auto it = per_address.find(addr);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    GiveTcpSlot();
  }
  int in_engine = 0;    // admission checks and handler chains running
  bool sealed = false;  // the Server is going away: the engine is off limits

  uint64_t Register(std::weak_ptr<SessionBase> s) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    uint64_t id = next_id++;
    sessions.emplace(id, std::move(s));
    return id;
  }
  void Unregister(uint64_t id) {
    {
      std::lock_guard lock(mu);
      sessions.erase(id);
    }
    cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu);
    for (auto& [id, w] : sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
  // The engine is used only between Enter and Leave, so that ~Server can
  // wait until nobody touches it any more.
  bool Enter() {
    std::lock_guard lock(mu);
    if (sealed) return false;
    ++in_engine;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(mu);
      --in_engine;
    }
    cv.notify_all();
  }
};

using ImplPtr = std::shared_ptr<Core>;

// ---------------------------------------------------------------- Session

template <typename Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = IsTls<Stream>::value;

  Session(ImplPtr impl, Stream stream, ConnInfo conn)
      : impl_(std::move(impl)),
        stream_(std::move(stream)),
        deadline_(stream_.get_executor()),
        wake_(stream_.get_executor()),
        pause_(stream_.get_executor()),
        conn_(std::move(conn)) {
    deadline_.expires_at(Clock::time_point::max());
    // Nothing but a request head (or a chunk line, or a trailer section)
    // ever has to fit in the buffer whole: body bytes pass through it.
    buf_.max_size(limits().max_header_bytes + 1024);
  }

  void Start() {
    id_ = impl_->Register(this->weak_from_this());
    if (id_ == 0) {
      boost::system::error_code ec;
      stream_.lowest_layer().close(ec);
      if (!admitted_from_.empty()) impl_->ReleaseConnection(admitted_from_);
      return;
    }
    auto self = this->shared_from_this();
    asio::co_spawn(stream_.get_executor(), Watchdog(self), asio::detached);
    // Closing the connection also cancels what its handler awaits (a NAS
    // reply, a pause), so a forced shutdown does not wait for peers. The
    // signal must outlive the whole spawned coroutine, whose last steps run
    // after this session may be gone: the completion handler owns it too.
    std::shared_ptr<asio::cancellation_signal> sig = cancel_;
    asio::co_spawn(stream_.get_executor(), Run(self),
                   asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
  }

  void Wake() override {
    if (wake_pending_.exchange(true)) return;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->wake_pending_ = false;
      self->wake_.cancel();
    });
  }
  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }
  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->CloseNow();
    });
  }
  bool RunningHere() const override {
    using StrandT = asio::strand<asio::io_context::executor_type>;
    auto ex = const_cast<Stream&>(stream_).get_executor();
    const StrandT* st = ex.template target<StrandT>();
    return st != nullptr && st->running_in_this_thread();
  }
  void CloseStreams() override {
    std::vector<std::shared_ptr<StreamImpl>> ss;
    {
      std::lock_guard lock(streams_mu_);
      ss = streams_;
    }
    for (auto& s : ss) s->Close();
  }

 private:
  const ServerLimits& limits() const { return impl_->limits; }
  // The deadline lives in due_; the watchdog's timer is only moved when it
  // would fire too late. Moving it on every read and write cost more than
  // answering a small request: each move woke the watchdog and changed the
  // reactor's earliest timer. A timer that fires early is set again to due_.
  void Arm(Clock::duration d) {
    due_ = Clock::now() + d;
    if (due_ < deadline_.expiry()) deadline_.expires_at(due_);
  }
  void Disarm() { due_ = Clock::time_point::max(); }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
    deadline_.cancel();
    wake_.cancel();
    pause_.cancel();
    if (in_handler_) cancel_->emit(asio::cancellation_type::terminal);
  }

  // Closes the connection when the current read or write outlives its
  // deadline (due_); one per session.
  asio::awaitable<void> Watchdog(std::shared_ptr<Session> self) {
    while (!closed_) {
      co_await deadline_.async_wait(kTuple);
      if (closed_) co_return;
      const Clock::time_point now = Clock::now();
      if (due_ <= now) {
        CloseNow();
        co_return;
      }
      if (deadline_.expiry() <= now) deadline_.expires_at(due_);
    }
  }

  std::shared_ptr<StreamWriter> MakeStream() {
    auto s = std::make_shared<StreamImpl>(this->weak_from_this(), limits().stream_queue_limit);
    std::lock_guard lock(streams_mu_);
    streams_.push_back(s);
    return s;
  }

  asio::awaitable<bool> Write(std::string_view a, std::string_view b = {}) {
    if constexpr (!kTls) {
      // Most replies fit the socket's send buffer: sent at once, they need
      // neither a wait for readiness nor a completion queued behind the
      // reactor (each such hop costs the I/O thread an extra poll). What
      // does not fit goes the asynchronous way.
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
      const size_t sent = ec ? 0 : stream_.write_some(bufs, ec);
      if (!ec && sent == a.size() + b.size()) co_return true;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      const size_t done = ec ? 0 : sent;
      if (done >= a.size()) {
        b.remove_prefix(done - a.size());
        a = {};
      } else {
        a.remove_prefix(done);
      }
    }
    Arm(limits().write_timeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
    Disarm();
    co_return !ec;
  }

  asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    Disarm();
    pause_.expires_after(d);
    co_await pause_.async_wait(kTuple);
  }

  // A reply for a request we could not read, then the connection ends. The
  // rest of what the client sends is drained for a moment so that closing
  // does not reset the connection before it has read the reply.
  asio::awaitable<void> WriteErrorAndClose(int status) {
    Response r = PlainError(status);
    bool sent = co_await Write(SerializeHead(r, r.body.size(), false, false, true, 11), r.body);
    if (!sent) co_return;
    co_await Linger();
  }

  // Before closing a connection whose client may still be sending: stop
  // sending and discard what arrives for a moment (nothing is kept), so
  // that the close does not reset the connection before the client has
  // read our last reply.
  asio::awaitable<void> Linger() {
    if constexpr (!kTls) {
      boost::system::error_code ec;
      stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
      Arm(std::chrono::seconds(1));
      std::array<char, 4096> sink;
      size_t total = 0;
      while (total < (1u << 20)) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        total += n;
      }
      Disarm();
    }
  }

  asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    try {
      co_await Serve();
    } catch (const std::exception& e) {
      Log().Debugf("connection ended: {}", e.what());
    }
    if constexpr (kTls) {
      if (!closed_ && tls_up_ && !streamed_) {
        // Tell the peer we are done; do not wait long for its answer.
        Arm(std::chrono::seconds(1));
        co_await stream_.async_shutdown(kTuple);
      }
    }
    CloseNow();
    std::vector<std::shared_ptr<StreamImpl>> ss;
    {
      std::lock_guard lock(streams_mu_);
      ss.swap(streams_);
    }
    for (auto& s : ss) s->Cut();
    if (!admitted_from_.empty()) impl_->ReleaseConnection(admitted_from_);
    impl_->Unregister(id_);
  }

 public:
  // The client address the connection was admitted under (TCP and TLS).
  void SetAdmittedFrom(std::string addr) { admitted_from_ = std::move(addr); }

 private:

  struct Handled {
    Response res;
    bool body_unread = false;  // the request carried a body nobody read
  };

  // Runs the engine's handler chain for one request on this strand. The
  // body is read from the connection only if the chain reaches the route's
  // handler (ReadBody).
  asio::awaitable<Handled> RunChain(Request req) {
    Handled out;
    Context c(std::move(req), {});
    auto self = this->shared_from_this();
    c.stream_factory = [self] { return self->MakeStream(); };
    c.body_reader = [this, &c](size_t limit) { return ReadBody(c.req(), limit); };
    in_handler_ = true;
    try {
      co_await impl_->engine.ServeHTTP(c);
      out.res = std::move(c.res());
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && closed_) {
        Log().Debugf("handler cancelled: the connection closed");
      } else {
        Log().Errorf("handler failed: {}", e.what());
      }
      out.res = InternalError();
    } catch (const std::exception& e) {
      Log().Errorf("handler failed: {}", e.what());
      out.res = InternalError();
    } catch (...) {
      Log().Errorf("handler failed with a non-standard exception");
      out.res = InternalError();
    }
    in_handler_ = false;
    out.body_unread = parser_ && !parser_->is_done();
    impl_->Leave();
    co_return out;
  }

  // Feeds the parser what the buffer already holds, until `done` holds or
  // the buffer is used up; answers whether `done` holds, with a parse error
  // in ec. Beast's read operations parse the buffer too, but when they need
  // no read they complete through a post, and each post costs the I/O thread
  // another turn of the reactor: a request that came in one piece is parsed
  // here without one.
  template <typename Done>
  bool ParseBuffered(Done done, boost::system::error_code& ec) {
    while (buf_.size() > 0 && !done(*parser_)) {
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    return !ec && done(*parser_);
  }

  // Reads one request head into req. What cannot be read is answered here
  // (431, 400) and false returned: the connection then ends. The parser
  // stays until the next request so that the handler chain can read the
  // body; it never outlives the request.
  asio::awaitable<bool> ReadHead(Request& req, bool& keep_alive) {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(limits().max_body_bytes);
    parser_->on_chunk_header(on_chunk_);
    parser_->eager(false);  // the head first: the body is read when a handler asks
    Arm(limits().header_timeout);
    boost::system::error_code ec;
    if (!ParseBuffered([](const Parser& p) { return p.is_header_done(); }, ec) && !ec) {
      std::tie(ec, std::ignore) = co_await http::async_read_header(stream_, buf_, *parser_, kTuple);
    }
    Disarm();
    if (ec) {
      if (int status = StatusForReadError(ec); status != 0 && !closed_) co_await WriteErrorAndClose(status);
      co_return false;
    }

    auto& m = parser_->get();
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.version = m.version() == 10 ? 10 : 11;
    for (const auto& f : m) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.conn = conn_;
    keep_alive = m.keep_alive();
    if (m.version() / 10 != 1 || !ParseTarget(req)) {
      co_await WriteErrorAndClose(400);
      co_return false;
    }
    // A request whose transfer codings do not end in chunked has a body of
    // unknown length. Read as no body, what follows would be taken for the
    // next request on the connection; such a request is refused instead.
    if (m.find(http::field::transfer_encoding) != m.end() && !parser_->chunked()) {
      co_await WriteErrorAndClose(400);
      co_return false;
    }
    co_return true;
  }

  // Reads the rest of the current request into req.body, refusing more than
  // `limit` bytes: answers 0, the status to refuse it with, or -1 when the
  // connection failed.
  asio::awaitable<int> ReadBody(Request& req, size_t limit) {
    if (!parser_) co_return 0;
    limit = std::min(limit, limits().max_body_bytes);
    if (!parser_->is_done()) {
      if (auto len = parser_->content_length(); len && *len > limit) co_return 413;
      // A chunked body counts its chunks against what is left of the limit.
      parser_->body_limit(limit);
      auto& h = parser_->get();
      if (h.version() == 11 && beast::iequals(h[http::field::expect], "100-continue")) {
        bool sent = co_await Write("HTTP/1.1 100 Continue\r\n\r\n");
        if (!sent) co_return -1;
      }
      parser_->eager(true);
      Arm(limits().body_timeout);
      boost::system::error_code ec;
      if (!ParseBuffered([](const Parser& p) { return p.is_done(); }, ec) && !ec) {
        std::tie(ec, std::ignore) = co_await http::async_read(stream_, buf_, *parser_, kTuple);
      }
      Disarm();
      if (ec) {
        if (ec == http::error::body_limit) co_return 413;
        if (ec == http::error::buffer_overflow) {
          auto data = buf_.data();
          std::string_view pending(static_cast<const char*>(data.data()), data.size());
          co_return AtLastChunk(pending) ? 431 : 400;
        }
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_return 400;
        }
        co_return -1;
      }
    }
    req.body = std::move(parser_->get().body());
    co_return 0;
  }

  asio::awaitable<void> Serve() {
    if constexpr (kTls) {
      Arm(limits().header_timeout);
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
      Disarm();
      if (ec) co_return;
      tls_up_ = true;
      SSL* s = stream_.native_handle();
      if (X509* leaf = SSL_get1_peer_certificate(s)) {
        conn_.peer_cert_der = Der(leaf);
        X509_free(leaf);
      }
      // On the server side the chain excludes the leaf.
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) conn_.peer_chain_der.push_back(Der(sk_X509_value(chain, i)));
      }
    }
    bool first = true;
    for (;;) {
      if (impl_->stopping || closed_) co_return;
      if (buf_.size() == 0) {
        // Waiting for the next request: this is the idle state that
        // Shutdown may cut.
        idle_ = true;
        Arm(first ? limits().header_timeout : limits().idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(std::min<size_t>(4096, buf_.max_size())), kTuple);
        idle_ = false;
        if (ec) co_return;
        buf_.commit(n);
      }
      idle_ = false;
      first = false;

      Request req;
      bool keep_alive = false;
      bool have = co_await ReadHead(req, keep_alive);
      if (!have) co_return;
      bool head = req.method == "HEAD";
      int version = req.version;

      // Admission, on this I/O thread.
      std::optional<Response> early;
      if (!impl_->Enter()) co_return;
      Admission adm;
      try {
        if (const auto& f = impl_->engine.admission()) adm = f(req);
      } catch (const std::exception& e) {
        Log().Errorf("admission check failed: {}", e.what());
        adm.kind = Admission::kRespond;
        adm.status = 500;
        adm.content_type = "application/json; charset=utf-8";
        adm.body = R"({"message":"internal error"})";
      }
      impl_->Leave();
      if (adm.kind == Admission::kHold && adm.hold.count() > 0) {
        co_await Pause(adm.hold);
        if (closed_) co_return;
      } else if (adm.kind == Admission::kRespond) {
        Response r;
        r.status = adm.status;
        if (!adm.content_type.empty()) r.headers.Set("Content-Type", adm.content_type);
        r.body = std::move(adm.body);
        early = std::move(r);
      }

      Response res;
      bool body_unread = parser_ && !parser_->is_done();
      if (early) {
        res = std::move(*early);
      } else {
        if (!impl_->Enter()) co_return;
        Handled h = co_await RunChain(std::move(req));
        res = std::move(h.res);
        body_unread = h.body_unread;
      }
      // The parser's job ends with the request; a long stream must not
      // keep it.
      parser_.reset();

      // Streams opened by the handler but not returned (replaced by an
      // error reply, say) end here so their OnClose callbacks run.
      auto active = std::dynamic_pointer_cast<StreamImpl>(res.stream);
      {
        std::vector<std::shared_ptr<StreamImpl>> orphans;
        {
          std::lock_guard lock(streams_mu_);
          for (auto& s : streams_)
            if (s != active) orphans.push_back(s);
          streams_.clear();
          if (active) streams_.push_back(active);
        }
        for (auto& s : orphans) s->Cut();
      }

      if (res.delay.count() > 0) {
        co_await Pause(res.delay);
        if (closed_) co_return;
      }

      // A body nobody read is never read: the connection ends with this
      // reply instead.
      bool close = !keep_alive || body_unread || impl_->stopping ||
                   beast::iequals(res.headers.Get("Connection"), "close");
      if (active) {
        // Nothing more is read on this connection: give the buffer back.
        buf_.consume(buf_.size());
        buf_.shrink_to_fit();
        co_await StreamOut(active, version, head, res);
        co_return;
      }
      bool with_body = !head && BodyAllowed(res.status);
      std::string head_text = SerializeHead(res, res.body.size(), false, false, close, version);
      bool sent = co_await Write(head_text, with_body ? std::string_view(res.body) : std::string_view());
      if (res.body.size() >= rt::kTrimAfterBytes) {
        // What built the reply is freed by now; the reply goes here.
        res = Response();
        rt::TrimFreedMemorySoon();
      }
      if (!sent) co_return;
      if (close) {
        if (body_unread) co_await Linger();
        co_return;
      }
    }
  }

  // Writes the head, then whatever the producer queues, until it closes,
  // the peer goes away or the queue overflows. The connection ends after.
  asio::awaitable<void> StreamOut(std::shared_ptr<StreamImpl> sw, int version, bool head, const Response& res) {
    bool chunked = version == 11 && !head;
    bool head_sent = co_await Write(SerializeHead(res, 0, true, chunked, true, version));
    if (!head_sent) {
      sw->Cut();
      co_return;
    }
    if (head) {
      sw->Cut();
      co_return;
    }
    streamed_ = true;  // a read stays pending: no TLS close handshake after this
    asio::co_spawn(stream_.get_executor(), WatchPeer(this->shared_from_this(), sw), asio::detached);
    for (;;) {
      if (closed_) {
        sw->Cut();
        co_return;
      }
      StreamImpl::Batch b = sw->Take();
      if (!b.data.empty()) {
        bool ok;
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", b.data.size());
          b.data += "\r\n";
          ok = co_await Write(size, b.data);
          sw->Written(b.data.size() - 2);
        } else {
          ok = co_await Write(b.data);
          sw->Written(b.data.size());
        }
        if (b.data.size() >= rt::kTrimAfterBytes) {
          std::string().swap(b.data);
          rt::TrimFreedMemorySoon();
        }
        if (!ok) {
          sw->Cut();
          co_return;
        }
        continue;
      }
      if (b.cut) co_return;
      if (b.closed) {
        if (chunked) co_await Write("0\r\n\r\n");
        co_return;
      }
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
  }

  // While streaming nothing is read, except to notice that the peer left.
  asio::awaitable<void> WatchPeer(std::shared_ptr<Session> self, std::shared_ptr<StreamImpl> sw) {
    std::array<char, 64> sink;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
    }
    sw->Cut();
    wake_.cancel();
  }

  using Parser = http::request_parser<http::string_body>;

  const ImplPtr impl_;
  Stream stream_;
  std::unique_ptr<Parser> parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_ =
      [](std::uint64_t, beast::string_view ext, beast::error_code& ec) {
        if (ext.size() > kMaxChunkExtension) ec = http::error::bad_chunk_extension;
      };
  std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();
  bool in_handler_ = false;
  std::string admitted_from_;
  asio::steady_timer deadline_;
  Clock::time_point due_ = Clock::time_point::max();  // when the current read or write must end
  asio::steady_timer wake_;
  asio::steady_timer pause_;
  beast::flat_buffer buf_;
  ConnInfo conn_;
  uint64_t id_ = 0;
  // Strand-only state.
  bool idle_ = true;
  bool closed_ = false;
  bool tls_up_ = false;
  bool streamed_ = false;
  std::atomic<bool> wake_pending_{false};
  std::mutex streams_mu_;
  std::vector<std::shared_ptr<StreamImpl>> streams_;
};

// Asio opens listening and accepted sockets without close-on-exec. The
// daemon starts the NAS's tools: one that outlived a request while holding a
// listening socket would keep the port busy after a restart.
void CloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

template <typename Acceptor, typename OnAccept>
asio::awaitable<void> AcceptLoop(ImplPtr impl, std::shared_ptr<Acceptor> acc, OnAccept on_accept) {
  for (;;) {
    typename Acceptor::protocol_type::socket sock(asio::make_strand(rt::Io()));
    auto [ec] = co_await acc->async_accept(sock, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open() || impl->stopping) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      Log().Warnf("accept: {}", ec.message());
      asio::steady_timer t(acc->get_executor());
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    CloseOnExec(sock.native_handle());
    on_accept(std::move(sock));
  }
}

[[noreturn]] void ThrowSystem(const boost::system::error_code& ec, const std::string& what) {
  throw std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

template <typename Acceptor>
void AddCloser(Core& impl, const std::shared_ptr<Acceptor>& acc) {
  impl.closers.push_back([acc] {
    asio::post(acc->get_executor(), [acc] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  });
}

std::shared_ptr<tcp::acceptor> BindTCP(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(rt::Io()));
  auto try_bind = [&](const tcp::endpoint& ep, bool dual) {
    boost::system::error_code e;
    if (acc->is_open()) acc->close(e);
    acc->open(ep.protocol(), e);
    if (e) return e;
    CloseOnExec(acc->native_handle());
    acc->set_option(asio::socket_base::reuse_address(true), e);
    if (dual) acc->set_option(asio::ip::v6_only(false), e);
    e = {};
    acc->bind(ep, e);
    if (e) return e;
    acc->listen(asio::socket_base::max_listen_connections, e);
    return e;
  };
  std::string where = host + ":" + std::to_string(port);
  if (host.empty() || host == "::") {
    ec = try_bind(tcp::endpoint(tcp::v6(), port), true);
    if (ec && host.empty()) ec = try_bind(tcp::endpoint(tcp::v4(), port), false);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(rt::Io());
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec || results.empty()) ThrowSystem(ec ? ec : asio::error::host_not_found, "listen " + where);
      addr = results.begin()->endpoint().address();
    }
    ec = try_bind(tcp::endpoint(addr, port), false);
  }
  if (ec) ThrowSystem(ec, "listen " + where);
  return acc;
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

// ---------------------------------------------------------------- Server

Server::Server(const Engine& engine, ServerLimits limits) : impl_(std::make_shared<Impl>(engine, limits)) {}

Server::~Server() {
  bool started;
  {
    std::lock_guard lock(impl_->mu);
    started = impl_->shutdown_started;
  }
  if (!started) Shutdown(Clock::now());
  // Handlers still running use the engine, which may go away with us.
  std::unique_lock lock(impl_->mu);
  impl_->sealed = true;
  impl_->cv.wait(lock, [&] { return impl_->in_engine == 0; });
}

uint16_t Server::ListenTCP(const std::string& host, uint16_t port) {
  if (impl_->stopping) throw std::runtime_error("server is shut down");
  auto acc = BindTCP(host, port);
  uint16_t bound = acc->local_endpoint().port();
  auto impl = impl_;
  auto on_accept = [impl](tcp::socket sock) {
    boost::system::error_code ec;
    ConnInfo ci;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;
    std::string addr = ClientAddressOf(remote);
    if (!impl->AdmitConnection(addr)) {
      sock.close(ec);
      return;
    }
    ci.remote_addr = FormatEndpoint(remote);
    ci.local_addr = FormatEndpoint(sock.local_endpoint(ec));
    sock.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session<tcp::socket>>(impl, std::move(sock), std::move(ci));
    session->SetAdmittedFrom(std::move(addr));
    session->Start();
  };
  {
    std::lock_guard lock(impl_->mu);
    AddCloser(*impl_, acc);
  }
  asio::co_spawn(acc->get_executor(), AcceptLoop(impl_, acc, on_accept), asio::detached);
  return bound;
}

namespace {

// Names every certificate of the PEM text as an acceptable issuer of client
// certificates.
void AddClientCAs(SSL_CTX* ctx, const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_client_CA(ctx, x) == 1) ++added;
    X509_free(x);
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  if (added == 0) throw std::runtime_error("tls: no certificate in the client CA list");
}

}  // namespace

uint16_t Server::ListenTLS(const std::string& host, uint16_t port, const TlsPem& tls) {
  if (impl_->stopping) throw std::runtime_error("server is shut down");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(tls.cert_chain_pem), ec);
  if (ec) throw std::runtime_error("tls: bad certificate chain: " + ec.message());
  ctx->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls: bad private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw std::runtime_error("tls: private key does not match the certificate");
  // Our cipher list is ordered strongest first; a client's order must not
  // talk us down to a weaker suite that we merely still accept.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!tls.client_ca_pem.empty()) AddClientCAs(ctx->native_handle(), tls.client_ca_pem);
  // Ask for a client certificate without requiring or judging it: callers
  // verify it against their own CA pool.
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  static const unsigned char kSessionContext[] = "tessel-web";
  SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof kSessionContext - 1);

  auto acc = BindTCP(host, port);
  uint16_t bound = acc->local_endpoint().port();
  auto impl = impl_;
  auto on_accept = [impl, ctx](tcp::socket sock) {
    boost::system::error_code ec;
    ConnInfo ci;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;
    std::string addr = ClientAddressOf(remote);
    if (!impl->AdmitConnection(addr)) {
      sock.close(ec);
      return;
    }
    ci.remote_addr = FormatEndpoint(remote);
    ci.local_addr = FormatEndpoint(sock.local_endpoint(ec));
    ci.tls = true;
    sock.set_option(tcp::no_delay(true), ec);
    using TlsStream = ssl::stream<tcp::socket>;
    auto session = std::make_shared<Session<TlsStream>>(impl, TlsStream(std::move(sock), *ctx), std::move(ci));
    session->SetAdmittedFrom(std::move(addr));
    session->Start();
  };
  {
    std::lock_guard lock(impl_->mu);
    AddCloser(*impl_, acc);
  }
  asio::co_spawn(acc->get_executor(), AcceptLoop(impl_, acc, on_accept), asio::detached);
  return bound;
}

void Server::ListenUnix(const std::string& path) {
  if (impl_->stopping) throw std::runtime_error("server is shut down");
  auto acc = std::make_shared<unix_proto::acceptor>(asio::make_strand(rt::Io()));
  boost::system::error_code ec;
  acc->open(unix_proto(), ec);
  if (!ec) CloseOnExec(acc->native_handle());
  if (!ec) acc->bind(unix_proto::endpoint(path), ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) ThrowSystem(ec, "listen unix " + path);
  auto impl = impl_;
  auto on_accept = [impl, path](unix_proto::socket sock) {
    ConnInfo ci;
    ci.local_addr = path;
    std::make_shared<Session<unix_proto::socket>>(impl, std::move(sock), std::move(ci))->Start();
  };
  {
    std::lock_guard lock(impl_->mu);
    AddCloser(*impl_, acc);
    impl_->unix_paths.push_back(path);
  }
  asio::co_spawn(acc->get_executor(), AcceptLoop(impl_, acc, on_accept), asio::detached);
}

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  auto impl = impl_;
  std::vector<std::function<void()>> closers;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->shutdown_started) {
      impl->shutdown_started = true;
      impl->stopping = true;
      closers.swap(impl->closers);
      paths.swap(impl->unix_paths);
    }
  }
  for (auto& c : closers) c();
  // The socket files are ours: they go with the listeners.
  for (auto& p : paths) ::unlink(p.c_str());
  for (auto& s : impl->Live()) {
    s->CloseIfIdle();
    s->CloseStreams();
  }

  // Blocking an I/O thread would stall the very sessions we wait for.
  bool on_io = rt::Io().get_executor().running_in_this_thread();
  // Handlers run on I/O threads, so a handler that shuts its own server
  // down takes the branch that does not wait; its own request is not
  // counted as one still running.
  size_t self_count = 0;
  if (on_io) {
    for (auto& s : impl->Live()) self_count += s->RunningHere() ? 1 : 0;
  }
  bool ok;
  {
    std::unique_lock lock(impl->mu);
    auto drained = [&] { return impl->sessions.size() <= self_count; };
    ok = on_io ? drained() : impl->cv.wait_until(lock, deadline, drained);
  }
  if (!ok) {
    if (on_io) {
      auto t = std::make_shared<asio::steady_timer>(rt::Io());
      t->expires_at(deadline);
      t->async_wait([t, impl](const boost::system::error_code&) {
        for (auto& s : impl->Live()) s->ForceClose();
      });
    } else {
      for (auto& s : impl->Live()) s->ForceClose();
    }
  }
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(impl->mu);
    impl->done = true;
    waiters.swap(impl->done_waiters);
  }
  impl->cv.notify_all();
  for (auto& w : waiters) w();
  return ok;
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
}

asio::awaitable<void> Server::AsyncWait() {
  auto impl = impl_;
  auto initiate = [impl](auto handler) {
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    std::unique_lock lock(impl->mu);
    if (impl->done) {
      lock.unlock();
      asio::post(std::move(*h));
      return;
    }
    impl->done_waiters.push_back([h] { asio::post(std::move(*h)); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace web
