// Key storage providers: one provider, its persisted keys under keys/ksp (RSA and ECDSA), and keys
// imported for the moment. Signatures come out most significant byte first, as the system gives
// them; an ECDSA signature is r then s.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"
#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"
#include "platform/wincrypt/rsa/internal/WinCryptCspObjects.h"
#include "platform/wincrypt/rsa/internal/WinCryptProviders.h"

namespace selvaro::wincrypt {

namespace {

// What a provider handle stands for. The handle table holds it by shared pointer and finds it by
// Kind, so a key handle passed where a provider is wanted is not mistaken for one. Keys hold their
// own reference, so the object outlives its handle for as long as a key needs it.
struct NProvObj : Object {
  NProvObj() : Object(Kind::NProv) {}
  std::u16string name;
};

// A key opened from storage or imported from a blob. NCryptOpenKey sets name and isPrivate;
// NCryptImportKey leaves both at their defaults, and the signing and decrypting calls refuse such
// a key by isPrivate alone.
struct NKeyObj : Object {
  NKeyObj() : Object(Kind::NKey) {}
  std::shared_ptr<NProvObj> prov;
  // Only a number, which may go stale when the caller frees the provider; prov is the reference
  // that keeps the object alive. NCryptGetProperty checks it before giving it out.
  uintptr_t provHandle = 0;
  std::u16string name;  // empty for an imported, unnamed key
  PKey key;
  bool isPrivate = false;
};

// The shared ending of the calls that return variable data. The needed size is written before the
// buffer is looked at, so a null buffer works as a size query and a short one fails with the size
// to retry with. Nothing is copied in part.
SECURITY_STATUS AnswerBytes(const void* value, size_t size, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult) {
  if (pcbResult == nullptr) return Status(NTE_INVALID_PARAMETER);
  *pcbResult = static_cast<DWORD>(size);
  if (pbOutput == nullptr) return Status(0);
  if (cbOutput < size) return Status(NTE_BUFFER_TOO_SMALL);
  std::memcpy(pbOutput, value, size);
  return Status(0);
}

// An RSA public key from big-endian exponent and modulus.
PKey RsaPublic(const uint8_t* e, size_t eSize, const uint8_t* n, size_t nSize) {
  // BN_bin2bn reads most significant byte first, which is the order CNG blobs use, so the bytes
  // need no reversal.
  BIGNUM* bn = BN_bin2bn(n, static_cast<int>(nSize), nullptr);
  BIGNUM* be = BN_bin2bn(e, static_cast<int>(eSize), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // The chain stops at the first failure and leaves key null. The builder refers to bn and be
  // until OSSL_PARAM_BLD_to_param has run, so neither may be freed before that.
  if (bn != nullptr && be != nullptr && bld != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  // Success and failure both pass here. Each of these free functions accepts null, so whatever was
  // not created needs no test of its own.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn);
  BN_free(be);
  return Adopt(key);
}

// True when flags has no bit outside known. Callers use it to refuse an option they do not handle
// instead of ignoring it.
bool FlagsKnown(DWORD flags, DWORD known) { return (flags & ~known) == 0; }

bool IsEc(const NKeyObj& key) { return EVP_PKEY_get_base_id(key.key.get()) == EVP_PKEY_EC; }

// An "ECCPUBLICBLOB": the magic names the curve, X and Y follow at the curve's length.
PKey EcPublicFromBlob(const BYTE* data, DWORD size) {
  BCRYPT_ECCKEY_BLOB head;
  if (size < sizeof head) return nullptr;
  std::memcpy(&head, data, sizeof head);
  // An unknown magic leaves group null, and that is what refuses the blob below; the 66 that
  // expected then falls back to is never relied on.
  const char* group = head.dwMagic == BCRYPT_ECDSA_PUBLIC_P256_MAGIC   ? "prime256v1"
                      : head.dwMagic == BCRYPT_ECDSA_PUBLIC_P384_MAGIC ? "secp384r1"
                      : head.dwMagic == BCRYPT_ECDSA_PUBLIC_P521_MAGIC ? "secp521r1"
                                                                      : nullptr;
  const DWORD expected = head.dwMagic == BCRYPT_ECDSA_PUBLIC_P256_MAGIC ? 32 : head.dwMagic == BCRYPT_ECDSA_PUBLIC_P384_MAGIC ? 48 : 66;
  // The length must match exactly, with no trailing bytes. For P-256 that is an 8-byte header and
  // two 32-byte coordinates, 72 bytes in all. P-521 coordinates take 66 bytes, since 521 bits
  // round up to whole bytes.
  if (group == nullptr || head.cbKey != expected || size != sizeof head + 2ull * head.cbKey) return nullptr;
  return EcPublic(group, data + sizeof head, data + sizeof head + head.cbKey, head.cbKey);
}

// The hash a PKCS#1 or PSS padding information names, and whether the value's length is that
// hash's; RSA signatures and checks share it.
SECURITY_STATUS PaddingHash(void* pPaddingInfo, DWORD flags, DWORD cbHashValue, const EVP_MD*& md, int& salt) {
  md = nullptr;
  // Stays -1 for PKCS#1, which has no salt; only the PSS branch replaces it with the caller's salt
  // length.
  salt = -1;
  if ((flags & NCRYPT_PAD_PSS_FLAG) != 0) {
    auto* info = static_cast<BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo);
    md = HashByCngName(info->pszAlgId);
    if (md == nullptr) return NTE_NOT_SUPPORTED;
    salt = static_cast<int>(info->cbSalt);
  } else {
    auto* info = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo);
    md = HashByCngName(info->pszAlgId);
    // PKCS#1 may leave the hash unnamed: md then stays null, the length check below is skipped,
    // and the value goes on to signing or checking without a hash. A name that is given but not
    // known is still refused. PSS has no such case and needs a known hash.
    if (info->pszAlgId != nullptr && md == nullptr) return NTE_NOT_SUPPORTED;
  }
  // With SHA-256 named, for example, the value must be 32 bytes long; 20 bytes are refused before
  // any key operation.
  if (md != nullptr && cbHashValue != static_cast<DWORD>(EVP_MD_get_size(md))) return NTE_INVALID_PARAMETER;
  return 0;
}

}  // namespace

namespace rsa {

// A null or empty name means the one provider there is, and any other name is refused. The output
// handle is cleared before the later checks, so a caller that ignores the status holds 0 and not
// an old value.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  if (phProvider == nullptr) return Status(NTE_INVALID_PARAMETER);
  *phProvider = 0;
  if (DWORD fault = InjectedFault("NCryptOpenStorageProvider")) return Status(fault);
  if (!FlagsKnown(dwFlags, NCRYPT_SILENT_FLAG)) return Status(NTE_BAD_FLAGS);
  std::u16string name = pszProviderName == nullptr || *pszProviderName == 0 ? kKspName : pszProviderName;
  if (name != kKspName) return Status(NTE_PROV_DLL_NOT_FOUND);
  auto prov = std::make_shared<NProvObj>();
  prov->name = name;
  *phProvider = AddHandle(prov);
  return Status(0);
}

// Loads the key file at once, so a missing or damaged key shows here and not at the first
// signature. The key object then works from memory and does not go back to the file.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  if (phKey == nullptr || pszKeyName == nullptr) return Status(NTE_INVALID_PARAMETER);
  *phKey = 0;
  auto prov = Find<NProvObj>(hProvider, Kind::NProv);
  if (!prov) return Status(NTE_INVALID_HANDLE);
  if (DWORD fault = InjectedFault("NCryptOpenKey")) return Status(fault);
  if (!FlagsKnown(dwFlags, NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) return Status(NTE_BAD_FLAGS);
  // Accepts 0, AT_KEYEXCHANGE (1) and AT_SIGNATURE (2). The value has no part in finding the key:
  // the name and the machine flag alone choose the path.
  if (dwLegacyKeySpec > AT_SIGNATURE) return Status(NTE_INVALID_PARAMETER);
  auto path = KspKeyPath(ToUtf8(pszKeyName), (dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0);
  if (!path) return Status(NTE_PERM);
  DWORD error = 0;
  auto key = std::make_shared<NKeyObj>();
  key->key = LoadKeyFile(*path, error);
  // A key that is not there is an unknown key set; a damaged one says so.
  if (!key->key) return Status(error == NTE_NO_KEY ? NTE_BAD_KEYSET : error);
  key->prov = prov;
  key->provHandle = hProvider;
  key->name = pszKeyName;
  // This mark is what lets the key through the checks in NCryptSignHash and NCryptDecrypt.
  key->isPrivate = true;
  *phKey = AddHandle(key);
  return Status(0);
}

// Takes either kind of handle: it is looked up as a provider first, then as a key. Each answer
// ends in AnswerBytes, so every supported property can be asked for its size with a null buffer.
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  if (pszProperty == nullptr) return Status(NTE_INVALID_PARAMETER);
  std::u16string prop = pszProperty;
  auto text = [&](const std::u16string& value) {
    // The terminating zero is part of the size, which is in bytes: "RSA" is answered as (3 + 1) *
    // 2 = 8.
    return AnswerBytes(value.c_str(), (value.size() + 1) * sizeof(char16_t), pbOutput, cbOutput, pcbResult);
  };
  auto dword = [&](DWORD value) { return AnswerBytes(&value, sizeof value, pbOutput, cbOutput, pcbResult); };
  if (auto prov = Find<NProvObj>(hObject, Kind::NProv)) {
    if (prop == u"Name") return text(prov->name);
    return Status(NTE_NOT_SUPPORTED);
  }
  auto key = Find<NKeyObj>(hObject, Kind::NKey);
  if (!key) return Status(NTE_INVALID_HANDLE);
  if (prop == u"Provider Handle") {
    // The handle the key was opened on; when that one was freed, a handle to the same provider.
    if (!Find<NProvObj>(key->provHandle, Kind::NProv)) key->provHandle = AddHandle(key->prov);
    // The replacement handle is stored in the key, so asking for the size and then for the value
    // gives one handle and does not add a new one each time.
    NCRYPT_PROV_HANDLE h = key->provHandle;
    return AnswerBytes(&h, sizeof h, pbOutput, cbOutput, pcbResult);
  }
  if (prop == u"Name") {
    if (key->name.empty()) return Status(NTE_NOT_FOUND);
    return text(key->name);
  }
  if (prop == u"Length") return dword(static_cast<DWORD>(KeyBits(key->key.get())));
  if (prop == u"Algorithm Group") return text(IsEc(*key) ? u"ECDSA" : u"RSA");
  if (prop == u"Algorithm Name") {
    const std::string curve = EcCurveName(key->key.get());
    return text(!IsEc(*key) ? u"RSA" : curve == "prime256v1" ? u"ECDSA_P256" : curve == "secp384r1" ? u"ECDSA_P384" : u"ECDSA_P521");
  }
  if (prop == u"Key Usage") {
    // An imported key holds only a public half, so it reports no permitted private use, in line
    // with the refusals in NCryptSignHash and NCryptDecrypt.
    if (!key->isPrivate) return dword(0);
    return dword(IsEc(*key) ? NCRYPT_ALLOW_SIGNING_FLAG : NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG);
  }
  // No export is allowed by policy, which fits NCryptExportKey: it writes public blobs only.
  if (prop == u"Export Policy") return dword(0);
  return Status(NTE_NOT_SUPPORTED);
}

// Builds a public key from one of three blob layouts. The result is held in memory only, and with
// no name set, asking for its "Name" gives NTE_NOT_FOUND.
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                void* /*pParameterList*/, NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData,
                                DWORD /*dwFlags*/) {
  std::lock_guard guard(Lock());
  if (phKey == nullptr || pbData == nullptr || pszBlobType == nullptr) return Status(NTE_INVALID_PARAMETER);
  *phKey = 0;
  auto prov = Find<NProvObj>(hProvider, Kind::NProv);
  if (!prov) return Status(NTE_INVALID_HANDLE);
  if (hImportKey != 0) return Status(NTE_NOT_SUPPORTED);
  std::u16string type = pszBlobType;
  PKey pkey;
  if (type == u"RSAPUBLICBLOB") {
    BCRYPT_RSAKEY_BLOB head;
    if (cbData < sizeof head) return Status(NTE_BAD_DATA);
    std::memcpy(&head, pbData, sizeof head);
    // Summed in 64 bits because both lengths come from the blob: in 32 bits, two large values
    // could wrap to a small sum and pass the check. A 3-byte exponent and a 256-byte modulus need
    // 24 + 3 + 256 = 283 bytes. Bytes beyond that are accepted and not read.
    uint64_t need = sizeof head + static_cast<uint64_t>(head.cbPublicExp) + head.cbModulus;
    if (head.Magic != 0x31415352u || head.cbPublicExp == 0 || head.cbModulus == 0 || need > cbData)
      return Status(NTE_BAD_DATA);
    // The exponent comes first and the modulus right after it, the same order NCryptExportKey
    // writes.
    pkey = RsaPublic(pbData + sizeof head, head.cbPublicExp, pbData + sizeof head + head.cbPublicExp, head.cbModulus);
  } else if (type == u"CAPIPUBLICBLOB") {
    // b2i_PublicKey moves the pointer it is given, so it gets a copy and pbData stays as it was.
    const unsigned char* p = pbData;
    pkey = Adopt(b2i_PublicKey(&p, cbData));
  } else if (type == u"ECCPUBLICBLOB") {
    pkey = EcPublicFromBlob(pbData, cbData);
  } else {
    return Status(NTE_NOT_SUPPORTED);
  }
  if (!pkey) return Status(NTE_BAD_DATA);
  auto key = std::make_shared<NKeyObj>();
  key->prov = prov;
  key->provHandle = hProvider;
  key->key = pkey;
  *phKey = AddHandle(key);
  return Status(0);
}

