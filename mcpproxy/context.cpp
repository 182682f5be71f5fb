/*
 * Keeps a flag and a callback list under one mutex. Child registers a callback with its parent, so
 * Cancel passes down the tree, and it also wakes threads blocked in WaitFor.
 */
#include "mcpproxy/context.h"

#include <utility>

namespace mcpproxy {

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithTimeout(std::chrono::milliseconds timeout) {
  auto c = Background();
  c->deadline_ = std::chrono::steady_clock::now() + timeout;
  return c;
}

std::shared_ptr<Context> Context::Child() {
  auto child = Background();
  child->deadline_ = deadline_;
  // The child must not keep its parent's callbacks alive forever once it is
  // gone, nor the parent keep the child alive.
  std::weak_ptr<Context> weak = child;
  OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

void Context::Cancel() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    // Only the first call gets past this point, so the callbacks taken below run once.
    if (cancelled_) return;
    cancelled_ = true;
    fns.swap(on_cancel_);
  }
  cv_.notify_all();
  // Runs without the lock, so a callback may use this context again, for instance call Cancelled,
  // without deadlocking.
  for (auto& fn : fns) fn();
}

bool Context::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

void Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!cancelled_) {
      on_cancel_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Context::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return cancelled_; });
}

}  // namespace mcpproxy
