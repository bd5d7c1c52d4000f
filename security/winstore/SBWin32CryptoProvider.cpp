// The store-key provider: keys bound to certificate contexts, and detached RSA signing contexts
// that hand the finished hash to the store key.
#include "security/winstore/SBWin32CryptoProvider.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBSharedResource.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRandom.h"
#include "security/winstore/SBWinStoreKey.h"

namespace selvaro {

namespace {

constexpr int32_t kFeatureNotAvailable = 88066;
constexpr int32_t kSigningFailed = 88113;
constexpr int32_t kSignBufferSize = 16384;

[[noreturn]] void Raise(int32_t code, const std::string& message) { throw EElWin32CryptoProviderError(code, message); }
[[noreturn]] void Unsupported() { Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation"); }
[[noreturn]] void NotAvailable() { Raise(kFeatureNotAvailable, "Feature not available"); }


// A detached signature in progress: what is signed is collected until the final call.
class TElWin32CryptoContext : public TElCustomCryptoContext {
 public:
  TElWin32CryptoContext(TElCustomCryptoProvider* provider, TElWin32CryptoKey* key, TElRelativeDistinguishedName* params)
      : TElCustomCryptoContext(provider), FKey(key) {
    FUseAlgorithmPrefix = GetBoolParameter(params, SB_CTXPROP_USE_ALGORITHM_PREFIX, true);
    FInputIsHash = GetBoolParameter(params, SB_CTXPROP_INPUT_IS_HASH, false);
    ByteArray hashOid = GetBufferTypeParameter(params, SB_CTXPROP_HASH_ALGORITHM, {});
    FHashAlgorithm = hashOid.empty() ? GetHashAlgorithmByOID(SB_OID_SHA1) : GetHashAlgorithmByOID(hashOid);
  }

  int32_t GetAlgorithm() override { return SB_ALGORITHM_PK_RSA; }
  int32_t GetAlgorithmClass() override { return SB_ALGCLASS_PUBLICKEY; }
  int32_t GetKeySize() override { return FKey != nullptr ? FKey->GetBits() : 0; }
  void SetKeySize(int32_t) override { ReadOnly(); }
  int32_t GetBlockSize() override { return 0; }
  void SetBlockSize(int32_t) override { ReadOnly(); }
  int32_t GetDigestSize() override { NotAvailable(); }
  void SetDigestSize(int32_t) override { NotAvailable(); }
  int32_t GetMode() override { return 0; }
  void SetMode(int32_t) override { ReadOnly(); }
  int32_t GetPadding() override { return 0; }
  void SetPadding(int32_t) override {
    Raise(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Not a symmetric cipher context");
  }
  // use-algorithm-prefix answers what was set (not always True).
  ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override {
    if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) return GetBufferFromBool(FUseAlgorithmPrefix);
    if (propID == SB_CTXPROP_INPUT_IS_HASH) return GetBufferFromBool(FInputIsHash);
    if (propID == SB_CTXPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
    return defaultValue;
  }
  void SetContextProp(const ByteArray& propID, const ByteArray& value) override {
    if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) FUseAlgorithmPrefix = GetBoolFromBuffer(value, true);
    else if (propID == SB_CTXPROP_INPUT_IS_HASH) FInputIsHash = GetBoolFromBuffer(value, false);
    else if (propID == SB_CTXPROP_HASH_ALGORITHM) FHashAlgorithm = GetHashAlgorithmByOID(value);
  }
  std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName*) override {
    Raise(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Cannot clone a context");
  }
  int64_t EstimateOutputSize(int64_t) override { return 16640; }

  TElWin32CryptoKey* FKey;
  bool FUseAlgorithmPrefix = true;
  bool FInputIsHash = false;
  int32_t FHashAlgorithm = 0;
  ByteArray FSignSource;

 private:
  [[noreturn]] static void ReadOnly() {
    Raise(SB_CRYPTOPROV_ERROR_READONLY_PROPERTY, "Cannot modify read-only property");
  }
};

}  // namespace

// ---- options ----

void TElWin32CryptoProviderOptions::Init() {
  TElCustomCryptoProviderOptions::Init();
  FIPSMode = false;
  UseForPublicKeyOperations = true;
  UseForSymmetricKeyOperations = false;
  UseForHashingOperations = false;
  UseForNonPrivateOperations = false;
  TryAlternativeKeySpecOnFailure = true;
}

void TElWin32CryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  TElCustomCryptoProviderOptions::Assign(options);
  if (const auto* o = dynamic_cast<const TElWin32CryptoProviderOptions*>(&options)) {
    FIPSMode = o->FIPSMode;
    UseForPublicKeyOperations = o->UseForPublicKeyOperations;
    UseForSymmetricKeyOperations = o->UseForSymmetricKeyOperations;
    UseForHashingOperations = o->UseForHashingOperations;
    UseForNonPrivateOperations = o->UseForNonPrivateOperations;
    TryAlternativeKeySpecOnFailure = o->TryAlternativeKeySpecOnFailure;
  }
}

// ---- key ----

TElWin32CryptoKey::TElWin32CryptoKey(TElCustomCryptoProvider* provider) : TElCustomCryptoKey(provider) {}

TElWin32CryptoKey::~TElWin32CryptoKey() { Reset(); }

bool TElWin32CryptoKey::GetIsSecret() {
  winstore::TStoreKeyRecord record;
  return FCertContext != nullptr && winstore::ReadStoreKeyRecord(FCertContext, record);
}

int32_t TElWin32CryptoKey::GetMode() { NotAvailable(); }
void TElWin32CryptoKey::SetMode(int32_t) { NotAvailable(); }
void TElWin32CryptoKey::ChangeAlgorithm(int32_t) { NotAvailable(); }
void TElWin32CryptoKey::PrepareForEncryption(bool) { Raise(kFeatureNotAvailable, "Unsupported feature"); }
void TElWin32CryptoKey::PrepareForSigning(bool) { Raise(kFeatureNotAvailable, "Unsupported feature"); }
void TElWin32CryptoKey::Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) { NotAvailable(); }
void TElWin32CryptoKey::ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) { NotAvailable(); }
void TElWin32CryptoKey::Persistentiate(TElRelativeDistinguishedName*) { FDoPersistentiate = true; }

