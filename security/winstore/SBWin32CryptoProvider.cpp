// The platform-key provider itself: options, the CSP list, the support answers, keys, properties,
// the lists of keys and contexts it keeps with StoreKeys, and the process-wide instance.
#include "security/winstore/SBWin32CryptoProvider.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// Passed as the operation where the question is not about a particular one: creating a key or
// reading an algorithm property.
constexpr int32_t kOperationAny = 0;

// The CSPs RefreshProviderInfos opens, in its order, each behind its option.
struct TCSPEntry {
  // A pointer to member, so the table can be constant while RefreshProviderInfos reads the option
  // from the provider's current options object.
  bool TElWin32CryptoProviderOptions::*Option;
  int32_t Type;
  const char16_t* Name;  // null: the type's default CSP
  // Handed to AddProviderInfo as fipsCompliant; in FIPS mode the searches below pass over infos
  // that do not report themselves compliant.
  bool FIPS;
};
// The order is a preference: FirstInfoFor and GetAlgorithmProperty take the first CSP that fits,
// so moving an entry can change which CSP serves an algorithm. UseCPGOST stands behind two entries
// and switches types 71 and 75 together.
constexpr TCSPEntry kCSPs[] = {
    {&TElWin32CryptoProviderOptions::UseBaseCSP, 1, u"Microsoft Base Cryptographic Provider v1.0", false},
    {&TElWin32CryptoProviderOptions::UseStrongCSP, 1, u"Microsoft Strong Cryptographic Provider", false},
    {&TElWin32CryptoProviderOptions::UseEnhancedCSP, 1, u"Microsoft Enhanced Cryptographic Provider v1.0", true},
    {&TElWin32CryptoProviderOptions::UseAESCSP, 24, u"Microsoft Enhanced RSA and AES Cryptographic Provider", true},
    {&TElWin32CryptoProviderOptions::UseDSSCSP, 3, u"Microsoft Base DSS Cryptographic Provider", false},
    {&TElWin32CryptoProviderOptions::UseBaseDSSDHCSP, 13, u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider",
     false},
    {&TElWin32CryptoProviderOptions::UseEnhancedDSSDHCSP, 13,
     u"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", true},
    {&TElWin32CryptoProviderOptions::UseRSASchannelCSP, 12, u"Microsoft RSA SChannel Cryptographic Provider", false},
    {&TElWin32CryptoProviderOptions::UseRSASignatureCSP, 2, u"Microsoft RSA Signature Cryptographic Provider", false},
    {&TElWin32CryptoProviderOptions::UseECDSASigCSP, 14, nullptr, false},
    {&TElWin32CryptoProviderOptions::UseECNRASigCSP, 15, nullptr, false},
    {&TElWin32CryptoProviderOptions::UseECDSAFullCSP, 16, nullptr, false},
    {&TElWin32CryptoProviderOptions::UseECNRAFullCSP, 17, nullptr, false},
    {&TElWin32CryptoProviderOptions::UseDHSchannelCSP, 18, u"Microsoft DH SChannel Cryptographic Provider", false},
    {&TElWin32CryptoProviderOptions::UseCPGOST, 71, u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", false},
    {&TElWin32CryptoProviderOptions::UseCPGOST, 75, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider",
     false},
};
// The second name tried for type 24, when the CSP of the table does not open.
constexpr char16_t kAESPrototypeName[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";

// Every Boolean option of the class, in the order of its fields; Assign copies them all.
constexpr bool TElWin32CryptoProviderOptions::*kOptionFields[] = {
    &TElWin32CryptoProviderOptions::UseForPublicKeyOperations,
    &TElWin32CryptoProviderOptions::UseForSymmetricKeyOperations,
    &TElWin32CryptoProviderOptions::UseForHashingOperations,
    &TElWin32CryptoProviderOptions::UseForNonPrivateOperations,
    &TElWin32CryptoProviderOptions::ThreadSafe,
    &TElWin32CryptoProviderOptions::UseBaseCSP,
    &TElWin32CryptoProviderOptions::UseStrongCSP,
    &TElWin32CryptoProviderOptions::UseEnhancedCSP,
    &TElWin32CryptoProviderOptions::UseAESCSP,
    &TElWin32CryptoProviderOptions::UseDSSCSP,
    &TElWin32CryptoProviderOptions::UseBaseDSSDHCSP,
    &TElWin32CryptoProviderOptions::UseEnhancedDSSDHCSP,
    &TElWin32CryptoProviderOptions::UseRSASchannelCSP,
    &TElWin32CryptoProviderOptions::UseRSASignatureCSP,
    &TElWin32CryptoProviderOptions::UseECDSASigCSP,
    &TElWin32CryptoProviderOptions::UseECNRASigCSP,
    &TElWin32CryptoProviderOptions::UseECDSAFullCSP,
    &TElWin32CryptoProviderOptions::UseECNRAFullCSP,
    &TElWin32CryptoProviderOptions::UseDHSchannelCSP,
    &TElWin32CryptoProviderOptions::UseCPGOST,
    &TElWin32CryptoProviderOptions::UseCNGProvider,
    &TElWin32CryptoProviderOptions::FIPSMode,
    &TElWin32CryptoProviderOptions::CacheKeyContexts,
    &TElWin32CryptoProviderOptions::StorePublicKeysInMemoryContainers,
    &TElWin32CryptoProviderOptions::ForceEnhancedCSPForLongKeys,
    &TElWin32CryptoProviderOptions::AutoSelectEnhancedCSP,
    &TElWin32CryptoProviderOptions::TryAlternativeKeySpecOnFailure,
    &TElWin32CryptoProviderOptions::GenerateExportablePrivateKeys,
    &TElWin32CryptoProviderOptions::UseLocalMachineAccount,
};

// Refused by the options, before any CSP is asked.
bool RefusedByOptions(const TElWin32CryptoProviderOptions& o, int32_t algorithm) {
  // MAC algorithms fall under the hashing option. An algorithm of none of these classes is not
  // refused here; the search through the CSP list decides about it.
  if (IsSymmetricKeyAlgorithm(algorithm)) return !o.UseForSymmetricKeyOperations;
  if (IsHashAlgorithm(algorithm) || IsMACAlgorithm(algorithm)) return !o.UseForHashingOperations;
  if (IsPublicKeyAlgorithm(algorithm)) return !o.UseForPublicKeyOperations;
  return false;
}

}  // namespace

// ---- options ----

void TElWin32CryptoProviderOptions::Init() {
  TElCustomCryptoProviderOptions::Init();
  // By default the provider serves public-key algorithms alone, and because
  // UseForNonPrivateOperations is off, IsOperationSupported refuses encryption and verification
  // with them. Signing and decryption remain open to it.
  UseForPublicKeyOperations = true;
  UseForSymmetricKeyOperations = UseForHashingOperations = UseForNonPrivateOperations = false;
  ThreadSafe = false;
  // These options choose what RefreshProviderInfos tries to open; a CSP the system does not have
  // is simply left out of the list, so switching one on promises nothing.
  UseBaseCSP = UseStrongCSP = UseEnhancedCSP = UseAESCSP = UseDSSCSP = UseBaseDSSDHCSP = UseEnhancedDSSDHCSP = true;
  UseRSASchannelCSP = true;
  UseRSASignatureCSP = UseECDSASigCSP = UseECNRASigCSP = UseECDSAFullCSP = UseECNRAFullCSP = false;
  UseDHSchannelCSP = UseCPGOST = UseCNGProvider = true;
  FIPSMode = CacheKeyContexts = false;
  StorePublicKeysInMemoryContainers = true;
  ForceEnhancedCSPForLongKeys = false;
  AutoSelectEnhancedCSP = TryAlternativeKeySpecOnFailure = true;
  GenerateExportablePrivateKeys = UseLocalMachineAccount = false;
}

void TElWin32CryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  TElCustomCryptoProviderOptions::Assign(options);
  // Options of another class give their base part alone, and the fields here keep their values.
  // The copy goes through kOptionFields, so a Boolean option added to the class must be added to
  // that table or it is lost in Assign.
  if (const auto* o = dynamic_cast<const TElWin32CryptoProviderOptions*>(&options))
    for (auto field : kOptionFields) this->*field = o->*field;
}

