// The nine account tools as a client reaches them: over the /mcp route of
// the real MCP server object, through the daemon's credential check (the
// administrators-group answer comes from the fake NAS), the tool pipeline
// and the usergroup provider, against the stateful fake NAS loaded with
// accounts_fixture.json. The provider's polls run on a manual clock.
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/testing/routetest.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "tests/support/zuveve_util.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zuveve {
namespace {

using mcptest::CallTool;
using mcptest::ResultText;
using nlohmann::json;
using namespace std::chrono_literals;

// The suite registers these three secrets in SetUpTestSuite. The first two belong to the same
// account and differ only in the write permission.
constexpr const char* kAdminWrite = "S-admin-write-0123456789";
constexpr const char* kAdminRead = "S-admin-read-0123456789";
constexpr const char* kBobWrite = "S-bob-write-0123456789";
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0002";  // the fixture's session of admin
// Unlike admin's session, this one is added to the fixture by Env::SetUp.
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0003";

// These are references to the static pointers, so they follow whatever is assigned to those later.
// A plain copy would keep the value from static initialisation.
testing::EventLog*& gLog = mcptest::RouteDoubles::log;
doubles::FakeNasProcess*& gNas = mcptest::RouteDoubles::nas;
json gFixture;

// GoogleTest runs this once before the first test, so gFixture is loaded by the time a test's
// SetUp sends it to the fake NAS.
class Env : public mcptest::RouteDoubles {
 public:
  void SetUp() override {
    RouteDoubles::SetUp();
    gFixture = mcptest::ReadJSON(ACCOUNTS_FIXTURE);
    gFixture["sessions"][kBobSid] = "bob";
  }
};
// The registration happens during static initialisation, ahead of the test run. GoogleTest owns
// the object from then on, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::string Golden(const std::string& name) { return mcptest::ReadFile(std::string(USERGROUP_TESTDATA) + "/" + name); }

// One server, directory and clock serve the whole suite, while the fake NAS gets fresh state
// before each test. The event log is not cleared between tests, so a search in it can also find
// rows from an earlier one.
class UserGroupRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new chronel::testing::TempDir();
    clock_ = std::make_shared<rt::ManualClock>();
    mcptest::RouteOptions o;
    // Bob holds the same permissions as the first credential, so an empty tool list for him can
    // only come from his account not being an administrator.
    o.credentials = {{kAdminWrite, "admin", "Admin desk", {{"usergroup", true}, {"write", true}}},
                     {kAdminRead, "admin", "Admin reader", {{"usergroup", true}}},
                     {kBobWrite, "bob", "Bob laptop", {{"usergroup", true}, {"write", true}}}};
    o.nasBaseURL = gNas->BaseURL();
    o.sessions = {{"admin", kAdminSid}, {"bob", kBobSid}};
    // A lambda cannot capture a static member, so a local copy is made. The captured pointer also
    // shares ownership, which keeps the clock alive for the provider.
    std::shared_ptr<rt::Clock> clock = clock_;
    o.providers = [clock](const ProviderDeps& deps) {
      return std::vector<mcpProvider>{{"usergroup", usergroup::NewUserGroupManager(deps.nasService, clock)}};
    };
    o.dir = dir_->path();
    o.listener = gLog->listener;
    served_ = new mcptest::Served(o);
  }
  static void TearDownTestSuite() {
    // The server goes first, because it was given the directory and the clock that are released
    // after it.
    delete served_;
    served_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    clock_.reset();
  }

  void SetUp() override {
    // Restores the fixture's accounts and forgets recorded requests, so no test depends on what an
    // earlier one changed or sent.
    ASSERT_TRUE(gNas->SetState(gFixture));
    ASSERT_TRUE(gNas->ClearRequests());
  }

  static uint16_t Port() { return served_->port(); }
  // The text of a tool's answer to the administrator with write.
  static std::string Tool(const std::string& tool, const json& args) {
    json result = CallTool(Port(), kAdminWrite, tool, args);
    // A missing isError counts as success. The check is an EXPECT because ASSERT cannot be used in
    // a function that returns a value; the text is returned either way.
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    return ResultText(result);
  }

  // The text of a tool's failure, answered as a result that says so.
  static std::string Failing(const std::string& tool, const json& args) {
    json result = CallTool(Port(), kAdminWrite, tool, args);
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    return ResultText(result);
  }

  static json State() { return gNas->State(); }
  // Gives a JSON null when no entry has the name, which is why the tests compare the result with
  // nullptr to show that something is gone.
  static json Find(const json& list, const std::string& name) {
    for (const json& e : list) {
      if (e.value("name", "") == name) return e;
    }
    return nullptr;
  }
  // A folder's rights as {"users": {...}, "groups": {...}}, without empty lists.
  static json Rights(const json& state, const std::string& folder) {
    // An unknown folder gives a null here and so ends as an empty object, the same as a folder
    // without rights.
    json f = Find(state["shares"]["folders"], folder);
    json out = json::object();
    for (const char* kind : {"users", "groups"}) {
      if (f.contains(kind) && !f[kind].empty()) out[kind] = f[kind];
    }
    return out;
  }
  // Returns the recorded requests to this path that carry the key and value in the query or the
  // form, in the order they were recorded. The break keeps a request that has them in both from
  // being counted twice.
  static std::vector<json> Sent(const std::string& path, const std::string& key, const std::string& value) {
    std::vector<json> out;
    for (const json& r : gNas->Requests()) {
      if (r.value("path", "") != path) continue;
      for (const char* where : {"query", "form"}) {
        if (r.contains(where) && r[where].contains(key) && r[where][key] == value) {
          out.push_back(r);
          break;
        }
      }
    }
    return out;
  }

  // Static because SetUpTestSuite is, and because GoogleTest builds a new fixture object for each
  // test.
  static chronel::testing::TempDir* dir_;
  static mcptest::Served* served_;
  static std::shared_ptr<rt::ManualClock> clock_;
};
chronel::testing::TempDir* UserGroupRoute::dir_ = nullptr;
mcptest::Served* UserGroupRoute::served_ = nullptr;
std::shared_ptr<rt::ManualClock> UserGroupRoute::clock_;

