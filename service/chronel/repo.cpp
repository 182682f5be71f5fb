#include "service/chronel/repo.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sqlite/sqlite.h"

#include <pthread.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace chronel {
namespace {

// The table as it has always been laid out; rows written by earlier runs
// must stay readable, so neither the columns nor their order may change.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `logs` (`created_at` datetime,`severity` text,`category` text,"
    "`origin` text,`user` text,`user_origin` text,`content` text,`log_type` integer)";
// Added later: files of earlier runs get it on their first open.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS `idx_logs_created_at` ON `logs` (`created_at`)";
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

// The SQL of one listing.
struct ListingSql {
  std::string where;  // "" or " WHERE ..."
  Binds binds;        // the values of its placeholders, in order
  // " ORDER BY ...". Rows with equal keys list in insertion order (rowid),
  // whichever plan SQLite picks: the order of a listing must not depend on
  // the indexes there are.
  std::string order_by;
  errors::ErrorPtr err;
};

ListingSql BuildListing(const ListLogOption& o) {
  ListingSql q;
  OrderClause order = ParseOrder(o.order);
  if (order.err) {
    q.err = order.err;
    return q;
  }
  auto add = [&q](const std::string& cond) { q.where += q.where.empty() ? " WHERE " + cond : " AND " + cond; };
  if (!o.severities.empty()) {
    add("`severity` IN (" + Placeholders(o.severities.size()) + ")");
    q.binds.insert(q.binds.end(), o.severities.begin(), o.severities.end());
  }
  if (!o.categories.empty()) {
    add("`category` IN (" + Placeholders(o.categories.size()) + ")");
    q.binds.insert(q.binds.end(), o.categories.begin(), o.categories.end());
  }
  if (o.since != Time{}) {
    add("`created_at` >= ?");
    q.binds.push_back(encoding::FormatDBTime(o.since));
  }
  if (!o.content.empty()) {
    add("`content` LIKE ?");
    q.binds.push_back("%" + o.content + "%");
  }
  q.order_by = order.sql.empty() ? " ORDER BY rowid" : " ORDER BY " + order.sql + ", rowid";
  return q;
}

// The number of rows the listing matches.
errors::ErrorPtr CountListing(sqlite::DB& db, const ListingSql& q, int64_t* total) {
  sqlite::Use count;
  if (auto err = db.Query("SELECT count(*) FROM `logs`" + q.where, &count)) return SqlError(err, "count logs");
  for (size_t i = 0; i < q.binds.size(); ++i) count.BindText(static_cast<int>(i + 1), q.binds[i]);
  if (count.Step() != SQLITE_ROW) return SqlError(db.LastError(), "count logs");
  *total = count.ColumnInt(0);
  return nullptr;
}

// The page's statement, bound and ready to step.
errors::ErrorPtr PreparePage(sqlite::DB& db, const ListingSql& q, const ListLogOption& o, sqlite::Use* page) {
  if (auto err = db.Query(kSelectColumns + q.where + q.order_by + " LIMIT ? OFFSET ?", page)) {
    return SqlError(err, "list logs");
  }
  int i = 1;
  for (const auto& b : q.binds) page->BindText(i++, b);
  page->BindInt(i++, o.limit < 0 ? -1 : o.limit);
  page->BindInt(i++, o.offset > 0 ? o.offset : 0);
  return nullptr;
}

// Reads the next row of the page into *l. SQLITE_ROW with *l filled,
// SQLITE_DONE at the end, anything else with *err set.
int ReadRow(sqlite::DB& db, sqlite::Use& page, Log* l, errors::ErrorPtr* err) {
  int rc = page.Step();
  if (rc == SQLITE_DONE) return rc;
  if (rc != SQLITE_ROW) {
    *err = SqlError(db.LastError(), "list logs");
    return rc;
  }
  std::string when = page.ColumnText(0);
  auto t = encoding::ParseDBTime(when);
  if (!t) {
    *err = errors::New("list logs: unreadable time \"" + when + "\"");
    return SQLITE_ERROR;
  }
  l->created_at = *t;
  l->severity = page.ColumnText(1);
  l->category = page.ColumnText(2);
  l->origin = page.ColumnText(3);
  l->user = page.ColumnText(4);
  l->user_origin = page.ColumnText(5);
  l->content = page.ColumnText(6);
  l->log_type = page.ColumnInt(7);
  return SQLITE_ROW;
}

// A cursor over a page read before: for stores without a file of their own.
class PageCursor final : public LogCursor {
 public:
  explicit PageCursor(ListResult r) : r_(std::move(r)) {}
  int64_t Total() const override { return r_.total; }
  errors::ErrorPtr Next(size_t max, std::vector<Log>* out) override {
    for (; next_ < r_.logs.size() && max > 0; --max) out->push_back(std::move(r_.logs[next_++]));
    return nullptr;
  }

