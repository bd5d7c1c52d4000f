#include "security/pkcs11/SBPKCS11CryptoProv.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"
#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro {

using namespace pkcs11;

namespace {


[[noreturn]] void Raise(int32_t code, const std::string& message) { throw EElPKCS11CryptoProviderError(code, message); }

bool InGroup(int32_t algorithm, int32_t group) { return (algorithm & 0xFF00) == group; }

std::string HexUpper(const ByteArray& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

ByteArray StripLeadingZeros(const ByteArray& v) {
  auto it = std::find_if(v.begin(), v.end(), [](uint8_t c) { return c != 0; });
  return ByteArray(it, v.end());
}

// The token operation state of one signing.
class TElPKCS11CryptoContext : public TElCustomCryptoContext {
 public:
  TElPKCS11CryptoContext(TElPKCS11CryptoProvider* provider, int32_t algorithm, TElPKCS11CryptoKey* key)
      : TElCustomCryptoContext(provider), FAlgorithm(algorithm), FKey(key) {}
  ~TElPKCS11CryptoContext() override { ReleaseHash(); }

  int32_t GetAlgorithm() override { return FAlgorithm; }
  int32_t GetAlgorithmClass() override { return SB_ALGCLASS_PUBLICKEY; }
  int32_t GetKeySize() override { return FKey ? FKey->GetBits() : 0; }
  void SetKeySize(int32_t) override { Raise(SB_CRYPTOPROV_ERROR_READONLY_PROPERTY, "Cannot modify read-only property"); }
  int32_t GetBlockSize() override { Raise(88066, "Unsupported feature"); }
  void SetBlockSize(int32_t) override { Raise(88066, "Unsupported feature"); }
  int32_t GetDigestSize() override { Raise(88066, "Unsupported feature"); }
  void SetDigestSize(int32_t) override { Raise(88066, "Unsupported feature"); }
  int32_t GetMode() override { return 0; }
  void SetMode(int32_t) override { Raise(0, "Cannot modify read-only property"); }
  int32_t GetPadding() override { return 0; }
  void SetPadding(int32_t) override {}
  ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override {
    if (propID == SB_CTXPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
    if (propID == SB_CTXPROP_INPUT_IS_HASH) return GetBufferFromBool(FInputIsHash);
    if (propID == SB_CTXPROP_HASH_FUNC_OID) return FHashFuncOID;
    if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) return GetBufferFromBool(FUseAlgorithmPrefix);
    if (propID == SB_CTXPROP_ALGORITHM_SCHEME) return SB_ALGSCHEME_PKCS1;
    return defaultValue;
  }
  void SetContextProp(const ByteArray& propID, const ByteArray& value) override {
    if (propID == SB_CTXPROP_HASH_ALGORITHM) FHashAlgorithm = GetHashAlgorithmByOID(value);
    else if (propID == SB_CTXPROP_INPUT_IS_HASH) FInputIsHash = GetBoolFromBuffer(value);
    else if (propID == SB_CTXPROP_HASH_FUNC_OID) FHashFuncOID = value;
    else if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) FUseAlgorithmPrefix = GetBoolFromBuffer(value);
    else if (propID == SB_CTXPROP_ALGORITHM_SCHEME && value != SB_ALGSCHEME_PKCS1)
      Raise(88083, "Unsupported property value (" + HexUpper(value) + ")");
  }
  std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName* = nullptr) override {
    Raise(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Cannot clone a context");
  }
  int64_t EstimateOutputSize(int64_t) override { return GetKeySize() / 8 + 1; }

  void ApplyProps(TElRelativeDistinguishedName* params) {
    if (!params) return;
    if (auto v = GetBufferTypeParameter(params, SB_CTXPROP_HASH_ALGORITHM); !v.empty())
      FHashAlgorithm = GetHashAlgorithmByOID(v);
    FInputIsHash = GetBoolParameter(params, SB_CTXPROP_INPUT_IS_HASH, FInputIsHash);
    if (auto v = GetBufferTypeParameter(params, SB_CTXPROP_HASH_FUNC_OID); !v.empty()) FHashFuncOID = v;
    FUseAlgorithmPrefix = GetBoolParameter(params, SB_CTXPROP_USE_ALGORITHM_PREFIX, FUseAlgorithmPrefix);
    ByteArray scheme = GetBufferTypeParameter(params, SB_CTXPROP_ALGORITHM_SCHEME);
    if (!scheme.empty() && scheme != SB_ALGSCHEME_PKCS1)
      Raise(88083, "Unsupported property value (" + HexUpper(scheme) + ")");
  }

  // The host hashes input that is not a hash yet.
  void StartHostHash() {
    if (FInputIsHash) return;
    FHashProvider = DefaultCryptoProviderManager().GetSuitableProvider(SB_OPTYPE_HASH, FHashAlgorithm, 0, nullptr,
                                                                       nullptr);
    FHash = FHashProvider->HashInit(FHashAlgorithm, nullptr);
  }
  void ReleaseHash() {
    if (FHash && FHashProvider) FHashProvider->ReleaseCryptoContext(FHash);
  }

  ByteArray HashOID() const { return FHashFuncOID.empty() ? GetOIDByHashAlgorithm(FHashAlgorithm) : FHashFuncOID; }

  int32_t FAlgorithm;
  TElPKCS11CryptoKey* FKey;
  int32_t FHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  bool FInputIsHash = false;
  ByteArray FHashFuncOID;
  bool FUseAlgorithmPrefix = true;
  ByteArray FSpool, FSignSource;
  TElCustomCryptoProvider* FHashProvider = nullptr;
  std::unique_ptr<TElCustomCryptoContext> FHash;
};

TElPKCS11CryptoContext* OwnContext(TElPKCS11CryptoProvider* self, TElCustomCryptoContext* context) {
  auto* c = dynamic_cast<TElPKCS11CryptoContext*>(context);
  if (!c || c->CryptoProvider() != self) Raise(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  return c;
}

[[noreturn]] void FeatureNotAvailable() { Raise(88066, "Feature not available"); }
[[noreturn]] void UnsupportedOperation() { Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation"); }

}  // namespace

// --- Options ---

void TElPKCS11CryptoProviderOptions::Init() {
  TElCustomCryptoProviderOptions::Init();
  UseForPublicKeyOperations = true;
  UseForSymmetricKeyOperations = UseForHashingOperations = UseForNonPrivateOperations = false;
  ForceUseForIndirectHashingOperations = IgnoreReportedSupportedAlgorithms = AutoDetectStructAlignment = false;
  DefaultRSAPublicExponent = {0x01, 0x00, 0x01};
}

void TElPKCS11CryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  TElCustomCryptoProviderOptions::Assign(options);
  if (auto* o = dynamic_cast<const TElPKCS11CryptoProviderOptions*>(&options)) {
    UseForPublicKeyOperations = o->UseForPublicKeyOperations;
    UseForSymmetricKeyOperations = o->UseForSymmetricKeyOperations;
    UseForHashingOperations = o->UseForHashingOperations;
    UseForNonPrivateOperations = o->UseForNonPrivateOperations;
    ForceUseForIndirectHashingOperations = o->ForceUseForIndirectHashingOperations;
    IgnoreReportedSupportedAlgorithms = o->IgnoreReportedSupportedAlgorithms;
    DefaultRSAPublicExponent = o->DefaultRSAPublicExponent;
    AutoDetectStructAlignment = o->AutoDetectStructAlignment;
  }
}

// --- Provider ---

TElPKCS11CryptoProvider::~TElPKCS11CryptoProvider() { TElPKCS11CryptoProvider::Deinit(); }

TElPKCS11CryptoProvider* TElPKCS11CryptoProvider::DefaultInstance() {
  // Never destroyed: its module use would be released after the module's own globals are gone.
  static TElPKCS11CryptoProvider* instance = Create<TElPKCS11CryptoProvider>().release();
  return instance;
}

std::unique_ptr<TElCustomCryptoProviderOptions> TElPKCS11CryptoProvider::CreateOptions() {
  return std::make_unique<TElPKCS11CryptoProviderOptions>();
}

void TElPKCS11CryptoProvider::Deinit() {
  if (FModule) {
    TElPKCS11Module* m = FModule;
    FModule = nullptr;
    PKCS11ModuleList().UnloadModule(m);
  }
}

std::unique_ptr<TElCustomCryptoProvider> TElPKCS11CryptoProvider::Clone() {
  auto clone = Create<TElPKCS11CryptoProvider>(&Options());
  if (!FDLLPath.empty()) {
    clone->FDLLPath = FDLLPath;
    clone->ResetDriver();
  }
  clone->FSessionHandle = FSessionHandle;
  return clone;
}

void TElPKCS11CryptoProvider::ResetDriver() {
  Deinit();
  TPKCS11LoadOptions options;
  options.TrySingleThreadedMode = false;
  options.AutoRefreshSlotInfo = true;
  options.AutoDetectStructAlignment = PKCS11Options().AutoDetectStructAlignment;
  FModule = PKCS11ModuleList().LoadModule(FDLLPath, options);
}

TElPKCS11SessionInfo* TElPKCS11CryptoProvider::Session() const {
  TElPKCS11SessionInfo* s = FModule ? FModule->GetSessionByHandle(FSessionHandle) : nullptr;
  if (!s || FSessionHandle == 0) Raise(SB_PKCS11_ERROR_SESSION_NOT_FOUND, "PKCS#11 session not found");
  return s;
}

ByteArray TElPKCS11CryptoProvider::GetProviderProp(const ByteArray& propID, const ByteArray&) {
  if (propID == SB_PROVPROP_DLL_PATH) return ByteArray(FDLLPath.begin(), FDLLPath.end());
  if (propID == SB_PROVPROP_SESSION_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FSessionHandle));
  Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY, "Unsupported property (" + HexUpper(propID) + ")");
}

