#include "pkg/httpclient/httpclient.h"

#include "pkg/httpclient/async.h"
#include "pkg/runtime/runtime.h"

#include <gmock/gmock.h>
#include "tests/support/fds.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Requests below name only the fields that matter through designated
// initializers; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using httpclient::Error;
using httpclient::Request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes to a peer that went away must fail, not end the test process.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---------------------------------------------------------------- test server

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  long Read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      long n = ssl != nullptr ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                              : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Head plus a Content-Length body; "" when the peer sent nothing usable.
  std::string ReadRequest() {
    std::string data;
    char buf[16384];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      long n = Read(buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, static_cast<size_t>(n));
    }
    size_t want = head_end + 4;
    std::string lower = data.substr(0, head_end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) want += std::stoul(lower.substr(cl + 17));
    while (data.size() < want) {
      long n = Read(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }
  // Blocks until the client closes the connection or the server stops.
  void WaitClose(const std::atomic<bool>& stop) {
    char buf[512];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        if (Read(buf, sizeof buf) <= 0) return;
      }
    }
  }
};

std::string Reply(int status, const std::string& reason, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Serves one connection at a time on 127.0.0.1 or a unix socket and records
// each request (and, over TLS, the client certificate's common name).
class TestServer {
 public:
  using Handler = std::function<void(Conn&, const std::string& request, const std::atomic<bool>& stop)>;

  explicit TestServer(Handler h, SSL_CTX* tls = nullptr, std::string unix_path = "")
      : handler_(std::move(h)), tls_(tls), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, unix_path_.c_str(), sizeof a.sun_path - 1);
      ::unlink(unix_path_.c_str());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind unix");
    }
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::string> PeerNames() {
    std::lock_guard<std::mutex> l(mu_);
    return peers_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{10, 0};  // never let a silent client pin the loop
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{c, nullptr};
      bool ok = true;
      if (tls_ != nullptr) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, c);
        ok = SSL_accept(conn.ssl) == 1;
        std::string cn;
        if (ok) {
          if (X509* peer = SSL_get1_peer_certificate(conn.ssl)) {
            char buf[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
            cn = buf;
            X509_free(peer);
          }
        }
        std::lock_guard<std::mutex> l(mu_);
        peers_.push_back(ok ? cn : "<handshake failed>");
      }
      if (ok) {
        std::string req = conn.ReadRequest();
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(req);
        }
        if (!req.empty()) handler_(conn, req, stop_);
      }
      if (conn.ssl != nullptr) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::close(c);
    }
  }

  Handler handler_;
  SSL_CTX* tls_;
  std::string unix_path_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> peers_;
  std::thread thread_;
};

TestServer::Handler Canned(std::string reply) {
  return [reply](Conn& c, const std::string&, const std::atomic<bool>&) { c.Write(reply); };
}

// Echoes the request text as the body.
void Echo(Conn& c, const std::string& req, const std::atomic<bool>&) {
  c.Write(Reply(201, "Created", "Set-Cookie: a=1\r\nX-Other: x\r\nset-cookie: b=2\r\n", req));
}

void Hang(Conn& c, const std::string&, const std::atomic<bool>& stop) { c.WaitClose(stop); }

std::string HeadOf(const std::string& req) { return req.substr(0, req.find("\r\n\r\n") + 2); }
std::string BodyOf(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------- plain HTTP
// This process's descriptors connected to 127.0.0.1:<port> that an exec
// would hand on (no close-on-exec flag).
std::vector<int> InheritableConnectionsTo(int port) {
  std::vector<int> out;
  for (int fd : support::OpenDescriptors()) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(fd);
  }
  return out;
}


