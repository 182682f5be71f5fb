#include "service/zuveve/zuveve.h"

#include "pkg/runtime/runtime.h"


#include "service/zuveve/endpoints/mcp/providers.h"

#include "mcp/server.h"
#include "mcp/transport_sse.h"
#include "mcp/transport_streamable.h"
#include "pkg/log/log.h"
#include "pkg/web/server.h"
#include "service/tessel/endpoints/grpc/client.h"
#include "service/zuveve/auditsender.h"
#include "service/zuveve/blacklimiter.h"
#include "service/zuveve/origin.h"
#include "service/zuveve/injector.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "service/zuveve/pipeline.h"
#include "service/zuveve/systemmonitor/systemmonitor.h"
#include "service/zuveve/tlsconfig.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zuveve {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr auto kAuditTimeout = std::chrono::seconds(10);

// Copies the credential check's entries from the HTTP request into the
// context that the tool pipeline and the tools see.
mcp::CallContextPtr BuildCallContext(web::Context& c) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  for (const char* key : {zuvevemodels::contextRemoteAddr, zuvevemodels::contextUsername,
                          zuvevemodels::contextPermissions, zuvevemodels::contextCrednetialName,
                          zuvevemodels::contextIsAdminGroup}) {
    if (const std::any* v = c.Get(key)) ctx->values[key] = *v;
  }
  auto cc = std::make_shared<mcp::CallContext>();
  if (const auto* id = c.GetAs<std::string>(zuvevemodels::contextIdentity); id && !id->empty()) {
    cc->identity = "credential:" + *id;
  } else {
    cc->identity = "user:" + zuvevemodels::Username(*ctx);
  }
  cc->values.emplace(std::string(kCallContextKey), mcperror::ContextPtr(std::move(ctx)));
  return cc;
}

constexpr int kBlacklistThreshold = 5;
constexpr auto kBlacklistWindow = std::chrono::seconds(60);
constexpr int kRateLimit = 60;
constexpr auto kRateWindow = std::chrono::seconds(1);

// Parses a decimal port ("0" picks one).
errors::ErrorPtr ParsePort(const std::string& proto, const std::string& host, const std::string& port,
                           uint16_t* out) {
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), *out);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return errors::New(fmt::format("listen {} {}:{}: invalid port", proto, host, port));
  }
  return nullptr;
}

class mcpServer final : public ZuvEve {
 public:
  mcpServer(tesselmodels::TesselNasAdapter& adapter, Options opts) : tesselAdapter_(adapter), opts_(std::move(opts)) {
    if (!opts_.providers) opts_.providers = DefaultProviders;
    if (!opts_.injector) {
      opts_.injector = [this] {
        InjectorDeps deps;
        deps.adapter = &tesselAdapter_;
        deps.nas = nasService_;
        deps.blacklist = blackLimiter_;
        deps.caPool = caPool_;
        deps.onBlacklisted = [this](const std::string& addr) { Audit(BlacklistEvent(addr)); };
        deps.pause = opts_.authPause;
        return tesselInjector(std::move(deps));
      };
    }

    errors::ErrorPtr err;
    systemMonitor_ = systemmonitor::NewSystemMonitor(opts_.sysmonDB, opts_.procRoot, &err);
    if (!systemMonitor_) log_.Errorf("Failed to initialize system monitor: {}", err ? err->Message() : "<nil>");
    blackLimiter_ = NewBlackLimiter(kBlacklistThreshold, kBlacklistWindow, opts_.blacklistPath);
    // The blacklisting event goes out once, with the failure that lists the
    // address, whichever of the two failure paths counted it.
    authFailure_ = [this](const std::string& addr) {
      return blackLimiter_->CountFailure(addr) == BlackLimiter::Count::kListed;
    };
    nasService_ = opts_.nasService ? opts_.nasService() : nasservice::NewNASService();
    statistics_ = NewStatistics(opts_.statistics);
  }

