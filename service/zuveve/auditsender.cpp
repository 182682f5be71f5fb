#include "service/zuveve/auditsender.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zuveve {

struct AuditSender::State {
  DeliverFunc deliver;
  size_t capacity = 0;
  std::mutex mu;
  std::condition_variable idle_cv;
  std::deque<tesselgrpc::LogEvent> queue;  // guarded by mu
  bool delivering = false;                 // a delivery job is queued or running; guarded by mu
  bool stopped = false;                    // guarded by mu
  uint64_t dropped = 0;                    // in the current run of drops; guarded by mu
  tlog::Entry log = tlog::With("module", "zuveve");

  // Delivers until the queue is empty. Only one runs at a time, which keeps
  // the order. The turn ends under the same lock that finds the queue
  // empty, so an event queued after that starts a new job.
  static void Deliver(const std::shared_ptr<State>& st) {
    State& s = *st;
    for (;;) {
      tesselgrpc::LogEvent ev;
      uint64_t dropped = 0;
      {
        std::lock_guard lock(s.mu);
        if (s.queue.empty()) {
          s.delivering = false;
          s.idle_cv.notify_all();
          return;
        }
        ev = std::move(s.queue.front());
        s.queue.pop_front();
        if (s.dropped > 0 && s.queue.size() < s.capacity / 2) dropped = std::exchange(s.dropped, 0);
      }
      if (dropped > 0) s.log.Warnf("audit queue has room again; {} audit events were dropped", dropped);
      try {
        s.deliver(ev);
      } catch (const std::exception& e) {
        s.log.Errorf("audit event not delivered: {}", e.what());
      }
    }
  }
};

AuditSender::AuditSender(DeliverFunc deliver, size_t capacity) : st_(std::make_shared<State>()) {
  st_->deliver = std::move(deliver);
  st_->capacity = capacity > 0 ? capacity : 1;
}

AuditSender::~AuditSender() { Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

bool AuditSender::Send(tesselgrpc::LogEvent event) {
  bool start = false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) {
      st_->log.Warn("audit event dropped: the sender has stopped");
      return false;
    }
    if (st_->queue.size() >= st_->capacity) {
      if (st_->dropped++ == 0) {
        st_->log.Warnf("audit queue full ({} events): dropping audit events until it has room", st_->capacity);
      }
      return false;
    }
    // The event log stamps an event when it is delivered, which may be long
    // after the call when the log (or its notify tool) is slow: stamp it
    // here, under the lock that fixes its place in the queue, so its time is
    // that of the call and the times follow the order of delivery.
    if (!event.created_at) event.created_at = std::chrono::system_clock::now();
    st_->queue.push_back(std::move(event));
    if (!st_->delivering) start = st_->delivering = true;
  }
  if (start) boost::asio::post(rt::Workers(), [st = st_] { State::Deliver(st); });
  return true;
}

bool AuditSender::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(st_->mu);
  st_->stopped = true;
  bool done = st_->idle_cv.wait_until(lock, deadline, [this] { return !st_->delivering && st_->queue.empty(); });
  if (!done) {
    st_->log.Warnf("stopped with {} audit events undelivered", st_->queue.size());
  }
  return done;
}

}  // namespace zuveve
