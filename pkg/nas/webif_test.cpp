#include "pkg/nas/webif.h"

#include <gtest/gtest.h>

namespace nas {
namespace {

using json = nlohmann::json;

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
    EXPECT_EQ(d.Text("authSid"), c.sid);
  }
}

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

TEST(XmlToJson, Rules) {
  struct Case {
    const char* name;
    std::string xml;
    json want;
  };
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
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value, c.want) << r.value.dump();
  }
}

TEST(XmlToJson, MalformedInputIsAnError) {
  for (const char* xml : {"", "<R>", "<R></S>", "plain text", "<R><a></R>"}) {
    SCOPED_TRACE(xml);
    JsonResult r = XmlToJson(xml);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
  }
}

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
      {"not found", 404, "text/html", "no such page", DecodedReply::kFailed, true, nullptr, "no such page"},
      {"server error with json", 500, "application/json", "{\"ret\":1}", DecodedReply::kFailed, false, nullptr,
       "{\"ret\":1}"},
      {"bad request", 400, "text/plain", "bad", DecodedReply::kFailed, false, nullptr, "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedReply r = DecodeReply(c.status, c.content_type, c.body);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.not_found(), c.not_found);
    EXPECT_EQ(r.failed(), c.kind == DecodedReply::kFailed);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.detail, c.detail);
    if (r.failed()) {
      EXPECT_FALSE(r.error.empty());
      // The body never reaches the error text, only the log detail.
      if (!c.body.empty() && c.status >= 400) {
        EXPECT_EQ(r.error.find(c.body), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace nas
