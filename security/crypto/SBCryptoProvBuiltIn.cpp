/*
 * Implements a crypto provider that creates keys and runs public-key and hash operations through
 * contexts. The init calls meet in OpenContext, which checks the algorithm, builds the context and
 * fixes its operation; the update calls then feed input to it and the final calls deliver the
 * result. Public-key factories come from a process-wide registry with its own mutex, so providers
 * share them. Callers own the keys, objects and contexts, while the provider keeps raw pointers to
 * them under FLock when StoreKeys is on, and uses its random generator under FRandomAccess. Init
 * must run before anything that uses these locks, and Deinit drops the tracked pointers before it
 * frees them.
 */
#include "security/crypto/SBCryptoProvBuiltIn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/internal/ProviderArithmetic.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/internal/ProviderErrors.h"

namespace selvaro {

using providererrors::InvalidKeyMaterial;
using providererrors::UnsupportedAlgorithm;

// ---- Options ------------------------------------------------------------------------------------

void TElBuiltInCryptoProviderOptions::Init() {
  // The base class sets its own fields first, then this class sets its six. An option added here
  // also needs a line in Assign, or copies of the options would silently lose it.
  TElCustomCryptoProviderOptions::Init();
  FUsePlatformKeyGeneration = false;
  FRollbackToBuiltInKeyGeneration = true;
  FUseTimingAttackProtection = true;
  FAutoVerifyCreatedSignatures = true;
  FAlignEncryptedDataToKeyLength = true;
  FUseShortenedDHKeys = false;
}

// Copies the base part from any options object, but the fields of this class only when the source
// has them too. With a source of another options class the dynamic_cast gives null and the six
// fields keep their present values.
void TElBuiltInCryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  TElCustomCryptoProviderOptions::Assign(options);
  if (const auto* src = dynamic_cast<const TElBuiltInCryptoProviderOptions*>(&options)) {
    FUsePlatformKeyGeneration = src->FUsePlatformKeyGeneration;
    FRollbackToBuiltInKeyGeneration = src->FRollbackToBuiltInKeyGeneration;
    FUseTimingAttackProtection = src->FUseTimingAttackProtection;
    FAutoVerifyCreatedSignatures = src->FAutoVerifyCreatedSignatures;
    FAlignEncryptedDataToKeyLength = src->FAlignEncryptedDataToKeyLength;
    FUseShortenedDHKeys = src->FUseShortenedDHKeys;
  }
}

// ---- Public-key algorithm registry --------------------------------------------------------------

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe, so an algorithm
// can be registered even from another unit's static initialiser without depending on
// initialisation order.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

// Hands out the bare map without locking. Callers must hold RegistryMutex for as long as they use
// the reference or an iterator into it.
std::map<int32_t, TElBuiltInPublicKeyAlgorithm>& Registry() {
  static std::map<int32_t, TElBuiltInPublicKeyAlgorithm> registry;
  return registry;
}

// The public-key codes the provider serves, from its start: RSA computes, the other kinds hold
// their public values. 0x7408 is no code of ours.
bool IsKnownPublicKeyCode(int32_t algorithm) {
  // A listed code is not a promise that a key can be created: InternalCreateKey turns away 0x7406
  // and 0x7409 although they are accepted here.
  switch (algorithm) {
    case 0x7401: case 0x7402: case 0x7403: case 0x7404: case 0x7405: case 0x7406: case 0x7407: case 0x7409:
    case 0x740A:
      return true;
    default:
      return false;
  }
}

// Marked noreturn because the callers go on to use the context right after their check, without an
// else branch or a return of their own.
[[noreturn]] void InvalidContext() {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
}

}  // namespace

// Adds, replaces or removes the entry for a code. An entry with neither factory means removal; one
// with just CreateOperation is stored, and InternalCreateKey then falls back to the public-value
// key for that code. Registering a code twice keeps the later entry.
void RegisterBuiltInPublicKeyAlgorithm(int32_t algorithm, TElBuiltInPublicKeyAlgorithm entry) {
  std::lock_guard<std::mutex> guard(RegistryMutex());
  if (!entry.CreateKey && !entry.CreateOperation) {
    Registry().erase(algorithm);
  } else {
    Registry()[algorithm] = std::move(entry);
  }
}

// Copies the entry out while the lock is held, so the caller can run its factories after the lock
// is released, and a concurrent replacement or removal cannot pull the entry away from under it.
// When the code is absent, entry is left as it was.
bool FindBuiltInPublicKeyAlgorithm(int32_t algorithm, TElBuiltInPublicKeyAlgorithm& entry) {
  std::lock_guard<std::mutex> guard(RegistryMutex());
  auto it = Registry().find(algorithm);
  if (it == Registry().end()) return false;
  entry = it->second;
  return true;
}

// ---- Construction -------------------------------------------------------------------------------

TElBuiltInCryptoProvider::TElBuiltInCryptoProvider(ConstructionToken token) : TElRirovadaCryptoProvider(token) {}

// Cleans up only if Init has run and Deinit has not. The call is qualified because virtual
// dispatch in a destructor stops at this class anyway, the derived part being gone already.
TElBuiltInCryptoProvider::~TElBuiltInCryptoProvider() {
  if (!FDeinitialized && FLock) TElBuiltInCryptoProvider::Deinit();
}

// BuiltInOptions casts to this type without a check, so an override must return this class or one
// derived from it.
std::unique_ptr<TElCustomCryptoProviderOptions> TElBuiltInCryptoProvider::CreateOptions() {
  return std::make_unique<TElBuiltInCryptoProviderOptions>();
}

// The static_cast relies on CreateOptions having made the object; with an options object of an
// unrelated class the result would be undefined behaviour.
TElBuiltInCryptoProviderOptions& TElBuiltInCryptoProvider::BuiltInOptions() const {
  return static_cast<TElBuiltInCryptoProviderOptions&>(Options());
}

