// Opening of data enciphered with an RSA private key (PKCS #1 v1.5 block type 1), as
// channels that sign a record by "encrypting" it with their private key send it.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace gorsa {

// Opens `data` with the public key of the first PEM block of `publicKey` (a PKIX
// SubjectPublicKeyInfo holding an RSA key), block by block of the modulus length k, and
// gives the messages joined. Each block is c^e mod n as k bytes, which must read
// 00 01 FF..FF (at least 8 bytes) 00 message. Errors: "Please set the public key in
// advance", "data length error", "message too long for RSA public key size", "data broken,
// first byte is not zero", "data is not encrypted by the private key", "decryption error".
runtime::Result<std::string> PublicDecryptNotBase64Key(std::string_view data,
                                                       std::string_view publicKey);

}  // namespace gorsa
