#include "service/zuveve/injector.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/logentry.h"
#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <openssl/evp.h>

#include <random>
#include <stdexcept>

namespace zuveve {

namespace {

std::chrono::milliseconds RandomPause() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::chrono::seconds(std::uniform_int_distribution<int>(3, 4)(gen));
}

// Names the credential a request was made with without carrying the key:
// MCP sessions are bound to it.
// Computed for every MCP request: the digest is fetched from the provider
// once (EVP_sha256() would look it up on each use).
std::string Identity(const std::string& key, bool byName) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string input = (byName ? "name:" : "secret:") + key;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (sha256 == nullptr || EVP_Digest(input.data(), input.size(), md, &len, sha256, nullptr) != 1) {
    throw std::runtime_error("sha256 digest failed");
  }
  return encoding::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

[[noreturn]] void Unauthenticated(const std::string& message) {
  throw mcperror::NewMcpUnauthenticated(nullptr, message);
}

class Injector {
 public:
  explicit Injector(InjectorDeps deps) : d_(std::move(deps)) {
    if (!d_.pause) d_.pause = RandomPause;
  }

  boost::asio::awaitable<void> operator()(web::Context& c) const {
    std::string addr = ClientAddress(c.req().conn.remote_addr);
    c.Set(zuvevemodels::contextRemoteAddr, addr);
    try {
      co_await Authenticate(c);
      co_await c.Next();
    } catch (const mcperror::McpUnauthenticated& e) {
      Refuse(c, addr, e.Message());
    } catch (const boost::system::system_error& e) {
      // The connection went away while a reply was awaited: nothing to say.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      InternalError(c, e.what());
    } catch (const std::exception& e) {
      InternalError(c, e.what());
    } catch (...) {
      InternalError(c, "unknown exception");
    }
  }

 private:
  boost::asio::awaitable<void> Authenticate(web::Context& c) const {
    const web::Request& req = c.req();
    std::string header = req.headers.Get("Authorization");
    std::string key;
    bool byName = false;
    tesselmodels::UserPermissions found;
    if (!header.empty()) {
      // The first seven characters are a scheme prefix ("Bearer ") and are
      // not looked at. A header decides alone: a certificate sent with it
      // is ignored.
      if (header.size() < 7) Unauthenticated("no authentication info in request: code 1");
      key = header.substr(7);
      if (key.empty()) Unauthenticated("no authentication info in request: code 1");
      found = co_await Lookup(key, false);
      if (found.err) Unauthenticated("no authentication info in request: code 1");
    } else {
      if (!req.conn.tls || req.conn.peer_cert_der.empty()) Unauthenticated("no authentication found in request");
      auto pool = d_.caPool ? d_.caPool->Get() : nullptr;
      if (!pool) Unauthenticated("invalid client certificate");
      if (auto err = pool->VerifyClient(req.conn.peer_cert_der, req.conn.peer_chain_der)) {
        Log().Debugf("client certificate refused: {}", err->Message());
        Unauthenticated("invalid client certificate");
      }
      key = CertPool::CommonName(req.conn.peer_cert_der);
      byName = true;
      if (key.empty()) Unauthenticated("no authentication info in request: code 2");
      found = co_await Lookup(key, true);
      if (found.err) Unauthenticated("no authentication info in request: code 2");
      // The name may have belonged to a credential deleted since: its
      // certificate still verifies, but only the one issued for the
      // credential that holds the name now is taken.
      if (found.certificate && *found.certificate != req.conn.peer_cert_der) {
        Log().Debugf("client certificate refused: not the one issued for {}", key);
        Unauthenticated("invalid client certificate");
      }
    }
    c.Set(zuvevemodels::contextUsername, found.user);
    c.Set(zuvevemodels::contextPermissions, zuvevemodels::Permissions(found.permissions));
    c.Set(zuvevemodels::contextCrednetialName, found.description);
    c.Set(zuvevemodels::contextIdentity, Identity(key, byName));
    // Coalesced and written in the background: a failed stamp is ignored.
    (void)d_.adapter->UpdateLastUsedAt(key, byName, std::chrono::system_clock::now());
    bool admin = co_await IsAdminGroup(d_.nas.get(), found.user);
    c.Set(zuvevemodels::contextIsAdminGroup, admin);
  }

