// The NAS's own command-line tools: where they live, how they are run, and
// the configuration lookups the daemon makes through /sbin/getcfg.
//
// Every function here blocks until the tool has ended (or was killed at its
// time-out): call them from a worker thread, never from an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nas {

// Absolute paths of the NAS's tools, as they are in production.
inline constexpr std::string_view kGetcfgPath = "/sbin/getcfg";
inline constexpr std::string_view kNotifyPath = "/usr/local/sbin/notify";
// The system configuration that getcfg reads its System and Stunnel
// sections from.
inline constexpr std::string_view kSystemConfigPath = "/etc/config/Ostrel.conf";

// Resolves an absolute NAS path below the folder named by the environment
// variable TESSEL_SYSROOT when it is set and not empty ("/x" + "/sbin/getcfg"
// -> "/x/sbin/getcfg"); otherwise returns `path` unchanged. The variable is
// read on every call, so a test may change it between calls.
std::string SysPath(std::string_view path);

struct ToolResult {
  bool started = false;    // the program could be started at all
  int exit_status = -1;    // exit status; -1 when not started, killed or ended by a signal
  bool timed_out = false;  // killed because it outlived the time-out
  std::string output;      // standard output and standard error, interleaved as written
  std::string error;       // why it did not start or did not end normally ("" when it exited)

  // Started, ended by itself, with status 0.
  bool ok() const { return started && !timed_out && exit_status == 0; }
};

inline constexpr size_t kMaxToolOutput = 1 << 20;

// Runs `path` directly (no shell) with one argv element per entry of `args`
// (argv[0] is `path`). The child gets /dev/null as standard input, one pipe
// for standard output and standard error, no other inherited descriptor, an
// empty signal mask and default signal dispositions; it is the leader of a
// new process group. When it has not ended after `timeout`, its whole
// process group is killed (SIGKILL). The child is always reaped. Output
// beyond `max_output` bytes is read and dropped.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout, size_t max_output = kMaxToolOutput);

// Kills (SIGKILL) the process group of every tool that RunTool started and
// has not reaped yet: the process ends without leaving a hung tool behind
// (each runs in a group of its own, which the daemon's signal to its own
// group does not reach). The RunTool calls concerned then reap their
// children and return.
void KillRunningTools();

// Time-out of one getcfg run.
inline constexpr std::chrono::milliseconds kGetcfgTimeout{10000};

// Runs `getcfg <section> <key> -d <def>` (below SysPath) and returns its
// output with white space removed at both ends; `def` when the run cannot
// start, times out or ends with a non-zero status (then `*failed`, when
// given, is set to true; it is left alone otherwise). The three lookups
// below take `failed` the same way.
std::string GetCfg(const std::string& section, const std::string& key, const std::string& def,
                   bool* failed = nullptr);

// The web interface's plain-HTTP port ("System" / "Web Access Port"), 8080
// by default. An output that is not a port number (1-65535) gives the default.
int WebAccessPort(bool* failed = nullptr);
// Whether the web interface is HTTPS only ("System" / "Force SSL"): true only
// when the run succeeds and prints "1".
bool ForceSSL(bool* failed = nullptr);
// The web interface's HTTPS port ("Stunnel" / "Port"), 443 by default, with
// the same rule as WebAccessPort.
int StunnelPort(bool* failed = nullptr);

// What stat tells of a file, enough to see that it was written, replaced or
// removed between two looks without reading it.
struct FileStamp {
  bool exists = false;
  unsigned long long dev = 0, ino = 0;
  long long size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// How the web interface is reached: https on StunnelPort() when ForceSSL(),
// else plain HTTP on WebAccessPort().
struct WebInterface {
  bool https = false;
  int port = 8080;
  bool operator==(const WebInterface&) const = default;
};

// The web interface as the three lookups above give it, remembered while
// neither the system configuration nor getcfg itself (both below SysPath)
// changed: every call compares their stamps (two stats) and runs getcfg
// again only when one differs. An answer in which a default stood in for a
// failed run is not remembered. A lookup that runs getcfg blocks; callers
// serialise on it. Thread-safe.
WebInterface CurrentWebInterface();
// What CurrentWebInterface would answer without running getcfg: the
// remembered value while both stamps are unchanged (two stats), nullopt
// when getcfg has to run or a lookup is under way. Never waits.
std::optional<WebInterface> KnownWebInterface();

// The address NAS logins go to (the management logins, and the NAS
// sessions outside the production runtime): in the development runtime
// `nas_url` (the environment variable NAS_URL), "http://127.0.0.1:8080" when
// it is empty; otherwise "127.0.0.1", which the NAS login client completes
// with CurrentWebInterface().
inline constexpr std::string_view kDefaultLoginAddress = "http://127.0.0.1:8080";
std::string LoginAddress(bool development, std::string_view nas_url);

// Text with white space (blank, tab, CR, LF, VT, FF) removed at both ends.
std::string TrimSpace(std::string_view s);

}  // namespace nas
