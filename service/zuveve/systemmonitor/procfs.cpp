/*
 * Turns the text files of a /proc tree into plain numbers and strings. Each reader loads a whole
 * file, walks it line by line, splits the wanted line into blank-separated fields and parses those
 * through one strict number parser. GetSystemStats combines four system files and fails on the
 * first bad one, while TraverseProcessUsages lists the PIDs first and then drops each process that
 * GetProcessInfo cannot read. An error pointer is null on success, so "if (auto err = ...)" is the
 * failure path and "if (!ReadFile(...))" the successful one. The root is a parameter, so any
 * folder of the same shape will do.
 */
#include "service/zuveve/systemmonitor/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace systemmonitor {
namespace {

// NUL is not in the set, so text with NUL separators must have them replaced before it is trimmed
// or split.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Sums of kernel counters never reach 2^64 in practice; saturating keeps a
// corrupt file from producing a small, plausible-looking total.
uint64_t SatAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  // The builtin returns true on overflow. 2^64-1 plus 5 would wrap to 4; here it stays at 2^64-1.
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Splits at runs of blanks, so "cpu  10 20" gives three fields and no empty ones. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Text of blanks only has no first character to keep and gives an empty view.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Calls fn(line) for each line (without its LF) until fn returns false.
template <typename F>
void ForEachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unterminated last line
    // is still visited. A final newline adds no extra empty line.
    std::string_view line = text.substr(0, nl);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Takes the error number as an argument, so a caller can save errno before cleaning up.
errors::ErrorPtr SysError(std::string_view op, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Reads a whole file; /proc files report no size, so read until EOF.
errors::ErrorPtr ReadFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // A signal interrupted the read before any data arrived; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    break;
  }
  ::close(fd);
  return nullptr;
}

// Leaves *out alone on failure, so callers keep the value they had set before.
errors::ErrorPtr ParseUintInto(std::string_view text, uint64_t* out) {
  std::string why;
  auto v = ParseUint64(text, &why);
  if (!v) return errors::New(why);
  *out = *v;
  return nullptr;
}

// A finite decimal float; Inf and NaN cannot be stored as a load value.
std::optional<double> ParseFloat(std::string_view text, std::string* why) {
  double v = 0;
  // from_chars ignores the locale, so the decimal point is a dot on every machine, and it skips no
  // leading blanks.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    *why = fmt::format("parsing \"{}\": value out of range", text);
    return std::nullopt;
  }
  // The end check rejects trailing text such as "0.5x". "nan" and "inf" parse without error and
  // are caught by isfinite.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    *why = fmt::format("parsing \"{}\": invalid syntax", text);
    return std::nullopt;
  }
  return v;
}

errors::ErrorPtr ReadCPUTime(const std::string& root, SystemStats* s) {
  std::string text;
  if (auto err = ReadFile(root + "/stat", &text)) return err;
  errors::ErrorPtr err;
  ForEachLine(text, [&](std::string_view line) {
    // The blank after "cpu" keeps the per-core lines "cpu0", "cpu1" and so on out of the total.
    if (!line.starts_with("cpu ")) return true;
    auto f = Fields(line);
    // f[0] is the label and f[1] to f[7] are the counters, so eight fields are needed. Later
    // fields are not added.
    if (f.size() < 8) {
      err = errors::New("invalid format in /proc/stat");
      return false;
    }
    for (size_t i = 1; i <= 7; ++i) {
      uint64_t v = 0;
      // The assignment is intended: a failed parse sets the outer err and ends the walk, and that
      // err is what the function returns.
      if ((err = ParseUintInto(f[i], &v))) return false;
      s->TotalCPUTime = SatAdd(s->TotalCPUTime, v);
    }
    return true;
  });
  return err;
}

errors::ErrorPtr ReadMemTotal(const std::string& root, SystemStats* s) {
  std::string text;
  if (auto err = ReadFile(root + "/meminfo", &text)) return err;
  errors::ErrorPtr err;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return true;
    auto f = Fields(line);
    if (f.size() < 2) {
      err = errors::New("invalid format in /proc/meminfo");
    } else {
      // For "MemTotal: 16318480 kB" f[1] is the number; the unit is not checked.
      err = ParseUintInto(f[1], &s->TotalMemory);
    }
    return false;
  });
  return err;
}

