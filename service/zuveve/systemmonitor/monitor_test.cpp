/*
 * Runs a monitor over a /proc tree and reads the SQLite file back through a separate connection,
 * so the checks see what was stored and not what the monitor says it stored. Where figures matter,
 * cycles are run by hand on a fake clock that moves by a known step between them, which makes
 * percentages and rates exact. The lifecycle tests start the sampling task with a short real
 * interval instead, and watch rows arrive, then stop arriving, and queries fail once the database
 * is closed. The remaining tests cover table layout, file modes, opening failures and reopening an
 * existing file.
 */
#include "service/zuveve/systemmonitor/monitor.h"

#include "pkg/log/log.h"
#include "service/zuveve/systemmonitor/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace systemmonitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeProc;
using testing::FakeProcess;
using testing::TempDir;
using Row = std::vector<std::string>;

// Rows of a query on a connection of its own, NULL as "NULL".
std::vector<Row> Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Read-only without the create flag: a wrong path ends as a reported failure at the prepare step
  // and leaves no new empty database behind.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::vector<Row> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  }
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto* t = sqlite3_column_text(st, i);
      // SQLite owns the text and may free it at the next step or at finalize, so it is copied into
      // the row here. A null pointer stands for SQL NULL.
      r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(r));
  }
  // The statement goes before the connection: sqlite3_close refuses to close while a statement is
  // still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

size_t Count(const std::string& path, const std::string& table) {
  // An aggregate without GROUP BY gives one row even for an empty table, hence [0][0]. The table
  // name is pasted into the SQL, so pass literals.
  return std::stoul(Query(path, "SELECT count(*) FROM " + table)[0][0]);
}

// Hands out both clocks as one value under a mutex, so a reader never gets the wall time of one
// step with the monotonic time of another.
class FakeClock {
 public:
  Instant Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mu_);
    // Both clocks move by the same amount; stored timestamps and the seconds used for rates
    // therefore agree.
    now_.wall += d;
    now_.mono += d;
  }

 private:
  std::mutex mu_;
  // 2025-10-17T03:21:39Z
  Instant now_{Time(std::chrono::seconds(1760671299)), std::chrono::steady_clock::time_point(std::chrono::hours(1))};
};

// A monitor with everything it depends on. Member order matters: db_path is built from dir, and
// monitor comes last so that it is destroyed first, while the clock and the folders it uses still
// exist.
struct Sampled {
  TempDir dir;
  FakeProc proc;
  FakeClock clock;
  std::string db_path = dir.File("zuveve-sysmon.db");
  std::shared_ptr<Monitor> monitor;

  Sampled() {
    MonitorOptions o;
    o.proc_root = proc.root();
    // The callback keeps the address of this object, so a Sampled must stay where it was built and
    // not be copied or moved.
    o.now = [this] { return clock.Now(); };
    errors::ErrorPtr err;
    monitor = NewMonitor(db_path, o, &err);
    // The streamed message is evaluated only when the check fails, that is when err is set, so the
    // null case is never dereferenced.
    EXPECT_EQ(err, nullptr) << err->Message();
  }
};

