/*
 * Tests the service registry with fake services, a temporary folder and real sockets. Routes are
 * mostly checked by passing requests straight to the engine, listeners by connecting to the unix
 * socket or to a loopback port. The fakes and the system-event hook write into one Recorder, so a
 * single list shows the order of starts, stops and events. Log lines are captured in a sink owned
 * by the fixture, and failures that end the process run as death tests.
 */
#include "service/manager.h"

#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "service/unix_listener.h"

#include "tests/support/threads.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- fixtures

struct Recorder {
  // Services are stopped in parallel, so Add can be called from several threads at once; events is
  // touched only under this mutex.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can compare it while other threads still add
  // events.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A service that records its calls instead of doing work. Tests steer it through the public
// fields, which must be set before the registry calls Start or Stop, since nothing locks them.
class FakeService : public models::Service {
 public:
  // The recorder is not owned and must outlive the service; the fixture's rec_ does so for the
  // length of a test.
  FakeService(std::string name, Recorder* rec) : name_(std::move(name)), rec_(rec) {}
  std::string GetName() const override { return name_; }
  errors::ErrorPtr Start() override {
    rec_->Add("start " + name_);
    return start_error;
  }
  // The stop is recorded before on_stop runs, so it appears in the list even while the hook is
  // still blocking.
  void Stop(models::Deadline deadline) override {
    rec_->Add("stop " + name_);
    stop_deadline = deadline;
    if (on_stop) on_stop();
  }

  // Null means that Start succeeds.
  errors::ErrorPtr start_error;
  std::function<void()> on_stop;
  models::Deadline stop_deadline{};

 private:
  std::string name_;
  Recorder* rec_;
};

// A service that mounts routes, like the management service.
class FakeApiService : public FakeService, public models::APIRegistrar {
 public:
  using FakeService::FakeService;
  void RegisterAPIs(web::RouterGroup& group) override {
    web::RouterGroup v1 = group.Group("/api/v1");
    v1.GET("/ping", web::Sync([](web::Context& c) { c.String(200, "pong"); }));
    // Blocks inside the handler to keep a request in flight. It wakes the test through
    // slow_entered_, then waits for ReleaseSlow. The 60 second limit ends the handler even if a
    // failed test never releases it.
    v1.GET("/slow", web::Sync([this](web::Context& c) {
      std::unique_lock lock(mu_);
      slow_entered_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [this] { return slow_release_; });
      c.String(200, "late");
    }));
  }
  // Returns false when no request has reached the slow handler within 30 seconds. The flag is
  // kept, so a call made after the handler has entered returns at once.
  bool WaitSlowEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [this] { return slow_entered_; });
  }
  // The flag changes under the mutex, so the handler cannot check it, miss the notification and
  // then go to sleep.
  void ReleaseSlow() {
    std::lock_guard lock(mu_);
    slow_release_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_entered_ = false;
  bool slow_release_ = false;
};

web::Request Req(std::string method, std::string path) {
  web::Request r;
  r.method = std::move(method);
  r.target = path;  // Serve parses and decodes it
  return r;
}

