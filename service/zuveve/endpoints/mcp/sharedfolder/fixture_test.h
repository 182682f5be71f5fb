// The shared-folder provider against the fake NAS: one fake for the test
// program, loaded before every test with accounts_fixture.json (folders
// Public, Media, Projects; users admin, bob, dora; groups administrators,
// everyone, staff; volumes 1 and 2 of pool 1, the standard edition), a
// manager on a manual clock, and the stand-in for the user and group lookups.
#pragma once

#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/testing.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sharedfolder::testing {

using nlohmann::json;
using nlohmann::ordered_json;

inline constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0002";  // the fixture's session of admin
inline constexpr const char* kPrivRequest = "/cgi-bin/priv/privRequest.cgi";
inline constexpr const char* kWizReq = "/cgi-bin/wizReq.cgi";
inline constexpr const char* kAccessControl = "/cgi-bin/priv/AccessControl.cgi";
inline constexpr const char* kPrivWizard = "/cgi-bin/priv/privWizard.cgi";
inline constexpr const char* kVolumes = "/api/storage/v1/volumes";

using mcptest::kCommunication;
using mcptest::kInvalid;
using mcptest::Shown;

// What a returned error shows, as Shown writes a raised one.
inline std::string Shown(const errors::ErrorPtr& err) {
  if (!err) return "no error";
  return Shown([&] { mcpmodels::Raise(err); });
}

// The fake's fixture and the golden answers beside it.
inline json AccountsFixture() { return mcptest::ReadJSON(ACCOUNTS_FIXTURE); }
inline std::string Golden(const std::string& name) { return mcptest::ReadFile(std::string(SHAREDFOLDER_GOLDEN) + "/" + name); }

inline const std::string kTimeout = "InternalError: Timeout, please wait a moment then check the status again.";

class SharedFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nas_ = mcptest::StartFakeNas();
    ASSERT_NE(nas_, nullptr);
  }
  // The fake holds the test's output open while it runs.
  static void TearDownTestSuite() {
    delete nas_;
    nas_ = nullptr;
  }

  void SetUp() override {
    Load(AccountsFixture());
    ctx_ = mcptest::ContextOf("admin");
    Build();
  }

  // Replaces the fake's state (faults and record cleared).
  void Load(const json& state) {
    ASSERT_TRUE(nas_->SetState(state));
    doubles::HttpCall(nas_->port(), "DELETE", "/__fake/faults");
    doubles::HttpCall(nas_->port(), "DELETE", "/__fake/requests");
    doubles::HttpCall(nas_->port(), "DELETE", "/__fake/in-flight");
  }
  // The fixture with `patch` merged in.
  void Patch(const json& patch) {
    json state = AccountsFixture();
    state.merge_patch(patch);
    Load(state);
  }
  // The ZFS edition: its firmware name ends in zenith.
  void Zenith() { Patch({{"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}, {"version", "5.2.0"}}}}}}}}); }
  void Faults(const json& faults) { ASSERT_TRUE(nas_->SetFaults(faults)); }

  // The manager, with the stand-in answering the fixture's users and groups
  // (or the given ones).
  void Build(std::vector<std::string> users = {"admin", "bob", "dora"},
             std::vector<std::string> groups = {"administrators", "everyone", "staff"}) {
    sessions_ = std::make_shared<mcptest::FixedProvider>(nas_->BaseURL(), kAdminSid);
    accounts_ = std::make_shared<StandinAccounts>(std::move(users), std::move(groups));
    clock_ = std::make_shared<rt::ManualClock>();
    Options opts;
    auto sessions = sessions_;
    auto accounts = accounts_;
    opts.current = [sessions] { return sessions; };
    opts.accounts = [accounts] { return accounts; };
    opts.clock = clock_;
    opts.wall = [] { return std::chrono::system_clock::from_time_t(1755684000) + std::chrono::microseconds(123456); };
    manager_ = std::dynamic_pointer_cast<internal::Manager>(NewSharedFolderManager(sessions_, opts));
    mcptest::RegisterTools(*manager_, tools_, order_);
  }

  // A tool's answer, or what it raised as Shown tells it.
  std::string Tool(const std::string& tool, const ordered_json& args) {
    std::string text;
    std::string raised = Shown([&] {
      mcp::CallToolRequest req{tool, args};
      zuvevemodels::RunResult r = rt::RunSync(tools_.at(tool)->Run(ctx_, req));
      EXPECT_EQ(r.err, nullptr);
      EXPECT_EQ(r.result.content.size(), 1u);
      text = r.result.content.empty() ? "" : r.result.content[0].text;
    });
    return raised == "no error" ? text : raised;
  }

  // Recorded requests to `path` whose query or form holds key=value (every
  // one to the path when key is empty).
  static std::vector<json> Sent(const std::string& path, const std::string& key = "", const std::string& value = "") {
    std::vector<json> out;
    for (const json& r : nas_->Requests()) {
      if (r.value("path", "") != path) continue;
      if (!key.empty()) {
        auto has = [&](const char* part) {
          return r.contains(part) && r[part].is_object() && r[part].contains(key) &&
                 r[part][key].dump().find("\"" + value + "\"") != std::string::npos;
        };
        if (!has("query") && !has("form")) continue;
      }
      out.push_back(r);
    }
    return out;
  }
  // Requests that change something on the NAS.
  static size_t Changes() {
    return Sent(kWizReq, "action", "add_share").size() + Sent(kWizReq, "action", "add_snapshot_share").size() +
           Sent(kVolumes).size() + Sent(kAccessControl, "func", "set_access_control").size() +
           Sent(kPrivWizard, "wiz_func", "share_access_control").size() + Sent(kPrivRequest, "apply", "1").size();
  }
  // The folder of the fake's state named `name` (null when none).
  static json Folder(const std::string& name) {
    const json state = nas_->State();
    for (const json& f : state["shares"]["folders"]) {
      if (f.value("name", "") == name) return f;
    }
    return nullptr;
  }

  inline static doubles::FakeNasProcess* nas_ = nullptr;
  std::shared_ptr<mcptest::FixedProvider> sessions_;
  std::shared_ptr<StandinAccounts> accounts_;
  std::shared_ptr<rt::ManualClock> clock_;
  std::shared_ptr<internal::Manager> manager_;
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools_;
  std::vector<std::string> order_;
  mcperror::ContextPtr ctx_;
};

}  // namespace sharedfolder::testing
