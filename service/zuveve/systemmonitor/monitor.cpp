/*
 * Samples the load average and process usage on a timer, stores both in SQLite tables and answers
 * time-window queries over them. A cycle reads the system figures, inserts one load row, then
 * compares the current process list with the snapshot kept from the previous cycle and stores the
 * selected processes. Writes go through a single connection, while queries borrow read-only
 * connections from a small pool, so reading and sampling can overlap. A shared lock covers both
 * uses of the database and closing takes it exclusively. The life of a monitor runs one way: open,
 * start, stop; once stopped, it cannot start again.
 */
#include "service/zuveve/systemmonitor/monitor.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sqlite/sqlite.h"
#include "service/zuveve/systemmonitor/procfs.h"
#include "service/zuveve/systemmonitor/selection.h"

#include <boost/asio/steady_timer.hpp>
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

// Timestamps are stored as text and compared as text, so ordering and window bounds work only
// while writers and queries format them the same way, which both do through FormatRFC3339UTC.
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
// The placeholder order is fixed by the bind positions 1 to 9 in StoreProcessData; a new column
// has to be added in both places and in kSelectProcess.
constexpr const char* kInsertProcess =
    "INSERT INTO process_data (timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, io_kbs, "
    "bundlo_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// BETWEEN includes both ends. The column order matters, because rows are read by position: 0 is
// the timestamp, and the record's fields start at 1.
constexpr const char* kSelectLoad =
    "SELECT timestamp, load1, load5, load15 FROM loadavg_data\n"
    "WHERE timestamp BETWEEN ? AND ?\n"
    "ORDER BY timestamp DESC";
// Time sorts before usage, so LIMIT takes rows from the newest samples first and does not rank the
// whole window. If the newest sample stored 12 rows, a limit of 10 returns the ten with the
// highest CPU percentage of that sample and nothing older.
constexpr const char* kSelectProcess =
    "SELECT timestamp, pid, command, cpu_usage, memory_usage, io_usage, cpu_percentage, io_kbs, bundlo_name\n"
    "FROM process_data\n"
    "WHERE timestamp BETWEEN ? AND ?\n"
    "ORDER BY timestamp DESC, cpu_percentage DESC, memory_usage DESC\n"
    "LIMIT ?";

constexpr int kBusyTimeoutMs = 5000;
// Caps the readers kept for reuse, not the number open at once. With six queries running together
// six connections exist; four go back to the pool and two are dropped.
constexpr size_t kIdleReaders = 4;
constexpr size_t kTopProcesses = 10;
constexpr int64_t kDefaultLimit = 10;

// Reads both clocks together: the wall time labels stored rows, the steady time measures the gap
// between cycles and is not moved by clock adjustments.
Instant SystemNow() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// end - span, held inside the representable range: a start before it
// becomes the zero time (which sorts before every stored text), a start
// after it (negative span) the largest time.
Time WindowStart(Time end, Duration span) {
  int64_t e = end.time_since_epoch().count();
  int64_t s = 0;
  // Signed overflow is undefined in C++, hence the checked builtin. The sign of span tells which
  // end was crossed: subtracting a positive span can only fall below the minimum, a negative one
  // only rise above the maximum.
  if (__builtin_sub_overflow(e, static_cast<int64_t>(span.count()), &s)) {
    return span.count() > 0 ? encoding::kZeroTime : Time::max();
  }
  return Time(Time::duration(s));
}

// Column readers that refuse what the record's field cannot hold.
bool ColumnText(const sqlite::Use& s, int i, std::string* out, std::string* why) {
  // The type is tested before the text is fetched, since SQLite leaves a column's type undefined
  // after a conversion. Only NULL is refused; a number is accepted in its text form.
  if (s.ColumnType(i) == SQLITE_NULL) {
    *why = fmt::format("column {}: NULL where text is expected", s.ColumnName(i));
    return false;
  }
  *out = s.ColumnText(i);
  return true;
}

// SQLite column types are only affinities, so a column declared INTEGER can still return another
// type. Integers and integer text are accepted; REAL, BLOB and NULL are refused. On failure out
// stays untouched and why names the column.
bool ColumnInt(const sqlite::Use& s, int i, int64_t* out, std::string* why) {
  switch (s.ColumnType(i)) {
    case SQLITE_INTEGER:
      *out = s.ColumnInt(i);
      return true;
    case SQLITE_TEXT: {
      std::string text = s.ColumnText(i);
      bool neg = !text.empty() && text[0] == '-';
      std::string e;
      auto v = ParseUint64(neg ? std::string_view(text).substr(1) : std::string_view(text), &e);
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // The negative range is one larger than the positive one. For "-9223372036854775808" the
      // digits equal kMax + 1, which passes only with the minus sign; 0 - v is then done unsigned,
      // where it wraps instead of overflowing, and the cast gives the smallest int64_t.
      if (v && (*v <= kMax || (neg && *v == kMax + 1))) {
        *out = neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
        return true;
      }
      break;
    }
    default:
      break;
  }
  *why = fmt::format("column {}: not an integer", s.ColumnName(i));
  return false;
}