errors::ErrorPtr ReadCores(const std::string& root, SystemStats* s) {
  std::string text;
  if (auto err = ReadFile(root + "/cpuinfo", &text)) return err;
  ForEachLine(text, [&](std::string_view line) {
    if (line.starts_with("processor")) ++s->TotalCPUCores;
    return true;
  });
  return nullptr;
}

errors::ErrorPtr ReadLoadAvg(const std::string& root, SystemStats* s) {
  std::string text;
  if (auto err = ReadFile(root + "/loadavg", &text)) return err;
  // An empty file leaves the three loads at 0, whereas a blank first line has no fields and is an
  // error below.
  if (text.empty()) return nullptr;
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  auto f = Fields(first);
  if (f.size() < 3) return errors::New("invalid format in /proc/loadavg");
  static constexpr const char* kNames[3] = {"1-minute", "5-minute", "15-minute"};
  // Runs parallel to kNames, so the name in an error message matches the value being parsed.
  double* dst[3] = {&s->LoadAvg1, &s->LoadAvg5, &s->LoadAvg15};
  for (int i = 0; i < 3; ++i) {
    std::string why;
    auto v = ParseFloat(f[static_cast<size_t>(i)], &why);
    if (!v) return errors::New(fmt::format("failed to parse {} load average: {}", kNames[i], why));
    *dst[i] = *v;
  }
  return nullptr;
}

std::string ProcessCommand(const std::string& dir, int64_t pid) {
  std::string cmdline;
  if (!ReadFile(dir + "/cmdline", &cmdline)) {
    for (char& c : cmdline) {
      // Arguments are separated by NULs: "/sbin/init", NUL, "splash", NUL becomes "/sbin/init
      // splash" after trimming.
      if (c == '\0') c = ' ';
    }
    std::string_view t = Trim(cmdline);
    // A command line made only of NULs and blanks counts as missing and falls through to the
    // status name.
    if (!t.empty()) return std::string(t);
  }
  // Kernel threads have no command line; their status name stands in.
  std::string status;
  if (!ReadFile(dir + "/status", &status)) {
    std::string name;
    ForEachLine(status, [&](std::string_view line) {
      if (!line.starts_with("Name:")) return true;
      auto f = Fields(line);
      if (f.size() < 2) return true;
      name = std::string(f[1]);
      return false;
    });
    if (!name.empty()) return name;
  }
  // Last resort, so that the command is never empty.
  return fmt::format("[PID {}]", pid);
}

errors::ErrorPtr ProcessCPUTime(const std::string& dir, uint64_t* out) {
  std::string path = dir + "/stat";
  std::string text;
  if (auto err = ReadFile(path, &text)) return err;
  // The name in parentheses may hold blanks and parentheses of its own;
  // only what follows the last ')' has a fixed layout: field 3 (state)
  // onwards.
  size_t close = text.rfind(')');
  // Without a ')' there is no point from which the fields could be counted.
  if (close == std::string::npos) return errors::New("invalid format in " + path);
  auto f = Fields(std::string_view(text).substr(close + 1));
  // f[0] is field 3; utime..cstime are fields 14..17.
  if (f.size() < 15) return errors::New("invalid format in " + path);
  uint64_t sum = 0;
  // Field n sits at f[n - 3], so 14 to 17 are f[11] to f[14], the reason at least 15 fields are
  // required. The values 1 2 3 4 there give 10 ticks.
  for (size_t i = 11; i <= 14; ++i) {
    uint64_t v = 0;
    if (auto err = ParseUintInto(f[i], &v)) return err;
    sum = SatAdd(sum, v);
  }
  *out = sum;
  return nullptr;
}

errors::ErrorPtr ProcessMemory(const std::string& dir, uint64_t* out) {
  std::string text;
  if (auto err = ReadFile(dir + "/status", &text)) return err;
  *out = 0;
  errors::ErrorPtr err;
  ForEachLine(text, [&](std::string_view line) {
    // If no such line turns up, the 0 set above stands and the call succeeds.
    if (!line.starts_with("VmRSS:")) return true;
    auto f = Fields(line);
    if (f.size() < 2) return true;
    err = ParseUintInto(f[1], out);
    return false;
  });
  return err;
}

