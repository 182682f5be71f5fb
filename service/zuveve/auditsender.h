// The sender of the audit events of tool calls: a call queues its event and
// goes on; one delivery at a time, on the worker pool, hands the events to
// the event log in the order they were queued.
//
// The queue is bounded: when the event log cannot keep up, further events
// are dropped and logged (the first of a run of drops at warning level, the
// count when the queue has room again), and no call ever waits for room.
// Stop delivers what is queued before it returns.
#pragma once

#include "service/tessel/endpoints/grpc/client.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zuveve {

class AuditSender {
 public:
  // Delivers one event (blocking; runs on the worker pool).
  using DeliverFunc = std::function<void(const tesselgrpc::LogEvent&)>;
  static constexpr size_t kDefaultCapacity = 4096;

  explicit AuditSender(DeliverFunc deliver, size_t capacity = kDefaultCapacity);
  // Stop with a deadline of five seconds.
  ~AuditSender();
  AuditSender(const AuditSender&) = delete;
  AuditSender& operator=(const AuditSender&) = delete;

  // Queues the event and returns at once. An event without a time gets the
  // current one. False when it was dropped: the queue is full, or the sender
  // has stopped.
  bool Send(tesselgrpc::LogEvent event);
  // Takes no more events and waits until the queued ones are delivered or
  // the deadline passes; true when all were delivered. Blocks: not for an
  // I/O thread. Idempotent.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zuveve
