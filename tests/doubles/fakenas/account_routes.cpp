// Users and groups: the user and group lists, one user's account, groups and
// folder rights, one group's members and folder rights, and creating,
// changing and deleting users and groups (README: accounts).
//
// Forms whose counted fields disagree with their numbered fields are
// answered 400, so that a wrong count fails loudly instead of being half
// applied. Refusals a NAS makes (unknown names, protected accounts) answer
// the call's own failure value and change nothing.
#include "tests/doubles/fakenas/account_state.h"

#include <algorithm>

namespace fakenas {

namespace {

using namespace acct;


// Remaining reads that do not show a just-created user (-1: never shown).
int PendingPolls(StateData& d, const std::string& user) {
  return IntOf(Area(d, "accounts").value("pending_users", json::object()), user.c_str(), 0);
}

std::string UserRow(const User& u) {
  return XmlNode("user", XmlText("checkbox", "0") + XmlText("username", u.name) +
                             XmlText("userid", std::to_string(u.uid)) + XmlText("QuotaSize", "--") +
                             XmlText("QuotaUsedSize", "--") + XmlText("fullname", "") + XmlText("email", u.email) +
                             XmlText("description", u.description) +
                             XmlText("tel_country_code", u.tel_country_code) + XmlText("tel", u.tel) +
                             XmlText("user_enable", u.enabled ? "1" : "0") + XmlText("user_account_expiry", "") +
                             XmlText("action", ""));
}

void UserList(web::Context& c, FakeNas& nas, const CallFault& f) {
  std::string inner = nas.state.With([&](StateData& d) {
    std::string rows;
    int count = 0;
    for (const auto& u : d.users) {
      if (PendingPolls(d, u.name) != 0) continue;
      rows += UserRow(u);
      ++count;
    }
    return Passed() + XmlText("gqMaster", "0") +
           XmlNode("userroot", XmlText("supportACL", "1") + XmlText("ACLEnabled", "1") +
                                   XmlText("UserHomeEnabled", "0") + XmlText("UserHomeVolume", "") +
                                   XmlText("UserHomePool", "") + XmlText("ADSSupport", "0") +
                                   XmlNode("trustedDomain", XmlText("enable", "0")) + XmlText("ADS_OU", "") +
                                   XmlText("done", "1") + XmlText("timeout", "0") +
                                   XmlText("count", std::to_string(count)) + XmlText("quotaenable", "0") +
                                   XmlText("supportImportUser", "1") + XmlNode("data", rows) +
                                   XmlText("ret", Result(f, "0"))) +
           XmlNode("passwdConstraints", XmlText("passwdConstraint01", "0") + XmlText("passwdConstraint02", "0") +
                                            XmlText("passwdConstraint03", "0") + XmlText("passwdConstraint04", "0") +
                                            XmlText("pw_constraint01_opt", "0") +
                                            XmlText("pw_constraint01_letter", "0") +
                                            XmlText("pw_min_limit_en", "0") + XmlText("pw_min_limit", "0"));
  });
  XmlDoc(c, inner);
}

// A user that is still pending answers as unknown and counts one read down.
void UserInfo(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("userName");
  std::string inner = nas.state.With([&](StateData& d) {
    const User* u = d.FindUser(name);
    int pending = u ? PendingPolls(d, name) : 0;
    if (pending > 0) {
      json& all = Area(d, "accounts")["pending_users"];
      if (pending == 1) {
        all.erase(name);
      } else {
        all[name] = pending - 1;
      }
    }
    bool shown = u != nullptr && pending == 0;
    std::string uid = Result(f, shown ? std::to_string(u->uid) : "-1");
    std::string info = shown ? XmlText("username", u->name) + XmlText("email", u->email) +
                                   XmlText("description", u->description) + XmlText("tel", u->tel) +
                                   XmlText("tel_country_code", u->tel_country_code)
                             : XmlText("username", "");
    return Passed() + XmlNode("userInfo", info + XmlText("uid", uid));
  });
  XmlDoc(c, inner);
}

void UserGroups(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("userName");
  std::string inner = nas.state.With([&](StateData& d) {
    const User* u = d.FindUser(name);
    std::vector<std::string> own = u ? GroupsOf(d, *u) : std::vector<std::string>{};
    std::vector<std::string> all;
    for (const auto& g : Groups(d)) all.push_back(g.value("name", ""));
    std::string rows;
    for (const auto& g : Page(all, r)) rows += XmlNode("group", XmlText("groupname", g));
    return Passed() + XmlNode("func", XmlText("name", "user_group_edit") +
                                         XmlNode("ownContent", XmlText("ownGroup", JoinNames(own)) +
                                                                   XmlNode("grouproot", XmlText("ADSSupport", "0") +
                                                                                            XmlNode("trustedDomain", XmlText("enable", "0")) +
                                                                                            XmlText("count", std::to_string(all.size())) +
                                                                                            XmlNode("data", rows) +
                                                                                            XmlText("ret", Result(f, u ? "0" : "-1")))));
  });
  XmlDoc(c, inner);
}

// The folder rights of one user (user_right and group_right per folder) or
// one group, as the rights page lists them.
std::string ShareRights(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& all,
                        const CallRequest& r, const std::string& owner, const std::string& ret) {
  std::string rows;
  for (const auto& [name, letters] : Page(all, r)) {
    rows += XmlNode("share", XmlText("sharename", name) + XmlText("type", letters.first) +
                                 XmlText("preview", letters.second) + XmlText("inherit", "0"));
  }
  return Passed() +
         XmlNode("func", XmlText("name", "user_share_edit") +
                             XmlNode("ownContent", XmlText("ownUser", owner) + XmlText("no_setup_count", "0") +
                                                       XmlNode("no_setup_list", "") +
                                                       XmlNode("shareroot", XmlNode("data", XmlText("count", std::to_string(all.size())) + rows) +
                                                                                XmlText("ret", ret))));
}

void UserShares(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("userName");
  std::string inner = nas.state.With([&](StateData& d) {
    const User* u = d.FindUser(name);
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> all;
    if (u) {
      for (json* folder : VisibleFolders(d)) {
        all.push_back({folder->value("name", ""),
                       {Letter(RightOf(*folder, "users", name)), Letter(GroupRightOf(*folder, *u))}});
      }
    }
    return ShareRights(all, r, name, Result(f, u ? "0" : "-1"));
  });
  XmlDoc(c, inner);
}

void GroupShares(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("groupName");
  std::string inner = nas.state.With([&](StateData& d) {
    bool known = FindGroup(d, name) != nullptr;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> all;
    if (known) {
      for (json* folder : VisibleFolders(d)) {
        std::string letter = Letter(RightOf(*folder, "groups", name));
        all.push_back({folder->value("name", ""), {letter, letter}});
      }
    }
    return ShareRights(all, r, name, Result(f, known ? "0" : "-1"));
  });
  XmlDoc(c, inner);
}

// Applies counted folder lists ({rights, names}) to one principal; unknown
// folders are skipped.
void ApplyRights(StateData& d, const char* kind, const std::string& who,
                 const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  for (const auto& [right, names] : lists) {
    for (const auto& folder : names) {
      if (json* f = FindFolder(d, folder); f != nullptr && Visible(*f)) SetRight(*f, kind, who, right);
    }
  }
}

void UserCreate(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::vector<std::string> rd, rw, no, gp;
  std::string err;
  if (!r.Numbered("rd_share_len", "rd_share", rd, err) || !r.Numbered("rw_share_len", "rw_share", rw, err) ||
      !r.Numbered("no_share_len", "no_share", no, err) || !r.Numbered("gp_len", "gp", gp, err)) {
    BadForm(c, err);
    return;
  }
  std::string name = r.Get("a_username");
  std::optional<std::string> password = Base64Decode(r.Get("a_passwd"));
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    if (name.empty() || name.size() > 32 || !password || password->empty() || d.FindUser(name) != nullptr) {
      return "-1";
    }
    std::vector<std::string> groups;
    for (const auto& g : gp) {
      if (FindGroup(d, g) == nullptr) return "-1";
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    for (const auto* list : {&rd, &rw, &no}) {
      for (const auto& folder : *list) {
        const json* fo = FindFolder(d, folder);
        if (fo == nullptr || !Visible(*fo)) return "-1";
      }
    }
    User u;
    u.name = name;
    u.password = *password;
    u.groups = groups;
    u.uid = 500;
    for (const auto& other : d.users) u.uid = std::max(u.uid, other.uid + 1);
    u.email = r.Get("a_email");
    u.description = r.Get("a_description");
    u.tel = r.Get("a_tel");
    u.tel_country_code = r.Get("a_tel_country_code");
    d.users.push_back(u);
    Groups(d);
    ApplyRights(d, "users", name, {{"RO", rd}, {"RW", rw}, {"Deny", no}});
    json& area = Area(d, "accounts");
    if (int polls = IntOf(area, "user_appear_polls", 0); polls != 0) area["pending_users"][name] = polls;
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("setting_result", result));
}

void UserDelete(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  nas.state.With([&](StateData& d) {
    if (f.Skip()) return;
    json& area = Area(d, "accounts");
    for (const auto& name : r.All("user_list")) {
      if (name == "admin" || name == "guest") continue;
      auto it = std::find_if(d.users.begin(), d.users.end(), [&](const User& u) { return u.name == name; });
      if (it == d.users.end()) continue;
      d.users.erase(it);
      ForgetPrincipal(d, "users", name);
      if (area.contains("pending_users")) area["pending_users"].erase(name);
    }
    area["delete_lock"] = IntOf(area, "delete_lock_polls", 2);
  });
  XmlDoc(c, Passed() + XmlText("result", Result(f, "0")));
}

// The lock set by a delete answers "1" for its remaining polls (-1: for
// ever), then "0".
void UserDeleteStatus(web::Context& c, FakeNas& nas, const CallFault& f) {
  bool locked = nas.state.With([&](StateData& d) {
    json& area = Area(d, "accounts");
    int lock = IntOf(area, "delete_lock", 0);
    if (lock > 0) area["delete_lock"] = lock - 1;
    return lock != 0;
  });
  XmlDoc(c, Passed() + XmlText("del_user_locked", Result(f, locked ? "1" : "0")) +
                XmlText("del_user_percent", locked ? "50" : "100") + XmlText("deling_user", "") +
                XmlNode("user_list", XmlText("user", "")));
}

std::string GroupRow(const json& g) {
  return XmlNode("group", XmlText("checkbox", "0") + XmlText("groupname", g.value("name", "")) +
                              XmlText("groupid", std::to_string(IntOf(g, "gid", 0))) +
                              XmlText("description", g.value("description", "")) +
                              XmlText("is_force_2sv_en", "0") + XmlText("action", ""));
}

// Deleted groups still listed for their remaining "polls" (-1: for ever).
json& DeletedGroups(StateData& d) {
  json& list = Area(d, "accounts")["deleted_groups"];
  if (!list.is_array()) list = json::array();
  return list;
}

void GroupList(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string inner = nas.state.With([&](StateData& d) {
    std::vector<json> all(Groups(d).begin(), Groups(d).end());
    json& deleted = DeletedGroups(d);
    for (size_t i = 0; i < deleted.size();) {
      all.push_back(deleted[i]);
      int polls = IntOf(deleted[i], "polls", 0);
      if (polls > 1 || polls < 0) {
        if (polls > 1) deleted[i]["polls"] = polls - 1;
        ++i;
      } else {
        deleted.erase(i);
      }
    }
    std::string rows;
    for (const auto& g : Page(all, r)) rows += GroupRow(g);
    return Passed() + XmlNode("grouproot", XmlText("done", "1") + XmlText("timeout", "0") +
                                              XmlText("supportACL", "1") + XmlText("ACLEnabled", "1") +
                                              XmlText("ADSSupport", "0") +
                                              XmlNode("trustedDomain", XmlText("enable", "0")) +
                                              XmlText("ADS_OU", "") + XmlText("count", std::to_string(all.size())) +
                                              XmlNode("data", rows) + XmlText("ret", Result(f, "0")));
  });
  XmlDoc(c, inner);
}

void GroupMembers(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("groupname");
  std::string inner = nas.state.With([&](StateData& d) {
    bool known = FindGroup(d, name) != nullptr;
    std::vector<std::string> everyone;
    for (const auto& u : d.users) everyone.push_back(u.name);
    std::string rows;
    for (const auto& u : Page(everyone, r)) rows += XmlNode("user", XmlText("username", u));
    std::string own = known ? JoinNames(MembersOf(d, name)) : "";
    return Passed() +
           XmlNode("func", XmlText("name", "group_user_edit") +
                               XmlNode("ownContent", XmlText("ownUser", own) +
                                                         XmlNode("userroot", XmlText("ADSSupport", "0") +
                                                                                 XmlNode("trustedDomain", XmlText("enable", "0")) +
                                                                                 XmlText("count", std::to_string(everyone.size())) +
                                                                                 XmlNode("data", rows) +
                                                                                 XmlText("ret", Result(f, known ? "0" : "-1")))));
  });
  XmlDoc(c, inner);
}

bool ValidGroupName(const std::string& name) {
  static const std::string kRefused = "*@[\\]=+|;:\"<>,/?%' ";
  return !name.empty() && name.size() <= 128 && name.find_first_of(kRefused) == std::string::npos;
}

void JoinGroup(User& u, const std::string& group) {
  if (group != "everyone" && std::find(u.groups.begin(), u.groups.end(), group) == u.groups.end()) {
    u.groups.push_back(group);
  }
}

void GroupCreate(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::vector<std::string> users;
  std::string err;
  if (!r.Numbered("users_count", "user", users, err)) {
    BadForm(c, err);
    return;
  }
  std::string name = r.Get("new_groupname");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    if (!ValidGroupName(name) || FindGroup(d, name) != nullptr) return "-1";
    for (const auto& u : users) {
      if (d.FindUser(u) == nullptr) return "-1";
    }
    json& groups = Groups(d);
    groups.push_back({{"name", name}, {"gid", NextGid(groups)}, {"description", r.Get("a_description")}});
    for (const auto& u : users) JoinGroup(*FindUserMut(d, u), name);
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("result", result));
}

void GroupDescription(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("groupname");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    json* g = FindGroup(d, name);
    if (g == nullptr || name == "everyone") return "-1";
    (*g)["description"] = r.Get("a_description");
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("result", result));
}

