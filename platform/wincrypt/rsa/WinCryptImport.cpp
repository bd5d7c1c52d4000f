// The user's way to put certificates with their private keys into "MY": a PKCS#12 file read bag by
// bag with libcrypto, each key paired with its certificate, written key and record first and
// certificate last under the store folder's lock; the file's other certificates go into "CA".
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/internal/WinCryptStoreFolder.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptKeyProof.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Byte strings in the order std::less gives them. Written out because g++ -O3 reads the library's
// inlined comparison of two vectors as a memcmp of unbounded length and warns.
struct BytesOrder {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const size_t common = std::min(a.size(), b.size());
    if (common != 0)
      if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    return a.size() < b.size();
  }
};
template <typename V>
using BytesMap = std::map<Bytes, V, BytesOrder>;
template <typename V>
using BytesMultimap = std::multimap<Bytes, V, BytesOrder>;

struct KeyBag {
  PKey key;
  Bytes localKeyId;
};

struct CertBag {
  X509Ptr cert{nullptr, X509_free};
  Bytes der;
  Bytes localKeyId;
  std::string friendly;
  bool paired = false;  // taken by a key of the file
};

struct Pfx {
  bool mac = true;
  std::vector<KeyBag> keys;
  std::vector<CertBag> certs;
};

// A random name meets one taken only when the random source fails: a few draws are plenty.
constexpr int kNameDraws = 8;

std::string GuidText() {
  GUID g;
  if (CoCreateGuid(&g) != S_OK) return {};
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

Bytes LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* id = attr->value.octet_string;
  return Bytes(id->data, id->data + id->length);
}

// Exporters derive keys with some thousand iterations, the most careful with a few hundred
// thousand; ten million is far above them all and still takes seconds, where 2^31 - 1 takes the
// better part of an hour.
#ifdef SELVARO_FUZZ_MAX_PFX_ITERATIONS
constexpr int64_t kMaxIterations = SELVARO_FUZZ_MAX_PFX_ITERATIONS;
#else
constexpr int64_t kMaxIterations = SELVARO_MAX_PFX_ITERATIONS;
#endif

// An iteration count as the file gives it: its value (absent means 1; beyond 64 bits the nearest
// 64-bit one) and its decimal text, which a refusal names. A derivation takes at least one
// iteration: a count of 0 is no count, which the MAC check would only report as a wrong password.
struct Iterations {
  int64_t value = 1;
  std::string text = "1";
  bool Refused() const { return value > kMaxIterations || value < 1; }
};

Iterations Count(const ASN1_INTEGER* n) {
  Iterations count;
  if (n == nullptr) return count;
  const bool negative = ASN1_STRING_type(n) == V_ASN1_NEG_INTEGER;
  if (ASN1_INTEGER_get_int64(&count.value, n) != 1) count.value = negative ? INT64_MIN : INT64_MAX;
  // Digits for any count a file of a megabyte could hold would take long to make: past 64 bytes
  // the size is named instead.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_STRING_length(n) <= 64 ? ASN1_INTEGER_to_BN(n, nullptr) : nullptr,
                                                 BN_free);
  char* digits = bn ? BN_bn2dec(bn.get()) : nullptr;
  count.text = digits != nullptr ? digits : std::string(negative ? "below -10^154" : "above 10^154");
  OPENSSL_free(digits);
  ERR_clear_error();
  return count;
}

// What an import stops at, besides its return code: the count, the cipher or the digest to name.
struct Refusal {
  PFN_SELVARO_IMPORT_REPORT report;
  void* arg;
  DWORD BadIterations(const Iterations& count) const {
    if (report != nullptr)
      report(SELVARO_IMPORT_TOO_MANY_ITERATIONS, reinterpret_cast<const BYTE*>(count.text.data()),
             static_cast<DWORD>(count.text.size()),
             count.value < 0 ? 0 : count.value > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<DWORD>(count.value), arg);
    return ERROR_INVALID_DATA;
  }
  // scrypt's parameters as text ("N=16384, r=1, p=200000"); `mebibytes` 0 for work beyond the
  // bound, else the memory they need, which libcrypto does not grant.
  DWORD CostlyScrypt(const std::string& parameters, uint64_t mebibytes) const {
    if (report != nullptr)
      report(SELVARO_IMPORT_COSTLY_DERIVATION, reinterpret_cast<const BYTE*>(parameters.data()),
             static_cast<DWORD>(parameters.size()),
             mebibytes > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(mebibytes), arg);
    return ERROR_INVALID_DATA;
  }
  DWORD Unavailable(DWORD event, const std::string& name) const {
    if (report != nullptr)
      report(event, reinterpret_cast<const BYTE*>(name.data()), static_cast<DWORD>(name.size()), 0, arg);
    return CRYPT_E_UNKNOWN_ALGO;
  }
};

