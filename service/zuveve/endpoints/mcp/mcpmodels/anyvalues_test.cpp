/*
 * Checks how loosely typed JSON values and XML texts become integers, floats and flags, and how
 * these encode back to JSON. Table rows go straight through DecodeJSON or DecodeXML, while a small
 * record goes through nlohmann's from_json, where a failed decode becomes an exception. Many
 * tables start from a value that differs from the expected result, because text without a usable
 * number leaves an integer or float as it was, without an error. JSON and XML rules differ for
 * flags, so those have separate tables.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cmath>
#include <limits>
#include <optional>

namespace mcpmodels {
namespace {

using nlohmann::json;

// A record of a NAS reply with lenient fields.
struct Reply {
  AnyInt count;
  AnyFloat size;
  AnyBool enabled;
};
// nlohmann finds this by argument-dependent lookup when get<Reply>() is called. A missing key
// leaves the field at its default, but a key present with null is decoded and fails.
void from_json(const json& j, Reply& r) {
  if (j.contains("count")) j.at("count").get_to(r.count);
  if (j.contains("size")) j.at("size").get_to(r.size);
  if (j.contains("enabled")) j.at("enabled").get_to(r.enabled);
}

// Text is first read whole as a 64-bit integer, then searched for a run of digits that is held to
// 32 bits. So "99999999999" stays 99999999999, but "99999999999 x" gives 2147483647. In "x+-3" the
// plus has no digit after it, so the scan moves on and finds "-3".
TEST(AnyInt, FromJSON) {
  constexpr std::int64_t kKept = -77;  // the value before decoding
  struct Case {
    // JSON source, not the bare value: quotes inside the raw literal make a JSON string, and
    // without them 42 is a number.
    const char* raw;
    std::optional<std::int64_t> want;  // nullopt: decode fails
  } cases[] = {
      {R"("42")", 42},
      {R"(" 42")", 42},  // pattern: blanks are skipped
      {R"("+42")", 42},
      {R"("-42")", -42},
      {R"("12 GB")", 12},
      {R"("size: -5kB")", -5},
      {R"("x+-3")", -3},
      {R"("abc")", kKept},
      {R"("")", kKept},
      {R"("-")", kKept},
      {R"("99999999999 x")", 2147483647},
      {R"("-99999999999 x")", -2147483648LL},
      {R"("99999999999")", 99999999999},
      {R"("99999999999999999999")", 2147483647},  // beyond 64 bits: through the pattern
      {R"("9223372036854775807")", 9223372036854775807LL},
      {"7.9", 7},
      {"-3.9", -3},
      {"42", 42},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting from kKept tells "no number found" apart from a decoded zero.
    AnyInt v(kKept);
    errors::ErrorPtr err = v.DecodeJSON(json::parse(c.raw));
    if (!c.want) {
      EXPECT_NE(err, nullptr) << c.raw;
      continue;
    }
    EXPECT_EQ(err, nullptr) << c.raw;
    EXPECT_EQ(v.Value(), *c.want) << c.raw;
  }
}

TEST(AnyInt, FailureMessagesNameTheJSONKind) {
  struct Case {
    const char* raw;
    const char* message;
  } cases[] = {
      {"true", "cannot convert boolean to AnyInt"},
      {"null", "cannot convert null to AnyInt"},
      {"[]", "cannot convert array to AnyInt"},
      {"{}", "cannot convert object to AnyInt"},
  };
  for (const auto& c : cases) {
    AnyInt v;
    errors::ErrorPtr err = v.DecodeJSON(json::parse(c.raw));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Message(), c.message);
  }
  // The other two types share the message form, but AnyBool names itself Int2Bool in it.
  AnyFloat f;
  EXPECT_EQ(f.DecodeJSON(json(true))->Message(), "cannot convert boolean to AnyFloat");
  AnyBool b;
  EXPECT_EQ(b.DecodeJSON(json::array())->Message(), "cannot convert array to Int2Bool");
}

TEST(AnyValues, EnclosingRecordDecodeFails) {
  Reply r = json::parse(R"({"count":"12 GB","size":"1.5","enabled":"yes"})").get<Reply>();
  EXPECT_EQ(r.count.Value(), 12);
  EXPECT_EQ(r.size.Value(), static_cast<double>(1.5f));
  EXPECT_TRUE(r.enabled.Value());

  // One bad field is enough to fail the record, and null counts as bad for a number as well as for
  // a flag.
  for (const char* raw : {R"({"count":true})", R"({"count":null})", R"({"size":{}})", R"({"enabled":null})"}) {
    try {
      (void)json::parse(raw).get<Reply>();
      // Reached only when get returns without throwing.
      ADD_FAILURE() << raw;
    } catch (const DecodeError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("cannot convert ", 0), 0u) << e.what();
    }
  }
}

// "abc" and "" keep the starting 5. " 42 " is not a whole integer because of its blanks, so 42
// comes from the digit search.
TEST(AnyInt, FromXMLNeverFails) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"42", 42}, {" 42 ", 42}, {"12 GB", 12}, {"abc", 5}, {"", 5}, {"99999999999 x", 2147483647}};
  for (const auto& c : cases) {
    AnyInt v(5);
    v.DecodeXML(c.text);
    EXPECT_EQ(v.Value(), c.want) << c.text;
  }
}

// A text that is not a float as a whole is searched for its first number. "1.2.3" yields "1.2",
// and "v.5x" yields ".5" because digits before the point are optional. "1e39" overflows a 32-bit
// float, and the search knows no exponent, so it stops at "1".
TEST(AnyFloat, FromText) {
  constexpr double kKept = -1.5;
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"12.34", 12.34000015258789},  // single precision, held as double
      {"45.67", static_cast<double>(45.67f)},
      {"-0.5", -0.5},
      {"+2", 2},
      {"1e3", 1000},
      {" 12.5", 12.5},             // through the pattern
      {"12.34 GB", static_cast<double>(12.34f)},
      {"usage 3.25%", 3.25},
      {"v.5x", 0.5},
      {"-.25 kB", -0.25},
      {"7.", 7},
      {"1.2.3", static_cast<double>(1.2f)},
      {"1e39", 1},                 // too large for 32 bits: the pattern finds "1"
      {"abc", kKept},
      {"", kKept},
      {".", kKept},
  };
  for (const auto& c : cases) {
    // The same text goes in as XML and as a JSON string, which must agree.
    AnyFloat x(kKept), j(kKept);
    x.DecodeXML(c.text);
    EXPECT_EQ(x.Value(), c.want) << c.text;
    EXPECT_EQ(j.DecodeJSON(json(c.text)), nullptr) << c.text;
    EXPECT_EQ(j.Value(), c.want) << c.text;
  }
  AnyFloat inf;
  // The leading "x" rules out a whole-text read, and the run of 51 nines exceeds the 32-bit float
  // range, so the infinity from that second read is stored.
  inf.DecodeXML("x 9" + std::string(50, '9'));
  EXPECT_TRUE(std::isinf(inf.Value()));
}

TEST(AnyFloat, FromJSONNumberUnchanged) {
  AnyFloat f;
  ASSERT_EQ(f.DecodeJSON(json::parse("12.34")), nullptr);
  // Exact equality holds because a JSON number skips the 32-bit step; the text "12.34" would give
  // 12.34000015258789.
  EXPECT_EQ(f.Value(), 12.34);
  ASSERT_EQ(f.DecodeJSON(json::parse("-7")), nullptr);
  EXPECT_EQ(f.Value(), -7);
}

// Floats encode as integers cut toward zero, so -45.67 gives -45 and not -46. NaN gives 0, and
// 1e300 stops at the 64-bit maximum.
TEST(AnyValues, EncodeToJSON) {
  struct Case {
    json got;
    const char* want;
  } cases[] = {
      {json(AnyFloat(45.67)), "45"},
      {json(AnyFloat(-45.67)), "-45"},
      {json(AnyFloat(std::nan(""))), "0"},
      {json(AnyFloat(1e300)), "9223372036854775807"},
      {json(AnyFloat(-1e300)), "-9223372036854775808"},
      {json(AnyInt(-12)), "-12"},
      {json(AnyBool(true)), "true"},
      {json(AnyBool(false)), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);

  AnyFloat f;
  f.DecodeXML("45.67");
  EXPECT_EQ(json(f).dump(), "45");
  // The to_json templates take the JSON type as a parameter, so they must also work for
  // ordered_json.
  nlohmann::ordered_json o = {{"n", AnyInt(3)}};
  EXPECT_EQ(o.dump(), R"({"n":3})");
}

// Text is not searched for digits here: " 1" is no integer because of its blank, and it is neither
// "true" nor "yes", so it is false. "enable" is false too, though XML accepts it as true. The
// number 0.5 is true because it is compared with zero, not truncated.
TEST(AnyBool, FromJSON) {
  struct Case {
    const char* raw;
    bool want;
  } cases[] = {
      {"true", true},       {"false", false},     {"1", true},          {"0", false},
      {"0.5", true},        {"0.0", false},       {"-3", true},         {R"("2")", true},
      {R"("0")", false},    {R"("-1")", true},    {R"("true")", true},  {R"("yes")", true},
      {R"("TRUE")", false}, {R"("no")", false},   {R"("Yes")", false},  {R"("")", false},
      {R"(" 1")", false},   {R"("enable")", false},
  };
  for (const auto& c : cases) {
    // Starts from the opposite of the expected flag, so a decode that stores nothing fails.
    AnyBool b(!c.want);
    ASSERT_EQ(b.DecodeJSON(json::parse(c.raw)), nullptr) << c.raw;
    EXPECT_EQ(b.Value(), c.want) << c.raw;
  }
  AnyBool b;
  EXPECT_EQ(b.DecodeJSON(json(nullptr))->Message(), "cannot convert null to Int2Bool");
  EXPECT_EQ(AnyBool(true).String(), "true");
  EXPECT_EQ(AnyBool(false).String(), "false");
}

TEST(AnyBool, FromXMLElement) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<r><v>1</v><v>yes</v><v>true</v><v>enable</v><v>0</v><v>no</v><v>false</v><v>disable</v>"
      "<v>Yes</v><v> 1</v><v></v><v>TRUE</v><v>2</v><v>a\"b</v></r>"));
  // Rows match the <v> elements above by position, so both lists must change together.
  struct Case {
    std::optional<bool> want;
    const char* message;
  } cases[] = {
      {true, ""},
      {true, ""},
      {true, ""},
      {true, ""},
      {false, ""},
      {false, ""},
      {false, ""},
      {false, ""},
      {std::nullopt, R"(cannot convert "Yes" to Int2Bool)"},
      {std::nullopt, R"(cannot convert " 1" to Int2Bool)"},
      {std::nullopt, R"(cannot convert "" to Int2Bool)"},
      {std::nullopt, R"(cannot convert "TRUE" to Int2Bool)"},
      {std::nullopt, R"(cannot convert "2" to Int2Bool)"},
      {std::nullopt, R"(cannot convert "a\"b" to Int2Bool)"},
  };
  size_t k = 0;
  for (pugi::xml_node v : doc.child("r").children("v")) {
    // Stops before reading past the table if the document has more elements than rows.
    ASSERT_LT(k, std::size(cases));
    // k is advanced here, so the failure messages below count elements from 1.
    const Case& c = cases[k++];
    // For a row with an expected flag, this is its opposite; for a failing row it is true, and the
    // value is not checked afterwards.
    AnyBool b(!c.want.value_or(false));
    errors::ErrorPtr err = b.DecodeXML(v.text().get());
    if (c.want) {
      EXPECT_EQ(err, nullptr) << k;
      EXPECT_EQ(b.Value(), *c.want) << k;
    } else {
      ASSERT_NE(err, nullptr) << k;
      EXPECT_EQ(err->Message(), c.message);
    }
  }
  // Catches the reverse mismatch, where rows are left over without an element.
  EXPECT_EQ(k, std::size(cases));
}

}  // namespace
}  // namespace mcpmodels
