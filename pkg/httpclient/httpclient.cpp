#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace httpclient {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything one exchange needs inside the libcurl callbacks.
struct Transfer {
  const Request* req = nullptr;
  bool streaming = false;
  const std::function<void(int, const HeaderList&)>* on_headers = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  const std::atomic<bool>* cancel = nullptr;

  int status = 0;
  HeaderList headers;
  std::string body;
  bool headers_done = false;      // the final response's header block is complete
  bool headers_delivered = false;
  bool stopped = false;           // on_data asked to stop
  bool cancelled = false;
  std::exception_ptr failure;     // a callback threw; rethrown once curl is out of the way

  void DeliverHeaders() {
    if (headers_delivered) return;
    headers_delivered = true;
    if (on_headers != nullptr && *on_headers) (*on_headers)(status, headers);
  }
};

// Whether libcurl will go on to another response after this one.
bool IsInterim(const Transfer& t) {
  if (t.status < 200) return true;
  if (t.req->follow_redirects && t.status >= 300 && t.status < 400) {
    for (const auto& [k, v] : t.headers) {
      if (EqualFold(k, "Location")) return true;
    }
  }
  return false;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after 1xx or a followed redirect): only the
      // last one's headers are reported.
      t->headers.clear();
      t->headers_done = false;
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        int v = 0;
        bool digits = code.size() == 3;
        for (char c : code) {
          if (c < '0' || c > '9') digits = false;
          v = v * 10 + (c - '0');
        }
        if (digits) t->status = v;
      }
      return len;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      t->headers_done = true;
      if (t->streaming && !IsInterim(*t)) t->DeliverHeaders();
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // Obsolete line folding: continues the previous value.
      t->headers.back().second += ' ';
      t->headers.back().second += trimmed;
      return len;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers.emplace_back(std::string(Trim(trimmed.substr(0, colon))), std::string(Trim(trimmed.substr(colon + 1))));
    return len;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    if (!t->streaming) {
      t->body.append(data, len);
      return len;
    }
    t->DeliverHeaders();
    if (len == 0) return 0;
    if (*t->on_data && !(*t->on_data)(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

Error::Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Error::kTls;
    default:
      return Error::kOther;
  }
}

// Query strings carry session ids; libcurl's messages may quote the URL.
std::string ScrubQuery(std::string msg, const std::string& url) {
  size_t q = url.find('?');
  if (q != std::string::npos) {
    std::string query = url.substr(q + 1);
    size_t hash = query.find('#');
    if (hash != std::string::npos) query.resize(hash);
    if (!query.empty()) {
      for (size_t at = msg.find(query); at != std::string::npos; at = msg.find(query, at)) msg.erase(at, query.size());
    }
  }
  size_t cut = msg.find('?');
  if (cut != std::string::npos) msg.resize(cut);
  while (!msg.empty() && (msg.back() == ' ' || msg.back() == '\n')) msg.pop_back();
  return msg;
}

Error MakeError(CURLcode code, const char* errbuf, const Request& req) {
  Error e;
  e.kind = KindOf(code);
  std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  e.message = ScrubQuery(std::move(msg), req.url);
  if (e.message.empty()) e.message = curl_easy_strerror(code);
  return e;
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Drives the transfer through a private multi handle so a cancellation is
// seen within one poll interval even while the peer is silent.
CURLcode PerformCancellable(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (t.cancel->load()) {
      t.cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

Result Run(const Request& req, Transfer& t) {
  GlobalInit();
  Result out;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !ValidHeaderText(k) || k.find(':') != std::string::npos || !ValidHeaderText(v)) {
      out.error = Error{Error::kOther, "invalid request header " + (ValidHeaderText(k) ? k : std::string("name"))};
      return out;
    }
  }
  if (!ValidHeaderText(req.method) || req.method.find(' ') != std::string::npos || req.method.empty()) {
    out.error = Error{Error::kOther, "invalid request method"};
    return out;
  }

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    out.error = Error{Error::kOther, "cannot create a transfer"};
    return out;
  }
  CURL* c = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The URL may come from settings; other schemes (file, ftp, ...) would let
  // it reach things this client is not meant for.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!req.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  // Method and body.
  const std::string& m = req.method;
  bool with_body = m == "POST" || m == "PUT" || m == "PATCH" || (m == "DELETE" && !req.body.empty());
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" && m != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (with_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  // Headers exactly as given: libcurl's own Content-Type guess for bodies
  // and its Expect: 100-continue (a stall against servers that ignore it)
  // are switched off unless the caller sets them.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head != nullptr && head != list.get()) {
      (void)list.release();  // null: the first append makes the list
      list.reset(head);
    }
  };
  bool has_type = false, has_expect = false;
  for (const auto& [k, v] : req.headers) {
    has_type = has_type || EqualFold(k, "Content-Type");
    has_expect = has_expect || EqualFold(k, "Expect");
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (with_body && !has_type) add("Content-Type:");
  if (!has_expect) add("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  // TLS.
  const TlsOptions& tls = req.tls;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.verify_host ? 2L : 0L);
  if (!tls.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // The blob replaces the bundle file; the hashed directory must go too.
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (tls.partial_chain) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  } else {
    // libcurl accepts partial chains by default; trusting a mere
    // intermediate or leaf of ca_pem must be asked for.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  }
  if (!tls.client_cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.client_key_pem.empty()) {
    curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Callbacks.
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (t.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode code = t.cancel != nullptr ? PerformCancellable(c, t) : curl_easy_perform(c);
  if (t.failure) std::rethrow_exception(t.failure);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) t.status = static_cast<int>(status);

  bool ended_by_us = (code == CURLE_WRITE_ERROR && t.stopped) || (code == CURLE_ABORTED_BY_CALLBACK && t.cancelled);
  if (code != CURLE_OK && !ended_by_us) {
    out.error = MakeError(code, errbuf, req);
    return out;
  }
  if (t.status == 0) {
    // Cancelled before any response arrived: nothing to report but that.
    out.error = Error{Error::kOther, t.cancelled ? "request cancelled" : "no response"};
    return out;
  }
  if (t.streaming) t.DeliverHeaders();
  Response r;
  r.status = t.status;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  out.response = std::move(r);
  return out;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result Do(const Request& req) {
  Transfer t;
  t.req = &req;
  return Run(req, t);
}

Result DoStream(const Request& req, const std::function<void(int status, const HeaderList& headers)>& on_headers,
                const std::function<bool(std::string_view chunk)>& on_data, const std::atomic<bool>* cancel) {
  Transfer t;
  t.req = &req;
  t.streaming = true;
  t.on_headers = &on_headers;
  t.on_data = &on_data;
  t.cancel = cancel;
  return Run(req, t);
}

}  // namespace httpclient
