/*
 * Builds one HTTP call to the NAS from a stored session, per-object settings and per-call
 * arguments, then sorts the outcome into a NasReply. Get, PostForm and PostJSON only prepare a
 * body and hand over to Do, which merges session defaults with overrides, sends the request,
 * decodes the reply and reports to the session's after_response hook. The setters change the
 * object that later calls read, so they must run before the call they are meant for. Failures come
 * back in NasReply's kind and error fields.
 */
#include "service/zuveve/nasservice/request.h"

#include "pkg/httpclient/async.h"
#include "pkg/nas/webif.h"
#include "pkg/runtime/runtime.h"

#include <fmt/format.h>

#include <cctype>

namespace nasservice {

namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasKey(const encoding::KeyValues& kv, const std::string& key) {
  for (const auto& [k, v] : kv) {
    if (k == key) return true;
  }
  return false;
}

// `over` wins: every key it names drops that key's entries of `base`.
encoding::KeyValues Overlay(const encoding::KeyValues& base, const encoding::KeyValues& over) {
  // Repeated keys within `over` all survive, since only `base` is filtered: {sid=s1, a=1} overlaid
  // with {a=2, a=3} gives sid=s1, a=2, a=3.
  encoding::KeyValues out;
  for (const auto& kv : base) {
    if (!HasKey(over, kv.first)) out.push_back(kv);
  }
  out.insert(out.end(), over.begin(), over.end());
  return out;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Each hyphen re-arms the upper-casing and the next character uses it up, even a digit: "x-1a"
    // becomes "X-1a".
    if (c == '-') {
      upper = true;
      continue;
    }
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

std::string NasReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

NasRequest::NasRequest(std::shared_ptr<const NasSession> session) : session_(std::move(session)) {}

NasRequest& NasRequest::SetHeader(std::string name, std::string value) {
  // Names are stored in canonical form, so the exact comparisons here and in Do are enough to
  // match them whatever case the caller used.
  name = CanonicalHeaderName(name);
  for (auto& [k, v] : headers_) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

NasRequest& NasRequest::SetQueryParam(std::string key, std::string value) {
  // Dropping the old entries first leaves one value per key in query_; setting a key again moves
  // it to the end.
  std::erase_if(query_, [&](const auto& kv) { return kv.first == key; });
  query_.emplace_back(std::move(key), std::move(value));
  return *this;
}

NasRequest& NasRequest::SetTimeout(std::chrono::milliseconds total) {
  timeout_ = total;
  return *this;
}

NasRequest& NasRequest::SetConnectTimeout(std::chrono::milliseconds connect) {
  connect_timeout_ = connect;
  return *this;
}

NasRequest& NasRequest::KeepXml() {
  keep_xml_ = true;
  return *this;
}

NasRequest& NasRequest::ReadJson() {
  read_json_ = true;
  return *this;
}

NasRequest& NasRequest::StreamArray(nas::ArrayStream* stream) {
  stream_ = stream;
  return *this;
}

namespace {

// The NAS answers a session it does not know (its web server restarted, the
// session expired) with status 200 and `authPassed` "0".
bool SessionRefused(const nas::DecodedReply& d) {
  // Covers both decoded forms, the XML document and the JSON tree. A reply without the authPassed
  // element counts as not refused, so ordinary replies pass.
  if (d.kind != nas::DecodedReply::kDecoded) return false;
  if (d.xml) {
    pugi::xml_node passed = d.xml->child("VeltraDocRoot").child("authPassed");
    return passed && std::string_view(passed.text().get()) == "0";
  }
  if (!d.data.is_object()) return false;
  auto root = d.data.find("VeltraDocRoot");
  if (root == d.data.end() || !root->is_object()) return false;
  auto passed = root->find("authPassed");
  // The type test has to come before get_ref, which throws on a mismatch. Only the text "0"
  // counts; a JSON number 0 does not.
  return passed != root->end() && passed->is_string() && passed->get_ref<const std::string&>() == "0";
}

}  // namespace

boost::asio::awaitable<NasReply> NasRequest::Get(std::string path, encoding::KeyValues query) const {
  co_return co_await Do("GET", std::move(path), std::move(query), "", "");
}

boost::asio::awaitable<NasReply> NasRequest::PostForm(std::string path, encoding::KeyValues form,
                                                      encoding::KeyValues query) const {
  std::string body = encoding::EncodeForm(form);
  co_return co_await Do("POST", std::move(path), std::move(query), "application/x-www-form-urlencoded",
                        std::move(body));
}

boost::asio::awaitable<NasReply> NasRequest::PostJSON(std::string path, nlohmann::json body,
                                                      encoding::KeyValues query) const {
  // dump() throws if a string in the body is not valid UTF-8; the exception then surfaces where
  // the caller awaits this call.
  std::string text = body.dump();
  co_return co_await Do("POST", std::move(path), std::move(query), "application/json", std::move(text));
}

boost::asio::awaitable<NasReply> NasRequest::Do(std::string method, std::string path, encoding::KeyValues query,
                                                std::string content_type, std::string body) const {
  // The session and settings are copied before the first suspension: the
  // caller's object may be gone by the time the reply arrives.
  const std::shared_ptr<const NasSession> session = session_;
  const NasSession& s = *session;
  const bool keep_xml = keep_xml_;
  const bool read_json = read_json_;
  nas::ArrayStream* const stream = stream_;
  // What the error texts name: method and path, never the query string.
  const std::string what = method + " " + path.substr(0, path.find('?'));

  // Precedence rises from left to right: session defaults, then SetQueryParam values, then this
  // call's own parameters. The two default keys can be replaced but never removed, so the merged
  // list is never empty.
  encoding::KeyValues defaults = {{"sid", s.sid}, {"scauth_token", s.sid}};
  std::string qs = encoding::EncodeForm(Overlay(Overlay(defaults, query_), query));

  httpclient::Request req;
  req.method = method;
  // A path that already holds a '?' is continued with '&', so "/a.cgi?x=1" becomes "/a.cgi?x=1&"
  // followed by the encoded parameters.
  req.url = s.base_url + path + (path.find('?') == std::string::npos ? "?" : "&") + qs;
  req.connect_timeout = connect_timeout_;
  req.timeout = timeout_;
  // The NAS's own web server on this host: its certificate is usually its
  // self-signed one.
  req.tls.verify_peer = false;
  req.tls.verify_host = false;
  req.body = std::move(body);
  req.max_body_bytes = kMaxReplyBytes;

  std::vector<std::pair<std::string, std::string>> headers = {{"X-Veltra-Sid", s.sid}, {"Sid", s.sid}};
  // Defaults that the caller overrides go first, so that the loop below adds the caller's value
  // without sending the name twice. The default names are written in canonical form to match those
  // in headers_.
  for (const auto& [k, v] : headers_) {
    std::erase_if(headers, [&](const auto& d) { return d.first == k; });
  }
  // A caller's Cookie header extends the session cookie instead of replacing it: with sid "s1" and
  // "a=b" the result is "NAS_SID=s1; a=b". An empty value adds nothing, which avoids a dangling
  // separator.
  std::string cookie = "NAS_SID=" + s.sid;
  for (const auto& [k, v] : headers_) {
    if (k == "Cookie") {
      if (!v.empty()) cookie += "; " + v;
    } else {
      headers.emplace_back(k, v);
    }
  }
  headers.emplace_back("Cookie", cookie);
  // The body's own content type is only a fallback: one set through SetHeader wins.
  if (!content_type.empty() && std::none_of(headers.begin(), headers.end(), [](const auto& h) {
        return h.first == "Content-Type";
      })) {
    headers.emplace_back("Content-Type", content_type);
  }
  req.headers = std::move(headers);

  NasReply out;
  httpclient::Result res = co_await httpclient::DoAsync(std::move(req));
  if (!res.ok()) {
    const httpclient::Error& e = *res.error;
    out.kind = e.kind == httpclient::Error::kTimeout ? NasReply::kTimeout : NasReply::kTransport;
    out.error = errors::New(fmt::format("{}: {}", what, e.message));
    // Status 0 tells the hook that no reply came. The hook is optional, and an empty std::function
    // would throw when called.
    if (s.after_response) s.after_response(0, false);
    co_return out;
  }
  httpclient::Response& r = *res.response;
  out.status = r.status;
  // Has to be read before the next line moves the headers out of the response.
  out.content_type = r.Header("Content-Type");
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);

  // A large reply (a long listing, tens of thousands of log events) is
  // decoded on the worker pool: building its tree takes seconds of CPU,
  // which on the I/O thread would hold every other client, health checks
  // included. The stream's callbacks only fill their caller's own record,
  // whose coroutine waits here meanwhile.
  auto decode = [&out, keep_xml, read_json, stream] {
    return nas::DecodeReply(out.status, read_json ? "application/json" : out.content_type, out.body,
                            keep_xml ? nas::XmlAs::kDocument : nas::XmlAs::kJson, stream);
  };
  nas::DecodedReply d = co_await rt::OnWorkerWhen(out.body.size() >= rt::kLargeWorkBytes, decode);
  // Both steps come before the failure check, so the hook also hears of error statuses and
  // undecodable replies. SessionRefused must also see the tree before it is moved into `out`.
  out.refused = SessionRefused(d);
  if (s.after_response) s.after_response(out.status, out.refused);
  if (d.failed()) {
    // The status decides first: a 403 is kStatus, while a 200 with truncated XML is kDecode. Body,
    // headers and status are already in `out` either way.
    out.kind = out.status >= 400 ? NasReply::kStatus : NasReply::kDecode;
    out.error = errors::New(fmt::format("{}: {}", what, d.error));
    out.detail = std::move(d.detail);
    co_return out;
  }
  // Replies with nothing to decode, such as CSV, skip this and stay kOk with null data; the caller
  // reads the body.
  if (d.kind == nas::DecodedReply::kDecoded) {
    out.data = std::move(d.data);
    out.xml = std::move(d.xml);
  }
  co_return out;
}

}  // namespace nasservice