// Adds and removes members as the difference form asks; every user stays in
// "everyone", and "admin" stays in "administrators".
void GroupMembersSet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::vector<std::string> add, remove;
  for (const auto& u : r.All("select_user")) {
    if (!u.empty()) add.push_back(u);
  }
  for (const auto& u : r.All("unselect_user")) {
    if (!u.empty()) remove.push_back(u);
  }
  if (r.Int("select_user_len", -1) != static_cast<long>(add.size()) ||
      r.Int("unselect_user_len", -1) != static_cast<long>(remove.size())) {
    BadForm(c, "select_user_len or unselect_user_len does not count the names sent");
    return;
  }
  std::string name = r.Get("groupname");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    if (FindGroup(d, name) == nullptr) return "-1";
    for (const auto& u : add) {
      if (User* user = FindUserMut(d, u)) JoinGroup(*user, name);
    }
    for (const auto& u : remove) {
      User* user = FindUserMut(d, u);
      if (user == nullptr || (name == "administrators" && u == "admin")) continue;
      user->groups.erase(std::remove(user->groups.begin(), user->groups.end(), name), user->groups.end());
    }
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("result", result));
}

// A folder named in several lists ends with the last applied: default, then
// read-only, read-write, no access.
void GroupSharesSet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::vector<std::string> rd, rw, no, empty;
  std::string err;
  if (!r.Numbered("rd_share_len", "rd_share", rd, err) || !r.Numbered("rw_share_len", "rw_share", rw, err) ||
      !r.Numbered("no_share_len", "no_share", no, err) || !r.Numbered("empty_share_len", "empty_share", empty, err)) {
    BadForm(c, err);
    return;
  }
  std::string name = r.Get("groupname");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    if (FindGroup(d, name) == nullptr) return "-1";
    ApplyRights(d, "groups", name, {{"", empty}, {"RO", rd}, {"RW", rw}, {"Deny", no}});
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("result", result));
}

