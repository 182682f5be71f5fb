/*
 * Tests both MCP transports, the client and the event-stream reader. TransportTest mounts the
 * transports on one engine over one MCP server and passes requests to the engine directly, so
 * streams are memory buffers that can be read at once. RealServerTest puts the same engine behind
 * a loopback HTTP server, for wire behaviour and for the client, with middleware that can refuse,
 * stall or forge answers. Work done by the ticker, a spawned coroutine or another connection is
 * awaited with Eventually, while effects that are complete on return are checked directly.
 */
#include "mcp/client.h"
#include "mcp/transport_sse.h"
#include "mcp/transport_streamable.h"

#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"
#include "tests/support/web.h"
#include "pkg/web/web.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <algorithm>
#include <mutex>
#include <thread>

namespace mcp {
namespace {

using namespace std::chrono_literals;

// The tests expect the same protocolVersion back in the result, and look for it on the stream when
// the reply travels there.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The id is a string, so the replies also show that an id comes back with its type: "id":"p".
const std::string kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";

using support::Eventually;

// `s` padded with spaces to the body limit of these tests: a body that
// large is parsed on the worker pool.
std::string AtTheLimit(std::string s) {
  // Trailing spaces are legal around a JSON value, so padding leaves the parse result as it was.
  // The size becomes exactly 65536 bytes, which passes the limit because the transports refuse
  // only what is larger.
  s.resize(64 * 1024, ' ');
  return s;
}

// Returns 0 when the body is not exactly one message with an error, so a success, a batch of
// several replies and an empty body don't pass for an error reply.
int ErrorCode(const std::string& body) {
  auto parsed = jsonrpc::Parse(body);
  if (parsed.items.size() != 1 || !parsed.items[0].message || !parsed.items[0].message->error) return 0;
  return parsed.items[0].message->error->code;
}

// The caller's identity comes from a header here; in the daemon the
// authentication layer provides it.
ContextHook IdentityFromHeader() {
  return [](web::Context& c) {
    auto ctx = std::make_shared<CallContext>();
    ctx->identity = c.req().headers.Get("X-Identity");
    ctx->values["addr"] = std::string("test");
    return ctx;
  };
}

class TransportTest : public ::testing::Test {
 protected:
  // The tool echoes the caller's identity, which lets a test see from the reply which identity
  // reached the handler.
  TransportTest() : server_({"ruzivirar/everything", "1.0.0"}, Options()) {
    server_.AddTool(Tool{"echo", "echo", Json{{"type", "object"}}}, SyncTool([](const CallContext& ctx, const CallToolRequest& r) {
      return ToolOutcome{CallToolResult::Text("echo from " + ctx.identity), {}};
    }));
  }

  static ServerOptions Options() {
    ServerOptions o;
    o.capabilities.tools = ServerCapabilities::ListChanged{true};
    return o;
  }

  // May be called again in a test to get other intervals. Each assignment destroys the previous
  // transport, which closes its sessions, while server_ stays the same. Tests with a real HTTP
  // server must stop it first, because the engine is replaced as well.
  void Build(std::chrono::milliseconds heartbeat = 30s, std::chrono::milliseconds idle = 1h) {
    StreamableOptions so;
    so.heartbeat = heartbeat;
    so.session_idle = idle;
    so.max_body_bytes = 64 * 1024;
    so.context = IdentityFromHeader();
    streamable_ = std::make_unique<StreamableTransport>(server_, so);
    SSEOptions eo;
    eo.keep_alive = heartbeat;
    eo.max_body_bytes = 64 * 1024;
    eo.context = IdentityFromHeader();
    sse_ = std::make_unique<SSETransport>(server_, eo);
    // A fresh engine, since the routes of the old one point at the transports just replaced.
    engine_ = std::make_unique<web::Engine>();
    streamable_->Mount(*engine_, "/mcp");
    streamable_->Mount(*engine_, "/proxy");
    sse_->Mount(*engine_, "/sse", "/message");
  }

  void SetUp() override { Build(); }

  // Runs a request through the engine without a socket. An empty session leaves the header out,
  // which is how a test asks for the missing-header case; X-Identity is set even when empty.
  web::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& session = "", const std::string& identity = "alice") {
    web::Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    r.headers.Set("X-Identity", identity);
    return engine_->Serve(std::move(r));
  }

  // Opens a session by initialize and returns its id, without sending the initialized
  // notification. The expectations are not fatal, so after a failure the caller goes on with
  // whatever id it got.
  std::string Open(const std::string& path = "/mcp", const std::string& identity = "alice") {
    web::Response r = Do("POST", path, kInit, "", identity);
    EXPECT_EQ(r.status, 200);
    std::string sid = r.headers.Get("Mcp-Session-Id");
    EXPECT_EQ(sid.size(), 32u);
    return sid;
  }

