#include "service/unix_listener.h"

#include "pkg/web/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace service {

errors::ErrorPtr ListenUnixSocket(web::Server& srv, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return errors::New("listen: " + path + " exists and is not a socket; refusing to replace it");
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
