#include "cmd/tessel/daemonize.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace host {
namespace {

// The copy recognises itself by this variable; its PID file arrives as kPidFd.
// The variable holds the PID file's identity (device:inode), so a stray
// variable can never make the copy write into some other inherited file.
constexpr const char* kMarker = "_TESSEL_DAEMON";
constexpr int kPidFd = 3;

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens `path`, creating it with exactly `mode` (whatever the caller's umask)
// when it does not exist. The descriptor is close-on-exec and above the
// standard ones, so the spawn's dup2 actions never collide with it.
int OpenCreate(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    ::fchmod(fd, mode);
  } else if (errno == EEXIST) {
    // The file, or a link to one (the log on another disk, say) that may not
    // have been made yet: then it is made through the link, with `mode`
    // narrowed by the umask only.
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode);
  }
  if (fd < 0 || fd > kPidFd) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return high;
}

std::string FileIdentity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool WritePid(int fd, pid_t pid) {
  std::string text = std::to_string(pid) + "\n";
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

bool IsDetachedCopy() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && *v != '\0';
}

pid_t Detach(const DaemonFiles& files, char** argv, std::string* error) {
  int pid_fd = OpenCreate(files.pid_file, O_RDWR, 0644);
  if (pid_fd < 0) {
    *error = SysError("open " + files.pid_file);
    return -1;
  }
  if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
    *error = SysError("lock " + files.pid_file);
    ::close(pid_fd);
    return -1;
  }
  struct stat pid_st {};
  if (::fstat(pid_fd, &pid_st) != 0) {
    *error = SysError("stat " + files.pid_file);
    ::close(pid_fd);
    return -1;
  }
  int log_fd = OpenCreate(files.log_file, O_WRONLY | O_APPEND, 0640);
  if (log_fd < 0) {
    *error = SysError("open " + files.log_file);
    ::close(pid_fd);
    return -1;
  }

  std::vector<std::string> env_texts;
  const std::string marker_prefix = std::string(kMarker) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, marker_prefix.c_str(), marker_prefix.size()) != 0) env_texts.emplace_back(*e);
  }
  env_texts.push_back(marker_prefix + FileIdentity(pid_st));
  std::vector<char*> envp;
  for (auto& s : env_texts) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_adddup2(&actions, pid_fd, kPidFd);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // The resolved path, not /proc/self/exe, so the copy keeps its name in ps.
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) exe = "/proc/self/exe";
  pid_t child = -1;
  int rc = ::posix_spawn(&child, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  if (rc != 0) {
    errno = rc;
    *error = SysError("start detached process");
    ::close(pid_fd);
    return -1;
  }
  // Written here as well as by the copy, so the file holds the pid as soon as
  // the launching process returns. Our descriptor closes, the lock stays with
  // the copy's descriptor of the same open file.
  if (!WritePid(pid_fd, child)) {
    *error = SysError("write " + files.pid_file);
    ::close(pid_fd);
    return -1;
  }
  ::close(pid_fd);
  return child;
}

DetachedCopy::DetachedCopy(DaemonFiles files) : files_(std::move(files)) {}

DetachedCopy::~DetachedCopy() {
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

std::string DetachedCopy::Adopt() {
  const char* marker = std::getenv(kMarker);
  const std::string identity = marker ? marker : "";
  ::unsetenv(kMarker);
  ::umask(027);
  struct stat inherited {}, on_disk {};
  if (::fstat(kPidFd, &inherited) != 0 || ::stat(files_.pid_file.c_str(), &on_disk) != 0 ||
      FileIdentity(inherited) != identity || FileIdentity(on_disk) != identity) {
    return "PID file " + files_.pid_file + " was not inherited";
  }
  // Processes that the daemon starts must not hold the lock.
  ::fcntl(kPidFd, F_SETFD, FD_CLOEXEC);
  pid_fd_ = kPidFd;
  // Same open file as the launching process's lock: this only confirms it.
  if (::flock(pid_fd_, LOCK_EX | LOCK_NB) != 0) return SysError("lock " + files_.pid_file);
  if (!WritePid(pid_fd_, ::getpid())) return SysError("write " + files_.pid_file);
  return "";
}

std::string DetachedCopy::Release() {
  std::string err;
  if (::unlink(files_.pid_file.c_str()) != 0) err = SysError("remove " + files_.pid_file);
  if (pid_fd_ >= 0) ::close(pid_fd_);
  pid_fd_ = -1;
  return err;
}

}  // namespace host
