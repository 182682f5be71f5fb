// fakenas: a stand-in for the NAS web interface, for tests and development.
//
//   fakenas --listen 127.0.0.1:0 [--state fixture.json] [--record requests.jsonl]
//           [--sessions-file <sysroot>/standin/sessions]
//
// Prints "listening <port>" as its first line once it accepts connections
// (with --listen unix:<path>: "listening <path>"). Stops on SIGTERM or SIGINT.
#include "pkg/runtime/runtime.h"
#include "pkg/web/server.h"
#include "tests/doubles/fakenas/fakenas.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int Usage(const char* msg) {
  std::fprintf(stderr, "fakenas: %s\nusage: fakenas --listen HOST:PORT|unix:PATH [--state FILE] [--record FILE] "
               "[--sessions-file FILE]\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", state_file, record_file, sessions_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--listen" && (v = next())) {
      listen = v;
    } else if (a == "--state" && (v = next())) {
      state_file = v;
    } else if (a == "--record" && (v = next())) {
      record_file = v;
    } else if (a == "--sessions-file" && (v = next())) {
      sessions_file = v;
    } else {
      return Usage(("bad argument: " + a).c_str());
    }
  }

  // The signals are taken by sigwait below; every thread started from here
  // on inherits the block.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fakenas::FakeNas nas(record_file);
  if (!state_file.empty()) {
    std::ifstream in(state_file);
    nlohmann::json fixture = nlohmann::json::parse(in, nullptr, false);
    if (!in || fixture.is_discarded()) return Usage(("cannot read state file " + state_file).c_str());
    std::string err = nas.state.Load(fixture);
    if (!err.empty()) return Usage(err.c_str());
  }
  if (!sessions_file.empty()) nas.state.SetSessionsFile(sessions_file);

  web::Engine engine;
  fakenas::InstallRoutes(engine, nas);
  web::Server server(engine);
  try {
    if (listen.rfind("unix:", 0) == 0) {
      server.ListenUnix(listen.substr(5));
      std::printf("listening %s\n", listen.substr(5).c_str());
    } else {
      size_t colon = listen.rfind(':');
      if (colon == std::string::npos) return Usage("--listen needs HOST:PORT");
      int port = std::stoi(listen.substr(colon + 1));
      if (port < 0 || port > 65535) return Usage("bad port");
      uint16_t bound = server.ListenTCP(listen.substr(0, colon), static_cast<uint16_t>(port));
      std::printf("listening %u\n", static_cast<unsigned>(bound));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakenas: listen %s: %s\n", listen.c_str(), e.what());
    return 1;
  }
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  rt::Shutdown();
  return 0;
}