// The iterations a password-based encryption asks for: PKCS#12's own, or PBES2 with PBKDF2. 1
// when its parameters do not decode (libcrypto then refuses it before deriving anything).
Iterations PbeIterations(const X509_ALGOR* alg) {
  Iterations count;
  if (alg == nullptr || alg->parameter == nullptr) return count;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* p2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (p2 != nullptr && p2->keyfunc != nullptr && OBJ_obj2nid(p2->keyfunc->algorithm) == NID_id_pbkdf2) {
      auto* kdf =
          static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter));
      if (kdf != nullptr) count = Count(kdf->iter);
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(p2);
  } else if (auto* p = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter))) {
    count = Count(p->iter);
    PBEPARAM_free(p);
  }
  ERR_clear_error();
  return count;
}

// scrypt's work grows with N * r * p, each unit costing about what one PBKDF2-SHA256 iteration
// does: the bound is the iteration count's, so that no derivation a file asks for takes longer
// than the longest one taken (p = 200000 would take the better part of an hour).
constexpr uint64_t kMaxScryptWork = static_cast<uint64_t>(kMaxIterations);

// An unsigned parameter of scrypt, which libcrypto reads as 64 bits; nullopt beyond that (or
// below zero), which no derivation can be.
std::optional<uint64_t> ScryptParameter(const ASN1_INTEGER* n) {
  uint64_t value = 0;
  if (n == nullptr || ASN1_INTEGER_get_uint64(&value, n) != 1) return std::nullopt;
  return value;
}

uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// The work and memory of a PBES2 encryption under scrypt, refused before any derivation when the
// work is beyond the bound or when libcrypto would refuse the memory (its own check, made without
// deriving); 0 for anything else, a file whose parameters libcrypto then refuses as damaged
// included.
DWORD CheckScrypt(const ASN1_TYPE* parameter, const Refusal& refusal) {
  auto* params = parameter != nullptr
                     ? static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameter))
                     : nullptr;
  DWORD code = 0;
  if (params != nullptr) {
    const auto n = ScryptParameter(params->costParameter), r = ScryptParameter(params->blockSize),
               p = ScryptParameter(params->parallelizationParameter);
    auto text = [](const ASN1_INTEGER* value) {
      return Count(value).text;  // the decimal text, whatever its size
    };
    const std::string named = "N=" + text(params->costParameter) + ", r=" + text(params->blockSize) +
                              ", p=" + text(params->parallelizationParameter);
    const bool wellFormed = n && r && p && *n > 1 && (*n & (*n - 1)) == 0 && *r > 0 && *p > 0 &&
                            (*r >= 4 || *n < (uint64_t{1} << (16 * *r)));
    if (n && r && p && SaturatingProduct(SaturatingProduct(*n, *r), *p) > kMaxScryptWork) {
      code = refusal.CostlyScrypt(named, 0);
    } else if (wellFormed && EVP_PBE_scrypt_ex(nullptr, 0, nullptr, 0, *n, *r, *p, 0, nullptr, 0, LegacyContext(),
                                               nullptr) != 1) {
      // What libcrypto allocates: 128 r bytes for each of N + 2 blocks and of p lanes.
      const uint64_t bytes = SaturatingProduct(SaturatingProduct(128, *r), *n + 2 + *p);
      code = refusal.CostlyScrypt(named, bytes == UINT64_MAX ? UINT64_MAX : (bytes + (1u << 20) - 1) >> 20);
    }
  }
  SCRYPT_PARAMS_free(params);
  ERR_clear_error();
  return code;
}

// What a password-based encryption asks of the key derivation, refused before any derivation:
// an iteration count out of bounds, or scrypt's cost (the refusal already reported). 0 when the
// derivation may run.
DWORD CheckDerivation(const X509_ALGOR* alg, const Refusal& refusal) {
  if (Iterations count = PbeIterations(alg); count.Refused()) return refusal.BadIterations(count);
  if (alg == nullptr || alg->parameter == nullptr || OBJ_obj2nid(alg->algorithm) != NID_pbes2) return 0;
  auto* p2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  DWORD code = 0;
  if (p2 != nullptr && p2->keyfunc != nullptr && OBJ_obj2nid(p2->keyfunc->algorithm) == NID_id_scrypt)
    code = CheckScrypt(p2->keyfunc->parameter, refusal);
  PBE2PARAM_free(p2);
  ERR_clear_error();
  return code;
}

std::string ObjectName(const ASN1_OBJECT* oid) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, oid, 0);
  return text;
}

