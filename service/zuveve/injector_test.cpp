// The credential check, the blacklist and the TLS listener of the MCP
// server object, over real HTTP and HTTPS: certificates are made here with
// OpenSSL, the administrators-group check asks the fake NAS, audit events
// reach the real event log through AddLog.
#include "service/zuveve/injector.h"
#include "pkg/runtime/runtime.h"

#include "service/tessel/certs/certs.h"
#include "service/tessel/certs/issue.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/requestpath.h"

#include "pkg/web/server.h"
#include "tests/support/web.h"
#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/origin.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "tests/support/zuveve_client.h"
#include "tests/support/zuveve_util.h"
#include "service/zuveve/zuveve.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace zuveve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Call;
using testing::ClientOptions;
using testing::ClientReply;

// Null until EventLogEnv::SetUp has run, and null again after its TearDown.
// AuthAdapter::GetGrpcListener, StoreAdapter::GetGrpcListener and the blacklist test dereference
// it unchecked, so nothing that reaches them may run during static initialization.
testing::EventLog* gLog = nullptr;

// One event log serves all tests of the program. Rows written by one test stay visible to the
// next, which is why tests look rows up by a text of their own, such as a secret or an address no
// other test uses for that event.
class EventLogEnv : public ::testing::Environment {
 public:
  void SetUp() override { gLog = new testing::EventLog(); }
  void TearDown() override {
    delete gLog;
    gLog = nullptr;
  }
};
// Registration must happen before the tests are run, so it hangs on the initializer of a constant
// that nothing reads. GoogleTest takes ownership of the environment object; it must not be deleted
// here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EventLogEnv);

// ---- certificates

struct Cert {
  // Both handles are shared, so copying a Cert copies no key material: the copies point at the
  // same OpenSSL objects. The types are opaque, so each shared_ptr has to be given X509_free or
  // EVP_PKEY_free when it is filled; the default delete would not do.
  std::shared_ptr<X509> x;
  std::shared_ptr<EVP_PKEY> k;

