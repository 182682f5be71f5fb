// The agent bundle of a certificate credential: a ZIP archive that unpacks
// into the desktop agent's configuration home.
//
//   tessel | tessel.exe                 the agent program
//   <host>/config.json                  {"alias":<host>,"host":"https://<h>:<port>"}
//   <host>/ca.cert                      certificates the agent trusts for the daemon
//   <host>/client.cert, client.key      the credential's client pair
//
// Entries are Deflate-compressed and carry a zero DOS date and time. A Unix
// mode is recorded as Unix archivers do (creator Unix, S_IFREG and the
// permission bits in the upper half of the external attributes, the MS-DOS
// read-only bit when the owner cannot write); an entry without mode has
// creator MS-DOS and no attributes.
#pragma once

#include "pkg/errors/errors.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesselapi {

// The supported agent builds, as "<os>-<arch>".
inline constexpr std::string_view kAgentPlatforms[] = {"linux-amd64", "windows-amd64", "darwin-arm64", "darwin-amd64"};
bool IsSupportedAgentPlatform(std::string_view os, std::string_view arch);

// Where the agent builds lie: "brimlet" of the working directory, or
// "build/brimlet/dist" in the development runtime.
std::string DefaultAgentDir();

// The host of a URL without its port and without the brackets of an IPv6
// literal; "" for a URL without authority (or an empty text). Returns false
// for text that is no URL: a control character, a malformed escape, an
// invalid scheme, an unclosed '[', a character that no host holds (a
// backslash, a space, '<') or a port that is not a number.
bool URLHostname(std::string_view url, std::string* host);

// The compact connection description of config.json; an IPv6 `url_host`
// is written in brackets.
std::string ComposeAgentConfig(const std::string& alias, const std::string& url_host, int64_t https_port);

// The value of the bundle's Content-Disposition header: the file name
// "tessel-<name>.zip" as a quoted string.
std::string BundleDisposition(const std::string& name);

// The CERTIFICATE blocks of PEM text, re-encoded, in order; blocks that do
// not parse as certificates are left out.
std::vector<std::string> CertificateBlocks(std::string_view pem);

// What ca.cert holds: the daemon's CA certificate, followed, when the HTTPS
// listener serves the NAS's own certificate (stunnel.pem below
// TESSEL_SYSROOT holds a certificate and a key), by the certificates of
// stunnel.pem and then uca.pem. The NAS's key is never copied. Otherwise
// the listener serves the daemon's server certificate (server_cert_pem):
// when the daemon's CA did not issue it (an uploaded one), its
// certificates follow, so that the agent can still verify the daemon.
std::string BundleCACertificate(const std::string& daemon_ca_pem, const std::string& server_cert_pem);

struct BundleEntry {
  std::string name;
  std::string content;
  std::optional<mode_t> mode;  // permission bits; none: no mode recorded
  // When set, the content is read from this open file instead, up to the
  // size it has when the archive begins, while the archive is written; the
  // caller keeps it open until then. source_name names it in log lines.
  int fd = -1;
  std::string source_name{};
};

// A ZIP archive of the entries. On failure returns the error and sets
// *failure to the fixed text of the step that failed ("Failed to create zip
// entry", "Failed to close zip writer", ...); the detail is logged.
errors::ErrorPtr BuildZip(const std::vector<BundleEntry>& entries, std::string* zip, std::string* failure);

// The failure of the archive's writing as BuildZip reports it: logs detail,
// sets *failure to "Failed to close zip writer" and returns the error.
errors::ErrorPtr ZipWriterFailed(std::string* failure, std::string detail);

// The same archive written to the file at path (replaced), so that neither
// the members nor the archive need to fit in memory.
errors::ErrorPtr BuildZipFile(const std::vector<BundleEntry>& entries, const std::string& path, std::string* failure);

}  // namespace tesselapi
