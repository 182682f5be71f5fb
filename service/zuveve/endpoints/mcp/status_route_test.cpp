// The seven NAS status tools as a client reaches them: over the /mcp route
// of the real MCP server object, through the daemon's credential check
// (the administrators-group answer comes from the fake NAS), the tool
// pipeline and the nasstatus provider, against the fake NAS loaded with
// nasstatus_fixture.json. The answers must be the same bytes that the
// provider's own tests expect of a direct call; only the system monitor is
// a stand-in, so that the load and process histories are fixed.
#include "pkg/errors/errors.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"
#include "service/zuveve/endpoints/mcp/providers.h"
#include "service/zuveve/endpoints/mcp/testing/providertest.h"
#include "service/zuveve/endpoints/mcp/testing/routetest.h"
#include "service/zuveve/systemmonitor/systemmonitor.h"
#include "tests/support/zuveve_util.h"
#include "tests/doubles/doubles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <map>

namespace zuveve {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using mcptest::CallTool;

constexpr const char* kAdminSecret = "S-admin-0123456789";
constexpr const char* kBobSecret = "S-bob-0123456789";
constexpr const char* kAdminSid = "5e55104a0d5e55104a0d0001";  // the fixture's session of admin
constexpr const char* kBobSid = "5e55104a0d5e55104a0d0002";

// ---- process-wide stand-ins: time zone, event log, fake NAS

testing::EventLog*& gLog = mcptest::RouteDoubles::log;
// A reference to the static pointer, not a copy of it: the pointer is null until
// RouteDoubles::SetUp assigns it, and a copy taken at static initialisation would stay null. The
// same holds for gLog.
doubles::FakeNasProcess*& gNas = mcptest::RouteDoubles::nas;

// Runs once before the first suite: the time zone, then the doubles, then the file and the state
// that the tools read. TearDown is inherited, so the doubles last until every suite is done.
class Env : public mcptest::RouteDoubles {
 public:
  void SetUp() override {
    // Every golden answer is in UTC.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ; setenv alone does not oblige functions such as
    // localtime_r to read it again.
    tzset();
    // Must come before gNas is used below. An ASSERT that fails in there returns only from the
    // base SetUp, so this function carries on and tests gNas itself before SetState.
    RouteDoubles::SetUp();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(std::string(std::getenv("TESSEL_SYSROOT")) + "/etc/config/bundlo.conf")
        << "[scoutra]\nName = scoutra\nDisplay_Name = Scoutra <search>\nVersion = 2.1.0\nAuthor = Tessel\n"
           "Date = 2025-06-01\nInstall_Path = /share/Apps/scoutra\nEnable = TRUE\nStatus = complete\n"
           "Build = 20250601\nFW_Ver_Min = 5.0.0\nVisible = 1\n\n[tessel]\nVersion = 1.0.0\nEnable = FALSE\n"
           "Dependency = scoutra\n";

    json state = mcptest::ReadJSON(NASSTATUS_FIXTURE);
    // Replaces the fixture's users. The names must match the user fields of the credentials and
    // the keys of the sessions map in StatusRouteOptions; the groups alone make admin an
    // administrator and bob not.
    state["users"] = json::array({json{{"name", "admin"}, {"password", "pw"}, {"groups", {"administrators"}}, {"uid", 0}},
                                  json{{"name", "bob"}, {"password", "pw"}, {"groups", {"everyone"}}, {"uid", 501}}});
    // Added beside the fixture's own sessions, so admin's entry stays.
    state["sessions"][kBobSid] = "bob";
    ASSERT_TRUE(gNas && gNas->SetState(state));
  }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS; the constant is there only to
// make the call happen. GoogleTest takes ownership of the Env and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Fixed history rows, the same the provider's own tests use.
class FakeMonitor final : public systemmonitor::SystemMonitor {
 public:
  // Ignores the duration and end time asked for, so the answer depends neither on them nor on the
  // clock. The rows run newest first, 10:00, 09:50 and 09:45, as LoadAvgGolden expects them; the
  // closing nullptr means no error.
  systemmonitor::LoadAvgRows QueryLoadAvg(systemmonitor::Duration, systemmonitor::Time) override {
    using std::chrono::minutes;
    auto t = std::chrono::system_clock::from_time_t(1755684000);  // 2025-08-20 10:00:00
    return {{{t, 0.5, 0.25, 0.125}, {t - minutes(10), 1, 1, 1}, {t - minutes(15), 2, 2, 2}}, nullptr};
  }
  systemmonitor::ProcessRows QueryTopProcesses(systemmonitor::Duration, systemmonitor::Time, int64_t) override {
    auto t = std::chrono::system_clock::from_time_t(1755684000);
    return {{{t, 42, "nginx <worker>", 100, 12, 2048, 4096, 3, "web"}}, nullptr};
  }
  errors::ErrorPtr Start() override { return nullptr; }
  errors::ErrorPtr Stop() override { return nullptr; }
};

// ---- the served object

// Two enabled credentials with the nasstatus permission; only admin's user
// is in the NAS's administrators group.
mcptest::RouteOptions StatusRouteOptions(const std::string& dir) {
  mcptest::RouteOptions o;
  // Both hold the same permission, so a difference between the two users' answers comes from the
  // group lookup and not from the credential.
  o.credentials = {{kAdminSecret, "admin", "Admin desk", {{"nasstatus", true}}},
                   {kBobSecret, "bob", "Bob laptop", {{"nasstatus", true}}}};
  // Dereferences gNas, as the listener line below does gLog, so this function may run only after
  // Env::SetUp has succeeded.
  o.nasBaseURL = gNas->BaseURL();
  o.sessions = {{"admin", kAdminSid}, {"bob", kBobSid}};
  // The daemon's provider for this table, over the object's own NAS
  // session service; only the monitor is fixed.
  o.providers = [](const ProviderDeps& deps) {
    return std::vector<mcpProvider>{
        {"nasstatus", zuvevemcp::NewNasStatusManager(deps.nasService, std::make_shared<FakeMonitor>())}};
  };
  // Served keeps its files in this directory, so it has to exist until the object has stopped.
  o.dir = dir;
  o.listener = gLog->listener;
  return o;
}

// One server serves the whole suite. Each CallTool or ToolNames opens an MCP session of its own,
// so no test relies on a session left by another.
class StatusRoute : public ::testing::Test {
 protected:
  // GoogleTest runs this after the SetUp of the global environments, which is why the doubles are
  // ready. The directory comes first because its path goes into the options.
  static void SetUpTestSuite() {
    dir_ = new chronel::testing::TempDir();
    served_ = new mcptest::Served(StatusRouteOptions(dir_->path()));
  }
  // The reverse of the creation order: deleting served_ stops the object and joins its thread, and
  // only then may its directory go. Env's TearDown comes later still, so the fake NAS is there
  // while the server shuts down.
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static uint16_t Port() { return served_->port(); }

