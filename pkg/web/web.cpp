/*
 * Turns raw request data into decoded values, picks the matching route and runs its handlers,
 * which leave their answer in a Response. Groups copy their middleware into each route at
 * registration; Engine::ServeHTTP then loads the chosen chain into a Context, and Context::Next
 * walks it through one shared index. The body is fetched just before the route's own handler, so
 * query, header and path data are usable earlier than form or JSON data. Form parsing happens once
 * and is cached in the Context. Static file serving and an in-memory stream complete the set.
 */
#include "pkg/web/web.h"

#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <nlohmann/json.hpp>

namespace web {
namespace {

// Folds case byte by byte. The casts to unsigned char are needed because std::tolower has
// undefined behaviour for negative values, which a plain char can hold for bytes above 127.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns -1 for anything that is not a hex digit, so callers must test the sign before they
// combine two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query component decoding: '+' is a blank, a malformed escape stays as is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // For "%41" the digits give 4 * 16 + 1 = 65, the letter "A". Skipping two more characters
      // keeps the digits from being copied as text.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Strips only blanks and tabs, and returns a view into the caller's text, so the result must not
// outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a header value like `form-data; name="a"; filename="b"` into its
// leading token (lower case) and its parameters (names lower case). Returns
// false when a quoted string is not terminated.
bool ParseHeaderParams(std::string_view v, std::string& token, std::map<std::string, std::string>& params) {
  // The token is filled in before any parameter is looked at, so it is valid even when false is
  // returned. ParseForm relies on this to tell a broken multipart type from other types.
  size_t semi = v.find(';');
  token = Lower(Trim(v.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  size_t i = semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    if (i >= v.size()) break;
    size_t eq = v.find('=', i);
    size_t next_semi = v.find(';', i);
    // A semicolon that comes before the next "=" means the current parameter has no value. In "a;
    // flag; name=x" the search from "flag" finds the semicolon first, so "flag" is stored empty
    // and the "=" is left for "name".
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      // A bare parameter without value: keep its name.
      size_t end = next_semi == std::string_view::npos ? v.size() : next_semi;
      params[Lower(Trim(v.substr(i, end - i)))] = "";
      i = end;
      continue;
    }
    std::string name = Lower(Trim(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    // Inside quotes a semicolon is ordinary text and a backslash makes the next character literal,
    // so the value has to be read character by character instead of cut at the next semicolon.
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      // The closing quote was never found, so the end of the value is unknown. Parameters read
      // before this one stay in the map, and callers have to discard them.
      if (!closed) return false;
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = std::string(Trim(v.substr(i, end - i)));
      i = end;
    }
    // Assignment means that the last of several parameters with the same name wins.
    params[name] = value;
  }
  return true;
}

struct Part {
  Headers headers;
  std::string name;
  // Being set, even to an empty string, is what makes ParseForm treat the part as an upload and
  // not as a plain field.
  std::optional<std::string> filename;
  std::string data;
};

// A multipart/form-data body (CRLF line ends as every client sends them).
// Throws std::invalid_argument for anything malformed.
std::vector<Part> ParseMultipart(std::string_view body, std::string_view boundary) {
  // With an empty boundary the delimiter would be just two dashes, which ordinary content can
  // easily contain at the start of a line.
  if (boundary.empty() || boundary.size() > 70) throw std::invalid_argument("multipart: bad boundary");
  const std::string delim = "--" + std::string(boundary);
  // The CRLF before a delimiter belongs to the delimiter. Searching for it together with the
  // boundary keeps it out of the part's data.
  const std::string inner = "\r\n" + delim;
  std::vector<Part> parts;
  // A delimiter is the boundary followed by "--", blanks or a line end;
  // anything else after it is content that merely starts alike.
  auto is_delim_end = [&](size_t at) {
    return at >= body.size() || body[at] == '-' || body[at] == ' ' || body[at] == '\t' || body[at] == '\r' ||
           body[at] == '\n';
  };
  // Returns the position of the CRLF that starts the delimiter, not of the dashes. A hit that only
  // shares the beginning, such as "--abcd" for boundary "abc", is skipped and the search resumes
  // one byte later.
  auto find_inner = [&](size_t from) {
    for (size_t at = body.find(inner, from); at != std::string_view::npos; at = body.find(inner, at + 1))
      if (is_delim_end(at + inner.size())) return at;
    return std::string_view::npos;
  };
  // The first delimiter is at the start or after a preamble ending in CRLF.
  size_t pos;
  // At the very start of the body there is no CRLF in front of the delimiter, so find_inner would
  // miss it and this case needs its own test.
  if (body.substr(0, delim.size()) == delim && is_delim_end(delim.size())) {
    pos = delim.size();
  } else {
    size_t at = find_inner(0);
    if (at == std::string_view::npos) throw std::invalid_argument("multipart: no boundary");
    pos = at + inner.size();
  }
  // Each round begins with pos just behind a delimiter and reads one part. The only normal way out
  // is the closing "--"; whatever follows it is ignored.
  for (;;) {
    // After a delimiter: "--" ends the body, else optional blanks and CRLF.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw std::invalid_argument("multipart: bad delimiter line");
    pos += 2;
    Part part;
    // Header lines up to an empty line.
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      // Header lines are searched for in the whole remaining body, so a part that ends before its
      // empty line fails here or on a line without a valid name.
      if (eol == std::string_view::npos) throw std::invalid_argument("multipart: unterminated part header");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) throw std::invalid_argument("multipart: bad part header");
      std::string_view name = line.substr(0, colon);
      // A blank in the name also rejects continuation lines: they start with a blank, so they
      // either lack a colon or have that blank in front of it.
      if (name.find_first_of(" \t") != std::string_view::npos)
        throw std::invalid_argument("multipart: bad part header");
      part.headers.Add(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }
    size_t end = find_inner(pos);
    if (end == std::string_view::npos) throw std::invalid_argument("multipart: missing closing boundary");
    // With "abc" followed by CRLF and the delimiter, end points at the CRLF, so the data is
    // exactly "abc". Other line ends within the content are kept unchanged.
    part.data = std::string(body.substr(pos, end - pos));
    pos = end + inner.size();

    auto cd = part.headers.Find("Content-Disposition");
    if (!cd) throw std::invalid_argument("multipart: part without Content-Disposition");
    std::string token;
    std::map<std::string, std::string> params;
    if (!ParseHeaderParams(*cd, token, params) || token != "form-data")
      throw std::invalid_argument("multipart: bad Content-Disposition");
    auto name = params.find("name");
    if (name == params.end()) throw std::invalid_argument("multipart: part without name");
    part.name = name->second;
    if (auto fn = params.find("filename"); fn != params.end()) {
      // Only the base name: a client's folders mean nothing here, and a
      // "../" in a name must not reach code that stores the upload.
      std::string f = fn->second;
      // Both separators count, whatever system the client runs on: "docs/a.txt" and "docs\a.txt"
      // each give "a.txt". A name that ends in a separator becomes empty but still marks an
      // upload.
      size_t slash = f.find_last_of("/\\");
      if (slash != std::string::npos) f = f.substr(slash + 1);
      part.filename = f;
    }
    parts.push_back(std::move(part));
  }
}

// The empty last segment of "/a/" is kept on purpose: it makes "/a" and "/a/" different routes,
// since matching compares the number of segments.
std::vector<std::string> SplitSegments(std::string_view p) {
  // "/a/b" -> {"a","b"}; "/" -> {}; "/a/" -> {"a",""}.
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(p.substr(start));
      break;
    }
    out.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Exactly one slash ends up between the two parts: "/api/" and "/users" give "/api/users". An
// empty rel returns the base unchanged, while "/" adds a trailing slash, so for base "/api" they
// name two different routes.
std::string JoinPaths(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base.empty() ? "/" : base;
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return b + "/" + std::string(rel);
}

}  // namespace

// ---------------------------------------------------------------- Headers

std::string Headers::Get(std::string_view name) const {
  // A missing header and one with an empty value both come back as an empty string; use Find or
  // Has where the difference matters.
  auto v = Find(name);
  return v ? *v : std::string();
}

// With repeated headers the first one added is returned; Values gives them all in the order they
// were added.
std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const { return Find(name).has_value(); }

void Headers::Set(std::string name, std::string value) {
  // All fields of that name go first, whatever their case, so exactly one remains. It is appended
  // at the end and does not keep the old position.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  // The elements are moved about while name is still being compared, so name must not be a view
  // into one of the stored fields.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); }),
                fields_.end());
}

