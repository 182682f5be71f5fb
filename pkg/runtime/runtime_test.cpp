#include "pkg/runtime/runtime.h"

#include "pkg/log/log.h"
#include "tests/support/threads.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

// OnWorker must really leave the I/O threads (a blocking handler there would
// stall every socket) and come back on the caller's strand.
TEST(OnWorker, RunsOnPoolAndResumesOnCallerStrand) {
  auto strand = asio::make_strand(rt::Io());
  std::promise<std::string> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::string report;
        int v = co_await rt::OnWorker([] {
          EXPECT_FALSE(rt::Io().get_executor().running_in_this_thread());
          return 41 + 1;
        });
        report += std::to_string(v);
        report += strand.running_in_this_thread() ? " strand" : " elsewhere";
        try {
          co_await rt::OnWorker([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          report += std::string(" ") + e.what();
        }
        report += strand.running_in_this_thread() ? " strand" : " elsewhere";
        done.set_value(report);
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), "42 strand boom strand");
}

// A blocked worker must not hold up the caller's strand.
TEST(OnWorker, BlockedWorkDoesNotHoldTheStrand) {
  auto strand = asio::make_strand(rt::Io());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto job = [released] { released.wait(); };  // named: see runtime.h
        co_await rt::OnWorker(std::move(job));
        finished.set_value();
      },
      asio::detached);
  std::promise<void> ran;
  asio::post(strand, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  finished.get_future().wait();
}

}  // namespace

// A named job owning a string and a shared_ptr, moved in, is destroyed
// exactly once.
TEST(OnWorker, CallSiteLambdaOwningResources) {
  auto owned = std::make_shared<int>(7);
  std::promise<std::string> done;
  asio::co_spawn(
      rt::Io(),
      [&]() -> asio::awaitable<void> {
        auto job = [text = std::string("short"), p = owned] { return text + std::to_string(*p); };
        std::string s = co_await rt::OnWorker(std::move(job));
        done.set_value(s);
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), "short7");
  // Only our own reference is left once the coroutine is done with it.
  EXPECT_TRUE(support::Eventually([&] { return owned.use_count() == 1; }));
}

// A handler that throws must not take its I/O thread, and with it every
// socket that thread serves, down.
TEST(Io, ThreadsSurviveAThrowingHandler) {
  for (int i = 0; i < rt::kIoThreads * 2; ++i) {
    asio::post(rt::Io(), [] { throw std::runtime_error("thrown below the run loop"); });
  }
  std::promise<int> ran;
  std::atomic<int> count{0};
  for (int i = 0; i < 10; ++i) {
    asio::post(rt::Io(), [&] {
      if (++count == 10) ran.set_value(10);
    });
  }
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 10);
}

// A side step runs on a thread of its own while one can be started; at the
// thread limit it runs on the caller's thread, done before the constructor
// returns, instead of throwing out of the caller.
TEST(SideThread, RunsTheStepHereWhenNoThreadCanStart) {
  struct Case {
    const char* name;
    bool threadsLeft;
  };
  for (const Case& c : {Case{"threads left", true}, Case{"at the thread limit", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<support::NoNewThreads> limit;
    if (!c.threadsLeft) limit.emplace();
    std::atomic<bool> ran{false};
    std::thread::id where;
    {
      rt::SideThread step([&] {
        where = std::this_thread::get_id();
        ran = true;
      });
      if (!c.threadsLeft) {
        EXPECT_TRUE(ran) << "done before the constructor returned";
      }
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(where == std::this_thread::get_id(), !c.threadsLeft);
  }
}

// A task's Stop cancels the timer it waits on and returns once it ended;
// the task group does the same for every task it runs.
TEST(Tasks, StopCancelsWhatTheyAwait) {
  rt::BackgroundTask task;
  std::atomic<bool> ended{false};
  task.Start(
      [&]() -> asio::awaitable<void> {
        try {
          co_await rt::Sleep(std::chrono::hours(1));
        } catch (...) {
          ended = true;
          throw;
        }
      },
      "test task");
  task.Stop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(task.Running());

  rt::TaskGroup group;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(group.Spawn(
        [&]() -> asio::awaitable<void> {
          try {
            co_await rt::Sleep(std::chrono::hours(1));
          } catch (...) {
            ++cancelled;
          }
        },
        "test group task"));
  }
  EXPECT_EQ(group.Running(), 5u);
  group.Close();
  group.CancelAll();
  EXPECT_TRUE(group.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(cancelled, 5);
  EXPECT_FALSE(group.Spawn([]() -> asio::awaitable<void> { co_return; }, "late"));
}

// A task stopped while it awaits two operations at once (a || b: both are
// cancelled) did not fail, and nothing says it did.
TEST(Tasks, StopDuringAnEitherWaitLogsNoFailure) {
  std::vector<std::string> lines;
  tlog::CaptureForTest(&lines);
  std::atomic<bool> waiting{false};
  rt::BackgroundTask task;
  task.Start(
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer a(co_await asio::this_coro::executor, std::chrono::hours(1));
        asio::steady_timer b(co_await asio::this_coro::executor, std::chrono::hours(1));
        waiting = true;
        co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
      },
      "either task");
  ASSERT_TRUE(support::Eventually([&] { return waiting.load(); }));
  task.Stop();
  EXPECT_FALSE(task.Running());
  tlog::CaptureForTest(nullptr);
  for (const auto& l : lines) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
}

// AllOf resumes only after every body ended, also when the bodies end at
// nearly the same time (run many times to give that race its chance),
// rethrows the first failure after the others ended, and passes the
// awaiting coroutine's cancellation on to every body.
TEST(AllOf, WaitsForEveryBody) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ended{0};
    std::vector<std::function<asio::awaitable<void>()>> bodies;
    for (int i = 0; i < 8; ++i) {
      bodies.push_back([&ended, i]() -> asio::awaitable<void> {
        if (i % 2) co_await rt::Sleep(std::chrono::microseconds(50 * i));
        ++ended;
      });
    }
    rt::RunSync(rt::AllOf(std::move(bodies)));
    ASSERT_EQ(ended, 8) << "round " << round;
  }
  rt::RunSync(rt::AllOf({}));
}

