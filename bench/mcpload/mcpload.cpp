// Load tool for the MCP server object: serves its routes on 127.0.0.1 (a
// no-op tool, the test identity injector, no NAS, no gRPC server) and drives
// them over loopback with a few keep-alive connections, each with its own
// streamable-HTTP session. The server admits at most 60 requests per second
// from one client address, so the load is spread over many loopback source
// addresses (127.0.1.1, 127.0.1.2, ...): a connection moves to a fresh
// address after 50 requests, and every SSE stream comes from its own.
//   - tools/list and tools/call of the no-op tool: p50 and p99 latency and
//     requests per second;
//   - the process's resident memory idle, and with N open SSE streams
//     opened by this tool over loopback.
// The client shares the process; its part of the memory is one socket and a
// small buffer per stream. Build with -DTESSEL_BENCH=ON, preferably in a
// Release build without sanitizers.
//
// Usage: mcpload [--connections 4] [--requests 4000] [--streams 1000]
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
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kKey = "mcpload-secret";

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
  std::string GetName() const override { return "McpProviderLoad"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    add(std::make_shared<Noop>());
    return nullptr;
  }
};

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<std::pair<std::string, std::string>> Headers(const std::string& session) {
  std::vector<std::pair<std::string, std::string>> h = {{"Authorization", std::string("Bearer ") + kKey},
                                                        {"Content-Type", "application/json"},
                                                        {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

// Requests one connection sends before it moves to another address: below
// the 60 per second that one address is admitted.
constexpr int kPerAddress = 50;
std::atomic<int> gNextAddress{0};

// A loopback address not used before in this run: 127.0.1.1, 127.0.1.2, ...
std::string FreshAddress() {
  int i = gNextAddress.fetch_add(1);
  return fmt::format("127.0.{}.{}", 1 + i / 250 % 250, 1 + i % 250);
}

std::unique_ptr<zuveve::testing::Conn> Open(uint16_t port) {
  auto c = zuveve::testing::Conn::Open(port, FreshAddress());
  if (!c) throw std::runtime_error("cannot connect");
  return c;
}

struct Result {
  std::vector<double> latencies_ms;
  double seconds = 0;
};

// `requests` calls of one method spread over `connections` connections.
Result Drive(uint16_t port, int connections, int requests, const std::string& method, const nlohmann::json& params) {
  std::vector<std::vector<double>> per(connections);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto conn = Open(port);
      nlohmann::json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                             {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                                         {"clientInfo", {{"name", "mcpload"}, {"version", "1"}}}}}};
      auto r = conn->Do("POST", "/mcp", Headers(""), init.dump());
      std::string sid = r.headers["mcp-session-id"];
      int used = 1;
      for (int id = 1; next.fetch_add(1) < requests; ++id) {
        if (++used > kPerAddress) {
          conn = Open(port);  // the session is not tied to the connection
          used = 1;
        }
        nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
        auto t0 = Clock::now();
        auto rr = conn->Do("POST", "/mcp", Headers(sid), body.dump());
        per[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (rr.status != 200 || rr.body.find("\"error\"") != std::string::npos) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  Result out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per) out.latencies_ms.insert(out.latencies_ms.end(), v.begin(), v.end());
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  if (failures) fmt::print("  {} failed requests\n", failures.load());
  return out;
}

void Report(const std::string& label, const Result& r) {
  auto at = [&](int p) {
    size_t n = r.latencies_ms.size();
    size_t i = std::min(n - 1, n * p / 100);
    return r.latencies_ms[i];
  };
  fmt::print("{:<12} n={:<6} p50={:.3f} ms  p99={:.3f} ms  {:.0f} req/s\n", label, r.latencies_ms.size(), at(50),
             at(99), r.latencies_ms.size() / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 4, requests = 4000, streams = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::max(1, v);
    else if (a == "--requests") requests = std::max(1, v);
    else if (a == "--streams") streams = std::max(0, v);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::string dir = "mcpload-work";
  std::filesystem::create_directories(dir);
  zuveve::testing::FakeNasAdapter adapter(std::make_shared<tesselmodels::GrpcListener>());
  zuveve::Options o;
  o.injector = [] { return zuveve::testing::TestInjector({{kKey, {"load", "Load tool", {{"nasstatus", true}}, false}}}); };
  o.providers = [](const zuveve::ProviderDeps&) {
    return std::vector<zuveve::mcpProvider>{{"nasstatus", std::make_shared<Provider>()}};
  };
  o.nasService = [] { return std::make_shared<zuveve::testing::FakeNASService>(); };
  o.sysmonDB = dir + "/zuveve-sysmon.db";
  o.statistics.path = dir + "/statistics.json";
  std::promise<uint16_t> bound;
  o.onListen = [&](uint16_t p) { bound.set_value(p); };
  auto obj = zuveve::New(adapter, o);
  if (auto err = obj->Start()) throw std::runtime_error(err->Message());
  std::thread listener([&] { (void)obj->ListenAndServe("127.0.0.1", "0"); });  // until Stop
  uint16_t port = bound.get_future().get();

  // Warm-up, then the measured runs.
  Drive(port, connections, 200, "tools/list", nlohmann::json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = RssKiB();
  fmt::print("connections={} requests={} per method\n", connections, requests);
  Report("tools/list", Drive(port, connections, requests, "tools/list", nlohmann::json::object()));
  Report("tools/call", Drive(port, connections, requests, "tools/call",
                             {{"name", "noop"}, {"arguments", nlohmann::json::object()}}));

  std::vector<std::unique_ptr<zuveve::testing::Conn>> open;
  open.reserve(streams);
  int opened = 0;
  for (int i = 0; i < streams; ++i) {
    open.push_back(Open(port));
    auto& c = *open.back();
    c.Write(fmt::format("GET /sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                        "Accept: text/event-stream\r\n\r\n",
                        kKey));
    if (c.ReadUntil("event: endpoint", std::chrono::seconds(30))) ++opened;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long withStreams = RssKiB();
  fmt::print("RSS idle (after warm-up): {} KiB\n", idle);
  fmt::print("RSS with {} open SSE streams: {} KiB (+{} KiB, {:.1f} KiB per stream)\n", opened, withStreams,
             withStreams - idle, opened ? double(withStreams - idle) / opened : 0.0);

  auto t0 = Clock::now();
  obj->Stop(Clock::now() + std::chrono::seconds(5));
  listener.join();
  fmt::print("Stop with {} open streams: {:.0f} ms\n", opened,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  open.clear();
  return 0;
}
