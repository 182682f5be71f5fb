// The tessel program as a user meets it: command line, configuration sources,
// foreground and detached daemon, shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/build_stamp.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a loaded CI machine running sanitizer builds.
constexpr auto kStartWait = 90s;
constexpr auto kExitWait = 60s;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Every test gets a working folder with a sysroot below it (so the PID file
// is <work>/sysroot/var/run/tessel.pid) and a socket path inside it.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The detached daemon is orphaned when its launcher returns; as
    // subreaper we inherit it and can collect its end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(e2e::TesselBinary())) << e2e::TesselBinary();
    fs::create_directories(work_ / "sysroot/var/run");
    // The daemon's NAS session service needs the NAS's session tool in the
    // working folder, and the NAS tools below the sysroot.
    const char* src = std::getenv("TESSEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "run through ctest";
    const std::string doubles = std::string(src) + "/tests/doubles";
    fs::copy_file(doubles + "/bin/util", work_ / "util", fs::copy_options::overwrite_existing);
    fs::permissions(work_ / "util", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const std::string layout = "/bin/sh '" + doubles + "/make-sysroot.sh' '" + (work_ / "sysroot") + "'";
    ASSERT_EQ(std::system(layout.c_str()), 0) << layout;
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        e2e::Wait(pid, 10s);
      }
    }
  }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("TESSEL_SYSROOT", work_ / "sysroot");
    return extra;
  }

  std::string Socket() const { return work_ / "tessel.sock"; }
  std::string PidFile() const { return work_ / "sysroot/var/run/tessel.pid"; }

  e2e::Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    return e2e::Run(work_.path(), args, Env(std::move(env)));
  }

  // Starts `tessel daemon` in the foreground; output in <work>/fg.err.
  pid_t StartForeground(std::vector<std::string> extra_args = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"daemon", "--loglevel", "info", "--listen", Socket()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_t pid = e2e::Start(e2e::TesselBinary(),
                           e2e::Launch{args, work_.path(), Env(std::move(env)), work_ / "fg.out", work_ / "fg.err"});
    started_.push_back(pid);
    return pid;
  }

  std::string ForegroundLog() const { return e2e::ReadFile(work_ / "fg.err"); }

  // Waits for `line` in the log at `path`, giving up early when `pid` ends.
  bool WaitForLog(const std::string& path, const std::string& line, pid_t pid) {
    e2e::Eventually([&] { return Contains(e2e::ReadFile(path), line) || e2e::HasEnded(pid); }, kStartWait);
    return Contains(e2e::ReadFile(path), line);
  }

  e2e::TempDir work_;
  std::vector<pid_t> started_;
};

// The commit the sources are at, "" when they are no git checkout.
std::string SourceCommit() {
  const std::string cmd = std::string("git -C '") + std::getenv("TESSEL_SOURCE_DIR") +
                          "' rev-parse --show-toplevel HEAD 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return "";
  }
  auto lines = Lines(out);
  if (lines.size() != 2 || fs::weakly_canonical(lines[0]) != fs::weakly_canonical(std::getenv("TESSEL_SOURCE_DIR")))
    return "";
  return lines[1].substr(0, 8);
}

TEST_F(HostTest, VersionPrintsOneLineWithTheBuiltCommit) {
  auto r = Run({"version"});
  EXPECT_TRUE(ExitedWith(r.status, 0)) << r.err;
  EXPECT_EQ(r.out, std::string(TESSEL_BUILD_VERSION) + " (git:" + TESSEL_BUILD_GITSHA + ")\n");
  // Stamped by the build from the sources, not a fixed text. (A commit made
  // after the last build fails here until the next build: the binary is
  // then indeed older than the sources.)
  const std::string head = SourceCommit();
  EXPECT_EQ(TESSEL_BUILD_GITSHA, head.empty() ? std::string("unknown") : head);
}

TEST_F(HostTest, HelpNamesEveryCommandFlagAndVariable) {
  const std::vector<std::string> config_env = {"TESSEL_LOGLEVEL", "TESSEL_LISTEN", "TESSEL_RUNTIME"};
  const std::vector<std::string> daemon_env = {"NAS_URL", "NAS_PASSWORD", "TESSEL_SYSROOT"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> parts;
  };
  std::vector<Case> cases = {
      {{"--help"},
       {"--loglevel", "log level", "--listen", "listen address of unix domain socket", "--runtime",
        "one of production or development", "Print the version number", "Run daemon", "Print the effective"}},
      {{"daemon", "--help"}, {"-d,--daemonize", "Run detached", "tessel.log", "/var/run/tessel.pid", "--listen"}},
      {{"env", "--help"}, {}},
  };
  for (auto* c : {&cases[0], &cases[1], &cases[2]}) c->parts.insert(c->parts.end(), config_env.begin(), config_env.end());
  for (auto* c : {&cases[0], &cases[1]}) c->parts.insert(c->parts.end(), daemon_env.begin(), daemon_env.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() == "--help" ? "tessel --help" : c.args.front() + " --help");
    auto r = Run(c.args);
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& part : c.parts) EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
  }
}

