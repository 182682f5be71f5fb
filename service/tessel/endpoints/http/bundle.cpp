/*
 * Packs named entries, held in memory or read from open files, into a Deflate ZIP archive, and
 * works out the texts that go with an agent bundle. Both archive builders take the same path: open
 * the archive, add the entries, close it, then zero the DOS times in the result. libzip reads the
 * entries' data while it closes the archive, so contents and descriptors must stay valid until the
 * builder returns. The certificate helpers split PEM text into blocks and choose which
 * certificates follow the daemon's CA. URLHostname yields an IPv6 host without brackets and
 * ComposeAgentConfig puts them back.
 */
#include "service/tessel/endpoints/http/bundle.h"

#include "config/config.h"
#include "pkg/encoding/encoding.h"
#include "pkg/log/log.h"
#include "pkg/nas/tools.h"
#include "service/tessel/certs/files.h"
#include "service/tessel/certs/pem.h"
#include "service/tessel/endpoints/http/reply.h"

#include <nlohmann/json.hpp>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace tesselapi {

namespace {

// Both paths go through nas::SysPath before they are opened, which is how the tests place their
// own files below TESSEL_SYSROOT.
constexpr const char* kNasCertPath = "/etc/stunnel/stunnel.pem";
constexpr const char* kNasChainPath = "/etc/stunnel/uca.pem";

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the '%': "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" has
    // size 3 and goes on to the digit check.
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// Little-endian, as ZIP stores its numbers: the bytes 34 12 (hex) give 0x1234. The cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended where char is signed. The caller must have
// checked that the bytes exist.
uint32_t Get16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// libzip always stores some modification time (it converts through time_t),
// so the DOS time and date fields of every local header and central
// directory record are cleared afterwards; no checksum covers them. The
// archive is `size` bytes, read through read_at(offset, n, &bytes) and
// written through write_at(offset, bytes): only the end record, the central
// directory and the local headers' signatures are read.
template <typename ReadAt, typename WriteAt>
bool ClearDosTimesWith(size_t size, ReadAt read_at, WriteAt write_at) {
  const size_t tail_size = std::min<size_t>(size, 22 + 65535);  // the record and the longest comment
  std::string tail;
  if (!read_at(size - tail_size, tail_size, &tail)) return false;
  // The last match is taken because the end record closes the archive. An archive too short to
  // hold the 22 fixed bytes is refused on the next line, before the reads at offsets 10, 12 and
  // 16.
  size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return false;
  const size_t count = Get16(tail, eocd + 10);
  const size_t cd_size = Get32(tail, eocd + 12);
  const size_t cd_at = Get32(tail, eocd + 16);
  std::string cd;
  if (cd_at + cd_size > size || !read_at(cd_at, cd_size, &cd)) return false;
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a directory record. Checking for it first keeps the reads at
    // offsets 28 to 42 inside cd, and the signature shows that the previous step landed on a
    // record.
    if (pos + 46 > cd.size() || cd.compare(pos, 4, std::string("PK\x01\x02", 4)) != 0) return false;
    const size_t local = Get32(cd, pos + 42);
    std::string sig;
    if (local + 30 > size || !read_at(local, 4, &sig) || sig != std::string("PK\x03\x04", 4)) return false;
    // Time and date are two bytes each and adjacent, so one write of four zero bytes clears both.
    // The local header is changed at once, whereas the directory record is changed in the copy and
    // written back after the loop.
    if (!write_at(local + 10, std::string(4, '\0'))) return false;
    cd.replace(pos + 12, 4, 4, '\0');
    // Name, extra field and comment follow the fixed part, each with its length there. A record
    // named "tessel" without the other two takes 46 + 6 = 52 bytes.
    pos += 46 + Get16(cd, pos + 28) + Get16(cd, pos + 30) + Get16(cd, pos + 32);
  }
  // The copy kept its length, since four bytes replaced four bytes each time, so it fits exactly
  // over the old directory.
  return write_at(cd_at, cd);
}

