// The seven tools run through their Run functions against the fake NAS
// (tests/doubles) loaded with nasstatus_fixture.json.
#include "pkg/encoding/encoding.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "tests/doubles/doubles.h"
#include "tests/support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace nasstatus {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The session ID given to FixedProvider. The tests look for it again in the recorded requests, as
// "sid" for the event logs and as "scauth_token" for the OPTEL log file.
constexpr const char* kSid = "5e55104a0d5e55104a0d0001";

// Every answer below is in UTC.
class UtcZone : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test. The tzset call makes the C library take over
  // the new TZ value, so that local time conversions in the tools agree with the expected texts.
  // Tests that switch the zone must put UTC back when they finish.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Runs during static initialization, early enough for the environment to be known before the tests
// start. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// A monitor answering fixed rows and recording the windows it was asked for.
class FakeMonitor : public systemmonitor::SystemMonitor {
 public:
  // The window is noted first, so a query that fails is recorded as well. The rows do not depend
  // on the window: they lie at 10:00, 09:50 and 09:45, newest first, and their loads are binary
  // fractions or whole numbers, which gives the JSON text exact digits.
  systemmonitor::LoadAvgRows QueryLoadAvg(systemmonitor::Duration span, systemmonitor::Time end) override {
    Note(span, end);
    if (fail) return {{}, errors::New("database is closed")};
    using std::chrono::minutes;
    Time t = std::chrono::system_clock::from_time_t(1755684000);  // 2025-08-20 10:00:00
    return {{{t, 0.5, 0.25, 0.125}, {t - minutes(10), 1, 1, 1}, {t - minutes(15), 2, 2, 2}}, nullptr};
  }
  // The last argument is ignored, and one row comes back for any window. The angle brackets in the
  // command are there to show how the answer escapes them.
  systemmonitor::ProcessRows QueryTopProcesses(systemmonitor::Duration span, systemmonitor::Time end,
                                               int64_t) override {
    Note(span, end);
    if (fail) return {{}, errors::New("database is closed")};
    Time t = std::chrono::system_clock::from_time_t(1755684000);
    return {{{t, 42, "nginx <worker>", 100, 12, 2048, 4096, 3, "web"}}, nullptr};
  }
  errors::ErrorPtr Start() override { return nullptr; }
  errors::ErrorPtr Stop() override { return nullptr; }

  // Turns both queries into errors until it is set back. It belongs to this monitor object, and
  // SetUp makes a new one for each test.
  bool fail = false;
  // Holds one pair of span and end per query, in the order of the calls. The tests read and clear
  // it without the lock, which works because Call returns only after the tool has finished.
  std::vector<std::pair<systemmonitor::Duration, systemmonitor::Time>> asked;

 private:
  // The lock keeps two appends from running into each other should queries arrive on different
  // threads.
  void Note(systemmonitor::Duration span, systemmonitor::Time end) {
    std::lock_guard<std::mutex> lock(mu_);
    asked.emplace_back(span, end);
  }
  std::mutex mu_;
};

using mcptest::FixedProvider;
using mcptest::kCommunication;
using mcptest::kInternal;
using mcptest::kInvalid;
using mcptest::Shown;

// The static helpers below use nas_ and fixture_, so both are static members shared by the tests
// of the suite, while the monitor, provider and manager are made anew for each test.
class NasStatusTools : public mcptest::FakeNasSuite<NasStatusTools> {
 public:
  static std::string FixturePath() { return NASSTATUS_FIXTURE; }

 protected:
  // The order matters: the provider needs the address of the fake NAS, and Build hands provider_
  // to the manager, so both must be set before Build runs.
  void SetUp() override {
    LoadState(fixture_);
    monitor_ = std::make_shared<FakeMonitor>();
    provider_ = std::make_shared<FixedProvider>(nas_->BaseURL(), kSid);
    Build(monitor_);
    ctx_ = mcptest::ContextOf("admin");
  }

  // Makes a new manager and registers its tools in tools_ and order_. A test that swaps provider_
  // or the monitor has to call this again, because the manager already built goes on with the
  // objects it was given.
  void Build(std::shared_ptr<systemmonitor::SystemMonitor> monitor) {
    // The lambda captures this local copy instead of the fixture, so the manager keeps its own
    // provider even after a test has assigned another one to provider_.
    auto provider = provider_;
    manager_ = NewNasStatusManager(provider_, std::move(monitor), [provider] { return provider; });
    mcptest::RegisterTools(*manager_, tools_, order_);
  }

  // The text of a successful call.
  std::string Call(const std::string& tool, const ordered_json& args = nullptr) {
    // An unknown name comes back as text instead of dereferencing the end iterator, so a
    // comparison with the expected answer fails and shows which tool was missing.
    auto it = tools_.find(tool);
    if (it == tools_.end()) return "no tool " + tool;
    mcp::CallToolRequest req{tool, args};
    // RunSync waits for the result, and an error raised by the tool leaves Call as an exception.
    // Fails relies on that: it wraps Call in Shown, which turns the exception into a text to
    // compare.
    zuvevemodels::RunResult r = rt::RunSync(it->second->Run(ctx_, req));
    EXPECT_EQ(r.err, nullptr);
    // ASSERT macros need a function returning void, so these checks are EXPECTs and the code runs
    // on. That is why the return below tests for empty content before it takes the first element.
    EXPECT_EQ(r.result.content.size(), 1u);
    EXPECT_FALSE(r.result.is_error);
    return r.result.content.empty() ? "" : r.result.content[0].text;
  }
  std::string Fails(const std::string& tool, const ordered_json& args = nullptr) {
    // The text is one of the shared constants such as kInternal, or it begins with a kind such as
    // "BadRequest:" or "plain:". When nothing is raised Shown gives "no error", so a call that
    // wrongly succeeds also fails the comparison.
    return Shown([&] { Call(tool, args); });
  }

