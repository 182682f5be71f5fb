/*
 * Records events through New, With and the Info, Warn, Error and Notify calls and compares what
 * comes out in three places: the rows of the event store, the argument lists that the notify
 * script in the test sysroot wrote down, and the captured process log lines. The fixture's tests
 * share one store, so rows pile up and each test finds its own by their text. The sysroot, with
 * its script and run record, is new for each test. Notify runs in the background after the
 * recording call has returned, so WaitNotifications has to come before its record is read.
 */
#include "service/chronel/chronelger.h"

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/web/web.h"
#include "service/chronel/manager.h"
#include "tests/support/chronel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace chronel {
namespace {

using testing::RawDB;
using testing::TempDir;
namespace fs = std::filesystem;

// One database for the whole executable (the store is opened once per
// process), one NAS stand-in folder per test.
class ChronelgerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pointer, so that the folder is created when the suite starts and destroyed when it ends,
    // not during static initialisation and destruction.
    db_dir_ = new TempDir();
    // Has to come before the first event is recorded: the store is opened once per process and
    // stays on the path it was opened with.
    ASSERT_TRUE(UseDatabaseForTest(*db_dir_ / "tessel-log.db"));
  }
  static void TearDownTestSuite() {
    delete db_dir_;
    db_dir_ = nullptr;
  }

  void SetUp() override {
    // TESSEL_SOURCE_DIR must be set in the environment, since a std::string cannot be built from a
    // null pointer.
    std::string script = std::string(std::getenv("TESSEL_SOURCE_DIR")) + "/tests/doubles/make-sysroot.sh";
    // The single quotes keep a path with blanks one shell word. A failing script ends SetUp here,
    // and the test body is then skipped.
    ASSERT_EQ(std::system(("sh '" + script + "' '" + sysroot_.path() + "'").c_str()), 0);
    ::setenv("TESSEL_SYSROOT", sysroot_.path().c_str(), 1);
    // TearDown leaves the level at Error, which would hold back the info lines that the tests look
    // for.
    tlog::SetLevel(tlog::Level::Info);
    tlog::CaptureForTest(&lines_);
  }
  void TearDown() override {
    // Detached before the fixture goes: the logger holds a pointer to lines_, which is destroyed
    // with the test object.
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    ::unsetenv("TESSEL_SYSROOT");
    // Two tests shorten the timeout, and the setting is process-wide, so it would carry over into
    // the next test.
    SetNotifyTimeout(std::chrono::seconds(10));
  }

  std::string NotifyPath() const { return sysroot_ / "usr/local/sbin/notify"; }

  // Argument lists of every notify run, in order.
  std::vector<std::vector<std::string>> NotifyRuns() const {
    // Without the wait an empty result could just mean that the tool has not run yet.
    WaitNotifications();
    // If no tool ever ran, the file does not exist; the stream then yields nothing and the result
    // is an empty list, which the tests for "no notification" rely on.
    std::ifstream in(sysroot_ / "standin.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::vector<std::string>> runs;
    std::string all = ss.str();
    size_t pos = 0;
    // A record is its fields joined by \x1f and closed by \x1e and a line feed.
    // "notify\x1fsend\x1f-A\x1e\n" gives the run {"send", "-A"}.
    while (pos < all.size()) {
      size_t end = all.find("\x1e\n", pos);
      // A record without its end mark was cut short and is left out.
      if (end == std::string::npos) break;
      std::string rec = all.substr(pos, end - pos);
      pos = end + 2;
      std::vector<std::string> fields;
      size_t s = 0;
      // Two separators in a row give an empty field, so an empty argument such as the value after
      // "-p" keeps its place in the list.
      for (size_t e; (e = rec.find('\x1f', s)) != std::string::npos; s = e + 1) fields.push_back(rec.substr(s, e - s));
      fields.push_back(rec.substr(s));
      // Records that start with another name are passed over. The name itself is dropped, so a run
      // begins with its first argument.
      if (!fields.empty() && fields[0] == "notify") {
        fields.erase(fields.begin());
        runs.push_back(fields);
      }
    }
    return runs;
  }

  // Stored rows whose content starts with `prefix`, oldest first, as
  // severity, category, origin, user, user_origin, content, log_type.
  static std::vector<std::vector<std::string>> Rows(const std::string& prefix) {
    RawDB raw(*db_dir_ / "tessel-log.db");
    // substr compares the prefix literally, where LIKE would take "%" and "_" as wildcards. The
    // notice added by Errorf has a fixed text, so it is tied to its event by position: each "error
    // notify" row after the first match is included. Notices of earlier events stay out, but those
    // of later events would come in, so query right after recording and use a text no other event
    // starts with. With no match, min(rowid) is NULL and the result is empty.
    return raw.Query(
        "SELECT severity, category, origin, user, user_origin, content, log_type FROM logs "
        "WHERE substr(content, 1, length(?1)) = ?1 OR (content = 'error notify' AND rowid > "
        "(SELECT min(rowid) FROM logs WHERE substr(content, 1, length(?1)) = ?1)) ORDER BY rowid",
        {prefix});
  }

  // Finds the text anywhere in a captured line. For lines written by the background run, call
  // WaitNotifications first.
  bool Logged(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

  static TempDir* db_dir_;
  TempDir sysroot_;
  std::vector<std::string> lines_;
};
TempDir* ChronelgerTest::db_dir_ = nullptr;

using Row = std::vector<std::string>;
using Args = std::vector<std::string>;

TEST_F(ChronelgerTest, StartEventIsStoredWithoutNotification) {
  // No MessageID is given, so the row gets log_type 0 and notify is not run.
  New("system", "system")->Infof("%s started (Version: %s Date: %s)", "Halcyon", "1.0", "2025-01-01");
  EXPECT_EQ(Rows("Halcyon started"),
            (std::vector<Row>{{"info", "system", "system", "", "", "Halcyon started (Version: 1.0 Date: 2025-01-01)", "0"}}));
  EXPECT_TRUE(NotifyRuns().empty());
  EXPECT_TRUE(Logged("Halcyon started (Version: 1.0 Date: 2025-01-01)"));
  EXPECT_TRUE(Logged("origin=chronel"));
  EXPECT_TRUE(Logged("logOrigin=system"));
}

TEST_F(ChronelgerTest, MessageIdsAreForwardedWithTheExactArguments) {
  struct Case {
    const char* name;
    std::function<void()> record;
    std::vector<Row> rows;  // stored, oldest first
    Args args;              // the one notify run
  };
  // New takes origin then category, while a row lists category first. The row holds the filled
  // text, but notify gets the format unfilled, with "[%s] " in front and the values behind it as
  // separate strings, so 7 arrives as "7". A missing user or address is passed as an empty
  // argument, not left out. The severity stored as "warning" is "warn" after "-l", and the value
  // after "-C" is the CategoryCode of the category.
  const Case cases[] = {
      {"credential created",
       [] {
         New("settings", "system")->With(MessageID{1}, User{"admin", "10.0.0.5"}).Infof("Credential %s created", "c1");
       },
       {{"info", "system", "settings", "admin", "10.0.0.5", "Credential c1 created", "1"}},
       {"send", "-A", "W782", "-C", "C001", "-p", "10.0.0.5", "-u", "admin", "-M", "1", "-t", "3", "-l", "info",
        "[%s] Credential %s created", "Corvel", "c1"}},
      {"credential updated without values",
       [] { New("settings", "system")->With(MessageID{2}, User{"admin", "10.0.0.6"}).Info("Credential updated 2"); },
       {{"info", "system", "settings", "admin", "10.0.0.6", "Credential updated 2", "2"}},
       {"send", "-A", "W782", "-C", "C001", "-p", "10.0.0.6", "-u", "admin", "-M", "2", "-t", "3", "-l", "info",
        "[%s] Credential updated 2", "Corvel"}},
      {"credential deleted, number value",
       [] { New("settings", "system")->With(User{"ann", ""}, MessageID{3}).Warnf("Credential %s deleted (%d)", "c3", 7); },
       {{"warning", "system", "settings", "ann", "", "Credential c3 deleted (7)", "3"}},
       {"send", "-A", "W782", "-C", "C001", "-p", "", "-u", "ann", "-M", "3", "-t", "3", "-l", "warn",
        "[%s] Credential %s deleted (%d)", "Corvel", "c3", "7"}},
      {"settings failure stores a notice too",
       [] { New("settings", "system")->With(MessageID{100}).Errorf("Settings %s failed", "port"); },
       {{"error", "system", "settings", "", "", "Settings port failed", "100"},
        {"notice", "system", "settings", "", "", "error notify", "100"}},
       {"send", "-A", "W782", "-C", "C001", "-p", "", "-u", "", "-M", "100", "-t", "3", "-l", "error",
        "[%s] Settings %s failed", "Corvel", "port"}},
      {"certificate in a category without code",
       [] { New("certificate", "mcp")->With(MessageID{101}).Info("Certificate updated 101"); },
       {{"info", "mcp", "certificate", "", "", "Certificate updated 101", "101"}},
       {"send", "-A", "W782", "-C", "mcp", "-p", "", "-u", "", "-M", "101", "-t", "3", "-l", "info",
        "[%s] Certificate updated 101", "Corvel"}},
      {"blacklisting arrives formatted",
       [] {
         // With MessageFormatedID the text is already complete. It has no placeholder for the
         // address, yet the address still follows as a value.
         New("mcp", "security")
             ->With(User{"system", "10.0.0.7"}, MessageFormatedID{200})
             .Warnf("IP 10.0.0.7 was add into blacklist due to multiple authentication failures", "10.0.0.7");
       },
       {{"warning", "security", "mcp", "system", "10.0.0.7",
         "IP 10.0.0.7 was add into blacklist due to multiple authentication failures", "200"}},
       {"send", "-A", "W782", "-C", "C002", "-p", "10.0.0.7", "-u", "system", "-M", "200", "-t", "3", "-l", "warn",
        "[%s] IP 10.0.0.7 was add into blacklist due to multiple authentication failures", "Corvel", "10.0.0.7"}},
      {"tool refused stays unfilled",
       [] {
         // Both values are passed on although the text has no placeholder for them. Category
         // "security" gives "C002".
         New("mcp", "security")
             ->With(MessageFormatedID{201})
             .Warnf("Credential x does not have permission for tool y", "x", "y");
       },
       {{"warning", "security", "mcp", "", "", "Credential x does not have permission for tool y", "201"}},
       {"send", "-A", "W782", "-C", "C002", "-p", "", "-u", "", "-M", "201", "-t", "3", "-l", "warn",
        "[%s] Credential x does not have permission for tool y", "Corvel", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves just this case's run in the record. The case before has already waited for its own,
    // so nothing is written late.
    fs::remove(sysroot_ / "standin.log");
    c.record();
    // Column 5 is the content, so the rows are looked up by the first expected text.
    EXPECT_EQ(Rows(c.rows[0][5]), c.rows);
    auto runs = NotifyRuns();
    // Also shows that the extra "error notify" row starts no run of its own. ASSERT, because
    // runs[0] is read next.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], c.args);
  }
}

TEST_F(ChronelgerTest, NoticesAreOnlyStored) {
  struct Case {
    std::function<void(Chronelger&)> record;
    std::string stored;
  };
  // Notify stores its text untouched. Notifyf fills in values when it has some, and without any
  // leaves "%d" as it stands.
  const Case cases[] = {
      {[](Chronelger& l) { l.Notify("text with %d"); }, "text with %d"},
      {[](Chronelger& l) { l.Notifyf("text kept %d"); }, "text kept %d"},
      {[](Chronelger& l) { l.Notifyf("text filled %d %s", 5, "x"); }, "text filled 5 x"},
  };
  for (const auto& c : cases) {
    // Lines of the case before must not count for this one.
    lines_.clear();
    auto l = New("settings", "system");
    // The MessageID would cause a notify run for an info event; here it ends up only in log_type.
    // The result of With is not needed, as it changes the logger itself.
    l->With(MessageID{1});
    c.record(*l);
    EXPECT_EQ(Rows(c.stored), (std::vector<Row>{{"notice", "system", "settings", "", "", c.stored, "1"}}));
    EXPECT_FALSE(Logged(c.stored)) << "no process line";
  }
  EXPECT_TRUE(NotifyRuns().empty());
}

TEST_F(ChronelgerTest, ErrorfAloneAddsTheErrorNotice) {
  New("system", "system")->Error("plain error %d");
  // Has to be read before the Errorf below, whose "error notify" row would otherwise count as
  // following this event.
  EXPECT_EQ(Rows("plain error"), (std::vector<Row>{{"error", "system", "system", "", "", "plain error %d", "0"}}));
  New("system", "system")->Errorf("formatted error %d");
  EXPECT_EQ(Rows("formatted error"), (std::vector<Row>{{"error", "system", "system", "", "", "formatted error %d", "0"},
                                                        {"notice", "system", "system", "", "", "error notify", "0"}}));
  EXPECT_TRUE(Logged("severity=error"));
  EXPECT_TRUE(Logged("level=info")) << "the process line is info whatever the severity";
}

TEST_F(ChronelgerTest, AMissingFailingOrHungToolDoesNotLoseTheEvent) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* logged;  // expected process log text, "" for none
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(NotifyPath()); }, ""},
      {"failing", [&] { std::ofstream(sysroot_ / "standin/notify.fail") << "3"; }, ""},
      {"not executable", [&] { ::chmod(NotifyPath().c_str(), 0644); }, ""},
      {"hung",
       [&] {
         // exec puts sleep in the place of the shell, so the process that gets killed is the
         // sleeping one and no child stays behind.
         fs::remove(NotifyPath());
         std::ofstream(NotifyPath()) << "#!/bin/sh\nexec sleep 60\n";
         ::chmod(NotifyPath().c_str(), 0755);
         // Far below the 60 seconds of sleep, so the run ends by being killed and the test stays
         // short.
         SetNotifyTimeout(std::chrono::milliseconds(300));
       },
       "was killed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The number gives each case a text of its own; with a shared text Rows would return the
    // earlier cases' events too.
    std::string text = "Credential lost? " + std::to_string(n++);
    New("settings", "system")->With(MessageID{1}).Errorf("%s", text);
    // Checked without waiting for the tool, since the event is stored whatever becomes of the run.
    EXPECT_EQ(Rows(text), (std::vector<Row>{{"error", "system", "settings", "", "", text, "1"},
                                            {"notice", "system", "settings", "", "", "error notify", "1"}}));
    // The kill is logged by the background run once the timeout has passed, so it can be looked
    // for only after the wait.
    if (*c.logged) {
      WaitNotifications();
      EXPECT_TRUE(Logged(c.logged));
    }
  }
}

