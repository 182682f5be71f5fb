// The setting of a test of the management routes behind the real
// management authentication: a scratch working folder (the token key and
// the event log live relative to it), the development runtime, and the fake
// NAS answering logins and session checks at NAS_URL. Register it once per
// test program:
//
//   const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new support::ManagementAuthEnvironment);
#pragma once

#include "tests/doubles/doubles.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <memory>

namespace support {

class ManagementAuthEnvironment : public ::testing::Environment {
 public:
  // With `accounts`, the fake NAS knows the administrator "admin"
  // (password "adminpw", session "sid-admin") and the user "bob" ("bobpw",
  // "sid-bob") on the NAS "nas-one".
  explicit ManagementAuthEnvironment(bool accounts = true) : accounts_(accounts) {}

  void SetUp() override;
  void TearDown() override;

  // The fake NAS of the running program; null outside SetUp/TearDown.
  static doubles::FakeNasProcess* nas();

 private:
  bool accounts_;
  std::unique_ptr<ScratchWorkingDir> dir_;
};

}  // namespace support
