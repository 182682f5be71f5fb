// A small client of the NAS's login endpoints: log a user in with name and
// password, check a session id and read its user, log a session out.
//
// A NAS record belongs to one caller at a time; make a new one per
// operation. Operations are coroutines: they hold no thread while the NAS
// answers, and the record must outlive the call (co_await it where the
// record lives). Connections are reused between requests.
#pragma once

#include "pkg/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {
struct Response;
}

namespace sesslet {

using Time = std::chrono::system_clock::time_point;

// The error New throws for an address that is no URL.
class Error final : public errors::Error {
 public:
  using errors::Error::Error;
  errors::ErrorPtr Clone() const override { return std::make_shared<Error>(*this); }
};

// "unauthentication error": a login without a session id in the reply, or a
// session check the NAS did not pass. Match with errors::Is.
extern const errors::ErrorPtr ErrUnauthentication;

struct Role {
  std::string Name;         // JSON key "name"
  std::string Description;  // "desc"
  std::string ID;           // "id"
  bool operator==(const Role&) const = default;
};

struct LoginConfig {
  std::string ClientApp;  // form field "client_app"
};
using LoginOption = std::function<void(LoginConfig&)>;
LoginOption WithClientApp(std::string name);

// Connection time-outs. The NAS answers a login within seconds; a NAS that
// does not is reported as a failed request instead of hanging the caller.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// A reply larger than this is no login reply: the request fails.
inline constexpr size_t kMaxReplyBytes = 1024 * 1024;

// One NAS connection record.
struct NAS {
  std::string BaseURL;
  std::string Username;
  std::string Groupname;
  bool IsAdmin = false;
  std::string UserID;
  std::vector<Role> Roles;
  std::string SID;      // set before Refresh/Revoke; filled by Login
  Time SIDExpiredAt{};  // an hour after the last login or check; the logout time after Revoke
  std::string Hostname;
  bool IsInsecureSkipVerify = false;
  std::string ReachURL;

  std::chrono::milliseconds ConnectTimeout = kConnectTimeout;
  std::chrono::milliseconds RequestTimeout = kRequestTimeout;

  // Logs in; fills SID, Username, SIDExpiredAt, Groupname, IsAdmin, Roles,
  // then Hostname (from a second request with the new session).
  boost::asio::awaitable<errors::ErrorPtr> Login(std::string username, std::string password,
                                                 std::vector<LoginOption> options = {});
  // Checks SID; fills Username, UserID, SIDExpiredAt, Hostname, Groupname,
  // IsAdmin and Roles. ErrUnauthentication when the NAS does not pass it.
  boost::asio::awaitable<errors::ErrorPtr> Refresh();
  // Logs SID out; on success clears SID and Hostname and sets SIDExpiredAt
  // to now. Only a failed request is an error; the reply is not read.
  boost::asio::awaitable<errors::ErrorPtr> Revoke();

  // One request. `method` is "GET" or a method and a content type joined by
  // '+' ("POST+application/x-www-form-urlencoded"); without '+' the content
  // type is application/json. `path` is appended to BaseURL (to "http://unix"
  // for a unix-socket address). Any reply is a success, whatever its status.
  boost::asio::awaitable<errors::ErrorPtr> runHTTPNewRequest(std::string method, std::string path, std::string body,
                                                              httpclient::Response* out);
};

// A record for the NAS at `baseURL`:
//  - "unix://<socket path>": kept as it is;
//  - an address naming a port: scheme "://" host:port (path and query dropped);
//  - otherwise the port comes from the NAS configuration: the HTTPS port when
//    the web interface is HTTPS only, else the scheme given (http by default)
//    and the web access port; a bare "127.0.0.1" is taken as the host.
// Throws sesslet::Error when `baseURL` is no URL. Blocking when the address
// names no port: it reads nas::CurrentWebInterface() (a stat, and getcfg
// runs when the NAS configuration changed).
NAS New(std::string_view baseURL, bool insecure);

}  // namespace sesslet
