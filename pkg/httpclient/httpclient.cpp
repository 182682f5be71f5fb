#include "pkg/httpclient/httpclient.h"

#include "pkg/httpclient/async.h"
#include "pkg/runtime/runtime.h"
#include "pkg/x509/x509.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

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
  bool too_large = false;         // the body passed req->max_body_bytes
  bool once = false;              // the request must not be sent twice (see OnPrerequest)
  int sends = 0;                  // times libcurl was about to send the request
  bool answered = false;          // a status line came back
  bool not_repeated = false;      // OnPrerequest stopped a second send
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
      t->answered = true;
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
      if (t->req->max_body_bytes != 0 && t->body.size() + len > t->req->max_body_bytes) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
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

// libcurl sends a request again on a fresh connection when a kept one died
// before any reply came. Whether the peer had acted on it cannot be known:
// a request whose method is not idempotent is not sent twice, the exchange
// fails instead. (A redirect that is followed comes after a reply.)
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->once && t->sends++ > 0 && !t->answered) {
    t->not_repeated = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// What a server certificate that the first certificate of ca_pem issued must
// carry (TlsOptions::issued_leaf_name); the SSL_CTX owns it.
struct LeafRule {
  std::string name;
  X509* issuer = nullptr;
  ~LeafRule() { X509_free(issuer); }
};

int LeafRuleSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<LeafRule*>(p);
      });
  return slot;
}

// Whether `cert` is one of the trusted certificates themselves.
bool Trusted(X509_STORE* store, X509* cert) {
  if (store == nullptr || cert == nullptr) return false;
  bool found = false;
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; !found && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    found = c != nullptr && X509_cmp(c, cert) == 0;
  }
  X509_STORE_unlock(store);
  return found;
}

// After the chain check: a server certificate that the rule's issuer signed
// (and that is not trusted itself) must carry the rule's name. Chains
// through other trusted certificates are not concerned.
int CheckIssuedLeaf(int ok, X509_STORE_CTX* store) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* rule =
      ssl == nullptr ? nullptr : static_cast<const LeafRule*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), LeafRuleSlot()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  if (rule == nullptr || chain == nullptr || sk_X509_num(chain) < 2) return ok;
  X509* leaf = sk_X509_value(chain, 0);
  if (X509_cmp(sk_X509_value(chain, 1), rule->issuer) != 0) return ok;
  if (x509::CommonName(X509_get_subject_name(leaf)) == rule->name || Trusted(X509_STORE_CTX_get0_store(store), leaf)) {
    return ok;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* options) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) return CURLE_SSL_CERTPROBLEM;
  const auto* tls = static_cast<const TlsOptions*>(options);
  if (tls == nullptr || tls->issued_leaf_name.empty()) return CURLE_OK;
  auto rule = std::make_unique<LeafRule>();
  rule->name = tls->issued_leaf_name;
  BIO* bio = BIO_new_mem_buf(tls->ca_pem.data(), static_cast<int>(tls->ca_pem.size()));
  if (bio != nullptr) rule->issuer = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (rule->issuer == nullptr || SSL_CTX_set_ex_data(ctx, LeafRuleSlot(), rule.get()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  (void)rule.release();
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), CheckIssuedLeaf);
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

// libcurl opens its sockets without close-on-exec; the programs the daemon
// starts must not hold our connections.
int CloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

// Validates the request and sets every option of the transfer on c. An
// error means nothing may be sent.
std::optional<Error> Prepare(CURL* c, const Request& req, Transfer& t, char* errbuf,
                             std::unique_ptr<curl_slist, SlistDeleter>& list) {
  GlobalInit();
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !ValidHeaderText(k) || k.find(':') != std::string::npos || !ValidHeaderText(v)) {
      return Error{Error::kOther, "invalid request header " + (ValidHeaderText(k) ? k : std::string("name"))};
    }
  }
  if (!ValidHeaderText(req.method) || req.method.find(' ') != std::string::npos || req.method.empty()) {
    return Error{Error::kOther, "invalid request method"};
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &CloseOnExec);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The URL may come from settings; other schemes (file, ftp, ...) would let
  // it reach things this client is not meant for.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!req.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.c_str());
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.timeout.count() == 0 && req.unix_socket.empty() && req.keepalive_idle.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req.keepalive_idle.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(req.keepalive_idle.count()));
  }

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
  t.once = m == "POST" || m == "PATCH";
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (with_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  // Headers exactly as given: libcurl's own Content-Type guess for bodies
  // and its Expect: 100-continue (a stall against servers that ignore it)
  // are switched off unless the caller sets them.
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
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls);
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
  return std::nullopt;
}

