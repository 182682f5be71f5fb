#include "service/zuveve/nasservice/nasservice.h"

#include "config/config.h"
#include "pkg/filewatcher/filewatcher.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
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
constexpr const char* kCertPath = "/etc/stunnel/stunnel.pem";
// How often the watcher task looks for a stop while no event comes.
constexpr std::chrono::milliseconds kMonitorPoll{100};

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
std::string NowText() {
  std::time_t t = std::time(nullptr);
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
  std::chrono::system_clock::time_point UpdatedAt;
  std::string SID;
  std::shared_ptr<const NasSession> Client;
  std::string BaseURL;  // as NasExternalBaseURL gave it
};

class Service final : public NASService, public std::enable_shared_from_this<Service> {
 public:
  Service(std::string runtime, Options opts)
      : runtime_(std::move(runtime)), opts_(std::move(opts)), log_(tlog::With("origin", "nasservice")) {
    if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  }

  ~Service() override {
    cancel_ = true;
    JoinMonitor();
  }

  std::string GetName() const override { return "NasService"; }

  void SetCallback(HttpsServiceCertChanged cb) override {
    std::lock_guard lock(cb_mu_);
    callback_ = std::move(cb);
  }

  errors::ErrorPtr Start() override {
    std::lock_guard lock(monitor_mu_);
    if (!monitor_.joinable() && !cancel_) {
      monitor_ = std::thread([this] { RunMonitor(); });
    }
    return nullptr;
  }

  void Stop() override {
    cancel_ = true;
    {
      // Pending actions must not run once stopping began; the watcher task
      // cancels them too, but only after its next look at cancel_.
      std::lock_guard lock(monitor_mu_);
      if (drop_) drop_->Cancel();
      if (cert_) cert_->Cancel();
    }
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (const auto& [user, entry] : pool_) nasauth::RemoveSID(opts_.util, entry.SID);
      pool_.clear();
    }
    JoinMonitor();
  }

  std::optional<NasRequest> R(const std::string& username) override {
    const auto now = opts_.now();
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return std::nullopt;
      auto it = pool_.find(username);
      if (it != pool_.end()) {
        bool stale = now - it->second.UpdatedAt > opts_.stale_after;
        std::string base = utils::NasExternalBaseURL(Env("NAS_URL"));
        if (base != it->second.BaseURL) {
          stale = true;
          log_.Infof("R() baseURL changed, old: {}, new: {}", sesslet::RedactURL(it->second.BaseURL),
                     sesslet::RedactURL(base));
        }
        if (stale) {
          nasauth::RemoveSID(opts_.util, it->second.SID);
          pool_.erase(it);
        } else {
          return Request(it->second, username);
        }
      }

      std::string sid;
      errors::ErrorPtr err;
      if (runtime_ == "production") {
        std::tie(sid, err) = nasauth::AddSID(runtime_, opts_.util, username, kClientApp, "");
      } else {
        // A login is a NAS web request: it runs without the lock, and one
        // login per user is in flight at a time.
        if (pending_.count(username) != 0) {
          pending_cv_.wait(lock, [&] { return pending_.count(username) == 0; });
          continue;
        }
        pending_.insert(username);
        lock.unlock();
        std::tie(sid, err) = nasauth::AddSID(runtime_, opts_.util, username, kClientApp, "");
        lock.lock();
        pending_.erase(username);
        pending_cv_.notify_all();
        if (!err && stopped_) {
          nasauth::RemoveSID(opts_.util, sid);
          return std::nullopt;
        }
      }
      if (err) {
        log_.Errorf("Add SID fail, err: {}", err->Message());
        return std::nullopt;
      }

      std::string base = utils::NasExternalBaseURL(Env("NAS_URL"));
      auto session = std::make_shared<NasSession>();
      session->base_url = TrimTrailingSlashes(base);
      session->sid = sid;
      session->username = username;
      std::weak_ptr<Service> weak = weak_from_this();
      session->after_response = [weak, username](int status) {
        if (status != 200) return;
        if (auto self = weak.lock()) self->Touch(username);
      };
      PoolEntry& entry = pool_[username];
      entry = PoolEntry{now, sid, std::move(session), base};
      return Request(entry, username);
    }
  }

 private:
  static NasRequest Request(const PoolEntry& entry, const std::string& username) {
    NasRequest req(entry.Client);
    req.SetHeader("X-Veltra-USERNAME", username);
    return req;
  }

  void Touch(const std::string& username) {
    std::lock_guard lock(mu_);
    auto it = pool_.find(username);
    if (it != pool_.end()) it->second.UpdatedAt = opts_.now();
  }

  void DropAll() {
    log_.Infof("sessionIdMonitor: mtime: {}", NowText());
    std::lock_guard lock(mu_);
    for (const auto& [user, entry] : pool_) nasauth::RemoveSID(opts_.util, entry.SID);
    pool_.clear();
  }

  void CertChanged() {
    log_.Infof("sessionIdMonitor: restart server at {}", NowText());
    HttpsServiceCertChanged cb;
    {
      std::lock_guard lock(cb_mu_);
      cb = callback_;
    }
    if (cb) cb();
  }

  void JoinMonitor() {
    std::thread t;
    {
      std::lock_guard lock(monitor_mu_);
      t = std::move(monitor_);
    }
    if (t.joinable()) t.join();
  }

  void RunMonitor() {
    if (runtime_ != "production") return;
    auto [watcher, err] = filewatcher::NewWatcher(runtime_, opts_.watch_interval);
    if (err) log_.With("error", err->Message()).Fatal("sessionIdMonitor: create watcher");

    // The actions run on the debouncers' own threads: the certificate action
    // may stop this service, which waits for this task.
    {
      std::lock_guard lock(monitor_mu_);
      drop_ = std::make_unique<Debouncer>(opts_.debounce, [this] { DropAll(); });
      cert_ = std::make_unique<Debouncer>(opts_.debounce, [this] { CertChanged(); });
    }
    const std::string cert_path = nas::SysPath(kCertPath);
    for (const char* p : {kShadowPath, kSystemConfigPath, kCertPath}) {
      std::string path = nas::SysPath(p);
      if (auto add_err = watcher->Add(path)) {
        log_.With("error", add_err->Message()).Errorf("sessionIdMonitor: watch add {}", path);
      }
    }
    log_.Debug("sessionIdMonitor: watching");

    while (!cancel_) {
      while (auto e = watcher->Errors().ReceiveFor(std::chrono::milliseconds(0))) {
        // Errors of the notification mechanism: the watcher goes on.
      }
      if (watcher->Errors().Closed()) {
        log_.With("error", "error stream closed").Error("sessionIdMonitor: watcher error");
        break;
      }
      auto ev = watcher->Events().ReceiveFor(kMonitorPoll);
      if (!ev) {
        if (watcher->Events().Closed()) break;
        continue;
      }
      log_.Infof("sessionIdMonitor: op: {}, name: {}", OpText(ev->Op), ev->Name);
      if ((ev->Op & filewatcher::kWrite) == 0) continue;
      if (ev->Name == cert_path) {
        cert_->Trigger();
      } else {
        drop_->Trigger();
      }
    }
    drop_->Cancel();
    cert_->Cancel();
    watcher->Close();
  }

  const std::string runtime_;
  Options opts_;
  tlog::Entry log_;

  std::mutex mu_;  // the pool; held for the whole of R except during a NAS login
  std::map<std::string, PoolEntry> pool_;
  std::set<std::string> pending_;  // users whose login is in flight
  std::condition_variable pending_cv_;
  bool stopped_ = false;

  std::mutex cb_mu_;
  HttpsServiceCertChanged callback_;

  std::atomic<bool> cancel_{false};
  std::mutex monitor_mu_;
  std::thread monitor_;
  // Owned here, not by the task: a running action may outlive the task.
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