// ---- provider ----

TElWin32CryptoProvider::~TElWin32CryptoProvider() { TElWin32CryptoProvider::Deinit(); }

TElCustomCryptoProvider* TElWin32CryptoProvider::DefaultInstance() { return Win32CryptoProvider(); }

void TElWin32CryptoProvider::SetAsDefault() { DoSetAsDefault(CryptoProviderClassOf<TElWin32CryptoProvider>()); }

TElCustomCryptoProvider* TElWin32CryptoProvider::GetDefaultInstance() { return Win32CryptoProvider(); }

std::unique_ptr<TElCustomCryptoProviderOptions> TElWin32CryptoProvider::CreateOptions() {
  return std::make_unique<TElWin32CryptoProviderOptions>();
}

// The cast is unchecked and relies on the options object being the one CreateOptions makes, or of
// a class derived from it.
TElWin32CryptoProviderOptions& TElWin32CryptoProvider::Win32Options() const {
  return static_cast<TElWin32CryptoProviderOptions&>(Options());
}

void TElWin32CryptoProvider::Init() {
  FTryEnhancedCryptoProvider = true;
  FNativeSizeCalculation = false;
  FWindowHandle = 0;
  NoteLastSigningError({});
  // The list is built from the options as they stand at this moment.
  RefreshProviderInfos();
}

