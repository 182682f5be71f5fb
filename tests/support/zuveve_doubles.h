// Stand-ins that tests and the load tool build the MCP server object with:
// an identity injector keyed by fixed test secrets (for tests that are not
// about the credential check), a NAS session service without a NAS, and a
// management adapter. Header-only; not part of the daemon.
#pragma once

#include "pkg/web/web.h"
#include "service/tessel/models/adapters.h"
#include "service/zuveve/blacklimiter.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zuveve::testing {

struct TestCredential {
  std::string user;
  std::string description;
  zuvevemodels::Permissions permissions;
  bool admin = false;
};

// Takes the key from "Authorization: <7 characters><key>" and fills the
// request-context entries of the credential it names; any other request is
// answered 401 with the daemon's body.
inline web::HandlerFunc TestInjector(std::map<std::string, TestCredential> creds) {
  return web::Sync([creds = std::move(creds)](web::Context& c) {
    c.Set(zuvevemodels::contextRemoteAddr, ClientAddress(c.req().conn.remote_addr));
    std::string header = c.req().headers.Get("Authorization");
    auto it = header.size() > 7 ? creds.find(header.substr(7)) : creds.end();
    if (it == creds.end()) {
      c.String(401, R"({"error":"credential not valid"})");
      c.Abort();
      return;
    }
    c.Set(zuvevemodels::contextUsername, it->second.user);
    c.Set(zuvevemodels::contextPermissions, it->second.permissions);
    c.Set(zuvevemodels::contextCrednetialName, it->second.description);
    c.Set(zuvevemodels::contextIdentity, "test-" + it->first);
    c.Set(zuvevemodels::contextIsAdminGroup, it->second.admin);
  });
}

// No NAS: hands out no sessions; keeps the certificate callback so a test
// can fire it.
class FakeNASService final : public nasservice::NASService {
 public:
  std::string GetName() const override { return "NasService"; }
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string) override { co_return std::nullopt; }
  void SetCallback(nasservice::HttpsServiceCertChanged cb) override {
    std::lock_guard<std::mutex> lk(mu);
    callback = std::move(cb);
  }
  errors::ErrorPtr Start() override {
    ++starts;
    return nullptr;
  }
  void Stop() override { ++stops; }

  std::mutex mu;
  nasservice::HttpsServiceCertChanged callback;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class FakeNasAdapter final : public tesselmodels::TesselNasAdapter {
 public:
  explicit FakeNasAdapter(std::shared_ptr<tesselmodels::GrpcListener> l) : listener(std::move(l)) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string&, bool) override {
    tesselmodels::UserPermissions out;
    out.err = errors::New("record not found");
    return out;
  }
  errors::ErrorPtr RestartServer() override {
    ++restarts;
    return nullptr;
  }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

  std::shared_ptr<tesselmodels::GrpcListener> listener;
  std::atomic<int> restarts{0};
};

}  // namespace zuveve::testing