bool ClearDosTimes(std::string* zip) {
  std::string& b = *zip;
  // The callbacks can simply return true: ClearDosTimesWith checks each range against the size
  // before it asks for it, and the writes never change the string's length.
  return ClearDosTimesWith(
      b.size(),
      [&b](size_t at, size_t n, std::string* out) {
        out->assign(b, at, n);
        return true;
      },
      [&b](size_t at, const std::string& bytes) {
        b.replace(at, bytes.size(), bytes);
        return true;
      });
}

// The content of an open file, read up to the size it had when the archive
// began (a log written meanwhile is cut there). A read that fails ends the
// entry with what was read, logged as a warning, rather than the archive.
struct FileState {
  // Borrowed from the BundleEntry: neither the close nor the free command below closes it.
  int fd;
  std::string name;
  zip_uint64_t size = 0;
  zip_uint64_t done = 0;
  bool failed = false;
};

// The callback libzip drives to pull an entry's data. It reads at its own offset with pread, so
// the descriptor's file position neither matters nor moves. An open command starts again from the
// first byte.
zip_int64_t ReadOpenFile(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileState*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->done = 0;
      s->failed = false;
      return 0;
    case ZIP_SOURCE_READ: {
      // done never passes size, because a read returns at most want bytes, so the subtraction
      // cannot wrap. Returning 0 tells libzip that the entry has ended.
      const zip_uint64_t want = std::min<zip_uint64_t>(len, s->size - s->done);
      if (s->failed || want == 0) return 0;
      ssize_t n;
      do {
        n = ::pread(s->fd, data, want, static_cast<off_t>(s->done));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        Log().Warnf("Failed to write file to zip: {}, error: read {}: {}", s->name, s->name, std::strerror(errno));
        s->failed = true;
        return 0;
      }
      if (n == 0) s->failed = true;  // shrunk meanwhile: what was read stands
      s->done += static_cast<zip_uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
      // Once zip_source_function has succeeded, the source owns the state and this is where it is
      // released.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list of commands must end with -1. No seek is offered, so libzip can read this source
      // only from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

// Fixes the entry's size now, before any data is read, so bytes appended to the file later are not
// picked up. Returns null when fstat or the source's creation fails, which AddEntries reports as a
// failed entry.
zip_source_t* FileSource(zip_t* za, const BundleEntry& e) {
  struct stat st;
  if (::fstat(e.fd, &st) != 0) return nullptr;
  auto* state = new FileState{e.fd, e.source_name.empty() ? e.name : e.source_name};
  state->size = static_cast<zip_uint64_t>(st.st_size);
  zip_source_t* src = zip_source_function(za, ReadOpenFile, state);
  // Without a source no free command will ever come, so the state has to be deleted here.
  if (!src) delete state;
  return src;
}

// Adds the entries to the open archive; on failure discards it.
errors::ErrorPtr AddEntries(zip_t* za, const std::vector<BundleEntry>& entries, std::string* failure) {
  // The message is copied before zip_discard, which frees the archive that owns the text. Callers
  // of AddEntries therefore must not touch the archive again after an error.
  auto entry_failed = [&](const BundleEntry& e) {
    std::string detail = zip_strerror(za);
    zip_discard(za);
    Log().Errorf("Failed to create zip entry: {}, error: {}", e.name, detail);
    *failure = "Failed to create zip entry";
    return errors::New(std::move(detail));
  };
  for (const BundleEntry& e : entries) {
    zip_source_t* src = nullptr;
    if (e.fd >= 0) {
      src = FileSource(za, e);
    } else {
      // The final 0 tells libzip not to free the buffer. It keeps only the pointer, so the entry's
      // content has to live, unchanged, until zip_close.
      src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    }
    // With ZIP_FL_OVERWRITE a second entry of the same name replaces the earlier one instead of
    // failing.
    zip_int64_t idx = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      // zip_file_add takes over the source only when it succeeds, so after a failure it is still
      // ours to free.
      if (src) zip_source_free(src);
      return entry_failed(e);
    }
    zip_uint8_t opsys = ZIP_OPSYS_DOS;
    zip_uint32_t attributes = 0;
    if (e.mode) {
      opsys = ZIP_OPSYS_UNIX;
      // The mask drops any file type bits the mode may carry. Mode 0400 becomes 0100400 in the
      // upper half, and since it lacks the owner's write bit 0200, the next line adds 0x01.
      attributes = static_cast<zip_uint32_t>(S_IFREG | (*e.mode & 07777)) << 16;
      if ((*e.mode & S_IWUSR) == 0) attributes |= 0x01;  // MS-DOS read-only
    }
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(za, idx, 0, opsys, attributes) != 0) {
      return entry_failed(e);
    }
  }
  return nullptr;
}

