/*
 * Checks Sprintf and Arg::Text by comparing their output with exact expected strings. The table
 * covers ordinary verbs as well as the "%!" diagnostics for missing, extra and mismatched values,
 * so a change to that wording fails here too.
 */
#include "service/chronel/format.h"

#include <gtest/gtest.h>

namespace chronel {
namespace {

TEST(SprintfTest, FillsLikeTheNotificationCentre) {
  struct Case {
    std::string format;
    std::vector<Arg> args;
    std::string want;
  };
  const Case cases[] = {
      {"%s started (Version: %s Date: %s)", {"Halcyon", "1.0", "2025-01-01"}, "Halcyon started (Version: 1.0 Date: 2025-01-01)"},
      {"Credential %s created", {std::string("c1")}, "Credential c1 created"},
      {"%d tools, %v calls, %v", {3, int64_t{-12}, true}, "3 tools, -12 calls, true"},
      {"%v and %v", {1.5, 2.0}, "1.5 and 2"},
      {"100%% sure", {}, "100% sure"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"%05d|%-4s|%4s|%x", {42, "ab", "cd", 255}, "00042|ab  |  cd|ff"},
      {"%.2f %t", {3.14159, false}, "3.14 false"},
      {"missing %s and %d", {"one"}, "missing one and %!d(MISSING)"},
      {"extra %s", {"one", "two", 3}, "extra one%!(EXTRA string=two, int=3)"},
      {"wrong %d", {"text"}, "wrong %!d(string=text)"},
      {"unsigned %d", {uint64_t{18446744073709551615u}}, "unsigned 18446744073709551615"},
      {"ends with %", {}, "ends with %!(NOVERB)"},
      {"utf-8 %s ✓", {"é"}, "utf-8 é ✓"},
  };
  // The format is added to the failure message because all cases share this line.
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(SprintfTest, DefaultFormOfValues) {
  EXPECT_EQ(Arg("x").Text(), "x");
  EXPECT_EQ(Arg(-7).Text(), "-7");
  EXPECT_EQ(Arg(0.1).Text(), "0.1");
  EXPECT_EQ(Arg(true).Text(), "true");
  // The lowest int64_t has no positive counterpart; Text prints it without negating.
  EXPECT_EQ(Arg(int64_t{INT64_MIN}).Text(), "-9223372036854775808");
}

}  // namespace
}  // namespace chronel
