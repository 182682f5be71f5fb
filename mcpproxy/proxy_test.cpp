#include "mcpproxy/proxy.h"

#include "pkg/runtime/runtime.h"
#include "tests/support/agent.h"
#include "tests/support/certs.h"
#include "tests/support/scratch.h"

#include "pkg/log/log.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcpproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using TempDir = support::ScratchDir;
using testing::WriteFolder;
using J = nlohmann::ordered_json;

const std::string kVersion = "0.10.0.797";

using support::Eventually;

// The MCP host's side: writes lines to the proxy's input and collects the
// lines it writes.
class Host {
 public:
  // `held_output`: the proxy's output is a one-page pipe in non-blocking
  // mode, and nothing reads it until ReleaseOutput.
  explicit Host(ProxyOptions o, bool held_output = false) : held_(held_output) {
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    if (held_output) {
      ::fcntl(out_[1], F_SETPIPE_SZ, 4096);
      ::fcntl(out_[1], F_SETFL, ::fcntl(out_[1], F_GETFL) | O_NONBLOCK);
    }
    o.in_fd = in_[0];
    o.out_fd = out_[1];
    proxy_ = std::make_unique<McpProxy>(std::move(o));
    ctx_ = Context::Background();
    reader_ = std::thread([this] { ReadOutput(); });
    runner_ = std::thread([this] {
      auto r = proxy_->Run(ctx_);
      std::lock_guard lk(mu_);
      result_ = r;
      finished_ = true;
      cv_.notify_all();
    });
  }

  ~Host() {
    ReleaseOutput();
    CloseInput();
    if (runner_.joinable()) runner_.join();
    proxy_.reset();
    ::close(out_[1]);
    reader_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  McpProxy& proxy() { return *proxy_; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line the proxy writes ("" after a generous wait).
  std::string Next(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return next_ < lines_.size(); })) return "";
    return lines_[next_++];
  }

  // The next line that is not a notification.
  std::string NextAnswer() {
    for (;;) {
      std::string l = Next();
      if (l.empty() || l.find("\"method\"") == std::string::npos) return l;
    }
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  // Whether the held output pipe is full.
  bool OutputFull() {
    int unread = 0;
    return ::ioctl(out_[0], FIONREAD, &unread) == 0 && unread >= ::fcntl(out_[0], F_GETPIPE_SZ);
  }

  void ReleaseOutput() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }

  // Waits for Run to return.
  std::optional<std::string> Wait() {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 60s, [&] { return finished_; }));
    return result_;
  }

  bool Finished() {
    std::lock_guard lk(mu_);
    return finished_;
  }

 private:
  void ReadOutput() {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    if (!buf.empty()) lines_.push_back("(unterminated) " + buf);
    cv_.notify_all();
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<McpProxy> proxy_;
  ContextPtr ctx_;
  std::thread reader_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool finished_ = false;
  bool held_ = false;
  std::optional<std::string> result_;
};

// A tool whose text is the JSON {"daemon":<name>}.
void AddEcho(FakeDaemon& d, const std::string& name) {
  d.server().AddTool(mcp::Tool{"echo", "Echo", mcp::Json{{"type", "object"}}},
                     mcp::SyncTool([name](const mcp::CallContext&, const mcp::CallToolRequest&) {
                       return mcp::ToolOutcome{mcp::CallToolResult::Text(R"({"daemon":")" + name + R"("})"), {}};
                     }));
}

J Parse(const std::string& line) {
  J j = J::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  return j;
}

// The merged object inside a tools/call answer.
J Merged(const std::string& answer) {
  J a = Parse(answer);
  if (!a.contains("result")) {
    ADD_FAILURE() << answer;
    return J();
  }
  return Parse(a["result"]["content"][0]["text"].get<std::string>());
}

