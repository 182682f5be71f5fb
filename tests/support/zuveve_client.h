// A blocking HTTP/1.1 client for tests and the load tool of the MCP routes:
// one exchange per connection ("Connection: close"), from a chosen loopback
// source address, over plain TCP or TLS with an optional client certificate.
// It also reports the certificate chain the server presented.
// Header-only; not part of the daemon.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zuveve::testing {

// The certificate, key and cipher settings take effect only with `tls`, and the key is read only
// when certPem is set.
struct ClientOptions {
  std::string source = "127.0.0.1";  // loopback address to send from
  bool tls = false;
  std::string certPem;  // client certificate (and chain), PEM; empty: none
  std::string keyPem;
  // TLS 1.2 cipher suites to offer, in the client's order of preference;
  // empty: the library's defaults and any TLS version.
  std::string tls12Ciphers;
  // In Call this limits each socket operation, not the whole exchange: with 60 seconds, a server
  // sending a byte every 50 seconds keeps the call going.
  std::chrono::milliseconds timeout{60000};
};

struct ClientReply {
  int status = 0;      // 0: no reply (error says why)
  std::string error;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // This and the two fields after it are filled only over TLS, once the handshake has succeeded.
  std::vector<std::string> peerChainCN;  // common names of the server's chain, leaf first
  std::vector<std::string> clientCACN;   // common names the server named as acceptable client-certificate issuers
  std::string cipher;                    // the suite the handshake settled on
};

namespace detail {

inline std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can have; hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string CommonNameOf(X509* x) {
  // Starts zeroed, so a name without a CN gives "". A CN longer than 255 bytes is cut.
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// Parses a reply already held in memory. Call hands over everything it received; Conn::ReadReply
// hands over the head alone and reads the body itself.
inline bool ParseReply(const std::string& raw, ClientReply* out) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return false;
  size_t sp = raw.find(' ');
  out->status = std::atoi(raw.c_str() + sp + 1);
  size_t pos = raw.find("\r\n") + 2;
  // The last header line ends at `end`, so the search for its line end always succeeds. Without
  // header fields the loop is skipped: in "HTTP/1.1 200 OK\r\n\r\n" end is 15 and pos starts at
  // 17.
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // When a field is repeated, the last value wins.
      out->headers[Lower(line.substr(0, colon))] = v;
    }
    pos = eol + 2;
  }
  std::string body = raw.substr(end + 4);
  // operator[] adds an empty "transfer-encoding" entry when the server sent none, so the presence
  // of that key in the reply proves nothing.
  if (Lower(out->headers["transfer-encoding"]) == "chunked") {
    std::string plain;
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" eol is 1 and n is 5: the data starts at 3 and p moves to 10,
      // the "0" that ends the loop.
      size_t n = std::stoul(body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      plain += body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    body = plain;
  }
  out->body = std::move(body);
  return true;
}

}  // namespace detail

