// The credential check of the MCP routes: finds the caller's credential (a
// secret in the Authorization header, else a client certificate issued by
// the daemon's CA), asks the management service for its user, description
// and permissions, stamps its last use, asks the NAS whether the user is an
// administrator, and hands the request on with those entries in its
// context (zuvevemodels keys).
//
// A request that fails is answered 401 {"error":"credential not valid"}
// after a pause of 3 or 4 seconds (a timer: the pause holds no thread) and
// counts against its client address in the blacklist; the client learns
// nothing of the reason. Anything else raised below the check is answered
// with a fixed 500 reply and logged with the call stack.
#pragma once

#include "pkg/web/web.h"
#include "service/tessel/models/adapters.h"
#include "service/zuveve/blacklimiter.h"
#include "service/zuveve/tlsconfig.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nasservice {
class NasRequestProvider;
}

namespace zuveve {

inline constexpr std::string_view kCredentialNotValidBody = R"({"error":"credential not valid"})";
inline constexpr std::string_view kInjectorInternalErrorBody =
    R"({"error":"internal server error: check logs from Veltra Corvel or contact support"})";

struct InjectorDeps {
  // Credential lookup (from memory when it can, else on the worker pool)
  // and last-use stamp. REQUIRES: outlives the handler.
  tesselmodels::TesselNasAdapter* adapter = nullptr;
  // The NAS session service that the administrators-group check uses.
  std::shared_ptr<nasservice::NasRequestProvider> nas;
  // Counts failures; null counts nothing.
  std::shared_ptr<BlackLimiter> blacklist;
  // The daemon's CA as the HTTPS listener loaded it; client certificates
  // are refused while it holds none.
  std::shared_ptr<ClientCAPool> caPool;
  // Called once per address, with the failure that puts it on the
  // blacklist (sends the blacklisting event).
  std::function<void(const std::string& addr)> onBlacklisted;
  // The refusal pause; unset: 3 or 4 whole seconds, each with equal chance.
  std::function<std::chrono::milliseconds()> pause;
};

// The identity middleware of one MCP route. It runs on the request head,
// before the body is read; the credential store is read on the worker pool
// and the NAS awaited.
web::HandlerFunc tesselInjector(InjectorDeps deps);

// Whether the user is in the NAS administrators group, by the NAS's answer
// to a session check made with the user's own session. False when no
// session can be had, the call fails, or the answer is not status 200 with
// a readable isAdmin.
boost::asio::awaitable<bool> IsAdminGroup(nasservice::NasRequestProvider* nas, std::string username);

}  // namespace zuveve
