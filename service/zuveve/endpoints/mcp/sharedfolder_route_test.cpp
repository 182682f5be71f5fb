// The four shared-folder tools as a client reaches them: over the /mcp route
// of the real MCP server object, through the daemon's credential check, the
// tool pipeline and the sharedfolder provider with the real user and group
// manager, against the stateful fake NAS loaded with accounts_fixture.json.
// Waits run on a manual clock.
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/sharedfolder.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/testing/routetest.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "tests/support/zuveve_util.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace zuveve {
namespace {

using nlohmann::json;
using mcptest::CallTool;
using mcptest::ResultText;

constexpr const char* kAdminSecret = "S-admin-0123456789";
constexpr const char* kReaderSecret = "S-reader-0123456789";
constexpr const char* kBobSecret = "S-bob-0123456789";
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0002";  // the fixture's session of admin
// Not in the fixture: Fixture() makes the session known to the fake NAS and Route() gives it to
// the daemon, and both must use this same value.
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0003";

// The event log and the fake NAS of the program.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new mcptest::RouteDoubles);
// References to the environment's pointers, not copies. These lines run at static initialisation,
// and a copy would keep the value of that moment instead of following what the environment stores
// later.
testing::EventLog*& gLog = mcptest::RouteDoubles::log;
doubles::FakeNasProcess*& gNas = mcptest::RouteDoubles::nas;

std::string Golden(const std::string& name) {
  return mcptest::ReadFile(std::string(SHAREDFOLDER_GOLDEN) + "/" + name);
}

// The fixture with a session for bob and volume figures with fractions.
json Fixture() {
  json state = mcptest::ReadJSON(ACCOUNTS_FIXTURE);
  state["sessions"][kBobSid] = "bob";
  json& detail = state["nasstatus"]["storage"]["volume_details"][0];
  detail["allocated_bytes"] = "1073741824";
  detail["used_percent"] = "45.67";
  detail["available_percent"] = "54.33";
  return state;
}

// admin may use every tool; the reader lacks "write"; bob holds both but is
// no administrator on the NAS.
mcptest::RouteOptions Route(const std::string& dir) {
  // The keys are a provider's name, which opens its tools, and "write", which the changing tools
  // need as well.
  std::map<std::string, bool> all = {{"sharedfolder", true}, {"write", true}};
  mcptest::RouteOptions o;
  o.credentials = {{kAdminSecret, "admin", "Admin desk", all},
                   {kReaderSecret, "admin", "Reader desk", {{"sharedfolder", true}}},
                   {kBobSecret, "bob", "Bob laptop", all}};
  // Reads the running fake's address, so Route() has to be called from test code after the
  // environment is set up, not from a static initialiser.
  o.nasBaseURL = gNas->BaseURL();
  o.sessions = {{"admin", kAdminSid}, {"bob", kBobSid}};
  o.dir = dir;
  o.listener = gLog->listener;
  return o;
}

// One server serves the whole suite, while the NAS state is loaded anew for each test. Tests
// therefore share the server and its manual clock, but no folders or permissions.
class SharedFolderRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new chronel::testing::TempDir();
    mcptest::RouteOptions o = Route(dir_->path());
    // The provider over the object's own NAS session service with the user
    // and group manager on it, as the daemon's table builds it, but with a
    // manual clock.
    o.providers = [](const ProviderDeps& deps) {
      auto nas = deps.nasService;
      // One clock for both managers, so their waits advance the same manual time.
      auto clock = std::make_shared<rt::ManualClock>();
      sharedfolder::Options opts;
      // The lambdas hold their own copies of the service pointer, because the manager keeps
      // calling them long after this function has returned.
      opts.current = [nas]() -> std::shared_ptr<nasservice::NasRequestProvider> { return nas; };
      // Builds a new user and group manager at each call, on the same NAS service as the folder
      // provider.
      opts.accounts = [nas, clock] { return usergroup::NewUserGroupManager(nas, clock); };
      opts.clock = clock;
      return std::vector<mcpProvider>{{"sharedfolder", sharedfolder::NewSharedFolderManager(nas, opts)}};
    };
    served_ = new mcptest::Served(o);
  }
  static void TearDownTestSuite() {
    // The server goes first, because it was given the directory's path and may still use it.
    delete served_;
    served_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gNas->SetState(Fixture()));
    // Clears injected faults, so that one set by an earlier test cannot reach this one.
    doubles::HttpCall(gNas->port(), "DELETE", "/__fake/faults");
  }

  // The text a tool answers `secret`; *is_error tells whether it failed.
  static std::string Call(const std::string& secret, const std::string& tool, const json& args,
                          bool* is_error = nullptr) {
    // An answer without "isError" counts as a success.
    json result = CallTool(served_->port(), secret, tool, args);
    if (is_error) *is_error = result.value("isError", false);
    return ResultText(result);
  }

  static chronel::testing::TempDir* dir_;
  static mcptest::Served* served_;
};
// Null until SetUpTestSuite runs, so neither pointer can be used while tests are being registered.
chronel::testing::TempDir* SharedFolderRoute::dir_ = nullptr;
mcptest::Served* SharedFolderRoute::served_ = nullptr;