  // Null when the response has no stream or one of another type. The pointer is borrowed: the
  // response must be kept for as long as it is used.
  static web::MemoryStream* Mem(const web::Response& r) { return dynamic_cast<web::MemoryStream*>(r.stream.get()); }

  // Declared first and so destroyed last: both transports require the server to outlive them.
  Server server_;
  std::unique_ptr<web::Engine> engine_;
  std::unique_ptr<StreamableTransport> streamable_;
  std::unique_ptr<SSETransport> sse_;
};

// Sends each body to one open session, or to none, and checks status and error code. The rows also
// pin the order of the checks: size, then JSON, then session.
TEST_F(TransportTest, StreamablePostBadInput) {
  const std::string sid = Open();
  struct Case {
    const char* name;
    std::string body;
    bool with_session;
    int status;
    int code;  // 0: not a single error reply
  };
  // The huge body is 100 * 1024 spaces in brackets, 102402 bytes against a limit of 65536. Parsed,
  // it would be an empty batch and get 400, so the 413 shows that size is judged first. Likewise,
  // nonsense without a session gets the parse error and not the missing-header one.
  const std::vector<Case> cases = {
      {"malformed json", "{\"jsonrpc\":", true, 400, jsonrpc::kParseError},
      {"malformed json, no session", "nonsense", false, 400, jsonrpc::kParseError},
      {"non-object", "42", true, 400, jsonrpc::kInvalidRequest},
      {"empty batch", "[]", true, 400, jsonrpc::kInvalidRequest},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", true, 400, jsonrpc::kInvalidRequest},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope"})", true, 200, jsonrpc::kMethodNotFound},
      {"no session, not initialize", kPing, false, 400, jsonrpc::kInvalidRequest},
      {"huge body", "[" + std::string(100 * 1024, ' ') + "]", true, 413, jsonrpc::kInvalidRequest},
      {"malformed json at the limit", AtTheLimit("{\"jsonrpc\":"), true, 400, jsonrpc::kParseError},
      {"unknown method at the limit", AtTheLimit(R"({"jsonrpc":"2.0","id":1,"method":"nope"})"), true, 200,
       jsonrpc::kMethodNotFound},
      {"notification", kInitialized, true, 202, 0},
      {"response", R"({"jsonrpc":"2.0","id":4,"result":{}})", true, 202, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response r = Do("POST", "/mcp", c.body, c.with_session ? sid : "");
    EXPECT_EQ(r.status, c.status);
    // A code of 0 stands for input that calls for no reply, such as a notification or a response,
    // and the body must then be empty.
    if (c.code != 0) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(ErrorCode(r.body), c.code) << r.body;
    } else {
      EXPECT_TRUE(r.body.empty()) << r.body;
    }
  }
  // A batch of junk gets one error per element, in order.
  web::Response r = Do("POST", "/mcp", R"([1,"x",{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","method":"n"}])", sid);
  EXPECT_EQ(r.status, 200);
  auto j = Json::parse(r.body);
  ASSERT_TRUE(j.is_array());
  // Four elements give three replies: the number and the string each get an error, the ping gets
  // its result, and the notification gets nothing.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["error"]["code"], jsonrpc::kInvalidRequest);
  EXPECT_EQ(j[1]["error"]["code"], jsonrpc::kInvalidRequest);
  EXPECT_EQ(j[2]["id"], 7);
  EXPECT_EQ(j[2]["result"], Json::object());
}

// Walks one session from initialize to DELETE, then checks that a failed initialize leaves nothing
// behind.
TEST_F(TransportTest, StreamableSessionLifecycle) {
  web::Response init = Do("POST", "/mcp", kInit);
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.headers.Get("Content-Type"), "application/json");
  const std::string sid = init.headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(Json::parse(init.body)["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(Do("POST", "/mcp", kInitialized, sid).status, 202);

  // /mcp and /proxy share one set of sessions.
  web::Response call = Do("POST", "/proxy", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})", sid);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echo from alice"}]}})");

  // The method is judged before the session, so a valid session id does not help a PUT.
  EXPECT_EQ(Do("PUT", "/mcp", kPing, sid).status, 405);
  EXPECT_EQ(Do("DELETE", "/mcp", "", sid).status, 204);
  EXPECT_EQ(Do("POST", "/mcp", kPing, sid).status, 404);
  // The first DELETE removed the entry, so a second one is answered like any unknown session.
  EXPECT_EQ(Do("DELETE", "/mcp", "", sid).status, 404);
  EXPECT_EQ(streamable_->SessionCount(), 0u);

  // An initialize that fails opens no session.
  web::Response bad = Do("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":3}})");
  // The version is a number instead of a string. Post opens a session before handling the message,
  // sees the error reply and forgets the session again, hence no header and a count of zero.
  EXPECT_EQ(ErrorCode(bad.body), jsonrpc::kInvalidParams);
  EXPECT_EQ(bad.headers.Get("Mcp-Session-Id"), "");
  EXPECT_EQ(streamable_->SessionCount(), 0u);
}

