#include "pkg/web/server.h"

#include "pkg/runtime/runtime.h"
#include "tests/support/web.h"

#include "tests/support/fds.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

namespace web {
namespace {

using namespace std::chrono_literals;
using testing::ClientResponse;
using testing::Do;
using testing::RawConn;
using Clock = std::chrono::steady_clock;

using support::Eventually;

std::string TempPath(const std::string& name) {
  char tmpl[] = "/tmp/web_srv_XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return std::string(tmpl) + "/" + name;
}

Engine& Echo(Engine& e) {
  e.Any("/echo", web::Sync([](Context& c) {
    nlohmann::ordered_json j;
    j["method"] = c.req().method;
    j["path"] = c.req().path;
    j["query"] = c.req().raw_query;
    j["body"] = c.req().body;
    j["remote"] = c.req().conn.remote_addr;
    j["local"] = c.req().conn.local_addr;
    j["tls"] = c.req().conn.tls;
    c.JSON(200, j);
  }));
  return e;
}

TEST(Server, TcpKeepAliveAndHead) {
  Engine e;
  Echo(e);
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_NE(port, 0);

  RawConn conn = RawConn::TCP(port);
  ClientResponse r1 = Do(conn, "POST", "/echo?a=1", "hello");
  EXPECT_EQ(r1.status, 200);
  auto j = nlohmann::json::parse(r1.body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["query"], "a=1");
  EXPECT_EQ(j["body"], "hello");
  EXPECT_EQ(j["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(j["local"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r1.headers.Get("Connection"), "");
  EXPECT_FALSE(r1.headers.Get("Date").empty());

  // Second request on the same connection; HEAD carries no body.
  ClientResponse r2 = Do(conn, "HEAD", "/echo");
  EXPECT_EQ(r2.status, 200);
  EXPECT_NE(r2.headers.Get("Content-Length"), "0");
  ClientResponse r3 = Do(conn, "GET", "/nothing-here");
  EXPECT_EQ(r3.status, 404);
  EXPECT_EQ(srv.Connections(), 1u);

  // "Connection: close" ends the connection after the reply.
  Headers close;
  close.Add("Connection", "close");
  ClientResponse r4 = Do(conn, "GET", "/echo", "", close);
  EXPECT_EQ(r4.headers.Get("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());

  // HTTP/1.0 without keep-alive closes too.
  RawConn old = RawConn::TCP(port);
  old.Write("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadResponse().status, 200);
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 10s));
}

// Requests sent back to back in one write (pipelined) are parsed from what
// the first read brought, each body ending where the next head starts, and
// answered in order.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Engine e;
  Echo(e);
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write(
      "POST /echo?n=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "GET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?n=3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nthr\r\n2\r\nee\r\n0\r\n\r\n"
      "POST /echo?n=4 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nfour");
  const std::pair<std::string, std::string> want[] = {{"n=1", "one"}, {"n=2", ""}, {"n=3", "three"}, {"n=4", "four"}};
  for (const auto& [query, body] : want) {
    SCOPED_TRACE(query);
    ClientResponse r = conn.ReadResponse(10s);
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["query"], query);
    EXPECT_EQ(j["body"], body);
  }
  EXPECT_EQ(srv.Connections(), 1u);
}

// A reply is first sent without waiting; what the socket does not take at
// once (here most of 16 MiB) follows asynchronously, in order, and the
// connection goes on.
TEST(Server, RepliesLargerThanTheSendBufferArriveWhole) {
  std::string big(16u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Engine e;
  Echo(e);
  e.GET("/big", web::Sync([&big](Context& c) { c.String(200, big, "application/octet-stream"); }));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  const std::string sock = TempPath("big.sock");
  srv.ListenUnix(sock);
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    RawConn conn = tcp ? RawConn::TCP(port) : RawConn::Unix(sock);
    for (int round = 0; round < 2; ++round) {
      ClientResponse r = Do(conn, "GET", "/big");
      EXPECT_EQ(r.status, 200);
      ASSERT_EQ(r.body.size(), big.size());
      EXPECT_TRUE(r.body == big);
      EXPECT_EQ(Do(conn, "POST", "/echo", "after").status, 200);
    }
  }
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 10s));
}

TEST(Server, UnixSocket) {
  Engine e;
  Echo(e);
  std::string path = TempPath("api.sock");
  {
    Server srv(e);
    srv.ListenUnix(path);
    ClientResponse r = testing::DoUnix(path, "GET", "/echo");
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["remote"], "");
    EXPECT_EQ(j["local"], path);

    Server other(e);
    EXPECT_THROW(other.ListenUnix(path), std::system_error);  // file exists
    EXPECT_TRUE(srv.Shutdown(Clock::now() + 10s));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// The daemon starts the NAS's tools: neither a listening socket nor a client's
// connection may reach them (a tool that outlived a request would keep the
// port busy after a restart).
TEST(Server, SocketsAreNotInherited) {
  const std::set<int> before = support::OpenDescriptors();
  Engine e;
  Echo(e);
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  const std::string sock = TempPath("cloexec.sock");
  srv.ListenUnix(sock);
  // The connections stay open while the descriptors are looked at.
  RawConn tcp = RawConn::TCP(port);
  RawConn unix_conn = RawConn::Unix(sock);
  for (RawConn* conn : {&tcp, &unix_conn}) EXPECT_EQ(Do(*conn, "GET", "/echo").status, 200);
  EXPECT_EQ(support::InheritableSince(before), std::vector<std::string>{});
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 10s));
  std::filesystem::remove_all(std::filesystem::path(sock).parent_path());
}

