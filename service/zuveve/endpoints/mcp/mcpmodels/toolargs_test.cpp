/*
 * Checks the argument readers against tables of JSON values and expected results, where nullopt
 * means the value is refused. Each table row is wrapped in an object under the key "n" and read
 * back through the public function, so lookup and conversion are tested together. Separate checks
 * cover arguments that hold no such key or are not an object.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace mcpmodels {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ToolArgs, WholeNumbers) {
  struct Case {
    ordered_json value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {30, 30},
      {30.9, 30},
      {-2.5, -2},
      {"30", 30},
      {"-7", -7},
      {"+7", 7},
      {" 30", std::nullopt},  // a text must hold nothing but the integer
      {"30.5", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {ordered_json::array({1}), std::nullopt},
      // Out of range: saturated, never undefined.
      {1e300, kMax},
      {-1e300, kMin},
      {18446744073709551615ull, kMax},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    // The dumped value in the message tells which row failed, as the loop shares one assertion.
    EXPECT_EQ(WholeArg(ordered_json{{"n", c.value}}, "n"), c.want) << c.value.dump();
  }
  EXPECT_EQ(WholeArg(ordered_json::object(), "n"), std::nullopt);
  // Arguments that are null or an array must read as absent and must not throw.
  EXPECT_EQ(WholeArg(nullptr, "n"), std::nullopt);
  EXPECT_EQ(WholeArg(ordered_json::array(), "n"), std::nullopt);
}

TEST(ToolArgs, Numbers) {
  struct Case {
    ordered_json value;
    std::optional<double> want;
  };
  const Case cases[] = {
      {0.5, 0.5}, {30, 30}, {"30", 30}, {"0.5", 0.5}, {"-1", -1}, {"1e3", 1000}, {".5", 0.5},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt},
      {"1e", std::nullopt}, {false, std::nullopt}, {ordered_json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles is fine here: 0.5, 30, -1 and 1000 have exact binary forms.
    EXPECT_EQ(NumberArg(ordered_json{{"n", c.value}}, "n"), c.want) << c.value.dump();
  }
}

TEST(ToolArgs, TextsAndLists) {
  ordered_json a = {{"s", "x"}, {"n", 5}, {"list", ordered_json::array({"info", 3, "error", nullptr})},
                    {"none", ordered_json::array({1, 2})}};
  EXPECT_EQ(TextArg(a, "s"), "x");
  EXPECT_EQ(TextArg(a, "n"), std::nullopt);
  EXPECT_EQ(StringsArg(a, "list"), (std::vector<std::string>{"info", "error"}));
  // A list whose elements were all dropped is still a list; only a non-array, as in the next
  // check, gives nullopt.
  EXPECT_EQ(StringsArg(a, "none"), std::vector<std::string>{});
  EXPECT_EQ(StringsArg(a, "s"), std::nullopt);
}

}  // namespace
}  // namespace mcpmodels
