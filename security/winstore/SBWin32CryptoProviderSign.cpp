// Signing with a platform key: the detached-signature context, and the private-key signature of a
// finished hash in the certificate's CSP (CryptSignHashW, least significant byte first) or key
// storage provider (NCryptSignHash, most significant byte first; ECDSA re-encoded as DER).
#include <algorithm>
#include <cstring>

#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBDigestInfo.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/SBWinStoreKey.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// Texts for a key that could not be had. SignFinal puts "Signing failed: " before the one that
// ends the attempt, so each reads as the second half of a sentence. This general one also serves
// SignPKI when the context has no key of this provider.
constexpr char kNoKeyContext[] = "Failed to acquire key context";
constexpr char kKeyNotCertificates[] =
    "Failed to acquire key context: the private key recorded for the certificate is another key";
constexpr char kKeyNotThere[] =
    "Failed to acquire key context: the private key recorded for the certificate is not in its container";
constexpr char kCertificateRemoved[] =
    "Failed to acquire key context: the certificate was removed from its store after it was read";

// Why the certificate's key could not be had, as the acquisition found it.
TElWin32CryptoProvider::TPrivateKeyError AcquisitionError(const TElWin32CryptoKey& key) {
  // A key that is not there may have gone with its certificate, which another command removed
  // since the store was read: that is said rather than the key's absence.
  const TElWin32CryptoKey::TKeyProblem problem = key.KeyProblem();
  // Only the two problems that say nothing more than "no key" are checked against the store; a
  // damaged, unreadable or foreign key keeps its own message. GetLastError must directly follow
  // the store check, because another call in between could replace the code that check left.
  if ((problem == TElWin32CryptoKey::TKeyProblem::None || problem == TElWin32CryptoKey::TKeyProblem::NoKey) &&
      key.CertContext() != nullptr && !SelvaroWinCryptCertificateInStore(key.CertContext()) &&
      GetLastError() == CRYPT_E_NOT_FOUND)
    return {kCertificateRemoved, CRYPT_E_NOT_FOUND};
  // Each result pairs a text with a Windows error code, which SignFinal passes on in its
  // exception. A code of 0 means that the text alone describes the problem.
  switch (problem) {
    case TElWin32CryptoKey::TKeyProblem::Damaged:
      return {FormatErrorMessage("Failed to acquire key context: the private key file %s is damaged",
                                 {key.DamagedKeyFile()}),
              NTE_BAD_KEY};
    case TElWin32CryptoKey::TKeyProblem::KindNotSigned:
      return {FormatErrorMessage("Failed to acquire key context: the private key recorded for the certificate is %s, "
                                 "not a kind the store signs with",
                                 {key.KeyKind()}),
              NTE_BAD_ALGID};
    case TElWin32CryptoKey::TKeyProblem::NotCertificates: return {kKeyNotCertificates, 0};
    case TElWin32CryptoKey::TKeyProblem::Unreadable:
      return {FormatErrorMessage("Failed to acquire key context: %s", {key.UnreadableKey()}), NTE_PERM};
    // The container opened and holds no key of the kinds the signature may use (a removal of the
    // certificate deletes its key files before their folder): said in words, with the code.
    case TElWin32CryptoKey::TKeyProblem::NoKey: return {kKeyNotThere, NTE_NO_KEY};
    default: return {kNoKeyContext, 0};
  }
}

}  // namespace

