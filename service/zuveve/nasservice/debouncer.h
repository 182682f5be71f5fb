// Runs an action once, a fixed quiet time after the last of a burst of
// triggers. The quiet time is a timer on the io_context; the action runs on
// the worker pool (it may block: removing NAS sessions launches a tool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace nasservice {

class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds quiet, std::function<void()> action);
  // Cancels. Does not wait for an action that is running: the action may
  // end its owner.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // (Re)starts the quiet time. Ignored after Cancel.
  void Trigger();
  // A pending action does not run, later triggers are ignored. Does not wait
  // for an action that is running.
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace nasservice
