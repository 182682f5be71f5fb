// The status provider and its seven tools.
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"
#include "service/zuveve/endpoints/mcp/nasstatus/readers.h"

#include <fmt/format.h>

namespace nasstatus {

namespace {

using internal::NumberArg;
using internal::StringsArg;
using internal::TextArg;
using internal::WholeArg;
using mcpmodels::ErrBadRequest;
using mcpmodels::ErrInternal;
using nlohmann::ordered_json;
using zuvevemodels::JSONAnswer;
using zuvevemodels::RunResult;
using zuvevemodels::ToolOption;
using zuvevemodels::WithDescription;
using zuvevemodels::WithProperty;

// Shared by query_load_avg and query_top_processes, whose end_time both pass through QueryEnd. The
// layout named here has to stay in step with internal::kMinuteLayout, which does the parsing.
constexpr const char* kEndTimeDescription =
    "End time in YYYY-MM-DD hh:mm format, using the same time zone as the NAS. Defaults to the current time if not "
    "specified.";
// Sent with every load average answer next to cpu_core_count, because the bare figures mean
// nothing without the number of cores. For example, a load of 2 on 4 cores is 50% and reads as
// Normal, while 5 on 4 cores is 125% and reads as Overloaded.
constexpr const char* kLoadAvgDescription =
    "Load average represents the average number of active processes waiting for CPU time. To interpret it "
    "correctly, compare it to the number of CPU cores: * Idle: Load average is less than 30% of total CPU cores * "
    "Normal: Load average is between 30% and 70% of total CPU cores * Busy: Load average is above 70% of total CPU "
    "cores * Overloaded: Load average is above 100% of total CPU cores";


// Every tool of the provider: permission nasstatus, administrators only.
class statusCommand : public zuvevemodels::Command {
 public:
  std::vector<tesselmodels::PermissionType> Permissions() const override { return {"nasstatus"}; }
  bool RequireAdmin() const override { return true; }
};

// Turns the call's arguments into one ListLogs query and answers with a plain array of the
// records. The totals and the counts by severity that come back in ListLogResponse are not passed
// on. The shared pointer keeps the manager alive for as long as the tool is.
class listLogsCommand final : public statusCommand {
 public:
  explicit listLogsCommand(std::shared_ptr<NasStatusManager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "list_logs"; }
  std::vector<ToolOption> Options() const override {
    // The defaults given here only tell the client what to expect. Run applies its own through
    // value_or, so a changed default has to be changed in both places.
    return {
        WithDescription("List NAS system logs. Change limit and offset to get different log entries."),
        WithProperty("offset", {{"type", "number"}, {"description", "First log entry to display"}, {"default", 0}}),
        WithProperty("limit",
                     {{"type", "number"}, {"description", "Number of log entries to display"}, {"default", 500}}),
        WithProperty("severities",
                     {{"type", "array"},
                      {"description", "Filter logs by severities"},
                      {"items",
                       {{"type", "string"},
                        {"description", "Severity level"},
                        {"enum", ordered_json::array({"info", "warning", "error"})}}},
                      {"default", ordered_json::array({"info", "warning", "error"})}}),
        WithProperty("query_text", {{"type", "string"}, {"description", "Filter logs by message content"}}),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    // No range check here: Readers::ListLogs refuses a negative offset and a limit of zero or
    // less.
    int64_t offset = WholeArg(a, "offset").value_or(0);
    int64_t limit = WholeArg(a, "limit").value_or(500);
    // All three names together give the reader a mask of 1 + 2 + 4 = 7.
    std::vector<std::string> severities =
        StringsArg(a, "severities").value_or(std::vector<std::string>{"info", "warning", "error"});
    std::string text = TextArg(a, "query_text").value_or("");
    ListLogResponse r = co_await m_->ListLogs(ctx, offset, limit, severities, text);
    // Taken before the lambda below runs, since that moves the records out of r.
    const bool large = r.Data.size() >= zuvevemodels::kLargeAnswerItems;
    // Refers to r in this coroutine's frame, which stays in place while the await below is
    // suspended. It empties r, so it can run only once.
    auto answer = [&r] {
      // Owned by the lambda, so that the swap below really gives the memory back; clear() would
      // keep the vector's capacity.
      ListLogResponse logs = std::move(r);
      ordered_json out = ordered_json::array();
      for (const Log& l : logs.Data) out.push_back(ToJSON(l));
      // The records are in the tree now: freed before its text is written.
      std::vector<Log>().swap(logs.Data);
      return JSONAnswer(out);
    };
    co_return co_await rt::OnWorkerWhen(large, answer);
  }

 private:
  std::shared_ptr<NasStatusManager> m_;
};

// Takes no arguments. The file is read on the worker pool by Readers::ListBUNDLOs; the JSON is
// built here after that await.
class listBUNDLOsCommand final : public statusCommand {
 public:
  explicit listBUNDLOsCommand(std::shared_ptr<NasStatusManager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "list_bundlos"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription("List installed BUNDLOs (Apps) on the NAS by reading the bundlo.conf file.")};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) override {
    std::vector<Bundlo> list = co_await m_->ListBUNDLOs(ctx);
    // An explicit array: a default ordered_json is null, so a NAS without packages would answer
    // null instead of [].
    ordered_json out = ordered_json::array();
    for (const Bundlo& b : list) out.push_back(ToJSON(b));
    co_return JSONAnswer(out);
  }

