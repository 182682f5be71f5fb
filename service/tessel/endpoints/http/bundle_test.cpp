// The agent bundle's pieces: the URL host, config.json, ca.cert with and
// without the NAS's own certificate, and the ZIP entry layout as unzip and
// libzip read it.
#include "service/tessel/endpoints/http/bundle.h"

#include "config/config.h"
#include "service/tessel/certs/pem.h"
#include "tests/support/certs.h"
#include "tests/support/routetest.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tesselapi {
namespace {

namespace fs = std::filesystem;

// Cases that return true with an empty host are texts without an authority. They are accepted, so
// a caller that needs a host has to check for "" itself.
TEST(BundleTest, URLHostname) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
  };
  const Case cases[] = {
      {"https://192.168.1.10:8080", true, "192.168.1.10"},
      {"https://nas.local:8080/index.html?x=1", true, "nas.local"},
      {"http://nas.local", true, "nas.local"},
      {"https://user:pw@nas.local:5000/", true, "nas.local"},
      {"https://[fe80::1]:8080/", true, "fe80::1"},
      {"https://[::1]", true, "::1"},
      {"", true, ""},
      {"nas.local", true, ""},  // a path, no authority
      {"//nas.local:1", true, "nas.local"},
      {"http://[::1", false, ""},  // unclosed bracket
      {"http://nas:port/", false, ""},
      {"http://nas/%zz", false, ""},
      {"http://nas/\n", false, ""},
      {":8080", false, ""},          // missing scheme
      {"10.0.0.5:8080", false, ""},  // colon in the first path segment
      {"https://a%5Cb/", false, ""},  // escapes in a host name are for UTF-8 only
      {"https://n%C3%A4s/", true, "n%C3%A4s"},
      {"https://n\u00e4s.local/", true, "n\u00e4s.local"},
      {"https://a\\b/", false, ""},
      {"https://a b/", false, ""},
      {"https://a<b>/", false, ""},
      {"https://[fe80::1%25eth0]:1/", true, "fe80::1%25eth0"},
      {"https://[::1;x]/", false, ""},
  };
  for (const auto& c : cases) {
    // The junk shows that URLHostname clears what the string held before: the accepted cases
    // without a host must come back empty.
    std::string host = "junk";
    EXPECT_EQ(URLHostname(c.url, &host), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
    }
  }
}

