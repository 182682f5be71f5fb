// Outgoing HTTP over libcurl: TCP or a unix-domain socket, TLS with an
// optional client certificate, connect and total time-outs, and streamed
// reads (server-sent events). The functions here block: they serve the
// agent and tests. The daemon's own requests use DoAsync (async.h), which
// holds no thread while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient {

struct TlsOptions {
  bool verify_peer = true;       // check the server's chain
  bool verify_host = true;       // check the server's name against the URL
  std::string ca_pem;            // trust these certificates (PEM text) instead of the system's
  bool partial_chain = false;    // accept a chain ending at any certificate of ca_pem
  // With partial_chain: a server certificate that the first certificate of
  // ca_pem issued must carry this subject common name ("" = any), unless
  // ca_pem holds it itself. Chains through the other certificates are not
  // concerned.
  std::string issued_leaf_name;
  std::string client_cert_pem;   // client certificate (PEM text)
  std::string client_key_pem;    // its key (PEM text)
};

// Connections (and TLS sessions) kept open between exchanges, for a client
// that talks to the same server again and again: an exchange that names it
// takes an idle connection of an earlier one instead of a new handshake, and
// leaves its own behind. Safe to use from several threads at once; the
// connections close when the last holder lets go.
class Connections {
 public:
  Connections();
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  void* Handle() const;  // the libcurl share handle

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;                 // "http://host:port/path?query" (also https)
  std::string unix_socket;         // when set, connect to this socket; url names host and path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};  // whole exchange; 0 = none
  // An exchange without a time-out waits on its connection for as long as
  // the peer is silent. A peer that went away without closing it (the
  // machine slept, the network changed, the server was restarted meanwhile)
  // is only noticed by TCP keep-alive probes: over TCP they are sent after
  // this much silence and as often again. Not used with a time-out.
  std::chrono::seconds keepalive_idle{15};
  TlsOptions tls;
  bool follow_redirects = false;
  // A reply body larger than this ends the exchange with kTooLarge; 0: no
  // limit. (Streamed reads are not limited.)
  size_t max_body_bytes = 0;
  // Reuse connections of this pool (blocking Do only); null: a connection
  // of the exchange's own, closed at its end.
  std::shared_ptr<Connections> keep;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Failure to get any response (resolve, connect, TLS, time-out, ...).
struct Error {
  enum Kind { kConnect, kTimeout, kTls, kTooLarge, kOther } kind = kOther;
  std::string message;  // never holds the URL's query string
};

// The outcome of one exchange: a response, or the transport error.
struct Result {
  std::optional<Response> response;
  std::optional<Error> error;
  bool ok() const { return response.has_value(); }
};

// Performs one exchange. A request that meets a kept connection dying
// before any reply is sent again on a fresh one, unless it is a POST or a
// PATCH: the peer may have acted on those, so the exchange fails (kOther).
Result Do(const Request& req);

// Streams the response body: `on_data` receives chunks as they arrive and
// returns false to stop early (not an error). `on_headers` sees status and
// headers before the first chunk. The request's timeout bounds the whole
// stream unless it is 0. When `cancel` is given, the stream ends soon (within
// about 200 ms) after it turns true; that is not an error either.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
Result DoStream(const Request& req, const std::function<void(int status, const HeaderList& headers)>& on_headers,
                const std::function<bool(std::string_view chunk)>& on_data, const std::atomic<bool>* cancel = nullptr);

}  // namespace httpclient