 private:
  ListResult r_;
  size_t next_ = 0;
};

// A cursor on a read-only connection of its own, inside one read
// transaction: with write-ahead logging it sees one snapshot and holds back
// no writer, however slowly its reader takes the rows.
class SnapshotCursor final : public LogCursor {
 public:
  static std::unique_ptr<LogCursor> Open(const std::string& path, const ListLogOption& o, errors::ErrorPtr* err) {
    ListingSql q = BuildListing(o);
    if (q.err) {
      *err = q.err;
      return nullptr;
    }
    std::unique_ptr<sqlite::DB> db;
    sqlite::OpenOptions ro;
    ro.read_only = true;
    if (auto e = sqlite::Open(path, ro, &db)) {
      *err = errors::New("open " + path + ": " + e->Message());
      return nullptr;
    }
    std::unique_ptr<SnapshotCursor> c(new SnapshotCursor(std::move(db)));
    if (auto e = c->db_->Exec("BEGIN")) {
      *err = SqlError(e, "begin listing");
      return nullptr;
    }
    if (auto e = CountListing(*c->db_, q, &c->total_)) {
      *err = e;
      return nullptr;
    }
    if (auto e = PreparePage(*c->db_, q, o, &c->page_)) {
      *err = e;
      return nullptr;
    }
    return c;
  }

  int64_t Total() const override { return total_; }

  errors::ErrorPtr Next(size_t max, std::vector<Log>* out) override {
    errors::ErrorPtr err;
    for (; !done_ && max > 0; --max) {
      Log l;
      int rc = ReadRow(*db_, page_, &l, &err);
      if (rc == SQLITE_ROW) {
        out->push_back(std::move(l));
        continue;
      }
      done_ = true;
    }
    return err;
  }

 private:
  explicit SnapshotCursor(std::unique_ptr<sqlite::DB> db) : db_(std::move(db)) {}
  std::unique_ptr<sqlite::DB> db_;
  sqlite::Use page_;  // declared after db_: it ends first
  int64_t total_ = 0;
  bool done_ = false;
};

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
  Repo(std::unique_ptr<sqlite::DB> db, std::string path)
      : db_(std::move(db)), path_(std::move(path)), log_(tlog::With("origin", "chronel")) {}
  ~Repo() override { WaitRetention(); }
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  errors::ErrorPtr Init() {
    if (auto err = db_->Exec(kCreateTable)) return SqlError(err, "create table logs");
    if (auto err = db_->Exec(kCreateIndex)) return SqlError(err, "create index on logs");
    return nullptr;
  }

  errors::ErrorPtr AddLog(const Log& event) override {
    bool trim = false;
    errors::ErrorPtr result;
    {
      std::unique_lock lock(mu_);
      trim = inserted_ % kRetentionEvery == 0;
      ++inserted_;
      if (trim) trim_mark_ = added_;
      result = Insert(event);
      if (!result) ++added_;
    }
    if (trim) StartRetention();
    return result;
  }