// Sends one HTTP/1.1 request with "Connection: close" over a connected
// socket and returns the whole reply ("" when the connection failed).
std::string Exchange(int fd, const std::string& path) {
  // "Connection: close" makes the server end the connection after its reply, and that end is what
  // stops the read loop below.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[4096];
  // A return of 0 (peer closed) or -1 (error) ends the loop; whatever arrived before that is
  // returned.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Returns "" when the connection is refused or the socket file is gone, which the tests use to
// show that the server no longer accepts.
std::string GetOverUnix(const std::string& sock, const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
  // null-terminated; a longer path would be cut.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) out = Exchange(fd, path);
  ::close(fd);
  return out;
}

// Connects to 127.0.0.1:port; returns the reply, or "" when nothing listens.
std::string GetOverTcp(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) out = Exchange(fd, path);
  ::close(fd);
  return out;
}

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed again, so the port is known but not held for the caller.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Leaves a socket file behind, as a crashed earlier run would.
void MakeStaleSocket(const std::string& path) {
  // Closing a bound unix socket does not remove its file. What remains is a socket that nobody
  // listens on, so connecting to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // ASSERT_EQ returns from this helper only, not from the calling test, and it needs a function
  // that returns void.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The parent folders are made first because an ofstream does not create them.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Gives each test its own folder under /tmp and options that point into it, so tests share neither
// socket nor static files. The runtime is "production" unless a test changes it, so normally no
// TCP port is opened.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unix socket paths are short: keep the folder name brief.
    char tmpl[] = "/tmp/srvmXXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and holds
    // the real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    opts_.listen = (dir_ / "t.sock").string();
    opts_.runtime = "production";
    opts_.version = "1.2.3";
    opts_.date = "2025-01-01";
    opts_.html_root = (dir_ / "html").string();
    // The prefix "event " tells the start and stop events apart from the entries "start ..." and
    // "stop ..." of the fake services.
    opts_.system_event = [this](const std::string& text) { rec_.Add("event " + text); };
    fs::create_directories(dir_ / "html");
  }
  void TearDown() override {
    // The logger holds a plain pointer to the sink, so it is detached before the fixture's members
    // are destroyed.
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    // With an error code, remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The level is raised to Info because the lines on listening, starting and stopping are info
  // entries. TearDown sets it to Error again.
  void CaptureLog() {
    tlog::SetLevel(tlog::Level::Info);
    sink_ = std::make_unique<std::vector<std::string>>();
    tlog::CaptureForTest(sink_.get());
  }
  // Moves what was logged so far into log_. Server threads may still log,
  // so the sink is swapped (under the logger's lock) before it is read.
  void TakeLog() {
    auto fresh = std::make_unique<std::vector<std::string>>();
    tlog::CaptureForTest(fresh.get());
    // sink_ is null when a test looks at the log without having called CaptureLog.
    if (sink_) log_.insert(log_.end(), sink_->begin(), sink_->end());
    sink_ = std::move(fresh);
  }
  // Index of the first captured log line holding `text`, or -1.
  int LogIndex(const std::string& text) {
    // Lines are appended to log_ and never removed during a test, so indexes from separate calls
    // can be compared: a smaller index was logged earlier.
    TakeLog();
    for (size_t i = 0; i < log_.size(); ++i)
      if (log_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // Polls the log until a line holds `text`.
  bool WaitForLog(const std::string& text) {
    // Each poll takes over the lines logged since the last one, so a line written late by a server
    // thread is still found.
    return support::Eventually([&] { return LogIndex(text) >= 0; });
  }

  fs::path dir_;
  service::Options opts_;
  Recorder rec_;
  std::unique_ptr<std::vector<std::string>> sink_;
  std::vector<std::string> log_;
};

// --- routes of the management server

TEST_F(ManagerTest, RoutesStaticFilesAndFallThrough) {
  // The tree holds files to serve, folders that must not hide a route or be listed, and a file
  // outside html that must stay out of reach both by path and by link.
  WriteFile(dir_ / "html" / "index.html", "<h1>home</h1>");
  WriteFile(dir_ / "html" / "app" / "main.js", "js!");
  fs::create_directories(dir_ / "html" / "api" / "v1");  // a folder in the way of a route
  fs::create_directories(dir_ / "html" / "empty");
  WriteFile(dir_ / "secret.txt", "top secret");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "html" / "link.txt");

  auto api = std::make_shared<FakeApiService>("TESSELManager", &rec_);
  service::Manager m({api}, opts_);
  m.Start();

  const std::string kNotFound = R"({"error":{"code":404,"message":"page not found"}})";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/_/health", 200, R"({"status":"ok"})"},
      {"POST", "/api/_/health", 404, kNotFound},  // exists only for GET
      {"GET", "/", 200, "<h1>home</h1>"},
      {"GET", "/app/main.js", 200, "js!"},
      {"GET", "/api/v1/ping", 200, "pong"},       // below html/api/v1, no file: the route answers
      {"GET", "/app/missing.js", 404, kNotFound},  // below html but absent: falls through
      {"GET", "/empty/", 404, kNotFound},          // folder without index.html: never listed
      {"GET", "/unknown/path", 404, kNotFound},
      {"GET", "/../secret.txt", 404, kNotFound},
      {"GET", "/app/../../secret.txt", 404, kNotFound},
      {"GET", "/%2e%2e/secret.txt", 404, kNotFound},
      {"GET", "/link.txt", 404, kNotFound},  // symlink out of html
  };
  for (const auto& c : cases) {
    // The request goes through the engine's whole chain without a socket, which also lets paths
    // such as "/../secret.txt" arrive unchanged.
    web::Response res = m.engine().Serve(Req(c.method, c.path));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    // The header is expected on static files and 404 replies too, not just on routes; this fails
    // if Cors is moved behind the static file step.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*") << c.path;
  }

  // A file, a GET route and an unknown path get the same answer: OPTIONS is settled before the
  // static files and the routing.
  for (const char* path : {"/", "/api/_/health", "/does/not/exist"}) {
    web::Response res = m.engine().Serve(Req("OPTIONS", path));
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(res.body, "") << path;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE, PUT") << path;
  }
  m.Stop(Clock::now() + 10s);
}