  std::string CertPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x.get());
    return Drain(b);
  }
  // PKCS#8 "PRIVATE KEY", or the traditional form ("RSA PRIVATE KEY").
  std::string KeyPem(bool traditional = false) const {
    BIO* b = BIO_new(BIO_s_mem());
    // The traditional form names the algorithm in its PEM label, so the same call gives "RSA
    // PRIVATE KEY" for the NAS leaf and would give "EC PRIVATE KEY" for a P-256 key. The null
    // cipher arguments leave the key unencrypted.
    if (traditional) {
      PEM_write_bio_PrivateKey_traditional(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }
    return Drain(b);
  }
  // Takes over the BIO and frees it, so a caller must not touch b afterwards. The pointer got from
  // BIO_get_mem_data belongs to the BIO and is not null-terminated: the text is copied by its
  // length, and before BIO_free.
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

// Builds one extension from OpenSSL's configuration syntax and appends it (position -1).
// X509_add_ext stores a copy, so the extension made here is still ours to free. A failed ASSERT
// leaves only this function: Issue goes on and signs a certificate that lacks the extension, with
// the test already marked failed.
void AddExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(e, nullptr) << value;
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate for cn signed by issuer (self-signed without one). eku:
// the extended key usage text, or null for none.
Cert Issue(const std::string& cn, const Cert* issuer, bool ca, const char* eku, bool rsa = false) {
  // Gives each certificate made by Issue its own serial number, from 1 upwards, also when tests
  // call it from several threads. Two certificates of one issuer must not share a number.
  static std::atomic<long> serial{1};
  Cert c;
  c.k.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  c.x.reset(X509_new(), X509_free);
  X509* x = c.x.get();
  // The version field is stored as one less than its name: 2 means X.509 v3, the first version
  // that may carry the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Offsets are in seconds from now. Starting an hour back keeps the certificate valid from the
  // moment it is made even if clocks differ a little; the end lies 30 days, or 2592000 seconds,
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, c.k.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Chains are built by matching this name with the issuer's subject. For a self-signed
  // certificate it is a copy of its own subject, so the O and CN entries have to be in place
  // first, or the issuer would stay empty.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code whose keys to use: "hash" below is computed from the
  // subject's public key, and "keyid" is taken from the issuer's subject key identifier. Hence the
  // public key is set earlier, and every issuer made here gets a subject key identifier itself.
  X509V3_set_ctx(&ctx, issuer ? issuer->x.get() : x, x, nullptr, nullptr, 0);
  AddExt(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, &ctx, NID_key_usage,
         ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment,keyAgreement");
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, &ctx, NID_authority_key_identifier, "keyid");
  if (eku) AddExt(x, &ctx, NID_ext_key_usage, eku);
  // Must stay last: the signature covers every field and extension set above, and a later change
  // would make it invalid. Without an issuer the certificate is signed with its own key.
  X509_sign(x, issuer ? issuer->k.get() : c.k.get(), EVP_sha256());
  return c;
}

// Makes missing folders and replaces a file that is already there. The stream is a temporary, so
// it is flushed and closed at the end of the statement, and a server started on the next line
// reads the whole text.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error, so a caller that needs the file has to notice the empty text itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the daemon's own CA code issues.
Cert DaemonCA() {
  tesselcerts::PKeyPtr key;
  // EXPECT and not ASSERT: the ASSERT macros return without a value and only compile in functions
  // returning void. A failure is recorded, and the function goes on.
  EXPECT_EQ(tesselcerts::GenerateKey(&key), nullptr);
  tesselmodels::CreateCACertificateOption o;
  o.CommonName = "TESSEL CA";
  o.Organization = {"Veltra Systems, Inc."};
  o.ValidityDays = 3650;
  tesselcerts::X509Ptr x;
  EXPECT_EQ(tesselcerts::BuildCACertificate(o, key.get(), std::chrono::system_clock::now(), &x), nullptr);
  return Cert{std::shared_ptr<X509>(x.release(), X509_free), std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

// Issues through the daemon's own code, unlike Issue, so that the checks meet certificates of the
// form the product makes. The user name is "carol" for every client certificate, dave's included;
// that does no harm, because the credential check looks up the common name and takes the user from
// the adapter's answer.
Cert DaemonIssued(const std::string& cn, const Cert& ca, bool client) {
  tesselcerts::PKeyPtr key;
  EXPECT_EQ(tesselcerts::GenerateKey(&key), nullptr);
  tesselmodels::CreateCertificateOption o;
  o.CommonName = cn;
  o.Organization = {"Veltra Systems, Inc."};
  o.ValidityDays = 3650;
  o.IsClient = client;
  o.Username = client ? "carol" : "";
  tesselcerts::X509Ptr x;
  EXPECT_EQ(tesselcerts::IssueCertificate(o, key.get(), ca.x.get(), ca.k.get(), std::chrono::system_clock::now(), &x),
            nullptr);
  return Cert{std::shared_ptr<X509>(x.release(), X509_free), std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

// The daemon's CA and its credentials, a foreign CA, and the NAS's own
// certificate with its intermediate.
struct Pki {
  // Members are initialized in the order they are declared, and later ones take earlier ones as
  // issuers. A CA must therefore stand above every certificate it signs: ca before server, carol
  // and dave, nasRoot before nasIntermediate before nasLeaf.
  Cert ca = DaemonCA();
  Cert server = DaemonIssued("TESSEL Server", ca, false);
  Cert carol = DaemonIssued("client-carol-1", ca, true);
  Cert dave = DaemonIssued("client-dave-1", ca, true);  // disabled credential
  // The name is an enabled credential in AuthAdapter and the issuer is the daemon's CA, so the
  // missing client purpose is the one thing left to refuse it for.
  Cert carolServerOnly = Issue("client-carol-2", &ca, false, "serverAuth");
  Cert foreignCa = Issue("Other CA", nullptr, true, nullptr);
  // Carries the same common name as carol. If the issuer were not checked, the lookup by name
  // would succeed and the request would pass as hers.
  Cert carolForeign = Issue("client-carol-1", &foreignCa, false, "clientAuth");
  // The NAS chain uses RSA keys, unlike the other certificates made by Issue, so that KeyPem(true)
  // yields the "RSA PRIVATE KEY" form that the listener tests put into the NAS file.
  Cert nasRoot = Issue("NAS Root", nullptr, true, nullptr, true);
  Cert nasIntermediate = Issue("NAS Intermediate", &nasRoot, true, nullptr, true);
  Cert nasLeaf = Issue("fakenas.local", &nasIntermediate, false, "serverAuth", true);
};
// Made on first use and kept to the end of the program without being deleted: generating keys, the
// RSA ones above all, is too slow to repeat per test. Tests share these objects and must only read
// them.
Pki& P() {
  static Pki* pki = new Pki();
  return *pki;
}

// ---- management service and NAS stand-ins

struct Cred {
  std::string user;
  std::string description;
  std::map<std::string, bool> permissions;
  // A disabled credential is answered exactly like an unknown one, so the check above cannot tell
  // the two apart.
  bool enabled = true;
};

// Answers credential lookups from two fixed tables, one by secret and one by certificate name. The
// tables are filled in the constructor and only read afterwards; the stamps alone change while
// requests run and are the only data under the mutex. No certificate is ever put into an answer,
// so the injector's comparison with the issued certificate is skipped for these credentials.
class AuthAdapter final : public tesselmodels::TesselNasAdapter {
 public:
  AuthAdapter() {
    secrets["S-admin-0123456789"] = {"admin", "Admin desk", {{"nasstatus", true}}, true};
    secrets["S-bob-0123456789"] = {"bob", "Bob laptop", {{"nasstatus", true}, {"usergroup", true}}, true};
    secrets["S-off-0123456789"] = {"bob", "Switched off", {{"nasstatus", true}}, false};
    // The user "ghost" is in the credential table but not among the users FakeNasSessions knows.
    // The request is authenticated, yet the administrator check finds no session.
    secrets["S-nosession-0123"] = {"ghost", "Ghost", {}, true};
    names["client-carol-1"] = {"carol", "Carol certificate", {{"arkive", true}}, true};
    names["client-carol-2"] = {"carol", "Carol server-only", {{"arkive", true}}, true};
    names["client-dave-1"] = {"dave", "Dave certificate", {}, false};
  }
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return gLog->listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    const auto& table = byName ? names : secrets;
    auto it = table.find(key);
    // The injector goes by err alone: once it is set, the request ends in a 401 and the other
    // fields are not read.
    if (key.empty() || it == table.end() || !it->second.enabled) {
      out.err = errors::New("record not found");
      return out;
    }
    out.user = it->second.user;
    out.description = it->second.description;
    out.permissions = it->second.permissions;
    return out;
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  // Runs on server threads while a test may be reading, hence the lock. The time is dropped; the
  // tests with this adapter compare only which credential was stamped and whether by name.
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time) override {
    std::lock_guard<std::mutex> lk(mu);
    stamps.emplace_back(key, byName);
    return nullptr;
  }
  // Returns a copy made under the lock, so the caller can walk through it while further requests
  // add stamps.
  std::vector<std::pair<std::string, bool>> Stamps() {
    std::lock_guard<std::mutex> lk(mu);
    return stamps;
  }

  std::map<std::string, Cred> secrets;
  std::map<std::string, Cred> names;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> stamps;
};

// Hands out sessions of the fake NAS for the users it knows.
class FakeNasSessions final : public nasservice::NASService {
 public:
  FakeNasSessions(std::string base, std::map<std::string, std::string> sids)
      : base_(std::move(base)), sids_(std::move(sids)) {}
  std::string GetName() const override { return "NasService"; }
  // An unknown user gets an empty optional, which IsAdminGroup takes as "no session" and answers
  // false without calling the NAS. A known user gets the same session ID on every call, so a
  // second attempt brings nothing new here.
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    auto it = sids_.find(user);
    if (it == sids_.end()) co_return std::nullopt;
    co_return nasservice::NasRequest(std::make_shared<nasservice::NasSession>(
        nasservice::NasSession{base_, it->second, user, nullptr}));
  }
  void SetCallback(nasservice::HttpsServiceCertChanged) override {}
  errors::ErrorPtr Start() override { return nullptr; }
  void Stop() override {}

 private:
  std::string base_;
  std::map<std::string, std::string> sids_;
};

doubles::FakeNasProcess* gNas = nullptr;

class FakeNasEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    gNas = new doubles::FakeNasProcess();
    ASSERT_EQ(gNas->Start(), "");
    // The session IDs have to match those Served hands to FakeNasSessions; an ID missing here is
    // one the fake NAS refuses. Only "admin" belongs to the administrators group, which is what
    // the isAdmin answers in the tests rest on.
    ASSERT_TRUE(gNas->SetState(json{
        {"users",
         json::array({json{{"name", "admin"}, {"password", "pw"}, {"groups", {"administrators"}}, {"uid", 0}},
                      json{{"name", "bob"}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 501}},
                      json{{"name", "carol"}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 502}}})},
        {"sessions", {{"sid-admin", "admin"}, {"sid-bob", "bob"}, {"sid-carol", "carol"}}}}));
  }
  void TearDown() override {
    delete gNas;
    gNas = nullptr;
  }
};
// Registered below kEnv in the same source file, so it is set up after the event log and torn down
// before it: GoogleTest tears environments down in reverse order.
const auto* const kNasEnv = ::testing::AddGlobalTestEnvironment(new FakeNasEnv);

