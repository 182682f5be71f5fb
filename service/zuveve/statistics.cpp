/*
 * Keeps each provider's calls, errors and latencies in hour buckets and turns them into a 24-hour
 * report and a JSON file. StatisticsImpl holds the record in one Data value under lock_; the Add
 * methods fill it, GetStatistics reads it, and Encode and Decode translate it to and from the
 * file's text. ReloadProviders comes first, since it reads the file and names the providers the
 * report covers; Save and the regular store write nothing until then. TriggerRegularCheck hands
 * storing and pruning to background tasks, which the destructor waits for.
 */
#include "service/zuveve/statistics.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace zuveve {

namespace {

using Hour = int64_t;
using Time = Statistics::Time;
using HourCounts = std::map<Hour, uint64_t>;
// The latencies of one hour as how many calls took each value: a busy hour
// holds as many entries as distinct milliseconds, not one per call, and a
// call files its latency without moving the others. The file keeps the
// ascending list of every value.
using LatencyCounts = std::map<uint64_t, uint64_t>;
using HourLatency = std::map<Hour, LatencyCounts>;

constexpr auto kStoreEvery = std::chrono::seconds(600);
constexpr auto kPruneEvery = std::chrono::seconds(68400);
constexpr Hour kReportHours = 24;

// Second 3599 is hour 0 and 3600 is hour 1; second -1 gives -((1 + 3599) / 3600) = -1. Plain
// division would put it into hour 0 as well.
Hour HourOf(Time t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounded down, also before 1970.
  return secs >= 0 ? secs / 3600 : -((-secs + 3599) / 3600);
}

// The values at the percentiles' ranks (see Percentiles) among values
// given as value -> how many times.
std::vector<uint64_t> PercentilesOfCounts(const LatencyCounts& counts, const std::vector<uint64_t>& percentiles) {
  std::vector<uint64_t> out(percentiles.size(), 0);
  uint64_t n = 0;
  for (const auto& [value, k] : counts) n += k;
  // Without values n - 1 would wrap around to the largest uint64_t, so the zeros go out before a
  // rank is taken.
  if (n == 0) return out;
  for (size_t i = 0; i < percentiles.size(); ++i) {
    // The cap matters for percentile 100, whose rank would be n, one past the last value. With
    // {2:2, 4:2, 9:1} n is 5: percentile 50 has rank 2 and gives 4, as ranks 0 and 1 belong to the
    // 2s; percentile 90 has rank 4 and gives 9.
    uint64_t rank = std::min(n * percentiles[i] / 100, n - 1);
    uint64_t below = 0;  // values before the current one
    for (const auto& [value, k] : counts) {
      if (rank < below + k) {
        out[i] = value;
        break;
      }
      below += k;
    }
  }
  return out;
}

// The persisted part of the record.
struct Data {
  std::vector<std::string> ProvidersName;
  std::map<std::string, uint64_t> ProvidersToolCount;
  std::map<std::string, HourCounts> Counts;
  std::map<std::string, HourCounts> ErrorCounts;
  std::map<std::string, HourLatency> Latency;
};

[[noreturn]] void Bad(const std::string& what) { throw std::runtime_error(what); }

uint64_t ReadUint(const nlohmann::json& v) {
  // The parser gives only non-negative integers the unsigned type, so -1 and 1.5 fail here instead
  // of being converted.
  if (!v.is_number_unsigned()) Bad("not an unsigned integer");
  return v.get<uint64_t>();
}

Hour ReadHour(const std::string& key) {
  if (key.empty()) Bad("empty hour");
  size_t used = 0;
  long long h = std::stoll(key, &used, 10);  // throws on garbage
  // stoll stops at the first character it cannot use: "12x" reads as 12 with used at 2, short of
  // the key's length 3.
  if (used != key.size()) Bad("bad hour " + key);
  return h;
}

// Members that are missing or null read as empty; anything of another shape
// fails the whole decode.
template <typename F>
void ForEachMember(const nlohmann::json& obj, const char* name, F fn) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_object()) Bad(std::string(name) + " is not an object");
  for (auto m = it->begin(); m != it->end(); ++m) fn(m.key(), m.value());
}

HourCounts ReadHourCounts(const nlohmann::json& v) {
  HourCounts out;
  if (v.is_null()) return out;
  if (!v.is_object()) Bad("hour map is not an object");
  for (auto m = v.begin(); m != v.end(); ++m) out[ReadHour(m.key())] = ReadUint(m.value());
  return out;
}