// ---------------------------------------------------------------- decoding

Values ParseQuery(std::string_view raw) {
  Values out;
  size_t start = 0;
  // The end position is included so that the last pair is handled too; start then becomes
  // raw.size() + 1 and the loop stops. An empty query makes one round and adds nothing.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(start, amp - start);
    if (!pair.empty()) {
      // Splitting comes before decoding, so an encoded "&" or "=" stays part of its key or value.
      // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c", and "a" alone gives
      // an empty value.
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace(QueryUnescape(k), QueryUnescape(v));
    }
    start = amp + 1;
  }
  return out;
}

// Unlike query decoding, "+" stays a plus sign and a malformed escape fails the whole path with
// nullopt.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits the target into raw_path, path and raw_query. The path stays available undecoded because
// routing has to tell an encoded slash from a real one. When false is returned, none of the three
// fields has been changed.
bool ParseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.raw_path = r.path = "*";
    r.raw_query.clear();
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && IEquals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      if (slash == std::string_view::npos) {
        t = "/";
      } else {
        t.remove_prefix(slash);
        if (t.front() == '?') return false;
      }
      break;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  // The query is cut off before decoding, so an encoded question mark stays in the path.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  auto path = PathUnescape(raw_path);
  if (!path) return false;
  r.raw_path = std::string(raw_path);
  r.path = std::move(*path);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  return true;
}

