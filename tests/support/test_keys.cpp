/*
 * Generates RSA and EC keys with OpenSSL, exports them as DER and base64, and offers RSA
 * verification and the bare private operation on such exports. Make and SharedECKey pass a new key
 * through Export, after which the OpenSSL object is freed, so the later operations parse the DER
 * again. Shared keys are made on first use and kept until the process exits. OpenSSL failures
 * throw, except in VerifyRSA, which answers false.
 */
#include "tests/support/test_keys.h"

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace testsupport {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Empties the error queue so that this failure is not reported as the cause of a later, unrelated
// OpenSSL error.
[[noreturn]] void Throw(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("test keys: " + what);
}

std::string Encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  if (ctx == nullptr) Throw(std::string("encoder for ") + structure);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  // A null `data` makes the encoder allocate the buffer, which then has to be released with
  // OPENSSL_free.
  const int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) Throw(std::string("encoding ") + structure);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

TestRSAKey Export(EVP_PKEY* key) {
  TestRSAKey k;
  k.pkcs1Der = Encode(key, EVP_PKEY_KEYPAIR, "type-specific");
  k.pkcs8Der = Encode(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  k.pkixDer = Encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  k.pkcs1Base64 = Base64(k.pkcs1Der);
  k.pkcs8Base64 = Base64(k.pkcs8Der);
  k.pkixBase64 = Base64(k.pkixDer);
  return k;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes give 2 * 4 + 1 = 9, of which the resize keeps 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TestRSAKey TestRSAKey::Make(int bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) Throw("RSA key generation");
  return Export(key.get());
}

const TestRSAKey& TestRSAKey::Shared(int index) {
  static std::mutex mu;
  static std::deque<TestRSAKey> keys;  // stable references
  // Held during generation too, so concurrent callers wait instead of adding extra pairs. A first
  // call with index 2 makes three pairs.
  std::lock_guard lock(mu);
  while (static_cast<int>(keys.size()) <= index) keys.push_back(Make());
  return keys[static_cast<std::size_t>(index)];
}

const TestRSAKey& SharedECKey() {
  static const TestRSAKey key = [] {
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!k) Throw("EC key generation");
    return Export(k.get());
  }();
  return key;
}

bool VerifyRSA(std::string_view pkixDer, const char* digest, std::string_view data,
               std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkixDer.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(pkixDer.size())));
  // Without the type check an EC key would be accepted and an ECDSA signature could verify.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(digest);
  // EVP_DigestVerify can return 0 or a negative value on failure, hence the comparison with 1. An
  // unknown digest name gives a null `md` and so false.
  bool ok = ctx != nullptr && md != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::string PrivateEncryptRSA(std::string_view pkcs8Der, std::string_view data,
                              bool pkcs1Padding) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs8Der.data());
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8Der.size())));
  if (!key) Throw("private key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pkcs1Padding ? RSA_PKCS1_PADDING : RSA_NO_PADDING) !=
          1) {
    Throw("sign context");
  }
  // The key size bounds the output. For 2048 bits it is 256 bytes, so `data` may have up to 245
  // bytes with padding and must have 256 without.
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Throw("private operation");
  }
  out.resize(len);
  return out;
}

}  // namespace testsupport
