#include "service/tessel/endpoints/http/report.h"

#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/sqlite/sqlite.h"
#include "service/tessel/endpoints/http/bundle.h"
#include "service/tessel/endpoints/http/reply.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tesselapi {

namespace {

namespace fs = std::filesystem;

std::string Below(const std::string& root, const std::string& name) { return root.empty() ? name : root + "/" + name; }

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The scratch folders' names: this prefix and six letters or digits
// (mkdtemp's replacement of the X).
constexpr std::string_view kScratchPrefix = ".diagnostic-report-";
constexpr size_t kScratchRandom = 6;

bool IsScratchName(std::string_view name) {
  if (name.size() != kScratchPrefix.size() + kScratchRandom || !name.starts_with(kScratchPrefix)) return false;
  for (char ch : name.substr(kScratchPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// A private folder for the snapshots, removed with everything in it when
// the report is done, whatever happened meanwhile.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& root) {
    std::string tmpl = Below(root, std::string(kScratchPrefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data())) path_ = tmpl;  // mode 0700
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) Log().Errorf("Failed to remove {}: {}", path_, ec.message());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A consistent copy of the database at path, taken through SQLite so that
// the daemon may go on writing meanwhile. The source is never created.
errors::ErrorPtr Snapshot(const std::string& path, const std::string& copy) {
  sqlite::OpenOptions opts;
  opts.read_only = true;
  std::unique_ptr<sqlite::DB> db;
  if (auto err = sqlite::Open(path, opts, &db)) return err;
  sqlite::Use vacuum;
  if (auto err = db->Query("VACUUM INTO ?", &vacuum)) return err;
  vacuum.BindText(1, copy);
  if (vacuum.Step() != SQLITE_DONE) return db->LastError();
  return nullptr;
}

errors::ErrorPtr Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return nullptr;
  std::string text = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return errors::New(text);
}

// Blanks every credential's secret in the copy and rebuilds the file, so
// that no page, free or in use, still holds a secret: a report goes to
// support and must not carry working credentials.
errors::ErrorPtr BlankSecrets(const std::string& copy) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  errors::ErrorPtr err;
  if (rc != SQLITE_OK) {
    err = errors::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  } else {
    err = Exec(db,
               "PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON; "
               "UPDATE `certificates` SET `secret` = '' WHERE `secret` IS NOT NULL AND `secret` <> ''; VACUUM;");
  }
  if (sqlite3_close(db) != SQLITE_OK && !err) err = errors::New("failed to close the copy");
  return err;
}

// A member's file, opened now and read while the archive is written, so
// that no member has to fit in memory.
struct Member {
  std::string path;
  int fd = -1;
  Member() = default;
  Member(Member&& o) noexcept : path(std::move(o.path)), fd(std::exchange(o.fd, -1)) {}
  Member& operator=(Member&&) = delete;
  ~Member() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens path for member; false when it cannot be opened. A pipe or a
// device in a member's place (a log piped to a collector, say) counts as
// unreadable: opening a pipe for reading waits for a writer, for ever when
// none comes. (A folder opens, and its entry stays empty when the copy
// fails, as with any failed copy.)
bool OpenMember(const std::string& path, Member* member) {
  member->path = path;
  member->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (member->fd < 0) {
    Log().Warnf("Failed to open file: {}, error: open {}: {}", path, path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(member->fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    Log().Warnf("Failed to open file: {}, error: open {}: not a regular file", path, path);
    ::close(member->fd);
    member->fd = -1;
    return false;
  }
  ::fcntl(member->fd, F_SETFL, ::fcntl(member->fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

}  // namespace

void RemoveStaleReportFolders(const std::string& root) {
  const fs::path dir = root.empty() ? fs::path(".") : fs::path(root);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      Log().Warnf("failed to look for stale report folders: open {}: {}", dir.string(), ec.message());
    }
    return;
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!IsScratchName(it->path().filename().string())) continue;
    // Only a real folder: a link of that name is left, and so is what it
    // points to (remove_all follows no link either).
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || it->is_symlink(st_ec)) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec) {
      Log().Warnf("failed to remove stale report folder {}: {}", it->path().string(), rm_ec.message());
    } else {
      Log().Infof("removed stale report folder {}", it->path().string());
    }
  }
}

std::string DiagnosticReportName(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return "tessel_diagnostic_report_" + std::string(buf, n) + ".zip";
}

errors::ErrorPtr BuildDiagnosticReport(const std::string& root, int* fd, std::string* failure) {
  *fd = -1;
  ScratchDir scratch(root);
  std::vector<Member> members;

  struct Store {
    const char* name;
    bool secrets;
  };
  for (const Store& s : {Store{"tessel.db", true}, Store{"tessel-log.db", false}}) {
    const std::string source = Below(root, s.name);
    if (scratch.path().empty()) {
      Log().Warnf("Failed to open file: {}, error: no folder for the snapshot", source);
      continue;
    }
    const std::string copy = scratch.path() + "/" + s.name;
    if (auto err = Snapshot(source, copy)) {
      Log().Warnf("Failed to open file: {}, error: {}", source, err->Message());
      continue;
    }
    if (s.secrets) {
      if (auto err = BlankSecrets(copy)) {
        Log().Warnf("Failed to open file: {}, error: blanking the secrets: {}", source, err->Message());
        continue;
      }
    }
    Member m;
    if (OpenMember(copy, &m)) {
      m.path = source;
      members.push_back(std::move(m));
    }
  }

  const std::string files[] = {
      Below(root, "tessel.log"),
      Below(root, "start-stop.log"),
      nas::SysPath("/etc/config/bundlo.conf"),
      nas::SysPath("/etc/config/Ostrel.conf"),
      nas::SysPath("/etc/model.conf"),
  };
  for (const std::string& path : files) {
    Member m;
    if (OpenMember(path, &m)) members.push_back(std::move(m));
  }

  std::vector<BundleEntry> entries;
  entries.reserve(members.size());
  for (Member& m : members) entries.push_back({BaseName(m.path), "", std::nullopt, m.fd, m.path});
  // The archive goes to a file beside the snapshots and leaves with them;
  // the caller reads it through the descriptor. Without that folder the
  // system's temporary folder holds it.
  std::optional<ScratchDir> spare;
  if (scratch.path().empty()) {
    std::error_code ec;
    spare.emplace(fs::temp_directory_path(ec).string());
  }
  const std::string& dir = spare ? spare->path() : scratch.path();
  if (dir.empty()) {
    return ZipWriterFailed(failure, "no folder for the archive");
  }
  const std::string archive = dir + "/report.zip";
  if (auto err = BuildZipFile(entries, archive, failure)) return err;
  *fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    return ZipWriterFailed(failure, std::string("open ") + archive + ": " + std::strerror(errno));
  }
  return nullptr;
}

}  // namespace tesselapi