// Builds the generator and both locks. Since Deinit frees these same members, running Init again
// after it gives the provider a fresh set and clears FDeinitialized.
void TElBuiltInCryptoProvider::Init() {
  FRandom = std::make_unique<TElRandom>();
  // The tick count alone is guessable; the system's randomness makes the state unpredictable.
  SBRndSeedFromSystem(*FRandom);
  FRandomAccess = std::make_unique<TElSharedResource>();
  FLock = std::make_unique<TElSharedResource>();
  FDeinitialized = false;
  // RSA is part of what every built-in provider computes, whoever links it; the other kinds'
  // keys are there from the start too, so the provider's answers never depend on what ran before.
  RegisterBuiltInRSA();
  RegisterBuiltInPublicValueKeys();
}

// Announces the end of each tracked key, object and context and cuts the provider's link to it,
// without deleting any of them, since their callers hold the owning pointers. The entries are not
// erased inside the loops, because changing a vector during a range-based for would invalidate its
// iterators; each list is cleared once its loop is done.
void TElBuiltInCryptoProvider::ClearTracked() {
  TElWriteLock lock(*FLock);
  for (TElCustomCryptoKey* key : FKeys) {
    DoDestroyObject(key);
    UntrackKey(key);
  }
  FKeys.clear();
  for (TElCustomCryptoObject* obj : FObjects) {
    DoDestroyObject(obj);
    UntrackObject(obj);
  }
  FObjects.clear();
  for (TElCustomCryptoContext* context : FContexts) {
    DoDestroyObject(context);
    // With the flag cleared, a later ReleaseCryptoContext no longer calls ForgetContext, which
    // would lock FLock.
    static_cast<TElBuiltInCryptoContext*>(context)->FTracked = false;
  }
  FContexts.clear();
}

// May be called repeatedly: the second call finds FDeinitialized set and returns, and a provider
// whose Init never ran has no FLock and returns as well.
void TElBuiltInCryptoProvider::Deinit() {
  if (FDeinitialized || !FLock) return;
  // Keys and contexts still held by callers belong to them (they are unique_ptrs): the provider
  // announces their end and lets go of them, so that nothing refers back to a provider that is gone.
  ClearTracked();
  FRandom.reset();
  FRandomAccess.reset();
  FLock.reset();
  FDeinitialized = true;
}

// Takes a key off the list and does nothing if it is not there, as for a key made while StoreKeys
// was off. It takes the write lock itself, so it must not be called from code that already holds
// FLock unless that lock can be nested.
void TElBuiltInCryptoProvider::ForgetKey(TElCustomCryptoKey* key) {
  TElWriteLock lock(*FLock);
  FKeys.erase(std::remove(FKeys.begin(), FKeys.end(), key), FKeys.end());
}

void TElBuiltInCryptoProvider::ForgetObject(TElCustomCryptoObject* obj) {
  TElWriteLock lock(*FLock);
  FObjects.erase(std::remove(FObjects.begin(), FObjects.end(), obj), FObjects.end());
}

// Called by ReleaseCryptoContext for contexts whose FTracked is set. The context is still alive at
// that point; only the pointer value is compared.
void TElBuiltInCryptoProvider::ForgetContext(TElBuiltInCryptoContext* context) {
  TElWriteLock lock(*FLock);
  FContexts.erase(std::remove(FContexts.begin(), FContexts.end(), context), FContexts.end());
}

// Counts contexts opened while StoreKeys was on and not yet forgotten. It dereferences FLock, so
// it is valid only between Init and Deinit.
int32_t TElBuiltInCryptoProvider::TrackedContextCount() {
  TElReadLock lock(*FLock);
  return static_cast<int32_t>(FContexts.size());
}

int32_t TElBuiltInCryptoProvider::TrackedKeyCount() {
  TElReadLock lock(*FLock);
  return static_cast<int32_t>(FKeys.size());
}

// ---- Singletons ---------------------------------------------------------------------------------

TElCustomCryptoProvider* TElBuiltInCryptoProvider::DefaultInstance() {
  static std::atomic<TElBuiltInCryptoProvider*> slot{nullptr};
  // The atomic slot holds the one shared instance, and the lambda supplies a new provider when one
  // has to be made. The extended provider has a slot of its own below, so the two defaults are
  // distinct objects.
  return &GetOrCreateGlobalObject(slot, [] { return Create<TElBuiltInCryptoProvider>(); });
}

void TElBuiltInCryptoProvider::SetAsDefault() {
  DoSetAsDefault(CryptoProviderClassOf<TElBuiltInCryptoProvider>());
}

TElCustomCryptoProvider* TElBuiltInExtendedCryptoProvider::DefaultInstance() {
  static std::atomic<TElBuiltInExtendedCryptoProvider*> slot{nullptr};
  return &GetOrCreateGlobalObject(slot, [] { return Create<TElBuiltInExtendedCryptoProvider>(); });
}

void TElBuiltInExtendedCryptoProvider::SetAsDefault() {
  DoSetAsDefault(CryptoProviderClassOf<TElBuiltInExtendedCryptoProvider>());
}

TElCustomCryptoProvider* BuiltInCryptoProviderEx() { return TElBuiltInExtendedCryptoProvider::DefaultInstance(); }

// ---- Symmetric cipher factories ------------------------------------------------------------------

bool TElBuiltInSymmetricCryptoFactory::IsAlgorithmSupported(int32_t, int32_t) const { return false; }
// The plain factory supports no cipher and reports 0 for both lengths. Callers must read 0 as no
// answer and not as a usable key or block size.
int32_t TElBuiltInSymmetricCryptoFactory::GetDefaultKeyLength(int32_t) const { return 0; }
int32_t TElBuiltInSymmetricCryptoFactory::GetDefaultBlockLength(int32_t) const { return 0; }

// Together with the extended provider's version below, this is the point where the two providers
// differ in cipher support: the plain factory refuses each algorithm, the extended one brings its
// own class.
std::unique_ptr<TElBuiltInSymmetricCryptoFactory> TElBuiltInCryptoProvider::CreateSymmetricCryptoFactory() {
  return std::make_unique<TElBuiltInSymmetricCryptoFactory>();
}

