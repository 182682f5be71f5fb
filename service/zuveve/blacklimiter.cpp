#include "service/zuveve/blacklimiter.h"

#include "pkg/runtime/runtime.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <thread>

namespace zuveve {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

std::string ClientAddress(std::string_view remoteAddr) {
  size_t colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// ---- limiter

slidingWindowLimiter::slidingWindowLimiter(int limit, std::chrono::milliseconds window)
    : limit_(limit), window_(window) {}

std::pair<bool, std::chrono::nanoseconds> slidingWindowLimiter::Limit(const std::string& key) {
  return LimitAt(key, Clock::now());
}

std::pair<bool, std::chrono::nanoseconds> slidingWindowLimiter::LimitAt(const std::string& key,
                                                                        Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  Clock::time_point start = now - window_;
  auto it = requests_.find(key);
  if (it == requests_.end()) {
    // Addresses seen once must not pile up for the life of the object, but
    // walking the whole table for every new address would make a spread of
    // clients cost the square of their number: the walk runs at most once
    // per window, so an idle address lingers for two windows at most.
    if (now >= nextSweep_) {
      std::erase_if(requests_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() < start; });
      nextSweep_ = now + window_;
    }
    it = requests_.emplace(key, std::deque<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  size_t stale = 0;
  while (stale < times.size() && times[stale] < start) ++stale;
  if (static_cast<int>(times.size() - stale) < limit_) {
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(stale));
    times.push_back(now);
    return {true, std::chrono::nanoseconds(0)};
  }
  // Refused requests change nothing on record, the pruning included.
  return {false, times[stale] + window_ - now};
}

size_t slidingWindowLimiter::Tracked() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

web::Admission slidingWindowLimiter::Admit(const web::Request& req) {
  auto [admitted, wait] = Limit(ClientAddress(req.conn.remote_addr));
  web::Admission a;
  if (admitted) return a;
  a.kind = web::Admission::kHold;
  a.hold = std::chrono::ceil<std::chrono::milliseconds>(wait) + std::chrono::seconds(1);
  return a;
}

boost::asio::awaitable<void> slidingWindowLimiter::Charge(std::string key, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (;;) {
      auto [admitted, wait] = Limit(key);
      if (admitted) break;
      co_await rt::Sleep(std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1)));
    }
  }
}

// ---- blacklist

namespace {

tlog::Entry BlacklistLog() { return tlog::With("module", "blacklimiter"); }

bool IsIPAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct ipEntry {
  SysClock::time_point BlacklistedAt = encoding::kZeroTime;
  int64_t FailCount = 0;
  SysClock::time_point LastFailAt = encoding::kZeroTime;
};

std::string TimeText(SysClock::time_point t) { return encoding::FormatRFC3339Local(t, encoding::Frac::kTrimmed); }

// persistedData: {"blacklist": {addr: {"blacklisted_at", "fail_count", "last_fail_at"}}},
// two-space indentation, addresses sorted, no final line feed.
//
// Built as a sorted-key document: its member order is the file's (the
// addresses sorted, the three entry members in alphabetical order), and
// adding a member costs a tree lookup. An insertion-ordered document looks
// each new member up linearly, so a list that has grown to tens of
// thousands of addresses would take seconds to save, long enough to miss
// the stop deadline and lose the newest listings.
std::string Encode(const std::map<std::string, ipEntry>& list) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [addr, e] : list) {
    entries[addr] = nlohmann::json{{"blacklisted_at", TimeText(e.BlacklistedAt)},
                                   {"fail_count", e.FailCount},
                                   {"last_fail_at", TimeText(e.LastFailAt)}};
  }
  nlohmann::json doc;
  doc["blacklist"] = std::move(entries);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A time member: absent or null is the zero time; anything but RFC 3339 text
// is an error.
errors::ErrorPtr DecodeTime(const nlohmann::json& entry, const char* key, SysClock::time_point* out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return errors::New(fmt::format("{}: not a time text", key));
  auto t = encoding::ParseRFC3339(it->get<std::string>());
  if (!t) return errors::New(fmt::format("{}: cannot parse \"{}\" as a time", key, it->get<std::string>()));
  *out = *t;
  return nullptr;
}