// ClearDosTimes for an archive in a file, rewritten in place.
bool ClearDosTimesInFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the descriptor on each way out, including the early returns below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return ClearDosTimesWith(
      static_cast<size_t>(st.st_size),
      [fd](size_t at, size_t n, std::string* out) {
        // The string gets its full length first because pread fills it in place. A read or write
        // that moves fewer bytes than asked counts as failure.
        out->assign(n, '\0');
        return ::pread(fd, out->data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
      },
      [fd](size_t at, const std::string& bytes) {
        return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
      });
}
}  // namespace

errors::ErrorPtr ZipWriterFailed(std::string* failure, std::string detail) {
  Log().Errorf("Failed to close zip writer: {}", detail);
  *failure = "Failed to close zip writer";
  return errors::New(std::move(detail));
}

bool IsSupportedAgentPlatform(std::string_view os, std::string_view arch) {
  // The listed names hold one '-' each, so only the right split matches: "linux-amd64" with an
  // empty arch gives "linux-amd64-", which is not in the list.
  std::string pair = std::string(os) + "-" + std::string(arch);
  for (auto p : kAgentPlatforms) {
    if (p == pair) return true;
  }
  return false;
}

std::string DefaultAgentDir() {
  return config::GetConfig().Runtime == "development" ? "build/brimlet/dist" : "brimlet";
}

bool URLHostname(std::string_view url, std::string* host) {
  host->clear();
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  }
  if (!ValidEscapes(url)) return false;
  // The fragment goes first, so that a ':', '/' or '@' behind the '#' cannot be taken for part of
  // the address.
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme is the text before the first ':' when no '/', '?' comes first.
  size_t colon = rest.find(':');
  size_t delim = rest.find_first_of("/?");
  // "nas.local:8080" also lands here: "nas.local" is a valid scheme, the rest "8080" has no "//",
  // and the result is true with an empty host.
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    if (colon == 0) return false;  // "missing protocol scheme"
    std::string_view scheme = rest.substr(0, colon);
    if (!ValidScheme(scheme)) {
      // Not a scheme: a relative path whose first segment holds a colon,
      // which URLs do not allow.
      return false;
    }
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return true;  // no authority: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  const bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1" splits into host "fe80:"
    // and port "1", and the character check below refuses the ':' left in the host.
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      authority = authority.substr(0, c);
    }
    *host = std::string(authority);
  }
  // A host name holds unreserved characters, sub-delimiters and UTF-8, which
  // may come escaped; an IPv6 literal hex digits, ':', '.' and a zone after '%'.
  for (size_t i = 0; i < host->size(); ++i) {
    const char ch = (*host)[i];
    const auto u = static_cast<unsigned char>(ch);
    bool ok = std::isalnum(u) || u >= 0x80 || std::string_view("-._~").find(ch) != std::string_view::npos;
    if (bracketed) {
      ok = ok || ch == ':' || ch == '%';
    } else if (ch == '%') {
      // Only escapes of bytes from 0x80 up pass: "%C3" does, "%5C" does not. Reading i + 1 stays
      // inside the host because ValidEscapes has passed the whole URL and the two hex digits
      // cannot be a delimiter that ends the host.
      ok = std::string_view("89abcdefABCDEF").find((*host)[i + 1]) != std::string_view::npos;  // escapes are whole
    } else {
      ok = ok || std::string_view("!$&'()*+,;=").find(ch) != std::string_view::npos;
    }
    if (!ok) {
      host->clear();
      return false;
    }
  }
  for (char ch : port) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) {
      host->clear();
      return false;
    }
  }
  return true;
}

