// Reading and overwriting a folder's rights through both permission APIs of
// the fake NAS, and the verification on the manual clock.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/fixture_test.h"

#include <fmt/format.h>

#include <algorithm>

namespace sharedfolder::testing {
namespace {

using std::chrono::seconds;

// The end of the refusal for an unsafe folder name. Tests put the quoted name in front of it.
const std::string kBadName =
    R"(: it must not contain "/", "\" or control characters, nor be "." or "..")";

// The nodes of a set, "principal:name=code".
std::string NodesOf(const SharedFolderPermissionResponse& p) {
  // Each node is followed by a space, the last one too, so expected strings end in a space and an
  // empty set gives "". The order is the one received, which makes it part of what the tests
  // compare.
  std::string out;
  for (const PermissionNode& n : p.Nodes) out += n.Principal + ":" + n.Name + "=" + n.Permission + " ";
  return out;
}

// The rights the fake keeps for a folder, "users {...} groups {...}".
std::string RightsOf(const json& folder) {
  // A folder without one of the lists prints it as {}, so a cleared list and an absent one compare
  // equal.
  return "users " + folder.value("users", json::object()).dump() + " groups " +
         folder.value("groups", json::object()).dump();
}

// The order is read and write, read only, no access, first for users and then for groups. Tests
// that concern only users leave the groups out, which asks for their removal and not for keeping
// them.
UpdatePermissionRequest Request(std::string folder, std::vector<std::string> rw, std::vector<std::string> ro,
                                std::vector<std::string> no, std::vector<std::string> grw = {},
                                std::vector<std::string> gro = {}, std::vector<std::string> gno = {}) {
  UpdatePermissionRequest r;
  r.SharedFolderName = std::move(folder);
  r.UsersRW = std::move(rw);
  r.UsersRO = std::move(ro);
  r.UsersNo = std::move(no);
  r.GroupsRW = std::move(grw);
  r.GroupsRO = std::move(gro);
  r.GroupsNo = std::move(gno);
  return r;
}

TEST_F(SharedFolderTest, ReadFallsBackToTheWizardApiOn404Only) {
  struct Case {
    std::string name;
    json patch;
    json faults;
    std::string want;  // nodes, or the error
    // Shows that the wizard was or was not asked, which the result alone cannot: an error on the
    // access-control read must not be followed by a second request.
    bool wizard_asked;
  };
  // The wizard cases expect the same entries plus user:guest=0, because the fake's wizard read
  // lists guest even where the folder has no right for it.
  const std::string access_control = "user:bob=2 group:administrators=2 group:everyone=1 ";
  const Case cases[] = {
      {"access-control API", nullptr, nullptr, access_control, false},
      {"access-control API in words", {{"shares", {{"acl_words", true}}}}, nullptr, access_control, false},
      {"no access-control API", {{"shares", {{"access_control_api", false}}}}, nullptr,
       "user:bob=2 group:administrators=2 group:everyone=1 user:guest=0 ", true},
      {"access-control read answers 404", nullptr, {{"acl_get", {{"status", 404}}}},
       "user:bob=2 group:administrators=2 group:everyone=1 user:guest=0 ", true},
      {"access-control read answers 500", nullptr, {{"acl_get", {{"status", 500}}}}, kCommunication, false},
      {"access-control read undecodable", nullptr, {{"acl_get", {{"malformed", true}}}}, kCommunication, false},
      {"wizard read answers 500", {{"shares", {{"access_control_api", false}}}},
       {{"wizard_acl_get", {{"status", 500}}}}, kInvalid, true},
      {"neither API", {{"shares", {{"access_control_api", false}, {"wizard_acl_api", false}}}}, nullptr,
       "plain: unsupported arkive API", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch.is_null() ? json::object() : c.patch);
    Faults(c.faults.is_null() ? json::object() : c.faults);
    auto [p, err] = rt::RunSync(manager_->GetSharedFolderPermission(ctx_, "/Public"));
    // One string stands for either outcome, so a case that should fail but succeeds shows the
    // nodes it got.
    EXPECT_EQ(err ? Shown(err) : NodesOf(p), c.want);
    EXPECT_EQ(Sent(kPrivWizard, "wiz_func", "get_acl_control").size(), c.wizard_asked ? 1u : 0u);
  }
}

TEST_F(SharedFolderTest, ReadAsksForEveryEntryInOnePage) {
  // More entries than the NAS's default page of ten.
  std::vector<std::string> users = {"admin", "bob", "dora"};
  json fake_users = json::array();
  json rights = json::object();
  for (int i = 0; i < 12; ++i) {
    std::string name = "u" + std::to_string(10 + i);
    users.push_back(name);
    fake_users.push_back({{"name", name}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 600 + i}});
  }
  json state = AccountsFixture();
  for (const json& u : fake_users) state["users"].push_back(u);
  Load(state);
  // The names go both into the NAS state and to Build, as the overwrite refuses a user that the
  // account list does not show.
  Build(users);
  UpdatePermissionRequest r = Request("Projects", std::vector<std::string>(users.begin() + 3, users.end()), {}, {});
  auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, r));
  ASSERT_EQ(err, nullptr) << Shown(err);
  // Exactly twelve: the overwrite replaces the set, so the guest and administrators entries
  // Projects had before are gone as well.
  EXPECT_EQ(p.Nodes.size(), 12u);
  // No pause means the first read-back already showed all twelve. A read cut to ten entries would
  // have missed two and kept the verification waiting.
  EXPECT_EQ(clock_->Slept(), seconds(0));
  // The last read is the one that verified the overwrite.
  const json read = Sent(kAccessControl, "func", "get_share_permission").back();
  EXPECT_EQ(read["form"]["upper"], "1000");
  // The fields stand in name order here, not in the order the code adds them, and the slash of
  // shareName is encoded as %2F.
  EXPECT_EQ(read["raw_form"],
            "filter=&lower=0&refresh=0&root=1&shareName=%2FProjects&share_name=Projects&target=Projects&type=0&upper=1000");
}

