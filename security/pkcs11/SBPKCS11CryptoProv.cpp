/*
 * Puts a PKCS#11 module behind the library's general crypto provider interface. Support queries
 * pass through the option switches first, then match the algorithm table against the mechanisms
 * the slot reports. Setting the path loads the module, and the session is then looked up in it by
 * its handle. Token calls run inside a TTokenLock, which counts a use, holds the session's object
 * numbering, acquires the session and takes the token lock, in that order. Closing relies on the
 * use count: MarkClosed turns new uses away and waits for those of other threads before Deinit
 * gives the module back. Keys belong to their callers, and the provider lists them by plain
 * pointer.
 */
#include "security/pkcs11/SBPKCS11CryptoProv.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11Secrets.h"
#include "security/pkcs11/internal/PKCS11ProviderErrors.h"

namespace selvaro {

using namespace pkcs11;

namespace {

// The mask keeps the second-lowest byte, which names the group: 0x7105 & 0xFF00 is 0x7100, so
// 0x7105 is in group 0x7100 and not in 0x7000.
bool InGroup(int32_t algorithm, int32_t group) { return (algorithm & 0xFF00) == group; }

}  // namespace

// --- Options ---

TElPKCS11CryptoProviderOptions::~TElPKCS11CryptoProviderOptions() { WipeText(OperationPIN); }

// The constructor calls this too, so the values here must agree with the member initialisers in
// the class.
void TElPKCS11CryptoProviderOptions::Init() {
  TElCustomCryptoProviderOptions::Init();
  UseForPublicKeyOperations = true;
  UseForSymmetricKeyOperations = UseForHashingOperations = UseForNonPrivateOperations = false;
  ForceUseForIndirectHashingOperations = IgnoreReportedSupportedAlgorithms = AutoDetectStructAlignment = false;
  DelayedPublicKeyImport = ThreadSafe = NormalizeSourceLength = true;
  WipeText(OperationPIN);
  // Read as one number, the three bytes are 0x010001, that is 65537.
  DefaultRSAPublicExponent = {0x01, 0x00, 0x01};
  CreatePublicKeyObjects = SmartKeyImport = true;
}

// Options of another class change only the base part: the cast gives null and the PKCS#11 settings
// stay as they were.
void TElPKCS11CryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  TElCustomCryptoProviderOptions::Assign(options);
  if (auto* o = dynamic_cast<const TElPKCS11CryptoProviderOptions*>(&options)) {
    // Without this check, assigning an object to itself would wipe the PIN below and then copy the
    // wiped value.
    if (o == this) return;
    UseForPublicKeyOperations = o->UseForPublicKeyOperations;
    UseForSymmetricKeyOperations = o->UseForSymmetricKeyOperations;
    UseForHashingOperations = o->UseForHashingOperations;
    UseForNonPrivateOperations = o->UseForNonPrivateOperations;
    ForceUseForIndirectHashingOperations = o->ForceUseForIndirectHashingOperations;
    DelayedPublicKeyImport = o->DelayedPublicKeyImport;
    ThreadSafe = o->ThreadSafe;
    IgnoreReportedSupportedAlgorithms = o->IgnoreReportedSupportedAlgorithms;
    NormalizeSourceLength = o->NormalizeSourceLength;
    // The old PIN is wiped first because the assignment may give the string new storage and leave
    // the old characters behind in freed memory.
    WipeText(OperationPIN);
    OperationPIN = o->OperationPIN;
    DefaultRSAPublicExponent = o->DefaultRSAPublicExponent;
    AutoDetectStructAlignment = o->AutoDetectStructAlignment;
    CreatePublicKeyObjects = o->CreatePublicKeyObjects;
    SmartKeyImport = o->SmartKeyImport;
  }
}

// --- Life cycle ---

TElPKCS11CryptoProvider::~TElPKCS11CryptoProvider() { TElPKCS11CryptoProvider::Deinit(); }