// ---------------------------------------------------------------- Context

Context::Context(Request req, HandlersChain chain) : req_(std::move(req)), chain_(std::move(chain)) {}

boost::asio::awaitable<void> Context::Next() {
  // A handler may call Next itself to run the rest of the chain and then do work afterwards. Since
  // index_ is shared, it is already past the end when that handler returns, and the outer loop
  // stops instead of running handlers twice. This is also why ServeHTTP starts it at -1.
  ++index_;
  while (!aborted_ && index_ >= 0 && static_cast<size_t>(index_) < chain_.size()) {
    if (static_cast<size_t>(index_) == handler_index_) {
      // Middleware before this point can refuse a request without its body being read. One that
      // needs the body earlier has to await EnsureBody itself.
      bool ok = co_await EnsureBody();
      if (!ok) co_return;
    }
    // This is a reference into chain_, so the chain must not be replaced while a handler is
    // running or suspended.
    const HandlerFunc& h = chain_[static_cast<size_t>(index_)];
    co_await h(*this);
    ++index_;
  }
}

boost::asio::awaitable<bool> Context::EnsureBody() {
  if (body_read_) co_return true;
  // Set before the await, so the reader is started at most once per request.
  body_read_ = true;
  if (!body_reader) co_return true;
  // A result of 0 means success and a positive one is the HTTP status to answer with. A negative
  // one aborts the chain without writing a response here.
  int status = co_await body_reader(body_limit_);
  if (status == 0) co_return true;
  Abort();
  if (status > 0) {
    // Starting from a fresh Response drops the headers and body that middleware has already set,
    // so the error goes out by itself.
    res_ = Response{};
    String(status, std::to_string(status) + " " + std::string(StatusText(status)));
    res_.headers.Set("Connection", "close");
  }
  co_return false;
}

// Wraps a plain function as a coroutine that never suspends, so h runs on the calling thread and
// holds it until it returns. Handlers that wait on something belong in Blocking.
HandlerFunc Sync(SyncHandlerFunc h) {
  return [h = std::move(h)](Context& c) -> boost::asio::awaitable<void> {
    h(c);
    co_return;
  };
}

