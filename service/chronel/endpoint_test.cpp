// GET /api/v1/logs over a real unix-socket server, behind the real
// management authentication with the fake NAS answering the session checks.
#include "service/chronel/endpoint.h"
#include "pkg/auth/login.h"

#include "config/config.h"
#include "pkg/auth/middleware.h"
#include "pkg/middleware/middleware.h"
#include "pkg/web/server.h"
#include "tests/support/chronel.h"
#include "tests/support/web.h"
#include "tests/doubles/doubles.h"

#include "tests/support/mgmtauth.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

namespace chronel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using Environment = support::ManagementAuthEnvironment;
// Registered during static initialisation, so that it is in place before the tests start.
// GoogleTest owns the object and deletes it; the constant exists only to make the call happen.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// For literals known to parse: the result is dereferenced unchecked.
Time At(const char* rfc3339) { return *encoding::ParseRFC3339(rfc3339); }

// A store that answers with generated events (or fails), recording what it
// was asked.
class FakeRepo : public LogRepository {
 public:
  // `rows` is the size of the pretended log. With `fail` set, each listing returns an error
  // instead.
  FakeRepo(int64_t rows, bool fail) : rows_(rows), fail_(fail) {}
  errors::ErrorPtr AddLog(const Log&) override { return nullptr; }
  // Applies only offset and limit; order and filters are recorded but have no effect on the
  // events. Recording comes before the failure check, so Last() holds failed requests too.
  ListResult ListLogs(const ListLogOption& o) const override {
    {
      // Listings run on the worker pool while the test thread calls Last(). The method is const,
      // hence the mutable members.
      std::lock_guard l(mu_);
      last_ = o;
    }
    ListResult r;
    if (fail_) {
      r.err = errors::New("database is locked");
      return r;
    }
    // The total counts the whole log, not the page.
    r.total = rows_;
    int64_t start = std::max<int64_t>(o.offset, 0);
    // A negative limit means no limit. With 150000 rows, offset 7 and limit 100000 the events are
    // 7 to 100006.
    int64_t end = o.limit < 0 ? rows_ : std::min(rows_, start + o.limit);
    for (int64_t i = start; i < end; ++i) {
      Log e;
      // Event i lies i seconds after midnight, so a time in a reply shows which event it belongs
      // to.
      e.created_at = At("2025-10-17T00:00:00Z") + std::chrono::seconds(i);
      e.severity = "info";
      e.content = "event " + std::to_string(i);
      r.logs.push_back(std::move(e));
    }
    return r;
  }
  ListLogOption Last() const {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  int64_t rows_;
  bool fail_;
  mutable std::mutex mu_;
  mutable ListLogOption last_;
};

class LogsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts the tests of this process, so each gets its own folder, database and socket.
    static int n = 0;
    dir_ = fs::current_path().string() + "/t" + std::to_string(++n);
    fs::create_directories(dir_);
    errors::ErrorPtr err;
    auto repo = OpenRepo(dir_ + "/tessel-log.db", &err);
    ASSERT_NE(repo, nullptr) << err->Message();
    // Filled before the repo moves into the manager, after which this pointer is empty.
    for (const Log& e : Events()) ASSERT_EQ(repo->AddLog(e), nullptr);
    logs_ = std::make_shared<LogManager>(std::move(repo));
    // big_ takes ownership in the next line. fake_ is a plain second pointer to ask for Last() and
    // is valid only while big_ lives.
    fake_ = new FakeRepo(150000, false);
    big_ = std::make_shared<LogManager>(std::unique_ptr<LogRepository>(fake_));
    failing_ = std::make_shared<LogManager>(std::make_unique<FakeRepo>(0, true));

