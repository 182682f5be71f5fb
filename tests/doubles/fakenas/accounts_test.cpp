// The account and shared-folder calls of the fake NAS, flow by flow: each
// test is a table of calls made in order, with what each reply must hold,
// against accounts_fixture.json.
#include "pkg/encoding/encoding.h"
#include "pkg/nas/webif.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace doubles {
namespace {

using encoding::KeyValues;
using json = nlohmann::json;

// Send adds this session id to the query of every step, so the tables leave it out.
// RefusedWithoutSession calls HttpCall directly to go without it.
constexpr const char* kSid = "5e55104a0d5e55104a0d0002";
constexpr const char* kPriv = "/cgi-bin/priv/privRequest.cgi";
constexpr const char* kWiz = "/cgi-bin/priv/privWizard.cgi";
constexpr const char* kWizReq = "/cgi-bin/wizReq.cgi";
constexpr const char* kAcl = "/cgi-bin/priv/AccessControl.cgi";
constexpr const char* kVolumes = "/api/storage/v1/volumes";
constexpr const char* kDisk = "/cgi-bin/disk/disk_manage.cgi";

json Fixture() {
  // The file is read again on each call, so a caller may change its copy freely. If it cannot be
  // opened, the parser sees empty input and throws, which fails the running test.
  std::ifstream in(DoublesDir() + "/fakenas/accounts_fixture.json");
  return json::parse(in);
}

// Every member of `want` must be in `got` with the same value: objects
// compare as subsets, arrays element by element and by length, the rest by
// equality.
void ExpectSubset(const json& got, const json& want, const std::string& where) {
  // The wanted value decides how the comparison goes, so members that the reply has beyond it pass
  // unnoticed. To prove that something is absent, a table has to want a whole array, whose length
  // is compared, or a count.
  if (want.is_object()) {
    if (!got.is_object()) {
      ADD_FAILURE() << where << ": want an object, got " << got.dump();
      return;
    }
    for (const auto& [k, v] : want.items()) {
      // The check has to come before the lookup: got is const, and nlohmann's const operator[]
      // requires the key to exist. Going on with the loop lets one run report every missing member
      // of the object.
      if (!got.contains(k)) {
        ADD_FAILURE() << where << "/" << k << " missing in " << got.dump();
        continue;
      }
      ExpectSubset(got[k], v, where + "/" + k);
    }
    return;
  }
  if (want.is_array()) {
    // The lengths must agree before the loop below indexes got by want's positions. A reply whose
    // single row arrives as an object is not an array of one, so the tables write such a row
    // without a list around it.
    if (!got.is_array() || got.size() != want.size()) {
      ADD_FAILURE() << where << ": want " << want.dump() << ", got " << got.dump();
      return;
    }
    // The index becomes part of the path, so a failure reads like
    // list/shareInfo/data/share/1/hidden, where 1 is the second row.
    for (size_t i = 0; i < want.size(); ++i) ExpectSubset(got[i], want[i], where + "/" + std::to_string(i));
    return;
  }
  // JSON text and numbers are never equal here: "501" does not match 501. Values from XML replies
  // are therefore wanted as text, while error_code in the JSON replies is wanted as a number.
  EXPECT_EQ(got, want) << where;
}

// One call and what its reply must hold: a subset of the VeltraDocRoot
// element (XML) or of the body (JSON); null checks the status only.
struct Step {
  // Lets a table row be a braced list in which the status may be left off and counts as 200. The
  // JSON body is not a parameter, so a step that needs one is built first and gets json_body
  // assigned afterwards.
  Step(std::string what_, std::string path_, KeyValues query_, KeyValues form_, json want_, int status_ = 200)
      : what(std::move(what_)),
        path(std::move(path_)),
        query(std::move(query_)),
        form(std::move(form_)),
        want(std::move(want_)),
        status(status_) {}
  // Serves both as the trace label in Run and as the root of the path that ExpectSubset prints.
  std::string what;
  std::string path;
  KeyValues query;
  KeyValues form;
  json want;
  int status;
  // A non-empty value also tells Run to read the reply as JSON instead of a VeltraDocRoot
  // document.
  std::string json_body;  // sent as application/json in place of the form
};

// The daemon's forms for the calls used most below.
KeyValues UserListQuery() { return {{"subfunc", "user"}, {"force_2sv_flag", "0"}, {"getdata", "1"}, {"sort", "13"}}; }
KeyValues UserInfoForm(const std::string& u) { return {{"type", "0"}, {"userName", u}}; }
KeyValues UserSharesForm(const std::string& u) {
  return {{"lower", "0"}, {"upper", "100"}, {"filter", ""}, {"type", "0"}, {"getdata", "1"}, {"userName", u}};
}
KeyValues UserGroupsForm(const std::string& u) {
  return {{"lower", "0"}, {"upper", "100"}, {"filter", ""}, {"type", "0"}, {"userName", u}};
}
KeyValues GroupListQuery() { return {{"subfunc", "group"}, {"getdata", "1"}, {"sort", "13"}}; }
// The upper bound is exclusive: lower 0 with upper "2" asks for the first two groups. The count in
// the reply is still that of the whole list, as the "list paged" step expects with two rows and a
// count of 3.
KeyValues GroupListForm(const std::string& upper = "100") {
  return {{"lower", "0"}, {"upper", upper}, {"type", "0"}, {"refresh", "0"}};
}
// The group is named in the query, while GroupMembersForm carries only the paging fields, so the
// two are sent together.
KeyValues GroupMembersQuery(const std::string& g) {
  return {{"wiz_func", "group_user_edit"}, {"getdata", "1"}, {"refresh", "0"}, {"sort", "13"}, {"groupname", g}};
}
KeyValues GroupMembersForm() { return {{"lower", "0"}, {"upper", "1000"}, {"filter", ""}, {"type", "0"}}; }
// Goes to the same user_share_edit call as UserSharesForm; the field groupName in place of
// userName is what asks for a group's rights.
KeyValues GroupSharesForm(const std::string& g) {
  return {{"filter", ""}, {"type", "0"}, {"lower", "0"}, {"upper", "100"}, {"groupName", g}};
}
KeyValues ShareListQuery() { return {{"subfunc", "share"}, {"read", "0"}, {"type", "10"}}; }
// Differs from the listing by read, "2" instead of "0", and by naming one folder.
KeyValues ShareDetailQuery(const std::string& f) {
  return {{"subfunc", "share"}, {"read", "2"}, {"refresh", "0"}, {"sharename", f}};
}
// The name is matched with its case: the tables expect "Public" to exist and "public" not to.
KeyValues ExistsQuery(const std::string& f) {
  return {{"wiz_func", "share_create"}, {"action", "check_share"}, {"sname", f}};
}
// The folder goes in under three keys, and shareName has a leading slash: for Public they are
// share_name=Public, shareName=/Public and target=Public.
KeyValues AclGetForm(const std::string& f, const std::string& upper = "1000") {
  return {{"root", "1"}, {"filter", ""},         {"type", "0"},          {"lower", "0"},
          {"refresh", "0"}, {"upper", upper}, {"share_name", f}, {"shareName", "/" + f}, {"target", f}};
}
// The two name fields are shaped the other way round from AclGetForm: for Public, share_name is
// /share/Public and shareName is the bare Public.
KeyValues WizardGetForm(const std::string& f) {
  return {{"root", "1"}, {"share_name", "/share/" + f}, {"shareName", f}};
}
// The reading call is chosen by func in the query. The writing call to the same path has its func
// in the form, so steps that use AclSetForm pass an empty query.
const KeyValues kAclGetQuery = {{"func", "get_share_permission"}, {"getdataex", "1"}};
const KeyValues kWizardGetQuery = {{"wiz_func", "get_acl_control"}};
const KeyValues kWizardSetQuery = {{"wiz_func", "share_access_control"}, {"action", "share_access_control"}};

// The lists hold user names for read-write, read-only and denied, then group names in the same
// order, each list being one comma-separated string. In the overwrite step the second entry
// "bob,nosuch" becomes ro_user=bob,nosuch, and the empty fifth entry sends an empty ro_group.
KeyValues AclSetForm(const std::string& f, std::vector<std::string> lists, const std::string& individual) {
  KeyValues kv = {{"func", "set_access_control"}, {"rw_computer", ""}, {"ro_computer", ""}, {"no_computer", ""},
                  {"target", f}, {"individual", individual}, {"count", "1755684000.000000"}};
  const char* keys[] = {"rw_user", "ro_user", "no_user", "rw_group", "ro_group", "no_group"};
  // The vector is indexed without a bounds check, so a caller must pass six entries, with empty
  // strings for the lists it does not use.
  for (int i = 0; i < 6; ++i) kv.push_back({keys[i], lists[i]});
  return kv;
}

// Counted lists: "<len>" and "<prefix>%d".
void Counted(KeyValues& kv, const std::string& len, const std::string& prefix, const std::vector<std::string>& names) {
  // For rd_share_len, rd_share and the names {"Public"} this adds rd_share_len=1 and
  // rd_share0=Public. An empty list adds the length 0 and no name fields. Steps that expect a 400
  // break this agreement between the length and the fields on purpose.
  kv.push_back({len, std::to_string(names.size())});
  for (size_t i = 0; i < names.size(); ++i) kv.push_back({prefix + std::to_string(i), names[i]});
}

// The tests fill this by position, so the order matters: read-only comes before read-write, the
// reverse of CreateLists. The stale lists name principals whose present entry is to go.
struct WizardLists {
  std::vector<std::string> rd_user, rw_user, no_user, stale_users, rd_group, rw_group, no_group, stale_groups;
};

// The guest argument is one of the letters of a right, such as "I" or "R", and travels apart from
// the lists. A test that gives guest a right names it in both places, as the "wizard overwrite"
// step does with "R" and rd_user.
KeyValues WizardSetForm(const std::string& f, const std::string& guest, const WizardLists& l) {
  KeyValues kv = {{"sharename", f}, {"guestselect", guest}};
  // These lists are sent as a length of 0 without any name fields, which is the same form Counted
  // gives an empty list.
  for (const char* zero : {"admin_rw_user_len", "ad_user_len", "admin_rw_group_len", "ad_group_len", "rd_computer_len",
                           "rw_computer_len", "admin_rw_computer_len", "no_computer_len", "empty_computer_len",
                           "del_computer_len", "ad_computer_len"}) {
    kv.push_back({zero, "0"});
  }
  Counted(kv, "rd_user_len", "rd_user", l.rd_user);
  Counted(kv, "rw_user_len", "rw_user", l.rw_user);
  Counted(kv, "no_user_len", "no_user", l.no_user);
  // The stale names are sent twice, under the empty_ and the del_ prefix, for users here and for
  // groups below.
  Counted(kv, "empty_user_len", "empty_user", l.stale_users);
  Counted(kv, "del_user_len", "del_user", l.stale_users);
  Counted(kv, "rd_group_len", "rd_group", l.rd_group);
  Counted(kv, "rw_group_len", "rw_group", l.rw_group);
  Counted(kv, "no_group_len", "no_group", l.no_group);
  Counted(kv, "empty_group_len", "empty_group", l.stale_groups);
  Counted(kv, "del_group_len", "del_group", l.stale_groups);
  return kv;
}

// The password must already be base64. The folder lists are ordered read-only, read-write, denied,
// so the call for carol gives her read access to Public, write access to Projects and none to
// Media.
KeyValues UserCreateForm(const std::string& name, const std::string& passwd_b64, const std::vector<std::string>& rd,
                         const std::vector<std::string>& rw, const std::vector<std::string>& no,
                         const std::vector<std::string>& groups) {
  // The description holds an ampersand, which has to survive both the form encoding and the XML
  // reply: the "account" step for carol expects it back unchanged.
  KeyValues kv = {{"set_app_privilege", "1"}, {"hidden", "no"},        {"oplocks", "1"},
                  {"create_priv", "0"},       {"force_change_pw", "0"}, {"email", ""},
                  {"ps", ""},                 {"send_mail", "0"},       {"recycle_bin", "0"},
                  {"recycle_bin_administrators_only", "0"},
                  {"a_username", name},       {"a_passwd", passwd_b64}, {"a_tel_country_code", "+44"},
                  {"a_tel", "2079460000"},    {"a_email", name + "@example.com"}, {"a_description", "new & shiny"}};
  Counted(kv, "rd_share_len", "rd_share", rd);
  Counted(kv, "rw_share_len", "rw_share", rw);
  Counted(kv, "no_share_len", "no_share", no);
  Counted(kv, "gp_len", "gp", groups);
  return kv;
}
const KeyValues kUserCreateQuery = {{"wiz_func", "user_create"}, {"action", "add_user"}};

// Filled by position, with read-write before read-only, unlike WizardLists. Swapping the first two
// lists would still compile and would give the folder other rights.
struct CreateLists {
  std::vector<std::string> user_rw, user_ro, user_no, group_rw, group_ro, group_no;
};

// The where fields say on what the folder is made. The add_share action gets vol_no, the number of
// an existing volume; add_snapshot_share gets poolID and vol_size, because the folder becomes a
// volume of its own.
KeyValues ShareCreateForm(const std::string& name, const std::string& comment, KeyValues where,
                          const CreateLists& l) {
  KeyValues kv = {{"guest", "deny"}, {"hidden", "0"}, {"oplocks", "1"}, {"access_r", "setup_users"},
                  {"path_type", "auto"}, {"share_name", name}, {"comment", comment}};
  kv.insert(kv.end(), where.begin(), where.end());
  // The prefixes do not follow one pattern (userd, useno, grouprd, groupno), so they cannot be
  // derived from each other. The step "rights from the form" is the one that ties them to the
  // permissions they produce.
  Counted(kv, "userw_len", "userw", l.user_rw);
  Counted(kv, "userd_len", "userd", l.user_ro);
  Counted(kv, "useno_len", "useno", l.user_no);
  Counted(kv, "grouprw_len", "grouprw", l.group_rw);
  Counted(kv, "grouprd_len", "grouprd", l.group_ro);
  Counted(kv, "groupno_len", "groupno", l.group_no);
  return kv;
}
// The two creation actions share a wizard function and differ in action alone, so a table picks
// the edition by picking the query.
const KeyValues kHalosCreateQuery = {{"wiz_func", "share_create"}, {"action", "add_share"}};
const KeyValues kZenithCreateQuery = {{"wiz_func", "share_create"}, {"action", "add_snapshot_share"}};

// The permission is the code of a right, "2" for RW, "1" for RO and "0" for Deny, as the function
// Code gives it.
json Node(const char* principal, const char* name, const char* permission) {
  return {{"principal", principal}, {"name", name}, {"permission", permission}, {"editable", "1"}};
}
// In the second field "2" marks a user and "1" a group, and action is the letter of the right: W,
// R or I. Bob with RW on Public is therefore Entry("bob", "2", "W").
json Entry(const char* name, const char* group_or_user, const char* action) {
  return {{"name", name}, {"groupOrUser", group_or_user}, {"action", action}};
}
// For a user, type is the right granted directly and preview the one that comes through groups.
// For a group the tables expect both to hold the group's own right, as in Share("Media", "I", "I")
// for staff.
json Share(const char* name, const char* type, const char* preview) {
  return {{"sharename", name}, {"type", type}, {"preview", preview}};
}
// Pass a braced list for several nodes but a bare Node for one, since a lone element decodes to an
// object and would fail the array comparison.
json AclNodes(json nodes) { return {{"func", {{"ownContent", {{"share", {{"list", {{"node", nodes}}}}}}}}}}; }
json AclInfo(json info) { return {{"func", {{"ownContent", {{"acl_info", info}}}}}}; }
json OwnContent(json content) { return {{"func", {{"ownContent", content}}}}; }
// As with AclNodes, a single row is passed without a list around it; "rights paged" does so for
// its one folder.
json ShareRows(json rows, const char* ret = "0") {
  return OwnContent({{"shareroot", {{"data", {{"share", rows}}}, {"ret", ret}}}});
}
// The names come as one string joined with ", " in the order of the user list, not in the order
// they were added. An unknown group is wanted as an empty string with ret "-1".
json Members(const char* own, const char* ret = "0") {
  return OwnContent({{"ownUser", own}, {"userroot", {{"ret", ret}}}});
}
// The user list sits directly under the root element, so this one is not wrapped in OwnContent.
// Because the rows form an array, the number of users is checked along with their names.
json Listed(json users) { return {{"userroot", {{"ret", "0"}, {"data", {{"user", users}}}}}}; }
json Return(const char* v) { return OwnContent({{"return", v}}); }

// Every test gets its own fake NAS process with the plain fixture loaded, and talks to it over
// HTTP. Tests therefore do not see each other's changes, but steps inside one test do, and most
// tables depend on what earlier rows left behind.
class FakeNasAccountsTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no step runs against a fake that
  // did not start or has no state.
  void SetUp() override {
    ASSERT_EQ(nas_.Start(), "");
    ASSERT_TRUE(nas_.SetState(Fixture()));
  }
  // A value other than 0 fails the test even when all its steps passed.
  void TearDown() override { EXPECT_EQ(nas_.Stop(), 0); }