// The cipher of a password-based encryption that libcrypto cannot run here (the algorithm itself
// when it is not known at all); empty when it has it.
std::string UnavailableCipher(const X509_ALGOR* alg, OSSL_LIB_CTX* ctx) {
  if (alg == nullptr) return {};
  int cipherNid = NID_undef;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* p2 = alg->parameter != nullptr
                   ? static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))
                   : nullptr;
    std::string name;
    if (p2 != nullptr && p2->encryption != nullptr) {
      cipherNid = OBJ_obj2nid(p2->encryption->algorithm);
      if (cipherNid == NID_undef) name = ObjectName(p2->encryption->algorithm);
    }
    PBE2PARAM_free(p2);
    ERR_clear_error();
    if (!name.empty()) return name;
  } else if (EVP_PBE_find_ex(EVP_PBE_TYPE_OUTER, OBJ_obj2nid(alg->algorithm), &cipherNid, nullptr, nullptr,
                             nullptr) != 1) {
    return ObjectName(alg->algorithm);
  }
  if (cipherNid <= NID_undef) return {};  // -1: the algorithm names no cipher (NamesNoCipher)
  // Not every object libcrypto knows has both names (nor is a cipher): a name may be missing.
  const char* shortName = OBJ_nid2sn(cipherNid);
  EVP_CIPHER* cipher = shortName != nullptr ? EVP_CIPHER_fetch(ctx, shortName, nullptr) : nullptr;
  ERR_clear_error();
  if (cipher != nullptr) {
    EVP_CIPHER_free(cipher);
    return {};
  }
  return ObjectName(OBJ_nid2obj(cipherNid));
}

// Whether a password-based encryption's algorithm is one libcrypto knows with no cipher of its
// own outside PBES2: a key derivation alone (PBKDF2, scrypt) where the encryption belongs. Nothing
// was encrypted with it, whatever the password: the file is damaged.
bool NamesNoCipher(const X509_ALGOR* alg) {
  if (alg == nullptr) return false;
  const int nid = OBJ_obj2nid(alg->algorithm);
  int cipherNid = NID_undef;
  if (nid == NID_pbes2 || EVP_PBE_find_ex(EVP_PBE_TYPE_OUTER, nid, &cipherNid, nullptr, nullptr, nullptr) != 1)
    return false;
  return cipherNid <= NID_undef;
}

// The MAC's digest when the MAC check cannot have it, which looks where libcrypto's MAC check
// looks (the default library context, then the digests an engine added); empty when it has it.
std::string UnavailableMacDigest(const X509_ALGOR* alg) {
  if (alg == nullptr) return {};
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_undef) return ObjectName(oid);
  // A digest libcrypto only names (MD4 without its provider) fails once it is started.
  const char* shortName = OBJ_nid2sn(nid);
  EVP_MD* fetched = shortName != nullptr ? EVP_MD_fetch(nullptr, shortName, nullptr) : nullptr;
  const EVP_MD* md = fetched != nullptr ? fetched : EVP_get_digestbynid(nid);
  EVP_MD_CTX* ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
  const bool available = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(fetched);
  ERR_clear_error();
  return available ? std::string() : ObjectName(oid);
}

// The keys and certificates of a list of bags, nested safe contents included. A shrouded key
// that does not decrypt answers the code for a wrong password.
DWORD ReadBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLen, Pfx& out, const Refusal& refusal,
               int depth = 0) {
  if (depth > 8) return NTE_BAD_DATA;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
      case NID_pkcs8ShroudedKeyBag: {
        bool shrouded = PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag;
        const X509_ALGOR* alg = nullptr;
        if (shrouded && PKCS12_SAFEBAG_get0_pkcs8(bag) != nullptr)
          X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (DWORD code = shrouded ? CheckDerivation(alg, refusal) : 0) return code;
        // The older ciphers (RC2, RC4, DES) come from the legacy provider.
        PKCS8_PRIV_KEY_INFO* p8 = shrouded ? PKCS12_decrypt_skey_ex(bag, pass, passLen, LegacyContext(), nullptr)
                                           : const_cast<PKCS8_PRIV_KEY_INFO*>(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (p8 == nullptr && shrouded) {
          if (std::string name = UnavailableCipher(alg, LegacyContext()); !name.empty())
            return refusal.Unavailable(SELVARO_IMPORT_CIPHER_UNAVAILABLE, name);
          if (NamesNoCipher(alg)) return NTE_BAD_DATA;
        }
        if (p8 == nullptr) return shrouded ? ERROR_INVALID_PASSWORD : NTE_BAD_DATA;
        PKey key = Adopt(EVP_PKCS82PKEY(p8));
        if (shrouded) PKCS8_PRIV_KEY_INFO_free(p8);
        if (!key) return NTE_BAD_DATA;
        out.keys.push_back({key, LocalKeyId(bag)});
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;  // SDSI certificates have no use here
        CertBag item;
        item.cert.reset(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int len = item.cert ? i2d_X509(item.cert.get(), &der) : 0;
        if (len <= 0) return NTE_BAD_DATA;
        item.der.assign(der, der + len);
        OPENSSL_free(der);
        item.localKeyId = LocalKeyId(bag);
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
          item.friendly = name;
          OPENSSL_free(name);
        }
        out.certs.push_back(std::move(item));
        break;
      }
      case NID_safeContentsBag:
        if (DWORD code = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLen, out, refusal, depth + 1)) return code;
        break;
      default:
        break;  // CRL and secret bags carry nothing for the store
    }
  }
  return 0;
}

