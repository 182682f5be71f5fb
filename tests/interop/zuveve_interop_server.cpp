// The daemon's MCP server object on 127.0.0.1 for the interoperability test:
// the real routes and tool pipeline with a test identity injector, no NAS,
// and one test provider (a no-op tool, an administrators-only tool and a
// tool needing a permission the test credential lacks). Prints "PORT <n>"
// once it listens; a line "notify" on standard input sends
// tools/list_changed to every client. Runs until SIGTERM or SIGINT, then
// stops the object.
//
// Usage: zuveve_interop_server [--heartbeat-ms N]
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/zuveve/testdoubles.h"
#include "service/zuveve/zuveve.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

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
  zuvevemodels::RunResult Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    std::string text = req.arguments.is_object() ? req.arguments.value("text", std::string()) : std::string();
    return {mcp::CallToolResult::Text(name_ + " done for " + zuvevemodels::Username(*ctx) + ": " + text), nullptr};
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
    add(std::make_shared<Command>("noop", std::vector<std::string>{"nasstatus"}, false));
    add(std::make_shared<Command>("admin_only", std::vector<std::string>{"nasstatus"}, true));
    add(std::make_shared<Command>("needs_write", std::vector<std::string>{"nasstatus", "write"}, false));
    return nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds heartbeat(30000);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--heartbeat-ms") == 0) heartbeat = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // No gRPC server: audit events are dropped, as before the management
  // service has started it.
  zuveve::testing::FakeNasAdapter adapter(std::make_shared<tesselmodels::GrpcListener>());
  zuveve::Options o;
  o.injector = [] {
    return zuveve::testing::TestInjector({
        {"interop-user-secret", {"alice", "Interop laptop", {{"nasstatus", true}}, false}},
        {"interop-admin-secret", {"admin", "Interop desk", {{"nasstatus", true}, {"write", true}}, true}},
    });
  };
  o.providers = [](const zuveve::ProviderDeps&) {
    return std::vector<zuveve::mcpProvider>{{"nasstatus", std::make_shared<Provider>()}};
  };
  o.nasService = [] { return std::make_shared<zuveve::testing::FakeNASService>(); };
  o.keepAlive = heartbeat;
  o.onListen = [](uint16_t port) {
    std::printf("PORT %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  auto obj = zuveve::New(adapter, o);
  obj->Start();

  std::thread listener([&] {
    auto err = obj->ListenAndServe("127.0.0.1", "0");
    std::fprintf(stderr, "listener ended: %s\n", err ? err->Message().c_str() : "<nil>");
  });
  std::atomic<bool> stopping{false};
  std::thread input([&] {
    std::string line;
    while (!stopping) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
        if (line.compare(0, nl, "notify") == 0) obj->NotifyPermissionUpdated("interop");
      }
    }
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  obj->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  stopping = true;
  listener.join();
  input.join();
  return 0;
}