std::string Call(const std::string& id, const std::string& tool, const std::string& nas_json = "") {
  std::string args = nas_json.empty() ? "" : R"(,"arguments":{"nas":)" + nas_json + "}";
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"" + args + "}}";
}

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() : alpha_("daemon-alpha"), beta_("daemon-beta") {
    AddEcho(alpha_, "alpha");
    AddEcho(beta_, "beta");
    alpha_.Start();
    beta_.Start();
  }

  ProxyOptions Options() {
    ProxyOptions o;
    o.version = kVersion;
    o.home = home_.path();
    o.post_timeout = 20s;
    o.reconnect_delay = 100ms;
    return o;
  }

  void Folders() {
    // Folder names in the other order than the aliases: serving order is by
    // alias, the scan order by folder.
    WriteFolder(home_.path(), "1-beta", "beta", beta_.Url());
    WriteFolder(home_.path(), "2-alpha", "alpha", alpha_.Url());
  }

  TempDir home_;
  FakeDaemon alpha_;
  FakeDaemon beta_;
};

TEST_F(ProxyTest, FanOutMergesOutcomesPerNas) {
  FakeDaemon gamma("daemon-gamma");
  AddEcho(gamma, "gamma");
  gamma.Start();
  Folders();
  WriteFolder(home_.path(), "3-gamma", "gamma", gamma.Url());
  Host host(Options());
  host.Send(Call("1", "list_managed_nas"));
  J list = Parse(Parse(host.Next())["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(list.size(), 3u);
  gamma.Stop();  // configured, now unreachable

  host.Send(Call(R"("call-1")", "echo", R"(["alpha","gamma","nope"])"));
  std::string answer = host.NextAnswer();
  J a = Parse(answer);
  EXPECT_EQ(a["id"], "call-1");
  J m = Merged(answer);
  EXPECT_EQ(m["alpha"], J::parse(R"({"daemon":"alpha"})"));
  ASSERT_TRUE(m["gamma"].contains("error"));
  EXPECT_EQ(m["gamma"]["error"].get<std::string>().rfind("error making request: ", 0), 0u) << m.dump();
  EXPECT_EQ(m["nope"], J::parse(R"({"error":"client nope not found"})"));
  EXPECT_FALSE(m.contains("beta"));

  // A daemon that answers with a JSON-RPC error (here: a tool it does not
  // have) gives that target an error member holding the code and message.
  host.Send(Call("3", "nosuch", R"(["alpha","beta"])"));
  J refused = Merged(host.NextAnswer());
  for (const char* nas : {"alpha", "beta"}) {
    EXPECT_EQ(refused[nas],
              J::parse(R"({"error":"error code=-32602, error message: invalid params: unknown tool \"nosuch\""})"))
        << refused.dump();
  }

  // Without `nas` every daemon is called; with an empty list as well.
  for (const std::string& nas : {std::string(), std::string("[]")}) {
    host.Send(Call("2", "echo", nas));
    J all = Merged(host.NextAnswer());
    EXPECT_EQ(all["alpha"]["daemon"], "alpha");
    EXPECT_EQ(all["beta"]["daemon"], "beta");
    EXPECT_TRUE(all["gamma"].contains("error"));
  }

  // The daemon sees the host's line unchanged, nas included, with the
  // agent's version header; the session's own requests go without it.
  bool saw_call = false;
  for (const auto& r : alpha_.Requests()) {
    const bool init = r.body.find("\"initialize\"") != std::string::npos ||
                      r.body.find("notifications/initialized") != std::string::npos;
    if (r.method == "GET" || init) {
      EXPECT_FALSE(r.has_version) << r.method << " " << r.body;
    } else {
      EXPECT_EQ(r.version, kVersion) << r.body;
      EXPECT_FALSE(r.session.empty());
    }
    if (r.body.find(R"("nas":["alpha","gamma","nope"])") != std::string::npos) saw_call = true;
  }
  EXPECT_TRUE(saw_call);
  host.CloseInput();
  EXPECT_EQ(host.Wait(), std::nullopt);
}

TEST_F(ProxyTest, ProcessingErrorsAndUndecodableLines) {
  Folders();
  Host host(Options());
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // "" = nothing written
  };
  auto internal = [](const std::string& id) {
    return R"({"jsonrpc": "2.0","id": )" + id + R"(,"error": {"code": -32603,"message": "internal error"}})";
  };
  const std::vector<Case> cases = {
      {"params not an object", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})", internal("7")},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})", internal("8")},
      {"nas item not a text", Call(R"("s-1")", "echo", R"(["alpha",3])"), internal(R"("s-1")")},
      {"not JSON", "{nope", ""},
      {"id neither integer nor text", R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Send(c.line);
    // A ping after each line: what comes first tells whether the line got
    // an answer.
    host.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    std::string first = host.NextAnswer();
    if (c.want.empty()) {
      EXPECT_EQ(Parse(first)["id"], "after") << first;
    } else {
      EXPECT_EQ(first, c.want);
      EXPECT_EQ(Parse(host.NextAnswer())["id"], "after");
    }
  }
  // Half a surrogate pair (a text cut inside an emoji) is JSON by the
  // grammar: the call is made and answered like any other.
  host.Send(Call("9", "echo", R"(["alpha"],"text":"cut \ud83d")"));
  host.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  std::string first = host.NextAnswer();
  EXPECT_EQ(Parse(first)["id"], 9) << first;
  EXPECT_EQ(Merged(first)["alpha"], J::parse(R"({"daemon":"alpha"})")) << first;
}

