// The file-manager and full-text search tools as a client reaches them:
// over the /mcp route of the real MCP server object, through the daemon's
// credential check, the tool pipeline and the daemon's arkive and scoutra
// providers, against the fake NAS loaded with files_fixture.json. The
// answers are the golden files that the providers' own tests expect of a
// direct call.
#include "service/zuveve/endpoints/mcp/providers.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/testing/routetest.h"
#include "tests/support/zuveve_util.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace zuveve {
namespace {

using mcptest::CallTool;
using mcptest::ResultText;
using mcptest::ToolNames;
using nlohmann::json;

// The secret a call sends picks its credential, and the user name stored with that credential
// picks the NAS session. Bob has two secrets, so a test can change the credential's permissions
// while the NAS user stays the same.
constexpr const char* kAdminSecret = "S-admin-0123456789";
constexpr const char* kBobSecret = "S-bob-0123456789";
constexpr const char* kReaderSecret = "S-reader-0123456789";  // bob's too, without write and scoutra
constexpr const char* kCarolSecret = "S-carol-0123456789";    // carol has no NAS session
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0002";

// The event log and the fake NAS of the program; every golden answer is in
// UTC.
class Env : public mcptest::RouteDoubles {
 public:
  // The zone is set, and tzset run to make the C library read it, before the base class starts its
  // doubles, so local-time formatting in this process gives UTC from then on.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    RouteDoubles::SetUp();
  }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// Env object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);
// References to the pointers, not copies: a value assigned to them after static initialisation is
// seen through these names.
testing::EventLog*& gLog = mcptest::RouteDoubles::log;
doubles::FakeNasProcess*& gNas = mcptest::RouteDoubles::nas;

// Returns the state by value, so a test can edit its own copy before loading it into the fake NAS.
json FilesFixture() { return mcptest::ReadJSON(FILES_FIXTURE); }
std::string Golden(const std::string& name) { return mcptest::ReadFile(std::string(FILES_GOLDEN) + "/" + name); }

// One server is shared by the whole suite, while the fake NAS state is loaded anew before each
// test. Rows of a table inside one test share that state.
class FilesRoute : public ::testing::Test {
 protected:
  // googletest runs this once, after the global environments are set up, so gNas and gLog can be
  // used here.
  static void SetUpTestSuite() {
    dir_ = new chronel::testing::TempDir();
    std::map<std::string, bool> all = {{"files", true}, {"write", true}, {"scoutra", true}};
    mcptest::RouteOptions o;
    // Fields are the secret, the user, the label and the permissions. The label is what a refusal
    // quotes, as in "Credential Bob phone does not have permission"; the user is the key into the
    // sessions below.
    o.credentials = {{kAdminSecret, "admin", "Admin desk", all},
                     {kBobSecret, "bob", "Bob laptop", all},
                     {kReaderSecret, "bob", "Bob phone", {{"files", true}}},
                     {kCarolSecret, "carol", "Carol desk", all}};
    o.nasBaseURL = gNas->BaseURL();
    // Carol is left out on purpose: her secret is a configured credential, but no NAS session
    // belongs to her name.
    o.sessions = {{"admin", kAdminSid}, {"bob", kBobSid}};
    o.dir = dir_->path();
    o.listener = gLog->listener;
    // The server calls this with its own dependencies, so both managers are built on the NAS
    // service it supplies.
    o.providers = [](const ProviderDeps& deps) {
      return std::vector<mcpProvider>{{"arkive", zuvevemcp::NewArkiveManager(deps.nasService)},
                                      {"scoutra", zuvevemcp::NewScoutraManager(deps.nasService)}};
    };
    served_ = new mcptest::Served(o);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, because its options point into that directory.
    delete served_;
    served_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // Undoes what an earlier test did to the NAS state. If loading fails, the fatal assertion keeps
  // the test body from running.
  void SetUp() override { ASSERT_TRUE(gNas->SetState(FilesFixture())); }
  static uint16_t Port() { return served_->port(); }

  static chronel::testing::TempDir* dir_;
  static mcptest::Served* served_;
};
chronel::testing::TempDir* FilesRoute::dir_ = nullptr;
mcptest::Served* FilesRoute::served_ = nullptr;

// Used both where the search is allowed and where the credential is refused, so the refusal cannot
// be put down to different arguments.
const json kExampleSearch = {{"categories", {"PDF", "Word"}},  {"size_greater_than", 10},
                             {"size_unit", "KB"},              {"paths", {"/Public/finance"}},
                             {"file_name", "summary"},         {"exact_phrase", "annual plan"},
                             {"any_words", {"tax", "audit"}},  {"none_words", {"obsolete"}},
                             {"all_words", "budget report"}};

TEST_F(FilesRoute, EachToolAnswersItsGoldenText) {
  struct Case {
    std::string who, secret, tool;
    // nlohmann turns a braced list of pairs that start with a string into an object: {{"path",
    // "/"}} becomes {"path":"/"}.
    json args;
    std::string want;  // a golden file, or the text itself
  } cases[] = {
      {"admin", kAdminSecret, "list_files", {{"path", "/"}}, "arkive_list_files_root.json"},
      {"admin", kAdminSecret, "list_files", {{"path", "/Public/docs"}}, "arkive_list_files_docs.json"},
      {"admin", kAdminSecret, "search_files", {{"path", "/Public"}, {"name", "report"}},
       "arkive_search_files_report.json"},
      {"admin", kAdminSecret, "advanced_search", kExampleSearch, "scoutra_advanced_search_example.json"},
      {"admin", kAdminSecret, "create_folder", {{"path", "/Public/docs/new"}}, "arkive_create_folder_new.txt"},
      {"bob", kBobSecret, "list_files", {{"path", "/Public/docs/empty"}}, "arkive_list_files_empty.json"},
      {"bob", kBobSecret, "search_files", {{"path", "/Public"}, {"name", "report"}},
       "arkive_search_files_report.json"},
      {"bob", kBobSecret, "advanced_search", kExampleSearch, "scoutra_advanced_search_example.json"},
      {"bob", kBobSecret, "create_folder", {{"path", "/Multimedia/bobs"}},
       "Folder created successfully at path: /Multimedia/bobs"},
  };
  // The NAS state is not reloaded between rows, so order matters: /Public/docs is listed before
  // /Public/docs/new is created in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.tool + " " + c.args.dump());
    json result = CallTool(Port(), c.secret, c.tool, c.args);
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    // The suffix decides: "arkive_create_folder_new.txt" is read from the golden directory, while
    // "Folder created successfully at path: /Multimedia/bobs" has neither suffix and is compared
    // as it stands.
    std::string want = c.want.ends_with(".json") || c.want.ends_with(".txt") ? Golden(c.want) : c.want;
    EXPECT_EQ(ResultText(result), want);
  }
}

// The rows fail at different stages. Bob's "/Public/bobs" is refused by the NAS with status 4,
// though he can create folders under /Multimedia. The reader's "/Multimedia/x" is in that same
// share, so its refusal comes from the credential and not from the NAS user.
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
    // A missing isError reads as false, so a result without the flag fails here.
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    EXPECT_EQ(ResultText(result), c.want);
  }
  // Neither search API: no MCP error, so the pipeline's own text.
  json state = FilesFixture();
  // Both switches are turned off in a copy of the fixture, after the table has run. Nothing has to
  // be restored, since SetUp loads the full fixture before the next test.
  state["files"]["classic_search"] = false;
  state["files"]["search6"] = false;
  ASSERT_TRUE(gNas->SetState(state));
  EXPECT_EQ(ResultText(CallTool(Port(), kAdminSecret, "search_files", {{"path", "/Public"}, {"name", "x"}})),
            "Internal error occurred");
}

