// What tool providers and the MCP server object share: the request-context
// keys that the credential check fills, and the provider contract
// (McpEndpoint, AddTool, Command in command.h).
#pragma once

#include "service/zuveve/mcperror/context.h"
#include "service/zuveve/models/command.h"

#include <functional>
#include <map>
#include <string>

namespace zuvevemodels {

// Request-context keys. The credential check puts the values into the HTTP
// request's context (web::Context::Set) in this order; the MCP server object
// copies them into the mcperror::CallContext that the tool filter, the
// tool-call pipeline and every tool receive.
//
//   key                     value type                   meaning
//   contextRemoteAddr       std::string                  client address (remote address up to its first ':')
//   contextUsername         std::string                  NAS user that owns the credential
//   contextPermissions      std::map<std::string, bool>  one entry, true, per permission of the credential
//   contextCrednetialName   std::string                  the credential's description
//   contextIsAdminGroup     bool                         the user is in the NAS administrators group
inline constexpr const char* contextRemoteAddr = "zuveve.remoteAddr";
inline constexpr const char* contextUsername = "zuveve.username";
inline constexpr const char* contextPermissions = "zuveve.permissions";
inline constexpr const char* contextCrednetialName = "zuveve.credentialName";
inline constexpr const char* contextIsAdminGroup = "zuveve.isAdminGroup";
// Not secret: names the credential the request was made with, so that an
// MCP session opened by one credential is unknown to every other one. The
// credential check stores a digest of the key here (never the key itself);
// without it sessions are bound to the user name.
inline constexpr const char* contextIdentity = "zuveve.identity";

using Permissions = std::map<std::string, bool>;

// Typed readers of a request context; an absent entry reads as empty/false.
std::string RemoteAddr(const mcperror::CallContext& ctx);
std::string Username(const mcperror::CallContext& ctx);
const Permissions& PermissionsOf(const mcperror::CallContext& ctx);
std::string CredentialName(const mcperror::CallContext& ctx);
bool IsAdminGroup(const mcperror::CallContext& ctx);

// Hands one command of a provider to the server's registry.
using AddTool = std::function<void(std::shared_ptr<Command> command)>;

// A tool provider.
class McpEndpoint {
 public:
  virtual ~McpEndpoint() = default;
  // The provider's own name ("McpProviderSharedFolderManager"...); the server
  // registers and counts the tools under the name of its provider table.
  virtual std::string GetName() const = 0;
  // Hands every tool to add, in the provider's fixed order. An error means
  // the provider could not register (the server logs it and goes on).
  virtual errors::ErrorPtr Register(const AddTool& add) = 0;
};

}  // namespace zuvevemodels
