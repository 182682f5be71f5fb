/*
 * Drives the tool pipeline through a bare MCP server, the way a client would: JSON-RPC requests go
 * in, and the tests check the reply, the audit rows and the statistics. Fake commands take the
 * place of tools and return, raise or sleep as a test asks. The fixture builds a new pipeline,
 * server and statistics for a test, while the event log is one for the whole run. Because the log
 * is shared, the tests find their own rows by tool name or address, which must not repeat between
 * tests that look for them.
 */
#include "service/zuveve/pipeline.h"
#include "pkg/runtime/runtime.h"

#include "pkg/log/log.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "tests/support/zuveve_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace zuveve {
namespace {

using testing::Answer;
using testing::FakeCommand;
using testing::FakeProvider;
using ::testing::HasSubstr;

testing::EventLog* gLog = nullptr;

class EventLogEnv : public ::testing::Environment {
 public:
  void SetUp() override { gLog = new testing::EventLog(); }
  void TearDown() override {
    delete gLog;
    gLog = nullptr;
  }
};
// Registered while globals are initialised, so it is in place before the tests start. GoogleTest
// takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EventLogEnv);

std::shared_ptr<zuvevemodels::Command> Cmd(std::string name, std::vector<std::string> perms, bool admin,
                                           testing::RunFunc run = nullptr) {
  // The default answer is built from name here, before the next line moves name away.
  if (!run) run = Answer("ok from " + name);
  return std::make_shared<FakeCommand>(std::move(name), std::move(perms), admin, std::move(run));
}

// The identity a request is made with. The defaults are a plain user without permissions, so
// Caller{} can call the tools that require nothing.
struct Caller {
  std::string user = "alice";
  zuvevemodels::Permissions perms;
  bool admin = false;
  std::string cred = "My laptop";
  std::string addr = "10.1.2.3";

  mcp::CallContext Context() const {
    auto ctx = std::make_shared<mcperror::CallContext>();
    ctx->values[zuvevemodels::contextRemoteAddr] = addr;
    ctx->values[zuvevemodels::contextUsername] = user;
    ctx->values[zuvevemodels::contextPermissions] = perms;
    ctx->values[zuvevemodels::contextCrednetialName] = cred;
    ctx->values[zuvevemodels::contextIsAdminGroup] = admin;
    mcp::CallContext cc;
    cc.identity = user;
    // Converted to ContextPtr explicitly, because ContextOf asks for the value by that type.
    cc.values.emplace(std::string(kCallContextKey), mcperror::ContextPtr(ctx));
    return cc;
  }
};

// A bare MCP server with the pipeline's filter and middleware; the audit
// events go through the real AddLog into the event log.
class PipelineTest : public ::testing::Test {
 protected:
  // Builds from the inside out: the pipeline needs the statistics and the client, and the server's
  // options need the pipeline's filter and middleware.
  void SetUp() override {
    StatisticsOptions so;
    // A file of each test's own: a fixture can sit where an earlier one
    // sat, and its statistics must not start from that one's file.
    static int fixtures = 0;
    so.path = gLog->dir / ("statistics-" + std::to_string(++fixtures) + ".json");
    so.spawn = [](std::function<void()> f) { f(); };
    stats = NewStatistics(so);
    client = std::make_unique<tesselgrpc::AppClient>(gLog->listener);
    // Both callbacks hold the fixture and read its members when they are called, so
    // blacklistAnswer can change between two calls of one test.
    pipeline = std::make_unique<ToolPipeline>(
        stats, [this](const tesselgrpc::LogEvent& e) { EXPECT_EQ(client->AddLog(e), nullptr); },
        [this](const std::string& addr) {
          authFailures.push_back(addr);
          return blacklistAnswer;
        });
    mcp::ServerOptions o;
    o.tool_filter = pipeline->Filter();
    o.tool_middleware.push_back(pipeline->Middleware());
    server = std::make_unique<mcp::Server>(mcp::Implementation{"t", "1"}, std::move(o));
    session = server->Connect("x");
  }

  // The provider lives only for this function; the commands stay alive because the registry and
  // the handlers share ownership of them. ToolCount is read after registering, when the new tools
  // are in the map.
  void Register(const std::string& provider, std::vector<std::shared_ptr<zuvevemodels::Command>> cmds) {
    FakeProvider p(std::move(cmds));
    ASSERT_EQ(pipeline->RegisterProvider(*server, provider, &p), nullptr);
    stats->ReloadProviders({provider}, {pipeline->ToolCount(provider)});
  }