// One request to 127.0.0.1:port. Content-Length is added for a body.
inline ClientReply Call(uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "", const ClientOptions& opt = {}) {
  ClientReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, opt.source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // The source port is left at 0, so the kernel picks one. A failed bind is reported under
  // "connect: " as well.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    out.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return out;
  }
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(opt.timeout.count() / 1000), static_cast<suseconds_t>(opt.timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Every return from here on must run this once. SSL_set_fd leaves the descriptor with the
  // caller, so freeing the SSL object does not close it.
  auto cleanup = [&] {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
  };
  if (opt.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    // The handshake goes on whatever certificate the server shows, so a self-signed one can be
    // reported too.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!opt.tls12Ciphers.empty()) {
      // SSL_CTX_set_cipher_list governs TLS 1.2 and below only. Without this cap both sides could
      // settle on TLS 1.3 and the chosen suites would have no effect.
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, opt.tls12Ciphers.c_str());
    }
    if (!opt.certPem.empty()) {
      BIO* cb = BIO_new_mem_buf(opt.certPem.data(), static_cast<int>(opt.certPem.size()));
      // The first certificate in the PEM must be the client's own; those after it are sent as its
      // chain.
      X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx, leaf);
      // The context holds its own reference to the leaf, so this one is released.
      // SSL_CTX_add_extra_chain_cert takes over the certificate it is given, which is why the
      // extra ones are not freed.
      X509_free(leaf);
      while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(ctx, extra);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(opt.keyPem.data(), static_cast<int>(opt.keyPem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_PrivateKey(ctx, key);
      EVP_PKEY_free(key);
      BIO_free(kb);
      // The chain loop ends by failing to find another certificate, which leaves an entry in
      // OpenSSL's error queue.
      ERR_clear_error();
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Under TLS 1.3 this can succeed before the server has judged the client certificate. A
    // refusal then shows up later, as "write failed" or "no reply".
    if (SSL_connect(ssl) != 1) {
      out.error = "tls handshake failed";
      ERR_clear_error();
      cleanup();
      return out;
    }
    // On the client side this chain includes the server's leaf. It belongs to the SSL object, as
    // does the list of names below, so neither is freed.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) out.peerChainCN.push_back(detail::CommonNameOf(sk_X509_value(chain, i)));
    }
    if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        char buf[256] = {0};
        X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, i), NID_commonName, buf, sizeof buf);
        out.clientCACN.push_back(buf);
      }
    }
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  }

  // The read loop below runs until the stream ends, so it relies on the server honouring
  // "Connection: close".
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST without a body still says "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto send = [&](const char* p, size_t n) {
    return ssl ? SSL_write(ssl, p, static_cast<int>(n)) : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
  };
  for (size_t off = 0; off < req.size();) {
    int n = send(req.data() + off, req.size() - off);
    if (n <= 0) {
      out.error = "write failed";
      cleanup();
      return out;
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    // End of stream, time-out and error all stop the reading; whether the bytes so far make a
    // reply is left to ParseReply.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  cleanup();
  if (!detail::ParseReply(raw, &out)) out.error = "no reply";
  return out;
}

// A keep-alive plain-TCP connection to 127.0.0.1:port from a chosen
// loopback source address (load tools spread their load over addresses, so
// that the per-address rate limit does not hide the server's throughput).
class Conn {
 public:
  // Null when the connection cannot be made.
  static std::unique_ptr<Conn> Open(uint16_t port, const std::string& source,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Conn>(new Conn(fd, timeout));
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On false, part of the bytes may already have been sent, so the connection is no use for a
  // further request.
  bool Write(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One request on this connection; the whole reply (Content-Length,
  // chunked, or none).
  ClientReply Do(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    ClientReply out;
    // Asks for no close, so the connection can carry the next request.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!Write(req)) {
      out.error = "write failed";
      return out;
    }
    return ReadReply();
  }

  // The next whole reply on this connection.
  ClientReply ReadReply() {
    ClientReply out;
    // One deadline covers the head and the body together.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) {
        out.error = "no reply";
        return out;
      }
    }
    // Keeps the empty line, which ParseReply needs to find the end of the head. What stays in buf_
    // is the body and perhaps the start of a later reply.
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    if (!detail::ParseReply(head, &out)) {
      out.error = "bad reply";
      return out;
    }
    out.body.clear();
    // Content-Length is looked at before the transfer coding. With neither, the body is empty and
    // nothing more is read.
    if (out.headers.count("content-length")) {
      size_t n = std::stoul(out.headers["content-length"]);
      while (buf_.size() < n) {
        if (!Fill(deadline)) break;
      }
      // When the peer stops early, this is the part that arrived, and no error is set.
      out.body = buf_.substr(0, n);
      buf_.erase(0, std::min(n, buf_.size()));
    } else if (detail::Lower(out.headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(deadline)) return out;
        }
        size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Waits for the size line, the data and the line end after it. For the last chunk,
        // "0\r\n\r\n", that is 1 + 2 + 0 + 2 = 5 bytes, so the closing empty line is consumed as
        // well.
        while (buf_.size() < eol + 2 + n + 2) {
          if (!Fill(deadline)) return out;
        }
        out.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    return out;
  }

  // Reads (and keeps) bytes until `needle` has arrived; false on time-out or
  // end of stream.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches the whole buffer each time, so a needle split over two receives is found. Nothing
    // is removed: asking again for the same needle succeeds at once, and ReadReply would start
    // with these bytes.
    while (buf_.find(needle) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }

 private:
  Conn(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  // Appends one piece of data to buf_. Time-out, end of stream and error all give false, and the
  // callers do not tell them apart.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative time from reaching poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::chrono::milliseconds timeout_;
  // Bytes received but not yet consumed; they carry over from one call to the next.
  std::string buf_;
};

}  // namespace zuveve::testing
