// Replays hostile input against a real `tessel daemon` (production runtime,
// stand-in tools, the fake NAS) and reports, per attack, the daemon's
// resident memory before, at its peak and after, whether it is still alive,
// and whether its health route answered throughout (probed every 100 ms
// from another thread).
//   1. a chunked request whose trailer holds one field over 64 KiB (MCP
//      listener and management socket);
//   2. a chunk extension of 64 MiB, and 2000 trailer fields of 60 kB;
//   3. 30 connections each sending 32 MiB to /mcp without a credential;
//   4. NAS replies of 50,000 nested XML elements and of 300 MB;
//   5. 1100 slowly reconnecting clients;
//   6. a JSON-RPC batch of 500 tools/call;
//   7. 60,000 initialize requests of one credential;
//   8. two JSON-RPC messages of 4 MB, each one object of 400,000 members,
//      with the MCP listener's own health route timed meanwhile.
// Build with -DTESSEL_BENCH=ON in a Release build.
//
// Usage: attacks [--tessel PATH] [--only N]
// The run stops at the first attack that ends the daemon; --only N runs
// one attack on a fresh daemon.
#include "tests/e2e/daemon.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident memory in KiB, read from the kernel's status text: a line such as "VmRSS:   20480 kB"
// gives 20480, as stol skips the blanks after the six-character label and stops at the unit. The
// result is -1 when the process is gone or the line is absent, as it is for a zombie.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A process that ended stays a zombie until reaped: kill(pid, 0) still
// succeeds then, so look at its state.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The state letter is the only capital Z or X that can occur here: "State: S (sleeping)"
    // passes, "State: Z (zombie)" does not. A missing status file falls through to false.
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
  }
  return false;
}

int ConnectTcp(int port, const std::string& from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf always terminates the path and cuts it at the size of sun_path, so a longer socket
  // path would name a different file and the connect would fail.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `data` as the peer takes (it may close early).
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), std::min<size_t>(data.size(), 1 << 20), MSG_NOSIGNAL);
    // An error ends the sending silently, because a daemon that refuses early is an expected
    // outcome; what it answered is left to ReadStatus. MSG_NOSIGNAL turns a closed peer into an
    // error return here.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends `size` bytes of `fill` in pieces.
void SendFill(int fd, size_t size, char fill) {
  // One 1 MiB piece is sent over and over, so 64 MiB on the wire costs this process 1 MiB. After a
  // partial send the next one may start at the front of the piece again, since all its bytes are
  // equal.
  std::string piece(1 << 20, fill);
  while (size > 0) {
    size_t n = std::min(size, piece.size());
    ssize_t sent = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) return;
    size -= static_cast<size_t>(sent);
  }
}

