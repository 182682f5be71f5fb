/*
 * Tests the store from two sides: through the Repo interface, and through a second, plain SQLite
 * connection that looks at the file itself. The RepoTest cases start with an empty store in a
 * folder of their own, while the RepoFileTest cases prepare or reopen files to check older
 * layouts, defaults, file modes and unusable input. Credentials come from two builders, and the
 * tests then change single fields. The JSON form is checked at the end without a database.
 */
#include "service/tessel/repo/repo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/encoding/encoding.h"

namespace repo {
namespace {

namespace fs = std::filesystem;
using tesselmodels::StringSlice;
using tesselmodels::Time;

// At(1760671299, 500000000) is 2025-10-17 03:21:39.5 UTC, the creation time that the builders
// below use.
Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(std::chrono::seconds(unix_seconds)) + std::chrono::nanoseconds(nanos);
}

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a string it can write to.
    std::string tmpl = (fs::temp_directory_path() / "tessel-repo-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Raw access to the file, as an operator's sqlite3 would see it.
class RawDB {
 public:
  // A missing file is created by sqlite3_open, which lets a test lay out an older database before
  // the store opens it.
  explicit RawDB(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDB() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    // ASSERT_EQ returns from this helper only: the calling test is marked as failed but runs on.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  }
  // Every value as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    // s stays null when the statement cannot be prepared; the loop is then skipped and the result
    // is empty.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // Asked before the value is read, since reading it in another form may convert it.
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          row.push_back("NULL");
        } else {
          // SQLite hands out a number as its text here, so the integer 1 arrives as "1" and
          // compares with the expected strings. A zero-length BLOB gives a null pointer, hence the
          // fallback to "". The byte count is taken after this call because the conversion can
          // change it.
          auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
          row.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

// Prints the store's own message when opening fails and still returns the null pointer, which
// SetUp then asserts on.
std::unique_ptr<Repo> Open(const std::string& path) {
  errors::ErrorPtr err;
  auto r = OpenRepo(path, &err);
  EXPECT_TRUE(r) << (err ? err->Message() : "");
  return r;
}

// Leaves the secret empty, so the tests can try an empty key against a row that would match it.
// The half second in CreatedAt shows whether a fraction survives storage.
Certificate CertCredential(const std::string& name, const std::string& user) {
  Certificate c;
  c.Name = name;
  c.Type = "certificate";
  c.CreatedAt = At(1760671299, 500000000);
  c.ExpiredAt = At(1792207299);
  c.Description = "desc of " + name;
  c.Username = user;
  c.Permissions = StringSlice{"files"};
  c.IsEnabled = true;
  return c;
}

// Differs from a certificate credential by its type, its secret and a zero ExpiredAt, which puts
// the zero time into the stored rows as well.
Certificate SecretCredential(const std::string& name, const std::string& user, const std::string& secret) {
  Certificate c = CertCredential(name, user);
  c.Type = "secret";
  c.Secret = secret;
  c.ExpiredAt = tesselmodels::kZeroTime;
  return c;
}

// A missing file gives -1, which equals no permission value, so an absent side file fails the mode
// check instead of passing it.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("tessel.db");
    repo_ = Open(path_);
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // repo_ without checking it.
    ASSERT_TRUE(repo_);
  }
  // The order of the members matters: they are destroyed in reverse, so repo_ closes the file
  // before dir_ removes the folder.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Repo> repo_;
};

TEST_F(RepoTest, TablesHaveTheStoredLayout) {
  RawDB raw(path_);
  // Newer SQLite reports the standard type names in capitals.
  EXPECT_EQ(raw.Query("SELECT name, lower(type), pk FROM pragma_table_info('configs')"),
            (Rows{{"key", "text", "1"}, {"val", "text", "0"}}));
  // pk is the column's place in the primary key counted from 1, and 0 for a column outside it.
  EXPECT_EQ(raw.Query("SELECT name, lower(type), pk FROM pragma_table_info('certificates')"),
            (Rows{{"name", "text", "1"},
                  {"type", "text", "0"},
                  {"secret", "text", "0"},
                  {"created_at", "datetime", "0"},
                  {"expired_at", "datetime", "0"},
                  {"description", "text", "0"},
                  {"username", "text", "0"},
                  {"permissions", "text", "0"},
                  {"last_used_at", "datetime", "0"},
                  {"is_enabled", "numeric", "0"}}));
  // The WAL mode is recorded in the file, so this connection sees it without having asked for it.
  EXPECT_EQ(raw.Query("PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST_F(RepoTest, RowsAreStoredInTheFileFormat) {
  // The three rows cover a filled, an empty and an absent list, and times with one fraction digit,
  // with nine and with none.
  Certificate cert = CertCredential("client-alice-1760671299", "alice");
  cert.Permissions = StringSlice{"files", "write"};
  Certificate secret = SecretCredential("client-bob-1760671300", "bob", std::string(64, 'k'));
  secret.Permissions = StringSlice(std::vector<std::string>{});  // empty, not absent
  secret.IsEnabled = false;
  Certificate none = SecretCredential("client-carol-1", "carol", "x");
  none.Permissions = StringSlice();  // absent
  none.LastUsedAt = At(1760671299, 123456789);
  for (const auto& c : {cert, secret, none}) ASSERT_EQ(repo_->CreateCertificate(c), nullptr) << c.Name;

  RawDB raw(path_);
  // typeof gives the storage class of the value, not the declared type: permissions must be a blob
  // in a column declared text. Ordering by rowid returns the rows as they were inserted.
  EXPECT_EQ(raw.Query("SELECT name, type, secret, created_at, expired_at, description, username, "
                      "typeof(permissions), permissions, last_used_at, typeof(is_enabled), is_enabled "
                      "FROM certificates ORDER BY rowid"),
            (Rows{{"client-alice-1760671299", "certificate", "", "2025-10-17 03:21:39.5+00:00",
                   "2026-10-17 03:21:39+00:00", "desc of client-alice-1760671299", "alice", "blob",
                   R"(["files","write"])", "0001-01-01 00:00:00+00:00", "integer", "1"},
                  {"client-bob-1760671300", "secret", std::string(64, 'k'), "2025-10-17 03:21:39.5+00:00",
                   "0001-01-01 00:00:00+00:00", "desc of client-bob-1760671300", "bob", "blob", "[]",
                   "0001-01-01 00:00:00+00:00", "integer", "0"},
                  {"client-carol-1", "secret", "x", "2025-10-17 03:21:39.5+00:00", "0001-01-01 00:00:00+00:00",
                   "desc of client-carol-1", "carol", "blob", "null", "2025-10-17 03:21:39.123456789+00:00", "integer",
                   "1"}}));

  // And every field reads back as written.
  for (const auto& c : {cert, secret, none}) {
    Certificate got;
    ASSERT_EQ(repo_->GetCertificate(c.Name, &got), nullptr);
    // Compares the whole credential, so a lost nanosecond or an absent list read back as empty
    // fails here.
    EXPECT_EQ(got, c) << c.Name;
  }
}

TEST_F(RepoTest, CreateFillsCreationTimeAndRefusesDuplicates) {
  Certificate c = SecretCredential("client-dave-1", "dave", "s");
  c.CreatedAt = tesselmodels::kZeroTime;
  // The two clock readings enclose the time that the store fills in. The lower bound holds only
  // because the fraction is stored as well; cut to whole seconds, the value could fall before it.
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(repo_->CreateCertificate(c), nullptr);
  auto after = std::chrono::system_clock::now();
  Certificate got;
  ASSERT_EQ(repo_->GetCertificate(c.Name, &got), nullptr);
  EXPECT_GE(got.CreatedAt, before);
  EXPECT_LE(got.CreatedAt, after);

  // User and secret differ from the first row, so it is the name alone that makes this a
  // duplicate.
  auto err = repo_->CreateCertificate(SecretCredential("client-dave-1", "other", "t"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "duplicate certificate");
  EXPECT_TRUE(errors::Is(err, *ErrDuplicateCertificate));
  ASSERT_EQ(repo_->GetCertificate(c.Name, &got), nullptr);
  EXPECT_EQ(got.Username, "dave");  // the first row is untouched
}

TEST_F(RepoTest, UserPermissionsLookup) {
  Certificate alice = CertCredential("client-alice-1", "alice");  // empty secret
  alice.Permissions = StringSlice{"files", "write"};
  Certificate bob = SecretCredential("client-bob-2", "bob", "bobsecret");
  // Bob is looked up both by name and by secret below, and each way must refuse the key of the
  // other.
  bob.Permissions = StringSlice{"nasstatus"};
  Certificate carol = SecretCredential("client-carol-3", "carol", "carolsecret");
  carol.IsEnabled = false;
  Certificate dan = CertCredential("client-dan-4", "dan");
  dan.IsEnabled = false;
  Certificate eve = SecretCredential("client-eve-5", "eve", "evesecret");
  eve.Permissions = StringSlice();  // absent: no permissions at all
  for (const auto& c : {alice, bob, carol, dan, eve}) ASSERT_EQ(repo_->CreateCertificate(c), nullptr);

  struct Case {
    std::string key;
    bool by_name;
    std::string want_err;   // empty: found
    std::string want_user;  // its description is "desc of " + want_name
    std::string want_name;
    std::map<std::string, bool> want_perms;
  };
  // Near misses are included: "bobsecre" lacks the last letter and "BOBSECRET" differs in case, so
  // a prefix match or a comparison that ignores case would show.
  const Case cases[] = {
      {"client-alice-1", true, "", "alice", "client-alice-1", {{"files", true}, {"write", true}}},
      {"bobsecret", false, "", "bob", "client-bob-2", {{"nasstatus", true}}},
      {"client-bob-2", true, "", "bob", "client-bob-2", {{"nasstatus", true}}},
      {"evesecret", false, "", "eve", "client-eve-5", {}},
      // A header key equal to a certificate's name is never taken as a name.
      {"client-alice-1", false, "certificate not found", "", "", {}},
      // Nor is a certificate's common name taken as a secret.
      {"bobsecret", true, "certificate not found", "", "", {}},
      // Certificate credentials have an empty secret; an empty key must not find them.
      {"", false, "certificate not found", "", "", {}},
      {"", true, "certificate not found", "", "", {}},
      {"carolsecret", false, "certificate not enabled", "", "", {}},
      {"client-carol-3", true, "certificate not enabled", "", "", {}},
      {"client-dan-4", true, "certificate not enabled", "", "", {}},
      {"unknown", true, "certificate not found", "", "", {}},
      {"unknown", false, "certificate not found", "", "", {}},
      {"bobsecre", false, "certificate not found", "", "", {}},
      {"BOBSECRET", false, "certificate not found", "", "", {}},
  };
  for (const auto& c : cases) {
    // Names the key and the kind of lookup in a failure, since all cases share the assertions
    // below.
    SCOPED_TRACE(c.key + (c.by_name ? " by name" : " by secret"));
    auto got = repo_->GetUserPermissions(c.key, c.by_name);
    if (c.want_err.empty()) {
      // The message is built only when the assertion fails, and err is not null then.
      ASSERT_EQ(got.err, nullptr) << got.err->Message();
      EXPECT_EQ(got.user, c.want_user);
      EXPECT_EQ(got.description, "desc of " + c.want_name);
      EXPECT_EQ(got.permissions, c.want_perms);
    } else {
      ASSERT_NE(got.err, nullptr);
      EXPECT_EQ(got.err->Message(), c.want_err);
      // A disabled credential is found in the table, yet neither its user nor its permissions may
      // come back with the error.
      EXPECT_TRUE(got.user.empty());
      EXPECT_TRUE(got.permissions.empty());
    }
  }
}

TEST_F(RepoTest, AHandEditedPermissionsValueFailsItsLookupsAndIsLeftOutOfTheListing) {
  ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-x-1", "x", "xs")), nullptr);
  // This second row stays intact and shows that one bad row does not take the others out of the
  // listing.
  ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-y-2", "y", "ys")), nullptr);
  RawDB raw(path_);
  raw.Exec("UPDATE certificates SET permissions = '[\"files\"]' WHERE name = 'client-x-1'");  // text, not bytes
  // The secret itself still matches; it is the decoding of the list that fails.
  auto got = repo_->GetUserPermissions("xs", false);
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(got.err->Message(), "type assertion to []byte failed");
  EXPECT_TRUE(errors::Is(got.err, *tesselmodels::ErrUnreadableCredential));

  // The row still tells its name, so that it can be deleted.
  Certificate one;
  auto err = repo_->GetCertificate("client-x-1", &one);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "type assertion to []byte failed");
  EXPECT_TRUE(errors::Is(err, *tesselmodels::ErrUnreadableCredential));
  EXPECT_EQ(one.Name, "client-x-1");
  // ReadCertificate sets the text fields before it reaches the list, so they arrive together with
  // the error.
  EXPECT_EQ(one.Description, "desc of client-x-1");

  // The stale entry must be gone afterwards, and the bad row is skipped without failing the call.
  std::vector<Certificate> list{CertCredential("stale", "s")};
  ASSERT_EQ(repo_->ListCertificates(&list), nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "client-y-2");

  // A store failure is no unreadable row.
  EXPECT_FALSE(errors::Is(repo::ErrCertificateNotFound, *tesselmodels::ErrUnreadableCredential));
}

TEST_F(RepoTest, UpdateLastUsedAtStoresWholeSeconds) {
  Certificate alice = CertCredential("client-alice-1", "alice");  // empty secret
  Certificate bob = SecretCredential("client-bob-2", "bob", "bobsecret");
  ASSERT_EQ(repo_->CreateCertificate(alice), nullptr);
  ASSERT_EQ(repo_->CreateCertificate(bob), nullptr);

  // 2025-10-17 12:00:00.900 UTC
  const Time noon = At(1760702400, 900000000);
  // The time is rounded down: 12:00:00.9 is stored as 12:00:00, and the one five seconds later as
  // 12:00:05. Rounding to the nearest second would give 12:00:01 and 12:00:06.
  EXPECT_EQ(repo_->UpdateLastUsedAt("client-alice-1", true, noon), nullptr);
  EXPECT_EQ(repo_->UpdateLastUsedAt("bobsecret", false, noon + std::chrono::seconds(5)), nullptr);
  // None of these may touch a row, and none is an error.
  EXPECT_EQ(repo_->UpdateLastUsedAt("", false, noon + std::chrono::hours(1)), nullptr);
  EXPECT_EQ(repo_->UpdateLastUsedAt("", true, noon + std::chrono::hours(1)), nullptr);
  // Bob's name is passed as a secret here. The attempts without effect use a time one hour later,
  // so a row touched by mistake would show 13:00:00 in the query below.
  EXPECT_EQ(repo_->UpdateLastUsedAt("client-bob-2", false, noon + std::chrono::hours(1)), nullptr);
  EXPECT_EQ(repo_->UpdateLastUsedAt("nobody", true, noon + std::chrono::hours(1)), nullptr);

  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT name, last_used_at FROM certificates ORDER BY name"),
            (Rows{{"client-alice-1", "2025-10-17 12:00:00+00:00"}, {"client-bob-2", "2025-10-17 12:00:05+00:00"}}));
  Certificate got;
  ASSERT_EQ(repo_->GetCertificate("client-alice-1", &got), nullptr);
  EXPECT_EQ(got.LastUsedAt, At(1760702400));
}

TEST_F(RepoTest, ListingStopsAtHundredButEveryCredentialStaysReachable) {
  // 150 rows put 50 beyond the limit of the listing.
  for (int i = 0; i < 150; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-u-" + n, "u" + n, "secret-" + n)), nullptr);
  }
  std::vector<Certificate> list;
  ASSERT_EQ(repo_->ListCertificates(&list), nullptr);
  // The rows returned are 0 to 99, as inserted. Sorted by name, client-u-100 would come right
  // after client-u-10 and the hundredth row would be another one.
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().Name, "client-u-0");  // storage order
  EXPECT_EQ(list.back().Name, "client-u-99");

  // 0 lies inside the listing, 100 is the first credential beyond it and 149 the last one stored.
  for (int i : {0, 100, 149}) {
    std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    EXPECT_EQ(repo_->GetUserPermissions("secret-" + n, false).user, "u" + n);
    EXPECT_EQ(repo_->GetUserPermissions("client-u-" + n, true).user, "u" + n);
    Certificate got;
    ASSERT_EQ(repo_->GetCertificateByDescription("desc of client-u-" + n, "", &got), nullptr);
    EXPECT_EQ(got.Name, "client-u-" + n);
    // The update takes a whole credential, so the change starts from a copy of the row as read and
    // alters one field.
    Certificate change = got;
    change.Description = "renamed " + n;
    ASSERT_EQ(repo_->UpdateCertificate(got.Name, change), nullptr);
    ASSERT_EQ(repo_->DeleteCertificate(got.Name), nullptr);
    // got supplies the name and is the output too; a name that is not found leaves the output
    // untouched.
    EXPECT_EQ(repo_->GetCertificate(got.Name, &got), ErrCertificateNotFound);
  }
  Certificate got;
  EXPECT_EQ(repo_->GetCertificateByDescription("no such description", "", &got), ErrCertificateNotFound);
  EXPECT_EQ(repo_->GetCertificate("", &got), ErrCertificateNotFound);
}

TEST_F(RepoTest, UpdateCertificateChangesOnlyItsThreeColumns) {
  Certificate orig = SecretCredential("client-bob-2", "bob", "bobsecret");
  ASSERT_EQ(repo_->CreateCertificate(orig), nullptr);

  // Each field that the update has to ignore differs from the stored row: name, type, secret,
  // username and the three times. Had one been written, the comparison with want would fail.
  Certificate change = CertCredential("ignored-name", "mallory");
  change.Secret = "ignored";
  change.Type = "certificate";
  change.CreatedAt = At(1);
  change.LastUsedAt = At(2);
  change.Description = "new description";
  change.Permissions = StringSlice{"usergroup", "write"};
  change.IsEnabled = false;
  ASSERT_EQ(repo_->UpdateCertificate("client-bob-2", change), nullptr);

  // The expected row is the original with just the three changed fields, which pins down the rest
  // as unchanged.
  Certificate want = orig;
  want.Description = "new description";
  want.Permissions = StringSlice{"usergroup", "write"};
  want.IsEnabled = false;
  Certificate got;
  ASSERT_EQ(repo_->GetCertificate("client-bob-2", &got), nullptr);
  EXPECT_EQ(got, want);

  // An absent list is stored as null, not as the old list.
  change.Permissions = StringSlice();
  ASSERT_EQ(repo_->UpdateCertificate("client-bob-2", change), nullptr);
  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT typeof(permissions), permissions FROM certificates"), (Rows{{"blob", "null"}}));

  // The error is the one for a missing row, not ErrCertificateNotUpdated, because the read before
  // the update already finds nothing.
  EXPECT_EQ(repo_->UpdateCertificate("client-nobody-9", change), ErrCertificateNotFound);
  EXPECT_EQ(repo_->UpdateCertificate("", change), ErrCertificateNotFound);
}

TEST_F(RepoTest, DeleteCertificate) {
  ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-a-1", "a", "as")), nullptr);
  ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-b-2", "b", "bs")), nullptr);
  EXPECT_EQ(repo_->DeleteCertificate("client-a-1"), nullptr);
  EXPECT_EQ(repo_->DeleteCertificate("client-a-1"), nullptr);  // gone already: no error
  EXPECT_EQ(repo_->DeleteCertificate("never-there"), nullptr);
  std::vector<Certificate> list;
  ASSERT_EQ(repo_->ListCertificates(&list), nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "client-b-2");
  // The secret must stop working together with the row that held it.
  EXPECT_EQ(repo_->GetUserPermissions("as", false).err, ErrCertificateNotFound);
}

TEST_F(RepoTest, ConfigRowIsInsertedThenUpdated) {
  std::string value = "stale";
  // Reading a key that was never stored succeeds and clears the old content of value.
  ASSERT_EQ(repo_->ReadConfig("settings", &value), nullptr);
  EXPECT_EQ(value, "");

  ASSERT_EQ(repo_->UpdateConfig("settings", R"({"httpPort":1})"), nullptr);
  // The first call inserted the row and this one updates it. The write to "other" must leave it
  // alone.
  ASSERT_EQ(repo_->UpdateConfig("settings", R"({"httpPort":2})"), nullptr);
  ASSERT_EQ(repo_->UpdateConfig("other", "x"), nullptr);
  ASSERT_EQ(repo_->ReadConfig("settings", &value), nullptr);
  EXPECT_EQ(value, R"({"httpPort":2})");

  RawDB raw(path_);
  // Three writes leave two rows, as the second "settings" value replaced the first. Unlike the
  // permissions, these values are stored as text.
  EXPECT_EQ(raw.Query("SELECT key, typeof(val), val FROM configs ORDER BY key"),
            (Rows{{"other", "text", "x"}, {"settings", "text", R"({"httpPort":2})"}}));
}

TEST(RepoFileTest, DatabaseOfAnOlderLayoutIsExtended) {
  TempDir dir;
  std::string path = dir.Path("tessel.db");
  {
    RawDB raw(path);
    // This layout has neither type nor is_enabled, and there is no configs table at all.
    raw.Exec(
        "CREATE TABLE `certificates` (`name` text,`secret` text,`created_at` datetime,`expired_at` datetime,"
        "`description` text,`username` text,`permissions` text,`last_used_at` datetime,PRIMARY KEY (`name`))");
    // The creation time has an offset of eight hours, so it must read as 19:04:05.25 UTC on the
    // day before. The CAST gives the list the storage class that Scan asks for; the bare literal
    // would be stored as text and be refused.
    raw.Exec(
        "INSERT INTO certificates VALUES ('client-old-1', '', '2024-01-02 03:04:05.25+08:00', "
        "'2034-01-02 03:04:05+08:00', 'old laptop', 'admin', CAST('[\"files\"]' AS BLOB), "
        "'0001-01-01 00:00:00+00:00')");
    // As an operator's sqlite3 would write it: no offset, and a NULL time.
    raw.Exec(
        "INSERT INTO certificates VALUES ('client-hand-2', 'handsecret', '2024-05-06 07:08:09', NULL, "
        "'by hand', 'admin', CAST('[]' AS BLOB), NULL)");
  }
  // The block above has closed the raw connection, so the store opens a file that nobody else
  // holds.
  auto repo = Open(path);
  ASSERT_TRUE(repo);

  // The lookup succeeds only because opening set the new is_enabled cell to 1; left NULL, it would
  // count as off.
  auto got = repo->GetUserPermissions("client-old-1", true);
  ASSERT_EQ(got.err, nullptr) << got.err->Message();
  EXPECT_EQ(got.user, "admin");
  EXPECT_EQ(got.description, "old laptop");
  EXPECT_EQ(got.permissions, (std::map<std::string, bool>{{"files", true}}));

  std::vector<Certificate> list;
  ASSERT_EQ(repo->ListCertificates(&list), nullptr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Type, "certificate");
  EXPECT_TRUE(list[0].IsEnabled);
  EXPECT_EQ(list[0].CreatedAt, At(1704135845, 250000000));  // 2024-01-01 19:04:05.25 UTC
  EXPECT_EQ(list[1].CreatedAt, At(1714979289));             // 2024-05-06 07:08:09 UTC
  // The NULL times of the row added by hand read as the zero time and do not make the row
  // unreadable.
  EXPECT_EQ(list[1].ExpiredAt, tesselmodels::kZeroTime);
  EXPECT_EQ(list[1].LastUsedAt, tesselmodels::kZeroTime);

  RawDB raw(path);
  EXPECT_EQ(
      raw.Query(
          "SELECT name, lower(type), pk FROM pragma_table_info('certificates') WHERE name IN ('type','is_enabled')"),
      (Rows{{"type", "text", "0"}, {"is_enabled", "numeric", "0"}}));
  // The defaults must be written to the rows themselves, not merely assumed when reading.
  EXPECT_EQ(raw.Query("SELECT type, typeof(is_enabled), is_enabled FROM certificates ORDER BY rowid"),
            (Rows{{"certificate", "integer", "1"}, {"certificate", "integer", "1"}}));
  // The configs table was missing from the file and now exists with both columns.
  EXPECT_EQ(raw.Query("SELECT count(*) FROM pragma_table_info('configs')"), (Rows{{"2"}}));
}

TEST(RepoFileTest, DefaultsApplyOnlyToRowsWithoutValues) {
  TempDir dir;
  std::string path = dir.Path("tessel.db");
  {
    // Closed at the end of the block, so that the second Open runs the start-up updates on a file
    // that already holds a complete row.
    auto repo = Open(path);
    Certificate off = SecretCredential("client-off-1", "u", "offsecret");
    off.IsEnabled = false;
    ASSERT_EQ(repo->CreateCertificate(off), nullptr);
  }
  auto repo = Open(path);  // the second start must not re-enable it
  EXPECT_EQ(repo->GetUserPermissions("offsecret", false).err, ErrCertificateNotEnabled);
  Certificate got;
  ASSERT_EQ(repo->GetCertificate("client-off-1", &got), nullptr);
  // The type is kept for the same reason: the default "certificate" goes only to rows where it is
  // NULL.
  EXPECT_EQ(got.Type, "secret");
}

TEST(RepoFileTest, FilesAreOwnerOnly) {
  TempDir dir;
  std::string path = dir.Path("tessel.db");
  // Under the umask 022 a file created with mode 0644 stays readable by group and others, so a
  // result of 0600 must come from the store. The umask belongs to the whole process, so the
  // destructor restores the old one however the test ends.
  struct UmaskGuard {
    mode_t old = umask(022);
    ~UmaskGuard() { umask(old); }
  } umask_guard;
  {
    auto repo = Open(path);
    ASSERT_EQ(repo->CreateCertificate(SecretCredential("client-a-1", "a", "as")), nullptr);
    // Checked while the store is open, because SQLite normally removes the two side files when the
    // last connection closes.
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(Mode(path + "-wal"), 0600);
    EXPECT_EQ(Mode(path + "-shm"), 0600);
  }
  // A file left wider by an earlier version is narrowed at the next start.
  std::string older = dir.Path("older.db");
  {
    RawDB raw(older);
    raw.Exec("CREATE TABLE t (x)");
  }
  // Sets the wide mode explicitly, so the test starts from 0644 whatever mode the file was created
  // with.
  chmod(older.c_str(), 0644);
  {
    auto repo = Open(older);
    // A write after opening gives the -wal file a reason to exist before its mode is checked.
    ASSERT_EQ(repo->UpdateConfig("k", "v"), nullptr);
    EXPECT_EQ(Mode(older), 0600);
    EXPECT_EQ(Mode(older + "-wal"), 0600);
  }
}

TEST(RepoFileTest, UnusableFilesAreReported) {
  TempDir dir;
  std::string garbage = dir.Path("garbage.db");
  // 4096 bytes of 'x' lack the header of a database. SQLite notices that only when it first reads
  // the file, not when it opens it, and OpenRepo must report it all the same.
  std::ofstream(garbage) << std::string(4096, 'x');
  errors::ErrorPtr err;
  EXPECT_EQ(OpenRepo(garbage, &err), nullptr);
  ASSERT_NE(err, nullptr);
  // SQLite's own wording has to survive inside the longer message.
  EXPECT_NE(err->Message().find("not a database"), std::string::npos) << err->Message();

  err = nullptr;
  // SQLite creates a missing file but not a missing folder, so this open fails.
  EXPECT_EQ(OpenRepo(dir.Path("missing-folder/tessel.db"), &err), nullptr);
  EXPECT_NE(err, nullptr);
}

TEST_F(RepoTest, ConcurrentReadersAndWriters) {
  // These twenty rows stay for the whole test; the threads look them up and update them but do not
  // delete them.
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    ASSERT_EQ(repo_->CreateCertificate(SecretCredential("client-s-" + n, "s" + n, "sec-" + n)), nullptr);
  }
  // The threads count their failures instead of asserting, because a fatal assertion would only
  // leave the lambda and not the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the objects captured by reference live
    // until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i % 20);
        // Eight threads over four kinds of work give two threads of each kind.
        switch (t % 4) {
          case 0:
            if (repo_->GetUserPermissions("sec-" + n, false).user != "s" + n) ++failures;
            if (repo_->UpdateLastUsedAt("sec-" + n, false, std::chrono::system_clock::now())) ++failures;
            break;
          case 1: {
            // The thread number keeps the two creating threads apart: client-w1-0 and client-w5-0
            // do not collide, so a duplicate error would be a real failure.
            std::string name = "client-w" + std::to_string(t) + "-" + std::to_string(i);
            if (repo_->CreateCertificate(SecretCredential(name, "w", name + "-s"))) ++failures;
            if (repo_->DeleteCertificate(name)) ++failures;
            break;
          }
          case 2: {
            std::vector<Certificate> list;
            // The twenty lasting rows must be in every listing. The two creating threads add at
            // most one row each at a time, so the count stays far below the limit of 100.
            if (repo_->ListCertificates(&list) || list.size() < 20) ++failures;
            break;
          }
          case 3: {
            std::string v;
            if (repo_->UpdateConfig("settings", "v" + std::to_string(i))) ++failures;
            // The value may come from the other writing thread, so only its presence is checked;
            // this thread's own write guarantees that the row exists.
            if (repo_->ReadConfig("settings", &v) || v.empty()) ++failures;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Certificate> list;
  ASSERT_EQ(repo_->ListCertificates(&list), nullptr);
  // Each creating thread has deleted its own rows again, which leaves the first twenty.
  EXPECT_EQ(list.size(), 20u);
}

TEST(CertificateJSONTest, KeysTimesAndNoSecret) {
  Certificate c = SecretCredential("client-bob-2", "bob", "do-not-show");
  c.Permissions = StringSlice{"files", "write"};
  // Comparing the whole text fixes the order of the keys, the trimmed fraction ".5" and the
  // absence of the secret in one step.
  EXPECT_EQ(encoding::MarshalJSON(CertificateJSON(c)),
            R"({"name":"client-bob-2","type":"secret","createdAt":"2025-10-17T03:21:39.5Z",)"
            R"("expiredAt":"0001-01-01T00:00:00Z","description":"desc of client-bob-2","username":"bob",)"
            R"("permissions":["files","write"],"lastUsedAt":"0001-01-01T00:00:00Z","isEnabled":true})");
  c.Permissions = StringSlice();
  EXPECT_EQ(CertificateJSON(c)["permissions"], nullptr);
  c.Permissions = StringSlice(std::vector<std::string>{});
  // An empty list must stay [], apart from the null of the absent one above.
  EXPECT_EQ(CertificateJSON(c)["permissions"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace repo
