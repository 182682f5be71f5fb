// The credential routes over a real unix-socket server, behind the real
// management authentication with the fake NAS answering the session checks.
#include "service/tessel/endpoints/http/credentials.h"
#include "pkg/auth/login.h"

#include "config/config.h"
#include "pkg/middleware/middleware.h"
#include "pkg/web/server.h"
#include "tests/support/web.h"
#include "service/chronel/manager.h"
#include "service/tessel/repo/repo.h"
#include "tests/support/routetest.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace tesselapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::ErrorBody;
using testing::ReadFile;
using testing::Shell;
// Registered during static initialisation, so the environment is in place before the first test
// runs. GoogleTest takes ownership of the pointer.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::RouteEnvironment);

// The real store, made to fail on demand.
class FlakyRepo : public tesselmodels::Repository {
 public:
  // The real store is borrowed, not owned; the fixture declares it ahead of this wrapper so that
  // it is destroyed later.
  explicit FlakyRepo(tesselmodels::Repository* real) : real_(real) {}
  // Atomic because the test thread sets it while the server's worker threads read it.
  std::atomic<bool> fail{false};

  errors::ErrorPtr CreateCertificate(const tesselmodels::Certificate& c) override {
    // While fail is set the real store is not touched, so a test can check afterwards that its
    // rows are unchanged.
    return fail ? Broken() : real_->CreateCertificate(c);
  }
  errors::ErrorPtr DeleteCertificate(const std::string& name) override {
    return fail ? Broken() : real_->DeleteCertificate(name);
  }
  // The permission lookup, the configuration calls and the last-used stamp ignore fail; the switch
  // breaks the credential record calls alone.
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    return real_->GetUserPermissions(key, byName);
  }
  errors::ErrorPtr ListCertificates(std::vector<tesselmodels::Certificate>* out) override {
    return fail ? Broken() : real_->ListCertificates(out);
  }
  errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) override {
    return real_->ReadConfig(key, value);
  }
  errors::ErrorPtr UpdateCertificate(const std::string& name, const tesselmodels::Certificate& c) override {
    return fail ? Broken() : real_->UpdateCertificate(name, c);
  }
  errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) override {
    return real_->UpdateConfig(key, value);
  }
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) override {
    return real_->UpdateLastUsedAt(key, byName, t);
  }
  errors::ErrorPtr GetCertificate(const std::string& name, tesselmodels::Certificate* out) override {
    return fail ? Broken() : real_->GetCertificate(name, out);
  }
  errors::ErrorPtr GetCertificateByDescription(const std::string& d, const std::string& e,
                                               tesselmodels::Certificate* out) override {
    return fail ? Broken() : real_->GetCertificateByDescription(d, e, out);
  }

 private:
  // The text is distinctive so that tests can tell which replies pass the store's message on to
  // the client.
  static errors::ErrorPtr Broken() { return errors::New("disk I/O error"); }
  tesselmodels::Repository* real_;
};