// A function-local static is initialised once even when several threads make the first call
// together; the others wait for it. release() gives up ownership, so no destructor runs at exit.
TElPKCS11CryptoProvider* TElPKCS11CryptoProvider::DefaultInstance() {
  // Never destroyed: its module use would be released after the module's own globals are gone.
  static TElPKCS11CryptoProvider* instance = Create<TElPKCS11CryptoProvider>().release();
  return instance;
}

void TElPKCS11CryptoProvider::SetAsDefault() { DoSetAsDefault(CryptoProviderClassOf<TElPKCS11CryptoProvider>()); }

// PKCS11Options() casts the stored options without checking their class, so what is made here must
// be TElPKCS11CryptoProviderOptions or a class derived from it.
std::unique_ptr<TElCustomCryptoProviderOptions> TElPKCS11CryptoProvider::CreateOptions() {
  return std::make_unique<TElPKCS11CryptoProviderOptions>();
}

// Drops the module pointer without unloading anything, so a provider that holds a module has to go
// through Deinit first. The path is left as it is.
void TElPKCS11CryptoProvider::Init() {
  FModule = nullptr;
  FSessionHandle = 0;
  FClosed = false;
}

// The order matters. MarkClosed first waits until no other thread is inside a use, then the lists
// are let go, and only then is the module released, since a running operation could still call
// into it. The last line repeats what MarkClosed has already set.
void TElPKCS11CryptoProvider::Deinit() {
  MarkClosed();
  ClearKeys();
  ClearContexts();
  ReleaseModule();
  FClosed = true;
}

// Does nothing without a module, so it may run more than once. Operation sessions are closed while
// the module is still loaded, because closing them needs its functions. FModule is cleared before
// the unload so that the member never points to a module that has gone.
void TElPKCS11CryptoProvider::ReleaseModule() {
  if (!FModule) return;
  FOperationSessions->CloseAll(FModule);
  TElPKCS11Module* m = FModule;
  FModule = nullptr;
  PKCS11ModuleList().UnloadModule(m);
}

// The copy loads the module for itself, so that each provider's UnloadModule answers a LoadModule
// of its own. With an empty path it gets no module.
std::unique_ptr<TElCustomCryptoProvider> TElPKCS11CryptoProvider::Clone() {
  auto clone = Create<TElPKCS11CryptoProvider>(&Options());
  if (!FDLLPath.empty()) {
    clone->FDLLPath = FDLLPath;
    clone->ResetDriver();
  }
  // Stored directly and not through SetProviderProp, so the slot's mechanism list is not refreshed
  // here. The adopting session is not copied: the clone finds its session by this handle.
  clone->FSessionHandle = FSessionHandle.load();
  return clone;
}

// The old module goes before the new one is loaded. If LoadModule raises, FModule stays null and
// RequireModule reports the missing module.
void TElPKCS11CryptoProvider::ResetDriver() {
  ReleaseModule();
  TPKCS11LoadOptions options;
  options.TrySingleThreadedMode = false;
  options.AutoRefreshSlotInfo = true;
  options.AutoDetectStructAlignment = PKCS11Options().AutoDetectStructAlignment;
  FModule = PKCS11ModuleList().LoadModule(FDLLPath, options);
}

TElPKCS11Module* TElPKCS11CryptoProvider::RequireModule() const {
  // Asked before the module because Deinit also clears FModule; the other way round, a closed
  // provider would report a missing module.
  if (FClosed) SessionClosed();
  if (!FModule) Raise(SB_PKCS11_ERROR_MODULE_NOT_FOUND, "PKCS#11 module not found");
  return FModule;
}

TElPKCS11SessionInfo* TElPKCS11CryptoProvider::Session() const {
  if (FClosed) SessionClosed();
  // Looked up again on each call, so a session the module no longer knows is reported and not used
  // through an old pointer. Handle 0 counts as no session.
  TElPKCS11SessionInfo* s = FModule && FSessionHandle ? FModule->GetSessionByHandle(FSessionHandle) : nullptr;
  if (!s) Raise(SB_PKCS11_ERROR_SESSION_NOT_FOUND, "PKCS#11 session not found");
  return s;
}