TEST_F(SharedFolderTest, ReadFollowsFullPages) {
  // A folder with n user entries (u0000...) besides its group entry.
  auto with_users = [](int n) {
    json state = AccountsFixture();
    for (json& f : state["shares"]["folders"]) {
      if (f["name"] != "Projects") continue;
      // Drops the users the folder had, so the number of nodes is n plus the one group entry.
      f["users"] = json::object();
      for (int i = 0; i < n; ++i) {
        // Four digits keep the names in the same order by text as by number, up to 9999 users.
        std::string name = fmt::format("u{:04}", i);
        state["users"].push_back({{"name", name}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 600 + i}});
        f["users"][name] = "RO";
      }
    }
    return state;
  };
  struct Case {
    std::string name;
    int users;
    bool repeat_first_page;  // the NAS answers every read with its first page
    size_t want_nodes;
    std::vector<std::string> want_pages;  // lower-upper of each read
  };
  // The group entry makes the difference at the limit: 999 users give 1000 nodes, a full page, so
  // a second read is needed to learn that nothing follows. 2100 users give 2101 nodes, read as
  // 1000, 1000 and 101.
  const Case cases[] = {
      {"one short page", 11, false, 12, {"0-1000"}},
      {"exactly one full page", 999, false, 1000, {"0-1000", "1000-2000"}},
      {"more than a page", 2100, false, 2101, {"0-1000", "1000-2000", "2000-3000"}},
      {"a NAS that does not page", 999, true, 1000, {"0-1000", "1000-2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(with_users(c.users));
    if (c.repeat_first_page) {
      // Takes a real first page from the fake, which is then replayed as the answer to every read.
      // With 1000 nodes it looks full each time, so only the comparison of the first entries ends
      // the loop.
      doubles::HttpReply page = doubles::HttpCall(
          nas_->port(), "POST",
          std::string(kAccessControl) + "?func=get_share_permission&lower=0&upper=1000&share_name=Projects&sid=" +
              kAdminSid);
      ASSERT_EQ(page.status, 200) << page.error;
      Faults({{"acl_get", {{"body", page.body}, {"content_type", "text/xml"}}}});
      // Forgets the request that fetched the page, which would otherwise be counted among the
      // manager's reads below.
      doubles::HttpCall(nas_->port(), "DELETE", "/__fake/requests");
    }
    auto [p, err] = rt::RunSync(manager_->GetSharedFolderPermission(ctx_, "Projects"));
    ASSERT_EQ(err, nullptr) << Shown(err);
    EXPECT_EQ(p.Nodes.size(), c.want_nodes);
    if (!c.repeat_first_page) {
      // The last user proves that the last page was joined on: 2100 users end in u2099, which is
      // found only on the third page.
      const std::string last = fmt::format("u{:04}", c.users - 1);
      EXPECT_TRUE(std::any_of(p.Nodes.begin(), p.Nodes.end(), [&](const PermissionNode& n) { return n.Name == last; }))
          << last;
    }
    std::vector<std::string> pages;
    for (const json& r : Sent(kAccessControl, "func", "get_share_permission")) {
      pages.push_back(r["form"].value("lower", "") + "-" + r["form"].value("upper", ""));
    }
    EXPECT_EQ(pages, c.want_pages);
  }
}

TEST_F(SharedFolderTest, AccessControlOverwriteReplacesTheSetAndReadsItBack) {
  // Names an entry in five of the six lists, with a leading slash on the folder that must not
  // reach the form.
  UpdatePermissionRequest r = Request("/Projects", {"bob"}, {"guest"}, {"dora"}, {"staff"}, {}, {"everyone"});
  auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, r));
  ASSERT_EQ(err, nullptr) << Shown(err);
  EXPECT_EQ(NodesOf(p), "user:bob=2 user:dora=0 user:guest=1 group:everyone=0 group:staff=2 ");
  // Compares what the fake stored, apart from what the manager read back. The administrators entry
  // is gone although the request did not mention it.
  EXPECT_EQ(RightsOf(Folder("Projects")),
            R"(users {"bob":"RW","dora":"Deny","guest":"RO"} groups {"everyone":"Deny","staff":"RW"})");
  const std::vector<json> sets = Sent(kAccessControl, "func", "set_access_control");
  ASSERT_EQ(sets.size(), 1u);
  // The form carries the wall-clock time in its count field, so this comparison depends on the
  // fixture giving a fixed wall time.
  EXPECT_EQ(sets[0]["raw_form"].get<std::string>(), Golden("sharedfolder_acl_set_form.txt"));
  // Not one wizard request, neither an overwrite nor a read, while the access-control API answers.
  EXPECT_TRUE(Sent(kPrivWizard).empty());
  EXPECT_EQ(clock_->Slept(), seconds(0));
}

