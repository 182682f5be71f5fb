#include "pkg/filewatcher/filewatcher.h"

#include "tests/support/fds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Account tools replace a file by renaming a new one over it, and some keep
// the old one on as a backup link, or still have it open: the path must then
// follow the new file, not the old one.
TEST_P(WatcherTest, ReplacedWhileTheOldFileLivesOn) {
  struct Case {
    const char* name;
    bool keep_open;  // else: a second link keeps the old file
  };
  for (const Case& c : {Case{"backup link", false}, Case{"still open", true}}) {
    SCOPED_TRACE(c.name);
    auto p = Path("shadow");
    auto backup = Path("shadow-");
    auto fresh = Path("shadow+");
    fs::remove(p);
    fs::remove(backup);
    Write(p, "old");
    ASSERT_EQ(w_->Add(p), nullptr);
    std::optional<std::ifstream> held;
    if (c.keep_open) {
      held.emplace(p);
    } else {
      fs::create_hard_link(p, backup);
    }
    Write(fresh, "new");
    // A modification time of its own, so the polling watcher tells them apart.
    fs::last_write_time(fresh, fs::last_write_time(p) + 1h);
    fs::rename(fresh, p);
    // The new file is reported as written once it is watched.
    std::optional<Event> ev;
    do {
      ev = Next();
      ASSERT_TRUE(ev) << "the replacement went unnoticed";
      EXPECT_EQ(ev->Name, p);
    } while (ev->Op != kWrite);
    std::this_thread::sleep_for(2 * kTick);
    while (NextWithin(2 * kTick)) {
    }
    Write(p, "edited");
    ev = Next();
    ASSERT_TRUE(ev) << "a write to the new file went unnoticed";
    EXPECT_EQ(ev->Op, kWrite);
    if (GetParam() && !c.keep_open) {
      Write(backup, "b");
      EXPECT_TRUE(Quiet()) << "the backup is not the watched path";
    }
    ASSERT_EQ(w_->Remove(p), nullptr);
    while (NextWithin(2 * kTick)) {
    }
  }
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

// A reader that falls behind makes the kernel drop events; a file replaced
// meanwhile must still be watched afterwards.
TEST(EventWatcher, FileReplacedWhileEventsAreDropped) {
  long max_events = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  fs::path dir = fs::temp_directory_path() / ("fw-overflow-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string pem = (dir / "pem").string(), n1 = (dir / "n1").string(), n2 = (dir / "n2").string();
  for (const auto& p : {pem, n1, n2}) std::ofstream(p) << "x";

  auto [w, err] = NewEventWatcher(kTick);
  ASSERT_EQ(err, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  std::deque<Event> events;
  w->Start(
      [&](const Event& ev) {
        std::unique_lock lock(mu);
        events.push_back(ev);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      },
      nullptr);
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  for (const auto& p : {pem, n1, n2}) ASSERT_EQ(w->Add(p), nullptr);
  // Hold the reader in the consumer, then queue more events than the kernel
  // keeps (alternating files, so that none merge) and replace the file.
  std::ofstream(n1, std::ios::app) << "y";
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return held; }));
  }
  int a = ::open(n1.c_str(), O_WRONLY | O_APPEND), b = ::open(n2.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i <= max_events; ++i) {
    ASSERT_EQ(::write(a, "z", 1), 1);
    ASSERT_EQ(::write(b, "z", 1), 1);
  }
  ::close(a);
  ::close(b);
  std::ofstream(pem + ".new") << "new";
  fs::rename(pem + ".new", pem);
  release();

  auto written = [&](const std::string& p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] {
      for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->Name == p && it->Op == kWrite) {
          events.erase(events.begin(), it + 1);
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(written(pem)) << "the replaced file was never watched again";
  std::this_thread::sleep_for(4 * kTick);
  std::ofstream(pem, std::ios::app) << "edit";
  EXPECT_TRUE(written(pem)) << "a later write went unnoticed";
  EXPECT_EQ(w->Close(), nullptr);
  fs::remove_all(dir);
}

// The daemon starts the NAS's tools while watchers run: none of a watcher's
// descriptors may reach them.
TEST(Watcher, DescriptorsAreNotInherited) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Watcher>()> make;
  };
  const Case cases[] = {
      {"inotify", [] { return NewEventWatcher(kTick).first; }},
      {"polling", [] { return NewPollingWatcher(kTick); }},
  };
  fs::path dir = fs::temp_directory_path() / ("fw-cloexec-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "f").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<int> before = support::OpenDescriptors();
    auto w = c.make();
    ASSERT_TRUE(w);
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    w->Start(
        [&](const Event&) {
          std::lock_guard lock(mu);
          seen = true;
          cv.notify_all();
        },
        nullptr);
    ASSERT_EQ(w->Add(file), nullptr);
    std::this_thread::sleep_for(2 * kTick);
    std::ofstream(file, std::ios::app) << "x";
    {
      // An event has been read: the watcher's reader is up with all it opens.
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return seen; }));
    }
    EXPECT_EQ(support::InheritableSince(before), std::vector<std::string>{});
    EXPECT_EQ(w->Close(), nullptr);
  }
  fs::remove_all(dir);
}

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
