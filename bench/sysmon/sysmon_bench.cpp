// The system monitor's costs on this machine:
//  - one sampling cycle over the real /proc (read, select, store), CPU time;
//  - the status tools' queries over a database holding a year of samples.
//
// The year database is generated once (about 10 million process rows, one
// transaction) as "sysmon-year.db" in the working directory and reused by
// later runs; delete it to rebuild.
#include "pkg/log/log.h"
#include "service/zuveve/systemmonitor/monitor.h"
#include "service/zuveve/systemmonitor/procfs.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace sm = systemmonitor;
using namespace std::chrono_literals;

// Samples cover the year before this moment (2025-10-17T06:00:00Z).
const sm::Time kYearEnd = sm::Time(std::chrono::seconds(1760680800));
constexpr int kMinutesPerYear = 365 * 24 * 60;
// A cycle stores at most 30 rows (three selections of 10); the selections
// overlap, so a busy NAS stores about 20.
constexpr int kRowsPerCycle = 20;
constexpr const char* kYearDb = "sysmon-year.db";

void Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(m + " in " + sql);
  }
}

int64_t CountRows(sqlite3* db, const char* table) {
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, (std::string("SELECT max(id) FROM ") + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

void GenerateYear(const std::string& path) {
  {
    errors::ErrorPtr err;
    auto m = sm::NewSystemMonitor(path, "/proc", &err);  // the monitor's own layout and indexes
    if (!m) throw std::runtime_error(err->Message());
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (CountRows(db, "loadavg_data") == kMinutesPerYear) {
    sqlite3_close(db);
    return;
  }
  std::fprintf(stderr, "generating a year of samples in %s ...\n", path.c_str());
  auto t0 = std::chrono::steady_clock::now();
  Exec(db, "DELETE FROM loadavg_data");
  Exec(db, "DELETE FROM process_data");
  Exec(db, "PRAGMA cache_size=-262144");
  Exec(db, "BEGIN");
  sqlite3_stmt* load = nullptr;
  sqlite3_stmt* proc = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO loadavg_data (timestamp, load1, load5, load15) VALUES (?, ?, ?, ?)", -1, &load,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, "
                     "cpu_percentage, io_kbs, bundlo_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &proc, nullptr);
  uint64_t rng = 88172645463325252ull;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  const std::string commands[] = {"/usr/local/sbin/nasd --config /etc/config/Ostrel.conf",
                                  "/usr/bin/photo-indexer -w 4", "[kworker/u16:2]", "/sbin/udevd --daemon",
                                  "/usr/local/apache/bin/httpd -k start"};
  for (int minute = kMinutesPerYear - 1; minute >= 0; --minute) {
    std::string ts = encoding::FormatRFC3339UTC(kYearEnd - std::chrono::minutes(minute));
    sqlite3_reset(load);
    sqlite3_bind_text(load, 1, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(load, 2, static_cast<double>(next() % 400) / 100);
    sqlite3_bind_double(load, 3, static_cast<double>(next() % 400) / 100);
    sqlite3_bind_double(load, 4, static_cast<double>(next() % 400) / 100);
    sqlite3_step(load);
    for (int i = 0; i < kRowsPerCycle; ++i) {
      const std::string& cmd = commands[next() % 5];
      sqlite3_reset(proc);
      sqlite3_bind_text(proc, 1, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(proc, 2, static_cast<int64_t>(next() % 32768));
      sqlite3_bind_text(proc, 3, cmd.data(), static_cast<int>(cmd.size()), SQLITE_STATIC);
      sqlite3_bind_int64(proc, 4, static_cast<int64_t>(next() % 10000000));
      sqlite3_bind_int64(proc, 5, static_cast<int64_t>(next() % 2000000));
      sqlite3_bind_int64(proc, 6, static_cast<int64_t>(next() % 100000000000));
      sqlite3_bind_int64(proc, 7, static_cast<int64_t>(next() % 100));
      sqlite3_bind_int64(proc, 8, static_cast<int64_t>(next() % 5000));
      sqlite3_bind_text(proc, 9, i % 3 ? "" : "PhotoStation", -1, SQLITE_STATIC);
      sqlite3_step(proc);
    }
  }
  sqlite3_finalize(load);
  sqlite3_finalize(proc);
  Exec(db, "COMMIT");
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::fprintf(stderr, "generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// One monitor over the year database, shared by the query benchmarks.
sm::SystemMonitor* YearMonitor() {
  static std::shared_ptr<sm::SystemMonitor> m = [] {
    GenerateYear(kYearDb);
    errors::ErrorPtr err;
    auto mon = sm::NewSystemMonitor(kYearDb, "/proc", &err);
    if (!mon) throw std::runtime_error(err->Message());
    return mon;
  }();
  return m.get();
}

// The status tool's default: the minute before the end.
void BM_TopProcessesQuery(benchmark::State& state) {
  auto* m = YearMonitor();
  const int64_t minutes = state.range(0);
  // Ends at the last sample, or mid-year for the second argument.
  const sm::Time end = state.range(1) ? kYearEnd - 24h * 182 : kYearEnd;
  int64_t rows = 0;
  for (auto _ : state) {
    auto a = sm::QueryTopProcesses(minutes, end, m);
    if (a.err) state.SkipWithError(a.err->Message().c_str());
    rows = a.response.Total;
    benchmark::DoNotOptimize(a);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TopProcessesQuery)
    ->ArgNames({"minutes", "midyear"})
    ->Args({1, 0})
    ->Args({60, 0})
    ->Args({24 * 60, 0})
    ->Args({kMinutesPerYear, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kMicrosecond);

// The load tool's default (six hours, one point per 15 minutes) and longer.
void BM_LoadAvgQuery(benchmark::State& state) {
  auto* m = YearMonitor();
  const int64_t minutes = state.range(0);
  int64_t rows = 0;
  for (auto _ : state) {
    auto a = sm::QueryLoadAvg(minutes, kYearEnd, 15, m);
    if (a.err) state.SkipWithError(a.err->Message().c_str());
    rows = a.response.Total;
    benchmark::DoNotOptimize(a);
  }
  state.counters["points"] = static_cast<double>(rows);
}
BENCHMARK(BM_LoadAvgQuery)->ArgName("minutes")->Arg(360)->Arg(7 * 24 * 60)->Unit(benchmark::kMicrosecond);

// One whole sampling cycle on this machine's /proc: read the system and
// every process, select, store. CPU time is what the cycle costs the NAS.
void BM_SamplingCycle(benchmark::State& state) {
  std::string path = fmt::format("sysmon-cycle-{}.db", ::getpid());
  {
    errors::ErrorPtr err;
    auto m = sm::NewMonitor(path, sm::MonitorOptions{}, &err);
    if (!m) {
      state.SkipWithError(err->Message().c_str());
      return;
    }
    m->CollectAndStoreData();  // the first cycle only primes the comparison
    for (auto _ : state) m->CollectAndStoreData();
  }
  std::vector<sm::ProcessInfo> procs;
  (void)sm::TraverseProcessUsages("/proc", &procs);
  state.counters["processes"] = static_cast<double>(procs.size());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_SamplingCycle)->Unit(benchmark::kMillisecond);

// The reading part of a cycle alone.
void BM_ReadProc(benchmark::State& state) {
  for (auto _ : state) {
    sm::SystemStats stats;
    std::vector<sm::ProcessInfo> procs;
    (void)sm::GetSystemStats("/proc", &stats);
    (void)sm::TraverseProcessUsages("/proc", &procs);
    benchmark::DoNotOptimize(procs);
  }
}
BENCHMARK(BM_ReadProc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