TEST_F(SharedFolderTest, WizardOverwriteNamesStaleEntriesForRemoval) {
  // Projects holds guest (read only) and administrators (read and write).
  Patch({{"shares", {{"access_control_api", false}}}});
  // Neither present entry is named, so guest and administrators both have to go out as stale.
  UpdatePermissionRequest r = Request("Projects", {"bob"}, {}, {}, {}, {"staff"});
  auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, r));
  ASSERT_EQ(err, nullptr) << Shown(err);
  // The read lists guest with 0 although the fake keeps no right for it, as the next check shows.
  // The verification must accept this extra entry, or it would wait until the timeout.
  EXPECT_EQ(NodesOf(p), "user:bob=2 group:staff=1 user:guest=0 ");
  EXPECT_EQ(RightsOf(Folder("Projects")), R"(users {"bob":"RW"} groups {"staff":"RO"})");
  const std::vector<json> sets = Sent(kPrivWizard, "wiz_func", "share_access_control");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["raw_form"].get<std::string>(), Golden("sharedfolder_wizard_set_form.txt"));
}

TEST_F(SharedFolderTest, WizardOverwriteSelectsTheGuestsRight) {
  Patch({{"shares", {{"access_control_api", false}}}});
  struct Case {
    std::string name;
    UpdatePermissionRequest req;
    std::string guestselect;
    std::string guest_right;  // as the fake keeps it afterwards
  };
  // The rights are not reset between the cases. The last one therefore starts with the guest
  // denied by the one before and has to remove that entry, not merely leave it unset.
  const Case cases[] = {
      {"read only", Request("Media", {}, {"guest"}, {}), "R", "RO"},
      {"read and write", Request("Media", {"guest"}, {}, {}), "W", "RW"},
      {"denied", Request("Media", {}, {}, {"guest"}), "I", "Deny"},
      {"not named", Request("Media", {"bob"}, {}, {}), "I", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty request log, so that the single overwrite expected below is
    // the one of this case.
    doubles::HttpCall(nas_->port(), "DELETE", "/__fake/requests");
    auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, c.req));
    EXPECT_EQ(err, nullptr) << Shown(err);
    const std::vector<json> sets = Sent(kPrivWizard, "wiz_func", "share_access_control");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["form"]["guestselect"], c.guestselect);
    // Denied and not named both send "I"; only the stored right tells them apart, "Deny" against
    // no entry, which reads as "".
    EXPECT_EQ(Folder("Media")["users"].value("guest", ""), c.guest_right);
  }
}

