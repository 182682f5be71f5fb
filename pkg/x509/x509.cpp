/*
 * Finds an entry in an X.509 name through OpenSSL and copies its converted text into an owned
 * string.
 */
#include "pkg/x509/x509.h"

#include <openssl/crypto.h>

namespace x509 {

std::string CommonName(const X509_NAME* name) {
  int i = name == nullptr ? -1 : X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  // A negative n means the conversion failed; passing the length keeps any embedded NUL bytes.
  std::string out = n >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : "";
  OPENSSL_free(utf8);
  return out;
}

}  // namespace x509
