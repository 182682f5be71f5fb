#include "service/zuveve/nasservice/nasservice.h"
#include "pkg/runtime/runtime.h"

#include "pkg/log/log.h"
#include "tests/doubles/doubles.h"

#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace nasservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using support::Eventually;

// Collects the process log. The logger appends to the sink under its own
// lock; reading swaps in a fresh sink first, so no line is read while written.
class LogSink {
 public:
  // The previous level is read before Debug is set, so the destructor can put it back. Create the
  // sink before the service whose start-up lines are to be counted; the first target is a_, which
  // matches use_a_ starting as true.
  LogSink() {
    old_level_ = tlog::GetLevel();
    tlog::SetLevel(tlog::Level::Debug);
    tlog::CaptureForTest(&a_);
  }
  ~LogSink() {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(old_level_);
  }
  // Returns the whole history since construction, not just the lines since the last call. The
  // empty buffer becomes the logger's target before the full one is copied and cleared, so the
  // logger is by then appending elsewhere.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string>* full = use_a_ ? &a_ : &b_;
    std::vector<std::string>* empty = use_a_ ? &b_ : &a_;
    tlog::CaptureForTest(empty);
    use_a_ = !use_a_;
    all_.insert(all_.end(), full->begin(), full->end());
    full->clear();
    return all_;
  }
  // Counts matching lines, not matches: a line holding the needle twice adds one. The count covers
  // the sink's whole lifetime, so a test that expects exactly 1 also proves that nothing was
  // logged a second time.
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  // Serialises readers only, so that two calls of Lines cannot swap the buffers at once; the
  // logger's appends are covered by its own lock.
  std::mutex mu_;
  std::vector<std::string> a_, b_, all_;
  bool use_a_ = true;
  tlog::Level old_level_;
};

// Sets an environment variable for a scope and restores the earlier state afterwards, which
// includes removing the variable when it was not set before. The name is kept as a bare pointer,
// so it must outlive the object; the tests pass string literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Leaves old_ alone, so however often the value changes, the destructor goes back to what was
  // there before construction.
  void Set(const std::string& value) { setenv(name_, value.c_str(), 1); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A controllable clock for the ten-minute rule. Advance is time passing;
// Step sets the wall clock without any time passing.
struct FakeClock {
  // Guards t and stepped: the service may read the clock from other threads while the test moves
  // it.
  std::mutex mu;
  const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point t = start;
  // Sum of all wall-clock settings, which Elapsed takes out again.
  std::chrono::seconds stepped{0};
  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(mu);
    return t;
  }
  // Real time passed, on top of a base of one hour. After Step(-3600s) and Advance(660s), t -
  // start is -2940s; subtracting the stepped -3600s gives 660s, so setting the wall clock leaves
  // no trace here.
  std::chrono::steady_clock::time_point Elapsed() {
    std::lock_guard lock(mu);
    return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + (t - start - stepped);
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    t += d;
  }
  // Moves t and stepped by the same amount, so Now jumps while Elapsed stays where it was.
  void Step(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    t += d;
    stepped += d;
  }
};

