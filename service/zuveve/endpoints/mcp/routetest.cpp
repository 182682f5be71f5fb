/*
 * Starts the real MCP server object on a loopback port and talks to it over HTTP as a client
 * would. Served builds the object from an Adapter's credentials and the given providers, then runs
 * it on its own thread until destruction. InSession opens a fresh session for each call and
 * returns the JSON-RPC result, CallTool wraps it for tool calls, and ResultText takes the text out
 * of what comes back. Failures on the way become test expectations, mostly with a null result.
 */
#include "service/zuveve/endpoints/mcp/routetest.h"

#include "service/zuveve/testclient.h"

#include <gtest/gtest.h>

namespace zuvevemcp::testing {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zuveve::testing::Call;
using zuveve::testing::ClientReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers McpHeaders(const std::string& secret, const std::string& session = "") {
  Headers h = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"Authorization", "Bearer " + secret}};
  // The initialize request has no session yet, so the header is left out for an empty id.
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

std::string Rpc(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The JSON-RPC reply in a response body: plain JSON, or the first data
// line of an event stream.
json ReplyOf(const ClientReply& r) {
  std::string text = r.body;
  auto ct = r.headers.find("content-type");
  if (ct != r.headers.end() && ct->second.rfind("text/event-stream", 0) == 0) {
    size_t p = text.find("data:");
    if (p == std::string::npos) return nullptr;
    size_t end = text.find('\n', p);
    // The 5 skips "data:", and a blank after it is harmless to the JSON parser. For "data: {}\n"
    // the line break is at 8, so 3 characters remain: " {}".
    text = text.substr(p + 5, end == std::string::npos ? std::string::npos : end - p - 5);
  }
  // With exceptions turned off, malformed text gives a discarded value, which InSession then
  // reports as a reply without a result.
  return json::parse(text, nullptr, false);
}

}  // namespace

tesselmodels::UserPermissions Adapter::GetUserPermissions(const std::string& key, bool byName) {
  tesselmodels::UserPermissions out;
  auto it = secrets_.find(key);
  // Only lookups by secret can succeed; a lookup by name is answered as not found even when the
  // key is in the table.
  if (byName || it == secrets_.end()) {
    out.err = errors::New("record not found");
    return out;
  }
  out.user = it->second.user;
  out.description = it->second.description;
  out.permissions = it->second.permissions;
  return out;
}

Served::Served(const std::string& dir, Adapter& adapter,
               std::function<std::vector<zuveve::mcpProvider>(const zuveve::ProviderDeps&)> providers,
               std::function<std::shared_ptr<nasservice::NASService>()> nas) {
  zuveve::Options o;
  o.providers = std::move(providers);
  o.nasService = std::move(nas);
  o.sysmonDB = dir + "/zuveve-sysmon.db";
  o.statistics.path = dir + "/statistics.json";
  o.blacklistPath = dir + "/zuveve-blacklist.json";
  o.authPause = [] { return 50ms; };
  o.onListen = [this](uint16_t p) { port_.set_value(p); };
  obj = zuveve::New(adapter, o);
  // EXPECT is used because the fatal ASSERT form cannot return from a constructor.
  EXPECT_EQ(obj->Start(), nullptr);
  // Serves until Stop, then answers "http: Server closed".
  http_ = std::thread([this] { (void)obj->ListenAndServe("127.0.0.1", "0"); });
  // Port "0" lets the system pick a free port, so the real number is known only once onListen has
  // fulfilled the promise.
  auto f = port_.get_future();
  if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no listener");
  port = f.get();
}

Served::~Served() {
  // Stop must come before the join, since the thread ends only when ListenAndServe returns.
  obj->Stop(std::chrono::steady_clock::now() + 5s);
  if (http_.joinable()) http_.join();
}

json InSession(uint16_t port, const std::string& secret, const std::string& method, const json& params) {
  ClientReply init = Call(port, "POST", "/mcp", McpHeaders(secret),
                          Rpc(1, "initialize",
                              {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "route-test"}, {"version", "1"}}}}));
  EXPECT_EQ(init.status, 200) << init.error << " " << init.body;
  std::string session = init.headers["mcp-session-id"];
  EXPECT_FALSE(session.empty());
  if (init.status != 200 || session.empty()) return nullptr;
  // A notification carries no id and gets no JSON-RPC reply, hence the 202 expected below.
  ClientReply note = Call(port, "POST", "/mcp", McpHeaders(secret, session),
                          json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
  EXPECT_EQ(note.status, 202) << note.error << " " << note.body;
  ClientReply r = Call(port, "POST", "/mcp", McpHeaders(secret, session), Rpc(2, method, params));
  EXPECT_EQ(r.status, 200) << r.error << " " << r.body;
  if (r.status != 200) return nullptr;
  json reply = ReplyOf(r);
  EXPECT_TRUE(reply.is_object() && reply.contains("result")) << r.body;
  // A JSON-RPC error reply has no result, so it fails the expectation and yields null.
  return reply.is_object() && reply.contains("result") ? reply["result"] : json();
}

json CallTool(uint16_t port, const std::string& secret, const std::string& tool, const json& args) {
  return InSession(port, secret, "tools/call", {{"name", tool}, {"arguments", args}});
}

std::string ResultText(const json& result, bool* is_error) {
  if (is_error) *is_error = result.is_object() && result.value("isError", false);
  // The order matters: each test guards the next, and indexing a const object by a missing key is
  // undefined.
  bool one_text = result.is_object() && result.contains("content") && result["content"].is_array() &&
                  result["content"].size() == 1 && result["content"][0].value("type", "") == "text";
  EXPECT_TRUE(one_text) << result.dump();
  return one_text ? result["content"][0].value("text", "") : "";
}

}  // namespace zuvevemcp::testing