TEST_F(TransportTest, UnknownOrForeignSessionIs404) {
  const std::string sid = Open("/mcp", "alice");
  struct Case {
    const char* method;
    std::string session;
    std::string identity;
  };
  // Three rows name ids that do not exist, three name a real session as another caller. The
  // expected answer is the same for both, so a caller can't tell a foreign session from an unknown
  // one.
  const std::vector<Case> cases = {
      {"POST", "0123456789abcdef0123456789abcdef", "alice"}, {"GET", "nope", "alice"},
      {"DELETE", "nope", "alice"},                           {"POST", sid, "mallory"},
      {"GET", sid, "mallory"},                               {"DELETE", sid, "mallory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " as " + c.identity);
    web::Response r = Do(c.method, "/mcp", c.method == std::string("POST") ? kPing : "", c.session, c.identity);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ErrorCode(r.body), -32001);
  }
  // The owner still has it.
  EXPECT_EQ(Do("POST", "/mcp", kPing, sid, "alice").status, 200);
}

TEST_F(TransportTest, StreamableEventStreamCarriesNotificationsAndHeartbeats) {
  // The default heartbeat of 30 seconds would make the wait for a ping far too long.
  Build(50ms);
  const std::string sid = Open();
  EXPECT_EQ(Do("GET", "/mcp", "", "").status, 400);  // no session header

  web::Response get = Do("GET", "/mcp", "", sid);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/event-stream");
  auto* mem = Mem(get);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(streamable_->OpenStreams(), 1u);

  EXPECT_GE(server_.NotifyToolListChanged(), 1u);
  // Checked without waiting: the notification has passed through the session's sink into the
  // memory stream by the time the call returns. The text pins the whole frame, with its event
  // line, data line and blank line.
  EXPECT_NE(mem->Data().find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"),
            std::string::npos);
  // The ping comes from the ticker, at a time of its own, so it has to be waited for.
  ASSERT_TRUE(Eventually([&] { return mem->Data().find("\"method\":\"ping\"") != std::string::npos; }));

  // A reconnect replaces the previous stream.
  web::Response again = Do("GET", "/mcp", "", sid);
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(mem->Closed());
  // Closing the old stream runs its OnClose handler after the new stream took its place. The count
  // stays at 1 only if that handler leaves the newer stream alone.
  EXPECT_EQ(streamable_->OpenStreams(), 1u);

  // DELETE ends the stream with the session.
  EXPECT_EQ(Do("DELETE", "/mcp", "", sid).status, 204);
  EXPECT_TRUE(Mem(again)->Closed());
  EXPECT_EQ(streamable_->OpenStreams(), 0u);
}

TEST_F(TransportTest, IdleSessionsWithoutStreamAreForgotten) {
  // The ticker looks every 20 ms for sessions silent for more than 100 ms, so the idle one should
  // go soon after the 100 ms are over.
  Build(20ms, 100ms);
  const std::string idle = Open();
  const std::string streaming = Open();
  web::Response get = Do("GET", "/mcp", "", streaming);
  ASSERT_EQ(get.status, 200);
  // Asking would keep it alive: watch the count instead.
  ASSERT_TRUE(Eventually([&] { return streamable_->SessionCount() == 1; }));
  // The count alone does not say which session went: the idle one must be the one missing and the
  // streaming one must still answer.
  EXPECT_EQ(Do("POST", "/mcp", kPing, idle).status, 404);
  EXPECT_EQ(Do("POST", "/mcp", kPing, streaming).status, 200);
}