  static chronel::testing::TempDir* dir_;
  static mcptest::Served* served_;
};
chronel::testing::TempDir* StatusRoute::dir_ = nullptr;
mcptest::Served* StatusRoute::served_ = nullptr;

// ---- the golden answers of the provider's own tests for this fixture

const std::string kListLogs =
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
    R"("application":"System","category":"Start","message":"System started","client_app":""}])";

// Answers the bundlo.conf that Env::SetUp writes. The tessel section has no Display_Name and shows
// an empty string for it, but its missing Author, Date and Build drop those fields altogether.
// Enable turns into a JSON boolean, while Visible stays the string "1".
const std::string kListBundlos =
    R"([{"name":"scoutra","display_name":"Scoutra \u003csearch\u003e","version":"2.1.0","author":"Tessel",)"
    R"("install_date":"2025-06-01","install_path":"/share/Apps/scoutra","enabled":true,"status":"complete",)"
    R"("build":"20250601","firmware_min":"5.0.0","visible":"1"},{"name":"tessel","display_name":"",)"
    R"("version":"1.0.0","enabled":false,"dependency":"scoutra"}])";

// The memory figures fit together: 3906 used and 4070 free make 7976 MB. Not every count is a sum,
// though: total_disks is 4 while disks and ssds list three entries. m2s and dns_servers are null
// and not []; the comparison is textual, so the two forms are not interchangeable.
const std::string kSystemInfo =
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

// The core count is not written into the text but asked of CPUCoreCount when the test runs, so the
// expectation is not tied to one machine. The total of 3 is the number of FakeMonitor's rows, and
// the interval of 5 is the argument the test passes.
std::string LoadAvgGolden() {
  return R"({"metrics":[{"timestamp":"2025-08-20T10:00:00Z","load_1min":0.5,"load_5min":0.25,)"
         R"("load_15min":0.125},{"timestamp":"2025-08-20T09:50:00Z","load_1min":1,"load_5min":1,"load_15min":1},)"
         R"({"timestamp":"2025-08-20T09:45:00Z","load_1min":2,"load_5min":2,"load_15min":2}],)"
         R"("total":3,"interval":5,"cpu_core_count":)" +
         std::to_string(nasstatus::internal::CPUCoreCount()) +
         R"(,"description":"Load average represents the average number of active processes waiting for CPU )"
         R"(time. To interpret it correctly, compare it to the number of CPU cores: * Idle: Load average is )"
         R"(less than 30% of total CPU cores * Normal: Load average is between 30% and 70% of total CPU cores )"
         R"(* Busy: Load average is above 70% of total CPU cores * Overloaded: Load average is above 100% of )"
         R"(total CPU cores"})";
}

