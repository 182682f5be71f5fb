#include "service/chronel/repo.h"

#include "pkg/log/log.h"
#include "pkg/sqlite/sqlite.h"

#include <pthread.h>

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

errors::ErrorPtr SqlError(const errors::ErrorPtr& err, std::string_view what) {
  return errors::New(std::string(what) + ": " + (err ? err->Message() : std::string("unknown error")));
}

// Placeholder values of one query, bound in order.
using Binds = std::vector<std::string>;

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
  explicit Repo(std::unique_ptr<sqlite::DB> db) : db_(std::move(db)), log_(tlog::With("origin", "chronel")) {}
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  errors::ErrorPtr Init() {
    if (auto err = db_->Exec(kCreateTable)) return SqlError(err, "create table logs");
    return nullptr;
  }

  errors::ErrorPtr AddLog(const Log& event) override {
    std::unique_lock lock(mu_);
    if (inserted_ % kRetentionEvery == 0) Retain();
    ++inserted_;
    sqlite::Use insert;
    if (auto err = db_->Query(kInsert, &insert)) return SqlError(err, "prepare insert");
    insert.BindText(1, encoding::FormatDBTime(event.created_at));
    insert.BindText(2, event.severity);
    insert.BindText(3, event.category);
    insert.BindText(4, event.origin);
    insert.BindText(5, event.user);
    insert.BindText(6, event.user_origin);
    insert.BindText(7, event.content);
    insert.BindInt(8, event.log_type);
    return insert.Step() == SQLITE_DONE ? nullptr : SqlError(db_->LastError(), "insert log");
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
      sqlite::Use count;
      if (auto err = db_->Query("SELECT count(*) FROM `logs`" + where, &count)) {
        out.err = SqlError(err, "count logs");
        return out;
      }
      for (size_t i = 0; i < binds.size(); ++i) count.BindText(static_cast<int>(i + 1), binds[i]);
      if (count.Step() != SQLITE_ROW) {
        out.err = SqlError(db_->LastError(), "count logs");
        return out;
      }
      out.total = count.ColumnInt(0);
    }

    std::string sql = kSelectColumns + where;
    if (!order.sql.empty()) sql += " ORDER BY " + order.sql;
    sql += " LIMIT ? OFFSET ?";
    sqlite::Use page;
    if (auto err = db_->Query(sql, &page)) {
      out.err = SqlError(err, "list logs");
      return out;
    }
    int i = 1;
    for (const auto& b : binds) page.BindText(i++, b);
    page.BindInt(i++, o.limit < 0 ? -1 : o.limit);
    page.BindInt(i++, o.offset > 0 ? o.offset : 0);
    int rc;
    while ((rc = page.Step()) == SQLITE_ROW) {
      Log l;
      std::string when = page.ColumnText(0);
      auto t = encoding::ParseDBTime(when);
      if (!t) {
        out.logs.clear();
        out.err = errors::New("list logs: unreadable time \"" + when + "\"");
        return out;
      }
      l.created_at = *t;
      l.severity = page.ColumnText(1);
      l.category = page.ColumnText(2);
      l.origin = page.ColumnText(3);
      l.user = page.ColumnText(4);
      l.user_origin = page.ColumnText(5);
      l.content = page.ColumnText(6);
      l.log_type = page.ColumnInt(7);
      out.logs.push_back(std::move(l));
    }
    if (rc != SQLITE_DONE) {
      out.logs.clear();
      out.err = SqlError(db_->LastError(), "list logs");
    }
    return out;
  }

 private:
  // Trims the table to the newest kRetainedRows rows (more go when rows
  // share the boundary time). Failures are logged; the insertion goes on.
  void Retain() {
    int64_t count = 0;
    {
      sqlite::Use s;
      errors::ErrorPtr err = db_->Query("SELECT count(*) FROM `logs`", &s);
      if (!err && s.Step() != SQLITE_ROW) err = db_->LastError();
      if (err) {
        log_.Errorf("find rows, err: {}", err->Message());
        return;
      }
      count = s.ColumnInt(0);
    }
    if (count < kRetainedRows) return;
    std::string boundary;
    {
      sqlite::Use s;
      if (auto err = db_->Query("SELECT `created_at` FROM `logs` ORDER BY `created_at` DESC LIMIT 1 OFFSET ?", &s)) {
        log_.Errorf("find rows to delete, err: {}", err->Message());
        return;
      }
      s.BindInt(1, kRetainedRows);
      int rc = s.Step();
      if (rc != SQLITE_ROW) {
        log_.Errorf("find rows to delete, err: {}",
                    rc == SQLITE_DONE ? "record not found" : db_->LastError()->Message());
        return;
      }
      boundary = s.ColumnText(0);
    }
    sqlite::Use del;
    errors::ErrorPtr err = db_->Query("DELETE FROM `logs` WHERE `created_at` <= ?", &del);
    if (!err) {
      del.BindText(1, boundary);
      if (del.Step() != SQLITE_DONE) err = db_->LastError();
    }
    if (err) {
      log_.Errorf("delete rows, err: {}", err->Message());
      return;
    }
    log_.Infof("delete {} logs", count - kRetainedRows);
  }

  std::unique_ptr<sqlite::DB> db_;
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
  // The busy time-out: another process (the diagnostic report, an
  // operator's sqlite3) may hold the file briefly; wait for it rather than
  // failing the event.
  std::unique_ptr<sqlite::DB> db;
  if (auto e = sqlite::Open(path, {}, &db)) {
    if (err) *err = errors::New("open " + path + ": " + e->Message());
    return nullptr;
  }
  auto repo = std::make_unique<Repo>(std::move(db));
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