TEST(Server, PortInUseThrows) {
  Engine e;
  Server a(e), b(e);
  uint16_t port = a.ListenTCP("127.0.0.1", 0);
  EXPECT_THROW(b.ListenTCP("127.0.0.1", port), std::system_error);
}

TEST(Server, HandlerExceptionsBecome500) {
  Engine e;
  e.GET("/std", web::Sync([](Context&) { throw std::runtime_error("boom"); }));
  e.GET("/other", web::Sync([](Context&) { throw 42; }));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  for (const char* p : {"/std", "/other"}) {
    ClientResponse r = testing::DoTCP(port, "GET", p);
    EXPECT_EQ(r.status, 500) << p;
    EXPECT_EQ(r.body, R"({"message":"internal error"})") << p;
  }
}

TEST(Server, MalformedAndOversizedRequests) {
  Engine e;
  Echo(e);
  ServerLimits lim;
  lim.max_header_bytes = 1024;
  lim.max_body_bytes = 1024;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"header too large", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       413},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
           "\r\n0\r\n\r\n",
       413},
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"relative target", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      // The body's length is unknown: it must not be read as the next request.
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"chunked not the last coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn = RawConn::TCP(port);
    conn.Write(c.raw);
    ClientResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  // The server is still fine.
  EXPECT_EQ(testing::DoTCP(port, "GET", "/echo").status, 200);
}

TEST(Server, SilentClientIsDisconnected) {
  Engine e;
  ServerLimits lim;
  lim.header_timeout = 1s;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(conn.WaitClosed(30s));
  EXPECT_TRUE(Eventually([&] { return srv.Connections() == 0; }));
}

// The connection's deadline follows its current read: a busy keep-alive
// connection outlives the header time-out many times over, and once it
// falls silent, or stalls inside a request head, it is closed.
TEST(Server, KeepAliveDeadlinesFollowTheConnection) {
  Engine e;
  Echo(e);
  ServerLimits lim;
  lim.header_timeout = 1s;
  lim.idle_timeout = 1s;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  const std::string get = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled head" : "silent");
    RawConn conn = RawConn::TCP(port);
    for (int i = 0; i < 6; ++i) {
      conn.Write(get);
      ASSERT_EQ(conn.ReadResponse(5s).status, 200) << i;
      std::this_thread::sleep_for(300ms);
    }
    if (stall) conn.Write("GET /echo HTTP/1.1\r\n");
    EXPECT_TRUE(conn.WaitClosed(30s));
  }
  EXPECT_TRUE(Eventually([&] { return srv.Connections() == 0; }));
}