std::unique_ptr<TElBuiltInSymmetricCryptoFactory> TElBuiltInExtendedCryptoProvider::CreateSymmetricCryptoFactory() {
  return std::make_unique<TElBuiltInExtendedSymmetricCryptoFactory>();
}

// ---- Support questions --------------------------------------------------------------------------

bool TElBuiltInCryptoProvider::IsAlgorithmSupported(int32_t algorithm, int32_t mode) {
  if (IsSymmetricKeyAlgorithm(algorithm)) {
    // The generic symmetric code is accepted without asking the factory, so a provider whose
    // factory supports nothing still says yes to it.
    return algorithm == SB_ALGORITHM_CNT_SYMMETRIC || CreateSymmetricCryptoFactory()->IsAlgorithmSupported(algorithm, mode);
  }
  if (IsHashAlgorithm(algorithm) || IsMACAlgorithm(algorithm)) {
    // The generic MAC code is likewise accepted outright; the hash engine decides about the other
    // hash and MAC codes. The mode plays no part here.
    return algorithm == SB_ALGORITHM_MAC_GENERIC || TElBuiltInHashFunction::IsAlgorithmSupported(algorithm);
  }
  // The answer comes from the fixed list and not from the registry, so registering or removing an
  // entry does not change it.
  if (IsPublicKeyAlgorithm(algorithm)) return IsKnownPublicKeyCode(algorithm);
  return false;
}

bool TElBuiltInCryptoProvider::IsAlgorithmSupported(const ByteArray& algOID, const ByteArray&, int32_t mode) {
  // The algorithm parameters are ignored; the OID alone selects the code, and an OID without one
  // gives false instead of an error.
  int32_t algorithm = GetAlgorithmByOID(algOID, true);
  if (algorithm == SB_ALGORITHM_UNKNOWN) return false;
  return IsAlgorithmSupported(algorithm, mode);
}

// Narrows the answer step by step: operations that need no algorithm are settled first, then the
// algorithm is checked, then the key. The key is touched only for key-driven operations, so a null
// key is acceptable for the others.
bool TElBuiltInCryptoProvider::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode,
                                                    TElCustomCryptoKey* key, TElRelativeDistinguishedName*) {
  if (IsAlgorithmIndependentOperation(operation)) return operation != 12;
  if (operation == SB_OPTYPE_SIGN || operation == SB_OPTYPE_VERIFY) return false;
  if (!IsAlgorithmSupported(algorithm, mode)) return false;
  // From here on the answer depends on the key, and a missing key means no.
  if (!IsKeyDrivenOperation(operation)) return true;
  if (key == nullptr) return false;
  // A secret-key operation needs a key that both holds its secret part and is exportable. A key
  // with only public values fails the first test, and a secret key marked non-exportable fails the
  // second.
  if (IsSecretKeyOperation(operation) && !(key->GetIsSecret() && key->GetIsExportable())) return false;
  // DSA and ECDSA are signature schemes and have no encryption, whatever the key holds.
  if ((operation == SB_OPTYPE_ENCRYPT || operation == SB_OPTYPE_DECRYPT) &&
      (algorithm == SB_ALGORITHM_PK_DSA || algorithm == SB_ALGORITHM_PK_ECDSA)) {
    return false;
  }
  return true;
}

bool TElBuiltInCryptoProvider::IsOperationSupported(int32_t operation, const ByteArray& algOID,
                                                    const ByteArray& algParams, int32_t mode,
                                                    TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) {
  // Answered before the OID lookup, so an unknown or empty OID does not turn an
  // algorithm-independent operation into a no.
  if (IsAlgorithmIndependentOperation(operation)) return operation != 12;
  int32_t algorithm = GetAlgorithmByOID(algOID, true);
  if (algorithm == SB_ALGORITHM_UNKNOWN) return false;
  (void)algParams;
  return IsOperationSupported(operation, algorithm, mode, key, params);
}

// Reacts to a property it does not know in two ways: hash and MAC algorithms throw, while
// symmetric ones return an empty array. Other algorithms, public-key ones included, are refused as
// unsupported. The mode is ignored.
ByteArray TElBuiltInCryptoProvider::GetAlgorithmProperty(int32_t algorithm, int32_t, const ByteArray& propID) {
  if (IsHashAlgorithm(algorithm) || IsMACAlgorithm(algorithm)) {
    // The size is given in bits, so a hash with a 32-byte digest reports 256.
    if (propID == SB_ALGPROP_DIGEST_SIZE) return GetBufferFromInteger(GetDigestSizeBits(algorithm));
    throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_UNKNOWN_ALGORITHM_PROPERTY,
                                 FormatErrorMessage("Unknown algorithm property (%s)", {BinaryToString(propID)}));
  }
  if (IsSymmetricKeyAlgorithm(algorithm)) {
    const auto factory = CreateSymmetricCryptoFactory();
    // Both sizes come from the factory, so a provider with the plain factory answers 0 here and
    // for the block size.
    if (propID == SB_ALGPROP_DEFAULT_KEY_SIZE) return GetBufferFromInteger(factory->GetDefaultKeyLength(algorithm));
    if (propID == SB_ALGPROP_BLOCK_SIZE) return GetBufferFromInteger(factory->GetDefaultBlockLength(algorithm));
    return {};
  }
  UnsupportedAlgorithm(algorithm);
}

ByteArray TElBuiltInCryptoProvider::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray&, int32_t mode,
                                                         const ByteArray& propID) {
  int32_t algorithm = GetAlgorithmByOID(algOID, true);
  // This call has to throw, because the number looked up is of no use below; the error then names
  // the OID the caller passed and not the unknown code.
  if (algorithm == SB_ALGORITHM_UNKNOWN) UnsupportedAlgorithm(algOID);
  return GetAlgorithmProperty(algorithm, mode, propID);
}

