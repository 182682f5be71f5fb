// The fake NAS web server as a child process on a loopback port: login and
// session calls as the login client makes them, the request record, state
// fixtures, util sessions and injected faults.
#include "pkg/nas/tools.h"
#include "pkg/nas/webif.h"
#include "tests/doubles/doubles.h"
#include "tests/doubles/fakenas/fakenas.h"

#include <gtest/gtest.h>

#include <fstream>

namespace doubles {
namespace {

using json = nlohmann::json;

// The form content type makes the fake parse the body into fields. The blank X-Veltra-SID does not
// count as a session id, because the first non-empty source is taken. RecordsWhatTheNasReceived
// expects these three headers back verbatim, so a change here has to be made there too.
const std::vector<std::pair<std::string, std::string>> kFormHeaders = {
    {"Content-Type", "application/x-www-form-urlencoded"}, {"X-Veltra-SID", ""}, {"X-Forwarded-For", "%"}};

// Decodes a reply the way the login client does and returns what is under the document root.
// Without that root it returns a null value; looking up a key in it yields null, so the caller's
// comparison fails instead of throwing.
json Converted(const HttpReply& r) {
  nas::DecodedReply d = nas::DecodeReply(r.status, r.Header("content-type"), r.body);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can be used only in functions
  // returning void.
  EXPECT_EQ(d.kind, nas::DecodedReply::kDecoded) << r.status << " " << r.body;
  return d.data.contains("VeltraDocRoot") ? d.data["VeltraDocRoot"] : json();
}

// gtest builds a new fixture object per test, so each test gets its own server process, directory
// and record file. State, sessions or faults left by one test cannot reach the next. nas_ is
// declared last and therefore destroyed first, while root_ still exists.
class FakeNasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = root_.path() + "/requests.jsonl";
    // The empty first argument means no fixture file, so the server starts with its default user
    // admin/admin. If this fails, gtest skips the test body but still runs TearDown.
    ASSERT_EQ(nas_.Start({"", record_, root_.SessionsPath()}), "");
  }
  void TearDown() override { EXPECT_EQ(nas_.Stop(), 0) << "fakenas did not stop cleanly on SIGTERM"; }

  // The form text is sent as given: callers percent-encode it themselves, which lets a test choose
  // the exact bytes on the wire.
  HttpReply Login(const std::string& form) { return HttpCall(nas_.port(), "POST", "/cgi-bin/authLogin.cgi", kFormHeaders, form); }
  HttpReply Get(const std::string& target) { return HttpCall(nas_.port(), "GET", target); }

  Sysroot root_;
  std::string record_;
  FakeNasProcess nas_;
};

TEST_F(FakeNasTest, LoginSessionCheckHostnameLogout) {
  // admin / admin; "YWRtaW4=" is Base64 of the password.
  HttpReply login = Login("client_app=&pwd=YWRtaW4%3D&user=admin");
  ASSERT_EQ(login.status, 200) << login.error;
  EXPECT_EQ(login.Header("content-type"), "text/xml");
  nas::VeltraDoc doc = nas::readVeltraDoc(login.body);
  ASSERT_TRUE(doc) << doc.error;
  json root = Converted(login);
  EXPECT_EQ(root["authPassed"], "1");
  EXPECT_EQ(root["isAdmin"], "1");
  EXPECT_EQ(root["username"], "admin");
  EXPECT_EQ(root["groupname"], "administrators");
  EXPECT_EQ(root["is_booting"], "0");
  EXPECT_EQ(root["zenith_model"], "FAKE-4BAY");
  // The default admin has no roles, so role_delegation arrives as an empty element; AsList turns
  // that into an empty array.
  EXPECT_EQ(nas::AsList(root["role_delegation"]), json::array());
  const std::string sid = root["authSid"];
  ASSERT_FALSE(sid.empty());

  // With a sid instead of a user and password, the same path checks an existing session. This
  // reply is also where hostname and userid are checked.
  json check = Converted(Get("/cgi-bin/authLogin.cgi?sid=" + sid));
  EXPECT_EQ(check["authPassed"], "1");
  EXPECT_EQ(check["username"], "admin");
  EXPECT_EQ(check["userid"], "0");
  EXPECT_EQ(check["hostname"], "fakenas");
  EXPECT_EQ(check["isAdmin"], "1");

  json host = Converted(Get("/cgi-bin/sys/sysRequest.cgi?sid=" + sid + "&subfunc=sys_setting"));
  EXPECT_EQ(host["hostname"], "fakenas");

  // The session id travels in the query while the body is a form, and the X-Veltra-SID header is
  // blank, so logout has to find the id in the query.
  HttpReply out = HttpCall(nas_.port(), "POST", "/cgi-bin/authLogout.cgi?sid=" + sid, kFormHeaders, "logout=1");
  EXPECT_EQ(out.status, 200);
  // The same sid must now be refused on both paths, since logout ends the session itself and not
  // just one page's view of it.
  EXPECT_EQ(Converted(Get("/cgi-bin/authLogin.cgi?sid=" + sid))["authPassed"], "0");
  EXPECT_EQ(Converted(Get("/cgi-bin/sys/sysRequest.cgi?sid=" + sid + "&subfunc=sys_setting"))["authPassed"], "0");
}

