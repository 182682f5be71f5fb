// The provider's tools and the listing, existence and deletion against the
// fake NAS.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/fixture_test.h"

namespace sharedfolder::testing {
namespace {

// The folder names of a list_shared_folder answer, in order ("{}" as it is).
std::string NamesOf(const std::string& answer) {
  json j = json::parse(answer, nullptr, false);
  // An error text does not parse and yields a discarded value instead of an exception, so it comes
  // back unchanged and a case can compare names and errors through the same helper.
  if (!j.is_object() || !j.contains("sharedfolders")) return answer;
  std::string out;
  for (const json& f : j["sharedfolders"]) out += f.value("name", "?") + " ";
  return out;
}

// All folders are put on volume "1"; the paging cases differ by name only.
json Folders(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"name", n}, {"volume", "1"}});
  return out;
}

// Writes one JSON line per tool, with its permissions added, and compares the whole text with a
// golden file. A changed name, option or permission therefore fails, and so does a changed order,
// since the lines follow order_. The admin requirement is not part of those lines and is checked
// apart.
TEST_F(SharedFolderTest, RegistrationNamesDescribesAndGuardsTheFourTools) {
  EXPECT_EQ(manager_->GetName(), "McpProviderSharedFolderManager");
  std::string described;
  for (const std::string& name : order_) {
    const auto& cmd = tools_.at(name);
    EXPECT_TRUE(cmd->RequireAdmin()) << name;
    ordered_json line = zuvevemodels::BuildTool(name, cmd->Options()).ToJson();
    line["permissions"] = cmd->Permissions();
    described += encoding::MarshalJSON(line) + "\n";
  }
  EXPECT_EQ(described, Golden("sharedfolder_tools.jsonl") + "\n");
}

