// Reading the NAS addresses that operators and the environment give us.
//
// The rules are those of the web's usual URL reader, lenient as that one is:
// "127.0.0.1" reads as a bare path and "localhost:8080" as scheme
// "localhost", while "127.0.0.1:8080" (a colon in a first segment that is no
// scheme) does not read at all. Callers rely on exactly that split.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sesslet {

struct URL {
  std::string scheme;    // lower case; "" when none
  std::string opaque;    // "mailto:x" style rest when the scheme is not followed by '/'
  std::string userinfo;  // before '@' in the authority, as written
  std::string host;      // host and port as written ("nas:8080", "[::1]:80")
  std::string path;      // as written (not unescaped)
  std::string raw_query; // after '?', without it
  std::string fragment;  // after '#', as written
  bool has_authority = false;

  // The port after the host ("" when none).
  std::string Port() const;
  // The host without port and brackets.
  std::string Hostname() const;
};

// nullopt (and *err set when given) when `raw` is no URL: a control
// character, a missing scheme before ':', a colon in the first segment of a
// scheme-less address, a bad port, an unclosed '[' or a bad percent escape.
std::optional<URL> ParseURL(std::string_view raw, std::string* err = nullptr);

// `raw` with any user information, query string and fragment removed, for
// log lines: those parts may carry session ids or passwords.
std::string RedactURL(std::string_view raw);

}  // namespace sesslet
