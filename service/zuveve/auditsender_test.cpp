#include "service/zuveve/auditsender.h"

#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zuveve {
namespace {

using namespace std::chrono_literals;

tesselgrpc::LogEvent Event(int i) {
  tesselgrpc::LogEvent e;
  e.severity = "info";
  e.category = "mcp";
  e.content = "call " + std::to_string(i);
  return e;
}

// Records what was delivered; can be held shut to stand for a slow event log.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int entered = 0;  // deliveries begun
  std::vector<std::string> got;

  AuditSender::DeliverFunc Func() {
    return [this](const tesselgrpc::LogEvent& e) {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      got.push_back(e.content);
    };
  }
  void Hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

std::vector<std::string> Contents(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("call " + std::to_string(i));
  return out;
}

// Events from several threads keep each thread's order, and Stop returns
// once all of them are delivered.
TEST(AuditSenderTest, DeliversAllInOrderBeforeStopReturns) {
  Sink sink;
  AuditSender sender(sink.Func());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sender, t] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(sender.Send(Event(t * 1000 + i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(sender.Stop(std::chrono::steady_clock::now() + 30s));
  auto got = sink.Got();
  ASSERT_EQ(got.size(), 1000u);
  for (int t = 0; t < 4; ++t) {
    std::vector<std::string> mine;
    for (const auto& c : got) {
      if (std::stoi(c.substr(5)) / 1000 == t) mine.push_back(c);
    }
    EXPECT_EQ(mine, Contents(t * 1000, t * 1000 + 250)) << t;
  }
  EXPECT_FALSE(sender.Send(Event(9999))) << "nothing is taken after stop";
}

// A stuck event log fills the queue: further events are dropped and logged
// at once, the caller never waits; once it delivers again the queued events
// arrive and the drops are counted.
TEST(AuditSenderTest, AFullQueueDropsAndLogsWithoutWaiting) {
  std::vector<std::string> lines;
  tlog::SetLevel(tlog::Level::Info);
  tlog::CaptureForTest(&lines);
  Sink sink;
  sink.Hold();
  {
    AuditSender sender(sink.Func(), 8);
    // One event is taken by the held delivery, eight wait, the rest drop.
    std::vector<bool> taken;
    for (int i = 0; i < 20; ++i) {
      taken.push_back(sender.Send(Event(i)));
      if (i == 0) {
        // The held delivery has taken the first one off the queue.
        std::unique_lock lock(sink.mu);
        sink.cv.wait(lock, [&sink] { return sink.entered == 1; });
      }
    }
    EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 9);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("audit queue full") != std::string::npos; }),
              1);
    EXPECT_FALSE(sender.Stop(std::chrono::steady_clock::now() + 50ms)) << "the log is still held";
    sink.Release();
    EXPECT_TRUE(sender.Stop(std::chrono::steady_clock::now() + 30s));
  }
  EXPECT_EQ(sink.Got(), Contents(0, 9));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("11 audit events were dropped") != std::string::npos; }));
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(tlog::Level::Error);
}

// The event log stamps an event when it arrives, which for a held log is
// long after the call: each event carries the time it was queued, the times
// follow the order of delivery, and a time the caller gave stays.
TEST(AuditSenderTest, EventsCarryTheTimeTheyWereQueued) {
  using SysClock = std::chrono::system_clock;
  Sink sink;
  std::mutex mu;
  std::vector<tesselgrpc::LogEvent> got;
  auto held = sink.Func();
  AuditSender::DeliverFunc deliver = [&](const tesselgrpc::LogEvent& e) {
    held(e);
    std::lock_guard lock(mu);
    got.push_back(e);
  };
  const SysClock::time_point given = SysClock::time_point{} + std::chrono::hours(24 * 365 * 30);
  sink.Hold();
  const auto start = SysClock::now();
  SysClock::time_point queued;
  {
    AuditSender sender(deliver);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&sender, t] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(sender.Send(Event(t * 1000 + i)));
      });
    }
    for (auto& th : threads) th.join();
    tesselgrpc::LogEvent stamped = Event(9000);
    stamped.created_at = given;
    EXPECT_TRUE(sender.Send(stamped));
    queued = SysClock::now();
    sink.Release();
    EXPECT_TRUE(sender.Stop(std::chrono::steady_clock::now() + 30s));
  }
  ASSERT_EQ(got.size(), 201u);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    ASSERT_TRUE(got[i].created_at.has_value()) << got[i].content;
    EXPECT_GE(*got[i].created_at, start) << got[i].content;
    EXPECT_LE(*got[i].created_at, queued) << got[i].content;
    if (i > 0) {
      EXPECT_LE(*got[i - 1].created_at, *got[i].created_at) << got[i].content;
    }
  }
  EXPECT_EQ(got.back().created_at, given);
}

}  // namespace
}  // namespace zuveve
