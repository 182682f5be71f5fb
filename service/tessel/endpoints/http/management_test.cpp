// The settings, certificate upload, statistics, system, report and NAS user
// routes over a real unix-socket server, in front of a real management
// service (its listeners on loopback ports, its restarts and health probe),
// behind the real management authentication with the fake NAS answering
// the logins and the user listing.
#include "service/tessel/endpoints/http/management.h"

#include "config/config.h"
#include "pkg/middleware/middleware.h"
#include "pkg/sqlite/sqlite.h"
#include "pkg/web/server.h"
#include "tests/support/web.h"
#include "service/chronel/manager.h"
#include "service/tessel/certs/pem.h"
#include "tests/support/certs.h"
#include "service/tessel/repo/repo.h"
#include "tests/support/routetest.h"
#include "tests/doubles/doubles.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace tesselapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


using support::PortHolder;
using testing::ErrorBody;
using testing::ReadFile;
using testing::RouteEnvironment;
using testing::Shell;
using testing::WriteFile;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RouteEnvironment);

using support::Eventually;

// The health window's clock: a second passes in a twentieth of one, so a
// listener that is merely slow to bind still gets its chance, and a window
// that never succeeds closes in about a second. Sleep can be held at a gate.
class FastClock final : public rt::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + std::chrono::nanoseconds(advanced_.load());
  }
  boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) override {
    sleeping_ = true;
    while (held_) co_await rt::Sleep(5ms);
    co_await rt::Sleep(d / 20);
    advanced_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  std::chrono::steady_clock::duration Slept() const { return std::chrono::nanoseconds(advanced_.load()); }
  void Hold() { held_ = true; }
  void Release() { held_ = false; }
  bool Sleeping() const { return sleeping_; }

 private:
  std::atomic<int64_t> advanced_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> sleeping_{false};
};

// The real store whose settings writes can be made to fail.
class SettingsRepo final : public tesselmodels::Repository {
 public:
  explicit SettingsRepo(std::unique_ptr<tesselmodels::Repository> real) : real_(std::move(real)) {}
  std::atomic<bool> failWrites{false};

  errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) override {
    return failWrites ? errors::New("disk I/O error") : real_->UpdateConfig(key, value);
  }
  errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) override {
    return real_->ReadConfig(key, value);
  }
  errors::ErrorPtr CreateCertificate(const tesselmodels::Certificate& c) override {
    return real_->CreateCertificate(c);
  }
  errors::ErrorPtr DeleteCertificate(const std::string& name) override { return real_->DeleteCertificate(name); }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    return real_->GetUserPermissions(key, byName);
  }
  errors::ErrorPtr ListCertificates(std::vector<tesselmodels::Certificate>* out) override {
    return real_->ListCertificates(out);
  }
  errors::ErrorPtr UpdateCertificate(const std::string& name, const tesselmodels::Certificate& c) override {
    return real_->UpdateCertificate(name, c);
  }
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) override {
    return real_->UpdateLastUsedAt(key, byName, t);
  }
  errors::ErrorPtr GetCertificate(const std::string& name, tesselmodels::Certificate* out) override {
    return real_->GetCertificate(name, out);
  }
  errors::ErrorPtr GetCertificateByDescription(const std::string& d, const std::string& e,
                                               tesselmodels::Certificate* out) override {
    return real_->GetCertificateByDescription(d, e, out);
  }

 private:
  std::unique_ptr<tesselmodels::Repository> real_;
};

