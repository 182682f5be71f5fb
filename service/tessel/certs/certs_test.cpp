#include "service/tessel/certs/certs.h"

#include "pkg/log/log.h"
#include "pkg/encoding/printf.h"
#include "service/tessel/certs/files.h"
#include "tests/support/certs.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace tesselcerts {
namespace {

namespace fs = std::filesystem;
using tesselmodels::Certificate;

// ---- doubles

class FakeRepo : public tesselmodels::Repository {
 public:
  const errors::ErrorPtr kDuplicate = errors::New("duplicate certificate");
  const errors::ErrorPtr kNotFound = errors::New("certificate not found");
  const errors::ErrorPtr kNotEnabled = errors::New("certificate not enabled");

  std::vector<Certificate> rows;
  errors::ErrorPtr fail_create;
  errors::ErrorPtr fail_delete;
  int deletes = 0;

  errors::ErrorPtr CreateCertificate(const Certificate& cert) override {
    if (fail_create) return fail_create;
    if (Find(cert.Name)) return kDuplicate;
    rows.push_back(cert);
    if (tesselmodels::IsZeroTime(rows.back().CreatedAt)) rows.back().CreatedAt = std::chrono::system_clock::now();
    return nullptr;
  }
  errors::ErrorPtr DeleteCertificate(const std::string& name) override {
    ++deletes;
    if (fail_delete) return fail_delete;
    std::erase_if(rows, [&](const Certificate& c) { return c.Name == name; });
    return nullptr;
  }
  tesselmodels::UserPermissions GetUserPermissions(const std::string& key, bool byName) override {
    tesselmodels::UserPermissions p;
    const Certificate* c = byName ? Find(key) : nullptr;
    if (c == nullptr || key.empty()) {
      p.err = kNotFound;
    } else if (!c->IsEnabled) {
      p.err = kNotEnabled;
    } else {
      p.user = c->Username;
      p.description = c->Description;
    }
    return p;
  }
  errors::ErrorPtr GetCertificate(const std::string& name, Certificate* out) override {
    const Certificate* c = Find(name);
    if (c == nullptr || name.empty()) return kNotFound;
    *out = *c;
    return nullptr;
  }
  errors::ErrorPtr GetCertificateByDescription(const std::string& description, const std::string& except,
                                               Certificate* out) override {
    for (const auto& c : rows)
      if (c.Description == description && (except.empty() || c.Name != except)) {
        *out = c;
        return nullptr;
      }
    return kNotFound;
  }
  errors::ErrorPtr ListCertificates(std::vector<Certificate>* out) override {
    out->assign(rows.begin(), rows.begin() + std::min<size_t>(rows.size(), 100));
    return nullptr;
  }
  errors::ErrorPtr ReadConfig(const std::string&, std::string* value) override {
    value->clear();
    return nullptr;
  }
  errors::ErrorPtr UpdateCertificate(const std::string& name, const Certificate& cert) override {
    Certificate* c = Find(name);
    if (c == nullptr) return kNotFound;
    c->Description = cert.Description;
    c->Permissions = cert.Permissions;
    c->IsEnabled = cert.IsEnabled;
    return nullptr;
  }
  errors::ErrorPtr UpdateConfig(const std::string&, const std::string&) override { return nullptr; }
  errors::ErrorPtr UpdateLastUsedAt(const std::string&, bool, tesselmodels::Time) override { return nullptr; }

  Certificate* Find(const std::string& name) {
    for (auto& c : rows) {
      if (c.Name == name) return &c;
    }
    return nullptr;
  }
};

class FakeEvents : public chronel::Chronelger {
 public:
  struct Event {
    std::string severity;
    int64_t id;
    std::string text;
  };
  std::vector<Event> events;

  Chronelger& Error(std::string_view t) override { return Add("error", std::string(t)); }
  Chronelger& Info(std::string_view t) override { return Add("info", std::string(t)); }
  Chronelger& Notify(std::string_view t) override { return Add("notice", std::string(t)); }
  Chronelger& Warn(std::string_view t) override { return Add("warning", std::string(t)); }
  Chronelger& ErrorfArgs(std::string_view f, std::vector<encoding::FormatArg> v) override {
    return Add("error", encoding::Sprintf(f, v));
  }
  Chronelger& InfofArgs(std::string_view f, std::vector<encoding::FormatArg> v) override {
    return Add("info", encoding::Sprintf(f, v));
  }
  Chronelger& NotifyfArgs(std::string_view f, std::vector<encoding::FormatArg> v) override {
    return Add("notice", encoding::Sprintf(f, v));
  }
  Chronelger& WarnfArgs(std::string_view f, std::vector<encoding::FormatArg> v) override {
    return Add("warning", encoding::Sprintf(f, v));
  }
  Chronelger& Apply(const chronel::WithValue& v) override {
    if (auto* m = std::get_if<chronel::MessageID>(&v)) id_ = m->id;
    return *this;
  }

 private:
  Chronelger& Add(std::string sev, std::string text) {
    events.push_back({std::move(sev), id_, std::move(text)});
    return *this;
  }
  int64_t id_ = 0;
};

// ---- helpers

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

X509Ptr LoadCert(const std::string& path) {
  auto block = DecodeFirstPEM(ReadFile(path));
  if (!block || block->type != "CERTIFICATE") return nullptr;
  X509Ptr cert;
  if (ParseCertificate(block->bytes, &cert)) return nullptr;
  return cert;
}

// Verifies cert against ca alone for a TLS purpose; returns the OpenSSL
// verdict text ("ok" when it chains).
std::string Verify(X509* cert, X509* ca, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  int ok = X509_verify_cert(ctx);
  std::string verdict = ok == 1 ? "ok" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return verdict;
}

struct SubjectEntry {
  std::string oid;
  int asn1_type;
  std::string value;
  int rdn;
  bool operator==(const SubjectEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SubjectEntry& e) {
  return os << "{" << e.oid << " type=" << e.asn1_type << " '" << e.value << "' rdn=" << e.rdn << "}";
}

std::vector<SubjectEntry> SubjectOf(X509* cert) {
  std::vector<SubjectEntry> out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    char oid[80];
    OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(e), 1);
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    out.push_back({oid, ASN1_STRING_type(s),
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s))),
                   X509_NAME_ENTRY_set(e)});
  }
  return out;
}

