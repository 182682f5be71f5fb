// Helpers for tests that use the NAS stand-ins and the fake NAS web server
// (library tessel_test_doubles). See tests/doubles/README.md.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace doubles {

// Folder of tests/doubles in the source tree, and the fakenas program.
std::string DoublesDir();
std::string FakeNasPath();
// tests/doubles/bin/util, to copy to a daemon's working folder as ./util.
std::string UtilStandinPath();

// One run of a stand-in as its record file holds it.
struct StandinCall {
  std::string tool;  // "getcfg", "notify" or "util"
  std::vector<std::string> args;
  bool operator==(const StandinCall&) const = default;
};
// Reads a record file (missing file: no calls). Format: per call the tool
// name, then each argument preceded by \x1f (unit separator), then \x1e and
// a line feed.
std::vector<StandinCall> ReadStandinRecord(const std::string& path);

// A fresh folder laid out by make-sysroot.sh below a temporary folder, and
// removed with it. Export() points TESSEL_SYSROOT at it until destruction.
class Sysroot {
 public:
  Sysroot();
  ~Sysroot();
  Sysroot(const Sysroot&) = delete;
  Sysroot& operator=(const Sysroot&) = delete;

  const std::string& path() const { return path_; }
  void Export();
  // Adds "Section|Key|Value" to etc/config/Ostrel.conf.
  void SetConfig(const std::string& section, const std::string& key, const std::string& value);
  // Makes `tool` exit with `status` (control file standin/<tool>.fail).
  void Fail(const std::string& tool, int status = 1);
  // Makes `tool` print `text` instead of its own answer (standin/<tool>.out).
  void Output(const std::string& tool, const std::string& text);
  // Removes the tool's control files.
  void Reset(const std::string& tool);
  std::string RecordPath() const { return path_ + "/standin.log"; }
  std::string SessionsPath() const { return path_ + "/standin/sessions"; }
  std::vector<StandinCall> Calls() const { return ReadStandinRecord(RecordPath()); }

 private:
  std::string tmp_;
  std::string path_;
  bool exported_ = false;
  std::optional<std::string> old_env_;
};

struct HttpReply {
  int status = 0;  // 0: no reply (error says why)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
  std::string Header(const std::string& lower_name) const;
};

// One HTTP/1.1 exchange over a fresh loopback connection ("Connection:
// close"), reading the reply to the end. Content-Length is added for a body.
HttpReply HttpCall(uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// fakenas as a child process on an ephemeral loopback port.
class FakeNasProcess {
 public:
  struct Options {
    std::string state_file;     // --state
    std::string record_file;    // --record
    std::string sessions_file;  // --sessions-file
  };
  FakeNasProcess() = default;
  ~FakeNasProcess() { Stop(); }
  FakeNasProcess(const FakeNasProcess&) = delete;
  FakeNasProcess& operator=(const FakeNasProcess&) = delete;

  // Starts it and waits (up to 60 s) for its "listening <port>" line.
  // Returns "" or an error text.
  std::string Start(const Options& opts);
  std::string Start() { return Start(Options{}); }
  // SIGTERM, then waits up to 20 s (then SIGKILL). Returns the exit status
  // (-1 when killed or not running).
  int Stop();

  uint16_t port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  // Control routes.
  nlohmann::json Requests() const;
  bool ClearRequests() const;
  bool SetState(const nlohmann::json& state) const;
  bool FailNext(int count, int status) const;
  bool HangNext(int count, int seconds) const;
  // Sets (or, with null, removes) the call faults of the calls named in
  // `faults` (README: call faults).
  bool SetFaults(const nlohmann::json& faults) const;
  // {"<call>": n}: the most replies of a call pending at once, for calls
  // delayed by a "delay_ms" call fault.
  nlohmann::json InFlightPeaks() const;
  // The whole state in fixture form.
  nlohmann::json State() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace doubles