errors::ErrorPtr Decode(const std::string& data, std::map<std::string, ipEntry>* out) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return errors::New("the document is not an object");
  auto list = doc.find("blacklist");
  if (list == doc.end() || list->is_null()) return nullptr;
  if (!list->is_object()) return errors::New("\"blacklist\" is not an object");
  for (const auto& [addr, v] : list->items()) {
    if (v.is_null()) {
      (*out)[addr] = ipEntry{};
      continue;
    }
    if (!v.is_object()) return errors::New(fmt::format("entry {} is not an object", addr));
    ipEntry e;
    if (auto err = DecodeTime(v, "blacklisted_at", &e.BlacklistedAt)) return err;
    if (auto err = DecodeTime(v, "last_fail_at", &e.LastFailAt)) return err;
    if (auto fc = v.find("fail_count"); fc != v.end() && !fc->is_null()) {
      if (!fc->is_number_integer()) return errors::New(fmt::format("entry {}: fail_count is not an integer", addr));
      e.FailCount = fc->get<int64_t>();
    }
    (*out)[addr] = e;
  }
  return nullptr;
}

// Writes data to a temporary file beside path that no other writer uses,
// flushes it, and renames it over path.
errors::ErrorPtr WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return errors::Wrap(errors::New(std::strerror(errno)), "failed to write blacklist to temporary file");
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return errors::Wrap(errors::New(std::strerror(e)), what);
  };
  if (::fchmod(fd, 0644) != 0) return fail("failed to write blacklist to temporary file");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write blacklist to temporary file");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("failed to write blacklist to temporary file");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return errors::Wrap(errors::New(std::strerror(errno)), "failed to write blacklist to temporary file");
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return errors::Wrap(errors::New(std::strerror(e)), "failed to rename temporary blacklist file");
  }
  return nullptr;
}

class blackLimiterImpl final : public BlackLimiter {
 public:
  explicit blackLimiterImpl(BlackLimiterOptions o)
      : threshold_(o.threshold),
        timeWindow_(o.timeWindow),
        persistPath_(std::move(o.persistPath)),
        now_(o.now),
        elapsed_(o.elapsed) {
    if (!now_) now_ = [] { return SysClock::now(); };
    if (!elapsed_) elapsed_ = [] { return std::chrono::steady_clock::now(); };
  }

  // Pending saves are written first: the list on disk is the newest.
  ~blackLimiterImpl() override {
    std::unique_lock<std::mutex> lk(bgMu_);
    bgCv_.wait(lk, [&] { return !saving_; });
  }

  bool AddCount(const std::string& addr) override {
    Count c = CountFailure(addr);
    return c == Count::kListed || c == Count::kAlreadyListed;
  }

  Count CountFailure(const std::string& addr) override {
    if (!IsIPAddress(addr)) return Count::kIgnored;
    {
      std::unique_lock lk(mu_);
      if (blacklist_.count(addr)) return Count::kAlreadyListed;
      // The window is measured on the steady clock: a wall clock set back
      // would otherwise keep old failures counting for as long as it was
      // set back, and one set forward would forget recent ones.
      auto at = elapsed_();
      auto cutoff = at - timeWindow_;
      if (!failTimestamps_.count(addr)) ForgetStaleLocked(at, cutoff);
      auto& times = failTimestamps_[addr];
      times.push_back(at);
      std::erase_if(times, [&](std::chrono::steady_clock::time_point t) { return !(t > cutoff); });
      if (static_cast<int>(times.size()) < threshold_) return Count::kCounting;
      auto now = now_();
      blacklist_[addr] = ipEntry{now, static_cast<int64_t>(times.size()), now};
      failTimestamps_.erase(addr);
    }
    SaveInBackground();
    return Count::kListed;
  }

  size_t Counting() override {
    std::shared_lock lk(mu_);
    return failTimestamps_.size();
  }

  bool IsBlocked(const std::string& addr) override {
    std::shared_lock lk(mu_);
    return blacklist_.count(addr) > 0;
  }

  std::vector<std::string> List() override {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    for (const auto& [addr, e] : blacklist_) out.push_back(addr);
    return out;
  }

