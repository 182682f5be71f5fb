// Pieces of the status provider shared by its files and tested on their own:
// tool-argument readers, local date parsing, XML and JSON record decoding.
#pragma once

#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/streamed.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/toolargs.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/xmlread.h"
#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
#include "service/zuveve/nasservice/request.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nasstatus::internal {

// ---- Tool arguments and XML fields (shared with the other providers)

using mcpmodels::ChildBool;
using mcpmodels::ChildFloat;
using mcpmodels::ChildInt;
using mcpmodels::ChildText;
using mcpmodels::DecodeFailure;
using mcpmodels::NumberArg;
using mcpmodels::StringsArg;
using mcpmodels::Text;
using mcpmodels::TextArg;
using mcpmodels::WholeArg;

// Whole minutes of a positive number, truncated and saturated.
int64_t WholeMinutes(double minutes);

// ---- Local dates

struct ParsedTime {
  Time time{};
  std::string error;  // "" on success; else the parser's text
};
// Parses "YYYY-MM-DD hh:mm" (layout kMinuteLayout) or "YYYY-MM-DD"
// (kDateLayout) in the local zone: four-digit year, two-digit month, day
// and minute, one- or two-digit hour, nothing after. Errors read like
// `parsing time "2025-13-01": month out of range`.
inline constexpr std::string_view kMinuteLayout = "2006-01-02 15:04";
inline constexpr std::string_view kDateLayout = "2006-01-02";
ParsedTime ParseLocal(std::string_view layout, std::string_view value);
// Local time as "YYYY-MM-DD hh:mm" / "YYYY-MM-DD hh:mm:ss".
std::string FormatLocalMinute(Time t);
std::string FormatLocalSeconds(Time t);
// 23:59:59 local time of the local day that holds t.
Time LocalEndOfDay(Time t);
// The same local clock time `days` calendar days later (negative: earlier).
Time AddLocalDays(Time t, int days);

// ---- Decoding NAS replies

// The VeltraDocRoot of an accepted XML reply: the root of an empty document
// when the reply is not XML (the record stays empty). DecodeFailure when
// the document is not a VeltraDocRoot document.
struct XmlReply {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node root;
};
XmlReply ReadXml(const nasservice::NasReply& reply);

// "integer" of the system-information rules: base-10, 0 when the text does
// not parse or is out of range.
int64_t AtoiOrZero(std::string_view s);

// System information from the two management replies (monitor_root empty
// when that request failed). DecodeFailure when the nested document does
// not decode ("failed to parse root XML content: failed to parse raw XML: ...").
SystemInfoResponse BuildSystemInfo(pugi::xml_node sysinfo_root, pugi::xml_node monitor_root);

// The package file.
std::vector<Bundlo> ParseBundloConf(std::istream& in, std::string* read_error);

// The application list reply (DecodeFailure on an AnyBool text other than
// its eight words).
AvailableAppsResponse ParseAvailableApps(pugi::xml_node root);

// The events ("data") of a log listing, decoded one at a time while the
// reply is parsed (hand Stream() to the request): tens of thousands of
// events are never held as one JSON tree. The first event that does not
// decode ends the decoding; DecodeLogs raises its failure where it meets
// the events, as it does for a reply decoded whole.
class LogEvents : public mcpmodels::StreamedRecords<Log> {
 public:
  LogEvents();
};

// JSON records; DecodeFailure when a member has the wrong JSON kind.
// `events`: the listing's events came through it (when the reply had them
// as a list); `j` is the rest of the reply.
ListLogResponse DecodeLogs(const nlohmann::json& j, LogEvents* events = nullptr);
HAStatusResponse DecodeHAStatus(const nlohmann::json& j);

// Storage replies (DecodeFailure on a bad AnyBool).
ListVolumesResponse ParseVolumes(pugi::xml_node root, const char* list_name);
ListPoolsResponse ParsePoolDetail(pugi::xml_node root);
std::vector<std::string> ParsePoolIDs(pugi::xml_node root);
ListRaidsResponse ParseRaids(pugi::xml_node root);
ListDisksResponse ParseDisks(pugi::xml_node root);
// Joins the four replies into the hierarchy.
StorageHierarchyResponse BuildHierarchy(const ListPoolsResponse& pools, const ListVolumesResponse& volumes,
                                        const ListRaidsResponse& raids, const ListDisksResponse& disks);

// The error of encoding the hierarchy as JSON, nullptr when it encodes: a
// percentage that is NaN or infinite (a NAS text such as "NaN" or "inf")
// has no JSON form, and the tool fails instead of writing null for it.
errors::ErrorPtr HierarchyEncodeError(const StorageHierarchyResponse& r);

// The list_storages tool over a storage manager.
std::shared_ptr<zuvevemodels::Command> NewListStoragesCommand(std::shared_ptr<StorageManager> storage);

using mcpmodels::ToolFailure;

// Number of logical processors available to this process.
int64_t CPUCoreCount();

}  // namespace nasstatus::internal
