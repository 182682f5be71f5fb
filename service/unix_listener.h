// The management server's unix-socket endpoint.
#pragma once

#include "pkg/errors/errors.h"

#include <string>

namespace web {
class Server;
}

namespace service {

// Makes `srv` listen on the unix socket `path`, open to every local user
// (mode 0777). A socket left at `path` by an earlier run is removed first; any
// other kind of file there is left alone and refused, so a mistyped Listen
// setting can never delete a user's file.
// Returns nullptr, or an error whose text is the fatal message of the
// registry: "listen: <reason>" or "chmod: <reason>".
errors::ErrorPtr ListenUnixSocket(web::Server& srv, const std::string& path);

}  // namespace service