  static void ClearRequests() { nas_->ClearRequests(); }
  // The recorded requests to `path`.
  static std::vector<json> RequestsTo(const std::string& path) {
    std::vector<json> out;
    // The path is matched exactly and holds no query string, which is recorded apart under
    // "query". Requests that differ only in their "store" or "subfunc" parameter are therefore
    // returned together, in recorded order.
    for (const auto& r : nas_->Requests()) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  // The fixture with `patch` merged into its "nasstatus" area.
  static void Patch(const json& patch) {
    // Starts from the unchanged fixture, so patches of successive calls do not add up. By the
    // merge patch rules a null removes a member, objects merge and an array replaces the old one
    // whole. A patch that is not an object replaces the entire area: a bare {} is JSON null and
    // leaves it empty, while json::object() leaves it as the fixture has it.
    json state = fixture_;
    state["nasstatus"].merge_patch(patch);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(nas_->SetState(state));
  }

  std::shared_ptr<FakeMonitor> monitor_;
  std::shared_ptr<FixedProvider> provider_;
  std::shared_ptr<NasStatusManager> manager_;
  // The map sorts the tools by name, so order_ keeps the sequence in which they were registered,
  // which Registration checks.
  std::map<std::string, std::shared_ptr<zuvevemodels::Command>> tools_;
  std::vector<std::string> order_;
  mcperror::ContextPtr ctx_;
};

// Pins what clients see of the tools: names, order, permission, admin rule and schemas. A changed
// description or default value has to be changed here as well.
TEST_F(NasStatusTools, Registration) {
  EXPECT_EQ(manager_->GetName(), "McpProviderNasStatusManager");
  EXPECT_EQ(order_, (std::vector<std::string>{"list_logs", "list_bundlos", "get_system_info", "query_load_avg",
                                              "query_top_processes", "list_storages", "get_optel_logs"}));
  for (const auto& [name, cmd] : tools_) {
    EXPECT_EQ(cmd->Permissions(), std::vector<std::string>{"nasstatus"}) << name;
    EXPECT_TRUE(cmd->RequireAdmin()) << name;
  }
  mcp::Tool logs = zuvevemodels::BuildTool("list_logs", tools_["list_logs"]->Options());
  EXPECT_EQ(logs.description, "List NAS system logs. Change limit and offset to get different log entries.");
  // Compares the serialized schema as text, so the order of the keys counts too. The schema has no
  // "required" list, which fits the other tests calling list_logs without arguments.
  EXPECT_EQ(encoding::MarshalJSON(logs.input_schema),
            R"({"type":"object","properties":{"offset":{"type":"number","description":"First log entry to display",)"
            R"("default":0},"limit":{"type":"number","description":"Number of log entries to display","default":500},)"
            R"("severities":{"type":"array","description":"Filter logs by severities","items":{"type":"string",)"
            R"("description":"Severity level","enum":["info","warning","error"]},"default":["info","warning","error"]},)"
            R"("query_text":{"type":"string","description":"Filter logs by message content"}}})");
  mcp::Tool load = zuvevemodels::BuildTool("query_load_avg", tools_["query_load_avg"]->Options());
  EXPECT_EQ(load.input_schema["properties"]["end_time"]["description"],
            "End time in YYYY-MM-DD hh:mm format, using the same time zone as the NAS. Defaults to the current time "
            "if not specified.");
  // Each parameter of the tool may be left out; QueryWindows checks the defaults that then apply.
  EXPECT_FALSE(load.input_schema.contains("required"));
  mcp::Tool optel = zuvevemodels::BuildTool("get_optel_logs", tools_["get_optel_logs"]->Options());
  // Only the first 40 characters are compared, so the rest of the description can be reworded
  // without touching this test.
  EXPECT_EQ(optel.description.substr(0, 40), "Retrieve OPTEL system logs summary. Auto");
}

TEST_F(NasStatusTools, ListLogsGolden) {
  EXPECT_EQ(Call("list_logs"),
            R"([{"id":105,"severity":"info","date":"2025-08-20","time":"10:15:00","ip":"192.168.1.20","user":"admin",)"
            R"("application":"Users","category":"Login","message":"[Users] admin logged in via \u003cweb\u003e",)"
            R"("client_app":"Browser"},{"id":104,"severity":"warning","date":"2025-08-20","time":"09:00:00",)"
            R"("ip":"127.0.0.1","user":"System","application":"Storage","category":"Disk",)"
            R"("message":"Disk 3 temperature high \u0026 rising","client_app":""},{"id":103,"severity":"error",)"
            R"("date":"2025-08-19","time":"23:59:59","ip":"127.0.0.1","user":"System","application":"Storage",)"
            R"("category":"Volume","message":"Volume DataVol1 is almost full","client_app":""},{"id":102,)"
            R"("severity":"level-3","date":"2025-08-19","time":"12:00:00","ip":"","user":"System",)"
            R"("application":"Kernel","category":"Misc","message":"Odd level entry","client_app":""},{"id":101,)"
            R"("severity":"info","date":"2025-08-18","time":"08:00:00","ip":"127.0.0.1","user":"System",)"
            R"("application":"System","category":"Start","message":"System started","client_app":""}])");
  auto reqs = RequestsTo("/brevik/v1/local/event/logs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["query"]["legacy"], "false");
  EXPECT_EQ(reqs[0]["query"]["date_begin"], "-0");
  EXPECT_EQ(reqs[0]["query"]["date_end"], "-0");
  EXPECT_EQ(reqs[0]["query"]["offset"], "0");
  EXPECT_EQ(reqs[0]["query"]["limit"], "500");
  // The severities travel as one sum of bits. ListLogsArguments shows info as 1 and info with
  // error as 5, so error is 4, and the default of all three, 7, leaves 2 for warning.
  EXPECT_EQ(reqs[0]["query"]["level2s"], "7");
  EXPECT_EQ(reqs[0]["query"]["sid"], kSid);

  // A page past the end is an empty list, not null.
  EXPECT_EQ(Call("list_logs", {{"offset", 50}}), "[]");
}

// Each case makes one call and looks only at the query the NAS received, so the table describes
// how arguments of the wrong kind, case or size are turned into parameters.
TEST_F(NasStatusTools, ListLogsArguments) {
  struct Case {
    std::string name;
    ordered_json args;
    std::map<std::string, std::string> want;  // "" = parameter absent
  };
  // Severities are trimmed, matched without regard to case and combined as bits: "info" twice
  // stays 1, and "error" with " INFO " gives 4 + 1 = 5. If no known word is left, the parameter is
  // omitted rather than sent as 0. Numbers may come as text and lose their fraction, so 3.9
  // becomes 3, and 1e40 is held at the largest 64-bit value.
  const Case cases[] = {
      {"info twice", {{"severities", {"info", "info"}}}, {{"level2s", "1"}}},
      {"info and error", {{"severities", {"error", " INFO "}}}, {{"level2s", "5"}}},
      {"unknown words only", {{"severities", {"debug", 4}}}, {{"level2s", ""}}},
      {"empty list", {{"severities", ordered_json::array()}}, {{"level2s", ""}}},
      {"single text counts as absent", {{"severities", "info"}}, {{"level2s", "7"}}},
      {"texts as numbers", {{"offset", "2"}, {"limit", 3.9}}, {{"offset", "2"}, {"limit", "3"}}},
      {"bad kinds take defaults", {{"offset", true}, {"limit", "many"}}, {{"offset", "0"}, {"limit", "500"}}},
      {"query text", {{"query_text", "full <x>"}}, {{"message", "~full <x>"}}},
      {"query text not a string", {{"query_text", 5}}, {{"message", ""}}},
      {"huge limit saturates", {{"limit", 1e40}}, {{"limit", "9223372036854775807"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would be counted too, and the check for exactly
    // one request would fail from the second case on.
    ClearRequests();
    Call("list_logs", c.args);
    auto reqs = RequestsTo("/brevik/v1/local/event/logs");
    ASSERT_EQ(reqs.size(), 1u);
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(reqs[0]["query"].contains(k)) << k;
      } else {
        // The fallback text makes a missing parameter show up in the failure message as "<absent>"
        // instead of raising an exception.
        EXPECT_EQ(reqs[0]["query"].value(k, "<absent>"), v) << k;
      }
    }
  }
  // The message filter reaches the NAS: only matching entries come back.
  EXPECT_EQ(json::parse(Call("list_logs", {{"query_text", "Volume"}})).size(), 1u);
}

TEST_F(NasStatusTools, ListBundlos) {
  doubles::Sysroot root;
  root.Export();
  // The package file does not exist yet. A missing file is an error, while a file without
  // packages, checked at the end of this test, is an empty list.
  EXPECT_EQ(Fails("list_bundlos"), kInternal);
  std::filesystem::create_directories(root.path() + "/etc/config");
  {
    // The inner block closes the stream, so the whole text is on disk before the tool reads the
    // file.
    std::ofstream f(root.path() + "/etc/config/bundlo.conf");
    f << "[scoutra]\nName = scoutra\nDisplay_Name = Scoutra <search>\nVersion = 2.1.0\nAuthor = Tessel\n"
         "Date = 2025-06-01\nInstall_Path = /share/Apps/scoutra\nEnable = TRUE\nStatus = complete\n"
         "Build = 20250601\nFW_Ver_Min = 5.0.0\nVisible = 1\n\n[tessel]\nVersion = 1.0.0\nEnable = FALSE\n"
         "Dependency = scoutra\n";
  }
  // The second package has no Name key and takes its name from the section. The two also show
  // which members are optional: "display_name" is written even when empty, whereas absent values
  // such as author, status or build are left out. Enable = TRUE and FALSE become JSON booleans.
  EXPECT_EQ(Call("list_bundlos"),
            R"([{"name":"scoutra","display_name":"Scoutra \u003csearch\u003e","version":"2.1.0","author":"Tessel",)"
            R"("install_date":"2025-06-01","install_path":"/share/Apps/scoutra","enabled":true,"status":"complete",)"
            R"("build":"20250601","firmware_min":"5.0.0","visible":"1"},{"name":"tessel","display_name":"",)"
            R"("version":"1.0.0","enabled":false,"dependency":"scoutra"}])");
  // A file without packages is an empty list, never null.
  const std::pair<std::string, std::string> empty_files[] = {
      {"empty file", ""},
      {"comments only", "# no packages\n// none here\n"},
      {"keys before any section", "Version = 1.0.0\nEnable = TRUE\n"},
  };
  for (const auto& [name, text] : empty_files) {
    SCOPED_TRACE(name);
    {
      // Truncating replaces the previous file. Otherwise the packages written above would remain
      // and the answer could not be an empty list.
      std::ofstream f(root.path() + "/etc/config/bundlo.conf", std::ios::trunc);
      f << text;
    }
    EXPECT_EQ(Call("list_bundlos"), "[]");
  }
}

TEST_F(NasStatusTools, SystemInfoGolden) {
  // Covers both kinds of missing data: an empty list is written as null, as for "m2s" and
  // "dns_servers", and an empty text stays "". An empty slot or bay is still listed, with "valid"
  // or "installed" set to false and zeros for its numbers.
  const std::string golden =
      R"({"model":{"model_name":"FAKE-464","internal_model_name":"FK-X64","platform":"x86_64",)"
      R"("display_model_name":"FAKE 464","serial_number":"Q123456789","hostname":"fakenas"},)"
      R"("firmware":{"name":"HALOS","version":"5.2.0","build_time":"2025/01/01","build":"20250101","patch":"1",)"
      R"("bios_version":"QY47AR26","timezone":"Europe/Berlin"},)"
      R"("cpu":{"model":"Generic x86 N4 \u003c4C\u003e","cores":4,"threads":4,"usage":"12.5 %",)"
      R"("temperature":{"celsius":45,"fahrenheit":113,"warn_temp":85,"error_temp":95},)"
      R"("core_usages":[{"core_id":"0","usage":"7.50","real_core_id":"0"},{"core_id":"1","usage":"100.00",)"
      R"("real_core_id":"1"}],"detailed_usage":{"user_usage":"5.0","system_usage":"2.5","other_usage":"0.5",)"
      R"("iowait_usage":"0.1"},"burst_frequency":"2.9 GHz","hyper_threading":false},)"
      R"("memory":{"total_mb":7976,"used_mb":3906,"free_mb":4070,"cache_mb":2000,"zfs_cache_mb":0,"buffer_mb":100,)"
      R"("slots":[{"slot_id":"1","size_mb":4096,"manufacturer":"MemCo","valid":true,"channel_id":"A"},)"
      R"({"slot_id":"2","size_mb":0,"manufacturer":"","valid":false,"channel_id":"B"}],)"
      R"("swap":{"total_mb":4096,"used_mb":1,"free_mb":4095,"swap_partitions":[{"type":1,"total_mb":4096,)"
      R"("usage_mb":1,"description":"md256"}]}},)"
      R"("storage":{"disks":[{"id":1,"installed":true,"temperature_celsius":35,"is_ssd":false,"temp_alert":false},)"
      R"({"id":2,"installed":false,"temperature_celsius":0,"is_ssd":false,"temp_alert":false}],)"
      R"("ssds":[{"id":1,"installed":true,"temperature_celsius":40,"is_ssd":true,"temp_alert":true}],"m2s":null,)"
      R"("total_disks":4,"hdd_count":2,"ssd_count":1,"m2_disk_count":0},)"
      R"("network":{"interface_count":2,"interfaces":[{"index":1,"name":"eth0","display_name":"Adapter 1",)"
      R"("ip_address":"192.168.1.10","netmask":"255.255.255.0","mac_address":"24:5E:BE:00:00:01","status":true,)"
      R"("max_speed_mbps":2500,"usage_type":"DHCP","rx_packets":123456,"tx_packets":654321,"error_packets":0,)"
      R"("ipv6_info":{"enabled":false,"address":""}},{"index":3,"name":"eth2","display_name":"Adapter 3",)"
      R"("ip_address":"","netmask":"","mac_address":"24:5E:BE:00:00:03","status":false,"max_speed_mbps":1000,)"
      R"("usage_type":"","rx_packets":99,"tx_packets":0,"error_packets":2,"ipv6_info":{"enabled":false,)"
      R"("address":""}}],"dns_servers":null,"bonding_count":0,"ipv6_enabled":false},)"
      R"("system":{"uptime":93784000000000,"fans":[{"fan_id":1,"speed_rpm":1200,"status":"ok","failed":false},)"
      R"({"fan_id":2,"speed_rpm":0,"status":"fail","failed":true},{"fan_id":3,"speed_rpm":900,"status":"ok",)"
      R"("failed":false}],"system_temp":{"celsius":38,"fahrenheit":100,"warn_temp":70,"error_temp":80},)"
      R"("power_status":[{"power_id":1,"status":"n/a","temperature":0,"fan_status":""},{"power_id":2,)"
      R"("status":"ok","temperature":41,"fan_status":"ok"}]}})";
  EXPECT_EQ(Call("get_system_info"), golden);
  // Both reads go out at once: the order they arrive in is not fixed.
  auto reqs = RequestsTo("/cgi-bin/management/manaRequest.cgi");
  ASSERT_EQ(reqs.size(), 2u);
  // The method tells the two reads apart: the system information is a POST with form fields, the
  // monitor figures are a GET with query parameters. After the swap the checks below can use fixed
  // positions.
  if (reqs[0]["method"] != "POST") std::swap(reqs[0], reqs[1]);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["form"], (json{{"subfunc", "sysinfo"}, {"multi_cpu", "1"}}));
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["query"]["subfunc"], "sysmonitor");
  // Compared with a literal, so the tool has to send this fixed value and not one taken from the
  // clock.
  EXPECT_EQ(reqs[1]["query"]["_dc"], "1749913615296");
  EXPECT_EQ(reqs[1]["query"]["sys_memory_use"], "1");

  // Without the monitor figures, memory comes from the first reply.
  Patch({{"sysmonitor", nullptr}});
  json j = json::parse(Call("get_system_info"));
  EXPECT_EQ(j["memory"]["total_mb"], 7976);
  EXPECT_EQ(j["memory"]["free_mb"], 1000);
  // Used and free now make 6975 + 1000 = 7975, one less than the total of 7976, so a check that
  // the two add up to the total would fail here.
  EXPECT_EQ(j["memory"]["used_mb"], 6975);
  EXPECT_EQ(j["memory"]["swap"]["swap_partitions"], nullptr);
  EXPECT_EQ(j["cpu"]["detailed_usage"]["user_usage"], "");
}

// The system information and the monitor figures are read at once: while
// the NAS holds the first of the two, the second has reached it too.
TEST_F(NasStatusTools, SystemInfoReadsAtOnce) {
  ClearRequests();
  // Holds back the next request. If the tool waited for the first reply before sending its second
  // read, only one request would be recorded during that time.
  ASSERT_TRUE(nas_->HangNext(1, 5));
  std::string text;
  // The call has to run on its own thread because it blocks until the held reply arrives, while
  // this thread watches the requests. The text is read only after join, so the two threads do not
  // touch it at the same time.
  std::thread call([&] { text = Call("get_system_info"); });
  // The waiting time must stay shorter than the hold, otherwise two reads made one after the other
  // could also pass. This is an EXPECT because an ASSERT would return before join, and destroying
  // a thread that is still joinable ends the program.
  EXPECT_TRUE(support::Eventually([] { return RequestsTo("/cgi-bin/management/manaRequest.cgi").size() == 2; },
                                  std::chrono::seconds(4)));
  call.join();
  EXPECT_NE(text.find(R"("memory":{"total_mb":7976,"used_mb":3906)"), std::string::npos) << text;
}

TEST_F(NasStatusTools, StorageGolden) {
  // Percentages are 32-bit floats written as doubles, which is why 45.67 appears as
  // 45.66999816894531. Empty disk texts are left out, as the missing vendor of disk 4 shows. Pool
  // 3 shows that a pool without RAID groups has no "raid_info" member, while missing volumes give
  // an empty list.
  const std::string golden =
      R"({"os":"halos","pools":[{"pool_id":"1","pool_status":"0","pool_capacity":3500000000000,)"
      R"("pool_freesize":2300000000000,"pool_allocated":1200000000000,"is_ssd_pool":"no","pool_type":"static",)"
      R"("raid_info":[{"raid_id":"1","raid_level":"5","disks":[{"disk_no":"1","slot_id":"1","pd_alias":"Disk 1",)"
      R"("vendor_name":"DiskCo","model_number":"DK40NAS","type":"HDD","size":"4 TB","disk_path":"/dev/sda",)"
      R"("usable":false,"interface":"SATA"},{"disk_no":"2","slot_id":"2","pd_alias":"Disk 2","vendor_name":"DiskCo",)"
      R"("model_number":"DK40NAS","type":"HDD","size":"4 TB","disk_path":"/dev/sdb","usable":false,)"
      R"("interface":"SATA"},{"disk_no":"3","slot_id":"3","pd_alias":"Disk 3","vendor_name":"PlatterCo",)"
      R"("model_number":"ST4000","type":"HDD","size":"4 TB","disk_path":"/dev/sdc","usable":false,)"
      R"("interface":"SATA"}]}],"volumes":[{"vol_no":"1","vol_label":"DataVol1","pool_id":"1","used_type":"data",)"
      R"("thin_volume":false,"capacity_bytes":2147483648,"freesize_bytes":1073741824,"realused_bytes":1073741824,)"
      R"("used_percent":45.66999816894531,"available_percent":54.33000183105469,"oversubscribed_percent":50}]},)"
      R"({"pool_id":"2","pool_status":"0","pool_capacity":2199023255552,"pool_freesize":12000000000,)"
      R"("pool_allocated":549755813888,"is_ssd_pool":"yes","pool_type":"thin","raid_info":[{"raid_id":"3",)"
      R"("raid_level":"1","disks":[{"disk_no":"4","slot_id":"M.2-1","pd_alias":"M.2 SSD 1","type":"SSD",)"
      R"("disk_path":"/dev/nvme0n1","usable":false,"interface":"PCIe"}]}],"volumes":[{"vol_no":"4",)"
      R"("vol_label":"Thin \u003c\u0026\u003e Vol","pool_id":"2","used_type":"data","thin_volume":true,)"
      R"("capacity_bytes":2147483647,"freesize_bytes":500000000000,"realused_bytes":36864000,)"
      R"("used_percent":6.900000095367432,"available_percent":93.0999984741211,"oversubscribed_percent":0}]},)"
      R"({"pool_id":"3","pool_status":"-1","pool_capacity":0,"pool_freesize":0,"pool_allocated":0,)"
      R"("is_ssd_pool":"no","pool_type":"static","volumes":[]}]})";
  EXPECT_EQ(Call("list_storages"), golden);

  auto reqs = RequestsTo("/cgi-bin/disk/disk_manage.cgi");
  std::vector<std::string> stores;
  for (const auto& r : reqs) stores.push_back(r["query"].value("store", ""));
  // The six reads come in a fixed order: pools and their details, volumes and their details, then
  // RAID groups and disks. The checks below index reqs by this order, so a change in the sequence
  // of the reads has to be made here as well.
  EXPECT_EQ(stores, (std::vector<std::string>{"poolList", "poolInfo", "lvList", "volumeInfo", "encRaidList",
                                               "encDiskList"}));
  ASSERT_EQ(reqs.size(), 6u);
  // One request asks for the details of all the pools, with the IDs from the pool list joined by
  // commas.
  EXPECT_EQ(reqs[1]["form"], (json{{"func", "extra_get"}, {"Pool_Info", "1"}, {"bundlo_refresh", "1"},
                                   {"poolID", "1,2,3"}}));
  // The application-package volume is not asked for.
  EXPECT_EQ(reqs[3]["form"]["volumeID"], "1,2,4");
  EXPECT_EQ(reqs[4]["form"], (json{{"enclosureID", "0"}, {"func", "extra_get"}, {"Raid_Info", "1"}}));

  // The ZFS edition, and a NAS without pools.
  Patch({{"storage", {{"firmware", {{"name", "QuTS Zenith"}}}, {"pools", json::array()}}}});
  EXPECT_EQ(Call("list_storages"), R"({"os":"zenith","pools":null})");
  auto pool_info = RequestsTo("/cgi-bin/disk/disk_manage.cgi");
  // The records still hold the requests of the first call, so the loop keeps the result of the
  // last "poolInfo" request. The fallback "x" makes a request without poolID count as not empty:
  // the parameter has to be sent, with nothing in it.
  bool asked_empty = false;
  for (const auto& r : pool_info) {
    if (r["query"].value("store", "") == "poolInfo") asked_empty = r["form"].value("poolID", "x").empty();
  }
  EXPECT_TRUE(asked_empty);
}

TEST_F(NasStatusTools, OptelGolden) {
  // The answer is a summary and not the entries: "content_counts" adds up equal messages, 2 + 1 =
  // 3 being the total, and the start and end times are those of the first and last entry found,
  // not those of the window asked for.
  EXPECT_EQ(Call("get_optel_logs", {{"start_date", "2025-08-14"}, {"end_date", "2025-08-16"}}),
            R"({"optel_version":"2.1.0","optel_product":"OPTEL Varnex","total_logs":3,)"
            R"("start_time":"2025-08-14 10:00:00","end_time":"2025-08-15 12:00:00",)"
            R"("content_counts":{"Motion detected":2,"Recording \u003cstopped\u003e":1},)"
            R"("message":"Found 3 log(s). The first log happens at 2025-08-14 10:00:00 and the last log at )"
            R"(2025-08-15 12:00:00"})");
  auto reqs = RequestsTo("/optel/logs/logs/file");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["scauth_type"], "0");
  EXPECT_EQ(reqs[0]["query"]["start_time"], "1755129600000");  // 2025-08-14 00:00:00
  // The end date counts in full: the window reaches from the first midnight to the last second of
  // the 16th, 259199 seconds or three days less one second.
  EXPECT_EQ(reqs[0]["query"]["end_time"], "1755388799000");    // 2025-08-16 23:59:59
  EXPECT_EQ(reqs[0]["query"]["scauth_token"], kSid);
}

