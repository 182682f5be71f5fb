// Management tokens: JSON Web Tokens signed with HS256 that record a NAS
// session id and the user's identity, accepted only while their signature
// and expiry hold and they are still in the process's token registry.
//
// The signing key lives in a key file ("run/tessel/secret" below the working
// directory for the process-wide Tokens). It is read once, on first use; a
// missing, unreadable or too short file is replaced by a fresh random key
// (written to a temporary file and renamed, mode 0400, folder 0700). When the
// file cannot be written, the fresh key still serves for the process's life.
#pragma once

#include "pkg/errors/errors.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The token's own claims, in the order they appear in its payload.
struct TokenData {
  std::string SID;
  std::string Username;
  std::string UserID;
  bool IsAdmin = false;
  bool IsBackupManagementRole = false;
  bool IsBackupOperationRole = false;
  bool operator==(const TokenData&) const = default;
};

// TokenData plus the registered claim "exp" (seconds since the epoch).
struct CustomClaims : TokenData {
  int64_t ExpiresAt = 0;
};

// Every token expires at most this long after it is made.
inline constexpr std::chrono::seconds kTokenLifetime = std::chrono::hours(1);

// Plain errors of ParseToken and the registry; match with errors::Is.
extern const errors::ErrorPtr ErrTokenMalformed;    // "token is malformed"
extern const errors::ErrorPtr ErrTokenExpired;      // "token is expired"
extern const errors::ErrorPtr ErrTokenNotValidYet;  // "token not active yet"
extern const errors::ErrorPtr ErrInvalidToken;      // "invalid token"

// Key file contents shorter than this are not used as a key.
inline constexpr size_t kMinKeyLength = 16;
// Length of a freshly made key.
inline constexpr size_t kNewKeyLength = 32;

// Reads the key file, or makes a new key and stores it there (see above).
std::string LoadOrMakeSigningKey(const std::string& path);

// The set of tokens issued by this process and not revoked. Entries of
// tokens that have expired are dropped by a clean-up that Create runs at
// most once per token lifetime. Thread-safe.
class TokenRegistry {
 public:
  explicit TokenRegistry(Clock clock);
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  void Create(const std::string& token, std::chrono::system_clock::time_point expires);
  // Records a use; ErrInvalidToken for a token that is not registered.
  errors::ErrorPtr Access(const std::string& token);
  // Removes the token; an unknown token is ignored.
  void Revoke(const std::string& token);
  size_t Size() const;

 private:
  struct Entry {
    std::chrono::system_clock::time_point accessAt;
    std::chrono::system_clock::time_point expires;
  };
  Clock clock_;
  mutable std::mutex writeLocker_;
  std::map<std::string, Entry, std::less<>> accessAt_;
  std::chrono::system_clock::time_point nextCleanerAt_;
};

// Signs and checks tokens with the key of one key file.
class Tokens {
 public:
  explicit Tokens(std::string key_path, Clock clock = std::chrono::system_clock::now);
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // Signs the claims with an expiry of now plus min(lifetime, kTokenLifetime)
  // and registers the token.
  errors::ErrorPtr CreateToken(const TokenData& data, std::chrono::seconds lifetime, std::string* token);
  // Checks, in this order: form (ErrTokenMalformed), signature and algorithm
  // HS256 (ErrInvalidToken), expiry, which must be present
  // (ErrTokenExpired), "nbf" when present (ErrTokenNotValidYet), and
  // registration (ErrInvalidToken). Fills *claims on success.
  errors::ErrorPtr ParseToken(const std::string& token, CustomClaims* claims);
  void Revoke(const std::string& token) { registry_.Revoke(token); }

  TokenRegistry& registry() { return registry_; }
  // The signing key (loaded or made on the first call, exactly once).
  const std::string& Key();
  // True once Key() has the key: later calls touch no file.
  bool KeyLoaded() const { return key_loaded_.load(std::memory_order_acquire); }

 private:
  std::string key_path_;
  Clock clock_;
  std::once_flag key_once_;
  std::string key_;
  std::atomic<bool> key_loaded_{false};
  TokenRegistry registry_;
};

// The process's tokens, keyed by "./run/tessel/secret".
Tokens& ProcessTokens();

// Shorthands on ProcessTokens().
errors::ErrorPtr CreateToken(const std::string& SID, const std::string& Username, const std::string& UserID,
                             bool IsAdmin, bool IsBackupManagementRole, bool IsBackupOperationRole,
                             std::chrono::seconds lifetime, std::string* token);
errors::ErrorPtr ParseToken(const std::string& token, CustomClaims* claims);

}  // namespace auth