TEST_F(SharedFolderTest, EmptyRequestLooksNothingUpAndClearsTheFolder) {
  // The second round expects bob in the folder again although the first has cleared it, so the
  // setup at the top of the loop has to bring back the fixture's rights.
  for (bool wizard : {false, true}) {
    SCOPED_TRACE(wizard ? "wizard API" : "access-control API");
    Patch({{"shares", {{"access_control_api", !wizard}}}});
    Build();
    auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, Request("Public", {}, {}, {})));
    ASSERT_EQ(err, nullptr) << Shown(err);
    // Validation skips the lookup for an empty list, so neither the users nor the groups are
    // fetched.
    EXPECT_EQ(accounts_->user_lists + accounts_->group_lists, 0);
    EXPECT_EQ(RightsOf(Folder("Public")), "users {} groups {}");
    // With no name to look for, the first successful read ends the verification at once.
    EXPECT_EQ(clock_->Slept(), seconds(0));
    if (wizard) {
      // Every current entry, guest included, is named stale.
      const json form = Sent(kPrivWizard, "wiz_func", "share_access_control").back()["form"];
      // Two users, as the wizard read reports guest beside bob. Both are named for removal,
      // although guest may hold no right at all.
      EXPECT_EQ(form["del_user_len"], "2");
      EXPECT_EQ(form["del_user0"], "bob");
      EXPECT_EQ(form["del_user1"], "guest");
      EXPECT_EQ(form["empty_group_len"], "2");
      EXPECT_EQ(form["guestselect"], "I");
    }
  }
}

TEST_F(SharedFolderTest, VerificationSucceedsAfterAFewRounds) {
  // The first two reads of the rights fail; the third shows the change.
  Faults({{"acl_get", {{"count", 2}, {"status", 500}}}});
  // The overwrite itself is not disturbed; the fault concerns only the reads that follow it.
  auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, Request("Projects", {"bob"}, {}, {})));
  ASSERT_EQ(err, nullptr) << Shown(err);
  EXPECT_EQ(NodesOf(p), "user:bob=2 ");
  // One pause after each failed read: reads at seconds 0, 1 and 2, and none after the third.
  EXPECT_EQ(clock_->Slept(), seconds(2));
  EXPECT_EQ(Sent(kAccessControl, "func", "get_share_permission").size(), 3u);
}