// The caller's request-context entries, as a tool sees them.
class Whoami final : public zuvevemodels::Command {
 public:
  std::string Name() const override { return "whoami"; }
  std::vector<zuvevemodels::ToolOption> Options() const override { return {zuvevemodels::WithDescription("who")}; }
  // No permission and no administrator are asked for, so every credential that passes the check
  // can call the tool, also "ghost", who has no permissions at all. What the tests see is then the
  // work of the injector and not of the tool's own access rules.
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {}; }
  bool RequireAdmin() const override { return false; }
  boost::asio::awaitable<zuvevemodels::RunResult> Run(const mcperror::ContextPtr& ctx,
                                                      const mcp::CallToolRequest&) override {
    // Reads back, through the accessors, what the injector stored in the request context. The
    // answer is JSON packed as text into the tool result; WhoamiCall unpacks it again. Starting
    // from an object makes an empty permission list show as {} and not as null.
    json perms = json::object();
    for (const auto& [k, v] : zuvevemodels::PermissionsOf(*ctx)) perms[k] = v;
    json who = {{"user", zuvevemodels::Username(*ctx)},
                {"admin", zuvevemodels::IsAdminGroup(*ctx)},
                {"description", zuvevemodels::CredentialName(*ctx)},
                {"addr", zuvevemodels::RemoteAddr(*ctx)},
                {"permissions", perms}};
    co_return zuvevemodels::RunResult{mcp::CallToolResult::Text(who.dump()), nullptr};
  }
};

class WhoamiProvider final : public zuvevemodels::McpEndpoint {
 public:
  std::string GetName() const override { return "McpProviderWhoami"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    add(std::make_shared<Whoami>());
    return nullptr;
  }
};

// ---- the served object

struct ServeOptions {
  bool tls = true;
  // Uses a 50 ms refusal pause. Turned off, each refusal takes 3 or 4 seconds.
  bool fastPause = true;
  std::string blacklistPath = "";  // "" : a file in the object's folder
  // Replaces the fixed credential table.
  tesselmodels::TesselNasAdapter* adapter = nullptr;
};

// Runs a whole server object in a folder of its own: plain HTTP in every case, HTTPS on request.
// Both listen calls block until Stop, so each has a thread, and the constructor returns only once
// the ports are known. A test can therefore send requests as soon as the object exists.
class Served {
 public:
  explicit Served(const std::string& dir, ServeOptions so = {}) : dir_(dir) {
    certs = dir + "/certs";
    // The files must be in place before ListenAndServeTLS starts below, since Config gives it
    // their paths. Their names are the ones Config builds.
    WriteFile(certs + "/ca.cert", P().ca.CertPem());
    WriteFile(certs + "/TESSEL Server.cert", P().server.CertPem());
    WriteFile(certs + "/TESSEL Server.key", P().server.KeyPem());
    blacklistPath = so.blacklistPath.empty() ? dir + "/zuveve-blacklist.json" : so.blacklistPath;
    Options o;
    o.providers = [](const ProviderDeps&) {
      return std::vector<mcpProvider>{{"nasstatus", std::make_shared<WhoamiProvider>()}};
    };
    // "ghost" is left out on purpose of the check for a user without a NAS session. The base
    // address is read when the factory is called, by which time FakeNasEnv must have started the
    // fake NAS.
    o.nasService = [] {
      return std::make_shared<FakeNasSessions>(
          gNas->BaseURL(),
          std::map<std::string, std::string>{{"admin", "sid-admin"}, {"bob", "sid-bob"}, {"carol", "sid-carol"}});
    };
    o.sysmonDB = dir + "/zuveve-sysmon.db";
    o.statistics.path = dir + "/statistics.json";
    o.blacklistPath = blacklistPath;
    if (so.fastPause) o.authPause = [] { return 50ms; };
    // The listeners are started on port "0", so the system picks a free port and these callbacks
    // are the way to learn it. A promise takes one value only: each listener of this object may
    // come up once.
    o.onListen = [this](uint16_t p) { httpPort_.set_value(p); };
    o.onListenTLS = [this](uint16_t p) { httpsPort_.set_value(p); };
    obj = New(so.adapter ? *so.adapter : adapter, o);
    EXPECT_EQ(obj->Start(), nullptr);
    // Serves until Stop, then answers "http: Server closed".
    http_ = std::thread([this] { (void)obj->ListenAndServe("127.0.0.1", "0"); });
    httpPort = Wait(httpPort_);
    if (so.tls) {
      https_ = std::thread([this] { tlsResult = obj->ListenAndServeTLS("127.0.0.1", "0", Config()); });
      httpsPort = Wait(httpsPort_);
    }
  }
  ~Served() {
    // Stop has to come first, as it is what makes the two blocking listen calls return; joining
    // before it would wait for ever. The HTTPS thread exists only if TLS was asked for, which
    // joinable() covers.
    obj->Stop(std::chrono::steady_clock::now() + 5s);
    if (http_.joinable()) http_.join();
    if (https_.joinable()) https_.join();
  }

  TlsFiles Config() const { return {certs + "/ca.cert", certs + "/TESSEL Server.cert", certs + "/TESSEL Server.key"}; }

  // Can be called once for each promise, because get_future may not be called twice. A listener
  // that does not come up within 60 seconds ends in an exception instead of a test that hangs.
  static uint16_t Wait(std::promise<uint16_t>& p) {
    auto f = p.get_future();
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no listener");
    return f.get();
  }

  // Declared before obj, so it is destroyed after it: the injector keeps a plain pointer to the
  // adapter, which must outlive the handler. An adapter passed in ServeOptions has to be declared
  // before the Served object for the same reason.
  AuthAdapter adapter;
  std::shared_ptr<ZuvEve> obj;
  std::string certs;
  std::string blacklistPath;
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  errors::ErrorPtr tlsResult;

