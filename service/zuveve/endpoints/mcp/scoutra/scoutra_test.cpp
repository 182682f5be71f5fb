// The query text on its own, and advanced_search against the fake NAS
// (tests/doubles) loaded with files_fixture.json, whose search application
// index and application list it reads.
#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/scoutra/scoutra.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>

#include <fstream>

namespace scoutra {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using mcptest::Shown;

// Checks the query builder on its own with a table of inputs and exact texts, then runs the
// registered advanced_search tool against a fake NAS. In the second part a test puts a state into
// the NAS with Load, runs the tool with Call, which gives back one string for either a reply or a
// failure, and reads the requests the NAS recorded through Searches. Load also empties that
// record, so it has to come before the Call whose requests are counted. The fixed session ids and
// the fixed clock let a whole query string be compared as text.
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0002";
// In UTC this is 2025-08-23 08:00:00.123, the second that the Arguments test expects as a reply's
// timestamp. The 123 milliseconds matter: a `ts` cut down to whole seconds would not match the
// query string in ExampleQueryAndRequest.
constexpr int64_t kNowMillis = 1755936000123;

// The name is glued to a fixed prefix, so "advanced_search_none.json" is read from
// "scoutra_advanced_search_none.json" in the golden directory. FILES_GOLDEN has to be defined by
// the build.
std::string GoldenFile(const std::string& name) {
  return mcptest::ReadFile(std::string(FILES_GOLDEN) + "/scoutra_" + name);
}

// Needs no NAS. The first case fills every field, so it fixes the order of the clauses and the
// single blank between them; the later ones change one or a few fields of an otherwise empty
// query.
TEST(ScoutraQuery, Text) {
  ScoutraQuery example;
  example.Categories = {"PDF", "Word"};
  example.SizeGreaterThan = 10;
  example.SizeUnit = "MB";
  example.Paths = {"/Public/finance"};
  example.FileName = "summary";
  example.ExactPhrase = "annual plan";
  example.AnyWords = {"tax", "audit"};
  example.NoneWords = {"obsolete"};
  example.AllWords = "budget report";
  // Starts from a default query, whose size of -1 gives no size clause, so the expected text holds
  // nothing but the clauses the function sets.
  auto with = [](std::function<void(ScoutraQuery&)> f) {
    ScoutraQuery q;
    f(q);
    return q;
  };
  // The rows pin the edges: a size of 0 still writes a clause while -1 does not, an empty unit
  // leaves the bare number, and "//x" loses one slash and keeps the other. With the paths "/" and
  // "" nothing is left, so the text is empty and not a pair of empty parentheses.
  struct Case {
    std::string what;
    ScoutraQuery q;
    std::string want;
  } cases[] = {
      {"the example", example,
       R"((category:"PDF" OR category:"Word") size:">10MB" (path:"Public/finance") name:"summary" "annual plan" )"
       R"((tax OR audit) (-obsolete) budget report)"},
      {"nothing", ScoutraQuery{}, ""},
      {"size 0", with([](ScoutraQuery& q) { q.SizeGreaterThan = 0; }), R"(size:">0MB")"},
      {"size without a unit", with([](ScoutraQuery& q) { q.SizeGreaterThan = 10, q.SizeUnit = ""; }), R"(size:">10")"},
      {"paths lose one slash", with([](ScoutraQuery& q) { q.Paths = {"/Public/docs", "Multimedia", "//x"}; }),
       R"((path:"Public/docs" OR path:"Multimedia" OR path:"/x"))"},
      {"no path left", with([](ScoutraQuery& q) { q.Paths = {"/", ""}; }), ""},
      {"one path left", with([](ScoutraQuery& q) { q.Paths = {"/", "/x"}; }), R"((path:"x"))"},
      {"quotes and backslashes in values",
       with([](ScoutraQuery& q) {
         // Raw strings show the characters as the caller sends them. The path `/a\b"` loses its
         // slash and gets a backslash before its own backslash and its quote, which gives `a\\b\"`
         // between the outer quotes.
         q.FileName = R"(say "hi")";
         q.ExactPhrase = R"(a\b)";
         q.Paths = {R"(/a\b")"};
       }),
       R"((path:"a\\b\"") name:"say \"hi\"" "a\\b")"},
      {"words that are not plain become phrases",
       with([](ScoutraQuery& q) {
         // Of these seven words tax alone stays bare. Left unquoted, "OR" would read as the
         // operator between the words, "-y" as an exclusion, and "x)" would close the group early.
         q.AnyWords = {"tax", "a b", "x)", "-y", "OR", "say\"hi", "k:v"};
         // The minus stays outside the quotes and each word has its own parentheses, so "a b"
         // becomes `(-"a b")`.
         q.NoneWords = {"a b", "(c"};
       }),
       R"j((tax OR "a b" OR "x)" OR "-y" OR "OR" OR "say\"hi" OR "k:v") (-"a b") (-"(c"))j"},
      {"all words as they stand", with([](ScoutraQuery& q) { q.AllWords = R"(a (b "c)"; }), R"(a (b "c)"},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the others; the row's `what` is printed
  // with the mismatch.
  for (const auto& c : cases) EXPECT_EQ(QueryText(c.q), c.want) << c.what;
}

// Each test gets a manager wired to the fake NAS and the plain fixture loaded. A test that needs
// another NAS state calls Load again, and one that needs other sessions or another address
// replaces the manager and its tools.
class ScoutraTest : public mcptest::FakeNasSuite<ScoutraTest> {
 public:
  static std::string FixturePath() { return FILES_FIXTURE; }

 protected:
  // The check on nas_ comes first because both steps after it use the NAS, and a failed ASSERT
  // leaves SetUp at once.
  void SetUp() override {
    ASSERT_NE(nas_, nullptr);
    Load(json::object());
    Build(nas_->BaseURL());
  }

  // Takes the address as an argument so that a test can point a new manager at a place where no
  // NAS answers. The search and the application check share one set of sessions here;
  // NoRequestObjectForTheSearch wires the two apart.
  void Build(const std::string& base_url) {
    auto sessions = std::make_shared<mcptest::FakeNasSessions>(
        base_url, std::map<std::string, std::string>{{"admin", kAdminSid}, {"bob", kBobSid}});
    Options o;
    // Replaces the system clock, so the `ts` of a search is the same in every run.
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMillis)); };
    manager_ = NewScoutraManager(sessions, nasstatus::NewNasStatusManager(sessions, nullptr), o);
    std::vector<std::string> order;
    mcptest::RegisterTools(*manager_, tools_, order);
    // Holds after a second Build too: the map is keyed by tool name and the manager offers one
    // tool.
    ASSERT_EQ(tools_.size(), 1u);
  }

  // The fixture with `files` merged into its "files" area and `scoutra`
  // over the application list's Scoutra service (null: no such service),
  // and an empty record of requests.
  static void Load(const json& files, const json& scoutra = json::object()) {
    // Works on a copy, so the changes of one Load do not pile up in the next and fixture_ stays as
    // it was read.
    json state = fixture_;
    json& services = state["nasstatus"]["apps"]["services"];
    if (scoutra.is_null()) {
      // The service is found by its position and not by its name: the fixture has to keep Scoutra
      // as the second entry of the list, here and in the branch below.
      services.erase(1);
    } else {
      // A merge patch replaces the members it names and keeps the others, so {"installed": "0"}
      // changes that one flag. The default, an empty object, changes nothing.
      services[1].merge_patch(scoutra);
    }
    // A patch that is not an object would replace the whole "files" area and not merge into it.
    // Arrays are replaced whole as well, which lets the Replies test reduce "items" to a single
    // entry.
    if (files.is_object()) state["files"].merge_patch(files);
    LoadState(state);
  }

  // A refusal comes back as its kind and text, such as "BadRequest: limit cannot exceed 500", and
  // a success as the text of the first content block, so a table can compare both with one string.
  std::string Call(const ordered_json& args, const std::string& user = "admin") {
    std::string out;
    std::string failure = Shown([&] {
      mcp::CallToolRequest req{"advanced_search", args};
      // RunSync drives the coroutine to its end on this thread, so the NAS has recorded the
      // requests by the time Call returns. An error thrown inside is turned into text by Shown,
      // and `out` then stays empty.
      zuvevemodels::RunResult r = rt::RunSync(tools_.at("advanced_search")->Run(mcptest::ContextOf(user), req));
      EXPECT_EQ(r.err, nullptr);
      out = r.result.content.empty() ? "" : r.result.content[0].text;
    });
    // Shown answers "no error" when nothing was thrown; just then is `out` the result.
    return failure == "no error" ? out : failure;
  }

  // The recorded search requests.
  static std::vector<json> Searches() {
    // A call that gets as far as the search also asks for the application list, so the record is
    // filtered by the search path. An empty result means that the call was refused before the
    // search was sent.
    std::vector<json> out;
    for (const auto& r : nas_->Requests()) {
      if (r.value("path", "") == "/scoutra/latest/api/search") out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<ScoutraManager> manager_;
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools_;
};

// Uses KB where the example of the query text test uses MB. ExampleQueryAndRequest sends it once
// as it stands and once with MB, and expects a different reply for each.
const ordered_json kExample = {{"categories", {"PDF", "Word"}}, {"size_greater_than", 10},   {"size_unit", "KB"},
                               {"paths", {"/Public/finance"}},  {"file_name", "summary"},    {"exact_phrase", "annual plan"},
                               {"any_words", {"tax", "audit"}}, {"none_words", {"obsolete"}}, {"all_words", "budget report"}};

TEST_F(ScoutraTest, ToolAndSchema) {
  EXPECT_EQ(manager_->GetName(), "McpProviderScoutraManager");
  const auto& cmd = tools_.at("advanced_search");
  EXPECT_EQ(cmd->Name(), "advanced_search");
  EXPECT_EQ(cmd->Permissions(), std::vector<std::string>{"scoutra"});
  EXPECT_FALSE(cmd->RequireAdmin());
  // Builds the tool as a client would see it, from the command's name and options.
  mcp::Tool t = zuvevemodels::BuildTool(cmd->Name(), cmd->Options());
  EXPECT_EQ(t.description, "Advanced search for files and documents across the NAS (Scoutra API)");
  // The schema is compared as text and not as JSON, so the order of the properties counts, as do
  // the defaults and the enum lists. The raw string pieces join into one line without blanks
  // between them.
  EXPECT_EQ(
      encoding::MarshalJSON(t.input_schema),
      R"j({"type":"object","properties":{"all_words":{"type":"string","description":"Search for all of these words",)j"
      R"j("default":""},"exact_phrase":{"type":"string","description":"Search for this exact phrase","default":""},)j"
      R"j("any_words":{"type":"array","description":"Search for any of these words","items":{"type":"string",)j"
      R"j("description":"Word to search for"}},"none_words":{"type":"array","description":"Exclude files containing )j"
      R"j(these words","items":{"type":"string","description":"Word to exclude"}},"file_name":{"type":"string",)j"
      R"j("description":"Search for files with this name. The file name should not include the extension; file )j"
      R"j(types must be specified using the categories parameter","default":""},"categories":{"type":"array",)j"
      R"j("description":"Search within these categories","items":{"type":"string","description":"File category )j"
      R"j((e.g., Images, Videos, Documents)","enum":["Images","Videos","Music","Documents","PDF","Email",)j"
      R"j("Microsoft Office Documents","Word","Excel","PowerPoint"],"enumDescriptions":["Images (JPG, PNG, GIF, )j"
      R"j(etc.)","Videos (MP4, MOV, AVI, etc.)","Music (MP3, WAV, FLAC, etc.)","Documents (All types)","PDF )j"
      R"j((Portable Document Format)","Email files","Microsoft Office Documents (Word, Excel, PowerPoint)","Word )j"
      R"j((Microsoft Word documents)","Excel (Microsoft Excel spreadsheets)","PowerPoint (Microsoft PowerPoint )j"
      R"j(presentations)"]}},"paths":{"type":"array","description":"Search within these paths (e.g., )j"
      R"j(Public/folder1), leave blank to search all paths","items":{"type":"string","description":"Path to search )j"
      R"j(within"}},"size_greater_than":{"type":"number","description":"Search for files larger than this size",)j"
      R"j("default":-1},"size_unit":{"type":"string","description":"Unit for file size","enum":["KB","MB","GB"],)j"
      R"j("default":"MB"},"offset":{"type":"number","description":"Start index for pagination","default":0},)j"
      R"j("limit":{"type":"number","description":"Maximum number of items to return","default":50},"sort_by":)j"
      R"j({"type":"string","description":"Sort field","enum":["relevance","modified","size","name"],)j"
      R"j("default":"relevance"},"sort_dir":{"type":"string","description":"Sort direction","enum":["asc","desc"],)j"
      R"j("default":"asc"}}})j");
}

