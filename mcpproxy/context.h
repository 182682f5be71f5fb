// Cancellation shared by the agent's tasks: the root context of the program,
// the proxy's serving context derived from it, and the grace context of a
// shutdown. Cancelling a context cancels every context derived from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mcpproxy {

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that ends only when cancelled.
  static std::shared_ptr<Context> Background();
  // A context that also ends when `timeout` has passed. The deadline is
  // informative: nothing cancels at it on its own.
  static std::shared_ptr<Context> WithTimeout(std::chrono::milliseconds timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context cancelled together with this one (at once when this one is).
  std::shared_ptr<Context> Child();

  // Idempotent; runs the callbacks registered with OnCancel once.
  void Cancel();
  bool Cancelled() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  // Runs fn (from the cancelling thread) when this context is cancelled; at
  // once when it already is. fn must not block.
  void OnCancel(std::function<void()> fn);

  // Blocks until cancelled or `timeout` passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  Context() = default;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> on_cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

using ContextPtr = std::shared_ptr<Context>;

// The error text of a cancelled context.
inline constexpr const char* kCanceled = "context canceled";

}  // namespace mcpproxy