// The read time-outs cover reading only: a handler that takes longer than
// they do is not cut, whether its request came in one piece with the first
// read (head and body parsed from what that read brought) or in pieces.
TEST(Server, SlowHandlerOutlivesTheReadTimeouts) {
  Engine e;
  e.Any("/slow", [](Context& c) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2s);
    co_await t.async_wait(boost::asio::use_awaitable);
    c.String(200, c.req().method + " " + c.req().body);
  });
  ServerLimits lim;
  lim.header_timeout = 1s;
  lim.idle_timeout = 1s;
  lim.body_timeout = 1s;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  const std::string get = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  struct Step {
    std::vector<std::string> pieces;
    std::string body;
  };
  const Step steps[] = {
      {{get}, "GET "},                 // the connection's first request
      {{get}, "GET "},                 // a keep-alive one
      {{post + "hello"}, "POST hello"},  // head and body in one piece
      {{post, "hello"}, "POST hello"},   // the body apart
  };
  RawConn conn = RawConn::TCP(port);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pieces[0] + " in " + std::to_string(step.pieces.size()) + " piece(s)");
    for (const std::string& piece : step.pieces) {
      conn.Write(piece);
      std::this_thread::sleep_for(100ms);
    }
    ClientResponse r = conn.ReadResponse(10s);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, step.body);
  }
}

// Framing that Beast would otherwise hold without bound (or throw on): the
// trailer section counts like a header, a chunk extension is capped, and
// the server keeps serving afterwards.
TEST(Server, ChunkExtensionsAndTrailersAreBounded) {
  Engine e;
  Echo(e);
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      // One trailer field over 64 KiB made Beast throw out of the I/O thread.
      {"huge trailer field", head + "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"many trailer fields", head + "3\r\nabc\r\n0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "X-" + std::to_string(i) + ": " + std::string(600, 'b') + "\r\n";
         return t;
       }() + "\r\n", 431},
      {"long chunk extension", head + "3;ext=" + std::string(8000, 'c') + "\r\nabc\r\n0\r\n\r\n", 400},
      {"huge chunk extension", head + "3;ext=" + std::string(200000, 'c') + "\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn = RawConn::TCP(port);
    try {
      conn.Write(c.raw);
    } catch (const std::runtime_error&) {
      // The server may close before everything is sent: its answer was
      // already written.
    }
    ClientResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  // A small extension and trailer are fine, and the server is still up.
  ClientResponse ok = [&] {
    RawConn conn = RawConn::TCP(port);
    conn.Write(head + "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n");
    return conn.ReadResponse();
  }();
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"("body":"abc")"), std::string::npos) << ok.body;
}

// A request refused before its route's handler never has its body read:
// the reply comes at once and the connection then ends.
TEST(Server, RefusedRequestsBodyIsNeverRead) {
  Engine e;
  std::atomic<int> handled{0};
  auto g = e.Group("/guarded", {web::Sync([](Context& c) {
                     if (c.req().headers.Get("Authorization") != "yes") c.AbortWithStatus(401);
                   })});
  g.SetBodyLimit(64 * 1024 * 1024);
  g.POST("/x", web::Sync([&](Context& c) {
           ++handled;
           c.String(200, std::to_string(c.req().body.size()));
         }));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  // Declares 32 MiB and sends a little of it.
  conn.Write("POST /guarded/x HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n" + std::string(1000, 'z'));
  ClientResponse r = conn.ReadResponse();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(handled, 0);

  // Admitted, the same route reads its body.
  ClientResponse ok = testing::DoTCP(port, "POST", "/guarded/x", "hello", [] {
    Headers h;
    h.Set("Authorization", "yes");
    return h;
  }());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "5");
}