// The tool runs after the caller has gone on: a tool that cannot end before
// the caller's next step still runs to its end, in the order of the events,
// and is not killed for it.
TEST_F(ChronelgerTest, TheCallerDoesNotWaitForTheTool) {
  const fs::path go = sysroot_ / "go";
  const fs::path ran = sysroot_ / "ran";
  fs::remove(NotifyPath());
  // The script polls until the file `go` exists and then appends its seventh argument. In send,
  // -A, W782, -C, C001, -p, address that is the user's address, so "first" and "second" tell the
  // two runs apart.
  std::ofstream(NotifyPath()) << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\n"
                              << "echo \"$7\" >> '" << ran.string() << "'\n";
  ::chmod(NotifyPath().c_str(), 0755);
  // Must be longer than the steps up to the creation of `go`. If the caller did wait for the tool,
  // the first run would sit there until it was killed, and the last check would fail.
  SetNotifyTimeout(std::chrono::seconds(5));
  New("settings", "system")->With(MessageID{1}, User{"admin", "first"}).Info("Credential waits 1");
  New("settings", "system")->With(MessageID{2}, User{"admin", "second"}).Info("Credential waits 2");
  EXPECT_EQ(Rows("Credential waits").size(), 2u) << "stored before the tool ends";
  // Opening the stream creates the file, which is all the script waits for.
  std::ofstream(go) << "";
  WaitNotifications();
  std::ifstream in(ran);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "first\nsecond\n");
  EXPECT_FALSE(Logged("was killed"));
}