TEST_F(ProxyTest, NotificationsAreNeverAnswered) {
  Folders();
  Host host(Options());
  // Whatever the method, a message without an id gets no line back; each is
  // still passed on to the daemons.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_managed_nas"}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"nas":["alpha"]}}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":[1]})",
      R"({"jsonrpc":"2.0","method":"ping"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0,"reason":"x"}})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    alpha_.ClearRequests();
    host.Send(line);
    host.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    std::string first = host.NextAnswer();
    EXPECT_EQ(Parse(first)["id"], "after") << first;
    bool posted = false;
    for (const auto& r : alpha_.Requests()) posted = posted || r.body.rfind(line, 0) == 0;
    EXPECT_TRUE(posted);
  }
}

TEST_F(ProxyTest, BroadcastPrefersDefaultNas) {
  Folders();
  Host host(Options());
  const std::string init =
      R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"host","version":"1"}}})";
  host.Send(init);
  J a = Parse(host.NextAnswer());
  EXPECT_EQ(a["id"], "i");
  EXPECT_EQ(a["result"]["serverInfo"]["name"], "daemon-alpha");  // alpha sorts first: the default

  host.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(host.NextAnswer(), R"({"jsonrpc":"2.0","id":3,"result":{}})");

  alpha_.Stop();  // the default is gone: another daemon's answer serves
  host.Send(init);
  EXPECT_EQ(Parse(host.NextAnswer())["result"]["serverInfo"]["name"], "daemon-beta");

  beta_.Stop();  // nobody answers: nothing is written
  host.Send(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})");
  host.Send(Call("5", "list_managed_nas"));
  EXPECT_EQ(Parse(host.NextAnswer())["id"], 5);
}

// The host may hand over a standard output in non-blocking mode (the mode
// belongs to the pipe, which the host shares). An answer that does not fit
// into the pipe waits for the host to read; it is neither cut nor dropped.
TEST_F(ProxyTest, FullNonBlockingOutputWaitsForTheHost) {
  const std::string long_text(3 * 4096, 'd');
  alpha_.server().AddTool(mcp::Tool{"wordy", long_text, mcp::Json{{"type", "object"}}},
                          mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest&) { return mcp::ToolOutcome{}; }));
  Folders();
  Host host(Options(), /*held_output=*/true);
  host.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  host.Send(Call("2", "list_managed_nas"));
  ASSERT_TRUE(Eventually([&] { return host.OutputFull(); }));
  host.ReleaseOutput();

  J list = Parse(host.NextAnswer());
  ASSERT_TRUE(list.is_object() && list.contains("result"));
  EXPECT_EQ(list["id"], 1);
  bool wordy = false;
  for (const auto& t : list["result"]["tools"]) wordy = wordy || (t["name"] == "wordy" && t["description"] == long_text);
  EXPECT_TRUE(wordy);
  EXPECT_EQ(Parse(host.NextAnswer())["id"], 2);
}

