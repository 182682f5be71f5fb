/*
 * Chooses the processes to store from one cycle and turns their counters into rates.
 * SelectTopProcesses ranks all current processes by CPU growth, memory and I/O growth, with
 * Predecessor finding the earlier reading; Pick sorts and cuts each ranking, and the survivors are
 * merged by PID. The rankings hold pointers into the caller's current list, which must not change
 * during the call.
 */
#include "service/zuveve/systemmonitor/selection.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace systemmonitor {
namespace {

// A plain cast would turn UINT64_MAX into -1; here it becomes the largest int64.
int64_t ToSigned(unsigned __int128 v) {
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return v > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

// The previous reading of the same process, or nullptr when the PID is new
// or was reused (a counter went backwards).
const ProcessInfo* Predecessor(const ProcessMap& previous, const ProcessInfo& cur) {
  auto it = previous.find(cur.PID);
  if (it == previous.end()) return nullptr;
  const ProcessInfo& prev = it->second;
  // This check also keeps the unsigned subtractions in SelectTopProcesses from wrapping.
  if (cur.CPUUsage < prev.CPUUsage || cur.IOUsage < prev.IOUsage) return nullptr;
  return &prev;
}

struct Ranked {
  const ProcessInfo* proc;
  uint64_t value;
};

// Largest first, then the `top` cut; zero growth dropped only after a cut.
std::vector<const ProcessInfo*> Pick(std::vector<Ranked> list, size_t top, bool drop_zero) {
  // Stable, so processes with equal values keep their input order and the cut is repeatable.
  std::stable_sort(list.begin(), list.end(), [](const Ranked& a, const Ranked& b) { return a.value > b.value; });
  std::vector<const ProcessInfo*> out;
  if (list.size() > top) {
    list.resize(top);
    if (drop_zero) std::erase_if(list, [](const Ranked& r) { return r.value == 0; });
  }
  for (const Ranked& r : list) out.push_back(r.proc);
  return out;
}

}  // namespace

std::vector<ProcessData> SelectTopProcesses(const SelectionInput& in) {
  std::vector<ProcessData> out;
  if (!in.current || !in.previous || in.current->empty() || in.previous->empty()) return out;

  std::vector<Ranked> cpu, mem, io;
  for (const ProcessInfo& p : *in.current) {
    const ProcessInfo* prev = Predecessor(*in.previous, p);
    // A new process ranks with growth 0 although its rates below use its whole counters, so after
    // a cut only memory can bring it in.
    cpu.push_back({&p, prev ? p.CPUUsage - prev->CPUUsage : 0});
    mem.push_back({&p, p.MemoryUsage});
    io.push_back({&p, prev ? p.IOUsage - prev->IOUsage : 0});
  }

  uint64_t ticks = in.current_stats.TotalCPUTime > in.previous_stats.TotalCPUTime
                       ? in.current_stats.TotalCPUTime - in.previous_stats.TotalCPUTime
                       : 0;
  uint64_t seconds = in.elapsed_seconds > 0 ? static_cast<uint64_t>(in.elapsed_seconds) : 0;

  std::unordered_set<int64_t> seen;
  for (auto* list : {&cpu, &mem, &io}) {
    // Memory is ranked by size, not growth, so its zeros stay.
    bool drop_zero = list != &mem;
    for (const ProcessInfo* p : Pick(std::move(*list), in.top, drop_zero)) {
      // A PID chosen by several rankings is stored once, at its first place: CPU, then memory,
      // then I/O.
      if (!seen.insert(p->PID).second) continue;
      const ProcessInfo* prev = Predecessor(*in.previous, *p);
      uint64_t cpu_delta = p->CPUUsage - (prev ? prev->CPUUsage : 0);
      uint64_t io_delta = p->IOUsage - (prev ? prev->IOUsage : 0);
      ProcessData d;
      d.Timestamp = in.selected_at;
      d.PID = p->PID;
      d.Command = p->Command;
      d.CPUUsage = ToSigned(p->CPUUsage);
      d.MemoryUsage = ToSigned(p->MemoryUsage);
      d.IOUsage = ToSigned(p->IOUsage);
      d.BundloName = p->BundloName;
      // The product needs 128 bits, since a large delta times 100 overflows 64. A delta of 50 over
      // 1000 ticks gives 5; fractions are cut off.
      d.CPUUsagePercentage = ticks == 0 ? 0 : ToSigned(static_cast<unsigned __int128>(cpu_delta) * 100 / ticks);
      d.IOUsageKBs = seconds == 0 ? 0 : ToSigned((io_delta >> 10) / seconds);
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace systemmonitor
