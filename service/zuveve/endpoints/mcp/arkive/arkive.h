// The file-manager provider ("arkive"): list_files, search_files and
// create_folder over the NAS's file-manager application, always as the
// calling user, with that user's NAS session (the NAS's own access rights
// decide what the user sees and may change), and the manager behind them.
//
// Every operation is a coroutine that awaits the NAS. The operations of the
// tools raise MCP errors built by the mcpmodels error builders; a search for
// which the NAS has neither search API raises a ToolFailure wrapping
// mcperror::ErrUnsupportedArkiveAPI; a call for which the NAS session
// service gives no request object sends nothing and raises a ToolFailure as
// well. The copy, move, delete and task operations, which no tool uses,
// return a plain error as the second member of their pair instead.
#pragma once

#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace arkive {

using Time = std::chrono::system_clock::time_point;

template <typename T>
using Result = std::pair<T, errors::ErrorPtr>;

// ---- Records of the NAS's replies, with the members the answers use

// One directory entry (get_list) or search hit (its filepath is the full
// path).
struct File {
  std::string Filename;
  mcpmodels::AnyBool Isfolder;
  mcpmodels::AnyInt Filesize;
  std::string Filepath, Group, Owner, Privilege;
  int64_t Epochmt = 0;  // Unix seconds
  mcpmodels::AnyBool Exist, IsLink;
};

struct ListFilesRequest {
  int64_t Offset = 0;  // "start"
  int64_t Limit = 0;
  std::string Path;
};

struct ListFilesResponse {
  int64_t Total = 0, MaxItemLimit = 0, RealTotal = 0;
  mcpmodels::AnyBool IsAclEnable, IsWinaclSupport, IsWinaclEnable;
  std::optional<std::vector<File>> Datas;  // nullopt: absent or null
};

// One share at the root.
struct RootItem {
  std::string Text, ID, VolumeName;
  mcpmodels::AnyInt VolumeID;
  mcpmodels::AnyBool VolumeAvail, RecycleBin;
};

struct ListRootResponse {
  std::optional<std::vector<RootItem>> RootItems;  // nullopt: the NAS said null
  int64_t Total = 0;
};

struct SearchRequest {
  std::string Path, Name;
};

struct SearchResponse {
  std::optional<std::vector<File>> Data;  // nullopt: never filled ("data":null)
};

// One background task of the file manager.
struct Task {
  int64_t Pid = 0, Type = 0;
  std::string From, To, Tsize, Tnum, Csize, Cnum, Filename, Filepath;
  int64_t RestSec = 0, Copying = 0;
  std::string Percent, User;
  int64_t StartTime = 0, EndTime = 0, NowTime = 0;  // Unix seconds
  int64_t ErrCode = 0, Speed = 0, AverageSpeed = 0, RetryTimes = 0;
};

// ---- Their JSON forms for the client

// A Unix time as the answers write it: RFC 3339, whole seconds, the zone
// offset at that instant ("Z" at 0).
using TimeText = std::function<std::string(int64_t unix_seconds)>;

nlohmann::ordered_json ToJSON(const ListFilesResponse& r, const TimeText& t);
nlohmann::ordered_json ToJSON(const ListRootResponse& r);
nlohmann::ordered_json ToJSON(const SearchResponse& r, const TimeText& t);
nlohmann::ordered_json ToJSON(const Task& task, const TimeText& t);

// ---- The manager

class ArkiveManager : public zuvevemodels::McpEndpoint {
 public:
  // Copies `names` from `src` into `dst`; mode "rename", "skip" or
  // "overwrite" (anything else is sent empty). The task that does it.
  virtual boost::asio::awaitable<Result<Task>> CopyFile(mcperror::ContextPtr ctx, std::string src, std::string dst,
                                                        std::vector<std::string> names, std::string mode) = 0;
  // Refuses bad paths with ErrBadRequest before any call; creates the last
  // element of the cleaned path in its parent and checks it by a listing.
  virtual boost::asio::awaitable<void> CreateFolder(mcperror::ContextPtr ctx, std::string path) = 0;
  virtual boost::asio::awaitable<Result<Task>> DeleteFile(mcperror::ContextPtr ctx, std::string path,
                                                          std::vector<std::string> names) = 0;
  virtual boost::asio::awaitable<errors::ErrorPtr> DeleteTasks(mcperror::ContextPtr ctx) = 0;
  // "McpProviderArkiveManager".
  std::string GetName() const override = 0;
  // A reply without datas is ErrBadRequest "nonexistent path: <path>".
  virtual boost::asio::awaitable<ListFilesResponse> ListFiles(mcperror::ContextPtr ctx, ListFilesRequest req) = 0;
  virtual boost::asio::awaitable<ListRootResponse> ListRoot(mcperror::ContextPtr ctx) = 0;
  virtual boost::asio::awaitable<Result<std::vector<Task>>> ListTasks(mcperror::ContextPtr ctx) = 0;
  virtual boost::asio::awaitable<Result<Task>> MoveFile(mcperror::ContextPtr ctx, std::string src, std::string dst,
                                                        std::vector<std::string> names, std::string mode) = 0;
  // Hands list_files, search_files and create_folder to `add`. Never fails.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
  // The classic search (stopped on the NAS on every way out once it has
  // started), or the second search API when the classic one is missing.
  virtual boost::asio::awaitable<SearchResponse> Search(mcperror::ContextPtr ctx, SearchRequest req) = 0;
};

struct Options {
  // Zone offset (seconds east of UTC) at an instant, for the time texts of
  // the answers. Unset: the daemon's local zone.
  std::function<int(Time)> zone_offset;
  // How long the stop of a classic search may take; it runs on its own, so
  // that a call that was cancelled or failed still ends the NAS's search.
  std::chrono::milliseconds stop_timeout{10000};
};

// REQUIRES: provider is not null.
std::shared_ptr<ArkiveManager> NewArkiveManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                Options options = {});

}  // namespace arkive