TEST_F(ProxyTest, ToolListCachedUntilNotification) {
  beta_.server().AddTool(mcp::Tool{"beta_only", "", mcp::Json{{"type", "object"}}},
                         mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest&) { return mcp::ToolOutcome{}; }));
  Folders();
  Host host(Options());
  ASSERT_TRUE(Eventually([&] { return alpha_.OpenStreams() == 1 && beta_.OpenStreams() == 1; }));
  beta_.Stop();  // down at the first tools/list

  auto names = [](const std::string& answer) {
    std::vector<std::string> out;
    J a = J::parse(answer, nullptr, false);
    if (a.is_discarded() || !a.contains("result")) return out;
    for (const auto& t : a["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  host.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  std::string first = host.NextAnswer();
  EXPECT_EQ(names(first), (std::vector<std::string>{"echo", "list_managed_nas"}));
  J echo = Parse(first)["result"]["tools"][0];
  EXPECT_EQ(echo["inputSchema"]["required"], J::parse(R"(["nas"])"));

  // The list missed beta: not cached, so beta's tools appear once it is
  // back (a restarted daemon: the agent opens a new session).
  beta_.Start(beta_.port());
  host.Send(R"({"jsonrpc":"2.0","id":"t2","method":"tools/list"})");
  std::string second = host.NextAnswer();
  EXPECT_EQ(Parse(second)["id"], "t2");
  EXPECT_EQ(names(second), (std::vector<std::string>{"beta_only", "echo", "list_managed_nas"}));
  // The new session has the host list anew (once); the next complete list
  // is cached.
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";
  ASSERT_TRUE(Eventually([&] {
    auto lines = host.Lines();
    return std::count(lines.begin(), lines.end(), changed) == 1;
  }));
  host.Send(R"({"jsonrpc":"2.0","id":"t3","method":"tools/list"})");
  EXPECT_EQ(names(host.NextAnswer()), names(second));

  // Complete now: cached, whatever the daemons offer meanwhile.
  alpha_.server().AddTool(mcp::Tool{"fresh", "", mcp::Json{{"type", "object"}}},
                          mcp::SyncTool([](const mcp::CallContext&, const mcp::CallToolRequest&) { return mcp::ToolOutcome{}; }));
  host.Send(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})");
  std::string third = host.NextAnswer();
  EXPECT_EQ(Parse(third)["id"], 6);
  EXPECT_EQ(names(third), names(second));

  // A notification drops the cache and reaches the host.
  ASSERT_TRUE(Eventually([&] { return alpha_.server().NotifyToolListChanged() > 0; }));
  ASSERT_TRUE(Eventually([&] {
    auto lines = host.Lines();
    return std::count(lines.begin(), lines.end(), changed) == 2;
  }));
  host.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(names(host.NextAnswer()), (std::vector<std::string>{"beta_only", "echo", "fresh", "list_managed_nas"}));
}

TEST_F(ProxyTest, RestartedDaemonGetsNewSession) {
  Folders();
  Host host(Options());
  host.Send(Call("1", "echo", R"(["alpha"])"));
  EXPECT_EQ(Merged(host.NextAnswer())["alpha"]["daemon"], "alpha");
  alpha_.Restart();
  alpha_.ClearRequests();
  host.Send(Call("2", "echo", R"(["alpha"])"));
  EXPECT_EQ(Merged(host.NextAnswer())["alpha"]["daemon"], "alpha");
  int inits = 0;
  for (const auto& r : alpha_.Requests()) {
    if (r.body.find("\"initialize\"") != std::string::npos) ++inits;
  }
  EXPECT_EQ(inits, 1);
  // The new session's event stream carries notifications again.
  ASSERT_TRUE(Eventually([&] { return alpha_.server().NotifyToolListChanged() > 0; }));
  EXPECT_EQ(host.Next(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
}

// A daemon that restarts while the host is quiet: the event stream finds its
// session gone and opens a new one, the host is told to list the tools anew
// (what the daemon announced meanwhile is lost), and the daemon's
// notifications reach the host again.
TEST_F(ProxyTest, RestartedDaemonStreamOpensNewSession) {
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})";
  Folders();
  Host host(Options());
  host.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(Parse(host.NextAnswer())["id"], 1);
  alpha_.Restart();
  alpha_.ClearRequests();
  EXPECT_EQ(host.Next(), changed);
  host.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(Parse(host.NextAnswer())["id"], 2);
  int inits = 0, lists = 0;
  for (const auto& r : alpha_.Requests()) {
    if (r.body.find("\"initialize\"") != std::string::npos) ++inits;
    if (r.body.find("\"tools/list\"") != std::string::npos) ++lists;
  }
  EXPECT_LE(inits, 1);
  EXPECT_EQ(lists, 1);  // the cached list was dropped
  ASSERT_TRUE(Eventually([&] { return alpha_.server().NotifyToolListChanged() > 0; }));
  EXPECT_EQ(host.Next(), changed);
}

// A daemon that deleted the agent's credential: its event stream is not
// asked again at once (each refusal counts towards blacklisting this
// machine's address there), and the host gets JSON-RPC lines only, with
// another daemon's answer to a broadcast.
TEST_F(ProxyTest, RefusingDaemon) {
  Folders();
  Host host(Options());  // streams are retried after 100 ms
  ASSERT_TRUE(Eventually([&] { return alpha_.OpenStreams() == 1 && beta_.OpenStreams() == 1; }));
  alpha_.SetRefused(true);
  alpha_.Restart();
  std::this_thread::sleep_for(1500ms);
  int gets = 0;
  for (const auto& r : alpha_.Requests()) gets += r.method == "GET";
  EXPECT_LE(gets, 1 + 1) << "the first stream and one request after the restart";

  alpha_.ClearRequests();
  host.Send(Call("5", "echo"));
  J m = Merged(host.NextAnswer());
  EXPECT_EQ(m["beta"]["daemon"], "beta");
  EXPECT_EQ(m["alpha"]["error"], "error unmarshalling response: error is not an object (HTTP status 401)") << m.dump();
  // For the next minute alpha is not asked: alpha is the default NAS, and
  // the host gets beta's answer.
  host.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_EQ(host.NextAnswer(), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  for (int i = 7; i < 12; ++i) {
    host.Send(Call(std::to_string(i), "echo"));
    m = Merged(host.NextAnswer());
    EXPECT_EQ(m["beta"]["daemon"], "beta");
    EXPECT_EQ(m["alpha"]["error"].get<std::string>().rfind("error making request: the daemon refused the credential", 0),
              0u)
        << m.dump();
  }
  int posts = 0;
  for (const auto& r : alpha_.Requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1) << "one refused post, then none";
  for (const std::string& l : host.Lines()) EXPECT_EQ(Parse(l).value("jsonrpc", ""), "2.0") << l;
}

TEST_F(ProxyTest, HungDaemonIsThatTargetsError) {
  // Shared with the tool: its wait may end after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // A daemon whose tool waits (a timer, as a silent NAS would keep it) until
  // the test lets it go.
  beta_.server().AddTool(mcp::Tool{"echo", "", mcp::Json{{"type", "object"}}},
                         [release](const mcp::CallContext&,
                                   const mcp::CallToolRequest&) -> boost::asio::awaitable<mcp::ToolOutcome> {
                           for (int i = 0; i < 600 && !*release; ++i) co_await rt::Sleep(100ms);
                           co_return mcp::ToolOutcome{mcp::CallToolResult::Text("late"), {}};
                         });
  Folders();
  ProxyOptions o = Options();
  o.post_timeout = 2s;
  {
    Host host(o);
    host.Send(Call("1", "echo"));
    J m = Merged(host.NextAnswer());
    EXPECT_EQ(m["alpha"]["daemon"], "alpha");
    ASSERT_TRUE(m["beta"].contains("error")) << m.dump();
    EXPECT_EQ(m["beta"]["error"].get<std::string>().rfind("error making request: ", 0), 0u);
    // Later messages are served.
    host.Send(Call("2", "list_managed_nas"));
    EXPECT_EQ(Parse(host.NextAnswer())["id"], 2);
    *release = true;
  }
}

// The threads of this process now (Linux); -1 when it cannot be told.
int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ProxyTest, WideFanOutLeavesNoThreadsBehind) {
  Folders();
  Host host(Options());
  host.Send(Call("0", "echo"));
  ASSERT_FALSE(host.NextAnswer().empty());
  const int before = ThreadsNow();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status";
  // One call naming a NAS two hundred times: a task per target, as always,
  // but the threads that ran them must not stay for the rest of the run.
  std::string nas = "[";
  for (int i = 0; i < 200; ++i) nas += i == 0 ? "\"alpha\"" : ",\"alpha\"";
  nas += "]";
  host.Send(Call("1", "echo", nas));
  J m = Merged(host.NextAnswer());
  EXPECT_EQ(m["alpha"]["daemon"], "alpha") << m.dump();
  EXPECT_TRUE(Eventually([&] { return ThreadsNow() < before + 64; }, 20s))
      << "threads before: " << before << ", now: " << ThreadsNow();
  // And the agent still serves.
  host.Send(Call("2", "echo"));
  EXPECT_EQ(Merged(host.NextAnswer())["beta"]["daemon"], "beta");
}

// A message of megabytes leaves the memory that held it, and what built it,
// with the allocator, one arena per thread that touched it: once it is
// served that memory is handed back, whether the host's line or the answer
// was the large part. Each daemon's answer here stays below the size after
// which the daemon's own server hands memory back, so only the agent's
// trims are counted.
TEST_F(ProxyTest, LargeMessagesHandFreedMemoryBack) {
  const std::string half(700u << 10, 'x');
  for (FakeDaemon* d : {&alpha_, &beta_}) {
    d->server().AddTool(mcp::Tool{"big", "Big", mcp::Json{{"type", "object"}}},
                        mcp::SyncTool([half](const mcp::CallContext&, const mcp::CallToolRequest&) {
                          return mcp::ToolOutcome{mcp::CallToolResult::Text(half), {}};
                        }));
  }
  Folders();
  Host host(Options());
  host.Send(Call("0", "echo"));
  ASSERT_FALSE(host.NextAnswer().empty());
  struct Case {
    const char* what;
    std::string line;
    size_t min_answer;
  };
  const Case cases[] = {
      {"large answer merged from two daemons", Call("1", "big", R"(["alpha","beta"])"), 2 * half.size()},
      {"large host line, small answer",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"nas":["alpha"],"pad":")" +
           half + half + R"("}}})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = rt::MemoryTrims();
    host.Send(c.line);
    const std::string answer = host.NextAnswer();
    ASSERT_GE(answer.size(), c.min_answer);
    ASSERT_FALSE(Merged(answer).is_null());
    EXPECT_TRUE(Eventually([&] { return rt::MemoryTrims() > before; }, 10s));
  }
  // Small messages leave the allocator alone.
  const uint64_t before = rt::MemoryTrims();
  host.Send(Call("3", "echo"));
  EXPECT_EQ(Merged(host.NextAnswer())["beta"]["daemon"], "beta");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rt::MemoryTrims(), before);
}