int32_t TElBuiltInCryptoProvider::GetAlgorithmClass(int32_t algorithm) {
  if (IsSymmetricKeyAlgorithm(algorithm)) {
    // RC4 and the identity cipher count as stream ciphers; each other symmetric code is classed as
    // a block cipher, even one that the factory does not support.
    const bool stream = algorithm == SB_ALGORITHM_CNT_RC4 || algorithm == SB_ALGORITHM_CNT_IDENTITY;
    return stream ? SB_ALGCLASS_STREAM : SB_ALGCLASS_BLOCK;
  }
  if (IsPublicKeyAlgorithm(algorithm)) return SB_ALGCLASS_PUBLICKEY;
  if (IsHashAlgorithm(algorithm) || IsMACAlgorithm(algorithm)) return SB_ALGCLASS_HASH;
  return SB_ALGCLASS_UNKNOWN;
}

int32_t TElBuiltInCryptoProvider::GetAlgorithmClass(const ByteArray& algOID, const ByteArray&) {
  int32_t algorithm = GetAlgorithmByOID(algOID, true);
  // Unlike GetAlgorithmProperty, an unknown OID is no error here; it gives the unknown class.
  if (algorithm == SB_ALGORITHM_UNKNOWN) return SB_ALGCLASS_UNKNOWN;
  return GetAlgorithmClass(algorithm);
}

// ---- Keys ---------------------------------------------------------------------------------------

void TElBuiltInCryptoProvider::TrackNewKey(TElCustomCryptoKey* key) {
  if (Options().StoreKeys()) {
    TElWriteLock lock(*FLock);
    FKeys.push_back(key);
    TrackKey(key);
  }
}

// Common path of both CreateKey overloads: settle the algorithm code, choose the key class, set
// mode and properties, then track and announce the key. A code that no branch serves, such as a
// plain hash, leaves key null and ends in the unsupported-algorithm error.
std::unique_ptr<TElCustomCryptoKey> TElBuiltInCryptoProvider::InternalCreateKey(
    int32_t algorithm, int32_t mode, const ByteArray& algOID, const ByteArray& algParams,
    TElRelativeDistinguishedName* params) {
  // The OID overload passes SB_ALGORITHM_UNKNOWN to ask for this lookup; when a code is given, the
  // OID is not used to choose the algorithm.
  if (algorithm == SB_ALGORITHM_UNKNOWN) algorithm = GetAlgorithmByOID(algOID, false);
  std::unique_ptr<TElCustomCryptoKey> key;
  if (IsPublicKeyAlgorithm(algorithm)) {
    TElBuiltInPublicKeyAlgorithm entry;
    // ECDSA (0x7406) and the second EC code (0x7409) have no key class of their own.
    if (algorithm != 0x7406 && algorithm != 0x7409 && IsKnownPublicKeyCode(algorithm)) {
      // A registered factory has first choice. If there is no entry, the entry has no CreateKey,
      // or the factory returns null, the next line makes a key that holds the public values.
      if (FindBuiltInPublicKeyAlgorithm(algorithm, entry) && entry.CreateKey) key = entry.CreateKey(this);
      if (!key) key = CreateBuiltInPublicValueKey(this, algorithm);
    }
  } else if (IsSymmetricKeyAlgorithm(algorithm)) {
    // A key created by number has no OID, so one is derived from the code; an OID given by the
    // caller is kept as it is.
    ByteArray oid = algOID.empty() ? GetOIDByAlgorithm(algorithm) : algOID;
    key = std::make_unique<TElBuiltInSymmetricCryptoKey>(this, algorithm, oid, algParams);
  } else if (IsMACAlgorithm(algorithm)) {
    key = std::make_unique<TElBuiltInMACKey>(this, algorithm);
  }
  if (!key) {
    UnsupportedAlgorithm<EElBuiltInCryptoProviderError>(algorithm);
  }
  key->SetMode(mode);
  if (params != nullptr) {
    // Each entry of params becomes a key property, its OID as the name and its value as the
    // content.
    for (int32_t i = 0; i < params->GetCount(); ++i) key->SetKeyProp(params->GetOIDs(i), params->GetValues(i));
  }
  // Tracking follows the property loop on purpose: if SetKeyProp throws, the unique_ptr frees a
  // key that is not yet on FKeys.
  TrackNewKey(key.get());
  DoCreateObject(key.get());
  return key;
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInCryptoProvider::CreateKey(int32_t algorithm, int32_t mode,
                                                                        TElRelativeDistinguishedName* params) {
  return InternalCreateKey(algorithm, mode, {}, {}, params);
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInCryptoProvider::CreateKey(const ByteArray& algOID,
                                                                        const ByteArray& algParams,
                                                                        TElRelativeDistinguishedName* params) {
  // The mode is 0 here, since this overload has no mode argument.
  return InternalCreateKey(SB_ALGORITHM_UNKNOWN, 0, algOID, algParams, params);
}

// Copies a key belonging to this provider and treats the copy like a new key: it is tracked if
// StoreKeys is on, and it is announced. A key that this provider does not own is refused with an
// exception.
std::unique_ptr<TElCustomCryptoKey> TElBuiltInCryptoProvider::CloneKey(TElCustomCryptoKey* key) {
  if (!OwnsObject(key)) InvalidKeyMaterial<EElBuiltInCryptoProviderError>();
  std::unique_ptr<TElCustomCryptoKey> copy = key->Clone();
  TrackNewKey(copy.get());
  DoCreateObject(copy.get());
  return copy;
}

// Announces the key's end while it still exists, then destroys it. A null key or one of another
// provider is silently left alone, so the caller's pointer stays set in that case; after a real
// release it is null.
void TElBuiltInCryptoProvider::ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) {
  if (!key || !OwnsObject(key.get())) return;
  DoDestroyObject(key.get());
  key.reset();  // the key's destructor takes it off FKeys
}

void TElBuiltInCryptoProvider::DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) { ReleaseKey(key); }

