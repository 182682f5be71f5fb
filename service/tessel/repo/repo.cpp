#include "service/tessel/repo/repo.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"

namespace repo {

const errors::ErrorPtr ErrCertificateNotFound = errors::New("certificate not found");
const errors::ErrorPtr ErrCertificateNotEnabled = errors::New("certificate not enabled");
const errors::ErrorPtr ErrDuplicateCertificate = errors::New("duplicate certificate");
const errors::ErrorPtr ErrCertificateNotUpdated = errors::New("certificate not updated, no changes made");

namespace {

using tesselmodels::ColumnValue;
using tesselmodels::StringSlice;
using tesselmodels::Time;
using tesselmodels::UserPermissions;

struct ColumnDef {
  const char* name;
  const char* type;
};

// Column names and types as earlier versions declared them; a file written
// by any of them must keep working, so these only ever grow.
constexpr ColumnDef kConfigColumns[] = {{"key", "text"}, {"val", "text"}};
constexpr ColumnDef kCertificateColumns[] = {
    {"name", "text"},           {"type", "text"},           {"secret", "text"},
    {"created_at", "datetime"}, {"expired_at", "datetime"}, {"description", "text"},
    {"username", "text"},       {"permissions", "text"},    {"last_used_at", "datetime"},
    {"is_enabled", "numeric"},
};

constexpr const char* kCreateConfigs =
    "CREATE TABLE IF NOT EXISTS `configs` (`key` text,`val` text,PRIMARY KEY (`key`))";
constexpr const char* kCreateCertificates =
    "CREATE TABLE IF NOT EXISTS `certificates` (`name` text,`type` text,`secret` text,`created_at` datetime,"
    "`expired_at` datetime,`description` text,`username` text,`permissions` text,`last_used_at` datetime,"
    "`is_enabled` numeric,PRIMARY KEY (`name`))";

#define TESSEL_CERT_COLUMNS                                                                                 \
  "`name`,`type`,`secret`,`created_at`,`expired_at`,`description`,`username`,`permissions`,`last_used_at`," \
  "`is_enabled`"

constexpr const char* kSelectByName = "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` WHERE `name` = ? LIMIT 1";
constexpr const char* kSelectByDescription =
    "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` WHERE `description` = ? LIMIT 1";
constexpr const char* kSelectList = "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` LIMIT 100";
constexpr const char* kInsert = "INSERT INTO `certificates` (" TESSEL_CERT_COLUMNS ") VALUES (?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kDelete = "DELETE FROM `certificates` WHERE `name` = ?";
constexpr const char* kUpdate =
    "UPDATE `certificates` SET `description` = ?,`permissions` = ?,`is_enabled` = ? WHERE `name` = ?";
constexpr const char* kPermissionsByName =
    "SELECT `username`,`description`,`permissions`,`is_enabled` FROM `certificates` WHERE `name` = ? LIMIT 1";
constexpr const char* kPermissionsBySecret =
    "SELECT `username`,`description`,`permissions`,`is_enabled` FROM `certificates` WHERE `secret` = ? LIMIT 1";
constexpr const char* kLastUsedByName = "UPDATE `certificates` SET `last_used_at` = ? WHERE `name` = ?";
constexpr const char* kLastUsedBySecret = "UPDATE `certificates` SET `last_used_at` = ? WHERE `secret` = ?";
constexpr const char* kReadConfig = "SELECT `val` FROM `configs` WHERE `key` = ? LIMIT 1";
constexpr const char* kUpdateConfig = "UPDATE `configs` SET `val` = ? WHERE `key` = ?";
constexpr const char* kInsertConfig = "INSERT INTO `configs` (`key`,`val`) VALUES (?,?)";

#undef TESSEL_CERT_COLUMNS

errors::ErrorPtr DbError(sqlite3* db) { return errors::New(sqlite3_errmsg(db)); }

// Drops group and other access from an existing file: files of earlier
// versions may have been created wider, and this one holds secrets.
void Restrict(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

// Creates the database file at 0600 before SQLite sees it: SQLite gives its
// -wal and -shm files the mode of the database file.
void PrepareFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  Restrict(path);
  Restrict(path + "-wal");
  Restrict(path + "-shm");
}

// A cached statement borrowed for one use; left reset and unbound so the
// next user starts clean and no read transaction stays open.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  void Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Blob(int i, const std::string& v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int Step() { return sqlite3_step(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// NULL reads as empty text, as earlier versions read it.
std::string ColText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

ColumnValue ColValue(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i);
    case SQLITE_TEXT:
      return tesselmodels::ColumnText{ColText(s, i)};
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(s, i);
      int n = sqlite3_column_bytes(s, i);
      return tesselmodels::ColumnBlob{p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                                        : std::string()};
    }
    default:
      return nullptr;
  }
}

