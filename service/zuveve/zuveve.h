// The MCP server object: the MCP server with its tool providers, the HTTP
// route table that the management service's listener loops serve, the gRPC
// client through which tool calls are audited, the usage statistics, the
// per-user NAS session service and the system monitor, as one unit.
//
// The management service makes one object at a time with New, starts it,
// serves it, and on a restart stops it and replaces it with a new one; the
// statistics, the blacklist and the load samples carry over through their
// files. An object is started at most once and never restarted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "pkg/web/web.h"
#include "service/models/service.h"
#include "service/tessel/models/adapters.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/statistics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nasservice {
class NASService;
}
namespace systemmonitor {
class SystemMonitor;
}

namespace zuveve {

// The files of the HTTPS listener.
struct TlsFiles {
  std::string CACertFile;  // CA certificate that client certificates must chain to
  std::string CertFile;    // fallback server certificate
  std::string KeyFile;     // and its key
};

class ZuvEve {
 public:
  virtual ~ZuvEve() = default;
  // "zuveve".
  virtual std::string GetName() const = 0;
  // The statistics' 24-hour report. Never fails.
  virtual StatisticsResponse GetStatistics() = 0;
  // Serves the route table over plain HTTP on host:port until Stop, then
  // answers "http: Server closed"; a bind failure answers at once. Blocks:
  // call from a thread of the caller's listener loop.
  virtual errors::ErrorPtr ListenAndServe(const std::string& host, const std::string& port) = 0;
  // Serves the route table over TLS 1.2 or later on host:port until Stop,
  // then answers "http: Server closed". Client certificates are asked for
  // but not required; the credential check verifies them against the CA of
  // config.CACertFile. Serves the NAS's own certificate and chain
  // (/etc/stunnel/stunnel.pem and uca.pem, below TESSEL_SYSROOT) when the
  // NAS has one, else config's pair. Every call rereads every file. Errors
  // at once: "error reading CA certificate: %w", "failed to append CA
  // certificate to cert pool", "error reading default certificate file:
  // %w", "error creating TLS certificate from default files: %w", a missing
  // or bad pair, a bind failure. Blocks like ListenAndServe.
  virtual errors::ErrorPtr ListenAndServeTLS(const std::string& host, const std::string& port,
                                             const TlsFiles& config) = 0;
  // The same two as coroutines: they hold no thread while serving (the
  // listener loops of the management service run on them).
  virtual boost::asio::awaitable<errors::ErrorPtr> Serve(std::string host, std::string port) = 0;
  virtual boost::asio::awaitable<errors::ErrorPtr> ServeTLS(std::string host, std::string port, TlsFiles config) = 0;
  // Sends "notifications/tools/list_changed" to every connected client of
  // both transports. The argument is not used.
  virtual void NotifyPermissionUpdated(const std::string& credential) = 0;
  virtual void ResetStatistics() = 0;
  // Builds and starts everything. Always answers no error: what fails is
  // logged and left out. REQUIRES: called once.
  virtual errors::ErrorPtr Start() = 0;
  // Stops everything and returns by the deadline (plus the time the NAS
  // session service needs to remove its sessions): every HTTP server and
  // event stream ends, a client that does not read cannot hold it. Saves
  // the statistics. Safe to call twice.
  virtual void Stop(models::Deadline deadline) = 0;
};

// One row of the provider table: the name under which its tools are
// registered and counted, and the provider.
struct mcpProvider {
  std::string Name;
  std::shared_ptr<zuvevemodels::McpEndpoint> Endpoint;
};

// What providers are built on.
struct ProviderDeps {
  std::shared_ptr<nasservice::NASService> nasService;
  std::shared_ptr<systemmonitor::SystemMonitor> systemMonitor;  // may be null
};

// The daemon's provider table, in registration order: sharedfolder,
// usergroup, nasstatus, arkive, scoutra. A provider whose package is not
// part of the build yet is absent.
std::vector<mcpProvider> DefaultProviders(const ProviderDeps& deps);

struct Options {
  // Makes the identity middleware of one MCP route (each route gets its
  // own). It puts the zuvevemodels request-context entries into the
  // web::Context, or answers the request itself. Unset: the daemon's
  // credential check (injector.h) over the adapter, the NAS session service
  // and the object's blacklist.
  std::function<web::HandlerFunc()> injector;
  // The refusal pause of the credential check; unset: 3 or 4 seconds.
  std::function<std::chrono::milliseconds()> authPause;
  // The address blacklist's file (threshold 5 failures within 60 s).
  std::string blacklistPath = "./zuveve-blacklist.json";
  // Builds the provider table. Unset: DefaultProviders.
  std::function<std::vector<mcpProvider>(const ProviderDeps&)> providers;
  // Makes the NAS session service. Unset: nasservice::NewNASService().
  std::function<std::shared_ptr<nasservice::NASService>()> nasService;
  std::string sysmonDB = "./zuveve-sysmon.db";
  std::string procRoot = "/proc";
  StatisticsOptions statistics;  // path "statistics.json"
  // Period of the statistics' regular check.
  std::chrono::milliseconds statisticsInterval{std::chrono::minutes(10)};
  // Keep-alive of the SSE transport and heartbeat of the streamable one.
  std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};
  // Called with the bound port each time ListenAndServe listens (tests and
  // benchmarks listen on port "0").
  std::function<void(uint16_t port)> onListen;
  // The same for ListenAndServeTLS.
  std::function<void(uint16_t port)> onListenTLS;
};

// Builds the object without starting anything: opens the system monitor
// (a failure is logged; the object goes on without one), loads the address
// blacklist, makes a new NAS session service (it becomes the process-wide
// one) and the statistics.
// REQUIRES: adapter outlives the object.
std::shared_ptr<ZuvEve> New(tesselmodels::TesselNasAdapter& adapter, Options options = {});

}  // namespace zuveve