 private:
  std::string dir_;
  std::promise<uint16_t> httpPort_;
  std::promise<uint16_t> httpsPort_;
  std::thread http_;
  std::thread https_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Rpc(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// An empty auth leaves the Authorization header out altogether, which is what makes the injector
// turn to the client certificate. Accept lists both forms because the MCP HTTP transport wants a
// client to take plain JSON and an event stream.
Headers McpHeaders(const std::string& auth, const std::string& session = "") {
  Headers h = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!auth.empty()) h.emplace_back("Authorization", auth);
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

// The first request of an MCP session; its reply carries the session ID that later calls must
// send. Tests of refusals stop here, as one call gives exactly one request and so at most one
// counted failure.
ClientReply Initialize(uint16_t port, const std::string& auth, const ClientOptions& opt) {
  return Call(port, "POST", "/mcp",
              McpHeaders(auth),
              Rpc(1, "initialize",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
              opt);
}

// Opens a session and calls whoami; the tool's answer, or null with the
// failed reply in *failed.
json WhoamiCall(uint16_t port, const std::string& auth, const ClientOptions& opt, ClientReply* failed = nullptr) {
  // A successful call makes two requests, initialize and tools/call, and the credential check runs
  // for each. Tests that count lookups or stamps have to reckon with both.
  ClientReply init = Initialize(port, auth, opt);
  if (init.status != 200) {
    if (failed) *failed = init;
    return nullptr;
  }
  ClientReply r = Call(port, "POST", "/mcp", McpHeaders(auth, init.headers["mcp-session-id"]),
                       Rpc(2, "tools/call", {{"name", "whoami"}, {"arguments", json::object()}}), opt);
  if (r.status != 200) {
    if (failed) *failed = r;
    return nullptr;
  }
  // Two parses, because the tool's answer is JSON text inside the JSON reply: the outer parse
  // yields a string such as {"user":"bob","admin":false}, the inner one turns it into an object.
  return json::parse(json::parse(r.body)["result"]["content"][0]["text"].get<std::string>());
}

ClientOptions From(const std::string& source, bool tls = false) {
  ClientOptions o;
  o.source = source;
  o.tls = tls;
  return o;
}

ClientOptions WithCert(const std::string& source, const Cert& c) {
  ClientOptions o = From(source, true);
  o.certPem = c.CertPem();
  o.keyPem = c.KeyPem();
  return o;
}

// The same status, body and content type are expected whatever the reason was, so a client cannot
// tell an unknown secret from a disabled one. The lookup with count() turns a missing header into
// a failed comparison, where at() would throw.
void ExpectRefused(const ClientReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 401) << what << " " << r.error << " " << r.body;
  EXPECT_EQ(r.body, R"({"error":"credential not valid"})") << what;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "text/plain; charset=utf-8") << what;
}

// ---- tests

TEST(InjectorTest, AuthorizationHeaderTable) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false});
  // The check cuts off seven characters without looking at them. "1234567" leaves an empty key,
  // and "S-bob-0123456789" without a prefix loses "S-bob-0" and is looked up as "123456789"; both
  // are refused. "xyz;:!?" is just as good a prefix as "Bearer ".
  struct Case {
    std::string name, header;
    bool ok;
  } cases[] = {
      {"none", "", false},
      {"one character", "B", false},
      {"six characters", "Bearer", false},
      {"exactly seven characters", "1234567", false},
      {"prefix and secret", "Bearer S-bob-0123456789", true},
      {"any seven characters and secret", "xyz;:!?S-bob-0123456789", true},
      {"disabled credential", "Bearer S-off-0123456789", false},
      {"unknown secret", "Bearer S-nobody-000000", false},
      {"certificate name as secret", "Bearer client-carol-1", false},
      {"secret without prefix", "S-bob-0123456789", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from its own address: refusals count against it.
    ClientOptions from = From("127.0.1." + std::to_string(++n));
    if (c.ok) {
      json who = WhoamiCall(s.httpPort, c.header, from);
      ASSERT_TRUE(who.is_object());
      EXPECT_EQ(who["user"], "bob");
      EXPECT_EQ(who["description"], "Bob laptop");
      EXPECT_EQ(who["admin"], false);
      EXPECT_EQ(who["addr"], from.source);
      EXPECT_EQ(who["permissions"], (json{{"nasstatus", true}, {"usergroup", true}}));
    } else {
      ExpectRefused(Initialize(s.httpPort, c.header, from), c.name);
    }
  }
  // Every authenticated request stamps the credential's last use, as a
  // secret.
  auto stamps = s.adapter.Stamps();
  // The loop below would also pass on an empty list, so this makes sure there is something to
  // check. Two accepted cases with two requests each give four stamps; refused requests end before
  // the stamp is made.
  ASSERT_FALSE(stamps.empty());
  for (const auto& st : stamps) EXPECT_EQ(st, std::make_pair(std::string("S-bob-0123456789"), false));
  // Failures leave no trace of the key in the event log and list nobody.
  EXPECT_TRUE(gLog->Rows("S-bob-0123456789").empty());
}

