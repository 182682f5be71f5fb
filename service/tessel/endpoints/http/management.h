// The management routes beside the credentials, below /api/v1:
//
//   GET /system                        build version and date
//   GET /diagnostic-report             ZIP of the daemon's databases, logs
//                                      and the NAS files support asks for
//   GET /nas/users                     the NAS's users, through the calling
//                                      administrator's NAS session
//   GET /statistics                    the MCP server's 24-hour usage report
//   PUT /statistics/reset              empties it
//   GET /settings                      listener settings and the server
//                                      certificate's issuer, name and end
//   PUT /settings                      stores, restarts, probes; reverts
//                                      when the listeners never come up
//   PUT /settings/server-certificate   multipart upload of a new server pair
//
// Every route runs auth::Authenicate(), then auth::IsAdmin(), then its
// handler; mount the group behind middleware::Recovery(). Success replies
// are {"data": ...} with status 200. No request or response body of these
// routes is ever logged: an upload carries a private key.
#pragma once

#include "pkg/runtime/runtime.h"
#include "pkg/web/web.h"
#include "service/tessel/tessel.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tesselapi {

// How long a settings change that moved a listener waits for it to answer
// the health probe, and the pause between probes.
inline constexpr std::chrono::seconds kHealthWindow{20};
inline constexpr std::chrono::seconds kHealthPause{1};

struct ManagementDeps {
  // REQUIRES: not null.
  std::shared_ptr<tessel::TESSELManager> manager;
  // Times the health window and its pauses; null: rt::SystemClock().
  std::shared_ptr<rt::Clock> clock;
  // The NAS session service the user listing goes through; unset: the
  // current one (nasservice::GetNASService()).
  std::function<std::shared_ptr<nasservice::NasRequestProvider>()> nasService;
  // Folder of the daemon's own files in the report ("tessel.db",
  // "tessel-log.db", "tessel.log", "start-stop.log"); empty: the working
  // directory.
  std::string root;
};

// Adds the routes above to `v1` (the /api/v1 group).
void RegisterManagementRoutes(web::RouterGroup& v1, ManagementDeps deps);

// For the stop of `m`, after its MCP server stopped: a settings change
// still in its health window stores the settings it would go back to, so
// that settings never proven do not outlive the process; the change then
// ends at once with an error (and stores them again itself, should its own
// store have come later). No change of `m` begins afterwards.
void RevertUnprovenSettings(const std::shared_ptr<tessel::TESSELManager>& m);

}  // namespace tesselapi
