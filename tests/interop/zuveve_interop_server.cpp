// The daemon's MCP server object on 127.0.0.1 for the interoperability test:
// the real routes, credential check and tool pipeline, no NAS (nobody is an
// administrator), and one test provider (a no-op tool, an
// administrators-only tool and a tool needing a permission the test
// credentials lack). Two credentials of user alice: a 64-character secret
// and a client certificate issued by the daemon's own CA code. Serves HTTP
// and HTTPS and prints, once both listen:
//   SECRET <secret>
//   CERTDIR <folder with ca.cert, client.cert, client.key>
//   TLSPORT <n>
//   PORT <n>
// A line "notify" on standard input sends tools/list_changed to every
// client. Runs until SIGTERM or SIGINT, then stops the object and removes
// its folder.
//
// Usage: zuveve_interop_server [--heartbeat-ms N]
#include "service/tessel/certs/issue.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "tests/support/zuveve_doubles.h"
#include "service/zuveve/zuveve.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// One class serves all the test tools: the permission list and the administrator flag are
// constructor arguments, reported through Permissions and RequireAdmin. Run itself checks neither,
// so it answers whoever reaches it.
class Command final : public zuvevemodels::Command {
 public:
  Command(std::string name, std::vector<std::string> perms, bool admin)
      : name_(std::move(name)), perms_(std::move(perms)), admin_(admin) {}
  std::string Name() const override { return name_; }
  std::vector<zuvevemodels::ToolOption> Options() const override {
    return {zuvevemodels::WithDescription("Interop tool " + name_),
            zuvevemodels::WithProperty("text", {{"type", "string"}, {"description", "Echoed back."}})};
  }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return perms_; }
  bool RequireAdmin() const override { return admin_; }
  boost::asio::awaitable<zuvevemodels::RunResult> Run(const mcperror::ContextPtr& ctx,
                                                      const mcp::CallToolRequest& req) override {
    // Arguments may be missing or not an object, so the type is tested before the lookup. In that
    // case, as for an object without "text", the echoed part is empty.
    std::string text = req.arguments.is_object() ? req.arguments.value("text", std::string()) : std::string();
    // For a context whose user name is alice, noop called with text "hi" answers "noop done for
    // alice: hi".
    co_return zuvevemodels::RunResult{
        mcp::CallToolResult::Text(name_ + " done for " + zuvevemodels::Username(*ctx) + ": " + text), nullptr};
  }

 private:
  std::string name_;
  std::vector<std::string> perms_;
  bool admin_;
};

class Provider final : public zuvevemodels::McpEndpoint {
 public:
  std::string GetName() const override { return "McpProviderInterop"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    // Each tool after the first differs from noop in one point, so a refusal has a single cause:
    // admin_only sets the flag, and needs_write asks for "write", which Adapter never grants.
    add(std::make_shared<Command>("noop", std::vector<std::string>{"nasstatus"}, false));
    add(std::make_shared<Command>("admin_only", std::vector<std::string>{"nasstatus"}, true));
    add(std::make_shared<Command>("needs_write", std::vector<std::string>{"nasstatus", "write"}, false));
    return nullptr;
  }
};

// Used both as the common name of the client certificate and as the key Adapter accepts when
// looking up by name. The two uses must stay identical, or the certificate maps to no user.
constexpr const char* kCertName = "client-alice-1767225600";

// The management service's side: one secret and one certificate credential.
class Adapter final : public tesselmodels::TesselNasAdapter {
 public:
  explicit Adapter(std::string secret) : secret_(std::move(secret)) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener_; }
  // byName picks which credential the key is compared with: the secret when false, the certificate
  // name when true. A secret passed with byName set is therefore not found.
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    if (!byName && !key.empty() && key == secret_) {
      out.user = "alice";
      out.description = "Interop laptop";
    } else if (byName && key == kCertName) {
      out.user = "alice";
      out.description = "Interop certificate";
    } else {
      // Unknown keys come back with err set and with user and permissions left at their defaults.
      out.err = errors::New("record not found");
      return out;
    }
    // Both credentials get the same single permission, so a tool must behave alike over HTTP with
    // the secret and over HTTPS with the certificate.
    out.permissions = {{"nasstatus", true}};
    return out;
  }
  errors::ErrorPtr RestartServer() override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

 private:
  std::string secret_;
  // No gRPC server: audit events are dropped, as before the management
  // service has started it.
  std::shared_ptr<tesselmodels::GrpcListener> listener_ = std::make_shared<tesselmodels::GrpcListener>();
};