// NO_MAC is reported as soon as it is known, so that a wrong password is told apart from a file
// whose password nothing could check.
DWORD ReadPfx(const BYTE* data, DWORD size, const char* password, Pfx& out, PFN_SELVARO_IMPORT_REPORT report,
              void* arg) {
  const unsigned char* p = data;
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, size), PKCS12_free);
  if (!p12) return CRYPT_E_ASN1_BADTAG;
  // As the system's import does: the password given, and for an empty one also no password.
  const char* pass = password == nullptr ? "" : password;
  int passLen = -1;
  const Refusal refusal{report, arg};
  out.mac = PKCS12_mac_present(p12.get()) == 1;
  if (!out.mac && report != nullptr) report(SELVARO_IMPORT_NO_MAC, nullptr, 0, 0, arg);
  if (out.mac) {
    const X509_ALGOR* macAlg = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, &macAlg, nullptr, &iterations, p12.get());
    if (Iterations count = Count(iterations); count.Refused()) return refusal.BadIterations(count);
    // Without its digest no password passes the check: that is no wrong password.
    if (std::string name = UnavailableMacDigest(macAlg); !name.empty())
      return refusal.Unavailable(SELVARO_IMPORT_DIGEST_UNAVAILABLE, name);
  }
  if (out.mac && PKCS12_verify_mac(p12.get(), pass, -1) != 1) {
    if (*pass != 0 || PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) return ERROR_INVALID_PASSWORD;
    pass = nullptr;
    passLen = 0;
  }
  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(p12.get()), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); });
  if (!safes) return NTE_BAD_DATA;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      // The encrypted bytes are optional in the syntax: a file without them is damaged.
      if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr ||
          p7->d.encrypted->enc_data->enc_data == nullptr || p7->d.encrypted->enc_data->algorithm == nullptr)
        return NTE_BAD_DATA;
      const PKCS7_ENC_CONTENT* content = p7->d.encrypted->enc_data;
      if (DWORD code = CheckDerivation(content->algorithm, refusal)) return code;
      // In the module's own library context, which has the legacy provider's ciphers too: older
      // exports encrypt their certificates with RC2-40.
      bags = static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
          PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLen,
                                     content->enc_data, 1, LegacyContext(), nullptr));
      if (bags == nullptr) {
        if (std::string name = UnavailableCipher(content->algorithm, LegacyContext()); !name.empty())
          return refusal.Unavailable(SELVARO_IMPORT_CIPHER_UNAVAILABLE, name);
        if (NamesNoCipher(content->algorithm)) return NTE_BAD_DATA;
      }
    } else {
      continue;
    }
    // Without a MAC nothing has checked the password before this decryption.
    if (bags == nullptr) return nid == NID_pkcs7_encrypted && !out.mac ? ERROR_INVALID_PASSWORD : NTE_BAD_DATA;
    DWORD code = ReadBags(bags, pass, passLen, out, refusal);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    if (code == ERROR_INVALID_PASSWORD && out.mac) code = NTE_BAD_DATA;  // the MAC proved the password
    if (code != 0) return code;
  }
  return 0;
}

// A public key as DER (SubjectPublicKeyInfo), by which keys and certificates find each other;
// empty when it cannot be written.
Bytes PublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

// The certificate each key of the file belongs to: the one with its local key id, else any whose
// public key is the key's; looked up rather than searched, so that pairing stays linear.
class Pairing {
 public:
  explicit Pairing(Pfx& pfx) {
    for (CertBag& c : pfx.certs) {
      if (!c.localKeyId.empty()) FById[c.localKeyId].push_back(&c);
      if (Bytes pub = PublicDer(X509_get0_pubkey(c.cert.get())); !pub.empty()) FByPublic[pub].push_back(&c);
    }
  }
  CertBag* Partner(const KeyBag& key) {
    auto first = [&](const BytesMap<std::vector<CertBag*>>& index, const Bytes& at) -> CertBag* {
      auto found = index.find(at);
      if (found != index.end())
        for (CertBag* c : found->second)
          if (!c->paired && X509_check_private_key(c->cert.get(), key.key.get()) == 1) return c;
      ERR_clear_error();
      return nullptr;
    };
    CertBag* cert = key.localKeyId.empty() ? nullptr : first(FById, key.localKeyId);
    return cert != nullptr ? cert : first(FByPublic, PublicDer(key.key.get()));
  }

 private:
  BytesMap<std::vector<CertBag*>> FById, FByPublic;
};

// An RSA key's algorithm in a certificate carries NULL parameters, or none, or the INTEGER a few
// old writers put there. libcrypto reads the key whatever stands there; the store's certificate
// reader does not, and a key stored beside such a certificate could sign nothing.
bool RsaParametersRead(X509* cert) {
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert)) != 1 ||
      algorithm == nullptr)
    return false;
  int type = V_ASN1_UNDEF;
  X509_ALGOR_get0(nullptr, &type, nullptr, algorithm);
  return type == V_ASN1_UNDEF || type == V_ASN1_NULL || type == V_ASN1_INTEGER;
}

std::optional<KeyRecord> RecordOf(const Properties& props) {
  auto prop = props.find(CERT_KEY_PROV_INFO_PROP_ID);
  return prop == props.end() ? std::nullopt : ParseKeyRecord(prop->second);
}