// Decrypts the wrapped key bytes with the given key and loads the plain bytes into a new key of
// the wrapped key's own algorithm. The two OID pairs are easy to confuse: encKeyAlgOID describes
// the key inside, keyAlgOID the algorithm that unwraps it.
std::unique_ptr<TElCustomCryptoKey> TElBuiltInCryptoProvider::DecryptKey(
    const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID, const ByteArray& encKeyAlgParams,
    TElCustomCryptoKey* key, const ByteArray& keyAlgOID, const ByteArray& keyAlgParams,
    TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // This also refuses a null key and a key without an exportable secret part if the operation
  // counts as key-driven and secret, before any data is decrypted.
  if (!IsOperationSupported(SB_OPTYPE_KEY_DECRYPT, keyAlgOID, keyAlgParams, 0, key, params)) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Decryption failed");
  }
  ByteArray plain = QuerySized([&](uint8_t* buffer, int32_t& size) {
    Decrypt(keyAlgOID, keyAlgParams, 0, key, encKey, encKeySize, buffer, size, params);
  });
  // The same params serve twice: they go to the decryption above, and here each of their entries
  // is set as a property on the new key.
  std::unique_ptr<TElCustomCryptoKey> result = CreateKey(encKeyAlgOID, encKeyAlgParams, params);
  result->SetValue(plain);
  // The plain key bytes are overwritten once the new key has been given its value, so that they do
  // not linger in the freed buffer.
  std::fill(plain.begin(), plain.end(), 0);
  return result;
}

// ---- Crypto objects and key containers ----------------------------------------------------------

std::unique_ptr<TElCustomCryptoObject> TElBuiltInCryptoProvider::CreateObject(TElRelativeDistinguishedName*) {
  // This build carries no generic key objects.
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

// Accepts only an object of this provider and throws for others. The copy is put on FObjects only
// when StoreKeys is on.
std::unique_ptr<TElCustomCryptoObject> TElBuiltInCryptoProvider::CloneObject(TElCustomCryptoObject* obj) {
  if (!OwnsObject(obj)) InvalidKeyMaterial<EElBuiltInCryptoProviderError>();
  std::unique_ptr<TElCustomCryptoObject> copy = obj->Clone();
  if (Options().StoreKeys()) {
    TElWriteLock lock(*FLock);
    FObjects.push_back(copy.get());
    TrackObject(copy.get());
  }
  return copy;
}

// Follows the rules of ReleaseKey: a null or foreign object is left with the caller, and the end
// is announced before the object is destroyed.
void TElBuiltInCryptoProvider::ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) {
  if (!obj || !OwnsObject(obj.get())) return;
  DoDestroyObject(obj.get());
  obj.reset();
}

void TElBuiltInCryptoProvider::DeleteObject(std::unique_ptr<TElCustomCryptoObject>& obj) { ReleaseObject(obj); }

namespace {
// Throws on both paths. An access mode above 1, for example 2, is reported as an unsupported mode;
// 0 and 1 pass that test and are told that the operation itself is unsupported.
void CheckAccessMode(TSBKeyContainerAccessMode accessMode) {
  if (static_cast<int32_t>(accessMode) > 1) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ACCESS_MODE,
                                        "Unsupported key container access mode");
  }
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}
}  // namespace

std::unique_ptr<TElCustomCryptoKeyContainer> TElBuiltInCryptoProvider::CreateKeyContainer(
    bool, const UString&, TSBKeyContainerAccessMode accessMode, TElRelativeDistinguishedName*) {
  // CheckAccessMode does not return normally, so the return below only satisfies the signature and
  // callers do not get a null container.
  CheckAccessMode(accessMode);
  return nullptr;
}

std::unique_ptr<TElCustomCryptoKeyContainer> TElBuiltInCryptoProvider::OpenKeyContainer(
    const UString&, TSBKeyContainerAccessMode accessMode, bool, TElRelativeDistinguishedName*) {
  CheckAccessMode(accessMode);
  return nullptr;
}

void TElBuiltInCryptoProvider::ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) {
  if (!keyContainer || !OwnsObject(keyContainer.get())) return;
  DoDestroyObject(keyContainer.get());
  keyContainer.reset();
}

void TElBuiltInCryptoProvider::DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) {
  ReleaseKeyContainer(keyContainer);
}

// There are no containers to list, so the count is 0 and the caller's vector is left untouched,
// whatever it already held.
int32_t TElBuiltInCryptoProvider::ListKeyContainers(std::vector<UString>&, TElRelativeDistinguishedName*) {
  return 0;
}

int32_t TElBuiltInCryptoProvider::ListKeyContainers(std::vector<UString>&, int32_t, int32_t,
                                                    TElRelativeDistinguishedName*) {
  return 0;
}

