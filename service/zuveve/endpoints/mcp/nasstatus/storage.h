// The storage manager: the NAS's pools, volumes, RAID groups and disks from
// the disk-management CGI, joined into one hierarchy for `list_storages`.
// Its volume and pool lists and IsZenith also serve the shared-folder tools.
//
// Every operation sends its requests with the calling user's NAS session
// (user name from the request context) and blocks until the NAS answers:
// call from a worker thread. Operations return plain errors (not MCP
// errors): a transport or decoding failure as the request object reports
// it, an unaccepted reply as "failed to get ... list: <reply text>", and
// ListStorages wraps the first failing step ("failed to list pools: ...").
#pragma once

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nasstatus {

// ---- NAS reply records (XML; only the named children are read)

// One volume row. Children not named below are kept in `children` (first
// occurrence of each name, texts) for callers that read further ones.
struct VolumeInfo {
  std::string VolNo;
  std::string VolLabel;
  std::string UsedType;
  std::string PoolID;
  mcpmodels::AnyBool ThinVolume;
  mcpmodels::AnyInt CapacityBytes;
  mcpmodels::AnyInt FreesizeBytes;
  mcpmodels::AnyInt AllocatedBytes;
  mcpmodels::AnyInt RealUsedKB;
  mcpmodels::AnyFloat UsedPercent;
  mcpmodels::AnyFloat AvailablePercent;
  mcpmodels::AnyFloat RealsizePercent;
  mcpmodels::AnyFloat VolAllocatePercent;
  std::string OverSubscribedKB;
  // Every child element of the row with its text, in document order.
  std::vector<std::pair<std::string, std::string>> children;

  // Text of the child `name` ("" when absent).
  std::string Child(const std::string& name) const;
};

struct ListVolumesResponse {
  std::string AuthPassed;
  std::string Result;
  std::vector<VolumeInfo> Volumes;  // Volume_Index rows
};

struct RaidRowRef {
  std::string RaidID;
};

// One pool row; all children are texts.
struct PoolInfo {
  std::string PoolID;
  std::string PoolStatus;
  std::string PoolCapacity;
  std::string PoolAllocated;
  std::string PoolFreesize;
  std::string IsSsdPool;
  std::string PoolType;
  std::vector<RaidRowRef> OpReserveRaids;  // op_reserve_row/raid_row
};

struct PoolModel {
  std::string ModelName, InternalModelName, Platform, PlatformEx, CustomModelName, DisplayModelName;
  mcpmodels::AnyBool SasModel, StorageV2, EncryptfsSupported, IsZfs;
};

struct PoolFirmware {
  std::string Name, Version, Number, Build, Patch, BuildTime;
};

// The pool detail reply.
struct ListPoolsResponse {
  std::string AuthPassed;
  PoolModel Model;
  PoolFirmware Firmware;
  std::vector<PoolInfo> Pools;

  // The ZFS edition: the firmware name, lower-cased, ends with "zenith".
  bool IsZenith() const;
  // The pool with that id, or nullptr.
  const PoolInfo* FindPool(const std::string& pool_id) const;
};

struct RaidInfo {
  std::string RaidID;
  std::string RaidLevel;
  std::string PoolID;
  std::string PdList;  // disk numbers joined by ","
};

struct ListRaidsResponse {
  std::string Result;
  std::vector<RaidInfo> Raids;
};

struct DiskInfo {
  std::string HdNo, SlotID, PdAlias, VendorName, HdModelNumber, HddType, HdSize, DiskPath, SlotInterface;
};

struct ListDisksResponse {
  std::string Result;
  std::vector<DiskInfo> Disks;
};

// ---- The answer of list_storages

struct DiskSummary {
  std::string DiskNo, SlotID, PdAlias, VendorName, ModelNumber, Type, Size, DiskPath;
  bool Usable = false;
  std::string Temperature, Status, Interface;
  double CapacityGB = 0;
  std::string DiskUsedType;
};

struct RaidInfoSummary {
  std::string RaidID;
  std::string RaidLevel;
  std::vector<DiskSummary> Disks;
};

struct StorageVolumeInfo {
  std::string VolNo, VolLabel, PoolID, UsedType;
  bool ThinVolume = false;
  int64_t CapacityBytes = 0;
  int64_t FreesizeBytes = 0;
  int64_t RealUsedBytes = 0;
  double UsedPercent = 0;
  double AvailablePercent = 0;
  double OversubscribedPercent = 0;
};

struct StoragePoolInfo {
  std::string PoolID, PoolStatus;
  uint64_t PoolCapacity = 0;
  uint64_t PoolFreesize = 0;
  uint64_t PoolAllocated = 0;
  std::string IsSsdPool, PoolType;
  std::vector<RaidInfoSummary> RaidInfo;  // "raid_info", left out when empty
  std::vector<StorageVolumeInfo> Volumes;  // "volumes", [] when none
};

struct StorageHierarchyResponse {
  std::string OS;  // "zenith" or "halos"
  std::optional<std::vector<StoragePoolInfo>> Pools;  // null when never filled
};

nlohmann::ordered_json ToJSON(const StorageHierarchyResponse& r);

// ---- The manager

class StorageManager : public zuvevemodels::McpEndpoint {
 public:
  // "McpProviderStorageManager".
  std::string GetName() const override = 0;
  // Volume list without application-package volumes, each row replaced by
  // its detail row when the NAS sent one.
  virtual boost::asio::awaitable<std::pair<ListVolumesResponse, errors::ErrorPtr>> ListVolumes(
      const mcperror::ContextPtr& ctx) = 0;
  // The pool detail reply of every listed pool.
  virtual boost::asio::awaitable<std::pair<ListPoolsResponse, errors::ErrorPtr>> ListPools(
      const mcperror::ContextPtr& ctx) = 0;
  // RAID groups and disks of enclosure 0 (the NAS itself).
  virtual boost::asio::awaitable<std::pair<ListRaidsResponse, errors::ErrorPtr>> ListRaids(
      const mcperror::ContextPtr& ctx) = 0;
  virtual boost::asio::awaitable<std::pair<ListDisksResponse, errors::ErrorPtr>> ListDisks(
      const mcperror::ContextPtr& ctx) = 0;
  virtual boost::asio::awaitable<std::pair<StorageHierarchyResponse, errors::ErrorPtr>> ListStorages(
      const mcperror::ContextPtr& ctx) = 0;
  // Hands list_storages alone to `add` (the status provider registers that
  // tool itself; kept for callers that want the storage tool alone).
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
};

// REQUIRES: provider is not null.
std::shared_ptr<StorageManager> NewStorageManager(std::shared_ptr<nasservice::NasRequestProvider> provider);

// "3.5 TB" -> 3500000000000, "2 TiB" -> 2199023255552: a decimal number
// (thousands commas allowed) and an optional unit, case-insensitive: B or
// none, k/kB, M/MB, G/GB, T/TB, P/PB, E/EB (powers of 1000) and ki/KiB ...
// ei/EiB (powers of 1024). nullopt for any other text and for a size of
// 2^64 bytes or more.
std::optional<uint64_t> ParseByteSize(std::string_view text);

}  // namespace nasstatus
