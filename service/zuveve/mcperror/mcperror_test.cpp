/*
 * Pins how the error kinds read, match and travel. The factories give each kind its code, number
 * and context, and errors::Is then meets the kinds as clones, wrapped, joined or caught by
 * reference. A match goes by the kind of the target, so default-built errors serve as targets. The
 * plain errors near the end match by identity instead, and the last test covers the typed look-up
 * that the first one relies on.
 */
#include "service/zuveve/mcperror/mcperror.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace mcperror {
namespace {

TEST(McpError, KindsCodesAndTexts) {
  auto ctx = std::make_shared<CallContext>();
  // Stored as std::string because Get answers null when asked for another type than the stored
  // one.
  ctx->values["user"] = std::string("alice");
  struct Case {
    McpError err;
    const char* code;
    int mcp_code;
  } cases[] = {
      {NewMcpUnauthenticated(ctx, "m"), "Unauthenticated", -32600},
      {NewMcpUnauthorized(ctx, "m"), "Unauthorized", -32600},
      {NewMcpBadRequest(ctx, "m"), "BadRequest", -32600},
      {NewMcpNotFoundError(ctx, "m"), "NotFound", -32600},
      {NewMcpInternalError(ctx, "m"), "InternalError", -32603},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.McpCode(), c.mcp_code);
    EXPECT_EQ(c.err.Error(), "m");
    ASSERT_NE(c.err.Context(), nullptr);
    EXPECT_EQ(*c.err.Context()->Get<std::string>("user"), "alice");
  }
}

TEST(McpError, EmptyMessageReadsAsKindName) {
  EXPECT_EQ(NewMcpUnauthorized(nullptr, "").Error(), "Unauthorized");
  EXPECT_STREQ(NewMcpUnauthorized(nullptr, "").what(), "Unauthorized");
  EXPECT_EQ(McpInternalError().Error(), "InternalError");
  EXPECT_EQ(NewMcpBadRequest(nullptr, "x").Error(), "x");
}

TEST(McpError, IsLooksAtTheTargetKindOnly) {
  const McpError base;
  const McpUnauthenticated unauthenticated;
  const McpUnauthorized unauthorized;
  const McpBadRequest bad;
  const McpNotFoundError not_found;
  const McpInternalError internal;
  std::vector<const errors::Error*> kinds = {&unauthenticated, &unauthorized, &bad, &not_found, &internal};

  // Each kind: its own kind and the plain base, nothing else; fields ignored.
  for (size_t i = 0; i < kinds.size(); ++i) {
    errors::ErrorPtr err = kinds[i]->Clone();
    EXPECT_TRUE(errors::Is(err, base)) << i;
    // Five by five pairs, true on the diagonal only: for i = 2, BadRequest matches itself and none
    // of the other four.
    for (size_t j = 0; j < kinds.size(); ++j) EXPECT_EQ(errors::Is(err, *kinds[j]), i == j) << i << "," << j;
  }
  // The plain base matches only a plain base target.
  McpError plain(nullptr, -32603, "X", "y");
  EXPECT_TRUE(errors::Is(plain, base));
  // plain carries -32603, the number of InternalError, and still does not match that kind: the
  // number takes no part.
  for (const errors::Error* k : kinds) EXPECT_FALSE(errors::Is(plain, *k));

  EXPECT_TRUE(errors::Is(NewMcpNotFoundError(nullptr, "gone"), McpNotFoundError()));
  EXPECT_FALSE(errors::Is(NewMcpNotFoundError(nullptr, "gone"), McpInternalError()));
  // Two not-found errors of different families do not match, so a check for one does not cover the
  // other.
  EXPECT_FALSE(errors::Is(NewMcpNotFoundError(nullptr, "gone"), errors::ErrItemNotFound));
}

TEST(McpError, IsFollowsWrappedErrors) {
  // Is has to pass the wrapper and then take the second branch of the join to reach the
  // InternalError.
  errors::ErrorPtr wrapped =
      errors::Wrap(errors::Join({errors::New("a"), NewMcpInternalError(nullptr, "x").Clone()}), "while listing");
  EXPECT_TRUE(errors::Is(wrapped, McpInternalError()));
  EXPECT_TRUE(errors::Is(wrapped, McpError()));
  EXPECT_FALSE(errors::Is(wrapped, McpBadRequest()));
}

TEST(McpError, CaughtThroughEitherView) {
  try {
    throw NewMcpUnauthorized(nullptr, "no permission for tool");
  } catch (const McpErrorInterface& e) {
    EXPECT_EQ(e.Error(), "no permission for tool");
    EXPECT_EQ(e.McpCode(), -32600);
  }
  try {
    throw NewMcpBadRequest(nullptr, "");
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, McpBadRequest()));
  }
}

TEST(PlainErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrUnsupportedArkiveAPI->Message(), "unsupported arkive API");
  EXPECT_EQ(ErrSharedFolderCreating->Message(),
            "creating shared folder is in progress, wait until SelectVolume >= 0 of list_shared_folder");
  EXPECT_TRUE(errors::Is(errors::Wrap(ErrUnsupportedArkiveAPI, "search"), *ErrUnsupportedArkiveAPI));
  // Equal text is not enough: New makes a separate error, while the wrapped original above still
  // matches.
  EXPECT_FALSE(errors::Is(errors::New("unsupported arkive API"), *ErrUnsupportedArkiveAPI));
  EXPECT_FALSE(errors::Is(ErrSharedFolderCreating, *ErrUnsupportedArkiveAPI));
}

TEST(CallContext, GetChecksKeyAndType) {
  CallContext c;
  c.values["admin"] = true;
  EXPECT_EQ(c.Get<std::string>("admin"), nullptr);
  EXPECT_EQ(c.Get<bool>("missing"), nullptr);
  ASSERT_NE(c.Get<bool>("admin"), nullptr);
  EXPECT_TRUE(*c.Get<bool>("admin"));
}

}  // namespace
}  // namespace mcperror
