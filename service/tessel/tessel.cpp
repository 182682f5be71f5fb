#include "service/tessel/tessel.h"

#include "pkg/httpclient/async.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/server.h"
#include "service/tessel/repo/repo.h"
#include "service/tessel/repo/requestpath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tessel {

namespace {

constexpr auto kRestartDeadline = std::chrono::seconds(5);
// How long a caller waits for the restart it asked for: a restart, and one
// already running before it, each within their stop deadline.
constexpr auto kRestartWait = std::chrono::seconds(15);

// Only a lookup that says "no such file" counts as missing: on any other
// failure we must not overwrite what may well be there.
bool FileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// One MCP server object with the listener loops that serve it. A restart
// cancels the generation and replaces it as a whole; a loop therefore only
// ever serves the object it was started for. The loops are coroutines: a
// listener that serves, or waits to retry, holds no thread.
class Generation {
 public:
  explicit Generation(std::shared_ptr<zuveve::ZuvEve> s) : server(std::move(s)) {}

  void Cancel() {
    cancelled_ = true;
    for (auto& l : loops) l->Cancel();
  }
  bool Cancelled() const { return cancelled_; }

  const std::shared_ptr<zuveve::ZuvEve> server;
  // The loops; touched only under the manager's restart lock.
  std::vector<std::unique_ptr<rt::BackgroundTask>> loops;

 private:
  std::atomic<bool> cancelled_{false};
};

enum class Transport { kHttp, kHttps };

class TESSELManagerImpl;

// The view of the manager that each MCP server object gets. Its callers are
// tasks of the server object itself (request handlers, and the NAS session
// service's certificate callback), so a restart asked for here runs on a
// task of the manager's: stopping the old object must never wait for the
// very task that asked.
class serverAdapter final : public tesselmodels::TesselNasAdapter {
 public:
  explicit serverAdapter(TESSELManagerImpl& m) : m_(m) {}
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override;
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override;
  std::optional<tesselmodels::UserPermissions> KnownUserPermissions(const std::string& key, bool byName) override;
  errors::ErrorPtr RestartServer() override;
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) override;

 private:
  TESSELManagerImpl& m_;
};

class TESSELManagerImpl final : public TESSELManager, public tesselmodels::TesselGrpcAdapter {
 public:
  explicit TESSELManagerImpl(Options options)
      : options_(std::move(options)),
        serverListener_(std::make_shared<tesselmodels::GrpcListener>(size_t{1} << 20)),
        adapter_(*this) {
    std::unique_ptr<tesselmodels::Repository> store = std::move(options_.repo);
    if (!store) store = OpenStore(options_.root);
    // A certificate's common name is a credential name, and a name can be
    // given again once its credential is deleted: the check takes only the
    // certificate the CA issued for the credential that holds it now.
    repo_ = std::make_unique<repo::RequestPathRepo>(
        std::move(store), repo::RequestPathRepo::Post{},
        [this](const std::string& name, std::string* der) { return ca_->IssuedCertificate(name, der); });
    ca_ = std::make_unique<tesselcerts::CertificateAuthority>(
        repo_.get(),
        tesselcerts::Hooks{
            .NotifyPermissionUpdated = [this](const std::string& name) { Current()->server->NotifyPermissionUpdated(name); },
            .RestartServer = [this] { return RestartServer(); },
        },
        options_.root);
    serverConfig_ = zuveve::TlsFiles{
        .CACertFile = ca_->CertPath("ca"),
        .CertFile = ca_->CertPath(tesselcerts::kServerCommonName),
        .KeyFile = ca_->KeyPath(tesselcerts::kServerCommonName),
    };
    current_ = std::make_shared<Generation>(NewServer());
    CreateMissingCertificates();
  }

  ~TESSELManagerImpl() override {
    // Only managers of tests end; the daemon's lives as long as the process.
    Stop(std::chrono::steady_clock::now() + kRestartDeadline);
  }

  TESSELManagerImpl(const TESSELManagerImpl&) = delete;
  TESSELManagerImpl& operator=(const TESSELManagerImpl&) = delete;

  // --- credentials and certificates -------------------------------------