TEST_F(ProxyTest, WholeLinesUnderConcurrentNotifications) {
  Folders();
  Host host(Options());
  ASSERT_TRUE(Eventually([&] { return alpha_.OpenStreams() == 1 && beta_.OpenStreams() == 1; }));
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      alpha_.server().NotifyToolListChanged();
      beta_.server().NotifyToolListChanged();
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    host.Send(Call(std::to_string(i), "echo"));
    host.Send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  }
  int answers = 0;
  while (answers < 2 * kCalls) {
    std::string l = host.Next();
    ASSERT_FALSE(l.empty()) << "answers: " << answers;
    J j = Parse(l);
    ASSERT_TRUE(j.is_object()) << l;
    if (j.contains("id")) ++answers;
  }
  stop = true;
  noise.join();
  for (const auto& l : host.Lines()) EXPECT_TRUE(J::accept(l)) << l;
}

TEST_F(ProxyTest, PasswordNeverLogged) {
  Folders();
  std::vector<std::string> logged;
  tlog::SetLevel(tlog::Level::Debug);
  tlog::CaptureForTest(&logged);
  {
    Host host(Options());
    host.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"password":"hunter2-secret"}}})");
    EXPECT_FALSE(host.NextAnswer().empty());
    host.Send(R"({"jsonrpc":"2.0","id":2,"method":"whatever","params":{"password":"hunter2-secret"}})");
    EXPECT_FALSE(host.NextAnswer().empty());
  }
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(tlog::Level::Error);
  bool saw_request = false;
  for (const auto& l : logged) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    if (l.find("[Request]") != std::string::npos) saw_request = true;
  }
  EXPECT_TRUE(saw_request);
}

