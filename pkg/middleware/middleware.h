// Global middleware of the management HTTP server: the access log, recovery
// of raised values, and CORS.
#pragma once

#include "pkg/web/web.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace middleware {

// Writes one access-log entry per request (tlog::Access) after the rest of
// the chain has run; every line of the text below is one entry:
//   [TESSEL]2025-10-17 03:21:39 | 200 |        1.52ms | GET      "/api/_/health"
// followed by the request's collected errors (c.Errors()), one per line.
// The client address is never logged.
web::HandlerFunc AccessLog();

// Turns a value raised by a later handler into the reply and stops the chain:
//   std::string / const char*  -> 417 {"error":{"code":500,"message":<text>}}
//   errors::HttpError          -> Status() {"error":{"code":Code(),"message":<message>}}
//   anything else              -> 500 {"message":"internal error"}, after a
//                                 diagnostic on standard output (the request
//                                 head without credential header values, the
//                                 value's text, a stack note, ESC[0m).
web::HandlerFunc Recovery();

// Adds the CORS headers; answers OPTIONS at once with 204 and no body.
web::HandlerFunc Cors();

// --- building blocks, exposed for tests

// Go-style duration text: "812ns", "812µs", "1.52ms", "2.5s", "1m5s",
// "1h0m0s"; durations above one minute are cut to whole seconds.
std::string FormatLatency(std::chrono::nanoseconds d);

// The access-log text of one request (without the final line break when
// there are no errors; see AccessLog). `local_time` is "YYYY-MM-DD hh:mm:ss".
std::string FormatAccessText(std::string_view local_time, int status, std::chrono::nanoseconds latency,
                             std::string_view method, std::string_view path_and_query,
                             const std::vector<std::string>& errors);

// The request in HTTP/1.x wire form without its body; the values of
// Authorization, Cookie, NAS_SID and NAS_PASSWORD are replaced by "*".
std::string DumpRequestHead(const web::Request& req);

}  // namespace middleware
