/*
 * Holds at most one served gRPC server and gives clients a shared in-process channel to it. Close
 * detaches both under the lock, then shuts the server down, after which Serve accepts another.
 */
#include "service/tessel/endpoints/grpc/listener.h"

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

namespace tesselmodels {

GrpcListener::GrpcListener(size_t buffer_bytes) : buffer_bytes_(buffer_bytes) {}

GrpcListener::~GrpcListener() { Close(); }

bool GrpcListener::Serve(std::unique_ptr<grpc::Server> server) {
  if (!server) return false;
  {
    std::lock_guard lock(mu_);
    if (!server_) {
      server_ = std::move(server);
      return true;
    }
  }
  // The refused server is stopped outside mu_, so waiting for it does not hold up clients.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  return false;
}

void GrpcListener::Close() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    channel_.reset();
  }
  if (!server) return;
  // Outside the lock: handlers may still run (a notification can take up to
  // its time-out) and clients must not block on us meanwhile.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  // Locked again, since the lock was released for the wait.
  std::lock_guard lock(mu_);
  retired_.push_back(std::move(server));
}

bool GrpcListener::Serving() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::shared_ptr<grpc::Channel> GrpcListener::Channel() {
  std::lock_guard lock(mu_);
  if (!server_) return nullptr;
  // Made on first request under the lock, so concurrent callers get the same channel.
  if (!channel_) channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  return channel_;
}

}  // namespace tesselmodels
