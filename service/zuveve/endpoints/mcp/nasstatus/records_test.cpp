// The decoding rules of the readers, fed with NAS replies as text.
#include "pkg/encoding/encoding.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace nasstatus::internal {
namespace {

// root is only a handle into the tree that doc owns, so the two must travel together. The shared
// pointer lets a Doc be returned by value and copied into case tables while root stays valid.
struct Doc {
  std::shared_ptr<pugi::xml_document> doc = std::make_shared<pugi::xml_document>();
  pugi::xml_node root;
};

// Malformed text is reported with the XML itself, but the function still returns. A top element of
// another name leaves root as a null handle, not an error.
Doc Parse(const std::string& xml) {
  Doc d;
  EXPECT_TRUE(d.doc->load_string(xml.c_str())) << xml;
  d.root = d.doc->child("VeltraDocRoot");
  return d;
}

// A system-information reply whose nested root holds `children`.
Doc SysInfo(const std::string& children, bool as_text = false) {
  // Both forms carry the same nested root: either as child elements of ownContent, or as one CDATA
  // text that the reader has to parse a second time.
  std::string root = "<root>" + children + "</root>";
  std::string own = as_text ? "<![CDATA[" + root + "]]>" : root;
  return Parse("<VeltraDocRoot><authPassed>1</authPassed><hostname>nas1</hostname><func><name>sysinfo</name>"
               "<ownContent>" +
               own + "</ownContent></func></VeltraDocRoot>");
}

TEST(SystemInfo, FieldRules) {
  struct Case {
    std::string name;
    std::string children;
    std::function<void(const SystemInfoResponse&)> check;
  };
  // Each children string becomes the nested root of its own reply. Uptime is held in nanoseconds:
  // 1 day, 2 hours, 3 minutes and 4 seconds are 86400 + 7200 + 180 + 4 = 93784 seconds, hence
  // 93784000000000. A day count too large for that unit stops at the int64 maximum.
  const Case cases[] = {
      {"five fans show three", "<sysfan_count>5</sysfan_count><sysfan1>1</sysfan1><sysfan3>3</sysfan3>",
       [](const SystemInfoResponse& r) {
         // A count of 5 is cut to three. sysfan2 is not in the reply yet keeps its place, so index
         // 2 still holds sysfan3 and FanID stays index + 1.
         ASSERT_EQ(r.System.Fans.size(), 3u);
         EXPECT_EQ(r.System.Fans[2].SpeedRPM, 3);
         EXPECT_EQ(r.System.Fans[2].FanID, 3);
       }},
      {"no fans", "", [](const SystemInfoResponse& r) { EXPECT_TRUE(r.System.Fans.empty()); }},
      {"negative fan count", "<sysfan_count>-2</sysfan_count>",
       [](const SystemInfoResponse& r) { EXPECT_TRUE(r.System.Fans.empty()); }},
      {"every bay listed", "<hdd_disk_num>4</hdd_disk_num><disk_installed1>1</disk_installed1><tempc1>33</tempc1>",
       [](const SystemInfoResponse& r) {
         // The list length comes from hdd_disk_num alone, not from the bays that report a disk.
         // Bays 2 to 4 send no fields and still appear as not installed, with ID counted from 1.
         ASSERT_EQ(r.Storage.Disks.size(), 4u);
         EXPECT_TRUE(r.Storage.Disks[0].Installed);
         EXPECT_EQ(r.Storage.Disks[0].TemperatureCelsius, 33);
         EXPECT_FALSE(r.Storage.Disks[3].Installed);
         EXPECT_EQ(r.Storage.Disks[3].ID, 4);
       }},
      {"absurd bay count is capped", "<ssd_disk_num>9223372036854775807</ssd_disk_num>",
       [](const SystemInfoResponse& r) { EXPECT_EQ(r.Storage.SSDs.size(), 1024u); }},
      {"empty ifname drops the family only",
       "<ifindex1>1</ifindex1><ifname1>eth0</ifname1><ifindex3>3</ifindex3><ifname3></ifname3>"
       "<ifindex4>4</ifindex4><ifname4>eth3</ifname4><ifindex6>6</ifindex6><ifname6>eth5</ifname6>",
       [](const SystemInfoResponse& r) {
         // Indexes 1, 3, 4 and 6 are sent, and 3 has an empty name. The result is 1, 4 and 6, so
         // neither a gap in the numbers nor a dropped entry may end the scan.
         ASSERT_EQ(r.Network.Interfaces.size(), 3u);
         EXPECT_EQ(r.Network.Interfaces[1].Name, "eth3");
         EXPECT_EQ(r.Network.Interfaces[2].Index, 6);
       }},
      {"uptime", "<uptime_day>1</uptime_day><uptime_hour>2</uptime_hour><uptime_min>3</uptime_min><uptime_sec>4</uptime_sec>",
       [](const SystemInfoResponse& r) { EXPECT_EQ(r.System.Uptime, 93784000000000); }},
      {"uptime saturates", "<uptime_day>9223372036854775807</uptime_day>",
       [](const SystemInfoResponse& r) { EXPECT_EQ(r.System.Uptime, std::numeric_limits<int64_t>::max()); }},
      {"memory without monitor", "<total_memory>7976.5</total_memory><free_memory>1000.9</free_memory>",
       [](const SystemInfoResponse& r) {
         // Used memory is subtracted before the fraction is cut: 7976.5 - 1000.9 = 6975.6 gives
         // 6975. Subtracting the two truncated figures would give 6976.
         EXPECT_EQ(r.Memory.TotalMB, 7976);
         EXPECT_EQ(r.Memory.FreeMB, 1000);
         EXPECT_EQ(r.Memory.UsedMB, 6975);
         EXPECT_TRUE(r.Memory.Swap.SwapPartitions.empty());
       }},
      {"core usage two decimals",
       "<cpu><core><core_id>0</core_id><core_usage>7.5</core_usage></core><core><core_id>1</core_id>"
       "<core_usage>100</core_usage></core><core_count>8 cores</core_count></cpu>",
       [](const SystemInfoResponse& r) {
         // The core count is read from the leading digits of "8 cores" and is independent of the
         // two core elements listed. Usage is reformatted as text with two decimals.
         ASSERT_EQ(r.CPU.CoreUsages.size(), 2u);
         EXPECT_EQ(r.CPU.CoreUsages[0].Usage, "7.50");
         EXPECT_EQ(r.CPU.CoreUsages[1].Usage, "100.00");
         EXPECT_EQ(r.CPU.Cores, 8);
       }},
      {"power supplies always two", "<Power2Status>ok</Power2Status><Power2Temp>x</Power2Temp>",
       [](const SystemInfoResponse& r) {
         // Both supplies are listed although only the second one reports. A temperature that is
         // not a number reads as 0 and does not fail the decode.
         ASSERT_EQ(r.System.PowerStatus.size(), 2u);
         EXPECT_EQ(r.System.PowerStatus[1].Status, "ok");
         EXPECT_EQ(r.System.PowerStatus[1].Temperature, 0);
       }},
  };
  for (const auto& c : cases) {
    // The checks sit in lambdas apart from this loop, so the case name is attached to any failure
    // they report.
    SCOPED_TRACE(c.name);
    Doc d = SysInfo(c.children);
    // The empty second argument is a null monitor node, which makes the reader fall back on the
    // memory figures of the system reply.
    c.check(BuildSystemInfo(d.root, {}));
  }
}

TEST(SystemInfo, MonitorFiguresAndEmbeddedText) {
  // The nested document may also arrive as text.
  Doc sys = SysInfo("<serial_number>Q1</serial_number><total_memory>1</total_memory>", true);
  // Monitor memory figures are divided by 1024 to give MB: 8167772 / 1024 is 7976 and a remainder.
  Doc mon = Parse(
      "<VeltraDocRoot><authPassed>1</authPassed><func><ownContent><sys_memory_info><mem_total>8167772</mem_total>"
      "<mem_used>-2048</mem_used><swap_mem_info><swap_mem_type>2</swap_mem_type><swap_mem_total>2048</swap_mem_total>"
      "</swap_mem_info></sys_memory_info><sys_cpu_info><cpu_total_user_usage>5.0</cpu_total_user_usage>"
      "</sys_cpu_info></ownContent></func></VeltraDocRoot>");
  SystemInfoResponse r = BuildSystemInfo(sys.root, mon.root);
  EXPECT_EQ(r.Model.SerialNumber, "Q1");
  EXPECT_EQ(r.Model.Hostname, "nas1");
  // The system reply says total_memory is 1, so 7976 shows that the monitor figure takes
  // precedence when both replies are given.
  EXPECT_EQ(r.Memory.TotalMB, 7976);
  EXPECT_EQ(r.Memory.UsedMB, -2);  // division truncates toward zero
  ASSERT_EQ(r.Memory.Swap.SwapPartitions.size(), 1u);
  EXPECT_EQ(r.Memory.Swap.SwapPartitions[0].TotalMB, 2);
  // The monitor's usage text is passed on as sent, unlike the per-core usage, which is reformatted
  // to two decimals.
  EXPECT_EQ(r.CPU.DetailedUsage.UserUsage, "5.0");
}

TEST(SystemInfo, UndecodableNestedDocument) {
  struct Case {
    std::string name;
    Doc doc;
    std::string error_prefix;
  };
  // A flag that is present but empty fails just like an unknown word, whereas FieldRules decodes a
  // cpu element without is_hyper_threading. Absent and empty must therefore stay distinct in the
  // reader. The last prefix stops at the colon because the rest is the detail of the XML error.
  Case cases[] = {
      {"flag word", SysInfo("<cpu><is_hyper_threading>maybe</is_hyper_threading></cpu>"),
       "failed to parse root XML content: failed to parse raw XML: cannot convert"},
      {"empty slot flag", SysInfo("<mem_slot_info><mem_valid></mem_valid></mem_slot_info>"),
       "failed to parse root XML content: failed to parse raw XML: cannot convert"},
      {"no content", Parse("<VeltraDocRoot><authPassed>1</authPassed></VeltraDocRoot>"),
       "failed to parse root XML content: failed to parse raw XML: EOF"},
      {"broken embedded text",
       Parse("<VeltraDocRoot><func><ownContent><![CDATA[<root><x>]]></ownContent></func></VeltraDocRoot>"),
       "failed to parse root XML content: failed to parse raw XML: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      BuildSystemInfo(c.doc.root, {});
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const DecodeFailure& e) {
      // rfind with position 0 can match only at the start of the text, which makes this a prefix
      // test: 0 on a match, npos otherwise.
      EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
    }
  }
}

TEST(Bundlos, PackageFile) {
  std::istringstream in(
      "Stray=ignored\n"
      "# comment\n"
      "  [Alpha]  \n"
      "Display_Name = Alpha App\n"
      "Version=1.0=beta\n"
      "Enable=true\n"
      "Author=\n"
      "// Dependency=x\n"
      "no equals sign\n"
      "Install_Path=/share/Alpha\n"
      "Unknown=1\n"
      "[Beta]\n"
      "Enable=yes\n"
      "[Alpha]\n"
      "Enable=TRUE\n");
  std::string err;
  std::vector<Bundlo> got = ParseBundloConf(in, &err);
  EXPECT_EQ(err, "");
  // The repeated [Alpha] header opens a third entry and is not merged into the first. The Stray
  // line before any header belongs to no entry.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "Alpha");
  // Blanks around the equals sign are trimmed, as are those around the [Alpha] header.
  EXPECT_EQ(got[0].DisplayName, "Alpha App");
  // Only the first equals sign splits the line, so the value keeps the second one.
  EXPECT_EQ(got[0].Version, "1.0=beta");
  EXPECT_TRUE(got[0].Enabled);
  EXPECT_EQ(got[0].InstallPath, "/share/Alpha");
  EXPECT_EQ(got[0].Dependency, "");
  EXPECT_FALSE(got[1].Enabled);  // only the word true counts
  // The comparison ignores case, so TRUE enables the entry while yes in [Beta] does not.
  EXPECT_TRUE(got[2].Enabled);
  // display_name and version are written even when empty, while the other empty text fields, such
  // as the install path, are left out.
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(got[1])), R"({"name":"Beta","display_name":"","version":"","enabled":false})");

  // A key with no section header above it creates no entry, and this is not an error.
  std::istringstream none("# nothing\nKey=value\n");
  EXPECT_TRUE(ParseBundloConf(none, &err).empty());

  // One line of more than 70000 characters goes over what the reader takes. The whole result is
  // then empty, although the [A] header was read before it.
  std::istringstream huge("[A]\nVersion=" + std::string(70000, 'x') + "\n");
  // Cleared first so that a non-empty err afterwards can only come from this call.
  err.clear();
  EXPECT_TRUE(ParseBundloConf(huge, &err).empty());
  EXPECT_NE(err, "");
}

