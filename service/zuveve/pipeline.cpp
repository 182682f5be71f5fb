/*
 * Registers the tools of several providers and wraps the calls made to them. Registration fills
 * one map, keyed by tool name, and gives the server a handler per tool; from then on the filter
 * and the middleware read that map without a lock. A listing keeps the tools whose requirements
 * the caller meets. A call repeats that check, runs the tool, turns what was raised into an error
 * result, and then records statistics and sends an audit event. Both take the caller's identity
 * from the context stored in the call's values.
 */
#include "service/zuveve/pipeline.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "service/zuveve/logentry.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace zuveve {

namespace {

// Replaces the text of exceptions that are not MCP errors, so that details such as an index fault
// go to the log and not to the client.
constexpr std::string_view kInternalErrorText = "Internal error occurred";

// A list as its elements between brackets, separated by blanks.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The MCP error inside err or the errors it wraps; nullptr when none.
const mcperror::McpError* FindMcpError(const errors::ErrorPtr& err) {
  // Searches depth first, so the outermost MCP error on the first matching branch wins. The
  // pointer is borrowed: err must outlive its use.
  if (!err) return nullptr;
  if (auto* m = dynamic_cast<const mcperror::McpError*>(err.get())) return m;
  for (const auto& inner : err->Unwrap()) {
    if (auto* m = FindMcpError(inner)) return m;
  }
  return nullptr;
}

}  // namespace

mcperror::ContextPtr ContextOf(const mcp::CallContext& cc) {
  // One empty context serves the calls that carry none or a null one, so callers can dereference
  // the result without a check.
  static const mcperror::ContextPtr kEmpty = std::make_shared<mcperror::CallContext>();
  const mcperror::ContextPtr* p = cc.Get<mcperror::ContextPtr>(kCallContextKey);
  return p && *p ? *p : kEmpty;
}

tesselgrpc::LogEvent BlacklistEvent(const std::string& addr) {
  tesselgrpc::LogEvent e;
  e.severity = "warn";
  e.category = "security";
  e.user = "system";
  e.user_origin = addr;
  e.content = fmt::format("IP {} was add into blacklist due to multiple authentication failures", addr);
  e.args = {addr};
  e.message_id = 200;
  return e;
}

namespace {

// `v` as encoding::MarshalJSON writes it, with the members of every object
// in the order of their names (as a std::map holds them), written from the
// value itself: a sorted copy of the arguments took some 25 times their
// size (100 MB for a call of 4 MB). `skip`: a member name left out at this
// level.
void AppendSorted(std::string& out, const mcp::Json& v, std::string_view skip) {
  // Elements keep their order; the recursion passes an empty skip, so a "password" inside a nested
  // object is written.
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendSorted(out, e, {});
    }
    out += ']';
    return;
  }
  if (!v.is_object()) {
    encoding::AppendJSON(out, v);
    return;
  }
  // Views and pointers into v, not copies: v must stay unchanged until the last member is written.
  std::vector<std::pair<std::string_view, const mcp::Json*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The test for an empty skip matters below the top level: without it a member whose name is ""
    // would be dropped there.
    if (!skip.empty() && it.key() == skip) continue;
    members.emplace_back(it.key(), &it.value());
  }
  // Names compare byte by byte: "B", then "b", then "é".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    encoding::AppendJSON(out, mcp::Json(name));
    out += ':';
    AppendSorted(out, *value, {});
  }
  out += '}';
}

}  // namespace

std::string ParameterText(const mcp::Json& arguments) {
  // Emptiness is judged before the password is left out, so {"password":"x"} gives {} and not
  // None.
  if (!arguments.is_object() || arguments.empty()) return "None";
  std::string out;
  AppendSorted(out, arguments, "password");
  return out;
}

ToolPipeline::ToolPipeline(std::shared_ptr<Statistics> stats, AuditFunc audit, AuthFailureFunc countAuthFailure)
    : stats_(std::move(stats)), audit_(std::move(audit)), countAuthFailure_(std::move(countAuthFailure)) {}

