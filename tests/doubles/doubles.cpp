#include "tests/doubles/doubles.h"

#include "pkg/nas/tools.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace doubles {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Dechunk(const std::string& in) {
  std::string out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t len = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (len == 0) break;
    out += in.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

std::string DoublesDir() { return TESSEL_DOUBLES_DIR; }
std::string FakeNasPath() { return TESSEL_FAKENAS_PATH; }
std::string UtilStandinPath() { return DoublesDir() + "/bin/util"; }

std::vector<StandinCall> ReadStandinRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<StandinCall> calls;
  size_t pos = 0;
  for (size_t end; (end = all.find("\x1e\n", pos)) != std::string::npos; pos = end + 2) {
    std::string rec = all.substr(pos, end - pos);
    StandinCall call;
    size_t p = 0;
    size_t us = rec.find('\x1f');
    call.tool = rec.substr(0, us);
    while (us != std::string::npos) {
      p = us + 1;
      us = rec.find('\x1f', p);
      call.args.push_back(rec.substr(p, us == std::string::npos ? std::string::npos : us - p));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// ---- Sysroot

Sysroot::Sysroot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tessel-sysroot-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  tmp_ = tmpl;
  path_ = tmp_ + "/root";
  nas::ToolResult r = nas::RunTool("/bin/sh", {DoublesDir() + "/make-sysroot.sh", path_}, std::chrono::seconds(60));
  if (!r.ok()) throw std::runtime_error("make-sysroot.sh failed: " + r.error + " " + r.output);
}

Sysroot::~Sysroot() {
  if (exported_) {
    if (old_env_) {
      ::setenv("TESSEL_SYSROOT", old_env_->c_str(), 1);
    } else {
      ::unsetenv("TESSEL_SYSROOT");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

void Sysroot::Export() {
  if (!exported_) {
    if (const char* old = std::getenv("TESSEL_SYSROOT")) old_env_ = old;
    exported_ = true;
  }
  ::setenv("TESSEL_SYSROOT", path_.c_str(), 1);
}

void Sysroot::SetConfig(const std::string& section, const std::string& key, const std::string& value) {
  std::ofstream out(path_ + "/etc/config/Ostrel.conf", std::ios::app);
  out << section << '|' << key << '|' << value << '\n';
}

void Sysroot::Fail(const std::string& tool, int status) {
  WriteFile(path_ + "/standin/" + tool + ".fail", std::to_string(status) + "\n");
}

void Sysroot::Output(const std::string& tool, const std::string& text) {
  WriteFile(path_ + "/standin/" + tool + ".out", text);
}

void Sysroot::Reset(const std::string& tool) {
  std::error_code ec;
  std::filesystem::remove(path_ + "/standin/" + tool + ".fail", ec);
  std::filesystem::remove(path_ + "/standin/" + tool + ".out", ec);
}

// ---- HTTP

std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

HttpReply HttpCall(uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   std::chrono::milliseconds timeout) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = "socket failed";
    return r;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      r.error = "send failed";
      ::close(fd);
      return r;
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.error = "timed out";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t hdr_end = in.find("\r\n\r\n");
  if (hdr_end == std::string::npos) {
    if (r.error.empty()) r.error = "no complete reply";
    return r;
  }
  std::istringstream hs(in.substr(0, hdr_end));
  std::string line;
  std::getline(hs, line);
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace(Lower(line.substr(0, colon)), v);
  }
  r.body = in.substr(hdr_end + 4);
  if (Lower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) r.body = Dechunk(r.body);
  return r;
}

// ---- FakeNasProcess

std::string FakeNasProcess::Start(const Options& opts) {
  if (pid_ > 0) return "already running";
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<std::string> args = {FakeNasPath(), "--listen", "127.0.0.1:0"};
  if (!opts.state_file.empty()) args.insert(args.end(), {"--state", opts.state_file});
  if (!opts.record_file.empty()) args.insert(args.end(), {"--record", opts.record_file});
  if (!opts.sessions_file.empty()) args.insert(args.end(), {"--sessions-file", opts.sessions_file});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    pid_ = -1;
    return "start " + args[0] + ": " + std::strerror(rc);
  }
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "listening %u", &port) != 1 || port == 0 || port > 65535) {
    Stop();
    return "fakenas did not report its port (got \"" + line + "\")";
  }
  port_ = static_cast<uint16_t>(port);
  return "";
}

int FakeNasProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  pid_t w = 0;
  while ((w = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (w == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    status = -1;
  }
  pid_ = -1;
  port_ = 0;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

nlohmann::json FakeNasProcess::Requests() const {
  HttpReply r = HttpCall(port_, "GET", "/__fake/requests");
  return nlohmann::json::parse(r.body, nullptr, false);
}

bool FakeNasProcess::ClearRequests() const { return HttpCall(port_, "DELETE", "/__fake/requests").status == 200; }

bool FakeNasProcess::SetState(const nlohmann::json& state) const {
  return HttpCall(port_, "POST", "/__fake/state", {{"Content-Type", "application/json"}}, state.dump()).status == 200;
}

bool FakeNasProcess::SetFaults(const nlohmann::json& faults) const {
  return HttpCall(port_, "POST", "/__fake/faults", {{"Content-Type", "application/json"}}, faults.dump()).status ==
         200;
}

nlohmann::json FakeNasProcess::InFlightPeaks() const {
  HttpReply r = HttpCall(port_, "GET", "/__fake/in-flight");
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json FakeNasProcess::State() const {
  HttpReply r = HttpCall(port_, "GET", "/__fake/state");
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

bool FakeNasProcess::FailNext(int count, int status) const {
  nlohmann::json a = {{"count", count}, {"status", status}};
  return HttpCall(port_, "POST", "/__fake/fail", {{"Content-Type", "application/json"}}, a.dump()).status == 200;
}

bool FakeNasProcess::HangNext(int count, int seconds) const {
  nlohmann::json a = {{"count", count}, {"hang_seconds", seconds}};
  return HttpCall(port_, "POST", "/__fake/fail", {{"Content-Type", "application/json"}}, a.dump()).status == 200;
}

}  // namespace doubles
