// Shared folders: listing and detail, existence, deletion, the three ways of
// creating one (standard edition, ZFS edition, cluster volume), and the
// folder rights through the access-control API and the wizard API, which
// read and write the same rights (README: shared folders).
//
// A new folder is invisible for its "appear_polls" existence queries, then
// listed with selectVolume -1 for its "ready_polls" listings, as the NAS
// shows a folder it is still creating.
#include "tests/doubles/fakenas/account_state.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace fakenas {

namespace {

using namespace acct;

// These paths are the keys of nas.calls under which RegisterShareRoutes files the handlers.
constexpr const char* kAccessControl = "/cgi-bin/priv/AccessControl.cgi";
constexpr const char* kVolumes = "/api/storage/v1/volumes";

// Booleans become "1" or "0" and numbers their JSON text, so a fixture may write vol_no as 1 or
// "1" and both compare equal. A null counts as missing and gives the default.
std::string Text(const json& obj, const char* key, const std::string& def = "") {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  return it->dump();
}

// Only a real JSON boolean counts; a fixture value of 0 or "false" leaves the default in force.
bool Flag(StateData& d, const char* key, bool def) {
  const json& area = Area(d, "shares");
  auto it = area.find(key);
  return it != area.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Looks in the shares area first, then in the storage status, and falls back to a fixed pair when
// neither holds a firmware entry.
json Firmware(StateData& d) {
  const json& area = Area(d, "shares");
  if (area.contains("firmware") && area["firmware"].is_object()) return area["firmware"];
  const json& status = Area(d, "nasstatus");
  if (status.contains("storage") && status["storage"].is_object() && status["storage"].contains("firmware")) {
    return status["storage"]["firmware"];
  }
  return {{"name", "HALOS"}, {"version", "5.2.0"}};
}

// What precedes the content of every folder document.
std::string Head(StateData& d) {
  return Passed() + XmlNode("model", XmlText("modelName", d.model)) + XmlFromJson("firmware", Firmware(d)) +
         XmlText("hostname", d.hostname);
}

// One folder row; `own` takes the folder's counters and comment, else the
// listing's zeros.
std::string ShareRow(const json& f, bool own) {
  // Only the name, counters, hidden mark, comment, worm fields and volume come from the folder;
  // the rest are constants, whatever the fixture says.
  return XmlNode(
      "share",
      XmlText("checkbox", "0") + XmlText("shareName", Text(f, "name")) + XmlText("lTime", "2025/01/01 00:00:00") +
          XmlText("sizeRaw", "0") + XmlText("uSize", "0") + XmlText("dCnt", own ? Text(f, "dirs", "0") : "0") +
          XmlText("fCnt", own ? Text(f, "files", "0") : "0") + XmlText("hidden", Text(f, "hidden", "0")) +
          XmlText("aRight", "W") + XmlText("cmt", own ? Text(f, "comment") : "") + XmlText("unit", "") +
          XmlText("webdav", "1") + XmlText("valid_path", "1") + XmlText("noSupportACL", "0") +
          XmlText("EncryptData", "0") + XmlText("enable_ksmbd", "0") + XmlText("worm_type", Text(f, "worm_type", "0")) +
          XmlText("worm_ret_year", Text(f, "worm_ret_year", "0")) +
          XmlText("worm_ret_month", Text(f, "worm_ret_month", "0")) +
          XmlText("worm_ret_day", Text(f, "worm_ret_day", "0")) + XmlText("encrypted", "0") + XmlText("saveKey", "0") +
          XmlText("on_demand_tiering", "0") + XmlText("selectVolume", VolumeOf(f)));
}

// Returns a copy, so changing it does not change the state. A missing or mistyped list reads as an
// empty array, which the creation checks take to mean that any pool or volume will do.
json StorageRows(StateData& d, const char* list) {
  const json& status = Area(d, "nasstatus");
  if (!status.contains("storage") || !status["storage"].is_object()) return json::array();
  const json& st = status["storage"];
  return st.contains(list) && st[list].is_array() ? st[list] : json::array();
}

// Builds the whole document inside one With callback, because the listing also writes: each listed
// folder has its ready_polls counted down here.
void ShareList(web::Context& c, FakeNas& nas, const CallRequest&, const CallFault& f) {
  std::string inner = nas.state.With([&](StateData& d) {
    const json info = Area(d, "shares").value("share_info", json::object());
    std::string rows, defaults, no_del;
    int default_count = 0, no_del_count = 0, count = 0;
    for (json* folder : VisibleFolders(d)) {
      rows += ShareRow(*folder, false);
      // The row is built before the count drops, so a folder at 1 is still shown as unfinished in
      // this listing and as ready in the next.
      if (int polls = IntOf(*folder, "ready_polls", 0); polls > 0) (*folder)["ready_polls"] = polls - 1;
      ++count;
      if (folder->value("default", false)) {
        // The slash goes before every name but the first, and the same step counts the folder:
        // defaults A and B give "A/B" and a count of 2.
        defaults += (default_count++ > 0 ? "/" : "") + Text(*folder, "name");
      }
      if (std::string service = Text(*folder, "no_delete"); !service.empty()) {
        ++no_del_count;
        no_del += XmlNode("no_del_info", XmlText("share_name", Text(*folder, "name")) + XmlText("service_name", service));
      }
    }
    std::string volumes;
    // These are the rows that AddFolder appends and ShareDelete erases for a dataset, so the
    // volume list follows creations and deletions.
    for (const auto& v : StorageRows(d, "volumes")) {
      volumes += XmlNode("volume", XmlText("vol_no", Text(v, "vol_no")) + XmlText("vol_label", Text(v, "vol_label")));
    }
    return Head(d) +
           XmlNode("shareInfo",
                   XmlText("supportACL", Text(info, "supportACL", "1")) + XmlText("ACLEnabled", Text(info, "ACLEnabled", "1")) +
                       XmlText("WinACLSupport", Text(info, "WinACLSupport", "1")) +
                       XmlText("WinACLEnabled", Text(info, "WinACLEnabled", "0")) +
                       XmlText("ABEEnabled", Text(info, "ABEEnabled", "0")) + XmlText("supportDmPc", "0") +
                       XmlText("defShareCount", std::to_string(default_count)) + XmlText("defShareList", defaults) +
                       XmlText("no_del_count", std::to_string(no_del_count)) + XmlNode("no_del_list", no_del) +
                       XmlText("no_setup_count", "0") + XmlNode("no_setup_list", "") +
                       XmlText("shareCount", std::to_string(count)) +
                       XmlNode("data", rows + XmlNode("volumeList", volumes)) + XmlText("ret", Result(f, "0")));
  });
  XmlDoc(c, inner);
}

void ShareDetail(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("sharename");
  std::string inner = nas.state.With([&](StateData& d) {
    json* folder = FindFolder(d, name);
    // FindFolder also returns a folder that is still hidden, so visibility is tested apart. A
    // hidden folder then gets the same ret -1 without data as a missing one. Reading the detail
    // does not count ready_polls down.
    bool shown = folder != nullptr && Visible(*folder);
    std::string data = shown ? XmlNode("data", ShareRow(*folder, true)) : "";
    return Head(d) + XmlNode("func", XmlText("name", "share") +
                                         XmlNode("ownContent", XmlNode("shareInfo", XmlText("ret", Result(f, shown ? "0" : "-1")) + data)));
  });
  XmlDoc(c, inner);
}

std::string ReturnDoc(const std::string& value) {
  return Passed() + XmlNode("func", XmlNode("ownContent", XmlText("return", value)));
}

// A folder still being created answers "0" and counts one query down.
void ShareExists(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("sname");
  bool exists = nas.state.With([&](StateData& d) {
    json* folder = FindFolder(d, name);
    if (folder == nullptr) return false;
    // With appear_polls at 1, the first query finds 1, stores 0 and answers "0"; the second finds
    // 0 and answers "1". The count drops before Result is applied, so it moves even when a fault
    // changes the answer.
    int polls = IntOf(*folder, "appear_polls", 0);
    if (polls > 0) (*folder)["appear_polls"] = polls - 1;
    return polls == 0;
  });
  XmlDoc(c, ReturnDoc(Result(f, exists ? "1" : "0")));
}

void ShareDelete(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("share_list");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    // A skipping fault answers without touching the folders, so a client can be told of a deletion
    // that did not happen.
    if (f.Skip()) return Result(f, "0");
    json& folders = Folders(d);
    for (size_t i = 0; i < folders.size(); ++i) {
      const json& folder = folders[i];
      if (!folder.is_object() || Text(folder, "name") != name) continue;
      // Hidden folders, default folders and those a service holds through no_delete are refused
      // with the same "-1" as an unknown name.
      if (!Visible(folder) || folder.value("default", false) || !Text(folder, "no_delete").empty()) return "-1";
      if (folder.value("dataset", false)) {
        // The folder's own volume goes with it.
        std::string vol = Text(folder, "volume");
        json& status = Area(d, "nasstatus");
        if (status.contains("storage") && status["storage"].is_object()) {
          for (const char* list : {"volumes", "volume_details"}) {
            // Indexing adds a null member when the list is missing. The array test passes over it,
            // and StorageRows later reads it as an empty list.
            json& rows = status["storage"][list];
            if (!rows.is_array()) continue;
            // Runs from the last row to the first, because erasing row k shifts only the rows
            // after it, which have been checked already.
            for (size_t k = rows.size(); k-- > 0;) {
              if (Text(rows[k], "vol_no") == vol) rows.erase(k);
            }
          }
        }
      }
      // The reference to this folder is invalid after the erase, so the volume number was copied
      // out earlier and the function returns at once.
      folders.erase(i);
      return "0";
    }
    return "-1";
  });
  XmlDoc(c, ReturnDoc(result));
}

