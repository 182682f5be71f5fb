// One connection of the agent to one daemon, built from one folder of the
// configuration home: an MCP session over streamable HTTP on the daemon's
// `/proxy` route (with the folder's client certificate for https), its event
// stream for the daemon's notifications, and plain posts of the host's
// messages inside that session.
//
// Blocking (libcurl underneath): call from plain threads.
#pragma once

#include "mcp/client.h"
#include "mcpproxy/context.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mcpproxy {

struct ClientOptions {
  std::string version;                            // the agent's build version
  std::chrono::milliseconds timeout{120000};      // every post, initialize included
  std::chrono::milliseconds reconnect_delay{1000};  // event stream retry
  // After the daemon refused the credential (401, 403), posts fail without
  // asking it for this long: each would be one more failed login there, and
  // five a minute blacklist this machine's address.
  std::chrono::milliseconds refused_delay{60000};
};

// The content of a folder's config.json.
struct ProxyConfig {
  std::string alias;
  std::string host;
};

// A daemon address taken apart. The host has no brackets; `port` is "" when
// the address names none.
struct HostURL {
  std::string scheme;
  std::string host;
  std::string port;
  // "scheme://host:port" (brackets around an IPv6 host); with no port the
  // text ends in ":" and the scheme's default port is used.
  std::string Base() const;
};
// Parses `host` of config.json: "http" or "https", "://", a host (an IPv6
// literal in brackets, or without them when the port follows its last
// colon) and an optional port and path. nullopt with *why on failure.
std::optional<HostURL> ParseHostURL(const std::string& text, std::string* why);

class McpClient {
 public:
  using NotificationFunc = std::function<void(const mcp::jsonrpc::Message&)>;

  // Builds the client of one folder, or nullptr when the folder is unusable
  // (the reason is logged): no config.json (debug), unreadable or invalid
  // files (error; the reason is also put in *why when given). For https the
  // daemon's chain is verified against the certificates of ca.cert (a chain
  // ending at any of them; no name check) and client.cert with client.key is
  // presented.
  static std::unique_ptr<McpClient> New(const std::string& folder, const ClientOptions& options,
                                        std::string* why = nullptr);

  ~McpClient();  // ends the event stream
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  const std::string& GetHost() const { return config_.host; }
  const std::string& GetName() const { return config_.alias; }
  const std::string& Path() const { return path_; }
  // "McpClient: <alias>, path: <folder>".
  std::string String() const;
  // The current MCP session; nullptr (logged) when there is none.
  std::shared_ptr<mcp::Client> GetMcpClient() const;

  // Opens the MCP session (initialize, then notifications/initialized).
  // Fails at once when ctx is cancelled. Returns the error text.
  std::optional<std::string> Start(const ContextPtr& ctx);

  // Hands every notification of the session's event stream to fn (from the
  // stream's thread) and starts the stream; when the daemon no longer knows
  // the session, the stream opens a new one. REQUIRES: Start succeeded.
  void OnNotification(NotificationFunc fn);

  // A POST request for "/proxy" with Mcp-Session-Id (the session's current
  // id), Content-Type application/json and X-Tessel-Version, the folder's
  // TLS settings, the post time-out and the client's kept connections.
  httpclient::Request R() const;

  // Posts one raw message through R(). When the daemon answers 404 (it no
  // longer knows the session: it restarted), opens a new session once and
  // posts the message again. After a 401 or 403 the posts of the next
  // refused_delay fail at once, without asking the daemon. The status is not
  // otherwise examined.
  httpclient::Result Post(const std::string& body);

 private:
  McpClient() = default;
  httpclient::Request Request(const std::string& session_id) const;
  std::shared_ptr<mcp::Client> NewSession() const;
  // Opens a new session in place of the one the daemon answered 404 for
  // (`stale`) and hands a tools/list_changed notification to the
  // notification function; true when a session other than `stale` is
  // current afterwards.
  bool Reopen(const std::string& stale);

  tlog::Entry log_;
  ProxyConfig config_;
  std::string path_;
  ClientOptions opts_;
  httpclient::TlsOptions tls_;
  std::string base_;  // "scheme://host:port"
  // Posts go out on connections (and TLS sessions) of earlier posts: a
  // fan-out then costs the slowest daemon, not a handshake with each.
  std::shared_ptr<httpclient::Connections> keep_ = std::make_shared<httpclient::Connections>();

  mutable std::mutex mu_;
  std::shared_ptr<mcp::Client> session_;
  NotificationFunc on_notification_;
  std::chrono::steady_clock::time_point refused_until_{};
  std::mutex reopen_mu_;  // one new session at a time
};

}  // namespace mcpproxy