class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::current_path().string() + "/m" + std::to_string(++n);
    fs::create_directories(root_);
  }

  // Stores the settings, then builds and starts the management service and
  // the routes in front of it.
  void Start(const tessel::Settings& s) {
    clock_ = std::make_shared<FastClock>();
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(root_ + "/tessel.db", &err);
    ASSERT_TRUE(r) << err->Message();
    ASSERT_EQ(r->UpdateConfig(repo::kSettingsKey, repo::SettingsJSON(s).dump()), nullptr);
    auto store = std::make_unique<SettingsRepo>(std::move(r));
    store_ = store.get();
    tessel::Options o;
    o.root = root_;
    o.repo = std::move(store);
    o.retryInterval = 1s;
    o.probeTimeout = 100ms;
    o.grpc = false;
    o.server.sysmonDB = root_ + "/zuveve-sysmon.db";
    o.server.statistics.path = root_ + "/statistics.json";
    o.server.blacklistPath = root_ + "/zuveve-blacklist.json";
    o.newServer = [this, server = o.server](tesselmodels::TesselNasAdapter& adapter) {
      ++servers_;
      return zuveve::New(adapter, server);
    };
    manager_ = tessel::NewManager(std::move(o));
    ASSERT_EQ(manager_->Start(), nullptr);

    engine_ = std::make_unique<web::Engine>();
    engine_->Use(middleware::Recovery());
    web::RouterGroup v1 = engine_->Group("/api/v1");
    RegisterManagementRoutes(v1, ManagementDeps{.manager = manager_, .clock = clock_, .nasService = {}, .root = root_});
    sock_ = root_ + "/mgmt.sock";
    server_ = std::make_unique<web::Server>(*engine_);
    server_->ListenUnix(sock_);
  }

  void TearDown() override { Stop(); }

  void Stop() {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 20s));
    }
    server_.reset();
    if (manager_) manager_->Stop(std::chrono::steady_clock::now() + 10s);
    manager_.reset();
  }

  static tessel::Settings Loopback(int http, int https) {
    tessel::Settings s;
    s.HttpPort = http;
    s.HttpLocalhostOnly = true;
    s.HttpsPort = https;
    s.HttpsLocalhostOnly = true;
    return s;
  }

  web::testing::ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                                    web::Headers h = {}) {
    if (!h.Has("Cookie") && !h.Has("NAS_PASSWORD")) h.Set("Cookie", "NAS_SID=sid-admin");
    if (!body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", "application/json");
    return web::testing::DoUnix(sock_, method, target, body, h);
  }
  static json Body(const web::testing::ClientResponse& r) { return json::parse(r.body, nullptr, false); }

  tessel::Settings Stored() { return manager_->GetSettings(); }

  // Sends `moved` on a thread of its own and returns once the change waits
  // inside its health window, the clock held; join the thread for *reply.
  std::thread ChangeIntoTheWindow(const tessel::Settings& moved, web::testing::ClientResponse* reply) {
    clock_->Hold();
    std::thread caller([this, moved, reply] { *reply = Call("PUT", "/api/v1/settings", repo::SettingsJSON(moved).dump()); });
    EXPECT_TRUE(Eventually([&] { return clock_->Sleeping(); }));
    return caller;
  }

  // The events of the process's event log whose text is `text`.
  static size_t EventsWith(const std::string& text) {
    chronel::ListLogOption opt;
    opt.content = text;
    chronel::ListResult events = chronel::GetLogManager()->ListLogs(opt);
    EXPECT_EQ(events.err, nullptr);
    return events.logs.size();
  }

  std::string root_;
  std::shared_ptr<FastClock> clock_;
  std::atomic<int> servers_{0};
  std::shared_ptr<tessel::TESSELManager> manager_;
  SettingsRepo* store_ = nullptr;  // owned by manager_
  std::unique_ptr<web::Engine> engine_;
  std::string sock_;
  std::unique_ptr<web::Server> server_;
};

// --- settings

