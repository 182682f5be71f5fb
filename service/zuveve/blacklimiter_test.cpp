#include "service/zuveve/blacklimiter.h"

#include "pkg/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zuveve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "blacklimiter-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A clock the test moves by hand. Moving `now` is time passing; Step sets
// the wall clock without any time passing.
struct FakeClock {
  static constexpr SysTime kStart = SysTime(std::chrono::seconds(1767323045)) + 500ms;  // 2026-01-02T03:04:05.5Z
  SysTime now = kStart;
  std::chrono::nanoseconds stepped{0};
  void Step(std::chrono::nanoseconds d) {
    now += d;
    stepped += d;
  }
  std::function<SysTime()> Fn() {
    return [this] { return now; };
  }
  std::function<std::chrono::steady_clock::time_point()> ElapsedFn() {
    return [this] { return std::chrono::steady_clock::time_point(1h) + (now - kStart - stepped); };
  }
};

std::shared_ptr<BlackLimiter> Make(const std::string& path, FakeClock* clock = nullptr) {
  BlackLimiterOptions o;
  o.persistPath = path;
  if (clock) {
    o.now = clock->Fn();
    o.elapsed = clock->ElapsedFn();
  }
  return NewBlackLimiter(o);
}

web::Request Req(const std::string& path, const std::string& remote) {
  web::Request r;
  r.method = "POST";
  r.path = path;
  r.conn.remote_addr = remote;
  return r;
}

class BlackLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST(ClientAddressTest, HostPartOfTheRemoteAddress) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"127.0.0.1:8442", "127.0.0.1"},
      {"10.1.2.3:1", "10.1.2.3"},
      {"[::1]:443", "::1"},
      {"[fe80::1]:80", "fe80::1"},
      {"127.0.0.1", "127.0.0.1"},  // no port: the whole text
      {"", ""},                    // unix socket
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.remote), c.want) << c.remote;
}

TEST(LimiterTest, SixtyPerSecondPerKeyThenHeldUntilTheOldestLeaves) {
  slidingWindowLimiter l(60, 1000ms);
  auto t0 = slidingWindowLimiter::Clock::now();
  for (int i = 0; i < 60; ++i) {
    auto [ok, wait] = l.LimitAt("a", t0 + i * 10ms);
    ASSERT_TRUE(ok) << i;
    EXPECT_EQ(wait, 0ns);
  }
  // The 61st waits until the first admission (t0) leaves the window.
  auto [ok, wait] = l.LimitAt("a", t0 + 700ms);
  EXPECT_FALSE(ok);
  EXPECT_EQ(wait, 300ms);
  // A refusal records nothing: the same answer a moment later.
  EXPECT_EQ(l.LimitAt("a", t0 + 800ms).second, 200ms);
  // Other keys are not affected.
  EXPECT_TRUE(l.LimitAt("b", t0 + 700ms).first);
  // An admission exactly at the window's start still counts...
  EXPECT_FALSE(l.LimitAt("a", t0 + 1000ms).first);
  // ...and leaves just after it.
  EXPECT_TRUE(l.LimitAt("a", t0 + 1000ms + 1ns).first);
  EXPECT_FALSE(l.LimitAt("a", t0 + 1000ms + 2ns).first);
}

// Addresses seen once are forgotten within two windows, by a sweep that
// runs at most once per window, and forgetting never loosens a limit.
TEST(LimiterTest, IdleAddressesAreForgottenWithoutLooseningLimits) {
  slidingWindowLimiter l(2, 1000ms);
  auto t0 = slidingWindowLimiter::Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l.LimitAt("10.0.0." + std::to_string(i), t0 + i * 500us).first);
  ASSERT_TRUE(l.LimitAt("busy", t0 + 900ms).first);
  ASSERT_TRUE(l.LimitAt("busy", t0 + 950ms).first);
  // Within a window of the last sweep nothing is walked again.
  EXPECT_EQ(l.Tracked(), 1001u);
  ASSERT_TRUE(l.LimitAt("new", t0 + 1600ms).first);
  EXPECT_EQ(l.Tracked(), 2u) << "the busy address and the new one stay";
  auto [ok, wait] = l.LimitAt("busy", t0 + 1700ms);
  EXPECT_FALSE(ok) << "the busy address keeps its window";
  EXPECT_EQ(wait, 200ms);
  EXPECT_TRUE(l.LimitAt("10.0.0.1", t0 + 1700ms).first);
}

// The requests of a batch count one by one: charging 59 more after one
// admission fills the client's window, and the next request waits.
TEST(LimiterTest, ABatchChargesEachOfItsRequests) {
  slidingWindowLimiter l(60, std::chrono::hours(1));
  ASSERT_TRUE(l.Limit("a").first);
  rt::RunSync(l.Charge("a", 59));
  EXPECT_FALSE(l.Limit("a").first);
  EXPECT_TRUE(l.Limit("b").first) << "another client is not charged";
}

