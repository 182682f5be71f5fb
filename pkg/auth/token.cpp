/*
 * Issues and checks HS256-signed web tokens that stay usable only while this process remembers
 * them. Tokens::CreateToken builds the JSON payload itself, signs it with the key from Key() and
 * enters the finished text in the TokenRegistry together with its expiry. ParseToken goes the
 * other way, from form through signature and times to the registry lookup, so a correctly signed
 * token that was never registered, or was revoked, still fails. Both paths share one lazily loaded
 * key, read from a file or else generated and stored there. The registry's mutex guards its map
 * and its next clean-up time.
 */
#include "pkg/auth/token.h"

#include "pkg/log/log.h"

#include <jwt.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace auth {

const errors::ErrorPtr ErrTokenMalformed = errors::New("token is malformed");
const errors::ErrorPtr ErrTokenExpired = errors::New("token is expired");
const errors::ErrorPtr ErrTokenNotValidYet = errors::New("token not active yet");
const errors::ErrorPtr ErrInvalidToken = errors::New("invalid token");

namespace {

using SysTime = std::chrono::system_clock::time_point;

constexpr std::string_view kKeyAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#%-";

tlog::Entry Log() { return tlog::With("origin", "AuthJwt"); }

// Emits a character whenever six bits are waiting. Old bits shifted out at the top of acc do no
// harm, as only the lowest ones are read again. The single byte 0x4d gives 19 and then the two
// bits 01 padded to 010000, so "TQ".
std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Unpadded base64url as JSON Web Tokens use it; false for any other text.
bool DecodeBase64URL(std::string_view in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += char((acc >> bits) & 0xff);
    }
  }
  // A remainder of one character carries only six bits, too few for a byte, so no encoder produces
  // it. Empty input passes and decodes to an empty string.
  return in.size() % 4 != 1;
}

// Returns 32 raw bytes, or an empty string on failure; a real MAC is never empty, so CreateToken
// can test for that.
std::string HmacSha256(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len)) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string RandomKey() {
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % kKeyAlphabet.size();
  std::string key;
  while (key.size() < kNewKeyLength) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      Log().Fatal("no random source for the signing key");
    }
    for (unsigned char b : buf) {
      // The alphabet has 57 characters, so limit is 256 - 28 = 228, four full rounds of it. Bytes
      // 228 to 255 are dropped, since keeping them would favour the first 28 characters.
      if (b >= limit) continue;
      key += kKeyAlphabet[b % kKeyAlphabet.size()];
      if (key.size() == kNewKeyLength) break;
    }
  }
  return key;
}

// Creates the missing folders of `dir` with mode 0700.
std::error_code MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST lets the walk pass over folders that are already there, whose mode stays as it is.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  // mkdir also reports EEXIST when the last name is a plain file, so the result still has to be
  // checked for being a folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Writes a whole file through a temporary file in the same folder and a
