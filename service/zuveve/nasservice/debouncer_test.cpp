/*
 * Runs the debouncer on real timers and checks that a burst gives one run, that cancelling drops
 * the action, and that the action may destroy its own debouncer. The results are atomic because
 * the action runs on another thread.
 */
#include "service/zuveve/nasservice/debouncer.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace nasservice {
namespace {

using namespace std::chrono_literals;

using support::Eventually;

TEST(DebouncerTest, BurstRunsOnceAfterTheLastTrigger) {
  std::atomic<int> runs{0};
  std::atomic<std::chrono::steady_clock::time_point::rep> ran_at{0};
  Debouncer d(200ms, [&] {
    // Stored before the count rises, so a test thread that sees runs at 1 also sees this time.
    ran_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ++runs;
  });
  d.Trigger();
  std::this_thread::sleep_for(100ms);
  // Taken before the trigger: taken after it, the measured gap could fall short of 200ms.
  auto last = std::chrono::steady_clock::now();
  d.Trigger();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ran_at.load()));
  EXPECT_GE(at - last, 200ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runs.load(), 1);

  d.Trigger();  // a later burst runs again
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
}

TEST(DebouncerTest, CancelDropsPendingAndLaterTriggers) {
  std::atomic<int> runs{0};
  Debouncer d(100ms, [&] { ++runs; });
  d.Trigger();
  d.Cancel();
  d.Trigger();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(runs.load(), 0);
}

TEST(DebouncerTest, ActionMayDestroyItsOwner) {
  std::atomic<bool> done{false};
  // The action holds the holder, which owns the debouncer; the reset inside the action breaks that
  // cycle.
  auto holder = std::make_shared<std::unique_ptr<Debouncer>>();
  *holder = std::make_unique<Debouncer>(50ms, [holder, &done] {
    holder->reset();  // the owner goes away from within the action
    done = true;
  });
  Debouncer* d = holder->get();
  d->Trigger();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace nasservice
