// Public-key verification and encryption with a platform key's public half, and decryption with
// its private half in the certificate's CSP or key storage provider. Data crosses the CSP
// boundary least significant byte first, the CNG boundary as it is.
#include <algorithm>
#include <cstring>
#include <optional>

#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/crypto/SBRSA.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/SBWinStoreKey.h"
#include "security/winstore/internal/Win32CryptoContext.h"
#include "security/winstore/internal/Win32Symmetric.h"

namespace selvaro {

namespace {

constexpr char16_t kBaseCSP[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr char16_t kEnhancedCSP[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char16_t kKSP[] = u"Microsoft Software Key Storage Provider";

[[noreturn]] void UnsupportedKeyMaterial() {
  RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Unsupported key material");
}

// CryptoAPI takes and returns RSA signatures and ciphertext least significant byte first, the
// opposite of the order used outside. Plaintext is not turned around.
ByteArray Reversed(ByteSpan data) { return ByteArray(data.rbegin(), data.rend()); }

// Removes leading zeros, such as the sign byte DER puts before an integer whose top bit is set, so
// that the length checks in VerifyPKI see the real size. A value of zeros alone becomes empty.
ByteArray Trimmed(const ByteArray& value) {
  auto first = std::find_if(value.begin(), value.end(), [](uint8_t b) { return b != 0; });
  return ByteArray(first, value.end());
}

// r and s of a DER Dss-Sig-Value; false for anything else.
bool DecodeRS(ByteSpan signature, ByteArray& r, ByteArray& s) {
  int32_t rSize = 0, sSize = 0;
  // The first call has no output buffers and only reports the sizes; its result is judged by those
  // sizes, and the second call does the decoding.
  DecodeSignature(signature.data(), static_cast<int32_t>(signature.size()), nullptr, rSize, nullptr, sSize);
  if (rSize <= 0 || sSize <= 0) return false;
  r.resize(static_cast<size_t>(rSize));
  s.resize(static_cast<size_t>(sSize));
  if (!DecodeSignature(signature.data(), static_cast<int32_t>(signature.size()), r.data(), rSize, s.data(), sSize))
    return false;
  r = Trimmed(r);
  s = Trimmed(s);
  return true;
}

// A verification's context: the key's own, or the certificate's opened for its public key.
struct TPublicContext {
  HCRYPTPROV Prov = 0;
  DWORD KeySpec = AT_SIGNATURE;
  bool Owned = false;
  ~TPublicContext() {
    if (Owned && Prov != 0) CryptReleaseContext(Prov, 0);
  }
};

// A hash object loaded with a finished hash value.
struct THashObject {
  HCRYPTHASH Handle = 0;
  ~THashObject() {
    if (Handle != 0) CryptDestroyHash(Handle);
  }
};

// Destroys the key handle when its scope ends, also when an error is raised. Where it stands
// beside a context, it is declared after it, because a key handle has to go before its context is
// released.
struct TKeyObject {
  HCRYPTKEY Handle = 0;
  ~TKeyObject() {
    if (Handle != 0) CryptDestroyKey(Handle);
  }
};

// The key's RSA public key as a PUBLICKEYBLOB; empty when it has none.
ByteArray PublicKeyBlob(TElWin32CryptoKey& key) {
  const ByteArray m = key.GetKeyProp(SB_KEYPROP_RSA_M), e = key.GetKeyProp(SB_KEYPROP_RSA_E);
  const ByteArray inner = QuerySized([&](uint8_t* out, int32_t& n) {
    return EncodePublicKey(m.data(), static_cast<int32_t>(m.size()), e.data(), static_cast<int32_t>(e.size()), {}, out, n,
                           true);
  });
  return QuerySized([&](uint8_t* out, int32_t& n) {
    return WriteMSPublicKeyBlob(inner.data(), static_cast<int32_t>(inner.size()), out, n, SB_KEY_BLOB_RSA);
  });
}

// Holds a storage provider or a key, since NCryptFreeObject frees both kinds of handle.
struct TCNGObject {
  NCRYPT_HANDLE Handle = 0;
  ~TCNGObject() {
    if (Handle != 0) selvaro::NCryptFreeObject(Handle);
  }
};

}  // namespace

// ---- verification ----

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::VerifyInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                           const void* sigBuffer, int32_t sigSize,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc&, void*) {
  if (!IsOperationSupported(SB_OPTYPE_VERIFY_DETACHED, algorithm, 0, key, params)) RaiseUnsupportedOperation();
  if (dynamic_cast<TElWin32CryptoKey*>(key) == nullptr) UnsupportedKeyMaterial();
  TElWin32ProviderInfo* info = FirstInfoFor(algorithm, 0, SB_OPTYPE_VERIFY_DETACHED);
  // A CSP entry needs an open provider handle, whereas a CNG entry is accepted without one.
  if (info == nullptr || (!info->IsCNG() && info->ProvHandle() == 0)) RaiseUnsupportedOperation();
  auto context = std::make_unique<TElWin32CryptoContext>(algorithm, 0, key, ccoVerifyDetached, this, params);
  // The context keeps its own copy, so the caller's buffer need not last until VerifyFinal. A null
  // or empty signature is not refused here.
  if (sigBuffer != nullptr && sigSize > 0) {
    const auto* p = static_cast<const uint8_t*>(sigBuffer);
    context->FSignature.assign(p, p + sigSize);
  }
  ListContext(context.get());
  return context;
}

// Turns the OID into the algorithm constant and goes on as above; the algorithm parameters, the
// unnamed second argument, are not used.
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::VerifyInit(const ByteArray& algOID, const ByteArray&,
                                                                           TElCustomCryptoKey* key, const void* sigBuffer,
                                                                           int32_t sigSize,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc& progressFunc,
                                                                           void* progressData) {
  return VerifyInit(GetAlgorithmByOID(algOID, true), key, sigBuffer, sigSize, params, progressFunc, progressData);
}

void TElWin32CryptoProvider::VerifyUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                          void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params,
                                          const TSBProgressFunc& progressFunc, void* progressData) {
  // A verification collects its input as a signature does.
  SignUpdate(context, inBuffer, inSize, outBuffer, outSize, params, progressFunc, progressData);
}

int32_t TElWin32CryptoProvider::VerifyFinal(TElCustomCryptoContext* context, void*, int32_t&,
                                            TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType != cctPKICrypto) return SB_VERIFY_FAILURE;
  // The outcome is kept in the context, so a second call returns the first result and does not
  // form the source or verify again. If VerifyPKI raises, nothing is kept.
  if (own.FOperationDone) return own.FOperationResult;
  own.FormSignSource();
  own.FOperationResult = VerifyPKI(own, own.FSignSource, own.FSignature);
  own.FOperationDone = true;
  return own.FOperationResult;
}

