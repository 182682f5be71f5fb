#include "mcp/jsonrpc.h"
#include "pkg/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace mcp::jsonrpc {
namespace {

// What a body must come out as: a message (code 0) or the error reply with
// this code.
struct BadCase {
  const char* name;
  std::string body;
  int code;
  Json id;  // id the error reply must carry
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A batch of n pings with ids 0..n-1.
std::string Batch(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
  }
  return s + "]";
}

TEST(JsonRpcParse, BadInputGetsTheErrorItDeserves) {
  const std::vector<BadCase> cases = {
      {"malformed", R"({"jsonrpc":"2.0","id":1,"method":)", kParseError, nullptr},
      {"empty body", "", kParseError, nullptr},
      {"trailing junk", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", kParseError, nullptr},
      // The parser takes a NUL byte for the end of its input.
      {"NUL then text", kPing + std::string(1, '\0') + R"({"jsonrpc":"2.0","id":2,"method":"x"})", kParseError,
       nullptr},
      {"NUL at the end", kPing + std::string(1, '\0'), kParseError, nullptr},
      {"NUL before the value", std::string(1, '\0') + kPing, kParseError, nullptr},
      {"second value", kPing + kPing, kParseError, nullptr},
      {"second value after a line feed", kPing + "\n" + kPing, kParseError, nullptr},
      {"batch then value", "[" + kPing + "] 1", kParseError, nullptr},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError, nullptr},
      {"number", "42", kInvalidRequest, nullptr},
      {"string", R"("ping")", kInvalidRequest, nullptr},
      {"null", "null", kInvalidRequest, nullptr},
      {"empty batch", "[]", kInvalidRequest, nullptr},
      {"batch too large", Batch(kMaxBatch + 1), kInvalidRequest, nullptr},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", kInvalidRequest, 7},
      {"jsonrpc as number", R"({"jsonrpc":2.0,"id":"x","method":"ping"})", kInvalidRequest, "x"},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", kInvalidRequest, 1},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest, 1},
      {"id is object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, nullptr},
      {"id is float", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
      {"id is null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", kInvalidRequest, 1},
      {"neither method nor id", R"({"jsonrpc":"2.0"})", kInvalidRequest, nullptr},
      {"result and error", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})",
       kInvalidRequest, 1},
      {"error without code", R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", kInvalidRequest, 1},
      {"too deep", std::string(1000, '[') + std::string(1000, ']'), kInvalidRequest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.body);
    ASSERT_FALSE(r.batch);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_TRUE(r.Unusable() || r.items[0].reply);
    ASSERT_FALSE(r.items[0].message);
    ASSERT_TRUE(r.items[0].reply);
    const Message& reply = *r.items[0].reply;
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, c.code);
    EXPECT_EQ(reply.id, c.id);
    // The reply itself is well-formed JSON-RPC.
    EXPECT_TRUE(Parse(Encode(reply)).items[0].message);
  }
}

TEST(JsonRpcParse, ClassifiesMessagesAndKeepsIds) {
  struct Case {
    const char* body;
    Message::Kind kind;
    Json id;
    const char* method;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::Kind::kRequest, 1, "ping"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", Message::Kind::kRequest, -3, "ping"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", Message::Kind::kRequest,
       18446744073709551615ULL, "ping"},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})", Message::Kind::kRequest, "1", "ping"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::kNotification, nullptr,
       "notifications/initialized"},
      {R"({"jsonrpc":"2.0","method":"x","params":null})", Message::Kind::kNotification, nullptr, "x"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", Message::Kind::kResponse, 5, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})", Message::Kind::kResponse, nullptr,
       ""},
      {" \t\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} \t\r\n", Message::Kind::kRequest, 1, "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ParseResult r = Parse(c.body);
    ASSERT_EQ(r.items.size(), 1u);
    ASSERT_TRUE(r.items[0].message);
    const Message& m = *r.items[0].message;
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.method, c.method);
  }
  // A string id that looks like a number stays a string on the way back.
  Message m = *Parse(R"({"jsonrpc":"2.0","id":"42","method":"ping"})").items[0].message;
  EXPECT_EQ(Encode(MakeResult(m.id, Json::object())), R"({"jsonrpc":"2.0","id":"42","result":{}})");
}

TEST(JsonRpcParse, BatchParsesEachElement) {
  ParseResult r = Parse(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}, 3, {"jsonrpc":"2.0","method":"n"},
                           {"jsonrpc":"1.0","id":"b","method":"ping"}, "junk"])");
  ASSERT_TRUE(r.batch);
  ASSERT_EQ(r.items.size(), 5u);
  EXPECT_TRUE(r.items[0].message && r.items[0].message->IsRequest());
  EXPECT_EQ(r.items[1].reply->error->code, kInvalidRequest);
  EXPECT_TRUE(r.items[2].message && r.items[2].message->IsNotification());
  EXPECT_EQ(r.items[3].reply->error->code, kInvalidRequest);
  EXPECT_EQ(r.items[3].reply->id, "b");
  EXPECT_EQ(r.items[4].reply->error->code, kInvalidRequest);
  EXPECT_FALSE(r.Unusable());
}

