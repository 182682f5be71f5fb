/*
 * Pins the exact text that the encoding functions write and the values they read back. Many of the
 * tests are tables: a local Case struct pairs an input with the expected result, one loop runs the
 * cases, and the text streamed after a check tells which case failed. Instants are built by At
 * from Unix seconds, so that expected values do not depend on the parser under test. Tests that
 * need a certain local zone share the fixture LocalZoneTest, which changes TZ for the whole
 * process and puts it back afterwards.
 */
#include "pkg/encoding/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

// The two parts are simply added, so nsec may be negative: At(0, -1) is the last nanosecond before
// the epoch, and At(-1, 750000000) is a quarter of a second before it. The sum is in nanoseconds;
// the cast keeps this compiling where the system clock ticks more coarsely.
encoding::Time At(std::int64_t unix_sec, std::int64_t nsec = 0) {
  return encoding::Time(duration_cast<encoding::Time::duration>(seconds(unix_sec) + nanoseconds(nsec)));
}

// The float cases sit on both sides of the two exponent thresholds: 1e20 is written out in full
// and 1e21 is not, 1.5e-6 is still plain and 1e-7 is not. NaN and infinity have no form in JSON
// and are expected as null.
TEST(MarshalJSON, Values) {
  struct Case {
    // A literal such as "a\xff" "b" is split in two because a hex escape swallows each hex digit
    // that follows it, and b is one.
    ordered_json in;
    std::string want;
  } cases[] = {
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {std::string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 becomes U+FFFD
      {std::string("\x01\n\t\"\\"), R"("\u0001\n\t\"\\")"},
      {"caf\xC3\xA9 / ok", "\"caf\xC3\xA9 / ok\""},
      {50.0, "50"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-07"},
      {1.5e-6, "0.0000015"},
      {-2.5e-9, "-2.5e-09"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-3, "-3"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {nullptr, "null"},
      {ordered_json::object(), "{}"},
      {ordered_json::array(), "[]"},
      {ordered_json{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z":1,"a":2,"m":3})"},
      {ordered_json{{"<k>", ordered_json{{"list", {1, 2.0, "x"}}, {"o", ordered_json::object()}}}},
       R"({"\u003ck\u003e":{"list":[1,2,"x"],"o":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::MarshalJSON(c.in), c.want) << c.in.dump();
}

// The plain json type keeps its members in a sorted map, so z, a, m come out as a, m, z, and the
// nested object is sorted in the same way. Escaping and the short form of whole floats (7.0 as 7)
// must not differ from the ordered type.
TEST(MarshalJSON, PlainJsonSortsKeys) {
  nlohmann::json v = {{"z", 1}, {"a", "&"}, {"m", {{"y", 0.25}, {"b", 7.0}}}};
  EXPECT_EQ(encoding::MarshalJSON(v), R"({"a":"\u0026","m":{"b":7,"y":0.25},"z":1})");
}

// 0.30000000000000004 differs from 0.3 only in its last bits, so one digit too few in the output
// would read back as another number. 1e-300 and 1.7e308 do the same for the exponent form near the
// ends of the double range.
TEST(MarshalJSON, OutputParsesBack) {
  ordered_json v = {{"s", "<x> & \"q\"\n\x7f"}, {"f", 0.30000000000000004}, {"n", -12}, {"a", {1e-300, 1.7e308}}};
  auto back = ordered_json::parse(encoding::MarshalJSON(v));
  EXPECT_EQ(back, v);
}

// The limit itself is still allowed: [[{"a":[]}]] opens four levels and passes with 4, one more
// bracket fails. In the escaped backslash case the string ends after \\, so the brackets behind it
// count and reach depth 4; taking \" for an escaped quote there would hide them. The case with
// closers first would answer true if an unsigned depth were allowed to wrap below zero.
TEST(JSONTooDeep, CountsNestingOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool want;
  } cases[] = {
      {"at the limit", "[[{\"a\":[]}]]", 4, false},
      {"one past the limit", "[[{\"a\":[[]]}]]", 4, true},
      {"siblings do not add up", "[[],[],{},[[]]]", 3, false},
      {"brackets in strings", "[\"[[[[{{{{\"]", 1, false},
      {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, false},
      {"escaped backslash closes it", "[\"\\\\\",[[[]]]]", 3, true},
      {"unclosed, not valid JSON", std::string(300, '['), 256, true},
      {"closers first do not go below zero", "]]]]}}[[", 2, false},
      {"no brackets", "\"x\"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::JSONTooDeep(c.text, c.limit), c.want) << c.name;
}

// A list put in first stays where it is while the members after it are
// added (a growing object would copy it).
TEST(OrderedObject, MembersStayInPlaceWithinItsRoom) {
  ordered_json j = encoding::OrderedObject(3);
  EXPECT_EQ(encoding::MarshalJSON(j), "{}");
  j["list"] = ordered_json::array({1, 2, 3});
  // The address is taken once the member exists. The next two keys are new and are appended, which
  // fills the room for three exactly, so a reallocation on the way would show as a changed
  // address.
  const ordered_json* list = &j["list"];
  j["total"] = 3;
  j["more"] = false;
  EXPECT_EQ(&j["list"], list);
  EXPECT_EQ(encoding::MarshalJSON(j), R"({"list":[1,2,3],"total":3,"more":false})");
}

// Empty arrays stay on the line of their key as [], while filled ones get a line per element.
// Escaping and whole floats follow the compact form, and a lone scalar gets no layout at all.
TEST(MarshalJSONIndent, Layout) {
  ordered_json v = {{"name", "a<b"}, {"list", {1, 2}}, {"empty", ordered_json::array()}, {"obj", {{"k", 50.0}}}};
  EXPECT_EQ(encoding::MarshalJSONIndent(v),
            "{\n"
            "  \"name\": \"a\\u003cb\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {\n"
            "    \"k\": 50\n"
            "  }\n"
            "}");
  EXPECT_EQ(encoding::MarshalJSONIndent(ordered_json("x")), "\"x\"");
}

// Instants before the epoch must round down to the second, not towards zero: At(0, -1) is
// 23:59:59.999999999 of the day before. The offset shifts the clock shown, not the instant, and
// may change the date: 03:21:39 UTC at -04:00 is 23:21:39 on the 16th. 1900 is no leap year and
// 2000 is one, hence the two February dates.
TEST(Times, FormatRFC3339) {
  struct Case {
    encoding::Time t;
    int offset;
    encoding::Frac frac;
    std::string want;
  } cases[] = {
      {At(1760671299), 0, encoding::Frac::kNone, "2025-10-17T03:21:39Z"},
      {At(1760671299, 500000000), 0, encoding::Frac::kTrimmed, "2025-10-17T03:21:39.5Z"},
      {At(1760671299, 500000000), 0, encoding::Frac::kNone, "2025-10-17T03:21:39Z"},
      {At(1760671299), 0, encoding::Frac::kTrimmed, "2025-10-17T03:21:39Z"},
      {At(1760671299, 123456789), 7200, encoding::Frac::kTrimmed, "2025-10-17T05:21:39.123456789+02:00"},
      {At(1760671299, 1000), 7200, encoding::Frac::kTrimmed, "2025-10-17T05:21:39.000001+02:00"},
      {At(1760671299), -4 * 3600, encoding::Frac::kNone, "2025-10-16T23:21:39-04:00"},
      {At(1760671299), 19800, encoding::Frac::kNone, "2025-10-17T08:51:39+05:30"},
      {At(-1), 0, encoding::Frac::kNone, "1969-12-31T23:59:59Z"},
      {At(0, -1), 0, encoding::Frac::kTrimmed, "1969-12-31T23:59:59.999999999Z"},
      {At(-2203934400, 250000000), -12600, encoding::Frac::kTrimmed, "1900-02-28T08:30:00.25-03:30"},
      {At(951782400), 0, encoding::Frac::kNone, "2000-02-29T00:00:00Z"},
      {encoding::kZeroTime, 0, encoding::Frac::kTrimmed, "0001-01-01T00:00:00Z"},
      {encoding::kZeroTime, 3600, encoding::Frac::kNone, "0001-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::FormatRFC3339(c.t, c.offset, c.frac), c.want);
    // What we write with its fraction we read back to the same instant.
    if (c.frac == encoding::Frac::kTrimmed) {
      EXPECT_EQ(encoding::ParseRFC3339(c.want), c.t) << c.want;
    }
  }
  // Five nanoseconds need all nine digits: only zeros at the end of a fraction are dropped, the
  // leading ones carry its scale.
  EXPECT_EQ(encoding::FormatRFC3339UTC(At(1760671299, 5), encoding::Frac::kTrimmed),
            "2025-10-17T03:21:39.000000005Z");
}

// The offset is subtracted to get the instant: 23:51:39.5 at -03:30 is 03:21:39.5 UTC on the next
// day. Digits after the ninth are cut off. The zero time is recognised by its instant, so
// 01:00:00+01:00 in year 1 gives kZeroTime as well.
TEST(Times, ParseRFC3339) {
  struct Case {
    const char* in;
    std::optional<encoding::Time> want;
  } cases[] = {
      {"2025-10-17T03:21:39Z", At(1760671299)},
      {"2025-10-17t03:21:39z", At(1760671299)},
      {"2025-10-17T05:21:39+02:00", At(1760671299)},
      {"2025-10-16T23:51:39.5-03:30", At(1760671299, 500000000)},
      {"2025-10-17T03:21:39.1234567891234Z", At(1760671299, 123456789)},
      {"1969-12-31T23:59:59.75Z", At(-1, 750000000)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"0001-01-01T00:00:00Z", encoding::kZeroTime},
      {"0001-01-01T01:00:00+01:00", encoding::kZeroTime},
      {"2025-10-17 03:21:39Z", std::nullopt},  // blank separator is the DB form only
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-10-17T24:00:00Z", std::nullopt},
      {"2025-10-17T03:60:00Z", std::nullopt},
      {"2025-10-17T03:21:39", std::nullopt},
      {"2025-10-17T03:21:39.Z", std::nullopt},
      {"2025-10-17T03:21:39+0200", std::nullopt},
      {"2025-10-17T03:21:39+24:00", std::nullopt},
      {"2025-10-17T03:21:39Zjunk", std::nullopt},
      {"2025-1-17T03:21:39Z", std::nullopt},
      {"", std::nullopt},
      {"1500-01-01T00:00:00Z", std::nullopt},  // outside what a Time holds
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::ParseRFC3339(c.in), c.want) << c.in;
  // Clamped, a far instant is the nearest one a Time holds; malformed text
  // and the zero time stay what they are.
  for (const auto& c : cases) {
    // Cases that expect nullopt are left out here because the years 1500 and 9999 do have an
    // answer when clamped; they are checked one by one below.
    if (c.want) {
      EXPECT_EQ(encoding::ParseRFC3339Clamped(c.in), c.want) << c.in;
    }
  }
  EXPECT_EQ(encoding::ParseRFC3339Clamped("9999-12-31T23:59:59Z"), encoding::Time::max());
  // The earliest clamped instant is one tick above Time::min(), since Time::min() itself stands
  // for the zero time and a search bound of 1500 would otherwise turn into it.
  EXPECT_EQ(encoding::ParseRFC3339Clamped("1500-01-01T00:00:00Z"), encoding::Time::min() + encoding::Time::duration(1));
  // A second of 60 is malformed, and the far year does not rescue it: the fields are checked even
  // where the result would be clamped.
  EXPECT_EQ(encoding::ParseRFC3339Clamped("9999-12-31T23:59:60Z"), std::nullopt);
}

// 120 ns is 000000120 in nine digits and loses its last zero, giving .00000012. Unlike the RFC
// 3339 form, UTC is written as +00:00 here, and text without an offset is refused when read.
TEST(Times, DBTime) {
  struct Case {
    encoding::Time t;
    std::string want;
  } cases[] = {
      {At(1760671299, 500000000), "2025-10-17 03:21:39.5+00:00"},
      {At(1760671299), "2025-10-17 03:21:39+00:00"},
      {At(1760671299, 120), "2025-10-17 03:21:39.00000012+00:00"},
      {At(-86400 * 365), "1969-01-01 00:00:00+00:00"},
      {encoding::kZeroTime, "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::FormatDBTime(c.t), c.want);
    EXPECT_EQ(encoding::ParseDBTime(c.want), c.t) << c.want;
  }
  EXPECT_EQ(encoding::ParseDBTime("2025-10-17 05:21:39.5+02:00"), At(1760671299, 500000000));
  EXPECT_EQ(encoding::ParseDBTime("2025-10-17T00:21:39-03:00"), At(1760671299));
  EXPECT_EQ(encoding::ParseDBTime("2025-10-17 03:21:39"), std::nullopt);
  EXPECT_EQ(encoding::ParseDBTime("2025-10-17X03:21:39+00:00"), std::nullopt);

  // Stored rows are ordered by comparing these texts.
  std::vector<encoding::Time> times = {At(1760671299), At(1760671299, 500000000), At(1760671299, 5),
                                       At(1760671300), At(1760671298, 999999999)};
  // Both orders of each pair are compared, and each instant with itself. Trimmed fractions still
  // sort correctly because '+' comes before '.' and before the digits in ASCII: "39+00:00" sorts
  // before "39.000000005+00:00", which sorts before "39.5+00:00".
  for (auto a : times) {
    for (auto b : times) {
      EXPECT_EQ(a < b, encoding::FormatDBTime(a) < encoding::FormatDBTime(b))
          << encoding::FormatDBTime(a) << " vs " << encoding::FormatDBTime(b);
    }
  }
}

// Restores the TZ variable around tests that switch the local zone. TZ belongs to the process, so
// a zone left behind would change the results of tests that run later.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied into a string, because the pointer from getenv may no longer hold this text after
    // setenv.
    if (tz != nullptr) saved_ = tz;
  }
  void TearDown() override {
    // An empty saved_ means that TZ was not set at all, which is not the same as set to an empty
    // text, so it is removed rather than set.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch: the C library keeps the zone it has worked out until tzset reads
    // TZ again.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

// In POSIX zone strings the sign counts hours west of UTC, the reverse of RFC 3339: IST-5:30 is
// +05:30, or 19800 seconds east, and NST3:30 is -12600. The rule M3.2.0,M11.1.0 runs summer time
// from the second Sunday of March to the first Sunday of November, so October gives -4 hours and
// January -5.
TEST_F(LocalZoneTest, OffsetsFollowTheZone) {
  // POSIX zone strings need no zone database on the machine.
  struct Case {
    const char* tz;
    encoding::Time t;
    int offset;
    std::string want;
  } cases[] = {
      {"UTC0", At(1760671299), 0, "2025-10-17T03:21:39Z"},
      {"IST-5:30", At(1760671299), 19800, "2025-10-17T08:51:39+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1760671299), -4 * 3600, "2025-10-16T23:21:39-04:00"},  // summer
      {"EST5EDT,M3.2.0,M11.1.0", At(1736000000), -5 * 3600, "2025-01-04T09:13:20-05:00"},  // winter
      {"NST3:30", At(-2203934400), -12600, "1900-02-28T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(encoding::LocalOffset(c.t), c.offset) << c.tz;
    EXPECT_EQ(encoding::FormatRFC3339Local(c.t), c.want) << c.tz;
  }
  UseZone("IST-5:30");
  // The zero time is written in UTC even though the zone is +05:30. FormatRFC3339 with an explicit
  // offset does shift it.
  EXPECT_EQ(encoding::FormatRFC3339Local(encoding::kZeroTime), "0001-01-01T00:00:00Z");
}

TEST_F(LocalZoneTest, LocalDateTime) {
  struct Case {
    const char* tz;
    encoding::Time t;
    std::string want;
  } cases[] = {
      {"UTC0", At(1760671299, 999999999), "2025-10-17 03:21:39"},  // the fraction is cut, not rounded
      {"IST-5:30", At(1760671299), "2025-10-17 08:51:39"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1760671299), "2025-10-16 23:21:39"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1736000000), "2025-01-04 09:13:20"},
      {"UTC0", At(0), "1970-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(encoding::FormatLocalDateTime(c.t), c.want) << c.tz;
  }
}

// From a minute on, the smaller units are written even when zero (1m0s, 1h0m0s). The lowest value
// is there because its magnitude is one more than the highest, so negating it as a signed 64-bit
// number would overflow; its text ends in 808 where the highest ends in 807.
TEST(Duration, LogForm) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {5ns, "5ns"},
      {812ns, "812ns"},
      {1us, "1µs"},
      {812us, "812µs"},
      {1520us, "1.52ms"},
      {1523456ns, "1.523456ms"},
      {20ms, "20ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59999ms, "59.999s"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, Escapes) {
  struct Case {
    // A std::string and not a const char*, so that a case can give its length and hold a zero
    // byte, which is expected as \x00.
    std::string in;
    const char* want;
  } cases[] = {
      {"Yes", R"("Yes")"},
      {"", R"("")"},
      {" 1", R"(" 1")"},
      {"/api/_/health", R"("/api/_/health")"},
      {"a\tb\\c", R"("a\tb\\c")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/x\n\t\x01\x7f", R"("/x\n\t\x01\x7f")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\a\b\f\v\0", 5), R"("\a\b\f\v\x00")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},      // printable UTF-8 kept
      {"\xff", R"("\xff")"},               // invalid byte
      {"/\xff\xc3", R"("/\xff\xc3")"},     // invalid bytes escaped one by one
      {"/\xc2\x85", R"("/\u0085")"},       // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},     // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::Quote(c.in), c.want) << c.in;
}

// One replacement is expected per bad byte, not per broken sequence: the two bytes of a cut-off E2
// 82 give two, a surrogate's three bytes give three. ASCII that breaks off a sequence is kept, as
// the ( after C3 shows.
TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // 2- and 4-byte sequences kept
      {"old\xFF.txt", "old" + r + ".txt"},
      {"\xC3", r},                                   // cut short at the end
      {"\xC3(", r + "("},                            // cut short by ASCII
      {"\xE2\x82", r + r},                          // each byte of a broken sequence
      {"\xC0\xAF", r + r},                          // overlong '/'
      {"\xED\xA0\x80", r + r + r},                 // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::ToValidUTF8(c.in), c.want) << encoding::Quote(c.in);
    // Text is valid exactly when the replacement leaves it unchanged, so the same table checks
    // both functions and they cannot drift apart.
    EXPECT_EQ(encoding::ValidUTF8(c.in), c.in == c.want) << encoding::Quote(c.in);
  }
}

TEST(UTF8, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: nothing to replace
  } cases[] = {
      {R"({"a":"plain \u00e9 \n"})", std::nullopt},
      {R"("\ud83d\ude00")", std::nullopt},                   // a pair stays
      {R"("\uD83D\uDE00")", std::nullopt},                   // in upper case too
      {R"("\ud800")", R"("\ufffd")"},                        // high alone
      {R"("\udc00x")", R"("\ufffdx")"},                      // low alone
      {R"("a\ud83dz")", R"("a\ufffdz")"},                    // pair cut short by text
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // high, then a whole pair
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},            // reversed pair
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},            // high before a plain escape
      {R"("\\ud800")", std::nullopt},                        // an escaped backslash, then text
      {R"("\\\ud800")", R"("\\\ufffd")"},                    // an escaped backslash, then the escape
      {R"("\ud80")", std::nullopt},                          // too short to be an escape
      {R"("x\")", std::nullopt},                             // a backslash at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::ReplaceLoneSurrogateEscapes(c.in), c.want) << c.in;
    // What comes out is taken by the strict parser.
    if (c.want) {
      EXPECT_TRUE(nlohmann::json::accept(*c.want)) << *c.want;
    }
  }
}

TEST(Form, EncodeAndEscape) {
  // The sort is by key only and stable: b=x+y stays before b=2 because it was given first. "a"
  // sorts before "a b", and an empty value keeps its equals sign.
  EXPECT_EQ(encoding::EncodeForm({{"b", "x y"}, {"a", "1"}, {"b", "2"}, {"c", "\xC3\xA4&=+%"}, {"a b", ""}}),
            "a=1&a+b=&b=x+y&b=2&c=%C3%A4%26%3D%2B%25");
  EXPECT_EQ(encoding::EncodeForm({}), "");

  // The two forms differ only for the blank here. A literal plus is encoded in both, as a query
  // would otherwise read it back as a blank.
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"+&=;:@$,", "%2B%26%3D%3B%3A%40%24%2C", "%2B%26%3D%3B%3A%40%24%2C"},
      {"\xE4\xB8\xAD\n", "%E4%B8%AD%0A", "%E4%B8%AD%0A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(encoding::PathEscape(c.in), c.path) << c.in;
  }
}

// One byte left over gives two padding signs, two give one, and a multiple of three gives none.
// The inputs made of > and ? produce + and /, which tell the standard alphabet from the URL one.
TEST(Form, Base64WithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"a", "YQ=="},         {"ab", "YWI="},           {"abc", "YWJj"},
      {">>>?", "Pj4+Pw=="}, {">>?>>>a", "Pj4/Pj4+YQ=="}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encoding::Base64(in), want) << in;
}

// 0x0f checks that the leading zero is kept, and 0xff that a byte which is negative as a signed
// char still gives just two digits.
TEST(Form, HexLowerCaseTwoDigitsPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "61"}, {std::string("\0\x0f\xf0\xff", 4), "000ff0ff"}, {"\xab\xcd", "abcd"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(encoding::Hex(in), want) << want;
}

// The blank at the start may be a tab, a vertical tab or a Unicode space such as U+00A0 or U+3000,
// so the first character must be decoded and not just its first byte looked at. A blank at the end
// needs no quotes.
TEST(CSV, Quoting) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\vlead", "\"\vlead\""},
      {"\u00a0no-break space", "\"\u00a0no-break space\""},
      {"\u3000ideographic space", "\"\u3000ideographic space\""},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"\x85", "\x85"},  // a lone continuation byte is no character
      {"trail ", "trail "},
      {"in side", "in side"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding::CSVField(c.in), c.want) << c.in;
  EXPECT_EQ(encoding::CSVRecord({"id", "a,b", "", "x\"y"}), "id,\"a,b\",,\"x\"\"y\"\n");
  // A record without fields is still a line: the final LF is written on its own.
  EXPECT_EQ(encoding::CSVRecord({}), "\n");
}

}  // namespace