  errors::ErrorPtr Load() override {
    if (persistPath_.empty()) return nullptr;
    std::error_code ec;
    if (!fs::exists(persistPath_, ec) && !ec) return nullptr;
    // read(2) rather than a stream: a directory in the file's place opens
    // fine and must not read as an empty list.
    std::string data;
    int fd = ::open(persistPath_.c_str(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    for (char buf[16384]; fd >= 0;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (err != 0) {
      return errors::Wrap(errors::New(fmt::format("read {}: {}", persistPath_, std::strerror(err))),
                          "failed to read blacklist file");
    }
    if (data.empty()) return nullptr;
    std::map<std::string, ipEntry> list;
    if (auto err = Decode(data, &list)) return errors::Wrap(err, "failed to unmarshal blacklist data");
    std::unique_lock lk(mu_);
    blacklist_ = std::move(list);
    return nullptr;
  }

  errors::ErrorPtr Remove(const std::string& addr) override {
    {
      std::unique_lock lk(mu_);
      if (!blacklist_.erase(addr)) return errors::New(fmt::format("IP not in blacklist: {}", addr));
      failTimestamps_.erase(addr);
    }
    SaveInBackground();
    return nullptr;
  }

  errors::ErrorPtr Save() override {
    if (persistPath_.empty()) return nullptr;
    // One save at a time, each copying the list inside this lock: the last
    // rename always carries the newest list.
    std::lock_guard<std::mutex> saving(saveMu_);
    std::map<std::string, ipEntry> copy;
    {
      std::shared_lock lk(mu_);
      copy = blacklist_;
    }
    fs::path dir = fs::path(persistPath_).parent_path();
    std::error_code ec;
    if (!dir.empty() && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms(0755), ec);
    }
    std::string data;
    try {
      data = Encode(copy);
    } catch (const std::exception& e) {
      return errors::Wrap(errors::New(e.what()), "failed to marshal blacklist data");
    }
    return WriteFileAtomically(persistPath_, data);
  }

  void Flush() override {
    std::unique_lock<std::mutex> lk(bgMu_);
    uint64_t target = requested_;
    bgCv_.wait(lk, [&] { return done_ >= target; });
  }

 private:
  // An address whose failures have all left the window counts as clean,
  // and it must not be kept for the life of the object: addresses that fail
  // once and never come back would pile up. As with the limiter, the walk
  // runs at most once per window, when a new address starts counting.
  void ForgetStaleLocked(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point cutoff) {
    if (at < nextSweep_) return;
    std::erase_if(failTimestamps_, [&](const auto& kv) { return kv.second.empty() || !(kv.second.back() > cutoff); });
    nextSweep_ = at + timeWindow_;
  }

  // Each listing or removal saves off the request's path; requests that
  // arrive while a save runs are served by one more save of the whole list.
  // The saving runs as a job of the worker pool while saves are wanted; no
  // thread waits for work in between.
  void SaveInBackground() {
    if (persistPath_.empty()) return;
    std::lock_guard<std::mutex> lk(bgMu_);
    ++requested_;
    if (saving_) return;
    saving_ = true;
    boost::asio::post(rt::Workers(), [this] { SaveWhileWanted(); });
  }

  void SaveWhileWanted() {
    std::unique_lock<std::mutex> lk(bgMu_);
    while (requested_ > done_) {
      uint64_t target = requested_;
      lk.unlock();
      (void)Save();  // a failure leaves the in-memory list authoritative
      lk.lock();
      done_ = target;
      bgCv_.notify_all();
    }
    saving_ = false;
    bgCv_.notify_all();
  }

  std::shared_mutex mu_;
  std::map<std::string, ipEntry> blacklist_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> failTimestamps_;
  int threshold_;
  std::chrono::milliseconds timeWindow_;
  std::string persistPath_;
  std::function<SysClock::time_point()> now_;
  std::function<std::chrono::steady_clock::time_point()> elapsed_;
  std::chrono::steady_clock::time_point nextSweep_{};  // guarded by mu_

  std::mutex saveMu_;
  std::mutex bgMu_;
  std::condition_variable bgCv_;
  uint64_t requested_ = 0;  // guarded by bgMu_
  uint64_t done_ = 0;
  bool saving_ = false;  // a save job is queued or running
};

}  // namespace

std::shared_ptr<BlackLimiter> NewBlackLimiter(BlackLimiterOptions options) {
  auto b = std::make_shared<blackLimiterImpl>(std::move(options));
  if (auto err = b->Load()) BlacklistLog().Errorf("Failed to load blacklist: {}", err->Message());
  return b;
}

std::shared_ptr<BlackLimiter> NewBlackLimiter(int threshold, std::chrono::milliseconds timeWindow,
                                              std::string persistPath) {
  BlackLimiterOptions o;
  o.threshold = threshold;
  o.timeWindow = timeWindow;
  o.persistPath = std::move(persistPath);
  return NewBlackLimiter(std::move(o));
}

web::AdmissionFunc GuardAdmission(std::shared_ptr<BlackLimiter> blacklist,
                                  std::shared_ptr<slidingWindowLimiter> limiter, std::set<std::string> guardedPaths,
                                  std::set<std::string> limitedPaths) {
  return [blacklist = std::move(blacklist), limiter = std::move(limiter), guarded = std::move(guardedPaths),
          limited = std::move(limitedPaths)](const web::Request& req) {
    if (blacklist && guarded.count(req.path) && blacklist->IsBlocked(ClientAddress(req.conn.remote_addr))) {
      web::Admission a;
      a.kind = web::Admission::kRespond;
      a.status = 403;
      a.content_type = "text/plain; charset=utf-8";
      a.body = std::string(kBlacklistedBody);
      return a;
    }
    return limiter && limited.count(req.path) ? limiter->Admit(req) : web::Admission{};
  };
}

}  // namespace zuveve
