// System information: the two management replies turned into one record.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace nasstatus {

namespace {

using nlohmann::ordered_json;

// An object built member by member in the order written. The keys of each
// object are distinct literals, so the members are appended without the
// search that operator[] makes, and without the temporary two-element
// arrays that an initializer list of pairs builds.
class Obj {
 public:
  // Returns the builder itself so that calls chain, and they run left to right, which fixes the
  // member order. A repeated key would not replace the first one: both would be kept and written.
  template <typename V>
  Obj& operator()(const char* key, V&& value) {
    j_.get_ref<ordered_json::object_t&>().emplace_back(key, std::forward<V>(value));
    return *this;
  }
  // Moves the object out, so it must be the last call of a chain; the builder is left without an
  // object to append to.
  ordered_json Done() { return std::move(j_); }

 private:
  // Room for the largest object here, so that no member is ever copied.
  ordered_json j_ = encoding::OrderedObject(13);
};

// An empty list becomes null, not []. `each` turns one item into its JSON value, in list order.
template <typename T, typename F>
ordered_json ListOrNull(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  auto& a = out.get_ref<ordered_json::array_t&>();
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(each(i));
  return out;
}

ordered_json Temp(const SystemTempInfo& t) {
  return Obj()("celsius", t.Celsius)("fahrenheit", t.Fahrenheit)("warn_temp", t.WarnTemp)("error_temp", t.ErrorTemp)
      .Done();
}

ordered_json Disk(const SystemDiskInfo& d) {
  return Obj()("id", d.ID)("installed", d.Installed)("temperature_celsius", d.TemperatureCelsius)("is_ssd", d.IsSSD)(
             "temp_alert", d.TempAlert)
      .Done();
}

ordered_json Model(const SystemModelInfo& m) {
  return Obj()("model_name", m.ModelName)("internal_model_name", m.InternalModelName)("platform", m.Platform)(
             "display_model_name", m.DisplayModelName)("serial_number", m.SerialNumber)("hostname", m.Hostname)
      .Done();
}

ordered_json Firmware(const SystemFirmwareInfo& f) {
  return Obj()("name", f.Name)("version", f.Version)("build_time", f.BuildTime)("build", f.Build)("patch", f.Patch)(
             "bios_version", f.BiosVersion)("timezone", f.Timezone)
      .Done();
}

// detailed_usage is written as an object even when no monitor reply filled it; its members then
// carry their defaults. core_usages is null when there were no core rows.
ordered_json CPU(const SystemCPUInfo& c) {
  const SystemCPUDetailUsage& d = c.DetailedUsage;
  return Obj()("model", c.Model)("cores", c.Cores)("threads", c.Threads)("usage", c.Usage)(
             "temperature", Temp(c.Temperature))(
             "core_usages", ListOrNull(c.CoreUsages,
                                       [](const SystemCoreUsage& u) {
                                         return Obj()("core_id", u.CoreID)("usage", u.Usage)(
                                                    "real_core_id", u.RealCoreID)
                                             .Done();
                                       }))(
             "detailed_usage", Obj()("user_usage", d.UserUsage)("system_usage", d.SystemUsage)(
                                   "other_usage", d.OtherUsage)("iowait_usage", d.IowaitUsage)
                                   .Done())("burst_frequency", c.BurstFrequency)("hyper_threading", c.HyperThreading)
      .Done();
}

ordered_json Memory(const SystemMemoryInfo& m) {
  const SystemSwapInfo& sw = m.Swap;
  ordered_json swap =
      Obj()("total_mb", sw.TotalMB)("used_mb", sw.UsedMB)("free_mb", sw.FreeMB)(
          "swap_partitions", ListOrNull(sw.SwapPartitions,
                                        [](const SystemSwapPartition& p) {
                                          return Obj()("type", p.Type)("total_mb", p.TotalMB)("usage_mb", p.UsageMB)(
                                                     "description", p.Description)
                                              .Done();
                                        }))
          .Done();
  return Obj()("total_mb", m.TotalMB)("used_mb", m.UsedMB)("free_mb", m.FreeMB)("cache_mb", m.CacheMB)(
             "zfs_cache_mb", m.ZfsCacheMB)("buffer_mb", m.BufferMB)(
             "slots", ListOrNull(m.Slots,
                                 [](const SystemMemSlot& s) {
                                   return Obj()("slot_id", s.SlotID)("size_mb", s.SizeMB)(
                                              "manufacturer", s.Manufacturer)("valid", s.Valid)(
                                              "channel_id", s.ChannelID)
                                       .Done();
                                 }))("swap", std::move(swap))
      .Done();
}

// The counts are the NAS's own figures, not list lengths. The two can differ, since
// BuildSystemInfo stops each list at a fixed number of entries.
ordered_json Storage(const SystemStorageInfo& s) {
  return Obj()("disks", ListOrNull(s.Disks, Disk))("ssds", ListOrNull(s.SSDs, Disk))("m2s", ListOrNull(s.M2s, Disk))(
             "total_disks", s.TotalDisks)("hdd_count", s.HddCount)("ssd_count", s.SsdCount)(
             "m2_disk_count", s.M2DiskCount)
      .Done();
}

// With thirteen members this is the largest object here and sets the room that Obj reserves;
// adding a member means raising that number too.
ordered_json Interface(const SystemNetworkInterface& i) {
  return Obj()("index", i.Index)("name", i.Name)("display_name", i.DisplayName)("ip_address", i.IPAddress)(
             "netmask", i.Netmask)("mac_address", i.MacAddress)("status", i.Status)("max_speed_mbps", i.MaxSpeedMbps)(
             "usage_type", i.UsageType)("rx_packets", i.RxPackets)("tx_packets", i.TxPackets)(
             "error_packets", i.ErrorPackets)(
             "ipv6_info", Obj()("enabled", i.IPv6Info.Enabled)("address", i.IPv6Info.Address).Done())
      .Done();
}

ordered_json Network(const SystemNetworkInfo& n) {
  return Obj()("interface_count", n.InterfaceCount)("interfaces", ListOrNull(n.Interfaces, Interface))(
             "dns_servers", ListOrNull(n.DNSServers, [](const std::string& d) { return ordered_json(d); }))(
             "bonding_count", n.BondingCount)("ipv6_enabled", n.IPv6Enabled)
      .Done();
}

// uptime goes out in nanoseconds, as BuildSystemInfo computes it.
ordered_json System(const SystemStatusInfo& st) {
  return Obj()("uptime", st.Uptime)(
             "fans", ListOrNull(st.Fans,
                                [](const SystemFanInfo& f) {
                                  return Obj()("fan_id", f.FanID)("speed_rpm", f.SpeedRPM)("status", f.Status)(
                                             "failed", f.Failed)
                                      .Done();
                                }))("system_temp", Temp(st.SystemTemp))(
             "power_status", ListOrNull(st.PowerStatus,
                                        [](const SystemPowerInfo& p) {
                                          return Obj()("power_id", p.PowerID)("status", p.Status)(
                                                     "temperature", p.Temperature)("fan_status", p.FanStatus)
                                              .Done();
                                        }))
      .Done();
}

}  // namespace

