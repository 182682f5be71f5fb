/*
 * Runs the internal gRPC service in process and checks it from the client's side, through
 * AppClient and through raw stubs. The suite prepares a temporary sysroot and log database, makes
 * a client, and only then starts the one server that the fixture's tests share. Logged events are
 * checked in two places: the rows in the database and the notifier runs recorded in a file under
 * the sysroot. The percentile test at the end needs no server.
 */
#include "service/tessel/endpoints/grpc/client.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/server.h"
#include "service/tessel/endpoints/grpc/tessel.grpc.pb.h"

#include "service/chronel/chronelger.h"
#include "service/chronel/manager.h"
#include "tests/support/chronel.h"
#include "service/tessel/models/adapters.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tesselgrpc {
namespace {

using chronel::testing::RawDB;
using chronel::testing::TempDir;

// Supplies the two things the server asks of its adapter: the listener and the permissions of a
// credential. Lookups go to an in-memory table instead of a user store.
class FakeAdapter final : public tesselmodels::TesselGrpcAdapter {
 public:
  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions out;
    auto it = creds.find(key);
    // A lookup with byName false also fails, so HasPermission succeeds here only because the
    // service passes true.
    if (!byName || it == creds.end()) {
      out.err = errors::New("record not found");
      return out;
    }
    out.user = "admin";
    out.permissions = it->second;
    return out;
  }

  // Made together with the adapter, so a client can hold it before any server exists. The same
  // listener takes the next server after a stop.
  std::shared_ptr<tesselmodels::GrpcListener> listener = std::make_shared<tesselmodels::GrpcListener>();
  std::map<std::string, std::map<std::string, bool>> creds = {
      {"client-admin-1700000000", {{"files", true}, {"nasstatus", true}}},
  };
};

// One store and one server for the executable, as in the daemon. The client
// is made before the server starts, as the MCP server object's is.
class GrpcTest : public ::testing::Test {
 protected:
  // The order matters: the sysroot and the database are in place before the server can log, and
  // the client makes its failing call before StartServer.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // TESSEL_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
    std::string script = std::string(std::getenv("TESSEL_SOURCE_DIR")) + "/tests/doubles/make-sysroot.sh";
    // The single quotes keep paths with spaces whole in the shell.
    ASSERT_EQ(std::system(("sh '" + script + "' '" + (*dir_ / "root") + "'").c_str()), 0);
    ::setenv("TESSEL_SYSROOT", (*dir_ / "root").c_str(), 1);
    ASSERT_TRUE(chronel::UseDatabaseForTest(*dir_ / "tessel-log.db"));
    adapter_ = new FakeAdapter();
    early_client_ = new AppClient(adapter_->listener);
    // Before the server runs, a call fails cleanly.
    ASSERT_NE(early_client_->AddLog({.severity = "info", .category = "mcp", .content = "too early"}), nullptr);
    StartServer(*adapter_);
  }
  static void TearDownTestSuite() {
    // Stopped first, because the service holds a reference to the adapter and its handlers must
    // have returned before the adapter is deleted.
    StopServer();
    delete early_client_;
    delete adapter_;
    delete dir_;
    ::unsetenv("TESSEL_SYSROOT");
  }

  // Drops the runs recorded by earlier tests, so NotifyRuns reports only the current one. The
  // result is ignored because the file may not exist yet.
  void SetUp() override { std::remove((*dir_ / "root/standin.log").c_str()); }

  // A raw stub on the current channel, for calls that AppClient does not offer; null when nothing
  // is served.
  static std::unique_ptr<meridia::AppService::Stub> Stub() {
    auto ch = adapter_->listener->Channel();
    return ch ? meridia::AppService::NewStub(ch) : nullptr;
  }

  // Rows with exactly this content, in insertion order. Tests index the columns by their place in
  // the SELECT: 1 is severity, 3 origin, 6 content and 7 log_type.
  static std::vector<std::vector<std::string>> Rows(const std::string& content) {
    RawDB raw(*dir_ / "tessel-log.db");
    return raw.Query(
        "SELECT created_at, severity, category, origin, user, user_origin, content, log_type FROM logs "
        "WHERE content = ? ORDER BY rowid",
        {content});
  }

  // Waits for pending notifications before reading the file, as they can finish after AddLog has
  // returned. Fields are split at \x1f and records end with \x1e and a newline, so notify, send,
  // -A, W782 comes back as send, -A, W782. A missing file gives no runs.
  static std::vector<std::vector<std::string>> NotifyRuns() {
    chronel::WaitNotifications();
    std::ifstream in(*dir_ / "root/standin.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::vector<std::string>> runs;
    std::string all = ss.str();
    // The step of 2 skips both terminator bytes; an unterminated tail is left out.
    for (size_t pos = 0, end; (end = all.find("\x1e\n", pos)) != std::string::npos; pos = end + 2) {
      std::vector<std::string> f;
      std::stringstream rec(all.substr(pos, end - pos));
      for (std::string part; std::getline(rec, part, '\x1f');) f.push_back(part);
      // Records of other commands are dropped, and so is the command name itself.
      if (!f.empty() && f[0] == "notify") runs.emplace_back(f.begin() + 1, f.end());
    }
    return runs;
  }

  // Static because GoogleTest makes a new fixture object for each test, while these last for the
  // suite.
  static TempDir* dir_;
  static FakeAdapter* adapter_;
  static AppClient* early_client_;
};
TempDir* GrpcTest::dir_ = nullptr;
FakeAdapter* GrpcTest::adapter_ = nullptr;
AppClient* GrpcTest::early_client_ = nullptr;

