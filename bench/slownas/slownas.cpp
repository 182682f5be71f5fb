// The daemon while its NAS answers slowly: a real `tessel daemon` in the
// production runtime (stand-in tools, the fake NAS) whose NAS answers every
// request only after a delay. With N MCP tool calls and M management logins
// in flight, it measures:
//   - p50/p99 of GET /api/_/health (unix socket), GET /tessel-healthz and an
//     MCP ping, each asked about 20 times a second during the load;
//   - the daemon's thread count and resident memory before, at the peak of
//     and after the load, and the memory per call in flight.
// The load comes from one loopback source address per call (the daemon
// admits 60 requests a second per address) so that every call reaches the
// NAS at once. Build with -DTESSEL_BENCH=ON in a Release build.
//
// Usage: slownas [--tessel PATH] [--calls 1000] [--logins 100] [--delay 8]
//   --tessel names another tessel binary (an older build, to compare).
#include "pkg/httpclient/httpclient.h"
#include "tests/e2e/daemon.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ProcStat {
  long threads = 0;
  long rss_kib = 0;
};

ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  return s;
}

// One HTTP/1.1 exchange on its own connection; answers the status (0 when
// none came). Reads until the daemon closes.
template <typename Socket>
asio::awaitable<int> Exchange(Socket& sock, std::string request) {
  request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return 0;
  std::string reply;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    reply.append(buf, n);
    if (ec) break;
  }
  if (reply.size() < 12) co_return 0;
  co_return std::atoi(reply.c_str() + 9);
}

std::string Post(const std::string& path, const std::string& body, const std::vector<std::string>& headers) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string tessel;
  int calls = 1000, logins = 100, delay = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tessel") tessel = argv[i + 1];
    if (a == "--calls") calls = std::atoi(argv[i + 1]);
    if (a == "--logins") logins = std::atoi(argv[i + 1]);
    if (a == "--delay") delay = std::atoi(argv[i + 1]);
  }

  e2e::ProductionDaemon d;
  e2e::ProductionDaemon::Options o;
  o.binary = tessel;
  o.loglevel = "error";
  if (std::string err = d.Start(o); !err.empty()) {
    fmt::print(stderr, "start: {}\n", err);
    return 1;
  }
  if (std::string err = d.Connect(R"(["nasstatus"])"); !err.empty()) {
    fmt::print(stderr, "connect: {}\n", err);
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const ProcStat before = Stat(d.pid());

  // Every NAS request from now on is answered only after `delay` seconds.
  d.nas().HangNext(calls + logins + 100, delay);

  asio::io_context io;
  std::atomic<int> done{0};
  std::vector<int> call_status(static_cast<size_t>(calls)), login_status(static_cast<size_t>(logins));
  const std::string session = d.session();
  const std::string secret = d.secret();
  const int port = d.mcp_port();
  for (int i = 0; i < calls; ++i) {
    auto one = [&, i]() -> asio::awaitable<void> {
      asio::ip::tcp::socket sock(io);
      sock.open(asio::ip::tcp::v4());
      // 127.0.x.y: a source address of its own, so that the rate limiter
      // (per address) admits every call at once.
      std::string local = fmt::format("127.0.{}.{}", 10 + i / 250, 1 + i % 250);
      sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(local), 0));
      auto [cec] = co_await sock.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        std::string body = fmt::format(
            R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"get_system_info","arguments":{{}}}}}})",
            i + 10);
        std::string req = Post("/mcp", body,
                               {"Authorization: Bearer " + secret, "Mcp-Session-Id: " + session,
                                "Accept: application/json, text/event-stream"});
        call_status[static_cast<size_t>(i)] = co_await Exchange(sock, std::move(req));
      }
      ++done;
    };
    asio::co_spawn(io, one, asio::detached);
  }
  const std::string sock_path = d.socket();
  for (int i = 0; i < logins; ++i) {
    auto one = [&, i]() -> asio::awaitable<void> {
      asio::local::stream_protocol::socket sock(io);
      auto [cec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(sock_path),
                                               asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        std::string req = Post("/api/v1/auth", R"({"username":"admin","password":"admin"})", {});
        login_status[static_cast<size_t>(i)] = co_await Exchange(sock, std::move(req));
      }
      ++done;
    };
    asio::co_spawn(io, one, asio::detached);
  }
  std::thread load([&io] { io.run(); });

  // Probes while the load lasts.
  std::vector<double> health, healthz, ping;
  ProcStat peak = before;
  const auto started = Clock::now();
  auto probe = [](auto fn, std::vector<double>& out) {
    auto t0 = Clock::now();
    int status = fn();
    if (status != 0) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return status;
  };
  while (done.load() < calls + logins && Clock::now() - started < std::chrono::seconds(delay + 60)) {
    probe([&] { return d.Manage("GET", "/api/_/health", "", {}).status; }, health);
    probe([&] { return d.Mcp("GET", "/tessel-healthz", "").status; }, healthz);
    probe([&] { return d.Mcp("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session).status; },
          ping);
    ProcStat s = Stat(d.pid());
    peak.threads = std::max(peak.threads, s.threads);
    peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
    std::this_thread::sleep_for(50ms);
  }
  load.join();
  std::this_thread::sleep_for(2s);
  const ProcStat after = Stat(d.pid());

  int calls_answered = 0, logins_answered = 0;
  for (int s : call_status) calls_answered += s != 0;
  for (int s : login_status) logins_answered += s != 0;
  fmt::print("binary: {}\n", tessel.empty() ? e2e::TesselBinary() : tessel);
  fmt::print("NAS delay {} s; {} MCP tool calls ({} answered), {} management logins ({} answered) in flight\n",
             delay, calls, calls_answered, logins, logins_answered);
  fmt::print("{:<22} {:>8} {:>10} {:>10}\n", "probe during the load", "answers", "p50 ms", "p99 ms");
  for (auto& [name, v] : {std::pair<const char*, std::vector<double>&>{"/api/_/health", health},
                          {"/tessel-healthz", healthz},
                          {"MCP ping", ping}}) {
    fmt::print("{:<22} {:>8} {:>10.2f} {:>10.2f}\n", name, v.size(), Percentile(v, 0.5), Percentile(v, 0.99));
  }
  fmt::print("{:<22} {:>8} {:>10}\n", "daemon", "threads", "RSS MiB");
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "before", before.threads, before.rss_kib / 1024.0);
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "peak during", peak.threads, peak.rss_kib / 1024.0);
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "after", after.threads, after.rss_kib / 1024.0);
  fmt::print("memory per request in flight: {:.1f} KiB\n",
             static_cast<double>(peak.rss_kib - before.rss_kib) / std::max(1, calls + logins));
  return 0;
}
