// Hashing and HMAC in a CSP, and the unwrapping of a symmetric key with a store certificate's
// key exchange key.
#include <algorithm>
#include <cstring>

#include "security/asn1/SBRDN.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// Computes hashes and HMACs on CryptoAPI handles, and turns a symmetric key wrapped for a store
// certificate into a usable key object. Starting a hash picks a platform provider able to do the
// algorithm, creates the handles inside a context and lists that context; the update and final
// steps check that the context is this provider's own before they touch the handles. A context can
// carry a second hash, fed with the same bytes, whose digest is appended to the first. Unwrapping
// builds a key blob, imports it with the certificate's private key and hands the resulting handles
// to the new key.
[[noreturn]] void KeyDecryptionFailed() { RaiseWin32(0, "Key decryption failed"); }

TElWin32CryptoContext& HashContext(TElWin32CryptoProvider& provider, TElCustomCryptoContext* context) {
  auto* own = dynamic_cast<TElWin32CryptoContext*>(context);
  // A null context fails the cast and ends here too. A context of another provider object is
  // refused even when its class matches.
  if (own == nullptr || own->CryptoProvider() != &provider) RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  if (own->FContextType != cctHash) RaiseWin32(SB_CRYPTOPROV_ERROR_WRONG_CONTEXT_KIND, "Not a hash context");
  return *own;
}

// Writes the least significant byte first, as key blobs need: CALG_RC2, 0x6602, becomes 02 66 00
// 00.
void PutDword(ByteArray& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Gives the ALG_ID as four bytes that can be appended to a key blob as they are; an algorithm
// outside the table raises.
ByteArray GetWin32AlgorithmByOID(const ByteArray& oid) {
  struct TRow {
    int32_t Algorithm;
    ALG_ID AlgId;
  };
  static constexpr TRow kRows[] = {
      {SB_ALGORITHM_CNT_RC4, CALG_RC4}, {0x7002, CALG_DES},         {0x7003, CALG_3DES},
      {SB_ALGORITHM_CNT_RC2, CALG_RC2}, {0x7005, CALG_AES_128},     {0x7006, CALG_AES_192},
      {0x7007, CALG_AES_256},           {SB_ALGORITHM_PK_RSA, CALG_RSA_KEYX},
  };
  const int32_t algorithm = GetAlgorithmByOID(oid, true);
  for (const TRow& row : kRows) {
    if (row.Algorithm != algorithm) continue;
    ByteArray id;
    PutDword(id, row.AlgId);
    return id;
  }
  RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported algorithm (%s)", {OIDToStr(oid)}));
}

// ---- hashing ----

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::HashInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc&, void*) {
  if (!IsOperationSupported(SB_OPTYPE_HASH, algorithm, 0, key, params)) RaiseUnsupportedOperation();
  algorithm = NormalizeAlgorithmConstant(algorithm);
  TElWin32ProviderInfo* info = FirstInfoFor(algorithm, 0, SB_OPTYPE_HASH);
  TElWin32AlgorithmInfo* algInfo =
      info != nullptr ? info->GetAlgorithmInfo(algorithm, 0, SB_OPTYPE_HASH, Win32Options().FIPSMode, 0) : nullptr;
  // Without a provider record algInfo is null as well, so the first test also keeps info from
  // being dereferenced when null.
  if (algInfo == nullptr || info->ProvHandle() == 0) RaiseUnsupportedOperation();
  auto context = std::make_unique<TElWin32CryptoContext>(algorithm, 0, key, ccoHash, this, params);
  // The handle stays the provider record's; the context's destructor frees its hashes and keys but
  // not this.
  context->FProvHandle = info->ProvHandle();
  if (IsMACAlgorithm(algorithm)) {
    // The key's value as an HMAC key (an RC2 plain-text blob of any length), the HMAC on it.
    const ByteArray value = key != nullptr ? key->GetValue() : ByteArray{};
    // Four header bytes, the ALG_ID, the key length and then the key itself: a 20-byte key gives
    // 12 + 20 = 32 bytes, with 14 00 00 00 as its length field.
    ByteArray blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
    PutDword(blob, CALG_RC2);
    PutDword(blob, static_cast<DWORD>(value.size()));
    blob.insert(blob.end(), value.begin(), value.end());
    // The IPsec flag is what lets an RC2 key be longer than the platform's usual limit for that
    // cipher.
    const bool imported = CryptImportKey(context->FProvHandle, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                         CRYPT_IPSEC_HMAC_KEY, &context->FMacKeyHandle) != 0;
    // Read at once, before the release below can make calls that change the last error. It means
    // something only if the import failed.
    const DWORD error = GetLastError();
    // The blob holds the key in the clear, so it is released before the result is tested, on
    // success and failure alike.
    ReleaseArray(blob, true);
    if (!imported) RaiseWin32Error(error);
    if (!CryptCreateHash(context->FProvHandle, CALG_HMAC, context->FMacKeyHandle, 0, &context->FHashHandle))
      RaiseLastWin32Error();
    // Zeroed so that the inner and outer pad strings stay unset, which selects the standard HMAC
    // pads. Only the underlying hash has to be named, since CALG_HMAC by itself does not say which
    // one to use.
    HMAC_INFO hmac{};
    hmac.HashAlgid = algInfo->FWin32Algorithm;
    CryptSetHashParam(context->FHashHandle, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&hmac), 0);
  } else if (algorithm == SB_ALGORITHM_DGST_SSL3) {
    // MD5 and SHA-1 side by side; a hash that cannot be made shows at its first use.
    if (!CryptCreateHash(context->FProvHandle, CALG_MD5, 0, 0, &context->FHashHandle)) context->FHashHandle = 0;
    if (!CryptCreateHash(context->FProvHandle, CALG_SHA1, 0, 0, &context->FExtraHashHandle)) context->FExtraHashHandle = 0;
  } else if (!CryptCreateHash(context->FProvHandle, algInfo->FWin32Algorithm, 0, 0, &context->FHashHandle)) {
    context->FHashHandle = 0;
  }
  // Listed last, so that a setup that raised leaves no context in the list.
  ListContext(context.get());
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::HashInit(const ByteArray& algOID, const ByteArray&,
                                                                         TElCustomCryptoKey* key,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc& progressFunc,
                                                                         void* progressData) {
  const int32_t algorithm = GetHashAlgorithmByOID(algOID);
  // Caught here so that the message can show the OID the caller passed.
  if (algorithm == SB_ALGORITHM_UNKNOWN)
    RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM,
               FormatErrorMessage("Unsupported algorithm (%s)", {OIDToStr(algOID)}));
  return HashInit(algorithm, key, params, progressFunc, progressData);
}

