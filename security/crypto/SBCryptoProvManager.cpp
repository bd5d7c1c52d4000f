/*
 * Keeps an ordered list of crypto providers with one default among them, and picks the provider
 * that will run a given operation or algorithm. Selection asks the default first and then walks
 * the list in registration order, while the yes/no, property and class queries walk the list
 * alone. The list and default sit behind one shared lock, and the providers are held as plain
 * pointers that the manager does not delete. The built-in manager fills its list when constructed,
 * adding a platform provider if a hook supplies one, and its engine type switches providers on or
 * off. A process-wide instance is made on first use, and a hook may be installed before or after
 * that.
 */
#include "security/crypto/SBCryptoProvManager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"

namespace selvaro {

// ---- Search failures ----------------------------------------------------------------------------

void RaiseNoSuitableProvError(int32_t operation, int32_t algorithm, int32_t mode) {
  // The algorithm-only searches also end up here and pass operation 0, so a 0 in the message means
  // that no particular operation was asked for.
  throw EElCryptoProviderManagerError(
      SB_CRYPTOPROV_ERROR_UNSUPPORTED_CRYPTO_OP,
      FormatErrorMessage("Unsupported cryptographic operation. Operation: %d, Algorithm: %d, Mode: %d.",
                         {operation, algorithm, mode}));
}

void RaiseNoSuitableProvError(int32_t operation, const ByteArray& algOID, const ByteArray& algParams, int32_t mode) {
  throw EElCryptoProviderManagerError(
      SB_CRYPTOPROV_ERROR_UNSUPPORTED_CRYPTO_OP,
      FormatErrorMessage("Unsupported cryptographic operation. Operation: %d, Algorithm: %s, Params: %s, Mode: %d.",
                         {operation, OIDToStr(algOID), BinaryToString(algParams), mode}));
}

// ---- Custom manager -----------------------------------------------------------------------------

TElCustomCryptoProviderManager::TElCustomCryptoProviderManager() { TElCustomCryptoProviderManager::Init(); }

// The qualified call names this class's own Deinit. Virtual dispatch in a constructor or
// destructor does not reach a derived override anyway, which is why the built-in manager has its
// own pair of calls.
TElCustomCryptoProviderManager::~TElCustomCryptoProviderManager() { TElCustomCryptoProviderManager::Deinit(); }

// No restriction at this level; the built-in manager overrides this to narrow the choice under the
// FIPS engine type.
bool TElCustomCryptoProviderManager::IsProviderAllowed(TElCustomCryptoProvider*) { return true; }

// Callers test the index while it is still signed, before the cast to size_t, so a negative value
// is reported as it was passed. With two providers, index 2 gives "List index out of bounds (2)".
void TElCustomCryptoProviderManager::RaiseIndexError(int32_t index) {
  throw EElCryptoProviderManagerError(0, FormatErrorMessage("List index out of bounds (%d)", {index}));
}

// The returned position holds only until an earlier entry is removed: with three providers,
// erasing index 0 moves the one at 2 to 1. The pointer is stored as it is, so the provider has to
// outlive its registration.
int32_t TElCustomCryptoProviderManager::RegisterCryptoProvider(TElCustomCryptoProvider* prov) {
  TElWriteLock lock(FLock);
  prov->SetCryptoProviderManager(this);
  FProviders.push_back(prov);
  if (FDefaultProvider == nullptr) FDefaultProvider = prov;
  return static_cast<int32_t>(FProviders.size() - 1);
}

void TElCustomCryptoProviderManager::UnregisterCryptoProvider(TElCustomCryptoProvider* prov) {
  TElWriteLock lock(FLock);
  // This overload refuses the default however many times it is registered; the index overload can
  // still drop a surplus registration of it.
  if (prov == FDefaultProvider) {
    throw EElCryptoProviderManagerError(SB_CRYPTOPROV_ERROR_CANNOT_UNREGISTER_DEFAULT,
                                        "Cannot unregister the default cryptographic provider");
  }
  auto it = std::find(FProviders.begin(), FProviders.end(), prov);
  // An unknown provider is ignored without an error, and its manager link is left alone because it
  // may belong to another manager.
  if (it == FProviders.end()) return;
  prov->SetCryptoProviderManager(nullptr);
  FProviders.erase(it);
}

void TElCustomCryptoProviderManager::UnregisterCryptoProvider(int32_t index) {
  TElWriteLock lock(FLock);
  if (index < 0 || index >= static_cast<int32_t>(FProviders.size())) RaiseIndexError(index);
  TElCustomCryptoProvider* prov = FProviders[static_cast<size_t>(index)];
  // The count lets a duplicate of the default go while another registration remains. With the list
  // A, B, A and default A, index 0 passes because the count is 2; in the remaining B, A, index 1
  // is refused because the count is 1.
  if (prov == FDefaultProvider && std::count(FProviders.begin(), FProviders.end(), prov) == 1) {
    throw EElCryptoProviderManagerError(SB_CRYPTOPROV_ERROR_CANNOT_UNREGISTER_DEFAULT,
                                        "Cannot unregister the default cryptographic provider");
  }
  prov->SetCryptoProviderManager(nullptr);
  FProviders.erase(FProviders.begin() + index);
}

void TElCustomCryptoProviderManager::SetDefaultCryptoProvider(TElCustomCryptoProvider* prov) {
  TElWriteLock lock(FLock);
  // RegisterCryptoProvider takes the write lock again while this method holds it, so FLock must
  // allow re-entry by the thread that is writing. The same holds for SetDefaultCryptoProviderType.
  // Registering first keeps the default a member of the list.
  if (std::find(FProviders.begin(), FProviders.end(), prov) == FProviders.end()) RegisterCryptoProvider(prov);
  FDefaultProvider = prov;
}

void TElCustomCryptoProviderManager::SetDefaultCryptoProvider(int32_t index) {
  TElWriteLock lock(FLock);
  if (index < 0 || index >= static_cast<int32_t>(FProviders.size())) RaiseIndexError(index);
  FDefaultProvider = FProviders[static_cast<size_t>(index)];
}

void TElCustomCryptoProviderManager::SetDefaultCryptoProviderType(const TElCustomCryptoProviderClass& value) {
  TElWriteLock lock(FLock);
  // A default that already fits is kept, even if another instance of the class stands earlier in
  // the list. Otherwise the first registered match wins, and the class's default instance is
  // registered only when there is none.
  if (FDefaultProvider != nullptr && value.IsInstance(FDefaultProvider)) return;
  for (TElCustomCryptoProvider* prov : FProviders) {
    if (value.IsInstance(prov)) {
      FDefaultProvider = prov;
      return;
    }
  }
  TElCustomCryptoProvider* instance = value.GetDefaultInstance();
  RegisterCryptoProvider(instance);
  FDefaultProvider = instance;
}

// Runs ask under the read lock, so a provider's support test must not try to change this manager.
// The lock is released on return, and the caller then holds a plain pointer that nothing here
// keeps registered.
template <class Ask>
TElCustomCryptoProvider* TElCustomCryptoProviderManager::Search(Ask&& ask) {
  TElReadLock lock(FLock);
  // Having no default ends the search even when the list has entries. That state arises under the
  // FIPS engine type when no platform provider is found, and it makes each GetSuitableProvider
  // overload raise.
  if (FDefaultProvider == nullptr) return nullptr;
  // The default is asked without looking at its Enabled flag; the flag matters only in the walk
  // below. An enabled default that declined is simply asked once more there.
  if (ask(FDefaultProvider)) return FDefaultProvider;
  for (TElCustomCryptoProvider* prov : FProviders) {
    if (prov->Enabled() && ask(prov)) return prov;
  }
  return nullptr;
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetSuitableProvider(int32_t operation, int32_t algorithm,
                                                                             int32_t mode, TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params) {
  // The key and params go to each candidate as well, so a provider can decline because of the
  // particular key and the search moves on to the next.
  TElCustomCryptoProvider* found = Search([&](TElCustomCryptoProvider* p) {
    return p->IsOperationSupported(operation, algorithm, mode, key, params);
  });
  if (found == nullptr) RaiseNoSuitableProvError(operation, algorithm, mode);
  return found;
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetSuitableProvider(int32_t operation,
                                                                             const ByteArray& algOID,
                                                                             const ByteArray& algParams, int32_t mode,
                                                                             TElCustomCryptoKey* key,
                                                                             TElRelativeDistinguishedName* params) {
  TElCustomCryptoProvider* found = Search([&](TElCustomCryptoProvider* p) {
    return p->IsOperationSupported(operation, algOID, algParams, mode, key, params);
  });
  if (found == nullptr) RaiseNoSuitableProvError(operation, algOID, algParams, mode);
  return found;
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetSuitableProvider(int32_t algorithm, int32_t mode) {
  TElCustomCryptoProvider* found =
      Search([&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algorithm, mode); });
  if (found == nullptr) RaiseNoSuitableProvError(0, algorithm, mode);
  return found;
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetSuitableProvider(const ByteArray& algOID,
                                                                             const ByteArray& algParams,
                                                                             int32_t mode) {
  TElCustomCryptoProvider* found =
      Search([&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algOID, algParams, mode); });
  if (found == nullptr) RaiseNoSuitableProvError(0, algOID, algParams, mode);
  return found;
}

namespace {
// Takes no lock itself, so callers hold FLock for reading. Unlike Search it gives the default no
// preference: list order decides, and a disabled provider is skipped even if it is the default.
template <class Ask>
TElCustomCryptoProvider* FirstEnabled(const std::vector<TElCustomCryptoProvider*>& providers, Ask&& ask) {
  for (TElCustomCryptoProvider* prov : providers) {
    if (prov->Enabled() && ask(prov)) return prov;
  }
  return nullptr;
}
}  // namespace

bool TElCustomCryptoProviderManager::IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode,
                                                          TElCustomCryptoKey* key,
                                                          TElRelativeDistinguishedName* params) {
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) {
           return p->IsOperationSupported(operation, algorithm, mode, key, params);
         }) != nullptr;
}

