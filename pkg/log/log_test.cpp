#include "pkg/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

// The text of each backup beside the log "tessel.log" in `dir`.
std::vector<std::string> BackupTexts(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() == "tessel.log") continue;
    std::ifstream in(e.path());
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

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
// entry of its own, a NUL must not turn the file into "binary" for grep, and
// an escape sequence must not reach the terminal of whoever reads the log.
TEST_F(LogTest, LineBreaksAndControlsStayInsideTheirEntry) {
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
      {false, "group a\x1b[2Jb not found", "c\x08\x7f", "msg=group a\\x1b[2Jb not found path=c\\x08\\x7f"},
      {false, "tab\tstays", "", "msg=tab\tstays path=\"\""},
      {true, "[TESSEL] \x01\x1f", "", "msg=[TESSEL] \\x01\\x1f"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    if (c.access) {
      tlog::Access(c.msg);
    } else {
      tlog::With("path", c.field).Info(c.msg);
    }
    ASSERT_EQ(lines_.size(), 1u) << c.msg;
    EXPECT_EQ(lines_[0].find_first_of("\r\n\x1b\x01\x08\x7f"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(c.want), std::string::npos) << lines_[0];
  }
  lines_.clear();
  tlog::With("name", std::string("a\0b", 3)).Info(std::string("user a\0b not found", 18));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].find('\0'), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("msg=user a\\x00b not found name=a\\x00b"), std::string::npos) << lines_[0];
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

    const std::vector<std::string> backups = BackupTexts(dir);
    EXPECT_TRUE(std::any_of(backups.begin(), backups.end(),
                            [](const std::string& t) { return t.find("the rotation moves") != std::string::npos; }));
    EXPECT_EQ(backups.size(), static_cast<size_t>(c.backups));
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

// A rotation that cannot make the new file (a disk with no room for one more
// file; here its folder is gone for a moment) must not end the rotation for
// good: once the file can be made again the log is back in it and rotated at
// its size, rather than growing without end wherever it went meanwhile.
TEST(LogFileTest, RotationThatCannotMakeTheFileTriesAgain) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = fs::path(tmpl) / "logs";
  const fs::path path = dir / "tessel.log";
  fs::create_directory(dir);
  constexpr size_t kMax = 200;
  tlog::UseRotatingFile(path.string(), kMax, 1, false);
  tlog::Access("the first line, in the file before its folder goes away");
  tlog::Access("the second line, in the file before its folder goes away");
  fs::remove_all(dir);
  tlog::Access("the line whose rotation finds no folder to make the new file in");
  fs::create_directory(dir);
  for (int i = 0; i < 20; ++i) tlog::Access("a line written once the folder is back, number " + std::to_string(i));
  tlog::UseStderr();
  EXPECT_TRUE(fs::exists(path));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(e.file_size(), kMax) << e.path();
  }
  EXPECT_LE(files, 2) << "the file and one backup";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("number 19"), std::string::npos) << text;
  fs::remove_all(tmpl);
}

// A log path that is a link to a file elsewhere (another disk) keeps
// leading there after a rotation: the file behind the link is rotated in its
// own folder, and nothing of the log settles beside the link.
TEST(LogFileTest, ALinkedLogIsRotatedWhereItLeads) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string link_text;  // the link's text; "@" stands for the temporary folder
    bool through_second_link;
  };
  const Case cases[] = {
      {"absolute link", "@/disk/tessel.log", false},
      {"relative link", "../disk/tessel.log", false},
      {"link to a link", "@/disk/tessel.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "disk");
    std::string text = c.link_text;
    if (text.front() == '@') text = dir.string() + text.substr(1);
    if (c.through_second_link) {
      fs::create_symlink(text, dir / "hop.log");
      text = (dir / "hop.log").string();
    }
    fs::create_symlink(text, dir / "work" / "tessel.log");

    tlog::UseRotatingFile((dir / "work" / "tessel.log").string(), 64, 1, false);
    tlog::Access("the line that the rotation moves to the new backup");
    tlog::Access("the line that makes the file rotate at sixty-four bytes");
    tlog::UseStderr();

    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dir / "work" / "tessel.log", ec).string(), text) << "still the same link";
    std::vector<std::string> beside_link;
    for (const auto& e : fs::directory_iterator(dir / "work")) beside_link.push_back(e.path().filename().string());
    EXPECT_EQ(beside_link, std::vector<std::string>{"tessel.log"});
    std::ifstream current(dir / "disk" / "tessel.log");
    std::string now((std::istreambuf_iterator<char>(current)), {});
    EXPECT_NE(now.find("makes the file rotate"), std::string::npos) << now;
    const std::vector<std::string> backups = BackupTexts(dir / "disk");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_NE(backups[0].find("the rotation moves"), std::string::npos) << backups[0];
    fs::remove_all(dir);
  }
}

// A pipe in the log's place (to a log collector; a link to /dev/null is the
// same case for a device) is written on as it is: it keeps the mode its owner
// gave it (/dev/null must stay writable for everyone), and a rotation neither
// moves it aside nor puts a file in its place.
TEST(LogFileTest, APipeInTheLogsPlaceStaysAsItIs) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool through_link;
  };
  const Case cases[] = {{"the pipe itself", false}, {"a link to the pipe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = (fs::temp_directory_path() / "tlog-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const fs::path pipe = dir / (c.through_link ? "collector" : "tessel.log");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(pipe.c_str(), 0622), 0);
    if (c.through_link) fs::create_symlink(pipe, dir / "tessel.log");
    // The collector's end, opened first so that the log's open does not wait.
    int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    tlog::UseRotatingFile((dir / "tessel.log").string(), 64, 1, false);
    tlog::Access("the first line, long enough to pass sixty-four bytes");
    tlog::Access("the second line, which would start a new file");
    tlog::UseStderr();

    std::string got(4096, '\0');
    ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_NE(got.find("the first line"), std::string::npos) << got;
    EXPECT_NE(got.find("the second line"), std::string::npos) << got;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tessel.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0622u);
    EXPECT_EQ(fs::is_symlink(dir / "tessel.log"), c.through_link);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, c.through_link ? 2 : 1) << "no backup";
    fs::remove_all(dir);
  }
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