class Importer {
 public:
  Importer(bool ksp, PFN_SELVARO_IMPORT_REPORT report, void* arg) : FKspAsked(ksp), FReport(report), FArg(arg) {}

  void Report(DWORD event, const Bytes* der, DWORD error = 0) {
    if (FReport != nullptr)
      FReport(event, der ? der->data() : nullptr, der ? static_cast<DWORD>(der->size()) : 0, error, FArg);
    if (event == SELVARO_IMPORT_ADDED || event == SELVARO_IMPORT_REPAIRED || event == SELVARO_IMPORT_CHAIN_ADDED)
      FChanged = true;
  }
  bool Changed() const { return FChanged; }

  // Under the folder lock, the stores as the repair left them: from here on each store is what
  // was read once and what this import wrote, so that an import's time grows with its file. A
  // store folder that is a symbolic link is not read, and may name any key.
  void Begin(std::map<fs::path, StoreContents> stores) {
    FStores = std::move(stores);
    for (const auto& [folder, contents] : FStores) FNames.Add(folder, contents);
    for (const fs::path& link : LinkedStoreFolders()) FNames.AddUnreadStore(link);
  }

  // A store folder the import writes into, read once; false (last error set) when it cannot be.
  bool Load(const fs::path& folder) {
    if (FStores.count(folder) != 0) return true;
    auto contents = ReadStore(folder);
    if (!contents) return false;
    FNames.Add(folder, *contents);
    FStores.emplace(folder, std::move(*contents));
    return true;
  }

  // One certificate with its key into "MY"; false (last error set) when a write fails. An
  // elliptic-curve key goes to the key storage provider whatever was asked: no CSP keeps one.
  bool ImportKeyed(const fs::path& my, const CertBag& cert, EVP_PKEY* key, bool kspOnly) {
    FKsp = FKspAsked || kspOnly;
    BYTE sha[20];
    if (!rsa::Sha1Digest(cert.der.data(), static_cast<DWORD>(cert.der.size()), sha)) return Fail(NTE_BAD_DATA) != 0;
    const std::string hash = Hex(sha, sizeof sha);
    StoreContents& contents = Contents(my);
    // A whole copy with its key leaves nothing to do; the first copy that is not whole is what
    // the import repairs, with the proof of the key its record names.
    std::string damaged;
    Properties oldProps;
    std::optional<KeyRecord> oldRecord;
    std::optional<KeyProof> oldProof;
    for (const std::string& id : CopiesOf(contents, hash)) {
      const StoredEntry& entry = contents.entries.at(id);
      auto record = RecordOf(entry.props);
      std::optional<KeyProof> proof;
      if (entry.der == cert.der && record) {
        proof = ProveKeyOf(*record, cert.cert.get());
        if (*proof == KeyProof::Own) {
          Report(SELVARO_IMPORT_PRESENT, &cert.der);
          return true;
        }
      }
      if (damaged.empty()) {
        damaged = id;
        oldProps = entry.props;
        oldRecord = record;
        oldProof = proof;
      }
    }
    // A certificate file that cannot be read (too large, not a file) is a damaged entry as well.
    if (auto it = contents.damaged.lower_bound(hash);
        damaged.empty() && it != contents.damaged.end() && IdHash(it->first) == hash) {
      damaged = it->first;
      oldProps = it->second;
      oldRecord = RecordOf(oldProps);
    }
    if (!oldProof) oldProof = oldRecord ? ProveKeyOf(*oldRecord, cert.cert.get()) : KeyProof::Missing;
    // A key the user may not read may well be whole: nothing is repaired over it (a new key would
    // leave it named by nothing). SelvaroWinCryptRefusedFolder names it.
    if (*oldProof == KeyProof::NoAccess) return Fail(ERROR_ACCESS_DENIED) != 0;
    const std::string id = damaged.empty() ? NewEntryId(contents, hash) : damaged;
    if (id.empty()) return Fail(ERROR_DISK_FULL) != 0;
    Properties props;
    if (!cert.friendly.empty()) props[CERT_FRIENDLY_NAME_PROP_ID] = FriendlyName(cert.friendly);
    if (FolderInTheWay(my, id, props, oldProps)) return false;

    if (*oldProof == KeyProof::Own) {
      // The key is sound: the certificate file or a property was what broke. It stays where it is.
      StoredEntry entry{cert.der, oldProps};
      for (const auto& [prop, value] : props) entry.props.emplace(prop, value);
      if (!Write(my, id, entry)) return false;
      Report(SELVARO_IMPORT_REPAIRED, &cert.der, oldRecord->type == 0 ? SELVARO_IMPORT_KSP : 0);
      return true;
    }
    // The certificate's key may be there without a record naming it (a lost record): it is used
    // again rather than left behind beside a new copy. A key the damaged entry named that is
    // proven its own but damaged goes first, so that a crash leaves no unnamed copy of it; any
    // other stays, and is named.
    // Something not read (a record, a store folder) may name the old key as well: it then stays.
    const std::string unread = FNames.UnreadNamer(my, id);
    if (auto unnamed = UnnamedKeyOf(cert.cert.get(), FKsp)) {
      if (!damaged.empty() && ProvenOwn(*oldProof) && !FNames.InUse(*oldRecord, my, id) && unread.empty() &&
          RemoveKey(*oldRecord) == KeyRemoval::Failed)
        return false;
      StoredEntry entry{cert.der, oldProps};
      entry.props[CERT_KEY_PROV_INFO_PROP_ID] = SerializeKeyRecord(*unnamed);
      for (const auto& [prop, value] : props) entry.props.emplace(prop, value);
      if (!Write(my, id, entry)) return false;
      Report(damaged.empty() ? SELVARO_IMPORT_ADDED : SELVARO_IMPORT_REPAIRED, &cert.der, FKsp ? SELVARO_IMPORT_KSP : 0);
      if (oldRecord) ReportKept(cert, *oldRecord, *oldProof, unread);
      return true;
    }
    if (damaged.empty()) {
      if (!WriteWithNewKey(my, id, cert, key, props, {})) return false;
      Report(SELVARO_IMPORT_ADDED, &cert.der, FKsp ? SELVARO_IMPORT_KSP : 0);
      return true;
    }
    // Damaged, and its key is missing, damaged or not proven its own. Marked and out of the
    // listing first, so that a crash from here on leaves an unfinished import that the next one
    // clears, never a certificate pointing at a half-written key. The old key goes only when it
    // is proven the certificate's (a damaged private half); any other loses its record first, so
    // that no repair after a crash deletes it: it may be another certificate's.
    const bool deleteOld = ProvenOwn(*oldProof) && !FNames.InUse(*oldRecord, my, id) && unread.empty();
    if (!MarkPending(my, id)) return false;
    if (oldRecord && !deleteOld) {
      if (!RemoveProperty(my, id, CERT_KEY_PROV_INFO_PROP_ID)) return false;
      oldProps.erase(CERT_KEY_PROV_INFO_PROP_ID);
    }
    if (!RemoveEntry(my, id, {})) return false;
    contents.entries.erase(id);
    contents.damaged.erase(id);
    if (deleteOld && RemoveKey(*oldRecord) == KeyRemoval::Failed) return false;
    if (!WriteWithNewKey(my, id, cert, key, props, oldProps)) return false;
    Report(SELVARO_IMPORT_REPAIRED, &cert.der, FKsp ? SELVARO_IMPORT_KSP : 0);
    if (oldRecord) ReportKept(cert, *oldRecord, *oldProof, unread);
    return true;
  }

