// Usage statistics of the tool providers: calls, failed calls and call
// latencies in hourly buckets (hour number = Unix seconds / 3600, so buckets
// follow UTC hours), a report over the last 24 hours, and the file
// "statistics.json" through which the data outlives the server object.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zuveve {

// The 24-hour report. Index 23 of each array is the current hour, index 0
// the hour 23 hours before it.
struct StatisticsResponse {
  std::vector<std::string> ProvidersName;
  std::map<std::string, uint64_t> ToolsCount;
  std::map<std::string, std::vector<uint64_t>> Counts;
  std::map<std::string, std::vector<uint64_t>> ErrorCounts;
  std::map<std::string, uint64_t> Latency50;
  std::map<std::string, uint64_t> Latency90;
  std::map<std::string, uint64_t> Latency95;
};

// {"providersName":[...],"toolsCount":{...},"counts":{...},"errorCounts":{...},
//  "latency50":{...},"latency90":{...},"latency95":{...}}; maps by name.
nlohmann::ordered_json ToJSON(const StatisticsResponse& r);

class Statistics {
 public:
  using Time = std::chrono::system_clock::time_point;
  virtual ~Statistics() = default;

  // Adds `count` calls to the provider's bucket of t's hour and files each
  // latency (milliseconds) there.
  virtual void AddCountLatency(Time t, const std::string& provider, uint64_t count,
                               const std::vector<uint64_t>& latencies) = 0;
  virtual void AddErrorCount(Time t, const std::string& provider, uint64_t count) = 0;
  // The report of the 24 hours up to now; also starts a regular check.
  virtual StatisticsResponse GetStatistics() = 0;
  // Loads the file, then makes `names` (with the tool counts at the same
  // positions) the provider set: new providers start empty, providers of the
  // previous set that are not named are dropped.
  virtual void ReloadProviders(const std::vector<std::string>& names, const std::vector<uint64_t>& toolCounts) = 0;
  // Empties every provider's buckets and stores the file at once; names and
  // tool counts stay.
  virtual void Reset() = 0;
  // Stores the file; false when it did not. Neither this nor the regular
  // check stores anything before the first ReloadProviders has read the
  // file: a record that never read it would overwrite it with nothing.
  virtual bool Save() = 0;
  // Returns at once. In the background: stores the file when the last store
  // (or load) is more than 10 minutes old, and prunes the buckets older than
  // 24 hours when the last pruning (or creation, or reset) is more than 19
  // hours old.
  virtual void TriggerRegularCheck() = 0;
};

struct StatisticsOptions {
  std::string path = "statistics.json";
  // Clock of "now"; the system clock when unset.
  std::function<Statistics::Time()> now;
  // Measures the intervals between stores and prunings, which must not move
  // when the wall clock is set; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> elapsed;
  // Runs one background task of TriggerRegularCheck. Unset: the shared
  // worker pool, and the statistics wait for their tasks when destroyed.
  std::function<void(std::function<void()>)> spawn;
};

// Empty; reads nothing yet. The file is written to a fresh temporary file
// beside it and renamed over it, so a crash never leaves it half written.
std::shared_ptr<Statistics> NewStatistics(StatisticsOptions options = {});

// The values at the percentiles' ranks in the ascending order of all values
// of `lists` (each ascending): rank(p) = n*p/100, at most n-1. All 0 when
// there are no values.
std::vector<uint64_t> Percentiles(const std::vector<const std::vector<uint64_t>*>& lists,
                                  const std::vector<uint64_t>& percentiles);

}  // namespace zuveve
