/*
 * Speaks HTTP/1.1 as a client over a blocking socket. Everything received passes through Fill into
 * buf_, and the line and length readers cut from its front, so bytes that arrive early wait there
 * for the next call. ReadResponse puts a reply together from the head and one of three body forms,
 * while Do writes the request text and then reads the reply. Deadlines are fixed points in time,
 * handed down so that several reads share one limit.
 */
#include "tests/support/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace web::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("raw http: " + what); }

// Never negative, because poll takes a negative time-out as "wait for ever". With 0 it still
// reports data that is already there.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RawConn RawConn::TCP(uint16_t port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    Fail("bad address " + host);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    Fail(std::string("connect: ") + std::strerror(e));
  }
  return RawConn(fd);
}

RawConn RawConn::Unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::strerror(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The longest path accepted is one byte shorter than sun_path. That byte stays zero from the
  // initialisation above and ends the string.
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    Fail("socket path too long");
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    Fail(std::string("connect: ") + std::strerror(e));
  }
  return RawConn(fd);
}

// The source gives up its descriptor, or its destructor would close the socket under the new
// owner. Bytes already buffered move along.
RawConn::RawConn(RawConn&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an EPIPE error instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("send: ") + std::strerror(errno));
    }
    // send may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for one piece of data and appends it to buf_. False means the peer has ended the stream; a
// time-out throws instead. After an interrupted poll the remaining time is worked out anew, so
// signals do not stretch the limit.
bool RawConn::Fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, Remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail(std::string("poll: ") + std::strerror(errno));
    if (r == 0) Fail("time-out");
    break;
  }
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) {
    // A reset counts as the end of the stream, as a server that closes with unread input may send
    // one instead of an orderly close.
    if (errno == ECONNRESET) return false;
    Fail(std::string("recv: ") + std::strerror(errno));
  }
  if (n == 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string RawConn::ReadLine(Clock::time_point deadline) {
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    if (!Fill(deadline)) Fail("connection closed");
  }
}

std::string RawConn::ReadExact(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n)
    if (!Fill(deadline)) Fail("connection closed");
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

ClientResponse RawConn::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  ClientResponse r;
  std::string status;
  {
    status = ReadLine(deadline);
    // "HTTP/1.1 200 OK"
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) Fail("bad status line: " + status);
    // In "HTTP/1.1 200 OK" the code takes positions 9 to 11 and the reason starts at 13. A line
    // that stops after the code gives an empty reason.
    r.status = std::stoi(status.substr(9, 3));
    r.reason = status.size() > 13 ? status.substr(13) : "";
    r.headers = Headers();
    for (;;) {
      std::string line = ReadLine(deadline);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) Fail("bad header line: " + line);
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.Add(line.substr(0, colon), v);
    }
  }
  return r;
}

std::optional<std::string> RawConn::ReadChunk(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string size_line = ReadLine(deadline);
  // stoul stops at the first character that is not a hex digit, so a chunk extension is ignored:
  // "1a;x=1" gives 26.
  size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    // Trailer fields up to the empty line.
    while (!ReadLine(deadline).empty()) {
    }
    return std::nullopt;
  }
  std::string data = ReadExact(size, deadline);
  // The line end after the data belongs to the chunk. It must be consumed here, or the next call
  // would read it as a size line.
  if (!ReadLine(deadline).empty()) Fail("bad chunk end");
  return data;
}

ClientResponse RawConn::ReadResponse(std::chrono::milliseconds timeout, bool head_request) {
  // One limit for the whole reply: with 30 seconds, an interim reply after 10 leaves 20 for the
  // rest.
  auto deadline = Clock::now() + timeout;
  ClientResponse r = ReadHead(timeout);
  while (r.status / 100 == 1)  // interim replies
    r = ReadHead(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // These replies have no body even when they carry a Content-Length; reading on would wait for
  // bytes that never come.
  if (head_request || r.status == 204 || r.status == 304) return r;
  std::string te = r.headers.Get("Transfer-Encoding");
  if (te.find("chunked") != std::string::npos) {
    while (auto chunk = ReadChunk(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
      r.body += *chunk;
  } else if (auto cl = r.headers.Find("Content-Length")) {
    r.body = ReadExact(std::stoul(*cl), deadline);
  } else {
    // Without a length the body runs until the peer closes. If the connection stays open instead,
    // the deadline ends the wait with an exception.
    while (Fill(deadline)) {
    }
    r.body = std::move(buf_);
    // A moved-from string has no specified content, so it is emptied explicitly.
    buf_.clear();
  }
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Fill reports a time-out by throwing, which becomes false here; other socket errors end the
  // same way.
  try {
    while (Fill(deadline)) buf_.clear();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

ClientResponse Do(RawConn& conn, const std::string& method, const std::string& target, const std::string& body,
                  const Headers& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!headers.Has("Host")) req += "Host: localhost\r\n";
  for (const auto& [k, v] : headers.All()) req += k + ": " + v + "\r\n";
  // A length or transfer coding given by the caller is left alone, so a test can announce a length
  // that differs from the body.
  if (!headers.Has("Content-Length") && !headers.Has("Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  conn.Write(req);
  return conn.ReadResponse(std::chrono::seconds(60), method == "HEAD");
}

ClientResponse DoTCP(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                     const Headers& headers) {
  // The connection lives until the response has been read, then closes with this object.
  RawConn c = RawConn::TCP(port);
  return Do(c, method, target, body, headers);
}

ClientResponse DoUnix(const std::string& path, const std::string& method, const std::string& target,
                      const std::string& body, const Headers& headers) {
  RawConn c = RawConn::Unix(path);
  return Do(c, method, target, body, headers);
}

}  // namespace web::testing
