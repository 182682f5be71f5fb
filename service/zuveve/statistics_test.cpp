/*
 * Checks the statistics through their public interface: percentile ranks, hour buckets, the file's
 * text and round trip, and the times of stores and prunings. Fixture puts the file into a fresh
 * TempDir, runs the background checks on the calling thread and lets a test move the time by hand,
 * so results can be read right after a call. Cases that expect a Save to write call
 * ReloadProviders first, as stores are held back until then. The last case uses the real clocks
 * and the worker pool instead.
 */
#include "service/zuveve/statistics.h"

#include "pkg/log/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

namespace zuveve {
namespace {

using Time = Statistics::Time;
using namespace std::chrono_literals;

// 2025-10-17 11:30:00 UTC.
Time At(int hour, int minute, int second) {
  // The base is a multiple of 3600, so the hour argument alone picks the bucket for minutes and
  // seconds below 60: At(11, 0, 0) is second 1760698800, hour 489083.
  return Time{} + std::chrono::seconds(1760659200 + hour * 3600 + minute * 60 + second);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvevestats-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  // The folder goes with the object, so pass it by reference, not by copy.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A missing file reads as an empty text, not as an error.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record on a settable clock whose background checks run at once. Moving
// `now` is time passing; Step sets the wall clock without any time passing.
struct Fixture {
  TempDir dir;
  const Time start = At(11, 30, 0);
  Time now = start;
  std::chrono::nanoseconds stepped{0};
  // Declared last, so it is destroyed before the folder and the clock fields its callbacks read.
  std::shared_ptr<Statistics> stats;
  void Step(std::chrono::nanoseconds d) {
    now += d;
    stepped += d;
  }
  Fixture() {
    StatisticsOptions o;
    o.path = dir / "statistics.json";
    o.now = [this] { return now; };
    // The time passed without the steps: after Step(-24h) and now += 11min, now - start is -24h +
    // 11min, and taking away stepped, -24h, leaves 11min.
    o.elapsed = [this] { return std::chrono::steady_clock::time_point(1h) + (now - start - stepped); };
    // Each task is done before TriggerRegularCheck returns, which works because that method holds
    // no lock while handing tasks over.
    o.spawn = [](std::function<void()> f) { f(); };
    stats = NewStatistics(o);
  }
  std::string path() const { return dir / "statistics.json"; }
};

TEST(PercentilesTest, Table) {
  auto seq = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> v(to - from + 1);
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> lists;
    std::vector<uint64_t> want;
  };
  // Ranks are n * p / 100 cut to whole numbers: 1 to 10 has ranks 5, 9 and 9 and gives 6, 10, 10.
  // In the tie case n is 4, and ranks 2, 3, 3 all fall among the 5s of 1 5 5 5.
  std::vector<Case> cases = {
      {"nothing", {}, {0, 0, 0}},
      {"empty lists", {{}, {}}, {0, 0, 0}},
      {"one value", {{7}}, {7, 7, 7}},
      {"1 to 100", {seq(1, 100)}, {51, 91, 96}},
      {"1 to 10", {seq(1, 10)}, {6, 10, 10}},
      {"1 to 100 split over hours", {seq(1, 30), {}, seq(31, 100)}, {51, 91, 96}},
      {"interleaved lists", {{1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}}, {6, 10, 10}},
      {"ties across lists", {{5, 5}, {5}, {1}}, {5, 5, 5}},
  };
  for (const auto& c : cases) {
    std::vector<const std::vector<uint64_t>*> ptrs;
    for (const auto& l : c.lists) ptrs.push_back(&l);
    EXPECT_EQ(Percentiles(ptrs, {50, 90, 95}), c.want) << c.name;
  }
}

TEST(StatisticsTest, HourlyBucketsOfTheLast24Hours) {
  Fixture f;
  f.stats->ReloadProviders({"sharedfolder", "usergroup"}, {4, 9});
  // One second before the next call's time, yet in another bucket: 10:59:59 lands at index 22 and
  // 11:00:00 at 23.
  f.stats->AddCountLatency(At(10, 59, 59), "sharedfolder", 1, {5});
  f.stats->AddCountLatency(At(11, 0, 0), "sharedfolder", 2, {1, 3});
  f.stats->AddErrorCount(At(11, 0, 0), "sharedfolder", 1);
  f.stats->AddCountLatency(At(11, 0, 0) - 23h, "sharedfolder", 1, {100});  // oldest hour shown
  // The 900 must stay out of the latencies too: as a fifth value it would take rank 4 and become
  // percentile 90.
  f.stats->AddCountLatency(At(11, 0, 0) - 24h, "sharedfolder", 1, {900});  // too old to show

  StatisticsResponse r = f.stats->GetStatistics();
  EXPECT_EQ(r.ProvidersName, (std::vector<std::string>{"sharedfolder", "usergroup"}));
  EXPECT_EQ(r.ToolsCount.at("sharedfolder"), 4u);
  EXPECT_EQ(r.ToolsCount.at("usergroup"), 9u);
  std::vector<uint64_t> want(24, 0);
  want[23] = 2;
  want[22] = 1;
  want[0] = 1;
  EXPECT_EQ(r.Counts.at("sharedfolder"), want);
  std::vector<uint64_t> wantErr(24, 0);
  wantErr[23] = 1;
  EXPECT_EQ(r.ErrorCounts.at("sharedfolder"), wantErr);
  // Latencies 1 3 5 100: ranks 2, 3, 3.
  EXPECT_EQ(r.Latency50.at("sharedfolder"), 5u);
  EXPECT_EQ(r.Latency90.at("sharedfolder"), 100u);
  EXPECT_EQ(r.Latency95.at("sharedfolder"), 100u);
  // A provider without calls: zeros everywhere.
  EXPECT_EQ(r.Counts.at("usergroup"), std::vector<uint64_t>(24, 0));
  EXPECT_EQ(r.ErrorCounts.at("usergroup"), std::vector<uint64_t>(24, 0));
  EXPECT_EQ(r.Latency50.at("usergroup"), 0u);
  EXPECT_EQ(r.Latency95.at("usergroup"), 0u);

  auto j = ToJSON(r);
  EXPECT_EQ(j.begin().key(), "providersName");
  EXPECT_EQ(j["counts"]["sharedfolder"].size(), 24u);
  EXPECT_EQ(j["latency90"]["sharedfolder"], 100);
}

TEST(StatisticsTest, FileRoundTripAndProviderChanges) {
  Fixture f;
  f.stats->ReloadProviders({"sharedfolder", "nasstatus"}, {4, 8});
  f.stats->AddCountLatency(At(11, 0, 0), "sharedfolder", 1, {12});
  f.stats->AddErrorCount(At(11, 0, 0), "sharedfolder", 1);
  // Unsorted and in two calls, so that both sorting and merging are tested.
  f.stats->AddCountLatency(At(11, 0, 0), "nasstatus", 3, {9, 2, 4});
  f.stats->AddCountLatency(At(11, 0, 0), "nasstatus", 2, {4, 2});
  f.stats->Save();

  std::string text = ReadFile(f.path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Plain json would sort the keys and hide the order in which they were written.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ProvidersName", "ProvidersToolCount", "Counts", "ErrorCounts", "Latency"}));
  std::string hour = std::to_string((1760659200 + 11 * 3600) / 3600);
  // Every call's value, repeated ones too, in ascending order.
  EXPECT_EQ(j["Latency"]["nasstatus"][hour], nlohmann::ordered_json({2, 2, 4, 4, 9}));
  EXPECT_EQ(j["Counts"]["sharedfolder"][hour], 1);
  EXPECT_EQ(std::filesystem::status(f.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The next object: a provider gone, one new, tool counts current.
  StatisticsOptions o;
  // Shares f's path and wall clock, so the stored hour is still the current one.
  o.path = f.path();
  o.now = [&] { return f.now; };
  o.spawn = [](std::function<void()> fn) { fn(); };
  auto next = NewStatistics(o);
  next->ReloadProviders({"sharedfolder", "nasstatus"}, {4, 8});
  auto kept = next->GetStatistics();
  // Of 2 2 4 4 9, percentile 50 has rank 2, the first 4, and percentile 90 has rank 4, the 9.
  EXPECT_EQ(kept.Latency50.at("nasstatus"), 4u);
  EXPECT_EQ(kept.Latency90.at("nasstatus"), 9u);
  next->Save();
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadFile(f.path()))["Latency"]["nasstatus"][hour],
            nlohmann::ordered_json({2, 2, 4, 4, 9}));
  // Reads the file saved just above, then drops nasstatus, adds arkive and takes the new tool
  // count of sharedfolder.
  next->ReloadProviders({"sharedfolder", "arkive"}, {5, 3});
  auto r = next->GetStatistics();
  EXPECT_EQ(r.ProvidersName, (std::vector<std::string>{"sharedfolder", "arkive"}));
  EXPECT_EQ(r.ToolsCount, (std::map<std::string, uint64_t>{{"sharedfolder", 5}, {"arkive", 3}}));
  EXPECT_EQ(r.Counts.at("sharedfolder")[23], 1u);
  EXPECT_EQ(r.ErrorCounts.at("sharedfolder")[23], 1u);
  EXPECT_EQ(r.Latency50.at("sharedfolder"), 12u);
  EXPECT_EQ(r.Counts.at("arkive"), std::vector<uint64_t>(24, 0));
  next->Save();
  auto j2 = nlohmann::json::parse(ReadFile(f.path()));
  EXPECT_FALSE(j2["Counts"].contains("nasstatus"));
  EXPECT_FALSE(j2["ProvidersToolCount"].contains("nasstatus"));
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// A server object asked for its report (a management request during a
// start or restart) before it read the file leaves the file as it is.
TEST(StatisticsTest, NothingStoredBeforeTheFileWasRead) {
  Fixture f;
  f.stats->ReloadProviders({"p"}, {1});
  f.stats->AddCountLatency(At(11, 0, 0), "p", 2, {5, 7});
  ASSERT_TRUE(f.stats->Save());
  const std::string stored = ReadFile(f.path());

  StatisticsOptions o;
  o.path = f.path();
  o.now = [&] { return f.now; };
  o.spawn = [](std::function<void()> fn) { fn(); };
  auto next = NewStatistics(o);
  // This call and the next each run a regular check. This object has not stored yet, so only
  // loaded_ being false holds the write back.
  next->GetStatistics();
  next->TriggerRegularCheck();
  EXPECT_FALSE(next->Save());
  EXPECT_EQ(ReadFile(f.path()), stored);
  next->ReloadProviders({"p"}, {1});
  // The 2 comes from the file, as next itself counted no call.
  EXPECT_EQ(next->GetStatistics().Counts.at("p")[23], 2u);
  EXPECT_TRUE(next->Save());
}

TEST(StatisticsTest, BadFilesStartEmpty) {
  // Each body stops the decoding at another step: the parser, the array check, the unsigned check
  // on -1 and the hour key x1.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{"},
      {"wrong type", R"({"ProvidersName":"x"})"},
      {"negative count", R"({"Counts":{"a":{"1":-1}}})"},
      {"hour not a number", R"({"Counts":{"a":{"x1":1}}})"},
  };
  for (const auto& [name, body] : cases) {
    Fixture f;
    std::ofstream(f.path()) << body;
    // Decoding fails, but the call goes on and sets up the provider with empty buckets.
    f.stats->ReloadProviders({"a"}, {1});
    auto r = f.stats->GetStatistics();
    EXPECT_EQ(r.Counts.at("a"), std::vector<uint64_t>(24, 0)) << name;
  }
  // Null members count as empty.
  Fixture f;
  std::ofstream(f.path()) << R"({"ProvidersName":null,"Counts":{"a":null},"Latency":{"a":{"1":null}}})";
  f.stats->ReloadProviders({"a"}, {1});
  EXPECT_EQ(f.stats->GetStatistics().Latency50.at("a"), 0u);
}

TEST(StatisticsTest, ResetKeepsProvidersAndStoresAtOnce) {
  Fixture f;
  f.stats->ReloadProviders({"usergroup"}, {9});
  f.stats->AddCountLatency(At(11, 0, 0), "usergroup", 1, {3});
  f.stats->Reset();
  // ReloadProviders only reads and nothing called Save, so this file comes from Reset.
  auto j = nlohmann::json::parse(ReadFile(f.path()));
  EXPECT_EQ(j["ProvidersName"], nlohmann::json({"usergroup"}));
  EXPECT_EQ(j["ProvidersToolCount"]["usergroup"], 9);
  EXPECT_TRUE(j["Counts"]["usergroup"].empty());
  auto r = f.stats->GetStatistics();
  EXPECT_EQ(r.ToolsCount.at("usergroup"), 9u);
  EXPECT_EQ(r.Counts.at("usergroup"), std::vector<uint64_t>(24, 0));
}

// A store that cannot put the file in place is logged as a file that
// cannot be opened and leaves no scratch file beside it.
TEST(StatisticsTest, StoresThatCannotWriteTheFile) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> setup;  // the statistics path
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a folder stands at the path",
       [](const TempDir& d) {
         // The scratch file can be created beside the folder, but a file cannot be renamed over a
         // folder, so this case needs the unlink. In the other case creating the scratch file
         // already fails.
         std::filesystem::create_directory(d / "statistics.json");
         return d / "statistics.json";
       },
       "failed to open statistics file"},
      {"the parent folder is missing", [](const TempDir& d) { return d / "gone/statistics.json"; },
       "failed to open statistics file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StatisticsOptions o;
    o.path = c.setup(dir);
    o.spawn = [](std::function<void()> f) { f(); };
    auto stats = NewStatistics(o);
    // Loading can log errors of its own for these paths, so the capture starts after it.
    stats->ReloadProviders({"p"}, {1});
    std::vector<std::string> lines;
    tlog::SetLevel(tlog::Level::Info);
    tlog::CaptureForTest(&lines);
    // True although nothing could be written; the failure shows in the log only.
    EXPECT_TRUE(stats->Save()) << c.name;
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    int opens = 0, encodes = 0;
    for (const auto& l : lines) {
      if (l.find("failed to open statistics file") != std::string::npos) ++opens;
      if (l.find("failed to encode statistics file") != std::string::npos) ++encodes;
    }
    EXPECT_EQ(opens, 1) << c.name;
    EXPECT_EQ(encodes, 0) << c.name;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << c.name << ": " << e.path();
    }
  }
}

