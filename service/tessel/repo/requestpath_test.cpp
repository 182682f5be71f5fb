/*
 * Runs RequestPathRepo over a real database in a scratch folder and checks when it answers from
 * memory and when it goes to the store. A counting wrapper sits between the two, so the tests can
 * tell a coalesced stamp from one that was written. Posted background jobs are parked in a list
 * and run on the test's own thread, which makes the moment of each write deterministic. Stored
 * stamps are read back through a second opening of the same database, so they show what reached
 * the file and not what the front holds in memory.
 */
#include "service/tessel/repo/requestpath.h"

#include "service/tessel/repo/repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace repo {
namespace {

namespace fs = std::filesystem;
using tesselmodels::Certificate;
using tesselmodels::Time;

// Time is finer than a second here, so the front's rounding can be seen: AtMillis(1000, 990) goes
// in and AtMillis(1000) is what gets stored.
Time AtMillis(int64_t unix_seconds, int64_t millis = 0) {
  return Time(std::chrono::seconds(unix_seconds)) + std::chrono::milliseconds(millis);
}

// The real store in a scratch folder, counting what reaches it; a hook may
// act while a credential is being read.
class CountingStore final : public tesselmodels::Repository {
 public:
  explicit CountingStore(std::unique_ptr<Repo> inner) : inner_(std::move(inner)) {}

  // Both count calls that arrive, before the inner store has answered, so a failed call counts as
  // well.
  std::atomic<int> lookups{0}, stamps{0};
  std::function<void()> during_lookup;

  errors::ErrorPtr CreateCertificate(const Certificate& c) override { return inner_->CreateCertificate(c); }
  errors::ErrorPtr DeleteCertificate(const std::string& n) override { return inner_->DeleteCertificate(n); }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    ++lookups;
    auto found = inner_->GetUserPermissions(key, byName);
    // The row is already read at this point, so whatever the hook writes makes `found` stale. The
    // exchange empties the hook before calling it: it fires once, and a lookup made from inside it
    // would not run it again.
    if (during_lookup) std::exchange(during_lookup, nullptr)();
    return found;
  }
  errors::ErrorPtr ListCertificates(std::vector<Certificate>* out) override { return inner_->ListCertificates(out); }
  errors::ErrorPtr ReadConfig(const std::string& k, std::string* v) override { return inner_->ReadConfig(k, v); }
  errors::ErrorPtr UpdateCertificate(const std::string& n, const Certificate& c) override {
    return inner_->UpdateCertificate(n, c);
  }
  errors::ErrorPtr UpdateConfig(const std::string& k, const std::string& v) override {
    return inner_->UpdateConfig(k, v);
  }
  errors::ErrorPtr UpdateLastUsedAt(const std::string& key, bool byName, Time t) override {
    ++stamps;
    return inner_->UpdateLastUsedAt(key, byName, t);
  }
  errors::ErrorPtr GetCertificate(const std::string& n, Certificate* out) override {
    return inner_->GetCertificate(n, out);
  }
  errors::ErrorPtr GetCertificateByDescription(const std::string& d, const std::string& e, Certificate* out) override {
    return inner_->GetCertificateByDescription(d, e, out);
  }

 private:
  std::unique_ptr<Repo> inner_;
};

// Background jobs wait in a list until the test runs them.
struct ManualPool {
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  // The returned closure keeps a bare pointer to this pool, so the pool must outlive every front
  // that posts to it.
  RequestPathRepo::Post Post() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    };
  }
  // Takes the list under the lock but runs the jobs without it, so a job may post another without
  // deadlocking; that one waits for the next call. The result counts jobs run, not stamps written:
  // a job that finds nothing waiting still counts.
  size_t RunAll() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(jobs);
    }
    for (auto& j : now) j();
    return now.size();
  }
};

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in them.
    std::string tmpl = (fs::temp_directory_path() / "tessel-reqpath-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    front_ = Open();
    Certificate secret;
    secret.Name = "laptop";
    secret.Type = "secret";
    secret.Secret = "S-0123456789";
    secret.Username = "bob";
    secret.Description = "Bob laptop";
    secret.Permissions = tesselmodels::StringSlice(std::vector<std::string>{"nasstatus"});
    secret.IsEnabled = true;
    ASSERT_EQ(front_->CreateCertificate(secret), nullptr);
  }
  void TearDown() override {
    // Closing the front writes the stamps still waiting, so it has to happen while the database
    // folder exists.
    front_.reset();
    fs::remove_all(dir_);
  }

  // No certificate reader is passed, so lookups by name through this front carry no certificate.
  std::unique_ptr<RequestPathRepo> Open() {
    errors::ErrorPtr err;
    auto inner = OpenRepo(dir_ + "/tessel.db", &err);
    EXPECT_NE(inner, nullptr) << (err ? err->Message() : "");
    auto counting = std::make_unique<CountingStore>(std::move(inner));
    // Taken before ownership moves into the front. The pointer is good only while the front, or a
    // posted job that shares its state, is alive.
    store_ = counting.get();
    return std::make_unique<RequestPathRepo>(std::move(counting), pool_.Post());
  }

  // Does not go through front_ or store_, so it also works after the front has been closed and
  // leaves the counters alone.
  Time StoredLastUse() {
    errors::ErrorPtr err;
    auto raw = OpenRepo(dir_ + "/tessel.db", &err);
    Certificate c;
    EXPECT_EQ(raw->GetCertificate("laptop", &c), nullptr);
    return c.LastUsedAt;
  }

  std::string dir_;
  ManualPool pool_;
  CountingStore* store_ = nullptr;
  // Declared after pool_ so that it is destroyed first.
  std::unique_ptr<RequestPathRepo> front_;
};