 private:
  std::shared_ptr<NasStatusManager> m_;
};

// Takes no arguments. What the reader throws leaves Run unchanged, but missing monitor figures are
// no error: Readers::GetSystemInfo goes on without them.
class getSystemInfoCommand final : public statusCommand {
 public:
  explicit getSystemInfoCommand(std::shared_ptr<NasStatusManager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "get_system_info"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription(
        "Get comprehensive NAS system information including CPU, memory, storage, network, and hardware status.")};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) override {
    SystemInfoResponse info = co_await m_->GetSystemInfo(ctx);
    co_return JSONAnswer(ToJSON(info));
  }

 private:
  std::shared_ptr<NasStatusManager> m_;
};

// The end of a query window: the given local minute when it lies in the
// past, else now.
Time QueryEnd(const mcperror::ContextPtr& ctx, const mcp::Json& args) {
  // Read once, so that the default and the comparison at the end use the same instant.
  Time now = std::chrono::system_clock::now();
  std::string text = TextArg(args, "end_time").value_or("");
  // The current minute as it stands: read back from its local clock text it
  // may come out an hour early while the clock repeats an hour at the end of
  // daylight saving time.
  if (text.empty()) return std::chrono::floor<std::chrono::minutes>(now);
  // Read as the NAS's local time, as the tool's description promises.
  internal::ParsedTime parsed = internal::ParseLocal(internal::kMinuteLayout, text);
  if (!parsed.error.empty()) throw ErrBadRequest(ctx, "Invalid end_time format: %s", text);
  // A future end is cut to now, seconds included. At 10:30:45 an end_time of 23:00 today gives
  // 10:30:45, while no end_time at all gives 10:30:00.
  return parsed.time < now ? parsed.time : now;
}

// The length of the window in minutes, which may be a fraction: 0.5 passes here and is made whole
// later by internal::WholeMinutes. There is no upper limit.
double Duration(const mcperror::ContextPtr& ctx, const mcp::Json& args, double def) {
  double d = NumberArg(args, "duration_minutes").value_or(def);
  // Written as a negation so that NaN is refused too; a test for d <= 0 would let it through.
  if (!(d > 0)) throw ErrBadRequest(ctx, "Duration must be a positive number");
  return d;
}

// Works on the system monitor directly and not through the manager. The query runs on the worker
// pool and hands back either an error or the finished answer.
class queryLoadAvgCommand final : public statusCommand {
 public:
  explicit queryLoadAvgCommand(std::shared_ptr<systemmonitor::SystemMonitor> mon) : mon_(std::move(mon)) {}
  std::string Name() const override { return "query_load_avg"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Retrieve load average data for a specified time period"),
        WithProperty("duration_minutes",
                     {{"type", "number"}, {"description", "Duration in minutes to look back"}, {"default", 360}}),
        WithProperty("end_time", {{"type", "string"}, {"description", kEndTimeDescription}}),
        WithProperty("interval",
                     {{"type", "number"},
                      {"description", "Sampling interval in minutes (e.g., 15 means one data point every 15 minutes)"},
                      {"default", 15}}),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    // Has to come first: the raw pointer is handed to QueryLoadAvg below.
    if (!mon_) throw ErrInternal(ctx, "System monitor is not available");
    const auto& a = req.arguments;
    // Arguments are checked in the order duration, end, interval, so a call with several wrong
    // ones is told of the first. The defaults look back 360 minutes with a point every 15, which
    // is 24 intervals.
    double duration = Duration(ctx, a, 360);
    Time end = QueryEnd(ctx, a);
    int64_t interval = WholeArg(a, "interval").value_or(15);
    if (interval <= 0) throw ErrBadRequest(ctx, "Interval must be a positive integer");
    // The answer is written out on the pool too: a month of samples a
    // minute apart is megabytes of text.
    auto query = [&]() -> std::pair<errors::ErrorPtr, RunResult> {
      systemmonitor::LoadAvgAnswer ans =
          systemmonitor::QueryLoadAvg(internal::WholeMinutes(duration), end, interval, mon_.get());
      // Handed back as a value and not thrown: it becomes an MCP error only after the await, where
      // ctx is used.
      if (ans.err) return {ans.err, {}};
      ordered_json out = systemmonitor::ToJSON(ans.response);
      // Both members follow those of the query's own response, because ordered_json keeps the
      // order of insertion.
      out["cpu_core_count"] = internal::CPUCoreCount();
      out["description"] = kLoadAvgDescription;
      return {nullptr, JSONAnswer(out)};
    };
    // The lambda holds references to duration, end and interval; they live in this coroutine's
    // frame until the worker is done.
    auto [err, answer] = co_await rt::OnWorker(query);
    if (err) throw ErrInternal(ctx, "Failed to query load average: %v", err);
    // The move is needed: answer is a structured binding, which a return does not move by itself,
    // and the text can be megabytes long.
    co_return std::move(answer);
  }