TEST_F(ManagementTest, SettingsRefusalsStoreNothing) {
  const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
  Start(before);
  const size_t events = EventsWith("MCP Server settings updated");  // the log outlives a test
  const int p = before.HttpPort, q = before.HttpsPort;
  auto body = [](bool http, int hp, bool https, int sp) {
    return json{{"enableHttp", http}, {"httpPort", hp}, {"httpLocalhostOnly", true},
                {"enableHttps", https}, {"httpsPort", sp}, {"httpsLocalhostOnly", true}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string message;  // the whole message, or its start when ending in "..."
  };
  const Case cases[] = {
      {"HTTP port 0", body(true, 0, true, q), 10003, "Port settings are invalid.: invalid HTTP port"},
      {"HTTP port 65536", body(true, 65536, true, q), 10003, "Port settings are invalid.: invalid HTTP port"},
      {"HTTPS port 0, HTTPS off", body(true, p, false, 0), 10003, "Port settings are invalid.: invalid HTTPS port"},
      {"HTTPS port 65536", body(true, p, true, 65536), 10003, "Port settings are invalid.: invalid HTTPS port"},
      {"equal ports, both on", body(true, p, true, p), 10003,
       "Port settings are invalid.: HTTP and HTTPS ports cannot be the same"},
      {"no port at all", "{}", 10003, "Port settings are invalid.: invalid HTTP port"},
      // Whole numbers past 32 bits are ports out of range, not a bad body.
      {"HTTP port 2^32", R"({"enableHttp":true,"httpPort":4294967296,"httpsPort":8443})", 10003,
       "Port settings are invalid.: invalid HTTP port"},
      {"HTTPS port -2^32", R"({"httpPort":8442,"httpsPort":-4294967296})", 10003,
       "Port settings are invalid.: invalid HTTPS port"},
      // Past 32 bits by a port's worth: the low bits alone would pass.
      {"HTTP port 2^32 + 8442", R"({"enableHttp":true,"httpPort":4294975738,"httpsPort":8443})", 10003,
       "Port settings are invalid.: invalid HTTP port"},
      {"HTTPS port 2^32 + 8443, HTTPS off", R"({"enableHttp":true,"httpPort":8442,"httpsPort":4294975739})", 10003,
       "Port settings are invalid.: invalid HTTPS port"},
      {"not JSON", "enableHttp=true", 400, "bad parameter: invalid settings format: ..."},
      {"not an object", "[8442]", 400, "bad parameter: invalid settings format: ..."},
      {"port as text", R"({"httpPort":"8442","httpsPort":8443})", 400, "bad parameter: invalid settings format: ..."},
      {"fractional port", R"({"httpPort":8442.5,"httpsPort":8443})", 400,
       "bad parameter: invalid settings format: ..."},
  };
  const int servers = servers_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("PUT", "/api/v1/settings", c.body);
    EXPECT_EQ(r.status, 400);
    json got = Body(r);
    EXPECT_EQ(got["error"]["code"], c.code);
    const std::string message = got["error"]["message"].get<std::string>();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(servers_.load(), servers) << "no restart";
  EXPECT_EQ(EventsWith("MCP Server settings updated"), events);
}

// Accepted changes are stored, restart the MCP server, and pass the probe
// once the moved listener answers.
TEST_F(ManagementTest, SettingsChangesAreStoredAndProbed) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  const size_t events = EventsWith("MCP Server settings updated");
  const int shared = support::ReservePort();
  struct Case {
    const char* name;
    json body;
    tessel::Settings want;
  };
  tessel::Settings equalPorts = Loopback(shared, shared);
  equalPorts.EnableHttps = false;
  tessel::Settings noHttps = Loopback(support::ReservePort(), shared);
  noHttps.EnableHttps = false;
  noHttps.HttpsLocalhostOnly = false;
  const Case cases[] = {
      {"equal ports with HTTPS off",
       {{"enableHttp", true}, {"httpPort", shared}, {"httpLocalhostOnly", true},
        {"enableHttps", false}, {"httpsPort", shared}, {"httpsLocalhostOnly", true}},
       equalPorts},
      {"a body without enableHttps switches HTTPS off",
       {{"enableHttp", true}, {"httpPort", noHttps.HttpPort}, {"httpLocalhostOnly", true}, {"httpsPort", shared}},
       noHttps},
  };
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int servers = servers_;
    auto r = Call("PUT", "/api/v1/settings", c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json want = repo::SettingsJSON(c.want);
    json data = Body(r)["data"];
    for (auto& [k, v] : want.items()) EXPECT_EQ(data[k], v) << k;
    EXPECT_EQ(data["certCommonName"], "TESSEL Server");
    EXPECT_EQ(data["certIssuer"], "TESSEL CA");
    EXPECT_TRUE(std::regex_match(data["certNotAfter"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << data["certNotAfter"];
    EXPECT_EQ(Stored(), c.want);
    EXPECT_EQ(servers_.load(), servers + 1) << "one restart, no revert";
    EXPECT_EQ(EventsWith("MCP Server settings updated"), events + ++done);
    EXPECT_EQ(Body(Call("GET", "/api/v1/settings"))["data"], data);
  }
}

// Only a transport or a port change is probed: with HTTP on a port that
// another program holds, a probe would fail and revert; toggling the
// localhost-only flag restarts and keeps the change.
TEST_F(ManagementTest, LocalhostOnlyToggleRestartsWithoutAProbe) {
  PortHolder held;
  tessel::Settings s = Loopback(held.port(), support::ReservePort());
  s.EnableHttps = false;
  Start(s);
  const int servers = servers_;
  tessel::Settings toggled = s;
  toggled.HttpLocalhostOnly = false;
  auto r = Call("PUT", "/api/v1/settings", repo::SettingsJSON(toggled).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Stored(), toggled);
  EXPECT_EQ(servers_.load(), servers + 1) << "restarted";
  EXPECT_EQ(clock_->Slept(), std::chrono::steady_clock::duration::zero()) << "no health window";
}

// A move to a port that another socket holds is probed for the whole
// window, then undone: the old settings are stored and serve again.
TEST_F(ManagementTest, MoveToAHeldPortRevertsAfterTheWindow) {
  struct Case {
    const char* name;
    bool https;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"HTTP", false, 10001, "HTTP port is already in use."},
      {"HTTPS", true, 10002, "HTTPS port is already in use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
    Start(before);
    const size_t events = EventsWith("MCP Server settings updated");
    const int servers = servers_;
    PortHolder held;
    tessel::Settings moved = before;
    (c.https ? moved.HttpsPort : moved.HttpPort) = held.port();
    auto r = Call("PUT", "/api/v1/settings", repo::SettingsJSON(moved).dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), ErrorBody(c.code, c.message));
    EXPECT_EQ(clock_->Slept(), tesselapi::kHealthWindow) << "probed until the window closed";
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(Body(Call("GET", "/api/v1/settings"))["data"]["httpsPort"], before.HttpsPort);
    EXPECT_EQ(servers_.load(), servers + 2) << "restarted for the change and for the revert";
    EXPECT_TRUE(Eventually([&] { return manager_->Healthz() == nullptr; })) << "the old listeners serve again";
    EXPECT_EQ(EventsWith("MCP Server settings updated"), events) << "no event";
    Stop();
  }
}

// The revert does not depend on the caller: when the request's connection
// is torn down during the window, the change still runs to its end.
TEST_F(ManagementTest, RevertHappensWhenTheCallerGoesAway) {
  const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
  Start(before);
  PortHolder held;
  tessel::Settings moved = before;
  moved.HttpPort = held.port();
  clock_->Hold();
  std::thread caller([&] {
    try {
      (void)Call("PUT", "/api/v1/settings", repo::SettingsJSON(moved).dump());
    } catch (const std::exception&) {
      // The connection is closed under it: expected.
    }
  });
  ASSERT_TRUE(Eventually([&] { return clock_->Sleeping(); }));
  EXPECT_EQ(Stored(), moved) << "stored, and the window is open";
  // Shutting the server down closes the connection and cancels its handler.
  server_->Shutdown(std::chrono::steady_clock::now());
  caller.join();
  clock_->Release();
  EXPECT_TRUE(Eventually([&] { return Stored() == before; })) << "reverted";
}

// A daemon that stops inside the window does not keep settings that were
// never proven: the stop stores the old ones again and the change ends at
// once with an error.
TEST_F(ManagementTest, StopInsideTheWindowStoresTheOldSettings) {
  const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
  Start(before);
  PortHolder held;
  tessel::Settings moved = before;
  moved.HttpPort = held.port();
  web::testing::ClientResponse r;
  std::thread caller = ChangeIntoTheWindow(moved, &r);
  EXPECT_EQ(Stored(), moved) << "stored, and the window is open";
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
  tesselapi::RevertUnprovenSettings(manager_);
  EXPECT_EQ(Stored(), before);
  clock_->Release();
  caller.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), ErrorBody(50000, "internal error: failed to update settings: the daemon stopped before the new "
                                      "listeners answered"));
  EXPECT_LT(clock_->Slept(), tesselapi::kHealthWindow) << "the window ended with the stop";
  EXPECT_EQ(Stored(), before);
  tesselapi::RevertUnprovenSettings(manager_);  // no change is open: nothing happens
  EXPECT_EQ(Stored(), before);
  // A change sent after the stop (one that waited behind the other, say)
  // stores nothing.
  r = Call("PUT", "/api/v1/settings", repo::SettingsJSON(moved).dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), ErrorBody(50000, "internal error: failed to update settings: the daemon is stopping"));
  EXPECT_EQ(Stored(), before);
}

