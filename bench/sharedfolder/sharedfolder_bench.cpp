// The shared-folder listing against the fake NAS: 200 folders whose detail
// requests each take a fixed time to answer. The listing asks for the
// details at most eight at a time, so it takes about 200 / 8 delays rather
// than 200 (or one, unbounded). Counters: the folders, the detail delay, the
// most detail requests the fake saw pending at once, and the time the
// details would take one at a time.
//
//   cmake -DTESSEL_BENCH=ON ... && ./bench/sharedfolder/sharedfolder_bench
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/sharedfolder.h"
#include "tests/doubles/doubles.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

using nlohmann::json;

constexpr const char* kSid = "5e55104a0d5e55104a0d00b1";

// Every request on the one session of the fake's administrator.
class AdminSession final : public nasservice::NasRequestProvider {
 public:
  explicit AdminSession(std::string base) : session_(std::make_shared<nasservice::NasSession>()) {
    session_->base_url = std::move(base);
    session_->sid = kSid;
    session_->username = "admin";
  }
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string) override {
    co_return nasservice::NasRequest(session_);
  }

 private:
  std::shared_ptr<nasservice::NasSession> session_;
};

doubles::FakeNasProcess& Nas() {
  static doubles::FakeNasProcess* nas = [] {
    auto* n = new doubles::FakeNasProcess();
    if (!n->Start().empty()) throw std::runtime_error("the fake NAS did not start");
    return n;
  }();
  return *nas;
}

void BM_ListSharedFolders(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const int delay_ms = static_cast<int>(state.range(1));
  json list = json::array();
  for (int i = 0; i < folders; ++i) list.push_back({{"name", "folder" + std::to_string(i)}, {"volume", "1"}});
  json fixture = {{"users", {{{"name", "admin"}, {"password", "pw"}, {"groups", {"administrators"}}}}},
                  {"sessions", {{kSid, "admin"}}},
                  {"shares", {{"folders", list}}}};
  doubles::FakeNasProcess& nas = Nas();
  if (!nas.SetState(fixture) || !nas.SetFaults({{"share_detail", {{"delay_ms", delay_ms}}}})) {
    state.SkipWithError("the fake NAS refused the state");
    return;
  }
  doubles::HttpCall(nas.port(), "DELETE", "/__fake/in-flight");
  auto manager = sharedfolder::NewSharedFolderManager(std::make_shared<AdminSession>(nas.BaseURL()));
  auto ctx = std::make_shared<mcperror::CallContext>();
  ctx->values[zuvevemodels::contextUsername] = std::string("admin");
  mcperror::ContextPtr call = ctx;

  for (auto _ : state) {
    auto [listing, err] = rt::RunSync(manager->ListSharedFolders(call));
    if (err || static_cast<int>(listing.Info.Shares.size()) != folders) {
      state.SkipWithError(err ? err->Message().c_str() : "folders missing from the listing");
      return;
    }
  }
  state.counters["folders"] = folders;
  state.counters["detail_delay_ms"] = delay_ms;
  state.counters["details_in_flight"] = nas.InFlightPeaks().value("share_detail", 0);
  state.counters["one_at_a_time_ms"] = folders * delay_ms;
}
BENCHMARK(BM_ListSharedFolders)
    ->ArgNames({"folders", "delay_ms"})
    ->Args({200, 20})
    ->Args({200, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tlog::SetLevel(tlog::Level::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fake holds the output open until it ends.
  Nas().Stop();
  return 0;
}