// Refuses the empty name and characters that are special in paths. The slash also separates the
// names in defShareList.
bool ValidFolderName(const std::string& name) {
  return !name.empty() && name.find_first_of("/|\\:?<>*\"") == std::string::npos;
}

// The six counted principal lists of a creation form.
struct CreateLists {
  // The suffixes rw, ro and no become the rights "RW", "RO" and "Deny" in AddFolder.
  std::vector<std::string> user_rw, user_ro, user_no, group_rw, group_ro, group_no;
};

// In the form, userw and grouprw carry read-write names, userd and grouprd read-only ones. The
// chain stops at the first list that fails and leaves its reason in err; the callers then answer
// BadForm before any state is touched.
bool ReadCreateLists(const CallRequest& r, CreateLists& l, std::string& err) {
  return r.Numbered("userw_len", "userw", l.user_rw, err) && r.Numbered("userd_len", "userd", l.user_ro, err) &&
         r.Numbered("useno_len", "useno", l.user_no, err) && r.Numbered("grouprw_len", "grouprw", l.group_rw, err) &&
         r.Numbered("grouprd_len", "grouprd", l.group_ro, err) && r.Numbered("groupno_len", "groupno", l.group_no, err);
}

// A volume number above every one in use.
int NewVolume(StateData& d) {
  // Volumes 1 and 3 plus a folder on volume 7 give 8. Text that is not wholly a number, such as
  // "12a" or an empty string, is ignored, and with nothing in use the answer is 1.
  int next = 1;
  auto bump = [&next](const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) next = std::max(next, v + 1);
  };
  for (const auto& v : StorageRows(d, "volumes")) bump(Text(v, "vol_no"));
  // Folders are counted too, since a folder can name a volume that has no row in the storage
  // state.
  for (const auto& f : Folders(d)) bump(Text(f, "volume"));
  return next;
}

