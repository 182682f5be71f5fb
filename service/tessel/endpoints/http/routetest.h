// Test support of the management route tests (header only; GoogleTest and
// tessel_test_doubles): one scratch working folder per test program with a
// stand-in folder below it, the fake NAS behind the logins, and small file
// and reply helpers.
#pragma once

#include "config/config.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tesselapi::testing {

// The token key and the event log live relative to the working folder, so
// the program works in a scratch folder. TESSEL_SYSROOT points at its
// "sysroot" (no notify tool, no NAS certificate). The fake NAS knows the
// administrator admin/adminpw and the user bob/bobpw, with the sessions
// sid-admin and sid-bob; NAS sessions of the development runtime log in
// with NAS_PASSWORD = adminpw.
class RouteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "mgmtapi.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("sysroot/etc/config");
    ::setenv("TESSEL_SYSROOT", (dir_ + "/sysroot").c_str(), 1);
    config::GetConfig().Runtime = "development";
    nas = new doubles::FakeNasProcess();
    ASSERT_EQ(nas->Start(), "");
    ::setenv("NAS_URL", nas->BaseURL().c_str(), 1);
    ::setenv("NAS_PASSWORD", "adminpw", 1);
    using nlohmann::json;
    ASSERT_TRUE(
        nas->SetState(json{{"hostname", "nas-one"},
                           {"users",
                            {{{"name", "admin"}, {"password", "adminpw"}, {"groups", {"administrators"}}, {"uid", 0}},
                             {{"name", "bob"}, {"password", "bobpw"}, {"groups", {"everyone"}}, {"uid", 501}}}},
                           {"sessions", {{"sid-admin", "admin"}, {"sid-bob", "bob"}}}}));
  }
  void TearDown() override {
    delete nas;
    nas = nullptr;
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string Sysroot() { return std::getenv("TESSEL_SYSROOT"); }

  inline static doubles::FakeNasProcess* nas = nullptr;

 private:
  std::string dir_;
  std::filesystem::path old_cwd_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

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