std::string ComposeAgentConfig(const std::string& alias, const std::string& url_host, int64_t https_port) {
  // ordered_json keeps the order of insertion, so alias comes before host in the text.
  nlohmann::ordered_json j;
  j["alias"] = alias;
  // An IPv6 literal keeps its brackets, or its last group would read as the port.
  const bool ipv6 = url_host.find(':') != std::string::npos;
  // Expects the host as URLHostname gives it; one that already had brackets would get a second
  // pair.
  j["host"] = "https://" + (ipv6 ? "[" + url_host + "]" : url_host) + ":" + std::to_string(https_port);
  return encoding::MarshalJSON(j);
}

std::string BundleDisposition(const std::string& name) {
  std::string quoted;
  for (char ch : "tessel-" + name + ".zip") {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return "attachment; filename=\"" + quoted + "\"";
}

namespace {

// Every well-formed PEM block of the text, in order.
std::vector<tesselcerts::PemBlock> PemBlocks(std::string_view pem) {
  std::vector<tesselcerts::PemBlock> out;
  while (auto block = tesselcerts::DecodeFirstPEM(pem)) {
    out.push_back(std::move(*block));
    // Go on after the end line of the block just read.
    size_t end = pem.find("-----END ");
    size_t close = end == std::string_view::npos ? end : pem.find("-----", end + 9);
    if (close == std::string_view::npos) break;
    // Each round cuts off at least the 14 characters of the two markers, so the loop comes to an
    // end.
    pem = pem.substr(close + 5);
  }
  return out;
}

// The first certificate of PEM text, or null.
tesselcerts::X509Ptr FirstCertificate(std::string_view pem) {
  for (const auto& block : PemBlocks(pem)) {
    tesselcerts::X509Ptr cert;
    // ParseCertificate returns null on success, hence the negation. Keys and blocks that do not
    // parse are passed over, so the certificate need not come first in the text.
    if (block.type == "CERTIFICATE" && !tesselcerts::ParseCertificate(block.bytes, &cert)) return cert;
  }
  return nullptr;
}

// Whether the first certificate of `pem` is signed by the first one of
// `issuer_pem`.
bool IssuedBy(std::string_view issuer_pem, std::string_view pem) {
  tesselcerts::X509Ptr issuer = FirstCertificate(issuer_pem);
  tesselcerts::X509Ptr cert = FirstCertificate(pem);
  // A missing certificate on either side counts as not issued. For an empty server certificate
  // that does no harm, as BundleCACertificate then finds no blocks to append.
  if (!issuer || !cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  // X509_check_issued compares names and extensions but not the signature, so X509_verify has to
  // confirm that the issuer's key made it. It can also return a negative value on error, hence the
  // comparison with 1. The key is borrowed from the issuer and is not freed.
  return X509_check_issued(issuer.get(), cert.get()) == X509_V_OK && key && X509_verify(cert.get(), key) == 1;
}

}  // namespace

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> out;
  for (const auto& block : PemBlocks(pem)) {
    tesselcerts::X509Ptr cert;
    if (block.type == "CERTIFICATE" && !tesselcerts::ParseCertificate(block.bytes, &cert)) {
      // Encoding the parsed bytes anew leaves behind any text around the block and gives it
      // uniform line breaks.
      out.push_back(tesselcerts::EncodePEM("CERTIFICATE", block.bytes));
    }
  }
  return out;
}

std::string BundleCACertificate(const std::string& daemon_ca_pem, const std::string& server_cert_pem) {
  std::string out = daemon_ca_pem;
  auto append = [&out](const std::vector<std::string>& certs) {
    if (certs.empty()) return;
    // Without this newline, a CA text that ends right after its END line would run into the next
    // BEGIN line and spoil both.
    if (!out.empty() && out.back() != '\n') out += '\n';
    for (const auto& c : certs) out += c;
  };
  std::string nas_pem;
  std::vector<std::string> certs;
  bool has_key = false;
  if (!tesselcerts::ReadWholeFile(nas::SysPath(kNasCertPath), &nas_pem)) {
    certs = CertificateBlocks(nas_pem);
    // Matching the end of the type accepts "PRIVATE KEY" as well as forms such as "EC PRIVATE
    // KEY". Only the presence of a key is noted; its bytes never reach the output.
    for (const auto& block : PemBlocks(nas_pem)) has_key = has_key || block.type.ends_with("PRIVATE KEY");
  }
  if (!certs.empty() && has_key) {
    std::string chain;
    // The chain is optional: if it cannot be read, the certificates of stunnel.pem go out alone.
    if (!tesselcerts::ReadWholeFile(nas::SysPath(kNasChainPath), &chain)) {
      for (auto& c : CertificateBlocks(chain)) certs.push_back(std::move(c));
    }
    append(certs);
    return out;
  }
  // Without a usable pair the listener serves the daemon's own server
  // certificate. One the daemon's CA issued needs nothing more.
  if (!IssuedBy(daemon_ca_pem, server_cert_pem)) append(CertificateBlocks(server_cert_pem));
  return out;
}

errors::ErrorPtr BuildZip(const std::vector<BundleEntry>& entries, std::string* zip, std::string* failure) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!out) {
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return ZipWriterFailed(failure, std::move(detail));
  }
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (!za) {
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // A failed open leaves the source with the caller, whereas a successful one hands it to the
    // archive.
    zip_source_free(out);
    return ZipWriterFailed(failure, std::move(detail));
  }
  zip_error_fini(&ze);
  zip_source_keep(out);  // read back after zip_close
  // Gives back the extra reference on each return from here on. zip_close and zip_discard drop the
  // archive's own one.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out_guard(out, zip_source_free);

  // AddEntries has already discarded the archive when it fails, so a second discard here would
  // free it twice.
  if (auto err = AddEntries(za, entries, failure)) return err;
  // The entries are read and compressed here. When closing fails, the archive stays open and must
  // be discarded, after its message has been copied.
  if (zip_close(za) != 0) {
    std::string detail = zip_strerror(za);
    zip_discard(za);
    return ZipWriterFailed(failure, std::move(detail));
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || zip_source_open(out) != 0) {
    return ZipWriterFailed(failure, zip_error_strerror(zip_source_error(out)));
  }
  zip->assign(st.size, '\0');
  zip_int64_t n = zip_source_read(out, zip->data(), st.size);
  zip_source_close(out);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return ZipWriterFailed(failure, "short read of the archive");
  }
  if (!ClearDosTimes(zip)) {
    return ZipWriterFailed(failure, "unexpected archive layout");
  }
  return nullptr;
}

errors::ErrorPtr BuildZipFile(const std::vector<BundleEntry>& entries, const std::string& path, std::string* failure) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    // zip_open reports a bare code, unlike zip_open_from_source, so an error object is built from
    // it just to get the text.
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return ZipWriterFailed(failure, std::move(detail));
  }
  if (auto err = AddEntries(za, entries, failure)) return err;
  if (zip_close(za) != 0) {
    std::string detail = zip_strerror(za);
    zip_discard(za);
    return ZipWriterFailed(failure, std::move(detail));
  }
  // Must follow zip_close, since the archive's bytes are not at path before that.
  if (!ClearDosTimesInFile(path)) {
    return ZipWriterFailed(failure, "unexpected archive layout");
  }
  return nullptr;
}

}  // namespace tesselapi
