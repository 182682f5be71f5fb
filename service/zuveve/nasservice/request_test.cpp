/*
 * Runs NasRequest against a web server in the same process and checks how replies are classified,
 * decoded and reported. The fixture registers one route per kind of reply, starts the server and
 * builds a session pointing at it, whose hook records each status. Tests drive the coroutines to
 * completion with rt::RunSync, then compare the reply and the recorded statuses. A separate table
 * test covers header name spelling and needs no server.
 */
#include "service/zuveve/nasservice/request.h"
#include "pkg/nas/webif.h"
#include "pkg/runtime/runtime.h"

#include "pkg/web/server.h"
#include "pkg/web/web.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nasservice {
namespace {

using nlohmann::json;

// A web server in this process with the reply kinds the NAS sends.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.GET("/json", web::Sync([](web::Context& c) { c.JSON(200, json{{"status", 1}, {"data", {1, 2}}}); }));
    engine_.GET("/xml", web::Sync([](web::Context& c) {
      c.Data(200, "text/xml; charset=utf-8", "<VeltraDocRoot><ret>0</ret></VeltraDocRoot>");
    }));
    // The document ends inside an open element, so parsing fails although the status is 200.
    engine_.GET("/badxml", web::Sync([](web::Context& c) { c.Data(200, "text/xml", "<VeltraDocRoot><ret>"); }));
    engine_.GET("/badjson", web::Sync([](web::Context& c) { c.Data(200, "application/json", "{\"a\":"); }));
    engine_.GET("/csv", web::Sync([](web::Context& c) { c.Data(200, "text/csv", "a,b\n"); }));
    engine_.GET("/created", web::Sync([](web::Context& c) { c.Data(201, "application/json", "{\"id\":7}"); }));
    engine_.GET("/denied", web::Sync([](web::Context& c) { c.String(403, "no access for you"); }));
    // {"datas":[0,1,...,n-1],"total":n} for ?n=
    engine_.GET("/list", web::Sync([](web::Context& c) {
      const int n = std::stoi(c.DefaultQuery("n", "0"));
      std::string body = "{\"datas\":[";
      for (int i = 0; i < n; ++i) body += (i ? "," : "") + std::to_string(i);
      c.Data(200, "application/json", body + "],\"total\":" + std::to_string(n) + "}");
    }));
    server_ = std::make_unique<web::Server>(engine_);
    // Port 0 lets the system pick a free port; the returned number goes into the session's base
    // address.
    port_ = server_->ListenTCP("127.0.0.1", 0);

    auto s = std::make_shared<NasSession>();
    s->base_url = "http://127.0.0.1:" + std::to_string(port_);
    s->sid = "s1";
    s->username = "alice";
    // The hook captures the fixture and may run on another thread than the test body, hence the
    // lock here and around each read of statuses_.
    s->after_response = [this](int status, bool) {
      std::lock_guard lock(mu_);
      statuses_.push_back(status);
    };
    session_ = s;
  }
  void TearDown() override { server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  web::Engine engine_;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
  std::shared_ptr<const NasSession> session_;
  std::mutex mu_;
  std::vector<int> statuses_;
};

TEST_F(RequestTest, RepliesByContentTypeAndStatus) {
  struct Case {
    const char* path;
    NasReply::Kind kind;
    int status;
    json data;
  };
  // The XML case expects the text "0", not a number, because element text becomes a JSON string.
  // "/missing" has no route, so the server itself answers 404.
  const Case cases[] = {
      {"/json", NasReply::kOk, 200, json{{"data", {1, 2}}, {"status", 1}}},
      {"/xml", NasReply::kOk, 200, json{{"VeltraDocRoot", {{"ret", "0"}}}}},
      {"/created", NasReply::kOk, 201, json{{"id", 7}}},
      {"/csv", NasReply::kOk, 200, nullptr},
      {"/badxml", NasReply::kDecode, 200, nullptr},
      {"/badjson", NasReply::kDecode, 200, nullptr},
      {"/denied", NasReply::kStatus, 403, nullptr},
      {"/missing", NasReply::kStatus, 404, nullptr},
  };
  NasRequest req(session_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NasReply r = rt::RunSync(req.Get(c.path, {{"q", "1"}}));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.ok(), c.kind == NasReply::kOk);
    EXPECT_EQ(r.not_found(), c.status == 404);
    if (!r.ok()) {
      // An ASSERT, because the checks below dereference the error.
      ASSERT_NE(r.error, nullptr);
      // Method and path, never the query string that carries the session.
      EXPECT_EQ(r.error->Message().rfind(std::string("GET ") + c.path + ": ", 0), 0u) << r.error->Message();
      // "s1" is the session id, which travels in the query string of this very request, so finding
      // it would mean the query leaked into the message.
      EXPECT_EQ(r.error->Message().find("s1"), std::string::npos);
    }
  }
  EXPECT_EQ(rt::RunSync(req.Get("/csv")).body, "a,b\n");
  // The body of a failed status is handed over in `detail`, apart from the error text.
  EXPECT_EQ(rt::RunSync(req.Get("/denied")).detail, "no access for you");
  std::lock_guard lock(mu_);
  // Ten entries in call order: eight from the table and two from the single calls above. The two
  // undecodable replies are reported with their status 200.
  EXPECT_EQ(statuses_, (std::vector<int>{200, 200, 201, 200, 200, 200, 403, 404, 200, 403}));
}

// A large reply is decoded on the worker pool (seconds of work for a long
// listing, which would hold every other client of the I/O thread), a small
// one where it came in; the caller gets the same either way.
TEST_F(RequestTest, LargeRepliesAreDecodedOffTheIoThread) {
  struct Case {
    const char* name;
    int elements;
    bool on_io_thread;
  };
  // The bodies come to 313 bytes for 100 elements and 108915 for 20000, one on each side of
  // rt::kLargeWorkBytes; the size check below fails if that limit moves past either.
  const Case cases[] = {{"small", 100, true}, {"large", 20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nas::ArrayStream stream;
    stream.member = "datas";
    std::vector<int> seen;
    // Holds one value if all callbacks ran on the same kind of thread, and two if they were mixed.
    std::set<bool> threads;
    // Forgets elements from an abandoned pass, so that a restart does not count them twice.
    stream.restart = [&] { seen.clear(); };
    stream.each = [&](json&& e) {
      seen.push_back(e.get<int>());
      threads.insert(rt::OnIoThread());
    };
    NasRequest req(session_);
    NasReply r = rt::RunSync(req.StreamArray(&stream).Get("/list", {{"n", std::to_string(c.elements)}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.body.size() >= rt::kLargeWorkBytes, !c.on_io_thread) << r.body.size();
    EXPECT_TRUE(stream.streamed);
    // The streamed member stays in the tree as an empty array, while its elements went to the
    // callback; other members are kept as usual.
    EXPECT_EQ(r.data, (json{{"datas", json::array()}, {"total", c.elements}}));
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.elements));
    // ASSERT stops at the first element out of order instead of reporting thousands.
    for (int i = 0; i < c.elements; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(threads, std::set<bool>{c.on_io_thread});
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(statuses_, (std::vector<int>{200, 200}));
}

// Covers lower, upper and mixed case input, a name without a hyphen, and two hyphens in a row,
// where the letter after the second is still raised.
TEST(CanonicalHeaderNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-veltra-sid", "X-Veltra-Sid"}, {"X-Veltra-USERNAME", "X-Veltra-Username"}, {"sid", "Sid"},
      {"content-TYPE", "Content-Type"}, {"a--b", "A--B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

}  // namespace
}  // namespace nasservice