void TElWin32CryptoProvider::HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                                        TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = HashContext(*this, context);
  const auto* data = static_cast<const BYTE*>(buffer);
  // A null buffer or a negative size counts as no data; cast directly, -1 would become a length of
  // 4294967295.
  const DWORD length = buffer == nullptr || size <= 0 ? 0 : static_cast<DWORD>(size);
  if (!CryptHashData(own.FHashHandle, data, length, 0)) RaiseLastWin32Error();
  if (own.FExtraHashHandle != 0 && !CryptHashData(own.FExtraHashHandle, data, length, 0)) RaiseLastWin32Error();
}

ByteArray TElWin32CryptoProvider::HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = HashContext(*this, context);
  auto value = [](HCRYPTHASH hash) {
    DWORD size = 0, length = sizeof size;
    // The size is asked of the platform first, so one routine serves digests of any length, for
    // example 20 bytes for SHA-1 and 32 for SHA-256.
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0)) RaiseLastWin32Error();
    ByteArray out(size);
    length = size;
    // Reading the value finishes the hash: CryptoAPI takes no more data on this handle afterwards.
    if (!CryptGetHashParam(hash, HP_HASHVAL, out.data(), &length, 0)) RaiseLastWin32Error();
    out.resize(length);
    return out;
  };
  ByteArray digest = value(own.FHashHandle);
  if (own.FExtraHashHandle != 0) {
    const ByteArray second = value(own.FExtraHashHandle);
    // The order matters: 16 bytes of MD5 and then 20 of SHA-1 make the 36-byte value SSL 3.0 uses.
    digest.insert(digest.end(), second.begin(), second.end());
  }
  return digest;
}

