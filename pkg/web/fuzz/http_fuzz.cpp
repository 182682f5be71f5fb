// libFuzzer target: arbitrary bytes sent as one client's side of an HTTP
// connection to a real web::Server (on a unix socket, in this process).
// Whatever arrives, the server must not crash, leak or hang: it answers or
// closes, and accepts the next connection. Built with clang by
// -DTESSEL_FUZZ=ON (see CMakeLists.txt).
#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct Served {
  web::Engine engine;
  std::unique_ptr<web::Server> server;
  std::string path;

  Served() {
    engine.Any("/echo", web::Sync([](web::Context& c) { c.String(200, c.req().body); }));
    auto guarded = engine.Group("/guarded", {web::Sync([](web::Context& c) {
                                  if (c.req().headers.Get("Authorization").empty()) c.AbortWithStatus(401);
                                })});
    guarded.POST("/x", web::Sync([](web::Context& c) { c.String(200, std::to_string(c.req().body.size())); }));
    web::ServerLimits limits;
    limits.header_timeout = std::chrono::seconds(1);
    limits.body_timeout = std::chrono::seconds(1);
    limits.idle_timeout = std::chrono::seconds(1);
    limits.max_body_bytes = 1 << 20;
    server = std::make_unique<web::Server>(engine, limits);
    path = "/tmp/tessel-http-fuzz-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    server->ListenUnix(path);
  }
};

Served& S() {
  static Served* s = new Served();
  return *s;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();  // the server stopped accepting
  return fd;
}

// Reads until the server closes, or gives up after `limit`.
void Drain(int fd, std::chrono::milliseconds limit) {
  char buf[8192];
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& s = S();
  int fd = Connect(s.path);
  // Half the input, a moment, the rest: framing split across reads.
  size_t half = size / 2;
  (void)::send(fd, data, half, MSG_NOSIGNAL);
  (void)::send(fd, data + half, size - half, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  Drain(fd, std::chrono::milliseconds(1500));
  ::close(fd);
  return 0;
}