TEST(LimiterTest, AdmissionHoldsForTheWaitPlusOneSecond) {
  slidingWindowLimiter l(2, 1000ms);
  auto req = Req("/mcp", "127.0.0.9:5555");
  EXPECT_EQ(l.Admit(req).kind, web::Admission::kProceed);
  EXPECT_EQ(l.Admit(req).kind, web::Admission::kProceed);
  web::Admission held = l.Admit(req);
  ASSERT_EQ(held.kind, web::Admission::kHold);
  EXPECT_GT(held.hold, 1000ms);
  EXPECT_LE(held.hold, 2001ms);
  // The same address from another port shares the budget; another does not.
  EXPECT_EQ(l.Admit(Req("/mcp", "127.0.0.9:6666")).kind, web::Admission::kHold);
  EXPECT_EQ(l.Admit(Req("/mcp", "127.0.0.10:5555")).kind, web::Admission::kProceed);
}

TEST_F(BlackLimiterTest, FiveFailuresWithinTheWindowListTheAddress) {
  TempDir dir;
  FakeClock clock;
  auto b = Make(dir / "zuveve-blacklist.json", &clock);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b->CountFailure("10.0.0.1"), BlackLimiter::Count::kCounting);
    clock.now += 10s;
  }
  EXPECT_FALSE(b->IsBlocked("10.0.0.1"));
  EXPECT_EQ(b->CountFailure("10.0.0.1"), BlackLimiter::Count::kListed);
  EXPECT_TRUE(b->IsBlocked("10.0.0.1"));
  // Later failures change nothing and are not a new listing.
  EXPECT_EQ(b->CountFailure("10.0.0.1"), BlackLimiter::Count::kAlreadyListed);
  EXPECT_TRUE(b->AddCount("10.0.0.1"));
  EXPECT_EQ(b->List(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(b->IsBlocked("10.0.0.2"));

  b->Flush();
  EXPECT_EQ(ReadAll(dir / "zuveve-blacklist.json"),
            "{\n"
            "  \"blacklist\": {\n"
            "    \"10.0.0.1\": {\n"
            "      \"blacklisted_at\": \"2026-01-02T03:04:45.5Z\",\n"
            "      \"fail_count\": 5,\n"
            "      \"last_fail_at\": \"2026-01-02T03:04:45.5Z\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(BlackLimiterTest, FailuresOlderThanTheWindowDoNotCount) {
  FakeClock clock;
  auto b = Make("", &clock);
  b->AddCount("10.0.0.1");  // ages out before the fifth
  clock.now += 30s;
  for (int i = 0; i < 3; ++i) b->AddCount("10.0.0.1");
  clock.now += 31s;
  EXPECT_FALSE(b->AddCount("10.0.0.1"));
  EXPECT_FALSE(b->IsBlocked("10.0.0.1"));
  EXPECT_TRUE(b->AddCount("10.0.0.1"));  // five within 60 s now
}

// Four failures, then the wall clock is set, then a fifth failure some real
// time after the first: only the real time decides whether it lists.
TEST_F(BlackLimiterTest, SettingTheWallClockMovesNoFailureWindow) {
  struct Case {
    const char* name;
    std::chrono::seconds step;     // wall clock set between the fourth and fifth failure
    std::chrono::seconds elapsed;  // real time from the first failure to the fifth
    bool listed;
  };
  const Case cases[] = {
      {"set back an hour, fifth after two minutes", -1h, 120s, false},
      {"set back a day, fifth after ten minutes", -24h, 600s, false},
      {"set forward an hour, fifth within the window", 1h, 40s, true},
      {"set forward ten minutes, fifth within the window", 600s, 50s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto b = Make("", &clock);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(b->AddCount("10.0.0.1"));
    clock.Step(c.step);
    clock.now += c.elapsed;
    EXPECT_EQ(b->AddCount("10.0.0.1"), c.listed);
    EXPECT_EQ(b->IsBlocked("10.0.0.1"), c.listed);
  }
}

// Addresses that failed and never came back are forgotten once their
// failures have left the window, by a walk that runs at most once per window
// when a new address fails; an address still counting keeps its failures.
TEST_F(BlackLimiterTest, AddressesWhoseFailuresAgedOutAreForgotten) {
  FakeClock clock;
  auto b = Make("", &clock);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(b->CountFailure("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
              BlackLimiter::Count::kCounting);
  }
  clock.now += 30s;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b->CountFailure("10.1.0.1"), BlackLimiter::Count::kCounting);
  EXPECT_EQ(b->Counting(), 1001u) << "within a window of the last walk nothing is walked again";
  clock.now += 31s;
  EXPECT_EQ(b->CountFailure("10.2.0.1"), BlackLimiter::Count::kCounting);
  EXPECT_EQ(b->Counting(), 2u) << "the address still counting and the new one stay";
  EXPECT_EQ(b->CountFailure("10.1.0.1"), BlackLimiter::Count::kListed) << "its four failures still count";
  EXPECT_EQ(b->CountFailure("10.0.0.1"), BlackLimiter::Count::kCounting);
}

TEST_F(BlackLimiterTest, TextsThatAreNoAddressAreNeverCounted) {
  auto b = Make("");
  for (const char* s : {"", "abc", "127.0.0.1:80", "[::1]", "1.2.3"}) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b->CountFailure(s), BlackLimiter::Count::kIgnored) << s;
  }
  EXPECT_TRUE(b->List().empty());
  for (int i = 0; i < 5; ++i) b->AddCount("::1");
  EXPECT_TRUE(b->IsBlocked("::1"));
}

