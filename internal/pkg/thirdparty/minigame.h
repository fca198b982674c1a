// The encrypted user data of WeChat and QQ mini games: base64 texts of AES-CBC ciphertext and
// its initialisation vector, sealed under the session key of the player's code exchange.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/runtime/error.h"

namespace thirdparty {

struct MiniGameDecryptError {
  enum class Kind {
    KeySize,  // the session key is not 16, 24 or 32 bytes: "invalid key size N"
    Length,   // the data is not whole blocks, or the IV is not one block
  };
  Kind kind;
  runtime::Error err;
};

// Turns spaces back into "+" in `encryptedData` and `iv` (a form-decoded "+"), decodes the
// three texts as lax base64 (what decodes before a fault is used) and decrypts with AES-CBC.
// The padding is left in place: the text is the JSON object followed by its padding bytes.
std::expected<std::string, MiniGameDecryptError> DecryptMiniGameData(std::string_view encryptedData,
                                                                     std::string_view iv,
                                                                     std::string_view sessionKey);

}  // namespace thirdparty