TEST_F(GrpcTest, AddLogStoresTheEventAndNotifies) {
  auto stub = Stub();
  ASSERT_NE(stub, nullptr);
  const std::string content = "IP 10.0.0.7 was add into blacklist due to multiple authentication failures";
  meridia::LogRequest req;
  req.set_severity("warn");
  req.set_category("security");
  req.set_user("system");
  req.set_user_origin("10.0.0.7");
  req.set_content(content);
  req.add_args("10.0.0.7");
  req.set_messageid(200);
  req.mutable_created_at()->set_seconds(1760671299);  // 2025-10-17 03:21:39 UTC
  req.mutable_created_at()->set_nanos(500000000);
  grpc::ClientContext ctx;
  meridia::Empty reply;
  grpc::Status st = stub->AddLog(&ctx, req, &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // The request's "warn" is stored as "warning" and its message id lands in log_type. The origin
  // "mcp" is set by the service, not by the request.
  EXPECT_EQ(Rows(content), (std::vector<std::vector<std::string>>{{"2025-10-17 03:21:39.5+00:00", "warning", "security",
                                                                   "mcp", "system", "10.0.0.7", content, "200"}}));
  auto runs = NotifyRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"send", "-A", "W782", "-C", "C002", "-p", "10.0.0.7", "-u", "system", "-M",
                                               "200", "-t", "3", "-l", "warn", "[%s] " + content, "Corvel", "10.0.0.7"}));
}

TEST_F(GrpcTest, AddLogSeveritiesAndTimes) {
  struct Case {
    std::string severity;
    std::string stored;
    int rows;  // an error also stores its notice
  };
  // The service compares severities exactly, so "warning" and "ERROR" both fall through to info.
  const Case cases[] = {{"warn", "warning", 1}, {"error", "error", 2}, {"info", "info", 1},
                        {"warning", "info", 1}, {"", "info", 1},       {"ERROR", "info", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    // The severity makes each content unique, so Rows finds one row per case. The closing percent
    // sign would show if the content were treated as a format string.
    std::string content = "tool call with severity [" + c.severity + "] 100%";
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(early_client_->AddLog({.severity = c.severity, .category = "mcp", .user = "admin", .content = content}),
              nullptr);
    auto rows = Rows(content);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], c.stored);
    EXPECT_EQ(rows[0][3], "mcp");
    EXPECT_EQ(rows[0][6], content) << "stored as sent";
    EXPECT_EQ(rows[0][7], "0");
    auto t = encoding::ParseDBTime(rows[0][0]);
    ASSERT_TRUE(t);
    EXPECT_GE(*t, before - std::chrono::seconds(1)) << "no created_at: the current time";
    EXPECT_LE(*t, std::chrono::system_clock::now() + std::chrono::seconds(1));
    RawDB raw(*dir_ / "tessel-log.db");
    // Only notices stored after this event count. The "info" case that follows "error" therefore
    // gets 0, as the earlier notice has a lower rowid.
    auto notices = raw.Query(
        "SELECT count(*) FROM logs WHERE content = 'error notify' AND rowid > (SELECT rowid FROM logs WHERE content = ?)",
        {content});
    EXPECT_EQ(notices[0][0], std::to_string(c.rows - 1));
  }
  EXPECT_TRUE(NotifyRuns().empty()) << "message id 0 sends nothing";
}