// The stand-ins, the working folder with ./util and the fake NAS, which
// knows the sessions that util hands out.
class NasServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_.Export();
    workdir_ = fs::path(sysroot_.path()) / "work";
    fs::create_directories(workdir_);
    util_ = (workdir_ / "util").string();
    fs::copy_file(doubles::UtilStandinPath(), util_);
    fs::permissions(util_, fs::perms::owner_all, fs::perm_options::add);
    doubles::FakeNasProcess::Options o;
    o.sessions_file = sysroot_.SessionsPath();
    ASSERT_EQ(fake_.Start(o), "");
    nas_url_.emplace("NAS_URL", fake_.BaseURL());
  }

  // Intervals are cut so that watcher tests end quickly, yet 300ms of quiet time still leaves room
  // to make two writes within it. Both clocks read clock_ through the fixture pointer, so a
  // service must not call them after its test has ended.
  Options Opts(const std::string& runtime = "production") {
    Options o;
    o.runtime = runtime;
    o.util = util_;
    o.now = [this] { return clock_.Now(); };
    o.elapsed = [this] { return clock_.Elapsed(); };
    o.debounce = 300ms;
    o.watch_interval = 200ms;
    return o;
  }

  // Recorded runs of the tool whose first argument is the verb, in recorded order, so back() is
  // the latest. Runs made by services built earlier in the same test count too; tests that loop
  // over cases therefore compare with a count taken beforehand.
  std::vector<doubles::StandinCall> UtilCalls(const std::string& verb) {
    std::vector<doubles::StandinCall> out;
    for (auto& c : sysroot_.Calls()) {
      if (c.tool == "util" && !c.args.empty() && c.args[0] == verb) out.push_back(c);
    }
    return out;
  }
  // A sessions file that cannot be opened reads as empty, just like one without sessions.
  std::string SessionsFile() {
    std::ifstream in(sysroot_.SessionsPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Empties the fake NAS's request record, so that the next request sent is entry 0.
  void ClearRequests() { doubles::HttpCall(fake_.port(), "DELETE", "/__fake/requests"); }

  // Declared first and so destroyed last: the fake NAS and the NAS_URL override, which depend on
  // this folder and on each other in turn, are gone before it.
  doubles::Sysroot sysroot_;
  fs::path workdir_;
  std::string util_;
  doubles::FakeNasProcess fake_;
  // Optional because its value, the fake NAS's address, does not exist before SetUp has started
  // the process.
  std::optional<ScopedEnv> nas_url_;
  FakeClock clock_;
};

TEST_F(NasServiceTest, RequestCarriesTheSession) {
  auto svc = NewNASService(Opts());
  EXPECT_EQ(svc->GetName(), "NasService");
  auto req = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(req.has_value());
  ASSERT_EQ(UtilCalls("add"), (std::vector<doubles::StandinCall>{{"util", {"add", "admin", "Corvel", ""}}}));
  std::string sid = req->SID();
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(req->BaseURL(), fake_.BaseURL());

  // Without this, the size check below would also count requests made before the one under test.
  ClearRequests();
  NasReply r = rt::RunSync(req->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  ASSERT_TRUE(r.ok()) << (r.error ? r.error->Message() : "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data["VeltraDocRoot"]["hostname"], "fakenas");

  json reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& got = reqs[0];
  EXPECT_EQ(got["method"], "GET");
  // The id travels under two query names, in a cookie and in two headers. The whole query object
  // is compared, so a parameter that is missing and one that is too many both fail.
  EXPECT_EQ(got["query"], (json{{"scauth_token", sid}, {"sid", sid}, {"subfunc", "sys_setting"}}));
  EXPECT_EQ(got["cookies"], (json{{"NAS_SID", sid}}));
  EXPECT_EQ(got["headers"]["X-Veltra-Sid"], sid);
  EXPECT_EQ(got["headers"]["Sid"], sid);
  EXPECT_EQ(got["headers"]["X-Veltra-Username"], "admin");
  svc->Stop();
}

TEST_F(NasServiceTest, CallerValuesWinAndCannotAddParameters) {
  auto svc = NewNASService(Opts());
  auto req = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(req.has_value());
  std::string sid = req->SID();
  // The header name is given in lower case on purpose: it must replace X-Veltra-Sid rather than be
  // sent beside it, so header names have to be matched without regard to case.
  req->SetHeader("x-veltra-sid", "mine").SetQueryParam("scauth_token", "tok");
  ClearRequests();
  // The second argument becomes the form body and the third goes into the query string, next to
  // the session parameters.
  NasReply r = rt::RunSync(req->PostForm("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}, {"x", "a b"}},
                             {{"name", "a&sid=evil"}}));
  EXPECT_TRUE(r.ok());
  json got = fake_.Requests()[0];
  EXPECT_EQ(got["method"], "POST");
  // The '&' and '=' inside the value must be encoded. Sent raw, the value would end at "a" and a
  // second sid parameter would follow; here it comes back as the single value "a&sid=evil". Only
  // scauth_token was overridden, so sid still holds the session id.
  EXPECT_EQ(got["query"], (json{{"name", "a&sid=evil"}, {"scauth_token", "tok"}, {"sid", sid}}));
  EXPECT_EQ(got["form"], (json{{"subfunc", "sys_setting"}, {"x", "a b"}}));
  EXPECT_EQ(got["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(got["headers"]["X-Veltra-Sid"], "mine");
  // Overriding the header does not reach the cookie, which goes on carrying the session's own id.
  EXPECT_EQ(got["cookies"], (json{{"NAS_SID", sid}}));
  svc->Stop();
}

TEST_F(NasServiceTest, RepliesAreClassified) {
  auto svc = NewNASService(Opts());
  auto req = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(req.has_value());

  NasReply missing = rt::RunSync(req->PostJSON("/api/nothing/here", json{{"a", 1}}));
  EXPECT_EQ(missing.kind, NasReply::kStatus);
  EXPECT_TRUE(missing.not_found());
  ASSERT_NE(missing.error, nullptr);
  // The query of a request carries the session id, so the error text, which may end up in a log,
  // must not contain the query.
  EXPECT_EQ(missing.error->Message().find("sid"), std::string::npos);
  json got = fake_.Requests().back();
  EXPECT_EQ(got["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(got.value("body", ""), R"({"a":1})");

  // Only the next request fails. A 500 is a status failure like the 404 above, but not_found()
  // must tell the two apart.
  ASSERT_TRUE(fake_.FailNext(1, 500));
  NasReply failed = rt::RunSync(req->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  EXPECT_EQ(failed.kind, NasReply::kStatus);
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.not_found());
  EXPECT_EQ(failed.detail, "fault injected\n");
  svc->Stop();
}

TEST_F(NasServiceTest, HungOrRefusingNasFailsWithinTheTimeout) {
  auto svc = NewNASService(Opts());
  auto req = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(fake_.HangNext(1, 15));
  // Shortens the time-out of this request object only to one second; the limit of 10s below leaves
  // room for a slow machine while still proving that the call did not wait for the hung reply.
  req->SetTimeout(1s);
  auto start = std::chrono::steady_clock::now();
  NasReply hung = rt::RunSync(req->Get("/cgi-bin/sys/sysRequest.cgi"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(hung.kind, NasReply::kTimeout);
  ASSERT_NE(hung.error, nullptr);
  // rfind with position 0 is a test for a prefix: the message starts with the method and the path,
  // without the query.
  EXPECT_EQ(hung.error->Message().rfind("GET /cgi-bin/sys/sysRequest.cgi: ", 0), 0u) << hung.error->Message();

  // From here nothing accepts connections at the address the request object holds. No reply
  // arrives at all, so the kind is kTransport and the status stays 0, in contrast to kStatus,
  // where the NAS did answer.
  fake_.Stop();
  NasReply refused = rt::RunSync(req->Get("/cgi-bin/sys/sysRequest.cgi"));
  EXPECT_EQ(refused.kind, NasReply::kTransport);
  EXPECT_EQ(refused.status, 0);
  svc->Stop();
}

TEST_F(NasServiceTest, ConcurrentCallsOfOneUserShareOneSession) {
  auto svc = NewNASService(Opts());
  constexpr int kCallers = 8;
  // Sized before the threads start, so each thread writes an element of its own and needs no lock;
  // the elements are read only after the joins.
  std::vector<std::string> sids(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto req = rt::RunSync(svc->R("admin"));
      if (req) sids[i] = req->SID();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(UtilCalls("add").size(), 1u);
  // One distinct value means that all callers got the same id. If every call had failed, the set
  // would also have one entry, the empty string, which is why the first id is checked as well.
  EXPECT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(), 1u);
  EXPECT_FALSE(sids[0].empty());
  svc->Stop();
}

TEST_F(NasServiceTest, TenMinuteRule) {
  // Times are measured from the creation of the session, not from the reply.
  struct Case {
    const char* name;
    bool reply_at_300s;        // a status-200 reply five minutes in
    std::chrono::seconds at;   // when R is called again
    bool replaced;
  };
  // The limit itself is still fresh: 600s is kept and 601s is not. With a reply at 300s, a call at
  // 840s is only 540s after it and reuses the session, while a call at 901s is 601s after it and
  // replaces it.
  const Case cases[] = {
      {"fresh at exactly ten minutes", false, 600s, false},
      {"stale after ten minutes without a reply", false, 601s, true},
      {"a reply restarts the ten minutes", true, 300s + 540s, false},
      {"stale ten minutes after the last reply", true, 300s + 601s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = NewNASService(Opts());
    // The fake clock runs on from case to case, so each case measures from its own start.
    auto start = clock_.Now();
    auto first = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(first.has_value());
    if (c.reply_at_300s) {
      clock_.Advance(300s);
      ASSERT_EQ(rt::RunSync(first->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}})).status, 200);
    }
    // Advances by what is left to reach the case's time. In the third case that is 840s less the
    // 300s already passed, so 540s; without an earlier reply it is the full time.
    clock_.Advance(std::chrono::duration_cast<std::chrono::seconds>(start + c.at - clock_.Now()));
    // Stop at the end of an earlier case removes a session too, so only the growth of this count
    // belongs to the look-up.
    size_t removes = UtilCalls("remove").size();
    auto second = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->SID() != first->SID(), c.replaced);
    auto removed = UtilCalls("remove");
    EXPECT_EQ(removed.size() - removes, c.replaced ? 1u : 0u);
    if (c.replaced) {
      EXPECT_EQ(removed.back().args, (std::vector<std::string>{"remove", first->SID()}));
    }
    // A reply other than 200 does not refresh.
    svc->Stop();
  }
}

// Only the time that really passed counts, however the wall clock was set
// meanwhile.
TEST_F(NasServiceTest, TenMinuteRuleIgnoresSettingTheWallClock) {
  struct Case {
    const char* name;
    std::chrono::seconds step;     // wall clock set after the session was made
    std::chrono::seconds elapsed;  // real time until R is called again
    bool replaced;
  };
  // In the first case the wall clock ends 2940s behind the creation time although 660s passed, and
  // the session must go. In the last it shows 3660s although only 60s passed, and the session must
  // stay. A rule based on the wall clock would get these two wrong.
  const Case cases[] = {
      {"set back an hour, eleven minutes later", -3600s, 660s, true},
      {"set back a day, eleven minutes later", -86400s, 660s, true},
      {"set forward an hour, one minute later", 3600s, 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = NewNASService(Opts());
    auto first = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(first.has_value());
    clock_.Step(c.step);
    clock_.Advance(c.elapsed);
    auto second = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->SID() != first->SID(), c.replaced);
    svc->Stop();
  }
}

TEST_F(NasServiceTest, OnlyStatus200Refreshes) {
  auto svc = NewNASService(Opts());
  auto first = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(first.has_value());
  clock_.Advance(300s);
  EXPECT_TRUE(rt::RunSync(first->Get("/no/such/api")).not_found());
  // Makes 601s since creation but only 301s since the 404. Had that reply counted as a refresh,
  // the session would still be in use.
  clock_.Advance(301s);
  auto second = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->SID(), first->SID());
  svc->Stop();
}

// A NAS that forgot the session (its web server restarted) still answers
// 200, with authPassed "0": the next look-up replaces the session instead of
// those answers keeping it fresh.
TEST_F(NasServiceTest, RefusedSessionIsReplaced) {
  auto svc = NewNASService(Opts());
  auto first = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(first.has_value());
  std::ofstream(sysroot_.SessionsPath(), std::ios::trunc).flush();  // the NAS forgets every session
  NasReply r = rt::RunSync(first->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  EXPECT_EQ(r.data["VeltraDocRoot"]["authPassed"], "0");
  // An administrator answer that came with the refusal (or after it) is not
  // kept: the next request asks again with the new session.
  svc->KeepAdmin("admin", first->SID(), svc->AdminEpoch(), false);
  EXPECT_FALSE(svc->KnownAdmin("admin").has_value());
  // No fake time has passed and NAS_URL is the same, so neither the ten-minute rule nor the
  // address rule can replace the session here; the refusal is the one reason left.
  auto second = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(second->SID(), first->SID());
  ASSERT_FALSE(UtilCalls("remove").empty());
  EXPECT_EQ(UtilCalls("remove").back().args, (std::vector<std::string>{"remove", first->SID()}));
  r = rt::RunSync(second->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  EXPECT_EQ(r.data["VeltraDocRoot"]["authPassed"], "1");
  // A late refusal of the old session says nothing of the new one.
  r = rt::RunSync(first->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  EXPECT_EQ(r.data["VeltraDocRoot"]["authPassed"], "0");
  // Both ids belong to the same user, so a refusal has to be matched by session id. Matched by
  // user name, the late answer would throw away the new, working session.
  auto third = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->SID(), second->SID());
  svc->Stop();
}

// While the session tool fails slowly, the requests of a user that queued
// behind one attempt share its failure instead of each making its own;
// a request that comes afterwards tries again.
TEST_F(NasServiceTest, WaitersShareAFailedSessionCreation) {
  auto svc = NewNASService(Opts());
  std::ofstream(util_, std::ios::trunc) << "#!/bin/sh\nsleep 0.5\n'" << doubles::UtilStandinPath()
                                        << "' \"$@\" >/dev/null\nexit 1\n";
  std::vector<std::function<boost::asio::awaitable<void>()>> calls;
  std::atomic<int> none{0};
  // Four coroutines run at once for one user. They hold svc and none by reference, which holds
  // because RunSync blocks until they have ended.
  for (int i = 0; i < 4; ++i) {
    calls.push_back([&]() -> boost::asio::awaitable<void> {
      if (!(co_await svc->R("alice"))) ++none;
    });
  }
  rt::RunSync(rt::AllOf(std::move(calls)));
  EXPECT_EQ(none, 4);
  // Four failed requests cost one run of the tool; the single call after them makes the second,
  // which shows that the failure is shared but not remembered.
  EXPECT_EQ(UtilCalls("add").size(), 1u);
  EXPECT_FALSE(rt::RunSync(svc->R("alice")).has_value());
  EXPECT_EQ(UtilCalls("add").size(), 2u);
  svc->Stop();
}

TEST_F(NasServiceTest, ChangedBaseAddressReplacesTheSession) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  auto first = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(first.has_value());
  std::string with_slash = fake_.BaseURL() + "/";
  // One slash more leads to the same server, yet counts as a change: the setting is compared as
  // text. That lets the test change the address while the fake NAS stays reachable.
  nas_url_->Set(with_slash);
  auto second = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->SID(), first->SID());
  EXPECT_EQ(UtilCalls("remove").size(), 1u);
  // The log shows the address as configured, slash included, not the trimmed form that requests
  // use.
  EXPECT_EQ(logs.Count("R() baseURL changed, old: " + fake_.BaseURL() + ", new: " + with_slash), 1);
  // Requests go to the address without its trailing '/'.
  EXPECT_EQ(second->BaseURL(), fake_.BaseURL());
  ClearRequests();
  EXPECT_TRUE(rt::RunSync(second->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}})).ok());
  EXPECT_EQ(fake_.Requests()[0]["path"], "/cgi-bin/sys/sysRequest.cgi");
  // The same address again: reused.
  auto third = rt::RunSync(svc->R("admin"));
  EXPECT_EQ(third->SID(), second->SID());
  svc->Stop();
}

TEST_F(NasServiceTest, StopRemovesEverySession) {
  auto svc = NewNASService(Opts());
  auto a = rt::RunSync(svc->R("alice"));
  auto b = rt::RunSync(svc->R("bob"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(SessionsFile(), "");
  svc->Stop();
  std::set<std::string> removed;
  // The id is the argument after the verb. A set is compared because the order in which Stop
  // removes sessions is not part of what is tested.
  for (const auto& c : UtilCalls("remove")) removed.insert(c.args.at(1));
  EXPECT_EQ(removed, (std::set<std::string>{a->SID(), b->SID()}));
  EXPECT_EQ(SessionsFile(), "");
  // Nothing is handed out afterwards, so nothing outlives the service.
  EXPECT_FALSE(rt::RunSync(svc->R("alice")).has_value());
  // Still the two runs for alice and bob: after Stop, R gives up without calling the tool, so
  // there is no new session to clean up.
  EXPECT_EQ(UtilCalls("add").size(), 2u);
  // A request object handed out earlier still works (the NAS refuses it).
  NasReply r = rt::RunSync(a->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data["VeltraDocRoot"]["authPassed"], "0");
}

TEST_F(NasServiceTest, SessionToolOutput) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // nullopt: the tool fails
    std::string want_sid;               // "" when R gives nothing
  };
  // Trimming touches only the ends, so the space inside "abc123 more" stays. The control character
  // is written as an octal escape, which ends after three digits; a hexadecimal one would swallow
  // the "def" that follows.
  const Case cases[] = {
      {"surrounding white space trimmed", std::string(" \tabc123\r\n"), "abc123"},
      {"text after the id kept", std::string("abc123 more"), "abc123 more"},
      {"empty output", std::string("\n"), ""},
      {"control character", std::string("abc\001def"), ""},
      {"failing tool", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSink logs;
    // Clears the answer set for the case before, so that output and failure settings do not mix.
    sysroot_.Reset("util");
    if (c.output) {
      sysroot_.Output("util", *c.output);
    } else {
      sysroot_.Fail("util", 3);
    }
    auto svc = NewNASService(Opts());
    auto req = rt::RunSync(svc->R("carol"));
    if (c.want_sid.empty()) {
      EXPECT_FALSE(req.has_value());
      EXPECT_EQ(logs.Count("Add SID fail, err: failed to add sid"), 1);
    } else {
      ASSERT_TRUE(req.has_value());
      EXPECT_EQ(req->SID(), c.want_sid);
    }
    // Stop runs the tool again to remove the session, so its canned output or failure is lifted
    // first.
    sysroot_.Reset("util");
    svc->Stop();
  }
  // A failure is not pooled: the next call tries again.
  sysroot_.Fail("util", 1);
  auto svc = NewNASService(Opts());
  // Cases above have run the tool already, so the two new attempts are counted from here.
  size_t adds = UtilCalls("add").size();
  EXPECT_FALSE(rt::RunSync(svc->R("dave")).has_value());
  EXPECT_FALSE(rt::RunSync(svc->R("dave")).has_value());
  EXPECT_EQ(UtilCalls("add").size(), adds + 2);
  sysroot_.Reset("util");
  svc->Stop();
}

// ---- the watcher (production runtime)

class NasServiceWatchTest : public NasServiceTest {
 protected:
  // The files must exist before a service starts: one that is missing then is not watched until a
  // re-arm pass finds it. The base SetUp goes first because it prepares the sysroot they are
  // written to.
  void SetUp() override {
    NasServiceTest::SetUp();
    for (const char* p :
         {"etc/shadow", "etc/config/Ostrel.conf", "etc/stunnel/stunnel.pem", "etc/group", "etc/passwd"}) {
      fs::path f = fs::path(sysroot_.path()) / p;
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "initial\n";
    }
  }
  // Appending changes the file in place, so a watch on it sees a write. For a missing file the
  // same call creates it, which the "then created" cases rely on.
  void Write(const char* rel) {
    std::ofstream out(fs::path(sysroot_.path()) / rel, std::ios::app);
    out << "changed\n";
  }
  // A new file renamed over the old one, as the NAS's account tools do.
  void Replace(const char* rel) {
    // The new file is made in the same folder, so the rename stays within one file system and
    // swaps the name in one step. What had been watched is the old file, which no longer has that
    // name.
    const fs::path f = fs::path(sysroot_.path()) / rel;
    std::ofstream(f.string() + ".new") << "replaced\n";
    fs::rename(f.string() + ".new", f);
  }
  void Remove(const char* rel) { fs::remove(fs::path(sysroot_.path()) / rel); }
};

TEST_F(NasServiceWatchTest, WritesDropAllSessionsOnceAfterTheQuietTime) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  std::atomic<int> restarts{0};
  svc->SetCallback([&] { ++restarts; });
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  auto a = rt::RunSync(svc->R("alice"));
  auto b = rt::RunSync(svc->R("bob"));
  ASSERT_TRUE(a && b);

  // The second write comes 150ms after the first, inside the 300ms of quiet time, and starts that
  // time anew. The two files share one debounced action, hence a single drop of both sessions.
  Write("etc/shadow");
  std::this_thread::sleep_for(150ms);
  // Taken before the write, so the measured time cannot come out shorter than the real one. The
  // limit of 250ms instead of 300ms allows for some tolerance in the timers.
  auto last_write = std::chrono::steady_clock::now();
  Write("etc/config/Ostrel.conf");
  ASSERT_TRUE(Eventually([&] { return UtilCalls("remove").size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - last_write, 250ms);
  // Longer than three debounce intervals, so a second drop, if the writes had caused one, would
  // show up in the count below.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logs.Count("sessionIdMonitor: mtime: "), 1);
  EXPECT_EQ(restarts.load(), 0);
  // At least one, not exactly one, because a single write to a file can raise several events.
  EXPECT_GE(logs.Count("sessionIdMonitor: op: WRITE, name: " + sysroot_.path() + "/etc/shadow"), 1);

  // The next call makes a new session.
  auto again = rt::RunSync(svc->R("alice"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->SID(), a->SID());
  svc->Stop();
}

// The administrator flag goes with its session, and at once (no quiet
// time) when the group or account file is written.
TEST_F(NasServiceWatchTest, AdministratorFlagFollowsTheAccountFiles) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  auto admin = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(admin.has_value());
  EXPECT_FALSE(svc->KnownAdmin("admin").has_value());
  svc->KeepAdmin("admin", "not-the-session", svc->AdminEpoch(), true);
  EXPECT_FALSE(svc->KnownAdmin("admin").has_value()) << "an answer for another session is not kept";
  // The group file has to come first. A write to the shadow file also drops the sessions after the
  // quiet time, and that drop could fall into the group case, which expects the session to stay.
  for (const char* file : {"etc/group", "etc/shadow"}) {
    SCOPED_TRACE(file);
    auto current = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(current.has_value());
    // Read before the change and used twice: once at once, when the answer is kept, and once after
    // the write, when the same number is out of date.
    const uint64_t asked = svc->AdminEpoch();
    svc->KeepAdmin("admin", current->SID(), asked, true);
    ASSERT_EQ(svc->KnownAdmin("admin"), std::optional<bool>(true));
    size_t removed = UtilCalls("remove").size();
    Write(file);
    ASSERT_TRUE(Eventually([&] { return !svc->KnownAdmin("admin").has_value(); }));
    // An answer asked for before the change arrives after it: not kept.
    auto after = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(after.has_value());
    // The session id given is the current one, so only the old epoch can be the reason for turning
    // the answer away.
    svc->KeepAdmin("admin", after->SID(), asked, true);
    EXPECT_FALSE(svc->KnownAdmin("admin").has_value()) << "an answer from before the change";
    if (std::string(file) == "etc/group") {
      // Group memberships decide nothing else: the session stays.
      EXPECT_EQ(UtilCalls("remove").size(), removed);
      EXPECT_EQ(rt::RunSync(svc->R("admin"))->SID(), current->SID());
    }
  }
  svc->Stop();
}

// Account tools replace the files (a new file renamed over the old one) or
// remove them; a user's primary group is in the passwd file. The watcher
// reports a replaced file as written only when it watches it again, a
// re-arm interval later: the kept flag must not outlive the change until
// then.
TEST_F(NasServiceWatchTest, AdministratorFlagFollowsReplacedAndRemovedAccountFiles) {
  const fs::path root(sysroot_.path());
  std::ofstream(root / "etc/passwd") << "initial\n";
  auto replace = [&](const char* rel) { Replace(rel); };
  auto remove = [&](const char* rel) { Remove(rel); };
  auto write = [&](const char* rel) { Write(rel); };
  struct Case {
    const char* file;
    const char* how;
    std::function<void(const char*)> change;
  };
  const Case cases[] = {
      {"etc/group", "replaced", replace}, {"etc/group", "removed", remove},   {"etc/shadow", "replaced", replace},
      {"etc/shadow", "removed", remove},  {"etc/passwd", "written", write},  {"etc/passwd", "replaced", replace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.how);
    // An earlier case may have removed or replaced a file, so all three are put back before the
    // next service starts watching.
    for (const char* f : {"etc/group", "etc/shadow", "etc/passwd"}) std::ofstream(root / f) << "initial\n";
    // A sink for each case, so that waiting for one "watching" line means this service and not an
    // earlier one.
    LogSink logs;
    Options o = Opts();
    o.watch_interval = 1h;  // only the change itself can clear the flag
    auto svc = NewNASService(o);
    ASSERT_EQ(svc->Start(), nullptr);
    ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
    auto current = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(current.has_value());
    svc->KeepAdmin("admin", current->SID(), svc->AdminEpoch(), true);
    // Proves that the flag was kept in the first place; otherwise the wait below would succeed
    // without any change having been noticed.
    ASSERT_EQ(svc->KnownAdmin("admin"), std::optional<bool>(true));
    c.change(c.file);
    EXPECT_TRUE(Eventually([&] { return !svc->KnownAdmin("admin").has_value(); }, 10s));
    svc->Stop();
  }
}

// Between a removal or a replacement of an account file and the re-arm
// pass that watches it again, or while it has been missing since the start,
// a change of the file raises no event: an administrator flag kept in that
// time would outlive the change.
TEST_F(NasServiceWatchTest, AdministratorFlagIsNotKeptWhileAnAccountFileIsUnwatched) {
  const fs::path root(sysroot_.path());
  auto replace = [&](const char* rel) { Replace(rel); };
  auto remove = [&](const char* rel) { Remove(rel); };
  auto write = [&](const char* rel) { Write(rel); };
  struct Case {
    const char* name;
    const char* file;
    bool missing_at_start;
    std::function<void(const char*)> first;  // the change that leaves the file unwatched; none: missing at start
    std::function<void(const char*)> second;
  };
  // The null entry makes an empty std::function, which tests as false below and skips the first
  // change. Together the cases cover a file that lost its watch by a rename, by a removal, or
  // never had one.
  const Case cases[] = {
      {"group replaced, then written", "etc/group", false, replace, write},
      {"group replaced twice", "etc/group", false, replace, replace},
      {"passwd removed, then created", "etc/passwd", false, remove, write},
      {"shadow replaced, then written", "etc/shadow", false, replace, write},
      {"group missing at start, then created", "etc/group", true, nullptr, write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"etc/group", "etc/shadow", "etc/passwd"}) std::ofstream(root / f) << "initial\n";
    if (c.missing_at_start) fs::remove(root / c.file);
    LogSink logs;
    Options o = Opts();
    o.watch_interval = 1h;  // no re-arm pass while the case runs
    auto svc = NewNASService(o);
    ASSERT_EQ(svc->Start(), nullptr);
    ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
    if (c.first) {
      c.first(c.file);
      // The first change must have been handled before the flag is offered. Otherwise its late
      // event could clear the flag and hide that the second change went unnoticed.
      ASSERT_TRUE(Eventually([&] { return logs.Count("group memberships changed") >= 1; }, 10s));
    }
    auto current = rt::RunSync(svc->R("admin"));
    ASSERT_TRUE(current.has_value());
    svc->KeepAdmin("admin", current->SID(), svc->AdminEpoch(), true);
    c.second(c.file);
    // Passes both when the flag was not kept at all and when the second change cleared it; what
    // must not happen is that it stays known.
    EXPECT_TRUE(Eventually([&] { return !svc->KnownAdmin("admin").has_value(); }, 5s));
    svc->Stop();
  }
}

// A session still being made when the account files change may belong to
// the accounts the drop was for: it is given back and another made.
TEST_F(NasServiceWatchTest, SessionMadeDuringADropIsMadeAgain) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  // Only "add" is slowed, to 1.5s. With the write at about 0.2s and 0.3s of quiet time, the drop
  // falls at about 0.5s, well inside the first creation; "remove" runs without delay.
  std::ofstream(util_, std::ios::trunc) << "#!/bin/sh\n[ \"$1\" = add ] && sleep 1.5\nexec '"
                                        << doubles::UtilStandinPath() << "' \"$@\"\n";
  // R does not return until a session is ready, so it runs on a thread of its own while the test
  // changes the file.
  auto pending = std::async(std::launch::async, [&] { return rt::RunSync(svc->R("alice")); });
  std::this_thread::sleep_for(200ms);
  Write("etc/shadow");
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: mtime: ") == 1; }));
  std::optional<NasRequest> got = pending.get();
  ASSERT_TRUE(got.has_value());
  // The first session is made, found to span the drop and removed; the second is the one handed
  // out, and the look-up further down shows that it is also the one pooled.
  ASSERT_EQ(UtilCalls("add").size(), 2u);
  ASSERT_EQ(UtilCalls("remove").size(), 1u) << "the session made across the drop";
  EXPECT_NE(UtilCalls("remove")[0].args.at(1), got->SID());
  EXPECT_EQ(rt::RunSync(svc->R("alice"))->SID(), got->SID());
  svc->Stop();
}

TEST_F(NasServiceWatchTest, CertificateWriteCallsBackWithoutDropping) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  std::atomic<int> restarts{0};
  svc->SetCallback([&] { ++restarts; });
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  auto a = rt::RunSync(svc->R("alice"));
  ASSERT_TRUE(a.has_value());

  // Two writes in quick succession fall into one quiet period, so one callback is expected. The
  // session made above shows that a certificate change leaves the pool alone.
  Write("etc/stunnel/stunnel.pem");
  Write("etc/stunnel/stunnel.pem");
  ASSERT_TRUE(Eventually([&] { return restarts.load() == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(logs.Count("sessionIdMonitor: restart server at "), 1);
  EXPECT_TRUE(UtilCalls("remove").empty());
  EXPECT_EQ(rt::RunSync(svc->R("alice"))->SID(), a->SID());
  svc->Stop();
}

TEST_F(NasServiceWatchTest, RestartCallbackMayStopAndReleaseTheService) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  std::atomic<bool> stopped{false};
  // A shared pointer to the service's shared pointer: the callback can stop the service through it
  // and then let go of it. Until then the service holds the callback and the callback holds the
  // service, a cycle that holder->reset() breaks.
  auto holder = std::make_shared<std::shared_ptr<NASService>>(svc);
  svc->SetCallback([holder, &stopped] {
    // What a server restart does: stop this service and let it go.
    (*holder)->Stop();
    holder->reset();
    stopped = true;
  });
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  ASSERT_TRUE(rt::RunSync(svc->R("alice")).has_value());
  // Together with the next line this gives up the other references, leaving the one in holder. The
  // reset in the callback can thus end the service while its own callback is still running, which
  // is the situation under test.
  svc.reset();
  NewNASService(Opts("development"));  // no longer the current one either
  Write("etc/stunnel/stunnel.pem");
  // stopped is set after both Stop and the release, so seeing it means that Stop, called from
  // within the callback, returned instead of waiting for itself.
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  EXPECT_EQ(UtilCalls("remove").size(), 1u);
  // Gives the callback's thread time to return before the fixture's objects are destroyed.
  std::this_thread::sleep_for(200ms);
}

// A session drop still running when a server restart stops the service
// and lets it go ends on a service that still exists.
TEST_F(NasServiceWatchTest, ReleasedDuringASessionDrop) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  ASSERT_TRUE(rt::RunSync(svc->R("alice")).has_value());
  ASSERT_TRUE(rt::RunSync(svc->R("bob")).has_value());
  // From now on every run of ./util takes a while.
  std::ofstream(util_, std::ios::trunc) << "#!/bin/sh\nsleep 0.3\nexec '" << doubles::UtilStandinPath()
                                        << "' \"$@\"\n";
  Write("etc/shadow");
  // This line marks the drop as under way. Two removals at 0.3s or more each are still ahead, so
  // the Stop that follows meets a drop that has not finished.
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: mtime: ") == 1; }));
  svc->Stop();
  svc.reset();
  NewNASService(Opts("development"));  // no longer the current one either
  // Exactly two runs, one for each session: the drop and Stop must neither lose a session nor
  // remove one twice. The count is polled because removals may still be running after the release.
  EXPECT_TRUE(Eventually([&] { return UtilCalls("remove").size() == 2; }));
}

TEST_F(NasServiceWatchTest, StopCancelsPendingActions) {
  LogSink logs;
  auto svc = NewNASService(Opts());
  std::atomic<int> restarts{0};
  svc->SetCallback([&] { ++restarts; });
  ASSERT_EQ(svc->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: watching") == 1; }));
  Write("etc/stunnel/stunnel.pem");
  // Makes sure that the change was seen and its quiet time has begun. Stopping earlier would only
  // show that an unnoticed write does nothing.
  ASSERT_TRUE(Eventually([&] { return logs.Count("sessionIdMonitor: op: WRITE") >= 1; }));
  svc->Stop();
  // Twice the debounce interval, so an action that was not cancelled would have run by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(NasServiceTest, NoWatcherOutsideProduction) {
  LogSink logs;
  auto svc = NewNASService(Opts("development"));
  ASSERT_EQ(svc->Start(), nullptr);
  // Stop waits for the watcher task, so nothing can be logged between here and the count.
  svc->Stop();
  EXPECT_EQ(logs.Count("sessionIdMonitor"), 0);
}

// ---- development runtime: NAS logins

TEST_F(NasServiceTest, DevelopmentLogsInWithThePassword) {
  ScopedEnv pw("NAS_PASSWORD", "admin");
  auto svc = NewNASService(Opts("development"));
  ClearRequests();
  constexpr int kCallers = 6;
  std::vector<std::string> sids(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto req = rt::RunSync(svc->R("admin"));
      if (req) sids[i] = req->SID();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(sids.begin(), sids.end()).size(), 1u);
  EXPECT_FALSE(sids[0].empty());
  int logins = 0;
  // Other requests may be in the record, so only POSTs to the login page count. Six callers at
  // once must produce one of them, the counterpart of the single tool run in production.
  for (const auto& r : fake_.Requests()) {
    if (r["path"] == "/cgi-bin/authLogin.cgi" && r["method"] == "POST") {
      ++logins;
      EXPECT_EQ(r["form"]["client_app"], "Corvel");
      EXPECT_EQ(r["form"]["user"], "admin");
    }
  }
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(UtilCalls("add").empty());

  auto req = rt::RunSync(svc->R("admin"));
  ASSERT_TRUE(req.has_value());
  NasReply r = rt::RunSync(req->Get("/cgi-bin/sys/sysRequest.cgi", {{"subfunc", "sys_setting"}}));
  // The fake NAS accepts the id, which shows that R took a working session from the login reply.
  EXPECT_EQ(r.data["VeltraDocRoot"]["authPassed"], "1");
  svc->Stop();
}

TEST_F(NasServiceTest, DevelopmentWrongPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> nas_url;
    std::string want_prefix;
  };
  // The second text ends before the reason, because that depends on what, if anything, listens on
  // port 8080 of the machine running the test.
  const Case cases[] = {
      {"at NAS_URL", fake_.BaseURL(),
       "Add SID fail, err: failed to login to nas " + fake_.BaseURL() + ": unauthentication error"},
      {"default address", std::nullopt, "Add SID fail, err: failed to login to nas http://127.0.0.1:8080: "},
  };
  ScopedEnv pw("NAS_PASSWORD", "wrong");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nas_url) {
      nas_url_->Set(*c.nas_url);
    } else {
      // Bypasses nas_url_, whose destructor still restores the value from before the fixture.
      unsetenv("NAS_URL");
    }
    LogSink logs;
    auto svc = NewNASService(Opts("development"));
    EXPECT_FALSE(rt::RunSync(svc->R("admin")).has_value());
    EXPECT_EQ(logs.Count(c.want_prefix), 1);
    // The password in this test is the word "wrong", so a captured line that quoted it, login
    // errors included, would be found here.
    for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
    svc->Stop();
  }
}