TEST_F(SharedFolderTest, ListingPagesByteOrderedNames) {
  // Stored out of order on purpose: by bytes the capitals come first, so the answer must be A B a
  // b, not the stored order or one that ignores case.
  Patch({{"shares", {{"folders", Folders({"b", "a", "B", "A"})}}}});
  struct Case {
    std::string name;
    ordered_json args;
    std::string want;
  };
  // The sorted names sit at offsets 0 to 3. Offset 3 thus leaves only b whatever the limit, and
  // offset 4 is the first past the end, which is an empty answer and not an error.
  const Case cases[] = {
      {"defaults", nullptr, "A B a b "},
      {"not an object", ordered_json::array({1}), "A B a b "},
      {"a page", {{"offset", 1}, {"limit", 2}}, "B a "},
      {"limit as text", {{"limit", "2"}}, "A B "},
      {"limit with a fraction", {{"limit", 2.9}}, "A B "},
      {"limit true: the default", {{"limit", true}}, "A B a b "},
      {"limit text with a fraction: the default", {{"limit", "2.5"}}, "A B a b "},
      {"offset as text", {{"offset", "3"}}, "b "},
      {"last folder", {{"offset", 3}, {"limit", 10}}, "b "},
      {"offset at the end", {{"offset", 4}}, "{}"},
      {"offset past the end", {{"offset", 400}}, "{}"},
      {"limit 0", {{"limit", 0}}, "BadRequest: limit must be > 0"},
      {"limit -1", {{"limit", -1}}, "BadRequest: limit must be > 0"},
      {"limit -0.5 truncates to 0", {{"limit", -0.5}}, "BadRequest: limit must be > 0"},
      {"offset -1", {{"offset", -1}}, "BadRequest: offset must be >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the fake's request record, so that the check below sees the requests of this case
    // alone.
    doubles::HttpCall(nas_->port(), "DELETE", "/__fake/requests");
    EXPECT_EQ(NamesOf(Tool("list_shared_folder", c.args)), c.want);
    // A limit is refused before the NAS is asked; an offset after.
    bool asked = !Sent(kPrivRequest, "subfunc", "share").empty();
    EXPECT_EQ(asked, c.want.find("limit must") == std::string::npos);
  }
  // An empty NAS answers like an offset past the end, and the listing must stop after its first
  // request.
  Patch({{"shares", {{"folders", json::array()}}}});
  EXPECT_EQ(Tool("list_shared_folder", nullptr), "{}");
  EXPECT_TRUE(Sent(kPrivRequest, "read", "2").empty()) << "no folder, no detail request";
}

// One folder's detail fails while the listing as a whole succeeds. Public shows the values of its
// detail, 3 and 12 with a comment; Media keeps what its listing row said, so its hidden flag can
// only come from there and its counters read 0.
TEST_F(SharedFolderTest, ListingTakesEachFoldersDetailAndKeepsTheListingsOnFailure) {
  // The fake's listing rows carry no counters or comments; the details do.
  Faults({{"share_detail", {{"name", "Media"}, {"status", 500}}}});
  auto [list, err] = rt::RunSync(manager_->ListSharedFolders(ctx_));
  ASSERT_EQ(err, nullptr) << err->Message();
  std::string rows;
  for (const SharedFolderWrap& s : list.Info.Shares) {
    rows += s.ShareName + ":" + std::to_string(s.DCnt.Value()) + "/" + std::to_string(s.FCnt.Value()) + "/" +
            s.Hidden.String() + "/" + s.Cmt + " ";
  }
  EXPECT_EQ(rows, "Public:3/12/false/Open to all Media:0/0/true/ Projects:0/0/false/ ");
  EXPECT_EQ(list.OS, "halos");
  // Three folders, three requests: the failed one is not tried again.
  EXPECT_EQ(Sent(kPrivRequest, "read", "2").size(), 3u);
}

// Runs each failure through the manager and through the tool, which must pass the same error on.
// The HTML page arrives with a good status but has no return value to read, so it is an invalid
// response, while broken XML is a communication error.
TEST_F(SharedFolderTest, ListingFailures) {
  struct Case {
    std::string name;
    json faults;
    std::string want;
  };
  const Case cases[] = {
      {"ret 1 with status 200", {{"share_list", {{"result", "1"}}}}, kInvalid},
      {"status 500", {{"share_list", {{"status", 500}}}}, kInvalid},
      {"undecodable", {{"share_list", {{"malformed", true}}}}, kCommunication},
      {"not XML", {{"share_list", {{"body", "<html/>"}, {"content_type", "text/html"}}}}, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(c.faults);
    EXPECT_EQ(Shown(rt::RunSync(manager_->ListSharedFolders(ctx_)).second), c.want);
    EXPECT_EQ(Tool("list_shared_folder", nullptr), c.want);
  }
  // A session that cannot be had sends nothing.
  auto no_session = NewSharedFolderManager(std::make_shared<mcptest::FixedProvider>(nas_->BaseURL(), ""));
  // The error stays plain, without an MCP kind, because Post gives up before there is any reply to
  // judge.
  EXPECT_EQ(Shown(rt::RunSync(no_session->ListSharedFolders(ctx_)).second),
            "plain: failed to create NAS request for user admin");
}

// Checks the limit and the pairing of details with rows together. Twenty folders need more than
// two rounds of eight, and each has its own dirs number, so a detail written to the wrong row
// would show.
TEST_F(SharedFolderTest, ListingRunsAtMostEightDetailRequestsAtOnce) {
  json folders = json::array();
  for (int i = 0; i < 20; ++i) folders.push_back({{"name", "f" + std::to_string(i)}, {"dirs", i}});
  Patch({{"shares", {{"folders", folders}}}});
  // Long enough for all eight requests of a wave to arrive on a loaded machine.
  Faults({{"share_detail", {{"delay_ms", 400}}}});
  auto [list, err] = rt::RunSync(manager_->ListSharedFolders(ctx_));
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(list.Info.Shares.size(), 20u);
  // Details may finish in any order, yet the rows must keep that of the listing.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(list.Info.Shares[i].ShareName, "f" + std::to_string(i));
    EXPECT_EQ(list.Info.Shares[i].DCnt.Value(), i);
  }
  // Equality checks both sides: more than 8 would break the limit, fewer would mean the requests
  // do not overlap as they should. A missing count reads as 0 and fails.
  EXPECT_EQ(nas_->InFlightPeaks().value("share_detail", 0), 8);
}

// Only a return of "0" gives false; another value or a missing element gives true. Failures must
// come out as errors and not as either answer, and a bad name is refused by the manager itself.
TEST_F(SharedFolderTest, ExistenceCountsEveryReplyButZeroAsExisting) {
  struct Case {
    std::string name;
    std::string folder;
    json faults;
    std::string want;
  };
  const Case cases[] = {
      {"listed", "Public", nullptr, "true"},
      {"with a leading slash", "/Public", nullptr, "true"},
      {"unknown", "Nope", nullptr, "false"},
      {"return 1", "Nope", {{"share_exists", {{"result", "1"}}}}, "true"},
      {"no return element", "Nope",
       {{"share_exists", {{"body", "<VeltraDocRoot><func><ownContent/></func></VeltraDocRoot>"}, {"content_type", "text/xml"}}}},
       "true"},
      {"status 500", "Public", {{"share_exists", {{"status", 500}}}}, kInvalid},
      {"undecodable", "Public", {{"share_exists", {{"malformed", true}}}}, kCommunication},
      {"empty", "/", nullptr, "BadRequest: shared folder name cannot be empty"},
      {"parent", "..",
       nullptr, R"(BadRequest: invalid shared folder name "..": it must not contain "/", "\" or control characters, nor be "." or "..")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without faults sends null for the key, so that a fault set by an earlier case does
    // not linger.
    Faults(c.faults.is_null() ? json{{"share_exists", nullptr}} : c.faults);
    auto [exists, err] = rt::RunSync(manager_->IsSharedFolderExist(ctx_, c.folder));
    // The error is looked at first, since the flag is false beside an error and would read as
    // "absent".
    EXPECT_EQ(err ? Shown(err) : (exists ? "true" : "false"), c.want);
  }
}

// Gives each refusal a folder of its own. Several default folders make the manager search its
// slash-separated list beyond a single name.
TEST_F(SharedFolderTest, DeletionRefusesWhatTheNasKeeps) {
  Patch({{"shares", {{"folders", json::array({{{"name", "Multimedia"}, {"default", true}},
                                               {{"name", "Public"}, {"default", true}},
                                               {{"name", "Web"}, {"default", true}},
                                               {{"name", "Media"}, {"no_delete", "Media Station"}},
                                               {{"name", "Projects"}}, {{"name", "Old"}}})}}}});
  struct Case {
    std::string folder;
    json faults;
    std::string want;
  };
  // Old appears in three failing cases and must outlive them all; Projects comes last because it
  // is the one that is really deleted.
  const Case cases[] = {
      {"Public", nullptr, "BadRequest: shared folder is a default shared folder and cannot be deleted"},
      {"Web", nullptr, "BadRequest: shared folder is a default shared folder and cannot be deleted"},
      {"Media", nullptr, "BadRequest: shared folder is in no delete list"},
      {"Nope", nullptr, "BadRequest: shared folder does not exist"},
      {"", nullptr, "BadRequest: shared folder name cannot be empty"},
      {"Old", {{"share_delete", {{"result", "-1"}}}}, kInvalid},
      {"Old", {{"share_delete", {{"status", 500}}}}, kInvalid},
      {"Old", {{"share_list", {{"status", 500}}}}, kInvalid},
      {"/Projects", nullptr, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Both keys are cleared, as either the listing or the deletion may have been made to fail
    // before.
    Faults(c.faults.is_null() ? json{{"share_delete", nullptr}, {"share_list", nullptr}} : c.faults);
    EXPECT_EQ(Shown(rt::RunSync(manager_->DeleteSharedFolder(ctx_, c.folder))), c.want);
  }
  // Looks at the state of the fake and not just at the answers: a reported failure must not have
  // removed the folder.
  EXPECT_TRUE(Folder("Projects").is_null());
  EXPECT_FALSE(Folder("Old").is_null());
  // The listing sends no "apply", so this finds deletions only, and the last of them is the one
  // for Projects. The body shows the name without its slash and the fields sorted by key, not in
  // the order in which the manager lists them.
  const json deletion = Sent(kPrivRequest, "apply", "1").back();
  EXPECT_EQ(deletion["raw_form"], "apply=1&del_cnt=1&share_list=Projects&stop_service=no&subfunc=share");
}

// A failed permission read only drops the permissions from the answer, whereas a failed listing
// fails the tool. The name must match in case, and a name holding a path is refused.
TEST_F(SharedFolderTest, GetFindsTheExactNameWithPermissionsAndVolume) {
  struct Case {
    std::string name;
    ordered_json args;
    json faults;
    std::string want;  // golden file, or the raised text
  };
  const Case cases[] = {
      {"with a leading slash", {{"folder_name", "/Public"}}, nullptr, "golden:sharedfolder_get_public.json"},
      {"no permissions when their read fails", {{"folder_name", "Public"}}, {{"acl_get", {{"status", 500}}}},
       "golden-without-permissions:sharedfolder_get_public.json"},
      {"flags off", {{"folder_name", "Public"}, {"include_permissions", "f"}, {"detailed", 0}}, nullptr,
       "golden:sharedfolder_get_public_bare.json"},
      {"case counts", {{"folder_name", "public"}}, nullptr, "BadRequest: shared folder 'public' not found"},
      {"empty", {{"folder_name", "/"}}, nullptr, "BadRequest: folder_name cannot be empty"},
      {"not a text", {{"folder_name", 7}}, nullptr, "BadRequest: folder_name cannot be empty"},
      {"a path", {{"folder_name", "Public/../Media"}}, nullptr,
       R"(BadRequest: invalid shared folder name "Public/../Media": it must not contain "/", "\" or control characters, nor be "." or "..")"},
      {"listing fails", {{"folder_name", "Public"}}, {{"share_list", {{"status", 500}}}}, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Faults(c.faults.is_null() ? json{{"acl_get", nullptr}, {"share_list", nullptr}} : c.faults);
    std::string want = c.want;
    // Looking for the prefix at position 0 only makes this a "starts with" test. The text after
    // its 7 characters names the file whose content becomes the expected answer.
    if (want.rfind("golden:", 0) == 0) want = Golden(want.substr(7));
    if (want.rfind("golden-without-permissions:", 0) == 0) {
      // The ordered type keeps the keys as the file has them, so the text still compares after one
      // key is erased; the plain type would sort them.
      ordered_json full = ordered_json::parse(Golden(want.substr(27)));
      full.erase("permissions");
      want = encoding::MarshalJSON(full);
    }
    EXPECT_EQ(Tool("get_shared_folder", c.args), want);
  }
  // Without the volume list the folder is still told, without volume keys.
  Patch({{"nasstatus", {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=lvList", {{"status", 500}, {"body", "disk busy"}}}}}}}});
  EXPECT_EQ(Tool("get_shared_folder", {{"folder_name", "Public"}, {"include_permissions", false}}),
            Golden("sharedfolder_get_public_bare.json"));
  // list_shared_folder needs the volume list it was asked for.
  EXPECT_EQ(Tool("list_shared_folder", {{"detailed", true}}), "plain: failed to get volume list: disk busy");
}

// Three entries cover the lenient reading. Bob has RW and "0", so he is shown as RW and not
// editable. Staff has "1", shown as RO, and an empty flag, which counts as editable. Everyone has
// "rw" in small letters, which is not a known word and falls back to NO. The empty individual
// element reads as false.
TEST_F(SharedFolderTest, EditableIsTheEntrysOwnFlag) {
  Faults({{"acl_get",
           {{"content_type", "text/xml"},
            {"body",
             "<VeltraDocRoot><func><ownContent><owner>admin</owner><individual></individual><share><list>"
             "<node><principal>user</principal><name>bob</name><permission>RW</permission><editable>0</editable></node>"
             "<node><principal>group</principal><name>staff</name><permission>1</permission><editable/></node>"
             "<node><principal>group</principal><name>everyone</name><permission>rw</permission><editable>false</editable></node>"
             "</list></share></ownContent></func></VeltraDocRoot>"}}}});
  // Parsed into the plain JSON type, whose keys are sorted, so the expected text below lists them
  // alphabetically whatever order the tool wrote.
  json got = json::parse(Tool("get_shared_folder", {{"folder_name", "Public"}, {"detailed", false}}));
  // The list itself is not sorted: its entries must stay in the order of the reply.
  EXPECT_EQ(got["permissions"].dump(),
            R"({"individual":false,"owner":"admin","permissions":[{"editable":false,"name":"bob","permission":"RW",)"
            R"("principal":"user"},{"editable":true,"name":"staff","permission":"RO","principal":"group"},)"
            R"({"editable":false,"name":"everyone","permission":"NO","principal":"group"}]})");
}

}  // namespace
}  // namespace sharedfolder::testing