// Brings the signature into the byte layout the platform expects, then verifies RSA and DSA
// through a CSP and elliptic-curve signatures through CNG. A wrong signature is reported by the
// return value, while malformed signatures and missing contexts raise.
int32_t TElWin32CryptoProvider::VerifyPKI(TElWin32CryptoContext& context, ByteSpan buffer, ByteSpan signature) {
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr) UnsupportedKeyMaterial();
  const bool ec = IsECAlgorithm(context.FAlgorithm);
  ByteArray hash(buffer.begin(), buffer.end()), sig;
  if (ec) {
    // A plain signature is already r followed by s, as CNG wants it, and is passed on unchanged.
    if (context.FPlainECDSA) {
      sig.assign(signature.begin(), signature.end());
    } else {
      ByteArray r, s;
      if (!DecodeRS(signature, r, s)) RaiseWin32(0, "Bad signature formatting");
      // Rounds up to whole bytes: a 521-bit key gives (521 + 7) / 8 = 66, so the signature for CNG
      // is 132 bytes.
      const size_t half = static_cast<size_t>((key->GetBits() + 7) / 8);
      if (r.size() > half || s.size() > half) RaiseWin32(0, "Bad signature formatting");
      for (const ByteArray* part : {&r, &s}) {
        // CNG finds s by position, so a part that lost its leading zeros has to be padded back to
        // the full half: a 31-byte r on a 256-bit curve gets one zero in front.
        sig.insert(sig.end(), half - part->size(), 0);
        sig.insert(sig.end(), part->begin(), part->end());
      }
    }
  } else if (context.FAlgorithm == SB_ALGORITHM_PK_DSA) {
    ByteArray r, s;
    // The 40-byte form holds 160-bit halves; longer ones cannot be written into it.
    if (!DecodeRS(signature, r, s) || r.size() > 20 || s.size() > 20)
      RaiseWin32(SB_WIN32_ERROR_BAD_SIGNATURE_FORMAT, "Bad signature formatting");
    // Each half is least significant byte first, so the zeros a short value needs come after its
    // bytes. A 19-byte r fills places 0 to 18, place 19 stays zero, and s starts at 20.
    sig.assign(40, 0);
    std::copy(r.rbegin(), r.rend(), sig.begin());
    std::copy(s.rbegin(), s.rend(), sig.begin() + 20);
  } else {
    sig = Reversed(signature);
    // The hash object below takes the bare hash value, so an ASN.1 wrapping around it has to come
    // off first.
    if (!context.FUseAlgorithmPrefix) hash = TryDecodeASN1EncodedHash(buffer, context.FHashAlgorithm);
  }
  const TWin32HashInfo& info = Win32HashInfo(context.FHashAlgorithm);
  // Has to come before HP_HASHVAL is set: CryptSetHashParam is given no length and reads as many
  // bytes as the hash algorithm has.
  CheckHashSize(info, hash.size());

  TPublicContext pub;
  // The key's own context comes first and stays the key's, so Owned is left false. Only without
  // one is a context opened for the certificate, and that one is released here.
  if (key->Prov() != 0 && !key->IsCNGKey()) {
    pub.Prov = key->Prov();
    // A cached key kind that is neither of the two CryptoAPI knows is replaced by AT_SIGNATURE;
    // the lookup below tries the other kind as well.
    pub.KeySpec = key->FCachedKeySpec == AT_KEYEXCHANGE || key->FCachedKeySpec == AT_SIGNATURE ? key->FCachedKeySpec
                                                                                                : AT_SIGNATURE;
  } else if (!ec && key->AcquireCertificateContextPub(pub.Prov)) {
    pub.Owned = true;
    pub.KeySpec = key->LastPubKeySpec();
  }

  // An elliptic-curve key skips this block even when it has a provider context, and is verified
  // through CNG below.
  if (pub.Prov != 0 && !key->IsCNGKey() && !ec) {
    THashObject h;
    HCRYPTPROV hashProv = pub.Prov;
    TPublicContext aes;
    TKeyObject aesKey;
    HCRYPTKEY verifier = key->Handle();
    if (!CryptCreateHash(pub.Prov, info.Win32AlgId, 0, 0, &h.Handle)) {
      // A full-RSA CSP makes no SHA-2 hash: the public key goes into an AES context, as the
      // signing side uses one for the same reason.
      const ByteArray blob = PublicKeyBlob(*key);
      // The detour helps only when the hash is SHA-2 and the public key can be written as a blob;
      // in other cases the failure is raised.
      if (!IsSHA2Hash(context.FHashAlgorithm) || blob.empty() ||
          !CryptAcquireContextW(&aes.Prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        RaiseLastWin32Error();
      aes.Owned = true;
      if (!CryptImportKey(aes.Prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &aesKey.Handle) ||
          !CryptCreateHash(aes.Prov, info.Win32AlgId, 0, 0, &h.Handle))
        RaiseLastWin32Error();
      // The hash and the verifying key must belong to the same context, so both are switched
      // together.
      hashProv = aes.Prov;
      verifier = aesKey.Handle;
    }
    if (!CryptSetHashParam(h.Handle, HP_HASHVAL, hash.data(), 0)) RaiseLastWin32Error();
    TKeyObject userKey;
    // Reached without a key handle in the key's own context; the container's key is then taken,
    // first of the expected kind, then of the other. After the AES detour the imported key is
    // already in place.
    if (verifier == 0 && hashProv == pub.Prov) {
      const DWORD other = pub.KeySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
      if (!CryptGetUserKey(pub.Prov, pub.KeySpec, &userKey.Handle) && !CryptGetUserKey(pub.Prov, other, &userKey.Handle))
        RaiseLastWin32Error();
      verifier = userKey.Handle;
    }
    if (CryptVerifySignatureW(h.Handle, sig.data(), static_cast<DWORD>(sig.size()), verifier, nullptr, 0))
      return SB_VERIFY_SUCCESS;
    // The error code is read before any other call can change it. Only NTE_BAD_SIGNATURE is an
    // answer about the signature; other codes mean the check could not be made, and raise.
    const DWORD error = GetLastError();
    if (error == NTE_BAD_SIGNATURE) return SB_VERIFY_INVALID_SIGNATURE;
    RaiseWin32Error(error);
  }

  // From here on the algorithm is elliptic-curve; RSA and DSA need a CSP context, and having found
  // none they stop here.
  if (!ec)
    RaiseWin32(SB_WIN32_ERROR_ACQUIRE_CONTEXT,
               FormatErrorMessage("Failed to acquire provider context. Provider type: %d, name: %s.", {0, ""}));
  NCRYPT_KEY_HANDLE cngKey = key->CNGKeyHandle();
  TCNGObject storage, imported;
  // A key without a CNG handle has its public point imported into the software provider for this
  // one call. No name is given for it, and the handle is freed on return.
  if (cngKey == 0) {
    const ByteArray blob = key->SaveCNGPublicKeyBlob();
    NCRYPT_PROV_HANDLE prov = 0;
    if (selvaro::NCryptOpenStorageProvider(&prov, kKSP, 0) != 0) RaiseWin32(0, "Unsupported public key format");
    storage.Handle = prov;
    NCRYPT_KEY_HANDLE handle = 0;
    ByteArray data = blob;
    if (selvaro::NCryptImportKey(prov, 0, u"ECCPUBLICBLOB", nullptr, &handle, data.data(), static_cast<DWORD>(data.size()),
                                 0) != 0)
      RaiseWin32(0, "Unsupported public key format");
    // Declared after the storage provider, it is freed before it, on the error paths too.
    imported.Handle = handle;
    cngKey = handle;
  }
  // ECDSA has no padding, so the padding argument is null and the flags are 0.
  const SECURITY_STATUS status = selvaro::NCryptVerifySignature(cngKey, nullptr, hash.data(), static_cast<DWORD>(hash.size()),
                                                                sig.data(), static_cast<DWORD>(sig.size()), 0);
  if (status == 0) return SB_VERIFY_SUCCESS;
  if (static_cast<DWORD>(status) == NTE_BAD_SIGNATURE) return SB_VERIFY_INVALID_SIGNATURE;
  // Unlike the CSP branch, a platform error does not raise here: a bad handle counts as a missing
  // key, and the remaining codes as a general failure.
  if (static_cast<DWORD>(status) == NTE_INVALID_HANDLE) return SB_VERIFY_KEY_NOT_FOUND;
  return SB_VERIFY_FAILURE;
}

// ---- encryption and decryption contexts ----

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::CipherInit(int32_t operation, int32_t algorithm,
                                                                           int32_t mode, TElCustomCryptoKey* key,
                                                                           TElRelativeDistinguishedName* params) {
  if (!IsOperationSupported(operation, algorithm, mode, key, params)) RaiseUnsupportedOperation();
  auto* own = dynamic_cast<TElWin32CryptoKey*>(key);
  if (own == nullptr) UnsupportedKeyMaterial();
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const bool fips = Win32Options().FIPSMode;
  // The key length narrows the search only for symmetric ciphers; for public-key algorithms 0 is
  // passed.
  const int32_t keySize = IsSymmetricKeyAlgorithm(algorithm) ? own->GetBits() : 0;
  TElWin32AlgorithmInfo* algInfo = nullptr;
  HCRYPTPROV prov = 0;
  for (const auto& info : FProviderInfos) {
    // In FIPS mode entries that are not compliant are passed over, even if they have the
    // algorithm.
    if (fips && !info->FIPSCompliant()) continue;
    // Both directions ask for a cipher that encrypts.
    if ((algInfo = info->GetAlgorithmInfo(algorithm, mode, SB_OPTYPE_ENCRYPT, fips, keySize)) != nullptr) {
      prov = info->ProvHandle();
      break;
    }
  }
  if (algInfo == nullptr || prov == 0) RaiseUnsupportedOperation();
  // Has to happen before the cipher is used, as the key handle must belong to the chosen provider
  // context.
  own->AcquireKeyObject(*algInfo, mode, prov);
  auto context = std::make_unique<TElWin32CryptoContext>(
      algorithm, mode, key, operation == SB_OPTYPE_ENCRYPT ? ccoEncrypt : ccoDecrypt, this, params);
  ListContext(context.get());
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::EncryptInit(int32_t algorithm, int32_t mode,
                                                                            TElCustomCryptoKey* key,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc&, void*) {
  return CipherInit(SB_OPTYPE_ENCRYPT, algorithm, mode, key, params);
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::EncryptInit(const ByteArray& algOID, const ByteArray&,
                                                                            int32_t mode, TElCustomCryptoKey* key,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc& progressFunc,
                                                                            void* progressData) {
  return EncryptInit(GetAlgorithmByOID(algOID, true), mode, key, params, progressFunc, progressData);
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::DecryptInit(int32_t algorithm, int32_t mode,
                                                                            TElCustomCryptoKey* key,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc&, void*) {
  return CipherInit(SB_OPTYPE_DECRYPT, algorithm, mode, key, params);
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::DecryptInit(const ByteArray& algOID, const ByteArray&,
                                                                            int32_t mode, TElCustomCryptoKey* key,
                                                                            TElRelativeDistinguishedName* params,
                                                                            const TSBProgressFunc& progressFunc,
                                                                            void* progressData) {
  return DecryptInit(GetAlgorithmByOID(algOID, true), mode, key, params, progressFunc, progressData);
}

// Symmetric data is processed at once. Public-key data is only gathered in FSpool, because RSA
// works on the whole block, and is handled in EncryptFinal or DecryptFinal.
void TElWin32CryptoProvider::EncryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                           void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                           const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType == cctSymCrypto) {
    win32symmetric::EncryptUpdate(own, inBuffer, inSize, outBuffer, outSize);
    return;
  }
  if (own.FContextType != cctPKICrypto) return;
  // A null output buffer asks for the size, and the input is not spooled then, so a caller who
  // asks first and then passes the same data does not add it twice. The answer is 1 and not 0, so
  // that the buffer made from it is not null and is not taken for another question.
  if (outBuffer == nullptr) {
    outSize = 1;
    return;
  }
  if (inBuffer != nullptr && inSize > 0) {
    const auto* p = static_cast<const uint8_t*>(inBuffer);
    own.FSpool.insert(own.FSpool.end(), p, p + inSize);
  }
  // The real call gives no output; all of it comes from the final call.
  outSize = 0;
}

void TElWin32CryptoProvider::DecryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                           void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params,
                                           const TSBProgressFunc& progressFunc, void* progressData) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType == cctSymCrypto) {
    win32symmetric::DecryptUpdate(own, inBuffer, inSize, outBuffer, outSize);
    return;
  }
  // The public-key side spools the same way in both directions.
  EncryptUpdate(context, inBuffer, inSize, outBuffer, outSize, params, progressFunc, progressData);
}