// The outcome of a transfer that libcurl has finished with `code`.
Result Finish(CURL* c, CURLcode code, const Request& req, Transfer& t, const char* errbuf) {
  Result out;
  if (t.failure) std::rethrow_exception(t.failure);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) t.status = static_cast<int>(status);

  if (t.too_large) {
    out.error = Error{Error::kTooLarge, "reply larger than " + std::to_string(req.max_body_bytes) + " bytes"};
    return out;
  }
  if (t.not_repeated) {
    out.error = Error{Error::kOther, "connection closed before any reply; the request is not sent again"};
    return out;
  }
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

Result Run(const Request& req, Transfer& t) {
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return Result{std::nullopt, Error{Error::kOther, "cannot create a transfer"}};
  CURL* c = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> list;
  if (auto err = Prepare(c, req, t, errbuf, list)) return Result{std::nullopt, std::move(err)};
  if (req.keep) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(req.keep->Handle()));
  CURLcode code = t.cancel != nullptr ? PerformCancellable(c, t) : curl_easy_perform(c);
  return Finish(c, code, req, t, errbuf);
}

}  // namespace

struct Connections::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

Connections::Connections() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) throw std::bad_alloc();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// Every exchange that used the share holds a reference to it through its
// request, so none is in flight here.
Connections::~Connections() { curl_share_cleanup(impl_->share); }

void* Connections::Handle() const { return impl_->share; }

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

// ---------------------------------------------------------------- asynchronous

namespace httpclient {

namespace {

namespace asio = boost::asio;

// One exchange in flight on the shared multi handle.
struct Job {
  Request req;
  Transfer t;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::function<void(Result)> done;  // posts to the awaiting coroutine
  bool finished = false;
};

// The multi handle and the sockets libcurl asks us to watch, all on one
// strand of the shared io_context: libcurl's multi handle is not
// thread-safe, and its callbacks run inside our calls.
class Multi {
 public:
  static Multi& Get() {
    static Multi* m = new Multi();  // lives as long as the process
    return *m;
  }

  void Add(std::shared_ptr<Job> job) {
    asio::post(strand_, [this, job = std::move(job)]() mutable { AddNow(std::move(job)); });
  }
  void Cancel(std::shared_ptr<Job> job) {
    asio::post(strand_, [this, job = std::move(job)] {
      if (job->finished) return;
      curl_multi_remove_handle(multi_, job->easy.get());
      jobs_.erase(job->easy.get());
      job->t.cancelled = true;
      Complete(*job, Result{std::nullopt, Error{Error::kOther, "request cancelled"}});
      RunDue();
    });
  }
  size_t InFlight() const { return in_flight_.load(); }

 private:
  struct Sock {
    explicit Sock(asio::strand<asio::io_context::executor_type> ex, int fd) : desc(ex, fd) {}
    asio::posix::stream_descriptor desc;
    int what = 0;           // CURL_POLL_IN/OUT/INOUT wanted now
    bool reading = false;   // a read wait is pending
    bool writing = false;
    unsigned gen = 0;       // waits armed before the last cancel are stale
    bool removed = false;
  };

  Multi() : strand_(asio::make_strand(rt::Io())), timer_(strand_) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for reuse, across all addresses.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
  }

