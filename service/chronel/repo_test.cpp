/*
 * Runs the event-log store against real database files in temporary directories and checks what
 * reaches the disk as well as what comes back. Events mostly go in through AddLog and are read
 * back through ListLogs or a cursor, while RawDB opens the same file on a connection of its own to
 * inspect or prepare what the interface does not expose. The retention tests fill the table
 * through that second connection, make one insertion to start a trim, and call WaitRetention
 * before they count, since the trim runs on the worker pool. The listing tests share six fixed
 * events and expect ListLogs and OpenListing to agree on each filter. The last tests cover
 * parallel use and the snapshot a cursor holds.
 */
#include "service/chronel/repo.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "tests/support/chronel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace chronel {
namespace {

using testing::RawDB;
using testing::TempDir;
using namespace std::chrono;

// Throws on a text that does not parse, so a typo in a test's literal fails that test instead of
// reading an empty result.
Time At(const std::string& rfc3339) {
  auto t = encoding::ParseRFC3339(rfc3339);
  if (!t) throw std::runtime_error("bad time " + rfc3339);
  return *t;
}

// Throws instead of using ASSERT_*, because those macros return from the enclosing function
// without a value and so need a void one. The store's own error text goes into the exception.
std::unique_ptr<LogRepository> Open(const std::string& path) {
  errors::ErrorPtr err;
  auto repo = OpenRepo(path, &err);
  if (!repo) throw std::runtime_error("open: " + (err ? err->Message() : std::string("?")));
  return repo;
}

// The file is read by the diagnostic report and by earlier and later runs:
// the layout and the time text are part of the contract.
TEST(RepoTest, StoresTheFixedRowLayoutAndUTCTimeText) {
  TempDir dir;
  std::string db = dir / "tessel-log.db";
  auto repo = Open(db);

  struct Case {
    std::string given;     // the event's time as the caller had it
    std::string stored;    // the created_at text
  };
  // Each case ends up in UTC: 11:21:39.5 at +08:00 loses eight hours and becomes 03:21:39.5, and
  // 22:21:39 at -05:00 gains five and moves to the next day. The fraction keeps up to nine digits
  // but drops trailing zeros (.120 becomes .12), and a whole second has no point at all.
  const Case cases[] = {
      {"2025-10-17T11:21:39.5+08:00", "2025-10-17 03:21:39.5+00:00"},
      {"2025-10-17T03:21:39Z", "2025-10-17 03:21:39+00:00"},
      {"2025-10-16T22:21:39.123456789-05:00", "2025-10-17 03:21:39.123456789+00:00"},
      {"2025-10-17T03:21:39.120Z", "2025-10-17 03:21:39.12+00:00"},
  };
  for (const auto& c : cases) {
    // The content carries both kinds of quote, so a value pasted into the SQL text rather than
    // bound would break the statement or change the row.
    Log ev{At(c.given), "warning", "security", "mcp", "admin", "10.0.0.5", "IP 10.0.0.5 it's \"quoted\"", 200};
    ASSERT_EQ(repo->AddLog(ev), nullptr) << c.given;
  }

  RawDB raw(db);
  auto cols = raw.Query("SELECT name, lower(type), pk FROM pragma_table_info('logs') ORDER BY cid");
  const std::vector<std::vector<std::string>> want_cols = {
      {"created_at", "datetime", "0"}, {"severity", "text", "0"},    {"category", "text", "0"},
      {"origin", "text", "0"},         {"user", "text", "0"},        {"user_origin", "text", "0"},
      {"content", "text", "0"},        {"log_type", "integer", "0"},
  };
  EXPECT_EQ(cols, want_cols);
  // Compares the whole list, so a second index fails the test just as a missing one does.
  EXPECT_EQ(raw.Query("SELECT name FROM pragma_index_list('logs')"),
            (std::vector<std::vector<std::string>>{{"idx_logs_created_at"}}));
  EXPECT_EQ(raw.Query("PRAGMA journal_mode")[0][0], "wal");
  // SQLite normally removes the side files when the last connection closes, so they are looked for
  // while the store is still open.
  EXPECT_TRUE(std::filesystem::exists(db + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(db + "-shm"));

  auto rows = raw.Query("SELECT * FROM logs");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], cases[i].stored);
    EXPECT_EQ(rows[i], (std::vector<std::string>{cases[i].stored, "warning", "security", "mcp", "admin", "10.0.0.5",
                                                 "IP 10.0.0.5 it's \"quoted\"", "200"}));
  }
  // The query helper hands back text, so "200" above would look the same for a text value; typeof
  // tells the stored type.
  EXPECT_EQ(raw.Query("SELECT typeof(log_type) FROM logs LIMIT 1")[0][0], "integer");

  // Listed back with the instant intact.
  auto page = repo->ListLogs({});
  ASSERT_EQ(page.err, nullptr);
  ASSERT_EQ(page.logs.size(), std::size(cases));
  // Compares instants, not texts: the case given at +08:00 has to equal the time read back from
  // its UTC form. The third case does the same for nine fractional digits.
  EXPECT_EQ(page.logs[0].created_at, At(cases[0].given));
  EXPECT_EQ(page.logs[2].created_at, At(cases[2].given));
}