// Signs a hash already computed by the caller. The key kind picks the branch: ECDSA refuses
// padding flags, RSA needs exactly one. In both, a null signature buffer returns the size without
// signing.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                               BYTE* pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto key = Find<NKeyObj>(hKey, Kind::NKey);
  if (!key) return Status(NTE_INVALID_HANDLE);
  if (pcbResult == nullptr || pbHashValue == nullptr) return Status(NTE_INVALID_PARAMETER);
  if (!key->isPrivate) return Status(NTE_NO_KEY);
  if (IsEc(*key)) {
    // ECDSA takes no padding; the value must have a hash's length.
    if (!FlagsKnown(dwFlags, NCRYPT_SILENT_FLAG) || !IsHashLength(cbHashValue)) return Status(NTE_INVALID_PARAMETER);
    // Two numbers, r and s, each rounded up to whole bytes: 2 * ((256 + 7) / 8) = 64 for P-256 and
    // 2 * ((521 + 7) / 8) = 132 for P-521.
    DWORD size = static_cast<DWORD>(2 * ((KeyBits(key->key.get()) + 7) / 8));
    *pcbResult = size;
    if (pbSignature == nullptr) return Status(0);
    if (cbSignature < size) return Status(NTE_BUFFER_TOO_SMALL);
    // Placed after the size query and the buffer check, so an injected fault strikes only a call
    // that would really sign. The RSA branch keeps the same order.
    if (DWORD fault = InjectedFault("NCryptSignHash")) return Status(fault);
    auto sig = EcSign(key->key.get(), pbHashValue, cbHashValue);
    if (!sig) return Status(NTE_INVALID_PARAMETER);
    std::memcpy(pbSignature, sig->data(), sig->size());
    *pcbResult = static_cast<DWORD>(sig->size());
    return Status(0);
  }
  if (EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) return Status(NTE_NOT_SUPPORTED);
  DWORD padding = dwFlags & (NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG);
  // Comparing the masked value with each single flag refuses both no padding flag and a
  // combination: PKCS#1 and PSS together equal none of the three.
  if (!FlagsKnown(dwFlags, padding | NCRYPT_SILENT_FLAG) ||
      (padding != NCRYPT_NO_PADDING_FLAG && padding != NCRYPT_PAD_PKCS1_FLAG && padding != NCRYPT_PAD_PSS_FLAG))
    return Status(NTE_INVALID_PARAMETER);
  if (padding != NCRYPT_NO_PADDING_FLAG && pPaddingInfo == nullptr) return Status(NTE_INVALID_PARAMETER);
  DWORD size = static_cast<DWORD>(EVP_PKEY_get_size(key->key.get()));
  const EVP_MD* md = nullptr;
  int salt = -1;
  if (padding == NCRYPT_NO_PADDING_FLAG) {
    // Without padding, nothing fills the value up, so it must be as long as the modulus: 256 bytes
    // for a 2048-bit key.
    if (cbHashValue != size) return Status(NTE_INVALID_PARAMETER);
  } else if (SECURITY_STATUS refused = PaddingHash(pPaddingInfo, padding, cbHashValue, md, salt)) {
    return Status(static_cast<DWORD>(refused));
  }
  *pcbResult = size;
  if (pbSignature == nullptr) return Status(0);
  if (cbSignature < size) return Status(NTE_BUFFER_TOO_SMALL);
  if (DWORD fault = InjectedFault("NCryptSignHash")) return Status(fault);
  // The unpadded case is the bare private-key operation, made with the same RsaCrypt call as
  // unpadded decryption; the padded cases go through RsaSign, which gets the hash and salt from
  // PaddingHash.
  std::optional<Bytes> sig = padding == NCRYPT_NO_PADDING_FLAG
                                 ? RsaCrypt(key->key.get(), false, RSA_NO_PADDING, pbHashValue, cbHashValue)
                                 : RsaSign(key->key.get(), md, pbHashValue, cbHashValue, salt);
  if (!sig) return Status(NTE_INVALID_PARAMETER);
  std::memcpy(pbSignature, sig->data(), sig->size());
  *pcbResult = static_cast<DWORD>(sig->size());
  return Status(0);
}