void TElPKCS11CryptoProvider::SetProviderProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_PROVPROP_DLL_PATH) {
    std::string path(value.begin(), value.end());
    // Paths are compared exactly: on this system letter case names another file.
    if (path != FDLLPath || !FModule) {
      FDLLPath = path;
      ResetDriver();
    }
    return;
  }
  if (propID == SB_PROVPROP_SESSION_HANDLE) {
    auto handle = static_cast<CK_ULONG_VALUE>(GetInt64PropFromBuffer(value));
    if (handle != FSessionHandle) {
      FSessionHandle = handle;
      if (FModule)
        if (TElPKCS11SessionInfo* s = FModule->GetSessionByHandle(handle))
          if (s->Slot()->SupportedPKCS11MechanismCount() == 0) s->Slot()->RefreshSupportedAlgorithms();
    }
    return;
  }
  Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY, "Unsupported property (" + HexUpper(propID) + ")");
}

bool TElPKCS11CryptoProvider::MechanismAvailable(TElPKCS11SlotInfo* slot, CK_ULONG_VALUE mechanism) const {
  for (int32_t i = 0; i < slot->SupportedPKCS11MechanismCount(); ++i)
    if (slot->GetSupportedPKCS11Mechanism(i) == mechanism) return true;
  return false;
}