TEST_F(BlackLimiterTest, TheListSurvivesARestartAndPartialCountsDoNot) {
  TempDir dir;
  std::string path = dir / "zuveve-blacklist.json";
  {
    auto b = Make(path);
    for (int i = 0; i < 5; ++i) b->AddCount("10.0.0.1");
    for (int i = 0; i < 4; ++i) b->AddCount("10.0.0.2");
  }  // destruction writes the pending save
  auto again = Make(path);
  EXPECT_TRUE(again->IsBlocked("10.0.0.1"));
  EXPECT_FALSE(again->IsBlocked("10.0.0.2"));
  EXPECT_FALSE(again->AddCount("10.0.0.2"));  // counting starts from zero
  EXPECT_EQ(again->Remove("10.0.0.1"), nullptr);
  EXPECT_EQ(again->Remove("10.0.0.1")->Message(), "IP not in blacklist: 10.0.0.1");
  again->Flush();
  EXPECT_FALSE(Make(path)->IsBlocked("10.0.0.1"));
}

// Saving a loaded list writes it back byte for byte: addresses in byte
// order (10.0.0.10 before 10.0.0.2, IPv6 after IPv4), each entry's members
// in their fixed order, two-space indentation, no final line feed.
TEST_F(BlackLimiterTest, ASavedListKeepsTheFileLayout) {
  auto entry = [](const std::string& addr, const std::string& at, int count, bool last) {
    return "    \"" + addr + "\": {\n      \"blacklisted_at\": \"" + at + "\",\n      \"fail_count\": " +
           std::to_string(count) + ",\n      \"last_fail_at\": \"" + at + "\"\n    }" + (last ? "\n" : ",\n");
  };
  const std::string text = "{\n  \"blacklist\": {\n" + entry("10.0.0.10", "2026-01-02T03:04:45.5Z", 5, false) +
                           entry("10.0.0.2", "2026-01-02T03:04:05Z", 6, false) +
                           entry("192.168.1.1", "2026-02-03T04:05:06.123456789Z", 5, false) +
                           entry("2001:db8::1", "2026-03-04T05:06:07.25Z", 9, false) +
                           entry("::1", "2026-04-05T06:07:08Z", 5, true) + "  }\n}";
  TempDir dir;
  std::string path = dir / "zuveve-blacklist.json";
  WriteAll(path, text);
  auto b = Make(path);
  ASSERT_EQ(b->List().size(), 5u);
  ASSERT_EQ(b->Save(), nullptr);
  EXPECT_EQ(ReadAll(path), text);
}

// A directory in the file's place is a read failure, said as such, not an
// empty list.
TEST_F(BlackLimiterTest, ADirectoryInPlaceOfTheFileFailsToLoad) {
  TempDir dir;
  std::string path = dir / "zuveve-blacklist.json";
  std::filesystem::create_directory(path);
  auto err = Make(path)->Load();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("failed to read blacklist file"), std::string::npos) << err->Message();
}

