// Helpers shared by the event-log tests: direct reads of the database file,
// so tests see what is really stored.
#pragma once

#include "tests/support/scratch.h"

#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace chronel::testing {

using TempDir = support::ScratchDir;

// A separate connection on the file; rows come back as texts (NULL as "").
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
    // Gives another connection up to 10 seconds to finish its write; without it a locked database
    // would fail the statement at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      // Copied first, because the text is gone after sqlite3_free and the exception still needs
      // it.
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(sql + ": " + m);
    }
  }

  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& binds = {}) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < binds.size(); ++i) {
      // SQLite numbers parameters from 1, so binds[0] goes to the first placeholder.
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(s, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        auto* t = sqlite3_column_text(s, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    // Read before sqlite3_finalize and thrown after it, so the statement is released on the error
    // path too. Rows gathered before a failed step are dropped with the exception.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    if (!err.empty()) throw std::runtime_error(sql + ": " + err);
    return rows;
  }

  // `where` is pasted in as it stands, so it must bring its own WHERE keyword. count(*) yields one
  // row even for an empty table, which is why [0][0] exists.
  long long Count(const std::string& where = "") {
    return std::stoll(Query("SELECT count(*) FROM logs " + where)[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace chronel::testing
