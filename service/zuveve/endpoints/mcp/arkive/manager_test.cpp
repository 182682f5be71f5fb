// The file-manager tools and operations against the fake NAS (tests/doubles)
// loaded with files_fixture.json; answers are the golden files beside it.
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/arkive/internal.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "tests/doubles/doubles.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace arkive {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using mcptest::kCommunication;
using mcptest::kInvalid;
using mcptest::Shown;

// The manager sends the caller's id twice in a query, as scauth_token and as sid. The expected raw
// queries below are put together from this constant, so it has to be a session the fake NAS
// accepts for admin.
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0002";
// No request object for the caller: no MCP error, so a tool call answers
// the pipeline's generic text.
const std::string kNoSession = "plain: failed to create authenticated request";

// The sessions of `inner` for the first `left` look-ups, none after.
class RationedSessions final : public nasservice::NasRequestProvider {
 public:
  // `left` counts look-ups, not tool calls. With 1, the first R() goes to `inner` and the second
  // answers nullopt, which makes a tool that needs two requests fail between them.
  RationedSessions(std::shared_ptr<nasservice::NasRequestProvider> inner, int left)
      : inner_(std::move(inner)), left_(left) {}
  boost::asio::awaitable<std::optional<nasservice::NasRequest>> R(std::string user) override {
    if (left_ <= 0) co_return std::nullopt;
    // Counted down before the await, so a look-up still on its way is already spent. The counter
    // is a plain int without a lock, so look-ups must come one after another.
    --left_;
    co_return co_await inner_->R(std::move(user));
  }

 private:
  std::shared_ptr<nasservice::NasRequestProvider> inner_;
  int left_;
};

// The prefix is added here, so the case tables use short names: "list_files_docs.json" reads
// arkive_list_files_docs.json in the golden directory.
std::string GoldenFile(const std::string& name) {
  return mcptest::ReadFile(std::string(FILES_GOLDEN) + "/arkive_" + name);
}

// A test loads a NAS state with Load(), runs a tool through Call() and then reads what the NAS saw
// with Funcs(), LastRequest() or OpenSearches(). Load() also empties the request record, so it has
// to come before the call whose requests are checked. Build() swaps the manager and its tools but
// leaves the NAS state as it is.
class ArkiveTest : public mcptest::FakeNasSuite<ArkiveTest> {
 public:
  static std::string FixturePath() { return FILES_FIXTURE; }

 protected:
  void SetUp() override {
    // An ASSERT, because Load() and Build() below both go through nas_ and would crash on a null
    // one.
    ASSERT_NE(nas_, nullptr);
    Load(json::object());
    // carol has a session the NAS does not know.
    Build(nas_->BaseURL());
  }

  // A manager over sessions at `base_url`, its time texts in UTC.
  void Build(const std::string& base_url) {
    // dave has no entry here, and the cases use that: he gets no request object and nothing is
    // sent for him. carol does get one, so her calls reach the NAS and are refused there.
    Build(std::make_shared<mcptest::FakeNasSessions>(
        base_url, std::map<std::string, std::string>{
                      {"admin", kAdminSid}, {"bob", kBobSid}, {"carol", "0000000000000000000000ff"}}));
  }
  // The tools are registered again with each new manager because Call() goes through tools_ and
  // not through manager_. Without that, a test that rebuilds would go on calling the tools of the
  // manager before.
  void Build(std::shared_ptr<nasservice::NasRequestProvider> sessions) {
    Options o;
    // A fixed offset of zero makes the time texts end in Z and keeps the golden files independent
    // of the time zone of the machine running the test.
    o.zone_offset = [](Time) { return 0; };
    o.stop_timeout = 5s;
    manager_ = NewArkiveManager(sessions, o);
    mcptest::RegisterTools(*manager_, tools_, order_);
  }

  // The fixture with `patch` merged into its "files" area, and an empty
  // record of requests.
  static void Load(const json& patch) {
    // A copy is patched, so what one case changes does not reach the next. The shared fixture_
    // stays as it was read.
    json state = fixture_;
    // A `{}` in the case tables is a null json. A merge patch that is not an object replaces its
    // whole target, so without this check a null would wipe the "files" area. Objects merge key by
    // key, but arrays are replaced whole: a patch with "shares" leaves just the shares it names.
    if (patch.is_object()) state["files"].merge_patch(patch);
    LoadState(state);
  }

  // The text a successful call answers, or what its failure shows.
  std::string Call(const std::string& tool, const ordered_json& args, const std::string& user = "admin") {
    std::string out;
    // Shown runs the call and turns an exception into a text, so a refusal such as "BadRequest:
    // path must start with /" can be compared like an answer. Tool failures are expected to arrive
    // as exceptions, which is why r.err must be null whenever Run returns.
    std::string failure = Shown([&] {
      mcp::CallToolRequest req{tool, args};
      zuvevemodels::RunResult r = rt::RunSync(tools_.at(tool)->Run(mcptest::ContextOf(user), req));
      EXPECT_EQ(r.err, nullptr);
      EXPECT_EQ(r.result.content.size(), 1u);
      // The EXPECT above records a failure but does not stop, so empty content has to be handled
      // before the first element is read.
      out = r.result.content.empty() ? "" : r.result.content[0].text;
    });
    return failure == "no error" ? out : failure;
  }

  // The file-manager functions the NAS was asked for, in order: "get_list",
  // "search_ext"..., the second API's "create_cache" and "fetch_cache".
  static std::vector<std::string> Funcs() {
    std::vector<std::string> out;
    for (const auto& r : nas_->Requests()) {
      const json& q = r["query"];
      // The query's list_mode wins, then the query's func, then the form's. The second API sends
      // func=get_file_scroll for both of its steps, so list_mode alone tells them apart. A plain
      // listing has its list_mode in the form, so it is still named get_list. The fallbacks are
      // evaluated even when unused, so a recorded request needs an object under "form" whatever
      // its method.
      std::string func = q.value("list_mode", q.value("func", r["form"].value("func", "")));
      // Listing and deleting tasks share the func daemon_list and differ in the form's subfunc.
      // The name made here is the one the "fail" patches use for the deletion.
      if (func == "daemon_list" && r["form"].value("subfunc", "") == "delete") func = "daemon_list_delete";
      out.push_back(func);
    }
    return out;
  }
  static json LastRequest() {
    json all = nas_->Requests();
    // Null when nothing was sent, since back() on an empty array is undefined.
    return all.empty() ? json() : all.back();
  }
  // The NAS's own record of searches started and not yet stopped. A state without that member
  // counts as no open search.
  static json OpenSearches() { return nas_->State()["files"].value("searches", json::object()); }