void TElPKCS11CryptoProvider::CheckDriverAvailability() const {
  if (FClosed) SessionClosed();
  if (!FModule) Raise(SB_PKCS11_ERROR_DRIVER_NOT_FOUND, "Driver not found");
}

// --- Properties ---

ByteArray TElPKCS11CryptoProvider::GetProviderProp(const ByteArray& propID, const ByteArray&) {
  if (propID == SB_PROVPROP_DLL_PATH) return ByteArray(FDLLPath.begin(), FDLLPath.end());
  if (propID == SB_PROVPROP_SESSION_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FSessionHandle.load()));
  // The caller's default value is not used: an unknown identifier raises.
  Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY, "Unsupported property (" + HexUpper(propID) + ")");
}

void TElPKCS11CryptoProvider::SetProviderProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_PROVPROP_DLL_PATH) {
    std::string path(value.begin(), value.end());
    // Paths are compared exactly: on this system letter case names another file.
    if (path != FDLLPath || !FModule) {
      // The path is stored before loading. After a failed load the same path can be set again,
      // because the test above also passes when there is no module.
      FDLLPath = path;
      ResetDriver();
    }
    return;
  }
  if (propID == SB_PROVPROP_SESSION_HANDLE) {
    auto handle = static_cast<CK_ULONG_VALUE>(GetInt64PropFromBuffer(value));
    if (handle != FSessionHandle) {
      FSessionHandle = handle;
      // A slot whose mechanism list is still empty would make the support queries answer no, so
      // the list is filled when the handle arrives. This needs the module, so set the path before
      // the handle; without a module the handle is only stored.
      if (FModule)
        if (TElPKCS11SessionInfo* s = FModule->GetSessionByHandle(handle))
          if (s->Slot()->SupportedPKCS11MechanismCount() == 0) s->Slot()->RefreshSupportedAlgorithms();
    }
    return;
  }
  Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY, "Unsupported property (" + HexUpper(propID) + ")");
}

// --- Support queries ---

bool TElPKCS11CryptoProvider::MechanismAvailable(TElPKCS11SlotInfo* slot, CK_ULONG_VALUE mechanism) const {
  // An empty list gives false for any mechanism, which is why SetProviderProp refreshes it.
  for (int32_t i = 0; i < slot->SupportedPKCS11MechanismCount(); ++i)
    if (slot->GetSupportedPKCS11Mechanism(i) == mechanism) return true;
  return false;
}

// The switches are asked before the token. With the default options 0x7105 falls in group 0x7100,
// hashing is off, and the answer is false without a session being needed. Past the switches, one
// table row whose mechanism the slot reports is enough.
bool TElPKCS11CryptoProvider::IsAlgorithmSupported(int32_t algorithm, int32_t mode) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const auto& o = PKCS11Options();
  if (InGroup(algorithm, 0x7000) && !o.UseForSymmetricKeyOperations) return false;
  if ((InGroup(algorithm, 0x7100) || InGroup(algorithm, 0x7300)) && !o.UseForHashingOperations) return false;
  if (InGroup(algorithm, 0x7400) && !o.UseForPublicKeyOperations) return false;
  // Returns before the session is looked up, so with this option the answer is the same with no
  // session or a closed provider.
  if (o.IgnoreReportedSupportedAlgorithms) return true;
  // Held until the return so that a close on another thread cannot free the slot while its list is
  // read. Raises when the provider is already closed.
  TUse use(this);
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