ordered_json ToJSON(const SystemInfoResponse& r) {
  return Obj()("model", Model(r.Model))("firmware", Firmware(r.Firmware))("cpu", CPU(r.CPU))(
             "memory", Memory(r.Memory))("storage", Storage(r.Storage))("network", Network(r.Network))(
             "system", System(r.System))
      .Done();
}

namespace internal {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An overflow needs two operands of the same sign, so the sign of b alone tells the direction:
// kMax + 1 stays kMax, kMin + -1 stays kMin. Plain signed overflow would be undefined.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
// An overflowing product has no zero operand, so differing signs mean it lies below kMin and equal
// signs above kMax.
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}
// Cuts toward zero: 7.9 gives 7. Casting NaN or an out-of-range double to int64_t is undefined,
// hence the checks first. The upper literal rounds to 2^63 as a double, which no longer fits, so
// the test must be >= and not >.
int64_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return kMax;
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

// Only the exact text "1" is true; any other text is false and not an error. These three helpers
// take the name as a std::string because callers build numbered names such as "eth_ip" + n.
bool Flag(pugi::xml_node n, const std::string& name) { return ChildText(n, name.c_str()) == "1"; }
int64_t Int(pugi::xml_node n, const std::string& name) { return AtoiOrZero(ChildText(n, name.c_str())); }
std::string Str(pugi::xml_node n, const std::string& name) { return ChildText(n, name.c_str()); }