  std::shared_ptr<ArkiveManager> manager_;
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools_;
  std::vector<std::string> order_;
};

// The file names of a listing or search answer.
std::vector<std::string> Names(const std::string& answer) {
  std::vector<std::string> out;
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object.
  json j = json::parse(answer, nullptr, false);
  // An error text from Call() ends up here as a single entry, so a failed comparison prints the
  // actual answer instead of an empty list.
  if (!j.is_object() || !j["data"].is_array()) return {"not a listing: " + answer};
  // Listings call the field "filename" and search answers call it "name". An entry with neither
  // gives an empty string, which keeps the count right.
  for (const auto& e : j["data"]) out.push_back(e.value("filename", e.value("name", "")));
  return out;
}

TEST_F(ArkiveTest, ToolsAndSchemas) {
  EXPECT_EQ(manager_->GetName(), "McpProviderArkiveManager");
  // Registration order is part of the check; tools_ is a map sorted by name and could not show it.
  EXPECT_EQ(order_, (std::vector<std::string>{"list_files", "search_files", "create_folder"}));
  EXPECT_EQ(tools_["list_files"]->Permissions(), std::vector<std::string>{"files"});
  EXPECT_EQ(tools_["search_files"]->Permissions(), std::vector<std::string>{"files"});
  EXPECT_EQ(tools_["create_folder"]->Permissions(), (std::vector<std::string>{"files", "write"}));
  for (const auto& [name, cmd] : tools_) EXPECT_FALSE(cmd->RequireAdmin()) << name;
  struct Case {
    std::string tool, schema;
  } cases[] = {
      {"list_files",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path to list. Path should )"
       R"(start with /"},"limit":{"type":"number","description":"Maximum number of items to return","default":50},)"
       R"("offset":{"type":"number","description":"Offset of items to return, starting from 0","default":0}},)"
       R"("required":["path"]})"},
      {"search_files",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path to search in. Path )"
       R"(should start with /","default":"/Public"},"name":{"type":"string","description":"File or folder name to )"
       R"(search for. Wildcard characters such as * and ? are not supported."}},"required":["path","name"]})"},
      {"create_folder",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Full path including the new )"
       R"(subfolder name. The path must start with / and must point to a location inside a shared folder. This )"
       R"(means the new folder will be created as a subfolder under the specified shared folder. The folder name )"
       R"(cannot contain any of the following characters: / | \\ : ? \u003c \u003e * \""}},"required":["path"]})"},
  };
  for (const auto& c : cases) {
    mcp::Tool t = zuvevemodels::BuildTool(c.tool, tools_[c.tool]->Options());
    EXPECT_EQ(encoding::MarshalJSON(t.input_schema), c.schema) << c.tool;
  }
  EXPECT_EQ(zuvevemodels::BuildTool("create_folder", tools_["create_folder"]->Options()).description,
            "Create a new folder under the specified shared folder");
}