// Encrypts the spool as one RSA block with the key's own handle or, lacking one, the public key in
// the certificate's context. FSpool is not changed, so a size query can be followed by the real
// call.
void TElWin32CryptoProvider::EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                          TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType == cctSymCrypto) {
    win32symmetric::EncryptFinal(own, buffer, size);
    return;
  }
  if (own.FContextType != cctPKICrypto) return;
  TElWin32CryptoKey* key = own.Win32Key();
  if (key == nullptr) UnsupportedKeyMaterial();
  TPublicContext pub;
  TKeyObject userKey;
  HCRYPTKEY encryptor = key->Handle();
  if (encryptor == 0) {
    if (!key->AcquireCertificateContextPub(pub.Prov)) RaiseLastWin32Error();
    pub.Owned = true;
    // The certificate's key may sit in the container under either kind, so the reported kind is
    // tried first and the other after it.
    const DWORD kind = key->LastPubKeySpec(), other = kind == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    if (!CryptGetUserKey(pub.Prov, kind, &userKey.Handle) && !CryptGetUserKey(pub.Prov, other, &userKey.Handle))
      RaiseLastWin32Error();
    encryptor = userKey.Handle;
  }
  // OAEP as the CSPs have it (SHA-1); another OAEP hash is not theirs to make.
  if (own.FUseOAEP && own.FHashAlgorithm != SB_ALGORITHM_DGST_SHA1) RaiseUnsupportedOperation();
  const DWORD flags = own.FUseOAEP ? CRYPT_OAEP : 0;
  DWORD length = static_cast<DWORD>(own.FSpool.size());
  // With no data buffer CryptEncrypt only reports the output size. For a 2048-bit key that is 256
  // bytes, however short the spooled text is.
  if (!CryptEncrypt(encryptor, 0, 1, flags, nullptr, &length, 0)) RaiseLastWin32Error();
  if (buffer == nullptr) {
    size = std::max<int32_t>(static_cast<int32_t>(length), 1);
    return;
  }
  if (size < static_cast<int32_t>(length)) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  // CryptEncrypt works in place, so the buffer has to hold the longer of plaintext and ciphertext.
  ByteArray data(std::max<size_t>(length, own.FSpool.size()));
  std::copy(own.FSpool.begin(), own.FSpool.end(), data.begin());
  // Goes in as the plaintext length and comes back as the ciphertext length; the buffer's full
  // size is a separate argument.
  DWORD dataLength = static_cast<DWORD>(own.FSpool.size());
  if (!CryptEncrypt(encryptor, 0, 1, flags, data.data(), &dataLength, static_cast<DWORD>(data.size())))
    RaiseLastWin32Error();
  // The CSP's ciphertext is least significant byte first, so it is turned around for the caller.
  std::reverse_copy(data.begin(), data.begin() + dataLength, static_cast<uint8_t*>(buffer));
  size = static_cast<int32_t>(dataLength);
}

