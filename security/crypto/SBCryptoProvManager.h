// Provider managers: an ordered list of providers that answers which one should run an operation,
// and the process-wide default manager with the built-in provider (and, where the platform
// provider is linked in, the store provider beside it).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "security/base/SBComponent.h"
#include "security/base/SBSharedResource.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro {

// A component, so that storages and other holders of a manager hear of its destruction.
class TElCustomCryptoProviderManager : public TElComponent {
 public:
  TElCustomCryptoProviderManager();
  virtual ~TElCustomCryptoProviderManager();
  TElCustomCryptoProviderManager(const TElCustomCryptoProviderManager&) = delete;
  TElCustomCryptoProviderManager& operator=(const TElCustomCryptoProviderManager&) = delete;

  virtual void Init() {}
  virtual void Deinit() {}
  virtual bool IsProviderAllowed(TElCustomCryptoProvider* prov);

  // Appends prov (duplicates allowed) and returns its position; the first one becomes the default.
  int32_t RegisterCryptoProvider(TElCustomCryptoProvider* prov);
  // Removes the first registration of prov; the default provider is refused (88087).
  void UnregisterCryptoProvider(TElCustomCryptoProvider* prov);
  // Removes the registration at index. Removing the last registration of the default provider
  // is refused (88087), so that the default never points at a provider the manager let go.
  void UnregisterCryptoProvider(int32_t index);
  void SetDefaultCryptoProvider(TElCustomCryptoProvider* prov);
  void SetDefaultCryptoProvider(int32_t index);
  void SetDefaultCryptoProviderType(const TElCustomCryptoProviderClass& value);

  // The default provider when it supports the operation, else the first enabled provider that
  // does; none raises 88088 with the operation, algorithm and mode.
  TElCustomCryptoProvider* GetSuitableProvider(int32_t operation, int32_t algorithm, int32_t mode,
                                               TElCustomCryptoKey* key, TElRelativeDistinguishedName* params);
  TElCustomCryptoProvider* GetSuitableProvider(int32_t operation, const ByteArray& algOID, const ByteArray& algParams,
                                               int32_t mode, TElCustomCryptoKey* key,
                                               TElRelativeDistinguishedName* params);
  TElCustomCryptoProvider* GetSuitableProvider(int32_t algorithm, int32_t mode);
  TElCustomCryptoProvider* GetSuitableProvider(const ByteArray& algOID, const ByteArray& algParams, int32_t mode);

  bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                            TElRelativeDistinguishedName* params);
  bool IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                            TElCustomCryptoKey* key, TElRelativeDistinguishedName* params);
  bool IsAlgorithmSupported(int32_t algorithm, int32_t mode);
  bool IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams, int32_t mode);
  ByteArray GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID);
  ByteArray GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                 const ByteArray& propID);
  int32_t GetAlgorithmClass(int32_t algorithm);
  int32_t GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams);

  TElCustomCryptoProvider* GetDefaultCryptoProvider();
  TElCustomCryptoProvider* DefaultCryptoProvider() { return GetDefaultCryptoProvider(); }
  TElCustomCryptoProvider* GetCryptoProvider(int32_t index);
  int32_t GetCount();
  int32_t Count() { return GetCount(); }

 protected:
  std::vector<TElCustomCryptoProvider*> FProviders;
  TElSharedResource FLock;
  TElCustomCryptoProvider* FDefaultProvider = nullptr;

 private:
  template <class Ask>
  TElCustomCryptoProvider* Search(Ask&& ask);
  [[noreturn]] static void RaiseIndexError(int32_t index);
};

enum class TSBCryptoEngineType : int32_t { cetDefault = 0, cetFIPS, cetCustom };
using enum TSBCryptoEngineType;

// How the default manager reaches the operating-system store provider, which lives in a library
// above this one. Without a hook the manager simply has no such provider.
struct TElWin32CryptoProviderHook {
  std::function<TElCustomCryptoProvider*()> Instance;                  // the process-wide instance
  std::function<bool(const TElCustomCryptoProvider*)> IsInstance;        // class test
  std::function<void(TElCustomCryptoProvider*, TSBCryptoEngineType)> ApplyEngineType;  // FIPS options
  std::function<bool(const TElCustomCryptoProvider*)> FIPSMode;          // options.FIPSMode
};
// May be installed before or after the default manager is first used: a manager that exists
// already registers the hook's instance at once (after the built-in provider).
void SetWin32CryptoProviderHook(TElWin32CryptoProviderHook hook);

class TElBuiltInCryptoProviderManager : public TElCustomCryptoProviderManager {
 public:
  TElBuiltInCryptoProviderManager();
  ~TElBuiltInCryptoProviderManager() override;

  void Init() override;
  void Deinit() override;
  bool IsProviderAllowed(TElCustomCryptoProvider* prov) override;

  TSBCryptoEngineType EngineType() const { return FEngineType; }
  // Meant for start-up, before other threads use the manager.
  void SetEngineType(TSBCryptoEngineType value);
  TElCustomCryptoProvider* GetBuiltInCryptoProvider();
  TElCustomCryptoProvider* BuiltInCryptoProvider() { return GetBuiltInCryptoProvider(); }
  TElCustomCryptoProvider* GetWin32CryptoProvider();
  TElCustomCryptoProvider* Win32CryptoProvider() { return GetWin32CryptoProvider(); }

 private:
  TSBCryptoEngineType FEngineType = cetDefault;
};

// The process-wide manager, made on first use under the process-wide lock.
TElBuiltInCryptoProviderManager& DefaultCryptoProviderManager();
void SetDefaultCryptoProviderType(const TElCustomCryptoProviderClass& value);

[[noreturn]] void RaiseNoSuitableProvError(int32_t operation, int32_t algorithm, int32_t mode);
[[noreturn]] void RaiseNoSuitableProvError(int32_t operation, const ByteArray& algOID, const ByteArray& algParams,
                                           int32_t mode);

}  // namespace selvaro