TEST(RepoTest, ReopeningKeepsEarlierRows) {
  TempDir dir;
  std::string db = dir / "tessel-log.db";
  {
    // The inner scope closes the first store before the file is opened again, so the second one
    // finds only what was left on disk.
    auto repo = Open(db);
    ASSERT_EQ(repo->AddLog({At("2025-01-01T00:00:00Z"), "info", "system", "system", "", "", "first run", 0}), nullptr);
  }
  auto repo = Open(db);
  ASSERT_EQ(repo->AddLog({At("2025-01-02T00:00:00Z"), "info", "system", "system", "", "", "second run", 0}), nullptr);
  auto page = repo->ListLogs({.order = "created_at asc"});
  ASSERT_EQ(page.total, 2);
  EXPECT_EQ(page.logs[0].content, "first run");
}

// The events name users and their addresses: the file and its side files
// are the daemon's own, whatever umask it was started with.
TEST(RepoTest, FilesAreOwnerOnly) {
  // Neither mask can produce 0600 by itself: under 022 a file created with 0666 comes out as 0644,
  // and under 0 it stays 0666. The mask is set before the store is opened because it acts at the
  // moment a file is created.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    mode_t old = ::umask(mask);
    TempDir dir;
    std::string db = dir / "tessel-log.db";
    {
      auto repo = Open(db);
      // A write makes sure that the write-ahead files exist before their modes are read.
      ASSERT_EQ(repo->AddLog({Time{}, "info", "system", "system", "", "", "started", 0}), nullptr);
      for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " umask " << mask;
      }
    }
    ::umask(old);
  }
}

TEST(RepoTest, OpenFailsOnAFileThatIsNoDatabase) {
  TempDir dir;
  std::ofstream(dir / "tessel-log.db") << "this is not a database, just text long enough to be read as a header";
  errors::ErrorPtr err;
  EXPECT_EQ(OpenRepo(dir / "tessel-log.db", &err), nullptr);
  EXPECT_NE(err, nullptr);
  // Cleared so that the error of the first open cannot satisfy the check of the second.
  err = nullptr;
  // A missing file is created, but a missing parent directory is not.
  EXPECT_EQ(OpenRepo(dir / "missing/dir/tessel-log.db", &err), nullptr);
  EXPECT_NE(err, nullptr);
}

