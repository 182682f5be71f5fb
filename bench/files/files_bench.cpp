// The cost of answering list_files for a folder of 10,000 entries
// (/Public/big of the files fixture), against what the fake NAS alone takes
// to serve the same listing:
//  - FakeServesListing: one get_list exchange with the fake NAS, reading the
//    reply body (about 7 MB of JSON) and nothing more;
//  - ListFilesTool: the list_files tool for the same page, from its
//    arguments to the answer text: the same NAS call through the request
//    object, decoding, and the JSON answer.
// After the runs it prints the ratio of their medians, ListFilesTool /
// FakeServesListing: the time to answer as a multiple of the NAS's own time
// for the same reply. ListFilesTool's cpu_ms is the answering side's CPU per
// listing.
//
// Run from a release build: cmake -DTESSEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release.
#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/arkive/arkive.h"
#include "tests/doubles/doubles.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace {

constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";
constexpr int kEntries = 10000;

doubles::FakeNasProcess* gNas = nullptr;

class Sessions final : public nasservice::NasRequestProvider {
 public:
  explicit Sessions(std::string base) : base_(std::move(base)) {}
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    co_return nasservice::NasRequest(
        std::make_shared<nasservice::NasSession>(nasservice::NasSession{base_, kAdminSid, user, nullptr}));
  }

 private:
  std::string base_;
};

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The listing form the daemon sends, and its query.
const std::string kForm = encoding::EncodeForm({{"access", "7"},
                                                {"auto_lang", "ENG"},
                                                {"dir", "DESC"},
                                                {"func", "get_list"},
                                                {"hidden_file", "0"},
                                                {"is_iso", "1"},
                                                {"limit", std::to_string(kEntries)},
                                                {"list_mode", "all"},
                                                {"noSupportACL", "true"},
                                                {"no_check_h265", "1"},
                                                {"path", "/Public/big"},
                                                {"recycle", "0"},
                                                {"sort", "mt"},
                                                {"start", "0"}});

void FakeServesListing(benchmark::State& state) {
  const std::string target = std::string("/cgi-bin/filemanager/utilRequest.cgi?scauth_token=") + kAdminSid +
                             "&sid=" + kAdminSid;
  size_t bytes = 0;
  for (auto _ : state) {
    doubles::HttpReply r = doubles::HttpCall(gNas->port(), "POST", target,
                                             {{"Content-Type", "application/x-www-form-urlencoded"}}, kForm);
    if (r.status != 200) {
      state.SkipWithError(("the fake answered " + std::to_string(r.status) + " " + r.error).c_str());
      return;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void ListFilesTool(benchmark::State& state) {
  auto manager = arkive::NewArkiveManager(std::make_shared<Sessions>(gNas->BaseURL()));
  std::shared_ptr<zuvevemodels::Command> tool;
  (void)manager->Register([&tool](std::shared_ptr<zuvevemodels::Command> c) {
    if (c->Name() == "list_files") tool = std::move(c);
  });
  auto ctx = std::make_shared<mcperror::CallContext>();
  ctx->values[zuvevemodels::contextUsername] = std::string("admin");
  mcp::CallToolRequest req{"list_files", {{"path", "/Public/big"}, {"limit", kEntries}}};
  size_t bytes = 0;
  const double cpu_before = ProcessCpuMs();
  for (auto _ : state) {
    zuvevemodels::RunResult r = rt::RunSync(tool->Run(ctx, req));
    const std::string& text = r.result.content.at(0).text;
    if (text.rfind(R"({"data":[{"filename":"item-00001.dat")", 0) != 0) {
      state.SkipWithError(("unexpected answer: " + text.substr(0, 200)).c_str());
      return;
    }
    bytes = text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  // The answering side's own CPU (all threads of this process; the fake NAS
  // is another one), steadier than the time on a shared machine.
  state.counters["cpu_ms"] = benchmark::Counter(ProcessCpuMs() - cpu_before, benchmark::Counter::kAvgIterations);
}

// The machine is shared: the ratio is taken of the medians of repeated runs.
BENCHMARK(FakeServesListing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(7);
BENCHMARK(ListFilesTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(7);

// Keeps the console output and notes each benchmark's median time.
class Collect final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::ifstream in(FILES_FIXTURE);
  nlohmann::json fixture = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (fixture.is_discarded()) {
    std::fprintf(stderr, "cannot read %s\n", FILES_FIXTURE);
    return 1;
  }
  doubles::FakeNasProcess nas;
  if (std::string err = nas.Start(); !err.empty()) {
    std::fprintf(stderr, "fake NAS: %s\n", err.c_str());
    return 1;
  }
  if (!nas.SetState(fixture)) {
    std::fprintf(stderr, "fake NAS: the fixture was refused\n");
    return 1;
  }
  gNas = &nas;
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto fake = reporter.medians.find("FakeServesListing");
  auto tool = reporter.medians.find("ListFilesTool");
  if (fake != reporter.medians.end() && tool != reporter.medians.end() && fake->second > 0) {
    std::printf("list_files of %d entries (medians): %.2f ms; the fake alone: %.2f ms; ratio %.2f\n", kEntries,
                tool->second, fake->second, tool->second / fake->second);
  }
  gNas = nullptr;
  benchmark::Shutdown();
  rt::Shutdown();
  return 0;
}