  void AddNow(std::shared_ptr<Job> job) {
    CURL* e = job->easy.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, job.get());
    jobs_[e] = job;
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      jobs_.erase(e);
      Complete(*job, Result{std::nullopt, Error{Error::kOther, "cannot start a transfer"}});
    }
    RunDue();
  }

  void Complete(Job& job, Result r) {
    if (job.finished) return;
    job.finished = true;
    --in_flight_;
    auto done = std::move(job.done);
    done(std::move(r));
  }

  void CheckDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = jobs_.find(e);
      curl_multi_remove_handle(multi_, e);
      if (it == jobs_.end()) continue;
      std::shared_ptr<Job> job = std::move(it->second);
      jobs_.erase(it);
      Result r;
      try {
        r = Finish(e, code, job->req, job->t, job->errbuf);
      } catch (const std::exception& ex) {
        r = Result{std::nullopt, Error{Error::kOther, ex.what()}};
      }
      Complete(*job, std::move(r));
    }
  }

  void Action(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, ev, &running);
    CheckDone();
    RunDue();
  }

  // Runs the action libcurl asked for "now" during our last call into it
  // (it may not be called from inside its own callbacks). When it keeps
  // asking, the rest waits behind other work on the io_context.
  void RunDue() {
    for (int i = 0; timeout_now_ && i < 4; ++i) {
      timeout_now_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      CheckDone();
    }
    if (timeout_now_ && !timeout_posted_) {
      timeout_posted_ = true;
      asio::post(strand_, [this] {
        timeout_posted_ = false;
        RunDue();
      });
    }
  }

  void Arm(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
    const unsigned gen = s->gen;
    if ((s->what & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, s, fd, gen](const boost::system::error_code& ec) {
                           if (s->removed || gen != s->gen) return;
                           s->reading = false;
                           if (ec) return;
                           Action(fd, CURL_CSELECT_IN);
                           if (!s->removed) Arm(s, fd);
                         });
    }
    if ((s->what & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, s, fd, gen](const boost::system::error_code& ec) {
                           if (s->removed || gen != s->gen) return;
                           s->writing = false;
                           if (ec) return;
                           Action(fd, CURL_CSELECT_OUT);
                           if (!s->removed) Arm(s, fd);
                         });
    }
  }

  static void CancelWaits(Sock& s) {
    ++s.gen;
    s.reading = s.writing = false;
    boost::system::error_code ec;
    s.desc.cancel(ec);
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    auto it = self->socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->socks_.end()) {
        it->second->removed = true;
        CancelWaits(*it->second);
        // libcurl closes the descriptor itself.
        (void)it->second->desc.release();
        self->socks_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == self->socks_.end()) {
      s = std::make_shared<Sock>(self->strand_, fd);
      self->socks_.emplace(fd, s);
    } else {
      s = it->second;
    }
    // A wait no longer wanted is cancelled (with the other one, which is
    // armed again below).
    if ((!(what & CURL_POLL_IN) && s->reading) || (!(what & CURL_POLL_OUT) && s->writing)) CancelWaits(*s);
    s->what = what;
    self->Arm(s, fd);
    return 0;
  }

  // libcurl moves its one timer several times per transfer, mostly to "now"
  // or to a later time. Each move of an armed timer reprograms the
  // reactor's timer (a system call), so: "now" runs as soon as libcurl has
  // returned (RunDue); a later time only records when the action is due,
  // and the timer already armed for an earlier time re-arms itself when it
  // finds nothing due yet; only an earlier time re-arms it at once. An
  // action that finds nothing due is harmless to libcurl, but none runs
  // before its time. libcurl calls this only inside our calls into it.
  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    self->timeout_now_ = timeout_ms == 0;
    if (timeout_ms <= 0) {
      self->due_ = SteadyClock::time_point::max();
      return 0;
    }
    self->due_ = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    if (!self->timer_armed_ || self->timer_.expiry() > self->due_) self->ArmTimer();
    return 0;
  }

  void ArmTimer() {
    timer_armed_ = true;
    timer_.expires_at(due_);  // a wait armed before ends with operation_aborted
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      timer_armed_ = false;
      if (due_ == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() < due_) {
        ArmTimer();
        return;
      }
      due_ = SteadyClock::time_point::max();
      Action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  friend boost::asio::awaitable<Result> httpclient::DoAsync(Request req);

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  // The timer's state (see OnTimer); used on the strand only.
  using SteadyClock = asio::steady_timer::clock_type;
  SteadyClock::time_point due_ = SteadyClock::time_point::max();
  bool timer_armed_ = false;
  bool timeout_now_ = false;     // libcurl asked for its action now
  bool timeout_posted_ = false;  // a RunDue is posted
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::map<CURL*, std::shared_ptr<Job>> jobs_;
  std::atomic<size_t> in_flight_{0};

 public:
  void CountStart() { ++in_flight_; }
};

}  // namespace

boost::asio::awaitable<Result> DoAsync(Request req) {
  auto job = std::make_shared<Job>();
  job->req = std::move(req);
  job->easy.reset(curl_easy_init());
  if (!job->easy) co_return Result{std::nullopt, Error{Error::kOther, "cannot create a transfer"}};
  if (auto err = Prepare(job->easy.get(), job->req, job->t, job->errbuf, job->headers)) {
    co_return Result{std::nullopt, std::move(err)};
  }
  job->t.req = &job->req;
  Multi& multi = Multi::Get();
  auto initiate = [&multi, job](auto handler) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Job> weak = job;
      slot.assign([&multi, weak](asio::cancellation_type) {
        if (auto j = weak.lock()) multi.Cancel(j);
      });
    }
    auto h = std::make_shared<H>(std::move(handler));
    job->done = [h](Result r) {
      auto handler = std::move(*h);
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
    };
    multi.CountStart();
    multi.Add(job);
  };
  Result r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(initiate, asio::use_awaitable);
  co_return r;
}

size_t AsyncInFlight() { return Multi::Get().InFlight(); }

}  // namespace httpclient
