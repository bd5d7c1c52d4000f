// The platform-key provider's operation context, the hash table of its private-key operations,
// and the errors its modules raise.
#include <algorithm>

#include "security/asn1/SBRDN.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// Carries the state of one operation with a platform key, from the caller's properties to the
// value to be signed, and frees the CryptoAPI handles it gathered. Construction settles the
// context type, applies the properties and then prepares a hash context or a private copy of the
// key, in that order, since each step reads what the one before has set. Input is afterwards
// either spooled as a ready hash or fed to the hash context, and the sign source is formed from
// whichever was used. The hash lookups and the raising functions beside it turn unsupported
// algorithms and platform failures into the provider's own exception.
[[noreturn]] void ReadOnly() { RaiseWin32(SB_CRYPTOPROV_ERROR_READONLY_PROPERTY, "Cannot modify read-only property"); }
[[noreturn]] void NotSymmetric() { RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Not a symmetric cipher context"); }

}  // namespace

// ---- hashes ----

const TWin32HashInfo& Win32HashInfo(int32_t hashAlgorithm) {
  const TElCryptoAlgorithmInfo* info = HashAlgorithmInfo(hashAlgorithm);
  // A hash known to the table but without a CryptoAPI identifier is refused just like an unknown
  // one.
  if (info != nullptr && info->Kind == TSBAlgorithmKind::Hash && info->Win32AlgId != 0) return *info;
  RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported hash algorithm (%d)", {hashAlgorithm}));
}

bool IsSHA2Hash(int32_t hashAlgorithm) {
  const TElCryptoAlgorithmInfo* info = HashAlgorithmInfo(hashAlgorithm);
  // Decided by the table's AES-provider flag, not by a list of algorithms; an unknown algorithm
  // gives false.
  return info != nullptr && info->Kind == TSBAlgorithmKind::Hash && info->Win32NeedsAESProvider;
}

// For a 256-bit hash the size must be 256 / 8 = 32, so a 20-byte value raises.
void CheckHashSize(const TWin32HashInfo& hash, size_t size) {
  // The platform takes exactly the hash's length from the buffer: a shorter one would be read
  // past its end, a longer one signed in part.
  if (size != static_cast<size_t>(hash.DigestBits / 8))
    RaiseWin32(SB_WIN32_ERROR_INVALID_HASH_SIZE, FormatErrorMessage("Invalid hash size (%d)", {static_cast<int32_t>(size)}));
}

// ---- raising ----

void RaiseWin32(int32_t code, const std::string& message) { throw EElWin32CryptoProviderError(code, message); }
void RaiseWin32(int32_t code, int32_t supplementary, const std::string& message) {
  throw EElWin32CryptoProviderError(code, supplementary, message);
}
std::string Win32ErrorText(DWORD error) {
  // The cast to a signed number makes codes with the top bit set print as negative: 0x80090016
  // appears as -2146893802.
  return FormatErrorMessage("Win32 error: %d", {static_cast<int32_t>(error)});
}
// The code is kept twice, as the exception's supplementary number for programs and in the message
// for people.
void RaiseWin32Error(DWORD error) { RaiseWin32(SB_WIN32_ERROR_WIN32, static_cast<int32_t>(error), Win32ErrorText(error)); }
// Call it directly after the failed platform function; another platform call in between may
// replace the thread's last error.
void RaiseLastWin32Error() { RaiseWin32Error(GetLastError()); }
void RaiseUnsupportedOperation() { RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation"); }
void RaiseFeatureNotAvailable() { RaiseWin32(SB_WIN32_ERROR_FEATURE_NOT_AVAILABLE, "Feature not available"); }

// ---- the context ----

TElWin32CryptoContext::TElWin32CryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                             TSBWin32CryptoContextOperation operation,
                                             TElWin32CryptoProvider* provider, TElRelativeDistinguishedName* params)
    : TElCustomCryptoContext(provider), FAlgorithm(NormalizeAlgorithmConstant(algorithm)), FKey(key),
      FOperation(operation) {
  (void)mode;  // no context mode here: symmetric modes live on the imported key
  // If this throws, the destructor does not run for the half-built object. The raw key handle is
  // therefore best taken as the last step that can fail, as PrepareOperation does.
  Init(params);
}

