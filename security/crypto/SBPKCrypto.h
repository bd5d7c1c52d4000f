// The public-key crypto factory: key material and operation objects by algorithm code or OID, on
// the factory's provider and manager.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"

namespace selvaro {

// Stands for a public-key crypto class: its class-level support tests and its constructors.
struct TElPublicKeyCryptoClass {
  std::function<bool(int32_t alg)> IsAlgorithmSupported;
  std::function<bool(const ByteArray& oid)> IsAlgorithmSupportedOID;
  std::function<std::unique_ptr<TElPublicKeyCrypto>(int32_t alg, TElCustomCryptoProviderManager*,
                                                    TElCustomCryptoProvider*)>
      Create;
  std::function<std::unique_ptr<TElPublicKeyCrypto>(const ByteArray& oid, TElCustomCryptoProviderManager*,
                                                    TElCustomCryptoProvider*)>
      CreateOID;
};

class TElPublicKeyCryptoFactory {
 public:
  explicit TElPublicKeyCryptoFactory(TElCustomCryptoProvider* cryptoProvider);
  TElPublicKeyCryptoFactory(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider);

  void RegisterClass(TElPublicKeyCryptoClass cls);
  bool IsAlgorithmSupported(int32_t alg) const;
  bool IsAlgorithmSupported(const ByteArray& oid) const;
  // The first registered class that claims the algorithm makes the object; none when no class does.
  std::unique_ptr<TElPublicKeyCrypto> CreateInstance(int32_t alg) const;
  std::unique_ptr<TElPublicKeyCrypto> CreateInstance(const ByteArray& oid) const;
  const TElPublicKeyCryptoClass& GetRegisteredClass(int32_t index) const { return FRegisteredClasses.at(static_cast<size_t>(index)); }
  int32_t GetRegisteredClassCount() const { return static_cast<int32_t>(FRegisteredClasses.size()); }

  // Key material for a key algorithm (certificate ids and public-key codes alike); none for an
  // algorithm without a material kind here.
  std::unique_ptr<TElPublicKeyMaterial> CreateKeyInstance(int32_t alg) const;
  // Adopts key as it is; none for an algorithm without a material kind here.
  std::unique_ptr<TElPublicKeyMaterial> CreateKeyInstance(std::unique_ptr<TElCustomCryptoKey> key) const;
  // A key file of unknown kind, loaded on the default provider; none when no kind loads it.
  std::unique_ptr<TElPublicKeyMaterial> CreateKeyInstance(const void* buffer, int32_t size,
                                                          const UString& password) const;
  std::unique_ptr<TElPublicKeyMaterial> CreateKeyInstance(std::istream& stream, const UString& password,
                                                          int32_t count = 0) const;

 private:
  std::vector<TElPublicKeyCryptoClass> FRegisteredClasses;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

}  // namespace selvaro