  // Handle is a coroutine, and RunSync drives it to its end before returning. The id can be 1 each
  // time because one request ends before the next begins.
  mcp::jsonrpc::Message Request(const std::string& method, mcp::Json params, const Caller& who) {
    mcp::jsonrpc::Message m = mcp::jsonrpc::MakeRequest(1, method, std::move(params));
    auto reply = rt::RunSync(server->Handle(*session, m, who.Context()));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(mcp::jsonrpc::Message{});
  }

  // A null args leaves the "arguments" member out of the request, which the audit text then shows
  // as None. This helper expects a result: tools that return an error value are answered with a
  // JSON-RPC error and go through Request instead.
  mcp::Json CallTool(const std::string& name, mcp::Json args, const Caller& who) {
    mcp::Json p{{"name", name}};
    if (!args.is_null()) p["arguments"] = std::move(args);
    auto m = Request("tools/call", std::move(p), who);
    EXPECT_FALSE(m.error.has_value()) << (m.error ? m.error->message : "");
    return m.result;
  }

  std::vector<std::string> ListTools(const Caller& who) {
    std::vector<std::string> names;
    auto m = Request("tools/list", mcp::Json::object(), who);
    // Kept in a variable because the loop walks references into it; a temporary could be gone
    // before the first element is read.
    const mcp::Json listed = mcp::jsonrpc::ToJson(m);
    for (const auto& t : listed["result"]["tools"]) {
      names.push_back(t["name"].get<std::string>());
    }
    return names;
  }

  // Members are destroyed in reverse order, so the session and the server go before the pipeline,
  // which the filter and the middleware refer to, and the pipeline goes before the client its
  // audit callback uses.
  std::shared_ptr<Statistics> stats;
  std::unique_ptr<tesselgrpc::AppClient> client;
  std::unique_ptr<ToolPipeline> pipeline;
  std::unique_ptr<mcp::Server> server;
  std::shared_ptr<mcp::ServerSession> session;
  std::vector<std::string> authFailures;
  bool blacklistAnswer = false;
};

// Pins the audit text at its edges: {} when the password was the sole member, "password" dropped
// by its exact name and at the top level, and the order of names and the form of numbers at any
// depth.
TEST(ParameterTextTest, Table) {
  struct Case {
    mcp::Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, "None"},
      {mcp::Json::object(), "None"},
      {mcp::Json::array({1}), "None"},
      {mcp::Json{{"password", "secret"}}, "{}"},
      {mcp::Json{{"b", 1}, {"a", "<&>"}, {"password", "p"}}, R"({"a":"\u003c\u0026\u003e","b":1})"},
      {mcp::Json{{"z", mcp::Json{{"password", "kept"}, {"y", 2}}}}, R"({"z":{"password":"kept","y":2}})"},
      {mcp::Json{{"Password", "x"}}, R"({"Password":"x"})"},
      // Objects inside lists are sorted too; numbers and texts as the encoder writes them.
      {mcp::Json::parse(R"({"k":[{"b":1,"a":[{"d":2.5,"c":50.0}]},[],{}],"j":18446744073709551615,"i":-1e-7})"),
       R"({"i":-1e-07,"j":18446744073709551615,"k":[{"a":[{"c":50,"d":2.5}],"b":1},[],{}]})"},
      // Names in the order of their bytes: upper case first, non-ASCII last.
      {mcp::Json::parse(R"({"é":1,"b":2,"B":3,"a b":4,"":5})"), R"({"":5,"B":3,"a b":4,"b":2,"é":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParameterText(c.args), c.want) << c.args.dump();
}

// Registers the tools out of order and expects the names sorted. create_user needs two
// permissions, so it appears only once both are true; get_status needs the admin flag as well as
// its permission, and neither is enough alone.
TEST_F(PipelineTest, FilterShowsPermittedToolsSortedByName) {
  Register("usergroup", {Cmd("zeta_open", {}, false), Cmd("list_users", {"usergroup"}, false),
                         Cmd("create_user", {"usergroup", "write"}, false),
                         Cmd("get_status", {"nasstatus"}, true)});
  struct Case {
    const char* name;
    zuvevemodels::Permissions perms;
    bool admin;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no permissions", {}, false, {"zeta_open"}},
      {"usergroup", {{"usergroup", true}}, false, {"list_users", "zeta_open"}},
      {"permission mapped to false", {{"usergroup", true}, {"write", false}}, false, {"list_users", "zeta_open"}},
      {"usergroup and write", {{"usergroup", true}, {"write", true}}, false,
       {"create_user", "list_users", "zeta_open"}},
      {"nasstatus, not admin", {{"nasstatus", true}}, false, {"zeta_open"}},
      {"nasstatus, admin", {{"nasstatus", true}}, true, {"get_status", "zeta_open"}},
      {"admin without permission", {}, true, {"zeta_open"}},
  };
  for (const auto& c : cases) {
    Caller who;
    who.perms = c.perms;
    who.admin = c.admin;
    EXPECT_EQ(ListTools(who), c.want) << c.name;
  }
}

// The caller holds usergroup but neither write nor the admin flag, so one tool is refused by the
// admin check and the other by the permission check. Both paths must give an error result, a
// security event and a failed call.
TEST_F(PipelineTest, RefusalsAnswerErrorResultsAndAreAudited) {
  Register("usergroup",
           {Cmd("r_admin_tool", {"usergroup"}, true), Cmd("r_write_tool", {"usergroup", "write"}, false)});
  Caller who;
  who.perms = {{"usergroup", true}};
  who.cred = "Refusal test key";

  struct Case {
    const char* tool;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"r_admin_tool", "this tool is only available for admin group"},
      {"r_write_tool", "Credential Refusal test key does not have permission for tool r_write_tool"},
  };
  for (const auto& c : cases) {
    mcp::Json r = CallTool(c.tool, nullptr, who);  // hidden tools are still callable by name
    EXPECT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    EXPECT_EQ(r["content"][0]["text"], c.want) << c.tool;
    EXPECT_EQ(r.value("isError", false), true) << c.tool;

    // One refusal event (always the permission template) and one failed call.
    std::string refusal = std::string("Credential Refusal test key does not have permission for tool ") + c.tool;
    // The exact match keeps the failed-call row of r_write_tool out of the result, since that row
    // contains the same sentence inside a longer one.
    auto rows = gLog->Rows(refusal, /*exact=*/true);
    ASSERT_EQ(rows.size(), 1u) << c.tool;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"warning", "security", "mcp", "alice", "10.1.2.3", refusal, "201"}));
    auto failed = gLog->Rows(std::string("(Command: ") + c.tool + ", Parameter: None)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][0], "error");
    EXPECT_EQ(failed[0][1], "mcp");
    EXPECT_EQ(failed[0][5], std::string("MCP tool invoked error: ") + c.want + " (Command: " + c.tool +
                                ", Parameter: None)");
  }
  auto r = stats->GetStatistics();
  // The two refused calls are counted both as calls and as errors, in slot 23, where calls made
  // just now are expected.
  EXPECT_EQ(r.Counts.at("usergroup")[23], 2u);
  EXPECT_EQ(r.ErrorCounts.at("usergroup")[23], 2u);
}

