// Keys made at run time for tests of signing code, exported in the encodings channels
// configure, and an independent RSA check for fakes that verify what a client signed.
//
//   const auto& k = testsupport::TestRSAKey::Shared();      // one RSA-2048 pair per binary
//   adapterConfig.pri_key = k.pkcs8Base64;                   // base64 DER bodies, one line
//   EXPECT_TRUE(testsupport::VerifyRSA(k.pkixDer, "SHA256", text, signature));
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Standard base64 with padding, one line.
std::string Base64(std::string_view bytes);

struct TestRSAKey {
  std::string pkcs1Der;  // RSAPrivateKey
  std::string pkcs8Der;  // PrivateKeyInfo
  std::string pkixDer;   // SubjectPublicKeyInfo
  std::string pkcs1Base64, pkcs8Base64, pkixBase64;

  // A fresh RSA pair of `bits`. Throws std::runtime_error when OpenSSL fails.
  static TestRSAKey Make(int bits = 2048);
  // Pairs made once per binary: index 0, 1, ... are distinct.
  static const TestRSAKey& Shared(int index = 0);
};

// A P-256 EC key in the same encodings (pkcs1Der holds the EC type-specific form).
const TestRSAKey& SharedECKey();

// Whether `signature` is a valid RSASSA-PKCS1-v1_5 signature over `data` with the digest
// named `digest` ("MD5", "SHA1", "SHA256") under the PKIX public key `pkixDer`.
bool VerifyRSA(std::string_view pkixDer, const char* digest, std::string_view data,
               std::string_view signature);

// The RSA private operation of the PKCS #8 key `pkcs8Der` on `data`: with `pkcs1Padding`
// the block-type-1 padding is added first (EVP_PKEY_sign without a digest, so `data` is
// at most k - 11 bytes); without it `data` is one whole block of the modulus length, taken
// as it is (for blocks built by hand). Throws std::runtime_error when OpenSSL refuses.
std::string PrivateEncryptRSA(std::string_view pkcs8Der, std::string_view data,
                              bool pkcs1Padding = true);

}  // namespace testsupport