void GroupDelete(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  nas.state.With([&](StateData& d) {
    if (f.Skip()) return;
    json& groups = Groups(d);
    int polls = IntOf(Area(d, "accounts"), "group_delete_polls", 0);
    for (const auto& name : r.All("group_list")) {
      if (name == "administrators" || name == "everyone") continue;
      for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].value("name", "") != name) continue;
        if (polls != 0) {
          json ghost = groups[i];
          ghost["polls"] = polls;
          DeletedGroups(d).push_back(ghost);
        }
        groups.erase(i);
        break;
      }
      for (auto& u : d.users) u.groups.erase(std::remove(u.groups.begin(), u.groups.end(), name), u.groups.end());
      ForgetPrincipal(d, "groups", name);
    }
  });
  XmlDoc(c, Passed() + XmlText("result", Result(f, "0")));
}

}  // namespace

void RegisterAccountRoutes(FakeNas& nas) {
  auto h = [&nas](CallFn fn) { return Bind(nas, fn); };
  auto& priv = nas.calls[kPrivRequest];
  priv.push_back({"user_delete", [](const CallRequest& r) { return Is(r, "subfunc", "user") && r.Has("apply"); },
                  "user_list", false, h(UserDelete)});
  priv.push_back({"user_delete_status",
                  [](const CallRequest& r) { return Is(r, "subfunc", "user") && r.Has("get_del_user_status"); }, "",
                  false, [&nas](web::Context& c, const CallRequest&, const CallFault& f) { UserDeleteStatus(c, nas, f); }});
  priv.push_back({"user_list", [](const CallRequest& r) { return Is(r, "subfunc", "user"); }, "", false,
                  [&nas](web::Context& c, const CallRequest&, const CallFault& f) { UserList(c, nas, f); }});
  priv.push_back({"group_delete", [](const CallRequest& r) { return Is(r, "subfunc", "group") && r.Has("apply"); },
                  "group_list", false, h(GroupDelete)});
  priv.push_back({"group_list", [](const CallRequest& r) { return Is(r, "subfunc", "group"); }, "", false,
                  h(GroupList)});

  auto& wiz = nas.calls[kPrivWizard];
  wiz.push_back({"user_info", [](const CallRequest& r) { return Is(r, "wiz_func", "user_edit"); }, "userName", false,
                 h(UserInfo)});
  wiz.push_back({"user_groups", [](const CallRequest& r) { return Is(r, "wiz_func", "user_group_edit"); }, "userName",
                 false, h(UserGroups)});
  wiz.push_back({"group_shares",
                 [](const CallRequest& r) { return Is(r, "wiz_func", "user_share_edit") && r.Has("groupName"); },
                 "groupName", false, h(GroupShares)});
  wiz.push_back({"user_shares", [](const CallRequest& r) { return Is(r, "wiz_func", "user_share_edit"); }, "userName",
                 false, h(UserShares)});
  wiz.push_back({"group_members_set",
                 [](const CallRequest& r) {
                   return Is(r, "wiz_func", "group_user_edit") && Is(r, "action", "group_user_edit");
                 },
                 "groupname", false, h(GroupMembersSet)});
  wiz.push_back({"group_members", [](const CallRequest& r) { return Is(r, "wiz_func", "group_user_edit"); },
                 "groupname", false, h(GroupMembers)});
  wiz.push_back({"group_description", [](const CallRequest& r) { return Is(r, "wiz_func", "group_user_detail"); },
                 "groupname", false, h(GroupDescription)});
  wiz.push_back({"group_shares_set", [](const CallRequest& r) { return Is(r, "wiz_func", "group_share_edit"); },
                 "groupname", false, h(GroupSharesSet)});

  auto& wizreq = nas.calls[kWizReq];
  wizreq.push_back({"user_create",
                    [](const CallRequest& r) { return Is(r, "wiz_func", "user_create") && Is(r, "action", "add_user"); },
                    "a_username", false, h(UserCreate)});
  wizreq.push_back({"group_create",
                    [](const CallRequest& r) {
                      return Is(r, "wiz_func", "user_group_create") && Is(r, "action", "add_group");
                    },
                    "new_groupname", false, h(GroupCreate)});
}

}  // namespace fakenas
