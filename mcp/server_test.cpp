/*
 * Drives Server in-process through its public calls, with no transport in between, and checks
 * replies as encoded text, JSON trees or error codes. The fixture holds one server with five tools
 * and one session of "alice". Its helper Call runs Handle to completion on the test's behalf and
 * hands back the reply. Tests that need other options call Build again, which swaps in a new
 * server and session before any message is sent. The session cap is tested on a server of its own,
 * since it depends on the exact set of open sessions.
 */
#include "mcp/server.h"

#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

namespace mcp {
namespace {

using jsonrpc::Message;

Message Req(Json id, std::string method, Json params = nullptr) {
  return jsonrpc::MakeRequest(std::move(id), std::move(method), std::move(params));
}

// These flags reappear literally in the initialize reply that the first test compares, so a change
// here must be made in that text too.
ServerCapabilities DaemonCapabilities() {
  ServerCapabilities caps;
  caps.resources = ServerCapabilities::Resources{false, false};
  caps.prompts = ServerCapabilities::ListChanged{false};
  caps.tools = ServerCapabilities::ListChanged{true};
  caps.logging = true;
  return caps;
}

// The description is built from t.name because the parameter has been moved from by then. The
// filter test compares this schema as literal text.
Tool MakeTool(std::string name) {
  Tool t;
  t.name = std::move(name);
  t.description = "tool " + t.name;
  t.input_schema = Json{{"type", "object"}, {"properties", Json{{"text", Json{{"type", "string"}}}}}};
  return t;
}

class ServerTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a test that calls Build itself discards this first server along
  // with its session.
  void SetUp() override { Build({}); }

  // Overwrites whatever capabilities the caller put in opts; the filter, middleware and session
  // cap pass through. The tools are registered out of name order so that a sorted listing can be
  // told from one in registration order.
  void Build(ServerOptions opts) {
    opts.capabilities = DaemonCapabilities();
    server_ = std::make_unique<Server>(Implementation{"ruzivirar/everything", "1.0.0"}, std::move(opts));
    session_ = server_->Connect("alice");
    server_->AddTool(MakeTool("zeta"), SyncTool([](const CallContext&, const CallToolRequest& r) {
      // The is_object test must come first: value() throws on JSON that is not an object. Missing
      // arguments therefore read as "-", giving "zeta:-".
      std::string text = r.arguments.is_object() ? r.arguments.value("text", std::string("-")) : "-";
      return ToolOutcome{CallToolResult::Text("zeta:" + text), {}};
    }));
    // Echoes the identity of the CallContext handed to Handle, which shows that the context
    // reaches the tool.
    server_->AddTool(MakeTool("alpha"), SyncTool([](const CallContext& ctx, const CallToolRequest&) {
      return ToolOutcome{CallToolResult::Text("alpha for " + ctx.identity), {}};
    }));
    // Reports failure inside the result: is_error is set and ToolOutcome::error stays empty, so
    // the client gets a result and not a JSON-RPC error.
    server_->AddTool(MakeTool("fails"), SyncTool([](const CallContext&, const CallToolRequest&) {
      return ToolOutcome{CallToolResult::Text("disk on fire", true), {}};
    }));
    // Sets ToolOutcome::error, the path that ends in a JSON-RPC error carrying this message.
    server_->AddTool(MakeTool("errs"), SyncTool([](const CallContext&, const CallToolRequest&) {
      return ToolOutcome{{}, ToolError{"backend unreachable", {}}};
    }));
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not fit SyncToolHandler.
    server_->AddTool(MakeTool("throws"), SyncTool([](const CallContext&, const CallToolRequest&) -> ToolOutcome {
      throw std::runtime_error("boom");
    }));
  }

  // Blocks until the coroutine has finished, so a temporary passed as m lives long enough. A
  // missing reply is recorded as a failure and answered with an empty Message, which lets the test
  // go on without reading an empty optional.
  Message Call(const Message& m) {
    auto r = rt::RunSync(server_->Handle(*session_, m, ctx_));
    EXPECT_TRUE(r.has_value());
    return r ? *r : Message{};
  }

