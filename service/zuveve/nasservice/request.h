// A request object bound to one user's NAS web session: the NAS's base
// address and the session's cookie, headers and query parameters are added
// to every call made with it.
//
// The object carries its own copy of the session, so it stays usable while
// the pool replaces or drops that session. Calls are coroutines: they hold
// no thread while the NAS takes its time, and end with kTimeout when it
// takes longer than the time-outs. Connections to the NAS are kept open and
// reused between calls.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/errors/errors.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nas {
struct ArrayStream;
}  // namespace nas

namespace nasservice {

// Time-outs of one NAS call; a tool that polls longer raises the total one
// with SetTimeout.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// A NAS reply larger than this is refused (kTransport, "reply too large").
inline constexpr size_t kMaxReplyBytes = 64 * 1024 * 1024;

// The outcome of one NAS call, read by the rules every caller shares.
struct NasReply {
  enum Kind {
    kOk,         // a reply below 400 that decoded (or had nothing to decode)
    kTransport,  // no reply: refused, reset, TLS failure...
    kTimeout,    // no reply within the time-outs
    kStatus,     // status 400 or above
    kDecode,     // a JSON or XML reply that does not decode
  } kind = kOk;
  int status = 0;  // 0 when no reply came
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A 2xx reply with a JSON or XML content type: the document (XML turned
  // into JSON, its root element VeltraDocRoot as the one top key); null
  // otherwise.
  nlohmann::json data;
  // Instead of `data` when the request was made with KeepXml: the XML
  // document as parsed.
  std::shared_ptr<pugi::xml_document> xml;
  // Set unless kind is kOk. Its text names the method and path, never the
  // query string or the body; a failed status's body is in `detail` for the
  // log detail only.
  errors::ErrorPtr error;
  std::string detail;
  // The NAS did not know the session (authPassed "0"): the pool replaces it
  // at the next look-up.
  bool refused = false;

  bool ok() const { return kind == kOk; }
  // The NAS lacks this API.
  bool not_found() const { return status == 404; }
  // First value of a reply header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

// One user's session as the pool made it: immutable once built.
struct NasSession {
  std::string base_url;  // without trailing '/'
  std::string sid;
  std::string username;
  // Called after every reply with the reply's status (0 for none), and
  // whether the reply said the NAS refused the session (NasReply::refused).
  std::function<void(int status, bool refused)> after_response;
};

class NasRequest {
 public:
  NasRequest(std::shared_ptr<const NasSession> session);

  // A header set here replaces the session default of the same name (names
  // compare case-insensitively and travel in canonical form, "X-Veltra-Sid").
  // The cookie NAS_SID is always sent.
  NasRequest& SetHeader(std::string name, std::string value);
  // A query parameter set here (or given to one call) replaces the session
  // default of the same key; a call's own parameters replace these.
  NasRequest& SetQueryParam(std::string key, std::string value);
  NasRequest& SetTimeout(std::chrono::milliseconds total);
  NasRequest& SetConnectTimeout(std::chrono::milliseconds connect);
  // XML replies are kept as the parsed document (NasReply::xml) instead of
  // being turned into JSON: for callers that read the XML themselves, so
  // that a reply is parsed once.
  NasRequest& KeepXml();
  // The reply is read as JSON whatever content type it names: for the
  // NAS's JSON endpoints, whose callers read the body themselves (the
  // content type is left to each application and does not name JSON
  // everywhere).
  NasRequest& ReadJson();
  // One array member of a JSON reply read element by element while the
  // reply is parsed (see nas::ArrayStream); `stream` must outlive the calls.
  NasRequest& StreamArray(nas::ArrayStream* stream);

  // `path` is relative to the base address ("/cgi-bin/authLogin.cgi") and
  // carries no query string: parameters go in `query` (URL-encoded, keys in
  // alphabetical order). Form bodies are encoded the same way. Arguments are
  // taken by value: the call owns them while it waits. The request object
  // must outlive the call (co_await it where it is made).
  boost::asio::awaitable<NasReply> Get(std::string path, encoding::KeyValues query = {}) const;
  boost::asio::awaitable<NasReply> PostForm(std::string path, encoding::KeyValues form,
                                            encoding::KeyValues query = {}) const;
  boost::asio::awaitable<NasReply> PostJSON(std::string path, nlohmann::json body,
                                            encoding::KeyValues query = {}) const;
  boost::asio::awaitable<NasReply> Do(std::string method, std::string path, encoding::KeyValues query,
                                      std::string content_type, std::string body) const;

  const std::string& BaseURL() const { return session_->base_url; }
  const std::string& SID() const { return session_->sid; }
  const std::string& Username() const { return session_->username; }

 private:
  std::shared_ptr<const NasSession> session_;
  std::vector<std::pair<std::string, std::string>> headers_;
  encoding::KeyValues query_;
  std::chrono::milliseconds connect_timeout_ = kConnectTimeout;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  bool keep_xml_ = false;
  bool read_json_ = false;
  nas::ArrayStream* stream_ = nullptr;
};

// "x-veltra-SID" -> "X-Veltra-Sid".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace nasservice
