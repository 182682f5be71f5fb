#include "pkg/filewatcher/filewatcher.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace filewatcher {
namespace {

namespace asio = boost::asio;

errors::ErrorPtr ErrnoError(std::string_view what) {
  return errors::New(std::string(what) + ": " + std::strerror(errno));
}

bool Exists(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  return ::stat(path.c_str(), st ? st : &tmp) == 0;
}

// Which file a path named when its watch began.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (!Exists(path, &st)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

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
  EventWatcher(int fd, std::chrono::milliseconds interval)
      : fd_(fd), interval_(interval), log_(tlog::With("component", "inotifywatcher")) {}
  ~EventWatcher() override { (void)Close(); }

  void Start(EventFunc on_event, ErrorFunc on_error) override {
    on_event_ = std::move(on_event);
    on_error_ = std::move(on_error);
    task_.Start([this] { return Run(); }, "inotify watcher");
  }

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
    if (::inotify_rm_watch(fd_, it->second.wd) != 0 && errno != EINVAL) return ErrnoError("inotify_rm_watch");
    by_wd_.erase(it->second.wd);
    by_path_.erase(it);
    return nullptr;
  }

  errors::ErrorPtr Close() override {
    std::call_once(closed_, [this] {
      task_.Stop();
      if (::close(fd_) != 0) close_err_ = ErrnoError("close");
    });
    return close_err_;
  }

 private:
  errors::ErrorPtr WatchLocked(const std::string& path) {
    // Read before the watch begins: should the path be replaced in between,
    // the two differ and the next check takes the path up again.
    Identity id = IdentityOf(path).value_or(Identity{});
    int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return ErrnoError("inotify_add_watch " + path);
    by_wd_[wd] = path;
    by_path_[path] = Watched{wd, id};
    return nullptr;
  }

  // One coroutine reads the descriptor and runs the re-arm passes, so the
  // consumer's callbacks never overlap.
  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // A copy for the wait alone; like every descriptor of ours it is not
    // handed on to the programs the daemon starts.
    asio::posix::stream_descriptor desc(ex, ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    asio::steady_timer rearm(ex);
    auto next = std::chrono::steady_clock::now() + interval_;
    for (;;) {
      rearm.expires_at(next);
      auto woke = co_await (desc.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                            rearm.async_wait(asio::use_awaitable));
      if (woke.index() == 1) {
        Rearm();
        next += interval_;
        continue;
      }
      Drain();
    }
  }

  void Drain() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) Report(ErrnoError("read inotify"));
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          Report(errors::New("inotify queue overflow"));
          Resync();
          continue;
        }
        Handle(ev->wd, ev->mask);
      }
    }
  }

  void Handle(int wd, uint32_t mask) {
    std::string path;
    uint32_t deliver;
    {
      std::lock_guard lock(mu_);
      auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) return;
      path = it->second;
      if (mask & IN_IGNORED) {  // the kernel dropped the watch (file gone)
        by_wd_.erase(it);
        if (auto pit = by_path_.find(path); pit != by_path_.end() && pit->second.wd == wd) by_path_.erase(pit);
        return;
      }
      uint32_t op = OpsOf(mask);
      // A file renamed over the watched one while the old one lives on (a
      // second link to it, or still open) only loses a link: the kernel says
      // no more than that its attributes changed, and the watch would stay
      // on the old file for good. When the path names another file now, it
      // was replaced: the same as the removal that ends the old file.
      if (op == kChmod) {
        auto pit = by_path_.find(path);
        if (pit == by_path_.end() || IdentityOf(path) == pit->second.id) return;
        ::inotify_rm_watch(fd_, wd);
        op = kRemove;
      }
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
        return;
      }
    }
    Deliver(Event{path, deliver});
  }

  // The kernel dropped events: a watched file may have been removed or
  // replaced unseen, its watch gone with it. Such paths wait to appear again
  // like any other removed one.
  void Resync() {
    std::vector<Event> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = by_path_.begin(); it != by_path_.end();) {
        if (IdentityOf(it->first) == it->second.id) {
          ++it;
          continue;
        }
        ::inotify_rm_watch(fd_, it->second.wd);
        by_wd_.erase(it->second.wd);
        pending_.push_back(it->first);
        gone.push_back(Event{it->first, 0});
        it = by_path_.erase(it);
      }
    }
    for (const auto& ev : gone) Deliver(ev);
  }

  void Rearm() {
    std::vector<Event> due;
    {
      std::lock_guard lock(mu_);
      std::vector<std::string> done;
      for (const auto& path : pending_) {
        if (!Exists(path)) continue;
        due.push_back(Event{path, kWrite});
        if (auto err = WatchLocked(path)) {
          log_.Errorf("addWatching {} fail: {}", path, err->Message());
          continue;
        }
        done.push_back(path);
      }
      for (const auto& d : done) pending_.erase(std::find(pending_.begin(), pending_.end(), d));
    }
    for (const auto& ev : due) Deliver(ev);
  }

  void Deliver(const Event& ev) {
    if (on_event_) on_event_(ev);
  }
  void Report(const errors::ErrorPtr& err) {
    if (on_error_) on_error_(err);
  }

  const int fd_;
  const std::chrono::milliseconds interval_;
  tlog::Entry log_;
  std::mutex mu_;
  std::map<int, std::string> by_wd_;
  struct Watched {
    int wd;
    Identity id;
  };
  std::map<std::string, Watched> by_path_;
  std::vector<std::string> pending_;
  EventFunc on_event_;
  ErrorFunc on_error_;
  std::once_flag closed_;
  errors::ErrorPtr close_err_;
  rt::BackgroundTask task_;
};

class PollingWatcher final : public Watcher {
 public:
  explicit PollingWatcher(std::chrono::milliseconds interval)
      : interval_(interval), log_(tlog::With("component", "pollingwatcher")) {}
  ~PollingWatcher() override { (void)Close(); }

  void Start(EventFunc on_event, ErrorFunc) override {
    on_event_ = std::move(on_event);
    auto pass = [this]() -> asio::awaitable<void> {
      Poll();
      co_return;
    };
    task_.Start([this, pass] { return rt::Every(interval_, pass, "polling watcher"); }, "polling watcher");
  }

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
    task_.Stop();
    return nullptr;
  }

 private:
  using Stamp = std::pair<long long, long long>;  // seconds, nanoseconds; {0,0} = missing
  static Stamp MTime(const std::string& path) {
    struct stat st {};
    if (!Exists(path, &st)) return {0, 0};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  void Poll() {
    std::vector<Event> due;
    {
      std::lock_guard lock(mu_);
      for (auto& [path, last] : watching_) {
        Stamp now = MTime(path);
        if (now == Stamp{0, 0}) {
          if (last != Stamp{0, 0}) due.push_back(Event{path, 0});
        } else if (last == Stamp{0, 0} || last != now) {
          due.push_back(Event{path, kWrite});
        }
        last = now;
      }
    }
    for (const auto& ev : due) {
      if (on_event_) on_event_(ev);
    }
  }

  const std::chrono::milliseconds interval_;
  tlog::Entry log_;
  std::mutex mu_;
  std::map<std::string, Stamp> watching_;
  EventFunc on_event_;
  rt::BackgroundTask task_;
};

}  // namespace

std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewEventWatcher(std::chrono::milliseconds interval) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return {nullptr, ErrnoError("inotify_init1")};
  return {std::make_unique<EventWatcher>(fd, interval), nullptr};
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
