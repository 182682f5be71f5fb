// The management service's lifecycle as its callers meet it: certificates
// made at build time, listener loops that follow the settings and retry,
// restarts (also those asked for by the MCP server object itself), the
// health probe, and a clean stop.
#include "service/tessel/tessel.h"

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/repo/repo.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "tests/support/zuveve_doubles.h"
#include "tests/doubles/doubles.h"
#include "tests/support/ports.h"
#include "tests/support/threads.h"
#include "tests/support/wait.h"

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using support::Eventually;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using support::PortHolder;

int Status(const std::string& scheme, int port, const std::string& path = "/tessel-healthz") {
  httpclient::Request req;
  req.url = scheme + "://127.0.0.1:" + std::to_string(port) + path;
  req.connect_timeout = 5s;
  req.timeout = 10s;
  req.tls.verify_peer = false;
  req.tls.verify_host = false;
  auto res = httpclient::Do(req);
  return res.ok() ? res.response->status : 0;
}

int HttpCode(const errors::ErrorPtr& err) {
  if (!err) return 0;
  auto* h = dynamic_cast<const errors::HttpError*>(err.get());
  return h ? h->Code() : -1;
}

// Collects the process log at info level while it lives.
class LogCapture {
 public:
  LogCapture() {
    tlog::SetLevel(tlog::Level::Info);
    tlog::CaptureForTest(&lines_);
  }
  ~LogCapture() { End(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Ends the capture; only then may the lines be read.
  const std::vector<std::string>& End() {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    return lines_;
  }

 private:
  std::vector<std::string> lines_;
};

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A NAS session service whose Stop waits for the task that fired its
// certificate callback, as the real one waits for its watcher: a restart
// run synchronously on that task would wait for itself.
class WatchingNAS final : public nasservice::NASService {
 public:
  std::string GetName() const override { return "NasService"; }
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string) override { co_return std::nullopt; }
  void SetCallback(nasservice::HttpsServiceCertChanged cb) override {
    std::lock_guard<std::mutex> lk(mu_);
    cb_ = std::move(cb);
  }
  errors::ErrorPtr Start() override { return nullptr; }
  void Stop() override {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = std::move(watcher_);
    }
    if (t.joinable()) t.join();
  }
  // The callback as set, to call late (as a report already under way when
  // the service was stopped).
  nasservice::HttpsServiceCertChanged Callback() {
    std::lock_guard<std::mutex> lk(mu_);
    return cb_;
  }
  // Reports a written certificate file from the "watcher" task.
  void FireCertificateChanged() {
    std::lock_guard<std::mutex> lk(mu_);
    watcher_ = std::thread([cb = cb_] {
      if (cb) cb();
    });
  }

 private:
  std::mutex mu_;
  nasservice::HttpsServiceCertChanged cb_;
  std::thread watcher_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    manager_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<repo::Repo> OpenStore() {
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(root_ + "/tessel.db", &err);
    EXPECT_TRUE(r) << (err ? err->Message() : "");
    return r;
  }

  // Stores settings before the manager opens the store.
  void Store(const tessel::Settings& s) {
    auto r = OpenStore();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->UpdateConfig(repo::kSettingsKey, repo::SettingsJSON(s).dump()), nullptr);
  }

  tessel::Settings Loopback(int http, int https) {
    tessel::Settings s;
    s.HttpPort = http;
    s.HttpLocalhostOnly = true;
    s.HttpsPort = https;
    s.HttpsLocalhostOnly = true;
    return s;
  }

  tessel::Options Opts(std::chrono::milliseconds retry = 200ms) {
    tessel::Options o;
    o.root = root_;
    o.retryInterval = retry;
    o.server.sysmonDB = root_ + "/zuveve-sysmon.db";
    o.server.statistics.path = root_ + "/statistics.json";
    o.server.injector = [] {
      zuveve::testing::TestCredential admin;
      admin.user = "admin";
      admin.admin = true;
      return zuveve::testing::TestInjector({{"0123456789", admin}});
    };
    o.server.nasService = [this] {
      auto nas = std::make_shared<WatchingNAS>();
      std::lock_guard<std::mutex> lk(nasMu_);
      nas_.push_back(nas);
      return nas;
    };
    o.newServer = [this, server = o.server](tesselmodels::TesselNasAdapter& adapter) {
      ++servers_;
      return zuveve::New(adapter, server);
    };
    return o;
  }

  // A manager that serves plain HTTP only, started and answering.
  void StartServingHttp(tessel::Settings* s) {
    *s = Loopback(support::ReservePort(), support::ReservePort());
    s->EnableHttps = false;
    Store(*s);
    manager_ = tessel::NewManager(Opts());
    ASSERT_EQ(manager_->Start(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Status("http", s->HttpPort) == 204; }));
  }

  std::shared_ptr<WatchingNAS> LatestNAS() {
    std::lock_guard<std::mutex> lk(nasMu_);
    return nas_.empty() ? nullptr : nas_.back();
  }

  std::string root_;
  std::shared_ptr<tessel::TESSELManager> manager_;
  std::atomic<int> servers_{0};
  std::mutex nasMu_;
  std::vector<std::shared_ptr<WatchingNAS>> nas_;
};

