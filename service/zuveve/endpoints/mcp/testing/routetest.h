// The MCP server object serving its real /mcp route for provider tests:
// the daemon's credential check against a table of credentials (the
// administrators-group answer comes from the fake NAS), the tool pipeline
// and the providers a test builds, with NAS sessions that are fixed
// sessions of the fake NAS. Tests only.
#pragma once

#include "service/tessel/models/adapters.h"
#include "service/zuveve/zuveve.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zuveve::testing {
class EventLog;
}
namespace doubles {
class FakeNasProcess;
}

namespace mcptest {

// The process-wide stand-ins of a route test program, made before its first
// test and ended after its last: the event log that audit events reach
// (making it also lays out TESSEL_SYSROOT) and the fake NAS. Register one
// with ::testing::AddGlobalTestEnvironment; a program that needs more
// derives from it and calls its SetUp first.
class RouteDoubles : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static zuveve::testing::EventLog* log;
  static doubles::FakeNasProcess* nas;
};

// One enabled credential: the secret a client sends as "Bearer <secret>".
struct Credential {
  std::string secret;
  std::string user;         // NAS user that owns it
  std::string description;  // the credential's description
  std::map<std::string, bool> permissions;
};

struct RouteOptions {
  std::vector<Credential> credentials;
  std::string nasBaseURL;                     // the fake NAS
  std::map<std::string, std::string> sessions;  // NAS user -> session id the fake knows
  std::function<std::vector<zuveve::mcpProvider>(const zuveve::ProviderDeps&)> providers;
  std::string dir;  // working folder of the object's files
  std::shared_ptr<tesselmodels::GrpcListener> listener;  // where audit events go
};

// Starts listening on a loopback port at construction; stops at destruction.
class Served {
 public:
  explicit Served(RouteOptions options);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  uint16_t port() const { return port_; }
  // The served object.
  const std::shared_ptr<zuveve::ZuvEve>& object() const { return obj_; }

 private:
  class Adapter;
  std::unique_ptr<Adapter> adapter_;
  std::shared_ptr<zuveve::ZuvEve> obj_;
  uint16_t port_ = 0;
  std::promise<uint16_t> listening_;
  std::thread http_;
};

// One streamable-HTTP session of `secret`: initialize, the initialized
// notification, then one request of `method`. Answers the JSON-RPC reply
// object (null on a failure, which is added to the test's failures).
nlohmann::json Rpc(uint16_t port, const std::string& secret, const std::string& method, const nlohmann::json& params);
// The same, answering the reply's "result" (null when there is none).
nlohmann::json InSession(uint16_t port, const std::string& secret, const std::string& method,
                         const nlohmann::json& params);
// tools/call of `tool`; the call result.
nlohmann::json CallTool(uint16_t port, const std::string& secret, const std::string& tool, const nlohmann::json& args);
// tools/list for `secret`: the tool names in the order the server answers
// them.
std::vector<std::string> ToolNames(uint16_t port, const std::string& secret);
// The text of a call result's one text content ("" when it has none, which
// is added to the test's failures).
std::string ResultText(const nlohmann::json& result);

}  // namespace mcptest
