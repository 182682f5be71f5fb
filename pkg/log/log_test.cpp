#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { tlog::CaptureForTest(&lines_); }
  void TearDown() override {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LevelNames) {
  struct Case {
    const char* name;
    std::optional<tlog::Level> want;
  } cases[] = {{"error", tlog::Level::Error}, {"DEBUG", tlog::Level::Debug}, {"Warning", tlog::Level::Warn},
               {"warn", tlog::Level::Warn},   {"trace", tlog::Level::Trace}, {"PANIC", tlog::Level::Panic},
               {"verbose", std::nullopt},     {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tlog::ParseLevel(c.name), c.want) << c.name;
}

TEST_F(LogTest, LineLayoutAndFields) {
  tlog::SetLevel(tlog::Level::Info);
  tlog::With("origin", "main").With("empty", "").Info("listening: /tmp/x.sock");
  ASSERT_EQ(lines_.size(), 1u);
  std::regex re(R"(^time=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d level=info msg=listening: /tmp/x.sock origin=main empty=""$)");
  EXPECT_TRUE(std::regex_match(lines_[0], re)) << lines_[0];
}

TEST_F(LogTest, LevelFilters) {
  tlog::SetLevel(tlog::Level::Error);
  tlog::Logger().Info("hidden");
  tlog::Logger().Errorf("shown {}", 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=shown 1"), std::string::npos);
  // The access logger ignores the process level.
  tlog::Access("[GIN] x");
  EXPECT_EQ(lines_.size(), 2u);
}

}  // namespace