TEST(HttpClient, MethodsBodiesAndHeaders) {
  TestServer srv(Echo);
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_line;
    std::vector<std::string> want_in_head;
    std::vector<std::string> want_not_in_head;
  } cases[] = {
      {"GET", "", {{"X-Token", "t1"}, {"X-Empty", ""}}, "GET /p?q=1 HTTP/1.1", {"X-Token: t1\r\n", "X-Empty:"},
       {"Content-Length"}},
      {"POST", "a=1&b=2", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST /p?q=1 HTTP/1.1",
       {"Content-Length: 7\r\n", "Content-Type: application/x-www-form-urlencoded\r\n"}, {"Expect"}},
      // No caller Content-Type: none is made up.
      {"POST", "{}", {}, "POST /p?q=1 HTTP/1.1", {"Content-Length: 2\r\n"}, {"Content-Type"}},
      {"POST", "", {}, "POST /p?q=1 HTTP/1.1", {"Content-Length: 0\r\n"}, {}},
      {"PUT", "x", {}, "PUT /p?q=1 HTTP/1.1", {"Content-Length: 1\r\n"}, {}},
      {"PATCH", "yz", {}, "PATCH /p?q=1 HTTP/1.1", {"Content-Length: 2\r\n"}, {}},
      {"DELETE", "d", {}, "DELETE /p?q=1 HTTP/1.1", {"Content-Length: 1\r\n"}, {}},
      {"DELETE", "", {}, "DELETE /p?q=1 HTTP/1.1", {}, {"Content-Length"}},
      {"OPTIONS", "", {}, "OPTIONS /p?q=1 HTTP/1.1", {}, {"Content-Length"}},
      // A large body goes out at once, without waiting for 100-continue.
      {"POST", std::string(300000, 'b'), {}, "POST /p?q=1 HTTP/1.1", {"Content-Length: 300000\r\n"}, {"Expect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    Request req;
    req.method = c.method;
    req.url = srv.Url("/p?q=1");
    req.body = c.body;
    req.headers = c.headers;
    auto res = httpclient::Do(req);
    ASSERT_TRUE(res.ok()) << res.error->message;
    EXPECT_EQ(res.response->status, 201);
    EXPECT_THAT(res.response->HeaderValues("SET-COOKIE"), ElementsAre("a=1", "b=2"));
    EXPECT_EQ(res.response->Header("x-other"), "x");
    EXPECT_EQ(res.response->Header("missing"), "");
    const std::string& got = res.response->body;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.want_line);
    for (const auto& w : c.want_in_head) EXPECT_THAT(HeadOf(got), HasSubstr(w));
    for (const auto& w : c.want_not_in_head) EXPECT_THAT(HeadOf(got), Not(HasSubstr(w)));
    EXPECT_EQ(BodyOf(got), c.body);
  }
}

TEST(HttpClient, HeadReadsNoBody) {
  TestServer srv(Canned("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"));
  Request req;
  req.method = "HEAD";
  req.url = srv.Url("/");
  auto res = httpclient::Do(req);
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->status, 200);
  EXPECT_EQ(res.response->body, "");
  EXPECT_EQ(res.response->Header("Content-Length"), "5");
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  TestServer srv([](Conn& c, const std::string& req, const std::atomic<bool>&) {
    if (req.rfind("GET /start", 0) == 0) {
      c.Write(Reply(302, "Found", "Location: /final\r\nX-Hop: 1\r\n", "moved"));
    } else {
      c.Write(Reply(200, "OK", "X-Final: yes\r\n", "final"));
    }
  });
  for (bool follow : {false, true}) {
    Request req;
    req.url = srv.Url("/start");
    req.follow_redirects = follow;
    auto res = httpclient::Do(req);
    ASSERT_TRUE(res.ok()) << res.error->message;
    EXPECT_EQ(res.response->status, follow ? 200 : 302);
    EXPECT_EQ(res.response->body, follow ? "final" : "moved");
    // Only the last response's headers are reported.
    EXPECT_EQ(res.response->Header("X-Hop"), follow ? "" : "1");
  }
}