  // A certificate without a key into "CA"; failures are reported and the import goes on.
  void ImportChain(const fs::path& ca, const CertBag& cert) {
    BYTE sha[20];
    if (!rsa::Sha1Digest(cert.der.data(), static_cast<DWORD>(cert.der.size()), sha)) {
      Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, NTE_BAD_DATA);
      return;
    }
    const std::string hash = Hex(sha, sizeof sha);
    StoreContents& contents = Contents(ca);
    std::string id;
    for (const std::string& candidate : CopiesOf(contents, hash)) {
      if (contents.entries.at(candidate).der == cert.der) {
        Report(SELVARO_IMPORT_CHAIN_PRESENT, &cert.der);
        return;
      }
      id = candidate;  // a damaged copy, rewritten
    }
    StoredEntry entry{cert.der, id.empty() ? Properties{} : contents.entries.at(id).props};
    if (id.empty()) id = NewEntryId(contents, hash);
    if (id.empty() || !Write(ca, id, entry)) {
      Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, id.empty() ? ERROR_DISK_FULL : GetLastError());
      return;
    }
    Report(SELVARO_IMPORT_CHAIN_ADDED, &cert.der);
  }

 private:
  static Bytes FriendlyName(const std::string& utf8) {
    std::u16string text = ToUtf16(utf8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    return Bytes(bytes, bytes + (text.size() + 1) * sizeof(char16_t));
  }

  // No write replaces a folder: one standing where a file of the entry belongs (its certificate
  // file, its key record, a property the import writes) stops the import before anything of the
  // entry is written, and is reported with the property it stands for (0: the certificate file).
  bool FolderInTheWay(const fs::path& my, const std::string& id, const Properties& props, const Properties& oldProps) {
    std::vector<std::pair<fs::path, DWORD>> files = {
        {CertificateFile(my, id), 0}, {PropertyFile(my, id, CERT_KEY_PROV_INFO_PROP_ID), CERT_KEY_PROV_INFO_PROP_ID}};
    for (const Properties* written : {&props, &oldProps})
      for (const auto& item : *written) files.push_back({PropertyFile(my, id, item.first), item.first});
    for (const auto& [file, prop] : files) {
      if (!IsPlainFolder(file)) continue;
      const std::string path = file.string();
      if (FReport != nullptr)
        FReport(SELVARO_IMPORT_FOLDER_IN_THE_WAY, reinterpret_cast<const BYTE*>(path.data()),
                static_cast<DWORD>(path.size()), prop, FArg);
      Fail(ERROR_WRITE_FAULT);
      return true;
    }
    return false;
  }

  StoreContents& Contents(const fs::path& folder) { return FStores.at(folder); }

  // Writes the entry and makes what was read agree.
  bool Write(const fs::path& folder, const std::string& id, const StoredEntry& entry) {
    if (!WriteEntry(folder, id, entry)) return false;
    NoteWritten(Contents(folder), id, entry);
    FNames.Set(folder, id, entry.props);
    return true;
  }

  // A key the damaged entry named that a repair left in place, not proven the certificate's
  // (another public key, or none that can be read).
  // A key proven its own stays only while something not read (`unread`) may name it.
  void ReportKept(const CertBag& cert, const KeyRecord& record, KeyProof proof, const std::string& unread) {
    auto location = KeyLocation(record);
    if (!location || proof == KeyProof::Missing || proof == KeyProof::CertificateUnreadable) return;
    if (ProvenOwn(proof) && (unread.empty() || FNames.InUse(record))) return;
    SetKeptKey(location->string());
    SetUnreadNamer(ProvenOwn(proof) ? unread : std::string());
    Report(SELVARO_IMPORT_OLD_KEY_KEPT, &cert.der,
           ProvenOwn(proof)              ? SELVARO_KEY_MAY_BE_NAMED
           : proof == KeyProof::NotOwn     ? SELVARO_KEY_NOT_ITS_OWN
           : proof == KeyProof::NoAccess ? SELVARO_KEY_NO_ACCESS
                                         : SELVARO_KEY_UNREADABLE);
  }

  // A key of the chosen kind that holds the certificate's key and that no entry names, as a lost
  // record leaves it: the record it would have. The keys are read on the first ask, each once,
  // and found by their public half.
  std::optional<KeyRecord> UnnamedKeyOf(X509* cert, bool ksp) {
    auto& index = FUnnamed[ksp ? 1 : 0];
    if (!index) index = UnnamedKeys(ksp);
    const Bytes pub = PublicDer(X509_get0_pubkey(cert));
    if (pub.empty()) return std::nullopt;
    for (auto [at, end] = index->equal_range(pub); at != end;) {
      const KeyRecord record = at->second;
      at = index->erase(at);  // taken, or not whole: offered to no other certificate
      if (!FNames.InUse(record) && ProveKeyOf(record, cert) == KeyProof::Own) return record;
    }
    return std::nullopt;
  }

  BytesMultimap<KeyRecord> UnnamedKeys(bool ksp) const {
    BytesMultimap<KeyRecord> index;
    for (const KeyRecord& key : FolderKeys(ksp)) {
      for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        KeyRecord record = key;
        if (!ksp) record.keySpec = keySpec;
        auto location = KeyLocation(record);
        if (!location || FNames.InUse(record)) break;
        auto pem = ReadFile(ksp ? *location : ContainerKeyFile(*location, keySpec));
        PKey found = pem ? ReadKeyPem(*pem) : nullptr;
        if (pem) Wipe(*pem);
        ERR_clear_error();
        if (Bytes pub = found ? PublicDer(found.get()) : Bytes(); !pub.empty()) index.emplace(std::move(pub), record);
        if (ksp) break;
      }
    }
    return index;
  }

  // Mark, record, key, the other properties, certificate, unmark: until the certificate is in
  // place the entry is an unfinished import, whose key the next import's repair deletes. `left`
  // is what properties of a damaged entry stay beside them.
  bool WriteWithNewKey(const fs::path& my, const std::string& id, const CertBag& cert, EVP_PKEY* key,
                       const Properties& props, const Properties& left) {
    if (!MarkPending(my, id)) return false;
    // The key goes under a name drawn at random, never over a key that has it already (another
    // certificate's): a name taken is drawn again, the record written anew with it.
    Bytes record;
    for (int draw = 0;; ++draw) {
      std::string name = GuidText();
      if (name.empty()) return Fail(NTE_NO_MEMORY) != 0;
      std::u16string container = ToUtf16(name);
      std::u16string provider = FKsp ? kKspName : kAesProviderName;
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = container.data();
      info.pwszProvName = provider.data();
      info.dwProvType = FKsp ? 0 : PROV_RSA_AES;
      info.dwKeySpec = FKsp ? CERT_KEY_IN_STORAGE_PROVIDER : AT_KEYEXCHANGE;
      record = SerializeKeyRecord(info);
      if (!WriteProperty(my, id, CERT_KEY_PROV_INFO_PROP_ID, record)) return false;
      bool placed = false;
      if (FKsp) {
        auto path = KspKeyPath(name, false);
        auto pem = path ? KeyPem(key) : std::nullopt;
        if (!path) return false;
        if (!pem) return Fail(NTE_BAD_KEY) != 0;
        placed = WriteNewFile(*path, pem->data(), pem->size());
      } else {
        auto path = CspContainerPath(name, false);
        if (!path) return false;
        placed = MakeContainer(*path);
        if (placed && !WriteContainerKey(*path, AT_KEYEXCHANGE, key, false)) return false;
      }
      if (placed) break;
      if (GetLastError() != ERROR_FILE_EXISTS || draw == kNameDraws - 1) return false;
    }
    if (!WriteEntry(my, id, StoredEntry{cert.der, props}) || !ClearPending(my, id)) return false;
    StoredEntry written{cert.der, left};
    written.props[CERT_KEY_PROV_INFO_PROP_ID] = record;
    for (const auto& [prop, value] : props) written.props[prop] = value;
    NoteWritten(Contents(my), id, written);
    FNames.Set(my, id, written.props);
    return true;
  }

  bool FKspAsked;
  bool FKsp = false;  // the provider kind of the key being imported
  PFN_SELVARO_IMPORT_REPORT FReport;
  void* FArg;
  bool FChanged = false;
  std::map<fs::path, StoreContents> FStores;
  KeyNames FNames;
  std::optional<BytesMultimap<KeyRecord>> FUnnamed[2];  // CSP containers, key storage keys
};

}  // namespace