TEST_F(RequestPathTest, LookupsServeFromMemoryUntilACredentialWrite) {
  EXPECT_FALSE(front_->KnownUserPermissions("S-0123456789", false).has_value());
  ASSERT_EQ(front_->GetUserPermissions("S-0123456789", false).err, nullptr);
  auto known = front_->KnownUserPermissions("S-0123456789", false);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->user, "bob");
  EXPECT_EQ(known->description, "Bob laptop");
  EXPECT_EQ(known->permissions, (std::map<std::string, bool>{{"nasstatus", true}}));
  // The same key as a certificate name is another credential.
  EXPECT_FALSE(front_->KnownUserPermissions("S-0123456789", true).has_value());

  // Each kind of credential write forgets every answer; settings do not.
  struct Case {
    const char* name;
    std::function<errors::ErrorPtr()> write;
    bool forgets;
  };
  Certificate disabled;
  disabled.Description = "Bob laptop";
  disabled.IsEnabled = false;
  Certificate other;
  other.Name = "other";
  other.Secret = "S-other-000000";
  // The order matters: "other" must be made before it can be deleted, and "disabled" comes last
  // because after it the lookup that refills the memory is refused.
  const Case cases[] = {
      {"settings", [&] { return front_->UpdateConfig("settings", "{}"); }, false},
      {"another credential made", [&] { return front_->CreateCertificate(other); }, true},
      {"another credential deleted", [&] { return front_->DeleteCertificate("other"); }, true},
      {"a failed write",
       [&] {
         // SetUp already made "laptop", so this create fails. The front moves its generation on
         // whatever the store returned, hence `forgets` is true; the null returned below only
         // satisfies the loop's shared check.
         Certificate duplicate;
         duplicate.Name = "laptop";
         EXPECT_NE(front_->CreateCertificate(duplicate), nullptr);
         return errors::ErrorPtr();
       },
       true},
      {"disabled", [&] { return front_->UpdateCertificate("laptop", disabled); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)front_->GetUserPermissions("S-0123456789", false);
    EXPECT_EQ(c.write(), nullptr);
    // The lookup at the top of each turn refills the memory; without it, a case that forgets would
    // pass merely because the one before had emptied it.
    EXPECT_EQ(front_->KnownUserPermissions("S-0123456789", false).has_value(), !c.forgets);
  }
  // The disabled credential is refused by the store, and a refusal is
  // never remembered.
  EXPECT_TRUE(errors::Is(front_->GetUserPermissions("S-0123456789", false).err, *ErrCertificateNotEnabled));
  EXPECT_FALSE(front_->KnownUserPermissions("S-0123456789", false).has_value());
  EXPECT_TRUE(errors::Is(front_->GetUserPermissions("S-unknown-00000", false).err, *ErrCertificateNotFound));
  EXPECT_FALSE(front_->KnownUserPermissions("S-unknown-00000", false).has_value());
}

TEST_F(RequestPathTest, AnAnswerReadAcrossAWriteIsNotKept) {
  Certificate disabled;
  disabled.Description = "Bob laptop";
  disabled.IsEnabled = false;
  // The row was read as enabled; the write lands before the answer is kept.
  store_->during_lookup = [&] { ASSERT_EQ(front_->UpdateCertificate("laptop", disabled), nullptr); };
  // With generation g noted before the read, the hook's update moves it to g+1. The caller still
  // gets the enabled row, but g no longer matches, so it is not stored.
  EXPECT_EQ(front_->GetUserPermissions("S-0123456789", false).err, nullptr);
  EXPECT_FALSE(front_->KnownUserPermissions("S-0123456789", false).has_value());
}