// The server's cap on sessions per identity bounds the transports' tables
// too: a session it drops answers 404 and its event stream ends.
TEST_F(TransportTest, SessionsDroppedByTheCapAreForgotten) {
  // The fixture's options change only the capabilities, so the default cap holds for server_ too.
  const size_t cap = ServerOptions{}.max_sessions_per_identity;
  const std::string first = Open();
  // Starts at 1 because the first session is already open; the loop ends with exactly cap
  // sessions.
  for (size_t i = 1; i < cap; ++i) Open();
  EXPECT_EQ(streamable_->SessionCount(), cap);
  Open();  // drops the session idle longest
  // The transport's table must shrink along with the server's: eviction calls Forget through
  // OnEvicted before the new session's entry is added.
  EXPECT_EQ(streamable_->SessionCount(), cap);
  EXPECT_EQ(server_.SessionCount(), cap);
  EXPECT_EQ(Do("POST", "/mcp", kPing, first).status, 404);

  // With every session streaming, the stream idle longest ends with its
  // session.
  std::vector<web::Response> streams;
  // One stream more than the cap, under another identity: the cap counts per identity, so bob's
  // sessions push out one of his own and none of alice's.
  for (size_t i = 0; i < cap + 1; ++i) streams.push_back(Do("GET", "/sse", "", "", "bob"));
  EXPECT_TRUE(Mem(streams[0])->Closed());
  EXPECT_FALSE(Mem(streams[1])->Closed());
  EXPECT_EQ(sse_->SessionCount(), cap);
  // The server counts sessions of both transports: cap for alice on the streamable route and cap
  // for bob on the SSE route.
  EXPECT_EQ(server_.SessionCount(), 2 * cap);
}

TEST_F(TransportTest, CloseEndsStreamsAndRefusesLaterRequests) {
  const std::string sid = Open();
  web::Response get = Do("GET", "/mcp", "", sid);
  web::Response sse = Do("GET", "/sse");
  streamable_->Close();
  sse_->Close();
  EXPECT_TRUE(Mem(get)->Closed());
  EXPECT_TRUE(Mem(sse)->Closed());
  // Even an initialize, which needs no session, is refused after Close.
  EXPECT_EQ(Do("POST", "/mcp", kInit).status, 503);
  EXPECT_EQ(Do("GET", "/sse").status, 503);
  // Zero on the server side shows that Close disconnects the sessions and does not merely empty
  // the transports' tables.
  EXPECT_EQ(server_.SessionCount(), 0u);
}

// Cuts the address out of the first event: "event: endpoint\ndata: /message?sessionId=ab\n\n"
// gives "/message?sessionId=ab". A stream that starts with anything else gives an empty string, so
// this also checks that the endpoint event comes first.
std::string EndpointOf(const std::string& stream) {
  const std::string prefix = "event: endpoint\ndata: ";
  if (stream.rfind(prefix, 0) != 0) return "";
  return stream.substr(prefix.size(), stream.find('\n', prefix.size()) - prefix.size());
}

TEST_F(TransportTest, SSEEndpointRepliesAndNotifications) {
  web::Response get = Do("GET", "/sse");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/event-stream");
  auto* mem = Mem(get);
  ASSERT_NE(mem, nullptr);
  // The endpoint event is already in the buffer when the GET returns, so no wait is needed.
  const std::string endpoint = EndpointOf(mem->Data());
  ASSERT_EQ(endpoint.rfind("/message?sessionId=", 0), 0u) << mem->Data();
  const std::string sid = endpoint.substr(std::string("/message?sessionId=").size());
  EXPECT_EQ(sid.size(), 32u);

  web::Response post = Do("POST", endpoint, kInit);
  EXPECT_EQ(post.status, 202);
  // The POST brought just the 202. The reply is written by a coroutine of its own, so the test
  // waits for it on the stream.
  ASSERT_TRUE(Eventually([&] { return mem->Data().find("\"protocolVersion\":\"2025-03-26\"") != std::string::npos; }));
  EXPECT_EQ(Do("POST", endpoint, kPing).status, 202);
  ASSERT_TRUE(Eventually([&] {
    return mem->Data().find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p\",\"result\":{}}\n\n") != std::string::npos;
  }));
  // A batch's replies come as separate events.
  EXPECT_EQ(Do("POST", endpoint, R"([{"jsonrpc":"2.0","id":"b1","method":"ping"},7])").status, 202);
  // The ping gets its result and the 7, which is not an object, gets error -32600. The check asks
  // for both but not for their order.
  ASSERT_TRUE(Eventually([&] {
    return mem->Data().find("\"id\":\"b1\"") != std::string::npos && mem->Data().find("-32600") != std::string::npos;
  }));

  EXPECT_GE(server_.NotifyToolListChanged(), 1u);
  EXPECT_NE(mem->Data().find("notifications/tools/list_changed"), std::string::npos);

  // The session ends with its stream.
  mem->Close();
  // Closing runs the OnClose handler, and with it Forget, before it returns, so the count can be
  // checked at once.
  EXPECT_EQ(sse_->SessionCount(), 0u);
  EXPECT_EQ(Do("POST", endpoint, kPing).status, 404);
}