// Integers count as numbers here and are widened to double; text and NULL are refused, even text
// that looks numeric.
bool ColumnReal(const sqlite::Use& s, int i, double* out, std::string* why) {
  int t = s.ColumnType(i);
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) {
    *out = s.ColumnReal(i);
    return true;
  }
  *why = fmt::format("column {}: not a number", s.ColumnName(i));
  return false;
}

// Locks are taken in the order life_mu_, db_mu_, pool_mu_. A sampling cycle takes db_mu_ but not
// life_mu_, which is what lets Stop hold life_mu_ while it waits for the cycle to end.
class SystemMonitorImpl final : public Monitor {
 public:
  SystemMonitorImpl(std::unique_ptr<sqlite::DB> db, std::string db_path, const MonitorOptions& o)
      : db_(std::move(db)),
        db_path_(std::move(db_path)),
        proc_root_(o.proc_root),
        interval_(o.interval),
        now_(o.now ? o.now : SystemNow),
        log_(tlog::With("module", "systemmonitor")) {}

  ~SystemMonitorImpl() override {
    (void)Stop();  // a destructor has nobody to report to
    // Stop does nothing on a monitor that was never started, so the connection it was built with
    // is closed here. After a real Stop, db_ is already null and CloseLocked has nothing left to
    // close.
    std::unique_lock lock(db_mu_);
    (void)CloseLocked();
  }

  SystemMonitorImpl(const SystemMonitorImpl&) = delete;
  SystemMonitorImpl& operator=(const SystemMonitorImpl&) = delete;

  LoadAvgRows QueryLoadAvg(Duration span, Time end) override;
  ProcessRows QueryTopProcesses(Duration span, Time end, int64_t limit) override;

  // Calling it while running is a no-op. A null db_ marks a monitor that was stopped; that case is
  // logged and also returns null.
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
    running_ = true;
    // The task captures this, so it must have ended before the members go away; the destructor
    // ensures that by calling Stop first.
    task_.Start([this] { return Run(); }, "system monitor");
    log_.Infof("System monitor started, collecting data every {}", encoding::FormatDuration(interval_));
    return nullptr;
  }

  // Returns early if not running and then leaves the database open, so a monitor that was never
  // started can still be queried or sampled by hand through CollectAndStoreData.
  errors::ErrorPtr Stop() override {
    std::lock_guard life(life_mu_);
    if (!running_) return nullptr;
    task_.Stop();  // a cycle in progress ends before the database closes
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
  boost::asio::awaitable<void> Run();
  // REQUIRES: db_mu_ held exclusively.
  errors::ErrorPtr CloseLocked();
  void StoreProcessData(const std::string& timestamp, const std::vector<ProcessData>& rows);

  // A read-only connection for one query; WAL lets it read while the
  // sampling task writes through db_. REQUIRES: db_mu_ held shared.
  std::unique_ptr<sqlite::DB> AcquireReader(errors::ErrorPtr* err);
  void ReleaseReader(std::unique_ptr<sqlite::DB> r);

  // Guards db_ and the reader pool against closing: queries and the
  // cycle's writes hold it shared, closing holds it exclusively.
  std::shared_mutex db_mu_;
  // Atomic because queries read it before they take db_mu_. It is never set back to false.
  std::atomic<bool> closing_{false};
  // The connection for writes; null once closed, which users of it check under db_mu_.
  std::unique_ptr<sqlite::DB> db_;
  // Several queries hold db_mu_ shared at the same moment, so that lock does not protect the
  // vector; this one does.
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<sqlite::DB>> idle_readers_;

  const std::string db_path_;
  const std::string proc_root_;
  const Duration interval_;
  const std::function<Instant()> now_;
  const tlog::Entry log_;

  std::mutex life_mu_;  // Start/Stop one at a time
  bool running_ = false;
  // The sampling loop: a timer, and each cycle's /proc reads and database
  // writes on the worker pool.
  rt::BackgroundTask task_;

  // Touched only by the sampling task (or CollectAndStoreData's caller).
  ProcessMap previous_processes_;
  // Belongs to the same cycle as previous_processes_ and previous_time_; the three are replaced
  // together, so differences cover one common period.
  SystemStats previous_stats_;
  Instant previous_time_;
};