TEST_F(ManagerTest, NameListenerAndDefaults) {
  manager_ = tessel::NewManager(Opts());
  EXPECT_EQ(manager_->GetName(), "TESSELManager");
  ASSERT_NE(manager_->GetGrpcListener(), nullptr);
  EXPECT_EQ(manager_->GetGrpcListener(), manager_->GetGrpcListener());
  EXPECT_EQ(manager_->GetGrpcListener()->buffer_bytes(), size_t{1} << 20);
  EXPECT_EQ(manager_->GetSettings(), tessel::Settings{});
  EXPECT_EQ(servers_.load(), 1) << "one MCP server object, built but not started";
}

// The CA and the server certificate are made where their files are missing,
// each by itself; a file whose lookup fails otherwise counts as present.
TEST_F(ManagerTest, CertificatesAreCreatedEachByItself) {
  struct Case {
    const char* name;
    std::function<void(const std::string& certs)> prepare;
    bool caMade, serverMade;
  };
  std::vector<Case> cases = {
      {"nothing present", [](const std::string&) {}, true, true},
      {"certs is a file", [](const std::string& certs) { std::ofstream(certs) << "x"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ + "/certs", ec);
    c.prepare(root_ + "/certs");
    {
      auto m = tessel::NewManager(Opts());
      EXPECT_EQ(fs::is_regular_file(root_ + "/certs/ca.cert"), c.caMade);
      EXPECT_EQ(fs::is_regular_file(root_ + "/certs/TESSEL Server.cert"), c.serverMade);
    }
  }

  // A present CA with a missing server certificate: only the server
  // certificate is made, signed by that CA.
  fs::remove_all(root_ + "/certs");
  { auto m = tessel::NewManager(Opts()); }
  const std::string ca = ReadFile(root_ + "/certs/ca.cert");
  const std::string server = ReadFile(root_ + "/certs/TESSEL Server.cert");
  fs::remove(root_ + "/certs/TESSEL Server.cert");
  fs::remove(root_ + "/certs/TESSEL Server.key");
  { auto m = tessel::NewManager(Opts()); }
  EXPECT_EQ(ReadFile(root_ + "/certs/ca.cert"), ca);
  const std::string renewed = ReadFile(root_ + "/certs/TESSEL Server.cert");
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed, server);

  auto load = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
  };
  X509* caCert = load(ca);
  X509* serverCert = load(renewed);
  ASSERT_TRUE(caCert && serverCert);
  EVP_PKEY* caKey = X509_get0_pubkey(caCert);
  EXPECT_EQ(X509_verify(serverCert, caKey), 1) << "the new server certificate is signed by the existing CA";
  X509_free(caCert);
  X509_free(serverCert);

  // Both present: nothing is touched.
  { auto m = tessel::NewManager(Opts()); }
  EXPECT_EQ(ReadFile(root_ + "/certs/TESSEL Server.cert"), renewed);
}

TEST_F(ManagerTest, BothTransportsDisabledServeNothing) {
  tessel::Settings s = Loopback(support::ReservePort(), support::ReservePort());
  s.EnableHttp = false;
  s.EnableHttps = false;
  Store(s);
  manager_ = tessel::NewManager(Opts());
  ASSERT_EQ(manager_->Start(), nullptr);
  EXPECT_EQ(manager_->Healthz(), nullptr);
  EXPECT_EQ(Status("http", s.HttpPort), 0);
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
}