// Compares the whole text, which pins the order of the keys, the absence of spaces and the
// brackets around an IPv6 host.
TEST(BundleTest, AgentConfigIsCompactWithTheSettingsPort) {
  EXPECT_EQ(ComposeAgentConfig("nas-one", "10.0.0.5", 8443), R"({"alias":"nas-one","host":"https://10.0.0.5:8443"})");
  EXPECT_EQ(ComposeAgentConfig("n", "fe80::1", 1), R"({"alias":"n","host":"https://[fe80::1]:1"})");
}

TEST(BundleTest, DispositionQuotesTheFileName) {
  EXPECT_EQ(BundleDisposition("client-bob-1700000000"), R"(attachment; filename="tessel-client-bob-1700000000.zip")");
  // Only the quote gets a backslash; the space and the semicolon may stand as they are inside a
  // quoted string.
  EXPECT_EQ(BundleDisposition(R"(client-a"b c;d-1)"), R"(attachment; filename="tessel-client-a\"b c;d-1.zip")");
}

TEST(BundleTest, SupportedPlatforms) {
  EXPECT_TRUE(IsSupportedAgentPlatform("linux", "amd64"));
  EXPECT_TRUE(IsSupportedAgentPlatform("windows", "amd64"));
  EXPECT_TRUE(IsSupportedAgentPlatform("darwin", "arm64"));
  EXPECT_TRUE(IsSupportedAgentPlatform("darwin", "amd64"));
  EXPECT_FALSE(IsSupportedAgentPlatform("linux", "arm64"));
  EXPECT_FALSE(IsSupportedAgentPlatform("windows", "arm64"));
  EXPECT_FALSE(IsSupportedAgentPlatform("", ""));
  // Joined, this pair reads "linux-amd64-", so a full platform name passed as os must not match.
  EXPECT_FALSE(IsSupportedAgentPlatform("linux-amd64", ""));
}

TEST(BundleTest, AgentDirFollowsTheRuntime) {
  // The runtime is changed in the process-wide configuration, so the old value is put back at the
  // end for the tests that follow.
  std::string saved = config::GetConfig().Runtime;
  config::GetConfig().Runtime = "production";
  EXPECT_EQ(DefaultAgentDir(), "brimlet");
  config::GetConfig().Runtime = "development";
  EXPECT_EQ(DefaultAgentDir(), "build/brimlet/dist");
  config::GetConfig().Runtime = saved;
}

// A fresh directory for one test, removed with all its content when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "bundletest.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string and not
    // a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the data can be read from
    // the file right afterwards.
    std::ofstream(path_ + "/" + rel, std::ios::binary) << data;
  }

 private:
  std::string path_;
};

// The label ends in "PRIVATE KEY", which is what BundleCACertificate looks for when it decides
// whether stunnel.pem holds a key.
std::string KeyPEM(EVP_PKEY* k) { return tesselcerts::EncodePEM("EC PRIVATE KEY", support::TraditionalDer(k)); }

// Runs BundleCACertificate against a scratch system root for each mix of NAS files and server
// certificate. The NAS certificate counts only together with a key; otherwise the server
// certificate decides, and one issued by the CA adds nothing.
TEST(BundleTest, CACertificateCoversTheServedCertificate) {
  using support::SelfSignedPEM;
  auto nas_key = support::NewKey();
  auto mid_key = support::NewKey();
  auto uploaded_key = support::NewKey();
  const support::KeyCert ca = support::MakeCA("TESSEL CA");
  const std::string daemon_ca = ca.CertPem();
  const std::string issued = support::Issue(ca, "TESSEL Server").CertPem();
  const std::string uploaded = SelfSignedPEM(uploaded_key.get(), "nas.example");
  const std::string nas_cert = SelfSignedPEM(nas_key.get(), "nas");
  const std::string mid_cert = SelfSignedPEM(mid_key.get(), "intermediate");
  const std::string nas_key_pem = KeyPEM(nas_key.get());

  ScratchDir root;
  const char* old = ::getenv("TESSEL_SYSROOT");
  // Copied because the setenv that follows may invalidate the pointer from getenv. After that, old
  // serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TESSEL_SYSROOT", root.path().c_str(), 1);

  struct Case {
    const char* name;
    std::string stunnel;  // "" = no file
    std::string uca;
    std::string server;  // the daemon's server certificate file
    std::string want;
  };
  const Case cases[] = {
      {"no NAS certificate, the CA's own server certificate", "", "", issued, daemon_ca},
      {"no NAS certificate, an uploaded server certificate", "", "", uploaded, daemon_ca + uploaded},
      {"no NAS certificate, no server certificate", "", "", "", daemon_ca},
      {"certificate and key, with chain", nas_key_pem + nas_cert, mid_cert, uploaded, daemon_ca + nas_cert + mid_cert},
      {"certificate and key, no chain", nas_cert + nas_key_pem, "", issued, daemon_ca + nas_cert},
      {"certificate without key", nas_cert, mid_cert, issued, daemon_ca},
      {"key without certificate", nas_key_pem, mid_cert, uploaded, daemon_ca + uploaded},
      {"garbage around the blocks", "junk\n" + nas_cert + "more junk\n" + nas_key_pem, "x", issued, daemon_ca + nas_cert},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous case, as an empty stunnel or uca field means that the file
    // must not exist.
    fs::remove_all(root.path() + "/etc");
    if (!c.stunnel.empty()) root.Write("etc/stunnel/stunnel.pem", c.stunnel);
    if (!c.uca.empty()) root.Write("etc/stunnel/uca.pem", c.uca);
    std::string got = BundleCACertificate(daemon_ca, c.server);
    // The exact comparison also catches a wrong order, a missing newline or a certificate added
    // twice.
    EXPECT_EQ(got, c.want) << c.name;
    // States the rule about keys on its own, whatever text a case expects.
    EXPECT_EQ(got.find("PRIVATE KEY"), std::string::npos) << c.name;
  }
  // An unset variable is removed again and not set to "", since the two are different states.
  if (old) {
    ::setenv("TESSEL_SYSROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("TESSEL_SYSROOT");
  }
}

using testing::Shell;

// The archive in memory, and in a file with every entry read from an open
// file while it is written; both must come out the same.
struct ZipWriter {
  const char* name;
  bool from_files;
};

class ZipWriterTest : public ::testing::TestWithParam<ZipWriter> {};

TEST_P(ZipWriterTest, ZipEntriesCarryModesDeflateAndNoTime) {
  // One repeated byte shrinks far below the limit checked later, 200000 / 10 = 20000 bytes, while
  // a stored copy would exceed it.
  std::string big(200000, 'a');
  // One entry without a mode, one the owner cannot write, one executable and one empty, to cover
  // the different attribute values and a size of zero.
  std::vector<BundleEntry> entries = {
      {"nas-one/config.json", R"({"alias":"nas-one"})", std::nullopt},
      {"nas-one/client.key", "key", 0400},
      {"tessel", big, 0755},
      {"empty", "", 0644},
  };
  std::string data, failure;
  ScratchDir dir;
  const std::string zip_path = dir.path() + "/b.zip";
  if (GetParam().from_files) {
    std::vector<BundleEntry> opened;
    std::vector<int> fds;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string path = dir.path() + "/source-" + std::to_string(i);
      std::ofstream(path, std::ios::binary) << entries[i].content;
      fds.push_back(::open(path.c_str(), O_RDONLY));
      ASSERT_GE(fds.back(), 0) << path;
      // The content is left empty, so the data found in the archive can only have come from the
      // descriptor.
      opened.push_back({entries[i].name, "", entries[i].mode, fds.back(), path});
    }
    errors::ErrorPtr err = BuildZipFile(opened, zip_path, &failure);
    // The descriptors have to stay open until BuildZipFile returns. They are closed before the
    // assertion, which would leave the test early on failure.
    for (int fd : fds) ::close(fd);
    ASSERT_EQ(err, nullptr) << failure;
    std::ifstream in(zip_path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    ASSERT_EQ(BuildZip(entries, &data, &failure), nullptr) << failure;
    // The in-memory archive is saved too, so that the checks below, which need a file, run the
    // same for both writers.
    std::ofstream(zip_path, std::ios::binary) << data;
  }
  ASSERT_LT(data.size(), big.size() / 10) << "not compressed";

  // libzip's own view of every field.
  int zerr = 0;
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening, so damage done while
  // clearing the times would show here.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  ASSERT_NE(za, nullptr) << zerr;
  ASSERT_EQ(zip_get_num_entries(za, 0), 4);
  struct Want {
    zip_uint8_t opsys;
    zip_uint32_t attributes;
  };
  // In the order of the entries. 0100400 is a regular file with mode 0400; it also has the
  // read-only bit 0x01 because 0200 is missing.
  const Want want[] = {
      {ZIP_OPSYS_DOS, 0},
      {ZIP_OPSYS_UNIX, (0100400u << 16) | 0x01},
      {ZIP_OPSYS_UNIX, 0100755u << 16},
      {ZIP_OPSYS_UNIX, 0100644u << 16},
  };
  for (zip_uint64_t i = 0; i < 4; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.name, entries[i].name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    EXPECT_EQ(st.size, entries[i].content.size());
    // Starts at a value that no entry expects, so a creator system left unset would be noticed.
    zip_uint8_t opsys = 0xff;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, want[i].opsys) << st.name;
    EXPECT_EQ(attributes, want[i].attributes) << st.name;
    // No extra fields (no extended timestamps either).
    EXPECT_EQ(zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0) << st.name;
  }
  // Closes the archive without writing anything back to the file.
  zip_discard(za);

  // The DOS time and date fields are zero: at offset 12 of each central
  // directory record (PK\1\2) and offset 10 of each local header (PK\3\4).
  struct Header {
    const char* signature;
    size_t offset;
  };
  // The offsets differ by two because a directory record has an additional two-byte version field
  // ahead of the fields it shares with the local header.
  for (Header h : {Header{"PK\x01\x02", 12}, Header{"PK\x03\x04", 10}}) {
    size_t found = 0;
    for (size_t pos = data.find(h.signature); pos != std::string::npos; pos = data.find(h.signature, pos + 4)) {
      // Stops the test before substr could reach past the end of the data.
      ASSERT_LE(pos + h.offset + 4, data.size());
      EXPECT_EQ(data.substr(pos + h.offset, 4), std::string(4, '\0')) << h.signature + 2;
      ++found;
    }
    // One match per entry. Without the count the loop would also pass if it found no header at
    // all.
    EXPECT_EQ(found, 4u);
  }

  // What unzip makes of it.
  std::string listing = Shell("zipinfo " + zip_path);
  // The two listings are the modes 0400 and 0755, read by zipinfo from the Unix attributes.
  EXPECT_NE(listing.find("-r--------"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos) << listing;
  EXPECT_EQ(Shell("unzip -p " + zip_path + " nas-one/config.json"), R"({"alias":"nas-one"})");
  // Position 0 means that the output begins with this text, so no warning comes before it.
  EXPECT_EQ(Shell("unzip -tq " + zip_path).find("No errors detected"), 0u);
}

// Each name becomes the end of a test's name, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Writers, ZipWriterTest,
                         ::testing::Values(ZipWriter{"memory", false}, ZipWriter{"files", true}),
                         [](const ::testing::TestParamInfo<ZipWriter>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesselapi
