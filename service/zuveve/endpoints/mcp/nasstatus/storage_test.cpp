/*
 * Checks the parsing and joining steps behind the storage list on hand-built records and small XML
 * texts, with no NAS request. Size texts go through ParseByteSize. Pool, volume, RAID and disk
 * records go through BuildHierarchy and ToJSON, and the answer is compared as one JSON text, so
 * key order and left-out keys are checked too. XML rows go through ParseVolumes and
 * ParsePoolDetail, with readable values and with flags that must be refused.
 */
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <gtest/gtest.h>

namespace nasstatus::internal {
namespace {

// Covers both unit families: "1.5ki" is 1.5 x 1024 = 1536, while "7 k" is decimal and gives 7000.
// 18 EB still fits below 2^64, about 18.4 x 10^18. A leading space, a sign, a second point or an
// unknown unit refuses the whole text.
TEST(ByteSizes, ParseTable) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"3.5 TB", 3500000000000ull},
      {"2 TiB", 2199023255552ull},
      {"12 GB", 12000000000ull},
      {"12gb", 12000000000ull},
      {"1,200 GB", 1200000000000ull},
      {"512 GiB", 549755813888ull},
      {"1.5ki", 1536},
      {"42", 42},
      {"42 B", 42},
      {"7 k", 7000},
      {"1 EiB", 1152921504606846976ull},
      {"18 EB", 18000000000000000000ull},
      {"19 EB", std::nullopt},  // beyond 2^64: refused, not wrapped
      {"n/a", std::nullopt},
      {"", std::nullopt},
      {" 3 TB", std::nullopt},
      {"1.2.3 GB", std::nullopt},
      {"3 XB", std::nullopt},
      {"-3 GB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseByteSize(c.text), c.want) << c.text;
}

// Sets just the fields the join rules depend on; the others keep their defaults, hence the empty
// and zero values in the expected text. `over` stays a text so that a test can pass one that is no
// number.
VolumeInfo Vol(std::string no, std::string pool, std::string used_type, int64_t cap, std::string over) {
  VolumeInfo v;
  v.VolNo = std::move(no);
  v.PoolID = std::move(pool);
  v.UsedType = std::move(used_type);
  v.CapacityBytes = cap;
  v.OverSubscribedKB = std::move(over);
  return v;
}

TEST(Hierarchy, JoinRules) {
  ListPoolsResponse pools;
  pools.Firmware.Name = "HalOS ZENITH";
  PoolInfo a;
  a.PoolID = "1";
  // Pool sizes arrive as texts and leave as byte counts: "1 GB" becomes 1000000000, and the empty
  // sizes of the other pools become 0.
  a.PoolCapacity = "1 GB";
  PoolInfo b;
  b.PoolID = "2";
  b.OpReserveRaids = {{"7"}, {"missing"}, {"8"}};
  PoolInfo c;
  c.PoolID = "3";
  pools.Pools = {a, b, c};
  ListVolumesResponse vols;
  // Oversubscription is the KB figure x 1024 as a share of the capacity: 1048576 x 1024 /
  // 2147483648 is 50 percent, and -1 x 1024 / 100 is -1024 percent. A capacity of 0 and the text
  // "x1" both give 0. The "system" volume is absent from the expected list.
  vols.Volumes = {Vol("1", "1", "data", 2147483648, "1048576"), Vol("2", "1", "system", 10, ""),
                  Vol("3", "1", "data", 0, "5"), Vol("4", "2", "data", 100, "-1"), Vol("5", "2", "data", 100, "x1")};
  ListRaidsResponse raids;
  // Groups 7 and 8 name no pool, so only the reserved rows of pool 2 can bring them in.
  raids.Raids = {{"5", "1", "1", "1,9,2"}, {"6", "0", "1", ""}, {"7", "5", "", ""}, {"8", "6", "", "2"}};
  ListDisksResponse disks;
  disks.Disks = {{"1", "s1", "Disk 1", "", "", "", "", "", ""}, {"2", "s2", "Disk 2", "V", "M", "HDD", "4 TB", "/d", "SATA"}};

  StorageHierarchyResponse r = BuildHierarchy(pools, vols, raids, disks);
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(r)),
            R"({"os":"zenith","pools":[)"
            // the first RAID row naming the pool is its only group; unknown disk 9 left out
            R"({"pool_id":"1","pool_status":"","pool_capacity":1000000000,"pool_freesize":0,"pool_allocated":0,)"
            R"("is_ssd_pool":"","pool_type":"","raid_info":[{"raid_id":"5","raid_level":"1","disks":[)"
            R"({"disk_no":"1","slot_id":"s1","pd_alias":"Disk 1","usable":false},)"
            R"({"disk_no":"2","slot_id":"s2","pd_alias":"Disk 2","vendor_name":"V","model_number":"M","type":"HDD",)"
            R"("size":"4 TB","disk_path":"/d","usable":false,"interface":"SATA"}]}],"volumes":[)"
            R"({"vol_no":"1","vol_label":"","pool_id":"1","used_type":"data","thin_volume":false,)"
            R"("capacity_bytes":2147483648,"freesize_bytes":0,"realused_bytes":0,"used_percent":0,)"
            R"("available_percent":0,"oversubscribed_percent":50},)"
            R"({"vol_no":"3","vol_label":"","pool_id":"1","used_type":"data","thin_volume":false,"capacity_bytes":0,)"
            R"("freesize_bytes":0,"realused_bytes":0,"used_percent":0,"available_percent":0,)"
            R"("oversubscribed_percent":0}]},)"
            // no RAID row names pool 2: its reserved rows in order, unknown ids add nothing
            R"({"pool_id":"2","pool_status":"","pool_capacity":0,"pool_freesize":0,"pool_allocated":0,)"
            R"("is_ssd_pool":"","pool_type":"","raid_info":[{"raid_id":"7","raid_level":"5","disks":[]},)"
            R"({"raid_id":"8","raid_level":"6","disks":[{"disk_no":"2","slot_id":"s2","pd_alias":"Disk 2",)"
            R"("vendor_name":"V","model_number":"M","type":"HDD","size":"4 TB","disk_path":"/d","usable":false,)"
            R"("interface":"SATA"}]}],"volumes":[)"
            R"({"vol_no":"4","vol_label":"","pool_id":"2","used_type":"data","thin_volume":false,"capacity_bytes":100,)"
            R"("freesize_bytes":0,"realused_bytes":0,"used_percent":0,"available_percent":0,)"
            R"("oversubscribed_percent":-1024},)"
            R"({"vol_no":"5","vol_label":"","pool_id":"2","used_type":"data","thin_volume":false,"capacity_bytes":100,)"
            R"("freesize_bytes":0,"realused_bytes":0,"used_percent":0,"available_percent":0,)"
            R"("oversubscribed_percent":0}]},)"
            // no groups at all: no raid_info key; no volumes: an empty list
            R"({"pool_id":"3","pool_status":"","pool_capacity":0,"pool_freesize":0,"pool_allocated":0,)"
            R"("is_ssd_pool":"","pool_type":"","volumes":[]}]})");

  // With no pools the list is null, whereas a pool without volumes has an empty list.
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(BuildHierarchy({}, {}, {}, {}))), R"({"os":"halos","pools":null})");
}

// "Zenith2" contains the word but does not end with it, and the empty name is shorter than the
// suffix; both must give false.
TEST(Hierarchy, ZenithDetection) {
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{
           {"ZENITH", true}, {"halos zenith", true}, {"Zenith2", false}, {"Halos", false}, {"", false}}) {
    ListPoolsResponse p;
    p.Firmware.Name = name;
    EXPECT_EQ(p.IsZenith(), want) << name;
  }
}

TEST(Hierarchy, VolumeRowsKeepEveryChild) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<VeltraDocRoot><result>0</result><Volume_Index><row><vol_no>1</vol_no><thin_volume>yes</thin_volume>"
      "<realused_kb>9223372036854775807</realused_kb><allocated_bytes>12</allocated_bytes><extra>e</extra></row>"
      "</Volume_Index></VeltraDocRoot>"));
  ListVolumesResponse r = ParseVolumes(doc.child("VeltraDocRoot"), "Volume_Index");
  ASSERT_EQ(r.Volumes.size(), 1u);
  EXPECT_TRUE(r.Volumes[0].ThinVolume.Value());
  EXPECT_EQ(r.Volumes[0].AllocatedBytes.Value(), 12);
  // `extra` has no field of its own, so only Child can reach it.
  EXPECT_EQ(r.Volumes[0].Child("extra"), "e");

  // realused_kb x 1024 saturates rather than overflowing.
  ListPoolsResponse pools;
  pools.Pools = {PoolInfo{}};
  // The XML row has no pool_id, so an empty pool id is what makes the two join.
  pools.Pools[0].PoolID = "";
  auto h = BuildHierarchy(pools, r, {}, {});
  ASSERT_TRUE(h.Pools);
  ASSERT_EQ((*h.Pools)[0].Volumes.size(), 1u);
  EXPECT_EQ((*h.Pools)[0].Volumes[0].RealUsedBytes, std::numeric_limits<int64_t>::max());
}

// A flag that is present but unreadable, here empty or "on", throws out of the parse, so the
// caller gets no partly filled reply. The second load_string replaces the first tree in `doc`.
TEST(Hierarchy, BadFlagFailsTheWholeReply) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<VeltraDocRoot><Volume_Index><row><vol_no>1</vol_no><thin_volume></thin_volume></row></Volume_Index>"
      "</VeltraDocRoot>"));
  EXPECT_THROW(ParseVolumes(doc.child("VeltraDocRoot"), "Volume_Index"), DecodeFailure);
  ASSERT_TRUE(doc.load_string("<VeltraDocRoot><model><is_zfs>on</is_zfs></model></VeltraDocRoot>"));
  EXPECT_THROW(ParsePoolDetail(doc.child("VeltraDocRoot")), DecodeFailure);
}

}  // namespace
}  // namespace nasstatus::internal