// Without any pool rows every pool is accepted, so a fixture need not describe storage before
// folders can be created.
bool KnownPool(StateData& d, const std::string& pool) {
  json pools = StorageRows(d, "pools");
  return pools.empty() ||
         std::any_of(pools.begin(), pools.end(), [&](const json& p) { return Text(p, "poolID") == pool; });
}

// Adds the folder, still being created, with its rights; a dataset also gets
// its own volume row in the storage state.
void AddFolder(StateData& d, const std::string& name, const std::string& comment, const std::string& volume,
               const std::string& pool, int64_t size, const CreateLists& l) {
  const json& area = Area(d, "shares");
  // The poll counts are copied from the shares area at creation, so a later change there affects
  // new folders only. With the default of 1, the first existence query answers "0" and the second
  // "1".
  json folder = {{"name", name},
                 {"comment", comment},
                 {"volume", volume},
                 {"appear_polls", IntOf(area, "create_appear_polls", 1)},
                 {"ready_polls", IntOf(area, "create_ready_polls", 1)},
                 {"owner", "admin"}};
  // The pool decides the kind of folder: the standard edition passes an empty one and gets only
  // the folder record, with no dataset mark and no volume row.
  if (!pool.empty()) {
    folder["dataset"] = true;
    json& status = Area(d, "nasstatus");
    if (status.contains("storage") && status["storage"].is_object()) {
      json row = {{"vol_no", volume},       {"vol_label", name},        {"used_type", "data"},
                  {"poolID", pool},         {"thin_volume", "1"},       {"capacity_bytes", std::to_string(size)},
                  {"freesize_bytes", std::to_string(size)}, {"allocated_bytes", "0"}, {"realused_kb", "0"},
                  {"used_percent", "0"},    {"available_percent", "100"}, {"over_subscribed_kb", ""}};
      // Both lists get the row, and ShareDelete clears both again; changing one side alone would
      // leave stale volumes behind.
      for (const char* list : {"volumes", "volume_details"}) {
        json& rows = status["storage"][list];
        if (!rows.is_array()) rows = json::array();
        rows.push_back(row);
      }
    }
  }
  // Names are granted as sent, without the check for known users and groups that SetKnown makes
  // for the rights APIs.
  auto grant = [&folder](const char* kind, const std::vector<std::string>& names, const char* right) {
    for (const auto& n : names) SetRight(folder, kind, n, right);
  };
  grant("users", l.user_rw, "RW");
  grant("users", l.user_ro, "RO");
  grant("users", l.user_no, "Deny");
  grant("groups", l.group_rw, "RW");
  grant("groups", l.group_ro, "RO");
  grant("groups", l.group_no, "Deny");
  // push_back stores a copy, so the rights must be in the folder before this line; later changes
  // to the local object would not reach the state.
  Folders(d).push_back(folder);
}