 private:
  std::shared_ptr<systemmonitor::SystemMonitor> mon_;
};

// Same window rules as query_load_avg, but the default looks back a single minute and there is no
// sampling interval.
class queryTopProcessesCommand final : public statusCommand {
 public:
  explicit queryTopProcessesCommand(std::shared_ptr<systemmonitor::SystemMonitor> mon) : mon_(std::move(mon)) {}
  std::string Name() const override { return "query_top_processes"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Retrieve top processes data for a specified time period"),
        WithProperty("duration_minutes",
                     {{"type", "number"}, {"description", "Duration in minutes to look back"}, {"default", 1}}),
        WithProperty("end_time", {{"type", "string"}, {"description", kEndTimeDescription}}),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    // An ordinary text answer here, where query_load_avg raises an internal error for the same
    // condition. Clients see a successful call.
    if (!mon_) co_return zuvevemodels::TextAnswer("System monitor is not available");
    const auto& a = req.arguments;
    double duration = Duration(ctx, a, 1);
    Time end = QueryEnd(ctx, a);
    // Only the query goes to the pool. Unlike the load average tool, this one builds its JSON
    // after the await.
    auto query = [&] { return systemmonitor::QueryTopProcesses(internal::WholeMinutes(duration), end, mon_.get()); };
    systemmonitor::TopProcessesAnswer ans = co_await rt::OnWorker(query);
    if (ans.err) throw ErrInternal(ctx, "Failed to query top processes: %v", ans.err);
    co_return JSONAnswer(systemmonitor::ToJSON(ans.response));
  }

