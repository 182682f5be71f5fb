/*
 * Checks the /proc readers against small fake trees whose files are written, changed or removed
 * for each case. Two tables cover malformed system and process files and compare only the start of
 * each error message, since the rest may hold a temporary path or system text. Other tests pin the
 * exact values read, the fallbacks for the command name, the limits of the number parser and which
 * folders count as processes. One test reads the real /proc and finds its own process there.
 */
#include "service/zuveve/systemmonitor/procfs.h"

#include "service/zuveve/systemmonitor/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace systemmonitor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeProc;
using testing::FakeProcess;

// Maps success to an empty string, so a check can compare messages without first testing the
// pointer for null.
std::string Text(const errors::ErrorPtr& e) { return e ? e->Message() : ""; }

TEST(SystemStats, ReadsTheFourFiles) {
  FakeProc proc;
  // 10 + 20 + 30 + 40 + 50 + 60 + 70 = 280. The 80, 90 and 100 after them and the cpu0 line would
  // show up in the total if they were counted.
  proc.Write("stat", "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 1 1 1 1 1 1 1\nctxt 5\n");
  SystemStats s;
  ASSERT_EQ(GetSystemStats(proc.root(), &s), nullptr);
  EXPECT_EQ(s.TotalCPUTime, 280u);  // first seven counters only, per-core lines ignored
  // Only stat was rewritten; the values from here on are the ones FakeProc starts with and must
  // change together with it.
  EXPECT_EQ(s.TotalMemory, 16318480u);
  EXPECT_EQ(s.TotalCPUCores, 2);
  EXPECT_DOUBLE_EQ(s.LoadAvg1, 0.52);
  EXPECT_DOUBLE_EQ(s.LoadAvg5, 0.41);
  EXPECT_DOUBLE_EQ(s.LoadAvg15, 0.30);
}

TEST(SystemStats, FileContentsTable) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;  // nullptr: file removed
    const char* error;    // "" for success; else the start of the message
  };
  // Each row spoils one file of an otherwise valid tree. The rows with an empty error mark what is
  // tolerated: absent lines, an empty loadavg and a sum beyond 64 bits. A single number beyond 64
  // bits is an error.
  const Case cases[] = {
      {"stat short line", "stat", "cpu  1 2 3 4 5 6\n", "invalid format in /proc/stat"},
      {"stat not a number", "stat", "cpu  1 2 x 4 5 6 7 8\n", "parsing \"x\": invalid syntax"},
      {"stat negative", "stat", "cpu  1 2 -3 4 5 6 7 8\n", "parsing \"-3\": invalid syntax"},
      {"stat beyond 64 bits", "stat", "cpu  18446744073709551616 0 0 0 0 0 0 0\n",
       "parsing \"18446744073709551616\": value out of range"},
      {"stat sum saturates", "stat", "cpu  18446744073709551615 5 0 0 0 0 0 0\n", ""},
      {"stat without cpu line", "stat", "intr 1\n", ""},
      {"stat missing", "stat", nullptr, "open "},
      {"meminfo without MemTotal", "meminfo", "MemFree: 1 kB\n", ""},
      {"meminfo short line", "meminfo", "MemTotal:\n", "invalid format in /proc/meminfo"},
      {"meminfo bad number", "meminfo", "MemTotal: 12a kB\n", "parsing \"12a\": invalid syntax"},
      {"cpuinfo missing", "cpuinfo", nullptr, "open "},
      {"loadavg empty", "loadavg", "", ""},
      {"loadavg two fields", "loadavg", "0.1 0.2\n", "invalid format in /proc/loadavg"},
      {"loadavg blank first line", "loadavg", "\n0.1 0.2 0.3\n", "invalid format in /proc/loadavg"},
      {"loadavg bad 1", "loadavg", "x 0.2 0.3\n", "failed to parse 1-minute load average: parsing \"x\""},
      {"loadavg bad 5", "loadavg", "0.1 y 0.3\n", "failed to parse 5-minute load average: "},
      {"loadavg nan 15", "loadavg", "0.1 0.2 nan\n", "failed to parse 15-minute load average: "},
      {"loadavg huge", "loadavg", "1e999 0.2 0.3\n", "failed to parse 1-minute load average: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so no damage carries over to the next.
    FakeProc proc;
    if (c.content) {
      proc.Write(c.file, c.content);
    } else {
      std::filesystem::remove(proc.root() + "/" + c.file);
    }
    SystemStats s;
    auto err = GetSystemStats(proc.root(), &s);
    // Tested apart from the others because each message starts with the empty string, so
    // StartsWith would accept a failure.
    if (*c.error == '\0') {
      EXPECT_EQ(err, nullptr) << Text(err);
    } else {
      EXPECT_THAT(Text(err), StartsWith(c.error));
    }
  }
}