TEST_F(BlackLimiterTest, LoadingOddFiles) {
  struct Case {
    std::string name, content;
    bool loadFails;
  } cases[] = {
      {"empty object", "{}", false},
      {"null list", R"({"blacklist": null})", false},
      {"empty file", "", false},
      {"unknown members", R"({"other": 1, "blacklist": {"10.9.9.9": {"fail_count": 7, "x": 1}}})", false},
      {"not json", "{oops", true},
      {"list of another type", R"({"blacklist": []})", true},
      {"bad time", R"({"blacklist": {"10.9.9.9": {"blacklisted_at": "yesterday"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "zuveve-blacklist.json";
    WriteAll(path, c.content);
    auto b = Make(path);
    EXPECT_EQ(b->Load() != nullptr, c.loadFails);
    if (c.loadFails) {
      EXPECT_TRUE(b->List().empty());
    }
    // Listing works normally afterwards and replaces an unreadable file.
    for (int i = 0; i < 5; ++i) b->AddCount("10.0.0.7");
    b->Flush();
    auto saved = nlohmann::json::parse(ReadAll(path));
    EXPECT_TRUE(saved["blacklist"].contains("10.0.0.7"));
    EXPECT_EQ(saved["blacklist"].contains("10.9.9.9"), c.name == "unknown members");
  }
}

TEST_F(BlackLimiterTest, SaveErrorsAndMissingFolder) {
  TempDir dir;
  auto nested = Make(dir / "a/b/zuveve-blacklist.json");
  for (int i = 0; i < 5; ++i) nested->AddCount("10.0.0.1");
  EXPECT_EQ(nested->Save(), nullptr);
  EXPECT_EQ(fs::status(dir / "a/b").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "a/b/zuveve-blacklist.json").permissions() & fs::perms::all, fs::perms(0644));

  // A folder in the file's place: the rename fails and says so.
  fs::create_directories(dir / "taken/zuveve-blacklist.json/x");
  auto blocked = Make(dir / "taken/zuveve-blacklist.json");
  auto err = blocked->Save();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("failed to rename temporary blacklist file: ", 0), 0u) << err->Message();
  for (const auto& e : fs::directory_iterator(dir / "taken")) {
    EXPECT_EQ(e.path().filename(), "zuveve-blacklist.json") << "left behind: " << e.path();
  }
}

TEST_F(BlackLimiterTest, ConcurrentListingsAreAllSaved) {
  TempDir dir;
  std::string path = dir / "zuveve-blacklist.json";
  auto b = Make(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int a = 0; a < 10; ++a) {
        std::string addr = "10.1." + std::to_string(t) + "." + std::to_string(a);
        for (int i = 0; i < 5; ++i) b->AddCount(addr);
        b->IsBlocked(addr);
      }
    });
  }
  for (auto& t : threads) t.join();
  b->Flush();
  auto saved = nlohmann::json::parse(ReadAll(path));
  EXPECT_EQ(saved["blacklist"].size(), 80u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file may be left behind";
}

TEST_F(BlackLimiterTest, AdmissionRefusesListedAddressesOnGuardedPathsOnly) {
  auto b = Make("");
  for (int i = 0; i < 5; ++i) b->AddCount("127.0.0.1");
  auto limiter = std::make_shared<slidingWindowLimiter>(60, 1000ms);
  auto admit = GuardAdmission(b, limiter, {"/mcp", "/proxy", "/sse", "/message"},
                              {"/mcp", "/proxy", "/sse", "/message", "/tessel-healthz"});
  for (const char* path : {"/mcp", "/proxy", "/sse", "/message"}) {
    web::Admission a = admit(Req(path, "127.0.0.1:4000"));
    EXPECT_EQ(a.kind, web::Admission::kRespond) << path;
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "Forbidden: IP address is blacklisted\n");
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  // The health probe of the management service comes from 127.0.0.1 too.
  EXPECT_EQ(admit(Req("/tessel-healthz", "127.0.0.1:4000")).kind, web::Admission::kProceed);
  EXPECT_EQ(admit(Req("/mcp", "127.0.0.2:4000")).kind, web::Admission::kProceed);
}

// Paths that are no route get their 404 at once: they neither wait for
// the address's window nor use it up for the routes.
TEST(LimiterTest, OnlyTheRoutesPassTheLimiter) {
  const std::set<std::string> routes = {"/mcp", "/proxy", "/sse", "/message", "/tessel-healthz"};
  // A window far longer than the test: nothing leaves it while it runs.
  auto limiter = std::make_shared<slidingWindowLimiter>(60, std::chrono::hours(1));
  auto admit = GuardAdmission(nullptr, limiter, {"/mcp", "/proxy", "/sse", "/message"}, routes);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(admit(Req("/nope", "127.0.0.9:4000")).kind, web::Admission::kProceed) << i;
  }
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(admit(Req(i % 2 ? "/mcp" : "/tessel-healthz", "127.0.0.9:4000")).kind, web::Admission::kProceed) << i;
  }
  struct Case {
    const char* path;
    web::Admission::Kind want;
  } cases[] = {
      {"/mcp", web::Admission::kHold},
      {"/proxy", web::Admission::kHold},
      {"/sse", web::Admission::kHold},
      {"/message", web::Admission::kHold},
      {"/tessel-healthz", web::Admission::kHold},
      {"/nope", web::Admission::kProceed},
      {"/", web::Admission::kProceed},
      {"/mcp/", web::Admission::kProceed},
      {"/tessel-healthz/x", web::Admission::kProceed},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(Req(c.path, "127.0.0.9:4000")).kind, c.want) << c.path;
}

}  // namespace
}  // namespace zuveve