void TElWin32CryptoProvider::NoteLastSigningError(const TPrivateKeyError& error) {
  // Text and code are stored under one lock, so that no reader finds either of them half changed
  // while another thread records an error.
  std::lock_guard guard(FLastSigningErrorLock);
  FLastSigningError = error.Text;
  FLastSigningErrorCode = error.Code;
}

std::string TElWin32CryptoProvider::LastSigningError() const {
  // The copy for the caller is made while the lock is held; a reference would let a later
  // NoteLastSigningError change the string under its reader.
  std::lock_guard guard(FLastSigningErrorLock);
  return FLastSigningError;
}

DWORD TElWin32CryptoProvider::LastSigningErrorCode() const {
  std::lock_guard guard(FLastSigningErrorLock);
  return FLastSigningErrorCode;
}

// The destructor runs this too, after a possible earlier call. That is harmless because each step
// leaves its list empty. Keys and contexts are let go of before the CSP infos are destroyed.
void TElWin32CryptoProvider::Deinit() {
  ClearKeys();
  ClearContexts();
  ClearProviderInfos();
}

TElCustomCryptoProviderManager& TElWin32CryptoProvider::ReturnCryptoProviderManager() const {
  // A manager set on this provider takes precedence over the process default. It answers the
  // property and class questions about algorithms this provider does not support.
  return FCryptoProviderManager != nullptr ? *FCryptoProviderManager : DefaultCryptoProviderManager();
}

// ---- the CSP list ----

void TElWin32CryptoProvider::RefreshProviderInfos() {
  // Emptying the list first keeps a second call from entering each CSP twice. It also destroys the
  // infos, so pointers obtained from FirstInfoFor must not be kept across a refresh. A changed CSP
  // option takes effect here, whereas FIPSMode is read anew by each query.
  ClearProviderInfos();
  const TElWin32CryptoProviderOptions& o = Win32Options();
  for (const TCSPEntry& csp : kCSPs) {
    if (!(o.*csp.Option)) continue;
    // An empty name stands for the default CSP of the type, as for types 14 to 17.
    const std::u16string name = csp.Name != nullptr ? csp.Name : u"";
    // A system without the AES CSP may have its prototype.
    if (!AddProviderInfo(csp.Type, name, csp.FIPS) && csp.Type == 24) AddProviderInfo(csp.Type, kAESPrototypeName, csp.FIPS);
  }
  // CNG is entered last, so FirstInfoFor chooses it only when no CSP before it fits, and it is
  // entered as not FIPS compliant.
  if (o.UseCNGProvider) AddCNGProviderInfo(false);
}

