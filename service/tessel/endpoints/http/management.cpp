#include "service/tessel/endpoints/http/management.h"

#include "config/config.h"
#include "pkg/auth/context_keys.h"
#include "pkg/auth/middleware.h"
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/x509/x509.h"
#include "service/chronel/chronelger.h"
#include "service/tessel/endpoints/http/reply.h"
#include "service/tessel/endpoints/http/report.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "service/zuveve/models/models.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tesselapi {

namespace {

namespace asio = boost::asio;
using errors::ErrBadParameter;
using errors::ErrInternalServer;
using errors::HttpError;

// --- the server certificate's fields of the settings reply

std::string NotAfter(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return "";
  // Through Unix seconds: a nanosecond time point cannot hold years past
  // 2262, and a certificate may be valid until 9999.
  return encoding::FormatRFC3339Unix(timegm(&tm), 0);
}

// The settings with the three certificate fields, as GET answers. Blocks.
nlohmann::ordered_json SettingsReply(tessel::TESSELManager& m) {
  nlohmann::ordered_json j = repo::SettingsJSON(m.GetSettings());
  tesselcerts::CertificateAndKey pair;
  if (auto err = m.ReadServerCertificate(&pair)) {
    throw ErrInternalServer.Join("failed to read server certificate", err);
  }
  j["certIssuer"] = x509::CommonName(X509_get_issuer_name(pair.certificate.get()));
  j["certCommonName"] = x509::CommonName(X509_get_subject_name(pair.certificate.get()));
  j["certNotAfter"] = NotAfter(pair.certificate.get());
  return j;
}

// --- settings changes

// Both ports are checked even for a disabled transport; equal ports only
// clash when both transports serve.
void ValidateSettings(const tessel::Settings& s) {
  auto valid = [](int64_t port) { return port >= 1 && port <= 65535; };
  if (!valid(s.HttpPort)) throw errors::ErrPortSettingsInvalid.Join("invalid HTTP port");
  if (!valid(s.HttpsPort)) throw errors::ErrPortSettingsInvalid.Join("invalid HTTPS port");
  if (s.EnableHttp && s.EnableHttps && s.HttpPort == s.HttpsPort) {
    throw errors::ErrPortSettingsInvalid.Join("HTTP and HTTPS ports cannot be the same");
  }
}

// Only a transport or a port that changed can leave a listener that does
// not come up; the localhost-only flags merely rebind the same port.
bool ListenersMoved(const tessel::Settings& a, const tessel::Settings& b) {
  return a.EnableHttp != b.EnableHttp || a.HttpPort != b.HttpPort || a.EnableHttps != b.EnableHttps ||
         a.HttpsPort != b.HttpsPort;
}

constexpr const char* kRevertFailed = "Failed to revert settings after health check failure";
constexpr const char* kRevertAtStopFailed = "Failed to store the previous settings at stop";

// The settings an open change would go back to, for a stop that comes
// inside its health window, and the manager a stop went through: no change
// begins after it.
struct Unproven {
  std::mutex mu;
  std::shared_ptr<tessel::TESSELManager> m;
  std::optional<tessel::Settings> old;
  bool stopped = false;  // a stop came while the change was open
  std::weak_ptr<tessel::TESSELManager> halted;
};
Unproven& Pending() {
  static auto* pending = new Unproven();
  return *pending;
}
bool StoppedDuringChange() {
  std::lock_guard lk(Pending().mu);
  return Pending().stopped;
}
// Opens the change of `m`, with the settings to go back to when it moves a
// listener (a change of the localhost-only flags alone is not probed, so
// nothing is unproven); false when `m` has stopped. Closing tells whether
// a stop came while it was open.
bool OpenChange(const std::shared_ptr<tessel::TESSELManager>& m, std::optional<tessel::Settings> old) {
  std::lock_guard lk(Pending().mu);
  Unproven& p = Pending();
  if (p.halted.lock() == m) return false;
  p.m = m;
  p.old = std::move(old);
  p.stopped = false;
  return true;
}
bool CloseChange() {
  std::lock_guard lk(Pending().mu);
  Unproven& p = Pending();
  const bool stopped = p.stopped;
  p.m.reset();
  p.old.reset();
  p.stopped = false;
  return stopped;
}

// Probes the listeners until one probe succeeds or the window closes (or a
// stop ended the change); answers the last probe's error when none did.
asio::awaitable<errors::ErrorPtr> CheckHealth(std::shared_ptr<tessel::TESSELManager> m,
                                              std::shared_ptr<rt::Clock> clock) {
  const auto deadline = clock->Now() + kHealthWindow;
  for (;;) {
    errors::ErrorPtr err = co_await m->HealthzAsync();
    if (!err) co_return nullptr;
    const auto now = clock->Now();
    if (now >= deadline || StoppedDuringChange()) co_return err;
    const std::chrono::steady_clock::duration pause =
        std::min<std::chrono::steady_clock::duration>(kHealthPause, deadline - now);
    co_await clock->Sleep(pause);
  }
}

// Settings changes run one at a time: a change begun inside another's
// health window would read that change's unproven settings as the ones to
// go back to, and could store them again after the other had gone back.
rt::AsyncMutex& SettingsChanges() {
  static auto* changes = new rt::AsyncMutex();
  return *changes;
}

// Store, restart, probe, and revert or record the event: what the caller
// gets is nullopt or the error to reply with.
asio::awaitable<std::optional<HttpError>> ChangeSettings(std::shared_ptr<tessel::TESSELManager> m,
                                                         std::shared_ptr<rt::Clock> clock, tessel::Settings next,
                                                         chronel::ChronelgerPtr events) {
  rt::AsyncMutex::Guard one_at_a_time = co_await SettingsChanges().Lock();
  auto read = [m] { return m->GetSettings(); };
  const tessel::Settings old = co_await rt::OnWorker(read);

  // Until the new listeners answer, a stop stores the old settings again;
  // after a stop no change begins.
  const bool moved = ListenersMoved(old, next);
  if (!OpenChange(m, moved ? std::optional(old) : std::nullopt)) {
    co_return std::optional<HttpError>(ErrInternalServer.Join("failed to update settings", "the daemon is stopping"));
  }
  auto store = [m, next] { return m->UpdateSettings(next); };
  errors::ErrorPtr err = co_await rt::OnWorker(store);
  if (err) {
    CloseChange();
    co_return std::optional<HttpError>(ErrInternalServer.Join("failed to update settings", err));
  }

  errors::ErrorPtr probe;
  if (moved) probe = co_await CheckHealth(m, clock);
  const bool stopped = CloseChange();
  if (probe || stopped) {
    // A stop's own revert may have come before this change's store: the
    // old settings are stored again here either way.
    HttpError reply =
        ErrInternalServer.Join("failed to update settings", "the daemon stopped before the new listeners answered");
    if (!stopped) {
      auto* known = dynamic_cast<const HttpError*>(probe.get());
      reply = known ? *known : errors::ErrHttpPortInUse;
    }
    auto revert = [m, old] { return m->UpdateSettings(old); };
    errors::ErrorPtr revertErr = co_await rt::OnWorker(revert);
    if (revertErr) {
      Log().With("error", revertErr->Message()).Error(stopped ? kRevertAtStopFailed : kRevertFailed);
      co_return std::optional<HttpError>(reply.Join("failed to revert settings", revertErr));
    }
    co_return std::optional<HttpError>(reply);
  }

  auto record = [events] {
    events->With(chronel::MessageID{chronel::kMsgSettingsUpdated}).Info("MCP Server settings updated");
  };
  co_await rt::OnWorker(record);
  co_return std::optional<HttpError>();
}

// Runs a on the io_context to its end even when the awaiting request is
// cancelled (its connection closed): a settings change must not stop
// between the store and the revert.
template <typename T>
asio::awaitable<T> RunToEnd(asio::awaitable<T> a) {
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  T out = co_await asio::co_spawn(rt::Io(), std::move(a), token);
  co_return out;
}


// A file part of the multipart body; a missing part or a body that is no
// multipart form raises `invalid` with the reason.
web::UploadedFile FormFile(web::Context& c, const char* field, const char* invalid) {
  std::optional<web::UploadedFile> file;
  try {
    file = c.FormFile(field);
  } catch (const std::invalid_argument& e) {
    throw ErrBadParameter.Join(invalid, e.what());
  }
  if (!file) throw ErrBadParameter.Join(invalid, "http: no such file");
  return std::move(*file);
}

// A finished diagnostic report, open for reading.
struct ReportFile {
  int fd = -1;
  errors::ErrorPtr err;
  std::string failure;
  uint64_t sent = 0;
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Once this much of the report waits unsent, the next piece waits for the
// peer: the reply is held in about two pieces, whatever its length.
constexpr size_t kReportPiece = 64 * 1024;

asio::awaitable<void> SendReport(std::shared_ptr<ReportFile> file, std::shared_ptr<web::StreamWriter> w) {
  try {
    for (;;) {
      // The next piece; empty at the end, nullopt when the file cannot be read.
      auto read = [file]() -> std::optional<std::string> {
        std::string piece(kReportPiece, '\0');
        ssize_t n;
        do {
          n = ::pread(file->fd, piece.data(), piece.size(), static_cast<off_t>(file->sent));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          Log().Errorf("Failed to read the diagnostic report: {}", std::strerror(errno));
          return std::nullopt;
        }
        piece.resize(static_cast<size_t>(n));
        file->sent += static_cast<uint64_t>(n);
        return piece;
      };
      std::optional<std::string> piece = co_await rt::OnWorker(read);
      if (!piece) {
        w->Abort();
        co_return;
      }
      if (piece->empty()) {
        w->Close();
        co_return;
      }
      if (!w->Send(std::move(*piece))) co_return;
      // Awaited into a local: GCC 12 miscompiles an await inside a condition
      // in a loop that awaits elsewhere (pkg/runtime/runtime.h).
      const bool drained = co_await w->Drained(kReportPiece);
      if (!drained) co_return;
    }
  } catch (const std::exception& e) {
    Log().Errorf("Failed to send the diagnostic report: {}", e.what());
    w->Abort();
  }
}

class ManagementHandlers {
 public:
  explicit ManagementHandlers(ManagementDeps deps) : d_(std::move(deps)) {
    if (!d_.clock) d_.clock = rt::SystemClock();
  }