// An open stream supplies a real endpoint, and each row breaks one thing about the request to it:
// the id, the caller, the body or the method.
TEST_F(TransportTest, SSEMessageBadInput) {
  web::Response get = Do("GET", "/sse", "", "", "alice");
  const std::string endpoint = EndpointOf(Mem(get)->Data());
  ASSERT_FALSE(endpoint.empty());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string identity;
    int status;
    int code;
  };
  // The huge body is 102400 opening brackets, over the limit and malformed as well; 413 rather
  // than 400 shows that it is refused by size. The padded one has exactly 65536 bytes, so it gets
  // as far as the parser.
  const std::vector<Case> cases = {
      {"no sessionId", "POST", "/message", kPing, "alice", 400, jsonrpc::kInvalidRequest},
      {"empty sessionId", "POST", "/message?sessionId=", kPing, "alice", 400, jsonrpc::kInvalidRequest},
      {"unknown sessionId", "POST", "/message?sessionId=abc", kPing, "alice", 404, -32001},
      {"foreign session", "POST", endpoint, kPing, "mallory", 404, -32001},
      {"malformed json", "POST", endpoint, "{", "alice", 400, jsonrpc::kParseError},
      {"non-object", "POST", endpoint, "true", "alice", 400, jsonrpc::kInvalidRequest},
      {"huge body", "POST", endpoint, std::string(100 * 1024, '['), "alice", 413, jsonrpc::kInvalidRequest},
      {"malformed json at the limit", "POST", endpoint, AtTheLimit("{"), "alice", 400, jsonrpc::kParseError},
      {"GET on message", "GET", endpoint, "", "alice", 405, jsonrpc::kInvalidRequest},
      {"POST on stream", "POST", "/sse", kPing, "alice", 405, jsonrpc::kInvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No session header is passed: this transport takes the session from the query string of the
    // target.
    web::Response r = Do(c.method, c.target, c.body, "", c.identity);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorCode(r.body), c.code) << r.body;
  }
  // Nothing of it reached the stream beyond the endpoint event.
  EXPECT_EQ(Mem(get)->Data().find("event: message"), std::string::npos);
}

// The same paths over a real server on loopback: streamed bodies, headers
// on the wire, and a stop that a silent client cannot hold up.
class RealServerTest : public TransportTest {
 protected:
  void SetUp() override {
    Build();
    http_ = std::make_unique<web::Server>(*engine_);
    // Port 0 lets the system pick a free port, so tests can run side by side; the number chosen is
    // kept for the clients.
    port_ = http_->ListenTCP("127.0.0.1", 0);
  }
  // The transports are closed first to end their event streams. Otherwise the shutdown could be
  // left waiting on responses that have no end of their own, up to its deadline.
  void TearDown() override {
    streamable_->Close();
    sse_->Close();
    http_->Shutdown(std::chrono::steady_clock::now() + 5s);
  }
  web::Headers H(const std::string& sid = "") {
    web::Headers h;
    h.Set("X-Identity", "alice");
    if (!sid.empty()) h.Set("Mcp-Session-Id", sid);
    return h;
  }
  // Reads chunks until `needle` shows up in what was read.
  static std::string ReadUntil(web::testing::RawConn& conn, const std::string& needle) {
    std::string got;
    // Stops early when no chunk comes within 30 seconds or the body ends. The caller then gets
    // what was read, and its own check on the text fails.
    while (got.find(needle) == std::string::npos) {
      auto chunk = conn.ReadChunk(30s);
      if (!chunk) break;
      got += *chunk;
    }
    return got;
  }

  // Serves the streamable transport afresh at /proxy, pinging every 50 ms,
  // behind `middleware`; the options of a client of it.
  ClientOptions ServeBehind(web::HandlerFunc middleware) {
    TearDown();
    // The HTTP server serves the engine by reference, so it has to be gone before Build replaces
    // engine_.
    http_.reset();
    Build(50ms);
    // Replaces the engine made by Build so that the middleware is added before the route. The SSE
    // transport is not mounted on this one.
    engine_ = std::make_unique<web::Engine>();
    engine_->Use(std::move(middleware));
    streamable_->Mount(*engine_, "/proxy");
    http_ = std::make_unique<web::Server>(*engine_);
    port_ = http_->ListenTCP("127.0.0.1", 0);
    ClientOptions opts;
    opts.url = "http://127.0.0.1:" + std::to_string(port_) + "/proxy";
    // A short delay, so that a client which wrongly reconnects is caught within the test.
    opts.reconnect_delay = 100ms;
    return opts;
  }