TEST_F(HostTest, WithoutSubCommandPrintsUsage) {
  auto r = Run({});
  EXPECT_TRUE(ExitedWith(r.status, 0)) << r.err;
  EXPECT_TRUE(Contains(r.out, "daemon")) << r.out;
  EXPECT_TRUE(Contains(r.out, "--listen")) << r.out;
}

TEST_F(HostTest, EnvPrintsSevenFieldsInOrder) {
  auto r = Run({"env"});
  EXPECT_TRUE(ExitedWith(r.status, 0)) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "LogLevel=error",
                              "Listen=/var/run/tessel.sock",
                              "Runtime=production",
                              std::string("Date=") + TESSEL_BUILD_DATE,
                              std::string("Time=") + TESSEL_BUILD_TIME,
                              std::string("Version=") + TESSEL_BUILD_VERSION,
                              std::string("Gitsha=") + TESSEL_BUILD_GITSHA,
                          }));
}

TEST_F(HostTest, PrintingCommandsFailWhenTheOutputCannotBeWritten) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"env"}, {"version"}, {"--help"}, {}}) {
    SCOPED_TRACE(args.empty() ? std::string("(no command)") : args.front());
    pid_t pid = e2e::Start(e2e::TesselBinary(), e2e::Launch{args, work_.path(), Env(), "/dev/full", work_ / "full.err"});
    auto status = e2e::Wait(pid, kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 1)) << *status;
    EXPECT_TRUE(Contains(e2e::ReadFile(work_ / "full.err"), "tessel: cannot write the output: No space left on device"))
        << e2e::ReadFile(work_ / "full.err");
  }
}

TEST_F(HostTest, FlagOverEnvironmentOverFileOverDefault) {
  struct Case {
    const char* name;
    const char* file;  // config.yaml, or nullptr
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* want_listen;
    const char* want_runtime;
  };
  const std::vector<Case> cases = {
      {"defaults", nullptr, {}, {"env"}, "/var/run/tessel.sock", "production"},
      {"file", "runtime: development\nlisten: /file.sock\n", {}, {"env"}, "/file.sock", "development"},
      {"environment over file", "runtime: development\nlisten: /file.sock\n",
       {{"TESSEL_LISTEN", "/env.sock"}}, {"env"}, "/env.sock", "development"},
      {"flag over environment", nullptr, {{"TESSEL_LISTEN", "/env.sock"}}, {"env", "--listen", "/flag.sock"},
       "/flag.sock", "production"},
      {"flag before the sub-command", "listen: /file.sock\n", {{"TESSEL_LISTEN", "/env.sock"}},
       {"--listen=/flag.sock", "env"}, "/flag.sock", "production"},
      {"environment runtime", nullptr, {{"TESSEL_RUNTIME", "development"}}, {"env"}, "/var/run/tessel.sock",
       "development"},
      // An empty value after "=" is a value: it must not swallow the sub-command.
      {"empty flag value before the sub-command", nullptr, {{"TESSEL_RUNTIME", "development"}},
       {"--runtime=", "env"}, "/var/run/tessel.sock", ""},
      {"empty flag value last", nullptr, {}, {"env", "--listen="}, "", "production"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(work_ / "config.yaml");
    if (tc.file) e2e::WriteFile(work_ / "config.yaml", tc.file);
    auto r = Run(tc.args, tc.env);
    ASSERT_TRUE(ExitedWith(r.status, 0)) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[1], std::string("Listen=") + tc.want_listen);
    EXPECT_EQ(lines[2], std::string("Runtime=") + tc.want_runtime);
  }
}