  void System(web::Context& c) {
    const config::Build& build = config::GetConfig().Build;
    nlohmann::ordered_json j;
    j["bundlo"] = build.Version;
    j["date"] = build.Date;
    c.JSON(200, Data(std::move(j)));
  }

  void GetStatistics(web::Context& c) { c.JSON(200, Data(zuveve::ToJSON(d_.manager->GetStatistics()))); }

  void ResetStatistics(web::Context& c) {
    d_.manager->ResetStatistics();
    c.JSON(200, Data("ok"));
  }

  void GetSettings(web::Context& c) { c.JSON(200, Data(SettingsReply(*d_.manager))); }

  asio::awaitable<void> UpdateSettings(web::Context& c) {
    tessel::Settings next;
    if (auto err = repo::DecodeSettings(c.req().body, &next)) {
      throw ErrBadParameter.Join("invalid settings format", err);
    }
    ValidateSettings(next);
    chronel::ChronelgerPtr events = RequestEvents(c, "settings");
    // Nothing of this object is touched once the change has begun.
    std::shared_ptr<tessel::TESSELManager> m = d_.manager;
    std::optional<HttpError> failure = co_await RunToEnd(ChangeSettings(m, d_.clock, next, events));
    if (failure) throw *failure;
    auto reply = [m] { return SettingsReply(*m); };
    nlohmann::ordered_json j = co_await rt::OnWorker(reply);
    c.JSON(200, Data(std::move(j)));
  }

