// The built-in provider's operation context: a running hash, a software public-key operation or
// a symmetric cipher for one operation; the mode and padding code converters; and the interface
// a software public-key algorithm implements to serve the provider's contexts.
#pragma once

#include <cstdint>
#include <memory>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro {

class TElBuiltInHashFunction;

SELVARO_DECLARE_ERROR(EElBuiltInCryptoProviderError, EElCryptoProviderError);

enum TSBBuiltInCryptoContextType : int32_t { cctUndefined = 0, cctSymCrypto, cctPKICrypto, cctHash };
enum TSBBuiltInCryptoContextOperation : int32_t {
  ccoUndefined = 0,
  ccoEncrypt,
  ccoDecrypt,
  ccoSign,
  ccoVerify,
  ccoSignDetached,
  ccoVerifyDetached,
  ccoHash
};

enum TSBBuiltInSymmetricCryptoMode : int32_t {
  cmDefault = 0,
  cmECB,
  cmCBC,
  cmCTR,
  cmCFB8,
  cmCCM,
  cmGCM,
  cmAEADChaCha20Poly1305
};
enum TSBBuiltInSymmetricCipherPadding : int32_t { cpNone = 0, cpPKCS5, cpANSIX923 };

TSBBuiltInSymmetricCryptoMode ConvertSymmetricCipherMode(int32_t mode);
int32_t ConvertSymmetricCipherMode(TSBBuiltInSymmetricCryptoMode mode);
TSBBuiltInSymmetricCipherPadding ConvertSymmetricCipherPadding(int32_t padding);
int32_t ConvertSymmetricCipherPadding(TSBBuiltInSymmetricCipherPadding padding);

// Padding and scheme names used as property values (one byte per character).
extern const ByteArray SB_BUILTIN_PADDING_PKCS1, SB_BUILTIN_PADDING_PKCS5, SB_BUILTIN_PADDING_ANSIX923,
    SB_BUILTIN_SCHEME_OAEP, SB_BUILTIN_SCHEME_PSS;

// A software public-key operation over one key. An algorithm module (RSA) implements it and
// registers it with the built-in provider; the context drives it.
class TElBuiltInPublicKeyOperation {
 public:
  virtual ~TElBuiltInPublicKeyOperation() = default;
  virtual void SetAutoVerifyCreatedSignatures(bool) {}
  virtual void SignInit(bool detached) = 0;
  // An empty signature starts a verification that recovers the signed data.
  virtual void VerifyInit(const ByteArray& signature) = 0;
  virtual void SignUpdate(const void* buffer, int32_t size) = 0;
  virtual void VerifyUpdate(const void* buffer, int32_t size) = 0;
  virtual ByteArray SignFinal() = 0;
  // A verdict: 0 valid, 1 invalid signature, 2 key not found, 3 failure.
  virtual int32_t VerifyFinal() = 0;
  // What a verification without a separate signature recovered from the signature (empty for
  // a detached one or an algorithm that recovers nothing).
  virtual ByteArray TakeRecovered() { return {}; }
  virtual ByteArray Encrypt(const ByteArray& input) = 0;
  virtual ByteArray Decrypt(const ByteArray& input) = 0;
  virtual int64_t EstimateOutputSize(int64_t inSize, TSBBuiltInCryptoContextOperation operation) = 0;
  // Context properties of the algorithm (hash algorithm, scheme, input-is-hash and the like).
  virtual ByteArray GetProp(const ByteArray& propID, const ByteArray& defaultValue) = 0;
  virtual void SetProp(const ByteArray& propID, const ByteArray& value) = 0;
};

class TElBuiltInCryptoContext : public TElCustomCryptoContext {
 public:
  // Opens the context for the algorithm's class; a failure leaves nothing behind.
  TElBuiltInCryptoContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, TElCustomCryptoProvider* prov,
                          TElRelativeDistinguishedName* params);
  TElBuiltInCryptoContext(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                          TElCustomCryptoKey* key, TElCustomCryptoProvider* prov,
                          TElRelativeDistinguishedName* params);
  ~TElBuiltInCryptoContext() override;

  int32_t GetAlgorithm() override { return FAlgorithm; }
  int32_t GetAlgorithmClass() override;
  int32_t GetKeySize() override;
  void SetKeySize(int32_t value) override;
  int32_t GetBlockSize() override;
  void SetBlockSize(int32_t value) override;
  int32_t GetDigestSize() override;  // bits
  void SetDigestSize(int32_t value) override;
  int32_t GetMode() override;
  void SetMode(int32_t value) override;
  int32_t GetPadding() override;
  void SetPadding(int32_t value) override;
  ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetContextProp(const ByteArray& propID, const ByteArray& value) override;
  std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  int64_t EstimateOutputSize(int64_t inSize) override;  // bytes

  TSBBuiltInCryptoContextType ContextType() const { return FContextType; }
  TSBBuiltInCryptoContextOperation Operation() const { return FOperation; }
  void SetOperation(TSBBuiltInCryptoContextOperation value) { FOperation = value; }
  TElBuiltInHashFunction* HashFunction() const { return FHashFunction.get(); }
  TElBuiltInPublicKeyOperation* PKICrypto() const { return FPKICrypto.get(); }
  ByteArray& Spool() { return FSpool; }
  TElCustomCryptoKey* Key() const { return FKey; }

 private:
  friend class TElBuiltInCryptoProvider;
  void Init(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, TElRelativeDistinguishedName* params);
  [[noreturn]] void WrongKind(const char* message) const;

  TSBBuiltInCryptoContextType FContextType = cctUndefined;
  std::unique_ptr<TElBuiltInHashFunction> FHashFunction;
  std::unique_ptr<TElBuiltInPublicKeyOperation> FPKICrypto;
  ByteArray FSpool;
  int32_t FAlgorithm = 0;
  TSBBuiltInCryptoContextOperation FOperation = ccoUndefined;
  TElCustomCryptoKey* FKey = nullptr;
  bool FTracked = false;         // listed by the provider (StoreKeys)
  bool FHasFinalOutput = false;  // a size query already ran the final public-key step
  ByteArray FFinalOutput;
  int32_t FFinalVerdict = SB_VERIFY_FAILURE;
};

}  // namespace selvaro
