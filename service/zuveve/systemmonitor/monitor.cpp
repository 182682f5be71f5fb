#include "service/zuveve/systemmonitor/monitor.h"

#include "pkg/log/log.h"
#include "service/zuveve/systemmonitor/procfs.h"
#include "service/zuveve/systemmonitor/selection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace systemmonitor {
namespace {

constexpr const char* kCreateProcessTable =
    "CREATE TABLE IF NOT EXISTS process_data (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  timestamp TEXT,\n"
    "  pid INTEGER,\n"
    "  command TEXT,\n"
    "  cpu_usage INTEGER,\n"
    "  memory_usage INTEGER,\n"
    "  io_usage INTEGER,\n"
    "  cpu_percentage INTEGER,\n"
    "  io_kbs INTEGER,\n"
    "  bundlo_name TEXT\n"
    ")";
constexpr const char* kCreateLoadTable =
    "CREATE TABLE IF NOT EXISTS loadavg_data (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  timestamp TEXT,\n"
    "  load1 REAL,\n"
    "  load5 REAL,\n"
    "  load15 REAL\n"
    ")";
// The tables are never pruned; without these a window query scans every
// row stored since the file was made.
constexpr const char* kCreateProcessIndex =
    "CREATE INDEX IF NOT EXISTS idx_process_data_timestamp ON process_data (timestamp)";
constexpr const char* kCreateLoadIndex =
    "CREATE INDEX IF NOT EXISTS idx_loadavg_data_timestamp ON loadavg_data (timestamp)";

constexpr const char* kInsertLoad = "INSERT INTO loadavg_data (timestamp, load1, load5, load15) VALUES (?, ?, ?, ?)";
constexpr const char* kInsertProcess =
    "INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, io_kbs, "
    "bundlo_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectLoad =
    "SELECT timestamp, load1, load5, load15 FROM loadavg_data\n"
    "WHERE timestamp BETWEEN ? AND ?\n"
    "ORDER BY timestamp DESC";
constexpr const char* kSelectProcess =
    "SELECT timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, io_kbs, bundlo_name\n"
    "FROM process_data\n"
    "WHERE timestamp BETWEEN ? AND ?\n"
    "ORDER BY timestamp DESC, cpu_percentage DESC, memory_usage DESC\n"
    "LIMIT ?";

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kIdleReaders = 4;
constexpr size_t kTopProcesses = 10;
constexpr int64_t kDefaultLimit = 10;

errors::ErrorPtr SqlError(sqlite3* db) { return errors::New(db ? sqlite3_errmsg(db) : "out of memory"); }

errors::ErrorPtr Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqlError(db);
  return nullptr;
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

Instant SystemNow() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// end - span, held inside the representable range: a start before it
// becomes the zero time (which sorts before every stored text), a start
// after it (negative span) the largest time.
Time WindowStart(Time end, Duration span) {
  int64_t e = end.time_since_epoch().count();
  int64_t s = 0;
  if (__builtin_sub_overflow(e, static_cast<int64_t>(span.count()), &s)) {
    return span.count() > 0 ? encoding::kZeroTime : Time::max();
  }
  return Time(Time::duration(s));
}

// Column readers that refuse what the record's field cannot hold.
bool ColumnText(sqlite3_stmt* s, int i, std::string* out, std::string* why) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    *why = fmt::format("column {}: NULL where text is expected", sqlite3_column_name(s, i));
    return false;
  }
  const unsigned char* p = sqlite3_column_text(s, i);
  out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
  return true;
}

bool ColumnInt(sqlite3_stmt* s, int i, int64_t* out, std::string* why) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(s, i);
      return true;
    case SQLITE_TEXT: {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       static_cast<size_t>(sqlite3_column_bytes(s, i)));
      bool neg = !text.empty() && text[0] == '-';
      std::string e;
      auto v = ParseUint64(neg ? std::string_view(text).substr(1) : std::string_view(text), &e);
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (v && (*v <= kMax || (neg && *v == kMax + 1))) {
        *out = neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
        return true;
      }
      break;
    }
    default:
      break;
  }
  *why = fmt::format("column {}: not an integer", sqlite3_column_name(s, i));
  return false;
}

bool ColumnReal(sqlite3_stmt* s, int i, double* out, std::string* why) {
  int t = sqlite3_column_type(s, i);
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) {
    *out = sqlite3_column_double(s, i);
    return true;
  }
  *why = fmt::format("column {}: not a number", sqlite3_column_name(s, i));
  return false;
}

