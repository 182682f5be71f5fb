/*
 * Builds the MCP errors and decides which targets they match. Every kind's constructor passes its
 * fixed name and JSON-RPC code to the McpError base, which settles the final text.
 */
#include "service/zuveve/mcperror/mcperror.h"

#include <typeinfo>

namespace mcperror {

// The base is initialised first, so code is copied as fallback text before code_ moves from it; an
// empty message with "NotFound" reads "NotFound".
McpError::McpError(ContextPtr context, int mcpCode, std::string code, std::string message)
    : errors::Error(message.empty() ? code : std::move(message)),
      context_(std::move(context)),
      mcp_code_(mcpCode),
      code_(std::move(code)) {}

// Exact typeid comparison keeps derived targets out; a dynamic_cast would accept them.
bool McpError::Matches(const errors::Error& target) const { return typeid(target) == typeid(McpError); }

#define TESSEL_MCP_ERROR_KIND_IMPL(Kind, name, mcpCode)                                         \
  Kind::Kind(ContextPtr context, std::string message)                                          \
      : McpError(std::move(context), mcpCode, name, std::move(message)) {}                     \
  bool Kind::Matches(const errors::Error& target) const {                                      \
    return typeid(target) == typeid(Kind) || typeid(target) == typeid(McpError);               \
  }                                                                                            \
  Kind New##Kind(ContextPtr context, std::string message) {                                    \
    return Kind(std::move(context), std::move(message));                                       \
  }

// Four kinds share -32600, so only the type or Code() tells them apart.
TESSEL_MCP_ERROR_KIND_IMPL(McpUnauthenticated, "Unauthenticated", kMcpInvalidRequest)
TESSEL_MCP_ERROR_KIND_IMPL(McpUnauthorized, "Unauthorized", kMcpInvalidRequest)
TESSEL_MCP_ERROR_KIND_IMPL(McpBadRequest, "BadRequest", kMcpInvalidRequest)
TESSEL_MCP_ERROR_KIND_IMPL(McpNotFoundError, "NotFound", kMcpInvalidRequest)
TESSEL_MCP_ERROR_KIND_IMPL(McpInternalError, "InternalError", kMcpInternalError)
#undef TESSEL_MCP_ERROR_KIND_IMPL

const errors::ErrorPtr ErrUnsupportedArkiveAPI = errors::New("unsupported arkive API");
// Set during dynamic initialisation, so static initialisers in other source files must not rely on
// it.
const errors::ErrorPtr ErrSharedFolderCreating =
    errors::New("creating shared folder is in progress, wait until SelectVolume >= 0 of list_shared_folder");

}  // namespace mcperror
