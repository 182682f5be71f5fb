// Test support for code built on pkg/web.
//
// RawConn and Do: a blocking HTTP/1.1 client over
// plain POSIX sockets (TCP on loopback or a unix socket) for tests that talk
// to a real web::Server. It sends exactly the bytes it is given, which makes
// it suitable for malformed requests too. Every call throws
// std::runtime_error on a time-out or a connection failure.
#pragma once

#include "pkg/web/web.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

namespace testing {

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// One client connection.
class RawConn {
 public:
  static RawConn TCP(uint16_t port, const std::string& host = "127.0.0.1");
  static RawConn Unix(const std::string& path);
  RawConn(RawConn&& other) noexcept;
  RawConn& operator=(RawConn&&) = delete;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn();

  int fd() const { return fd_; }
  void Write(std::string_view bytes);
  // Reads one whole response (Content-Length, chunked, or until the peer
  // closes). `head_request`: the response has no body.
  ClientResponse ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              bool head_request = false);
  // Reads only the status line and header fields of a response (an interim
  // 1xx reply too; ReadResponse skips those).
  ClientResponse ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // After ReadHead of a chunked response: the next chunk's data, or nullopt
  // after the last chunk.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the peer closes the connection (true) or the time-out ends
  // (false); data arriving meanwhile is discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Close();

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  bool Fill(std::chrono::steady_clock::time_point deadline);  // false at EOF
  std::string ReadLine(std::chrono::steady_clock::time_point deadline);
  std::string ReadExact(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// Sends one request (adding Host, and Content-Length when there is a body
// or the method is POST, PUT or PATCH) and reads its response.
ClientResponse Do(RawConn& conn, const std::string& method, const std::string& target,
                  const std::string& body = "", const Headers& headers = {});
// The same over a fresh TCP connection to 127.0.0.1:port.
ClientResponse DoTCP(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const Headers& headers = {});
// The same over a fresh connection to the unix socket at path.
ClientResponse DoUnix(const std::string& path, const std::string& method, const std::string& target,
                      const std::string& body = "", const Headers& headers = {});

}  // namespace testing
}  // namespace web
