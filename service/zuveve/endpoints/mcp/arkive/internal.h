// Pieces of the file-manager provider tested on their own: decoding of the
// NAS's replies, path cleaning, time texts.
#pragma once

#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/arkive/arkive.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/streamed.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace arkive::internal {

using mcpmodels::DecodeFailure;

// The three tools over `m`, in their order; times written by `t`.
std::vector<std::shared_ptr<zuvevemodels::Command>> NewCommands(std::shared_ptr<ArkiveManager> m, TimeText t);

// ---- Replies (DecodeFailure when a member has the wrong JSON kind; null
// is an empty record)

// The entries ("datas") of a folder listing, decoded one at a time while
// the reply is parsed (hand Stream() to the request): a large folder's
// listing is never held as one JSON tree. The first entry that does not
// decode ends the decoding; DecodeListFiles raises its failure after the
// reply's other members, as it does for a reply decoded whole.
class ListingEntries : public mcpmodels::StreamedRecords<File> {
 public:
  ListingEntries();
};

// `entries`: the listing's entries came through it (when the reply had them
// as a list); `j` is the rest of the reply.
ListFilesResponse DecodeListFiles(const nlohmann::json& j, ListingEntries* entries = nullptr);
// The root tree: a JSON list of items (null: no list).
ListRootResponse DecodeListRoot(const nlohmann::json& j);
// get_search_result and the second API's fetch: the list under "datas".
SearchResponse DecodeSearch(const nlohmann::json& j);

// The second API's cache creation.
struct Search6StartResponse {
  struct Cluster {
    std::string Value;
    int64_t Count = 0;
  };
  std::vector<Cluster> Clusters;
  std::string UUID;
  int64_t Total = 0, ErrorCode = 0;
  std::string ErrorMessage, Version, Build;
  int64_t Status = 0;
  std::string Success;
};
Search6StartResponse DecodeSearch6Start(const nlohmann::json& j);

// The small status replies: {"status", "pid"} of a start, a copy, a move
// and a delete; {"status"} of a folder creation; {"status", "success"} of a
// search stop.
struct StatusReply {
  int64_t Status = 0, Pid = 0;
  std::string Success;
};
StatusReply DecodeStatus(const nlohmann::json& j);

// The task list's {"total", "datas"}.
std::vector<Task> DecodeTasks(const nlohmann::json& j);

// ---- Paths

// The lexically shortest path naming the same place: repeated slashes as
// one, "." elements dropped, each ".." removed with the element before it
// (at the root, dropped), no trailing slash; "/" for the root. `path`
// begins with "/".
std::string CleanPath(std::string_view path);

// ---- Times

// RFC 3339 texts of Unix seconds with the given zone rule (unset: the
// local zone). Seconds beyond what a time point holds (about the years
// 1678 to 2262) are written as the nearest instant it does hold.
TimeText MakeTimeText(std::function<int(Time)> zone_offset);

}  // namespace arkive::internal
