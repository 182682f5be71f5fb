/*
 * Runs one fake NAS for the whole test program and points the authentication code at it. SetUp
 * enters the scratch folder before it starts the fake, then publishes the address and, if asked,
 * loads the accounts. The fake sits in a file-level pointer, so the static accessor can reach it
 * without the environment object.
 */
#include "tests/support/mgmtauth.h"

#include "pkg/auth/login.h"

#include "config/config.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

namespace support {

namespace {
std::unique_ptr<doubles::FakeNasProcess> g_nas;
}

doubles::FakeNasProcess* ManagementAuthEnvironment::nas() { return g_nas.get(); }

void ManagementAuthEnvironment::SetUp() {
  dir_ = std::make_unique<ScratchWorkingDir>("mgmtauth");
  config::GetConfig().Runtime = "development";
  g_nas = std::make_unique<doubles::FakeNasProcess>();
  // A fatal assertion returns from SetUp, so after a failed start neither the address nor the
  // accounts are set.
  ASSERT_EQ(g_nas->Start(), "");
  ::setenv("NAS_URL", g_nas->BaseURL().c_str(), 1);
  // As on the NAS itself: the tests that change a password write the
  // account file below their sysroot.
  auth::SetNasAccess(auth::NasAccess{.address = [url = g_nas->BaseURL()] { return url; }, .own_accounts = true});
  if (!accounts_) return;
  using nlohmann::json;
  ASSERT_TRUE(g_nas->SetState(
      json{{"hostname", "nas-one"},
           {"users",
            {{{"name", "admin"}, {"password", "adminpw"}, {"groups", {"administrators"}}, {"uid", 0}},
             {{"name", "bob"}, {"password", "bobpw"}, {"groups", {"everyone"}}, {"uid", 501}}}},
           {"sessions", {{"sid-admin", "admin"}, {"sid-bob", "bob"}}}}));
}

void ManagementAuthEnvironment::TearDown() {
  // The reverse of SetUp: the fake goes while the folder it was started in still exists.
  g_nas.reset();
  dir_.reset();
}

}  // namespace support
