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
// With --poll N the load is instead N `delete_user` calls of N users of the
// fake NAS whose delete lock never clears: each call polls the lock on the
// daemon's clock, a pause after every answer, until its wait runs out (about
// 30 s), and every poll is answered --poll-delay milliseconds late. The same
// probes and process figures show that a call pausing between polls holds
// no thread.
//
// Usage: slownas [--tessel PATH] [--calls 1000] [--logins 100] [--delay 8]
//        slownas [--tessel PATH] --poll 200 [--poll-delay 100]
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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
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

struct Exchanged {
  int status = 0;  // 0: no answer
  std::string reply;
};

// One HTTP/1.1 exchange on its own connection. Reads until the daemon
// closes.
template <typename Socket>
asio::awaitable<Exchanged> Exchange(Socket& sock, std::string request) {
  request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  Exchanged out;
  if (wec) co_return out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.reply.append(buf, n);
    if (ec) break;
  }
  if (out.reply.size() >= 12) out.status = std::atoi(out.reply.c_str() + 9);
  co_return out;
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

// Starts one MCP tools/call per entry of `out`, each from a loopback source
// address of its own (the rate limiter counts per address, so every call is
// admitted at once); `arguments(i)` is call i's arguments object.
void SpawnToolCalls(asio::io_context& io, const e2e::ProductionDaemon& d, const std::string& tool,
                    const std::function<std::string(int)>& arguments, std::vector<Exchanged>& out,
                    std::atomic<int>& done) {
  const int port = d.mcp_port();
  for (int i = 0; i < static_cast<int>(out.size()); ++i) {
    std::string req = Post("/mcp",
                           fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}",)"
                                       R"("arguments":{}}}}})",
                                       i + 10, tool, arguments(i)),
                           {"Authorization: Bearer " + d.secret(), "Mcp-Session-Id: " + d.session(),
                            "Accept: application/json, text/event-stream"});
    auto one = [&io, &out, &done, port, i, req = std::move(req)]() -> asio::awaitable<void> {
      asio::ip::tcp::socket sock(io);
      sock.open(asio::ip::tcp::v4());
      std::string local = fmt::format("127.0.{}.{}", 10 + i / 250, 1 + i % 250);
      sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(local), 0));
      auto [cec] = co_await sock.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          asio::as_tuple(asio::use_awaitable));
      if (!cec) out[static_cast<size_t>(i)] = co_await Exchange(sock, req);
      ++done;
    };
    asio::co_spawn(io, one, asio::detached);
  }
}

struct Probes {
  std::vector<double> health, healthz, ping;
  ProcStat peak;
};

// Asks the three probes about 20 times a second, and follows the daemon's
// peak threads and memory, until `finished` or `limit`.
Probes ProbeWhile(e2e::ProductionDaemon& d, const ProcStat& before, const std::function<bool()>& finished,
                  Clock::duration limit) {
  Probes p;
  p.peak = before;
  const std::string session = d.session();
  const auto started = Clock::now();
  auto probe = [](auto fn, std::vector<double>& out) {
    auto t0 = Clock::now();
    int status = fn();
    if (status != 0) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  while (!finished() && Clock::now() - started < limit) {
    probe([&] { return d.Manage("GET", "/api/_/health", "", {}).status; }, p.health);
    probe([&] { return d.Mcp("GET", "/tessel-healthz", "").status; }, p.healthz);
    probe([&] { return d.Mcp("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session).status; },
          p.ping);
    ProcStat s = Stat(d.pid());
    p.peak.threads = std::max(p.peak.threads, s.threads);
    p.peak.rss_kib = std::max(p.peak.rss_kib, s.rss_kib);
    std::this_thread::sleep_for(50ms);
  }
  return p;
}

void PrintFigures(const Probes& p, const ProcStat& before, const ProcStat& after, int in_flight) {
  fmt::print("{:<22} {:>8} {:>10} {:>10}\n", "probe during the load", "answers", "p50 ms", "p99 ms");
  for (auto& [name, v] : {std::pair<const char*, const std::vector<double>&>{"/api/_/health", p.health},
                          {"/tessel-healthz", p.healthz},
                          {"MCP ping", p.ping}}) {
    fmt::print("{:<22} {:>8} {:>10.2f} {:>10.2f}\n", name, v.size(), Percentile(v, 0.5), Percentile(v, 0.99));
  }
  fmt::print("{:<22} {:>8} {:>10}\n", "daemon", "threads", "RSS MiB");
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "before", before.threads, before.rss_kib / 1024.0);
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "peak during", p.peak.threads, p.peak.rss_kib / 1024.0);
  fmt::print("{:<22} {:>8} {:>10.1f}\n", "after", after.threads, after.rss_kib / 1024.0);
  fmt::print("memory per request in flight: {:.1f} KiB\n",
             static_cast<double>(p.peak.rss_kib - before.rss_kib) / std::max(1, in_flight));
}

int Answered(const std::vector<Exchanged>& v) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [](const Exchanged& e) { return e.status != 0; }));
}

