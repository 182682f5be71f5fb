/*
 * Decides whether a request may pass on the strength of its Origin header, and turns that decision
 * into a middleware. The middleware collects the Origin fields and derives from the connection's
 * local address which of two rules applies. The check cuts off the scheme, has the rest validated
 * as host and port, and compares it with the local names or with the Host header. A refusal
 * answers 403 and aborts the chain; otherwise the next handler runs.
 */
#include "service/zuveve/origin.h"

#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "service/zuveve/blacklimiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace zuveve {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty port fails too, so "host:" is malformed.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), encoding::IsAsciiDigit);
}

// The host of an authority "host[:port]" without brackets, or "" when the
// authority is malformed.
std::string HostOf(std::string_view authority) {
  if (authority.empty()) return "";
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "";
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return "";
    return std::string(authority.substr(1, close - 1));
  }
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(authority.substr(colon + 1))) return "";
    authority = authority.substr(0, colon);
  }
  // Unbracketed "::1" arrives here as ":", its ":1" cut off as a port, and is refused; IPv6 needs
  // brackets.
  if (authority.empty() || authority.find(':') != std::string_view::npos) return "";
  return std::string(authority);
}

bool IsLoopbackIP(const std::string& host) {
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool OriginAllowed(std::string_view origin, std::string_view host, bool loopbackListener) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;  // "null" included
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  std::string originHost = Lower(HostOf(authority));
  if (originHost.empty()) return false;
  if (loopbackListener) return originHost == "localhost" || IsLoopbackIP(originHost);
  // The port is part of the comparison and no default is filled in, so nas.example does not match
  // nas.example:8443.
  return !host.empty() && Lower(authority) == Lower(host);
}

web::HandlerFunc OriginGuard() {
  return [](web::Context& c) -> boost::asio::awaitable<void> {
    std::vector<std::string> origins = c.req().headers.Values("Origin");
    if (!origins.empty()) {
      bool loopback = IsLoopbackIP(ClientAddress(c.req().conn.local_addr));
      if (origins.size() != 1 || !OriginAllowed(origins[0], c.req().headers.Get("Host"), loopback)) {
        tlog::With("module", "zuveve")
            .With("address", ClientAddress(c.req().conn.remote_addr))
            .Warn("Request refused: its Origin is not allowed");
        c.String(403, std::string(kOriginRefusedBody), "application/json");
        c.Abort();
        co_return;
      }
    }
    co_await c.Next();
  };
}

}  // namespace zuveve
