/*
 * Exercises host URL parsing and the life of an McpClient against real files, certificates and a
 * local fake daemon. Folders are written with WriteFolder into a scratch directory, then
 * McpClient::New turns one into a client or returns null and logs the reason. The later tests go
 * on from there: R() shows the request a client would send, Start must succeed before posts are
 * made, and Post is checked by what the daemon recorded. Certificates are issued afresh by a CA
 * made inside the test that needs them.
 */
#include "mcpproxy/client.h"
#include "tests/support/agent.h"
#include "tests/support/certs.h"
#include "tests/support/scratch.h"

#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mcpproxy {
namespace {

using TempDir = support::ScratchDir;
using testing::WriteFolder;

TEST(HostURLTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"https://192.168.1.10:8443", true, "https://192.168.1.10:8443"},
      {"https://nas.local:8443/", true, "https://nas.local:8443"},
      {"HTTPS://nas.local", true, "https://nas.local:"},  // no port: the scheme's default
      {"http://nas:8442/anything?x=1", true, "http://nas:8442"},
      {"https://[fe80::1]:8443", true, "https://[fe80::1]:8443"},
      {"https://fe80::1:8443", true, "https://[fe80::1]:8443"},  // as a bundle writes an IPv6 host
      {"https://user@nas:8443", true, "https://nas:8443"},
      {"nas.local:8443", false, ""},
      {"ftp://nas:21", false, ""},
      {"https://:8443", false, ""},
      {"https://nas:84x3", false, ""},
      {"https://nas:99999", false, ""},
      {"https://[fe80::1:8443", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    auto u = ParseHostURL(c.text, &why);
    // This must be an ASSERT, since the next step reads the parsed value; a mismatch prints the
    // parser's reason.
    ASSERT_EQ(u.has_value(), c.ok) << why;
    if (u) {
      EXPECT_EQ(u->Base(), c.base);
    }
  }
}

TEST(McpClientTest, FoldersThatYieldNoClient) {
  const auto ca = support::MakeCA("ca");
  const auto client = support::Issue(ca, "client-bob-1");
  const auto other = support::Issue(ca, "client-eve-2");
  // Opening the stream truncates an existing file, so the same helper creates a file or replaces
  // one that WriteFolder made.
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> setup;
    std::string log;  // part of the line that names the reason ("" = none expected at error level)
  };
  const std::vector<Case> cases = {
      {"no config.json", [](const std::string& d) { std::filesystem::create_directories(d); }, ""},
      // There but not to be looked at (a link loop here; a folder the
      // user may not enter fails alike): a fault to report, not a folder
      // without a configuration.
      {"config.json a link loop",
       [](const std::string& d) {
         std::filesystem::create_directories(d);
         // The target is relative to the link's own folder, so the link points at itself and
         // resolving it fails with a loop error, not with "no such file".
         std::filesystem::create_symlink("config.json", d + "/config.json");
       },
       "failed to read config.json"},
      {"config.json not JSON",
       [&](const std::string& d) {
         std::filesystem::create_directories(d);
         write(d + "/config.json", "{alias");
       },
       "failed to parse config.json"},
      {"host not a text",
       [&](const std::string& d) {
         std::filesystem::create_directories(d);
         // Well-formed JSON with a number where a string belongs is expected to be reported like a
         // syntax error.
         write(d + "/config.json", R"({"alias":"a","host":5})");
       },
       "failed to parse config.json"},
      {"host not a URL", [&](const std::string& d) { WriteFolder(d, ".", "a", "nas:8443"); }, "error parsing URL"},
      {"https without ca.cert", [&](const std::string& d) { WriteFolder(d, ".", "a", "https://nas:8443"); },
       "error reading CA certificate"},
      {"https with an empty ca.cert",
       [&](const std::string& d) { WriteFolder(d, ".", "a", "https://nas:8443", std::string(), client); },
       "error reading CA certificate"},
      {"https without client.key",
       [&](const std::string& d) {
         WriteFolder(d, ".", "a", "https://nas:8443", ca.CertPem(), client);
         // The certificate stays in place, so the missing key alone has to stop the client.
         std::filesystem::remove(d + "/client.key");
       },
       "error loading client certificate and key"},
      {"key of another certificate",
       [&](const std::string& d) {
         WriteFolder(d, ".", "a", "https://nas:8443", ca.CertPem(), client);
         // The replacement is a well-formed key, but it belongs to client-eve-2 while the
         // certificate is for client-bob-1. Only comparing the two can reveal this.
         write(d + "/client.key", other.KeyPem());
       },
       "error loading client certificate and key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string dir = home.path() + "/nas";
    c.setup(dir);
    std::vector<std::string> logged;
    // The capture is handed the address of a vector local to this iteration, so it is switched off
    // again right after New, before the vector is destroyed.
    tlog::CaptureForTest(&logged);
    auto got = McpClient::New(dir, ClientOptions{"1.0", std::chrono::seconds(5), std::chrono::seconds(1)});
    tlog::CaptureForTest(nullptr);
    EXPECT_EQ(got, nullptr);
    // A case with no expected text ends here; for it the null result is the whole check.
    if (c.log.empty()) continue;
    bool found = false;
    for (const auto& l : logged) {
      if (l.find(c.log) != std::string::npos) found = true;
      // Every captured line is searched, not just the matching one, because several cases have key
      // files in the folder and key text must not reach the log.
      EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
    }
    EXPECT_TRUE(found) << c.log;
  }
}