class SystemMonitorImpl final : public Monitor {
 public:
  SystemMonitorImpl(sqlite3* db, std::string db_path, const MonitorOptions& o)
      : db_(db),
        db_path_(std::move(db_path)),
        proc_root_(o.proc_root),
        interval_(o.interval),
        now_(o.now ? o.now : SystemNow),
        log_(tlog::With("module", "systemmonitor")) {}

  ~SystemMonitorImpl() override {
    Stop();
    std::unique_lock lock(db_mu_);
    CloseLocked();
  }

  SystemMonitorImpl(const SystemMonitorImpl&) = delete;
  SystemMonitorImpl& operator=(const SystemMonitorImpl&) = delete;

  LoadAvgRows QueryLoadAvg(Duration span, Time end) override;
  ProcessRows QueryTopProcesses(Duration span, Time end, int64_t limit) override;

  errors::ErrorPtr Start() override {
    std::lock_guard life(life_mu_);
    if (running_) return nullptr;
    {
      std::shared_lock lock(db_mu_);
      if (!db_) {
        log_.Warn("System monitor cannot start again after it was stopped");
        return nullptr;
      }
    }
    {
      std::lock_guard lock(wake_mu_);
      stopping_ = false;
    }
    running_ = true;
    worker_ = std::thread([this] { Run(); });
    log_.Infof("System monitor started, collecting data every {}", FormatDuration(interval_));
    return nullptr;
  }

