// Runs an action once, a fixed quiet time after the last of a burst of
// triggers, on a timer thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nasservice {

class Debouncer {
 public:
  Debouncer(std::chrono::milliseconds quiet, std::function<void()> action);
  // Cancels, then waits for the timer thread, except when called from the
  // action itself (the action may end its owner): the thread then ends by
  // itself once the action returns.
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
  static void Loop(std::shared_ptr<State> st);

  std::shared_ptr<State> st_;
  std::mutex thread_mu_;
  std::thread thread_;  // started by the first Trigger
};

}  // namespace nasservice
