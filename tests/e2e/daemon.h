// A tessel daemon as the NAS runs it, for end-to-end tests and benchmarks:
// the production runtime in a scratch folder, the NAS's tools replaced by
// the stand-ins and its web interface by the fake NAS, the MCP listener on a
// loopback port of its own.
#pragma once

#include "tests/doubles/doubles.h"
#include "tests/e2e/process.h"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

class ProductionDaemon {
 public:
  struct Options {
    std::string binary;  // empty: TesselBinary()
    std::string loglevel = "info";
    bool ignore_sigchld = false;  // started by a parent that ignores SIGCHLD
  };

  ProductionDaemon() = default;
  ~ProductionDaemon();  // ends the daemon's process group
  ProductionDaemon(const ProductionDaemon&) = delete;
  ProductionDaemon& operator=(const ProductionDaemon&) = delete;

  // Starts the fake NAS and the daemon and waits until both listeners
  // answer. Returns "" or why it could not.
  std::string Start(const Options& options);
  std::string Start() { return Start(Options{}); }

  struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
    std::string session;  // the Mcp-Session-Id header of the reply
  };
  // A management request on the unix socket (logged in with the NAS
  // password unless other headers are given).
  Answer Manage(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {{"NAS_PASSWORD", "admin"}});
  // An MCP request with the credential that Connect made.
  Answer Mcp(const std::string& method, const std::string& path, const std::string& body,
             const std::string& session = "");

  // Creates a secret credential of admin with the permissions, and opens an
  // MCP session with it. Returns "" or why not.
  std::string Connect(const std::string& permissions_json);

  doubles::FakeNasProcess& nas() { return nas_; }
  doubles::Sysroot& sysroot() { return root_; }
  const TempDir& work() const { return work_; }
  pid_t pid() const { return pid_; }
  int mcp_port() const { return mcp_port_; }
  std::string socket() const { return work_ / "tessel.sock"; }
  const std::string& secret() const { return secret_; }
  const std::string& session() const { return session_; }

 private:
  doubles::Sysroot root_;
  doubles::FakeNasProcess nas_;
  TempDir work_;
  pid_t pid_ = -1;
  int mcp_port_ = 0;
  std::string secret_, session_;
};

// A loopback port that nothing listens on right now.
int FreeLoopbackPort();

}  // namespace e2e
