/*
 * Runs the process's asynchronous work: a fixed set of threads serves one asio io_context, and a
 * separate pool takes blocking work. On top of these sit helpers for coroutines: detached
 * spawning, single tasks and groups that can be cancelled and waited for, a join over several
 * bodies, a periodic loop, an async mutex and replaceable clocks. Cancellation travels through
 * asio signals, emitted on the strand of the coroutine concerned, and surfaces there as
 * operation_aborted, which the logging treats as a normal end. Blocking waits are skipped on I/O
 * threads, since the coroutine waited for may need that very thread.
 */
#include "pkg/runtime/runtime.h"

#include "pkg/log/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <malloc.h>

#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace rt {
namespace {

const tlog::Entry& Log() {
  static const tlog::Entry e = tlog::With("origin", "runtime");
  return e;
}

// Set once by each I/O thread as it enters its loop. It lets Stop and Wait see that blocking here
// could hold up the work they wait for.
thread_local bool tl_io_thread = false;

// The threads start in the constructor body, when all members are already initialised, because
// RunLoop uses io at once.
struct Runtime {
  asio::io_context io{kIoThreads};
  // Keeps io.run() from returning while there is nothing to do; without it the threads would end
  // as soon as the queue ran empty.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{static_cast<size_t>(kWorkerThreads)};
  std::vector<std::thread> threads;
  bool stopped = false;

  Runtime() {
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { RunLoop(); });
  }

  // A handler that throws must not take the thread (and with it every
  // socket it serves) down: log it and go on serving.
  void RunLoop() {
    tl_io_thread = true;
    for (;;) {
      try {
        // After a handler has thrown, run() may be called again without restarting the context, so
        // the loop simply goes round. A normal return means the context was stopped or has no work
        // left, and ends the thread.
        io.run();
        return;
      } catch (const std::exception& e) {
        Log().Errorf("an I/O handler failed: {}", e.what());
      } catch (...) {
        Log().Error("an I/O handler failed with a non-standard exception");
      }
    }
  }

  // Stops without draining: handlers still queued in the context or the pool are dropped. It joins
  // the threads of both, so it must be called from outside them. Later calls do nothing.
  void Stop() {
    if (stopped) return;
    stopped = true;
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    pool.stop();
    pool.join();
  }
};

std::once_flag g_once;
Runtime* g_rt = nullptr;

// Creates the runtime on first use. The object lives on the heap and is not deleted, so no
// destructor tears down threads while the process exits.
Runtime& Get() {
  std::call_once(g_once, [] { g_rt = new Runtime(); });
  return *g_rt;
}

// Tells a cancelled task from a failed one by rethrowing the exception and looking at its type.
// The pointer must not be null, which LogEscaped checks first.
bool IsAbort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    // `a || b` of the awaitable operators throws this when both operations
    // failed, as both do when the task is cancelled.
    return IsAbort(me.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::io_context& Io() { return Get().io; }
asio::thread_pool& Workers() { return Get().pool; }
// Looks at the pointer instead of calling Get(), so shutting down a process that never used the
// runtime does not start its threads.
void Shutdown() {
  if (g_rt) g_rt->Stop();
}
bool OnIoThread() { return tl_io_thread; }

namespace {
std::atomic<bool> g_trim_pending{false};
std::atomic<uint64_t> g_trims{0};
}  // namespace

// Requests are merged: while one trim waits in the pool, further calls return at once, so a burst
// of frees costs one trim.
void TrimFreedMemorySoon() {
  if (g_trim_pending.exchange(true)) return;
  asio::post(Workers(), [] {
    // Cleared before trimming, so that memory freed while the trim runs can queue another.
    // Clearing it afterwards would swallow such a request.
    g_trim_pending.store(false);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    g_trims.fetch_add(1);
  });
}

uint64_t MemoryTrims() { return g_trims.load(); }

// Sets the glibc threshold to 262144 bytes. Blocks of that size and more are normally mapped on
// their own and go back to the system when freed. Setting it explicitly also turns off glibc's
// automatic raising of the threshold.
void MapLargeBlocks() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
}

