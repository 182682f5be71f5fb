// Reply decoding and the answers' conversions, on small documents.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/sharedfolder/internal.h"

#include <gtest/gtest.h>

#include <limits>

namespace sharedfolder::internal {
namespace {

using nlohmann::ordered_json;

// The element `path` (slash-separated) of a VeltraDocRoot document.
struct Doc {
  // Wraps the fragment in the root element, so a case spells out just the children. EXPECT_TRUE
  // does not stop the test: a fragment that fails to parse is reported with its full text and the
  // test goes on.
  explicit Doc(const std::string& inner) {
    std::string xml = "<VeltraDocRoot>" + inner + "</VeltraDocRoot>";
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  }
  // An empty path gives the root itself; "a/b" is looked up as "VeltraDocRoot/a/b". A path that
  // matches nothing gives a null pugi node, not an error. The node is a handle into `doc`, so the
  // Doc must outlive it.
  pugi::xml_node At(const std::string& path) const {
    return doc.first_element_by_path(("VeltraDocRoot" + (path.empty() ? "" : "/" + path)).c_str());
  }
  pugi::xml_document doc;
};

// Flattens the nodes to "principal:name=permission/editable " each, with a trailing space, so that
// one string comparison checks the number of nodes, their order and all four fields.
std::string NodesOf(const SharedFolderPermissionResponse& p) {
  std::string out;
  for (const PermissionNode& n : p.Nodes) out += n.Principal + ":" + n.Name + "=" + n.Permission + "/" + n.Editable + " ";
  return out;
}

// The first two columns go into the XML, the last two are what the parser must make of them. "RO"
// and "RW" become "1" and "2" by exact case, so "rw" ends as "0", as do "3", "W" and an empty
// text. Editable leans the other way: "0" and the spellings of false give "0", while an empty text
// or "yes" gives "1".
TEST(SharedFolderRecords, AccessControlNodesAreNormalised) {
  struct Case {
    std::string permission, editable;
    std::string want_permission, want_editable;
  };
  const Case cases[] = {
      {"0", "0", "0", "0"},      {"1", "1", "1", "1"},     {"2", "true", "2", "1"},   {"NO", "True", "0", "1"},
      {"RO", "TRUE", "1", "1"},  {"RW", "false", "2", "0"}, {"rw", "False", "0", "0"}, {"", "FALSE", "0", "0"},
      {"3", "", "0", "1"},       {"W", "yes", "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permission + "/" + c.editable);
    Doc d("<ownContent><share><list><node><principal>user</principal><name>bob</name><permission>" + c.permission +
          "</permission><editable>" + c.editable + "</editable></node></list></share></ownContent>");
    SharedFolderPermissionResponse p = ParseAccessControl(d.At("ownContent"));
    // Must be an ASSERT: the next lines index Nodes[0], which would be out of bounds on an empty
    // vector.
    ASSERT_EQ(p.Nodes.size(), 1u);
    EXPECT_EQ(p.Nodes[0].Permission, c.want_permission);
    EXPECT_EQ(p.Nodes[0].Editable, c.want_editable);
  }
}

// Surrounding blanks are ignored (" 1 " is true) and an empty text counts as false, but a word or
// number outside the accepted spellings throws instead of falling back to a default.
TEST(SharedFolderRecords, AccessControlIndividualIsAnXmlBoolean) {
  struct Case {
    std::string text;
    std::string want;  // "true", "false" or "fails"
  };
  const Case cases[] = {{"", "false"},   {" 1 ", "true"},  {"t", "true"},   {"True", "true"},
                        {"0", "false"},  {"F", "false"},   {"yes", "fails"}, {"2", "fails"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    Doc d("<ownContent><individual>" + c.text + "</individual></ownContent>");
    std::string got;
    // Turns the exception into a third outcome, so that values and failures fit in one table. An
    // exception of another type is not caught here and fails the test.
    try {
      got = ParseAccessControl(d.At("ownContent")).Individual ? "true" : "false";
    } catch (const DecodeFailure&) {
      got = "fails";
    }
    EXPECT_EQ(got, c.want);
  }
}

// Compares the exact JSON text, so the order of the keys counts as well as their values. Just
// three values change form on the way: permission "1" becomes "RO", and editable and individual
// become booleans. The other flags stay strings, such as "is_folder":"1".
TEST(SharedFolderRecords, AccessControlSetReadsEveryField) {
  Doc d("<ownContent><trustedDomain><enable>0</enable></trustedDomain><owner>admin</owner><is_folder>1</is_folder>"
        "<individual>1</individual><delegated_roles_right>0</delegated_roles_right><share><support>1</support>"
        "<enable>1</enable><list><node><principal>group</principal><name>staff</name><permission>1</permission>"
        "<editable>1</editable></node></list></share><hidden_aces>0</hidden_aces><acl_max_aces>1000</acl_max_aces>"
        "<richacl_converting>0</richacl_converting><protocol_convert>0</protocol_convert></ownContent>");
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(ParseAccessControl(d.At("ownContent")))),
            R"({"trusted_domain":{"enable":"0"},"owner":"admin","is_folder":"1","individual":true,)"
            R"("delegated_roles_right":"0","share":{"support":"1","enable":"1","list":{"node":[{"principal":"group",)"
            R"("name":"staff","permission":"RO","editable":true}]}},"hidden_aces":"0","acl_max_aces":"1000",)"
            R"("richacl_converting":"0","protocol_convert":"0"})");
  // Without nodes the list has no node key.
  EXPECT_EQ(ToJSON(SharedFolderPermissionResponse{})["share"]["list"], ordered_json::object());
}

// groupOrUser 2 makes a user and 1 a group. An action of W gives "2", R gives "1" and others give
// "0"; each node is editable. A guest node closes the list even when the document has no guest
// element, and then has no access.
TEST(SharedFolderRecords, WizardEntriesBecomeNodesAndGuestComesLast) {
  struct Case {
    std::string name;
    std::string acl_info;
    std::string want;
  };
  // Two entries probe the edges: "odd" has kind 3 and must vanish from the result, while "dora"
  // has the unknown action X and must stay, with permission "0".
  const std::string entries =
      "<ownUserandGroup><name>bob</name><groupOrUser>2</groupOrUser><action>W</action></ownUserandGroup>"
      "<ownUserandGroup><name>staff</name><groupOrUser>1</groupOrUser><action>R</action></ownUserandGroup>"
      "<ownUserandGroup><name>odd</name><groupOrUser>3</groupOrUser><action>W</action></ownUserandGroup>"
      "<ownUserandGroup><name>dora</name><groupOrUser>2</groupOrUser><action>X</action></ownUserandGroup>"
      "<ownUserandGroup><name>everyone</name><groupOrUser>1</groupOrUser><action>I</action></ownUserandGroup>";
  const Case cases[] = {
      {"entries, guest reads", entries + "<guest><type>R</type></guest>",
       "user:bob=2/1 group:staff=1/1 user:dora=0/1 group:everyone=0/1 user:guest=1/1 "},
      {"guest writes", "<guest><type>W</type></guest>", "user:guest=2/1 "},
      {"guest denied", "<guest><type>I</type></guest>", "user:guest=0/1 "},
      {"no guest element", "", "user:guest=0/1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d("<acl_info><owner>admin</owner><sticky>1</sticky>" + c.acl_info + "</acl_info>");
    SharedFolderPermissionResponse p = ParseWizardAcl(d.At("acl_info"));
    EXPECT_EQ(NodesOf(p), c.want);
    EXPECT_EQ(p.Owner, "admin");
    EXPECT_TRUE(p.Individual);
    // The document has no element for either field, so both ones are set by the parser. Joining
    // the two strings checks them in one comparison.
    EXPECT_EQ(p.ShareSupport + p.ShareEnable, "11");
  }
  // sticky is a lenient flag: an empty text does not read.
  Doc bad("<acl_info><sticky></sticky></acl_info>");
  // Unlike `individual` in the access-control reply, where the same empty text reads as false.
  EXPECT_THROW(ParseWizardAcl(bad.At("acl_info")), DecodeFailure);
}

// A volume's keys are added when selectVolume equals a VolNo as text. Of the cases just "2" does:
// "02" is the same number but another string, so it gets no volume data, and volumeID still
// repeats it unchanged. Worm types other than "1" and "2" come out as "disabled".
TEST(SharedFolderRecords, FolderConversion) {
  nasstatus::ListVolumesResponse volumes;
  nasstatus::VolumeInfo v;
  v.VolNo = "2";
  v.PoolID = "1";
  v.ThinVolume = true;
  v.CapacityBytes = 1073741824;
  // Zero on purpose: the key must still be written as "freesize_bytes":0 rather than be left out.
  v.FreesizeBytes = 0;
  v.AllocatedBytes = 5;
  // A float literal, and its rounding shows in the answer: 45.67f widened to double prints as
  // 45.66999816894531, which the last case expects digit for digit.
  v.UsedPercent = 45.67f;
  v.AvailablePercent = 54.33f;
  volumes.Volumes.push_back(v);

  struct Case {
    std::string worm_type;
    std::string select_volume;
    std::string want;
  };
  const Case cases[] = {
      {"1", "1", R"("worm_type":"enterprise","worm_ret_year":1,"worm_ret_month":2,"worm_ret_day":3,"volumeID":"1"})"},
      {"2", "-1", R"("worm_type":"compliance","worm_ret_year":1,"worm_ret_month":2,"worm_ret_day":3,"volumeID":"-1"})"},
      {"0", "", R"("worm_type":"disabled","worm_ret_year":1,"worm_ret_month":2,"worm_ret_day":3,"volumeID":""})"},
      {"3", "02", R"("worm_type":"disabled","worm_ret_year":1,"worm_ret_month":2,"worm_ret_day":3,"volumeID":"02"})"},
      {"", "2",
       R"("worm_type":"disabled","worm_ret_year":1,"worm_ret_month":2,"worm_ret_day":3,"volumeID":"2","pool_id":"1",)"
       R"("thin_volume":true,"capacity_bytes":1073741824,"freesize_bytes":0,"allocated_bytes":5,)"
       R"("used_percent":45.66999816894531,"available_percent":54.33000183105469})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worm_type + "/" + c.select_volume);
    SharedFolderWrap row;
    row.ShareName = "Media <a&b>";
    row.DCnt = 4;
    row.FCnt = 5;
    row.Hidden = true;
    row.Cmt = "c";
    row.WormType = c.worm_type;
    row.WormRetYear = 1;
    row.WormRetMonth = 2;
    row.WormRetDay = 3;
    row.SelectVolume = c.select_volume;
    EXPECT_EQ(encoding::MarshalJSON(ToJSON(ConvertFolder(row, &volumes))),
              R"({"name":"Media \u003ca\u0026b\u003e","dir_count":4,"file_count":5,"hidden":true,"comment":"c",)" +
                  c.want);
  }
}

// The rows come as "b" then "a", so a parser that sorted them would fail here.
TEST(SharedFolderRecords, ListingRowsAndFlags) {
  Doc d("<firmware><name>Fake zenith</name></firmware><shareInfo><supportACL>1</supportACL><ACLEnabled>0</ACLEnabled>"
        "<defShareList>Multimedia/Public/Web</defShareList><no_del_list><no_del_info><share_name>Media</share_name>"
        "<service_name>Media Station</service_name></no_del_info></no_del_list><data><share><shareName>b</shareName>"
        "<dCnt>3</dCnt><hidden>1</hidden><selectVolume>1</selectVolume></share><share><shareName>a</shareName>"
        "</share></data><ret>0</ret></shareInfo>");
  // The root is passed, not shareInfo, because the firmware name that decides OS stands beside
  // shareInfo.
  ListSharedFolder l = ParseListing(d.At(""));
  EXPECT_EQ(l.OS, "zenith");
  EXPECT_TRUE(l.Info.SupportACL.Value());
  EXPECT_FALSE(l.Info.ACLEnabled.Value());
  EXPECT_EQ(l.Info.DefShareList, "Multimedia/Public/Web");
  ASSERT_EQ(l.Info.NoDelList.size(), 1u);
  EXPECT_EQ(l.Info.NoDelList[0].ServiceName, "Media Station");
  ASSERT_EQ(l.Info.Shares.size(), 2u);
  EXPECT_EQ(l.Info.Shares[0].ShareName, "b");
  EXPECT_EQ(l.Info.Shares[0].DCnt.Value(), 3);
  EXPECT_TRUE(l.Info.Shares[0].Hidden.Value());
  EXPECT_EQ(l.Info.Ret, "0");

  // Case does not matter, but the end of the name does: "ZENITH" and the "Fake zenith" above
  // count, while "zenithX" and an empty name fall back to "halos".
  for (const char* firmware : {"HALOS", "", "zenithX", "ZENITH"}) {
    Doc f(std::string("<firmware><name>") + firmware + "</name></firmware>");
    EXPECT_EQ(ParseListing(f.At("")).OS, std::string(firmware) == "ZENITH" ? "zenith" : "halos") << firmware;
  }
  // A lenient flag that does not read fails the whole listing.
  Doc bad("<shareInfo><ABEEnabled></ABEEnabled></shareInfo>");
  EXPECT_THROW(ParseListing(bad.At("")), DecodeFailure);
}

// The two checks overlap in the slash and backslash alone. Dot names and control bytes are unsafe
// but hold no illegal character; a colon or a star is illegal for creation but not unsafe. Neither
// check can stand in for the other.
TEST(SharedFolderRecords, NamesThatWouldLeaveTheirPlace) {
  struct Case {
    std::string name;
    bool unsafe;
    bool illegal_for_creation;
  };
  // "." and ".." are refused as whole names, so "..." and "a..b" pass. "Café" has bytes above
  // 0x7f, which must not be taken for control bytes, as a comparison on signed char could do.
  const Case cases[] = {
      {"Public", false, false},     {"a.b-c_d 1", false, false}, {"...", false, false},   {"a..b", false, false},
      {".", true, false},           {"..", true, false},         {"a/b", true, true},     {"a\\b", true, true},
      {"a\x01", true, false},       {"a\nb", true, false},       {"a\x7f", true, false},  {"a:b", false, true},
      {"a|b", false, true},         {"a?b", false, true},        {"a<b", false, true},    {"a>b", false, true},
      {"a*b", false, true},         {"a\"b", false, true},       {"Café", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(encoding::Quote(c.name));
    EXPECT_EQ(UnsafeFolderName(c.name), c.unsafe);
    EXPECT_EQ(HasIllegalFolderChars(c.name), c.illegal_for_creation);
  }
  EXPECT_EQ(StripSlash("/Public"), "Public");
  // One leading slash is removed, not all of them.
  EXPECT_EQ(StripSlash("//Public"), "/Public");
  EXPECT_EQ(StripSlash("/"), "");
}

TEST(SharedFolderRecords, ToolArguments) {
  ordered_json args = {{"b_true", true}, {"b_one", 1}, {"b_zero", 0.0}, {"b_half", 0.5}, {"b_T", "T"},
                       {"b_False", "False"}, {"b_yes", "yes"}, {"b_null", nullptr}, {"b_list", {1}},
                       {"names", {"bob", 3, "staff", nullptr}}, {"one_name", "bob"}};
  // Numbers are true unless zero, so 0.5 must not be truncated first. What does not read as a
  // boolean, an absent key, or arguments that are no object give nullopt, which lets a caller tell
  // "not given" from false.
  EXPECT_EQ(BoolArg(args, "b_true"), true);
  EXPECT_EQ(BoolArg(args, "b_one"), true);
  EXPECT_EQ(BoolArg(args, "b_zero"), false);
  EXPECT_EQ(BoolArg(args, "b_half"), true);
  EXPECT_EQ(BoolArg(args, "b_T"), true);
  EXPECT_EQ(BoolArg(args, "b_False"), false);
  EXPECT_EQ(BoolArg(args, "b_yes"), std::nullopt);
  EXPECT_EQ(BoolArg(args, "b_null"), std::nullopt);
  EXPECT_EQ(BoolArg(args, "b_list"), std::nullopt);
  EXPECT_EQ(BoolArg(args, "absent"), std::nullopt);
  EXPECT_EQ(BoolArg(ordered_json::array(), "b_true"), std::nullopt);
  // Elements that are not strings are skipped and the rest keep their order. A bare string is not
  // taken as a list of one.
  EXPECT_EQ(NamesArg(args, "names"), (std::vector<std::string>{"bob", "staff"}));
  EXPECT_TRUE(NamesArg(args, "one_name").empty());
  EXPECT_TRUE(NamesArg(args, "absent").empty());

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The argument is multiplied by 2^30: 2 gives 2147483648.
  EXPECT_EQ(QuotaBytes(2), 2147483648);
  EXPECT_EQ(QuotaBytes(524288), 562949953421312);  // 512 TB
  EXPECT_EQ(QuotaBytes(-1), -1073741824);
  // The result is clamped instead of overflowing. 8589934592 is 2^33, and 2^33 * 2^30 = 2^63 is
  // one more than int64_t holds. On the negative side -2^33 would land exactly on the minimum, so
  // the case below goes one further.
  EXPECT_EQ(QuotaBytes(8589934592), kMax);
  EXPECT_EQ(QuotaBytes(-8589934593), kMin);
}

}  // namespace
}  // namespace sharedfolder::internal