  // A member of the derived class, so it is destroyed before the engine it serves, which belongs
  // to the base class.
  std::unique_ptr<web::Server> http_;
  uint16_t port_ = 0;
};

TEST_F(RealServerTest, StreamableOverTheWire) {
  auto init = web::testing::DoTCP(port_, "POST", "/mcp", kInit, H());
  ASSERT_EQ(init.status, 200);
  const std::string sid = init.headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(web::testing::DoTCP(port_, "POST", "/mcp", kInitialized, H(sid)).status, 202);
  EXPECT_EQ(web::testing::DoTCP(port_, "POST", "/mcp", kPing, H("0123")).status, 404);

  auto conn = web::testing::RawConn::TCP(port_);
  // Written by hand on a raw connection because the response has no end: the test reads the head,
  // then chunks as they come.
  conn.Write("GET /mcp HTTP/1.1\r\nHost: x\r\nX-Identity: alice\r\nMcp-Session-Id: " + sid + "\r\n\r\n");
  auto head = conn.ReadHead(30s);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  // The response can start before Get has stored the stream and set the sink, so seeing the head
  // is not enough to know that a notification will arrive.
  ASSERT_TRUE(Eventually([&] { return streamable_->OpenStreams() == 1; }));
  EXPECT_EQ(server_.NotifyToolListChanged(), 1u);
  EXPECT_NE(ReadUntil(conn, "list_changed").find("notifications/tools/list_changed"), std::string::npos);
}

TEST_F(RealServerTest, SSEOverTheWire) {
  auto conn = web::testing::RawConn::TCP(port_);
  conn.Write("GET /sse HTTP/1.1\r\nHost: x\r\nX-Identity: alice\r\n\r\n");
  auto head = conn.ReadHead(30s);
  ASSERT_EQ(head.status, 200);
  // The blank line ends an event, so this reads the complete endpoint event.
  std::string first = ReadUntil(conn, "\n\n");
  const std::string endpoint = EndpointOf(first);
  ASSERT_FALSE(endpoint.empty()) << first;
  // Posted on a second connection; the answer to the ping has to turn up on the first.
  auto post = web::testing::DoTCP(port_, "POST", endpoint, kPing, H());
  EXPECT_EQ(post.status, 202);
  EXPECT_NE(ReadUntil(conn, "\"id\":\"p\"").find("\"result\":{}"), std::string::npos);
}

TEST_F(RealServerTest, StopIsNotHeldByAClientThatNeverReads) {
  auto init = web::testing::DoTCP(port_, "POST", "/mcp", kInit, H());
  const std::string sid = init.headers.Get("Mcp-Session-Id");
  auto conn = web::testing::RawConn::TCP(port_);
  conn.Write("GET /mcp HTTP/1.1\r\nHost: x\r\nX-Identity: alice\r\nMcp-Session-Id: " + sid + "\r\n\r\n");
  // The notifications below are meant to pile up on this stream, so it must be attached first.
  ASSERT_TRUE(Eventually([&] { return streamable_->OpenStreams() == 1; }));
  // Fill the socket buffers: the client never reads.
  for (int i = 0; i < 2000; ++i) server_.NotifyToolListChanged();
  streamable_->Close();
  sse_->Close();
  // The shutdown gets 2 seconds. The check allows 20 more for a slow machine, so it fails only if
  // the stop is really held up.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  http_->Shutdown(deadline);
  // Returning at all is the point; the deadline bounds it.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + 20s);
}

// Our client against our server: handshake, posting in the session, and the
// event stream with pings answered and notifications handed over.
TEST_F(RealServerTest, ClientHandshakeStreamAndPings) {
  // Rebuild with a fast heartbeat so the client meets pings.
  TearDown();
  // Same order as in ServeBehind: the old HTTP server goes before Build replaces the engine it
  // refers to.
  http_.reset();
  Build(50ms);
  http_ = std::make_unique<web::Server>(*engine_);
  port_ = http_->ListenTCP("127.0.0.1", 0);

  ClientOptions opts;
  opts.url = "http://127.0.0.1:" + std::to_string(port_) + "/proxy";
  opts.client_info = {"agent", "9.9"};
  opts.reconnect_delay = 100ms;
  Client client(opts);
  InitializeResult init;
  // Initialize returns the error text, so nullopt means success.
  ASSERT_EQ(client.Initialize(&init), std::nullopt);
  EXPECT_EQ(init.protocol_version, "2025-03-26");
  EXPECT_EQ(init.server_info.name, "ruzivirar/everything");
  EXPECT_EQ(init.capabilities["tools"]["listChanged"], true);
  EXPECT_EQ(client.SessionId().size(), 32u);

  // The identity hook sees no X-Identity: the session belongs to "".
  auto res = client.Post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.response->status, 200);
  // The client sends no X-Identity header, so the tool's text ends after "echo from ".
  EXPECT_EQ(res.response->body, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echo from "}]}})");

  // The message callback may run on another thread than the test, so got is guarded on both sides.
  std::mutex mu;
  std::vector<std::string> got;
  client.StartListening([&](const jsonrpc::Message& m) {
    std::lock_guard lk(mu);
    got.push_back(m.method);
  });
  // The sink exists only once the client's GET is attached, so the notification waits for that.
  ASSERT_TRUE(Eventually([&] { return streamable_->OpenStreams() == 1; }));
  server_.NotifyToolListChanged();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return std::find(got.begin(), got.end(), "notifications/tools/list_changed") != got.end();
  }));
  {
    // Pings are answered by the client, not handed over.
    std::lock_guard lk(mu);
    EXPECT_EQ(std::find(got.begin(), got.end(), "ping"), got.end());
  }
  client.StopListening();
  // The server learns of the stop from the closed connection, which takes a moment.
  ASSERT_TRUE(Eventually([&] { return streamable_->OpenStreams() == 0; }));
}