bool TElCustomCryptoProviderManager::IsOperationSupported(int32_t operation, const ByteArray& algOID,
                                                          const ByteArray& algParams, int32_t mode,
                                                          TElCustomCryptoKey* key,
                                                          TElRelativeDistinguishedName* params) {
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) {
           return p->IsOperationSupported(operation, algOID, algParams, mode, key, params);
         }) != nullptr;
}

bool TElCustomCryptoProviderManager::IsAlgorithmSupported(int32_t algorithm, int32_t mode) {
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders,
                      [&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algorithm, mode); }) != nullptr;
}

bool TElCustomCryptoProviderManager::IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams,
                                                          int32_t mode) {
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) {
           return p->IsAlgorithmSupported(algOID, algParams, mode);
         }) != nullptr;
}

ByteArray TElCustomCryptoProviderManager::GetAlgorithmProperty(int32_t algorithm, int32_t mode,
                                                               const ByteArray& propID) {
  TElReadLock lock(FLock);
  // The provider is chosen by list order, so the property can come from a different provider than
  // the one GetSuitableProvider returns. An empty array can mean either that no provider supports
  // the algorithm or that the provider's own answer was empty.
  TElCustomCryptoProvider* prov =
      FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algorithm, mode); });
  return prov == nullptr ? ByteArray{} : prov->GetAlgorithmProperty(algorithm, mode, propID);
}