// Runs the routes on a real server with a store and certificate authority of its own for each
// test. Requests go in through Call, and results are checked in the replies, in the store through
// Record, and in the files below root_.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The counter gives each test of the process a new folder, /t1, /t2 and so on, so databases,
    // certificates and sockets do not mix.
    root_ = fs::current_path().string() + "/t" + std::to_string(++n);
    fs::create_directories(root_ + "/agents");
    errors::ErrorPtr err;
    repo_ = repo::OpenRepo(root_ + "/tessel.db", &err);
    ASSERT_NE(repo_, nullptr) << err->Message();
    flaky_ = std::make_unique<FlakyRepo>(repo_.get());
    // The certificate authority gets the failing wrapper too, not the real store. Setting fail
    // thus reaches both the handlers' direct lookups and the work that the authority does for
    // them.
    ca_ = std::make_unique<tesselcerts::CertificateAuthority>(flaky_.get(),
                                                              tesselcerts::Hooks{.NotifyPermissionUpdated =
                                                                                     [this](const std::string& name) {
                                                                                       // The hook can run on a server thread, so the list
                                                                                       // is guarded.
                                                                                       std::lock_guard l(mu_);
                                                                                       notified_.push_back(name);
                                                                                     },
                                                                                 .RestartServer = nullptr},
                                                              root_);
    tesselmodels::CreateCACertificateOption ca_opt;
    ca_opt.CommonName = "TESSEL CA";
    ca_opt.Organization = {"Veltra Systems, Inc."};
    ca_opt.ValidityDays = 3650;
    // Client certificates are signed by this CA and the bundle contains it, so it has to exist
    // before a test creates or downloads anything.
    ASSERT_EQ(ca_->CreateCACertificate(ca_opt), nullptr);

    // Handlers report refusals by throwing; Recovery has to wrap the group for those exceptions to
    // become error replies.
    engine_.Use(middleware::Recovery());
    web::RouterGroup v1 = engine_.Group("/api/v1");
    RegisterCredentialRoutes(v1, CredentialDeps{
                                     .ca = ca_.get(),
                                     .repo = flaky_.get(),
                                     .settings = [this] { return settings_; },
                                     .agentDir = root_ + "/agents",
                                     .hostname = [this](std::string* out) -> errors::ErrorPtr {
                                       // An empty hostname_ stands for a failing lookup. The
                                       // settings and host name closures read the members at
                                       // request time, so a test can change them between two
                                       // calls.
                                       if (hostname_.empty()) return errors::New("no host name");
                                       *out = hostname_;
                                       return nullptr;
                                     },
                                 });
    sock_ = root_ + "/mgmt.sock";
    server_ = std::make_unique<web::Server>(engine_);
    // Listening starts once the routes are in place.
    server_->ListenUnix(sock_);
  }

  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when the server may not have been made
    // yet.
    if (server_) {
      // Waits up to 20 seconds for running requests, because handlers use members that are
      // destroyed after this.
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 20s));
    }
  }

  // Sends the request as the administrator unless told otherwise. "sid-bob" is a signed-in user
  // without administrator rights, and "" sends no cookie at all.
  web::testing::ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                                    const std::string& sid = "sid-admin") {
    web::Headers h;
    if (!sid.empty()) h.Set("Cookie", "NAS_SID=" + sid);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return web::testing::DoUnix(sock_, method, target, body, h);
  }
  // Parsing without exceptions turns a reply that is not JSON into a discarded value, so a
  // comparison fails with the test's own message instead of a parse exception.
  static json Body(const web::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  // Creates a credential through the API; returns its name. Names hold the
  // user name and the second: by default every call gets a user of its own,
  // so that several creations within one second do not clash; "" is the
  // caller.
  std::string Create(const std::string& type, const std::string& description, const json& permissions = {"files"},
                     std::optional<std::string> username = std::nullopt) {
    // Calls without a user name get "user1", "user2" and so on across the whole process.
    static int users = 0;
    if (!username) username = "user" + std::to_string(++users);
    json body{{"permissions", permissions}, {"type", type}};
    // An empty description is left out of the body, which makes the handler compose its default
    // text.
    if (!description.empty()) body["description"] = description;
    if (!username->empty()) body["username"] = *username;
    auto r = Call("POST", "/api/v1/certificates", body.dump());
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so this is an EXPECT and the caller gets whatever the reply held.
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"].get<std::string>();
  }

  // Reads through the real store, past the failing wrapper, so it shows what is stored whatever
  // state the switch is in.
  tesselmodels::Certificate Record(const std::string& name) {
    tesselmodels::Certificate c;
    EXPECT_EQ(repo_->GetCertificate(name, &c), nullptr) << name;
    return c;
  }

  std::string root_;
  std::string sock_;
  // Members are destroyed in reverse order: the server goes first, then the engine, the
  // certificate authority, the wrapper and finally this store, so nothing outlives what it points
  // to.
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<FlakyRepo> flaky_;
  std::unique_ptr<tesselcerts::CertificateAuthority> ca_;
  // Copied by the settings closure at each download; tests set the HTTPS port here.
  repo::Settings settings_;
  std::string hostname_ = "nas-one";
  // Guards notified_, which the notification hook appends to.
  std::mutex mu_;
  std::vector<std::string> notified_;
  web::Engine engine_;
  std::unique_ptr<web::Server> server_;
};

// ---- who may call

TEST_F(CredentialsTest, OnlyAuthenticatedAdministratorsReachTheRoutes) {
  // A real credential gives the routes that take a name a valid target, so that a refusal cannot
  // come from a missing record.
  const std::string name = Create("secret", "mine");
  struct Route {
    const char* method;
    std::string target;
    std::string body;
  };
  const Route routes[] = {
      {"GET", "/api/v1/certificates", ""},
      {"POST", "/api/v1/certificates", R"({"permissions":["files"],"type":"secret"})"},
      {"GET", "/api/v1/certificates/" + name, ""},
      {"PUT", "/api/v1/certificates/" + name, R"({"permissions":["files"],"description":"x"})"},
      {"DELETE", "/api/v1/certificates/" + name, ""},
  };
  for (const auto& r : routes) {
    // Signed in but no administrator: authentication passes and the second check answers 403.
    auto bob = Call(r.method, r.target, r.body, "sid-bob");
    EXPECT_EQ(bob.status, 403) << r.method << " " << r.target;
    EXPECT_EQ(Body(bob), ErrorBody(403, "no permission: not admin")) << r.method << " " << r.target;
    // Without a session, authentication itself refuses with 401, ahead of the administrator check.
    auto nobody = Call(r.method, r.target, r.body, "");
    EXPECT_EQ(nobody.status, 401) << r.method << " " << r.target;
    EXPECT_EQ(Body(nobody), ErrorBody(401, "unauthenticated: unknown token"));
  }
  // Nothing changed on the way.
  tesselmodels::Certificate c = Record(name);
  // The refused PUT carried the description "x" and the refused DELETE named this record, so
  // finding "mine" shows that neither got through.
  EXPECT_EQ(c.Description, "mine");
  std::vector<tesselmodels::Certificate> all;
  ASSERT_EQ(repo_->ListCertificates(&all), nullptr);
  // One row also means that neither refused POST created a credential.
  EXPECT_EQ(all.size(), 1u);
}

// ---- create

