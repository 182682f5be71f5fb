// The agent program as its host starts it: flags, environment, the
// configuration home, the log file, and signals.
#include "config/build_stamp.h"
#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "tests/support/agent.h"
#include "tests/support/certs.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TempDir = support::ScratchDir;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the program with pipes on its standard streams.
class Agent {
 public:
  // `blocked`: signals the program inherits blocked, as from a host that
  // starts it from a thread which blocks them.
  Agent(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& cwd, const std::vector<int>& blocked = {}, bool close_input = false) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t mask;
      sigemptyset(&mask);
      for (int sig : blocked) sigaddset(&mask, sig);
      ::sigprocmask(SIG_BLOCK, &mask, nullptr);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (close_input) ::close(0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::unsetenv("BRIMLET_CONFIGHOME");
      ::unsetenv("BRIMLET_DEBUG");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }

  // Reads standard output up to the next line feed.
  std::string ReadLine(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      out_buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the exit; -1 when it did not end in time. Collects the rest
  // of standard output and standard error.
  int Wait(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        Drain(out_, &out_buf_);
        Drain(err_, &err_buf_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_buf_; }
  const std::string& err() const { return err_buf_; }

 private:
  static void Drain(int fd, std::string* into) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

TEST(BrimletTest, FlagsEnvironmentAndEmptyHome) {
  TempDir env_home, flag_home, cwd;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string log_in;  // the home that must hold tesselagent.log ("" = none)
  };
  const std::vector<Case> cases = {
      {"unknown flag", {"--no-such-flag"}, {}, -2, ""},
      // Homes without daemon folders: nothing to serve is a failed start.
      {"environment names the home", {}, {{"BRIMLET_CONFIGHOME", env_home.path()}}, 1, env_home.path()},
      {"the flag wins over the environment",
       {"--confighome", flag_home.path(), "--debug"},
       {{"BRIMLET_CONFIGHOME", env_home.path()}},
       1,
       flag_home.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(env_home.path()) / "tesselagent.log");
    fs::remove(fs::path(flag_home.path()) / "tesselagent.log");
    Agent agent(BRIMLET_PATH, c.args, c.env, cwd.path());
    int status = agent.Wait();
    if (c.status == -2) {
      EXPECT_NE(status, 0);
      EXPECT_NE(agent.err().find("--confighome"), std::string::npos) << agent.err();  // the usage
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(agent.out(), "");
    for (const auto& home : {env_home.path(), flag_home.path()}) {
      const fs::path log = fs::path(home) / "tesselagent.log";
      if (home == c.log_in) {
        EXPECT_NE(Slurp(log).find("no valid configurations found"), std::string::npos) << Slurp(log);
      } else {
        EXPECT_FALSE(fs::exists(log)) << log;
      }
    }
  }
}

// What the host shows of a start that fails is standard error, and it takes
// a status of 0 for success: every failure must reach both.
TEST(BrimletTest, StartUpFailuresReachStandardErrorAndTheStatus) {
  mcpproxy::testing::FakeDaemon up("up");
  up.Start();
  // A port that refuses connections: a daemon's, stopped again.
  mcpproxy::testing::FakeDaemon gone("gone");
  gone.Start();
  const std::string gone_url = gone.Url();
  gone.Stop();

  TempDir cwd;
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> setup;
    std::vector<std::string> args;  // "{home}" stands for the home folder
    int status;
    std::vector<std::string> err;  // parts standard error must hold
  };
  const std::vector<Case> cases = {
      {"--confighome names no folder", nullptr, {"--confighome", "{home}/missing"}, 1,
       {"level=error", "configuration home {home}/missing: no such folder"}},
      {"--confighome names a file",
       [](const std::string& h) { std::ofstream(h + "/file") << "x"; },
       {"--confighome", "{home}/file"},
       1,
       {"configuration home {home}/file: not a folder"}},
      {"no daemon folder", nullptr, {"--confighome", "{home}"}, 1, {"no valid configurations found"}},
      {"certificate missing",
       [](const std::string& h) { mcpproxy::testing::WriteFolder(h, "nas1", "nas1", "https://127.0.0.1:1"); },
       {"--confighome", "{home}"},
       1,
       {"{home}/nas1: error reading CA certificate: open {home}/nas1/ca.cert", "no valid configurations found"}},
      {"daemon refuses the connection",
       [&](const std::string& h) { mcpproxy::testing::WriteFolder(h, "nas1", "down", gone_url); },
       {"--confighome", "{home}"},
       1,
       {"Failed to start client down ({home}/nas1)", "no valid configurations found"}},
      {"a broken folder beside a usable one",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/broken");
         std::ofstream(h + "/broken/config.json") << "not json";
         mcpproxy::testing::WriteFolder(h, "good", "good", up.Url());
       },
       {"--confighome", "{home}"},
       0,
       {"Skipping {home}/broken: failed to parse config.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.path());
      return text;
    };
    if (c.setup) c.setup(home.path());
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    Agent agent(BRIMLET_PATH, args, {}, cwd.path());
    if (c.status == 0) {
      // It serves: the usable daemon answers, and the input's end is a
      // normal end.
      agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_managed_nas"}})");
      EXPECT_NE(agent.ReadLine().find(R"(\"name\":\"good\")"), std::string::npos);
      agent.CloseInput();
    }
    EXPECT_EQ(agent.Wait(), c.status) << agent.err();
    for (const auto& part : c.err) EXPECT_NE(agent.err().find(fill(part)), std::string::npos) << agent.err();
    EXPECT_EQ(agent.out(), "");  // only whole JSON-RPC lines go there
    EXPECT_FALSE(fs::exists(fs::path(cwd.path()) / "tesselagent.log"));
  }
}

TEST(BrimletTest, HelpAndVersion) {
  TempDir cwd;
  Agent help(BRIMLET_PATH, {"--help"}, {}, cwd.path());
  EXPECT_EQ(help.Wait(), 0);
  for (const char* part : {"--confighome", "BRIMLET_CONFIGHOME", "Configuration home directory", "--debug",
                           "BRIMLET_DEBUG", "Enable debug logging", "--version", "https_proxy"}) {
    EXPECT_NE(help.out().find(part), std::string::npos) << part << "\n" << help.out();
  }
  Agent version(BRIMLET_PATH, {"--version"}, {}, cwd.path());
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.out(), std::string(TESSEL_BUILD_VERSION) + " (git:" + TESSEL_BUILD_GITSHA + ")\n");
  EXPECT_EQ(version.err(), "");
}