bool TElPKCS11CryptoProvider::IsAlgorithmSupported(int32_t algorithm, int32_t mode) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const auto& o = PKCS11Options();
  if (InGroup(algorithm, 0x7000) && !o.UseForSymmetricKeyOperations) return false;
  if ((InGroup(algorithm, 0x7100) || InGroup(algorithm, 0x7300)) && !o.UseForHashingOperations) return false;
  if (InGroup(algorithm, 0x7400) && !o.UseForPublicKeyOperations) return false;
  if (o.IgnoreReportedSupportedAlgorithms) return true;
  TElPKCS11SlotInfo* slot = Session()->Slot();
  std::vector<const TElPKCS11AlgorithmInfo*> rows;
  PKCS11AlgorithmConverter().Find(algorithm, mode, rows);
  for (const auto* r : rows)
    if (MechanismAvailable(slot, r->Mechanism)) return true;
  return false;
}

bool TElPKCS11CryptoProvider::IsAlgorithmSupported(const ByteArray& algOID, const ByteArray&, int32_t mode) {
  return IsAlgorithmSupported(GetAlgorithmByOID(algOID), mode);
}

bool TElPKCS11CryptoProvider::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode,
                                                   TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) {
  const auto& o = PKCS11Options();
  if (InGroup(algorithm, 0x7000) && !o.UseForSymmetricKeyOperations) return false;
  if ((InGroup(algorithm, 0x7100) || InGroup(algorithm, 0x7300)) && !o.UseForHashingOperations) return false;
  if (InGroup(algorithm, 0x7400)) {
    if (!o.UseForPublicKeyOperations) return false;
    if ((operation == SB_OPTYPE_ENCRYPT || operation == SB_OPTYPE_VERIFY || operation == SB_OPTYPE_VERIFY_DETACHED) &&
        !o.UseForNonPrivateOperations)
      return false;
  }
  bool keyFits = key == nullptr || dynamic_cast<TElPKCS11CryptoKey*>(key) != nullptr;
  if (o.IgnoreReportedSupportedAlgorithms) return keyFits;
  TElPKCS11SlotInfo* slot = Session()->Slot();
  auto& table = PKCS11AlgorithmConverter();
  bool supported = false;
  if (operation == SB_OPTYPE_KEY_CREATE) {
    std::vector<const TElPKCS11AlgorithmInfo*> rows;
    table.Find(algorithm, mode, rows);
    supported = !rows.empty();
  } else {
    int32_t index = table.Find(algorithm, mode, operation, true);
    supported = index >= 0 && MechanismAvailable(slot, table.GetAlgorithmInfo(index).Mechanism);
  }
  if (!supported && operation == SB_OPTYPE_SIGN_DETACHED && params) {
    bool inputIsHash = GetBoolParameter(params, SB_CTXPROP_INPUT_IS_HASH, false);
    ByteArray hashOID = GetBufferTypeParameter(params, SB_CTXPROP_HASH_ALGORITHM);
    if (!inputIsHash && !hashOID.empty()) {
      int32_t index = table.FindSignatureAlgorithmInfo(algorithm, GetHashAlgorithmByOID(hashOID));
      supported = index >= 0 && MechanismAvailable(slot, table.GetAlgorithmInfo(index).Mechanism);
    }
  }
  return supported && keyFits;
}

