// The nine tools run through their Run functions against the fake NAS
// (tests/doubles) loaded with accounts_fixture.json, the polls on a manual
// clock: the refusal orders, the failure rows, the forms the NAS receives
// and the time-outs.
#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>

#include <map>

namespace usergroup {
namespace {

using mcptest::kCommunication;
using mcptest::kInternal;
using mcptest::kInvalid;
using mcptest::Shown;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSid = "5e55104a0d5e55104a0d0002";  // admin's session in the fixture

// Callers compare the result for exact equality with the text of a whole form or schema dump, so
// field order, repeated fields and escaping in the testdata file all count.
std::string Golden(const std::string& name) { return mcptest::ReadFile(std::string(USERGROUP_TESTDATA) + "/" + name); }

// The first value of a recorded request's parameter, query or form.
std::string Param(const json& r, const std::string& key) {
  // The form is searched before the query, so a key sent in both yields the form's value. The
  // contains() check has to come first, because operator[] on a const json object must not be
  // given a missing key. A missing key and an empty value both come back as "", so use Has() where
  // presence alone matters.
  for (const char* where : {"form", "query"}) {
    if (!r.contains(where) || !r[where].contains(key)) continue;
    const json& v = r[where][key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
  }
  return "";
}
// Tests presence only, so a key sent with an empty value still counts.
bool Has(const json& r, const std::string& key) {
  return (r.contains("form") && r["form"].contains(key)) || (r.contains("query") && r["query"].contains(key));
}

// The fake's name of a recorded request that changes accounts, "" for a read.
std::string ChangingCall(const json& r) {
  // Sorts a request by path first and then by its parameters, since reads and changes can share a
  // CGI path. Whatever matches no rule counts as a read, so a new kind of change needs a rule
  // here: without one, the refusal tests would not notice it being sent.
  std::string path = r.value("path", "");
  std::string wiz = Param(r, "wiz_func");
  if (path == "/cgi-bin/wizReq.cgi") {
    if (wiz == "user_create") return "user_create";
    if (wiz == "user_group_create") return "group_create";
  }
  // The presence of apply marks the deletion. A subfunc of "user" is then a user deletion, and any
  // other value is taken as a group deletion.
  if (path == "/cgi-bin/priv/privRequest.cgi" && Has(r, "apply")) {
    return Param(r, "subfunc") == "user" ? "user_delete" : "group_delete";
  }
  if (path == "/cgi-bin/priv/privWizard.cgi") {
    if (wiz == "group_user_detail") return "group_description";
    // The wiz_func is not enough here: without the matching action parameter the request counts as
    // a read and yields "".
    if (wiz == "group_user_edit" && Param(r, "action") == "group_user_edit") return "group_members_set";
    if (wiz == "group_share_edit") return "group_shares_set";
  }
  return "";
}

// Fixture for the tool tests. SetUp puts the fake NAS back to the fixture's accounts, then builds
// a manager on a fresh manual clock with admin's session and context. A test usually loads a
// patch, runs a tool through Call or Fails, and then inspects what the fake recorded, its state,
// or the time slept. The fake is reached through static members, so tests share it and depend on
// Load to undo what earlier ones changed.
class UserGroupTools : public mcptest::FakeNasSuite<UserGroupTools> {
 public:
  static std::string FixturePath() { return ACCOUNTS_FIXTURE; }

 protected:
  void SetUp() override {
    // A fatal assertion here keeps the test body from running, so later code can use nas_ without
    // checking it again.
    ASSERT_NE(nas_, nullptr);
    // An empty patch merges nothing, which restores the plain fixture after whatever the previous
    // test did.
    Load(json::object());
    clock_ = std::make_shared<rt::ManualClock>();
    // Has to follow the creation of clock_, because Build hands the current pointer to the
    // manager.
    Build(kSid);
    ctx_ = mcptest::ContextOf("admin");
  }

  // Makes a new manager and registers its tools again. Assigning another clock to clock_ does not
  // reach a manager that is already built, so a test that swaps the clock must call Build
  // afterwards.
  void Build(const std::string& sid) {
    manager_ = NewUserGroupManager(std::make_shared<mcptest::FixedProvider>(nas_->BaseURL(), sid), clock_);
    mcptest::RegisterTools(*manager_, tools_, order_);
  }

  // The fixture with `patch` merged in; the record starts empty.
  static void Load(const json& patch) {
    // Works on a copy because merge_patch edits in place, and fixture_ must stay unchanged for the
    // next Load.
    json state = fixture_;
    // Merge patch rules apply: objects merge key by key, arrays are replaced whole and null
    // removes a key. A patch of {"accounts": {"user_appear_polls": 3}} therefore sets that one
    // value and leaves its neighbours alone.
    state.merge_patch(patch);
    LoadState(state);
  }

  // Runs one tool to its end as admin. A failure can leave here in two ways, as an exception or as
  // err in the result; Call and Fails deal with both.
  zuvevemodels::RunResult Run(const std::string& tool, const ordered_json& args) {
    // find() rather than operator[], which would insert a null command for a misspelt name and
    // then dereference it.
    auto it = tools_.find(tool);
    if (it == tools_.end()) throw std::runtime_error("no tool " + tool);
    mcp::CallToolRequest req{tool, args};
    return rt::RunSync(it->second->Run(ctx_, req));
  }
  // The text of a successful call.
  std::string Call(const std::string& tool, const ordered_json& args = nullptr) {
    // The default nullptr becomes JSON null, so a tool such as list_users is run without any
    // arguments object.
    zuvevemodels::RunResult r = Run(tool, args);
    EXPECT_EQ(r.err, nullptr) << (r.err ? r.err->Message() : "");
    EXPECT_EQ(r.result.content.size(), 1u);
    // The expectations above do not stop the function, so empty content still has to be handled
    // before the first item is read.
    return r.result.content.empty() ? "" : r.result.content[0].text;
  }
  // What a failing call raises.
  std::string Fails(const std::string& tool, const ordered_json& args = nullptr) {
    // An error returned in the result is rethrown with the prefix "returned: ", so it cannot equal
    // the expected texts. The failure tests thus also require that the tool throws rather than
    // returns its error.
    return Shown([&] {
      zuvevemodels::RunResult r = Run(tool, args);
      if (r.err) throw std::runtime_error("returned: " + r.err->Message());
    });
  }

  static std::vector<json> Record() {
    // The array is held in a local so that begin() and end() belong to the same object. The copies
    // stay valid after a later ClearRequests.
    json all = nas_->Requests();
    return std::vector<json>(all.begin(), all.end());
  }
  // The changing requests the fake received, by call name.
  static std::vector<std::string> Changes() {
    // Keeps the order of arrival and any repeats. An empty result means that only reads were
    // recorded since the record was last emptied.
    std::vector<std::string> out;
    for (const json& r : Record()) {
      if (std::string c = ChangingCall(r); !c.empty()) out.push_back(c);
    }
    return out;
  }
  // The recorded requests of one changing call.
  static std::vector<json> RecordOf(const std::string& call) {
    std::vector<json> out;
    for (const json& r : Record()) {
      if (ChangingCall(r) == call) out.push_back(r);
    }
    return out;
  }
  static size_t Count(const std::string& path, const std::string& key, const std::string& value) {
    size_t n = 0;
    // The comparison binds tighter than +=, so each request adds 1 when both path and parameter
    // match and 0 otherwise.
    for (const json& r : Record()) n += r.value("path", "") == path && Param(r, key) == value;
    return n;
  }
  static json State() { return nas_->State(); }
  // Gives null for an unknown user. Indexing that temporary with ["groups"] yields null again, so
  // comparing it with a list of groups fails instead of crashing.
  static json UserOf(const json& state, const std::string& name) {
    for (const json& u : state["users"]) {
      if (u.value("name", "") == name) return u;
    }
    return nullptr;
  }
  // The folder's "groups" object maps a group name to its right, such as "RW". A group at default
  // access has no key there, which is why tests check contains() for it.
  static json FolderOf(const json& state, const std::string& name) {
    for (const json& f : state["shares"]["folders"]) {
      if (f.value("name", "") == name) return f;
    }
    return nullptr;
  }

  // Shared with the manager, so Slept() tells how long the tools waited in their polls while no
  // real time passes.
  std::shared_ptr<rt::ManualClock> clock_;
  std::shared_ptr<UserGroupManager> manager_;
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools_;
  // Names in order of registration, which the map above loses because it sorts its keys.
  std::vector<std::string> order_;
  mcperror::ContextPtr ctx_;
};

// The text Fails gives for a refused argument, to keep the expected values in the tables short.
std::string Bad(const std::string& text) { return "BadRequest: " + text; }

TEST_F(UserGroupTools, RegistrationAndSchemas) {
  EXPECT_EQ(manager_->GetName(), "McpProviderUserGroupManagerEndpoint");
  EXPECT_EQ(order_, (std::vector<std::string>{"list_users", "delete_user", "create_user", "get_user", "list_groups",
                                              "delete_group", "create_group", "update_group", "get_group"}));
  ordered_json tools = ordered_json::object();
  for (const std::string& name : order_) {
    const auto& cmd = tools_[name];
    // rfind(prefix, 0) only matches at the start of the name. So get_user counts as a read and
    // needs "usergroup" alone, while delete_user also needs "write".
    bool writes = name.rfind("list_", 0) != 0 && name.rfind("get_", 0) != 0;
    EXPECT_EQ(cmd->Permissions(), writes ? (std::vector<std::string>{"usergroup", "write"})
                                         : std::vector<std::string>{"usergroup"})
        << name;
    // Reads are included: listing accounts needs an admin as much as changing them does.
    EXPECT_TRUE(cmd->RequireAdmin()) << name;
    mcp::Tool t = zuvevemodels::BuildTool(name, cmd->Options());
    tools[name] = ordered_json{{"description", t.description}, {"inputSchema", t.input_schema}};
  }
  // The object keeps insertion order and was filled by walking order_, so the golden file must
  // list the tools in registration order.
  EXPECT_EQ(encoding::MarshalJSONIndent(tools), Golden("tools.json"));
}

TEST_F(UserGroupTools, ArgumentsAreReadByKindAndKey) {
  // A name that is not a text reads as empty; arguments that are no object
  // hold nothing.
  EXPECT_EQ(Fails("get_user", {{"name", 501}}), Bad("name parameter is required"));
  EXPECT_EQ(Fails("get_group", ordered_json::array({"staff"})), Bad("name parameter is required"));
  // A list keeps its strings only; each tool reads its own key for the
  // no-access list.
  Call("create_group", {{"name", "ops"}, {"users", ordered_json::array({"bob", 7, "dora"})},
                        {"sharedfolders_deny", ordered_json::array({"Public"})}});
  json state = State();
  EXPECT_EQ(UserOf(state, "bob")["groups"], json({"everyone", "staff", "ops"}));
  // The number 7 in the list is dropped without an error, and the names on both sides of it still
  // join the group.
  EXPECT_EQ(UserOf(state, "dora")["groups"], json({"everyone", "ops"}));
  // create_group does not read sharedfolders_deny. No entry for ops therefore shows that the list
  // was passed over and Public stayed at default access.
  EXPECT_FALSE(FolderOf(state, "Public")["groups"].contains("ops"));
  Call("update_group", {{"name", "ops"}, {"sharedfolders_no", ordered_json::array({"Public"})}});
  // The record was not cleared between the two calls, so one form in total means that update_group
  // posted none for sharedfolders_no.
  EXPECT_TRUE(RecordOf("group_shares_set").size() == 1) << "only create_group's own rights form";
}

// Each refusal must come before the NAS is changed. Several cases leave the password out on
// purpose: the error they get shows how far the checks went. Without a password, "bob" still fails
// as taken, so that check comes first, while "Admin" gets as far as the password check and so is
// not reserved.
TEST_F(UserGroupTools, CreateUserRefusals) {
  struct Case {
    std::string what;
    ordered_json args;
    std::string want;
  };
  // The two lengths on either side of the limit, which counts bytes. The mixed name in the table
  // has 16 one-byte letters and 9 two-byte ones, so 16 + 18 = 34 bytes, and is refused although it
  // has only 25 letters.
  const std::string n32(32, 'u'), n33(33, 'u');
  const Case cases[] = {
      {"no name", {{"password", "pw"}}, Bad("name parameter is required")},
      {"33 bytes", {{"name", n33}, {"password", "pw"}}, Bad("username cannot be longer than 32 characters")},
      {"25 letters in 34 bytes", {{"name", "xxxxxxxxxxxxxxxxäääääääää"}, {"password", "pw"}},
       Bad("username cannot be longer than 32 characters")},
      {"admin", {{"name", "admin"}, {"password", "pw"}}, Bad("username 'admin' is reserved and cannot be created")},
      {"guest", {{"name", "guest"}, {"password", "pw"}}, Bad("username 'guest' is reserved and cannot be created")},
      {"taken name before the password", {{"name", "bob"}}, Bad("user bob already exists")},
      {"32 bytes pass the length check", {{"name", n32}}, Bad("password parameter is required")},
      {"case differs from a reserved name", {{"name", "Admin"}}, Bad("password parameter is required")},
      {"one-letter top-level part", {{"name", "carol"}, {"password", "pw"}, {"email", "c@example.c"}},
       Bad("email parameter is not a valid email address")},
      {"unknown group", {{"name", "carol"}, {"password", "pw"}, {"groups", {"staff", "nogroup"}}},
       Bad("Group nogroup does not exist")},
      {"group name case", {{"name", "carol"}, {"password", "pw"}, {"groups", {"Staff"}}},
       Bad("Group Staff does not exist")},
      {"unknown folder", {{"name", "carol"}, {"password", "pw"}, {"sharedfolders_readonly", {"/Nope"}}},
       Bad("invalid shared folder: shared folder 'Nope' does not exist")},
      {"folder name case", {{"name", "carol"}, {"password", "pw"}, {"sharedfolders_noaccess", {"media"}}},
       Bad("invalid shared folder: shared folder 'media' does not exist")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case so that Changes() speaks of this call alone.
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Fails("create_user", c.args), c.want);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
  }
  // The length and name checks come before any NAS request.
  ASSERT_TRUE(nas_->ClearRequests());
  EXPECT_EQ(Fails("create_user", {{"name", n33}, {"password", "pw"}}),
            Bad("username cannot be longer than 32 characters"));
  // Looks at the whole record rather than Changes(), because here even a read would be wrong.
  EXPECT_EQ(Record().size(), 0u);
}

TEST_F(UserGroupTools, CreateGroupRefusals) {
  struct Case {
    std::string what;
    ordered_json args;
    std::string want;
  };
  // Either side of the 128-byte limit. The 128-byte name is paired with an unknown user, so the
  // error about ghost proves that the length was accepted.
  const std::string n128(128, 'g'), n129(129, 'g');
  const Case cases[] = {
      {"no name", ordered_json::object(), Bad("name parameter is required")},
      {"space", {{"name", "my group"}}, Bad("group name my group contains invalid characters")},
      {"slash", {{"name", "a/b"}}, Bad("group name a/b contains invalid characters")},
      {"percent", {{"name", "100%"}}, Bad("group name 100% contains invalid characters")},
      {"129 bytes", {{"name", n129}}, Bad("group name " + n129 + " must be between 1 and 128 characters")},
      {"taken", {{"name", "staff"}}, Bad("group staff already exists")},
      {"128 bytes pass, unknown user", {{"name", n128}, {"users", {"bob", "ghost"}}}, Bad("user ghost does not exist")},
      {"unknown folder", {{"name", "ops"}, {"sharedfolders_default", {"Nope"}}},
       Bad("invalid shared folder: shared folder 'Nope' does not exist")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Fails("create_group", c.args), c.want);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
  }
}

TEST_F(UserGroupTools, UpdateGroupRefusals) {
  struct Case {
    std::string what;
    ordered_json args;
    std::string want;
  };
  // Where a list holds a good entry and a bad one, as with bob and ghost or Public and Nope, the
  // whole call is refused and the good entry is not applied either. An empty users list is refused
  // for administrators, though for staff it is accepted and changes nothing.
  const Case cases[] = {
      {"no name", {{"users", {"bob"}}}, Bad("name parameter is required")},
      {"unknown group", {{"name", "nogroup"}, {"description", "x"}}, "NotFound: group nogroup not found"},
      {"everyone", {{"name", "everyone"}, {"description", "x"}}, Bad("group 'everyone' cannot be updated")},
      {"administrators without admin", {{"name", "administrators"}, {"users", {"bob"}}, {"description", "x"}},
       Bad("administrators group must include 'admin' user")},
      {"administrators, empty list", {{"name", "administrators"}, {"users", ordered_json::array()}},
       Bad("administrators group must include 'admin' user")},
      {"unknown user", {{"name", "staff"}, {"users", {"bob", "ghost"}}}, Bad("user ghost does not exist")},
      {"unknown folder", {{"name", "staff"}, {"sharedfolders_ro", {"Public", "Nope"}}},
       Bad("invalid shared folder: shared folder 'Nope' does not exist")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Fails("update_group", c.args), c.want);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
  }
}

TEST_F(UserGroupTools, DeleteRefusals) {
  struct Case {
    std::string tool;
    ordered_json args;
    std::string want;
  };
  // The two tools report a missing account differently: delete_user answers NotFound, delete_group
  // answers BadRequest.
  const Case cases[] = {
      {"delete_user", ordered_json::object(), Bad("name parameter is required")},
      {"delete_user", {{"name", "admin"}}, Bad("user admin cannot be deleted")},
      {"delete_user", {{"name", "guest"}}, Bad("user guest cannot be deleted")},
      {"delete_user", {{"name", "ghost"}}, "NotFound: user ghost not found"},
      {"delete_group", ordered_json::object(), Bad("name parameter is required")},
      {"delete_group", {{"name", "ghost"}}, Bad("group ghost does not exist")},
      {"delete_group", {{"name", "administrators"}}, Bad("group administrators cannot be deleted")},
      {"delete_group", {{"name", "everyone"}}, Bad("group everyone cannot be deleted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Fails(c.tool, c.args), c.want);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
  }
  // A name that differs from a protected one in letter case is an ordinary
  // name.
  ASSERT_TRUE(nas_->ClearRequests());
  // The NotFound text shows that "Admin" passed the check for protected names and got as far as
  // the lookup.
  EXPECT_EQ(Fails("delete_user", {{"name", "Admin"}}), "NotFound: user Admin not found");
}

TEST_F(UserGroupTools, FailuresOfTheNas) {
  struct Case {
    std::string what;
    json faults;
    std::string tool;
    ordered_json args;
    std::string want;
  };
  // The fault names its group, so it is aimed at requests about administrators rather than at
  // those for other groups.
  const json admins = {{"name", "administrators"}, {"status", 500}};
  // Pins which text each failure produces, since the same fault does not read alike in every tool:
  // a refused rights form gives kInvalid in create_group but kCommunication in update_group. The
  // noop cases stand for a NAS that accepts a form and does nothing, which a tool can notice only
  // by reading the result back.
  const Case cases[] = {
      {"user list error status", {{"user_list", {{"status", 500}}}}, "list_users", nullptr, kInvalid},
      {"user list ret", {{"user_list", {{"result", "1"}}}}, "list_users", nullptr, kInvalid},
      {"user list undecodable", {{"user_list", {{"malformed", true}}}}, "list_users", nullptr, kCommunication},
      // The administrators lookup's failure is the one reported.
      {"administrators lookup", {{"group_members", admins}}, "list_users", nullptr, kCommunication},
      {"administrators after a list error", {{"group_members", admins}, {"user_list", {{"status", 500}}}},
       "list_users", nullptr, kCommunication},
      {"unknown user", {{"user_info", {{"result", "-1"}}}}, "get_user", {{"name", "bob"}},
       "NotFound: user bob not found"},
      {"account error status", {{"user_info", {{"status", 500}}}}, "get_user", {{"name", "bob"}}, kInvalid},
      {"user's groups", {{"user_groups", {{"status", 500}}}}, "get_user", {{"name", "bob"}}, kCommunication},
      {"user's folders ret", {{"user_shares", {{"result", "1"}}}}, "get_user", {{"name", "bob"}}, kCommunication},
      {"group list ret", {{"group_list", {{"result", "1"}}}}, "list_groups", nullptr, kInvalid},
      {"group list undecodable", {{"group_list", {{"malformed", true}}}}, "list_groups", nullptr, kCommunication},
      {"group members ret", {{"group_members", {{"result", "-1"}}}}, "get_group", {{"name", "staff"}}, kInvalid},
      {"group folders", {{"group_shares", {{"status", 404}}}}, "get_group", {{"name", "staff"}}, kInvalid},
      {"validation without administrators",
       {{"group_shares", {{"name", "administrators"}, {"status", 500}}}},
       "create_group",
       {{"name", "ops"}},
       Bad("invalid shared folder: failed to get administrators group for shared folder validation: Invalid "
           "response from the NAS, try again later or contact support if the issue persists.")},
      {"group not there after creation", {{"group_create", {{"noop", true}}}}, "create_group", {{"name", "ops"}},
       kInvalid},
      {"group rights not set", {{"group_shares_set", {{"status", 500}}}}, "create_group", {{"name", "ops"}},
       kInvalid},
      {"description not applied", {{"group_description", {{"noop", true}}}}, "update_group",
       {{"name", "staff"}, {"description", "New"}}, kCommunication},
      {"members not applied", {{"group_members_set", {{"noop", true}}}}, "update_group",
       {{"name", "staff"}, {"users", {"dora"}}}, kCommunication},
      {"rights form refused", {{"group_shares_set", {{"status", 500}}}}, "update_group",
       {{"name", "staff"}, {"sharedfolders_rw", {"Media"}}}, kCommunication},
      {"user delete error status", {{"user_delete", {{"status", 500}}}}, "delete_user", {{"name", "dora"}}, kInvalid},
      {"delete status error", {{"user_delete_status", {{"status", 500}}}}, "delete_user", {{"name", "dora"}},
       kInvalid},
      {"user stays listed", {{"user_delete", {{"noop", true}}}}, "delete_user", {{"name", "dora"}}, kCommunication},
      {"group delete error status", {{"group_delete", {{"status", 500}}}}, "delete_group", {{"name", "staff"}},
       kInvalid},
      // An outage of the existence read reads as a missing group.
      {"group list down before delete", {{"group_list", {{"status", 500}}}}, "delete_group", {{"name", "staff"}},
       Bad("group staff does not exist")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Load starts from the fixture each time, so the faults of one case do not carry over into the
    // next.
    Load({{"faults", c.faults}});
    EXPECT_EQ(Fails(c.tool, c.args), c.want);
  }
}

TEST_F(UserGroupTools, UserCreationReadsBackOnlyAfterAnAcceptedForm) {
  // setting_result 1: the internal-error text, and no read-back.
  Load({{"faults", {{"user_create", {{"result", "1"}}}}}});
  // The form was refused, so the tool must give up at once. The request count and the untouched
  // clock below show that it neither read the user back nor waited.
  EXPECT_EQ(Fails("create_user", {{"name", "carol"}, {"password", "pw"}}), kInternal);
  EXPECT_EQ(Count("/cgi-bin/priv/privWizard.cgi", "userName", "carol"), 1u) << "the existence check only";
  EXPECT_EQ(clock_->Slept(), 0s);

  // A reply that is not XML has no setting_result, which reads as 0: the
  // user is read back.
  Load({{"faults", {{"user_create", {{"body", "done"}, {"content_type", "text/plain"}}}}}});
  EXPECT_EQ(Fails("create_user", {{"name", "carol"}, {"password", "pw"}}), kInternal);
  // The user never appears, so the read-back runs to its limit. The first call slept 0s on this
  // same clock, so the 10s belong to this one alone.
  EXPECT_EQ(clock_->Slept(), 10s);
}

TEST_F(UserGroupTools, PollsEndOnTheirClock) {
  struct Case {
    std::string what;
    json patch;
    std::string tool;
    ordered_json args;
    std::string want;  // "" for success
    // Total manual time the tool must have slept, which also pins the time-out of each poll.
    std::chrono::seconds slept;
  };
  // The polls advance one second at a time: three waits for the user give 3s and two for the lock
  // give 2s. A count of -1 never clears, so the time-out itself shows: 10s for a new user, 30s for
  // the delete lock, 10s for a deleted group.
  const Case cases[] = {
      {"user readable after three reads", {{"accounts", {{"user_appear_polls", 3}}}}, "create_user",
       {{"name", "carol"}, {"password", "pw"}}, "", 3s},
      {"user never readable", {{"accounts", {{"user_appear_polls", -1}}}}, "create_user",
       {{"name", "carol"}, {"password", "pw"}}, kInternal, 10s},
      {"delete lock clears", {{"accounts", {{"delete_lock_polls", 2}}}}, "delete_user", {{"name", "dora"}}, "", 2s},
      // A lock that never clears ends the wait, the listing decides.
      {"delete lock never clears", {{"accounts", {{"delete_lock_polls", -1}}}}, "delete_user", {{"name", "dora"}}, "",
       30s},
      {"lock never clears, user listed",
       {{"faults", {{"user_delete", {{"noop", true}}}, {"user_delete_status", {{"result", "1"}}}}}}, "delete_user",
       {{"name", "dora"}}, kCommunication, 30s},
      {"group listed twice more", {{"accounts", {{"group_delete_polls", 2}}}}, "delete_group", {{"name", "staff"}},
       "", 2s},
      {"group still listed", {{"accounts", {{"group_delete_polls", -1}}}}, "delete_group", {{"name", "staff"}},
       kInternal, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.patch);
    // Slept() adds up over a clock's life, so each case needs a new one, and Build must follow to
    // give it to the manager.
    clock_ = std::make_shared<rt::ManualClock>();
    Build(kSid);
    if (c.want.empty()) {
      EXPECT_NE(Call(c.tool, c.args), "");
    } else {
      EXPECT_EQ(Fails(c.tool, c.args), c.want);
    }
    EXPECT_EQ(clock_->Slept(), c.slept);
  }
}

// The steps build on one another without a reload. The first call brings staff to bob, dora and
// admin, the second cuts it to dora, and the last two must leave it like that.
TEST_F(UserGroupTools, MemberForms) {
  // Only adds: unselect_user once, empty.
  EXPECT_EQ(Call("update_group", {{"name", "staff"}, {"users", {"bob", "dora", "admin"}}}),
            "Group staff updated successfully");
  std::vector<json> forms = RecordOf("group_members_set");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["raw_form"], Golden("members_add.form"));
  // Position 0 means that action is the first parameter of the query string; the other fields
  // travel in the form.
  EXPECT_EQ(forms[0]["raw_query"].get<std::string>().find("action=group_user_edit&"), 0u);

  // Only removes: no select_user at all.
  ASSERT_TRUE(nas_->ClearRequests());
  EXPECT_EQ(Call("update_group", {{"name", "staff"}, {"users", {"dora"}}}), "Group staff updated successfully");
  forms = RecordOf("group_members_set");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["raw_form"], Golden("members_remove.form"));
  EXPECT_EQ(UserOf(State(), "bob")["groups"], json({"everyone"}));

  // The members as they are, or an empty list: nothing is posted.
  for (const ordered_json& users : {ordered_json({"dora"}), ordered_json::array()}) {
    // Without this the forms of the earlier steps would still be in the record and Changes() could
    // not be empty.
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Call("update_group", {{"name", "staff"}, {"users", users}}), "Group staff updated successfully");
    EXPECT_EQ(Changes(), std::vector<std::string>{}) << users.dump();
  }
  // An empty list is taken as nothing to change, not as removing everyone, so dora is still a
  // member.
  EXPECT_EQ(UserOf(State(), "dora")["groups"], json({"everyone", "staff"}));
}

// The folder lists describe a group's rights as a whole: a folder left out of them loses its
// former setting. Only when no list holds an entry does update_group leave the rights alone.
TEST_F(UserGroupTools, RightsForms) {
  // One read-write folder: every other folder returns to default access.
  EXPECT_EQ(Call("update_group", {{"name", "staff"}, {"sharedfolders_rw", {"/Projects"}}}),
            "Group staff updated successfully");
  std::vector<json> forms = RecordOf("group_shares_set");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["raw_form"], Golden("rights_rw.form"));
  json state = State();
  // The folder was given as "/Projects", so the leading slash is dropped before the name is
  // matched.
  EXPECT_EQ(FolderOf(state, "Projects")["groups"]["staff"], "RW");
  EXPECT_FALSE(FolderOf(state, "Media")["groups"].contains("staff")) << "Deny was reset";

  // Lists that are all empty change nothing; nor does an empty description.
  for (const ordered_json& args :
       {ordered_json{{"name", "staff"}, {"sharedfolders_rw", ordered_json::array()}},
        ordered_json{{"name", "staff"}, {"description", ""}}}) {
    ASSERT_TRUE(nas_->ClearRequests());
    EXPECT_EQ(Call("update_group", args), "Group staff updated successfully");
    EXPECT_EQ(Changes(), std::vector<std::string>{}) << args.dump();
  }

  // A new group without lists gets every folder at default access.
  ASSERT_TRUE(nas_->ClearRequests());
  // Unlike update_group, create_group posts a rights form even when no folder list is given.
  Call("create_group", {{"name", "ops"}});
  forms = RecordOf("group_shares_set");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["raw_form"], Golden("rights_default.form"));
}

TEST_F(UserGroupTools, NewUserJoinsEveryoneOnce) {
  // staff is given twice on purpose. The form must hold it once, followed by everyone, which the
  // tool adds itself: gp0 and gp1, so gp_len is 2.
  Call("create_user", {{"name", "carol"}, {"password", "pw"}, {"groups", {"staff", "staff"}}});
  std::vector<json> forms = RecordOf("user_create");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(Param(forms[0], "gp_len"), "2");
  EXPECT_EQ(forms[0]["form"]["gp0"], "staff");
  EXPECT_EQ(forms[0]["form"]["gp1"], "everyone");
  EXPECT_EQ(UserOf(State(), "carol")["groups"], json({"staff", "everyone"}));

  ASSERT_TRUE(nas_->ClearRequests());
  // With no groups given, everyone is the only entry, so gp_len is 1.
  Call("create_user", {{"name", "dan"}, {"password", "pw"}});
  forms = RecordOf("user_create");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(Param(forms[0], "gp_len"), "1");
  EXPECT_EQ(forms[0]["form"]["gp0"], "everyone");
}

TEST_F(UserGroupTools, UserReadings) {
  // A reply without uid is an existing user with uid 0.
  Load({{"faults",
         {{"user_info",
           {{"name", "bob"},
            {"content_type", "text/xml"},
            {"body", "<VeltraDocRoot><userInfo><username>bob</username></userInfo></VeltraDocRoot>"}}}}}});
  // Groups and folders are still filled in, because they come from requests the fault does not
  // touch, while the missing account fields read as empty. In Public the user's RW beside the
  // group's RO gives RW; in Media and Projects the user has NoSetting, so the group's Deny takes
  // effect.
  EXPECT_EQ(Call("get_user", {{"name", "bob"}}),
            R"({"name":"bob","sharedfolder_settings":[{"name":"Public","user_permission":"RW",)"
            R"("group_permission":"RO","effective_permission":"RW"},{"name":"Media","user_permission":"NoSetting",)"
            R"("group_permission":"Deny","effective_permission":"Deny"},{"name":"Projects",)"
            R"("user_permission":"NoSetting","group_permission":"Deny","effective_permission":"Deny"}],)"
            R"("groups":["everyone","staff"],"telphone":"","telphone_country_code":"","email":"","description":"",)"
            R"("uid":0})");
}

TEST_F(UserGroupTools, NoSessionSendsNothing) {
  // An empty session id replaces the manager SetUp made, so no authenticated request can be
  // formed.
  Build("");
  // Covers a listing, a single read and a change. The arguments include a name and a password, so
  // what fails is the missing session and not a required parameter.
  for (const std::string tool : {"list_users", "get_group", "create_user"}) {
    EXPECT_EQ(Fails(tool, {{"name", "carol"}, {"password", "pw"}}), "plain: failed to create authenticated request")
        << tool;
  }
  // SetUp emptied the record, so zero covers all three tools, reads included.
  EXPECT_EQ(Record().size(), 0u);
}

}  // namespace
}  // namespace usergroup