// Middleware given with a route's handler (as authentication is) also sees
// the head alone: what it refuses is answered at once, with neither a 413
// for the declared length nor a "100 Continue" that invites the body.
TEST(Server, RouteMiddlewareRefusesBeforeTheBody) {
  Engine e;
  std::atomic<int> handled{0};
  auto guard = web::Sync([](Context& c) {
    if (c.req().headers.Get("Authorization") != "yes") c.AbortWithStatus(401);
  });
  e.Handle("POST", "/x", {guard, web::Sync([&](Context& c) {
                            ++handled;
                            c.String(200, std::to_string(c.req().body.size()));
                          })});
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  struct Case {
    const char* name;
    std::string head;  // after the request line
    std::string body;  // sent right after the head
    int status;
  } cases[] = {
      {"over the body limit", "Content-Length: " + std::to_string(kDefaultBodyLimit + 1) + "\r\n", "", 401},
      {"waiting for 100 Continue", "Content-Length: 1000\r\nExpect: 100-continue\r\n", "", 401},
      {"admitted", "Authorization: yes\r\nContent-Length: 5\r\n", "hello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn = RawConn::TCP(port);
    conn.Write("POST /x HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    EXPECT_EQ(conn.ReadHead().status, c.status);
  }
  EXPECT_EQ(handled, 1);
}

// Each route takes bodies up to its own limit: past it the request is
// refused with 413 as soon as its length is known, before any body arrives.
TEST(Server, RouteBodyLimit) {
  Engine e;
  e.POST("/small", web::Sync([](Context& c) { c.String(200, "ok"); }));
  auto big = e.Group("/big");
  big.SetBodyLimit(4 * 1024 * 1024);
  big.POST("/x", web::Sync([](Context& c) { c.String(200, std::to_string(c.req().body.size())); }));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  struct Case {
    std::string path;
    size_t declared;
    int status;
  } cases[] = {
      {"/small", kDefaultBodyLimit, 200},
      {"/small", kDefaultBodyLimit + 1, 413},
      {"/big/x", kDefaultBodyLimit + 1, 200},
      {"/big/x", 4 * 1024 * 1024 + 1, 413},
  };
  for (const auto& c : cases) {
    RawConn conn = RawConn::TCP(port);
    conn.Write("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.declared) +
               "\r\n\r\n");
    if (c.status == 200) conn.Write(std::string(c.declared, 'a'));
    ClientResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.declared;
  }
  // A chunked body counts as it comes.
  RawConn conn = RawConn::TCP(port);
  std::string chunk(600 * 1024, 'q');
  char size[32];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  try {
    conn.Write(std::string("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + size +
               "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(conn.ReadResponse().status, 413);
}

// Connections beyond the per-address limit are closed at once; later ones
// are served once others have ended.
TEST(Server, ConnectionsPerAddressAreLimited) {
  Engine e;
  Echo(e);
  ServerLimits lim;
  lim.max_connections_per_address = 2;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn a = RawConn::TCP(port);
  RawConn b = RawConn::TCP(port);
  ASSERT_TRUE(Eventually([&] { return srv.Connections() == 2; }));
  RawConn c = RawConn::TCP(port);
  EXPECT_TRUE(c.WaitClosed(10s)) << "the third connection is refused";
  a.Close();
  ASSERT_TRUE(Eventually([&] { return srv.Connections() == 1; }));
  RawConn d = RawConn::TCP(port);
  EXPECT_EQ(Do(d, "GET", "/echo").status, 200);
}

TEST(Server, ExpectContinue) {
  Engine e;
  Echo(e);
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(conn.ReadHead().status, 100);
  conn.Write("abc");
  ClientResponse r = conn.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "abc");
}

TEST(Server, DelayAndAdmission) {
  Engine e;
  std::atomic<int> handled{0};
  e.GET("/delay", web::Sync([&](Context& c) {
    ++handled;
    c.DelayResponse(400ms);
    c.String(200, "late");
  }));
  e.GET("/plain", web::Sync([&](Context& c) {
    ++handled;
    c.String(200, "ok");
  }));
  e.SetAdmission([](const Request& r) {
    Admission a;
    if (r.path == "/plain" && r.raw_query == "hold") {
      a.kind = Admission::kHold;
      a.hold = 400ms;
    } else if (r.path == "/plain" && r.raw_query == "deny") {
      a.kind = Admission::kRespond;
      a.status = 429;
      a.content_type = "application/json";
      a.body = R"({"message":"slow down"})";
    }
    return a;
  });
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::chrono::milliseconds at_least;
    int handled;
  } cases[] = {
      {"/delay", 200, "late", 400ms, 1},
      {"/plain?hold", 200, "ok", 400ms, 1},
      {"/plain?deny", 429, R"({"message":"slow down"})", 0ms, 0},
  };
  for (const auto& c : cases) {
    handled = 0;
    auto t0 = Clock::now();
    ClientResponse r = testing::DoTCP(port, "GET", c.target);
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_GE(took, c.at_least) << c.target;
    EXPECT_EQ(handled, c.handled) << c.target;
  }
}

// Handlers that open a stream hand the writer to the test through this.
struct StreamBox {
  std::mutex mu;
  std::shared_ptr<StreamWriter> w;
  std::atomic<int> closed{0};

  std::shared_ptr<StreamWriter> Writer() {
    std::shared_ptr<StreamWriter> out;
    Eventually([&] {
      std::lock_guard lock(mu);
      out = w;
      return out != nullptr;
    });
    return out;
  }
};

HandlerFunc StreamHandler(std::shared_ptr<StreamBox> box) {
  return web::Sync([box](Context& c) {
    c.Header("Cache-Control", "no-cache");
    auto w = c.Stream(200, "text/event-stream");
    w->OnClose([box] { ++box->closed; });
    w->Send("event: hello\n\n");
    std::lock_guard lock(box->mu);
    box->w = w;
  });
}

TEST(Server, StreamChunksArriveAndCloseEndsIt) {
  Engine e;
  auto box = std::make_shared<StreamBox>();
  e.GET("/events", StreamHandler(box));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ClientResponse head = conn.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head.headers.Has("Content-Length"));
  auto w = box->Writer();
  ASSERT_TRUE(w);

  std::string got = *conn.ReadChunk();
  EXPECT_EQ(got, "event: hello\n\n");
  // From another thread, as producers do.
  std::thread([w] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w->Send("data: " + std::to_string(i) + "\n\n"));
  }).join();
  std::string rest;
  while (rest.size() < 3 * 9) rest += *conn.ReadChunk();
  EXPECT_EQ(rest, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  w->Close();
  EXPECT_FALSE(w->Send("after close"));
  EXPECT_EQ(conn.ReadChunk(), std::nullopt);
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(box->closed, 1);
}

TEST(Server, StreamPeerDisconnectFiresOnCloseOnce) {
  Engine e;
  auto box = std::make_shared<StreamBox>();
  e.GET("/events", StreamHandler(box));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  {
    RawConn conn = RawConn::TCP(port);
    conn.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.ReadHead().status, 200);
    ASSERT_TRUE(box->Writer());
  }  // the client goes away
  EXPECT_TRUE(Eventually([&] { return box->closed.load() == 1; }));
  auto w = box->Writer();
  EXPECT_TRUE(w->Closed());
  EXPECT_FALSE(w->Send("x"));
  w->Close();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(box->closed, 1);
  EXPECT_TRUE(Eventually([&] { return srv.Connections() == 0; }));
}

