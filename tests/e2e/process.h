// Running the tessel program from end-to-end tests: in its own process group,
// its own working folder, with a controlled environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A scratch folder, removed with everything below it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The tessel binary under test: $TESSEL_BINARY_DIR/cmd/tessel/tessel.
std::string TesselBinary();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

struct Launch {
  std::vector<std::string> args;             // without the program name
  std::string dir;                           // working folder
  std::map<std::string, std::string> env;    // added to the cleaned environment
  std::string stdout_path, stderr_path;      // files receiving the output
  bool ignore_sigchld = false;               // start it with SIGCHLD ignored, as some parents do
};

// Starts `program` with Launch settings, as leader of a new process group.
// The environment is ours minus every TESSEL_* variable, plus `env`.
pid_t Start(const std::string& program, const Launch& launch);

// Waits for `pid` (a child of ours, or an orphan we reap as subreaper) to
// end; returns its wait status, or nullopt after `timeout`.
std::optional<int> Wait(pid_t pid, std::chrono::milliseconds timeout);

// True once `pid` (a child of ours) has ended; it is not reaped.
bool HasEnded(pid_t pid);

// Polls `cond` every 50 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Runs tessel to completion (at most 120 s) and returns what it wrote.
struct Result {
  int status = -1;  // wait status; -1 when it did not end in time
  std::string out, err;
};
Result Run(const std::string& dir, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env = {});

}  // namespace e2e
