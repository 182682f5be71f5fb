/*
 * Pins down the exact text that the message and tool list encoders produce, and which inputs their
 * decoders accept or refuse. Encoder output is compared as whole strings, so member order, spacing
 * and escapes are part of what is tested. Decoders return an optional and explain a refusal
 * through a string argument. Larger input sets are tables walked by one loop. The tests share no
 * state, so their order does not matter.
 */
#include "mcpproxy/messages.h"
#include "mcpproxy/toollist.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mcpproxy {
namespace {

// Fills Content by position: annotations, type, text. A case that needs annotations sets them
// afterwards.
Content Text(std::string text) { return Content{std::nullopt, "text", std::move(text)}; }

// The number of contents picks the shape under a name: one stands bare, none or several become a
// list, and an error becomes an object with an error member. So 42 alone would give 42, while
// three scalars give [42,"s",null].
TEST(MergeTest, Shapes) {
  struct Case {
    const char* name;
    // Keyed by NAS name. A Result is filled as error, then contents, so nullopt in front means the
    // call succeeded.
    std::map<std::string, Result> outcomes;
    std::string want;
  };
  // Holds <, > and & in text that is not JSON, so escaping is checked on that path too, beside the
  // case where they sit inside embedded JSON.
  Content annotated = Text("plain <b> & more");
  annotated.annotations = Json{{"priority", 1}};
  // Embedding drops the blanks between tokens but keeps the rest as sent: { "z": 1, "a": [1, 2.50,
  // "x y"] } keeps z before a, 2.50 with its zero, and the blank inside "x y". Decoding it into a
  // sorted object and writing that back would lose the first two.
  const std::vector<Case> cases = {
      {"one content holding JSON is embedded, order kept",
       {{"nas1", Result{std::nullopt, {Text(R"( { "z": 1, "a": [1, 2.50, "x y"] } )")}}}},
       R"({"nas1":{"z":1,"a":[1,2.50,"x y"]}})"},
      {"embedded strings get <>& escaped",
       {{"n", Result{std::nullopt, {Text(R"({"html":"<a href=\"x\">&</a>"})")}}}},
       R"({"n":{"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"}})"},
      {"JSON scalars count as JSON", {{"n", Result{std::nullopt, {Text("42"), Text("\"s\""), Text("null")}}}},
       R"({"n":[42,"s",null]})"},
      {"non-JSON text stays the content object",
       {{"n", Result{std::nullopt, {Text("Internal error occurred")}}}},
       R"({"n":{"type":"text","text":"Internal error occurred"}})"},
      {"empty text is no JSON", {{"n", Result{std::nullopt, {Text("")}}}}, R"({"n":{"type":"text","text":""}})"},
      // The reader skips a leading byte order mark, which no JSON text holds:
      // embedded, it left the merged object unreadable.
      {"text opening with a byte order mark is no JSON",
       {{"n", Result{std::nullopt, {Text("\xEF\xBB\xBF{\"a\":1}")}}}},
       "{\"n\":{\"type\":\"text\",\"text\":\"\xEF\xBB\xBF{\\\"a\\\":1}\"}}"},
      {"annotations first when present", {{"n", Result{std::nullopt, {annotated}}}},
       R"({"n":{"annotations":{"priority":1},"type":"text","text":"plain \u003cb\u003e \u0026 more"}})"},
      {"several contents become a list",
       {{"n", Result{std::nullopt, {Text(R"({"a":1})"), Text("done")}}}},
       R"({"n":[{"a":1},{"type":"text","text":"done"}]})"},
      {"no content is an empty list", {{"n", Result{}}}, R"({"n":[]})"},
      {"other content types", {{"n", Result{std::nullopt, {Content{std::nullopt, "image", ""}}}}},
       R"({"n":"unsupported content type"})"},
      {"an error outcome", {{"n", Result{std::string("client n not found"), {}}}},
       R"({"n":{"error":"client n not found"}})"},
      {"members in byte order of names",
       {{"b", Result{std::nullopt, {Text("1")}}},
        {"B", Result{std::nullopt, {Text("2")}}},
        {"a", Result{std::nullopt, {Text("3")}}}},
       R"({"B":2,"a":3,"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeResults(c.outcomes), c.want);
  }
}

// The merged object travels as a string inside the answer, so its quotes are escaped once more:
// {"ok":true} under nas arrives as {\"nas\":{\"ok\":true}}. The id keeps its JSON type, as the
// host matches answers to requests by it.
TEST(MergeTest, AnswerCarriesMergedTextAndId) {
  std::map<std::string, Result> outcomes{{"nas", Result{std::nullopt, {Text(R"({"ok":true})")}}}};
  EXPECT_EQ(TextAnswer(Json(7), MergeResults(outcomes)),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"nas\":{\"ok\":true}}"}]}})");
  EXPECT_EQ(TextAnswer(Json("req-1"), "x"),
            R"({"jsonrpc":"2.0","id":"req-1","result":{"content":[{"type":"text","text":"x"}]}})");
}