TEST(HttpClient, UnixSocket) {
  auto path = (std::filesystem::temp_directory_path() / ("hc-" + std::to_string(::getpid()) + ".sock")).string();
  TestServer srv(Canned(Reply(200, "OK", "", "pong")), nullptr, path);
  Request req;
  req.url = "http://localhost/v1/ping";
  req.unix_socket = path;
  auto res = httpclient::Do(req);
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->body, "pong");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_THAT(srv.Requests()[0], HasSubstr("GET /v1/ping HTTP/1.1\r\n"));
  EXPECT_THAT(srv.Requests()[0], HasSubstr("Host: localhost\r\n"));
}

TEST(HttpClient, TransportErrors) {
  TestServer hang(Hang);
  std::string missing_socket = (std::filesystem::temp_directory_path() / "hc-missing-socket.sock").string();
  struct Case {
    std::string name;
    Request req;
    Error::Kind want;
  } cases[] = {
      {"refused", Request{.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x?sid=SECRET"},
       Error::kConnect},
      {"no socket", Request{.url = "http://localhost/x?sid=SECRET", .unix_socket = missing_socket}, Error::kConnect},
      {"silent server", Request{.url = hang.Url("/x?sid=SECRET"), .timeout = 300ms}, Error::kTimeout},
      {"other scheme", Request{.url = "file:///etc/hostname?sid=SECRET"}, Error::kOther},
      {"bad url", Request{.url = "http://127.0.0.1:99999/x?sid=SECRET"}, Error::kOther},
      {"header injection", Request{.url = hang.Url("/"), .headers = {{"X-A", "v\r\nX-Evil: 1"}}}, Error::kOther},
      {"bad method", Request{.method = "GET /x HTTP/1.1\r\n", .url = hang.Url("/")}, Error::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpclient::Do(c.req);
    ASSERT_FALSE(res.ok());
    ASSERT_TRUE(res.error.has_value());
    EXPECT_EQ(res.error->kind, c.want) << res.error->message;
    EXPECT_FALSE(res.error->message.empty());
    EXPECT_THAT(res.error->message, Not(HasSubstr("SECRET")));
    EXPECT_THAT(res.error->message, Not(HasSubstr("sid=")));
  }
  // The rejected header never reached the server.
  for (const auto& r : hang.Requests()) EXPECT_THAT(r, Not(HasSubstr("X-Evil")));
}

TEST(HttpClient, ConcurrentCallsShareNothing) {
  TestServer srv([](Conn& c, const std::string& req, const std::atomic<bool>&) {
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    c.Write(Reply(200, "OK", "", path));
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = httpclient::Do(Request{.url = srv.Url(path)});
        if (res.ok() && res.response->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

// ---------------------------------------------------------------- streams

struct StreamLog {
  std::mutex mu;
  std::vector<std::string> events;  // "headers <status>" or "data"
  std::string data;
  std::atomic<bool> saw_headers{false};
  std::atomic<int> chunks{0};
  std::string header_value;

  std::function<void(int, const httpclient::HeaderList&)> OnHeaders(const char* name) {
    return [this, name](int status, const httpclient::HeaderList& h) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back("headers " + std::to_string(status));
      for (const auto& [k, v] : h) {
        if (k == name) header_value = v;
      }
      saw_headers = true;
    };
  }
  std::function<bool(std::string_view)> OnData(int stop_after = -1) {
    return [this, stop_after](std::string_view chunk) {
      std::lock_guard<std::mutex> l(mu);
      if (events.empty() || events.back() != "data") events.push_back("data");
      data.append(chunk);
      int n = ++chunks;
      return stop_after < 0 || n < stop_after;
    };
  }
};

const char kStreamHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

using support::Eventually;

TEST(HttpClientStream, ChunksArriveInOrderAfterHeaders) {
  TestServer srv([](Conn& c, const std::string&, const std::atomic<bool>&) {
    c.Write(kStreamHead);
    for (const char* part : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
      std::this_thread::sleep_for(30ms);
      c.Write(part);
    }
  });
  StreamLog log;
  auto res = httpclient::DoStream(Request{.url = srv.Url("/events")}, log.OnHeaders("Content-Type"), log.OnData());
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->status, 200);
  EXPECT_EQ(res.response->body, "");
  EXPECT_EQ(log.data, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_THAT(log.events, ElementsAre("headers 200", "data"));
  EXPECT_EQ(log.header_value, "text/event-stream");
}

TEST(HttpClientStream, HeadersReportedForEmptyBodies) {
  TestServer srv(Canned(Reply(404, "Not Found", "", "")));
  StreamLog log;
  auto res = httpclient::DoStream(Request{.url = srv.Url("/none")}, log.OnHeaders("x"), log.OnData());
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->status, 404);
  EXPECT_THAT(log.events, ElementsAre("headers 404"));
}

TEST(HttpClientStream, ReceiverStopsEarly) {
  std::atomic<bool> server_saw_close{false};
  TestServer srv([&](Conn& c, const std::string&, const std::atomic<bool>& stop) {
    c.Write(kStreamHead);
    while (!stop) {
      if (!c.Write("data: tick\n\n")) {
        server_saw_close = true;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  StreamLog log;
  auto res = httpclient::DoStream(Request{.url = srv.Url("/events"), .timeout = 0ms}, log.OnHeaders("x"),
                                  log.OnData(/*stop_after=*/3));
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->status, 200);
  EXPECT_EQ(log.chunks.load(), 3);
  EXPECT_TRUE(Eventually([&] { return server_saw_close.load(); }));
}

TEST(HttpClientStream, CancelEndsAnIdleStream) {
  TestServer srv([](Conn& c, const std::string&, const std::atomic<bool>& stop) {
    c.Write(kStreamHead);
    c.Write("data: 1\n\n");
    c.WaitClose(stop);  // then silence until the client leaves
  });
  StreamLog log;
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    Eventually([&] { return log.chunks.load() > 0; });
    std::this_thread::sleep_for(150ms);  // let the transfer go idle
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto res = httpclient::DoStream(Request{.url = srv.Url("/events"), .timeout = 0ms}, log.OnHeaders("x"),
                                  log.OnData(), &cancel);
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_EQ(res.response->status, 200);
  EXPECT_EQ(log.data, "data: 1\n\n");
  // Promised: about 200 ms. The bound is loose for loaded machines but far
  // below what waiting for data or a time-out would take (forever here).
  EXPECT_LT(returned_at - cancelled_at, 3s);
}

TEST(HttpClientStream, HeadersArriveBeforeAnyBody) {
  TestServer srv([](Conn& c, const std::string&, const std::atomic<bool>& stop) {
    c.Write(kStreamHead);
    c.WaitClose(stop);
  });
  StreamLog log;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    Eventually([&] { return log.saw_headers.load(); });
    cancel = true;
  });
  auto res = httpclient::DoStream(Request{.url = srv.Url("/events"), .timeout = 0ms}, log.OnHeaders("x"),
                                  log.OnData(), &cancel);
  canceller.join();
  ASSERT_TRUE(res.ok()) << res.error->message;
  EXPECT_THAT(log.events, ElementsAre("headers 200"));
}

TEST(HttpClientStream, CancelBeforeResponseAndTimeouts) {
  TestServer silent(Hang);
  TestServer idle([](Conn& c, const std::string&, const std::atomic<bool>& stop) {
    c.Write(kStreamHead);
    c.WaitClose(stop);
  });
  {
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      Eventually([&] { return !silent.Requests().empty(); });
      cancel = true;
    });
    StreamLog log;
    auto res = httpclient::DoStream(Request{.url = silent.Url("/e"), .timeout = 0ms}, log.OnHeaders("x"),
                                    log.OnData(), &cancel);
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error->kind, Error::kOther);
    EXPECT_TRUE(log.events.empty());
  }
  {
    // The request's time-out bounds the whole stream.
    StreamLog log;
    auto res = httpclient::DoStream(Request{.url = idle.Url("/e?sid=SECRET"), .timeout = 400ms}, log.OnHeaders("x"),
                                    log.OnData());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error->kind, Error::kTimeout);
    EXPECT_THAT(res.error->message, Not(HasSubstr("SECRET")));
    EXPECT_THAT(log.events, ElementsAre("headers 200"));
  }
}

// Whether this process may put sockets into repair mode, in which closing
// one sends nothing to its peer.
bool CanRepairSockets() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one) == 0;
  ::close(fd);
  return ok;
}

