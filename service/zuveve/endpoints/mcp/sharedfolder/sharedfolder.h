// The shared-folder provider ("sharedfolder"): four administrator-only tools
// over the NAS's shared folders (list, read one with its permissions,
// create, overwrite the permissions) and the manager behind them.
//
// Every operation is a coroutine that awaits the NAS with the session of the
// calling user (ctx's user name). An operation "returns an error" as the
// second member of its pair (or as its ErrorPtr): an mcperror kind built by
// the mcpmodels error builders, or a plain error where the NAS's own
// failure text is all there is (the wizard permission API, the storage
// lookups); the tools raise it unchanged, so a plain one reaches the client
// as "Internal error occurred".
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
#include "service/zuveve/endpoints/mcp/usergroup/usergroup.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sharedfolder {

template <typename T>
using Result = std::pair<T, errors::ErrorPtr>;

// ---- The listing (XML of /cgi-bin/priv/privRequest.cgi, subfunc=share)

// One folder row.
struct SharedFolderWrap {
  std::string Checkbox, ShareName, LTime, SizeRaw, USize;
  mcpmodels::AnyInt DCnt, FCnt;  // folders and files
  mcpmodels::AnyBool Hidden;
  std::string ARight, Cmt, Unit, Webdav, ValidPath, NoSupportACL, EncryptData, EnableKsmbd, WormType;
  mcpmodels::AnyInt WormRetYear, WormRetMonth, WormRetDay;
  std::string Encrypted, SaveKey, OnDemandTiering;
  std::string SelectVolume;  // the folder's volume; negative while the NAS still creates the folder
};

struct NoDelInfo {
  std::string ShareName, ServiceName;
};

struct ShareInfo {
  mcpmodels::AnyBool SupportACL, ACLEnabled, WinACLSupport, WinACLEnabled, ABEEnabled;
  std::string SupportDmPc;
  mcpmodels::AnyInt DefShareCount;
  std::string DefShareList;  // default folders, separated by "/"
  mcpmodels::AnyInt NoDelCount;
  std::vector<NoDelInfo> NoDelList;  // folders that may not be deleted
  mcpmodels::AnyInt NoSetupCount;
  std::vector<std::string> NoSetupList;
  std::string ShareCount;
  std::vector<SharedFolderWrap> Shares;  // NAS order
  std::string Ret;                       // "0" on success
};

struct ListSharedFolder {
  std::string OS;  // "zenith" (ZFS edition) or "halos"
  ShareInfo Info;
};

// ---- Permissions

// One entry of a folder's rights. Permission is a code: "2" read and write,
// "1" read only, "0" no access.
struct PermissionNode {
  std::string Principal;  // "user" or "group"
  std::string Name;
  std::string Permission;
  std::string Editable;  // "1" or "0"
};

struct SharedFolderPermissionResponse {
  std::string TrustedDomainEnable;
  std::string Owner;
  std::string IsFolder;
  bool Individual = false;
  std::string DelegatedRolesRight;
  std::string ShareSupport, ShareEnable;
  std::vector<PermissionNode> Nodes;
  std::string HiddenAces, AclMaxAces, RichaclConverting, ProtocolConvert;
};

// The JSON form: permission as "RW", "RO" or "NO", editable as a boolean,
// "node" left out when there are no nodes.
nlohmann::ordered_json ToJSON(const SharedFolderPermissionResponse& p);

// ---- Requests (lists keep the caller's order)

struct CreateZenithSharedFolderRequest {
  std::string FolderName;
  std::string Comment;
  std::string PoolID;  // the ZFS edition's pool
  std::string VolID;   // the standard edition's volume
  int64_t QuotaSize = 0;  // bytes; the ZFS edition only
  std::vector<std::string> ReadWriteUsers, ReadOnlyUsers, DenyUsers;
  std::vector<std::string> ReadWriteGroups, ReadOnlyGroups, DenyGroups;
};

struct UpdatePermissionRequest {
  std::string SharedFolderName;
  std::string Individual;  // empty: sent as "0"
  std::vector<std::string> UsersRW, UsersRO, UsersNo;
  std::vector<std::string> GroupsRW, GroupsRO, GroupsNo;
};