TEST_F(CredentialsTest, CreateRefusals) {
  // The one credential that exists, needed for the duplicate description case and counted at the
  // end.
  Create("secret", "taken");
  struct Case {
    const char* name;
    std::string body;
    int status;
    // The code inside the error body, which need not equal the HTTP status: a duplicate
    // description has status 400 and code 10000.
    int code;
    std::string message;  // exact, or a prefix when it ends with '*'
  };
  const Case cases[] = {
      {"not JSON", "{", 400, 400, "bad parameter: *"},
      {"no type", R"({"permissions":["files"]})", 400, 400,
       "bad parameter: Key: 'CertificateRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag"},
      {"no permissions", R"({"type":"secret"})", 400, 400,
       "bad parameter: Key: 'CertificateRequest.Permissions' Error:Field validation for 'Permissions' failed on the "
       "'required' tag"},
      {"permissions not a list", R"({"type":"secret","permissions":"files"})", 400, 400, "bad parameter: json: *"},
      {"unknown type", R"({"type":"token","permissions":["files"]})", 400, 400,
       "bad parameter: Invalid request: Key: 'CertificateRequest.Type' Error:Field validation for 'Type' failed on "
       "the 'oneof' tag"},
      {"empty permissions", R"({"type":"secret","permissions":[]})", 400, 400, "bad parameter: Invalid permissions"},
      {"unknown permission", R"({"type":"secret","permissions":["files","root"]})", 400, 400,
       "bad parameter: Invalid permissions"},
      {"permission in another case", R"({"type":"certificate","permissions":["Files"]})", 400, 400,
       "bad parameter: Invalid permissions"},
      {"duplicate description", R"({"type":"certificate","permissions":["files"],"description":"taken"})", 400, 10000,
       "A credential with this name already exists. Please choose a different name."},
      {"user name that leaves the folder", R"({"type":"certificate","permissions":["files"],"username":"../../x"})",
       400, 400, "bad parameter: Invalid certificate name"},
      {"user name with a slash", R"({"type":"secret","permissions":["files"],"username":"a/b"})", 400, 400,
       "bad parameter: Invalid certificate name"},
      {"user name with a line break", R"({"type":"certificate","permissions":["files"],"username":"a\r\nX-A: b"})", 400,
       400, "bad parameter: Invalid certificate name"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/v1/certificates", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    json b = Body(r);
    EXPECT_EQ(b["error"]["code"], c.code) << c.name;
    // A reply without a text message becomes "", which fails the comparison below instead of
    // throwing from get.
    std::string msg = b["error"]["message"].is_string() ? b["error"]["message"].get<std::string>() : "";
    if (c.message.back() == '*') {
      // Searching backwards from position 0 can match at the start alone, so a result of 0 means
      // "begins with" the text before the '*'.
      EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
  }
  std::vector<tesselmodels::Certificate> all;
  ASSERT_EQ(repo_->ListCertificates(&all), nullptr);
  // The count is still the one credential made at the start.
  EXPECT_EQ(all.size(), 1u);
  // No file but the CA's was written by a refused request.
  size_t files = 0;
  // Adds 1 for a name that does not begin with "ca.". The credential made at the start is a secret
  // and has no files, so the expected sum is 0.
  for (const auto& e : fs::directory_iterator(root_ + "/certs"))
    files += e.path().filename().string().rfind("ca.", 0) != 0;
  EXPECT_EQ(files, 0u);
}

TEST_F(CredentialsTest, CreateBothKindsAndListThemWithoutSecrets) {
  const auto before = std::chrono::system_clock::now();
  const std::string secret = Create("secret", "for the laptop", {"files", "write"}, "");
  // Unique across repeated runs: the event log is the process's.
  const std::string desk = "for the desktop of " + root_;
  const std::string cert = Create("certificate", desk, {"nasstatus"}, "dave");
  std::smatch m;
  // The matches in m point into the string secret, which therefore has to stay alive while m is
  // read. The empty user name given above makes the caller, admin, part of the name.
  ASSERT_TRUE(std::regex_match(secret, m, std::regex("client-admin-(\\d+)"))) << secret;
  // The name's number is the creation second. The margin of 5 allows for a slow run and for the
  // move to a later second when a name is taken.
  EXPECT_NEAR(std::stoll(m[1]), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
  ASSERT_TRUE(std::regex_match(cert, std::regex("client-dave-\\d+"))) << cert;

  // A certificate credential has its pair, a secret none.
  EXPECT_TRUE(fs::exists(root_ + "/certs/" + cert + ".cert"));
  EXPECT_TRUE(fs::exists(root_ + "/certs/" + cert + ".key"));
  EXPECT_FALSE(fs::exists(root_ + "/certs/" + secret + ".cert"));

  auto r = Call("GET", "/api/v1/certificates");
  ASSERT_EQ(r.status, 200) << r.body;
  // Searches the raw text for the key with a text value, which would catch a secret in whichever
  // record it appeared.
  EXPECT_EQ(r.body.find("\"secret\":\""), std::string::npos) << "a secret in the listing";
  json list = Body(r)["data"];
  ASSERT_EQ(list.size(), 2u);
  json by_name;
  // Keyed by name so that the checks do not depend on the order of the listing.
  for (const auto& e : list) by_name[e["name"].get<std::string>()] = e;
  EXPECT_EQ(by_name[secret]["type"], "secret");
  EXPECT_EQ(by_name[secret]["permissions"], json({"files", "write"}));
  EXPECT_EQ(by_name[secret]["username"], "admin");
  EXPECT_EQ(by_name[cert]["username"], "dave");
  EXPECT_EQ(by_name[secret]["isEnabled"], true);
  EXPECT_EQ(by_name[cert]["type"], "certificate");
  EXPECT_EQ(by_name[cert]["description"], desk);

  // The secret is fetched by name, whatever the download parameters say.
  auto s = Call("GET", "/api/v1/certificates/" + secret + "?os=linux&arch=arm64&server_url=http://[::1");
  // The server_url in the request is malformed and would get a certificate credential refused; a
  // secret is answered before it is looked at.
  ASSERT_EQ(s.status, 200) << s.body;
  json sj = Body(s);
  EXPECT_EQ(sj["data"]["name"], secret);
  std::string value = sj["data"]["secret"];
  EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9]{64}"))) << value;
  // Compares the raw text because parsed JSON would not show the order of the keys: name comes
  // before secret, and nothing else is in the reply.
  EXPECT_EQ(s.body, R"({"data":{"name":")" + secret + R"(","secret":")" + value + R"("}})");

  // The creations were recorded as events of the caller.
  chronel::ListLogOption opt;
  opt.content = desk;
  chronel::ListResult events = chronel::GetLogManager()->ListLogs(opt);
  ASSERT_EQ(events.err, nullptr);
  // The search text occurs in the certificate's description alone, so the secret's creation event
  // is not counted.
  ASSERT_EQ(events.logs.size(), 1u);
  EXPECT_EQ(events.logs[0].content, "Credential created successfully for " + desk);
  EXPECT_EQ(events.logs[0].origin, "certificate");
  EXPECT_EQ(events.logs[0].category, "system");
  // The event names the caller, admin, although the credential itself was created for dave.
  EXPECT_EQ(events.logs[0].user, "admin");
  EXPECT_EQ(events.logs[0].log_type, 1);
}

TEST_F(CredentialsTest, DefaultDescriptionNamesTheCallerAndTheTime) {
  // Both the description and the user name are left out, so the handler has to take both from the
  // session.
  const std::string name = Create("secret", "", {"files"}, "");
  const std::string description = Record(name).Description;
  EXPECT_TRUE(
      std::regex_match(description, std::regex("Created by admin on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+")))
      << description;
  // A second default description within the same second is that text again.
  auto r = Call("POST", "/api/v1/certificates",
                json{{"permissions", {"files"}}, {"type", "secret"}, {"description", description}}.dump());
  EXPECT_EQ(r.status, 400);
  // Sending the stored text back explicitly makes the duplicate certain; relying on two default
  // texts within one second would depend on timing.
  EXPECT_EQ(Body(r)["error"]["code"], 10000);
  // The user name of the body names the credential.
  auto other =
      Call("POST", "/api/v1/certificates",
           json{{"permissions", {"files"}}, {"type", "secret"}, {"username", "carol"}, {"description", "c"}}.dump());
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string carol = Body(other)["data"];
  EXPECT_EQ(carol.rfind("client-carol-", 0), 0u);
  EXPECT_EQ(Record(carol).Username, "carol");
}

TEST_F(CredentialsTest, ASecondCredentialOfTheSameSecondTakesTheNextSecond) {
  // Cuts at the last dash because the user names here contain dashes: "client-same-secret0-1000"
  // gives 1000.
  auto number = [](const std::string& name) { return std::stoll(name.substr(name.rfind('-') + 1)); };
  for (const char* type : {"secret", "certificate"}) {
    // Two creations at once mostly fall into one second.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Several pairs are made because the second can change between the two creations of one
      // pair, in which case that pair does not meet the clash.
      SCOPED_TRACE(std::string(type) + " " + std::to_string(attempt));
      // The same user within a pair makes the names clash; a different one per type and attempt
      // keeps the pairs out of each other's way.
      const std::string user = std::string("same-") + type + std::to_string(attempt);
      const std::string first = Create(type, std::string(type) + " a" + std::to_string(attempt), {"files"}, user);
      const bool files = std::string(type) == "certificate";
      // The files are read before the second creation, so that a rewrite of the first one's pair
      // would show up.
      const std::string cert_before = files ? ReadFile(root_ + "/certs/" + first + ".cert") : "";
      const std::string key_before = files ? ReadFile(root_ + "/certs/" + first + ".key") : "";
      const std::string second = Create(type, std::string(type) + " b" + std::to_string(attempt), {"files"}, user);
      // Holds with and without a clash: either the taken second is skipped, or the second creation
      // simply came later.
      EXPECT_GT(number(second), number(first));
      EXPECT_EQ(second.rfind("client-" + user + "-", 0), 0u);
      EXPECT_EQ(Record(first).Description, std::string(type) + " a" + std::to_string(attempt));
      EXPECT_EQ(Record(second).Description, std::string(type) + " b" + std::to_string(attempt));
      if (files) {
        EXPECT_EQ(ReadFile(root_ + "/certs/" + first + ".cert"), cert_before);
        EXPECT_EQ(ReadFile(root_ + "/certs/" + first + ".key"), key_before);
        // The second credential must have a certificate of its own, not a copy of the first.
        EXPECT_NE(ReadFile(root_ + "/certs/" + second + ".cert"), cert_before);
      }
    }
  }
}

// ---- update

TEST_F(CredentialsTest, Update) {
  const std::string name = Create("certificate", "desk", {"files", "write"});
  // Exists so that the cases below can ask for a description, "laptop", that belongs to somebody
  // else.
  const std::string other = Create("secret", "laptop");

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    // The complete reply body, so additional fields would also fail the comparison.
    json reply;
  };
  const std::string url = "/api/v1/certificates/" + name;
  const Case cases[] = {
      {"unknown credential", "/api/v1/certificates/client-x-1", R"({"permissions":["files"]})", 404,
       ErrorBody(404, "item not found: Certificate not found")},
      {"another credential's description", url, R"({"description":"laptop"})", 400,
       ErrorBody(10000, "A credential with this name already exists. Please choose a different name.")},
      {"unknown permission", url, R"({"permissions":["files","everything"]})", 400,
       ErrorBody(400, "bad parameter: Invalid permissions")},
      {"invalid json", url, R"({"isEnabled":"no"})", 400,
       ErrorBody(400, "bad parameter: invalid json: json: cannot unmarshal string into field isEnabled of type bool")},
      {"name with dots", "/api/v1/certificates/a..b", R"({})", 400,
       ErrorBody(400, "bad parameter: Invalid certificate name")},
  };
  for (const auto& c : cases) {
    // The cases run against one record in turn; this works because a refusal must leave it as it
    // was, which is checked after the loop.
    auto r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r), c.reply) << c.name;
  }
  // A notification belongs to a stored change, so the refused requests must not have caused one.
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(Record(name).Description, "desk");

  // Its own description again, fewer permissions, disabled.
  auto r = Call("PUT", url, R"({"description":"desk","permissions":["files"],"isEnabled":false})");
  // Sending the credential's own description is no duplicate, because the lookup leaves the named
  // credential out.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"data", "ok"}}));
  tesselmodels::Certificate c = Record(name);
  EXPECT_EQ(c.Description, "desk");
  EXPECT_EQ(c.Permissions, tesselmodels::StringSlice({"files"}));
  EXPECT_FALSE(c.IsEnabled);

  // Without permissions the credential is left with none; an empty
  // description and an absent flag change nothing.
  r = Call("PUT", url, R"({"description":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  c = Record(name);
  EXPECT_EQ(c.Description, "desk");
  // Leaving the list out stores "absent", which is kept apart from the empty list checked further
  // down.
  EXPECT_TRUE(c.Permissions.IsAbsent());
  EXPECT_FALSE(c.IsEnabled);
  // The second argument asks for a lookup by name. It must report an error, as the credential was
  // disabled by the update before.
  EXPECT_TRUE(repo_->GetUserPermissions(name, true).err);  // disabled

  r = Call("PUT", url, R"({"description":"new desk","permissions":[],"isEnabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  c = Record(name);
  EXPECT_EQ(c.Description, "new desk");
  // The explicit vector makes a list that is present but empty; a default StringSlice would be the
  // absent one.
  EXPECT_EQ(c.Permissions, tesselmodels::StringSlice(std::vector<std::string>{}));
  EXPECT_TRUE(c.IsEnabled);

  std::lock_guard l(mu_);
  // Three updates succeeded, so the name is expected three times; the five refused requests add
  // nothing.
  EXPECT_EQ(notified_, std::vector<std::string>({name, name, name}));
  (void)other;
}

// Two creations at once can leave two credentials with one description;
// each of them still sees the other's.
TEST_F(CredentialsTest, UpdateCountsAnotherCredentialSharingTheDescription) {
  const std::string first = Create("secret", "shared");
  const std::string second = Create("certificate", "second");
  // The shared description is written directly to the store, since the route would refuse it as a
  // duplicate.
  tesselmodels::Certificate c = Record(second);
  c.Description = "shared";
  ASSERT_EQ(repo_->UpdateCertificate(second, c), nullptr);

  for (const std::string& name : {first, second}) {
    // Each credential sends the description it already has. The search leaves that one out but
    // still finds the other, so both requests are refused.
    auto r = Call("PUT", "/api/v1/certificates/" + name, R"({"description":"shared","permissions":["write"]})");
    EXPECT_EQ(r.status, 400) << name << ": " << r.body;
    EXPECT_EQ(Body(r), ErrorBody(10000, "A credential with this name already exists. Please choose a different name."))
        << name;
    // The request also asked for "write"; finding "files" shows that the refusal came before the
    // permissions were stored.
    EXPECT_EQ(Record(name).Permissions, tesselmodels::StringSlice({"files"})) << name;
  }
}

// ---- delete

TEST_F(CredentialsTest, Delete) {
  const std::string cert = Create("certificate", "desk");
  const std::string secret = Create("secret", "laptop");
  // Gives the daemon's own certificate real files, so that the deletion of its reserved name below
  // has something it could damage.
  tesselmodels::CreateCertificateOption server;
  server.CommonName = "TESSEL Server";
  server.ValidityDays = 10;
  ASSERT_EQ(ca_->CreateCertificate(nullptr, server), nullptr);

  for (const std::string& name : {cert, secret}) {
    auto r = Call("DELETE", "/api/v1/certificates/" + name);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r), json({{"data", "ok"}}));
    tesselmodels::Certificate c;
    // An error from the lookup is the wanted result here: the record is gone.
    EXPECT_TRUE(repo_->GetCertificate(name, &c)) << name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/certs/" + cert + ".cert"));
  EXPECT_FALSE(fs::exists(root_ + "/certs/" + cert + ".key"));

  // Unknown and reserved names answer ok and touch nothing.
  for (const char* target :
       {"/api/v1/certificates/client-x-1", "/api/v1/certificates/TESSEL%20Server", "/api/v1/certificates/ca"}) {
    auto r = Call("DELETE", target);
    // The handler does not ask whether the record exists, so "ok" alone proves little; the file
    // checks after the loop matter for the reserved names.
    EXPECT_EQ(r.status, 200) << target;
  }
  EXPECT_TRUE(fs::exists(root_ + "/certs/TESSEL Server.cert"));
  EXPECT_TRUE(fs::exists(root_ + "/certs/TESSEL Server.key"));
  EXPECT_TRUE(fs::exists(root_ + "/certs/ca.cert"));

  // Two dots in a row are refused by the name check before the certificate authority is called.
  auto bad = Call("DELETE", "/api/v1/certificates/x..y");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad), ErrorBody(400, "bad parameter: Invalid certificate name"));
  auto escaped = Call("DELETE", "/api/v1/certificates/..%2F..%2Fcerts%2Fca");
  // Decoded, the name would be "../../certs/ca". The test asks just for a status other than 200,
  // whichever step refuses it, and for the CA file to survive.
  EXPECT_NE(escaped.status, 200);
  EXPECT_TRUE(fs::exists(root_ + "/certs/ca.cert"));
}