// Uses FindFolder without a visibility test, so the name of a folder still being created counts as
// taken.
bool Creatable(StateData& d, const std::string& name) { return ValidFolderName(name) && FindFolder(d, name) == nullptr; }

void ShareCreateZenith(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  CreateLists l;
  std::string err;
  if (!ReadCreateLists(r, l, err)) {
    BadForm(c, err);
    return;
  }
  std::string name = r.Get("share_name"), pool = r.Get("poolID");
  long size = r.Int("vol_size", -1);
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    if (f.Skip()) return Result(f, "0");
    // The empty pool needs its own test: KnownPool accepts anything when no pools are listed, and
    // AddFolder would then make a plain folder instead of a dataset.
    if (!Creatable(d, name) || pool.empty() || !KnownPool(d, pool) || size <= 0) return "-1";
    AddFolder(d, name, r.Get("comment"), std::to_string(NewVolume(d)), pool, size, l);
    return "0";
  });
  XmlDoc(c, Passed() + XmlText("result", result));
}

void ShareCreateHalos(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  CreateLists l;
  std::string err;
  if (!ReadCreateLists(r, l, err)) {
    BadForm(c, err);
    return;
  }
  std::string name = r.Get("share_name"), volume = r.Get("vol_no");
  std::string result = nas.state.With([&](StateData& d) -> std::string {
    // Returns a plain "0" because the fault's answer goes into authPassed below, not into result.
    if (f.Skip()) return "0";
    json volumes = StorageRows(d, "volumes");
    // As with pools, a state without volume rows accepts any volume number, but an empty one is
    // still refused below.
    bool known = volumes.empty() || std::any_of(volumes.begin(), volumes.end(),
                                                [&](const json& v) { return Text(v, "vol_no") == volume; });
    if (!Creatable(d, name) || volume.empty() || !known) return "-1";
    AddFolder(d, name, r.Get("comment"), volume, "", 0, l);
    return "0";
  });
  // The standard edition answers its verdict in authPassed.
  XmlDoc(c, XmlText("authPassed", Result(f, "1")) + XmlText("result", result));
}