// ---- Answers of the reading tools

struct Volume {
  std::string PoolID;
  bool ThinVolume = false;
  int64_t CapacityBytes = 0, FreesizeBytes = 0, AllocatedBytes = 0;
  double UsedPercent = 0, AvailablePercent = 0;
};

struct SharedFolderResponse {
  std::string Name;
  int64_t DirCount = 0, FileCount = 0;
  bool Hidden = false;
  std::string Comment;
  std::string WormType;  // "disabled", "enterprise" or "compliance"
  int64_t WormRetYear = 0, WormRetMonth = 0, WormRetDay = 0;
  std::string VolumeID;
  std::optional<Volume> Vol;  // its keys stand beside the folder's
};
nlohmann::ordered_json ToJSON(const SharedFolderResponse& r);

// A listed folder as the tools answer it, with the volume whose number is
// the folder's selectVolume (none: no volume data).
SharedFolderResponse ConvertFolder(const SharedFolderWrap& row, const nasstatus::ListVolumesResponse* volumes);

// ---- The manager

class SharedFolderManager : public zuvevemodels::McpEndpoint {
 public:
  // Validates, creates on the NAS's edition (standard, ZFS or ZFS cluster),
  // waits until the folder is ready, then overwrites its permissions. No
  // error: the folder exists, is ready and carries the requested rights. A
  // failure after the NAS accepted the folder leaves it in place.
  virtual boost::asio::awaitable<errors::ErrorPtr> CreateSharedFolder(const mcperror::ContextPtr& ctx,
                                                                      CreateZenithSharedFolderRequest req) = 0;
  // Refuses default folders and those the NAS will not delete; no tool.
  virtual boost::asio::awaitable<errors::ErrorPtr> DeleteSharedFolder(const mcperror::ContextPtr& ctx,
                                                                      std::string name) = 0;
  // "McpProviderSharedFolderManager".
  std::string GetName() const override = 0;
  // Through the access-control API, or the wizard API where the NAS lacks
  // the former (404 only).
  virtual boost::asio::awaitable<Result<SharedFolderPermissionResponse>> GetSharedFolderPermission(
      const mcperror::ContextPtr& ctx, std::string name) = 0;
  // True unless the NAS answers exactly "0".
  virtual boost::asio::awaitable<Result<bool>> IsSharedFolderExist(const mcperror::ContextPtr& ctx,
                                                                   std::string name) = 0;
  // Every folder with its detail counters and comment (a folder whose
  // detail fails keeps the listing's), in the NAS's order.
  virtual boost::asio::awaitable<Result<ListSharedFolder>> ListSharedFolders(const mcperror::ContextPtr& ctx) = 0;
  // Hands list_shared_folder, create_shared_folder,
  // update_shared_folder_permission and get_shared_folder to `add`. Never
  // fails.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
  // Replaces every user and group entry of the folder with the request's,
  // then reads the rights back until each requested name shows its right
  // (20 s); answers that read.
  virtual boost::asio::awaitable<Result<SharedFolderPermissionResponse>> UpdateSharedFolderPermission(
      const mcperror::ContextPtr& ctx, UpdatePermissionRequest req) = 0;
};

// The NAS session service's current instance, asked at each storage or
// cluster lookup.
using ProviderFunc = std::function<std::shared_ptr<nasservice::NasRequestProvider>()>;
// A user and group manager on the current NAS session service.
using AccountsFunc = std::function<std::shared_ptr<usergroup::UserGroupManager>()>;

struct Options {
  // Storage and cluster lookups. Unset: nasservice::GetNASService().
  ProviderFunc current;
  // User and group lookups. Unset, or answering null: every lookup fails.
  AccountsFunc accounts;
  // Waits for a new folder and for applied rights. Unset: rt::SystemClock().
  std::shared_ptr<rt::Clock> clock;
  // The wall time sent with an access-control overwrite. Unset: the system
  // clock.
  std::function<std::chrono::system_clock::time_point()> wall;
};

// REQUIRES: provider is not null.
std::shared_ptr<SharedFolderManager> NewSharedFolderManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                            Options opts = {});

}  // namespace sharedfolder