bool TElWin32CryptoProvider::AddProviderInfo(int32_t provType, const std::u16string& provName, bool fipsCompliant) {
  auto info = std::make_unique<TElWin32ProviderInfo>();
  // An info that cannot be initialised is destroyed here and not listed. The false answer is what
  // makes RefreshProviderInfos try the prototype name for type 24.
  if (!info->Init(provType, provName, true, fipsCompliant)) return false;
  FProviderInfos.push_back(std::move(info));
  return true;
}

bool TElWin32CryptoProvider::AddCNGProviderInfo(bool fipsCompliant) {
  auto info = std::make_unique<TElWin32ProviderInfo>();
  info->InitCNG(true, fipsCompliant);
  FProviderInfos.push_back(std::move(info));
  return true;
}

void TElWin32CryptoProvider::ClearProviderInfos() { FProviderInfos.clear(); }

// Answers null when nothing fits. The info stays owned by FProviderInfos and lives until the list
// is next cleared.
TElWin32ProviderInfo* TElWin32CryptoProvider::FirstInfoFor(int32_t algorithm, int32_t mode, int32_t operation) {
  const bool fips = Win32Options().FIPSMode;
  for (const auto& info : FProviderInfos) {
    // FIPS mode is applied twice: to the CSP as a whole here, and to the algorithm within it
    // through the last argument below.
    if (fips && !info->FIPSCompliant()) continue;
    if (info->IsAlgorithmSupported(algorithm, mode, operation, fips)) return info.get();
  }
  return nullptr;
}

// ---- what the provider serves ----

bool TElWin32CryptoProvider::IsAlgorithmSupported(int32_t algorithm, int32_t mode) {
  // Normalised first, since the class tests and the comparisons with the CSPs' lists work on the
  // normalised constant.
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const TElWin32CryptoProviderOptions& o = Win32Options();
  if (RefusedByOptions(o, algorithm)) return false;
  const bool mac = IsMACAlgorithm(algorithm);
  if (IsSymmetricKeyAlgorithm(algorithm) && mode >= 3) return false;
  // CSPs list hashes and one general HMAC entry instead of an algorithm for each HMAC, so a MAC is
  // looked up through its hash.
  const int32_t searched = mac ? GetHashAlgorithmByHMACAlgorithm(algorithm) : algorithm;
  for (const auto& info : FProviderInfos) {
    if (o.FIPSMode && !info->FIPSCompliant()) continue;
    const auto& algs = info->SupportedAlgorithms();
    auto offers = [&](int32_t code, bool fipsOnly) {
      return std::any_of(algs.begin(), algs.end(), [&](const auto& a) {
        return a->FAlgorithm == code && (!fipsOnly || a->FFIPSCompliant);
      });
    };
    if (mac) {
      // One CSP must offer both CALG_HMAC and the hash: HMAC in one and the hash in another do not
      // add up to support. SB_ALGORITHM_MAC_GENERIC names no hash and needs the HMAC entry alone.
      const bool hmac = std::any_of(algs.begin(), algs.end(), [&](const auto& a) {
        return a->FWin32Algorithm == CALG_HMAC && (!o.FIPSMode || a->FFIPSCompliant);
      });
      if (hmac && (algorithm == SB_ALGORITHM_MAC_GENERIC || offers(searched, o.FIPSMode))) return true;
      continue;
    }
    if (offers(algorithm, o.FIPSMode)) return true;
    // This constant stands for symmetric algorithms in general, so a CSP listing at least one of
    // them is enough.
    if (algorithm == SB_ALGORITHM_CNT_SYMMETRIC &&
        std::any_of(algs.begin(), algs.end(), [](const auto& a) { return IsSymmetricKeyAlgorithm(a->FAlgorithm); }))
      return true;
  }
  return false;
}

