// The event-log store: one SQLite file ("tessel-log.db") holding the table
// `logs`, one row per event, with a built-in retention of about 100000 rows.
//
// Row layout (fixed; the diagnostic report ships the file as it is):
//   logs(created_at datetime, severity text, category text, origin text,
//        user text, user_origin text, content text, log_type integer)
// No key; one index on created_at (for the retention and the default
// listing order; files of earlier runs get it when opened). Rows that share
// a sort key list in insertion order. created_at is UTC text such as
// "2025-10-17 03:21:39.5+00:00"; one form for every row, so comparing and
// ordering the texts orders the times.
#pragma once

#include "pkg/encoding/encoding.h"
#include "pkg/errors/errors.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chronel {

using Time = encoding::Time;

// One event.
struct Log {
  Time created_at{};
  std::string severity;     // "info", "warning", "error" or "notice"
  std::string category;     // "system", "security", "mcp"
  std::string origin;       // who recorded it: "system", "settings", "mcp", ...
  std::string user;
  std::string user_origin;  // client address of the acting user
  std::string content;
  int64_t log_type = 0;     // NAS notification message id, 0 when none
};

// Filter and page of a listing. Empty lists, a zero `since` and an empty
// `content` filter nothing.
struct ListLogOption {
  int64_t limit = -1;   // negative: no limit
  int64_t offset = 0;   // 0 or less: skip none
  // "<column>[ asc|desc]" (direction in any case), the column one of the
  // eight above; "" lists in storage order. See ParseOrder.
  std::string order{};
  std::vector<std::string> severities{};
  std::vector<std::string> categories{};
  Time since{};
  // Matched with SQL LIKE "%content%": '%' and '_' act as wildcards and ASCII
  // letters match in any case.
  std::string content{};
};

struct ListResult {
  std::vector<Log> logs;  // the page; empty on an error
  int64_t total = 0;      // rows matching the filter (0 when counting failed)
  errors::ErrorPtr err;
};

// The eight columns, in table order.
const std::vector<std::string>& Columns();

// Checks an order text against the fixed list of columns and directions and
// returns the SQL text to use for it (built from our own constants, never
// from the input). Empty text -> "" (no order). Anything else -> an error.
struct OrderClause {
  std::string sql;
  errors::ErrorPtr err;
};
OrderClause ParseOrder(std::string_view order);

// A listing read a batch at a time, for replies that stream. The total and
// the rows come from one snapshot of the store, and events are recorded
// meanwhile. One user at a time, from any thread.
class LogCursor {
 public:
  virtual ~LogCursor() = default;
  // Rows matching the filter (the `total` of ListLogs).
  virtual int64_t Total() const = 0;
  // Appends up to `max` further events of the page to *out; none once the
  // page is read. After an error the cursor is of no further use.
  virtual errors::ErrorPtr Next(size_t max, std::vector<Log>* out) = 0;
};

class LogRepository {
 public:
  virtual ~LogRepository() = default;
  // Stores one event (its time converted to UTC). Every 100th insertion of
  // this store (the first included) starts a trim of the table to the
  // newest 100000 rows on the worker pool; the caller does not wait for it.
  // Returns the insertion's error.
  virtual errors::ErrorPtr AddLog(const Log& event) = 0;
  // One page of the matching events and the number of all matching events.
  // An invalid order is an error and lists nothing.
  virtual ListResult ListLogs(const ListLogOption& options) const = 0;
  // The same page as a cursor; nullptr and *err set when it cannot be
  // read (an invalid order too). This one reads the page with ListLogs.
  virtual std::unique_ptr<LogCursor> OpenListing(const ListLogOption& options, errors::ErrorPtr* err) const;
  // Returns once no trim started by AddLog runs or waits to run.
  virtual void WaitRetention() {}
};

// The number of rows the retention keeps.
inline constexpr int64_t kRetainedRows = 100000;

// Opens (creating when missing, mode 0600 with its side files) the event-log
// database at `path`, switches it to write-ahead logging with
// synchronous=NORMAL, and makes the table.
// Returns the store, or nullptr with *err set when the file cannot be opened
// or the table cannot be created.
std::unique_ptr<LogRepository> OpenRepo(const std::string& path, errors::ErrorPtr* err);

// The daemon's store: OpenRepo("tessel-log.db") relative to the working
// directory; a failure ends the process ("failed to connect agentgemel
// database").
std::unique_ptr<LogRepository> NewRepo(const std::string& path = "tessel-log.db");

}  // namespace chronel
