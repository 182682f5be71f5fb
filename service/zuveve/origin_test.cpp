/*
 * Runs one table of Origin and Host pairs through OriginAllowed, for a loopback listener and for
 * another one, and compares each answer with the expected one. The check depends on nothing but
 * its three arguments, so no server or connection is needed; the middleware around it is not
 * exercised here.
 */
#include "service/zuveve/origin.h"

#include <gtest/gtest.h>

#include <string>

namespace zuveve {
namespace {

// The rows are grouped by listener, with malformed values last. Several pair a bad origin with an
// identical Host, such as "null" with "null" or a:b:c with a:b:c: they show that the form is
// checked before the two are compared, so equality alone does not admit an origin.
TEST(OriginTest, Table) {
  struct Case {
    std::string origin;
    std::string host;
    // Selects the rule: with true the Host column must not influence the answer.
    bool loopback;
    bool want;
  } cases[] = {
      // Another listener: the origin's host[:port] must be the Host, any scheme, any case.
      {"https://nas.example:8443", "nas.example:8443", false, true},
      {"http://NAS.example:8443", "nas.EXAMPLE:8443", false, true},
      {"https://192.168.1.5:8443", "192.168.1.5:8443", false, true},
      {"https://[fd00::5]:8443", "[fd00::5]:8443", false, true},
      {"https://nas.example", "nas.example", false, true},
      {"https://nas.example:8443", "nas.example:8442", false, false},
      {"https://nas.example", "nas.example:8443", false, false},
      {"https://evil.example:8443", "nas.example:8443", false, false},
      {"https://nas.example.evil.example:8443", "nas.example:8443", false, false},
      {"https://nas.example:8443", "", false, false},
      {"http://localhost:8442", "nas.example:8442", false, false},
      // A loopback listener: local origins only, whatever the Host says.
      {"http://localhost:3000", "127.0.0.1:8442", true, true},
      {"http://LOCALHOST", "localhost:8442", true, true},
      {"https://127.0.0.1:8443", "127.0.0.1:8443", true, true},
      {"http://127.45.6.7:9", "127.0.0.1:8442", true, true},
      {"http://[::1]:3000", "[::1]:8442", true, true},
      {"http://[::ffff:127.0.0.1]", "127.0.0.1:8442", true, true},
      {"http://evil.example:8442", "evil.example:8442", true, false},  // a rebound name
      {"http://localhost.evil.example", "127.0.0.1:8442", true, false},
      {"http://128.0.0.1", "127.0.0.1:8442", true, false},
      {"http://127.1", "127.0.0.1:8442", true, false},
      {"http://[::2]", "127.0.0.1:8442", true, false},
      // Malformed or opaque origins are refused everywhere.
      {"null", "127.0.0.1:8442", true, false},
      {"null", "null", false, false},
      {"", "127.0.0.1:8442", true, false},
      {"localhost:3000", "localhost:3000", true, false},
      {"://localhost", "127.0.0.1:8442", true, false},
      {"http://", "127.0.0.1:8442", true, false},
      {"http://localhost/", "127.0.0.1:8442", true, false},
      {"http://localhost:3000/path", "127.0.0.1:8442", true, false},
      {"http://user@localhost", "127.0.0.1:8442", true, false},
      {"http://localhost:port", "127.0.0.1:8442", true, false},
      {"http://localhost:123456", "127.0.0.1:8442", true, false},
      {"http://[::1", "127.0.0.1:8442", true, false},
      {"http://[::1]x", "127.0.0.1:8442", true, false},
      {"http://a:b:c", "a:b:c", false, false},
      {"http://nas.example:8443/", "nas.example:8443/", false, false},
  };
  for (const auto& c : cases) {
    // The strings are printed with a failure because the rows have no name of their own; EXPECT
    // lets the remaining rows run after one fails.
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.loopback), c.want)
        << "origin " << c.origin << ", host " << c.host << (c.loopback ? ", loopback" : "");
  }
}

}  // namespace
}  // namespace zuveve