// Needs only the public half, so imported keys work here and isPrivate is not asked. A signature
// that does not match gives NTE_BAD_SIGNATURE, apart from the codes for bad arguments.
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue,
                                      DWORD cbHashValue, const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto key = Find<NKeyObj>(hKey, Kind::NKey);
  if (!key) return Status(NTE_INVALID_HANDLE);
  if (pbHashValue == nullptr || pbSignature == nullptr) return Status(NTE_INVALID_PARAMETER);
  if (IsEc(*key)) {
    if (!FlagsKnown(dwFlags, NCRYPT_SILENT_FLAG) || !IsHashLength(cbHashValue)) return Status(NTE_INVALID_PARAMETER);
    return Status(EcVerify(key->key.get(), pbHashValue, cbHashValue, pbSignature, cbSignature) ? 0 : NTE_BAD_SIGNATURE);
  }
  const DWORD padding = dwFlags & (NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG);
  if (pPaddingInfo == nullptr || (padding != NCRYPT_PAD_PKCS1_FLAG && padding != NCRYPT_PAD_PSS_FLAG))
    return Status(NTE_INVALID_PARAMETER);
  const EVP_MD* md = nullptr;
  int salt = -1;
  // The same reading of the padding information as in NCryptSignHash, so a hash name or length
  // refused for signing is refused here with the same code.
  if (SECURITY_STATUS refused = PaddingHash(pPaddingInfo, padding, cbHashValue, md, salt))
    return Status(static_cast<DWORD>(refused));
  if (!RsaVerify(key->key.get(), md, pbHashValue, cbHashValue, pbSignature, cbSignature, salt))
    return Status(NTE_BAD_SIGNATURE);
  return Status(0);
}