  // Works on a copy of the query and changes no member, which lets DelayedRepliesCountInFlight
  // call it from several threads at once. The request is a POST even for calls that only read.
  HttpReply Send(const Step& s) const {
    KeyValues q = s.query;
    q.push_back({"sid", kSid});
    std::string target = s.path + "?" + encoding::EncodeForm(q);
    // With a JSON body the step's form is not sent at all.
    if (!s.json_body.empty()) {
      return HttpCall(nas_.port(), "POST", target, {{"Content-Type", "application/json"}}, s.json_body);
    }
    return HttpCall(nas_.port(), "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                    encoding::EncodeForm(s.form));
  }

  // The steps run in order, and a wrong status or an undecodable XML reply ends the table, since
  // later rows usually build on earlier ones. A wrong value in a reply is recorded and the run
  // goes on. The assertion leaves Run but not the calling test, so code after the table still
  // executes.
  void Run(const std::vector<Step>& steps) const {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      HttpReply r = Send(s);
      ASSERT_EQ(r.status, s.status) << r.error << r.body;
      // Steps that want null skip the content type and the body as well. A refused request and a
      // delete whose effect shows in a later listing are written that way.
      if (s.want.is_null()) continue;
      json got;
      if (!s.json_body.empty()) {
        EXPECT_TRUE(nas::IsJsonContentType(r.Header("content-type"))) << r.Header("content-type");
        // Parsing with exceptions off turns a bad body into a discarded value, which ExpectSubset
        // reports as not being an object instead of the test ending in an exception.
        got = json::parse(r.body, nullptr, false);
      } else {
        EXPECT_EQ(r.Header("content-type"), "text/xml");
        nas::DecodedReply d = nas::DecodeReply(r.status, r.Header("content-type"), r.body);
        ASSERT_EQ(d.kind, nas::DecodedReply::kDecoded) << r.body;
        // The root element is taken off here, so wanted values start with its children, such as
        // userroot or func.
        got = d.data["VeltraDocRoot"];
      }
      ExpectSubset(got, s.want, s.what);
    }
  }