void TElWin32CryptoKey::Reset() {
  if (FCertContext != nullptr) CertFreeCertificateContext(FCertContext);
  FCertContext = nullptr;
  FPublicKeyBlob.clear();
  FRSAM.clear();
  FRSAE.clear();
  FValue.clear();
  FIV.clear();
  FUserContName.clear();
  FUserProvName.clear();
  FKeyExchangePIN.clear();
  FSignaturePIN.clear();
  FRawPublicKey = false;
  FDoPersistentiate = false;
  FAlgorithm = SB_ALGORITHM_UNKNOWN;
}

void TElWin32CryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName*) {
  int32_t mSize = 0, eSize = 0;
  ByteArray algID;
  DecodePublicKey(buffer, size, nullptr, mSize, nullptr, eSize, algID, FRawPublicKey);
  ByteArray m(static_cast<size_t>(std::max(mSize, 0))), e(static_cast<size_t>(std::max(eSize, 0)));
  if (mSize <= 0 || eSize <= 0 || !DecodePublicKey(buffer, size, m.data(), mSize, e.data(), eSize, algID, FRawPublicKey))
    Raise(88085, "Invalid key format");
  m.resize(static_cast<size_t>(mSize));
  e.resize(static_cast<size_t>(eSize));
  FPublicKeyBlob.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  FRSAM = TrimParam(m);
  FRSAE = TrimParam(e);
}

void TElWin32CryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  const int32_t needed = static_cast<int32_t>(FPublicKeyBlob.size());
  if (buffer == nullptr || size == 0) {
    size = needed;
    return;
  }
  if (size < needed) Raise(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  std::memcpy(buffer, FPublicKeyBlob.data(), FPublicKeyBlob.size());
  size = needed;
}