// Fills c from one of three sources: the handles of a key without a certificate, the key's cache,
// or a fresh acquisition. Only the fresh one sets Owned, and that flag decides whether Release may
// free or cache the main handles. SignPKI detects failure by c.Prov being 0.
void TWin32KeyCache::Acquire(TElWin32CryptoKey& key, bool sha2, TKeyContexts& c) {
    const bool caching = key.IsContextCachingEnabled();
    if (key.CertContext() == nullptr) {
      // A key imported into its own container, or a CNG key given by its handles.
      c.IsCNG = key.IsCNGKey();
      // These handles belong to the key object. Owned is not set on this path, so the signature
      // borrows them and leaves them open.
      c.Prov = key.FProv;
      if (c.IsCNG) {
        c.CNGKey = key.FCNGKeyHandle;
      } else {
        // The key's own container holds only the key imported into it.
        c.KeySpec = AT_KEYEXCHANGE;
        // The imported key may sit in either slot of the container, so SignPKI signs with
        // AT_KEYEXCHANGE first and can fall back to AT_SIGNATURE.
        c.AltKeySpec = AT_SIGNATURE;
        if (sha2) {
          // A cached AES context is borrowed. Only one opened here sets AESOwned, which later
          // makes Release cache or free it.
          c.AESProv = key.FCachedAESProv;
          if (c.AESProv == 0) c.AESOwned = key.AcquireKeyContextAES(c.AESProv);
        }
      }
      return;
    }
    // FCachedProv marks the whole cached set as present; the key specs and the CNG handle are
    // meaningful only together with it. The cache keeps ownership, so Owned is not set.
    if (caching && key.FCachedProv != 0) {
      c.Prov = key.FCachedProv;
      c.KeySpec = key.FCachedKeySpec;
      c.AltKeySpec = key.FCachedAltKeySpec;
      c.IsCNG = key.CachedIsCNGKey();
      c.CNGKey = key.FCachedCNGKeyHandle;
      if (sha2 && !c.IsCNG) {
        // The AES context is opened at the first SHA-2 signature that needs it and goes straight
        // into the cache, so AESOwned is not set. Reading the value back from the cache on the
        // next line gives 0 if the acquisition failed.
        if (key.FCachedAESProv == 0 && key.AcquireCertificateContextAES(c.AESProv)) key.FCachedAESProv = c.AESProv;
        c.AESProv = key.FCachedAESProv;
      }
    } else {
      // Returning here leaves Owned unset, so nothing from a failed acquisition is later freed as
      // if it were held.
      if (!key.AcquireCertificateContext(c.Prov, c.CNGKey, false)) return;
      // A non-zero CNG key handle is what tells a key storage provider from a CSP; with 0, Prov is
      // a CryptoAPI context and is released as one.
      c.IsCNG = c.CNGKey != 0;
      c.Owned = true;
      // The key specs come from the acquisition just made, so they are read only after it has
      // succeeded.
      c.KeySpec = key.FLastKeySpec;
      c.AltKeySpec = key.FLastAltKeySpec;
      if (sha2 && !c.IsCNG) c.AESOwned = key.AcquireCertificateContextAES(c.AESProv);
    }
}

// Either moves fresh handles into the key's cache or frees them; borrowed ones are only forgotten.
// The main context and the AES context are settled separately, since either can be owned without
// the other.
void TWin32KeyCache::Release(TKeyContexts& c) {
    TElWin32CryptoKey& key = c.Key;
    const bool caching = key.IsContextCachingEnabled();
    // An occupied cache slot is never overwritten, which would lose the handle in it: a second
    // fresh context falls through and is freed. Keys without a certificate are left out because
    // Acquire does not look up their main context in this cache.
    if (caching && c.Owned && c.Prov != 0 && key.FCachedProv == 0 && key.CertContext() != nullptr) {
      key.FCachedProv = c.Prov;
      key.FCachedKeySpec = c.KeySpec;
      key.FCachedAltKeySpec = c.AltKeySpec;
      key.FCachedCNGKeyHandle = c.CNGKey;
      // Ownership passes to the key here. Without this line the block below would free the handles
      // just cached.
      c.Owned = false;
    }
    if (c.Owned && c.Prov != 0) {
      if (c.IsCNG) {
        // The key handle goes before the provider it was opened from, and the provider goes back
        // through the handle manager instead of being freed directly.
        selvaro::NCryptFreeObject(c.CNGKey);
        CNGCryptoProviderHandleManager().FreeCNGStorageProvider(c.Prov);
      } else {
        CryptReleaseContext(c.Prov, 0);
      }
    }
    if (c.AESOwned && c.AESProv != 0) {
      // The same rule as for the main context: an empty slot takes the handle when caching is on,
      // otherwise it is released. This also serves keys without a certificate, whose cached AES
      // context Acquire does read.
      if (caching && key.FCachedAESProv == 0) key.FCachedAESProv = c.AESProv;
      else CryptReleaseContext(c.AESProv, 0);
    }
    // With the handles at 0 a repeated Release, such as an explicit one followed by the
    // destructor's, finds nothing to do.
    c.Prov = c.AESProv = 0;
    c.CNGKey = 0;
}