TEST_F(FakeNasTest, DisabledAccountCannotLogIn) {
  // "cHc=" is Base64 of "pw".
  auto state = [](bool enabled) {
    // Setting the state replaces it as a whole, so admin has to be listed again beside eve.
    return json{{"users",
                 {{{"name", "admin"}, {"password", "admin"}, {"groups", {"administrators"}}, {"uid", 0}},
                  {{"name", "eve"}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 600}, {"enabled", enabled}}}}};
  };
  ASSERT_TRUE(nas_.SetState(state(false)));
  EXPECT_EQ(Converted(Login("client_app=&pwd=cHc%3D&user=eve"))["authPassed"], "0");
  // Nothing but the enabled flag differs from the first state, so a pass here shows that the flag,
  // not a wrong password, caused the refusal above.
  ASSERT_TRUE(nas_.SetState(state(true)));
  EXPECT_EQ(Converted(Login("client_app=&pwd=cHc%3D&user=eve"))["authPassed"], "1");
}

TEST_F(FakeNasTest, RecordsWhatTheNasReceived) {
  ASSERT_EQ(Login("client_app=Corvel&pwd=YWRtaW4%3D&user=admin").status, 200);
  // Accept is sent so that its absence from the expected record shows the header filter at work:
  // Cookie, Sid and names starting with X- are kept, Accept is not.
  HttpCall(nas_.port(), "GET", "/cgi-bin/authLogin.cgi?sid=abc",
           {{"Cookie", "NAS_SID=abc; other=1"}, {"Sid", "abc"}, {"X-Veltra-USERNAME", "admin"}, {"Accept", "*/*"}});

  // The comparison covers the whole object, so a key added to the record breaks this test. "form"
  // holds the decoded value YWRtaW4=, "raw_form" the text as sent, with %3D.
  json want_login = {{"method", "POST"},
                     {"path", "/cgi-bin/authLogin.cgi"},
                     {"query", json::object()},
                     {"raw_query", ""},
                     {"form", {{"client_app", "Corvel"}, {"pwd", "YWRtaW4="}, {"user", "admin"}}},
                     {"raw_form", "client_app=Corvel&pwd=YWRtaW4%3D&user=admin"},
                     {"headers",
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"X-Veltra-SID", ""},
                       {"X-Forwarded-For", "%"}}},
                     {"cookies", json::object()}};
  // A GET has no form-encoded body, so "form" is an empty object and "raw_form" is missing
  // altogether. The Cookie header appears twice: verbatim under "headers" and split into pairs
  // under "cookies".
  json want_check = {{"method", "GET"},
                     {"path", "/cgi-bin/authLogin.cgi"},
                     {"query", {{"sid", "abc"}}},
                     {"raw_query", "sid=abc"},
                     {"form", json::object()},
                     {"headers", {{"Cookie", "NAS_SID=abc; other=1"}, {"Sid", "abc"}, {"X-Veltra-USERNAME", "admin"}}},
                     {"cookies", {{"NAS_SID", "abc"}, {"other", "1"}}}};
  json all = nas_.Requests();
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0], want_login);
  EXPECT_EQ(all[1], want_check);

  // The record file holds the same, one line per request; control calls are
  // not recorded.
  std::ifstream in(record_);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], want_login);
  EXPECT_EQ(lines[1], want_check);
}

