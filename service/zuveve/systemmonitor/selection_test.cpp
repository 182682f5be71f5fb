/*
 * Checks SelectTopProcesses on hand-built cycles, without a database or a real process table. A
 * Fixture holds the two cycles and their clocks, and its Select method builds the input and
 * returns the result keyed by PID. The tests cover the cut to the top ten, new and reused PIDs,
 * zero or negative differences, saturation and empty input.
 */
#include "service/zuveve/systemmonitor/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

namespace systemmonitor {
namespace {

// CPU, memory and I/O are all uint64_t, so swapped arguments would compile without complaint.
ProcessInfo P(int64_t pid, uint64_t cpu, uint64_t mem, uint64_t io) {
  return ProcessInfo{pid, "cmd" + std::to_string(pid), cpu, mem, io, ""};
}

// The defaults give 1000 ticks and 60 seconds between the cycles, the divisors behind the rates
// expected below unless a test overrides them.
struct Fixture {
  std::vector<ProcessInfo> current;
  ProcessMap previous;
  uint64_t prev_ticks = 10000;
  uint64_t cur_ticks = 11000;
  int64_t elapsed = 60;

  // Leaves `top` at its default of 10. The map forgets the order of selection, so these tests
  // check which PIDs are chosen and not their sequence.
  std::map<int64_t, ProcessData> Select() const {
    SelectionInput in;
    in.current = &current;
    in.previous = &previous;
    in.previous_stats.TotalCPUTime = prev_ticks;
    in.current_stats.TotalCPUTime = cur_ticks;
    in.elapsed_seconds = elapsed;
    in.selected_at = Time(std::chrono::seconds(1700000000));
    std::map<int64_t, ProcessData> out;
    for (auto& d : SelectTopProcesses(in)) {
      EXPECT_TRUE(out.emplace(d.PID, d).second) << "PID " << d.PID << " selected twice";
    }
    return out;
  }
};

std::vector<int64_t> Keys(const std::map<int64_t, ProcessData>& m) {
  std::vector<int64_t> k;
  for (auto& [pid, _] : m) k.push_back(pid);
  return k;
}

// Ten processes equal the default `top`, so nothing is cut and the zero-growth entries stay.
TEST(Selection, FewProcessesAreAllSelectedZerosIncluded) {
  Fixture f;
  for (int64_t pid = 1; pid <= 10; ++pid) {
    f.previous[pid] = P(pid, 100, 0, 1000);
    f.current.push_back(P(pid, 100, 0, 1000));  // no growth at all
  }
  auto sel = f.Select();
  // Checked before the lookups, because operator[] on the map would add an entry for a missing
  // PID.
  EXPECT_EQ(sel.size(), 10u);
  EXPECT_EQ(sel[3].CPUUsagePercentage, 0);
  EXPECT_EQ(sel[3].IOUsageKBs, 0);
}

TEST(Selection, ManyProcessesDropUnchangedCountersAfterTheCut) {
  Fixture f;
  // 1..10 lead by memory; 11 grows in CPU, 12 in I/O; 13..15 idle and small.
  for (int64_t pid = 1; pid <= 15; ++pid) {
    uint64_t mem = pid <= 10 ? 1000 + pid : pid;
    f.previous[pid] = P(pid, 500, mem, 7000);
    f.current.push_back(P(pid, 500, mem, 7000));
  }
  // PIDs start at 1, so index 10 is PID 11. Its growth is the only one in the CPU ranking, and the
  // nine zero entries left after the cut are dropped.
  f.current[10].CPUUsage += 50;          // pid 11
  f.current[11].IOUsage += 5'000'000;    // pid 12
  auto sel = f.Select();
  EXPECT_EQ(Keys(sel), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(sel[11].CPUUsagePercentage, 5);  // 50 ticks * 100 / 1000 ticks
  EXPECT_EQ(sel[11].CPUUsage, 550);          // cumulative, not the growth
  EXPECT_EQ(sel[12].IOUsageKBs, 81);         // 5,000,000 B >> 10 = 4882 KiB / 60 s
  EXPECT_EQ(sel[12].IOUsage, 5'007'000);
  EXPECT_EQ(sel[1].MemoryUsage, 1001);
  EXPECT_EQ(sel[1].Timestamp, Time(std::chrono::seconds(1700000000)));
}

// PID 99 gets in by memory alone. In the last case its CPU counter grew and only I/O fell, which
// shows that one backward counter is enough to treat the PID as reused.
TEST(Selection, NewAndReusedProcessesCountFromZero) {
  struct Case {
    const char* name;
    bool in_previous;
    ProcessInfo prev;
  };
  const Case cases[] = {
      {"started since the last cycle", false, {}},
      {"PID reused: CPU went backwards", true, P(99, 900, 1, 0)},
      {"PID reused: I/O went backwards", true, P(99, 0, 1, 1 << 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cur_ticks = f.prev_ticks + 600;
    for (int64_t pid = 1; pid <= 12; ++pid) {
      f.previous[pid] = P(pid, 10, 5, 0);
      f.current.push_back(P(pid, 10 + pid, 5, 0));  // all grow in CPU
    }
    if (c.in_previous) f.previous[99] = c.prev;
    // 60 << 10 is 61,440 bytes, which the shift by 10 turns back into 60 KiB; over 60 seconds that
    // is a rate of 1.
    f.current.push_back(P(99, 300, 1'000'000, 60 << 10));  // largest by memory
    auto sel = f.Select();
    ASSERT_TRUE(sel.count(99));
    EXPECT_EQ(sel[99].CPUUsagePercentage, 50);  // whole 300 ticks * 100 / 600
    EXPECT_EQ(sel[99].IOUsageKBs, 1);           // whole 60 KiB / 60 s
    // No growth is counted for it, so the CPU places stay with 3..12.
    EXPECT_EQ(sel[12].CPUUsagePercentage, 2);  // 12 ticks * 100 / 600
  }
}

TEST(Selection, ZeroDifferencesGiveZeroRates) {
  struct Case {
    const char* name;
    uint64_t prev_ticks, cur_ticks;
    int64_t elapsed;
  };
  // Each case spoils only one of the two differences, and the checks below look only at the rate
  // that depends on it.
  const Case cases[] = {
      {"no tick passed", 5000, 5000, 60},
      {"tick counter went backwards", 5000, 4000, 60},
      {"under one second", 5000, 6000, 0},
      {"clock went backwards", 5000, 6000, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.prev_ticks = c.prev_ticks;
    f.cur_ticks = c.cur_ticks;
    f.elapsed = c.elapsed;
    f.previous[1] = P(1, 0, 1, 0);
    f.current.push_back(P(1, 100, 1, 1 << 20));
    auto sel = f.Select();
    ASSERT_EQ(sel.size(), 1u);
    if (c.cur_ticks <= c.prev_ticks) {
      EXPECT_EQ(sel[1].CPUUsagePercentage, 0);
    }
    if (c.elapsed <= 0) {
      EXPECT_EQ(sel[1].IOUsageKBs, 0);
    }
  }
}

// The CPU rate, UINT64_MAX * 100 / 1, goes beyond int64 and saturates. The I/O rate loses 10 bits
// to the shift first, so it fits and is expected exactly.
TEST(Selection, HugeCountersSaturate) {
  Fixture f;
  f.prev_ticks = 0;
  f.cur_ticks = 1;
  f.elapsed = 1;
  f.previous[1] = P(1, 0, 0, 0);
  f.current.push_back(P(1, UINT64_MAX, UINT64_MAX, UINT64_MAX));
  auto sel = f.Select();
  ASSERT_EQ(sel.size(), 1u);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(sel[1].CPUUsage, kMax);
  EXPECT_EQ(sel[1].MemoryUsage, kMax);
  EXPECT_EQ(sel[1].IOUsage, kMax);
  EXPECT_EQ(sel[1].CPUUsagePercentage, kMax);
  EXPECT_EQ(sel[1].IOUsageKBs, static_cast<int64_t>(UINT64_MAX >> 10));
}

// Each half leaves one side empty: first no previous cycle, then a previous cycle but no current
// process.
TEST(Selection, NothingToCompare) {
  Fixture f;
  f.current.push_back(P(1, 1, 1, 1));
  EXPECT_TRUE(f.Select().empty());  // no previous cycle
  f.previous[1] = P(1, 0, 0, 0);
  f.current.clear();
  EXPECT_TRUE(f.Select().empty());  // no process this cycle
}

}  // namespace
}  // namespace systemmonitor