    // The handler reports errors by throwing; Recovery turns them into the JSON error replies that
    // the tests compare.
    engine_.Use(middleware::Recovery());
    web::RouterGroup v1 = engine_.Group("/api/v1");
    v1.Handle("GET", "/logs", {auth::Authenicate(), auth::IsAdmin(), GetLogsHandler(logs_)});
    v1.Handle("GET", "/big-logs", {auth::Authenicate(), auth::IsAdmin(), GetLogsHandler(big_)});
    v1.Handle("GET", "/failing-logs", {auth::Authenicate(), auth::IsAdmin(), GetLogsHandler(failing_)});
    sock_ = dir_ + "/mgmt.sock";
    server_ = std::make_unique<web::Server>(engine_);
    server_->ListenUnix(sock_);
  }
  void TearDown() override {
    // Null if SetUp stopped early on a failed assertion.
    if (server_) {
      // Reply bodies are written after the handler has returned. A stream that never finishes
      // would show up here as a shutdown that misses its 20 seconds.
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 20s));
    }
  }

  // Five events; their contents name them e1..e5 in the JSON tests.
  static std::vector<Log> Events() {
    // The times are out of insertion order, so a listing has to sort. e4 is a notice and so
    // outside the default severities. e2, e3 and e5 hold a comma with quotes, a leading blank and
    // a line break, which CSV must quote, and e5 has half a second that only JSON shows.
    return {
        {At("2025-10-17T00:00:00Z"), "info", "system", "system", "", "", "e1 service started", 0},
        {At("2025-10-16T23:00:00Z"), "error", "security", "mcp", "bob", "10.0.0.9", "e2 bad, \"quoted\"", 0},
        {At("2025-10-17T01:00:00Z"), "warning", "mcp", "mcp", "carol", "", " e3 leading blank", 0},
        {At("2025-10-17T02:00:00Z"), "notice", "system", "certificate", "admin", "", "e4 error notify", 1},
        {At("2025-10-17T03:21:39.5Z"), "info", "mcp", "certificate", "admin", "10.0.0.5", "e5 line\nbreak", 2},
    };
  }

  // An empty `sid` sends no cookie at all, as a client that is not logged in.
  web::testing::ClientResponse Get(const std::string& target, const std::string& sid = "sid-admin") {
    web::Headers h;
    if (!sid.empty()) h.Set("Cookie", "NAS_SID=" + sid);
    return web::testing::DoUnix(sock_, "GET", target, "", h);
  }

  std::string dir_;
  std::string sock_;
  std::shared_ptr<LogManager> logs_;
  FakeRepo* fake_ = nullptr;
  std::shared_ptr<LogManager> big_;
  std::shared_ptr<LogManager> failing_;
  web::Engine engine_;
  // Declared last and so destroyed first, before the engine and the managers that its handlers
  // use.
  std::unique_ptr<web::Server> server_;
};

// The event names (e1..e5) of a JSON page, in order.
std::vector<std::string> Names(const json& page) {
  std::vector<std::string> out;
  for (const auto& e : page["data"]) {
    std::string c = e["content"];
    // Takes the first "e" and the character after it, so " e3 leading blank" gives "e3". This
    // needs contents with no earlier "e".
    out.push_back(c.substr(c.find('e'), 2));
  }
  return out;
}

TEST_F(LogsEndpointTest, JSONPages) {
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V names;
    // Events matching the filters, whatever limit and offset cut away.
    int64_t total;
    // The handler's own defaults, for the cases that do not set them.
    int64_t limit = 100;
    int64_t offset = 0;
  };
  // Without parameters the newest comes first: e5 at 03:21, e3 at 01:00, e1 at 00:00, e2 the
  // evening before. "error,info" is one unknown severity, not a list, and matches nothing. 08:00
  // at +08:00 is midnight UTC, the very time of e1, so the bound is inclusive. A plain "+" in a
  // query stands for a blank, hence "%2B" for a real plus. An empty limit is 0: no events, yet the
  // total is still 4.
  const Case cases[] = {
      {"", {"e5", "e3", "e1", "e2"}, 4},
      {"?severities=notice", {"e4"}, 1},
      {"?severities=error&severities=info", {"e5", "e1", "e2"}, 3},
      {"?severities=error,info", {}, 0},
      {"?order=created_at%20asc", {"e2", "e1", "e3", "e5"}, 4},
      {"?order=content+DESC", {"e5", "e2", "e1", "e3"}, 4},
      {"?since=2025-10-17T08:00:00%2B08:00", {"e5", "e3", "e1"}, 3},
      {"?since=2025-10-17T00:00:00Z", {"e5", "e3", "e1"}, 3},
      {"?since=9999-12-31T23:59:59Z", {}, 0},  // beyond what a time point holds
      {"?since=1000-01-01T00:00:00Z", {"e5", "e3", "e1", "e2"}, 4},
      {"?keyword=NOTIFY&severities=notice&severities=info", {"e4"}, 1},
      {"?keyword=e5_l", {"e5"}, 1},  // "_" is the LIKE wildcard: "e5 l"
      {"?categories=mcp", {"e5", "e3"}, 2},
      {"?categories=mcp&categories=security&severities=error", {"e2"}, 1},
      {"?limit=2&offset=1", {"e3", "e1"}, 4, 2, 1},
      {"?limit=-1&offset=3", {"e2"}, 4, -1, 3},
      {"?limit=&offset=", {}, 4, 0, 0},
      {"?limit=%2B2", {"e5", "e3"}, 4, 2},
  };
  for (const auto& c : cases) {
    auto r = Get("/api/v1/logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json page = json::parse(r.body);
    EXPECT_EQ(Names(page), c.names) << c.query;
    EXPECT_EQ(page["count"], c.names.size()) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["offset"], c.offset) << c.query;
  }
  // The whole reply, keys in order.
  auto r = Get("/api/v1/logs?limit=1");
  // In these raw strings \n is a backslash and an "n", the JSON escape and not a line break.
  EXPECT_EQ(r.body, R"({"data":[{"createdAt":"2025-10-17T03:21:39.5Z","severity":"info","category":"mcp",)"
                    R"("origin":"certificate","user":"admin","userOrigin":"10.0.0.5","content":"e5 line\nbreak",)"
                    R"("logType":2}],"count":1,"offset":0,"limit":1,"total":4})");
  // An unknown severity is not refused; it gives an empty page.
  EXPECT_EQ(Get("/api/v1/logs?severities=debug").body, R"({"data":[],"count":0,"offset":0,"limit":100,"total":0})");
}