// A revert that cannot be stored is logged and named in the reply; the
// stored value is the change, which passed validation.
TEST_F(ManagementTest, AFailedRevertIsNamedInTheReply) {
  const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
  Start(before);
  PortHolder held;
  tessel::Settings moved = before;
  moved.HttpPort = held.port();
  web::testing::ClientResponse r;
  std::thread caller = ChangeIntoTheWindow(moved, &r);
  store_->failWrites = true;
  clock_->Release();
  caller.join();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r), ErrorBody(10001, "HTTP port is already in use.: failed to revert settings: disk I/O error"));
  EXPECT_EQ(Stored(), moved);
}

// A second change sent inside the first's health window waits for it: both
// moves fail and are undone, and the settings stored at the end are the
// ones from before either (the second would otherwise go back to the
// first's move, its window ending after the first's).
TEST_F(ManagementTest, OverlappingChangesBothGoBack) {
  const tessel::Settings before = Loopback(support::ReservePort(), support::ReservePort());
  Start(before);
  PortHolder held_a;
  PortHolder held_b;
  tessel::Settings a = before;
  a.HttpPort = held_a.port();
  tessel::Settings b = before;
  b.HttpPort = held_b.port();
  clock_->Hold();
  web::testing::ClientResponse ra, rb;
  std::thread first([&] { ra = Call("PUT", "/api/v1/settings", repo::SettingsJSON(a).dump()); });
  ASSERT_TRUE(Eventually([&] { return clock_->Sleeping(); }));
  // Part of the first window passes before the second change arrives.
  clock_->Release();
  ASSERT_TRUE(Eventually([&] { return clock_->Slept() >= 5s; }));
  clock_->Hold();
  std::thread second([&] { rb = Call("PUT", "/api/v1/settings", repo::SettingsJSON(b).dump()); });
  std::this_thread::sleep_for(300ms);  // the second change has arrived
  clock_->Release();
  first.join();
  second.join();
  EXPECT_EQ(ra.status, 400) << ra.body;
  EXPECT_EQ(rb.status, 400) << rb.body;
  EXPECT_EQ(Stored(), before);
}

