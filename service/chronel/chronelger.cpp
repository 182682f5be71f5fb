#include "service/chronel/chronelger.h"

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/web/web.h"
#include "service/chronel/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace chronel {
namespace {

std::atomic<int64_t> g_notify_timeout_ms{10000};

enum class Severity { kInfo, kWarning, kError };

std::string_view StoredWord(Severity s) {
  switch (s) {
    case Severity::kWarning: return "warning";
    case Severity::kError: return "error";
    default: return "info";
  }
}

// The level word of the notify tool.
std::string_view NotifyWord(Severity s) {
  switch (s) {
    case Severity::kWarning: return "warn";
    case Severity::kError: return "error";
    default: return "info";
  }
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs the notify tool for the recorded events, one run at a time and in
// the order of the events, on a thread of its own. Events are recorded on
// the daemon's small worker pool: waiting there for a slow or hung tool
// would hold a worker for up to the tool's time-out, and a few such events
// would stall every other request that needs one. The tool's status and
// output are ignored, so nobody needs to wait for it.
class Notifier {
 public:
  // Runs are dropped (and counted in the process log) beyond this many
  // waiting: a hung tool takes its whole time-out per run.
  static constexpr size_t kMaxQueued = 1024;

  static Notifier& Get() {
    static auto* n = new Notifier();  // never destroyed: its thread may outlive main
    return *n;
  }

  void Post(std::function<void()> run) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxQueued) {
        if (dropped_++ == 0) {
          tlog::With("origin", "chronel").Warnf("notify queue full ({} runs): dropping notifications", kMaxQueued);
        }
        return;
      }
      if (stopped_) return;
      queue_.push_back(std::move(run));
      if (!started_) {
        try {
          std::thread([this] { Loop(); }).detach();
          started_ = true;
        } catch (const std::system_error& e) {
          tlog::With("origin", "chronel").Warnf("no thread for notifications, running it here: {}", e.what());
        }
      }
      if (started_) {
        cv_.notify_one();
        return;
      }
    }
    RunAll();  // no thread could be started: run on the caller's thread
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!queue_.empty()) {
      tlog::With("origin", "chronel").Warnf("stopping: {} notifications not sent", queue_.size());
      queue_.clear();
    }
    if (busy_ == 0) idle_cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  }

 private:
  // Ends after a while without runs, so that an idle daemon keeps no thread
  // for notifications; the next Post starts another.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); })) {
        started_ = false;
        return;
      }
      lock.unlock();
      RunAll();
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleEnd{30};

  // Runs what is queued until the queue is empty.
  void RunAll() {
    for (;;) {
      std::function<void()> run;
      uint64_t dropped = 0;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          idle_cv_.notify_all();
          return;
        }
        run = std::move(queue_.front());
        queue_.pop_front();
        dropped = std::exchange(dropped_, 0);
        ++busy_;
      }
      if (dropped > 0) tlog::With("origin", "chronel").Warnf("{} notifications were dropped", dropped);
      run();
      std::lock_guard lock(mu_);
      --busy_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int busy_ = 0;                             // runs under way; guarded by mu_
  uint64_t dropped_ = 0;                     // guarded by mu_
  bool started_ = false;                     // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
};

std::string UpToFirst(std::string_view s, char c) { return std::string(s.substr(0, s.find(c))); }

class ChronelgerImpl final : public Chronelger {
 public:
  ChronelgerImpl(std::string origin, std::string category)
      : origin_(std::move(origin)), category_(std::move(category)) {}

  Chronelger& Error(std::string_view text) override { return Record(Severity::kError, text, {}, false); }
  Chronelger& Info(std::string_view text) override { return Record(Severity::kInfo, text, {}, false); }
  Chronelger& Warn(std::string_view text) override { return Record(Severity::kWarning, text, {}, false); }
  Chronelger& Notify(std::string_view text) override {
    Store("notice", std::string(text));
    return *this;
  }

  Chronelger& ErrorfArgs(std::string_view format, std::vector<encoding::FormatArg> values) override {
    return Record(Severity::kError, format, values, true);
  }
  Chronelger& InfofArgs(std::string_view format, std::vector<encoding::FormatArg> values) override {
    return Record(Severity::kInfo, format, values, false);
  }
  Chronelger& WarnfArgs(std::string_view format, std::vector<encoding::FormatArg> values) override {
    return Record(Severity::kWarning, format, values, false);
  }
  Chronelger& NotifyfArgs(std::string_view format, std::vector<encoding::FormatArg> values) override {
    Store("notice", values.empty() ? std::string(format) : encoding::Sprintf(format, values));
    return *this;
  }

  Chronelger& Apply(const WithValue& v) override {
    if (auto* u = std::get_if<User>(&v)) {
      user_ = *u;
    } else if (auto* m = std::get_if<MessageID>(&v)) {
      message_id_ = m->id;
    } else if (auto* f = std::get_if<MessageFormatedID>(&v)) {
      message_id_ = f->id;
      is_formatted_ = true;
    } else if (auto* t = std::get_if<CreatedAt>(&v)) {
      created_at_ = t->time;
    }
    return *this;
  }

