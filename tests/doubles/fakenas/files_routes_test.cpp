// The fake NAS's file manager, second file-manager API and search
// application, driven as the daemon drives them, against files_fixture.json.
#include "pkg/encoding/encoding.h"
#include "pkg/nas/webif.h"
#include "tests/doubles/doubles.h"
#include "tests/doubles/suite.h"

#include <gtest/gtest.h>

#include <fstream>

namespace doubles {
namespace {

using json = nlohmann::json;
using encoding::KeyValues;

// Session ids, not user names. The helpers below default to the admin one; a folder created with
// it is listed with the owner "admin". The second has narrower rights: /Public can be read but not
// written, and /homes is denied.
constexpr const char* kAdmin = "5e55104a0d5e55104a0d0001";
constexpr const char* kBob = "5e55104a0d5e55104a0d0002";
constexpr const char* kUtil = "/cgi-bin/filemanager/utilRequest.cgi";
constexpr const char* kArkive6 = "/Arkive6/utilRequest.cgi";
constexpr const char* kSearchApp = "/scoutra/latest/api/search";
// The byte 0xff occurs in no UTF-8 text, so this name checks that listings pass raw bytes through.
// Body() turns it into "old?.txt", which is why the parsed listings expect that spelling and the
// raw search uses this constant.
const std::string kBadName = std::string("old\xff.txt");

// A body parsed as JSON; bytes that are not UTF-8 become '?' first, as the
// parser refuses them.
json Body(const HttpReply& r) {
  std::string s;
  for (size_t i = 0; i < r.body.size();) {
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
    // pass the test ch < 0x80 and be copied as ASCII.
    unsigned char ch = r.body[i];
    // The lead byte gives the length of the sequence. For "é" (0xc3 0xa9), 0xc3 >> 5 is 6, so 2
    // bytes; 0xff fits no pattern and gives 0. A continuation byte in the lead position, such as
    // 0xa9, gives 0 too.
    size_t len = ch < 0x80 ? 1 : (ch >> 5) == 0x6 ? 2 : (ch >> 4) == 0xe ? 3 : (ch >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off by the end of the body is refused here, before the loop below reads its
    // later bytes; without this check those reads would run past the end.
    bool ok = len > 0 && i + len <= r.body.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(r.body[i + k]) >> 6) == 0x2;
    if (ok) {
      s.append(r.body, i, len);
      i += len;
    } else {
      // Just one byte is replaced and skipped, so the bytes after it are looked at afresh as
      // possible lead bytes: 0xfe followed by "x" becomes "?x", and the x is kept.
      s += '?';
      ++i;
    }
  }
  // With exceptions switched off, a body that is no JSON yields a discarded value. The check below
  // then records a failure with the HTTP status and the first 200 bytes, and the test goes on.
  // Call this for replies that should be JSON, not for plain-text error replies.
  json j = json::parse(s, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body.substr(0, 200);
  return j;
}

// An element without the key contributes an empty string, so the result keeps one name per
// element. A null value, as when a reply has no "datas" and the caller indexes it anyway, iterates
// as nothing and gives an empty vector.
std::vector<std::string> Names(const json& datas, const char* key = "filename") {
  std::vector<std::string> out;
  for (const auto& d : datas) out.push_back(d.value(key, ""));
  return out;
}

// Keys of an object in the order the body writes them (json sorts them).
std::vector<std::string> KeysInBody(const std::string& body, size_t from) {
  // Scans the raw text instead of parsing it, because a parsed object has lost the order. `from`
  // must point at or before the object's opening brace with no other bracket in between: keys are
  // taken at depth 1, so an enclosing array would push the wanted keys to depth 2.
  std::vector<std::string> out;
  int depth = 0;
  for (size_t i = from; i < body.size(); ++i) {
    char ch = body[i];
    if (ch == '"') {
      // Strings are stepped over whole, so braces and brackets inside a name do not change the
      // depth. The loop below moves two characters past a backslash, so an escaped quote does not
      // end the string.
      size_t end = i + 1;
      while (body[end] != '"') end += body[end] == '\\' ? 2 : 1;
      // A string is a key when a colon follows its closing quote directly; string values are
      // followed by a comma or a bracket. This relies on bodies written without a blank before the
      // colon.
      if (depth == 1 && body[end + 1] == ':') out.push_back(body.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      // Back at depth 0 the object is complete. Stopping here keeps the next elements of a list
      // from adding their keys a second time.
      if (--depth == 0) break;
    }
  }
  return out;
}

// The keys of a listed entry in the order the reply must write them; the comparison is of vectors,
// so a swapped pair fails as well as a missing key. The odd spellings, such as "iscommpressed" and
// "rf_team_priviege", are the ones on the wire and must stay.
const std::vector<std::string> kFileKeys = {
    "filename", "isfolder", "filesize", "filepath", "group", "owner", "iscommpressed", "privilege", "privilege_ex",
    "filetype", "mt", "epochmt", "exist", "mp4_240", "mp4_360", "mp4_720", "mp4_480", "mp4_1080", "mp4_org", "mp3",
    "trans", "play", "subtitle", "randno", "sticky_bit", "encrypt_folder", "projection_type", "rf_team_priviege",
    "is_cached", "cache_upload_progress", "is_h265", "is_link", "has_thumbnail"};

// The static helpers use nas_ and fixture_, so both belong to the suite and not to a single test
// object. Changes one test makes in the server would reach the next if SetUp did not load the
// fixture again.
class FakeFiles : public doubles::FixtureNasSuite<FakeFiles> {
 public:
  static std::string FixturePath() { return DoublesDir() + "/fakenas/files_fixture.json"; }

 protected:
  // Tests rely on a fresh start: several expect the first pid to be 4001 or the first recorded
  // request to be their own. A fatal failure here makes gtest skip the test body, so a missing
  // server does not lead to a null dereference there.
  void SetUp() override {
    ASSERT_NE(nas_, nullptr);
    Patch(json::object());
  }

  // The fixture with `patch` merged into its "files" area (null: none).
  static void Patch(const json& patch) {
    // Each call starts from the fixture again, so patches do not pile up, and folders, searches or
    // tasks left by an earlier case are gone. The `{}` in the case tables below is a null json and
    // means the plain fixture. A failed assertion leaves just this function, not the calling test.
    ASSERT_TRUE(fixture_->Load({{"files", patch.is_null() ? json::object() : patch}}));
  }
  // Reads the running server's state over HTTP, not the fixture, so open searches and created
  // folders show up in it. The result is a copy; call again after each change.
  static json Files() {
    HttpReply r = HttpCall(nas_->port(), "GET", "/__fake/state");
    return Body(r)["files"];
  }

  // A form request as the daemon sends it: session in the query.
  static HttpReply Form(KeyValues query, const KeyValues& form, const std::string& sid = kAdmin,
                        const std::string& path = kUtil) {
    // An empty sid leaves the parameter out altogether, which is how the "no session" cases are
    // made. An unknown but non-empty sid is a different case. The query is taken by value because
    // it is extended here.
    if (!sid.empty()) query.push_back({"sid", sid});
    return HttpCall(nas_->port(), "POST", path + "?" + encoding::EncodeForm(query),
                    {{"Content-Type", "application/x-www-form-urlencoded"}}, encoding::EncodeForm(form));
  }
  static HttpReply Get(const std::string& path, KeyValues query, const std::string& sid = kAdmin) {
    if (!sid.empty()) query.push_back({"sid", sid});
    return HttpCall(nas_->port(), "GET", path + "?" + encoding::EncodeForm(query));
  }
  // Sorting is by "mt", descending, so the newest entry comes first; the expected name lists and
  // the start positions in the tests depend on that. `start` counts entries from 0 and `limit` is
  // the page size.
  static HttpReply List(const std::string& path, int start = 0, int limit = 50, const std::string& sid = kAdmin) {
    return Form({}, {{"access", "7"}, {"auto_lang", "ENG"}, {"dir", "DESC"}, {"func", "get_list"},
                     {"hidden_file", "0"}, {"is_iso", "1"}, {"limit", std::to_string(limit)}, {"list_mode", "all"},
                     {"noSupportACL", "true"}, {"no_check_h265", "1"}, {"path", path}, {"recycle", "0"},
                     {"sort", "mt"}, {"start", std::to_string(start)}},
                sid);
  }
  // The operation is named twice, get_tree in the query and get_root in the body. Injected
  // failures for this call go by the query's name. The body is form-encoded but declared as plain
  // text, and the sid is put into the URL as it is, even when empty.
  static HttpReply Tree(const std::string& sid = kAdmin, const std::string& node = "share_root") {
    return HttpCall(nas_->port(), "POST", std::string(kUtil) + "?func=get_tree&sid=" + sid,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    encoding::EncodeForm({{"check_acl", "0"}, {"func", "get_root"}, {"node", node}, {"vol", "1"}}));
  }
  static HttpReply CreateDir(const std::string& parent, const std::string& name, const std::string& sid = kAdmin) {
    return Form({}, {{"dest_folder", name}, {"dest_path", parent}, {"func", "createdir"}}, sid);
  }
  // The search runs in the background of the protocol: this reply carries a pid, which
  // SearchResult() reads from and SearchStop() ends. The path goes out twice, as "folders" and as
  // "path", and "v" differs between query and form.
  static HttpReply SearchStart(const std::string& path, const std::string& keyword, const std::string& sid = kAdmin) {
    return Form({{"func", "search_ext"}, {"v", "2"}},
                {{"access", "w"}, {"auto_lang", "ENG"}, {"date", ""}, {"dateField", "0"}, {"dateType", "0"},
                 {"dir", "DESC"}, {"extensionName", ""}, {"fileSize", "0"}, {"fileSizeType", "0"},
                 {"folderCount", "1"}, {"folders", path}, {"hidden_file", "0"}, {"is_iso", "1"},
                 {"keyword", keyword}, {"limit", "50"}, {"list_mode", "all"}, {"noSupportACL", "false"},
                 {"no_check_h265", "1"}, {"owner", "0"}, {"ownerType", "0"}, {"path", path}, {"recycle", "0"},
                 {"searchType", "0"}, {"sort", "mt"}, {"start", "0"}, {"v", "1"}},
                sid);
  }
  // The page size is fixed at 100, so a result of 250 hits needs starts of 0, 100 and 200, the
  // last page holding 50.
  static HttpReply SearchResult(const std::string& pid, int start = 0, const std::string& sid = kAdmin) {
    return Form({{"func", "get_search_result"}},
                {{"dir", "DESC"}, {"limit", "100"}, {"pid", pid}, {"sort", "mt"}, {"start", std::to_string(start)}},
                sid);
  }
  static HttpReply SearchStop(const std::string& pid, const std::string& sid = kAdmin) {
    return Form({{"func", "search_stop"}}, {{"pid", pid}}, sid);
  }
  // First half of the second API's search: the reply holds the totals and a uuid, and FetchCache()
  // must pass that uuid to get the entries. Both calls share the func get_file_scroll; list_mode
  // tells them apart.
  static HttpReply CreateCache(const std::string& path, const std::string& name, const std::string& sid = kAdmin) {
    return Form({{"func", "get_file_scroll"}, {"list_mode", "create_cache"}},
                {{"index", "1"}, {"name", name}, {"page", "1"}, {"path", path}, {"reach_time", "270"},
                 {"recursive", "1"}, {"sort", "date:desc"}},
                sid, kArkive6);
  }
  // Unlike CreateCache() this is a GET with its arguments all in the query. Path, name and sort
  // order are repeated next to the uuid of the cache.
  static HttpReply FetchCache(const std::string& path, const std::string& name, const std::string& uuid,
                              int start = 0, const std::string& sid = kAdmin) {
    return Get(kArkive6,
               {{"func", "get_file_scroll"}, {"list_mode", "fetch_cache"}, {"start", std::to_string(start)},
                {"limit", "100"}, {"index", "1"}, {"path", path}, {"uuid", uuid}, {"page", "1"},
                {"sort", "date:desc"}, {"recursive", "1"}, {"name", name}},
               sid);
  }
};

TEST_F(FakeFiles, ShareTree) {
  HttpReply admin = Tree();
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.Header("content-type"), "application/json");
  json items = Body(admin);
  EXPECT_EQ(Names(items, "text"), (std::vector<std::string>{"Public", "Multimedia", "homes"}));
  // Position 1 lies just behind the array's opening bracket, on the brace of the first share. From
  // position 0 the keys would sit at depth 2 and none would be returned.
  EXPECT_EQ(KeysInBody(admin.body, 1),
            (std::vector<std::string>{"text", "id", "no_setup", "enc", "lock", "tidelock_dst", "cls", "noSupportACL",
                                      "recycle_bin", "recycle_folder", "iconCls", "volume_id", "volume_name",
                                      "volume_status", "volume_avail", "volume_encrypt", "volume_lock", "raid_level",
                                      "raid_disk_cnt", "pool_id", "pool_name", "pool_status", "max_item_limit",
                                      "real_total", "veltra_type"}));
  // A reference into `items`, which must therefore stay unchanged while it is in use.
  const json& homes = items[2];
  EXPECT_EQ(homes["id"], "/homes");
  EXPECT_EQ(homes["volume_id"], "2");  // lenient: a text
  EXPECT_EQ(homes["volume_name"], "DataVol2");
  EXPECT_EQ(homes["recycle_bin"], "0");
  EXPECT_EQ(homes["pool_id"], 2);  // strict: a number
  // The number of entries directly in the share: docs, readme.txt and big, as the listing test
  // finds them.
  EXPECT_EQ(items[0]["real_total"], 3);

  // bob may not see homes; another node gives nothing; no session gives a
  // status object, which is no list.
  EXPECT_EQ(Names(Body(Tree(kBob)), "text"), (std::vector<std::string>{"Public", "Multimedia"}));
  EXPECT_EQ(Body(Tree(kAdmin, "/Public")), json::array());
  EXPECT_EQ(Body(Tree("nosuchsid")), (json{{"status", 3}, {"success", "false"}}));

  // The record keeps the body that is not declared as a form.
  json rec = nas_->Requests()[0];
  // Record 0 is the first Tree() call of this test, made with the admin session.
  EXPECT_EQ(rec["query"], (json{{"func", "get_tree"}, {"sid", kAdmin}}));
  EXPECT_EQ(rec["body"], "check_acl=0&func=get_root&node=share_root&vol=1");
  EXPECT_EQ(rec["headers"]["Content-Type"], "text/plain; charset=utf-8");
}

TEST_F(FakeFiles, Listings) {
  // Newest first, as List() asks for them. Later checks fetch single entries by their position
  // here: 1 is budget.xlsx, 4 the name with the raw byte, 5 the link latest.pdf and 6 the folder
  // "empty".
  const std::vector<std::string> docs = {"report-2025.pdf", "budget.xlsx", "notes <draft> & more.txt", "café.txt",
                                         "old?.txt", "latest.pdf", "empty"};
  struct Case {
    std::string name;
    std::string path;
    int start, limit;
    std::string sid;
    int real_total;  // -1: no "datas" in the reply
    std::vector<std::string> first;  // leading names of the page
    size_t page;
    int status = 0;  // of a reply without "datas"
  };
  // Refusals are told apart by status: 3 without a session, 4 for a denied share, 5 for a path
  // that names no folder. "climbing" gets 5 although /homes exists and admin may list it. A start
  // beyond the end is no refusal but an empty page with the full real_total. For the generated
  // folder, start 9990 of 10000 leaves 10 entries, and as numbering begins at 1 the first is
  // item-09991.dat.
  const Case cases[] = {
      {"folder", "/Public/docs", 0, 50, kAdmin, 7, docs, 7},
      {"page", "/Public/docs", 2, 2, kAdmin, 7, {"notes <draft> & more.txt", "café.txt"}, 2},
      {"start beyond the end", "/Public/docs", 9, 5, kAdmin, 7, {}, 0},
      {"slashes doubled and trailing", "/Public//docs/", 0, 1, kAdmin, 7, {"report-2025.pdf"}, 1},
      {"empty folder", "/Public/docs/empty", 0, 50, kAdmin, 0, {}, 0},
      {"share", "/Public", 0, 50, kAdmin, 3, {"docs", "readme.txt", "big"}, 3},
      {"read-only share", "/Public", 0, 1, kBob, 3, {"docs"}, 1},
      {"generated folder, last page", "/Public/big", 9990, 50, kAdmin, 10000, {"item-09991.dat"}, 10},
      {"generated folder, whole", "/Public/big", 0, 10000, kAdmin, 10000, {"item-00001.dat", "item-00002.dat"}, 10000},
      {"missing", "/Public/nope", 0, 50, kAdmin, -1, {}, 0, 5},
      {"a file", "/Public/docs/budget.xlsx", 0, 50, kAdmin, -1, {}, 0, 5},
      {"climbing", "/Public/../homes", 0, 50, kAdmin, -1, {}, 0, 5},
      {"no leading slash", "Public", 0, 50, kAdmin, -1, {}, 0, 5},
      {"denied share", "/homes", 0, 50, kBob, -1, {}, 0, 4},
      {"no session", "/Public", 0, 50, "", -1, {}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = List(c.path, c.start, c.limit, c.sid);
    // Refused listings also answer HTTP 200; the reason is in the JSON body. A client that looks
    // at the HTTP status alone would miss them.
    ASSERT_EQ(r.status, 200);
    json j = Body(r);
    if (c.real_total < 0) {
      EXPECT_FALSE(j.contains("datas")) << r.body;
      EXPECT_EQ(j["status"], c.status);
      continue;
    }
    EXPECT_EQ(j["real_total"], c.real_total);
    EXPECT_EQ(j["total"], c.page);  // the page, not the folder
    ASSERT_TRUE(j["datas"].is_array());
    // Fatal on purpose: the name comparison below means little if the page has the wrong length.
    ASSERT_EQ(j["datas"].size(), c.page);
    std::vector<std::string> names = Names(j["datas"]);
    // Cuts the page down to the names the case gives, so 10000 entries can be checked by their
    // first two. Taking the smaller size avoids padding a short page with empty strings; it stays
    // short and the comparison fails.
    names.resize(std::min(names.size(), c.first.size()));
    EXPECT_EQ(names, c.first);
    if (c.page > 0) {
      // The searched text is 9 characters long, so adding 9 lands on the brace of the first entry.
      // An empty page has no such entry, hence the condition.
      EXPECT_EQ(KeysInBody(r.body, r.body.find("\"datas\":[") + 9), kFileKeys);
    }
  }

  // One entry in full: flags and sizes in the loose forms the NAS uses.
  json docs_reply = Body(List("/Public/docs", 1, 1));
  // Types count here: "filesize" is a text while "isfolder" is a number, and json compares 0 and
  // "0" as different. "mt" and "epochmt" are the same moment, the text being in UTC: 1755600000 is
  // 2025/08/19 10:40:00.
  EXPECT_EQ(docs_reply["datas"][0],
            (json{{"filename", "budget.xlsx"}, {"isfolder", 0}, {"filesize", "15872"},
                  {"filepath", "/Public/docs/budget.xlsx"}, {"group", "everyone"}, {"owner", "bob"},
                  {"iscommpressed", "0"}, {"privilege", "644"}, {"privilege_ex", 0}, {"filetype", 1},
                  {"mt", "2025/08/19 10:40:00"}, {"epochmt", 1755600000}, {"exist", 1}, {"mp4_240", 0},
                  {"mp4_360", 0}, {"mp4_720", 0}, {"mp4_480", 0}, {"mp4_1080", 0}, {"mp4_org", 0}, {"mp3", 0},
                  {"trans", 0}, {"play", 0}, {"subtitle", 0}, {"randno", ""}, {"sticky_bit", "0"},
                  {"encrypt_folder", 0}, {"projection_type", 0}, {"rf_team_priviege", 0}, {"is_cached", 0},
                  {"cache_upload_progress", 0}, {"is_h265", 0}, {"is_link", 0}, {"has_thumbnail", "0"}}));
  EXPECT_EQ(docs_reply["is_acl_enable"], 1);
  EXPECT_EQ(docs_reply["is_winacl_support"], "1");
  EXPECT_EQ(docs_reply["is_winacl_enable"], "0");
  json folder = Body(List("/Public/docs", 6, 1))["datas"][0];
  EXPECT_EQ(folder["isfolder"], 1);
  EXPECT_EQ(Body(List("/Public/docs", 5, 1))["datas"][0]["is_link"], 1);
  // The name that is not UTF-8 arrives as its raw bytes.
  EXPECT_NE(List("/Public/docs", 4, 1).body.find("\"filename\":\"" + kBadName + "\""), std::string::npos);
  // The flag depends on the path: the same key was "0" for /Public/docs above.
  EXPECT_EQ(Body(List("/homes", 0, 1))["is_winacl_enable"], "1");
}

TEST_F(FakeFiles, StoredEntriesMergeIntoAGeneratedFolder) {
  // item-05000.dat has mtime 1750000000 - 4999; an entry of the same time
  // sorts after it by name, one a second newer before it.
  json state = fixture_->Fixture();
  // Share 0 is Public and its stored entry 1 is the generated folder big, although the listing
  // shows big third: the state keeps its own order and sorting happens on listing. The new entries
  // are added to the generated ones and do not replace them.
  state["files"]["shares"][0]["entries"][1]["entries"] =
      json::array({{{"name", "middle.txt"}, {"mtime", 1750000000 - 4999}},
                   {{"name", "zz-newer.txt"}, {"mtime", 1750000000 - 4998}},
                   {{"name", "newest.txt"}, {"mtime", 1760000000}}});
  ASSERT_TRUE(nas_->SetState(state));
  // newest.txt takes position 0, so item-04999.dat is at 4999. Its mtime is 1750000000 - 4998, the
  // same as zz-newer.txt, and the tie is settled by name. item-05000.dat and middle.txt tie in the
  // same way one second earlier. The total is 10000 + 3.
  json page = Body(List("/Public/big", 4999, 4));
  EXPECT_EQ(page["real_total"], 10003);
  EXPECT_EQ(Names(page["datas"]),
            (std::vector<std::string>{"item-04999.dat", "zz-newer.txt", "item-05000.dat", "middle.txt"}));
  EXPECT_EQ(Names(Body(List("/Public/big", 0, 2))["datas"]),
            (std::vector<std::string>{"newest.txt", "item-00001.dat"}));
  // By the end of the list all three stored entries lie ahead, so item-09999.dat sits at 9998 + 3
  // = 10001. With 10003 entries that leaves two, fewer than the limit of 5.
  EXPECT_EQ(Names(Body(List("/Public/big", 10001, 5))["datas"]),
            (std::vector<std::string>{"item-09999.dat", "item-10000.dat"}));
}

TEST_F(FakeFiles, FolderCreation) {
  struct Case {
    std::string name;
    json patch;
    std::string sid, parent, folder;
    int status;
    std::string listed;  // afterwards: "" nothing to check, else this path must list (or not)
    bool lists;
  };
  // Status 33 is given for an existing name whether it is a folder or a file; the file's path then
  // still does not list, as a file has no listing. Status 5 means the parent is no existing
  // folder, 4 that the user may not write there, and 0 that the name itself is refused. The last
  // case has no path to check because its listing answers 500 with plain text, which Body() would
  // report as a failure.
  const Case cases[] = {
      {"created", {}, kAdmin, "/Public/docs", "new", 1, "/Public/docs/new", true},
      {"created in a share with a blank", {}, kAdmin, "/Public", "two words", 1, "/Public/two words", true},
      {"created in a generated folder", {}, kAdmin, "/Public/big", "sub", 1, "/Public/big/sub", true},
      {"folder exists", {}, kAdmin, "/Public", "docs", 33, "/Public/docs", true},
      {"file of that name exists", {}, kAdmin, "/Public/docs", "budget.xlsx", 33, "/Public/docs/budget.xlsx", false},
      {"parent missing", {}, kAdmin, "/Public/nothing", "x", 5, "", false},
      {"parent with a colon", {}, kAdmin, "/Pub:lic", "new", 5, "", false},
      {"parent is a file", {}, kAdmin, "/Public/readme.txt", "x", 5, "", false},
      {"read-only share", {}, kBob, "/Public/docs", "x", 4, "/Public/docs/x", false},
      {"denied share", {}, kBob, "/homes", "x", 4, "", false},
      {"no session", {}, "", "/Public", "x", 3, "/Public/x", false},
      {"slash in the name", {}, kAdmin, "/Public", "a/b", 0, "", false},
      // Answers success without creating: the verification listing fails.
      {"forced success", {{"createdir_status", 1}}, kAdmin, "/Public", "ghost", 1, "/Public/ghost", false},
      {"forced other status", {{"createdir_status", 7}}, kAdmin, "/Public", "x", 7, "/Public/x", false},
      {"verification listing refused", {{"fail", {{"get_list", 500}}}}, kAdmin, "/Public", "v", 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading before each case removes the folders made by earlier ones, so the order of the
    // table does not matter.
    Patch(c.patch);
    HttpReply r = CreateDir(c.parent, c.folder, c.sid);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Body(r)["status"], c.status);
    if (!c.listed.empty()) {
      // Listed as admin whoever made the request, so a missing folder shows that nothing was
      // created and not merely that the caller may not see it.
      EXPECT_EQ(Body(List(c.listed, 0, 1)).contains("datas"), c.lists);
    }
  }

  Patch({{"fail", {{"get_list", 500}}}});
  // The failure that the case "verification listing refused" sets up: creating still answers 1
  // while listing fails on the HTTP level.
  EXPECT_EQ(List("/Public", 0, 1).status, 500);

  // The new folder belongs to its creator and carries the fixture's clock.
  Patch(json::object());
  ASSERT_EQ(Body(CreateDir("/Multimedia", "mine"))["status"], 1);
  // One entry is enough: the new folder carries the fixture's clock and is the newest in the
  // share. 1755936000 is 2025-08-23 08:00:00 UTC.
  json listed = Body(List("/Multimedia", 0, 1))["datas"][0];
  EXPECT_EQ(listed["filename"], "mine");
  EXPECT_EQ(listed["owner"], "admin");
  EXPECT_EQ(listed["epochmt"], 1755936000);

  // A name that is not UTF-8 is kept as hex in the state and listed raw.
  ASSERT_EQ(Body(CreateDir("/Multimedia", "\xfe" "x"))["status"], 1);
  EXPECT_NE(List("/Multimedia", 0, 5).body.find(std::string("\"\xfe" "x\"")), std::string::npos);
  bool kept = false;
  // Kept in a local variable because the loop below walks a reference into it; looping over
  // Files()["shares"] directly would leave that reference pointing into a destroyed temporary.
  const json files = Files();
  // "fe78" is the name byte by byte: 0xfe, then 0x78 for "x". Share 1 is Multimedia.
  for (const auto& e : files["shares"][1]["entries"]) kept = kept || e.value("name_hex", "") == "fe78";
  EXPECT_TRUE(kept);
}

TEST_F(FakeFiles, ClassicSearch) {
  // Start, two pages of results, stop: the search is open until stopped.
  HttpReply start = SearchStart("/Multimedia", "scan");
  ASSERT_EQ(start.status, 200);
  // The pid comes back as a number, but the form sends it as text and the state uses the text as a
  // key.
  EXPECT_EQ(Body(start), (json{{"status", 1}, {"pid", 4001}}));
  EXPECT_TRUE(Files()["searches"].contains("4001"));
  json first = Body(SearchResult("4001"));
  EXPECT_EQ(first["total"], 250);
  ASSERT_EQ(first["datas"].size(), 100u);
  EXPECT_EQ(first["datas"][0]["filename"], "scan-001.jpg");
  EXPECT_EQ(first["datas"][0]["filepath"], "/Multimedia/camera/scan-001.jpg");
  // 250 hits less the 200 skipped leave 50, although the limit is 100.
  EXPECT_EQ(Body(SearchResult("4001", 200))["datas"].size(), 50u);
  // A search belongs to the session's user: another user can neither read nor stop it and gets the
  // same answer as for a pid that does not exist. The stop by admin below then still succeeds.
  EXPECT_EQ(Body(SearchResult("4001", 0, kBob)), (json{{"status", 0}, {"success", "false"}}));
  EXPECT_EQ(Body(SearchStop("4001", kBob)), (json{{"status", 0}, {"success", "false"}}));
  EXPECT_EQ(Body(SearchStop("4001")), (json{{"status", 1}, {"success", "true"}}));
  EXPECT_EQ(Files()["searches"], json::object());
  EXPECT_EQ(Body(SearchStop("4001")), (json{{"status", 0}, {"success", "false"}}));

  struct Case {
    std::string name;
    json patch;
    std::string sid, path, keyword;
    // The sign picks the level: 5 means HTTP 200 with status 5 in the JSON, -404 means the HTTP
    // status itself is 404 and the body is not looked at.
    int start_status;  // reply status of the start call (HTTP 200) or -HTTP status
    int total;         // hits, when the start succeeds
  };
  // Matching is on part of the name, with case ignored, and covers folders: "doc" finds the folder
  // docs. A search from "/" covers just the shares the user may see, so bob gets no hit for
  // "admin". No hit is still a started search with status 1 and a pid to stop; an empty keyword is
  // refused with 0.
  const Case cases[] = {
      {"every share", {}, kAdmin, "/", "scan", 1, 250},
      {"case folded", {}, kAdmin, "/Multimedia", "SCAN", 1, 250},
      {"one hit", {}, kAdmin, "/Public", "report", 1, 1},
      {"folders match too", {}, kAdmin, "/Public", "doc", 1, 1},
      {"no hit", {}, kAdmin, "/Public", "zzz", 1, 0},
      {"bob sees no homes", {}, kBob, "/", "admin", 1, 0},
      {"missing path", {}, kAdmin, "/nope", "x", 5, 0},
      {"denied path", {}, kBob, "/homes", "x", 4, 0},
      {"empty keyword", {}, kAdmin, "/Public", "", 0, 0},
      {"no session", {}, "", "/Public", "x", 3, 0},
      {"start refused", {{"search_start_status", 2}}, kAdmin, "/Public", "x", 2, 0},
      {"no classic API", {{"classic_search", false}}, kAdmin, "/Public", "x", -404, 0},
      {"start fails", {{"fail", {{"search_ext", 500}}}}, kAdmin, "/Public", "x", -500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    HttpReply r = SearchStart(c.path, c.keyword, c.sid);
    if (c.start_status < 0) {
      EXPECT_EQ(r.status, -c.start_status);
      continue;
    }
    ASSERT_EQ(r.status, 200);
    json j = Body(r);
    EXPECT_EQ(j["status"], c.start_status);
    if (c.start_status != 1) {
      // A refused start must not leave a search behind, as the caller has no pid to stop it with.
      EXPECT_EQ(Files()["searches"], json::object());
      continue;
    }
    std::string pid = std::to_string(j["pid"].get<int>());
    EXPECT_EQ(Body(SearchResult(pid, 0, c.sid))["total"], c.total);
    // Ends the search with the session that began it; another user's stop would be refused. The
    // reply's content is checked above, so the HTTP status is enough here.
    EXPECT_EQ(SearchStop(pid, c.sid).status, 200);
  }

  // Without the classic API every call of it is missing.
  Patch({{"classic_search", false}});
  EXPECT_EQ(SearchResult("4001").status, 404);
  EXPECT_EQ(SearchStop("4001").status, 404);

  // A failing result request leaves the search open until the stop.
  Patch({{"fail", {{"get_search_result", 502}}}});
  // The pid is read from the reply and not assumed, since the area has been loaded anew.
  std::string pid = std::to_string(Body(SearchStart("/Public", "docs"))["pid"].get<int>());
  EXPECT_EQ(SearchResult(pid).status, 502);
  EXPECT_TRUE(Files()["searches"].contains(pid));
  EXPECT_EQ(Body(SearchStop(pid))["success"], "true");
  EXPECT_EQ(Files()["searches"], json::object());

  // A stop that reports no success still ends the search.
  Patch({{"search_stop_success", "false"}});
  pid = std::to_string(Body(SearchStart("/Public", "docs"))["pid"].get<int>());
  // The two fields disagree here: status is 1 while success is "false". The check after it shows
  // the search is gone all the same, so a caller need not repeat the stop.
  EXPECT_EQ(Body(SearchStop(pid)), (json{{"status", 1}, {"success", "false"}}));
  EXPECT_EQ(Files()["searches"], json::object());
}

TEST_F(FakeFiles, SecondApiSearch) {
  json created = Body(CreateCache("/Multimedia", "scan"));
  EXPECT_EQ(created["error_code"], 0);
  EXPECT_EQ(created["total"], 250);
  EXPECT_EQ(created["cluster"], json::parse(R"([{"value":"folder","count":0},{"value":"file","count":250}])"));
  // Copied out of the reply because it is needed to the end of the test, after further caches have
  // been created and the fixture has been reloaded.
  const std::string uuid = created["uuid"];
  EXPECT_EQ(uuid, "6a7e0000-0000-4000-8000-000000000001");
  // This creates a second cache. The fetches below still use the first uuid, so they also show
  // that a later cache does not displace an earlier one. The body is a single object, so the scan
  // can begin at 0.
  EXPECT_EQ(KeysInBody(CreateCache("/Multimedia", "scan").body, 0),
            (std::vector<std::string>{"cluster", "uuid", "total", "error_code", "error_message", "version", "build",
                                      "status", "success"}));
  json fetched = Body(FetchCache("/Multimedia", "scan", uuid));
  EXPECT_EQ(fetched["total"], 250);
  ASSERT_EQ(fetched["datas"].size(), 100u);
  // Hits are numbered from 1, so the last of the first 100 is scan-100.
  EXPECT_EQ(fetched["datas"][99]["filepath"], "/Multimedia/camera/scan-100.jpg");
  EXPECT_EQ(Body(FetchCache("/Multimedia", "scan", uuid, 200))["datas"].size(), 50u);
  // The uuid alone does not open a cache: with bob's session the reply holds no entries.
  EXPECT_FALSE(Body(FetchCache("/Multimedia", "scan", uuid, 0, kBob)).contains("datas"));
  EXPECT_EQ(Body(FetchCache("/Multimedia", "scan", "nope")),
            (json{{"error_code", 4}, {"error_message", "no such cache"}}));

  struct Case {
    std::string name;
    json patch;
    std::string sid, path, search;
    int http;
    int error_code;
    int total;
  };
  // This API reports its refusals as error_code in an HTTP 200 reply: 2 without a name, 3 without
  // a session, 4 for a denied path, 5 for a missing one. The classic search answers 0 to an empty
  // keyword instead. When the API is switched off or made to fail, the HTTP status changes and the
  // two last numbers of the case are not used.
  const Case cases[] = {
      {"nothing found", {}, kAdmin, "/Public", "zzz", 200, 0, 0},
      {"one found", {}, kAdmin, "/Public", "budget", 200, 0, 1},
      {"name missing", {}, kAdmin, "/Public", "", 200, 2, 0},
      {"path missing", {}, kAdmin, "/nope", "x", 200, 5, 0},
      {"denied", {}, kBob, "/homes", "x", 200, 4, 0},
      {"no session", {}, "", "/Public", "x", 200, 3, 0},
      {"search fails", {{"search6_error", {{"error_code", 9}, {"error_message", "index busy"}}}}, kAdmin, "/Public",
       "x", 200, 9, 0},
      {"no second API", {{"search6", false}}, kAdmin, "/Public", "x", 404, 0, 0},
      {"neither API", {{"search6", false}, {"classic_search", false}}, kAdmin, "/Public", "x", 404, 0, 0},
      {"error status", {{"fail", {{"create_cache", 503}}}}, kAdmin, "/Public", "x", 503, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    HttpReply r = CreateCache(c.path, c.search, c.sid);
    EXPECT_EQ(r.status, c.http);
    if (c.http != 200) continue;
    json j = Body(r);
    EXPECT_EQ(j["error_code"], c.error_code);
    // Checked for refusals too: a reply without "total" would compare as null and fail against 0,
    // so the key must be there even on an error.
    EXPECT_EQ(j["total"], c.total);
  }
  Patch({{"search6_error", {{"error_code", 9}, {"error_message", "index busy"}}}});
  EXPECT_EQ(Body(CreateCache("/Public", "x"))["error_message"], "index busy");
  Patch({{"search6", false}});
  // With the API switched off the answer is 404 on the HTTP level, not the error_code 4 that an
  // unknown uuid gets.
  EXPECT_EQ(FetchCache("/Multimedia", "scan", uuid).status, 404);
}

TEST_F(FakeFiles, CopyMoveDeleteAndTasks) {
  // Serves both copy and move, which differ in `func` and in the extra "dup" field of a copy.
  // `mode` decides what happens when the destination already has the name: "0" overwrites, "1"
  // skips and "2" renames.
  auto copy = [](const std::string& func, const std::string& from, const std::vector<std::string>& files,
                 const std::string& to, const std::string& mode, const std::string& sid = kAdmin) {
    // source_total is taken from the list, so this helper cannot send a wrong count; the mismatch
    // check further down builds its form by hand.
    KeyValues form = {{"dest_path", to}, {"func", func}, {"mode", mode}, {"source_path", from},
                      {"source_total", std::to_string(files.size())}};
    if (func == "copy") form.push_back({"dup", "Copy"});
    for (const auto& f : files) form.push_back({"source_file", f});
    return Body(Form({}, form, sid));
  };
  // Deleting uses its own field names, file_name and file_total, and like a copy repeats the name
  // field once per file.
  auto remove = [](const std::string& path, const std::vector<std::string>& files, const std::string& sid = kAdmin) {
    KeyValues form = {{"file_total", std::to_string(files.size())}, {"func", "delete"}, {"path", path}, {"v", "2"}};
    for (const auto& f : files) form.push_back({"file_name", f});
    return Body(Form({}, form, sid));
  };
  auto names = [](const std::string& path) { return Names(Body(List(path))["datas"]); };
  auto tasks = [](const std::string& sid = kAdmin) {
    return Body(HttpCall(nas_->port(), "POST", std::string(kUtil) + "?func=daemon_list&sid=" + sid,
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "subfunc=list&type=0&status=99"));
  };

  // The first operation after SetUp, hence pid 4001.
  EXPECT_EQ(copy("copy", "/Public/docs", {"budget.xlsx", "report-2025.pdf"}, "/Multimedia/music", "0"),
            (json{{"status", 1}, {"pid", 4001}}));
  EXPECT_EQ(names("/Multimedia/music"), (std::vector<std::string>{"report-2025.pdf", "budget.xlsx", "song.mp3"}));
  EXPECT_EQ(names("/Public/docs").size(), 7u);
  json rec = nas_->Requests()[0];
  // A key sent more than once is recorded as an array, in the order sent.
  EXPECT_EQ(rec["form"]["source_file"], (json{"budget.xlsx", "report-2025.pdf"}));
  // The helper adds dup and the source files last, yet the recorded text is in key order, so the
  // order of the pushes does not show. The two values of source_file keep their own order.
  EXPECT_EQ(rec["raw_form"],
            "dest_path=%2FMultimedia%2Fmusic&dup=Copy&func=copy&mode=0&source_file=budget.xlsx&"
            "source_file=report-2025.pdf&source_path=%2FPublic%2Fdocs&source_total=2");
  EXPECT_EQ(rec["raw_query"], std::string("sid=") + kAdmin);

  json listed = tasks();
  EXPECT_EQ(listed["total"], 1);
  // Refers into `listed`, which is assigned again further down; do not use `task` after that
  // point.
  const json& task = listed["datas"][0];
  EXPECT_EQ(task["pid"], 4001);
  EXPECT_EQ(task["type"], 11);
  EXPECT_EQ(task["from"], "/Public/docs");
  EXPECT_EQ(task["to"], "/Multimedia/music");
  EXPECT_EQ(task["tnum"], "2");
  // The sizes of both files added up and written as a text: budget.xlsx has 15872 bytes, which
  // leaves 48213 for report-2025.pdf.
  EXPECT_EQ(task["tsize"], "64085");
  EXPECT_EQ(task["start_time"], 1755936000);

  // Conflicts: rename, skip, overwrite.
  EXPECT_EQ(copy("copy", "/Public/docs", {"budget.xlsx"}, "/Multimedia/music", "2")["status"], 1);
  EXPECT_EQ(copy("copy", "/Public/docs", {"budget.xlsx"}, "/Multimedia/music", "1")["status"], 1);
  EXPECT_EQ(copy("copy", "/Public/docs", {"budget.xlsx"}, "/Multimedia/music", "0")["status"], 1);
  // Three more copies add a single name: the rename makes "budget (1).xlsx", the skip changes
  // nothing and the overwrite puts the file in place of the old one.
  EXPECT_EQ(names("/Multimedia/music"),
            (std::vector<std::string>{"report-2025.pdf", "budget (1).xlsx", "budget.xlsx", "song.mp3"}));

  EXPECT_EQ(copy("move", "/Public", {"readme.txt"}, "/Multimedia", "0")["status"], 1);
  EXPECT_EQ(names("/Public"), (std::vector<std::string>{"docs", "big"}));
  EXPECT_EQ(remove("/Multimedia/music", {"song.mp3", "budget (1).xlsx"})["status"], 1);
  EXPECT_EQ(names("/Multimedia/music"), (std::vector<std::string>{"report-2025.pdf", "budget.xlsx"}));
  listed = tasks();
  std::vector<int> types;
  for (const auto& t : listed["datas"]) types.push_back(t["type"]);
  // One entry per operation in the order they ran: 11 is a copy, 12 a move, 13 a delete. The four
  // copies are the first one and the three conflicts, so even a skipped copy leaves a task.
  EXPECT_EQ(types, (std::vector<int>{11, 11, 11, 11, 12, 13}));
  EXPECT_EQ(tasks(kBob)["total"], 0);  // a user sees his own tasks

  struct Case {
    std::string name;
    // Stored as a function so that the request goes out inside the loop, under the trace of its
    // own case, and not while the table is built.
    std::function<json()> call;
    int status;
  };
  // No reload happens between these cases or before them, so they build on the steps above:
  // readme.txt is in /Multimedia because the move put it there, and bob's refused copy therefore
  // is not refused for a missing source. Read-only bars a move out as well as a copy in, since a
  // move removes the source; a plain copy out is allowed. Generated files cannot be deleted, even
  // by admin.
  const Case cases[] = {
      {"copy into a read-only share", [&] { return copy("copy", "/Multimedia", {"readme.txt"}, "/Public", "0", kBob); },
       4},
      {"move out of a read-only share",
       [&] { return copy("move", "/Public/docs", {"budget.xlsx"}, "/Multimedia", "0", kBob); }, 4},
      {"copy out of a read-only share",
       [&] { return copy("copy", "/Public/docs", {"budget.xlsx"}, "/Multimedia", "0", kBob); }, 1},
      {"missing source", [&] { return copy("copy", "/Public/docs", {"nope"}, "/Multimedia", "0"); }, 5},
      {"missing destination", [&] { return copy("copy", "/Public/docs", {"budget.xlsx"}, "/nope", "0"); }, 5},
      {"folder into itself", [&] { return copy("move", "/Public", {"docs"}, "/Public/docs/empty", "0"); }, 0},
      {"delete a generated file", [&] { return remove("/Public/big", {"item-00001.dat"}); }, 4},
      {"delete in a read-only share", [&] { return remove("/Public/docs", {"budget.xlsx"}, kBob); }, 4},
      {"delete nothing", [&] { return remove("/Public/docs", {}); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call()["status"], c.status);
  }
  // A total that does not match the names is refused.
  EXPECT_EQ(Body(Form({}, {{"dest_path", "/Multimedia"}, {"func", "copy"}, {"mode", "0"}, {"source_file", "x"},
                           {"source_path", "/Public"}, {"source_total", "2"}}))["status"],
            0);

  // Copies of generated files become stored entries.
  EXPECT_EQ(copy("copy", "/Public/big", {"item-00007.dat"}, "/Multimedia/music", "0")["status"], 1);
  std::vector<std::string> music = names("/Multimedia/music");
  // Looks for the name anywhere in the list, as its place depends on modification times that do
  // not matter here.
  EXPECT_NE(std::find(music.begin(), music.end(), "item-00007.dat"), music.end());

  // The task list can hide the tasks (a lookup by pid then misses); deleting
  // the tasks empties the caller's list.
  Patch({{"hide_tasks", true}, {"tasks", json::array({{{"pid", 7}, {"type", 10}, {"user", "admin"}}})}});
  EXPECT_EQ(tasks(), (json{{"total", 0}, {"datas", json::array()}}));
  Patch({{"tasks", json::array({{{"pid", 7}, {"type", 10}, {"user", "admin"}}, {{"pid", 8}, {"user", "bob"}}})}});
  EXPECT_EQ(tasks()["datas"][0]["type"], 10);
  // Here the func travels in the body and the query has just the session, while the tasks() helper
  // puts it into the query; both forms reach the task list.
  HttpReply deleted = HttpCall(nas_->port(), "POST", std::string(kUtil) + "?sid=" + kAdmin,
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "type=0&status=99&func=daemon_list&subfunc=delete");
  EXPECT_EQ(Body(deleted), (json{{"status", 1}, {"success", "true"}}));
  EXPECT_EQ(tasks()["total"], 0);
  // Bob's task is still there: deleting covers the tasks of the session's user and no others.
  EXPECT_EQ(tasks(kBob)["total"], 1);
}

TEST_F(FakeFiles, InjectedReplies) {
  struct Case {
    std::string name;
    // Maps an operation to the reply it should give. A number is an HTTP status with a plain-text
    // body, "undecodable" is a 200 with JSON that breaks off, and an object gives the reply
    // itself, status 200 and application/json being the defaults. Operations go by the func of the
    // request, except that the second API uses its list_mode and the search application is
    // "advanced_search".
    json fail;
    std::function<HttpReply()> call;
    int status;
    std::string content_type;
    std::string body;  // exact, or "" for "not checked"
  };
  auto list = [] { return List("/Public"); };
  auto scoutra = [] {
    return Get(kSearchApp, {{"q", "x"}, {"offset", "0"}, {"limit", "5"}, {"sort_by", "relevance"}, {"sort_dir", "asc"},
                            {"ts", "1"}, {"scauth_token", kAdmin}});
  };
  const Case cases[] = {
      {"status", {{"get_list", 500}}, list, 500, "text/plain; charset=utf-8", "fakenas: status 500 for get_list\n"},
      {"missing", {{"get_tree", 404}}, [] { return Tree(); }, 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"undecodable", {{"createdir", "undecodable"}}, [] { return CreateDir("/Public", "x"); }, 200,
       "application/json", "{\"status\":"},
      {"verbatim", {{"search_stop", {{"status", 200}, {"content_type", "text/html"}, {"body", "<html>"}}}},
       [] { return SearchStop("1"); }, 200, "text/html", "<html>"},
      {"verbatim JSON", {{"fetch_cache", {{"body", "{\"datas\":null}"}}}},
       [] { return FetchCache("/Public", "x", "u"); }, 200, "application/json", "{\"datas\":null}"},
      {"task list", {{"daemon_list", "undecodable"}},
       [] {
         return HttpCall(nas_->port(), "POST", std::string(kUtil) + "?func=daemon_list&sid=" + kAdmin,
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "subfunc=list&type=0&status=99");
       },
       200, "application/json", "{\"status\":"},
      {"search application", {{"advanced_search", 503}}, scoutra, 503, "text/plain; charset=utf-8", ""},
      {"search application undecodable", {{"advanced_search", "undecodable"}}, scoutra, 200, "application/json",
       "{\"status\":"},
      {"other operations unaffected", {{"copy", 500}}, list, 200, "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the failures of the case before, so just the operation named here is affected; the
    // last case checks that a failure for "copy" leaves listings alone.
    Patch({{"fail", c.fail}});
    HttpReply r = c.call();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  // A fixture the area cannot read answers 500 and names the fault.
  Patch({{"fail", nullptr}, {"shares", {{{"name", "x"}, {"access", {{"admin", "all"}}}}}}});
  HttpReply bad = List("/x");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("access values are rw, ro or deny"), std::string::npos);

  // A delay holds the reply (on a timer).
  Patch({{"delay_ms", {{"search_stop", 1500}}}});
  // Taken after the patch is loaded, so that just the delayed call is timed. The bound of 1400 ms
  // is below the 1500 ms set, which allows for small differences between the timer and this clock,
  // and there is no upper bound that a slow machine could break.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SearchStop("1").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
}

TEST_F(FakeFiles, SearchApplication) {
  struct Case {
    std::string name;
    // Each key must be one of the defaults below; a key not among them is ignored without notice.
    KeyValues args;  // replace the defaults of the same key
    int status;
    std::vector<std::string> ids;  // of the items, in order
    int total = -1;                // when it differs from ids.size()
  };
  // The two literals join into one query, the first ending in the blank that separates them. It
  // combines alternatives in parentheses, a size, a path, a name, a phrase, an excluded word and
  // plain words; an item must meet all the clauses, which leaves a1.
  const std::string example =
      R"((category:"PDF" OR category:"Word") size:">10KB" (path:"Public/finance") name:"summary" "annual plan" )"
      R"((tax OR audit) (-obsolete) budget report)";
  // Sizes rise from a1 to a4, so a size clause cuts the list at one point: over 0MB keeps all
  // four, over 48212 drops a1, over 1MB leaves a4. OR joins alternatives inside parentheses only;
  // outside, it is a word that must be found, so "tax OR obsolete" finds nothing. A path matches
  // whole components: "Public/doc" does not match files in Public/docs. Malformed queries and
  // arguments answer 400, a missing or unknown scauth_token 401.
  const Case cases[] = {
      {"every clause", {{"q", example}}, 200, {"a1"}},
      {"category", {{"q", R"((category:"PDF"))"}}, 200, {"a2", "a3"}},
      {"category is exact", {{"q", R"((category:"pdf"))"}}, 200, {}},
      {"excluded word", {{"q", R"((category:"PDF") (-obsolete))"}}, 200, {"a2"}},
      {"size is greater than", {{"q", R"(size:">1MB")"}}, 200, {"a4"}},
      {"size zero", {{"q", R"(size:">0MB")"}}, 200, {"a1", "a2", "a3", "a4"}},
      {"size without unit", {{"q", R"(size:">48212")"}}, 200, {"a2", "a3", "a4"}},
      {"path ends at a slash", {{"q", R"((path:"Public/doc"))"}}, 200, {}},
      {"path", {{"q", R"((path:"Public/docs" OR path:"Multimedia"))"}}, 200, {"a2", "a3", "a4"}},
      {"name case folded", {{"q", R"(name:"SUMMARY")"}}, 200, {"a1"}},
      {"phrase", {{"q", R"("annual plan")"}}, 200, {"a1"}},
      {"any word", {{"q", "(tax OR audit)"}}, 200, {"a1", "a2"}},
      {"all words", {{"q", "tax report"}}, 200, {"a1", "a2"}},
      {"top-level OR is a word", {{"q", "tax OR obsolete"}}, 200, {}},
      {"escaped quote and backslash", {{"q", R"(name:"say \"hi\" \\ bye")"}}, 200, {}},
      {"sorted by size, descending", {{"q", R"(size:">0MB")"}, {"sort_by", "size"}, {"sort_dir", "desc"}}, 200,
       {"a4", "a3", "a2", "a1"}},
      {"sorted by name", {{"q", R"(size:">0MB")"}, {"sort_by", "name"}}, 200, {"a3", "a2", "a4", "a1"}},
      {"sorted by modified", {{"q", R"(size:">0MB")"}, {"sort_by", "modified"}}, 200, {"a3", "a4", "a2", "a1"}},
      {"paged", {{"q", R"(size:">0MB")"}, {"offset", "1"}, {"limit", "2"}}, 200, {"a2", "a3"}, 4},
      {"unescaped quote", {{"q", R"(name:"say "hi"")"}}, 400, {}},
      {"unescaped backslash at the end", {{"q", R"(name:"a\")"}}, 400, {}},
      {"empty group", {{"q", "()"}}, 400, {}},
      {"unbalanced", {{"q", "(tax OR audit"}}, 400, {}},
      {"dangling OR", {{"q", "(tax OR)"}}, 400, {}},
      {"bad size", {{"q", R"(size:">10TB")"}}, 400, {}},
      {"no query", {{"q", ""}}, 400, {}},
      {"no ts", {{"ts", ""}}, 400, {}},
      {"ts not a number", {{"ts", "soon"}}, 400, {}},
      {"bad sort_by", {{"sort_by", "date"}}, 400, {}},
      {"bad sort_dir", {{"sort_dir", "up"}}, 400, {}},
      {"bad limit", {{"limit", "x"}}, 400, {}},
      {"session only as sid", {{"scauth_token", ""}}, 401, {}},
      {"unknown session", {{"scauth_token", "nope"}}, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyValues query = {{"advanced_mode", "0"}, {"app_id", "scoutra-bundlo-ui"}, {"highlight", "content"},
                       {"highlight_limit", "100"}, {"limit", "50"}, {"offset", "0"}, {"q", "tax"},
                       {"scauth_token", kAdmin}, {"sort_by", "relevance"}, {"sort_dir", "asc"},
                       {"ts", "1755936000000"}};
    for (const auto& [k, v] : c.args) {
      // Overwrites the default in place, so no key is sent twice. An empty value is still sent as
      // an empty parameter: "no ts" sends "ts=" and does not leave the key out.
      for (auto& [qk, qv] : query) {
        if (qk == k) qv = v;
      }
    }
    // Get() adds a sid as well. The case "session only as sid" shows that it does not count here:
    // with an empty scauth_token the answer is 401 although the sid is valid.
    HttpReply r = Get(kSearchApp, query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // Unlike the file manager, this API signals errors by the HTTP status, with a JSON body that
      // explains them.
      EXPECT_TRUE(Body(r).contains("error"));
      continue;
    }
    json j = Body(r);
    EXPECT_EQ(Names(j["items"], "id"), c.ids);
    // The total counts matches before paging: offset 1 and limit 2 return a2 and a3 out of 4.
    // Cases without a total of their own expect the number of ids.
    EXPECT_EQ(j["total"], c.total < 0 ? static_cast<int>(c.ids.size()) : c.total);
    // The fixture's clock once more, the same moment as 1755936000, and not the time of the test
    // run.
    EXPECT_EQ(j["timestamp"], "2025-08-23T08:00:00Z");
  }

  // Items come as the index holds them, keys the daemon drops included.
  json one = Body(Get(kSearchApp, {{"limit", "1"}, {"offset", "0"}, {"q", "summary"}, {"scauth_token", kAdmin},
                                   {"sort_by", "relevance"}, {"sort_dir", "asc"}, {"ts", "1"}}));
  EXPECT_EQ(one["items"][0], fixture_->Fixture()["files"]["scoutra"]["items"][0]);
}

TEST_F(FakeFiles, SearchApplicationInTheApplicationList) {
  // The status area serves the list from the fixture's nasstatus.apps: the
  // exact id comes after a lower-case decoy; each state is one patch.
  auto services = [] {
    HttpReply r = Get("/cgi-bin/sysinfoReq.cgi", {});
    nas::JsonResult j = nas::XmlToJson(r.body);
    EXPECT_TRUE(j) << j.error;
    // The keys are spelled as the reply spells them, "serivceList" included; correcting one would
    // find nothing.
    return nas::AsList(j.value["VeltraDocRoot"]["serivceList"]["service"]);
  };
  json list = services();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "scoutra");
  EXPECT_EQ(list[1]["id"], "Scoutra");
  for (const char* flag : {"installed", "enabled", "allowed", "supported"}) {
    SCOPED_TRACE(flag);
    // `list` was read before any change, so this confirms that the flag is on in the fixture and
    // that the "0" below comes from the patch.
    EXPECT_EQ(list[1][flag], "1");
    // Starts from the fixture in each round, so exactly one of the flags is off at a time. The
    // whole state is set because "nasstatus" lies outside the "files" area that Patch() changes.
    json state = fixture_->Fixture();
    state["nasstatus"]["apps"]["services"][1][flag] = "0";
    ASSERT_TRUE(nas_->SetState(state));
    EXPECT_EQ(services()[1][flag], "0");
  }
}

}  // namespace
}  // namespace doubles