// MCP errors keep their own text, while a runtime error, a thrown int and an error value that is
// not an MCP error get the general one. The communication error answers with a fixed text, not
// with the message given to it.
TEST_F(PipelineTest, RecoveryTexts) {
  // err keeps its own type, so throw raises just what was passed in: 42 is thrown as an int and
  // reaches the catch-all handler.
  auto raise = [](auto err) {
    return [err](const mcperror::ContextPtr&, const mcp::CallToolRequest&) -> zuvevemodels::RunResult { throw err; };
  };
  Register("arkive",
           {Cmd("t_bad_request", {}, false,
                [](const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) -> zuvevemodels::RunResult {
                  throw mcpmodels::ErrBadRequest(ctx, "path %s is not a folder", "/x");
                }),
            Cmd("t_not_found", {}, false, raise(mcperror::NewMcpNotFoundError(nullptr, "no such share"))),
            Cmd("t_communication", {}, false,
                [](const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) -> zuvevemodels::RunResult {
                  throw mcpmodels::ErrCommunication(ctx, "GET /x failed");
                }),
            Cmd("t_runtime_fault", {}, false, raise(std::runtime_error("vector index out of range"))),
            Cmd("t_odd_value", {}, false, raise(42)),
            Cmd("t_http_error", {}, false, raise(errors::ErrItemNotFound))});
  struct Case {
    const char* tool;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"t_bad_request", "path /x is not a folder"},
      {"t_not_found", "no such share"},
      {"t_communication", std::string(mcpmodels::kCommunicationText)},
      {"t_runtime_fault", "Internal error occurred"},
      {"t_odd_value", "Internal error occurred"},
      {"t_http_error", "Internal error occurred"},
  };
  for (const auto& c : cases) {
    mcp::Json r = CallTool(c.tool, mcp::Json{{"k", 1}}, Caller{});
    EXPECT_EQ(r["content"][0]["text"], c.want) << c.tool;
    EXPECT_EQ(r.value("isError", false), true) << c.tool;
    auto rows = gLog->Rows(std::string("(Command: ") + c.tool + ", ");
    ASSERT_EQ(rows.size(), 1u) << c.tool;
    EXPECT_EQ(rows[0][5], "MCP tool invoked error: " + c.want + " (Command: " + c.tool + ", Parameter: {\"k\":1})");
  }
  EXPECT_EQ(stats->GetStatistics().ErrorCounts.at("arkive")[23], cases.size());
}