// A lookup by name carries the client certificate on file for the name,
// and only an answer that has one is kept: one read while a new
// credential's files are not yet in place must not outlive them.
TEST_F(RequestPathTest, NameLookupsCarryTheCertificateOnFile) {
  struct Case {
    const char* name;
    std::string der;
    errors::ErrorPtr err;
    // Unset and empty differ: unset means no certificate is on file and the name decides, empty
    // means none can match.
    std::optional<std::string> certificate;
    bool kept;
  };
  const Case cases[] = {
      {"on file", "DER-1", nullptr, "DER-1", true},
      {"no file: the name decides", "", nullptr, std::nullopt, false},
      {"unreadable: no certificate matches", "", errors::New("read certs/client-bob-1.cert: I/O error"),
       std::string(), false},
  };
  errors::ErrorPtr err;
  auto inner = OpenRepo(dir_ + "/tessel.db", &err);
  ASSERT_NE(inner, nullptr);
  // While this is null, any call to the reader fails the test. The lambda holds it by reference,
  // so each assignment changes what the next lookup sees.
  const Case* current = nullptr;
  RequestPathRepo front(std::move(inner), pool_.Post(), [&current](const std::string& name, std::string* der) {
    if (!current) {
      ADD_FAILURE() << "certificate read for " << name;
      return errors::ErrorPtr();
    }
    EXPECT_EQ(name, "client-bob-1");
    *der = current->der;
    return current->err;
  });
  Certificate cert;
  cert.Name = "client-bob-1";
  cert.Type = "certificate";
  cert.Username = "bob";
  cert.Description = "Bob desk";
  cert.Permissions = tesselmodels::StringSlice(std::vector<std::string>{"nasstatus"});
  cert.IsEnabled = true;
  ASSERT_EQ(front.CreateCertificate(cert), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    ASSERT_EQ(front.UpdateCertificate(cert.Name, cert), nullptr);  // forgets the last answer
    auto found = front.GetUserPermissions(cert.Name, true);
    // Holds for the unreadable file too: the reader's error is logged, and the caller sees it only
    // as an empty certificate.
    ASSERT_EQ(found.err, nullptr);
    EXPECT_EQ(found.user, "bob");
    EXPECT_EQ(found.certificate, c.certificate);
    auto known = front.KnownUserPermissions(cert.Name, true);
    ASSERT_EQ(known.has_value(), c.kept);
    if (known) {
      EXPECT_EQ(known->certificate, c.certificate);
    }
  }
  // A secret has no file to match.
  current = nullptr;
  // This secret was made through front_ and is found here because both fronts open the same
  // database file.
  auto secret = front.GetUserPermissions("S-0123456789", false);
  ASSERT_EQ(secret.err, nullptr);
  EXPECT_FALSE(secret.certificate.has_value());
}

TEST_F(RequestPathTest, LastUseIsCoalescedToOneWritePerSecond) {
  // A burst within one second: one write, of whole seconds.
  for (int ms = 0; ms < 1000; ms += 10) EXPECT_EQ(front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(1000, ms)), nullptr);
  // All hundred stamps, 1000.000 to 1000.990, round down to 1000. The first one posts the job; the
  // rest find 1000 already waiting and return.
  EXPECT_EQ(pool_.RunAll(), 1u);
  EXPECT_EQ(store_->stamps.load(), 1);
  EXPECT_EQ(StoredLastUse(), AtMillis(1000));
  // The same second again writes nothing; an older one neither.
  (void)front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(1000, 999));
  (void)front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(999, 500));
  // 1000.999 rounds to 1000 and 999.500 to 999. Neither is later than the written 1000, so no job
  // is even posted.
  EXPECT_EQ(pool_.RunAll(), 0u);
  // Seconds that pile up before the writer runs: the newest is written once.
  for (int s = 1001; s <= 1005; ++s) (void)front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(s, 300));
  // 1001 posts the job, then 1002 to 1005 each replace the waiting stamp while that job is still
  // due.
  EXPECT_EQ(pool_.RunAll(), 1u);
  EXPECT_EQ(store_->stamps.load(), 2);
  EXPECT_EQ(StoredLastUse(), AtMillis(1005));
}

TEST_F(RequestPathTest, WaitingStampsAreWrittenAtFlushAndAtTheEnd) {
  (void)front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(2000, 250));
  front_->FlushLastUse();
  EXPECT_EQ(StoredLastUse(), AtMillis(2000));
  // The writer job that was posted finds nothing left.
  pool_.RunAll();
  EXPECT_EQ(store_->stamps.load(), 1);

  (void)front_->UpdateLastUsedAt("S-0123456789", false, AtMillis(2001, 750));
  // The flush cleared the scheduled mark, so the stamp above posted a new job. The destructor
  // writes 2001 itself, and that job keeps the shared state alive until it has run.
  front_.reset();  // the writer never ran
  EXPECT_EQ(StoredLastUse(), AtMillis(2001));
  pool_.RunAll();  // a late job of a closed front writes nothing more
}

}  // namespace
}  // namespace repo