int64_t Serial(X509* cert) {
  int64_t v = 0;
  ASN1_INTEGER_get_int64(&v, X509_get0_serialNumber(cert));
  return v;
}

time_t TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return ::timegm(&tm);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

tesselmodels::CreateCACertificateOption CAOption() {
  tesselmodels::CreateCACertificateOption o;
  o.CommonName = std::string(kCACommonName);
  o.Organization = {std::string(kVeltraOrganization)};
  o.ValidityDays = kDefaultValidityDays;
  return o;
}

tesselmodels::CreateCertificateOption ServerOption() {
  tesselmodels::CreateCertificateOption o;
  o.CommonName = std::string(kServerCommonName);
  o.Organization = {std::string(kVeltraOrganization)};
  o.ValidityDays = kDefaultValidityDays;
  return o;
}

tesselmodels::CreateCertificateOption ClientOption(const std::string& name) {
  tesselmodels::CreateCertificateOption o;
  o.CommonName = name;
  o.Organization = {"MyOrg"};
  o.ValidityDays = kDefaultValidityDays;
  o.Overwrite = true;
  o.IsClient = true;
  o.Username = "admin_ü";
  o.Permissions = tesselmodels::StringSlice{"files", "write"};
  o.Description = "laptop";
  return o;
}

// Runs fn while no file may grow past limit bytes: a real write failure,
// which even root cannot get around.
errors::ErrorPtr WithFileSizeLimit(rlim_t limit, const std::function<errors::ErrorPtr()>& fn) {
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = limit;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return errors::New("setrlimit failed");
  errors::ErrorPtr err = fn();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  return err;
}

bool Logged(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tessel-certs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    events_ = std::make_shared<FakeEvents>();
    hooks_.NotifyPermissionUpdated = [this](const std::string& name) { notified_.push_back(name); };
    hooks_.RestartServer = [this]() -> errors::ErrorPtr {
      ++restarts_;
      return restart_error_;
    };
    ca_ = std::make_unique<CertificateAuthority>(&repo_, hooks_, root_);
    tlog::SetLevel(tlog::Level::Info);
    tlog::CaptureForTest(&log_);
  }
  void TearDown() override {
    tlog::CaptureForTest(nullptr);
    tlog::SetLevel(tlog::Level::Error);
    fs::remove_all(root_);
  }

  std::string Path(const std::string& name) { return root_ + "/certs/" + name; }
  void MakeCAAndServer() {
    ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
    ASSERT_EQ(ca_->CreateCertificate(nullptr, ServerOption()), nullptr);
  }

  // ca.cert certifies the key in ca.key.
  void ExpectCAPairMatches() {
    X509Ptr cert = LoadCert(Path("ca.cert"));
    auto key_block = DecodeFirstPEM(ReadFile(Path("ca.key")));
    ASSERT_TRUE(cert && key_block);
    PKeyPtr key;
    ASSERT_EQ(ParseECPrivateKey(key_block->bytes, &key), nullptr);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  }

  std::string root_;
  FakeRepo repo_;
  std::shared_ptr<FakeEvents> events_;
  Hooks hooks_;
  std::vector<std::string> notified_;
  std::atomic<int> restarts_{0};
  errors::ErrorPtr restart_error_;
  std::vector<std::string> log_;
  std::unique_ptr<CertificateAuthority> ca_;
};

// ---- CA and issued certificates

TEST_F(CertsTest, CAIsASelfSignedP256AuthorityWithItsFileModes) {
  int64_t before = NowNs();
  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);

  EXPECT_EQ(ModeOf(Path("ca.cert")), 0644);
  EXPECT_EQ(ModeOf(Path("ca.key")), 0600);
  auto key_block = DecodeFirstPEM(ReadFile(Path("ca.key")));
  ASSERT_TRUE(key_block);
  EXPECT_EQ(key_block->type, "EC PRIVATE KEY");
  PKeyPtr key;
  ASSERT_EQ(ParseECPrivateKey(key_block->bytes, &key), nullptr);
  char group[64];
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof(group), &len);
  EXPECT_STREQ(group, "prime256v1");

  X509Ptr cert = LoadCert(Path("ca.cert"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(Verify(cert.get(), cert.get(), X509_PURPOSE_ANY), "ok");
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN});
  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_XKUSAGE, 0u);
  EXPECT_GE(Serial(cert.get()), before);
  EXPECT_LE(Serial(cert.get()), NowNs());

  std::vector<SubjectEntry> want = {
      {"2.5.4.10", V_ASN1_PRINTABLESTRING, "Veltra Systems, Inc.", 0},
      {"2.5.4.3", V_ASN1_PRINTABLESTRING, "TESSEL CA", 1},
  };
  EXPECT_EQ(SubjectOf(cert.get()), want);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  EXPECT_TRUE(Logged(log_, "CA certificate and private key created successfully for CommonName: TESSEL CA"));
}

TEST_F(CertsTest, CACreationRefusals) {
  auto no_cn = CAOption();
  no_cn.CommonName.clear();
  EXPECT_EQ(ca_->CreateCACertificate(no_cn), ErrCommonNameRequired);
  EXPECT_FALSE(fs::exists(Path("ca.cert")));

  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
  std::string first = ReadFile(Path("ca.cert"));
  EXPECT_EQ(ca_->CreateCACertificate(CAOption()), ErrCACertificateExists);
  EXPECT_EQ(ReadFile(Path("ca.cert")), first);

  auto again = CAOption();
  again.Overwrite = true;
  EXPECT_EQ(ca_->CreateCACertificate(again), nullptr);
  EXPECT_NE(ReadFile(Path("ca.cert")), first);
}