// Goes further than IsAlgorithmSupported by asking for a mechanism that serves this very
// operation, and by refusing a key of another class.
bool TElPKCS11CryptoProvider::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode,
                                                   TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) {
  const auto& o = PKCS11Options();
  if (InGroup(algorithm, 0x7000) && !o.UseForSymmetricKeyOperations) return false;
  if ((InGroup(algorithm, 0x7100) || InGroup(algorithm, 0x7300)) && !o.UseForHashingOperations) return false;
  if (InGroup(algorithm, 0x7400)) {
    if (!o.UseForPublicKeyOperations) return false;
    // These operations need only the public half of a key. With the default options they are
    // refused here, while signing and decryption go on to the mechanism check.
    if ((operation == SB_OPTYPE_ENCRYPT || operation == SB_OPTYPE_VERIFY || operation == SB_OPTYPE_VERIFY_DETACHED) &&
        !o.UseForNonPrivateOperations)
      return false;
  }
  // No key counts as fitting, so a caller can ask before it has one.
  bool keyFits = key == nullptr || dynamic_cast<TElPKCS11CryptoKey*>(key) != nullptr;
  if (o.IgnoreReportedSupportedAlgorithms) return keyFits;
  TUse use(this);
  TElPKCS11SlotInfo* slot = Session()->Slot();
  auto& table = PKCS11AlgorithmConverter();
  bool supported = false;
  // For key creation any table row for the algorithm and mode will do; the slot's mechanisms are
  // not consulted.
  if (operation == SB_OPTYPE_KEY_CREATE) {
    std::vector<const TElPKCS11AlgorithmInfo*> rows;
    table.Find(algorithm, mode, rows);
    supported = !rows.empty();
  } else {
    // A negative index means that the table has no row for this operation, and must be ruled out
    // before GetAlgorithmInfo.
    int32_t index = table.Find(algorithm, mode, operation, true);
    supported = index >= 0 && MechanismAvailable(slot, table.GetAlgorithmInfo(index).Mechanism);
  }
  // Second chance for detached signing: a slot without the plain mechanism may have one that
  // hashes and signs in one step. It serves only when the caller names the hash and the input is
  // not hashed yet, since the token would otherwise hash a hash.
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
  return ReturnCryptoProviderManager().GetSuitableProvider(algorithm, mode)->GetAlgorithmProperty(algorithm, mode,
                                                                                                   propID);
}

ByteArray TElPKCS11CryptoProvider::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray&, int32_t mode,
                                                        const ByteArray& propID) {
  return GetAlgorithmProperty(GetAlgorithmByOID(algOID), mode, propID);
}

int32_t TElPKCS11CryptoProvider::GetAlgorithmClass(int32_t algorithm) {
  if (IsAlgorithmSupported(algorithm, 0)) return SB_ALGCLASS_PUBLICKEY;
  return ReturnCryptoProviderManager().GetSuitableProvider(algorithm, 0)->GetAlgorithmClass(algorithm);
}

int32_t TElPKCS11CryptoProvider::GetAlgorithmClass(const ByteArray& algOID, const ByteArray&) {
  return GetAlgorithmClass(GetAlgorithmByOID(algOID));
}

// --- Keys ---

void TElPKCS11CryptoProvider::ListKey(TElCustomCryptoKey* key) {
  // The list holds plain pointers and owns nothing. A key must be taken out by ForgetKey before it
  // is freed, or ClearKeys would reach a dead object. A key already listed is not added or tracked
  // twice.
  if (!Options().StoreKeys() || !key) return;
  TElWriteLock lock(FLock);
  if (std::find(FKeys.begin(), FKeys.end(), key) != FKeys.end()) return;
  FKeys.push_back(key);
  TrackKey(key);
}

void TElPKCS11CryptoProvider::ForgetKey(TElCustomCryptoKey* key) {
  TElWriteLock lock(FLock);
  // A key that is not listed, as when StoreKeys is off, leaves the list unchanged.
  FKeys.erase(std::remove(FKeys.begin(), FKeys.end(), key), FKeys.end());
}

void TElPKCS11CryptoProvider::ClearKeys() {
  // Keys belong to whoever holds them (they are unique_ptrs): the provider only lets go of them.
  TElWriteLock lock(FLock);
  for (TElCustomCryptoKey* key : FKeys) UntrackKey(key);
  FKeys.clear();
}

