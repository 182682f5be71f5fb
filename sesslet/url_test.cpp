#include "sesslet/url.h"

#include <gtest/gtest.h>

namespace sesslet {
namespace {

TEST(ParseURLTest, Table) {
  struct Case {
    const char* raw;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://nas:8080/x?y=1", true, "http", "nas:8080", "8080", "/x"},
      {"HTTPS://Nas.local", true, "https", "Nas.local", "", ""},
      {"https://[::1]:443/", true, "https", "[::1]:443", "443", "/"},
      {"http://u:p@nas:80", true, "http", "nas:80", "80", ""},
      {"unix:///var/run/web.sock", true, "unix", "", "", "/var/run/web.sock"},
      // A bare address reads as a path, so callers take it as the host.
      {"127.0.0.1", true, "", "", "", "127.0.0.1"},
      {"nas.local/x", true, "", "", "", "nas.local/x"},
      // "localhost:8080" reads as scheme "localhost" with an opaque rest.
      {"localhost:8080", true, "localhost", "", "", ""},
      {"", true, "", "", "", ""},
      {"127.0.0.1:8080", false, "", "", "", ""},
      {":8080", false, "", "", "", ""},
      {"http://nas:port/", false, "", "", "", ""},
      {"http://[::1/", false, "", "", "", ""},
      {"http://nas/%zz", false, "", "", "", ""},
      {"http://nas\n/", false, "", "", "", ""},
      {"http://n as/", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string err;
    auto u = ParseURL(c.raw, &err);
    ASSERT_EQ(u.has_value(), c.ok) << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(ParseURLTest, HostnameDropsPortAndBrackets) {
  EXPECT_EQ(ParseURL("http://nas:8080")->Hostname(), "nas");
  EXPECT_EQ(ParseURL("http://[fe80::1]:8080")->Hostname(), "fe80::1");
  EXPECT_EQ(ParseURL("http://nas")->Hostname(), "nas");
}

TEST(RedactURLTest, DropsSecretsKeepsAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/cgi-bin/x.cgi?sid=abc&y=1", "http://127.0.0.1:8080/cgi-bin/x.cgi"},
      {"https://admin:secret@nas:443/p#frag", "https://nas:443/p"},
      {"http://nas:8080/", "http://nas:8080/"},
      {"nas?sid=1", "nas"},
      {"unix:///run/web.sock", "unix:///run/web.sock"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace sesslet
