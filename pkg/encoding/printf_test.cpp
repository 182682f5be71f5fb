/*
 * Runs format strings and single values through the formatter and compares the output with exact
 * texts. The first test is a table of format, arguments and wanted text given to Sprintf, covering
 * good verbs as well as the diagnostics for misfits, missing values and leftovers. The second
 * skips format strings and asks a FormatArg for its default text and its type name.
 */
#include "pkg/encoding/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace encoding {
namespace {

TEST(Sprintf, FillsLikeTheNotificationCentre) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Width is the whole field, sign included: -7 under %05d gives "-0007", five characters. On an
  // integer, precision is a minimum digit count, so 7 under %.3d gives "007". The value 2.25 is
  // exact in binary, and this tie rounds to the even digit, "+2.2". The last row expects 9999
  // spaces and one digit, a field of 10000.
  const Case cases[] = {
      {"%s started (Version: %s Date: %s)", {"Halcyon", "1.0", "2025-01-01"}, "Halcyon started (Version: 1.0 Date: 2025-01-01)"},
      {"Credential %s created", {std::string("c1")}, "Credential c1 created"},
      {"%d tools, %v calls, %v", {3, int64_t{-12}, true}, "3 tools, -12 calls, true"},
      {"%v and %v", {1.5, 2.0}, "1.5 and 2"},
      {"%v|%v|%v|%v", {1.5, true, -2, 7u}, "1.5|true|-2|7"},
      {"100%% sure", {}, "100% sure"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"%q", {"a\"b\n"}, R"("a\"b\n")"},
      {"%q %q", {"\a", FormatArg::Error("e\x01")}, R"("\a" "e\x01")"},
      {"%05d|%-4s|%4s|%x", {42, "ab", "cd", 255}, "00042|ab  |  cd|ff"},
      {"[%5d][%-4s][%05d]", {42, "ab", -7}, "[   42][ab  ][-0007]"},
      {"%+d % d %.3d %#x %x", {5, 5, 7, 255, "hi"}, "+5  5 007 0xff 6869"},
      {"%.2f %t", {3.14159, false}, "3.14 false"},
      {"%.2f%%", {45.678}, "45.68%"},
      {"%f %+.1f %8.3f", {1.0, 2.25, -3.14159}, "1.000000 +2.2   -3.142"},
      {"%g %.3g %v %v", {1e6, 1234.5678, 0.00001, 123456.0}, "1e+06 1.23e+03 1e-05 123456"},
      {"%v %f %v", {std::nan(""), inf, -inf}, "NaN +Inf -Inf"},
      {"%.2s|%s|%v", {"abc", FormatArg::Error("timeout"), FormatArg::Other("<nil>")}, "ab|timeout|<nil>"},
      {"missing %s and %d", {"one"}, "missing one and %!d(MISSING)"},
      {"extra %s", {"one", "two", 3}, "extra one%!(EXTRA string=two, int=3)"},
      {"wrong %d", {"text"}, "wrong %!d(string=text)"},
      {"%s %t %f %q %d", {1, "x", 2, FormatArg::Other("o"), FormatArg::Error("e")},
       "%!s(int=1) %!t(string=x) %!f(int=2) %!q(value=o) %!d(error=e)"},
      {"%z", {2.5}, "%!z(float64=2.5)"},
      {"unsigned %d", {uint64_t{18446744073709551615u}}, "unsigned 18446744073709551615"},
      {"min %d", {std::numeric_limits<int64_t>::min()}, "min -9223372036854775808"},
      {"ends with %", {}, "ends with %!(NOVERB)"},
      {"end %", {1}, "end %!(NOVERB)%!(EXTRA int=1)"},
      {"utf-8 %s ✓", {"é"}, "utf-8 é ✓"},
      {"%99999d", {1}, std::string(9999, ' ') + "1"},  // widths are capped
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed format tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Sprintf, DefaultFormOfValues) {
  struct Case {
    FormatArg arg;
    std::string text;
    std::string_view type;
  };
  // 1234567.0 is past 1e+06 and so takes the exponent form, and negative zero keeps its sign.
  const Case cases[] = {
      {"x", "x", "string"},
      {-7, "-7", "int"},
      {char('\xc3'), "195", "int"},  // a byte, not a letter
      {uint8_t{200}, "200", "uint"},
      {0.1, "0.1", "float64"},
      {1234567.0, "1.234567e+06", "float64"},
      {-0.0, "-0", "float64"},
      {true, "true", "bool"},
      {int64_t{INT64_MIN}, "-9223372036854775808", "int"},
      {static_cast<const char*>(nullptr), "", "string"},
      {FormatArg::Error("boom"), "boom", "error"},
      {FormatArg::Other("{1 2}"), "{1 2}", "value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arg.Text(), c.text);
    EXPECT_EQ(c.arg.TypeName(), c.type) << c.text;
  }
}

}  // namespace
}  // namespace encoding