TEST(BrimletTest, BundleLayoutServesUntilSignal) {
  mcpproxy::testing::FakeDaemon daemon("d");
  daemon.Start();
  // An unpacked bundle: the program next to one folder per daemon.
  TempDir bundle, cwd;
  const fs::path program = fs::path(bundle.path()) / "brimlet";
  fs::copy_file(BRIMLET_PATH, program);
  mcpproxy::testing::WriteFolder(bundle.path(), "nas1", "nas1", daemon.Url());

  Agent agent(program.string(), {}, {}, cwd.path());
  agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_managed_nas"}})");
  const std::string line = agent.ReadLine();
  EXPECT_NE(line.find(R"(\"name\":\"nas1\")"), std::string::npos) << line;
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(20s), 0);
  EXPECT_NE(agent.err().find("Received signal: terminated, initiating shutdown"), std::string::npos) << agent.err();
  const std::string log = Slurp(fs::path(bundle.path()) / "tesselagent.log");
  EXPECT_NE(log.find("Loaded client: McpClient: nas1"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(cwd.path()) / "tesselagent.log"));
}

// A host may start the agent with the stop signals blocked in its mask (it
// spawns from a thread that blocks them); each of them still ends it.
TEST(BrimletTest, StopSignalsEndTheAgentWhenTheHostBlockedThem) {
  mcpproxy::testing::FakeDaemon daemon("d");
  daemon.Start();
  TempDir home, cwd;
  mcpproxy::testing::WriteFolder(home.path(), "nas1", "nas1", daemon.Url());
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(BRIMLET_PATH, {"--confighome", home.path()}, {}, cwd.path(), {SIGTERM, SIGINT, SIGHUP});
    agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_managed_nas"}})");
    const std::string line = agent.ReadLine();
    EXPECT_NE(line.find(R"(\"name\":\"nas1\")"), std::string::npos) << line;
    ASSERT_EQ(::kill(agent.pid(), c.sig), 0);
    EXPECT_EQ(agent.Wait(20s), 0);
    EXPECT_NE(agent.err().find(std::string("Received signal: ") + c.name + ", initiating shutdown"), std::string::npos)
        << agent.err();
  }
}

