// The management authentication over the real engine (and once over a unix
// socket), with the fake NAS behind every login and session check.
#include "pkg/auth/routes.h"

#include "pkg/auth/context_keys.h"
#include "pkg/auth/login.h"
#include "pkg/auth/middleware.h"
#include "pkg/auth/token.h"
#include "pkg/middleware/middleware.h"
#include "pkg/web/server.h"
#include "tests/support/web.h"
#include "tests/doubles/doubles.h"

#include "tests/support/mgmtauth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The process's key file is "./run/tessel/secret": keep it in a scratch
// folder, and send every login to the fake NAS (development runtime).
using AuthEnvironment = support::ManagementAuthEnvironment;
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the pointer, so it is not deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AuthEnvironment(/*accounts=*/false));

using Headers = std::vector<std::pair<std::string, std::string>>;

// What an authenticated request carries, as a handler sees it.
void Echo(web::Context& c) {
  // Copies only the values that GetAs finds, so a key missing from the reply means that the
  // context did not carry it.
  json j;
  for (auto key : {kSidKey, kUsernameKey, kTokenKey, kSessionUserIDKey}) {
    if (auto* v = c.GetAs<std::string>(key)) j[std::string(key)] = *v;
  }
  if (auto* v = c.GetAs<bool>(kIsAdminKey)) j[std::string(kIsAdminKey)] = *v;
  // GetUsername throws when no user name is set, so a 200 from this handler also proves that the
  // request was authenticated.
  j["user"] = GetUsername(c);
  c.JSON(200, j);
}

// Gives each test its own engine with the real handlers, while the fake NAS process is shared.
// SetUp therefore puts the accounts, the sessions and the request log back to a known state before
// each test. Call drives the engine, and NasCalls tells what the handlers asked of the NAS
// meanwhile.
class AuthRoutesTest : public ::testing::Test {
 protected:
  AuthRoutesTest() {
    // Recovery turns the HttpErrors that the handlers throw into replies, so the tests can compare
    // status and body.
    engine_.Use(middleware::Recovery());
    web::RouterGroup v1 = engine_.Group("/api/v1");
    RegisterAPIs(v1);
    // How the management service mounts its routes.
    v1.Handle("GET", "/settings", {Authenicate(), IsAdmin(), web::Sync(Echo)});
    v1.Handle("GET", "/whoami", {Authenicate(), web::Sync(Echo)});
    // RefreshAuth with a token of the test's choosing.
    v1.Handle("PUT", "/refresh-with", {[](web::Context& c) -> boost::asio::awaitable<void> {
                                         // Stands in for Authenicate, which would put a freshly
                                         // issued token here. This way RefreshAuth can be given
                                         // malformed and expired tokens.
                                         c.Set(std::string(kTokenKey), c.req().headers.Get("X-Test-Token"));
                                         c.Set(std::string(kUsernameKey), std::string("someone"));
                                         co_await c.Next();
                                       },
                                       RefreshAuth});
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a NAS.
    ASSERT_NE(nas(), nullptr);
    // Admin is in the administrators group, bob is an ordinary user, and carol has no groups field
    // at all. The ready-made sessions let a test authenticate by session id without logging in
    // first.
    ASSERT_TRUE(nas()->SetState(json{
        {"hostname", "nas-one"},
        {"users",
         {{{"name", "admin"}, {"password", "adminpw"}, {"groups", {"administrators"}}, {"uid", 0}},
          {{"name", "bob"},
           {"password", "bobpw"},
           {"groups", {"everyone"}},
           {"uid", 501},
           {"roles", {{{"name", "backup"}, {"desc", "m"}, {"id", "7"}}, {{"name", "ops"}, {"desc", "o"}, {"id", "8"}}}}},
          {{"name", "carol"},
           {"password", "carolpw"},
           {"uid", 502},
           {"roles", {{{"name", "x"}, {"desc", "x"}, {"id", "17"}}, {{"name", "y"}, {"desc", "y"}, {"id", "78"}}}}}}},
        {"sessions", {{"sid-admin", "admin"}, {"sid-bob", "bob"}, {"sid-carol", "carol"}}}}));
    // With a count of 0 no failure stays queued from an earlier test, such as the two that
    // RefusedKeptSessionIsDropped asks for.
    ASSERT_TRUE(nas()->FailNext(0, 500));
    ClearRequests();
  }