  ~mcpServer() override {
    if (started_.load()) Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  std::string GetName() const override { return "zuveve"; }

  StatisticsResponse GetStatistics() override { return statistics_->GetStatistics(); }

  void ResetStatistics() override { statistics_->Reset(); }

  // Called by the credential routes on a worker thread, possibly while
  // RestartServer runs Start() of this (already published) generation on
  // another one: read the server only through the pointer that Start
  // publishes once the server is built.
  void NotifyPermissionUpdated(const std::string&) override {
    if (mcp::Server* s = notifyTarget_.load(std::memory_order_acquire)) s->NotifyToolListChanged();
  }

  errors::ErrorPtr Start() override {
    if (started_.exchange(true)) return nullptr;

    // The gRPC client connects on its first call, so the server need not run
    // yet; only its listener must exist.
    log_.Info("Connecting to zuveve GRPC server...");
    while (!Cancelled()) {
      auto listener = tesselAdapter_.GetGrpcListener();
      if (listener) {
        grpcClient_ = std::make_shared<tesselgrpc::AppClient>(std::move(listener));
        break;
      }
      log_.Errorf("Failed to connect to zuveve GRPC server: {}", "no gRPC listener");
      WaitCancelled(std::chrono::seconds(1));
    }
    // Stopped while waiting for the listener: Stop has run; build nothing.
    if (!grpcClient_) return nullptr;
    log_.Info("Connected to zuveve GRPC server");
    {
      std::shared_ptr<tesselgrpc::AppClient> client = grpcClient_;
      // Best effort: a failed delivery is not retried.
      auto deliver = [client](const tesselgrpc::LogEvent& e) { (void)client->AddLog(e, kAuditTimeout); };
      auditSender_ = std::make_shared<AuditSender>(std::move(deliver));
    }

    pipeline_ = std::make_unique<ToolPipeline>(
        statistics_, [this](const tesselgrpc::LogEvent& e) { Audit(e); }, authFailure_);

    mcp::ServerOptions so;
    so.capabilities.resources = mcp::ServerCapabilities::Resources{false, false};
    so.capabilities.prompts = mcp::ServerCapabilities::ListChanged{false};
    so.capabilities.tools = mcp::ServerCapabilities::ListChanged{true};
    so.tool_filter = pipeline_->Filter();
    so.capabilities.logging = true;
    so.tool_middleware.push_back(pipeline_->Middleware());
    mcpServer_ = std::make_unique<mcp::Server>(mcp::Implementation{"ruzivirar/everything", "1.0.0"}, std::move(so));

    providers_ = opts_.providers(ProviderDeps{nasService_, systemMonitor_});
    for (const auto& p : providers_) {
      if (auto err = pipeline_->RegisterProvider(*mcpServer_, p.Name, p.Endpoint.get())) {
        log_.Errorf("Failed to register provider: {}", err->Message());
      }
    }
    notifyTarget_.store(mcpServer_.get(), std::memory_order_release);

    if (systemMonitor_) {
      if (auto err = systemMonitor_->Start()) {
        log_.Errorf("Failed to start system monitor: {}", err->Message());
      } else {
        log_.Info("System monitor started successfully");
      }
    }

    std::vector<std::string> names;
    std::vector<uint64_t> counts;
    for (const auto& p : providers_) {
      names.push_back(p.Name);
      counts.push_back(pipeline_->ToolCount(p.Name));
    }
    statistics_->ReloadProviders(names, counts);

    auto tick = [this]() -> boost::asio::awaitable<void> {
      statistics_->TriggerRegularCheck();
      co_return;
    };
    auto ticker = [this, tick]() { return rt::Every(opts_.statisticsInterval, tick, "statistics check"); };
    ticker_.Start(ticker, "statistics ticker");

    mcp::SSEOptions sse;
    sse.keep_alive = opts_.keepAlive;
    sse.message_path = "/message";
    sse.context = BuildCallContext;
    rateLimiter_ = std::make_shared<slidingWindowLimiter>(kRateLimit, kRateWindow);
    // Each request of a batch counts against the client's rate, not the
    // batch as one.
    mcp::BatchHook batch = [limiter = rateLimiter_](web::Context& c, size_t extra) -> boost::asio::awaitable<void> {
      co_await limiter->Charge(ClientAddress(c.req().conn.remote_addr), extra);
    };
    sse.batch = batch;
    sseTransport_ = std::make_unique<mcp::SSETransport>(*mcpServer_, sse);
    mcp::StreamableOptions st;
    st.heartbeat = opts_.keepAlive;
    st.context = BuildCallContext;
    st.batch = batch;
    streamableTransport_ = std::make_unique<mcp::StreamableTransport>(*mcpServer_, st);

    // Route chains, outermost first: the blacklist refusal (MCP routes only:
    // a listed 127.0.0.1 must not fail the management service's health
    // probe) and the rate limiter (60 requests per second per client
    // address, shared by all five routes) act in the server's admission
    // step, so refused and held requests hold no thread; then the refusal
    // of browser requests from foreign origins (before any credential is
    // looked at); then the identity injector, one per MCP route.
    httpMux_ = std::make_unique<web::Engine>();
    const std::set<std::string> mcpRoutes = {"/proxy", "/mcp", "/sse", "/message"};
    std::set<std::string> allRoutes = mcpRoutes;
    allRoutes.insert("/tessel-healthz");
    httpMux_->SetAdmission(GuardAdmission(blackLimiter_, rateLimiter_, mcpRoutes, std::move(allRoutes)));
    auto proxy = httpMux_->Group("", {OriginGuard(), opts_.injector()});
    streamableTransport_->Mount(proxy, "/proxy");
    auto mcpRoute = httpMux_->Group("", {OriginGuard(), opts_.injector()});
    streamableTransport_->Mount(mcpRoute, "/mcp");
    auto sseRoutes = httpMux_->Group("", {OriginGuard(), opts_.injector()});
    sseTransport_->Mount(sseRoutes, "/sse", "/message");
    httpMux_->Any("/tessel-healthz", web::Sync([](web::Context& c) { c.Status(204); }));

    // A report already under way may arrive after a restart asked for
    // elsewhere has let this object go: the callback holds nothing of it.
    nasService_->SetCallback([&adapter = tesselAdapter_, log = log_] {
      log.Info("NAS service callback triggered, stopping MCP server...");
      if (auto err = adapter.RestartServer()) log.With("error", err->Message()).Error("Failed to restart");
    });
    if (auto err = nasService_->Start()) log_.With("error", err->Message()).Error("Failed to start the NAS service");
    return nullptr;
  }

  errors::ErrorPtr ListenAndServe(const std::string& host, const std::string& port) override {
    return rt::RunSync(Serve(host, port));
  }

  errors::ErrorPtr ListenAndServeTLS(const std::string& host, const std::string& port,
                                     const TlsFiles& config) override {
    return rt::RunSync(ServeTLS(host, port, config));
  }

  boost::asio::awaitable<errors::ErrorPtr> Serve(std::string host, std::string port) override {
    uint16_t p = 0;
    if (auto err = ParsePort("tcp", host, port, &p)) co_return err;
    std::shared_ptr<web::Server> srv;
    uint16_t bound = 0;
    {
      std::lock_guard<std::mutex> lk(httpLocker_);
      if (stopped_ || !httpMux_) co_return errors::New(std::string(kServerClosed));
      srv = std::make_shared<web::Server>(*httpMux_);
      try {
        bound = srv->ListenTCP(host, p);
      } catch (const std::exception& e) {
        co_return errors::New(fmt::format("listen tcp {}:{}: {}", host, port, e.what()));
      }
      httpServer_ = srv;
    }
    if (opts_.onListen) opts_.onListen(bound);
    co_await srv->AsyncWait();
    co_return errors::New(std::string(kServerClosed));
  }

  boost::asio::awaitable<errors::ErrorPtr> ServeTLS(std::string host, std::string port, TlsFiles config) override {
    uint16_t p = 0;
    if (auto err = ParsePort("tls", host, port, &p)) co_return err;
    // Reading the certificate files is local blocking work.
    struct Loaded {
      std::shared_ptr<const CertPool> pool;
      web::TlsPem tls;
      errors::ErrorPtr err;
    };
    auto load = [&config] {
      Loaded l;
      if ((l.err = CertPool::FromFile(config.CACertFile, &l.pool))) return l;
      l.err = ChooseServerCertificate(config.CertFile, config.KeyFile, &l.tls);
      // Clients are told which CA we accept, so one holding certificates of
      // several daemons offers the one this daemon issued.
      l.tls.client_ca_pem = l.pool->PEM();
      return l;
    };
    Loaded loaded = co_await rt::OnWorker(load);
    if (loaded.err) co_return loaded.err;
    caPool_->Set(loaded.pool);
    std::shared_ptr<web::Server> srv;
    uint16_t bound = 0;
    {
      std::lock_guard<std::mutex> lk(httpLocker_);
      if (stopped_ || !httpMux_) co_return errors::New(std::string(kServerClosed));
      srv = std::make_shared<web::Server>(*httpMux_);
      try {
        bound = srv->ListenTLS(host, p, loaded.tls);
      } catch (const std::exception& e) {
        co_return errors::New(fmt::format("listen tls {}:{}: {}", host, port, e.what()));
      }
      httpsServer_ = srv;
    }
    if (opts_.onListenTLS) opts_.onListenTLS(bound);
    co_await srv->AsyncWait();
    co_return errors::New(std::string(kServerClosed));
  }


  void Stop(models::Deadline deadline) override {
    {
      std::lock_guard<std::mutex> lk(httpLocker_);
      if (stopped_) return;
      stopped_ = true;
    }
    log_.Info("Stopping MCP server...");
    {
      std::lock_guard<std::mutex> lk(cancelMu_);
      cancelled_ = true;
    }
    cancelCv_.notify_all();
    ticker_.Stop();

    // At the process's thread limit the steps below run one after another.
    rt::SideThread http([this, deadline] {
      // Streams end with their sessions; a peer that does not read is cut
      // when the servers close every connection at the deadline.
      if (streamableTransport_) streamableTransport_->Close();
      if (sseTransport_) sseTransport_->Close();
      {
        std::lock_guard<std::mutex> lk(httpLocker_);
        if (httpServer_) httpServer_->Shutdown(deadline);
        if (httpsServer_) httpsServer_->Shutdown(deadline);
      }
      // An SSE message is handled after its POST was answered, so no server
      // waits for it: a tool call it runs must end before the call is
      // counted and audited below (cancelled later, it would be neither).
      if (sseTransport_) sseTransport_->Drain(deadline);
    });
    rt::SideThread monitor([this] {
      if (!systemMonitor_) return;
      if (auto err = systemMonitor_->Stop()) {
        log_.Errorf("Error stopping system monitor: {}", err->Message());
      } else {
        log_.Info("System monitor stopped successfully");
      }
    });
    rt::SideThread nas([this] { nasService_->Stop(); });
    // The counts of the calls that have ended are stored at once: a call
    // that hangs (a silent NAS) keeps the servers draining up to the
    // deadline, and the host ends the process before that deadline.
    rt::SideThread stats([this] {
      if (statistics_->Save()) log_.Info("Statistics saved successfully");
    });
    http.Join();
    // No request runs any more: what the last calls queued goes out now,
    // while the event log still takes it, and the statistics and the
    // blacklist, with every call counted and every address listed, are on
    // disk before the next server object reads them.
    if (auditSender_) auditSender_->Stop(deadline);
    stats.Join();
    if (statistics_->Save()) log_.Info("Statistics saved successfully");
    blackLimiter_->Flush();
    monitor.Join();
    nas.Join();
    log_.Info("MCP server stopped");
  }

 private:
  // Audit events are best effort: delivery failures are ignored. The
  // sender delivers them in order, off the request's path (each is a
  // blocking round trip through the in-process service).
  void Audit(const tesselgrpc::LogEvent& e) {
    std::shared_ptr<AuditSender> sender = auditSender_;
    if (sender) (void)sender->Send(e);  // a dropped event is logged by the sender
  }

  bool Cancelled() {
    std::lock_guard<std::mutex> lk(cancelMu_);
    return cancelled_;
  }
  // Waits up to d; answers true when cancelled.
  bool WaitCancelled(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(cancelMu_);
    return cancelCv_.wait_for(lk, d, [this] { return cancelled_; });
  }

  tesselmodels::TesselNasAdapter& tesselAdapter_;
  Options opts_;
  tlog::Entry log_ = tlog::With("module", "zuveve");

  std::mutex cancelMu_;
  std::condition_variable cancelCv_;
  bool cancelled_ = false;
  std::atomic<bool> started_{false};

  std::shared_ptr<systemmonitor::SystemMonitor> systemMonitor_;
  std::shared_ptr<nasservice::NASService> nasService_;
  std::shared_ptr<Statistics> statistics_;
  std::shared_ptr<BlackLimiter> blackLimiter_;
  // Counts an authentication failure with the blacklist; true only for the
  // failure that lists the address.
  AuthFailureFunc authFailure_;
  std::shared_ptr<slidingWindowLimiter> rateLimiter_;
  // The CA that ListenAndServeTLS loaded, read by the credential checks.
  std::shared_ptr<ClientCAPool> caPool_ = std::make_shared<ClientCAPool>();
  std::shared_ptr<tesselgrpc::AppClient> grpcClient_;
  std::shared_ptr<AuditSender> auditSender_;
  std::unique_ptr<ToolPipeline> pipeline_;
  std::vector<mcpProvider> providers_;
  std::unique_ptr<mcp::Server> mcpServer_;  // set once by Start, never reset
  std::atomic<mcp::Server*> notifyTarget_{nullptr};  // mcpServer_, published for other threads
  std::unique_ptr<mcp::SSETransport> sseTransport_;
  std::unique_ptr<mcp::StreamableTransport> streamableTransport_;
  std::unique_ptr<web::Engine> httpMux_;
  rt::BackgroundTask ticker_;

  std::mutex httpLocker_;
  bool stopped_ = false;  // guarded by httpLocker_
  std::shared_ptr<web::Server> httpServer_;
  std::shared_ptr<web::Server> httpsServer_;
};

}  // namespace

