/*
 * Runs a tessel daemon against a fake NAS in a scratch folder and talks to it over two HTTP
 * channels, a unix socket for management and a loopback port for MCP. Start has to succeed first:
 * it prepares the config, the tool and the database that the daemon will find, then spawns it and
 * polls both channels. Connect then obtains a credential through Manage and leaves it in secret_,
 * which Mcp sends as the bearer token with every request. The session id is kept in session_, but
 * callers pass it to Mcp themselves.
 */
#include "tests/e2e/daemon.h"

#include "pkg/httpclient/httpclient.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>

namespace e2e {

namespace {

using namespace std::chrono_literals;
constexpr auto kStartWait = 120s;

// A request that got no response keeps status 0, so the polling in Start simply sees a mismatch
// and tries again.
ProductionDaemon::Answer From(const httpclient::Result& res) {
  ProductionDaemon::Answer a;
  if (!res.ok()) return a;
  a.status = res.response->status;
  a.body = res.response->body;
  a.session = res.response->Header("Mcp-Session-Id");
  return a;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the address lets the kernel pick a free port, and getsockname reads back which one.
  // If either call fails the result stays 0, which Start reports as an error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

ProductionDaemon::~ProductionDaemon() {
  // pid_ is -1 until a spawn succeeds, and kill(-1) would address every process we may signal,
  // hence the check. The negative pid below reaches the whole group. This body runs before the
  // members are destroyed, so the daemon is killed before its folder is removed.
  if (pid_ > 0 && ::kill(pid_, 0) == 0) {
    ::kill(-pid_, SIGKILL);
    Wait(pid_, 10s);
  }
}

std::string ProductionDaemon::Start(const Options& options) {
  if (std::string err = nas_.Start({"", "", root_.SessionsPath()}); !err.empty()) return "fake NAS: " + err;
  // The port is known only once the fake NAS runs, so this entry has to follow nas_.Start.
  root_.SetConfig("System", "Web Access Port", std::to_string(nas_.port()));
  WriteFile(work_ / "util", ReadFile(doubles::UtilStandinPath()));
  if (::chmod((work_ / "util").c_str(), 0755) != 0) return "chmod util";
  mcp_port_ = FreeLoopbackPort();
  if (mcp_port_ == 0) return "no free port";
  {
    // The settings must be stored before the spawn, as the daemon is expected to listen on
    // mcp_port_ from its first start. The block also ends r before then.
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(work_ / "tessel.db", &err);
    if (!r) return "tessel.db: " + (err ? err->Message() : std::string("?"));
    repo::Settings s;
    s.EnableHttp = true;
    s.HttpPort = mcp_port_;
    s.HttpLocalhostOnly = true;
    s.EnableHttps = false;
    if (auto uerr = r->UpdateConfig(repo::kSettingsKey, repo::SettingsJSON(s).dump())) return uerr->Message();
  }
  // Stored before the waits below, so the destructor still ends the daemon when one of them gives
  // up.
  pid_ = e2e::Start(options.binary.empty() ? TesselBinary() : options.binary,
                    Launch{{"daemon", "--loglevel", options.loglevel, "--runtime", "production", "--listen", socket()},
                           work_.path(),
                           {{"TESSEL_SYSROOT", root_.path()}},
                           work_ / "daemon.out",
                           work_ / "daemon.err",
                           options.ignore_sigchld});
  if (!Eventually([&] { return Manage("GET", "/api/_/health").status == 200; }, kStartWait)) {
    return "the management API does not answer: " + ReadFile(work_ / "daemon.err");
  }
  // secret_ is still empty here; the probe needs only a 204, not a credential.
  if (!Eventually([&] { return Mcp("GET", "/tessel-healthz", "").status == 204; }, kStartWait)) {
    return "the MCP listener does not answer";
  }
  return "";
}

ProductionDaemon::Answer ProductionDaemon::Manage(const std::string& method, const std::string& path,
                                                  const std::string& body,
                                                  std::vector<std::pair<std::string, std::string>> headers) {
  httpclient::Request req;
  req.method = method;
  req.url = "http://localhost" + path;
  req.unix_socket = socket();
  req.headers = std::move(headers);
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  req.timeout = 120s;
  return From(httpclient::Do(req));
}

ProductionDaemon::Answer ProductionDaemon::Mcp(const std::string& method, const std::string& path,
                                               const std::string& body, const std::string& session) {
  httpclient::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(mcp_port_) + path;
  req.headers = {{"Authorization", "Bearer " + secret_},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}};
  // The initialize request in Connect has no session yet, so an empty one sends no header at all.
  if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
  req.body = body;
  req.timeout = 120s;
  return From(httpclient::Do(req));
}

// Creating the credential returns only its name in "data"; a second request by that name fetches
// the secret. The permissions are pasted into the body unescaped, so they must already be JSON,
// such as ["usergroup"]. A 200 reply whose body is not JSON makes parse throw instead of returning
// a message.
std::string ProductionDaemon::Connect(const std::string& permissions_json) {
  Answer made = Manage("POST", "/api/v1/certificates",
                       R"({"type":"secret","permissions":)" + permissions_json + R"(,"description":"e2e"})");
  if (made.status != 200) return "create credential: " + made.body;
  std::string name = nlohmann::json::parse(made.body)["data"];
  Answer got = Manage("GET", "/api/v1/certificates/" + name);
  if (got.status != 200) return "read credential: " + got.body;
  secret_ = nlohmann::json::parse(got.body)["data"]["secret"];
  Answer init = Mcp("POST", "/mcp",
                    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  if (init.status != 200 || init.session.empty()) return "initialize: " + init.body;
  session_ = init.session;
  return "";
}

}  // namespace e2e
