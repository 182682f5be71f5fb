// Test helpers of the MCP server object's tests: a scripted command and
// provider, a request context, and one in-process event log that the audit
// events reach through a real AddLog.
#pragma once

#include "service/chronel/manager.h"
#include "tests/support/chronel.h"
#include "service/tessel/endpoints/grpc/client.h"
#include "service/tessel/endpoints/grpc/listener.h"
#include "service/tessel/endpoints/grpc/server.h"
#include "service/tessel/models/adapters.h"
#include "service/zuveve/models/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuveve::testing {

using RunFunc = std::function<zuvevemodels::RunResult(const mcperror::ContextPtr&, const mcp::CallToolRequest&)>;

class FakeCommand final : public zuvevemodels::Command {
 public:
  FakeCommand(std::string name, std::vector<std::string> perms, bool admin, RunFunc run)
      : name_(std::move(name)), perms_(std::move(perms)), admin_(admin), run_(std::move(run)) {}
  std::string Name() const override { return name_; }
  std::vector<zuvevemodels::ToolOption> Options() const override {
    return {zuvevemodels::WithDescription("test tool " + name_),
            zuvevemodels::WithProperty("text", {{"type", "string"}})};
  }
  std::vector<tesselmodels::PermissionType> Permissions() const override { return perms_; }
  bool RequireAdmin() const override { return admin_; }
  boost::asio::awaitable<zuvevemodels::RunResult> Run(const mcperror::ContextPtr& ctx,
                                                      const mcp::CallToolRequest& req) override {
    co_return run_(ctx, req);
  }

 private:
  std::string name_;
  std::vector<std::string> perms_;
  bool admin_;
  RunFunc run_;
};

inline RunFunc Answer(std::string text) {
  return [text](const mcperror::ContextPtr&, const mcp::CallToolRequest&) {
    return zuvevemodels::RunResult{mcp::CallToolResult::Text(text), nullptr};
  };
}

class FakeProvider final : public zuvevemodels::McpEndpoint {
 public:
  explicit FakeProvider(std::vector<std::shared_ptr<zuvevemodels::Command>> cmds, errors::ErrorPtr err = nullptr)
      : cmds_(std::move(cmds)), err_(std::move(err)) {}
  std::string GetName() const override { return "McpProviderFake"; }
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    for (auto& c : cmds_) add(c);
    return err_;
  }

 private:
  std::vector<std::shared_ptr<zuvevemodels::Command>> cmds_;
  errors::ErrorPtr err_;
};

// The one event log and gRPC server of a test executable, as in the daemon.
class EventLog final : public tesselmodels::TesselGrpcAdapter {
 public:
  EventLog() {
    std::string script = std::string(std::getenv("TESSEL_SOURCE_DIR")) + "/tests/doubles/make-sysroot.sh";
    if (std::system(("sh '" + script + "' '" + (dir / "root") + "' >/dev/null").c_str()) != 0) {
      throw std::runtime_error("make-sysroot failed");
    }
    ::setenv("TESSEL_SYSROOT", (dir / "root").c_str(), 1);
    if (!chronel::UseDatabaseForTest(dir / "tessel-log.db")) throw std::runtime_error("event log already open");
    tesselgrpc::StartServer(*this);
    ::testing::UnitTest::GetInstance()->listeners().Append(start_ = new TestStart(*this));
  }
  ~EventLog() override {
    delete ::testing::UnitTest::GetInstance()->listeners().Release(start_);
    tesselgrpc::StopServer();
  }

  std::shared_ptr<tesselmodels::GrpcListener> GetGrpcListener() override { return listener; }
  tesselmodels::UserPermissions GetUserPermissions(const std::string&, bool) override {
    tesselmodels::UserPermissions out;
    out.err = errors::New("record not found");
    return out;
  }

  // Rows (severity, category, origin, user, user_origin, content, log_type)
  // whose content contains `part` (or equals it), oldest first. Only rows
  // stored since the running test began: the log lives as long as the
  // process, which may repeat or shuffle the tests.
  std::vector<std::vector<std::string>> Rows(const std::string& part, bool exact = false) {
    chronel::testing::RawDB raw(dir / "tessel-log.db");
    return raw.Query(std::string("SELECT severity, category, origin, user, user_origin, content, log_type FROM logs "
                                 "WHERE rowid > ") +
                         std::to_string(first_row_) + " AND " + (exact ? "content = ?" : "instr(content, ?) > 0") +
                         " ORDER BY rowid",
                     {part});
  }

  chronel::testing::TempDir dir;
  std::shared_ptr<tesselmodels::GrpcListener> listener = std::make_shared<tesselmodels::GrpcListener>();

 private:
  // Notes the last row stored before each test.
  class TestStart final : public ::testing::EmptyTestEventListener {
   public:
    explicit TestStart(EventLog& log) : log_(log) {}
    void OnTestStart(const ::testing::TestInfo&) override {
      const std::string db = log_.dir / "tessel-log.db";
      log_.first_row_ = 0;
      if (!std::filesystem::exists(db)) return;  // nothing stored yet
      try {
        chronel::testing::RawDB raw(db);
        auto rows = raw.Query("SELECT COALESCE(MAX(rowid), 0) FROM logs");
        if (!rows.empty() && !rows[0].empty()) log_.first_row_ = std::stoll(rows[0][0]);
      } catch (const std::exception&) {
        // No table yet: nothing stored.
      }
    }

   private:
    EventLog& log_;
  };

  TestStart* start_ = nullptr;  // owned by the listener list while appended
  long long first_row_ = 0;
};

}  // namespace zuveve::testing