// A stream whose server went away without a word (the client machine slept
// through the server's restart; the FIN never arrived) must end once probed,
// or the caller waits for its events for ever.
TEST(HttpClientStream, SilentlyVanishedServerEndsTheStream) {
  if (!CanRepairSockets()) GTEST_SKIP() << "needs CAP_NET_ADMIN to drop a connection silently";
  TestServer srv([](Conn& c, const std::string&, const std::atomic<bool>&) {
    c.Write(kStreamHead);
    c.Write("data: 1\n\n");
    // The server's close below then sends neither FIN nor RST: its side of
    // the connection is simply gone, and a probe is answered with a reset.
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one);
  });
  StreamLog log;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Far beyond the probe of a 1-second keep-alive.
    for (int i = 0; i < 300 && !cancel; ++i) std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto res = httpclient::DoStream(Request{.url = srv.Url("/events"), .timeout = 0ms, .keepalive_idle = 1s},
                                  log.OnHeaders("x"), log.OnData(), &cancel);
  const bool ended_by_itself = !cancel.exchange(true);
  canceller.join();
  EXPECT_TRUE(ended_by_itself) << "the stream waited on a dead connection until cancelled";
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(log.data, "data: 1\n\n");
}

TEST(HttpClientStream, CallbackExceptionsReachTheCaller) {
  TestServer srv(Canned(std::string(kStreamHead) + "data: 1\n\n"));
  auto throwing = [](std::string_view) -> bool { throw std::runtime_error("consumer broke"); };
  EXPECT_THROW(httpclient::DoStream(Request{.url = srv.Url("/e")}, nullptr, throwing), std::runtime_error);
}

