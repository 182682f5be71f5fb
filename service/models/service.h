// A long-running part of the daemon, registered with the service registry.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <string>

namespace web {
class RouterGroup;
}

namespace models {

// The stop context of a service: the moment by which Stop must have returned.
using Deadline = std::chrono::steady_clock::time_point;

class Service {
 public:
  virtual ~Service() = default;
  // Display name, e.g. "TESSELManager".
  virtual std::string GetName() const = 0;
  // Starts the service; returns an error (nullptr on success).
  virtual errors::ErrorPtr Start() = 0;
  // Stops the service, returning by the deadline even when a peer hangs.
  virtual void Stop(Deadline deadline) = 0;
};

// A service that also adds HTTP routes to the management server. (The
// interface cannot share the name of its operation in C++: a member named
// like its class is a constructor.)
class APIRegistrar {
 public:
  virtual ~APIRegistrar() = default;
  // Adds the service's routes to `group` (a group at the root path "/").
  virtual void RegisterAPIs(web::RouterGroup& group) = 0;
};

}  // namespace models
