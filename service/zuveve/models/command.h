// One MCP tool as a provider describes it.
#pragma once

#include "mcp/protocol.h"

#include <boost/asio/awaitable.hpp>
#include "pkg/errors/errors.h"
#include "service/tessel/models/types.h"
#include "service/zuveve/mcperror/mcperror.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

namespace zuvevemodels {

// Applied in order to a new tool that carries only its name.
using ToolOption = std::function<void(mcp::Tool&)>;

// The tool's description.
ToolOption WithDescription(std::string text);
// One argument of the input schema: `schema` is its JSON Schema (for
// example {"type":"string","description":"..."}); `required` adds the name
// to the schema's "required" list.
ToolOption WithProperty(std::string name, mcp::Json schema, bool required = false);

// The tool named `name` with the options applied in list order.
mcp::Tool BuildTool(const std::string& name, const std::vector<ToolOption>& options);

// What Run answers when it does not raise. A set `err` is a failure that the
// tool reports instead of raising: it is audited as a failed call and the
// client gets a JSON-RPC error -32603 with its text.
struct [[nodiscard]] RunResult {
  mcp::CallToolResult result;
  errors::ErrorPtr err;
};

// A successful answer of one text, and of a JSON value written as the
// tools write JSON (encoding::MarshalJSON).
RunResult TextAnswer(std::string text);
RunResult JSONAnswer(const nlohmann::ordered_json& value);
// A list answer of this many records or more is built and written out on
// the worker pool (rt::OnWorkerWhen): its text is then about
// rt::kLargeWorkBytes or more.
inline constexpr size_t kLargeAnswerItems = 256;

class Command {
 public:
  virtual ~Command() = default;
  // Snake case, unique in the server.
  virtual std::string Name() const = 0;
  virtual std::vector<ToolOption> Options() const = 0;
  // Every permission a credential must hold to see and call the tool.
  virtual std::vector<tesselmodels::PermissionType> Permissions() const = 0;
  // Reserved to members of the NAS administrators group.
  virtual bool RequireAdmin() const = 0;
  // Runs one call, a coroutine on an I/O thread: it awaits the NAS (and
  // hands blocking local work to rt::OnWorker). ctx carries the
  // request-context entries (models.h); both arguments outlive the call. A
  // failure is raised (thrown), as a rule as an mcperror kind built by the
  // mcpmodels error builders: only the message of an mcperror kind reaches
  // the client, anything else shows as "Internal error occurred". On
  // success one text content.
  virtual boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx,
                                                const mcp::CallToolRequest& request) = 0;
};

}  // namespace zuvevemodels
