// Test support for the agent: a fake daemon (our MCP server behind the
// streamable-HTTP transport on "/proxy", over plain HTTP or TLS on
// 127.0.0.1) that records what reaches it, and configuration-home folders.
#pragma once

#include "mcp/server.h"
#include "mcp/transport_streamable.h"
#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "tests/support/certs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mcpproxy::testing {

class FakeDaemon {
 public:
  struct Seen {
    std::string method;            // HTTP method
    std::string session;           // Mcp-Session-Id
    std::string version;           // X-Tessel-Version ("" when absent)
    bool has_version = false;
    std::string body;
    bool client_cert = false;      // a client certificate was presented
    std::string remote;            // the client's "ip:port": one per connection
  };

  // `name`: the serverInfo name, so a test can tell daemons apart.
  explicit FakeDaemon(std::string name);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  mcp::Server& server() { return *server_; }

  // Listens on 127.0.0.1 (port 0: any), over TLS when `tls` is given. A
  // given port that is briefly busy is tried again for a while.
  void Start(uint16_t port = 0, std::optional<web::TlsPem> tls = std::nullopt);
  // Stops listening and forgets every session.
  void Stop();
  // As a daemon that restarted: every session is forgotten and every event
  // stream ends (the listener stays).
  void Restart();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or https.
  std::string Url() const;

  // Answers to tools/call are written after this pause (a timer: no
  // thread is held), as by a daemon that takes its time.
  void SetCallDelay(std::chrono::milliseconds d) { call_delay_ms_ = d.count(); }
  // Every request is answered 401 with the daemon's refusal body, as for a
  // credential that was deleted.
  void SetRefused(bool refused) { refused_ = refused; }

  std::vector<Seen> Requests() const;
  void ClearRequests();
  size_t OpenStreams() const;

 private:
  std::string name_;
  std::unique_ptr<mcp::Server> server_;
  std::shared_ptr<mcp::StreamableTransport> transport_;  // guarded by mu_
  std::unique_ptr<web::Engine> engine_;
  std::unique_ptr<web::Server> http_;
  uint16_t port_ = 0;
  std::optional<web::TlsPem> tls_;
  std::atomic<int64_t> call_delay_ms_{0};
  std::atomic<bool> refused_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Writes <home>/<folder>/config.json (and the certificate files when given).
void WriteFolder(const std::string& home, const std::string& folder, const std::string& alias,
                 const std::string& host, const std::optional<std::string>& ca = std::nullopt,
                 const std::optional<support::KeyCert>& client = std::nullopt);

}  // namespace mcpproxy::testing