int32_t TElPKCS11CryptoProvider::KeyCount() {
  TElReadLock lock(FLock);
  return static_cast<int32_t>(FKeys.size());
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CreateKey(int32_t algorithm, int32_t mode,
                                                                       TElRelativeDistinguishedName*) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  if (!IsAlgorithmSupported(algorithm, mode)) UnsupportedAlgorithm(algorithm);
  auto key = std::make_unique<TElPKCS11CryptoKey>(this, algorithm);
  // Only a plain pointer is listed; ownership goes to the caller with the return.
  ListKey(key.get());
  return key;
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CreateKey(const ByteArray& algOID, const ByteArray&,
                                                                       TElRelativeDistinguishedName* params) {
  int32_t algorithm = GetAlgorithmByOID(algOID);
  // Checked here as well as in the call below so that the error can show the identifier the caller
  // gave, not the number it was turned into.
  if (!IsAlgorithmSupported(algorithm, 0))
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm (" + ToUTF8(OIDToStr(algOID)) + ")");
  return CreateKey(algorithm, 0, params);
}

std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::CloneKey(TElCustomCryptoKey* key) {
  // A key of another provider is refused, so the copy listed here comes from a key this provider
  // owns.
  if (!key || !OwnsObject(key)) Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  std::unique_ptr<TElCustomCryptoKey> copy = key->Clone();
  ListKey(copy.get());
  return copy;
}

void TElPKCS11CryptoProvider::ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) {
  // An empty pointer or another provider's key is left as it is, still in the caller's hands.
  if (!key || !OwnsObject(key.get())) return;
  // The key may hold the last reference to this provider: nothing here is touched after it goes.
  auto self = weak_from_this().lock();
  // Taken off the lists before it is freed, so that no other thread finds the pointer through
  // them.
  ForgetKey(key.get());
  UntrackKey(key.get());
  if (auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key.get())) tokenKey->DropObject();
  key.reset();
}

void TElPKCS11CryptoProvider::DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) {
  if (!key || !OwnsObject(key.get())) return;
  auto self = weak_from_this().lock();
  // The token object is destroyed first: if that raises, the key is still listed and still held by
  // the caller.
  if (auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key.get())) tokenKey->DestroyObject();
  ForgetKey(key.get());
  UntrackKey(key.get());
  key.reset();
}

// Here key does the decrypting, by keyAlgOID, while encKeyAlgOID describes the key that comes out.
// The plain value passes through host memory on its way into the new key.
std::unique_ptr<TElCustomCryptoKey> TElPKCS11CryptoProvider::DecryptKey(
    const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID, const ByteArray& encKeyAlgParams,
    TElCustomCryptoKey* key, const ByteArray& keyAlgOID, const ByteArray& keyAlgParams,
    TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // A null key ends here too, since the cast of null gives null.
  if (!dynamic_cast<TElPKCS11CryptoKey*>(key)) Raise(SB_PKCS11_ERROR_UNSUPPORTED_KEY_FORMAT, "Unsupported key material");
  int32_t size = 0;
  // The first call has no output buffer and only asks for the size; the second fills the buffer.
  Decrypt(keyAlgOID, keyAlgParams, 0, key, encKey, encKeySize, nullptr, size, params);
  ByteArray value(static_cast<size_t>(std::max(size, 0)));
  Decrypt(keyAlgOID, keyAlgParams, 0, key, encKey, encKeySize, value.data(), size, params);
  // The second call may report fewer bytes than the first: with 256 and then 32, the value is cut
  // to the 32 bytes written. The max keeps a negative size from turning into a huge unsigned one.
  value.resize(static_cast<size_t>(std::max(size, 0)));
  // The manager chooses the provider for the new key, so the result may belong to a provider other
  // than this one.
  TElCustomCryptoProvider* target = ReturnCryptoProviderManager().GetSuitableProvider(encKeyAlgOID, encKeyAlgParams, 0);
  std::unique_ptr<TElCustomCryptoKey> result = target->CreateKey(encKeyAlgOID, encKeyAlgParams, params);
  result->SetValue(value);
  ReleaseArray(value, true);
  return result;
}

// --- Objects and key containers: not offered ---

