// A small unbuffered channel between one producer task and its consumer:
// Send waits until a receiver has taken the value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace filewatcher {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands v to a receiver and waits until it was taken. Returns false, with
  // v not delivered, once Cancel() or Close() was called.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || cancelled_ || closed_; });
    if (cancelled_ || closed_) return false;
    slot_.emplace(std::move(v));
    ++sent_;
    const auto ticket = sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || cancelled_ || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it
    return false;
  }

  // Waits for a value; nullopt once the channel is closed.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    return TakeLocked();
  }

  // Like Receive, but gives up after `timeout` (nullopt).
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
    return TakeLocked();
  }

  // Makes every waiting and later Send return false (the producer stops).
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // Ends the channel for receivers (and senders).
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  unsigned long sent_ = 0;
  unsigned long taken_ = 0;
  bool cancelled_ = false;
  bool closed_ = false;
};

}  // namespace filewatcher
