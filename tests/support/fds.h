// The process's open descriptors, for tests that check what a child started
// with exec would inherit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace support {

// Every descriptor open in this process right now.
inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The descriptors opened since `before` that an exec would hand on (no
// close-on-exec flag), each as "<fd> -> <what it is>".
inline std::vector<std::string> InheritableSince(const std::set<int>& before) {
  std::vector<std::string> out;
  for (int fd : OpenDescriptors()) {
    if (before.count(fd) != 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    out.push_back(std::to_string(fd) + " -> " + (ec ? std::string("?") : target.string()));
  }
  return out;
}

}  // namespace support