 private:
  std::shared_ptr<systemmonitor::SystemMonitor> mon_;
};

// Stands on a StorageManager and not on NasStatusManager, so it can be made alone through
// internal::NewListStoragesCommand.
class listStoragesCommand final : public statusCommand {
 public:
  explicit listStoragesCommand(std::shared_ptr<StorageManager> s) : s_(std::move(s)) {}
  std::string Name() const override { return "list_storages"; }
  std::vector<ToolOption> Options() const override {
    return {WithDescription(
        "List all storage pools with their volumes, RAID configurations, and disk information in a hierarchical "
        "structure")};
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest&) override {
    auto [r, err] = co_await s_->ListStorages(ctx);
    // Both failures go out through internal::ToolFailure, not through the ErrInternal that the
    // query tools use.
    if (err) throw internal::ToolFailure(err);
    // Tested before ToJSON, so a hierarchy that reports an encode error ends the call with that
    // error and no answer text is made.
    if (errors::ErrorPtr enc = internal::HierarchyEncodeError(r)) throw internal::ToolFailure(enc);
    co_return JSONAnswer(ToJSON(r));
  }

 private:
  std::shared_ptr<StorageManager> s_;
};

// Turns up to two calendar dates into a pair of instants for GetOptelLogs. Both days are
// inclusive: the start is the parsed date itself and the end is moved to the end of its day, so
// 2025-08-20 given for both covers that one day.
class getOptelLogsCommand final : public statusCommand {
 public:
  explicit getOptelLogsCommand(std::shared_ptr<NasStatusManager> m) : m_(std::move(m)) {}
  std::string Name() const override { return "get_optel_logs"; }
  std::vector<ToolOption> Options() const override {
    return {
        WithDescription("Retrieve OPTEL system logs summary. Automatically detects OPTEL Varnex/Tavrin installation "
                        "and provides log content analysis with counts and time ranges. Date format: YYYY-MM-DD "
                        "(e.g., 2025-08-20). All dates are interpreted in the NAS local timezone. If no dates "
                        "specified, defaults to last 7 days."),
        WithProperty("start_date",
                     {{"type", "string"},
                      {"description",
                       "Filter logs from this date onwards (inclusive, format: YYYY-MM-DD). Date is interpreted in "
                       "NAS local timezone. Defaults to 7 days ago if not specified."}}),
        WithProperty("end_date",
                     {{"type", "string"},
                      {"description",
                       "Filter logs up to this date (inclusive, format: YYYY-MM-DD). Date is interpreted in NAS "
                       "local timezone. Defaults to current time if not specified."}}),
    };
  }
  boost::asio::awaitable<RunResult> Run(const mcperror::ContextPtr& ctx, const mcp::CallToolRequest& req) override {
    const auto& a = req.arguments;
    std::string start_date = TextArg(a, "start_date").value_or("");
    std::string end_date = TextArg(a, "end_date").value_or("");
    // Stands only when no end_date is given. An end_date of today replaces it with the end of
    // today, which is not cut back to now as QueryEnd would do.
    Time end = std::chrono::system_clock::now();
    if (!end_date.empty()) {
      internal::ParsedTime p = internal::ParseLocal(internal::kDateLayout, end_date);
      if (!p.error.empty()) throw ErrBadRequest(ctx, "invalid end_date format, expected YYYY-MM-DD: " + p.error);
      end = internal::LocalEndOfDay(p.time);
    }
    Time start;
    if (!start_date.empty()) {
      internal::ParsedTime p = internal::ParseLocal(internal::kDateLayout, start_date);
      if (!p.error.empty()) throw ErrBadRequest(ctx, "invalid start_date format, expected YYYY-MM-DD: " + p.error);
      start = p.time;
    } else {
      // Counted back from end and not from now: an end_date of 2025-08-20 alone gives a start on
      // 2025-08-13. Counting in local days is meant to follow the calendar, not blocks of 24
      // hours.
      start = internal::AddLocalDays(end, -7);
    }
    // Equal times pass. A start_date in the future without an end_date is refused here too, since
    // end is then now.
    if (start > end) throw ErrBadRequest(ctx, "start_date cannot be after end_date");
    OptelLogResponse logs = co_await m_->GetOptelLogs(ctx, start, end);
    co_return JSONAnswer(ToJSON(logs));
  }

