// The guard of the MCP routes against DNS rebinding: a web page that got a
// browser to send a request here (its host name made to resolve to this
// daemon) gives itself away by the request's Origin header.
//
// Rules, for a request that carries an Origin header (requests without one,
// which is every client that is not a browser, pass untouched):
//   - exactly one Origin field, of the form scheme "://" host [":" port]
//     (no user part, path, query or fragment), else refused; the opaque
//     origin "null" is refused;
//   - on a connection that arrived on a loopback address the origin's host
//     must be local: "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6
//     loopback [::1] (any scheme and port). A page of another name is
//     refused even when the Host header names it too, as it does in a
//     rebinding;
//   - on any other connection the origin's host[:port] must equal the
//     request's Host header, letter case aside (the scheme is not compared).
// A refusal is answered 403 before the credential check, and is not counted
// as an authentication failure.
#pragma once

#include "pkg/web/web.h"

#include <string_view>

namespace zuveve {

inline constexpr std::string_view kOriginRefusedBody = R"({"error":"origin not allowed"})";

// Whether an Origin value is acceptable for a request with this Host header
// on a connection to a loopback (or another) local address.
bool OriginAllowed(std::string_view origin, std::string_view host, bool loopbackListener);

// The middleware applying OriginAllowed to each request.
web::HandlerFunc OriginGuard();

}  // namespace zuveve