// The interval is 0 here because the test passes none.
const std::string kTopProcesses =
    R"({"processes":[{"timestamp":"2025-08-20T10:00:00Z","pid":42,"command":"nginx \u003cworker\u003e",)"
    R"("cpu_usage_percentage":12,"memory_usage":2048,"io_usage_kbs":3,"bundlo_name":"web"}],"total":1,)"
    R"("interval":0})";

// The percentages are single-precision values printed as doubles: 45.67 becomes 45.66999816894531,
// so computing them in another type would change the text. DataVol1's capacity, 2147483648, is one
// more than a signed 32-bit integer holds. Pool 3 has an empty volumes list but no raid_info key
// at all.
const std::string kStorages =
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

// The counts by content, 2 and 1, add up to total_logs. The start and end times are those of the
// first and last log found, not the dates asked for, which run to 2025-08-16.
const std::string kOptelLogs =
    R"({"optel_version":"2.1.0","optel_product":"OPTEL Varnex","total_logs":3,)"
    R"("start_time":"2025-08-14 10:00:00","end_time":"2025-08-15 12:00:00",)"
    R"("content_counts":{"Motion detected":2,"Recording \u003cstopped\u003e":1},)"
    R"("message":"Found 3 log(s). The first log happens at 2025-08-14 10:00:00 and the last log at )"
    R"(2025-08-15 12:00:00"})";

// ---- tests

TEST_F(StatusRoute, EachToolAnswersItsGoldenTextToAnAdministrator) {
  struct Case {
    std::string tool;
    json args;
    std::string want;
  };
  // json::object() is written out because an empty {} would give a JSON null instead of an object
  // without arguments. A braced list of pairs with string keys becomes an object. duration_minutes
  // goes as the string "30" and interval as the number 5, so both forms of a numeric argument are
  // covered.
  const Case cases[] = {
      {"list_logs", json::object(), kListLogs},
      {"list_bundlos", json::object(), kListBundlos},
      {"get_system_info", json::object(), kSystemInfo},
      {"query_load_avg", {{"end_time", "2025-08-20 10:00"}, {"duration_minutes", "30"}, {"interval", 5}},
       LoadAvgGolden()},
      {"query_top_processes", {{"end_time", "2025-08-20 10:00"}}, kTopProcesses},
      {"list_storages", json::object(), kStorages},
      {"get_optel_logs", {{"start_date", "2025-08-14"}, {"end_date", "2025-08-16"}}, kOptelLogs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    json result = CallTool(Port(), kAdminSecret, c.tool, c.args);
    // A failed exchange comes back as null, its failure already recorded. This ASSERT ends the
    // whole test, so the tools further down the table are then not tried.
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    ASSERT_EQ(result["content"].size(), 1u) << result.dump();
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(result["content"][0]["text"].get<std::string>(), c.want);
  }
}

TEST_F(StatusRoute, ToolListShowsTheSevenToolsToAnAdministratorOnly) {
  const std::vector<std::string> seven = {"list_logs",           "list_bundlos",  "get_system_info", "query_load_avg",
                                          "query_top_processes", "list_storages", "get_optel_logs"};
  struct Case {
    std::string who;
    std::string secret;
    std::vector<std::string> want;
  };
  // bob expects an empty list: the tools are hidden from him, not merely refused when called.
  const Case cases[] = {{"administrator", kAdminSecret, seven}, {"not an administrator", kBobSecret, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // In name order.
    std::vector<std::string> want = c.want;
    // Only the expected names are sorted, as ToolNames keeps the server's order. The comparison
    // therefore also checks that the server lists by name, get_optel_logs first and
    // query_top_processes last.
    std::sort(want.begin(), want.end());
    // A broken exchange also yields an empty list, but it cannot pass for bob's: InSession has
    // then recorded a failure.
    EXPECT_EQ(mcptest::ToolNames(Port(), c.secret), want);
  }
}

TEST_F(StatusRoute, NonAdministratorIsRefusedAsAToolFailure) {
  // bob holds the nasstatus permission, but the NAS does not list him in
  // the administrators group.
  for (const std::string tool : {"list_logs", "get_system_info"}) {
    SCOPED_TRACE(tool);
    // Calls the tool by name although bob's tools/list does not show it, so the refusal at call
    // time is tested apart from the hiding.
    json result = CallTool(Port(), kBobSecret, tool, json::object());
    ASSERT_TRUE(result.is_object());
    // The refusal is an ordinary JSON-RPC result with isError set; a JSON-RPC error would have no
    // result and fail inside InSession. The default of false makes a missing flag fail too.
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    ASSERT_EQ(result["content"].size(), 1u) << result.dump();
    EXPECT_EQ(result["content"][0]["text"], "this tool is only available for admin group");
  }
}

}  // namespace
}  // namespace zuveve