void TElWin32CryptoKey::ExportSecret(void*, int32_t& size, TElRelativeDistinguishedName*) { size = 0; }

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoKey::Clone(TElRelativeDistinguishedName*) {
  auto copy = std::make_unique<TElWin32CryptoKey>(FCryptoProvider);
  copy->FAlgorithm = FAlgorithm;
  copy->FPublicKeyBlob = FPublicKeyBlob;
  copy->FRawPublicKey = FRawPublicKey;
  copy->FRSAM = FRSAM;
  copy->FRSAE = FRSAE;
  copy->FValue = FValue;
  copy->FIV = FIV;
  copy->FUserContName = FUserContName;
  copy->FUserProvName = FUserProvName;
  copy->FKeyExchangePIN = FKeyExchangePIN;
  copy->FSignaturePIN = FSignaturePIN;
  copy->FDoPersistentiate = FDoPersistentiate;
  // Each key owns its own reference, so the clone signs after the original is gone.
  if (FCertContext != nullptr) copy->FCertContext = CertDuplicateCertificateContext(FCertContext);
  return copy;
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoKey::ClonePublic(TElRelativeDistinguishedName* params) {
  return Clone(params);
}

ByteArray TElWin32CryptoKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (propID == SB_KEYPROP_WIN32_CERTCONTEXT) return GetBufferFromPointer(FCertContext);
  if (propID == SB_KEYPROP_WIN32_CONTAINERNAME)
    return FUserContName.empty() ? defaultValue : StrToUTF8(FUserContName);
  if (propID == SB_KEYPROP_WIN32_PROVIDERNAME)
    return FUserProvName.empty() ? defaultValue : StrToUTF8(FUserProvName);
  if (propID == SB_KEYPROP_WIN32_KEYEXCHANGEPIN) return FKeyExchangePIN;
  if (propID == SB_KEYPROP_WIN32_SIGNATUREPIN) return FSignaturePIN;
  if (propID == SB_KEYPROP_RSA_RAWKEY) return GetBufferFromBool(FRawPublicKey);
  if (propID == SB_KEYPROP_RSA_M) return FRSAM;
  if (propID == SB_KEYPROP_RSA_E) return FRSAE;
  if (propID == SB_KEYPROP_KEYFORMAT) return {'p', 'k', 'c', 's', '#', '1'};
  return defaultValue;
}

void TElWin32CryptoKey::SetKeyProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_KEYPROP_WIN32_CERTCONTEXT) {
    // The setter hands over a reference; the one held before is released, not leaked.
    auto* context = static_cast<PCCERT_CONTEXT>(GetPointerFromBuffer(value));
    if (context == FCertContext) return;
    if (FCertContext != nullptr) CertFreeCertificateContext(FCertContext);
    FCertContext = context;
  } else if (propID == SB_KEYPROP_WIN32_CONTAINERNAME) {
    FUserContName = UTF8ToStr(value);
  } else if (propID == SB_KEYPROP_WIN32_PROVIDERNAME) {
    FUserProvName = UTF8ToStr(value);
  } else if (propID == SB_KEYPROP_WIN32_KEYEXCHANGEPIN) {
    FKeyExchangePIN = value;  // keys here carry no PIN; kept for the caller's reading only
  } else if (propID == SB_KEYPROP_WIN32_SIGNATUREPIN) {
    FSignaturePIN = value;
  } else if (propID == SB_KEYPROP_RSA_RAWKEY) {
    FRawPublicKey = GetBoolFromBuffer(value, false);
  }
}

ByteArray TElWin32CryptoKey::GetKeyAttribute(const ByteArray&, bool& isProtected, const ByteArray& defaultValue) {
  isProtected = false;
  return defaultValue;
}

void TElWin32CryptoKey::SetKeyAttribute(const ByteArray&, const ByteArray&, bool) {}

// ---- provider ----

TElWin32CryptoProvider::~TElWin32CryptoProvider() = default;

std::unique_ptr<TElCustomCryptoProviderOptions> TElWin32CryptoProvider::CreateOptions() {
  return std::make_unique<TElWin32CryptoProviderOptions>();
}

TElWin32CryptoProviderOptions& TElWin32CryptoProvider::Win32Options() const {
  return static_cast<TElWin32CryptoProviderOptions&>(Options());
}

TElCustomCryptoProvider* TElWin32CryptoProvider::GetDefaultInstance() { return Win32CryptoProvider(); }

bool TElWin32CryptoProvider::IsAlgorithmSupported(int32_t algorithm, int32_t) {
  return algorithm == SB_ALGORITHM_PK_RSA;
}
bool TElWin32CryptoProvider::IsAlgorithmSupported(const ByteArray& algOID, const ByteArray&, int32_t mode) {
  return IsAlgorithmSupported(GetAlgorithmByOID(algOID, true), mode);
}