  errors::ErrorPtr CreateCACertificate(const tesselmodels::CreateCACertificateOption& option) override {
    return ca_->CreateCACertificate(option);
  }
  errors::ErrorPtr CreateCertificate(const chronel::ChronelgerPtr& events,
                                     const tesselmodels::CreateCertificateOption& option) override {
    return ca_->CreateCertificate(events, option);
  }
  errors::ErrorPtr CreateSecret(const chronel::ChronelgerPtr& events,
                                const tesselmodels::CreateSecretOption& option) override {
    return ca_->CreateSecret(events, option);
  }
  errors::ErrorPtr DeleteCertificate(const chronel::ChronelgerPtr& events, const std::string& name) override {
    return ca_->DeleteCertificate(events, name);
  }
  errors::ErrorPtr GetCACertificatePath(std::string* path) override { return ca_->GetCACertificatePath(path); }
  tesselcerts::CertificateAuthority& CertificateAuthority() override { return *ca_; }
  tesselmodels::Repository& Repository() override { return *repo_; }
  errors::ErrorPtr GetCertificatePath(const std::string& name, std::string* cert_path,
                                      std::string* key_path) override {
    return ca_->GetCertificatePath(name, cert_path, key_path);
  }
  errors::ErrorPtr ReadServerCertificate(tesselcerts::CertificateAndKey* out) override {
    return ca_->ReadServerCertificate(out);
  }
  errors::ErrorPtr UpdateCertificate(const chronel::ChronelgerPtr& events, const std::string& name,
                                     const tesselmodels::Certificate& record) override {
    return ca_->UpdateCertificate(events, name, record);
  }
  errors::ErrorPtr UpdateServerCertificateAndKey(std::istream& certificate, std::istream& key) override {
    return ca_->UpdateServerCertificateAndKey(certificate, key);
  }
  errors::ErrorPtr ListClientCertificates(std::vector<tesselmodels::Certificate>* out) override {
    return repo_->ListCertificates(out);
  }