TEST(Server, StreamToNonReadingClientIsCut) {
  Engine e;
  auto box = std::make_shared<StreamBox>();
  e.GET("/events", StreamHandler(box));
  ServerLimits lim;
  lim.stream_queue_limit = 256 * 1024;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  int small = 4096;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  conn.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto w = box->Writer();
  ASSERT_TRUE(w);
  const std::string chunk(64 * 1024, 'x');
  bool cut = false;
  for (int i = 0; i < 8192 && !cut; ++i) cut = !w->Send(chunk);  // at most 512 MB
  EXPECT_TRUE(cut);
  EXPECT_TRUE(Eventually([&] { return box->closed.load() == 1; }));
  EXPECT_TRUE(conn.WaitClosed(60s));
  EXPECT_TRUE(Eventually([&] { return srv.Connections() == 0; }));
}

// The limit cuts a peer that leaves bytes unread, not a piece that is
// larger than the limit: a peer that reads gets every piece whole.
TEST(Server, StreamPiecesLargerThanTheQueueLimitReachAReadingPeer) {
  constexpr size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"one piece four times the limit", {4 * kLimit}},
      {"a piece just over the limit", {kLimit + 1}},
      {"large pieces one after another", {3 * kLimit, 2 * kLimit, 5 * kLimit}},
      {"small, large, small", {100, 4 * kLimit, 100}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine e;
    auto box = std::make_shared<StreamBox>();
    e.GET("/events", StreamHandler(box));
    ServerLimits lim;
    lim.stream_queue_limit = kLimit;
    Server srv(e, lim);
    uint16_t port = srv.ListenTCP("127.0.0.1", 0);
    RawConn conn = RawConn::TCP(port);
    conn.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto w = box->Writer();
    ASSERT_TRUE(w);
    // The peer reads all along.
    auto reading = std::async(std::launch::async, [&conn] { return conn.ReadResponse(60s); });
    std::string want = "event: hello\n\n";
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      std::string piece(tc.pieces[i], static_cast<char>('a' + i));
      want += piece;
      EXPECT_TRUE(w->Send(std::move(piece))) << i;
      // The next piece comes once this one has gone out.
      EXPECT_TRUE(rt::RunSync(w->Drained(0))) << i;
    }
    w->Close();
    ClientResponse r = reading.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want);
    EXPECT_EQ(box->closed, 1);
  }
}

