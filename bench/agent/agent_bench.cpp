// What the agent adds to a tool call: a host's line through brimlet's stdio
// loop, fanned out to 1, 4 and 16 fake daemons on 127.0.0.1 and merged,
// against the same call posted straight to one daemon. A fan-out to daemons
// that each take their time must cost about the slowest of them, not the
// sum, over plain HTTP and over TLS with client certificates (the agent's
// real setup, where a new connection costs a handshake). A very long host
// line must cost in proportion to its length. At the end, the resident
// memory of a brimlet process serving 16 daemons.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BENCH=ON -DTESSEL_TESTS=OFF
//   cmake --build build/bench --target agent_bench && build/bench/bench/agent/agent_bench
#include "mcp/client.h"
#include "mcpproxy/proxy.h"
#include "tests/support/agent.h"
#include "tests/support/certs.h"
#include "pkg/log/log.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mcpproxy::testing::FakeDaemon;
namespace fs = std::filesystem;

constexpr int kMaxDaemons = 16;

// The CA of the TLS daemons and the agent's certificate.
struct Pki {
  support::KeyCert ca = support::MakeCA("bench-ca");
  // The name the agent requires of a server certificate its CA issued.
  support::KeyCert server = support::Issue(ca, "TESSEL Server");
  support::KeyCert client = support::Issue(ca, "bench-agent");
};
const Pki& Certs() {
  static const Pki* pki = new Pki();
  return *pki;
}

std::vector<std::unique_ptr<FakeDaemon>> StartDaemons(bool tls) {
  std::vector<std::unique_ptr<FakeDaemon>> v;
  for (int i = 0; i < kMaxDaemons; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    auto d = std::make_unique<FakeDaemon>(name);
    d->server().AddTool(mcp::Tool{"get_status", "status", mcp::Json{{"type", "object"}}},
                        mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest&) {
                          return mcp::ToolOutcome{
                              mcp::CallToolResult::Text(R"({"model":"FN-464","uptime":123456,"volumes":[1,2]})"), {}};
                        }));
    if (tls) {
      d->Start(0, web::TlsPem{Certs().server.CertPem() + Certs().ca.CertPem(), Certs().server.KeyPem(), Certs().ca.CertPem()});
    } else {
      d->Start();
    }
    v.push_back(std::move(d));
  }
  return v;
}

std::vector<std::unique_ptr<FakeDaemon>>& Daemons(bool tls = false) {
  static auto* plain = new std::vector<std::unique_ptr<FakeDaemon>>(StartDaemons(false));
  static std::vector<std::unique_ptr<FakeDaemon>>* secure = nullptr;
  if (!tls) return *plain;
  if (secure == nullptr) secure = new std::vector<std::unique_ptr<FakeDaemon>>(StartDaemons(true));
  return *secure;
}

std::string Home(int n, bool tls = false) {
  const fs::path home = fs::temp_directory_path() / ("brimlet-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::remove_all(home);
  for (int i = 0; i < n; ++i) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "nas%02d", i);
    const std::string url = Daemons(tls)[static_cast<size_t>(i)]->Url();
    if (tls) {
      mcpproxy::testing::WriteFolder(home.string(), folder, folder, url, Certs().ca.CertPem(), Certs().client);
    } else {
      mcpproxy::testing::WriteFolder(home.string(), folder, folder, url);
    }
  }
  return home.string();
}

// The proxy behind a pair of pipes, as its host sees it.
class Piped {
 public:
  explicit Piped(const std::string& home) {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) std::abort();
    mcpproxy::ProxyOptions o;
    o.version = "bench";
    o.home = home;
    o.in_fd = in_[0];
    o.out_fd = out_[1];
    proxy_ = std::make_unique<mcpproxy::McpProxy>(o);
    runner_ = std::thread([this] { proxy_->Run(mcpproxy::Context::Background()); });
  }
  ~Piped() {
    ::close(in_[1]);
    runner_.join();
    proxy_.reset();
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }
  // Writes one line and reads the answer line.
  std::string RoundTrip(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_[1], l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int in_[2];
  int out_[2];
  std::unique_ptr<mcpproxy::McpProxy> proxy_;
  std::thread runner_;
  std::string buf_;
};

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_status","arguments":{}}})";

