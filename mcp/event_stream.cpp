/*
 * Frames server-sent events, runs a repeating timer, and builds JSON-RPC error replies and call
 * contexts. The timer is a chain of single waits on one strand: each completed wait calls fn under
 * run_mu, then starts the next. Stop takes the same mutex to set the flag that ends the chain.
 */
#include "mcp/event_stream.h"

#include "pkg/runtime/runtime.h"
#include "pkg/web/web.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <utility>

namespace mcp {

namespace asio = boost::asio;

std::string SSEEvent(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 24);
  out += "event: ";
  out += event;
  out += '\n';
  size_t start = 0;
  // Runs once even for empty data; "a\nb" becomes "data: a\ndata: b\n".
  while (true) {
    size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(std::chrono::milliseconds i, std::function<void()> f)
      : interval(i), fn(std::move(f)), strand(asio::make_strand(rt::Io())), timer(strand) {}

  void Arm() {
    timer.expires_after(interval);
    // The weak pointer keeps a pending wait from holding the State alive.
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      {
        std::lock_guard lk(self->run_mu);
        if (self->stopped) return;
        self->fn();
      }
      // The next interval counts from the end of fn. If Stop slips in before this, its cancel is
      // queued on the strand behind this handler and ends the new wait.
      self->Arm();
    });
  }

  const std::chrono::milliseconds interval;
  const std::function<void()> fn;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used on the strand only
  std::mutex run_mu;         // held while fn runs
  bool stopped = false;      // guarded by run_mu
};

Ticker::Ticker(std::chrono::milliseconds interval, std::function<void()> fn)
    : st_(std::make_shared<State>(interval, std::move(fn))) {
  // Posted because the timer is touched on the strand only.
  asio::post(st_->strand, [s = st_] { s->Arm(); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard lk(st_->run_mu);  // waits for a running fn
    if (st_->stopped) return;
    st_->stopped = true;
  }
  asio::post(st_->strand, [s = st_] { s->timer.cancel(); });
}

namespace detail {

std::string ErrorBody(int code, std::string message) {
  return jsonrpc::Encode(jsonrpc::MakeError(nullptr, code, std::move(message)));
}

void ReplyError(web::Context& c, int status, int code, std::string message) {
  c.Data(status, "application/json", ErrorBody(code, std::move(message)));
}

CallContextPtr BuildContext(const ContextHook& hook, web::Context& c) {
  // A missing hook and a null result both yield a default CallContext.
  CallContextPtr ctx = hook ? hook(c) : nullptr;
  return ctx ? ctx : std::make_shared<const CallContext>();
}

}  // namespace detail
}  // namespace mcp
