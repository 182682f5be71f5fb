/*
 * Exercises the coroutine HTTP client end to end against a web server in the same process, reached
 * over loopback TCP. Each test builds its own peer, whose handlers sleep, answer at a chosen size
 * or echo the client's address, and then drives DoAsync from coroutines. The test thread itself
 * blocks, on a latch or in rt::RunSync, until the outcome is there. The client's multi handle and
 * its in-flight counter belong to the process, not to a test, so a leaked exchange would also
 * upset the zero checks of later tests.
 */
#include "pkg/httpclient/async.h"

#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using httpclient::Error;
using httpclient::Request;
using httpclient::Result;

// A peer whose handlers wait on timers, as a slow NAS would.
struct Peer {
  // Declared before server, which is built from it, and therefore destroyed after it.
  web::Engine engine;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
  // Counts replies of /who and /slow, not /big; /slow adds to it only after its sleep.
  std::atomic<int> served{0};

  Peer() {
    engine.GET("/who", web::Sync([this](web::Context& c) {
      // ReusesConnections relies on this body: a second connection would show up as a different
      // client address.
      ++served;
      c.String(200, c.req().conn.remote_addr);
    }));
    engine.GET("/slow", [this](web::Context& c) -> asio::awaitable<void> {
      int ms = std::stoi(c.Query("ms").value_or("0"));
      co_await rt::Sleep(std::chrono::milliseconds(ms));
      ++served;
      c.String(200, "slow " + std::to_string(ms));
    });
    engine.GET("/big", web::Sync([](web::Context& c) {
      size_t n = std::stoul(c.Query("n").value_or("0"));
      c.String(200, std::string(n, 'x'));
    }));
    server = std::make_unique<web::Server>(engine);
    // Port 0 lets the kernel pick a free port, so peers cannot collide on a fixed one.
    port = server->ListenTCP("127.0.0.1", 0);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(DoAsync, ManyExchangesInFlightAtOnce) {
  Peer peer;
  // One after another, these would sleep for 200 * 300 ms = 60 s in total.
  constexpr int kCount = 200;
  std::vector<std::string> out(kCount);
  std::latch done(kCount);
  for (int i = 0; i < kCount; ++i) {
    // i is captured by value because the loop moves on; each coroutine writes only its own slot of
    // out, so no lock is needed.
    auto one = [&, i]() -> asio::awaitable<void> {
      Result r = co_await httpclient::DoAsync(Get(peer.URL("/slow?ms=300")));
      out[static_cast<size_t>(i)] = r.ok() ? r.response->body : r.error->message;
    };
    // Counts down even if the coroutine threw, so the wait below still ends; the slot then stays
    // empty and fails the comparison.
    asio::co_spawn(rt::Io(), one, [&done](std::exception_ptr) { done.count_down(); });
  }
  done.wait();
  for (const auto& b : out) EXPECT_EQ(b, "slow 300");
  EXPECT_EQ(peer.served, kCount);
  EXPECT_EQ(httpclient::AsyncInFlight(), 0u);
}

// Consecutive requests to one address travel on one kept-alive connection.
TEST(DoAsync, ReusesConnections) {
  Peer peer;
  auto run = [&]() -> asio::awaitable<std::set<std::string>> {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      Result r = co_await httpclient::DoAsync(Get(peer.URL("/who")));
      if (r.ok()) seen.insert(r.response->body);
    }
    co_return seen;
  };
  std::set<std::string> clients = rt::RunSync(run());
  EXPECT_EQ(clients.size(), 1u);
  // A failed exchange adds no address, so one address alone would not prove that all five requests
  // arrived.
  EXPECT_EQ(peer.served, 5);
}

TEST(DoAsync, FailuresByKind) {
  Peer peer;
  struct Case {
    std::string name;
    Request req;
    Error::Kind kind;
  };
  Request slow = Get(peer.URL("/slow?ms=5000"));
  slow.timeout = 300ms;
  Request big = Get(peer.URL("/big?n=2000000"));
  big.max_body_bytes = 1000000;
  // A port nobody listens on: the peer's, after it is gone.
  uint16_t dead_port;
  {
    Peer gone;
    dead_port = gone.port;
  }
  Request refused = Get("http://127.0.0.1:" + std::to_string(dead_port) + "/");
  Request bad_header = Get(peer.URL("/who"));
  // Prepare refuses the line break before the exchange is counted or handed to the multi handle.
  bad_header.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  std::vector<Case> cases = {
      {"time-out", slow, Error::kTimeout},
      {"too large", big, Error::kTooLarge},
      {"refused", refused, Error::kConnect},
      {"header injection", bad_header, Error::kOther},
  };
  for (auto& c : cases) {
    Result r = rt::RunSync(httpclient::DoAsync(c.req));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->kind, c.kind) << c.name << ": " << r.error->message;
  }
  // Exactly at the limit: OnBody refuses only when the size would exceed max_body_bytes, so
  // 1000000 passes.
  Request fits = Get(peer.URL("/big?n=1000000"));
  fits.max_body_bytes = 1000000;
  Result r = rt::RunSync(httpclient::DoAsync(fits));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->body.size(), 1000000u);
  EXPECT_EQ(httpclient::AsyncInFlight(), 0u);
}

// A coroutine that stops waiting (here: a shorter timer wins the race)
// cancels the exchange instead of leaving it running.
TEST(DoAsync, CancellationEndsTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  Peer peer;
  auto race = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 200ms);
    // When the timer ends first, the operator cancels the other side, which reaches Multi::Cancel
    // through the coroutine's cancellation slot; index 1 is the timer.
    auto outcome = co_await (httpclient::DoAsync(Get(peer.URL("/slow?ms=10000"))) || t.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(rt::RunSync(race()));
  EXPECT_TRUE(support::Eventually([] { return httpclient::AsyncInFlight() == 0; }));
  // The client still works afterwards.
  Result r = rt::RunSync(httpclient::DoAsync(Get(peer.URL("/who"))));
  EXPECT_TRUE(r.ok());
}

}  // namespace