std::vector<mcpProvider> DefaultProviders(const ProviderDeps& deps) {
  std::vector<mcpProvider> table;
  // Registration order, also the order of the statistics. Each provider
  // joins its row when its package is part of the build:
  //   1 "sharedfolder"  NewSharedFolderManager(deps.nasService)  (endpoints/mcp)
  //   2 "usergroup"     NewUserGroupManager(deps.nasService)     (endpoints/mcp)
  //   3 "nasstatus"     NewNasStatusManager(deps.systemMonitor)  (endpoints/mcp)
  //   4 "arkive"        NewArkiveManager(deps.nasService)        (endpoints/mcp)
  //   5 "scoutra"       NewScoutraManager(deps.nasService)       (endpoints/mcp)
  table.push_back({"sharedfolder", zuvevemcp::NewSharedFolderManager(deps.nasService)});
  table.push_back({"usergroup", zuvevemcp::NewUserGroupManager(deps.nasService)});
  table.push_back({"nasstatus", zuvevemcp::NewNasStatusManager(deps.nasService, deps.systemMonitor)});
  table.push_back({"arkive", zuvevemcp::NewArkiveManager(deps.nasService)});
  table.push_back({"scoutra", zuvevemcp::NewScoutraManager(deps.nasService)});
  return table;
}

std::shared_ptr<ZuvEve> New(tesselmodels::TesselNasAdapter& adapter, Options options) {
  return std::make_shared<mcpServer>(adapter, std::move(options));
}

}  // namespace zuveve