TEST_F(SharedFolderTest, VerificationTimesOutAfterTwentySeconds) {
  struct Case {
    std::string name;
    json patch;
    json faults;
    std::string want;
    const char* read;  // the call whose reads are counted
  };
  // The noop fault has the NAS report success without changing anything, so bob never shows up.
  // The expected errors differ because the access-control path wraps the timeout as a
  // communication error and the wizard path returns it plain.
  const Case cases[] = {
      {"access-control API", nullptr, {{"acl_set", {{"noop", true}}}}, kCommunication, "get_share_permission"},
      {"wizard API", {{"shares", {{"access_control_api", false}}}}, {{"wizard_acl_set", {{"noop", true}}}},
       "plain: timeout waiting for permissions to be updated correctly", "get_acl_control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch.is_null() ? json::object() : c.patch);
    Faults(c.faults);
    // Both cases expect exactly twenty seconds, so neither may start on a clock that already
    // carries the pauses of the other.
    Build();
    auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, Request("Projects", {"bob"}, {}, {})));
    EXPECT_EQ(Shown(err), c.want);
    EXPECT_EQ(clock_->Slept(), seconds(20));
    // One read a second, the one that only gets the current set of the
    // wizard overwrite aside.
    const char* key = std::string(c.read) == "get_share_permission" ? "func" : "wiz_func";
    const char* path = std::string(c.read) == "get_share_permission" ? kAccessControl : kPrivWizard;
    // Reads at seconds 0 to 19 make twenty. The wizard overwrite reads once more at its start, to
    // find the stale entries, which makes 21.
    EXPECT_EQ(Sent(path, key, c.read).size(), std::string(c.read) == "get_share_permission" ? 20u : 21u);
  }
}