errors::ErrorPtr ToolPipeline::RegisterProvider(mcp::Server& server, const std::string& provider,
                                                zuvevemodels::McpEndpoint* endpoint) {
  if (!endpoint) return errors::New(fmt::format("provider {} has no endpoint", provider));
  auto add = [this, &server, provider](std::shared_ptr<zuvevemodels::Command> cmd) {
    if (!cmd) return;
    std::string name = cmd->Name();
    // Names are unique across providers: the first registration stays, in the map and in the
    // server, and a later one is logged and skipped.
    if (tools_.count(name)) {
      Log().Errorf("Tool {} already exists in provider {}", name, provider);
      return;
    }
    mcpTool entry;
    entry.ProviderName = provider;
    entry.ToolName = name;
    entry.Permissions = cmd->Permissions();
    entry.RequireAdmin = cmd->RequireAdmin();
    entry.Tool = zuvevemodels::BuildTool(name, cmd->Options());
    entry.Handler = cmd;
    // The handler shares ownership of the command, so the command stays valid for as long as the
    // server holds the handler.
    server.AddTool(entry.Tool, [cmd](const mcp::CallContext& cc,
                                     const mcp::CallToolRequest& req) -> boost::asio::awaitable<mcp::ToolOutcome> {
      zuvevemodels::RunResult r = co_await cmd->Run(ContextOf(cc), req);
      mcp::ToolOutcome out{std::move(r.result), std::nullopt};
      // The error value travels with the outcome, for the middleware to
      // read; the client sees its text.
      if (r.err) out.error = mcp::ToolError{r.err->Message(), r.err};
      co_return out;
    });
    Log().Infof("Registering tool [{} -> {}] with permission [{}]", provider, name, ListText(entry.Permissions));
    // The move comes last because AddTool and the log line above still read entry.
    tools_.emplace(name, std::move(entry));
  };
  // Tools added before the endpoint reported an error stay registered; nothing is rolled back
  // here.
  if (auto err = endpoint->Register(add)) {
    return errors::Wrap(err, fmt::format("failed to register provider {}", provider));
  }
  return nullptr;
}

uint64_t ToolPipeline::ToolCount(const std::string& provider) const {
  uint64_t n = 0;
  for (const auto& [name, t] : tools_) n += t.ProviderName == provider ? 1 : 0;
  return n;
}

mcp::ToolFilter ToolPipeline::Filter() {
  return [this](const mcp::CallContext& cc, std::vector<const mcp::Tool*> tools) {
    return FilterTools(cc, std::move(tools));
  };
}

mcp::ToolMiddleware ToolPipeline::Middleware() {
  return [this](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [this, next = std::move(next)](const mcp::CallContext& cc,
                                          const mcp::CallToolRequest& req) -> boost::asio::awaitable<mcp::ToolOutcome> {
      co_return co_await Call(next, cc, req);
    };
  };
}