HandlerFunc Blocking(SyncHandlerFunc h) {
  return [h = std::move(h)](Context& c) -> boost::asio::awaitable<void> {
    // The job holds only references to the handler and the context, so both must stay alive until
    // the await below has finished.
    auto job = [&h, &c] { h(c); };
    co_await rt::OnWorker(job);
  };
}

// Only sets a flag that Next checks before each handler. The handler that called it runs on to its
// end, and so do outer ones waiting in their own call to Next.
void Context::Abort() { aborted_ = true; }
bool Context::IsAborted() const { return aborted_; }

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void Context::SetParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }

std::optional<std::string> Context::Query(std::string_view key) const {
  Values q = req_.Query();
  auto it = q.find(std::string(key));
  if (it == q.end()) return std::nullopt;
  return it->second;
}

std::string Context::DefaultQuery(std::string_view key, std::string def) const {
  auto v = Query(key);
  // The default applies only when the key is absent; a key that is present with an empty value
  // gives the empty string.
  return v ? *v : def;
}

void Context::ParseForm() {
  // form_ doubles as the "already parsed" mark, and it is set before any parsing so that failures
  // are not retried. The body must therefore have been read before the first form call, or an
  // empty form is cached for the rest of the request.
  if (form_) return;
  form_.emplace();
  std::string token;
  std::map<std::string, std::string> params;
  if (!ParseHeaderParams(req_.headers.Get("Content-Type"), token, params)) {
    if (token == "multipart/form-data") form_error_ = "multipart: bad Content-Type";
    return;
  }
  if (token == "application/x-www-form-urlencoded") {
    *form_ = ParseQuery(req_.body);
    // ParseQuery lets malformed escapes through as text, so the raw body is scanned again to
    // report the first one. The decoded fields are kept in that case; "%zz" stays in its value and
    // is also named in form_error_.
    for (size_t i = req_.body.find('%'); i != std::string::npos; i = req_.body.find('%', i + 1)) {
      if (i + 2 >= req_.body.size() || HexValue(req_.body[i + 1]) < 0 || HexValue(req_.body[i + 2]) < 0) {
        form_error_ = "invalid URL escape \"" + req_.body.substr(i, 3) + "\"";
        break;
      }
    }
  } else if (token == "multipart/form-data") {
    try {
      // Without a boundary parameter the lookup yields an empty string, which ParseMultipart
      // rejects as a bad boundary.
      for (auto& p : ParseMultipart(req_.body, params["boundary"])) {
        if (p.filename) {
          files_.push_back(UploadedFile{p.name, *p.filename, p.headers.Get("Content-Type"), std::move(p.data)});
        } else {
          form_->emplace(p.name, std::move(p.data));
        }
      }
    } catch (const std::invalid_argument& e) {
      // The error text is stored for FormError and FormFile, and no partly filled form is left
      // behind.
      form_->clear();
      files_.clear();
      form_error_ = e.what();
    }
  }
}

std::optional<std::string> Context::FormError() {
  ParseForm();
  if (form_error_.empty()) return std::nullopt;
  return form_error_;
}

std::optional<std::string> Context::PostForm(std::string_view key) {
  // A parse error is not reported here and a field then simply looks absent; call FormError to
  // tell the two apart.
  ParseForm();
  auto it = form_->find(std::string(key));
  if (it == form_->end()) return std::nullopt;
  return it->second;
}

std::optional<UploadedFile> Context::FormFile(std::string_view field) {
  ParseForm();
  // Unlike PostForm this throws on a broken form, so that nullopt only means that no file was sent
  // under this field name.
  if (!form_error_.empty()) throw std::invalid_argument(form_error_);
  for (const auto& f : files_)
    if (f.field == field) return f;
  return std::nullopt;
}

nlohmann::json Context::BindJSON() const {
  // All three failures, empty, too deep and malformed, surface as std::invalid_argument, so a
  // handler needs one catch for bad input.
  if (Trim(req_.body).empty()) throw std::invalid_argument("empty request body");
  // The parser builds whatever it is given, before any login is checked: a
  // megabyte of "[" took some 75 MB. No request of ours nests this deep.
  if (encoding::JSONTooDeep(req_.body, kMaxBodyDepth)) throw std::invalid_argument("invalid JSON: nested too deeply");
  try {
    return nlohmann::json::parse(req_.body);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("invalid JSON: ") + e.what());
  }
}