// A call cancelled while its tool ran (the server stops or restarts) has
// no reader for its result, but it is counted and audited as failed.
TEST_F(PipelineTest, CancelledCallIsAuditedAndCancelledStill) {
  Register("usergroup",
           {Cmd("t_cancelled", {}, false,
                [](const mcperror::ContextPtr&, const mcp::CallToolRequest&) -> zuvevemodels::RunResult {
                  throw boost::system::system_error(boost::asio::error::operation_aborted);
                })});
  mcp::jsonrpc::Message m = mcp::jsonrpc::MakeRequest(1, "tools/call", mcp::Json{{"name", "t_cancelled"}});
  // The exception must come out of Handle, so this test calls it directly and not through Request;
  // reaching the line after it is a failure.
  try {
    rt::RunSync(server->Handle(*session, m, Caller{}.Context()));
    ADD_FAILURE() << "the cancellation did not go on";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  auto rows = gLog->Rows("(Command: t_cancelled, ");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], "MCP tool invoked error: Internal error occurred (Command: t_cancelled, Parameter: None)");
  EXPECT_EQ(stats->GetStatistics().ErrorCounts.at("usergroup")[23], 1u);
}

// A returned error differs from a raised one: the client gets a JSON-RPC error with the whole
// text, not a result marked isError, and the audit event gets the text of an MCP error found
// inside, or else the general text.
TEST_F(PipelineTest, ReturnedErrorBecomesJsonRpcErrorAndFailedCall) {
  Register("usergroup",
           {Cmd("e_returned_plain", {}, false,
                [](const mcperror::ContextPtr&, const mcp::CallToolRequest&) {
                  return zuvevemodels::RunResult{{}, errors::New("reading back the user failed")};
                }),
            Cmd("e_returned_mcp", {}, false, [](const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) {
              return zuvevemodels::RunResult{
                  {}, errors::Wrap(std::make_shared<mcperror::McpBadRequest>(ctx, "bad name"), "create")};
            })});
  struct Case {
    const char* tool;
    const char* rpcText;
    const char* auditText;
  };
  const std::vector<Case> cases = {
      {"e_returned_plain", "reading back the user failed", "Internal error occurred"},
      {"e_returned_mcp", "create: bad name", "bad name"},
  };
  for (const auto& c : cases) {
    auto m = Request("tools/call", mcp::Json{{"name", c.tool}}, Caller{});
    ASSERT_TRUE(m.error.has_value()) << c.tool;
    // -32603 is JSON-RPC's code for an internal error.
    EXPECT_EQ(m.error->code, -32603);
    EXPECT_EQ(m.error->message, c.rpcText);
    auto rows = gLog->Rows(std::string("(Command: ") + c.tool + ", ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], std::string("MCP tool invoked error: ") + c.auditText + " (Command: " + c.tool +
                              ", Parameter: None)");
  }
}

// The first call is counted but not blacklisted; once the callback answers true, the second call
// also sends the blacklist event. The address comes from the caller's context, and the failure is
// counted in both cases.
TEST_F(PipelineTest, UnauthenticatedCountsTheAddressAndBlacklists) {
  Register("scoutra", {Cmd("u_unauth", {}, false, [](const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&)
                                                     -> zuvevemodels::RunResult {
                          throw mcperror::NewMcpUnauthenticated(ctx, "session is gone");
                        })});
  Caller who;
  who.addr = "10.9.9.9";
  blacklistAnswer = false;
  EXPECT_EQ(CallTool("u_unauth", nullptr, who)["content"][0]["text"], "session is gone");
  EXPECT_TRUE(gLog->Rows("IP 10.9.9.9 was add into blacklist").empty());
  blacklistAnswer = true;
  CallTool("u_unauth", nullptr, who);
  EXPECT_EQ(authFailures, (std::vector<std::string>{"10.9.9.9", "10.9.9.9"}));
  auto rows = gLog->Rows("IP 10.9.9.9 was add into blacklist");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"warning", "security", "mcp", "system", "10.9.9.9",
                                               "IP 10.9.9.9 was add into blacklist due to multiple authentication "
                                               "failures",
                                               "200"}));
}