// The table above only checks that these inputs succeed; this test checks the values they leave
// behind.
TEST(SystemStats, SaturatedAndMissingValues) {
  FakeProc proc;
  proc.Write("stat", "cpu  18446744073709551615 5 0 0 0 0 0 0\n");
  proc.Write("meminfo", "MemFree: 1 kB\n");
  proc.Write("cpuinfo", "model name: x\n");
  proc.Write("loadavg", "");
  SystemStats s;
  ASSERT_EQ(GetSystemStats(proc.root(), &s), nullptr);
  // The second counter adds 5 to 2^64-1; a wrapped sum would be 4.
  EXPECT_EQ(s.TotalCPUTime, UINT64_MAX);
  EXPECT_EQ(s.TotalMemory, 0u);
  EXPECT_EQ(s.TotalCPUCores, 0);
  EXPECT_EQ(s.LoadAvg1, 0.0);
}

TEST(ProcessInfoTest, ReadsOneProcess) {
  struct Case {
    const char* name;
    FakeProcess p;
    std::string command;
    uint64_t cpu;
    uint64_t mem;
    uint64_t io;
    std::string bundlo;
  };
  // The lengths keep the embedded NULs; 23 ends right after "x y", so the last argument has no
  // closing NUL. The four times add up to 10 ticks, and 100 + 50 gives 150 bytes.
  FakeProcess plain{.pid = 42, .cmdline = std::string("/usr/bin/app\0--flag\0x y\0", 23), .name = "app",
                    .utime = 1, .stime = 2, .cutime = 3, .cstime = 4, .rss_kb = 2048, .rchar = 100,
                    .wchar = 50, .environ = std::string("A=1\0VELTRA_BUNDLO=Photo=Station\0B=2\0", 35)};
  FakeProcess odd_name = plain;
  // Searching for the first ')' would end the name too early and shift the fields, so the expected
  // 10 ticks hold only if the last one is used.
  odd_name.comm = "we ird) (name";  // blanks and parentheses in the stat name
  // One letter longer than the wanted variable; it must not be taken for it.
  odd_name.environ = std::string("VELTRA_BUNDLOX=1\0", 17);
  // Has neither a command line nor a resident size: the name comes from status, and memory is 0
  // without an error.
  FakeProcess kthread{.pid = 7, .cmdline = "", .name = "kworker/0:1", .utime = 9, .rss_kb = std::nullopt};
  FakeProcess blank_cmd = kthread;
  // The three bytes turn into three blanks and trim to nothing, so the status name is used here
  // too.
  blank_cmd.cmdline = std::string("\0 \0", 3);
  const Case cases[] = {
      {"plain", plain, "/usr/bin/app --flag x y", 10, 2048, 150, "Photo=Station"},
      {"name with blanks and parentheses", odd_name, "/usr/bin/app --flag x y", 10, 2048, 150, ""},
      {"kernel thread", kthread, "kworker/0:1", 9, 0, 0, ""},
      {"blank command line", blank_cmd, "kworker/0:1", 9, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.Set(c.p);
    ProcessInfo info;
    ASSERT_EQ(GetProcessInfo(proc.root(), c.p.pid, &info), nullptr);
    EXPECT_EQ(info.PID, c.p.pid);
    EXPECT_EQ(info.Command, c.command);
    EXPECT_EQ(info.CPUUsage, c.cpu);
    EXPECT_EQ(info.MemoryUsage, c.mem);
    EXPECT_EQ(info.IOUsage, c.io);
    EXPECT_EQ(info.BundloName, c.bundlo);
  }
}

TEST(ProcessInfoTest, CommandFallsBackToPID) {
  FakeProc proc;
  proc.Set({.pid = 9, .cmdline = "", .name = "x", .rss_kb = 1});
  // Replaces the status file that Set wrote, which is why the memory is 5 and not 1. The tab after
  // the label also shows that tabs separate fields.
  proc.Write("9/status", "State:\tS\nVmRSS:\t5 kB\n");  // no Name line
  ProcessInfo info;
  ASSERT_EQ(GetProcessInfo(proc.root(), 9, &info), nullptr);
  EXPECT_EQ(info.Command, "[PID 9]");
  EXPECT_EQ(info.MemoryUsage, 5u);
}

TEST(ProcessInfoTest, FailuresLeaveTheProcessOut) {
  struct Case {
    const char* name;
    const char* file;     // relative to the process folder
    const char* content;  // nullptr: removed
    const char* error;
  };
  // Each row breaks one file that GetProcessInfo requires. The short stat line has 14 fields after
  // the ')', one fewer than needed, and the line without ')' has nowhere to start counting.
  const Case cases[] = {
      {"io missing", "io", nullptr, "open "},
      {"io bad number", "io", "rchar: 1x\nwchar: 2\n", "parsing \"1x\": invalid syntax"},
      {"stat missing", "stat", nullptr, "open "},
      {"stat too short", "stat", "5 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 3\n", "invalid format in "},
      {"stat without name end", "stat", "5 a S 1 1 1 0 -1 0 0 0 0 0 1 2 3 4 5 6 7\n", "invalid format in "},
      {"stat negative child time", "stat", "5 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 -3 4 20 0\n",
       "parsing \"-3\": invalid syntax"},
      {"status missing", "status", nullptr, "open "},
      {"VmRSS beyond 64 bits", "status", "Name: a\nVmRSS: 99999999999999999999 kB\n", "parsing "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    // A complete process first, so the one change below is the only possible cause of the failure.
    proc.Set({.pid = 5, .cmdline = "a", .rss_kb = 1});
    std::string path = proc.root() + "/5/" + c.file;
    if (c.content) {
      proc.Write(std::string("5/") + c.file, c.content);
    } else {
      std::filesystem::remove(path);
    }
    ProcessInfo info;
    EXPECT_THAT(Text(GetProcessInfo(proc.root(), 5, &info)), StartsWith(c.error));
  }
}

TEST(ProcessInfoTest, MissingProcess) {
  FakeProc proc;
  ProcessInfo info;
  // The folder itself is absent, so the message names the PID and not one of its files.
  EXPECT_EQ(Text(GetProcessInfo(proc.root(), 77, &info)), "process with PID 77 does not exist");
}

TEST(TraverseProcesses, KeepsReadableNumericFolders) {
  FakeProc proc;
  proc.Set({.pid = 1, .cmdline = "init", .rss_kb = 10});
  proc.Set({.pid = 200, .cmdline = "daemon", .rss_kb = 20});
  // Numeric and a folder, but without io it cannot be read; it is left out and the call still
  // succeeds.
  proc.Set({.pid = 300, .cmdline = "private", .rss_kb = 30, .has_io = false});
  proc.Write("self/stat", "x");            // not numeric
  proc.Write("400", "a file, not a folder");  // numeric but no folder
  // Above 2147483647, the largest PID accepted.
  std::filesystem::create_directories(proc.root() + "/99999999999");  // beyond any PID
  std::vector<ProcessInfo> list;
  ASSERT_EQ(TraverseProcessUsages(proc.root(), &list), nullptr);
  std::vector<int64_t> pids;
  for (const auto& p : list) pids.push_back(p.PID);
  // Directory order is not fixed, so the list is sorted before comparing.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int64_t>{1, 200}));
}

// A root that cannot be opened fails the whole call, unlike a single process that cannot be read.
TEST(TraverseProcesses, MissingRoot) {
  std::vector<ProcessInfo> list;
  EXPECT_THAT(Text(TraverseProcessUsages("/nonexistent-proc-root", &list)),
              StartsWith("failed to open /proc directory: "));
}

TEST(RealProc, ReadsThisMachine) {
  SystemStats s;
  ASSERT_EQ(GetSystemStats("/proc", &s), nullptr);
  EXPECT_GT(s.TotalCPUTime, 0u);
  EXPECT_GT(s.TotalMemory, 0u);
  EXPECT_GE(s.TotalCPUCores, 1);

  std::vector<ProcessInfo> list;
  ASSERT_EQ(TraverseProcessUsages("/proc", &list), nullptr);
  // A process can read its own io file, so it must be in the list whatever user runs the test.
  auto self = std::find_if(list.begin(), list.end(), [](const ProcessInfo& p) { return p.PID == ::getpid(); });
  // ASSERT, because the lines below dereference the iterator.
  ASSERT_NE(self, list.end());
  // Relies on the name of the test program; renaming the binary means changing this text.
  EXPECT_THAT(self->Command, HasSubstr("systemmonitor_test"));
  EXPECT_GT(self->MemoryUsage, 0u);
  // Reading the files of /proc already went through read calls, so the count cannot be zero.
  EXPECT_GT(self->IOUsage, 0u);
}

TEST(ParseUint64Test, Table) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  };
  // The two long numbers are 2^64-1, the largest that fits, and 2^64, the first that does not. The
  // others show that signs, blanks, prefixes and empty text are refused, not skipped.
  const Case cases[] = {{"0", 0},          {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt}, {"", std::nullopt},
                        {"+1", std::nullopt}, {"-1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}};
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(ParseUint64(c.in, &why), c.want) << c.in;
  }
}

}  // namespace
}  // namespace systemmonitor