  std::unique_ptr<Server> server_;
  std::shared_ptr<ServerSession> session_;
  // Carries no values, so Get answers null for any key; tests of the filter and of refusing
  // middleware build their own contexts.
  CallContext ctx_{"alice", {}};
};

TEST_F(ServerTest, InitializeNegotiatesVersionAndDeclaresCapabilities) {
  struct Case {
    Json requested;
    const char* answered;
  };
  // The first three versions are echoed. The rest, down to the null that stands for an absent
  // field, are answered with 2025-06-18; for instance 2099-01-01 gets 2025-06-18.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2099-01-01", "2025-06-18"}, {"", "2025-06-18"},           {nullptr, "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.dump());
    Json params = Json{{"capabilities", Json::object()}, {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}};
    // A null case leaves the key out altogether and does not send a JSON null.
    if (!c.requested.is_null()) params["protocolVersion"] = c.requested;
    Message r = Call(Req(1, "initialize", params));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.result["protocolVersion"], c.answered);
    // The same session serves every case, so each initialize has to overwrite the version stored
    // by the one before.
    EXPECT_EQ(session_->protocol_version(), c.answered);
    // Comparing the whole text also pins the order of the keys, which a comparison of JSON trees
    // could miss.
    EXPECT_EQ(jsonrpc::Encode(r),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + c.answered +
                  R"(","capabilities":{"logging":{},"prompts":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false},"tools":{"listChanged":true}},"serverInfo":{"name":"ruzivirar/everything","version":"1.0.0"}}})");
  }
  // A version of the wrong type is refused, unlike an absent one, which is negotiated.
  Message bad = Call(Req(2, "initialize", Json{{"protocolVersion", 5}}));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, jsonrpc::kInvalidParams);
}

TEST_F(ServerTest, SimpleMethods) {
  struct Case {
    const char* method;
    Json params;
    std::string result;  // encoded result, or "" for an error
    int code;
  };
  // Order matters for logging/setLevel: the valid "warning" comes before the two refused calls, so
  // the check after the loop can show that they left the level alone.
  const std::vector<Case> cases = {
      {"ping", nullptr, "{}", 0},
      {"resources/list", Json::object(), R"({"resources":[]})", 0},
      {"resources/templates/list", nullptr, R"({"resourceTemplates":[]})", 0},
      {"prompts/list", nullptr, R"({"prompts":[]})", 0},
      {"logging/setLevel", Json{{"level", "warning"}}, "{}", 0},
      {"logging/setLevel", Json{{"level", "loud"}}, "", jsonrpc::kInvalidParams},
      {"logging/setLevel", nullptr, "", jsonrpc::kInvalidParams},
      // Resources and prompts are declared capabilities with nothing in
      // them: readers get the protocol's not-found errors.
      {"resources/read", Json{{"uri", "file:///x"}}, "", jsonrpc::kResourceNotFound},
      {"resources/read", Json::object(), "", jsonrpc::kResourceNotFound},
      {"prompts/get", Json{{"name", "summary"}}, "", jsonrpc::kInvalidParams},
      {"no/such/method", nullptr, "", jsonrpc::kMethodNotFound},
      {"ping", Json::array({1, 2}), "", jsonrpc::kInvalidParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Message r = Call(Req("id-1", c.method, c.params));
    // The id is a text here and a number in other tests; it must come back unchanged on errors as
    // well as on results.
    EXPECT_EQ(r.id, "id-1");
    if (c.code == 0) {
      ASSERT_FALSE(r.error) << r.error->message;
      EXPECT_EQ(r.result.dump(), c.result);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, c.code);
    }
  }
  EXPECT_EQ(session_->log_level(), "warning");
}

