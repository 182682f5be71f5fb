/*
 * Builds and signs X.509 certificates with OpenSSL, either self-signed for a CA or issued by one.
 * Both builders take the same path: common fields, subject, issuer, extensions, then the
 * signature, which must come last because it covers everything before it. Helpers report failures
 * as ErrorPtr, usually with OpenSSL's queued error text, and results reach the caller's output
 * pointer only on success. Keys and the CA certificate that are passed in stay the caller's.
 */
#include "service/tessel/certs/issue.h"

#include "pkg/encoding/encoding.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>

namespace tesselcerts {

namespace {

// The buffer belongs to the BIO and has no terminating NUL, so the text is copied by length before
// the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The characters of an ASN.1 PrintableString. '*' and '&' are left out on
// purpose: strict parsers reject them there, so such text goes as UTF-8.
bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
              c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' ||
              c == '=' || c == '?';
    if (!ok) return false;
  }
  return true;
}

// Adds one attribute value; first_in_rdn starts a new RDN, otherwise the
// value joins the RDN before it (the elements of one list share an RDN).
errors::ErrorPtr AddEntry(X509_NAME* name, const ASN1_OBJECT* obj, const std::string& value, bool first_in_rdn) {
  // "Acme Inc." stays a PrintableString, while "R&D" becomes a UTF8String. An empty value passes
  // IsPrintable and is stored as an empty PrintableString.
  int type = V_ASN1_PRINTABLESTRING;
  if (!IsPrintable(value)) {
    if (!encoding::ValidUTF8(value)) return errors::New("asn1: string not valid UTF-8");
    type = V_ASN1_UTF8STRING;
  }
  // The bytes are stored under the given type without conversion, which is why the type has to be
  // settled above. The last argument is 0 for a new RDN and -1 to join the preceding one.
  if (X509_NAME_add_entry_by_OBJ(name, obj, type, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, first_in_rdn ? 0 : -1) != 1) {
    return errors::New(TakeOpenSSLError("x509: cannot add subject attribute"));
  }
  return nullptr;
}

// Two organisations give one RDN with two values, and the next AddList call starts another RDN. An
// empty list adds nothing.
errors::ErrorPtr AddList(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto err = AddEntry(name, obj, values[i], i == 0)) return err;
  }
  return nullptr;
}

// value is in OpenSSL's configuration syntax, so pass only fixed text here. ctx supplies the
// certificates that values such as "hash" and "keyid" are computed from.
errors::ErrorPtr AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return errors::New(TakeOpenSSLError("x509: cannot build extension"));
  // X509_add_ext stores a copy, so ext is freed whether or not the call succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return errors::New(TakeOpenSSLError("x509: cannot add extension"));
  return nullptr;
}

// Names from callers go in as values, never through the configuration
// syntax, so a comma or colon in a DNS name cannot add other entries.
errors::ErrorPtr AddAltNames(X509* cert, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  // Without names the extension is left out altogether rather than added empty.
  if (dns.empty() && ips.empty()) return nullptr;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // For GEN_IPADD, bytes must be the raw 4 or 16 bytes from parseIPAddresses, not the address
  // text. Ownership moves from s to gn and from gn to names, so freeing names releases them all.
  auto push = [&](int type, const std::string& bytes) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  for (const auto& d : dns) push(GEN_DNS, d);
  for (const auto& ip : ips) push(GEN_IPADD, ip);
  // The list is encoded into the certificate, so names still has to be freed here. The 0 marks the
  // extension as not critical.
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return errors::New(TakeOpenSSLError("x509: cannot add subject alternative names"));
  return nullptr;
}

errors::ErrorPtr SetCommon(X509* cert, EVP_PKEY* key, Time now, int validity_days) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The nanosecond count becomes the serial number, which has to be positive, so the epoch itself
  // is refused too.
  if (ns <= 0) return errors::New("x509: clock before 1970");
  // The serial keeps the full precision while the validity starts on a whole second: 1.5 s after
  // the epoch gives serial 1500000000 and a notBefore of second 1.
  int64_t secs = ns / 1000000000;
  // validity_days is widened before multiplying, as a 32-bit product would overflow above 24855
  // days. For 2 days notAfter is secs + 172800.
  if (X509_set_version(cert, X509_VERSION_3) != 1 || ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), ns) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(secs)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(secs + int64_t{validity_days} * 86400)) ==
          nullptr ||
      X509_set_pubkey(cert, key) != 1) {
    return errors::New(TakeOpenSSLError("x509: cannot fill certificate template"));
  }
  return nullptr;
}

errors::ErrorPtr Sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature's length rather than 1, so success is any positive value.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return errors::New(TakeOpenSSLError("x509: signing failed"));
  return nullptr;
}

}  // namespace

// Gives the same second as the division in SetCommon for every time accepted there, so a start
// time recorded from it agrees with the certificate.
Time WholeSeconds(Time now) { return std::chrono::floor<std::chrono::seconds>(now); }

errors::ErrorPtr GenerateKey(PKeyPtr* key) {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return errors::New(TakeOpenSSLError("ecdsa: key generation failed"));
  *key = std::move(k);
  return nullptr;
}