bool TElPKCS11CryptoProvider::IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray&,
                                                   int32_t, TElCustomCryptoKey* key,
                                                   TElRelativeDistinguishedName* params) {
  return IsOperationSupported(operation, GetAlgorithmByOID(algOID), 0, key, params);
}

ByteArray TElPKCS11CryptoProvider::GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID) {
  if (IsAlgorithmSupported(algorithm, mode)) return {};
  return DefaultCryptoProviderManager().GetSuitableProvider(algorithm, mode)->GetAlgorithmProperty(algorithm, mode,
                                                                                                    propID);
}

ByteArray TElPKCS11CryptoProvider::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams,
                                                        int32_t mode, const ByteArray& propID) {
  return GetAlgorithmProperty(GetAlgorithmByOID(algOID), mode, propID);
  (void)algParams;
}

int32_t TElPKCS11CryptoProvider::GetAlgorithmClass(int32_t algorithm) {
  if (IsAlgorithmSupported(algorithm, 0)) return SB_ALGCLASS_PUBLICKEY;
  return DefaultCryptoProviderManager().GetSuitableProvider(algorithm, 0)->GetAlgorithmClass(algorithm);
}

int32_t TElPKCS11CryptoProvider::GetAlgorithmClass(const ByteArray& algOID, const ByteArray&) {
  return GetAlgorithmClass(GetAlgorithmByOID(algOID));
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CreateKey(int32_t algorithm, int32_t mode,
                                                                       TElRelativeDistinguishedName*) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsAlgorithmSupported(algorithm, mode))
    throw EElPKCS11CryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, algorithm,
                                       FormatErrorMessage("Unsupported algorithm (%d)", {algorithm}));
  return std::make_unique<TElPKCS11CryptoKey>(this, algorithm);
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CreateKey(const ByteArray& algOID, const ByteArray&,
                                                                       TElRelativeDistinguishedName* params) {
  int32_t algorithm = GetAlgorithmByOID(algOID);
  if (!IsAlgorithmSupported(algorithm, 0))
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm (" + ToUTF8(OIDToStr(algOID)) + ")");
  return CreateKey(algorithm, 0, params);
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CloneKey(TElCustomCryptoKey* key) {
  if (!key || !OwnsObject(key)) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  return key->Clone();
}

void TElPKCS11CryptoProvider::ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) {
  if (key && OwnsObject(key.get())) key.reset();
}

// Token keys stand for objects this program did not create; deleting them is not offered.
void TElPKCS11CryptoProvider::DeleteKey(std::unique_ptr<TElCustomCryptoKey>&) { FeatureNotAvailable(); }

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::DecryptKey(const void*, int32_t, const ByteArray&,
                                                                        const ByteArray&, TElCustomCryptoKey*,
                                                                        const ByteArray&, const ByteArray&,
                                                                        TElRelativeDistinguishedName*,
                                                                        const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}

std::unique_ptr<TElCustomCryptoObject> TElPKCS11CryptoProvider::CreateObject(TElRelativeDistinguishedName*) {
  FeatureNotAvailable();
}
std::unique_ptr<TElCustomCryptoObject> TElPKCS11CryptoProvider::CloneObject(TElCustomCryptoObject*) {
  Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
}
void TElPKCS11CryptoProvider::ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) {
  if (obj && OwnsObject(obj.get())) obj.reset();
}
void TElPKCS11CryptoProvider::DeleteObject(std::unique_ptr<TElCustomCryptoObject>&) { FeatureNotAvailable(); }

std::unique_ptr<TElCustomCryptoKeyContainer> TElPKCS11CryptoProvider::CreateKeyContainer(
    bool, const UString&, TSBKeyContainerAccessMode, TElRelativeDistinguishedName*) {
  FeatureNotAvailable();
}
std::unique_ptr<TElCustomCryptoKeyContainer> TElPKCS11CryptoProvider::OpenKeyContainer(
    const UString& id, TSBKeyContainerAccessMode accessMode, bool, TElRelativeDistinguishedName*) {
  if (!id.empty()) Raise(88114, "Key container not found");
  if (accessMode != kcamDefault && accessMode != kcamInstant)
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ACCESS_MODE, "Unsupported key container access mode");
  FeatureNotAvailable();
}
void TElPKCS11CryptoProvider::ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& c) {
  if (c && OwnsObject(c.get())) c.reset();
}
void TElPKCS11CryptoProvider::DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) {
  FeatureNotAvailable();
}
int32_t TElPKCS11CryptoProvider::ListKeyContainers(std::vector<UString>& idList, TElRelativeDistinguishedName*) {
  idList.push_back(u"");
  return 1;
}
int32_t TElPKCS11CryptoProvider::ListKeyContainers(std::vector<UString>& idList, int32_t startIndex, int32_t maxCount,
                                                   TElRelativeDistinguishedName*) {
  if (startIndex != 0 || maxCount <= 0) return 0;
  idList.push_back(u"");
  return 1;
}

