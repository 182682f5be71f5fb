/*
 * Turns builder arguments into one message and decides who sees it. ComposeErrorText makes the
 * text, and the detail functions beneath the header's templates pass it to the client, the log or
 * both. Raise goes the other way, turning a held error pointer back into a typed C++ exception.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"

#include "pkg/log/log.h"

namespace mcpmodels {
namespace {

const tlog::Entry& Log() {
  // Built on the first call and shared afterwards, so it does not depend on the initialization
  // order of other globals.
  static const tlog::Entry entry = tlog::With("module", "mcperrors");
  return entry;
}

}  // namespace

std::string ComposeErrorText(std::string_view default_text, const std::vector<encoding::FormatArg>& args) {
  if (args.empty()) return std::string(default_text);
  if (args[0].kind() == encoding::FormatArg::Kind::kString) {
    if (args.size() == 1) return args[0].str();
    // The format itself is dropped from the list, so the first directive takes args[1].
    return encoding::Sprintf(args[0].str(), std::vector<encoding::FormatArg>(args.begin() + 1, args.end()));
  }
  std::string out = args[0].Text();
  for (size_t k = 1; k < args.size(); ++k) {
    out += ": ";
    out += args[k].Text();
  }
  return out;
}

namespace detail {

mcperror::McpBadRequest BadRequest(const mcperror::ContextPtr& ctx, const std::vector<encoding::FormatArg>& args) {
  std::string text = ComposeErrorText(kBadRequestText, args);
  // Logged before the return, because the move there gives up the text.
  Log().Warn(text);
  return mcperror::NewMcpBadRequest(ctx, std::move(text));
}

mcperror::McpNotFoundError NotFound(const mcperror::ContextPtr& ctx, const std::vector<encoding::FormatArg>& args) {
  return mcperror::NewMcpNotFoundError(ctx, ComposeErrorText(kNotFoundText, args));
}

mcperror::McpInternalError Internal(const mcperror::ContextPtr& ctx, std::string_view fixed,
                                    const std::vector<encoding::FormatArg>& args) {
  // The arguments end here: the returned error carries only the fixed text.
  Log().Warn(ComposeErrorText(fixed, args));
  return mcperror::NewMcpInternalError(ctx, std::string(fixed));
}

}  // namespace detail

void Raise(const errors::ErrorPtr& err) {
  const errors::Error* e = err.get();
  if (auto* k = dynamic_cast<const mcperror::McpBadRequest*>(e)) throw *k;
  if (auto* k = dynamic_cast<const mcperror::McpNotFoundError*>(e)) throw *k;
  if (auto* k = dynamic_cast<const mcperror::McpInternalError*>(e)) throw *k;
  if (auto* k = dynamic_cast<const mcperror::McpUnauthorized*>(e)) throw *k;
  if (auto* k = dynamic_cast<const mcperror::McpUnauthenticated*>(e)) throw *k;
  // Tried last: `throw *k` throws the pointer's static type, so a general match made earlier would
  // lose the specific kind that catch clauses look for.
  if (auto* k = dynamic_cast<const mcperror::McpError*>(e)) throw *k;
  // A null err fails each cast and also lands here, with "<nil>" as its message.
  throw ToolFailure(err);
}

}  // namespace mcpmodels
