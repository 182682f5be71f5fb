#include "service/tessel/endpoints/grpc/server.h"

#include "pkg/log/log.h"
#include "service/chronel/chronelger.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/tessel.grpc.pb.h"
#include "service/tessel/models/adapters.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tesselgrpc {
namespace {

// One application of the table, with its latency record.
class AppRecord {
 public:
  AppRecord(std::string name, std::vector<std::pair<std::string, std::string>> tools)
      : name_(std::move(name)), tools_(std::move(tools)) {}

  void Fill(meridia::Application* out) {
    std::lock_guard lock(mu_);
    out->set_name(name_);
    for (const auto& [n, d] : tools_) {
      auto* t = out->add_tools();
      t->set_name(n);
      t->set_description(d);
    }
    if (!valid_ && !latencies_.empty()) {
      cached_ = ComputePercentiles(latencies_);
      valid_ = true;
    }
    auto* s = out->mutable_statistics();
    s->set_latency_95(cached_.p95);
    s->set_latency_50(cached_.p50);
    s->set_error_count(errors_);
    s->set_total_count(total_);
  }

 private:
  std::mutex mu_;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> tools_;
  std::vector<int64_t> latencies_;
  int64_t errors_ = 0;
  int64_t total_ = 0;
  Percentiles cached_;
  bool valid_ = false;
};

class AppServiceImpl final : public meridia::AppService::Service {
 public:
  explicit AppServiceImpl(tesselmodels::TesselGrpcAdapter& adapter) : adapter_(adapter) {
    apps_.emplace("Mirrolo", std::make_unique<AppRecord>("Mirrolo", std::vector<std::pair<std::string, std::string>>{
                                                                        {"Sync", "Cloud folder sync"}}));
    apps_.emplace("Shared Folder",
                  std::make_unique<AppRecord>("Shared Folder", std::vector<std::pair<std::string, std::string>>{
                                                                   {"Backup", "Scheduled backup"},
                                                                   {"Sync", "File synchronization"}}));
  }

  grpc::Status GetApplications(grpc::ServerContext*, const meridia::Empty*, meridia::ApplicationList* out) override {
    std::lock_guard lock(mu_);
    for (auto& [name, app] : apps_) app->Fill(out->add_applications());
    return grpc::Status::OK;
  }

  grpc::Status AddLog(grpc::ServerContext*, const meridia::LogRequest* req, meridia::Empty*) override {
    auto logger = chronel::New("mcp", req->category());
    chronel::Time at = std::chrono::system_clock::now();
    if (req->has_created_at()) {
      at = chronel::Time(std::chrono::duration_cast<chronel::Time::duration>(
          std::chrono::seconds(req->created_at().seconds()) + std::chrono::nanoseconds(req->created_at().nanos())));
    }
    // The caller sends the content already filled; marking it formatted
    // keeps it as sent and lets the notification centre fill it again.
    logger->With(chronel::User{req->user(), req->user_origin()}, chronel::CreatedAt{at},
                 chronel::MessageFormatedID{req->messageid()});
    std::vector<encoding::FormatArg> values(req->args().begin(), req->args().end());
    if (req->severity() == "warn") {
      logger->WarnfArgs(req->content(), std::move(values));
    } else if (req->severity() == "error") {
      logger->ErrorfArgs(req->content(), std::move(values));
    } else {
      logger->InfofArgs(req->content(), std::move(values));
    }
    return grpc::Status::OK;
  }

  grpc::Status HasPermission(grpc::ServerContext*, const meridia::PermissionRequest* req,
                             meridia::PermissionResponse* out) override {
    tesselmodels::UserPermissions perms = adapter_.GetUserPermissions(req->user_id(), true);
    if (perms.err) return grpc::Status(grpc::StatusCode::UNKNOWN, perms.err->Message());
    auto it = perms.permissions.find(req->permission());
    if (it == perms.permissions.end() || !it->second) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, errors::ErrNoPermission.Message());
    }
    out->set_has_permission(true);
    return grpc::Status::OK;
  }

 private:
  tesselmodels::TesselGrpcAdapter& adapter_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<AppRecord>> apps_;
};

std::mutex g_mu;
// The listener the running server was handed to.
std::shared_ptr<tesselmodels::GrpcListener> g_listener;  // guarded by g_mu
// Every service object made; a server refers to its service until it is
// destroyed, which may be after StopServer.
std::vector<std::unique_ptr<AppServiceImpl>>& Services() {
  static auto* services = new std::vector<std::unique_ptr<AppServiceImpl>>();
  return *services;
}

}  // namespace

Percentiles ComputePercentiles(std::vector<int64_t> latencies) {
  if (latencies.empty()) return {};
  std::sort(latencies.begin(), latencies.end());
  size_t n = latencies.size();
  size_t i95 = std::min(static_cast<size_t>(0.95 * static_cast<double>(n)), n - 1);
  size_t i50 = std::min(static_cast<size_t>(0.5 * static_cast<double>(n)), n - 1);
  return {latencies[i95], latencies[i50]};
}

void StartServer(tesselmodels::TesselGrpcAdapter& adapter) {
  auto log = tlog::With("origin", "grpc");
  std::lock_guard lock(g_mu);
  if (g_listener && g_listener->Serving()) {
    log.Warn("grpc server already running");
    return;
  }
  auto listener = adapter.GetGrpcListener();
  if (!listener) log.Fatal("Server exited with error: no listener");
  // The packaged Abseil is built with its debug lock-order tracking on:
  // every lock gRPC takes then updates a graph under one process-wide lock,
  // and a cycle it suspects ends the process. Abseil's release builds leave
  // it off, and so does the daemon.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto service = std::make_unique<AppServiceImpl>(adapter);
  grpc::ServerBuilder builder;
  // In-process only: one completion queue and two threads. A poller that
  // takes a call starts another poller when none is left, and ends after the
  // call when the pollers are at the maximum; with a maximum of one, every
  // call (an audit event per tool call) started and ended a thread. With two,
  // the two threads stay.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) log.Fatal("Server exited with error: the server could not be built");
  Services().push_back(std::move(service));
  if (!listener->Serve(std::move(server))) log.Fatal("Server exited with error: the listener serves another server");
  g_listener = std::move(listener);
}

void StopServer() {
  std::shared_ptr<tesselmodels::GrpcListener> listener;
  {
    std::lock_guard lock(g_mu);
    listener = std::move(g_listener);
  }
  if (listener) listener->Close();
}

}  // namespace tesselgrpc