// is_enabled is written as 0 or 1; a hand-edited text such as "true" still
// reads sensibly. NULL (a row added by hand after the last start) is off.
bool ColBool(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i) != 0;
    case SQLITE_TEXT: {
      std::string t = ColText(s, i);
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    default:
      return false;
  }
}

// NULL reads as the zero time. A text without an offset (as written by the
// sqlite3 tool's datetime()) is taken as UTC.
errors::ErrorPtr ColTime(sqlite3_stmt* s, int i, Time* out) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    *out = tesselmodels::kZeroTime;
    return nullptr;
  }
  std::string text = ColText(s, i);
  auto t = encoding::ParseDBTime(text);
  if (!t) t = encoding::ParseDBTime(text + "+00:00");
  if (!t) {
    return errors::New(std::string("unreadable time \"") + text + "\" in column " + sqlite3_column_name(s, i));
  }
  *out = *t;
  return nullptr;
}

// Reads the columns of TESSEL_CERT_COLUMNS.
errors::ErrorPtr ReadCertificate(sqlite3_stmt* s, Certificate* c) {
  c->Name = ColText(s, 0);
  c->Type = ColText(s, 1);
  c->Secret = ColText(s, 2);
  if (auto e = ColTime(s, 3, &c->CreatedAt)) return e;
  if (auto e = ColTime(s, 4, &c->ExpiredAt)) return e;
  c->Description = ColText(s, 5);
  c->Username = ColText(s, 6);
  StringSlice perms;
  if (auto e = perms.Scan(ColValue(s, 7))) return e;
  c->Permissions = std::move(perms);
  if (auto e = ColTime(s, 8, &c->LastUsedAt)) return e;
  c->IsEnabled = ColBool(s, 9);
  return nullptr;
}

Time WholeSeconds(Time t) {
  if (tesselmodels::IsZeroTime(t)) return t;
  return std::chrono::floor<std::chrono::seconds>(t);
}

class SqliteRepo final : public Repo {
 public:
  explicit SqliteRepo(sqlite3* db) : db_(db), log_(tlog::With("origin", "tesselrepo")) {}
  ~SqliteRepo() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  SqliteRepo(const SqliteRepo&) = delete;
  SqliteRepo& operator=(const SqliteRepo&) = delete;