void TElWin32CryptoProvider::DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                          TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext& own = OwnContext(context);
  if (own.FContextType == cctSymCrypto) {
    win32symmetric::DecryptFinal(own, buffer, size);
    return;
  }
  if (own.FContextType != cctPKICrypto) return;
  int32_t needed = 0;
  // Without an output buffer this only fills in the size; no private key is used and its false
  // result is expected.
  DecryptPKI(own, own.FSpool, nullptr, needed);
  if (buffer == nullptr) {
    size = std::max(needed, 1);
    return;
  }
  // The limit is the size worked out from the key, not from the plaintext, which is unknown until
  // the decryption. A caller has to offer the full size even for a short message; the size is then
  // set to the actual length.
  if (size < needed) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  if (!DecryptPKI(own, own.FSpool, buffer, size)) RaiseWin32(SB_WIN32_ERROR_DECRYPTION_FAILED, "Decryption failed");
}

// ---- the private-key decryption ----

namespace {

enum class TPadding { PKCS1, OAEP };

// Decrypts with a CSP key: the input reversed, the plaintext (nullopt when the CSP refuses).
std::optional<ByteArray> CspDecrypt(HCRYPTKEY key, ByteSpan input, TPadding padding) {
  ByteArray data = Reversed(input);
  DWORD length = static_cast<DWORD>(data.size());
  // Decrypts in place: length goes in as the ciphertext size and comes back as the plaintext size,
  // to which the buffer is then cut.
  if (!CryptDecrypt(key, 0, 1, padding == TPadding::OAEP ? CRYPT_OAEP : 0, data.data(), &length)) return std::nullopt;
  data.resize(length);
  return data;
}


// The plaintext of `input` decrypted with the context's key, in its CSP or CNG key: nullopt when
// the platform refuses (a CNG status is kept as the provider's last error). oaepHash names the
// OAEP hash for CNG; a CSP's OAEP is SHA-1's.
std::optional<ByteArray> WithPrivateKey(TElWin32CryptoProvider& provider, TElWin32CryptoKey& key, ByteSpan input,
                                        TPadding padding, const TWin32HashInfo* oaepHash, std::string& lastError,
                                        DWORD& lastErrorCode) {
  auto cngDecrypt = [&](NCRYPT_KEY_HANDLE cngKey) -> std::optional<ByteArray> {
    BCRYPT_OAEP_PADDING_INFO oaep{oaepHash != nullptr ? oaepHash->CngName : nullptr, nullptr, 0};
    const bool useOAEP = padding == TPadding::OAEP;
    const DWORD flags = useOAEP ? NCRYPT_PAD_OAEP_FLAG : NCRYPT_PAD_PKCS1_FLAG;
    // RSA plaintext is never longer than its ciphertext block, so the input size is enough and no
    // size query is made.
    ByteArray out(input.size());
    DWORD length = 0;
    // The padding information goes along only for OAEP; PKCS #1 v1.5 decryption is chosen by the
    // flag alone.
    const SECURITY_STATUS status = selvaro::NCryptDecrypt(cngKey, input.data(), static_cast<DWORD>(input.size()),
                                                          useOAEP ? &oaep : nullptr, out.data(),
                                                          static_cast<DWORD>(out.size()), &length, flags);
    if (status != 0) {
      lastErrorCode = static_cast<DWORD>(status);
      lastError = Win32ErrorText(lastErrorCode);
      return std::nullopt;
    }
    out.resize(length);
    return out;
  };
  // Gives the CSP a parent window for dialogs it may show, such as a PIN prompt. PP_CLIENT_HWND
  // expects a pointer to the handle's value, hence the local variable. The result is ignored, as
  // decryption can go on without it.
  auto setWindow = [&](HCRYPTPROV prov) {
    if (provider.WindowHandle() == 0) return;
    const uintptr_t window = provider.WindowHandle();
    CryptSetProvParam(prov, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&window), 0);
  };
  // A key without a certificate has only its own handles, so neither the key cache nor the
  // Enhanced CSP is tried for it.
  if (key.CertContext() == nullptr) {
    if (key.IsCNGKey()) return cngDecrypt(key.CNGKeyHandle());
    return key.Handle() != 0 ? CspDecrypt(key.Handle(), input, padding) : std::nullopt;
  }
  std::optional<ByteArray> plain;
  {
    // The inner block ends the life of the acquired contexts and the user key before the Enhanced
    // CSP opens the same container.
    TKeyContexts c(key);
    TWin32KeyCache::Acquire(key, false, c);
    if (c.Prov == 0) return std::nullopt;
    if (c.IsCNG) return cngDecrypt(c.CNGKey);
    setWindow(c.Prov);
    TKeyObject userKey;
    // A missing user key leaves plain empty, just as a refused decryption does, and both lead on
    // to the second attempt.
    if (CryptGetUserKey(c.Prov, c.KeySpec, &userKey.Handle)) plain = CspDecrypt(userKey.Handle, input, padding);
  }
  if (plain || !provider.TryEnhancedCryptoProvider()) return plain;
  // A key of the Base CSP may decrypt what that CSP cannot (longer blocks) through the
  // Enhanced CSP on the same container.
  winstore::TStoreKeyRecord record;
  // Only keys recorded under the Base CSP's exact name get the second attempt; for others the
  // first failure stands.
  if (!winstore::ReadStoreKeyRecord(key.CertContext(), record) || record.ProviderName != kBaseCSP) return plain;
  // A container name set on the key takes precedence over the one recorded with the certificate.
  const std::u16string& container = !key.UserContName().empty() ? key.UserContName() : record.ContainerName;
  TPublicContext enhanced;
  if (container.empty() || !CryptAcquireContextW(&enhanced.Prov, container.c_str(), kEnhancedCSP, record.ProvType,
                                                 winstore::AcquisitionFlags(record.Flags)))
    return plain;
  enhanced.Owned = true;
  // This is a newly opened context, so PIN and window are set again before its key is used.
  key.SetProvPINs(enhanced.Prov);
  setWindow(enhanced.Prov);
  TKeyObject userKey;
  // The same container, so the key kind the acquisition above proved the certificate's.
  if (CryptGetUserKey(enhanced.Prov, key.LastKeySpec(), &userKey.Handle)) plain = CspDecrypt(userKey.Handle, input, padding);
  return plain;
}

