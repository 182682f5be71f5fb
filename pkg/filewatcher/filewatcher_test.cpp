#include "pkg/filewatcher/filewatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace filewatcher {
namespace {

constexpr auto kTick = 100ms;
constexpr auto kWait = 5s;  // generous for a loaded machine

class WatcherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fw-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam()) {
      auto [w, err] = NewEventWatcher(kTick);
      ASSERT_EQ(err, nullptr);
      w_ = std::move(w);
    } else {
      w_ = NewPollingWatcher(kTick);
    }
    w_->Start(
        [this](const Event& ev) {
          std::lock_guard lock(mu_);
          events_.push_back(ev);
          cv_.notify_all();
        },
        nullptr);
  }
  void TearDown() override {
    if (w_) (void)w_->Close();
    fs::remove_all(dir_);
  }
  std::string dir_str() { return dir_.string(); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  static void Write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
  }
  std::optional<Event> NextWithin(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return !events_.empty(); })) return std::nullopt;
    Event ev = events_.front();
    events_.pop_front();
    return ev;
  }
  std::optional<Event> Next() { return NextWithin(kWait); }
  // No event within a short while.
  bool Quiet() { return !NextWithin(4 * kTick).has_value(); }

  fs::path dir_;
  std::unique_ptr<Watcher> w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

TEST_P(WatcherTest, MissingPathIsReportedAsWriteWhenItAppears) {
  auto p = Path("shadow");
  ASSERT_EQ(w_->Add(p), nullptr);
  Write(p, "a");
  auto ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, p);
  EXPECT_EQ(ev->Op, kWrite);
  if (GetParam()) {
    // Now watched: a later write is reported at once.
    std::this_thread::sleep_for(2 * kTick);
    while (NextWithin(2 * kTick)) {
    }
    Write(p, "b");
    ev = Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Op, kWrite);
  }
}

TEST_P(WatcherTest, DeleteAndRecreate) {
  auto p = Path("conf");
  Write(p, "x");
  ASSERT_EQ(w_->Add(p), nullptr);
  EXPECT_TRUE(Quiet()) << "an unchanged file reports nothing";
  fs::remove(p);
  auto ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Op, 0u);
  Write(p, "y");
  // The polling watcher may first see a write burst; the first event is Write.
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, p);
  EXPECT_EQ(ev->Op, kWrite);
}

TEST_P(WatcherTest, RenameAwayAndBack) {
  auto p = Path("pem");
  auto other = Path("pem.old");
  Write(p, "x");
  ASSERT_EQ(w_->Add(p), nullptr);
  fs::rename(p, other);
  auto ev = Next();
  ASSERT_TRUE(ev);
  // inotify reports the move itself; polling sees the path vanish.
  EXPECT_EQ(ev->Op, GetParam() ? uint32_t{kCreate} : 0u);
  // Writes to the moved-away file no longer concern the path.
  Write(other, "z");
  if (GetParam()) {
    EXPECT_TRUE(Quiet());
  }
  Write(Path("pem.new"), "n");
  fs::rename(Path("pem.new"), p);
  ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Op, kWrite);
}

TEST_P(WatcherTest, RemoveUnknownPathSucceeds) {
  EXPECT_EQ(w_->Remove(Path("never-added")), nullptr);
  auto p = Path("f");
  ASSERT_EQ(w_->Add(p), nullptr);
  EXPECT_EQ(w_->Remove(p), nullptr);
  Write(p, "x");
  EXPECT_TRUE(Quiet());
}

TEST_P(WatcherTest, NothingIsDeliveredAfterClose) {
  auto p = Path("f");
  ASSERT_EQ(w_->Add(p), nullptr);
  EXPECT_EQ(w_->Close(), nullptr);
  Write(p, "x");
  EXPECT_TRUE(Quiet()) << "a closed watcher reports nothing";
  EXPECT_EQ(w_->Close(), nullptr) << "twice is fine";
}

INSTANTIATE_TEST_SUITE_P(Both, WatcherTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "inotify" : "polling"; });

TEST(NewWatcher, ChoosesByRuntime) {
  auto [prod, err] = NewWatcher("production", kTick);
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(prod);
  auto [dev, err2] = NewWatcher("development", kTick);
  ASSERT_EQ(err2, nullptr);
  ASSERT_TRUE(dev);
  // Only the polling watcher accepts an unreadable parent silently and never
  // reports errors; both close cleanly.
  EXPECT_EQ(prod->Close(), nullptr);
  EXPECT_EQ(dev->Close(), nullptr);
}

}  // namespace
}  // namespace filewatcher