// Building a large reply takes passing memory of several times its size,
// which the allocator would keep: once such a reply, or such a stream piece,
// is written, the memory is handed back.
TEST(Server, LargeRepliesHandFreedMemoryBack) {
  const std::string big(2u << 20, 'x');
  Engine e;
  e.GET("/big", web::Sync([&big](Context& c) { c.String(200, big, "application/octet-stream"); }));
  auto box = std::make_shared<StreamBox>();
  e.GET("/events", StreamHandler(box));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream piece" : "reply");
    const uint64_t before = rt::MemoryTrims();
    RawConn conn = RawConn::TCP(port);
    if (stream) {
      conn.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
      auto w = box->Writer();
      ASSERT_TRUE(w);
      auto reading = std::async(std::launch::async, [&conn] { return conn.ReadResponse(60s); });
      EXPECT_TRUE(w->Send(big));
      EXPECT_TRUE(rt::RunSync(w->Drained(0)));
      w->Close();
      EXPECT_EQ(reading.get().status, 200);
    } else {
      EXPECT_EQ(Do(conn, "GET", "/big").body.size(), big.size());
    }
    EXPECT_TRUE(support::Eventually([&] { return rt::MemoryTrims() > before; }));
  }
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 10s));
}

// A producer with much to send awaits Drained between chunks: while the
// peer does not read it waits (the queue never overflows and nothing is
// cut), and once the peer reads everything arrives in order.
TEST(Server, StreamProducerKeepsPaceWithThePeer) {
  // More than the socket buffers of both ends can take.
  constexpr int kChunks = 400;
  constexpr size_t kChunk = 64 * 1024;
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  auto produce = [&sent, &failed](std::shared_ptr<StreamWriter> w) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kChunks; ++i) {
      if (!w->Send(std::string(kChunk, static_cast<char>('a' + i % 26)))) {
        failed = true;
        co_return;
      }
      ++sent;
      bool open = co_await w->Drained(kChunk);
      if (!open) {
        failed = true;
        co_return;
      }
    }
    w->Close();
  };
  Engine e;
  e.GET("/bulk", web::Sync([&produce](Context& c) { rt::Spawn(produce(c.Stream(200, "text/plain")), "test producer"); }));
  ServerLimits lim;
  lim.stream_queue_limit = 256 * 1024;
  Server srv(e, lim);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("GET /bulk HTTP/1.1\r\nHost: x\r\n\r\n");
  // The socket buffers fill, then the producer waits.
  int seen = -1;
  for (int i = 0; i < 100 && sent.load() != seen; ++i) {
    seen = sent.load();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LT(sent.load(), kChunks);
  EXPECT_FALSE(failed.load());
  ClientResponse r = conn.ReadResponse(60s);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kChunks * kChunk);
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(r.body[i * kChunk], static_cast<char>('a' + i % 26)) << i;
  EXPECT_EQ(sent.load(), kChunks);
  EXPECT_FALSE(failed.load());
}

