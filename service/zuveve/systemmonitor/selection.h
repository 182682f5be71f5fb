// Choosing the processes worth storing from one cycle and computing their
// rates against the previous cycle.
#pragma once

#include "service/zuveve/systemmonitor/procfs.h"
#include "service/zuveve/systemmonitor/systemmonitor.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace systemmonitor {

using ProcessMap = std::unordered_map<int64_t, ProcessInfo>;

struct SelectionInput {
  const std::vector<ProcessInfo>* current = nullptr;
  const ProcessMap* previous = nullptr;
  SystemStats current_stats;
  SystemStats previous_stats;
  // Whole seconds from the previous cycle's start to `selected_at`
  // (monotonic); 0 or less gives I/O rates of 0.
  int64_t elapsed_seconds = 0;
  Time selected_at{};
  size_t top = 10;
};

// The union of the `top` largest by CPU-time growth, by resident memory and
// by I/O growth, one entry per PID. With more than `top` processes, the CPU
// and I/O selections drop processes whose counter did not grow.
//
// A process counts as new (no growth; rates from its whole counters) when
// its PID was absent from the previous cycle or either counter went
// backwards (the PID was reused). A zero tick or time difference gives a
// rate of 0; rates beyond int64 saturate. Empty when either list is empty.
std::vector<ProcessData> SelectTopProcesses(const SelectionInput& in);

}  // namespace systemmonitor
