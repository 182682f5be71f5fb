#include "config/config.h"

#include "config/build_stamp.h"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace config {
namespace {

const Field kFields[] = {
    {"LogLevel", "loglevel", "error", "log level", &Config::LogLevel},
    {"Listen", "listen", "/var/run/tessel.sock", "listen address of unix domain socket", &Config::Listen},
    {"Runtime", "runtime", "production", "one of production or development", &Config::Runtime},
};

// Flags given on the command line, by key. Written by the flag callbacks while
// the root command parses, read once when GetConfig creates the record.
std::map<std::string, std::string>& GivenFlags() {
  static auto* flags = new std::map<std::string, std::string>();
  return *flags;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Extensions tried for the file named "config", in the order a common Go
// configuration reader tries them; a file without extension comes last.
const char* const kFileExtensions[] = {".json", ".toml", ".yaml", ".yml", ".properties", ".props",
                                       ".prop", ".hcl",  ".tfvars", ".dotenv", ".env", ".ini", ""};

std::optional<std::filesystem::path> FindConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const char* ext : kFileExtensions) {
    fs::path p = fs::path(dir) / (std::string("config") + ext);
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p;
  }
  return std::nullopt;
}

// The top-level scalar values of the configuration file, by lower-case key.
// Anything unexpected (unreadable, not YAML, not a mapping) yields nothing:
// the file is optional and its absence or damage must not stop the daemon.
std::map<std::string, std::string> ReadConfigFile(const std::string& dir) {
  std::map<std::string, std::string> values;
  auto path = FindConfigFile(dir);
  if (!path) return values;
  std::ifstream in(*path);
  if (!in) return values;
  try {
    YAML::Node root = YAML::Load(in);
    if (!root.IsMap()) return values;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() || !kv.second.IsScalar()) continue;
      values[Lower(kv.first.Scalar())] = kv.second.Scalar();
    }
  } catch (const std::exception&) {
    values.clear();
  }
  return values;
}

}  // namespace

std::span<const Field> Fields() { return kFields; }

config::Build BuildInfo() {
  return config::Build{TESSEL_BUILD_DATE, TESSEL_BUILD_TIME, TESSEL_BUILD_VERSION, TESSEL_BUILD_GITSHA};
}

std::string EnvName(const std::string& key) {
  std::string name = "TESSEL_";
  for (char c : key) {
    if (c == '.' || c == '-') {
      name += '_';
    } else {
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return name;
}

Config Load(const std::map<std::string, std::string>& flags, const std::string& search_dir) {
  Config c;
  c.Build = BuildInfo();
  const auto file = ReadConfigFile(search_dir);
  for (const Field& f : kFields) {
    std::string& value = c.*(f.member);
    if (auto it = flags.find(f.key); it != flags.end()) {
      value = it->second;
      continue;
    }
    // As in the usual Go readers, an empty variable counts as unset.
    if (const char* env = std::getenv(EnvName(f.key).c_str()); env != nullptr && *env != '\0') {
      value = env;
      continue;
    }
    if (auto it = file.find(Lower(f.key)); it != file.end()) {
      value = it->second;
      continue;
    }
    value = f.def;
  }
  return c;
}

Config& GetConfig() {
  // Never destroyed: a task still running at exit may read it.
  static Config* config = new Config(Load(GivenFlags(), "."));
  return *config;
}

std::string EnvironmentHelp() {
  std::string text =
      "Environment (a flag wins over its variable, the variable over the key in the file\n"
      "config.yaml of the working folder, the file over the default):\n";
  for (const Field& f : kFields) {
    std::string name = EnvName(f.key);
    name.resize(std::max<size_t>(name.size() + 2, 18), ' ');
    text += "  " + name + f.description + " (as --" + f.key + ")\n";
  }
  return text;
}

void InitCommandLine(CLI::App& root) {
  root.fallthrough();
  root.footer(EnvironmentHelp());
  for (const Field& f : kFields) {
    std::string key = f.key;
    root.add_option_function<std::string>(
            "--" + key, [key](const std::string& v) { GivenFlags()[key] = v; }, f.description)
        ->default_str(f.def)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->type_name("string");
  }
  CLI::App* env =
      root.add_subcommand("env", "Print the effective configuration, one Name=value line per field");
  env->fallthrough();
  env->footer(EnvironmentHelp());
  env->callback([] {
    const Config& c = GetConfig();
    std::string out;
    for (const Field& f : kFields) out += std::string(f.name) + "=" + c.*(f.member) + "\n";
    out += "Date=" + c.Build.Date + "\n";
    out += "Time=" + c.Build.Time + "\n";
    out += "Version=" + c.Build.Version + "\n";
    out += "Gitsha=" + c.Build.Gitsha + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);  // flushed, and checked, by the caller
  });
}

}  // namespace config