std::unique_ptr<TElCustomCryptoObject> TElPKCS11CryptoProvider::CreateObject(TElRelativeDistinguishedName*) {
  FeatureNotAvailable();
}
std::unique_ptr<TElCustomCryptoObject> TElPKCS11CryptoProvider::CloneObject(TElCustomCryptoObject*) {
  // The provider makes no objects, so every object is another provider's.
  Raise(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
}
// CreateObject always raises, so there is nothing of this provider's to free; a pointer passed in
// is left untouched.
void TElPKCS11CryptoProvider::ReleaseObject(std::unique_ptr<TElCustomCryptoObject>&) {}
void TElPKCS11CryptoProvider::DeleteObject(std::unique_ptr<TElCustomCryptoObject>&) {}

std::unique_ptr<TElCustomCryptoKeyContainer> TElPKCS11CryptoProvider::CreateKeyContainer(
    bool, const UString&, TSBKeyContainerAccessMode, TElRelativeDistinguishedName*) {
  FeatureNotAvailable();
}
std::unique_ptr<TElCustomCryptoKeyContainer> TElPKCS11CryptoProvider::OpenKeyContainer(
    const UString& id, TSBKeyContainerAccessMode accessMode, bool, TElRelativeDistinguishedName*) {
  // No path returns a container. The earlier checks only give a more exact error for an unknown
  // name or access mode.
  if (!id.empty()) Raise(SB_PKCS11_ERROR_CONTAINER_NOT_FOUND, "Key container not found");
  if (accessMode != kcamDefault && accessMode != kcamInstant)
    Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ACCESS_MODE, "Unsupported key container access mode");
  FeatureNotAvailable();
}
void TElPKCS11CryptoProvider::ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) {}
void TElPKCS11CryptoProvider::DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) {
  FeatureNotAvailable();
}
int32_t TElPKCS11CryptoProvider::ListKeyContainers(std::vector<UString>& idList, TElRelativeDistinguishedName*) {
  idList.push_back(u"");
  return 1;
}
int32_t TElPKCS11CryptoProvider::ListKeyContainers(std::vector<UString>& idList, int32_t startIndex, int32_t maxCount,
                                                   TElRelativeDistinguishedName*) {
  // There is one entry in all, at index 0. A start of 0 with a maximum of 10 gives 1, and a start
  // of 1 is already past the end and gives 0.
  if (startIndex != 0 || maxCount <= 0) return 0;
  idList.push_back(u"");
  return 1;
}

// --- Random numbers ---

void TElPKCS11CryptoProvider::RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName*) {
  // The base data is used as a seed, so this needs an open session just as RandomSeed does.
  RandomSeed(baseData, baseDataSize);
}

void TElPKCS11CryptoProvider::RandomSeed(const void* data, int32_t dataSize) {
  using FnSeed = CK_RV (*)(CK_ULONG, const void*, CK_ULONG);
  TElPKCS11SessionInfo* s = Session();
  // The handle is read from the session only after this line, because taking the lock may open an
  // on-demand session and so change its handle.
  TTokenLock lock(this);
  // A negative size is sent as 0; cast directly, -1 would become the largest CK_ULONG.
  PKCS11CheckError(fiC_SeedRandom,
                   FModule->Fn<FnSeed>(fiC_SeedRandom)(s->Handle(), data, static_cast<CK_ULONG>(std::max(dataSize, 0))));
}

void TElPKCS11CryptoProvider::RandomGenerate(void* buffer, int32_t size) {
  using FnRandom = CK_RV (*)(CK_ULONG, void*, CK_ULONG);
  TElPKCS11SessionInfo* s = Session();
  TTokenLock lock(this);
  PKCS11CheckError(fiC_GenerateRandom, FModule->Fn<FnRandom>(fiC_GenerateRandom)(
                                           s->Handle(), buffer, static_cast<CK_ULONG>(std::max(size, 0))));
}

int32_t TElPKCS11CryptoProvider::RandomGenerate(int32_t) { UnsupportedOperation(); }

