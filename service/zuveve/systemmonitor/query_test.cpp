/*
 * Runs the load and process queries against a real SQLite file and checks windows, thinning, JSON
 * text, row limits, unreadable rows and error wrapping. A Store has NewSystemMonitor set up the
 * database, then inserts rows over a second connection, so the tests choose timestamps and values
 * freely. Most times are offsets from the fixed kT0. Answers carry local times, so tests that
 * compare their text set TZ through ScopedTZ before querying.
 */
#include "service/zuveve/systemmonitor/systemmonitor.h"

#include "pkg/log/log.h"
#include "service/zuveve/systemmonitor/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace systemmonitor {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

// 2025-10-17T06:00:00Z
const Time kT0 = Time(std::chrono::seconds(1760680800));

// Stored times are UTC text whatever zone ScopedTZ has set. The window is compared as text, so
// rows must share this form to be sorted correctly.
std::string Stamp(Time t) { return encoding::FormatRFC3339UTC(t); }

// A database with the monitor's layout, filled through a connection of the
// test's own.
class Store {
 public:
  Store() {
    errors::ErrorPtr err;
    // The monitor comes first because it creates the tables that the inserts on db_ rely on.
    monitor_ = NewSystemMonitor(path_, "/proc", &err);
    EXPECT_NE(monitor_, nullptr);
    sqlite3_open(path_.c_str(), &db_);
  }
  ~Store() { sqlite3_close(db_); }

  SystemMonitor* monitor() { return monitor_.get(); }

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    // ADD_FAILURE marks the test as failed but lets it run on, so msg is still freed on the next
    // line; sqlite3_free accepts null.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << msg << " in " << sql;
    sqlite3_free(msg);
  }
  void Load(Time t, double l1) {
    Exec("INSERT INTO loadavg_data (timestamp, load1, load5, load15) VALUES ('" + Stamp(t) + "', " +
         std::to_string(l1) + ", 2, 3)");
  }
  // One load sample per minute over [from, to].
  void LoadEveryMinute(Time from, Time to) {
    // One transaction for the whole range; otherwise SQLite would commit every insert separately.
    Exec("BEGIN");
    for (Time t = from; t <= to; t += 1min) Load(t, 1);
    Exec("COMMIT");
  }
  // The raw counters are set to 9 and the I/O rate to 7, so an answer built from the wrong column
  // shows up. The time is taken as text to let tests store malformed ones.
  void Process(const std::string& ts, int64_t pid, int64_t cpu_pct, int64_t mem) {
    Exec(fmt::format("INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, "
                     "cpu_percentage, io_kbs, bundlo_name) VALUES ('{}', {}, 'cmd{}', 9, {}, 9, {}, 7, 'B')",
                     ts, pid, pid, mem, cpu_pct));
  }

 private:
  // The order of these members matters: path_ is built from dir_, and destruction runs in reverse,
  // so the monitor is released before the directory object.
  TempDir dir_;
  std::string path_ = dir_.File("zuveve-sysmon.db");
  std::shared_ptr<SystemMonitor> monitor_;
  sqlite3* db_ = nullptr;
};

// Runs a test body with the daemon's zone set to a fixed offset.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before, in which case the destructor removes the variable instead of
  // setting it to an empty string.
  std::optional<std::string> old_;
};

std::vector<std::string> Stamps(const LoadAvgResponse& r) {
  std::vector<std::string> out;
  for (auto& m : r.Metrics) out.push_back(m.Timestamp);
  return out;
}

