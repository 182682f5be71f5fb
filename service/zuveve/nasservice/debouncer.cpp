#include "service/zuveve/nasservice/debouncer.h"

#include <condition_variable>
#include <optional>

namespace nasservice {

struct Debouncer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::milliseconds quiet;
  std::function<void()> action;
  std::optional<std::chrono::steady_clock::time_point> due;
  bool cancelled = false;
};

Debouncer::Debouncer(std::chrono::milliseconds quiet, std::function<void()> action) : st_(std::make_shared<State>()) {
  st_->quiet = quiet;
  st_->action = std::move(action);
}

Debouncer::~Debouncer() {
  Cancel();
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the loop holds its own reference to the state
  } else {
    thread_.join();
  }
}

void Debouncer::Trigger() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) return;
    st_->due = std::chrono::steady_clock::now() + st_->quiet;
    st_->cv.notify_all();
  }
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) thread_ = std::thread(Loop, st_);
}

void Debouncer::Cancel() {
  std::lock_guard lock(st_->mu);
  st_->cancelled = true;
  st_->due.reset();
  st_->cv.notify_all();
}

void Debouncer::Loop(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  while (!st->cancelled) {
    if (!st->due) {
      st->cv.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *st->due) {
      st->cv.wait_until(lock, *st->due);
      continue;
    }
    st->due.reset();
    std::function<void()> action = st->action;
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace nasservice