errors::ErrorPtr EncodeECKeyPEM(EVP_PKEY* key, std::string* pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer is needed because ParseECPrivateKey refuses PKCS#8. No cipher is
  // passed, so the text holds the key unencrypted and must be stored with a restrictive mode.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::New(TakeOpenSSLError("x509: failed to marshal EC private key"));
  }
  *pem = BioText(bio.get());
  return nullptr;
}

std::string EncodeCertificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

errors::ErrorPtr parseIPAddresses(const std::vector<std::string>& texts, std::vector<std::string>* out) {
  std::vector<std::string> result;
  for (const auto& t : texts) {
    unsigned char buf[16];
    if (t.find('\0') == std::string::npos && ::inet_pton(AF_INET, t.c_str(), buf) == 1) {
      result.emplace_back(reinterpret_cast<char*>(buf), 4);
    } else if (t.find('\0') == std::string::npos && ::inet_pton(AF_INET6, t.c_str(), buf) == 1) {
      result.emplace_back(reinterpret_cast<char*>(buf), 16);
    } else {
      return errors::New("invalid IP address: " + t);
    }
  }
  *out = std::move(result);
  return nullptr;
}

errors::ErrorPtr BuildCACertificate(const tesselmodels::CreateCACertificateOption& option, EVP_PKEY* key, Time now,
                                    X509Ptr* out) {
  X509Ptr cert(X509_new());
  if (!cert) return errors::New(TakeOpenSSLError("x509: out of memory"));
  if (auto err = SetCommon(cert.get(), key, now, option.ValidityDays)) return err;
  // Points into the certificate, so AddList edits the subject in place and name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto err = AddList(name, NID_organizationName, option.Organization)) return err;
  if (auto err = AddList(name, NID_commonName, {option.CommonName})) return err;
  // The issuer is a copy, so the subject has to be complete by now for the two names to match.
  if (X509_set_issuer_name(cert.get(), name) != 1) return errors::New(TakeOpenSSLError("x509: issuer"));

  X509V3_CTX ctx;
  // The certificate is its own issuer, so it fills both roles.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (auto err = AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign")) return err;
  // No path length is given, so this certificate sets no limit on intermediate CAs below it.
  if (auto err = AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE")) return err;
  // "hash" is computed from the certificate's public key, which SetCommon must already have set.
  if (auto err = AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return err;
  if (auto err = Sign(cert.get(), key)) return err;
  *out = std::move(cert);
  return nullptr;
}

errors::ErrorPtr IssueCertificate(const tesselmodels::CreateCertificateOption& option, EVP_PKEY* key, X509* ca,
                                  EVP_PKEY* ca_key, Time now, X509Ptr* out) {
  std::vector<std::string> ips;
  // Done first, so a bad address fails before any certificate is built.
  if (auto err = parseIPAddresses(option.IPAddresses, &ips)) return err;
  X509Ptr cert(X509_new());
  if (!cert) return errors::New(TakeOpenSSLError("x509: out of memory"));
  if (auto err = SetCommon(cert.get(), key, now, option.ValidityDays)) return err;

  X509_NAME* name = X509_get_subject_name(cert.get());
  // A single value is wrapped in a one-element list, so an empty country still adds an RDN,
  // whereas an empty organisation list adds none.
  if (auto err = AddList(name, NID_countryName, {option.Country})) return err;
  if (auto err = AddList(name, NID_organizationName, option.Organization)) return err;
  if (auto err = AddList(name, NID_organizationalUnitName, {option.OrganizationalUnit})) return err;
  if (!option.CommonName.empty()) {
    if (auto err = AddList(name, NID_commonName, {option.CommonName})) return err;
  }
  {
    // OpenSSL has no NID for this OID, so AddList cannot be used. The object is created here,
    // copied by AddEntry, and freed before the error is checked so that both paths release it.
    ASN1_OBJECT* user_oid = OBJ_txt2obj("1.1", 1);
    if (user_oid == nullptr) return errors::New(TakeOpenSSLError("x509: OID 1.1"));
    auto err = AddEntry(name, user_oid, option.Username, true);
    ASN1_OBJECT_free(user_oid);
    if (err) return err;
  }
  // Verifiers find the issuer by name, so the CA's subject is copied exactly.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1) {
    return errors::New(TakeOpenSSLError("x509: issuer"));
  }

  X509V3_CTX ctx;
  // Here ca is the issuer, because the authority key identifier is read from it.
  X509V3_set_ctx(&ctx, ca, cert.get(), nullptr, nullptr, 0);
  if (auto err = AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment")) {
    return err;
  }
  // One certificate can serve at either end of a TLS connection.
  if (auto err = AddExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth")) return err;
  // Ties the certificate to the CA key that signed it, so a verifier holding
  // several CA certificates with one name still picks the right one.
  if (X509_get_ext_by_NID(ca, NID_subject_key_identifier, -1) >= 0) {
    if (auto err = AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) return err;
  }
  if (auto err = AddAltNames(cert.get(), option.DNSNames, ips)) return err;
  // Signed with ca_key, while the certificate carries the public half of key. ca_key must belong
  // to ca: another key would still produce a signature, but verification against ca would fail.
  if (auto err = Sign(cert.get(), ca_key)) return err;
  *out = std::move(cert);
  return nullptr;
}

}  // namespace tesselcerts