void VolumeCreate(web::Context& c, FakeNas& nas, const CallRequest&, const CallFault& f) {
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object and
  // so gets the 400 below.
  json body = json::parse(c.req().body, nullptr, false);
  auto refuse = [&c](int status, const std::string& why) {
    c.JSON(status, json{{"error_code", status}, {"message", why}});
  };
  // The types of label, pool_id and capacity are checked here because the conversions below would
  // throw on others. A pool_id sent as the string "1" is refused, although pools are later
  // compared as text.
  if (!body.is_object() || !body.contains("label") || !body["label"].is_string() || !body.contains("pool_id") ||
      !body["pool_id"].is_number_integer() || !body.contains("capacity") || !body["capacity"].is_number_integer() ||
      body.value("type", "") != "dataset") {
    refuse(400, "label, pool_id, capacity and type dataset are required");
    return;
  }
  std::string name = body["label"], pool = std::to_string(body["pool_id"].get<int64_t>());
  std::string comment = body.contains("description") && body["description"].is_string()
                            ? body["description"].get<std::string>()
                            : std::string();
  int64_t size = body["capacity"];
  std::string volume;
  // The callback yields only the HTTP status, and the reply is written after it. On a skipping
  // fault volume stays empty, so the 200 reply carries an empty volume_id.
  int status = nas.state.With([&](StateData& d) {
    if (f.Skip()) return 200;
    // The label is judged before the pool, so a request wrong in both gets 409. That status covers
    // a taken name and an invalid one alike.
    if (!Creatable(d, name)) return 409;
    if (!KnownPool(d, pool)) return 400;
    volume = std::to_string(NewVolume(d));
    // This call carries no principal lists, so the folder starts without any rights until one of
    // the rights APIs sets them.
    AddFolder(d, name, comment, volume, pool, size, CreateLists{});
    return 200;
  });
  if (status != 200) {
    refuse(status, status == 409 ? "label is taken or not valid" : "no such pool");
    return;
  }
  c.JSON(200, json{{"volume_id", volume}, {"status", Result(f, "creating")}, {"message", ""}});
}

// ---- rights through both APIs

void Missing(web::Context& c) { c.String(404, "404 page not found\n"); }

// For the rights APIs a folder still being created does not exist yet; they answer "-1" for it.
json* ShownFolder(StateData& d, const std::string& name) {
  json* f = FindFolder(d, name);
  return f != nullptr && Visible(*f) ? f : nullptr;
}

// Users then groups, each by name.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> Entries(const json& folder) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
  for (const char* kind : {"users", "groups"}) {
    if (!folder.contains(kind) || !folder[kind].is_object()) continue;
    for (const auto& [name, right] : folder[kind].items()) {
      // An entry whose right is not a string is left out of both APIs' answers.
      if (right.is_string()) out.push_back({kind, {name, right.get<std::string>()}});
    }
  }
  return out;
}

