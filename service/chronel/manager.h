// The event-log service: the one store of the process and the registry's
// "ChronelManager" service. Created on first use (the registry creates it at
// start-up, before anything records events); the database stays open until
// the process ends.
#pragma once

#include "service/chronel/repo.h"
#include "service/models/service.h"

#include <memory>
#include <string>

namespace chronel {

class LogManager final : public models::Service {
 public:
  explicit LogManager(std::unique_ptr<LogRepository> repo) : repo_(std::move(repo)) {}
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  std::string GetName() const override { return "ChronelManager"; }
  // Nothing to start or stop: the store lives as long as the process.
  errors::ErrorPtr Start() override { return nullptr; }
  void Stop(models::Deadline) override {}

  // The listing of the management API.
  ListResult ListLogs(const ListLogOption& options) const { return repo_->ListLogs(options); }
  // The same listing read a batch at a time (the streamed replies).
  std::unique_ptr<LogCursor> OpenListing(const ListLogOption& options, errors::ErrorPtr* err) const {
    return repo_->OpenListing(options, err);
  }
  // The recording path of the event logger.
  errors::ErrorPtr AddLog(const Log& event) { return repo_->AddLog(event); }

 private:
  std::unique_ptr<LogRepository> repo_;
};

// The process-wide service, opening "tessel-log.db" in the working
// directory on first use (a failure to open ends the process).
std::shared_ptr<LogManager> GetLogManager();

// Test and benchmark seam: makes the first GetLogManager() open `path` instead.
// Returns false (and changes nothing) when the service already exists.
bool UseDatabaseForTest(std::string path);

}  // namespace chronel
