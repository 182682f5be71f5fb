#include "pkg/auth/login.h"

#include "pkg/nas/tools.h"
#include "pkg/runtime/runtime.h"
#include "sesslet/sesslet.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace auth {

namespace {

using SysClock = std::chrono::system_clock;

constexpr const char* kAccountFile = "/etc/shadow";

std::mutex g_access_mu;
NasAccess g_access;

std::function<std::string()> AddressFunction() {
  std::lock_guard lock(g_access_mu);
  return g_access.address;
}

bool OwnAccounts() {
  std::lock_guard lock(g_access_mu);
  return g_access.own_accounts;
}

// A NAS login client for the owner's address; the NAS's own certificate is
// not checked (it is the appliance we run on). Completing the address may
// read the NAS configuration: that runs on the worker pool.
boost::asio::awaitable<errors::ErrorPtr> MakeClient(sesslet::NAS* nas) {
  auto make = [nas, address = AddressFunction()]() -> errors::ErrorPtr {
    if (!address) return errors::ErrInternalServer.Join("NAS address").Clone();
    try {
      *nas = sesslet::New(address(), true);
      return nullptr;
    } catch (const std::exception& e) {
      return errors::ErrInternalServer.Join("NAS address", e.what()).Clone();
    }
  };
  co_return co_await rt::OnWorker(make);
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
boost::asio::awaitable<LoginResult> LoginInto(sesslet::NAS& nas, std::string username, std::string password) {
  errors::ErrorPtr made = co_await MakeClient(&nas);
  if (made) co_return Fail(made);
  errors::ErrorPtr login_err = co_await nas.Login(username, password);
  if (login_err) co_return Fail(errors::ErrUnauthenticated.Join("username or password").Clone(), true);
  errors::ErrorPtr check_err = co_await nas.Refresh();
  if (check_err) co_return Fail(errors::ErrUnauthenticated.Join("get user info").Clone());
  co_return TokenFor(nas);
}

boost::asio::awaitable<LoginResult> CheckSid(std::string sid, const char* refusal) {
  sesslet::NAS nas;
  errors::ErrorPtr made = co_await MakeClient(&nas);
  if (made) co_return Fail(made);
  nas.SID = sid;
  errors::ErrorPtr check_err = co_await nas.Refresh();
  if (check_err) co_return Fail(errors::ErrUnauthenticated.Join(refusal).Clone(), true);
  co_return TokenFor(nas);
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

  // `accounts` is the account file's stamp taken just before.
  std::optional<std::string> Find(const std::string& digest, const nas::FileStamp& accounts) {
    std::lock_guard lock(mu_);
    // A password changed on the NAS leaves the sessions it opened valid
    // there: only the account file tells us they must not serve any more.
    if (accounts != accounts_) sessions_.clear();
    Purge();
    auto it = sessions_.find(digest);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.sid;
  }

  // `accounts` is the account file's stamp taken before the login that
  // opened the session: a change during the login leaves nothing kept.
  void Put(const std::string& digest, const std::string& sid, const nas::FileStamp& accounts) {
    std::lock_guard lock(mu_);
    if (accounts != accounts_) {
      sessions_.clear();
      accounts_ = accounts;
    }
    if (nas::StampOf(nas::SysPath(kAccountFile)) != accounts) return;
    Purge();
    sessions_[digest] = Entry{sid, SysClock::now()};
  }

  // Drops the digest's session unless another login replaced it meanwhile.
  void Drop(const std::string& digest, const std::string& sid) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(digest);
    if (it != sessions_.end() && it->second.sid == sid) sessions_.erase(it);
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
  nas::FileStamp accounts_;  // the account file when the kept sessions were opened
};

PasswordSessions& AdminSessions() {
  static PasswordSessions sessions;
  return sessions;
}

}  // namespace

boost::asio::awaitable<void> LoadSigningKey(Tokens& tokens) {
  if (tokens.KeyLoaded()) co_return;
  auto load = [&tokens] { (void)tokens.Key(); };
  co_await rt::OnWorker(load);
}

void SetNasAccess(NasAccess access) {
  std::lock_guard lock(g_access_mu);
  g_access = std::move(access);
}

boost::asio::awaitable<LoginResult> Login(std::string username, std::string password) {
  co_await LoadSigningKey(ProcessTokens());
  sesslet::NAS nas;
  co_return co_await LoginInto(nas, std::move(username), std::move(password));
}

boost::asio::awaitable<LoginResult> LoginWithSid(std::string username, std::string sid) {
  co_await LoadSigningKey(ProcessTokens());
  co_return co_await CheckSid(std::move(sid), "username or sid");
}

boost::asio::awaitable<LoginResult> LoginBySID(std::string sid) {
  co_await LoadSigningKey(ProcessTokens());
  co_return co_await CheckSid(std::move(sid), "sid");
}

boost::asio::awaitable<LoginResult> LoginAdminWithPassword(std::string password) {
  co_await LoadSigningKey(ProcessTokens());
  // Nothing would tell us that the password changed: every request logs in.
  if (!OwnAccounts()) co_return co_await Login("admin", std::move(password));
  PasswordSessions& sessions = AdminSessions();
  std::string digest = sessions.Digest(password);
  // One hand-off to the worker pool: the account file's stamp (a stat)
  // and the look-up of a session kept for this password.
  auto find = [&sessions, &digest] {
    nas::FileStamp stamp = nas::StampOf(nas::SysPath(kAccountFile));
    std::optional<std::string> kept = sessions.Find(digest, stamp);
    return std::make_pair(std::move(stamp), std::move(kept));
  };
  auto found = co_await rt::OnWorker(find);
  const nas::FileStamp accounts = std::move(found.first);
  std::optional<std::string> sid = std::move(found.second);
  if (sid) {
    sesslet::NAS nas;
    errors::ErrorPtr made = co_await MakeClient(&nas);
    if (made) co_return Fail(made);
    nas.SID = *sid;
    errors::ErrorPtr check_err = co_await nas.Refresh();
    if (!check_err) co_return TokenFor(nas);
    // Logged out, expired, or the NAS refuses it for another reason: it
    // is never offered again, and a fresh login below decides.
    sessions.Drop(digest, *sid);
  }
  sesslet::NAS nas;
  LoginResult r = co_await LoginInto(nas, "admin", password);
  if (!r.err) {
    auto put = [&sessions, &digest, &nas, &accounts] { sessions.Put(digest, nas.SID, accounts); };
    co_await rt::OnWorker(put);
  }
  co_return r;
}

boost::asio::awaitable<LoginResult> RefreshToken(std::string token) {
  co_await LoadSigningKey(ProcessTokens());
  CustomClaims claims;
  if (auto err = ParseToken(token, &claims)) co_return Fail(err, true);
  sesslet::NAS nas;
  errors::ErrorPtr made = co_await MakeClient(&nas);
  if (made) co_return Fail(made);
  nas.SID = claims.SID;
  errors::ErrorPtr check_err = co_await nas.Refresh();
  if (check_err) co_return Fail(check_err);
  co_return TokenFor(nas);
}

boost::asio::awaitable<errors::ErrorPtr> Logout(std::string token) {
  co_await LoadSigningKey(ProcessTokens());
  CustomClaims claims;
  if (auto err = ParseToken(token, &claims)) co_return err;
  ProcessTokens().Revoke(token);
  sesslet::NAS nas;
  errors::ErrorPtr made = co_await MakeClient(&nas);
  if (made) co_return made;
  nas.SID = claims.SID;
  co_return co_await nas.Revoke();
}

}  // namespace auth