  // The fixture with `patch` merged in (RFC 7396).
  void Load(const json& patch) {
    // Starting from the fixture again drops whatever earlier steps or an earlier patch changed;
    // patches do not add up. A merge patch also replaces arrays whole, so a test that adds a
    // folder has to copy the fixture's list, append to it and pass the complete list.
    json state = Fixture();
    state.merge_patch(patch);
    ASSERT_TRUE(nas_.SetState(state));
  }

  FakeNasProcess nas_;
};

TEST_F(FakeNasAccountsTest, UserFromCreationToDeletion) {
  // With one poll, the first account query after the creation is still answered with uid -1 and
  // the second finds the user. The "pending account" step uses that poll up, so taking it out
  // would make the "account" step fail.
  Load({{"accounts", {{"user_appear_polls", 1}}}});
  const std::string carol_pw = "czNjcmV0";  // "s3cret"
  // Carol's preview column comes from her groups: everyone gives R on Public and staff denies
  // Media, while Projects shows her own W and an empty preview. She names staff twice in the form
  // to show that it is joined once. The refused creations are checked again by the last listing,
  // which would count an erin. The delete step wants nothing but status 200; the lock is then
  // expected to hold for two queries and to be gone at the third.
  Run({
      {"list", kPriv, UserListQuery(), {},
       Listed({{{"username", "admin"}, {"userid", "0"}, {"user_enable", "1"}},
               {{"username", "bob"}, {"userid", "501"}, {"email", "bob@example.com"}, {"tel", "5550100"},
                {"tel_country_code", "+1"}, {"description", "Bob <ops>"}},
               {{"username", "dora"}, {"user_enable", "0"}}})},
      {"account", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("bob"),
       {{"userInfo", {{"username", "bob"}, {"uid", "501"}, {"email", "bob@example.com"},
                      {"description", "Bob <ops>"}, {"tel", "5550100"}, {"tel_country_code", "+1"}}}}},
      {"unknown account", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("nobody"), {{"userInfo", {{"uid", "-1"}}}}},
      {"groups", kWiz, {{"wiz_func", "user_group_edit"}, {"getdata", "1"}, {"refresh", "0"}, {"sort", "13"}},
       UserGroupsForm("bob"), OwnContent({{"ownGroup", "everyone, staff"}})},
      {"admin's groups", kWiz, {{"wiz_func", "user_group_edit"}}, UserGroupsForm("admin"),
       OwnContent({{"ownGroup", "administrators, everyone"}})},
      // Own right in type, the groups' right in preview (staff is denied Media).
      {"rights", kWiz, {{"wiz_func", "user_share_edit"}}, UserSharesForm("bob"),
       ShareRows({Share("Public", "W", "R"), Share("Media", "", "I"), Share("Projects", "", "")})},
      {"rights paged", kWiz, {{"wiz_func", "user_share_edit"}},
       {{"lower", "1"}, {"upper", "2"}, {"getdata", "1"}, {"userName", "bob"}}, ShareRows(Share("Media", "", "I"))},
      {"create", kWizReq, kUserCreateQuery, UserCreateForm("carol", carol_pw, {"Public"}, {"Projects"}, {"Media"},
                                                           {"everyone", "staff", "staff"}),
       {{"setting_result", "0"}}},
      // Not readable at once: user_appear_polls is 1.
      {"pending account", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("carol"), {{"userInfo", {{"uid", "-1"}}}}},
      {"account", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("carol"),
       {{"userInfo", {{"username", "carol"}, {"uid", "503"}, {"email", "carol@example.com"},
                      {"description", "new & shiny"}, {"tel", "2079460000"}, {"tel_country_code", "+44"}}}}},
      {"listed", kPriv, UserListQuery(), {},
       Listed({{{"username", "admin"}}, {{"username", "bob"}}, {{"username", "dora"}}, {{"username", "carol"}}})},
      {"groups joined once", kWiz, {{"wiz_func", "user_group_edit"}}, UserGroupsForm("carol"),
       OwnContent({{"ownGroup", "everyone, staff"}})},
      {"rights as created", kWiz, {{"wiz_func", "user_share_edit"}}, UserSharesForm("carol"),
       ShareRows({Share("Public", "R", "R"), Share("Media", "I", "I"), Share("Projects", "W", "")})},
      {"logs in", "/cgi-bin/authLogin.cgi", {}, {{"client_app", ""}, {"pwd", carol_pw}, {"user", "carol"}},
       {{"authPassed", "1"}, {"username", "carol"}}},
      {"taken name", kWizReq, kUserCreateQuery, UserCreateForm("carol", carol_pw, {}, {}, {}, {}),
       {{"setting_result", "-1"}}},
      {"unknown group", kWizReq, kUserCreateQuery, UserCreateForm("erin", carol_pw, {}, {}, {}, {"nosuch"}),
       {{"setting_result", "-1"}}},
      {"unknown folder", kWizReq, kUserCreateQuery, UserCreateForm("erin", carol_pw, {"Nope"}, {}, {}, {}),
       {{"setting_result", "-1"}}},
      {"33-byte name", kWizReq, kUserCreateQuery, UserCreateForm(std::string(33, 'x'), carol_pw, {}, {}, {}, {}),
       {{"setting_result", "-1"}}},
      {"count without its fields", kWizReq, kUserCreateQuery,
       {{"a_username", "erin"}, {"a_passwd", carol_pw}, {"gp_len", "2"}, {"gp0", "everyone"}}, nullptr, 400},
      {"delete", kPriv, {},
       {{"subfunc", "user"}, {"apply", "1"}, {"fork_del", "1"}, {"del_cnt", "1"}, {"user_list", "carol"}}, nullptr},
      {"locked", kPriv, {}, {{"subfunc", "user"}, {"get_del_user_status", "1"}}, {{"del_user_locked", "1"}}},
      {"still locked", kPriv, {}, {{"subfunc", "user"}, {"get_del_user_status", "1"}}, {{"del_user_locked", "1"}}},
      {"unlocked", kPriv, {}, {{"subfunc", "user"}, {"get_del_user_status", "1"}}, {{"del_user_locked", "0"}}},
      {"gone", kPriv, UserListQuery(), {},
       Listed({{{"username", "admin"}}, {{"username", "bob"}}, {{"username", "dora"}}})},
      {"admin is kept", kPriv, {},
       {{"subfunc", "user"}, {"apply", "1"}, {"fork_del", "1"}, {"del_cnt", "1"}, {"user_list", "admin"}}, nullptr},
      {"admin's account", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("admin"), {{"userInfo", {{"uid", "0"}}}}},
  });
  // The deleted user's rights went with it, and the state reloads as dumped.
  json state = nas_.State();
  // A leftover entry would hand its rights to a later user of the same name. The default of an
  // empty object covers folders that have no users member.
  for (const auto& f : state["shares"]["folders"]) EXPECT_FALSE(f.value("users", json::object()).contains("carol"));
  ASSERT_TRUE(nas_.SetState(state));
  // Reads bob from the state that was dumped and loaded back, so a field lost or retyped on the
  // way would show here.
  Run({{"reloaded", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("bob"),
        {{"userInfo", {{"uid", "501"}, {"tel_country_code", "+1"}}}}}});
}