// Integer and string ids are accepted; a fraction, an object or a batch array is refused. A
// missing id and a null id both read as 0, which looks the same as a real id 0, so Dispatch goes
// by the notification flag instead.
TEST(MessagesTest, DecodeRequestIds) {
  struct Case {
    const char* line;
    bool ok;
    // Compared through dump(), so a string id keeps its quotes; not read for refused lines.
    std::string id;  // the id as written back
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, "7"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", true, "-3"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", true, R"("abc")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, "0"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true, "0"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", false, ""},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", false, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", false, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false, ""},
      {"not json at all", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string why;
    auto r = DecodeRequest(c.line, &why);
    // A mismatch here ends the whole test, so the remaining rows do not run.
    ASSERT_EQ(r.has_value(), c.ok) << why;
    if (r) {
      EXPECT_EQ(r->id.dump(), c.id);
    } else {
      // HandleLine writes no answer to a line it cannot decode, and this text is what it logs as
      // the reason.
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(MessagesTest, InternalErrorLineExact) {
  EXPECT_EQ(InternalErrorLine(Json(7)),
            R"({"jsonrpc": "2.0","id": 7,"error": {"code": -32603,"message": "internal error"}})");
  EXPECT_EQ(InternalErrorLine(Json("a<b")),
            R"({"jsonrpc": "2.0","id": "a\u003cb","error": {"code": -32603,"message": "internal error"}})");
}

// Here ok means that the body could be decoded, not that the daemon succeeded: an error reply
// decodes well and carries its code, -32603 in the table. Code 0 stands for no error, which is how
// CallOne tells the two apart. A reply without a result decodes to no contents.
TEST(MessagesTest, DecodeResponse) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    int64_t code;
    size_t contents;
  };
  // In the first row isError is true and the code still stays 0, since that flag belongs to the
  // tool's result and not to JSON-RPC. The last body is balanced JSON, 1000 arrays deep, and must
  // come back as an ordinary decode failure.
  const std::vector<Case> cases = {
      {"result", R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"x"}],"isError":true}})", true, 0,
       1},
      {"string id", R"({"jsonrpc":"2.0","id":"a","result":{"content":[]}})", true, 0, 0},
      {"error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})", true, -32603, 0},
      {"no result", R"({"jsonrpc":"2.0","id":1})", true, 0, 0},
      {"image content", R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"image","data":"AA=="}]}})", true, 0, 1},
      {"empty body (202)", "", false, 0, 0},
      {"html", "<html>bad gateway</html>", false, 0, 0},
      {"content not a list", R"({"jsonrpc":"2.0","id":1,"result":{"content":{}}})", false, 0, 0},
      {"code not integer", R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", false, 0, 0},
      {"too deep", std::string(1000, '[') + std::string(1000, ']'), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto r = DecodeResponse(c.body, &why);
    ASSERT_EQ(r.has_value(), c.ok) << why;
    // Refused bodies have nothing to compare, and reading an empty optional is undefined.
    if (!r) continue;
    EXPECT_EQ(r->error_code, c.code);
    EXPECT_EQ(r->content.size(), c.contents);
  }
}

// An answer needs version 2.0 and an id equal in both type and value: "5" does not answer 5, nor
// does null. Broadcast relies on this to pass over a daemon's refusal in favour of another's
// answer. An empty body gives false as well, so Broadcast tests for emptiness first.
TEST(MessagesTest, IsAnswerTo) {
  struct Case {
    const char* body;
    Json id;
    bool want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 5, true},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"x"}})", "a", true},
      {R"({"jsonrpc":"2.0","id":6,"result":{}})", 5, false},
      {R"({"jsonrpc":"2.0","id":"5","result":{}})", 5, false},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"session not found"}})", 5, false},
      {R"({"error":"credential not valid"})", 5, false},
      {R"({"jsonrpc":"1.0","id":5,"result":{}})", 5, false},
      {"Forbidden: IP address is blacklisted\n", 5, false},
      {"", 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAnswerTo(c.body, c.id), c.want) << c.body;
}

