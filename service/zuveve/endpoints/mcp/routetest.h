// Test helpers for the tools as a client reaches them (header-only, tests
// only): the real MCP server object serving its /mcp route on loopback,
// with a table of credentials and the providers under test, and one
// streamable-HTTP session per tool call or listing.
#pragma once

#include "pkg/errors/errors.h"
#include "service/zuveve/testclient.h"
#include "service/zuveve/testutil.h"
#include "service/zuveve/zuveve.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuveve::testing {

// The process-wide stand-ins of a route test: answers in UTC, the event
// log (which also lays out TESSEL_SYSROOT) and a fake NAS loaded with the
// state that `state` makes once the event log is there.
class RouteEnvironment : public ::testing::Environment {
 public:
  explicit RouteEnvironment(std::function<nlohmann::json()> state) : state_(std::move(state)) {}
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    log = new EventLog();
    nas = new doubles::FakeNasProcess();
    ASSERT_EQ(nas->Start(), "");
    ASSERT_TRUE(nas->SetState(state_()));
  }
  void TearDown() override {
    delete nas;
    nas = nullptr;
    delete log;
    log = nullptr;
  }

  EventLog* log = nullptr;
  doubles::FakeNasProcess* nas = nullptr;

 private:
  std::function<nlohmann::json()> state_;
};

// An enabled credential: its secret (the Authorization header's key), the
// NAS user it belongs to, its description and its permissions.
struct Credential {
  std::string secret, user, description;
  std::vector<std::string> permissions;
};

// The management side of the object: the credentials of the table, and
// the event log's listener.
class CredentialAdapter final : public tesselmodels::TesselNasAdapter {
 public:
  CredentialAdapter(EventLog& log, std::vector<Credential> credentials)
      : log_(log), credentials_(std::move(credentials)) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return log_.listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    for (const auto& c : credentials_) {
      if (byName || key != c.secret) continue;
      out.user = c.user;
      out.description = c.description;
      for (const auto& p : c.permissions) out.permissions[p] = true;
      return out;
    }
    out.err = errors::New("record not found");
    return out;
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

 private:
  EventLog& log_;
  std::vector<Credential> credentials_;
};

// The object started with the given credentials, providers and NAS
// session service, its files in a temporary folder, serving on a loopback
// port until destroyed.
class RouteServer {
 public:
  RouteServer(EventLog& log, std::vector<Credential> credentials,
              std::function<std::vector<mcpProvider>(const ProviderDeps&)> providers,
              std::function<std::shared_ptr<nasservice::NASService>()> nas)
      : adapter_(log, std::move(credentials)) {
    using namespace std::chrono_literals;
    Options o;
    o.providers = std::move(providers);
    o.nasService = std::move(nas);
    o.sysmonDB = dir_.path() + "/zuveve-sysmon.db";
    o.statistics.path = dir_.path() + "/statistics.json";
    o.blacklistPath = dir_.path() + "/zuveve-blacklist.json";
    o.authPause = [] { return 50ms; };
    o.onListen = [this](uint16_t p) { port_promise_.set_value(p); };
    obj_ = New(adapter_, o);
    EXPECT_EQ(obj_->Start(), nullptr);
    // Serves until Stop, then answers "http: Server closed".
    http_ = std::thread([this] { (void)obj_->ListenAndServe("127.0.0.1", "0"); });
    auto f = port_promise_.get_future();
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no listener");
    port_ = f.get();
  }
  ~RouteServer() {
    obj_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (http_.joinable()) http_.join();
  }

  uint16_t port() const { return port_; }

 private:
  chronel::testing::TempDir dir_;
  CredentialAdapter adapter_;
  std::shared_ptr<ZuvEve> obj_;
  uint16_t port_ = 0;
  std::promise<uint16_t> port_promise_;
  std::thread http_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers McpHeaders(const std::string& secret, const std::string& session = "") {
  Headers h = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"Authorization", "Bearer " + secret}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

inline std::string Rpc(int id, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The JSON-RPC reply in a response body: plain JSON, or the first data
// line of an event stream.
inline nlohmann::json ReplyOf(const ClientReply& r) {
  std::string text = r.body;
  auto ct = r.headers.find("content-type");
  if (ct != r.headers.end() && ct->second.rfind("text/event-stream", 0) == 0) {
    size_t p = text.find("data:");
    if (p == std::string::npos) return nullptr;
    size_t end = text.find('\n', p);
    text = text.substr(p + 5, end == std::string::npos ? std::string::npos : end - p - 5);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// One streamable-HTTP session of `secret`: initialize, the initialized
// notification, then `method`; the JSON-RPC result (null on failure, with
// the cause added to the test's failures).
inline nlohmann::json InSession(uint16_t port, const std::string& secret, const std::string& method,
                                const nlohmann::json& params) {
  using nlohmann::json;
  ClientReply init = Call(port, "POST", "/mcp", McpHeaders(secret),
                          Rpc(1, "initialize",
                              {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "route-test"}, {"version", "1"}}}}));
  EXPECT_EQ(init.status, 200) << init.error << " " << init.body;
  std::string session = init.headers["mcp-session-id"];
  EXPECT_FALSE(session.empty());
  if (init.status != 200 || session.empty()) return nullptr;
  ClientReply note = Call(port, "POST", "/mcp", McpHeaders(secret, session),
                          json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
  EXPECT_EQ(note.status, 202) << note.error << " " << note.body;
  ClientReply r = Call(port, "POST", "/mcp", McpHeaders(secret, session), Rpc(2, method, params));
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  if (r.status != 200) return nullptr;
  json reply = ReplyOf(r);
  EXPECT_TRUE(reply.is_object() && reply.contains("result")) << r.body;
  return reply.is_object() && reply.contains("result") ? reply["result"] : json();
}

inline nlohmann::json CallTool(uint16_t port, const std::string& secret, const std::string& tool,
                               const nlohmann::json& args) {
  return InSession(port, secret, "tools/call", {{"name", tool}, {"arguments", args}});
}

// The one text of a tool call's result (a tool's failure is a result too,
// flagged as an error).
inline std::string ToolText(const nlohmann::json& result) {
  EXPECT_TRUE(result.is_object()) << result.dump();
  if (!result.is_object()) return "";
  EXPECT_EQ(result["content"].size(), 1u) << result.dump();
  if (result["content"].size() != 1) return "";
  EXPECT_EQ(result["content"][0]["type"], "text");
  return result["content"][0].value("text", "");
}

// The names of a tools/list result, sorted as the server answers them.
inline std::vector<std::string> ToolNames(const nlohmann::json& result) {
  std::vector<std::string> names;
  if (result.is_object()) {
    for (const auto& t : result["tools"]) names.push_back(t.value("name", ""));
  }
  return names;
}

}  // namespace zuveve::testing
