#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"

#include "pkg/encoding/encoding.h"
#include "pkg/nas/webif.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/models/models.h"

namespace mcpmodels {

namespace {

constexpr std::string_view kBlank = "***";

void BlankOut(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + kBlank.size())) {
    text.replace(p, secret.size(), kBlank);
  }
}

}  // namespace

boost::asio::awaitable<nasservice::NasRequest> RequestFor(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                          mcperror::ContextPtr ctx) {
  std::string user = ctx ? zuvevemodels::Username(*ctx) : "";
  std::optional<nasservice::NasRequest> r = co_await provider->R(user);
  if (!r) throw ErrCommunication(ctx, "Failed to create authenticated request");
  co_return std::move(*r);
}

std::string ReplyTextForLog(std::string_view text, const nasservice::NasRequest& r) {
  std::string out(text);
  BlankOut(out, r.SID());
  BlankOut(out, encoding::QueryEscape(r.SID()));
  return nas::CutForLog(out);
}

}  // namespace mcpmodels
