// `tessel daemon` as an MCP client meets it: the listeners come up on the
// ports stored in tessel.db, a held port is retried until it is free, and the
// daemon stops cleanly. And as the NAS's web interface meets it: the
// management REST API on the unix socket, logged in through the fake NAS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/settings.h"
#include "tests/doubles/doubles.h"
#include "tests/support/ports.h"
#include "tests/e2e/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a loaded CI machine running sanitizer builds.
constexpr auto kStartWait = 120s;
constexpr auto kExitWait = 60s;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using support::PortHolder;

// Whether something other than us could bind TCP port 8088 on all addresses
// (the development runtime's management listener).
bool DevPortFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(8088);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int Status(const std::string& scheme, int port, const std::string& path, const std::string& method = "GET") {
  httpclient::Request req;
  req.method = method;
  req.url = scheme + "://127.0.0.1:" + std::to_string(port) + path;
  req.connect_timeout = 5s;
  req.timeout = 10s;
  req.tls.verify_peer = false;
  req.tls.verify_host = false;
  if (method == "POST") {
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  }
  auto res = httpclient::Do(req);
  return res.ok() ? res.response->status : 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(e2e::TesselBinary())) << e2e::TesselBinary();
    fs::create_directories(work_ / "sysroot/var/run");
  }

  void TearDown() override {
    if (pid_ > 0 && ::kill(pid_, 0) == 0) {
      ::kill(-pid_, SIGKILL);
      e2e::Wait(pid_, 10s);
    }
  }

  void StoreSettings(const repo::Settings& s) {
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(work_ / "tessel.db", &err);
    ASSERT_TRUE(r) << (err ? err->Message() : "");
    ASSERT_EQ(r->UpdateConfig(repo::kSettingsKey, repo::SettingsJSON(s).dump()), nullptr);
  }

  std::string Log() const { return e2e::ReadFile(work_ / "daemon.err"); }

  // Starts `tessel daemon` in the development runtime and waits until every
  // service has started. Port 8088 is shared with any other daemon that a
  // parallel test runs in that runtime: wait for it, and start again when
  // another one took it first.
  void StartDaemon() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_TRUE(e2e::Eventually(DevPortFree, kStartWait)) << "port 8088 stays taken";
      pid_ = e2e::Start(e2e::TesselBinary(),
                        e2e::Launch{{"daemon", "--loglevel", "info", "--runtime", "development", "--listen",
                                     work_ / "tessel.sock"},
                                    work_.path(),
                                    // The NAS sessions of tool calls and of the NAS
                                    // user listing log in as the fake NAS's admin.
                                    {{"TESSEL_SYSROOT", work_ / "sysroot"},
                                     {"NAS_URL", nas_url_},
                                     {"NAS_PASSWORD", "admin"}},
                                    work_ / "daemon.out",
                                    work_ / "daemon.err"});
      e2e::Eventually([&] { return Contains(Log(), "service started ChronelManager") || e2e::HasEnded(pid_); },
                      kStartWait);
      if (Contains(Log(), "service started ChronelManager")) return;
      ASSERT_TRUE(e2e::HasEnded(pid_)) << Log();
      ASSERT_TRUE(Contains(Log(), "listen (TCP)")) << Log();
      e2e::Wait(pid_, kExitWait);
      pid_ = -1;
    }
    FAIL() << "the daemon never got port 8088";
  }

  void StopDaemon() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    auto status = e2e::Wait(pid_, kExitWait);
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop\n" << Log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Log();
    pid_ = -1;
  }

  // One exchange with the management server on the daemon's unix socket.
  httpclient::Response Manage(const std::string& method, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = "http://localhost" + path;
    req.unix_socket = work_ / "tessel.sock";
    req.headers = std::move(headers);
    req.body = body;
    req.connect_timeout = 5s;
    req.timeout = 60s;
    auto res = httpclient::Do(req);
    return res.ok() ? *res.response : httpclient::Response{};
  }

  e2e::TempDir work_;
  std::string nas_url_ = "http://127.0.0.1:9";  // nothing listens there
  pid_t pid_ = -1;
};