  errors::ErrorPtr Stop() override {
    std::lock_guard life(life_mu_);
    if (!running_) return nullptr;
    {
      std::lock_guard lock(wake_mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();  // a cycle in progress ends before the database closes
    running_ = false;
    log_.Info("System monitor stopped");
    // Turn new queries away first: the lock lets readers in ahead of a
    // waiting writer, so a steady stream of queries would hold it forever.
    closing_ = true;
    std::unique_lock lock(db_mu_);  // waits for queries in progress
    return CloseLocked();
  }

  void CollectAndStoreData() override;

 private:
  void Run();
  errors::ErrorPtr CloseLocked();
  void StoreProcessData(const std::string& timestamp, const std::vector<ProcessData>& rows);

  // A read-only connection for one query; WAL lets it read while the
  // sampling task writes through db_. REQUIRES: db_mu_ held shared.
  sqlite3* AcquireReader(errors::ErrorPtr* err);
  void ReleaseReader(sqlite3* r);

  // Guards db_ and the reader pool against closing: queries and the
  // cycle's writes hold it shared, closing holds it exclusively.
  std::shared_mutex db_mu_;
  std::atomic<bool> closing_{false};
  sqlite3* db_;
  std::mutex pool_mu_;
  std::vector<sqlite3*> idle_readers_;

  const std::string db_path_;
  const std::string proc_root_;
  const Duration interval_;
  const std::function<Instant()> now_;
  const tlog::Entry log_;

  std::mutex life_mu_;  // Start/Stop one at a time
  bool running_ = false;
  std::thread worker_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;

  // Touched only by the sampling task (or CollectAndStoreData's caller).
  ProcessMap previous_processes_;
  SystemStats previous_stats_;
  Instant previous_time_;
};

void SystemMonitorImpl::Run() {
  using Clock = std::chrono::steady_clock;
  auto interval = std::chrono::duration_cast<Clock::duration>(interval_);
  if (interval <= Clock::duration::zero()) interval = std::chrono::seconds(60);
  auto next = Clock::now() + interval;
  CollectAndStoreData();
  std::unique_lock lock(wake_mu_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    CollectAndStoreData();
    lock.lock();
    // Ticks that fell due during a long cycle collapse into one.
    next += interval;
    auto now = Clock::now();
    if (next < now) next += ((now - next) / interval) * interval;
  }
}

void SystemMonitorImpl::CollectAndStoreData() {
  const Instant start = now_();
  const std::string timestamp = encoding::FormatRFC3339UTC(start.wall);

  SystemStats stats;
  if (auto err = GetSystemStats(proc_root_, &stats)) {
    log_.Errorf("Error collecting load average data: {}", err->Message());
    return;
  }

  {
    std::shared_lock lock(db_mu_);
    errors::ErrorPtr err;
    if (!db_) {
      err = errors::New("database is closed");
    } else {
      Stmt st(db_, kInsertLoad);
      if (!st.ok()) {
        err = SqlError(db_);
      } else {
        BindText(st.get(), 1, timestamp);
        sqlite3_bind_double(st.get(), 2, stats.LoadAvg1);
        sqlite3_bind_double(st.get(), 3, stats.LoadAvg5);
        sqlite3_bind_double(st.get(), 4, stats.LoadAvg15);
        if (sqlite3_step(st.get()) != SQLITE_DONE) err = SqlError(db_);
      }
    }
    if (err) {
      log_.Errorf("Error storing load average data: {}", err->Message());
    } else {
      log_.Debugf("Stored load average data: {:.2f}, {:.2f}, {:.2f}", stats.LoadAvg1, stats.LoadAvg5,
                  stats.LoadAvg15);
    }
  }

  std::vector<ProcessInfo> processes;
  if (auto err = TraverseProcessUsages(proc_root_, &processes)) {
    log_.Errorf("Error collecting process data: {}", err->Message());
    return;
  }

  if (previous_processes_.empty()) {
    log_.Debug("First run: collected process data, will store on next run");
  } else if (processes.empty()) {
    log_.Warn("No process data available to compare");
  } else {
    const Instant selected = now_();
    SelectionInput in;
    in.current = &processes;
    in.previous = &previous_processes_;
    in.current_stats = stats;
    in.previous_stats = previous_stats_;
    in.elapsed_seconds = std::chrono::duration_cast<std::chrono::seconds>(selected.mono - previous_time_.mono).count();
    in.selected_at = selected.wall;
    in.top = kTopProcesses;
    std::vector<ProcessData> top = SelectTopProcesses(in);
    log_.Debugf("Selected top {} processes (CPU, Memory, IO) out of {} total processes", top.size(),
                processes.size());
    StoreProcessData(timestamp, top);
  }

  ProcessMap next;
  next.reserve(processes.size());
  for (ProcessInfo& p : processes) {
    int64_t pid = p.PID;
    next.emplace(pid, std::move(p));
  }
  previous_processes_ = std::move(next);
  previous_time_ = start;
  previous_stats_ = stats;
}

void SystemMonitorImpl::StoreProcessData(const std::string& timestamp, const std::vector<ProcessData>& rows) {
  std::shared_lock lock(db_mu_);
  if (!db_) {
    log_.Error("Error preparing process data statement: database is closed");
    return;
  }
  Stmt st(db_, kInsertProcess);
  if (!st.ok()) {
    log_.Errorf("Error preparing process data statement: {}", sqlite3_errmsg(db_));
    return;
  }
  for (const ProcessData& p : rows) {
    sqlite3_stmt* s = st.get();
    sqlite3_reset(s);
    BindText(s, 1, timestamp);
    sqlite3_bind_int64(s, 2, p.PID);
    BindText(s, 3, p.Command);
    sqlite3_bind_int64(s, 4, p.CPUUsage);
    sqlite3_bind_int64(s, 5, p.MemoryUsage);
    sqlite3_bind_int64(s, 6, p.IOUsage);
    sqlite3_bind_int64(s, 7, p.CPUUsagePercentage);
    sqlite3_bind_int64(s, 8, p.IOUsageKBs);
    BindText(s, 9, p.BundloName);
    if (sqlite3_step(s) != SQLITE_DONE) {
      log_.Errorf("Error storing process data for PID {}: {}", p.PID, sqlite3_errmsg(db_));
    }
  }
  log_.Debugf("Stored data for {} processes", rows.size());
}

errors::ErrorPtr SystemMonitorImpl::CloseLocked() {
  {
    std::lock_guard pool(pool_mu_);
    for (sqlite3* r : idle_readers_) sqlite3_close(r);
    idle_readers_.clear();
  }
  if (!db_) return nullptr;
  errors::ErrorPtr err;
  if (sqlite3_close(db_) != SQLITE_OK) {
    err = errors::Wrap(SqlError(db_), "error closing database connection");
    sqlite3_close_v2(db_);  // releases it once whatever held it lets go
  }
  db_ = nullptr;
  return err;
}

sqlite3* SystemMonitorImpl::AcquireReader(errors::ErrorPtr* err) {
  {
    std::lock_guard pool(pool_mu_);
    if (!idle_readers_.empty()) {
      sqlite3* r = idle_readers_.back();
      idle_readers_.pop_back();
      return r;
    }
  }
  sqlite3* r = nullptr;
  if (sqlite3_open_v2(db_path_.c_str(), &r, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *err = SqlError(r);
    sqlite3_close(r);
    return nullptr;
  }
  sqlite3_busy_timeout(r, kBusyTimeoutMs);
  return r;
}

void SystemMonitorImpl::ReleaseReader(sqlite3* r) {
  std::lock_guard pool(pool_mu_);
  if (idle_readers_.size() < kIdleReaders) {
    idle_readers_.push_back(r);
  } else {
    sqlite3_close(r);
  }
}

// Runs one window query: binds start, end and any extra ints, and feeds
// each row to read_row, which returns false (with a reason) for a row that
// does not fit the record.
template <typename Row, typename ReadRow>
void RunWindowQuery(sqlite3* db, const char* sql, const std::string& start, const std::string& end,
                    std::optional<int64_t> limit, const tlog::Entry& log, std::vector<Row>* rows,
                    errors::ErrorPtr* query_err, errors::ErrorPtr* iter_err, ReadRow read_row) {
  Stmt st(db, sql);
  if (!st.ok()) {
    *query_err = SqlError(db);
    return;
  }
  sqlite3_stmt* s = st.get();
  BindText(s, 1, start);
  BindText(s, 2, end);
  if (limit) sqlite3_bind_int64(s, 3, *limit);
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      // An error on the first step fails the query; a later one ends the
      // iteration and keeps the rows read so far.
      *(first ? query_err : iter_err) = SqlError(db);
      return;
    }
    std::string text, why;
    Row row;
    if (!ColumnText(s, 0, &text, &why) || !read_row(s, &row, &why)) {
      log.Warnf("Error scanning row: {}", why);
      continue;
    }
    auto t = encoding::ParseRFC3339(text);
    if (!t) {
      log.Warnf("Error parsing timestamp '{}': {}", text, "not an RFC 3339 time");
      continue;
    }
    row.Timestamp = *t;
    rows->push_back(std::move(row));
  }
}

LoadAvgRows SystemMonitorImpl::QueryLoadAvg(Duration span, Time end) {
  if (encoding::IsZero(end)) end = now_().wall;
  const Time start = WindowStart(end, span);
  const std::string start_text = encoding::FormatRFC3339UTC(start);
  const std::string end_text = encoding::FormatRFC3339UTC(end);

  LoadAvgRows out;
  if (closing_) {
    out.err = errors::New("error querying load average data: database is closed");
    return out;
  }
  std::shared_lock lock(db_mu_);
  if (!db_) {
    out.err = errors::New("error querying load average data: database is closed");
    return out;
  }
  errors::ErrorPtr err;
  sqlite3* r = AcquireReader(&err);
  if (!r) {
    out.err = errors::Wrap(err, "error querying load average data");
    return out;
  }
  errors::ErrorPtr query_err, iter_err;
  RunWindowQuery<LoadAvgData>(r, kSelectLoad, start_text, end_text, std::nullopt, log_, &out.rows, &query_err,
                              &iter_err, [](sqlite3_stmt* s, LoadAvgData* d, std::string* why) {
                                return ColumnReal(s, 1, &d->Load1, why) && ColumnReal(s, 2, &d->Load5, why) &&
                                       ColumnReal(s, 3, &d->Load15, why);
                              });
  ReleaseReader(r);
  if (query_err) {
    out.rows.clear();
    out.err = errors::Wrap(query_err, "error querying load average data");
    return out;
  }
  if (iter_err) {
    out.err = errors::Wrap(iter_err, "error iterating load average rows");
    return out;
  }
  log_.Debugf("Retrieved {} load average data points from {} to {}", out.rows.size(),
              encoding::FormatRFC3339Local(start), encoding::FormatRFC3339Local(end));
  return out;
}

ProcessRows SystemMonitorImpl::QueryTopProcesses(Duration span, Time end, int64_t limit) {
  if (limit <= 0) limit = kDefaultLimit;
  if (encoding::IsZero(end)) end = now_().wall;
  const Time start = WindowStart(end, span);
  const std::string start_text = encoding::FormatRFC3339UTC(start);
  const std::string end_text = encoding::FormatRFC3339UTC(end);

  ProcessRows out;
  if (closing_) {
    out.err = errors::New("error querying process data: database is closed");
    return out;
  }
  std::shared_lock lock(db_mu_);
  if (!db_) {
    out.err = errors::New("error querying process data: database is closed");
    return out;
  }
  errors::ErrorPtr err;
  sqlite3* r = AcquireReader(&err);
  if (!r) {
    out.err = errors::Wrap(err, "error querying process data");
    return out;
  }
  errors::ErrorPtr query_err, iter_err;
  RunWindowQuery<ProcessData>(r, kSelectProcess, start_text, end_text, limit, log_, &out.rows, &query_err,
                              &iter_err, [](sqlite3_stmt* s, ProcessData* d, std::string* why) {
                                return ColumnInt(s, 1, &d->PID, why) && ColumnText(s, 2, &d->Command, why) &&
                                       ColumnInt(s, 3, &d->CPUUsage, why) && ColumnInt(s, 4, &d->MemoryUsage, why) &&
                                       ColumnInt(s, 5, &d->IOUsage, why) &&
                                       ColumnInt(s, 6, &d->CPUUsagePercentage, why) &&
                                       ColumnInt(s, 7, &d->IOUsageKBs, why) && ColumnText(s, 8, &d->BundloName, why);
                              });
  ReleaseReader(r);
  if (query_err) {
    out.rows.clear();
    out.err = errors::Wrap(query_err, "error querying process data");
    return out;
  }
  if (iter_err) {
    out.err = errors::Wrap(iter_err, "error iterating process data rows");
    return out;
  }
  log_.Debugf("Retrieved {} process data points from {} to {}", out.rows.size(), encoding::FormatRFC3339Local(start),
              encoding::FormatRFC3339Local(end));
  return out;
}

errors::ErrorPtr OpenDatabase(const std::string& path, sqlite3** out) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    auto err = errors::Wrap(SqlError(db), "error opening database");
    sqlite3_close(db);
    return err;
  }
  auto fail = [&](const char* what, errors::ErrorPtr err) {
    sqlite3_close(db);
    return errors::Wrap(err, what);
  };
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto err = Exec(db, "SELECT 1")) return fail("error connecting to database", err);
  if (auto err = Exec(db, "PRAGMA journal_mode=WAL;")) return fail("error enabling WAL mode", err);
  {
    // NORMAL rather than OFF: with write-ahead logging it costs next to
    // nothing, and a power cut cannot corrupt the file.
    Stmt sync(db, "PRAGMA synchronous;");
    int level = -1;
    if (sync.ok() && sqlite3_step(sync.get()) == SQLITE_ROW) level = sqlite3_column_int(sync.get(), 0);
    if (level != 1) Exec(db, "PRAGMA synchronous=NORMAL;");
  }
  if (auto err = Exec(db, kCreateProcessTable)) return fail("error creating process_data table", err);
  if (auto err = Exec(db, kCreateLoadTable)) return fail("error creating loadavg_data table", err);
  if (auto err = Exec(db, kCreateProcessIndex)) return fail("error creating process_data index", err);
  if (auto err = Exec(db, kCreateLoadIndex)) return fail("error creating loadavg_data index", err);
  *out = db;
  return nullptr;
}

}  // namespace