// A host may start the agent with its standard input closed: that input has
// ended, whatever the agent opens first. (No log file can be opened here,
// which leaves the number to the agent's own descriptors.)
TEST(BrimletTest, ClosedInputEndsTheAgent) {
  mcpproxy::testing::FakeDaemon daemon("d");
  daemon.Start();
  TempDir home, cwd;
  mcpproxy::testing::WriteFolder(home.path(), "nas1", "nas1", daemon.Url());
  fs::create_directory(fs::path(home.path()) / "tesselagent.log");
  Agent agent(BRIMLET_PATH, {"--confighome", home.path()}, {}, cwd.path(), {}, /*close_input=*/true);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.err();
  EXPECT_NE(agent.err().find("Loaded client: McpClient: nas1"), std::string::npos) << agent.err();
}

// A daemon that takes the agent's session, then forgets it (its event
// stream answers 404) and never answers the agent's request for a new one
// until released.
class ForgetfulDaemon {
 public:
  ForgetfulDaemon() {
    engine_.POST("/proxy", [held = held_, release = release_](web::Context& c) -> boost::asio::awaitable<void> {
      nlohmann::json m = nlohmann::json::parse(c.req().body, nullptr, false);
      if (m.is_object() && m.value("method", "") == "initialize") {
        if (held->fetch_add(1) > 0) {
          for (int i = 0; i < 1200 && !*release; ++i) co_await rt::Sleep(100ms);
        }
        nlohmann::json result = {{"jsonrpc", "2.0"},
                                 {"id", m["id"]},
                                 {"result",
                                  {{"protocolVersion", "2025-03-26"},
                                   {"capabilities", nlohmann::json::object()},
                                   {"serverInfo", {{"name", "forgetful"}, {"version", "1"}}}}}};
        c.Header("Mcp-Session-Id", "s" + std::to_string(held->load()));
        c.Data(200, "application/json", result.dump());
        co_return;
      }
      c.Data(202, "application/json", "");
      co_return;
    });
    engine_.GET("/proxy", [](web::Context& c) -> boost::asio::awaitable<void> {
      c.Data(404, "application/json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"session not found"}})");
      co_return;
    });
    http_ = std::make_unique<web::Server>(engine_);
    port_ = http_->ListenTCP("127.0.0.1", 0);
  }
  ~ForgetfulDaemon() {
    *release_ = true;
    http_->Shutdown(std::chrono::steady_clock::now() + 5s);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // initialize requests received, the held ones included.
  int Initializes() const { return held_->load(); }

 private:
  // Shared with the handlers, which may outlive a test's body.
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  web::Engine engine_;
  std::unique_ptr<web::Server> http_;
  uint16_t port_ = 0;
};

// The agent stops within its grace period after a signal, even while a
// daemon keeps it waiting for a new session.
TEST(BrimletTest, SignalEndsTheAgentWhileADaemonHangs) {
  ForgetfulDaemon daemon;
  TempDir home, cwd;
  mcpproxy::testing::WriteFolder(home.path(), "nas1", "nas1", daemon.Url());
  Agent agent(BRIMLET_PATH, {"--confighome", home.path()}, {}, cwd.path());
  agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_managed_nas"}})");
  const std::string line = agent.ReadLine();
  EXPECT_NE(line.find(R"(\"name\":\"nas1\")"), std::string::npos) << line;
  // The event stream found the session gone and asks for a new one.
  ASSERT_TRUE(support::Eventually([&] { return daemon.Initializes() >= 2; }));
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