TEST(OptelCSV, Summary) {
  // The summary prints local times, so the zone is fixed to make the expected texts hold on every
  // machine. tzset makes the C library take up the new value, which stays in force for the rest of
  // the process.
  setenv("TZ", "UTC", 1);
  tzset();
  Time start = std::chrono::system_clock::from_time_t(1755648000);  // 2025-08-20 00:00:00
  // 86399 is one second less than a day, so the range ends at 23:59:59 of the same date.
  Time end = start + std::chrono::seconds(86399);
  struct Case {
    std::string name, text, want;
  };
  // The first line is a header, the fourth field is the time and the ninth the content. A row with
  // eight fields still moves the end time to 11:00 but is not counted in the total. A row with
  // blank content counts in the total but gets no entry in content_counts.
  const Case cases[] = {
      {"empty text", "", R"({"optel_version":"","optel_product":"","total_logs":0,"start_time":"","end_time":""})"},
      {"header only", "a,b,c,d,e,f,g,h,i\n",
       R"({"optel_version":"","optel_product":"","total_logs":0,"start_time":"2025-08-20 00:00:00",)"
       R"("end_time":"2025-08-20 23:59:59","message":"No logs found in the specified time range for this NAS. )"
       R"(Please try a different time range."})"},
      {"two at one time", "h\n1,a,b, 10:00 ,e,f,g,h,Motion\r\n2,a,b,10:00,e,f,g,h,  \n",
       R"({"optel_version":"","optel_product":"","total_logs":2,"start_time":"10:00","end_time":"10:00",)"
       R"("content_counts":{"Motion":1},"message":"Found 2 log(s) at 10:00"})"},
      {"eight fields give times only", "h\n1,a,b,09:00,e,f,g,h,X\n2,a,b,11:00,e,f,g,h\n",
       R"({"optel_version":"","optel_product":"","total_logs":1,"start_time":"09:00","end_time":"11:00",)"
       R"("content_counts":{"X":1},"message":"Found 1 log(s). The first log happens at 09:00 and the last log at 11:00"})"},
      {"contents counted and listed in sorted order",
       "h\n1,a,b,09:00,e,f,g,h,Motion\n2,a,b,09:30,e,f,g,h,Audio\n3,a,b,10:00,e,f,g,h,Motion\n4,a,b,11:00,e,f,g,h,Tamper\n",
       R"({"optel_version":"","optel_product":"","total_logs":4,"start_time":"09:00","end_time":"11:00",)"
       R"("content_counts":{"Audio":1,"Motion":2,"Tamper":1},)"
       R"("message":"Found 4 log(s). The first log happens at 09:00 and the last log at 11:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the full text also fixes the key order and which keys are left out. Empty input
    // has no message and no times, while a header without rows reports the requested range.
    EXPECT_EQ(encoding::MarshalJSON(ToJSON(ParseOptelCSV(c.text, start, end))), c.want);
  }
}