boost::asio::awaitable<void> SystemMonitorImpl::Run() {
  using Clock = std::chrono::steady_clock;
  auto interval = std::chrono::duration_cast<Clock::duration>(interval_);
  // Besides giving a default, this keeps the division further down from dividing by zero. An
  // interval too short for the clock's resolution is cast to zero and lands here too.
  if (interval <= Clock::duration::zero()) interval = std::chrono::seconds(60);
  auto cycle = [this] { CollectAndStoreData(); };
  // The first deadline is fixed before the first cycle runs, so the time that cycle takes does not
  // push the schedule back.
  auto next = Clock::now() + interval;
  co_await rt::OnWorker(cycle);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);  // ends with the task's cancellation
    // The cycle blocks on file reads and SQLite, so it runs on a worker and not on the timer's
    // executor. Awaiting it also keeps two cycles from overlapping.
    co_await rt::OnWorker(cycle);
    // Ticks that fell due during a long cycle collapse into one.
    next += interval;
    auto now = Clock::now();
    // Example with a 60 s interval: the cycle due at 60 ends at 250. next becomes 120, (250 - 120)
    // / 60 is 2, so next moves to 240. That is already past, so one cycle runs at once and the
    // following one is due at 300, back on the original grid.
    if (next < now) next += ((now - next) / interval) * interval;
  }
}