// Both listeners serve the route table; a settings change moves them.
TEST_F(ManagerTest, ListenersFollowTheSettings) {
  tessel::Settings s = Loopback(support::ReservePort(), support::ReservePort());
  Store(s);
  manager_ = tessel::NewManager(Opts());
  ASSERT_EQ(manager_->Start(), nullptr);
  EXPECT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
  EXPECT_TRUE(Eventually([&] { return Status("https", s.HttpsPort) == 204; }));
  EXPECT_EQ(manager_->Healthz(), nullptr);

  tessel::Settings moved = Loopback(support::ReservePort(), support::ReservePort());
  ASSERT_EQ(manager_->UpdateSettings(moved), nullptr);
  EXPECT_EQ(manager_->GetSettings(), moved);
  EXPECT_EQ(servers_.load(), 2) << "the MCP server object is replaced as a whole";
  EXPECT_TRUE(Eventually([&] { return Status("http", moved.HttpPort) == 204; }));
  EXPECT_TRUE(Eventually([&] { return Status("https", moved.HttpsPort) == 204; }));
  EXPECT_EQ(manager_->Healthz(), nullptr);
  EXPECT_EQ(Status("http", s.HttpPort), 0) << "the old listener is gone";
  EXPECT_EQ(Status("https", s.HttpsPort), 0);

  // Disabling HTTPS leaves only the HTTP listener; the probe skips HTTPS.
  tessel::Settings httpOnly = moved;
  httpOnly.EnableHttps = false;
  ASSERT_EQ(manager_->UpdateSettings(httpOnly), nullptr);
  EXPECT_TRUE(Eventually([&] { return Status("http", httpOnly.HttpPort) == 204; }));
  EXPECT_EQ(Status("https", httpOnly.HttpsPort), 0);
  EXPECT_EQ(manager_->Healthz(), nullptr);
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(Status("http", httpOnly.HttpPort), 0);
}

// When no thread can be started (the process is at its thread limit) a
// settings change still replaces the server and moves its listener, both
// before the restarter thread exists and once it runs.
TEST_F(ManagerTest, SettingsChangeAtTheThreadLimitMovesTheListener) {
  struct Case {
    const char* name;
    bool restarterRuns;
  };
  for (const Case& c : {Case{"no restarter yet", false}, Case{"restarter running", true}}) {
    SCOPED_TRACE(c.name);
    tessel::Settings s;
    StartServingHttp(&s);
    if (c.restarterRuns) {
      s.HttpPort = support::ReservePort();
      ASSERT_EQ(manager_->UpdateSettings(s), nullptr);
      ASSERT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
    }
    tessel::Settings moved = s;
    moved.HttpPort = support::ReservePort();
    {
      support::NoNewThreads limit;
      ASSERT_EQ(manager_->UpdateSettings(moved), nullptr);
    }
    EXPECT_TRUE(Eventually([&] { return Status("http", moved.HttpPort) == 204; }));
    EXPECT_EQ(Status("http", s.HttpPort), 0) << "the old listener is gone";
    manager_->Stop(std::chrono::steady_clock::now() + 10s);
    manager_.reset();
  }
}

