#include "pkg/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <future>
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
  for (int i = 0; i < 100 && owned.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(owned.use_count(), 1);
}
