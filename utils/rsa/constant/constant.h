// Encodings of an RSA private key.
#pragma once

namespace utils::rsa::constant {

enum class Type : int {
  PKCS1 = 0,  // PKCS #1 RSAPrivateKey, DER
  PKCS8 = 1,  // PKCS #8 PrivateKeyInfo holding an RSA key, DER
};

}  // namespace utils::rsa::constant
