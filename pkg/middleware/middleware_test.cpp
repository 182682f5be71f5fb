/*
 * Checks the text formatters directly and the access log, recovery and CORS handlers through a
 * real web::Engine. Hand-built requests go into engine_.Serve, and the checks look at the returned
 * response, the captured standard output or the captured log lines. A fixture registers the three
 * handlers in a fixed order ahead of routes that each reply, collect an error or raise one kind of
 * value. Output and log capture are process-wide, so a test ends each capture before it checks
 * what was caught.
 */
#include "pkg/middleware/middleware.h"

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Splits the target at the first '?': "/x?a=1&b=2" gives raw_path "/x" and raw_query "a=1&b=2".
// Without a '?', q is npos, so substr takes the whole target and raw_query stays untouched. The
// path is copied without percent-decoding, so targets here must not need it.
web::Request Req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  web::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(FormatLatency, GoDurationForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {812ns, "812ns"},
      {812us, "812µs"},
      {1520us, "1.52ms"},
      {1523456ns, "1.523456ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {59999ms, "59.999s"},
      {60s, "1m0s"},
      {61500ms, "1m1s"},         // above a minute: whole seconds
      {3723s + 900ms, "1h2m3s"},  // likewise
      {-1500us, "-1.5ms"},
  };
  // The nanosecond count is printed on failure, to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(middleware::FormatLatency(c.d), c.want) << c.d.count();
}

TEST(FormatAccessText, Layout) {
  // The latency is right-aligned to 13 characters: 7 blanks and the 6 of "1.52ms". The opening
  // quote of the path comes 9 characters after the start of the method, whatever its length.
  EXPECT_EQ(middleware::FormatAccessText("2025-10-17 03:21:39", 200, 1520us, "GET", "/api/_/health", {}),
            "[TESSEL]2025-10-17 03:21:39 | 200 | " + std::string(7, ' ') + "1.52ms | GET      \"/api/_/health\"\n");
  // Columns count characters, not bytes, so "µs" lines up.
  EXPECT_EQ(middleware::FormatAccessText("2025-10-17 03:21:39", 204, 812us, "OPTIONS", "/x?a=1&b=2", {}),
            "[TESSEL]2025-10-17 03:21:39 | 204 | " + std::string(8, ' ') + "812µs | OPTIONS  \"/x?a=1&b=2\"\n");
  // A one-digit status is padded on the left to three places, and errors are numbered from 01 in
  // the order collected.
  EXPECT_EQ(middleware::FormatAccessText("2025-10-17 03:21:39", 5, 2500ms, "DELETE", "/", {"first", "second"}),
            "[TESSEL]2025-10-17 03:21:39 |   5 | " + std::string(9, ' ') + "2.5s | DELETE   \"/\"\n" +
                "Error #01: first\nError #02: second\n");
}

// The management server's global chain around a few test routes.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: AccessLog comes before Recovery so that it logs the status Recovery
    // chose, such as 423 for /raise-busy, and Recovery comes before the routes whose values it has
    // to catch.
    engine_.Use(middleware::AccessLog());
    engine_.Use(middleware::Recovery());
    engine_.Use(middleware::Cors());
    engine_.GET("/ok", web::Sync([](web::Context& c) { c.String(200, "fine"); }));
    engine_.GET("/errs", web::Sync([](web::Context& c) {
      c.Errors().push_back("oops");
      c.String(200, "fine");
    }));
    // Cors must answer OPTIONS before the route is reached, so this handler exists only to record
    // that it was wrongly run.
    engine_.OPTIONS("/ok", web::Sync([this](web::Context& c) {
      options_handler_ran_ = true;
      c.String(200, "should not run");
    }));
    engine_.GET("/raise-string", web::Sync([](web::Context&) { throw std::string("boom"); }));
    // A thrown literal arrives as const char*, which a catch for std::string does not match, so it
    // needs a route of its own.
    engine_.GET("/raise-chars", web::Sync([](web::Context&) { throw "boom"; }));
    engine_.GET("/raise-busy", web::Sync([](web::Context&) { throw errors::HttpError(423, 10000, "resource is busy"); }));
    engine_.GET("/raise-internal", web::Sync([](web::Context&) { throw errors::ErrInternalServer.Join("disk gone"); }));
    engine_.GET("/raise-exception", web::Sync([](web::Context&) { throw std::runtime_error("kaput"); }));
    engine_.GET("/raise-int", web::Sync([](web::Context&) { throw 7; }));
    // Unmatched paths raise too, which shows that the global chain also runs when no route fits.
    engine_.NoRoute(web::Sync([](web::Context&) { throw errors::HttpError(404, 404, "page not found"); }));
  }

  web::Engine engine_;
  bool options_handler_ran_ = false;
};