TEST_F(NasStatusTools, OptelDateWindows) {
  struct Case {
    std::string name;
    ordered_json args;
    std::string start_ms, end_ms;  // "" = not checked
    std::string error;
  };
  // With only an end date the start lies seven days before the end of that day: 1755734399000 -
  // 604800000 = 1755129599000, which is 23:59:59 on the 13th and not a midnight. With only a start
  // date the end is the present, so a start in 2999 is refused as lying after it.
  const Case cases[] = {
      {"end only: seven days back", {{"end_date", "2025-08-20"}}, "1755129599000", "1755734399000", ""},
      {"same day", {{"start_date", "2025-08-20"}, {"end_date", "2025-08-20"}}, "1755648000000", "1755734399000", ""},
      {"start after end", {{"start_date", "2025-08-21"}, {"end_date", "2025-08-20"}}, "", "",
       "BadRequest: start_date cannot be after end_date"},
      {"both malformed names end_date first", {{"start_date", "x"}, {"end_date", "2025/08/20"}}, "", "",
       R"(BadRequest: invalid end_date format, expected YYYY-MM-DD: parsing time "2025/08/20" as "2006-01-02": )"
       R"(cannot parse "/08/20" as "-")"},
      {"bad start", {{"start_date", "2025-02-30"}}, "", "",
       R"(BadRequest: invalid start_date format, expected YYYY-MM-DD: parsing time "2025-02-30": day out of range)"},
      {"start in the future", {{"start_date", "2999-01-01"}}, "", "",
       "BadRequest: start_date cannot be after end_date"},
      {"end far in the future", {{"end_date", "9999-12-31"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRequests();
    if (!c.error.empty()) {
      EXPECT_EQ(Fails("get_optel_logs", c.args), c.error);
      // A wrong date is refused before the NAS is contacted at all, even for the entry request
      // that comes before the log file.
      EXPECT_TRUE(RequestsTo("/optelentry").empty());
      continue;
    }
    Call("get_optel_logs", c.args);
    auto reqs = RequestsTo("/optel/logs/logs/file");
    ASSERT_EQ(reqs.size(), 1u);
    if (c.start_ms.empty()) continue;  // only that it is answered
    EXPECT_EQ(reqs[0]["query"]["start_time"], c.start_ms);
    EXPECT_EQ(reqs[0]["query"]["end_time"], c.end_ms);
  }

  // Without dates: the last seven days up to now.
  ClearRequests();
  // Taken before the call, so the end the tool reads from the clock cannot be earlier. Both are in
  // milliseconds.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Call("get_optel_logs");
  auto reqs = RequestsTo("/optel/logs/logs/file");
  ASSERT_EQ(reqs.size(), 1u);
  int64_t start = std::stoll(reqs[0]["query"]["start_time"].get<std::string>());
  int64_t end = std::stoll(reqs[0]["query"]["end_time"].get<std::string>());
  EXPECT_GE(end, before);
  // Exact, because start and end come from the same reading of the clock; two separate readings
  // could differ by a few milliseconds.
  EXPECT_EQ(end - start, 7 * 86400000LL);

  // A range without entries.
  Patch({{"optel", {{"csv", "Index,Type,Source,Time,Channel,User,IP,Action,Content\n"}}}});
  EXPECT_EQ(Call("get_optel_logs", {{"start_date", "2025-08-14"}, {"end_date", "2025-08-16"}}),
            R"({"optel_version":"2.1.0","optel_product":"OPTEL Varnex","total_logs":0,)"
            R"("start_time":"2025-08-14 00:00:00","end_time":"2025-08-16 23:59:59","message":"No logs found in the )"
            R"(specified time range for this NAS. Please try a different time range."})");
}

// Dates are days of the NAS's zone, however long the day is there.
TEST_F(NasStatusTools, OptelDateWindowsInLocalZones) {
  struct Case {
    std::string name;
    const char* zone;
    ordered_json args;
    std::string start_ms, end_ms;
  };
  // The lengths follow the calendar. The 25-hour day spans 89999 seconds and the 23-hour day
  // 82799, each one second short of the full day. A week back from the New York date is 601200
  // seconds, one hour less than 7 * 86400, and from the Berlin date 608400, one hour more.
  // Kathmandu starts 20700 seconds, or 5:45 hours, before the UTC day.
  const Case cases[] = {
      {"25-hour day", "America/New_York", {{"start_date", "2025-11-02"}, {"end_date", "2025-11-02"}},
       "1762056000000", "1762145999000"},
      {"23-hour day", "America/New_York", {{"start_date", "2025-03-09"}, {"end_date", "2025-03-09"}},
       "1741496400000", "1741579199000"},
      {"end on a 23-hour day, a week back", "America/New_York", {{"end_date", "2025-03-09"}}, "1740977999000",
       "1741579199000"},
      {"end on a 25-hour day, a week back", "Europe/Berlin", {{"end_date", "2025-10-26"}}, "1760911199000",
       "1761519599000"},
      // Clocks jump from midnight to one: the day starts at 01:00.
      {"day without a midnight", "America/Santiago", {{"start_date", "2025-09-07"}, {"end_date", "2025-09-07"}},
       "1757217600000", "1757300399000"},
      {"offset of 5:45", "Asia/Kathmandu", {{"start_date", "2025-08-20"}, {"end_date", "2025-08-20"}},
       "1755627300000", "1755713699000"},
  };
  // Puts UTC back in its destructor, which also runs when an ASSERT leaves the test early. Without
  // it the following cases and tests would run in a foreign zone and their expected times would no
  // longer fit.
  struct ZoneGuard {
    explicit ZoneGuard(const char* tz) {
      setenv("TZ", tz, 1);
      tzset();
    }
    ~ZoneGuard() {
      setenv("TZ", "UTC", 1);
      tzset();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneGuard zone(c.zone);
    ClearRequests();
    Call("get_optel_logs", c.args);
    auto reqs = RequestsTo("/optel/logs/logs/file");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["query"]["start_time"], c.start_ms);
    EXPECT_EQ(reqs[0]["query"]["end_time"], c.end_ms);
  }
}

TEST_F(NasStatusTools, QueryLoadAvg) {
  // The duration is given as text and the interval as a number, and both are accepted. The
  // interval is repeated in the answer, and whole loads are written without a fraction, as 1 and
  // not 1.0.
  std::string text = Call("query_load_avg", {{"end_time", "2025-08-20 10:00"}, {"duration_minutes", "30"},
                                             {"interval", 5}});
  EXPECT_EQ(text,
            R"({"metrics":[{"timestamp":"2025-08-20T10:00:00Z","load_1min":0.5,"load_5min":0.25,)"
            R"("load_15min":0.125},{"timestamp":"2025-08-20T09:50:00Z","load_1min":1,"load_5min":1,"load_15min":1},)"
            R"({"timestamp":"2025-08-20T09:45:00Z","load_1min":2,"load_5min":2,"load_15min":2}],)"
            R"("total":3,"interval":5,"cpu_core_count":)" +
                std::to_string(internal::CPUCoreCount()) +
                R"(,"description":"Load average represents the average number of active processes waiting for CPU )"
                R"(time. To interpret it correctly, compare it to the number of CPU cores: * Idle: Load average is )"
                R"(less than 30% of total CPU cores * Normal: Load average is between 30% and 70% of total CPU cores )"
                R"(* Busy: Load average is above 70% of total CPU cores * Overloaded: Load average is above 100% of )"
                R"(total CPU cores"})");
  ASSERT_EQ(monitor_->asked.size(), 1u);
  // The duration and end time must reach the monitor unchanged. The time is read in the zone of
  // the process, here UTC, so 10:00 is 1755684000.
  EXPECT_EQ(monitor_->asked[0].first, std::chrono::minutes(30));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(monitor_->asked[0].second), 1755684000);
  EXPECT_EQ(json::parse(text)["description"].get<std::string>().size(), 385u);
}