// --- Helpers ---

void TElPKCS11CryptoProvider::EnterCS() {
  // ThreadSafe is read again in LeaveCS, so it must not change between the two calls, or the lock
  // would be left held or be released without having been taken. TTokenLock avoids this by
  // remembering its choice.
  if (PKCS11Options().ThreadSafe) FTokenLock.WaitToWrite();
}

void TElPKCS11CryptoProvider::LeaveCS() {
  if (PKCS11Options().ThreadSafe) FTokenLock.Done();
}

namespace {
// The providers whose uses this thread holds, innermost last: a thread that closes a session from
// within a use of its own does not wait for itself.
thread_local std::vector<const TElPKCS11CryptoProvider*> tUses;
}  // namespace

// The test and the count happen under the lock MarkClosed holds when it sets FClosed. A use is
// therefore either counted before the close and waited for, or refused. LeaveUse must follow on
// the same thread, since tUses is kept per thread.
void TElPKCS11CryptoProvider::EnterUse() {
  std::lock_guard<std::mutex> lock(FUseLock);
  if (FClosed) SessionClosed();
  ++FUses;
  tUses.push_back(this);
}

bool TElPKCS11CryptoProvider::TryEnterUse() {
  std::lock_guard<std::mutex> lock(FUseLock);
  if (FClosed) return false;
  ++FUses;
  tUses.push_back(this);
  return true;
}

void TElPKCS11CryptoProvider::LeaveUse() {
  auto it = std::find(tUses.rbegin(), tUses.rend(), this);
  // Removes the innermost entry of this provider. base() of a reverse iterator points one element
  // further on, hence the next: with A, B, A in the list, leaving A erases the last entry and
  // leaves A, B.
  if (it != tUses.rend()) tUses.erase(std::next(it).base());
  std::lock_guard<std::mutex> lock(FUseLock);
  --FUses;
  // Notified with the lock still held, so a closing thread cannot leave its wait and destroy the
  // condition variable before this call is done.
  FUseEnded.notify_all();
}

// Counts the uses this thread itself holds, which cannot end while it is in here.
void TElPKCS11CryptoProvider::MarkClosed() {
  const auto own = static_cast<int32_t>(std::count(tUses.begin(), tUses.end(), this));
  {
    std::lock_guard<std::mutex> lock(FUseLock);
    FClosed = true;
  }
  // An operation waiting for a session gives up instead of holding the close up.
  FOperationSessions->Wake();
  {
    std::unique_lock<std::mutex> lock(FUseLock);
    // If this thread holds one use and others hold two, FUses is 3 and the wait ends when it falls
    // to 1.
    FUseEnded.wait(lock, [&] { return FUses <= own; });
  }
  // Only now are the operation sessions closed, as other threads could have been using them until
  // the wait ended.
  FOperationSessions->CloseAll(FModule);
}

// The session is acquired before the token lock is taken and released after it is left: opening
// an on-demand session again reads key values through the token lock, and a thread that held
// the token lock while it waited for the session would never let that opening finish.
TElPKCS11CryptoProvider::TTokenLock::TTokenLock(TElPKCS11CryptoProvider* provider)
    : FProvider(provider), FLocked(provider && provider->PKCS11Options().ThreadSafe) {
  // A null provider makes an empty scope: nothing is taken here and the destructor releases
  // nothing.
  if (!FProvider) return;
  // Comes first because it raises on a closed provider, when there is nothing yet to undo.
  FProvider->EnterUse();
  // The handles found and used in the scope are of one numbering: a login or logout waits for the
  // scope (one call) to end (the era lock comes before the session's on-demand lock and the token
  // lock).
  FEra.emplace(FProvider->EraLock());
  // An on-demand session is open only for the length of a call (nothing for other sessions).
  try {
    FProvider->AcquireSession();
  } catch (...) {
    // A constructor that raises gets no destructor call, so what was taken is given back by hand,
    // the numbering before the use.
    FEra.reset();
    FProvider->LeaveUse();
    throw;
  }
  if (FLocked) FProvider->FTokenLock.WaitToWrite();
}