bool TElWin32CryptoProvider::IsAlgorithmSupported(const ByteArray& algOID, const ByteArray&, int32_t mode) {
  // The parameters play no part in the answer; the OID is mapped to its constant and the other
  // overload decides.
  return IsAlgorithmSupported(GetAlgorithmByOID(algOID), mode);
}

bool TElWin32CryptoProvider::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode,
                                                  TElCustomCryptoKey* key, TElRelativeDistinguishedName*) {
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const TElWin32CryptoProviderOptions& o = Win32Options();
  if (RefusedByOptions(o, algorithm)) return false;
  // Operations needing just the public key are left to other providers unless the options ask for
  // them. With the defaults, SB_OPTYPE_VERIFY for a public-key algorithm answers false here,
  // before the CSP list is searched.
  if (IsPublicKeyAlgorithm(algorithm) && !o.UseForNonPrivateOperations &&
      (operation == SB_OPTYPE_ENCRYPT || operation == SB_OPTYPE_VERIFY || operation == SB_OPTYPE_VERIFY_DETACHED))
    return false;
  bool found = false;
  for (const auto& info : FProviderInfos) {
    if (o.FIPSMode && !info->FIPSCompliant()) continue;
    // Creating a key is not an operation the CSPs are asked about, so the algorithm is looked up
    // for kOperationAny instead.
    if (operation == SB_OPTYPE_KEY_CREATE ? info->IsAlgorithmSupported(algorithm, mode, kOperationAny, o.FIPSMode)
                                          : info->IsAlgorithmSupported(algorithm, mode, operation, o.FIPSMode)) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  if (operation == SB_OPTYPE_KEY_CREATE) return true;
  // The key must be of this provider's class, because keys of other providers have no CSP handle
  // to work with. No key at all is accepted, so callers can ask before they have one, and a MAC
  // may use a key of another class.
  return key == nullptr || dynamic_cast<TElWin32CryptoKey*>(key) != nullptr || IsMACAlgorithm(algorithm);
}

bool TElWin32CryptoProvider::IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray&,
                                                  int32_t, TElCustomCryptoKey* key,
                                                  TElRelativeDistinguishedName* params) {
  return IsOperationSupported(operation, GetAlgorithmByOID(algOID), 0, key, params);
}

ByteArray TElWin32CryptoProvider::GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID) {
  // Algorithms not served here are passed to the manager with the arguments as they came, before
  // normalisation.
  if (!IsAlgorithmSupported(algorithm, mode))
    return ReturnCryptoProviderManager().GetAlgorithmProperty(algorithm, mode, propID);
  algorithm = NormalizeAlgorithmConstant(algorithm);
  const bool keySize = propID == SB_ALGPROP_DEFAULT_KEY_SIZE, blockSize = propID == SB_ALGPROP_BLOCK_SIZE,
             digestSize = propID == SB_ALGPROP_DIGEST_SIZE;
  // Properties other than these three answer an empty array, also for a supported algorithm.
  if (!keySize && !blockSize && !digestSize) return {};
  // The first CSP that knows the algorithm answers. The default key size can therefore depend on
  // which CSPs are switched on and on their order in kCSPs.
  for (const auto& info : FProviderInfos) {
    if (TElWin32AlgorithmInfo* a = info->GetAlgorithmInfo(algorithm, mode, kOperationAny, false, 0))
      return GetBufferFromInteger(keySize ? a->FDefaultKeySize : blockSize ? a->FDefaultBlockSize : a->FBits);
  }
  return {};
}

ByteArray TElWin32CryptoProvider::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams,
                                                       int32_t mode, const ByteArray& propID) {
  const int32_t algorithm = GetAlgorithmByOID(algOID);
  // Tested here and not left to the other overload, so that the manager receives the OID and its
  // parameters, which the constant alone could not carry.
  if (!IsAlgorithmSupported(algorithm, mode))
    return ReturnCryptoProviderManager().GetAlgorithmProperty(algOID, algParams, mode, propID);
  if (propID == SB_ALGPROP_DIGEST_SIZE) return {};  // the OID form answers the two sizes only
  return GetAlgorithmProperty(algorithm, mode, propID);
}

