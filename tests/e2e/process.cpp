/*
 * Spawns programs as children with a controlled environment, output files and signal state, and
 * follows them by polling. Start returns a pid that leads its own process group, so a caller can
 * signal the child alone or, with the negated pid, everything it started. Wait collects the exit
 * status, which can be done once per child, while HasEnded only looks. Run chains Start, Wait and
 * ReadFile for programs that should finish by themselves.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tessel_e2e.XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ is taken from the same buffer afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  fs::remove_all(path_, ec);
}

std::string TesselBinary() {
  const char* dir = std::getenv("TESSEL_BINARY_DIR");
#ifdef TESSEL_BINARY_DIR_FALLBACK
  if (dir == nullptr) dir = TESSEL_BINARY_DIR_FALLBACK;  // outside CTest (benchmarks)
#endif
  // Absolute: the program runs in a working folder of its own.
  return fs::absolute(fs::path(dir ? dir : ".") / "cmd/tessel/tessel").string();
}

// A file that does not exist reads as "", so callers can poll a log before it is created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

pid_t Start(const std::string& program, const Launch& launch) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited settings are dropped so that the child sees just those named in launch.env.
    if (std::strncmp(*e, "TESSEL_", 7) == 0 || std::strncmp(*e, "_TESSEL_", 8) == 0) continue;
    env_texts.emplace_back(*e);
  }
  for (const auto& [k, v] : launch.env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_texts, so it must be complete first: growing it later could move
  // the strings. The same holds for arg_texts below.
  for (auto& s : env_texts) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_texts) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so relative output paths resolve inside launch.dir.
  posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Signals the parent ignores would otherwise stay ignored in the child. SIGCHLD must stay off
  // this list, or ignore_sigchld would have no effect.
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // An ignored signal stays ignored through the exec; only ours can hand
  // it on, so it is ignored here for the moment of the spawn.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (launch.ignore_sigchld) ::sigaction(SIGCHLD, &ignore, &before);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (launch.ignore_sigchld) ::sigaction(SIGCHLD, &before, nullptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. The throw comes last, after the
  // signal action is restored and the spawn objects are freed.
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + program + ": " + std::strerror(rc));
  return pid;
}

// Returns the raw wait status, to be read with WIFEXITED and the like. An empty result means
// either the timeout passed or waitpid failed, for instance because the child was already
// collected.
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool HasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child collectable, so a later Wait still gets its status. While it
  // runs, si_pid stays 0. A failing call, as for a pid already collected, counts as ended.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// The deadline is checked only after cond returns, so cond runs at least once and a slow one can
// overrun the timeout.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Result Run(const std::string& dir, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
  static int counter = 0;
  ++counter;
  // The counter keeps the output of successive runs apart, .run1.out then .run2.out, even in the
  // same folder.
  Launch l{args, dir, env, dir + "/.run" + std::to_string(counter) + ".out",
           dir + "/.run" + std::to_string(counter) + ".err"};
  pid_t pid = Start(TesselBinary(), l);
  Result r;
  auto status = Wait(pid, 120s);
  // On a timeout the whole group is killed and r.status keeps its initial value; whatever was
  // written so far is still returned.
  if (!status) {
    ::kill(-pid, SIGKILL);
    Wait(pid, 10s);
  } else {
    r.status = *status;
  }
  r.out = ReadFile(l.stdout_path);
  r.err = ReadFile(l.stderr_path);
  return r;
}

}  // namespace e2e