ByteArray TElCustomCryptoProviderManager::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams,
                                                               int32_t mode, const ByteArray& propID) {
  TElReadLock lock(FLock);
  TElCustomCryptoProvider* prov = FirstEnabled(
      FProviders, [&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algOID, algParams, mode); });
  return prov == nullptr ? ByteArray{} : prov->GetAlgorithmProperty(algOID, algParams, mode, propID);
}

int32_t TElCustomCryptoProviderManager::GetAlgorithmClass(int32_t algorithm) {
  TElReadLock lock(FLock);
  // The support test uses mode 0 because the caller gives no mode. A provider that declines the
  // algorithm at mode 0 is passed over, and 0 is the answer when none accepts.
  TElCustomCryptoProvider* prov =
      FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algorithm, 0); });
  return prov == nullptr ? 0 : prov->GetAlgorithmClass(algorithm);
}

int32_t TElCustomCryptoProviderManager::GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) {
  TElReadLock lock(FLock);
  TElCustomCryptoProvider* prov = FirstEnabled(
      FProviders, [&](TElCustomCryptoProvider* p) { return p->IsAlgorithmSupported(algOID, algParams, 0); });
  return prov == nullptr ? 0 : prov->GetAlgorithmClass(algOID, algParams);
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetDefaultCryptoProvider() {
  TElReadLock lock(FLock);
  return FDefaultProvider;
}

TElCustomCryptoProvider* TElCustomCryptoProviderManager::GetCryptoProvider(int32_t index) {
  TElReadLock lock(FLock);
  if (index < 0 || index >= static_cast<int32_t>(FProviders.size())) RaiseIndexError(index);
  return FProviders[static_cast<size_t>(index)];
}

int32_t TElCustomCryptoProviderManager::GetCount() {
  TElReadLock lock(FLock);
  return static_cast<int32_t>(FProviders.size());
}

// ---- Built-in manager ---------------------------------------------------------------------------

namespace {

// The mutex, the hook and the manager slot are function-local statics, so each is ready at first
// use, even when a hook is installed during another file's static initialisation.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

TElWin32CryptoProviderHook& Win32Hook() {
  static TElWin32CryptoProviderHook hook;
  return hook;
}

// Returns a copy so that the hook's functions run after the mutex is released. The mutex is not
// recursive, so a hook function that led back here while it was held would deadlock.
TElWin32CryptoProviderHook CurrentWin32Hook() {
  std::lock_guard<std::mutex> guard(HookMutex());
  return Win32Hook();
}

std::atomic<TElBuiltInCryptoProviderManager*>& DefaultManagerSlot() {
  static std::atomic<TElBuiltInCryptoProviderManager*> slot{nullptr};
  return slot;
}

}  // namespace

void SetWin32CryptoProviderHook(TElWin32CryptoProviderHook hook) {
  // Under the process-wide lock, as the default manager is made under it: a manager made before
  // the hook registers the provider now, one made after finds the hook in Init; never both.
  TGlobalLockGuard global;
  {
    std::lock_guard<std::mutex> guard(HookMutex());
    Win32Hook() = hook;
  }
  // Reads the slot directly because DefaultCryptoProviderManager() would create the manager. With
  // no manager yet, storing the hook is enough.
  TElBuiltInCryptoProviderManager* manager = DefaultManagerSlot().load(std::memory_order_acquire);
  if (manager == nullptr || !hook.Instance) return;
  TElCustomCryptoProvider* win32 = hook.Instance();
  if (win32 == nullptr) return;
  // RegisterCryptoProvider accepts duplicates, so this scan is what keeps a second installation of
  // the same instance from adding it twice.
  for (int32_t i = 0; i < manager->GetCount(); ++i)
    if (manager->GetCryptoProvider(i) == win32) return;
  manager->RegisterCryptoProvider(win32);
}

TElBuiltInCryptoProviderManager::TElBuiltInCryptoProviderManager() { TElBuiltInCryptoProviderManager::Init(); }

TElBuiltInCryptoProviderManager::~TElBuiltInCryptoProviderManager() { TElBuiltInCryptoProviderManager::Deinit(); }

// Runs from the constructor, after the base and FEngineType are set up. Another call would append
// the providers again, since registration does not look for duplicates.
void TElBuiltInCryptoProviderManager::Init() {
  TElCustomCryptoProviderManager::Init();
  TElCustomCryptoProvider* builtIn = BuiltInCryptoProviderEx();
  RegisterCryptoProvider(builtIn);
  TElWin32CryptoProviderHook hook = CurrentWin32Hook();
  if (hook.Instance) {
    // A hook may return null, meaning there is no platform provider; it must not reach
    // RegisterCryptoProvider, which dereferences its argument.
    if (TElCustomCryptoProvider* win32 = hook.Instance()) RegisterCryptoProvider(win32);
  }
  SetDefaultCryptoProvider(builtIn);
  FEngineType = cetDefault;
}

void TElBuiltInCryptoProviderManager::Deinit() { TElCustomCryptoProviderManager::Deinit(); }

bool TElBuiltInCryptoProviderManager::IsProviderAllowed(TElCustomCryptoProvider* prov) {
  if (FEngineType != cetFIPS) return true;
  TElWin32CryptoProviderHook hook = CurrentWin32Hook();
  // The order of the tests matters: an empty std::function throws when called, so each is checked
  // first, and FIPSMode is asked only about a provider that passed the class test.
  return hook.IsInstance && hook.IsInstance(prov) && hook.FIPSMode && hook.FIPSMode(prov);
}

TElCustomCryptoProvider* TElBuiltInCryptoProviderManager::GetBuiltInCryptoProvider() {
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders, [](TElCustomCryptoProvider* p) {
    return dynamic_cast<TElBuiltInCryptoProvider*>(p) != nullptr;
  });
}