TEST(EventLogs, Decode) {
  auto j = nlohmann::json::parse(R"({"data":[{"id":7,"level":3,"message":"m"},{"id":8,"level":2}],"total":2,
      "severity":{"info":1,"warn":1,"error":0},"online":true,"error_code":0})");
  ListLogResponse r = DecodeLogs(j);
  ASSERT_EQ(r.Data.size(), 2u);
  // Level 3 has no word of its own here and falls back to its number, while level 2 maps to
  // "warning".
  EXPECT_EQ(r.Data[0].Severity, "level-3");
  EXPECT_EQ(r.Data[1].Severity, "warning");
  EXPECT_EQ(r.Total, 2);
  EXPECT_TRUE(r.Online);
  // A null list is read as no events, unlike the object in the list below, which is a failure.
  EXPECT_TRUE(DecodeLogs(nlohmann::json::parse(R"({"data":null})")).Data.empty());

  // Each reply breaks one type rule. The id 18446744073709551615 is 2^64 - 1, beyond the signed
  // 64-bit range, and must be refused, not wrapped to -1.
  for (const char* bad : {R"({"data":[{"id":"7"}]})", R"({"data":{}})", R"({"total":1.5})", R"([1])",
                          R"({"data":[{"id":18446744073709551615}]})", R"({"online":"yes"})"}) {
    EXPECT_THROW(DecodeLogs(nlohmann::json::parse(bad)), DecodeFailure) << bad;
  }
}

