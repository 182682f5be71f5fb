// The daemon's execution model.
//
// One Asio io_context runs every socket, timer and coroutine of the daemon
// on one I/O thread. Code that waits on a peer (the NAS, a client, a timer)
// is a C++20 coroutine (asio::awaitable) and suspends while it waits, so a
// silent peer holds no thread. Only local blocking work (SQLite, launching a
// process, key generation) leaves the I/O threads, for the small bounded
// worker pool, through OnWorker.
//
// Why C++20 coroutines rather than Asio's stackful ones: the HTTP layer and
// the MCP transports already are awaitable coroutines; a suspended frame
// costs a few hundred bytes rather than a stack of its own per request; and
// they need no stack-switching support from the sanitizers our tests run
// under. The price is that awaiting is explicit (co_await) all the way up,
// and one compiler fault to steer around:
//
//   GCC 12 destroys a temporary twice when it is a lambda or a
//   brace-initialised object written inside a co_await expression. Name it
//   first and pass the name:
//     auto job = [req = std::move(req)] { ... };
//     auto out = co_await rt::OnWorker(std::move(job));
//     encoding::KeyValues query = {{"func", "x"}};
//     auto reply = co_await r.Get("/cgi-bin/x.cgi", query);
//   (Initializer lists inside co_await do not compile at all; plain
//   temporaries such as std::string("x") or a function's result are fine.)
//
//   It also miscompiles a co_await inside a condition (if, while, ?:, &&,
//   ||) in a coroutine that awaits elsewhere in the same loop: the program
//   jumps into nowhere. Await into a local first:
//     bool ok = co_await Check();
//     if (!ok) co_return;
//
// Nothing here may block an I/O thread: no sleep, no waiting on a future or
// a condition variable, no SQLite, no process launch.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

namespace asio = boost::asio;

// The shared io_context (kIoThreads threads). Its threads survive an
// exception thrown by a handler: it is logged and the loop goes on.
// One thread: nothing on it blocks, and a second one cost more than it
// gave. Each completion that one thread queued while the other slept in
// epoll_wait woke the sleeper (an epoll_ctl and futex calls per
// hand-over); with one thread a small request costs about half the CPU
// and is answered sooner, and sixteen clients are served as fast
// (bench/compare).
inline constexpr int kIoThreads = 1;
asio::io_context& Io();
// The bounded pool for blocking local work (kWorkerThreads threads).
inline constexpr int kWorkerThreads = 3;
asio::thread_pool& Workers();

// Hands the memory the allocator keeps after large passing work (a reply of
// megabytes, what built it) back to the system, soon, on the pool. The C
// library keeps freed memory in the arena of the thread that used it: one
// large answer would otherwise leave the daemon that much larger for good.
// Calls while one is pending make one. Returns at once.
void TrimFreedMemorySoon();
// A reply or message at least this long was built by passing work of
// several times its size: once it is written, TrimFreedMemorySoon.
inline constexpr size_t kTrimAfterBytes = 1 << 20;
// Trims done so far (for tests).
uint64_t MemoryTrims();
// Keeps blocks of 256 KiB or more mapped on their own, so that freeing one
// returns it to the system at once, whichever thread used it. (The C
// library raises its threshold for that to the largest block freed so far:
// after one answer of megabytes, later large blocks come from the arenas
// of the threads that asked, and a trim cannot return the free room at the
// end of a worker thread's arena.) For the start of a program.
void MapLargeBlocks();

// Stops the io_context and the pool and joins their threads. Only for the
// very end of a process (tests may call it in a global tear-down).
void Shutdown();

// True on one of the io_context's threads.
bool OnIoThread();

namespace detail {

// Runs `work` on the pool, then hands the completion to the awaiting
// coroutine's own executor. (A plain co_await post(Workers()) would not do:
// Asio dispatches its completion back to the coroutine's executor, so the
// work would run on an I/O thread.)
struct PoolInitiation {
  template <typename Handler, typename Work>
  void operator()(Handler&& handler, Work work) const {
    asio::post(Workers(), [h = std::forward<Handler>(handler), work]() mutable {
      work();
      asio::post(std::move(h));
    });
  }
};

void LogEscaped(const char* what, std::exception_ptr e);

}  // namespace detail