// Browser requests from foreign origins are refused before the credential
// check, on every MCP route, and do not count as authentication failures.
TEST(InjectorTest, ForeignOriginsAreRefusedBeforeTheCredentialCheck) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false});
  const std::string bob = "Bearer S-bob-0123456789";
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string path;
    std::string auth;
    int want;
  } cases[] = {
      {"foreign origin with a valid secret", {"http://evil.example:8442"}, "/mcp", bob, 403},
      {"foreign origin without credential", {"http://evil.example:8442"}, "/mcp", "", 403},
      {"opaque origin", {"null"}, "/proxy", bob, 403},
      {"two origins", {"http://localhost", "http://evil.example"}, "/mcp", bob, 403},
      {"foreign origin on the event stream", {"http://evil.example"}, "/sse", bob, 403},
      {"foreign origin on the message route", {"http://evil.example"}, "/message?sessionId=x", bob, 403},
      {"local origin goes on to the credential check", {"http://localhost:3000"}, "/mcp", "", 401},
      {"no origin goes on to the credential check", {}, "/mcp", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = McpHeaders(c.auth);
    for (const auto& o : c.origins) h.emplace_back("Origin", o);
    // All from one address: were the refusals counted, it would be listed.
    ClientReply r = Call(s.httpPort, c.path == "/sse" ? "GET" : "POST", c.path, h, c.path == "/sse" ? "" : "{}",
                         From("127.0.2.1"));
    EXPECT_EQ(r.status, c.want) << r.error;
    if (c.want == 403) {
      // A blacklisted address is answered 403 as well, so the status alone proves nothing. The
      // body shows that it was the origin check that refused.
      EXPECT_EQ(r.body, kOriginRefusedBody);
    }
  }
  // A local browser page with a valid secret is served.
  Headers h = McpHeaders(bob);
  h.emplace_back("Origin", "http://127.0.0.1:3000");
  ClientReply init = Call(s.httpPort, "POST", "/mcp", h,
                          Rpc(1, "initialize",
                              {{"protocolVersion", "2025-06-18"},
                               {"capabilities", json::object()},
                               {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
                          From("127.0.2.1"));
  EXPECT_EQ(init.status, 200) << init.body;
}

TEST(InjectorTest, AdministratorsGroupAsTheNasAnswersIt) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false});
  struct Case {
    std::string name, secret;
    // How many of the next NAS calls fail. One is enough for the error case: a 500 that is not
    // marked as a refused session ends the loop in IsAdminGroup without a second attempt.
    int nasFailures;
    bool admin;
  } cases[] = {
      {"member", "S-admin-0123456789", 0, true},
      {"not a member", "S-bob-0123456789", 0, false},
      {"NAS error", "S-admin-0123456789", 1, false},
      {"no NAS session", "S-nosession-0123", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions from = From("127.0.4.1");
    ClientReply init = Initialize(s.httpPort, "Bearer " + c.secret, from);
    ASSERT_EQ(init.status, 200) << init.body;
    // The check runs per request: fail the NAS for the call itself only.
    if (c.nasFailures) {
      // Set after initialize, whose own administrator check would otherwise use up the failure and
      // leave the tool call with a working NAS.
      ASSERT_TRUE(gNas->FailNext(c.nasFailures, 500));
    }
    ClientReply r = Call(s.httpPort, "POST", "/mcp", McpHeaders("Bearer " + c.secret, init.headers["mcp-session-id"]),
                         Rpc(2, "tools/call", {{"name", "whoami"}, {"arguments", json::object()}}), from);
    // Trouble with the NAS does not refuse the request. It is served with 200, and only the
    // administrator entry of its context turns to false.
    ASSERT_EQ(r.status, 200) << r.body;
    json who = json::parse(json::parse(r.body)["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(who["admin"], c.admin);
  }
  // The check is a session check with the user's own session.
  bool sawAdminCheck = false;
  for (const auto& req : gNas->Requests()) {
    if (req.value("path", "") == "/cgi-bin/authLogin.cgi" && req.value("method", "") == "POST") {
      sawAdminCheck = true;
      EXPECT_TRUE(req["cookies"].contains("NAS_SID")) << req.dump();
    }
  }
  EXPECT_TRUE(sawAdminCheck);
}

// A session the NAS forgot (it restarted) is refused with authPassed "0":
// the check asks once more with the session the pool makes next, so an
// administrator is not told the tool is for administrators only.
TEST(InjectorTest, AdministratorCheckAsksAgainWithANewSession) {
  class Sessions final : public nasservice::NasRequestProvider {
   public:
    explicit Sessions(std::vector<std::string> sids) : sids_(std::move(sids)) {}
    boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
      // Hands out the listed sessions in turn and then repeats the last one. With the single entry
      // "sid-forgotten" both calls give index min(0, 0) and min(1, 0), which is 0; with two
      // entries they give 0 and 1.
      const std::string& sid = sids_.at(std::min(calls++, sids_.size() - 1));
      co_return nasservice::NasRequest(
          std::make_shared<nasservice::NasSession>(nasservice::NasSession{gNas->BaseURL(), sid, user, nullptr}));
    }
    size_t calls = 0;

   private:
    std::vector<std::string> sids_;
  };
  struct Case {
    std::string name;
    std::vector<std::string> sids;
    bool admin;
    // The number of sessions asked for. IsAdminGroup makes at most two attempts and asks for a
    // session in each, so a refused session costs a second call and a second refusal ends the
    // matter.
    size_t looked_up;
  } cases[] = {
      {"valid session", {"sid-admin"}, true, 1},
      {"forgotten, then a new one", {"sid-forgotten", "sid-admin"}, true, 2},
      {"forgotten twice: asked no more", {"sid-forgotten"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions nas(c.sids);
    EXPECT_EQ(rt::RunSync(zuveve::IsAdminGroup(&nas, "admin")), c.admin);
    EXPECT_EQ(nas.calls, c.looked_up);
  }
}

// The management service's store as the check meets it: credential
// answers from memory, stamps coalesced in the background.
class StoreAdapter final : public tesselmodels::TesselNasAdapter {
 public:
  explicit StoreAdapter(std::unique_ptr<repo::Repo> store, repo::RequestPathRepo::IssuedCertificate issued = {})
      : front(std::move(store), {}, std::move(issued)) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return gLog->listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    // The injector asks KnownUserPermissions first and comes here only when that has no answer.
    // The counter thus shows how often memory did not suffice. It runs on worker threads, hence
    // the atomic.
    ++lookups;
    return front.GetUserPermissions(key, byName);
  }
  std::optional<tesselmodels::UserPermissions> KnownUserPermissions(const std::string& key, bool byName) override {
    return front.KnownUserPermissions(key, byName);
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) override {
    return front.UpdateLastUsedAt(key, byName, t);
  }
  repo::RequestPathRepo front;
  std::atomic<int> lookups{0};
};

TEST(InjectorTest, DisabledCredentialIsRefusedOnTheVeryNextRequest) {
  chronel::testing::TempDir dir;
  errors::ErrorPtr err;
  std::unique_ptr<repo::Repo> store = repo::OpenRepo(dir.path() + "/tessel.db", &err);
  ASSERT_NE(store, nullptr) << err->Message();
  StoreAdapter adapter(std::move(store));
  tesselmodels::Certificate cred;
  cred.Name = "client-bob-1";
  cred.Type = "secret";
  cred.Secret = "S-bob-0123456789";
  cred.Username = "bob";
  cred.Description = "Bob laptop";
  cred.Permissions = tesselmodels::StringSlice{"nasstatus"};
  cred.IsEnabled = true;
  // All writes of the test go through adapter.front, the same object the injector asks for
  // credentials. A change made to the database by another way would not test whether remembered
  // answers follow a write.
  ASSERT_EQ(adapter.front.CreateCertificate(cred), nullptr);
  Served s(dir.path(), {.tls = false, .adapter = &adapter});

  // Rounded down because the stored stamp has whole seconds. A start at 10.7 and a use at 10.9 are
  // compared as 10 and 10; with the exact start, 10 would count as earlier than 10.7 and the check
  // below would fail.
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ClientOptions from = From("127.0.5.1");
  for (int i = 0; i < 5; ++i) {
    json who = WhoamiCall(s.httpPort, "Bearer S-bob-0123456789", from);
    ASSERT_EQ(who["user"], "bob") << who.dump();
  }
  // Ten requests, one read of the store.
  EXPECT_EQ(adapter.lookups.load(), 1);

  // What PUT /api/v1/certificates/:name does to the store.
  tesselmodels::Certificate off = cred;
  off.IsEnabled = false;
  // The answer for this secret is in memory by now. The very next request must be refused, with no
  // waiting in between, so the write itself has to make the remembered answer invalid.
  ASSERT_EQ(adapter.front.UpdateCertificate(cred.Name, off), nullptr);
  ClientReply refused;
  EXPECT_TRUE(WhoamiCall(s.httpPort, "Bearer S-bob-0123456789", from, &refused).is_null());
  ExpectRefused(refused, "disabled");
  ASSERT_EQ(adapter.front.UpdateCertificate(cred.Name, cred), nullptr);
  EXPECT_EQ(WhoamiCall(s.httpPort, "Bearer S-bob-0123456789", from)["user"], "bob");

  // The burst's last use reached the store, in whole seconds.
  adapter.front.FlushLastUse();
  tesselmodels::Certificate stored;
  ASSERT_EQ(adapter.front.GetCertificate(cred.Name, &stored), nullptr);
  EXPECT_GE(stored.LastUsedAt, started);
  EXPECT_EQ(stored.LastUsedAt, std::chrono::floor<std::chrono::seconds>(stored.LastUsedAt));
}

TEST(InjectorTest, ClientCertificatesOverHttps) {
  chronel::testing::TempDir dir;
  Served s(dir.path());
  // Issued by the daemon's CA for an enabled credential.
  json who = WhoamiCall(s.httpsPort, "", WithCert("127.0.5.1", P().carol));
  ASSERT_TRUE(who.is_object());
  EXPECT_EQ(who["user"], "carol");
  EXPECT_EQ(who["description"], "Carol certificate");
  EXPECT_EQ(who["addr"], "127.0.5.1");
  EXPECT_EQ(who["permissions"], (json{{"arkive", true}}));
  // The last stamp comes from the tools/call request. For a certificate the key is its common
  // name, and the flag true marks it as a name and not a secret.
  EXPECT_EQ(s.adapter.Stamps().back(), std::make_pair(std::string("client-carol-1"), true));

  // These clients all get an HTTP reply: the TLS handshake completes even with a foreign
  // certificate or none, and the injector does the refusing. Each has an address of its own so
  // that the failures do not add up.
  struct Case {
    std::string name;
    ClientOptions opt;
  } refused[] = {
      {"foreign CA", WithCert("127.0.5.2", P().carolForeign)},
      {"no client-authentication purpose", WithCert("127.0.5.3", P().carolServerOnly)},
      {"disabled credential", WithCert("127.0.5.4", P().dave)},
      {"no certificate", From("127.0.5.5", true)},
      {"plain HTTP, no header", From("127.0.5.6")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Initialize(c.opt.tls ? s.httpsPort : s.httpPort, "", c.opt), c.name);
  }

  // A header decides alone: a foreign certificate beside a valid secret
  // does not matter, a valid certificate beside a bad secret does not help.
  json bySecret = WhoamiCall(s.httpsPort, "Bearer S-bob-0123456789", WithCert("127.0.5.7", P().carolForeign));
  ASSERT_TRUE(bySecret.is_object());
  EXPECT_EQ(bySecret["user"], "bob");
  ExpectRefused(Initialize(s.httpsPort, "Bearer wrong-secret", WithCert("127.0.5.8", P().carol)), "bad secret");

  // The served certificate is the daemon's (no NAS certificate here).
  ClientReply r = Call(s.httpsPort, "GET", "/tessel-healthz", {}, "", From("127.0.5.9", true));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.peerChainCN, std::vector<std::string>{"TESSEL Server"});
}

// A credential's name is its user and creation second, so a deleted
// credential's name can be given to a new one. The deleted credential's
// certificate still verifies against the CA; it must not pass as the new
// credential.
TEST(InjectorTest, DeletedCredentialsCertificateStaysRefusedWhenItsNameReturns) {
  chronel::testing::TempDir dir;
  errors::ErrorPtr err;
  std::unique_ptr<repo::Repo> store = repo::OpenRepo(dir.path() + "/tessel.db", &err);
  ASSERT_NE(store, nullptr) << err->Message();
  // The adapter wants its certificate lookup when it is constructed, but the authority that
  // answers it needs adapter.front first. The lambda therefore holds a reference to this pointer,
  // which is filled once the authority exists; no lookup by certificate name may happen before
  // that.
  const tesselcerts::CertificateAuthority* issuer = nullptr;
  StoreAdapter adapter(std::move(store), [&issuer](const std::string& name, std::string* der) {
    return issuer->IssuedCertificate(name, der);
  });
  Served s(dir.path(), {.adapter = &adapter});
  // Served writes the CA's certificate but not its key. Issuing needs the key too, so it is laid
  // beside the certificate before the authority is made.
  WriteFile(s.certs + "/ca.key", P().ca.KeyPem(true));
  tesselcerts::CertificateAuthority ca(&adapter.front, {}, dir.path());
  issuer = &ca;

  // What POST /api/v1/certificates does, twice within one second; the
  // bundle holds copies of the files.
  const std::string name = "client-carol-1765000000";
  const std::string certPath = s.certs + "/" + name + ".cert";
  // Both calls use the same name, so the second one writes over the files of the first. The
  // contents are read back at once and kept as strings, which is how the old certificate can still
  // be presented after its credential is gone.
  auto create = [&](const std::string& description, const std::vector<std::string>& permissions) {
    tesselmodels::CreateCertificateOption o;
    o.CommonName = name;
    o.Organization = {"MyOrg"};
    o.ValidityDays = 3650;
    o.Overwrite = true;
    o.IsClient = true;
    o.Username = "carol";
    o.Permissions = tesselmodels::StringSlice(permissions);
    o.Description = description;
    EXPECT_EQ(ca.CreateCertificate(nullptr, o), nullptr);
    return std::make_pair(ReadFile(certPath), ReadFile(s.certs + "/" + name + ".key"));
  };
  int addr = 0;
  auto from = [&addr](const std::pair<std::string, std::string>& bundle) {
    // Each request from its own address: refusals must not blacklist.
    ClientOptions o = From("127.0.6." + std::to_string(++addr), true);
    o.certPem = bundle.first;
    o.keyPem = bundle.second;
    return o;
  };

  auto old = create("Carol old laptop", {"nasstatus"});
  EXPECT_EQ(WhoamiCall(s.httpsPort, "", from(old))["description"], "Carol old laptop");
  ASSERT_EQ(ca.DeleteCertificate(nullptr, name), nullptr);
  ExpectRefused(Initialize(s.httpsPort, "", from(old)), "deleted");
  auto renewed = create("Carol new laptop", {"nasstatus", "usergroup"});
  // The rest of the test tells old and new apart by the certificate bytes. If both were equal, the
  // refusals of the old one below could not be told from a refusal of the new one.
  ASSERT_NE(renewed.first, old.first);

  // First from the store, then from memory once the new one was taken.
  ExpectRefused(Initialize(s.httpsPort, "", from(old)), "deleted, name given again");
  json who = WhoamiCall(s.httpsPort, "", from(renewed));
  EXPECT_EQ(who["description"], "Carol new laptop");
  EXPECT_EQ(who["permissions"], (json{{"nasstatus", true}, {"usergroup", true}}));
  // The old certificate passes the CA check, and its name now finds the new record. What refuses
  // it is the comparison of the presented certificate with the one issued for that record, which
  // must hold for remembered answers as well.
  ExpectRefused(Initialize(s.httpsPort, "", from(old)), "deleted, answer from memory");

  // The certificate file as the check finds it after the next write to the
  // credential (which is when it reads it again).
  tesselmodels::Certificate record;
  ASSERT_EQ(adapter.front.GetCertificate(name, &record), nullptr);
  struct Case {
    std::string name;
    std::function<void()> file;
    bool renewedTaken;
  } cases[] = {
      {"not a certificate", [&] { WriteFile(certPath, "not a certificate\n"); }, false},
      // A lost file: the agent's bundle keeps working while the record does.
      {"removed", [&] { fs::remove(certPath); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.file();
    // Writes the record back unchanged. The write matters and not its content: it makes the check
    // look at the certificate file again, after the case has altered or removed it.
    ASSERT_EQ(ca.UpdateCertificate(nullptr, name, record), nullptr);
    ClientReply r = Initialize(s.httpsPort, "", from(renewed));
    if (c.renewedTaken) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ExpectRefused(r, c.name);
    }
  }
}

TEST(InjectorTest, RefusalPauseIsThreeOrFourSeconds) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false, .fastPause = false});
  std::vector<std::future<std::pair<double, ClientReply>>> replies;
  // Concurrent refusals each wait on their own timer.
  for (int i = 0; i < 4; ++i) {
    // The launch policy is given because the default may defer the work until get(), and the
    // requests would then run one after another. Four failures from one address stay below the
    // limit of five, so all of them get the 401 and none a blacklist reply.
    replies.push_back(std::async(std::launch::async, [&, i] {
      auto t0 = std::chrono::steady_clock::now();
      ClientReply r = Initialize(s.httpPort, "Bearer nope-" + std::to_string(i), From("127.0.6.1"));
      return std::make_pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), r);
    }));
  }
  for (auto& f : replies) {
    auto [seconds, r] = f.get();
    ExpectRefused(r, "pause");
    // The lower bound lies just under the shortest pause of 3 seconds to allow for clock
    // differences. The upper one is wide so that a slow machine does not fail the test.
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 30.0);
  }
}