TEST_F(FakeNasAccountsTest, GroupsMembersAndRights) {
  // Deleting a group must also take it out of its members' own lists: Groups adds back any group a
  // user still names. The later steps that want a count of 3 and dora in everyone alone depend on
  // that.
  Load({{"accounts", {{"group_delete_polls", 1}}}});
  // Member edits send names as repeated select_user and unselect_user fields, not as numbered
  // ones, with the lengths beside them. The table follows the set through the edits: bob and dora,
  // plus admin less dora gives admin and bob; adding dora gives three; removing admin and bob
  // leaves dora.
  const KeyValues members_set = {{"wiz_func", "group_user_edit"}, {"action", "group_user_edit"}};
  const KeyValues shares_set = {{"wiz_func", "group_share_edit"}, {"action", "group_share_edit"}};
  const KeyValues create = {{"wiz_func", "user_group_create"}, {"action", "add_group"}};
  // The four lists cover the three folders of the fixture: read on Public, write on Media, and
  // Projects under empty_share, which stands for no right.
  KeyValues qa_rights = {{"recursive", "1"}, {"groupname", "qa"}};
  Counted(qa_rights, "rd_share_len", "rd_share", {"Public"});
  Counted(qa_rights, "rw_share_len", "rw_share", {"Media"});
  Counted(qa_rights, "no_share_len", "no_share", {});
  Counted(qa_rights, "empty_share_len", "empty_share", {"Projects"});
  // The opposite of the form above: the three granting lists are empty and all folders are in
  // empty_share, so the reset has to remove the entries that were set on Public and Media.
  KeyValues qa_reset = {{"recursive", "1"}, {"groupname", "qa"}, {"rd_share_len", "0"}, {"rw_share_len", "0"},
                        {"no_share_len", "0"}};
  Counted(qa_reset, "empty_share_len", "empty_share", {"Public", "Media", "Projects"});
  // Gives a full row for the group list, where the gid is wanted as text.
  auto group = [](const char* name, const char* gid, const char* description) {
    return json{{"groupname", name}, {"groupid", gid}, {"description", description}};
  };
  // The new group gets gid 1001, one above the 1000 of staff, the highest in the list. Dora has no
  // right of her own on Media, but qa holds RW there, so her row has an empty type and the preview
  // W. The refused names and members must leave no trace: after the delete the count is back to 3,
  // which a qb left behind would raise. The removal of admin from administrators reports success,
  // yet the next step still finds admin there.
  Run({
      {"list", kPriv, GroupListQuery(), GroupListForm(),
       {{"grouproot", {{"ret", "0"}, {"count", "3"},
                       {"data", {{"group", {group("administrators", "0", "Administrators"),
                                            group("everyone", "100", "Everyone"), group("staff", "1000", "Staff")}}}}}}}},
      {"list paged", kPriv, GroupListQuery(), GroupListForm("2"),
       {{"grouproot", {{"count", "3"}, {"data", {{"group", {{{"groupname", "administrators"}}, {{"groupname", "everyone"}}}}}}}}}},
      {"members", kWiz, GroupMembersQuery("staff"), GroupMembersForm(), Members("bob")},
      {"everyone's members", kWiz, GroupMembersQuery("everyone"), GroupMembersForm(), Members("admin, bob, dora")},
      {"unknown group's members", kWiz, GroupMembersQuery("nosuch"), GroupMembersForm(), Members("", "-1")},
      {"rights", kWiz, {{"wiz_func", "user_share_edit"}, {"getdata", "1"}}, GroupSharesForm("staff"),
       ShareRows({Share("Public", "", ""), Share("Media", "I", "I"), Share("Projects", "", "")})},
      {"create", kWizReq, create,
       {{"select_user", "1"}, {"new_groupname", "qa"}, {"a_description", "QA team"}, {"users_count", "2"},
        {"user0", "bob"}, {"user1", "dora"}},
       {{"result", "0"}}},
      {"created", kPriv, GroupListQuery(), GroupListForm(),
       {{"grouproot", {{"count", "4"},
                       {"data", {{"group", {{{"groupname", "administrators"}}, {{"groupname", "everyone"}},
                                            {{"groupname", "staff"}}, group("qa", "1001", "QA team")}}}}}}}},
      {"initial members", kWiz, GroupMembersQuery("qa"), GroupMembersForm(), Members("bob, dora")},
      {"name with a blank", kWizReq, create, {{"new_groupname", "q a"}, {"users_count", "0"}}, {{"result", "-1"}}},
      {"taken name", kWizReq, create, {{"new_groupname", "qa"}, {"users_count", "0"}}, {{"result", "-1"}}},
      {"unknown member", kWizReq, create, {{"new_groupname", "qb"}, {"users_count", "1"}, {"user0", "zed"}},
       {{"result", "-1"}}},
      {"count without its fields", kWizReq, create, {{"new_groupname", "qb"}, {"users_count", "1"}}, nullptr, 400},
      {"description", kWiz, {},
       {{"wiz_func", "group_user_detail"}, {"action", "group_user_edit"}, {"groupname", "qa"},
        {"a_description", "Quality"}, {"quotasize", "0"}},
       {{"result", "0"}}},
      {"description read back", kPriv, GroupListQuery(), GroupListForm(),
       {{"grouproot", {{"data", {{"group", {{{"groupname", "administrators"}}, {{"groupname", "everyone"}},
                                            {{"groupname", "staff"}}, group("qa", "1001", "Quality")}}}}}}}},
      {"everyone's description", kWiz, {},
       {{"wiz_func", "group_user_detail"}, {"action", "group_user_edit"}, {"groupname", "everyone"},
        {"a_description", "x"}, {"quotasize", "0"}},
       {{"result", "-1"}}},
      {"add and remove", kWiz, members_set,
       {{"groupname", "qa"}, {"select_user_len", "1"}, {"unselect_user_len", "1"}, {"select_user", "admin"},
        {"unselect_user", "dora"}},
       {{"result", "0"}}},
      {"after add and remove", kWiz, GroupMembersQuery("qa"), GroupMembersForm(), Members("admin, bob")},
      {"only add", kWiz, members_set,
       {{"groupname", "qa"}, {"select_user_len", "1"}, {"unselect_user_len", "0"}, {"select_user", "dora"},
        {"unselect_user", ""}},
       {{"result", "0"}}},
      {"after only add", kWiz, GroupMembersQuery("qa"), GroupMembersForm(), Members("admin, bob, dora")},
      {"only remove", kWiz, members_set,
       {{"groupname", "qa"}, {"select_user_len", "0"}, {"unselect_user_len", "2"}, {"unselect_user", "admin"},
        {"unselect_user", "bob"}},
       {{"result", "0"}}},
      {"after only remove", kWiz, GroupMembersQuery("qa"), GroupMembersForm(), Members("dora")},
      {"lengths that do not count", kWiz, members_set,
       {{"groupname", "qa"}, {"select_user_len", "2"}, {"unselect_user_len", "0"}, {"select_user", "bob"},
        {"unselect_user", ""}},
       nullptr, 400},
      {"admin stays an administrator", kWiz, members_set,
       {{"groupname", "administrators"}, {"select_user_len", "0"}, {"unselect_user_len", "1"},
        {"unselect_user", "admin"}},
       {{"result", "0"}}},
      {"administrators' members", kWiz, GroupMembersQuery("administrators"), GroupMembersForm(), Members("admin")},
      {"set rights", kWiz, shares_set, qa_rights, {{"result", "0"}}},
      {"rights read back", kWiz, {{"wiz_func", "user_share_edit"}, {"getdata", "1"}}, GroupSharesForm("qa"),
       ShareRows({Share("Public", "R", "R"), Share("Media", "W", "W"), Share("Projects", "", "")})},
      // dora reaches Media through qa.
      {"member's rights", kWiz, {{"wiz_func", "user_share_edit"}}, UserSharesForm("dora"),
       ShareRows({Share("Public", "", "R"), Share("Media", "", "W"), Share("Projects", "", "")})},
      {"reset to default", kWiz, shares_set, qa_reset, {{"result", "0"}}},
      {"rights after reset", kWiz, {{"wiz_func", "user_share_edit"}, {"getdata", "1"}}, GroupSharesForm("qa"),
       ShareRows({Share("Public", "", ""), Share("Media", "", ""), Share("Projects", "", "")})},
      {"rights count without its fields", kWiz, shares_set,
       {{"groupname", "qa"}, {"rd_share_len", "1"}, {"rw_share_len", "0"}, {"no_share_len", "0"},
        {"empty_share_len", "0"}},
       nullptr, 400},
      {"delete", kPriv, {{"subfunc", "group"}, {"apply", "1"}, {"del_cnt", "1"}}, {{"group_list", "qa"}}, nullptr},
      // group_delete_polls is 1: one more listing shows it.
      {"listed once more", kPriv, GroupListQuery(), GroupListForm(), {{"grouproot", {{"count", "4"}}}}},
      {"gone", kPriv, GroupListQuery(), GroupListForm(), {{"grouproot", {{"count", "3"}}}}},
      {"members of the deleted group", kWiz, GroupMembersQuery("qa"), GroupMembersForm(), Members("", "-1")},
      {"former member's groups", kWiz, {{"wiz_func", "user_group_edit"}}, UserGroupsForm("dora"),
       OwnContent({{"ownGroup", "everyone"}})},
      {"administrators are kept", kPriv, {{"subfunc", "group"}, {"apply", "1"}, {"del_cnt", "1"}},
       {{"group_list", "administrators"}}, nullptr},
      {"still three", kPriv, GroupListQuery(), GroupListForm(), {{"grouproot", {{"count", "3"}}}}},
  });
}

