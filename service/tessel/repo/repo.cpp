/*
 * Keeps settings and credentials in two SQLite tables behind one connection and one mutex.
 * OpenRepo opens the file and runs Init, which creates or extends the tables before the store is
 * handed out; after that the public methods lock, run fixed SQL with bound parameters and turn the
 * step result into an error or a value. Full rows become Certificate values in ReadCertificate,
 * which depends on the column order that the select statements and the insert share. Failures are
 * either the shared error objects at the top, database errors, or decode errors marked as an
 * unreadable credential.
 */
#include "service/tessel/repo/repo.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/sqlite/sqlite.h"

namespace repo {

// The same object is returned on each such failure, so a plain pointer comparison matches as well
// as errors::Is; wrapping one before returning it would break the former.
const errors::ErrorPtr ErrCertificateNotFound = errors::New("certificate not found");
const errors::ErrorPtr ErrCertificateNotEnabled = errors::New("certificate not enabled");
const errors::ErrorPtr ErrDuplicateCertificate = errors::New("duplicate certificate");
const errors::ErrorPtr ErrCertificateNotUpdated = errors::New("certificate not updated, no changes made");

namespace {

using tesselmodels::ColumnValue;
using tesselmodels::StringSlice;
using tesselmodels::Time;
using tesselmodels::UserPermissions;

// Both parts are pasted into the ALTER TABLE text of EnsureTable, since SQL has no parameters for
// identifiers.
struct ColumnDef {
  const char* name;
  const char* type;
};

// Column names and types as earlier versions declared them; a file written
// by any of them must keep working, so these only ever grow.
constexpr ColumnDef kConfigColumns[] = {{"key", "text"}, {"val", "text"}};
// A new column must be listed here even when kCreateCertificates has it: CREATE TABLE IF NOT
// EXISTS leaves an existing table as it is, and only this list makes EnsureTable add the column to
// it.
constexpr ColumnDef kCertificateColumns[] = {
    {"name", "text"},           {"type", "text"},           {"secret", "text"},
    {"created_at", "datetime"}, {"expired_at", "datetime"}, {"description", "text"},
    {"username", "text"},       {"permissions", "text"},    {"last_used_at", "datetime"},
    {"is_enabled", "numeric"},
};

constexpr const char* kCreateConfigs =
    "CREATE TABLE IF NOT EXISTS `configs` (`key` text,`val` text,PRIMARY KEY (`key`))";
// The primary key makes a second insert of the same name fail, which CreateCertificate reports as
// ErrDuplicateCertificate. Secret and description carry no such constraint.
constexpr const char* kCreateCertificates =
    "CREATE TABLE IF NOT EXISTS `certificates` (`name` text,`type` text,`secret` text,`created_at` datetime,"
    "`expired_at` datetime,`description` text,`username` text,`permissions` text,`last_used_at` datetime,"
    "`is_enabled` numeric,PRIMARY KEY (`name`))";

// The order is a contract: ReadCertificate reads by position from 0 and CreateCertificate binds by
// position from 1, so `permissions` is column 7 in the one and parameter 8 in the other. Moving a
// name means changing both.
#define TESSEL_CERT_COLUMNS                                                                                 \
  "`name`,`type`,`secret`,`created_at`,`expired_at`,`description`,`username`,`permissions`,`last_used_at`," \
  "`is_enabled`"

constexpr const char* kSelectByName = "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` WHERE `name` = ? LIMIT 1";
constexpr const char* kSelectByDescription =
    "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` WHERE `description` = ? LIMIT 1";
// Leaves one named row out of the search. If client-a alone has the description "laptop",
// excluding client-a finds nothing, while a second holder would be found.
constexpr const char* kSelectByDescriptionExcept =
    "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` WHERE `description` = ? AND `name` <> ? LIMIT 1";
// The limit counts stored rows, before ListCertificates drops unreadable ones: 100 rows with 2
// unreadable give 98 entries.
constexpr const char* kSelectList = "SELECT " TESSEL_CERT_COLUMNS " FROM `certificates` LIMIT 100";
constexpr const char* kInsert = "INSERT INTO `certificates` (" TESSEL_CERT_COLUMNS ") VALUES (?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kDelete = "DELETE FROM `certificates` WHERE `name` = ?";
// Name, type, secret, username and the times are not in the SET list, so they keep their stored
// values whatever the caller's Certificate holds.
constexpr const char* kUpdate =
    "UPDATE `certificates` SET `description` = ?,`permissions` = ?,`is_enabled` = ? WHERE `name` = ?";
// This and the next statement differ only in the WHERE column, so GetUserPermissions reads either
// result by the same positions: permissions at 2, is_enabled at 3.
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

// Keeps the storage class that SQLite reports. TEXT and BLOB must not be merged here, because
// StringSlice::Scan accepts a row by that difference alone.
ColumnValue ColValue(const sqlite::Use& s, int i) {
  switch (s.ColumnType(i)) {
    case SQLITE_INTEGER:
      return s.ColumnInt(i);
    case SQLITE_FLOAT:
      return s.ColumnReal(i);
    case SQLITE_TEXT:
      return tesselmodels::ColumnText{s.ColumnText(i)};
    case SQLITE_BLOB:
      return tesselmodels::ColumnBlob{s.ColumnBlob(i)};
    default:
      return nullptr;
  }
}

// is_enabled is written as 0 or 1; a hand-edited text such as "true" still
// reads sensibly. NULL (a row added by hand after the last start) is off.
bool ColBool(const sqlite::Use& s, int i) {
  // The column has numeric affinity, so SQLite turns a text like "1" into an integer when storing
  // it; a text such as "true" does not look like a number and stays text.
  switch (s.ColumnType(i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      // Read as a real so that 0.5 counts as on; an integer read would cut it to 0.
      return s.ColumnReal(i) != 0;
    case SQLITE_TEXT: {
      std::string t = s.ColumnText(i);
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
    // A BLOB ends here too and counts as off.
    default:
      return false;
  }
}

// NULL reads as the zero time. A text without an offset (as written by the
// sqlite3 tool's datetime()) is taken as UTC.
errors::ErrorPtr ColTime(const sqlite::Use& s, int i, Time* out) {
  if (s.ColumnType(i) == SQLITE_NULL) {
    *out = tesselmodels::kZeroTime;
    return nullptr;
  }
  std::string text = s.ColumnText(i);
  auto t = encoding::ParseDBTime(text);
  // For example "2024-05-06 07:08:09" is tried again as "2024-05-06 07:08:09+00:00".
  if (!t) t = encoding::ParseDBTime(text + "+00:00");
  if (!t) {
    return errors::New(std::string("unreadable time \"") + text + "\" in column " + s.ColumnName(i));
  }
  *out = *t;
  return nullptr;
}

// Reads the columns of TESSEL_CERT_COLUMNS. The text columns come first, so
// that a row failing to decode (an ErrUnreadableCredential error) can still
// be named.
errors::ErrorPtr ReadCertificate(const sqlite::Use& s, Certificate* c) {
  c->Name = s.ColumnText(0);
  c->Type = s.ColumnText(1);
  c->Secret = s.ColumnText(2);
  c->Description = s.ColumnText(5);
  c->Username = s.ColumnText(6);
  c->IsEnabled = ColBool(s, 9);
  // From here on a failure returns with the fields above already set. Get passes that partial
  // value on, and ListCertificates takes the name for its log line from it.
  if (auto e = ColTime(s, 3, &c->CreatedAt)) return tesselmodels::UnreadableCredential(e);
  if (auto e = ColTime(s, 4, &c->ExpiredAt)) return tesselmodels::UnreadableCredential(e);
  StringSlice perms;
  if (auto e = perms.Scan(ColValue(s, 7))) return tesselmodels::UnreadableCredential(e);
  c->Permissions = std::move(perms);
  if (auto e = ColTime(s, 8, &c->LastUsedAt)) return tesselmodels::UnreadableCredential(e);
  return nullptr;
}

// Drops the fraction: 12:00:00.9 becomes 12:00:00. floor goes towards the past for times before
// 1970 as well, so -0.5 s becomes -1 s and not 0. The zero time is returned as it came.
Time WholeSeconds(Time t) {
  if (tesselmodels::IsZeroTime(t)) return t;
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Owns the connection. The public methods take mu_ themselves and must not call one another, since
// std::mutex cannot be locked twice by one thread; shared work belongs in private helpers that
// expect the lock. Statements are declared after the lock guard, so they are released while the
// lock is still held.
class SqliteRepo final : public Repo {
 public:
  explicit SqliteRepo(std::unique_ptr<sqlite::DB> db) : db_(std::move(db)), log_(tlog::With("origin", "tesselrepo")) {}
  SqliteRepo(const SqliteRepo&) = delete;
  SqliteRepo& operator=(const SqliteRepo&) = delete;

  // The tables come first: the two updates name is_enabled and type, which an older layout gets
  // only from EnsureTable. Their IS NULL condition keeps a credential that was switched off (0)
  // off at later starts.
  errors::ErrorPtr Init() {
    std::lock_guard lock(mu_);
    if (auto e = EnsureTable("configs", kCreateConfigs, kConfigColumns)) return e;
    if (auto e = EnsureTable("certificates", kCreateCertificates, kCertificateColumns)) return e;
    Exec("UPDATE `certificates` SET `is_enabled` = 1 WHERE `is_enabled` IS NULL");
    Exec("UPDATE `certificates` SET `type` = 'certificate' WHERE `type` IS NULL");
    return nullptr;
  }

  errors::ErrorPtr CreateCertificate(const Certificate& cert) override {
    Time created = cert.CreatedAt;
    // Only the creation time gets a default; a zero ExpiredAt or LastUsedAt is stored as the zero
    // time.
    if (tesselmodels::IsZeroTime(created)) created = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(kInsert, &u)) return e;
    u.BindText(1, cert.Name);
    u.BindText(2, cert.Type);
    u.BindText(3, cert.Secret);
    u.BindText(4, encoding::FormatDBTime(created));
    u.BindText(5, encoding::FormatDBTime(cert.ExpiredAt));
    u.BindText(6, cert.Description);
    u.BindText(7, cert.Username);
    // Bound as a BLOB although the column is declared text: SQLite does not convert a BLOB to the
    // column's type, and Scan accepts nothing else when the row is read back.
    u.BindBlob(8, cert.Permissions.Value().bytes);
    u.BindText(9, encoding::FormatDBTime(cert.LastUsedAt));
    u.BindInt(10, cert.IsEnabled ? 1 : 0);
    if (u.Step() == SQLITE_DONE) return nullptr;
    // Read while the lock is held, before another caller's statement can replace the connection's
    // last error.
    errors::ErrorPtr err = db_->LastError();
    // SQLite words a taken primary key this way too. The name is the table's only unique key, so a
    // match means that the name exists.
    if (err->Message().find("UNIQUE constraint failed") != std::string::npos) return ErrDuplicateCertificate;
    return err;
  }

  errors::ErrorPtr DeleteCertificate(const std::string& name) override {
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(kDelete, &u)) return e;
    u.BindText(1, name);
    // Deleting an unknown name also ends in SQLITE_DONE and so succeeds.
    return u.Step() == SQLITE_DONE ? nullptr : db_->LastError();
  }

  UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    // Errors travel in out.err. The user, description and permissions are filled in only after the
    // last check, so a refused key yields none of them.
    UserPermissions out;
    // Certificate credentials have an empty secret: an empty key must not
    // find one of them.
    if (key.empty()) {
      out.err = ErrCertificateNotFound;
      return out;
    }
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(byName ? kPermissionsByName : kPermissionsBySecret, &u)) {
      out.err = e;
      return out;
    }
    u.BindText(1, key);
    // One step is enough because of LIMIT 1: SQLITE_DONE means no match, SQLITE_ROW a match, and
    // any other code a database failure.
    int rc = u.Step();
    if (rc == SQLITE_DONE) {
      out.err = ErrCertificateNotFound;
      return out;
    }
    if (rc != SQLITE_ROW) {
      out.err = db_->LastError();
      return out;
    }
    // Decoded before the enabled check, so a disabled row with an unreadable list reports the
    // unreadable list.
    StringSlice perms;
    if (auto e = perms.Scan(ColValue(u, 2))) {
      out.err = tesselmodels::UnreadableCredential(e);
      return out;
    }
    if (!ColBool(u, 3)) {
      out.err = ErrCertificateNotEnabled;
      return out;
    }
    out.user = u.ColumnText(0);
    out.description = u.ColumnText(1);
    // An absent and an empty list both give an empty map, and a repeated name gives one entry.
    for (const auto& p : perms.Items()) out.permissions[p] = true;
    return out;
  }