TEST_F(ChainTest, RecoveryRepliesByKindOfRaisedValue) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/raise-string", 417, R"({"error":{"code":500,"message":"boom"}})"},
      {"/raise-chars", 417, R"({"error":{"code":500,"message":"boom"}})"},
      {"/raise-busy", 423, R"({"error":{"code":10000,"message":"resource is busy"}})"},
      {"/raise-internal", 500, R"({"error":{"code":50000,"message":"internal error: disk gone"}})"},
      {"/nowhere", 404, R"({"error":{"code":404,"message":"page not found"}})"},
      {"/raise-exception", 500, R"({"message":"internal error"})"},
      {"/raise-int", 500, R"({"message":"internal error"})"},
  };
  testing::internal::CaptureStdout();  // the diagnostics of the last two
  for (const auto& c : cases) {
    web::Response res = engine_.Serve(Req("GET", c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    // Recovery sits inside Cors, so the CORS headers survive an error reply.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*") << c.path;
  }
  // Ends the capture and drops the text; googletest allows only one capture of standard output at
  // a time.
  testing::internal::GetCapturedStdout();
}

TEST_F(ChainTest, DiagnosticOnStdoutHidesCredentials) {
  testing::internal::CaptureStdout();
  web::Response res = engine_.Serve(Req("GET", "/raise-exception?q=1",
                                        {{"Host", "localhost"},
                                         {"Authorization", "Bearer tok-AAA"},
                                         {"Cookie", "NAS_SID=sid-BBB"},
                                         {"nas_sid", "sid-CCC"},
                                         {"NAS_PASSWORD", "pw-DDD"},
                                         {"X-Trace", "visible-EEE"}}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.status, 500);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("panic recovered:\n\nGET /raise-exception?q=1 HTTP/1.1\r\nHost: localhost\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("X-Trace: visible-EEE\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nkaput\n\n"), std::string::npos) << out;
  // The lower-case nas_sid header shows that names are matched regardless of case.
  for (const char* secret : {"tok-AAA", "sid-BBB", "sid-CCC", "pw-DDD"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " leaked: " << out;
  EXPECT_NE(out.find("Authorization: *\r\n"), std::string::npos);
  // The size is tested first because size() - 4 would wrap around on shorter output and make
  // compare throw.
  EXPECT_TRUE(out.size() >= 4 && out.compare(out.size() - 4, 4, "\x1b[0m") == 0) << out;

  // A value that is no exception is named by its type.
  testing::internal::CaptureStdout();
  engine_.Serve(Req("GET", "/raise-int"));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("value of type int"), std::string::npos) << out;
}

TEST_F(ChainTest, NoDiagnosticForTextOrHttpError) {
  testing::internal::CaptureStdout();
  engine_.Serve(Req("GET", "/raise-string"));
  engine_.Serve(Req("GET", "/raise-busy"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ChainTest, CorsHeadersAndPreflight) {
  // The second path has no route, yet gets 204 rather than the 404 of the NoRoute handler.
  for (const char* path : {"/ok", "/nowhere/at/all"}) {
    web::Response res = engine_.Serve(Req("OPTIONS", path));
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(res.body, "") << path;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE, PUT");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"),
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
  }
  EXPECT_FALSE(options_handler_ran_);

  web::Response res = engine_.Serve(Req("GET", "/ok"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "fine");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE, PUT");
}

TEST_F(ChainTest, AccessLogOneEntryPerLine) {
  std::vector<std::string> lines;
  // The log keeps a pointer to this local vector, so the capture must be reset to nullptr before
  // the test returns.
  tlog::CaptureForTest(&lines);
  // Independent of the process level.
  tlog::SetLevel(tlog::Level::Error);
  engine_.Serve(Req("GET", "/ok?sort=name", {{"X-Forwarded-For", "10.9.8.7"}}));
  engine_.Serve(Req("GET", "/errs"));
  engine_.Serve(Req("GET", "/raise-busy"));
  tlog::CaptureForTest(nullptr);

  // Three requests give four lines, since the error of /errs takes a line of its own. ASSERT stops
  // the test here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 4u);
  // Checks level, status and line ending but not time or latency, which vary between runs.
  auto matches = [](const std::string& line, const std::string& status, const std::string& tail) {
    return line.find("level=info msg=[TESSEL]") != std::string::npos &&
           line.find(" | " + status + " | ") != std::string::npos &&
           line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(matches(lines[0], "200", "| GET      \"/ok?sort=name\"")) << lines[0];
  EXPECT_TRUE(matches(lines[1], "200", "| GET      \"/errs\"")) << lines[1];
  EXPECT_NE(lines[2].find("msg=Error #01: oops"), std::string::npos) << lines[2];
  EXPECT_TRUE(matches(lines[3], "423", "| GET      \"/raise-busy\"")) << lines[3];
  for (const auto& l : lines) EXPECT_EQ(l.find("10.9.8.7"), std::string::npos) << l;
}

}  // namespace
