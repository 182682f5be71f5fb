// A client of the internal application service that callers can make
// before the server runs: it takes its channel from the listener on every
// call, so it connects on its first call after the server has started.
// Free of gRPC headers. Safe for concurrent use.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesselmodels {
class GrpcListener;
}

namespace tesselgrpc {

// One LogRequest as plain data.
struct LogEvent {
  std::optional<std::chrono::system_clock::time_point> created_at{};  // none: the service stamps it
  std::string severity{};  // "info", "warn" or "error" (anything else records as info)
  std::string category{};  // "mcp" or "security"
  std::string user{};
  std::string user_origin{};
  std::string content{};   // already filled; args travel for the notification centre
  std::vector<std::string> args{};
  int64_t message_id = 0;
};

class AppClient {
 public:
  explicit AppClient(std::shared_ptr<tesselmodels::GrpcListener> listener);
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  // Sends the event with AddLog. Returns an error when the server is not
  // running ("grpc server not started"), on a failed call, or when the call
  // outlives `timeout`.
  errors::ErrorPtr AddLog(const LogEvent& event,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesselgrpc
