/*
 * Test support: makes throwaway certificates, runs an in-process MCP server over HTTP or TLS that
 * records what it is sent, and writes config folders into temporary directories. FakeDaemon keeps
 * one MCP server for its lifetime, while Start builds the transport, engine and listener around it
 * and Stop takes them down again. Requests pass first through a recording middleware and then to
 * whichever transport is current. The transport pointer and the record are shared between handlers
 * and the test's own calls, so both are used under mu_.
 */
#include "mcpproxy/testing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

namespace {

// Owns the key, so a throw from AddExt cannot leak it. Freeing null is harmless, which lets Make
// declare an issuer key it may never fill.
struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};
struct Cert {
  X509* x = nullptr;
  ~Cert() { X509_free(x); }
};

// The context tells OpenSSL which certificates to read: "hash" is computed from the key of `cert`,
// and "keyid" is taken from `issuer`. Both must therefore already hold those parts when this is
// called.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) throw std::runtime_error("bad extension");
  // Adds a copy at the end of the list (-1), so `ex` is still ours to free.
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so Make can read it back with no passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Makes a P-256 key and a certificate for it. With a null issuer the certificate signs itself and
// becomes a CA; otherwise the issuer's PEM texts are parsed again to sign a non-CA certificate.
KeyCert Make(const std::string& cn, const KeyCert* issuer) {
  // One counter for the whole process, so two certificates from the same CA get different serial
  // numbers.
  static long serial = 1;
  Pkey key;
  key.p = EVP_EC_gen("P-256");
  Cert cert;
  cert.x = X509_new();
  X509* x = cert.x;
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until 86400 seconds (one day)
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.p);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  Pkey issuer_key;
  Cert issuer_cert;
  if (issuer) {
    BIO* kb = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuer_key.p = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* cb = BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size()));
    issuer_cert.x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
  }
  // For a CA the signer is the new certificate itself, so its subject name and public key must be
  // set before this point.
  X509* signer = issuer ? issuer_cert.x : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    // Copied from the signer's subject key identifier, which a CA made here has because that
    // extension is added on both paths.
    AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(x, issuer ? issuer_key.p : key.p, EVP_sha256());
  return KeyCert{PemOf(x), PemOf(key.p)};
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

KeyCert MakeCA(const std::string& cn) { return Make(cn, nullptr); }
KeyCert Issue(const KeyCert& ca, const std::string& cn) { return Make(cn, &ca); }

FakeDaemon::FakeDaemon(std::string name) : name_(std::move(name)) {
  mcp::ServerOptions o;
  o.capabilities.tools = mcp::ServerCapabilities::ListChanged{true};
  server_ = std::make_unique<mcp::Server>(mcp::Implementation{name_, "1.0.0"}, o);
}

FakeDaemon::~FakeDaemon() { Stop(); }

// Can be called again after Stop: the tools in server_ and the requests already recorded carry
// over. The transport is in place before the port opens, so the first request finds one.
void FakeDaemon::Start(uint16_t port, std::optional<web::TlsConfig> tls) {
  tls_ = std::move(tls);
  {
    std::lock_guard lk(mu_);
    transport_ = std::make_shared<mcp::StreamableTransport>(*server_);
  }
  engine_ = std::make_unique<web::Engine>();
  // Runs ahead of the route and records each request whose body could be read, before it is
  // served; a test can thus see a request that is still being answered.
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
    // A plain text search, not a JSON parse: only bodies containing "tools/call" in quotes are
    // held back by call_delay_ms_.
    const bool call = s.body.find("\"tools/call\"") != std::string::npos;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    if (call && call_delay_ms_ > 0) c.DelayResponse(std::chrono::milliseconds(call_delay_ms_.load()));
    co_await c.Next();
  });
  // Through the current transport, so that Restart can replace it.
  engine_->Any("/proxy", [this](web::Context& c) -> boost::asio::awaitable<void> {
    // The local shared_ptr keeps this transport alive while Serve is suspended, even if Restart or
    // Stop drops it, and lets the lock go before the co_await.
    std::shared_ptr<mcp::StreamableTransport> t;
    {
      std::lock_guard lk(mu_);
      t = transport_;
    }
    if (!t) {
      c.Status(503);
      co_return;
    }
    co_await t->Serve(c);
  });
  web::ServerLimits limits;
  http_ = std::make_unique<web::Server>(*engine_, limits);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Retries a fixed port every 100 ms for about 20 seconds, then lets the error out. Port 0 asks
  // the system for a free port, so its failure is thrown at once.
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

void FakeDaemon::Stop() {
  std::shared_ptr<mcp::StreamableTransport> t;
  {
    std::lock_guard lk(mu_);
    // Leaves transport_ null: requests that still arrive get 503 and OpenStreams reports 0. Close
    // runs outside the lock, so handlers are not blocked on mu_ meanwhile.
    t = std::move(transport_);
  }
  if (t) t->Close();
  // The server was built on a reference to *engine_, so it must be gone before the engine is.
  if (http_) {
    http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    http_.reset();
  }
  engine_.reset();  // sessions die with the transport; the server keeps its tools
}

// Swaps the transport while the listener stays up, so the port and URL do not change. Old and new
// are exchanged under one lock, so no request sees a gap between them.
void FakeDaemon::Restart() {
  std::shared_ptr<mcp::StreamableTransport> old;
  {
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

// `alias` and `host` are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. Leaving out `ca` or `client` skips those files but does not delete ones written
// earlier.
void WriteFolder(const std::string& home, const std::string& folder, const std::string& alias,
                 const std::string& host, const std::optional<std::string>& ca, const std::optional<KeyCert>& client) {
  const fs::path dir = fs::path(home) / folder;
  fs::create_directories(dir);
  WriteText(dir / "config.json", R"({"alias":")" + alias + R"(","host":")" + host + R"("})");
  if (ca) WriteText(dir / "ca.cert", *ca);
  if (client) {
    WriteText(dir / "client.cert", client->cert_pem);
    WriteText(dir / "client.key", client->key_pem);
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brimlet-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace mcpproxy::testing