  ListResult ListLogs(const ListLogOption& o) const override {
    ListResult out;
    ListingSql q = BuildListing(o);
    if (q.err) {
      out.err = q.err;
      return out;
    }
    std::shared_lock lock(mu_);
    if (auto err = CountListing(*db_, q, &out.total)) {
      out.total = 0;
      out.err = err;
      return out;
    }
    sqlite::Use page;
    if (auto err = PreparePage(*db_, q, o, &page)) {
      out.err = err;
      return out;
    }
    for (;;) {
      Log l;
      int rc = ReadRow(*db_, page, &l, &out.err);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        out.logs.clear();
        return out;
      }
      out.logs.push_back(std::move(l));
    }
    return out;
  }

  std::unique_ptr<LogCursor> OpenListing(const ListLogOption& o, errors::ErrorPtr* err) const override {
    // A database without a file cannot be opened a second time.
    if (path_.empty() || path_ == ":memory:") return LogRepository::OpenListing(o, err);
    return SnapshotCursor::Open(path_, o, err);
  }

  void WaitRetention() override {
    std::unique_lock lock(trim_mu_);
    trim_cv_.wait(lock, [this] { return trims_ == 0; });
  }

 private:
  errors::ErrorPtr Insert(const Log& event) {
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

  // Ends a trim's accounting whether its job ran or was dropped unrun (a
  // pool stopped at exit), so that WaitRetention cannot wait for ever.
  struct TrimTicket {
    explicit TrimTicket(Repo* r) : repo(r) {}
    TrimTicket(const TrimTicket&) = delete;
    TrimTicket& operator=(const TrimTicket&) = delete;
    Repo* repo;
    ~TrimTicket() {
      std::lock_guard lock(repo->trim_mu_);
      --repo->trims_;
      repo->trim_queued_ = false;
      repo->trim_cv_.notify_all();
    }
  };

  // Trims on the worker pool. A trim that is queued and has not started
  // yet will see this insertion too, so none is queued behind it.
  void StartRetention() {
    {
      std::lock_guard lock(trim_mu_);
      if (trim_queued_) return;
      trim_queued_ = true;
      ++trims_;
    }
    auto ticket = std::make_shared<TrimTicket>(this);
    boost::asio::post(rt::Workers(), [this, ticket] {
      {
        std::lock_guard lock(trim_mu_);
        trim_queued_ = false;
      }
      std::unique_lock lock(mu_);
      Retain();
    });
  }

  // Trims the table to the newest kRetainedRows rows (more go when rows
  // share the boundary time). Failures are logged; the insertion goes on.
  // The check belongs before the insertion that started it, and runs once
  // that insertion and maybe later ones are in: the rows added since the
  // mark are the newest ones, neither counted nor trimmed here.
  void Retain() {
    if (!trim_mark_) return;  // a trim that ran before this one made the check
    const auto since = static_cast<int64_t>(added_ - *trim_mark_);
    trim_mark_.reset();
    int64_t count = 0;
    {
      sqlite::Use s;
      errors::ErrorPtr err = db_->Query("SELECT count(*) FROM `logs`", &s);
      if (!err && s.Step() != SQLITE_ROW) err = db_->LastError();
      if (err) {
        log_.Errorf("find rows, err: {}", err->Message());
        return;
      }
      count = s.ColumnInt(0) - since;
    }
    if (count < kRetainedRows) return;
    std::string boundary;
    {
      sqlite::Use s;
      if (auto err = db_->Query("SELECT `created_at` FROM `logs` ORDER BY `created_at` DESC LIMIT 1 OFFSET ?", &s)) {
        log_.Errorf("find rows to delete, err: {}", err->Message());
        return;
      }
      s.BindInt(1, kRetainedRows + since);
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
  const std::string path_;
  tlog::Entry log_;
  mutable RWLock mu_;
  uint64_t inserted_ = 0;  // guarded by mu_ (exclusive)
  uint64_t added_ = 0;     // rows inserted by this process; guarded by mu_
  // added_ before the insertion that asked for the pending check; guarded by mu_
  std::optional<uint64_t> trim_mark_;
  std::mutex trim_mu_;
  std::condition_variable trim_cv_;
  int trims_ = 0;             // trims queued or running; guarded by trim_mu_
  bool trim_queued_ = false;  // one of them has not started; guarded by trim_mu_
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<LogCursor> LogRepository::OpenListing(const ListLogOption& options, errors::ErrorPtr* err) const {
  ListResult r = ListLogs(options);
  if (r.err) {
    *err = r.err;
    return nullptr;
  }
  return std::make_unique<PageCursor>(std::move(r));
}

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
  auto repo = std::make_unique<Repo>(std::move(db), path);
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
