#include "pkg/nas/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace nas {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes a descriptor once, on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

using Clock = std::chrono::steady_clock;

// Process groups of the tools started and not yet reaped. A pid leaves the
// set under the same lock in which it is reaped, so KillRunningTools never
// signals a pid the kernel has handed to another process.
std::mutex running_mu;
std::set<pid_t> running;

// waitpid for a child of RunTool; a reaped child (or one reaped elsewhere)
// leaves the set.
pid_t Reap(pid_t pid, int* status) {
  std::lock_guard lock(running_mu);
  pid_t w = ::waitpid(pid, status, WNOHANG);
  if (w == pid || (w < 0 && errno == ECHILD)) running.erase(pid);
  return w;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 100 ? 100 : static_cast<int>(left);  // wake up now and then to see whether the child ended
}

// Reads what is available without blocking. Returns false at end of file.
bool Drain(int fd, std::string& out, size_t max_output) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = max_output > out.size() ? max_output - out.size() : 0;
      out.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // any other error: treat as closed
  }
}

void FillResultFromStatus(int status, ToolResult& r) {
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_status = -1;
    r.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  }
}

int ParsePort(const std::string& text, int def) {
  int v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || v < 1 || v > 65535) return def;
  return v;
}

}  // namespace

std::string SysPath(std::string_view path) {
  const char* root = std::getenv("TESSEL_SYSROOT");
  if (root == nullptr || *root == '\0') return std::string(path);
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (!path.empty() && path.front() != '/') r += '/';
  r += path;
  return r;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

ToolResult RunTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout, size_t max_output) {
  ToolResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.error = "pipe: " + ErrnoText(errno);
    return r;
  }
  Fd rd(pipefd[0]);
  Fd wr(pipefd[1]);

  SpawnSetup s;
  if (posix_spawn_file_actions_init(&s.actions) != 0 || (s.actions_ok = true, posix_spawnattr_init(&s.attr) != 0)) {
    r.error = "spawn setup failed";
    return r;
  }
  s.attr_ok = true;

  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, wr.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, wr.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere in the process without O_CLOEXEC (libraries,
  // races with other threads) must not reach the tool either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) {
    r.error = "spawn setup: " + ErrnoText(rc);
    return r;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) {
    r.error = "start " + path + ": " + ErrnoText(rc);
    return r;
  }
  {
    std::lock_guard lock(running_mu);
    running.insert(pid);
  }
  r.started = true;
  wr.Reset();  // only the child writes; end of file comes when every writer is gone
  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + timeout;
  bool reaped = false;
  int status = 0;
  bool open = true;

  // Read until end of file, or until the child itself has ended (a process it
  // left behind may hold the pipe open), or the deadline.
  while (open) {
    if (Clock::now() >= deadline) break;
    pollfd p{rd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) open = Drain(rd.get(), r.output, max_output);
    if (open && !reaped) {
      pid_t w = Reap(pid, &status);
      if (w == pid) {
        reaped = true;
        open = Drain(rd.get(), r.output, max_output);
        break;
      }
      if (w < 0 && errno == ECHILD) {  // reaped by someone else (SIGCHLD ignored)
        reaped = true;
        status = -1;
        open = Drain(rd.get(), r.output, max_output);
        break;
      }
    }
  }

  // Output closed: wait for the exit, still bounded by the deadline.
  auto pause = std::chrono::milliseconds(1);
  while (!reaped && Clock::now() < deadline) {
    pid_t w = Reap(pid, &status);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      if (w < 0) status = -1;
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }

  if (!reaped) {
    r.timed_out = true;
    // The pid cannot be reused before we reap it, so the group is still ours.
    {
      std::lock_guard lock(running_mu);
      running.erase(pid);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_status = -1;
    r.error = "timed out after " + std::to_string(timeout.count()) + " ms";
    return r;
  }
  if (status == -1) {
    r.error = "exit status unknown (child reaped elsewhere)";
    return r;
  }
  FillResultFromStatus(status, r);
  return r;
}

void KillRunningTools() {
  std::lock_guard lock(running_mu);
  for (pid_t pid : running) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::string GetCfg(const std::string& section, const std::string& key, const std::string& def, bool* failed) {
  ToolResult r = RunTool(SysPath(kGetcfgPath), {section, key, "-d", def}, kGetcfgTimeout);
  if (!r.ok()) {
    if (failed) *failed = true;
    return def;
  }
  return TrimSpace(r.output);
}

int WebAccessPort(bool* failed) { return ParsePort(GetCfg("System", "Web Access Port", "8080", failed), 8080); }

bool ForceSSL(bool* failed) { return GetCfg("System", "Force SSL", "0", failed) == "1"; }

int StunnelPort(bool* failed) { return ParsePort(GetCfg("Stunnel", "Port", "443", failed), 443); }

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  FileStamp f;
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return f;
}

std::string LoginAddress(bool development, std::string_view nas_url) {
  if (!development) return "127.0.0.1";
  return std::string(nas_url.empty() ? kDefaultLoginAddress : nas_url);
}

namespace {

// The web interface as last looked up, with the stamps it was taken at.
struct KnownWeb {
  std::string config_path, tool_path;
  FileStamp config, tool;
  WebInterface web;
  // A default stood in for a failed getcfg run: the answer serves only the
  // callers that waited through that lookup (each running getcfg again in
  // turn would cost a hung one's time-out per caller), not later ones.
  bool failed = false;
  std::chrono::steady_clock::time_point done;

  bool SameFiles(const KnownWeb& o) const {
    return config_path == o.config_path && tool_path == o.tool_path && config == o.config && tool == o.tool;
  }
};

// Held across the getcfg runs: callers that find the configuration changed
// wait for one computation instead of each running their own.
std::mutex known_web_mu;
std::optional<KnownWeb> known_web;

KnownWeb StampsNow() {
  KnownWeb now;
  now.config_path = SysPath(kSystemConfigPath);
  now.tool_path = SysPath(kGetcfgPath);
  now.config = StampOf(now.config_path);
  now.tool = StampOf(now.tool_path);
  return now;
}

}  // namespace

WebInterface CurrentWebInterface() {
  KnownWeb now = StampsNow();
  const auto asked = std::chrono::steady_clock::now();
  std::lock_guard lock(known_web_mu);
  if (known_web && known_web->SameFiles(now) && (!known_web->failed || known_web->done >= asked)) {
    return known_web->web;
  }
  if (ForceSSL(&now.failed)) {
    now.web = WebInterface{true, StunnelPort(&now.failed)};
  } else {
    now.web = WebInterface{false, WebAccessPort(&now.failed)};
  }
  // A write that lands while getcfg runs leaves a stamp that differs from
  // the one taken before: the next call looks again.
  now.done = std::chrono::steady_clock::now();
  known_web = now;
  return now.web;
}

std::optional<WebInterface> KnownWebInterface() {
  KnownWeb now = StampsNow();
  std::unique_lock lock(known_web_mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // a lookup is under way
  if (known_web && !known_web->failed && known_web->SameFiles(now)) return known_web->web;
  return std::nullopt;
}

}  // namespace nas
