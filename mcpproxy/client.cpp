/*
 * Turns one configuration folder into a client that talks to a daemon's "/proxy" route. New reads
 * and checks the folder, parses the address and prepares an MCP session object; Start must then
 * succeed before OnNotification opens the event stream or Post sends messages under the session
 * id. Post and the event stream both call Reopen with the id the daemon rejected, and Reopen
 * replaces it once for every caller still holding it. mu_ guards the session pointer, the
 * notification function and the refusal deadline, while reopen_mu_ serialises the replacement and
 * is taken before mu_.
 */
#include "mcpproxy/client.h"

#include "mcp/protocol.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace mcpproxy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFile = "config.json";

// Writes *err on failure alone, so a caller may chain several reads and test the text afterwards.
// An empty file is a success with an empty string: inserting nothing sets the fail state of ss,
// not of in.
std::optional<std::string> ReadFile(const fs::path& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "open " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *err = "read " + path.string() + ": I/O error";
    return std::nullopt;
  }
  return ss.str();
}

// These deleters let the checks below return early without releasing OpenSSL objects by hand.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from the string's memory without copying it, so pem must outlive the
// result.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// How many certificates a PEM text holds.
int CountCertificates(const std::string& pem) {
  auto bio = MemBio(pem);
  int n = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    ++n;
  }
  // The loop ends on a failed read, even after good certificates, and that leaves an entry in the
  // thread's OpenSSL error queue. Clearing it keeps a later TLS call on this thread from taking it
  // for its own error.
  ERR_clear_error();
  return n;
}

// A key sealed with a pass phrase cannot be used. Left to itself, OpenSSL
// would ask for the phrase on the controlling terminal (the agent inherits
// its host's) and wait there for an answer.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Checks that the PEM texts hold a certificate and the private key that
// belongs to it.
std::optional<std::string> CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Reads the first certificate in the text and compares the key with that one, so the client's
  // own certificate has to come before any chain certificates.
  auto cb = MemBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  auto kb = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!cert) return std::string("no certificate found in client.cert");
  if (!key) return std::string("no private key found in client.key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::string("private key does not match public key");
  }
  return std::nullopt;
}

// An empty string gives true, which ParseHostURL relies on to accept an address without a port.
// The unsigned char parameter keeps isdigit defined for bytes above 127.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string HostURL::Base() const {
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::optional<HostURL> ParseHostURL(const std::string& text, std::string* why) {
  HostURL u;
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) {
    *why = "parse \"" + text + "\": missing scheme";
    return std::nullopt;
  }
  u.scheme = text.substr(0, sep);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.scheme != "http" && u.scheme != "https") {
    *why = "parse \"" + text + "\": unsupported scheme \"" + u.scheme + "\"";
    return std::nullopt;
  }
  std::string authority = text.substr(sep + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not mistaken for
  // the end of a user part or the start of a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *why = "parse \"" + text + "\": missing ']' in host";
      return std::nullopt;
    }
    // For "[::1]" the closing bracket is at index 4, so three characters are taken from index 1.
    u.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        *why = "parse \"" + text + "\": invalid port";
        return std::nullopt;
      }
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    // The last colon splits, so "fe80::1:8080" gives host "fe80::1" and port "8080". An
    // unbracketed literal therefore has to be followed by a port.
    u.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) {
    *why = "parse \"" + text + "\": missing host";
    return std::nullopt;
  }
  // The order matters: stoi would throw on text that is not a number, and the limit of five digits
  // keeps its result within int before the range test.
  if (!AllDigits(port) || port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) {
    *why = "parse \"" + text + "\": invalid port \":" + port + "\"";
    return std::nullopt;
  }
  u.port = port;
  return u;
}

