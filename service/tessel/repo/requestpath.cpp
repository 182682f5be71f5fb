#include "service/tessel/repo/requestpath.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <boost/asio/post.hpp>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace repo {

using tesselmodels::Time;
using tesselmodels::UserPermissions;

struct RequestPathRepo::Shared {
  using Credential = std::pair<bool, std::string>;  // byName, key

  std::shared_ptr<tesselmodels::Repository> store;
  Post post;
  IssuedCertificate issued;

  std::mutex mu;
  uint64_t generation = 0;                              // guarded by mu
  std::unordered_map<std::string, UserPermissions> known;  // guarded by mu; read at `generation`
  std::map<Credential, Time> pending;                   // guarded by mu
  std::map<Credential, Time> written;                   // guarded by mu
  bool scheduled = false;                               // guarded by mu

  // One writer at a time, so that a flush returns only after a background
  // batch that was already under way has been written too.
  std::mutex write_mu;

  static std::string CacheKey(const std::string& key, bool byName) { return (byName ? "n:" : "s:") + key; }

  // After a credential write: nothing read before it may answer again.
  void Moved() {
    std::lock_guard lock(mu);
    ++generation;
    known.clear();
    // A credential made anew under an old key starts without a stamp.
    written.clear();
  }

  void WritePending() {
    std::lock_guard writing(write_mu);
    std::map<Credential, Time> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(pending);
      scheduled = false;
    }
    for (const auto& [cred, t] : batch) {
      if (auto err = store->UpdateLastUsedAt(cred.second, cred.first, t)) {
        tlog::With("origin", "tesselrepo").With("error", err->Message()).Warn("last use not stored");
        continue;
      }
      std::lock_guard lock(mu);
      Time& w = written[cred];
      if (w < t) w = t;
    }
  }
};

RequestPathRepo::RequestPathRepo(std::unique_ptr<tesselmodels::Repository> store, Post post,
                                 IssuedCertificate issued)
    : s_(std::make_shared<Shared>()) {
  s_->store = std::move(store);
  s_->issued = std::move(issued);
  s_->post = post ? std::move(post) : Post([](std::function<void()> job) {
    boost::asio::post(rt::Workers(), std::move(job));
  });
}

RequestPathRepo::~RequestPathRepo() { FlushLastUse(); }

std::optional<UserPermissions> RequestPathRepo::KnownUserPermissions(const std::string& key, bool byName) {
  std::lock_guard lock(s_->mu);
  auto it = s_->known.find(Shared::CacheKey(key, byName));
  if (it == s_->known.end()) return std::nullopt;
  return it->second;
}

void RequestPathRepo::FlushLastUse() { s_->WritePending(); }

UserPermissions RequestPathRepo::GetUserPermissions(const std::string& key, bool byName) {
  uint64_t generation;
  {
    std::lock_guard lock(s_->mu);
    generation = s_->generation;
  }
  UserPermissions found = s_->store->GetUserPermissions(key, byName);
  if (found.err) return found;
  if (byName && s_->issued) {
    std::string der;
    if (auto err = s_->issued(key, &der)) {
      // The file is there but unreadable: whose certificate it held cannot
      // be told, so no certificate may use the name until it reads again.
      tlog::With("origin", "tesselrepo").With("error", err->Message()).Warnf("certificate of {} cannot be read", key);
      found.certificate = std::string();
      return found;
    }
    // No file (it was removed by hand): the name alone decides, so that a
    // bundle handed out earlier keeps working while its record exists.
    if (der.empty()) return found;
    found.certificate = std::move(der);
  }
  std::lock_guard lock(s_->mu);
  // Read before a write that has moved the generation on since: it may
  // show the row as it was, so it is not kept.
  if (s_->generation == generation) s_->known[Shared::CacheKey(key, byName)] = found;
  return found;
}

errors::ErrorPtr RequestPathRepo::UpdateLastUsedAt(const std::string& key, bool byName, Time t) {
  if (key.empty()) return nullptr;
  if (!tesselmodels::IsZeroTime(t)) t = std::chrono::floor<std::chrono::seconds>(t);
  Shared::Credential cred{byName, key};
  bool post = false;
  {
    std::lock_guard lock(s_->mu);
    auto w = s_->written.find(cred);
    if (w != s_->written.end() && w->second >= t) return nullptr;
    Time& p = s_->pending[cred];
    if (p >= t) return nullptr;
    p = t;
    post = !s_->scheduled;
    s_->scheduled = true;
  }
  if (post) {
    std::shared_ptr<Shared> s = s_;
    s_->post([s] { s->WritePending(); });
  }
  return nullptr;
}

errors::ErrorPtr RequestPathRepo::CreateCertificate(const tesselmodels::Certificate& cert) {
  errors::ErrorPtr err = s_->store->CreateCertificate(cert);
  s_->Moved();
  return err;
}

errors::ErrorPtr RequestPathRepo::DeleteCertificate(const std::string& name) {
  errors::ErrorPtr err = s_->store->DeleteCertificate(name);
  s_->Moved();
  return err;
}

errors::ErrorPtr RequestPathRepo::UpdateCertificate(const std::string& name, const tesselmodels::Certificate& cert) {
  errors::ErrorPtr err = s_->store->UpdateCertificate(name, cert);
  s_->Moved();
  return err;
}

errors::ErrorPtr RequestPathRepo::ListCertificates(std::vector<tesselmodels::Certificate>* out) {
  return s_->store->ListCertificates(out);
}

errors::ErrorPtr RequestPathRepo::ReadConfig(const std::string& key, std::string* value) {
  return s_->store->ReadConfig(key, value);
}

errors::ErrorPtr RequestPathRepo::UpdateConfig(const std::string& key, const std::string& value) {
  return s_->store->UpdateConfig(key, value);
}

errors::ErrorPtr RequestPathRepo::GetCertificate(const std::string& name, tesselmodels::Certificate* out) {
  return s_->store->GetCertificate(name, out);
}

errors::ErrorPtr RequestPathRepo::GetCertificateByDescription(const std::string& description,
                                                              const std::string& except,
                                                              tesselmodels::Certificate* out) {
  return s_->store->GetCertificateByDescription(description, except, out);
}

}  // namespace repo