TEST(JsonRpcParse, BatchUpToTheCapIsAccepted) {
  ParseResult r = Parse(Batch(kMaxBatch));
  ASSERT_TRUE(r.batch);
  ASSERT_EQ(r.items.size(), kMaxBatch);
  for (size_t i = 0; i < kMaxBatch; ++i) {
    ASSERT_TRUE(r.items[i].message);
    EXPECT_EQ(r.items[i].message->id, i);
  }

  ParseResult over = Parse(Batch(kMaxBatch + 1));
  ASSERT_TRUE(over.Unusable());
  EXPECT_EQ(over.items[0].reply->error->code, kInvalidRequest);
  EXPECT_EQ(over.items[0].reply->error->message, "invalid request: batch too large (more than 100 messages)");
}

// CheckValue gives ReadValue's verdict without building the value: the two
// must never disagree, or the agent would embed a text the daemon's reader
// refuses (or the other way round).
TEST(JsonRpcReadValue, CheckValueAgreesWithReadValue) {
  const std::vector<std::pair<std::string, ValueDefect>> cases = {
      {kPing, ValueDefect::kNone},
      {" \n\t[1, 2.5, \"x\", null, true, {\"a\": {}}]\r\n", ValueDefect::kNone},
      {"\"just a string\"", ValueDefect::kNone},
      {"-0.5e10", ValueDefect::kNone},
      {"", ValueDefect::kNotJson},
      {"   ", ValueDefect::kNotJson},
      {"{\"a\":1", ValueDefect::kNotJson},
      {"{\"a\":1} {\"b\":2}", ValueDefect::kNotJson},
      {"[1] x", ValueDefect::kNotJson},
      {"{'a':1}", ValueDefect::kNotJson},
      {"[1,]", ValueDefect::kNotJson},
      {"/* note */ 1", ValueDefect::kNotJson},
      {"\"\xff\"", ValueDefect::kNotJson},
      {R"({"a":"\ud83d cut"})", ValueDefect::kNone},
      {R"(["\udc00", 1)", ValueDefect::kNotJson},
      {kPing + std::string(1, '\0'), ValueDefect::kNotJson},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), ValueDefect::kTooDeep},
      {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), ValueDefect::kNone},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    Json v;
    EXPECT_EQ(ReadValue(text, &v), want);
    EXPECT_EQ(CheckValue(text), want);
  }
}

// Member order and duplicate names come out as the JSON library's own
// reader has them (first position, last value), in objects of every width.
TEST(JsonRpcReadValue, ObjectsReadAsTheLibraryReadsThem) {
  std::string wide = "{";
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i % 13) + "\":" + std::to_string(i) + ",";
  wide += "\"k0\":{\"x\":[1,{\"y\":2,\"y\":3}]}}";
  const std::vector<std::string> cases = {
      kPing,
      R"({"b":1,"a":2,"b":3})",
      R"({"a":{"x":1},"a":{"y":2},"c":[{"p":1,"p":null},{}]})",
      R"([{"z":true,"y":false},[],{},-1,18446744073709551615,2.5e-3,"\u00e9\ud83d\ude00\n"])",
      R"({"":1,"":2})",
      R"("text")",
      wide,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Json got;
    ASSERT_EQ(ReadValue(text, &got), ValueDefect::kNone);
    EXPECT_EQ(got.dump(), Json::parse(text).dump());
  }
}

// Half a surrogate pair written as an escape is JSON by the grammar (a host
// that cut a text in the middle of an emoji sends it): it reads as U+FFFD,
// and a whole pair stays what it is.
TEST(JsonRpcReadValue, HalfASurrogatePairReadsAsReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d")", r},
      {R"("a\udc00b")", "a" + r + "b"},
      {R"("\ud83d\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {R"("\\ud83d")", "\\ud83d"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Json got;
    ASSERT_EQ(ReadValue(text, &got), ValueDefect::kNone);
    EXPECT_EQ(got, Json(want));
  }
  // As a request: answered, not refused as a parse error.
  ParseResult p =
      Parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","arguments":{"name":"x\ud83d"}}})");
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_TRUE(p.items[0].message) << "refused";
}