// A port held by another program: the probe names the transport (HTTP
// first), the loop keeps retrying and comes up once the port is free.
TEST_F(ManagerTest, HeldPortIsReportedAndRetried) {
  struct Case {
    const char* name;
    bool holdHttp, holdHttps;
    int code;
  };
  const Case cases[] = {
      {"http held", true, false, 10001},
      {"https held", false, true, 10002},
      {"both held: http reported", true, true, 10001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder http, https;
    ASSERT_TRUE(http.held() && https.held());
    if (!c.holdHttp) http.Release();
    if (!c.holdHttps) https.Release();
    Store(Loopback(http.port(), https.port()));
    LogCapture capture;
    manager_ = tessel::NewManager(Opts());
    ASSERT_EQ(manager_->Start(), nullptr);
    EXPECT_TRUE(Eventually([&] { return HttpCode(manager_->Healthz()) == c.code; }));
    http.Release();
    https.Release();
    EXPECT_TRUE(Eventually([&] { return manager_->Healthz() == nullptr; }));
    manager_->Stop(std::chrono::steady_clock::now() + 10s);
    manager_.reset();
    const auto& logs = capture.End();

    auto logged = [&](const std::string& text) {
      for (const auto& l : logs) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    };
    if (c.holdHttp) {
      EXPECT_TRUE(logged("Failed to start mcp http server: "));
      EXPECT_TRUE(logged("Retrying to start mcp http server..."));
    }
    if (c.holdHttps) {
      EXPECT_TRUE(logged("Failed to start https server: "));
      EXPECT_TRUE(logged("Retrying to start https server..."));
    }
    EXPECT_TRUE(logged("Starting mcp HTTP server... 127.0.0.1:" + std::to_string(http.port())));
    EXPECT_TRUE(logged("Starting mcp HTTPS server... 127.0.0.1:" + std::to_string(https.port())));
  }
}

// A restart or a stop during a loop's wait ends the loop at once.
TEST_F(ManagerTest, RestartAndStopDoNotWaitForTheRetryPause) {
  PortHolder http;
  ASSERT_TRUE(http.held());
  tessel::Settings s = Loopback(http.port(), support::ReservePort());
  s.EnableHttps = false;
  Store(s);
  LogCapture capture;
  manager_ = tessel::NewManager(Opts(10min));
  ASSERT_EQ(manager_->Start(), nullptr);
  EXPECT_EQ(HttpCode(manager_->Healthz()), 10001);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(manager_->RestartServer(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  t0 = std::chrono::steady_clock::now();
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(manager_->RestartServer(), nullptr) << "a restart after Stop does nothing";
  EXPECT_EQ(servers_.load(), 2);
  for (const auto& l : capture.End()) EXPECT_EQ(l.find("Retrying"), std::string::npos) << l;
}

// Restarts asked for on the worker pool (settings changes, uploads of the
// server certificate), each request waiting for its answer before the next,
// by as many clients as the pool has workers, with NAS certificate reports
// coming in meanwhile and a held port that keeps a listener loop retrying.
// The old object's tasks await pool work before they end (a sampling cycle,
// a settings read): the restarts must not wait for it with every worker.
TEST_F(ManagerTest, RestartsAskedForOnEveryWorkerAtOnce) {
  PortHolder http;
  ASSERT_TRUE(http.held());
  tessel::Settings s = Loopback(http.port(), support::ReservePort());
  s.EnableHttps = false;
  Store(s);
  manager_ = tessel::NewManager(Opts(1ms));
  ASSERT_EQ(manager_->Start(), nullptr);

  constexpr int kRequests = 8;
  std::atomic<int> answered{0};
  std::atomic<bool> running{true};
  std::thread reports([&] {
    while (running.load()) {
      auto nas = LatestNAS();
      if (auto report = nas ? nas->Callback() : nullptr) report();
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < rt::kWorkerThreads; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequests && running.load(); ++r) {
        auto done = std::make_shared<std::promise<void>>();
        auto answer = done->get_future();
        boost::asio::post(rt::Workers(), [m = manager_, done] {
          EXPECT_EQ(m->RestartServer(), nullptr);
          done->set_value();
        });
        answer.wait();
        ++answered;
      }
    });
  }
  const bool all = Eventually([&] { return answered.load() == rt::kWorkerThreads * kRequests; }, 150s);
  if (!all) {
    // The workers are stuck for good: nothing can stop this process cleanly.
    ADD_FAILURE() << "the restarts never finished (" << answered.load() << " answered)";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  running = false;
  reports.join();
  for (auto& t : clients) t.join();
  http.Release();
  EXPECT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
}

// The NAS session service reports a changed certificate from a task that
// the old object's Stop waits for: the restart must still complete.
TEST_F(ManagerTest, RestartAskedForByTheServerObjectItself) {
  tessel::Settings s;
  ASSERT_NO_FATAL_FAILURE(StartServingHttp(&s));
  for (int i = 1; i <= 3; ++i) {
    auto nas = LatestNAS();
    ASSERT_TRUE(nas);
    nas->FireCertificateChanged();
    EXPECT_TRUE(Eventually([&] { return servers_.load() == 1 + i; }));
    EXPECT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
  }
  // A report that comes while the manager stops is dropped, not run late.
  LatestNAS()->FireCertificateChanged();
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(Status("http", s.HttpPort), 0);
}

// A certificate report already under way when a restart asked for
// elsewhere stops the NAS session service and frees the server object that
// set the callback: the late report still restarts, holding nothing of that
// object.
TEST_F(ManagerTest, LateCertificateReportAfterAnotherRestart) {
  tessel::Settings s;
  ASSERT_NO_FATAL_FAILURE(StartServingHttp(&s));
  auto nas = LatestNAS();
  ASSERT_TRUE(nas);
  auto late = nas->Callback();
  ASSERT_TRUE(late);
  nas.reset();
  ASSERT_EQ(manager_->RestartServer(), nullptr);
  ASSERT_EQ(servers_.load(), 2);
  late();
  EXPECT_TRUE(Eventually([&] { return servers_.load() == 3; }));
  EXPECT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
}

// Restarts under load: clients keep calling /mcp and the health route while
// the MCP server object is replaced again and again. Every request gets an
// answer or a closed connection, never a hang; afterwards no thread or
// socket is left behind.
TEST_F(ManagerTest, RestartsUnderLoad) {
  tessel::Settings s = Loopback(support::ReservePort(), support::ReservePort());
  Store(s);
  auto cycle = [&](int restarts) {
    manager_ = tessel::NewManager(Opts());
    ASSERT_EQ(manager_->Start(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Status("http", s.HttpPort) == 204; }));
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, closed{0}, hung{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        while (!done.load()) {
          httpclient::Request req;
          const bool https = i % 2 == 1;
          req.url = std::string(https ? "https" : "http") + "://127.0.0.1:" +
                    std::to_string(https ? s.HttpsPort : s.HttpPort) + (i < 2 ? "/mcp" : "/tessel-healthz");
          req.method = i < 2 ? "POST" : "GET";
          req.headers = {{"Authorization", "Bearer 0123456789"},
                         {"Content-Type", "application/json"},
                         {"Accept", "application/json, text/event-stream"}};
          req.body =
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
          req.connect_timeout = 10s;
          req.timeout = 30s;
          req.tls.verify_peer = false;
          req.tls.verify_host = false;
          auto res = httpclient::Do(req);
          if (res.ok()) {
            ++answered;
          } else if (res.error->kind == httpclient::Error::kTimeout) {
            ++hung;
          } else {
            ++closed;
            std::this_thread::sleep_for(20ms);  // the listener is being replaced
          }
        }
      });
    }
    for (int r = 0; r < restarts; ++r) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(manager_->RestartServer(), nullptr);
    }
    std::this_thread::sleep_for(300ms);
    done = true;
    for (auto& t : clients) t.join();
    manager_->Stop(std::chrono::steady_clock::now() + 10s);
    manager_.reset();
    EXPECT_EQ(hung.load(), 0);
    EXPECT_GT(answered.load(), 0);
  };

  // A first cycle brings up the process-wide pools that outlive a manager;
  // the second, with restarts, must leave the counts where they were.
  cycle(0);
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  cycle(10);
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads; }, 30s))
      << CountEntries("/proc/self/task") << " threads, before " << threads;
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }, 30s))
      << CountEntries("/proc/self/fd") << " descriptors, before " << fds;
}