TEST_F(ServerTest, ToolsListSortedAndFilteredPerCaller) {
  ServerOptions opts;
  std::atomic<int> calls{0};
  // Tool filters are fixed when the server is constructed, hence the new Build below. The lambda
  // refers to the local counter, so no listing may run on this server once the body has ended.
  opts.tool_filter = [&](const CallContext& ctx, std::vector<const Tool*> tools) {
    ++calls;
    // Get matches the exact stored type, so the context must hold a std::vector<std::string> under
    // this key. Without it the pointer is null and nothing is listed.
    const auto* allowed = ctx.Get<std::vector<std::string>>("allowed");
    std::vector<const Tool*> kept;
    for (const Tool* t : tools) {
      // Keeps the order received, which is by name; the order inside "allowed" has no effect, so
      // {"zeta", "alpha"} still lists alpha first.
      if (allowed && std::find(allowed->begin(), allowed->end(), t->name) != allowed->end()) kept.push_back(t);
    }
    return kept;
  };
  Build(std::move(opts));

  auto names = [&](const CallContext& ctx) {
    Message r = *rt::RunSync(server_->Handle(*session_, Req(1, "tools/list"), ctx));
    std::vector<std::string> out;
    // Held in a named variable because the loop below iterates a reference into it; a temporary
    // could be destroyed before the first step.
    const Json listed = jsonrpc::ToJson(r);
    for (const auto& t : listed["result"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  CallContext nobody{"alice", {}};
  CallContext some{"alice", {{"allowed", std::vector<std::string>{"zeta", "alpha"}}}};
  EXPECT_TRUE(names(nobody).empty());
  EXPECT_EQ(names(some), (std::vector<std::string>{"alpha", "zeta"}));  // name order, not registration order
  // Two listings so far, one filter run for each.
  EXPECT_EQ(calls, 2);

  Message r = *rt::RunSync(server_->Handle(*session_, Req(1, "tools/list"), some));
  EXPECT_NE(jsonrpc::Encode(r).find(
                R"({"name":"alpha","description":"tool alpha","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}})"),
            std::string::npos);
}

// The listing is written from texts kept since registration: it must read
// as the tools themselves would, after a replacement too.
TEST_F(ServerTest, ToolsListTextFollowsRegistrations) {
  Tool odd = MakeTool("amp");
  // Mixes characters that the encoder writes as escapes with one it leaves as it is.
  odd.description = "a<b>&c \u00e9";
  // A schema that is not an object is listed as {"type":"object"}, as the text check below shows.
  odd.input_schema = "not an object";
  server_->AddTool(odd, SyncTool([](const CallContext&, const CallToolRequest&) { return ToolOutcome{}; }));
  Tool zeta = MakeTool("zeta");
  zeta.description = "replaced";
  zeta.input_schema = Json{{"type", "object"}, {"required", Json::array({"x"})}};
  server_->AddTool(zeta, SyncTool([](const CallContext&, const CallToolRequest&) { return ToolOutcome{}; }));
  ASSERT_TRUE(server_->RemoveTool("throws"));

  // The expected listing is built from Tools() and encoded as one tree, then compared byte for
  // byte with the reply.
  Json tools = Json::array();
  for (const Tool& t : server_->Tools()) tools.push_back(t.ToJson());
  // Five from the fixture, plus "amp", minus "throws"; the second "zeta" replaces the first and
  // adds nothing.
  ASSERT_EQ(tools.size(), 5u);
  Json want = Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", Json{{"tools", tools}}}};
  const std::string text = jsonrpc::Encode(Call(Req(4, "tools/list")));
  EXPECT_EQ(text, encoding::MarshalJSON(want));
  EXPECT_NE(text.find(R"({"name":"amp","description":"a\u003cb\u003e\u0026c é","inputSchema":{"type":"object"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("description":"replaced","inputSchema":{"type":"object","required":["x"]})"), std::string::npos);
}

TEST_F(ServerTest, ToolsCallOutcomes) {
  struct Case {
    const char* name;
    Json params;
    std::string result;  // encoded result, or "" for an error
    int code;
  };
  // Code 0 means a JSON-RPC result, even for "fails", whose failure travels inside it. Returned
  // and thrown errors share one code, while an unknown tool counts as invalid params. Arguments
  // that are not an object reach the tool as if none were given.
  const std::vector<Case> cases = {
      {"text result", Json{{"name", "zeta"}, {"arguments", Json{{"text", "hi"}}}},
       R"({"content":[{"type":"text","text":"zeta:hi"}]})", 0},
      {"no arguments", Json{{"name", "zeta"}}, R"({"content":[{"type":"text","text":"zeta:-"}]})", 0},
      {"caller context reaches the tool", Json{{"name", "alpha"}},
       R"({"content":[{"type":"text","text":"alpha for alice"}]})", 0},
      {"isError carried", Json{{"name", "fails"}}, R"({"content":[{"type":"text","text":"disk on fire"}],"isError":true})", 0},
      {"returned error", Json{{"name", "errs"}}, "", jsonrpc::kInternalError},
      {"thrown error", Json{{"name", "throws"}}, "", jsonrpc::kInternalError},
      {"unknown tool", Json{{"name", "nope"}}, "", jsonrpc::kInvalidParams},
      {"no name", Json::object(), "", jsonrpc::kInvalidParams},
      {"no params", nullptr, "", jsonrpc::kInvalidParams},
      {"arguments an array read as none", Json{{"name", "zeta"}, {"arguments", Json::array({1})}},
       R"({"content":[{"type":"text","text":"zeta:-"}]})", 0},
      {"arguments a text read as none", Json{{"name", "zeta"}, {"arguments", "bob"}},
       R"({"content":[{"type":"text","text":"zeta:-"}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message r = Call(Req(9, "tools/call", c.params));
    if (c.code == 0) {
      ASSERT_FALSE(r.error) << r.error->message;
      EXPECT_EQ(r.result.dump(), c.result);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, c.code);
    }
  }
  // The text of a ToolError reaches the client unchanged.
  Message r = Call(Req(9, "tools/call", Json{{"name", "errs"}}));
  EXPECT_EQ(r.error->message, "backend unreachable");
}

// A large answer is written out on the worker pool: while every worker is
// busy it waits, and the I/O thread goes on serving others; its text is the
// one a small answer's path would write.
TEST_F(ServerTest, LargeToolAnswersAreWrittenOutOnTheWorkerPool) {
  // The run of x alone is kLargeWorkBytes long, so the tail takes it past that size. The tail
  // holds a quote, a line break and a non-ASCII letter, so a difference in escaping between the
  // two ways of writing would show.
  const std::string big = std::string(rt::kLargeWorkBytes, 'x') + "<\"\u00e9\n>";
  server_->AddTool(MakeTool("big"), SyncTool([big](const CallContext&, const CallToolRequest&) {
    return ToolOutcome{CallToolResult::Text(big, true), {}};
  }));
  std::promise<void> release;
  // Shared, because every blocking job keeps its own copy and waits on it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  // Occupies the pool with one blocking job per worker. The spin below waits until all of them
  // have started; otherwise a free worker could write the big answer early and the timeout check
  // would fail.
  for (int i = 0; i < rt::kWorkerThreads; ++i) {
    boost::asio::post(rt::Workers(), [released, &holding] {
      ++holding;
      released.wait();
    });
  }
  while (holding < rt::kWorkerThreads) std::this_thread::yield();

  std::promise<Message> done;
  std::future<Message> answer = done.get_future();
  const Message call = Req(1, "tools/call", Json{{"name", "big"}});  // outlives the call
  // Spawned and not run through Call, which would block this thread before it reaches the release
  // and so deadlock. Until answer.get() returns, the coroutine and its completion use locals of
  // this body, so checks in between must not leave the test early, as an ASSERT would.
  boost::asio::co_spawn(rt::Io(), server_->Handle(*session_, call, ctx_),
                        [&done](std::exception_ptr e, std::optional<Message> m) {
                          // Turns an empty reply into an exception too, so that answer.get()
                          // throws where it would otherwise wait for good.
                          if (e || !m) {
                            done.set_exception(e ? e : std::make_exception_ptr(std::runtime_error("no reply")));
                          } else {
                            done.set_value(std::move(*m));
                          }
                        });
  // Completes while every worker is blocked; if a small answer needed the pool, this call would
  // hang.
  Message small = Call(Req(2, "tools/call", Json{{"name", "zeta"}}));
  EXPECT_EQ(small.result.dump(), R"({"content":[{"type":"text","text":"zeta:-"}]})");
  // A zero wait only polls: timeout means that the big answer is still pending.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();

  Message r = answer.get();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(jsonrpc::Encode(r), jsonrpc::Encode(jsonrpc::MakeResult(1, CallToolResult::Text(big, true).ToJson())));
}

TEST_F(ServerTest, MiddlewareWrapsCallsInOrderAndCanRefuse) {
  std::vector<std::string> trace;
  std::mutex mu;
  ServerOptions opts;
  auto tracer = [&](std::string tag) {
    // The tag is copied because it is a parameter of tracer and is gone when the middleware runs;
    // trace and mu outlive the calls and are taken by reference.
    return [&, tag](ToolHandler next) -> ToolHandler {
      // Captures of a coroutine lambda live in the closure, not in the coroutine's frame, so the
      // handler object must stay alive until its call completes.
      return [&, tag, next](const CallContext& ctx, const CallToolRequest& req) -> boost::asio::awaitable<ToolOutcome> {
        {
          // The inner block frees the mutex before next is awaited. The inner tracer locks the
          // same mutex, so holding it across the co_await would deadlock.
          std::lock_guard lk(mu);
          trace.push_back(tag + ">" + req.name);
        }
        // Only the presence of a bool under this key counts. Refusing returns without awaiting
        // next, so neither the inner middleware nor the tool runs.
        if (ctx.Get<bool>("refuse")) co_return ToolOutcome{CallToolResult::Text("refused by " + tag), {}};
        ToolOutcome out = co_await next(ctx, req);
        std::lock_guard lk(mu);
        trace.push_back(tag + "<");
        co_return out;
      };
    };
  };
  opts.tool_middleware = {tracer("outer"), tracer("inner")};
  Build(std::move(opts));

  Message r = Call(Req(1, "tools/call", Json{{"name", "zeta"}}));
  // The first middleware in the list is outermost: it enters first and leaves last.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>zeta", "inner>zeta", "inner<", "outer<"}));
  EXPECT_EQ(r.result["content"][0]["text"], "zeta:-");

  // Unknown tools never reach the middleware.
  trace.clear();
  Call(Req(2, "tools/call", Json{{"name", "nope"}}));
  EXPECT_TRUE(trace.empty());

  CallContext refusing{"alice", {{"refuse", true}}};
  Message refused = *rt::RunSync(server_->Handle(*session_, Req(3, "tools/call", Json{{"name", "zeta"}}), refusing));
  // The text names "outer", so the refusal came before the inner tracer was reached.
  EXPECT_EQ(refused.result["content"][0]["text"], "refused by outer");
}

TEST_F(ServerTest, NotificationsAndResponsesGetNoReply) {
  EXPECT_FALSE(rt::RunSync(server_->Handle(*session_, jsonrpc::MakeNotification("notifications/initialized"), ctx_)));
  // A notification gets no reply even when its method is one that normally answers a request.
  EXPECT_FALSE(rt::RunSync(server_->Handle(*session_, jsonrpc::MakeNotification("tools/call", Json{{"name", "zeta"}}), ctx_)));
  EXPECT_FALSE(rt::RunSync(server_->Handle(*session_, jsonrpc::MakeResult(1, Json::object()), ctx_)));
}

TEST_F(ServerTest, BatchRepliesInOrderForRequestsAndJunk) {
  auto parsed = jsonrpc::Parse(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
      {"jsonrpc":"2.0","method":"notifications/initialized"},
      {"jsonrpc":"2.0","id":"b","method":"nope"}, 17])");
  auto replies = rt::RunSync(server_->HandleAll(*session_, parsed, ctx_));
  // Four elements give three replies: the notification yields none, and the bare 17 yields an
  // error. The sizes are asserted because the checks below index the list.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(jsonrpc::Encode(replies[0]), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(replies[1].error->code, jsonrpc::kMethodNotFound);
  EXPECT_EQ(replies[1].id, "b");
  EXPECT_EQ(replies[2].error->code, jsonrpc::kInvalidRequest);
}