// A row whose columns no longer decode (a hand edit, a damaged file) is left
// out of the listing instead of failing it, and deleting it removes the row
// and its files, so that the administrator can repair the store.
TEST_F(CredentialsTest, AnUnreadableRowIsLeftOutOfTheListingAndCanBeDeleted) {
  // Changes the named row behind the store's back.
  auto corrupt = [this](const std::string& assignment, const std::string& name) {
    // Opens a connection of its own, because the store's interface offers no way to write a value
    // that it cannot read back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ + "/tessel.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The assignment is an SQL expression such as a CAST and has to be part of the statement,
    // whereas the name is a plain value and is bound.
    const std::string sql = "UPDATE `certificates` SET " + assignment + " WHERE `name` = ?";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy the text.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    // An UPDATE that matches no row also ends with SQLITE_DONE, so the count is what proves that
    // the row was damaged.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  auto rows = [this](const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((root_ + "/tessel.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Counts in SQL without reading the other columns, so a row that no longer decodes is counted
    // as well.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM `certificates` WHERE `name` = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // -1 marks a query that gave no result, so a failure cannot be mistaken for the expected 0.
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };
  // An intact row that has to stay listed throughout and be there at the end.
  const std::string keep = Create("secret", "keeps working " + root_);
  struct Case {
    std::string name;
    std::string type;
    std::string assignment;
  } cases[] = {
      {"permissions not JSON", "certificate", "`permissions` = CAST('not json' AS BLOB)"},
      {"permissions an object", "secret", "`permissions` = CAST('{\"files\":true}' AS BLOB)"},
      {"permissions a list of numbers", "certificate", "`permissions` = CAST('[1,2]' AS BLOB)"},
      {"creation time unreadable", "secret", "`created_at` = 'yesterday'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is part of the text because the event log is shared by the process, and the
    // search below expects exactly one hit.
    const std::string description = c.name + " in " + root_;
    const std::string name = Create(c.type, description);
    corrupt(c.assignment, name);

    auto list = Call("GET", "/api/v1/certificates");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    const json listed = Body(list)["data"];
    for (const auto& e : listed) names.push_back(e["name"]);
    // The damaged row is left out while the intact one is still listed. Rows of earlier cases are
    // gone because each case deletes its own.
    EXPECT_EQ(names, std::vector<std::string>{keep});

    auto del = Call("DELETE", "/api/v1/certificates/" + name);
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(Body(del), json({{"data", "ok"}}));
    EXPECT_EQ(rows(name), 0);
    // Has weight for the certificate cases; a secret has no such files to begin with.
    EXPECT_FALSE(fs::exists(root_ + "/certs/" + name + ".cert"));
    EXPECT_FALSE(fs::exists(root_ + "/certs/" + name + ".key"));
    // Recorded like any deletion, under the description the row still has.
    chronel::ListLogOption opt;
    opt.content = "Credential deleted successfully for " + description;
    chronel::ListResult events = chronel::GetLogManager()->ListLogs(opt);
    ASSERT_EQ(events.err, nullptr);
    // Just the description's case was damaged in other columns, so the event can still carry the
    // original text.
    EXPECT_EQ(events.logs.size(), 1u);
  }
  // The repairs removed the damaged rows without touching the intact one.
  EXPECT_EQ(rows(keep), 1);
}

// ---- download

TEST_F(CredentialsTest, DownloadBundleUnpacksIntoAConfigurationHome) {
  const std::string name = Create("certificate", "desk");
  // The text is split after "\x7f" because a hex escape takes in all hex digits that follow, and
  // the E of "ELF" is one.
  std::ofstream(root_ + "/agents/brimlet_linux_amd64", std::ios::binary) << "\x7f"
                                                                            "ELF linux agent";
  std::ofstream(root_ + "/agents/brimlet_windows_amd64", std::ios::binary) << "MZ windows agent";
  // Differs from the port in server_url, so the configuration shows which of the two was used.
  settings_.HttpsPort = 9443;
  settings_.EnableHttps = false;  // the port counts whether or not HTTPS is on

  auto r = Call("GET", "/api/v1/certificates/" + name +
                           "?os=linux&arch=amd64&server_url=" + "https%3A%2F%2F192.168.1.10%3A8080%2Fcgi-bin%2F");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"tessel-" + name + ".zip\"");

  const std::string out = root_ + "/unpacked";
  fs::create_directories(out);
  // The temporary stream is closed at the end of the statement, so the archive is completely
  // written before unzip reads it.
  std::ofstream(root_ + "/b.zip", std::ios::binary) << r.body;
  Shell("cd " + out + " && unzip -q ../b.zip");
  EXPECT_EQ(ReadFile(out + "/nas-one/config.json"), R"({"alias":"nas-one","host":"https://192.168.1.10:9443"})");
  // Equal to the plain CA file because this test has no server certificate that could be combined
  // into it.
  EXPECT_EQ(ReadFile(out + "/nas-one/ca.cert"), ReadFile(root_ + "/certs/ca.cert"));
  EXPECT_EQ(ReadFile(out + "/nas-one/client.cert"), ReadFile(root_ + "/certs/" + name + ".cert"));
  EXPECT_EQ(ReadFile(out + "/nas-one/client.key"), ReadFile(root_ + "/certs/" + name + ".key"));
  EXPECT_EQ(ReadFile(out + "/tessel"),
            "\x7f"
            "ELF linux agent");
  struct Mode {
    std::string path;
    fs::perms perms;
  };
  for (const Mode& m : {Mode{"/tessel", fs::perms(0755)}, Mode{"/nas-one/ca.cert", fs::perms(0400)},
                        Mode{"/nas-one/client.cert", fs::perms(0400)}, Mode{"/nas-one/client.key", fs::perms(0400)}}) {
    // unzip applies the modes stored in the archive, so the unpacked files show them. config.json
    // is not in the list because its entry is stored without a mode.
    EXPECT_EQ(fs::status(out + m.path).permissions() & fs::perms::all, m.perms) << m.path;
  }
  // Exactly these entries.
  std::string names = Shell("zipinfo -1 " + root_ + "/b.zip | sort");
  EXPECT_EQ(names, "nas-one/ca.cert\nnas-one/client.cert\nnas-one/client.key\nnas-one/config.json\ntessel\n");

  // Windows: "tessel.exe", and no entry has a Unix mode.
  auto w = Call("GET", "/api/v1/certificates/" + name + "?os=windows&arch=amd64&server_url=https://[fe80::2]:1");
  ASSERT_EQ(w.status, 200) << w.body;
  std::ofstream(root_ + "/w.zip", std::ios::binary) << w.body;
  EXPECT_EQ(Shell("zipinfo -1 " + root_ + "/w.zip | sort"),
            "nas-one/ca.cert\nnas-one/client.cert\nnas-one/client.key\nnas-one/config.json\ntessel.exe\n");
  // zipinfo marks entries made on Unix with "unx"; the padding spaces keep it from matching part
  // of a name.
  std::string listing = Shell("zipinfo " + root_ + "/w.zip");
  EXPECT_EQ(listing.find(" unx "), std::string::npos) << listing;
  // The brackets of an IPv6 host are kept, as the port could not be told apart without them; port
  // 1 of the URL is replaced by 9443.
  EXPECT_EQ(Shell("unzip -p " + root_ + "/w.zip nas-one/config.json"),
            R"({"alias":"nas-one","host":"https://[fe80::2]:9443"})");
}

// The agent reaches the daemon at the host of server_url (the address the
// administrator's browser used for the NAS) on the HTTPS port of the
// settings; a URL without host would give it an address it never connects to.
TEST_F(CredentialsTest, DownloadTakesTheHostOfTheServerURL) {
  const std::string name = Create("certificate", "desk");
  // A regular file of the right name is enough, since the handler copies the agent without looking
  // at its content.
  std::ofstream(root_ + "/agents/brimlet_linux_amd64") << "agent";
  settings_.HttpsPort = 8443;
  struct Case {
    const char* server_url;  // as sent, already escaped for the query
    std::string host;        // config.json's host; "" = refused
  };
  const Case cases[] = {
      {"", ""},
      {"nas.local", ""},  // no scheme: a path, no host
      {"https%3A%2F%2Fnas.local", "https://nas.local:8443"},
      {"https://nas.local:8080", "https://nas.local:8443"},  // the browser's port is not the daemon's
      {"https://[fe80::1]", "https://[fe80::1]:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_url);
    auto r = Call("GET", "/api/v1/certificates/" + name + "?os=linux&arch=amd64&server_url=" + c.server_url);
    // Stops here for a refused URL, as there is no archive to look into.
    if (c.host.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Body(r), ErrorBody(400, "bad parameter: Invalid server URL"));
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    // The same file is overwritten in each round, so the check below reads the current reply.
    std::ofstream(root_ + "/s.zip", std::ios::binary) << r.body;
    EXPECT_EQ(Shell("unzip -p " + root_ + "/s.zip nas-one/config.json"),
              R"({"alias":"nas-one","host":")" + c.host + R"("})");
  }
}

TEST_F(CredentialsTest, DownloadRefusals) {
  const std::string name = Create("certificate", "desk");
  const std::string gone_key = Create("certificate", "lost key");
  // The record and the certificate stay in place, so the missing key is the one thing that can
  // cause the refusal.
  fs::remove(root_ + "/certs/" + gone_key + ".key");
  std::ofstream(root_ + "/agents/brimlet_linux_amd64") << "agent";
  // A complete set of valid parameters, so that the cases using it can fail for their own reason
  // alone.
  const std::string ok = "?os=linux&arch=amd64&server_url=https://nas:8080";
  const std::string base = "/api/v1/certificates/";
  struct Case {
    const char* name;
    std::string target;
    int status;
    json reply;
  };
  const Case cases[] = {
      {"unknown credential", base + "client-x-1" + ok, 404, ErrorBody(404, "item not found: Certificate not found")},
      {"bad server URL", base + name + "?os=linux&arch=amd64&server_url=http://%5B::1", 400,
       ErrorBody(400, "bad parameter: Invalid server URL")},
      {"unsupported pair", base + name + "?os=linux&arch=arm64&server_url=https://nas", 400,
       ErrorBody(400, "bad parameter: Unsupported OS or architecture")},
      {"no os", base + name + "?arch=amd64&server_url=https://nas", 400,
       ErrorBody(400, "bad parameter: Unsupported OS or architecture")},
      // Only the Linux agent is built here: the others are missing files.
      {"agent not built", base + name + "?os=darwin&arch=arm64&server_url=https://nas", 400,
       ErrorBody(400, "bad parameter: Proxy binary not found")},
      {"key file missing", base + gone_key + ok, 404,
       ErrorBody(404, "item not found: Failed to get client certificate path")},
      {"name with dots", base + "a..b" + ok, 400, ErrorBody(400, "bad parameter: Invalid certificate name")},
  };
  for (const auto& c : cases) {
    // The replies also fix the order of the checks: the platform is tested before the agent file
    // is looked for, so an unsupported pair does not read as a missing build.
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r), c.reply) << c.name;
  }

  // The host name is asked for after the parameters and file paths have passed, so the request has
  // to be otherwise valid to get that far.
  hostname_.clear();
  auto r = Call("GET", base + name + ok);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), ErrorBody(50000, "internal error: Failed to get hostname"));
  // Put back so that the next request cannot fail on the host name.
  hostname_ = "nas-one";

  // Comes last because removing the CA file spoils later downloads in this test. The CA path is
  // asked for before the client's, so its message is the one returned.
  fs::remove(root_ + "/certs/ca.cert");
  r = Call("GET", base + name + ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r), ErrorBody(404, "item not found: Failed to get CA certificate path"));
}