TEST(NewSystemMonitor, CreatesTheStoredLayout) {
  TempDir dir;
  std::string path = dir.File("zuveve-sysmon.db");
  errors::ErrorPtr err;
  auto m = NewSystemMonitor(path, "/proc", &err);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(err, nullptr);

  auto columns = [&](const char* table) {
    std::vector<std::string> out;
    // table_info gives cid, name, type and further columns; 1 and 2 are the name and the declared
    // type.
    for (auto& r : Query(path, std::string("PRAGMA table_info(") + table + ")")) out.push_back(r[1] + " " + r[2]);
    return out;
  };
  EXPECT_THAT(columns("process_data"),
              ElementsAre("id INTEGER", "timestamp TEXT", "pid INTEGER", "command TEXT", "cpu_usage INTEGER",
                          "memory_usage INTEGER", "io_usage INTEGER", "cpu_percentage INTEGER", "io_kbs INTEGER",
                          "bundlo_name TEXT"));
  EXPECT_THAT(columns("loadavg_data"),
              ElementsAre("id INTEGER", "timestamp TEXT", "load1 REAL", "load5 REAL", "load15 REAL"));
  // WAL mode is recorded in the file itself, which is why a new connection can see it.
  EXPECT_EQ(Query(path, "PRAGMA journal_mode")[0][0], "wal");
  auto idx = Query(path, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
  EXPECT_EQ(idx, (std::vector<Row>{{"idx_loadavg_data_timestamp"}, {"idx_process_data_timestamp"}}));
  // The window queries use the index instead of scanning the table.
  auto plan = Query(path,
                    "EXPLAIN QUERY PLAN SELECT timestamp FROM process_data WHERE timestamp BETWEEN 'a' AND 'b' "
                    "ORDER BY timestamp DESC, cpu_percentage DESC, memory_usage DESC LIMIT 100");
  // Column 3 of a query plan row is its readable detail text.
  EXPECT_THAT(plan.at(0).at(3), HasSubstr("idx_process_data_timestamp"));
}

// The samples name every process of the machine: the file and its side
// files are the daemon's own, whatever umask it was started with.
TEST(NewSystemMonitor, FilesAreOwnerOnly) {
  // Neither mask removes the read bits of group and others, so 0600 cannot be a side effect of the
  // umask.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    mode_t old = ::umask(mask);
    {
      // The -wal and -shm files exist while a connection is open and normally vanish with the last
      // one, so they are examined inside the scope of the monitor.
      Sampled s;
      s.monitor->CollectAndStoreData();
      for (const std::string& f : {s.db_path, s.db_path + "-wal", s.db_path + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " umask " << mask;
      }
    }
    ::umask(old);
  }
}

TEST(NewSystemMonitor, OpeningFailures) {
  TempDir dir;
  std::string junk = dir.File("junk.db");
  testing::WriteFile(junk, std::string(8192, 'x'));
  struct Case {
    std::string path;
    const char* error;
  };
  // SQLite reads the file lazily: a missing folder already fails the open, while 8192 bytes of 'x'
  // open without complaint and are rejected only by the first statement that looks at the header,
  // the WAL switch.
  const Case cases[] = {
      {dir.File("missing/folder/zuveve-sysmon.db"), "error opening database: "},
      {junk, "error enabling WAL mode: "},
  };
  for (const Case& c : cases) {
    errors::ErrorPtr err;
    EXPECT_EQ(NewSystemMonitor(c.path, "/proc", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Message(), StartsWith(c.error));
  }
}

// A file left by a build that made no indexes: adding them needs a write,
// which another writer's lock (or a full disk) refuses. The samples stay
// reachable, and a later start adds the indexes.
TEST(NewSystemMonitor, FileWithoutIndexesOpensWhileAnotherWriterHoldsTheLock) {
  TempDir dir;
  std::string path = dir.File("zuveve-sysmon.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Closes the connection, and with it the lock, even when a failed ASSERT leaves the test early.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
  sqlite3* other = holder.get();
  // Each INSERT commits by itself before BEGIN IMMEDIATE takes the write lock, which then stays
  // held. In WAL mode other connections can still read the two committed rows.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE process_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT, pid INTEGER,"
                         " command TEXT, cpu_usage INTEGER, memory_usage INTEGER, io_usage INTEGER,"
                         " cpu_percentage INTEGER, io_kbs INTEGER, bundlo_name TEXT);"
                         "CREATE TABLE loadavg_data (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT, load1 REAL,"
                         " load5 REAL, load15 REAL);"
                         "INSERT INTO loadavg_data (timestamp, load1, load5, load15)"
                         " VALUES ('2025-10-17T03:20:00Z', 1.5, 1, 0.5);"
                         "INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage,"
                         " cpu_percentage, io_kbs, bundlo_name)"
                         " VALUES ('2025-10-17T03:20:00Z', 7, 'app', 1, 2, 3, 4, 5, '');"
                         "BEGIN IMMEDIATE;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);

  const Time end(std::chrono::seconds(1760671299));  // 2025-10-17T03:21:39Z
  {
    errors::ErrorPtr err;
    auto m = NewSystemMonitor(path, "/proc", &err);
    ASSERT_NE(m, nullptr) << err->Message();
    // The window runs from 02:21:39 to 03:21:39, so the rows stamped 03:20:00 lie inside it.
    auto load = m->QueryLoadAvg(std::chrono::hours(1), end);
    EXPECT_EQ(load.err, nullptr);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].Load1, 1.5);
    auto top = m->QueryTopProcesses(std::chrono::hours(1), end, 100);
    EXPECT_EQ(top.err, nullptr);
    ASSERT_EQ(top.rows.size(), 1u);
    EXPECT_EQ(top.rows[0].Command, "app");
  }

  // Ends the transaction and so frees the write lock; the next open can then create the indexes.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  holder.reset();
  errors::ErrorPtr err;
  ASSERT_NE(NewSystemMonitor(path, "/proc", &err), nullptr);
  auto idx = Query(path, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
  EXPECT_EQ(idx, (std::vector<Row>{{"idx_loadavg_data_timestamp"}, {"idx_process_data_timestamp"}}));
}

TEST(NewSystemMonitor, SamplesCarryOverToTheNextMonitor) {
  Sampled s;
  s.monitor->CollectAndStoreData();
  // Drops the only reference, so the first monitor is gone before the second opens the file.
  s.monitor.reset();
  errors::ErrorPtr err;
  auto again = NewSystemMonitor(s.db_path, s.proc.root(), &err);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Count(s.db_path, "loadavg_data"), 1u);
  // The window ends at the fake time, the very second of the stored row, so this also pins the end
  // as inclusive.
  EXPECT_EQ(again->QueryLoadAvg(std::chrono::hours(1), s.clock.Now().wall).rows.size(), 1u);
}

// CPU share and I/O rate are differences between two cycles. The first cycle has nothing to
// compare with and stores no process rows.
TEST(Cycle, FirstStoresLoadOnlySecondStoresSelection) {
  Sampled s;
  // The explicit length keeps the embedded NULs, which a plain literal would cut at the first one:
  // 10 + 1 + 6 + 1 = 18.
  s.proc.Set({.pid = 1, .cmdline = std::string("/sbin/init\0splash\0", 18), .utime = 100, .rss_kb = 4000,
              .rchar = 1000, .environ = std::string("PATH=/bin\0", 10)});
  s.proc.Set({.pid = 2, .cmdline = "", .name = "kthreadd", .utime = 5});
  s.proc.Set({.pid = 3, .cmdline = "app", .utime = 10, .rss_kb = 100,
              .environ = std::string("VELTRA_BUNDLO=Notes\0", 20)});
  // Has by far the largest memory but no io file, so reading it fails and it must be absent from
  // the stored rows.
  s.proc.Set({.pid = 4, .cmdline = "secret", .rss_kb = 999999, .has_io = false});

  s.monitor->CollectAndStoreData();
  EXPECT_EQ(Count(s.db_path, "loadavg_data"), 1u);
  EXPECT_EQ(Count(s.db_path, "process_data"), 0u);

  s.clock.Advance(std::chrono::seconds(60));
  s.proc.SetSystem(1000 + 600, "1.50 1.00 0.50 1/2 3\n");
  // 60 more ticks of 600 make 10 percent. 5,000,000 bytes over 60 s are 83,333 per second, or 81
  // when divided by 1024 and cut to an integer.
  s.proc.Set({.pid = 1, .cmdline = std::string("/sbin/init\0splash\0", 18), .utime = 160, .rss_kb = 4000,
              .rchar = 1000 + 5'000'000, .environ = std::string("PATH=/bin\0", 10)});
  s.proc.Set({.pid = 5, .cmdline = "newcomer", .utime = 30, .rss_kb = 50});
  s.monitor->CollectAndStoreData();

  auto load = Query(s.db_path, "SELECT timestamp, load1, load5, load15 FROM loadavg_data ORDER BY id");
  // SQLite turns REAL values into text with a decimal point and no padding, so 1.00 comes back as
  // 1.0 and 0.30 as 0.3.
  EXPECT_EQ(load, (std::vector<Row>{{"2025-10-17T03:21:39Z", "0.52", "0.41", "0.3"},
                                    {"2025-10-17T03:22:39Z", "1.5", "1.0", "0.5"}}));
  auto rows = Query(s.db_path,
                    "SELECT timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, io_kbs, "
                    "bundlo_name FROM process_data ORDER BY pid");
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"2025-10-17T03:22:39Z", "1", "/sbin/init splash", "160", "4000", "5001000", "10", "81", ""},
                      {"2025-10-17T03:22:39Z", "2", "kthreadd", "5", "0", "0", "0", "0", ""},
                      {"2025-10-17T03:22:39Z", "3", "app", "10", "100", "0", "0", "0", "Notes"},
                      // new since the last cycle: its whole 30 ticks of the 600
                      {"2025-10-17T03:22:39Z", "5", "newcomer", "30", "50", "0", "5", "0", ""},
                  }));
}

