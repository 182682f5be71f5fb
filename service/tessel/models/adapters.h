// The two narrow views of the management service: one for the internal
// gRPC service, one for the MCP server object. The management service
// implements both (one function overrides the same operation of each).
#pragma once

#include "pkg/errors/errors.h"
#include "service/tessel/models/records.h"

#include <memory>
#include <optional>
#include <string>

namespace tesselmodels {

// The in-process transport between the internal gRPC server and the MCP
// server object's client. Opaque here so that this header stays free of
// gRPC; the gRPC folder defines it. The management service creates it once
// at start and keeps it for its whole life.
class GrpcListener;

class TesselGrpcAdapter {
 public:
  virtual ~TesselGrpcAdapter() = default;
  // The listener made at start; never null once the service has started.
  virtual std::shared_ptr<GrpcListener> GetGrpcListener() = 0;
  // See Repository::GetUserPermissions.
  virtual UserPermissions GetUserPermissions(const std::string& key, bool byName) = 0;
};

class TesselNasAdapter {
 public:
  virtual ~TesselNasAdapter() = default;
  virtual std::shared_ptr<GrpcListener> GetGrpcListener() = 0;
  // Blocks on the store: call on the worker pool.
  virtual UserPermissions GetUserPermissions(const std::string& key, bool byName) = 0;
  // GetUserPermissions's answer from memory while no credential write can
  // have changed it; nullopt when there is none (then ask the store). Never
  // blocks.
  virtual std::optional<UserPermissions> KnownUserPermissions(const std::string& key, bool byName) {
    return std::nullopt;
  }
  // Stops the running MCP server object within five seconds, then creates
  // and starts a new one with its listeners.
  virtual errors::ErrorPtr RestartServer() = 0;
  // Records t as the credential's last use. Never waits for the store (the
  // write is coalesced and made in the background): fit for an I/O thread.
  virtual errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, Time t) = 0;
};

}  // namespace tesselmodels