void AclGet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault&) {
  std::string name = r.Has("share_name") ? r.Get("share_name") : r.Get("target");
  // An empty optional means the API is switched off and becomes a 404, while an unknown folder is
  // a normal document with result -1. The setters and the wizard API keep the same distinction.
  std::optional<std::string> inner = nas.state.With([&](StateData& d) -> std::optional<std::string> {
    if (!Flag(d, "access_control_api", true)) return std::nullopt;
    json* folder = ShownFolder(d, name);
    if (folder == nullptr) return Passed() + XmlText("result", "-1");
    bool words = Flag(d, "acl_words", false);
    std::string nodes;
    for (const auto& [kind, entry] : Page(Entries(*folder), r)) {
      const auto& [who, right] = entry;
      std::string permission = Code(right);
      // With acl_words on, rights go out as words instead of codes, and everything other than "RW"
      // and "RO" becomes "NO", so "Deny" is sent as "NO".
      if (words) permission = right == "RW" ? "RW" : right == "RO" ? "RO" : "NO";
      nodes += XmlNode("node", XmlText("principal", kind == "users" ? "user" : "group") + XmlText("name", who) +
                                   XmlText("permission", permission) + XmlText("editable", words ? "true" : "1"));
    }
    std::string content =
        XmlNode("trustedDomain", XmlText("enable", "0")) + XmlText("owner", Text(*folder, "owner", "admin")) +
        XmlText("is_folder", "1") + XmlText("individual", folder->value("individual", false) ? "1" : "0") +
        XmlText("delegated_roles_right", "0") +
        XmlNode("share", XmlText("support", "1") + XmlText("enable", "1") + XmlNode("list", nodes)) +
        XmlText("hidden_aces", "0") + XmlText("acl_max_aces", "1000") + XmlText("richacl_converting", "0") +
        XmlText("protocol_convert", "0");
    return Passed() + XmlNode("func", XmlText("name", "get_share_permission") + XmlNode("ownContent", content));
  });
  if (!inner) return Missing(c);
  XmlDoc(c, *inner);
}

bool KnownPrincipal(StateData& d, const char* kind, const std::string& name) {
  // Guest is known without having an account, so it can be given rights like a user. The
  // std::string makes this a comparison of text; comparing the two pointers would compare
  // addresses.
  if (std::string(kind) == "users") return name == "guest" || d.FindUser(name) != nullptr;
  return FindGroup(d, name) != nullptr;
}

// Ties one list of a form to the principals and the right it stands for. In WizardAclSet an empty
// right means that the entry is removed.
struct ListRight {
  const char* field;
  const char* kind;
  const char* right;
};

// Sets every name of the lists that the NAS knows; others are skipped, as the
// NAS drops them.
void SetKnown(StateData& d, json& folder, const char* kind, const std::vector<std::string>& names,
              const std::string& right) {
  for (const auto& n : names) {
    if (KnownPrincipal(d, kind, n)) SetRight(folder, kind, n, right);
  }
}

// The whole user and group set is replaced by the six lists.
void AclSet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::string name = r.Get("target");
  std::optional<std::string> result = nas.state.With([&](StateData& d) -> std::optional<std::string> {
    if (!Flag(d, "access_control_api", true)) return std::nullopt;
    if (f.Skip()) return Result(f, "1");
    json* folder = ShownFolder(d, name);
    // Must come before the two resets below, which discard the old rights at once.
    if (folder == nullptr) return "-1";
    (*folder)["users"] = json::object();
    (*folder)["groups"] = json::object();
    static const ListRight kLists[] = {{"rw_user", "users", "RW"},   {"ro_user", "users", "RO"},
                                       {"no_user", "users", "Deny"}, {"rw_group", "groups", "RW"},
                                       {"ro_group", "groups", "RO"}, {"no_group", "groups", "Deny"}};
    // A name in none of the lists ends up without an entry: if ann had RW and bob RO, a request
    // with only ann in rw_user drops bob.
    for (const auto& l : kLists) SetKnown(d, *folder, l.kind, SplitComma(r.Get(l.field)), l.right);
    (*folder)["individual"] = r.Get("individual") == "1";
    // Success is "1" here but "0" in WizardAclSet; clients tell the two APIs apart by this value
    // too.
    return "1";
  });
  if (!result) return Missing(c);
  XmlDoc(c, Passed() + XmlText("result", *result) + XmlText("richacl_converting", "0"));
}