TEST_F(CertsTest, AFailedCACreationLeavesNoCertificateAndIsRepeated) {
  // The key (about 230 bytes) fits, the certificate (about 600) does not.
  errors::ErrorPtr err = WithFileSizeLimit(400, [&] { return ca_->CreateCACertificate(CAOption()); });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation)) << err->Message();
  EXPECT_FALSE(fs::exists(Path("ca.cert")));
  std::string path;
  EXPECT_EQ(ca_->GetCACertificatePath(&path), ErrCACertificateNotFound);

  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
  ExpectCAPairMatches();
}

// A lost ca.cert is made again for the CA key that stayed, so the
// certificates that key issued keep verifying; a key that does not decode is
// replaced.
TEST_F(CertsTest, LostCACertificateIsMadeAgainForTheKeptKey) {
  MakeCAAndServer();
  const std::string key = ReadFile(Path("ca.key"));
  fs::remove(Path("ca.cert"));
  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
  EXPECT_EQ(ReadFile(Path("ca.key")), key);
  X509Ptr ca = LoadCert(Path("ca.cert"));
  X509Ptr server = LoadCert(Path("TESSEL Server.cert"));
  ASSERT_TRUE(ca && server);
  EXPECT_EQ(X509_check_issued(ca.get(), server.get()), X509_V_OK);
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);

  fs::remove(Path("ca.cert"));
  std::ofstream(Path("ca.key"), std::ios::trunc) << "damaged";
  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
  EXPECT_NE(ReadFile(Path("ca.key")), "damaged");
  ExpectCAPairMatches();
}

// A kill between staging and renaming leaves "<file>.tmp-XXXXXX" behind;
// the next start removes those files and nothing else.
TEST_F(CertsTest, StartingRemovesStaleTemporaryFilesOnly) {
  MakeCAAndServer();
  const std::string ca_key = ReadFile(Path("ca.key"));
  enum Kind { kFile, kDir, kLink };
  struct Case {
    std::string name;
    Kind kind;
    bool kept;
  };
  const Case cases[] = {
      {"laptop.key.tmp-Ab12Cd", kFile, false},
      {"ca.cert.tmp-ZZZZZZ", kFile, false},
      {"TESSEL Server.key.bak.tmp-0a1b2c", kFile, false},
      {".tmp-Ab12Cd", kFile, true},
      {"notes.tmp-Ab12C", kFile, true},
      {"notes.tmp-Ab12Cde", kFile, true},
      {"notes.tmp-Ab!2Cd", kFile, true},
      {"notes.tmp-Ab12Cd.txt", kFile, true},
      {"folder.key.tmp-Ab12Cd", kDir, true},
      {"link.key.tmp-Ab12Cd", kLink, true},
  };
  for (const auto& c : cases) {
    const std::string p = Path(c.name);
    if (c.kind == kFile) std::ofstream(p) << "-----BEGIN EC PRIVATE KEY-----";
    if (c.kind == kDir) fs::create_directory(p);
    if (c.kind == kLink) fs::create_symlink(Path("ca.key"), p);
  }
  std::ofstream(root_ + "/outside.key.tmp-Ab12Cd") << "not in certs";

  CertificateAuthority restarted(&repo_, hooks_, root_);

  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(Path(c.name))), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(root_ + "/outside.key.tmp-Ab12Cd"));
  EXPECT_EQ(ReadFile(Path("ca.key")), ca_key);
  for (const char* name : {"ca.cert", "TESSEL Server.key", "TESSEL Server.cert"}) {
    EXPECT_TRUE(fs::exists(Path(name))) << name;
  }
  EXPECT_TRUE(Logged(log_, "removed stale temporary file"));
  CertificateAndKey pair;
  EXPECT_EQ(restarted.ReadServerCertificate(&pair), nullptr);
}

TEST_F(CertsTest, IssuedCertificatesChainToTheCAWithTheirSubjectAndExtensions) {
  MakeCAAndServer();
  int64_t before = NowNs();
  auto client = ClientOption("client-admin-1700000000");
  ASSERT_EQ(ca_->CreateCertificate(events_, client), nullptr);

  X509Ptr ca = LoadCert(Path("ca.cert"));
  ASSERT_TRUE(ca);
  struct Case {
    std::string name;
    std::vector<SubjectEntry> subject;
  };
  const Case cases[] = {
      {"TESSEL Server",
       {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "", 0},
        {"2.5.4.10", V_ASN1_PRINTABLESTRING, "Veltra Systems, Inc.", 1},
        {"2.5.4.11", V_ASN1_PRINTABLESTRING, "", 2},
        {"2.5.4.3", V_ASN1_PRINTABLESTRING, "TESSEL Server", 3},
        {"1.1", V_ASN1_PRINTABLESTRING, "", 4}}},
      {"client-admin-1700000000",
       {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "", 0},
        {"2.5.4.10", V_ASN1_PRINTABLESTRING, "MyOrg", 1},
        {"2.5.4.11", V_ASN1_PRINTABLESTRING, "", 2},
        {"2.5.4.3", V_ASN1_PRINTABLESTRING, "client-admin-1700000000", 3},
        {"1.1", V_ASN1_UTF8STRING, "admin_ü", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModeOf(Path(c.name + ".cert")), 0644);
    EXPECT_EQ(ModeOf(Path(c.name + ".key")), 0600);
    X509Ptr cert = LoadCert(Path(c.name + ".cert"));
    ASSERT_TRUE(cert);
    auto key_block = DecodeFirstPEM(ReadFile(Path(c.name + ".key")));
    ASSERT_TRUE(key_block);
    EXPECT_EQ(key_block->type, "EC PRIVATE KEY");
    PKeyPtr key;
    ASSERT_EQ(ParseECPrivateKey(key_block->bytes, &key), nullptr);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    EXPECT_EQ(Verify(cert.get(), ca.get(), X509_PURPOSE_SSL_CLIENT), "ok");
    EXPECT_EQ(Verify(cert.get(), ca.get(), X509_PURPOSE_SSL_SERVER), "ok");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(SubjectOf(cert.get()), c.subject);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);

    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
  }

  X509Ptr client_cert = LoadCert(Path("client-admin-1700000000.cert"));
  EXPECT_GE(Serial(client_cert.get()), before);

  // The record describes the certificate that was written.
  ASSERT_EQ(repo_.rows.size(), 1u);
  const Certificate& row = repo_.rows[0];
  EXPECT_EQ(row.Name, "client-admin-1700000000");
  EXPECT_EQ(row.Type, "certificate");
  EXPECT_EQ(row.Secret, "");
  EXPECT_EQ(row.Username, "admin_ü");
  EXPECT_EQ(row.Description, "laptop");
  EXPECT_EQ(row.Permissions, (tesselmodels::StringSlice{"files", "write"}));
  EXPECT_TRUE(row.IsEnabled);
  EXPECT_TRUE(tesselmodels::IsZeroTime(row.LastUsedAt));
  time_t nb = std::chrono::system_clock::to_time_t(row.CreatedAt);
  time_t na = std::chrono::system_clock::to_time_t(row.ExpiredAt);
  EXPECT_EQ(TimeOf(X509_get0_notBefore(client_cert.get())), nb);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(client_cert.get())), na);
  EXPECT_EQ(row.CreatedAt, std::chrono::system_clock::from_time_t(nb));

  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].severity, "info");
  EXPECT_EQ(events_->events[0].id, 1);
  EXPECT_EQ(events_->events[0].text, "Credential created successfully for laptop");
  EXPECT_TRUE(Logged(log_, "User certificate and private key created successfully for CommonName: TESSEL Server"));
}