TEST(MessagesTest, ListManagedNasAndNotification) {
  EXPECT_EQ(ListManagedNasAnswer(Json(3), {{"a", "https://10.0.0.1:8443"}, {"b&c", "http://x:8442"}}),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
            R"("[{\"name\":\"a\",\"serverURL\":\"https://10.0.0.1:8443\"},{\"name\":\"b\\u0026c\",\"serverURL\":\"http://x:8442\"}]"}]}})");
  // Null params are written as an empty object, so the line has a params member either way.
  EXPECT_EQ(NotificationLine("notifications/tools/list_changed", nullptr),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
  EXPECT_EQ(NotificationLine("notifications/message", Json{{"level", "info"}}),
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
}

// Values are hidden by member name, also inside nested arrays and objects. The match must not be
// too wide: keyword contains key, yet its value stays readable.
TEST(MessagesTest, RedactForLog) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_user","arguments":{"name":"bob","password":"hunter2","keyword":"k","nested":[{"client_secret":"s","api_key":"x"}]}}})";
  const std::string logged = RedactForLog(line);
  // The short values are searched with their quotes, because a bare s also occurs in words such as
  // params.
  for (const char* secret : {"hunter2", "\"s\"", "\"x\""}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  EXPECT_NE(logged.find(R"("keyword":"k")"), std::string::npos);
  EXPECT_NE(logged.find(R"("name":"bob")"), std::string::npos);
  // Text that does not parse has no member names to go by, so just its length is logged:
  // password=hunter2 is 8 + 1 + 7 = 16 bytes.
  EXPECT_EQ(RedactForLog("password=hunter2"), "(16 bytes, not JSON)");
}

// Both daemons offer get_status, which must come out once, with the description that the second
// one sent. Daemon tools gain a nas property and nas in required, so ["limit"] becomes
// ["limit","nas"]. The list ends with list_managed_nas, which neither daemon sent and whose nas is
// not required.
TEST(ToolListTest, MergedListAddsNas) {
  const std::string daemon1 =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[
        {"name":"list_users","description":"List users","inputSchema":{"type":"object","properties":{"limit":{"type":"number","description":"max"}},"required":["limit"]},"annotations":{"title":"Users","readOnlyHint":true}},
        {"name":"get_status","inputSchema":{"type":"object"}}]}})";
  const std::string daemon2 =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"get_status","description":"Status","inputSchema":{"type":"object","properties":{}}}]}})";
  ToolTable table;
  for (const auto& body : {daemon1, daemon2}) {
    std::string why;
    auto r = DecodeToolsList(body, &why);
    ASSERT_TRUE(r) << why;
    // The first daemon's tools go in before the second's here, whereas GetListChangedResponse adds
    // them under a lock in whatever order the replies finish.
    for (auto& t : r->tools) table.Add(std::move(t));
  }
  const std::string nas =
      R"("nas":{"description":"List of NAS devices. The device name is retrieved from the tool `list_managed_nas`.","items":{"description":"NAS device name","type":"string"},"type":"array"})";
  const std::string want =
      R"([{"annotations":{},"description":"Status","inputSchema":{"properties":{)" + nas +
      R"(},"required":["nas"],"type":"object"},"name":"get_status"},)"
      R"({"annotations":{"readOnlyHint":true,"title":"Users"},"description":"List users","inputSchema":{"properties":{"limit":{"description":"max","type":"number"},)" +
      nas + R"(},"required":["limit","nas"],"type":"object"},"name":"list_users"},)"
      R"({"annotations":{},"description":"List managed NAS devices","inputSchema":{"properties":{"nas":{"description":"List of NAS devices.","items":{"description":"NAS device name","type":"string"},"type":"array"}},"type":"object"},"name":"list_managed_nas"}])";
  EXPECT_EQ(table.Encode(), want);
  // The list is passed as encoded text and placed unquoted, which lets the proxy reuse one cached
  // list under different ids.
  EXPECT_EQ(ToolsListAnswer(Json("x"), "[]"), R"({"jsonrpc":"2.0","id":"x","result":{"tools":[]}})");
}

// An error reply counts as decoded, with is_error set, and GetListChangedResponse then does not
// cache the merged list. One malformed tool refuses the daemon's whole list.
TEST(ToolListTest, DecodeFailures) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"error reply", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"session not found"}})", true, true},
      {"not JSON", "gateway timeout", false, false},
      {"tools not a list", R"({"jsonrpc":"2.0","id":1,"result":{"tools":{}}})", false, false},
      {"name not a string", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":1}]}})", false, false},
      {"required not strings",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a","inputSchema":{"type":"object","required":[1]}}]}})",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto r = DecodeToolsList(c.body, &why);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->is_error, c.is_error);
    }
  }
}

}  // namespace
}  // namespace mcpproxy
