/*
 * Runs the connection wrapper against real SQLite databases, on disk in throwaway directories or
 * in memory. MustOpen turns a failed open into an exception, and One folds a query's failure into
 * the text it returns, so most checks are plain string comparisons. Locals are declared in the
 * order directory, connection, statement, because destruction runs backwards: a statement goes
 * back before its connection closes, and the connection closes before its directory is deleted.
 */
#include "pkg/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace sqlite {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is only known, and only copied, after the
    // call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The umask belongs to the whole process; the destructor puts it back even when an ASSERT leaves
// the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;  // missing: never a wanted mode
  // The mask drops the file type bits, so a result never exceeds 0777 and cannot equal the 07777
  // above.
  return st.st_mode & 0777;
}

std::unique_ptr<DB> MustOpen(const std::string& path, OpenOptions o = {}) {
  std::unique_ptr<DB> db;
  errors::ErrorPtr err = Open(path, o, &db);
  // ASSERT macros need a void function; gtest reports the exception as a failure of the test.
  if (err) throw std::runtime_error("open " + path + ": " + err->Message());
  return db;
}

// The first column of the first row, as text.
std::string One(DB& db, const std::string& sql) {
  Use u;
  if (auto err = db.Query(sql, &u)) return "error: " + err->Message();
  return u.Step() == SQLITE_ROW ? u.ColumnText(0) : "no row";
}

TEST(Open, FilesAreOwnerOnlyWhateverTheUmask) {
  // SQLite by default creates files as 0644. Mask 077 alone would turn that into 0600, while 022
  // and 0 leave it 0644, so those two show that Open narrows the mode itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    UmaskGuard guard(mask);
    TempDir dir;
    std::string path = dir.File("store.db");
    auto db = MustOpen(path);
    // The write brings the -wal and -shm files into being; the connection stays open because the
    // last close normally deletes them.
    ASSERT_EQ(db->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"), nullptr);
    EXPECT_EQ(Mode(path), 0600u) << "umask " << mask;
    EXPECT_EQ(Mode(path + "-wal"), 0600u) << "umask " << mask;
    EXPECT_EQ(Mode(path + "-shm"), 0600u) << "umask " << mask;
  }
}

TEST(Open, AWiderFileOfAnEarlierRunIsNarrowed) {
  UmaskGuard guard(022);
  TempDir dir;
  std::string path = dir.File("older.db");
  {
    // The inner scope closes this connection, so the chmod below meets a file nobody has open.
    auto db = MustOpen(path);
    ASSERT_EQ(db->Exec("CREATE TABLE t (x)"), nullptr);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto db = MustOpen(path);
  ASSERT_EQ(db->Exec("INSERT INTO t VALUES (1)"), nullptr);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path + "-wal"), 0600u);
  // A count of 1 also shows that the old file was kept: in a fresh one the INSERT would have found
  // no table.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM t"), "1");
}

TEST(Open, WriteAheadLogAndNormalSync) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal");
  // SQLite reports synchronous as a number: 0 is off, 1 normal, 2 full.
  EXPECT_EQ(One(*db, "PRAGMA synchronous"), "1");
  // A reader sees the writer's mode and sets nothing itself.
  auto reader = MustOpen(dir.File("a.db"), {.read_only = true});
  EXPECT_EQ(One(*reader, "PRAGMA journal_mode"), "wal");
  EXPECT_NE(reader->Exec("CREATE TABLE t (x)"), nullptr);
}

// Every connection, readers too, keeps a bounded page cache; 0 leaves
// SQLite's own.
TEST(Open, PageCacheIsBounded) {
  TempDir dir;
  // A negative cache_size is in KiB, a positive one in pages, so cache_kib = 64 reads back as -64.
  // This first open also creates the file that the read-only open needs.
  EXPECT_EQ(One(*MustOpen(dir.File("a.db")), "PRAGMA cache_size"), "-512");
  EXPECT_EQ(One(*MustOpen(dir.File("a.db"), {.read_only = true}), "PRAGMA cache_size"), "-512");
  EXPECT_EQ(One(*MustOpen(dir.File("a.db"), {.cache_kib = 64}), "PRAGMA cache_size"), "-64");
  EXPECT_EQ(One(*MustOpen(dir.File("a.db"), {.cache_kib = 0}), "PRAGMA cache_size"), "-2000");
}