TEST_F(ServerTest, ListChangedReachesSessionsWithAStream) {
  auto other = server_->Connect("bob");
  // Has no sink, so notifications skip it and the count below is 2 of 3 sessions.
  auto gone = server_->Connect("carol");
  std::vector<std::string> got_a, got_b;
  session_->SetSink([&](const std::string& m) {
    got_a.push_back(m);
    return true;
  });
  other->SetSink([&](const std::string& m) {
    got_b.push_back(m);
    return true;
  });
  EXPECT_EQ(server_->NotifyToolListChanged(), 2u);
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  EXPECT_EQ(got_a, std::vector<std::string>{note});
  EXPECT_EQ(got_b, std::vector<std::string>{note});

  // The local pointer keeps this session and its sink alive, yet the server no longer reaches it,
  // so got_b stays at one message.
  server_->Disconnect(other->id());
  EXPECT_EQ(server_->NotifyToolListChanged(), 1u);
  EXPECT_EQ(got_b.size(), 1u);

  // Heartbeat pings carry fresh ids.
  ASSERT_TRUE(session_->Ping());
  ASSERT_TRUE(session_->Ping());
  // Entries 0 and 1 are the two list_changed notes, so the pings are at 2 and 3.
  auto p1 = jsonrpc::Parse(got_a[2]).items[0].message;
  auto p2 = jsonrpc::Parse(got_a[3]).items[0].message;
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->method, "ping");
  EXPECT_NE(p1->id, p2->id);
}

