// The NAS session service: one NAS web session per user, handed out as
// request objects bound to it.
//
// Sessions come from the NAS's session tool ./util (production runtime) or
// from a NAS login with NAS_PASSWORD (any other runtime). A session is
// replaced when it has had no reply with status 200 for more than ten
// minutes or when the NAS's base address changed. In the production runtime
// a watcher drops every session when the NAS's accounts or system
// configuration are written, and reports a written web certificate through
// the callback, each a debounce interval after the last change.
#pragma once

#include "pkg/errors/errors.h"
#include "service/zuveve/nasservice/request.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nasservice {

// Called (on a timer thread of its own) when the NAS's web certificate file
// was written.
using HttpsServiceCertChanged = std::function<void()>;

// What tool providers hold.
class NasRequestProvider {
 public:
  virtual ~NasRequestProvider() = default;
  // A request object bound to the user's session; nullopt when no session
  // could be had (the failure is logged): the caller must then send nothing.
  // Suspends while a session is created.
  virtual boost::asio::awaitable<std::optional<NasRequest>> R(std::string username) = 0;

  // The administrator flag the NAS last gave for the user's current
  // session, while nothing that decides it can have changed; nullopt when
  // none is kept (then ask the NAS). Kept only where the NAS's account files
  // are watched (the production runtime).
  virtual std::optional<bool> KnownAdmin(const std::string& username) { return std::nullopt; }
  // A count that every change of the NAS's account or group files raises:
  // read it before asking the NAS, and give it to KeepAdmin.
  virtual uint64_t AdminEpoch() { return 0; }
  // Keeps the flag the NAS answered with the session `sid` of the user,
  // asked at `epoch`; it goes with that session, and whenever the NAS's
  // account or group files change. An answer asked for before such a change
  // is not kept. Only a successful answer may be kept.
  virtual void KeepAdmin(const std::string& username, const std::string& sid, uint64_t epoch, bool admin) {}
};

class NASService : public NasRequestProvider {
 public:
  // "NasService".
  virtual std::string GetName() const = 0;
  virtual void SetCallback(HttpsServiceCertChanged cb) = 0;
  // Starts the watcher task (production runtime only; elsewhere the task
  // ends at once). Never fails.
  virtual errors::ErrorPtr Start() = 0;
  // Stops the watcher (pending debounced actions do not run), removes every
  // pooled session through the session tool and waits for the watcher task.
  // Afterwards R hands out nothing, so no session outlives the service.
  virtual void Stop() = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  // "production", "development", ...; unset: the configuration record's.
  std::optional<std::string> runtime;
  // The session tool, relative to the working directory by default.
  std::string util = "./util";
  // A session without a status-200 reply for longer than this is replaced.
  std::chrono::seconds stale_after{600};
  // Quiet time after the last change before a debounced action runs.
  std::chrono::milliseconds debounce{1000};
  // The watcher's re-arm interval.
  std::chrono::milliseconds watch_interval{3000};
  // Wall clock of the times logged; the system clock when unset.
  Clock now;
  // Measures how long a session went without a status-200 reply, which must
  // not change when the wall clock is set; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> elapsed;
};

// A new instance, made current (see GetNASService). In the production runtime
// the session tool must exist: otherwise the process ends with a fatal log.
std::shared_ptr<NASService> NewNASService(Options opts = {});
// The current instance; builds one with default options when there is none.
std::shared_ptr<NASService> GetNASService();

// ---- Session creation and removal, and the base-address rule

namespace nasauth {

// "failed to add sid".
extern const errors::ErrorPtr ErrAddSID;

// Time-out of one run of the session tool.
inline constexpr std::chrono::milliseconds kUtilTimeout{30000};

// A new NAS session id for the user. Production: `util add <user> <app>
// <extra>` (run on the worker pool); its output, trimmed of surrounding
// white space, is the id (empty or holding control characters: ErrAddSID).
// Other runtimes: a NAS login at NAS_URL (default http://127.0.0.1:8080)
// with NAS_PASSWORD; failure "failed to login to nas <address>: <login
// error>".
boost::asio::awaitable<std::pair<std::string, errors::ErrorPtr>> AddSID(std::string runtime, std::string util,
                                                                        std::string username, std::string app,
                                                                        std::string extra);
// `util remove <sid>`; the run's error, none for exit status 0. Blocking
// (a process launch): call from a worker thread.
errors::ErrorPtr RemoveSID(const std::string& util, const std::string& sid);

}  // namespace nasauth

namespace utils {

// The NAS's base address for the value of NAS_URL: a value that reads as a
// URL as it is; else "http://" + host when it holds ':'; else the web scheme
// and port from the NAS configuration with the host (localhost when empty),
// through nas::CurrentWebInterface (getcfg runs only after the configuration
// changed). Blocking: call on the worker pool.
std::string NasExternalBaseURL(const std::string& nas_url);
// The same address when it is known without running getcfg (see
// nas::KnownWebInterface): never blocks on a lookup, so it may run on the
// I/O thread; nullopt when NasExternalBaseURL has to run on the pool.
std::optional<std::string> KnownExternalBaseURL(const std::string& nas_url);

}  // namespace utils

}  // namespace nasservice