TEST_F(SharedFolderRoute, EachToolAnswersItsGoldenText) {
  struct Case {
    std::string tool;
    json args;
    std::string golden;
  };
  const Case cases[] = {
      {"list_shared_folder", {{"detailed", true}}, "sharedfolder_route_list.json"},
      {"get_shared_folder", {{"folder_name", "Media"}}, "sharedfolder_route_get_media.json"},
      {"update_shared_folder_permission",
       {{"folder_name", "Projects"},
        {"users_readonly", {"bob"}},
        {"groups_readwrite", {"administrators"}},
        {"groups_deny", {"staff"}}},
       "sharedfolder_route_update_projects.txt"},
      {"create_shared_folder",
       {{"folder_name", "Reports"},
        {"vol_id", "1"},
        {"comment", "Quarterly <Q3>"},
        {"readwrite_users", {"bob"}},
        {"readonly_groups", {"staff"}}},
       "sharedfolder_route_create_reports.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Loaded again for each case, because the update and create cases change folders that the list
    // and get texts would otherwise show.
    ASSERT_TRUE(gNas->SetState(Fixture()));
    // Starts as the opposite of what is expected, so the check below passes only if Call really
    // wrote it.
    bool failed = true;
    EXPECT_EQ(Call(kAdminSecret, c.tool, c.args, &failed), Golden(c.golden));
    EXPECT_FALSE(failed);
  }
}

TEST_F(SharedFolderRoute, RefusalsAndFailuresAsTheClientSeesThem) {
  struct Case {
    std::string name;
    std::string secret;
    std::string tool;
    json args;
    json state_patch;
    std::string want;
  };
  // The refusals come from different layers. Bob's credential holds every permission needed, but
  // he is no administrator on the NAS. The reader acts as admin, but its credential lacks "write",
  // and the message names the credential's label, not the user. The last two are both a status 500
  // from the NAS: a failed folder listing has a message of its own, while a failed volume lookup,
  // made for the detailed list, is a plain error and reaches the client as "Internal error
  // occurred".
  const Case cases[] = {
      {"not an administrator", kBobSecret, "list_shared_folder", json::object(), nullptr,
       "this tool is only available for admin group"},
      {"no write permission", kReaderSecret, "update_shared_folder_permission", {{"folder_name", "Public"}}, nullptr,
       "Credential Reader desk does not have permission for tool update_shared_folder_permission"},
      {"bad argument", kAdminSecret, "list_shared_folder", {{"limit", 0}}, nullptr, "limit must be > 0"},
      {"refused name", kAdminSecret, "create_shared_folder", {{"folder_name", "a:b"}}, nullptr,
       "folder_name cannot contain any of these characters: / | \\ : ? < > * \""},
      {"NAS failure", kAdminSecret, "get_shared_folder", {{"folder_name", "Public"}},
       {{"faults", {{"share_list", {{"status", 500}}}}}},
       "Invalid response from the NAS, try again later or contact support if the issue persists."},
      {"plain failure", kAdminSecret, "list_shared_folder", {{"detailed", true}},
       {{"nasstatus", {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=lvList", {{"status", 500}}}}}}}},
       "Internal error occurred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json state = Fixture();
    // A merge patch changes just the keys it names and leaves the rest of the fixture. The null
    // check is needed because merging a patch that is not an object replaces the whole target,
    // which would leave the NAS with no state.
    if (!c.state_patch.is_null()) state.merge_patch(c.state_patch);
    ASSERT_TRUE(gNas->SetState(state));
    bool failed = false;
    EXPECT_EQ(Call(c.secret, c.tool, c.args, &failed), c.want);
    EXPECT_TRUE(failed);
  }
  // The reader still reads.
  ASSERT_TRUE(gNas->SetState(Fixture()));
  bool failed = true;
  // The same golden file as for admin: lacking "write" does not change what a read answers.
  EXPECT_EQ(Call(kReaderSecret, "get_shared_folder", {{"folder_name", "Media"}}, &failed),
            Golden("sharedfolder_route_get_media.json"));
  EXPECT_FALSE(failed);
}

// A folder made on the ZFS edition with users and groups, listed, read with
// its permissions, given new ones, and read again; the user and group
// checks are the real manager's.
TEST_F(SharedFolderRoute, ZfsFolderFromCreationToChangedPermissions) {
  json state = Fixture();
  // Switches the provider to the ZFS edition; the name is matched without regard to case, and the
  // listing below reports it as "zenith".
  state["nasstatus"]["storage"]["firmware"]["name"] = "ZENITH";
  ASSERT_TRUE(gNas->SetState(state));
  // Reduces an answer to "principal:name=permission " for each entry. Parsing does not throw; an
  // answer without the permissions object is returned as it came, so a failed comparison shows the
  // tool's own text.
  auto permissions = [](const std::string& answer) {
    json j = json::parse(answer, nullptr, false);
    std::string out;
    if (!j.is_object() || !j.contains("permissions")) return answer;
    for (const json& p : j["permissions"]["permissions"]) {
      out += p["principal"].get<std::string>() + ":" + p["name"].get<std::string>() + "=" +
             p["permission"].get<std::string>() + " ";
    }
    return out;
  };

  bool failed = true;
  // The ZFS edition takes pool_id where the standard one takes vol_id, and it alone uses the
  // quota.
  std::string created = Call(kAdminSecret, "create_shared_folder",
                             {{"folder_name", "Team"},
                              {"pool_id", "1"},
                              {"folder_quota", 2},
                              {"comment", "team space"},
                              {"readwrite_users", {"bob"}},
                              {"deny_users", {"dora"}},
                              {"readonly_groups", {"staff"}}},
                             &failed);
  ASSERT_FALSE(failed) << created;
  // admin=RW and guest=NO were not requested; they stand beside the requested rights after
  // creation. Users come before groups.
  EXPECT_EQ(permissions(created), "user:admin=RW user:bob=RW user:dora=NO user:guest=NO group:staff=RO ");
  json folder = json::parse(created);
  EXPECT_EQ(folder["comment"], "team space");
  // folder_quota 2 times 2^30 bytes.
  EXPECT_EQ(folder["capacity_bytes"], 2147483648) << "the folder's own dataset volume";

  const json listed = json::parse(Call(kAdminSecret, "list_shared_folder", {{"detailed", true}}));
  std::vector<std::string> names;
  for (const json& f : listed["sharedfolders"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Media", "Projects", "Public", "Team"}));
  EXPECT_EQ(listed["os"], "zenith");

  // Creation answers the very text that a later read gives, so the strings must match byte for
  // byte.
  EXPECT_EQ(Call(kAdminSecret, "get_shared_folder", {{"folder_name", "Team"}}), created);

  // The leading slash is accepted, and the answer repeats the name as it was given.
  std::string updated = Call(kAdminSecret, "update_shared_folder_permission",
                             {{"folder_name", "/Team"},
                              {"users_readwrite", {"dora"}},
                              {"users_readonly", {"bob"}},
                              {"groups_deny", {"staff"}},
                              {"groups_readwrite", {"administrators"}}},
                             &failed);
  ASSERT_FALSE(failed) << updated;
  // rfind with position 0 looks at the start alone, so this is a prefix test; the JSON after the
  // brace is not compared here.
  EXPECT_EQ(updated.rfind("Permissions for shared folder /Team updated successfully. Current permissions: {", 0), 0u);

  // The update replaces the entries rather than adding to them: admin and guest, which it did not
  // name, are gone. bob drops from RW to RO, dora rises from NO to RW and staff falls from RO to
  // NO.
  EXPECT_EQ(permissions(Call(kAdminSecret, "get_shared_folder", {{"folder_name", "Team"}})),
            "user:bob=RO user:dora=RW group:administrators=RW group:staff=NO ");
}

// The daemon's own provider table: its five providers in their fixed order,
// each with its number of tools, in the statistics; tools/list answers the
// tools of them all in name order.
TEST(DaemonProviderTable, FiveProvidersInOrderWithTheirToolCounts) {
  // Declared before the server, so it is destroyed after it.
  chronel::testing::TempDir dir;
  mcptest::RouteOptions o = Route(dir.path());
  constexpr const char* kEverySecret = "S-every-0123456789";
  std::map<std::string, bool> every;
  // These are permission keys, not provider names: the tools of the provider "arkive" are opened
  // by "files". "write" belongs to no provider.
  for (const char* p : {"sharedfolder", "usergroup", "nasstatus", "files", "scoutra", "write"}) every[p] = true;
  o.credentials.push_back({kEverySecret, "admin", "Every tool", every});
  o.providers = DefaultProviders;
  mcptest::Served served(o);
  StatisticsResponse stats = served.object()->GetStatistics();
  EXPECT_EQ(stats.ProvidersName,
            (std::vector<std::string>{"sharedfolder", "usergroup", "nasstatus", "arkive", "scoutra"}));
  // A map compares without regard to registration order; the vector above is what checks the
  // order.
  EXPECT_EQ(stats.ToolsCount, (std::map<std::string, uint64_t>{
                                  {"sharedfolder", 4}, {"usergroup", 9}, {"nasstatus", 7}, {"arkive", 3}, {"scoutra", 1}}));
  // tools/list is cut to what the credential may use: this one holds "sharedfolder" and "write",
  // so it sees four tools although five providers are registered.
  EXPECT_EQ(mcptest::ToolNames(served.port(), kAdminSecret),
            (std::vector<std::string>{"create_shared_folder", "get_shared_folder", "list_shared_folder",
                                      "update_shared_folder_permission"}));
  std::vector<std::string> all = mcptest::ToolNames(served.port(), kEverySecret);
  // The sum of the counts above: 4 + 9 + 7 + 3 + 1.
  EXPECT_EQ(all.size(), 24u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << ::testing::PrintToString(all);
}

}  // namespace
}  // namespace zuveve