// The length of the plain text is known only once the padding is removed, so a size query with a
// null buffer performs the whole decryption too, and a second call repeats it.
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo,
                              BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto key = Find<NKeyObj>(hKey, Kind::NKey);
  if (!key) return Status(NTE_INVALID_HANDLE);
  if (pbInput == nullptr || pcbResult == nullptr) return Status(NTE_INVALID_PARAMETER);
  if (!key->isPrivate) return Status(NTE_NO_KEY);
  if (IsEc(*key)) return Status(NTE_NOT_SUPPORTED);  // ECDSA keys sign only
  if (DWORD fault = InjectedFault("NCryptDecrypt")) return Status(fault);
  std::optional<Bytes> out;
  if ((dwFlags & NCRYPT_PAD_OAEP_FLAG) != 0) {
    auto* info = static_cast<BCRYPT_OAEP_PADDING_INFO*>(pPaddingInfo);
    if (info == nullptr) return Status(NTE_INVALID_PARAMETER);
    const EVP_MD* md = HashByCngName(info->pszAlgId);
    if (md == nullptr) return Status(NTE_NOT_SUPPORTED);
    Bytes label;
    // A null label pointer leaves the label empty, whatever cbLabel says.
    if (info->pbLabel != nullptr) label.assign(info->pbLabel, info->pbLabel + info->cbLabel);
    out = RsaCrypt(key->key.get(), false, RSA_PKCS1_OAEP_PADDING, pbInput, cbInput, md, label);
  } else if ((dwFlags & NCRYPT_PAD_PKCS1_FLAG) != 0) {
    out = RsaCrypt(key->key.get(), false, RSA_PKCS1_PADDING, pbInput, cbInput);
  } else if ((dwFlags & NCRYPT_NO_PADDING_FLAG) != 0) {
    out = RsaCrypt(key->key.get(), false, RSA_NO_PADDING, pbInput, cbInput);
  } else {
    return Status(NTE_INVALID_PARAMETER);
  }
  if (!out) return Status(NTE_BAD_DATA);
  return AnswerBytes(out->data(), out->size(), pbOutput, cbOutput, pcbResult);
}

