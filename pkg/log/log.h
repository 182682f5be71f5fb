// Process-wide levelled logger with key=value fields.
//
// One line per entry: "time=2025-10-17 03:21:39 level=info msg=ready origin=main".
// Field values are written as they are, except an empty value, written as "".
// Entries are cheap values: With() returns a copy carrying one more field.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace tlog {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Parses a level name in any case: panic, fatal, error, warn, warning, info,
// debug, trace. Returns nullopt for an unknown name.
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level level);

// Level of the process logger (default: error).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Output of the process logger and of the access logger (default: stderr).
// UseRotatingFile switches both to `path`, rotated at `max_bytes` with
// `backups` stamped backups; when `redirect_std` is set, descriptors 1 and 2
// follow the current file after every rotation.
void UseStderr();
void UseRotatingFile(const std::string& path, size_t max_bytes, int backups, bool redirect_std);

// Test hook: collect every formatted line (process and access logger) in memory.
void CaptureForTest(std::vector<std::string>* sink);

class Entry {
 public:
  Entry() = default;

  // Returns a copy with one more field.
  Entry With(std::string key, std::string value) const;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view m) const { Log(Level::Trace, m); }
  void Debug(std::string_view m) const { Log(Level::Debug, m); }
  void Info(std::string_view m) const { Log(Level::Info, m); }
  void Warn(std::string_view m) const { Log(Level::Warn, m); }
  void Error(std::string_view m) const { Log(Level::Error, m); }
  // Logs at fatal level and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view m) const;

  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... a) const {
    Fatal(fmt::format(f, std::forward<Args>(a)...));
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The root entry of the process logger (no fields).
Entry Logger();
// Shorthand for Logger().With(key, value).
Entry With(std::string key, std::string value);

// The access logger of the management HTTP server: info level whatever the
// process level, same output as the process logger.
void Access(std::string_view msg);

// The calling thread's stack as symbol text, one frame a line, for the
// reports of recovered exceptions. Empty when the symbols are unavailable.
std::string StackText();

}  // namespace tlog