  static doubles::FakeNasProcess* nas() { return AuthEnvironment::nas(); }
  static void ClearRequests() { doubles::HttpCall(nas()->port(), "DELETE", "/__fake/requests"); }
  // NAS requests since the last clear, as "METHOD path sid=<sid> user=<user>".
  static std::vector<std::string> NasCalls() {
    std::vector<std::string> out;
    for (const json& r : nas()->Requests()) {
      // The optional parts come after the path, so a test can compare a whole line or only its
      // beginning. A password login is known by user= from the form, a session check by sid= from
      // the query.
      std::string line = r.value("method", "") + " " + r.value("path", "");
      if (r["query"].contains("sid")) line += " sid=" + r["query"]["sid"].get<std::string>();
      if (r["form"].contains("user")) line += " user=" + r["form"]["user"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  web::Response Call(const std::string& method, const std::string& target, const Headers& headers = {},
                     const std::string& body = "") {
    // Hands the request to the engine in memory, without a socket. The pause set with
    // DelayResponse can be read from the delay field of the response.
    web::Request req;
    req.method = method;
    req.target = target;
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    req.body = body;
    req.conn.remote_addr = "10.1.2.3:4567";
    return engine_.Serve(std::move(req));
  }

  // With exceptions switched off, a body that is not JSON gives a discarded value, which fails the
  // comparison in the test instead of throwing out of it.
  static json Body(const web::Response& r) { return json::parse(r.body, nullptr, false); }
  // The code in the body can differ from the HTTP status: internal errors have status 500 but code
  // 50000.
  static json ErrorBody(int code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
  }

  // A token from POST /api/v1/auth.
  std::string LoginToken(const std::string& user, const std::string& password) {
    auto r = Call("POST", "/api/v1/auth", {{"Content-Type", "application/json"}},
                  json{{"username", user}, {"password", password}}.dump());
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"].value("token", "");
  }

  web::Engine engine_;
};

TEST_F(AuthRoutesTest, GetAuthAnswersOk) {
  auto r = Call("GET", "/api/v1/auth");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json({{"data", "ok"}}));
  // This route is mounted without Authenicate, so it answers without credentials and without
  // asking the NAS.
  EXPECT_TRUE(NasCalls().empty());
}

// ---- POST /api/v1/auth

TEST_F(AuthRoutesTest, PostAuthIssuesTokens) {
  // The two user names are separate because the reply echoes the name in the body, while the token
  // records the account behind the session. The header case sends x and gets x back, yet its
  // claims name admin.
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    json reply_user;      // expected "username" of the reply
    std::string claims_user;  // the identity the token records
    bool admin;
    std::vector<std::string> nas_calls;
  };
  // A password login takes three NAS calls, a login by session id only one, the check of that id.
  // In the cookie case the body also holds a wrong password and the sid of bob; the single call
  // for sid-carol shows that neither was used.
  const Case cases[] = {
      {"password", {{"Content-Type", "application/json"}}, R"({"username":"admin","password":"adminpw"})", 200,
       "admin", "admin", true,
       {"POST /cgi-bin/authLogin.cgi user=admin", "GET /cgi-bin/sys/sysRequest.cgi", "GET /cgi-bin/authLogin.cgi"}},
      {"form body", {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=bob&password=bobpw", 200,
       "bob", "bob", false,
       {"POST /cgi-bin/authLogin.cgi user=bob", "GET /cgi-bin/sys/sysRequest.cgi", "GET /cgi-bin/authLogin.cgi"}},
      {"sid in the body only: empty user name", {{"Content-Type", "application/json"}}, R"({"sid":"sid-bob"})", 200,
       "", "bob", false, {"GET /cgi-bin/authLogin.cgi sid=sid-bob"}},
      {"cookie session wins over the body; user name as sent",
       {{"Content-Type", "application/json"}, {"Cookie", "lang=en; NAS_SID=sid-carol"}},
       R"({"username":"whoever","password":"wrong","sid":"sid-bob"})", 200, "whoever", "carol", false,
       {"GET /cgi-bin/authLogin.cgi sid=sid-carol"}},
      {"header session", {{"Content-Type", "application/json"}, {"NAS_SID", "sid-admin"}}, R"({"username":"x"})",
       200, "x", "admin", true, {"GET /cgi-bin/authLogin.cgi sid=sid-admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since the number of calls must match exactly.
    ClearRequests();
    auto r = Call("POST", "/api/v1/auth", c.headers, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.delay, 0ms);
    // This json type sorts its keys when parsed, so the field order can only be checked on the raw
    // text of the reply.
    json b = Body(r);
    ASSERT_TRUE(b["data"].is_object()) << r.body;
    EXPECT_EQ(b["data"]["username"], c.reply_user);
    // Field order of the reply: token, then username.
    EXPECT_EQ(r.body.find("{\"data\":{\"token\":"), 0u) << r.body;
    AuthResponse decoded = AuthResponse::Unmarshal(b);
    CustomClaims claims;
    ASSERT_EQ(ParseToken(decoded.data.Token, &claims), nullptr);
    EXPECT_EQ(claims.Username, c.claims_user);
    EXPECT_EQ(claims.IsAdmin, c.admin);
    // A password login gets a session id that the test cannot know beforehand, so only its
    // presence is checked.
    EXPECT_FALSE(claims.SID.empty());
    auto calls = NasCalls();
    ASSERT_EQ(calls.size(), c.nas_calls.size()) << testing::PrintToString(calls);
    // Calling rfind with position 0 tests for a prefix. What follows the listed text, such as the
    // sid of a new session, is left open.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind(c.nas_calls[i], 0), 0u) << calls[i];
  }
}

TEST_F(AuthRoutesTest, PostAuthRefusals) {
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    json reply;
    std::chrono::milliseconds delay;
  };
  // A wrong password and an unknown user give the same reply, so it does not tell whether the
  // account exists. The cookie case sends a correct password as well and is still refused, because
  // a failed session id does not fall back to it. Inside the raw string \r\n is a JSON escape, so
  // that sid reaches the login code with a real line break.
  const Case cases[] = {
      {"wrong password", {{"Content-Type", "application/json"}}, R"({"username":"admin","password":"nope"})", 401,
       ErrorBody(401, "unauthenticated: username or password"), kRefusalPause},
      {"unknown user", {{"Content-Type", "application/json"}}, R"({"username":"zed","password":"x"})", 401,
       ErrorBody(401, "unauthenticated: username or password"), kRefusalPause},
      {"unknown sid in the body", {{"Content-Type", "application/json"}}, R"({"sid":"sid-nobody"})", 401,
       ErrorBody(401, "unauthenticated: username or sid"), kRefusalPause},
      {"sid that would smuggle a header", {{"Content-Type", "application/json"}},
       R"({"sid":"sid-bob\r\nX-Evil: 1"})", 401, ErrorBody(401, "unauthenticated: username or sid"), kRefusalPause},
      {"unknown sid in the cookie", {{"Content-Type", "application/json"}, {"Cookie", "HALOS_SSID=gone"}},
       R"({"username":"admin","password":"adminpw"})", 401, ErrorBody(401, "unauthenticated: username or sid"),
       kRefusalPause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/v1/auth", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.reply) << r.body;
    EXPECT_EQ(r.delay, c.delay);
  }
}

TEST_F(AuthRoutesTest, PostAuthBindFailures) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // In the two form cases %zz is not a hexadecimal escape and %4 lacks its second digit, so
  // neither body can be decoded.
  const Case cases[] = {
      {"not JSON", "application/json", "{nope"},
      {"empty body", "application/json", ""},
      {"not an object", "application/json", R"(["admin"])"},
      {"user name not a text", "application/json; charset=utf-8", R"({"username":5,"password":"x"})"},
      {"unknown content type", "text/plain", "admin adminpw"},
      // A malformed form is no login with an empty user.
      {"bad escape in a form", "application/x-www-form-urlencoded", "username=ad%zzmin&password=x"},
      {"cut escape in a form", "application/x-www-form-urlencoded", "username=admin&password=x%4"},
      {"malformed multipart", "multipart/form-data; boundary=XYZ", "--XYZ\r\nno header end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRequests();
    auto r = Call("POST", "/api/v1/auth", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, 400);
    json b = Body(r);
    ASSERT_TRUE(b["error"].is_string()) << r.body;
    // Only the fixed beginning is compared, as the rest is the reason given by whichever step
    // failed.
    EXPECT_EQ(b["error"].get<std::string>().rfind("bind request body failed: ", 0), 0u) << r.body;
    EXPECT_EQ(r.delay, 0ms);
    // Binding fails before PostAuth chooses a login call, so there is neither a pause nor a NAS
    // request.
    EXPECT_TRUE(NasCalls().empty());
  }
}

TEST_F(AuthRoutesTest, RoleFlagsComeFromRoleIds) {
  struct Case {
    const char* sid;
    bool management, operation;
  };
  // Bob has the role ids 7 and 8 and gets both flags. The ids of carol, 17 and 78, contain those
  // digits but are different ids, so a substring match would show up here. Admin has no roles, and
  // being an administrator does not set the flags.
  for (const Case& c : {Case{"sid-bob", true, true}, Case{"sid-carol", false, false}, Case{"sid-admin", false, false}}) {
    SCOPED_TRACE(c.sid);
    auto r = Call("POST", "/api/v1/auth", {{"Content-Type", "application/json"}}, json{{"sid", c.sid}}.dump());
    ASSERT_EQ(r.status, 200);
    CustomClaims claims;
    ASSERT_EQ(ParseToken(Body(r)["data"]["token"], &claims), nullptr);
    EXPECT_EQ(claims.IsBackupManagementRole, c.management);
    EXPECT_EQ(claims.IsBackupOperationRole, c.operation);
  }
}

// ---- Authenicate and IsAdmin

TEST_F(AuthRoutesTest, AuthenticatedRequestsCarryTheCaller) {
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    json values;  // expected request values, without the token
  };
  // Where two credentials are sent, both are valid but belong to different accounts, so the user
  // name in the reply shows which one was used. sessionUserID is "system" for the administrator
  // and the uid as text, such as "501", for the others. Bob and carol use /whoami because
  // /settings also demands an administrator.
  const Case cases[] = {
      {"admin by cookie", "/api/v1/settings", {{"Cookie", "HALOS_SSID=sid-admin"}}, 200,
       {{"sid", "sid-admin"}, {"username", "admin"}, {"sessionUserID", "system"}, {"isAdmin", true}, {"user", "admin"}}},
      {"admin password", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}}, 200,
       {{"username", "admin"}, {"sessionUserID", "system"}, {"isAdmin", true}, {"user", "admin"}}},
      {"cookie HALOS_SSID wins over the header", "/api/v1/whoami",
       {{"Cookie", "HALOS_SSID=sid-bob"}, {"NAS_SID", "sid-admin"}}, 200,
       {{"sid", "sid-bob"}, {"username", "bob"}, {"sessionUserID", "501"}, {"isAdmin", false}, {"user", "bob"}}},
      {"empty cookie is skipped", "/api/v1/whoami", {{"Cookie", "HALOS_SSID=; NAS_SID=\"sid-carol\""}}, 200,
       {{"sid", "sid-carol"}, {"username", "carol"}, {"sessionUserID", "502"}, {"isAdmin", false}, {"user", "carol"}}},
      {"session id wins over the password", "/api/v1/whoami", {{"NAS_SID", "sid-bob"}, {"NAS_PASSWORD", "adminpw"}},
       200, {{"sid", "sid-bob"}, {"username", "bob"}, {"sessionUserID", "501"}, {"isAdmin", false}, {"user", "bob"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("GET", c.target, c.headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    json b = Body(r);
    // The text of a fresh token cannot be listed in the table, so it is taken out of the exact
    // comparison and checked by parsing it.
    std::string token = b.value("token", "");
    b.erase("token");
    if (!c.values.contains("sid")) b.erase("sid");  // the password login's fresh session
    EXPECT_EQ(b, c.values);
    CustomClaims claims;
    ASSERT_EQ(ParseToken(token, &claims), nullptr);
    EXPECT_EQ(claims.Username, c.values["username"]);
  }
}

TEST_F(AuthRoutesTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // "" for an empty body
    std::chrono::milliseconds delay;
  };
  // Authenicate replaces the reason of a failed login with this one message, so a missing, an
  // unknown and a wrong credential read alike. PostAuth, by contrast, passes on the reason.
  const std::string unknown = ErrorBody(401, "unauthenticated: unknown token").dump();
  // The delay separates the cases: with nothing to check the refusal comes at once, while a
  // refused session id or password waits for kRefusalPause. Authenicate does not look at the
  // Authorization header, so a bearer token alone counts as no credentials. Bob is authenticated
  // and only lacks the administrator flag, so his 403 has no pause.
  const Case cases[] = {
      {"no credentials", "GET", "/api/v1/settings", {}, 401, unknown, 0ms},
      {"bearer token alone", "GET", "/api/v1/settings", {{"Authorization", "Bearer abc"}}, 401, unknown, 0ms},
      {"unknown session id", "GET", "/api/v1/settings", {{"NAS_SID", "sid-nobody"}}, 401, unknown, kRefusalPause},
      {"wrong password", "GET", "/api/v1/settings", {{"NAS_PASSWORD", "guess"}}, 401, unknown, kRefusalPause},
      {"session id that would add query fields", "GET", "/api/v1/settings",
       {{"NAS_SID", "sid-admin&user=admin&pwd=x"}}, 401, unknown, kRefusalPause},
      {"non-administrator", "GET", "/api/v1/settings", {{"Cookie", "NAS_SID=sid-bob"}}, 403,
       ErrorBody(403, "no permission: not admin").dump(), 0ms},
      {"refresh without credentials", "PUT", "/api/v1/auth/refresh", {}, 401, unknown, 0ms},
      {"refresh with a refused session", "PUT", "/api/v1/auth/refresh", {{"Cookie", "NAS_SID=gone"}}, 401, unknown,
       kRefusalPause},
      // Pre-flight requests forwarded by the NAS web server pass without
      // request values, and what follows refuses them.
      {"forwarded OPTIONS on a management route", "GET", "/api/v1/settings", {{"X-Real-Method", "OPTIONS"}}, 403,
       ErrorBody(403, "no permission: not admin").dump(), 0ms},
      {"forwarded OPTIONS on refresh", "PUT", "/api/v1/auth/refresh", {{"X-Real-Method", "OPTIONS"}}, 500,
       ErrorBody(50000, "internal error: no token").dump(), 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // Compares raw text, so the spacing and field order of the error reply count as well.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.delay, c.delay);
  }
}

TEST_F(AuthRoutesTest, PasswordLoginsShareOneNasSession) {
  auto settings = [&] {
    auto r = Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  };
  // Counts password logins by the user name in their form; a check of an existing session carries
  // a sid instead.
  auto logins = [&] {
    int n = 0;
    for (const auto& call : NasCalls()) n += call.find("user=admin") != std::string::npos;
    return n;
  };
  json first = settings();
  // The first request has made sure that a session is kept. Clearing the log here makes the login
  // count below cover the second request only.
  ClearRequests();
  json second = settings();
  // Two missing ids would also compare equal, so the first must be known to be there.
  ASSERT_FALSE(first.value("sid", "").empty());
  EXPECT_EQ(first["sid"], second["sid"]);
  EXPECT_EQ(logins(), 0);
  // Tokens issued on the shared session stay usable.
  CustomClaims claims;
  EXPECT_EQ(ParseToken(first.value("token", ""), &claims), nullptr);

  // Once that session ends on the NAS, the next request logs in afresh.
  auto r = Call("PUT", "/api/v1/auth/revoke", {{"Authorization", "Bearer " + second.value("token", "")}});
  ASSERT_EQ(r.status, 200) << r.body;
  ClearRequests();
  json third = settings();
  // A different sid together with exactly one login shows that the ended session was noticed and
  // replaced within a single request.
  EXPECT_NE(third["sid"], first["sid"]);
  EXPECT_EQ(logins(), 1);
}

// The NAS keeps a session alive across a password change; its account file
// tells that the kept session must not serve the old password any more.
TEST_F(AuthRoutesTest, ChangedNasPasswordStopsWorkingAtOnce) {
  doubles::Sysroot root;
  root.Export();
  fs::create_directories(root.path() + "/etc");
  // The account file lies below a scratch root, so its change can be staged without touching the
  // one of the host.
  std::ofstream(root.path() + "/etc/shadow") << "admin:old\n";
  auto settings = [&](const std::string& password) { return Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", password}}); };
  ASSERT_EQ(settings("adminpw").status, 200);
  // Repeated so that the kept session has had a chance to be reused before the password changes.
  ASSERT_EQ(settings("adminpw").status, 200);

  // The present state is edited and written back, not set anew, so that only the password differs
  // and the open session can live on.
  json state = nas()->State();
  for (auto& u : state["users"]) {
    if (u["name"] == "admin") u["password"] = "changedpw";
  }
  ASSERT_TRUE(nas()->SetState(state));
  // Appending makes the file longer, so it differs from its earlier self in size even when both
  // writes fall within one tick of the file clock.
  std::ofstream(root.path() + "/etc/shadow", std::ios::app) << "admin:new\n";

  auto old = settings("adminpw");
  EXPECT_EQ(old.status, 401) << old.body;
  EXPECT_EQ(old.delay, kRefusalPause);
  // The first refusal must not leave anything behind that would accept the old password on the
  // next try.
  EXPECT_EQ(settings("adminpw").status, 401);
  EXPECT_EQ(settings("changedpw").status, 200);
}

// A NAS reached at another address: no file of this host tells of its
// password changes, so every request is checked by the NAS itself.
TEST_F(AuthRoutesTest, ChangedPasswordOfAnotherNasStopsWorkingAtOnce) {
  const std::string url = nas()->BaseURL();
  // The address is still that of the same fake NAS. Only own_accounts changes, which says that the
  // account file of this host has no bearing on that NAS.
  SetNasAccess(NasAccess{.address = [url] { return url; }, .own_accounts = false});
  struct Restore {
    std::string url;
    // A destructor restores the access even when an ASSERT leaves the test early; otherwise later
    // tests would run with own_accounts switched off. The lambda holds its own copy of the
    // address, because this object is gone by the time it is called.
    ~Restore() { SetNasAccess(NasAccess{.address = [u = url] { return u; }, .own_accounts = true}); }
  } restore{url};
  // A login that succeeds comes first, so that there could be a session to reuse when the password
  // changes.
  ASSERT_EQ(Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}}).status, 200);

  json state = nas()->State();
  for (auto& u : state["users"]) {
    if (u["name"] == "admin") u["password"] = "changedpw";
  }
  ASSERT_TRUE(nas()->SetState(state));
  struct Case {
    const char* password;
    int status;
    std::chrono::milliseconds delay;
  };
  // The old password is tried once more after the new one has logged in: a session opened with
  // changedpw must not let adminpw pass.
  for (const Case& c :
       {Case{"adminpw", 401, kRefusalPause}, Case{"changedpw", 200, 0ms}, Case{"adminpw", 401, kRefusalPause}}) {
    SCOPED_TRACE(c.password);
    auto r = Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", c.password}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.delay, c.delay);
  }
}

// A kept session that the NAS refuses is never offered again, even when the
// fresh login that follows fails.
TEST_F(AuthRoutesTest, RefusedKeptSessionIsDropped) {
  auto first = Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}});
  ASSERT_EQ(first.status, 200);
  const std::string sid = Body(first).value("sid", "");
  // Revoking ends the session on the NAS, so the id kept for password logins is now one that the
  // NAS refuses.
  auto revoked = Call("PUT", "/api/v1/auth/revoke", {{"Authorization", "Bearer " + Body(first).value("token", "")}});
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // The check of the kept session and the fresh login both fail.
  ASSERT_TRUE(nas()->FailNext(2, 500));
  // Authenicate answers a failed login with 401 whatever its cause, so a NAS that returns 500
  // looks like a refusal to the caller.
  EXPECT_EQ(Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}}).status, 401);
  ClearRequests();
  EXPECT_EQ(Call("GET", "/api/v1/settings", {{"NAS_PASSWORD", "adminpw"}}).status, 200);
  // The new login may make several calls, but none of them may carry the old id.
  for (const auto& call : NasCalls()) EXPECT_EQ(call.find("sid=" + sid), std::string::npos) << call;
}