// Samples lie one minute apart from 03:00 to 07:00, so the hour after kT0 also shows that the end
// bound cuts. An hour thinned by 15 keeps 06:00, 05:45, 05:30, 05:15 and 05:00. With the end at
// 06:00:30 the window starts at 05:00:30, which loses the 05:00 sample and leaves 4. The largest
// minute count reaches back past every sample, and an interval of 60 then keeps 06:00, 05:00,
// 04:00 and 03:00.
TEST(QueryLoadAvgTest, WindowsAndThinning) {
  ScopedTZ utc("UTC0");
  Store s;
  s.LoadEveryMinute(kT0 - 3h, kT0 + 1h);
  struct Case {
    const char* name;
    int64_t minutes;
    Time end;
    int64_t interval;
    size_t total;
    std::string newest, oldest;
  };
  const Case cases[] = {
      {"hour by quarter", 60, kT0, 15, 5, "2025-10-17T06:00:00Z", "2025-10-17T05:00:00Z"},
      {"bounds inclusive, no thinning", 60, kT0, 0, 61, "2025-10-17T06:00:00Z", "2025-10-17T05:00:00Z"},
      {"negative interval keeps all", 10, kT0, -4, 11, "2025-10-17T06:00:00Z", "2025-10-17T05:50:00Z"},
      {"end between samples", 60, kT0 + 30s, 15, 4, "2025-10-17T06:00:00Z", "2025-10-17T05:15:00Z"},
      {"fraction of the end dropped", 0, kT0 + 999ms, 15, 1, "2025-10-17T06:00:00Z", "2025-10-17T06:00:00Z"},
      {"zero minutes: only the end", 0, kT0, 15, 1, "2025-10-17T06:00:00Z", "2025-10-17T06:00:00Z"},
      {"before the first sample", 60, kT0 - 4h, 15, 0, "", ""},
      {"negative minutes", -5, kT0, 15, 0, "", ""},
      {"more minutes than time holds", std::numeric_limits<int64_t>::max(), kT0, 60, 4, "2025-10-17T06:00:00Z",
       "2025-10-17T03:00:00Z"},
      {"interval beyond the window", 60, kT0, std::numeric_limits<int64_t>::max(), 1, "2025-10-17T06:00:00Z",
       "2025-10-17T06:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = QueryLoadAvg(c.minutes, c.end, c.interval, s.monitor());
    // The message is evaluated only when the assertion fails, so a null err is not dereferenced.
    ASSERT_EQ(a.err, nullptr) << a.err->Message();
    EXPECT_EQ(a.response.Total, static_cast<int64_t>(c.total));
    EXPECT_EQ(a.response.Metrics.size(), c.total);
    EXPECT_EQ(a.response.Interval, c.interval);
    // An empty answer has no front or back to look at.
    if (c.total > 0) {
      EXPECT_EQ(a.response.Metrics.front().Timestamp, c.newest);
      EXPECT_EQ(a.response.Metrics.back().Timestamp, c.oldest);
    }
  }
}

// The second sample is 899 s before the first, under the 899.999 s gap, and is dropped. The third
// is 910 s before the first and is kept. The fourth is exactly 900 s before the third, which shows
// that counting restarts at each kept row.
TEST(QueryLoadAvgTest, SamplesJustUnderTheIntervalApartAreNotBothKept) {
  ScopedTZ utc("UTC0");
  Store s;
  s.Load(kT0, 1);
  s.Load(kT0 - 14min - 59s, 2);
  s.Load(kT0 - 15min - 10s, 3);
  s.Load(kT0 - 30min - 10s, 4);
  auto a = QueryLoadAvg(60, kT0, 15, s.monitor());
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(Stamps(a.response), (std::vector<std::string>{"2025-10-17T06:00:00Z", "2025-10-17T05:44:50Z",
                                                           "2025-10-17T05:29:50Z"}));
}

TEST(QueryLoadAvgTest, AnswerJSON) {
  ScopedTZ east("UTC-8");  // POSIX sign: eight hours east of UTC
  Store s;
  s.Load(kT0, 0.5);
  auto a = QueryLoadAvg(5, kT0, 15, s.monitor());
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(a.response)),
            R"({"metrics":[{"timestamp":"2025-10-17T14:00:00+08:00","load_1min":0.5,"load_5min":2,"load_15min":3}],)"
            R"("total":1,"interval":15})");
  // A window one day earlier holds no sample; the metrics must still print as an empty array.
  auto empty = QueryLoadAvg(5, kT0 - 24h, 15, s.monitor());
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(empty.response)), R"({"metrics":[],"total":0,"interval":15})");
}

