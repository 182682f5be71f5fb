/*
 * Checks the private key parsers and the PEM reader against keys encoded on the spot. One table
 * runs parsePrivateKey over each accepted encoding and several refused ones, comparing parsed keys
 * with their source. The stricter EC parser is then given the same kinds of bytes. The PEM cases
 * round-trip short text through EncodePEM and DecodeFirstPEM.
 */
#include "service/tessel/certs/pem.h"

#include "tests/support/certs.h"

#include <gtest/gtest.h>

namespace tesselcerts {
namespace {

using support::PKCS8Der;
using support::TraditionalDer;
using support::SharedRSA;

TEST(ParsePrivateKey, AcceptsEveryEncodingOfRSAAndECAndNothingElse) {
  support::KeyPtr ec = support::NewKey();
  support::KeyPtr ed = support::NewKey(support::KeyKind::kEd25519);
  EVP_PKEY* rsa = SharedRSA();
  ASSERT_TRUE(ec && ed && rsa);

  // same_as borrows its key, so ec and rsa must outlive the table.
  struct Case {
    const char* what;
    PemBlock block;
    EVP_PKEY* same_as;  // null: must fail
    // Compared exactly, and only where same_as is null.
    const char* error;
  };
  // The block type does not steer the parser: a "PRIVATE KEY" block holding
  // SEC 1 bytes is still read, as uploaded keys are often mislabelled.
  const Case cases[] = {
      {"SEC 1 EC", {"EC PRIVATE KEY", TraditionalDer(ec.get())}, ec.get(), nullptr},
      {"PKCS#1 RSA", {"RSA PRIVATE KEY", TraditionalDer(rsa)}, rsa, nullptr},
      {"PKCS#8 RSA", {"PRIVATE KEY", PKCS8Der(rsa)}, rsa, nullptr},
      {"PKCS#8 EC", {"PRIVATE KEY", PKCS8Der(ec.get())}, ec.get(), nullptr},
      {"SEC 1 under another label", {"PRIVATE KEY", TraditionalDer(ec.get())}, ec.get(), nullptr},
      {"PKCS#8 Ed25519", {"PRIVATE KEY", PKCS8Der(ed.get())}, nullptr, "private key is not a supported type"},
      {"garbage", {"PRIVATE KEY", "not a key"}, nullptr, "failed to parse private key in any supported format"},
      {"empty", {"EC PRIVATE KEY", ""}, nullptr, "failed to parse private key in any supported format"},
      {"trailing bytes", {"EC PRIVATE KEY", TraditionalDer(ec.get()) + "x"}, nullptr,
       "failed to parse private key in any supported format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PKeyPtr key;
    errors::ErrorPtr err = parsePrivateKey(c.block, &key);
    if (c.same_as) {
      ASSERT_EQ(err, nullptr) << err->Message();
      ASSERT_TRUE(key);
      // EVP_PKEY_eq returns 1 for a match but can return negative values on a mismatch of types,
      // so a plain truth test would not do.
      EXPECT_EQ(EVP_PKEY_eq(key.get(), c.same_as), 1);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Message(), c.error);
      // A failed parse must leave the caller's fresh pointer empty.
      EXPECT_FALSE(key);
    }
  }
}

TEST(ParseECPrivateKey, ReadsOnlySEC1) {
  support::KeyPtr ec = support::NewKey();
  PKeyPtr key;
  EXPECT_EQ(ParseECPrivateKey(TraditionalDer(ec.get()), &key), nullptr);
  // The same key that was just read is refused once it is wrapped as PKCS#8.
  EXPECT_NE(ParseECPrivateKey(PKCS8Der(ec.get()), &key), nullptr);
  EXPECT_NE(ParseECPrivateKey(TraditionalDer(SharedRSA()), &key), nullptr);
}

TEST(DecodeFirstPEM, FindsTheFirstBlockAfterAnyPreamble) {
  // The bodies are not DER: decoding a block does not parse what it holds.
  std::string a = EncodePEM("CERTIFICATE", "abc");
  std::string b = EncodePEM("EC PRIVATE KEY", "xyz");
  auto block = DecodeFirstPEM("subject=whatever\n" + a + b);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "CERTIFICATE");
  EXPECT_EQ(block->bytes, "abc");

  EXPECT_FALSE(DecodeFirstPEM(""));
  EXPECT_FALSE(DecodeFirstPEM("no pem here"));
  // The markers are right, but "!" is outside the base64 alphabet, so the block does not count as
  // well-formed.
  EXPECT_FALSE(DecodeFirstPEM("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace tesselcerts
