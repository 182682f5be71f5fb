/*
 * Obtains a user's request object and prepares NAS reply texts for logging. SessionFor does the
 * lookup and logs a failure. RequestFor and RequestOrFailure both build on it and differ only in
 * the exception they throw when it yields nothing. ReplyTextForLog is independent of them and
 * needs a request only for its session id.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/models/models.h"

namespace mcpmodels {

namespace {

constexpr std::string_view kBlank = "***";

void BlankOut(std::string& text, const std::string& secret) {
  // An empty string is found at every position, so without this check the loop would insert blanks
  // without end.
  if (secret.empty()) return;
  // The search resumes after the inserted blank: with "sid=5e55" the match at 4 is replaced and
  // the next search starts at 7. A secret of "*" would otherwise match its own replacement
  // forever.
  for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + kBlank.size())) {
    text.replace(p, secret.size(), kBlank);
  }
}

}  // namespace

boost::asio::awaitable<nasservice::NasRequest> RequestFor(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                          mcperror::ContextPtr ctx) {
  // ctx is copied and not moved, because the error below still needs it.
  std::optional<nasservice::NasRequest> r = co_await SessionFor(std::move(provider), ctx);
  if (!r) throw ErrCommunication(ctx, "Failed to create authenticated request");
  co_return std::move(*r);
}

boost::asio::awaitable<std::optional<nasservice::NasRequest>> SessionFor(
    std::shared_ptr<nasservice::NasRequestProvider> provider, mcperror::ContextPtr ctx) {
  // A null context counts as one without a user; both skip the provider and end in the log line
  // below.
  const std::string user = ctx ? zuvevemodels::Username(*ctx) : "";
  std::optional<nasservice::NasRequest> r;
  if (!user.empty()) r = co_await provider->R(user);
  if (!r) tlog::With("module", "zuveve").Errorf("Failed to create authenticated request for user {}", user);
  co_return r;
}

errors::ErrorPtr NoSessionError() {
  // One object made on first use, shared by all callers.
  static const errors::ErrorPtr err = errors::New("failed to create authenticated request");
  return err;
}

boost::asio::awaitable<nasservice::NasRequest> RequestOrFailure(
    std::shared_ptr<nasservice::NasRequestProvider> provider, mcperror::ContextPtr ctx) {
  std::optional<nasservice::NasRequest> r = co_await SessionFor(std::move(provider), ctx);
  if (!r) throw ToolFailure(NoSessionError());
  co_return std::move(*r);
}

std::string ReplyTextForLog(std::string_view text, const nasservice::NasRequest& r) {
  std::string out(text);
  BlankOut(out, r.SID());
  // The escaped form differs only when the id has characters to escape: "a b/c" becomes "a+b%2Fc".
  // For "5e55" this pass finds nothing left.
  BlankOut(out, encoding::QueryEscape(r.SID()));
  return nas::CutForLog(out);
}

}  // namespace mcpmodels