int32_t TElWin32CryptoProvider::GetAlgorithmClass(int32_t algorithm) {
  if (IsAlgorithmSupported(algorithm, 0)) return SB_ALGCLASS_PUBLICKEY;
  return ReturnCryptoProviderManager().GetAlgorithmClass(algorithm);
}

int32_t TElWin32CryptoProvider::GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) {
  if (IsAlgorithmSupported(algOID, algParams, 0)) return SB_ALGCLASS_PUBLICKEY;
  return ReturnCryptoProviderManager().GetAlgorithmClass(algOID, algParams);
}

ByteArray TElWin32CryptoProvider::GetProviderProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (propID == SB_PROVPROP_WINDOW_HANDLE) return GetBufferFromInteger(static_cast<int32_t>(FWindowHandle));
  return TElExternalCryptoProvider::GetProviderProp(propID, defaultValue);
}

void TElWin32CryptoProvider::SetProviderProp(const ByteArray& propID, const ByteArray& value) {
  if (propID != SB_PROVPROP_WINDOW_HANDLE) {
    TElExternalCryptoProvider::SetProviderProp(propID, value);
    return;
  }
  // A value that cannot be read as an integer is meant to fall back to 0, which names no window.
  const uint32_t window = static_cast<uint32_t>(GetIntegerPropFromBuffer(value, 0));
  // The parent of every CSP dialog of the process, as the system takes it (a handle-sized value).
  const uintptr_t handle = window;
  // The field is set after the system has accepted the handle; when the call fails, the exception
  // leaves the former value in place.
  if (!CryptSetProvParam(0, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&handle), 0)) RaiseLastWin32Error();
  FWindowHandle = window;
}

// ---- keys ----

void TElWin32CryptoProvider::ListKey(TElCustomCryptoKey* key) {
  // Without StoreKeys the provider keeps no list, and KeyCount does not count the key.
  if (!Options().StoreKeys() || key == nullptr) return;
  TElWriteLock lock(FLock);
  // A key is listed once, however often it is passed in, so it is tracked once as well. The write
  // lock covers search and insertion, which keeps two threads from both adding it.
  if (std::find(FKeys.begin(), FKeys.end(), key) != FKeys.end()) return;
  FKeys.push_back(key);
  TrackKey(key);
}

void TElWin32CryptoProvider::ForgetKey(TElCustomCryptoKey* key) {
  // A key that is not in the list is no error: the erase then removes nothing. ReleaseKey relies
  // on this when StoreKeys is off.
  TElWriteLock lock(FLock);
  FKeys.erase(std::remove(FKeys.begin(), FKeys.end(), key), FKeys.end());
}

void TElWin32CryptoProvider::ClearKeys() {
  // Keys belong to whoever holds them (they are unique_ptrs): the provider only lets go of them.
  TElWriteLock lock(FLock);
  // Tracking ends before the list is emptied, since the list is the record of which keys to
  // untrack.
  for (TElCustomCryptoKey* key : FKeys) UntrackKey(key);
  FKeys.clear();
}