TEST_F(SharedFolderTest, OverwriteRefusals) {
  struct Case {
    std::string name;
    UpdatePermissionRequest req;
    json faults;
    std::string want;
    // Zero means the request was refused before the account lists were needed. One means that only
    // users or only groups were named, since an empty side is not looked up.
    int lookups;  // user and group lists asked for
  };
  // The cases follow the order of the checks: the name, the folder, duplicates, commas, the
  // accounts, and last the answers of the NAS. "/." is refused as ".", because the slash is
  // stripped first.
  const Case cases[] = {
      {"empty name", Request("/", {"bob"}, {}, {}), nullptr, "BadRequest: shared folder name cannot be empty", 0},
      {"parent", Request("..", {"bob"}, {}, {}), nullptr, "BadRequest: invalid shared folder name \"..\"" + kBadName, 0},
      {"itself", Request("/.", {"bob"}, {}, {}), nullptr, "BadRequest: invalid shared folder name \".\"" + kBadName, 0},
      {"a path", Request("Public/x", {"bob"}, {}, {}), nullptr,
       "BadRequest: invalid shared folder name \"Public/x\"" + kBadName, 0},
      {"a back slash", Request("a\\b", {"bob"}, {}, {}), nullptr,
       "BadRequest: invalid shared folder name \"a\\\\b\"" + kBadName, 0},
      {"a control character", Request("a\tb", {"bob"}, {}, {}), nullptr,
       "BadRequest: invalid shared folder name \"a\\tb\"" + kBadName, 0},
      {"unknown folder", Request("Nope", {"bob"}, {}, {}), nullptr, "BadRequest: shared folder 'Nope' does not exist", 0},
      {"existence check fails", Request("Public", {"bob"}, {}, {}), {{"share_exists", {{"status", 500}}}},
       kCommunication, 0},
      {"same user twice", Request("Public", {"bob"}, {}, {"bob"}), nullptr,
       "BadRequest: duplicate users found in request", 0},
      {"same group twice", Request("Public", {}, {}, {}, {"staff"}, {"staff"}), nullptr,
       "BadRequest: duplicate groups found in request", 0},
      {"user name with a comma", Request("Public", {"bob,dora"}, {}, {}), nullptr,
       R"(BadRequest: invalid user name "bob,dora": it must not contain ",")", 0},
      {"group name with a comma", Request("Public", {}, {}, {}, {}, {"staff,everyone"}), nullptr,
       R"(BadRequest: invalid group name "staff,everyone": it must not contain ",")", 0},
      {"unknown user", Request("Public", {"bob"}, {"zed"}, {}), nullptr, "BadRequest: user zed does not exist", 1},
      {"unknown group", Request("Public", {}, {}, {}, {"staff"}, {}, {"zed"}), nullptr,
       "BadRequest: group zed does not exist", 1},
      {"access-control refusal", Request("Public", {"bob"}, {}, {}), {{"acl_set", {{"result", "0"}}}}, kCommunication, 1},
      {"access-control error status", Request("Public", {"bob"}, {}, {}), {{"acl_set", {{"status", 500}}}},
       kCommunication, 1},
      {"no access-control API, wizard refusal", Request("Public", {"bob"}, {}, {}),
       {{"acl_set", {{"status", 404}}}, {"wizard_acl_set", {{"result", "1"}}}},
       "plain: failed to update HALOS permissions, result: 1", 1},
      {"no access-control API, current set unreadable", Request("Public", {"bob"}, {}, {}),
       {{"acl_set", {{"status", 404}}}, {"wizard_acl_get", {{"status", 500}}}},
       "plain: failed to get current permissions for HALOS update: " + kInvalid.substr(15), 1},
      {"no API at all", Request("Public", {"bob"}, {}, {}),
       {{"acl_set", {{"status", 404}}}, {"wizard_acl_get", {{"status", 404}}}},
       "plain: failed to get current permissions for HALOS update: unsupported arkive API", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that get as far as an overwrite may change the fake, so each one starts from a fresh
    // state.
    Load(AccountsFixture());
    Faults(c.faults.is_null() ? json::object() : c.faults);
    Build();
    auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, c.req));
    EXPECT_EQ(Shown(err), c.want);
    // The sum also shows that a request stopped by a duplicate or a comma never reached the
    // account lists.
    EXPECT_EQ(accounts_->user_lists + accounts_->group_lists, c.lookups);
    if (c.lookups == 0) {
      // A request refused before the lookups must not have changed anything on the NAS.
      EXPECT_EQ(Changes(), 0u);
    }
  }
  // guest takes rights although the NAS does not list it as a user.
  Load(AccountsFixture());
  // Guest is the only name in the request, so its success rests on the validation accepting it by
  // itself.
  auto [p, err] = rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, Request("Public", {}, {"guest"}, {})));
  EXPECT_EQ(err, nullptr) << Shown(err);
  // A failed user lookup is returned as it came.
  accounts_->users_err = errors::New("accounts unavailable");
  // The plain text shows that neither the user check nor the overwrite wraps a lookup error,
  // unlike errors of the access-control API.
  EXPECT_EQ(Shown(rt::RunSync(manager_->UpdateSharedFolderPermission(ctx_, Request("Public", {"bob"}, {}, {}))).second),
            "plain: accounts unavailable");
}

TEST_F(SharedFolderTest, UpdateToolAnswersTheSetItReadBack) {
  // The arguments include a slash before the folder name, a number among the user names and a bare
  // string where a list could stand. The golden answer pins how the tool reads all three.
  std::string answer = Tool("update_shared_folder_permission",
                            {{"folder_name", "/Projects"}, {"users_readwrite", {"bob", 7}}, {"groups_readonly", "staff"}});
  EXPECT_EQ(answer, Golden("sharedfolder_update_projects.txt"));
  // Another tool that takes a folder name refuses an unsafe one with the same message.
  EXPECT_EQ(Tool("get_shared_folder", {{"folder_name", ".."}}), "BadRequest: invalid shared folder name \"..\"" + kBadName);
  // The slash alone is stripped to an empty name, which the read refuses with its own wording,
  // without the word "shared" that the overwrite uses.
  auto [p, err] = rt::RunSync(manager_->GetSharedFolderPermission(ctx_, "/"));
  EXPECT_EQ(Shown(err), "BadRequest: folder name cannot be empty");
}

}  // namespace
}  // namespace sharedfolder::testing