TEST_F(ManagementTest, GetSettingsWithoutServerCertificate) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  fs::remove(root_ + "/certs/TESSEL Server.cert");
  auto r = Call("GET", "/api/v1/settings");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Body(r)["error"]["message"].get<std::string>().starts_with(
      "internal error: failed to read server certificate: "))
      << r.body;
}

// The end of validity of whatever certificate sits in the file, the far
// future and the past before 1970 included.
TEST_F(ManagementTest, CertificateEndOfValidityAsStored) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  struct Case {
    const char* notAfter;  // as the certificate encodes it
    const char* want;
  };
  const Case cases[] = {
      {"99991231235959Z", "9999-12-31T23:59:59Z"},  // no well-defined end
      {"23550706204645Z", "2355-07-06T20:46:45Z"},
      {"20380119031408Z", "2038-01-19T03:14:08Z"},
      {"20240229120000Z", "2024-02-29T12:00:00Z"},
      {"491231235959Z", "2049-12-31T23:59:59Z"},
      {"500101000000Z", "1950-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notAfter);
    support::CertParams params;
    params.cn = "TESSEL Server";
    support::KeyCert kc = support::MakeCert(params);
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(kc.cert.get()), c.notAfter), 1);
    ASSERT_GT(X509_sign(kc.cert.get(), kc.key.get(), EVP_sha256()), 0);
    WriteFile(root_ + "/certs/TESSEL Server.cert", kc.CertPem());
    auto r = Call("GET", "/api/v1/settings");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["data"]["certNotAfter"], std::string(c.want));
  }
}

// --- server certificate

std::string Multipart(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [field, data] : files) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + field +
            ".pem\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

TEST_F(ManagementTest, ServerCertificateUpload) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  const size_t events = EventsWith("MCP Server scertificate and key updated");  // the log outlives a test
  support::KeyPtr key = support::NewKey(), other = support::NewKey();
  const std::string certPEM = support::SelfSignedPEM(key.get(), "nas.example");
  const std::string keyPEM = tesselcerts::EncodePEM("EC PRIVATE KEY", support::TraditionalDer(key.get()));
  const std::string otherPEM = tesselcerts::EncodePEM("EC PRIVATE KEY", support::TraditionalDer(other.get()));
  const std::string certPath = root_ + "/certs/TESSEL Server.cert", keyPath = root_ + "/certs/TESSEL Server.key";
  const std::string oldCert = ReadFile(certPath), oldKey = ReadFile(keyPath);
  web::Headers multipart;
  multipart.Set("Content-Type", "multipart/form-data; boundary=XyZ");

  struct Case {
    const char* name;
    std::string body;
    web::Headers headers;
    int status;
    std::string message;  // start of the message
  };
  const Case cases[] = {
      {"no certificate part", Multipart({{"key", keyPEM}}), multipart, 400,
       "bad parameter: invalid certificate file: http: no such file"},
      {"no key part", Multipart({{"certificate", certPEM}}), multipart, 400,
       "bad parameter: invalid key file: http: no such file"},
      {"broken multipart body", "--XyZ\r\nno end", multipart, 400, "bad parameter: invalid certificate file: "},
      {"certificate not PEM", Multipart({{"certificate", "not a certificate"}, {"key", keyPEM}}), multipart, 500,
       "internal error: failed to update server certificate and key: invalid certificate"},
      {"key not PEM", Multipart({{"certificate", certPEM}, {"key", "not a key"}}), multipart, 500,
       "internal error: failed to update server certificate and key: invalid private key"},
      {"key of another certificate", Multipart({{"certificate", certPEM}, {"key", otherPEM}}), multipart, 500,
       "internal error: failed to update server certificate and key: invalid private key"},
  };
  const int servers = servers_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Headers h = c.headers;
    h.Set("Cookie", "NAS_SID=sid-admin");
    auto r = Call("PUT", "/api/v1/settings/server-certificate", c.body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Body(r)["error"]["message"].get<std::string>().starts_with(c.message)) << r.body;
    EXPECT_EQ(ReadFile(certPath), oldCert);
    EXPECT_EQ(ReadFile(keyPath), oldKey);
    EXPECT_FALSE(fs::exists(certPath + ".bak")) << "nothing written";
  }
  EXPECT_EQ(servers_.load(), servers) << "no restart";
  EXPECT_EQ(EventsWith("MCP Server scertificate and key updated"), events);

  web::Headers h = multipart;
  h.Set("Cookie", "NAS_SID=sid-admin");
  const std::string upload = Multipart({{"certificate", certPEM}, {"key", keyPEM}});
  auto r = Call("PUT", "/api/v1/settings/server-certificate", upload, h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"data", "Server certificate and key updated successfully"}}));
  EXPECT_EQ(ReadFile(certPath), certPEM);
  EXPECT_EQ(ReadFile(keyPath), keyPEM);
  EXPECT_EQ(ReadFile(certPath + ".bak"), oldCert);
  EXPECT_EQ(servers_.load(), servers + 1) << "restarted, no probe";
  EXPECT_EQ(clock_->Slept(), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(EventsWith("MCP Server scertificate and key updated"), events + 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/settings"))["data"]["certCommonName"], "nas.example");
}

// --- statistics, system, access

TEST_F(ManagementTest, StatisticsAndSystem) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  auto r = Call("GET", "/api/v1/statistics");
  ASSERT_EQ(r.status, 200) << r.body;
  json data = Body(r)["data"];
  for (const char* key : {"providersName", "toolsCount", "counts", "errorCounts", "latency50", "latency90",
                          "latency95"}) {
    EXPECT_TRUE(data.contains(key)) << key;
  }
  for (const auto& name : data["providersName"]) EXPECT_EQ(data["counts"][name.get<std::string>()].size(), 24u);

  r = Call("PUT", "/api/v1/statistics/reset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json({{"data", "ok"}}));
  EXPECT_TRUE(fs::exists(root_ + "/statistics.json")) << "a reset stores the file at once";

  const config::Build& build = config::GetConfig().Build;
  r = Call("GET", "/api/v1/system");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json({{"data", {{"bundlo", build.Version}, {"date", build.Date}}}}).dump());
}

