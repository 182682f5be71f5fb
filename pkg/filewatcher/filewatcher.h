// Watches single files for changes and reports them to one consumer.
//
// A watched path may be missing or be replaced (deleted and created again,
// renamed over): it is then kept pending and watched again once it appears,
// which is reported as a write. Two implementations share the interface: one
// driven by inotify (production) and one that polls modification times.
//
// Both run on the shared io_context: the inotify descriptor is awaited and
// the re-arm and polling passes are timers, so a watcher holds no thread.
// Changes reach the consumer through callbacks, one at a time.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <functional>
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
};

// Called on an I/O thread, one call at a time: must not block.
using EventFunc = std::function<void(const Event&)>;
// Errors of the notification mechanism (never anything when polling).
using ErrorFunc = std::function<void(const errors::ErrorPtr&)>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts delivering to the callbacks. REQUIRES: called once.
  virtual void Start(EventFunc on_event, ErrorFunc on_error) = 0;
  // A missing path is no error: it is tracked until it appears.
  virtual errors::ErrorPtr Add(const std::string& path) = 0;
  // An unknown path succeeds with no effect.
  virtual errors::ErrorPtr Remove(const std::string& path) = 0;
  // Stops the watcher and waits until no callback runs or will run.
  // REQUIRES: not called from a callback or on an I/O thread.
  virtual errors::ErrorPtr Close() = 0;
};

constexpr std::chrono::milliseconds kInterval{3000};

// The inotify watcher when runtime is exactly "production", else the polling
// one. Fails only when the kernel refuses a new inotify instance.
std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewWatcher(std::string_view runtime,
                                                                 std::chrono::milliseconds interval = kInterval);

std::pair<std::unique_ptr<Watcher>, errors::ErrorPtr> NewEventWatcher(std::chrono::milliseconds interval = kInterval);
std::unique_ptr<Watcher> NewPollingWatcher(std::chrono::milliseconds interval = kInterval);

}  // namespace filewatcher
