/*
 * Tests reading, decoding and updating the listener settings, mostly against a real database file
 * in a temporary directory. The fixture opens the store and captures log lines, so a test can
 * check both the returned settings and what was logged on the way. Rows that the update path would
 * not write are planted through a separate SQLite connection, and a stub repository supplies the
 * read and write failures. The nesting tests call the decoder directly and need no store.
 */
#include "service/tessel/repo/settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "service/tessel/repo/repo.h"

namespace repo {
namespace {

namespace fs = std::filesystem;

// Written out rather than taken from Settings{}, so that a changed initializer in the header makes
// these tests fail.
const Settings kDefaults{true, 8442, false, true, 8443, false};

// A store whose settings read fails, for the one path a real file cannot
// easily show.
class BrokenConfigRepo final : public tesselmodels::Repository {
 public:
  errors::ErrorPtr CreateCertificate(const tesselmodels::Certificate&) override { return nullptr; }
  errors::ErrorPtr DeleteCertificate(const std::string&) override { return nullptr; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string&, bool) override { return {}; }
  errors::ErrorPtr ListCertificates(std::vector<tesselmodels::Certificate>*) override { return nullptr; }
  // Hands over a decodable value along with the error: code that ignored the error would return
  // port 1 instead of the defaults, and the test would notice.
  errors::ErrorPtr ReadConfig(const std::string&, std::string* v) override {
    *v = R"({"httpPort":1})";
    return errors::New("database is locked");
  }
  errors::ErrorPtr UpdateCertificate(const std::string&, const tesselmodels::Certificate&) override { return nullptr; }
  // Fails each write, so an update has to return this error and must not go on to the restart.
  errors::ErrorPtr UpdateConfig(const std::string&, const std::string&) override {
    return errors::New("disk I/O error");
  }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }
  errors::ErrorPtr GetCertificate(const std::string&, tesselmodels::Certificate*) override {
    return errors::New("certificate not found");
  }
  errors::ErrorPtr GetCertificateByDescription(const std::string&, const std::string&,
                                               tesselmodels::Certificate*) override {
    return errors::New("certificate not found");
  }
};

// Gives each test its own directory and database, so no stored row carries over from one test to
// another.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessel-settings-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer and
    // not a constant.
    dir_ = mkdtemp(tmpl.data());
    errors::ErrorPtr err;
    repo_ = OpenRepo(dir_ + "/tessel.db", &err);
    ASSERT_TRUE(repo_) << err->Message();
    // The level is lowered so that lines milder than an error are captured too; the cases that
    // expect no line at all depend on that.
    tlog::SetLevel(tlog::Level::Debug);
    tlog::CaptureForTest(&lines_);
  }
  void TearDown() override {
    // The capture holds a pointer to lines_, so it is detached before the fixture and that vector
    // go away.
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    // The store is closed before its directory is deleted from under it.
    repo_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Repo> repo_;
  std::vector<std::string> lines_;
};

// Runs each stored text through GetSettings and checks the result, the log and the row afterwards.
// Decoding is all or nothing: one bad field yields the full defaults, not a mix of defaults and
// decoded fields.
TEST_F(SettingsTest, StoredRowDecidesTheSettings) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: no row
    Settings want;
    const char* log;  // expected log fragment, nullptr: no line at all
  };
  const Case cases[] = {
      {"no row", nullptr, kDefaults, nullptr},
      {"empty row", "", kDefaults, nullptr},
      {"full row",
       R"({"enableHttp":false,"httpPort":9000,"httpLocalhostOnly":true,"enableHttps":true,"httpsPort":9443,"httpsLocalhostOnly":true})",
       {false, 9000, true, true, 9443, true},
       nullptr},
      // Missing keys stay off / 0 rather than taking their defaults.
      {"partial row", R"({"httpPort":9000})", {false, 9000, false, false, 0, false}, nullptr},
      {"unknown and null keys",
       R"({"enableHttps":true,"httpPort":null,"color":"red"})",
       {false, 0, false, true, 0, false},
       nullptr},
      {"not JSON", "{enableHttp", kDefaults, "level=error msg=Failed to unmarshal settings, using defaults"},
      {"port as text", R"({"httpPort":"9000"})", kDefaults, "Failed to unmarshal settings"},
      {"port with fraction", R"({"httpPort":9000.0})", kDefaults, "Failed to unmarshal settings"},
      // A whole number is a port as far as decoding goes, however large;
      // only one beyond the integers themselves fails.
      {"port beyond 32 bits", R"({"httpPort":99999999999,"httpsPort":-4294967296})",
       {false, 99999999999, false, false, -4294967296, false},
       nullptr},
      {"port beyond 64 bits", R"({"httpPort":9223372036854775808})", kDefaults, "Failed to unmarshal settings"},
      {"flag as number", R"({"enableHttp":1})", kDefaults, "Failed to unmarshal settings"},
      {"array", R"([1,2])", kDefaults, "Failed to unmarshal settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // A second connection to the same file writes the row directly, since UpdateSettings could not
    // produce texts such as "{enableHttp".
    sqlite3* raw = nullptr;
    sqlite3_open((dir_ + "/tessel.db").c_str(), &raw);
    // Clears the previous case's row; for the case with no stored text the table then stays empty.
    sqlite3_exec(raw, "DELETE FROM configs", nullptr, nullptr, nullptr);
    if (c.stored) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(raw, "INSERT INTO configs (key, val) VALUES ('settings', ?)", -1, &s, nullptr);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and -1 has it read up to the
      // terminating zero.
      sqlite3_bind_text(s, 1, c.stored, -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_finalize(s);
    }
    sqlite3_close(raw);

    EXPECT_EQ(GetSettings(*repo_), c.want);
    if (c.log == nullptr) {
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(lines_.empty()) << lines_.front();
    } else {
      // ASSERT leaves the test on a mismatch, so lines_[0] below is read only when a line exists.
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_NE(lines_[0].find(c.log), std::string::npos) << lines_[0];
      EXPECT_NE(lines_[0].find("origin=tessel"), std::string::npos) << lines_[0];
      EXPECT_NE(lines_[0].find("error="), std::string::npos) << lines_[0];
    }
    // Reading never rewrites the row.
    std::string after;
    ASSERT_EQ(repo_->ReadConfig("settings", &after), nullptr);
    // With no row, ReadConfig is expected to succeed with an empty value, the same result as for
    // an empty row.
    EXPECT_EQ(after, c.stored ? c.stored : "");
  }
}

