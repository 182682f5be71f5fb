// Event-log throughput: events stored per second (store alone and the whole
// recording path of the event logger) and the cost of one AddLog round trip
// over the in-process gRPC channel.
//
//   cmake -DTESSEL_BENCH=ON ... && ./bench/chronel/chronel_bench
#include "service/chronel/chronelger.h"
#include "service/chronel/manager.h"
#include "service/chronel/repo.h"
#include "service/tessel/endpoints/grpc/client.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/server.h"
#include "service/tessel/models/adapters.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

// One scratch folder for the run: the store is opened once per process.
const std::string& Scratch() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "chronel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    // No notify tool below this root: these events carry no message id
    // anyway, and the benchmark must not depend on the host's tools.
    ::setenv("TESSEL_SYSROOT", tmpl.c_str(), 1);
    chronel::UseDatabaseForTest(tmpl + "/tessel-log.db");
    return tmpl;
  }();
  return dir;
}

chronel::Log SampleEvent(int64_t i) {
  return {std::chrono::system_clock::now(), "info", "mcp", "mcp", "admin", "10.0.0.5",
          "Tool list_shared_folder called successfully, " + std::to_string(i), 0};
}

// The store alone, one table per run, including the retention check on
// every 100th insertion.
void BM_StoreAddLog(benchmark::State& state) {
  static std::unique_ptr<chronel::LogRepository> repo;
  if (state.thread_index() == 0) {
    std::string path = Scratch() + "/store-" + std::to_string(state.threads()) + ".db";
    std::filesystem::remove(path);
    errors::ErrorPtr err;
    repo = chronel::OpenRepo(path, &err);
    if (!repo) state.SkipWithError(err ? err->Message().c_str() : "open failed");
  }
  int64_t i = 0;
  for (auto _ : state) {
    if (repo->AddLog(SampleEvent(i++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreAddLog)->Threads(1)->Threads(4)->UseRealTime();

// The event logger: process line, store, no notification.
void BM_LoggerInfof(benchmark::State& state) {
  Scratch();
  int64_t i = 0;
  for (auto _ : state) {
    chronel::New("mcp", "mcp")->With(chronel::User{"admin", "10.0.0.5"}).Infof("Tool %s called successfully, %d",
                                                                              "list_shared_folder", i++);
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoggerInfof)->UseRealTime();

class BenchAdapter final : public tesselmodels::TesselGrpcAdapter {
 public:
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string&, bool) override { return {}; }
  std::shared_ptr<tesselmodels::GrpcListener> listener = std::make_shared<tesselmodels::GrpcListener>();
};

// One audit event from the MCP side: client, in-process channel, server,
// event logger and store.
void BM_AddLogRoundTrip(benchmark::State& state) {
  Scratch();
  static BenchAdapter* adapter = [] {
    auto* a = new BenchAdapter();
    tesselgrpc::StartServer(*a);
    return a;
  }();
  static tesselgrpc::AppClient client(adapter->listener);
  int64_t i = 0;
  for (auto _ : state) {
    tesselgrpc::LogEvent ev;
    ev.severity = "info";
    ev.category = "mcp";
    ev.user = "admin";
    ev.user_origin = "10.0.0.5";
    ev.content = "Tool list_shared_folder called successfully, " + std::to_string(i++);
    if (client.AddLog(ev)) state.SkipWithError("AddLog failed");
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddLogRoundTrip)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tesselgrpc::StopServer();
  std::filesystem::remove_all(Scratch());
  return 0;
}
