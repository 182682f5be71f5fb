#include "service/unix_listener.h"

#include "pkg/web/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace service {
namespace {

// Whether a server accepts connections on the socket at `path`. Only a
// refused connection proves the file stale; a full backlog still means that
// someone serves there.
bool SocketInUse(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;  // bind reports it
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool in_use = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
  ::close(fd);
  return in_use;
}

}  // namespace

errors::ErrorPtr ListenUnixSocket(web::Server& srv, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return errors::New("listen: " + path + " exists and is not a socket; refusing to replace it");
    // Removing the socket of a daemon that still runs would leave it
    // without its management API for good, even after this process ends.
    if (SocketInUse(path))
      return errors::New("listen: " + path + " is in use by a running server; refusing to replace it");
    ::unlink(path.c_str());  // a failure shows up as the bind error below
  }
  try {
    srv.ListenUnix(path);
  } catch (const std::exception& e) {
    return errors::New(std::string("listen: ") + e.what());
  }
  if (::chmod(path.c_str(), 0777) != 0) return errors::New(std::string("chmod: ") + std::strerror(errno));
  return nullptr;
}

}  // namespace service