TEST_F(LogsEndpointTest, UnreadableParametersAreRefused) {
  // Some near misses: "%2B-1" is "+-1", with a second sign after the plus; 90000 seconds is beyond
  // the 86400 of a day; 1.5 leaves ".5" unread; a date without a time is not RFC 3339; and two
  // blanks before "asc" are one too many.
  for (const char* q : {"limit=abc", "offset=1.5", "limit=%2B-1", "download=maybe", "timezoneShift=8h",
                        "timezoneShift=90000", "since=yesterday", "since=2025-10-17", "order=severity;drop",
                        "order=created_at%20sideways", "order=secret", "order=created_at%20%20asc"}) {
    auto r = Get(std::string("/api/v1/logs?") + q);
    EXPECT_EQ(r.status, 400) << q;
    json b = json::parse(r.body, nullptr, false);
    EXPECT_EQ(b["error"]["code"], 400) << q;
    std::string msg = b["error"]["message"].is_string() ? b["error"]["message"].get<std::string>() : "";
    // rfind from position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(msg.rfind("invalid query params: ", 0), 0u) << q << ": " << msg;
  }
}

TEST_F(LogsEndpointTest, OnlyAdministrators) {
  // Bob has a valid session but is no administrator, which gives 403. The request without a
  // session below gets 401.
  auto bob = Get("/api/v1/logs", "sid-bob");
  EXPECT_EQ(bob.status, 403);
  EXPECT_EQ(json::parse(bob.body), json({{"error", {{"code", 403}, {"message", "no permission: not admin"}}}}));
  auto nobody = Get("/api/v1/logs?download=true", "");
  EXPECT_EQ(nobody.status, 401);
  // The refusal must not carry events: e1 would be in the export.
  EXPECT_EQ(nobody.body.find("e1"), std::string::npos);
}

