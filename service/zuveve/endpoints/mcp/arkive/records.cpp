// Decoding of the file manager's replies and the JSON forms of the answers.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/arkive/internal.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/jsonfields.h"

#include <fmt/format.h>

#include <algorithm>

namespace arkive {

using nlohmann::ordered_json;

namespace internal {

namespace {

using mcpmodels::JAnyBool;
using mcpmodels::JAnyInt;
using mcpmodels::JArray;
using mcpmodels::JInt;
using mcpmodels::JKind;
using mcpmodels::JStr;
using mcpmodels::JsonKinds;
using mcpmodels::RequireObject;
using mcpmodels::WrongKind;

// Every member of a directory entry; the answer uses a few of them, the
// others still have to be of their kind.
const JsonKinds& FileKinds() {
  // A local static is built on the first call, and C++ makes that initialisation thread-safe, so
  // later entries reuse one table. Kinds differ in strictness: kInt refuses a text, so
  // "projection_type":"1" fails the reply although no record keeps it, while a kAnyInt such as
  // filesize accepts "12 KB" and gives 12.
  static const JsonKinds kinds = {
      {"filename", JKind::kText},       {"isfolder", JKind::kAnyBool},         {"filesize", JKind::kAnyInt},
      {"filepath", JKind::kText},       {"group", JKind::kText},               {"owner", JKind::kText},
      {"iscommpressed", JKind::kAnyBool}, {"privilege", JKind::kText},         {"privilege_ex", JKind::kInt},
      {"filetype", JKind::kInt},        {"mt", JKind::kText},                  {"epochmt", JKind::kInt},
      {"exist", JKind::kAnyBool},       {"mp4_240", JKind::kAnyBool},          {"mp4_360", JKind::kAnyBool},
      {"mp4_720", JKind::kAnyBool},     {"mp4_480", JKind::kAnyBool},          {"mp4_1080", JKind::kAnyBool},
      {"mp4_org", JKind::kAnyBool},     {"mp3", JKind::kAnyBool},              {"trans", JKind::kAnyBool},
      {"play", JKind::kAnyBool},        {"subtitle", JKind::kAnyBool},         {"randno", JKind::kText},
      {"sticky_bit", JKind::kAnyBool},  {"encrypt_folder", JKind::kAnyBool},   {"projection_type", JKind::kInt},
      {"rf_team_priviege", JKind::kAnyBool}, {"is_cached", JKind::kAnyBool},   {"cache_upload_progress", JKind::kInt},
      {"is_h265", JKind::kAnyBool},     {"is_link", JKind::kAnyBool},          {"has_thumbnail", JKind::kAnyBool},
  };
  return kinds;
}

// Strictness is set per member: volume_id is kAnyInt, so "1" is read as 1, while pool_id is kInt,
// so "1" there fails the whole root listing.
const JsonKinds& RootItemKinds() {
  static const JsonKinds kinds = {
      {"text", JKind::kText},           {"id", JKind::kText},                  {"no_setup", JKind::kAnyInt},
      {"enc", JKind::kAnyInt},          {"lock", JKind::kAnyInt},              {"tidelock_dst", JKind::kAnyInt},
      {"cls", JKind::kText},            {"noSupportACL", JKind::kAnyInt},      {"recycle_bin", JKind::kAnyBool},
      {"recycle_folder", JKind::kText}, {"iconCls", JKind::kText},             {"volume_id", JKind::kAnyInt},
      {"volume_name", JKind::kText},    {"volume_status", JKind::kAnyInt},     {"volume_avail", JKind::kAnyBool},
      {"volume_encrypt", JKind::kAnyBool}, {"volume_lock", JKind::kAnyBool},   {"raid_level", JKind::kAnyInt},
      {"raid_disk_cnt", JKind::kAnyInt}, {"pool_id", JKind::kInt},             {"pool_name", JKind::kText},
      {"pool_status", JKind::kInt},     {"max_item_limit", JKind::kAnyInt},    {"real_total", JKind::kAnyInt},
      {"veltra_type", JKind::kAnyInt},
  };
  return kinds;
}

// These are the members beside the entries. "datas" is left out because DecodeDatas or the
// streamed records check it, and a member missing from the table, such as "status", passes
// unchecked. The three counts are strict here: "total":"1" is refused.
const JsonKinds& ListKinds() {
  static const JsonKinds kinds = {
      {"medialib", JKind::kAnyBool},    {"total", JKind::kInt},                {"max_item_limit", JKind::kInt},
      {"real_total", JKind::kInt},      {"exceed_max", JKind::kAnyBool},       {"acl", JKind::kAnyBool},
      {"is_acl_enable", JKind::kAnyBool}, {"is_winacl_support", JKind::kAnyBool}, {"is_winacl_enable", JKind::kAnyBool},
      {"rtt_support", JKind::kAnyBool},
  };
  return kinds;
}

// An element of a list of records: an object, or null for an empty one.
void RequireElement(const std::string& list, const nlohmann::json& e) {
  // Null passes so that the callers can keep a default record in its place. The list name serves
  // as the field name in the failure text, as in "cannot unmarshal number into field datas of type
  // object".
  if (!e.is_null() && !e.is_object()) WrongKind(list, e, "object");
}

// Both ways of reading a listing end here: DecodeDatas calls it for a parsed list and
// ListingEntries hands it to the streaming reader, so a change applies to both. A null entry gives
// a default File instead of being skipped, which keeps the number and order of entries.
File DecodeFile(const nlohmann::json& e) {
  RequireElement("datas", e);
  File f;
  if (e.is_null()) return f;
  // The check covers members that are not copied below too, so one of the wrong kind still fails
  // the reply.
  FileKinds().Check(e);
  f.Filename = JStr(e, "filename");
  f.Isfolder = JAnyBool(e, "isfolder");
  f.Filesize = JAnyInt(e, "filesize");
  f.Filepath = JStr(e, "filepath");
  f.Group = JStr(e, "group");
  f.Owner = JStr(e, "owner");
  f.Privilege = JStr(e, "privilege");
  f.Epochmt = JInt(e, "epochmt");
  f.Exist = JAnyBool(e, "exist");
  f.IsLink = JAnyBool(e, "is_link");
  return f;
}

// The list under "datas": nullopt when absent or null.
std::optional<std::vector<File>> DecodeDatas(const nlohmann::json& j) {
  auto it = j.find("datas");
  // Unset and empty are kept apart up to the answer: no list is written as null, an empty one as
  // [].
  if (it == j.end() || it->is_null()) return std::nullopt;
  std::vector<File> out;
  // JArray throws when "datas" is not a list. That has to happen before the loop, since iterating
  // a JSON object would visit its member values as if they were entries.
  out.reserve(JArray(j, "datas").size());
  for (const auto& e : *it) out.push_back(DecodeFile(e));
  return out;
}

// The order of the tests decides: an entry flagged as both folder and link is a "folder".
const char* FileType(const File& f) {
  if (f.Isfolder.Value()) return "folder";
  if (f.IsLink.Value()) return "link";
  return "file";
}

// A code without a word here is written as its decimal digits, so 99 becomes "99" and the caller
// still sees which code came.
std::string TaskType(int64_t type) {
  switch (type) {
    case 10:
      return "copy and move";
    case 11:
      return "copy";
    case 12:
      return "move";
    case 13:
      return "delete";
    default:
      return std::to_string(type);
  }
}

}  // namespace

// Binding the reader to "datas" and DecodeFile gives streamed entries the same checks and failure
// texts as those read by DecodeDatas.
ListingEntries::ListingEntries() : StreamedRecords("datas", DecodeFile) {}

// Turns a get_list reply into a record. A JSON null leaves the record at its defaults with Datas
// unset, and any other value that is not an object throws. The entries pointer may be null, which
// means the list is looked up in j.
ListFilesResponse DecodeListFiles(const nlohmann::json& j, ListingEntries* entries) {
  RequireObject(j);
  ListFilesResponse r;
  if (j.is_null()) return r;
  // The list's own members come before the entries, so a reply with both a bad total and a bad
  // entry fails with the total's message. Moving this below the entries would change which failure
  // callers see.
  ListKinds().Check(j);
  r.Total = JInt(j, "total");
  r.MaxItemLimit = JInt(j, "max_item_limit");
  r.RealTotal = JInt(j, "real_total");
  r.IsAclEnable = JAnyBool(j, "is_acl_enable");
  r.IsWinaclSupport = JAnyBool(j, "is_winacl_support");
  r.IsWinaclEnable = JAnyBool(j, "is_winacl_enable");
  // Streamed entries are taken from the reader and j is not searched for them. If nothing was
  // streamed, even with a reader given, the list comes from j.
  if (entries != nullptr && entries->Streamed()) {
    r.Datas = entries->Take();
  } else {
    r.Datas = DecodeDatas(j);
  }
  return r;
}

// The root reply is a bare array, so the object check used by the other decoders does not fit.
// Null leaves RootItems unset and Total 0, [] gives an empty list, and an object throws.
ListRootResponse DecodeListRoot(const nlohmann::json& j) {
  ListRootResponse r;
  if (j.is_null()) return r;
  if (!j.is_array()) throw DecodeFailure(fmt::format("json: cannot unmarshal {} into a list of root items", j.type_name()));
  std::vector<RootItem> items;
  for (const auto& e : j) {
    RequireElement("root items", e);
    // A null element stays in the list as a default item and is counted in Total.
    RootItem item;
    if (!e.is_null()) {
      RootItemKinds().Check(e);
      item.Text = JStr(e, "text");
      item.ID = JStr(e, "id");
      item.VolumeName = JStr(e, "volume_name");
      item.VolumeID = JAnyInt(e, "volume_id");
      item.VolumeAvail = JAnyBool(e, "volume_avail");
      item.RecycleBin = JAnyBool(e, "recycle_bin");
    }
    items.push_back(std::move(item));
  }
  // The reply carries no total of its own, so it is counted here. The size has to be read before
  // the next line moves the vector away.
  r.Total = static_cast<int64_t>(items.size());
  r.RootItems = std::move(items);
  return r;
}

// Takes the entries alone; the reply's "status" and "total" are neither read nor checked. A null
// reply and one without "datas" both leave Data unset.
SearchResponse DecodeSearch(const nlohmann::json& j) {
  RequireObject(j);
  SearchResponse r;
  if (!j.is_null()) r.Data = DecodeDatas(j);
  return r;
}

// No table of kinds is consulted here, so a member that is not read below cannot fail the reply. A
// null reply gives the default record.
Search6StartResponse DecodeSearch6Start(const nlohmann::json& j) {
  RequireObject(j);
  Search6StartResponse r;
  if (j.is_null()) return r;
  for (const auto& c : JArray(j, "cluster")) {
    RequireElement("cluster", c);
    Search6StartResponse::Cluster cl;
    if (!c.is_null()) {
      cl.Value = JStr(c, "value");
      cl.Count = JInt(c, "count");
    }
    // Null clusters are added with default values, keeping the reply's order and number.
    r.Clusters.push_back(std::move(cl));
  }
  r.UUID = JStr(j, "uuid");
  r.Total = JInt(j, "total");
  r.ErrorCode = JInt(j, "error_code");
  r.ErrorMessage = JStr(j, "error_message");
  r.Version = JStr(j, "version");
  r.Build = JStr(j, "build");
  r.Status = JInt(j, "status");
  r.Success = JStr(j, "success");
  return r;
}

// Copies the three members without judging them; what a given status means is left to the caller.
// "success" is read as a text, not as a flag.
StatusReply DecodeStatus(const nlohmann::json& j) {
  RequireObject(j);
  StatusReply r;
  if (j.is_null()) return r;
  r.Status = JInt(j, "status");
  r.Pid = JInt(j, "pid");
  r.Success = JStr(j, "success");
  return r;
}

// Gives the tasks in the reply's order, with a default Task for a null element. A null reply gives
// an empty vector, so unlike a listing it cannot be told from a reply with an empty list.
std::vector<Task> DecodeTasks(const nlohmann::json& j) {
  RequireObject(j);
  std::vector<Task> out;
  if (j.is_null()) return out;
  // The value is dropped; the call is there for its kind check, so that a total of the wrong kind
  // fails the reply.
  JInt(j, "total");
  for (const auto& e : JArray(j, "datas")) {
    RequireElement("datas", e);
    Task t;
    if (!e.is_null()) {
      t.Pid = JInt(e, "pid");
      t.Type = JInt(e, "type");
      t.From = JStr(e, "from");
      t.To = JStr(e, "to");
      // Sizes, counts and the percentage are texts in this reply and are kept as such:
      // "tsize":"10" is accepted, while "tsize":10 throws.
      t.Tsize = JStr(e, "tsize");
      t.Tnum = JStr(e, "tnum");
      t.Csize = JStr(e, "csize");
      t.Cnum = JStr(e, "cnum");
      t.Filename = JStr(e, "filename");
      t.Filepath = JStr(e, "filepath");
      t.RestSec = JInt(e, "rest_sec");
      t.Copying = JInt(e, "copying");
      t.Percent = JStr(e, "percent");
      t.User = JStr(e, "user");
      t.StartTime = JInt(e, "start_time");
      t.EndTime = JInt(e, "end_time");
      t.NowTime = JInt(e, "now_time");
      t.ErrCode = JInt(e, "err_code");
      t.Speed = JInt(e, "speed");
      t.AverageSpeed = JInt(e, "average_speed");
      t.RetryTimes = JInt(e, "retry_times");
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Normalises by text alone, without looking at the file system, and the result starts with "/"
// even for a relative input. For "/Public/x/../y" it keeps Public and x, drops x at "..", then
// keeps y, giving "/Public/y". A ".." with nothing left to drop is ignored, so the result cannot
// climb above the root.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    // Without a further slash, find gives npos, and the min turns that into the path's end.
    // Otherwise slash + 1 would wrap to 0 and the loop would start over for ever. With it, the
    // last element moves pos to size + 1, which ends the loop.
    size_t slash = std::min(path.find('/', pos), path.size());
    std::string_view elem = path.substr(pos, slash - pos);
    if (elem == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!elem.empty() && elem != ".") {
      kept.push_back(elem);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view e : kept) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

// The result owns the zone function and can outlive this call. The function gives seconds east of
// UTC, so 7200 is written as +02:00; an empty one selects the local zone.
TimeText MakeTimeText(std::function<int(Time)> zone_offset) {
  return [zone_offset = std::move(zone_offset)](int64_t unix_seconds) {
    if (!zone_offset) return encoding::FormatRFC3339Unix(unix_seconds);
    // A zone given as a function of a time point is asked at the nearest
    // instant one holds.
    constexpr int64_t kLimit = 9'000'000'000;
    // A 64-bit count of nanoseconds ends near 9.22e9 seconds, so the limit stays just inside it.
    // The clamp touches the zone lookup alone: for 10413792000 the zone is asked at 9000000000,
    // yet the text still says 2300-01-01.
    return encoding::FormatRFC3339Unix(unix_seconds,
                                       zone_offset(Time{std::chrono::seconds(std::clamp(unix_seconds, -kLimit, kLimit))}));
  };
}

}  // namespace internal

namespace {

using internal::FileType;
using internal::TaskType;

// Shared by the directory listing and the search; the function pointer picks the layout of an
// entry.
ordered_json Entries(const std::optional<std::vector<File>>& list, ordered_json (*one)(const File&, const TimeText&),
                     const TimeText& t) {
  if (!list) return nullptr;
  // Starting from an explicit array matters for an empty list: a default JSON value is null and
  // would be written as null instead of [].
  ordered_json out = ordered_json::array();
  for (const File& f : *list) out.push_back(one(f, t));
  return out;
}

// Members are written in the order they are assigned, and the tests compare the text exactly, so
// reordering these lines changes the output.
ordered_json FileJSON(const File& f, const TimeText& t) {
  ordered_json j;
  j["filename"] = f.Filename;
  j["mtime"] = t(f.Epochmt);
  j["type"] = FileType(f);
  j["filesize"] = f.Filesize.Value();
  j["owner"] = f.Owner;
  j["group"] = f.Group;
  j["privilege"] = f.Privilege;
  j["exist"] = f.Exist.Value();
  return j;
}

ordered_json SearchFileJSON(const File& f, const TimeText& t) {
  ordered_json j;
  // Hits can come from different folders, so the full path is written under "filename" when the
  // reply has one. Otherwise the bare name is used.
  j["filename"] = f.Filepath.empty() ? f.Filename : f.Filepath;
  j["filesize"] = f.Filesize.Value();
  j["mtime"] = t(f.Epochmt);
  j["type"] = FileType(f);
  j["owner"] = f.Owner;
  j["group"] = f.Group;
  j["privilege"] = f.Privilege;
  return j;
}

}  // namespace

ordered_json ToJSON(const ListFilesResponse& r, const TimeText& t) {
  ordered_json j = encoding::OrderedObject(5);  // the entry list is never copied
  j["data"] = Entries(r.Datas, FileJSON, t);
  // The written total is the reply's real_total, not its "total": with "total":1 and
  // "real_total":42 the answer says 42.
  j["total"] = r.RealTotal;
  j["is_acl_enable"] = r.IsAclEnable.Value();
  j["is_winacl_support"] = r.IsWinaclSupport.Value();
  j["is_winacl_enable"] = r.IsWinaclEnable.Value();
  return j;
}

ordered_json ToJSON(const ListRootResponse& r) {
  // Stays null when the reply had no list, and becomes an array, perhaps an empty one, when it
  // had.
  ordered_json data = nullptr;
  if (r.RootItems) {
    data = ordered_json::array();
    for (const RootItem& i : *r.RootItems) {
      ordered_json j;
      j["name"] = i.Text;
      j["path"] = i.ID;
      j["volume_name"] = i.VolumeName;
      j["volume_id"] = i.VolumeID.Value();
      j["volume_avail"] = i.VolumeAvail.Value();
      j["recycle_bin"] = i.RecycleBin.Value();
      data.push_back(std::move(j));
    }
  }
  ordered_json j = encoding::OrderedObject(2);
  // Moved, so the finished tree of items is not copied into the answer.
  j["data"] = std::move(data);
  j["total"] = r.Total;
  return j;
}

ordered_json ToJSON(const SearchResponse& r, const TimeText& t) {
  ordered_json j;
  j["data"] = Entries(r.Data, SearchFileJSON, t);
  return j;
}

// Writes the type as a word and the three times through t; the remaining members go out as they
// were decoded, texts staying texts.
ordered_json ToJSON(const Task& task, const TimeText& t) {
  ordered_json j;
  j["type"] = TaskType(task.Type);
  j["start_time"] = t(task.StartTime);
  j["end_time"] = t(task.EndTime);
  j["now_time"] = t(task.NowTime);
  j["pid"] = task.Pid;
  j["from"] = task.From;
  j["to"] = task.To;
  j["tsize"] = task.Tsize;
  j["tnum"] = task.Tnum;
  j["csize"] = task.Csize;
  j["cnum"] = task.Cnum;
  j["filename"] = task.Filename;
  j["filepath"] = task.Filepath;
  j["rest_sec"] = task.RestSec;
  j["copying"] = task.Copying;
  j["percent"] = task.Percent;
  j["user"] = task.User;
  j["err_code"] = task.ErrCode;
  j["speed"] = task.Speed;
  j["average_speed"] = task.AverageSpeed;
  j["retry_times"] = task.RetryTimes;
  return j;
}

}  // namespace arkive