  void UpdateServerCertificate(web::Context& c) {
    web::UploadedFile cert = FormFile(c, "certificate", "invalid certificate file");
    web::UploadedFile key = FormFile(c, "key", "invalid key file");
    chronel::ChronelgerPtr events = RequestEvents(c, "certificate");
    std::istringstream certStream(std::move(cert.data));
    std::istringstream keyStream(std::move(key.data));
    if (auto err = d_.manager->UpdateServerCertificateAndKey(certStream, keyStream)) {
      throw ErrInternalServer.Join("failed to update server certificate and key", err);
    }
    events->With(chronel::MessageID{chronel::kMsgServerCertificateUpdated})
        .Info("MCP Server scertificate and key updated");
    c.JSON(200, Data("Server certificate and key updated successfully"));
  }

  asio::awaitable<void> ListUsers(web::Context& c) {
    const std::string* user = c.GetAs<std::string>(auth::kUsernameKey);
    if (!user) throw errors::ErrUnauthenticated;
    std::shared_ptr<nasservice::NasRequestProvider> nas =
        d_.nasService ? d_.nasService() : std::shared_ptr<nasservice::NasRequestProvider>(nasservice::GetNASService());
    std::shared_ptr<usergroup::UserGroupManager> users = usergroup::NewUserGroupManager(nas);
    auto ctx = std::make_shared<mcperror::CallContext>();
    ctx->values[zuvevemodels::contextUsername] = *user;
    mcperror::ContextPtr call = ctx;

    usergroup::Result<usergroup::ListUserResponse> listed;
    std::string failure;
    try {
      listed = co_await users->ListUsers(call);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw ErrInternalServer.Join("failed to list users", failure);
    if (listed.second) throw ErrInternalServer.Join("failed to list users", listed.second);
    nlohmann::ordered_json list = nullptr;
    for (const usergroup::UserResponse& u : listed.first) list.push_back(usergroup::UserJSON(u));
    c.JSON(200, Data(std::move(list)));
  }

  asio::awaitable<void> DiagnosticReport(web::Context& c) {
    const std::string name = DiagnosticReportName(std::chrono::system_clock::now());
    // The archive is whole, in a temporary file, before the first byte goes
    // out, so a failure still reaches the client as an error rather than a
    // truncated file. It is then sent piece by piece at the client's pace:
    // the logs and databases may be far larger than the memory to spare.
    auto file = std::make_shared<ReportFile>();
    auto build = [root = d_.root, file] { file->err = BuildDiagnosticReport(root, &file->fd, &file->failure); };
    co_await rt::OnWorker(build);
    if (file->err) throw ErrInternalServer.Join(file->failure);
    c.Header("Content-Disposition", "attachment; filename=" + name);
    std::shared_ptr<web::StreamWriter> w = c.Stream(200, "application/zip");
    // The body is written after the handler returns.
    rt::Spawn(SendReport(file, w), "diagnostic report");
  }

 private:
  ManagementDeps d_;
};

}  // namespace

void RegisterManagementRoutes(web::RouterGroup& v1, ManagementDeps deps) {
  // No report runs yet: whatever scratch folder is there was left by an
  // earlier process.
  RemoveStaleReportFolders(deps.root);
  auto h = std::make_shared<ManagementHandlers>(std::move(deps));
  // ManagementHandlers that touch SQLite, files or the restart run on the worker
  // pool; the two that wait on peers (the health window, the NAS) are
  // coroutines that hold no thread while they wait.
  auto blocking = [&](const char* method, const char* path, void (ManagementHandlers::*fn)(web::Context&)) {
    v1.Handle(method, path,
              {auth::Authenicate(), auth::IsAdmin(), web::Blocking([h, fn](web::Context& c) { ((*h).*fn)(c); })});
  };
  auto waiting = [&](const char* method, const char* path, asio::awaitable<void> (ManagementHandlers::*fn)(web::Context&)) {
    web::HandlerFunc run = [h, fn](web::Context& c) { return ((*h).*fn)(c); };
    v1.Handle(method, path, {auth::Authenicate(), auth::IsAdmin(), std::move(run)});
  };
  v1.Handle("GET", "/system",
            {auth::Authenicate(), auth::IsAdmin(), web::Sync([h](web::Context& c) { h->System(c); })});
  waiting("GET", "/diagnostic-report", &ManagementHandlers::DiagnosticReport);
  waiting("GET", "/nas/users", &ManagementHandlers::ListUsers);
  blocking("GET", "/statistics", &ManagementHandlers::GetStatistics);
  blocking("PUT", "/statistics/reset", &ManagementHandlers::ResetStatistics);
  blocking("GET", "/settings", &ManagementHandlers::GetSettings);
  waiting("PUT", "/settings", &ManagementHandlers::UpdateSettings);
  blocking("PUT", "/settings/server-certificate", &ManagementHandlers::UpdateServerCertificate);
}

void RevertUnprovenSettings(const std::shared_ptr<tessel::TESSELManager>& m) {
  std::lock_guard lk(Pending().mu);
  Unproven& p = Pending();
  p.halted = m;
  if (!p.old || p.m != m || p.stopped) return;
  p.stopped = true;
  if (errors::ErrorPtr err = m->UpdateSettings(*p.old)) {
    Log().With("error", err->Message()).Error(kRevertAtStopFailed);
    return;
  }
  Log().Warn("stopped during a settings change: the previous settings are stored again");
}

}  // namespace tesselapi
