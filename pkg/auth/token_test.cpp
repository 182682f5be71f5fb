/*
 * Exercises the signing key file, the tokens and the registry against real files in throwaway
 * folders. The key tests cover loading, replacement, failed storage and concurrent or coroutine
 * first use. The token tests share a fixture with one Tokens object and use libjwt and OpenSSL as
 * a second opinion, both to verify its output and to forge tokens it must refuse. The registry
 * tests replace the clock with a local variable, so hours pass without waiting.
 */
#include "pkg/auth/token.h"

#include "pkg/auth/login.h"
#include "pkg/runtime/runtime.h"

#include <gtest/gtest.h>
#include <jwt.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A fresh folder under the system's temporary directory, removed with its contents when the object
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "authtest.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing. Owner rights are restored first,
    // since a folder without them could not be emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Gives only the permission bits. For a missing file st stays zeroed, so the result is 0 and a
// comparison with 0400 fails as it should.
mode_t Mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An empty key passes as well, so the tests check the length separately.
bool FromAlphabet(const std::string& key) {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#%-";
  return key.find_first_not_of(kAlphabet) == std::string::npos;
}

// Decodes with OpenSSL rather than with the decoder under test. EVP_DecodeBlock wants standard,
// padded base64 and counts padding as output bytes, so these are cut off: "TQ" becomes "TQ==",
// decodes to three bytes and is cut to one. The segment must not be empty, because the last two
// characters are inspected.
std::string DecodeSegment(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  out.resize(n - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// Signs arbitrary grants with libjwt, to make tokens ours never are.
std::string ForeignToken(const std::string& key, jwt_alg_t alg, const nlohmann::json& grants) {
  jwt_t* j = nullptr;
  jwt_new(&j);
  jwt_add_grants_json(j, grants.dump().c_str());
  // Unsigned tokens must be set up without a key; the other algorithms take the given one.
  jwt_set_alg(j, alg, alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
              alg == JWT_ALG_NONE ? 0 : int(key.size()));
  // The returned string belongs to the caller, so it is copied and then freed. If encoding fails,
  // the result is an empty string.
  char* s = jwt_encode_str(j);
  std::string out = s ? s : "";
  free(s);
  jwt_free(j);
  return out;
}

// ---- signing key file

TEST(SigningKeyTest, LoadsOrReplacesTheKeyFile) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // key file content before
    bool keep;                            // the existing content is the key
  };
  // The 16 and 15 byte cases sit on either side of kMinKeyLength. The binary case needs its s
  // suffix, since a plain literal would end at the embedded zero byte.
  const Case cases[] = {
      {"missing file: new key", std::nullopt, false},
      {"40 bytes: used as they are", std::string(40, 'k'), true},
      {"exactly 16 bytes: used", std::string("0123456789abcdef"), true},
      {"binary bytes: used", "\x01\x02\xff\x00 and some more bytes"s, true},
      {"15 bytes: replaced", std::string("0123456789abcde"), false},
      {"empty file: replaced", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/run/tessel/secret";
    if (c.existing) {
      fs::create_directories(dir.path() + "/run/tessel");
      WriteAll(path, *c.existing);
    }
    std::string key = LoadOrMakeSigningKey(path);
    if (c.keep) {
      EXPECT_EQ(key, *c.existing);
      // A kept file is not rewritten, so the checks on mode and contents below apply only to fresh
      // keys.
      continue;
    }
    EXPECT_EQ(key.size(), kNewKeyLength);
    EXPECT_TRUE(FromAlphabet(key)) << key;
    EXPECT_EQ(ReadAll(path), key);
    EXPECT_EQ(Mode(path), 0400u);
    // Only folders that MakeDirs created have mode 0700; those the test made beforehand keep their
    // own.
    if (!c.existing) {
      EXPECT_EQ(Mode(dir.path() + "/run"), 0700u);
    }
    // Nothing but the key is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/run/tessel"), fs::directory_iterator()), 1);
    // The next process start reads the same key.
    EXPECT_EQ(LoadOrMakeSigningKey(path), key);
  }
}

TEST(SigningKeyTest, NewKeysDiffer) {
  TempDir a, b;
  EXPECT_NE(LoadOrMakeSigningKey(a.path() + "/secret"), LoadOrMakeSigningKey(b.path() + "/secret"));
}

TEST(SigningKeyTest, UnwritableFolderStillGivesAKey) {
  TempDir dir;
  // With a plain file named "run", creating "run/tessel" fails even for root, which a folder
  // without write permission would not guarantee.
  WriteAll(dir.path() + "/run", "a file where the folder should be");
  std::string key = LoadOrMakeSigningKey(dir.path() + "/run/tessel/secret");
  EXPECT_EQ(key.size(), kNewKeyLength);
  EXPECT_TRUE(FromAlphabet(key));
}

TEST(SigningKeyTest, LoadedExactlyOnceUnderConcurrentFirstUse) {
  TempDir dir;
  Tokens tokens(dir.path() + "/run/tessel/secret");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already at full size, so the threads
  // need no lock. Had the key been made twice, the values could differ from each other or from the
  // file.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = tokens.Key(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], ReadAll(dir.path() + "/run/tessel/secret"));
}

// The first use of the key in a coroutine reads the key file on the worker
// pool: the I/O thread that the coroutine runs on stays free meanwhile. The
// key file here is a pipe whose key a task on the I/O thread writes.
TEST(SigningKeyTest, FirstLoadLeavesTheIoThreadFree) {
  TempDir dir;
  const std::string path = dir.path() + "/secret";
  // Opening a pipe for reading blocks until a writer opens it, and reading lasts until that writer
  // closes it. The load therefore hangs for exactly as long as the test wants.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Tokens tokens(path);
  std::promise<void> loaded;
  // The handler fulfils the promise whether the coroutine finished or threw, so the wait further
  // down ends either way.
  boost::asio::co_spawn(rt::Io(), LoadSigningKey(tokens), [&loaded](std::exception_ptr) { loaded.set_value(); });
  // Returns once the load has opened the pipe; it then waits for the key.
  const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // At 28 characters the key is above the minimum length; a shorter one would be replaced by a
  // random key and the final comparison would fail.
  const std::string key = "key-from-the-pipe-0123456789";
  // Both the posted task and the fallback may call hand_over. The exchange lets only the first of
  // them write and close, and shared ownership keeps the flag alive for a task that runs late.
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto hand_over = [w, key, handed] {
    if (handed->exchange(true)) return;
    (void)!::write(w, key.data(), key.size());
    ::close(w);
  };
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> ran_done = ran->get_future();
  boost::asio::post(rt::Io(), [ran, hand_over] {
    hand_over();
    ran->set_value();
  });
  // A guard against a hang, not a measure: a free I/O thread runs the task
  // at once; a load that holds it is set free from here.
  const bool io_free = ran_done.wait_for(60s) == std::future_status::ready;
  if (!io_free) hand_over();
  EXPECT_TRUE(io_free) << "the first load of the key held the I/O thread";
  loaded.get_future().wait();
  EXPECT_TRUE(tokens.KeyLoaded());
  EXPECT_EQ(tokens.Key(), key);
}

// ---- tokens

class TokensTest : public ::testing::Test {
 protected:
  std::string KeyPath() const { return dir_.path() + "/secret"; }
  std::string Make(const TokenData& d, std::chrono::seconds life = kTokenLifetime) {
    std::string token;
    EXPECT_EQ(tokens_.CreateToken(d, life, &token), nullptr);
    return token;
  }
  TempDir dir_;
  // Must be declared after dir_, because KeyPath() reads it during initialization.
  Tokens tokens_{KeyPath()};
  TokenData bob_{"sid-1", "bob", "501", false, true, false};
};

TEST_F(TokensTest, RoundTripsTheClaims) {
  auto before = std::chrono::system_clock::now();
  std::string token = Make(bob_);
  CustomClaims c;
  ASSERT_EQ(tokens_.ParseToken(token, &c), nullptr);
  EXPECT_EQ(static_cast<const TokenData&>(c), bob_);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // The bounds leave a second on either side of one hour, since the token may be made just after
  // the second in which before was taken.
  EXPECT_GE(c.ExpiresAt, now + 3599);
  EXPECT_LE(c.ExpiresAt, now + 3601);
}

TEST_F(TokensTest, WritesHeaderAndClaimsInTheirOrder) {
  std::string token = Make(TokenData{"s<1>", "admin", "0", true, false, true});
  size_t d1 = token.find('.'), d2 = token.find('.', d1 + 1);
  EXPECT_EQ(DecodeSegment(token.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  std::string payload = DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
  // The expiry depends on the clock, so it is read back from the payload and put into the expected
  // text. The rest is compared character for character, which also shows that "<" and ">" are not
  // escaped.
  auto exp = nlohmann::json::parse(payload)["exp"].get<int64_t>();
  EXPECT_EQ(payload, R"({"SID":"s<1>","Username":"admin","UserID":"0","IsAdmin":true,)"
                     R"("IsBackupManagementRole":false,"IsBackupOperationRole":true,"exp":)" +
                         std::to_string(exp) + "}");
  // Standard verifiers accept it.
  jwt_t* j = nullptr;
  const std::string& key = tokens_.Key();
  ASSERT_EQ(jwt_decode(&j, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()), int(key.size())), 0);
  EXPECT_STREQ(jwt_get_grant(j, "Username"), "admin");
  jwt_free(j);
}

TEST_F(TokensTest, LifetimeIsCappedAtOneHour) {
  CustomClaims c;
  ASSERT_EQ(tokens_.ParseToken(Make(bob_, std::chrono::hours(5)), &c), nullptr);
  // Taken after the token was made, so a capped expiry can never exceed this time plus 3600
  // seconds, however slow the test runs.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(c.ExpiresAt, now + 3600);
}

TEST_F(TokensTest, RefusesUnusableTokens) {
  const std::string key = tokens_.Key();
  const std::string good = Make(bob_);
  std::string broken = good;
  // Swaps in a different character that is still valid base64url, so the token passes the form
  // check and is refused later.
  broken.back() = broken.back() == 'A' ? 'B' : 'A';
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Good for ten minutes and with correct types, so tokens built from these claims fail only for
  // their key, algorithm or lack of registration.
  nlohmann::json claims = {{"SID", "s"}, {"Username", "bob"}, {"exp", now + 600}};

  struct Case {
    const char* name;
    std::string token;
    errors::ErrorPtr want;
  };
  // Expected errors depend on the order of checks in ParseToken. The token with a future "nbf" is
  // also unregistered, yet reports ErrTokenNotValidYet because times are checked first. The
  // expired one comes from CreateToken with a lifetime of -10 seconds, so it is signed and
  // registered and only its time is wrong.
  const Case cases[] = {
      {"no token at all", "hello", ErrTokenMalformed},
      {"empty", "", ErrTokenMalformed},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.e30", ErrTokenMalformed},
      {"four parts", good + ".x", ErrTokenMalformed},
      {"header not base64", "!!!." + good.substr(good.find('.') + 1), ErrTokenMalformed},
      {"payload not JSON", good.substr(0, good.find('.')) + ".bm90IGpzb24." + "abc", ErrTokenMalformed},
      {"broken signature", broken, ErrInvalidToken},
      {"expired", Make(bob_, -10s), ErrTokenExpired},
      {"signed with another key", ForeignToken("another key of some length", JWT_ALG_HS256, claims),
       ErrInvalidToken},
      {"alg none", ForeignToken("", JWT_ALG_NONE, claims), ErrInvalidToken},
      {"HS512 with the right key", ForeignToken(key, JWT_ALG_HS512, claims), ErrInvalidToken},
      {"no exp", ForeignToken(key, JWT_ALG_HS256, {{"SID", "s"}}), ErrInvalidToken},
      {"not before in the future", ForeignToken(key, JWT_ALG_HS256, {{"exp", now + 600}, {"nbf", now + 300}}),
       ErrTokenNotValidYet},
      {"right key but never issued here", ForeignToken(key, JWT_ALG_HS256, claims), ErrInvalidToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomClaims out;
    // A marker that must survive, showing that a refused token writes nothing to the caller's
    // claims.
    out.Username = "untouched";
    errors::ErrorPtr err = tokens_.ParseToken(c.token, &out);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err->Message();
    EXPECT_EQ(out.Username, "untouched");
  }
}

TEST_F(TokensTest, RevokedAndOtherProcessTokensAreInvalid) {
  std::string token = Make(bob_);
  CustomClaims c;
  ASSERT_EQ(tokens_.ParseToken(token, &c), nullptr);
  tokens_.Revoke(token);
  EXPECT_EQ(tokens_.ParseToken(token, &c), ErrInvalidToken);
  tokens_.Revoke(token);  // unknown: ignored

  // A later process start reuses the key file but not the registry.
  std::string older = Make(bob_);
  Tokens restarted(KeyPath());
  // Equal keys rule out the signature as the reason for the refusal that follows.
  EXPECT_EQ(restarted.Key(), tokens_.Key());
  EXPECT_EQ(restarted.ParseToken(older, &c), ErrInvalidToken);
}

TEST(TokenRegistryTest, DropsExpiredEntriesOncePerLifetime) {
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  // The clock reads now by reference, so adding to the variable moves the registry's time. The
  // first clean-up is due one hour after this start.
  TokenRegistry reg([&] { return now; });
  reg.Create("short", now + 10min);
  reg.Create("long", now + 1h);
  EXPECT_EQ(reg.Access("short"), nullptr);
  EXPECT_EQ(reg.Access("nope"), ErrInvalidToken);

  now += 30min;  // "short" has expired, but the clean-up is not due yet
  reg.Create("third", now + 1h);
  EXPECT_EQ(reg.Size(), 3u);

  // Now 61 minutes after the start: "short" (10 minutes) and "long" (60) go, while "third" (90)
  // stays and "fourth" joins it, hence two entries.
  now += 31min;  // due: only expired entries go
  reg.Create("fourth", now + 1h);
  EXPECT_EQ(reg.Size(), 2u);
  EXPECT_EQ(reg.Access("short"), ErrInvalidToken);
  EXPECT_EQ(reg.Access("long"), ErrInvalidToken);
  EXPECT_EQ(reg.Access("third"), nullptr);

  // At 241 minutes the remaining entries, due at 90 and 121, have both expired, so only the new
  // one is left.
  now += 3h;
  reg.Create("fifth", now + 1h);
  EXPECT_EQ(reg.Size(), 1u);
}

// Entries go once their tokens have expired however the wall clock was set
// meanwhile; tokens still valid by the clock stay usable.
TEST(TokenRegistryTest, CleanUpKeepsItsPaceWhenTheWallClockIsSet) {
  struct Case {
    const char* name;
    std::chrono::minutes step;
  };
  const Case cases[] = {{"set back a day", -24h}, {"set back two hours", -2h}, {"set forward a day", 24h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    TokenRegistry reg([&] { return now; });
    reg.Create("before", now + 1h);
    now += c.step;
    // This call must clean up in every case and set the next one an hour ahead. Set back two
    // hours, the old due time lies three hours away, more than a lifetime, so it is discarded.
    // Without that, "after" would still be there when "last" is created 61 minutes later.
    reg.Create("after", now + 10min);
    now += 61min;
    reg.Create("last", now + 1h);
    EXPECT_EQ(reg.Access("after"), ErrInvalidToken);  // expired an hour ago
    EXPECT_EQ(reg.Access("last"), nullptr);
    // A clock set back leaves "before" unexpired, so it must still work.
    EXPECT_EQ(reg.Access("before") == nullptr, c.step < -1h);
  }
}

}  // namespace
}  // namespace auth