TEST_F(UserGroupRoute, ToolListFollowsPermissionsAndAdministrators) {
  const std::vector<std::string> reading = {"get_group", "get_user", "list_groups", "list_users"};
  const std::vector<std::string> all = {"create_group", "create_user", "delete_group", "delete_user", "get_group",
                                        "get_user",     "list_groups", "list_users",   "update_group"};
  struct Case {
    std::string who;
    std::string secret;
    std::vector<std::string> want;  // in name order
  };
  const Case cases[] = {
      {"administrator with usergroup", kAdminRead, reading},
      {"administrator with usergroup and write", kAdminWrite, all},
      {"not an administrator", kBobWrite, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // Whole lists are compared, so a tool too many fails as surely as one missing.
    EXPECT_EQ(mcptest::ToolNames(Port(), c.secret), c.want);
  }
}

// Create a user with groups and rights, read it back, create a group with
// members and rights, change its members (adds and removes in one form)
// and rights, delete both, list what is left: every answer byte for byte,
// and the fake's state after each change.
TEST_F(UserGroupRoute, AccountsEndToEnd) {
  // The password is a hard case for the form: in standard Base64 its first three bytes, Pw>,
  // become UHc+, and a plus that is not percent-encoded would be read as a space. The leading
  // slash in "/Media" checks that the folder name is normalised, since the right is looked up
  // under Media below.
  const json carol = {{"name", "carol"},
                      {"password", "Pw>?&c4rol"},
                      {"email", "carol@example.com"},
                      {"description", "Carol <ops>"},
                      {"telphone_country_code", "+49"},
                      {"telphone", "5550123"},
                      {"groups", {"staff"}},
                      {"sharedfolders_readwrite", {"Projects"}},
                      {"sharedfolders_readonly", {"/Media"}}};
  EXPECT_EQ(Tool("create_user", carol), Golden("user_carol.json"));
  json state = State();
  json user = Find(state["users"], "carol");
  EXPECT_EQ(user.value("password", ""), "Pw>?&c4rol");  // it travelled in Base64 and arrived whole
  EXPECT_EQ(user["groups"], json({"staff", "everyone"}));
  // The rights of guest and administrators are in the folder besides carol's, so this also shows
  // that creating her left them in place.
  EXPECT_EQ(Rights(state, "Projects"), json({{"users", {{"carol", "RW"}, {"guest", "RO"}}},
                                             {"groups", {{"administrators", "RW"}}}}));
  EXPECT_EQ(Rights(state, "Media")["users"], json({{"carol", "RO"}}));
  // The same golden file as for create_user, so the tool's answer on creation must equal a later
  // read of the user.
  EXPECT_EQ(Tool("get_user", {{"name", "carol"}}), Golden("user_carol.json"));

  const json ops = {{"name", "ops"},
                    {"description", "Operations"},
                    {"users", {"bob", "carol"}},
                    {"sharedfolders_rw", {"Public"}},
                    {"sharedfolders_no", {"Media"}}};
  EXPECT_EQ(Tool("create_group", ops), Golden("create_group_ops.json"));
  // State() returns a snapshot, so it has to be fetched again after each change.
  state = State();
  EXPECT_EQ(Find(state["accounts"]["groups"], "ops").value("description", ""), "Operations");
  EXPECT_EQ(Find(state["users"], "bob")["groups"], json({"everyone", "staff", "ops"}));
  EXPECT_EQ(Rights(state, "Public")["groups"]["ops"], "RW");
  EXPECT_EQ(Rights(state, "Media")["groups"]["ops"], "Deny");
  // A folder the request does not name gets no entry for the group at all, rather than a "Deny".
  EXPECT_FALSE(Rights(state, "Projects")["groups"].contains("ops"));

  // Drops the requests made so far, so that the count of member forms below covers update_group
  // alone.
  ASSERT_TRUE(gNas->ClearRequests());
  // The users list replaces the old one: from bob and carol to carol and dora, bob is removed,
  // dora is added and carol stays. The rights in the request also take the place of the earlier
  // ones on Public and Media.
  const json change = {{"name", "ops"},
                       {"description", "Ops team"},
                       {"users", {"carol", "dora"}},
                       {"sharedfolders_ro", {"Projects"}}};
  EXPECT_EQ(Tool("update_group", change), Golden("update_group_ops.txt"));
  std::vector<json> members = Sent("/cgi-bin/priv/privWizard.cgi", "action", "group_user_edit");
  // The group_user_detail requests carry the same action value, so they are taken out to leave
  // only the form that changes members.
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const json& r) { return r["form"].value("wiz_func", "") == "group_user_detail"; }),
                members.end());
  ASSERT_EQ(members.size(), 1u);
  // The raw form is compared, which pins the order and the encoding of its fields as well as their
  // values.
  EXPECT_EQ(members[0]["raw_form"], Golden("members_both.form"));
  state = State();
  EXPECT_EQ(Find(state["accounts"]["groups"], "ops").value("description", ""), "Ops team");
  EXPECT_EQ(Find(state["users"], "bob")["groups"], json({"everyone", "staff"}));
  EXPECT_EQ(Find(state["users"], "dora")["groups"], json({"everyone", "ops"}));
  EXPECT_FALSE(Rights(state, "Public")["groups"].contains("ops"));
  EXPECT_FALSE(Rights(state, "Media")["groups"].contains("ops"));
  EXPECT_EQ(Rights(state, "Projects")["groups"]["ops"], "RO");
  EXPECT_EQ(Tool("get_group", {{"name", "ops"}}), Golden("group_ops.json"));

  EXPECT_EQ(Tool("delete_user", {{"name", "carol"}}), Golden("delete_user_carol.txt"));
  state = State();
  EXPECT_EQ(Find(state["users"], "carol"), nullptr);
  EXPECT_EQ(Rights(state, "Projects")["users"], json({{"guest", "RO"}}));
  // Carol had the only user right on Media. Rights leaves out empty lists, so the whole key is
  // missing.
  EXPECT_FALSE(Rights(state, "Media").contains("users"));

  EXPECT_EQ(Tool("delete_group", {{"name", "ops"}}), Golden("delete_group_ops.txt"));
  state = State();
  EXPECT_EQ(Find(state["accounts"]["groups"], "ops"), nullptr);
  // Deleting the group also takes it out of its members' lists.
  EXPECT_EQ(Find(state["users"], "dora")["groups"], json({"everyone"}));
  EXPECT_FALSE(Rights(state, "Projects")["groups"].contains("ops"));

  EXPECT_EQ(Tool("list_users", json::object()), Golden("list_users.json"));
  EXPECT_EQ(Tool("list_groups", json::object()), Golden("list_groups.json"));
}

