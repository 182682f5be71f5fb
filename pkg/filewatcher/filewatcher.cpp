#include "pkg/filewatcher/filewatcher.h"

#include "pkg/log/log.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace filewatcher {
namespace {

errors::ErrorPtr ErrnoError(std::string_view what) {
  return errors::New(std::string(what) + ": " + std::strerror(errno));
}

bool Exists(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::stat(path.c_str(), st ? st : &tmp) == 0;
}

// A stoppable pause between passes of a background task.
class Ticker {
 public:
  // Waits for d; returns false when stopped meanwhile.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Translates inotify bits to operation bits.
uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_DELETE_SELF | IN_DELETE)) op |= kRemove;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & IN_MODIFY) op |= kWrite;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

constexpr uint32_t kWatchMask =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF;

class EventWatcher final : public Watcher {
 public:
  EventWatcher(int fd, int wake_fd, std::chrono::milliseconds interval)
      : fd_(fd), wake_fd_(wake_fd), interval_(interval), log_(tlog::With("component", "inotifywatcher")) {
    events_thread_ = std::thread([this] { EventTask(); });
    rearm_thread_ = std::thread([this] { RearmTask(); });
  }
  ~EventWatcher() override { (void)Close(); }

  errors::ErrorPtr Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (!Exists(path)) {
      pending_.push_back(path);
      return nullptr;
    }
    return WatchLocked(path);
  }

  errors::ErrorPtr Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto it = std::find(pending_.begin(), pending_.end(), path); it != pending_.end()) {
      pending_.erase(it);
      return nullptr;
    }
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return nullptr;
    if (::inotify_rm_watch(fd_, it->second) != 0 && errno != EINVAL) return ErrnoError("inotify_rm_watch");
    by_wd_.erase(it->second);
    by_path_.erase(it);
    return nullptr;
  }

  errors::ErrorPtr Close() override {
    std::call_once(closed_, [this] {
      rearm_ticker_.Stop();
      events_.Cancel();
      errors_.Cancel();
      if (rearm_thread_.joinable()) rearm_thread_.join();
      stopping_ = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
      if (events_thread_.joinable()) events_thread_.join();
      events_.Close();
      errors_.Close();
      if (::close(fd_) != 0) close_err_ = ErrnoError("close");
      ::close(wake_fd_);
    });
    return close_err_;
  }

  Channel<errors::ErrorPtr>& Errors() override { return errors_; }
  Channel<Event>& Events() override { return events_; }

 private:
  errors::ErrorPtr WatchLocked(const std::string& path) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return ErrnoError("inotify_add_watch " + path);
    by_wd_[wd] = path;
    by_path_[path] = wd;
    return nullptr;
  }

  void EventTask() {
    alignas(struct inotify_event) char buf[16 * 1024];
    while (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (!errors_.Send(ErrnoError("poll"))) return;
        continue;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (!errors_.Send(ErrnoError("read inotify"))) return;
        continue;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          if (!errors_.Send(errors::New("inotify queue overflow"))) return;
          continue;
        }
        if (!Handle(ev->wd, ev->mask)) return;
      }
    }
  }

  // Returns false when the watcher stopped while a delivery waited.
  bool Handle(int wd, uint32_t mask) {
    std::string path;
    uint32_t deliver;
    {
      std::lock_guard lock(mu_);
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) return true;
      path = it->second;
      if (mask & IN_IGNORED) {  // the kernel dropped the watch (file gone)
        by_wd_.erase(it);
        if (auto pit = by_path_.find(path); pit != by_path_.end() && pit->second == wd) by_path_.erase(pit);
        return true;
      }
      uint32_t op = OpsOf(mask);
      if (op == kWrite) {
        deliver = kWrite;
      } else if (op == kRemove || op == kRename) {
        deliver = op == kRemove ? 0u : static_cast<uint32_t>(kCreate);
        // The path is gone or names another file now: wait for it to appear.
        if (op == kRename) ::inotify_rm_watch(fd_, wd);
        by_wd_.erase(it);
        by_path_.erase(path);
        pending_.push_back(path);
      } else {
        return true;
      }
    }
    return events_.Send(Event{path, deliver, {}});
  }

  void RearmTask() {
    while (rearm_ticker_.Wait(interval_)) {
      std::lock_guard lock(mu_);
      std::vector<std::string> done;
      for (const auto& path : pending_) {
        if (!Exists(path)) continue;
        if (!events_.Send(Event{path, kWrite, {}})) return;
        if (auto err = WatchLocked(path)) {
          log_.Errorf("addWatching {} fail: {}", path, err->Message());
          continue;
        }
        done.push_back(path);
      }
      for (const auto& d : done) pending_.erase(std::find(pending_.begin(), pending_.end(), d));
    }
  }

  const int fd_;
  const int wake_fd_;
  const std::chrono::milliseconds interval_;
  tlog::Entry log_;
  std::mutex mu_;
  std::map<int, std::string> by_wd_;
  std::map<std::string, int> by_path_;
  std::vector<std::string> pending_;
  Channel<Event> events_;
  Channel<errors::ErrorPtr> errors_;
  Ticker rearm_ticker_;
  std::atomic<bool> stopping_{false};
  std::once_flag closed_;
  errors::ErrorPtr close_err_;
  std::thread events_thread_;
  std::thread rearm_thread_;
};