// A nullptr with *why untouched means the folder has no config.json and is passed over; each later
// failure goes through unusable, which logs the reason and fills *why.
std::unique_ptr<McpClient> McpClient::New(const std::string& folder, const ClientOptions& options, std::string* why) {
  tlog::Entry log = tlog::With("origin", "mcpClient").With("name", folder);
  auto unusable = [&](const std::string& reason) -> std::unique_ptr<McpClient> {
    log.Error(reason);
    if (why) *why = reason;
    return nullptr;
  };
  const fs::path dir(folder);
  std::error_code ec;
  // Only a config.json that is not there marks a folder to pass over; one
  // that cannot be looked at (a folder the user may not enter) is a fault of
  // the folder, reported when the read below fails.
  if (!fs::exists(dir / kConfigFile, ec) && !ec) {
    log.Debugf("Skipping {}, missing required file {}", folder, kConfigFile);
    return nullptr;
  }
  std::string err;
  auto raw = ReadFile(dir / kConfigFile, &err);
  if (!raw) return unusable("failed to read config.json: " + err);
  ProxyConfig cfg;
  {
    // With exceptions turned off, malformed text yields a discarded value, which is tested below
    // before any key is looked up.
    nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
    auto text = [&](const char* key, std::string* out) {
      auto it = j.find(key);
      // A missing or null key leaves the field empty. An empty alias is accepted, while an empty
      // host fails in ParseHostURL for want of a scheme.
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    if (j.is_discarded() || !j.is_object()) return unusable("failed to parse config.json: not a JSON object");
    if (!text("alias", &cfg.alias) || !text("host", &cfg.host)) {
      return unusable("failed to parse config.json: alias and host must be strings");
    }
  }
  auto url = ParseHostURL(cfg.host, &err);
  if (!url) return unusable("error parsing URL: " + err);

  std::unique_ptr<McpClient> c(new McpClient());
  if (url->scheme == "https") {
    auto ca = ReadFile(dir / "ca.cert", &err);
    if (!ca) return unusable("error reading CA certificate: " + err);
    if (CountCertificates(*ca) == 0) return unusable("error reading CA certificate: no certificate found in ca.cert");
    auto cert = ReadFile(dir / "client.cert", &err);
    std::optional<std::string> key;
    if (cert) key = ReadFile(dir / "client.key", &err);
    if (cert && key) {
      // err is still empty at this point, because every earlier failure has returned. Any text in
      // it afterwards comes from this certificate and key step, which the test below uses to catch
      // a mismatched pair.
      if (auto bad = CheckKeyPair(*cert, *key)) err = *bad;
    }
    if (!cert || !key || !err.empty()) return unusable("error loading client certificate and key: " + err);
    // The daemon's certificates name none of the addresses it is reached
    // on, so the chain is checked against the folder's CA but not the name.
    // The CA also issues every credential's client certificate: a server
    // certificate issued by it must be the daemon's own ("TESSEL Server"),
    // or any credential holder could stand in for the daemon. Certificates
    // that ca.cert holds as they are (the NAS's, an uploaded one) stand.
    c->tls_.verify_peer = true;
    c->tls_.verify_host = false;
    c->tls_.partial_chain = true;
    c->tls_.issued_leaf_name = "TESSEL Server";
    c->tls_.ca_pem = std::move(*ca);
    c->tls_.client_cert_pem = std::move(*cert);
    c->tls_.client_key_pem = std::move(*key);
  }
  c->log_ = log;
  c->config_ = std::move(cfg);
  c->path_ = folder;
  c->opts_ = options;
  c->base_ = url->Base();
  // Must come last, since NewSession copies base_, tls_, config_ and opts_ into the session's
  // options. Those members are not written again after New, so other methods read them without
  // mu_.
  c->session_ = c->NewSession();
  return c;
}

// The reopen callback passed to the stream captures this, so listening is stopped before the
// members are destroyed. StopListening is called without mu_, because the stream's thread may be
// in Reopen and need that lock.
McpClient::~McpClient() {
  std::shared_ptr<mcp::Client> s;
  {
    std::lock_guard lk(mu_);
    s = session_;
  }
  if (s) s->StopListening();
}

std::string McpClient::String() const { return "McpClient: " + config_.alias + ", path: " + path_; }

std::shared_ptr<mcp::Client> McpClient::GetMcpClient() const {
  std::lock_guard lk(mu_);
  if (!session_) log_.Errorf("McpClient {} has no MCP session", config_.alias);
  return session_;
}

std::shared_ptr<mcp::Client> McpClient::NewSession() const {
  mcp::ClientOptions o;
  o.url = base_ + "/proxy";
  o.tls = tls_;
  o.client_info = mcp::Implementation{config_.alias, opts_.version};
  o.protocol_version = std::string(mcp::kVersion20250326);
  o.timeout = opts_.timeout;
  o.reconnect_delay = opts_.reconnect_delay;
  return std::make_shared<mcp::Client>(std::move(o));
}

// Cancellation is looked at once, before the handshake; a null ctx counts as not cancelled.
// Initialize runs without mu_ held.
std::optional<std::string> McpClient::Start(const ContextPtr& ctx) {
  if (ctx && ctx->Cancelled()) return "failed to start McpClient " + config_.alias + ": " + kCanceled;
  std::shared_ptr<mcp::Client> s = GetMcpClient();
  if (!s) return "McpClient " + config_.alias + " has no MCP session";
  mcp::InitializeResult ir;
  if (auto err = s->Initialize(&ir)) return err;
  // The guard avoids serialising the capabilities when debug output is off.
  if (tlog::Enabled(tlog::Level::Debug)) {
    log_.Debugf("Client {} initialized successfully: {{ProtocolVersion:{} Capabilities:{} ServerInfo:{{Name:{} Version:{}}}}}",
                config_.alias, ir.protocol_version, ir.capabilities.dump(), ir.server_info.name,
                ir.server_info.version);
    std::string tools = "<nil>";
    if (ir.capabilities.is_object() && ir.capabilities.contains("tools") && ir.capabilities["tools"].is_object()) {
      const auto& t = ir.capabilities["tools"];
      tools = std::string("{ListChanged:") +
              (t.contains("listChanged") && t["listChanged"].is_boolean() && t["listChanged"].get<bool>() ? "true"
                                                                                                          : "false") +
              "}";
    }
    log_.Debugf("Server tool capabilities for client {}: {}", config_.alias, tools);
  }
  log_.Infof("McpClient {} started successfully", config_.alias);
  return std::nullopt;
}

void McpClient::OnNotification(NotificationFunc fn) {
  std::shared_ptr<mcp::Client> s;
  {
    std::lock_guard lk(mu_);
    // A copy is stored for Reopen, since fn itself is moved into the stream below. Storing it
    // before the stream starts means that a reopen from the stream already finds it.
    on_notification_ = fn;
    s = session_;
  }
  if (s) s->StartListening(std::move(fn), [this](const std::string& stale) { return Reopen(stale); });
}

httpclient::Request McpClient::Request(const std::string& session_id) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + "/proxy";
  req.tls = tls_;
  req.timeout = opts_.timeout;
  req.keep = keep_;
  // The session id has to stay the first header: Post reads it back as headers[0].
  req.headers.emplace_back("Mcp-Session-Id", session_id);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Tessel-Version", opts_.version);
  return req;
}

