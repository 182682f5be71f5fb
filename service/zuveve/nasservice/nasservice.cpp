#include "service/zuveve/nasservice/nasservice.h"

#include "config/config.h"
#include "pkg/filewatcher/filewatcher.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/nasservice/debouncer.h"
#include "sesslet/sesslet.h"
#include "sesslet/url.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nasservice {

namespace {

constexpr const char* kClientApp = "Corvel";
constexpr const char* kShadowPath = "/etc/shadow";
constexpr const char* kSystemConfigPath = "/etc/config/Ostrel.conf";
// Group memberships (the supplementary ones, and the primary group of each
// account): a change only makes the kept administrator flags stale.
constexpr const char* kGroupPath = "/etc/group";
constexpr const char* kPasswdPath = "/etc/passwd";
constexpr const char* kCertPath = "/etc/stunnel/stunnel.pem";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The current time to the second, in the local zone.
std::string NowText(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S %z}", tm);
}

std::string OpText(uint32_t op) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {filewatcher::kCreate, "CREATE"}, {filewatcher::kWrite, "WRITE"},   {filewatcher::kRemove, "REMOVE"},
      {filewatcher::kRename, "RENAME"}, {filewatcher::kChmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((op & bit) == 0) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

struct PoolEntry {
  std::chrono::steady_clock::time_point UpdatedAt;  // on the steady clock: see Options::elapsed
  std::string SID;
  std::shared_ptr<const NasSession> Client;
  std::string BaseURL;  // as NasExternalBaseURL gave it
  std::optional<bool> Admin;  // the NAS's answer for this session, while valid
  bool Refused = false;       // the NAS no longer knows the session
};

class Service final : public NASService, public std::enable_shared_from_this<Service> {
 public:
  Service(std::string runtime, Options opts)
      : runtime_(std::move(runtime)), opts_(std::move(opts)), log_(tlog::With("origin", "nasservice")) {
    if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
    if (!opts_.elapsed) opts_.elapsed = [] { return std::chrono::steady_clock::now(); };
  }

  ~Service() override { Stop(); }

  std::string GetName() const override { return "NasService"; }

  void SetCallback(HttpsServiceCertChanged cb) override {
    std::lock_guard lock(cb_mu_);
    callback_ = std::move(cb);
  }

  errors::ErrorPtr Start() override {
    std::lock_guard lock(monitor_mu_);
    if (!started_ && !cancel_) {
      started_ = true;
      StartMonitor();
    }
    return nullptr;
  }

  void Stop() override {
    cancel_ = true;
    std::unique_ptr<filewatcher::Watcher> watcher;
    {
      // Pending actions must not run once stopping began.
      std::lock_guard lock(monitor_mu_);
      if (drop_) drop_->Cancel();
      if (cert_) cert_->Cancel();
      watcher = std::move(watcher_);
    }
    if (watcher) {
      if (auto err = watcher->Close()) log_.With("error", err->Message()).Warn("sessionIdMonitor: close watcher");
    }
    std::map<std::string, PoolEntry> dropped;
    {
      std::lock_guard lock(pool_mu_);
      stopped_ = true;
      dropped.swap(pool_);
    }
    for (const auto& [user, entry] : dropped) (void)nasauth::RemoveSID(opts_.util, entry.SID);
  }

  boost::asio::awaitable<std::optional<NasRequest>> R(std::string username) override {
    const auto now = opts_.elapsed();
    // The worker pool only when getcfg has to run: otherwise the address is
    // known here, without two thread hand-overs per NAS-bound request.
    std::string nas_url = Env("NAS_URL");
    std::optional<std::string> known = utils::KnownExternalBaseURL(nas_url);
    auto base_job = [&nas_url] { return utils::NasExternalBaseURL(nas_url); };
    std::string base;
    if (known) {
      base = std::move(*known);
    } else {
      base = co_await rt::OnWorker(base_job);
    }
    // A fresh session is handed out at once: requests of the users that
    // have one never queue behind a session being made.
    {
      std::lock_guard lock(pool_mu_);
      if (stopped_) co_return std::nullopt;
      auto it = pool_.find(username);
      if (it != pool_.end() && base == it->second.BaseURL && !it->second.Refused &&
          now - it->second.UpdatedAt <= opts_.stale_after) {
        co_return Request(it->second, username);
      }
    }
    // Otherwise the pool stays locked for the rest of the look-up, session
    // creation included, so one user's session is never made twice at
    // once. Waiting for it holds no thread.
    const auto asked = std::chrono::steady_clock::now();
    rt::AsyncMutex::Guard guard = co_await mu_.Lock();
    if (stopped()) co_return std::nullopt;
    {
      // A creation for this user failed while we waited: its outcome is
      // ours too. Each waiter trying again in turn would hold every later
      // request of every user for one time-out of the session tool each.
      std::lock_guard lock(pool_mu_);
      auto failed = failed_at_.find(username);
      if (failed != failed_at_.end() && failed->second >= asked) co_return std::nullopt;
    }
    std::string stale_sid;
    {
      std::lock_guard lock(pool_mu_);
      auto it = pool_.find(username);
      if (it != pool_.end()) {
        bool stale = it->second.Refused || now - it->second.UpdatedAt > opts_.stale_after;
        if (base != it->second.BaseURL) {
          stale = true;
          log_.Infof("R() baseURL changed, old: {}, new: {}", sesslet::RedactURL(it->second.BaseURL),
                     sesslet::RedactURL(base));
        }
        if (!stale) co_return Request(it->second, username);
        stale_sid = it->second.SID;
        pool_.erase(it);
      }
    }
    if (!stale_sid.empty()) co_await GiveBack(stale_sid);

    for (int attempt = 0;; ++attempt) {
      uint64_t drops = 0;
      {
        std::lock_guard lock(pool_mu_);
        drops = drops_;
      }
      auto [sid, err] = co_await nasauth::AddSID(runtime_, opts_.util, username, kClientApp, "");
      if (err) {
        log_.Errorf("Add SID fail, err: {}", err->Message());
        std::lock_guard lock(pool_mu_);
        failed_at_[username] = std::chrono::steady_clock::now();
        co_return std::nullopt;
      }
      bool stopping = false;
      {
        std::lock_guard lock(pool_mu_);
        // A session made while the account files changed may belong to
        // the accounts the drop was for: it is given back and another made
        // (once: a second drop meanwhile is let be). After Stop nothing is
        // pooled or handed out.
        stopping = stopped_;
        if (!stopping && (drops_ == drops || attempt > 0)) {
          failed_at_.erase(username);
          PoolEntry& entry = pool_[username];
          entry = PoolEntry{now, sid, NewSession(base, username, sid), base, std::nullopt};
          co_return Request(entry, username);
        }
      }
      co_await GiveBack(sid);
      if (stopping) co_return std::nullopt;
    }
  }

 private:
  static NasRequest Request(const PoolEntry& entry, const std::string& username) {
    NasRequest req(entry.Client);
    req.SetHeader("X-Veltra-USERNAME", username);
    return req;
  }

  bool stopped() {
    std::lock_guard lock(pool_mu_);
    return stopped_;
  }

  boost::asio::awaitable<void> GiveBack(std::string sid) {
    auto remove = [util = opts_.util, sid = std::move(sid)] { (void)nasauth::RemoveSID(util, sid); };
    co_await rt::OnWorker(std::move(remove));
  }

  // The request client of a new session, whose replies refresh it in the
  // pool or mark it refused.
  std::shared_ptr<NasSession> NewSession(const std::string& base, const std::string& username, const std::string& sid) {
    auto session = std::make_shared<NasSession>();
    session->base_url = TrimTrailingSlashes(base);
    session->sid = sid;
    session->username = username;
    std::weak_ptr<Service> weak = weak_from_this();
    session->after_response = [weak, username, sid](int status, bool refused) {
      auto self = weak.lock();
      if (!self) return;
      if (refused) {
        self->Refused(username, sid);
      } else if (status == 200) {
        self->Touch(username);
      }
    };
    return session;
  }

  std::optional<bool> KnownAdmin(const std::string& username) override {
    if (runtime_ != "production") return std::nullopt;  // nothing would tell us of a change
    std::lock_guard lock(pool_mu_);
    if (!unwatched_accounts_.empty()) return std::nullopt;
    auto it = pool_.find(username);
    if (it == pool_.end()) return std::nullopt;
    return it->second.Admin;
  }

  uint64_t AdminEpoch() override {
    std::lock_guard lock(pool_mu_);
    return admin_changes_;
  }

  void KeepAdmin(const std::string& username, const std::string& sid, uint64_t epoch, bool admin) override {
    if (runtime_ != "production") return;
    std::lock_guard lock(pool_mu_);
    // An answer asked for before the group file changed may be the old
    // membership's.
    if (epoch != admin_changes_) return;
    // Nor while an account file is not watched: its next change would go
    // unseen.
    if (!unwatched_accounts_.empty()) return;
    auto it = pool_.find(username);
    // An answer for a session replaced meanwhile says nothing of the new one,
    // nor does one for a session the NAS refused: a refused check is never
    // kept.
    if (it != pool_.end() && it->second.SID == sid && !it->second.Refused) it->second.Admin = admin;
  }

  // `watched`: whether the watcher still (or again) watches the file. A
  // file removed or replaced is watched again only once it is there, a
  // re-arm interval later (reported as a write); a change in between would
  // go unseen, so no flag is kept until then.
  void ForgetAdmins(const std::string& path, bool watched) {
    log_.Info("sessionIdMonitor: group memberships changed");
    std::lock_guard lock(pool_mu_);
    ++admin_changes_;
    for (auto& [user, entry] : pool_) entry.Admin.reset();
    if (watched) {
      unwatched_accounts_.erase(path);
    } else {
      unwatched_accounts_.insert(path);
    }
  }

  void Touch(const std::string& username) {
    std::lock_guard lock(pool_mu_);
    auto it = pool_.find(username);
    if (it != pool_.end()) it->second.UpdatedAt = opts_.elapsed();
  }

  // Answers of status 200 would keep a session the NAS forgot fresh for
  // ever: the next look-up replaces it instead.
  void Refused(const std::string& username, const std::string& sid) {
    std::lock_guard lock(pool_mu_);
    auto it = pool_.find(username);
    if (it == pool_.end() || it->second.SID != sid || it->second.Refused) return;
    log_.Infof("the NAS refused the session of {}; the next request makes a new one", username);
    it->second.Refused = true;
    it->second.Admin.reset();
  }

  void DropAll() {
    log_.Infof("sessionIdMonitor: mtime: {}", NowText(opts_.now()));
    std::map<std::string, PoolEntry> dropped;
    {
      std::lock_guard lock(pool_mu_);
      ++admin_changes_;
      ++drops_;
      dropped.swap(pool_);
    }
    for (const auto& [user, entry] : dropped) (void)nasauth::RemoveSID(opts_.util, entry.SID);
  }

  void CertChanged() {
    log_.Infof("sessionIdMonitor: restart server at {}", NowText(opts_.now()));
    HttpsServiceCertChanged cb;
    {
      std::lock_guard lock(cb_mu_);
      cb = callback_;
    }
    if (cb) cb();
  }

  // REQUIRES: monitor_mu_ held.
  void StartMonitor() {
    if (runtime_ != "production") return;
    auto [watcher, err] = filewatcher::NewWatcher(runtime_, opts_.watch_interval);
    if (err) log_.With("error", err->Message()).Fatal("sessionIdMonitor: create watcher");

    // The actions run on the worker pool: the certificate action may stop
    // this service, which closes the watcher. Each holds the service while
    // it runs, since a server restart may stop it and let it go meanwhile.
    std::weak_ptr<Service> weak = weak_from_this();
    drop_ = std::make_unique<Debouncer>(opts_.debounce, [weak] {
      if (auto self = weak.lock()) self->DropAll();
    });
    cert_ = std::make_unique<Debouncer>(opts_.debounce, [weak] {
      if (auto self = weak.lock()) self->CertChanged();
    });
    const std::string cert_path = nas::SysPath(kCertPath);
    const std::string group_path = nas::SysPath(kGroupPath);
    const std::string passwd_path = nas::SysPath(kPasswdPath);
    const std::string shadow_path = nas::SysPath(kShadowPath);
    for (const char* p : {kShadowPath, kSystemConfigPath, kCertPath, kGroupPath, kPasswdPath}) {
      std::string path = nas::SysPath(p);
      const bool there = nas::StampOf(path).exists;
      auto add_err = watcher->Add(path);
      if (add_err) log_.With("error", add_err->Message()).Errorf("sessionIdMonitor: watch add {}", path);
      // A missing file is watched only once it appears (reported as a
      // write), an account file that could not be added never.
      const bool account = path == group_path || path == passwd_path || path == shadow_path;
      if (account && (add_err || !there || !nas::StampOf(path).exists)) {
        std::lock_guard lock(pool_mu_);
        unwatched_accounts_.insert(path);
      }
    }
    Debouncer* drop = drop_.get();
    Debouncer* cert = cert_.get();
    watcher->Start(
        [this, cert_path, group_path, passwd_path, shadow_path, drop, cert](const filewatcher::Event& ev) {
          log_.Infof("sessionIdMonitor: op: {}, name: {}", OpText(ev.Op), ev.Name);
          const bool accounts = ev.Name == group_path || ev.Name == passwd_path || ev.Name == shadow_path;
          // At once, and for every kind of change: an administrator removed
          // from the group loses the tools with the very next request. Account
          // tools replace these files (a new file renamed over the old one),
          // which the watcher reports as written only when it watches the
          // path again, a re-arm interval later; the flag must not wait for
          // that, nor for the session drop's quiet time.
          if (accounts) ForgetAdmins(ev.Name, (ev.Op & filewatcher::kWrite) != 0);
          if ((ev.Op & filewatcher::kWrite) == 0) return;
          if (ev.Name == group_path || ev.Name == passwd_path) {
            // Memberships decide nothing else: the sessions stay.
          } else if (ev.Name == shadow_path) {
            drop->Trigger();
          } else if (ev.Name == cert_path) {
            cert->Trigger();
          } else {
            drop->Trigger();
          }
        },
        // Errors of the notification mechanism: the watcher goes on.
        [this](const errors::ErrorPtr& e) {
          log_.With("error", e ? e->Message() : "").Warn("sessionIdMonitor: watcher error");
        });
    watcher_ = std::move(watcher);
    log_.Debug("sessionIdMonitor: watching");
  }

  const std::string runtime_;
  Options opts_;
  tlog::Entry log_;

  rt::AsyncMutex mu_;     // held for the whole of R
  std::mutex pool_mu_;    // the map itself, for the short sections that touch it
  std::map<std::string, PoolEntry> pool_;
  // When a session creation for a user last failed (until one succeeds).
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at_;
  bool stopped_ = false;
  // Raised by every drop of the sessions, and by those and every change of
  // group memberships: a session made, or an administrator answer asked for,
  // before one is not kept.
  uint64_t drops_ = 0;
  uint64_t admin_changes_ = 0;
  // Account files the watcher does not watch right now (missing, or removed
  // or replaced and not yet taken up again): no administrator flag is kept.
  std::set<std::string> unwatched_accounts_;

  std::mutex cb_mu_;
  HttpsServiceCertChanged callback_;

  std::atomic<bool> cancel_{false};
  std::mutex monitor_mu_;
  bool started_ = false;
  std::unique_ptr<filewatcher::Watcher> watcher_;
  // Owned here: a running action may outlive the watcher.
  std::unique_ptr<Debouncer> drop_, cert_;
};

std::mutex g_current_mu;
std::shared_ptr<NASService> g_current;

std::shared_ptr<NASService> MakeService(Options opts) {
  std::string runtime = opts.runtime ? *opts.runtime : config::GetConfig().Runtime;
  if (runtime == "production") {
    struct stat st {};
    if (::stat(opts.util.c_str(), &st) != 0) {
      tlog::With("origin", "nasservice")
          .With("error", std::string(std::strerror(errno)))
          .Fatalf("session tool {} not usable", opts.util);
    }
  }
  return std::make_shared<Service>(std::move(runtime), std::move(opts));
}

}  // namespace

