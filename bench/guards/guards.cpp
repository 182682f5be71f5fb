// Load tool for the guards of the MCP server object's routes, served on
// 127.0.0.1 with the daemon's real credential check (one secret, no NAS, no
// gRPC server) and a no-op tool. Every client address is a loopback address
// of its own (127.0.x.y), so each phase shows one guard:
//
//   1. spread:  tools/list from many addresses, each under its 60 requests
//               per second: the server's own throughput;
//   2. limit:   one "hot" address sending as fast as it can over a few
//               connections while "cold" addresses send 40 requests per
//               second each: the hot one is held to about 60 per second,
//               the cold ones are not slowed;
//   3. holds:   1000 requests at once from one address: 60 pass, the rest
//               are held on timers and then served; the thread count of the
//               process does not grow;
//   4. refusals: 1000 requests with a wrong secret at once, from 1000
//               addresses: each is answered 401 after 3 or 4 seconds, all
//               within about 4 seconds, again without new threads.
//
// Build with -DTESSEL_BENCH=ON, preferably in a Release build without
// sanitizers. Sends only to 127.0.0.0/8.
//
// Usage: guards [--requests 20000] [--connections 8] [--seconds 5] [--burst 1000]
#include "service/tessel/endpoints/grpc/listener.h"
#include "tests/support/zuveve_client.h"
#include "tests/support/zuveve_doubles.h"
#include "service/zuveve/zuveve.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zuveve::testing::Conn;
constexpr const char* kSecret = "guards-bench-secret-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";

class Adapter final : public tesselmodels::TesselNasAdapter {
 public:
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener_; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    if (byName || key != kSecret) {
      out.err = errors::New("record not found");
      return out;
    }
    out.user = "load";
    out.description = "Guards bench";
    out.permissions = {{"nasstatus", true}};
    return out;
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

 private:
  std::shared_ptr<tesselmodels::GrpcListener> listener_ = std::make_shared<tesselmodels::GrpcListener>();
};

class Noop final : public zuvevemodels::Command {
 public:
  std::string Name() const override { return "noop"; }
  std::vector<zuvevemodels::ToolOption> Options() const override {
    return {zuvevemodels::WithDescription("Does nothing.")};
  }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"nasstatus"}; }
  bool RequireAdmin() const override { return false; }
  boost::asio::awaitable<zuvevemodels::RunResult> Run(const mcperror::ContextPtr&,
                                                      const mcp::CallToolRequest&) override {
    co_return zuvevemodels::RunResult{mcp::CallToolResult::Text("ok"), nullptr};
  }
};