TEST_F(ProxyTest, ScanOfTheHome) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> setup;
    std::optional<std::string> result;  // of Run after the input ends
    std::string nas;                    // list_managed_nas text when served
    std::vector<std::string> reports;   // beginnings of what the agent is told, in order
  };
  const std::string a = alpha_.Url();
  const std::string b = beta_.Url();
  const std::vector<Case> cases = {
      {"only files", [](const std::string& h) { testing::WriteFolder(h, ".", "x", "http://127.0.0.1:1"); },
       "no valid configurations found", "", {}},
      {"folder without config.json and an unreachable daemon",
       [&](const std::string& h) {
         std::filesystem::create_directories(h + "/empty");
         WriteFolder(h, "down", "down", "http://127.0.0.1:1");
       },
       "no valid configurations found", "", {"Failed to start client down ({home}/down): "}},
      {"same alias twice: the later folder serves",
       [&](const std::string& h) {
         WriteFolder(h, "a", "nas", a);
         WriteFolder(h, "b", "nas", b);
       },
       std::nullopt, R"([{"name":"nas","serverURL":")" + b + R"("}])", {}},
      {"unusable folders beside a usable one",
       [&](const std::string& h) {
         WriteFolder(h, "1-bad-url", "x", "ftp://nas");
         WriteFolder(h, "2-no-ca", "y", "https://127.0.0.1:1");
         WriteFolder(h, "3-ok", "ok", a);
       },
       std::nullopt, R"([{"name":"ok","serverURL":")" + a + R"("}])",
       {"Skipping {home}/1-bad-url: error parsing URL: ",
        "Skipping {home}/2-no-ca: error reading CA certificate: open {home}/2-no-ca/ca.cert: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.setup(home.path());
    ProxyOptions o = Options();
    o.home = home.path();
    auto reports = std::make_shared<std::vector<std::string>>();
    o.report = [reports](const std::string& r) { reports->push_back(r); };  // from Run's thread only
    Host host(o);
    if (!c.nas.empty()) {
      host.Send(Call("1", "list_managed_nas"));
      EXPECT_EQ(Parse(host.NextAnswer())["result"]["content"][0]["text"], c.nas);
    }
    host.CloseInput();
    EXPECT_EQ(host.Wait(), c.result);
    ASSERT_EQ(reports->size(), c.reports.size()) << ::testing::PrintToString(*reports);
    for (size_t i = 0; i < c.reports.size(); ++i) {
      std::string want = c.reports[i];
      for (size_t at; (at = want.find("{home}")) != std::string::npos;) want.replace(at, 6, home.path());
      EXPECT_EQ(reports->at(i).substr(0, want.size()), want);
    }
  }
  ProxyOptions o = Options();
  o.home = home_.path() + "/missing";
  Host host(o);
  auto r = host.Wait();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("missing"), std::string::npos);
}