TElCustomCryptoProvider* TElBuiltInCryptoProviderManager::GetWin32CryptoProvider() {
  TElWin32CryptoProviderHook hook = CurrentWin32Hook();
  // Without a class test no provider can be recognised, so the answer is null. The hook is copied
  // before FLock is taken, so the two locks are never held together here.
  if (!hook.IsInstance) return nullptr;
  TElReadLock lock(FLock);
  return FirstEnabled(FProviders, [&](TElCustomCryptoProvider* p) { return hook.IsInstance(p); });
}

// Walks the list and replaces the default without holding FLock, so no other thread may use the
// manager meanwhile. Providers registered after a switch are not adjusted, and setting the same
// value again returns at once without reaching them.
void TElBuiltInCryptoProviderManager::SetEngineType(TSBCryptoEngineType value) {
  if (value == FEngineType) return;
  TElWin32CryptoProviderHook hook = CurrentWin32Hook();
  auto isWin32 = [&](TElCustomCryptoProvider* p) { return hook.IsInstance && hook.IsInstance(p); };
  if (value == cetDefault) {
    for (TElCustomCryptoProvider* prov : FProviders) {
      if (isWin32(prov) && hook.ApplyEngineType) hook.ApplyEngineType(prov, cetDefault);
      prov->SetEnabled(true);
    }
    // Must follow the loop: GetBuiltInCryptoProvider skips disabled providers, and a preceding
    // FIPS setting has disabled the built-in one, so an earlier call would give null.
    FDefaultProvider = GetBuiltInCryptoProvider();
  } else if (value == cetFIPS) {
    for (TElCustomCryptoProvider* prov : FProviders) {
      if (isWin32(prov)) {
        prov->SetEnabled(true);
        if (hook.ApplyEngineType) hook.ApplyEngineType(prov, cetFIPS);
      } else {
        // Without a hook isWin32 is false for each provider, so the whole list is disabled and the
        // default becomes null.
        prov->SetEnabled(false);
      }
    }
    // Without a store provider there is nothing FIPS-approved to default to.
    FDefaultProvider = GetWin32CryptoProvider();
  }
  // Set last, so if a hook function throws, the old value stays and the same request can be
  // repeated. For cetCustom this is the only effect: enabled flags and default stay as the
  // previous setting left them.
  FEngineType = value;
}

// ---- Process-wide manager -----------------------------------------------------------------------

TElBuiltInCryptoProviderManager& DefaultCryptoProviderManager() {
  // Uses the same slot that SetWin32CryptoProviderHook inspects, which is how a hook installed
  // later finds this manager. Constructing the manager runs Init, so the providers are registered
  // before the caller receives the reference.
  return GetOrCreateGlobalObject(DefaultManagerSlot(), [] { return std::make_unique<TElBuiltInCryptoProviderManager>(); });
}

void SetDefaultCryptoProviderType(const TElCustomCryptoProviderClass& value) {
  DefaultCryptoProviderManager().SetDefaultCryptoProviderType(value);
}

}  // namespace selvaro