Data Decode(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text);  // throws on a syntax error
  if (!j.is_object()) Bad("not an object");
  Data d;
  if (auto it = j.find("ProvidersName"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) Bad("ProvidersName is not an array");
    for (const auto& n : *it) {
      if (!n.is_string()) Bad("provider name is not a text");
      d.ProvidersName.push_back(n.get<std::string>());
    }
  }
  ForEachMember(j, "ProvidersToolCount", [&](const std::string& k, const nlohmann::json& v) {
    d.ProvidersToolCount[k] = ReadUint(v);
  });
  ForEachMember(j, "Counts", [&](const std::string& k, const nlohmann::json& v) { d.Counts[k] = ReadHourCounts(v); });
  ForEachMember(j, "ErrorCounts",
                [&](const std::string& k, const nlohmann::json& v) { d.ErrorCounts[k] = ReadHourCounts(v); });
  ForEachMember(j, "Latency", [&](const std::string& k, const nlohmann::json& v) {
    HourLatency hl;
    if (!v.is_null()) {
      if (!v.is_object()) Bad("latency map is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        LatencyCounts counts;
        if (!m.value().is_null()) {
          if (!m.value().is_array()) Bad("latency list is not an array");
          for (const auto& x : m.value()) ++counts[ReadUint(x)];
        }
        hl[ReadHour(m.key())] = std::move(counts);
      }
    }
    d.Latency[k] = std::move(hl);
  });
  return d;
}

// Hour keys are written as decimal texts in text order, as a map of texts
// is written.
template <typename V, typename F>
nlohmann::ordered_json HourObject(const std::map<Hour, V>& m, F value) {
  // As texts "100000" comes before "99999", the reverse of the numeric order in m. The pointers
  // stay valid because m is not changed during the call.
  std::map<std::string, const V*> sorted;
  for (const auto& [h, v] : m) sorted[std::to_string(h)] = &v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : sorted) out[k] = value(*v);
  return out;
}

std::string Encode(const Data& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ProvidersName"] = d.ProvidersName;
  nlohmann::ordered_json tools = nlohmann::ordered_json::object();
  for (const auto& [k, v] : d.ProvidersToolCount) tools[k] = v;
  j["ProvidersToolCount"] = std::move(tools);
  auto counts = [](const std::map<std::string, HourCounts>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = HourObject(v, [](uint64_t n) { return nlohmann::ordered_json(n); });
    return o;
  };
  j["Counts"] = counts(d.Counts);
  j["ErrorCounts"] = counts(d.ErrorCounts);
  nlohmann::ordered_json lat = nlohmann::ordered_json::object();
  for (const auto& [k, v] : d.Latency) {
    lat[k] = HourObject(v, [](const LatencyCounts& counts) {
      // An hour has no latencies when AddCountLatency got a count alone. Its null is read back by
      // Decode as an empty hour.
      if (counts.empty()) return nlohmann::ordered_json(nullptr);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& [value, n] : counts) {
        // Undoes the counting: {2:2, 4:1} is written as 2, 2, 4, so the list grows with the number
        // of latencies filed.
        for (uint64_t i = 0; i < n; ++i) list.push_back(value);
      }
      return list;
    });
  }
  j["Latency"] = std::move(lat);
  return encoding::MarshalJSON(j) + "\n";
}

class StatisticsImpl final : public Statistics {
 public:
  explicit StatisticsImpl(StatisticsOptions opts) : opts_(std::move(opts)) {
    if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
    if (!opts_.elapsed) opts_.elapsed = [] { return std::chrono::steady_clock::now(); };
    // Needs the default clock set above. The first pruning is thus due nineteen hours after
    // creation, not at the first check.
    checkGarbagedAt_ = opts_.elapsed();
  }

  // The tasks hold a bare this, so the object must live until pending_ is zero. Tasks given to
  // opts_.spawn count too: a hook that drops one without running it would keep this wait from
  // ending.
  ~StatisticsImpl() override {
    std::unique_lock<std::mutex> lk(pending_mu_);
    pending_cv_.wait(lk, [this] { return pending_ == 0; });
  }

  void AddCountLatency(Time t, const std::string& provider, uint64_t count,
                       const std::vector<uint64_t>& latencies) override {
    Hour h = HourOf(t);
    std::unique_lock lk(lock_);
    d_.Counts[provider][h] += count;
    auto& counts = d_.Latency[provider][h];
    for (uint64_t v : latencies) ++counts[v];
  }

  void AddErrorCount(Time t, const std::string& provider, uint64_t count) override {
    std::unique_lock lk(lock_);
    d_.ErrorCounts[provider][HourOf(t)] += count;
  }

