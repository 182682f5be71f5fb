// Users, groups and shared folders of the fake NAS, and the rights that tie
// them together. Users are StateData::users; groups live in
// extra["accounts"], folders with their rights in extra["shares"], both kept
// as the fixture's JSON so that a dump reloads as it is (README: accounts and
// shared folders). Every function here expects the state lock to be held
// (State::With).
#pragma once

#include "tests/doubles/fakenas/fakenas.h"

#include <string>
#include <vector>

namespace fakenas::acct {

using nlohmann::json;

// The CGI entry points that the account and shared-folder calls share.
inline constexpr const char* kPrivRequest = "/cgi-bin/priv/privRequest.cgi";
inline constexpr const char* kPrivWizard = "/cgi-bin/priv/privWizard.cgi";
inline constexpr const char* kWizReq = "/cgi-bin/wizReq.cgi";

// The area object extra[key], made empty when missing or not an object.
json& Area(StateData& d, const char* key);
// An integer member, `def` when absent or not an integer.
int IntOf(const json& obj, const char* key, int def);

// ---- groups

// The group list ({"name","gid","description"}), made with "administrators"
// (gid 0) and "everyone" (gid 100) when the fixture gives none; a group that
// a user names but the list lacks is added with a fresh gid.
json& Groups(StateData& d);
json* FindGroup(StateData& d, const std::string& name);
// A gid above every gid in use, 1000 at least.
int NextGid(const json& groups);
// Members in user-list order ("everyone": every user).
std::vector<std::string> MembersOf(const StateData& d, const std::string& group);
// The user's groups in group-list order ("everyone" included).
std::vector<std::string> GroupsOf(StateData& d, const User& u);
User* FindUserMut(StateData& d, const std::string& name);

// ---- folders

json& Folders(StateData& d);
// Any folder of that exact name, also one the NAS does not show yet.
json* FindFolder(StateData& d, const std::string& name);
// Shown by the listing, the rights and the ACL calls: its "appear_polls"
// have run out.
bool Visible(const json& folder);
std::vector<json*> VisibleFolders(StateData& d);
// The folder's volume number as the listing shows it ("-1" while its
// "ready_polls" last).
std::string VolumeOf(const json& folder);

// ---- rights: "RW", "RO", "Deny", or "" for none.
// `kind` is "users" or "groups".

std::string RightOf(const json& folder, const char* kind, const std::string& name);
// "" removes the entry.
void SetRight(json& folder, const char* kind, const std::string& name, const std::string& right);
// What the user has through its groups: Deny before RW before RO.
std::string GroupRightOf(const json& folder, const User& u);
// Removes a deleted user or group from every folder.
void ForgetPrincipal(StateData& d, const char* kind, const std::string& name);

// The NAS's letters and codes of a right: W/R/I ("" for none) and 2/1/0.
std::string Letter(const std::string& right);
std::string RightOfLetter(const std::string& letter);  // "" for anything else
std::string Code(const std::string& right);

// Entries [lower, upper) of a list, by the request's paging fields; every
// entry when they are absent.
template <typename T>
std::vector<T> Page(const std::vector<T>& all, const CallRequest& r) {
  long lower = std::max(0L, r.Int("lower", 0));
  long upper = r.Has("upper") ? r.Int("upper", 0) : static_cast<long>(all.size());
  std::vector<T> out;
  for (long i = lower; i < upper && i < static_cast<long>(all.size()); ++i) out.push_back(all[i]);
  return out;
}

// Joins with ", " as the NAS lists names.
std::string JoinNames(const std::vector<std::string>& names);
// Splits at ",", dropping empty pieces.
std::vector<std::string> SplitComma(const std::string& s);

// Answers a form whose counted fields disagree: 400 with the reason.
void BadForm(web::Context& c, const std::string& why);

// ---- building the areas' calls

// <authPassed>1</authPassed>, which every answer of a valid session starts with.
std::string Passed();
// The call's success value, or the one a "result" fault asks for.
std::string Result(const CallFault& f, const std::string& ok);
// True when the request's parameter `key` is `value`.
bool Is(const CallRequest& r, const char* key, const char* value);
// A call handler bound to the fake.
using CallFn = void (*)(web::Context&, FakeNas&, const CallRequest&, const CallFault&);
std::function<void(web::Context&, const CallRequest&, const CallFault&)> Bind(FakeNas& nas, CallFn fn);

}  // namespace fakenas::acct
