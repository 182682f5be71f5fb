// The management login and token routes below /api/v1/auth, and their
// request and reply records.
//
//   GET  /auth          -> 200 {"data":"ok"}
//   POST /auth          -> PostAuth: login by session id or password
//   PUT  /auth/refresh  -> Authenicate, RefreshAuth: a new token
//   PUT  /auth/revoke   -> RevokeAuthToken: revoke the bearer token
//
// Handlers raise errors::HttpError; mount behind middleware::Recovery().
// Wiring in the management service, auth routes first:
//   web::RouterGroup v1 = engine.Group("/api/v1");
//   auth::RegisterAPIs(v1);
//   v1.Handle("GET", "/settings", {auth::Authenicate(), auth::IsAdmin(), GetSettings});
#pragma once

#include "pkg/web/web.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace auth {

// Body of POST /api/v1/auth.
struct AuthRequest {
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string Sid;       // "sid", left out when empty
  nlohmann::ordered_json Marshal() const;
};

// Reply of the login and refresh routes: {"data":{"token":..,"username":..}}.
struct AuthResponse {
  struct Data {
    std::string Token;     // "token"
    std::string Username;  // "username"
  } data;
  nlohmann::ordered_json Marshal() const;
  // Throws std::invalid_argument when `j` is not of this form.
  static AuthResponse Unmarshal(const nlohmann::json& j);
};

// Adds the routes above to `group` (the management service passes its
// /api/v1 group). Register before the routes that need Authenicate.
void RegisterAPIs(web::RouterGroup& group);

boost::asio::awaitable<void> PostAuth(web::Context& c);
boost::asio::awaitable<void> RefreshAuth(web::Context& c);
boost::asio::awaitable<void> RevokeAuthToken(web::Context& c);

}  // namespace auth
