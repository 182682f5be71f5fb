// The NAS status provider ("nasstatus"): seven read-only, administrator-only
// tools (event log, installed application packages, system information,
// load and top-process history, storage hierarchy, surveillance logs), and
// the lookups other providers use: the NAS application list and the
// high-availability test.
//
// Readers take the calling user's name from the request context and send
// their NAS calls with that user's session; they block until the NAS
// answers, so call them from a worker thread. They raise (throw) MCP errors
// built by the mcpmodels error builders; the storage reader (storage.h)
// returns plain errors instead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/endpoints/mcp/nasstatus/storage.h"
#include "service/zuveve/endpoints/mcp/nasstatus/sysinfo.h"
#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"
#include "service/zuveve/systemmonitor/systemmonitor.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nasstatus {

using Time = std::chrono::system_clock::time_point;

// ---- Event log

// One event as list_logs answers it.
struct Log {
  int64_t ID = 0;
  std::string Severity;  // info, warning, error, or level-<n>
  std::string Date, Time, IP, User, Application, Category, Message, ClientApp;
};
nlohmann::ordered_json ToJSON(const Log& l);

struct ListLogResponse {
  std::vector<Log> Data;  // always a list
  int64_t Total = 0;
  int64_t SeverityInfo = 0, SeverityWarn = 0, SeverityError = 0;
  int64_t Latest = 0, Change = 0;
  bool Online = false;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
};

// ---- Installed application packages

struct Bundlo {
  std::string Name, DisplayName, Version;
  std::string Author, InstallDate, InstallPath;  // left out when empty
  bool Enabled = false;
  std::string Status, Build, FirmwareMin, FirmwareMax, Visible, Dependency;  // left out when empty
};
nlohmann::ordered_json ToJSON(const Bundlo& b);

// ---- Surveillance logs

struct OptelLogResponse {
  std::string OptelVersion, OptelProduct;
  int64_t TotalLogs = 0;
  std::string StartTime, EndTime;
  std::map<std::string, int64_t> ContentCounts;  // left out when empty
  std::string Message;                           // left out when empty
};
nlohmann::ordered_json ToJSON(const OptelLogResponse& r);

// The summary of the surveillance application's CSV log text for the
// requested range (times formatted in the local zone).
OptelLogResponse ParseOptelCSV(const std::string& text, Time start, Time end);

// ---- Application list

struct AppModel {
  std::string ModelName, InternalModelName, Platform, PlatformEx, DisplayModelName;
  mcpmodels::AnyBool SasModel, StorageV2, EncryptfsSupported, IsZfs;
};
struct AppFirmware {
  std::string Name, Version, Number, Build, Patch, BuildTime;
};
struct AppService {
  std::string ID, VeltraKey, URL;
  mcpmodels::AnyBool Removed, Enabled;
  mcpmodels::AnyInt Port;
  mcpmodels::AnyBool PortEnabled;
  mcpmodels::AnyInt SslPort;
  mcpmodels::AnyBool SslEnabled, Supported, Installed, Upgraded, Allowed, IconShowUp;
};
struct AvailableAppsResponse {
  AppModel Model;
  AppFirmware Firmware;
  std::vector<AppService> Services;  // document order
};
nlohmann::ordered_json ToJSON(const AvailableAppsResponse& r);

// ---- High availability

struct HANode {
  std::string AliasName;
  bool Alive = false;
  std::string AsRole;
  bool Connected = false, Controllable = false;
  std::string Hostname, ID;
  std::vector<std::string> InternalIPs;
  std::string IP;
  bool IsLeader = false, Local = false;
  std::string ManagementIP;
  bool MgmtConnected = false;
  int64_t Order = 0;
  bool Rebooting = false;
  std::string Role;
  bool ShuttingDown = false;
  std::string SmbInstance, Suid;
};
struct HACluster {
  std::string CurrentStage, CurrentStep;
  bool Force = false, IsAPISyncing = false, IsCluster = false;
  std::vector<HANode> Nodes;
  int64_t Progress = 0;
  std::string Reason, RecoverState;
  std::vector<std::string> Stages;
  std::string Status;
  std::vector<std::string> Steps;
};
struct HAStatusResponse {
  std::string Collection;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
  HACluster Single;
};

class HAStatusManager {
 public:
  virtual ~HAStatusManager() = default;
  // Raises ErrCommunication (no reply), ErrInvalidResponse (status >= 400,
  // a reply that does not decode).
  virtual boost::asio::awaitable<HAStatusResponse> GetHAStatus(const mcperror::ContextPtr& ctx) = 0;
  // Whether the NAS is a high-availability cluster. Every internal error of
  // GetHAStatus (no high-availability API, no reply, a reply that does not
  // decode) counts as no cluster, without an error; any other is raised.
  virtual boost::asio::awaitable<bool> IsHA(const mcperror::ContextPtr& ctx) = 0;
};

// REQUIRES: provider is not null.
std::shared_ptr<HAStatusManager> NewHAStatusManager(std::shared_ptr<nasservice::NasRequestProvider> provider);

// ---- The provider

class NasStatusManager : public zuvevemodels::McpEndpoint {
 public:
  // "McpProviderNasStatusManager".
  std::string GetName() const override = 0;
  // Surveillance-log summary of [start, end] (a zero time is not sent).
  virtual boost::asio::awaitable<OptelLogResponse> GetOptelLogs(const mcperror::ContextPtr& ctx, Time start,
                                                                 Time end) = 0;
  virtual boost::asio::awaitable<SystemInfoResponse> GetSystemInfo(const mcperror::ContextPtr& ctx) = 0;
  virtual boost::asio::awaitable<AvailableAppsResponse> ListAvailableApps(const mcperror::ContextPtr& ctx) = 0;
  // Refuses offset < 0 and limit <= 0 with ErrBadRequest before any call.
  virtual boost::asio::awaitable<ListLogResponse> ListLogs(const mcperror::ContextPtr& ctx, int64_t offset,
                                                           int64_t limit, std::vector<std::string> severities,
                                                           std::string text) = 0;
  // The packages of /etc/config/bundlo.conf (below TESSEL_SYSROOT), in file
  // order (empty when the file has no section; list_bundlos then answers
  // null). Raises ErrInternal when the file cannot be opened or read.
  virtual boost::asio::awaitable<std::vector<Bundlo>> ListBUNDLOs(const mcperror::ContextPtr& ctx) = 0;
  // Hands the seven tools to `add`: list_logs, list_bundlos,
  // get_system_info, query_load_avg, query_top_processes, list_storages,
  // get_optel_logs. Never fails.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
};

// The request provider for the storage tool, asked at Register time.
using StorageProviderFunc = std::function<std::shared_ptr<nasservice::NasRequestProvider>()>;

// `provider` serves every reader; `monitor` may be null (the query tools
// then answer as their failure rules say). list_storages gets a storage
// manager over `storage_provider()` when given, else over the current NAS
// session service (nasservice::GetNASService(), built when there is none).
// REQUIRES: provider is not null.
std::shared_ptr<NasStatusManager> NewNasStatusManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                      std::shared_ptr<systemmonitor::SystemMonitor> monitor,
                                                      StorageProviderFunc storage_provider = nullptr);

}  // namespace nasstatus
