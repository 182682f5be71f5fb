// Tools as a client reaches them in tests: the real MCP server object served
// on a loopback port, with its credential check over a fixed table of
// credentials, and a streamable-HTTP client session per call.
#pragma once

#include "service/zuveve/testutil.h"
#include "service/zuveve/zuveve.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace zuvevemcp::testing {

// One credential of the table: its NAS user, description and permissions.
struct Credential {
  std::string user;
  std::string description;
  std::map<std::string, bool> permissions;
};

// The management side of the credential check: credentials by secret, the
// audit events into `log`.
class Adapter final : public tesselmodels::TesselNasAdapter {
 public:
  Adapter(zuveve::testing::EventLog* log, std::map<std::string, Credential> secrets)
      : log_(log), secrets_(std::move(secrets)) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return log_->listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override;
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

 private:
  zuveve::testing::EventLog* log_;
  std::map<std::string, Credential> secrets_;
};

// The object built with `providers` and `nas` (the NAS session service it
// owns), started and serving plain HTTP on 127.0.0.1 until destruction.
// Its files live in `dir`.
class Served {
 public:
  Served(const std::string& dir, Adapter& adapter,
         std::function<std::vector<zuveve::mcpProvider>(const zuveve::ProviderDeps&)> providers,
         std::function<std::shared_ptr<nasservice::NASService>()> nas);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::shared_ptr<zuveve::ZuvEve> obj;
  uint16_t port = 0;

 private:
  std::promise<uint16_t> port_;
  std::thread http_;
};

// One streamable-HTTP session of `secret`: initialize, the initialized
// notification, then `method`; the JSON-RPC result (null on failure, with
// the cause added to the test's failures).
nlohmann::json InSession(uint16_t port, const std::string& secret, const std::string& method,
                         const nlohmann::json& params);
// tools/call of `tool` in a session of its own.
nlohmann::json CallTool(uint16_t port, const std::string& secret, const std::string& tool, const nlohmann::json& args);
// The text of a call's single text content ("" with a failure recorded when
// the result has another shape); *is_error tells whether the tool failed.
std::string ResultText(const nlohmann::json& result, bool* is_error = nullptr);

}  // namespace zuvevemcp::testing