// A key sealed with a pass phrase is no key the agent can use. It must not
// ask for the phrase on the terminal it may share with its host (and wait
// there for an answer): the phrase typed on the child's terminal below is
// never read, and the folder yields no client.
TEST(McpClientTest, SealedKeyAsksForNoPassphrase) {
  TempDir home;
  const auto ca = support::MakeCA("ca");
  const auto client = support::Issue(ca, "client-bob-1");
  WriteFolder(home.path(), "nas", "nas", "https://nas:8443", ca.CertPem(), client);
  const std::string phrase = "sealed-key";
  {
    // The encrypted key is first written to a memory BIO, which the unique_ptr frees at the end of
    // this block.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), client.key.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>(phrase.data()),
                                       static_cast<int>(phrase.size()), nullptr, nullptr),
              1);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating zero. The length is
    // therefore needed, and the bytes must be copied while the BIO is alive.
    const long n = BIO_get_mem_data(bio.get(), &data);
    std::ofstream(home.path() + "/nas/client.key", std::ios::trunc) << std::string(data, static_cast<size_t>(n));
  }
  int terminal = -1;
  // The child gets a new pseudo-terminal as its controlling terminal and standard streams, so a
  // prompt there would read what the parent writes to `terminal`.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The child reports through its exit code: 0 when New gave no client, 1 when it did. It leaves
  // with _exit so that it runs neither the parent's destructors nor the rest of the test program.
  if (pid == 0) {
    auto got = McpClient::New(home.path() + "/nas", ClientOptions{"1.0", std::chrono::seconds(5), std::chrono::seconds(1)});
    ::_exit(got ? 1 : 0);
  }
  // The line feed completes the line; without it a prompt reading by line would keep waiting, and
  // the test would hang instead of failing.
  const std::string typed = phrase + "\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  char buf[512];
  // Draining the output keeps the child from blocking on a full terminal buffer. The loop ends
  // when read returns 0 or an error, as it does once the child's side is closed, so it comes
  // before waitpid.
  while (::read(terminal, buf, sizeof buf) > 0) {
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(terminal);
  // A child killed by a signal has no meaningful exit status, so a normal exit is required first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the key was unsealed with a phrase read from the terminal";
}