// ---- refresh and revoke

TEST_F(AuthRoutesTest, RefreshIssuesANewTokenForTheSameSession) {
  struct Case {
    const char* name;
    Headers headers;
    std::string user;
  };
  // The refresh route has no administrator check, so bob can refresh his token too.
  for (const Case& c : {Case{"non-administrator by session", {{"NAS_SID", "sid-bob"}}, "bob"},
                        Case{"administrator by password", {{"NAS_PASSWORD", "adminpw"}}, "admin"}}) {
    SCOPED_TRACE(c.name);
    auto r = Call("PUT", "/api/v1/auth/refresh", c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    AuthResponse resp = AuthResponse::Unmarshal(Body(r));
    // No body is sent: RefreshAuth takes the name from the request values that Authenicate has
    // set.
    EXPECT_EQ(resp.data.Username, c.user);
    CustomClaims claims;
    ASSERT_EQ(ParseToken(resp.data.Token, &claims), nullptr);
    EXPECT_EQ(claims.Username, c.user);
  }
}

TEST_F(AuthRoutesTest, RefreshFailuresAreInternalErrors) {
  std::string stale;  // signed and registered, but its NAS session is gone
  // The fake NAS has no session sid-gone, so this token parses and fails only when its session is
  // checked.
  ASSERT_EQ(CreateToken("sid-gone", "bob", "501", false, false, false, kTokenLifetime, &stale), nullptr);
  std::string expired;
  // A lifetime of minus five seconds puts the expiry in the past at once, so the test need not
  // wait for it.
  ASSERT_EQ(CreateToken("sid-bob", "bob", "501", false, false, false, -5s, &expired), nullptr);
  struct Case {
    const char* name;
    std::string token;
    std::string message;
    std::chrono::milliseconds delay;
  };
  // The text after "internal error: " is the reason that RefreshAuth wraps. A token that fails on
  // its own account brings the pause with it; one whose session has ended is answered without
  // delay.
  const Case cases[] = {
      {"malformed", "not-a-token", "internal error: token is malformed", kRefusalPause},
      {"expired", expired, "internal error: token is expired", kRefusalPause},
      {"session gone", stale, "internal error: unauthentication error", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("PUT", "/api/v1/refresh-with", {{"X-Test-Token", c.token}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Body(r), ErrorBody(50000, c.message)) << r.body;
    EXPECT_EQ(r.delay, c.delay);
  }
}

TEST_F(AuthRoutesTest, RevokeEndsTokenAndNasSession) {
  std::string token = LoginToken("bob", "bobpw");
  CustomClaims claims;
  ASSERT_EQ(ParseToken(token, &claims), nullptr);
  // Cleared after the login, so that the log holds only what the revocation causes.
  ClearRequests();

  auto r = Call("PUT", "/api/v1/auth/revoke", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json({{"data", "ok"}}));
  auto calls = NasCalls();
  // Exactly one call: the session is ended without being checked first. Its id comes out of the
  // token, as the request itself names no session.
  ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "POST /cgi-bin/authLogout.cgi sid=" + claims.SID);
  // The NAS session no longer passes, and the token is gone.
  EXPECT_EQ(Call("GET", "/api/v1/whoami", {{"NAS_SID", claims.SID}}).status, 401);
  // The token is still well formed and within its lifetime, so this error, and not the malformed
  // or expired one, shows that it was withdrawn.
  EXPECT_EQ(ParseToken(token, &claims), ErrInvalidToken);

  struct Case {
    const char* name;
    Headers headers;
    std::string message;
  };
  // The first two headers yield a token, so the message is the reason given by Logout. The others
  // fail earlier, in GetCurrentLoginToken. The scheme is compared letter by letter, which is why
  // "bearer" fails even with a token behind it. RevokeAuthToken wraps both kinds, hence 500
  // throughout.
  const Case cases[] = {
      {"revoked token", {{"Authorization", "Bearer " + token}}, "internal error: invalid token"},
      {"not a token", {{"Authorization", "Bearer xyz"}}, "internal error: token is malformed"},
      {"nothing after Bearer", {{"Authorization", "Bearer"}}, "internal error: unauthenticated: unknown token"},
      {"blank after Bearer", {{"Authorization", "Bearer   "}}, "internal error: unauthenticated: unknown token"},
      {"other scheme", {{"Authorization", "Basic YWRtaW46eA=="}}, "internal error: unauthenticated: unknown token"},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, "internal error: unauthenticated: unknown token"},
      {"no header", {}, "internal error: unauthenticated: unknown token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Call("PUT", "/api/v1/auth/revoke", c.headers);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(Body(resp), ErrorBody(50000, c.message)) << resp.body;
    // RevokeAuthToken does not call DelayResponse, unlike the login and refresh handlers.
    EXPECT_EQ(resp.delay, 0ms);
  }
}

// ---- helpers of the middleware package

TEST(AuthHelpersTest, UserOrigin) {
  struct Case {
    const char* name;
    Headers headers;
    std::string remote;
    std::string want;
  };
  const Case cases[] = {
      {"forwarded list: first entry as written", {{"X-Forwarded-For", "1.2.3.4 , 5.6.7.8"}, {"X-Real-IP", "9.9.9.9"}},
       "10.0.0.1:80", "1.2.3.4 "},
      {"real IP", {{"X-Real-IP", "9.9.9.9,8.8.8.8"}}, "10.0.0.1:80", "9.9.9.9"},
      {"remote address up to its colon", {}, "10.0.0.1:5555", "10.0.0.1"},
      {"unix socket", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request req;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    req.conn.remote_addr = c.remote;
    web::Context ctx(std::move(req), {});
    EXPECT_EQ(GetUserOrigin(ctx), c.want);
  }
}

TEST(AuthHelpersTest, CurrentLoginToken) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The scheme must start at the first character, so blanks before "Bearer" refuse the header. The
  // token runs to the end of the value, which keeps "abc def" whole.
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"  Bearer abc  ", std::nullopt}, {"Bearer abc def", "abc def"},
      {"Bearerabc x", "x"},        {"Bearer", std::nullopt},         {"Token abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    web::Request req;
    // For the empty case the header is left out altogether, so it covers a request without
    // Authorization.
    if (!c.header.empty()) req.headers.Add("Authorization", c.header);
    web::Context ctx(std::move(req), {});
    std::string token;
    errors::ErrorPtr err = GetCurrentLoginToken(ctx, &token);
    if (c.want) {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(token, *c.want);
    } else {
      // Fatal, because the next line dereferences err.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), "unauthenticated: unknown token");
    }
  }
}

TEST(AuthHelpersTest, UsernameAndSetResult) {
  web::Context ctx(web::Request{}, {});
  // A try block and not EXPECT_THROW, so that the status and message of the exception can be
  // checked as well.
  try {
    GetUsername(ctx);
    ADD_FAILURE() << "no throw";
  } catch (const errors::HttpError& e) {
    EXPECT_EQ(e.Status(), 401);
    EXPECT_EQ(e.Message(), "unauthenticated");
  }
  // Null claims leave the context as it was, so there is still no user name afterwards.
  setResult(ctx, "tok", nullptr);
  EXPECT_EQ(ctx.Get(kUsernameKey), nullptr);
  // IsAdmin is left at its default, so sessionUserID is the UserID "501"; for an administrator it
  // would be "system".
  CustomClaims claims;
  claims.Username = "bob";
  claims.UserID = "501";
  setResult(ctx, "tok", &claims);
  EXPECT_EQ(GetUsername(ctx), "bob");
  EXPECT_EQ(*ctx.GetAs<std::string>(kSessionUserIDKey), "501");
  EXPECT_EQ(*ctx.GetAs<std::string>(kTokenKey), "tok");
}

TEST(AuthModelsTest, RequestLeavesOutAnEmptySid) {
  // The extra parentheses keep the preprocessor from taking the commas between the braces as
  // separators of macro arguments. Comparing the dumped text also fixes the order of the fields.
  EXPECT_EQ((AuthRequest{"a", "b", ""}.Marshal().dump()), R"({"username":"a","password":"b"})");
  EXPECT_EQ((AuthRequest{"a", "b", "s"}.Marshal().dump()), R"({"username":"a","password":"b","sid":"s"})");
  // An array is not an object and the number 5 is not a string; both must throw and not pass as an
  // empty reply.
  EXPECT_THROW(AuthResponse::Unmarshal(json::array()), std::invalid_argument);
  EXPECT_THROW(AuthResponse::Unmarshal(json{{"data", {{"token", 5}}}}), std::invalid_argument);
}

// ---- over a real unix socket

TEST_F(AuthRoutesTest, OverUnixSocket) {
  std::string path = fs::current_path().string() + "/mgmt.sock";
  // A socket file left by an interrupted run could keep the server from binding to this path.
  fs::remove(path);
  web::Server server(engine_);
  server.ListenUnix(path);

  using web::testing::DoUnix;
  web::Headers json_type;
  json_type.Set("Content-Type", "application/json");
  auto login = DoUnix(path, "POST", "/api/v1/auth", R"({"username":"admin","password":"adminpw"})", json_type);
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = json::parse(login.body)["data"]["token"];

  web::Headers bob;
  bob.Set("Cookie", "NAS_SID=sid-bob");
  auto refused = DoUnix(path, "GET", "/api/v1/settings", "", bob);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body), ErrorBody(403, "no permission: not admin"));

  // A refused session id is answered only after the pause.
  web::Headers gone;
  gone.Set("NAS_SID", "sid-gone");
  // A steady clock is not moved by changes of the system time, which could otherwise falsify the
  // measured pause.
  auto start = std::chrono::steady_clock::now();
  auto slow = DoUnix(path, "PUT", "/api/v1/auth/refresh", "", gone);
  // The bound lies 100 ms below the pause to allow for timer differences. There is no upper bound,
  // so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRefusalPause - 100ms);
  EXPECT_EQ(slow.status, 401);
  EXPECT_EQ(json::parse(slow.body), ErrorBody(401, "unauthenticated: unknown token"));

  web::Headers bearer;
  bearer.Set("Authorization", "Bearer " + token);
  auto revoked = DoUnix(path, "PUT", "/api/v1/auth/revoke", "", bearer);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(json::parse(revoked.body), json({{"data", "ok"}}));

  // The argument is a point in time and not a duration, here ten seconds from now.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  fs::remove(path);
}

