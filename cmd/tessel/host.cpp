#include "cmd/tessel/host.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cmd/tessel/daemonize.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/web/server.h"
#include "service/chronel/chronelger.h"
#include "service/manager.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// The services see this deadline; the host itself waits only kStopWait.
constexpr auto kStopDeadline = 15s;
constexpr auto kStopWait = 10s;

constexpr size_t kLogMaxBytes = 10 * 1024 * 1024;
constexpr int kLogBackups = 1;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// The detached daemon's signal subscription ends with the first stop signal:
// from then on SIGTERM, SIGHUP and SIGINT take their default action on this
// thread, the only one that does not block them, so a second signal or our
// own SIGTERM to the group ends the process at once.
void EndSubscription() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Calls the registry's Stop in a thread of its own and waits for it at most
// kStopWait. Returns false when Stop is still running; the thread is then
// left behind and the caller must neither join it nor destroy `manager`.
bool StopBounded(service::Manager* manager) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  auto stop = [manager, done, deadline] {
    manager->Stop(deadline);
#ifdef TESSEL_SANITIZE
    // Test hook, only in sanitizer (test) builds: a Stop that never returns.
    if (std::getenv("TESSEL_TEST_HANG_STOP") != nullptr) {
      for (;;) std::this_thread::sleep_for(1h);
    }
#endif
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  };
  std::thread stopper;
  try {
    stopper = std::thread(stop);
  } catch (const std::system_error& e) {
    // At the process's thread limit: the stop runs here, without the bound
    // on its wait, rather than not at all.
    tlog::With("origin", "main").Warnf("no thread for the stop, stopping here: {}", e.what());
    stop();
    return true;
  }
  std::unique_lock lock(done->mu);
  if (done->cv.wait_for(lock, kStopWait, [&] { return done->done; })) {
    lock.unlock();
    stopper.join();
    return true;
  }
  stopper.detach();
  return false;
}

// Steps shared by both modes: start, wait for a stop signal, stop within the
// deadlines, signal the process group.
void Serve(const tlog::Entry& log, bool detached) {
  // A NAS's default soft limit (often 1024 descriptors) is soon reached by
  // clients that reconnect slowly; the connection limits of the listeners
  // are sized from the raised limit.
  const uint64_t fds = web::RaiseDescriptorLimit();
  log.Infof("open descriptors allowed: {}; TCP connections at most: {}", fds, web::MaxTcpConnections());
  std::unique_ptr<service::Manager> manager = service::Manager::New();
  manager->Start();
  log.Info("ready");

  sigset_t set = StopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  if (detached) EndSubscription();
  log.Info("shutdown...");

  const bool stopped = StopBounded(manager.get());

  // The group is ours only when we lead it; a daemon run in the foreground by
  // a script or a test runner shares its parent's group and must not signal it.
  if (::getpgrp() == ::getpid()) ::kill(0, SIGTERM);
  // NAS tools run in groups of their own: one that still hangs (a stuck
  // session removal of the stop, a notification) would outlive the daemon.
  chronel::StopNotifications();
  nas::KillRunningTools();
  chronel::WaitNotifications();

  log.Info("bye bye");
  if (!stopped) {
    // The stuck Stop still uses the registry: leave it alive and end here,
    // without running destructors under its feet.
    (void)manager.release();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its connection while we write must cost an error
  // return, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD hands that on through exec, and the kernel
  // then reaps our children itself: the exit status of every NAS tool
  // (getcfg, util, notify) would be lost and each run taken for a failure.
  ::signal(SIGCHLD, SIG_DFL);
}

int RunDaemon(bool detach, char** argv) {
  const tlog::Entry log = tlog::With("origin", "main");
  const DaemonFiles files{nas::SysPath("/var/run/tessel.pid"), "tessel.log"};

  if (!detach) {
    Serve(log, false);
    return 0;
  }
  if (!IsDetachedCopy()) {
    std::string err;
    const pid_t pid = Detach(files, argv, &err);
    if (pid < 0) log.Fatal("failed to daemonize: " + err);
    // The shell returns at once and the logger writes nothing at the default
    // level: say where to look for the daemon.
    std::printf("tessel daemon started in the background (pid %d); log: %s, PID file: %s\n", static_cast<int>(pid),
                AbsolutePath(files.log_file).c_str(), AbsolutePath(files.pid_file).c_str());
    std::fflush(stdout);
    return 0;
  }

  DetachedCopy copy(files);
  if (std::string err = copy.Adopt(); !err.empty()) log.Fatal("failed to daemonize: " + err);
  tlog::UseRotatingFile(files.log_file, kLogMaxBytes, kLogBackups, true);

  // On the way out the PID file is released first, then a caught abort is
  // reported; the process then ends normally.
  std::optional<std::string> panic;
  try {
    Serve(log, true);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (std::string err = copy.Release(); !err.empty()) log.Error("falied to release daemonize context: " + err);
  if (panic) log.Info("Recovered from panic: " + *panic);
  return 0;
}

}  // namespace host