// Guest stands apart in the wizard API: its right is the `guest` element,
// not an entry.
void WizardAclGet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault&) {
  // The parameter is spelled shareName here and sharename in WizardAclSet, matching the names
  // under which the two calls are registered.
  std::string name = r.Get("shareName");
  std::optional<std::string> inner = nas.state.With([&](StateData& d) -> std::optional<std::string> {
    if (!Flag(d, "wizard_acl_api", true)) return std::nullopt;
    json* folder = ShownFolder(d, name);
    if (folder == nullptr) return Passed() + XmlText("result", "-1");
    std::string entries;
    // Shows the entries that AclGet shows, but as letters, with "2" for a user and "1" for a
    // group.
    for (const auto& [kind, entry] : Entries(*folder)) {
      const auto& [who, right] = entry;
      if (kind == "users" && who == "guest") continue;
      entries += XmlNode("ownUserandGroup", XmlText("groupList", "") + XmlText("name", who) +
                                                XmlText("preview", Letter(right)) +
                                                XmlText("groupOrUser", kind == "users" ? "2" : "1") +
                                                XmlText("action", Letter(right)) + XmlText("is_ldap", "0"));
    }
    std::string guest = Letter(RightOf(*folder, "users", "guest"));
    // The sticky element is the folder's "individual" flag, which AclSet writes and AclGet also
    // reports.
    std::string info = XmlText("owner", Text(*folder, "owner", "admin")) +
                       XmlText("sticky", folder->value("individual", false) ? "1" : "0") +
                       XmlNode("guest", XmlText("type", guest.empty() ? "I" : guest)) + entries +
                       XmlText("owner_merged_permission", "W");
    return Passed() + XmlNode("func", XmlText("name", "get_acl_control") + XmlNode("ownContent", XmlNode("acl_info", info)));
  });
  if (!inner) return Missing(c);
  XmlDoc(c, *inner);
}

// Removes the "del" and "empty" entries, sets the named ones, then applies
// guestselect: R or W give guest that right, I denies a guest that still has
// an entry.
void WizardAclSet(web::Context& c, FakeNas& nas, const CallRequest& r, const CallFault& f) {
  std::map<std::string, std::vector<std::string>> lists;
  std::string err;
  for (const char* prefix : {"rd_user", "rw_user", "no_user", "empty_user", "del_user", "rd_group", "rw_group",
                             "no_group", "empty_group", "del_group"}) {
    // Indexing the map creates the list before it is filled, so each prefix has a key when the
    // table below looks it up. All lists are read before the state is touched, so a malformed form
    // changes nothing.
    if (!r.Numbered(std::string(prefix) + "_len", prefix, lists[prefix], err)) {
      BadForm(c, err);
      return;
    }
  }
  std::string name = r.Get("sharename"), guest = r.Get("guestselect");
  std::optional<std::string> result = nas.state.With([&](StateData& d) -> std::optional<std::string> {
    if (!Flag(d, "wizard_acl_api", true)) return std::nullopt;
    if (f.Skip()) return Result(f, "0");
    json* folder = ShownFolder(d, name);
    if (folder == nullptr) return "-1";
    // The rows run from top to bottom with the removals first, so a name in both del_user and
    // rw_user ends with "RW".
    static const ListRight kLists[] = {{"empty_user", "users", ""},   {"del_user", "users", ""},
                                       {"empty_group", "groups", ""}, {"del_group", "groups", ""},
                                       {"rw_user", "users", "RW"},    {"rd_user", "users", "RO"},
                                       {"no_user", "users", "Deny"},  {"rw_group", "groups", "RW"},
                                       {"rd_group", "groups", "RO"},  {"no_group", "groups", "Deny"}};
    for (const auto& l : kLists) {
      for (const auto& n : lists[l.field]) {
        // Removal skips the check for known principals, so that an entry can still be cleared
        // after its user or group is gone.
        if (*l.right == '\0' || KnownPrincipal(d, l.kind, n)) SetRight(*folder, l.kind, n, l.right);
      }
    }
    if (guest == "R" || guest == "W") {
      SetRight(*folder, "users", "guest", RightOfLetter(guest));
    } else if (guest == "I" && !RightOf(*folder, "users", "guest").empty()) {
      // A guest with "RO" becomes "Deny". One without an entry gets none, and AclGet goes on
      // listing no guest.
      SetRight(*folder, "users", "guest", "Deny");
    }
    return "0";
  });
  if (!result) return Missing(c);
  XmlDoc(c, Passed() + XmlText("setting_result", *result));
}

}  // namespace