TEST_F(ManagementTest, EveryRouteNeedsAnAdministrator) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/system"},        {"GET", "/api/v1/diagnostic-report"}, {"GET", "/api/v1/nas/users"},
      {"GET", "/api/v1/statistics"},    {"PUT", "/api/v1/statistics/reset"},  {"GET", "/api/v1/settings"},
      {"PUT", "/api/v1/settings"},      {"PUT", "/api/v1/settings/server-certificate"},
  };
  const int servers = servers_;
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    web::Headers bob;
    bob.Set("Cookie", "NAS_SID=sid-bob");
    auto r = Call(method, path, "", bob);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r), ErrorBody(403, "no permission: not admin"));
  }
  EXPECT_EQ(servers_.load(), servers);
}

// --- NAS users

TEST_F(ManagementTest, NasUsersThroughTheCallersSession) {
  Start(Loopback(support::ReservePort(), support::ReservePort()));
  struct Case {
    const char* name;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"session login", "Cookie", "NAS_SID=sid-admin"},
      {"NAS_PASSWORD login", "NAS_PASSWORD", "adminpw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Headers h;
    h.Set(c.header, c.value);
    auto r = Call("GET", "/api/v1/nas/users", "", h);
    ASSERT_EQ(r.status, 200) << r.body;
    json users = Body(r)["data"];
    ASSERT_TRUE(users.is_array()) << r.body;
    std::map<std::string, bool> admin;
    for (const auto& u : users) {
      EXPECT_EQ(u.size(), 4u) << u;
      admin[u["name"].get<std::string>()] = u["is_admin"].get<bool>();
    }
    EXPECT_EQ(admin, (std::map<std::string, bool>{{"admin", true}, {"bob", false}}));
  }
}

// --- diagnostic report

