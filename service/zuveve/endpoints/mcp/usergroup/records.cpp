// JSON answers, rights, reply reading, checks and forms of the user and
// group provider.
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/usergroup/internal.h"

#include <charconv>
#include <unordered_set>

namespace usergroup::internal {

using mcpmodels::ChildBool;
using mcpmodels::ChildInt;
using mcpmodels::ChildText;
using mcpmodels::DecodeFailure;

// ---- JSON answers

ordered_json ToJSON(const UserResponse& u) {
  // Userid and Enable are wrapper types, hence Value(); the key order written here is the order in
  // the answer, as ordered_json keeps it.
  return ordered_json{
      {"name", u.Username}, {"uid", u.Userid.Value()}, {"enabled", u.Enable.Value()}, {"is_admin", u.IsAdmin}};
}

ordered_json ToJSON(const GroupResponse& g) {
  return ordered_json{{"name", g.Groupname}, {"id", g.Groupid.Value()}, {"description", g.Description}};
}

ordered_json ToJSON(const GetUserResponse& u) {
  // Starts as JSON null and turns into an array at the first push_back, so a user without folder
  // entries answers null here. Groups is converted straight from its vector and answers [] when
  // empty.
  ordered_json shares = nullptr;
  for (const UserSharedFolder& s : u.SharedFolderSettings) {
    shares.push_back(ordered_json{{"name", s.Name},
                                  {"user_permission", s.UserPermission},
                                  {"group_permission", s.GroupPermission},
                                  {"effective_permission", s.EffectivePermission}});
  }
  return ordered_json{{"name", u.Name},
                      {"sharedfolder_settings", shares},
                      {"groups", u.Groups},
                      {"telphone", u.Telphone},
                      {"telphone_country_code", u.TelphoneCountryCode},
                      {"email", u.Email},
                      {"description", u.Description},
                      {"uid", u.Uid}};
}

ordered_json ToJSON(const GetGroupResponse& g) {
  // Same rule as for a user's folders: no entries gives null, whereas an empty users list gives
  // [].
  ordered_json shares = nullptr;
  for (const SharedFolder& s : g.SharedFolders) {
    shares.push_back(ordered_json{{"name", s.Name}, {"permission", s.Permission}});
  }
  return ordered_json{{"name", g.Name},
                      {"gid", g.Gid},
                      {"description", g.Description},
                      {"users", g.Users},
                      {"sharedfolders", shares}};
}

namespace {

// Wraps a list as data and total, picking the ToJSON overload by element type. An empty list gives
// {"data":null,"total":0}, because data only becomes an array when something is pushed.
template <typename T>
ordered_json ListEnvelope(const std::vector<T>& list) {
  ordered_json data = nullptr;
  for (const T& v : list) data.push_back(ToJSON(v));
  return ordered_json{{"data", data}, {"total", list.size()}};
}

}  // namespace

ordered_json Envelope(const ListUserResponse& users) { return ListEnvelope(users); }
ordered_json Envelope(const ListGroupResponse& groups) { return ListEnvelope(groups); }

// ---- Rights

std::string RightOfLetter(std::string_view letter) {
  // The whole text must equal one upper-case letter. "WR", "w" and the empty string all fall
  // through to NoSetting.
  if (letter == "W") return "RW";
  if (letter == "R") return "RO";
  if (letter == "I") return "Deny";
  return "NoSetting";
}

namespace {

// Used where nothing further down can supply a right: a missing setting then means no access. A
// user's own right does not pass through here, because NoSetting there has to stay visible.
std::string DenyUnlessSet(std::string right) { return right == "NoSetting" ? "Deny" : right; }

}  // namespace

SharedFolder GroupRight(std::string name, std::string_view type) {
  // A group has no second source of rights, so an empty type gives Deny rather than NoSetting.
  return SharedFolder{std::move(name), DenyUnlessSet(RightOfLetter(type))};
}

// Works out a user's entry from two letters: type is the user's own setting, preview the one that
// comes from the groups. With type "" and preview "W" the result is NoSetting, RW and effective
// RW.
UserSharedFolder UserRight(std::string name, std::string_view type, std::string_view preview) {
  UserSharedFolder out;
  out.Name = std::move(name);
  out.UserPermission = RightOfLetter(type);
  out.GroupPermission = DenyUnlessSet(RightOfLetter(preview));
  // The user's own setting wins whenever there is one, even if it is the weaker: type "R" with
  // preview "W" is effectively RO, and type "I" is Deny whatever the groups grant.
  out.EffectivePermission = out.UserPermission == "NoSetting" ? out.GroupPermission : out.UserPermission;
  return out;
}

// ---- Reading replies

ListUserResponse ParseUsers(pugi::xml_node root, std::string* ret) {
  // A reply without userroot gives a null node, and pugixml lets that be walked like an empty one,
  // so the list simply comes out empty. The caller has to look at ret to tell that from a NAS
  // without users.
  pugi::xml_node userroot = root.child("userroot");
  *ret = ChildText(userroot, "ret");
  ListUserResponse out;
  // One bad entry fails the whole list: a user_enable text outside the accepted words throws
  // DecodeFailure out of the loop. ret has been set by then, but the users read so far are lost.
  // IsAdmin is not filled from this reply.
  for (pugi::xml_node n : userroot.child("data").children("user")) {
    UserResponse u;
    u.Checkbox = ChildText(n, "checkbox");
    u.Username = ChildText(n, "username");
    u.Userid = ChildInt(n, "userid");
    u.QuotaSize = ChildText(n, "QuotaSize");
    u.QuotaUsedSize = ChildText(n, "QuotaUsedSize");
    u.Fullname = ChildText(n, "fullname");
    u.Email = ChildText(n, "email");
    u.Description = ChildText(n, "description");
    u.TelCountryCode = ChildText(n, "tel_country_code");
    u.Tel = ChildText(n, "tel");
    u.Enable = ChildBool(n, "user_enable");
    u.UserAccountExpiry = ChildText(n, "user_account_expiry");
    u.Action = ChildText(n, "action");
    out.push_back(std::move(u));
  }
  return out;
}

ListGroupResponse ParseGroups(pugi::xml_node root, std::string* ret) {
  // Follows the same pattern as ParseUsers, with ret stored before the entries are read and a
  // missing grouproot giving an empty list.
  pugi::xml_node grouproot = root.child("grouproot");
  *ret = ChildText(grouproot, "ret");
  ListGroupResponse out;
  for (pugi::xml_node n : grouproot.child("data").children("group")) {
    GroupResponse g;
    g.Checkbox = ChildText(n, "checkbox");
    g.Groupname = ChildText(n, "groupname");
    g.Groupid = ChildInt(n, "groupid");
    g.Description = ChildText(n, "description");
    g.IsForce2svEn = ChildText(n, "is_force_2sv_en");
    g.Action = ChildText(n, "action");
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<ShareEntry> ParseShares(pugi::xml_node root, std::string* ret) {
  // The share list sits deeper than the user and group lists. Each step through a missing element
  // yields a null node, so no check is needed between the steps.
  pugi::xml_node shareroot = root.child("func").child("ownContent").child("shareroot");
  *ret = ChildText(shareroot, "ret");
  std::vector<ShareEntry> out;
  for (pugi::xml_node n : shareroot.child("data").children("share")) {
    // The type and preview letters are kept raw here; UserRight and GroupRight translate them
    // later, and a group's entry makes no use of preview.
    out.push_back(ShareEntry{ChildText(n, "sharename"), ChildText(n, "type"), ChildText(n, "preview")});
  }
  return out;
}

// Splits at comma plus space and drops empty pieces. "a, , b, " gives a and b, while "a,b" stays
// one name because a bare comma does not separate.
std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kSep = ", ";
  while (true) {
    size_t at = text.find(kSep);
    // When no separator is left, at is npos and substr takes the rest of the text, so the last
    // piece is stored before the loop ends.
    std::string_view piece = text.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kSep.size());
  }
  return out;
}

// Finds what turns the current membership into the wanted one. Current {a} and wanted {c, a, b}
// give add {c, b} and nothing to remove. Names are compared byte for byte, so Bob and bob are two
// members, one to remove and one to add.
MemberChange CompareMembers(const std::vector<std::string>& current, const std::vector<std::string>& wanted) {
  // The sets hold views into the two argument vectors and serve only for lookup. Walking the
  // vectors themselves keeps the given order and also the duplicates: a new name listed twice is
  // added twice.
  const std::unordered_set<std::string_view> have(current.begin(), current.end());
  const std::unordered_set<std::string_view> want(wanted.begin(), wanted.end());
  MemberChange out;
  for (const std::string& u : wanted) {
    if (!have.count(u)) out.add.push_back(u);
  }
  for (const std::string& m : current) {
    if (!want.count(m)) out.remove.push_back(m);
  }
  return out;
}

// Reads a child element as a signed 64-bit integer, ignoring blanks around it. A missing element
// and an empty one both count as 0; other text that is not entirely a number, or does not fit,
// throws DecodeFailure.
int64_t ChildInteger(pugi::xml_node n, const char* name) {
  std::string text = mcpmodels::Text(n.child(name));
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  if (b == e) return 0;
  std::string_view digits(text.data() + b, e - b);
  // std::from_chars takes a minus sign but no plus sign, so a single leading plus is removed
  // first.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Once the plus is gone, "+-1" would parse as -1. Looking back at text[b] catches that case, and
  // a second plus is caught by the first half of the test.
  bool signed_twice = !digits.empty() && (digits.front() == '+' || (digits.front() == '-' && text[b] == '+'));
  // The end pointer must reach the end of the digits, else "1x" would pass as 1. A lone "+" leaves
  // no digits, and 99999999999999999999 sets an out-of-range error.
  if (digits.empty() || signed_twice || ec != std::errc() || p != digits.data() + digits.size()) {
    // Quotes the trimmed text with its sign, not the shortened digits view.
    throw DecodeFailure(std::string(name) + " is not an integer: \"" + text.substr(b, e - b) + "\"");
  }
  return v;
}

// ---- Checks

namespace {

// Plain ASCII ranges instead of the locale-dependent library checks, so the bytes of an accented
// letter are refused.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Checks the address in single passes without a regular expression, so the work grows linearly
// with its length. The order is: one '@', a non-empty local part, the allowed characters of both
// parts, then the text after the last dot.
bool ValidEmail(std::string_view email) {
  // Neither character class holds '@', so there is exactly one; the
  // top-level part holds no '.', so it follows the last one.
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.empty()) return false;
  for (char c : local) {
    if (!IsAlnum(c) && std::string_view("._%+-").find(c) == std::string_view::npos) return false;
  }
  for (char c : domain) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  size_t dot = domain.rfind('.');
  // A dot at position 0 of the domain means nothing stands before the top-level part, so
  // "bob@.com" fails. "bob@..com" passes, since its last dot is at position 1.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view top = domain.substr(dot + 1);
  // The top-level part needs two or more letters: "x.io" is accepted, while "example.c" and
  // "example.c0m" are not.
  if (top.size() < 2) return false;
  for (char c : top) {
    if (!IsLetter(c)) return false;
  }
  return true;
}

// Reports a character the name must not hold, the space included. An empty name has none and
// returns false, so emptiness has to be checked elsewhere.
bool HasInvalidGroupChar(std::string_view name) {
  return name.find_first_of("*@[\\]=+|;:\"<>,/?%' ") != std::string_view::npos;
}

// ---- Forms

namespace {

// Writes a list as a count followed by keys numbered from 0. For rw_share with Public and Projects
// that is rw_share_len=2, rw_share0=Public, rw_share1=Projects; an empty list still sends its
// count as 0.
void AddCounted(encoding::KeyValues& form, const std::string& len_key, const std::string& prefix,
                const std::vector<std::string>& names) {
  form.emplace_back(len_key, std::to_string(names.size()));
  for (size_t i = 0; i < names.size(); ++i) form.emplace_back(prefix + std::to_string(i), names[i]);
}

}  // namespace

// Builds the creation form from fixed settings, the caller's fields and four counted lists. The
// caller's address goes in a_email, while the plain email field stays blank. The default-access
// folders of the request are left out of the form.
encoding::KeyValues CreateUserRequestBody(const CreateUserRequest& req) {
  encoding::KeyValues form = {{"set_app_privilege", "1"},
                              {"hidden", "no"},
                              {"oplocks", "1"},
                              {"create_priv", "0"},
                              {"force_change_pw", "0"},
                              {"email", ""},
                              {"ps", ""},
                              {"send_mail", "0"},
                              {"recycle_bin", "0"},
                              {"recycle_bin_administrators_only", "0"},
                              {"a_username", req.Name},
                              {"a_passwd", encoding::Base64(req.Password)},
                              {"a_tel_country_code", req.TelphoneCountryCode},
                              {"a_tel", req.Telphone},
                              {"a_email", req.Email},
                              {"a_description", req.Description}};
  AddCounted(form, "rd_share_len", "rd_share", req.SharedFoldersRO);
  AddCounted(form, "rw_share_len", "rw_share", req.SharedFoldersRW);
  AddCounted(form, "no_share_len", "no_share", req.SharedFoldersNo);
  AddCounted(form, "gp_len", "gp", req.Groups);
  return form;
}

// Sends only the name, description and members. The folder rights in req.SharedFolders are not in
// this form; UpdateGroupSFRequestBody builds the one that carries such lists.
encoding::KeyValues CreateGroupRequestBody(const CreateGroupRequest& req) {
  encoding::KeyValues form = {
      {"select_user", "1"}, {"new_groupname", req.Name}, {"a_description", req.Description}};
  AddCounted(form, "users_count", "user", req.Users);
  return form;
}

// Sends four lists, the default-access one included, with names as they stand.
// validateAndNormalizeSharedFolders is what strips a leading slash and puts folders nobody named
// into Default.
encoding::KeyValues UpdateGroupSFRequestBody(const std::string& group, const SharedFoldersPermission& lists) {
  encoding::KeyValues form = {{"recursive", "1"}, {"groupname", group}};
  AddCounted(form, "rd_share_len", "rd_share", lists.ReadOnly);
  AddCounted(form, "rw_share_len", "rw_share", lists.ReadWrite);
  AddCounted(form, "no_share_len", "no_share", lists.NoAccess);
  AddCounted(form, "empty_share_len", "empty_share", lists.Default);
  return form;
}

// Unlike the counted forms, this one repeats the same key for every name and does not number it.
// add and remove are the two halves of a MemberChange.
encoding::KeyValues UpdateGroupUsersBody(const std::string& group, const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) {
  encoding::KeyValues form = {{"groupname", group},
                              {"select_user_len", std::to_string(add.size())},
                              {"unselect_user_len", std::to_string(remove.size())}};
  for (const std::string& u : add) form.emplace_back("select_user", u);
  // With nobody to remove, one blank unselect_user is still sent next to the count 0, so the key
  // is present in either case.
  if (remove.empty()) form.emplace_back("unselect_user", "");
  for (const std::string& u : remove) form.emplace_back("unselect_user", u);
  return form;
}

}  // namespace usergroup::internal

namespace usergroup {

// Gives code outside the internal namespace the same JSON for a user that list_users puts in its
// data array.
nlohmann::ordered_json UserJSON(const UserResponse& u) { return internal::ToJSON(u); }

}  // namespace usergroup
