/*
 * Runs an MCP server behind a real HTTP or TLS listener and records each request whose body could
 * be read. A request passes a middleware that records it and may refuse or delay it, then the
 * "/proxy" handler, which gives it to the current transport. The MCP server lives as long as the
 * object; Start makes the transport, engine and listener, Stop drops them, and Restart swaps the
 * transport alone. One mutex guards the transport pointer and the record, which requests and the
 * test thread share. A separate helper writes configuration folders.
 */
#include "tests/support/agent.h"

#include "tests/support/scratch.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace mcpproxy::testing {

namespace fs = std::filesystem;

FakeDaemon::FakeDaemon(std::string name) : name_(std::move(name)) {
  mcp::ServerOptions o;
  o.capabilities.tools = mcp::ServerCapabilities::ListChanged{true};
  server_ = std::make_unique<mcp::Server>(mcp::Implementation{name_, "1.0.0"}, o);
}

FakeDaemon::~FakeDaemon() { Stop(); }

void FakeDaemon::Start(uint16_t port, std::optional<web::TlsPem> tls) {
  tls_ = std::move(tls);
  {
    std::lock_guard lk(mu_);
    transport_ = std::make_shared<mcp::StreamableTransport>(*server_);
  }
  engine_ = std::make_unique<web::Engine>();
  engine_->Use([this](web::Context& c) -> boost::asio::awaitable<void> {
    bool read = co_await c.ReadBody();
    if (!read) co_return;
    Seen s;
    s.method = c.req().method;
    s.session = c.req().headers.Get("Mcp-Session-Id");
    s.has_version = c.req().headers.Has("X-Tessel-Version");
    s.version = c.req().headers.Get("X-Tessel-Version");
    s.body = c.req().body;
    s.client_cert = !c.req().conn.peer_cert_der.empty();
    s.remote = c.req().conn.remote_addr;
    // Worked out before s is moved into seen_, after which its body can no longer be relied on.
    const bool call = s.body.find("\"tools/call\"") != std::string::npos;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    // The request is already recorded, so tests can count refused ones too. Returning without Next
    // keeps it from the transport.
    if (refused_) {
      c.String(401, R"({"error":"credential not valid"})");
      c.Abort();
      co_return;
    }
    if (call && call_delay_ms_ > 0) c.DelayResponse(std::chrono::milliseconds(call_delay_ms_.load()));
    co_await c.Next();
  });
  // Through the current transport, so that Restart can replace it.
  engine_->Any("/proxy", [this](web::Context& c) -> boost::asio::awaitable<void> {
    // The pointer is copied under the lock and the lock released before serving, so it is not held
    // across co_await. The copy also keeps the old transport alive if Restart replaces it
    // meanwhile.
    std::shared_ptr<mcp::StreamableTransport> t;
    {
      std::lock_guard lk(mu_);
      t = transport_;
    }
    // Stop takes the transport away before it closes the listener; a request arriving in between
    // gets 503.
    if (!t) {
      c.Status(503);
      co_return;
    }
    co_await t->Serve(c);
  });
  web::ServerLimits limits;
  http_ = std::make_unique<web::Server>(*engine_, limits);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      port_ = tls_ ? http_->ListenTLS("127.0.0.1", port, *tls_) : http_->ListenTCP("127.0.0.1", port);
      return;
    } catch (const std::system_error&) {
      // A port given back a moment ago may still serve as some
      // connection's source port.
      if (port == 0 || std::chrono::steady_clock::now() > give_up) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Works without a Start before it and when called twice, since each pointer is tested or merely
// reset. The engine goes after the HTTP server, which was built on a reference to it.
void FakeDaemon::Stop() {
  std::shared_ptr<mcp::StreamableTransport> t;
  {
    std::lock_guard lk(mu_);
    t = std::move(transport_);
  }
  if (t) t->Close();
  if (http_) {
    http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    http_.reset();
  }
  engine_.reset();  // sessions die with the transport; the server keeps its tools
}

void FakeDaemon::Restart() {
  std::shared_ptr<mcp::StreamableTransport> old;
  {
    // Old and new are exchanged in one locked step, so no request finds the pointer empty. Close
    // runs outside the lock.
    std::lock_guard lk(mu_);
    old = std::move(transport_);
    transport_ = std::make_shared<mcp::StreamableTransport>(*server_);
  }
  if (old) old->Close();
}

std::string FakeDaemon::Url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeDaemon::Seen> FakeDaemon::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void FakeDaemon::ClearRequests() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

size_t FakeDaemon::OpenStreams() const {
  std::lock_guard lk(mu_);
  return transport_ ? transport_->OpenStreams() : 0;
}

// The alias and host go into the JSON unescaped, so they must hold no quotes or backslashes.
void WriteFolder(const std::string& home, const std::string& folder, const std::string& alias,
                 const std::string& host, const std::optional<std::string>& ca, const std::optional<support::KeyCert>& client) {
  const fs::path dir = fs::path(home) / folder;
  fs::create_directories(dir);
  support::WriteFile((dir / "config.json").string(), R"({"alias":")" + alias + R"(","host":")" + host + R"("})");
  if (ca) support::WriteFile((dir / "ca.cert").string(), *ca);
  if (client) {
    support::WriteFile((dir / "client.cert").string(), client->CertPem());
    support::WriteFile((dir / "client.key").string(), client->KeyPem());
  }
}

}  // namespace mcpproxy::testing