TEST_F(FakeNasAccountsTest, FolderListingDetailExistenceDeletion) {
  // Holds the fields common to the deletions, and the lambda below adds the folder to a copy, so
  // one attempt does not carry over into the next.
  const KeyValues del = {{"subfunc", "share"}, {"apply", "1"}, {"del_cnt", "1"}, {"stop_service", "no"}};
  auto deleting = [&del](const char* name) {
    KeyValues kv = del;
    kv.push_back({"share_list", name});
    return kv;
  };
  // Public is refused because it is the default folder and Media because it is on the no-delete
  // list. The final count of 2 confirms both refusals: of three folders only Projects went.
  // Public's counters are 0 in the listing and 3 and 12 in the detail, so a reader of the listing
  // cannot take those zeros for an empty folder.
  Run({
      // The listing carries no counters or comments; the detail does.
      {"list", kPriv, ShareListQuery(), {},
       {{"firmware", {{"name", "HALOS"}}},
        {"shareInfo",
         {{"ret", "0"}, {"defShareCount", "1"}, {"defShareList", "Public"}, {"no_del_count", "1"},
          {"no_del_list", {{"no_del_info", {{"share_name", "Media"}, {"service_name", "Media Station"}}}}},
          {"shareCount", "3"},
          {"data",
           {{"share",
             {{{"shareName", "Public"}, {"dCnt", "0"}, {"fCnt", "0"}, {"cmt", ""}, {"hidden", "0"}, {"selectVolume", "1"}},
              {{"shareName", "Media"}, {"hidden", "1"}, {"worm_type", "0"}},
              {{"shareName", "Projects"}, {"worm_type", "1"}, {"worm_ret_year", "1"}, {"selectVolume", "2"}}}}}}}}}},
      {"detail", kPriv, ShareDetailQuery("Public"), {},
       OwnContent({{"shareInfo", {{"ret", "0"},
                                  {"data", {{"share", {{"shareName", "Public"}, {"dCnt", "3"}, {"fCnt", "12"},
                                                       {"hidden", "0"}, {"cmt", "Open to all"}}}}}}}})},
      {"unknown detail", kPriv, ShareDetailQuery("Nope"), {}, OwnContent({{"shareInfo", {{"ret", "-1"}}}})},
      {"exists", kWizReq, ExistsQuery("Public"), {}, Return("1")},
      {"does not exist", kWizReq, ExistsQuery("public"), {}, Return("0")},
      {"default folder is kept", kPriv, {}, deleting("Public"), Return("-1")},
      {"no-delete folder is kept", kPriv, {}, deleting("Media"), Return("-1")},
      {"unknown folder", kPriv, {}, deleting("Nope"), Return("-1")},
      {"delete", kPriv, {}, deleting("Projects"), Return("0")},
      {"deleted", kWizReq, ExistsQuery("Projects"), {}, Return("0")},
      {"listed without it", kPriv, ShareListQuery(), {}, {{"shareInfo", {{"shareCount", "2"}}}}},
  });
  // The listing's edition follows the shared-folder area's firmware when it
  // has one.
  Load({{"shares", {{"firmware", {{"name", "ZENITH"}}}}}});
  // Wants the name alone, since the load has put the fixture back and Projects is listed again.
  Run({{"zfs edition", kPriv, ShareListQuery(), {}, {{"firmware", {{"name", "ZENITH"}}}}}});
}

