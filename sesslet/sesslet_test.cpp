/*
 * Tests New's address completion against a faked system configuration, and login, session check
 * and logout against a fake NAS run as a separate process. The fixture starts one such process for
 * its tests and resets the users and the request log before each, so that tests can compare exact
 * request counts and contents. Coroutines are driven to their end by rt::RunSync. The last tests
 * leave the fixture aside: a closed port, an unsupported scheme and the fake NAS on a unix socket.
 */
#include "sesslet/sesslet.h"

#include "pkg/runtime/runtime.h"

#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace sesslet {
namespace {

using doubles::StandinCall;
using nlohmann::json;

// ---- New: address completion through getcfg

TEST(NewTest, CompletesAddressFromConfiguration) {
  struct Case {
    const char* name;
    const char* base;
    std::vector<std::tuple<std::string, std::string, std::string>> config;
    bool getcfg_fails;
    const char* want;
    bool runs_getcfg;
  };
  const Case cases[] = {
      {"bare host, defaults", "127.0.0.1", {{"System", "Force SSL", "0"}, {"System", "Web Access Port", "8080"}}, false,
       "http://127.0.0.1:8080", true},
      {"bare host, other port", "127.0.0.1", {{"System", "Web Access Port", "5000"}}, false, "http://127.0.0.1:5000",
       true},
      {"force ssl", "127.0.0.1", {{"System", "Force SSL", "1"}, {"Stunnel", "Port", "4443"}}, false,
       "https://127.0.0.1:4443", true},
      {"scheme kept without port", "https://nas.local/x", {{"System", "Web Access Port", "8081"}}, false,
       "https://nas.local:8081", true},
      {"getcfg failing", "127.0.0.1", {}, true, "http://127.0.0.1:8080", true},
      {"port given: path and query dropped", "http://nas.local:9000/some/path?sid=1", {}, false,
       "http://nas.local:9000", false},
      {"unix socket kept", "unix:///run/web.sock", {}, false, "unix:///run/web.sock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps settings and recorded calls of one case out of the next. It
    // is exported before New, which reads the configuration through it.
    doubles::Sysroot root;
    root.Export();
    for (const auto& [s, k, v] : c.config) root.SetConfig(s, k, v);
    if (c.getcfg_fails) root.Fail("getcfg");
    NAS n = New(c.base, true);
    EXPECT_EQ(n.BaseURL, c.want);
    EXPECT_EQ(n.ReachURL, c.want);
    EXPECT_TRUE(n.IsInsecureSkipVerify);
    EXPECT_EQ(!root.Calls().empty(), c.runs_getcfg);
  }
}

TEST(NewTest, RejectsAddressThatIsNoURL) {
  doubles::Sysroot root;
  root.Export();
  // No scheme can start with a digit, so the text is taken as a relative path, and a colon in its
  // first segment is refused.
  EXPECT_THROW(New("127.0.0.1:8080", false), Error);
  EXPECT_THROW(New("http://nas:abc", false), Error);
  EXPECT_TRUE(root.Calls().empty());
}

// ---- Login, Refresh, Revoke against the fake NAS

// Base64 of this password holds '/', '+' and '=', which the form must escape.
constexpr const char* kAwkwardPassword = ">>?>>>a";
// The groups ">>?", ">>>" and "a" encode to "Pj4/", "Pj4+" and "YQ==", which brings in all three
// characters.
constexpr const char* kAwkwardBase64 = "Pj4/Pj4+YQ==";

class SessletTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new doubles::FakeNasProcess();
    std::string err = fake_->Start();
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->SetState(json{
        {"hostname", "nas-one"},
        {"users",
         {{{"name", "alice"}, {"password", kAwkwardPassword}, {"groups", {"staff"}}, {"uid", 1001}},
          {{"name", "bob"},
           {"password", "pw"},
           {"groups", {"administrators"}},
           {"uid", 1002},
           {"roles", {{{"name", "r1"}, {"desc", "one"}, {"id", "1"}}}}},
          {{"name", "carol"},
           {"password", "pw"},
           {"roles", {{{"name", "r1"}, {"desc", "one"}, {"id", "1"}}, {{"name", "r2"}, {"desc", "two"}, {"id", "2"}}}}}}}}));
    ASSERT_EQ(fake_->FailNext(0, 500), true);
    // Emptied last, so that a test finds its own first request at index 0.
    ClearRequests();
  }

  static void ClearRequests() { doubles::HttpCall(fake_->port(), "DELETE", "/__fake/requests"); }
  static json Requests() { return fake_->Requests(); }

  static NAS Client() {
    NAS n = New(fake_->BaseURL(), true);
    n.ConnectTimeout = std::chrono::seconds(5);
    n.RequestTimeout = std::chrono::seconds(20);
    return n;
  }

  static doubles::FakeNasProcess* fake_;
};