// The status of the reply, 0 when the peer closed without one.
int ReadStatus(int fd, std::chrono::milliseconds limit = 30s) {
  std::string got;
  char buf[4096];
  // One deadline covers the whole wait: each poll gets only the time left, so a peer that trickles
  // bytes cannot stretch it. Running out of time also yields 0, the same as a close without a
  // reply.
  auto end = Clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  // In "HTTP/1.1 401 Unauthorized" the status starts at offset 9 and ends at 12; a shorter first
  // line counts as no status.
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// The result of one attack. While it runs, the probing thread writes the peak and the probe counts
// and the attack's thread writes only the note, so the fields need no lock; the rest is filled in
// before that thread starts or after it is joined.
struct Outcome {
  long before = 0, peak = 0, after = 0;  // KiB
  bool alive = true;
  int health_probes = 0, health_failures = 0;
  std::string note;
};

class Harness {
 public:
  explicit Harness(e2e::ProductionDaemon& d) : d_(d) {}

  // Runs the attack on the calling thread while a second thread probes health and samples memory.
  // The text the attack returns becomes the note of its row.
  Outcome Run(const std::function<std::string()>& attack) {
    Outcome o;
    o.before = RssKiB(d_.pid());
    o.peak = o.before;
    std::atomic<bool> done{false};
    std::thread prober([&] {
      while (!done) {
        int status = d_.Manage("GET", "/api/_/health", "", {}).status;
        ++o.health_probes;
        if (status != 200) ++o.health_failures;
        // The peak is the highest sample, not a kernel high-water mark: one reading follows each
        // probe, so the spacing is 100 ms plus the time the probe took.
        o.peak = std::max(o.peak, RssKiB(d_.pid()));
        std::this_thread::sleep_for(100ms);
      }
    });
    o.note = attack();
    // Probing goes on for a second after the attack returns, so that a late crash or a late rise
    // in memory still counts towards this attack and not the next.
    std::this_thread::sleep_for(1s);
    done = true;
    // The join must come before `o` is read or returned, as the prober holds a reference to it.
    prober.join();
    o.alive = Alive(d_.pid());
    o.after = RssKiB(d_.pid());
    o.peak = std::max(o.peak, o.after);
    return o;
  }

 private:
  e2e::ProductionDaemon& d_;
};

// Writes only the request head; `chunks` must bring its own sizes, line ends and final zero chunk.
// That lets a caller leave the framing unfinished. No credential is sent.
std::string Chunked(const std::string& path, const std::string& chunks) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunks;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string tessel;
  int only = 0;
  // Options are read as flag and value pairs; unknown flags are skipped with their value, and a
  // last flag without a value is ignored. A value for --only that is not a number becomes 0, which
  // runs everything.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tessel") tessel = argv[i + 1];
    if (a == "--only") only = std::atoi(argv[i + 1]);
  }
  e2e::ProductionDaemon d;
  e2e::ProductionDaemon::Options opts;
  opts.binary = tessel;
  opts.loglevel = "error";
  // Start and Connect return an error text, empty on success.
  if (std::string err = d.Start(opts); !err.empty()) {
    fmt::print(stderr, "start: {}\n", err);
    return 1;
  }
  if (std::string err = d.Connect(R"(["nasstatus"])"); !err.empty()) {
    fmt::print(stderr, "connect: {}\n", err);
    return 1;
  }
  const int port = d.mcp_port();
  const std::string sock = d.socket();
  Harness h(d);

  struct Attack {
    std::string name;
    std::function<std::string()> run;
  };
  // --only N counts the entries of this list from 1, not the groups in the comment at the top: 7
  // is the slow clients, 10 the two large objects. Inserting an entry shifts the numbers after it.
  // The entries share one daemon and one fake NAS, so state set by one lasts until another
  // replaces it.
  std::vector<Attack> attacks = {
      {"trailer field over 64 KiB", [&] {
         // The body is complete, a two-byte chunk and the zero chunk; only the trailer is
         // oversized. "X-Big: " and 70,000 letters make 70,007 bytes, against 65,536 in 64 KiB.
         std::string req = Chunked("/mcp", "2\r\n{}\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
         int tcp = ConnectTcp(port);
         SendAll(tcp, req);
         int a = ReadStatus(tcp);
         ::close(tcp);
         int unix_fd = ConnectUnix(sock);
         SendAll(unix_fd, Chunked("/api/v1/logs", "2\r\n{}\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
         int b = ReadStatus(unix_fd);
         ::close(unix_fd);
         return fmt::format("MCP {} / management {}", a, b);
       }},
      {"64 MiB chunk extension", [&] {
         int fd = ConnectTcp(port);
         // The chunk-size line is opened and never ended, so the daemon has to answer or close
         // before it has seen a full line.
         SendAll(fd, Chunked("/mcp", "2;ext="));
         SendFill(fd, 64u << 20, 'e');
         int s = ReadStatus(fd);
         ::close(fd);
         return fmt::format("status {}", s);
       }},
      {"2000 trailer fields of 60 kB", [&] {
         int fd = ConnectTcp(port);
         SendAll(fd, Chunked("/mcp", "2\r\n{}\r\n0\r\n"));
         // Each field is 60,007 bytes with its name and line end, below 64 KiB, so a limit per
         // field does not catch it; the 2000 together come to about 120 MB. No blank line ends the
         // trailer.
         std::string field = "X-F: " + std::string(60000, 't') + "\r\n";
         for (int i = 0; i < 2000; ++i) SendAll(fd, field);
         int s = ReadStatus(fd);
         ::close(fd);
         return fmt::format("status {}", s);
       }},
      {"30 x 32 MiB to /mcp without credential", [&] {
         std::vector<std::thread> ts;
         std::atomic<int> refused{0};
         for (int i = 0; i < 30; ++i) {
           ts.emplace_back([&, i] {
             int fd = ConnectTcp(port, fmt::format("127.0.3.{}", i + 1));
             SendAll(fd, "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 33554432\r\n\r\n");
             SendFill(fd, 32u << 20, '{');
             if (ReadStatus(fd, 60s) == 401) ++refused;
             ::close(fd);
           });
         }
         for (auto& t : ts) t.join();
         return fmt::format("{} of 30 refused with 401", refused.load());
       }},
      {"NAS reply of 50,000 nested elements", [&] {
         std::string deep;
         // Only 350,000 bytes in all: the strain is in the depth, not the size.
         for (int i = 0; i < 50000; ++i) deep += "<a>";
         for (int i = 0; i < 50000; ++i) deep += "</a>";
         d.nas().SetState(nlohmann::json{{"nasstatus",
                                          {{"raw",
                                            {{"/cgi-bin/management/manaRequest.cgi?subfunc=sysinfo",
                                              {{"status", 200},
                                               {"content_type", "text/xml"},
                                               {"body", "<?xml version=\"1.0\"?><VeltraDocRoot>" + deep +
                                                            "</VeltraDocRoot>"}}}}}}}});
         auto r = d.Mcp("POST", "/mcp",
                        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_system_info"}})",
                        d.session());
         return fmt::format("status {}: {}", r.status, r.body.substr(0, 120));
       }},
      {"NAS reply of 300 MB", [&] {
         // 300u << 20 is 314,572,800 bytes. This also replaces the nested reply the previous entry
         // left for the same path.
         d.nas().SetState(nlohmann::json{{"nasstatus",
                                          {{"raw",
                                            {{"/cgi-bin/management/manaRequest.cgi?subfunc=sysinfo",
                                              {{"status", 500},
                                               {"content_type", "text/plain"},
                                               {"body", std::string(300u << 20, 'x')}}}}}}}});
         auto r = d.Mcp("POST", "/mcp",
                        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_system_info"}})",
                        d.session());
         // Clears the fake NAS so that later attacks do not run into the huge reply.
         d.nas().SetState(nlohmann::json::object());
         return fmt::format("status {}: {}", r.status, r.body.substr(0, 120));
       }},
      {"1100 slowly reconnecting clients", [&] {
         std::vector<int> fds;
         for (int i = 0; i < 1100; ++i) {
           int fd = ConnectTcp(port);
           if (fd >= 0) {
             // Without the blank line that ends the headers, the request stays pending and the
             // connection stays open until the loop below closes it.
             SendAll(fd, "GET /tessel-healthz HTTP/1.1\r\n");  // never finished
             fds.push_back(fd);
           }
         }
         std::this_thread::sleep_for(3s);
         // Asked while the connections are still held; closing them first would measure nothing.
         int health = d.Manage("GET", "/api/_/health", "", {}).status;
         for (int fd : fds) ::close(fd);
         return fmt::format("{} connections opened; health while they hung: {}", fds.size(), health);
       }},
      {"batch of 500 tools/call", [&] {
         std::string batch = "[";
         for (int i = 0; i < 500; ++i) {
           if (i) batch += ",";
           batch += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"list_bundlos"}}}})",
                                i + 100);
         }
         batch += "]";
         size_t before = d.nas().Requests().size();
         auto r = d.Mcp("POST", "/mcp", batch, d.session());
         // The difference shows how many requests reached the NAS while the batch was handled.
         return fmt::format("status {}; NAS requests made: {}", r.status, d.nas().Requests().size() - before);
       }},
      {"60,000 initialize of one credential", [&] {
         // From 1200 addresses, 50 each: the rate limiter (60 a second per
         // address) holds none of them.
         const std::string body =
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
             R"("capabilities":{},"clientInfo":{"name":"x","version":"1"}}})";
         const std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                 d.secret() +
                                 "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
         std::atomic<int> ok{0};
         std::vector<std::thread> ts;
         for (int t = 0; t < 8; ++t) {
           ts.emplace_back([&, t] {
             // Eight threads share the addresses by stride: thread 0 takes 0, 8, 16 and so on, 150
             // each, with 50 requests per address, which makes 60,000.
             for (int a = t; a < 1200; a += 8) {
               std::string from = fmt::format("127.0.{}.{}", 20 + a / 250, 1 + a % 250);
               for (int i = 0; i < 50; ++i) {
                 int fd = ConnectTcp(port, from);
                 if (fd < 0) continue;
                 SendAll(fd, req);
                 if (ReadStatus(fd) == 200) ++ok;
                 ::close(fd);
               }
             }
           });
         }
         for (auto& t : ts) t.join();
         return fmt::format("{} sessions opened", ok.load());
       }},
      {"two objects of 400,000 members", [&] {
         std::string body = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{)";
         // The hexadecimal counter, 0 to 61a7f, keeps every member name distinct, so none collapse
         // as duplicates while the object is read.
         for (int i = 0; i < 400000; ++i) body += fmt::format("{}\"{:x}\":0", i ? "," : "", i);
         body += "}}";
         std::atomic<int> answered{0}, finished{0};
         std::vector<std::thread> ts;
         for (int i = 0; i < 2; ++i) {
           ts.emplace_back([&] {
             if (d.Mcp("POST", "/mcp", body, d.session()).status == 200) ++answered;
             // Counted whatever the status was, so the probing loop below ends even if both calls
             // are refused.
             ++finished;
           });
         }
         // The listener's health route, from an address of its own, while
         // the two are read.
         auto slowest = Clock::duration::zero();
         int probes = 0;
         while (finished < 2) {
           auto start = Clock::now();
           int fd = ConnectTcp(port, "127.0.0.60");
           SendAll(fd, "GET /tessel-healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
           (void)ReadStatus(fd, 120s);
           ::close(fd);
           // The time covers connecting as well as the reply, so a listener slow to accept shows
           // up too. The 120 s limit above lets a long stall be measured rather than cut off at
           // the default 30 s.
           slowest = std::max(slowest, Clock::now() - start);
           ++probes;
           std::this_thread::sleep_for(100ms);
         }
         for (auto& t : ts) t.join();
         return fmt::format("{} of 2 answered; /tessel-healthz at worst {} ms over {} probes", answered.load(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), probes);
       }},
  };

  fmt::print("binary: {}\n", tessel.empty() ? e2e::TesselBinary() : tessel);
  fmt::print("{:<40} {:>9} {:>9} {:>9} {:>9} {:>6} {:>8}  {}\n", "attack", "RSS MiB", "peak", "after", "growth",
             "alive", "health", "outcome");
  int n = 0;
  for (auto& a : attacks) {
    ++n;
    if (only != 0 && only != n) continue;
    Outcome o = h.Run(a.run);
    // Memory is converted from KiB to MiB, growth is peak minus before, and health reads as probes
    // answered out of probes made.
    fmt::print("{:<40} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>6} {:>4}/{:<3}  {}\n", a.name, o.before / 1024.0,
               o.peak / 1024.0, o.after / 1024.0, (o.peak - o.before) / 1024.0, o.alive ? "yes" : "NO",
               o.health_probes - o.health_failures, o.health_probes, o.note);
    // Flushed per row, so finished results are visible even if a later attack hangs.
    std::fflush(stdout);
    // Only the daemon's death makes an attack fail the run; failed health probes and unexpected
    // statuses are reported in the row and leave the exit code at 0.
    if (!o.alive) return 1;
  }
  return 0;
}
