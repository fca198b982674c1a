#include "utils/rsa/rsa.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <utility>

#include "utils/trim.h"

namespace utils::rsa {

void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncodeCtxFree {
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};

// A failure: OpenSSL's error queue is emptied so it cannot mislead a later TLS call of this
// thread.
std::unexpected<runtime::Error> Failure(const char* text) {
  ERR_clear_error();
  return runtime::Fail(text);
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Standard base64 with padding; white space is skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string compact;
  compact.reserve(in.size());
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  std::string out(compact.size() / 4 * 3 + 3, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecodeUpdate(ctx.get(), o, &n, Bytes(compact), static_cast<int>(compact.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), o + n, &tail) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string_view TrimRight(std::string_view s) {
  return utils::TrimRightSet(s, utils::kAsciiSpace);
}

// The body of a block without its leading "Name: value" header lines.
std::string_view SkipHeaders(std::string_view body) {
  std::string_view rest = body;
  bool any = false;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (line.find(':') == std::string_view::npos) break;
    any = true;
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  return any ? rest : body;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// A PKCS #8 PrivateKeyInfo, all of `der`.
Key DecodePKCS8(std::string_view der) {
  const unsigned char* p = Bytes(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return nullptr;
  Key key(p == Bytes(der) + der.size() ? EVP_PKCS82PKEY_ex(info, nullptr, nullptr) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// A PKCS #1 RSAPrivateKey, all of `der`. OpenSSL's decoder also takes other structures for
// a key type, so a PKCS #8 text is refused first.
Key DecodePKCS1(std::string_view der) {
  if (Key other = DecodePKCS8(der)) return nullptr;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* p = Bytes(der);
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  Key key(raw);
  return ok && left == 0 ? std::move(key) : nullptr;
}

// A PKIX SubjectPublicKeyInfo, all of `der`.
Key DecodePKIX(std::string_view der) {
  const unsigned char* p = Bytes(der);
  Key key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.size()), nullptr, nullptr));
  return key && p == Bytes(der) + der.size() ? std::move(key) : nullptr;
}

runtime::Result<Key> Checked(Key key, const char* failure) {
  if (!key) return Failure(failure);
  ERR_clear_error();
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return runtime::Fail("not an RSA key");
  return key;
}

const EVP_MD* Digest(Hash hash) {
  switch (hash) {
    case Hash::MD5:
      return EVP_md5();
    case Hash::SHA1:
      return EVP_sha1();
    case Hash::SHA256:
      return EVP_sha256();
  }
  return nullptr;
}

class pkcsClient final : public Cipher {
 public:
  pkcsClient(Key privateKey, Key publicKey)
      : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

  runtime::Result<std::string> Decrypt(std::string_view ciphertext) const override {
    auto ctx = Ctx(privateKey_);
    std::size_t n = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        ciphertext.size() != static_cast<std::size_t>(EVP_PKEY_get_size(privateKey_.get())) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, Bytes(ciphertext), ciphertext.size()) != 1) {
      return Failure("crypto/rsa: decryption error");
    }
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         Bytes(ciphertext), ciphertext.size()) != 1) {
      return Failure("crypto/rsa: decryption error");
    }
    out.resize(n);
    return out;
  }

  runtime::Result<std::string> Encrypt(std::string_view plaintext) const override {
    const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(publicKey_.get()));
    if (plaintext.size() + 11 > k) return Failure("crypto/rsa: message too long for RSA key size");
    auto ctx = Ctx(publicKey_);
    std::size_t n = k;
    std::string out(k, '\0');
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         Bytes(plaintext), plaintext.size()) != 1) {
      return Failure("crypto/rsa: encryption error");
    }
    out.resize(n);
    return out;
  }

  runtime::Result<std::string> Sign(std::string_view src, Hash hash) const override {
    const EVP_MD* md = Digest(hash);
    if (!md) return Failure("crypto/rsa: unsupported hash function");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    std::size_t n = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, privateKey_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, Bytes(src), src.size()) != 1) {
      return Failure("crypto/rsa: signing failed");
    }
    std::string out(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, Bytes(src),
                       src.size()) != 1) {
      return Failure("crypto/rsa: signing failed");
    }
    out.resize(n);
    return out;
  }

  runtime::Status Verify(std::string_view src, std::string_view sign, Hash hash) const override {
    const EVP_MD* md = Digest(hash);
    if (!md) return Failure("crypto/rsa: unsupported hash function");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, publicKey_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestVerify(ctx.get(), Bytes(sign), sign.size(), Bytes(src), src.size()) != 1) {
      return Failure("crypto/rsa: verification error");
    }
    return runtime::Ok();
  }

 private:
  static std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> Ctx(const Key& key) {
    return std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  }

  Key privateKey_;
  Key publicKey_;
};

}  // namespace

std::optional<std::string> FirstPEMBlock(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    from = begin + 1;
    if (begin != 0 && text[begin - 1] != '\n') continue;
    const std::size_t eol = text.find('\n', begin);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = TrimRight(text.substr(begin, eol - begin));
    if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) continue;
    const std::string_view label =
        line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    const std::string endLine = std::string("-----END ").append(label).append(kDashes);

    const std::size_t bodyStart = eol + 1;
    std::size_t end = text.find(endLine, bodyStart);
    while (end != std::string_view::npos && end != bodyStart && text[end - 1] != '\n') {
      end = text.find(endLine, end + 1);
    }
    if (end == std::string_view::npos) continue;
    auto bytes = DecodeBase64(SkipHeaders(text.substr(bodyStart, end - bodyStart)));
    if (bytes) return bytes;
  }
}

runtime::Result<Key> ParsePrivateKey(std::string_view der, constant::Type type) {
  switch (type) {
    case constant::Type::PKCS1:
      return Checked(DecodePKCS1(der), "x509: failed to parse PKCS #1 private key");
    case constant::Type::PKCS8:
      return Checked(DecodePKCS8(der), "x509: failed to parse PKCS #8 private key");
  }
  return runtime::Fail("unsupport private key type");
}

runtime::Result<Key> ParsePKIXPublicKey(std::string_view der) {
  return Checked(DecodePKIX(der), "x509: failed to parse public key");
}

runtime::Result<std::unique_ptr<Cipher>> New(std::string_view priKey, std::string_view pubKey,
                                             constant::Type type) {
  auto pri = ParsePrivateKey(priKey, type);
  if (!pri) return std::unexpected(pri.error());
  auto pub = ParsePKIXPublicKey(pubKey);
  if (!pub) return std::unexpected(pub.error());
  return std::make_unique<pkcsClient>(std::move(*pri), std::move(*pub));
}

runtime::Result<std::unique_ptr<Cipher>> NewDefaultTyped(std::string_view priKey,
                                                         std::string_view pubKey,
                                                         constant::Type type) {
  auto pri = FirstPEMBlock(priKey);
  if (!pri) return runtime::Fail("private key error");
  auto pub = FirstPEMBlock(pubKey);
  if (!pub) return runtime::Fail("public key error");
  return New(*pri, *pub, type);
}

std::string WrapPEM(std::string_view label, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * label.size() + 32);
  out.append("-----BEGIN ").append(label).append("-----\n");
  out.append(body).append("\n");
  out.append("-----END ").append(label).append("-----");
  return out;
}

}  // namespace utils::rsa