// Writes the public half in a layout NCryptImportKey can read back. The blob type must fit the
// key: asking for an RSA blob of an EC key, or the reverse, ends in NTE_NOT_SUPPORTED.
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                void* /*pParameterList*/, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags) {
  std::lock_guard guard(Lock());
  auto key = Find<NKeyObj>(hKey, Kind::NKey);
  if (!key) return Status(NTE_INVALID_HANDLE);
  if (pszBlobType == nullptr || pcbResult == nullptr) return Status(NTE_INVALID_PARAMETER);
  if (hExportKey != 0 || dwFlags != 0) return Status(NTE_NOT_SUPPORTED);
  const std::u16string type = pszBlobType;
  Bytes blob;
  auto put = [&blob](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    blob.insert(blob.end(), bytes, bytes + size);
  };
  if (type == u"RSAPUBLICBLOB" && EVP_PKEY_get_base_id(key->key.get()) == EVP_PKEY_RSA) {
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number, and this function owns
    // it. Both are freed below whether or not the second read succeeded.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key->key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key->key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    if (ok) {
      // BN_num_bytes leaves out leading zero bytes, so the exponent 65537 takes 3 bytes and the
      // header records that length.
      Bytes nb(static_cast<size_t>(BN_num_bytes(n))), eb(static_cast<size_t>(BN_num_bytes(e)));
      BN_bn2bin(n, nb.data());
      BN_bn2bin(e, eb.data());
      BCRYPT_RSAKEY_BLOB head{0x31415352u, static_cast<DWORD>(KeyBits(key->key.get())), static_cast<DWORD>(eb.size()),
                              static_cast<DWORD>(nb.size()), 0, 0};
      put(&head, sizeof head);
      put(eb.data(), eb.size());
      put(nb.data(), nb.size());
    }
    BN_free(n);
    BN_free(e);
    if (!ok) return Status(NTE_BAD_KEY);
  } else if (type == u"ECCPUBLICBLOB" && IsEc(*key)) {
    const std::string curve = EcCurveName(key->key.get());
    // Room for the largest supported point, P-521: one format byte and two coordinates of 66
    // bytes, 133 in all. The checks below accept only the uncompressed form, which starts with 4
    // and has an odd total length.
    uint8_t point[1 + 2 * 66];
    size_t size = 0;
    if (curve.empty() || EVP_PKEY_get_octet_string_param(key->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                         sizeof point, &size) != 1 ||
        size < 3 || point[0] != 4 || size % 2 != 1)
      return Status(NTE_BAD_KEY);
    // Integer division drops the format byte from the count: a 65-byte P-256 point gives a
    // coordinate length of 32.
    BCRYPT_ECCKEY_BLOB head{curve == "prime256v1"  ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC
                            : curve == "secp384r1" ? BCRYPT_ECDSA_PUBLIC_P384_MAGIC
                                                   : BCRYPT_ECDSA_PUBLIC_P521_MAGIC,
                            static_cast<DWORD>(size / 2)};
    put(&head, sizeof head);
    // Skips the format byte, since the blob holds only X and Y after its header.
    put(point + 1, size - 1);
  } else {
    return Status(NTE_NOT_SUPPORTED);
  }
  return AnswerBytes(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
}