void SetDelay(std::chrono::milliseconds d, bool tls = false) {
  for (auto& daemon : Daemons(tls)) daemon->SetCallDelay(d);
}

// The baseline: the same call posted straight to one daemon.
void BM_DirectCall(benchmark::State& state) {
  SetDelay(0ms);
  mcp::ClientOptions o;
  o.url = Daemons()[0]->Url() + "/proxy";
  o.client_info = {"bench", "1"};
  mcp::Client client(o);
  if (client.Initialize()) {
    state.SkipWithError("initialize failed");
    return;
  }
  for (auto _ : state) {
    auto res = client.Post(kCall);
    if (!res.ok()) state.SkipWithError("post failed");
    benchmark::DoNotOptimize(res);
  }
  Daemons()[0]->ClearRequests();
}
BENCHMARK(BM_DirectCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Host line -> brimlet -> N daemons at once -> merged answer line.
void BM_FanOut(benchmark::State& state) {
  SetDelay(0ms);
  const int n = static_cast<int>(state.range(0));
  Piped agent(Home(n));
  agent.RoundTrip(kCall);  // sessions warm
  for (auto _ : state) {
    std::string answer = agent.RoundTrip(kCall);
    benchmark::DoNotOptimize(answer);
  }
  for (int i = 0; i < n; ++i) Daemons()[static_cast<size_t>(i)]->ClearRequests();
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Every daemon takes 50 ms: 16 of them should cost the slowest (50 ms) and
// a little, not 800 ms.
void FanOutSlow(benchmark::State& state, bool tls) {
  const int n = static_cast<int>(state.range(0));
  Piped agent(Home(n, tls));
  agent.RoundTrip(kCall);
  SetDelay(50ms, tls);
  for (auto _ : state) {
    std::string answer = agent.RoundTrip(kCall);
    benchmark::DoNotOptimize(answer);
  }
  SetDelay(0ms, tls);
  state.counters["daemon_ms"] = 50;
  state.counters["sum_of_daemons_ms"] = 50.0 * n;
}
void BM_FanOutSlowDaemons(benchmark::State& state) { FanOutSlow(state, false); }
BENCHMARK(BM_FanOutSlowDaemons)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_FanOutSlowDaemonsTls(benchmark::State& state) { FanOutSlow(state, true); }
BENCHMARK(BM_FanOutSlowDaemonsTls)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A host line of N MiB (one the agent cannot decode, so no daemon is
// involved) and then a call the agent answers itself: reading the long line
// must cost in proportion to its length.
void BM_LongLine(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Piped agent(Home(1));
  const std::string line = "\"" + std::string((mib << 20) - 2, 'x') + "\"\n" +
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_managed_nas"}})";
  tlog::SetLevel(tlog::Level::Fatal);  // the long line's error line, each time
  for (auto _ : state) {
    std::string answer = agent.RoundTrip(line);
    benchmark::DoNotOptimize(answer);
  }
  tlog::SetLevel(tlog::Level::Error);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_LongLine)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef BRIMLET_PATH
// Resident memory of a brimlet process serving 16 daemons after a tool
// list and a few fan-outs.
void ReportAgentMemory() {
  const std::string home = Home(kMaxDaemons);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::execl(BRIMLET_PATH, BRIMLET_PATH, "--confighome", home.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string buf;
  auto round_trip = [&](const std::string& line) {
    std::string l = line + "\n";
    if (::write(in[1], l.data(), l.size()) < 0) return false;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        buf.erase(0, nl + 1);
        return true;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  bool ok = round_trip(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  for (int i = 0; ok && i < 50; ++i) ok = round_trip(kCall);
  long rss_kb = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  fs::remove_all(home);
  std::printf("brimlet resident memory serving %d daemons: %ld KiB%s\n", kMaxDaemons, rss_kb, ok ? "" : " (exchange failed)");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  tlog::SetLevel(tlog::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef BRIMLET_PATH
  ReportAgentMemory();
#endif
  for (int n : {1, 4, 16}) fs::remove_all(fs::temp_directory_path() / ("brimlet-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  return 0;
}