TEST_F(FakeNasAccountsTest, CreatingFoldersOnEachEdition) {
  // These counts apply to folders made by the create calls. Existence queries use up the first and
  // listings the second, so the "there" step has to come before the listings that show Docs at
  // all.
  Load({{"shares", {{"create_appear_polls", 2}, {"create_ready_polls", 2}}}});
  // In order: write for bob and admin, denied for guest, read for the group staff. The read-back
  // lists admin before bob although the form names bob first, because the JSON object that holds
  // the rights is sorted by name.
  CreateLists docs{{"bob", "admin"}, {}, {"guest"}, {}, {"staff"}, {}};
  // The wanted array has four rows, so Docs must be the last folder and no other may have been
  // added by then. The argument is the selectVolume text, "-1" while the folder is being made and
  // "1" afterwards.
  auto docs_row = [](const char* volume) {
    return json{{"shareInfo", {{"data", {{"share", {{{"shareName", "Public"}}, {{"shareName", "Media"}},
                                                    {{"shareName", "Projects"}},
                                                    {{"shareName", "Docs"}, {"selectVolume", volume}}}}}}}}};
  };
  // The empty lists give userw_len=0, and the extra userw1 contradicts that. The call is expected
  // to answer 400 instead of making a folder from a form it cannot count.
  KeyValues short_form = ShareCreateForm("Docs2", "", {{"vol_no", "1"}}, {});
  short_form.push_back({"userw1", "x"});
  // The pool id is a JSON number, which the call insists on. The capacity, 2147483648, is one more
  // than a signed 32-bit integer can hold.
  const std::string ha_body =
      R"({"capacity":2147483648,"description":"HA docs","label":"Cluster","pool_id":1,"type":"dataset",)"
      R"("provision_type":"thin","sync_io":0,"zfs":{"compress":true,"fast_copy":true,"read_acceleration":true,)"
      R"("record_size":131072},"worm":{"worm_type":0}})";
  // The volume id follows from the order of the table: the fixture has volumes 1 and 2, the folder
  // Snap becomes 3, and this one is 4. Another successful volume creation placed before it would
  // change the number.
  Step ha{"cluster volume", kVolumes, {}, {}, {{"volume_id", "4"}, {"status", "creating"}}};
  ha.json_body = ha_body;
  // The same body sent a second time, so the label Cluster is taken by the step before; it has to
  // follow ha in the table.
  Step ha_taken = ha;
  ha_taken.what = "cluster label taken";
  ha_taken.want = {{"error_code", 409}};
  ha_taken.status = 409;
  // The pool exists, but its id is sent as the text "1", which must be refused. The steps below
  // are copies of this one and keep its wanted error and status.
  Step ha_text_pool = ha;
  ha_text_pool.what = "cluster pool id as text";
  ha_text_pool.json_body = R"({"capacity":1,"label":"C2","pool_id":"1","type":"dataset"})";
  ha_text_pool.want = {{"error_code", 400}};
  ha_text_pool.status = 400;
  // Even for a body that does not parse, the refusal is expected to be JSON with an error_code,
  // since Run checks the reply's content type and contents.
  Step ha_bad = ha_text_pool;
  ha_bad.what = "cluster body that is no JSON";
  ha_bad.json_body = "{";
  // Here the type is right and the pool is not there, so the check of the pool itself is reached.
  Step ha_pool = ha_text_pool;
  ha_pool.what = "cluster unknown pool";
  ha_pool.json_body = R"({"capacity":1,"label":"C2","pool_id":9,"type":"dataset"})";
  // Refused creations use up no volume number and make no folder, which the later rows rely on.
  // The detail query for the pending Cluster folder does not spend a poll: two existence queries
  // still answer 0 after it and the third answers 1. Deleting that folder must also remove volume
  // 4, so the last volume list is wanted with exactly the rows 1, 2 and 3.
  Run({
      {"standard edition", kWizReq, kHalosCreateQuery,
       ShareCreateForm("Docs", "Team docs", {{"vol_no", "1"}}, docs), {{"authPassed", "1"}, {"result", "0"}}},
      // Two existence queries do not see it yet, then two listings show
      // selectVolume -1.
      {"not there yet", kWizReq, ExistsQuery("Docs"), {}, Return("0")},
      {"still not there", kWizReq, ExistsQuery("Docs"), {}, Return("0")},
      {"there", kWizReq, ExistsQuery("Docs"), {}, Return("1")},
      {"creating", kPriv, ShareListQuery(), {}, docs_row("-1")},
      {"still creating", kPriv, ShareListQuery(), {}, docs_row("-1")},
      {"ready", kPriv, ShareListQuery(), {}, docs_row("1")},
      {"rights from the form", kAcl, kAclGetQuery, AclGetForm("Docs"),
       AclNodes({Node("user", "admin", "2"), Node("user", "bob", "2"), Node("user", "guest", "0"),
                 Node("group", "staff", "1")})},
      {"detail", kPriv, ShareDetailQuery("Docs"), {},
       OwnContent({{"shareInfo", {{"ret", "0"}, {"data", {{"share", {{"cmt", "Team docs"}}}}}}}})},
      {"taken name", kWizReq, kHalosCreateQuery, ShareCreateForm("Docs", "", {{"vol_no", "1"}}, {}),
       {{"authPassed", "1"}, {"result", "-1"}}},
      {"refused character", kWizReq, kHalosCreateQuery, ShareCreateForm("a:b", "", {{"vol_no", "1"}}, {}),
       {{"result", "-1"}}},
      {"unknown volume", kWizReq, kHalosCreateQuery, ShareCreateForm("Docs2", "", {{"vol_no", "9"}}, {}),
       {{"result", "-1"}}},
      {"count without its fields", kWizReq, kHalosCreateQuery, short_form, nullptr, 400},
      {"zfs edition", kWizReq, kZenithCreateQuery,
       ShareCreateForm("Snap", "", {{"poolID", "1"}, {"vol_size", "1073741824"}}, {}), {{"result", "0"}}},
      // A ZFS folder is a volume of its own.
      {"its volume", kDisk, {{"store", "lvList"}}, {{"func", "extra_get"}, {"extra_vol_index", "1"}},
       {{"Volume_Index", {{"row", {{{"vol_no", "1"}}, {{"vol_no", "2"}},
                                   {{"vol_no", "3"}, {"vol_label", "Snap"}, {"poolID", "1"},
                                    {"capacity_bytes", "1073741824"}}}}}}}},
      {"unknown pool", kWizReq, kZenithCreateQuery,
       ShareCreateForm("Snap2", "", {{"poolID", "9"}, {"vol_size", "1073741824"}}, {}), {{"result", "-1"}}},
      {"no quota", kWizReq, kZenithCreateQuery, ShareCreateForm("Snap2", "", {{"poolID", "1"}, {"vol_size", "0"}}, {}),
       {{"result", "-1"}}},
      ha,
      ha_taken,
      ha_text_pool,
      ha_bad,
      ha_pool,
      {"cluster folder pending", kPriv, ShareDetailQuery("Cluster"), {}, OwnContent({{"shareInfo", {{"ret", "-1"}}}})},
      {"cluster folder not there", kWizReq, ExistsQuery("Cluster"), {}, Return("0")},
      {"cluster folder still not there", kWizReq, ExistsQuery("Cluster"), {}, Return("0")},
      {"cluster folder there", kWizReq, ExistsQuery("Cluster"), {}, Return("1")},
      {"cluster folder detail", kPriv, ShareDetailQuery("Cluster"), {},
       OwnContent({{"shareInfo", {{"ret", "0"}, {"data", {{"share", {{"cmt", "HA docs"}}}}}}}})},
      {"delete cluster folder", kPriv, {},
       {{"subfunc", "share"}, {"apply", "1"}, {"del_cnt", "1"}, {"stop_service", "no"}, {"share_list", "Cluster"}},
       Return("0")},
      {"its volume went with it", kDisk, {{"store", "lvList"}}, {{"func", "extra_get"}, {"extra_vol_index", "1"}},
       {{"Volume_Index", {{"row", {{{"vol_no", "1"}}, {{"vol_no", "2"}}, {{"vol_no", "3"}}}}}}}},
  });
}