class PollingWatcher final : public Watcher {
 public:
  explicit PollingWatcher(std::chrono::milliseconds interval)
      : interval_(interval), log_(tlog::With("component", "pollingwatcher")) {
    thread_ = std::thread([this] { PollTask(); });
  }
  ~PollingWatcher() override { (void)Close(); }

  errors::ErrorPtr Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    watching_[path] = MTime(path);
    return nullptr;
  }
  errors::ErrorPtr Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    watching_.erase(path);
    return nullptr;
  }
  errors::ErrorPtr Close() override {
    std::call_once(closed_, [this] {
      ticker_.Stop();
      events_.Cancel();
      if (thread_.joinable()) thread_.join();
      events_.Close();
      errors_.Close();
    });
    return nullptr;
  }
  Channel<errors::ErrorPtr>& Errors() override { return errors_; }
  Channel<Event>& Events() override { return events_; }

 private:
  using Stamp = std::pair<long long, long long>;  // seconds, nanoseconds; {0,0} = missing
  static Stamp MTime(const std::string& path) {
    struct stat st {};
    if (!Exists(path, &st)) return {0, 0};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  void PollTask() {
    while (ticker_.Wait(interval_)) {
      std::vector<Event> due;
      {
        std::lock_guard lock(mu_);
        for (auto& [path, last] : watching_) {
          Stamp now = MTime(path);
          if (now == Stamp{0, 0}) {
            if (last != Stamp{0, 0}) due.push_back(Event{path, 0, {}});
          } else if (last == Stamp{0, 0} || last != now) {
            due.push_back(Event{path, kWrite, {}});
          }
          last = now;
        }
      }
      for (auto& ev : due)
        if (!events_.Send(std::move(ev))) return;
    }
  }

  const std::chrono::milliseconds interval_;
  tlog::Entry log_;
  std::mutex mu_;
  std::map<std::string, Stamp> watching_;
  Channel<Event> events_;
  Channel<errors::ErrorPtr> errors_;
  Ticker ticker_;
  std::once_flag closed_;
  std::thread thread_;
};

}  // namespace

std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewEventWatcher(std::chrono::milliseconds interval) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return {nullptr, ErrnoError("inotify_init1")};
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = ErrnoError("eventfd");
    ::close(fd);
    return {nullptr, err};
  }
  return {std::make_unique<EventWatcher>(fd, wake, interval), nullptr};
}

std::unique_ptr<Watcher> NewPollingWatcher(std::chrono::milliseconds interval) {
  return std::make_unique<PollingWatcher>(interval);
}

std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewWatcher(std::string_view runtime,
                                                                 std::chrono::milliseconds interval) {
  if (runtime == "production") return NewEventWatcher(interval);
  return {NewPollingWatcher(interval), nullptr};
}

}  // namespace filewatcher