TEST_F(ArkiveTest, ListingsAnswerTheirGoldenTexts) {
  struct Case {
    ordered_json args;
    std::string golden;
  } cases[] = {
      {{{"path", "/"}}, "list_files_root.json"},
      {{{"path", "/"}, {"offset", 5}, {"limit", 1}}, "list_files_root.json"},  // the root is not paged
      {{{"path", "/Public/docs"}}, "list_files_docs.json"},
      {{{"path", "/Public/docs/empty"}}, "list_files_empty.json"},
  };
  // Whole answers are compared byte for byte with the golden files, so key order, number format
  // and time texts are all fixed by them.
  for (const auto& c : cases) EXPECT_EQ(Call("list_files", c.args), GoldenFile(c.golden)) << c.args.dump();

  // What the NAS was sent for a listing and for the root.
  Load(json::object());
  Call("list_files", {{"path", "/Public/docs"}});
  json list = LastRequest();
  EXPECT_EQ(list["method"], "POST");
  // Parameters are expected in sorted order, with the session added to whatever the call itself
  // puts in the query. A listing has its func in the form, so the query holds the session alone.
  EXPECT_EQ(list["raw_query"], std::string("scauth_token=") + kAdminSid + "&sid=" + kAdminSid);
  // The call gave just a path, so limit=50 and start=0 show the schema's defaults reaching the
  // NAS. Newest first comes from sort=mt with dir=DESC.
  EXPECT_EQ(list["raw_form"],
            "access=7&auto_lang=ENG&dir=DESC&func=get_list&hidden_file=0&is_iso=1&limit=50&list_mode=all&"
            "noSupportACL=true&no_check_h265=1&path=%2FPublic%2Fdocs&recycle=0&sort=mt&start=0");
  EXPECT_EQ(list["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
  Call("list_files", {{"path", "/"}});
  json root = LastRequest();
  // The root is a different request: func is get_tree in the query and get_root in the body.
  // Funcs() and the "fail" patches know it as get_tree.
  EXPECT_EQ(root["raw_query"], std::string("func=get_tree&scauth_token=") + kAdminSid + "&sid=" + kAdminSid);
  // Checked as the plain body, because this request names itself text/plain although its text
  // looks like a form.
  EXPECT_EQ(root["body"], "check_acl=0&func=get_root&node=share_root&vol=1");
  EXPECT_EQ(root["headers"].value("Content-Type", ""), "text/plain; charset=utf-8");
}

TEST_F(ArkiveTest, ListFilesArgumentsAndFailures) {
  // Offset and limit are checked before the path. The case with path "Public" and limit -1 has
  // both wrong and must answer this text, not the one about the path.
  const std::string refused = "BadRequest: offset and limit must be non-negative and limit must be greater than 0";
  // A folder that does not exist, a file, a denied share and a session the NAS refuses all answer
  // "nonexistent path" for a listing. The root has no path to blame, so the same refused session
  // answers kInvalid there. Error statuses and replies of the wrong shape answer kInvalid in both.
  struct Case {
    std::string what;
    json patch;  // merged into the fixture's "files"
    ordered_json args;
    std::string want;  // the answer, or what its failure shows
    std::string user = "admin";
    // False when the call must be refused before anything goes out, either for its arguments or
    // because the caller has no session.
    bool asks_nas = true;
  } cases[] = {
      {"offset -1", {}, {{"path", "/"}, {"offset", -1}}, refused, "admin", false},
      {"limit 0", {}, {{"path", "/Public"}, {"limit", 0}}, refused, "admin", false},
      {"limit -1 before the path", {}, {{"path", "Public"}, {"limit", -1}}, refused, "admin", false},
      {"no path", {}, json::object(), "BadRequest: path must start with /", "admin", false},
      {"relative path", {}, {{"path", "Public"}}, "BadRequest: path must start with /", "admin", false},
      {"path not a text", {}, {{"path", 5}}, "BadRequest: path must start with /", "admin", false},
      {"missing folder", {}, {{"path", "/Public/nope"}}, "BadRequest: nonexistent path: /Public/nope"},
      {"a file", {}, {{"path", "/Public/docs/budget.xlsx"}}, "BadRequest: nonexistent path: /Public/docs/budget.xlsx"},
      {"a denied share", {}, {{"path", "/homes"}}, "BadRequest: nonexistent path: /homes", "bob"},
      {"the NAS does not know the session", {}, {{"path", "/Public"}}, "BadRequest: nonexistent path: /Public",
       "carol"},
      {"no session at all", {}, {{"path", "/Public"}}, kNoSession, "dave", false},
      {"error status", {{"fail", {{"get_list", 500}}}}, {{"path", "/Public"}}, kInvalid},
      {"undecodable", {{"fail", {{"get_list", "undecodable"}}}}, {{"path", "/Public"}}, kInvalid},
      {"a 200 page that is not JSON",
       {{"fail", {{"get_list", {{"content_type", "text/html"}, {"body", "<html>"}}}}}},
       {{"path", "/Public"}},
       kInvalid},
      {"an entry of the wrong kind",
       {{"shares", json::array({{{"name", "Public"}, {"entries", {{{"name", "x"}, {"item", {{"epochmt", "x"}}}}}}}})}},
       {{"path", "/Public"}},
       kInvalid},
      {"root: error status", {{"fail", {{"get_tree", 500}}}}, {{"path", "/"}}, kInvalid},
      {"root: undecodable", {{"fail", {{"get_tree", "undecodable"}}}}, {{"path", "/"}}, kInvalid},
      {"root: a share of the wrong kind",
       {{"shares", json::array({{{"name", "Public"}, {"item", {{"pool_id", "1"}}}}})}},
       {{"path", "/"}},
       kInvalid},
      {"root: the session refused (an object)", {}, {{"path", "/"}}, kInvalid, "carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.patch);
    EXPECT_EQ(Call("list_files", c.args, c.user), c.want);
    // Checks both directions: refused arguments leave the record empty, and the other cases must
    // have reached the NAS. It relies on Load() having emptied the record for this case.
    EXPECT_EQ(nas_->Requests().empty(), !c.asks_nas);
  }

  Load(json::object());
  // Numbers are read leniently: the text "20" counts as 20, true falls back to the default of 50,
  // and 9998.7 is cut to 9998. Offsets start at 0 and the items at 1, so offset 9998 begins at
  // item-09999. With 10000 items just 2 are left there, although the limit is 5.
  struct Page {
    ordered_json args;
    size_t count;
    std::string first, last;
  } pages[] = {
      {{{"path", "/Public/big"}, {"limit", "20"}}, 20, "item-00001.dat", "item-00020.dat"},
      {{{"path", "/Public/big"}, {"limit", true}}, 50, "item-00001.dat", "item-00050.dat"},
      {{{"path", "/Public/big"}, {"offset", 9998}, {"limit", 5}}, 2, "item-09999.dat", "item-10000.dat"},
      {{{"path", "/Public/big"}, {"offset", 9998.7}, {"limit", "5"}}, 2, "item-09999.dat", "item-10000.dat"},
  };
  for (const auto& p : pages) {
    std::string answer = Call("list_files", p.args);
    std::vector<std::string> names = Names(answer);
    // An ASSERT, because front() and back() below are undefined on an empty list.
    ASSERT_EQ(names.size(), p.count) << answer;
    EXPECT_EQ(names.front(), p.first);
    EXPECT_EQ(names.back(), p.last);
    // The total is that of the whole folder, whatever the page holds.
    EXPECT_NE(answer.find(R"("total":10000)"), std::string::npos);
  }
  EXPECT_NE(Call("list_files", {{"path", "/Public/big"}, {"offset", 9998}, {"limit", 5}})
                .find(R"({"filename":"item-09999.dat","mtime":"2025-06-15T12:20:02Z")"),
            std::string::npos);
  // bob sees the shares he may open.
  EXPECT_EQ(Names(Call("list_files", {{"path", "/"}}, "bob")), (std::vector<std::string>{"Public", "Multimedia"}));

  // A NAS that cannot be reached.
  Build("http://127.0.0.1:1");
  // A NAS that does not answer shows kCommunication, while one that answers badly shows kInvalid.
  // The cases above cover the second kind, for a folder and for the root alike.
  EXPECT_EQ(Call("list_files", {{"path", "/Public"}}), kCommunication);
  EXPECT_EQ(Call("list_files", {{"path", "/"}}), kCommunication);
}

TEST_F(ArkiveTest, WithoutARequestObject) {
  auto fake = [&](std::map<std::string, std::string> sessions) {
    return std::make_shared<mcptest::FakeNasSessions>(nas_->BaseURL(), std::move(sessions));
  };
  // Without a session the tools answer kNoSession and send nothing. The last case is different:
  // its one look-up is spent on createdir, so the folder is already created when the check listing
  // finds no session. That answers kCommunication, and "createdir" stays in the record.
  struct Case {
    std::string what;
    std::shared_ptr<nasservice::NasRequestProvider> sessions;
    std::string user, tool;
    ordered_json args;
    std::string want;
    std::vector<std::string> sent;  // the file-manager functions asked for
  } cases[] = {
      {"no session: listing", fake({}), "admin", "list_files", {{"path", "/Public"}}, kNoSession, {}},
      {"no session: root", fake({}), "admin", "list_files", {{"path", "/"}}, kNoSession, {}},
      {"no session: search", fake({}), "admin", "search_files", {{"path", "/Public"}, {"name", "r"}}, kNoSession, {}},
      {"no session: creation", fake({}), "admin", "create_folder", {{"path", "/Public/x"}}, kNoSession, {}},
      // A session tool would hand one out even for an empty name.
      {"no user in the context", fake({{"", kAdminSid}}), "", "list_files", {{"path", "/Public"}}, kNoSession, {}},
      // The check listing after the creation is a NAS call like any other.
      {"creation without a session for its check", std::make_shared<RationedSessions>(fake({{"admin", kAdminSid}}), 1),
       "admin", "create_folder", {{"path", "/Public/x"}}, kCommunication, {"createdir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(json::object());
    // A rationed provider is used up by its case, so each row brings its own provider and the
    // manager is built anew around it.
    Build(c.sessions);
    EXPECT_EQ(Call(c.tool, c.args, c.user), c.want);
    EXPECT_EQ(Funcs(), c.sent);
  }
}

TEST_F(ArkiveTest, CreateFolder) {
  const std::string verify_failed = kCommunication;
  // The path is normalized before it is split into parent and name: "/Public/x/../y" sends
  // dest_path=/Public and dest_folder=y, while the success text repeats the path as the caller
  // wrote it. The forbidden characters are checked on the resulting name, so "/Public/a:b/." is
  // refused for its name a:b, and "/Pub:lic/new" goes out to the NAS.
  struct Case {
    std::string path;
    json patch;
    std::string want;
    // An empty text means the path was refused locally. Otherwise this is the first request even
    // when the call fails later, since the creation always comes before its check.
    std::string sent;  // the createdir form; "" when nothing may be sent
    std::string user = "admin";
  } cases[] = {
      {"/Public/docs/new", {}, GoldenFile("create_folder_new.txt"), "dest_folder=new&dest_path=%2FPublic%2Fdocs&func=createdir"},
      {"/Public//reports/", {}, "Folder created successfully at path: /Public//reports/",
       "dest_folder=reports&dest_path=%2FPublic&func=createdir"},
      {"/Public/x/../y", {}, "Folder created successfully at path: /Public/x/../y",
       "dest_folder=y&dest_path=%2FPublic&func=createdir"},
      {"/Public/docs", {}, "Folder created successfully at path: /Public/docs",  // 33: it exists
       "dest_folder=docs&dest_path=%2FPublic&func=createdir"},
      {"/Public", {}, "BadRequest: path must contain at least one parent directory", ""},
      {"/", {}, "BadRequest: path must contain at least one parent directory", ""},
      {"/Public/ ", {}, "BadRequest: path must contain at least one parent directory", ""},
      {"/Public/docs/ ", {}, "BadRequest: folder name cannot be blank", ""},
      {"", {}, "BadRequest: path cannot be empty", ""},
      {"Public/x", {}, "BadRequest: path must start with /", ""},
      {"/Public/docs/x:y", {}, "BadRequest: path cannot contain any of these characters: | \\ : ? < > * \"", ""},
      {"/Public/a<b>", {}, "BadRequest: path cannot contain any of these characters: | \\ : ? < > * \"", ""},
      {"/Public/a:b/.", {}, "BadRequest: path cannot contain any of these characters: | \\ : ? < > * \"", ""},
      {"/Public/a\"b/x/..", {}, "BadRequest: path cannot contain any of these characters: | \\ : ? < > * \"", ""},
      // Only the name is checked: the NAS decides about the parent.
      {"/Pub:lic/new", {}, "BadRequest: parent directory does not exist: /Pub:lic",
       "dest_folder=new&dest_path=%2FPub%3Alic&func=createdir"},
      {"/Public/nothing/x", {}, "BadRequest: parent directory does not exist: /Public/nothing",
       "dest_folder=x&dest_path=%2FPublic%2Fnothing&func=createdir"},
      {"/Public/bobs", {}, "BadRequest: failed to create folder: status 4",
       "dest_folder=bobs&dest_path=%2FPublic&func=createdir", "bob"},
      {"/Multimedia/x", {{"createdir_status", 7}}, "BadRequest: failed to create folder: status 7",
       "dest_folder=x&dest_path=%2FMultimedia&func=createdir"},
      {"/Multimedia/x", {{"fail", {{"createdir", {{"content_type", "text/html"}, {"body", "<html>"}}}}}}, kInvalid,
       "dest_folder=x&dest_path=%2FMultimedia&func=createdir"},
      {"/Multimedia/x", {{"fail", {{"createdir", 500}}}}, kInvalid,
       "dest_folder=x&dest_path=%2FMultimedia&func=createdir"},
      {"/Multimedia/x", {{"fail", {{"createdir", "undecodable"}}}}, kInvalid,
       "dest_folder=x&dest_path=%2FMultimedia&func=createdir"},
      // Status 1 or 33, but the folder does not list.
      {"/Multimedia/ghost", {{"createdir_status", 1}}, verify_failed,
       "dest_folder=ghost&dest_path=%2FMultimedia&func=createdir"},
      {"/Public/docs/budget.xlsx", {}, verify_failed,
       "dest_folder=budget.xlsx&dest_path=%2FPublic%2Fdocs&func=createdir"},
      {"/Multimedia/x", {{"fail", {{"get_list", 500}}}}, verify_failed,
       "dest_folder=x&dest_path=%2FMultimedia&func=createdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Load(c.patch);
    EXPECT_EQ(Call("create_folder", {{"path", c.path}}, c.user), c.want);
    json reqs = nas_->Requests();
    if (c.sent.empty()) {
      // Nothing was sent, so there is no first request to compare; without the continue, the
      // ASSERT below would end the test here.
      EXPECT_TRUE(reqs.empty()) << reqs.dump();
      continue;
    }
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0]["raw_form"], c.sent);
    // The verification listing follows a status of 1 or 33.
    if (reqs.size() > 1) {
      // The check needs to know just whether the folder lists, so it asks for a single entry.
      EXPECT_EQ(reqs[1]["form"].value("limit", ""), "1");
    }
  }
  // The new folder is there.
  Load(json::object());
  // The reload took away the folder made in the table's first case, so it is created again before
  // the listing looks for it.
  Call("create_folder", {{"path", "/Public/docs/new"}});
  EXPECT_NE(Call("list_files", {{"path", "/Public/docs"}}).find(R"({"filename":"new",)"), std::string::npos);
  // An absent path is treated like an empty one, not like a relative one.
  EXPECT_EQ(Call("create_folder", json::object()), "BadRequest: path cannot be empty");
}

TEST_F(ArkiveTest, SearchClassicAndSecondAPI) {
  // Start, results, stop. The stop belongs to the sequence even when the results fail, so those
  // failures expect the same three calls as a success.
  const std::vector<std::string> classic = {"search_ext", "get_search_result", "search_stop"};
  // The second API is tried only when the classic start answers 404. A 500, an undecodable reply
  // or a bad status at the start ends the search, and so does a 404 for the results, because by
  // then the classic API has shown that it exists. An empty cache ends it too, without a fetch.
  // Path is checked before name, as the case with both wrong shows.
  struct Case {
    std::string what;
    json patch;
    ordered_json args;
    std::string want;  // a golden file's name, or what the call shows
    std::vector<std::string> funcs;
    std::string user = "admin";
    // A failed stop does not spoil the answer: the caller still gets the results, and what differs
    // is that the search stays open on the NAS. A stop reply that says "false" is not such a case,
    // as the search is closed all the same.
    bool stop_fails = false;  // the NAS keeps the search
  } cases[] = {
      {"classic", {}, {{"path", "/Public"}, {"name", "report"}}, "search_files_report.json", classic},
      {"second API after a 404", {{"classic_search", false}}, {{"path", "/Public"}, {"name", "report"}},
       "search_files_report.json", {"search_ext", "create_cache", "fetch_cache"}},
      {"second API finds nothing", {{"classic_search", false}}, {{"path", "/Public"}, {"name", "zzz"}},
       "search_files_none.json", {"search_ext", "create_cache"}},
      {"neither API", {{"classic_search", false}, {"search6", false}}, {{"path", "/Public"}, {"name", "report"}},
       "plain: unsupported arkive API", {"search_ext", "create_cache"}},
      {"results: error status", {{"fail", {{"get_search_result", 500}}}}, {{"path", "/Public"}, {"name", "report"}},
       kInvalid, classic},
      {"results: 404 is no fallback", {{"fail", {{"get_search_result", 404}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, classic},
      {"results: undecodable", {{"fail", {{"get_search_result", "undecodable"}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, classic},
      {"stop: error status", {{"fail", {{"search_stop", 500}}}}, {{"path", "/Public"}, {"name", "report"}},
       "search_files_report.json", classic, "admin", true},
      {"stop: undecodable", {{"fail", {{"search_stop", "undecodable"}}}}, {{"path", "/Public"}, {"name", "report"}},
       "search_files_report.json", classic, "admin", true},
      {"stop: not a success", {{"search_stop_success", "false"}}, {{"path", "/Public"}, {"name", "report"}},
       "search_files_report.json", classic},
      {"start: error status", {{"fail", {{"search_ext", 500}}}}, {{"path", "/Public"}, {"name", "report"}},
       kInvalid, {"search_ext"}},
      {"start: undecodable", {{"fail", {{"search_ext", "undecodable"}}}}, {{"path", "/Public"}, {"name", "report"}},
       kInvalid, {"search_ext"}},
      {"start: status 2", {{"search_start_status", 2}}, {{"path", "/Public"}, {"name", "report"}}, kInvalid,
       {"search_ext"}},
      {"start: no such path", {}, {{"path", "/Public/nope"}, {"name", "report"}}, kInvalid, {"search_ext"}},
      {"start: a denied share", {}, {{"path", "/homes"}, {"name", "admin"}}, kInvalid, {"search_ext"}, "bob"},
      {"cache: error status", {{"classic_search", false}, {"fail", {{"create_cache", 500}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, {"search_ext", "create_cache"}},
      {"cache: undecodable", {{"classic_search", false}, {"fail", {{"create_cache", "undecodable"}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, {"search_ext", "create_cache"}},
      {"cache: an error code", {{"classic_search", false}, {"search6_error", {{"error_code", 9}, {"error_message", "index busy"}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, {"search_ext", "create_cache"}},
      {"fetch: error status", {{"classic_search", false}, {"fail", {{"fetch_cache", 500}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, {"search_ext", "create_cache", "fetch_cache"}},
      {"fetch: undecodable", {{"classic_search", false}, {"fail", {{"fetch_cache", "undecodable"}}}},
       {{"path", "/Public"}, {"name", "report"}}, kInvalid, {"search_ext", "create_cache", "fetch_cache"}},
      {"no path", {}, {{"name", "report"}}, "BadRequest: path parameter must start with /", {}},
      {"relative path, no name", {}, {{"path", "Public"}}, "BadRequest: path parameter must start with /", {}},
      {"no name", {}, {{"path", "/Public"}, {"name", ""}}, "BadRequest: name parameter must not be empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.patch);
    // The suffix decides: a want ending in .json is a golden file's name, anything else is the
    // expected text itself.
    std::string want = c.want.ends_with(".json") ? GoldenFile(c.want) : c.want;
    EXPECT_EQ(Call("search_files", c.args, c.user), want);
    // Read right after Call() returns, so in the classic case the stop must have reached the NAS
    // before the answer is given.
    EXPECT_EQ(Funcs(), c.funcs);
    // Whatever happened to the results, no search is left open on the NAS.
    EXPECT_EQ(OpenSearches().empty(), !c.stop_fails);
  }

  // The stop names the started search; 250 hits answer the first 100.
  for (bool classic_api : {true, false}) {
    SCOPED_TRACE(classic_api ? "classic" : "second API");
    Load({{"classic_search", classic_api}});
    std::vector<std::string> names = Names(Call("search_files", {{"path", "/Multimedia"}, {"name", "scan"}}));
    // Both APIs have to cut the hits at the same place and in the same order, so that a caller
    // cannot tell which one answered.
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "/Multimedia/camera/scan-001.jpg");
    EXPECT_EQ(names.back(), "/Multimedia/camera/scan-100.jpg");
    json reqs = nas_->Requests();
    if (classic_api) {
      ASSERT_EQ(reqs.size(), 3u);
      // The pid comes from the reply to the start, and the stop below must carry the same one. The
      // 100 hits are asked for here; the start request itself says limit=50.
      EXPECT_EQ(reqs[1]["raw_form"], "dir=DESC&limit=100&pid=4001&sort=mt&start=0");
      EXPECT_EQ(reqs[2]["raw_query"], std::string("func=search_stop&scauth_token=") + kAdminSid + "&sid=" + kAdminSid);
      EXPECT_EQ(reqs[2]["raw_form"], "pid=4001");
      // The start carries v twice with different values, 2 in the query and 1 in the form.
      EXPECT_EQ(reqs[0]["raw_query"], std::string("func=search_ext&scauth_token=") + kAdminSid + "&sid=" + kAdminSid +
                                          "&v=2");
      // The folder searched is sent as both folders and path. Unlike a listing, noSupportACL is
      // false here.
      EXPECT_EQ(reqs[0]["raw_form"],
                "access=w&auto_lang=ENG&date=&dateField=0&dateType=0&dir=DESC&extensionName=&fileSize=0&"
                "fileSizeType=0&folderCount=1&folders=%2FMultimedia&hidden_file=0&is_iso=1&keyword=scan&limit=50&"
                "list_mode=all&noSupportACL=false&no_check_h265=1&owner=0&ownerType=0&path=%2FMultimedia&"
                "recycle=0&searchType=0&sort=mt&start=0&v=1");
    } else {
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1]["path"], "/Arkive6/utilRequest.cgi");
      // create_cache splits its parameters: list_mode and the session go in the query, the search
      // itself in the form. Funcs() depends on list_mode being in the query.
      EXPECT_EQ(reqs[1]["raw_query"], std::string("func=get_file_scroll&list_mode=create_cache&scauth_token=") +
                                          kAdminSid + "&sid=" + kAdminSid);
      EXPECT_EQ(reqs[1]["raw_form"],
                "index=1&name=scan&page=1&path=%2FMultimedia&reach_time=270&recursive=1&sort=date%3Adesc");
      EXPECT_EQ(reqs[2]["method"], "GET");
      // The fetch is a GET, so the search terms move into the query and have to repeat those of
      // create_cache. The uuid was not in the earlier requests; it names the cache that
      // create_cache made, as the pid names a classic search.
      EXPECT_EQ(reqs[2]["raw_query"],
                std::string("func=get_file_scroll&index=1&limit=100&list_mode=fetch_cache&name=scan&page=1&") +
                    "path=%2FMultimedia&recursive=1&scauth_token=" + kAdminSid + "&sid=" + kAdminSid +
                    "&sort=date%3Adesc&start=0&uuid=6a7e0000-0000-4000-8000-000000000001");
    }
  }
}

// The file manager's replies are JSON whatever content type they name: each
// tool answers as it does when they are named application/json.
TEST_F(ArkiveTest, RepliesAreJsonWhateverTheirContentType) {
  const ordered_json report = {{"path", "/Public"}, {"name", "report"}};
  struct Case {
    std::string what;
    json patch;
    std::string tool;
    ordered_json args;
    std::string want;  // a golden file's name, or what the call shows
  } cases[] = {
      {"listing", {}, "list_files", {{"path", "/Public/docs"}}, "list_files_docs.json"},
      {"empty listing", {}, "list_files", {{"path", "/Public/docs/empty"}}, "list_files_empty.json"},
      {"root", {}, "list_files", {{"path", "/"}}, "list_files_root.json"},
      {"creation and its check", {}, "create_folder", {{"path", "/Public/docs/new"}}, "create_folder_new.txt"},
      {"no such parent", {}, "create_folder", {{"path", "/Public/nothing/x"}},
       "BadRequest: parent directory does not exist: /Public/nothing"},
      {"classic search", {}, "search_files", report, "search_files_report.json"},
      {"second API", {{"classic_search", false}}, "search_files", report, "search_files_report.json"},
  };
  // Seven cases run under three content types, the last one an empty text. The wanted answers do
  // not depend on the type, so a reply judged by its header would fail here.
  for (const char* type : {"text/html; charset=UTF-8", "text/plain", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.what);
      json patch = c.patch.is_object() ? c.patch : json::object();
      // Set on a copy, because the same row is used again for the next content type.
      patch["json_content_type"] = type;
      Load(patch);
      // Both suffixes are needed, since the golden answer of a creation is a .txt file.
      std::string want = c.want.ends_with(".json") || c.want.ends_with(".txt") ? GoldenFile(c.want) : c.want;
      EXPECT_EQ(Call(c.tool, c.args), want);
      EXPECT_TRUE(OpenSearches().empty());
    }
  }
}

// A call that is cancelled while the results are on their way still ends
// the NAS's search: the stop runs on its own.
TEST_F(ArkiveTest, CancelledSearchIsStillStopped) {
  // The delay holds back the results for three seconds, which leaves time to see the request
  // arrive and cancel while it is pending.
  Load({{"delay_ms", {{"get_search_result", 3000}}}});
  // The coroutine and the later emit share this strand because a cancellation signal is not
  // thread-safe: emitting from the test's thread could race with the coroutine using the slot.
  auto strand = boost::asio::make_strand(rt::Io());
  boost::asio::cancellation_signal cancel;
  std::promise<std::string> outcome;
  SearchRequest req{"/Public", "report"};
  boost::asio::co_spawn(strand, manager_->Search(mcptest::ContextOf("admin"), req),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&outcome](std::exception_ptr e, SearchResponse) {
                              // Runs once when the search ends, with a null exception on success.
                              // Shown turns the exception into the same kind of text that Call()
                              // gives, and the promise hands it to the test's thread.
                              outcome.set_value(Shown([&] {
                                if (e) std::rethrow_exception(e);
                              }));
                            }));
  // Cancel once the results were asked for.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Funcs().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop above also ends on its deadline. This makes sure the cancel comes after the search
  // was started and while its results are awaited; an earlier one would leave no search to stop.
  ASSERT_EQ(Funcs(), (std::vector<std::string>{"search_ext", "get_search_result"}));
  // Terminal, since a coroutine started with co_spawn reacts to that type alone unless it asks for
  // more.
  boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), kCommunication);  // the results request ended as cancelled
  // The call may end before its stop reaches the NAS, so the test has to poll instead of looking
  // once. Running out of time is reported by the check after the loop.
  while (OpenSearches() != json::object() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenSearches(), json::object());
  EXPECT_EQ(Funcs(), (std::vector<std::string>{"search_ext", "get_search_result", "search_stop"}));
}

TEST_F(ArkiveTest, LogsNeverCarryTheSessionId) {
  std::vector<std::string> lines;
  // The level is global to the process, so it is kept here and put back below; otherwise the later
  // tests would run with this one's.
  const tlog::Level level = tlog::GetLevel();
  tlog::SetLevel(tlog::Level::Warn);
  // The log now writes into a local vector, so the capture has to be ended before this function
  // returns.
  tlog::CaptureForTest(&lines);
  // The id appears twice, once bare and once behind "sid=", so masking just the parameter form
  // would not be enough.
  const std::string echo = std::string("bad session ") + kAdminSid + " (sid=" + kAdminSid + ")";
  // The NAS's text reaches the log in two ways: here as the body of an error status, and below as
  // the error_message of a reply that decodes well.
  Load({{"fail", {{"get_list", {{"status", 500}, {"content_type", "text/plain"}, {"body", echo}}}}}});
  EXPECT_EQ(Call("list_files", {{"path", "/Public"}}), kInvalid);
  Load({{"classic_search", false}, {"search6_error", {{"error_code", 3}, {"error_message", echo}}}});
  EXPECT_EQ(Call("search_files", {{"path", "/Public"}, {"name", "x"}}), kInvalid);
  tlog::CaptureForTest(nullptr);
  tlog::SetLevel(level);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The masked texts must be found, not just the id be absent: with an empty log the last check
  // would pass without proving anything.
  EXPECT_NE(all.find("Failed to list files: bad session *** (sid=***)"), std::string::npos) << all;
  EXPECT_NE(all.find("search failed: 3: bad session *** (sid=***)"), std::string::npos) << all;
  EXPECT_EQ(all.find(kAdminSid), std::string::npos) << all;
}

TEST_F(ArkiveTest, CopyMoveDeleteAndTasks) {
  auto admin = mcptest::ContextOf("admin");
  // Drives one coroutine to its end on the test's thread. These operations are called on the
  // manager directly because the three registered tools do not cover them.
  auto run = [](auto awaitable) { return rt::RunSync(std::move(awaitable)); };
  const TimeText utc = internal::MakeTimeText([](Time) { return 0; });

  // The pair holds the value and the error, with a null error for success. The operation takes two
  // requests: one starts the copy, the next lists the tasks to find the one with the pid the NAS
  // gave.
  Result<Task> copy = run(manager_->CopyFile(admin, "/Public/docs", "/Multimedia", {"report-2025.pdf"}, "rename"));
  ASSERT_EQ(copy.second, nullptr);
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(copy.first, utc)),
            R"({"type":"copy","start_time":"2025-08-23T08:00:00Z","end_time":"2025-08-23T08:00:00Z",)"
            R"("now_time":"2025-08-23T08:00:00Z","pid":4001,"from":"/Public/docs","to":"/Multimedia",)"
            R"("tsize":"48213","tnum":"1","csize":"48213","cnum":"1","filename":"report-2025.pdf",)"
            R"("filepath":"/Public/docs","rest_sec":0,"copying":0,"percent":"100","user":"admin","err_code":0,)"
            R"("speed":0,"average_speed":0,"retry_times":0})");
  json reqs = nas_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "rename" sends mode=2 together with dup=Copy. The move with "skip" further down sends mode=1
  // and no dup.
  EXPECT_EQ(reqs[0]["raw_form"],
            "dest_path=%2FMultimedia&dup=Copy&func=copy&mode=2&source_file=report-2025.pdf&source_path=%2FPublic%2Fdocs&"
            "source_total=1");
  EXPECT_EQ(reqs[1]["raw_query"], std::string("func=daemon_list&scauth_token=") + kAdminSid + "&sid=" + kAdminSid);
  EXPECT_EQ(reqs[1]["raw_form"], "status=99&subfunc=list&type=0");

  Load(json::object());
  Result<Task> move = run(manager_->MoveFile(admin, "/Public/docs", "/Multimedia", {"budget.xlsx", "café.txt"}, "skip"));
  ASSERT_EQ(move.second, nullptr);
  EXPECT_EQ(move.first.Type, 12);
  EXPECT_EQ(move.first.Tnum, "2");
  // Several files repeat source_file once per name, and source_total has to match their number,
  // here 2. Names are percent-encoded as UTF-8, so é becomes %C3%A9.
  EXPECT_EQ(nas_->Requests()[0]["raw_form"],
            "dest_path=%2FMultimedia&func=move&mode=1&source_file=budget.xlsx&source_file=caf%C3%A9.txt&"
            "source_path=%2FPublic%2Fdocs&source_total=2");

  Load(json::object());
  Result<Task> del = run(manager_->DeleteFile(admin, "/Public/docs", {"latest.pdf"}));
  ASSERT_EQ(del.second, nullptr);
  EXPECT_EQ(del.first.Type, 13);
  EXPECT_EQ(nas_->Requests()[0]["raw_form"], "file_name=latest.pdf&file_total=1&func=delete&path=%2FPublic%2Fdocs&v=2");
  Result<std::vector<Task>> tasks = run(manager_->ListTasks(admin));
  ASSERT_EQ(tasks.second, nullptr);
  ASSERT_EQ(tasks.first.size(), 1u);
  // A finished task stays in the NAS's list, so the deletion's own task is found again by its pid.
  // DeleteTasks then clears the list, which the empty listing at the end confirms.
  EXPECT_EQ(tasks.first[0].Pid, del.first.Pid);
  EXPECT_EQ(run(manager_->DeleteTasks(admin)), nullptr);
  // Here func is in the form and the query holds the session alone; listing tasks has func in the
  // query.
  EXPECT_EQ(LastRequest()["raw_form"], "func=daemon_list&status=99&subfunc=delete&type=0");
  EXPECT_EQ(LastRequest()["raw_query"], std::string("scauth_token=") + kAdminSid + "&sid=" + kAdminSid);
  EXPECT_TRUE(run(manager_->ListTasks(admin)).first.empty());

  // Modes as the NAS knows them.
  struct Mode {
    std::string arg, sent;
  } modes[] = {{"rename", "2"}, {"skip", "1"}, {"overwrite", "0"}, {"Rename", ""}, {"", ""}};
  for (const auto& m : modes) {
    Load(json::object());
    ASSERT_EQ(run(manager_->CopyFile(admin, "/Public/docs", "/Multimedia", {"latest.pdf"}, m.arg)).second, nullptr);
    // Mode names are case-sensitive: "Rename" is sent as an empty mode, just like no mode at all.
    // The "<absent>" default tells an empty field from one that was not sent, so leaving the field
    // out would fail.
    EXPECT_EQ(nas_->Requests()[0]["form"].value("mode", "<absent>"), m.sent) << m.arg;
  }

  // Failures are plain errors with an empty result beside them.
  auto bob = mcptest::ContextOf("bob");
  // An error status gives the operation's prefix and the NAS's body, with its line end kept. A
  // reply that does not parse gives the method and path instead. "The task is gone" shows that an
  // accepted deletion still fails when its pid is not in the task list.
  struct Case {
    std::string what;
    json patch;
    // Kept as a function so that the request runs after this row's Load(); a result computed while
    // the table is built would see the state of an earlier step.
    std::function<errors::ErrorPtr()> call;
    std::string want;
  } cases[] = {
      {"copy: error status", {{"fail", {{"copy", 500}}}},
       [&] { return run(manager_->CopyFile(admin, "/Public/docs", "/Multimedia", {"latest.pdf"}, "")).second; },
       "failed to copy files: fakenas: status 500 for copy\n"},
      {"copy: undecodable", {{"fail", {{"copy", "undecodable"}}}},
       [&] { return run(manager_->CopyFile(admin, "/Public/docs", "/Multimedia", {"latest.pdf"}, "")).second; },
       "POST /cgi-bin/filemanager/utilRequest.cgi: json: reply does not parse"},
      {"copy: no right on the target", {},
       [&] { return run(manager_->CopyFile(bob, "/Multimedia/music", "/Public", {"song.mp3"}, "")).second; },
       "failed to copy files: status 4"},
      {"move: a missing source", {},
       [&] { return run(manager_->MoveFile(admin, "/Public/docs", "/Multimedia", {"nope"}, "")).second; },
       "failed to move files: status 5"},
      {"move: error status", {{"fail", {{"move", 500}}}},
       [&] { return run(manager_->MoveFile(admin, "/Public/docs", "/Multimedia", {"latest.pdf"}, "")).second; },
       "failed to move files: fakenas: status 500 for move\n"},
      {"delete: error status", {{"fail", {{"delete", 503}}}},
       [&] { return run(manager_->DeleteFile(admin, "/Public/docs", {"latest.pdf"})).second; },
       "failed to delete files: fakenas: status 503 for delete\n"},
      {"delete: the task is gone", {{"hide_tasks", true}},
       [&] { return run(manager_->DeleteFile(admin, "/Public/docs", {"latest.pdf"})).second; },
       "task with pid 4001 not found"},
      {"task list: error status", {{"fail", {{"daemon_list", 500}}}},
       [&] { return run(manager_->ListTasks(admin)).second; }, "failed to list tasks: fakenas: status 500 for daemon_list\n"},
      {"task list: undecodable", {{"fail", {{"daemon_list", "undecodable"}}}},
       [&] { return run(manager_->ListTasks(admin)).second; },
       "POST /cgi-bin/filemanager/utilRequest.cgi: json: reply does not parse"},
      {"task deletion: error status", {{"fail", {{"daemon_list_delete", 500}}}},
       [&] { return run(manager_->DeleteTasks(admin)); },
       "failed to delete tasks: fakenas: status 500 for daemon_list_delete\n"},
      {"no session", {}, [&] { return run(manager_->ListTasks(mcptest::ContextOf("dave"))).second; },
       "failed to create authenticated request"},
  };
  for (const auto& c : cases) {
    Load(c.patch);
    errors::ErrorPtr err = c.call();
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_EQ(err->Message(), c.want) << c.what;
  }
  Build("http://127.0.0.1:1");
  errors::ErrorPtr down = run(manager_->DeleteTasks(admin));
  ASSERT_NE(down, nullptr);
  // A starts-with check: rfind from position 0 can match just there. The rest of the message is
  // the connection error's own text, which differs between systems.
  EXPECT_EQ(down->Message().rfind("POST /cgi-bin/filemanager/utilRequest.cgi: ", 0), 0u) << down->Message();
}

}  // namespace
}  // namespace arkive
