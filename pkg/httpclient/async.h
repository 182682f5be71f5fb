// Outgoing HTTP that holds no thread while it waits: the exchange runs on
// the shared io_context (libcurl's multi interface driven by Asio), and the
// awaiting coroutine resumes with the outcome.
//
// Connections are kept open and reused between requests to the same
// address (libcurl's connection cache of the one shared multi handle).
#pragma once

#include "pkg/httpclient/httpclient.h"

#include <boost/asio/awaitable.hpp>

namespace httpclient {

// Performs one exchange (not streamed). The request's time-outs apply as in
// Do. Cancelling the awaiting coroutine (its cancellation slot) ends the
// exchange at once with an error of kind kOther, "request cancelled".
boost::asio::awaitable<Result> DoAsync(Request req);

// Exchanges currently in flight (for tests and benchmarks).
size_t AsyncInFlight();

}  // namespace httpclient
