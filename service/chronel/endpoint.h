// GET /api/v1/logs: a page of the event log as JSON, or the filtered log (at
// most kMaxExportRows events) as a CSV download.
//
// Query parameters (a key given several times yields a list for the list
// keys; a given list replaces the default):
//   limit (100; negative: no limit), offset (0),
//   order ("created_at desc"; a column, optionally " asc" or " desc"),
//   severities (error, warning, info), categories (none),
//   since (RFC 3339), keyword (content contains it, SQL LIKE),
//   download (false), timezoneShift (seconds east of UTC, 0; within a day).
// An empty value counts as 0 / false / no time / the default order. A value
// that cannot be read raises errors::HttpError 400 with code 400 and the
// message "invalid query params: <reason>". A failing read of the log
// raises errors::ErrInternalServer.
//
// JSON reply: {"data":[events],"count":n,"offset":o,"limit":l,"total":t}.
// CSV reply: text/csv, attachment "tessel-YYYY-MM-DDThhmmss.csv" (now in the
// shifted zone), header line "Severity,Time,User,From,Category,Origin,Content",
// one line per event, times in the shifted zone without fraction.
//
// The handler raises: mount it behind middleware::Recovery(), and behind
// auth::Authenicate() and auth::IsAdmin() on the /api/v1 group:
//   v1.Handle("GET", "/logs", {auth::Authenicate(), auth::IsAdmin(), chronel::GetLogsHandler()});
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/errors/errors.h"
#include "pkg/web/web.h"
#include "service/chronel/manager.h"
#include "service/chronel/repo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chronel {

inline constexpr int64_t kMaxExportRows = 100000;

// Events read from the store at a time while a reply streams.
inline constexpr size_t kListingBatchRows = 500;

// The listing handler over `logs`; null: the process-wide GetLogManager(),
// looked up at request time. Both replies stream (chunked): the events go
// out as they are read, `batch_rows` at a time, a batch read only once the
// client has taken most of the one before, and a client that goes away
// ends the reading. A listing that fails before its first events are sent
// raises as above; one that fails later ends the reply incomplete (the
// connection closes without the end of the body).
web::HandlerFunc GetLogsHandler(std::shared_ptr<LogManager> logs = nullptr, size_t batch_rows = kListingBatchRows);

// --- building blocks, exposed for tests

struct LogsQuery {
  int64_t limit = 100;
  int64_t offset = 0;
  std::string order = "created_at desc";
  std::vector<std::string> severities = {"error", "warning", "info"};
  std::vector<std::string> categories;
  Time since{};  // the epoch stands for "no bound"
  std::string keyword;
  bool download = false;
  int64_t timezoneShift = 0;
};

// Reads the query over the defaults. On failure returns false and sets
// *reason.
bool ParseLogsQuery(const web::Values& query, LogsQuery* out, std::string* reason);

// "tessel-2025-10-17T032139.csv" for `now` in the zone `shift` seconds east
// of UTC.
std::string ExportFileName(Time now, int64_t shift);

// The CSV line of one event (with its line feed).
std::string ExportLine(const Log& event, int64_t shift);

}  // namespace chronel
