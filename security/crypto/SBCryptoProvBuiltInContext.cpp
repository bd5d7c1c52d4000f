/*
 * Carries one hash, MAC or public-key operation for the built-in provider, and converts integer
 * mode and padding codes to and from their enums. Both constructors end in Init, which sorts the
 * algorithm into a class, builds a hash function or a public-key operation and records the choice
 * in FContextType. The property, size and clone methods then branch on FContextType. A public-key
 * context also needs its operation set before its output size can be estimated. The key is held as
 * a plain pointer that the context does not delete, so it must outlive its use here.
 */
#include "security/crypto/SBCryptoProvBuiltInContext.h"

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBHashEngine.h"
#include "security/asn1/SBRDN.h"
#include "security/crypto/internal/ProviderErrors.h"

namespace selvaro {

using providererrors::InvalidKeyMaterial;
using providererrors::UnsupportedAlgorithm;

// The extern declaration in the header gives these const objects external linkage; without it each
// would be private to this source file.
const ByteArray SB_BUILTIN_PADDING_PKCS1 = BytesOfString(u"pkcs#1");
const ByteArray SB_BUILTIN_PADDING_PKCS5 = BytesOfString(u"pkcs#5");
const ByteArray SB_BUILTIN_PADDING_ANSIX923 = BytesOfString(u"ansix923");
const ByteArray SB_BUILTIN_SCHEME_OAEP = BytesOfString(u"oaep");
const ByteArray SB_BUILTIN_SCHEME_PSS = BytesOfString(u"pss");

// ---- Mode and padding codes ---------------------------------------------------------------------

TSBBuiltInSymmetricCryptoMode ConvertSymmetricCipherMode(int32_t mode) {
  // The codes are not the enum's numeric values, so a cast cannot replace this switch. Code 3
  // gives cmCFB8, whose enum value is 4, while code 4 gives cmCTR, whose value is 3.
  switch (mode) {
    case 1: return cmECB;
    case 2: return cmCBC;
    case 3: return cmCFB8;
    case 4: return cmCTR;
    case 6: return cmCCM;
    case 7: return cmGCM;
    case 8: return cmAEADChaCha20Poly1305;
    // Code 5 has no case, so it becomes cmDefault like 0 or an out-of-range number.
    default: return cmDefault;
  }
}

// Inverse of the overload above for the codes that one lists; both switches must change together.
// An unlisted code does not survive a round trip: 5 becomes cmDefault and comes back as 0.
int32_t ConvertSymmetricCipherMode(TSBBuiltInSymmetricCryptoMode mode) {
  switch (mode) {
    case cmECB: return 1;
    case cmCBC: return 2;
    case cmCFB8: return 3;
    case cmCTR: return 4;
    case cmCCM: return 6;
    case cmGCM: return 7;
    case cmAEADChaCha20Poly1305: return 8;
    default: return 0;
  }
}

TSBBuiltInSymmetricCipherPadding ConvertSymmetricCipherPadding(int32_t padding) {
  switch (padding) {
    case 1: return cpPKCS5;
    case 2: return cpANSIX923;
    // An unrecognised code is not an error here: 7, for example, becomes cpNone, just as 0 does.
    default: return cpNone;
  }
}

int32_t ConvertSymmetricCipherPadding(TSBBuiltInSymmetricCipherPadding padding) {
  switch (padding) {
    case cpPKCS5: return 1;
    case cpANSIX923: return 2;
    default: return 0;
  }
}

// ---- Context ------------------------------------------------------------------------------------

namespace {

// Shared by the setters that refuse a change whatever the context type or value, so even writing
// back the current value throws.
[[noreturn]] void ReadOnlyProperty() {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_READONLY_PROPERTY, "Cannot change read-only property");
}

}  // namespace

TElBuiltInCryptoContext::TElBuiltInCryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                 TElCustomCryptoProvider* prov, TElRelativeDistinguishedName* params)
    : TElCustomCryptoContext(prov) {
  Init(algorithm, mode, key, params);
}

