// The daemon while its NAS is silent: requests that wait on the NAS hold no
// thread, so the health routes and MCP requests that need no NAS answer,
// and every held request ends with its time-out error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/daemon.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Generous bounds for a loaded machine: what is asserted is that these
// answer at all while the NAS is silent, not how fast.
constexpr auto kAnswerWithin = 20s;

using Answer = e2e::ProductionDaemon::Answer;

class SlowNasTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(d_.Start(), ""); }
  e2e::ProductionDaemon d_;
};

TEST_F(SlowNasTest, HealthAndPingAnswerWhileNasBoundRequestsWait) {
  ASSERT_EQ(d_.Connect(R"(["nasstatus"])"), "");
  const std::string session = d_.session();
  // From now on the NAS takes longer than any of the daemon's time-outs.
  ASSERT_TRUE(d_.nas().HangNext(1000, 45));

  constexpr int kLogins = 20;
  constexpr int kCalls = 20;
  std::vector<Answer> logins(kLogins), calls(kCalls);
  std::vector<std::thread> held;
  for (int i = 0; i < kLogins; ++i) {
    held.emplace_back([&, i] {
      logins[static_cast<size_t>(i)] =
          d_.Manage("POST", "/api/v1/auth", R"({"username":"admin","password":"admin"})", {});
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    held.emplace_back([&, i] {
      calls[static_cast<size_t>(i)] = d_.Mcp(
          "POST", "/mcp",
          R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) +
              R"(,"method":"tools/call","params":{"name":"get_system_info","arguments":{}}})",
          session);
    });
  }
  // Let the held requests reach the NAS.
  ASSERT_TRUE(e2e::Eventually([&] { return d_.nas().Requests().size() >= kLogins + kCalls; }, kAnswerWithin))
      << d_.nas().Requests().size();

  auto timed = [](auto fn) {
    auto start = std::chrono::steady_clock::now();
    Answer a = fn();
    return std::make_pair(a, std::chrono::steady_clock::now() - start);
  };
  auto [health, health_took] = timed([&] { return d_.Manage("GET", "/api/_/health", "", {}); });
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(health_took, kAnswerWithin);
  auto [healthz, healthz_took] = timed([&] { return d_.Mcp("GET", "/tessel-healthz", ""); });
  EXPECT_EQ(healthz.status, 204);
  EXPECT_LT(healthz_took, kAnswerWithin);
  auto [ping, ping_took] = timed([&] { return d_.Mcp("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session); });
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
