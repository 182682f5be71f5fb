// Detaching tessel from its terminal: a copy of the process in a new session,
// marked by an environment variable, holding the locked PID file.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

struct DaemonFiles {
  std::string pid_file;  // created 0644, locked, holds the copy's pid
  std::string log_file;  // the copy's stdout and stderr, appended, created 0640
};

// True in the detached copy started by Detach (it carries the marker).
bool IsDetachedCopy();

// In the launching process: locks the PID file, starts a copy of this process
// with the same arguments and environment plus the marker, in a new session,
// with stdin on /dev/null and stdout/stderr appended to the log file. The copy
// inherits the locked PID file, which holds its pid when Detach returns.
// Returns the copy's pid, or -1 with `error` set (e.g. when another daemon
// holds the PID file).
pid_t Detach(const DaemonFiles& files, char** argv, std::string* error);

// The detached copy's side: adopts the inherited, locked PID file and sets
// the umask. Release removes the PID file and returns an error text on
// failure (empty on success).
class DetachedCopy {
 public:
  explicit DetachedCopy(DaemonFiles files);
  ~DetachedCopy();
  DetachedCopy(const DetachedCopy&) = delete;
  DetachedCopy& operator=(const DetachedCopy&) = delete;

  // Returns an error text, empty on success.
  std::string Adopt();
  std::string Release();

 private:
  DaemonFiles files_;
  int pid_fd_ = -1;
};

}  // namespace host