std::shared_ptr<Monitor> NewMonitor(const std::string& db_path, const MonitorOptions& options,
                                    errors::ErrorPtr* err) {
  sqlite3* db = nullptr;
  if (auto e = OpenDatabase(db_path, &db)) {
    if (err) *err = e;
    return nullptr;
  }
  if (err) *err = nullptr;
  return std::make_shared<SystemMonitorImpl>(db, db_path, options);
}

std::shared_ptr<SystemMonitor> NewSystemMonitor(const std::string& db_path, const std::string& proc_root,
                                                errors::ErrorPtr* err) {
  MonitorOptions o;
  o.proc_root = proc_root;
  return NewMonitor(db_path, o, err);
}

std::string FormatDuration(Duration d) {
  if (d.count() == 0) return "0s";
  std::string out;
  uint64_t u;
  if (d.count() < 0) {
    out = "-";
    u = 0 - static_cast<uint64_t>(d.count());
  } else {
    u = static_cast<uint64_t>(d.count());
  }
  // Whole part, then the fraction with trailing zeros dropped.
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac == 0) return s;
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (u < kUs) return out + std::to_string(u) + "ns";
  if (u < kMs) return out + with_fraction(u / kUs, u % kUs, 3) + "µs";
  if (u < kS) return out + with_fraction(u / kMs, u % kMs, 6) + "ms";
  uint64_t secs = u / kS, frac = u % kS;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + with_fraction(s, frac, 9) + "s";
}

}  // namespace systemmonitor
