#include "service/chronel/endpoint.h"

#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace chronel {

namespace {

tlog::Entry ApiLog() { return tlog::With("origin", "chronelapi"); }

constexpr int64_t kMaxShift = 24 * 3600;

bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) {
    *out = 0;
    return true;
  }
  std::string_view v = s;
  if (v.front() == '+') {
    v.remove_prefix(1);
    if (v.empty() || v.front() == '+' || v.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && end == v.data() + v.size();
}

bool ParseBool(const std::string& s, bool* out) {
  if (s.empty()) {
    *out = false;
    return true;
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

nlohmann::ordered_json EventJSON(const Log& e) {
  nlohmann::ordered_json j;
  j["createdAt"] = encoding::FormatRFC3339UTC(e.created_at, encoding::Frac::kTrimmed);
  j["severity"] = e.severity;
  j["category"] = e.category;
  j["origin"] = e.origin;
  j["user"] = e.user;
  j["userOrigin"] = e.user_origin;
  j["content"] = e.content;
  j["logType"] = e.log_type;
  return j;
}

}  // namespace

bool ParseLogsQuery(const web::Values& query, LogsQuery* out, std::string* reason) {
  LogsQuery q;
  auto first = [&](const char* key) -> const std::string* {
    auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
  };
  auto list = [&](const char* key, std::vector<std::string>* dst) {
    auto [b, e] = query.equal_range(key);
    if (b == e) return;
    dst->clear();
    for (auto it = b; it != e; ++it) dst->push_back(it->second);
  };
  struct IntKey {
    const char* key;
    int64_t* dst;
  };
  for (IntKey k : {IntKey{"limit", &q.limit}, IntKey{"offset", &q.offset}, IntKey{"timezoneShift", &q.timezoneShift}}) {
    const std::string* v = first(k.key);
    if (v && !ParseInt(*v, k.dst)) {
      *reason = k.key + std::string(": strconv.ParseInt: parsing ") + Quoted(*v) + ": invalid syntax";
      return false;
    }
  }
  if (q.timezoneShift < -kMaxShift || q.timezoneShift > kMaxShift) {
    *reason = "timezoneShift: " + std::to_string(q.timezoneShift) + " is more than a day away from UTC";
    return false;
  }
  if (const std::string* v = first("download"); v && !ParseBool(*v, &q.download)) {
    *reason = "download: strconv.ParseBool: parsing " + Quoted(*v) + ": invalid syntax";
    return false;
  }
  if (const std::string* v = first("since"); v && !v->empty()) {
    auto t = encoding::ParseRFC3339Clamped(*v);  // a far bound keeps its meaning
    if (!t) {
      *reason = "since: parsing time " + Quoted(*v) + ": not an RFC 3339 time";
      return false;
    }
    q.since = *t;
  }
  if (const std::string* v = first("order"); v && !v->empty()) {
    if (OrderClause oc = ParseOrder(*v); oc.err || oc.sql.empty()) {
      *reason = "order: invalid value " + Quoted(*v);
      return false;
    }
    q.order = *v;
  }
  if (const std::string* v = first("keyword")) q.keyword = *v;
  list("severities", &q.severities);
  list("categories", &q.categories);
  *out = std::move(q);
  return true;
}

std::string ExportFileName(Time now, int64_t shift) {
  // "2025-10-17T03:21:39+08:00"
  std::string t = encoding::FormatRFC3339(now, static_cast<int>(shift));
  return "tessel-" + t.substr(0, 10) + "T" + t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2) + ".csv";
}

std::string ExportLine(const Log& e, int64_t shift) {
  return encoding::CSVRecord({e.severity, encoding::FormatRFC3339(e.created_at, static_cast<int>(shift)), e.user,
                              e.user_origin, e.category, e.origin, e.content});
}

namespace {

// Once this much of a listing waits unsent, the next batch waits for the
// peer: the reply is held in about two batches, whatever its length.
constexpr size_t kUnsentBytes = 64 * 1024;

void LogListingFailure(bool download, const errors::ErrorPtr& err) {
  if (download) {
    ApiLog().With("error", err->Message()).Warn("logd failed to find the logs from db");
  } else {
    ApiLog().With("error", err->Message()).Error("failed to list the logs");
  }
}

// One listing on its way to the client: the cursor, the batch read and not
// yet written, and how far it got. The cursor is used on the worker pool
// only, one step at a time.
struct Listing {
  LogsQuery q;
  size_t batch_rows = 0;
  std::unique_ptr<LogCursor> cursor;
  std::vector<Log> batch;
  errors::ErrorPtr err;
  bool done = false;   // nothing more to read
  int64_t written = 0;  // events formatted so far

  void Read() {
    batch.clear();
    err = cursor->Next(batch_rows, &batch);
    done = err || batch.size() < batch_rows;
  }

  // The reply up to its events.
  std::string Head() const {
    if (q.download) return encoding::CSVRecord({"Severity", "Time", "User", "From", "Category", "Origin", "Content"});
    return "{\"data\":[";
  }

  // The batch's events in the reply's form, the rest of the reply after
  // the last one.
  std::string Format() {
    std::string out;
    for (const Log& e : batch) {
      if (q.download) {
        out += ExportLine(e, q.timezoneShift);
      } else {
        if (written > 0) out += ',';
        out += encoding::MarshalJSON(EventJSON(e));
      }
      ++written;
    }
    batch.clear();
    if (done && !err && !q.download) {
      nlohmann::ordered_json tail;
      tail["count"] = written;
      tail["offset"] = q.offset;
      tail["limit"] = q.limit;
      tail["total"] = cursor->Total();
      out += "]," + encoding::MarshalJSON(tail).substr(1);  // without its "{"
    }
    return out;
  }
};

// Writes the listing batch by batch: the next batch is read while the one
// before is being sent, and waits until the peer has taken most of it. A
// peer that goes away ends the reading.
boost::asio::awaitable<void> SendBatches(std::shared_ptr<Listing> l, std::shared_ptr<web::StreamWriter> w) {
  for (;;) {
    if (l->err) {
      LogListingFailure(l->q.download, l->err);
      w->Abort();
      co_return;
    }
    if (!w->Send(l->Format())) co_return;
    if (l->done) {
      w->Close();
      co_return;
    }
    auto read = [l] { l->Read(); };
    co_await rt::OnWorker(read);
    bool open = co_await w->Drained(kUnsentBytes);
    if (!open) co_return;
  }
}

boost::asio::awaitable<void> StreamListing(std::shared_ptr<Listing> l, std::shared_ptr<web::StreamWriter> w) {
  try {
    co_await SendBatches(l, w);
  } catch (const std::exception& e) {
    ApiLog().With("error", e.what()).Error("failed to list the logs");
    w->Abort();
  }
  // The read transaction ends with the cursor: on the pool, like every
  // use of the database.
  auto close = [l] { l->cursor.reset(); };
  co_await rt::OnWorker(close);
}

boost::asio::awaitable<void> ServeLogs(std::shared_ptr<LogManager> logs, size_t batch_rows, web::Context& c) {
  auto l = std::make_shared<Listing>();
  std::string reason;
  if (!ParseLogsQuery(c.req().Query(), &l->q, &reason)) {
    throw errors::HttpError(400, 400, "invalid query params: " + reason);
  }
  ListLogOption opt;
  opt.limit = l->q.download ? kMaxExportRows : l->q.limit;
  opt.offset = l->q.offset;
  opt.order = l->q.order;
  opt.severities = l->q.severities;
  opt.categories = l->q.categories;
  opt.since = l->q.since;
  opt.content = l->q.keyword;
  l->batch_rows = batch_rows > 0 ? batch_rows : 1;
  // The first batch is read before anything is sent, so that a listing
  // that cannot be read at all is still answered with an error status.
  auto open = [logs, opt, l] {
    std::shared_ptr<LogManager> m = logs ? logs : GetLogManager();
    l->cursor = m->OpenListing(opt, &l->err);
    if (l->cursor) l->Read();
  };
  co_await rt::OnWorker(open);
  if (l->err) {
    LogListingFailure(l->q.download, l->err);
    auto close = [l] { l->cursor.reset(); };
    co_await rt::OnWorker(close);
    throw errors::ErrInternalServer;
  }

  std::shared_ptr<web::StreamWriter> w;
  if (l->q.download) {
    c.Header("Content-Disposition", "attachment; filename=\"" +
                                        ExportFileName(std::chrono::system_clock::now(), l->q.timezoneShift) + "\"");
    w = c.Stream(200, "text/csv");
  } else {
    w = c.Stream(200, "application/json; charset=utf-8");
  }
  w->Send(l->Head());
  // The reply's body is written after the handler returns.
  rt::Spawn(StreamListing(l, w), "event-log listing");
}

}  // namespace

web::HandlerFunc GetLogsHandler(std::shared_ptr<LogManager> logs, size_t batch_rows) {
  return [logs, batch_rows](web::Context& c) { return ServeLogs(logs, batch_rows, c); };
}

}  // namespace chronel
