// Test support of the management route tests: the management-auth setting
// (mgmtauth.h) with a stand-in folder below its scratch folder, and small
// file and reply helpers.
#pragma once

#include "tests/doubles/doubles.h"
#include "tests/support/mgmtauth.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tesselapi::testing {

// The token key and the event log live relative to the working folder, so
// the program works in a scratch folder. TESSEL_SYSROOT points at its
// "sysroot" (no notify tool, no NAS certificate). The fake NAS knows the
// administrator admin/adminpw and the user bob/bobpw, with the sessions
// sid-admin and sid-bob; NAS sessions of the development runtime log in
// with NAS_PASSWORD = adminpw.
class RouteEnvironment : public support::ManagementAuthEnvironment {
 public:
  void SetUp() override {
    support::ManagementAuthEnvironment::SetUp();
    std::filesystem::create_directories("sysroot/etc/config");
    ::setenv("TESSEL_SYSROOT", (std::filesystem::current_path() / "sysroot").c_str(), 1);
    ::setenv("NAS_PASSWORD", "adminpw", 1);
    nas = support::ManagementAuthEnvironment::nas();
  }
  void TearDown() override {
    nas = nullptr;
    support::ManagementAuthEnvironment::TearDown();
  }
  static std::string Sysroot() { return std::getenv("TESSEL_SYSROOT"); }

  inline static doubles::FakeNasProcess* nas = nullptr;
};

using support::ReadFile;
using support::WriteFile;

// The command's standard output; *status its wait status.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// The body of a raised HttpError.
inline nlohmann::json ErrorBody(int code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}};
}

}  // namespace tesselapi::testing