TEST(ServerSessionIds, UniqueAndUnguessableLooking) {
  // The set drops duplicates, so its final size equals the number of rounds only if all ids
  // differ. 32 hex digits carry 128 bits, which makes a chance repeat in 1000 negligible.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewSessionId();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(ServerTest, RemoveToolHidesAndRefusesIt) {
  EXPECT_TRUE(server_->RemoveTool("zeta"));
  // The second removal finds nothing and says so, rather than failing.
  EXPECT_FALSE(server_->RemoveTool("zeta"));
  // A removed tool is refused exactly like one that was never registered.
  Message r = Call(Req(1, "tools/call", Json{{"name", "zeta"}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, jsonrpc::kInvalidParams);
  Message l = Call(Req(2, "tools/list"));
  const Json listed = jsonrpc::ToJson(l);
  for (const auto& t : listed["result"]["tools"]) EXPECT_NE(t["name"], "zeta");
}

// Clients that open a session per request must not grow the table without
// end: opening one more session drops the identity's session idle longest,
// one without an event stream first.
TEST(ServerSessions, CappedPerIdentityOldestIdleFirst) {
  ServerOptions opts;
  opts.max_sessions_per_identity = 2;
  Server server({"x", "1"}, std::move(opts));
  int to_a = 0, to_c = 0, to_bob = 0;
  auto a = server.Connect("alice");
  // The comma expression counts the message and then answers true, which tells the session that
  // the stream took it.
  a->SetSink([&](const std::string&) { return ++to_a, true; });
  auto bob = server.Connect("bob");
  bob->SetSink([&](const std::string&) { return ++to_bob, true; });
  auto b = server.Connect("alice");  // no stream
  auto c = server.Connect("alice");  // drops b, though a is older
  c->SetSink([&](const std::string&) { return ++to_c, true; });
  // Alice's two, a and c, plus bob's one: the cap of 2 counts per identity, not for the whole
  // server.
  EXPECT_EQ(server.SessionCount(), 3u);
  EXPECT_EQ(server.NotifyToolListChanged(), 3u);
  a->Touch();                        // a is now the most recently used
  auto d = server.Connect("alice");  // every session streams: drops c
  EXPECT_EQ(server.SessionCount(), 3u);
  server.NotifyToolListChanged();
  // The first notification reached a, c and bob; the second reached only a and bob, since c had
  // been dropped and d has no stream.
  EXPECT_EQ(to_a, 2);
  EXPECT_EQ(to_c, 1);
  EXPECT_EQ(to_bob, 2);  // another identity's sessions are its own
  (void)b;
  (void)d;
}

}  // namespace
}  // namespace mcp