// Every return or exception in SignPKI after the acquisition releases through here. Release works
// on the key object, so the key must outlive its TKeyContexts.
TKeyContexts::~TKeyContexts() { TWin32KeyCache::Release(*this); }

// ---- the context's operations ----

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::SignInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                         bool detached,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc&, void*) {
  if (!IsOperationSupported(SB_OPTYPE_SIGN_DETACHED, algorithm, 0, key, params)) RaiseUnsupportedOperation();
  if (!detached) RaiseFeatureNotAvailable();
  auto context = std::make_unique<TElWin32CryptoContext>(algorithm, 0, key, ccoSignDetached, this, params);
  // The provider lists a raw pointer while the caller owns the object.
  ListContext(context.get());
  return context;
}

// Maps the OID to an algorithm number and goes on to the overload above. The second byte array is
// ignored.
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::SignInit(const ByteArray& algOID, const ByteArray&,
                                                                         TElCustomCryptoKey* key, bool detached,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc& progressFunc,
                                                                         void* progressData) {
  return SignInit(GetAlgorithmByOID(algOID, true), key, detached, params, progressFunc, progressData);
}

void TElWin32CryptoProvider::SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                        void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                        const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType != cctPKICrypto) return;
  // A null output buffer makes the call a size query: it answers 1 and takes no input, so the
  // caller must pass the same data again with a buffer.
  if (outBuffer == nullptr) {
    outSize = 1;
    return;
  }
  own.TakeInput(inBuffer, inSize);
  // Updates only collect input; the signature comes out of SignFinal.
  outSize = 0;
}

void TElWin32CryptoProvider::SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                       TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType != cctPKICrypto) return;
  // This runs for a size query as well as for the signature itself, so a query followed by a
  // signing call forms the source twice.
  own.FormSignSource();
  // DSA needs room for DER: a 40-byte r and s pair can grow to 48 bytes, a 2-byte header and two
  // INTEGERs of up to 23 bytes each. TrySignHash adds the same 16.
  int32_t estimate = kWin32SignatureEstimate + (own.FAlgorithm == SB_ALGORITHM_PK_DSA ? 16 : 0);
  if (FNativeSizeCalculation) {
    estimate = 0;
    TPrivateKeyError ignored;
    // With a null buffer only the length matters. The return value is ignored because the CNG path
    // answers a query with true and the CSP path with false.
    SignPKI(own, own.FSignSource, nullptr, estimate, ignored);
  }
  if (buffer == nullptr) {
    // When the native query found no length, 1 is reported, so that the caller comes back with a
    // buffer and the signing attempt reports the actual error.
    size = estimate != 0 ? estimate : 1;
    return;
  }
  if (size < estimate) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  // This signature's own failure, whatever another thread signs on the provider meanwhile.
  TPrivateKeyError error;
  if (!SignPKI(own, own.FSignSource, buffer, size, error)) {
    // The provider's record is shared by all its contexts, so the exception below is built from
    // the local error instead.
    NoteLastSigningError(error);
    RaiseWin32(SB_WIN32_ERROR_SIGNING_FAILED, static_cast<int32_t>(error.Code),
               FormatErrorMessage("Signing failed: %s", {error.Text}));
  }
}

// ---- the private-key signature ----

ByteArray TElWin32CryptoProvider::TryDecodeASN1EncodedHash(ByteSpan buffer, int32_t& hashAlgorithm) {
  // Input that is not a DigestInfo comes back unchanged, and hashAlgorithm keeps its value.
  ByteArray oid, digest;
  if (!DecodeDigestInfo(buffer, oid, digest)) return ByteArray(buffer.begin(), buffer.end());
  int32_t found = GetHashAlgorithmByOID(oid);
  // The OID may name a signature algorithm instead of a hash; its hash is then used. If neither
  // lookup knows it, the digest is still taken out but the caller's algorithm stands.
  if (found == SB_ALGORITHM_UNKNOWN) found = GetHashAlgorithmBySigAlgorithm(GetSigAlgorithmByOID(oid));
  if (found != SB_ALGORITHM_UNKNOWN) hashAlgorithm = found;
  return digest;
}