// ---------------------------------------------------------------- TLS

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ex, nullptr) << value;
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

// A certificate for `cn`, signed by issuer (self-signed when null).
Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san) {
  static long serial = 1;
  Cert cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    if (san != nullptr) AddExt(x, signer, NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_key_.reset(EVP_EC_gen("P-256"));
    ca_ = MakeCert("Test Root", ca_key_.get(), nullptr, nullptr, true, nullptr);
    server_key_.reset(EVP_EC_gen("P-256"));
    server_ = MakeCert("server", server_key_.get(), ca_.get(), ca_key_.get(), false, "IP:127.0.0.1,DNS:localhost");
    misnamed_ = MakeCert("elsewhere", server_key_.get(), ca_.get(), ca_key_.get(), false, "DNS:elsewhere.test");
    client_key_.reset(EVP_EC_gen("P-256"));
    client_ = MakeCert("agent-1", client_key_.get(), ca_.get(), ca_key_.get(), false, nullptr);
    foreign_key_.reset(EVP_EC_gen("P-256"));
    foreign_ca_ = MakeCert("Foreign Root", foreign_key_.get(), nullptr, nullptr, true, nullptr);
  }
  static void TearDownTestSuite() {
    for (auto* c : {&ca_, &server_, &misnamed_, &client_, &foreign_ca_}) c->reset();
    for (auto* k : {&ca_key_, &server_key_, &client_key_, &foreign_key_}) k->reset();
  }

  static std::unique_ptr<SSL_CTX, CtxFree> ServerCtx(X509* cert) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), server_key_.get());
    // Ask for a client certificate, accept any: the test only records it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return ctx;
  }

  static inline Pkey ca_key_, server_key_, client_key_, foreign_key_;
  static inline Cert ca_, server_, misnamed_, client_, foreign_ca_;
};