// A server that stops taking the credential keeps pinging the stream that
// was opened while it held, and refuses every answer: each one a failed
// login, which can get the client's address blacklisted. The first refused
// answer ends the stream, and the server is not asked again before the
// refusal pause has passed.
TEST_F(RealServerTest, ClientEndsTheStreamWhenAPingAnswerIsRefused) {
  // Shared with the server's handler, which outlives this body.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  auto refused = std::make_shared<std::atomic<int>>(0);
  // While refuse is false, requests pass through to the transport, which lets the client open its
  // session and stream. After that every request, a reconnecting GET included, is counted and gets
  // 401.
  ClientOptions opts = ServeBehind([refuse, refused](web::Context& c) -> boost::asio::awaitable<void> {
    if (*refuse) {
      ++*refused;
      c.String(401, R"({"error":"credential not valid"})");
      c.Abort();
      co_return;
    }
    co_await c.Next();
  });
  // An hour puts the next attempt well beyond the end of the test, so a second refusal can only
  // come from a client that ignores the pause.
  opts.refused_delay = 1h;
  Client client(opts);
  ASSERT_EQ(client.Initialize(), std::nullopt);
  client.StartListening([](const jsonrpc::Message&) {});
  ASSERT_TRUE(Eventually([&] { return streamable_->OpenStreams() == 1; }));

  *refuse = true;
  ASSERT_TRUE(Eventually([&] { return refused->load() >= 1; }));
  // Twenty heartbeats later: one refused answer, and the stream is gone.
  std::this_thread::sleep_for(1s);
  // One second at 50 ms per heartbeat is 20 pings. A client that answered each ping, or came back
  // after its 100 ms reconnect delay, would push the count past 1.
  EXPECT_EQ(refused->load(), 1);
  EXPECT_EQ(streamable_->OpenStreams(), 0u);
  client.StopListening();
}

// A server that pings the stream but never answers the client's answer to
// the ping (it hangs): stopping the client must not wait for that answer.
TEST_F(RealServerTest, StopListeningDoesNotWaitForAPingAnswer) {
  // Shared with the server's handler, which outlives this body.
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<int>>(0);
  ClientOptions opts = ServeBehind([hold, held](web::Context& c) -> boost::asio::awaitable<void> {
    // Holds back only the answer to a ping: it is a POST whose body has a "result" member, which
    // initialize and the notification lack. The body is read before it is searched, and the order
    // of the conditions sees to that.
    if (*hold && c.req().method == "POST" && co_await c.ReadBody() &&
        c.req().body.find("\"result\"") != std::string::npos) {
      ++*held;
      // Checks hold every 100 ms for at most 1200 rounds, about 120 seconds, so the handler ends
      // even if the test never clears it.
      for (int i = 0; i < 1200 && *hold; ++i) co_await rt::Sleep(100ms);
    }
    co_await c.Next();
  });
  // Far longer than the 20 seconds allowed below, so a request timeout can't be what lets the stop
  // finish.
  opts.timeout = 10min;
  Client client(opts);
  ASSERT_EQ(client.Initialize(), std::nullopt);
  *hold = true;
  client.StartListening([](const jsonrpc::Message&) {});
  ASSERT_TRUE(Eventually([&] { return held->load() >= 1; }));

  std::atomic<bool> stopped{false};
  // Runs on its own thread so that a stop that hangs shows up as a failed check and does not block
  // the test itself.
  std::thread stopper([&] {
    client.StopListening();
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 20s));
  *hold = false;  // lets a client that still waits go
  // Joined before stopped and client go out of scope, as the thread uses both; destroying a
  // joinable std::thread would end the program.
  stopper.join();
}

