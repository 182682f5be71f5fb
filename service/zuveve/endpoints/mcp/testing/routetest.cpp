/*
 * Runs the MCP server object inside the test process and talks to it over HTTP as a client would.
 * RouteDoubles holds the event log and the fake NAS; Served builds the object over the NAS address
 * and listener in its options, starts it and stops it again in its destructor. Against its port,
 * Rpc does the MCP handshake and one request, InSession takes the result out of the reply, and
 * CallTool and ToolNames build on that. Failures are recorded as GoogleTest expectations and
 * handed on as null or empty values, so callers check before indexing.
 */
#include "service/zuveve/endpoints/mcp/testing/routetest.h"

#include "pkg/errors/errors.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "tests/support/zuveve_client.h"
#include "tests/support/zuveve_util.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace mcptest {

using namespace std::chrono_literals;
using nlohmann::json;
using zuveve::testing::Call;
using zuveve::testing::ClientReply;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers McpHeaders(const std::string& secret, const std::string& session = "") {
  // Both media types are accepted, and ReplyOf reads either. The session id is left out for
  // initialize, whose reply supplies it.
  Headers h = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"Authorization", "Bearer " + secret}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

std::string Message(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The JSON-RPC reply in a response body: plain JSON, or the first data
// line of an event stream.
json ReplyOf(const ClientReply& r) {
  std::string text = r.body;
  auto ct = r.headers.find("content-type");
  // A prefix test, so parameters after the media type, such as a charset, do not matter.
  if (ct != r.headers.end() && ct->second.rfind("text/event-stream", 0) == 0) {
    size_t p = text.find("data:");
    if (p == std::string::npos) return nullptr;
    size_t end = text.find('\n', p);
    // Skips the five characters of "data:". For "event: message\ndata: {}\n", p is 15 and end is
    // 23, which leaves three characters, " {}"; the parser ignores the leading space.
    text = text.substr(p + 5, end == std::string::npos ? std::string::npos : end - p - 5);
  }
  // With exceptions off, bad text gives a discarded value, which is not an object, so Rpc reports
  // it.
  return json::parse(text, nullptr, false);
}

}  // namespace

zuveve::testing::EventLog* RouteDoubles::log = nullptr;
doubles::FakeNasProcess* RouteDoubles::nas = nullptr;

void RouteDoubles::SetUp() {
  log = new zuveve::testing::EventLog();
  nas = StartFakeNas();
  ASSERT_NE(nas, nullptr);
}

void RouteDoubles::TearDown() {
  delete nas;
  nas = nullptr;
  delete log;
  log = nullptr;
}

class Served::Adapter final : public tesselmodels::TesselNasAdapter {
 public:
  explicit Adapter(const RouteOptions& o) : credentials_(o.credentials), listener_(o.listener) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener_; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    for (const Credential& c : credentials_) {
      // Only a lookup by secret can match; with byName set the loop finds nothing and the error
      // below is returned.
      if (!byName && key == c.secret) {
        out.user = c.user;
        out.description = c.description;
        out.permissions = c.permissions;
        return out;
      }
    }
    out.err = errors::New("record not found");
    return out;
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

 private:
  std::vector<Credential> credentials_;
  std::shared_ptr<tesselmodels::GrpcListener> listener_;
};

Served::Served(RouteOptions options) : adapter_(std::make_unique<Adapter>(options)) {
  zuveve::Options o;
  o.providers = options.providers;
  std::string base = options.nasBaseURL;
  std::map<std::string, std::string> sessions = options.sessions;
  // Captures copies, because options is a parameter and is gone once the constructor returns,
  // while the object keeps this function.
  o.nasService = [base, sessions] { return std::make_shared<FakeNasSessions>(base, sessions); };
  o.sysmonDB = options.dir + "/zuveve-sysmon.db";
  o.statistics.path = options.dir + "/statistics.json";
  o.blacklistPath = options.dir + "/zuveve-blacklist.json";
  o.authPause = [] { return 50ms; };
  // Port "0" below lets the system choose a free port. This callback passes the number through the
  // promise to the constructor, which waits for it.
  o.onListen = [this](uint16_t p) { listening_.set_value(p); };
  obj_ = zuveve::New(*adapter_, o);
  EXPECT_EQ(obj_->Start(), nullptr);
  // Serves until Stop, then answers "http: Server closed".
  http_ = std::thread([this] { (void)obj_->ListenAndServe("127.0.0.1", "0"); });
  auto f = listening_.get_future();
  if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no listener");
  port_ = f.get();
}

Served::~Served() {
  // Has to come before the join: the thread ends only when Stop makes ListenAndServe return.
  obj_->Stop(std::chrono::steady_clock::now() + 5s);
  if (http_.joinable()) http_.join();
}

json Rpc(uint16_t port, const std::string& secret, const std::string& method, const json& params) {
  ClientReply init = Call(port, "POST", "/mcp", McpHeaders(secret),
                          Message(1, "initialize",
                                  {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "provider-route-test"}, {"version", "1"}}}}));
  EXPECT_EQ(init.status, 200) << init.error << " " << init.body;
  std::string session = init.headers["mcp-session-id"];
  EXPECT_FALSE(session.empty());
  if (init.status != 200 || session.empty()) return nullptr;
  ClientReply note = Call(port, "POST", "/mcp", McpHeaders(secret, session),
                          json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
  // A notification has no id and gets no JSON-RPC reply, hence 202 and not 200.
  EXPECT_EQ(note.status, 202) << note.error << " " << note.body;
  ClientReply r = Call(port, "POST", "/mcp", McpHeaders(secret, session), Message(2, method, params));
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  if (r.status != 200) return nullptr;
  json reply = ReplyOf(r);
  EXPECT_TRUE(reply.is_object()) << r.body;
  return reply.is_object() ? reply : json();
}

json InSession(uint16_t port, const std::string& secret, const std::string& method, const json& params) {
  json reply = Rpc(port, secret, method, params);
  // A JSON-RPC error reply has no result and fails here; a tool's own failure does have one, with
  // isError set, and passes through to the caller.
  EXPECT_TRUE(reply.is_object() && reply.contains("result")) << reply.dump();
  return reply.is_object() && reply.contains("result") ? reply["result"] : json();
}

json CallTool(uint16_t port, const std::string& secret, const std::string& tool, const json& args) {
  return InSession(port, secret, "tools/call", {{"name", tool}, {"arguments", args}});
}

std::vector<std::string> ToolNames(uint16_t port, const std::string& secret) {
  json result = InSession(port, secret, "tools/list", json::object());
  std::vector<std::string> names;
  if (!result.is_object()) return names;
  for (const json& t : result["tools"]) names.push_back(t.value("name", ""));
  return names;
}

std::string ResultText(const json& result) {
  bool one = result.is_object() && result.contains("content") && result["content"].size() == 1 &&
             result["content"][0].value("type", "") == "text";
  EXPECT_TRUE(one) << result.dump();
  return one ? result["content"][0].value("text", "") : "";
}

}  // namespace mcptest
