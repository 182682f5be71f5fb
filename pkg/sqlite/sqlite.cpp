#include "pkg/sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace sqlite {
namespace {

// Without a handle there is no connection to ask, so the text comes from the result code alone.
errors::ErrorPtr MessageOf(sqlite3* db, int rc) {
  return errors::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Drops group and other access from an existing file: files of earlier
// versions may have been created wider.
void Restrict(const std::string& path) {
  struct stat st {};
  // A file at 0644 has 0044 in common with the mask and becomes 0600; one already at 0600 is left
  // alone. A missing file fails stat and is skipped.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

// Creates the database file at 0600 before SQLite sees it (open's mode is
// only ever narrowed by the umask), so that the side files SQLite derives
// from it are owner-only too.
void PrepareFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  Restrict(path);
  Restrict(path + "-wal");
  Restrict(path + "-shm");
}

bool TouchesNoFile(const std::string& path) { return path.empty() || path == ":memory:"; }

}  // namespace

// ---- Use

Use::~Use() { Release(); }

// Emptying the source leaves one object responsible for the statement, so it is returned or
// finalized once.
Use::Use(Use&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Use& Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void Use::Release() {
  if (!stmt_) return;
  if (owner_) {
    // The reset comes before Return: once the slot is no longer busy, another thread may take the
    // statement.
    Reset();
    owner_->Return(slot_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  owner_ = nullptr;
  slot_ = nullptr;
}

void Use::BindText(int index, std::string_view text) {
  // A view whose data() is null binds NULL, not an empty text.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Use::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void Use::BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Use::BindReal(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

int Use::Step() { return sqlite3_step(stmt_); }

void Use::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Use::ColumnType(int index) const { return sqlite3_column_type(stmt_, index); }

std::string Use::ColumnText(int index) const {
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  // The size is asked after the text, since sqlite3_column_text may convert the value and change
  // its length. Passing it keeps embedded zero bytes.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, index)))
           : std::string();
}

std::string Use::ColumnBlob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, index)))
           : std::string();
}

int64_t Use::ColumnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

double Use::ColumnReal(int index) const { return sqlite3_column_double(stmt_, index); }

const char* Use::ColumnName(int index) const { return sqlite3_column_name(stmt_, index); }

// ---- DB

DB::~DB() { (void)Close(); }  // nobody to tell of a failure now

errors::ErrorPtr DB::Exec(const std::string& sql) {
  if (!db_) return errors::New("database is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return nullptr;
  errors::ErrorPtr err = errors::New(msg ? msg : sqlite3_errmsg(db_));
  sqlite3_free(msg);
  return err;
}

// Whatever *out held is released before the lock is taken: giving a borrowed statement back locks
// mu_ in Return, and this thread would otherwise wait for itself.
errors::ErrorPtr DB::Query(const std::string& sql, Use* out) {
  *out = Use();
  if (!db_) return errors::New("database is closed");
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      *out = Use(it->second.stmt, this, &it->second);
      return nullptr;
    }
    // A text whose statement is busy is not cached twice; it falls through to a private statement,
    // as does a 33rd text once 32 are cached.
    if (it == cache_.end() && cache_.size() < kMaxCached) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                  nullptr);
      if (rc != SQLITE_OK || s == nullptr) {
        // SQLITE_OK with no statement means the text held only blanks or comments.
        sqlite3_finalize(s);
        return rc == SQLITE_OK ? errors::New("empty statement") : MessageOf(db_, rc);
      }
      // The Use keeps a pointer to this slot. Growing an unordered_map does not move its elements,
      // so the pointer holds until Close clears the cache.
      Use::Slot& slot = cache_[sql];
      slot.stmt = s;
      slot.busy = true;
      *out = Use(s, this, &slot);
      return nullptr;
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK || s == nullptr) {
    sqlite3_finalize(s);
    return rc == SQLITE_OK ? errors::New("empty statement") : MessageOf(db_, rc);
  }
  *out = Use(s, nullptr, nullptr);
  return nullptr;
}

void DB::Return(Use::Slot* slot) {
  std::lock_guard lock(mu_);
  slot->busy = false;
}

errors::ErrorPtr DB::LastError() const {
  if (!db_) return errors::New("database is closed");
  return errors::New(sqlite3_errmsg(db_));
}

int64_t DB::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

errors::ErrorPtr DB::Close() {
  if (!db_) return nullptr;
  {
    std::lock_guard lock(mu_);
    // Cached statements go first, because sqlite3_close refuses while one is unfinalized.
    for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
    cache_.clear();
  }
  errors::ErrorPtr err;
  if (sqlite3_close(db_) != SQLITE_OK) {
    // Read the message before sqlite3_close_v2, which may free the handle.
    err = errors::New(sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return err;
}

// ---- Open

errors::ErrorPtr Open(const std::string& path, const OpenOptions& options, std::unique_ptr<DB>* out,
                      OpenStage* stage) {
  auto fail = [&](OpenStage where, errors::ErrorPtr err) {
    if (stage) *stage = where;
    return err;
  };
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (!TouchesNoFile(path)) PrepareFile(path);
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    errors::ErrorPtr err = MessageOf(handle, rc);
    // A failed open can still yield a handle, which must be closed after its message is read.
    sqlite3_close_v2(handle);
    return fail(OpenStage::kOpen, err);
  }
  // From here an early return closes the handle through DB's destructor.
  std::unique_ptr<DB> db(new DB(handle));
  sqlite3_busy_timeout(handle, options.busy_timeout_ms);
  if (!options.read_only) {
    if (auto err = db->Exec("PRAGMA journal_mode=WAL;")) return fail(OpenStage::kJournal, err);
    int level = -1;
    {
      Use sync;
      if (auto err = db->Query("PRAGMA synchronous;", &sync)) return fail(OpenStage::kSynchronous, err);
      int step = sync.Step();
      if (step == SQLITE_ROW) {
        level = static_cast<int>(sync.ColumnInt(0));
      } else if (step != SQLITE_DONE) {
        return fail(OpenStage::kSynchronous, db->LastError());
      }
    }
    // 1 is NORMAL; a connection reporting 2 (FULL) is changed.
    if (level != 1) {
      if (auto err = db->Exec("PRAGMA synchronous=NORMAL;")) return fail(OpenStage::kSynchronous, err);
    }
  }
  // Only a file that is no database refuses this (a writer has already
  // failed above on it); a reader learns of it on its first statement, as
  // before.
  if (options.cache_kib > 0) (void)db->Exec("PRAGMA cache_size=-" + std::to_string(options.cache_kib) + ";");
  *out = std::move(db);
  return nullptr;
}

}  // namespace sqlite
