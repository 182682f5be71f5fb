/*
 * Checks how the configuration record is merged from flags, environment, file and defaults, and
 * how command-line flags reach it. Most tests call Load directly with an explicit flag map and a
 * directory, either a fresh scratch one holding a config file or a path where none is found, so
 * each call builds an independent record. The environment is process-wide state, so the fixture
 * clears the three variables before and after each test. GetConfig keeps one record for the whole
 * process and is used by a single test, after parsing.
 */
#include "config/config.h"

#include "config/build_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A temporary directory that lives as long as the object, so each test or table row sees only the
// config files it wrote itself.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp replaces the six X's in the buffer it is given, which is why the template is a
    // mutable local string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // Owner permissions come back first so that the directory can be listed and emptied. The
    // error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so a Load
  // that follows reads the full text.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(fs::path(path_) / name) << text; }

 private:
  std::string path_;
};

// Clears the three variables around each test so the host environment cannot leak in.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TESSEL_LOGLEVEL", "TESSEL_LISTEN", "TESSEL_RUNTIME"}) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DeclarationsInFieldOrder) {
  auto f = config::Fields();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_STREQ(f[0].key, "loglevel");
  EXPECT_STREQ(f[0].def, "error");
  EXPECT_STREQ(f[1].key, "listen");
  EXPECT_STREQ(f[1].def, "/var/run/tessel.sock");
  EXPECT_STREQ(f[1].description, "listen address of unix domain socket");
  EXPECT_STREQ(f[2].key, "runtime");
  EXPECT_STREQ(f[2].def, "production");
}

TEST_F(ConfigTest, EnvNames) {
  EXPECT_EQ(config::EnvName("loglevel"), "TESSEL_LOGLEVEL");
  EXPECT_EQ(config::EnvName("a.b-c"), "TESSEL_A_B_C");
}

TEST_F(ConfigTest, BuildTextsAreTheStampedOnes) {
  config::Config c = config::Load({}, "/nonexistent");
  EXPECT_EQ(c.Build.Date, TESSEL_BUILD_DATE);
  EXPECT_EQ(c.Build.Time, TESSEL_BUILD_TIME);
  EXPECT_EQ(c.Build.Version, TESSEL_BUILD_VERSION);
  EXPECT_EQ(c.Build.Gitsha, TESSEL_BUILD_GITSHA);
  // Shapes: "2025-10-17", "032139", eight hex digits (or "unknown" outside git).
  auto shaped = [](const std::string& text, const std::string& shape) {
    // Equal lengths keep shape[i] in range in the loop below.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      // In a shape, 9 stands for any decimal digit and f for any hex digit; other characters must
      // match exactly. With "9999-99-99", index 4 of "2025-10-17" has to be the dash itself.
      const bool ok = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                    : shape[i] == 'f' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                                      : text[i] == shape[i];
      if (!ok) return false;
    }
    return true;
  };
  EXPECT_TRUE(shaped(c.Build.Date, "9999-99-99")) << c.Build.Date;
  EXPECT_TRUE(shaped(c.Build.Time, "999999")) << c.Build.Time;
  EXPECT_TRUE(shaped(c.Build.Gitsha, "ffffffff") || c.Build.Gitsha == "unknown") << c.Build.Gitsha;
  EXPECT_FALSE(c.Build.Version.empty());
}