TEST(Open, Failures) {
  TempDir dir;
  std::string junk = dir.File("junk.db");
  // The temporary stream is flushed and closed at the end of the statement, before Open reads the
  // file.
  std::ofstream(junk) << std::string(8192, 'x');
  struct Case {
    std::string path;
    OpenOptions options;
    OpenStage stage;
    std::string message;
  };
  // SQLite does not read a file's header on opening it, so the junk file fails only at the journal
  // step.
  const Case cases[] = {
      {dir.File("missing/folder/a.db"), {}, OpenStage::kOpen, "unable to open database file"},
      {dir.File("absent.db"), {.read_only = true}, OpenStage::kOpen, "unable to open database file"},
      {junk, {}, OpenStage::kJournal, "file is not a database"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DB> db;
    // Starts as a stage no case expects, so an Open that left it unset would fail the comparison.
    OpenStage stage = OpenStage::kSynchronous;
    errors::ErrorPtr err = Open(c.path, c.options, &db, &stage);
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_EQ(err->Message(), c.message) << c.path;
    EXPECT_EQ(stage, c.stage) << c.path;
    EXPECT_EQ(db, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent.db")));
}

TEST(Exec, EveryFailureIsReturned) {
  auto db = MustOpen(":memory:");
  ASSERT_EQ(db->Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"), nullptr);
  ASSERT_EQ(db->Exec("INSERT INTO t VALUES ('a')"), nullptr);
  struct Case {
    std::string sql;
    std::string message;
  };
  // The cases share one table and run in order: the second collides with the 'a' inserted above.
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"INSERT INTO t VALUES ('a')", "UNIQUE constraint failed: t.k"},
      {"INSERT INTO missing VALUES (1)", "no such table: missing"},
      // The first statement ran; the failure of the second still counts.
      {"INSERT INTO t VALUES ('b'); INSERT INTO t VALUES ('b')", "UNIQUE constraint failed: t.k"},
  };
  for (const Case& c : cases) {
    errors::ErrorPtr err = db->Exec(c.sql);
    ASSERT_NE(err, nullptr) << c.sql;
    EXPECT_EQ(err->Message(), c.message);
  }
  // An unknown column is found while the statement is compiled, so Query fails before any Step.
  Use u;
  errors::ErrorPtr err = db->Query("SELECT nope FROM t", &u);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "no such column: nope");
}

TEST(Use, BindsAndReadsEveryType) {
  auto db = MustOpen(":memory:");
  // Columns without a declared type convert nothing, so each value keeps the type it was bound
  // with.
  ASSERT_EQ(db->Exec("CREATE TABLE v (t, b, i, r, n)"), nullptr);
  // The explicit length of 5 carries the text past its NUL byte: a, NUL, b and a two-byte UTF-8
  // character.
  const std::string text("a\0b\xc3\xa9", 5);
  const std::string blob("\x00\xff\x01", 3);
  const int64_t big = std::numeric_limits<int64_t>::min();
  {
    Use ins;
    ASSERT_EQ(db->Query("INSERT INTO v VALUES (?,?,?,?,?)", &ins), nullptr);
    ins.BindText(1, text);
    ins.BindBlob(2, blob);
    ins.BindInt(3, big);
    ins.BindReal(4, 2.5);
    // Parameter 5 was left unbound, which SQLite stores as NULL. Parameters count from 1, columns
    // from 0.
    ASSERT_EQ(ins.Step(), SQLITE_DONE);
    EXPECT_EQ(db->Changes(), 1);
  }
  Use q;
  ASSERT_EQ(db->Query("SELECT t, b, i, r, n FROM v", &q), nullptr);
  ASSERT_EQ(q.Step(), SQLITE_ROW);
  EXPECT_EQ(q.ColumnType(0), SQLITE_TEXT);
  EXPECT_EQ(q.ColumnText(0), text);
  EXPECT_EQ(q.ColumnType(1), SQLITE_BLOB);
  EXPECT_EQ(q.ColumnBlob(1), blob);
  EXPECT_EQ(q.ColumnInt(2), big);
  EXPECT_EQ(q.ColumnReal(3), 2.5);
  // Only the type tells NULL from an empty value; it is asked first because SQLite leaves it
  // undefined after a conversion.
  EXPECT_EQ(q.ColumnType(4), SQLITE_NULL);
  EXPECT_EQ(q.ColumnText(4), "");
  EXPECT_EQ(q.ColumnBlob(4), "");
  EXPECT_STREQ(q.ColumnName(2), "i");
  EXPECT_EQ(q.Step(), SQLITE_DONE);
}

TEST(Query, StatementsArePreparedOncePerConnection) {
  auto db = MustOpen(":memory:");
  const std::string sql = "SELECT ?";
  sqlite3_stmt* first = nullptr;
  {
    Use u;
    ASSERT_EQ(db->Query(sql, &u), nullptr);
    first = u.get();
    u.BindInt(1, 7);
    ASSERT_EQ(u.Step(), SQLITE_ROW);
    // In use: a second user gets a statement of its own.
    Use other;
    ASSERT_EQ(db->Query(sql, &other), nullptr);
    EXPECT_NE(other.get(), first);
    ASSERT_EQ(other.Step(), SQLITE_ROW);
    // NULL rather than 7: the binding on the first statement does not reach this one.
    EXPECT_EQ(other.ColumnType(0), SQLITE_NULL);
  }
  // Back in the cache, reset and unbound.
  Use again;
  ASSERT_EQ(db->Query(sql, &again), nullptr);
  EXPECT_EQ(again.get(), first);
  ASSERT_EQ(again.Step(), SQLITE_ROW);
  EXPECT_EQ(again.ColumnType(0), SQLITE_NULL);
}

TEST(Query, TextsBeyondTheCacheStillRun) {
  auto db = MustOpen(":memory:");
  for (size_t i = 0; i < DB::kMaxCached + 8; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(One(*db, "SELECT " + n), n);
    // The second run repeats the text, whether or not the first left its statement in the cache.
    EXPECT_EQ(One(*db, "SELECT " + n), n);
  }
}

TEST(Close, ReportsOnceAndRefusesLaterUse) {
  auto db = MustOpen(":memory:");
  // Runs a statement before closing: sqlite3_close answers SQLITE_BUSY while a prepared one is not
  // finalized.
  EXPECT_EQ(One(*db, "SELECT 1"), "1");
  EXPECT_EQ(db->Close(), nullptr);
  EXPECT_EQ(db->Close(), nullptr);
  Use u;
  errors::ErrorPtr err = db->Query("SELECT 1", &u);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "database is closed");
  ASSERT_NE(db->Exec("SELECT 1"), nullptr);
}

}  // namespace
}  // namespace sqlite