TEST_F(CredentialsTest, EveryCredentialIsReachableBeyondTheFirstHundred) {
  // 101 rows, one more than the listing returns. They are written to the store directly, which
  // avoids a request and a generated secret for each.
  for (int i = 0; i < 101; ++i) {
    tesselmodels::Certificate c;
    c.Name = "client-bulk-" + std::to_string(i);
    c.Type = "secret";
    c.Secret = "s" + std::to_string(i);
    c.Description = "bulk " + std::to_string(i);
    c.Permissions = tesselmodels::StringSlice({"files"});
    c.IsEnabled = true;
    ASSERT_EQ(repo_->CreateCertificate(c), nullptr);
  }
  auto list = Call("GET", "/api/v1/certificates");
  ASSERT_EQ(list.status, 200);
  // The listing stops at 100; the checks below show that this limit does not reach lookups by name
  // or description.
  EXPECT_EQ(Body(list)["data"].size(), 100u);

  // The row inserted last. Its secret "s100" proves that the right record came back.
  auto r = Call("GET", "/api/v1/certificates/client-bulk-100");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["secret"], "s100");
  // Its description counts in the duplicate test.
  auto dup =
      Call("POST", "/api/v1/certificates", R"({"permissions":["files"],"type":"secret","description":"bulk 100"})");
  EXPECT_EQ(dup.status, 400);
  // A duplicate test that went through the listing could miss a row beyond the limit; the lookup
  // by description does not.
  EXPECT_EQ(Body(dup)["error"]["code"], 10000);
  auto upd = Call("PUT", "/api/v1/certificates/client-bulk-100", R"({"permissions":["write"]})");
  EXPECT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(Record("client-bulk-100").Permissions, tesselmodels::StringSlice({"write"}));
}