 private:
  Chronelger& Record(Severity s, std::string_view format, const std::vector<encoding::FormatArg>& values, bool error_notice) {
    std::string text = (values.empty() || is_formatted_) ? std::string(format) : encoding::Sprintf(format, values);
    tlog::With("origin", "chronel")
        .With("logOrigin", origin_)
        .With("category", category_)
        .With("userName", user_.Name)
        .With("userOrigin", user_.Origin)
        .With("severity", std::string(StoredWord(s)))
        .Info(text);
    Store(std::string(StoredWord(s)), text);
    // The notice goes in before the notification runs, so a slow notify
    // tool cannot hold back the event rows.
    if (error_notice) Store("notice", "error notify");
    if (message_id_ > 0) SendNotification(s, format, values);
    return *this;
  }

  void Store(std::string severity, std::string content) {
    Log ev;
    ev.created_at = created_at_ != Time{} ? created_at_ : std::chrono::system_clock::now();
    ev.severity = std::move(severity);
    ev.category = category_;
    ev.origin = origin_;
    ev.user = user_.Name;
    ev.user_origin = user_.Origin;
    ev.content = std::move(content);
    ev.log_type = message_id_;
    if (auto err = GetLogManager()->AddLog(ev)) {
      tlog::With("origin", "chronel").Error("Log: " + err->Message());
    }
  }

  void SendNotification(Severity s, std::string_view format, const std::vector<encoding::FormatArg>& values) const {
    std::string path = nas::SysPath(nas::kNotifyPath);
    if (!IsFile(path)) return;
    std::vector<std::string> args = {"send",
                                     "-A", "W782",
                                     "-C", CategoryCode(category_),
                                     "-p", user_.Origin,
                                     "-u", user_.Name,
                                     "-M", std::to_string(message_id_),
                                     "-t", "3",
                                     "-l", std::string(NotifyWord(s)),
                                     "[%s] " + std::string(format),
                                     "Corvel"};
    for (const auto& v : values) args.push_back(v.Text());
    auto timeout = NotifyTimeout();
    Notifier::Get().Post([path = std::move(path), args = std::move(args), timeout, id = message_id_] {
      nas::ToolResult r = nas::RunTool(path, args, timeout);
      if (r.timed_out) {
        tlog::With("origin", "chronel")
            .With("messageID", std::to_string(id))
            .Errorf("notify did not end within {} ms and was killed", timeout.count());
      } else if (!r.ok()) {
        // The notification centre is best effort; its failures are only of
        // interest when debugging.
        tlog::With("origin", "chronel").With("messageID", std::to_string(id)).Debugf("notify failed: {}", r.error.empty() ? "exit status " + std::to_string(r.exit_status) : r.error);
      }
    });
  }

  std::string origin_;
  std::string category_;
  int64_t message_id_ = 0;
  bool is_formatted_ = false;
  User user_;
  Time created_at_{};
};

}  // namespace

std::string CategoryCode(std::string_view category) {
  if (category == "system") return "C001";
  if (category == "security") return "C002";
  return std::string(category);
}

ChronelgerPtr New(std::string origin, std::string category) {
  return std::make_shared<ChronelgerImpl>(std::move(origin), std::move(category));
}

ChronelgerPtr FromHttpContext(std::string origin, std::string category, const web::Context& c) {
  const std::string* name = c.GetAs<std::string>("username");
  if (!name) throw errors::HttpError(errors::ErrUnauthenticated);
  std::string user_origin;
  const auto& h = c.req().headers;
  if (std::string f = h.Get("X-Forwarded-For"); !f.empty()) {
    user_origin = UpToFirst(f, ',');
  } else if (std::string r = h.Get("X-Real-IP"); !r.empty()) {
    user_origin = UpToFirst(r, ',');
  } else {
    user_origin = UpToFirst(c.req().conn.remote_addr, ':');
  }
  auto logger = New(std::move(origin), std::move(category));
  logger->Apply(User{*name, user_origin});
  return logger;
}

void Context(web::Context& c, ChronelgerPtr logger) { c.Set("chronelger", std::move(logger)); }

ChronelgerPtr FromContext(const web::Context& c) {
  const ChronelgerPtr* p = c.GetAs<ChronelgerPtr>("chronelger");
  return p ? *p : nullptr;
}

std::chrono::milliseconds NotifyTimeout() { return std::chrono::milliseconds(g_notify_timeout_ms.load()); }
void SetNotifyTimeout(std::chrono::milliseconds timeout) { g_notify_timeout_ms.store(timeout.count()); }

void WaitNotifications() { Notifier::Get().Wait(); }
void StopNotifications() { Notifier::Get().Stop(); }

}  // namespace chronel