  errors::ErrorPtr ListCertificates(std::vector<Certificate>* out) override {
    out->clear();
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(kSelectList, &u)) return e;
    // Rows gather here and reach the caller only after the last step, so a listing that breaks off
    // halfway leaves *out empty.
    std::vector<Certificate> list;
    int rc;
    while ((rc = u.Step()) == SQLITE_ROW) {
      Certificate c;
      if (auto e = ReadCertificate(u, &c)) {
        // Failing the whole listing would leave the administrator no way to
        // see, and so to delete, the row at fault.
        log_.With("error", e->Message()).Errorf("Skipping unreadable certificate record {}", c.Name);
        continue;
      }
      list.push_back(std::move(c));
    }
    // The loop also ends on a failed step; only SQLITE_DONE means that the result was read to its
    // end.
    if (rc != SQLITE_DONE) return db_->LastError();
    *out = std::move(list);
    return nullptr;
  }

  errors::ErrorPtr ReadConfig(const std::string& key, std::string* value) override {
    value->clear();
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(kReadConfig, &u)) return e;
    u.BindText(1, key);
    int rc = u.Step();
    if (rc == SQLITE_ROW) {
      *value = u.ColumnText(0);
      return nullptr;
    }
    // A missing key is no error: value stays empty, which the caller cannot tell from a stored
    // empty text.
    return rc == SQLITE_DONE ? nullptr : db_->LastError();
  }

  errors::ErrorPtr UpdateCertificate(const std::string& name, const Certificate& cert) override {
    // One lock for both steps, so a concurrent delete cannot slip between.
    std::lock_guard lock(mu_);
    Certificate existing;
    if (name.empty()) return ErrCertificateNotFound;
    // Tells an unknown name apart before anything is written. A row that cannot be decoded also
    // stops here, with its decode error, and is not updated.
    if (auto e = Get(kSelectByName, name, &existing)) return e;
    sqlite::Use u;
    if (auto e = db_->Query(kUpdate, &u)) return e;
    u.BindText(1, cert.Description);
    u.BindBlob(2, cert.Permissions.Value().bytes);
    u.BindInt(3, cert.IsEnabled ? 1 : 0);
    u.BindText(4, name);
    if (u.Step() != SQLITE_DONE) return db_->LastError();
    // SQLite counts a matched row even when the new values equal the old ones, so saving the same
    // data again succeeds. A count of 0 means that the row went away after the read, which another
    // process on the file could cause.
    return db_->Changes() == 0 ? ErrCertificateNotUpdated : nullptr;
  }

  errors::ErrorPtr UpdateConfig(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    {
      // The inner scope releases the update statement before the insert is begun.
      sqlite::Use u;
      if (auto e = db_->Query(kUpdateConfig, &u)) return e;
      u.BindText(1, value);
      u.BindText(2, key);
      if (u.Step() != SQLITE_DONE) return db_->LastError();
      // An unchanged value still counts its row, so it does not fall through to an insert that
      // would hit the existing key.
      if (db_->Changes() > 0) return nullptr;
    }
    sqlite::Use u;
    if (auto e = db_->Query(kInsertConfig, &u)) return e;
    u.BindText(1, key);
    u.BindText(2, value);
    return u.Step() == SQLITE_DONE ? nullptr : db_->LastError();
  }

  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, Time t) override {
    // Certificate credentials share the empty secret, and the update has no LIMIT: an empty key
    // taken as a secret would mark all of them as used.
    if (key.empty()) return nullptr;
    std::string when = encoding::FormatDBTime(WholeSeconds(t));
    std::lock_guard lock(mu_);
    sqlite::Use u;
    if (auto e = db_->Query(byName ? kLastUsedByName : kLastUsedBySecret, &u)) return e;
    u.BindText(1, when);
    u.BindText(2, key);
    return u.Step() == SQLITE_DONE ? nullptr : db_->LastError();
  }

  errors::ErrorPtr GetCertificate(const std::string& name, Certificate* out) override {
    if (name.empty()) return ErrCertificateNotFound;
    std::lock_guard lock(mu_);
    return Get(kSelectByName, name, out);
  }

  errors::ErrorPtr GetCertificateByDescription(const std::string& description, const std::string& except,
                                               Certificate* out) override {
    std::lock_guard lock(mu_);
    // Descriptions need not be unique in the table; with several matches, one of them is returned.
    if (except.empty()) return Get(kSelectByDescription, description, out);
    return Get(kSelectByDescriptionExcept, description, out, &except);
  }

 private:
  // REQUIRES: mu_ held.
  errors::ErrorPtr Get(const char* sql, const std::string& key, Certificate* out,
                       const std::string* key2 = nullptr) {
    // sql must select the full column list, since ReadCertificate reads positions 0 to 9, and must
    // take a second parameter exactly when key2 is given.
    sqlite::Use u;
    if (auto e = db_->Query(sql, &u)) return e;
    u.BindText(1, key);
    if (key2) u.BindText(2, *key2);
    int rc = u.Step();
    // On this and the next return *out keeps what the caller had in it.
    if (rc == SQLITE_DONE) return ErrCertificateNotFound;
    if (rc != SQLITE_ROW) return db_->LastError();
    Certificate c;
    errors::ErrorPtr err = ReadCertificate(u, &c);
    *out = std::move(c);  // an unreadable row still tells its name
    return err;
  }

  // Failures are logged, not returned: the store works on without them.
  void Exec(const char* sql) {
    if (auto err = db_->Exec(sql)) log_.With("error", err->Message()).Warnf("statement failed: {}", sql);
  }

  // Creates the table, or adds the columns an older layout lacks.
  template <size_t N>
  errors::ErrorPtr EnsureTable(const char* table, const char* create, const ColumnDef (&columns)[N]) {
    if (auto err = db_->Exec(create)) return errors::New(std::string("create table ") + table + ": " + err->Message());
    std::set<std::string> present;
    {
      sqlite::Use info;
      std::string sql = std::string("PRAGMA table_info(`") + table + "`)";
      if (auto err = db_->Query(sql, &info)) {
        return errors::New(std::string("read table ") + table + ": " + err->Message());
      }
      // Column 1 of table_info is the column's name; column 0 is its position.
      int rc;
      while ((rc = info.Step()) == SQLITE_ROW) present.insert(info.ColumnText(1));
      if (rc != SQLITE_DONE) {
        return errors::New(std::string("read table ") + table + ": " + db_->LastError()->Message());
      }
    }
    // A certificates table without `type` gets "ALTER TABLE `certificates` ADD COLUMN `type`
    // text". The new cells are NULL in existing rows until Init fills them. A failed ALTER is
    // logged and the loop goes on to the next column.
    for (const ColumnDef& c : columns) {
      if (present.count(c.name)) continue;
      std::string sql = std::string("ALTER TABLE `") + table + "` ADD COLUMN `" + c.name + "` " + c.type;
      if (auto err = db_->Exec(sql)) log_.With("error", err->Message()).Warnf("cannot add column {}.{}", table, c.name);
    }
    return nullptr;
  }

  std::unique_ptr<sqlite::DB> db_;
  tlog::Entry log_;
  // One connection serves every caller; a transaction's statements (the
  // read and the update of UpdateCertificate) must not interleave with
  // another caller's.
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Repo> OpenRepo(const std::string& path, errors::ErrorPtr* err) {
  // The busy time-out: an operator's sqlite3 or the diagnostic report may
  // hold the file for a moment; wait rather than fail a request.
  std::unique_ptr<sqlite::DB> db;
  if (auto e = sqlite::Open(path, {}, &db)) {
    if (err) *err = errors::New("open " + path + ": " + e->Message());
    return nullptr;
  }
  // The repo owns the connection from here on, so a failed Init releases it on return.
  auto repo = std::make_unique<SqliteRepo>(std::move(db));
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
  // Callers need no null check, since Fatal ends the process before this line.
  return repo;
}

// An ordered_json keeps the order of insertion, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json CertificateJSON(const Certificate& cert) {
  auto time = [](Time t) { return encoding::FormatRFC3339UTC(t, encoding::Frac::kTrimmed); };
  nlohmann::ordered_json j;
  j["name"] = cert.Name;
  j["type"] = cert.Type;
  j["createdAt"] = time(cert.CreatedAt);
  j["expiredAt"] = time(cert.ExpiredAt);
  j["description"] = cert.Description;
  j["username"] = cert.Username;
  // Items() is empty for an absent list as well, so without this branch null would turn into [].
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