TEST_F(CredentialsTest, StoreFailuresAreInternalErrors) {
  const std::string name = Create("certificate", "desk");
  // Switched on after the creation, which itself needs a working store.
  flaky_->fail = true;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string message;
  };
  const std::string url = "/api/v1/certificates/" + name;
  // The messages differ in how the cause is passed on: the listing puts "disk I/O error" before
  // its own text, the update puts it after, and creation and download leave it to the log. The
  // update with a description fails in the duplicate lookup, the one with {} when the record is
  // loaded.
  const Case cases[] = {
      {"GET", "/api/v1/certificates", "", "internal error: disk I/O error: Failed to list client certificates"},
      {"POST", "/api/v1/certificates", R"({"permissions":["files"],"type":"secret","description":"d"})",
       "internal error: Failed to list client certificates"},
      {"PUT", url, R"({"description":"new"})", "internal error: Failed to list client certificates: disk I/O error"},
      {"PUT", url, R"({})", "internal error: Failed to list client certificates: disk I/O error"},
      {"GET", url + "?os=linux&arch=amd64", "", "internal error: Failed to list client certificates"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    // The missing server_url in the download case does not matter, because the lookup fails before
    // it is checked.
    EXPECT_EQ(Body(r), ErrorBody(50000, c.message)) << c.method << " " << c.target;
  }
  // A deletion whose record could not be read is no success: the
  // credential is still in force, and nothing was removed.
  auto d = Call("DELETE", url);
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(Body(d), ErrorBody(50000, "internal error: Failed to delete client certificate"));
  // The files are checked as well as the status: a deletion that removed them before failing would
  // leave a record without its pair.
  EXPECT_TRUE(fs::exists(root_ + "/certs/" + name + ".cert"));
  flaky_->fail = false;
  EXPECT_EQ(Record(name).Description, "desk");
}

TEST_F(CredentialsTest, AReservedNameCannotBeUpdated) {
  // Not even when a record of that name exists.
  tesselmodels::Certificate reserved;
  // The record goes straight into the store, since names made by the route begin with "client-"
  // and could not be "ca".
  reserved.Name = "ca";
  reserved.Type = "secret";
  reserved.Secret = "x";
  reserved.Description = "sneaky";
  ASSERT_EQ(repo_->CreateCertificate(reserved), nullptr);
  auto r = Call("PUT", "/api/v1/certificates/ca", R"({"permissions":["files"]})");
  // The name passes the handler's own check, and the certificate authority refuses the update.
  // That is why the status is 500 and not 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), ErrorBody(50000, "internal error: Failed to update certificate: cannot update certificate"));
  // The stored record is unchanged, and with nothing stored there is nothing to notify about.
  EXPECT_EQ(Record("ca").Description, "sneaky");
  EXPECT_TRUE(notified_.empty());
}

}  // namespace
}  // namespace tesselapi
