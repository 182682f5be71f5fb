// The tool registry and everything around one tool call: the per-caller
// tool filter of tools/list and the tool-call middleware (refusals,
// recovery, statistics, audit events). Part of the MCP server object; a
// header of its own so that tests can drive it with a bare mcp::Server.
#pragma once

#include "mcp/server.h"
#include "service/tessel/endpoints/grpc/client.h"
#include "service/zuveve/models/models.h"
#include "service/zuveve/statistics.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zuveve {

// The key under which the mcp::CallContext of a request carries the
// request's mcperror::ContextPtr (the entries of zuvevemodels).
inline constexpr std::string_view kCallContextKey = "zuveve.context";

// The request context of an MCP call; an empty one when absent.
mcperror::ContextPtr ContextOf(const mcp::CallContext& cc);

// One registry entry.
struct mcpTool {
  std::string ProviderName;
  std::string ToolName;
  std::vector<tesselmodels::PermissionType> Permissions;
  bool RequireAdmin = false;
  mcp::Tool Tool;
  std::shared_ptr<zuvevemodels::Command> Handler;
};

// Sends one audit event (AddLog of the internal application service). Its
// failures are ignored. It must not block: the tool call that audits waits
// for it.
using AuditFunc = std::function<void(const tesselgrpc::LogEvent&)>;
// Counts one authentication failure of a client address; answers whether
// the address is blacklisted afterwards.
using AuthFailureFunc = std::function<bool(const std::string& addr)>;

// The blacklisting event for an address.
tesselgrpc::LogEvent BlacklistEvent(const std::string& addr);

// The audit text of a call's arguments: "None" unless they are an object
// with at least one member; else compact JSON, keys sorted, <>& escaped,
// without the top-level member "password".
std::string ParameterText(const mcp::Json& arguments);

class ToolPipeline {
 public:
  // `stats` must not be null. `audit` and `countAuthFailure` may be empty
  // (nothing sent, nothing counted).
  ToolPipeline(std::shared_ptr<Statistics> stats, AuditFunc audit, AuthFailureFunc countAuthFailure);
  ToolPipeline(const ToolPipeline&) = delete;
  ToolPipeline& operator=(const ToolPipeline&) = delete;

  // Registers every tool of the endpoint under `provider` with `server`.
  // Errors: "provider %s has no endpoint", "failed to register provider %s: %w".
  // REQUIRES: not called once calls are served (the registry is then read
  // without a lock).
  errors::ErrorPtr RegisterProvider(mcp::Server& server, const std::string& provider,
                                    zuvevemodels::McpEndpoint* endpoint);

  // Number of registered tools of a provider.
  uint64_t ToolCount(const std::string& provider) const;
  const std::map<std::string, mcpTool>& Tools() const { return tools_; }

  // The per-listing filter and the tool-call middleware, to hand to the
  // mcp::Server's options. Both refer to this object: it must outlive the
  // server.
  mcp::ToolFilter Filter();
  mcp::ToolMiddleware Middleware();

 private:
  std::vector<const mcp::Tool*> FilterTools(const mcp::CallContext& cc, std::vector<const mcp::Tool*> tools) const;
  boost::asio::awaitable<mcp::ToolOutcome> Call(const mcp::ToolHandler& next, const mcp::CallContext& cc,
                                                const mcp::CallToolRequest& req) const;
  void Audit(const tesselgrpc::LogEvent& e) const;

  std::shared_ptr<Statistics> stats_;
  AuditFunc audit_;
  AuthFailureFunc countAuthFailure_;
  std::map<std::string, mcpTool> tools_;
};

}  // namespace zuveve