// The credential check runs on the request head: a request without a valid
// credential is refused without its body ever being read (a stranger could
// otherwise make the daemon hold 32 MiB per connection), and its
// connection then ends.
TEST(InjectorTest, RefusedBodyIsNeverRead) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false});
  web::testing::RawConn conn = web::testing::RawConn::TCP(s.httpPort);
  // Announces 33554432 bytes, which is 32 MiB, and sends 4096 of them. A server that waited for
  // the whole body would never answer, so the 401 itself shows that the refusal came from the
  // head. A raw connection is needed, as an ordinary client would send the full body.
  conn.Write("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 33554432\r\n\r\n" +
             std::string(4096, '{'));
  web::testing::ClientResponse r = conn.ReadResponse();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, std::string(kCredentialNotValidBody));
  // The connection cannot be used again: with the body unread, the bytes that follow would be
  // taken for the next request.
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(InjectorTest, FiveFailuresBlacklistTheAddressOnce) {
  chronel::testing::TempDir dir;
  const std::string addr = "127.0.7.1";
  std::string path;
  {
    Served s(dir.path(), {.tls = false});
    // Kept outside the inner block, at whose end the first server is stopped. Only then is the
    // file read and given to the second server, so two objects do not write it at the same time.
    path = s.blacklistPath;
    // Seven failures in flight at once: the fifth lists the address, the
    // ones already past the door do not announce it again.
    std::vector<std::future<ClientReply>> inFlight;
    for (int i = 0; i < 7; ++i) {
      inFlight.push_back(std::async(std::launch::async, [&] { return Initialize(s.httpPort, "Bearer bad", From(addr)); }));
    }
    int refused = 0;
    for (auto& f : inFlight) {
      ClientReply r = f.get();
      if (r.status == 401) ++refused;
      else EXPECT_EQ(r.status, 403) << r.body;
    }
    // At least five failures must have been answered 401 before the address is listed. How the
    // other two end depends on timing: 401 if they had already passed the blacklist check, 403 if
    // not.
    EXPECT_GE(refused, 5);

    // Listed: even a valid secret is refused on every MCP route.
    for (const char* route : {"/mcp", "/proxy", "/sse", "/message"}) {
      ClientReply r = Call(s.httpPort, "POST", route, McpHeaders("Bearer S-bob-0123456789"), "{}", From(addr));
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.body, "Forbidden: IP address is blacklisted\n") << route;
    }
    // The health probe is not an MCP route.
    EXPECT_EQ(Call(s.httpPort, "GET", "/tessel-healthz", {}, "", From(addr)).status, 204);
    // Other addresses are unaffected.
    EXPECT_TRUE(WhoamiCall(s.httpPort, "Bearer S-bob-0123456789", From("127.0.7.2")).is_object());

    // Event 200 is stored once.
    std::string content = "IP " + addr + " was add into blacklist due to multiple authentication failures";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The event is stored in the background, so the test polls for up to 30 seconds. The fixed
    // wait after it gives a second, unwanted event time to arrive before the rows are counted.
    while (gLog->Rows(content, true).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    auto rows = gLog->Rows(content, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "warning");
    EXPECT_EQ(rows[0][1], "security");
    EXPECT_EQ(rows[0][3], "system");
    EXPECT_EQ(rows[0][4], addr);
  }
  // The file holds it, and the next object refuses it at once.
  json saved = json::parse(ReadFile(path));
  // Not an exact number: requests that were already under way when the address was listed may
  // still add to the count, so up to seven is possible.
  EXPECT_GE(saved["blacklist"][addr]["fail_count"].get<int>(), 5);
  Served again(dir.path(), {.tls = false, .fastPause = true, .blacklistPath = path});
  ClientReply r = Initialize(again.httpPort, "Bearer S-bob-0123456789", From(addr));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(WhoamiCall(again.httpPort, "Bearer S-bob-0123456789", From("127.0.7.3")).is_object());
}