TEST_F(CertsTest, AltNamesAndListAttributes) {
  ASSERT_EQ(ca_->CreateCACertificate(CAOption()), nullptr);
  auto o = ServerOption();
  o.CommonName = "alt";
  o.DNSNames = {"nas.local", "a,DNS:evil"};
  o.IPAddresses = {"127.0.0.1", "::1"};
  o.Organization = {"A", "B&C"};
  o.Country = "DE";
  ASSERT_EQ(ca_->CreateCertificate(nullptr, o), nullptr);
  X509Ptr cert = LoadCert(Path("alt.cert"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "nas.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "evil", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  auto subject = SubjectOf(cert.get());
  ASSERT_EQ(subject.size(), 6u);
  EXPECT_EQ(subject[0], (SubjectEntry{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE", 0}));
  // One list, one RDN; '&' is no PrintableString character.
  EXPECT_EQ(subject[1].rdn, 1);
  EXPECT_EQ(subject[2].rdn, 1);
  auto b = std::find_if(subject.begin(), subject.end(), [](auto& e) { return e.value == "B&C"; });
  ASSERT_NE(b, subject.end());
  EXPECT_EQ(b->asn1_type, V_ASN1_UTF8STRING);

  o.CommonName = "bad-ip";
  o.IPAddresses = {"300.1.1.1"};
  errors::ErrorPtr err = ca_->CreateCertificate(nullptr, o);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation));
  EXPECT_EQ(err->Message(), "failed to file operation\ninvalid IP address: 300.1.1.1");
  EXPECT_FALSE(fs::exists(Path("bad-ip.cert")));
}

TEST_F(CertsTest, CertificateCreationRefusals) {
  // No CA yet.
  EXPECT_EQ(ca_->CreateCertificate(nullptr, ServerOption()), ErrCACertificateNotFound);
  MakeCAAndServer();
  std::string ca_cert = ReadFile(Path("ca.cert"));
  std::string server_cert = ReadFile(Path("TESSEL Server.cert"));

  struct Case {
    std::string name;
    bool overwrite;
    errors::ErrorPtr want;
  };
  const Case cases[] = {
      {"", true, ErrCommonNameRequired},
      {"TESSEL Server", false, ErrUserCertificateExists},
      {"ca", true, ErrUserCertificateExists},
      {"TESSEL CA", true, ErrUserCertificateExists},
      {"TESSEL Server", true, ErrUserCertificateExists},
      {"../escape", true, ErrInvalidCredentialName},
      {"a/b", false, ErrInvalidCredentialName},
      {"a\\b", false, ErrInvalidCredentialName},
      {"x..y", false, ErrInvalidCredentialName},
      {std::string("nul\0x", 5), false, ErrInvalidCredentialName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ClientOption(c.name);
    o.Overwrite = c.overwrite;
    EXPECT_EQ(ca_->CreateCertificate(events_, o), c.want);
  }
  EXPECT_EQ(ReadFile(Path("ca.cert")), ca_cert);
  EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), server_cert);
  EXPECT_FALSE(fs::exists(root_ + "/escape.cert"));
  EXPECT_TRUE(repo_.rows.empty());
  EXPECT_TRUE(events_->events.empty());
}

TEST_F(CertsTest, BrokenCAFilesStopIssuing) {
  MakeCAAndServer();
  std::string ca_key = ReadFile(Path("ca.key"));
  std::string ca_cert = ReadFile(Path("ca.cert"));
  struct Case {
    const char* what;
    std::string cert;
    std::string key;  // "" with missing: file removed
    bool key_missing;
    errors::ErrorPtr want;
    bool joined;
  };
  const Case cases[] = {
      {"key missing", ca_cert, "", true, ErrFileOperation, true},
      {"cert not PEM", "garbage", ca_key, false, ErrDecodeCACertificate, false},
      {"cert of wrong type", EncodePEM("PUBLIC KEY", "x"), ca_key, false, ErrDecodeCACertificate, false},
      {"key of wrong type", ca_cert, EncodePEM("PRIVATE KEY", "x"), false, ErrDecodeCAPrivateKey, false},
      {"key does not parse", ca_cert, EncodePEM("EC PRIVATE KEY", "x"), false, ErrDecodeCAPrivateKey, true},
      {"cert does not parse", EncodePEM("CERTIFICATE", "x"), ca_key, false, ErrDecodeCACertificate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("ca.cert"), c.cert);
    if (c.key_missing) {
      fs::remove(Path("ca.key"));
    } else {
      WriteFile(Path("ca.key"), c.key);
    }
    errors::ErrorPtr err = ca_->CreateCertificate(nullptr, ClientOption("client-x-1"));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err->Message();
    EXPECT_EQ(err != c.want, c.joined) << err->Message();
    EXPECT_FALSE(fs::exists(Path("client-x-1.cert")));
    EXPECT_FALSE(fs::exists(Path("client-x-1.key")));
  }
  // With "ca.cert" in place no new CA is made.
  fs::remove(Path("ca.key"));
  EXPECT_EQ(ca_->CreateCACertificate(CAOption()), ErrCACertificateExists);
}

TEST_F(CertsTest, OverwriteReplacesBothFilesOfAnOrphanPair) {
  MakeCAAndServer();
  auto o = ClientOption("client-u-1");
  o.IsClient = false;
  ASSERT_EQ(ca_->CreateCertificate(nullptr, o), nullptr);
  std::string cert = ReadFile(Path("client-u-1.cert"));
  std::string key = ReadFile(Path("client-u-1.key"));

  o.Overwrite = false;
  EXPECT_EQ(ca_->CreateCertificate(nullptr, o), ErrUserCertificateExists);
  o.Overwrite = true;
  o.IsClient = true;
  ASSERT_EQ(ca_->CreateCertificate(events_, o), nullptr);
  EXPECT_NE(ReadFile(Path("client-u-1.cert")), cert);
  EXPECT_NE(ReadFile(Path("client-u-1.key")), key);
  EXPECT_TRUE(Logged(log_, "User certificate already exists, overwriting"));
  EXPECT_EQ(repo_.rows.size(), 1u);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(root_ + "/certs")) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(CertsTest, ANameWithARecordIsRefusedBeforeAnyFileIsWritten) {
  MakeCAAndServer();
  ASSERT_EQ(ca_->CreateCertificate(events_, ClientOption("client-admin-5")), nullptr);
  std::string cert = ReadFile(Path("client-admin-5.cert"));
  std::string key = ReadFile(Path("client-admin-5.key"));

  auto second = ClientOption("client-admin-5");
  second.Description = "phone";
  EXPECT_EQ(ca_->CreateCertificate(events_, second), repo_.kDuplicate);
  EXPECT_EQ(ReadFile(Path("client-admin-5.cert")), cert);
  EXPECT_EQ(ReadFile(Path("client-admin-5.key")), key);
  EXPECT_EQ(events_->events.size(), 1u);

  // Any other storage failure leaves no files either.
  repo_.fail_create = errors::New("disk I/O error");
  EXPECT_EQ(ca_->CreateCertificate(events_, ClientOption("client-admin-6")), repo_.fail_create);
  EXPECT_FALSE(fs::exists(Path("client-admin-6.cert")));
  EXPECT_FALSE(fs::exists(Path("client-admin-6.key")));
}

TEST_F(CertsTest, AFailedFileWriteTakesTheRecordBack) {
  MakeCAAndServer();
  // A folder in the place of the certificate: staging works, the rename
  // into place cannot.
  fs::create_directories(Path("client-d-1.cert") + "/x");
  errors::ErrorPtr err = ca_->CreateCertificate(events_, ClientOption("client-d-1"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation)) << err->Message();
  EXPECT_TRUE(repo_.rows.empty());
  EXPECT_TRUE(events_->events.empty());
}

// ---- secrets

TEST_F(CertsTest, SecretsAreRandomAlphanumericRecordsWithoutFiles) {
  tesselmodels::CreateSecretOption o{"client-admin-7", "admin", {"files"}, "script"};
  ASSERT_EQ(ca_->CreateSecret(events_, o), nullptr);
  o.CommonName = "client-admin-8";
  ASSERT_EQ(ca_->CreateSecret(nullptr, o), nullptr);
  ASSERT_EQ(repo_.rows.size(), 2u);
  for (const Certificate& row : repo_.rows) {
    EXPECT_EQ(row.Type, "secret");
    EXPECT_EQ(row.Secret.size(), 64u);
    EXPECT_TRUE(std::all_of(row.Secret.begin(), row.Secret.end(), [](char c) { return std::isalnum(c); }))
        << row.Secret;
    EXPECT_TRUE(row.IsEnabled);
    EXPECT_TRUE(tesselmodels::IsZeroTime(row.ExpiredAt));
    EXPECT_EQ(row.Username, "admin");
  }
  EXPECT_NE(repo_.rows[0].Secret, repo_.rows[1].Secret);
  EXPECT_FALSE(fs::exists(root_ + "/certs"));
  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].id, 1);
  EXPECT_EQ(events_->events[0].text, "Credential script created successfully");

  EXPECT_EQ(ca_->CreateSecret(events_, o), repo_.kDuplicate);
  o.CommonName = "";
  EXPECT_EQ(ca_->CreateSecret(events_, o), ErrCommonNameRequired);
  o.CommonName = "client-a/b-1";
  EXPECT_EQ(ca_->CreateSecret(events_, o), ErrInvalidCredentialName);
  EXPECT_EQ(events_->events.size(), 1u);
}