// A development fake NAS answers for days: memory holds the last requests
// only, the record file every one of them.
TEST(FakeNasRecorder, KeepsTheLastRequestsAndFilesThemAll) {
  Sysroot root;
  std::string file = root.path() + "/requests.jsonl";
  // Uses the recorder directly, without a server process, so the limit can be 3 instead of the
  // default 10000.
  fakenas::Recorder rec(file, 3);
  for (int i = 0; i < 5; ++i) {
    web::Request req;
    req.method = "GET";
    req.path = "/p" + std::to_string(i);
    rec.Record(req);
  }
  json all = rec.All();
  ASSERT_EQ(all.size(), 3u) << all.dump();
  // Five requests with a limit of 3 push out /p0 and /p1, which leaves /p2 as the oldest entry and
  // /p4 as the newest.
  EXPECT_EQ(all[0]["path"], "/p2");
  EXPECT_EQ(all[2]["path"], "/p4");

  // rec is still alive while the file is read, so Record must have written each line out by the
  // time it returns.
  std::ifstream in(file);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) paths.push_back(json::parse(line)["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/p0", "/p1", "/p2", "/p3", "/p4"}));

  rec.Clear();
  EXPECT_EQ(rec.All(), json::array());
}

TEST_F(FakeNasTest, LoginOutcomes) {
  // This state has no admin user, which is what makes the "unknown user" case fail although its
  // password is right for the default state. Carol's groups put "staff" first: that becomes her
  // groupname, while the second entry still makes her an administrator.
  ASSERT_TRUE(nas_.SetState({{"hostname", "nas7"},
                             {"users",
                              {{{"name", "bob"},
                                {"password", ">>>?"},
                                {"groups", {"everyone"}},
                                {"roles", {{{"name", "r1"}, {"desc", "d1"}, {"id", "1"}}, {{"name", "r2"}, {"desc", "d2"}, {"id", "2"}}}}},
                               {{"name", "carol"},
                                {"password", "pw"},
                                {"groups", {"staff", "administrators"}},
                                {"roles", {{{"name", "only"}, {"desc", ""}, {"id", "9"}}}}}}}}));
  // is_admin, group and roles are compared only when passed is true; the failing cases leave them
  // blank.
  struct Case {
    const char* name;
    std::string form;
    bool passed;
    std::string is_admin;
    std::string group;
    json roles;
  };
  // The other passwords decode as follows: "cHc=" is "pw", carol's real one, and "eHg=" is "xx".
  // The plain text "pw" is refused although it is her password, because it is not padded Base64.
  // An unescaped '+' turns into a blank in form decoding, so "Pj4+Pw==" arrives as "Pj4 Pw==".
  const Case cases[] = {
      // Base64 of ">>>?" is "Pj4+Pw==": '+' and '=' must arrive escaped.
      {"escaped password", "client_app=&pwd=Pj4%2BPw%3D%3D&user=bob", true, "0", "everyone",
       json::array({{{"name", "r1"}, {"desc", "d1"}, {"id", "1"}}, {{"name", "r2"}, {"desc", "d2"}, {"id", "2"}}})},
      {"unescaped plus reads as a blank", "client_app=&pwd=Pj4+Pw%3D%3D&user=bob", false, "", "", json()},
      {"one role", "client_app=&pwd=cHc%3D&user=carol", true, "1", "staff",
       json::array({{{"name", "only"}, {"desc", ""}, {"id", "9"}}})},
      {"wrong password", "client_app=&pwd=eHg%3D&user=carol", false, "", "", json()},
      {"password not in Base64", "client_app=&pwd=pw&user=carol", false, "", "", json()},
      {"unknown user", "client_app=&pwd=YWRtaW4%3D&user=admin", false, "", "", json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Login(c.form);
    // A refused login is still HTTP 200; the outcome is in authPassed.
    ASSERT_EQ(r.status, 200) << r.error;
    json root = Converted(r);
    EXPECT_EQ(root["authPassed"], c.passed ? "1" : "0");
    if (!c.passed) {
      EXPECT_FALSE(root.contains("authSid")) << root.dump();
      continue;
    }
    EXPECT_EQ(root["isAdmin"], c.is_admin);
    EXPECT_EQ(root["groupname"], c.group);
    // AsList gives one role and several roles the same list shape, so carol's single role compares
    // like bob's two.
    EXPECT_EQ(nas::AsList(root["role_delegation"]["role"]), c.roles);
    json check = Converted(Get("/cgi-bin/authLogin.cgi?sid=" + root["authSid"].get<std::string>()));
    EXPECT_EQ(check["hostname"], "nas7");
    EXPECT_EQ(nas::AsList(check["role_delegation"]["role"]), c.roles);
  }
}

TEST_F(FakeNasTest, SessionsCarriedAnyWayTheDaemonSendsThem) {
  json login = Converted(Login("client_app=&pwd=YWRtaW4%3D&user=admin"));
  const std::string sid = login["authSid"];
  // The target carries no sid, so a session can come only from the headers of each case.
  const std::string target = "/cgi-bin/sys/sysRequest.cgi?subfunc=sys_setting";
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"X-Veltra-SID header", {{"X-Veltra-SID", sid}}},
      {"sid header", {{"Sid", sid}}},
      {"NAS_SID cookie", {{"Cookie", "a=b; NAS_SID=" + sid}}},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Converted(HttpCall(nas_.port(), "GET", target, headers))["hostname"], "fakenas");
  }
  // The counter-check: without any of those headers the same target is refused, so the passes
  // above did depend on them.
  EXPECT_EQ(Converted(Get(target))["authPassed"], "0");
}

