// The storage hierarchy from the disk-management CGI.
#include "service/zuveve/endpoints/mcp/nasstatus/storage.h"

#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace nasstatus {

using nlohmann::ordered_json;

namespace {

constexpr const char* kDiskManagePath = "/cgi-bin/disk/disk_manage.cgi";

tlog::Entry ModLog() { return tlog::With("module", "nasstatus"); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Empty parts are kept: "1,,3" gives three parts, and an empty text gives one empty part. Parts
// are not trimmed, so "1, 2" yields " 2".
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// An empty list gives an empty text, so the detail requests are then sent with an empty volumeID
// or poolID.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Serves the rows of both the index and the detail reply, which ParseVolumes tells apart by list
// name. over_subscribed_kb stays text here, and OversubscribedPercent parses it later so that a
// bad value costs only that one figure.
VolumeInfo ParseVolumeRow(pugi::xml_node row) {
  using internal::ChildBool;
  using internal::ChildFloat;
  using internal::ChildInt;
  using internal::ChildText;
  VolumeInfo v;
  v.VolNo = ChildText(row, "vol_no");
  v.VolLabel = ChildText(row, "vol_label");
  v.UsedType = ChildText(row, "used_type");
  v.PoolID = ChildText(row, "poolID");
  v.ThinVolume = ChildBool(row, "thin_volume");
  v.CapacityBytes = ChildInt(row, "capacity_bytes");
  v.FreesizeBytes = ChildInt(row, "freesize_bytes");
  v.AllocatedBytes = ChildInt(row, "allocated_bytes");
  v.RealUsedKB = ChildInt(row, "realused_kb");
  v.UsedPercent = ChildFloat(row, "used_percent");
  v.AvailablePercent = ChildFloat(row, "available_percent");
  v.RealsizePercent = ChildFloat(row, "realsize_percent");
  v.VolAllocatePercent = ChildFloat(row, "vol_allocate_percent");
  v.OverSubscribedKB = ChildText(row, "over_subscribed_kb");
  // Every child element is also kept as a name and text pair in document order, which is what
  // VolumeInfo::Child searches. The type check leaves out comments and bare text nodes.
  for (pugi::xml_node c : row.children()) {
    if (c.type() == pugi::node_element) v.children.emplace_back(c.name(), internal::Text(c));
  }
  return v;
}

// Turns KB into bytes and clamps on overflow. The factor is positive, so the sign of v tells which
// limit was passed: 9007199254740992 (2^53) times 1024 would be 2^63 and returns the int64
// maximum.
int64_t SatMul1024(int64_t v) {
  int64_t r;
  if (__builtin_mul_overflow(v, 1024, &r)) {
    return v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// The share of the capacity that is oversubscribed, in percent. With 1048576 KB and a capacity of
// 2147483648 bytes, 1 GiB over 2 GiB gives 50. Text that does not parse is logged and counts as 0,
// so it does not fail the volume.
double OversubscribedPercent(const VolumeInfo& v) {
  // An empty value is ordinary and returns 0 without the warning below.
  if (v.OverSubscribedKB.empty()) return 0;
  int64_t kb = 0;
  const std::string& s = v.OverSubscribedKB;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // a leading plus is a valid sign
  auto [p, ec] = std::from_chars(b, e, kb);
  // from_chars takes a minus but no plus, which is why the plus is skipped by hand. The last
  // condition then refuses "+-5", which would otherwise pass as -5. p != e refuses trailing text
  // such as "12x", and b == e refuses a lone plus.
  if (ec != std::errc() || p != e || b == e || (b != s.data() && b < e && *b == '-')) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    ModLog().Warnf("failed to parse over_subscribed_kb for volume {}: strconv.ParseInt: parsing \"{}\": {}", v.VolNo, s,
                why);
    return 0;
  }
  // Guards the division below against a zero capacity, and against a negative one that would flip
  // the sign of the result.
  if (v.CapacityBytes.Value() < 1) return 0;
  // kb * 1024 computed in floating point: the same value, without overflow.
  return static_cast<double>(kb) * 1024.0 / static_cast<double>(v.CapacityBytes.Value()) * 100.0;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the output.
// Empty optional texts and a zero capacity are left out, while disk_no, slot_id, pd_alias and
// usable are written in every case.
ordered_json DiskJSON(const DiskSummary& d) {
  ordered_json j;
  j["disk_no"] = d.DiskNo;
  j["slot_id"] = d.SlotID;
  j["pd_alias"] = d.PdAlias;
  if (!d.VendorName.empty()) j["vendor_name"] = d.VendorName;
  if (!d.ModelNumber.empty()) j["model_number"] = d.ModelNumber;
  if (!d.Type.empty()) j["type"] = d.Type;
  if (!d.Size.empty()) j["size"] = d.Size;
  if (!d.DiskPath.empty()) j["disk_path"] = d.DiskPath;
  j["usable"] = d.Usable;
  if (!d.Temperature.empty()) j["temperature"] = d.Temperature;
  if (!d.Status.empty()) j["status"] = d.Status;
  if (!d.Interface.empty()) j["interface"] = d.Interface;
  if (d.CapacityGB != 0) j["capacity_gb"] = d.CapacityGB;
  if (!d.DiskUsedType.empty()) j["disk_used_type"] = d.DiskUsedType;
  return j;
}

}  // namespace

// Returns the first match when a name repeats. An absent child and an empty one both give an empty
// text.
std::string VolumeInfo::Child(const std::string& name) const {
  for (const auto& [k, v] : children) {
    if (k == name) return v;
  }
  return "";
}

// Tests the end of the firmware name without regard to case: "X Zenith" matches and "Zenith X"
// does not.
bool ListPoolsResponse::IsZenith() const {
  std::string n = Lower(Firmware.Name);
  static const std::string kSuffix = "zenith";
  // The length is compared first because the subtraction is unsigned and would wrap for a shorter
  // name.
  return n.size() >= kSuffix.size() && n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The pointer refers into Pools, so it is valid only while this response lives and the vector is
// unchanged.
const PoolInfo* ListPoolsResponse::FindPool(const std::string& pool_id) const {
  for (const auto& p : Pools) {
    if (p.PoolID == pool_id) return &p;
  }
  return nullptr;
}

std::optional<uint64_t> ParseByteSize(std::string_view s) {
  size_t last = 0;
  while (last < s.size() && (std::isdigit(static_cast<unsigned char>(s[last])) || s[last] == '.' || s[last] == ',')) {
    ++last;
  }
  std::string num;
  // Commas are dropped wherever they stand and their grouping is not checked.
  for (char c : s.substr(0, last)) {
    if (c != ',') num += c;
  }
  // A decimal with at most one point and at least one digit.
  size_t points = 0, digits = 0;
  // The conditional yields one of the two counters as an lvalue, so the increment applies to the
  // chosen one.
  for (char c : num) (c == '.' ? points : digits)++;
  // Without this check strtod would read "1.2.3" as 1.2 and a lone point as 0, turning bad text
  // into a plausible size.
  if (digits == 0 || points > 1) return std::nullopt;
  double f = std::strtod(num.c_str(), nullptr);
  // The keys are lower case because the lookup lowers its input. Forms without an i are decimal
  // and forms with one are binary: "1k" is 1000 and "1ki" is 1024. No unit means bytes.
  static const std::map<std::string, double> kUnits = {
      {"", 1},       {"b", 1},
      {"k", 1e3},    {"kb", 1e3},
      {"m", 1e6},    {"mb", 1e6},
      {"g", 1e9},    {"gb", 1e9},
      {"t", 1e12},   {"tb", 1e12},
      {"p", 1e15},   {"pb", 1e15},
      {"e", 1e18},   {"eb", 1e18},
      {"ki", 1024.0}, {"kib", 1024.0},
      {"mi", 1048576.0}, {"mib", 1048576.0},
      {"gi", 1073741824.0}, {"gib", 1073741824.0},
      {"ti", 1099511627776.0}, {"tib", 1099511627776.0},
      {"pi", 1125899906842624.0}, {"pib", 1125899906842624.0},
      {"ei", 1152921504606846976.0}, {"eib", 1152921504606846976.0},
  };
  auto it = kUnits.find(Lower(nas::TrimSpace(s.substr(last))));
  if (it == kUnits.end()) return std::nullopt;
  f *= it->second;
  // Converting a double outside the range of uint64_t is undefined, so the limit is tested before
  // the cast. The negated comparison also catches NaN, for which every ordering comparison is
  // false.
  if (!(f < 18446744073709551616.0)) return std::nullopt;  // 2^64 and beyond (and NaN)
  // The cast drops any fraction of a byte, so "1.5" gives 1.
  return static_cast<uint64_t>(f);
}

ordered_json ToJSON(const StorageHierarchyResponse& r) {
  ordered_json j;
  j["os"] = r.OS;
  // Unset pools are written as null and not as an empty array. BuildHierarchy leaves them unset
  // when there are no pools.
  if (!r.Pools) {
    j["pools"] = nullptr;
    return j;
  }
  ordered_json pools = ordered_json::array();
  for (const StoragePoolInfo& p : *r.Pools) {
    ordered_json pj;
    pj["pool_id"] = p.PoolID;
    pj["pool_status"] = p.PoolStatus;
    pj["pool_capacity"] = p.PoolCapacity;
    pj["pool_freesize"] = p.PoolFreesize;
    pj["pool_allocated"] = p.PoolAllocated;
    pj["is_ssd_pool"] = p.IsSsdPool;
    pj["pool_type"] = p.PoolType;
    // raid_info is left out when the pool has no RAID group, whereas volumes is written even as an
    // empty array.
    if (!p.RaidInfo.empty()) {
      ordered_json raids = ordered_json::array();
      for (const RaidInfoSummary& ri : p.RaidInfo) {
        ordered_json disks = ordered_json::array();
        for (const DiskSummary& d : ri.Disks) disks.push_back(DiskJSON(d));
        // A braced list whose elements are all pairs starting with a string becomes a JSON object.
        // An element of another shape would turn the whole list into an array.
        raids.push_back({{"raid_id", ri.RaidID}, {"raid_level", ri.RaidLevel}, {"disks", std::move(disks)}});
      }
      pj["raid_info"] = std::move(raids);
    }
    ordered_json vols = ordered_json::array();
    for (const StorageVolumeInfo& v : p.Volumes) {
      vols.push_back({{"vol_no", v.VolNo},
                      {"vol_label", v.VolLabel},
                      {"pool_id", v.PoolID},
                      {"used_type", v.UsedType},
                      {"thin_volume", v.ThinVolume},
                      {"capacity_bytes", v.CapacityBytes},
                      {"freesize_bytes", v.FreesizeBytes},
                      {"realused_bytes", v.RealUsedBytes},
                      {"used_percent", v.UsedPercent},
                      {"available_percent", v.AvailablePercent},
                      {"oversubscribed_percent", v.OversubscribedPercent}});
    }
    pj["volumes"] = std::move(vols);
    pools.push_back(std::move(pj));
  }
  j["pools"] = std::move(pools);
  return j;
}

namespace internal {

// list_name selects the element that holds the rows: Volume_Index for the index reply, Volume_Info
// for the details. If that element is absent, pugixml returns a null node with no children, so the
// result has no volumes and no error is raised.
ListVolumesResponse ParseVolumes(pugi::xml_node root, const char* list_name) {
  ListVolumesResponse r;
  r.AuthPassed = ChildText(root, "authPassed");
  r.Result = ChildText(root, "result");
  for (pugi::xml_node row : root.child(list_name).children("row")) r.Volumes.push_back(ParseVolumeRow(row));
  return r;
}

// Reads only the ids from the index reply. ListPools uses them to ask for the details, from which
// ParsePoolDetail takes everything else.
std::vector<std::string> ParsePoolIDs(pugi::xml_node root) {
  std::vector<std::string> ids;
  for (pugi::xml_node row : root.child("Pool_Index").children("row")) ids.push_back(ChildText(row, "poolID"));
  return ids;
}

ListPoolsResponse ParsePoolDetail(pugi::xml_node root) {
  ListPoolsResponse r;
  r.AuthPassed = ChildText(root, "authPassed");
  // An absent model element gives a null node. The reads below go through that node, so its
  // absence is not checked here.
  pugi::xml_node m = root.child("model");
  r.Model.ModelName = ChildText(m, "modelName");
  r.Model.InternalModelName = ChildText(m, "internalModelName");
  r.Model.Platform = ChildText(m, "platform");
  r.Model.PlatformEx = ChildText(m, "platform_ex");
  r.Model.CustomModelName = ChildText(m, "customModelName");
  r.Model.DisplayModelName = ChildText(m, "displayModelName");
  r.Model.SasModel = ChildBool(m, "sas_model");
  r.Model.StorageV2 = ChildBool(m, "storage_v2");
  r.Model.EncryptfsSupported = ChildBool(m, "encryptfsSupported");
  r.Model.IsZfs = ChildBool(m, "is_zfs");
  pugi::xml_node f = root.child("firmware");
  // The values are matched by position, so their order must follow the field order of
  // PoolFirmware.
  r.Firmware = PoolFirmware{ChildText(f, "name"),  ChildText(f, "version"), ChildText(f, "number"),
                            ChildText(f, "build"), ChildText(f, "patch"),   ChildText(f, "buildTime")};
  for (pugi::xml_node row : root.child("Pool_Index").children("row")) {
    PoolInfo p;
    p.PoolID = ChildText(row, "poolID");
    // The pool sizes stay as the text that was sent. BuildHierarchy turns them into bytes with
    // ParseByteSize.
    p.PoolStatus = ChildText(row, "pool_status");
    p.PoolCapacity = ChildText(row, "pool_capacity");
    p.PoolAllocated = ChildText(row, "pool_allocated");
    p.PoolFreesize = ChildText(row, "pool_freesize");
    p.IsSsdPool = ChildText(row, "is_ssd_pool");
    p.PoolType = ChildText(row, "pool_type");
    // A pool can hold several reserve rows, each with several RAID references. They are flattened
    // into one list in document order, which BuildHierarchy uses when no RAID group names the pool
    // itself.
    for (pugi::xml_node op : row.children("op_reserve_row")) {
      for (pugi::xml_node rr : op.children("raid_row")) p.OpReserveRaids.push_back(RaidRowRef{ChildText(rr, "raidID")});
    }
    r.Pools.push_back(std::move(p));
  }
  return r;
}

ListRaidsResponse ParseRaids(pugi::xml_node root) {
  ListRaidsResponse r;
  r.Result = ChildText(root, "result");
  for (pugi::xml_node row : root.child("Raid_Info").children("row")) {
    // Positional initialisation: the order must match the fields of RaidInfo. pd_list stays a
    // comma-separated text of disk numbers until BuildHierarchy splits it.
    r.Raids.push_back(RaidInfo{ChildText(row, "raidID"), ChildText(row, "raid_level"), ChildText(row, "poolID"),
                               ChildText(row, "pd_list")});
  }
  return r;
}

ListDisksResponse ParseDisks(pugi::xml_node root) {
  ListDisksResponse r;
  r.Result = ChildText(root, "result");
  // child returns the first element of a name, so only the first Enclosure_Info and its first
  // Disk_Info are read. If either is absent, the chain of null nodes ends in an empty list.
  for (pugi::xml_node row : root.child("Enclosure_Info").child("Disk_Info").children("row")) {
    r.Disks.push_back(DiskInfo{ChildText(row, "hd_no"), ChildText(row, "slot_id"), ChildText(row, "pd_alias"),
                               ChildText(row, "vendor_name"), ChildText(row, "hd_model_number"),
                               ChildText(row, "hdd_type"), ChildText(row, "hd_size"), ChildText(row, "disk_path"),
                               ChildText(row, "slot_interface")});
  }
  return r;
}

// The JSON library writes NaN and infinities as null without an error, so they have to be looked
// for separately. Returns an error for the first such value found, or null when every checked
// number is finite.
errors::ErrorPtr HierarchyEncodeError(const StorageHierarchyResponse& r) {
  auto unsupported = [](double v) -> errors::ErrorPtr {
    if (std::isfinite(v)) return nullptr;
    // NaN is tested first because v < 0 is false for it and it would be reported as +Inf.
    return errors::New(std::string("cannot encode as JSON: ") + (std::isnan(v) ? "NaN" : v < 0 ? "-Inf" : "+Inf"));
  };
  if (!r.Pools) return nullptr;
  for (const StoragePoolInfo& p : *r.Pools) {
    for (const RaidInfoSummary& ri : p.RaidInfo) {
      for (const DiskSummary& d : ri.Disks) {
        if (auto err = unsupported(d.CapacityGB)) return err;
      }
    }
    for (const StorageVolumeInfo& v : p.Volumes) {
      for (double f : {v.UsedPercent, v.AvailablePercent, v.OversubscribedPercent}) {
        if (auto err = unsupported(f)) return err;
      }
    }
  }
  return nullptr;
}

// Joins the four lists by their text ids: volumes and RAID groups to pools by pool id, disks to
// RAID groups by the numbers in pd_list. Ids are compared exactly, so "01" and "1" do not meet.
// The order of pools and volumes is that of the input.
StorageHierarchyResponse BuildHierarchy(const ListPoolsResponse& pools, const ListVolumesResponse& volumes,
                                        const ListRaidsResponse& raids, const ListDisksResponse& disks) {
  // The map points into disks.Disks, which stays unchanged for the length of this call.
  std::map<std::string, const DiskInfo*> by_no;
  for (const DiskInfo& d : disks.Disks) by_no.emplace(d.HdNo, &d);  // first of a number wins

  auto summary = [&](const RaidInfo& raid) {
    RaidInfoSummary s{raid.RaidID, raid.RaidLevel, {}};
    // Splitting an empty text yields one empty part, which could match a disk whose number is
    // empty.
    if (raid.PdList.empty()) return s;
    for (const std::string& no : SplitComma(raid.PdList)) {
      auto it = by_no.find(no);
      // A number that no listed disk carries is skipped, so the group can show fewer disks than
      // pd_list names.
      if (it == by_no.end()) continue;
      const DiskInfo& d = *it->second;
      DiskSummary ds;
      ds.DiskNo = d.HdNo;
      ds.SlotID = d.SlotID;
      ds.PdAlias = d.PdAlias;
      ds.VendorName = d.VendorName;
      ds.ModelNumber = d.HdModelNumber;
      ds.Type = d.HddType;
      ds.Size = d.HdSize;
      ds.DiskPath = d.DiskPath;
      ds.Interface = d.SlotInterface;
      s.Disks.push_back(std::move(ds));
    }
    return s;
  };
  // A size that does not parse is logged and becomes 0, so one bad field does not cost the caller
  // the whole hierarchy. A 0 in the output can therefore mean either an empty figure or an
  // unreadable one.
  auto size = [](const std::string& text, const char* what, const std::string& pool) -> uint64_t {
    if (auto v = ParseByteSize(text)) return *v;
    ModLog().Errorf("failed to parse pool {} for pool {}: {}", what, pool, text);
    return 0;
  };

  StorageHierarchyResponse r;
  // Any firmware name that does not end in zenith, an empty one included, is reported as halos.
  r.OS = pools.IsZenith() ? "zenith" : "halos";
  for (const PoolInfo& p : pools.Pools) {
    StoragePoolInfo sp;
    sp.PoolID = p.PoolID;
    sp.PoolStatus = p.PoolStatus;
    sp.PoolCapacity = size(p.PoolCapacity, "capacity", p.PoolID);
    sp.PoolFreesize = size(p.PoolFreesize, "freesize", p.PoolID);
    sp.PoolAllocated = size(p.PoolAllocated, "allocated", p.PoolID);
    sp.IsSsdPool = p.IsSsdPool;
    sp.PoolType = p.PoolType;
    // Only the first RAID group that names this pool is taken, even if several do.
    const RaidInfo* direct = nullptr;
    for (const RaidInfo& raid : raids.Raids) {
      if (raid.PoolID == p.PoolID) {
        direct = &raid;
        break;
      }
    }
    if (direct) {
      sp.RaidInfo.push_back(summary(*direct));
    } else {
      // Used only when no group names the pool. The groups follow the order of the references; a
      // reference to an unknown id is skipped, and a repeated one adds its group again.
      for (const RaidRowRef& ref : p.OpReserveRaids) {
        for (const RaidInfo& raid : raids.Raids) {
          if (raid.RaidID == ref.RaidID) {
            sp.RaidInfo.push_back(summary(raid));
            break;
          }
        }
      }
    }
    for (const VolumeInfo& v : volumes.Volumes) {
      // Volumes of type system are hidden. A volume whose pool id matches no pool appears nowhere
      // in the result.
      if (v.UsedType == "system" || v.PoolID != p.PoolID) continue;
      StorageVolumeInfo sv;
      sv.VolNo = v.VolNo;
      sv.VolLabel = v.VolLabel;
      sv.PoolID = v.PoolID;
      sv.UsedType = v.UsedType;
      sv.ThinVolume = v.ThinVolume.Value();
      sv.CapacityBytes = v.CapacityBytes.Value();
      sv.FreesizeBytes = v.FreesizeBytes.Value();
      sv.RealUsedBytes = SatMul1024(v.RealUsedKB.Value());
      sv.UsedPercent = v.UsedPercent.Value();
      sv.AvailablePercent = v.AvailablePercent.Value();
      sv.OversubscribedPercent = OversubscribedPercent(v);
      sp.Volumes.push_back(std::move(sv));
    }
    // The list is created with the first pool, so a reply without pools leaves it unset and ToJSON
    // writes null.
    if (!r.Pools) r.Pools.emplace();
    r.Pools->push_back(std::move(sp));
  }
  return r;
}

}  // namespace internal

namespace {

// Register hands out shared ownership of this object, so it must itself be held by a shared_ptr,
// as NewStorageManager arranges.
class StorageManagerImpl final : public StorageManager, public std::enable_shared_from_this<StorageManagerImpl> {
 public:
  explicit StorageManagerImpl(std::shared_ptr<nasservice::NasRequestProvider> provider) : provider_(std::move(provider)) {}

  std::string GetName() const override { return "McpProviderStorageManager"; }

  // Works in two requests: the index gives the volume numbers, and a second request fetches the
  // details for those numbers. The index decides which volumes are returned and in what order.
  boost::asio::awaitable<std::pair<ListVolumesResponse, errors::ErrorPtr>> ListVolumes(
      const mcperror::ContextPtr& ctx) override {
    encoding::KeyValues list_form = {{"func", "extra_get"}, {"extra_vol_index", "1"}};
    auto [list_root, err] = co_await Post(ctx, "lvList", list_form, "failed to get volume list", Accept::kResult);
    if (err) co_return std::pair<ListVolumesResponse, errors::ErrorPtr>{{}, err};
    ListVolumesResponse list;
    // Decode returns null on success, so the assignment inside the condition both stores the
    // result and tests it.
    if ((err = Decode([&] { list = internal::ParseVolumes(list_root.root, "Volume_Index"); }))) co_return std::pair<ListVolumesResponse, errors::ErrorPtr>{{}, err};
    // Must come before the numbers are collected, so that no details are requested for these
    // volumes and none are returned.
    std::erase_if(list.Volumes, [](const VolumeInfo& v) { return v.UsedType == "bundlo"; });
    std::vector<std::string> nos;
    for (const auto& v : list.Volumes) nos.push_back(v.VolNo);

    encoding::KeyValues detail_form = {
        {"func", "extra_get"}, {"bundlo_list", "1"}, {"Volume_Info", "1"}, {"volumeID", Join(nos)}};
    // Only the status of this reply is checked, not its result field, unlike the index request
    // above.
    auto [detail_root, derr] =
        co_await Post(ctx, "volumeInfo", detail_form, "failed to get volume list", Accept::kStatus);
    if (derr) co_return std::pair<ListVolumesResponse, errors::ErrorPtr>{{}, derr};
    ListVolumesResponse detail;
    if ((err = Decode([&] { detail = internal::ParseVolumes(detail_root.root, "Volume_Info"); }))) co_return std::pair<ListVolumesResponse, errors::ErrorPtr>{{}, err};
    // A matching detail row replaces the index row as a whole. With index rows 1 and 2 and detail
    // rows 2 and 3, the result is 1 from the index and 2 from the details; 3 is ignored.
    for (VolumeInfo& v : list.Volumes) {
      for (const VolumeInfo& d : detail.Volumes) {
        if (d.VolNo == v.VolNo) {
          v = d;
          break;
        }
      }
    }
    co_return std::pair<ListVolumesResponse, errors::ErrorPtr>{std::move(list), nullptr};
  }

  // The index reply serves only to collect the ids. Unlike ListVolumes, the pools returned come
  // from the detail reply alone, so a pool absent there is absent from the result. That reply is
  // accepted by authPassed, not by result.
  boost::asio::awaitable<std::pair<ListPoolsResponse, errors::ErrorPtr>> ListPools(
      const mcperror::ContextPtr& ctx) override {
    encoding::KeyValues list_form = {{"func", "extra_get"}, {"extra_pool_index", "1"}};
    auto [list_root, err] = co_await Post(ctx, "poolList", list_form, "failed to get pool list", Accept::kResult);
    if (err) co_return std::pair<ListPoolsResponse, errors::ErrorPtr>{{}, err};
    std::vector<std::string> ids = internal::ParsePoolIDs(list_root.root);
    encoding::KeyValues detail_form = {
        {"func", "extra_get"}, {"Pool_Info", "1"}, {"bundlo_refresh", "1"}, {"poolID", Join(ids)}};
    auto [detail_root, derr] =
        co_await Post(ctx, "poolInfo", detail_form, "failed to get pool details", Accept::kAuthPassed);
    if (derr) co_return std::pair<ListPoolsResponse, errors::ErrorPtr>{{}, derr};
    ListPoolsResponse r;
    if ((err = Decode([&] { r = internal::ParsePoolDetail(detail_root.root); }))) co_return std::pair<ListPoolsResponse, errors::ErrorPtr>{{}, err};
    co_return std::pair<ListPoolsResponse, errors::ErrorPtr>{std::move(r), nullptr};
  }

  boost::asio::awaitable<std::pair<ListRaidsResponse, errors::ErrorPtr>> ListRaids(
      const mcperror::ContextPtr& ctx) override {
    encoding::KeyValues form = {{"enclosureID", "0"}, {"func", "extra_get"}, {"Raid_Info", "1"}};
    auto [root, err] = co_await Post(ctx, "encRaidList", form, "failed to get raid list", Accept::kResult);
    if (err) co_return std::pair<ListRaidsResponse, errors::ErrorPtr>{{}, err};
    // ParseRaids reads only text fields and runs outside Decode. A flag or number added there
    // would need that wrapper, or its DecodeFailure would leave this coroutine as an exception.
    co_return std::pair<ListRaidsResponse, errors::ErrorPtr>{internal::ParseRaids(root.root), nullptr};
  }

  boost::asio::awaitable<std::pair<ListDisksResponse, errors::ErrorPtr>> ListDisks(
      const mcperror::ContextPtr& ctx) override {
    encoding::KeyValues form = {{"enclosureID", "0"}, {"func", "extra_get"}, {"Enclosure_Info", "1"}};
    auto [root, err] = co_await Post(ctx, "encDiskList", form, "failed to get disk list", Accept::kResult);
    if (err) co_return std::pair<ListDisksResponse, errors::ErrorPtr>{{}, err};
    co_return std::pair<ListDisksResponse, errors::ErrorPtr>{internal::ParseDisks(root.root), nullptr};
  }

  // Runs the four lists one after another and stops at the first error, wrapped with the step that
  // failed. There is no partial hierarchy: a failed disk list discards the pools already read.
  boost::asio::awaitable<std::pair<StorageHierarchyResponse, errors::ErrorPtr>> ListStorages(
      const mcperror::ContextPtr& ctx) override {
    auto [pools, perr] = co_await ListPools(ctx);
    if (perr) co_return std::pair<StorageHierarchyResponse, errors::ErrorPtr>{{}, errors::Wrap(perr, "failed to list pools")};
    auto [volumes, verr] = co_await ListVolumes(ctx);
    if (verr) co_return std::pair<StorageHierarchyResponse, errors::ErrorPtr>{{}, errors::Wrap(verr, "failed to list volumes")};
    auto [raids, rerr] = co_await ListRaids(ctx);
    if (rerr) co_return std::pair<StorageHierarchyResponse, errors::ErrorPtr>{{}, errors::Wrap(rerr, "failed to list raids")};
    auto [disks, derr] = co_await ListDisks(ctx);
    if (derr) co_return std::pair<StorageHierarchyResponse, errors::ErrorPtr>{{}, errors::Wrap(derr, "failed to list disks")};
    co_return std::pair<StorageHierarchyResponse, errors::ErrorPtr>{internal::BuildHierarchy(pools, volumes, raids, disks), nullptr};
  }

  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    // The command receives a shared pointer to this manager, so it can keep the manager alive
    // after the caller lets go.
    add(internal::NewListStoragesCommand(shared_from_this()));
    return nullptr;
  }

 private:
  // What Post requires of a reply before returning it: result equal to "0", authPassed equal to
  // "1", or nothing beyond a successful status and readable XML.
  enum class Accept { kResult, kAuthPassed, kStatus };

  // Turns a DecodeFailure into an error value that names the request. Other exceptions pass
  // through. fn runs before the call returns, so callers may capture locals by reference.
  static errors::ErrorPtr Decode(const std::function<void()>& fn) {
    try {
      fn();
      return nullptr;
    } catch (const internal::DecodeFailure& e) {
      return errors::New(fmt::format("POST {}: {}", kDiskManagePath, e.what()));
    }
  }

  // The strings and the form are taken by value because the coroutine suspends and must own them
  // across each wait. ctx is a reference, so the caller has to keep it alive until the call is
  // awaited to its end.
  boost::asio::awaitable<std::pair<internal::XmlReply, errors::ErrorPtr>> Post(const mcperror::ContextPtr& ctx,
                                                                               std::string store,
                                                                               encoding::KeyValues form,
                                                                               std::string refused, Accept accept) {
    // A null context is allowed and gives an empty user name.
    std::string user = ctx ? zuvevemodels::Username(*ctx) : "";
    std::optional<nasservice::NasRequest> req = co_await provider_->R(user);
    if (!req) co_return std::pair<internal::XmlReply, errors::ErrorPtr>{{}, errors::New(fmt::format("failed to create NAS request for user {}", user))};
    encoding::KeyValues query = {{"store", store}};
    nasservice::NasReply reply = co_await req->KeepXml().PostForm(kDiskManagePath, form, query);
    // A status failure is reported with the caller's own wording in refused. Other failures,
    // below, pass on the error they already carry.
    if (reply.kind == nasservice::NasReply::kStatus) {
      co_return std::pair<internal::XmlReply, errors::ErrorPtr>{{}, errors::New(fmt::format("{}: {}", refused, reply.detail))};
    }
    if (!reply.ok()) co_return std::pair<internal::XmlReply, errors::ErrorPtr>{{}, reply.error};
    internal::XmlReply xml;
    // Reading the XML can throw as well, so it goes through Decode before any field of the reply
    // is examined.
    if (errors::ErrorPtr err = Decode([&] { xml = internal::ReadXml(reply); })) co_return std::pair<internal::XmlReply, errors::ErrorPtr>{{}, err};
    bool accepted = accept == Accept::kStatus ||
                    (accept == Accept::kResult && internal::ChildText(xml.root, "result") == "0") ||
                    (accept == Accept::kAuthPassed && internal::ChildText(xml.root, "authPassed") == "1");
    if (!accepted) {
      // A refused reply is quoted in the error, cut by CutForLog, so the answer of the device can
      // be seen in the message.
      co_return std::pair<internal::XmlReply, errors::ErrorPtr>{
          {}, errors::New(fmt::format("{}: {}", refused, nas::CutForLog(reply.body)))};
    }
    co_return std::pair<internal::XmlReply, errors::ErrorPtr>{std::move(xml), nullptr};
  }

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
};

}  // namespace

std::shared_ptr<StorageManager> NewStorageManager(std::shared_ptr<nasservice::NasRequestProvider> provider) {
  // The object has to be created as a shared_ptr, because shared_from_this in Register throws
  // std::bad_weak_ptr otherwise.
  return std::make_shared<StorageManagerImpl>(std::move(provider));
}

}  // namespace nasstatus