// The password must be missing from the parameter text and from the log as a whole, and "<" in the
// remaining argument is written as an escape. The tool also records the user it sees, which shows
// that the caller's context reaches the command.
TEST_F(PipelineTest, SuccessIsAuditedWithoutThePassword) {
  std::string seenUser;
  Register("sharedfolder", {Cmd("s_create_share", {"sharedfolder"}, false,
                                [&](const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) {
                                  seenUser = zuvevemodels::Username(*ctx);
                                  return zuvevemodels::RunResult{mcp::CallToolResult::Text("created"), nullptr};
                                })});
  Caller who;
  who.user = "bob";
  who.perms = {{"sharedfolder", true}};
  mcp::Json r = CallTool("s_create_share", mcp::Json{{"name", "a<b"}, {"password", "hunter2"}}, who);
  EXPECT_EQ(r["content"][0]["text"], "created");
  EXPECT_FALSE(r.value("isError", false));
  EXPECT_EQ(seenUser, "bob");
  auto rows = gLog->Rows("(Command: s_create_share");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"info", "mcp", "mcp", "bob", "10.1.2.3",
                                               "MCP tool invoked successfully. (Command: s_create_share, "
                                               "Parameter: {\"name\":\"a\\u003cb\"})",
                                               "0"}));
  EXPECT_TRUE(gLog->Rows("hunter2").empty());
  // A call that ends within the millisecond counts 1 ms.
  auto st = stats->GetStatistics();
  EXPECT_EQ(st.Latency50.at("sharedfolder"), 1u);
  EXPECT_EQ(st.ErrorCounts.at("sharedfolder")[23], 0u);
}

// sleep_for waits at least 30 ms, so the measured latency cannot fall below 30 even after the cut
// to whole milliseconds; no upper bound is tested, as a busy machine may take longer.
TEST_F(PipelineTest, LatencyIsMeasured) {
  Register("nasstatus", {Cmd("l_slow", {}, false, [](const mcperror::ContextPtr&, const mcp::CallToolRequest&) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(30));
                           return zuvevemodels::RunResult{mcp::CallToolResult::Text("done"), nullptr};
                         })});
  CallTool("l_slow", nullptr, Caller{});
  EXPECT_GE(stats->GetStatistics().Latency50.at("nasstatus"), 30u);
}

TEST_F(PipelineTest, DuplicateNamesKeepTheFirst) {
  std::vector<std::string> lines;
  // The registration line is logged at Info, so that level is set for the capture and the earlier
  // one restored afterwards.
  const tlog::Level level = tlog::GetLevel();
  tlog::SetLevel(tlog::Level::Info);
  tlog::CaptureForTest(&lines);
  FakeProvider first({Cmd("d_same", {}, false, Answer("first"))});
  FakeProvider second({Cmd("d_same", {}, false, Answer("second")), Cmd("d_other", {"files", "write"}, false)});
  ASSERT_EQ(pipeline->RegisterProvider(*server, "sharedfolder", &first), nullptr);
  ASSERT_EQ(pipeline->RegisterProvider(*server, "usergroup", &second), nullptr);
  // Capturing ends before lines goes out of scope, since the logger was given a pointer to it.
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(level);
  EXPECT_EQ(pipeline->ToolCount("sharedfolder"), 1u);
  // Two tools were offered but d_same is taken, so just d_other counts.
  EXPECT_EQ(pipeline->ToolCount("usergroup"), 1u);
  EXPECT_EQ(CallTool("d_same", nullptr, Caller{})["content"][0]["text"], "first");
  EXPECT_EQ(pipeline->Tools().at("d_same").ProviderName, "sharedfolder");
  bool logged = false, registered = false;
  for (const auto& l : lines) {
    logged |= l.find("Tool d_same already exists in provider usergroup") != std::string::npos;
    registered |= l.find("Registering tool [usergroup -> d_other] with permission [[files write]]") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(registered);
}

// A null endpoint fails before anything is registered; an error from the endpoint is wrapped, with
// its own text at the end.
TEST_F(PipelineTest, RegisterErrors) {
  EXPECT_EQ(pipeline->RegisterProvider(*server, "arkive", nullptr)->Message(), "provider arkive has no endpoint");
  FakeProvider failing({Cmd("f_partial", {}, false)}, errors::New("boom"));
  EXPECT_EQ(pipeline->RegisterProvider(*server, "scoutra", &failing)->Message(),
            "failed to register provider scoutra: boom");
}

}  // namespace
}  // namespace zuveve
