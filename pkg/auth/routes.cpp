/*
 * Serves login, refresh and revocation of tokens: a request is read into an AuthRequest, passed to
 * the matching login call and answered with an AuthResponse or a thrown error. PostAuth chooses
 * between session id and password itself, while RefreshAuth depends on the token and user name
 * that an earlier handler stored on the context. RevokeAuthToken takes its token from the
 * Authorization header and so needs no Authenicate before it. Body errors are answered directly
 * with 400, and later failures leave as exceptions.
 */
#include "pkg/auth/routes.h"

#include "pkg/auth/context_keys.h"
#include "pkg/auth/login.h"
#include "pkg/auth/middleware.h"
#include "pkg/errors/errors.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace auth {

nlohmann::ordered_json AuthRequest::Marshal() const {
  nlohmann::ordered_json j;
  j["username"] = Username;
  j["password"] = Password;
  // An ordered_json keeps the order of assignment, so sid, when present, comes last.
  if (!Sid.empty()) j["sid"] = Sid;
  return j;
}

nlohmann::ordered_json AuthResponse::Marshal() const {
  nlohmann::ordered_json j;
  j["data"]["token"] = data.Token;
  j["data"]["username"] = data.Username;
  return j;
}

AuthResponse AuthResponse::Unmarshal(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("auth response is not a JSON object");
  AuthResponse r;
  auto d = j.find("data");
  // Missing or null data, like a missing or null field inside it, leaves empty strings; only a
  // wrong type throws.
  if (d == j.end() || d->is_null()) return r;
  if (!d->is_object()) throw std::invalid_argument("auth response: data is not an object");
  auto text = [&](const char* key, std::string* out) {
    auto it = d->find(key);
    if (it == d->end() || it->is_null()) return;
    if (!it->is_string()) throw std::invalid_argument(std::string("auth response: ") + key + " is not a string");
    *out = it->get<std::string>();
  };
  text("token", &r.data.Token);
  text("username", &r.data.Username);
  return r;
}

namespace {

std::string MediaType(const web::Request& req) {
  std::string t = req.headers.Get("Content-Type");
  // Parameters are cut off before trimming and lower-casing: "Application/JSON ; charset=utf-8"
  // becomes "application/json".
  t = t.substr(0, t.find(';'));
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!t.empty() && blank(t.back())) t.pop_back();
  t.erase(t.begin(), std::find_if_not(t.begin(), t.end(), blank));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return t;
}

// Fills the request record from a JSON or form body; throws
// std::invalid_argument with the reason when it cannot.
AuthRequest BindAuthRequest(web::Context& c) {
  AuthRequest r;
  std::string type = MediaType(c.req());
  if (type == "application/json") {
    nlohmann::json j = c.BindJSON();
    if (!j.is_object()) throw std::invalid_argument("request body is not a JSON object");
    auto text = [&](const char* key, std::string* out) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return;
      // Numbers are not converted: {"username":5} is an error, while null counts as absent.
      if (!it->is_string()) throw std::invalid_argument(std::string("field ") + key + " is not a string");
      *out = it->get<std::string>();
    };
    text("username", &r.Username);
    text("password", &r.Password);
    text("sid", &r.Sid);
    return r;
  }
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
    // Asked before the fields are read, so that a malformed form is refused and does not go on as
    // a login with empty fields.
    if (auto why = c.FormError()) throw std::invalid_argument(*why);
    r.Username = c.PostForm("username").value_or("");
    r.Password = c.PostForm("password").value_or("");
    r.Sid = c.PostForm("sid").value_or("");
    return r;
  }
  throw std::invalid_argument("unsupported content type \"" + type + "\"");
}

// Raises a login failure: as it is when it is an HttpError, else as an
// internal error. A refusal is answered after its pause.
[[noreturn]] void RaiseLoginFailure(web::Context& c, const LoginResult& r) {
  if (r.pause.count() > 0) c.DelayResponse(r.pause);
  // An HttpError keeps its own status, such as 401 for a wrong password; another error is wrapped
  // and becomes an internal error.
  if (auto* he = dynamic_cast<const errors::HttpError*>(r.err.get())) throw *he;
  throw errors::ErrInternalServer.Join(r.err);
}

void Ok(web::Context& c) { c.JSON(200, nlohmann::ordered_json{{"data", "ok"}}); }

}  // namespace

boost::asio::awaitable<void> PostAuth(web::Context& c) {
  AuthRequest body;
  try {
    body = BindAuthRequest(c);
  } catch (const std::exception& e) {
    // Answered here without a throw, so "error" is a plain text and not the object with code and
    // message that thrown errors produce.
    c.AbortWithStatusJSON(400, nlohmann::ordered_json{{"error", std::string("bind request body failed: ") + e.what()}});
    co_return;
  }
  LoginResult r;
  std::string sid;
  for (const char* name : {"HALOS_SSID", "NAS_SID"}) {
    if (auto v = Cookie(c.req(), name); v && !v->empty()) {
      sid = *v;
      break;
    }
  }
  if (sid.empty()) sid = c.req().headers.Get("NAS_SID");
  // A session id from cookie or header wins over the sid of the body, and that wins over the
  // password. A refused one does not fall through to the next.
  if (!sid.empty()) {
    r = co_await LoginWithSid(body.Username, sid);
  } else if (!body.Sid.empty()) {
    r = co_await LoginWithSid(body.Username, body.Sid);
  } else {
    r = co_await Login(body.Username, body.Password);
  }
  if (r.err) RaiseLoginFailure(c, r);
  // The user name is echoed as sent and not taken from the session, so a body with only a sid gets
  // "" back.
  c.JSON(200, AuthResponse{{r.token, body.Username}}.Marshal());
}

boost::asio::awaitable<void> RefreshAuth(web::Context& c) {
  const std::string* token = c.GetAs<std::string>(kTokenKey);
  // No token is set when Authenicate passed a forwarded OPTIONS request on.
  if (!token) throw errors::ErrInternalServer.Join("no token");
  LoginResult r = co_await RefreshToken(*token);
  if (r.err) {
    if (r.pause.count() > 0) c.DelayResponse(r.pause);
    // Unlike RaiseLoginFailure this wraps an HttpError too, so a lost session answers 500 here and
    // not 401.
    throw errors::ErrInternalServer.Join(r.err);
  }
  const std::string* username = c.GetAs<std::string>(kUsernameKey);
  c.JSON(200, AuthResponse{{r.token, username ? *username : ""}}.Marshal());
}

boost::asio::awaitable<void> RevokeAuthToken(web::Context& c) {
  std::string token;
  if (auto err = GetCurrentLoginToken(c, &token)) throw errors::ErrInternalServer.Join(err);
  errors::ErrorPtr err = co_await Logout(token);
  if (err) throw errors::ErrInternalServer.Join(err);
  Ok(c);
}

void RegisterAPIs(web::RouterGroup& group) {
  group.GET("/auth", web::Sync(Ok));
  group.POST("/auth", PostAuth);
  // Authenicate has to stand first, because it stores the token that RefreshAuth reads.
  group.Handle("PUT", "/auth/refresh", {Authenicate(), RefreshAuth});
  group.PUT("/auth/revoke", RevokeAuthToken);
}

}  // namespace auth