// Gives everything back in the reverse order. FLocked, fixed when the scope was made, decides
// about the token lock, so changing ThreadSafe in between does no harm.
TElPKCS11CryptoProvider::TTokenLock::~TTokenLock() {
  if (!FProvider) return;
  if (FLocked) FProvider->FTokenLock.Done();
  // Goes to the session directly because the provider's own ReleaseSession does nothing once
  // MarkClosed has run, and this scope still has to give back what it acquired. An exception must
  // not leave a destructor, hence the catch.
  try {
    // The use still held keeps the session in being, closed provider or not.
    if (TElPKCS11SessionInfo* s = FProvider->BracketedSession()) s->ReleaseSession();
  } catch (...) {
    // Closing an on-demand session is tolerant; only a fatal error stops the program.
    if (DefaultExceptionHandler(std::current_exception())) std::terminate();
  }
  // Reset by hand because members are destroyed only after the body, which would be after the use
  // had ended and a close could go ahead.
  FEra.reset();
  FProvider->LeaveUse();
}

std::shared_ptr<TElPKCS11ObjectEraLock> TElPKCS11CryptoProvider::EraLock() const {
  // After the close the adopting session may no longer exist, so it is not looked at.
  TElPKCS11SessionInfo* s = FClosed ? nullptr : BracketedSession();
  return s ? s->EraLock() : nullptr;
}

uint64_t TElPKCS11CryptoProvider::TokenEra() const {
  TElPKCS11SessionInfo* s = FClosed ? nullptr : BracketedSession();
  return s ? s->ObjectEra() : 0;
}

TElPKCS11SessionInfo* TElPKCS11CryptoProvider::BracketedSession() const {
  if (FOwnSession) return FOwnSession;
  return FModule ? FModule->GetSessionByHandle(FSessionHandle) : nullptr;
}

void TElPKCS11CryptoProvider::AcquireSession() {
  TUse use(this);
  if (TElPKCS11SessionInfo* s = BracketedSession()) s->AcquireSession();
}

void TElPKCS11CryptoProvider::RebindKeys(const std::function<CK_ULONG_VALUE(CK_ULONG_VALUE)>& newHandle,
                                         CK_ULONG_VALUE sessionHandle, uint64_t fromEra, uint64_t toEra) {
  // The keys are called with this lock held and std::mutex is not re-entrant, so neither Rebound
  // nor newHandle may come back to code that takes it.
  std::lock_guard<std::mutex> lock(FLiveKeysLock);
  for (TElPKCS11CryptoKey* key : FLiveKeys) key->Rebound(newHandle, sessionHandle, fromEra, toEra);
}

void TElPKCS11CryptoProvider::ReleaseSession() {
  if (!TryEnterUse()) return;
  // Ends the use even when releasing the session raises. TUse would not do here, since its
  // constructor raises on a closed provider.
  struct TLeave {
    TElPKCS11CryptoProvider* Provider;
    ~TLeave() { Provider->LeaveUse(); }
  } leave{this};
  if (TElPKCS11SessionInfo* s = BracketedSession()) s->ReleaseSession();
}

// The random bytes come from the library's generator and not from the token, so no session is
// needed. Each byte gives two characters: 0x0A 0xF3 becomes the text 0AF3, stored as 30 41 46 33
// in hex.
ByteArray TElPKCS11CryptoProvider::GenerateKeyID() {
  ByteArray id(8);
  SBRndGenerate(id.data(), static_cast<uint32_t>(id.size()));
  std::string text = HexUpper(id);
  return ByteArray(text.begin(), text.end());
}

// A manager set on this provider goes before the shared default, and so decides where DecryptKey
// creates its result and who answers for algorithms not supported here.
TElCustomCryptoProviderManager& TElPKCS11CryptoProvider::ReturnCryptoProviderManager() const {
  if (FCryptoProviderManager) return *FCryptoProviderManager;
  return DefaultCryptoProviderManager();
}

}  // namespace selvaro