// N delete_user calls that poll a delete lock which never clears.
int RunPolls(e2e::ProductionDaemon& d, const std::string& tessel, int polls, int poll_delay_ms) {
  nlohmann::json state = d.nas().State();
  for (int i = 0; i < polls; ++i) {
    state["users"].push_back({{"name", fmt::format("poll{}", i)},
                              {"password", "pw"},
                              {"groups", nlohmann::json::array({"everyone"})},
                              {"uid", 2000 + i}});
  }
  nlohmann::json faults = {{"user_delete_status", {{"result", "1"}, {"delay_ms", poll_delay_ms}}}};
  if (!d.nas().SetState(state) || !d.nas().SetFaults(faults)) {
    fmt::print(stderr, "fake NAS: cannot set the users or the lock\n");
    return 1;
  }
  if (std::string err = d.Connect(R"(["usergroup","write"])"); !err.empty()) {
    fmt::print(stderr, "connect: {}\n", err);
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const ProcStat before = Stat(d.pid());
  (void)d.nas().ClearRequests();  // best effort: the poll count below then counts only this load

  asio::io_context io;
  std::atomic<int> done{0};
  std::vector<Exchanged> calls(static_cast<size_t>(polls));
  SpawnToolCalls(
      io, d, "delete_user", [](int i) { return fmt::format(R"({{"name":"poll{}"}})", i); }, calls, done);
  const auto started = Clock::now();
  std::thread load([&io] { io.run(); });
  Probes p = ProbeWhile(
      d, before, [&] { return done.load() >= polls; }, 120s);
  load.join();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(2s);
  const ProcStat after = Stat(d.pid());

  int deleted = static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const Exchanged& e) {
    return e.reply.find("deleted successfully") != std::string::npos;
  }));
  long status_polls = 0;
  nlohmann::json requests = d.nas().Requests();
  if (requests.is_array()) {
    for (const auto& r : requests) {
      if (r.dump().find("get_del_user_status") != std::string::npos) ++status_polls;
    }
  }
  fmt::print("binary: {}\n", tessel.empty() ? e2e::TesselBinary() : tessel);
  fmt::print("{} delete_user calls in flight, each polling a delete lock that never clears ({} ms per answer)\n",
             polls, poll_delay_ms);
  fmt::print("{} answered, {} deleted, in {:.1f} s; {} lock polls, at most {} answers pending at once\n",
             Answered(calls), deleted, took, status_polls, d.nas().InFlightPeaks().value("user_delete_status", 0));
  PrintFigures(p, before, after, polls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tessel;
  int calls = 1000, logins = 100, delay = 8, polls = 0, poll_delay_ms = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tessel") tessel = argv[i + 1];
    if (a == "--calls") calls = std::atoi(argv[i + 1]);
    if (a == "--logins") logins = std::atoi(argv[i + 1]);
    if (a == "--delay") delay = std::atoi(argv[i + 1]);
    if (a == "--poll") polls = std::atoi(argv[i + 1]);
    if (a == "--poll-delay") poll_delay_ms = std::atoi(argv[i + 1]);
  }

  e2e::ProductionDaemon d;
  e2e::ProductionDaemon::Options o;
  o.binary = tessel;
  o.loglevel = "error";
  if (std::string err = d.Start(o); !err.empty()) {
    fmt::print(stderr, "start: {}\n", err);
    return 1;
  }
  if (polls > 0) return RunPolls(d, tessel, polls, poll_delay_ms);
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
  std::vector<Exchanged> call_status(static_cast<size_t>(calls)), login_status(static_cast<size_t>(logins));
  SpawnToolCalls(
      io, d, "get_system_info", [](int) { return std::string("{}"); }, call_status, done);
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
  Probes p = ProbeWhile(
      d, before, [&] { return done.load() >= calls + logins; }, std::chrono::seconds(delay + 60));
  load.join();
  std::this_thread::sleep_for(2s);
  const ProcStat after = Stat(d.pid());

  fmt::print("binary: {}\n", tessel.empty() ? e2e::TesselBinary() : tessel);
  fmt::print("NAS delay {} s; {} MCP tool calls ({} answered), {} management logins ({} answered) in flight\n",
             delay, calls, Answered(call_status), logins, Answered(login_status));
  PrintFigures(p, before, after, calls + logins);
  return 0;
}