int32_t TElWin32CryptoProvider::KeyCount() {
  TElReadLock lock(FLock);
  return static_cast<int32_t>(FKeys.size());
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CreateKey(int32_t algorithm, int32_t mode,
                                                                      TElRelativeDistinguishedName*) {
  // Checked before the key object exists, so a refused algorithm leaves nothing behind in the
  // list.
  if (!IsAlgorithmSupported(algorithm, mode))
    RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported algorithm (%d)", {algorithm}));
  auto key = std::make_unique<TElWin32CryptoKey>(this);
  key->FAlgorithm = NormalizeAlgorithmConstant(algorithm);
  // The list holds a plain pointer; ownership goes to the caller with the returned unique_ptr.
  ListKey(key.get());
  return key;
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CreateKey(const ByteArray& algOID, const ByteArray& algParams,
                                                                      TElRelativeDistinguishedName* params) {
  if (!IsAlgorithmSupported(algOID, algParams, 0))
    RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM,
               FormatErrorMessage("Unsupported algorithm (%s)", {OIDToStr(algOID)}));
  return InternalCreateKey(algOID, params);
}

std::unique_ptr<TElWin32CryptoKey> TElWin32CryptoProvider::InternalCreateKey(const ByteArray& algOID,
                                                                             TElRelativeDistinguishedName*) {
  // Support is not checked here: CreateKey does that before calling, and a direct caller has to do
  // it itself.
  auto key = std::make_unique<TElWin32CryptoKey>(this);
  key->FAlgorithm = GetAlgorithmByOID(algOID, true);
  ListKey(key.get());
  return key;
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoProvider::CloneKey(TElCustomCryptoKey* key) {
  // Null and keys of other providers are refused, since the copy is listed as a key of this one.
  if (key == nullptr || !OwnsObject(key)) RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  std::unique_ptr<TElCustomCryptoKey> copy = key->Clone();
  ListKey(copy.get());
  return copy;
}

void TElWin32CryptoProvider::ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) {
  // A null key or one of another provider is left untouched, so the caller still holds it
  // afterwards.
  if (!key || !OwnsObject(key.get())) return;
  // The key leaves the list and the tracking while it still exists; after the reset the list would
  // hold a pointer to a destroyed object.
  ForgetKey(key.get());
  UntrackKey(key.get());
  key.reset();
}

void TElWin32CryptoProvider::DeleteKey(std::unique_ptr<TElCustomCryptoKey>&) { RaiseFeatureNotAvailable(); }

// ---- objects, containers, random data ----

std::unique_ptr<TElCustomCryptoObject> TElWin32CryptoProvider::CreateObject(TElRelativeDistinguishedName*) {
  // Creating and cloning objects answer null instead of raising, so a caller has to test the
  // result. Releasing and deleting do nothing.
  return nullptr;
}
std::unique_ptr<TElCustomCryptoObject> TElWin32CryptoProvider::CloneObject(TElCustomCryptoObject*) { return nullptr; }
void TElWin32CryptoProvider::ReleaseObject(std::unique_ptr<TElCustomCryptoObject>&) {}
void TElWin32CryptoProvider::DeleteObject(std::unique_ptr<TElCustomCryptoObject>&) {}

// Creating, releasing and deleting containers raise, while opening one answers null and listing
// answers 0 with the caller's vector unchanged. Code that merely looks for containers thus finds
// none and carries on.
std::unique_ptr<TElCustomCryptoKeyContainer> TElWin32CryptoProvider::CreateKeyContainer(bool, const UString&,
                                                                                        TSBKeyContainerAccessMode,
                                                                                        TElRelativeDistinguishedName*) {
  RaiseFeatureNotAvailable();
}
std::unique_ptr<TElCustomCryptoKeyContainer> TElWin32CryptoProvider::OpenKeyContainer(const UString&,
                                                                                      TSBKeyContainerAccessMode, bool,
                                                                                      TElRelativeDistinguishedName*) {
  return nullptr;
}
void TElWin32CryptoProvider::ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) {
  RaiseFeatureNotAvailable();
}
void TElWin32CryptoProvider::DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>&) {
  RaiseFeatureNotAvailable();
}
int32_t TElWin32CryptoProvider::ListKeyContainers(std::vector<UString>&, TElRelativeDistinguishedName*) { return 0; }
int32_t TElWin32CryptoProvider::ListKeyContainers(std::vector<UString>&, int32_t, int32_t,
                                                  TElRelativeDistinguishedName*) {
  return 0;
}

// Random data is not served by this provider: seeding and both forms of generation raise as well,
// so a caller cannot mistake an unfilled buffer for random bytes.
void TElWin32CryptoProvider::RandomInit(const void*, int32_t, TElRelativeDistinguishedName*) { RaiseUnsupportedOperation(); }
void TElWin32CryptoProvider::RandomSeed(const void*, int32_t) { RaiseUnsupportedOperation(); }
void TElWin32CryptoProvider::RandomGenerate(void*, int32_t) { RaiseUnsupportedOperation(); }
int32_t TElWin32CryptoProvider::RandomGenerate(int32_t) { RaiseUnsupportedOperation(); }

