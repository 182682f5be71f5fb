// The file manager's replies decoded and written back, without a NAS.
#include "pkg/encoding/encoding.h"
#include "pkg/encoding/printf.h"
#include "service/zuveve/endpoints/mcp/arkive/internal.h"

#include <gtest/gtest.h>

#include <functional>

namespace arkive::internal {
namespace {

using nlohmann::json;

// A fixed zero offset keeps the expected texts independent of the machine's time zone.
const TimeText kUtc = MakeTimeText([](Time) { return 0; });

// Folds the outcome into one string so that successes and failures can be compared alike. The
// decoding comes in as a function because it has to run inside the try; a ready result would have
// thrown before the call.
std::string Answer(const std::function<ListFilesResponse()>& decode, const TimeText& t) {
  try {
    ListFilesResponse r = decode();
    // Checked before writing, so a missing list shows up under its own text and not as
    // "data":null.
    if (!r.Datas) return "no datas";
    return encoding::MarshalJSON(ToJSON(r, t));
  } catch (const DecodeFailure& e) {
    return std::string("fails: ") + e.what();
  }
}

// The answer's JSON text for a get_list reply, or "fails: <text>". The
// reply is decoded whole and with its entries streamed, and both must give
// the same.
std::string Listed(const std::string& reply, const TimeText& t = kUtc) {
  // Parsing into a tree keeps the last of two members with the same name, which sets what the
  // streamed way has to give for a reply with "datas" twice.
  std::string whole = Answer([&] { return DecodeListFiles(json::parse(reply)); }, t);
  // The reader is filled while DecodeReply runs and emptied by DecodeListFiles afterwards, so it
  // has to be declared first, outlive both calls and be used for a single reply.
  ListingEntries entries;
  nas::DecodedReply d = nas::DecodeReply(200, "application/json", reply, nas::XmlAs::kJson, entries.Stream());
  EXPECT_EQ(d.kind, nas::DecodedReply::kDecoded) << reply;
  // A difference between the two ways fails here, marked "streamed"; the caller then compares the
  // whole-reply result with its own expectation.
  EXPECT_EQ(Answer([&] { return DecodeListFiles(d.data, &entries); }, t), whole) << "streamed: " << reply;
  return whole;
}

// Covers lenient values, the choice of type, missing lists and the order of failures. In the first
// case "12 KB" becomes 12, "no" becomes false and the total is 42 from real_total. The failure
// cases pin the exact message, so rewording one in the decoders breaks them.
TEST(ArkiveRecords, DirectoryListing) {
  struct Case {
    std::string what, reply, want;
  } cases[] = {
      {"real_total, not the page's total; lenient forms",
       R"({"total":1,"real_total":42,"is_acl_enable":"1","is_winacl_support":1,"is_winacl_enable":"no",)"
       R"("datas":[{"filename":"a","isfolder":"0","filesize":"12 KB","epochmt":1755600000,"exist":1,"owner":"o",)"
       R"("group":"g","privilege":"644","mt":"ignored"}]})",
       R"({"data":[{"filename":"a","mtime":"2025-08-19T10:40:00Z","type":"file","filesize":12,"owner":"o",)"
       R"("group":"g","privilege":"644","exist":true}],"total":42,"is_acl_enable":true,"is_winacl_support":true,)"
       R"("is_winacl_enable":false})"},
      {"types: folder before link",
       R"({"datas":[{"filename":"d","isfolder":1,"is_link":1},{"filename":"l","is_link":"1"},{"filename":"f"}]})",
       R"({"data":[{"filename":"d","mtime":"1970-01-01T00:00:00Z","type":"folder","filesize":0,"owner":"",)"
       R"("group":"","privilege":"","exist":false},{"filename":"l","mtime":"1970-01-01T00:00:00Z","type":"link",)"
       R"("filesize":0,"owner":"","group":"","privilege":"","exist":false},{"filename":"f",)"
       R"("mtime":"1970-01-01T00:00:00Z","type":"file","filesize":0,"owner":"","group":"","privilege":"",)"
       R"("exist":false}],"total":0,"is_acl_enable":false,"is_winacl_support":false,"is_winacl_enable":false})"},
      {"an empty folder", R"({"real_total":0,"datas":[]})",
       R"({"data":[],"total":0,"is_acl_enable":false,"is_winacl_support":false,"is_winacl_enable":false})"},
      {"datas missing", R"({"status":5})", "no datas"},
      {"datas null", R"({"datas":null})", "no datas"},
      {"a reply without a document (1xx, 3xx) leaves the record empty", "null", "no datas"},
      {"epochmt as a text", R"({"datas":[{"epochmt":"x"}]})",
       "fails: json: cannot unmarshal string into field epochmt of type int64"},
      {"an unused member of the wrong kind", R"({"datas":[{"projection_type":"1"}]})",
       "fails: json: cannot unmarshal string into field projection_type of type int64"},
      {"a lenient member that cannot be one", R"({"datas":[{"mp3":{}}]})",
       "fails: json: field mp3: cannot convert object to Int2Bool"},
      {"total as a text", R"({"total":"1","datas":[]})",
       "fails: json: cannot unmarshal string into field total of type int64"},
      {"datas not a list", R"({"datas":{}})", "fails: json: cannot unmarshal object into field datas of type array"},
      {"an entry not an object", R"({"datas":[1]})", "fails: json: cannot unmarshal number into field datas of type object"},
      {"a list, not an object", "[]", "fails: json: cannot unmarshal array into an object"},
      {"a bad entry and a bad total: the total is read first", R"({"datas":[{"epochmt":"x"}],"total":"1"})",
       "fails: json: cannot unmarshal string into field total of type int64"},
      {"two bad entries: the first one's failure", R"({"datas":[{"filename":"a"},{"epochmt":"x"},{"mp3":{}}]})",
       "fails: json: cannot unmarshal string into field epochmt of type int64"},
      {"datas twice: the last counts", R"({"datas":[{"epochmt":"x"}],"datas":[{"filename":"b"}]})",
       R"({"data":[{"filename":"b","mtime":"1970-01-01T00:00:00Z","type":"file","filesize":0,"owner":"",)"
       R"("group":"","privilege":"","exist":false}],"total":0,"is_acl_enable":false,"is_winacl_support":false,)"
       R"("is_winacl_enable":false})"},
      {"datas twice, the last null", R"({"datas":[{"filename":"b"}],"datas":null})", "no datas"},
  };
  // The description labels a failed case, as several replies look much alike.
  for (const auto& c : cases) EXPECT_EQ(Listed(c.reply), c.want) << c.what;
}

// Checks that the offset is asked for the instant being written, not once for the whole answer.
TEST(ArkiveRecords, TimeTextsFollowTheZoneAtEachInstant) {
  // Berlin's offset, summer and winter, as the local zone would give it.
  auto berlin = [](Time t) { return t < Time(std::chrono::seconds(1761440400)) ? 7200 : 3600; };
  // The zone switches at 1761440400, which is 2025-10-26 01:00 UTC. The first instant, 1755600000,
  // lies before it, so 7200 is added and 10:40 UTC reads 12:40+02:00; the second lies after it and
  // gets +01:00. In the edge cases the clock reading is held at the first or last second, and the
  // offset is still written after it.
  struct Case {
    std::function<int(Time)> zone;
    int64_t at;
    std::string want;
  } cases[] = {
      {berlin, 1755600000, "2025-08-19T12:40:00+02:00"},
      {berlin, 1766000000, "2025-12-17T20:33:20+01:00"},
      {[](Time) { return -19800; }, 1755600000, "2025-08-19T05:10:00-05:30"},
      {[](Time) { return 0; }, 0, "1970-01-01T00:00:00Z"},
      // Beyond a time point's range, within RFC 3339's years.
      {[](Time) { return 0; }, 10413792000, "2300-01-01T00:00:00Z"},
      {[](Time) { return 3600; }, -11676096000, "1600-01-01T01:00:00+01:00"},
      // Beyond RFC 3339's years: held at their edge, never overflowing.
      {[](Time) { return 0; }, 99999999999999, "9999-12-31T23:59:59Z"},
      {[](Time) { return 0; }, -99999999999999, "0001-01-01T00:00:00Z"},
      {[](Time) { return 28800; }, 99999999999999, "9999-12-31T23:59:59+08:00"},
      {[](Time) { return -18000; }, -99999999999999, "0001-01-01T00:00:00-05:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeTimeText(c.zone)(c.at), c.want) << c.at;
  // The local zone at that very instant, whatever the year.
  const char* tz = ::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Afterwards tz serves just to
  // tell whether the variable was set.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  // An empty zone function means the local zone. The instant is 2300-01-01 00:00 UTC, and five
  // hours less gives the evening before.
  EXPECT_EQ(MakeTimeText(nullptr)(10413792000), "2299-12-31T19:00:00-05:00");
  // Midnight UTC on 2 July less four hours of summer time. Both instants lie beyond MakeTimeText's
  // limit of 9000000000, so a clamped lookup would give them one common offset; the differing
  // -05:00 and -04:00 show that the local zone is asked at the real instant.
  EXPECT_EQ(MakeTimeText(nullptr)(10429516800), "2300-07-01T20:00:00-04:00");
  // The environment is shared with the other tests in the process, so it is put back. An unset TZ
  // is removed again, not set to an empty text, because the two can mean different zones.
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The first case mixes strict and lenient members: "volume_id":"1" becomes 1 while pool_id has to
// be a number. The next two keep [] and null apart in the answer, both with a total of 0.
TEST(ArkiveRecords, RootListing) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"([{"text":"Public","id":"/Public","volume_id":"1","volume_name":"DataVol1","volume_avail":1,)"
       R"("recycle_bin":"1","pool_id":1,"raid_level":"5","noSupportACL":0}])",
       R"({"data":[{"name":"Public","path":"/Public","volume_name":"DataVol1","volume_id":1,"volume_avail":true,)"
       R"("recycle_bin":true}],"total":1})"},
      {"[]", R"({"data":[],"total":0})"},
      {"null", R"({"data":null,"total":0})"},
      {R"({"status":3})", "fails: json: cannot unmarshal object into a list of root items"},
      {R"([{"pool_id":"1"}])", "fails: json: cannot unmarshal string into field pool_id of type int64"},
      {R"([{"volume_avail":[]}])", "fails: json: field volume_avail: cannot convert array to Int2Bool"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Parsing, decoding and writing sit together in the try, and a DecodeFailure becomes text to
    // compare. Any other exception escapes and fails the test.
    try {
      got = encoding::MarshalJSON(ToJSON(DecodeListRoot(json::parse(c.reply))));
    } catch (const DecodeFailure& e) {
      got = std::string("fails: ") + e.what();
    }
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

// The first entry has a filepath, which replaces its name in the answer; the second has none and
// keeps "b". An epochmt of 60 is one minute past the epoch.
TEST(ArkiveRecords, SearchEntriesNameTheirFullPath) {
  SearchResponse r = DecodeSearch(json::parse(
      R"({"status":1,"total":2,"datas":[{"filename":"a.txt","filepath":"/Public/x/a.txt","filesize":"3",)"
      R"("epochmt":60,"isfolder":0},{"filename":"b","isfolder":"1"}]})"));
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(r, kUtc)),
            R"({"data":[{"filename":"/Public/x/a.txt","filesize":3,"mtime":"1970-01-01T00:01:00Z","type":"file",)"
            R"("owner":"","group":"","privilege":""},{"filename":"b","filesize":0,"mtime":"1970-01-01T00:00:00Z",)"
            R"("type":"folder","owner":"","group":"","privilege":""}]})");
  // A reply without "datas" and a record never filled both give null, not [].
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(DecodeSearch(json::parse(R"({"status":0})")), kUtc)), R"({"data":null})");
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(SearchResponse{}, kUtc)), R"({"data":null})");
}