// ---- key unwrapping ----

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::DecryptKey(const void* encKey, int32_t encKeySize,
                                                                       const ByteArray& encKeyAlgOID,
                                                                       const ByteArray& encKeyAlgParams,
                                                                       TElCustomCryptoKey* key,
                                                                       const ByteArray& keyAlgOID, const ByteArray&,
                                                                       TElRelativeDistinguishedName*,
                                                                       const TSBProgressFunc&, void*) {
  auto* own = dynamic_cast<TElWin32CryptoKey*>(key);
  // The certificate is the way to the private key and its provider, so a key without one cannot
  // unwrap anything here.
  if (own == nullptr || own->CertContext() == nullptr)
    RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Unsupported key material");
  // Both identifiers are looked up before any platform handle is obtained, so an unsupported
  // algorithm raises with nothing to release. The first belongs to the wrapped key, the second to
  // the key that unwraps it.
  const ByteArray wrappedAlg = GetWin32AlgorithmByOID(encKeyAlgOID), keyAlg = GetWin32AlgorithmByOID(keyAlgOID);
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  NCRYPT_KEY_HANDLE cngKey = 0;
  const bool useCache = own->IsContextCachingEnabled();
  if (!own->ObtainCertificateContext(prov, keySpec, cngKey, false, useCache)) KeyDecryptionFailed();
  if (cngKey != 0) {
    // CNG keys unwrap nothing through a CSP blob: no key to return.
    if (!useCache) selvaro::NCryptFreeObject(cngKey);
    // In this branch prov holds a CNG provider handle, which goes back to the counting manager and
    // not to CryptReleaseContext.
    CNGCryptoProviderHandleManager().FreeCNGStorageProvider(prov);
    return nullptr;
  }
  // The certificate's key kind; without one, the key-provider record's.
  DWORD kind = 0, kindSize = sizeof kind;
  if (CertGetCertificateContextProperty(own->CertContext(), 6, &kind, &kindSize) && kindSize == sizeof kind) keySpec = kind;
  HCRYPTKEY userKey = 0;
  if (!CryptGetUserKey(prov, keySpec, &userKey)) {
    CryptReleaseContext(prov, 0);
    // A missing private key gives a null result, while a failed import raises; callers have to be
    // ready for both.
    return nullptr;
  }
  // SIMPLEBLOB: type 1, version 2, reserved, the wrapped key's ALG_ID, the unwrapping key's, the
  // wrapped key least significant byte first.
  ByteArray blob = {SIMPLEBLOB, 2, 0, 0};
  blob.insert(blob.end(), wrappedAlg.begin(), wrappedAlg.end());
  blob.insert(blob.end(), keyAlg.begin(), keyAlg.end());
  const auto* wrapped = static_cast<const uint8_t*>(encKey);
  // The wrapped key arrives most significant byte first and CryptoAPI wants the reverse: 01 02 03
  // is appended as 03 02 01. In the given order the private key would decrypt a different number
  // and the import would fail.
  if (wrapped != nullptr && encKeySize > 0) blob.insert(blob.end(), std::reverse_iterator(wrapped + encKeySize),
                                                        std::reverse_iterator(wrapped));
  HCRYPTKEY imported = 0;
  const bool ok = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), userKey, CRYPT_NO_SALT, &imported) != 0;
  // The exchange key is needed for the import alone, so it is destroyed before the outcome is
  // examined.
  CryptDestroyKey(userKey);
  if (!ok) {
    CryptReleaseContext(prov, 0);
    KeyDecryptionFailed();
  }
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  int32_t effectiveBits = 0;
  ByteArray iv;
  const bool hasParams = ExtractSymmetricCipherParams(encKeyAlgOID, encKeyAlgParams, effectiveBits, iv);
  // RC2's effective key length is separate from the number of key bytes, so it is passed on as a
  // property, and it must be in the list before the key object is created from it.
  if (hasParams && GetAlgorithmByOID(encKeyAlgOID) == SB_ALGORITHM_CNT_RC2)
    params->Add(SB_KEYPROP_EFFECTIVE_KEY_LENGTH, GetBufferFromInteger(effectiveBits));
  std::unique_ptr<TElWin32CryptoKey> result = InternalCreateKey(encKeyAlgOID, params.get());
  result->FHandle = imported;
  result->FProv = prov;
  // The imported key lives inside this provider context, so the new key object takes over both
  // handles and releases the context itself.
  result->FReleaseProv = true;
  // RC4 is a stream cipher and takes no IV; for other ciphers an IV is set only if the parameters
  // held one.
  if (hasParams && GetAlgorithmByOID(encKeyAlgOID) != SB_ALGORITHM_CNT_RC4 && !iv.empty()) result->SetIV(iv);
  return result;
}

}  // namespace selvaro
