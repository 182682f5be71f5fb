// The per-request work of the MCP credential check, each piece as the
// request path does it now beside the way it was done before:
//
//   NasAddress/cached     the NAS address in the production runtime: two
//                         stats, getcfg only after a configuration change
//   NasAddress/getcfg     the same address from two getcfg runs
//   Credential/known      the credential answer from memory
//   Credential/store      the credential SELECT
//   LastUse/coalesced     a last-use stamp in a second already stamped
//   LastUse/store         the last-use UPDATE
//   Limiter/NewAddress    one request from a new client address, with
//                         `range` addresses on record
//   JsonCheck/accept      the agent's check that a daemon's text answer is
//                         one JSON value (before embedding it), as now
//   JsonCheck/parse       the same check by parsing the answer into a tree
//   Statistics/AddLatency one tool call's latency filed in the hour's
//                         statistics, with `range` calls of the hour filed
//                         before it
//   SystemInfo/answer     get_system_info's record of a four-disk NAS turned
//                         into the tool's answer text
//   OptelSummary/answer   get_optel_logs' summary turned into the tool's
//                         answer text, with `range` different log contents
//   Blacklist/Save        the whole address blacklist written to its file,
//                         with `range` addresses listed (every listing
//                         saves it, and the server's stop waits for it)
//
// Run it with TESSEL_SYSROOT naming a folder laid out by
// tests/doubles/make-sysroot.sh: the getcfg there is the test stand-in (a
// shell script), so the getcfg figure is a lower bound of the NAS's own.
//   sh tests/doubles/make-sysroot.sh /tmp/hotpath-root
//   TESSEL_SYSROOT=/tmp/hotpath-root build/bench/bench/hotpath/hotpath_bench
// Build with -DTESSEL_BENCH=ON, preferably in a Release build without
// sanitizers.
#include "mcp/jsonrpc.h"
#include "pkg/nas/tools.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/requestpath.h"
#include "service/zuveve/blacklimiter.h"
#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
#include "service/zuveve/endpoints/mcp/nasstatus/sysinfo.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "service/zuveve/statistics.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

void Root() {
  static const bool ready = [] {
    if (std::getenv("TESSEL_SYSROOT") == nullptr) {
      fmt::print(stderr, "TESSEL_SYSROOT is not set: getcfg would be the system's\n");
      std::exit(2);
    }
    return true;
  }();
  (void)ready;
}

void NasAddressCached(benchmark::State& state) {
  Root();
  for (auto _ : state) benchmark::DoNotOptimize(nasservice::utils::NasExternalBaseURL(""));
}
BENCHMARK(NasAddressCached)->Name("NasAddress/cached");

void NasAddressGetcfg(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    bool https = nas::ForceSSL();
    int port = https ? nas::StunnelPort() : nas::WebAccessPort();
    benchmark::DoNotOptimize(fmt::format("{}://localhost:{}", https ? "https" : "http", port));
  }
}
BENCHMARK(NasAddressGetcfg)->Name("NasAddress/getcfg")->Unit(benchmark::kMicrosecond);

struct Store {
  std::string dir;
  repo::RequestPathRepo* front = nullptr;
  std::unique_ptr<repo::RequestPathRepo> owned;
  std::unique_ptr<repo::Repo> raw;
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "hotpath-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    errors::ErrorPtr err;
    raw = repo::OpenRepo(dir + "/raw.db", &err);
    owned = std::make_unique<repo::RequestPathRepo>(repo::OpenRepo(dir + "/front.db", &err));
    front = owned.get();
    tesselmodels::Certificate c;
    c.Name = "bench";
    c.Type = "secret";
    c.Secret = "S-bench-0123456789";
    c.Username = "admin";
    c.Permissions = tesselmodels::StringSlice{"nasstatus"};
    c.IsEnabled = true;
    (void)raw->CreateCertificate(c);
    (void)front->CreateCertificate(c);
    (void)front->GetUserPermissions(c.Secret, false);
  }
  ~Store() {
    owned.reset();
    raw.reset();
    fs::remove_all(dir);
  }
};

