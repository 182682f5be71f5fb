// The error family of the MCP side: what tools and the credential check
// raise, and what the tool pipeline turns into a text result.
//
// Raise by throwing the value (`throw mcperror::NewMcpUnauthorized(ctx, "")`).
// Ask "is it a not-found error?" with errors::Is(err, mcperror::McpNotFoundError())
// which follows wrapped errors: matching looks at the target's kind only.
#pragma once

#include "pkg/errors/errors.h"
#include "service/zuveve/mcperror/context.h"

#include <memory>
#include <string>

namespace mcperror {

using ContextPtr = std::shared_ptr<const CallContext>;

inline constexpr int kMcpInvalidRequest = -32600;
inline constexpr int kMcpInternalError = -32603;

// The view the tool pipeline takes of a raised error.
class McpErrorInterface {
 public:
  virtual ~McpErrorInterface() = default;
  // The context of the request during which the error was made (may be null).
  virtual const ContextPtr& Context() const = 0;
  // Message when not empty, else the kind name.
  virtual std::string Error() const = 0;
  // JSON-RPC code: -32600 or -32603.
  virtual int McpCode() const = 0;
};

// The base of the family. Immutable once built. errors::Error::Message()
// returns the same text as Error().
class McpError : public errors::Error, public McpErrorInterface {
 public:
  McpError() : McpError(nullptr, 0, "", "") {}
  McpError(ContextPtr context, int mcpCode, std::string code, std::string message);

  const ContextPtr& Context() const override { return context_; }
  std::string Error() const override { return Message(); }
  int McpCode() const override { return mcp_code_; }
  // The kind name, e.g. "NotFound".
  const std::string& Code() const { return code_; }

  // A plain McpError matches only a plain McpError target.
  bool Matches(const errors::Error& target) const override;
  errors::ErrorPtr Clone() const override { return std::make_shared<McpError>(*this); }

 private:
  ContextPtr context_;
  int mcp_code_;
  std::string code_;
};

// Each kind matches a target of its own kind or a plain McpError, no other.
// A default-made value is the target for "is it of this kind?".
#define TESSEL_MCP_ERROR_KIND(Kind)                                                   \
  class Kind final : public McpError {                                                \
   public:                                                                            \
    Kind() : Kind(nullptr, "") {}                                                     \
    Kind(ContextPtr context, std::string message);                                    \
    bool Matches(const errors::Error& target) const override;                         \
    errors::ErrorPtr Clone() const override { return std::make_shared<Kind>(*this); } \
  };

TESSEL_MCP_ERROR_KIND(McpUnauthenticated)  // "Unauthenticated", -32600
TESSEL_MCP_ERROR_KIND(McpUnauthorized)     // "Unauthorized", -32600
TESSEL_MCP_ERROR_KIND(McpBadRequest)       // "BadRequest", -32600
TESSEL_MCP_ERROR_KIND(McpNotFoundError)    // "NotFound", -32600
TESSEL_MCP_ERROR_KIND(McpInternalError)    // "InternalError", -32603
#undef TESSEL_MCP_ERROR_KIND

McpUnauthenticated NewMcpUnauthenticated(ContextPtr context, std::string message);
McpUnauthorized NewMcpUnauthorized(ContextPtr context, std::string message);
McpBadRequest NewMcpBadRequest(ContextPtr context, std::string message);
McpNotFoundError NewMcpNotFoundError(ContextPtr context, std::string message);
McpInternalError NewMcpInternalError(ContextPtr context, std::string message);

// Plain errors compared by identity (errors::Is(err, *ErrUnsupportedArkiveAPI)).
extern const errors::ErrorPtr ErrUnsupportedArkiveAPI;  // "unsupported arkive API"
// "creating shared folder is in progress, wait until SelectVolume >= 0 of list_shared_folder"
extern const errors::ErrorPtr ErrSharedFolderCreating;

}  // namespace mcperror
