#include "service/chronel/endpoint.h"

#include "pkg/log/log.h"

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
    auto t = encoding::ParseRFC3339(*v);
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

web::HandlerFunc GetLogsHandler(std::shared_ptr<LogManager> logs) {
  // The listing reads the event-log database: on the worker pool.
  return web::Blocking([logs](web::Context& c) {
    LogsQuery q;
    std::string reason;
    if (!ParseLogsQuery(c.req().Query(), &q, &reason)) {
      throw errors::HttpError(400, 400, "invalid query params: " + reason);
    }
    ListLogOption opt;
    opt.limit = q.download ? kMaxExportRows : q.limit;
    opt.offset = q.offset;
    opt.order = q.order;
    opt.severities = q.severities;
    opt.categories = q.categories;
    opt.since = q.since;
    opt.content = q.keyword;
    std::shared_ptr<LogManager> m = logs ? logs : GetManager();
    ListResult r = m->ListLogs(opt);
    if (r.err) {
      if (q.download) {
        ApiLog().With("error", r.err->Message()).Warn("logd failed to find the logs from db");
      } else {
        ApiLog().With("error", r.err->Message()).Error("failed to list the logs");
      }
      throw errors::ErrInternalServer;
    }

    if (!q.download) {
      nlohmann::ordered_json data = nlohmann::ordered_json::array();
      for (const Log& e : r.logs) data.push_back(EventJSON(e));
      nlohmann::ordered_json body;
      body["data"] = std::move(data);
      body["count"] = r.logs.size();
      body["offset"] = q.offset;
      body["limit"] = q.limit;
      body["total"] = r.total;
      c.JSON(200, body);
      return;
    }

    std::string csv = encoding::CSVRecord({"Severity", "Time", "User", "From", "Category", "Origin", "Content"});
    for (const Log& e : r.logs) csv += ExportLine(e, q.timezoneShift);
    c.Header("Content-Disposition",
             "attachment; filename=\"" + ExportFileName(std::chrono::system_clock::now(), q.timezoneShift) + "\"");
    c.Data(200, "text/csv", std::move(csv));
  });
}

}  // namespace chronel