// ---- the base-address rule

TEST_F(NasServiceTest, NasExternalBaseURL) {
  struct Case {
    const char* nas_url;
    std::vector<std::tuple<std::string, std::string, std::string>> config;
    const char* want;
  };
  const Case cases[] = {
      {"", {}, "http://localhost:8080"},
      {"", {{"System", "Web Access Port", "5000"}}, "http://localhost:5000"},
      {"", {{"System", "Force SSL", "1"}, {"Stunnel", "Port", "443"}}, "https://localhost:443"},
      {"", {{"System", "Force SSL", "1"}, {"Stunnel", "Port", "8443"}}, "https://localhost:8443"},
      {"http://nas:9000/", {}, "http://nas:9000/"},
      {"127.0.0.1:9000", {}, "http://127.0.0.1:9000"},
      {"nas.local", {}, "nas.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nas_url);
    // A fresh root for each case, hiding nothing of the fixture's but replacing it as the exported
    // one, so a configuration looked up in an earlier case does not count as known.
    doubles::Sysroot root;
    root.Export();
    for (const auto& [s, k, v] : c.config) root.SetConfig(s, k, v);
    // Without a lookup of this configuration, only an address that NAS_URL
    // decides alone is known; after one, the same address is.
    const bool fixed = *c.nas_url != '\0';
    EXPECT_EQ(utils::KnownExternalBaseURL(c.nas_url).has_value(), fixed);
    // This call must stand between the two checks of KnownExternalBaseURL: it performs the look-up
    // whose result the second check expects to find.
    EXPECT_EQ(utils::NasExternalBaseURL(c.nas_url), c.want);
    EXPECT_EQ(utils::KnownExternalBaseURL(c.nas_url), std::optional<std::string>(c.want));
  }
}

TEST_F(NasServiceTest, GetManagerReturnsTheNewest) {
  auto a = NewNASService(Opts("development"));
  // Compares the pointers, so it must be the very same instance and not one built with equal
  // options. The newer instance takes over although a is still held.
  EXPECT_EQ(GetNASService(), a);
  auto b = NewNASService(Opts("development"));
  EXPECT_EQ(GetNASService(), b);
}

TEST(NasServiceDeathTest, ProductionNeedsTheSessionTool) {
  // This style runs the test program anew for the child process instead of only forking it, since
  // threads started by earlier tests would not exist in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options o;
  o.runtime = "production";
  o.util = "/nonexistent/folder/util";
  // The process ends inside NewNASService, so the call has to run in a child process; exit code 1
  // is the mark of the fatal log.
  EXPECT_EXIT(NewNASService(o), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nasservice