bool TElWin32CryptoProvider::EncodeECDSASignature(ByteSpan r, ByteSpan s, void* outBuffer, int32_t& outSize) {
  return EncodeSignature(r.data(), static_cast<int32_t>(r.size()), s.data(), static_cast<int32_t>(s.size()), outBuffer,
                         outSize);
}

bool TElWin32CryptoProvider::SignPKI(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer, int32_t& outSize,
                                     TPrivateKeyError& error) {
  // The PSS path reports failures by exception and does not fill error.
  if (context.FUsePSS) return SignPKIPSS(context, buffer, outBuffer, outSize);
  error = {};
  // With the prefix on, the input is taken as the bare hash. With it off, a 51-byte SHA-256
  // DigestInfo, for example, is reduced to its 32-byte digest, and context.FHashAlgorithm may
  // change to match, so the hash info must be looked up after this step.
  const ByteArray hash = context.FUseAlgorithmPrefix ? ByteArray(buffer.begin(), buffer.end())
                                                     : TryDecodeASN1EncodedHash(buffer, context.FHashAlgorithm);
  const TWin32HashInfo& info = Win32HashInfo(context.FHashAlgorithm);
  CheckHashSize(info, hash.size());
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr) {
    error.Text = kNoKeyContext;
    return false;
  }
  TKeyContexts c(*key);
  TWin32KeyCache::Acquire(*key, IsSHA2Hash(context.FHashAlgorithm), c);
  if (c.Prov == 0) {
    error = AcquisitionError(*key);
    return false;
  }

  if (c.IsCNG) {
    // CNG builds the DigestInfo from the hash's name (none for SSL3's pair, signed as it is);
    // with the prefix off the DigestInfo was taken apart above, so it is built back the same way.
    const bool rsa = context.FAlgorithm == SB_ALGORITHM_PK_RSA;
    // Only RSA takes padding information; for the other algorithms the pointer is null and the
    // flags are 0.
    BCRYPT_PKCS1_PADDING_INFO padding{info.CngName};
    const DWORD flags = rsa ? BCRYPT_PAD_PKCS1 : 0;
    void* paddingInfo = rsa ? &padding : nullptr;
    DWORD length = 0;
    // The first call only asks for the length. The second, which signs, is made only when there is
    // a buffer to fill.
    SECURITY_STATUS status = selvaro::NCryptSignHash(c.CNGKey, paddingInfo, hash.data(), static_cast<DWORD>(hash.size()),
                                                     nullptr, 0, &length, flags);
    ByteArray signature(length);
    if (status == 0 && outBuffer != nullptr)
      status = selvaro::NCryptSignHash(c.CNGKey, paddingInfo, hash.data(), static_cast<DWORD>(hash.size()),
                                       signature.data(), length, &length, flags);
    if (status != 0) {
      error = {Win32ErrorText(static_cast<DWORD>(status)), static_cast<DWORD>(status)};
      return false;
    }
    signature.resize(length);
    // CNG returns r and s as equal halves: 64 bytes for P-256, 32 each. They become DER unless the
    // context asks for the plain form.
    if (IsECAlgorithm(context.FAlgorithm) && !context.FPlainECDSA && length > 2) {
      const ByteSpan rs(signature);
      if (outBuffer == nullptr) {
        // Room for the DER: two INTEGERs of the halves' length, each with a sign byte.
        outSize = static_cast<int32_t>(length) + 12;
        return true;
      }
      return EncodeECDSASignature(rs.first(length / 2), rs.subspan(length / 2), outBuffer, outSize);
    }
    if (outBuffer == nullptr || outSize < static_cast<int32_t>(length)) {
      outSize = static_cast<int32_t>(length);
      // A size query succeeds; a buffer that is too small fails, with the needed length in
      // outSize.
      return outBuffer == nullptr;
    }
    std::memcpy(outBuffer, signature.data(), length);
    outSize = static_cast<int32_t>(length);
    return true;
  }

  if (FWindowHandle != 0) {
    const uintptr_t window = FWindowHandle;
    // Gives the CSP a parent window for its dialogs. The parameter is a pointer to the handle,
    // hence the local copy, and signing goes on even if the CSP does not take it.
    CryptSetProvParam(c.Prov, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&window), 0);
  }
  HCRYPTHASH h = 0;
  // A working copy for the proof and the retry below; c keeps its own value, which Release may put
  // into the cache.
  DWORD altKeySpec = c.AltKeySpec;
  bool created = CryptCreateHash(c.Prov, info.Win32AlgId, 0, 0, &h) != 0;
  // A full-RSA CSP makes no SHA-2 hash; the AES context on the same container signs with the same
  // key once that context has proven it the certificate's too.
  if (!created && IsSHA2Hash(context.FHashAlgorithm) && c.AESProv != 0) {
    if (!key->ProveAESContext(c.AESProv, c.KeySpec, altKeySpec)) {
      error = AcquisitionError(*key);
      return false;
    }
    created = CryptCreateHash(c.AESProv, info.Win32AlgId, 0, 0, &h) != 0;
  }
  if (!created) {
    // Read before the error text is formed, since other calls may change it. If the AES context
    // was tried too, this is the code of that later attempt.
    const DWORD code = GetLastError();
    error = {Win32ErrorText(code), code};
    return false;
  }
  bool signedHash = false;
  // HP_HASHVAL carries no length: the CSP reads as many bytes as the hash algorithm produces,
  // which is why the size was checked earlier.
  if (CryptSetHashParam(h, HP_HASHVAL, hash.data(), 0)) {
    // A failed attempt overwrites outSize, so the buffer's real room is kept for the second one.
    const int32_t given = outSize;
    // False with a non-zero outSize means that more room is needed, not that the key failed, so
    // only an outSize of 0 can lead to the other key.
    signedHash = TrySignHash(context, h, c.KeySpec, outBuffer, outSize, error);
    // A cancelled PIN or confirmation dialog is the user's answer, not a reason to try the other
    // key; and the other key is tried only when it was proven the certificate's as well.
    if (!signedHash && outSize == 0 && error.Code != ERROR_CANCELLED && altKeySpec != 0 &&
        Win32Options().TryAlternativeKeySpecOnFailure) {
      outSize = given;
      signedHash = TrySignHash(context, h, altKeySpec, outBuffer, outSize, error);
    }
  }
  // The hash goes before the context it was made in, which c releases on return.
  CryptDestroyHash(h);
  return signedHash;
}