  boost::asio::awaitable<tesselmodels::UserPermissions> Lookup(const std::string& key, bool byName) const {
    if (std::optional<tesselmodels::UserPermissions> known = d_.adapter->KnownUserPermissions(key, byName)) {
      co_return std::move(*known);
    }
    auto job = [this, &key, byName] { return d_.adapter->GetUserPermissions(key, byName); };
    co_return co_await rt::OnWorker(job);
  }

  void Refuse(web::Context& c, const std::string& addr, const std::string& why) const {
    Log().With("error", why).Warnf("User not authenticated or username not found in context: {}", addr);
    if (d_.blacklist && d_.blacklist->CountFailure(addr) == BlackLimiter::Count::kListed && d_.onBlacklisted) {
      d_.onBlacklisted(addr);
    }
    Reply(c, 401, std::string(kCredentialNotValidBody));
    c.DelayResponse(d_.pause());
  }

  void InternalError(web::Context& c, const std::string& what) const {
    Log().Errorf("Panic recovered in tesselInjector: {}\n{}", what, tlog::StackText());
    Reply(c, 500, std::string(kInjectorInternalErrorBody));
  }

  // Replaces whatever the chain had written (a stream it opened is ended by
  // the server).
  static void Reply(web::Context& c, int status, std::string body) {
    c.res() = web::Response{};
    c.String(status, std::move(body), "text/plain; charset=utf-8");
    c.Abort();
  }

  InjectorDeps d_;
};

}  // namespace

web::HandlerFunc tesselInjector(InjectorDeps deps) {
  auto injector = std::make_shared<const Injector>(std::move(deps));
  return [injector](web::Context& c) -> boost::asio::awaitable<void> { co_await (*injector)(c); };
}

boost::asio::awaitable<bool> IsAdminGroup(nasservice::NasRequestProvider* nas, std::string username) {
  if (!nas || username.empty()) co_return false;
  if (std::optional<bool> known = nas->KnownAdmin(username)) co_return *known;
  const uint64_t epoch = nas->AdminEpoch();
  std::optional<nasservice::NasRequest> r;
  nasservice::NasReply reply;
  // A session the NAS forgot (it restarted) is refused and replaced: the
  // check asks once more with the new one, or an administrator would be
  // told the tool is for administrators only.
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = co_await nas->R(username);
    if (!r) {
      Log().Warnf("administrator check of {}: no NAS session", username);
      co_return false;
    }
    reply = co_await r->PostForm("/cgi-bin/authLogin.cgi", encoding::KeyValues{});
    if (!reply.refused) break;
  }
  // A failed check counts as "not an administrator" for this request only;
  // it is never kept, and it is logged: otherwise the tools would silently
  // vanish for an administrator while the NAS has trouble.
  if (!reply.ok() || reply.status != 200 || !reply.data.is_object()) {
    Log().Warnf("administrator check of {} failed: {}", username,
                reply.error ? reply.error->Message() : "status " + std::to_string(reply.status));
    co_return false;
  }
  auto root = reply.data.find("VeltraDocRoot");
  if (root == reply.data.end() || !root->is_object()) {
    Log().Warnf("administrator check of {}: unreadable answer", username);
    co_return false;
  }
  auto isAdmin = root->find("isAdmin");
  mcpmodels::AnyBool flag;
  if (isAdmin == root->end() || !isAdmin->is_string() || flag.DecodeXML(isAdmin->get<std::string>())) {
    Log().Warnf("administrator check of {}: no readable isAdmin", username);
    co_return false;
  }
  nas->KeepAdmin(username, r->SID(), epoch, flag.Value());
  co_return flag.Value();
}

}  // namespace zuveve