std::shared_ptr<NASService> NewNASService(Options opts) {
  auto svc = MakeService(std::move(opts));
  std::lock_guard lock(g_current_mu);
  g_current = svc;
  return svc;
}

std::shared_ptr<NASService> GetNASService() {
  std::lock_guard lock(g_current_mu);
  if (!g_current) g_current = MakeService(Options{});
  return g_current;
}

// ---- nasauth

namespace nasauth {

const errors::ErrorPtr ErrAddSID = errors::New("failed to add sid");

boost::asio::awaitable<std::pair<std::string, errors::ErrorPtr>> AddSID(std::string runtime, std::string util,
                                                                        std::string username, std::string app,
                                                                        std::string extra) {
  if (runtime == "production") {
    auto run = [&] { return nas::RunTool(util, {"add", username, app, extra}, kUtilTimeout); };
    nas::ToolResult res = co_await rt::OnWorker(run);
    if (!res.ok()) co_return std::pair<std::string, errors::ErrorPtr>{"", ErrAddSID};
    // The id goes into headers, cookies and URLs: stray white space around
    // it is dropped, anything that could split them refused.
    std::string sid = nas::TrimSpace(res.output);
    if (sid.empty() || HasControl(sid)) co_return std::pair<std::string, errors::ErrorPtr>{"", ErrAddSID};
    co_return std::pair<std::string, errors::ErrorPtr>{sid, nullptr};
  }

  std::string base = nas::LoginAddress(true, Env("NAS_URL"));
  sesslet::NAS client;
  errors::ErrorPtr made;
  try {
    // Without a port in the address the NAS configuration is read.
    auto make = [&] { return sesslet::New(base, true); };
    client = co_await rt::OnWorker(make);
  } catch (const sesslet::Error& e) {
    made = errors::New(e.Message());
  }
  if (made) {
    co_return std::pair<std::string, errors::ErrorPtr>{
        "", errors::Wrap(made, fmt::format("failed to login to nas {}", sesslet::RedactURL(base)))};
  }
  std::vector<sesslet::LoginOption> options = {sesslet::WithClientApp(app)};
  errors::ErrorPtr err = co_await client.Login(username, Env("NAS_PASSWORD"), options);
  if (err) {
    co_return std::pair<std::string, errors::ErrorPtr>{
        "", errors::Wrap(err, fmt::format("failed to login to nas {}", sesslet::RedactURL(client.BaseURL)))};
  }
  co_return std::pair<std::string, errors::ErrorPtr>{client.SID, nullptr};
}

errors::ErrorPtr RemoveSID(const std::string& util, const std::string& sid) {
  nas::ToolResult res = nas::RunTool(util, {"remove", sid}, kUtilTimeout);
  if (res.ok()) return nullptr;
  if (!res.started) return errors::New(res.error);
  if (res.timed_out) return errors::New("session tool timed out");
  return errors::New(fmt::format("session tool exited with status {}", res.exit_status));
}

}  // namespace nasauth

// ---- utils

namespace utils {

namespace {

// The address when NAS_URL alone decides it.
std::optional<std::string> FromNasURL(const std::string& nas_url) {
  if (!nas_url.empty() && sesslet::ParseURL(nas_url)) return nas_url;
  if (nas_url.find(':') != std::string::npos) return "http://" + nas_url;
  return std::nullopt;
}

std::string OnWebInterface(const std::string& nas_url, const nas::WebInterface& web) {
  const std::string host = nas_url.empty() ? "localhost" : nas_url;
  return fmt::format("{}://{}:{}", web.https ? "https" : "http", host, web.port);
}

}  // namespace

std::string NasExternalBaseURL(const std::string& nas_url) {
  if (auto url = FromNasURL(nas_url)) return *url;
  return OnWebInterface(nas_url, nas::CurrentWebInterface());
}

std::optional<std::string> KnownExternalBaseURL(const std::string& nas_url) {
  if (auto url = FromNasURL(nas_url)) return url;
  if (auto web = nas::KnownWebInterface()) return OnWebInterface(nas_url, *web);
  return std::nullopt;
}

}  // namespace utils

}  // namespace nasservice