// Only the sample from 30 seconds ago lies within the last 60 minutes. The direct call at the end
// expects the monitor itself to take the zero time as now and find the same sample.
TEST(QueryLoadAvgTest, AbsentEndMeansNow) {
  Store s;
  Time now = std::chrono::system_clock::now();
  s.Load(now - 30s, 1);
  s.Load(now - 2h, 1);
  auto a = QueryLoadAvg(60, std::nullopt, 0, s.monitor());
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(a.response.Total, 1);
  auto rows = s.monitor()->QueryLoadAvg(1h, encoding::kZeroTime);
  EXPECT_EQ(rows.rows.size(), 1u);
}

TEST(QueryTopProcessesTest, NewestCyclesFirstAtMostHundred) {
  ScopedTZ utc("UTC0");
  Store s;
  s.Exec("BEGIN");
  // Ten cycles of 30 rows make 300, well over the limit of 100. PIDs are offset by 100 per cycle,
  // so they never repeat, and memory equals the inner pid, so no two rows of a cycle tie.
  for (int cycle = 0; cycle < 10; ++cycle) {
    std::string ts = Stamp(kT0 - std::chrono::minutes(cycle));
    for (int pid = 1; pid <= 30; ++pid) s.Process(ts, cycle * 100 + pid, pid % 7, pid);
  }
  s.Exec("COMMIT");
  auto a = QueryTopProcesses(360, kT0, s.monitor());
  ASSERT_EQ(a.err, nullptr);
  ASSERT_EQ(a.response.Total, 100);
  EXPECT_EQ(a.response.Interval, 0);
  const auto& p = a.response.Processes;
  EXPECT_EQ(p.front().Timestamp, "2025-10-17T06:00:00Z");
  EXPECT_EQ(p.back().Timestamp, "2025-10-17T05:57:00Z");  // three whole cycles and 10 rows of the fourth
  for (size_t i = 1; i < p.size(); ++i) {
    // Timestamps can be compared as text here because they all have the same length and the same
    // UTC suffix. Descending keys mean newest cycle first, then highest CPU percentage, then most
    // memory.
    auto key = [](const ProcessMetric& m) { return std::tuple(m.Timestamp, m.CPUUsagePercentage, m.MemoryUsage); };
    EXPECT_GE(key(p[i - 1]), key(p[i])) << "row " << i;
  }
  EXPECT_EQ(p.front().PID, 27);  // the highest percentage (6) with the most memory
  EXPECT_EQ(p.front().Command, "cmd27");
  EXPECT_EQ(p.front().IOUsageKBs, 7);
  EXPECT_EQ(p.front().BundloName, "B");
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(TopProcessesResponse{{p.front()}, 1, 0})),
            R"({"processes":[{"timestamp":"2025-10-17T06:00:00Z","pid":27,"command":"cmd27",)"
            R"("cpu_usage_percentage":6,"memory_usage":27,"io_usage_kbs":7,"bundlo_name":"B"}],"total":1,"interval":0})");
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(TopProcessesResponse{})), R"({"processes":[],"total":0,"interval":0})");
}

TEST(QueryTopProcessesTest, MonitorLimit) {
  Store s;
  for (int pid = 1; pid <= 20; ++pid) s.Process(Stamp(kT0), pid, pid, 0);
  // Limits of 0 and below fall back to 10 rows, 3 is taken as given, and 1000 returns all 20
  // stored rows.
  const std::pair<int64_t, size_t> cases[] = {{0, 10}, {-5, 10}, {3, 3}, {1000, 20}};
  for (auto [limit, want] : cases) {
    auto r = s.monitor()->QueryTopProcesses(1min, kT0, limit);
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.rows.size(), want) << "limit " << limit;
  }
  // The CPU percentage equals the PID in this data, so PID 20 must lead.
  EXPECT_EQ(s.monitor()->QueryTopProcesses(1min, kT0, 3).rows.front().PID, 20);
}

