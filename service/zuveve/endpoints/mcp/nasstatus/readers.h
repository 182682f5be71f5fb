// The NAS readers of the status provider, shared by the provider, the
// high-availability manager and the tests. Each raises MCP errors.
#pragma once

#include "service/zuveve/endpoints/mcp/nasstatus/nasstatus.h"
#include "service/zuveve/nasservice/request.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nasstatus::internal {

class Readers {
 public:
  explicit Readers(std::shared_ptr<nasservice::NasRequestProvider> provider) : provider_(std::move(provider)) {}

  // Coroutines; the arguments must outlive the call.
  boost::asio::awaitable<ListLogResponse> ListLogs(const mcperror::ContextPtr& ctx, int64_t offset, int64_t limit,
                                                   std::vector<std::string> severities, std::string text) const;
  boost::asio::awaitable<std::vector<Bundlo>> ListBUNDLOs(const mcperror::ContextPtr& ctx) const;
  boost::asio::awaitable<SystemInfoResponse> GetSystemInfo(const mcperror::ContextPtr& ctx) const;
  boost::asio::awaitable<OptelLogResponse> GetOptelLogs(const mcperror::ContextPtr& ctx, Time start, Time end) const;
  boost::asio::awaitable<AvailableAppsResponse> ListAvailableApps(const mcperror::ContextPtr& ctx) const;
  boost::asio::awaitable<HAStatusResponse> GetHAStatus(const mcperror::ContextPtr& ctx) const;

 private:
  // A request object for the calling user; raises ErrCommunication when no
  // session can be had.
  boost::asio::awaitable<nasservice::NasRequest> Request(const mcperror::ContextPtr& ctx) const;

  std::shared_ptr<nasservice::NasRequestProvider> provider_;
};

}  // namespace nasstatus::internal