TEST_F(FakeNasAccountsTest, FolderRightsThroughBothApis) {
  json wide = json::object();
  // Makes the users u10 to u20. Two digits throughout keep the sorted order of the names equal to
  // the numeric order, on which the paging steps depend.
  for (int i = 0; i < 11; ++i) wide["u" + std::to_string(10 + i)] = "RO";
  // The whole list is copied and extended because the merge in Load would replace the fixture's
  // folders with a shorter one.
  json folders = Fixture()["shares"]["folders"];
  folders.push_back({{"name", "Wide"}, {"users", wide}});
  Load({{"shares", {{"folders", folders}}}});

  // By position: guest may read, dora may write, admin and bob are stale, staff is denied and
  // everyone is stale. Applied to the rights left by the overwrite step, this leaves dora with 2,
  // guest with 1 and staff with 0.
  WizardLists to_dora{{"guest"}, {"dora"}, {}, {"admin", "bob"}, {}, {}, {"staff"}, {"everyone"}};
  // Keeps dora alone: guest and staff, the other two principals left by the previous set, are
  // named as stale.
  WizardLists only_dora{{}, {"dora"}, {}, {"guest"}, {}, {}, {}, {"staff"}};
  // The empty lists send rw_user_len=0, and the rw_user0 added next contradicts that, so the step
  // wants a 400.
  KeyValues miscounted = WizardSetForm("Public", "I", {});
  miscounted.push_back({"rw_user0", "bob"});
  // Upper 10 takes the entries 0 to 9, which are u10 to u19; upper 1000 stops at the end of the
  // list and gives all eleven. As the arrays are compared by length, one entry too many fails too.
  json ten = json::array(), eleven = json::array();
  for (int i = 0; i < 11; ++i) {
    json n = {{"name", "u" + std::to_string(10 + i)}, {"permission", "1"}};
    if (i < 10) ten.push_back(n);
    eleven.push_back(n);
  }
  Run({
      {"read", kAcl, kAclGetQuery, AclGetForm("Public"),
       {{"func",
         {{"ownContent",
           {{"owner", "admin"}, {"individual", "0"}, {"is_folder", "1"},
            {"share", {{"support", "1"}, {"enable", "1"},
                       {"list", {{"node", {Node("user", "bob", "2"), Node("group", "administrators", "2"),
                                           Node("group", "everyone", "1")}}}}}}}}}}}},
      {"wizard read", kWiz, kWizardGetQuery, WizardGetForm("Public"),
       AclInfo({{"owner", "admin"}, {"sticky", "0"}, {"guest", {{"type", "I"}}},
                {"ownUserandGroup", {Entry("bob", "2", "W"), Entry("administrators", "1", "W"),
                                     Entry("everyone", "1", "R")}}})},
      {"guest in the wizard read", kWiz, kWizardGetQuery, WizardGetForm("Projects"),
       AclInfo({{"guest", {{"type", "R"}}}, {"ownUserandGroup", Entry("administrators", "1", "W")}})},
      {"guest in the read", kAcl, kAclGetQuery, AclGetForm("Projects"),
       AclNodes({Node("user", "guest", "1"), Node("group", "administrators", "2")})},
      // The whole set is replaced; a name the NAS lacks is dropped.
      {"overwrite", kAcl, {}, AclSetForm("Public", {"admin", "bob,nosuch", "guest", "staff", "", "everyone"}, "1"),
       {{"result", "1"}}},
      {"overwrite read back", kAcl, kAclGetQuery, AclGetForm("Public"),
       {{"func", {{"ownContent", {{"individual", "1"},
                                  {"share", {{"list", {{"node", {Node("user", "admin", "2"), Node("user", "bob", "1"),
                                                                 Node("user", "guest", "0"),
                                                                 Node("group", "everyone", "0"),
                                                                 Node("group", "staff", "2")}}}}}}}}}}}},
      {"overwrite read through the wizard", kWiz, kWizardGetQuery, WizardGetForm("Public"),
       AclInfo({{"sticky", "1"}, {"guest", {{"type", "I"}}},
                {"ownUserandGroup", {Entry("admin", "2", "W"), Entry("bob", "2", "R"), Entry("everyone", "1", "I"),
                                     Entry("staff", "1", "W")}}})},
      {"wizard overwrite", kWiz, kWizardSetQuery, WizardSetForm("Public", "R", to_dora), {{"setting_result", "0"}}},
      {"wizard overwrite read back", kAcl, kAclGetQuery, AclGetForm("Public"),
       AclNodes({Node("user", "dora", "2"), Node("user", "guest", "1"), Node("group", "staff", "0")})},
      {"wizard overwrite through the wizard", kWiz, kWizardGetQuery, WizardGetForm("Public"),
       AclInfo({{"guest", {{"type", "R"}}}, {"ownUserandGroup", {Entry("dora", "2", "W"), Entry("staff", "1", "I")}}})},
      // Guest not named and stale: removed, and I keeps it without an entry.
      {"guest dropped", kWiz, kWizardSetQuery, WizardSetForm("Public", "I", only_dora), {{"setting_result", "0"}}},
      {"guest dropped read back", kAcl, kAclGetQuery, AclGetForm("Public"), AclNodes(Node("user", "dora", "2"))},
      {"guest dropped through the wizard", kWiz, kWizardGetQuery, WizardGetForm("Public"),
       AclInfo({{"guest", {{"type", "I"}}}, {"ownUserandGroup", Entry("dora", "2", "W")}})},
      {"wizard count without its fields", kWiz, kWizardSetQuery, miscounted, nullptr, 400},
      {"unknown folder", kAcl, {}, AclSetForm("Nope", {"", "", "", "", "", ""}, "0"), {{"result", "-1"}}},
      {"unknown folder through the wizard", kWiz, kWizardSetQuery, WizardSetForm("Nope", "I", {}),
       {{"setting_result", "-1"}}},
      {"read of an unknown folder", kAcl, kAclGetQuery, AclGetForm("Nope"), {{"result", "-1"}}},
      // Paging by lower and upper: ten entries for upper 10.
      {"upper 10", kAcl, kAclGetQuery, AclGetForm("Wide", "10"), AclNodes(ten)},
      {"upper 1000", kAcl, kAclGetQuery, AclGetForm("Wide"), AclNodes(eleven)},
  });

  // An edition without the access-control API, and one with neither.
  Load({{"shares", {{"access_control_api", false}}}});
  // The wizard has to go on answering here, since the setting switches off the access-control path
  // alone.
  Run({
      {"no access-control read", kAcl, kAclGetQuery, AclGetForm("Public"), nullptr, 404},
      {"no access-control write", kAcl, {}, AclSetForm("Public", {"", "", "", "", "", ""}, "0"), nullptr, 404},
      {"wizard read still there", kWiz, kWizardGetQuery, WizardGetForm("Public"), AclInfo({{"owner", "admin"}})},
  });
  // Starts from the fixture again, so the access-control path answers once more while the wizard
  // calls give 404. The acl_words setting changes the reply's form as well: RO and RW in place of
  // the codes, and "true" in place of "1" for editable.
  Load({{"shares", {{"wizard_acl_api", false}, {"acl_words", true}}}});
  Run({
      {"no wizard read", kWiz, kWizardGetQuery, WizardGetForm("Public"), nullptr, 404},
      {"no wizard write", kWiz, kWizardSetQuery, WizardSetForm("Public", "I", {}), nullptr, 404},
      {"rights as words", kAcl, kAclGetQuery, AclGetForm("Projects"),
       AclNodes({{{"name", "guest"}, {"permission", "RO"}, {"editable", "true"}},
                 {{"name", "administrators"}, {"permission", "RW"}, {"editable", "true"}}})},
  });
}

TEST_F(FakeNasAccountsTest, CallFaults) {
  // Used three times in the case of the lock that does not clear, which is one query more than the
  // ordinary deletion test needs to see it released.
  const KeyValues lock_query = {{"subfunc", "user"}, {"get_del_user_status", "1"}};
  // The faults are keyed by call name, and the steps run while they are in force. A step on
  // another call shows that the fault stays with the one it names.
  struct Case {
    const char* what;
    json faults;
    std::vector<Step> steps;
  };
  // A result fault replaces the value a call reports, and the creation and access-control cases
  // also check that nothing was changed. A name limits a fault to one group or folder, and a count
  // of 1 lets the second request through. With noop the deletion is accepted but the user or group
  // stays listed. The access-control 404 differs from the access_control_api setting in coming
  // from the faults, so both ways of losing that path are covered.
  const std::vector<Case> cases = {
      {"setting_result 1 creates nothing",
       {{"user_create", {{"result", "1"}}}},
       {{"create", kWizReq, kUserCreateQuery, UserCreateForm("erin", "cHc=", {}, {}, {}, {}), {{"setting_result", "1"}}},
        {"not created", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("erin"), {{"userInfo", {{"uid", "-1"}}}}}}},
      {"administrators lookup fails, other groups answer",
       {{"group_members", {{"name", "administrators"}, {"status", 500}}}},
       {{"administrators", kWiz, GroupMembersQuery("administrators"), GroupMembersForm(), nullptr, 500},
        {"staff", kWiz, GroupMembersQuery("staff"), GroupMembersForm(), Members("bob")}}},
      {"one detail fails once",
       {{"share_detail", {{"name", "Media"}, {"status", 500}, {"count", 1}}}},
       {{"Media fails", kPriv, ShareDetailQuery("Media"), {}, nullptr, 500},
        {"Media again", kPriv, ShareDetailQuery("Media"), {}, OwnContent({{"shareInfo", {{"ret", "0"}}}})},
        {"Public", kPriv, ShareDetailQuery("Public"), {}, OwnContent({{"shareInfo", {{"ret", "0"}}}})}}},
      {"404 on the access-control API only",
       {{"acl_get", {{"status", 404}}}, {"acl_set", {{"status", 404}}}},
       {{"read", kAcl, kAclGetQuery, AclGetForm("Public"), nullptr, 404},
        {"write", kAcl, {}, AclSetForm("Public", {"", "", "", "", "", ""}, "0"), nullptr, 404},
        {"wizard", kWiz, kWizardGetQuery, WizardGetForm("Public"), AclInfo({{"owner", "admin"}})}}},
      {"a user that stays listed after delete",
       {{"user_delete", {{"noop", true}}}},
       {{"delete", kPriv, {},
         {{"subfunc", "user"}, {"apply", "1"}, {"fork_del", "1"}, {"del_cnt", "1"}, {"user_list", "dora"}}, nullptr},
        {"listed", kPriv, UserListQuery(), {},
         Listed({{{"username", "admin"}}, {{"username", "bob"}}, {{"username", "dora"}}})}}},
      {"a group that stays listed after delete",
       {{"group_delete", {{"noop", true}}}},
       {{"delete", kPriv, {{"subfunc", "group"}, {"apply", "1"}, {"del_cnt", "1"}}, {{"group_list", "staff"}}, nullptr},
        {"listed", kPriv, GroupListQuery(), GroupListForm(), {{"grouproot", {{"count", "3"}}}}}}},
      {"a delete lock that never clears",
       {{"user_delete_status", {{"result", "1"}}}},
       {{"locked", kPriv, {}, lock_query, {{"del_user_locked", "1"}}},
        {"locked", kPriv, {}, lock_query, {{"del_user_locked", "1"}}},
        {"locked", kPriv, {}, lock_query, {{"del_user_locked", "1"}}}}},
      {"listing ret 1",
       {{"share_list", {{"result", "1"}}}},
       {{"list", kPriv, ShareListQuery(), {}, {{"shareInfo", {{"ret", "1"}}}}}}},
      {"standard edition authPassed 0",
       {{"share_create_halos", {{"result", "0"}}}},
       {{"create", kWizReq, kHalosCreateQuery, ShareCreateForm("Docs", "", {{"vol_no", "1"}}, {}),
         {{"authPassed", "0"}}},
        {"not created", kWizReq, ExistsQuery("Docs"), {}, Return("0")}}},
      {"access-control result 0 changes nothing",
       {{"acl_set", {{"result", "0"}}}},
       {{"write", kAcl, {}, AclSetForm("Projects", {"", "", "", "", "", ""}, "0"), {{"result", "0"}}},
        {"unchanged", kAcl, kAclGetQuery, AclGetForm("Projects"),
         AclNodes({Node("user", "guest", "1"), Node("group", "administrators", "2")})}}},
      {"wizard setting_result 1",
       {{"wizard_acl_set", {{"result", "1"}}}},
       {{"write", kWiz, kWizardSetQuery, WizardSetForm("Projects", "I", {}), {{"setting_result", "1"}}}}},
      {"existence never answers",
       {{"share_exists", {{"result", "0"}}}},
       {{"Public", kWizReq, ExistsQuery("Public"), {}, Return("0")}}},
      {"a verbatim reply",
       {{"user_info", {{"status", 200}, {"content_type", "text/xml"},
                       {"body", "<VeltraDocRoot><userInfo><username>x</username></userInfo></VeltraDocRoot>"}}}},
       {{"no uid", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("bob"), {{"userInfo", {{"username", "x"}}}}}}},
  };
  // Each case begins with a fresh state and its own faults. They must not pile up: the case for
  // access-control result 0 reads through acl_get, which an earlier case had made answer 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nas_.SetState(Fixture()));
    ASSERT_TRUE(nas_.SetFaults(c.faults));
    Run(c.steps);
  }

  // Malformed bodies, on an XML call and on the JSON call.
  ASSERT_TRUE(nas_.SetFaults({{"user_list", {{"malformed", true}}}, {"volume_create", {{"malformed", true}}}}));
  // These two are sent with Send and checked by hand, because Run would stop at a reply that does
  // not decode.
  Step malformed_xml{"malformed XML", kPriv, UserListQuery(), {}, nullptr};
  Step malformed_json{"malformed JSON", kVolumes, {}, {}, nullptr};
  // The body has to be non-empty for Send to post it as JSON.
  malformed_json.json_body = "{}";
  for (const Step& s : {malformed_xml, malformed_json}) {
    SCOPED_TRACE(s.what);
    HttpReply r = Send(s);
    // The status stays 200, so a caller can notice the damage only by decoding the body, which the
    // check on failed() below confirms.
    ASSERT_EQ(r.status, 200);
    nas::DecodedReply d = nas::DecodeReply(r.status, r.Header("content-type"), r.body);
    EXPECT_TRUE(d.failed()) << r.body;
  }
  // null removes a call's faults.
  ASSERT_TRUE(nas_.SetFaults({{"user_list", nullptr}}));
  // The same call that was malformed a moment ago must give a proper list, which shows that the
  // null took effect.
  Run({{"list again", kPriv, UserListQuery(), {}, {{"userroot", {{"ret", "0"}}}}}});
  // A fault that is a bare number instead of an object is refused.
  EXPECT_FALSE(nas_.SetFaults({{"user_list", 3}}));
}