// The unnamed second argument, the algorithm parameters, is not used; settings reach the context
// only through params.
TElBuiltInCryptoContext::TElBuiltInCryptoContext(const ByteArray& algOID, const ByteArray&, int32_t mode,
                                                 TElCustomCryptoKey* key, TElCustomCryptoProvider* prov,
                                                 TElRelativeDistinguishedName* params)
    : TElCustomCryptoContext(prov) {
  int32_t algorithm = GetAlgorithmByOID(algOID, true);
  if (algorithm == SB_ALGORITHM_UNKNOWN) {
    UnsupportedAlgorithm(algOID);
  }
  Init(algorithm, mode, key, params);
}

TElBuiltInCryptoContext::~TElBuiltInCryptoContext() {
  // A tracked context is in the provider's list, so it must be removed before its memory goes, or
  // the list would keep a dangling pointer. The provider therefore has to outlive its tracked
  // contexts. The unchecked cast relies on FTracked being set only under a
  // TElBuiltInCryptoProvider.
  if (FTracked) static_cast<TElBuiltInCryptoProvider*>(FProvider)->ForgetContext(this);
}

// Runs inside the constructors, so when it throws, the destructor body does not run, but members
// already built, such as FPKICrypto, are still released.
void TElBuiltInCryptoContext::Init(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                   TElRelativeDistinguishedName* params) {
  FContextType = cctUndefined;
  FOperation = ccoUndefined;
  FKey = key;
  auto* builtIn = dynamic_cast<TElBuiltInCryptoProvider*>(FProvider);
  if (IsSymmetricKeyAlgorithm(algorithm)) {
    if (builtIn == nullptr) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_PROVIDER, "Invalid cryptographic provider");
    }
    // No software cipher is built into this provider.
    UnsupportedAlgorithm(algorithm);
  } else if (IsPublicKeyAlgorithm(algorithm)) {
    if (FProvider != nullptr) {
      int32_t maxBits = FProvider->Options().MaxPublicKeySize();
      // A limit of zero or less means no limit, and a null key skips the test. With a limit of
      // 4096, a 4096-bit key passes and a 4097-bit key is refused.
      if (maxBits > 0 && key != nullptr && key->GetBits() > maxBits) {
        throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_PUBLIC_KEY_TOO_LONG, "Public key is too long");
      }
    }
    TElBuiltInPublicKeyAlgorithm entry;
    if (!FindBuiltInPublicKeyAlgorithm(algorithm, entry) || !entry.CreateOperation) UnsupportedAlgorithm(algorithm);
    FPKICrypto = entry.CreateOperation(key);
    if (!FPKICrypto) UnsupportedAlgorithm(algorithm);
    if (builtIn != nullptr) FPKICrypto->SetAutoVerifyCreatedSignatures(builtIn->BuiltInOptions().AutoVerifyCreatedSignatures());
    // FOperation stays ccoUndefined here because the same object can sign, verify, encrypt or
    // decrypt; the choice comes later through SetOperation.
    FContextType = cctPKICrypto;
  } else if (IsHashAlgorithm(algorithm)) {
    FHashFunction = std::make_unique<TElBuiltInHashFunction>(algorithm, nullptr, nullptr);
    FContextType = cctHash;
    FOperation = ccoHash;
  } else if (IsMACAlgorithm(algorithm)) {
    // The key must be a TElBuiltInMACKey by type. The cast also yields null for a null key, so a
    // MAC without a key is refused at the same point.
    if (dynamic_cast<TElBuiltInMACKey*>(key) == nullptr) {
      InvalidKeyMaterial<EElBuiltInCryptoProviderError>();
    }
    FHashFunction = std::make_unique<TElBuiltInHashFunction>(algorithm, params, key);
    FContextType = cctHash;
    FOperation = ccoHash;
  } else {
    UnsupportedAlgorithm(algorithm);
  }
  (void)mode;
  FAlgorithm = algorithm;
  if (params != nullptr) {
    // This must follow the branches above, because SetContextProp picks its target by FContextType
    // and would drop the values while it is still cctUndefined. Entries are applied in order, so a
    // repeated identifier is passed on again with its later value.
    for (int32_t i = 0; i < params->GetCount(); ++i) SetContextProp(params->GetOIDs(i), params->GetValues(i));
  }
}