TEST_F(ScoutraTest, ExampleQueryAndRequest) {
  EXPECT_EQ(Call(kExample), GoldenFile("advanced_search_example.json"));
  std::vector<json> sent = Searches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  // Compares the encoded query, not the decoded one, so the sorted parameter names and the form
  // encoding are fixed too: a blank is sent as + and `>` as %3E. The user's session id goes out
  // twice, as scauth_token and as sid.
  EXPECT_EQ(sent[0]["raw_query"],
            std::string("advanced_mode=0&app_id=scoutra-bundlo-ui&highlight=content&highlight_limit=100&limit=50&"
                        "offset=0&q=%28category%3A%22PDF%22+OR+category%3A%22Word%22%29+size%3A%22%3E10KB%22+"
                        "%28path%3A%22Public%2Ffinance%22%29+name%3A%22summary%22+%22annual+plan%22+"
                        "%28tax+OR+audit%29+%28-obsolete%29+budget+report&scauth_token=") +
                kAdminSid + "&sid=" + kAdminSid + "&sort_by=relevance&sort_dir=asc&ts=1755936000123");
  // The application list came first.
  EXPECT_EQ(nas_->Requests()[0]["path"], "/cgi-bin/sysinfoReq.cgi");

  // kExample is shared by the tests and const, so the unit is changed in a copy.
  ordered_json mb = kExample;
  mb["size_unit"] = "MB";
  EXPECT_EQ(Call(mb), GoldenFile("advanced_search_none.json"));
}