// A body nested deeper than any settings object is refused before it is
// parsed, whatever else it holds; one within the limit is read as usual.
TEST(DecodeSettings, NestingBeyondTheLimitIsRefusedUnread) {
  // The enclosing object is itself one level, hence depth - 1 arrays: nested(128) is the object
  // plus 127 arrays, exactly at the limit.
  auto nested = [](size_t depth) {
    return R"({"httpPort":9000,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: decoded, with httpPort 9000
  };
  // The last case holds 1000 brackets inside a string value; they are text, not nesting, and must
  // not count towards the depth.
  const Case cases[] = {
      {"flat", R"({"httpPort":9000})", nullptr},
      {"unknown member at the limit", nested(128), nullptr},
      {"one level beyond", nested(129), "invalid JSON: nested too deeply"},
      {"far beyond", nested(100000), "invalid JSON: nested too deeply"},
      {"far beyond, never closed", std::string(1000000, '['), "invalid JSON: nested too deeply"},
      {"brackets inside a text", R"({"httpPort":9000,"x":")" + std::string(1000, '[') + "\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings got{};
    errors::ErrorPtr err = DecodeSettings(c.body, &got);
    if (c.error == nullptr) {
      ASSERT_EQ(err, nullptr) << err->Message();
      EXPECT_EQ(got.HttpPort, 9000);
    } else {
      ASSERT_NE(err, nullptr);
      // Comparing the whole message shows which check refused the body: the unclosed one would
      // fail in the parser as well, but with a different text.
      EXPECT_EQ(err->Message(), c.error);
    }
  }
}

// A failed read is logged as a warning, while an undecodable row is logged as an error; both give
// the defaults.
TEST_F(SettingsTest, ReadFailureFallsBackToDefaults) {
  BrokenConfigRepo broken;
  EXPECT_EQ(GetSettings(broken), kDefaults);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("level=warn"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("Failed to read settings, using defaults"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("error=database is locked"), std::string::npos) << lines_[0];
}

// Walks UpdateSettings through success, an absent restart function, a failing restart and a
// failing store.
TEST_F(SettingsTest, UpdateStoresCompactJSONThenRestarts) {
  int restarts = 0;
  Settings s{false, 9000, true, true, 9443, false};
  ASSERT_EQ(UpdateSettings(*repo_, s,
                           [&] {
                             ++restarts;
                             return errors::ErrorPtr();
                           }),
            nullptr);
  EXPECT_EQ(restarts, 1);
  std::string stored;
  ASSERT_EQ(repo_->ReadConfig("settings", &stored), nullptr);
  // The exact comparison pins both the key order and the absence of whitespace.
  EXPECT_EQ(
      stored,
      R"({"enableHttp":false,"httpPort":9000,"httpLocalhostOnly":true,"enableHttps":true,"httpsPort":9443,"httpsLocalhostOnly":false})");
  EXPECT_EQ(GetSettings(*repo_), s);

  // The ports are stored as given: validating them is the caller's job.
  Settings odd{true, 0, false, true, 70000, false};
  // Port 70000 exceeds 65535 and still survives the round trip. The nullptr becomes an empty
  // function, so no restart is attempted.
  ASSERT_EQ(UpdateSettings(*repo_, odd, nullptr), nullptr);
  EXPECT_EQ(GetSettings(*repo_), odd);

  // A failing restart is logged; the settings are stored all the same.
  lines_.clear();
  // The restart error must not reach the caller: the update still returns nullptr.
  ASSERT_EQ(UpdateSettings(*repo_, kDefaults, [] { return errors::New("listener busy"); }), nullptr);
  EXPECT_EQ(GetSettings(*repo_), kDefaults);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("Failed to restart server after settings update"), std::string::npos) << lines_[0];

  // A storage failure is returned, and no restart follows.
  BrokenConfigRepo broken;
  // The first update left the counter at 1, so it is reset before checking that it stays at 0.
  restarts = 0;
  auto err = UpdateSettings(broken, s, [&] {
    ++restarts;
    return errors::ErrorPtr();
  });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "disk I/O error");
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace repo
