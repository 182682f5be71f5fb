// The daemon records its own start and stop in tessel-log.db. Runs the real
// program in a folder of its own, in a process group of its own (the daemon
// signals its whole group when it ends).
#include "tests/support/chronel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace chronel {
namespace {

using testing::RawDB;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Daemon {
 public:
  Daemon(const std::string& binary, const std::string& workdir, const std::string& sysroot) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Our own test variables share the daemon's prefix; keep them away
      // from its configuration.
      if (kv.rfind("TESSEL_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("TESSEL_SYSROOT=" + sysroot);
    std::vector<std::string> args = {binary, "daemon", "--listen", workdir + "/tessel.sock", "--loglevel", "info"};
    std::string out = workdir + "/daemon.out";

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(workdir.c_str()) != 0) ::_exit(127);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also from here, so the group exists before we signal it
  }

  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the daemon to end; true when it did within `limit`.
  bool Wait(std::chrono::seconds limit, int* status) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool Running() {
    int status;
    if (exited_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rows of the system events, oldest first.
std::vector<std::vector<std::string>> SystemEvents(const std::string& db) {
  if (!fs::exists(db)) return {};
  try {
    RawDB raw(db);
    return raw.Query(
        "SELECT severity, category, origin, content FROM logs WHERE origin = 'system' ORDER BY created_at, rowid");
  } catch (const std::exception&) {
    return {};  // not created yet
  }
}

TEST(ChronelDaemonTest, RecordsStartAndStopEvents) {
  std::string binary = Env("TESSEL_BINARY_DIR") + "/cmd/tessel/tessel";
  if (!fs::exists(binary)) GTEST_SKIP() << "no daemon binary at " << binary;

  TempDir work;
  TempDir sysroot;
  std::string src = Env("TESSEL_SOURCE_DIR");
  ASSERT_EQ(std::system(("sh '" + src + "/tests/doubles/make-sysroot.sh' '" + sysroot.path() + "'").c_str()), 0);
  fs::copy_file(src + "/tests/doubles/bin/util", work / "util");
  fs::permissions(work / "util", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  std::string db = work / "tessel-log.db";
  Daemon daemon(binary, work.path(), sysroot.path());

  auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<std::vector<std::string>> events;
  while (std::chrono::steady_clock::now() < deadline && daemon.Running()) {
    events = SystemEvents(db);
    if (!events.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(events.size(), 1u) << "no start event; daemon output:\n" << ReadFile(work / "daemon.out");
  EXPECT_EQ(events[0][0], "info");
  EXPECT_EQ(events[0][1], "system");
  EXPECT_EQ(events[0][3].rfind("Halcyon started (Version: ", 0), 0u) << events[0][3];

  daemon.Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(daemon.Wait(90s, &status)) << "daemon did not stop; output:\n" << ReadFile(work / "daemon.out");

  events = SystemEvents(db);
  ASSERT_EQ(events.size(), 2u) << ReadFile(work / "daemon.out");
  EXPECT_EQ(events[1][0], "info");
  EXPECT_EQ(events[1][1], "system");
  EXPECT_EQ(events[1][3].rfind("Halcyon stopped (Version: ", 0), 0u) << events[1][3];
  // Same version text in both.
  EXPECT_EQ(events[0][3].substr(events[0][3].find("(Version")), events[1][3].substr(events[1][3].find("(Version")));
}

}  // namespace
}  // namespace chronel