// Captures the log lines, because the excess a trim counted shows up only there. The trim runs on
// a worker, so the tests look at lines_ after WaitRetention has returned.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tlog::SetLevel(tlog::Level::Info);
    tlog::CaptureForTest(&lines_);
  }
  void TearDown() override {
    // The logger holds a pointer to lines_, so it has to let go before the fixture is destroyed.
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
  }

  // n rows one second apart from 2020-01-01; the oldest `tied` rows share
  // one time. One statement, so one transaction.
  static void Fill(RawDB& raw, long n, long tied = 0) {
    // The recursive query yields i from 0 to n-1, and max() lifts the first `tied` rows to one
    // shared second. With tied = 60, rows 0 to 59 get 00:00:59 and row 60 gets 00:01:00; with tied
    // = 0 the bound is -1 and each row keeps its own second. The appended '+00:00' gives the same
    // text form as the store writes, which the ordering by created_at depends on.
    raw.Exec(
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO logs SELECT strftime('%Y-%m-%d %H:%M:%S', 1577836800 + max(i, " + std::to_string(tied - 1) +
        "), 'unixepoch') || '+00:00', 'info', 'mcp', 'mcp', 'u', '', 'row ' || i, 0 FROM c");
  }

  bool Logged(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  std::vector<std::string> lines_;
};

// The check belongs before the insertion that starts it: that row is
// neither counted nor trimmed, though the trim runs after it.
TEST_F(RetentionTest, TrimsToTheNewestRowsAtTheBoundary) {
  struct Case {
    const char* name;
    long rows;           // before the insertion
    long tied;           // oldest rows sharing one time
    long long after;     // rows once the trim has run
    const char* logged;  // expected log text, "" for none
    long long first_kept;  // index of the oldest kept filler row
  };
  // The newest 100000 of the earlier rows stay and the new row comes on top: 100050 rows lose 50
  // and end at 100001. The trim cuts by time, so rows sharing the boundary time go together: with
  // 60 tied rows and an excess of 50, all 60 are deleted, leaving 99990 + 1 = 99991. The log still
  // says 50, since it reports the excess counted and not the rows removed.
  const Case cases[] = {
      {"over by 50", 100050, 0, 100001, "delete 50 logs", 50},
      {"ties at the boundary go too", 100050, 60, 99991, "delete 50 logs", 60},
      {"one over", 100001, 0, 100001, "delete 1 logs", 1},
      {"exactly the limit", 100000, 0, 100001, "find rows to delete, err:", 0},
      {"below the limit", 99999, 0, 100000, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    TempDir dir;
    std::string db = dir / "tessel-log.db";
    auto repo = Open(db);
    RawDB raw(db);
    // Rows written through the raw connection do not advance the store's insertion counter, so the
    // AddLog below is insertion 1 and starts a trim.
    Fill(raw, c.rows, c.tied);
    ASSERT_EQ(raw.Count(), c.rows);

    ASSERT_EQ(repo->AddLog({system_clock::now(), "info", "system", "system", "", "", "newest", 0}), nullptr);
    // Without this wait the counts below would race with the trim on the worker pool.
    repo->WaitRetention();
    EXPECT_EQ(raw.Count(), c.after);
    EXPECT_EQ(raw.Count("WHERE content = 'newest'"), 1);
    // The pattern leaves out the row named 'newest', and rowid settles the order among rows with
    // the same time.
    EXPECT_EQ(raw.Query("SELECT content FROM logs WHERE content LIKE 'row %' ORDER BY created_at, rowid LIMIT 1")[0][0],
              "row " + std::to_string(c.first_kept));
    if (*c.logged) {
      EXPECT_TRUE(Logged(c.logged));
    } else {
      EXPECT_FALSE(Logged("delete")) << "nothing is counted as excess";
      EXPECT_FALSE(Logged("err:"));
    }
  }
}

TEST_F(RetentionTest, ChecksOnlyOnEveryHundredthInsertion) {
  TempDir dir;
  std::string db = dir / "tessel-log.db";
  auto repo = Open(db);
  RawDB raw(db);
  Fill(raw, 100050);
  Log ev{system_clock::now(), "info", "system", "system", "", "", "x", 0};
  ASSERT_EQ(repo->AddLog(ev), nullptr);  // insertion 1: checks
  repo->WaitRetention();
  ASSERT_EQ(raw.Count(), 100001);
  // These 99 insertions raise the count from 100001 to 100100. Insertion 101 then finds an excess
  // of 100, and its own row brings the trimmed table back to 100001.
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(repo->AddLog(ev), nullptr);  // 2..100: no check
  repo->WaitRetention();
  EXPECT_EQ(raw.Count(), 100100);
  ASSERT_EQ(repo->AddLog(ev), nullptr);  // insertion 101: checks again
  repo->WaitRetention();
  EXPECT_EQ(raw.Count(), 100001);
  EXPECT_TRUE(Logged("delete 100 logs"));
}

// The insertion that starts a trim does not wait for it: with every worker
// busy the trim cannot run, and the insertion still returns. The rows that
// come in while the trim waits are neither counted nor trimmed by it.
TEST_F(RetentionTest, InsertionDoesNotWaitForTheTrim) {
  TempDir dir;
  std::string db = dir / "tessel-log.db";
  auto repo = Open(db);
  RawDB raw(db);
  Fill(raw, 100050);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  // One blocking job per worker thread occupies the whole pool. Waiting until `busy` reaches the
  // thread count proves that each job is running and not just queued, so no worker is left for the
  // trim.
  for (int i = 0; i < rt::kWorkerThreads; ++i) {
    boost::asio::post(rt::Workers(), [released, &busy] {
      ++busy;
      released.wait();
    });
  }
  while (busy.load() < rt::kWorkerThreads) std::this_thread::yield();
  // Only the first of the five starts a trim. The table grows to 100055 while the trim is held
  // back, and then loses the 50 rows that were in excess before the first insertion.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(repo->AddLog({system_clock::now(), "info", "system", "system", "", "", "x", 0}), nullptr);
  }
  EXPECT_EQ(raw.Count(), 100055);
  release.set_value();
  repo->WaitRetention();
  EXPECT_EQ(raw.Count(), 100005);
  EXPECT_EQ(raw.Count("WHERE content = 'x'"), 5);
  EXPECT_TRUE(Logged("delete 50 logs"));
}

// A database of an earlier run, without the index, gets it on open and
// keeps its rows.
TEST(RepoTest, EarlierFilesGetTheIndex) {
  TempDir dir;
  std::string db = dir / "tessel-log.db";
  {
    // Builds the table by hand without an index, and closes the connection at the end of the scope
    // so that the store opens a finished file.
    RawDB raw(db);
    raw.Exec("CREATE TABLE `logs` (`created_at` datetime,`severity` text,`category` text,`origin` text,`user` text,"
             "`user_origin` text,`content` text,`log_type` integer)");
    raw.Exec("INSERT INTO logs VALUES ('2025-10-17 03:21:39+00:00','info','mcp','mcp','u','','old',0)");
  }
  auto repo = Open(db);
  RawDB raw(db);
  EXPECT_EQ(raw.Query("SELECT name FROM pragma_index_list('logs')"),
            (std::vector<std::vector<std::string>>{{"idx_logs_created_at"}}));
  auto page = repo->ListLogs({});
  ASSERT_EQ(page.err, nullptr);
  ASSERT_EQ(page.logs.size(), 1u);
  EXPECT_EQ(page.logs[0].content, "old");
}

// Holds six events, one per second, whose severities, categories, users and contents overlap
// enough for each filter to pick a different subset. repo_ is declared after dir_, so it is
// destroyed first and the store closes before its directory object goes.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = Open(dir_ / "tessel-log.db");
    const Log events[] = {
        {At("2025-10-17T00:00:00Z"), "info", "system", "system", "", "", "Service started", 0},
        {At("2025-10-17T00:00:01Z"), "warning", "security", "mcp", "system", "10.0.0.7", "IP 10.0.0.7 blacklisted", 200},
        {At("2025-10-17T00:00:02Z"), "error", "mcp", "mcp", "admin", "", "tool abc failed", 0},
        {At("2025-10-17T00:00:03Z"), "notice", "mcp", "mcp", "admin", "", "error notify", 0},
        {At("2025-10-17T00:00:04Z"), "info", "mcp", "mcp", "bob", "", "tool ABC called by O'Brien", 0},
        {At("2025-10-17T00:00:05.5Z"), "info", "security", "settings", "admin", "", "50% done", 100},
    };
    for (const auto& e : events) ASSERT_EQ(repo_->AddLog(e), nullptr);
  }

  // Events named by their seconds digit, in listing order.
  static std::vector<int> Seconds(const ListResult& r) {
    std::vector<int> out;
    for (const auto& l : r.logs) {
      // The cast truncates, so the event at 5.5 seconds is named 5.
      out.push_back(static_cast<int>(duration_cast<seconds>(l.created_at - At("2025-10-17T00:00:00Z")).count()));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<LogRepository> repo_;
};

TEST_F(ListTest, FiltersPagesAndOrders) {
  // `total` counts the rows that match the filter regardless of the page, so it stays 6 where
  // limit or offset shortens `want`.
  struct Case {
    const char* name;
    ListLogOption opt;
    std::vector<int> want;
    int64_t total;
  };
  const std::string desc = "created_at desc";
  // Some expectations are easy to misread. A severity is compared as a whole, so "error,info"
  // matches nothing. `since` is inclusive, and it compares as text: "05.25" sorts before "05.5",
  // which keeps event 5. The content "%" matches all six events and not just "50% done". An offset
  // of 4 in descending order skips 5, 4, 3 and 2.
  const Case cases[] = {
      {"no filter", {.order = desc}, {5, 4, 3, 2, 1, 0}, 6},
      {"storage order without an order", {}, {0, 1, 2, 3, 4, 5}, 6},
      {"severities", {.order = desc, .severities = {"error", "info"}}, {5, 4, 2, 0}, 4},
      {"one severity named with a comma", {.order = desc, .severities = {"error,info"}}, {}, 0},
      {"notice only", {.order = desc, .severities = {"notice"}}, {3}, 1},
      {"categories", {.order = desc, .categories = {"security"}}, {5, 1}, 2},
      {"severity and category", {.order = desc, .severities = {"info"}, .categories = {"mcp"}}, {4}, 1},
      {"since in UTC", {.order = desc, .since = At("2025-10-17T00:00:03Z")}, {5, 4, 3}, 3},
      {"since in +08:00", {.order = desc, .since = At("2025-10-17T08:00:03+08:00")}, {5, 4, 3}, 3},
      {"since between fractions", {.order = desc, .since = At("2025-10-17T00:00:05.25Z")}, {5}, 1},
      {"underscore is a wildcard", {.order = desc, .content = "a_c"}, {4, 2}, 2},
      {"letters in any case", {.order = desc, .content = "ABC"}, {4, 2}, 2},
      {"quote in the keyword", {.order = desc, .content = "O'Brien"}, {4}, 1},
      {"percent is a wildcard", {.order = desc, .content = "%"}, {5, 4, 3, 2, 1, 0}, 6},
      {"limit", {.limit = 2, .order = desc}, {5, 4}, 6},
      {"no limit after offset", {.limit = -1, .offset = 4, .order = desc}, {1, 0}, 6},
      {"negative offset skips none", {.limit = 1, .offset = -3, .order = desc}, {5}, 6},
      {"limit 0", {.limit = 0, .order = desc}, {}, 6},
      {"oldest first", {.limit = 2, .order = "created_at asc"}, {0, 1}, 6},
      {"by severity", {.order = "severity DESC", .categories = {"security"}}, {1, 5}, 2},
      {"by log type", {.limit = 1, .order = "log_type DeSc"}, {1}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = repo_->ListLogs(c.opt);
    // The streamed message is evaluated only when the assertion fails, so a null err is not
    // dereferenced here.
    ASSERT_EQ(r.err, nullptr) << r.err->Message();
    EXPECT_EQ(Seconds(r), c.want);
    EXPECT_EQ(r.total, c.total);
    // The cursor lists the same, in batches of any size.
    for (size_t batch : {1, 4, 100}) {
      errors::ErrorPtr err;
      auto cursor = repo_->OpenListing(c.opt, &err);
      ASSERT_NE(cursor, nullptr) << err->Message();
      EXPECT_EQ(cursor->Total(), c.total);
      ListResult read;
      for (;;) {
        // The listing ends when a call appends nothing, not when a batch comes up short. Six
        // events in batches of four arrive as 4, 2 and 0.
        size_t before = read.logs.size();
        ASSERT_EQ(cursor->Next(batch, &read.logs), nullptr);
        ASSERT_LE(read.logs.size() - before, batch);
        if (read.logs.size() == before) break;
      }
      EXPECT_EQ(Seconds(read), c.want) << "batch " << batch;
    }
  }
  // The warning event has a different value in each of these columns, so columns swapped while
  // writing or reading would show.
  auto r = repo_->ListLogs({.severities = {"warning"}});
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0].origin, "mcp");
  EXPECT_EQ(r.logs[0].user, "system");
  EXPECT_EQ(r.logs[0].user_origin, "10.0.0.7");
  EXPECT_EQ(r.logs[0].log_type, 200);
}

TEST_F(ListTest, AcceptsOnlyKnownOrders) {
  const char* valid[] = {"created_at", "created_at desc", "created_at ASC", "severity", "category Desc",
                         "origin asc", "user desc", "user_origin", "content asc", "log_type desc"};
  for (const char* o : valid) {
    EXPECT_EQ(ParseOrder(o).err, nullptr) << o;
    EXPECT_EQ(repo_->ListLogs({.order = o}).err, nullptr) << o;
  }
  // The match is exact: a doubled, leading or trailing space is refused, and so is "Severity",
  // because only the direction may vary in case. "rowid" is a name SQLite itself would accept, but
  // it is not one of the eight columns.
  const char* invalid[] = {"severity;drop",   "created_at  desc", "created_at desc ", " created_at",
                           "created_at down", "rowid",            "Severity",         "created_at desc, user",
                           "1",               "(select 1)"};
  for (const char* o : invalid) {
    EXPECT_NE(ParseOrder(o).err, nullptr) << o;
    auto r = repo_->ListLogs({.order = o});
    EXPECT_NE(r.err, nullptr) << o;
    EXPECT_TRUE(r.logs.empty()) << o;
    errors::ErrorPtr err;
    EXPECT_EQ(repo_->OpenListing({.order = o}, &err), nullptr) << o;
    EXPECT_NE(err, nullptr) << o;
  }
  RawDB raw(dir_ / "tessel-log.db");
  EXPECT_EQ(raw.Count(), 6) << "nothing was changed by an order text";
}

TEST(RepoTest, ConcurrentWritersAndReadersSeeNoErrors) {
  TempDir dir;
  auto repo = Open(dir / "tessel-log.db");
  constexpr int kWriters = 4, kPerWriter = 200, kReaders = 3;
  // The readers go on until this reaches zero. Each writer lowers it after its last insertion, so
  // the listings overlap with the writing.
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> errors_seen{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Log ev{system_clock::now(), i % 2 ? "info" : "error", w % 2 ? "mcp" : "security", "mcp", "u", "",
               "writer " + std::to_string(w) + " event " + std::to_string(i), w};
        if (repo->AddLog(ev)) ++errors_seen;
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      int64_t last_total = 0;
      // The body runs before the test, so each reader lists at least once even if the writers have
      // already finished.
      do {
        // Both filters match every event written here, and 800 rows are far below the retention
        // limit. The total a reader sees can therefore only grow, and a smaller one counts as an
        // error.
        auto page = repo->ListLogs({.limit = 50, .order = "created_at desc", .severities = {"info", "error"},
                                    .content = r % 2 ? "event" : ""});
        if (page.err || page.logs.size() > 50 || page.total < last_total) ++errors_seen;
        last_total = page.total;
      } while (writers_left.load() > 0);
    });
  }
  // The threads use the store and the counters by reference, so they must end before these go out
  // of scope and before the final counts are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors_seen.load(), 0);
  EXPECT_EQ(repo->ListLogs({.limit = 0}).total, kWriters * kPerWriter);
}

