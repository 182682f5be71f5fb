// brimlet: the desktop agent. An MCP host starts it as a stdio MCP server;
// it serves the tools of every daemon configured in its configuration home
// (see mcpproxy/proxy.h) until its input ends or a signal arrives.
#include "cmd/brimlet/buildinfo.h"
#include "mcpproxy/context.h"
#include "mcpproxy/proxy.h"
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr size_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr auto kGrace = std::chrono::seconds(5);

// The folder of the running program; nullopt when it cannot be told.
std::optional<fs::path> ExecutableDir(const char* argv0) {
  std::error_code ec;
#if defined(__linux__)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    fs::path exe = fs::weakly_canonical(buf, ec);
    if (!ec) return exe.parent_path();
  }
#endif
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  fs::path from_argv = fs::absolute(argv0, ec);
  if (ec) return std::nullopt;
  return from_argv.parent_path();
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
#ifdef SIGHUP
    case SIGHUP:
      return "hangup";
#endif
    default:
      return "signal";
  }
}

// Standard error is what the MCP host shows of the agent (the log file sits
// in the configuration home, where the user is not looking): the signal
// message and every start-up failure go there as well. Lines may come from
// the scan and the signal task at once.
void Stderr(const char* level, const std::string& msg) {
  static std::mutex mu;
  std::string ts = encoding::FormatLocalDateTime(std::chrono::system_clock::now());
  std::lock_guard lk(mu);
  std::cerr << "time=" << ts << " level=" << level << " msg=" << msg << std::endl;
}

// A --confighome that names no folder is a mistake of the host's settings:
// falling back to the current folder would hide it.
std::optional<std::string> EnterHome(const fs::path& home) {
  const std::string what = "configuration home " + home.string() + ": ";
  std::error_code ec;
  const fs::file_status st = fs::status(home, ec);
  if (!fs::exists(st)) return what + "no such folder";
  if (ec) return what + ec.message();
  if (!fs::is_directory(st)) return what + "not a folder";
  fs::current_path(home, ec);
  if (ec) return what + ec.message();
  return std::nullopt;
}

const char* const kHelpFooter =
    "The configuration home (default: the folder of this program) holds one folder per NAS daemon,\n"
    "as the daemon's credential bundle unpacks them (config.json, and for https ca.cert,\n"
    "client.cert, client.key); the log goes to tesselagent.log in the home. Connections to the\n"
    "daemons honour the usual proxy variables (https_proxy, http_proxy, no_proxy).";

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A standard stream that the host left closed would be taken by the first
  // file or socket opened here, and the input read from it or the answers
  // written into it. It gets /dev/null instead: a closed input reads as ended.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
  }
#endif
  // Large answers' blocks go back to the system once freed.
  rt::MapLargeBlocks();
  bool debug = false;
  std::string confighome;
  const std::string version = std::string(brimlet::kBuild.Version) + " (git:" + brimlet::kBuild.Gitsha + ")";
  CLI::App app{"brimlet: serves the tools of the configured NAS daemons to an MCP host over stdio", "brimlet"};
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", version, "Print the version and the commit it was built from, and exit");
  app.add_flag("--debug", debug, "Enable debug logging")->envname("BRIMLET_DEBUG");
  app.add_option("--confighome", confighome, "Configuration home directory")
      ->envname("BRIMLET_CONFIGHOME")
      ->type_name("DIR");
  app.footer(kHelpFooter);
  app.failure_message(CLI::FailureMessage::help);
  CLI11_PARSE(app, argc, argv);

#ifdef SIGPIPE
  // A host that went away is a write error on standard output, logged.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifndef _WIN32
  // A host may start us from a thread that blocks these signals, and the
  // mask is inherited: the signal task below would then never see them.
  // Every thread started from here on inherits the unblocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
#endif

  auto root = mcpproxy::Context::Background();

  if (!confighome.empty()) {
    if (auto err = EnterHome(confighome)) {
      Stderr("error", *err);
      return 1;
    }
  } else if (auto home = ExecutableDir(argc > 0 ? argv[0] : nullptr)) {
    std::error_code ec;
    fs::current_path(*home, ec);  // on failure the current folder serves as home
  }

  tlog::UseRotatingFile("tesselagent.log", kLogMaxBytes, 1, /*redirect_std=*/false);
  tlog::SetLevel(debug ? tlog::Level::Debug : tlog::Level::Info);
  const tlog::Entry log = tlog::With("origin", "main");

  mcpproxy::ProxyOptions opts;
  opts.version = brimlet::kBuild.Version;
  opts.report = [](const std::string& why) { Stderr("error", why); };
  // Shared with the signal task, which cancels serving while the proxy is
  // there; the proxy goes before `done` is set (see below).
  std::mutex proxy_mu;
  auto proxy = std::make_unique<mcpproxy::McpProxy>(opts);

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::atomic<bool> signalled{false};

  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // the root context ended first
    signalled = true;
    Stderr("info", std::string("Received signal: ") + SignalName(sig) + ", initiating shutdown");
    root->Cancel();
    {
      std::lock_guard lk(proxy_mu);
      if (proxy) proxy->Shutdown(mcpproxy::Context::WithTimeout(kGrace));
    }
    // A message in flight may wait on a daemon for up to its time-out; the
    // agent does not outlive the grace period for it.
    std::unique_lock lk(done_mu);
    if (!done_cv.wait_for(lk, kGrace, [&] { return done; })) {
      log.Error("shutdown grace period over; exiting");
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
  std::thread signal_task([&] { signals_io.run(); });

  std::optional<std::string> err = proxy->Run(root);
  // An ending asked for by a signal is no failure, whatever Run says of it;
  // any other error is one, and a host reads a status of 0 as success.
  int status = 0;
  if (err) {
    log.Error(*err);
    if (!signalled) {
      Stderr("error", *err);
      status = 1;
    }
  }

  // The clients end their event streams as the proxy goes, which can wait
  // on a daemon that does not answer (a new session it never opens): that
  // wait counts against a signal's grace period as well.
  std::unique_ptr<mcpproxy::McpProxy> ending;
  {
    std::lock_guard lk(proxy_mu);
    ending = std::move(proxy);
  }
  ending.reset();

  {
    std::lock_guard lk(done_mu);
    done = true;
  }
  done_cv.notify_all();
  root->Cancel();
  boost::asio::post(signals_io, [&] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
  });
  signal_task.join();
  return status;
}
