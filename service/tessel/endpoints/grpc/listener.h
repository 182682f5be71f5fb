// The in-process "listener" of the internal gRPC service. gRPC 1.51 has no
// in-memory listener of its own, so this object stands in for one: the
// server is handed to it once started, and clients get in-process channels
// from it. A client may be made before the server starts; it asks for a
// channel on each call (see AppClient), so it connects on its first call
// after the server is up.
//
// Thread-safe. The management service creates it once and keeps it for the
// life of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace tesselmodels {

class GrpcListener {
 public:
  // buffer_bytes: the size the transport was sized for (1 MiB); kept for
  // the record, an in-process channel needs no buffer of its own.
  explicit GrpcListener(size_t buffer_bytes = size_t{1} << 20);
  ~GrpcListener();
  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;

  // Takes a started server and serves it to clients from now on. Returns
  // false (and shuts the given server down) when one is already served.
  bool Serve(std::unique_ptr<grpc::Server> server);
  // Shuts the served server down at once, cancelling calls in progress, and
  // waits for its handlers to return. No-op when nothing is served.
  void Close();
  bool Serving() const;

  // An in-process channel to the served server (the same one for every
  // caller), or nullptr when nothing is served.
  std::shared_ptr<grpc::Channel> Channel();

  size_t buffer_bytes() const { return buffer_bytes_; }

 private:
  const size_t buffer_bytes_;
  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;     // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;   // guarded by mu_
  // Servers shut down by Close. Kept until the listener goes, so a channel
  // that a client still holds never points into a destroyed server.
  std::vector<std::unique_ptr<grpc::Server>> retired_;  // guarded by mu_
};

}  // namespace tesselmodels