// ---- delete and update

TEST_F(CertsTest, DeleteRemovesFilesAndRecordOfExistingCredentialsOnly) {
  MakeCAAndServer();
  ASSERT_EQ(ca_->CreateCertificate(nullptr, ClientOption("client-c-1")), nullptr);
  ASSERT_EQ(ca_->CreateSecret(nullptr, {"client-s-1", "u", {"files"}, "secret one"}), nullptr);
  // An orphan pair (no record) that must survive a delete of its name.
  auto orphan = ClientOption("client-o-1");
  orphan.IsClient = false;
  ASSERT_EQ(ca_->CreateCertificate(nullptr, orphan), nullptr);
  std::string server = ReadFile(Path("TESSEL Server.cert"));

  for (const char* reserved : {"TESSEL Server", "ca", "TESSEL CA"}) {
    EXPECT_EQ(ca_->DeleteCertificate(events_, reserved), nullptr) << reserved;
  }
  EXPECT_EQ(ca_->DeleteCertificate(events_, "../certs/client-o-1"), ErrInvalidCredentialName);
  EXPECT_EQ(ca_->DeleteCertificate(events_, "client-o-1"), nullptr) << "no record: nothing to do";
  EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), server);
  EXPECT_TRUE(fs::exists(Path("ca.key")));
  EXPECT_TRUE(fs::exists(Path("client-o-1.cert")));
  EXPECT_TRUE(fs::exists(Path("client-o-1.key")));
  EXPECT_TRUE(events_->events.empty());
  EXPECT_EQ(repo_.deletes, 0);

  EXPECT_EQ(ca_->DeleteCertificate(events_, "client-c-1"), nullptr);
  EXPECT_FALSE(fs::exists(Path("client-c-1.cert")));
  EXPECT_FALSE(fs::exists(Path("client-c-1.key")));

  log_.clear();
  EXPECT_EQ(ca_->DeleteCertificate(events_, "client-s-1"), nullptr) << "files that are gone are only logged";
  EXPECT_TRUE(Logged(log_, "failed to delete certificate: remove"));
  EXPECT_TRUE(Logged(log_, "failed to delete private key: remove"));
  EXPECT_TRUE(repo_.rows.empty());
  ASSERT_EQ(events_->events.size(), 2u);
  EXPECT_EQ(events_->events[0].id, 3);
  EXPECT_EQ(events_->events[0].text, "Credential deleted successfully for laptop");
  EXPECT_EQ(events_->events[1].text, "Credential deleted successfully for secret one");

  // A failing row removal leaves the credential in force: it is returned,
  // and no deletion is recorded.
  ASSERT_EQ(ca_->CreateSecret(nullptr, {"client-s-2", "u", {"files"}, "two"}), nullptr);
  repo_.fail_delete = errors::New("database is locked");
  auto err = ca_->DeleteCertificate(events_, "client-s-2");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "database is locked");
  EXPECT_TRUE(Logged(log_, "failed to delete certificate from repo: database is locked"));
  EXPECT_EQ(events_->events.size(), 2u);
}