TEST_F(TlsTest, Verification) {
  auto good_ctx = ServerCtx(server_.get());
  auto misnamed_ctx = ServerCtx(misnamed_.get());
  TestServer good(Canned(Reply(200, "OK", "", "secure")), good_ctx.get());
  TestServer misnamed(Canned(Reply(200, "OK", "", "secure")), misnamed_ctx.get());
  using httpclient::TlsOptions;
  struct Case {
    std::string name;
    TestServer* srv;
    TlsOptions tls;
    std::optional<Error::Kind> want_error;
  } cases[] = {
      {"own CA", &good, TlsOptions{.ca_pem = Pem(ca_.get())}, std::nullopt},
      {"foreign CA", &good, TlsOptions{.ca_pem = Pem(foreign_ca_.get())}, Error::kTls},
      {"system store", &good, TlsOptions{}, Error::kTls},
      {"no verification", &good, TlsOptions{.verify_peer = false, .verify_host = false}, std::nullopt},
      {"leaf only", &good, TlsOptions{.ca_pem = Pem(server_.get())}, Error::kTls},
      {"leaf with partial chain", &good, TlsOptions{.ca_pem = Pem(server_.get()), .partial_chain = true}, std::nullopt},
      {"wrong name", &misnamed, TlsOptions{.ca_pem = Pem(ca_.get())}, Error::kTls},
      {"wrong name allowed", &misnamed, TlsOptions{.verify_host = false, .ca_pem = Pem(ca_.get())}, std::nullopt},
      // A certificate issued through ca_pem must carry the expected name;
      // one that ca_pem holds itself is trusted as it is.
      {"issued leaf with the expected name", &good,
       TlsOptions{.ca_pem = Pem(ca_.get()), .partial_chain = true, .issued_leaf_name = "server"}, std::nullopt},
      {"issued leaf with another name", &misnamed,
       TlsOptions{.verify_host = false, .ca_pem = Pem(ca_.get()), .partial_chain = true, .issued_leaf_name = "server"},
       Error::kTls},
      {"leaf with another name issued through another trusted certificate", &misnamed,
       TlsOptions{.verify_host = false, .ca_pem = Pem(foreign_ca_.get()) + Pem(ca_.get()), .partial_chain = true,
                  .issued_leaf_name = "server"},
       std::nullopt},
      {"trusted leaf with another name, beside its issuer", &misnamed,
       TlsOptions{.verify_host = false, .ca_pem = Pem(ca_.get()) + Pem(misnamed_.get()), .partial_chain = true,
                  .issued_leaf_name = "server"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = httpclient::Do(Request{.url = c.srv->Url("/x?sid=SECRET"), .tls = c.tls});
    if (c.want_error) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error->kind, *c.want_error) << res.error->message;
      EXPECT_THAT(res.error->message, Not(HasSubstr("SECRET")));
    } else {
      ASSERT_TRUE(res.ok()) << res.error->message;
      EXPECT_EQ(res.response->body, "secure");
    }
  }
}

TEST_F(TlsTest, ClientCertificateReachesServer) {
  auto ctx = ServerCtx(server_.get());
  TestServer srv(Canned(Reply(200, "OK", "", "hi")), ctx.get());
  Request with_cert{.url = srv.Url("/"),
                    .tls = {.ca_pem = Pem(ca_.get()),
                            .client_cert_pem = Pem(client_.get()),
                            .client_key_pem = Pem(client_key_.get())}};
  Request without_cert{.url = srv.Url("/"), .tls = {.ca_pem = Pem(ca_.get())}};
  auto a = httpclient::Do(with_cert);
  ASSERT_TRUE(a.ok()) << a.error->message;
  auto b = httpclient::Do(without_cert);
  ASSERT_TRUE(b.ok()) << b.error->message;
  EXPECT_THAT(srv.PeerNames(), ElementsAre("agent-1", ""));

  Request bad_key = with_cert;
  bad_key.tls.client_key_pem = "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
  auto c = httpclient::Do(bad_key);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error->kind, Error::kTls) << c.error->message;
}