// What DecodeLogs makes of a reply: its events and counts, or its failure.
template <typename F>
std::string LogsOutcome(F decode) {
  try {
    ListLogResponse r = decode();
    std::string out;
    for (const Log& l : r.Data) out += encoding::MarshalJSON(ToJSON(l)) + "\n";
    return out + fmt::format("total {} info {} warn {} error {} latest {} change {} online {} code {} message {}",
                             r.Total, r.SeverityInfo, r.SeverityWarn, r.SeverityError, r.Latest, r.Change, r.Online,
                             r.ErrorCode, r.ErrorMessage);
  } catch (const DecodeFailure& e) {
    return std::string("failure: ") + e.what();
  }
}

// Events taken one by one while the reply is parsed decode as the reply
// decoded whole does: the same records and counts, or the same failure.
TEST(EventLogs, StreamedAsWhole) {
  // Several replies repeat the data key. A whole parse keeps the last value, so the stream must
  // drop the events, and any failure, of an earlier list. Other replies hold two faults at once,
  // which checks that both ways report the same one.
  const char* replies[] = {
      R"({"data":[{"id":7,"level":1,"message":"m","ip":"10.0.0.1"},{"id":8,"level":2,"user":"u"}],"total":2,)"
      R"("severity":{"info":1,"warn":1,"error":0},"latest":8,"online":true,"error_message":"none"})",
      R"({"data":[{"id":1}],"data":[{"id":2},{"id":3}]})",
      R"({"data":[{"id":1}],"data":null})",
      R"({"data":5,"data":[{"id":1}]})",
      R"({"data":[{"id":"x"}],"data":[{"id":9}]})",
      R"({"data":[{"id":9}],"data":[{"id":"x"}]})",
      R"({"data":null})",
      R"({"total":1})",
      R"({"data":[]})",
      R"({"data":{}})",
      R"({"data":[5]})",
      R"({"data":[{"id":1},{"id":"7"},{"level":"x"}]})",
      R"({"data":[{"id":1,"extra_data":3}]})",
      R"({"data":[{"id":1}],"total":1.5})",
      R"({"data":[{"id":"x"}],"total":1.5})",
      R"({"online":"yes","data":[{"id":"x"}]})",
      R"({"data":[{"id":1,"message":"two \ud83d\ude00 and \u00e9"}]})",
      R"(null)",
  };
  for (const char* text : replies) {
    SCOPED_TRACE(text);
    std::string whole = LogsOutcome([&] { return DecodeLogs(nlohmann::json::parse(text)); });
    // A fresh collector for each reply, because the same object is filled during parsing and then
    // read by DecodeLogs.
    LogEvents events;
    nas::DecodedReply d = nas::DecodeReply(200, "application/json", text, nas::XmlAs::kJson, events.Stream());
    // Wrongly typed fields must not fail at this stage, since only DecodeLogs reports them. ASSERT
    // leaves the test, so later replies are not tried after a failure here.
    ASSERT_FALSE(d.failed());
    EXPECT_EQ(LogsOutcome([&] { return DecodeLogs(d.data, &events); }), whole);
  }
}