TEST(ArkiveRecords, Tasks) {
  // A template with one %d for the type; the loop fills it, so the cases differ in nothing else.
  const std::string task =
      R"({"pid":4001,"type":%d,"from":"/Public","to":"/Multimedia","tsize":"10","tnum":"1","csize":"10",)"
      R"("cnum":"1","filename":"a","filepath":"/Public","rest_sec":0,"copying":0,"percent":"100","user":"bob",)"
      R"("start_time":1755936000,"end_time":1755936000,"now_time":1755936060,"err_code":0,"speed":5,)"
      R"("average_speed":4,"retry_times":0})";
  struct Case {
    int type;
    // The four known codes map to words, and 99 stands for an unknown one, which comes out as its
    // digits.
    std::string want;
  } cases[] = {{10, "copy and move"}, {11, "copy"}, {12, "move"}, {13, "delete"}, {99, "99"}};
  for (const auto& c : cases) {
    std::string reply = R"({"total":1,"datas":[)" + encoding::Sprintf(task, {c.type}) + "]}";
    std::vector<Task> tasks = DecodeTasks(json::parse(reply));
    // ASSERT, not EXPECT: it ends the test here, because tasks[0] below would be out of range on
    // an empty vector.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(encoding::MarshalJSON(ToJSON(tasks[0], kUtc)),
              R"({"type":")" + c.want +
                  R"(","start_time":"2025-08-23T08:00:00Z","end_time":"2025-08-23T08:00:00Z",)"
                  R"("now_time":"2025-08-23T08:01:00Z","pid":4001,"from":"/Public","to":"/Multimedia","tsize":"10",)"
                  R"("tnum":"1","csize":"10","cnum":"1","filename":"a","filepath":"/Public","rest_sec":0,"copying":0,)"
                  R"("percent":"100","user":"bob","err_code":0,"speed":5,"average_speed":4,"retry_times":0})");
  }
  // A number where a text is expected has to throw; it is not converted.
  EXPECT_THROW(DecodeTasks(json::parse(R"({"datas":[{"tsize":10}]})")), DecodeFailure);
}

// An element counts as special when it is exactly "." or "..", so "..." and a single space stay as
// names. Leading ".." elements vanish: "/../../Public" gives "/Public". Doubled and trailing
// slashes produce empty elements, which are dropped.
TEST(ArkiveRecords, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},
      {"/Public", "/Public"},
      {"/Public//reports/", "/Public/reports"},
      {"/Public/x/../y", "/Public/y"},
      {"/Public/./a/.", "/Public/a"},
      {"/../../Public", "/Public"},
      {"/Public/a/b/../..", "/Public"},
      {"/Public/ /x", "/Public/ /x"},
      {"/Public/...", "/Public/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace arkive::internal
