/*
 * Polls a condition against a steady-clock deadline, which changes of the wall clock do not move.
 */
#include "tests/support/wait.h"

#include <thread>

namespace support {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, for a condition that came true during the final sleep or a limit of zero.
  return cond();
}

}  // namespace support