// One object of hundreds of thousands of members (a body of a few
// megabytes) is read whole, in its order.
TEST(JsonRpcReadValue, VeryWideObjectIsRead) {
  constexpr int kMembers = 100000;
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)";
  for (int i = 0; i < kMembers; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("0":"last"}})";
  Json v;
  ASSERT_EQ(ReadValue(text, &v), ValueDefect::kNone);
  const Json& params = v["params"];
  ASSERT_EQ(params.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(params.begin().key(), "0");
  EXPECT_EQ(params.begin().value(), "last");
  int i = 0;
  int misplaced = 0;
  for (auto it = std::next(params.begin()); it != params.end(); ++it) {
    ++i;
    if (it.key() != std::to_string(i) || it.value() != i) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0);
  ParseResult r = Parse(text);
  ASSERT_EQ(r.items.size(), 1u);
  ASSERT_TRUE(r.items[0].message);
  EXPECT_EQ(r.items[0].message->params.size(), static_cast<size_t>(kMembers));
}

TEST(JsonRpcEncode, CompactOrderedAndEscaped) {
  EXPECT_EQ(Encode(MakeRequest(3, "tools/call", Json{{"name", "a<b>&c"}})),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a\u003cb\u003e\u0026c"}})");
  EXPECT_EQ(Encode(MakeNotification("notifications/tools/list_changed")),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(Encode(MakeError(nullptr, kParseError, "parse error")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(EncodeBatch({MakeResult("x", Json{{"b", 1}, {"a", 2}})}), R"([{"jsonrpc":"2.0","id":"x","result":{"b":1,"a":2}}])");
}

// A reply is written without first being copied into an envelope value; a
// result kept as text stands for its value. Both must give the text of the
// general writer, in a batch too.
TEST(JsonRpcEncode, ResultsWrittenInPlace) {
  const Json nested = Json{{"z", Json::array({1.5, "<&>", nullptr})}, {"a", Json{{"k", false}}}};
  const std::vector<Message> cases = {
      MakeResult(7, nested),
      MakeResult("id-\u00e9<", Json::object()),
      MakeResult(nullptr, nullptr),
      MakeResult(-1, Json::array({1, 2})),
      MakeEncodedResult(9, encoding::MarshalJSON(nested)),
      MakeEncodedResult("s", R"({"tools":[]})"),
  };
  for (const Message& m : cases) {
    SCOPED_TRACE(encoding::MarshalJSON(ToJson(m)));
    EXPECT_EQ(Encode(m), encoding::MarshalJSON(ToJson(m)));
  }
  EXPECT_EQ(Encode(cases[0]), R"({"jsonrpc":"2.0","id":7,"result":{"z":[1.5,"\u003c\u0026\u003e",null],"a":{"k":false}}})");
  EXPECT_EQ(Encode(cases[4]), R"({"jsonrpc":"2.0","id":9,"result":{"z":[1.5,"\u003c\u0026\u003e",null],"a":{"k":false}}})");
  EXPECT_EQ(Encode(cases[2]), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(EncodeBatch({cases[5], cases[0]}),
            "[" + Encode(cases[5]) + "," + Encode(cases[0]) + "]");
}

// The corpus the fuzzer starts from, plus truncations and byte flips of
// each entry: the parser must classify all of them without crashing,
// CheckValue must agree with ReadValue on each, and what ReadValue reads
// must be what the JSON library reads.
TEST(JsonRpcParse, JunkCorpusNeverCrashes) {
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(MCP_CORPUS_DIR)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    inputs.push_back(ss.str());
  }
  ASSERT_GE(inputs.size(), 5u);
  inputs.push_back(std::string(100000, '{'));
  inputs.push_back(std::string(100000, '"'));
  inputs.push_back("[" + std::string(50000, '1').append(",") + "1]");
  std::mt19937 rng(12345);
  const size_t seeds = inputs.size();
  for (size_t i = 0; i < seeds; ++i) {
    const std::string base = inputs[i];
    for (size_t cut = 0; cut < base.size() && cut < 400; cut += 3) inputs.push_back(base.substr(0, cut));
    for (int k = 0; k < 200 && !base.empty(); ++k) {
      std::string s = base;
      s[rng() % s.size()] = static_cast<char>(rng() & 0xff);
      inputs.push_back(std::move(s));
    }
  }
  for (const auto& in : inputs) {
    Json v;
    const ValueDefect defect = ReadValue(in, &v);
    ASSERT_EQ(CheckValue(in), defect) << in.substr(0, 80);
    if (defect == ValueDefect::kNone) {
      // As the library reads it, half surrogate pairs read as U+FFFD.
      const std::string read = encoding::ReplaceLoneSurrogateEscapes(in).value_or(in);
      ASSERT_EQ(v.dump(), Json::parse(read).dump()) << in.substr(0, 80);
    }
    ParseResult r = Parse(in);
    ASSERT_FALSE(r.items.empty());
    for (const auto& item : r.items) {
      ASSERT_NE(item.message.has_value(), item.reply.has_value());
      const Message& m = item.message ? *item.message : *item.reply;
      ParseResult again = Parse(Encode(m));
      ASSERT_EQ(again.items.size(), 1u);
      ASSERT_TRUE(again.items[0].message) << Encode(m);
    }
  }
}

}  // namespace
}  // namespace mcp::jsonrpc
