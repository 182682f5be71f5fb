/*
 * Logs a user in to a NAS, checks a session and ends it, keeping the outcome in the caller's NAS
 * record. New turns an address into the BaseURL that runHTTPNewRequest later builds each request
 * from. Login and Refresh send through it, decode the XML reply with Reply, and read its fields
 * into locals before writing them to the record. SID links the calls: Login fills it, Refresh and
 * Revoke send it, and Revoke clears it.
 */
#include "sesslet/sesslet.h"

#include "pkg/encoding/encoding.h"
#include "pkg/httpclient/async.h"
#include "pkg/nas/tools.h"
#include "pkg/nas/webif.h"
#include "sesslet/url.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace sesslet {

const errors::ErrorPtr ErrUnauthentication = errors::New("unauthentication error");

LoginOption WithClientApp(std::string name) {
  return [name = std::move(name)](LoginConfig& c) { c.ClientApp = name; };
}

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::chrono::hours kSessionLife{1};

bool HasControl(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: byte 0xC3 would otherwise be -61, below 0x20, and
    // count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The reply record under VeltraDocRoot, after the XML was turned into JSON.
// Every field is read as a text; an absent root reads as an empty record.
class Reply {
 public:
  errors::ErrorPtr Decode(const std::string& body) {
    nas::JsonResult converted = nas::XmlToJson(body);
    if (!converted) return errors::Wrap(errors::New(converted.error), "xml2json");
    const nlohmann::json& top = converted.value;
    auto it = top.is_object() ? top.find(nas::kVeltraRoot) : top.end();
    // A missing root is no error at this point: each field then reads as "", so Login finds an
    // empty session id and Refresh an authPassed other than "1", and both return
    // ErrUnauthentication.
    if (it == top.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return Mismatch("VeltraDocRoot", *it);
    // Copied, since converted ends with this function while Text and Roles read root_ later.
    root_ = *it;
    return nullptr;
  }

  // Text of a field ("" when absent); a field that is no text fails.
  errors::ErrorPtr Text(const char* key, std::string* out) const {
    out->clear();
    auto it = root_.find(key);
    if (it == root_.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return Mismatch(key, *it);
    *out = it->get<std::string>();
    return nullptr;
  }

  // role_delegation: absent or empty means no roles; otherwise each role
  // element, in document order.
  errors::ErrorPtr Roles(std::vector<Role>* out) const {
    out->clear();
    auto it = root_.find("role_delegation");
    if (it == root_.end() || it->is_null() || it->is_string()) return nullptr;
    if (!it->is_object()) return Mismatch("role_delegation", *it);
    auto role = it->find("role");
    if (role == it->end()) return nullptr;
    for (const auto& r : nas::AsList(*role)) {
      if (!r.is_object()) return Mismatch("role", r);
      Role x;
      for (auto [key, field] : {std::pair{"name", &x.Name}, {"desc", &x.Description}, {"id", &x.ID}}) {
        auto f = r.find(key);
        if (f == r.end() || f->is_null()) continue;
        // Failing here leaves the earlier roles in *out, so callers pass a local vector and move
        // it into the record only on success.
        if (!f->is_string()) return Mismatch(key, *f);
        *field = f->get<std::string>();
      }
      out->push_back(std::move(x));
    }
    return nullptr;
  }

 private:
  static errors::ErrorPtr Mismatch(std::string_view key, const nlohmann::json& v) {
    return errors::Wrap(errors::New(fmt::format("cannot read {} from {}", key, v.type_name())), "decodejson");
  }

  nlohmann::json root_ = nlohmann::json::object();
};

// Reads several text fields, stopping at the first failure.
errors::ErrorPtr Texts(const Reply& r, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (auto err = r.Text(key, out)) return err;
  }
  return nullptr;
}

}  // namespace

NAS New(std::string_view baseURL, bool insecure) {
  std::string why;
  auto u = ParseURL(baseURL, &why);
  if (!u) throw Error(fmt::format("parse nas address {}: {}", RedactURL(baseURL), why));
  NAS n;
  if (u->scheme == "unix") {
    n.BaseURL = std::string(baseURL);
  } else if (!u->Port().empty()) {
    n.BaseURL = u->scheme + "://" + u->host;
  } else {
    nas::WebInterface web = nas::CurrentWebInterface();
    std::string scheme = web.https ? "https" : (u->scheme.empty() ? "http" : u->scheme);
    std::string port = std::to_string(web.port);
    std::string host = u->host.empty() ? std::string(baseURL) : u->host;
    n.BaseURL = fmt::format("{}://{}:{}", scheme, host, port);
  }
  n.IsInsecureSkipVerify = insecure;
  n.ReachURL = n.BaseURL;
  return n;
}

boost::asio::awaitable<errors::ErrorPtr> NAS::runHTTPNewRequest(std::string method, std::string path,
                                                                std::string body, httpclient::Response* out) {
  httpclient::Request req;
  std::string content_type = "application/json";
  // Split at the first '+', so a content type with its own '+' stays whole:
  // "POST+application/soap+xml" gives "POST" and "application/soap+xml".
  if (size_t plus = method.find('+'); plus != std::string::npos) {
    req.method = method.substr(0, plus);
    content_type = method.substr(plus + 1);
  } else {
    req.method = method;
  }

  if (BaseURL.rfind("unix", 0) == 0) {
    // The URL needs some host; the connection itself goes to req.unix_socket, set below.
    req.url = "http://unix" + path;
  } else {
    req.url = BaseURL + path;
  }
  if (!BaseURL.empty()) {
    std::string why;
    auto u = ParseURL(BaseURL, &why);
    if (!u) co_return errors::Wrap(errors::New(why), "parse nas address");
    if (u->scheme == "unix") {
      req.unix_socket = BaseURL.size() > 7 ? BaseURL.substr(7) : "";
    } else if (u->scheme != "http" && u->scheme != "https") {
      co_return errors::New("unsupported scheme");
    }
  }
  req.headers = {{"Content-Type", content_type}, {"X-Veltra-SID", SID}, {"X-Forwarded-For", "%"}};
  req.body = std::move(body);
  req.max_body_bytes = kMaxReplyBytes;
  req.connect_timeout = ConnectTimeout;
  req.timeout = RequestTimeout;
  req.tls.verify_peer = !IsInsecureSkipVerify;
  req.tls.verify_host = !IsInsecureSkipVerify;

  httpclient::Result res = co_await httpclient::DoAsync(std::move(req));
  if (!res.ok()) {
    std::string why = res.error ? res.error->message : "no response";
    co_return errors::Wrap(errors::New(why), "client.do");
  }
  // Revoke passes null because it needs no reply; Login and Refresh get the response moved into
  // theirs.
  if (out != nullptr) *out = std::move(*res.response);
  co_return nullptr;
}

boost::asio::awaitable<errors::ErrorPtr> NAS::Login(std::string username, std::string password,
                                                    std::vector<LoginOption> options) {
  LoginConfig cfg;
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  // Base64 text may hold '+' and '=', so it has to be escaped in the form; a bare '+' would arrive
  // as a space.
  std::string form = encoding::EncodeForm({{"user", username}, {"pwd", encoding::Base64(password)}, {"client_app", cfg.ClientApp}});
  std::string path = "/cgi-bin/authLogin.cgi";

  httpclient::Response resp;
  errors::ErrorPtr err = co_await runHTTPNewRequest("POST+" + std::string(kFormType), path, form, &resp);
  if (err) co_return err;
  Reply login;
  if (auto err = login.Decode(resp.body)) co_return err;
  std::string sid, user, group, is_admin;
  if (auto err = Texts(login, {{"authSid", &sid}, {"username", &user}, {"groupname", &group}, {"isAdmin", &is_admin}})) {
    co_return err;
  }
  std::vector<Role> roles;
  if (auto err = login.Roles(&roles)) co_return err;
  // Checked after the fields and roles are read, so a malformed reply gives a decode error instead
  // of ErrUnauthentication.
  if (sid.empty()) co_return ErrUnauthentication;
  // The id travels in headers and cookies later on; one that could split
  // them is no session id.
  if (HasControl(sid)) co_return errors::Wrap(errors::New("session id holds control characters"), "decodejson");

  // From here on nothing in this reply can fail. An error in the hostname request below still
  // returns with these fields set and Hostname as it was.
  SID = sid;
  Username = user;
  SIDExpiredAt = std::chrono::system_clock::now() + kSessionLife;
  Groupname = group;
  IsAdmin = is_admin == "1";
  Roles = std::move(roles);

  std::string host_path = "/cgi-bin/sys/sysRequest.cgi?sid=" + encoding::QueryEscape(SID) + "&subfunc=sys_setting";
  // SID must be set before this call, since runHTTPNewRequest also sends it as a header.
  errors::ErrorPtr host_err = co_await runHTTPNewRequest("GET", host_path, "", &resp);
  if (host_err) co_return host_err;
  Reply host;
  if (auto err = host.Decode(resp.body)) co_return err;
  std::string hostname;
  if (auto err = host.Text("hostname", &hostname)) co_return err;
  Hostname = hostname;
  co_return nullptr;
}

boost::asio::awaitable<errors::ErrorPtr> NAS::Refresh() {
  httpclient::Response resp;
  errors::ErrorPtr err = co_await runHTTPNewRequest("GET", "/cgi-bin/authLogin.cgi?sid=" + encoding::QueryEscape(SID), "", &resp);
  if (err) co_return err;
  Reply check;
  if (auto err = check.Decode(resp.body)) co_return err;
  std::string passed, user, uid, host, group, is_admin;
  if (auto err = Texts(check, {{"authPassed", &passed},
                               {"username", &user},
                               {"userid", &uid},
                               {"hostname", &host},
                               {"groupname", &group},
                               {"isAdmin", &is_admin}})) {
    co_return err;
  }
  std::vector<Role> roles;
  if (auto err = check.Roles(&roles)) co_return err;
  // Returns before any assignment, so a refused session leaves the record as it was, SID included.
  if (passed != "1") co_return ErrUnauthentication;
  Username = user;
  UserID = uid;
  SIDExpiredAt = std::chrono::system_clock::now() + kSessionLife;
  Hostname = host;
  Groupname = group;
  IsAdmin = is_admin == "1";
  Roles = std::move(roles);
  co_return nullptr;
}

boost::asio::awaitable<errors::ErrorPtr> NAS::Revoke() {
  std::string path = "/cgi-bin/authLogout.cgi?sid=" + encoding::QueryEscape(SID);
  errors::ErrorPtr err = co_await runHTTPNewRequest("POST+" + std::string(kFormType), path, "logout=1", nullptr);
  // On failure SID stays, so the same record can try the logout again. On success the user fields
  // keep their last values: only SID, Hostname and the expiry change.
  if (err) co_return err;
  SID.clear();
  Hostname.clear();
  SIDExpiredAt = std::chrono::system_clock::now();
  co_return nullptr;
}

}  // namespace sesslet