// A failed read of the system stats or the process list ends the cycle and leaves the previous
// snapshot alone, so the next good cycle compares over a longer period. A failed load insert is
// only logged, and process sampling goes on.
void SystemMonitorImpl::CollectAndStoreData() {
  const Instant start = now_();
  // Formatted once and used for both tables, so the rows of one cycle carry identical timestamp
  // text.
  const std::string timestamp = encoding::FormatRFC3339UTC(start.wall);

  SystemStats stats;
  if (auto err = GetSystemStats(proc_root_, &stats)) {
    log_.Errorf("Error collecting load average data: {}", err->Message());
    return;
  }

  {
    // Held only around the insert, so closing does not have to wait for the /proc reads. The null
    // check matters when this is called directly after Stop.
    std::shared_lock lock(db_mu_);
    errors::ErrorPtr err;
    if (!db_) {
      err = errors::New("database is closed");
    } else {
      sqlite::Use st;
      err = db_->Query(kInsertLoad, &st);
      if (!err) {
        st.BindText(1, timestamp);
        st.BindReal(2, stats.LoadAvg1);
        st.BindReal(3, stats.LoadAvg5);
        st.BindReal(4, stats.LoadAvg15);
        if (st.Step() != SQLITE_DONE) err = db_->LastError();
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

  // Usage is judged against an earlier snapshot, so the first cycle stores no process rows. The
  // same happens after a cycle that found no processes, because its empty map becomes the
  // snapshot.
  if (previous_processes_.empty()) {
    log_.Debug("First run: collected process data, will store on next run");
  } else if (processes.empty()) {
    log_.Warn("No process data available to compare");
  } else {
    const Instant selected = now_();
    SelectionInput in;
    // The input points at the local list and the kept snapshot, so both must stay unchanged until
    // the selection returns; the list is moved from only further down.
    in.current = &processes;
    in.previous = &previous_processes_;
    in.current_stats = stats;
    in.previous_stats = previous_stats_;
    // Runs from the start of the previous cycle to this moment, after the process list was read.
    // The cast drops fractions: 60.9 s counts as 60, and less than a second as 0.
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
    // Copied out first, so the key does not refer into the object being moved.
    int64_t pid = p.PID;
    next.emplace(pid, std::move(p));
  }
  previous_processes_ = std::move(next);
  previous_time_ = start;
  previous_stats_ = stats;
}

// No transaction is opened here, so a row that fails is logged and the other rows are still
// stored.
void SystemMonitorImpl::StoreProcessData(const std::string& timestamp, const std::vector<ProcessData>& rows) {
  std::shared_lock lock(db_mu_);
  if (!db_) {
    log_.Error("Error preparing process data statement: database is closed");
    return;
  }
  sqlite::Use st;
  if (auto err = db_->Query(kInsertProcess, &st)) {
    log_.Errorf("Error preparing process data statement: {}", err->Message());
    return;
  }
  for (const ProcessData& p : rows) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. Reset
    // keeps old values, but the nine parameters are bound anew for each row.
    st.Reset();
    st.BindText(1, timestamp);
    st.BindInt(2, p.PID);
    st.BindText(3, p.Command);
    st.BindInt(4, p.CPUUsage);
    st.BindInt(5, p.MemoryUsage);
    st.BindInt(6, p.IOUsage);
    st.BindInt(7, p.CPUUsagePercentage);
    st.BindInt(8, p.IOUsageKBs);
    st.BindText(9, p.BundloName);
    if (st.Step() != SQLITE_DONE) {
      log_.Errorf("Error storing process data for PID {}: {}", p.PID, db_->LastError()->Message());
    }
  }
  log_.Debugf("Stored data for {} processes", rows.size());
}

errors::ErrorPtr SystemMonitorImpl::CloseLocked() {
  {
    std::lock_guard pool(pool_mu_);
    // Readers go before the writer. SQLite checkpoints and removes the WAL when the last
    // connection closes, which a read-only connection cannot do.
    idle_readers_.clear();
  }
  if (!db_) return nullptr;
  errors::ErrorPtr err = errors::Wrap(db_->Close(), "error closing database connection");
  // Dropped even if Close reported an error, so a second call finds null and returns without
  // closing again.
  db_.reset();
  return err;
}

// Prefers the most recently returned reader. Otherwise it opens a new one after pool_mu_ is
// released, so a slow open does not hold up other queries. err is written only when a connection
// is opened; a null result means that open failed.
std::unique_ptr<sqlite::DB> SystemMonitorImpl::AcquireReader(errors::ErrorPtr* err) {
  {
    std::lock_guard pool(pool_mu_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<sqlite::DB> r = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return r;
    }
  }
  std::unique_ptr<sqlite::DB> r;
  sqlite::OpenOptions o;
  o.read_only = true;
  o.busy_timeout_ms = kBusyTimeoutMs;
  *err = sqlite::Open(db_path_, o, &r);
  return r;
}

// REQUIRES: db_mu_ still held shared since AcquireReader. If it were released earlier, closing
// could empty the pool first and this call would then put a connection back into a closed monitor.
// A reader beyond the cap is destroyed on return.
void SystemMonitorImpl::ReleaseReader(std::unique_ptr<sqlite::DB> r) {
  std::lock_guard pool(pool_mu_);
  if (idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(r));
}

// Runs one window query: binds start, end and any extra ints, and feeds
// each row to read_row, which returns false (with a reason) for a row that
// does not fit the record.
template <typename Row, typename ReadRow>
void RunWindowQuery(sqlite::DB& db, const char* sql, const std::string& start, const std::string& end,
                    std::optional<int64_t> limit, const tlog::Entry& log, std::vector<Row>* rows,
                    errors::ErrorPtr* query_err, errors::ErrorPtr* iter_err, ReadRow read_row) {
  // Local to this function, so the statement is gone before the caller hands the connection back
  // to the pool.
  sqlite::Use s;
  if (auto err = db.Query(sql, &s)) {
    *query_err = err;
    return;
  }
  s.BindText(1, start);
  s.BindText(2, end);
  // Only the process query has a third placeholder; the load query passes no limit.
  if (limit) s.BindInt(3, *limit);
  for (bool first = true;; first = false) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      // An error on the first step fails the query; a later one ends the
      // iteration and keeps the rows read so far.
      *(first ? query_err : iter_err) = db.LastError();
      return;
    }
    std::string text, why;
    Row row;
    // Column 0 is read here and read_row takes the rest. Skipped rows have already counted towards
    // the SQL LIMIT, so a limit of 10 with two unreadable rows yields eight.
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

// A zero end means now. On a query error the result has no rows; on an error part way through, it
// carries both the rows read so far and the error.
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
  // Checked again under the lock, because Stop may have closed the database between the closing_
  // test and this point. From here the shared lock is held until return, which keeps the reader
  // valid.
  if (!db_) {
    out.err = errors::New("error querying load average data: database is closed");
    return out;
  }
  errors::ErrorPtr err;
  std::unique_ptr<sqlite::DB> r = AcquireReader(&err);
  if (!r) {
    out.err = errors::Wrap(err, "error querying load average data");
    return out;
  }
  errors::ErrorPtr query_err, iter_err;
  RunWindowQuery<LoadAvgData>(*r, kSelectLoad, start_text, end_text, std::nullopt, log_, &out.rows, &query_err,
                              &iter_err, [](const sqlite::Use& s, LoadAvgData* d, std::string* why) {
                                // The && chain stops at the first column that does not fit, so why
                                // describes that one.
                                return ColumnReal(s, 1, &d->Load1, why) && ColumnReal(s, 2, &d->Load5, why) &&
                                       ColumnReal(s, 3, &d->Load15, why);
                              });
  // Returned before the errors are looked at, so a failed query gives its connection back as well.
  ReleaseReader(std::move(r));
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

// limit bounds the rows for the whole window, not per sample, and zero or a negative value becomes
// kDefaultLimit.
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
  std::unique_ptr<sqlite::DB> r = AcquireReader(&err);
  if (!r) {
    out.err = errors::Wrap(err, "error querying process data");
    return out;
  }
  errors::ErrorPtr query_err, iter_err;
  RunWindowQuery<ProcessData>(*r, kSelectProcess, start_text, end_text, limit, log_, &out.rows, &query_err,
                              &iter_err, [](const sqlite::Use& s, ProcessData* d, std::string* why) {
                                // Positions follow the column list of kSelectProcess; changing one
                                // without the other would put values into the wrong fields.
                                return ColumnInt(s, 1, &d->PID, why) && ColumnText(s, 2, &d->Command, why) &&
                                       ColumnInt(s, 3, &d->CPUUsage, why) && ColumnInt(s, 4, &d->MemoryUsage, why) &&
                                       ColumnInt(s, 5, &d->IOUsage, why) &&
                                       ColumnInt(s, 6, &d->CPUUsagePercentage, why) &&
                                       ColumnInt(s, 7, &d->IOUsageKBs, why) && ColumnText(s, 8, &d->BundloName, why);
                              });
  ReleaseReader(std::move(r));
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

// out is set only on success; on an early return the half-prepared connection is dropped with db.
// Missing tables are fatal, missing indexes are only logged.
errors::ErrorPtr OpenDatabase(const std::string& path, std::unique_ptr<sqlite::DB>* out) {
  std::unique_ptr<sqlite::DB> db;
  sqlite::OpenOptions o;
  o.busy_timeout_ms = kBusyTimeoutMs;
  sqlite::OpenStage stage = sqlite::OpenStage::kOpen;
  if (auto err = sqlite::Open(path, o, &db, &stage)) {
    // Opening includes switching the journal and synchronous modes, so the stage picks the message
    // for the step that failed.
    switch (stage) {
      case sqlite::OpenStage::kOpen:
        return errors::Wrap(err, "error opening database");
      case sqlite::OpenStage::kJournal:
        return errors::Wrap(err, "error enabling WAL mode");
      case sqlite::OpenStage::kSynchronous:
        return errors::Wrap(err, "error setting synchronous mode");
    }
  }
  if (auto err = db->Exec(kCreateProcessTable)) return errors::Wrap(err, "error creating process_data table");
  if (auto err = db->Exec(kCreateLoadTable)) return errors::Wrap(err, "error creating loadavg_data table");
  // The indexes only speed the window queries up. A file made without them
  // needs a write to add them, which a full disk or another writer's lock
  // refuses although the tables are ready; the samples are then kept and
  // queried without an index, and the next start tries again. The second is
  // not tried once the first failed: a lock would hold the start for
  // another busy timeout.
  errors::ErrorPtr index_err = db->Exec(kCreateProcessIndex);
  if (!index_err) index_err = db->Exec(kCreateLoadIndex);
  if (index_err) {
    tlog::With("module", "systemmonitor").Warnf("Could not create the timestamp indexes: {}", index_err->Message());
  }
  *out = std::move(db);
  return nullptr;
}

}  // namespace

// Opens the database but does not start sampling; the caller does that with Start. db_path must
// name a real file, because readers open it again by path and an in-memory database would be
// separate for each connection. Returns null on failure, and err may be null if the reason is not
// wanted.
std::shared_ptr<Monitor> NewMonitor(const std::string& db_path, const MonitorOptions& options,
                                    errors::ErrorPtr* err) {
  std::unique_ptr<sqlite::DB> db;
  if (auto e = OpenDatabase(db_path, &db)) {
    if (err) *err = e;
    return nullptr;
  }
  if (err) *err = nullptr;
  return std::make_shared<SystemMonitorImpl>(std::move(db), db_path, options);
}

// Sets only proc_root and leaves the interval and the clock at the defaults of MonitorOptions.
std::shared_ptr<SystemMonitor> NewSystemMonitor(const std::string& db_path, const std::string& proc_root,
                                                errors::ErrorPtr* err) {
  MonitorOptions o;
  o.proc_root = proc_root;
  return NewMonitor(db_path, o, err);
}

}  // namespace systemmonitor
