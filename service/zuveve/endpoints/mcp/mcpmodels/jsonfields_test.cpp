/*
 * Pins the value or the exact failure text for members of each kind, first through the single
 * readers and then through JsonKinds::Check. Both tests are tables whose rows reduce an outcome to
 * a string, so success and failure are compared in the same way. The failure texts name the field
 * and the kind found, which makes any change of wording show up here.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/jsonfields.h"

#include <gtest/gtest.h>

namespace mcpmodels {
namespace {

using nlohmann::json;

// What a reader makes of one member: its value as JSON, or "fails: <text>".
template <typename F>
std::string Read(const F& f) {
  // The value is dumped as JSON, so an empty text shows as two quotes and the text "7" would
  // differ from the number 7. Only DecodeFailure is turned into a string; another exception leaves
  // Read and fails the test.
  try {
    return json(f()).dump();
  } catch (const DecodeFailure& e) {
    return std::string("fails: ") + e.what();
  }
}

// One object serves all the rows. Null is tried on both sides: "n" read strictly gives 0 or an
// empty text, while "ln" read leniently fails. The number in "u" is the largest uint64, which
// parses well but does not fit int64. The key "zz" is not in the object and stands for an absent
// member.
TEST(JsonFields, StrictAndLenientMembers) {
  const json o = json::parse(R"({"i":7,"u":18446744073709551615,"f":1.5,"s":"x","n":null,"b":true,
                                "li":"12 GB","lb":"yes","ln":null,"lo":{}})");
  // The reader is stored as a function and not called while the table is built, so that its
  // exception is thrown inside Read.
  struct Case {
    std::string what;
    std::function<json()> read;
    std::string want;
  } cases[] = {
      {"int", [&] { return json(JInt(o, "i")); }, "7"},
      {"int absent", [&] { return json(JInt(o, "zz")); }, "0"},
      {"int null", [&] { return json(JInt(o, "n")); }, "0"},
      {"int beyond int64", [&] { return json(JInt(o, "u")); },
       "fails: json: cannot unmarshal number into field u of type int64 (out of range)"},
      {"int from a float", [&] { return json(JInt(o, "f")); },
       "fails: json: cannot unmarshal number into field f of type int64"},
      {"int from a text", [&] { return json(JInt(o, "s")); },
       "fails: json: cannot unmarshal string into field s of type int64"},
      {"text", [&] { return json(JStr(o, "s")); }, R"("x")"},
      {"text null", [&] { return json(JStr(o, "n")); }, R"("")"},
      {"text from a bool", [&] { return json(JStr(o, "b")); },
       "fails: json: cannot unmarshal boolean into field b of type string"},
      {"bool from a text", [&] { return json(JBool(o, "s")); },
       "fails: json: cannot unmarshal string into field s of type bool"},
      {"lenient int", [&] { return json(JAnyInt(o, "li").Value()); }, "12"},
      {"lenient int absent", [&] { return json(JAnyInt(o, "zz").Value()); }, "0"},
      {"lenient int null", [&] { return json(JAnyInt(o, "ln").Value()); },
       "fails: json: field ln: cannot convert null to AnyInt"},
      {"lenient bool", [&] { return json(JAnyBool(o, "lb").Value()); }, "true"},
      {"lenient bool from an object", [&] { return json(JAnyBool(o, "lo").Value()); },
       "fails: json: field lo: cannot convert object to Int2Bool"},
      {"array from a text", [&] { return JArray(o, "s"); },
       "fails: json: cannot unmarshal string into field s of type array"},
  };
  for (const auto& c : cases) {
    // The label is printed on failure, as several rows want the same value.
    EXPECT_EQ(Read(c.read), c.want) << c.what;
  }
}

// The first row also holds "other", which is not in the table of kinds and must pass although it
// is an array. The second leaves out the lenient members, since a null there would be refused, as
// the last row shows. Each failing row has a single member, so the order in which Check visits
// members does not matter.
TEST(JsonFields, KindsCheckTheMembersNamed) {
  const JsonKinds kinds = {{"t", JKind::kText}, {"i", JKind::kInt}, {"b", JKind::kBool},
                           {"ai", JKind::kAnyInt}, {"ab", JKind::kAnyBool}};
  struct Case {
    std::string raw;
    std::string want;  // "" passes
  } cases[] = {
      {R"({"t":"x","i":1,"b":false,"ai":"3","ab":"no","other":[1]})", ""},
      {R"({"t":null,"i":null,"b":null})", ""},
      {R"({"t":1})", "json: cannot unmarshal number into field t of type string"},
      {R"({"i":"1"})", "json: cannot unmarshal string into field i of type int64"},
      {R"({"b":1})", "json: cannot unmarshal number into field b of type bool"},
      {R"({"ai":true})", "json: field ai: cannot convert boolean to AnyInt"},
      {R"({"ab":null})", "json: field ab: cannot convert null to Int2Bool"},
  };
  for (const auto& c : cases) {
    // Stays empty when Check returns normally, which is what a passing row expects.
    std::string got;
    try {
      kinds.Check(json::parse(c.raw));
    } catch (const DecodeFailure& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace mcpmodels