namespace detail {

// A null pointer means the coroutine ended normally, and a cancellation is expected, so neither is
// logged.
void LogEscaped(const char* what, std::exception_ptr e) {
  if (!e || IsAbort(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Log().Errorf("{} failed: {}", what, ex.what());
  } catch (...) {
    Log().Errorf("{} failed with a non-standard exception", what);
  }
}

}  // namespace detail

// Starts a coroutine nobody waits for. The label moves into the completion handler, so it is still
// there when a failure is logged much later.
void Spawn(asio::awaitable<void> a, std::string what) {
  asio::co_spawn(Io(), std::move(a), [what = std::move(what)](std::exception_ptr e) {
    detail::LogEscaped(what.c_str(), e);
  });
}

// The timer lives in the coroutine frame. Cancelling the coroutine makes the wait throw
// operation_aborted.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- clocks

namespace {

class SystemClockImpl final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  // The qualification matters: plain Sleep would name this member and recurse.
  asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) override { co_await rt::Sleep(d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClockImpl>();
  return c;
}

std::chrono::steady_clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// Returns without waiting and moves the clock instead. After Sleep(5s) and Advance(3s) the time is
// 8s ahead, while Slept() reports 5s.
asio::awaitable<void> ManualClock::Sleep(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
    slept_ += d;
  }
  co_return;
}

void ManualClock::Advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::chrono::steady_clock::duration ManualClock::Slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

// ---------------------------------------------------------------- AsyncMutex

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  {
    // The fast path: a free mutex is taken without suspending.
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  auto initiate = [this](auto handler) {
    using H = decltype(handler);
    // Looks again under the lock, since the holder may have left after the first check. Queueing
    // without this look could leave a waiter that no Unlock would ever wake.
    std::unique_lock lock(mu_);
    if (!locked_) {
      // Released between our first look and now.
      locked_ = true;
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    // The handler can only be moved, while std::function needs something copyable, so it is held
    // through a shared pointer.
    auto h = std::make_shared<H>(std::move(handler));
    waiters_.emplace_back([h] { asio::post(std::move(*h)); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  co_return Guard(this);
}

// With waiters queued, locked_ stays true during the handover, so a newcomer cannot slip in ahead:
// if B and C wait, B gets the mutex and C stays first in line. The waiter is called after mu_ is
// released.
void AsyncMutex::Unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// ---------------------------------------------------------------- BackgroundTask

struct BackgroundTask::State {
  // The coroutine and the emission of its signal both run on this strand, because a cancellation
  // signal must not be used from two threads at once.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(Io())};
  asio::cancellation_signal signal;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool cancelled = false;
};

// Falls back to running the step in the constructor when no thread can be had, so the step runs
// either way, but the caller may be held up for its whole length. The step is copied into the
// thread, not moved, to remain usable for the fallback.
SideThread::SideThread(std::function<void()> step) {
  try {
    t_ = std::thread(step);
  } catch (const std::system_error& e) {
    Log().Warnf("no thread for a step, running it here: {}", e.what());
    step();
  }
}

SideThread::~SideThread() { Join(); }

// Does nothing after the fallback or an earlier join, so it can be called repeatedly.
void SideThread::Join() {
  if (t_.joinable()) t_.join();
}

BackgroundTask::~BackgroundTask() { Stop(); }

// One state serves successive runs, with a single running flag and signal, so an earlier body must
// have ended before the next start. The flag is set before spawning; a Stop right after Start
// therefore waits for the body.
void BackgroundTask::Start(std::function<asio::awaitable<void>()> body, std::string what) {
  if (!st_) st_ = std::make_shared<State>();
  auto st = st_;
  {
    std::lock_guard lock(st->mu);
    st->running = true;
    st->cancelled = false;
  }
  // The handler owns the state (and its signal) to the very end of the
  // spawned coroutine, whose last steps still touch the signal.
  auto done = [st, what = std::move(what)](std::exception_ptr e) {
    detail::LogEscaped(what.c_str(), e);
    {
      std::lock_guard lock(st->mu);
      st->running = false;
    }
    st->cv.notify_all();
  };
  // Passes the function itself and not its result, so asio keeps the callable and its captures
  // alive as long as the coroutine runs.
  asio::co_spawn(st->strand, std::move(body), asio::bind_cancellation_slot(st->signal.slot(), std::move(done)));
}

// Asks the body to stop and returns without waiting. A repeated call for the same run is ignored.
void BackgroundTask::Cancel() {
  auto st = st_;
  if (!st) return;
  {
    std::lock_guard lock(st->mu);
    if (!st->running || st->cancelled) return;
    st->cancelled = true;
  }
  // The signal belongs to the coroutine's strand.
  asio::post(st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
}

// Cancels, then blocks until the completion handler has cleared the flag. On an I/O thread it
// returns after the request, and the body may still be running.
void BackgroundTask::Stop() {
  auto st = st_;
  if (!st) return;
  Cancel();
  if (OnIoThread()) return;
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return !st->running; });
}

bool BackgroundTask::Running() const {
  auto st = st_;
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->running;
}

// ---------------------------------------------------------------- TaskGroup

struct TaskGroup::State {
  // Each body has its own strand and signal, so bodies of a group can run in parallel and are
  // cancelled one by one.
  struct Entry {
    asio::strand<asio::io_context::executor_type> strand{asio::make_strand(Io())};
    asio::cancellation_signal signal;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Entry>> running;
  uint64_t next = 1;
  bool closed = false;
};

std::shared_ptr<TaskGroup::State> TaskGroup::MakeState() { return std::make_shared<State>(); }

// Closing comes first: a body accepted after CancelAll had taken its list would not be cancelled,
// and Wait could then last as long as that body.
TaskGroup::~TaskGroup() {
  Close();
  CancelAll();
  Wait();
}

bool TaskGroup::Spawn(std::function<asio::awaitable<void>()> body, std::string what) {
  auto st = st_;
  auto e = std::make_shared<State::Entry>();
  uint64_t id;
  {
    // The closed check and the registration share one lock, so once Close has returned, CancelAll
    // and Wait see each accepted body that is still running.
    std::lock_guard lock(st->mu);
    if (st->closed) return false;
    id = st->next++;
    st->running.emplace(id, e);
  }
  // The handler owns the entry (and its signal) to the very end of the
  // spawned coroutine, whose last steps still touch the signal.
  auto done = [st, e, id, what = std::move(what)](std::exception_ptr ex) {
    detail::LogEscaped(what.c_str(), ex);
    {
      std::lock_guard lock(st->mu);
      st->running.erase(id);
    }
    st->cv.notify_all();
  };
  asio::co_spawn(e->strand, std::move(body), asio::bind_cancellation_slot(e->signal.slot(), std::move(done)));
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lock(st_->mu);
  st_->closed = true;
}

// Copies the entries so that nothing is posted while the lock is held. The shared pointers keep a
// signal valid even if its body ends in the meantime. New bodies are not kept out; that is the job
// of Close.
void TaskGroup::CancelAll() {
  std::vector<std::shared_ptr<State::Entry>> all;
  {
    std::lock_guard lock(st_->mu);
    for (auto& [id, e] : st_->running) all.push_back(e);
  }
  for (auto& e : all) asio::post(e->strand, [e] { e->signal.emit(asio::cancellation_type::all); });
}

// Returns whether the group is empty. On an I/O thread it just reports the present state. The
// largest time point means no limit and takes the plain wait, as converting it to another clock
// could overflow.
bool TaskGroup::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(st_->mu);
  auto none = [&] { return st_->running.empty(); };
  if (OnIoThread()) return none();
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    st_->cv.wait(lock, none);
    return true;
  }
  return st_->cv.wait_until(lock, deadline, none);
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}

// ---------------------------------------------------------------- AllOf

namespace {

// Shared by the awaiting coroutine and the completion handlers. The signals are sized once at
// construction, since a signal cannot be moved and the slots point into them.
struct AllOfState {
  explicit AllOfState(size_t n) : remaining(n), signals(n) {}
  std::mutex mu;
  size_t remaining;
  std::exception_ptr first;
  std::function<void()> waiter;  // resumes the awaiting coroutine
  // Owned here, so that each lives to the very end of its spawned
  // coroutine: the completion handlers hold the state.
  std::vector<asio::cancellation_signal> signals;
};

}  // namespace

// Waits for all bodies even when one fails, then rethrows the first error; a failure does not
// cancel the others. The bodies share one strand, so they interleave at their suspension points
// but do not run in parallel.
asio::awaitable<void> AllOf(std::vector<std::function<asio::awaitable<void>()>> bodies) {
  if (bodies.empty()) co_return;
  auto st = std::make_shared<AllOfState>(bodies.size());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto done = [st](std::exception_ptr e) {
      // Taken out under the lock and called after it is released. With three bodies the count goes
      // 3, 2, 1, 0, and only the last finds a waiter to wake, provided one has been stored by
      // then.
      std::function<void()> wake;
      {
        std::lock_guard lock(st->mu);
        if (e && !st->first) st->first = e;
        if (--st->remaining == 0) wake.swap(st->waiter);
      }
      if (wake) wake();
    };
    asio::co_spawn(strand, bodies[i](), asio::bind_cancellation_slot(st->signals[i].slot(), std::move(done)));
  }
  auto wait = [st, strand](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Cancelling the awaiting coroutine is passed on to the bodies instead of ending the wait,
      // which still lasts until each of them has finished.
      slot.assign([st, strand](asio::cancellation_type type) {
        asio::post(strand, [st, type] {
          for (auto& s : st->signals) s.emit(type);
        });
      });
    }
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [h] { asio::post(std::move(*h)); };
    std::unique_lock lock(st->mu);
    // The bodies may all have ended before the waiter was stored. The last one then found nothing
    // to wake, so the coroutine is resumed from here.
    if (st->remaining == 0) {
      lock.unlock();
      resume();
      return;
    }
    st->waiter = std::move(resume);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
  // Read without the lock because no handler writes it once the count has reached zero.
  if (st->first) std::rethrow_exception(st->first);
}

// The first run comes after one interval, and the timer is set again after fn has finished. With
// an interval of 10s and an fn that takes 2s, runs start about 12s apart and never overlap.
asio::awaitable<void> Every(std::chrono::steady_clock::duration interval, std::function<asio::awaitable<void>()> fn,
                            std::string what) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(interval);
    co_await t.async_wait(asio::use_awaitable);  // throws operation_aborted on Cancel
    try {
      co_await fn();
    } catch (const boost::system::system_error& e) {
      // A cancellation has to leave the loop, while other standard exceptions are logged and the
      // next round goes ahead.
      if (e.code() == asio::error::operation_aborted) throw;
      Log().Errorf("{} failed: {}", what, e.what());
    } catch (const std::exception& e) {
      Log().Errorf("{} failed: {}", what, e.what());
    }
  }
}

}  // namespace rt
