// Serving an Engine over TCP, unix-domain sockets and TLS.
//
// A listener only accepts and hands each connection to a session coroutine
// on the shared io_context; the session reads request heads with time-outs,
// applies the engine's admission check, runs the handler chain on its own
// strand (the body is read when the route's handler is reached), and writes
// the reply (or a stream). Plain and TLS connections share one
// implementation. Beast stays inside server.cpp.
#pragma once

#include "pkg/web/web.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace web {

struct ServerLimits {
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 32 * 1024 * 1024;
  std::chrono::seconds header_timeout{30};   // to receive a request's header
  std::chrono::seconds body_timeout{120};    // to receive its body
  std::chrono::seconds write_timeout{60};    // to write one reply / stream chunk
  std::chrono::seconds idle_timeout{120};    // keep-alive wait for the next request
  size_t stream_queue_limit = 4 * 1024 * 1024;  // unsent bytes at which the next piece cuts a stream
  // Open TCP/TLS connections from one client address; one more is closed at
  // once (logged once a minute per address). 0: no limit.
  size_t max_connections_per_address = 256;
};

// Open TCP/TLS connections of all servers of the process together: beyond
// this, new ones are closed at once, so that clients cannot use up the
// descriptors that the management socket, the NAS and the databases need.
// Unix-socket connections do not count. Default: the descriptor limit less
// 256, at most 8192 (RaiseDescriptorLimit first, at start).
void SetMaxTcpConnections(size_t n);
size_t MaxTcpConnections();
// Raises the soft limit of open descriptors to the hard limit. Returns the
// new soft limit.
uint64_t RaiseDescriptorLimit();

// TLS settings of a listener: PEM texts. The client certificate is requested
// but not required and not verified here (see ConnInfo). The server's own
// cipher order wins over the client's.
struct TlsPem {
  std::string cert_chain_pem;  // leaf first, then intermediates
  std::string key_pem;
  // Certificates whose subjects the certificate request names as the
  // acceptable issuers, so that a client holding several certificates
  // offers the right one. Empty: no names are sent.
  std::string client_ca_pem;
};

class Server {
 public:
  // The engine must outlive the server.
  explicit Server(const Engine& engine, ServerLimits limits = {});
  // Shutdown with a zero deadline when still serving, then waits for
  // handler chains still running on workers (they use the engine).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Each Listen* binds and starts accepting at once, or throws
  // std::system_error (port in use, bad path, ...) or std::runtime_error
  // (bad TLS material). A server may listen on several endpoints.
  // host: "0.0.0.0", "127.0.0.1", "::", "" (all addresses), port 0 picks one.
  // Returns the bound port.
  uint16_t ListenTCP(const std::string& host, uint16_t port);
  uint16_t ListenTLS(const std::string& host, uint16_t port, const TlsPem& tls);
  // Binds a unix stream socket at path (an existing file there is an error:
  // callers remove stale sockets themselves).
  void ListenUnix(const std::string& path);

  // Stops accepting, closes idle connections, closes open streams, waits for
  // active requests until `deadline`, then closes every connection. Returns
  // true when everything ended before the deadline. Safe to call twice.
  // Blocks until then. Called on an I/O thread (from a handler, say) it does
  // not block: it starts the same steps, forces the rest closed at the
  // deadline by timer, and returns whether everything had already ended.
  // Closing a connection cancels what its handler awaits. A listening unix
  // socket's file is removed.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // Blocks until Shutdown() has completed (any thread but an I/O thread).
  void Wait();
  // Resumes once Shutdown() has completed.
  boost::asio::awaitable<void> AsyncWait();

  // Number of open connections (for tests and benchmarks).
  size_t Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