TEST_F(HostTest, DamagedConfigFileIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"not yaml", [](const std::string& p) { e2e::WriteFile(p, "runtime: [development\n\t:::"); }},
      {"a list", [](const std::string& p) { e2e::WriteFile(p, "- runtime\n- development\n"); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
      {"unreadable",
       [](const std::string& p) {
         e2e::WriteFile(p, "runtime: development\n");
         ::chmod(p.c_str(), 0);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (std::string(tc.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads it anyway
    const std::string path = work_ / "config.yaml";
    fs::remove_all(path);
    tc.make(path);
    auto r = Run({"env"}, {{"TESSEL_LISTEN", "/env.sock"}});
    EXPECT_TRUE(ExitedWith(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[1], "Listen=/env.sock");
    EXPECT_EQ(lines[2], "Runtime=production");
  }
}

TEST_F(HostTest, BadCommandLineExitsOneWithTheErrorOnceOnStderr) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--bogus", "version"}, "--bogus"},
      {{"nosuch"}, "nosuch"},
      {{"version", "extra"}, "extra"},
      {{"daemon", "--listen"}, "--listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = Run(c.args);
    EXPECT_TRUE(ExitedWith(r.status, 1)) << r.status;
    EXPECT_EQ(r.out, "");
    const std::string first = Lines(r.err).empty() ? "" : Lines(r.err)[0];
    EXPECT_TRUE(Contains(first, c.error)) << r.err;
    EXPECT_EQ(r.err.find(first), r.err.rfind(first)) << "printed twice:\n" << r.err;
  }
}

// Foreground: the daemon leads its own group here, so its SIGTERM to the group
// reaches itself too; it must stay ignored and the exit be orderly.
TEST_F(HostTest, ForegroundDaemonStopsOnEachStopSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = StartForeground();
    ASSERT_TRUE(WaitForLog(work_ / "fg.err", "msg=ready", pid)) << ForegroundLog();
    ::kill(pid, sig);
    auto status = e2e::Wait(pid, kExitWait);
    ASSERT_TRUE(status.has_value()) << ForegroundLog();
    EXPECT_TRUE(ExitedWith(*status, 0)) << "status " << *status << "\n" << ForegroundLog();
    const std::string log = ForegroundLog();
    size_t ready = log.find("msg=ready"), shutdown = log.find("msg=shutdown..."), bye = log.find("msg=bye bye");
    EXPECT_NE(bye, std::string::npos) << log;
    EXPECT_LT(ready, shutdown);
    EXPECT_LT(shutdown, bye);
  }
}

TEST_F(HostTest, LogLevelNamesAnyCaseAndUnknownMeansError) {
  struct Case {
    const char* level;
    bool info_lines;
  };
  for (const auto& tc : {Case{"DEBUG", true}, Case{"Info", true}, Case{"verbose", false}, Case{"warn", false}}) {
    SCOPED_TRACE(tc.level);
    fs::remove(Socket());
    pid_t pid = StartForeground({"--loglevel", tc.level});
    // The socket appears while the registry starts; a stop signal that comes
    // early waits, blocked, until the host takes it.
    e2e::Eventually([&] { return fs::exists(Socket()) || e2e::HasEnded(pid); }, kStartWait);
    ASSERT_TRUE(fs::exists(Socket())) << ForegroundLog();
    if (tc.info_lines) {
      ASSERT_TRUE(WaitForLog(work_ / "fg.err", "msg=ready", pid)) << ForegroundLog();
    }
    ::kill(pid, SIGTERM);
    auto status = e2e::Wait(pid, kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 0));
    EXPECT_EQ(Contains(ForegroundLog(), "msg=bye bye"), tc.info_lines) << ForegroundLog();
  }
}

// A daemon that does not lead its process group (started by a script) must
// not signal the group: the script outlives it and sees status 0.
TEST_F(HostTest, ForegroundDaemonInAScriptLeavesTheScriptAlive) {
  const std::string script =
      "\"$0\" daemon --loglevel info --listen \"$1\" 2>fg.err & echo $! > daemon.pid; wait $!; echo $? > daemon.rc";
  pid_t sh = e2e::Start("/bin/sh", e2e::Launch{{"-c", script, e2e::TesselBinary(), Socket()},
                                               work_.path(), Env(), work_ / "sh.out", work_ / "sh.err"});
  started_.push_back(sh);
  ASSERT_TRUE(WaitForLog(work_ / "fg.err", "msg=ready", sh)) << ForegroundLog();
  pid_t daemon = std::stoi(e2e::ReadFile(work_ / "daemon.pid"));
  started_.push_back(daemon);
  ::kill(daemon, SIGTERM);
  auto status = e2e::Wait(sh, kExitWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ExitedWith(*status, 0)) << "the script was signalled: status " << *status;
  EXPECT_EQ(e2e::ReadFile(work_ / "daemon.rc"), "0\n");
  EXPECT_TRUE(Contains(ForegroundLog(), "msg=bye bye"));
}

TEST_F(HostTest, DetachedDaemonHoldsItsPidFileAndEndsOnSigterm) {
  auto r = Run({"daemon", "-d", "--loglevel", "info", "--listen", Socket()});
  ASSERT_TRUE(ExitedWith(r.status, 0)) << r.err;

  // The PID file holds the copy's pid as soon as the launcher has returned.
  ASSERT_TRUE(fs::exists(PidFile()));
  EXPECT_EQ(fs::status(PidFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  pid_t pid = std::stoi(e2e::ReadFile(PidFile()));
  started_.push_back(pid);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "detached copy is running";
  EXPECT_EQ(::getsid(pid), pid) << "detached copy leads a new session";
  // The launcher says where the daemon went.
  EXPECT_EQ(r.out, "tessel daemon started in the background (pid " + std::to_string(pid) + "); log: " +
                       fs::canonical(work_.path()).string() + "/tessel.log, PID file: " + PidFile() + "\n");

  int fd = ::open(PidFile().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "PID file must be locked";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);

  const std::string log_path = work_ / "tessel.log";
  ASSERT_TRUE(WaitForLog(log_path, "msg=ready", pid)) << e2e::ReadFile(log_path);
  EXPECT_EQ(fs::status(log_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A second daemon finds the PID file locked.
  auto second = Run({"daemon", "-d", "--listen", work_ / "second.sock"});
  EXPECT_TRUE(ExitedWith(second.status, 1));
  EXPECT_TRUE(Contains(second.err, "failed to daemonize: ")) << second.err;
  EXPECT_EQ(std::stoi(e2e::ReadFile(PidFile())), pid);

  // Its subscription ends with the first signal, so its own SIGTERM to its
  // group ends it before "bye bye"; the PID file stays, unlocked.
  ::kill(pid, SIGTERM);
  auto status = e2e::Wait(pid, kExitWait);
  ASSERT_TRUE(status.has_value()) << e2e::ReadFile(log_path);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  const std::string log = e2e::ReadFile(log_path);
  EXPECT_TRUE(Contains(log, "msg=shutdown...")) << log;
  EXPECT_FALSE(Contains(log, "msg=bye bye")) << log;
  EXPECT_TRUE(fs::exists(PidFile()));
  fd = ::open(PidFile().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "lock ended with the process";
  ::close(fd);
}

// The working folder's log may be a link to another disk, made before the
// file there exists: the detached daemon creates that file through the link.
TEST_F(HostTest, DetachedDaemonLogsThroughALinkToAFileNotYetMade) {
  fs::create_directories(work_ / "disk");
  const std::string target = work_ / "disk/tessel.log";
  fs::create_symlink(target, work_ / "tessel.log");
  auto r = Run({"daemon", "-d", "--loglevel", "info", "--listen", Socket()});
  ASSERT_TRUE(ExitedWith(r.status, 0)) << r.err;
  pid_t pid = std::stoi(e2e::ReadFile(PidFile()));
  started_.push_back(pid);
  EXPECT_TRUE(WaitForLog(target, "msg=ready", pid)) << e2e::ReadFile(target);
  EXPECT_TRUE(fs::is_symlink(work_ / "tessel.log"));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(e2e::Wait(pid, kExitWait).has_value());
}

TEST_F(HostTest, DetachFailsWhenThePidFolderIsMissing) {
  fs::remove_all(work_ / "sysroot/var/run");
  auto r = Run({"daemon", "-d", "--listen", Socket()});
  EXPECT_TRUE(ExitedWith(r.status, 1));
  EXPECT_TRUE(Contains(r.err, "level=fatal msg=failed to daemonize: ")) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "tessel.log"));
}

// A parent that ignores SIGCHLD (some init scripts and supervisors do) hands
// that on through exec. The daemon must still learn how its NAS tools ended:
// the management login finds the NAS's web port through getcfg, and the tool
// call opens the caller's NAS session through util.
TEST(HostEnvironmentTest, ParentIgnoringSigchldLeavesTheNasToolsWorking) {
  e2e::ProductionDaemon d;
  e2e::ProductionDaemon::Options options;
  options.ignore_sigchld = true;
  ASSERT_EQ(d.Start(options), "");
  ASSERT_EQ(d.Connect(R"(["usergroup"])"), "");
  const auto a = d.Mcp("POST", "/mcp",
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_users","arguments":{}}})",
                       d.session());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Contains(a.body, R"(\"name\":\"admin\")")) << a.body;
  EXPECT_FALSE(Contains(a.body, "isError")) << a.body;
}

// A Stop that never returns delays the end by 10 s, not more. The hook that
// makes Stop hang exists only in sanitizer (test) builds.
TEST_F(HostTest, HangingStopDelaysTheExitByTenSeconds) {
#ifndef TESSEL_SANITIZE
  GTEST_SKIP() << "the hanging-Stop hook exists only in sanitizer builds";
#endif
  pid_t pid = StartForeground({}, {{"TESSEL_TEST_HANG_STOP", "1"}});
  ASSERT_TRUE(WaitForLog(work_ / "fg.err", "msg=ready", pid)) << ForegroundLog();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  auto status = e2e::Wait(pid, kExitWait);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(status.has_value()) << ForegroundLog();
  EXPECT_TRUE(ExitedWith(*status, 0)) << "status " << *status;
  EXPECT_TRUE(Contains(ForegroundLog(), "msg=bye bye"));
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s) << "the host waits 10 s; the rest is slack for a loaded machine";
}

}  // namespace