// The server closes a kept connection, either once it has read the next
// request, without answering (it may have acted on that request), or while
// the connection is idle. libcurl sends a request that met the first again
// on a fresh connection: right for a GET or a PUT, but a POST or a PATCH
// would act twice. A connection closed while idle is simply not reused.
// The daemon starts the NAS's tools while requests to the NAS are under
// way: those connections must not reach them.
TEST(HttpClient, ConnectionsAreNotInherited) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    std::mutex mu;
    std::vector<int> inherited;
    std::unique_ptr<TestServer> srv;
    srv = std::make_unique<TestServer>([&](Conn& conn, const std::string&, const std::atomic<bool>&) {
      {
        std::lock_guard lock(mu);
        inherited = InheritableConnectionsTo(srv->port());
      }
      conn.Write(Reply(200, "OK", "", "x"));
    });
    Request req{.method = "GET", .url = srv->Url("/")};
    auto r = async ? rt::RunSync(httpclient::DoAsync(req)) : httpclient::Do(req);
    ASSERT_TRUE(r.ok()) << r.error->message;
    std::lock_guard lock(mu);
    EXPECT_EQ(inherited, std::vector<int>{});
  }
}

TEST(HttpClient, RequestOnDyingKeptConnectionIsRepeatedOnlyWhenIdempotent) {
  struct Case {
    std::string method;
    std::string body;
    bool async;
    bool idle;     // the server closes while idle, not after reading
    int arrivals;  // of the second request
    bool ok;
  };
  const std::vector<Case> cases = {
      {"GET", "", false, false, 2, true},       {"PUT", "x=1", false, false, 2, true},
      {"POST", "x=1", false, false, 1, false},  {"POST", "", false, false, 1, false},
      {"PATCH", "x=1", false, false, 1, false}, {"GET", "", true, false, 2, true},
      {"POST", "x=1", true, false, 1, false},   {"POST", "", true, false, 1, false},
      {"POST", "x=1", false, true, 1, true},    {"POST", "x=1", true, true, 1, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.body + (c.async ? " async" : "") + (c.idle ? " idle" : "");
    std::atomic<int> conns{0};
    std::atomic<int> dropped{0};
    TestServer srv([&](Conn& conn, const std::string&, const std::atomic<bool>&) {
      if (conns++ > 0) {
        conn.Write(Reply(200, "OK", "", "fresh"));
        return;
      }
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
      if (!c.idle && !conn.ReadRequest().empty()) ++dropped;
    });
    auto keep = std::make_shared<httpclient::Connections>();
    auto exchange = [&](const std::string& path) {
      Request req{.method = c.method, .url = srv.Url(path), .body = c.body, .keep = keep};
      return c.async ? rt::RunSync(httpclient::DoAsync(req)) : httpclient::Do(req);
    };
    auto first = exchange("/first");
    ASSERT_TRUE(first.ok()) << name << ": " << first.error->message;
    ASSERT_EQ(first.response->body, "first") << name;
    if (c.idle) std::this_thread::sleep_for(100ms);  // the close reaches the client
    auto second = exchange("/second");
    int arrivals = dropped;
    for (const auto& r : srv.Requests()) arrivals += r.rfind(c.method + " /second ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(arrivals, c.arrivals) << name;
    if (c.ok) {
      ASSERT_TRUE(second.ok()) << name << ": " << second.error->message;
      EXPECT_EQ(second.response->body, "fresh") << name;
    } else if (second.ok()) {
      ADD_FAILURE() << name << ": sent again, answered " << second.response->body;
    } else {
      EXPECT_THAT(second.error->message, HasSubstr("not sent again")) << name;
    }
  }
}

}  // namespace
