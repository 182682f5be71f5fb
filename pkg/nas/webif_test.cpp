/*
 * Tests how replies from a NAS web interface are decoded: XML into a queryable document or JSON,
 * JSON whole or with one array streamed element by element, and long bodies cut for the log.
 * Tables of inputs and expected results drive most tests, with SCOPED_TRACE naming the row that
 * failed. The direct tests of the XML converter fix the JSON shape that the DecodeReply tests then
 * rely on. The streaming tests rebuild a reply from its streamed pieces and compare it with the
 * same body decoded in one go, so the plain path serves as the reference.
 */
#include "pkg/nas/webif.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

using json = nlohmann::json;

// The root element decides whether a document is accepted: well-formed XML under another root
// fails just as malformed XML does. A missing child is no failure, so an empty text alone cannot
// tell an absent element from a rejected document; the bool result has to be checked for that.
TEST(ReadVeltraDoc, RootAndErrors) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string sid;
  };
  const Case cases[] = {
      {"cdata value", "<?xml version=\"1.0\"?><VeltraDocRoot><authSid><![CDATA[ab12]]></authSid></VeltraDocRoot>", true,
       "ab12"},
      {"plain value", "<VeltraDocRoot><authSid>x&amp;y</authSid></VeltraDocRoot>", true, "x&y"},
      {"absent element", "<VeltraDocRoot><authPassed>0</authPassed></VeltraDocRoot>", true, ""},
      {"other root", "<html><authSid>x</authSid></html>", false, ""},
      {"malformed", "<VeltraDocRoot><authSid>x</VeltraDocRoot>", false, ""},
      {"empty body", "", false, ""},
      {"not xml", "{\"authSid\":\"x\"}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VeltraDoc d = readVeltraDoc(c.body);
    EXPECT_EQ(static_cast<bool>(d), c.ok) << d.error;
    // Text is also called on documents that were refused, which pins down that it then returns an
    // empty string and needs no check beforehand.
    EXPECT_EQ(d.Text("authSid"), c.sid);
  }
}

// Resetting the original leaves the copy as the one holder of the tree, and the node must still be
// readable through it. A pugi node is a plain handle that owns nothing, so the read has to stay
// inside the block: past its end both documents are gone and the handle dangles.
TEST(ReadVeltraDoc, RootOutlivesCopiesOfTheDocument) {
  pugi::xml_node root;
  {
    VeltraDoc d = readVeltraDoc("<VeltraDocRoot><hostname>nas1</hostname></VeltraDocRoot>");
    VeltraDoc copy = d;
    d = VeltraDoc{};
    root = copy.root;
    EXPECT_STREQ(root.child("hostname").child_value(), "nas1");
  }
}