// A server whose description of itself has members of the wrong kind is
// refused with an error, as one with no protocol version is: the agent
// skips that server and serves the others. Absent or null members read as
// empty.
TEST_F(RealServerTest, InitializeChecksTheServerDescription) {
  auto info = std::make_shared<std::string>();  // shared with the handler, which outlives this body
  // Plays the server's part in the handshake: POSTs are answered here and do not reach the
  // transport, which lets each case supply its own description.
  ClientOptions opts = ServeBehind([info](web::Context& c) -> boost::asio::awaitable<void> {
    if (c.req().method != "POST" || !co_await c.ReadBody()) {
      co_await c.Next();
      co_return;
    }
    // The closing quote matters: "notifications/initialized" does not contain "initialize" with a
    // quote right after it, so the notification goes to the other branch.
    if (c.req().body.find("\"initialize\"") != std::string::npos) {
      c.Header("Mcp-Session-Id", "s-1");
      // The case's text completes the result object: "other":1 gives
      // {"protocolVersion":...,"capabilities":{},"other":1}, and the last brace closes the
      // message.
      c.String(200,
               std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{},)") +
                   *info + "}}",
               "application/json");
    } else {
      c.String(202, "");  // notifications/initialized
    }
    c.Abort();
  });
  struct Case {
    std::string info;  // the result's members after "capabilities"
    bool ok;
    std::string name;
  };
  // The first four rows have a proper, null or absent description and must succeed, with an empty
  // name where none is given. The other three have a number, an array or a string where another
  // kind belongs.
  const Case cases[] = {
      {R"("serverInfo":{"name":"nas","version":"1"})", true, "nas"},
      {R"("serverInfo":null)", true, ""},
      {R"("serverInfo":{"name":null})", true, ""},
      {R"("other":1)", true, ""},
      {R"("serverInfo":{"name":1,"version":"1"})", false, ""},
      {R"("serverInfo":{"name":"nas","version":[1]})", false, ""},
      {R"("serverInfo":"nas")", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.info);
    *info = tc.info;
    Client client(opts);
    InitializeResult init;
    std::optional<std::string> err;
    // A member of the wrong kind must come back as an error text and not escape as a JSON type
    // exception.
    ASSERT_NO_THROW(err = client.Initialize(&init));
    if (tc.ok) {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_EQ(init.server_info.name, tc.name);
    } else {
      EXPECT_EQ(err, std::optional<std::string>("initialize: malformed result"));
      // The forged reply did carry a session id, so an empty one here shows that the client does
      // not keep it after a refused handshake.
      EXPECT_EQ(client.SessionId(), "");
    }
  }
}

TEST(ClientTest, InitializeReportsFailures) {
  ClientOptions opts;
  opts.url = "http://127.0.0.1:1/mcp";  // nothing listens on port 1
  opts.connect_timeout = 2s;
  Client client(opts);
  auto err = client.Initialize();
  ASSERT_TRUE(err.has_value());
  // Only the prefix is checked, because the rest of the text depends on how the system reports the
  // failed connection.
  EXPECT_EQ(err->rfind("initialize: ", 0), 0u);
  EXPECT_EQ(client.SessionId(), "");
}

TEST(SSEReaderTest, SplitsEventsAcrossChunks) {
  SSEReader r;
  std::vector<std::pair<std::string, std::string>> got;
  auto fn = [&](const std::string& e, const std::string& d) { got.emplace_back(e, d); };
  // Packs the variants into one stream: CRLF line ends, a comment block, an event of two data
  // lines without a name, and a data field with no space after the colon.
  const std::string stream = "event: endpoint\r\ndata: /message?sessionId=1\r\n\r\n: comment\n\ndata: a\ndata: b\n\nevent: message\ndata:{}\n\n";
  // Fed one byte at a time, so each line end, the CRLF pair included, is split across calls and
  // the reader has to keep its state between them.
  for (char ch : stream) r.Feed(std::string_view(&ch, 1), fn);
  // Four blocks give three events, as the one holding just a comment yields none.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"endpoint", "/message?sessionId=1"}));
  // An event without a name counts as "message", and its data lines are joined by a newline.
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"message", "a\nb"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"message", "{}"}));
  // The writing side mirrors this: a newline in the data starts another data line, so "x\ny"
  // survives the trip.
  EXPECT_EQ(SSEEvent("message", "x\ny"), "event: message\ndata: x\ndata: y\n\n");
}

}  // namespace
}  // namespace mcp
