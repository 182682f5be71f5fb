// The service registry: holds the daemon's long-running services, serves the
// management HTTP API on the unix socket of Config.Listen (and, in the
// development runtime, on TCP 0.0.0.0:8088), starts the services in order and
// stops them all in parallel.
#pragma once

#include "pkg/log/log.h"
#include "service/models/service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace web {
class Engine;
class Server;
}  // namespace web

namespace service {

// What Start needs from the process configuration. The daemon takes it from
// config::GetConfig(); tests build their own.
struct Options {
  std::string listen;   // path of the management unix socket
  std::string runtime;  // exactly "development" adds the TCP listener
  std::string version;  // Build.Version, for the start and stop events
  std::string date;     // Build.Date, likewise
  std::string html_root = "html";  // static files, relative to the working directory
  std::string dev_tcp_host = "0.0.0.0";
  uint16_t dev_tcp_port = 8088;
  // Records a system event (origin and category "system", level info) in the
  // daemon's event log; empty = not recorded.
  std::function<void(const std::string& text)> system_event;
};

// Options of the daemon: Listen, Runtime and the build texts from
// config::GetConfig(), and the event-log hook of default_services.h.
Options OptionsFromConfig();

class Manager {
 public:
  // The registry with the daemon's services (DefaultServices()) and the
  // options of the process configuration.
  static std::unique_ptr<Manager> New();

  explicit Manager(std::vector<std::shared_ptr<models::Service>> services);
  Manager(std::vector<std::shared_ptr<models::Service>> services, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Builds the management routes, listens, starts every service in list
  // order and records the start event. Any failure (listening, a service's
  // Start) is logged at fatal level and ends the process with status 1.
  // The listeners accept requests before the services have started.
  // REQUIRES: called once.
  void Start();

  // Shuts the HTTP server down and stops every service, all in parallel,
  // each bounded by `deadline`; returns when all of them have returned, then
  // records the stop event. REQUIRES: called once, after Start.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // The management HTTP engine; its routes are in place once Start ran.
  web::Engine& engine();

 private:
  void BuildEngine();
  void Listen();
  std::string EventText(const char* what) const;

  std::vector<std::shared_ptr<models::Service>> services_;
  tlog::Entry log_;
  Options options_;
  std::unique_ptr<web::Engine> engine_;
  std::unique_ptr<web::Server> srv_;
};

}  // namespace service