// Only signing runs on the token here; the other operations are refused.
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::EncryptInit(int32_t, int32_t, TElCustomCryptoKey*,
                                                                             TElRelativeDistinguishedName*,
                                                                             const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::EncryptInit(const ByteArray&, const ByteArray&,
                                                                             int32_t, TElCustomCryptoKey*,
                                                                             TElRelativeDistinguishedName*,
                                                                             const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::DecryptInit(int32_t, int32_t, TElCustomCryptoKey*,
                                                                             TElRelativeDistinguishedName*,
                                                                             const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::DecryptInit(const ByteArray&, const ByteArray&,
                                                                             int32_t, TElCustomCryptoKey*,
                                                                             TElRelativeDistinguishedName*,
                                                                             const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::VerifyInit(int32_t, TElCustomCryptoKey*, const void*,
                                                                            int32_t, TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::VerifyInit(const ByteArray&, const ByteArray&,
                                                                            TElCustomCryptoKey*, const void*, int32_t,
                                                                            TElRelativeDistinguishedName*,
                                                                            const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::EncryptUpdate(TElCustomCryptoContext* c, const void*, int32_t, void*, int32_t&,
                                            TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::DecryptUpdate(TElCustomCryptoContext* c, const void*, int32_t, void*, int32_t&,
                                            TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::VerifyUpdate(TElCustomCryptoContext* c, const void*, int32_t, void*, int32_t&,
                                           TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::EncryptFinal(TElCustomCryptoContext* c, void*, int32_t&, TElRelativeDistinguishedName*,
                                           const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::DecryptFinal(TElCustomCryptoContext* c, void*, int32_t&, TElRelativeDistinguishedName*,
                                           const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
int32_t TElPKCS11CryptoProvider::VerifyFinal(TElCustomCryptoContext* c, void*, int32_t&, TElRelativeDistinguishedName*,
                                             const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::HashInit(int32_t, TElCustomCryptoKey*,
                                                                          TElRelativeDistinguishedName*,
                                                                          const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::HashInit(const ByteArray&, const ByteArray&,
                                                                          TElCustomCryptoKey*,
                                                                          TElRelativeDistinguishedName*,
                                                                          const TSBProgressFunc&, void*) {
  UnsupportedOperation();
}
ByteArray TElPKCS11CryptoProvider::HashFinal(TElCustomCryptoContext* c, TElRelativeDistinguishedName*,
                                             const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}
void TElPKCS11CryptoProvider::HashUpdate(TElCustomCryptoContext* c, const void*, int32_t,
                                         TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  OwnContext(this, c);
  UnsupportedOperation();
}

// --- Signing ---

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::SignInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                                          bool detached,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc&, void*) {
  if (!IsOperationSupported(SB_OPTYPE_SIGN_DETACHED, algorithm, 0, key, params)) UnsupportedOperation();
  if (!detached) FeatureNotAvailable();
  auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key);
  if (!tokenKey) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  if (algorithm != SB_ALGORITHM_PK_RSA)
    Raise(SB_CRYPTOPROV_ERROR_INVALID_ALGORITHM,
          FormatErrorMessage("Certificate algorithm (%d) does not support signing", {algorithm}));
  auto context = std::make_unique<TElPKCS11CryptoContext>(this, algorithm, tokenKey);
  context->ApplyProps(params);
  context->StartHostHash();
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElPKCS11CryptoProvider::SignInit(const ByteArray& algOID, const ByteArray&,
                                                                          TElCustomCryptoKey* key, bool detached,
                                                                          TElRelativeDistinguishedName* params,
                                                                          const TSBProgressFunc& f, void* d) {
  return SignInit(GetAlgorithmByOID(algOID), key, detached, params, f, d);
}

void TElPKCS11CryptoProvider::SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                         void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                         const TSBProgressFunc&, void*) {
  auto* c = OwnContext(this, context);
  if (!outBuffer) {
    outSize = 1;
    return;
  }
  const uint8_t* in = static_cast<const uint8_t*>(inBuffer);
  if (inSize > 0) {
    if (c->FInputIsHash)
      c->FSpool.insert(c->FSpool.end(), in, in + inSize);
    else
      c->FHashProvider->HashUpdate(c->FHash.get(), in, inSize);
  }
  outSize = 0;
}

ByteArray TElPKCS11CryptoProvider::AddAlgorithmPrefix(const ByteArray& hashOID, const ByteArray& hash) {
  ByteArray algId{0x06, static_cast<uint8_t>(hashOID.size())};
  algId.insert(algId.end(), hashOID.begin(), hashOID.end());
  algId.insert(algId.end(), {0x05, 0x00});
  ByteArray body{0x30, static_cast<uint8_t>(algId.size())};
  body.insert(body.end(), algId.begin(), algId.end());
  body.insert(body.end(), {0x04, static_cast<uint8_t>(hash.size())});
  body.insert(body.end(), hash.begin(), hash.end());
  ByteArray out{0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void TElPKCS11CryptoProvider::SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                        TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  auto* c = OwnContext(this, context);
  if (!FModule) Raise(SB_PKCS11_ERROR_DRIVER_NOT_FOUND, "Driver not found");
  if (c->FSignSource.empty()) {
    if (c->FInputIsHash) {
      c->FSignSource = c->FSpool;
    } else {
      c->FSignSource = c->FHashProvider->HashFinal(c->FHash.get());
      c->ReleaseHash();
    }
    if (c->FUseAlgorithmPrefix) c->FSignSource = AddAlgorithmPrefix(c->HashOID(), c->FSignSource);
  }
  const int32_t needed = c->FKey->GetBits() / 8 + 1;
  if (!buffer) {
    size = needed > 0 ? needed : 1;
    return;
  }
  if (size < needed) Raise(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer is too small");
  TElPKCS11Module* m = FModule;
  CK_ULONG_VALUE session = c->FKey->SessionHandle();
  SB_CK_MECHANISM mech(m->PlatformAlignment(), m->PlatformPointerSize(), m->PlatformLongIntSize());
  mech.mechanism = 0x1;  // CKM_RSA_PKCS
  PKCS11CheckError(fiC_SignInit, m->Fn<FnSignInit>(fiC_SignInit)(session, mech.GetPointer(), c->FKey->Handle()));
  CK_ULONG sigLen = static_cast<CK_ULONG>(needed);
  ByteArray sig(static_cast<size_t>(needed));
  PKCS11CheckError(fiC_Sign, m->Fn<FnSign>(fiC_Sign)(session, c->FSignSource.data(), c->FSignSource.size(), sig.data(),
                                                     &sigLen));
  if (sigLen == 0 || sigLen > sig.size()) Raise(88094, "Signing failed");
  std::memcpy(buffer, sig.data(), sigLen);
  size = static_cast<int32_t>(sigLen);
}

void TElPKCS11CryptoProvider::ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) {
  OwnContext(this, context.get());
  context.reset();
}

void TElPKCS11CryptoProvider::RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName*) {
  RandomSeed(baseData, baseDataSize);
}

void TElPKCS11CryptoProvider::RandomSeed(const void* data, int32_t dataSize) {
  using FnSeed = CK_RV (*)(CK_ULONG, const void*, CK_ULONG);
  TElPKCS11SessionInfo* s = Session();
  PKCS11CheckError(fiC_SeedRandom,
                   FModule->Fn<FnSeed>(fiC_SeedRandom)(s->Handle(), data, static_cast<CK_ULONG>(std::max(dataSize, 0))));
}

void TElPKCS11CryptoProvider::RandomGenerate(void* buffer, int32_t size) {
  using FnRandom = CK_RV (*)(CK_ULONG, void*, CK_ULONG);
  TElPKCS11SessionInfo* s = Session();
  PKCS11CheckError(fiC_GenerateRandom, FModule->Fn<FnRandom>(fiC_GenerateRandom)(
                                           s->Handle(), buffer, static_cast<CK_ULONG>(std::max(size, 0))));
}

int32_t TElPKCS11CryptoProvider::RandomGenerate(int32_t) { UnsupportedOperation(); }

// --- Key ---

TElPKCS11CryptoKey::TElPKCS11CryptoKey(TElPKCS11CryptoProvider* provider, int32_t algorithm)
    : TElCustomCryptoKey(provider), FSessionHandle(provider->SessionHandle()), FAlgorithm(algorithm) {}

TElPKCS11Module* TElPKCS11CryptoKey::GetModule() const {
  TElPKCS11Module* m = Provider() ? Provider()->Module() : nullptr;
  if (!m) Raise(SB_PKCS11_ERROR_MODULE_NOT_FOUND, "PKCS#11 module not found");
  return m;
}

CK_ULONG_VALUE TElPKCS11CryptoKey::ClassOf(CK_ULONG_VALUE handle) {
  if (!handle) return ~CK_ULONG_VALUE(0);
  return TElPKCS11Utils::GetULongAttribute(GetModule(), FSessionHandle, handle, CKA_CLASS, ~CK_ULONG_VALUE(0));
}

bool TElPKCS11CryptoKey::GetIsPublic() {
  if (FHandle) {
    CK_ULONG_VALUE c = ClassOf(FHandle);
    return c == CKO_PUBLIC_KEY || (FAlgorithm == SB_ALGORITHM_PK_RSA && c == CKO_PRIVATE_KEY);
  }
  if (FPubHandle) return ClassOf(FPubHandle) == CKO_PUBLIC_KEY;
  return FInMemoryPublicKey;
}

bool TElPKCS11CryptoKey::GetIsSecret() {
  if (!FHandle) return false;
  CK_ULONG_VALUE c = ClassOf(FHandle);
  return c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY;
}

int32_t TElPKCS11CryptoKey::GetBits() {
  if (FPublicKeyBlob.empty()) return 0;
  if (FAlgorithm != SB_ALGORITHM_PK_RSA) return 0;
  // The modulus' bit length, as openssl reports it: leading zero bits do not count.
  size_t i = 0;
  while (i < FRSAM.size() && FRSAM[i] == 0) ++i;
  if (i == FRSAM.size()) return 0;
  int32_t bits = static_cast<int32_t>(FRSAM.size() - i) * 8;
  for (uint8_t top = FRSAM[i]; !(top & 0x80); top <<= 1) --bits;
  return bits;
}

int32_t TElPKCS11CryptoKey::GetMode() { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::SetMode(int32_t) { FeatureNotAvailable(); }
ByteArray TElPKCS11CryptoKey::GetValue() { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::SetValue(const ByteArray&) { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::ChangeAlgorithm(int32_t) { FeatureNotAvailable(); }
void TElPKCS11CryptoKey::PrepareForEncryption(bool) { Raise(88066, "Unsupported feature"); }
void TElPKCS11CryptoKey::PrepareForSigning(bool) { Raise(88066, "Unsupported feature"); }
void TElPKCS11CryptoKey::Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  FeatureNotAvailable();
}
void TElPKCS11CryptoKey::ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) { FeatureNotAvailable(); }

UString TElPKCS11CryptoKey::GetKeyHandle() {
  return FHandle ? GetStringFromInt64(static_cast<int64_t>(FHandle)) : UString();
}

void TElPKCS11CryptoKey::Reset() {
  FHandle = FPubHandle = 0;
  FPublicKeyBlob.clear();
  FRSAM.clear();
  FRSAE.clear();
  FIV.clear();
  FInMemoryPublicKey = false;
  FKeyID.clear();
  FKeySubject.clear();
  FRawPublicKey = false;
}

void TElPKCS11CryptoKey::RefreshPublicKeyValues() {
  FRSAM.clear();
  FRSAE.clear();
  if (FAlgorithm != SB_ALGORITHM_PK_RSA || FPublicKeyBlob.empty()) return;
  int32_t mSize = 0, eSize = 0;
  ByteArray algID;
  DecodePublicKey(FPublicKeyBlob.data(), static_cast<int32_t>(FPublicKeyBlob.size()), nullptr, mSize, nullptr, eSize,
                  algID, FRawPublicKey);
  ByteArray m(static_cast<size_t>(std::max(mSize, 0))), e(static_cast<size_t>(std::max(eSize, 0)));
  if (mSize <= 0 || eSize <= 0 ||
      !DecodePublicKey(FPublicKeyBlob.data(), static_cast<int32_t>(FPublicKeyBlob.size()), m.data(), mSize, e.data(),
                       eSize, algID, FRawPublicKey))
    return;
  m.resize(static_cast<size_t>(mSize));
  e.resize(static_cast<size_t>(eSize));
  FRSAM = TrimParam(m);
  FRSAE = TrimParam(e);
}

void TElPKCS11CryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName*) {
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  FPublicKeyBlob.assign(b, b + std::max(size, 0));
  RefreshPublicKeyValues();
  FInMemoryPublicKey = true;
}

void TElPKCS11CryptoKey::RecalculatePublicKeyBlob() {
  if (FAlgorithm != SB_ALGORITHM_PK_RSA || FRSAM.empty()) return;
  ByteArray rsaOID = GetOIDByAlgorithm(SB_ALGORITHM_PK_RSA);
  int32_t size = 0;
  EncodePublicKey(FRSAM.data(), static_cast<int32_t>(FRSAM.size()), FRSAE.data(), static_cast<int32_t>(FRSAE.size()),
                  rsaOID, nullptr, size, FRawPublicKey);
  ByteArray blob(static_cast<size_t>(std::max(size, 0)));
  if (size <= 0 || !EncodePublicKey(FRSAM.data(), static_cast<int32_t>(FRSAM.size()), FRSAE.data(),
                                    static_cast<int32_t>(FRSAE.size()), rsaOID, blob.data(), size, FRawPublicKey))
    throw EElCryptoKeyError(88094, "Primitive operation failed");
  blob.resize(static_cast<size_t>(size));
  FPublicKeyBlob = std::move(blob);
}

// The public values of the token key. A modulus the private key object does not show is taken
// from the paired public key object, and failing that the public key already held (the
// certificate's) stays: an unreadable value must not shrink the key to a single zero byte.
void TElPKCS11CryptoKey::ReloadPublicKeyInfo() {
  FInMemoryPublicKey = false;
  if (FAlgorithm != SB_ALGORITHM_PK_RSA || !FSessionHandle) return;
  TElPKCS11Module* m = GetModule();
  auto read = [&](CK_ULONG_VALUE handle, CK_ULONG_VALUE attribute) {
    return handle ? StripLeadingZeros(TElPKCS11Utils::GetBufferTypeAttribute(m, FSessionHandle, handle, attribute, {}))
                  : ByteArray();
  };
  ByteArray modulus = read(FHandle, CKA_MODULUS), exponent = read(FHandle, CKA_PUBLIC_EXPONENT);
  if (modulus.empty() && FPubHandle) {
    modulus = read(FPubHandle, CKA_MODULUS);
    exponent = read(FPubHandle, CKA_PUBLIC_EXPONENT);
  }
  if (modulus.empty()) return;  // keep what the key already holds
  if (exponent.empty()) exponent = Provider()->PKCS11Options().DefaultRSAPublicExponent;
  FRSAM = TrimParam(modulus);
  FRSAE = TrimParam(exponent);
  RecalculatePublicKeyBlob();
}

void TElPKCS11CryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  RecalculatePublicKeyBlob();
  const int32_t needed = static_cast<int32_t>(FPublicKeyBlob.size());
  if (size == 0 || !buffer) {
    size = needed;
    return;
  }
  if (size < needed) Raise(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer is too small");
  std::memcpy(buffer, FPublicKeyBlob.data(), FPublicKeyBlob.size());
  size = needed;
}

void TElPKCS11CryptoKey::ExportSecret(void*, int32_t& size, TElRelativeDistinguishedName*) { size = 0; }

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoKey::Clone(TElRelativeDistinguishedName*) {
  auto k = std::make_unique<TElPKCS11CryptoKey>(Provider(), FAlgorithm);
  k->FPublicKeyBlob = FPublicKeyBlob;
  k->FRawPublicKey = FRawPublicKey;
  k->FIV = FIV;
  k->FRSAM = FRSAM;
  k->FRSAE = FRSAE;
  k->FKeyID = FKeyID;
  k->FKeySubject = FKeySubject;
  k->FInMemoryPublicKey = FInMemoryPublicKey;
  k->FHandle = FHandle;
  k->FPubHandle = FPubHandle;
  k->FSessionHandle = FSessionHandle;
  return k;
}

ByteArray TElPKCS11CryptoKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  auto lazy = [&](ByteArray& cache, CK_ULONG_VALUE attribute) {
    if (cache.empty() && FSessionHandle && (FHandle || FPubHandle))
      cache = TElPKCS11Utils::GetBufferTypeAttribute(GetModule(), FSessionHandle, FHandle ? FHandle : FPubHandle,
                                                     attribute, {});
    return cache;
  };
  if (propID == SB_KEYPROP_PKCS11_KEY_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FHandle));
  if (propID == SB_KEYPROP_PKCS11_SESSION_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FSessionHandle));
  if (propID == SB_KEYPROP_PKCS11_PUBKEY_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FPubHandle));
  if (propID == SB_KEYPROP_KEYFORMAT) return SB_KEYPROP_RSA_KEYFORMAT_PKCS1;
  if (propID == SB_KEYPROP_RSA_RAWKEY) return GetBufferFromBool(FRawPublicKey);
  if (propID == SB_KEYPROP_RSA_M) return FRSAM;
  if (propID == SB_KEYPROP_RSA_E) return FRSAE;
  if (propID == SB_KEYPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA1);
  if (propID == SB_KEYPROP_PKCS11_ID || propID == SB_KEYPROP_ID) return lazy(FKeyID, CKA_ID);
  if (propID == SB_KEYPROP_PKCS11_SUBJECT || propID == SB_KEYPROP_SUBJECT) return lazy(FKeySubject, CKA_SUBJECT);
  return defaultValue;
}

void TElPKCS11CryptoKey::SetKeyProp(const ByteArray& propID, const ByteArray& value) {
  auto handle = [&] { return static_cast<CK_ULONG_VALUE>(GetInt64PropFromBuffer(value)); };
  if (propID == SB_KEYPROP_PKCS11_KEY_HANDLE) {
    FHandle = handle();
    if (FSessionHandle && FHandle) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_PKCS11_SESSION_HANDLE) {
    FSessionHandle = handle();
    if (FSessionHandle && FHandle) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_PKCS11_PUBKEY_HANDLE) {
    FPubHandle = handle();
    if (FSessionHandle && (FHandle || FPubHandle)) ReloadPublicKeyInfo();
  } else if (propID == SB_KEYPROP_RSA_RAWKEY) {
    FRawPublicKey = GetBoolFromBuffer(value);
  } else if (propID == SB_KEYPROP_PKCS11_ID || propID == SB_KEYPROP_ID) {
    FKeyID = value;
  } else if (propID == SB_KEYPROP_PKCS11_SUBJECT || propID == SB_KEYPROP_SUBJECT) {
    FKeySubject = value;
  }
}

}  // namespace selvaro