std::string Context::ClientIP() const {
  const std::string& a = req_.conn.remote_addr;
  if (a.empty()) return "";
  // An IPv6 address has colons of its own and must come in brackets; the text between them is
  // returned. In the other form everything from the last colon on is taken as the port and
  // dropped.
  if (a.front() == '[') {
    size_t close = a.find(']');
    return close == std::string::npos ? a : a.substr(1, close - 1);
  }
  size_t colon = a.rfind(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

void Context::Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  // Gives a pointer to the stored value itself, not a copy; a later Set with the same key changes
  // what it points to.
  return it == values_.end() ? nullptr : &it->second;
}

void Context::Status(int status) {
  res_.status = status;
  res_.written = true;
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  Data(status, "application/json; charset=utf-8", encoding::MarshalJSON(body));
}

void Context::JSON(int status, const nlohmann::json& body) {
  Data(status, "application/json; charset=utf-8", encoding::MarshalJSON(body));
}

void Context::String(int status, std::string body, std::string content_type) {
  Data(status, std::move(content_type), std::move(body));
}

// A later call replaces status, body and Content-Type but leaves other headers alone. It does not
// stop the chain; that takes Abort.
void Context::Data(int status, std::string content_type, std::string body) {
  res_.status = status;
  res_.headers.Set("Content-Type", std::move(content_type));
  res_.body = std::move(body);
  res_.written = true;
}

void Context::AbortWithStatus(int status) {
  Abort();
  Status(status);
}

void Context::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  Abort();
  JSON(status, body);
}

std::shared_ptr<StreamWriter> Context::Stream(int status, std::string content_type) {
  // Without a factory the output is collected in memory, so the same handler also works where no
  // connection exists.
  std::shared_ptr<StreamWriter> w = stream_factory ? stream_factory() : std::make_shared<MemoryStream>();
  res_.status = status;
  res_.headers.Set("Content-Type", std::move(content_type));
  res_.body.clear();
  // The response and the handler share ownership, so the writer stays valid after the handler has
  // returned.
  res_.stream = w;
  res_.written = true;
  return w;
}

// ---------------------------------------------------------------- routing

struct Engine::Route {
  std::string method;  // "" (Any): every method
  std::string pattern;
  // Pattern segments as written, with a leading ":" for a parameter or "*" for the rest of the
  // path.
  std::vector<std::string> segs;
  HandlersChain chain;
  size_t handler_index = 0;  // chain[handler_index] is the route's own handler
  size_t body_limit = kDefaultBodyLimit;
};

RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) {
  // Copies the parent's middleware as it is now. A later Use on the parent does not reach this
  // group.
  HandlersChain mw = middleware_;
  for (auto& h : middleware) mw.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, prefix), std::move(mw), body_limit_);
}

// Applies to routes and subgroups made from now on, since Handle and Group copy the list; call it
// before registering them.
void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  std::string pattern = JoinPaths(base_, path);
  auto segs = SplitSegments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    // The rest-of-path segment takes everything up to the end, so nothing after it could ever
    // match.
    if (!s.empty() && s[0] == '*' && i + 1 != segs.size())
      throw std::invalid_argument("route " + pattern + ": '*' segment must be the last");
    if (!s.empty() && (s[0] == '*' || s[0] == ':') && s.size() == 1)
      throw std::invalid_argument("route " + pattern + ": unnamed parameter");
  }
  // Compares the pattern text, so "/a/:x" and "/a/:y" count as different. For a request that fits
  // both equally, ServeHTTP keeps the one registered first.
  for (const auto& r : engine_->routes_)
    if (r->method == method && r->pattern == pattern)
      throw std::invalid_argument("route registered twice: " + std::string(method) + " " + pattern);
  auto route = std::make_shared<Engine::Route>();
  route->method = std::string(method);
  route->pattern = pattern;
  route->segs = std::move(segs);
  route->chain = middleware_;
  route->body_limit = body_limit_;
  for (auto& h : handlers) route->chain.push_back(std::move(h));
  // The last handler is the route's own. Those before it are middleware of
  // this route alone (authentication, say) and, like a group's, see the
  // head only: a request they refuse never has its body read.
  route->handler_index = route->chain.size() - (handlers.empty() ? 0 : 1);
  engine_->routes_.push_back(std::move(route));
}