TEST(AllOf, RethrowsTheFirstFailureAfterAllEnded) {
  std::atomic<int> ended{0};
  std::vector<std::function<asio::awaitable<void>()>> bodies;
  bodies.push_back([]() -> asio::awaitable<void> {
    co_await rt::Sleep(std::chrono::milliseconds(1));
    throw std::runtime_error("first");
  });
  bodies.push_back([&ended]() -> asio::awaitable<void> {
    co_await rt::Sleep(std::chrono::milliseconds(30));
    ++ended;
  });
  try {
    rt::RunSync(rt::AllOf(std::move(bodies)));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(ended, 1);
}

TEST(AllOf, CancellationReachesEveryBody) {
  std::atomic<int> cancelled{0};
  rt::BackgroundTask task;
  std::promise<void> finished;
  task.Start(
      [&]() -> asio::awaitable<void> {
        std::vector<std::function<asio::awaitable<void>()>> bodies;
        for (int i = 0; i < 3; ++i) {
          bodies.push_back([&cancelled]() -> asio::awaitable<void> {
            try {
              co_await rt::Sleep(std::chrono::hours(1));
            } catch (...) {
              ++cancelled;
              throw;
            }
          });
        }
        try {
          co_await rt::AllOf(std::move(bodies));
        } catch (...) {
        }
        finished.set_value();
      },
      "all-of test");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  task.Stop();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(cancelled, 3);
}

// The async mutex hands itself over in order and holds no thread while a
// waiter waits.
TEST(AsyncMutex, WaitersTakeTurnsInOrder) {
  rt::AsyncMutex mu;
  std::vector<int> order;
  std::mutex order_mu;
  auto run = [&]() -> asio::awaitable<void> {
    rt::AsyncMutex::Guard first = co_await mu.Lock();
    std::vector<std::promise<void>> done(3);
    for (int i = 0; i < 3; ++i) {
      auto waiter = [&, i]() -> asio::awaitable<void> {
        rt::AsyncMutex::Guard g = co_await mu.Lock();
        std::lock_guard lock(order_mu);
        order.push_back(i);
      };
      asio::co_spawn(rt::Io(), waiter, [&done, i](std::exception_ptr) { done[static_cast<size_t>(i)].set_value(); });
      co_await rt::Sleep(std::chrono::milliseconds(20));  // they queue in this order
    }
    first.Release();
    for (auto& d : done) {
      auto wait = [&d] { d.get_future().wait(); };
      co_await rt::OnWorker(wait);
    }
  };
  rt::RunSync(run());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The manual clock advances by what is slept, at once.
TEST(ManualClock, SleepAdvancesTime) {
  rt::ManualClock clock;
  auto start = clock.Now();
  rt::RunSync(clock.Sleep(std::chrono::seconds(30)));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(30));
  EXPECT_EQ(clock.Slept(), std::chrono::seconds(30));
}