bool TElWin32CryptoProvider::TrySignHash(TElWin32CryptoContext& context, HCRYPTHASH hash, DWORD keySpec,
                                         void* outBuffer, int32_t& outSize, TPrivateKeyError& error) {
  DWORD length = kWin32SignatureEstimate;
  if (FNativeSizeCalculation && !CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length)) {
    outSize = 0;
    return false;
  }
  const bool dsa = context.FAlgorithm == SB_ALGORITHM_PK_DSA;
  // A DSA signature of 40 bytes thus asks for 56, enough for its DER form.
  if (dsa) length += 16;
  if (outBuffer == nullptr || outSize < static_cast<int32_t>(length)) {
    outSize = static_cast<int32_t>(length);
    return false;
  }
  // The CSP writes into a temporary, because its bytes are reversed or re-encoded before the
  // caller sees them.
  ByteArray signature(length);
  // Each attempt reports its own failure: a failed retry is what the caller hears of.
  if (!CryptSignHashW(hash, keySpec, nullptr, 0, signature.data(), &length)) {
    const DWORD code = GetLastError();
    error = {Win32ErrorText(code), code};
    outSize = 0;
    return false;
  }
  // Cutting to the real length must precede the reversal, or the unused zero bytes of the estimate
  // would move to the front.
  signature.resize(length);
  if (dsa && length == 40) {
    const ByteArray der = winstore::DssSignatureToDer(signature);
    if (outSize < static_cast<int32_t>(der.size())) {
      outSize = static_cast<int32_t>(der.size());
      return false;
    }
    std::memcpy(outBuffer, der.data(), der.size());
    outSize = static_cast<int32_t>(der.size());
    return true;
  }
  // CryptoAPI writes an RSA signature least significant byte first, while its standard form is the
  // opposite: 01 02 03 becomes 03 02 01.
  if (!dsa) std::reverse(signature.begin(), signature.end());
  std::memcpy(outBuffer, signature.data(), signature.size());
  outSize = static_cast<int32_t>(signature.size());
  return true;
}