// ---- Contexts -----------------------------------------------------------------------------------

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::OpenContext(
    int32_t algorithm, const ByteArray* algOID, const ByteArray& algParams, int32_t mode, TElCustomCryptoKey* key,
    TElRelativeDistinguishedName* params, TSBBuiltInCryptoContextOperation operation, bool detached,
    const void* sigBuffer, int32_t sigSize) {
  // A non-null algOID takes precedence and overwrites the algorithm number, for which the OID
  // overloads pass a mere 0. Errors then name the OID, so the caller sees the value it supplied.
  if (algOID != nullptr) {
    algorithm = GetAlgorithmByOID(*algOID, true);
    if (algorithm == SB_ALGORITHM_UNKNOWN || !IsAlgorithmSupported(algorithm, mode)) UnsupportedAlgorithm(*algOID);
  } else if (!IsAlgorithmSupported(algorithm, mode)) {
    UnsupportedAlgorithm(algorithm);
  }
  // A hash context needs a hash or MAC algorithm; a supported public-key code, for instance,
  // passes the check above and is stopped here.
  if (operation == ccoHash && !IsHashAlgorithm(algorithm) && !IsMACAlgorithm(algorithm)) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM,
                                        FormatErrorMessage("Unsupported hash algorithm (%d)", {algorithm}));
  }
  std::unique_ptr<TElBuiltInCryptoContext> context;
  if (algOID != nullptr) {
    context = std::make_unique<TElBuiltInCryptoContext>(*algOID, algParams, mode, key, this, params);
  } else {
    context = std::make_unique<TElBuiltInCryptoContext>(algorithm, mode, key, this, params);
  }
  if (operation != ccoHash) {
    // Encryption, decryption, signing and verification run on public-key contexts alone. A
    // supported symmetric or hash algorithm gets this far and is refused here, before PKICrypto is
    // used.
    if (context->ContextType() != cctPKICrypto) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_ALGORITHM, "Invalid algorithm");
    }
    TElBuiltInPublicKeyOperation* pki = context->PKICrypto();
    switch (operation) {
      case ccoEncrypt:
      case ccoDecrypt:
        // Input for encryption and decryption is collected in the spool and processed in one go by
        // PublicKeyFinal, so the spool has to start empty.
        context->Spool().clear();
        context->SetOperation(operation);
        break;
      case ccoSign:
        pki->SignInit(detached);
        // The detached flag is folded into the operation code. SignUpdate and SignFinal accept
        // either code, and PublicKeyFinal handles both alike.
        context->SetOperation(detached ? ccoSignDetached : ccoSign);
        break;
      // Verification. The form depends on whether a signature was handed over: 256 signature bytes
      // give ccoVerifyDetached, while a null buffer or a size of 0 or less leaves the signature
      // empty and gives ccoVerify, where VerifyFinal also returns the recovered data.
      default: {
        ByteArray signature;
        if (sigBuffer != nullptr && sigSize > 0) {
          const auto* p = static_cast<const uint8_t*>(sigBuffer);
          signature.assign(p, p + sigSize);
        }
        pki->VerifyInit(signature);
        context->SetOperation(signature.empty() ? ccoVerify : ccoVerifyDetached);
        break;
      }
    }
  }
  // Tracking is left until the setup has succeeded, so an exception from SignInit or VerifyInit
  // frees the context without leaving a dangling pointer in FContexts.
  if (Options().StoreKeys()) {
    TElWriteLock lock(*FLock);
    FContexts.push_back(context.get());
    context->FTracked = true;
  }
  DoCreateObject(context.get());
  return context;
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::EncryptInit(int32_t algorithm, int32_t mode,
                                                                              TElCustomCryptoKey* key,
                                                                              TElRelativeDistinguishedName* params,
                                                                              const TSBProgressFunc&, void*) {
  // The null OID pointer tells OpenContext to use the number. The progress callback and its data
  // are not used.
  return OpenContext(algorithm, nullptr, {}, mode, key, params, ccoEncrypt, false, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::EncryptInit(const ByteArray& algOID,
                                                                              const ByteArray& algParams, int32_t mode,
                                                                              TElCustomCryptoKey* key,
                                                                              TElRelativeDistinguishedName* params,
                                                                              const TSBProgressFunc&, void*) {
  // The 0 is only a filler for the algorithm; OpenContext replaces it with the code found for the
  // OID.
  return OpenContext(0, &algOID, algParams, mode, key, params, ccoEncrypt, false, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::DecryptInit(int32_t algorithm, int32_t mode,
                                                                              TElCustomCryptoKey* key,
                                                                              TElRelativeDistinguishedName* params,
                                                                              const TSBProgressFunc&, void*) {
  return OpenContext(algorithm, nullptr, {}, mode, key, params, ccoDecrypt, false, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::DecryptInit(const ByteArray& algOID,
                                                                              const ByteArray& algParams, int32_t mode,
                                                                              TElCustomCryptoKey* key,
                                                                              TElRelativeDistinguishedName* params,
                                                                              const TSBProgressFunc&, void*) {
  return OpenContext(0, &algOID, algParams, mode, key, params, ccoDecrypt, false, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::SignInit(int32_t algorithm,
                                                                           TElCustomCryptoKey* key, bool detached,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc&, void*) {
  return OpenContext(algorithm, nullptr, {}, 0, key, params, ccoSign, detached, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::SignInit(const ByteArray& algOID,
                                                                           const ByteArray& algParams,
                                                                           TElCustomCryptoKey* key, bool detached,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc&, void*) {
  return OpenContext(0, &algOID, algParams, 0, key, params, ccoSign, detached, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::VerifyInit(int32_t algorithm,
                                                                             TElCustomCryptoKey* key,
                                                                             const void* sigBuffer, int32_t sigSize,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc&, void*) {
  // Asks for ccoVerify even when a signature is passed; OpenContext changes it to the detached
  // form if the signature is not empty.
  return OpenContext(algorithm, nullptr, {}, 0, key, params, ccoVerify, false, sigBuffer, sigSize);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::VerifyInit(const ByteArray& algOID,
                                                                             const ByteArray& algParams,
                                                                             TElCustomCryptoKey* key,
                                                                             const void* sigBuffer, int32_t sigSize,
                                                                             TElRelativeDistinguishedName* params,
                                                                             const TSBProgressFunc&, void*) {
  return OpenContext(0, &algOID, algParams, 0, key, params, ccoVerify, false, sigBuffer, sigSize);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::HashInit(int32_t algorithm,
                                                                           TElCustomCryptoKey* key,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc&, void*) {
  // The key is passed on for MAC algorithms, which share this path with plain hashes.
  return OpenContext(algorithm, nullptr, {}, 0, key, params, ccoHash, false, nullptr, 0);
}

std::unique_ptr<TElCustomCryptoContext> TElBuiltInCryptoProvider::HashInit(const ByteArray& algOID,
                                                                           const ByteArray& algParams,
                                                                           TElCustomCryptoKey* key,
                                                                           TElRelativeDistinguishedName* params,
                                                                           const TSBProgressFunc&, void*) {
  return OpenContext(0, &algOID, algParams, 0, key, params, ccoHash, false, nullptr, 0);
}

// Gatekeeper of the update and final calls. It refuses a null context, one of a foreign class, one
// opened by another provider, and one whose type is not among those the three flags admit. The
// operation itself is not checked here, so the encrypt, decrypt, sign and verify calls compare it
// themselves.
TElBuiltInCryptoContext& TElBuiltInCryptoProvider::CheckContext(TElCustomCryptoContext* context, bool symmetric,
                                                                bool publicKey, bool hash) {
  auto* ctx = dynamic_cast<TElBuiltInCryptoContext*>(context);
  if (ctx == nullptr || ctx->Provider() != this) InvalidContext();
  TSBBuiltInCryptoContextType type = ctx->ContextType();
  bool ok = (symmetric && type == cctSymCrypto) || (publicKey && type == cctPKICrypto) || (hash && type == cctHash);
  if (!ok) InvalidContext();
  return *ctx;
}

namespace {
// A null buffer is acceptable with size 0, which makes an empty update legal. Negative sizes are
// refused, so the pointer arithmetic and unsigned casts that follow see only 0 or more.
void CheckSizes(const void* inBuffer, int32_t inSize) {
  if (inSize < 0 || (inSize > 0 && inBuffer == nullptr)) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  }
}

// The update calls of the public-key operations: without an output buffer the call is a size
// query, answered with 1; otherwise the input is handed on and nothing is written.
template <class Feed>
void PublicKeyUpdate(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize, Feed feed) {
  // A call with a null output buffer consumes no input, even if input was passed. The caller must
  // repeat it with a non-null buffer, or that piece of data is missing from the result.
  if (outBuffer == nullptr) {
    outSize = 1;
    return;
  }
  CheckSizes(inBuffer, inSize);
  feed();
  outSize = 0;
}

// Appends the input to the context's spool, so several updates act as one message: pieces of 10
// and 22 bytes leave 32 bytes for the final call. The size must have passed CheckSizes.
void SpoolInput(TElBuiltInCryptoContext& ctx, const void* inBuffer, int32_t inSize) {
  const auto* p = static_cast<const uint8_t*>(inBuffer);
  ctx.Spool().insert(ctx.Spool().end(), p, p + inSize);
}
}  // namespace

void TElBuiltInCryptoProvider::EncryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                             void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                             const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, true, true, false);
  // A context serves only the operation it was opened for, so one from DecryptInit is rejected
  // here although its type fits.
  if (ctx.Operation() != ccoEncrypt) InvalidContext();
  PublicKeyUpdate(inBuffer, inSize, outBuffer, outSize, [&] { SpoolInput(ctx, inBuffer, inSize); });
}

void TElBuiltInCryptoProvider::DecryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                             void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                             const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, true, true, false);
  if (ctx.Operation() != ccoDecrypt) InvalidContext();
  PublicKeyUpdate(inBuffer, inSize, outBuffer, outSize, [&] { SpoolInput(ctx, inBuffer, inSize); });
}

void TElBuiltInCryptoProvider::SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                          void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                          const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, true, false);
  if (ctx.Operation() != ccoSign && ctx.Operation() != ccoSignDetached) InvalidContext();
  // Signing does not use the spool; each piece goes straight to the operation, which SignFinal
  // later completes.
  PublicKeyUpdate(inBuffer, inSize, outBuffer, outSize, [&] { ctx.PKICrypto()->SignUpdate(inBuffer, inSize); });
}

void TElBuiltInCryptoProvider::VerifyUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize,
                                            void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName*,
                                            const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, true, false);
  if (ctx.Operation() != ccoVerify && ctx.Operation() != ccoVerifyDetached) InvalidContext();
  PublicKeyUpdate(inBuffer, inSize, outBuffer, outSize, [&] { ctx.PKICrypto()->VerifyUpdate(inBuffer, inSize); });
}

// Shared end of encryption, decryption and signing, used with the usual pair of calls. For a
// 256-byte result, the call with a null buffer sets size to 256, and the call with a buffer of
// that size copies the bytes and sets size to what was written. Input added after the first of
// these calls has no effect, because the result is already fixed.
void TElBuiltInCryptoProvider::PublicKeyFinal(TElBuiltInCryptoContext& ctx, void* buffer, int32_t& size) {
  // The operation runs once; a size query keeps its output for the call with the buffer.
  if (!ctx.FHasFinalOutput) {
    switch (ctx.Operation()) {
      case ccoEncrypt: ctx.FFinalOutput = ctx.PKICrypto()->Encrypt(ctx.Spool()); break;
      case ccoDecrypt: ctx.FFinalOutput = ctx.PKICrypto()->Decrypt(ctx.Spool()); break;
      case ccoSign:
      case ccoSignDetached: ctx.FFinalOutput = ctx.PKICrypto()->SignFinal(); break;
      default: InvalidContext();
    }
    // Set only after the operation has succeeded; if it throws, the flag stays false and a further
    // call runs it again.
    ctx.FHasFinalOutput = true;
  }
  const int32_t needed = static_cast<int32_t>(ctx.FFinalOutput.size());
  if (buffer == nullptr) {
    // An empty result is announced as 1, so that the caller has a real buffer to pass next; the
    // call with that buffer then sets size to 0.
    size = needed > 0 ? needed : 1;
    return;
  }
  // The result stays cached when this throws, so the caller can come back with a larger buffer
  // without repeating the operation.
  if (size < needed) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  }
  // The copy is skipped for an empty result, whose data pointer may be null and must not be given
  // to memcpy.
  if (needed > 0) std::memcpy(buffer, ctx.FFinalOutput.data(), static_cast<size_t>(needed));
  size = needed;
}

void TElBuiltInCryptoProvider::EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                            TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, true, true, false);
  if (ctx.Operation() != ccoEncrypt) InvalidContext();
  PublicKeyFinal(ctx, buffer, size);
}

void TElBuiltInCryptoProvider::DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                            TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, true, true, false);
  if (ctx.Operation() != ccoDecrypt) InvalidContext();
  PublicKeyFinal(ctx, buffer, size);
}