  StatisticsResponse GetStatistics() override {
    Hour h = HourOf(opts_.now());
    StatisticsResponse r;
    {
      // Shared, so reports can run side by side. The block may only read d_, hence Find instead of
      // operator[], which would insert.
      std::shared_lock lk(lock_);
      r.ProvidersName = d_.ProvidersName;
      r.ToolsCount = d_.ProvidersToolCount;
      for (const auto& name : d_.ProvidersName) {
        std::vector<uint64_t> counts(kReportHours, 0), errs(kReportHours, 0);
        LatencyCounts merged;
        const HourCounts* c = Find(d_.Counts, name);
        const HourCounts* e = Find(d_.ErrorCounts, name);
        const HourLatency* l = Find(d_.Latency, name);
        for (Hour i = h; i > h - kReportHours; --i) {
          // The current hour i = h gives 23 and the last one visited, h - 23, gives 0. Hours
          // without a bucket keep their 0.
          size_t idx = static_cast<size_t>(i - h + kReportHours - 1);
          if (c) {
            if (auto it = c->find(i); it != c->end()) counts[idx] = it->second;
          }
          if (e) {
            if (auto it = e->find(i); it != e->end()) errs[idx] = it->second;
          }
          if (l) {
            if (auto it = l->find(i); it != l->end()) {
              for (const auto& [value, n] : it->second) merged[value] += n;
            }
          }
        }
        auto p = PercentilesOfCounts(merged, {50, 90, 95});
        r.Counts[name] = std::move(counts);
        r.ErrorCounts[name] = std::move(errs);
        r.Latency50[name] = p[0];
        r.Latency90[name] = p[1];
        r.Latency95[name] = p[2];
      }
    }
    // Called after the shared lock is released: the tasks take lock_ exclusively, and a spawn hook
    // that runs them on this thread would otherwise deadlock.
    TriggerRegularCheck();
    return r;
  }

  void ReloadProviders(const std::vector<std::string>& names, const std::vector<uint64_t>& toolCounts) override {
    std::unique_lock lk(lock_);
    // A file that decodes replaces all of d_, so calls counted since the last store survive a
    // reload only if Save ran first. With a missing or bad file d_ stays as it was.
    LoadLocked();
    for (size_t i = 0; i < names.size(); ++i) {
      const auto& n = names[i];
      if (!d_.Counts.count(n)) {
        d_.Counts[n] = {};
        d_.ErrorCounts[n] = {};
        d_.Latency[n] = {};
      }
      d_.ProvidersToolCount[n] = i < toolCounts.size() ? toolCounts[i] : 0;
    }
    // d_.ProvidersName is still the previous list here, from the file if one was loaded, so it may
    // be replaced only after this loop.
    for (const auto& old : d_.ProvidersName) {
      if (std::find(names.begin(), names.end(), old) != names.end()) continue;
      d_.Counts.erase(old);
      d_.ErrorCounts.erase(old);
      d_.Latency.erase(old);
      d_.ProvidersToolCount.erase(old);
    }
    d_.ProvidersName = names;
  }

  void Reset() override {
    std::unique_lock lk(lock_);
    log_.Info("Resetting statistics");
    for (const auto& n : d_.ProvidersName) {
      d_.Counts[n].clear();
      d_.ErrorCounts[n].clear();
      d_.Latency[n].clear();
    }
    checkGarbagedAt_ = opts_.elapsed();
    StoreLocked();
    log_.Info("Reset statistics completed");
  }

  bool Save() override {
    std::unique_lock lk(lock_);
    if (!loaded_) return false;
    log_.Info("Saving statistics to file");
    StoreLocked();
    log_.Info("Statistics saved successfully");
    // True means a store was tried; StoreLocked reports a failed write in the log only.
    return true;
  }

  void TriggerRegularCheck() override {
    // The hour buckets follow the wall clock; the intervals between checks
    // are measured on the steady clock, so that a wall clock set back
    // neither stops the stores nor the pruning for as long.
    Time t = opts_.now();
    const auto at = opts_.elapsed();
    Spawn([this, at] {
      std::unique_lock lk(lock_);
      // Tested in the task, under the lock: when several checks are queued together, the first
      // store moves storeDataAt_ and the others find the interval not yet over.
      if (loaded_ && (!storeDataAt_ || *storeDataAt_ + kStoreEvery < at)) {
        StoreLocked();
        storeDataAt_ = at;
      }
    });
    Spawn([this, t, at] {
      std::unique_lock lk(lock_);
      if (checkGarbagedAt_ + kPruneEvery < at) {
        checkGarbagedAt_ = at;
        log_.Info("Triggering garbage collection for statistics");
        // With the current hour 100, keep is 76: hours up to 75 go, while the report shows 77 to
        // 100.
        Hour keep = HourOf(t) - kReportHours;
        auto prune = [keep](auto& byProvider) {
          for (auto& [name, hours] : byProvider) {
            for (auto it = hours.begin(); it != hours.end();) it = it->first < keep ? hours.erase(it) : std::next(it);
          }
        };
        prune(d_.Counts);
        prune(d_.ErrorCounts);
        prune(d_.Latency);
      }
    });
  }

 private:
  template <typename M>
  static const typename M::mapped_type* Find(const M& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }

  void Spawn(std::function<void()> task) {
    {
      // Counted before the task is handed over; otherwise the destructor could see zero while a
      // task is still queued.
      std::lock_guard<std::mutex> lk(pending_mu_);
      ++pending_;
    }
    auto run = [this, task = std::move(task)] {
      task();
      // Notifying under the mutex keeps the destructor from leaving its wait and destroying
      // pending_cv_ before notify_all is done.
      std::lock_guard<std::mutex> lk(pending_mu_);
      if (--pending_ == 0) pending_cv_.notify_all();
    };
    if (opts_.spawn) {
      opts_.spawn(std::move(run));
    } else {
      boost::asio::post(rt::Workers(), std::move(run));
    }
  }

  // REQUIRES: lock_ held exclusively.
  void LoadLocked() {
    // Set before reading, as a missing or unreadable file also counts as read: from here on stores
    // may write the path.
    loaded_ = true;
    std::error_code ec;
    // Only a definite absence returns silently. When exists itself fails, ec is set and the open
    // below is still tried.
    if (!std::filesystem::exists(opts_.path, ec) && !ec) return;
    std::ifstream in(opts_.path, std::ios::binary);
    if (!in) {
      log_.Error("failed to open statistics file");
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    Data fresh;
    try {
      fresh = Decode(ss.str());
    } catch (const std::exception& e) {
      log_.With("error", e.what()).Error("failed to decode statistics file");
      return;
    }
    d_ = std::move(fresh);
    storeDataAt_ = opts_.elapsed();
    log_.Info("loaded statistics from file");
  }

  // REQUIRES: lock_ held exclusively. Written beside the old file and
  // renamed over it.
  void StoreLocked() {
    std::string text;
    try {
      text = Encode(d_);
    } catch (const std::exception& e) {
      log_.With("error", e.what()).Error("failed to encode statistics file");
      return;
    }
    // In the same folder, since rename cannot cross file systems. mkstemp replaces the X's in
    // place, so tmpl then holds the real name.
    std::string tmpl = opts_.path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      log_.With("error", std::strerror(errno)).Error("failed to open statistics file");
      return;
    }
    // mkstemp gives rights to the owner only; fchmod sets the mode regardless of the umask.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t off = 0;
    while (ok && off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else off += static_cast<size_t>(n);
    }
    // The text must reach the disk before the rename, or a power loss could leave the final name
    // on incomplete data.
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    // close stands first so that it runs even when ok is already false; it may change errno, hence
    // the copy above.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      errno = saved;
      log_.With("error", std::strerror(errno)).Error("failed to encode statistics file");
    } else if (::rename(tmpl.c_str(), opts_.path.c_str()) != 0) {
      // The written text cannot take the file's place (a folder of that
      // name, for one): the file cannot be opened for writing.
      log_.With("error", std::strerror(errno)).Error("failed to open statistics file");
    } else {
      // After the rename no scratch file is left; both failure branches go on to the unlink.
      return;
    }
    ::unlink(tmpl.c_str());
  }

  StatisticsOptions opts_;
  tlog::Entry log_ = tlog::With("module", "zuvevestics");
  // Guards d_, checkGarbagedAt_, storeDataAt_ and loaded_.
  std::shared_mutex lock_;
  Data d_;
  std::chrono::steady_clock::time_point checkGarbagedAt_{};
  // None: the first regular check after an empty start stores.
  std::optional<std::chrono::steady_clock::time_point> storeDataAt_;
  bool loaded_ = false;  // the file was read (or found missing or unreadable) once

  // Guards pending_ and is never held together with lock_.
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  int pending_ = 0;
};

}  // namespace

std::vector<uint64_t> Percentiles(const std::vector<const std::vector<uint64_t>*>& lists,
                                  const std::vector<uint64_t>& percentiles) {
  // A map of counts merges and sorts at once, whatever the order of the lists.
  LatencyCounts counts;
  for (const auto* l : lists) {
    if (!l) continue;
    for (uint64_t v : *l) ++counts[v];
  }
  return PercentilesOfCounts(counts, percentiles);
}

nlohmann::ordered_json ToJSON(const StatisticsResponse& r) {
  auto obj = [](const auto& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  nlohmann::ordered_json j;
  j["providersName"] = r.ProvidersName;
  j["toolsCount"] = obj(r.ToolsCount);
  j["counts"] = obj(r.Counts);
  j["errorCounts"] = obj(r.ErrorCounts);
  j["latency50"] = obj(r.Latency50);
  j["latency90"] = obj(r.Latency90);
  j["latency95"] = obj(r.Latency95);
  return j;
}

std::shared_ptr<Statistics> NewStatistics(StatisticsOptions options) {
  return std::make_shared<StatisticsImpl>(std::move(options));
}

}  // namespace zuveve