TEST_F(LogsEndpointTest, AFailedListingIsAnInternalError) {
  // The first batch is read before anything is sent, so even the download can still answer with
  // status 500 in place of a CSV reply. The exact comparison also shows that the store's "database
  // is locked" stays out of the reply.
  for (const char* q : {"", "?download=true"}) {
    auto r = Get(std::string("/api/v1/failing-logs") + q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", {{"code", 50000}, {"message", "internal error"}}}}))
        << q;
  }
}

TEST_F(LogsEndpointTest, CSVExport) {
  struct Case {
    std::string query;
    int64_t shift;
    std::string body;
  };
  const std::string header = "Severity,Time,User,From,Category,Origin,Content\n";
  // 28800 seconds are 8 hours: 03:21:39.5 UTC becomes 11:21:39+08:00, the fraction dropped. -16200
  // is 4:30 west, which moves 02:00 to 21:30 of the day before. In the second case the ascending
  // order is e2, e1, e5; offset 1 skips e2, and limit=1 does not cut off e5.
  const Case cases[] = {
      {"?download=true&timezoneShift=28800", 28800,
       header + "info,2025-10-17T11:21:39+08:00,admin,10.0.0.5,mcp,certificate,\"e5 line\nbreak\"\n" +
           "warning,2025-10-17T09:00:00+08:00,carol,,mcp,mcp,\" e3 leading blank\"\n" +
           "info,2025-10-17T08:00:00+08:00,,,system,system,e1 service started\n" +
           "error,2025-10-17T07:00:00+08:00,bob,10.0.0.9,security,mcp,\"e2 bad, \"\"quoted\"\"\"\n"},
      // Filters, order and offset hold; the page size does not.
      {"?download=1&order=created_at+asc&limit=1&offset=1&severities=info&severities=error", 0,
       header + "info,2025-10-17T00:00:00Z,,,system,system,e1 service started\n" +
           "info,2025-10-17T03:21:39Z,admin,10.0.0.5,mcp,certificate,\"e5 line\nbreak\"\n"},
      {"?download=true&timezoneShift=-16200&severities=notice", -16200,
       header + "notice,2025-10-16T21:30:00-04:30,admin,,system,certificate,e4 error notify\n"},
      {"?download=true&severities=none", 0, header},
  };
  for (const auto& c : cases) {
    // The file name holds the second at which the handler ran. The clock may tick over during the
    // request, so the names for both ends are accepted.
    const auto before = std::chrono::system_clock::now();
    auto r = Get("/api/v1/logs" + c.query);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv") << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    std::string disposition = r.headers.Get("Content-Disposition");
    EXPECT_TRUE(disposition == "attachment; filename=\"" + ExportFileName(before, c.shift) + "\"" ||
                disposition == "attachment; filename=\"" + ExportFileName(after, c.shift) + "\"")
        << disposition;
  }
}

// Sixty events with shared times, shared sort keys and texts that need
// escaping in JSON and CSV: every listing order has ties to break.
std::vector<Log> TieEvents() {
  // The lists have 5, 3 and 11 entries and are walked by the same index, so their values meet in
  // changing combinations.
  const char* severities[] = {"info", "warning", "error", "notice", "info"};
  const char* categories[] = {"system", "security", "mcp"};
  // Some literals are split because a hex escape takes in each hex digit that follows: in
  // "\x01ctl" the "c" would become part of the character.
  const char* contents[] = {"plain", "a,b", "q\"x\"", "line\nbreak", "<tag>&amp;", "\xc3\xbc" "n\xc3\xaf" "code",
                            "\x01" "ctl\ttab", "", " lead", "trail ", "100% _x_"};
  std::vector<Log> out;
  const Time base = At("2025-10-17T00:00:00Z");
  for (int i = 0; i < 60; ++i) {
    Log e;
    // Groups of three share a time; every fifth group has a fraction.
    e.created_at = base + std::chrono::seconds(i / 3 * 7) + std::chrono::milliseconds((i / 3) % 5 == 0 ? 500 : 0);
    e.severity = severities[i % 5];
    e.category = categories[i % 3];
    e.origin = i % 4 == 0 ? "mcp" : "system";
    e.user = i % 6 == 0 ? "" : "user" + std::to_string(i % 4);
    e.user_origin = i % 2 == 0 ? "10.0.0." + std::to_string(i % 7) : "";
    // The number makes each text unique, so two tied events that swap places change the reply.
    e.content = std::string(contents[i % 11]) + " #" + std::to_string(i);
    e.log_type = i % 9 == 0 ? 100 : i % 3;
    out.push_back(std::move(e));
  }
  return out;
}

// The replies of the listing as they were when the whole page was built in
// memory: status, content type and body of each query, byte for byte.
// TESSEL_WRITE_GOLDEN=1 rewrites the file from the tree under test.
TEST_F(LogsEndpointTest, RepliesKeepTheirBytes) {
  errors::ErrorPtr err;
  // A file of its own, apart from the five events that SetUp stored.
  auto repo = OpenRepo(dir_ + "/ties.db", &err);
  ASSERT_NE(repo, nullptr) << err->Message();
  for (const Log& e : TieEvents()) ASSERT_EQ(repo->AddLog(e), nullptr);
  auto ties = std::make_shared<LogManager>(std::move(repo));
  // Batches of seven: every reply spans several reads.
  engine_.Group("/api/v1").Handle("GET", "/tie-logs", {auth::Authenicate(), auth::IsAdmin(), GetLogsHandler(ties, 7)});

  const char* queries[] = {
      "",
      "?limit=-1",
      "?limit=-1&order=severity",
      "?limit=-1&order=category%20desc&offset=5",
      "?limit=10&offset=3&order=created_at%20asc",
      "?limit=-1&order=log_type&severities=notice&severities=info&severities=error&severities=warning",
      "?limit=-1&order=user_origin+desc&since=2025-10-17T00:01:00Z",
      "?limit=-1&keyword=a&order=origin",
      "?limit=-1&severities=none",
      "?limit=0",
      "?limit=-1&offset=1000",
      "?download=true&timezoneShift=3600",
      "?download=true&order=user&severities=notice&severities=info",
      "?download=true&offset=50&order=content+asc",
      "?download=true&severities=none",
  };
  std::string got;
  for (const char* q : queries) {
    auto r = Get(std::string("/api/v1/tie-logs") + q);
    // One section per query: a "== " line with the query, status and content type, body size, then
    // the body.
    got += "== " + std::string(q) + "\n" + std::to_string(r.status) + " " + r.headers.Get("Content-Type") + "\n" +
           std::to_string(r.body.size()) + "\n" + r.body + "\n";
    // The file name contains the current time, so it cannot go into the compared text; only its
    // fixed start is checked.
    if (r.headers.Get("Content-Type") == "text/csv") {
      EXPECT_TRUE(r.headers.Get("Content-Disposition").starts_with("attachment; filename=\"tessel-")) << q;
    }
  }
  const std::string path = LOGS_GOLDEN;
  // Writing comes before reading, so such a run compares the file with itself and passes whatever
  // the replies were. Look at the changes in the file before keeping them.
  if (const char* w = std::getenv("TESSEL_WRITE_GOLDEN"); w && std::string(w) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Case by case, so that a difference names its query.
  auto section = [&queries](const std::string& all, size_t i) {
    // The line feed belongs to the search: without it "== ?limit=-1" would also be found at the
    // start of "== ?limit=-1&order=severity".
    size_t from = all.find("== " + std::string(queries[i]) + "\n");
    // A section ends where the next query's begins, the last one at the end of the text. If the
    // next header is missing, substr runs to the end.
    size_t to = i + 1 < std::size(queries) ? all.find("== " + std::string(queries[i + 1]) + "\n") : all.size();
    return from == std::string::npos ? std::string("<missing>") : all.substr(from, to - from);
  };
  for (size_t i = 0; i < std::size(queries); ++i) EXPECT_EQ(section(got, i), section(want, i)) << queries[i];
  // Catches what the sections do not cover, such as bytes ahead of the first header.
  EXPECT_EQ(got.size(), want.size());
}

// Counts what the cursors of a store hand out and how many are open.
class CountingRepo : public LogRepository {
 public:
  explicit CountingRepo(std::unique_ptr<LogRepository> inner) : inner_(std::move(inner)) {}
  errors::ErrorPtr AddLog(const Log& e) override { return inner_->AddLog(e); }
  ListResult ListLogs(const ListLogOption& o) const override { return inner_->ListLogs(o); }
  // The handler reads through cursors, so counting happens here; ListLogs is passed on uncounted.
  // A null cursor goes back as it is, with the reason left in *err by the inner store.
  std::unique_ptr<LogCursor> OpenListing(const ListLogOption& o, errors::ErrorPtr* err) const override {
    auto c = inner_->OpenListing(o, err);
    if (!c) return nullptr;
    return std::make_unique<Counted>(std::move(c), this);
  }
  // Changed from const methods on the worker pool and read by the test thread, hence mutable and
  // atomic.
  mutable std::atomic<int64_t> rows{0};
  mutable std::atomic<int> open{0};

 private:
  struct Counted : LogCursor {
    // The open count follows the cursor's lifetime: up here, down in the destructor. The cursor
    // keeps a plain pointer to the repo, which therefore has to outlive it.
    Counted(std::unique_ptr<LogCursor> c, const CountingRepo* r) : c_(std::move(c)), r_(r) { ++r_->open; }
    ~Counted() override { --r_->open; }
    int64_t Total() const override { return c_->Total(); }
    errors::ErrorPtr Next(size_t max, std::vector<Log>* out) override {
      // Only the growth of `out` is counted, so rows already in it do not count twice.
      size_t before = out->size();
      auto err = c_->Next(max, out);
      r_->rows += static_cast<int64_t>(out->size() - before);
      return err;
    }
    std::unique_ptr<LogCursor> c_;
    const CountingRepo* r_;
  };
  std::unique_ptr<LogRepository> inner_;
};

// A client that leaves after the first bytes ends the reading: the rows
// read stay near what the socket buffers held, and the cursor is closed.
TEST_F(LogsEndpointTest, AClientThatLeavesStopsTheRead) {
  constexpr int64_t kRows = 60000;
  errors::ErrorPtr err;
  auto inner = OpenRepo(dir_ + "/many.db", &err);
  ASSERT_NE(inner, nullptr) << err->Message();
  {
    testing::RawDB raw(dir_ + "/many.db");
    // One statement fills the table in place of 60000 AddLog calls. The recursion starts at 0 and
    // stops at kRows - 1, which makes exactly kRows rows, each a second after the one before. The
    // block closes this connection before the listings start.
    raw.Exec("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i < " + std::to_string(kRows - 1) +
             ") INSERT INTO logs SELECT strftime('%Y-%m-%d %H:%M:%S', 1577836800 + i, 'unixepoch') || '+00:00',"
             " 'info', 'mcp', 'mcp', 'u', '', 'row ' || i, 0 FROM c");
  }
  // The manager owns the repo from the next line on; this pointer stays for reading the counters.
  auto* counting = new CountingRepo(std::move(inner));
  auto many = std::make_shared<LogManager>(std::unique_ptr<LogRepository>(counting));
  engine_.Group("/api/v1").Handle("GET", "/many-logs", {auth::Authenicate(), auth::IsAdmin(), GetLogsHandler(many, 100)});

  // Both forms have to cover the whole table. Without limit=-1 the JSON page would end by itself
  // after 100 events.
  for (const char* q : {"?download=true", "?limit=-1"}) {
    SCOPED_TRACE(q);
    counting->rows = 0;
    {
      auto conn = web::testing::RawConn::Unix(sock_);
      conn.Write(std::string("GET /api/v1/many-logs") + q + " HTTP/1.1\r\nHost: x\r\nCookie: NAS_SID=sid-admin\r\n\r\n");
      auto head = conn.ReadHead();
      ASSERT_EQ(head.status, 200);
      // The cursor is opened before the first chunk is sent. Having read one, the test knows that
      // a count of 0 below means closed and not yet to be opened.
      ASSERT_TRUE(conn.ReadChunk().has_value());
    }  // the client goes away
    // The cursor is released on the worker pool some time after the connection has closed, so the
    // count is polled.
    support::Eventually([&] { return counting->open.load() == 0; }, 10s);
    EXPECT_EQ(counting->open.load(), 0);
    // A loose bound, as the rows read before the stop depend on the socket buffers. Reading on to
    // the end would give 60000.
    EXPECT_LT(counting->rows.load(), kRows / 2);
  }
}

TEST(LogsExportTest, FileNameInTheShiftedZone) {
  const Time t = At("2025-10-16T19:21:39.9Z");
  // 19:21:39.9 plus 8 hours is 03:21:39 on the next day; the fraction is cut off, not rounded up.
  // Twenty hours west gives 23:21:39 on the day before.
  EXPECT_EQ(ExportFileName(t, 28800), "tessel-2025-10-17T032139.csv");
  EXPECT_EQ(ExportFileName(t, 0), "tessel-2025-10-16T192139.csv");
  EXPECT_EQ(ExportFileName(t, -20 * 3600), "tessel-2025-10-15T232139.csv");
}

TEST_F(LogsEndpointTest, ExportHoldsAtMostAHundredThousandEvents) {
  // An export takes the offset from the query but not the limit: 5 is replaced by kMaxExportRows,
  // and the store has 150000 events, more than that.
  auto r = Get("/api/v1/big-logs?download=true&limit=5&offset=7");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(fake_->Last().limit, kMaxExportRows);
  EXPECT_EQ(fake_->Last().offset, 7);
  EXPECT_EQ(fake_->Last().order, "created_at desc");
  EXPECT_EQ(fake_->Last().severities, std::vector<std::string>({"error", "warning", "info"}));
  size_t lines = 0;
  // The generated texts have no line breaks, so line feeds count events, plus one for the header.
  for (char ch : r.body) lines += ch == '\n';
  EXPECT_EQ(lines, 1 + static_cast<size_t>(kMaxExportRows));
  EXPECT_NE(r.body.find("\ninfo,2025-10-17T00:00:07Z,,,,,event 7\n"), std::string::npos);
  // Offset 7 plus 100000 events ends at number 100006.
  EXPECT_TRUE(r.body.ends_with(",event 100006\n"));
}

}  // namespace
}  // namespace chronel