// The content of a func/ownContent element: its child elements when the NAS
// sent them inline, else its text parsed as an XML fragment (kept alive by
// `holder`). Empty node when there is neither.
pugi::xml_node OwnContent(pugi::xml_node own, std::shared_ptr<pugi::xml_document>& holder, std::string* error) {
  // Inline elements win over text, and `holder` then stays untouched. The returned node belongs to
  // the reply's own document in this case, so that document has to outlive it.
  if (own.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; })) return own;
  std::string text = Text(own);
  holder = std::make_shared<pugi::xml_document>();
  // parse_fragment accepts several top-level elements and also a text with none, so an empty text
  // is no error here and the caller has to look for a first element itself. load_buffer works on a
  // copy, so `text` may go out of scope.
  pugi::xml_parse_result res = holder->load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_fragment);
  if (!res) {
    if (error) *error = res.description();
    return {};
  }
  // The document node, not its first element: like `own` above it is the parent of the content
  // elements, so callers search either result the same way.
  return holder->root();
}

// Skips text and comments before the element. The element's name is not checked.
pugi::xml_node FirstElement(pugi::xml_node n) {
  return n.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
}

}  // namespace

// `sys` must hold readable nested content, else DecodeFailure is thrown; `mon` may be a null node,
// which selects the fallback memory figures. pugixml returns a null node for a missing child, so
// lookups go on from there without a check at each level.
SystemInfoResponse BuildSystemInfo(pugi::xml_node sys, pugi::xml_node mon) {
  // The nested document with the figures.
  std::shared_ptr<pugi::xml_document> holder;
  std::string parse_error;
  // `root` below points into the tree of `holder` when the content came as text, so `holder` must
  // stay in scope until the last figure is read.
  pugi::xml_node content = OwnContent(sys.child("func").child("ownContent"), holder, &parse_error);
  pugi::xml_node root = content ? FirstElement(content) : pugi::xml_node();
  // Reached by a parse error, which brings its own description, and by content without any
  // element, for which parse_error is empty and "EOF" is reported.
  if (!root) {
    throw DecodeFailure("failed to parse root XML content: failed to parse raw XML: " +
                        (parse_error.empty() ? std::string("EOF") : parse_error));
  }
  pugi::xml_node cpu = root.child("cpu");
  SystemInfoResponse r;
  // A bad value among these counts as a failure of the nested document: the catch adds the same
  // prefix as above and keeps the decoder's own message.
  try {
    r.CPU.HyperThreading = ChildBool(cpu, "is_hyper_threading").Value();
    for (pugi::xml_node slot : root.children("mem_slot_info")) {
      r.Memory.Slots.push_back(SystemMemSlot{Str(slot, "mem_slot_id"), ChildInt(slot, "mem_dimm_size").Value(),
                                             Str(slot, "mem_dimm_manufacturer"), ChildBool(slot, "mem_valid").Value(),
                                             Str(slot, "mem_channel_id")});
    }
  } catch (const DecodeFailure& e) {
    throw DecodeFailure(std::string("failed to parse root XML content: failed to parse raw XML: ") + e.what());
  }

  // Two levels are mixed here: `sys` holds model, firmware and hostname, while serial number, BIOS
  // version and time zone come from the nested `root`.
  pugi::xml_node model = sys.child("model");
  r.Model = SystemModelInfo{Str(model, "modelName"),        Str(model, "internalModelName"),
                            Str(model, "platform"),         Str(model, "displayModelName"),
                            Str(root, "serial_number"),     Str(sys, "hostname")};
  pugi::xml_node fw = sys.child("firmware");
  r.Firmware = SystemFirmwareInfo{Str(fw, "name"),  Str(fw, "version"),        Str(fw, "buildTime"), Str(fw, "build"),
                                  Str(fw, "patch"), Str(root, "bios_version"), Str(root, "timezone")};

  r.CPU.Model = Str(root, "cpu_model_name");
  r.CPU.Cores = ChildInt(cpu, "core_count").Value();
  r.CPU.Threads = ChildInt(cpu, "threads_count").Value();
  r.CPU.Usage = Str(root, "cpu_usage");
  r.CPU.Temperature = SystemTempInfo{ChildInt(cpu, "cpu_tempc").Value(), ChildInt(cpu, "cpu_tempf").Value(),
                                     ChildInt(cpu, "cpu_temp_warn_t").Value(), ChildInt(cpu, "cpu_temp_err_t").Value()};
  // Core usage is decoded and rewritten with two decimals, 12.5 as "12.50", whereas the overall
  // usage keeps the text the NAS sent.
  for (pugi::xml_node core : cpu.children("core")) {
    r.CPU.CoreUsages.push_back(SystemCoreUsage{Str(core, "core_id"),
                                               fmt::format("{:.2f}", ChildFloat(core, "core_usage").Value()),
                                               Str(core, "real_core_id")});
  }
  r.CPU.BurstFrequency = Str(root, "cpu_burst_freq");

  // Memory: the monitor reply when it was accepted, else the first reply.
  std::shared_ptr<pugi::xml_document> mon_holder;
  // mon_holder must outlive mon_content, just as `holder` must outlive `root`. The null `error`
  // argument means no parse message is kept for this reply.
  pugi::xml_node mon_content = mon ? OwnContent(mon.child("func").child("ownContent"), mon_holder, nullptr)
                                   : pugi::xml_node();
  if (mon) {
    pugi::xml_node mem = mon_content.child("sys_memory_info");
    // Figures are divided by 1024 to reach MB, and integer division drops the rest: 2097151 gives
    // 2047. Used comes from the reply, not from total minus free.
    r.Memory.TotalMB = Int(mem, "mem_total") / 1024;
    r.Memory.UsedMB = Int(mem, "mem_used") / 1024;
    r.Memory.FreeMB = Int(mem, "mem_free") / 1024;
    r.Memory.BufferMB = Int(mem, "mem_buffer") / 1024;
    r.Memory.CacheMB = Int(mem, "mem_cache") / 1024;
    r.Memory.ZfsCacheMB = Int(mem, "zfs_mem_cache") / 1024;
    r.Memory.Swap.TotalMB = Int(mem, "swap_total") / 1024;
    r.Memory.Swap.UsedMB = Int(mem, "swap_used") / 1024;
    r.Memory.Swap.FreeMB = Int(mem, "swap_free") / 1024;
    for (pugi::xml_node p : mem.children("swap_mem_info")) {
      r.Memory.Swap.SwapPartitions.push_back(SystemSwapPartition{Int(p, "swap_mem_type"),
                                                                  Int(p, "swap_mem_total") / 1024,
                                                                  Int(p, "swap_mem_usage") / 1024,
                                                                  Str(p, "swap_patition_desc")});
    }
    pugi::xml_node cpuinfo = mon_content.child("sys_cpu_info");
    // The split of CPU time is read from the monitor reply alone; without one DetailedUsage keeps
    // its defaults.
    r.CPU.DetailedUsage = SystemCPUDetailUsage{Str(cpuinfo, "cpu_total_user_usage"), Str(cpuinfo, "cpu_total_sys_usage"),
                                               Str(cpuinfo, "cpu_total_other_usage"),
                                               Str(cpuinfo, "cpu_total_iowait_usage")};
  } else {
    // These figures are taken as MB without a division. Used is subtracted before cutting, so the
    // three need not add up: 7900.2 total and 100.9 free give 7900, 100 and 7799. Cache, buffer
    // and swap keep their defaults.
    double total = ChildFloat(root, "total_memory").Value();
    double free = ChildFloat(root, "free_memory").Value();
    r.Memory.TotalMB = Trunc(total);
    r.Memory.FreeMB = Trunc(free);
    r.Memory.UsedMB = Trunc(total - free);
  }

  // Disks: per kind, entries 1..count looked up by name among root's children.
  r.Storage.TotalDisks = Int(root, "disk_num");
  r.Storage.HddCount = Int(root, "hdd_disk_num");
  r.Storage.SsdCount = Int(root, "ssd_disk_num");
  r.Storage.M2DiskCount = Int(root, "m2_disk_num");
  // Ties a count and an output list to the name stems of one kind. The rows are positional, with
  // alert before ssd, while the SystemDiskInfo built below takes ssd before alert.
  struct Kind {
    int64_t count;
    std::vector<SystemDiskInfo>* out;
    const char *installed, *temp, *alert, *ssd;
  };
  const Kind kinds[] = {
      {r.Storage.HddCount, &r.Storage.Disks, "disk_installed", "tempc", "temp_alert", "hd_is_ssd"},
      {r.Storage.SsdCount, &r.Storage.SSDs, "ssd_installed", "ssd_tempc", "ssd_temp_alert", "ssd_is_ssd"},
      {r.Storage.M2DiskCount, &r.Storage.M2s, "m2_disk_installed", "m2_disk_tempc", "m2_disk_temp_alert", "m2_is_ssd"},
  };
  // A NAS has a handful of bays; a count far beyond any enclosure is a
  // broken reply, not a reason to build millions of entries.
  constexpr int64_t kMaxBays = 1024;
  for (const Kind& k : kinds) {
    // Entry 2 of the last kind reads "m2_disk_installed2", "m2_disk_tempc2" and so on. Bays not
    // flagged as installed still get an entry. A zero or negative count adds none; a count of 5000
    // stops at 1024 entries while the reported count stays 5000.
    for (int64_t i = 1; i <= std::min(k.count, kMaxBays); ++i) {
      std::string n = std::to_string(i);
      k.out->push_back(SystemDiskInfo{i, Flag(root, k.installed + n), Int(root, k.temp + n), Flag(root, k.ssd + n),
                                      Flag(root, k.alert + n)});
    }
  }

  r.Network.InterfaceCount = Int(root, "nic_cnt");
  // Six slots are probed whatever nic_cnt says; that figure is only passed on.
  for (int i = 1; i <= 6; ++i) {
    std::string n = std::to_string(i);
    std::string ifindex = Str(root, "ifindex" + n), ifname = Str(root, "ifname" + n);
    // A slot without index or name is skipped, not taken as the end, so slot 4 is still read when
    // slot 3 is missing.
    if (ifindex.empty() || ifname.empty()) continue;
    SystemNetworkInterface it;
    it.Index = AtoiOrZero(ifindex);
    it.Name = ifname;
    it.DisplayName = Str(root, "dname" + n);
    it.IPAddress = Str(root, "eth_ip" + n);
    it.Netmask = Str(root, "eth_mask" + n);
    it.MacAddress = Str(root, "eth_mac" + n);
    it.Status = Flag(root, "eth_status" + n);
    it.MaxSpeedMbps = Int(root, "eth_max_speed" + n);
    it.UsageType = Str(root, "eth_usage" + n);
    it.RxPackets = Int(root, "rx_packet" + n);
    it.TxPackets = Int(root, "tx_packet" + n);
    it.ErrorPackets = Int(root, "err_packet" + n);
    r.Network.Interfaces.push_back(std::move(it));
  }

  // The parts come from the reply and may be of any size, so each step saturates. 1 day, 2 hours,
  // 3 minutes and 4 seconds make 86400 + 7200 + 180 + 4 = 93784 seconds.
  int64_t seconds = SatAdd(SatAdd(SatMul(Int(root, "uptime_day"), 86400), SatMul(Int(root, "uptime_hour"), 3600)),
                           SatAdd(SatMul(Int(root, "uptime_min"), 60), Int(root, "uptime_sec")));
  // Seconds to nanoseconds: 93784 becomes 93784000000000. An int64_t holds a little over 106751
  // days this way; a longer uptime stays at the maximum.
  r.System.Uptime = SatMul(seconds, 1000000000);
  // At most three fans are read, and a zero or negative count gives none.
  int64_t fans = std::min<int64_t>(Int(root, "sysfan_count"), 3);
  for (int64_t i = 1; i <= fans; ++i) {
    std::string n = std::to_string(i);
    r.System.Fans.push_back(
        SystemFanInfo{i, Int(root, "sysfan" + n), Str(root, "sysfan" + n + "_stat"), Flag(root, "sysfan_fail" + n)});
  }
  r.System.SystemTemp = SystemTempInfo{Int(root, "sys_tempc"), Int(root, "sys_tempf"), Int(root, "SysTempWarnT"),
                                       Int(root, "SysTempErrT")};
  // Both entries are added without a count or presence check, so power_status has two entries even
  // when the reply names neither.
  for (int i = 1; i <= 2; ++i) {
    std::string n = std::to_string(i);
    r.System.PowerStatus.push_back(SystemPowerInfo{i, Str(root, "Power" + n + "Status"), Int(root, "Power" + n + "Temp"),
                                                   Str(root, "PowerFanStatus" + n)});
  }
  return r;
}

}  // namespace internal

}  // namespace nasstatus