// Tells whether a key belongs to a certificate. A nonzero hProv decides that the key comes from
// that context and dwKeySpec, and hKey is then not looked at; otherwise hKey must be a key storage
// key.
BOOL SelvaroWinCryptKeyIsCertificates(PCCERT_CONTEXT pCertContext, HCRYPTPROV hProv, DWORD dwKeySpec,
                                      NCRYPT_KEY_HANDLE hKey) {
  std::lock_guard guard(Lock());
  if (pCertContext == nullptr || pCertContext->pbCertEncoded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The key object proven is the one that is used afterwards: a key storage key holds its one
  // loaded key, and a context keeps the container key proven on it.
  PKey key;
  std::shared_ptr<ProvObj> prov;
  std::shared_ptr<KeyObj> userKey;
  if (hProv != 0) {
    prov = Find<ProvObj>(hProv, Kind::Prov);
    if (!prov) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    userKey = LoadUserKey(prov, dwKeySpec, &error);
    if (!userKey) return Fail(error);
    key = userKey->key;
  } else {
    auto cngKey = Find<NKeyObj>(hKey, Kind::NKey);
    if (!cngKey) return Fail(ERROR_INVALID_HANDLE);
    key = cngKey->key;
  }
  // A failed match has two answers: NTE_BAD_PUBLIC_KEY when the certificate itself reads exactly,
  // so the key is another one, and CRYPT_E_ASN1_BADTAG when the certificate bytes are at fault.
  if (!KeyIsCertificates(key.get(), pCertContext->pbCertEncoded, pCertContext->cbCertEncoded))
    return Fail(IsExactCertificate(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded) ? NTE_BAD_PUBLIC_KEY
                                                                                             : CRYPT_E_ASN1_BADTAG);
  // Must stay after the match, so that a key that failed it is not kept on the context. Key
  // storage keys skip this, as userKey is set only on the hProv path.
  if (userKey) KeepProvenKey(*prov, *userKey);
  return Succeed();
}

// Frees key and provider handles alike, trying each kind in turn; a handle of any other kind gets
// NTE_INVALID_HANDLE. Freeing a provider leaves its open keys usable, because each holds its own
// reference.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  std::lock_guard guard(Lock());
  if (RemoveHandle(hObject, Kind::NKey) || RemoveHandle(hObject, Kind::NProv)) return Status(0);
  return Status(NTE_INVALID_HANDLE);
}

}  // namespace rsa

}  // namespace selvaro::wincrypt