doubles::FakeNasProcess* SessletTest::fake_ = nullptr;

TEST_F(SessletTest, LoginSendsTheFormAndReadsUserAndHostname) {
  NAS n = Client();
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(rt::RunSync(n.Login("alice", kAwkwardPassword, {WithClientApp("Corvel")})), nullptr);
  EXPECT_FALSE(n.SID.empty());
  EXPECT_EQ(n.Username, "alice");
  EXPECT_EQ(n.Groupname, "staff");
  EXPECT_FALSE(n.IsAdmin);
  EXPECT_TRUE(n.Roles.empty());
  EXPECT_EQ(n.Hostname, "nas-one");
  // The expiry is set during the call, so it lies between one hour after before and one hour after
  // the present; the lower bound leaves a minute of slack.
  EXPECT_GE(n.SIDExpiredAt, before + std::chrono::minutes(59));
  EXPECT_LE(n.SIDExpiredAt, std::chrono::system_clock::now() + std::chrono::hours(1));

  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  const json& login = reqs[0];
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["path"], "/cgi-bin/authLogin.cgi");
  EXPECT_EQ(login["query"], json::object());
  // The form is compared after decoding, so the exact Base64 text shows that '/', '+' and '='
  // survived the escaping; an unescaped '+' would have become a space.
  EXPECT_EQ(login["form"], (json{{"client_app", "Corvel"}, {"pwd", kAwkwardBase64}, {"user", "alice"}}));
  EXPECT_EQ(login["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(login["headers"]["X-Forwarded-For"], "%");
  // "<absent>" tells a missing header from an empty one: the login sends the header with the still
  // empty SID.
  EXPECT_EQ(login["headers"].value("X-Veltra-SID", "<absent>"), "");

  const json& host = reqs[1];
  EXPECT_EQ(host["method"], "GET");
  EXPECT_EQ(host["path"], "/cgi-bin/sys/sysRequest.cgi");
  EXPECT_EQ(host["query"], (json{{"sid", n.SID}, {"subfunc", "sys_setting"}}));
  EXPECT_EQ(host["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(host["headers"]["X-Veltra-SID"], n.SID);
}

TEST_F(SessletTest, ClientAppIsSentEvenWhenEmpty) {
  NAS n = Client();
  ASSERT_EQ(rt::RunSync(n.Login("bob", "pw")), nullptr);
  EXPECT_EQ(Requests()[0]["form"], (json{{"client_app", ""}, {"pwd", "cHc="}, {"user", "bob"}}));
}

// None, one and two roles cover the empty, the single and the repeated element, each read once
// from the login reply and once from the session check.
TEST_F(SessletTest, RolesInLoginAndSessionCheck) {
  const std::pair<const char*, std::vector<Role>> cases[] = {
      {"alice", {}},
      {"bob", {{"r1", "one", "1"}}},
      {"carol", {{"r1", "one", "1"}, {"r2", "two", "2"}}},
  };
  for (const auto& [user, roles] : cases) {
    SCOPED_TRACE(user);
    NAS n = Client();
    ASSERT_EQ(rt::RunSync(n.Login(user, std::string(user) == "alice" ? kAwkwardPassword : "pw")), nullptr);
    EXPECT_EQ(n.Roles, roles);
    // A second record given only the id shows that Refresh gets its data from the NAS and not from
    // what Login left behind.
    NAS check = Client();
    check.SID = n.SID;
    ASSERT_EQ(rt::RunSync(check.Refresh()), nullptr);
    EXPECT_EQ(check.Roles, roles);
    EXPECT_EQ(check.Username, user);
  }
}

TEST_F(SessletTest, WrongPasswordIsUnauthenticatedWithoutHostnameRequest) {
  NAS n = Client();
  auto err = rt::RunSync(n.Login("alice", "wrong"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrUnauthentication));
  EXPECT_EQ(err->Message(), "unauthentication error");
  EXPECT_TRUE(n.SID.empty());
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(SessletTest, RefreshChecksTheSession) {
  NAS n = Client();
  ASSERT_EQ(rt::RunSync(n.Login("bob", "pw")), nullptr);
  ClearRequests();

  NAS check = Client();
  check.SID = n.SID;
  ASSERT_EQ(rt::RunSync(check.Refresh()), nullptr);
  EXPECT_EQ(check.Username, "bob");
  EXPECT_EQ(check.UserID, "1002");
  EXPECT_EQ(check.Groupname, "administrators");
  EXPECT_TRUE(check.IsAdmin);
  EXPECT_EQ(check.Hostname, "nas-one");
  EXPECT_GT(check.SIDExpiredAt, std::chrono::system_clock::now() + std::chrono::minutes(59));

  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/cgi-bin/authLogin.cgi");
  EXPECT_EQ(reqs[0]["query"], (json{{"sid", n.SID}}));
  EXPECT_EQ(reqs[0]["headers"]["X-Veltra-SID"], n.SID);

  NAS bad = Client();
  bad.SID = "nosuchsession";
  EXPECT_TRUE(errors::Is(rt::RunSync(bad.Refresh()), *ErrUnauthentication));
  // Refresh assigns nothing until the session has passed, so the name stays empty.
  EXPECT_TRUE(bad.Username.empty());
}

TEST_F(SessletTest, SessionIdCannotAddQueryParameters) {
  NAS n = Client();
  // Unescaped, this would reach the NAS as three parameters: sid=x, subfunc=evil and sid=y. The
  // query below must hold a single sid with the whole text.
  n.SID = "x&subfunc=evil&sid=y";
  EXPECT_TRUE(errors::Is(rt::RunSync(n.Refresh()), *ErrUnauthentication));
  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], (json{{"sid", "x&subfunc=evil&sid=y"}}));
}

TEST_F(SessletTest, RevokeLogsOut) {
  NAS n = Client();
  ASSERT_EQ(rt::RunSync(n.Login("bob", "pw")), nullptr);
  std::string sid = n.SID;
  ClearRequests();
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(rt::RunSync(n.Revoke()), nullptr);
  EXPECT_TRUE(n.SID.empty());
  EXPECT_TRUE(n.Hostname.empty());
  EXPECT_GE(n.SIDExpiredAt, before);
  EXPECT_LE(n.SIDExpiredAt, std::chrono::system_clock::now());

  json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/cgi-bin/authLogout.cgi");
  EXPECT_EQ(reqs[0]["query"], (json{{"sid", sid}}));
  EXPECT_EQ(reqs[0]["form"], (json{{"logout", "1"}}));
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  // Asks with the old id from another record: the session must be gone on the NAS, not just in n.
  NAS check = Client();
  check.SID = sid;
  EXPECT_TRUE(errors::Is(rt::RunSync(check.Refresh()), *ErrUnauthentication));
}

TEST_F(SessletTest, ReplyThatIsNoXmlFailsConversion) {
  ASSERT_TRUE(fake_->FailNext(1, 500));  // answers "fault injected" as plain text
  NAS n = Client();
  // The status 500 alone is no error to runHTTPNewRequest; the login fails later, when
  // Reply::Decode cannot convert the body.
  auto err = rt::RunSync(n.Login("bob", "pw"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("xml2json: ", 0), 0u) << err->Message();
}

TEST_F(SessletTest, HungNasEndsWithinTheTimeout) {
  ASSERT_TRUE(fake_->HangNext(1, 15));
  NAS n = Client();
  // Replaces the 20 seconds set by Client. The bound of 10 seconds below gives a slow machine room
  // and still lies under that value, so the shorter time-out must be the one that ended the call.
  n.RequestTimeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto err = rt::RunSync(n.Login("bob", "pw"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("client.do: ", 0), 0u) << err->Message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SessletRefusedTest, ClosedPortIsARequestError) {
  // Bind a port and close it again: nothing listens there afterwards.
  doubles::FakeNasProcess probe;
  ASSERT_EQ(probe.Start(), "");
  std::string base = probe.BaseURL();
  probe.Stop();
  NAS n = New(base, true);
  n.ConnectTimeout = std::chrono::seconds(5);
  auto err = rt::RunSync(n.Login("bob", "pw"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message().rfind("client.do: ", 0), 0u) << err->Message();
  EXPECT_FALSE(errors::Is(err, *ErrUnauthentication));
}

TEST(SessletRefusedTest, UnsupportedScheme) {
  NAS n;
  // Set by hand, with no call of New. The scheme check sits before DoAsync, so no connection is
  // tried and the message has no "client.do: " prefix.
  n.BaseURL = "ftp://127.0.0.1:21";
  auto err = rt::RunSync(n.Login("bob", "pw"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "unsupported scheme");
}

// The fake NAS on a unix-domain socket, started by hand (the helper class
// listens on TCP only).
class UnixFake {
 public:
  explicit UnixFake(const std::string& socket) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes its standard output into the pipe, which is how the parent learns that it
    // listens.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string path = doubles::FakeNasPath();
    std::string listen = "unix:" + socket;
    // posix_spawn takes non-const char pointers, so path and listen are named, mutable strings
    // that live until the call returns; the null ends the list.
    char* argv[] = {path.data(), const_cast<char*>("--listen"), listen.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end: if the child dies before printing a line, read can only
    // report end of file once no writer is left.
    close(fds[1]);
    // Wait for its "listening" line.
    std::string line;
    char ch;
    while (pid_ > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(fds[0]);
    // An early exit without output or a failed spawn leaves line empty, and ready() stays false.
    ready_ = line.rfind("listening", 0) == 0;
  }
  ~UnixFake() {
    // The guard matters: kill with -1 would signal every process the user may reach. waitpid then
    // reaps the child, so it is gone before the destructor returns.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(SessletUnixTest, RequestsGoOverTheSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("sesslet-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string socket = (dir / "web.sock").string();
  {
    // Lives in an inner block, so its destructor stops the process before the directory is
    // removed.
    UnixFake fake(socket);
    ASSERT_TRUE(fake.ready());
    NAS n = New("unix://" + socket, false);
    EXPECT_EQ(n.BaseURL, "unix://" + socket);
    // No state is set here, so this account and the hostname "fakenas" are the fake's own
    // defaults.
    ASSERT_EQ(rt::RunSync(n.Login("admin", "admin")), nullptr);
    EXPECT_EQ(n.Username, "admin");
    EXPECT_TRUE(n.IsAdmin);
    EXPECT_EQ(n.Hostname, "fakenas");
    NAS check = New("unix://" + socket, false);
    check.SID = n.SID;
    EXPECT_EQ(rt::RunSync(check.Refresh()), nullptr);
    EXPECT_EQ(rt::RunSync(n.Revoke()), nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sesslet