// An aborted stream ends without the last chunk: the peer cannot mistake
// the part it got for the whole body.
TEST(Server, AbortedStreamLacksItsEnd) {
  Engine e;
  e.GET("/part", web::Sync([](Context& c) {
    auto w = c.Stream(200, "text/plain");
    w->Send("partial");
    w->Abort();
    EXPECT_TRUE(w->Closed());
    EXPECT_FALSE(w->Send("more"));
  }));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("GET /part HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.ReadHead().status, 200);
  EXPECT_ANY_THROW(conn.ReadChunk(10s));
}

TEST(Server, ShutdownClosesIdleConnectionsAndStreams) {
  Engine e;
  Echo(e);
  auto box = std::make_shared<StreamBox>();
  e.GET("/events", StreamHandler(box));
  Server srv(e);
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  RawConn idle = RawConn::TCP(port);
  EXPECT_EQ(Do(idle, "GET", "/echo").status, 200);
  RawConn streaming = RawConn::TCP(port);
  streaming.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(streaming.ReadHead().status, 200);
  ASSERT_TRUE(box->Writer());

  std::promise<void> waited;
  std::thread waiter([&] {
    srv.Wait();
    waited.set_value();
  });
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 20s));
  EXPECT_EQ(waited.get_future().wait_for(20s), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(box->closed, 1);
  EXPECT_TRUE(idle.WaitClosed());
  // The stream ended properly: its queued event, then the last chunk.
  EXPECT_EQ(streaming.ReadChunk(), "event: hello\n\n");
  EXPECT_EQ(streaming.ReadChunk(), std::nullopt);
  EXPECT_EQ(srv.Connections(), 0u);
  EXPECT_THROW(RawConn::TCP(port), std::runtime_error);  // not accepting any more
  EXPECT_TRUE(srv.Shutdown(Clock::now()));               // twice is fine
}