TEST_F(FakeNasAccountsTest, WaitsThatNeverEnd) {
  json folders = Fixture()["shares"]["folders"];
  // A folder is visible at exactly 0 appear_polls, so -1 keeps this one out of the listing and the
  // existence check.
  folders.push_back({{"name", "Never"}, {"appear_polls", -1}});
  // The folder is listed, but any ready_polls other than 0 makes VolumeOf answer "-1" in place of
  // its volume "1".
  folders.push_back({{"name", "Slow"}, {"ready_polls", -1}, {"volume", "1"}});
  Load({{"accounts", {{"delete_lock_polls", -1}, {"user_appear_polls", -1}}}, {"shares", {{"folders", folders}}}});
  // The count is the fixture's three folders plus Slow; Never is not counted, and a row for it
  // would also break the array length.
  auto slow_row = json{{"shareInfo", {{"shareCount", "4"}, {"data", {{"share", {{{"shareName", "Public"}}, {{"shareName", "Media"}},
                                                                               {{"shareName", "Projects"}},
                                                                               {{"shareName", "Slow"}, {"selectVolume", "-1"}}}}}}}}};
  // Most queries come twice, because a -1 that moved with each poll could reach 0 and give another
  // answer the second time. The deletion itself takes effect although the lock stays, so dora is
  // missing from the list, and the creation reports success although erin's account cannot be
  // read.
  Run({
      {"delete", kPriv, {},
       {{"subfunc", "user"}, {"apply", "1"}, {"fork_del", "1"}, {"del_cnt", "1"}, {"user_list", "dora"}}, nullptr},
      {"locked", kPriv, {}, {{"subfunc", "user"}, {"get_del_user_status", "1"}}, {{"del_user_locked", "1"}}},
      {"locked", kPriv, {}, {{"subfunc", "user"}, {"get_del_user_status", "1"}}, {{"del_user_locked", "1"}}},
      {"but gone", kPriv, UserListQuery(), {}, Listed({{{"username", "admin"}}, {{"username", "bob"}}})},
      {"create", kWizReq, kUserCreateQuery, UserCreateForm("erin", "cHc=", {}, {}, {}, {}), {{"setting_result", "0"}}},
      {"never readable", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("erin"), {{"userInfo", {{"uid", "-1"}}}}},
      {"never readable", kWiz, {{"wiz_func", "user_edit"}}, UserInfoForm("erin"), {{"userInfo", {{"uid", "-1"}}}}},
      {"never appears", kWizReq, ExistsQuery("Never"), {}, Return("0")},
      {"never appears", kWizReq, ExistsQuery("Never"), {}, Return("0")},
      {"never ready", kPriv, ShareListQuery(), {}, slow_row},
      {"never ready", kPriv, ShareListQuery(), {}, slow_row},
  });
}

// Delayed replies count as pending until due: three detail requests sent
// together overlap, three sent one after another do not.
TEST_F(FakeNasAccountsTest, DelayedRepliesCountInFlight) {
  // Long enough for the three threads' requests to overlap on a loaded machine.
  ASSERT_TRUE(nas_.SetFaults({{"share_detail", {{"delay_ms", 1000}}}}));
  // Uses EXPECT, which records a failure without leaving the function, so a thread runs to its end
  // and can be joined.
  auto detail = [this](const char* name) {
    Step s{name, kPriv, ShareDetailQuery(name), {}, nullptr};
    EXPECT_EQ(Send(s).status, 200);
  };
  // Each request returns before the next is sent, so the peak must stay at 1 even though every
  // reply is delayed.
  for (const char* name : {"Public", "Media", "Projects"}) detail(name);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces. The whole object is compared, so a counter for any other call would
  // fail the test.
  EXPECT_EQ(nas_.InFlightPeaks(), (json{{"share_detail", 1}}));

  // Clears the recorded peaks, so that the next reading comes from the threads alone.
  ASSERT_EQ(HttpCall(nas_.port(), "DELETE", "/__fake/in-flight").status, 200);
  std::vector<std::thread> together;
  for (const char* name : {"Public", "Media", "Projects"}) together.emplace_back(detail, name);
  // All threads must be joined before the peaks are read, and a std::thread destroyed while still
  // joinable would end the program. No assertion that could return early stands between their
  // start and this loop.
  for (auto& t : together) t.join();
  EXPECT_EQ(nas_.InFlightPeaks(), (json{{"share_detail", 3}}));
}

TEST_F(FakeNasAccountsTest, RefusedWithoutSession) {
  // Calls HttpCall directly, since Send would add the session id.
  HttpReply xml = HttpCall(nas_.port(), "POST", std::string(kPriv) + "?" + encoding::EncodeForm(UserListQuery()));
  // The CGI calls refuse with status 200 and say so only in the body, where authPassed is 0. The
  // JSON call below uses status 401 instead, so a client has to check both.
  EXPECT_EQ(xml.status, 200);
  // Searches the raw text, so the CDATA wrapping is part of what is checked.
  EXPECT_NE(xml.body.find("<authPassed><![CDATA[0]]></authPassed>"), std::string::npos) << xml.body;
  HttpReply rest = HttpCall(nas_.port(), "POST", kVolumes, {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(rest.status, 401);
  // An unknown call on a known path answers a failure document.
  HttpReply unknown = HttpCall(nas_.port(), "POST", std::string(kWiz) + "?wiz_func=nothing&sid=" + kSid);
  // With a valid session an unknown wiz_func must still get a document with result -1, which a
  // client can tell apart from the refusal above.
  EXPECT_NE(unknown.body.find("<result><![CDATA[-1]]></result>"), std::string::npos) << unknown.body;
}

}  // namespace
}  // namespace doubles