void TElBuiltInCryptoContext::WrongKind(const char* message) const {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_WRONG_CONTEXT_KIND, message);
}

int32_t TElBuiltInCryptoContext::GetAlgorithmClass() { return FProvider->GetAlgorithmClass(FAlgorithm); }

int32_t TElBuiltInCryptoContext::GetKeySize() {
  // The size is in bits. A public-key context opened without a key reports 0, as do hash and MAC
  // contexts.
  if (FContextType == cctPKICrypto) return FKey != nullptr ? FKey->GetBits() : 0;
  return 0;
}

void TElBuiltInCryptoContext::SetKeySize(int32_t) { ReadOnlyProperty(); }
void TElBuiltInCryptoContext::SetBlockSize(int32_t) { ReadOnlyProperty(); }
void TElBuiltInCryptoContext::SetDigestSize(int32_t) { ReadOnlyProperty(); }
void TElBuiltInCryptoContext::SetMode(int32_t) { ReadOnlyProperty(); }

// WrongKind is declared noreturn, which is why this and the similar getters below need no return
// value.
int32_t TElBuiltInCryptoContext::GetBlockSize() { WrongKind("Not a symmetric cipher context"); }

int32_t TElBuiltInCryptoContext::GetDigestSize() {
  if (FContextType != cctHash) WrongKind("Not a hash context");
  return TElBuiltInHashFunction::GetDigestSizeBits(FAlgorithm);
}

int32_t TElBuiltInCryptoContext::GetMode() { WrongKind("Not a symmetric cipher context"); }
int32_t TElBuiltInCryptoContext::GetPadding() { WrongKind("Not a symmetric cipher context"); }
void TElBuiltInCryptoContext::SetPadding(int32_t) { WrongKind("Not a symmetric cipher context"); }

ByteArray TElBuiltInCryptoContext::GetContextProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (FContextType == cctPKICrypto) return FPKICrypto->GetProp(propID, defaultValue);
  // Hash contexts answer with the caller's default, even for a property that SetContextProp handed
  // to the hash function.
  return defaultValue;
}

void TElBuiltInCryptoContext::SetContextProp(const ByteArray& propID, const ByteArray& value) {
  if (FContextType == cctHash) {
    FHashFunction->SetHashFunctionProp(propID, value);
  } else if (FContextType == cctPKICrypto) {
    FPKICrypto->SetProp(propID, value);
  }
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoContext::Clone(TElRelativeDistinguishedName*) {
  if (FContextType != cctHash) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Cannot clone a context");
  }
  // The copy is made in two steps: the provider opens a fresh context with the same algorithm and
  // key material, then its new hash function is replaced by a clone of the running one, so both
  // can continue independently from the data hashed so far.
  std::unique_ptr<TElCustomCryptoContext> copy = FProvider->HashInit(FAlgorithm, FHashFunction->KeyMaterial());
  auto* builtIn = dynamic_cast<TElBuiltInCryptoContext*>(copy.get());
  if (builtIn == nullptr) {
    // The context came from the provider, so it is handed back through the provider before the
    // error is raised.
    FProvider->ReleaseCryptoContext(copy);
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  }
  builtIn->FHashFunction = FHashFunction->Clone();
  return copy;
}

int64_t TElBuiltInCryptoContext::EstimateOutputSize(int64_t inSize) {
  // The digest length does not depend on inSize. Bits are turned into bytes here: a 256-bit digest
  // gives 32.
  if (FContextType == cctHash) return TElBuiltInHashFunction::GetDigestSizeBits(FAlgorithm) / 8;
  if (FContextType == cctPKICrypto) {
    // The estimate depends on the operation, so one must have been chosen with SetOperation first.
    if (FOperation == ccoUndefined) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
    }
    return FPKICrypto->EstimateOutputSize(inSize, FOperation);
  }
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
}

}  // namespace selvaro