// Management routes authenticate on the request head: a caller without
// credentials is refused before any of its body is read, however much it
// declares, and is never asked for the body with "100 Continue".
TEST_F(AuthRoutesTest, RefusedBeforeTheBody) {
  std::string path = fs::current_path().string() + "/mgmt-body.sock";
  fs::remove(path);
  web::Server server(engine_);
  server.ListenUnix(path);
  struct Case {
    const char* name;
    std::string request_line;
    std::string head;  // fields after Host
  };
  // One byte more than the default limit. The length is only declared; no body is ever sent.
  const std::string too_long = "Content-Length: " + std::to_string(web::kDefaultBodyLimit + 1) + "\r\n";
  // A client that sends Expect: 100-continue holds its body back until the server asks for it. An
  // interim 100 reply would therefore be the first head to arrive, and its status would not be
  // 401.
  const std::string expect = "Content-Length: 1000\r\nExpect: 100-continue\r\n";
  const Case cases[] = {
      {"management route, body over the limit", "GET /api/v1/settings HTTP/1.1", too_long},
      {"management route, waiting for 100 Continue", "GET /api/v1/settings HTTP/1.1", expect},
      {"refresh, body over the limit", "PUT /api/v1/auth/refresh HTTP/1.1", too_long},
      {"refresh, waiting for 100 Continue", "PUT /api/v1/auth/refresh HTTP/1.1", expect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection: its declared body is never sent, so the server could not
    // tell where a second request on the same stream begins.
    auto conn = web::testing::RawConn::Unix(path);
    // The empty line ends the head and nothing is written after it, so a server that read the body
    // first would still be waiting for it and not answer with 401.
    conn.Write(c.request_line + "\r\nHost: x\r\nContent-Type: application/json\r\n" + c.head + "\r\n");
    // The first thing that comes back (an interim reply included).
    EXPECT_EQ(conn.ReadHead().status, 401);
  }
  // Shut down before the socket file is removed, so the path is not taken away from a server that
  // is still running.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  fs::remove(path);
}

}  // namespace
}  // namespace auth
