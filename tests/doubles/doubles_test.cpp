// The NAS tool stand-ins: what they record, how they are told to fail, and
// what they answer.
#include "tests/doubles/doubles.h"

#include "pkg/nas/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace doubles {
namespace {

using std::chrono::seconds;

TEST(Standins, RecordEveryArgumentIntact) {
  Sysroot root;
  root.Export();
  const std::vector<std::string> notify_args = {"send", "-A", "W782", "-C", "C001", "-p", "10.0.0.5", "-u", "admin",
                                                "-M", "1", "-t", "3", "-l", "info", "[%s] Credential %s created",
                                                "Corvel", "c1", "", "two\nlines", "back\\slash \"q\""};
  nas::ToolResult r = nas::RunTool(nas::SysPath(nas::kNotifyPath), notify_args, seconds(60));
  ASSERT_TRUE(r.ok()) << r.error << r.output;
  r = nas::RunTool(nas::SysPath(nas::kGetcfgPath), {"System", "Web Access Port", "-d", "8080"}, seconds(60));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "8080\n");

  std::vector<StandinCall> want = {{"notify", notify_args}, {"getcfg", {"System", "Web Access Port", "-d", "8080"}}};
  EXPECT_EQ(root.Calls(), want);
}

TEST(Standins, ControlFiles) {
  Sysroot root;
  root.Export();
  root.SetConfig("System", "Web Access Port", "9090");
  root.SetConfig("System", "Server Name", "a|b c");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string tool;
    std::vector<std::string> args;
    int exit_status;
    std::string output;
  };
  const Case cases[] = {
      {"getcfg answers from its table", [] {}, "/sbin/getcfg", {"System", "Web Access Port", "-d", "8080"}, 0, "9090\n"},
      {"a value may hold the separator", [] {}, "/sbin/getcfg", {"System", "Server Name"}, 0, "a|b c\n"},
      {"getcfg prints the default when absent", [] {}, "/sbin/getcfg", {"System", "Force SSL", "-d", "0"}, 0, "0\n"},
      {"getcfg without default fails when absent", [] {}, "/sbin/getcfg", {"Nope", "Key"}, 1, ""},
      {"fail file", [&] { root.Fail("getcfg"); }, "/sbin/getcfg", {"System", "Web Access Port", "-d", "8080"}, 1, ""},
      {"fail file with a status", [&] { root.Fail("notify", 7); }, "/usr/local/sbin/notify", {"send"}, 7, ""},
      {"out file replaces the answer", [&] { root.Output("getcfg", "x y\n"); }, "/sbin/getcfg",
       {"System", "Web Access Port", "-d", "8080"}, 0, "x y\n"},
      {"notify prints nothing by default", [] {}, "/usr/local/sbin/notify", {"send"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Reset("getcfg");
    root.Reset("notify");
    c.setup();
    nas::ToolResult r = nas::RunTool(nas::SysPath(c.tool), c.args, seconds(60));
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(Standins, UtilHandsOutSessionsTheFakeNasKnows) {
  Sysroot root;
  root.Export();
  const std::string util = UtilStandinPath();
  nas::ToolResult a = nas::RunTool(util, {"add", "admin", "Corvel", ""}, seconds(60));
  nas::ToolResult b = nas::RunTool(util, {"add", "bob", "Corvel", ""}, seconds(60));
  ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
  // The whole output is the id: no line feed, fresh each time.
  EXPECT_EQ(a.output.size(), 24u);
  EXPECT_EQ(a.output.find_first_not_of("0123456789abcdef"), std::string::npos) << a.output;
  EXPECT_NE(a.output, b.output);

  auto sessions = [&] {
    std::ifstream in(root.SessionsPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(sessions(), a.output + "\tadmin\n" + b.output + "\tbob\n");
  nas::ToolResult rm = nas::RunTool(util, {"remove", a.output}, seconds(60));
  EXPECT_TRUE(rm.ok()) << rm.error;
  EXPECT_EQ(rm.output, "");
  EXPECT_EQ(sessions(), b.output + "\tbob\n");

  root.Fail("util");
  nas::ToolResult failed = nas::RunTool(util, {"add", "admin", "Corvel", ""}, seconds(60));
  EXPECT_EQ(failed.exit_status, 1);
  root.Reset("util");
  root.Output("util", "fixedsid");
  nas::ToolResult fixed = nas::RunTool(util, {"add", "admin", "Corvel", ""}, seconds(60));
  EXPECT_EQ(fixed.output, "fixedsid");

  auto calls = root.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (StandinCall{"util", {"add", "admin", "Corvel", ""}}));
  EXPECT_EQ(calls[2], (StandinCall{"util", {"remove", a.output}}));
}

TEST(Standins, SysrootLayout) {
  std::string path;
  {
    Sysroot root;
    path = root.path();
    namespace fs = std::filesystem;
    for (const char* f : {"/sbin/getcfg", "/usr/local/sbin/notify"}) {
      EXPECT_TRUE(fs::is_regular_file(path + f)) << f;
      EXPECT_NE(fs::status(path + f).permissions() & fs::perms::owner_exec, fs::perms::none) << f;
    }
    EXPECT_TRUE(fs::is_directory(path + "/etc/config"));
    EXPECT_TRUE(fs::is_directory(path + "/var/run"));
    EXPECT_TRUE(ReadStandinRecord(root.RecordPath()).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace doubles