TEST_F(FilesRoute, NoNasSessionForTheCaller) {
  // Empties the request record so that the last check of this test covers Carol's calls alone.
  gNas->ClearRequests();
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"list_files", {{"path", "/Public"}}},
           {"list_files", {{"path", "/"}}},
           {"search_files", {{"path", "/Public"}, {"name", "report"}}},
           {"create_folder", {{"path", "/Public/carols"}}}}) {
    SCOPED_TRACE(tool + " " + args.dump());
    json result = CallTool(Port(), kCarolSecret, tool, args);
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    EXPECT_EQ(ResultText(result), "Internal error occurred");
  }
  // The search application's check needs the session first.
  EXPECT_EQ(ResultText(CallTool(Port(), kCarolSecret, "advanced_search", {{"all_words", "plan"}})),
            "Unable to check Scoutra status. Please ensure you have proper permissions to access system information");
  // An empty record shows that the calls failed before any request went out to the NAS.
  EXPECT_EQ(gNas->Requests(), json::array());
}

// The administrator and Bob get the same list with equal permissions, while Bob's second
// credential loses create_folder and advanced_search, the two tools refused to it in
// FailuresAreToolResults. The vectors are compared in order, so the names must also arrive sorted
// as written.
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
    EXPECT_EQ(ToolNames(Port(), c.secret), c.want);
  }
}

}  // namespace
}  // namespace zuveve
