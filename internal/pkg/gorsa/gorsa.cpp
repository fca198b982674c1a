/*
 * Recovers messages from blocks made with an RSA private key. The PEM text is parsed to a key,
 * whose modulus sets the block length; each block then goes through the bare public operation and
 * a separate padding check, and the messages are joined. The padding is parsed here and not by
 * OpenSSL, so that each kind of broken block gets its own error. The first error ends the run, and
 * messages already opened are dropped.
 */
#include "internal/pkg/gorsa/gorsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "utils/rsa/rsa.h"

namespace gorsa {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The smallest padding run of block type 1; fewer bytes would let a forger under a small
// exponent pick most of the block.
constexpr std::size_t kMinPadding = 8;

// m = c^e mod n as k bytes, or the block's refusal.
runtime::Result<std::string> RawPublic(EVP_PKEY* key, const BIGNUM* n, std::string_view block) {
  const auto* c = reinterpret_cast<const unsigned char*>(block.data());
  std::unique_ptr<BIGNUM, BnFree> cn(BN_bin2bn(c, static_cast<int>(block.size()), nullptr));
  if (!cn) return runtime::Fail("decryption error");
  // The operation is defined for values below n, so larger ones are refused before OpenSSL sees
  // them.
  const int cmp = BN_cmp(cn.get(), n);
  if (cmp > 0) return runtime::Fail("message too long for RSA public key size");
  // The result is all zeros, so Unpad refuses it by its second byte, which is 0 and not 1.
  if (cmp == 0) return std::string(block.size(), '\0');  // n^e mod n

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Verify-recover is the public-key direction, c^e mod n; without padding it hands back the whole
  // block, header included.
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
    return runtime::Fail("decryption error");
  }
  std::string m(block.size(), '\0');
  std::size_t len = m.size();
  if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(m.data()), &len, c,
                              block.size()) <= 0) {
    return runtime::Fail("decryption error");
  }
  // Written as k bytes, zero-filled on the left.
  if (len < m.size()) m.insert(0, m.size() - len, '\0').resize(block.size());
  return m;
}

runtime::Result<std::string> Unpad(std::string_view m) {
  if (m[0] != '\0') return runtime::Fail("data broken, first byte is not zero");
  if (m[1] != '\x01') return runtime::Fail("data is not encrypted by the private key");
  // For 00 01, eight FF and 00, `i` stops at 10: the run is 10 - 2 = 8 and the message starts at
  // 11. Reaching the end means no separator was found.
  std::size_t i = 2;
  while (i < m.size() && m[i] == '\xff') ++i;
  if (i - 2 < kMinPadding || i == m.size() || m[i] != '\0') {
    return runtime::Fail("decryption error");
  }
  return std::string(m.substr(i + 1));
}

}  // namespace

runtime::Result<std::string> PublicDecryptNotBase64Key(std::string_view data,
                                                       std::string_view publicKey) {
  auto der = utils::rsa::FirstPEMBlock(publicKey);
  if (!der) return runtime::Fail("Please set the public key in advance");
  auto key = utils::rsa::ParsePKIXPublicKey(*der);
  if (!key) return runtime::Fail("Please set the public key in advance");
  // Must start as null: OpenSSL then allocates the number, and the caller has to free it. A key
  // without an RSA modulus fails here.
  BIGNUM* rawN = nullptr;
  if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &rawN) != 1) {
    return runtime::Fail("Please set the public key in advance");
  }
  std::unique_ptr<BIGNUM, BnFree> n(rawN);
  const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));

  std::string out;
  // With a 2048-bit key k is 256, so 266 bytes give one full block and a rest of 10, which is an
  // error. Empty data skips the loop and gives an empty message, but still needs a valid key.
  for (std::size_t at = 0; at < data.size(); at += k) {
    const std::string_view block = data.substr(at, k);
    if (block.size() < k) return runtime::Fail("data length error");
    auto m = RawPublic(key->get(), n.get(), block);
    if (!m) return std::unexpected(m.error());
    auto msg = Unpad(*m);
    if (!msg) return std::unexpected(msg.error());
    out += *msg;
  }
  return out;
}

}  // namespace gorsa
