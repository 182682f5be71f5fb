// Test helpers: a fake /proc tree and a scratch folder.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace systemmonitor::testing {

namespace fs = std::filesystem;

// A folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / fmt::format("sysmon-test-{}-{}", ::getpid(), n++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// One process of the fake tree.
struct FakeProcess {
  int64_t pid = 0;
  std::string cmdline;        // NUL-separated; empty for a kernel thread
  std::string name = "proc";  // status Name:
  std::string comm;           // the name inside stat's parentheses; empty: name
  uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;
  std::optional<uint64_t> rss_kb;  // no VmRSS line when absent
  uint64_t rchar = 0, wchar = 0;
  std::string environ;  // NUL-separated
  bool has_io = true;
};

class FakeProc {
 public:
  FakeProc() : root_(dir_.path() + "/proc") {
    fs::create_directories(root_);
    SetSystem(1000);
    WriteFile(root_ / "meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
    WriteFile(root_ / "cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nmodel name\t: x\n");
  }

  std::string root() const { return root_.string(); }

  // The aggregate "cpu " line holds `ticks` in the user field.
  void SetSystem(uint64_t ticks, const std::string& loadavg = "0.52 0.41 0.30 2/300 12345\n") {
    WriteFile(root_ / "stat", fmt::format("cpu  {} 0 0 0 0 0 0 0 0 0\ncpu0 {} 0 0 0 0 0 0 0 0 0\nintr 1 2 3\n",
                                          ticks, ticks));
    WriteFile(root_ / "loadavg", loadavg);
  }

  void Write(const std::string& rel, const std::string& content) { WriteFile(root_ / rel, content); }

  void Set(const FakeProcess& p) {
    fs::path d = root_ / std::to_string(p.pid);
    fs::create_directories(d);
    WriteFile(d / "cmdline", p.cmdline);
    std::string status = fmt::format("Name:\t{}\nState:\tS (sleeping)\n", p.name);
    if (p.rss_kb) status += fmt::format("VmRSS:\t{} kB\n", *p.rss_kb);
    status += "Threads:\t1\n";
    WriteFile(d / "status", status);
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime ...
    WriteFile(d / "stat", fmt::format("{} ({}) S 1 1 1 0 -1 4194560 10 0 0 0 {} {} {} {} 20 0 1 0 100 1000 50\n",
                                      p.pid, p.comm.empty() ? p.name : p.comm, p.utime, p.stime, p.cutime,
                                      p.cstime));
    if (p.has_io) {
      WriteFile(d / "io", fmt::format("rchar: {}\nwchar: {}\nsyscr: 1\nsyscw: 1\nread_bytes: 0\n", p.rchar, p.wchar));
    } else {
      fs::remove(d / "io");
    }
    WriteFile(d / "environ", p.environ);
  }

  void Remove(int64_t pid) { fs::remove_all(root_ / std::to_string(pid)); }

 private:
  TempDir dir_;
  fs::path root_;
};

}  // namespace systemmonitor::testing