// A cursor reads the store as it was when opened: events recorded and
// trimmed meanwhile change neither its total nor its rows, and recording
// does not wait for a cursor that is read slowly.
TEST(RepoTest, CursorReadsOneSnapshot) {
  TempDir dir;
  auto repo = Open(dir / "tessel-log.db");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(repo->AddLog({At("2025-10-17T00:00:00Z") + seconds(i), "info", "mcp", "mcp", "", "", "e" + std::to_string(i), 0}),
              nullptr);
  }
  errors::ErrorPtr err;
  auto cursor = repo->OpenListing({.limit = -1, .order = "created_at desc"}, &err);
  ASSERT_NE(cursor, nullptr) << err->Message();
  std::vector<Log> got;
  // Takes e9, e8 and e7 first, so that the changes below fall in the middle of a listing.
  ASSERT_EQ(cursor->Next(3, &got), nullptr);
  // These events are newer and would head a descending listing. A cursor that queried the live
  // table again for each batch would shift and return rows twice.
  for (int i = 10; i < 20; ++i) {
    ASSERT_EQ(repo->AddLog({At("2025-10-17T00:00:00Z") + seconds(i), "info", "mcp", "mcp", "", "", "e" + std::to_string(i), 0}),
              nullptr);
  }
  // Deletes the row the cursor is due to deliver last, through a separate connection. The cursor
  // must still return e0, while a new listing counts 20 - 1 = 19 rows.
  RawDB(dir / "tessel-log.db").Exec("DELETE FROM logs WHERE content = 'e0'");
  while (true) {
    size_t before = got.size();
    ASSERT_EQ(cursor->Next(3, &got), nullptr);
    if (got.size() == before) break;
  }
  EXPECT_EQ(cursor->Total(), 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front().content, "e9");
  EXPECT_EQ(got.back().content, "e0");
  EXPECT_EQ(repo->ListLogs({.limit = 0}).total, 19);
}

}  // namespace
}  // namespace chronel