TEST(StatisticsTest, RegularStoreAtMostEveryTenMinutes) {
  Fixture f;
  f.stats->ReloadProviders({"p"}, {1});  // no file: nothing loaded
  f.stats->GetStatistics();              // first check after an empty start stores
  ASSERT_TRUE(std::filesystem::exists(f.path()));
  // With the file removed, its existence shows a new store. At 5 minutes none is due; at 5 + 6 =
  // 11 the ten minutes are over.
  std::filesystem::remove(f.path());
  f.now += 5min;
  f.stats->GetStatistics();
  EXPECT_FALSE(std::filesystem::exists(f.path()));
  f.now += 6min;
  f.stats->TriggerRegularCheck();
  EXPECT_TRUE(std::filesystem::exists(f.path()));
}

// The store interval is real time: a wall clock set back must not stop the
// stores, nor one set forward make an extra one.
TEST(StatisticsTest, SettingTheWallClockMovesNoStore) {
  struct Case {
    const char* name;
    std::chrono::minutes step;     // wall clock set after the first store
    std::chrono::minutes elapsed;  // real time until the next check
    bool stored;
  };
  const Case cases[] = {
      {"set back a day, eleven minutes later", -24h, 11min, true},
      {"set back five minutes, eleven minutes later", -5min, 11min, true},
      {"set forward an hour, five minutes later", 1h, 5min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stats->ReloadProviders({"p"}, {1});
    f.stats->GetStatistics();  // the first check stores
    ASSERT_TRUE(std::filesystem::exists(f.path()));
    std::filesystem::remove(f.path());
    // Moves the wall clock alone; the next line moves both clocks. In the last case the wall clock
    // gains 65 minutes but only 5 have passed, so no store is due.
    f.Step(c.step);
    f.now += c.elapsed;
    f.stats->TriggerRegularCheck();
    EXPECT_EQ(std::filesystem::exists(f.path()), c.stored);
  }
}

TEST(StatisticsTest, PruningWaitsNineteenHours) {
  Fixture f;
  f.stats->ReloadProviders({"p"}, {1});
  // Older than the report's 24 hours from the start, yet it stays in the record until a pruning is
  // due.
  f.stats->AddCountLatency(f.now - 30h, "p", 1, {1});
  f.stats->AddCountLatency(f.now, "p", 1, {1});
  auto stored = [&] {
    f.stats->Save();
    return nlohmann::json::parse(ReadFile(f.path()))["Counts"]["p"].size();
  };
  // 18 hours after creation no pruning is due; the 2 added below make 20. By then the first bucket
  // is 50 hours old and goes, the second is 20 hours old and stays.
  f.now += 18h;
  f.stats->TriggerRegularCheck();
  EXPECT_EQ(stored(), 2u);
  f.now += 2h;
  f.stats->TriggerRegularCheck();
  EXPECT_EQ(stored(), 1u);
}

TEST(StatisticsTest, BackgroundChecksOnTheWorkerPool) {
  TempDir dir;
  StatisticsOptions o;
  o.path = dir / "statistics.json";
  {
    auto s = NewStatistics(o);
    s->ReloadProviders({"p"}, {1});
    // Queues 40 tasks, two per call. Nothing is stored yet, so one store task writes the file and
    // the others find it recent.
    for (int i = 0; i < 20; ++i) s->TriggerRegularCheck();
  }  // waits for its tasks
  // Leaving the block destroyed the object, which waited for the pool; without that wait the file
  // might not be there yet.
  EXPECT_TRUE(std::filesystem::exists(dir / "statistics.json"));
}

}  // namespace
}  // namespace zuveve