// A provider that offers no tool.
class NoTools final : public zuvevemodels::McpEndpoint {
 public:
  std::string GetName() const override { return "McpProviderNone"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool&) override { return nullptr; }
};

// A statistics read while a restart is under way reports the statistics:
// the new object reads them only as it starts.
TEST_F(ManagerTest, StatisticsReadDuringARestart) {
  tessel::Settings s = Loopback(support::ReservePort(), support::ReservePort());
  s.EnableHttps = false;
  Store(s);
  tessel::Options o = Opts();
  std::promise<void> starting;
  o.server.providers = [&](const zuveve::ProviderDeps&) {
    if (servers_.load() == 2) {  // the restart's object: its start takes a while
      starting.set_value();
      std::this_thread::sleep_for(300ms);
    }
    return std::vector<zuveve::mcpProvider>{{"nasstatus", std::make_shared<NoTools>()}};
  };
  o.newServer = [this, server = o.server](tesselmodels::TesselNasAdapter& adapter) {
    ++servers_;
    return zuveve::New(adapter, server);
  };
  manager_ = tessel::NewManager(std::move(o));
  ASSERT_EQ(manager_->Start(), nullptr);
  const std::vector<std::string> names = {"nasstatus"};
  EXPECT_EQ(manager_->GetStatistics().ProvidersName, names);
  std::thread restart([&] { EXPECT_EQ(manager_->RestartServer(), nullptr); });
  starting.get_future().wait();
  EXPECT_EQ(manager_->GetStatistics().ProvidersName, names);
  restart.join();
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
}

// The gRPC service is served on the manager's listener and stopped with it.
TEST_F(ManagerTest, GrpcServiceRunsWhileTheManagerRuns) {
  tessel::Settings s = Loopback(support::ReservePort(), support::ReservePort());
  s.EnableHttp = false;
  s.EnableHttps = false;
  Store(s);
  manager_ = tessel::NewManager(Opts());
  ASSERT_EQ(manager_->Start(), nullptr);
  EXPECT_TRUE(manager_->GetGrpcListener()->Serving());
  ASSERT_EQ(manager_->RestartServer(), nullptr);
  EXPECT_TRUE(manager_->GetGrpcListener()->Serving()) << "a restart leaves the gRPC service alone";
  manager_->Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_FALSE(manager_->GetGrpcListener()->Serving());
}

}  // namespace