 private:
  std::shared_ptr<NasStatusManager> m_;
};

// Passes each read on to Readers and builds the tools in Register. It has to be owned by a
// shared_ptr, as NewNasStatusManager arranges: otherwise shared_from_this throws
// std::bad_weak_ptr.
class NasStatusManagerImpl final : public NasStatusManager, public std::enable_shared_from_this<NasStatusManagerImpl> {
 public:
  NasStatusManagerImpl(std::shared_ptr<nasservice::NasRequestProvider> provider,
                   std::shared_ptr<systemmonitor::SystemMonitor> monitor, StorageProviderFunc storage_provider)
      : readers_(std::move(provider)), monitor_(std::move(monitor)), storage_provider_(std::move(storage_provider)) {}

  std::string GetName() const override { return "McpProviderNasStatusManager"; }
  boost::asio::awaitable<OptelLogResponse> GetOptelLogs(const mcperror::ContextPtr& ctx, Time start,
                                                         Time end) override {
    co_return co_await readers_.GetOptelLogs(ctx, start, end);
  }
  boost::asio::awaitable<SystemInfoResponse> GetSystemInfo(const mcperror::ContextPtr& ctx) override {
    co_return co_await readers_.GetSystemInfo(ctx);
  }
  boost::asio::awaitable<AvailableAppsResponse> ListAvailableApps(const mcperror::ContextPtr& ctx) override {
    co_return co_await readers_.ListAvailableApps(ctx);
  }
  // The severities and the text come by value, so they live in this coroutine's frame until they
  // are moved on. The context is a reference that the caller must keep alive until the await is
  // over.
  boost::asio::awaitable<ListLogResponse> ListLogs(const mcperror::ContextPtr& ctx, int64_t offset, int64_t limit,
                                                   std::vector<std::string> severities, std::string text) override {
    co_return co_await readers_.ListLogs(ctx, offset, limit, std::move(severities), std::move(text));
  }
  boost::asio::awaitable<std::vector<Bundlo>> ListBUNDLOs(const mcperror::ContextPtr& ctx) override {
    co_return co_await readers_.ListBUNDLOs(ctx);
  }

  // Adds the seven tools and reports no error of its own. Four of them hold the manager itself, so
  // it lives at least as long as they do; the manager keeps no pointer back to them, so no cycle
  // arises.
  errors::ErrorPtr Register(const zuvevemodels::AddTool& add) override {
    auto self = shared_from_this();
    // Resolved at registration and not in the constructor. Without a function the common NAS
    // service is used, so the storage tool may work with a different provider from the one the
    // readers hold.
    std::shared_ptr<nasservice::NasRequestProvider> storage_provider =
        storage_provider_ ? storage_provider_() : nasservice::GetNASService();
    add(std::make_shared<listLogsCommand>(self));
    add(std::make_shared<listBUNDLOsCommand>(self));
    add(std::make_shared<getSystemInfoCommand>(self));
    // The monitor may be null: both query tools are registered all the same and test the pointer
    // on each call.
    add(std::make_shared<queryLoadAvgCommand>(monitor_));
    add(std::make_shared<queryTopProcessesCommand>(monitor_));
    add(std::make_shared<listStoragesCommand>(NewStorageManager(storage_provider)));
    add(std::make_shared<getOptelLogsCommand>(self));
    return nullptr;
  }

 private:
  internal::Readers readers_;
  std::shared_ptr<systemmonitor::SystemMonitor> monitor_;
  StorageProviderFunc storage_provider_;
};

}  // namespace

namespace internal {
// The way to the command class for code outside this file, since the class itself sits in an
// unnamed namespace.
std::shared_ptr<zuvevemodels::Command> NewListStoragesCommand(std::shared_ptr<StorageManager> storage) {
  return std::make_shared<listStoragesCommand>(std::move(storage));
}
}  // namespace internal

std::shared_ptr<NasStatusManager> NewNasStatusManager(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                      std::shared_ptr<systemmonitor::SystemMonitor> monitor,
                                                      StorageProviderFunc storage_provider) {
  return std::make_shared<NasStatusManagerImpl>(std::move(provider), std::move(monitor), std::move(storage_provider));
}

}  // namespace nasstatus
