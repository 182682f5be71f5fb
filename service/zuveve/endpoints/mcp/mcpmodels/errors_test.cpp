/*
 * Checks the composing of error texts and what each builder returns and logs. The first test feeds
 * arguments through MakeErrorArg into ComposeErrorText and compares plain strings. The Builders
 * fixture redirects the log into a vector, so that a test can compare the message for the client
 * with the line for the log. The kind and code of the returned errors are checked last, with no
 * context at all.
 */
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"

#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace mcpmodels {
namespace {

// Takes the same path as the builders, MakeErrorArg on each argument and then the composing, but
// with a recognizable default and no logging. String literals arrive here as char arrays, not as
// pointers, and so use the array branch of MakeErrorArg.
template <typename... Args>
std::string Compose(const Args&... args) {
  return ComposeErrorText("default", {MakeErrorArg(args)...});
}

TEST(ComposeErrorText, Rules) {
  errors::ErrorPtr timeout = errors::New("timeout");
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Compose(), "default"},
      {Compose("plain"), "plain"},
      {Compose("100% full %s %d"), "100% full %s %d"},  // one text is never a format
      {Compose(std::string("path %s: %d items"), "/a", 3), "path /a: 3 items"},
      {Compose("%v|%v|%v|%v", 1.5, true, -2, 7u), "1.5|true|-2|7"},
      {Compose("%q", "a\"b\n"), R"("a\"b\n")"},
      {Compose("%.2f%%", 45.678), "45.68%"},
      {Compose("%f", 1.0), "1.000000"},
      {Compose("[%5d][%-4s][%05d]", 42, "ab", -7), "[   42][ab  ][-0007]"},
      {Compose("%s", timeout), "timeout"},
      {Compose("%d", "abc"), "%!d(string=abc)"},
      {Compose("%s and %s", "one"), "one and %!s(MISSING)"},
      {Compose("%s", "a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
      {Compose("end %", 1), "end %!(NOVERB)%!(EXTRA int=1)"},
      // First argument not a text: text forms joined by ": ".
      {Compose(timeout, "GET /x"), "timeout: GET /x"},
      {Compose(*timeout, errors::New("inner"), 5), "timeout: inner: 5"},
      {Compose(std::runtime_error("boom"), 1.25), "boom: 1.25"},
      {Compose(errors::ErrorPtr(), "x"), "<nil>: x"},
      {Compose(404), "404"},
      {Compose(1e6, 123456.0, 0.0001, 0.00001, 1234567.0), "1e+06: 123456: 0.0001: 1e-05: 1.234567e+06"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class Builders : public ::testing::Test {
 protected:
  // The old level is saved before it is changed, and warnings are let through because the builders
  // log at that level.
  void SetUp() override {
    saved_ = tlog::GetLevel();
    tlog::SetLevel(tlog::Level::Warn);
    tlog::CaptureForTest(&lines_);
  }
  // The logger holds a pointer to lines_, so it must be detached before the fixture is destroyed.
  // The level is global and is put back for other tests.
  void TearDown() override {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(saved_);
  }
  // The one captured line, or "" when nothing was logged.
  std::string OnlyLine() {
    EXPECT_LE(lines_.size(), 1u);
    std::string l = lines_.empty() ? "" : lines_[0];
    // Emptied on each call, so that the next row of a table starts without the line of the
    // previous one.
    lines_.clear();
    return l;
  }
  std::vector<std::string> lines_;
  tlog::Level saved_ = tlog::Level::Error;
};

TEST_F(Builders, MessagesKindsAndLogging) {
  auto ctx = std::make_shared<mcperror::CallContext>();
  errors::ErrorPtr nas = errors::New("NAS answered 502");

  struct Case {
    // The common return type lets builders of different kinds share one table; the rows compare
    // only message, context and log line, and the kinds have their own test below.
    std::function<mcperror::McpError()> build;
    std::string message;
    std::string logged;  // "" for no log line
  } cases[] = {
      {[&] { return ErrBadRequest(ctx); }, "Check the parameters.",
       "Check the parameters."},
      {[&] { return ErrBadRequest(ctx, "name %q taken", "x"); }, R"(name "x" taken)",
       R"(name "x" taken)"},
      {[&] { return ErrNotFound(ctx); },
       "Data not found, please check the parameters or if the data exists.", ""},
      {[&] { return ErrNotFound(ctx, "no share %s", "pub"); }, "no share pub", ""},
      {[&] { return ErrCommunication(ctx, nas); },
       "Communication error with the NAS, try again later.", "NAS answered 502"},
      {[&] { return ErrCommunication(ctx); },
       "Communication error with the NAS, try again later.", "Communication error with the NAS, try again later."},
      {[&] { return ErrInvalidResponse(ctx, nas, "GET /x"); },
       "Invalid response from the NAS, try again later or contact support if the issue persists.",
       "NAS answered 502: GET /x"},
      {[&] { return ErrInternal(ctx, "disk %d", 2); },
       "Internal error, try again later or contact support if the issue persists.", "disk 2"},
      {[&] { return ErrTimeout(ctx); },
       "Timeout, please wait a moment then check the status again.",
       "Timeout, please wait a moment then check the status again."},
  };
  for (const auto& c : cases) {
    // Building the error is what logs, so the captured line can be read only after this call.
    mcperror::McpError err = c.build();
    EXPECT_EQ(err.Error(), c.message);
    EXPECT_EQ(err.Context(), ctx);
    std::string line = OnlyLine();
    if (c.logged.empty()) {
      EXPECT_EQ(line, "") << c.message;
    } else {
      EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
      // The trailing space marks the end of the message: "msg=disk 2 " would not match a line
      // whose text went on with more detail.
      EXPECT_NE(line.find("msg=" + c.logged + " "), std::string::npos) << line;
      EXPECT_NE(line.find("module=mcperrors"), std::string::npos) << line;
    }
  }
}

// The comparison is with default-constructed errors, whose text differs from the builders' texts,
// so a match rests on the kind. ErrTimeout is also tried against a bad request, to show that the
// match is not true for any pair.
TEST_F(Builders, ReturnedKindMatches) {
  EXPECT_TRUE(errors::Is(ErrBadRequest(nullptr), mcperror::McpBadRequest()));
  EXPECT_TRUE(errors::Is(ErrNotFound(nullptr), mcperror::McpNotFoundError()));
  EXPECT_TRUE(errors::Is(ErrTimeout(nullptr), mcperror::McpInternalError()));
  EXPECT_FALSE(errors::Is(ErrTimeout(nullptr), mcperror::McpBadRequest()));
  EXPECT_EQ(ErrInternal(nullptr).McpCode(), -32603);
  EXPECT_EQ(ErrBadRequest(nullptr).McpCode(), -32600);
}

}  // namespace
}  // namespace mcpmodels