TEST(Cycle, UnreadableLoadKeepsThePreviousState) {
  Sampled s;
  s.proc.Set({.pid = 1, .cmdline = "a", .rss_kb = 1, .rchar = 0});
  s.monitor->CollectAndStoreData();  // 03:21:39

  s.clock.Advance(std::chrono::seconds(60));
  // The first field is no number, so reading the system counters fails and the cycle ends without
  // storing or replacing anything.
  s.proc.Write("loadavg", "garbage 1 2\n");
  s.monitor->CollectAndStoreData();  // stores nothing
  EXPECT_EQ(Count(s.db_path, "loadavg_data"), 1u);
  EXPECT_EQ(Count(s.db_path, "process_data"), 0u);

  s.clock.Advance(std::chrono::seconds(60));
  s.proc.SetSystem(2000);
  // 100 of 1000 ticks are 10 percent, and 122,880 bytes over 120 s are 1 kB per second. Had the
  // failed cycle moved the starting point, the divisor would be 60 s and the rate 2.
  s.proc.Set({.pid = 1, .cmdline = "a", .utime = 100, .rss_kb = 1, .rchar = 120 << 10});
  s.monitor->CollectAndStoreData();
  // Differences span both intervals: 120 s and 1000 ticks.
  EXPECT_EQ(Query(s.db_path, "SELECT timestamp, cpu_percentage, io_kbs FROM process_data"),
            (std::vector<Row>{{"2025-10-17T03:23:39Z", "10", "1"}}));
}