TEST_F(DaemonTest, ServesBothListenersOnTheStoredPorts) {
  repo::Settings s;
  s.HttpPort = support::ReservePort();
  s.HttpLocalhostOnly = true;
  s.HttpsPort = support::ReservePort();
  s.HttpsLocalhostOnly = true;
  StoreSettings(s);
  StartDaemon();

  EXPECT_TRUE(e2e::Eventually([&] { return Status("http", s.HttpPort, "/tessel-healthz") == 204; }, kStartWait))
      << Log();
  // /mcp is served on both (the answer itself belongs to the MCP routes).
  EXPECT_NE(Status("http", s.HttpPort, "/mcp", "POST"), 0);
  EXPECT_TRUE(e2e::Eventually([&] { return Status("https", s.HttpsPort, "/tessel-healthz") == 204; }, kStartWait))
      << Log();
  EXPECT_NE(Status("https", s.HttpsPort, "/mcp", "POST"), 0);

  // What the management service keeps in its working folder.
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "tessel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_regular_file(work_ / "certs/ca.cert"));
  EXPECT_TRUE(fs::is_regular_file(work_ / "certs/TESSEL Server.cert"));

  StopDaemon();
  EXPECT_EQ(Status("http", s.HttpPort, "/tessel-healthz"), 0);
  EXPECT_TRUE(Contains(Log(), "service stopped TESSELManager")) << Log();
  EXPECT_TRUE(Contains(Log(), "bye bye")) << Log();
}

TEST_F(DaemonTest, HeldPortIsRetriedUntilFree) {
  PortHolder held;
  ASSERT_TRUE(held.held());
  repo::Settings s;
  s.HttpPort = held.port();
  s.HttpLocalhostOnly = true;
  s.HttpsPort = support::ReservePort();
  s.HttpsLocalhostOnly = true;
  StoreSettings(s);
  StartDaemon();

  EXPECT_TRUE(e2e::Eventually([&] { return Status("https", s.HttpsPort, "/tessel-healthz") == 204; }, kStartWait))
      << Log();
  EXPECT_TRUE(e2e::Eventually([&] { return Contains(Log(), "Retrying to start mcp http server..."); }, kStartWait))
      << Log();
  EXPECT_TRUE(Contains(Log(), "Failed to start mcp http server: ")) << Log();
  held.Release();
  EXPECT_TRUE(e2e::Eventually([&] { return Status("http", s.HttpPort, "/tessel-healthz") == 204; }, kStartWait))
      << Log();
  StopDaemon();
}