bool TElWin32CryptoProvider::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t, TElCustomCryptoKey* key,
                                                  TElRelativeDistinguishedName* params) {
  if (algorithm != SB_ALGORITHM_PK_RSA || operation != SB_OPTYPE_SIGN_DETACHED) return false;
  // PSS and OAEP need the key material outside the store: never this provider again.
  ByteArray scheme = GetBufferTypeParameter(params, SB_CTXPROP_ALGORITHM_SCHEME, {});
  if (!scheme.empty() && scheme != SB_ALGSCHEME_PKCS1) return false;
  return key == nullptr || dynamic_cast<TElWin32CryptoKey*>(key) != nullptr;
}

bool TElWin32CryptoProvider::IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray&,
                                                  int32_t mode, TElCustomCryptoKey* key,
                                                  TElRelativeDistinguishedName* params) {
  return IsOperationSupported(operation, GetAlgorithmByOID(algOID, true), mode, key, params);
}

int32_t TElWin32CryptoProvider::GetAlgorithmClass(int32_t algorithm) {
  return algorithm == SB_ALGORITHM_PK_RSA ? SB_ALGCLASS_PUBLICKEY : SB_ALGCLASS_UNKNOWN;
}
int32_t TElWin32CryptoProvider::GetAlgorithmClass(const ByteArray& algOID, const ByteArray&) {
  return GetAlgorithmClass(GetAlgorithmByOID(algOID, true));
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CreateKey(int32_t algorithm, int32_t,
                                                                      TElRelativeDistinguishedName*) {
  if (algorithm != SB_ALGORITHM_PK_RSA)
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm (" + std::to_string(algorithm) + ")");
  auto key = std::make_unique<TElWin32CryptoKey>(this);
  key->SetAlgorithm(algorithm);
  return key;
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CreateKey(const ByteArray& algOID, const ByteArray&,
                                                                      TElRelativeDistinguishedName* params) {
  return CreateKey(GetAlgorithmByOID(algOID, true), 0, params);
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CloneKey(TElCustomCryptoKey* key) {
  auto* own = dynamic_cast<TElWin32CryptoKey*>(key);
  if (own == nullptr || own->CryptoProvider() != this)
    Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  return own->Clone();
}

void TElWin32CryptoProvider::ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) { key.reset(); }
void TElWin32CryptoProvider::DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) { key.reset(); }

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::DecryptKey(const void*, int32_t, const ByteArray&,
                                                                       const ByteArray&, TElCustomCryptoKey* key,
                                                                       const ByteArray&, const ByteArray&,
                                                                       TElRelativeDistinguishedName*,
                                                                       const TSBProgressFunc&, void*) {
  if (key == nullptr) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  Unsupported();
}

std::unique_ptr<TElCustomCryptoObject> TElWin32CryptoProvider::CreateObject(TElRelativeDistinguishedName*) { NotAvailable(); }
std::unique_ptr<TElCustomCryptoObject> TElWin32CryptoProvider::CloneObject(TElCustomCryptoObject*) { NotAvailable(); }
void TElWin32CryptoProvider::ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) { obj.reset(); }
void TElWin32CryptoProvider::DeleteObject(std::unique_ptr<TElCustomCryptoObject>& obj) { obj.reset(); }
std::unique_ptr<TElCustomCryptoKeyContainer> TElWin32CryptoProvider::CreateKeyContainer(bool, const UString&,
                                                                                        TSBKeyContainerAccessMode,
                                                                                        TElRelativeDistinguishedName*) {
  NotAvailable();
}
std::unique_ptr<TElCustomCryptoKeyContainer> TElWin32CryptoProvider::OpenKeyContainer(const UString&,
                                                                                      TSBKeyContainerAccessMode, bool,
                                                                                      TElRelativeDistinguishedName*) {
  NotAvailable();
}
void TElWin32CryptoProvider::ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& c) { c.reset(); }
void TElWin32CryptoProvider::DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) { NotAvailable(); }
int32_t TElWin32CryptoProvider::ListKeyContainers(std::vector<UString>&, TElRelativeDistinguishedName*) { NotAvailable(); }
int32_t TElWin32CryptoProvider::ListKeyContainers(std::vector<UString>&, int32_t, int32_t, TElRelativeDistinguishedName*) {
  NotAvailable();
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::EncryptInit(int32_t, int32_t, TElCustomCryptoKey*,
                                                                            TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::EncryptInit(const ByteArray&, const ByteArray&, int32_t,
                                                                            TElCustomCryptoKey*,
                                                                            TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::DecryptInit(int32_t, int32_t, TElCustomCryptoKey*,
                                                                            TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::DecryptInit(const ByteArray&, const ByteArray&, int32_t,
                                                                            TElCustomCryptoKey*,
                                                                            TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  Unsupported();
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::SignInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                         bool detached,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc&, void*) {
  if (!IsOperationSupported(SB_OPTYPE_SIGN_DETACHED, algorithm, 0, key, params) || key == nullptr) Unsupported();
  if (!detached) NotAvailable();
  return std::make_unique<TElWin32CryptoContext>(this, static_cast<TElWin32CryptoKey*>(key), params);
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::SignInit(const ByteArray& algOID, const ByteArray&,
                                                                         TElCustomCryptoKey* key, bool detached,
                                                                         TElRelativeDistinguishedName* params,
                                                                         const TSBProgressFunc& progressFunc,
                                                                         void* progressData) {
  return SignInit(GetAlgorithmByOID(algOID, true), key, detached, params, progressFunc, progressData);
}

std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::VerifyInit(int32_t, TElCustomCryptoKey*, const void*,
                                                                           int32_t, TElRelativeDistinguishedName*,
                                                                           const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::VerifyInit(const ByteArray&, const ByteArray&,
                                                                           TElCustomCryptoKey*, const void*, int32_t,
                                                                           TElRelativeDistinguishedName*,
                                                                           const TSBProgressFunc&, void*) {
  Unsupported();
}

namespace {
TElWin32CryptoContext* OwnContext(TElCustomCryptoProvider* provider, TElCustomCryptoContext* context) {
  auto* own = dynamic_cast<TElWin32CryptoContext*>(context);
  if (own == nullptr || own->CryptoProvider() != provider) Raise(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  return own;
}
}  // namespace

void TElWin32CryptoProvider::EncryptUpdate(TElCustomCryptoContext*, const void*, int32_t, void*, int32_t&,
                                           TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  Unsupported();
}
void TElWin32CryptoProvider::DecryptUpdate(TElCustomCryptoContext*, const void*, int32_t, void*, int32_t&,
                                           TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  Unsupported();
}

void TElWin32CryptoProvider::SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                        void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                        const TSBProgressFunc&, void*) {
  TElWin32CryptoContext* own = OwnContext(this, context);
  if (outBuffer == nullptr) {
    outSize = 1;
    return;
  }
  if (inSize > 0) {
    const auto* p = static_cast<const uint8_t*>(inBuffer);
    own->FSignSource.insert(own->FSignSource.end(), p, p + inSize);
  }
  outSize = 0;
}

void TElWin32CryptoProvider::VerifyUpdate(TElCustomCryptoContext*, const void*, int32_t, void*, int32_t&,
                                          TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  Unsupported();
}
void TElWin32CryptoProvider::EncryptFinal(TElCustomCryptoContext*, void*, int32_t&, TElRelativeDistinguishedName*,
                                          const TSBProgressFunc&, void*) {
  Unsupported();
}
void TElWin32CryptoProvider::DecryptFinal(TElCustomCryptoContext*, void*, int32_t&, TElRelativeDistinguishedName*,
                                          const TSBProgressFunc&, void*) {
  Unsupported();
}

void TElWin32CryptoProvider::SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                       TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElWin32CryptoContext* own = OwnContext(this, context);
  if (buffer == nullptr) {
    size = kSignBufferSize;
    return;
  }
  if (size < kSignBufferSize) Raise(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  ByteArray input = own->FSignSource;
  if (!own->FInputIsHash) {
    // The message is hashed by the provider the manager picks for hashing (never this one).
    TElCustomCryptoProviderManager* manager = CryptoProviderManager();
    TElCustomCryptoProvider* hasher =
        manager != nullptr ? manager->GetSuitableProvider(SB_OPTYPE_HASH, own->FHashAlgorithm, 0, nullptr, nullptr)
                           : DefaultCryptoProviderManager().GetSuitableProvider(SB_OPTYPE_HASH, own->FHashAlgorithm, 0,
                                                                                nullptr, nullptr);
    if (hasher == nullptr || hasher == this) Unsupported();
    input = hasher->Hash(own->FHashAlgorithm, nullptr, input.data(), static_cast<int32_t>(input.size()));
  }
  winstore::TStoreSignRequest request;
  request.CertContext = own->FKey->CertContext();
  request.HashAlgorithm = own->FHashAlgorithm;
  request.Input = input;
  request.UseAlgorithmPrefix = own->FUseAlgorithmPrefix;
  request.TryAlternativeKeySpecOnFailure = Win32Options().TryAlternativeKeySpecOnFailure;
  request.UserContName = own->FKey->UserContName();
  request.UserProvName = own->FKey->UserProvName();
  winstore::TStoreSignResult result = winstore::SignWithStoreKey(request);
  if (!result.Success)
    throw EElWin32CryptoProviderError(kSigningFailed, result.ErrorCode, "Signing failed: " + result.Error);
  std::memcpy(buffer, result.Signature.data(), result.Signature.size());
  size = static_cast<int32_t>(result.Signature.size());
}

int32_t TElWin32CryptoProvider::VerifyFinal(TElCustomCryptoContext*, void*, int32_t&, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::HashInit(int32_t, TElCustomCryptoKey*,
                                                                         TElRelativeDistinguishedName*,
                                                                         const TSBProgressFunc&, void*) {
  Unsupported();
}
std::unique_ptr<TElCustomCryptoContext> TElWin32CryptoProvider::HashInit(const ByteArray&, const ByteArray&,
                                                                         TElCustomCryptoKey*,
                                                                         TElRelativeDistinguishedName*,
                                                                         const TSBProgressFunc&, void*) {
  Unsupported();
}
ByteArray TElWin32CryptoProvider::HashFinal(TElCustomCryptoContext*, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  Unsupported();
}
void TElWin32CryptoProvider::HashUpdate(TElCustomCryptoContext*, const void*, int32_t, TElRelativeDistinguishedName*,
                                        const TSBProgressFunc&, void*) {
  Unsupported();
}

void TElWin32CryptoProvider::ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) {
  OwnContext(this, context.get());
  context.reset();
}

void TElWin32CryptoProvider::RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName*) {
  RandomSeed(baseData, baseDataSize);
}
void TElWin32CryptoProvider::RandomSeed(const void* data, int32_t dataSize) {
  if (data != nullptr && dataSize > 0) SBRndSeed(data, dataSize);
}
void TElWin32CryptoProvider::RandomGenerate(void* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) SBRndGenerate(buffer, static_cast<uint32_t>(size));
}
int32_t TElWin32CryptoProvider::RandomGenerate(int32_t maxValue) {
  if (maxValue <= 0) return 0;
  uint32_t v = 0;
  SBRndGenerate(&v, sizeof v);
  return static_cast<int32_t>(v % static_cast<uint32_t>(maxValue));
}

// ---- the process-wide instance ----

TElWin32CryptoProvider* Win32CryptoProvider() {
  static std::atomic<TElWin32CryptoProvider*> slot{nullptr};
  return &GetOrCreateGlobalObject(slot, [] { return TElCustomCryptoProvider::Create<TElWin32CryptoProvider>(); });
}

void InstallWin32CryptoProvider() {
  TElWin32CryptoProviderHook hook;
  hook.Instance = [] { return static_cast<TElCustomCryptoProvider*>(Win32CryptoProvider()); };
  hook.IsInstance = [](const TElCustomCryptoProvider* p) { return dynamic_cast<const TElWin32CryptoProvider*>(p) != nullptr; };
  hook.ApplyEngineType = [](TElCustomCryptoProvider* p, TSBCryptoEngineType type) {
    auto& o = static_cast<TElWin32CryptoProvider*>(p)->Win32Options();
    bool fips = type == cetFIPS;
    o.FIPSMode = fips;
    o.UseForPublicKeyOperations = true;
    o.UseForSymmetricKeyOperations = fips;
    o.UseForHashingOperations = fips;
    o.UseForNonPrivateOperations = fips;
  };
  hook.FIPSMode = [](const TElCustomCryptoProvider* p) {
    return static_cast<const TElWin32CryptoProvider*>(p)->Win32Options().FIPSMode;
  };
  SetWin32CryptoProviderHook(std::move(hook));
}

}  // namespace selvaro
