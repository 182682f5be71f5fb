// The SQLite layer of our stores: one connection object that owns its handle
// and a small cache of prepared statements, one use of a statement that binds,
// steps and reads columns, a checked exec, and one open function that gives
// every store the same file mode and the same pragmas.
//
//   std::unique_ptr<sqlite::DB> db;
//   if (auto err = sqlite::Open("tessel.db", {}, &db)) return err;
//   sqlite::Use u;
//   if (auto err = db->Query("SELECT `val` FROM `configs` WHERE `key` = ?", &u)) return err;
//   u.BindText(1, key);
//   if (u.Step() == SQLITE_ROW) value = u.ColumnText(0);
//
// Only store implementations include this header; store headers stay free
// of SQLite.
#pragma once

#include "pkg/errors/errors.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sqlite {

struct OpenOptions {
  // Read-only: the file must exist; no pragma is set (the writer set them).
  bool read_only = false;
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
  // Pages the connection keeps in memory, in KiB. SQLite's own default
  // (2 MiB) fills up as a log table grows and is never given back; the
  // daemon's tables are appended to or read by index, and a few hundred
  // KiB hold the pages those touch.
  int cache_kib = 512;
};

// Where Open failed, so that each store can keep its own wording.
enum class OpenStage {
  kOpen,         // the file could not be opened (missing folder, no rights)
  kJournal,      // PRAGMA journal_mode=WAL (also: the file is no database)
  kSynchronous,  // reading or setting PRAGMA synchronous
};

class DB;

// One use of a prepared statement. A statement borrowed from a connection's
// cache goes back reset and unbound when the use ends, so the next user
// starts clean and no read transaction stays open; a statement of its own is
// finalized. Move-only; the connection must outlive it.
class Use {
 public:
  Use() = default;
  ~Use();
  Use(Use&& other) noexcept;
  Use& operator=(Use&& other) noexcept;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Placeholders count from 1. Texts and blobs are copied.
  void BindText(int index, std::string_view text);
  void BindBlob(int index, std::string_view bytes);
  void BindInt(int index, int64_t value);
  void BindReal(int index, double value);

  // SQLITE_ROW, SQLITE_DONE or an error code (the connection's LastError
  // then says what went wrong).
  int Step();
  // Resets the statement and clears its bindings, to run it again.
  void Reset();

  // Columns count from 0 and are read after Step returned SQLITE_ROW.
  int ColumnType(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::string ColumnText(int index) const;  // NULL reads as ""
  std::string ColumnBlob(int index) const;  // NULL reads as ""
  int64_t ColumnInt(int index) const;
  double ColumnReal(int index) const;
  const char* ColumnName(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class DB;
  // A cached statement and whether a use holds it.
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  Use(sqlite3_stmt* stmt, DB* owner, Slot* slot) : stmt_(stmt), owner_(owner), slot_(slot) {}
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  DB* owner_ = nullptr;  // set for a statement borrowed from owner_'s cache
  Slot* slot_ = nullptr;
};

// One connection. Safe to use from many threads when opened with the default
// (serialized) options: the cache hands a statement to one user at a time.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs one or more statements that take no parameters. Every failure is
  // returned (the SQLite message).
  errors::ErrorPtr Exec(const std::string& sql);

  // Sets *out to a use of the statement for `sql`. The statement is prepared
  // once per connection and kept (up to kMaxCached texts); a text beyond
  // that, or one whose statement is in use elsewhere, gets a statement of its
  // own. Returns the preparation's error.
  errors::ErrorPtr Query(const std::string& sql, Use* out);

  // The connection's last error as an error value.
  errors::ErrorPtr LastError() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // Finalizes the cached statements and closes the handle. A close that
  // fails (an unfinalized statement elsewhere) is returned, and the handle
  // is released once whatever holds it lets go. Idempotent.
  // REQUIRES: no Use of this connection is alive.
  errors::ErrorPtr Close();

  sqlite3* get() const { return db_; }

  static constexpr size_t kMaxCached = 32;

 private:
  friend class Use;
  friend errors::ErrorPtr Open(const std::string&, const OpenOptions&, std::unique_ptr<DB>*, OpenStage*);
  explicit DB(sqlite3* db) : db_(db) {}
  void Return(Use::Slot* slot);

  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<std::string, Use::Slot> cache_;  // guarded by mu_
};

// Opens the database at `path`, creating it when missing unless read-only.
// A file of ours holds secrets or activity: it is created 0600 whatever the
// umask, and an existing file (and its -wal/-shm side files) wider than that
// is narrowed to its owner; SQLite gives the side files it creates the mode
// of the main file. Then, in this order: the busy time-out, write-ahead
// logging, and `PRAGMA synchronous` read and set to NORMAL when it is not
// (with WAL it costs almost nothing, and a power cut cannot corrupt the
// file). Paths ":memory:" and "" (a temporary database) touch no file.
// Returns the error (the SQLite message) and, when `stage` is set, where it
// happened; *out is set only on success.
errors::ErrorPtr Open(const std::string& path, const OpenOptions& options, std::unique_ptr<DB>* out,
                      OpenStage* stage = nullptr);

}  // namespace sqlite