TEST(Cycle, RunsOnTheRealProc) {
  TempDir dir;
  std::string path = dir.File("real.db");
  errors::ErrorPtr err;
  auto m = NewMonitor(path, MonitorOptions{}, &err);
  ASSERT_NE(m, nullptr);
  m->CollectAndStoreData();
  m->CollectAndStoreData();
  auto load = Query(path, "SELECT timestamp FROM loadavg_data ORDER BY id");
  ASSERT_EQ(load.size(), 2u);
  auto rows = Query(path, "SELECT timestamp, pid FROM process_data");
  // At least one row is expected because the test process can read itself; 30 is the most that one
  // cycle may store here.
  ASSERT_GE(rows.size(), 1u);
  ASSERT_LE(rows.size(), 30u);
  // Only the second cycle stores processes, and its rows share the timestamp of its load row.
  for (auto& r : rows) EXPECT_EQ(r[0], load[1][0]);
  EXPECT_THAT(load[1][0], ::testing::EndsWith("Z"));
}

TEST(Lifecycle, StartSamplesUntilStopThenQueriesFail) {
  std::vector<std::string> lines;
  // Log lines go into this vector until the capture is switched off below, so it has to outlive
  // that point.
  tlog::CaptureForTest(&lines);
  tlog::SetLevel(tlog::Level::Info);
  TempDir dir;
  FakeProc proc;
  proc.Set({.pid = 1, .cmdline = "a", .rss_kb = 1});
  MonitorOptions o;
  o.proc_root = proc.root();
  o.interval = std::chrono::milliseconds(20);
  errors::ErrorPtr err;
  auto m = NewMonitor(dir.File("s.db"), o, &err);
  ASSERT_NE(m, nullptr);

  EXPECT_EQ(m->Stop(), nullptr);  // not running: nothing happens, database stays open
  EXPECT_EQ(m->QueryLoadAvg(std::chrono::hours(1), encoding::kZeroTime).err, nullptr);

  EXPECT_EQ(m->Start(), nullptr);
  EXPECT_EQ(m->Start(), nullptr);  // already running
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls the stored rows instead of sleeping a fixed time: normally done after a few 20 ms
  // intervals, with 30 s allowed for a loaded machine.
  while (Count(dir.File("s.db"), "loadavg_data") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(Count(dir.File("s.db"), "loadavg_data"), 3u);
  EXPECT_EQ(m->Stop(), nullptr);
  size_t stored = Count(dir.File("s.db"), "loadavg_data");
  // Five intervals long, enough for a task that was still running to add a row.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Count(dir.File("s.db"), "loadavg_data"), stored);  // nothing after Stop

  auto q = m->QueryLoadAvg(std::chrono::hours(1), encoding::kZeroTime);
  ASSERT_NE(q.err, nullptr);
  EXPECT_EQ(q.err->Message(), "error querying load average data: database is closed");
  auto p = m->QueryTopProcesses(std::chrono::hours(1), encoding::kZeroTime, 10);
  ASSERT_NE(p.err, nullptr);
  EXPECT_EQ(p.err->Message(), "error querying process data: database is closed");
  EXPECT_EQ(m->Stop(), nullptr);
  EXPECT_EQ(m->Start(), nullptr);  // a stopped monitor stays stopped
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(Count(dir.File("s.db"), "loadavg_data"), stored);

  // Capture ends before the lines are searched, and the global log settings are changed back for
  // later tests.
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(tlog::Level::Error);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find("module=systemmonitor") != std::string::npos;
    });
  };
  EXPECT_TRUE(has("System monitor started, collecting data every 20ms"));
  EXPECT_TRUE(has("System monitor stopped"));
}