TEST_F(CertsTest, DeleteReachesCredentialsBeyondTheFirstHundred) {
  for (int i = 0; i < 101; ++i) {
    ASSERT_EQ(ca_->CreateSecret(nullptr, {"client-s-" + std::to_string(i), "u", {"files"}, "d" + std::to_string(i)}),
              nullptr);
  }
  repo_.rows.back().IsEnabled = false;
  EXPECT_EQ(ca_->DeleteCertificate(events_, "client-s-100"), nullptr);
  EXPECT_EQ(repo_.rows.size(), 100u);
  EXPECT_EQ(events_->events.size(), 1u);
}

TEST_F(CertsTest, UpdateChangesTheRecordAndTellsTheClients) {
  ASSERT_EQ(ca_->CreateSecret(nullptr, {"client-s-1", "u", {"files"}, "old"}), nullptr);
  Certificate change;
  change.Description = "new";
  change.Permissions = tesselmodels::StringSlice{"write"};
  change.IsEnabled = false;

  EXPECT_EQ(ca_->UpdateCertificate(events_, "TESSEL Server", change), ErrCannotUpdateCertificate);
  EXPECT_TRUE(Logged(log_, "Cannot update built-in certificate: TESSEL Server"));
  EXPECT_EQ(ca_->UpdateCertificate(events_, "client-none", change), repo_.kNotFound);
  EXPECT_TRUE(events_->events.empty());
  EXPECT_TRUE(notified_.empty());

  ASSERT_EQ(ca_->UpdateCertificate(events_, "client-s-1", change), nullptr);
  EXPECT_EQ(repo_.rows[0].Description, "new");
  EXPECT_EQ(repo_.rows[0].Permissions, tesselmodels::StringSlice{"write"});
  EXPECT_FALSE(repo_.rows[0].IsEnabled);
  ASSERT_EQ(events_->events.size(), 1u);
  EXPECT_EQ(events_->events[0].id, 2);
  EXPECT_EQ(events_->events[0].text, "Credential new updated successfully");
  EXPECT_EQ(notified_, std::vector<std::string>{"client-s-1"});
}

// ---- reading and paths

