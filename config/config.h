// The process-wide configuration record of tessel and its command-line flags.
//
// Every configurable field is a text declared once in Fields() with a key, a
// default and a description; the flag, the environment variable and the
// configuration-file key of that field are all derived from the declaration.
// Precedence of one key, highest first: a flag given on the command line,
// TESSEL_<KEY> in the environment (upper case, "." and "-" as "_", an empty
// value counts as unset), the key in the file "config.<ext>" of the working
// directory (read as YAML whatever the extension; an absent, unreadable or
// invalid file is ignored), the declared default.
#pragma once

#include <map>
#include <span>
#include <string>

namespace CLI {
class App;
}

namespace config {

// Fixed when the program is built, from the commit it is built from (see
// config/stamp.cmake).
struct Build {
  std::string Date;     // of the commit, UTC, e.g. "2025-10-17"
  std::string Time;     // of the commit, UTC, hhmmss, e.g. "032139"
  std::string Version;  // the release, e.g. "0.10.0.797"
  std::string Gitsha;   // first eight hex digits of the commit; "unknown" outside git
};

struct Config {
  std::string LogLevel;  // key "loglevel"
  std::string Listen;    // key "listen": path of the management unix socket
  std::string Runtime;   // key "runtime": "production" or "development"
  config::Build Build;
};

// Declaration of one configurable field. Fields are texts by construction:
// `member` can only point at a std::string of Config, so the "unsupported
// type" failure of a non-text field cannot arise at run time — such a field
// does not compile.
struct Field {
  const char* name;         // field name as `env` prints it, e.g. "LogLevel"
  const char* key;          // flag name and file key, e.g. "loglevel"
  const char* def;          // default value
  const char* description;  // flag help
  std::string Config::*member;
};

// The declarations, in field order.
std::span<const Field> Fields();

// The build texts of this program.
config::Build BuildInfo();

// "TESSEL_" + key in upper case with "." and "-" replaced by "_".
std::string EnvName(const std::string& key);

// Builds a record: build texts, then each field merged from `flags` (the
// flags given on the command line, by key), the process environment, the
// configuration file found in `search_dir`, and the defaults.
Config Load(const std::map<std::string, std::string>& flags, const std::string& search_dir);

// The one record of the process, created on the first call from the flags
// registered by InitCommandLine (when it was called and parsed), the
// environment, the file in the working directory and the defaults. Later calls
// return the same record; it is not re-read. REQUIRES: the first call happens
// before other threads read it (the host calls it before starting any).
// Only tests change the record after creation.
Config& GetConfig();

// The environment part of the help text: one line per configurable field
// (its variable, its description and its flag) and how the sources rank.
std::string EnvironmentHelp();

// Registers one persistent text flag per configurable field on `root`
// (flag name = key; default and help from the declaration) and adds the
// sub-command `env`, which prints "Name=value" per text field of GetConfig()
// (configurable fields, then build fields). Sets `root` to fall through so
// that sub-commands added to it accept the flags after their own name. The
// help of `root` and of `env` ends with EnvironmentHelp().
// REQUIRES: called once per process, before `root` parses.
void InitCommandLine(CLI::App& root);

}  // namespace config