// rename, so a reader never sees a half-written key.
std::error_code WriteFileAtomic(const std::filesystem::path& path, const std::string& data, mode_t mode) {
  std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  if (path.parent_path().empty()) tmpl = path.filename().string() + ".XXXXXX";
  // mkstemp replaces the X's in place, so it needs a writable, NUL-terminated buffer; name then
  // holds the real file name for the rename or unlink below.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::error_code ec;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    off += size_t(n);
  }
  // The order matters: contents reach the disk and the final mode is set before the rename, so the
  // target name never shows an incomplete file or another mode. The descriptor is closed even
  // after an error, and the first error is the one reported.
  if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  if (!ec && ::fchmod(fd, mode) != 0) ec = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (!ec && ::rename(name.data(), path.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) ::unlink(name.data());
  return ec;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it counts as read and gives an empty
  // string; the length check in LoadOrMakeSigningKey then rejects it.
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// Reads the claims from a decoded payload. False when a claim has the wrong
// type, which no token of ours has.
bool ReadClaims(const nlohmann::json& p, CustomClaims* c) {
  // An absent or null claim is accepted and leaves the field at its default; only a value of
  // another type is refused.
  auto text = [&](const char* k, std::string* v) {
    auto it = p.find(k);
    if (it == p.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *v = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* k, bool* v) {
    auto it = p.find(k);
    if (it == p.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    *v = it->get<bool>();
    return true;
  };
  return text("SID", &c->SID) && text("Username", &c->Username) && text("UserID", &c->UserID) &&
         flag("IsAdmin", &c->IsAdmin) && flag("IsBackupManagementRole", &c->IsBackupManagementRole) &&
         flag("IsBackupOperationRole", &c->IsBackupOperationRole);
}

}  // namespace

// File contents are used byte for byte, without trimming, so a trailing newline would be part of
// the key. A failure to store a new key is only logged; the next process start then makes a
// different one.
std::string LoadOrMakeSigningKey(const std::string& path) {
  std::string key;
  if (ReadFile(path, &key) && key.size() >= kMinKeyLength) return key;
  key = RandomKey();
  std::filesystem::path p(path);
  if (!p.parent_path().empty()) {
    if (auto ec = MakeDirs(p.parent_path())) {
      Log().Infof("MkdirAll {} FAIL, err: {}", p.parent_path().string(), ec.message());
      return key;
    }
  }
  if (auto ec = WriteFileAtomic(p, key, 0400)) Log().Infof("WriteFile {} FAIL, err: {}", path, ec.message());
  return key;
}

// ---------------------------------------------------------------- registry

TokenRegistry::TokenRegistry(Clock clock) : clock_(std::move(clock)), nextCleanerAt_(clock_() + kTokenLifetime) {}

void TokenRegistry::Create(const std::string& token, SysTime expires) {
  SysTime now = clock_();
  std::lock_guard lock(writeLocker_);
  // A clean-up due more than a lifetime ahead means the wall clock was set
  // back; waiting for it would let entries pile up for as long.
  if (now >= nextCleanerAt_ || nextCleanerAt_ - now > kTokenLifetime) {
    // The comparison matches the one in ParseToken: an entry whose expiry equals now has already
    // expired.
    std::erase_if(accessAt_, [&](const auto& kv) { return kv.second.expires <= now; });
    nextCleanerAt_ = now + kTokenLifetime;
  }
  // Tokens with the same claims and the same expiry second are identical text and share this one
  // entry, so a single Revoke ends them all.
  accessAt_[token] = Entry{now, expires};
}

// Does not look at the entry's expiry. ParseToken has checked "exp" before it calls this, and an
// expired entry may stay here until the next clean-up.
errors::ErrorPtr TokenRegistry::Access(const std::string& token) {
  SysTime now = clock_();
  std::lock_guard lock(writeLocker_);
  auto it = accessAt_.find(token);
  if (it == accessAt_.end()) return ErrInvalidToken;
  it->second.accessAt = now;
  return nullptr;
}

void TokenRegistry::Revoke(const std::string& token) {
  std::lock_guard lock(writeLocker_);
  accessAt_.erase(token);
}

size_t TokenRegistry::Size() const {
  std::lock_guard lock(writeLocker_);
  return accessAt_.size();
}

// ---------------------------------------------------------------- tokens

Tokens::Tokens(std::string key_path, Clock clock)
    : key_path_(std::move(key_path)), clock_(std::move(clock)), registry_(clock_) {}

// Concurrent first callers wait inside call_once until key_ is filled, after which it is never
// written again, so handing out a reference is enough. The flag is stored after key_ so that a
// true KeyLoaded() implies a finished key.
const std::string& Tokens::Key() {
  std::call_once(key_once_, [this] {
    key_ = LoadOrMakeSigningKey(key_path_);
    key_loaded_.store(true, std::memory_order_release);
  });
  return key_;
}

errors::ErrorPtr Tokens::CreateToken(const TokenData& d, std::chrono::seconds lifetime, std::string* token) {
  const std::string& key = Key();
  // Only the upper end is limited: a negative lifetime passes through and gives a token that has
  // already expired.
  auto life = std::min(lifetime, kTokenLifetime);
  // Cutting to whole seconds makes the registry's expiry equal the "exp" claim. A token made at
  // 12:00:00.9 for one hour expires at 13:00:00.
  SysTime expires = std::chrono::time_point_cast<std::chrono::seconds>(clock_() + life);
  // The payload is written here rather than by libjwt, which sorts the
  // claims: peers see them in their declared order, "exp" last.
  nlohmann::ordered_json payload;
  payload["SID"] = d.SID;
  payload["Username"] = d.Username;
  payload["UserID"] = d.UserID;
  payload["IsAdmin"] = d.IsAdmin;
  payload["IsBackupManagementRole"] = d.IsBackupManagementRole;
  payload["IsBackupOperationRole"] = d.IsBackupOperationRole;
  payload["exp"] = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  // The signature covers the encoded text including the dot, not the JSON. The replace handler
  // turns invalid UTF-8 in a name or id into U+FFFD, where the default would throw.
  std::string signing_input = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64URL(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string mac = HmacSha256(key, signing_input);
  // On this path *token is left alone and nothing is registered.
  if (mac.empty()) return errors::New("sign token: HMAC failed");
  *token = signing_input + "." + Base64URL(mac);
  registry_.Create(*token, expires);
  return nullptr;
}

// Every refusal leaves *claims as it was, because the result is collected in a local object and
// moved out at the end.
errors::ErrorPtr Tokens::ParseToken(const std::string& token, CustomClaims* claims) {
  // Form: three base64url parts, the first two JSON objects.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return ErrTokenMalformed;
  std::string header_text, payload_text, sig;
  if (!DecodeBase64URL(std::string_view(token).substr(0, d1), &header_text) ||
      !DecodeBase64URL(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), &payload_text) ||
      !DecodeBase64URL(std::string_view(token).substr(d2 + 1), &sig)) {
    return ErrTokenMalformed;
  }
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() refuses along
  // with arrays and plain values.
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  nlohmann::json payload = nlohmann::json::parse(payload_text, nullptr, false);
  if (!header.is_object() || !payload.is_object()) return ErrTokenMalformed;

  // Signature, and only with the one algorithm we sign with.
  const std::string& key = Key();
  jwt_t* raw = nullptr;
  int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()), int(key.size()));
  std::unique_ptr<jwt_t, void (*)(jwt_t*)> jwt(raw, jwt_free);
  // jwt_decode follows the algorithm named in the token's own header, so an HS512 token made with
  // the right key verifies there and must be refused by this comparison.
  if (rc != 0 || !jwt || jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return ErrInvalidToken;

  // Registered claims.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number()) return ErrInvalidToken;
  // A token is dead from its "exp" second on: with exp 1000 it passes at 999 and fails at 1000.
  // Reading a double also admits fractional times.
  if (exp->get<double>() <= double(now)) return ErrTokenExpired;
  if (auto nbf = payload.find("nbf"); nbf != payload.end()) {
    if (!nbf->is_number()) return ErrInvalidToken;
    if (nbf->get<double>() > double(now)) return ErrTokenNotValidYet;
  }

  CustomClaims c;
  if (!ReadClaims(payload, &c)) return ErrInvalidToken;
  c.ExpiresAt = int64_t(exp->get<double>());
  // Comes last so that only tokens that passed all other checks are recorded as used, and an
  // expired one reports ErrTokenExpired whether or not it is still registered.
  if (auto err = registry_.Access(token)) return err;
  *claims = std::move(c);
  return nullptr;
}

Tokens& ProcessTokens() {
  // Built on the first call, which reads no file yet. The relative path is resolved when the key
  // is first needed, against the working directory of that moment.
  static Tokens tokens("./run/tessel/secret");
  return tokens;
}

errors::ErrorPtr CreateToken(const std::string& SID, const std::string& Username, const std::string& UserID,
                             bool IsAdmin, bool IsBackupManagementRole, bool IsBackupOperationRole,
                             std::chrono::seconds lifetime, std::string* token) {
  return ProcessTokens().CreateToken(
      TokenData{SID, Username, UserID, IsAdmin, IsBackupManagementRole, IsBackupOperationRole}, lifetime, token);
}

errors::ErrorPtr ParseToken(const std::string& token, CustomClaims* claims) {
  return ProcessTokens().ParseToken(token, claims);
}

}  // namespace auth
