/*
 * Creates a self-signed P-256 CA and a server certificate signed with its key, then keeps both
 * certificates and the server's key as PEM strings and as files in the object's own temporary
 * directory. The constructor does the work through small helpers that turn OpenSSL failures into
 * exceptions. Names, public key and extensions go in before X509_sign, because the signature
 * covers them and a later change would invalidate it. The CA's private key is not exported and is
 * gone once the constructor returns.
 */
#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// ERR_get_error takes the oldest entry of the thread's error queue; with an empty queue the
// message simply ends after the last colon.
[[noreturn]] void Throw(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("TestCA: " + what + ": " + buf);
}

// Fits OpenSSL calls that return exactly 1 on success. X509_sign returns the signature's size
// instead, so its results are compared with 0.
void Check(int ok, const char* what) {
  if (ok != 1) Throw(what);
}

Pkey NewKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Throw("key generation");
  return key;
}

// `value` is in OpenSSL's extension syntax. The context names both certificates so that "hash" can
// read the subject's key and "keyid" the issuer's identifier.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Throw(std::string("extension ") + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed before the result is checked; throwing first
  // would leak it.
  X509_EXTENSION_free(ext);
  Check(ok, "add extension");
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert cert(X509_new());
  if (!cert) Throw("X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial), "serial");
  // A set top bit would need a leading zero byte in DER; clearing it (0xF3 becomes 0x73) keeps the
  // serial within 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore: 2,592,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key), "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
  return cert;
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
  char* data = nullptr;
  // `data` points into memory the BIO owns, so the text is copied out before `bio` is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("TestCA: cannot write " + path);
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  Pkey caKey = NewKey();
  Cert ca = NewCert(caKey.get(), commonName);
  Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "issuer");
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) Throw("sign CA");

  Pkey serverKey = NewKey();
  Cert server = NewCert(serverKey.get(), "localhost");
  Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "issuer");
  AddExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExt(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Copies the CA's subject key identifier, so the CA must already carry that extension.
  AddExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) Throw("sign server certificate");

  caPem_ = CertPem(ca.get());
  serverCertPem_ = CertPem(server.get());
  serverKeyPem_ = KeyPem(serverKey.get());
  caFile_ = dir_.File("ca.pem");
  serverCertFile_ = dir_.File("server.pem");
  serverKeyFile_ = dir_.File("server-key.pem");
  WriteFile(caFile_, caPem_);
  WriteFile(serverCertFile_, serverCertPem_);
  WriteFile(serverKeyFile_, serverKeyPem_);
}

TestCA::~TestCA() = default;

const TestCA& TestCA::Shared() {
  static const TestCA ca;
  return ca;
}

}  // namespace testsupport