TElWin32CryptoContext::~TElWin32CryptoContext() {
  if (FHashContext) {
    // The hash context may come from another provider than this one, so it is released through the
    // provider it names.
    TElCustomCryptoProvider* owner = FHashContext->CryptoProvider();
    try {
      owner->ReleaseCryptoContext(FHashContext);
    } catch (const ERadadeRadizavoError&) {
      // A destructor does not throw; the hash context is its provider's, which refused it.
    }
  }
  // Hashes go before keys because an HMAC hash was created on FMacKeyHandle. FProvHandle is not
  // released here; it is only borrowed.
  for (HCRYPTHASH h : {FHashHandle, FExtraHashHandle})
    if (h != 0) CryptDestroyHash(h);
  for (HCRYPTKEY k : {FKeyHandle, FMacKeyHandle})
    if (k != 0) CryptDestroyKey(k);
}

void TElWin32CryptoContext::Init(TElRelativeDistinguishedName* params) {
  // The type has to be known before the properties are applied: the padding property is refused
  // unless the context is already symmetric.
  if (IsPublicKeyAlgorithm(FAlgorithm)) FContextType = cctPKICrypto;
  else if (IsSymmetricKeyAlgorithm(FAlgorithm)) FContextType = cctSymCrypto;
  else if (IsHashAlgorithm(FAlgorithm) || IsMACAlgorithm(FAlgorithm)) FContextType = cctHash;
  else FContextType = cctUndefined;
  if (params != nullptr)
    for (int32_t i = 0; i < params->GetCount(); ++i) SetContextProp(params->GetOIDs(i), params->GetValues(i));
  FHashContext.reset();
  // Runs after the properties because it depends on FInputIsHash and FHashAlgorithm, which they
  // may have changed.
  PrepareOperation();
}

void TElWin32CryptoContext::PrepareOperation() {
  // When the caller supplies a ready hash no hash context is made, and TakeInput spools the bytes
  // instead.
  if ((FOperation == ccoSignDetached || FOperation == ccoVerifyDetached) && !FInputIsHash) {
    // The message is hashed by the provider the manager chooses for hashing.
    TElCustomCryptoProvider* hasher =
        Win32Provider().ReturnCryptoProviderManager().GetSuitableProvider(SB_OPTYPE_HASH, FHashAlgorithm, 0, nullptr, nullptr);
    FHashContext = hasher->HashInit(FHashAlgorithm, nullptr, nullptr);
  }
  if (FContextType == cctSymCrypto || FContextType == cctHash) {
    TElWin32CryptoKey* key = Win32Key();
    // The duplicate has its own chaining state and parameters, so this operation does not disturb
    // the key object or other operations on it. Without a platform key, as for a plain hash,
    // FKeyHandle stays as it was.
    if (key != nullptr && key->Handle() != 0 && !CryptDuplicateKey(key->Handle(), nullptr, 0, &FKeyHandle)) {
      FKeyHandle = 0;
      RaiseLastWin32Error();
    }
  }
}

// Null both when there is no key and when the key belongs to another provider's class, so callers
// test the result before using it.
TElWin32CryptoKey* TElWin32CryptoContext::Win32Key() const { return dynamic_cast<TElWin32CryptoKey*>(FKey); }

void TElWin32CryptoContext::TakeInput(const void* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  if (FInputIsHash) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    FSpool.insert(FSpool.end(), p, p + size);
  } else if (FHashContext) {
    FHashContext->CryptoProvider()->HashUpdate(FHashContext.get(), buffer, size);
  }
}

void TElWin32CryptoContext::FormSignSource() {
  // A source already formed is kept. The hash context is finished and released the first time, so
  // the value could not be computed again.
  if (!FSignSource.empty()) return;
  if (FInputIsHash) {
    FSignSource = FSpool;
  } else if (FHashContext) {
    TElCustomCryptoProvider* owner = FHashContext->CryptoProvider();
    FSignSource = owner->HashFinal(FHashContext.get());
    owner->ReleaseCryptoContext(FHashContext);
  }
}

int32_t TElWin32CryptoContext::GetAlgorithmClass() { return FProvider->GetAlgorithmClass(FAlgorithm); }

int32_t TElWin32CryptoContext::GetKeySize() { return FKey != nullptr ? FKey->GetBits() : 0; }

