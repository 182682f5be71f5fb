#include "service/chronel/repo.h"

#include "pkg/log/log.h"

#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace chronel {
namespace {

// The table as it has always been laid out; rows written by earlier runs
// must stay readable, so neither the columns nor their order may change.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `logs` (`created_at` datetime,`severity` text,`category` text,"
    "`origin` text,`user` text,`user_origin` text,`content` text,`log_type` integer)";
constexpr const char* kInsert =
    "INSERT INTO `logs` (`created_at`,`severity`,`category`,`origin`,`user`,`user_origin`,`content`,`log_type`)"
    " VALUES (?,?,?,?,?,?,?,?)";
constexpr const char* kSelectColumns =
    "SELECT `created_at`,`severity`,`category`,`origin`,`user`,`user_origin`,`content`,`log_type` FROM `logs`";

constexpr std::array<const char*, 8> kColumns = {"created_at", "severity",    "category", "origin",
                                                 "user",       "user_origin", "content",  "log_type"};

// Retention runs before every this-many insertions.
constexpr uint64_t kRetentionEvery = 100;

errors::ErrorPtr SqlError(sqlite3* db, std::string_view what) {
  return errors::New(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Placeholder values of one query, bound in order.
using Binds = std::vector<std::string>;

void BindText(sqlite3_stmt* s, int index, const std::string& v) {
  sqlite3_bind_text(s, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// A read-write lock that lets a waiting writer in before new readers. The
// default one prefers readers, so a steady stream of listings could hold
// back event recording for as long as it lasts.
class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class Repo final : public LogRepository {
 public:
  Repo(sqlite3* db) : db_(db), log_(tlog::With("origin", "chronel")) {}
  ~Repo() override {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  errors::ErrorPtr Init() {
    char* msg = nullptr;
    if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, &msg) != SQLITE_OK) {
      log_.Errorf("create table logs: {}", msg ? msg : "unknown error");
    }
    sqlite3_free(msg);
    // NORMAL rather than OFF: with write-ahead logging it costs next to
    // nothing, and a power cut cannot corrupt the file.
    Stmt sync(db_, "PRAGMA synchronous;");
    int level = 0;
    if (sync.ok() && sqlite3_step(sync.get()) == SQLITE_ROW) level = sqlite3_column_int(sync.get(), 0);
    if (level != 1) sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
      return SqlError(db_, "prepare insert");
    }
    return nullptr;
  }

  errors::ErrorPtr AddLog(const Log& event) override {
    std::unique_lock lock(mu_);
    if (inserted_ % kRetentionEvery == 0) Retain();
    ++inserted_;
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    BindText(insert_, 1, encoding::FormatDBTime(event.created_at));
    BindText(insert_, 2, event.severity);
    BindText(insert_, 3, event.category);
    BindText(insert_, 4, event.origin);
    BindText(insert_, 5, event.user);
    BindText(insert_, 6, event.user_origin);
    BindText(insert_, 7, event.content);
    sqlite3_bind_int64(insert_, 8, event.log_type);
    int rc = sqlite3_step(insert_);
    errors::ErrorPtr err = rc == SQLITE_DONE ? nullptr : SqlError(db_, "insert log");
    sqlite3_reset(insert_);
    return err;
  }

  ListResult ListLogs(const ListLogOption& o) const override {
    ListResult out;
    OrderClause order = ParseOrder(o.order);
    if (order.err) {
      out.err = order.err;
      return out;
    }
    std::string where;
    Binds binds;
    auto add = [&](const std::string& cond) { where += where.empty() ? " WHERE " + cond : " AND " + cond; };
    if (!o.severities.empty()) {
      add("`severity` IN (" + Placeholders(o.severities.size()) + ")");
      binds.insert(binds.end(), o.severities.begin(), o.severities.end());
    }
    if (!o.categories.empty()) {
      add("`category` IN (" + Placeholders(o.categories.size()) + ")");
      binds.insert(binds.end(), o.categories.begin(), o.categories.end());
    }
    if (o.since != Time{}) {
      add("`created_at` >= ?");
      binds.push_back(encoding::FormatDBTime(o.since));
    }
    if (!o.content.empty()) {
      add("`content` LIKE ?");
      binds.push_back("%" + o.content + "%");
    }

    std::shared_lock lock(mu_);
    {
      Stmt count(db_, "SELECT count(*) FROM `logs`" + where);
      if (!count.ok()) {
        out.err = SqlError(db_, "count logs");
        return out;
      }
      for (size_t i = 0; i < binds.size(); ++i) BindText(count.get(), static_cast<int>(i + 1), binds[i]);
      if (sqlite3_step(count.get()) != SQLITE_ROW) {
        out.err = SqlError(db_, "count logs");
        return out;
      }
      out.total = sqlite3_column_int64(count.get(), 0);
    }

    std::string sql = kSelectColumns + where;
    if (!order.sql.empty()) sql += " ORDER BY " + order.sql;
    sql += " LIMIT ? OFFSET ?";
    Stmt page(db_, sql);
    if (!page.ok()) {
      out.err = SqlError(db_, "list logs");
      return out;
    }
    int i = 1;
    for (const auto& b : binds) BindText(page.get(), i++, b);
    sqlite3_bind_int64(page.get(), i++, o.limit < 0 ? -1 : o.limit);
    sqlite3_bind_int64(page.get(), i++, o.offset > 0 ? o.offset : 0);
    int rc;
    while ((rc = sqlite3_step(page.get())) == SQLITE_ROW) {
      Log l;
      std::string when = ColumnText(page.get(), 0);
      auto t = encoding::ParseDBTime(when);
      if (!t) {
        out.logs.clear();
        out.err = errors::New("list logs: unreadable time \"" + when + "\"");
        return out;
      }
      l.created_at = *t;
      l.severity = ColumnText(page.get(), 1);
      l.category = ColumnText(page.get(), 2);
      l.origin = ColumnText(page.get(), 3);
      l.user = ColumnText(page.get(), 4);
      l.user_origin = ColumnText(page.get(), 5);
      l.content = ColumnText(page.get(), 6);
      l.log_type = sqlite3_column_int64(page.get(), 7);
      out.logs.push_back(std::move(l));
    }
    if (rc != SQLITE_DONE) {
      out.logs.clear();
      out.err = SqlError(db_, "list logs");
    }
    return out;
  }

 private:
  // Trims the table to the newest kRetainedRows rows (more go when rows
  // share the boundary time). Failures are logged; the insertion goes on.
  void Retain() {
    int64_t count = 0;
    {
      Stmt s(db_, "SELECT count(*) FROM `logs`");
      if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) {
        log_.Errorf("find rows, err: {}", sqlite3_errmsg(db_));
        return;
      }
      count = sqlite3_column_int64(s.get(), 0);
    }
    if (count < kRetainedRows) return;
    std::string boundary;
    {
      Stmt s(db_, "SELECT `created_at` FROM `logs` ORDER BY `created_at` DESC LIMIT 1 OFFSET ?");
      if (!s.ok()) {
        log_.Errorf("find rows to delete, err: {}", sqlite3_errmsg(db_));
        return;
      }
      sqlite3_bind_int64(s.get(), 1, kRetainedRows);
      int rc = sqlite3_step(s.get());
      if (rc != SQLITE_ROW) {
        log_.Errorf("find rows to delete, err: {}", rc == SQLITE_DONE ? "record not found" : sqlite3_errmsg(db_));
        return;
      }
      boundary = ColumnText(s.get(), 0);
    }
    Stmt del(db_, "DELETE FROM `logs` WHERE `created_at` <= ?");
    if (!del.ok()) {
      log_.Errorf("delete rows, err: {}", sqlite3_errmsg(db_));
      return;
    }
    BindText(del.get(), 1, boundary);
    if (sqlite3_step(del.get()) != SQLITE_DONE) {
      log_.Errorf("delete rows, err: {}", sqlite3_errmsg(db_));
      return;
    }
    log_.Infof("delete {} logs", count - kRetainedRows);
  }

  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
  tlog::Entry log_;
  mutable RWLock mu_;
  uint64_t inserted_ = 0;  // guarded by mu_ (exclusive)
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& Columns() {
  static const std::vector<std::string> cols(kColumns.begin(), kColumns.end());
  return cols;
}

OrderClause ParseOrder(std::string_view order) {
  if (order.empty()) return {};
  std::string_view column = order;
  const char* direction = nullptr;
  if (auto blank = order.find(' '); blank != std::string_view::npos) {
    column = order.substr(0, blank);
    std::string_view dir = order.substr(blank + 1);
    if (EqualFold(dir, "asc")) {
      direction = "ASC";
    } else if (EqualFold(dir, "desc")) {
      direction = "DESC";
    } else {
      return {"", errors::New("invalid order: " + std::string(order))};
    }
  }
  for (const char* c : kColumns) {
    if (column == c) {
      std::string sql = std::string("`") + c + "`";
      if (direction) sql += std::string(" ") + direction;
      return {sql, nullptr};
    }
  }
  return {"", errors::New("invalid order: " + std::string(order))};
}

std::unique_ptr<LogRepository> OpenRepo(const std::string& path, errors::ErrorPtr* err) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    if (err) *err = errors::New("open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Another process (the diagnostic report, an operator's sqlite3) may hold
  // the file briefly; wait for it rather than failing the event.
  sqlite3_busy_timeout(db, 5000);
  auto repo = std::make_unique<Repo>(db);
  if (auto e = repo->Init()) {
    if (err) *err = e;
    return nullptr;
  }
  return repo;
}

std::unique_ptr<LogRepository> NewRepo(const std::string& path) {
  errors::ErrorPtr err;
  auto repo = OpenRepo(path, &err);
  if (!repo) {
    tlog::With("origin", "chronel").With("error", err ? err->Message() : "").Fatal("failed to connect agentgemel database");
  }
  return repo;
}

}  // namespace chronel