TEST_F(GrpcTest, HasPermission) {
  auto stub = Stub();
  ASSERT_NE(stub, nullptr);
  struct Case {
    std::string user_id, permission;
    bool ok;
    std::string message;
  };
  // A known credential without the permission and an unknown credential fail at different steps,
  // the first in the service and the second in the adapter.
  const Case cases[] = {
      {"client-admin-1700000000", "files", true, ""},
      {"client-admin-1700000000", "write", false, "no permission"},
      {"client-nobody-1", "files", false, "record not found"},
      {"", "files", false, "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_id + "/" + c.permission);
    meridia::PermissionRequest req;
    req.set_user_id(c.user_id);
    req.set_permission(c.permission);
    meridia::PermissionResponse resp;
    // Made anew for each case, because a ClientContext cannot be reused for another call.
    grpc::ClientContext ctx;
    grpc::Status st = stub->HasPermission(&ctx, req, &resp);
    EXPECT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(resp.has_permission());
    } else {
      // Both refusals share this code, so only the message tells them apart.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), c.message);
    }
  }
}

TEST_F(GrpcTest, GetApplicationsReturnsTheSampleTable) {
  auto stub = Stub();
  ASSERT_NE(stub, nullptr);
  meridia::ApplicationList list;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub->GetApplications(&ctx, meridia::Empty(), &list).ok());
  // Keyed by application name, so the order of applications does not matter, while the order of
  // tools within each one does.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;
  for (const auto& app : list.applications()) {
    for (const auto& t : app.tools()) got[app.name()].emplace_back(t.name(), t.description());
    EXPECT_EQ(app.statistics().latency_95(), 0);
    EXPECT_EQ(app.statistics().latency_50(), 0);
    EXPECT_EQ(app.statistics().error_count(), 0);
    EXPECT_EQ(app.statistics().total_count(), 0);
  }
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::pair<std::string, std::string>>>{
                     {"Mirrolo", {{"Sync", "Cloud folder sync"}}},
                     {"Shared Folder", {{"Backup", "Scheduled backup"}, {"Sync", "File synchronization"}}}}));
}

// The client made before the first start is used throughout. After the restart the listener gives
// it a different channel, which makes it replace its stub. The test leaves a server running for
// whichever test comes next.
TEST_F(GrpcTest, ClientFollowsTheServerThroughStopAndStart) {
  StopServer();
  EXPECT_FALSE(adapter_->listener->Serving());
  auto err = early_client_->AddLog({.severity = "info", .category = "mcp", .content = "while stopped"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "grpc server not started");
  StopServer();  // twice is harmless

  StartServer(*adapter_);
  ASSERT_EQ(early_client_->AddLog({.severity = "info", .category = "mcp", .content = "after restart"}), nullptr);
  EXPECT_EQ(Rows("after restart").size(), 1u);
  // An event that failed while the server was down is not queued and sent later.
  EXPECT_TRUE(Rows("while stopped").empty());
}

TEST(PercentilesTest, PicksTheIndexedElements) {
  struct Case {
    std::vector<int64_t> in;
    int64_t p95, p50;
  };
  // The index is the fraction times the count, rounded down, on the sorted values. For the 20
  // values, 0.95 gives index 19, which holds 20, and 0.5 gives index 10, which holds 11.
  const Case cases[] = {
      {{}, 0, 0},
      {{7}, 7, 7},
      {{5, 1}, 5, 5},            // floor(1.9)=1, floor(1.0)=1
      {{3, 1, 2}, 3, 2},         // floor(2.85)=2, floor(1.5)=1
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 20, 11},
  };
  for (const auto& c : cases) {
    auto p = ComputePercentiles(c.in);
    EXPECT_EQ(p.p95, c.p95);
    EXPECT_EQ(p.p50, c.p50);
  }
}

}  // namespace
}  // namespace tesselgrpc
