// What every provider does around a NAS call: take the calling user's
// request object, and keep the session id out of what it logs or reports.
#pragma once

#include "service/zuveve/mcperror/mcperror.h"
#include "service/zuveve/nasservice/nasservice.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mcpmodels {

// A request object bound to the session of the request context's user.
// When none can be had, raises ErrCommunication ("Failed to create
// authenticated request" in the log): the caller then sends nothing.
boost::asio::awaitable<nasservice::NasRequest> RequestFor(std::shared_ptr<nasservice::NasRequestProvider> provider,
                                                          mcperror::ContextPtr ctx);

// The request object of the request context's user, or nullopt (logged)
// when none can be had. A context without a user is a fault of the
// pipeline: no session is asked for an empty name.
boost::asio::awaitable<std::optional<nasservice::NasRequest>> SessionFor(
    std::shared_ptr<nasservice::NasRequestProvider> provider, mcperror::ContextPtr ctx);

// The error of an operation that got no request object: no MCP error, so a
// tool call answers with the pipeline's generic internal-error text (the
// NAS was never asked).
errors::ErrorPtr NoSessionError();

// Like RequestFor, but without a request object it raises a ToolFailure of
// NoSessionError().
boost::asio::awaitable<nasservice::NasRequest> RequestOrFailure(
    std::shared_ptr<nasservice::NasRequestProvider> provider, mcperror::ContextPtr ctx);

// A NAS reply text (a body, or a message taken from one) as a log line or
// an error detail may carry it: the session id of `r` blanked out, as it is
// and URL-encoded (a NAS that echoes its request would put it there), and
// the result cut to nas::kLogCutBytes.
std::string ReplyTextForLog(std::string_view text, const nasservice::NasRequest& r);

}  // namespace mcpmodels