Store& S() {
  static Store* s = new Store();
  return *s;
}

void CredentialKnown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(S().front->KnownUserPermissions("S-bench-0123456789", false));
}
BENCHMARK(CredentialKnown)->Name("Credential/known");

void CredentialStore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(S().raw->GetUserPermissions("S-bench-0123456789", false));
}
BENCHMARK(CredentialStore)->Name("Credential/store");

void LastUseCoalesced(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  (void)S().front->UpdateLastUsedAt("S-bench-0123456789", false, t);
  S().front->FlushLastUse();
  for (auto _ : state) benchmark::DoNotOptimize(S().front->UpdateLastUsedAt("S-bench-0123456789", false, t));
}
BENCHMARK(LastUseCoalesced)->Name("LastUse/coalesced");

void LastUseStore(benchmark::State& state) {
  const auto t = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(S().raw->UpdateLastUsedAt("S-bench-0123456789", false, t));
}
BENCHMARK(LastUseStore)->Name("LastUse/store");

void LimiterNewAddress(benchmark::State& state) {
  zuveve::slidingWindowLimiter l(60, std::chrono::seconds(1));
  auto t0 = zuveve::slidingWindowLimiter::Clock::now();
  const int64_t n = state.range(0);
  for (int64_t i = 0; i < n; ++i) (void)l.LimitAt(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), t0);
  int64_t next = n;
  for (auto _ : state) {
    // Stays within the window of the addresses on record, so none expires.
    auto now = t0 + std::chrono::microseconds(next - n);
    benchmark::DoNotOptimize(l.LimitAt(fmt::format("11.{}.{}.{}", next >> 16, (next >> 8) & 255, next & 255), now));
    ++next;
  }
}
BENCHMARK(LimiterNewAddress)->Name("Limiter/NewAddress")->Arg(1000)->Arg(10000);

// A tool's text answer of about 2.5 KiB: system information as JSON.
const std::string& AnswerText() {
  static const std::string text = [] {
    nlohmann::ordered_json j = {{"model", "TS-X64"}, {"firmware", "5.2.1"}, {"uptime_seconds", 864000}};
    for (int i = 0; i < 24; ++i) {
      j["disks"].push_back({{"slot", i}, {"model", "WD80EFZZ"}, {"temperature_c", 31.5 + i}, {"healthy", true}});
    }
    return j.dump(2);
  }();
  return text;
}