TEST(HighAvailability, Decode) {
  auto r = DecodeHAStatus(nlohmann::json::parse(
      R"({"collection":"ha","single":{"is_cluster":true,"nodes":[{"hostname":"a","internal_ips":["1.1.1.1"],"order":2}],"stages":["x"]}})"));
  EXPECT_TRUE(r.Single.IsCluster);
  ASSERT_EQ(r.Single.Nodes.size(), 1u);
  EXPECT_EQ(r.Single.Nodes[0].InternalIPs, std::vector<std::string>{"1.1.1.1"});
  // The quoted word "true" is text, not a boolean, and is not converted.
  EXPECT_THROW(DecodeHAStatus(nlohmann::json::parse(R"({"single":{"is_cluster":"true"}})")), DecodeFailure);
  EXPECT_THROW(DecodeHAStatus(nlohmann::json::parse(R"("text")")), DecodeFailure);
}

TEST(AvailableApps, Parse) {
  // Without a service list the reply still decodes: the services are empty and the model flags are
  // read.
  Doc noList = Parse("<VeltraDocRoot><model><is_zfs>1</is_zfs></model></VeltraDocRoot>");
  AvailableAppsResponse r = ParseAvailableApps(noList.root);
  EXPECT_TRUE(r.Services.empty());
  EXPECT_TRUE(r.Model.IsZfs.Value());

  // The list tag has to stay spelled as it is here. The two services are found under exactly this
  // name.
  Doc apps = Parse(
      "<VeltraDocRoot><serivceList><service><id>a</id><port>8080</port><sslEnabled>enable</sslEnabled></service>"
      "<service><id>b</id><url>/b/</url></service></serivceList></VeltraDocRoot>");
  r = ParseAvailableApps(apps.root);
  ASSERT_EQ(r.Services.size(), 2u);
  // Flags that were not sent are written as false, but port and ssl_enabled appear only for the
  // service that sent them. The word enable counts as true for sslEnabled.
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(r)["services"]),
            R"([{"id":"a","removed":false,"enabled":false,"port":8080,"ssl_enabled":true,"supported":false,)"
            R"("installed":false,"upgraded":false,"allowed":false,"icon_show_up":false},{"id":"b","url":"/b/",)"
            R"("removed":false,"enabled":false,"supported":false,"installed":false,"upgraded":false,"allowed":false,)"
            R"("icon_show_up":false}])");

  // The installed element is present but empty, which is a failure. The services above leave it
  // out and read as false.
  Doc bad = Parse("<VeltraDocRoot><serivceList><service><installed></installed></service></serivceList></VeltraDocRoot>");
  EXPECT_THROW(ParseAvailableApps(bad.root), DecodeFailure);
}

}  // namespace
}  // namespace nasstatus::internal
