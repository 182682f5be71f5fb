// Waiting in tests for what another thread or process does: poll a
// condition until it holds, with a generous limit that only a broken build
// reaches. A test never waits out a fixed time to see something happen.
#pragma once

#include <chrono>
#include <functional>

namespace support {

inline constexpr std::chrono::milliseconds kWaitLimit{60000};

// True as soon as `cond` holds (checked every few milliseconds); false when
// it still does not after `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace support