TEST_F(NasStatusTools, QueryWindows) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    std::string tool;
    ordered_json args;
    std::optional<minutes> span;  // asked of the monitor
    std::string error;
  };
  // Rounding and checking happen in a different order for the two numbers. A duration of 0.5 is
  // checked first, passes as positive and is then cut to 0 minutes; an interval of 0.9 is cut to 0
  // first and then refused. A duration that is no number falls back to the tool's default: 360
  // minutes for the load, 1 minute for the processes.
  const Case cases[] = {
      {"load defaults", "query_load_avg", nullptr, minutes(360), ""},
      {"top defaults", "query_top_processes", nullptr, minutes(1), ""},
      {"half a minute passes and looks back 0", "query_load_avg", {{"duration_minutes", 0.5}}, minutes(0), ""},
      {"bad kind takes the default", "query_load_avg", {{"duration_minutes", "abc"}}, minutes(360), ""},
      {"zero duration", "query_load_avg", {{"duration_minutes", 0}}, std::nullopt,
       "BadRequest: Duration must be a positive number"},
      {"negative text duration", "query_top_processes", {{"duration_minutes", "-5"}}, std::nullopt,
       "BadRequest: Duration must be a positive number"},
      {"zero interval", "query_load_avg", {{"interval", 0}}, std::nullopt,
       "BadRequest: Interval must be a positive integer"},
      {"interval below one", "query_load_avg", {{"interval", 0.9}}, std::nullopt,
       "BadRequest: Interval must be a positive integer"},
      {"date without clock", "query_load_avg", {{"end_time", "2025-08-20"}}, std::nullopt,
       "BadRequest: Invalid end_time format: 2025-08-20"},
      {"top with bad end", "query_top_processes", {{"end_time", "yesterday <noon>"}}, std::nullopt,
       "BadRequest: Invalid end_time format: yesterday <noon>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_->asked.clear();
    if (!c.error.empty()) {
      EXPECT_EQ(Fails(c.tool, c.args), c.error);
      // Wrong arguments are refused before the monitor is asked, so no window may have been
      // recorded.
      EXPECT_TRUE(monitor_->asked.empty());
      continue;
    }
    Call(c.tool, c.args);
    ASSERT_EQ(monitor_->asked.size(), 1u);
    EXPECT_EQ(monitor_->asked[0].first, *c.span);
  }

  // A future end is cut to now; no end is the current minute.
  auto now = std::chrono::system_clock::now();
  monitor_->asked.clear();
  Call("query_load_avg", {{"end_time", "2999-01-01 00:00"}});
  Call("query_load_avg");
  ASSERT_EQ(monitor_->asked.size(), 2u);
  EXPECT_LT(monitor_->asked[0].second - now, std::chrono::seconds(60));
  // A future end is replaced by the exact time of the call, so it cannot lie before the moment
  // taken above. Were it cut to the full minute, it usually would. The end used when none is given
  // is a full minute, which the next check shows by its remainder of 0.
  EXPECT_GE(monitor_->asked[0].second, now);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(monitor_->asked[1].second) % 60, 0);
  EXPECT_LE(monitor_->asked[1].second, std::chrono::system_clock::now());
}