TEST_F(ProxyTest, ShutdownEndsServing) {
  Folders();
  Host host(Options());
  host.Send(Call("1", "list_managed_nas"));
  ASSERT_FALSE(host.NextAnswer().empty());
  host.proxy().Shutdown(Context::WithTimeout(5s));
  EXPECT_EQ(host.Wait(), std::string(kCanceled));
}

class TlsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new support::KeyCert(support::MakeCA("Tessel CA"));
    foreign_ = new support::KeyCert(support::MakeCA("Foreign CA"));
    server_ = new support::KeyCert(support::Issue(*ca_, "TESSEL Server"));
    client_ = new support::KeyCert(support::Issue(*ca_, "client-alice-1700000000"));
  }
  static void TearDownTestSuite() {
    for (auto* p : {ca_, foreign_, server_, client_}) delete p;
  }
  static support::KeyCert* ca_;
  static support::KeyCert* foreign_;
  static support::KeyCert* server_;
  static support::KeyCert* client_;
};
support::KeyCert* TlsProxyTest::ca_;
support::KeyCert* TlsProxyTest::foreign_;
support::KeyCert* TlsProxyTest::server_;
support::KeyCert* TlsProxyTest::client_;

TEST_F(TlsProxyTest, VerifiesTheDaemonAgainstTheFoldersCA) {
  FakeDaemon daemon("secure");
  AddEcho(daemon, "secure");
  daemon.Start(0, web::TlsPem{server_->CertPem(), server_->KeyPem(), ""});
  // Serves a credential's client certificate, which the same CA issued.
  FakeDaemon impostor("impostor");
  AddEcho(impostor, "impostor");
  impostor.Start(0, web::TlsPem{client_->CertPem(), client_->KeyPem(), ""});
  struct Case {
    const char* name;
    FakeDaemon* daemon;
    std::string ca;
    bool served;
  };
  const std::vector<Case> cases = {
      {"daemon's own CA (no name for 127.0.0.1 in its certificate)", &daemon, ca_->CertPem(), true},
      {"the CA after another certificate", &daemon, foreign_->CertPem() + ca_->CertPem(), true},
      {"a foreign CA", &daemon, foreign_->CertPem(), false},
      // An uploaded server certificate travels in ca.cert itself.
      {"the daemon's certificate itself", &daemon, server_->CertPem(), true},
      {"a client certificate of the daemon's CA", &impostor, ca_->CertPem(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon& daemon = *c.daemon;
    daemon.ClearRequests();
    TempDir home;
    WriteFolder(home.path(), "nas", "nas", daemon.Url(), c.ca, *client_);
    ProxyOptions o;
    o.version = kVersion;
    o.home = home.path();
    o.post_timeout = 20s;
    Host host(o);
    if (c.served) {
      host.Send(Call("1", "echo", R"(["nas"])"));
      EXPECT_EQ(Merged(host.NextAnswer())["nas"]["daemon"], "secure");
      ASSERT_TRUE(Eventually([&] { return daemon.OpenStreams() == 1; }));
      for (const auto& r : daemon.Requests()) EXPECT_TRUE(r.client_cert) << r.method << " " << r.body;
    }
    host.CloseInput();
    auto r = host.Wait();
    if (c.served) {
      EXPECT_EQ(r, std::nullopt);
    } else {
      EXPECT_EQ(r, std::string("no valid configurations found"));
      for (const auto& req : daemon.Requests()) ADD_FAILURE() << "reached the daemon: " << req.body;
    }
  }
}

}  // namespace
}  // namespace mcpproxy
