/*
 * Exercises the server object end to end over loopback TCP, with fakes for the NAS adapter, the
 * NAS session service, the credentials and the tools. Served builds and starts one object and
 * listens from its own thread; destroying it is how the tests stop the object. Tests of what
 * outlives an object run two Served in turn on one temporary folder, so that the statistics file
 * left by the first is read by the second. Audit events go to a single event log for the whole
 * process, so each test finds its own rows by their text.
 */
#include "service/zuveve/zuveve.h"

#include "pkg/runtime/runtime.h"
#include "tests/support/threads.h"
#include "tests/support/web.h"
#include "tests/support/zuveve_doubles.h"
#include "tests/support/zuveve_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace zuveve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using web::testing::RawConn;

// Set only while the tests run: SetUp makes it before the first test and TearDown deletes it after
// the last. The fake adapters take its listener, so none may be built during static
// initialization.
testing::EventLog* gLog = nullptr;

class EventLogEnv : public ::testing::Environment {
 public:
  void SetUp() override { gLog = new testing::EventLog(); }
  void TearDown() override {
    delete gLog;
    gLog = nullptr;
  }
};
// Registered during static initialization, so it is in place before the tests are run. GoogleTest
// takes ownership of the environment and deletes it; the pointer exists only to give the
// registration a variable to initialize.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EventLogEnv);

// Bearer key to caller. Both callers hold the nasstatus permission, so the admin flag in the last
// place is what makes their tool lists and call results differ.
std::map<std::string, testing::TestCredential> Creds() {
  return {
      {"admin-key", {"admin", "Admin desk", {{"nasstatus", true}}, true}},
      {"user-key", {"alice", "Alice laptop", {{"nasstatus", true}}, false}},
  };
}

// A tool that answers "ok from <name>"; a call with the argument
// "pause_ms" first waits that long on a timer, as a tool waits for the NAS.
class PausingCommand final : public zuvevemodels::Command {
 public:
  explicit PausingCommand(std::shared_ptr<zuvevemodels::Command> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  std::vector<zuvevemodels::ToolOption> Options() const override { return inner_->Options(); }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return inner_->Permissions(); }
  bool RequireAdmin() const override { return inner_->RequireAdmin(); }
  boost::asio::awaitable<zuvevemodels::RunResult> Run(const mcperror::ContextPtr& ctx,
                                                      const mcp::CallToolRequest& req) override {
    // The arguments are const here, and reading an absent key of a const JSON object with
    // operator[] is undefined, so the key is checked first. Calls without it, or without any
    // arguments, go straight to the inner command.
    if (req.arguments.is_object() && req.arguments.contains("pause_ms")) {
      // Suspends the coroutine for the wait, so a paused call is one that is still running when a
      // test stops the object.
      co_await rt::Sleep(std::chrono::milliseconds(req.arguments["pause_ms"].get<int>()));
    }
    co_return co_await inner_->Run(ctx, req);
  }

 private:
  std::shared_ptr<zuvevemodels::Command> inner_;
};

// Every command asks for the same permission, nasstatus, even list_users of the usergroup
// provider. Access therefore turns on the admin argument alone: get_status is built with true,
// answers "ok from get_status" to admin-key and is refused to user-key.
std::shared_ptr<zuvevemodels::Command> Cmd(std::string name, bool admin) {
  return std::make_shared<PausingCommand>(std::make_shared<testing::FakeCommand>(
      name, std::vector<std::string>{"nasstatus"}, admin, testing::Answer("ok from " + name)));
}

// An empty session leaves the Mcp-Session-Id header out, as needed for initialize, which has no
// session yet, and for SSE posts, which carry theirs in the URL. Accept names both types because
// the streamable transport may answer with plain JSON or with an event stream.
web::Headers Auth(const std::string& key, const std::string& session = "") {
  web::Headers h;
  h.Set("Authorization", "Bearer " + key);
  h.Set("Content-Type", "application/json");
  h.Set("Accept", "application/json, text/event-stream");
  if (!session.empty()) h.Set("Mcp-Session-Id", session);
  return h;
}