// Without an end the window ends at the current minute, also while the local
// clock repeats an hour. The zone is made for the moment of the test: summer
// time ended ten minutes ago, at about noon of today's UTC date.
TEST_F(NasStatusTools, QueryWindowEndsNowWhileTheClockRepeatsAnHour) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  const std::time_t t = system_clock::to_time_t(before);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Picks the offset that makes standard time noon-something on the same date as in UTC, well away
  // from midnight. At 15:20 UTC it is 12 - 15 = -3, and local standard time is 12:20.
  const int std_east = 12 - utc.tm_hour;  // whole hours east of UTC
  // A POSIX zone gives the moment of change in the clock valid before it. With 15:20 UTC the
  // change was at 15:10 UTC, which is 13:10 in summer time at two hours west. The clock then went
  // back to 12:10, so 12:20 is now being shown for the second time.
  std::time_t change = t - 600 + (std_east + 1) * 3600;  // in summer time's clock
  std::tm at{};
  gmtime_r(&change, &at);
  // POSIX signs count west of UTC; the day is zero-based and counts 29 February.
  const std::string tz = fmt::format("AAA{}BBB{},0/0,{}/{:02d}:{:02d}:{:02d}", -std_east, -(std_east + 1),
                                     at.tm_yday, at.tm_hour, at.tm_min, at.tm_sec);
  setenv("TZ", tz.c_str(), 1);
  tzset();
  std::tm local{};
  localtime_r(&t, &local);
  // Checks that the C library understood the zone as meant, with standard time in force at the
  // expected offset. The result is only stored here and asserted after UTC is back, because a
  // failing ASSERT would return with the made-up zone still set.
  const bool repeating = local.tm_isdst == 0 && local.tm_gmtoff == std_east * 3600;
  monitor_->asked.clear();
  for (const char* tool : {"query_load_avg", "query_top_processes"}) Call(tool);
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(repeating) << tz;
  ASSERT_EQ(monitor_->asked.size(), 2u);
  for (const auto& [span, end] : monitor_->asked) {
    // A local time shown twice can mean two moments an hour apart. If the tool went through local
    // time and picked the first one, the end would be about an hour too early and fall below this
    // bound.
    EXPECT_GE(end, floor<minutes>(before)) << tz;
    EXPECT_LE(end, system_clock::now());
  }
}