void RegisterShareRoutes(FakeNas& nas) {
  // The handlers work on this nas by reference, so it must outlive the engine they are installed
  // in; main declares it first for that order.
  auto h = [&nas](CallFn fn) { return Bind(nas, fn); };
  auto& priv = nas.calls[kPrivRequest];
  priv.push_back({"share_delete", [](const CallRequest& r) { return Is(r, "subfunc", "share") && r.Has("apply"); },
                  "share_list", false, h(ShareDelete)});
  priv.push_back({"share_detail", [](const CallRequest& r) { return Is(r, "subfunc", "share") && Is(r, "read", "2"); },
                  "sharename", false, h(ShareDetail)});
  // This test also accepts deletion and detail requests, since all three carry subfunc=share. The
  // narrower entries therefore stand before it, and a new one belongs there too.
  priv.push_back({"share_list", [](const CallRequest& r) { return Is(r, "subfunc", "share"); }, "", false,
                  h(ShareList)});

  auto& wizreq = nas.calls[kWizReq];
  // Makes a test for one action of the share_create wizard. The lambda keeps only the pointer,
  // which is sound for the string literals passed below.
  auto create = [](const char* action) {
    return [action](const CallRequest& r) { return Is(r, "wiz_func", "share_create") && Is(r, "action", action); };
  };
  wizreq.push_back({"share_exists", create("check_share"), "sname", false, h(ShareExists)});
  wizreq.push_back({"share_create_zenith", create("add_snapshot_share"), "share_name", false, h(ShareCreateZenith)});
  wizreq.push_back({"share_create_halos", create("add_share"), "share_name", false, h(ShareCreateHalos)});

  // The test accepts any request to this path, and VolumeCreate checks the JSON body itself.
  nas.calls[kVolumes].push_back({"volume_create", [](const CallRequest&) { return true; }, "", true, h(VolumeCreate)});

  auto& acl = nas.calls[kAccessControl];
  // Registered under share_name, though AclGet also takes the folder from target when share_name
  // is absent.
  acl.push_back({"acl_get", [](const CallRequest& r) { return Is(r, "func", "get_share_permission"); }, "share_name",
                 false, h(AclGet)});
  acl.push_back({"acl_set", [](const CallRequest& r) { return Is(r, "func", "set_access_control"); }, "target", false,
                 h(AclSet)});

  auto& wiz = nas.calls[kPrivWizard];
  wiz.push_back({"wizard_acl_get", [](const CallRequest& r) { return Is(r, "wiz_func", "get_acl_control"); },
                 "shareName", false, h(WizardAclGet)});
  wiz.push_back({"wizard_acl_set", [](const CallRequest& r) { return Is(r, "wiz_func", "share_access_control"); },
                 "sharename", false, h(WizardAclSet)});
}

}  // namespace fakenas
