/*
 * Runs the daemon's services behind one HTTP server. Start builds the routes, creates the server
 * over the engine, lets services that are also registrars add their routes, opens the listeners
 * and then starts the services one by one. Stop runs the server shutdown and the service stops
 * side by side and waits for them. Server and callers of engine() share the engine, which
 * therefore has to outlive the server.
 */
#include "service/manager.h"

#include "config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/middleware/middleware.h"
#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "service/default_services.h"
#include "service/unix_listener.h"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

namespace service {
namespace {

// The product name in the start and stop events.
constexpr const char* kProductName = "Halcyon";

}  // namespace

Options OptionsFromConfig() {
  const config::Config& cfg = config::GetConfig();
  Options o;
  o.listen = cfg.Listen;
  o.runtime = cfg.Runtime;
  o.version = cfg.Build.Version;
  o.date = cfg.Build.Date;
  o.system_event = RecordSystemEvent;
  return o;
}

std::unique_ptr<Manager> Manager::New() { return std::make_unique<Manager>(DefaultServices()); }

Manager::Manager(std::vector<std::shared_ptr<models::Service>> services)
    : Manager(std::move(services), OptionsFromConfig()) {}

// The engine exists from construction on, so engine() is valid before Start, though without
// routes. srv_ stays null until Start, which is why Stop tests it.
Manager::Manager(std::vector<std::shared_ptr<models::Service>> services, Options options)
    : services_(std::move(services)),
      log_(tlog::With("origin", "srvman")),
      options_(std::move(options)),
      engine_(std::make_unique<web::Engine>()) {}

// The server goes first: it serves the engine.
Manager::~Manager() { srv_.reset(); }

web::Engine& Manager::engine() { return *engine_; }

std::string Manager::EventText(const char* what) const {
  return fmt::format("{} {} (Version: {} Date: {})", kProductName, what, options_.version, options_.date);
}

void Manager::BuildEngine() {
  web::Engine& e = *engine_;
  e.Use(middleware::AccessLog());
  e.Use(middleware::Recovery());
  // Cors has to come before the static file step: that step answers and aborts, so whatever is
  // added after it does not run for a file found under html_root.
  e.Use(middleware::Cors());
  // Static files are small local reads: answered where the request is.
  e.Use([root = options_.html_root](web::Context& c) -> boost::asio::awaitable<void> {
    if (web::ServeStaticFile(c, root)) {
      c.Abort();
      co_return;
    }
    co_await c.Next();
  });
  e.GET("/api/_/health", web::Sync([](web::Context& c) { c.JSON(200, nlohmann::ordered_json{{"status", "ok"}}); }));
  e.NoRoute(web::Sync([](web::Context&) { throw errors::HttpError(404, 404, "page not found"); }));
}

void Manager::Listen() {
  if (errors::ErrorPtr err = ListenUnixSocket(*srv_, options_.listen)) log_.Fatal(err->Message());
  log_.Infof("listening: {}", options_.listen);

  if (options_.runtime == "development") {
    std::string addr = fmt::format("{}:{}", options_.dev_tcp_host, options_.dev_tcp_port);
    log_.Infof("listening on TCP: {}", addr);
    // ListenTCP reports failure by throwing, while ListenUnixSocket returns an error; both end in
    // a fatal log entry.
    try {
      srv_->ListenTCP(options_.dev_tcp_host, options_.dev_tcp_port);
    } catch (const std::exception& e) {
      log_.Fatalf("listen (TCP): {}", e.what());
    }
  }
}

void Manager::Start() {
  BuildEngine();
  srv_ = std::make_unique<web::Server>(*engine_);
  for (const auto& s : services_) {
    // APIRegistrar is not derived from Service, so this is a cross-cast on the real object; it
    // gives null for a service that has no routes.
    if (auto* api = dynamic_cast<models::APIRegistrar*>(s.get())) {
      web::RouterGroup group = engine_->Group("/");
      api->RegisterAPIs(group);
    }
  }
  // Listening comes after the routes are registered, so the first request already meets the
  // complete routing table.
  Listen();

  for (const auto& s : services_) {
    std::string name = s->GetName();
    log_.Infof("service starting {}", name);
    if (errors::ErrorPtr err = s->Start()) log_.Fatalf("service failed to start: {}", err->Message());
    log_.Infof("service started {}", name);
  }

  if (options_.system_event) options_.system_event(EventText("started"));
}

void Manager::Stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<rt::SideThread> tasks;
  tasks.reserve(services_.size() + 1);
  if (srv_) {
    tasks.emplace_back([this, deadline] {
      if (!srv_->Shutdown(deadline)) log_.Error("Gemel server shutdown:context deadline exceeded");
    });
  }
  for (const auto& s : services_) {
    // The copy of s keeps the service alive for the task. The captured this is why the tasks are
    // joined before Stop returns.
    tasks.emplace_back([this, s, deadline] {
      std::string name = s->GetName();
      log_.Infof("service stopping {}", name);
      try {
        s->Stop(deadline);
      } catch (const std::exception& e) {
        // A stop task must not take the process down with it.
        log_.Errorf("service {} failed to stop: {}", name, e.what());
      }
      log_.Infof("service stopped {}", name);
    });
  }
  for (auto& t : tasks) t.Join();

  if (options_.system_event) options_.system_event(EventText("stopped"));
}

}  // namespace service