// Registered with no method, which every method matches.
void RouterGroup::Any(std::string_view path, HandlerFunc h) { Handle("", path, {std::move(h)}); }

Engine::Engine() : RouterGroup(this, "/", {}) {}

// Replaces any earlier not-found handler; it does not add to it.
void Engine::NoRoute(HandlerFunc h) { no_route_ = {std::move(h)}; }

// Reads the route list without a lock, so registration has to be complete before requests are
// served concurrently.
boost::asio::awaitable<void> Engine::ServeHTTP(Context& c) const {
  const Request& req = c.req();
  // Segments are compared decoded, one by one, so an encoded '/' inside a
  // segment stays part of it.
  std::vector<std::string> raw = SplitSegments(req.raw_path.empty() ? req.path : req.raw_path);
  std::vector<std::string> segs;
  bool decodable = true;
  for (const auto& s : raw) {
    // Without raw_path the segments come from the already decoded path and must not be decoded
    // again, or a literal percent sign would be misread.
    auto d = req.raw_path.empty() ? std::optional<std::string>(s) : PathUnescape(s);
    if (!d) {
      decodable = false;
      break;
    }
    segs.push_back(std::move(*d));
  }

  const Route* best = nullptr;
  std::vector<int> best_rank;
  if (decodable) {
    for (const auto& r : routes_) {
      if (!r->method.empty() && r->method != req.method) continue;
      std::vector<int> rank;
      bool ok = true;
      size_t i = 0;
      for (; i < r->segs.size(); ++i) {
        const std::string& p = r->segs[i];
        if (!p.empty() && p[0] == '*') {
          ok = i < segs.size();
          rank.push_back(2);
          break;
        }
        if (i >= segs.size()) {
          ok = false;
          break;
        }
        if (!p.empty() && p[0] == ':') {
          if (segs[i].empty()) {  // a parameter is never empty
            ok = false;
            break;
          }
          rank.push_back(1);
        } else if (p == segs[i]) {
          rank.push_back(0);
        } else {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      bool wildcard = !rank.empty() && rank.back() == 2;
      // The loop only notices requests that are too short. A request with more segments than the
      // pattern is ruled out here, unless the pattern takes the rest.
      if (!wildcard && segs.size() != r->segs.size()) continue;
      // Of two equal matches, a route of the request's own method wins
      // over one of any method.
      if (!best || rank < best_rank || (rank == best_rank && best->method.empty() && !r->method.empty())) {
        best = r.get();
        best_rank = std::move(rank);
      }
    }
  }

  HandlersChain chain;
  if (best) {
    for (size_t i = 0; i < best->segs.size(); ++i) {
      const std::string& p = best->segs[i];
      if (!p.empty() && p[0] == ':') {
        c.SetParam(p.substr(1), segs[i]);
      } else if (!p.empty() && p[0] == '*') {
        std::string rest;
        for (size_t j = i; j < raw.size(); ++j) rest += "/" + raw[j];
        auto d = req.raw_path.empty() ? std::optional<std::string>(rest) : PathUnescape(rest);
        c.SetParam(p.substr(1), d.value_or(rest));
      }
    }
    chain = best->chain;
    c.handler_index_ = best->handler_index;
    c.body_limit_ = best->body_limit;
  } else {
    chain = Global();
    // The not-found handler has no use for a body: it is never read.
    c.handler_index_ = SIZE_MAX;
    for (const auto& h : no_route_) chain.push_back(h);
    // Set without marking the response as written, so it is the default answer that the handlers
    // of this chain may still override.
    c.res().status = 404;
  }
  c.chain_ = std::move(chain);
  c.index_ = -1;
  co_await c.Next();
}

// Runs one request without a network connection. The target is parsed only if no path is given,
// and one that cannot be parsed gets a bare 400 without any middleware being run.
Response Engine::Serve(Request req) const {
  if (req.path.empty() && req.raw_path.empty()) {
    if (!ParseTarget(req)) {
      Response bad;
      bad.status = 400;
      return bad;
    }
  }
  Context c(std::move(req), {});
  rt::RunSync(ServeHTTP(c));
  return std::move(c.res());
}

// ---------------------------------------------------------------- static files

namespace {

std::string_view ContentTypeFor(const std::filesystem::path& p) {
  static const std::map<std::string, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  // The extension includes its dot and is lowered first, so "A.PNG" is found as ".png". Files
  // without a known extension are sent as plain bytes.
  auto it = kTypes.find(Lower(p.extension().string()));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Compares whole path components, not text, so "/srv/www2" is not below "/srv/www". Both paths
// must already be resolved, since links and ".." are not followed here.
bool Below(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin(), x = p.begin();
  for (; r != root.end(); ++r, ++x) {
    if (r->empty()) continue;  // trailing separator of root
    if (x == p.end() || *r != *x) return false;
  }
  return true;
}

}  // namespace

// Returns false without touching the response whenever the file cannot be served, so the caller
// can go on to another answer.
bool ServeStaticFile(Context& c, const std::string& root) {
  namespace fs = std::filesystem;
  const Request& req = c.req();
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string path = req.path;
  if (path.empty() && !req.raw_path.empty()) {
    auto d = PathUnescape(req.raw_path);
    if (!d) return false;
    path = *d;
  }
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
      path.find('\\') != std::string::npos)
    return false;
  for (const auto& seg : SplitSegments(path))
    if (seg == "..") return false;

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  // The leading slash is removed because joining an absolute path would replace the base.
  // Resolving follows symbolic links, so the Below test sees the real place, and a link that leads
  // out of the root is refused.
  fs::path target = fs::weakly_canonical(base / fs::path(path.substr(1)), ec);
  if (ec || !Below(base, target)) return false;
  fs::file_status st = fs::status(target, ec);
  if (ec) return false;
  if (fs::is_directory(st)) {
    // The index file may itself be a link, so it is resolved and tested again. A directory without
    // one counts as not found, and no listing is made.
    target = fs::weakly_canonical(target / "index.html", ec);
    if (ec || !Below(base, target)) return false;
    st = fs::status(target, ec);
    if (ec) return false;
  }
  if (!fs::is_regular_file(st)) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  // Inserting an empty buffer sets the fail bit on data, so the input stream is tested instead; an
  // empty file is thus still served with 200. The whole file is held in memory.
  if (in.bad()) return false;
  c.Data(200, std::string(ContentTypeFor(target)), data.str());
  return true;
}

// ---------------------------------------------------------------- MemoryStream

bool MemoryStream::Send(std::string bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  data_ += bytes;
  return true;
}

void MemoryStream::Close() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the list out under the lock means that each callback runs once, even if several
    // threads close at the same time. They run after the lock is released, so a callback may use
    // the stream, for example call Data.
    fns.swap(on_close_);
  }
  for (auto& f : fns) f();
}

bool MemoryStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void MemoryStream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  // The stream was already closed, so the callback runs at once on the caller's thread, again
  // without the lock held.
  fn();
}

std::string MemoryStream::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

void MemoryStream::Abort() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before closing so that the callbacks already see Aborted() as true. After a normal close
    // the early return leaves the flag false.
    aborted_ = true;
  }
  Close();
}

bool MemoryStream::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

// The default never waits and ignores the size; it only reports whether the stream is still open.
boost::asio::awaitable<bool> StreamWriter::Drained(size_t) { co_return !Closed(); }

// ---------------------------------------------------------------- status text

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give an empty text, so the message built in EnsureBody would then be the
    // number and a blank.
    default: return "";
  }
}

}  // namespace web
