/*
 * Tests the local-date functions and small numeric conversions directly, without any NAS call.
 * Date results depend on the process's time zone, so those tests hold a ZoneGuard for their whole
 * body and compare against fixed Unix times or formatted text. The parser table also pins the
 * exact wording of the error messages.
 */
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace nasstatus::internal {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The local zone for a test, restored afterwards.
class ZoneGuard {
 public:
  // Changes the environment of the whole process, so no other thread should work with local time
  // while a guard lives.
  explicit ZoneGuard(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; localtime_r is not required to reread it by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty optional means TZ was not set, which the destructor restores by unsetting it; that
  // differs from a TZ set to "".
  std::optional<std::string> old_;
};

TEST(ToolArgs, WholeMinutesSaturate) {
  // A huge text becomes infinity, and whole minutes saturate.
  EXPECT_EQ(WholeMinutes(*NumberArg(ordered_json{{"n", "1e400"}}, "n")), kMax);
  EXPECT_EQ(WholeMinutes(0.5), 0);
  EXPECT_EQ(WholeMinutes(1e30), kMax);
}

TEST(LocalDates, ParseTable) {
  // With UTC the expected seconds hold on any machine: 2025-08-20 is 1755648000, and 13:45 adds
  // 49500.
  ZoneGuard utc("UTC");
  struct Case {
    std::string_view layout;
    std::string value;
    int64_t want_unix;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {kMinuteLayout, "2025-08-20 13:45", 1755697500, ""},
      {kMinuteLayout, "2025-08-20 7:05", 1755673500, ""},  // a one-digit hour is accepted
      {kDateLayout, "2025-08-20", 1755648000, ""},
      {kDateLayout, "2024-02-29", 1709164800, ""},
      {kMinuteLayout, "2025-08-20",
       0, R"(parsing time "2025-08-20" as "2006-01-02 15:04": cannot parse "" as " ")"},
      {kDateLayout, "2025-8-20", 0, R"(parsing time "2025-8-20" as "2006-01-02": cannot parse "8-20" as "01")"},
      {kDateLayout, "20-08-2025", 0, R"(parsing time "20-08-2025" as "2006-01-02": cannot parse "20-08-2025" as "2006")"},
      {kDateLayout, "2025-13-01", 0, R"(parsing time "2025-13-01": month out of range)"},
      {kDateLayout, "2025-02-30", 0, R"(parsing time "2025-02-30": day out of range)"},
      {kDateLayout, "2025-02-00", 0, R"(parsing time "2025-02-00": day out of range)"},
      {kMinuteLayout, "2025-08-20 24:00", 0, R"(parsing time "2025-08-20 24:00": hour out of range)"},
      {kMinuteLayout, "2025-08-20 10:60", 0, R"(parsing time "2025-08-20 10:60": minute out of range)"},
      {kDateLayout, "2025-08-20x", 0, R"(parsing time "2025-08-20x": extra text: "x")"},
      {kDateLayout, "", 0, R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  for (const auto& c : cases) {
    ParsedTime p = ParseLocal(c.layout, c.value);
    EXPECT_EQ(p.error, c.error) << c.value;
    // A refused value has no meaningful time, so only its error text is compared.
    if (c.error.empty()) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(p.time), c.want_unix) << c.value;
    }
  }
}

TEST(LocalDates, LocalZoneAndCalendarDays) {
  ZoneGuard berlin("Europe/Berlin");
  ParsedTime p = ParseLocal(kDateLayout, "2025-03-31");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(p.time), 1743372000);  // 2025-03-30T22:00:00Z
  // Seven calendar days back across the switch to summer time keep the clock time.
  Time back = AddLocalDays(p.time + std::chrono::seconds(86399), -7);
  // Clocks went forward on 30 March 2025, so these seven days last 167 hours; subtracting 168
  // hours would give 22:59:59.
  EXPECT_EQ(FormatLocalSeconds(back), "2025-03-24 23:59:59");
  EXPECT_EQ(FormatLocalMinute(p.time), "2025-03-31 00:00");
}

TEST(Conversions, AtoiOrZero) {
  EXPECT_EQ(AtoiOrZero("42"), 42);
  EXPECT_EQ(AtoiOrZero("-42"), -42);
  EXPECT_EQ(AtoiOrZero("+42"), 42);
  EXPECT_EQ(AtoiOrZero(" 42"), 0);
  EXPECT_EQ(AtoiOrZero("4.2"), 0);
  EXPECT_EQ(AtoiOrZero(""), 0);
  // Twenty digits exceed the 64-bit range and give 0, while the largest value itself, checked
  // next, still parses.
  EXPECT_EQ(AtoiOrZero("99999999999999999999"), 0);
  EXPECT_EQ(AtoiOrZero("9223372036854775807"), kMax);
}

}  // namespace
}  // namespace nasstatus::internal