TEST_F(ChronelgerTest, WithChangesTheLoggerItIsCalledOn) {
  // Context stores the logger in the request's context and FromContext gives it back, so the calls
  // below work on one logger.
  web::Context c(web::Request{}, {});
  Context(c, New("settings", "system"));
  ASSERT_NE(FromContext(c), nullptr);
  // 42 and the plain string are of types that With has no use for; they are passed over without
  // disturbing the others.
  FromContext(c)->With(MessageID{2}, 42, std::string("ignored"), User{"admin", "10.0.0.9"});
  FromContext(c)->Info("with-kept first");
  // The second event carries the same user and id, so the settings last beyond one event.
  FromContext(c)->Info("with-kept second");
  EXPECT_EQ(Rows("with-kept"), (std::vector<Row>{{"info", "system", "settings", "admin", "10.0.0.9", "with-kept first", "2"},
                                                 {"info", "system", "settings", "admin", "10.0.0.9", "with-kept second", "2"}}));
  EXPECT_EQ(NotifyRuns().size(), 2u);

  // A context in which no logger was stored gives null.
  web::Context empty(web::Request{}, {});
  EXPECT_EQ(FromContext(empty), nullptr);
}

TEST_F(ChronelgerTest, CreatedAtSetsTheStoredTime) {
  auto t = encoding::ParseRFC3339("2025-10-17T11:21:39.5+08:00");
  ASSERT_TRUE(t);
  New("system", "system")->With(CreatedAt{*t}).Info("dated event");
  RawDB raw(*db_dir_ / "tessel-log.db");
  // 11:21:39.5 at +08:00 is 03:21:39.5 in UTC, the zone in which times are stored.
  EXPECT_EQ(raw.Query("SELECT created_at FROM logs WHERE content = 'dated event'")[0][0], "2025-10-17 03:21:39.5+00:00");

  auto before = std::chrono::system_clock::now();
  New("system", "system")->Info("undated event");
  auto stored = encoding::ParseDBTime(raw.Query("SELECT created_at FROM logs WHERE content = 'undated event'")[0][0]);
  ASSERT_TRUE(stored);
  // A second of slack on both sides keeps the check independent of how finely the time is stored.
  EXPECT_GE(*stored, before - std::chrono::seconds(1));
  EXPECT_LE(*stored, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

TEST_F(ChronelgerTest, FromHttpContextTakesTheUserAndTheirAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string origin;
  };
  // The first entry of X-Forwarded-For wins, then the first of X-Real-IP, then the peer address
  // without its port. With none of them the origin is empty.
  const Case cases[] = {
      {{{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}, {"X-Real-IP", "9.9.9.9"}}, "10.1.1.1:5555", "1.2.3.4"},
      {{{"X-Real-IP", "9.9.9.9,8.8.8.8"}}, "10.1.1.1:5555", "9.9.9.9"},
      {{}, "10.1.1.1:5555", "10.1.1.1"},
      {{}, "", ""},
  };
  int n = 0;
  for (const auto& cs : cases) {
    web::Request req;
    for (const auto& [k, v] : cs.headers) req.headers.Add(k, v);
    req.conn.remote_addr = cs.remote;
    web::Context c(std::move(req), {});
    // FromHttpContext takes the user from this context value, not from a header.
    c.Set("username", std::string("admin"));
    std::string text = "request event " + std::to_string(n++);
    FromHttpContext("settings", "system", c)->Info(text);
    EXPECT_EQ(Rows(text), (std::vector<Row>{{"info", "system", "settings", "admin", cs.origin, text, "0"}}));
  }

  web::Context anonymous(web::Request{}, {});
  try {
    FromHttpContext("settings", "system", anonymous);
    // Reached only if nothing was thrown.
    ADD_FAILURE() << "no error for a request without user";
  } catch (const errors::HttpError& e) {
    EXPECT_EQ(e.Status(), 401);
    EXPECT_EQ(e.Message(), "unauthenticated");
  }
}

TEST(CategoryCodeTest, MapsTheKnownCategories) {
  EXPECT_EQ(CategoryCode("system"), "C001");
  EXPECT_EQ(CategoryCode("security"), "C002");
  // A category without a code is returned unchanged, and the match is case-sensitive, so "System"
  // is not "system".
  EXPECT_EQ(CategoryCode("mcp"), "mcp");
  EXPECT_EQ(CategoryCode("System"), "System");
}

}  // namespace
}  // namespace chronel
