/*
 * Turns the credentials of a request into request values for the handlers behind it, and reads
 * back the caller's name, address and bearer token. Authenicate picks one credential, logs in with
 * LoginBySID or LoginAdminWithPassword, parses the token it gets and hands the claims to setResult
 * before it calls Next. IsAdmin and GetUsername read those values, so they belong after
 * Authenicate in a chain. A refusal is thrown, which keeps the later handlers from running.
 */
#include "pkg/auth/middleware.h"

#include "pkg/auth/context_keys.h"
#include "pkg/auth/login.h"
#include "pkg/errors/errors.h"

#include <cctype>

namespace auth {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FirstEntry(const std::string& list) { return list.substr(0, list.find(',')); }

// The NAS session id the request carries, or "".
std::string SessionID(const web::Request& req) {
  for (const char* name : {"HALOS_SSID", "NAS_SID"}) {
    // An empty cookie counts as absent: "HALOS_SSID=; NAS_SID=abc" yields abc.
    if (auto v = Cookie(req, name); v && !v->empty()) return *v;
  }
  return req.headers.Get("NAS_SID");
}

}  // namespace

std::optional<std::string> Cookie(const web::Request& req, std::string_view name) {
  for (const std::string& line : req.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      // After the last part rest must be emptied by hand: npos + 1 wraps to 0, so substr would
      // return the same text and the loop would not end.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Only the first "=" splits, so a value may contain more of them. A part without one is a
      // name with an empty value.
      size_t eq = part.find('=');
      if (TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void setResult(web::Context& c, const std::string& token, const CustomClaims* claims) {
  if (!claims) return;
  c.Set(std::string(kSidKey), claims->SID);
  c.Set(std::string(kUsernameKey), claims->Username);
  c.Set(std::string(kTokenKey), token);
  c.Set(std::string(kIsAdminKey), claims->IsAdmin);
  // Administrators share the one id "system"; other users keep their own UserID.
  c.Set(std::string(kSessionUserIDKey), claims->IsAdmin ? std::string("system") : claims->UserID);
}

web::HandlerFunc Authenicate() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    // Forwarded pre-flight requests pass without authentication and without
    // request values: the administrator check or the handler refuses them.
    if (c.req().headers.Get("X-Real-Method") == "OPTIONS") {
      co_await c.Next();
      co_return;
    }
    LoginResult r;
    std::string sid = SessionID(c.req());
    std::string password = c.req().headers.Get("NAS_PASSWORD");
    // A session id that is present settles the choice: when it is refused, the password is not
    // tried.
    if (!sid.empty()) {
      r = co_await LoginBySID(sid);
    } else if (!password.empty()) {
      r = co_await LoginAdminWithPassword(password);
    } else {
      throw errors::ErrUnauthenticated.Join("unknown token");
    }
    if (r.err) {
      if (r.pause.count() > 0) c.DelayResponse(r.pause);
      throw errors::ErrUnauthenticated.Join("unknown token");
    }
    CustomClaims claims;
    bool parsed = !ParseToken(r.token, &claims);
    setResult(c, r.token, parsed ? &claims : nullptr);
    co_await c.Next();
  };
}

web::HandlerFunc IsAdmin() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    // A missing value is refused like a false one, which stops a forwarded OPTIONS request here.
    const bool* admin = c.GetAs<bool>(kIsAdminKey);
    if (!admin || !*admin) throw errors::ErrNoPermission.Join("not admin");
    co_await c.Next();
  };
}

std::string GetUsername(const web::Context& c) {
  const std::string* name = c.GetAs<std::string>(kUsernameKey);
  if (!name) throw errors::HttpError(errors::ErrUnauthenticated);
  return *name;
}

std::string GetUserOrigin(const web::Context& c) {
  if (std::string v = c.req().headers.Get("X-Forwarded-For"); !v.empty()) return FirstEntry(v);
  if (std::string v = c.req().headers.Get("X-Real-IP"); !v.empty()) return FirstEntry(v);
  const std::string& remote = c.req().conn.remote_addr;
  // Without a colon find returns npos and the whole address is kept.
  return remote.substr(0, remote.find(':'));
}

errors::ErrorPtr GetCurrentLoginToken(const web::Context& c, std::string* token) {
  const std::string header = c.req().headers.Get("Authorization");
  std::string_view h = header;
  if (h.substr(0, 6) == "Bearer") {
    std::string_view v = h;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    size_t blank = v.find(' ');
    // The token is all that follows the first blank, so "Bearer abc def" gives "abc def".
    if (blank != std::string_view::npos && blank + 1 < v.size()) {
      *token = std::string(v.substr(blank + 1));
      return nullptr;
    }
  }
  return errors::ErrUnauthenticated.Join("unknown token").Clone();
}

}  // namespace auth