TEST_F(FakeNasTest, UtilStandinSessionsAreValid) {
  root_.Export();
  nas::ToolResult add = nas::RunTool(UtilStandinPath(), {"add", "admin", "Corvel", ""}, std::chrono::seconds(60));
  ASSERT_TRUE(add.ok()) << add.error;
  json check = Converted(Get("/cgi-bin/authLogin.cgi?sid=" + add.output));
  EXPECT_EQ(check["authPassed"], "1");
  EXPECT_EQ(check["username"], "admin");
  ASSERT_TRUE(nas::RunTool(UtilStandinPath(), {"remove", add.output}, std::chrono::seconds(60)).ok());
  EXPECT_EQ(Converted(Get("/cgi-bin/authLogin.cgi?sid=" + add.output))["authPassed"], "0");

  // The file is read again after every change, an added line or a removed
  // one, however quickly they follow each other.
  auto passed = [&](const std::string& sid) {
    return Converted(Get("/cgi-bin/authLogin.cgi?sid=" + sid))["authPassed"].get<std::string>();
  };
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) {
    nas::ToolResult more = nas::RunTool(UtilStandinPath(), {"add", "admin", "Corvel", ""}, std::chrono::seconds(60));
    ASSERT_TRUE(more.ok()) << more.error;
    sids.push_back(more.output);
    // Checking after each add makes the server read the file between changes, so a stale copy
    // would show up here. An appended line changes the file's size, which is part of the stamp the
    // server compares.
    EXPECT_EQ(passed(more.output), "1") << i;
  }
  // Removes the middle session first, so that both an earlier and a later line have to survive the
  // change.
  ASSERT_TRUE(nas::RunTool(UtilStandinPath(), {"remove", sids[1]}, std::chrono::seconds(60)).ok());
  EXPECT_EQ(passed(sids[0]), "1");
  EXPECT_EQ(passed(sids[1]), "0");
  EXPECT_EQ(passed(sids[2]), "1");
  ASSERT_TRUE(nas::RunTool(UtilStandinPath(), {"remove", sids[0]}, std::chrono::seconds(60)).ok());
  EXPECT_EQ(passed(sids[0]), "0");
  EXPECT_EQ(passed(sids[2]), "1");
}

