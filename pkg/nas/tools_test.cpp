/*
 * Runs small shell scripts through RunTool and checks what comes back: output, exit status,
 * time-outs, and the signal and descriptor state the child starts with. The later tests point
 * TESSEL_SYSROOT at a throwaway root whose getcfg appends each call to a log, so they can check
 * both the values looked up and how often the tool ran. TempDir and ScopedEnv undo their changes
 * at scope end, which keeps one test's files and environment out of the next. Several tests end by
 * checking that the process has no child left, so a test must not leave a process of its own
 * behind.
 */
#include "pkg/nas/tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <thread>

namespace nas {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so the template must be a writable
    // string and path_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "nas-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing, so the script must be closed before a test runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. An empty old_
    // means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive the object;
  // the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it collects a zombie;
// ECHILD comes back only when there is no child at all. So a tool that was killed but not reaped
// also fails the check. The call covers the whole process, not just the last tool.
bool NoChildLeft() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunTool, Runs) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    int exit_status;
    std::string output;
  };
  const Case cases[] = {
      {"arguments reach the child one by one, blanks and all",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"System", "Web Access Port", "", "a\"b'c", "x\ny", "$HOME", "*"},
       0,
       "[System][Web Access Port][][a\"b'c][x\ny][$HOME][*]"},
      {"standard output and error in the order written", "echo out1; echo err1 >&2; echo out2; echo err2 >&2", {}, 0,
       "out1\nerr1\nout2\nerr2\n"},
      {"exit status", "echo bye; exit 3", {}, 3, "bye\n"},
      {"standard input is empty", "cat; echo done", {}, 0, "done\n"},
      {"argv[0] is the path", "case $0 in */tool-argv0) echo yes;; *) echo no;; esac", {}, 0, "yes\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Script(c.name == std::string("argv[0] is the path") ? "tool-argv0" : "t" + std::to_string(n++),
                                  c.script);
    ToolResult r = RunTool(path, c.args, seconds(60));
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.ok(), c.exit_status == 0);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunTool, ProgramsThatCannotStart) {
  TempDir dir;
  std::string not_exec = dir.path() + "/plain";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);
  // Three ways for exec to fail: no such file, a file without an execute bit, and a directory.
  for (const std::string& path : {dir.path() + "/missing", not_exec, dir.path()}) {
    SCOPED_TRACE(path);
    ToolResult r = RunTool(path, {"x"}, seconds(10));
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    // -1 lies outside the 0 to 255 of real exit codes, so it cannot be mistaken for a result of
    // the tool.
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_TRUE(NoChildLeft());
}

// True once the process is gone or only a zombie waiting for its reaper.
bool Dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // For a process that is gone the open fails and the iterators yield nothing, leaving the string
  // empty.
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return true;
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or ')', hence the search from the end. In "42 (sleep) Z 1" the last ')' is at 9 and the state
  // at 11.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(RunTool, TimeOutKillsTheToolAndWhatItStarted) {
  TempDir dir;
  // The shell waits for a sleep that it started: killing the shell alone
  // would leave the sleep running.
  std::string pidfile = dir.path() + "/sleep.pid";
  // The shell stays in wait until the time-out, and "never" would show up in the output if it
  // outlived its sleep.
  std::string path = dir.Script("slow", "echo started; sleep 60 & echo $! > '" + pidfile + "'; wait; echo never");
  auto t0 = std::chrono::steady_clock::now();
  ToolResult r = RunTool(path, {}, milliseconds(500));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output, "started\n");
  // The sleep inherits the tool's output, so a runner that waited for that output to close would
  // take 60 seconds. 30 tells the two apart and still leaves room for a slow machine.
  EXPECT_LT(took, seconds(30));
  EXPECT_TRUE(NoChildLeft());

  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  // Without this stop a pid of 0 would let the test pass for nothing: /proc/0/stat does not exist,
  // so Dead(0) is true.
  ASSERT_GT(sleeper, 0);
  // The sleep is the shell's child, not ours, so waitpid cannot report on it and /proc is polled.
  // At most 30 seconds for the run plus 20 here stays below 60, so the sleep cannot pass by ending
  // on its own.
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!Dead(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(Dead(sleeper)) << "the tool's own child outlived the time-out";
}