namespace rsa {

BOOL SelvaroWinCryptImportPfxEx(const BYTE* pbPfx, DWORD cbPfx, const char* pszPassword, DWORD dwFlags,
                                PFN_SELVARO_IMPORT_REPORT pfnReport, void* pvArg) {
  std::lock_guard guard(Lock());
  SetKeptKey({});
  SetUnreadNamer({});
  ClearFailedFile();
  if (pbPfx == nullptr || cbPfx == 0 || (dwFlags & ~SELVARO_IMPORT_KSP) != 0) return Fail(ERROR_INVALID_PARAMETER);
  Pfx pfx;
  if (DWORD code = ReadPfx(pbPfx, cbPfx, pszPassword, pfx, pfnReport, pvArg)) return Fail(code);

  // Each key with its certificate; what is left of the certificates is the chain.
  std::vector<std::pair<CertBag*, EVP_PKEY*>> keyed;
  std::vector<std::pair<const Bytes*, DWORD>> skipped;
  Pairing pairing(pfx);
  for (KeyBag& key : pfx.keys) {
    CertBag* cert = pairing.Partner(key);
    if (cert != nullptr) cert->paired = true;
    if (cert == nullptr) skipped.push_back({nullptr, NTE_BAD_KEY});
    else if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA && EcCurveName(key.key.get()).empty())
      skipped.push_back({&cert->der, NTE_BAD_ALGID});
    else if (EVP_PKEY_get_base_id(key.key.get()) == EVP_PKEY_RSA && !RsaParametersRead(cert->cert.get()))
      skipped.push_back({&cert->der, NTE_BAD_PUBLIC_KEY});
    else keyed.push_back({cert, key.key.get()});
  }
  ERR_clear_error();
  if (keyed.empty()) {
    auto any = [&](DWORD code) {
      return std::any_of(skipped.begin(), skipped.end(), [code](auto& s) { return s.second == code; });
    };
    return Fail(any(NTE_BAD_ALGID) ? NTE_BAD_ALGID : any(NTE_BAD_PUBLIC_KEY) ? NTE_BAD_PUBLIC_KEY : NTE_BAD_KEY);
  }
  // A key whose halves do not belong together would be stored and then refused by every use (or
  // sign what its certificate refuses): the file is refused, each such key named, before anything
  // is written.
  bool damagedKey = false;
  for (const auto& [cert, key] : keyed) {
    if (KeyPairIsWhole(key)) continue;
    damagedKey = true;
    if (pfnReport != nullptr)
      pfnReport(SELVARO_IMPORT_KEY_DAMAGED, cert->der.data(), static_cast<DWORD>(cert->der.size()), 0, pvArg);
  }
  ERR_clear_error();
  if (damagedKey) return Fail(NTE_BAD_DATA);

