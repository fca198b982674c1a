// One RSA key pair behind PKCS #1 v1.5 operations: RSASSA-PKCS1-v1_5 signatures and
// RSAES-PKCS1-v1_5 encryption. Keys come as PEM text or DER bytes. Error texts never carry
// key bytes.
//
// A Cipher is read-only after construction and safe to use from several threads at once.
#pragma once

#include <openssl/types.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"
#include "utils/rsa/constant/constant.h"

namespace utils::rsa {

// Digests a signature can be made over.
enum class Hash { MD5, SHA1, SHA256 };

class Cipher {
 public:
  virtual ~Cipher() = default;
  // RSAES-PKCS1-v1_5 decryption with the private key.
  virtual runtime::Result<std::string> Decrypt(std::string_view ciphertext) const = 0;
  // RSAES-PKCS1-v1_5 encryption with the public key (random padding from the secure source).
  virtual runtime::Result<std::string> Encrypt(std::string_view plaintext) const = 0;
  // RSASSA-PKCS1-v1_5 signature of the digest of `src` under the private key; as long as the
  // modulus.
  virtual runtime::Result<std::string> Sign(std::string_view src, Hash hash) const = 0;
  // Checks `sign` as the RSASSA-PKCS1-v1_5 signature of the digest of `src` under the public
  // key; success means the signature is good.
  virtual runtime::Status Verify(std::string_view src, std::string_view sign, Hash hash) const = 0;
};

// Builds a cipher from DER bytes: the private key by `type` (type checked first: "unsupport
// private key type"), the public key as a PKIX SubjectPublicKeyInfo. Either key holding
// another algorithm is refused with "not an RSA key".
runtime::Result<std::unique_ptr<Cipher>> New(std::string_view priKey, std::string_view pubKey,
                                             constant::Type type);

// Builds a cipher from the first PEM block of each text (labels and headers are not looked
// at): "private key error" when the private text has none, then "public key error" for the
// public text. The private key is read as `types`' first value, PKCS8 when none is given.
runtime::Result<std::unique_ptr<Cipher>> NewDefaultTyped(std::string_view priKey,
                                                         std::string_view pubKey,
                                                         constant::Type type);
template <std::same_as<constant::Type>... Types>
runtime::Result<std::unique_ptr<Cipher>> NewDefault(std::string_view priKey,
                                                    std::string_view pubKey, Types... types) {
  constant::Type chosen[] = {types..., constant::Type::PKCS8};
  return NewDefaultTyped(priKey, pubKey, chosen[0]);
}

// ---- Key parsing (also used on its own).

struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The bytes of the first well-formed PEM block of `text`; text before it is skipped, text
// after it ignored, its label and headers not looked at.
std::optional<std::string> FirstPEMBlock(std::string_view text);
// A private key of the given encoding; an RSA key or an error.
runtime::Result<Key> ParsePrivateKey(std::string_view der, constant::Type type);
// A PKIX SubjectPublicKeyInfo holding an RSA key.
runtime::Result<Key> ParsePKIXPublicKey(std::string_view der);

// PEM labels of the configured key bodies.
inline constexpr std::string_view kLabelPKCS8 = "PRIVATE KEY";
inline constexpr std::string_view kLabelPKCS1 = "RSA PRIVATE KEY";
inline constexpr std::string_view kLabelPublic = "PUBLIC KEY";

// A PEM block of a configured base64 body kept on one line: the begin line, the body and the
// end line joined by "\n".
std::string WrapPEM(std::string_view label, std::string_view body);

}  // namespace utils::rsa
