// Decoding of the NAS replies and files behind the readers, and the JSON
// form of their answers.
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/jsonfields.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <fmt/format.h>

#include <set>

namespace nasstatus {

using nlohmann::ordered_json;

namespace {

// Leaves an optional member out altogether, so that a reader of the JSON sees it as absent and not
// as an empty text.
void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Keeps empty pieces, because ParseOptelCSV finds its columns by position: "a,,b" gives "a", ""
// and "b", and "a," gives "a" and "". The result has at least one piece, even for an empty text.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

ordered_json ToJSON(const Log& l) {
  // Room for its ten members up front: grown one by one, each of tens of
  // thousands of events would hold room for sixteen.
  ordered_json j = encoding::OrderedObject(10);
  // The order of these lines is the order in the answer, as ordered_json keeps insertion order. A
  // further member needs the room reserved above to grow with it.
  j["id"] = l.ID;
  j["severity"] = l.Severity;
  j["date"] = l.Date;
  j["time"] = l.Time;
  j["ip"] = l.IP;
  j["user"] = l.User;
  j["application"] = l.Application;
  j["category"] = l.Category;
  j["message"] = l.Message;
  j["client_app"] = l.ClientApp;
  return j;
}

// The name, the display name, the version and the enabled flag are written even when empty or
// false; the other members appear only when they hold text.
ordered_json ToJSON(const Bundlo& b) {
  ordered_json j;
  j["name"] = b.Name;
  j["display_name"] = b.DisplayName;
  j["version"] = b.Version;
  PutIfNotEmpty(j, "author", b.Author);
  PutIfNotEmpty(j, "install_date", b.InstallDate);
  PutIfNotEmpty(j, "install_path", b.InstallPath);
  j["enabled"] = b.Enabled;
  PutIfNotEmpty(j, "status", b.Status);
  PutIfNotEmpty(j, "build", b.Build);
  PutIfNotEmpty(j, "firmware_min", b.FirmwareMin);
  PutIfNotEmpty(j, "firmware_max", b.FirmwareMax);
  PutIfNotEmpty(j, "visible", b.Visible);
  PutIfNotEmpty(j, "dependency", b.Dependency);
  return j;
}

ordered_json ToJSON(const OptelLogResponse& r) {
  ordered_json j;
  j["optel_version"] = r.OptelVersion;
  j["optel_product"] = r.OptelProduct;
  j["total_logs"] = r.TotalLogs;
  j["start_time"] = r.StartTime;
  j["end_time"] = r.EndTime;
  // Without any counted content the member is left out, not written as an empty object.
  if (!r.ContentCounts.empty()) {
    // The map's keys are unique and sorted: each is appended as it comes.
    // (counts[k] would search the members one by one, which a log with tens
    // of thousands of different contents turns into seconds.)
    ordered_json counts = ordered_json::object();
    // ordered_json stores an object as a vector of pairs. Working on that vector skips the search
    // for an existing key, so uniqueness rests on the source map alone.
    auto& members = counts.get_ref<ordered_json::object_t&>();
    members.reserve(r.ContentCounts.size());
    for (const auto& [k, v] : r.ContentCounts) members.emplace_back(k, v);
    j["content_counts"] = std::move(counts);
  }
  PutIfNotEmpty(j, "message", r.Message);
  return j;
}

ordered_json ToJSON(const AvailableAppsResponse& r) {
  ordered_json services = ordered_json::array();
  for (const AppService& s : r.Services) {
    ordered_json j;
    j["id"] = s.ID;
    PutIfNotEmpty(j, "veltrakey", s.VeltraKey);
    PutIfNotEmpty(j, "url", s.URL);
    j["removed"] = s.Removed.Value();
    j["enabled"] = s.Enabled.Value();
    // A port of 0 and a port flag that is false are left out, so a client has to read their
    // absence as such. The other flags, such as enabled and installed, are written in both states.
    if (s.Port.Value() != 0) j["port"] = s.Port.Value();
    if (s.PortEnabled.Value()) j["port_enabled"] = true;
    if (s.SslPort.Value() != 0) j["ssl_port"] = s.SslPort.Value();
    if (s.SslEnabled.Value()) j["ssl_enabled"] = true;
    j["supported"] = s.Supported.Value();
    j["installed"] = s.Installed.Value();
    j["upgraded"] = s.Upgraded.Value();
    j["allowed"] = s.Allowed.Value();
    j["icon_show_up"] = s.IconShowUp.Value();
    services.push_back(std::move(j));
  }
  const AppModel& m = r.Model;
  const AppFirmware& f = r.Firmware;
  // nlohmann makes an object of a braced list only when every element is a pair that begins with a
  // text. One entry of another shape would turn the whole level into an array.
  return {{"model",
           {{"model_name", m.ModelName},
            {"internal_model_name", m.InternalModelName},
            {"platform", m.Platform},
            {"platform_ex", m.PlatformEx},
            {"display_model_name", m.DisplayModelName},
            {"sas_model", m.SasModel.Value()},
            {"storage_v2", m.StorageV2.Value()},
            {"encryptfs_supported", m.EncryptfsSupported.Value()},
            {"is_zfs", m.IsZfs.Value()}}},
          {"firmware",
           {{"name", f.Name},
            {"version", f.Version},
            {"number", f.Number},
            {"build", f.Build},
            {"patch", f.Patch},
            {"build_time", f.BuildTime}}},
          {"services", services}};
}

// Sums up the CSV in one pass: rows, the times of the first and last row, and how often each
// content occurs. For example, rows with the contents "up", "up" and "" give TotalLogs 3 and
// ContentCounts with "up" at 2. The given start and end are used only when no row was counted.
OptelLogResponse ParseOptelCSV(const std::string& text, Time start, Time end) {
  auto log = tlog::With("module", "nasstatus");
  OptelLogResponse r;
  // An empty body gives the record as constructed, without times or message.
  if (text.empty()) return r;
  std::vector<std::string> lines = SplitAll(nas::TrimSpace(text), '\n');
  bool found_first = false;
  std::string first_time, last_time;
  std::set<std::string> contents;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = nas::TrimSpace(lines[i]);
    if (line.empty()) continue;
    std::vector<std::string> fields = SplitAll(line, ',');
    // Shows the heading and at most the two lines after it. The level is tested first so that the
    // fields are not joined for nothing.
    if (i <= 2 && tlog::Enabled(tlog::Level::Debug)) {
      log.With("line_num", std::to_string(i))
          .With("field_count", std::to_string(fields.size()))
          .With("fields", fmt::format("[{}]", fmt::join(fields, " ")))
          .Debug("OPTEL CSV line structure");
    }
    // The heading is skipped by its position and not by its words. The text was trimmed as a whole
    // before the split, so a blank line cannot take its place.
    if (i == 0) continue;
    // Time is the fourth column and content the ninth. A row with four to eight columns therefore
    // moves the time range but is not counted.
    if (fields.size() > 3) {
      std::string t = nas::TrimSpace(fields[3]);
      // First and last go by the order in the file; the times are texts and are not compared to
      // find the earliest or latest.
      if (!found_first) first_time = t;
      found_first = true;
      last_time = t;
    }
    if (fields.size() > 8) {
      ++r.TotalLogs;
      std::string content = nas::TrimSpace(fields[8]);
      // A row without content still counts in TotalLogs, so the counts can add up to less than the
      // total.
      if (!content.empty()) {
        ++r.ContentCounts[content];
        contents.insert(content);
      }
    }
  }
  // With nothing counted, the answer repeats the requested range in local time. Otherwise it shows
  // the times just as the log wrote them.
  if (r.TotalLogs == 0) {
    r.StartTime = internal::FormatLocalSeconds(start);
    r.EndTime = internal::FormatLocalSeconds(end);
    r.Message = "No logs found in the specified time range for this NAS. Please try a different time range.";
  } else {
    r.StartTime = first_time;
    r.EndTime = last_time;
    // Also the case for a single row, where both texts come from the same field.
    if (first_time == last_time) {
      r.Message = fmt::format("Found {} log(s) at {}", r.TotalLogs, first_time);
    } else {
      r.Message = fmt::format("Found {} log(s). The first log happens at {} and the last log at {}", r.TotalLogs,
                              first_time, last_time);
    }
  }
  if (tlog::Enabled(tlog::Level::Debug)) {
    log.With("total_logs", std::to_string(r.TotalLogs))
        .With("unique_contents", std::to_string(contents.size()))
        .With("start_time", r.StartTime)
        .With("end_time", r.EndTime)
        .Debug("OPTEL CSV parsing completed");
  }
  return r;
}

namespace internal {

namespace {

using mcpmodels::JArray;
using mcpmodels::JBool;
using mcpmodels::JInt;
using mcpmodels::JObject;
using mcpmodels::JStr;
using mcpmodels::JStrings;
using mcpmodels::RequireObject;
using mcpmodels::WrongKind;

// The way back from the bits that Readers::ListLogs sends as its mask. An event carries one level,
// so a value such as 3 is not split into two names but gives "level-3".
std::string Severity(int64_t level) {
  switch (level) {
    case 1:
      return "info";
    case 2:
      return "warning";
    case 4:
      return "error";
    default:
      return fmt::format("level-{}", level);
  }
}

// Decodes one element of "data". LogEvents uses it during parsing and DecodeLogs uses it for a
// reply that was not streamed, so both ways give the same records and the same errors.
Log DecodeLog(const nlohmann::json& raw) {
  if (!raw.is_object()) WrongKind("data", raw, "object");
  Log l;
  l.ID = JInt(raw, "id");
  l.Severity = Severity(JInt(raw, "level"));
  l.Date = JStr(raw, "date");
  l.Time = JStr(raw, "time");
  l.IP = JStr(raw, "ip");
  l.User = JStr(raw, "user");
  l.Application = JStr(raw, "application");
  l.Category = JStr(raw, "category");
  l.Message = JStr(raw, "message");
  l.ClientApp = JStr(raw, "client_app");
  // Members that do not reach the answer are still checked for their kind,
  // as a typed decoder would.
  for (const char* k : {"mac", "computer", "application_id", "category_id", "message_id", "extra_data", "client_id",
                        "client_agent"}) {
    JStr(raw, k);
  }
  JInt(raw, "count");
  JInt(raw, "flag");
  return l;
}

}  // namespace

// The name has to be the member that DecodeLogs reads when nothing was streamed.
LogEvents::LogEvents() : StreamedRecords("data", DecodeLog) {}

// Joins the records with the reply's remaining members. A null reply gives an empty response and
// no error; events may be null.
ListLogResponse DecodeLogs(const nlohmann::json& j, LogEvents* events) {
  RequireObject(j);
  ListLogResponse r;
  if (j.is_null()) return r;
  // When the records were streamed they are taken over from events, and "data" in the tree is not
  // consulted.
  if (events != nullptr && events->Streamed()) {
    r.Data = events->Take();
  } else {
    for (const auto& raw : JArray(j, "data")) r.Data.push_back(DecodeLog(raw));
  }
  r.Total = JInt(j, "total");
  const auto& sev = JObject(j, "severity");
  r.SeverityInfo = JInt(sev, "info");
  r.SeverityWarn = JInt(sev, "warn");
  r.SeverityError = JInt(sev, "error");
  r.Latest = JInt(j, "latest");
  r.Change = JInt(j, "change");
  r.Online = JBool(j, "online");
  r.ErrorCode = JInt(j, "error_code");
  r.ErrorMessage = JStr(j, "error_message");
  return r;
}

// Reads the cluster state from "single" and its nodes from the list inside that. A member of the
// wrong kind raises DecodeFailure, which Readers::GetHAStatus turns into an MCP error. A null
// reply gives the default record.
HAStatusResponse DecodeHAStatus(const nlohmann::json& j) {
  RequireObject(j);
  HAStatusResponse r;
  if (j.is_null()) return r;
  r.Collection = JStr(j, "collection");
  r.ErrorCode = JInt(j, "error_code");
  r.ErrorMessage = JStr(j, "error_message");
  const auto& s = JObject(j, "single");
  HACluster& c = r.Single;
  c.CurrentStage = JStr(s, "current_stage");
  c.CurrentStep = JStr(s, "current_step");
  c.Force = JBool(s, "force");
  c.IsAPISyncing = JBool(s, "is_api_syncing");
  c.IsCluster = JBool(s, "is_cluster");
  for (const auto& n : JArray(s, "nodes")) {
    if (!n.is_object()) WrongKind("nodes", n, "object");
    HANode node;
    node.AliasName = JStr(n, "alias_name");
    node.Alive = JBool(n, "alive");
    node.AsRole = JStr(n, "as_role");
    node.Connected = JBool(n, "connected");
    node.Controllable = JBool(n, "controllable");
    node.Hostname = JStr(n, "hostname");
    node.ID = JStr(n, "id");
    node.InternalIPs = JStrings(n, "internal_ips");
    node.IP = JStr(n, "ip");
    node.IsLeader = JBool(n, "is_leader");
    node.Local = JBool(n, "local");
    node.ManagementIP = JStr(n, "management_ip");
    node.MgmtConnected = JBool(n, "mgmt_connected");
    node.Order = JInt(n, "order");
    node.Rebooting = JBool(n, "rebooting");
    node.Role = JStr(n, "role");
    // This key is in camel case, unlike its neighbours, and has to match the reply letter by
    // letter.
    node.ShuttingDown = JBool(n, "shuttingDown");
    node.SmbInstance = JStr(n, "smb_instance");
    node.Suid = JStr(n, "suid");
    c.Nodes.push_back(std::move(node));
  }
  c.Progress = JInt(s, "progress");
  c.Reason = JStr(s, "reason");
  c.RecoverState = JStr(s, "recover_state");
  c.Stages = JStrings(s, "stages");
  c.Status = JStr(s, "status");
  c.Steps = JStrings(s, "steps");
  return r;
}

std::vector<Bundlo> ParseBundloConf(std::istream& in, std::string* read_error) {
  // Longer lines than this are a broken file, not a package description.
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<Bundlo> out;
  std::optional<Bundlo> current;
  std::string raw;
  while (std::getline(in, raw)) {
    // A line of 65536 bytes still passes. One byte more drops the packages already read as well,
    // so the caller gets an error and no partial list.
    if (raw.size() > kMaxLine) {
      if (read_error) *read_error = "line too long";
      return {};
    }
    std::string line = nas::TrimSpace(raw);
    if (line.empty() || line.rfind("//", 0) == 0 || line.rfind("#", 0) == 0) continue;
    // The length makes sure that substr below has both brackets to cut off. Blanks inside the
    // brackets stay part of the name.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      if (current) out.push_back(std::move(*current));
      current = Bundlo{};
      current->Name = line.substr(1, line.size() - 2);
      continue;
    }
    // Settings ahead of the first heading belong to no package and are dropped.
    if (!current) continue;
    // Split at the first equals sign only, so "Dependency = A>=1" gives the key Dependency and the
    // value "A>=1".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = nas::TrimSpace(line.substr(0, eq));
    std::string value = nas::TrimSpace(line.substr(eq + 1));
    Bundlo& b = *current;
    // Keys are matched with their exact case. Unknown ones are ignored, and a key that occurs
    // twice in a section keeps its last value.
    if (key == "Display_Name") {
      b.DisplayName = value;
    } else if (key == "Version") {
      b.Version = value;
    } else if (key == "Author") {
      b.Author = value;
    } else if (key == "Date") {
      b.InstallDate = value;
    } else if (key == "Install_Path") {
      b.InstallPath = value;
    } else if (key == "Enable") {
      std::string up = value;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Only the word TRUE counts, in any case: "True" enables the package, while "1" or "yes"
      // does not.
      b.Enabled = up == "TRUE";
    } else if (key == "Status") {
      b.Status = value;
    } else if (key == "Build") {
      b.Build = value;
    } else if (key == "FW_Ver_Min") {
      b.FirmwareMin = value;
    } else if (key == "FW_Ver_Max") {
      b.FirmwareMax = value;
    } else if (key == "Visible") {
      b.Visible = value;
    } else if (key == "Dependency") {
      b.Dependency = value;
    }
  }
  // The ordinary end of the file sets the eof and fail bits but not bad, so only a real read error
  // throws the list away.
  if (in.bad()) {
    if (read_error) *read_error = "read failed";
    return {};
  }
  // No heading follows the last section, so it is stored here; without this line the last package
  // would be lost.
  if (current) out.push_back(std::move(*current));
  return out;
}

// Copies the model, the firmware and the services out of the XML tree. pugixml gives an empty node
// for a missing child, so a reply without one of these parts needs no test of its own here.
AvailableAppsResponse ParseAvailableApps(pugi::xml_node root) {
  AvailableAppsResponse r;
  pugi::xml_node m = root.child("model");
  r.Model.ModelName = ChildText(m, "modelName");
  r.Model.InternalModelName = ChildText(m, "internalModelName");
  r.Model.Platform = ChildText(m, "platform");
  r.Model.PlatformEx = ChildText(m, "platform_ex");
  r.Model.DisplayModelName = ChildText(m, "displayModelName");
  r.Model.SasModel = ChildBool(m, "sas_model");
  r.Model.StorageV2 = ChildBool(m, "storage_v2");
  r.Model.EncryptfsSupported = ChildBool(m, "encryptfsSupported");
  r.Model.IsZfs = ChildBool(m, "is_zfs");
  pugi::xml_node f = root.child("firmware");
  // Filled by position with six texts of the same type: a changed order would still compile and
  // put values into the wrong fields.
  r.Firmware = AppFirmware{ChildText(f, "name"),  ChildText(f, "version"), ChildText(f, "number"),
                           ChildText(f, "build"), ChildText(f, "patch"),   ChildText(f, "buildTime")};
  // The element name is compared letter by letter. A reply without an element of exactly this name
  // gives an empty list of services and no error.
  for (pugi::xml_node s : root.child("serivceList").children("service")) {
    AppService a;
    a.ID = ChildText(s, "id");
    a.VeltraKey = ChildText(s, "veltraKey");
    a.URL = ChildText(s, "url");
    a.Removed = ChildBool(s, "removed");
    a.Enabled = ChildBool(s, "enabled");
    a.Port = ChildInt(s, "port");
    a.PortEnabled = ChildBool(s, "portEnabled");
    a.SslPort = ChildInt(s, "sslPort");
    a.SslEnabled = ChildBool(s, "sslEnabled");
    a.Supported = ChildBool(s, "supported");
    a.Installed = ChildBool(s, "installed");
    a.Upgraded = ChildBool(s, "upgraded");
    a.Allowed = ChildBool(s, "allowed");
    a.IconShowUp = ChildBool(s, "iconShowUp");
    r.Services.push_back(std::move(a));
  }
  return r;
}

}  // namespace internal

}  // namespace nasstatus