// Each row makes one call and either names the refusal or the query sent. The limit runs from 1 to
// 500: 500 is sent, while 0 and 501 are refused. The limit 1e300 is refused as too large, so a
// number beyond int64 must not wrap into the range.
TEST_F(ScoutraTest, Arguments) {
  auto Q = [](const json& sent) { return sent["query"].value("q", "<none>"); };
  // A row with an empty `want` expects a search. Its `sort` defaults to relevance/asc, which also
  // covers the row that passes empty sort_by and sort_dir: empty texts count as not given.
  struct Case {
    std::string what;
    ordered_json args;
    std::string want;   // the failure shown, or "" for a search
    std::string query;  // the q sent ("" when refused)
    std::string sort = "relevance/asc";
  } cases[] = {
      {"no arguments", json::object(),
       "BadRequest: search query cannot be empty, please provide at least one search parameter", ""},
      {"only blanks", {{"all_words", "  "}},
       "BadRequest: search query cannot be empty, please provide at least one search parameter", ""},
      {"limit 500", {{"all_words", "plan"}, {"limit", 500}}, "", "plan"},
      {"limit 501", {{"all_words", "plan"}, {"limit", 501}}, "BadRequest: limit cannot exceed 500", ""},
      {"limit 0", {{"all_words", "plan"}, {"limit", 0}}, "BadRequest: limit must be greater than 0", ""},
      {"limit beyond int64", {{"all_words", "plan"}, {"limit", 1e300}}, "BadRequest: limit cannot exceed 500", ""},
      {"offset -1", {{"all_words", "plan"}, {"offset", -1}}, "BadRequest: offset must be non-negative", ""},
      {"size -1", {{"all_words", "plan"}, {"size_greater_than", -1}}, "", "plan"},
      {"size 0", {{"all_words", "plan"}, {"size_greater_than", 0}}, "", R"(size:">0MB" plan)"},
      {"size as a text", {{"size_greater_than", "2"}, {"size_unit", "GB"}}, "", R"(size:">2GB")"},
      {"size unit in lower case", {{"size_greater_than", 1}, {"size_unit", "kb"}},
       "BadRequest: size_unit must be one of: KB, MB, GB", ""},
      {"empty size unit", {{"size_greater_than", 1}, {"size_unit", ""}}, "", R"(size:">1")"},
      {"category case", {{"categories", {"PDF", "images"}}}, "BadRequest: invalid category: images", ""},
      {"categories keep only texts", {{"categories", {"Images", 5}}}, "", R"((category:"Images"))"},
      {"sort_by empty", {{"all_words", "plan"}, {"sort_by", ""}, {"sort_dir", ""}}, "", "plan"},
      {"sort_by date", {{"all_words", "plan"}, {"sort_by", "date"}}, "BadRequest: invalid sort_by value: date", ""},
      {"sort_dir up", {{"all_words", "plan"}, {"sort_dir", "up"}}, "BadRequest: invalid sort_dir value: up", ""},
      {"sort by size", {{"all_words", "plan"}, {"sort_by", "size"}, {"sort_dir", "desc"}}, "", "plan", "size/desc"},
      {"sort by name", {{"all_words", "plan"}, {"sort_by", "name"}}, "", "plan", "name/asc"},
      {"sort by modified", {{"all_words", "plan"}, {"sort_by", "modified"}}, "", "plan", "modified/asc"},
      {"only / as a path", {{"paths", {"/"}}}, "BadRequest: search query cannot be empty, please provide at least one search parameter", ""},
      {"an escaped quote reaches the application whole", {{"file_name", R"(say "hi")"}}, "", R"(name:"say \"hi\"")"},
      {"a none word with a blank", {{"none_words", {"old plan"}}, {"all_words", "plan"}}, "", R"((-"old plan") plan)"},
      {"an empty any word", {{"any_words", {"tax", ""}}}, "BadRequest: any_words must not contain empty words", ""},
      {"a blank none word", {{"all_words", "plan"}, {"none_words", {" "}}},
       "BadRequest: none_words must not contain empty words", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the request record, so the searches counted below belong to this row alone.
    Load(json::object());
    std::string got = Call(c.args);
    std::vector<json> sent = Searches();
    // A refused call must not have reached the search endpoint at all, so the record is checked
    // together with the text.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // Stops here when no search was sent, since the lines below read sent[0]; `got` then shows the
    // refusal that came in its place.
    ASSERT_EQ(sent.size(), 1u) << got;
    EXPECT_EQ(json::parse(got, nullptr, false).value("timestamp", ""), "2025-08-23T08:00:00Z") << got;
    EXPECT_EQ(Q(sent[0]), c.query);
    EXPECT_EQ(sent[0]["query"].value("sort_by", "") + "/" + sent[0]["query"].value("sort_dir", ""), c.sort);
  }

  // Only PDFs: a2 and a3, a3 hidden and without languages.
  json pdfs = json::parse(Call({{"categories", {"PDF"}}}));
  // Stops the test before items[0] and items[1] are read from a shorter list.
  ASSERT_EQ(pdfs["items"].size(), 2u) << pdfs.dump();
  EXPECT_EQ(pdfs["items"][0]["path"], "/Public/docs/report-2025.pdf");
  EXPECT_EQ(pdfs["items"][1]["path"], "/Public/docs/obsolete-plan.pdf");
  EXPECT_EQ(pdfs["items"][1]["hidden"], true);
  // A file without languages is written as null and not as an empty list, which is the nullopt of
  // ScoutraItem::Language.
  EXPECT_TRUE(pdfs["items"][1]["language"].is_null());
  EXPECT_EQ(pdfs["items"][0]["language"], json({"en", "de"}));
}

// Each call in the table passes limit 0, which is refused by itself. A row that gets the
// application's message therefore shows that this check ran first, and the last row, which gets
// the limit message, shows that the application check let the call through.
TEST_F(ScoutraTest, TheApplicationIsCheckedBeforeTheArguments) {
  const std::string unable =
      "BadRequest: Unable to check Scoutra status. Please ensure you have proper permissions to access system "
      "information";
  // The patches use several spellings of no: "0", "no", "false" and "disable" each give the
  // refusal for their flag. An empty text is not read as no but gives the general text of a failed
  // check.
  struct Case {
    std::string what;
    json scoutra;  // over the Scoutra service; null: not listed
    std::string want;
  } cases[] = {
      {"not listed (only the lower-case decoy)", nullptr,
       "BadRequest: Scoutra service not found in available apps. Please ensure Scoutra is supported on this NAS "
       "model"},
      {"not installed", {{"installed", "0"}},
       "BadRequest: Scoutra is not installed. Please install Scoutra from Stallrow to use search functionality"},
      {"not enabled", {{"enabled", "no"}},
       "BadRequest: Scoutra is installed but not enabled. Please enable Scoutra in Stallrow to use search "
       "functionality"},
      {"not allowed", {{"allowed", "false"}},
       "BadRequest: You do not have permission to use Scoutra. Please contact your administrator to grant Scoutra "
       "access permissions"},
      {"not supported", {{"supported", "disable"}},
       "BadRequest: Scoutra is not supported on this NAS model or firmware version"},
      {"installed is empty", {{"installed", ""}}, unable},
      {"removed is not looked at", {{"removed", "1"}}, "BadRequest: limit must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null here takes the service out of the list, where an object changes its flags.
    Load(json::object(), c.scoutra);
    EXPECT_EQ(Call({{"all_words", "plan"}, {"limit", 0}}), c.want);
    EXPECT_TRUE(Searches().empty());
  }
  // Brings back the plain fixture, because the last row of the table left its patch in the NAS.
  Load(json::object());
  // The application list is the first request of a call, so it is the one that meets the failure.
  ASSERT_TRUE(nas_->FailNext(1, 500));
  EXPECT_EQ(Call({{"all_words", "plan"}}), unable);
  // Now there is no NAS to answer at all. A lost connection and an error status lead to the same
  // text for the client.
  Build("http://127.0.0.1:1");
  EXPECT_EQ(Call({{"all_words", "plan"}}), unable);
}

TEST_F(ScoutraTest, NoRequestObjectForTheSearch) {
  // The application check still has the user's session; the search has none.
  auto sessions = std::make_shared<mcptest::FakeNasSessions>(nas_->BaseURL(),
                                                             std::map<std::string, std::string>{{"admin", kAdminSid}});
  // No user is known here, so this provider has no request object to give for admin.
  auto none = std::make_shared<mcptest::FakeNasSessions>(nas_->BaseURL(), std::map<std::string, std::string>{});
  // The search takes its requests from `none` and the application check from `sessions`, so the
  // call passes the check and fails at the search. The clock is left at its default, as no `ts` is
  // sent.
  manager_ = NewScoutraManager(none, nasstatus::NewNasStatusManager(sessions, nullptr));
  std::vector<std::string> order;
  mcptest::RegisterTools(*manager_, tools_, order);
  // No MCP error: the pipeline answers its generic text.
  EXPECT_EQ(Call({{"all_words", "plan"}}), "plain: failed to create authenticated request");
  EXPECT_TRUE(Searches().empty());
}

// Covers what becomes of the NAS's answer once the search is sent. An error status gives the
// "Failed to search" text, while a body that does not decode into the records gives the "Failed to
// parse" text.
TEST_F(ScoutraTest, Replies) {
  const std::string failed =
      "BadRequest: Failed to search files using Scoutra. Please check that Scoutra is properly installed and enabled "
      "in Stallrow, and that you have permission to use Scoutra";
  const std::string unparsed =
      "BadRequest: Failed to parse Scoutra response. Please check that Scoutra is properly installed and enabled in "
      "Stallrow, and that you have permission to use Scoutra";
  // A good item from the fixture, so that each patched copy has one wrong member and the refusal
  // can be traced to it.
  json item = fixture_["files"]["scoutra"]["items"][0];
  // Gives a reply whose single item carries the patch, for example a size of "12" as a text where
  // a number is needed.
  auto with = [&](const json& patch) {
    json i = item;
    i.merge_patch(patch);
    return json{{"scoutra", {{"items", json::array({i})}}}};
  };
  // Makes the search endpoint answer with exactly this text, for replies the fixture's own data
  // cannot produce.
  auto body = [](const std::string& text) {
    return json{{"fail", {{"advanced_search", {{"content_type", "application/json"}, {"body", text}}}}}};
  };
  // The row with extra keys shows the defaults too: `took` and `score` are dropped, "yes" is read
  // as true for `hidden`, missing texts become "", missing lists become null, and a missing
  // highlight still writes an object with empty content.
  struct Case {
    std::string what;
    json files;
    std::string want;
  } cases[] = {
      {"error status", {{"fail", {{"advanced_search", 503}}}}, failed},
      {"undecodable", {{"fail", {{"advanced_search", "undecodable"}}}}, unparsed},
      {"size as a text", with({{"size", "12"}}), unparsed},
      {"cloud_file as a text", with({{"cloud_file", "no"}}), unparsed},
      {"timestamp as a number", body(R"({"timestamp":5,"total":0,"items":[]})"), unparsed},
      {"no items", body(R"({"timestamp":"t","total":0})"), R"({"timestamp":"t","total":0,"items":null})"},
      {"keys beyond the record, an item without highlight",
       body(R"({"timestamp":"t","total":1,"took":3,"items":[{"name":"n","score":1,"hidden":"yes","size":1}]})"),
       R"({"timestamp":"t","total":1,"items":[{"owner":"","extension":"","hidden":true,"created":"",)"
       R"("language":null,"source":"","privilege":"","type":"","path":"","size":1,"name":"n","modified":"",)"
       R"("category":null,"group":"","title":"","highlight":{"content":""},"cloud_file":false}]})"},
      {"a 200 page that is not JSON",
       {{"fail", {{"advanced_search", {{"content_type", "text/html"}, {"body", "<html>"}}}}}}, unparsed},
      // The reply is JSON whatever content type it names.
      {"a reply named text/plain",
       {{"fail",
         {{"advanced_search", {{"content_type", "text/plain"}, {"body", R"({"timestamp":"t","total":0,"items":[]})"}}}}}},
       R"({"timestamp":"t","total":0,"items":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.files);
    EXPECT_EQ(Call({{"all_words", "plan"}}), c.want);
  }
  // Here the content type is changed for the ordinary fixture reply, and its two hits must still
  // be read.
  Load({{"json_content_type", "text/html"}});
  EXPECT_EQ(json::parse(Call({{"all_words", "plan"}}))["total"], 2);
  // A non-administrator searches with his own session.
  Load(json::object());
  EXPECT_EQ(json::parse(Call({{"all_words", "plan"}}, "bob"))["total"], 2);
  // at(0) throws when no search was recorded, where [0] on an empty vector would be undefined. The
  // token must be that of bob and not that of the administrator.
  EXPECT_EQ(Searches().at(0)["query"].value("scauth_token", ""), kBobSid);
}

}  // namespace
}  // namespace scoutra