// Whether the key's private half is in a CNG key storage provider.
bool IsCNGPrivateKey(TElWin32CryptoKey& key) {
  if (key.CertContext() == nullptr) return key.IsCNGKey();
  winstore::TStoreKeyRecord record;
  // Windows records provider type 0 for a key held by a key storage provider. If the record cannot
  // be read the answer is false, and the key is treated as a CSP key.
  return winstore::ReadStoreKeyRecord(key.CertContext(), record) && record.ProvType == 0;
}

}  // namespace

bool TElWin32CryptoProvider::DecryptPKI(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer,
                                        int32_t& outSize) {
  if (context.FUseOAEP) return DecryptPKIOAEP(context, buffer, outBuffer, outSize);
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr) UnsupportedKeyMaterial();
  // Rounds up to whole bytes: 2048 bits give 2047 / 8 + 1 = 256. The plaintext fits in this, as it
  // is shorter than the modulus.
  const int32_t needed = (key->GetBits() - 1) / 8 + 1;
  if (outBuffer == nullptr || outSize < needed) {
    // A missing buffer and a small one look the same to the caller: false, with the needed size in
    // outSize.
    outSize = needed;
    return false;
  }
  TPrivateKeyError error;
  auto plain = WithPrivateKey(*this, *key, buffer, TPadding::PKCS1, nullptr, error.Text, error.Code);
  // The error is noted even though the method returns false, since DecryptFinal then raises only a
  // general message.
  if (!plain) NoteLastSigningError(error);
  if (!plain || static_cast<int32_t>(plain->size()) > outSize) return false;
  std::memcpy(outBuffer, plain->data(), plain->size());
  outSize = static_cast<int32_t>(plain->size());
  ReleaseArray(*plain, true);
  return true;
}