  errors::ErrorPtr Init() {
    std::lock_guard lock(mu_);
    if (auto e = EnsureTable("configs", kCreateConfigs, kConfigColumns)) return e;
    if (auto e = EnsureTable("certificates", kCreateCertificates, kCertificateColumns)) return e;
    Exec("UPDATE `certificates` SET `is_enabled` = 1 WHERE `is_enabled` IS NULL");
    Exec("UPDATE `certificates` SET `type` = 'certificate' WHERE `type` IS NULL");
    // NORMAL rather than OFF: with write-ahead logging it costs next to
    // nothing, and a power cut cannot corrupt the file.
    sqlite3_stmt* sync = nullptr;
    int level = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA synchronous;", -1, &sync, nullptr) == SQLITE_OK &&
        sqlite3_step(sync) == SQLITE_ROW) {
      level = sqlite3_column_int(sync, 0);
    }
    sqlite3_finalize(sync);
    if (level != 1) Exec("PRAGMA synchronous=NORMAL;");
    Exec("PRAGMA journal_mode=WAL;");
    return nullptr;
  }

  errors::ErrorPtr CreateCertificate(const Certificate& cert) override {
    Time created = cert.CreatedAt;
    if (tesselmodels::IsZeroTime(created)) created = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kInsert, &s)) return e;
    Use u(s);
    u.Text(1, cert.Name);
    u.Text(2, cert.Type);
    u.Text(3, cert.Secret);
    u.Text(4, encoding::FormatDBTime(created));
    u.Text(5, encoding::FormatDBTime(cert.ExpiredAt));
    u.Text(6, cert.Description);
    u.Text(7, cert.Username);
    u.Blob(8, cert.Permissions.Value().bytes);
    u.Text(9, encoding::FormatDBTime(cert.LastUsedAt));
    u.Int(10, cert.IsEnabled ? 1 : 0);
    if (u.Step() == SQLITE_DONE) return nullptr;
    std::string msg = sqlite3_errmsg(db_);
    if (msg.find("UNIQUE constraint failed") != std::string::npos) return ErrDuplicateCertificate;
    return errors::New(msg);
  }

  errors::ErrorPtr DeleteCertificate(const std::string& name) override {
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kDelete, &s)) return e;
    Use u(s);
    u.Text(1, name);
    return u.Step() == SQLITE_DONE ? nullptr : DbError(db_);
  }

  UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    UserPermissions out;
    // Certificate credentials have an empty secret: an empty key must not
    // find one of them.
    if (key.empty()) {
      out.err = ErrCertificateNotFound;
      return out;
    }
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(byName ? kPermissionsByName : kPermissionsBySecret, &s)) {
      out.err = e;
      return out;
    }
    Use u(s);
    u.Text(1, key);
    int rc = u.Step();
    if (rc == SQLITE_DONE) {
      out.err = ErrCertificateNotFound;
      return out;
    }
    if (rc != SQLITE_ROW) {
      out.err = DbError(db_);
      return out;
    }
    StringSlice perms;
    if (auto e = perms.Scan(ColValue(s, 2))) {
      out.err = e;
      return out;
    }
    if (!ColBool(s, 3)) {
      out.err = ErrCertificateNotEnabled;
      return out;
    }
    out.user = ColText(s, 0);
    out.description = ColText(s, 1);
    for (const auto& p : perms.Items()) out.permissions[p] = true;
    return out;
  }

  errors::ErrorPtr ListCertificates(std::vector<Certificate>* out) override {
    out->clear();
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kSelectList, &s)) return e;
    Use u(s);
    std::vector<Certificate> list;
    int rc;
    while ((rc = u.Step()) == SQLITE_ROW) {
      Certificate c;
      if (auto e = ReadCertificate(s, &c)) return e;
      list.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return DbError(db_);
    *out = std::move(list);
    return nullptr;
  }

  errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) override {
    value->clear();
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kReadConfig, &s)) return e;
    Use u(s);
    u.Text(1, key);
    int rc = u.Step();
    if (rc == SQLITE_ROW) {
      *value = ColText(s, 0);
      return nullptr;
    }
    return rc == SQLITE_DONE ? nullptr : DbError(db_);
  }

  errors::ErrorPtr UpdateCertificate(const std::string& name, const Certificate& cert) override {
    // One lock for both steps, so a concurrent delete cannot slip between.
    std::lock_guard lock(mu_);
    Certificate existing;
    if (name.empty()) return ErrCertificateNotFound;
    if (auto e = Get(kSelectByName, name, &existing)) return e;
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kUpdate, &s)) return e;
    Use u(s);
    u.Text(1, cert.Description);
    u.Blob(2, cert.Permissions.Value().bytes);
    u.Int(3, cert.IsEnabled ? 1 : 0);
    u.Text(4, name);
    if (u.Step() != SQLITE_DONE) return DbError(db_);
    return sqlite3_changes(db_) == 0 ? ErrCertificateNotUpdated : nullptr;
  }

  errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    {
      sqlite3_stmt* s = nullptr;
      if (auto e = Prepare(kUpdateConfig, &s)) return e;
      Use u(s);
      u.Text(1, value);
      u.Text(2, key);
      if (u.Step() != SQLITE_DONE) return DbError(db_);
      if (sqlite3_changes(db_) > 0) return nullptr;
    }
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(kInsertConfig, &s)) return e;
    Use u(s);
    u.Text(1, key);
    u.Text(2, value);
    return u.Step() == SQLITE_DONE ? nullptr : DbError(db_);
  }

  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, Time t) override {
    if (key.empty()) return nullptr;
    std::string when = encoding::FormatDBTime(WholeSeconds(t));
    std::lock_guard lock(mu_);
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(byName ? kLastUsedByName : kLastUsedBySecret, &s)) return e;
    Use u(s);
    u.Text(1, when);
    u.Text(2, key);
    return u.Step() == SQLITE_DONE ? nullptr : DbError(db_);
  }

  errors::ErrorPtr GetCertificate(const std::string& name, Certificate* out) override {
    if (name.empty()) return ErrCertificateNotFound;
    std::lock_guard lock(mu_);
    return Get(kSelectByName, name, out);
  }

  errors::ErrorPtr GetCertificateByDescription(const std::string& description, Certificate* out) override {
    std::lock_guard lock(mu_);
    return Get(kSelectByDescription, description, out);
  }

 private:
  // REQUIRES: mu_ held.
  errors::ErrorPtr Get(const char* sql, const std::string& key, Certificate* out) {
    sqlite3_stmt* s = nullptr;
    if (auto e = Prepare(sql, &s)) return e;
    Use u(s);
    u.Text(1, key);
    int rc = u.Step();
    if (rc == SQLITE_DONE) return ErrCertificateNotFound;
    if (rc != SQLITE_ROW) return DbError(db_);
    Certificate c;
    if (auto e = ReadCertificate(s, &c)) return e;
    *out = std::move(c);
    return nullptr;
  }

  // The statement for sql, prepared on first use and kept for the life of
  // the store. REQUIRES: mu_ held; sql one of the constants above.
  errors::ErrorPtr Prepare(const char* sql, sqlite3_stmt** out) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      *out = it->second;
      return nullptr;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return DbError(db_);
    }
    cache_.emplace(sql, s);
    *out = s;
    return nullptr;
  }

  // Failures are logged, not returned: the store works on without them.
  void Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      log_.With("error", msg ? msg : sqlite3_errmsg(db_)).Warnf("statement failed: {}", sql);
    }
    sqlite3_free(msg);
  }

  // Creates the table, or adds the columns an older layout lacks.
  template <size_t N>
  errors::ErrorPtr EnsureTable(const char* table, const char* create, const ColumnDef (&columns)[N]) {
    if (sqlite3_exec(db_, create, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return errors::New(std::string("create table ") + table + ": " + sqlite3_errmsg(db_));
    }
    std::set<std::string> present;
    {
      sqlite3_stmt* info = nullptr;
      std::string sql = std::string("PRAGMA table_info(`") + table + "`)";
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &info, nullptr) != SQLITE_OK) {
        sqlite3_finalize(info);
        return errors::New(std::string("read table ") + table + ": " + sqlite3_errmsg(db_));
      }
      while (sqlite3_step(info) == SQLITE_ROW) present.insert(ColText(info, 1));
      sqlite3_finalize(info);
    }
    for (const ColumnDef& c : columns) {
      if (present.count(c.name)) continue;
      std::string sql = std::string("ALTER TABLE `") + table + "` ADD COLUMN `" + c.name + "` " + c.type;
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        log_.With("error", sqlite3_errmsg(db_)).Warnf("cannot add column {}.{}", table, c.name);
      }
    }
    return nullptr;
  }

  sqlite3* db_;
  tlog::Entry log_;
  // One connection serves every caller; its cached statements must not be
  // stepped by two threads at once.
  std::mutex mu_;
  std::map<const char*, sqlite3_stmt*> cache_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Repo> OpenRepo(const std::string& path, errors::ErrorPtr* err) {
  PrepareFile(path);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = errors::New("open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // An operator's sqlite3 or the diagnostic report may hold the file for a
  // moment; wait rather than fail a request.
  sqlite3_busy_timeout(db, 5000);
  auto repo = std::make_unique<SqliteRepo>(db);
  if (auto e = repo->Init()) {
    if (err) *err = errors::Wrap(e, "open " + path);
    return nullptr;
  }
  return repo;
}

std::unique_ptr<Repo> NewRepo() {
  errors::ErrorPtr err;
  auto repo = OpenRepo(kDatabaseFile, &err);
  if (!repo) {
    tlog::With("origin", "tesselrepo")
        .With("error", err ? err->Message() : "")
        .Fatal("failed to connect agentgemel database");
  }
  return repo;
}

nlohmann::ordered_json CertificateJSON(const Certificate& cert) {
  auto time = [](Time t) { return encoding::FormatRFC3339UTC(t, encoding::Frac::kTrimmed); };
  nlohmann::ordered_json j;
  j["name"] = cert.Name;
  j["type"] = cert.Type;
  j["createdAt"] = time(cert.CreatedAt);
  j["expiredAt"] = time(cert.ExpiredAt);
  j["description"] = cert.Description;
  j["username"] = cert.Username;
  if (cert.Permissions.IsAbsent()) {
    j["permissions"] = nullptr;
  } else {
    j["permissions"] = cert.Permissions.Items();
  }
  j["lastUsedAt"] = time(cert.LastUsedAt);
  j["isEnabled"] = cert.IsEnabled;
  return j;
}

}  // namespace repo