TEST_F(DaemonTest, ManagementApiCreatesAndListsCredentials) {
  doubles::FakeNasProcess nas;
  ASSERT_EQ(nas.Start(), "");
  nas_url_ = nas.BaseURL();
  repo::Settings s;
  s.HttpPort = support::ReservePort();
  s.HttpLocalhostOnly = true;
  s.HttpsPort = support::ReservePort();
  s.HttpsLocalhostOnly = true;
  StoreSettings(s);
  StartDaemon();
  ASSERT_TRUE(e2e::Eventually([&] { return Manage("GET", "/api/_/health").status == 200; }, kStartWait)) << Log();

  const std::vector<std::pair<std::string, std::string>> admin = {{"NAS_PASSWORD", "admin"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const Case& c : {Case{"administrator by password", admin, 200}, Case{"no credentials", {}, 401},
                        Case{"unknown session", {{"NAS_SID", "no-such-session"}}, 401}}) {
    SCOPED_TRACE(c.name);
    auto r = Manage("GET", "/api/v1/certificates", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }

  auto headers = admin;
  headers.emplace_back("Content-Type", "application/json");
  auto created = Manage("POST", "/api/v1/certificates", headers,
                        R"({"type":"secret","permissions":["files","nasstatus"],"description":"e2e client"})");
  ASSERT_EQ(created.status, 200) << created.body << "\n" << Log();
  const std::string name = nlohmann::json::parse(created.body).at("data").get<std::string>();
  EXPECT_TRUE(name.starts_with("client-admin-")) << name;

  auto listed = Manage("GET", "/api/v1/certificates", admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto list = nlohmann::json::parse(listed.body).at("data");
  ASSERT_TRUE(list.is_array()) << listed.body;
  int found = 0;
  for (const auto& cert : list) {
    if (cert.value("name", "") != name) continue;
    ++found;
    EXPECT_EQ(cert.value("description", ""), "e2e client") << cert.dump();
  }
  EXPECT_EQ(found, 1) << listed.body;
  // The credential's own route hands out the secret; the listing never does.
  auto fetched = Manage("GET", "/api/v1/certificates/" + name, admin);
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  const std::string secret = nlohmann::json::parse(fetched.body).at("data").value("secret", "");
  ASSERT_FALSE(secret.empty()) << fetched.body;
  EXPECT_FALSE(Contains(listed.body, secret)) << listed.body;

  // The other routes of the group are mounted behind the same login.
  fs::create_directories(work_ / "sysroot/etc");
  e2e::WriteFile(work_ / "sysroot/etc/model.conf", "[System Model]\nModel Name = FAKE-4BAY\n");
  struct Route {
    const char* method;
    const char* path;
    const char* content_type;
    const char* has;
  };
  const Route routes[] = {
      {"GET", "/api/v1/system", "application/json", "\"bundlo\""},
      {"GET", "/api/v1/settings", "application/json", "\"certCommonName\":\"TESSEL Server\""},
      {"GET", "/api/v1/statistics", "application/json", "\"providersName\""},
      {"PUT", "/api/v1/statistics/reset", "application/json", "\"ok\""},
      {"GET", "/api/v1/nas/users", "application/json", "\"name\":\"admin\""},
      {"GET", "/api/v1/diagnostic-report", "application/zip", "model.conf"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    auto got = Manage(r.method, r.path, admin);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(Contains(got.Header("Content-Type"), r.content_type)) << got.Header("Content-Type");
    EXPECT_TRUE(Contains(got.body, r.has)) << got.body.substr(0, 300);
  }

  // A password changed on the NAS, which keeps the sessions it opened: in
  // this runtime the NAS is not this host, so the old password is refused
  // from the next request on.
  nlohmann::json state = nas.State();
  for (auto& u : state["users"]) {
    if (u["name"] == "admin") u["password"] = "changed";
  }
  ASSERT_TRUE(nas.SetState(state));
  for (const Case& c : {Case{"old password", admin, 401}, Case{"new password", {{"NAS_PASSWORD", "changed"}}, 200}}) {
    SCOPED_TRACE(c.name);
    auto r = Manage("GET", "/api/v1/settings", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  for (auto& u : state["users"]) {
    if (u["name"] == "admin") u["password"] = "admin";
  }
  ASSERT_TRUE(nas.SetState(state));

  // A burst of MCP requests with the new secret, then a stop: the last use
  // reaches the store, in whole seconds, by the time the daemon has ended.
  const auto burst_start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 20; ++i) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(s.HttpPort) + "/mcp";
    req.headers = {{"Authorization", "Bearer " + secret},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
    req.timeout = 30s;
    auto res = httpclient::Do(req);
    ASSERT_TRUE(res.ok() && res.response->status == 200) << (res.ok() ? res.response->body : res.error->message);
  }
  const auto burst_end = std::chrono::system_clock::now();
  StopDaemon();
  errors::ErrorPtr err;
  auto store = repo::OpenRepo(work_ / "tessel.db", &err);
  ASSERT_TRUE(store) << (err ? err->Message() : "");
  tesselmodels::Certificate stored;
  ASSERT_EQ(store->GetCertificate(name, &stored), nullptr);
  EXPECT_GE(stored.LastUsedAt, burst_start);
  EXPECT_LE(stored.LastUsedAt, burst_end);
  EXPECT_EQ(stored.LastUsedAt, std::chrono::floor<std::chrono::seconds>(stored.LastUsedAt));
}

}  // namespace