// ---- contexts ----

void TElWin32CryptoProvider::ListContext(TElWin32CryptoContext* context) {
  // Without StoreKeys the context is neither listed nor marked, and ReleaseCryptoContext then
  // skips the list.
  if (!Options().StoreKeys()) return;
  TElWriteLock lock(FLock);
  FContexts.push_back(context);
  // The flag mirrors membership in FContexts and is changed under the same write lock here, in
  // ForgetContext and in ClearContexts.
  context->FTracked = true;
}

void TElWin32CryptoProvider::ForgetContext(TElWin32CryptoContext* context) {
  TElWriteLock lock(FLock);
  FContexts.erase(std::remove(FContexts.begin(), FContexts.end(), context), FContexts.end());
  context->FTracked = false;
}

void TElWin32CryptoProvider::ClearContexts() {
  TElWriteLock lock(FLock);
  // The contexts live on with their holders. Clearing the flag tells a later ReleaseCryptoContext
  // that there is no entry left to remove.
  for (TElWin32CryptoContext* c : FContexts) c->FTracked = false;
  FContexts.clear();
}

int32_t TElWin32CryptoProvider::ContextCount() {
  TElReadLock lock(FLock);
  return static_cast<int32_t>(FContexts.size());
}

TElWin32CryptoContext& TElWin32CryptoProvider::OwnContext(TElCustomCryptoContext* context) {
  auto* own = dynamic_cast<TElWin32CryptoContext*>(context);
  // The cast gives null for a null context as well as for one of another class. The second test
  // refuses a context of the right class that belongs to another instance of this provider.
  if (own == nullptr || own->CryptoProvider() != this) RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  return *own;
}

void TElWin32CryptoProvider::ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) {
  // OwnContext raises before anything changes, so a refused context stays with its caller.
  TElWin32CryptoContext& own = OwnContext(context.get());
  // This must come before the reset, because ForgetContext writes to the context and the list
  // would otherwise keep a pointer to a destroyed one.
  if (own.FTracked) ForgetContext(&own);
  context.reset();
}

// ---- unit functions ----

bool IsECAlgorithm(int32_t algorithm) {
  return algorithm == SB_ALGORITHM_PK_EC || algorithm == SB_ALGORITHM_PK_ECDSA || algorithm == 0x7409;
}

TElWin32CryptoProvider* Win32CryptoProvider() {
  // The process-wide instance is created at the first call and shared by later ones;
  // DefaultInstance and GetDefaultInstance both lead here.
  static std::atomic<TElWin32CryptoProvider*> slot{nullptr};
  return &GetOrCreateGlobalObject(slot, [] { return TElCustomCryptoProvider::Create<TElWin32CryptoProvider>(); });
}

// Hands the library a set of functions through which code that knows just TElCustomCryptoProvider
// can reach this class. Installing them does not create the provider; that happens when Instance
// is first called.
void InstallWin32CryptoProvider() {
  TElWin32CryptoProviderHook hook;
  hook.Instance = [] { return static_cast<TElCustomCryptoProvider*>(Win32CryptoProvider()); };
  hook.IsInstance = [](const TElCustomCryptoProvider* p) { return dynamic_cast<const TElWin32CryptoProvider*>(p) != nullptr; };
  hook.ApplyEngineType = [](TElCustomCryptoProvider* p, TSBCryptoEngineType type) {
    // The cast is unchecked: p must be a provider for which IsInstance answers true. The same
    // holds for the FIPSMode function below.
    auto& o = static_cast<TElWin32CryptoProvider*>(p)->Win32Options();
    // The FIPS engine type makes the provider take on symmetric, hashing and non-private
    // operations too, so that they run in compliant CSPs. Another type sets these options back to
    // false, overwriting what the caller had chosen. The CSP list needs no rebuilding for this, as
    // FIPSMode filters it at each query.
    const bool fips = type == cetFIPS;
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