void JsonCheckAccept(benchmark::State& state) {
  const std::string& text = AnswerText();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::jsonrpc::CheckValue(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonCheckAccept)->Name("JsonCheck/accept");

void JsonCheckParse(benchmark::State& state) {
  const std::string& text = AnswerText();
  for (auto _ : state) {
    mcp::Json v;
    benchmark::DoNotOptimize(mcp::jsonrpc::ReadValue(text, &v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonCheckParse)->Name("JsonCheck/parse");

void StatisticsAddLatency(benchmark::State& state) {
  zuveve::StatisticsOptions o;
  o.path = (std::filesystem::temp_directory_path() / "hotpath-statistics.json").string();
  const auto now = std::chrono::system_clock::now();
  o.now = [now] { return now; };
  o.spawn = [](std::function<void()> fn) { fn(); };
  auto stats = zuveve::NewStatistics(o);
  // Latencies of 0 to 199 ms, as calls of one provider spread them.
  uint64_t next = 0;
  auto latency = [&next] { return (next++ * 7919) % 200; };
  for (int64_t i = 0; i < state.range(0); ++i) stats->AddCountLatency(now, "nasstatus", 1, {latency()});
  for (auto _ : state) stats->AddCountLatency(now, "nasstatus", 1, {latency()});
}
BENCHMARK(StatisticsAddLatency)->Name("Statistics/AddLatency")->Arg(1000)->Arg(100000)->Arg(1000000);

nasstatus::SystemInfoResponse SampleSystemInfo() {
  using namespace nasstatus;
  SystemInfoResponse r;
  r.Model = {"FN-464", "FN-X64", "x86_64", "FN-464", "Q123456789", "devnas"};
  r.Firmware = {"HALOS", "5.2.0", "2025/01/01", "20250101", "1", "QY47AR26", "Europe/Berlin"};
  r.CPU.Model = "Generic x86 N4 <4C>";
  r.CPU.Cores = r.CPU.Threads = 4;
  r.CPU.Usage = "12.5 %";
  r.CPU.Temperature = {45, 113, 80, 95};
  for (int i = 0; i < 4; ++i) r.CPU.CoreUsages.push_back({std::to_string(i), "10.0 %", std::to_string(i)});
  r.CPU.DetailedUsage = {"5.0 %", "3.0 %", "1.0 %", "0.5 %"};
  r.CPU.BurstFrequency = "2.9 GHz";
  r.Memory = {8192, 2048, 6144, 1024, 0, 128, {}, {}};
  r.Memory.Slots = {{"1", 4096, "ACME", true, "A"}, {"2", 4096, "ACME", true, "B"}};
  r.Memory.Swap = {4096, 0, 4096, {{1, 4096, 0, "swap on md"}}};
  for (int64_t i = 1; i <= 4; ++i) r.Storage.Disks.push_back({i, true, 38, false, false});
  for (int64_t i = 5; i <= 6; ++i) r.Storage.SSDs.push_back({i, true, 41, true, false});
  r.Storage.TotalDisks = 6;
  r.Storage.HddCount = 4;
  r.Storage.SsdCount = 2;
  for (int64_t i = 0; i < 2; ++i) {
    r.Network.Interfaces.push_back({i, "eth" + std::to_string(i), "Adapter " + std::to_string(i + 1), "192.168.1.10",
                                    "255.255.255.0", "00:11:22:33:44:5" + std::to_string(i), true, 1000, "dhcp",
                                    123456789, 98765432, 0, {true, "fe80::1"}});
  }
  r.Network.InterfaceCount = 2;
  r.Network.DNSServers = {"192.168.1.1", "192.168.1.2"};
  r.System.Uptime = 123456000000000;
  for (int64_t i = 1; i <= 3; ++i) r.System.Fans.push_back({i, 1200, "ok", false});
  r.System.SystemTemp = {40, 104, 70, 85};
  r.System.PowerStatus = {{1, "ok", 35, "ok"}, {2, "ok", 36, "ok"}};
  return r;
}

void SystemInfoAnswer(benchmark::State& state) {
  const nasstatus::SystemInfoResponse r = SampleSystemInfo();
  for (auto _ : state) benchmark::DoNotOptimize(zuvevemodels::JSONAnswer(nasstatus::ToJSON(r)));
}
BENCHMARK(SystemInfoAnswer)->Name("SystemInfo/answer");

void OptelSummaryAnswer(benchmark::State& state) {
  nasstatus::OptelLogResponse r;
  r.TotalLogs = state.range(0);
  for (int64_t i = 0; i < state.range(0); ++i) r.ContentCounts[fmt::format("Motion detected on camera {}", i)] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(zuvevemodels::JSONAnswer(nasstatus::ToJSON(r)));
}
BENCHMARK(OptelSummaryAnswer)->Name("OptelSummary/answer")->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BlacklistSave(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / "hotpath-blacklist.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << "{\"blacklist\":{";
    for (int64_t i = 0; i < state.range(0); ++i) {
      out << (i ? "," : "") << fmt::format("\"10.{}.{}.{}\"", i >> 16, (i >> 8) & 255, i & 255)
          << R"(:{"blacklisted_at":"2026-06-01T10:00:00.123Z","fail_count":5,"last_fail_at":"2026-06-01T10:00:00.123Z"})";
    }
    out << "}}";
  }
  zuveve::BlackLimiterOptions o;
  o.persistPath = path.string();
  auto list = zuveve::NewBlackLimiter(o);
  if (list->List().size() != static_cast<size_t>(state.range(0))) state.SkipWithError("the list did not load");
  for (auto _ : state) benchmark::DoNotOptimize(list->Save());
  fs::remove(path);
}
BENCHMARK(BlacklistSave)->Name("Blacklist/Save")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
