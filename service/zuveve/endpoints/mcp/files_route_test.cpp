// The file-manager and full-text search tools as a client reaches them:
// over the /mcp route of the real MCP server object, through the daemon's
// credential check, the tool pipeline and the daemon's arkive and scoutra
// providers, against the fake NAS loaded with files_fixture.json. The
// answers are the golden files that the providers' own tests expect of a
// direct call.
#include "service/zuveve/endpoints/mcp/providers.h"
#include "service/zuveve/endpoints/mcp/routetest.h"
#include "service/zuveve/endpoints/mcp/testsupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace zuveve {
namespace {

using nlohmann::json;
using testing::CallTool;
using testing::InSession;
using testing::ToolNames;
using testing::ToolText;

constexpr const char* kAdminSecret = "S-admin-0123456789";
constexpr const char* kBobSecret = "S-bob-0123456789";
constexpr const char* kReaderSecret = "S-reader-0123456789";  // bob's too, without write and scoutra
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0002";

json FilesFixture() {
  std::ifstream in(FILES_FIXTURE);
  EXPECT_TRUE(in) << FILES_FIXTURE;
  return json::parse(in);
}
auto* const kEnv = static_cast<testing::RouteEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing::RouteEnvironment(FilesFixture)));

std::string GoldenFile(const std::string& name) { return zuvevetest::Golden(std::string(FILES_GOLDEN) + "/" + name); }

class FilesRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::RouteServer(
        *kEnv->log,
        {{kAdminSecret, "admin", "Admin desk", {"files", "write", "scoutra"}},
         {kBobSecret, "bob", "Bob laptop", {"files", "write", "scoutra"}},
         {kReaderSecret, "bob", "Bob phone", {"files"}}},
        [](const ProviderDeps& deps) {
          return std::vector<mcpProvider>{{"arkive", zuvevemcp::NewArkiveManager(deps.nasService)},
                                          {"scoutra", zuvevemcp::NewScoutraManager(deps.nasService)}};
        },
        [] {
          return std::make_shared<zuvevetest::FakeNasSessions>(
              kEnv->nas->BaseURL(), std::map<std::string, std::string>{{"admin", kAdminSid}, {"bob", kBobSid}});
        });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(kEnv->nas->SetState(FilesFixture())); }
  static uint16_t Port() { return server_->port(); }

  static testing::RouteServer* server_;
};
testing::RouteServer* FilesRoute::server_ = nullptr;

const json kExampleSearch = {{"categories", {"PDF", "Word"}},  {"size_greater_than", 10},
                             {"size_unit", "KB"},              {"paths", {"/Public/finance"}},
                             {"file_name", "summary"},         {"exact_phrase", "annual plan"},
                             {"any_words", {"tax", "audit"}},  {"none_words", {"obsolete"}},
                             {"all_words", "budget report"}};

TEST_F(FilesRoute, EachToolAnswersItsGoldenText) {
  struct Case {
    std::string who, secret, tool;
    json args;
    std::string want;  // a golden file, or the text itself
  } cases[] = {
      {"admin", kAdminSecret, "list_files", {{"path", "/"}}, "list_files_root.json"},
      {"admin", kAdminSecret, "list_files", {{"path", "/Public/docs"}}, "list_files_docs.json"},
      {"admin", kAdminSecret, "search_files", {{"path", "/Public"}, {"name", "report"}}, "search_files_report.json"},
      {"admin", kAdminSecret, "advanced_search", kExampleSearch, "advanced_search_example.json"},
      {"admin", kAdminSecret, "create_folder", {{"path", "/Public/docs/new"}}, "create_folder_new.txt"},
      {"bob", kBobSecret, "list_files", {{"path", "/Public/docs/empty"}}, "list_files_empty.json"},
      {"bob", kBobSecret, "search_files", {{"path", "/Public"}, {"name", "report"}}, "search_files_report.json"},
      {"bob", kBobSecret, "advanced_search", kExampleSearch, "advanced_search_example.json"},
      {"bob", kBobSecret, "create_folder", {{"path", "/Multimedia/bobs"}},
       "Folder created successfully at path: /Multimedia/bobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.tool + " " + c.args.dump());
    json result = CallTool(Port(), c.secret, c.tool, c.args);
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    std::string want = c.want.ends_with(".json") || c.want.ends_with(".txt") ? GoldenFile(c.want) : c.want;
    EXPECT_EQ(ToolText(result), want);
  }
}

TEST_F(FilesRoute, FailuresAreToolResults) {
  struct Case {
    std::string secret, tool;
    json args;
    std::string want;
  } cases[] = {
      {kBobSecret, "create_folder", {{"path", "/Public/docs/x:y"}},
       "path cannot contain any of these characters: | \\ : ? < > * \""},
      {kBobSecret, "create_folder", {{"path", "/Public/bobs"}}, "failed to create folder: status 4"},
      {kAdminSecret, "list_files", {{"path", "/Public/nope"}}, "nonexistent path: /Public/nope"},
      {kReaderSecret, "create_folder", {{"path", "/Multimedia/x"}},
       "Credential Bob phone does not have permission for tool create_folder"},
      {kReaderSecret, "advanced_search", kExampleSearch,
       "Credential Bob phone does not have permission for tool advanced_search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    json result = CallTool(Port(), c.secret, c.tool, c.args);
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    EXPECT_EQ(ToolText(result), c.want);
  }
  // Neither search API: no MCP error, so the pipeline's own text.
  json state = FilesFixture();
  state["files"]["classic_search"] = false;
  state["files"]["search6"] = false;
  ASSERT_TRUE(kEnv->nas->SetState(state));
  EXPECT_EQ(ToolText(CallTool(Port(), kAdminSecret, "search_files", {{"path", "/Public"}, {"name", "x"}})),
            "Internal error occurred");
}

TEST_F(FilesRoute, ToolListFollowsThePermissions) {
  struct Case {
    std::string who, secret;
    std::vector<std::string> want;
  } cases[] = {
      {"files, write and scoutra", kAdminSecret, {"advanced_search", "create_folder", "list_files", "search_files"}},
      {"the same, not an administrator", kBobSecret,
       {"advanced_search", "create_folder", "list_files", "search_files"}},
      {"files only", kReaderSecret, {"list_files", "search_files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(ToolNames(InSession(Port(), c.secret, "tools/list", json::object())), c.want);
  }
}

}  // namespace
}  // namespace zuveve
