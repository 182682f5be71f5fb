// Management logins: a NAS login (user name and password) or an existing NAS
// session id, checked by the NAS through the NAS login client (sesslet), is
// turned into a management token (token.h).
//
// Every call is a coroutine that awaits the NAS. A refused login or session
// check is not answered at once: the result asks the caller to hold the
// reply for `pause`, which HTTP callers do with web::Context::DelayResponse
// (a timer), so nothing waits inside.
#pragma once

#include "pkg/auth/token.h"
#include "pkg/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace auth {

// How long a refused password, session id or token waits for its answer.
inline constexpr std::chrono::milliseconds kRefusalPause{3000};

struct LoginResult {
  std::string token;     // on success
  errors::ErrorPtr err;  // on failure
  // With err: answer only after this pause.
  std::chrono::milliseconds pause{0};
};

// Logs in to the NAS. Errors: ErrUnauthenticated joined with "username or
// password" (paused) or with "get user info"; ErrResourceBusy joined with
// "no resource" when no token can be made.
boost::asio::awaitable<LoginResult> Login(std::string username, std::string password);
// Checks the session id with the NAS; the identity is the one the NAS
// reports for the session (`username` is not used). Error when refused:
// ErrUnauthenticated joined with "username or sid" (paused).
boost::asio::awaitable<LoginResult> LoginWithSid(std::string username, std::string sid);
// The same with the error ErrUnauthenticated joined with "sid".
boost::asio::awaitable<LoginResult> LoginBySID(std::string sid);
// Login("admin", password). Where the NAS's account file is watched
// (NasAccess::own_accounts) it keeps one NAS session per password: while the
// session that an earlier login with this password opened still passes the
// NAS's check (and for at most kTokenLifetime after that login), it is used
// again instead of opening a new one. A kept session goes when the NAS
// refuses it, and all of them go whenever the NAS's account file
// (/etc/shadow below nas::SysPath) was written, replaced or removed since
// they were kept, so a changed password stops working with the next login.
// Errors as Login.
boost::asio::awaitable<LoginResult> LoginAdminWithPassword(std::string password);
// A new token for the session of a valid token. An unusable token gives the
// ParseToken error (paused); a session the NAS no longer passes, its error.
boost::asio::awaitable<LoginResult> RefreshToken(std::string token);
// Revokes the token and logs its NAS session out. Errors: the ParseToken
// error, or the NAS logout's request error.
boost::asio::awaitable<errors::ErrorPtr> Logout(std::string token);
// Loads or makes the signing key of `tokens` (Tokens::Key) on the worker
// pool, unless it is loaded already. Its first use reads the key file, or
// writes and syncs a new one: file work that must not hold the I/O thread,
// where the calls above resume. Each of them awaits this first.
boost::asio::awaitable<void> LoadSigningKey(Tokens& tokens);

// The NAS that logins and checks go to, given by the owner of the
// management routes before it serves them.
struct NasAccess {
  // The NAS address of every login and check; the NAS login client
  // completes an address without a port from the NAS configuration. Called
  // on the worker pool.
  std::function<std::string()> address;
  // The NAS's account file (/etc/shadow below nas::SysPath) is the one that
  // the NAS checks these logins against, so a changed password shows in it.
  // Only then does LoginAdminWithPassword keep sessions: elsewhere (a NAS
  // reached at another address) a kept session would go on serving a
  // password the NAS has since changed.
  bool own_accounts = false;
};
// Replaces the access of every later login and check. Without one, every
// login fails with ErrInternalServer joined with "NAS address".
void SetNasAccess(NasAccess access);

}  // namespace auth
