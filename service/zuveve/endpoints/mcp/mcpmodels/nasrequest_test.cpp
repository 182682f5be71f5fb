/*
 * Checks that session ids are blanked out of reply texts and that a missing session becomes the
 * communication error. The first part needs just a request object with a chosen id and sends
 * nothing. The second runs the coroutine to its end against a provider that has no sessions.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"

#include "pkg/nas/webif.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/models/models.h"

#include <gtest/gtest.h>

namespace mcpmodels {
namespace {

nasservice::NasRequest RequestWithSid(std::string sid) {
  return nasservice::NasRequest(
      std::make_shared<nasservice::NasSession>(nasservice::NasSession{"http://127.0.0.1:1", sid, "bob", nullptr}));
}

// The id "a b/c" appears once raw and once escaped, so both passes are needed for its row. The
// empty id must leave the text as it is.
TEST(ReplyTextForLog, BlanksOutTheSessionId) {
  struct Case {
    std::string sid, text, want;
  } cases[] = {
      {"5e55", R"({"error":"bad sid 5e55","echo":"sid=5e55&scauth_token=5e55"})",
       R"({"error":"bad sid ***","echo":"sid=***&scauth_token=***"})"},
      {"a b/c", "q=a+b%2Fc and a b/c", "q=*** and ***"},
      {"", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyTextForLog(c.text, RequestWithSid(c.sid)), c.want) << c.text;
  }
  // Blanked before the cut: a session id across the cut cannot leave half of it.
  std::string sid = "0123456789abcdef";
  // The id starts 4 bytes before the limit, so cutting first would leave "0123", which no longer
  // matches the whole id.
  std::string body = std::string(nas::kLogCutBytes - 4, 'x') + sid;
  std::string got = ReplyTextForLog(body, RequestWithSid(sid));
  EXPECT_EQ(got.find("0123"), std::string::npos) << got.substr(nas::kLogCutBytes - 8, 16);
}

class NoSessions final : public nasservice::NasRequestProvider {
 public:
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string) override { co_return std::nullopt; }
};

// (RunSync needs a result that can be made empty; a request object cannot.)
boost::asio::awaitable<std::string> SidOf(std::shared_ptr<nasservice::NasRequestProvider> p, mcperror::ContextPtr ctx) {
  nasservice::NasRequest r = co_await RequestFor(p, ctx);
  co_return r.SID();
}

TEST(RequestFor, NoSessionRaisesTheCommunicationError) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  // Without a name SessionFor would not ask the provider, and the error would come by the other
  // path.
  ctx->values[zuvevemodels::contextUsername] = std::string("bob");
  try {
    rt::RunSync(SidOf(std::make_shared<NoSessions>(), ctx));
    // Reached only if nothing was thrown.
    FAIL() << "no error";
  } catch (const mcperror::McpInternalError& e) {
    EXPECT_EQ(e.Error(), "Communication error with the NAS, try again later.");
  }
}

}  // namespace
}  // namespace mcpmodels