// Fixes the mapping from XML to JSON. A bare text element becomes a string, siblings of one name
// become an array, attributes get an "@" prefix, and text beside attributes or children moves to
// "#text". Values stay strings, so <id>1</id> gives "1" and not the number 1.
TEST(XmlToJson, Rules) {
  struct Case {
    const char* name;
    std::string xml;
    json want;
  };
  // In these braces a list whose items are all pairs starting with a string becomes an object, and
  // other lists become arrays. So {{"a", "x"}} is an object, while {"a", "b"} under "v" is an
  // array of two strings.
  const Case cases[] = {
      {"text element", "<VeltraDocRoot><a>x</a></VeltraDocRoot>", {{"VeltraDocRoot", {{"a", "x"}}}}},
      {"cdata kept verbatim", "<R><a><![CDATA[<b> & \"q\"]]></a></R>", {{"R", {{"a", "<b> & \"q\""}}}}},
      {"entities decoded", "<R><a>x &amp; y &lt;</a></R>", {{"R", {{"a", "x & y <"}}}}},
      {"blanks inside text kept", "<R><a> x </a></R>", {{"R", {{"a", " x "}}}}},
      {"empty element", "<R><role_delegation></role_delegation><b/></R>", {{"R", {{"role_delegation", ""}, {"b", ""}}}}},
      {"empty root", "<R/>", {{"R", ""}}},
      {"white space between elements ignored", "<R>\n  <a>1</a>\n  <b>2</b>\n</R>", {{"R", {{"a", "1"}, {"b", "2"}}}}},
      {"one child stays an object",
       "<R><role_delegation><role><name>n1</name><desc>d1</desc><id>1</id></role></role_delegation></R>",
       {{"R", {{"role_delegation", {{"role", {{"name", "n1"}, {"desc", "d1"}, {"id", "1"}}}}}}}}},
      {"repeated children become an array in order",
       "<R><r><role><id>1</id></role><role><id>2</id></role><role><id>3</id></role></r></R>",
       {{"R", {{"r", {{"role", json::array({{{"id", "1"}}, {{"id", "2"}}, {{"id", "3"}}})}}}}}}},
      {"repeated text children", "<R><v>a</v><w>x</w><v>b</v></R>", {{"R", {{"v", {"a", "b"}}, {"w", "x"}}}}},
      {"attributes and text", "<R><a id=\"7\" k=\"v\">t</a></R>", {{"R", {{"a", {{"@id", "7"}, {"@k", "v"}, {"#text", "t"}}}}}}},
      {"attribute only", "<R><a id=\"7\"/></R>", {{"R", {{"a", {{"@id", "7"}}}}}}},
      {"mixed content", "<R>hi<a>1</a></R>", {{"R", {{"a", "1"}, {"#text", "hi"}}}}},
      {"comments dropped", "<R><!-- c --><a>1</a></R>", {{"R", {{"a", "1"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonResult r = XmlToJson(c.xml);
    // A failed conversion ends the test here, so the comparison below is made against a converted
    // value.
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value, c.want) << r.value.dump();
  }
}

TEST(XmlToJson, MalformedInputIsAnError) {
  // Covers input with no element at all, an element left open, and closing tags that do not match.
  // Each must give a false result together with a message.
  for (const char* xml : {"", "<R>", "<R></S>", "plain text", "<R><a></R>"}) {
    SCOPED_TRACE(xml);
    JsonResult r = XmlToJson(xml);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
  }
}

// Nesting a reply deeper than the converter allows is refused with an error,
// whatever the content type, instead of exhausting the stack.
TEST(DecodeReply, NestingDepthIsBounded) {
  // Builds depth nested elements around one text. The text does not count as a level: the case
  // with exactly kMaxDepth elements is accepted.
  auto xml = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<e>";
    s += "x";
    for (size_t i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  // Builds depth arrays, each holding the next and the innermost empty; a depth of 2 gives [[]].
  auto json_arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    bool ok;
  };
  // The pairs at the limit and one past it catch an off-by-one in either format. In the sibling
  // case <R> adds a level of its own, so kMaxDepth elements inside it reach kMaxDepth + 1 and are
  // refused, even though a shallow element follows. Brackets inside a JSON string are text and
  // must not be counted.
  const Case cases[] = {
      {"xml at the limit", "text/xml", xml(kMaxDepth), true},
      {"xml one past", "text/xml", xml(kMaxDepth + 1), false},
      {"xml, 50000 elements", "text/xml", xml(50000), false},
      {"xml, deep then shallow siblings", "text/xml",
       "<R>" + xml(kMaxDepth) + "<a>1</a></R>", false},
      {"json at the limit", "application/json", json_arrays(kMaxDepth), true},
      {"json one past", "application/json", json_arrays(kMaxDepth + 1), false},
      {"json, 50000 arrays", "application/json", json_arrays(50000), false},
      {"json, objects", "application/json", std::string(50000, '{'), false},
      {"json brackets in a string", "application/json", "{\"a\":\"" + std::string(50000, '[') + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes run for JSON bodies too, where the choice must make no difference, and for XML,
    // where the depth limit has to hold whether or not the reply is converted to JSON.
    for (XmlAs as : {XmlAs::kJson, XmlAs::kDocument}) {
      DecodedReply r = DecodeReply(200, c.content_type, c.body, as);
      EXPECT_EQ(r.kind, c.ok ? DecodedReply::kDecoded : DecodedReply::kFailed) << r.error;
      if (!c.ok) {
        // The message states the limit as a number, so changing kMaxDepth means changing this text
        // as well.
        EXPECT_NE(r.error.find("nested deeper than 256"), std::string::npos) << r.error;
        EXPECT_TRUE(r.data.is_null());
        EXPECT_EQ(r.xml, nullptr);
      }
    }
  }
  // The converter must refuse deep input by itself too, since it can be called without going
  // through DecodeReply.
  JsonResult direct = XmlToJson(xml(50000));
  EXPECT_FALSE(direct);
  EXPECT_NE(direct.error.find("nested deeper"), std::string::npos) << direct.error;
}

// A text of up to kLogCutBytes bytes comes back unchanged. A longer one is cut to at most that
// many bytes and gets a note giving the size of the whole input, not of the part removed.
TEST(CutForLog, KeepsAShortTextAndCutsALongOne) {
  const std::string big(64 << 20, 'x');
  const std::string note = "... (cut, " + std::to_string(big.size()) + " bytes in all)";
  // Multi-byte characters straddling the cut point are left out whole.
  const std::string two = std::string(kLogCutBytes - 1, 'a') + "\xc3\xa9" + "tail";
  const std::string three = std::string(kLogCutBytes - 2, 'a') + "\xe2\x82\xac" + "tail";
  // With a limit of 4096, the 4095 letters leave room for one byte of a four-byte character. The
  // character is dropped whole, so 4095 bytes are kept, and the note says 4095 + 4 + 4 = 4103.
  const std::string four = std::string(kLogCutBytes - 1, 'a') + "\xf0\x9f\x98\x80" + "tail";
  // The counterpart to the straddling cases: 4094 letters plus two bytes end exactly at 4096, so
  // the character must be kept. A cut that always stepped back over a trailing multi-byte
  // character would fail here.
  const std::string ends_whole = std::string(kLogCutBytes - 2, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "no such page", "no such page"},
      {"exactly the limit", std::string(kLogCutBytes, 'y'), std::string(kLogCutBytes, 'y')},
      {"one past the limit", std::string(kLogCutBytes + 1, 'y'),
       std::string(kLogCutBytes, 'y') + "... (cut, 4097 bytes in all)"},
      {"huge", big, std::string(kLogCutBytes, 'x') + note},
      {"two-byte character at the cut", two, std::string(kLogCutBytes - 1, 'a') + "... (cut, 4101 bytes in all)"},
      {"three-byte character at the cut", three, std::string(kLogCutBytes - 2, 'a') + "... (cut, 4101 bytes in all)"},
      {"four-byte character at the cut", four, std::string(kLogCutBytes - 1, 'a') + "... (cut, 4103 bytes in all)"},
      {"character ending at the cut", ends_whole,
       std::string(kLogCutBytes - 2, 'a') + "\xc3\xa9" + "... (cut, 4100 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutForLog(c.in), c.want);
  }
  // A failed status carries the cut body as its log detail.
  DecodedReply r = DecodeReply(500, "text/html", big);
  EXPECT_EQ(r.detail, std::string(kLogCutBytes, 'x') + note);
}

// Undoes the ambiguity of converted XML, where a list element holding nothing reads as "", one
// entry as a bare value and several as an array. AsList turns these into an array of zero, one or
// many items, so a caller can loop without looking at the shape.
TEST(AsList, OneManyNone) {
  struct Case {
    json in;
    json want;
  };
  const Case cases[] = {
      {nullptr, json::array()},
      {"", json::array()},
      {"x", json::array({"x"})},
      {{{"id", "1"}}, json::array({{{"id", "1"}}})},
      {json::array({1, 2}), json::array({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(AsList(c.in), c.want) << c.in.dump();
}

// The status is judged first and the content type second. A 2xx reply is decoded if its type is
// XML or JSON and is empty otherwise, a redirect is empty even with an XML body, and 400 or above
// fails even with valid JSON. The type is matched without regard to case or to parameters such as
// charset.
TEST(DecodeReply, StatusAndContentTypeRules) {
  const std::string xml = "<VeltraDocRoot><authPassed>1</authPassed></VeltraDocRoot>";
  struct Case {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    DecodedReply::Kind kind;
    bool not_found;
    json data;
    std::string detail;
  };
  const Case cases[] = {
      {"xml", 200, "text/xml", xml, DecodedReply::kDecoded, false, {{"VeltraDocRoot", {{"authPassed", "1"}}}}, ""},
      {"xml with charset", 200, "Text/XML; charset=UTF-8", xml, DecodedReply::kDecoded, false,
       {{"VeltraDocRoot", {{"authPassed", "1"}}}}, ""},
      {"application/xml", 201, "application/xml", xml, DecodedReply::kDecoded, false,
       {{"VeltraDocRoot", {{"authPassed", "1"}}}}, ""},
      {"json", 200, "application/json; charset=utf-8", "{\"ret\":0}", DecodedReply::kDecoded, false, {{"ret", 0}}, ""},
      {"other content type", 200, "text/html", "<html/>", DecodedReply::kEmpty, false, nullptr, ""},
      {"no content type", 200, "", "{}", DecodedReply::kEmpty, false, nullptr, ""},
      {"redirect", 302, "text/xml", xml, DecodedReply::kEmpty, false, nullptr, ""},
      {"bad xml", 200, "text/xml", "<VeltraDocRoot>", DecodedReply::kFailed, false, nullptr, ""},
      {"bad json", 200, "application/json", "{", DecodedReply::kFailed, false, nullptr, ""},
      {"empty json", 200, "application/json", "", DecodedReply::kFailed, false, nullptr, ""},
      {"json with a name that is not UTF-8", 200, "application/json", "[{\"filename\":\"old\xff.txt\"}]",
       DecodedReply::kDecoded, false, json::array({{{"filename", "old\xEF\xBF\xBD.txt"}}}), ""},
      {"json broken after a bad byte", 200, "application/json", "{\"a\":\"\xff", DecodedReply::kFailed, false,
       nullptr, ""},
      {"json with half a surrogate pair", 200, "application/json",
       R"([{"message":"a\ud83d b \ud83d\ude00","old":"x\udc00)" "\xff\"}]", DecodedReply::kDecoded, false,
       json::array({{{"message", "a\xEF\xBF\xBD b \xF0\x9F\x98\x80"}, {"old", "x\xEF\xBF\xBD\xEF\xBF\xBD"}}}), ""},
      {"not found", 404, "text/html", "no such page", DecodedReply::kFailed, true, nullptr, "no such page"},
      {"server error with json", 500, "application/json", "{\"ret\":1}", DecodedReply::kFailed, false, nullptr,
       "{\"ret\":1}"},
      {"bad request", 400, "text/plain", "bad", DecodedReply::kFailed, false, nullptr, "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the last argument XML is converted to JSON, which is what the data column expects.
    DecodedReply r = DecodeReply(c.status, c.content_type, c.body);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.not_found(), c.not_found);
    EXPECT_EQ(r.failed(), c.kind == DecodedReply::kFailed);
    EXPECT_EQ(r.data, c.data);
    // The detail is filled for failed statuses alone. A 200 reply that does not parse has an error
    // but an empty detail.
    EXPECT_EQ(r.detail, c.detail);
    if (r.failed()) {
      EXPECT_FALSE(r.error.empty());
      // The body never reaches the error text, only the log detail.
      if (!c.body.empty() && c.status >= 400) {
        // Empty bodies are left out by the condition above because searching for an empty string
        // finds it at position 0, which would look like a leaked body.
        EXPECT_EQ(r.error.find(c.body), std::string::npos);
      }
    }
    // Kept as a document, XML is judged by the same rules; only where the
    // decoded reply lands differs.
    DecodedReply d = DecodeReply(c.status, c.content_type, c.body, XmlAs::kDocument);
    EXPECT_EQ(d.kind, r.kind);
    EXPECT_EQ(d.error, r.error);
    EXPECT_EQ(d.detail, r.detail);
    const bool xml_doc = r.kind == DecodedReply::kDecoded && IsXmlContentType(c.content_type);
    EXPECT_EQ(d.data, xml_doc ? json() : r.data);
    // Stops the test on a mismatch, since the next step reads through d.xml.
    ASSERT_EQ(d.xml != nullptr, xml_doc);
    if (xml_doc) {
      // Holds for each decoded XML row because they all share the body defined at the top; a row
      // with another document would need its own expected value.
      EXPECT_EQ(readVeltraDoc(d.xml).Text("authPassed"), "1");
    }
  }
}

// What a streamed reply gives back: the reply's value with the streamed
// member's elements put back in place, and whether it was streamed.
struct Streamed {
  DecodedReply reply;
  json whole;
  bool streamed = false;
  int restarts = 0;
};

// Decodes the body with the given member streamed, then puts the collected elements back so that
// the result can be compared with a plain decode. The callbacks refer to locals, which is fine
// because the stream does not outlive this call.
Streamed DecodeStreamed(const std::string& body, const std::string& member = "datas") {
  Streamed out;
  json elements = json::array();
  ArrayStream s;
  s.member = member;
  // Runs each time the member turns up at the top level, whatever its value. Dropping the elements
  // gathered so far makes a repeated member behave as in a plain parse, where the last one counts:
  // [1,2] followed by [3] leaves [3] after two restarts.
  s.restart = [&] {
    ++out.restarts;
    elements = json::array();
  };
  s.each = [&](json&& e) { elements.push_back(std::move(e)); };
  out.reply = DecodeReply(200, "application/json", body, XmlAs::kJson, &s);
  out.streamed = s.streamed;
  out.whole = out.reply.data;
  // The flag describes the last occurrence of the member. After [1,2] and then null it is false,
  // and the value already holds the null, so nothing may be put back.
  if (s.streamed) {
    EXPECT_EQ(out.whole[member], json::array()) << "the member stays in the value as an empty array";
    out.whole[member] = elements;
  }
  return out;
}

TEST(DecodeReply, StreamedMemberReadsAsTheWholeReply) {
  struct Case {
    const char* name;
    std::string body;
    bool streamed;
    int restarts;
  };
  // The name matches only as a key of the outermost object. Deeper down, or when the reply is a
  // list or a scalar, no restart happens and the reply is decoded as usual.
  const Case cases[] = {
      {"list of entries", R"({"total":3,"datas":[{"filename":"a","size":1},null,{"filename":"b"}],"ok":true})", true,
       1},
      {"member first", R"({"datas":[1,"two",3.5,-4,18446744073709551615,true,null],"total":7})", true, 1},
      {"empty list", R"({"datas":[],"total":0})", true, 1},
      {"nested values in elements", R"({"datas":[{"a":[1,{"b":[],"c":{}}],"d":{"e":[[]]}},[[1],[]],{}]})", true, 1},
      {"repeated member: the last counts", R"({"datas":[1,2],"x":0,"datas":[3]})", true, 2},
      {"repeated member, the last not a list", R"({"datas":[1,2],"datas":null})", false, 2},
      {"repeated member, the first not a list", R"({"datas":{"a":1},"datas":[{"a":2}]})", true, 2},
      {"repeated key inside an element", R"({"datas":[{"a":1,"a":2}]})", true, 1},
      {"member absent", R"({"total":0})", false, 0},
      {"member null", R"({"datas":null})", false, 1},
      {"member an object holding the name", R"({"datas":{"datas":[1]}})", false, 1},
      {"same name deeper down", R"({"x":{"datas":[1,2]},"y":[{"datas":[3]}]})", false, 0},
      {"reply a list", R"([{"datas":[1]}])", false, 0},
      {"reply a scalar", R"("datas")", false, 0},
      {"escapes and names that are not UTF-8", "{\"datas\":[{\"filename\":\"\\u00e9t\\u00e9\\n\",\"old\":\"x\xff\"}]}",
       true, 1},
      {"half a surrogate pair", R"({"datas":[{"filename":"cut \ud83d.txt"}],"total":1})", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedReply plain = DecodeReply(200, "application/json", c.body);
    // The plain decode is the yardstick, so a body it refuses has no place in this table.
    ASSERT_EQ(plain.kind, DecodedReply::kDecoded);
    Streamed s = DecodeStreamed(c.body);
    EXPECT_EQ(s.reply.kind, DecodedReply::kDecoded);
    EXPECT_EQ(s.streamed, c.streamed);
    EXPECT_EQ(s.restarts, c.restarts);
    EXPECT_EQ(s.whole, plain.data);
    // Comparing JSON values treats 1 and 1.0 as equal, so the printed text is compared as well.
    // Printing also throws on strings that are not UTF-8, which shows that bad bytes were replaced
    // in streamed elements too.
    EXPECT_EQ(s.whole.dump(), plain.data.dump()) << "number kinds and key order too";
  }
}

// Elements may have been handed out before the fault is met, as with a list that breaks off after
// 1,2. The reply must still fail with the same error as a plain decode, null data and the streamed
// flag false, so a caller has to discard what it collected.
TEST(DecodeReply, StreamedReplyFailsAsAWholeOne) {
  const std::string cases[] = {
      R"({"datas":[1,2)", R"({"datas":[{"a":1},{"a":}]})", R"({"datas":[1]} x)", R"({"datas":[1e999]})", "",
      std::string(300, '[') + std::string(300, ']'),
      R"({"datas":[)" + std::string(300, '[') + std::string(300, ']') + "]}",
  };
  for (const auto& body : cases) {
    // Shortened because two of the bodies hold 600 brackets and more.
    SCOPED_TRACE(body.substr(0, 40));
    DecodedReply plain = DecodeReply(200, "application/json", body);
    ASSERT_EQ(plain.kind, DecodedReply::kFailed);
    Streamed s = DecodeStreamed(body);
    EXPECT_EQ(s.reply.kind, DecodedReply::kFailed);
    EXPECT_EQ(s.reply.error, plain.error);
    EXPECT_TRUE(s.reply.data.is_null());
    EXPECT_FALSE(s.streamed);
  }
}

// A stream passed along with an XML reply is ignored: an element of the same name stays in the
// data, and the callback is not run.
TEST(DecodeReply, StreamOnlyReadsJson) {
  const std::string xml = "<VeltraDocRoot><datas>1</datas></VeltraDocRoot>";
  ArrayStream s;
  s.member = "datas";
  int seen = 0;
  s.each = [&](json&&) { ++seen; };
  DecodedReply r = DecodeReply(200, "text/xml", xml, XmlAs::kJson, &s);
  EXPECT_EQ(r.kind, DecodedReply::kDecoded);
  EXPECT_EQ(r.data, json({{"VeltraDocRoot", {{"datas", "1"}}}}));
  EXPECT_EQ(seen, 0);
  EXPECT_FALSE(s.streamed);
}

}  // namespace
}  // namespace nas
