// Watches single files for changes and reports them to one consumer.
//
// A watched path may be missing or be replaced (deleted and created again,
// renamed over): it is then kept pending and watched again once it appears,
// which is reported as a write. Two implementations share the interface: one
// driven by inotify (production) and one that polls modification times.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/filewatcher/channel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace filewatcher {

// Operation bits.
enum Op : uint32_t { kCreate = 1, kWrite = 2, kRemove = 4, kRename = 8, kChmod = 16 };

struct Event {
  std::string Name;  // the path as it was added
  uint32_t Op = 0;   // 0 = no bits
  std::string renamedFrom;  // never filled
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // A missing path is no error: it is tracked until it appears.
  virtual errors::ErrorPtr Add(const std::string& path) = 0;
  // Stops the background tasks, waits for them (also while a delivery waits
  // for a consumer that no longer reads) and closes the event channel.
  virtual errors::ErrorPtr Close() = 0;
  // Errors of the notification mechanism (never anything when polling).
  virtual Channel<errors::ErrorPtr>& Errors() = 0;
  // Unbuffered: each delivery waits until the consumer receives it.
  virtual Channel<Event>& Events() = 0;
  // An unknown path succeeds with no effect.
  virtual errors::ErrorPtr Remove(const std::string& path) = 0;
};

constexpr std::chrono::milliseconds kInterval{3000};

// The inotify watcher when runtime is exactly "production", else the polling
// one. Fails only when the kernel refuses a new inotify instance.
std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewWatcher(std::string_view runtime,
                                                                 std::chrono::milliseconds interval = kInterval);

std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewEventWatcher(std::chrono::milliseconds interval = kInterval);
std::unique_ptr<Watcher> NewPollingWatcher(std::chrono::milliseconds interval = kInterval);

}  // namespace filewatcher
