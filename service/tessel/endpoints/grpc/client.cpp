/*
 * Sends log events to the internal gRPC service over whatever channel the listener offers at the
 * time of the call. AddLog asks Impl for a stub, copies the event into a request and blocks until
 * the reply or the deadline. The stub is cached beside its channel and remade when the channel
 * changes.
 */
#include "service/tessel/endpoints/grpc/client.h"

#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/tessel.grpc.pb.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <mutex>

namespace tesselgrpc {

struct AppClient::Impl {
  std::shared_ptr<tesselmodels::GrpcListener> listener;
  std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;                  // guarded by mu
  std::shared_ptr<meridia::AppService::Stub> stub;         // guarded by mu

  // The stub for the listener's current channel; nullptr while no server
  // is served. A new server (after a stop and start) gets a new stub.
  std::shared_ptr<meridia::AppService::Stub> Stub() {
    // Asked before mu is taken, so the listener's lock and mu are not nested.
    auto ch = listener ? listener->Channel() : nullptr;
    std::lock_guard lock(mu);
    if (!ch) return nullptr;
    // Compared by address; holding the old channel keeps its address from being reused by a new
    // one.
    if (ch != channel) {
      channel = ch;
      stub = meridia::AppService::NewStub(ch);
    }
    return stub;
  }
};

AppClient::AppClient(std::shared_ptr<tesselmodels::GrpcListener> listener) : impl_(std::make_unique<Impl>()) {
  impl_->listener = std::move(listener);
}

AppClient::~AppClient() = default;

errors::ErrorPtr AppClient::AddLog(const LogEvent& ev, std::chrono::milliseconds timeout) const {
  auto stub = impl_->Stub();
  if (!stub) return errors::New("grpc server not started");
  meridia::LogRequest req;
  if (ev.created_at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ev.created_at->time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t nanos = ns % 1000000000;
    // Division truncates towards zero, so a time before 1970 can leave a negative remainder. For
    // -1.5 s, -1 and -500000000 become -2 and 500000000.
    if (nanos < 0) {
      nanos += 1000000000;
      --secs;
    }
    req.mutable_created_at()->set_seconds(secs);
    req.mutable_created_at()->set_nanos(static_cast<int32_t>(nanos));
  }
  req.set_severity(ev.severity);
  req.set_category(ev.category);
  req.set_user(ev.user);
  req.set_user_origin(ev.user_origin);
  req.set_content(ev.content);
  for (const auto& a : ev.args) req.add_args(a);
  req.set_messageid(ev.message_id);
  grpc::ClientContext ctx;
  // The deadline is an absolute time; without one the call could wait indefinitely.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  meridia::Empty reply;
  grpc::Status st = stub->AddLog(&ctx, req, &reply);
  if (!st.ok()) return errors::New("AddLog: " + st.error_message());
  return nullptr;
}

}  // namespace tesselgrpc
