/*
 * Splits an address into scheme, user info, host with port, path, query and fragment, refusing
 * malformed text with a reason. ParseURL takes the parts off in a fixed order: fragment, scheme,
 * query, then the authority after "//", and what is left is the path. URL::Port and URL::Hostname
 * cut the stored host only when asked. RedactURL works on the raw text alone, so it also serves
 * addresses that ParseURL refused.
 */
#include "sesslet/url.h"

#include <cctype>

namespace sesslet {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' must start a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The test i + 2 >= size refuses a cut-off escape: in "a%2" i is 1, and 3 >= 3 holds.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns false so that a check can report and refuse in one statement; err may be null.
bool Fail(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return false;
}

// Characters a host may hold as written (besides letters and digits).
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(c) != std::string_view::npos;
}

bool ParseHost(std::string_view host, std::string* err) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside the brackets are no port: for "[::1]:8080" only ":8080" after the ']' is
    // tested.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(err, "missing ']' in host");
    if (!ValidOptionalPort(host.substr(close + 1))) return Fail(err, "invalid port after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail(err, "invalid port after host");
  }
  for (char c : host) {
    if (!HostChar(c)) return Fail(err, "invalid character in host name");
  }
  if (!ValidEscapes(host)) return Fail(err, "invalid URL escape in host");
  return true;
}

}  // namespace

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.rfind(']');
    // For "[::1]:8080" close is 4, and substr(1, 3) gives "::1" without brackets.
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::optional<URL> ParseURL(std::string_view raw, std::string* err) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Fail(err, "invalid control character in URL");
      return std::nullopt;
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, since a '?' or ':' after the '#' belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!ValidEscapes(u.fragment)) {
      Fail(err, "invalid URL escape in fragment");
      return std::nullopt;
    }
  }
  if (rest == "*") {
    u.path.assign(1, '*');  // not = "*": GCC 12 at -O3 warns of a bogus overlap (-Wrestrict)
    return u;
  }

  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        Fail(err, "missing protocol scheme");
        return std::nullopt;
      }
      // Lower case lets callers compare with "http" or "unix" whatever the spelling.
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A scheme without a slash after it, as in "mailto:x", ends here with no host or path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      Fail(err, "first path segment in URL cannot contain colon");
      return std::nullopt;
    }
  }

  bool triple = rest.substr(0, 3) == "///";
  if ((!u.scheme.empty() || !triple) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' divides, so an '@' inside the user info does not end up in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
      if (!ValidEscapes(u.userinfo)) {
        Fail(err, "invalid userinfo");
        return std::nullopt;
      }
    }
    if (!ParseHost(host, err)) return std::nullopt;
    u.host = std::string(host);
    u.has_authority = true;
  }
  if (!ValidEscapes(rest)) {
    Fail(err, "invalid URL escape in path");
    return std::nullopt;
  }
  u.path = std::string(rest);
  return u;
}

std::string RedactURL(std::string_view raw) {
  std::string_view s = raw.substr(0, raw.find_first_of("?#"));
  size_t start = s.find("://");
  if (start != std::string_view::npos) {
    size_t auth = start + 3;
    // Limits the search for '@' to the part before the first slash, since one in the path is no
    // user info.
    size_t end = s.find('/', auth);
    std::string_view authority = s.substr(auth, end == std::string_view::npos ? std::string_view::npos : end - auth);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      return std::string(s.substr(0, auth)) + std::string(s.substr(auth + at + 1));
    }
  }
  return std::string(s);
}

}  // namespace sesslet
