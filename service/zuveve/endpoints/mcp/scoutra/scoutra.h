// The full-text search provider ("scoutra"): advanced_search over the NAS's
// search application, which the NAS may or may not have installed. The
// structured arguments become one query text of the application's query
// language; the application and its use by the calling user are checked
// first, then the search goes to the application's REST endpoint with the
// user's NAS session.
//
// Search is a coroutine that awaits the NAS and raises MCP errors built by
// the mcpmodels error builders; every refusal is a bad request whose text
// the client receives. Without a request object for the search itself it
// raises a ToolFailure (no MCP error) and sends nothing.
#pragma once

#include "service/zuveve/endpoints/mcp/mcpmodels/anyvalues.h"
#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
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
#include <vector>

namespace scoutra {

struct ScoutraQuery {
  std::string AllWords, ExactPhrase;
  std::vector<std::string> AnyWords, NoneWords;
  std::string FileName;
  std::vector<std::string> Categories, Paths;
  int64_t SizeGreaterThan = -1;  // below 0: no size clause
  std::string SizeUnit = "MB";
};

// The query text: clauses in a fixed order (categories, size, paths, file
// name, exact phrase, any words, none words, all words) joined by one blank.
// Inside the double quotes of a value, `"` and `\` take a backslash. A path
// loses one leading slash, and the path clause is left out when no path is
// left. An any or none word that is not a plain word (a blank, a
// parenthesis, a quote, a backslash or a colon in it, a leading minus, or
// the word OR) is written as a quoted phrase; the all-words text stands as
// the caller wrote it.
std::string QueryText(const ScoutraQuery& q);

struct ScoutraRequest {
  ScoutraQuery Query;
  int64_t Offset = 0;
  int64_t Limit = 50;
  std::string SortBy = "relevance";
  std::string SortDir = "asc";
};

struct ScoutraItem {
  std::string Owner, Extension;
  mcpmodels::AnyBool Hidden;
  std::string Created;
  std::optional<std::vector<std::string>> Language;  // nullopt: written as null
  std::string Source, Privilege, Type, Path;
  int64_t Size = 0;
  std::string Name, Modified;
  std::optional<std::vector<std::string>> Category;
  std::string Group, Title;
  std::string HighlightContent;
  bool CloudFile = false;
};

struct ScoutraResponse {
  std::string Timestamp;
  int64_t Total = 0;
  std::optional<std::vector<ScoutraItem>> Items;  // nullopt: written as null
};

// The search reply; keys the records do not name are dropped. Throws
// mcpmodels::DecodeFailure when a member has the wrong JSON kind.
ScoutraResponse DecodeResponse(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const ScoutraResponse& r);

class ScoutraManager : public zuvevemodels::McpEndpoint {
 public:
  // "McpProviderScoutraManager".
  std::string GetName() const override = 0;
  // Hands advanced_search to `add`. Never fails.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override = 0;
  virtual boost::asio::awaitable<ScoutraResponse> Search(mcperror::ContextPtr ctx, ScoutraRequest req) = 0;
};

struct Options {
  // The time sent as the search's `ts`; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// `apps` serves only its application list. REQUIRES: both not null.
std::shared_ptr<ScoutraManager> NewScoutraManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                  std::shared_ptr<nasstatus::NasStatusManager> apps,
                                                  Options options = {});

}  // namespace scoutra