// ---- PSS, and the other providers that take an exported key ----

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::ExportedKeyFor(TElWin32CryptoKey& key, int32_t operation,
                                                                           TElRelativeDistinguishedName* params,
                                                                           TElCustomCryptoProvider*& provider) {
  // Exports the key and offers it to other providers until one imports it and supports the
  // operation. The caller must hand the returned copy back to that provider's ReleaseKey.
  if (!key.GetIsExportable()) RaiseWin32(SB_WIN32_ERROR_CANNOT_EXPORT_SECRET, "Failed to export secret key");
  ByteArray secret = QuerySized([&](uint8_t* out, int32_t& n) { key.ExportSecret(out, n, nullptr); });
  if (secret.empty()) RaiseWin32(SB_WIN32_ERROR_CANNOT_EXPORT_SECRET, "Failed to export secret key");
  TElCustomCryptoProviderManager& manager = ReturnCryptoProviderManager();
  std::vector<TElCustomCryptoProvider*> candidates;
  if (TElCustomCryptoProvider* first = manager.GetDefaultCryptoProvider()) candidates.push_back(first);
  for (int32_t i = 0; i < manager.GetCount(); ++i) candidates.push_back(manager.GetCryptoProvider(i));
  for (TElCustomCryptoProvider* candidate : candidates) {
    // This provider is skipped, since the export exists so that another one does the work.
    if (candidate == this || !candidate->Enabled() || !candidate->IsAlgorithmSupported(SB_ALGORITHM_PK_RSA, 0)) continue;
    try {
      std::unique_ptr<TElCustomCryptoKey> copy = candidate->CreateKey(SB_ALGORITHM_PK_RSA, 0, nullptr);
      copy->ImportSecret(secret.data(), static_cast<int32_t>(secret.size()), nullptr);
      // Support is asked with the imported key and the actual parameters, because general RSA
      // support does not settle whether this scheme and hash are accepted.
      if (candidate->IsOperationSupported(operation, SB_ALGORITHM_PK_RSA, 0, copy.get(), params)) {
        // The exported secret is released as soon as a provider holds its copy, and again below
        // when none would take it.
        ReleaseArray(secret, true);
        provider = candidate;
        return copy;
      }
      candidate->ReleaseKey(copy);
    } catch (const ERadadeRadizavoError&) {
      // This provider cannot take the key; the next may.
    }
  }
  ReleaseArray(secret, true);
  RaiseNoSuitableProvError(operation, SB_ALGORITHM_PK_RSA, 0);
}

namespace {

// The parameters of an operation handed to another provider with the exported key.
std::unique_ptr<TElRelativeDistinguishedName> SetupParams(const TElWin32CryptoContext& context, bool inputIsHash,
                                                          const ByteArray& scheme) {
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  params->Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(true));
  params->Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(context.FHashAlgorithm));
  // Tells the other provider whether the data is already a digest; with true it must not be hashed
  // again.
  params->Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(inputIsHash));
  params->Add(SB_CTXPROP_HASH_FUNC_OID, context.FHashFuncOID);
  params->Add(SB_CTXPROP_ALGORITHM_SCHEME, scheme);
  return params;
}

}  // namespace

bool TElWin32CryptoProvider::SignPKIPSS(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer,
                                        int32_t& outSize) {
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr) RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Unsupported key material");
  // One byte more than the modulus for whole-byte sizes: 2048 bits give 257 for a 256-byte
  // signature. For 1025 bits the result, 129, is exact.
  const int32_t needed = key->GetBits() / 8 + 1;
  // This comes before the export, so a size query never takes the private key out of its
  // container.
  if (outBuffer == nullptr || outSize < needed) {
    outSize = needed;
    return false;
  }
  const auto params = SetupParams(context, true, SB_ALGSCHEME_PSS);
  TElCustomCryptoProvider* signer = nullptr;
  std::unique_ptr<TElCustomCryptoKey> copy = ExportedKeyFor(*key, SB_OPTYPE_SIGN_DETACHED, params.get(), signer);
  try {
    signer->Sign(SB_ALGORITHM_PK_RSA, copy.get(), true, buffer.data(), static_cast<int32_t>(buffer.size()), outBuffer,
                 outSize, params.get());
  } catch (...) {
    // The copy belongs to the signer, so it is given back on failure as well as on success before
    // the exception goes on.
    signer->ReleaseKey(copy);
    throw;
  }
  signer->ReleaseKey(copy);
  return true;
}

}  // namespace selvaro