// --- listeners

TEST_F(ManagerTest, StaleSocketIsReplacedWithOpenMode) {
  MakeStaleSocket(opts_.listen);
  CaptureLog();
  service::Manager m({}, opts_);
  m.Start();

  struct stat st {};
  // lstat looks at the entry itself, so a symlink in place of the socket would not pass.
  ASSERT_EQ(::lstat(opts_.listen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 drops the file type and keeps the permission and special bits. The expected
  // 0777 also shows that the process umask took nothing away.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_GE(LogIndex("msg=listening: " + opts_.listen + " origin=srvman"), 0);

  std::string reply = GetOverUnix(opts_.listen, "/api/_/health");
  // rfind with position 0 can match only at the start, so 0 means that the reply begins with this
  // text.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"status\":\"ok\"}"), std::string::npos) << reply;
  m.Stop(Clock::now() + 10s);
}

TEST_F(ManagerTest, OtherFileAtListenIsRefusedAndKept) {
  // ListenUnixSocket is called directly here because the registry would turn its error into the
  // end of the process.
  web::Engine engine;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"regular file", [](const std::string& p) { WriteFile(p, "keep me"); }},
      {"directory", [](const std::string& p) { fs::create_directories(p); }},
      {"symlink to a socket", [this](const std::string& p) {
         // The target is a stale socket, which would be replaced if it stood at the path itself.
         // The link is refused because the entry, not its target, is what counts.
         MakeStaleSocket((dir_ / "real.sock").string());
         fs::create_symlink(dir_ / "real.sock", p);
       }},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / "x.sock").string();
    c.make(path);
    web::Server srv(engine);
    errors::ErrorPtr err = service::ListenUnixSocket(srv, path);
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(err->Message(), "listen: " + path + " exists and is not a socket; refusing to replace it") << c.what;
    // symlink_status does not follow the link, so the check is about the link itself.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.what;
    fs::remove_all(path);
  }
}

TEST_F(ManagerTest, SocketOfARunningServerIsNotTakenOver) {
  service::Manager first({}, opts_);
  first.Start();

  web::Engine engine;
  web::Server second(engine);
  // The difference from a stale socket is that a server still answers here, so the file must not
  // be replaced.
  errors::ErrorPtr err = service::ListenUnixSocket(second, opts_.listen);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "listen: " + opts_.listen + " is in use by a running server; refusing to replace it");

  // The first server keeps its socket, also once the second has gone.
  second.Shutdown(Clock::now() + 10s);
  std::string reply = GetOverUnix(opts_.listen, "/api/_/health");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  first.Stop(Clock::now() + 10s);
}