TEST_F(CertsTest, PathsAndReading) {
  std::string path;
  EXPECT_EQ(ca_->GetCACertificatePath(&path), ErrCACertificateNotFound);
  MakeCAAndServer();
  ASSERT_EQ(ca_->GetCACertificatePath(&path), nullptr);
  EXPECT_EQ(path, Path("ca.cert"));
  std::string cert_path, key_path;
  ASSERT_EQ(ca_->GetCertificatePath("TESSEL Server", &cert_path, &key_path), nullptr);
  EXPECT_EQ(cert_path, Path("TESSEL Server.cert"));
  EXPECT_EQ(key_path, Path("TESSEL Server.key"));
  EXPECT_NE(ca_->GetCertificatePath("client-none", &cert_path, &key_path), nullptr);
  EXPECT_EQ(ca_->GetCertificatePath("../certs/ca", &cert_path, &key_path), ErrInvalidCredentialName);

  CertificateAndKey pair;
  ASSERT_EQ(ca_->ReadServerCertificate(&pair), nullptr);
  EXPECT_EQ(X509_check_private_key(pair.certificate.get(), pair.key.get()), 1);

  // The default root keeps the paths relative to the working directory.
  CertificateAuthority relative(&repo_, {});
  EXPECT_EQ(relative.CertPath("x"), "certs/x.cert");

  std::string server_cert = ReadFile(Path("TESSEL Server.cert"));
  std::string rsa_cert = support::SelfSignedPEM(support::SharedRSA(), "rsa");
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    errors::ErrorPtr want;  // null: accepted
    std::string text;       // else the whole message when not a fixed error
  };
  const Case cases[] = {
      {"PKCS#8 RSA key", rsa_cert, EncodePEM("PRIVATE KEY", support::PKCS8Der(support::SharedRSA())), nullptr, ""},
      {"PKCS#1 RSA key", rsa_cert, EncodePEM("RSA PRIVATE KEY", support::TraditionalDer(support::SharedRSA())), nullptr, ""},
      {"key without PEM", server_cert, "nothing", ErrDecodePrivateKey, ""},
      {"key of another type", server_cert, EncodePEM("PUBLIC KEY", "x"), ErrDecodePrivateKey, ""},
      {"certificate without PEM", "nothing", "k", ErrDecodeCertificate, ""},
      {"certificate that does not parse", EncodePEM("CERTIFICATE", "x"), EncodePEM("PRIVATE KEY", "x"), nullptr,
       "failed to parse certificate: x509:"},
      {"key that does not parse", server_cert, EncodePEM("PRIVATE KEY", "x"), nullptr,
       "failed to parse private key: failed to parse private key in any supported format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    WriteFile(Path("probe.cert"), c.cert);
    WriteFile(Path("probe.key"), c.key);
    CertificateAndKey got;
    errors::ErrorPtr err = ca_->ReadCertificate("probe", &got);
    if (c.want) {
      EXPECT_EQ(err, c.want);
    } else if (!c.text.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message().rfind(c.text, 0), 0u) << err->Message();
    } else {
      ASSERT_EQ(err, nullptr) << err->Message();
      EXPECT_EQ(EVP_PKEY_is_a(got.key.get(), "RSA"), 1);
    }
  }
  WriteFile(Path("probe.key"), "nothing");
  WriteFile(Path("probe.cert"), server_cert);
  log_.clear();
  CertificateAndKey got;
  EXPECT_EQ(ca_->ReadCertificate("probe", &got), ErrDecodePrivateKey);
  EXPECT_TRUE(Logged(log_, "Failed to decode private key PEM for probe, type: "));
  fs::remove(Path("probe.key"));
  errors::ErrorPtr err = ca_->ReadCertificate("probe", &got);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation));
}

// ---- upload of the server pair

class UploadTest : public CertsTest {
 protected:
  void SetUp() override {
    CertsTest::SetUp();
    MakeCAAndServer();
    old_cert_ = ReadFile(Path("TESSEL Server.cert"));
    old_key_ = ReadFile(Path("TESSEL Server.key"));
  }
  errors::ErrorPtr Upload(const std::string& cert, const std::string& key) {
    std::istringstream c(cert);
    std::istringstream k(key);
    return ca_->UpdateServerCertificateAndKey(c, k);
  }
  void ExpectOldPair() {
    EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), old_cert_);
    EXPECT_EQ(ReadFile(Path("TESSEL Server.key")), old_key_);
  }
  std::string old_cert_;
  std::string old_key_;
};

TEST_F(UploadTest, BadInputIsRefusedAndTheOldPairStays) {
  support::KeyPtr ec = support::NewKey();
  std::string ec_cert = support::SelfSignedPEM(ec.get(), "nas");
  std::string ec_key = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(ec.get()));
  support::KeyPtr other = support::NewKey();
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    errors::ErrorPtr want;
    bool joined;
  };
  const Case cases[] = {
      {"certificate not PEM", "junk", ec_key, ErrInvalidCertificate, false},
      {"certificate block of wrong type", EncodePEM("PUBLIC KEY", "x"), ec_key, ErrInvalidCertificate, false},
      {"certificate does not parse", EncodePEM("CERTIFICATE", "x"), ec_key, ErrInvalidCertificate, true},
      {"a further certificate does not parse", ec_cert + EncodePEM("CERTIFICATE", "x"), ec_key,
       ErrInvalidCertificate, true},
      {"a further certificate breaks off", ec_cert + "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAKHHIG\n", ec_key,
       ErrInvalidCertificate, true},
      {"key not PEM", ec_cert, "junk", ErrInvalidPrivateKey, false},
      {"key block of wrong type", ec_cert, EncodePEM("PUBLIC KEY", "x"), ErrInvalidPrivateKey, false},
      {"key does not parse", ec_cert, EncodePEM("PRIVATE KEY", "x"), ErrInvalidPrivateKey, true},
      {"key of another certificate", ec_cert, EncodePEM("PRIVATE KEY", support::PKCS8Der(other.get())),
       ErrInvalidPrivateKey, true},
      {"RSA key for an EC certificate", ec_cert, EncodePEM("RSA PRIVATE KEY", support::TraditionalDer(support::SharedRSA())),
       ErrInvalidPrivateKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors::ErrorPtr err = Upload(c.cert, c.key);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Is(err, *c.want)) << err->Message();
    EXPECT_EQ(err != c.want, c.joined) << err->Message();
    ExpectOldPair();
  }
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(fs::exists(Path("TESSEL Server.cert.bak")));
}

