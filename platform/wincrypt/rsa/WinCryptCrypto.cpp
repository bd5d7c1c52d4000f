// The provider module's libcrypto helpers, and what the certificate store asks of libcrypto through
// the module's table.
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/wincrypt/internal/WinCryptProviderTable.h"

namespace selvaro::wincrypt {

PKey Adopt(EVP_PKEY* key) { return key == nullptr ? nullptr : PKey(key, PKeyFree()); }

const EVP_MD* HashByAlgId(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    case CALG_SSL3_SHAMD5: return EVP_md5_sha1();
    default: return nullptr;
  }
}

const EVP_MD* HashByCngName(const char16_t* name) {
  std::string n = Upper(ToUtf8(name));
  if (n == "MD5") return EVP_md5();
  if (n == "SHA1") return EVP_sha1();
  if (n == "SHA256") return EVP_sha256();
  if (n == "SHA384") return EVP_sha384();
  if (n == "SHA512") return EVP_sha512();
  return nullptr;
}

PKey ReadKeyPem(const Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Adopt(key);
}

std::optional<Bytes> KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out = Bytes(p, p + n);
  }
  BIO_free(bio);
  return out;
}

int KeyBits(EVP_PKEY* key) { return key == nullptr ? 0 : EVP_PKEY_get_bits(key); }

bool KeyHasPrivate(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, "d", &d) != 1) return false;
  BN_clear_free(d);
  return true;
}

namespace {
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

bool SetupSignature(EVP_PKEY_CTX* ctx, const EVP_MD* md, int saltLength) {
  if (saltLength >= 0) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 && md != nullptr &&
           EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) == 1;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) return false;
  return md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
}
}  // namespace

std::optional<Bytes> RsaSign(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, int saltLength) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !SetupSignature(ctx.get(), md, saltLength)) return std::nullopt;
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash, hashSize) != 1) return std::nullopt;
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash, hashSize) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, const uint8_t* sig, size_t sigSize,
               int saltLength) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || !SetupSignature(ctx.get(), md, saltLength)) return false;
  return EVP_PKEY_verify(ctx.get(), sig, sigSize, hash, hashSize) == 1;
}

std::optional<Bytes> RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in, size_t inSize,
                              const EVP_MD* oaepMd, const Bytes& label) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return std::nullopt;
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    if (oaepMd != nullptr &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaepMd) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaepMd) != 1))
      return std::nullopt;
    if (!label.empty()) {
      auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
      if (copy == nullptr || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) != 1) {
        OPENSSL_free(copy);
        return std::nullopt;
      }
    }
  }
  size_t len = 0;
  auto run = [&](uint8_t* out, size_t* outLen) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, outLen, in, inSize) : EVP_PKEY_decrypt(ctx.get(), out, outLen, in, inSize);
  };
  if (run(nullptr, &len) != 1) return std::nullopt;
  Bytes out(len);
  if (run(out.data(), &len) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

namespace rsa {

BOOL IsExactCertificate(const BYTE* pbDer, DWORD cbDer) {
  const unsigned char* p = pbDer;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cbDer));
  bool exact = x != nullptr && p == pbDer + cbDer;
  X509_free(x);
  return exact ? 1 : 0;
}

BOOL Sha1Digest(const BYTE* pbData, DWORD cbData, BYTE* pbSha1) {
  unsigned int len = 0;
  return EVP_Digest(pbData, cbData, pbSha1, &len, EVP_sha1(), nullptr) == 1 ? 1 : 0;
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