TEST(InjectorTest, LimiterHoldsButNeverRefuses) {
  chronel::testing::TempDir dir;
  Served s(dir.path(), {.tls = false});
  // 90 requests from one address within about a second: beyond 60 they are
  // held, and every one is served.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  // Six threads with 15 requests each make the 90. The health route needs no credential, so no
  // failure is counted and the blacklist stays out of the measurement.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (Call(s.httpPort, "GET", "/tessel-healthz", {}, "", From("127.0.8.1")).status == 204) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 90);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
}

// ---- the HTTPS listener's certificate

struct NasFiles {
  // Holds the certificate and its private key in one text, in either order. The chain file next to
  // it adds the intermediate certificates that are served after the leaf.
  std::string stunnel;  // "" : absent
  std::string uca;
};

// Puts NAS certificate files where the listener looks for them, below the folder named by
// TESSEL_SYSROOT. The variable must be set before these tests run. The folder is shared by the
// whole program, so it is emptied after each test; otherwise later servers would present the NAS
// certificate and not the daemon's.
class TlsListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(Root() + "/etc/stunnel"); }
  static std::string Root() { return std::getenv("TESSEL_SYSROOT"); }
  static void Lay(const NasFiles& f) {
    // Clears the folder first, so that a case with an empty field really has no such file and does
    // not inherit the one of the case before it.
    fs::remove_all(Root() + "/etc/stunnel");
    if (!f.stunnel.empty()) WriteFile(Root() + "/etc/stunnel/stunnel.pem", f.stunnel);
    if (!f.uca.empty()) WriteFile(Root() + "/etc/stunnel/uca.pem", f.uca);
  }
};