class Provider final : public zuvevemodels::McpEndpoint {
 public:
  std::string GetName() const override { return "McpProviderGuards"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    add(std::make_shared<Noop>());
    return nullptr;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers McpHeaders(const std::string& secret, const std::string& session) {
  Headers h = {{"Authorization", "Bearer " + secret},
               {"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

std::string Rpc(int id, const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::atomic<int> gNextAddress{0};
// A loopback address not used before in this run (127.0.1.1 onwards).
std::string FreshAddress() {
  int i = gNextAddress.fetch_add(1);
  return fmt::format("127.0.{}.{}", 1 + i / 250 % 250, 1 + i % 250);
}

std::unique_ptr<Conn> MustOpen(uint16_t port, const std::string& addr) {
  auto c = Conn::Open(port, addr);
  if (!c) throw std::runtime_error("cannot connect from " + addr);
  return c;
}

std::string OpenSession(Conn& c) {
  auto r = c.Do("POST", "/mcp", McpHeaders(kSecret, ""),
                Rpc(0, "initialize",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", nlohmann::json::object()},
                     {"clientInfo", {{"name", "guards"}, {"version", "1"}}}}));
  if (r.status != 200) throw std::runtime_error(fmt::format("initialize: {} {}", r.status, r.error));
  return r.headers["mcp-session-id"];
}

int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

struct Stats {
  std::vector<double> ms;
  double seconds = 0;
  int failures = 0;
  double At(int p) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, ms.size() * p / 100)];
  }
  double Rate() const { return seconds > 0 ? ms.size() / seconds : 0; }
};

Stats Merge(std::vector<Stats>& parts, double seconds) {
  Stats out;
  for (auto& p : parts) {
    out.ms.insert(out.ms.end(), p.ms.begin(), p.ms.end());
    out.failures += p.failures;
  }
  std::sort(out.ms.begin(), out.ms.end());
  out.seconds = seconds;
  return out;
}

// Phase 1: `requests` tools/list spread over `connections` connections, each
// moving to a fresh address every 50 requests.
void Spread(uint16_t port, int connections, int requests) {
  std::atomic<int> next{0};
  std::vector<Stats> parts(connections);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto conn = MustOpen(port, FreshAddress());
      std::string sid = OpenSession(*conn);
      int used = 1;
      for (int id = 1; next.fetch_add(1) < requests; ++id) {
        if (++used > 50) {
          conn = MustOpen(port, FreshAddress());
          used = 1;
        }
        auto t0 = Clock::now();
        auto r = conn->Do("POST", "/mcp", McpHeaders(kSecret, sid), Rpc(id, "tools/list"));
        parts[c].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) ++parts[c].failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  Stats s = Merge(parts, std::chrono::duration<double>(Clock::now() - start).count());
  fmt::print("spread    {} requests over {} addresses: {:.0f} req/s, p50 {:.2f} ms, p99 {:.2f} ms, {} failed\n",
             s.ms.size(), gNextAddress.load(), s.Rate(), s.At(50), s.At(99), s.failures);
}

// Phase 2: one hot address flat out, cold addresses at 40 requests per
// second each, for `seconds`.
void HotAndCold(uint16_t port, int hotConnections, int cold, int seconds) {
  const std::string hot = "127.0.250.1";
  auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<Stats> hotParts(hotConnections);
  std::vector<Stats> coldParts(cold);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < hotConnections; ++c) {
    threads.emplace_back([&, c] {
      auto conn = MustOpen(port, hot);
      std::string sid = OpenSession(*conn);
      for (int id = 1; Clock::now() < until; ++id) {
        auto t0 = Clock::now();
        auto r = conn->Do("POST", "/mcp", McpHeaders(kSecret, sid), Rpc(id, "tools/list"));
        hotParts[c].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) ++hotParts[c].failures;
      }
    });
  }
  for (int c = 0; c < cold; ++c) {
    threads.emplace_back([&, c] {
      auto conn = MustOpen(port, fmt::format("127.0.251.{}", c + 1));
      std::string sid = OpenSession(*conn);
      auto due = Clock::now();
      for (int id = 1; Clock::now() < until; ++id) {
        std::this_thread::sleep_until(due);
        due += std::chrono::milliseconds(25);
        auto t0 = Clock::now();
        auto r = conn->Do("POST", "/mcp", McpHeaders(kSecret, sid), Rpc(id, "tools/list"));
        coldParts[c].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.status != 200) ++coldParts[c].failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Stats h = Merge(hotParts, elapsed);
  Stats c = Merge(coldParts, seconds);  // the cold senders stop on time; the hot ones finish a held request
  int held = static_cast<int>(std::count_if(h.ms.begin(), h.ms.end(), [](double ms) { return ms >= 900; }));
  fmt::print("limit     hot address ({} connections): {:.1f} req/s served, {} of {} held >= 0.9 s, p50 {:.2f} ms, "
             "p99 {:.0f} ms, {} failed\n",
             hotConnections, h.Rate(), held, h.ms.size(), h.At(50), h.At(99), h.failures);
  fmt::print("          {} cold addresses at 40 req/s each: {:.1f} req/s per address, p50 {:.2f} ms, p99 {:.2f} ms, "
             "max {:.2f} ms, {} failed\n",
             cold, c.Rate() / cold, c.At(50), c.At(99), c.ms.empty() ? 0.0 : c.ms.back(), c.failures);
}

// Phases 3 and 4: `n` requests written at once, then every reply read.
void Burst(const std::string& label, uint16_t port, int n, bool oneAddress, const std::string& secret,
           const std::string& target, int wantStatus) {
  std::vector<std::unique_ptr<Conn>> conns;
  conns.reserve(n);
  std::string addr = FreshAddress();
  for (int i = 0; i < n; ++i) conns.push_back(MustOpen(port, oneAddress ? addr : FreshAddress()));
  int before = Threads();
  auto start = Clock::now();
  for (auto& c : conns) {
    c->Write(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                         "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                         "Content-Length: {}\r\n\r\n{}",
                         target, secret, Rpc(1, "tools/list").size(), Rpc(1, "tools/list")));
  }
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int ok = 0;
  std::vector<double> done;
  for (auto& c : conns) {
    auto r = c->ReadReply();
    if (r.status == wantStatus) ++ok;
    done.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  sampling = false;
  sampler.join();
  std::sort(done.begin(), done.end());
  fmt::print("{:<9} {} at once: {} answered {}, first after {:.2f} s, last after {:.2f} s; threads {} before, "
             "{} at most while waiting (1 of them the sampler)\n",
             label, n, ok, wantStatus, done.front(), done.back(), before, peak.load());
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 8, requests = 20000, seconds = 5, burst = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::max(1, v);
    else if (a == "--requests") requests = std::max(1, v);
    else if (a == "--seconds") seconds = std::max(1, v);
    else if (a == "--burst") burst = std::max(1, v);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::string dir = "guards-work";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Adapter adapter;
  zuveve::Options o;
  o.providers = [](const zuveve::ProviderDeps&) {
    return std::vector<zuveve::mcpProvider>{{"nasstatus", std::make_shared<Provider>()}};
  };
  o.nasService = [] { return std::make_shared<zuveve::testing::FakeNASService>(); };
  o.sysmonDB = dir + "/zuveve-sysmon.db";
  o.statistics.path = dir + "/statistics.json";
  o.blacklistPath = dir + "/zuveve-blacklist.json";
  std::promise<uint16_t> bound;
  o.onListen = [&](uint16_t p) { bound.set_value(p); };
  auto obj = zuveve::New(adapter, o);
  if (auto err = obj->Start()) throw std::runtime_error(err->Message());
  std::thread listener([&] { (void)obj->ListenAndServe("127.0.0.1", "0"); });  // until Stop
  uint16_t port = bound.get_future().get();

  try {
    Spread(port, connections, 400);  // warm-up
    Spread(port, connections, requests);
    HotAndCold(port, 4, 8, seconds);
    Burst("holds", port, burst, true, kSecret, "/tessel-healthz", 204);
    Burst("refusals", port, burst, false, "wrong-secret", "/mcp", 401);
  } catch (const std::exception& e) {
    fmt::print("failed: {}\n", e.what());
  }

  obj->Stop(Clock::now() + std::chrono::seconds(5));
  listener.join();
  return 0;
}