class ReportTest : public ManagementTest {
 protected:
  // The daemon's files and the NAS files of a report, with a credential of
  // each kind in the store.
  void Prepare(bool modelConf) {
    Start(Loopback(support::ReservePort(), support::ReservePort()));
    tesselmodels::CreateSecretOption secret;
    secret.CommonName = "client-admin-1";
    secret.Username = "admin";
    secret.Permissions = {"files"};
    secret.Description = "desk";
    ASSERT_EQ(manager_->CreateSecret(nullptr, secret), nullptr);
    tesselmodels::CreateCertificateOption cert;
    cert.CommonName = "client-admin-2";
    cert.Organization = {"MyOrg"};
    cert.ValidityDays = 1;
    cert.IsClient = true;
    cert.Username = "admin";
    cert.Permissions = {"files"};
    cert.Description = "laptop";
    ASSERT_EQ(manager_->CreateCertificate(nullptr, cert), nullptr);
    std::vector<tesselmodels::Certificate> certs;
    ASSERT_EQ(manager_->ListClientCertificates(&certs), nullptr);
    for (const auto& c : certs) {
      if (!c.Secret.empty()) secret_ = c.Secret;
    }
    ASSERT_EQ(secret_.size(), 64u);

    std::unique_ptr<sqlite::DB> log;
    ASSERT_EQ(sqlite::Open(root_ + "/tessel-log.db", {}, &log), nullptr);
    ASSERT_EQ(log->Exec("CREATE TABLE logs (content text); INSERT INTO logs VALUES ('started');"), nullptr);
    WriteFile(root_ + "/tessel.log", "daemon log\n");
    WriteFile(root_ + "/start-stop.log", "start\n");
    const std::string sys = RouteEnvironment::Sysroot();
    WriteFile(sys + "/etc/config/bundlo.conf", "[tessel]\nVersion = 1.0.0\n");
    WriteFile(sys + "/etc/config/Ostrel.conf", "[System]\nModel = FAKE\n");
    if (modelConf) {
      WriteFile(sys + "/etc/model.conf", "[System Model]\nModel Name = FAKE-4BAY\n");
    } else {
      fs::remove(sys + "/etc/model.conf");
    }
  }

  // Downloads the report into root/report.zip and answers its member names.
  std::vector<std::string> Download() {
    auto r = Call("GET", "/api/v1/diagnostic-report");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
    EXPECT_TRUE(std::regex_match(r.headers.Get("Content-Disposition"),
                                 std::regex(R"(attachment; filename=tessel_diagnostic_report_\d{8}_\d{6}\.zip)")))
        << r.headers.Get("Content-Disposition");
    zip_ = root_ + "/report.zip";
    WriteFile(zip_, r.body);
    int status = -1;
    std::string test = Shell("unzip -t '" + zip_ + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << test;
    std::istringstream names(Shell("unzip -Z1 '" + zip_ + "'"));
    std::vector<std::string> out;
    for (std::string line; std::getline(names, line);) out.push_back(line);
    return out;
  }

  using Table = std::vector<std::vector<std::string>>;
  // Every row of the query on the database at path, as texts.
  static Table Rows(const std::string& path, const std::string& sql) {
    sqlite::OpenOptions ro;
    ro.read_only = true;
    std::unique_ptr<sqlite::DB> db;
    Table out;
    if (auto err = sqlite::Open(path, ro, &db)) {
      ADD_FAILURE() << path << ": " << err->Message();
      return out;
    }
    sqlite::Use rows;
    if (auto err = db->Query(sql, &rows)) {
      ADD_FAILURE() << sql << ": " << err->Message();
      return out;
    }
    while (rows.Step() == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(rows.get()); ++i) row.push_back(rows.ColumnText(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string secret_, zip_;
};

TEST_F(ReportTest, MembersInOrderAndTheStoreWithoutSecrets) {
  Prepare(true);
  EXPECT_EQ(Download(), (std::vector<std::string>{"tessel.db", "tessel-log.db", "tessel.log", "start-stop.log",
                                                 "bundlo.conf", "Ostrel.conf", "model.conf"}));
  const std::string out = root_ + "/unpacked";
  fs::create_directories(out);
  Shell("unzip -q -o '" + zip_ + "' -d '" + out + "'");
  EXPECT_EQ(ReadFile(out + "/tessel.log"), "daemon log\n");
  EXPECT_EQ(ReadFile(out + "/model.conf"), "[System Model]\nModel Name = FAKE-4BAY\n");
  EXPECT_EQ(ReadFile(out + "/tessel.db").find(secret_), std::string::npos) << "no trace of the secret in the file";

  EXPECT_EQ(Rows(out + "/tessel.db", "PRAGMA integrity_check"), Table({{"ok"}}));
  EXPECT_EQ(Rows(out + "/tessel.db", "SELECT `name`, `secret`, `description` FROM `certificates` ORDER BY `name`"),
            Table({{"client-admin-1", "", "desk"}, {"client-admin-2", "", "laptop"}}));
  EXPECT_EQ(Rows(out + "/tessel.db", "SELECT `key` FROM `configs`"), Table({{"settings"}})) << "settings come along";
  EXPECT_EQ(Rows(out + "/tessel-log.db", "SELECT content FROM logs"), Table({{"started"}}));

  // The live store keeps its secret; no snapshot stays behind.
  std::vector<tesselmodels::Certificate> certs;
  ASSERT_EQ(manager_->ListClientCertificates(&certs), nullptr);
  bool kept = false;
  for (const auto& c : certs) kept = kept || c.Secret == secret_;
  EXPECT_TRUE(kept);
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".diagnostic-report")) << e.path();
  }
}

TEST_F(ReportTest, LargeMembersArriveWhole) {
  Prepare(true);
  // Incompressible and many times the size of one piece of the reply, so
  // that the archive leaves in many pieces; a log as long as a database.
  std::mt19937 gen(7);
  std::string noise(3 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(gen());
  WriteFile(root_ + "/start-stop.log", noise);
  std::string log;
  for (int i = 0; log.size() < (2u << 20); ++i) log += "line " + std::to_string(i) + " of the daemon log\n";
  WriteFile(root_ + "/tessel.log", log);
  EXPECT_EQ(Download(), (std::vector<std::string>{"tessel.db", "tessel-log.db", "tessel.log", "start-stop.log",
                                                 "bundlo.conf", "Ostrel.conf", "model.conf"}));
  EXPECT_TRUE(Shell("unzip -p '" + zip_ + "' start-stop.log") == noise) << "the random member differs";
  EXPECT_TRUE(Shell("unzip -p '" + zip_ + "' tessel.log") == log) << "the log member differs";
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".diagnostic-report")) << e.path();
  }
}