// sizeof counts the terminating NUL, hence the minus one: 62 characters, indexes 0 to 61. A draw
// of 125 gives 125 % 62 = 1, the letter b.
std::string RandomSecret() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 64; ++i) s += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return s;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns. Binary mode keeps line ends as given.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The CA, the server pair and alice's client pair, as the daemon issues them.
void MakeCertificates(const std::string& dir) {
  using namespace tesselcerts;
  // Ends the process with status 1 at the first error, so the code after each check can rely on
  // the output it filled.
  auto check = [](const errors::ErrorPtr& err) {
    if (err) {
      std::fprintf(stderr, "certificates: %s\n", err->Message().c_str());
      std::exit(1);
    }
  };
  // One clock reading and the same 3650 days go into all three certificates, so neither leaf is
  // asked to outlive the CA.
  auto now = std::chrono::system_clock::now();
  PKeyPtr caKey;
  check(GenerateKey(&caKey));
  tesselmodels::CreateCACertificateOption cao;
  cao.CommonName = "TESSEL CA";
  cao.Organization = {"Veltra Systems, Inc."};
  cao.ValidityDays = 3650;
  X509Ptr ca;
  check(BuildCACertificate(cao, caKey.get(), now, &ca));
  Write(dir + "/ca.cert", EncodeCertificatePEM(ca.get()));
  // Makes a new key, has the CA sign a certificate for it and writes both under the base name. The
  // common name is separate from the base name because the client's is a lookup key while its
  // files must be called client.cert and client.key. The CA's own key stays in memory.
  auto issue = [&](const std::string& cn, bool client, const std::string& base) {
    PKeyPtr key;
    check(GenerateKey(&key));
    tesselmodels::CreateCertificateOption o;
    o.CommonName = cn;
    o.Organization = {"Veltra Systems, Inc."};
    o.ValidityDays = 3650;
    o.IsClient = client;
    o.Username = client ? "alice" : "";
    X509Ptr cert;
    check(IssueCertificate(o, key.get(), ca.get(), caKey.get(), now, &cert));
    std::string keyPem;
    check(EncodeECKeyPEM(key.get(), &keyPem));
    Write(dir + "/" + base + ".cert", EncodeCertificatePEM(cert.get()));
    Write(dir + "/" + base + ".key", keyPem);
  };
  // The base name, space included, is repeated in the TlsFiles paths in main; change both
  // together.
  issue("TESSEL Server", false, "TESSEL Server");
  issue(kCertName, true, "client");
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds heartbeat(30000);
  // Stopping at i + 1 < argc means a flag given last, without a value, is ignored and the 30000 ms
  // default stands. If the flag is repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--heartbeat-ms") == 0) heartbeat = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // New threads inherit this mask, so it must be set before any exist. A thread with SIGTERM
  // unblocked would let the default action kill the process, and the cleanup after sigwait would
  // not run.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::string tmpl = (std::filesystem::temp_directory_path() / "zuveve-interop-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the name is
  // copied to dir only afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  MakeCertificates(dir);
  const std::string secret = RandomSecret();
  Adapter adapter(secret);
  zuveve::Options o;
  o.sysmonDB = dir + "/zuveve-sysmon.db";
  o.statistics.path = dir + "/statistics.json";
  o.blacklistPath = dir + "/zuveve-blacklist.json";
  o.providers = [](const zuveve::ProviderDeps&) {
    return std::vector<zuveve::mcpProvider>{{"nasstatus", std::make_shared<Provider>()}};
  };
  o.nasService = [] { return std::make_shared<zuveve::testing::FakeNASService>(); };
  o.keepAlive = heartbeat;
  // The promises carry the chosen ports from the listeners to main. A promise takes one value
  // only, so each callback may fire once.
  std::promise<uint16_t> httpPort;
  std::promise<uint16_t> httpsPort;
  o.onListen = [&](uint16_t port) { httpPort.set_value(port); };
  std::atomic<bool> tlsUp{false};
  o.onListenTLS = [&](uint16_t port) {
    tlsUp = true;
    httpsPort.set_value(port);
  };
  auto obj = zuveve::New(adapter, o);
  if (auto err = obj->Start()) {
    std::fprintf(stderr, "start: %s\n", err->Message().c_str());
    return 1;
  }

  // Port "0" lets the system pick a free port; the real number arrives through onListen.
  std::thread listener([&] {
    auto err = obj->ListenAndServe("127.0.0.1", "0");
    std::fprintf(stderr, "listener ended: %s\n", err ? err->Message().c_str() : "<nil>");
  });
  std::thread tlsListener([&] {
    zuveve::TlsFiles cfg{dir + "/ca.cert", dir + "/TESSEL Server.cert", dir + "/TESSEL Server.key"};
    auto err = obj->ListenAndServeTLS("127.0.0.1", "0", cfg);
    std::fprintf(stderr, "TLS listener ended: %s\n", err ? err->Message().c_str() : "<nil>");
    // In that case httpsPort never gets its value and main would wait on it forever. _Exit also
    // skips static destructors, which other running threads might still depend on.
    if (!tlsUp) std::_Exit(1);  // never served: the harness sees the early exit
  });
  std::printf("SECRET %s\nCERTDIR %s\n", secret.c_str(), dir.c_str());
  // Each get blocks until its listener has reported, so a reader that sees the PORT line knows
  // that both are up.
  std::printf("TLSPORT %u\n", static_cast<unsigned>(httpsPort.get_future().get()));
  std::printf("PORT %u\n", static_cast<unsigned>(httpPort.get_future().get()));
  // Output to a pipe is fully buffered; without the flush the reader would wait while main sleeps
  // in sigwait.
  std::fflush(stdout);
  std::atomic<bool> stopping{false};
  std::thread input([&] {
    std::string line;
    while (!stopping) {
      pollfd p{0, POLLIN, 0};
      // The 200 ms limit lets the loop notice stopping even when no input comes. A plain blocking
      // read could hold up input.join() without end.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      // End of input or a read error ends only this thread; the server runs on until a signal.
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
      // One read may bring several lines or part of one. After "notify\nnot" one notification is
      // sent and "not" stays in line until its newline arrives. The match is exact, so "notify "
      // with a trailing space does nothing.
      for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
        if (line.compare(0, nl, "notify") == 0) obj->NotifyPermissionUpdated("interop");
      }
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  // Stop comes first because the listener threads are joined next and end only when their serving
  // calls return. The folder goes last, once nothing started here still uses its files.
  obj->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  stopping = true;
  listener.join();
  tlsListener.join();
  input.join();
  std::filesystem::remove_all(dir);
  return 0;
}