int32_t TElWin32CryptoContext::GetBlockSize() {
  TElWin32CryptoKey* key = Win32Key();
  if (key == nullptr || key->Handle() == 0) return 0;
  DWORD bits = 0, size = sizeof bits;
  if (!CryptGetKeyParam(key->Handle(), KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &size, 0)) return 0;
  // The platform answers in bits: 128 for AES becomes 16 bytes, and a stream cipher's 0 stays 0. A
  // missing key or a failed query gives 0 as well.
  return static_cast<int32_t>(bits / 8);
}

void TElWin32CryptoContext::SetKeySize(int32_t) { ReadOnly(); }
void TElWin32CryptoContext::SetBlockSize(int32_t) { ReadOnly(); }
void TElWin32CryptoContext::SetMode(int32_t) { ReadOnly(); }
int32_t TElWin32CryptoContext::GetDigestSize() { RaiseFeatureNotAvailable(); }
void TElWin32CryptoContext::SetDigestSize(int32_t) { RaiseFeatureNotAvailable(); }

void TElWin32CryptoContext::SetPadding(int32_t value) {
  if (FContextType != cctSymCrypto) NotSymmetric();
  FPadding = value;
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoContext::Clone(TElRelativeDistinguishedName*) {
  RaiseWin32(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Cannot clone a context");
}

ByteArray TElWin32CryptoContext::GetContextProp(const ByteArray& propID, const ByteArray& defaultValue) {
  // The platform adds the algorithm prefix itself, whatever a caller set.
  if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) return GetBufferFromBool(true);
  if (propID == SB_CTXPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
  if (propID == SB_CTXPROP_INPUT_IS_HASH) return GetBufferFromBool(FInputIsHash);
  if (propID == SB_CTXPROP_HASH_FUNC_OID) return FHashFuncOID;
  // SetContextProp turns on at most one of the two flags; with both off the scheme is PKCS#1.
  if (propID == SB_CTXPROP_ALGORITHM_SCHEME)
    return FUseOAEP ? SB_ALGSCHEME_OAEP : FUsePSS ? SB_ALGSCHEME_PSS : SB_ALGSCHEME_PKCS1;
  if (propID == SB_CTXPROP_EC_PLAIN_ECDSA) return GetBufferFromBool(FPlainECDSA);
  // Identifiers not handled above, the padding type among them, give the caller's default.
  return defaultValue;
}

// Takes one property at a time. An unknown identifier is ignored without an error, whereas an
// unknown value for the scheme or the padding raises and leaves the present setting alone.
void TElWin32CryptoContext::SetContextProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) {
    FUseAlgorithmPrefix = GetBoolFromBuffer(value, true);
  } else if (propID == SB_CTXPROP_HASH_ALGORITHM) {
    // An empty value keeps the hash algorithm already set.
    if (!value.empty()) FHashAlgorithm = GetHashAlgorithmByOID(value);
  } else if (propID == SB_CTXPROP_INPUT_IS_HASH) {
    FInputIsHash = GetBoolFromBuffer(value, false);
  } else if (propID == SB_CTXPROP_HASH_FUNC_OID) {
    FHashFuncOID = value;
  } else if (propID == SB_CTXPROP_ALGORITHM_SCHEME) {
    if (value == SB_ALGSCHEME_PKCS1) FUseOAEP = FUsePSS = false;
    else if (value == SB_ALGSCHEME_OAEP) FUseOAEP = true, FUsePSS = false;
    else if (value == SB_ALGSCHEME_PSS) FUsePSS = true, FUseOAEP = false;
    else
      RaiseWin32(SB_WIN32_ERROR_UNSUPPORTED_PROP_VALUE,
                 FormatErrorMessage("Unsupported property value (%s)", {std::string(value.begin(), value.end())}));
  } else if (propID == SB_CTXPROP_PADDING_TYPE) {
    if (FContextType != cctSymCrypto) NotSymmetric();
    static const ByteArray kPKCS5{'p', 'k', 'c', 's', '#', '5'};
    // Only two values are taken: "pkcs#5" stores 1 and an empty value stores 0.
    if (value == kPKCS5) FPadding = 1;
    else if (value.empty()) FPadding = 0;
    else
      RaiseWin32(SB_WIN32_ERROR_UNSUPPORTED_PROP_VALUE,
                 FormatErrorMessage("Unsupported property value (%s)", {std::string(value.begin(), value.end())}));
  } else if (propID == SB_CTXPROP_EC_PLAIN_ECDSA) {
    FPlainECDSA = GetBoolFromBuffer(value, false);
  }
}

}  // namespace selvaro
