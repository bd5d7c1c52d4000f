// The hash front end: the object through which the layer computes digests and MACs. It picks a
// provider (the given one, else a manager's choice for operation 7), opens a hash context there
// and feeds it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBKeyMaterial.h"

namespace selvaro {

class TElCustomCryptoProviderManager;

SELVARO_DECLARE_ERROR(EElHashFunctionError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElHashFunctionUnsupportedError, EElHashFunctionError);

// MAC key material: a provider key of a MAC algorithm and its provider.
class TElHMACKeyMaterial : public TElKeyMaterial {
 public:
  // A new generic MAC key on prov, or on the default manager's choice for the generic MAC code.
  explicit TElHMACKeyMaterial(TElCustomCryptoProvider* prov = nullptr);
  TElHMACKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov);
  ~TElHMACKeyMaterial() override;

  bool GetValid() override { return FCryptoKey != nullptr; }
  int32_t GetBits() override { return FCryptoKey ? FCryptoKey->GetBits() : 0; }
  ByteArray GetKey() { return FCryptoKey ? FCryptoKey->GetValue() : ByteArray{}; }
  void SetKey(const ByteArray& value);
};

class TElHashFunction {
 public:
  TElHashFunction(int32_t algorithm, TElCustomCryptoProvider* cryptoProvider = nullptr);
  TElHashFunction(const ByteArray& oid, TElCustomCryptoProvider* cryptoProvider = nullptr);
  TElHashFunction(int32_t algorithm, TElRelativeDistinguishedName* parameters,
                  TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(const ByteArray& oid, TElRelativeDistinguishedName* parameters,
                  TElCustomCryptoProvider* cryptoProvider);
  explicit TElHashFunction(TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key);
  TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key);
  TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key, TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key, TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(int32_t algorithm, TElRelativeDistinguishedName* parameters,
                  TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(const ByteArray& oid, TElRelativeDistinguishedName* parameters,
                  TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key, TElCustomCryptoProviderManager* manager,
                  TElCustomCryptoProvider* cryptoProvider);
  TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key, TElCustomCryptoProviderManager* manager,
                  TElCustomCryptoProvider* cryptoProvider);
  ~TElHashFunction();
  TElHashFunction(const TElHashFunction&) = delete;
  TElHashFunction& operator=(const TElHashFunction&) = delete;

  // Feeding or finishing again after Finish raises until Reset (the padded state is spent).
  void Update(const void* buffer, int32_t size);
  // count bytes from startIndex; the range must lie within buffer.
  void Update(const ByteArray& buffer, int32_t startIndex, int32_t count);
  void Update(const ByteArray& buffer);
  // count bytes from the stream's position (0: to its end), in reads of at most 32 KiB, stopping
  // at the first read that delivers nothing.
  void UpdateStream(std::istream& stream, int64_t count = 0);
  ByteArray Finish();
  void Reset();
  // Continues independently from the current state (same provider and key, no manager kept).
  std::unique_ptr<TElHashFunction> Clone();

  int32_t Algorithm() const;
  TElCustomCryptoProvider* GetCryptoProvider() const { return FCryptoProvider; }
  void SetCryptoProvider(TElCustomCryptoProvider* value) { FCryptoProvider = value; }
  TElCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  TElHMACKeyMaterial* GetKey() const { return FKey; }
  void SetKey(TElHMACKeyMaterial* value);

  static bool IsAlgorithmSupported(int32_t algorithm, TElCustomCryptoProvider* cryptoProvider = nullptr);
  static bool IsAlgorithmSupported(const ByteArray& oid, TElCustomCryptoProvider* cryptoProvider = nullptr);
  static bool IsAlgorithmSupported(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                   TElCustomCryptoProvider* cryptoProvider);
  static bool IsAlgorithmSupported(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                   TElCustomCryptoProvider* cryptoProvider);
  // Digest size in bits; 0 when the provider's answer is not a 4-byte value.
  static int32_t GetDigestSizeBits(int32_t algorithm, TElCustomCryptoProvider* cryptoProvider = nullptr);
  static int32_t GetDigestSizeBits(const ByteArray& oid, TElCustomCryptoProvider* cryptoProvider = nullptr);
  static int32_t GetDigestSizeBits(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                   TElCustomCryptoProvider* cryptoProvider);
  static int32_t GetDigestSizeBits(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                   TElCustomCryptoProvider* cryptoProvider);
  static ByteArray Hash(int32_t algorithm, const void* buffer, int32_t size);
  static ByteArray Hash(int32_t algorithm, TElHMACKeyMaterial* key, const void* buffer, int32_t size);

 private:
  struct Choice;
  static TElCustomCryptoProvider* Search(const Choice& choice, TElCustomCryptoProviderManager& manager,
                                         TElHMACKeyMaterial* key);
  void Open(const Choice& choice, TElRelativeDistinguishedName* parameters);
  void OpenSearched(const Choice& choice, TElRelativeDistinguishedName* parameters,
                    TElCustomCryptoProvider* cryptoProvider);
  void OpenSearchedKeepingManager(const Choice& choice, TElRelativeDistinguishedName* parameters,
                                  TElHMACKeyMaterial* key, TElCustomCryptoProviderManager* manager,
                                  TElCustomCryptoProvider* cryptoProvider);
  void OpenWithKey(const Choice& choice, TElHMACKeyMaterial* key, TElCustomCryptoProvider* provider);
  TElCustomCryptoKey* ProviderKey() const;
  void CheckOpen() const;
  void ReleaseContext();

  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  std::unique_ptr<TElCustomCryptoContext> FContext;
  TElHMACKeyMaterial* FKey = nullptr;
  bool FFinished = false;
};

}  // namespace selvaro