bool TElWin32CryptoProvider::DecryptPKIOAEP(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer,
                                            int32_t& outSize) {
  TElWin32CryptoKey* key = context.Win32Key();
  if (key == nullptr) UnsupportedKeyMaterial();
  // An upper bound, one byte above the modulus when the bits divide evenly: 2048 gives 257, where
  // DecryptPKI asks for 256.
  const int32_t needed = key->GetBits() / 8 + 1;
  if (outBuffer == nullptr || outSize < needed) {
    outSize = needed;
    return false;
  }
  // The key storage provider decrypts OAEP with any hash it knows, a CSP with SHA-1 only: there
  // the private key stays where it is. Only another hash with a CSP key takes the key out, to a
  // provider that can, when the key may leave.
  const TWin32HashInfo& hash = Win32HashInfo(context.FHashAlgorithm);
  // For a key in a CSP the hash entry passed on has no effect, since only the CNG path reads it;
  // that is why this branch admits such a key with SHA-1 alone.
  if (IsCNGPrivateKey(*key) || context.FHashAlgorithm == SB_ALGORITHM_DGST_SHA1) {
    TPrivateKeyError error;
    auto plain = WithPrivateKey(*this, *key, buffer, TPadding::OAEP, &hash, error.Text, error.Code);
    if (!plain) NoteLastSigningError(error);
    if (!plain || static_cast<int32_t>(plain->size()) > outSize) return false;
    std::memcpy(outBuffer, plain->data(), plain->size());
    outSize = static_cast<int32_t>(plain->size());
    ReleaseArray(*plain, true);
    return true;
  }
  // The other provider does not see this context, so the settings it needs, among them the OAEP
  // scheme and the hash, are passed on as parameters.
  auto params = std::make_unique<TElRelativeDistinguishedName>();
  params->Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(true));
  params->Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(context.FHashAlgorithm));
  params->Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(context.FInputIsHash));
  params->Add(SB_CTXPROP_HASH_FUNC_OID, context.FHashFuncOID);
  params->Add(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_OAEP);
  TElCustomCryptoProvider* decryptor = nullptr;
  // Besides the copy of the key, the call sets decryptor to the provider that will work with it.
  std::unique_ptr<TElCustomCryptoKey> copy = ExportedKeyFor(*key, SB_OPTYPE_DECRYPT, params.get(), decryptor);
  try {
    decryptor->Decrypt(SB_ALGORITHM_PK_RSA, 0, copy.get(), buffer.data(), static_cast<int32_t>(buffer.size()), outBuffer,
                       outSize, params.get());
  } catch (...) {
    // The copy holds the private key, so it is handed back to its provider on the failure path
    // too, before the exception goes on to the caller. In this branch a failure arrives as an
    // exception, not as false.
    decryptor->ReleaseKey(copy);
    throw;
  }
  decryptor->ReleaseKey(copy);
  return true;
}

}  // namespace selvaro