  // --- adapters -------------------------------------------------------------

  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return serverListener_; }

  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    return repo_->GetUserPermissions(key, byName);
  }

  std::optional<tesselmodels::UserPermissions> KnownUserPermissions(const std::string& key, bool byName) {
    return repo_->KnownUserPermissions(key, byName);
  }

  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) {
    return repo_->UpdateLastUsedAt(key, byName, t);
  }

  // --- settings and statistics ----------------------------------------------

  std::string GetName() const override { return "TESSELManager"; }

  Settings GetSettings() override { return repo::GetSettings(*repo_); }

  errors::ErrorPtr UpdateSettings(const Settings& settings) override {
    return repo::UpdateSettings(*repo_, settings, [this] { return RestartServer(); });
  }

  // A new MCP server object reads the statistics when it starts: until
  // then it reports no provider at all, so these wait while an object is
  // being published and started.
  zuveve::StatisticsResponse GetStatistics() override {
    std::shared_lock sl(statsMu_);
    return Current()->server->GetStatistics();
  }

  void ResetStatistics() override {
    std::shared_lock sl(statsMu_);
    Current()->server->ResetStatistics();
  }

  // --- lifecycle --------------------------------------------------------------

  errors::ErrorPtr Start() override {
    std::lock_guard<std::mutex> rl(restartMu_);
    if (started_ || stopped_) return nullptr;
    started_ = true;
    auto gen = Current();
    {
      std::unique_lock sl(statsMu_);
      if (auto err = gen->server->Start()) log_.With("error", err->Message()).Error("Failed to start the MCP server");
    }
    StartServers(gen);
    if (options_.grpc) {
      tesselgrpc::StartServer(*this);
      grpcStarted_ = true;
    }
    return nullptr;
  }

  // Restarts run on a thread of the manager's own, never on the caller's:
  // a restart waits for the old object's tasks to end, and some of them
  // await work of the worker pool first (a sampling cycle, a settings read,
  // a request handler's store lookup), while the settings change and the
  // certificate upload that ask for restarts run on that pool. Were each
  // restart run, or waited for without end, on a worker, two or three of
  // them at once could take every worker and wait for good. So the caller
  // waits for its restart at most kRestartWait, then goes on while it
  // completes.
  errors::ErrorPtr RestartServer() override {
    std::unique_lock<std::mutex> lk(asyncMu_);
    if (stopping_) return nullptr;
    const uint64_t ticket = RequestRestartLocked();
    if (!restarter_.joinable()) {
      // No thread could be had for the restarter (the process is at its
      // thread limit): the caller restarts the server itself rather than
      // leave the change unapplied.
      lk.unlock();
      RestartNow();
      lk.lock();
      restartsDone_ = std::max(restartsDone_, ticket);
      asyncCv_.notify_all();
      return nullptr;
    }
    if (!asyncCv_.wait_for(lk, kRestartWait, [&] { return restartsDone_ >= ticket || stopping_; })) {
      log_.Warn("The MCP server restart is still under way");
    }
    return nullptr;
  }

  // Stops the current MCP server object with its listener loops, then
  // creates, starts and serves a new one. Only the restarter runs it.
  void RestartNow() {
    std::lock_guard<std::mutex> rl(restartMu_);
    // Before Start there is nothing to restart (Start reads the settings
    // afresh); after Stop nothing may come up again.
    if (!started_ || stopped_) return;
    log_.Info("Restarting TESSEL server...");
    const auto deadline = std::chrono::steady_clock::now() + kRestartDeadline;
    std::shared_ptr<Generation> old = Current();
    old->Cancel();
    old->server->Stop(deadline);
    JoinLoops(*old);

    std::shared_ptr<Generation> gen;
    {
      // Statistics reads wait until the new object has read the statistics
      // that the old one saved.
      std::unique_lock sl(statsMu_);
      gen = std::make_shared<Generation>(NewServer());
      {
        std::lock_guard<std::mutex> lk(mu_);
        current_ = gen;
      }
      if (auto err = gen->server->Start()) log_.With("error", err->Message()).Error("Failed to start the MCP server");
    }
    StartServers(gen);
    log_.Info("TESSEL server restarted successfully");
  }

  void Stop(models::Deadline deadline) override {
    std::thread restarter;
    {
      std::lock_guard<std::mutex> lk(asyncMu_);
      stopping_ = true;
      restarter = std::move(restarter_);
    }
    asyncCv_.notify_all();
    // A restart already under way completes first.
    if (restarter.joinable()) restarter.join();
    {
      std::lock_guard<std::mutex> rl(restartMu_);
      if (!stopped_) {
        stopped_ = true;
        std::shared_ptr<Generation> gen = Current();
        gen->Cancel();
        rt::SideThread grpc([this] {
          if (grpcStarted_) tesselgrpc::StopServer();
        });
        // An object that never started has nothing to stop, and stopping
        // it would store its empty statistics over the saved ones.
        if (started_) gen->server->Stop(deadline);
        grpc.Join();
        JoinLoops(*gen);
        // No request stamps a credential any more.
        repo_->FlushLastUse();
      }
    }
  }

  errors::ErrorPtr Healthz() override { return rt::RunSync(HealthzAsync()); }

  boost::asio::awaitable<errors::ErrorPtr> HealthzAsync() override {
    Settings s = GetSettings();
    if (s.EnableHttp) {
      bool ok = co_await Probe("http", s.HttpPort);
      if (!ok) co_return errors::ErrHttpPortInUse.Clone();
    }
    if (s.EnableHttps) {
      bool ok = co_await Probe("https", s.HttpsPort);
      if (!ok) co_return errors::ErrHttpsPortInUse.Clone();
    }
    co_return nullptr;
  }

  // A restart asked for by a task of the MCP server object: that task is
  // one that stopping the old object may wait for, so it does not wait.
  void RestartServerAsync() {
    std::lock_guard<std::mutex> lk(asyncMu_);
    if (stopping_) return;
    (void)RequestRestartLocked();
  }

 private:
  // Asks the restarter for a restart, starting it on the first request.
  // Requests that arrive while one waits to begin are folded into it; one
  // that arrives while a restart runs gets a restart of its own afterwards,
  // so a change it reports is never missed. Returns the number of the
  // restarts that must have completed for this request to be served.
  // REQUIRES: asyncMu_ held, not stopping_.
  uint64_t RequestRestartLocked() {
    const uint64_t ticket = ++restartsAsked_;
    if (!restarter_.joinable()) {
      try {
        restarter_ = std::thread([this] { RunRestarter(); });
      } catch (const std::system_error& e) {
        // The request stays asked for: the next one tries again and serves it too.
        log_.Errorf("Failed to start the restarter: {}", e.what());
        return ticket;
      }
    }
    asyncCv_.notify_all();
    return ticket;
  }

  void RunRestarter() {
    std::unique_lock<std::mutex> lk(asyncMu_);
    for (;;) {
      asyncCv_.wait(lk, [this] { return restartsAsked_ > restartsDone_ || stopping_; });
      if (stopping_) return;
      const uint64_t serving = restartsAsked_;
      lk.unlock();
      RestartNow();
      lk.lock();
      restartsDone_ = serving;
      asyncCv_.notify_all();
    }
  }

  static std::unique_ptr<tesselmodels::Repository> OpenStore(const std::string& root) {
    if (root.empty()) return repo::NewRepo();
    errors::ErrorPtr err;
    auto r = repo::OpenRepo(root + "/" + repo::kDatabaseFile, &err);
    if (!r) tlog::With("origin", "tesselrepo").Fatal("failed to connect agentgemel database");
    return r;
  }

  std::shared_ptr<zuveve::ZuvEve> NewServer() {
    if (options_.newServer) return options_.newServer(adapter_);
    return zuveve::New(adapter_, options_.server);
  }

  std::shared_ptr<Generation> Current() {
    std::lock_guard<std::mutex> lk(mu_);
    return current_;
  }

  void CreateMissingCertificates() {
    // Each by itself: a present CA with a missing server certificate gets a
    // new server certificate signed by that CA.
    if (FileMissing(serverConfig_.CACertFile)) {
      tesselmodels::CreateCACertificateOption o;
      o.CommonName = std::string(tesselcerts::kCACommonName);
      o.Organization = {std::string(tesselcerts::kVeltraOrganization)};
      o.ValidityDays = tesselcerts::kDefaultValidityDays;
      o.Overwrite = false;
      if (auto err = CreateCACertificate(o)) log_.Errorf("Failed to create CA certificate: {}", err->Message());
    }
    if (FileMissing(serverConfig_.CertFile)) {
      tesselmodels::CreateCertificateOption o;
      o.CommonName = std::string(tesselcerts::kServerCommonName);
      o.Organization = {std::string(tesselcerts::kVeltraOrganization)};
      o.ValidityDays = tesselcerts::kDefaultValidityDays;
      o.Overwrite = false;
      o.IsClient = false;
      if (auto err = CreateCertificate(nullptr, o)) {
        log_.Errorf("Failed to create server certificate: {}", err->Message());
      }
    }
  }

  // REQUIRES: restartMu_ held.
  void StartServers(const std::shared_ptr<Generation>& gen) {
    Settings s = GetSettings();
    for (Transport t : {Transport::kHttps, Transport::kHttp}) {
      if (t == Transport::kHttps ? !s.EnableHttps : !s.EnableHttp) continue;
      auto loop = std::make_unique<rt::BackgroundTask>();
      Generation* g = gen.get();
      loop->Start([this, g, t, s] { return ListenerLoop(*g, t, s); },
                  t == Transport::kHttps ? "https listener loop" : "http listener loop");
      gen->loops.push_back(std::move(loop));
    }
  }

  // REQUIRES: restartMu_ held, gen cancelled and its server stopped (so
  // every serving call has returned or returns at once).
  static void JoinLoops(Generation& gen) {
    for (auto& l : gen.loops) l->Stop();
    gen.loops.clear();
  }

  // Serves gen's object on the transport until gen is cancelled, retrying
  // after every end of serving with freshly read settings. Cancelling the
  // loop's task ends its retry pause at once.
  boost::asio::awaitable<void> ListenerLoop(Generation& gen, Transport transport, Settings settings) {
    const bool https = transport == Transport::kHttps;
    while (!gen.Cancelled()) {
      const bool localOnly = https ? settings.HttpsLocalhostOnly : settings.HttpLocalhostOnly;
      const int64_t port = https ? settings.HttpsPort : settings.HttpPort;
      const std::string host = localOnly ? "127.0.0.1" : "0.0.0.0";
      errors::ErrorPtr err;
      if (https) {
        log_.Infof("Starting mcp HTTPS server... {}:{}", host, port);
        err = co_await gen.server->ServeTLS(host, std::to_string(port), serverConfig_);
      } else {
        log_.Infof("Starting mcp HTTP server... {}:{}", host, port);
        err = co_await gen.server->Serve(host, std::to_string(port));
      }
      if (gen.Cancelled()) co_return;
      co_await rt::Sleep(options_.retryInterval);
      if (gen.Cancelled()) co_return;
      if (err) {
        if (https) {
          log_.Errorf("Failed to start https server: {}", err->Message());
        } else {
          log_.Errorf("Failed to start mcp http server: {}", err->Message());
        }
      }
      log_.Info(https ? "Retrying to start https server..." : "Retrying to start mcp http server...");
      auto read = [this] { return GetSettings(); };
      settings = co_await rt::OnWorker(read);
    }
  }

  boost::asio::awaitable<bool> Probe(const char* scheme, int64_t port) {
    httpclient::Request req;
    req.url = fmt::format("{}://127.0.0.1:{}/tessel-healthz", scheme, port);
    req.connect_timeout = options_.probeTimeout;
    req.timeout = options_.probeTimeout;
    // The probe asks whether our own listener answers, not who it is: the
    // served certificate may be the NAS's or ours, issued for any name.
    req.tls.verify_peer = false;
    req.tls.verify_host = false;
    httpclient::Result res = co_await httpclient::DoAsync(std::move(req));
    co_return res.ok() && res.response->status == 204;
  }

  Options options_;
  tlog::Entry log_ = tlog::With("origin", "tessel");
  // Every use of the store goes through its request-path front, so that
  // the front sees every credential write.
  std::unique_ptr<repo::RequestPathRepo> repo_;
  std::unique_ptr<tesselcerts::CertificateAuthority> ca_;
  const std::shared_ptr<tesselmodels::GrpcListener> serverListener_;
  zuveve::TlsFiles serverConfig_;
  serverAdapter adapter_;

  // Orders Start, restarts and Stop, one at a time.
  std::mutex restartMu_;
  bool started_ = false;       // guarded by restartMu_
  bool stopped_ = false;       // guarded by restartMu_
  bool grpcStarted_ = false;   // written under restartMu_ before the loops run

  std::mutex mu_;
  std::shared_ptr<Generation> current_;  // guarded by mu_
  // Held exclusively while an MCP server object starts, shared by the
  // statistics reads and resets.
  std::shared_mutex statsMu_;

  std::mutex asyncMu_;
  bool stopping_ = false;        // guarded by asyncMu_
  uint64_t restartsAsked_ = 0;  // guarded by asyncMu_
  uint64_t restartsDone_ = 0;   // guarded by asyncMu_: the requests served so far
  std::thread restarter_;       // guarded by asyncMu_; started on the first request
  std::condition_variable asyncCv_;  // a request, a completed restart or stopping_
};

std::shared_ptr<tesselmodels::GrpcListener> serverAdapter::GetGrpcListener() { return m_.GetGrpcListener(); }

tesselmodels::UserPermissions serverAdapter::GetUserPermissions(const std::string& key, bool byName) {
  return m_.GetUserPermissions(key, byName);
}

std::optional<tesselmodels::UserPermissions> serverAdapter::KnownUserPermissions(const std::string& key,
                                                                               bool byName) {
  return m_.KnownUserPermissions(key, byName);
}

errors::ErrorPtr serverAdapter::RestartServer() {
  m_.RestartServerAsync();
  return nullptr;
}

errors::ErrorPtr serverAdapter::UpdateLastUsedAt(const std::string& key, bool byName, tesselmodels::Time t) {
  return m_.UpdateLastUsedAt(key, byName, t);
}

}  // namespace

std::shared_ptr<TESSELManager> NewManager(Options options) {
  return std::make_shared<TESSELManagerImpl>(std::move(options));
}

std::shared_ptr<TESSELManager> GetTESSELManager() {
  // Never destroyed: tasks of the daemon may use it until the process ends.
  static auto* instance = new std::shared_ptr<TESSELManager>(NewManager(Options{}));
  return *instance;
}

}  // namespace tessel