TEST(McpClientTest, RequestHeadersAndAddress) {
  TempDir home;
  const auto ca = support::MakeCA("ca");
  WriteFolder(home.path(), "plain", "plain", "http://127.0.0.1:8442");
  WriteFolder(home.path(), "secure", "secure", "https://nas.example", ca.CertPem(), support::Issue(ca, "c"));
  // The second value is the request timeout, which R() must carry over as 120 seconds.
  ClientOptions o{"0.10.0.797", std::chrono::seconds(120), std::chrono::seconds(1)};
  auto plain = McpClient::New(home.path() + "/plain", o);
  auto secure = McpClient::New(home.path() + "/secure", o);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(secure, nullptr);
  EXPECT_EQ(plain->GetName(), "plain");
  EXPECT_EQ(plain->GetHost(), "http://127.0.0.1:8442");
  EXPECT_EQ(plain->String(), "McpClient: plain, path: " + home.path() + "/plain");

  httpclient::Request r = plain->R();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:8442/proxy");
  EXPECT_EQ(r.timeout, std::chrono::seconds(120));
  // Vectors compare element by element, so the order of the headers counts too. The session id is
  // empty because Start has not run yet.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Mcp-Session-Id", ""}, {"Content-Type", "application/json"}, {"X-Tessel-Version", "0.10.0.797"}};
  EXPECT_EQ(r.headers, want);
  EXPECT_TRUE(r.tls.client_cert_pem.empty());

  httpclient::Request s = secure->R();
  // The folder names no port, so the colon with nothing after it remains in front of the path.
  EXPECT_EQ(s.url, "https://nas.example:/proxy");
  EXPECT_TRUE(s.tls.verify_peer);
  // The daemon's certificate is to be verified against the folder's CA, but its name is not
  // compared with the host in the URL.
  EXPECT_FALSE(s.tls.verify_host);
  EXPECT_TRUE(s.tls.partial_chain);
  EXPECT_EQ(s.tls.ca_pem, ca.CertPem());
  EXPECT_FALSE(s.tls.client_cert_pem.empty());
  EXPECT_FALSE(s.tls.client_key_pem.empty());

  // A cancelled context: the client does not start.
  auto ctx = Context::Background();
  ctx->Cancel();
  auto err = plain->Start(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("context canceled"), std::string::npos);
}

// Posts to a daemon go out on one kept connection (with its TLS session),
// also from several threads one after another, and still reach a daemon
// that dropped it.
TEST(McpClientTest, PostsReuseTheirConnection) {
  // Both transports run the same steps; only the daemon's certificate and the contents of the
  // folder differ.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TempDir home;
    const auto ca = support::MakeCA("ca");
    const auto server = support::Issue(ca, "TESSEL Server");
    testing::FakeDaemon daemon("d");
    if (tls) {
      daemon.Start(0, web::TlsPem{server.CertPem() + ca.CertPem(), server.KeyPem(), ""});
      WriteFolder(home.path(), "d", "d", daemon.Url(), ca.CertPem(), support::Issue(ca, "agent"));
    } else {
      daemon.Start();
      WriteFolder(home.path(), "d", "d", daemon.Url());
    }
    auto client = McpClient::New(home.path() + "/d", ClientOptions{"1.0", std::chrono::seconds(30), std::chrono::seconds(1)});
    ASSERT_NE(client, nullptr);
    // Start returns an error when it fails, so an empty result means success.
    ASSERT_FALSE(client->Start(Context::Background()));
    // Forgets what was recorded up to here, so that the count below covers just the three pings.
    daemon.ClearRequests();
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    for (int i = 0; i < 3; ++i) {
      // Each post runs on a new thread that is joined at once. Posts thus never overlap, and a
      // connection tied to its thread could not be reused.
      std::thread t([&] { EXPECT_TRUE(client->Post(ping).ok()); });
      t.join();
    }
    auto seen = daemon.Requests();
    ASSERT_EQ(seen.size(), 3u);
    // An equal remote address means the same client-side port, hence the same connection.
    EXPECT_EQ(seen[1].remote, seen[0].remote);
    EXPECT_EQ(seen[2].remote, seen[0].remote);
    EXPECT_EQ(seen[0].client_cert, tls);

    // The daemon restarts its listener: the kept connection is gone, the
    // next post opens another and still gets through.
    const uint16_t port = daemon.port();
    daemon.Stop();
    // The port must be the earlier one, because the client keeps the URL it read from its folder.
    // The test posts only once afterwards, so recovering from the dropped connection is up to
    // Post.
    daemon.Start(port, tls ? std::optional<web::TlsPem>(web::TlsPem{server.CertPem() + ca.CertPem(), server.KeyPem(), ""})
                           : std::nullopt);
    auto res = client->Post(ping);
    ASSERT_TRUE(res.ok()) << res.error->message;
  }
}

}  // namespace
}  // namespace mcpproxy
