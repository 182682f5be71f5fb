#include "pkg/auth/login.h"

#include "config/config.h"
#include "sesslet/sesslet.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace auth {

namespace {

using SysClock = std::chrono::system_clock;

// A NAS login client for GetNASURL(); the NAS's own certificate is not
// checked (it is the appliance we run on).
errors::ErrorPtr MakeClient(sesslet::NAS* nas) {
  try {
    *nas = sesslet::New(GetNASURL(), true);
    return nullptr;
  } catch (const std::exception& e) {
    return errors::ErrInternalServer.Join("NAS address", e.what()).Clone();
  }
}

LoginResult Fail(errors::ErrorPtr err, bool paused = false) {
  LoginResult r;
  r.err = std::move(err);
  if (paused) r.pause = kRefusalPause;
  return r;
}

// A token for the session that `nas` has just logged in or checked.
LoginResult TokenFor(const sesslet::NAS& nas) {
  bool backup_management = std::any_of(nas.Roles.begin(), nas.Roles.end(), [](auto& r) { return r.ID == "7"; });
  bool backup_operation = std::any_of(nas.Roles.begin(), nas.Roles.end(), [](auto& r) { return r.ID == "8"; });
  LoginResult r;
  if (CreateToken(nas.SID, nas.Username, nas.UserID, nas.IsAdmin, backup_management, backup_operation,
                  kTokenLifetime, &r.token)) {
    return Fail(errors::ErrResourceBusy.Join("no resource").Clone());
  }
  return r;
}

// Password login; on success *nas holds the new session.
LoginResult LoginInto(sesslet::NAS& nas, const std::string& username, const std::string& password) {
  if (auto err = MakeClient(&nas)) return Fail(err);
  if (nas.Login(username, password)) {
    return Fail(errors::ErrUnauthenticated.Join("username or password").Clone(), true);
  }
  if (nas.Refresh()) return Fail(errors::ErrUnauthenticated.Join("get user info").Clone());
  return TokenFor(nas);
}

LoginResult CheckSid(const std::string& sid, const char* refusal) {
  sesslet::NAS nas;
  if (auto err = MakeClient(&nas)) return Fail(err);
  nas.SID = sid;
  if (nas.Refresh()) return Fail(errors::ErrUnauthenticated.Join(refusal).Clone(), true);
  return TokenFor(nas);
}

// The NAS sessions opened with NAS_PASSWORD, by a salted digest of the
// password (the password itself is not kept).
class PasswordSessions {
 public:
  PasswordSessions() {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) == 1) salt_.assign(reinterpret_cast<char*>(salt), sizeof salt);
  }

  std::string Digest(const std::string& password) const {
    std::string in = salt_ + password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
    OPENSSL_cleanse(in.data(), in.size());
    return std::string(reinterpret_cast<char*>(md), len);
  }

  std::optional<std::string> Find(const std::string& digest) {
    std::lock_guard lock(mu_);
    Purge();
    auto it = sessions_.find(digest);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.sid;
  }

  void Put(const std::string& digest, const std::string& sid) {
    std::lock_guard lock(mu_);
    Purge();
    sessions_[digest] = Entry{sid, SysClock::now()};
  }

 private:
  struct Entry {
    std::string sid;
    SysClock::time_point loggedInAt;
  };
  void Purge() {
    auto now = SysClock::now();
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.loggedInAt + kTokenLifetime <= now; });
  }
  std::string salt_;
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
};

PasswordSessions& AdminSessions() {
  static PasswordSessions sessions;
  return sessions;
}

}  // namespace

std::string GetNASURL() {
  if (config::GetConfig().Runtime == "development") {
    const char* url = std::getenv("NAS_URL");
    return url && *url ? url : "http://127.0.0.1:8080";
  }
  return "127.0.0.1";
}

LoginResult Login(const std::string& username, const std::string& password) {
  sesslet::NAS nas;
  return LoginInto(nas, username, password);
}

LoginResult LoginWithSid(const std::string& username, const std::string& sid) {
  return CheckSid(sid, "username or sid");
}

LoginResult LoginBySID(const std::string& sid) { return CheckSid(sid, "sid"); }

LoginResult LoginAdminWithPassword(const std::string& password) {
  PasswordSessions& sessions = AdminSessions();
  std::string digest = sessions.Digest(password);
  if (auto sid = sessions.Find(digest)) {
    sesslet::NAS nas;
    if (auto err = MakeClient(&nas)) return Fail(err);
    nas.SID = *sid;
    // A session the NAS no longer passes (logged out, expired, password
    // changed) is simply replaced by a fresh login below.
    if (!nas.Refresh()) return TokenFor(nas);
  }
  sesslet::NAS nas;
  LoginResult r = LoginInto(nas, "admin", password);
  if (!r.err) sessions.Put(digest, nas.SID);
  return r;
}

LoginResult RefreshToken(const std::string& token) {
  CustomClaims claims;
  if (auto err = ParseToken(token, &claims)) return Fail(err, true);
  sesslet::NAS nas;
  if (auto err = MakeClient(&nas)) return Fail(err);
  nas.SID = claims.SID;
  if (auto err = nas.Refresh()) return Fail(err);
  return TokenFor(nas);
}

errors::ErrorPtr Logout(const std::string& token) {
  CustomClaims claims;
  if (auto err = ParseToken(token, &claims)) return err;
  ProcessTokens().Revoke(token);
  sesslet::NAS nas;
  if (auto err = MakeClient(&nas)) return err;
  nas.SID = claims.SID;
  return nas.Revoke();
}

}  // namespace auth