// Builds a compact JSON-RPC request; Rpc(2, "tools/list") gives
// {"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}}.
std::string Rpc(int id, const std::string& method, nlohmann::json params = nlohmann::json::object()) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// One server object serving on a loopback port from its own listener thread.
class Served {
 public:
  // Returns only once the port is bound, so a test can connect at once. The callbacks capture
  // this, which holds because a Served is neither copied nor moved. With usableMonitor false the
  // object has to work without a system monitor.
  explicit Served(const std::string& dir, bool usableMonitor = true) {
    Options o;
    o.injector = [] { return testing::TestInjector(Creds()); };
    // The provider names are the keys under which calls are counted: list_users counts for
    // usergroup, get_status and get_load for nasstatus. The row order is the order the statistics
    // test expects in ProvidersName.
    o.providers = [](const ProviderDeps&) {
      return std::vector<mcpProvider>{
          {"usergroup", std::make_shared<testing::FakeProvider>(
                            std::vector<std::shared_ptr<zuvevemodels::Command>>{Cmd("list_users", false)})},
          {"nasstatus", std::make_shared<testing::FakeProvider>(std::vector<std::shared_ptr<zuvevemodels::Command>>{
                            Cmd("get_status", true), Cmd("get_load", false)})},
      };
    };
    // Hands out the fake that the test also holds, so that its start and stop counters and its
    // certificate callback can be examined from outside.
    o.nasService = [this] { return nas; };
    o.sysmonDB = usableMonitor ? dir + "/zuveve-sysmon.db" : dir;  // a folder cannot be opened as a database
    o.procRoot = "/proc";
    o.statistics.path = dir + "/statistics.json";
    // Short enough that the 500 ms wait in the test with unread streams spans two periods, at 200
    // and 400 ms.
    o.keepAlive = 200ms;
    // A promise accepts one value, and a second set_value throws, so one Served may bind a port
    // only once.
    o.onListen = [this](uint16_t p) { port.set_value(p); };
    obj = New(adapter, o);
    EXPECT_EQ(obj->Start(), nullptr);
    // Port "0" lets the system pick a free port, which comes back through onListen. The call
    // blocks until the object stops, hence the thread of its own.
    listener = std::thread([this] { served = obj->ListenAndServe("127.0.0.1", "0"); });
    auto f = port.get_future();
    // A failed bind returns from ListenAndServe without ever setting the port. The time limit
    // turns that into an exception instead of a test that waits forever.
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no listener");
    portNumber = f.get();
  }
  // Stop must come before join, since the listener thread leaves ListenAndServe only when the
  // object stops. A test may already have done either itself: a second Stop is allowed, and a
  // joined thread is skipped.
  ~Served() {
    obj->Stop(std::chrono::steady_clock::now() + 5s);
    if (listener.joinable()) listener.join();
  }

  std::shared_ptr<testing::FakeNASService> nas = std::make_shared<testing::FakeNASService>();
  // Declared before obj and so destroyed after it, which keeps the rule of New that the adapter
  // outlives the object.
  testing::FakeNasAdapter adapter{gLog->listener};
  std::shared_ptr<ZuvEve> obj;
  std::promise<uint16_t> port;
  uint16_t portNumber = 0;
  std::thread listener;
  // Written by the listener thread without a lock; read it only after joining that thread.
  errors::ErrorPtr served;
};

// Opens a streamable session on `path` and answers its id.
std::string Initialize(uint16_t port, const std::string& path, const std::string& key) {
  auto r = web::testing::DoTCP(port, "POST", path,
                               Rpc(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                                     {"capabilities", nlohmann::json::object()},
                                                     {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
                               Auth(key));
  // EXPECT rather than ASSERT, because ASSERT works only in functions returning void. A failed
  // handshake therefore still returns, and callers that depend on the id check it for being empty.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("ruzivirar/everything"));
  return r.headers.Get("Mcp-Session-Id");
}

// Keeps the order of the answer. The tests expect names in alphabetical order (get_load,
// get_status, list_users), although list_users is registered first.
std::vector<std::string> ToolNames(const std::string& body) {
  std::vector<std::string> names;
  auto j = nlohmann::json::parse(body);
  for (const auto& t : j["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

// Reads a streamed body until `needle` arrives; false on time-out or end.
bool ReadUntil(RawConn& conn, const std::string& needle, std::string* seen) {
  // Checked only between chunks: a read begun just before the deadline may itself wait another 30
  // s, so the longest wait is about 60 s.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto chunk = conn.ReadChunk(30s);
    if (!chunk) return false;
    *seen += *chunk;
    // Searches everything gathered so far, not just the new chunk, because the needle may be split
    // over two chunks. Text already present from an earlier call is looked at only after one more
    // chunk has arrived.
    if (seen->find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(ZuvEveTest, HealthAndRoutes) {
  chronel::testing::TempDir dir;
  Served s(dir.path());
  EXPECT_EQ(s.obj->GetName(), "zuveve");
  // The health route needs no credential and answers any of these methods alike, even one as
  // unusual as PROPFIND.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD", "PROPFIND"}) {
    RawConn conn = RawConn::TCP(s.portNumber);
    conn.Write(std::string(method) + " /tessel-healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // A response to HEAD has no body whatever its headers say, so the reader has to be told not to
    // wait for one.
    auto r = conn.ReadResponse(30s, std::string(method) == "HEAD");
    EXPECT_EQ(r.status, 204) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  EXPECT_EQ(web::testing::DoTCP(s.portNumber, "GET", "/other").status, 404);
  // Without a credential every MCP route refuses.
  for (const char* path : {"/mcp", "/proxy", "/sse", "/message"}) {
    auto r = web::testing::DoTCP(s.portNumber, "POST", path, Rpc(1, "tools/list"));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, R"({"error":"credential not valid"})") << path;
  }
}

// Sessions belong to the caller, not to the path: one opened on /mcp works on /proxy and the other
// way round, but not with another key.
TEST(ZuvEveTest, McpAndProxyShareSessionsAndFilterPerCaller) {
  chronel::testing::TempDir dir;
  Served s(dir.path());
  std::string sid = Initialize(s.portNumber, "/mcp", "user-key");
  ASSERT_FALSE(sid.empty());
  auto r = web::testing::DoTCP(s.portNumber, "POST", "/proxy", Rpc(2, "tools/list"), Auth("user-key", sid));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ToolNames(r.body), (std::vector<std::string>{"get_load", "list_users"}));
  // Another credential cannot use the session.
  EXPECT_EQ(web::testing::DoTCP(s.portNumber, "POST", "/mcp", Rpc(3, "tools/list"), Auth("admin-key", sid)).status,
            404);

  std::string admin = Initialize(s.portNumber, "/proxy", "admin-key");
  r = web::testing::DoTCP(s.portNumber, "POST", "/mcp", Rpc(2, "tools/list"), Auth("admin-key", admin));
  EXPECT_EQ(ToolNames(r.body), (std::vector<std::string>{"get_load", "get_status", "list_users"}));

  // The tool missing from this caller's list can still be called by name, so the admin rule has to
  // hold at the call as well. The refusal arrives as a tool result with isError set, not as a
  // JSON-RPC error.
  r = web::testing::DoTCP(s.portNumber, "POST", "/mcp",
                          Rpc(4, "tools/call", {{"name", "get_status"}, {"arguments", nlohmann::json::object()}}),
                          Auth("user-key", sid));
  auto result = nlohmann::json::parse(r.body)["result"];
  EXPECT_EQ(result["content"][0]["text"], "this tool is only available for admin group");
  EXPECT_EQ(result["isError"], true);
}

// The audit event of every call reaches the event log in order, also for
// the calls made right before the object stops.
TEST(ZuvEveTest, EveryCallIsAuditedAlsoJustBeforeStop) {
  chronel::testing::TempDir dir;
  auto s = std::make_unique<Served>(dir.path());
  std::string sid = Initialize(s->portNumber, "/mcp", "user-key");
  ASSERT_FALSE(sid.empty());
  // Marks this test's rows among those that other tests leave in the shared log.
  const std::string tag = "before-stop-" + std::to_string(::getpid());
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%03d", tag.c_str(), i);
    auto r = web::testing::DoTCP(s->portNumber, "POST", "/mcp",
                                 Rpc(10 + i, "tools/call", {{"name", "get_load"}, {"arguments", {{"text", text}}}}),
                                 Auth("user-key", sid));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The rows are read only after this, so events still on their way at the last answer must have
  // been delivered by the time the stop ends.
  s.reset();  // stops at once after the last answer
  auto rows = gLog->Rows(tag);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kCalls));
  // Checks order as well as number: row i must carry the text of call i, for example row 7 the one
  // ending in -007.
  for (int i = 0; i < kCalls; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%03d", tag.c_str(), i);
    EXPECT_NE(rows[i][5].find(text), std::string::npos) << rows[i][5];
    EXPECT_NE(rows[i][5].find("MCP tool invoked successfully. (Command: get_load"), std::string::npos) << rows[i][5];
    EXPECT_EQ(rows[i][3], "alice");
  }
}

TEST(ZuvEveTest, NotifyPermissionUpdatedReachesBothTransports) {
  chronel::testing::TempDir dir;
  Served s(dir.path());

  RawConn sse = RawConn::TCP(s.portNumber);
  sse.Write("GET /sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-key\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_EQ(sse.ReadHead().status, 200);
  std::string sseSeen;
  ASSERT_TRUE(ReadUntil(sse, "sessionId=", &sseSeen));
  // The first event tells an SSE client where to post its messages; the session id is part of that
  // address.
  EXPECT_THAT(sseSeen, HasSubstr("event: endpoint\ndata: /message?sessionId="));

  std::string sid = Initialize(s.portNumber, "/mcp", "user-key");
  RawConn stream = RawConn::TCP(s.portNumber);
  stream.Write("GET /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-key\r\nAccept: text/event-stream\r\n"
               "Mcp-Session-Id: " + sid + "\r\n\r\n");
  ASSERT_EQ(stream.ReadHead().status, 200);

  // The stream may be attached just after its head was written: announce
  // until both have seen it.
  std::string streamSeen;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    while (!done) {
      s.obj->NotifyPermissionUpdated("any");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Both results are kept until the notifier has been told to end and joined; returning early with
  // the thread still joinable would terminate the process.
  bool viaSSE = ReadUntil(sse, "notifications/tools/list_changed", &sseSeen);
  bool viaStream = ReadUntil(stream, "notifications/tools/list_changed", &streamSeen);
  done = true;
  notifier.join();
  EXPECT_TRUE(viaSSE);
  EXPECT_TRUE(viaStream);
}

TEST(ZuvEveTest, StopEndsStreamsOfClientsThatDoNotRead) {
  chronel::testing::TempDir dir;
  auto s = std::make_unique<Served>(dir.path());
  std::vector<RawConn> idle;
  // These clients never read, not even the response head, so whatever the server writes to them
  // stays unread.
  for (int i = 0; i < 5; ++i) {
    idle.push_back(RawConn::TCP(s->portNumber));
    idle.back().Write("GET /sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-key\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);  // pings queue up unread
  auto begin = std::chrono::steady_clock::now();
  s->obj->Stop(begin + 2s);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 20s);  // bounded by the deadline, not by the peers
  // Makes it valid to read served below. The destructor later finds the thread joined and only
  // calls Stop a second time.
  s->listener.join();
  ASSERT_NE(s->served, nullptr);
  EXPECT_EQ(s->served->Message(), "http: Server closed");
  for (auto& c : idle) EXPECT_TRUE(c.WaitClosed(30s));
  EXPECT_EQ(s->nas->stops.load(), 1);
  // Listening after Stop fails at once.
  EXPECT_EQ(s->obj->ListenAndServe("127.0.0.1", "0")->Message(), "http: Server closed");
}

TEST(ZuvEveTest, StatisticsCarryOverToTheNextObject) {
  chronel::testing::TempDir dir;
  {
    // The inner block ends the first object before its file is read and before the next object
    // starts on the same folder.
    Served s(dir.path());
    std::string sid = Initialize(s.portNumber, "/mcp", "admin-key");
    for (const char* tool : {"list_users", "get_status", "get_load"}) {
      auto r = web::testing::DoTCP(s.portNumber, "POST", "/mcp",
                                   Rpc(5, "tools/call", {{"name", tool}, {"arguments", {{"password", "x"}}}}),
                                   Auth("admin-key", sid));
      EXPECT_THAT(r.body, HasSubstr(std::string("ok from ") + tool));
    }
    auto st = s.obj->GetStatistics();
    EXPECT_EQ(st.ProvidersName, (std::vector<std::string>{"usergroup", "nasstatus"}));
    EXPECT_EQ(st.ToolsCount, (std::map<std::string, uint64_t>{{"usergroup", 1}, {"nasstatus", 2}}));
    // Slot 23 is the last of the 24-hour report, where calls made just now appear: get_status and
    // get_load make 2.
    EXPECT_EQ(st.Counts.at("nasstatus")[23], 2u);
  }
  // The call was sent with a password argument, yet the audited parameters are empty, so neither
  // the value nor its name reaches the log.
  auto rows = gLog->Rows("(Command: get_status, Parameter: {})");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][3], "admin");
  EXPECT_EQ(rows[0][4], "127.0.0.1");

  std::ifstream in(dir / "statistics.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("\"nasstatus\""));

  Served next(dir.path(), /*usableMonitor=*/false);  // serves all the same
  auto st = next.obj->GetStatistics();
  EXPECT_EQ(st.Counts.at("nasstatus")[23], 2u);
  EXPECT_EQ(st.Counts.at("usergroup")[23], 1u);
  std::string sid = Initialize(next.portNumber, "/mcp", "admin-key");
  auto r = web::testing::DoTCP(next.portNumber, "POST", "/mcp", Rpc(2, "tools/list"), Auth("admin-key", sid));
  EXPECT_EQ(ToolNames(r.body).size(), 3u);
  next.obj->ResetStatistics();
  EXPECT_EQ(next.obj->GetStatistics().Counts.at("nasstatus")[23], 0u);
}

// A call still running when the object stops is counted in the file that
// the next object reads, and audited, over either transport: a streamable
// call is answered within its request, an SSE call after its POST was
// answered.
TEST(ZuvEveTest, CallsRunningAtStopAreCountedAndAudited) {
  for (const std::string transport : {"streamable", "sse"}) {
    SCOPED_TRACE(transport);
    chronel::testing::TempDir dir;
    auto s = std::make_unique<Served>(dir.path());
    const std::string tag = "at-stop-" + transport + "-" + std::to_string(::getpid());
    // The call pauses for 500 ms and the stop begins about 200 ms after it was sent, leaving some
    // 300 ms to run, well within the 5 s deadline of the Served destructor.
    const std::string call =
        Rpc(3, "tools/call", {{"name", "get_load"}, {"arguments", {{"pause_ms", 500}, {"text", tag}}}});
    std::thread caller;
    std::optional<RawConn> sse;
    if (transport == "streamable") {
      std::string sid = Initialize(s->portNumber, "/mcp", "user-key");
      // The port and the session id are captured by value: sid ends with this block, and s is
      // reset while the thread may still be running.
      caller = std::thread([&, port = s->portNumber, sid] {
        auto r = web::testing::DoTCP(port, "POST", "/mcp", call, Auth("user-key", sid));
        EXPECT_THAT(r.body, HasSubstr("ok from get_load"));
      });
    } else {
      // Held outside the branch so that the stream stays open while the object stops and the call
      // on it finishes.
      sse.emplace(RawConn::TCP(s->portNumber));
      sse->Write("GET /sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer user-key\r\n\r\n");
      ASSERT_EQ(sse->ReadHead().status, 200);
      std::string seen;
      ASSERT_TRUE(ReadUntil(*sse, "sessionId=", &seen));
      // Skips the 6 characters of "data: " and takes the rest of the line: from "data:
      // /message?sessionId=abc" it gets "/message?sessionId=abc".
      size_t at = seen.find("data: ") + 6;
      const std::string endpoint = seen.substr(at, seen.find('\n', at) - at);
      auto posted = web::testing::DoTCP(s->portNumber, "POST", endpoint,
                                        Rpc(1, "initialize", {{"protocolVersion", "2024-11-05"},
                                                              {"capabilities", nlohmann::json::object()},
                                                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
                                        Auth("user-key"));
      ASSERT_EQ(posted.status, 202) << posted.body;
      // Status 202 only acknowledges the post; the initialize answer comes over the stream. The
      // tool call waits for it so that the session is initialized first.
      ASSERT_TRUE(ReadUntil(*sse, "ruzivirar/everything", &seen));
      posted = web::testing::DoTCP(s->portNumber, "POST", endpoint, call, Auth("user-key"));
      ASSERT_EQ(posted.status, 202) << posted.body;
    }
    std::this_thread::sleep_for(200ms);  // the call is under way
    s.reset();
    if (caller.joinable()) caller.join();
    Served next(dir.path(), /*usableMonitor=*/false);
    EXPECT_EQ(next.obj->GetStatistics().Counts.at("nasstatus")[23], 1u);
    auto rows = gLog->Rows(tag);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0][5], HasSubstr("MCP tool invoked successfully. (Command: get_load"));
  }
}

// A call that hangs holds the stop until the deadline, and the host ends
// the process before that deadline: the calls that have ended must be on
// disk while the stop still waits for the hung one.
TEST(ZuvEveTest, EndedCallsAreStoredWhileAHungCallHoldsTheStop) {
  chronel::testing::TempDir dir;
  auto s = std::make_unique<Served>(dir.path());
  std::string sid = Initialize(s->portNumber, "/mcp", "user-key");
  for (int id : {2, 3}) {
    auto r = web::testing::DoTCP(s->portNumber, "POST", "/mcp",
                                 Rpc(id, "tools/call", {{"name", "get_load"}, {"arguments", nlohmann::json::object()}}),
                                 Auth("user-key", sid));
    EXPECT_THAT(r.body, HasSubstr("ok from get_load"));
  }
  // Runs for 6 s against a stop deadline of 30 s. That leaves more than 5 s of stopping in which
  // the file can hold just the two calls that have ended.
  std::thread caller([port = s->portNumber, sid] {
    (void)web::testing::DoTCP(port, "POST", "/mcp",
                              Rpc(4, "tools/call", {{"name", "get_load"}, {"arguments", {{"pause_ms", 6000}}}}),
                              Auth("user-key", sid));
  });
  std::this_thread::sleep_for(200ms);  // the hung call is under way
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    s->obj->Stop(std::chrono::steady_clock::now() + 30s);
    stopped = true;
  });
  // The stored count of the ended calls, summed over the hours.
  auto storedCount = [&]() -> uint64_t {
    std::ifstream in(dir / "statistics.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, a missing or incomplete file parses to a discarded value, which is not
    // an object and so counts as 0; the loop below simply tries again.
    auto j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("Counts") || !j["Counts"].contains("nasstatus")) return 0;
    uint64_t n = 0;
    for (const auto& [hour, count] : j["Counts"]["nasstatus"].items()) n += count.get<uint64_t>();
    return n;
  };
  bool storedWhileStopping = false;
  while (!stopped && !storedWhileStopping) {
    // Exactly 2: a count of 3 would already include the hung call and prove nothing about when the
    // others were stored. The loop also ends once Stop has returned, so a failure cannot hang the
    // test.
    storedWhileStopping = storedCount() == 2;
    if (!storedWhileStopping) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(storedWhileStopping) << "the ended calls were stored only after the hung call ended";
  stopper.join();
  caller.join();
  // The hung call, ended during the stop, is counted as well.
  EXPECT_EQ(storedCount(), 3u);
  s.reset();
}

// When no thread can be started (the process is at its thread limit) Stop
// still runs every step, one after another: the listener ends, and the
// counted call reaches the file that the next object reads.
TEST(ZuvEveTest, StopAtTheThreadLimitStillStopsEverything) {
  chronel::testing::TempDir dir;
  auto s = std::make_unique<Served>(dir.path());
  std::string sid = Initialize(s->portNumber, "/mcp", "admin-key");
  auto r = web::testing::DoTCP(s->portNumber, "POST", "/mcp", Rpc(2, "tools/call", {{"name", "get_status"}}),
                               Auth("admin-key", sid));
  EXPECT_THAT(r.body, HasSubstr("ok from get_status"));
  {
    // The limit covers the Stop call alone. The listener thread was started earlier, and the
    // Served made further down needs new threads again.
    support::NoNewThreads limit;
    s->obj->Stop(std::chrono::steady_clock::now() + 5s);
  }
  s->listener.join();
  ASSERT_NE(s->served, nullptr);
  EXPECT_EQ(s->served->Message(), "http: Server closed");
  s.reset();
  Served next(dir.path(), /*usableMonitor=*/false);
  EXPECT_EQ(next.obj->GetStatistics().Counts.at("nasstatus")[23], 1u);
}

TEST(ZuvEveTest, DefaultProvidersInTheirFixedOrder) {
  // The order is that of registration and of the statistics: the
  // shared-folder provider first, then the accounts and the status
  // providers, then the file-manager and the full-text search providers.
  std::vector<mcpProvider> table = DefaultProviders(ProviderDeps{std::make_shared<testing::FakeNASService>(), nullptr});
  std::vector<std::string> names, endpoints;
  for (const auto& p : table) {
    names.push_back(p.Name);
    // A row without a provider becomes an empty name, so it shows up as a mismatch below rather
    // than a null dereference.
    endpoints.push_back(p.Endpoint ? p.Endpoint->GetName() : "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sharedfolder", "usergroup", "nasstatus", "arkive", "scoutra"}));
  EXPECT_EQ(endpoints, (std::vector<std::string>{"McpProviderSharedFolderManager", "McpProviderUserGroupManagerEndpoint",
                                                 "McpProviderNasStatusManager", "McpProviderArkiveManager",
                                                 "McpProviderScoutraManager"}));
}

// Uses New directly, because Served always starts its object. The file is compared byte for byte:
// counts that were never loaded by a start must not replace it.
TEST(ZuvEveTest, StopOfAnUnstartedObjectKeepsTheStoredStatistics) {
  chronel::testing::TempDir dir;
  const std::string stored = R"({"ProvidersName":["nasstatus"],"Counts":{"nasstatus":{"1":7}}})";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // New runs.
  std::ofstream(dir / "statistics.json") << stored;
  testing::FakeNasAdapter adapter(gLog->listener);
  Options o;
  o.nasService = [] { return std::make_shared<testing::FakeNASService>(); };
  o.sysmonDB = dir / "zuveve-sysmon.db";
  o.statistics.path = dir / "statistics.json";
  auto obj = New(adapter, o);
  obj->Stop(std::chrono::steady_clock::now() + 5s);
  std::ifstream in(dir / "statistics.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), stored);
}

TEST(ZuvEveTest, CertificateChangeRestartsTheServer) {
  chronel::testing::TempDir dir;
  Served s(dir.path());
  EXPECT_EQ(s.nas->starts.load(), 1);
  nasservice::HttpsServiceCertChanged cb;
  {
    // The callback is copied under the fake's lock but called after its release, so it may use the
    // fake again without a deadlock.
    std::lock_guard<std::mutex> lk(s.nas->mu);
    cb = s.nas->callback;
  }
  ASSERT_TRUE(cb);
  cb();
  // Read right after the callback returns, without waiting, so the restart has to be requested
  // within the callback itself.
  EXPECT_EQ(s.adapter.restarts.load(), 1);
}

}  // namespace
}  // namespace zuveve