TEST_F(FakeNasTest, InjectedFailuresAndUnknownApis) {
  // Two faults are armed, so the third request must get through. The control calls that arm faults
  // do not use them up.
  ASSERT_TRUE(nas_.FailNext(2, 503));
  EXPECT_EQ(Get("/cgi-bin/authLogin.cgi?sid=x").status, 503);
  EXPECT_EQ(Get("/cgi-bin/authLogin.cgi?sid=x").status, 503);
  EXPECT_EQ(Get("/cgi-bin/authLogin.cgi?sid=x").status, 200);

  // A hung reply arrives only after the pause, then normally.
  ASSERT_TRUE(nas_.HangNext(1, 2));
  auto t0 = std::chrono::steady_clock::now();
  HttpReply slow = Get("/cgi-bin/authLogin.cgi?sid=x");
  // The pause is 2 seconds; the 1500 ms bound leaves some slack, and there is no upper bound that
  // a slow machine could miss.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(slow.status, 200);

  HttpReply missing = Get("/api/nothing/here");
  EXPECT_EQ(missing.status, 404);
  nas::DecodedReply d = nas::DecodeReply(missing.status, missing.Header("content-type"), missing.body);
  EXPECT_TRUE(d.not_found());

  // Failed and unknown calls are recorded too.
  EXPECT_EQ(nas_.Requests().size(), 5u);
}

TEST_F(FakeNasTest, BadControlInputIsRefused) {
  // The refused inputs are, in order: valid JSON that is not an object, broken JSON, a user
  // without a name, and a fault whose status 42 is no HTTP status.
  EXPECT_EQ(HttpCall(nas_.port(), "POST", "/__fake/state", {{"Content-Type", "application/json"}}, "[1]").status, 400);
  EXPECT_EQ(HttpCall(nas_.port(), "POST", "/__fake/state", {{"Content-Type", "application/json"}}, "{").status, 400);
  EXPECT_EQ(HttpCall(nas_.port(), "POST", "/__fake/state", {{"Content-Type", "application/json"}},
                     R"({"users":[{"password":"x"}]})")
                .status,
            400);
  EXPECT_EQ(HttpCall(nas_.port(), "POST", "/__fake/fail", {{"Content-Type", "application/json"}},
                     R"({"count":1,"status":42})")
                .status,
            400);
  // The old state still holds.
  EXPECT_EQ(Converted(Login("client_app=&pwd=YWRtaW4%3D&user=admin"))["authPassed"], "1");
}

// Does not use the fixture class, because the server here needs its own start arguments.
TEST(FakeNasProgram, FixtureFromFileAndBadArguments) {
  Sysroot root;
  std::string fixture = root.path() + "/state.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the server reads it.
  std::ofstream(fixture) << R"({"hostname":"fromfile","users":[{"name":"u1","password":"p1","groups":["g"]}]})";
  FakeNasProcess nas;
  ASSERT_EQ(nas.Start({fixture, "", ""}), "");
  // "cDE=" is Base64 of "p1", the password in the fixture file.
  HttpReply r = HttpCall(nas.port(), "POST", "/cgi-bin/authLogin.cgi", kFormHeaders, "client_app=&pwd=cDE%3D&user=u1");
  json root_el = Converted(r);
  EXPECT_EQ(root_el["authPassed"], "1");
  EXPECT_EQ(Converted(HttpCall(nas.port(), "GET", "/cgi-bin/authLogin.cgi?sid=" + root_el["authSid"].get<std::string>()))["hostname"],
            "fromfile");
  // Without the fixture class no TearDown stops this server, so the clean exit is checked here.
  EXPECT_EQ(nas.Stop(), 0);

  // Nothing creates missing.json. With a bad argument the program has to exit by itself with
  // status 2 instead of starting to serve.
  nas::ToolResult bad = nas::RunTool(FakeNasPath(), {"--state", root.path() + "/missing.json"}, std::chrono::seconds(60));
  EXPECT_EQ(bad.exit_status, 2) << bad.output;
  bad = nas::RunTool(FakeNasPath(), {"--bogus"}, std::chrono::seconds(60));
  EXPECT_EQ(bad.exit_status, 2) << bad.output;
}

}  // namespace
}  // namespace doubles
