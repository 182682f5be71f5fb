// The management service: the process-wide core of the daemon's MCP side.
//
// It owns the settings and credential store ("tessel.db"), the certificate
// authority and credential files under "certs/", the current MCP server
// object with one listener loop per enabled transport, and the in-process
// listener on which the internal gRPC service is served. It restarts the MCP
// server object on request and probes the health of its listeners.
//
// Every operation may block (database, files, key generation, network
// probes, waiting for a restart): call from worker threads, never from an
// I/O thread. All operations are safe to call from many threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "service/chronel/chronelger.h"
#include "service/models/service.h"
#include "service/tessel/certs/certs.h"
#include "service/tessel/models/adapters.h"
#include "service/tessel/models/records.h"
#include "service/tessel/repo/settings.h"
#include "service/zuveve/zuveve.h"

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

using Settings = repo::Settings;

// What the management REST API and the service adapter hold. The same
// object is also the MCP server object's TesselNasAdapter and the gRPC
// service's TesselGrpcAdapter (see tessel.cpp).
class TESSELManager {
 public:
  virtual ~TESSELManager() = default;

  // Credentials and certificates: see tesselcerts::CertificateAuthority.
  // `events` is the request's event logger (null records no event).
  virtual errors::ErrorPtr CreateCACertificate(const tesselmodels::CreateCACertificateOption& option) = 0;
  virtual errors::ErrorPtr CreateCertificate(const chronel::ChronelgerPtr& events,
                                             const tesselmodels::CreateCertificateOption& option) = 0;
  virtual errors::ErrorPtr CreateSecret(const chronel::ChronelgerPtr& events,
                                        const tesselmodels::CreateSecretOption& option) = 0;
  virtual errors::ErrorPtr DeleteCertificate(const chronel::ChronelgerPtr& events, const std::string& name) = 0;
  virtual errors::ErrorPtr GetCACertificatePath(std::string* path) = 0;
  virtual errors::ErrorPtr GetCertificatePath(const std::string& name, std::string* cert_path,
                                              std::string* key_path) = 0;

  // The certificate authority and the store the manager holds, for the
  // management REST API; both live as long as the manager.
  virtual tesselcerts::CertificateAuthority& CertificateAuthority() = 0;
  virtual tesselmodels::Repository& Repository() = 0;

  // The in-process gRPC listener, the same one for the life of the object.
  virtual std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() = 0;

  // "TESSELManager".
  virtual std::string GetName() const = 0;

  // The stored listener settings; never fails (defaults when none usable).
  virtual Settings GetSettings() = 0;

  // The current MCP server object's statistics report. Never fails.
  virtual zuveve::StatisticsResponse GetStatistics() = 0;

  // See Repository::GetUserPermissions.
  virtual tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) = 0;

  // Probes "/tessel-healthz" on 127.0.0.1 at every enabled port (HTTP
  // first), each probe bounded by 2 seconds; only status 204 is healthy.
  // Returns nullptr, ErrHttpPortInUse or ErrHttpsPortInUse (the first
  // failing transport). Healthz blocks (not on an I/O thread); HealthzAsync
  // is the same as a coroutine.
  virtual errors::ErrorPtr Healthz() = 0;
  virtual boost::asio::awaitable<errors::ErrorPtr> HealthzAsync() = 0;

  // At most 100 credentials of both kinds, in storage order.
  virtual errors::ErrorPtr ListClientCertificates(std::vector<tesselmodels::Certificate>* out) = 0;

  // The daemon's server certificate and key, parsed.
  virtual errors::ErrorPtr ReadServerCertificate(tesselcerts::CertificateAndKey* out) = 0;

  virtual void ResetStatistics() = 0;

  // Stops the current MCP server object (bounded by 5 seconds) with its
  // listener loops, then creates, starts and serves a new one. Restarts run
  // one at a time, on a thread of the manager's; returns once this one has
  // finished, or after 15 seconds while it completes. After Stop it does
  // nothing. Always answers nullptr.
  virtual errors::ErrorPtr RestartServer() = 0;

  // Starts the MCP server object, the listener loops and the internal gRPC
  // service. Always answers nullptr. REQUIRES: called once.
  virtual errors::ErrorPtr Start() = 0;

  // Ends the listener loops and stops the MCP server object and the gRPC
  // service; returns when both have stopped and every loop has ended.
  // Later restarts do nothing.
  virtual void Stop(models::Deadline deadline) = 0;

  // Sets description, permissions and enabled flag of a credential and
  // tells its MCP clients that their tool list changed.
  virtual errors::ErrorPtr UpdateCertificate(const chronel::ChronelgerPtr& events, const std::string& name,
                                             const tesselmodels::Certificate& record) = 0;

  // Replaces the server certificate and key, then restarts the MCP server.
  virtual errors::ErrorPtr UpdateServerCertificateAndKey(std::istream& certificate, std::istream& key) = 0;

  // Stores the settings as given (the caller validates the ports), then
  // restarts the MCP server so the listeners follow. Returns the storage
  // error.
  virtual errors::ErrorPtr UpdateSettings(const Settings& settings) = 0;
};

// What a manager is built from. The defaults are the daemon's.
struct Options {
  // Folder that holds "tessel.db" and "certs"; empty: the working directory
  // (paths stay relative).
  std::string root;
  // The store; null opens "tessel.db" below root, ending the process when
  // that fails.
  std::unique_ptr<tesselmodels::Repository> repo;
  // Creates each MCP server object. Unset: zuveve::New(adapter, server).
  std::function<std::shared_ptr<zuveve::ZuvEve>(tesselmodels::TesselNasAdapter& adapter)> newServer;
  // Options of every MCP server object that zuveve::New makes.
  zuveve::Options server;
  // Pause of a listener loop between serving attempts.
  std::chrono::milliseconds retryInterval{std::chrono::seconds(5)};
  // Bound of one health probe.
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(2)};
  // Whether Start serves the internal gRPC service (only one per process).
  bool grpc = true;
};

// Builds a manager: opens the store, creates the in-process gRPC listener
// and an MCP server object (not started), and creates the CA and the server
// certificate where their files are missing, each by itself (a failure is
// logged and building goes on).
std::shared_ptr<TESSELManager> NewManager(Options options);

// The process-wide manager with the daemon's options, built on the first
// call. REQUIRES: the first call happens before any other thread uses it.
std::shared_ptr<TESSELManager> GetTESSELManager();

}  // namespace tessel
