// Small readings of X.509 certificates shared by the TLS client, the MCP
// listener's client-certificate check and the management API.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace x509 {

// The first common name of `name` as UTF-8; "" when there is none (or no
// name).
std::string CommonName(const X509_NAME* name);

}  // namespace x509