std::vector<const mcp::Tool*> ToolPipeline::FilterTools(const mcp::CallContext& cc,
                                                       std::vector<const mcp::Tool*> tools) const {
  auto ctx = ContextOf(cc);
  std::string user = zuvevemodels::Username(*ctx);
  const auto& perms = zuvevemodels::PermissionsOf(*ctx);
  bool admin = zuvevemodels::IsAdminGroup(*ctx);
  std::vector<const mcp::Tool*> kept;
  for (const mcp::Tool* t : tools) {
    auto it = tools_.find(t->name);
    if (it == tools_.end()) continue;
    const mcpTool& e = it->second;
    if (e.RequireAdmin && !admin) continue;
    bool all = true;
    for (const auto& p : e.Permissions) {
      // A permission mapped to false counts as missing, the same as one that is absent.
      auto f = perms.find(p);
      if (f == perms.end() || !f->second) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    kept.push_back(t);
  }
  if (tlog::Enabled(tlog::Level::Debug)) {
    std::vector<std::string> names;
    for (const mcp::Tool* t : kept) names.push_back(t->name);
    Log().Debugf("Filtered tools for user {}: {}", user, ListText(names));
  }
  return kept;
}

void ToolPipeline::Audit(const tesselgrpc::LogEvent& e) const {
  if (audit_) audit_(e);
}

boost::asio::awaitable<mcp::ToolOutcome> ToolPipeline::Call(const mcp::ToolHandler& next, const mcp::CallContext& cc,
                                                            const mcp::CallToolRequest& req) const {
  auto it = tools_.find(req.name);
  if (it == tools_.end()) co_return co_await next(cc, req);
  const mcpTool& entry = it->second;
  const auto start = std::chrono::steady_clock::now();
  const auto ctx = ContextOf(cc);
  const std::string user = zuvevemodels::Username(*ctx);
  const std::string addr = zuvevemodels::RemoteAddr(*ctx);

  mcp::ToolOutcome out;
  errors::ErrorPtr returned;
  std::optional<std::string> raisedText;  // set when something was raised
  std::exception_ptr cancelled;
  try {
    // A refusal is thrown and not returned, so that it shares the handlers, the counting and the
    // final audit event with errors the tool raises. A tool hidden from the listing can still be
    // called by name, which is why the filter's check is repeated.
    if (entry.RequireAdmin && !zuvevemodels::IsAdminGroup(*ctx)) {
      throw mcperror::NewMcpUnauthorized(ctx, "this tool is only available for admin group");
    }
    const auto& perms = zuvevemodels::PermissionsOf(*ctx);
    for (const auto& p : entry.Permissions) {
      auto f = perms.find(p);
      if (f == perms.end() || !f->second) {
        throw mcperror::NewMcpUnauthorized(
            ctx, fmt::format("Credential {} does not have permission for tool {}",
                             zuvevemodels::CredentialName(*ctx), req.name));
      }
    }
    out = co_await next(cc, req);
    if (out.error) {
      // A cause of another type leaves returned null, and the audit event then gets the general
      // text.
      if (const auto* err = std::any_cast<errors::ErrorPtr>(&out.error->cause)) returned = *err;
    }
  } catch (const boost::system::system_error& e) {
    // system_error derives from std::exception, so its handler must stand before that one, or a
    // cancellation would be taken for an ordinary failure and swallowed.
    if (e.code() == boost::asio::error::operation_aborted) {
      // The call was cancelled (the server stops or restarts): nobody reads
      // a result, but what the tool may have done is counted and audited
      // as a failed call all the same; the cancellation then goes on.
      cancelled = std::current_exception();
    } else {
      Log().Warnf("Panic recovered in tool handler: {}\n{}", e.what(), tlog::StackText());
    }
    raisedText = std::string(kInternalErrorText);
  } catch (const mcperror::McpUnauthenticated& e) {
    Log().With("error", e.Error()).Warnf("User not authenticated or username not found in context from tool handler: {}", addr);
    // The event follows each failure for which the counter answers true, so it can repeat for the
    // same address.
    if (countAuthFailure_ && countAuthFailure_(addr)) Audit(BlacklistEvent(addr));
    raisedText = e.Error();
  } catch (const mcperror::McpUnauthorized& e) {
    tesselgrpc::LogEvent ev;
    ev.severity = "warn";
    ev.category = "security";
    ev.user = user;
    ev.user_origin = addr;
    std::string cred = zuvevemodels::CredentialName(*ctx);
    // The admin refusal is reported with this permission text too; its own wording reaches the
    // client and the final event. A refusal thus sends two audit events, this one and the failed
    // call.
    ev.content = fmt::format("Credential {} does not have permission for tool {}", cred, req.name);
    ev.args = {cred, req.name};
    ev.message_id = 201;
    Audit(ev);
    raisedText = e.Error();
  } catch (const mcperror::McpError& e) {
    raisedText = e.Error();
  } catch (const std::exception& e) {
    Log().Warnf("Panic recovered in tool handler: {}\n{}", e.what(), tlog::StackText());
    raisedText = std::string(kInternalErrorText);
  } catch (...) {
    Log().Warnf("Panic recovered in tool handler: {}\n{}", "unknown exception", tlog::StackText());
    raisedText = std::string(kInternalErrorText);
  }
  if (raisedText) {
    // A refusal or a failure is a result the client shows as a failure: it
    // carries isError, as MCP marks a tool that failed, so that no client
    // takes a refused or failed call for one that did its work. The text is
    // the refusal or error message all the same.
    out = mcp::ToolOutcome{mcp::CallToolResult::Text(*raisedText, true), std::nullopt};
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Milliseconds are cut off, not rounded: 0.4 ms becomes 0 and is raised to 1, so no call is
  // recorded with zero latency.
  uint64_t latency = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 1;
  // One clock reading serves the call count and the error count, so both are recorded for the same
  // moment.
  auto now = std::chrono::system_clock::now();
  stats_->AddCountLatency(now, entry.ProviderName, 1, {latency});
  std::string params = ParameterText(req.arguments);

  tesselgrpc::LogEvent ev;
  ev.category = "mcp";
  ev.user = user;
  ev.user_origin = addr;
  if (raisedText || out.error) {
    stats_->AddErrorCount(now, entry.ProviderName, 1);
    std::string errText;
    // The client sees the whole text of a returned error, the audit event that of the MCP error
    // inside it: for "create: bad name" the event says "bad name".
    if (raisedText) {
      errText = *raisedText;
    } else if (const auto* m = FindMcpError(returned)) {
      errText = m->Error();
    } else {
      errText = std::string(kInternalErrorText);
    }
    ev.severity = "error";
    ev.content = fmt::format("MCP tool invoked error: {} (Command: {}, Parameter: {})", errText, req.name, params);
  } else {
    ev.severity = "info";
    ev.content = fmt::format("MCP tool invoked successfully. (Command: {}, Parameter: {})", req.name, params);
  }
  Audit(ev);
  // Last, because rethrowing leaves the coroutine: any earlier, the cancelled call would go
  // uncounted and unaudited.
  if (cancelled) std::rethrow_exception(cancelled);
  co_return out;
}

}  // namespace zuveve