TEST_F(UserGroupRoute, FailedReadBackOfANewUserIsAJsonRpcError) {
  // The existence check and the wait read the account; the tool's own read
  // after them fails.
  ASSERT_TRUE(gNas->SetFaults(
      {{"user_info", json::array({{{"name", "erin"}, {"count", 2}}, {{"name", "erin"}, {"status", 500}}})}}));
  // Uses Rpc directly because this failure is a JSON-RPC error object, not a result with isError
  // set, which is what Failing expects. Of the three reads, the existence check and the first look
  // of the wait use up the count of 2, and the third gets the 500.
  json reply = mcptest::Rpc(Port(), kAdminWrite, "tools/call",
                            {{"name", "create_user"}, {"arguments", {{"name", "erin"}, {"password", "pw"}}}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  // JSON-RPC's code for an internal error.
  EXPECT_EQ(reply["error"]["code"], -32603);
  EXPECT_EQ(reply["error"]["message"],
            "failed to retrieve created user: Invalid response from the NAS, try again later or contact support if "
            "the issue persists.");
  // A failed read-back does not undo the creation.
  EXPECT_NE(Find(State()["users"], "erin"), nullptr) << "the user stays";
}

TEST_F(UserGroupRoute, PasswordReachesNoLogAndNoAudit) {
  const std::string password = "Zq9-unlikely-secret";
  // The create form carries the password in Base64, so a logged form would show this text and not
  // the plain one.
  const std::string base64 = encoding::Base64(password);
  tlog::Level level = tlog::GetLevel();
  // The most detailed level is set so that the check covers the trace lines too. The old level is
  // put back afterwards, as it is shared with the other tests.
  tlog::SetLevel(tlog::Level::Trace);
  std::vector<std::string> logged;
  tlog::CaptureForTest(&logged);
  // One that succeeds, one that the NAS refuses, one refused before the NAS.
  Tool("create_user", {{"name", "frank"}, {"password", password}});
  // A result other than 0 makes CreateUser give its internal error. The fault is still set for
  // hal, but his unknown group stops the call before the form is sent.
  ASSERT_TRUE(gNas->SetFaults({{"user_create", {{"result", "1"}}}}));
  EXPECT_EQ(Failing("create_user", {{"name", "gina"}, {"password", password}}),
            "Internal error, try again later or contact support if the issue persists.");
  EXPECT_EQ(Failing("create_user", {{"name", "hal"}, {"password", password}, {"groups", {"nogroup"}}}),
            "Group nogroup does not exist");
  // Capturing has to end before logged goes out of scope, since the logger holds a pointer to it.
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(level);
  // Without this, an empty capture would let the loop below pass without checking anything.
  EXPECT_FALSE(logged.empty());
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(base64), std::string::npos) << line;
  }

  // The audit writes the other arguments; its events arrive a moment later.
  for (const std::string name : {"frank", "gina", "hal"}) {
    SCOPED_TRACE(name);
    // For frank this is "name":"frank" with its quotes, as the argument stands in the audited
    // JSON.
    const std::string named = R"("name":")" + name + R"(")";
    std::vector<std::vector<std::string>> rows;
    // Polls up to 200 times with 50 ms between, about 10 seconds at most, and stops at the first
    // row found.
    for (int i = 0; i < 200 && rows.empty(); ++i) {
      rows = gLog->Rows(named);
      if (rows.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][5].find("(Command: create_user, Parameter: {"), std::string::npos) << rows[0][5];
  }
  for (const auto& row : gLog->Rows("(Command: create_user, Parameter: ")) {
    for (const std::string& field : row) {
      EXPECT_EQ(field.find(password), std::string::npos) << field;
      // The bare word is refused too, so the argument must be left out of the audit altogether,
      // not just have its value masked.
      EXPECT_EQ(field.find("password"), std::string::npos) << field;
    }
  }
}

}  // namespace
}  // namespace zuveve
