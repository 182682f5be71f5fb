// Authentication of management requests and the administrator check.
//
// The management service mounts its /api/v1 routes as
//   v1.Handle(method, path, {auth::Authenicate(), auth::IsAdmin(), handler});
// behind the global middleware::Recovery(), which turns the HttpError these
// raise into the reply.
#pragma once

#include "pkg/auth/token.h"
#include "pkg/web/web.h"

#include <optional>
#include <string>

namespace auth {

// Authenticates the request with the NAS session id of the cookie
// HALOS_SSID, else the cookie NAS_SID, else the header NAS_SID; without one,
// with the header NAS_PASSWORD as the NAS user "admin". Sets the request
// values of context_keys.h from a freshly issued token and passes the
// request on. Raises ErrUnauthenticated joined with "unknown token" (401)
// otherwise; a refused session id or password is answered after
// kRefusalPause. A request whose header X-Real-Method is exactly "OPTIONS"
// is passed on untouched, without request values.
web::HandlerFunc Authenicate();

// Passes only requests whose value isAdmin is set; raises ErrNoPermission
// joined with "not admin" (403) otherwise.
web::HandlerFunc IsAdmin();

// Stores the request values from the claims; does nothing without claims.
void setResult(web::Context& c, const std::string& token, const CustomClaims* claims);

// The request value "username"; raises ErrUnauthenticated when absent.
std::string GetUsername(const web::Context& c);

// The caller's address for event records: the first entry of
// X-Forwarded-For, else of X-Real-IP, else the remote address up to its
// first colon ("" without one). Nothing is trimmed.
std::string GetUserOrigin(const web::Context& c);

// The token of an "Authorization: Bearer <token>" header, or the error
// ErrUnauthenticated joined with "unknown token".
errors::ErrorPtr GetCurrentLoginToken(const web::Context& c, std::string* token);

// The value of the first cookie of that name in the Cookie headers
// (surrounding double quotes removed), or nullopt.
std::optional<std::string> Cookie(const web::Request& req, std::string_view name);

}  // namespace auth
