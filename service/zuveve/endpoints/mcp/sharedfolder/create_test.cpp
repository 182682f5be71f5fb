// Creating folders on the fake NAS's three editions, the validation before
// anything is created, and the waits on the manual clock.
#include "pkg/log/log.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/fixture_test.h"

namespace sharedfolder::testing {
namespace {

using std::chrono::seconds;

// The smallest quota accepted, in bytes: 1 << 30 is 1073741824. Requests to the manager carry
// bytes, while the create tool takes folder_quota in units of this size.
constexpr int64_t kGiB = int64_t{1} << 30;
// The largest quota accepted, in bytes: 1 << 49 is 562949953421312, which is 524288 times kGiB.
// Both limits are inclusive; one byte more is refused.
constexpr int64_t kTiB512 = int64_t{1} << 49;
// Illegal characters share this one fixed text, which does not say which character was found.
// Control characters and ".." get another message that quotes the name.
const std::string kIllegal =
    "BadRequest: folder_name cannot contain any of these characters: / | \\ : ? < > * \"";

// A request the standard edition accepts as it stands: volume 1 exists in the fixture and has
// room. The pool and quota stay unset.
CreateZenithSharedFolderRequest Standard(std::string name) {
  CreateZenithSharedFolderRequest r;
  r.FolderName = std::move(name);
  r.VolID = "1";
  return r;
}

// A request for the ZFS edition, which is placed by pool and needs a quota in bytes. The default
// quota is the smallest one allowed, so cases that are not about quotas pass that check.
CreateZenithSharedFolderRequest Zfs(std::string name, int64_t quota = kGiB) {
  CreateZenithSharedFolderRequest r;
  r.FolderName = std::move(name);
  r.PoolID = "1";
  r.QuotaSize = quota;
  return r;
}

// Takes the request by value, so the change touches a copy, and returns it. That lets a table row
// adjust a single field inside an expression.
template <typename F>
CreateZenithSharedFolderRequest With(CreateZenithSharedFolderRequest r, F change) {
  change(r);
  return r;
}

// In the table tests the usual order is state, then faults, then Build. Loading state clears the
// faults and the recorded requests, and Build brings a fresh clock and fresh lookup counters, so a
// case does not see what the one before it left.
class CreateTest : public SharedFolderTest {
 protected:
  // Runs the creation to its end and turns the returned error into text, so success reads "no
  // error" and each refusal can be compared as a plain string.
  std::string Create(const CreateZenithSharedFolderRequest& r) {
    return Shown(rt::RunSync(manager_->CreateSharedFolder(ctx_, r)));
  }
  // The ZFS edition as a cluster.
  void Cluster() {
    // The ZENITH firmware name selects the ZFS edition and is_cluster makes it a cluster; both are
    // needed. Patch starts from the fixture again, so state set earlier in a test is lost.
    Patch({{"nasstatus",
            {{"storage", {{"firmware", {{"name", "ZENITH"}}}}}, {"ha", {{"single", {{"is_cluster", true}}}}}}}});
  }
};

// Each row breaks one rule and expects its exact message. The lookup count shows how far the
// validation got: 0 means it stopped before asking for accounts, 1 after the user list, 2 after
// the group list as well.
TEST_F(CreateTest, RefusalsComeBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    bool zfs;
    CreateZenithSharedFolderRequest req;
    std::string want;
    int lookups;  // user and group lists asked for
  };
  // The common end of the message for names that pass the illegal-character check but still cannot
  // be used; the quoted name goes before it.
  const std::string bad_name = R"(: it must not contain "/", "\" or control characters, nor be "." or "..")";
  // One leading slash is dropped before the checks: "/" becomes empty and "/Public" clashes with
  // Public, while "/a/b" still holds a slash and is refused. The control-character literal is
  // split in two because "\x01b" would be read as the single character 0x1b. The unknown-group row
  // names no users yet expects 2 lookups, so the user list is fetched there too.
  const Case cases[] = {
      {"empty", false, Standard(""), "BadRequest: folder_name cannot be empty", 0},
      {"only a slash", false, Standard("/"), "BadRequest: folder_name cannot be empty", 0},
      {"colon", false, Standard("a:b"), kIllegal, 0},
      {"asterisk", false, Standard("a*b"), kIllegal, 0},
      {"double quote", false, Standard("a\"b"), kIllegal, 0},
      {"slash inside", false, Standard("/a/b"), kIllegal, 0},
      {"control character", false, Standard("a\x01"
                                             "b"),
       "BadRequest: invalid shared folder name \"a\\x01b\"" + bad_name, 0},
      {"parent", false, Standard(".."), "BadRequest: invalid shared folder name \"..\"" + bad_name, 0},
      {"taken", false, Standard("/Public"), "BadRequest: shared folder with this name already exists", 0},
      {"unknown volume", false, With(Standard("New"), [](auto& r) { r.VolID = "9"; }),
       "BadRequest: vol_id does not exist", 0},
      {"full volume", false, With(Standard("New"), [](auto& r) { r.VolID = "2"; }),
       "BadRequest: vol_id does not have enough free space", 0},
      {"unknown pool", true, With(Zfs("New"), [](auto& r) { r.PoolID = "9"; }), "BadRequest: pool_id does not exist", 0},
      {"no pool", true, With(Zfs("New"), [](auto& r) { r.PoolID = ""; }), "BadRequest: pool_id does not exist", 0},
      {"no quota", true, Zfs("New", 0), "BadRequest: folder_quota must be at least 1GB", 0},
      {"a byte below 1 GB", true, Zfs("New", kGiB - 1), "BadRequest: folder_quota must be at least 1GB", 0},
      {"a byte above 512 TB", true, Zfs("New", kTiB512 + 1), "BadRequest: folder_quota must not exceed 512TB", 0},
      {"same user read-write and denied", false,
       With(Standard("New"), [](auto& r) { r.ReadWriteUsers = {"bob"};
         // The clash is between two lists, not within one. bob is a known user, and the count of 0
         // shows that the clash is found before the user list is fetched.
         r.DenyUsers = {"bob"}; }),
       "BadRequest: duplicate users found in request", 0},
      {"same group twice", false,
       With(Standard("New"), [](auto& r) { r.ReadOnlyGroups = {"staff"};
         r.DenyGroups = {"staff"}; }),
       "BadRequest: duplicate groups found in request", 0},
      {"user name with a comma", false, With(Standard("New"), [](auto& r) { r.ReadOnlyUsers = {"bob,dora"}; }),
       R"(BadRequest: invalid user name "bob,dora": it must not contain ",")", 0},
      {"group name with a comma", false, With(Standard("New"), [](auto& r) { r.DenyGroups = {"a,b"}; }),
       R"(BadRequest: invalid group name "a,b": it must not contain ",")", 0},
      {"unknown user", false, With(Standard("New"), [](auto& r) { r.ReadOnlyUsers = {"bob", "zed"}; }),
       "BadRequest: user zed does not exist", 1},
      {"guest the NAS does not list", false, With(Standard("New"), [](auto& r) { r.ReadOnlyUsers = {"guest"}; }),
       "BadRequest: user guest does not exist", 1},
      {"unknown group", false, With(Standard("New"), [](auto& r) { r.ReadWriteGroups = {"staff", "zed"}; }),
       "BadRequest: group zed does not exist", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches load a fresh state and clear the record, so the count of changes below covers
    // this case alone.
    if (c.zfs) {
      Zenith();
    } else {
      Load(AccountsFixture());
    }
    Build();
    EXPECT_EQ(Create(c.req), c.want);
    // The two counters are added up, so a row cannot tell which list was fetched, just how many
    // fetches there were.
    EXPECT_EQ(accounts_->user_lists + accounts_->group_lists, c.lookups);
    EXPECT_EQ(Changes(), 0u);
  }
}

// A failing lookup ends the creation with that lookup's own error and nothing is created. The
// request is for the standard edition, yet a failing pool list stops it too, so the pools are read
// there as well.
TEST_F(CreateTest, LookupFailuresComeBackAsTheyCame) {
  struct Case {
    std::string name;
    json patch;
    json faults;
    bool users_fail;
    std::string want;
  };
  const Case cases[] = {
      {"listing", nullptr, {{"share_list", {{"status", 500}}}}, false, kInvalid},
      {"pools", {{"nasstatus", {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=poolList", {{"status", 500}, {"body", "busy"}}}}}}}},
       nullptr, false, "plain: failed to get pool list: busy"},
      {"volumes", {{"nasstatus", {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=lvList", {{"status", 500}, {"body", "busy"}}}}}}}},
       nullptr, false, "plain: failed to get volume list: busy"},
      {"users", nullptr, nullptr, true, "plain: accounts unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null merge patch would replace the whole state with null, so a row without a patch passes
    // an empty object, which leaves the fixture unchanged.
    Patch(c.patch.is_null() ? json::object() : c.patch);
    // Must follow Patch, because loading the state deletes the faults set before it.
    Faults(c.faults.is_null() ? json::object() : c.faults);
    Build();
    // Set after Build, which replaces accounts_; an error set earlier would be lost with the old
    // object.
    if (c.users_fail) accounts_->users_err = errors::New("accounts unavailable");
    EXPECT_EQ(Create(Standard("New")), c.want);
    EXPECT_EQ(Changes(), 0u);
  }
}

// Checks for each edition which request creates the folder, its exact bytes, the rights the folder
// ends with and the time spent waiting.
TEST_F(CreateTest, EachEditionSendsItsOwnForm) {
  // Gives all editions the same comment and rights. The characters <, > and & in the comment show
  // how each form or JSON body escapes them.
  auto request = [](CreateZenithSharedFolderRequest r) {
    r.Comment = "Q3 <reports> & more";
    r.ReadWriteUsers = {"bob"};
    r.ReadOnlyGroups = {"staff"};
    r.DenyGroups = {"everyone"};
    return r;
  };
  struct Case {
    std::string name;
    // Runs after the plain fixture is loaded and puts the NAS into the wanted edition. The empty
    // one keeps the fixture's standard edition.
    std::function<void()> edition;
    CreateZenithSharedFolderRequest req;
    // An empty key makes Sent return each request to the path, which suits the cluster since its
    // creation has a path of its own.
    std::string path, key, value;  // the creating request
    std::string golden;
    bool form;  // golden of the form, else of the JSON body
  };
  const Case cases[] = {
      {"standard edition", [] {}, request(Standard("/Reports")), kWizReq, "action", "add_share",
       "sharedfolder_create_halos_form.txt", true},
      {"ZFS edition", [this] { Zenith(); }, request(Zfs("/Reports", 2 * kGiB)), kWizReq, "action",
       "add_snapshot_share", "sharedfolder_create_zenith_form.txt", true},
      {"ZFS cluster", [this] { Cluster(); }, request(Zfs("/Reports", 2 * kGiB)), kVolumes, "", "",
       "sharedfolder_create_ha_body.json", false},
      // A high-availability API that fails is no cluster.
      {"ZFS edition, cluster test refused",
       [this] {
         // The same firmware as Zenith(), but the high-availability address answers 500. The
         // creation then goes the way of the plain ZFS edition, hence the same golden file.
         Patch({{"nasstatus",
                 {{"storage", {{"firmware", {{"name", "ZENITH"}, {"version", "5.2.0"}}}}},
                  {"raw", {{"/api/ha/v1", {{"status", 500}}}}}}}});
       },
       request(Zfs("/Reports", 2 * kGiB)), kWizReq, "action", "add_snapshot_share",
       "sharedfolder_create_zenith_form.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(AccountsFixture());
    c.edition();
    Build();
    ASSERT_EQ(Create(c.req), "no error");
    std::vector<json> sent = Sent(c.path, c.key, c.value);
    ASSERT_EQ(sent.size(), 1u);
    // Compares the raw text and not the parsed fields, so the order of fields and their escaping
    // count too.
    EXPECT_EQ(sent[0][c.form ? "raw_form" : "body"].get<std::string>(), Golden(c.golden));
    EXPECT_EQ(Changes(), 2u) << "the creation and the permission overwrite";
    // The admin keeps access, guests are kept out.
    const json folder = Folder("Reports");
    // The request named neither admin nor guest; both entries were added by the manager. The keys
    // come out in alphabetical order because json keeps them sorted.
    EXPECT_EQ(folder.value("users", json::object()).dump(), R"({"admin":"RW","bob":"RW","guest":"Deny"})");
    EXPECT_EQ(folder.value("groups", json::object()).dump(), R"({"everyone":"Deny","staff":"RO"})");
    EXPECT_EQ(folder.value("comment", ""), "Q3 <reports> & more");
    // There are two pauses in each edition: two seconds each on a cluster, one second each
    // elsewhere. The expected time hangs on the case's name, so renaming the cluster row changes
    // what is expected here.
    EXPECT_EQ(clock_->Slept(), seconds(c.name == "ZFS cluster" ? 4 : 2)) << "one pause to appear, one to be ready";
  }
}

// The cluster sends the pool as a number, so the id is parsed: "+1" becomes 1, and "x" is refused
// although the pool list contains it.
TEST_F(CreateTest, ClusterBodyAndPoolId) {
  struct Case {
    std::string pool, comment;
    std::string want;
  };
  const Case cases[] = {
      {"+1", "", "no error"},
      {"x", "", "BadRequest: invalid pool_id: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    // Build can come before Patch here because it does not touch the fake's state, and the manager
    // finds the cluster when the call is made.
    Build();
    // The pool list names pool "+1" too, so that only the cluster reads it.
    Patch({{"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}}}, {"pools", {{{"poolID", "1"}}, {{"poolID", c.pool}}}}}},
                          {"ha", {{"single", {{"is_cluster", true}}}}}}}});
    EXPECT_EQ(Create(With(Zfs("Data"), [&](auto& r) { r.PoolID = c.pool; })), c.want);
    std::vector<json> sent = Sent(kVolumes);
    if (c.want != "no error") {
      EXPECT_TRUE(sent.empty());
      // A refused pool id sends no request, so there is no body to look at.
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    json body = json::parse(sent[0]["body"].get<std::string>());
    // Matches the number 1; the text "+1" passed on unchanged would not be equal to it.
    EXPECT_EQ(body["pool_id"], 1);
    EXPECT_FALSE(body.contains("description")) << "an empty comment is left out";
    EXPECT_TRUE(Sent(kWizReq, "action", "add_snapshot_share").empty());
  }
}

// The counterpart of the refusals one byte outside each limit: the limits themselves pass and
// reach the NAS as the same number of bytes, written as text.
TEST_F(CreateTest, QuotaLimitsPassExactly) {
  for (int64_t quota : {kGiB, kTiB512}) {
    SCOPED_TRACE(quota);
    Zenith();
    Build();
    EXPECT_EQ(Create(Zfs("Big", quota)), "no error");
    EXPECT_EQ(Sent(kWizReq, "action", "add_snapshot_share").at(0)["form"]["vol_size"], std::to_string(quota));
  }
}

// The tool's quota is multiplied by 1 << 30 and must not wrap. 8589934592 is 1 << 33, so its
// product would be 1 << 63, one more than a signed 64-bit integer holds; it has to be refused as
// too large, not as below 1 GB. Fractions are cut off, so 2.9 sends the same bytes as 2, and a
// number may also come as text.
TEST_F(CreateTest, ToolRefusesQuotasBeyondTheLimit) {
  struct Case {
    std::string name;
    ordered_json quota;
    std::string want;  // vol_size sent, or the refusal
  };
  const Case cases[] = {
      {"2", 2, "2147483648"},
      {"2 as text", "2", "2147483648"},
      {"2.9", 2.9, "2147483648"},
      {"512 TB", 524288, "562949953421312"},
      {"512 TB and 1 GB", 524289, "BadRequest: folder_quota must not exceed 512TB"},
      {"beyond the 64-bit byte count", 8589934592, "BadRequest: folder_quota must not exceed 512TB"},
      {"1e300", 1e300, "BadRequest: folder_quota must not exceed 512TB"},
      {"a huge text", "99999999999999999999", "BadRequest: folder_quota must not exceed 512TB"},
      {"none", nullptr, "BadRequest: folder_quota must be at least 1GB"},
      {"-1", -1, "BadRequest: folder_quota must be at least 1GB"},
      {"-1e300", -1e300, "BadRequest: folder_quota must be at least 1GB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zenith();
    Build();
    ordered_json args = {{"folder_name", "Q" + std::to_string(n++)}, {"pool_id", "1"}};
    // A null row leaves the argument out altogether instead of sending a JSON null; a missing
    // quota then counts as below 1 GB.
    if (!c.quota.is_null()) args["folder_quota"] = c.quota;
    std::string answer = Tool("create_shared_folder", args);
    // The want column has two uses: a text starting with BadRequest is the tool's whole answer,
    // anything else is the vol_size expected in the form.
    if (c.want.rfind("BadRequest", 0) == 0) {
      EXPECT_EQ(answer, c.want);
      EXPECT_TRUE(Sent(kWizReq, "action", "add_snapshot_share").empty());
    } else {
      EXPECT_EQ(answer.rfind("{\"name\":\"Q", 0), 0u) << answer;
      // at(0) throws when no creating request was recorded, so a missing request fails the test
      // instead of reading past the end.
      EXPECT_EQ(Sent(kWizReq, "action", "add_snapshot_share").at(0)["form"]["vol_size"], c.want);
    }
  }
  // The pool is checked before the quota, whatever its size.
  Zenith();
  Build();
  // Both the pool and the quota are wrong here, and the pool's message must win.
  EXPECT_EQ(Tool("create_shared_folder", {{"folder_name", "P"}, {"pool_id", "9"}, {"folder_quota", 8589934592}}),
            "BadRequest: pool_id does not exist");
  // The standard edition ignores the quota, also one beyond the ZFS limits.
  for (const ordered_json& quota : {ordered_json(5), ordered_json(524289), ordered_json(8589934592)}) {
    SCOPED_TRACE(quota.dump());
    Load(AccountsFixture());
    Build();
    // A successful answer is a JSON object, so an opening brace at position 0 tells it from a
    // raised error.
    EXPECT_EQ(Tool("create_shared_folder", {{"folder_name", "S"}, {"vol_id", "1"}, {"folder_quota", quota}}).rfind("{", 0),
              0u);
    EXPECT_TRUE(Sent(kWizReq, "action", "add_share").at(0)["form"].count("vol_size") == 0);
  }
}

// admin gets read-write and guest is denied unless the request names them; a right given by the
// request is kept, even one that denies admin.
TEST_F(CreateTest, AdminAndGuestDefaults) {
  struct Case {
    std::string name;
    CreateZenithSharedFolderRequest req;
    std::string users;  // the rights the folder ends with
  };
  const Case cases[] = {
      {"neither named", Standard("A"), R"({"admin":"RW","guest":"Deny"})"},
      {"admin denied", With(Standard("B"), [](auto& r) { r.DenyUsers = {"admin"}; }), R"({"admin":"Deny","guest":"Deny"})"},
      {"admin read only", With(Standard("C"), [](auto& r) { r.ReadOnlyUsers = {"admin"}; }),
       R"({"admin":"RO","guest":"Deny"})"},
  };
  // The rows share one state and one manager, so their folder names must differ or the duplicate
  // check would refuse the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(c.req), "no error");
    EXPECT_EQ(Folder(c.req.FolderName).value("users", json::object()).dump(), c.users);
  }
  // guest given read-only stays so and is not added to the denied users.
  Build({"admin", "bob", "dora", "guest"});
  // With guest now in the user list, naming it is accepted; with the default list the same request
  // is refused as an unknown user.
  EXPECT_EQ(Create(With(Standard("D"), [](auto& r) { r.ReadOnlyUsers = {"guest"}; })), "no error");
  EXPECT_EQ(Folder("D").value("users", json::object()).dump(), R"({"admin":"RW","guest":"RO"})");
  // Sent looks for the value with its quotes, so "D" finds just the folder of exactly that name.
  const json form = Sent(kWizReq, "share_name", "D").at(0)["form"];
  EXPECT_EQ(form["useno_len"], "0");
  EXPECT_EQ(form["userd0"], "guest");
}

// The pauses add up on the manual clock. By default a folder takes one pause to appear and one to
// be ready, so three polls for readiness give 1 + 3 = 4 seconds. A folder that is never ready
// still ends at 20, not 21, because one deadline covers both phases. A cluster gets 30 seconds.
TEST_F(CreateTest, WaitsForTheFolderOnTheManualClock) {
  std::vector<std::string> lines;
  // The log keeps a pointer to this local vector, so the capture has to be ended before the
  // function returns. The level found here is put back at the end as well.
  tlog::CaptureForTest(&lines);
  tlog::Level level = tlog::GetLevel();
  tlog::SetLevel(tlog::Level::Warn);
  struct Case {
    std::string name;
    json patch;
    std::function<CreateZenithSharedFolderRequest()> req;
    std::string want;
    seconds slept;
  };
  auto standard = [] { return Standard("W"); };
  auto zfs = [] { return Zfs("W"); };
  // A poll count of -1 means that the folder does not appear, however often it is asked for.
  const json never = {{"create_appear_polls", -1}};
  const json zfs_never = {{"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}}}}}}}, {"shares", never}};
  const json cluster_never = {
      {"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}}}}}, {"ha", {{"single", {{"is_cluster", true}}}}}}},
      {"shares", never}};
  const Case cases[] = {
      {"ready after three listings", {{"shares", {{"create_ready_polls", 3}}}}, standard, "no error", seconds(4)},
      {"appears at once, ready at once", {{"shares", {{"create_appear_polls", 0}, {"create_ready_polls", 0}}}}, standard,
       "no error", seconds(0)},
      {"never appears", {{"shares", {{"create_appear_polls", -1}}}}, standard, kTimeout, seconds(20)},
      {"never ready", {{"shares", {{"create_ready_polls", -1}}}}, standard, kTimeout, seconds(20)},
      {"ZFS, never appears", zfs_never, zfs, kTimeout, seconds(20)},
      {"cluster, never appears", cluster_never, zfs, kTimeout, seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    Build();
    EXPECT_EQ(Create(c.req()), c.want);
    EXPECT_EQ(clock_->Slept(), c.slept);
    // A folder that did not become ready stays; its rights were never set.
    if (c.want == kTimeout) {
      // Rights are written after the wait has succeeded, so a wait that times out must leave no
      // such request.
      EXPECT_TRUE(Sent(kAccessControl, "func", "set_access_control").empty());
    }
  }

  // A selectVolume that is not a number is logged and passed over.
  json abc = AccountsFixture();
  // Appended to the list because a merge patch would replace the whole array and lose volumes 1
  // and 2. One free byte is enough to pass the free-space check.
  abc["nasstatus"]["storage"]["volumes"].push_back({{"vol_no", "abc"}, {"freesize_bytes", "1"}});
  abc["shares"]["create_ready_polls"] = 0;
  Load(abc);
  Build();
  // Drops what the cases above logged, so that the message found below must come from this
  // creation.
  lines.clear();
  // The parse failure is not returned to the caller; it shows in the log, and the caller sees the
  // time-out.
  EXPECT_EQ(Create(With(Standard("V"), [](auto& r) { r.VolID = "abc"; })), kTimeout);
  bool logged = false;
  for (const std::string& l : lines) {
    logged |= l.find(R"(msg=failed to parse selectVolume: strconv.ParseInt: parsing "abc": invalid syntax)") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
  tlog::SetLevel(level);
  tlog::CaptureForTest(nullptr);
}

// The calls of the wait run under its deadline: a NAS that answers one of
// them only after the deadline does not stretch the wait, and that late
// answer does not count. Each case leaves one second of the wait for the
// call that the NAS answers five seconds late with the folder there and
// ready.
TEST_F(CreateTest, WaitCallsEndAtTheDeadline) {
  struct Case {
    std::string name;
    json shares;
    json faults;
    std::string want;
  };
  const json late = {{"delay_ms", 5000}};
  // A list of faults is used up in order: an entry with a count covers that many calls, then the
  // next one takes over. In the second row the 1 ms delay does little but use up the first 20
  // listings, one for the duplicate check and 19 for the wait.
  const Case cases[] = {
      // Nineteen existence checks find nothing, one pause after each; the
      // twentieth is answered late.
      {"existence check",
       {{"create_appear_polls", 0}, {"create_ready_polls", 0}},
       {{"share_exists", {{{"count", 19}, {"result", "0"}}, late}}},
       kTimeout},
      // Seen at once; nineteen listings show it not ready, one pause after
      // each; the twentieth (the duplicate check made one more before)
      // is answered late, and its error ends the wait at once.
      {"readiness listing",
       {{"create_appear_polls", 0}, {"create_ready_polls", 19}},
       {{"share_list", {{{"count", 20}, {"delay_ms", 1}}, late}}},
       kCommunication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch({{"shares", c.shares}});
    Faults(c.faults);
    Build();
    EXPECT_EQ(Create(Standard("L")), c.want);
    // Both rows have slept 19 seconds when the late call is made. A failed existence check does
    // not end the wait, so the last second is slept too; a failed listing returns its error at
    // once.
    EXPECT_EQ(clock_->Slept(), seconds(c.want == kTimeout ? 20 : 19));
    EXPECT_TRUE(Sent(kAccessControl, "func", "set_access_control").empty());
  }
}

// Tells which replies of the creating call are read. The standard edition and the cluster report a
// bad reply at once, while the ZFS edition reports a bad status but otherwise relies on the folder
// appearing.
TEST_F(CreateTest, CreationCallFailures) {
  struct Case {
    std::string name;
    json patch;
    json faults;
    bool zfs;
    std::string want;
    bool created;  // the folder stays on the NAS
  };
  const json zenith = {{"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}}}}}}}};
  const json cluster = {{"nasstatus", {{"storage", {{"firmware", {{"name", "ZENITH"}}}}}, {"ha", {{"single", {{"is_cluster", true}}}}}}}};
  // The last row fails after the creation: the folder is not removed again when its rights cannot
  // be set.
  const Case cases[] = {
      {"standard edition answers authPassed 0", nullptr, {{"share_create_halos", {{"result", "0"}}}}, false, kInvalid, false},
      {"standard edition answers 500", nullptr, {{"share_create_halos", {{"status", 500}}}}, false, kInvalid, false},
      {"standard edition reply undecodable", nullptr, {{"share_create_halos", {{"malformed", true}}}}, false,
       kCommunication, false},
      {"ZFS edition answers 500", zenith, {{"share_create_zenith", {{"status", 500}}}}, true, kInvalid, false},
      // Its reply is not read: an undecodable one is waited on like any other.
      {"ZFS edition reply undecodable", zenith, {{"share_create_zenith", {{"malformed", true}}}}, true, kTimeout, false},
      {"cluster answers 500", cluster, {{"volume_create", {{"status", 500}}}}, true, kInvalid, false},
      {"cluster reply not JSON", cluster, {{"volume_create", {{"malformed", true}}}}, true, kInvalid, false},
      {"cluster reply empty", cluster, {{"volume_create", {{"body", ""}}}}, true, kInvalid, false},
      {"cluster reply of another form", cluster, {{"volume_create", {{"body", R"({"volume_id":7})"}}}}, true, kInvalid,
       false},
      {"permission overwrite refused", nullptr, {{"acl_set", {{"result", "0"}}}}, false, kCommunication, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch.is_null() ? json::object() : c.patch);
    Faults(c.faults);
    Build();
    EXPECT_EQ(Create(c.zfs ? Zfs("F") : Standard("F")), c.want);
    // The folder must be missing exactly when the row says that it was not created.
    EXPECT_EQ(Folder("F").is_null(), !c.created);
  }

  // A ZFS folder that the NAS made although its reply does not parse gets
  // its rights like any other.
  json made = AccountsFixture();
  made.merge_patch(zenith);
  // The malformed fault creates nothing, so the folder is placed in the state beforehand. One poll
  // before it appears hides it from the duplicate check, which would otherwise refuse the name as
  // taken.
  made["shares"]["folders"].push_back({{"name", "G"}, {"volume", "1"}, {"appear_polls", 1}, {"ready_polls", 0}});
  Load(made);
  Faults({{"share_create_zenith", {{"malformed", true}}}});
  Build();
  EXPECT_EQ(Create(Zfs("G")), "no error");
  EXPECT_EQ(Folder("G").value("users", json::object()).dump(), R"({"admin":"RW","guest":"Deny"})");
}

// The arguments are loosely typed on purpose of the check: a number inside a list and a plain text
// in place of a list must not make the call fail. Were 3 taken as a user name, it would be refused
// as unknown.
TEST_F(CreateTest, ToolAnswersWhatGetAnswers) {
  std::string created = Tool("create_shared_folder", {{"folder_name", "/Reports"},
                                                      {"vol_id", "1"},
                                                      {"comment", "Quarterly"},
                                                      {"readwrite_users", {"bob", 3}},
                                                      {"readonly_groups", "staff"}});
  // Both answers are compared as text, so the creation must report the finished folder just as a
  // later read does, down to the order of fields.
  EXPECT_EQ(created, Tool("get_shared_folder", {{"folder_name", "/Reports"}}));
  EXPECT_EQ(created.rfind(R"({"name":"Reports",)", 0), 0u) << created;
  // A pool id given as a number reads as none.
  Zenith();
  // The manager is not rebuilt after the switch to ZFS, so this also shows that the edition is
  // determined anew for a later call. The number 1 gives the same refusal as an empty pool id,
  // although pool "1" exists.
  EXPECT_EQ(Tool("create_shared_folder", {{"folder_name", "Z"}, {"pool_id", 1}, {"folder_quota", 1}}),
            "BadRequest: pool_id does not exist");
}

}  // namespace
}  // namespace sharedfolder::testing
