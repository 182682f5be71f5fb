// The readers of the status provider that call the NAS web interface or
// read the package file, and the high-availability test.
#include "pkg/encoding/encoding.h"
#include "pkg/nas/tools.h"
#include "pkg/nas/webif.h"
#include "pkg/runtime/runtime.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/errors.h"
#include "service/zuveve/endpoints/mcp/mcpmodels/nasrequest.h"
#include "service/zuveve/endpoints/mcp/nasstatus/internal.h"
#include "service/zuveve/endpoints/mcp/nasstatus/readers.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nasstatus::internal {

namespace {

constexpr const char* kManaPath = "/cgi-bin/management/manaRequest.cgi";
constexpr const char* kLogsPath = "/brevik/v1/local/event/logs";
constexpr const char* kOptelEntryPath = "/optelentry";
constexpr const char* kSysinfoReqPath = "/cgi-bin/sysinfoReq.cgi";
constexpr const char* kHAPath = "/api/ha/v1";

using mcpmodels::ErrBadRequest;
using mcpmodels::ErrCommunication;
using mcpmodels::ErrInternal;
using mcpmodels::ErrInvalidResponse;
using mcpmodels::ErrNotFound;
using nasservice::NasReply;

// Milliseconds since the Unix epoch, with anything finer cut off. For example, 2025-08-20 00:00:00
// UTC gives 1755648000000.
int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

boost::asio::awaitable<nasservice::NasRequest> Readers::Request(const mcperror::ContextPtr& ctx) const {
  co_return co_await mcpmodels::RequestFor(provider_, ctx);
}

boost::asio::awaitable<ListLogResponse> Readers::ListLogs(const mcperror::ContextPtr& ctx, int64_t offset,
                                                          int64_t limit, std::vector<std::string> severities,
                                                          std::string text) const {
  // Both checks come before a session is asked for, so a wrong argument costs no request.
  if (offset < 0) throw ErrBadRequest(ctx, "offset must be a non-negative integer");
  if (limit <= 0) throw ErrBadRequest(ctx, "limit must be a positive integer");
  encoding::KeyValues q = {{"legacy", "false"},
                           {"date_begin", "-0"},
                           {"date_end", "-0"},
                           {"offset", std::to_string(offset)},
                           {"limit", std::to_string(limit)}};
  // One bit for each severity, the same values that Severity() in records.cpp turns back into
  // names. For example, "Info " and "error" give 1 | 4 = 5. A repeated name changes nothing and an
  // unknown one is ignored.
  int mask = 0;
  for (const std::string& s : severities) {
    std::string v = nas::TrimSpace(s);
    // The cast to unsigned char is needed: std::tolower has no defined result for a negative char.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "info") mask |= 1;
    if (v == "warning") mask |= 2;
    if (v == "error") mask |= 4;
  }
  // With an empty list, or only unknown names, the mask is 0 and the request carries no severity
  // filter at all.
  if (mask > 0) q.emplace_back("level2s", std::to_string(mask));
  if (!text.empty()) q.emplace_back("message", "~" + text);

  nasservice::NasRequest r = co_await Request(ctx);
  // Collects the records while the reply is parsed and is read again by DecodeLogs, so it has to
  // outlive the await.
  LogEvents events;
  NasReply reply = co_await r.ReadJson().StreamArray(events.Stream()).Get(kLogsPath, q);
  // The status test goes before ok(): an error status is reported as an invalid response with its
  // detail, while the remaining failures become communication errors. The other readers keep the
  // same order.
  if (reply.kind == NasReply::kStatus) {
    throw ErrInvalidResponse(ctx, "error response when listing logs: " + reply.detail);
  }
  if (!reply.ok()) throw ErrCommunication(ctx, reply.error);
  // The events were read while the reply was parsed (on the worker pool
  // when it is long): what is left here is the reply's few other members.
  try {
    co_return DecodeLogs(reply.data, &events);
  } catch (const DecodeFailure& e) {
    throw ErrCommunication(ctx, std::string("error parsing logs response: ") + e.what());
  }
}

// Makes no NAS request: the package file is opened and parsed on the worker pool. The job brings
// its error back as text, and the MCP error is raised here, where ctx is at hand.
boost::asio::awaitable<std::vector<Bundlo>> Readers::ListBUNDLOs(const mcperror::ContextPtr& ctx) const {
  struct Read {
    std::vector<Bundlo> list;
    std::string error;  // an ErrInternal text
  };
  auto job = [] {
    Read r;
    std::string path = nas::SysPath("/etc/config/bundlo.conf");
    std::ifstream in(path);
    if (!in) {
      // errno has to be read right after the failed open, since another library call could change
      // it.
      r.error = fmt::format("error opening bundlo.conf: open {}: {}", path, std::strerror(errno));
      return r;
    }
    std::string read_error;
    r.list = ParseBundloConf(in, &read_error);
    if (!read_error.empty()) r.error = "error scanning bundlo.conf: " + read_error;
    return r;
  };
  Read r = co_await rt::OnWorker(job);
  // An error wins over the list, so a file that was read only in part never gives a partial
  // answer.
  if (!r.error.empty()) throw ErrInternal(ctx, r.error);
  // A member of a local is not moved by the return itself; without std::move the whole list would
  // be copied.
  co_return std::move(r.list);
}

// Joins two replies of unequal weight: the system information must arrive and be accepted, while
// the monitor figures may be missing.
boost::asio::awaitable<SystemInfoResponse> Readers::GetSystemInfo(const mcperror::ContextPtr& ctx) const {
  nasservice::NasRequest req = co_await Request(ctx);
  req.KeepXml();
  // The system information and the monitor figures are independent reads:
  // both are asked at once, so the tool waits for the slower one only.
  encoding::KeyValues form = {{"subfunc", "sysinfo"}, {"multi_cpu", "1"}};
  encoding::KeyValues mquery = {{"subfunc", "sysmonitor"},
                                {"sys_cpu_use_v2", "1"},
                                {"sys_gpu_use", "1"},
                                {"sys_memory_use", "1"},
                                {"_dc", "1749913615296"}};
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator waits for both and gives both replies. An exception from one side would cancel
  // the other, so an optional failure can be passed over only when it comes back inside mreply.
  auto [reply, mreply] = co_await (req.PostForm(kManaPath, std::move(form)) && req.Get(kManaPath, std::move(mquery)));
  if (reply.kind == NasReply::kStatus) throw ErrCommunication(ctx, "failed to get system info: " + reply.detail);
  if (!reply.ok()) throw ErrCommunication(ctx, reply.error);
  XmlReply sys;
  try {
    sys = ReadXml(reply);
  } catch (const DecodeFailure& e) {
    throw ErrCommunication(ctx, fmt::format("POST {}: {}", kManaPath, e.what()));
  }
  // A reply can arrive and parse well and still be a refusal, which is told only in its body. The
  // body is shortened before it goes into the error text.
  if (ChildText(sys.root, "authPassed") != "1") {
    throw ErrCommunication(ctx, "failed to get system info: " + nas::CutForLog(reply.body));
  }

  // The monitor figures are a bonus: any failure leaves them out.
  XmlReply mon;
  if (mreply.ok()) {
    try {
      mon = ReadXml(mreply);
      // A refused reply is put back to the empty state, so that nothing of it reaches
      // BuildSystemInfo.
      if (ChildText(mon.root, "authPassed") != "1") mon = XmlReply{};
    } catch (const DecodeFailure&) {
      mon = XmlReply{};
    }
  }
  try {
    // If the figures were left out, mon is a default XmlReply here. A DecodeFailure at this point
    // fails the whole tool, whichever tree it came from.
    co_return BuildSystemInfo(sys.root, mon.root);
  } catch (const DecodeFailure& e) {
    throw ErrCommunication(ctx, e.what());
  }
}

// Two requests in a row: the entry page names the product, the version and the path prefix, and
// the prefix leads to the log file. The time range is applied by the server; ParseOptelCSV drops
// no row by its time.
boost::asio::awaitable<OptelLogResponse> Readers::GetOptelLogs(const mcperror::ContextPtr& ctx, Time start,
                                                               Time end) const {
  nasservice::NasRequest first = co_await Request(ctx);
  NasReply entry = co_await first.ReadJson().Get(kOptelEntryPath);
  // Asked before the general status test, so that an absent entry page gives the advice to install
  // and not a plain status error.
  if (entry.not_found()) {
    throw ErrNotFound(ctx, "OPTEL system hasn't been installed. Please install OPTEL Varnex or OPTEL Tavrin first.");
  }
  if (entry.kind == NasReply::kStatus) {
    throw ErrInvalidResponse(ctx, "Failed to check OPTEL system status: " + entry.detail);
  }
  if (!entry.ok()) throw ErrCommunication(ctx, entry.error);
  std::string prefix, version, product;
  try {
    // A null reply passes as one without members: each text below is then empty, and the missing
    // prefix is what gets reported. A member that is absent or null is also read as empty, but one
    // of another kind, such as a number, is a decoding error.
    if (!entry.data.is_null() && !entry.data.is_object()) throw DecodeFailure("reply is not an object");
    auto text = [&](const char* key) -> std::string {
      if (!entry.data.is_object() || !entry.data.contains(key) || entry.data[key].is_null()) return "";
      if (!entry.data[key].is_string()) throw DecodeFailure(fmt::format("{} is not a text", key));
      return entry.data[key].get<std::string>();
    };
    prefix = text("fw_web_ui_prefix");
    version = text("fw_version");
    product = text("fw_product");
  } catch (const DecodeFailure& e) {
    throw ErrCommunication(ctx, fmt::format("GET {}: {}", kOptelEntryPath, e.what()));
  }
  // Only the prefix is required; an empty version or product goes into the answer as it is.
  if (prefix.empty()) throw ErrInvalidResponse(ctx, "Invalid OPTEL system response: missing web UI prefix");

  // A second request object, as the first was set to read JSON and this reply is CSV text taken
  // from its body.
  nasservice::NasRequest req = co_await Request(ctx);
  req.SetQueryParam("scauth_type", "0");
  // A zero time means no limit on that side, so its parameter is left out and not sent as 0.
  if (!encoding::IsZero(start)) req.SetQueryParam("start_time", std::to_string(UnixMillis(start)));
  if (!encoding::IsZero(end)) req.SetQueryParam("end_time", std::to_string(UnixMillis(end)));
  if (!req.SID().empty()) req.SetQueryParam("scauth_token", req.SID());
  // A prefix of abc gives /abc/logs/logs/file.
  NasReply logs = co_await req.Get("/" + prefix + "/logs/logs/file");
  if (logs.kind == NasReply::kStatus) throw ErrInvalidResponse(ctx, "Failed to retrieve OPTEL logs: " + logs.detail);
  if (!logs.ok()) throw ErrCommunication(ctx, logs.error);
  OptelLogResponse r = ParseOptelCSV(logs.body, start, end);
  // Filled in afterwards because the CSV text does not carry them; they come from the entry page.
  r.OptelVersion = version;
  r.OptelProduct = product;
  co_return r;
}

boost::asio::awaitable<AvailableAppsResponse> Readers::ListAvailableApps(const mcperror::ContextPtr& ctx) const {
  nasservice::NasRequest req = co_await Request(ctx);
  NasReply reply = co_await req.KeepXml().Get(kSysinfoReqPath);
  if (reply.kind == NasReply::kStatus) {
    throw ErrInvalidResponse(ctx, "error response when getting system info: " + reply.detail);
  }
  // Picked out before ok(), which would turn it into a communication error. Its text matches the
  // one in the catch below, so both stages of decoding look alike to the caller.
  if (reply.kind == NasReply::kDecode) {
    throw ErrInvalidResponse(ctx, fmt::format("error parsing system info XML: {}", reply.error->Message()));
  }
  if (!reply.ok()) throw ErrCommunication(ctx, reply.error);
  try {
    // The parsed document is a temporary that ends with this statement, so the result must not
    // keep any of its nodes.
    co_return ParseAvailableApps(ReadXml(reply).root);
  } catch (const DecodeFailure& e) {
    throw ErrInvalidResponse(ctx, fmt::format("error parsing system info XML: {}", e.what()));
  }
}

// Tells three failures apart: an error status, a reply that does not decode, and no usable reply.
// IsHA turns those that are McpInternalError into a plain false.
boost::asio::awaitable<HAStatusResponse> Readers::GetHAStatus(const mcperror::ContextPtr& ctx) const {
  nasservice::NasRequest req = co_await Request(ctx);
  NasReply reply = co_await req.ReadJson().Get(kHAPath);
  if (reply.kind == NasReply::kStatus) {
    throw ErrInvalidResponse(ctx, "error response when getting HA status: " + reply.detail);
  }
  if (reply.kind == NasReply::kDecode) {
    throw ErrInvalidResponse(ctx, fmt::format("error parsing HA status response: {}", reply.error->Message()));
  }
  if (!reply.ok()) throw ErrCommunication(ctx, reply.error);
  try {
    co_return DecodeHAStatus(reply.data);
  } catch (const DecodeFailure& e) {
    throw ErrInvalidResponse(ctx, fmt::format("error parsing HA status response: {}", e.what()));
  }
}

}  // namespace nasstatus::internal

namespace nasstatus {

namespace {

class HAStatusManagerImpl final : public HAStatusManager {
 public:
  explicit HAStatusManagerImpl(std::shared_ptr<nasservice::NasRequestProvider> provider) : readers_(std::move(provider)) {}

  boost::asio::awaitable<HAStatusResponse> GetHAStatus(const mcperror::ContextPtr& ctx) override {
    co_return co_await readers_.GetHAStatus(ctx);
  }

  // Reduces the full status to yes or no. Only McpInternalError is taken as no; an exception of
  // another type still reaches the caller.
  boost::asio::awaitable<bool> IsHA(const mcperror::ContextPtr& ctx) override {
    bool cluster = false;
    try {
      cluster = (co_await readers_.GetHAStatus(ctx)).Single.IsCluster;
    } catch (const mcperror::McpInternalError&) {
      // No high-availability API (an error status), no reply or no readable
      // one: a single node.
    }
    co_return cluster;
  }

 private:
  internal::Readers readers_;
};

}  // namespace

std::shared_ptr<HAStatusManager> NewHAStatusManager(std::shared_ptr<nasservice::NasRequestProvider> provider) {
  return std::make_shared<HAStatusManagerImpl>(std::move(provider));
}

}  // namespace nasstatus