TEST_F(ManagerTest, ListenFailureEndsTheProcess) {
  // In this style the child starts the test binary anew instead of continuing from a fork, so it
  // does not inherit a process that has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteFile(opts_.listen, "keep me");
  EXPECT_EXIT(
      {
        service::Manager m({}, opts_);
        m.Start();
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=listen: .* is not a socket");
  std::ifstream in(opts_.listen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");

  // A folder that does not exist cannot hold the socket.
  opts_.listen = (dir_ / "no" / "such" / "dir.sock").string();
  EXPECT_EXIT(
      {
        service::Manager m({}, opts_);
        m.Start();
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=listen: ");
}

TEST_F(ManagerTest, TcpListenerOnlyInDevelopment) {
  opts_.dev_tcp_host = "127.0.0.1";
  opts_.dev_tcp_port = FreeLoopbackPort();
  {
    service::Manager m({}, opts_);
    m.Start();
    // An empty reply means that the connection failed: in production nothing listens on the port.
    EXPECT_EQ(GetOverTcp(opts_.dev_tcp_port, "/api/_/health"), "");
    m.Stop(Clock::now() + 10s);
  }
  // Clears the path for the second registry; remove does not fail when the file is already gone.
  fs::remove(opts_.listen);
  opts_.runtime = "development";
  CaptureLog();
  service::Manager m({}, opts_);
  m.Start();
  std::string reply = GetOverTcp(opts_.dev_tcp_port, "/api/_/health");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_GE(LogIndex("msg=listening on TCP: 127.0.0.1:" + std::to_string(opts_.dev_tcp_port)), 0);
  m.Stop(Clock::now() + 10s);
}

// --- services

TEST_F(ManagerTest, StartsServicesInOrderAfterListening) {
  auto first = std::make_shared<FakeApiService>("TESSELManager", &rec_);
  auto second = std::make_shared<FakeService>("ChronelManager", &rec_);
  CaptureLog();
  service::Manager m({first, second}, opts_);
  m.Start();

  // The event comes after both starts because it is recorded once the last service has started.
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"start TESSELManager", "start ChronelManager",
                                                   "event Halcyon started (Version: 1.2.3 Date: 2025-01-01)"}));
  std::vector<int> order = {LogIndex("msg=listening: "),
                            LogIndex("msg=service starting TESSELManager origin=srvman"),
                            LogIndex("msg=service started TESSELManager origin=srvman"),
                            LogIndex("msg=service starting ChronelManager origin=srvman"),
                            LogIndex("msg=service started ChronelManager origin=srvman")};
  // A missing line gives -1. Missing later, it breaks the order, as in {0, 1, -1, 3, 4}; missing
  // first, it would still sort, hence the extra check on front().
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0)
      << ::testing::PrintToString(order);
  EXPECT_EQ(m.engine().Serve(Req("GET", "/api/v1/ping")).body, "pong");
  m.Stop(Clock::now() + 10s);
}

TEST_F(ManagerTest, ServiceStartFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto good = std::make_shared<FakeService>("TESSELManager", &rec_);
  auto bad = std::make_shared<FakeService>("ChronelManager", &rec_);
  // The good service is placed first, so the failure comes from the second Start, after one
  // service is already running.
  bad->start_error = errors::New("database is locked");
  EXPECT_EXIT(
      {
        service::Manager m({good, bad}, opts_);
        m.Start();
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=service failed to start: database is locked origin=srvman");
}

TEST_F(ManagerTest, StopsAllServicesInParallelWithTheDeadline) {
  constexpr int kServices = 3;
  std::mutex mu;
  std::condition_variable cv;
  // Counts the Stop calls that have begun; guarded by mu.
  int inside = 0;
  std::vector<std::shared_ptr<FakeService>> fakes;
  std::vector<std::shared_ptr<models::Service>> services;
  std::atomic<int> saw_all{0};
  for (int i = 0; i < kServices; ++i) {
    auto s = std::make_shared<FakeService>("svc" + std::to_string(i), &rec_);
    // Each Stop waits until every Stop has begun: stopped one after the
    // other, the first would give up waiting.
    s->on_stop = [&] {
      // wait_for gives up the mutex while it waits, which lets the other stops in. With three
      // services the counter goes 1, 2, 3, and the third call finds its condition true and has
      // already woken the others.
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      if (cv.wait_for(lock, 30s, [&] { return inside == kServices; })) ++saw_all;
    };
    // Both lists hold the same objects: fakes keeps the concrete type so that stop_deadline can be
    // read afterwards.
    fakes.push_back(s);
    services.push_back(s);
  }
  CaptureLog();
  service::Manager m(services, opts_);
  m.Start();
  auto deadline = Clock::now() + 15s;
  m.Stop(deadline);

  EXPECT_EQ(saw_all.load(), kServices);
  for (const auto& f : fakes) {
    // The same time point is expected, not a remaining duration, so every service works to one
    // common end.
    EXPECT_EQ(f->stop_deadline, deadline) << f->GetName();
    EXPECT_GE(LogIndex("msg=service stopping " + f->GetName() + " origin=srvman"), 0);
    EXPECT_GE(LogIndex("msg=service stopped " + f->GetName() + " origin=srvman"), 0);
  }
  EXPECT_EQ(rec_.Get().back(), "event Halcyon stopped (Version: 1.2.3 Date: 2025-01-01)");
  // -1 means that the line was not logged: the server shut down within the deadline.
  EXPECT_EQ(LogIndex("Gemel server shutdown:"), -1);
  // The socket no longer accepts.
  EXPECT_EQ(GetOverUnix(opts_.listen, "/api/_/health"), "");
}

// When no thread can be started (the process is at its thread limit) Stop
// still shuts the server down and stops every service, one after another,
// and records the stop.
TEST_F(ManagerTest, StopAtTheThreadLimitStillStopsEverything) {
  auto first = std::make_shared<FakeApiService>("TESSELManager", &rec_);
  auto second = std::make_shared<FakeService>("ChronelManager", &rec_);
  service::Manager m({first, second}, opts_);
  m.Start();
  {
    support::NoNewThreads limit;
    m.Stop(Clock::now() + 10s);
  }
  // The order of the two stops can be checked here only because they run one after another; with
  // threads it would be open.
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"start TESSELManager", "start ChronelManager",
                                                   "event Halcyon started (Version: 1.2.3 Date: 2025-01-01)",
                                                   "stop TESSELManager", "stop ChronelManager",
                                                   "event Halcyon stopped (Version: 1.2.3 Date: 2025-01-01)"}));
  EXPECT_EQ(GetOverUnix(opts_.listen, "/api/_/health"), "");
}