errors::ErrorPtr ProcessIO(const std::string& dir, uint64_t* out) {
  std::string text;
  // An unreadable io file is an error, not a zero, and it drops the whole process.
  if (auto err = ReadFile(dir + "/io", &text)) return err;
  uint64_t sum = 0;
  errors::ErrorPtr err;
  ForEachLine(text, [&](std::string_view line) {
    // Both counters add to one sum; the walk goes on after a match because the second line is
    // still to come.
    if (!line.starts_with("rchar:") && !line.starts_with("wchar:")) return true;
    auto f = Fields(line);
    if (f.size() < 2) return true;
    uint64_t v = 0;
    if ((err = ParseUintInto(f[1], &v))) return false;
    sum = SatAdd(sum, v);
    return true;
  });
  if (err) return err;
  *out = sum;
  return nullptr;
}

std::string ProcessBundlo(const std::string& dir) {
  std::string env;
  if (ReadFile(dir + "/environ", &env)) return {};
  // The '=' belongs to the key, so a longer name such as VELTRA_BUNDLOX does not match.
  constexpr std::string_view kKey = "VELTRA_BUNDLO=";
  std::string_view rest = env;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    // The first match wins and everything after the key is kept: "VELTRA_BUNDLO=Photo=Station"
    // gives "Photo=Station".
    if (entry.starts_with(kKey)) return std::string(entry.substr(kKey.size()));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return {};
}

// A /proc entry name as a PID: digits only, within pid_t.
std::optional<int64_t> ParsePID(std::string_view name) {
  std::string why;
  auto v = ParseUint64(name, &why);
  // Checked before the cast, so a name like 99999999999 is refused instead of becoming some other
  // PID.
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view text, std::string* why) {
  // Checking for digits first turns away signs, blanks and prefixes such as "0x", and reports them
  // as bad syntax. *why is written only on failure.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    *why = fmt::format("parsing \"{}\": invalid syntax", text);
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    *why = fmt::format("parsing \"{}\": value out of range", text);
    return std::nullopt;
  }
  if (ec != std::errc() || p != text.data() + text.size()) {
    *why = fmt::format("parsing \"{}\": invalid syntax", text);
    return std::nullopt;
  }
  return v;
}

errors::ErrorPtr GetSystemStats(const std::string& proc_root, SystemStats* out) {
  // The readers fill a local that starts at zero, which the adding ones depend on; *out changes
  // only after all four have succeeded.
  SystemStats s;
  if (auto err = ReadCPUTime(proc_root, &s)) return err;
  if (auto err = ReadMemTotal(proc_root, &s)) return err;
  if (auto err = ReadCores(proc_root, &s)) return err;
  if (auto err = ReadLoadAvg(proc_root, &s)) return err;
  *out = s;
  return nullptr;
}

errors::ErrorPtr TraverseProcessUsages(const std::string& proc_root, std::vector<ProcessInfo>* out) {
  out->clear();
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return errors::New(fmt::format("failed to open /proc directory: {}", std::strerror(errno)));
  std::vector<int64_t> pids;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return errors::New(fmt::format("failed to read /proc directory: {}", std::strerror(err)));
      }
      break;
    }
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. The fallback does not follow links either,
    // so a link to a folder is no process in both cases.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    if (auto pid = ParsePID(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(d);
  // A process may exit between the listing and this read. That is normal, so its failure skips one
  // entry and does not end the sweep.
  for (int64_t pid : pids) {
    ProcessInfo p;
    if (!GetProcessInfo(proc_root, pid, &p)) out->push_back(std::move(p));
  }
  return nullptr;
}

errors::ErrorPtr GetProcessInfo(const std::string& proc_root, int64_t pid, ProcessInfo* out) {
  std::string dir = proc_root + "/" + std::to_string(pid);
  struct stat st{};
  // Only a missing folder gets this message; other stat errors fall through, and the reads below
  // report their own.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    return errors::New(fmt::format("process with PID {} does not exist", pid));
  }
  // Filled locally, so a failure halfway leaves *out as it was.
  ProcessInfo p;
  p.PID = pid;
  p.Command = ProcessCommand(dir, pid);
  if (auto err = ProcessCPUTime(dir, &p.CPUUsage)) return err;
  if (auto err = ProcessMemory(dir, &p.MemoryUsage)) return err;
  if (auto err = ProcessIO(dir, &p.IOUsage)) return err;
  p.BundloName = ProcessBundlo(dir);
  *out = std::move(p);
  return nullptr;
}

}  // namespace systemmonitor