// At the daemon's exit every tool still running ends with what it started,
// long before its own time-out.
TEST(RunTool, KillRunningToolsEndsToolsStillRunning) {
  TempDir dir;
  std::string pidfile = dir.path() + "/sleep.pid";
  std::string path = dir.Script("hung", "sleep 60 & echo $! > '" + pidfile + "'; echo started; wait");
  ToolResult r;
  // r is written on the runner thread and read here only after join, which orders the two.
  std::thread runner([&] { r = RunTool(path, {}, seconds(120)); });
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(100));  // the pid is written before it is read
  auto t0 = std::chrono::steady_clock::now();
  KillRunningTools();
  runner.join();
  // Below both the 60 seconds of the sleep and the 120 of the time-out, so only the kill can
  // explain an end this early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(NoChildLeft());
  pid_t sleeper = 0;
  std::ifstream(pidfile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  while (!Dead(sleeper) && std::chrono::steady_clock::now() < deadline + seconds(20)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(Dead(sleeper)) << "the tool's own child outlived the kill";
  // Nothing is left to kill, and later tools run as before.
  KillRunningTools();
  EXPECT_TRUE(RunTool("/bin/true", {}, seconds(10)).ok());
}

TEST(RunTool, ToolThatClosesItsOutputButKeepsRunningStillTimesOut) {
  TempDir dir;
  // Once the shell has redirected both streams, the reading side sees end of file while the tool
  // still runs. End of output must therefore not be taken for the end of the tool.
  std::string path = dir.Script("closer", "exec >/dev/null 2>&1; sleep 60");
  ToolResult r = RunTool(path, {}, milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunTool, OutputIsCappedWhileTheToolRunsToTheEnd) {
  TempDir dir;
  // 3,000,000 bytes is well past the cap of 1,048,576. If reading stopped at the cap, head would
  // block on a full pipe until the time-out, so the excess has to be read and dropped.
  std::string path = dir.Script("big", "head -c 3000000 /dev/zero; echo tail >&2");
  ToolResult r = RunTool(path, {}, seconds(60), 1 << 20);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output.size(), size_t{1} << 20);
}

TEST(RunTool, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  TempDir dir;
  // The shell reports its own mask and ignored set with builtins only: while
  // a child it started runs, the shell may still have every signal blocked
  // (around its vfork), so a grep of /proc/$$/status can see that mask.
  std::string path = dir.Script(
      "sigs", "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done < /proc/$$/status");
  // A blocked mask and ignored signals both survive fork and exec, so the child would inherit what
  // is set here unless it is reset before the tool starts.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ign{}, old_usr2{}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old_usr2);
  sigaction(SIGPIPE, &ign, &old_pipe);

  ToolResult r = RunTool(path, {}, seconds(60));

  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // changed signal state to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(r.ok()) << r.error << r.output;
  std::istringstream in(r.output);
  std::string line;
  // Starting with all bits set makes the checks fail if the script printed no such line.
  unsigned long long blk = ~0ULL, ign_bits = ~0ULL;
  while (std::getline(in, line)) {
    // The label is 7 characters long; stoull skips the tab after it and reads the rest as hex.
    if (line.rfind("SigBlk:", 0) == 0) blk = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ign_bits = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_EQ(blk, 0u) << r.output;
  // Signal n is bit n-1 of the mask: SIGPIPE, 13, is 0x1000. Just the two signals ignored above
  // are checked, as others may be ignored for reasons outside this test.
  EXPECT_EQ(ign_bits & (1ULL << (SIGUSR2 - 1)), 0u) << r.output;
  EXPECT_EQ(ign_bits & (1ULL << (SIGPIPE - 1)), 0u) << r.output;
}

TEST(RunTool, NoDescriptorLeaksToTheChild) {
  TempDir dir;
  // Descriptors opened without close-on-exec, as careless code elsewhere in
  // the process might leave them.
  // High numbers, clear of the descriptors the shell opens for itself.
  int tmp = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(tmp, 0);
  // A descriptor made by dup2 has close-on-exec off, so 57 and 83 would reach the tool if nothing
  // closed them.
  ASSERT_EQ(::dup2(tmp, 57), 57);
  ASSERT_EQ(::dup2(tmp, 83), 83);
  ::close(tmp);
  std::string path = dir.Script("fds", "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done");
  ToolResult r = RunTool(path, {}, seconds(60));
  ::close(57);
  ::close(83);
  ASSERT_TRUE(r.ok()) << r.error;
  std::istringstream in(r.output);
  std::string fd;
  std::vector<std::string> fds;
  while (std::getline(in, fd)) fds.push_back(fd);
  for (const auto& f : fds) {
    EXPECT_NE(f, "57") << r.output;
    EXPECT_NE(f, "83") << r.output;
  }
  // Finding 0, 1 and 2 proves the listing worked; an empty one would pass the loop above. Other
  // numbers are allowed, since the shell may hold descriptors of its own.
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  EXPECT_NE(std::find(fds.begin(), fds.end(), "1"), fds.end());
  EXPECT_NE(std::find(fds.begin(), fds.end(), "2"), fds.end());
}

TEST(SysPath, FollowsTheEnvironmentOnEveryCall) {
  struct Case {
    const char* root;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "/sbin/getcfg"},
      {"", "/sbin/getcfg"},
      {"/tmp/root", "/tmp/root/sbin/getcfg"},
      {"/tmp/root/", "/tmp/root/sbin/getcfg"},
  };
  for (const auto& c : cases) {
    // Set and restored once per row within one process, so a root remembered from the first call
    // would fail at "/tmp/root".
    ScopedEnv env("TESSEL_SYSROOT", c.root);
    EXPECT_EQ(SysPath("/sbin/getcfg"), c.want) << (c.root ? c.root : "(unset)");
  }
}

TEST(TrimSpace, Table) {
  EXPECT_EQ(TrimSpace(" \t8080\r\n"), "8080");
  EXPECT_EQ(TrimSpace("\n"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

// ---- getcfg lookups against the stand-in of tests/doubles

std::vector<std::vector<std::string>> RecordedCalls(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::vector<std::string>> calls;
  size_t pos = 0;
  // A record ends with \x1e\n and its fields are split by \x1f. For "getcfg\x1fSystem\x1e\n" end
  // is 13, the fields are getcfg and System, and pos moves to 15. A log that does not exist yet
  // reads as empty and gives no calls.
  for (size_t end; (end = all.find("\x1e\n", pos)) != std::string::npos; pos = end + 2) {
    std::vector<std::string> fields;
    std::string rec = all.substr(pos, end - pos);
    size_t start = 0;
    for (size_t us; (us = rec.find('\x1f', start)) != std::string::npos; start = us + 1) {
      fields.push_back(rec.substr(start, us - start));
    }
    // The last field has no separator after it; adding it here also keeps an empty last argument.
    fields.push_back(rec.substr(start));
    calls.push_back(fields);
  }
  return calls;
}

class GetcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("TESSEL_SOURCE_DIR");
    // A fatal failure in SetUp makes gtest skip the test body, so no lookup runs without the
    // prepared root.
    ASSERT_NE(src, nullptr) << "run through ctest";
    root_ = dir_.path() + "/root";
    ToolResult r = RunTool("/bin/sh", {std::string(src) + "/tests/doubles/make-sysroot.sh", root_}, seconds(60));
    ASSERT_TRUE(r.ok()) << r.error << r.output;
    env_.emplace("TESSEL_SYSROOT", root_.c_str());
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }

  TempDir dir_;
  std::string root_;
  // Optional because the root is known only in SetUp. Declared last, it is destroyed first, so the
  // variable is restored before dir_ removes the folder it names.
  std::optional<ScopedEnv> env_;
};

TEST_F(GetcfgTest, Lookups) {
  struct Case {
    const char* name;
    std::string conf;     // etc/config/Ostrel.conf
    std::string out;      // standin/getcfg.out ("" = none)
    bool fail;            // standin/getcfg.fail
    int web_port;
    bool force_ssl;
    int stunnel_port;
  };
  // Text in `out` answers all three lookups alike: " 1 \n" is port 1, force SSL on and stunnel
  // port 1. 70000 is above 65535, the highest port.
  const Case cases[] = {
      {"absent settings give the defaults", "", "", false, 8080, false, 443},
      {"configured values", "System|Web Access Port|9090\nSystem|Force SSL|1\nStunnel|Port|8443\n", "", false, 9090,
       true, 8443},
      {"white space around the output", "", " 1 \n", false, 1, true, 1},
      {"force ssl other than 1", "System|Force SSL|yes\n", "", false, 8080, false, 443},
      {"failing tool gives the defaults", "System|Web Access Port|9090\nSystem|Force SSL|1\n", "", true, 8080, false,
       443},
      {"failing tool with output still gives the defaults", "", "1\n", true, 8080, false, 443},
      {"non-numeric port gives the default", "", "abc\n", false, 8080, false, 443},
      {"port out of range gives the default", "", "70000\n", false, 8080, false, 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("etc/config/Ostrel.conf", c.conf);
    // The rows share one root, so the previous row's files must go first; removing an absent file
    // is no error.
    fs::remove(root_ + "/standin/getcfg.out");
    fs::remove(root_ + "/standin/getcfg.fail");
    if (!c.out.empty()) Write("standin/getcfg.out", c.out);
    if (c.fail) Write("standin/getcfg.fail", "1\n");
    EXPECT_EQ(WebAccessPort(), c.web_port);
    EXPECT_EQ(ForceSSL(), c.force_ssl);
    EXPECT_EQ(StunnelPort(), c.stunnel_port);
  }
}

TEST_F(GetcfgTest, ArgumentListsAsTheNasExpects) {
  WebAccessPort();
  ForceSSL();
  StunnelPort();
  auto calls = RecordedCalls(root_ + "/standin.log");
  std::vector<std::vector<std::string>> want = {
      {"getcfg", "System", "Web Access Port", "-d", "8080"},
      {"getcfg", "System", "Force SSL", "-d", "0"},
      {"getcfg", "Stunnel", "Port", "-d", "443"},
  };
  EXPECT_EQ(calls, want);
}

TEST_F(GetcfgTest, MissingToolGivesTheDefaults) {
  // With no tool to apply the -d argument, the default has to come from the caller's side.
  fs::remove(root_ + "/sbin/getcfg");
  EXPECT_EQ(WebAccessPort(), 8080);
  EXPECT_FALSE(ForceSSL());
  EXPECT_EQ(StunnelPort(), 443);
  EXPECT_EQ(GetCfg("Any", "Key", "dflt"), "dflt");
}

// getcfg runs again only after the configuration or the tool changed; each
// step starts from the state the previous one left.
TEST_F(GetcfgTest, WebInterfaceIsLookedUpAgainOnlyAfterAChange) {
  struct Step {
    const char* name;
    std::function<void()> change;
    WebInterface want;
    bool runs_getcfg;
  };
  const std::string conf = root_ + "/etc/config/Ostrel.conf";
  const Step steps[] = {
      {"first look", [] {}, {false, 8080}, true},
      {"nothing changed", [] {}, {false, 8080}, false},
      {"configuration written",
       [&] { std::ofstream(conf, std::ios::app) << "System|Web Access Port|9090\n"; }, {false, 9090}, true},
      {"still unchanged", [] {}, {false, 9090}, false},
      {"configuration replaced",
       [&] {
         // Written beside the old file and renamed over it, so the path then names a different
         // file. With Force SSL on, the wanted port is the Stunnel one.
         std::ofstream(conf + ".new") << "System|Force SSL|1\nStunnel|Port|8443\n";
         fs::rename(conf + ".new", conf);
       },
       {true, 8443}, true},
      {"configuration removed", [&] { fs::remove(conf); }, {false, 8080}, true},
      {"tool replaced",
       [&] {
         // The new configuration is written and looked up first, which leaves the replaced tool as
         // the one change the step checks.
         std::ofstream(conf) << "System|Web Access Port|7070\n";
         (void)CurrentWebInterface();
         fs::copy_file(root_ + "/sbin/getcfg", root_ + "/sbin/getcfg.new");
         fs::rename(root_ + "/sbin/getcfg.new", root_ + "/sbin/getcfg");
       },
       {false, 7070}, true},
      // The default that stands in for a failed run is not kept once getcfg
      // answers again.
      {"configuration written while getcfg fails",
       [&] {
         // 6060 is configured, yet the failing tool must yield 8080. The next step removes just
         // this marker, so a kept 8080 would show there.
         Write("standin/getcfg.fail", "1\n");
         std::ofstream(conf) << "System|Web Access Port|6060\n";
       },
       {false, 8080}, true},
      {"getcfg answers again", [&] { fs::remove(root_ + "/standin/getcfg.fail"); }, {false, 6060}, true},
      {"and is remembered", [] {}, {false, 6060}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Counted after the change, because a change may itself run getcfg, as "tool replaced" does.
    // KnownWebInterface must then be asked before CurrentWebInterface, whose lookup would fill in
    // the answer.
    size_t before = RecordedCalls(root_ + "/standin.log").size();
    // Known without a lookup exactly when none is needed.
    EXPECT_EQ(KnownWebInterface().has_value(), !step.runs_getcfg);
    EXPECT_EQ(CurrentWebInterface(), step.want);
    EXPECT_EQ(RecordedCalls(root_ + "/standin.log").size() > before, step.runs_getcfg);
    if (fs::exists(root_ + "/standin/getcfg.fail")) {
      EXPECT_EQ(KnownWebInterface(), std::nullopt);
    } else {
      EXPECT_EQ(KnownWebInterface(), std::optional<WebInterface>(step.want));
    }
  }
}

// Callers that waited through a computation in which getcfg failed (here
// slowly, as a hung one ends at its time-out) take its answer instead of
// each running getcfg again in turn; a later caller asks again.
TEST_F(GetcfgTest, WaitersShareAFailedLookup) {
  const std::string tool = root_ + "/sbin/getcfg";
  fs::rename(tool, tool + ".orig");
  std::ofstream(tool) << "#!/bin/sh\n'" << tool << ".orig' \"$@\" >/dev/null\nsleep 1\nexit 1\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<WebInterface> got(4);
  for (size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = CurrentWebInterface(); });
  for (auto& t : callers) t.join();
  for (const auto& w : got) EXPECT_EQ(w, (WebInterface{false, 8080}));
  EXPECT_EQ(RecordedCalls(root_ + "/standin.log").size(), 2u);  // Force SSL, then the port
  EXPECT_EQ(CurrentWebInterface(), (WebInterface{false, 8080}));
  // Two more runs on top of the first two: the failed answer was shared with the waiters but not
  // remembered.
  EXPECT_EQ(RecordedCalls(root_ + "/standin.log").size(), 4u);
}

}  // namespace
}  // namespace nas