TEST_F(ManagerTest, ShutdownPastDeadlineIsLoggedAndServicesStillStop) {
  auto api = std::make_shared<FakeApiService>("TESSELManager", &rec_);
  service::Manager m({api}, opts_);
  m.Start();
  std::string reply;
  // The client needs its own thread because its read lasts until the slow handler answers.
  std::thread client([&] { reply = GetOverUnix(opts_.listen, "/api/v1/slow"); });
  // Stop must not begin before the handler has been entered; otherwise there might be no request
  // in flight and the shutdown would succeed.
  ASSERT_TRUE(api->WaitSlowEntered());

  CaptureLog();
  // The handler is not released until Stop has returned, so the 200 ms run out with the request
  // still open.
  m.Stop(Clock::now() + 200ms);
  EXPECT_GE(LogIndex("level=error msg=Gemel server shutdown:context deadline exceeded origin=srvman"), 0);
  api->ReleaseSlow();
  client.join();
  // The handler's chain still runs on a worker: let it finish before the
  // registry (and its engine) go away.
  EXPECT_TRUE(WaitForLog("\"/api/v1/slow\""));
  EXPECT_EQ(rec_.Get(), (std::vector<std::string>{"start TESSELManager",
                                                   "event Halcyon started (Version: 1.2.3 Date: 2025-01-01)",
                                                   "stop TESSELManager",
                                                   "event Halcyon stopped (Version: 1.2.3 Date: 2025-01-01)"}));
}

}  // namespace
