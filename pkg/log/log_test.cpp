#include "pkg/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { tlog::CaptureForTest(&lines_); }
  void TearDown() override {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LevelNames) {
  struct Case {
    const char* name;
    std::optional<tlog::Level> want;
  } cases[] = {{"error", tlog::Level::Error}, {"DEBUG", tlog::Level::Debug}, {"Warning", tlog::Level::Warn},
               {"warn", tlog::Level::Warn},   {"trace", tlog::Level::Trace}, {"PANIC", tlog::Level::Panic},
               {"verbose", std::nullopt},     {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tlog::ParseLevel(c.name), c.want) << c.name;
}

TEST_F(LogTest, LineLayoutAndFields) {
  tlog::SetLevel(tlog::Level::Info);
  tlog::With("origin", "main").With("empty", "").Info("listening: /tmp/x.sock");
  ASSERT_EQ(lines_.size(), 1u);
  std::regex re(R"(^time=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d level=info msg=listening: /tmp/x.sock origin=main empty=""$)");
  EXPECT_TRUE(std::regex_match(lines_[0], re)) << lines_[0];
}

TEST_F(LogTest, LevelFilters) {
  tlog::SetLevel(tlog::Level::Error);
  tlog::Logger().Info("hidden");
  tlog::Logger().Errorf("shown {}", 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=shown 1"), std::string::npos);
  // The access logger ignores the process level.
  tlog::Access("[GIN] x");
  EXPECT_EQ(lines_.size(), 2u);
}

// Messages and fields carry text that clients chose (paths, user names,
// search words): a line break in it must not start a line that reads as an
// entry of its own.
TEST_F(LogTest, LineBreaksStayInsideTheirEntry) {
  tlog::SetLevel(tlog::Level::Info);
  struct Case {
    bool access;
    const char* msg;
    const char* field;
    const char* want;
  } cases[] = {
      {false, "nonexistent path: /x\nlevel=error msg=forged", "v",
       "msg=nonexistent path: /x\\nlevel=error msg=forged path=v"},
      {false, "m", "a\r\nlevel=error msg=forged", "msg=m path=a\\r\\nlevel=error msg=forged"},
      {false, "two\n\nlines\n", "", "msg=two\\n\\nlines\\n path=\"\""},
      {true, "[TESSEL] x\nlevel=error msg=forged", "", "msg=[TESSEL] x\\nlevel=error msg=forged"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    if (c.access) {
      tlog::Access(c.msg);
    } else {
      tlog::With("path", c.field).Info(c.msg);
    }
    ASSERT_EQ(lines_.size(), 1u) << c.msg;
    EXPECT_EQ(lines_[0].find_first_of("\r\n"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(c.want), std::string::npos) << lines_[0];
  }
}

// The log names users and client addresses: its group may read it, nobody
// else, whatever umask the daemon was started with, and the backups of a
// rotation keep that.
TEST(LogFileTest, FileAndBackupsAreOwnerAndGroupOnly) {
  namespace fs = std::filesystem;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const std::string path = (dir / "tessel.log").string();
    mode_t old = ::umask(mask);
    tlog::UseRotatingFile(path, 64, 3, false);
    for (int i = 0; i < 4; ++i) tlog::Access("a line long enough to rotate the file at sixty-four bytes");
    tlog::UseStderr();
    ::umask(old);

    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path() << " umask " << mask;
      ++files;
    }
    EXPECT_GE(files, 2) << "the file and a backup";
    fs::remove_all(dir);
  }
}

// Backup names carry the local time, which repeats an hour when daylight
// saving ends and jumps back when the clock is set: a backup made then may
// sort before older ones, and must still be the one kept.
TEST(LogFileTest, TheBackupJustMadeIsKeptWhateverItsName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::string> earlier;  // backups already there
    int backups;
  };
  const Case cases[] = {
      {"one kept, an earlier one stamped later", {"tessel-2999-01-01T00-00-00.000.log"}, 1},
      {"one kept, two earlier ones stamped later",
       {"tessel-2998-01-01T00-00-00.000.log", "tessel-2999-01-01T00-00-00.000.log"}, 1},
      {"two kept, two earlier ones stamped later",
       {"tessel-2998-01-01T00-00-00.000.log", "tessel-2999-01-01T00-00-00.000.log"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    for (const auto& n : c.earlier) std::ofstream(dir / n) << "earlier\n";
    tlog::UseRotatingFile((dir / "tessel.log").string(), 64, c.backups, false);
    tlog::Access("the line that the rotation moves to the new backup");
    tlog::Access("the line that makes the file rotate at sixty-four bytes");
    tlog::UseStderr();

    int backups = 0;
    bool rotated_kept = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() == "tessel.log") continue;
      ++backups;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      rotated_kept = rotated_kept || text.find("the rotation moves") != std::string::npos;
    }
    EXPECT_TRUE(rotated_kept);
    EXPECT_EQ(backups, c.backups);
    fs::remove_all(dir);
  }
}

// The log shares its folder with other files (the daemon's working folder,
// the agent's configuration home): a rotation prunes only its own backups.
TEST(LogFileTest, RotationRemovesOnlyItsOwnBackups) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool dir;
    bool kept;
  };
  const Case cases[] = {
      {"tessel-2001-01-01T00-00-00.000.log", false, false},
      {"tessel-notes.log", false, true},
      {"tessel-2001-01-01.log", false, true},
      {"tessel-2001-01-01T00-00-00.000.log.gz", false, true},
      {"tessel-2001-01-01T00-00-00.000.txt", false, true},
      {"tessel-2001-01-01T00-00-00.0000.log", false, true},
      {"tesselagent-2001-01-01T00-00-00.000.log", false, true},
      {"tessel-2002-01-01T00-00-00.000.log", true, true},
  };
  std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  for (const Case& c : cases) {
    if (c.dir) {
      fs::create_directory(dir / c.name);
    } else {
      std::ofstream(dir / c.name) << "earlier\n";
    }
  }
  tlog::UseRotatingFile((dir / "tessel.log").string(), 64, 1, false);
  tlog::Access("the line that the rotation moves to the new backup");
  tlog::Access("the line that makes the file rotate at sixty-four bytes");
  tlog::UseStderr();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tessel-") && name.ends_with(".000.log") && e.is_regular_file() &&
        name != "tessel-2001-01-01T00-00-00.000.log")
      ++backups;
  }
  EXPECT_EQ(backups, 1) << "the backup just made";
  fs::remove_all(dir);
}

// A file that an earlier run left wider is narrowed when it is opened again.
TEST(LogFileTest, AnExistingWiderFileIsNarrowed) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/tessel.log";
  { std::ofstream(path) << "earlier\n"; }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  tlog::UseRotatingFile(path, 1 << 20, 1, false);
  tlog::Access("again");
  tlog::UseStderr();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::remove_all(tmpl);
}

}  // namespace