// Runs fn() on the worker pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by fn is rethrown there.
// Name a lambda that owns anything before passing it (see the GCC note).
template <typename F>
auto OnWorker(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr err;
  if constexpr (std::is_void_v<R>) {
    auto work = [&fn, &err] {
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(detail::PoolInitiation{}, asio::use_awaitable,
                                                                          work);
    if (err) std::rethrow_exception(err);
    co_return;
  } else {
    std::optional<R> out;
    auto work = [&fn, &err, &out] {
      try {
        out.emplace(fn());
      } catch (...) {
        err = std::current_exception();
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(detail::PoolInitiation{}, asio::use_awaitable,
                                                                          work);
    if (err) std::rethrow_exception(err);
    co_return std::move(*out);
  }
}

// Work on this many bytes or more (decoding a peer's reply, writing out an
// answer) is CPU work long enough to hold every other client of the I/O
// thread: a 15 MB reply takes seconds to decode and answer. Such work goes
// to the pool like blocking work; below it, the hop costs more than the
// work.
inline constexpr size_t kLargeWorkBytes = 64 * 1024;

// fn() on the worker pool when `large`, else at once on the caller's
// thread; the awaiting coroutine resumes on its own executor either way.
// For CPU work whose size only the caller knows (see kLargeWorkBytes): the
// work must touch nothing that the I/O thread may change meanwhile.
template <typename F>
auto OnWorkerWhen(bool large, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  if (!large) co_return fn();
  co_return co_await OnWorker(std::move(fn));
}

// Runs the coroutine on the io_context and blocks the calling thread until
// it ends, returning its result or rethrowing its exception. For tests,
// start-up code and the few synchronous edges of the program.
// REQUIRES: not called on an I/O thread (it would wait for itself).
template <typename T>
T RunSync(asio::awaitable<T> a) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(Io(), std::move(a), [&done](std::exception_ptr e, auto... v) {
    if (e) {
      done.set_exception(e);
    } else {
      if constexpr (std::is_void_v<T>) {
        done.set_value();
      } else {
        done.set_value(std::move(v)...);
      }
    }
  });
  return fut.get();
}

// Starts a coroutine that nobody awaits; an exception that escapes it is
// logged with `what`.
void Spawn(asio::awaitable<void> a, std::string what);

// Suspends for d on a timer.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

// The time and the pauses of polls and retries, injectable so that tests
// check deadlines without waiting them out.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Suspends for d (a timer; no thread is held).
  virtual asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) = 0;
};
// The real clock.
std::shared_ptr<Clock> SystemClock();

// A clock for tests: Sleep advances the time by d at once and returns.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override;
  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) override;
  void Advance(std::chrono::steady_clock::duration d);
  // Total time slept so far.
  std::chrono::steady_clock::duration Slept() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::chrono::steady_clock::duration slept_{0};
};

// A mutex for coroutines: a waiting Lock suspends instead of blocking its
// thread. Fair: waiters get the lock in the order they asked.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Release(); }
    void Release() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes once the mutex is this caller's; the guard unlocks.
  asio::awaitable<Guard> Lock();

 private:
  void Unlock();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A step that runs beside the caller's own work, on a thread of its own.
// When the process cannot start one more thread (it is at its thread or
// memory limit), the step runs at once on the caller's thread instead: the
// steps then run one after another, but each of them runs, and the failure
// costs no more than the lost overlap. Join, or the destructor, waits for
// the step.
class SideThread {
 public:
  explicit SideThread(std::function<void()> step);
  ~SideThread();  // Join()
  SideThread(SideThread&&) = default;
  SideThread& operator=(SideThread&&) = delete;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  void Join();

 private:
  std::thread t_;
};

// One owned background coroutine (a ticker, a watcher, a retry loop). The
// owner starts it and its Stop cancels the coroutine's pending wait and
// waits until the coroutine has ended.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask();  // Stop()
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Starts body() on the io_context. REQUIRES: not running already.
  void Start(std::function<asio::awaitable<void>()> body, std::string what);
  // Asks the coroutine to end: the operation it awaits (a timer, a read)
  // completes with operation_aborted, and so does every later one. Returns
  // at once.
  void Cancel();
  // Cancel(), then waits until the coroutine has ended. From an I/O thread
  // it only cancels (waiting there could deadlock). Idempotent.
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Coroutines started on behalf of an owner that must be able to end them
// all (requests in flight when a service stops). Each runs on its own
// strand.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // Close(), CancelAll(), Wait() without a deadline
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts body(); false (and nothing started) once the group is closed.
  bool Spawn(std::function<asio::awaitable<void>()> body, std::string what);
  // No task starts any more.
  void Close();
  // Cancels what every running task awaits. Returns at once.
  void CancelAll();
  // Waits until no task runs or the deadline passes; true when none runs.
  // On an I/O thread it does not wait.
  bool Wait(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> st_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// Runs every body concurrently and resumes once all of them have ended;
// the first exception thrown by one is rethrown after all have ended. The
// bodies run on one strand of their own, so they never run at the same
// time as one another, only interleaved where they await. Cancelling the
// awaiting coroutine cancels what every body awaits. Each awaitable must
// own what it uses (pass shared state by shared_ptr).
asio::awaitable<void> AllOf(std::vector<std::function<asio::awaitable<void>()>> bodies);

// A loop for BackgroundTask: runs fn every `interval` (first after one
// interval) until cancelled. An exception thrown by fn is logged and the
// loop goes on.
asio::awaitable<void> Every(std::chrono::steady_clock::duration interval, std::function<asio::awaitable<void>()> fn,
                            std::string what);

}  // namespace rt