TEST_F(NasStatusTools, QueryTopProcessesAndMonitorFailures) {
  // Of the fake row the answer shows 12 as processor usage, 2048 as memory and 3 as input and
  // output; the values 100 and 4096 do not appear. The interval is 0 here.
  EXPECT_EQ(Call("query_top_processes", {{"end_time", "2025-08-20 10:00"}}),
            R"({"processes":[{"timestamp":"2025-08-20T10:00:00Z","pid":42,"command":"nginx \u003cworker\u003e",)"
            R"("cpu_usage_percentage":12,"memory_usage":2048,"io_usage_kbs":3,"bundlo_name":"web"}],"total":1,)"
            R"("interval":0})");
  monitor_->fail = true;
  EXPECT_EQ(Fails("query_load_avg"), kInternal);
  EXPECT_EQ(Fails("query_top_processes"), kInternal);

  // Without a monitor the two tools differ: the load query raises an error, while the process
  // query succeeds with a plain sentence instead of JSON. Call would report a result flagged as an
  // error, so this text has to be an ordinary answer.
  Build(nullptr);
  EXPECT_EQ(Fails("query_load_avg"), kInternal);
  EXPECT_EQ(Call("query_top_processes"), "System monitor is not available");
}

TEST_F(NasStatusTools, NasFailures) {
  struct Case {
    std::string name;
    json patch;           // merged into the fixture's area
    int fail_status = 0;  // the next calls fail with this status
    std::string tool;
    ordered_json args;
    std::string shown;  // exact, or a prefix when ending in "..."
  };
  // Cut off in the middle, so the reply has a good status and the expected type but cannot be
  // parsed. The same goes for the JSON one below.
  const json bad_xml = {{"status", 200}, {"content_type", "text/xml"}, {"body", "<VeltraDocRoot><authPassed>1"}};
  const json bad_json = {{"status", 200}, {"content_type", "application/json"}, {"body", "{\"data\": ["}};
  const json optel_dates = {{"start_date", "2025-08-14"}, {"end_date", "2025-08-16"}};
  // Entries under "raw" replace the reply for one path, and a query part in the key limits this to
  // one of several requests to that path. So a case can let the first storage reads succeed and
  // break a later one, and the text then names the step that failed: pools, volumes, raids or
  // disks. The other tools answer with one of the shared constants or a "BadRequest:" or
  // "NotFound:" text.
  const Case cases[] = {
      {"logs: NAS refuses", {}, 500, "list_logs", nullptr, kInvalid},
      {"logs: malformed JSON", {{"raw", {{"/brevik/v1/local/event/logs", bad_json}}}}, 0, "list_logs", nullptr,
       kCommunication},
      {"logs: wrong member kinds",
       {{"raw", {{"/brevik/v1/local/event/logs",
                  {{"content_type", "application/json"}, {"body", R"({"data":[{"id":"x"}]})"}}}}}},
       0, "list_logs", nullptr, kCommunication},
      {"logs: bad offset", {}, 0, "list_logs", {{"offset", -1}}, "BadRequest: offset must be a non-negative integer"},
      {"logs: bad limit", {}, 0, "list_logs", {{"limit", "0"}}, "BadRequest: limit must be a positive integer"},
      {"sysinfo: NAS refuses",
       {{"raw", {{"/cgi-bin/management/manaRequest.cgi?subfunc=sysinfo", {{"status", 500}, {"body", "boom"}}}}}},
       0, "get_system_info", nullptr, kCommunication},
      {"sysinfo: session refused", {{"raw", {{"/cgi-bin/management/manaRequest.cgi?subfunc=sysinfo",
                                              {{"content_type", "text/xml"},
                                               {"body", "<VeltraDocRoot><authPassed>0</authPassed></VeltraDocRoot>"}}}}}},
       0, "get_system_info", nullptr, kCommunication},
      {"sysinfo: malformed XML", {{"raw", {{"/cgi-bin/management/manaRequest.cgi?subfunc=sysinfo", bad_xml}}}}, 0,
       "get_system_info", nullptr, kCommunication},
      {"sysinfo: bad flag", {{"sysinfo", {{"root", {{"cpu", {{"is_hyper_threading", "maybe"}}}}}}}}, 0,
       "get_system_info", nullptr, kCommunication},
      {"storage: NAS refuses", {}, 500, "list_storages", nullptr, "plain: failed to list pools: failed to get pool list: ..."},
      {"storage: malformed XML", {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=encDiskList", bad_xml}}}}, 0,
       "list_storages", nullptr, "plain: failed to list disks: POST /cgi-bin/disk/disk_manage.cgi: ..."},
      {"storage: result not 0",
       {{"raw", {{"/cgi-bin/disk/disk_manage.cgi?store=encRaidList",
                  {{"content_type", "text/xml"}, {"body", "<VeltraDocRoot><result>-1</result></VeltraDocRoot>"}}}}}},
       0, "list_storages", nullptr,
       "plain: failed to list raids: failed to get raid list: <VeltraDocRoot><result>-1</result></VeltraDocRoot>"},
      {"storage: bad thin flag", {{"storage", {{"volume_details", {{{"vol_no", "1"}, {"thin_volume", "?"}}}}}}}, 0,
       "list_storages", nullptr, "plain: failed to list volumes: POST /cgi-bin/disk/disk_manage.cgi: cannot convert..."},
      // A percentage without a JSON form fails the call rather than showing null.
      {"storage: percent not a number",
       {{"storage", {{"volume_details", {{{"vol_no", "1"}, {"poolID", "1"}, {"used_percent", "NaN"}}}}}}}, 0,
       "list_storages", nullptr, "plain: cannot encode as JSON: NaN"},
      {"storage: percent infinite",
       {{"storage", {{"volume_details", {{{"vol_no", "1"}, {"poolID", "1"}, {"available_percent", "-inf"}}}}}}}, 0,
       "list_storages", nullptr, "plain: cannot encode as JSON: -Inf"},
      {"optel: not installed", {{"optel", nullptr}}, 0, "get_optel_logs", optel_dates,
       "NotFound: OPTEL system hasn't been installed. Please install OPTEL Varnex or OPTEL Tavrin first."},
      {"optel: NAS refuses", {}, 503, "get_optel_logs", optel_dates, kInvalid},
      {"optel: no prefix", {{"optel", {{"entry", {{"fw_web_ui_prefix", ""}}}}}}, 0, "get_optel_logs", optel_dates,
       kInvalid},
      {"optel: log file refused", {{"raw", {{"/optel/logs/logs/file", {{"status", 500}, {"body", "boom"}}}}}}, 0,
       "get_optel_logs", optel_dates, kInvalid},
      {"optel: malformed entry", {{"raw", {{"/optelentry", bad_json}}}}, 0, "get_optel_logs", optel_dates,
       kCommunication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    if (c.fail_status) {
      // Affects the next request only, and so the first one the tool sends. A status of 0 in the
      // table leaves the replies as the patched state has them.
      ASSERT_TRUE(nas_->FailNext(1, c.fail_status));
    }
    std::string shown = Fails(c.tool, c.args);
    // Such texts end in wording from deeper layers, for example that of a parser, so only the part
    // before the dots is compared.
    if (c.shown.size() > 3 && c.shown.substr(c.shown.size() - 3) == "...") {
      std::string prefix = c.shown.substr(0, c.shown.size() - 3);
      EXPECT_EQ(shown.substr(0, prefix.size()), prefix) << shown;
    } else {
      EXPECT_EQ(shown, c.shown);
    }
    // Takes back a failure that no request has used up, so that it cannot hit the next case.
    nas_->FailNext(0, 0);
  }
}

// The JSON endpoints' replies are read as JSON whatever content type they
// name.
TEST_F(NasStatusTools, JsonRepliesWhateverTheirContentType) {
  const json optel_dates = {{"start_date", "2025-08-14"}, {"end_date", "2025-08-16"}};
  const json area = fixture_["nasstatus"];
  // The body is sent as serialized text, so the NAS returns it under exactly the content type
  // given and the reader alone decides how to treat it.
  auto raw = [](const std::string& type, const json& body) {
    return json{{"status", 200}, {"content_type", type}, {"body", body.dump()}};
  };
  auto ha = NewHAStatusManager(provider_);
  for (const char* type : {"text/plain; charset=utf-8", "text/html", ""}) {
    SCOPED_TRACE(type);
    // The empty object keeps the fixture as it is, which also undoes the replaced replies of the
    // previous round. The answers read next are the reference for those with a changed content
    // type.
    Patch(json::object());
    const std::string logs = Call("list_logs");
    const std::string optel = Call("get_optel_logs", optel_dates);
    Patch({{"raw",
            {{"/brevik/v1/local/event/logs",
              raw(type, {{"data", area["event_logs"]}, {"total", area["event_logs"].size()}})},
             {"/optelentry", raw(type, area["optel"]["entry"])},
             {"/api/ha/v1", raw(type, {{"single", {{"is_cluster", true}}}})}}}});
    // The replaced replies carry the same data as the fixture, so the tool's answer must be
    // identical to the one taken before.
    EXPECT_EQ(Call("list_logs"), logs);
    EXPECT_EQ(Call("get_optel_logs", optel_dates), optel);
    // Starts as false, so the true expected below can only come from the reply.
    bool cluster = false;
    EXPECT_EQ(Shown([&] { cluster = rt::RunSync(ha->IsHA(ctx_)); }), "no error");
    EXPECT_TRUE(cluster);
  }
}

TEST_F(NasStatusTools, NoSessionOrNoNas) {
  // Assigning provider_ alone would change nothing for the manager already built; the Build call
  // that follows makes the tools use the new one.
  provider_ = std::make_shared<FixedProvider>(nas_->BaseURL(), "");
  Build(monitor_);
  EXPECT_EQ(Fails("list_logs"), kCommunication);
  EXPECT_EQ(Fails("get_system_info"), kCommunication);
  EXPECT_EQ(Fails("get_optel_logs"), kCommunication);
  // The storage tool puts the failed step in front of the cause, so its text differs from
  // kCommunication. The 33 characters compared end within the wording of the inner error.
  EXPECT_EQ(Fails("list_storages").substr(0, 33), "plain: failed to list pools: fail");

  // Nothing listens on port 1 of the loopback address.
  provider_ = std::make_shared<FixedProvider>("http://127.0.0.1:1", kSid);
  Build(monitor_);
  EXPECT_EQ(Fails("list_logs"), kCommunication);
  EXPECT_EQ(Fails("get_optel_logs"), kCommunication);
}

TEST_F(NasStatusTools, AvailableApps) {
  // Called on the manager directly, since this list is not among the registered tools.
  AvailableAppsResponse r = rt::RunSync(manager_->ListAvailableApps(ctx_));
  // Optional members are left out when they have no value: the first service has a URL but no
  // ports, the second has ports but neither "veltrakey" nor "url". Flags are written even when
  // false.
  EXPECT_EQ(encoding::MarshalJSON(ToJSON(r)),
            R"({"model":{"model_name":"FAKE-464","internal_model_name":"FK-X64","platform":"x86_64",)"
            R"("platform_ex":"x86","display_model_name":"FAKE 464","sas_model":false,"storage_v2":true,)"
            R"("encryptfs_supported":true,"is_zfs":false},"firmware":{"name":"HALOS","version":"5.2.0",)"
            R"("number":"2851","build":"20250101","patch":"1","build_time":"2025/01/01"},"services":[{"id":"scoutra",)"
            R"("veltrakey":"scoutra","url":"/scoutra/","removed":false,"enabled":true,"supported":true,)"
            R"("installed":true,"upgraded":false,"allowed":true,"icon_show_up":true},{"id":"optel","removed":false,)"
            R"("enabled":false,"port":8082,"port_enabled":true,"ssl_port":8443,"ssl_enabled":true,"supported":true,)"
            R"("installed":false,"upgraded":false,"allowed":true,"icon_show_up":false}]})");

  struct Case {
    std::string name;
    json patch;
    int fail_status;
    std::string shown;
  };
  // Each failure ends as kInvalid, also the malformed XML, which get_system_info reports as
  // kCommunication. An empty text for a flag is an error and is not taken as false.
  const Case cases[] = {
      {"NAS refuses", {}, 500, kInvalid},
      {"malformed XML",
       {{"raw", {{"/cgi-bin/sysinfoReq.cgi", {{"content_type", "text/xml"}, {"body", "<VeltraDocRoot>"}}}}}}, 0,
       kInvalid},
      {"empty installed flag", {{"apps", {{"services", {{{"id", "x"}, {"installed", ""}}}}}}}, 0, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    if (c.fail_status) {
      ASSERT_TRUE(nas_->FailNext(1, c.fail_status));
    }
    EXPECT_EQ(Shown([&] { rt::RunSync(manager_->ListAvailableApps(ctx_)); }), c.shown);
  }
}

TEST_F(NasStatusTools, HighAvailability) {
  auto ha = NewHAStatusManager(provider_);
  struct Case {
    std::string name;
    json patch;
    int fail_status;
    std::string want;  // "true", "false" or the raised text
  };
  // In the refused case the state says "is_cluster": true, so the false expected there can only
  // come from the failed request. A text such as "yes" is not accepted as a boolean and counts as
  // a failed reading, which again means a single node.
  const Case cases[] = {
      {"no HA API", {}, 0, "false"},
      {"single node", {{"ha", {{"single", {{"is_cluster", false}}}}}}, 0, "false"},
      {"cluster", {{"ha", {{"collection", "ha"}, {"error_code", 0}, {"single", {{"is_cluster", true}}}}}}, 0, "true"},
      // Any internal error of the status request is a single node.
      {"NAS refuses", {{"ha", {{"single", {{"is_cluster", true}}}}}}, 500, "false"},
      {"malformed JSON", {{"raw", {{"/api/ha/v1", {{"content_type", "application/json"}, {"body", "{"}}}}}}, 0,
       "false"},
      {"wrong kind", {{"raw", {{"/api/ha/v1", {{"content_type", "application/json"},
                                               {"body", R"({"single":{"is_cluster":"yes"}})"}}}}}},
       0, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Patch(c.patch);
    if (c.fail_status) {
      ASSERT_TRUE(nas_->FailNext(1, c.fail_status));
    }
    std::string got;
    // The lambda sets got only if nothing is raised. The comparison below therefore uses the text
    // of the error when there is one, so an exception cannot pass as "false".
    std::string shown = Shown([&] { got = rt::RunSync(ha->IsHA(ctx_)) ? "true" : "false"; });
    EXPECT_EQ(shown == "no error" ? got : shown, c.want);
  }
  // Leaves the NAS without an HA reply, whatever the last case had set. GetHAStatus raises an
  // error in the situation for which IsHA simply answers false.
  Patch({});
  EXPECT_EQ(Shown([&] { rt::RunSync(ha->GetHAStatus(ctx_)); }), kInvalid);  // the 404 itself is an error reply

  provider_ = std::make_shared<FixedProvider>("http://127.0.0.1:1", kSid);
  // Starts as true, so the false expected below has to be the answer of IsHA and not a leftover.
  bool cluster = true;
  EXPECT_EQ(Shown([&] { cluster = rt::RunSync(NewHAStatusManager(provider_)->IsHA(ctx_)); }), "no error")
      << "a NAS that cannot be reached";
  EXPECT_FALSE(cluster);
  // The same unreachable NAS is an error here. It is kCommunication because no reply came at all,
  // whereas the 404 above was a reply and gave kInvalid.
  EXPECT_EQ(Shown([&] { rt::RunSync(NewHAStatusManager(provider_)->GetHAStatus(ctx_)); }), kCommunication);
}

}  // namespace
}  // namespace nasstatus
