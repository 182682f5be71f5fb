/*
 * Reads and edits the users, groups and shared folders held in a StateData, with groups and
 * folders kept as JSON inside its extra areas. Groups and Folders reach their lists through Area
 * and create what is absent, so even a lookup can write to the state. FindGroup, GroupsOf,
 * FindFolder, VisibleFolders and ForgetPrincipal go through those two. The pointers handed out
 * point into the JSON arrays, so adding or removing an element can make them invalid.
 */
#include "tests/doubles/fakenas/account_state.h"

#include <algorithm>

namespace fakenas::acct {

json& Area(StateData& d, const char* key) {
  json& a = d.extra[key];
  if (!a.is_object()) a = json::object();
  return a;
}

int IntOf(const json& obj, const char* key, int def) {
  auto it = obj.find(key);
  // A float or a numeric string such as "5" also yields def, because the value must be stored as a
  // JSON integer.
  return it != obj.end() && it->is_number_integer() ? it->get<int>() : def;
}

// ---- groups

int NextGid(const json& groups) {
  int next = 1000;
  for (const auto& g : groups) next = std::max(next, IntOf(g, "gid", 0) + 1);
  return next;
}

json& Groups(StateData& d) {
  json& area = Area(d, "accounts");
  json& groups = area["groups"];
  if (!groups.is_array()) {
    groups = json::array({{{"name", "administrators"}, {"gid", 0}, {"description", "Administrators"}},
                          {{"name", "everyone"}, {"gid", 100}, {"description", "Everyone"}}});
  }
  for (const auto& u : d.users) {
    for (const auto& name : u.groups) {
      bool known = std::any_of(groups.begin(), groups.end(), [&](const json& g) { return g.value("name", "") == name; });
      // The gid is worked out before the new entry goes in: with gids 0 and 100 a first unknown
      // name gets 1000 and the next 1001. A group taken off the list while a user still names it
      // comes back here with a new gid and no description.
      if (!known) groups.push_back({{"name", name}, {"gid", NextGid(groups)}, {"description", ""}});
    }
  }
  return groups;
}

json* FindGroup(StateData& d, const std::string& name) {
  for (auto& g : Groups(d)) {
    if (g.value("name", "") == name) return &g;
  }
  return nullptr;
}

std::vector<std::string> MembersOf(const StateData& d, const std::string& group) {
  std::vector<std::string> out;
  for (const auto& u : d.users) {
    if (u.MemberOf(group)) out.push_back(u.name);
  }
  return out;
}

std::vector<std::string> GroupsOf(StateData& d, const User& u) {
  std::vector<std::string> out;
  for (const auto& g : Groups(d)) {
    std::string name = g.value("name", "");
    if (u.MemberOf(name)) out.push_back(name);
  }
  return out;
}

User* FindUserMut(StateData& d, const std::string& name) {
  for (auto& u : d.users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

// ---- folders

json& Folders(StateData& d) {
  json& folders = Area(d, "shares")["folders"];
  if (!folders.is_array()) folders = json::array();
  return folders;
}

json* FindFolder(StateData& d, const std::string& name) {
  for (auto& f : Folders(d)) {
    if (f.is_object() && f.value("name", "") == name) return &f;
  }
  return nullptr;
}

// Any value but 0 hides the folder, so -1 hides it for as long as it stays.
bool Visible(const json& folder) { return IntOf(folder, "appear_polls", 0) == 0; }

std::vector<json*> VisibleFolders(StateData& d) {
  std::vector<json*> out;
  for (auto& f : Folders(d)) {
    if (f.is_object() && Visible(f)) out.push_back(&f);
  }
  return out;
}

std::string VolumeOf(const json& folder) {
  if (IntOf(folder, "ready_polls", 0) != 0) return "-1";
  // The conditional yields a temporary, which the const reference keeps alive until the return. A
  // volume stored as the number 2 is dumped as "2"; a string is taken as it is, since dump would
  // add quotes.
  const json& v = folder.contains("volume") ? folder["volume"] : json("1");
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// ---- rights

std::string RightOf(const json& folder, const char* kind, const std::string& name) {
  auto list = folder.find(kind);
  if (list == folder.end() || !list->is_object()) return "";
  auto it = list->find(name);
  return it != list->end() && it->is_string() ? it->get<std::string>() : "";
}

void SetRight(json& folder, const char* kind, const std::string& name, const std::string& right) {
  json& list = folder[kind];
  if (!list.is_object()) list = json::object();
  if (right.empty()) {
    list.erase(name);
  } else {
    list[name] = right;
  }
}

std::string GroupRightOf(const json& folder, const User& u) {
  bool rw = false, ro = false;
  auto groups = folder.find("groups");
  if (groups == folder.end() || !groups->is_object()) return "";
  for (const auto& [group, right] : groups->items()) {
    if (!u.MemberOf(group) || !right.is_string()) continue;
    // Returning at once puts Deny first whatever the order of the entries, while RW and RO are
    // weighed after the loop.
    if (right == "Deny") return "Deny";
    rw = rw || right == "RW";
    ro = ro || right == "RO";
  }
  return rw ? "RW" : ro ? "RO" : "";
}

void ForgetPrincipal(StateData& d, const char* kind, const std::string& name) {
  for (auto& f : Folders(d)) {
    if (f.is_object() && f.contains(kind) && f[kind].is_object()) f[kind].erase(name);
  }
}

std::string Letter(const std::string& right) {
  if (right == "RW") return "W";
  if (right == "RO") return "R";
  if (right == "Deny") return "I";
  return "";
}

std::string RightOfLetter(const std::string& letter) {
  if (letter == "W") return "RW";
  if (letter == "R") return "RO";
  if (letter == "I") return "Deny";
  return "";
}

std::string Code(const std::string& right) {
  if (right == "RW") return "2";
  if (right == "RO") return "1";
  return "0";
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "bob,,nosuch" the pieces start at 0, 4 and 5; the one at 4 is empty and dropped, and the
  // next start, 12, is past the size of 11 and ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void BadForm(web::Context& c, const std::string& why) { c.String(400, "bad form: " + why + "\n"); }

std::string Passed() { return XmlText("authPassed", "1"); }

std::string Result(const CallFault& f, const std::string& ok) { return f.result.value_or(ok); }

bool Is(const CallRequest& r, const char* key, const char* value) { return r.Get(key) == value; }

std::function<void(web::Context&, const CallRequest&, const CallFault&)> Bind(FakeNas& nas, CallFn fn) {
  // The fake is captured by reference, so it must outlive the returned handler.
  return [&nas, fn](web::Context& c, const CallRequest& r, const CallFault& f) { fn(c, nas, r, f); };
}

}  // namespace fakenas::acct