TEST(Server, ShutdownWithHungHandlerKeepsDeadline) {
  Engine e;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // A handler waiting on a peer that never answers (a silent NAS, say).
  e.GET("/hang", [&](Context& c) -> boost::asio::awaitable<void> {
    entered = true;
    co_await rt::Sleep(std::chrono::hours(1));
    finished = true;
    c.String(200, "finally");
  });
  auto srv = std::make_unique<Server>(e);
  uint16_t port = srv->ListenTCP("127.0.0.1", 0);
  RawConn conn = RawConn::TCP(port);
  conn.Write("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  auto t0 = Clock::now();
  EXPECT_FALSE(srv->Shutdown(t0 + 500ms));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(conn.WaitClosed());  // force-closed
  srv.reset();  // the forced close cancelled the handler's wait
  EXPECT_FALSE(finished);
}

TEST(Server, ShutdownFromInsideAHandler) {
  Engine e;
  Server* srv_ptr = nullptr;
  std::atomic<int> result{-1};
  e.GET("/stop", web::Sync([&](Context& c) {
    result = srv_ptr->Shutdown(Clock::now() + 10s) ? 1 : 0;
    c.String(200, "stopping");
  }));
  Server srv(e);
  srv_ptr = &srv;
  uint16_t port = srv.ListenTCP("127.0.0.1", 0);
  auto t0 = Clock::now();
  ClientResponse r = testing::DoTCP(port, "GET", "/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_EQ(result, 1);
  EXPECT_LT(Clock::now() - t0, 8s);
  srv.Wait();
}

// ---------------------------------------------------------------- TLS

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string CertPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    std::string s = Drain(b);
    return s;
  }
  std::string KeyPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  std::string DER() const {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
  }
  static std::string Drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

std::unique_ptr<KeyCert> SelfSigned(const std::string& cn) {
  auto kc = std::make_unique<KeyCert>();
  kc->key = EVP_EC_gen("P-256");
  kc->cert = X509_new();
  X509_set_version(kc->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kc->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(kc->cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(kc->cert), 3600);
  X509_NAME* name = X509_get_subject_name(kc->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(kc->cert, name);
  X509_set_pubkey(kc->cert, kc->key);
  X509_sign(kc->cert, kc->key, EVP_sha256());
  return kc;
}

// One request over TLS with an optional client certificate; returns the
// raw reply text (the request asks the server to close).
std::string TlsRequest(uint16_t port, const KeyCert* client, const std::string& target, int max_version = 0) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
  if (max_version) SSL_CTX_set_min_proto_version(ctx, max_version);
  if (client) {
    SSL_CTX_use_certificate(ctx, client->cert);
    SSL_CTX_use_PrivateKey(ctx, client->key);
  }
  RawConn conn = RawConn::TCP(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, conn.fd());
  std::string out;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  } else {
    out = "handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Server, TlsPassesClientCertificate) {
  auto server_kc = SelfSigned("server");
  auto client_kc = SelfSigned("client");
  Engine e;
  e.GET("/who", web::Sync([](Context& c) {
    c.String(200, std::string(c.req().conn.tls ? "tls " : "plain ") + Hex(c.req().conn.peer_cert_der) + " " +
                      std::to_string(c.req().conn.peer_chain_der.size()));
  }));
  Server srv(e);
  TlsPem tls{server_kc->CertPEM(), server_kc->KeyPEM(), ""};
  uint16_t port = srv.ListenTLS("127.0.0.1", 0, tls);

  std::string with = TlsRequest(port, client_kc.get(), "/who");
  EXPECT_NE(with.find("HTTP/1.1 200 OK"), std::string::npos) << with;
  EXPECT_NE(with.find("tls " + Hex(client_kc->DER()) + " 0"), std::string::npos) << with;

  std::string without = TlsRequest(port, nullptr, "/who");
  EXPECT_NE(without.find("\r\n\r\ntls  0"), std::string::npos) << without;

  std::string tls12 = TlsRequest(port, client_kc.get(), "/who", TLS1_2_VERSION);
  EXPECT_NE(tls12.find("tls " + Hex(client_kc->DER())), std::string::npos) << tls12;
  EXPECT_EQ(TlsRequest(port, nullptr, "/who", TLS1_1_VERSION), "handshake failed");

  // Plain HTTP on the TLS port gets nowhere.
  RawConn plain = RawConn::TCP(port);
  plain.Write("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed());
}

TEST(Server, TlsRejectsBadMaterial) {
  auto a = SelfSigned("a");
  auto b = SelfSigned("b");
  Engine e;
  Server srv(e);
  struct Case {
    std::string name;
    TlsPem cfg;
  } cases[] = {
      {"empty", {"", "", ""}},
      {"garbage cert", {"not a cert", a->KeyPEM(), ""}},
      {"garbage key", {a->CertPEM(), "not a key", ""}},
      {"mismatched key", {a->CertPEM(), b->KeyPEM(), ""}},
      {"client CA list without a certificate", {a->CertPEM(), a->KeyPEM(), "not a cert"}},
  };
  for (const auto& c : cases) EXPECT_THROW(srv.ListenTLS("127.0.0.1", 0, c.cfg), std::runtime_error) << c.name;
}

}  // namespace
}  // namespace web