TEST_F(ConfigTest, PrecedenceFlagEnvFileDefault) {
  struct Case {
    const char* name;
    bool flag, env, file;
    const char* want;
  };
  const Case cases[] = {
      {"default only", false, false, false, "/var/run/tessel.sock"},
      {"file over default", false, false, true, "/from/file"},
      {"env over file", false, true, true, "/from/env"},
      {"flag over env and file", true, true, true, "/from/flag"},
      {"flag over file", true, false, true, "/from/flag"},
      {"env over default", false, true, false, "/from/env"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    if (tc.file) dir.Write("config.yaml", "listen: /from/file\nruntime: development\n");
    // A variable outlives its row, so each row sets or unsets it explicitly and the rows don't
    // depend on their order.
    if (tc.env) ::setenv("TESSEL_LISTEN", "/from/env", 1);
    else ::unsetenv("TESSEL_LISTEN");
    std::map<std::string, std::string> flags;
    if (tc.flag) flags["listen"] = "/from/flag";
    config::Config c = config::Load(flags, dir.path());
    EXPECT_EQ(c.Listen, tc.want);
    // Each field is merged on its own: the file still supplies runtime in rows where a flag or
    // variable overrides its listen key.
    EXPECT_EQ(c.Runtime, tc.file ? "development" : "production");
    EXPECT_EQ(c.LogLevel, "error");
  }
}

// Load skips a variable whose first character is the terminator and goes on to the file, here
// giving "debug" rather than "" or the default "error".
TEST_F(ConfigTest, EmptyEnvironmentValueCountsAsUnset) {
  ScratchDir dir;
  dir.Write("config.yml", "loglevel: debug\n");
  ::setenv("TESSEL_LOGLEVEL", "", 1);
  EXPECT_EQ(config::Load({}, dir.path()).LogLevel, "debug");
}

// Unlike a variable, a flag counts by its presence in the map, so an empty value beats both the
// variable and the default.
TEST_F(ConfigTest, FlagGivenEmptyStillWins) {
  ::setenv("TESSEL_RUNTIME", "development", 1);
  EXPECT_EQ(config::Load({{"runtime", ""}}, "/nonexistent").Runtime, "");
}

TEST_F(ConfigTest, ConfigFileIsReadAsYamlWhateverItsExtension) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* want_runtime;
  };
  // The ignored rows take different paths: a parse error clears the values, a sequence or empty
  // document is not a mapping, and a map or null value is not a scalar and is skipped by itself.
  const Case cases[] = {
      {"yaml", "config.yaml", "runtime: development\n", "development"},
      {"json read as yaml", "config.json", "{\"runtime\": \"development\"}", "development"},
      {"toml name holding yaml", "config.toml", "runtime: development\n", "development"},
      {"no extension", "config", "runtime: development\n", "development"},
      {"keys in any case", "config.yaml", "Runtime: development\n", "development"},
      {"invalid yaml ignored", "config.yaml", "runtime: [unclosed\n", "production"},
      {"not a mapping ignored", "config.yaml", "- runtime\n- development\n", "production"},
      {"non-text value ignored", "config.yaml", "runtime: {a: 1}\n", "production"},
      {"null value ignored", "config.yaml", "runtime:\n", "production"},
      {"empty file", "config.yaml", "", "production"},
      {"other base name", "settings.yaml", "runtime: development\n", "production"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    dir.Write(tc.file, tc.text);
    EXPECT_EQ(config::Load({}, dir.path()).Runtime, tc.want_runtime);
  }
}

// The search stops at the first existing name, and .json is tried before .yaml. Files are not
// merged, whatever order they were written in.
TEST_F(ConfigTest, FirstFileInSearchOrderWins) {
  ScratchDir dir;
  dir.Write("config.yaml", "runtime: from-yaml\n");
  dir.Write("config.json", "runtime: from-json\n");
  EXPECT_EQ(config::Load({}, dir.path()).Runtime, "from-json");
}

// The search passes over a directory and tries the next extension, so config.json here does not
// hide config.yaml.
TEST_F(ConfigTest, DirectoryNamedConfigIsSkipped) {
  ScratchDir dir;
  fs::create_directory(fs::path(dir.path()) / "config.json");
  dir.Write("config.yaml", "runtime: development\n");
  EXPECT_EQ(config::Load({}, dir.path()).Runtime, "development");
}

TEST_F(ConfigTest, UnreadableFileIgnored) {
  // Mode 0 does not stop root from reading, so the expected fallback to the default would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  dir.Write("config.yaml", "runtime: development\n");
  ::chmod((fs::path(dir.path()) / "config.yaml").c_str(), 0);
  EXPECT_EQ(config::Load({}, dir.path()).Runtime, "production");
}

// The flags are persistent: given before or after the sub-command they reach
// GetConfig, the last of a repeated flag winning. GetConfig is created once
// per process, so this is the only test that calls it.
TEST_F(ConfigTest, CommandLineFlagsReachGetConfig) {
  CLI::App root("tessel", "tessel");
  config::InitCommandLine(root);
  CLI::App* daemon = root.add_subcommand("daemon", "Run daemon");
  bool detach = false;
  daemon->add_flag("-d,--daemonize", detach, "");
  ::setenv("TESSEL_RUNTIME", "development", 1);
  // The first listen flag precedes the sub-command and the second follows it, reaching the root
  // through fallthrough; the later one wins.
  std::vector<std::string> args = {"--loglevel=debug", "--listen=/tmp/first.sock", "daemon", "--listen", "/tmp/x.sock", "-d"};
  std::reverse(args.begin(), args.end());  // CLI11 takes them in reverse
  ASSERT_NO_THROW(root.parse(args));
  EXPECT_TRUE(detach);
  // Must follow the parse, because the first call fixes the record. Two fields come from flags and
  // the third from the variable, so a config file in the working directory cannot change the
  // result.
  const config::Config& c = config::GetConfig();
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.Listen, "/tmp/x.sock");
  EXPECT_EQ(c.Runtime, "development");
  EXPECT_EQ(&c, &config::GetConfig());
}

TEST_F(ConfigTest, UnknownFlagIsAParseError) {
  CLI::App root("tessel", "tessel");
  config::InitCommandLine(root);
  root.add_subcommand("version");
  std::vector<std::string> args = {"--nope", "version"};
  std::reverse(args.begin(), args.end());
  EXPECT_THROW(root.parse(args), CLI::ParseError);
}

}  // namespace