  Importer importer((dwFlags & SELVARO_IMPORT_KSP) != 0, pfnReport, pvArg);
  for (const auto& [der, error] : skipped) importer.Report(SELVARO_IMPORT_KEY_SKIPPED, der, error);

  // The checks and the writes are one step for every process.
  FolderLock lock;
  if (!lock.Held()) return 0;
  // Every store read whole first: a folder that cannot be read may hold an entry naming a key
  // that the import would otherwise take for nobody's.
  std::map<fs::path, StoreContents> stores;
  if (!RepairStores(false, &stores)) return 0;
  importer.Begin(std::move(stores));
  auto my = StoreFolder("MY", true);
  if (!my || !importer.Load(*my)) return 0;
  for (const auto& [cert, key] : keyed)
    if (!importer.ImportKeyed(*my, *cert, key, EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) return 0;
  std::optional<fs::path> ca;
  for (const CertBag& cert : pfx.certs) {
    if (cert.paired) continue;
    if (!ca) ca = StoreFolder("CA", true);
    if (!ca || !importer.Load(*ca)) importer.Report(SELVARO_IMPORT_CHAIN_FAILED, &cert.der, GetLastError());
    else importer.ImportChain(*ca, cert);
  }
  return importer.Changed() ? Succeed() : Fail(CRYPT_E_EXISTS);
}

}  // namespace rsa
}  // namespace selvaro::wincrypt