void TElBuiltInCryptoProvider::SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                         TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, true, false);
  if (ctx.Operation() != ccoSign && ctx.Operation() != ccoSignDetached) InvalidContext();
  PublicKeyFinal(ctx, buffer, size);
}

// Ends a verification in one of two forms. With a separate signature it only returns the verdict;
// otherwise it also copies out the recovered data. In both forms a call with a null buffer is a
// size query, and the failure code it returns says nothing about the signature.
int32_t TElBuiltInCryptoProvider::VerifyFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                                              TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, true, false);
  if (ctx.Operation() != ccoVerify && ctx.Operation() != ccoVerifyDetached) InvalidContext();
  if (ctx.Operation() == ccoVerifyDetached) {
    // Nothing is written for a detached signature, yet a non-null buffer is still needed to get
    // the verdict. The size query returns before the operation is touched.
    if (buffer == nullptr) {
      size = 1;
      return SB_VERIFY_FAILURE;
    }
    size = 0;
    return ctx.PKICrypto()->VerifyFinal();
  }
  // Without a separate signature the verification hands out what it recovered; it runs once,
  // so that the size query already knows that size.
  if (!ctx.FHasFinalOutput) {
    ctx.FFinalVerdict = ctx.PKICrypto()->VerifyFinal();
    // The recovered data is fetched after VerifyFinal, which has to run first to produce it.
    // Verdict and data are stored together, so a later call returns the pair from the same run.
    ctx.FFinalOutput = ctx.PKICrypto()->TakeRecovered();
    ctx.FHasFinalOutput = true;
  }
  const auto needed = static_cast<int32_t>(ctx.FFinalOutput.size());
  if (buffer == nullptr) {
    size = needed > 0 ? needed : 1;
    // The real verdict is already held in FFinalVerdict and is returned by the call that brings a
    // buffer.
    return SB_VERIFY_FAILURE;
  }
  if (size < needed) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  }
  if (needed > 0) std::memcpy(buffer, ctx.FFinalOutput.data(), static_cast<size_t>(needed));
  size = needed;
  // The data has been copied out whatever the verdict is, so the caller must check this value
  // before relying on the buffer.
  return ctx.FFinalVerdict;
}