// Holds mu_ while calling Request, which is why Request takes the id as a parameter and does not
// lock. Without a session the id is sent empty.
httpclient::Request McpClient::R() const {
  std::lock_guard lk(mu_);
  return Request(session_ ? session_->SessionId() : std::string());
}

httpclient::Result McpClient::Post(const std::string& body) {
  {
    std::lock_guard lk(mu_);
    // With the default delay, a 401 at second 0 makes posts up to second 60 return here without
    // any network traffic.
    if (std::chrono::steady_clock::now() < refused_until_) {
      httpclient::Result held;
      held.error = httpclient::Error{httpclient::Error::kOther,
                                     "the daemon refused the credential less than a minute ago; not asked again yet"};
      return held;
    }
  }
  httpclient::Request req = R();
  // Keeps the id this request carries. Another thread may replace the session while the post is
  // under way, and Reopen needs the rejected id to notice that.
  const std::string sid = req.headers[0].second;
  req.body = body;
  httpclient::Result res = httpclient::Do(req);
  // The request is rebuilt through R to pick up the new id. The retry happens once: a second 404
  // goes back to the caller, as does the first when Reopen fails.
  if (res.ok() && res.response->status == 404 && Reopen(sid)) {
    req = R();
    req.body = body;
    res = httpclient::Do(req);
  }
  if (res.ok() && (res.response->status == 401 || res.response->status == 403)) {
    std::lock_guard lk(mu_);
    // Several posts may be refused at the same time. The first one warns and sets the deadline;
    // the others find it in the future and merely push it back.
    if (std::chrono::steady_clock::now() >= refused_until_) {
      log_.Warnf("daemon of {} refuses the credential (HTTP status {}); not asked again for {} s", config_.alias,
                 res.response->status, std::chrono::duration_cast<std::chrono::seconds>(opts_.refused_delay).count());
    }
    refused_until_ = std::chrono::steady_clock::now() + opts_.refused_delay;
  }
  return res;
}

// If two posts with id "A" both get 404, the first opens "B" while the second waits on reopen_mu_;
// the second then sees that "B" differs from "A" and returns true without another handshake.
bool McpClient::Reopen(const std::string& stale) {
  std::lock_guard reopen(reopen_mu_);
  std::shared_ptr<mcp::Client> s;
  NotificationFunc fn;
  {
    // mu_ is released before the handshake so that R and GetMcpClient need not wait for the
    // network.
    std::lock_guard lk(mu_);
    s = session_;
    fn = on_notification_;
  }
  if (!s) return false;
  if (s->SessionId() != stale) return true;  // another task did it
  log_.Infof("daemon of {} no longer knows the session; opening a new one", config_.alias);
  // Initialises the existing session object again, so shared pointers handed out earlier stay
  // current. The notification function then runs on the calling thread with reopen_mu_ still held,
  // so it must not lead back into Reopen on that thread.
  if (auto err = s->Initialize()) {
    log_.Warnf("failed to open a new session for {}: {}", config_.alias, *err);
    return false;
  }
  // The event stream follows the new id on its next request. What the daemon
  // announced while it had no session for us is lost: have the tools listed
  // anew.
  if (fn) fn(mcp::jsonrpc::MakeNotification(std::string(mcp::kNotifyToolListChanged)));
  return true;
}

}  // namespace mcpproxy
