#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "cmd/tessel/host.h"
#include "config/config.h"
#include "pkg/log/log.h"

namespace host {
namespace {

// Runs after parsing, before any command's action (the sub-commands inherit it).
void PreRun() {
  const config::Config& c = config::GetConfig();
  tlog::SetLevel(tlog::ParseLevel(c.LogLevel).value_or(tlog::Level::Error));
  tlog::UseStderr();
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App root("", "tessel");
  config::InitCommandLine(root);

  CLI::App* version = root.add_subcommand("version", "Print the version number");
  CLI::App* daemon = root.add_subcommand("daemon", "Run daemon");
  bool detach = false;
  daemon->add_flag("-d,--daemonize", detach, "");
  root.require_subcommand(0, 1);
  root.parse_complete_callback(PreRun);

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (root.exit(e) == 0) return 0;  // --help: usage on stdout
    std::fflush(stderr);
    std::cout << e.what() << std::endl;
    return 1;
  }

  if (version->parsed()) {
    const config::Config& c = config::GetConfig();
    std::cout << c.Build.Version << " (git:" << c.Build.Gitsha << ")\n" << std::flush;
    return 0;
  }
  if (daemon->parsed()) return RunDaemon(detach, argv);
  if (root.get_subcommands().empty()) std::cout << root.help() << std::flush;
  return 0;  // `env` did its work as a callback while parsing
}

}  // namespace host