TEST_F(TlsListenerTest, NasCertificateChainOrFallback) {
  const Pki& p = P();
  struct Case {
    std::string name;
    NasFiles files;
    std::vector<std::string> chain;
  } cases[] = {
      {"no NAS certificate", {}, {"TESSEL Server"}},
      {"NAS pair with RSA PRIVATE KEY and chain file",
       {p.nasLeaf.CertPem() + p.nasLeaf.KeyPem(true), p.nasIntermediate.CertPem()},
       {"fakenas.local", "NAS Intermediate"}},
      {"key first, PKCS#8", {p.nasLeaf.KeyPem() + p.nasLeaf.CertPem(), ""}, {"fakenas.local"}},
      {"NAS file without a key", {p.nasLeaf.CertPem(), p.nasIntermediate.CertPem()}, {"TESSEL Server"}},
      {"NAS file without a certificate", {p.nasLeaf.KeyPem(true), ""}, {"TESSEL Server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before Served, because the HTTPS listener chooses its certificate when it starts. A
    // complete NAS pair is served leaf first; if the key or the certificate is missing, the
    // listener falls back to the daemon's own.
    Lay(c.files);
    chronel::testing::TempDir dir;
    Served s(dir.path());
    ClientReply r = Call(s.httpsPort, "GET", "/tessel-healthz", {}, "", From("127.0.9.1", true));
    EXPECT_EQ(r.status, 204) << r.error;
    EXPECT_EQ(r.peerChainCN, c.chain);
    // The client certificate check does not depend on the served one.
    EXPECT_EQ(WhoamiCall(s.httpsPort, "", WithCert("127.0.9.2", p.carol))["user"], "carol");
  }
}

// The certificate request names the daemon's CA as the acceptable issuer,
// and the server's cipher order wins over the client's (TLS 1.2, where the
// client offers its suites in an order of its own).
TEST_F(TlsListenerTest, NamesItsCAAndPrefersItsOwnCipherOrder) {
  chronel::testing::TempDir dir;
  Served s(dir.path());
  struct Case {
    std::string name;
    std::string offered;
  } cases[] = {
      {"client prefers the weaker suite", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"client prefers the stronger suite", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"weakest first", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = From("127.0.9.3", true);
    // All the suites offered are ECDSA ones and so need an EC certificate. That is why no NAS
    // files are laid in this test: the NAS leaf made here has an RSA key and could not be used
    // with them.
    o.tls12Ciphers = c.offered;
    ClientReply r = Call(s.httpsPort, "GET", "/tessel-healthz", {}, "", o);
    EXPECT_EQ(r.status, 204) << r.error;
    EXPECT_EQ(r.clientCACN, std::vector<std::string>{"TESSEL CA"});
    EXPECT_EQ(r.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
  }
}

TEST_F(TlsListenerTest, ErrorsEndTheCallAtOnce) {
  const Pki& p = P();
  chronel::testing::TempDir dir;
  // The object's own HTTPS listener stays off, since each case calls ListenAndServeTLS itself. The
  // good paths serve as a base in which a case spoils one entry or leaves all of them alone.
  Served s(dir.path(), {.tls = false});
  TlsFiles good = s.Config();
  struct Case {
    std::string name;
    NasFiles files;
    TlsFiles config;
    std::string prefix;
  } cases[] = {
      {"CA file missing", {}, {dir.path() + "/none.cert", good.CertFile, good.KeyFile}, "error reading CA certificate: "},
      {"CA file without a certificate", {}, {good.KeyFile, good.CertFile, good.KeyFile},
       "failed to append CA certificate to cert pool"},
      {"NAS key of another certificate", {p.nasLeaf.CertPem() + p.server.KeyPem(), ""}, good,
       "error creating TLS certificate from default files: "},
      {"fallback pair missing", {}, {good.CACertFile, dir.path() + "/none.cert", good.KeyFile}, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A NAS file whose key belongs to another certificate is an error, unlike one with the key or
    // certificate missing, which only leads to the fallback pair. Files of the case before are
    // removed here, so the last case meets a missing fallback with no NAS pair to take its place.
    Lay(c.files);
    // Called on the test's own thread: the call returns only on an error or a stop, so a fault
    // that went unnoticed would leave the test waiting here.
    auto err = s.obj->ListenAndServeTLS("127.0.0.1", "0", c.config);
    ASSERT_NE(err, nullptr);
    // rfind with position 0 tests for a prefix. What follows it is text from the system or OpenSSL
    // and can differ between machines, so it is shown on failure but not compared.
    EXPECT_EQ(err->Message().rfind(c.prefix, 0), 0u) << err->Message();
  }
}

// ---- faults below the check

TEST(InjectorEngineTest, FaultsBelowTheCheckAnswerTheFixed500) {
  AuthAdapter adapter;
  auto blacklist = NewBlackLimiter(5, 60s, "");
  // Sets up the middleware without the server object. The NAS service is left null, so the
  // administrator check answers false at once, and with no onBlacklisted a listing would go
  // unannounced. The CA pool is empty, which does not matter, since every request here carries a
  // header.
  InjectorDeps deps;
  deps.adapter = &adapter;
  deps.blacklist = blacklist;
  deps.caPool = std::make_shared<ClientCAPool>();
  deps.pause = [] { return 10ms; };
  web::Engine engine;
  auto g = engine.Group("", {tesselInjector(deps)});
  // The injector wraps the routes of its group: it authenticates, then awaits the handler through
  // Next(). An exception thrown here therefore surfaces inside its own try block and is turned
  // into the fixed 500 reply.
  g.Any("/boom", web::Sync([](web::Context&) { throw std::runtime_error("transport fault"); }));
  g.Any("/unauth", web::Sync([](web::Context&) { throw mcperror::NewMcpUnauthenticated(nullptr, "raised below"); }));
  g.Any("/stream", web::Sync([](web::Context& c) {
    // By the time of the throw the response is already a 200 event stream with data in it. The
    // injector puts a new response in its place, and the client must see only the 500 and its
    // body.
    auto w = c.Stream(200, "text/event-stream");
    w->Send("data: x\n\n");
    throw std::runtime_error("after the stream opened");
  }));
  web::Server server(engine);
  uint16_t port = server.ListenTCP("127.0.0.1", 0);
  Headers auth = {{"Authorization", "Bearer S-bob-0123456789"}};
  // Written out and not taken from kInjectorInternalErrorBody, so that a change to the constant,
  // which clients would see, makes this test fail.
  const std::string body500 =
      R"({"error":"internal server error: check logs from Veltra Corvel or contact support"})";

  ClientReply boom = Call(port, "GET", "/boom", auth, "", From("127.0.10.1"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, body500);
  EXPECT_EQ(boom.headers["content-type"], "text/plain; charset=utf-8");
  ClientReply stream = Call(port, "GET", "/stream", auth, "", From("127.0.10.1"));
  EXPECT_EQ(stream.status, 500);
  EXPECT_EQ(stream.body, body500);
  // An authentication failure raised further down is still a refusal.
  ExpectRefused(Call(port, "GET", "/unauth", auth, "", From("127.0.10.2")), "raised below");
  // Ends the server while the engine, the adapter and the blacklist it works with still exist;
  // they are locals declared before it.
  server.Shutdown(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace zuveve