// A process that ends while it builds a report (a stop does not wait for
// it) leaves the scratch folder behind, copies of the databases and logs
// inside; the next start removes such folders and nothing else.
TEST_F(ReportTest, LeftoverScratchFoldersGoAtTheNextStart) {
  enum Kind { kDir, kFile, kLinkToDir };
  struct Case {
    const char* name;
    Kind kind;
    bool kept;
  };
  const Case cases[] = {
      {".diagnostic-report-Ab12Cd", kDir, false},
      {".diagnostic-report-000000", kDir, false},
      {".diagnostic-report-Zz9yX8", kLinkToDir, true},
      {".diagnostic-report-Qq1Ww2", kFile, true},
      {".diagnostic-report-Ab12C", kDir, true},
      {".diagnostic-report-Ab12Cde", kDir, true},
      {".diagnostic-report-Ab-2Cd", kDir, true},
      {"diagnostic-report-Ab12Cd", kDir, true},
  };
  const std::string outside = root_ + "-outside";
  fs::create_directories(outside);
  WriteFile(outside + "/keep.txt", "not the daemon's\n");
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.name;
    switch (c.kind) {
      case kDir:
        fs::create_directories(path);
        WriteFile(path + "/tessel.db", "a copy of the store");
        WriteFile(path + "/report.zip.x1Y2z3", "part of an archive");
        break;
      case kFile:
        WriteFile(path, "a file of that name");
        break;
      case kLinkToDir:
        fs::create_directory_symlink(outside, path);
        break;
    }
  }
  Prepare(true);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(root_ + "/" + c.name)), c.kept) << c.name;
  }
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "not the daemon's\n") << "a link is not followed";
  fs::remove_all(outside);
}

// The log may be a pipe to a log collector. Opened for reading, a pipe
// waits for a writer, which a daemon that logs elsewhere (to standard error)
// never becomes: the report would wait for ever. Such a member is left out.
TEST_F(ReportTest, APipeInAMembersPlaceIsLeftOut) {
  Prepare(true);
  const std::string pipe = root_ + "/tessel.log";
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0640), 0);
  // Should the report wait on the pipe all the same, the rescue ends the wait
  // after a while, so that the test fails rather than hangs: it opens and
  // closes the writing end, and the reader sees the end of the pipe.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread rescue([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 30s, [&] { return done; })) return;
    while (!cv.wait_for(lk, 50ms, [&] { return done; })) {
      int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  });
  const std::vector<std::string> members = Download();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  rescue.join();
  EXPECT_EQ(members, (std::vector<std::string>{"tessel.db", "tessel-log.db", "start-stop.log", "bundlo.conf",
                                               "Ostrel.conf", "model.conf"}));
}

TEST_F(ReportTest, MissingFilesAreLeftOut) {
  Prepare(false);
  fs::remove(root_ + "/start-stop.log");
  fs::remove(root_ + "/tessel-log.db");
  fs::remove(root_ + "/tessel-log.db-wal");
  fs::remove(root_ + "/tessel-log.db-shm");
  EXPECT_EQ(Download(), (std::vector<std::string>{"tessel.db", "tessel.log", "bundlo.conf", "Ostrel.conf"}));
  EXPECT_FALSE(fs::exists(root_ + "/tessel-log.db")) << "a missing database is not created";
}

}  // namespace
}  // namespace tesselapi