void TElBuiltInCryptoProvider::HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                                          TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, false, true);
  CheckSizes(buffer, size);
  // CheckSizes has excluded negative sizes, so the cast to unsigned keeps the value.
  ctx.HashFunction()->Update(buffer, static_cast<uint32_t>(size));
}

// Returns the digest directly, without the size query of the other final calls. Nothing is cached
// in the context, so a second call reaches Finish again.
ByteArray TElBuiltInCryptoProvider::HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName*,
                                              const TSBProgressFunc&, void*) {
  TElBuiltInCryptoContext& ctx = CheckContext(context, false, false, true);
  return ctx.HashFunction()->Finish();
}

// Stricter than ReleaseKey: a null pointer is accepted, but a context of another class or provider
// raises an error. The context is first taken off FContexts, then announced while still alive, and
// destroyed last.
void TElBuiltInCryptoProvider::ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) {
  if (!context) return;
  auto* ctx = dynamic_cast<TElBuiltInCryptoContext*>(context.get());
  if (ctx == nullptr || ctx->Provider() != this) InvalidContext();
  if (ctx->FTracked) {
    ForgetContext(ctx);
    ctx->FTracked = false;
  }
  DoDestroyObject(ctx);
  context.reset();
}

// ---- Random data --------------------------------------------------------------------------------

void TElBuiltInCryptoProvider::RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName*) {
  TElWriteLock lock(*FRandomAccess);
  // Starts from a new generator, so whatever was seeded before is dropped. The caller's data goes
  // in first and is followed by the system's randomness, so equal baseData does not mean equal
  // output.
  FRandom = std::make_unique<TElRandom>();
  if (baseData != nullptr && baseDataSize > 0) FRandom->Seed(baseData, baseDataSize);
  SBRndSeedFromSystem(*FRandom);
  RandomSeedTime();
}

void TElBuiltInCryptoProvider::RandomSeed(const void* data, int32_t dataSize) {
  TElWriteLock lock(*FRandomAccess);
  // Null or empty data is ignored rather than reported.
  if (data != nullptr && dataSize > 0) FRandom->Seed(data, dataSize);
}

void TElBuiltInCryptoProvider::RandomGenerate(void* buffer, int32_t size) {
  // Generating changes the generator's state, so it takes the write lock and not a read lock.
  TElWriteLock lock(*FRandomAccess);
  if (buffer != nullptr && size > 0) FRandom->Generate(buffer, size);
}

int32_t TElBuiltInCryptoProvider::RandomGenerate(int32_t maxValue) {
  uint8_t bytes[4];
  {
    // The lock covers just the draw from the generator; the rest works on local variables.
    TElWriteLock lock(*FRandomAccess);
    FRandom->Generate(bytes, 4);
  }
  int32_t value;
  // memcpy turns the four bytes into an integer without alignment or aliasing trouble.
  std::memcpy(&value, bytes, sizeof(value));
  // A maximum of 0 means no limit and also keeps a zero divisor from the remainder below. The full
  // 32-bit value is returned, so it can be negative.
  if (maxValue == 0) return value;
  return providerarith::SignedRemainder(value, maxValue);
}

void TElBuiltInCryptoProvider::RandomSeedTime() {
  uint8_t buffer[48];
  const uint32_t tick = SBRndTimeSeed();
  const TElDateTime now = Now();
  // Fills the 48 bytes with four equal records of 12: the tick in the first 4 bytes and the time
  // in the next 8. Record 1 has its tick at offset 12 and its time at 16, and record 3 ends
  // exactly at 48. The copy reads 8 bytes of now, so TElDateTime must not be smaller than that.
  for (int i = 0; i < 4; ++i) {
    std::memcpy(buffer + i * 12, &tick, 4);
    std::memcpy(buffer + i * 12 + 4, &now, 8);
  }
  RandomSeed(buffer, sizeof(buffer));
}

ByteArray TElBuiltInCryptoProvider::GenerateKeyID() {
  uint8_t bytes[8];
  // Draws from the library-wide generator and not from FRandom, so RandomInit and RandomSeed on
  // this provider do not affect key IDs, and FRandomAccess is not needed. The 8 bytes are returned
  // in text form as UTF-8.
  SBRndGenerate(bytes, sizeof(bytes));
  return StrToUTF8(BinaryToString(bytes, sizeof(bytes)));
}

}  // namespace selvaro