// Stores two readable rows, PIDs 1 and 4, among four that must be left out without failing the
// query. PIDs 2 and 3 fail while the row is read, one for a NULL command and one for text as
// memory; PIDs 5 and 6 fail on their timestamps.
TEST(QueryTopProcessesTest, UnreadableRowsAreSkipped) {
  std::vector<std::string> lines;
  tlog::CaptureForTest(&lines);
  tlog::SetLevel(tlog::Level::Warn);
  Store s;
  std::string ts = Stamp(kT0);
  s.Process(ts, 1, 50, 1);
  s.Exec("INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, "
         "io_kbs, bundlo_name) VALUES ('" + ts + "', 2, NULL, 1, 1, 1, 40, 1, '')");
  s.Exec("INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, "
         "io_kbs, bundlo_name) VALUES ('" + ts + "', 3, 'c', 1, 'lots', 1, 30, 1, '')");
  s.Exec("INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, "
         "io_kbs, bundlo_name) VALUES ('" + ts + "', 4, 'c', 1, '12', 1, 20, 1, '')");
  s.Exec("INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, "
         "io_kbs, bundlo_name) VALUES ('2025-10-17T06:00:00', 5, 'c', 1, 1, 1, 1, 1, '')");
  // X sorts before Z, so this row passes the textual end bound as well, but X is no zone
  // designator and the time cannot be parsed.
  s.Process("2025-10-17T06:00:00X", 6, 1, 1);
  auto a = QueryTopProcesses(1, kT0, s.monitor());
  // Capturing ends before the first ASSERT, which may return early and would leave the logger
  // pointing at a destroyed local vector.
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(tlog::Level::Error);
  ASSERT_EQ(a.err, nullptr);
  std::vector<int64_t> pids;
  for (auto& p : a.response.Processes) pids.push_back(p.PID);
  EXPECT_EQ(pids, (std::vector<int64_t>{1, 4}));  // '12' reads as a number, 'lots' does not
  EXPECT_EQ(a.response.Total, 2);
  int scans = 0;
  for (auto& l : lines) scans += l.find("Error scanning row") != std::string::npos;
  EXPECT_EQ(scans, 2);
  // "2025-10-17T06:00:00" sorts before the window's end text and is in the
  // window, but it is no RFC 3339 time.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Error parsing timestamp '2025-10-17T06:00:00'") != std::string::npos;
  }));
}

// Dropping a table makes the next query on it fail. The expected text shows both layers: the query
// function's prefix, then the monitor's own message. A null monitor must give an error too.
TEST(QueryErrors, FailuresAreWrapped) {
  Store s;
  s.Exec("DROP TABLE loadavg_data");
  auto a = QueryLoadAvg(60, kT0, 15, s.monitor());
  ASSERT_NE(a.err, nullptr);
  EXPECT_EQ(a.err->Message(),
            "error retrieving load average data: error querying load average data: no such table: loadavg_data");
  EXPECT_TRUE(a.response.Metrics.empty());

  s.Exec("DROP TABLE process_data");
  auto p = QueryTopProcesses(60, kT0, s.monitor());
  ASSERT_NE(p.err, nullptr);
  EXPECT_THAT(p.err->Message(), HasSubstr("error retrieving top processes data: error querying process data: "));

  EXPECT_NE(QueryLoadAvg(1, kT0, 1, nullptr).err, nullptr);
  EXPECT_NE(QueryTopProcesses(1, kT0, nullptr).err, nullptr);
}

// Finding no rows is a normal answer: err stays null and the total is 0, for an absent end as well
// as for the zero time.
TEST(QueryErrors, EmptyDatabaseIsNoError) {
  Store s;
  auto a = QueryLoadAvg(360, std::nullopt, 15, s.monitor());
  ASSERT_EQ(a.err, nullptr);
  EXPECT_EQ(a.response.Total, 0);
  auto p = QueryTopProcesses(1, encoding::kZeroTime, s.monitor());
  ASSERT_EQ(p.err, nullptr);
  EXPECT_EQ(p.response.Total, 0);
}

}  // namespace
}  // namespace systemmonitor