std::shared_ptr<NASService> GetManager() {
  std::lock_guard lock(g_current_mu);
  if (!g_current) g_current = MakeService(Options{});
  return g_current;
}

// ---- nasauth

namespace nasauth {

const errors::ErrorPtr ErrAddSID = errors::New("failed to add sid");

std::pair<std::string, errors::ErrorPtr> AddSID(const std::string& runtime, const std::string& util,
                                                const std::string& username, const std::string& app,
                                                const std::string& extra) {
  if (runtime == "production") {
    nas::ToolResult res = nas::RunTool(util, {"add", username, app, extra}, kUtilTimeout);
    if (!res.ok()) return {"", ErrAddSID};
    // The id goes into headers, cookies and URLs: stray white space around
    // it is dropped, anything that could split them refused.
    std::string sid = nas::TrimSpace(res.output);
    if (sid.empty() || HasControl(sid)) return {"", ErrAddSID};
    return {sid, nullptr};
  }

  std::string base = Env("NAS_URL");
  if (base.empty()) base = "http://127.0.0.1:8080";
  sesslet::NAS client;
  try {
    client = sesslet::New(base, true);
  } catch (const sesslet::Error& e) {
    auto err = errors::New(e.Message());
    return {"", errors::Wrap(err, fmt::format("failed to login to nas {}", sesslet::RedactURL(base)))};
  }
  client.IsTunnel = false;
  if (auto err = client.Login(username, Env("NAS_PASSWORD"), {sesslet::WithClientApp(app)})) {
    return {"", errors::Wrap(err, fmt::format("failed to login to nas {}", sesslet::RedactURL(client.BaseURL)))};
  }
  return {client.SID, nullptr};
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

std::string NasExternalBaseURL(const std::string& nas_url) {
  if (!nas_url.empty() && sesslet::ParseURL(nas_url)) return nas_url;
  std::string host = nas_url.empty() ? "localhost" : nas_url;
  if (host.find(':') != std::string::npos) return "http://" + host;
  if (nas::ForceSSL()) return fmt::format("https://{}:{}", host, nas::StunnelPort());
  return fmt::format("http://{}:{}", host, nas::WebAccessPort());
}

}  // namespace utils

}  // namespace nasservice