TEST_F(UploadTest, AMatchingPairIsStoredAsReceivedWithBackupsAndARestart) {
  EVP_PKEY* rsa = support::SharedRSA();
  std::string cert = "uploaded by admin\n" + support::SelfSignedPEM(rsa, "nas.example");
  std::string key = EncodePEM("PRIVATE KEY", support::PKCS8Der(rsa));
  ASSERT_EQ(Upload(cert, key), nullptr);
  EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), cert);
  EXPECT_EQ(ReadFile(Path("TESSEL Server.key")), key);
  EXPECT_EQ(ModeOf(Path("TESSEL Server.cert")), 0644);
  EXPECT_EQ(ModeOf(Path("TESSEL Server.key")), 0600);
  EXPECT_EQ(ReadFile(Path("TESSEL Server.cert.bak")), old_cert_);
  EXPECT_EQ(ReadFile(Path("TESSEL Server.key.bak")), old_key_);
  EXPECT_EQ(ModeOf(Path("TESSEL Server.cert.bak")), 0600);
  EXPECT_EQ(ModeOf(Path("TESSEL Server.key.bak")), 0600);
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(Logged(log_, "Server certificate and key updated and server restarted successfully"));

  CertificateAndKey pair;
  ASSERT_EQ(ca_->ReadServerCertificate(&pair), nullptr);
  EXPECT_EQ(EVP_PKEY_is_a(pair.key.get(), "RSA"), 1);

  restart_error_ = errors::New("boom");
  EXPECT_EQ(Upload(cert, key), ErrRestartServer);
  EXPECT_TRUE(Logged(log_, "Failed to restart server after certificate update"));
}

// What the listener loads past the first certificate: further
// certificates as the chain; key blocks and text are passed over.
TEST_F(UploadTest, CertificateFilesWithMoreThanTheLeafAreStored) {
  support::KeyPtr leaf = support::NewKey();
  support::KeyPtr other = support::NewKey();
  const std::string cert = support::SelfSignedPEM(leaf.get(), "nas.example");
  const std::string key = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(leaf.get()));
  const std::string cases[] = {
      cert + support::SelfSignedPEM(other.get(), "intermediate"),
      cert + key,
      cert + "trailing note\n",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    ASSERT_EQ(Upload(c, key), nullptr);
    EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), c);
  }
}

// Two uploads at once never leave the key of one beside the certificate
// of the other.
TEST_F(UploadTest, ConcurrentUploadsLeaveAMatchingPair) {
  support::KeyPtr a = support::NewKey();
  support::KeyPtr b = support::NewKey();
  const std::string cert_a = support::SelfSignedPEM(a.get(), "a");
  const std::string key_a = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(a.get()));
  const std::string cert_b = support::SelfSignedPEM(b.get(), "b");
  const std::string key_b = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(b.get()));
  for (int round = 0; round < 30; ++round) {
    std::thread other([&] { EXPECT_EQ(Upload(cert_a, key_a), nullptr); });
    EXPECT_EQ(Upload(cert_b, key_b), nullptr);
    other.join();
    CertificateAndKey pair;
    ASSERT_EQ(ca_->ReadServerCertificate(&pair), nullptr);
    ASSERT_EQ(X509_check_private_key(pair.certificate.get(), pair.key.get()), 1) << "round " << round;
  }
}

TEST_F(UploadTest, AFailedWriteKeepsTheOldPair) {
  EVP_PKEY* rsa = support::SharedRSA();
  std::string cert = support::SelfSignedPEM(rsa, "nas.example");
  std::string key = EncodePEM("PRIVATE KEY", support::PKCS8Der(rsa));

  // Files may not grow past a few bytes: every write of the new pair fails.
  errors::ErrorPtr err = WithFileSizeLimit(64, [&] { return Upload(cert, key); });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation)) << err->Message();
  ExpectOldPair();
  EXPECT_TRUE(Logged(log_, "Failed to create backup of certificate file"));
  EXPECT_EQ(restarts_.load(), 0);
}

// A stop between the key's rename and the certificate's leaves the new key
// beside the old certificate; the next start puts the old key back when its
// backup fits, and leaves every other state alone.
TEST_F(UploadTest, StartingMendsAKeyLeftBesideTheOldCertificate) {
  support::KeyPtr fresh = support::NewKey();
  const std::string new_key = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(fresh.get()));
  support::KeyPtr other = support::NewKey();
  const std::string other_key = EncodePEM("EC PRIVATE KEY", support::TraditionalDer(other.get()));
  struct Case {
    const char* what;
    std::string key;
    std::optional<std::string> backup;
    std::string want_key;
  };
  const Case cases[] = {
      {"new key, backup of the old one", new_key, old_key_, old_key_},
      {"matching pair, backup of another key", old_key_, other_key, old_key_},
      {"new key, no backup", new_key, std::nullopt, new_key},
      {"new key, backup that fits neither", new_key, other_key, new_key},
      {"new key, backup that is no key", new_key, "junk", new_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ASSERT_EQ(WriteFileAtomic(Path("TESSEL Server.key"), c.key, 0600), nullptr);
    fs::remove(Path("TESSEL Server.key.bak"));
    if (c.backup) {
      ASSERT_EQ(WriteFileAtomic(Path("TESSEL Server.key.bak"), *c.backup, 0600), nullptr);
    }

    CertificateAuthority restarted(&repo_, hooks_, root_);

    EXPECT_EQ(ReadFile(Path("TESSEL Server.cert")), old_cert_);
    EXPECT_EQ(ReadFile(Path("TESSEL Server.key")), c.want_key);
    EXPECT_EQ(ModeOf(Path("TESSEL Server.key")), 0600);
    EXPECT_EQ(Logged(log_, "the previous key was restored"), c.key != c.want_key);
  }
}

TEST_F(UploadTest, ACertificateThatCannotBePutInPlaceBringsTheOldKeyBack) {
  EVP_PKEY* rsa = support::SharedRSA();
  std::string cert = support::SelfSignedPEM(rsa, "nas.example");
  std::string key = EncodePEM("PRIVATE KEY", support::PKCS8Der(rsa));
  // The certificate's place is taken by a folder: the key goes in first and
  // must be taken back when the certificate cannot follow.
  fs::remove(Path("TESSEL Server.cert"));
  fs::create_directories(Path("TESSEL Server.cert") + "/x");
  errors::ErrorPtr err = Upload(cert, key);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, *ErrFileOperation)) << err->Message();
  EXPECT_EQ(ReadFile(Path("TESSEL Server.key")), old_key_);
  EXPECT_EQ(ModeOf(Path("TESSEL Server.key")), 0600);
  EXPECT_EQ(restarts_.load(), 0);
}

}  // namespace
}  // namespace tesselcerts
