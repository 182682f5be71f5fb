// Keys and certificates of the daemon's own CA: generation, the two
// certificate templates, signing and PEM encoding.
#pragma once

#include "pkg/errors/errors.h"
#include "service/tessel/certs/pem.h"
#include "service/tessel/models/records.h"

#include <chrono>
#include <string>
#include <vector>

namespace tesselcerts {

using Time = tesselmodels::Time;

// A new ECDSA key on P-256.
errors::ErrorPtr GenerateKey(PKeyPtr* key);

// The key in SEC 1 form, PEM type "EC PRIVATE KEY".
errors::ErrorPtr EncodeECKeyPEM(EVP_PKEY* key, std::string* pem);
// The certificate as one PEM block "CERTIFICATE".
std::string EncodeCertificatePEM(X509* cert);

// Each text as an IPv4 or IPv6 address (4 or 16 bytes), in order. A text
// that is no address is an error naming it.
errors::ErrorPtr parseIPAddresses(const std::vector<std::string>& texts, std::vector<std::string>* out);

// Self-signed CA certificate for key: subject organisation list and common
// name, valid from `now` (whole seconds) for option.ValidityDays days,
// serial = now in nanoseconds since 1970.
errors::ErrorPtr BuildCACertificate(const tesselmodels::CreateCACertificateOption& option, EVP_PKEY* key, Time now,
                                    X509Ptr* out);

// Certificate for key issued by ca (signed with ca_key). The subject holds
// country, organisation list, organisational unit (the two single values
// present even when empty), common name, then the user name under the
// attribute type 1.1 as an RDN of its own.
errors::ErrorPtr IssueCertificate(const tesselmodels::CreateCertificateOption& option, EVP_PKEY* key, X509* ca,
                                  EVP_PKEY* ca_key, Time now, X509Ptr* out);

// The whole-second instant `now` is cut to, as written into notBefore.
Time WholeSeconds(Time now);

}  // namespace tesselcerts
