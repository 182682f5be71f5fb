#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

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

// What only the daemon reads, beside the configuration's variables.
const char* const kDaemonEnvironment =
    "  NAS_URL           the NAS's web address (default: localhost on the NAS's own web ports);\n"
    "                    in the development runtime also where logins go (default\n"
    "                    http://127.0.0.1:8080)\n"
    "  NAS_PASSWORD      development runtime: the password of the NAS logins the daemon makes\n"
    "  TESSEL_SYSROOT    folder below which the NAS's system files are looked up (/etc/config,\n"
    "                    /sbin/getcfg, /var/run/tessel.pid, ...); unset on a NAS\n"
    "  Calls to the NAS honour the usual proxy variables (http_proxy, https_proxy, no_proxy).\n";

// The arguments after the program name, last first, as the parser takes
// them. "--key=" gives the flag an empty value, as "--key ''" does: left to
// the parser it would take the next argument as the value instead, so that
// "--loglevel= daemon" printed the usage and ended with status 0 without
// starting anything.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string a = argv[i];
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1) {
      args.emplace_back();
      a.pop_back();
    }
    args.push_back(std::move(a));
  }
  return args;
}

// A command that prints (version, env, the usage) has done its work only once
// the text reached stdout: a full disk or a failing pipe is an error.
int Printed(int status) {
  errno = 0;
  std::cout.flush();  // flushes stdout beneath it
  const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
  if (ok) return status;
  const int err = errno;
  std::fprintf(stderr, "tessel: cannot write the output: %s\n", err != 0 ? std::strerror(err) : "write error");
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App root("tessel: the NAS's MCP server and its management service", "tessel");
  root.set_help_flag("-h,--help", "Print this help and exit");
  config::InitCommandLine(root);
  root.footer(root.get_footer() + "Read by daemon as well:\n" + kDaemonEnvironment);

  CLI::App* version = root.add_subcommand("version", "Print the version number");
  CLI::App* daemon = root.add_subcommand("daemon", "Run daemon");
  bool detach = false;
  daemon->add_flag("-d,--daemonize", detach, "Run detached: log appended to ./tessel.log, PID in /var/run/tessel.pid");
  daemon->footer("The flags of tessel (--loglevel, --listen, --runtime) are accepted here too.\n\n" +
                 config::EnvironmentHelp() + kDaemonEnvironment);
  root.require_subcommand(0, 1);
  root.parse_complete_callback(PreRun);

  try {
    root.parse(Arguments(argc, argv));
  } catch (const CLI::ParseError& e) {
    // --help: the usage on stdout, status 0. A bad command line: the
    // parser's report on stderr, once, status 1.
    return root.exit(e) == 0 ? Printed(0) : 1;
  }

  if (version->parsed()) {
    const config::Config& c = config::GetConfig();
    std::cout << c.Build.Version << " (git:" << c.Build.Gitsha << ")\n";
    return Printed(0);
  }
  if (daemon->parsed()) return RunDaemon(detach, argv);
  if (root.get_subcommands().empty()) std::cout << root.help();
  return Printed(0);  // `env` did its work as a callback while parsing
}

}  // namespace host