// Four readers query without pause while the task samples every millisecond, so Stop has to close
// the database in the middle of their work.
TEST(Lifecycle, StopWaitsForQueriesInFlight) {
  TempDir dir;
  FakeProc proc;
  for (int pid = 1; pid <= 40; ++pid) proc.Set({.pid = pid, .cmdline = "p", .utime = 1, .rss_kb = 1});
  MonitorOptions o;
  o.proc_root = proc.root();
  o.interval = std::chrono::milliseconds(1);
  errors::ErrorPtr err;
  auto m = NewMonitor(dir.File("s.db"), o, &err);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Start(), nullptr);
  std::atomic<bool> closed_seen{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // The bound lets the test end even if the database never closes; closed_seen then stays
      // false and the last check fails.
      for (int n = 0; n < 100000; ++n) {
        auto r = m->QueryTopProcesses(std::chrono::hours(1), encoding::kZeroTime, 100);
        auto l = m->QueryLoadAvg(std::chrono::hours(1), encoding::kZeroTime);
        if (r.err || l.err) {
          // The only failure a reader may see is the closed database.
          EXPECT_THAT(r.err ? r.err->Message() : l.err->Message(), HasSubstr("database is closed"));
          closed_seen = true;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT and not ASSERT while the readers run: an early return would destroy joinable threads,
  // which terminates the program.
  EXPECT_EQ(m->Stop(), nullptr);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(closed_seen);
}

}  // namespace
}  // namespace systemmonitor
