// The daemon while its NAS is silent: requests that wait on the NAS hold no
// thread, so the health routes and MCP requests that need no NAS answer,
// and every held request ends with its time-out error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/settings.h"
#include "tests/doubles/doubles.h"
#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kStartWait = 120s;
// Generous bounds for a loaded machine: what is asserted is that these
// answer at all while the NAS is silent, not how fast.
constexpr auto kAnswerWithin = 20s;

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class SlowNasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nas_.Start({"", "", root_.SessionsPath()}), "");
    root_.SetConfig("System", "Web Access Port", std::to_string(nas_.port()));
    e2e::WriteFile(work_ / "util", e2e::ReadFile(doubles::UtilStandinPath()));
    ASSERT_EQ(::chmod((work_ / "util").c_str(), 0755), 0);
    mcp_port_ = FreePort();
    ASSERT_NE(mcp_port_, 0);
    StoreSettings();
    pid_ = e2e::Start(e2e::TesselBinary(),
                      e2e::Launch{{"daemon", "--loglevel", "info", "--runtime", "production", "--listen", Sock()},
                                  work_.path(),
                                  {{"TESSEL_SYSROOT", root_.path()}},
                                  work_ / "daemon.out",
                                  work_ / "daemon.err"});
    ASSERT_TRUE(e2e::Eventually([&] { return Manage("GET", "/api/_/health").status == 200; }, kStartWait))
        << e2e::ReadFile(work_ / "daemon.err");
    ASSERT_TRUE(e2e::Eventually([&] { return Mcp("GET", "/tessel-healthz", "").status == 204; }, kStartWait));
  }

  void TearDown() override {
    if (pid_ > 0 && ::kill(pid_, 0) == 0) {
      ::kill(-pid_, SIGKILL);
      e2e::Wait(pid_, 10s);
    }
  }

  void StoreSettings() {
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(work_ / "tessel.db", &err);
    ASSERT_TRUE(r) << (err ? err->Message() : "");
    repo::Settings s;
    s.EnableHttp = true;
    s.HttpPort = mcp_port_;
    s.HttpLocalhostOnly = true;
    s.EnableHttps = false;
    ASSERT_EQ(r->UpdateConfig(repo::kSettingsKey, repo::SettingsJSON(s).dump()), nullptr);
  }

  std::string Sock() const { return work_ / "tessel.sock"; }

  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string session;
  };

  static Answer From(const httpclient::Result& res) {
    Answer a;
    if (!res.ok()) return a;
    a.status = res.response->status;
    a.body = res.response->body;
    a.session = res.response->Header("Mcp-Session-Id");
    return a;
  }

  Answer Manage(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {{"NAS_PASSWORD", "admin"}}) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://localhost" + path;
    req.unix_socket = Sock();
    req.headers = std::move(headers);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    req.timeout = 120s;
    return From(httpclient::Do(req));
  }

  Answer Mcp(const std::string& method, const std::string& path, const std::string& body,
             const std::string& session = "") {
    httpclient::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(mcp_port_) + path;
    req.headers = {{"Authorization", "Bearer " + secret_},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
    req.body = body;
    req.timeout = 120s;
    return From(httpclient::Do(req));
  }

  // A secret credential of admin with the status permission, and an open
  // MCP session (the administrator check has asked the NAS once).
  void Connect() {
    Answer made = Manage("POST", "/api/v1/certificates",
                         R"({"type":"secret","permissions":["nasstatus"],"description":"slow nas"})");
    ASSERT_EQ(made.status, 200) << made.body;
    std::string name = json::parse(made.body)["data"];
    Answer got = Manage("GET", "/api/v1/certificates/" + name);
    ASSERT_EQ(got.status, 200) << got.body;
    secret_ = json::parse(got.body)["data"]["secret"];
    Answer init = Mcp("POST", "/mcp",
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(init.status, 200) << init.body;
    session_ = init.session;
    ASSERT_FALSE(session_.empty());
  }

  doubles::Sysroot root_;
  doubles::FakeNasProcess nas_;
  e2e::TempDir work_;
  pid_t pid_ = -1;
  int mcp_port_ = 0;
  std::string secret_, session_;
};

TEST_F(SlowNasTest, HealthAndPingAnswerWhileNasBoundRequestsWait) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // From now on the NAS takes longer than any of the daemon's time-outs.
  ASSERT_TRUE(nas_.HangNext(1000, 45));

  constexpr int kLogins = 20;
  constexpr int kCalls = 20;
  std::vector<Answer> logins(kLogins), calls(kCalls);
  std::vector<std::thread> held;
  for (int i = 0; i < kLogins; ++i) {
    held.emplace_back([&, i] {
      logins[static_cast<size_t>(i)] =
          Manage("POST", "/api/v1/auth", R"({"username":"admin","password":"admin"})", {});
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    held.emplace_back([&, i] {
      calls[static_cast<size_t>(i)] = Mcp(
          "POST", "/mcp",
          R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) +
              R"(,"method":"tools/call","params":{"name":"get_system_info","arguments":{}}})",
          session_);
    });
  }
  // Let the held requests reach the NAS.
  ASSERT_TRUE(e2e::Eventually([&] { return nas_.Requests().size() >= kLogins + kCalls; }, kAnswerWithin))
      << nas_.Requests().size();

  auto timed = [](auto fn) {
    auto start = std::chrono::steady_clock::now();
    Answer a = fn();
    return std::make_pair(a, std::chrono::steady_clock::now() - start);
  };
  auto [health, health_took] = timed([&] { return Manage("GET", "/api/_/health", "", {}); });
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(health_took, kAnswerWithin);
  auto [healthz, healthz_took] = timed([&] { return Mcp("GET", "/tessel-healthz", ""); });
  EXPECT_EQ(healthz.status, 204);
  EXPECT_LT(healthz_took, kAnswerWithin);
  auto [ping, ping_took] = timed([&] { return Mcp("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session_); });
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_LT(ping_took, kAnswerWithin);

  for (auto& t : held) t.join();
  for (const auto& a : logins) {
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_NE(a.body.find("unauthenticated: username or password"), std::string::npos) << a.body;
  }
  for (const auto& a : calls) {
    ASSERT_EQ(a.status, 200) << a.body;
    json r = json::parse(a.body)["result"];
    EXPECT_EQ(r["isError"], true) << a.body;
    EXPECT_EQ(r["content"][0]["text"], "Communication error with the NAS, try again later.") << a.body;
  }
}

}  // namespace
