// The crypto provider over a PKCS#11 token: token keys that stand for key objects, and RSA
// signing on the token (CKM_RSA_PKCS over a DigestInfo built here).
#pragma once

#include <memory>
#include <string>

#include "security/crypto/SBCryptoProv.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElPKCS11CryptoProviderError, EElCryptoProviderError);

inline constexpr int32_t SB_PKCS11_ERROR_SESSION_NOT_FOUND = 88104;  // 0x15828
inline constexpr int32_t SB_PKCS11_ERROR_MODULE_NOT_FOUND = 88105;   // 0x15829
inline constexpr int32_t SB_PKCS11_ERROR_DRIVER_NOT_FOUND = 88106;   // 0x1582A

class TElPKCS11CryptoProviderOptions : public TElCustomCryptoProviderOptions {
 public:
  TElPKCS11CryptoProviderOptions() { TElPKCS11CryptoProviderOptions::Init(); }
  void Init() override;
  void Assign(const TElCustomCryptoProviderOptions& options) override;

  bool UseForPublicKeyOperations = true;
  bool UseForSymmetricKeyOperations = false;
  bool UseForHashingOperations = false;
  bool UseForNonPrivateOperations = false;
  bool ForceUseForIndirectHashingOperations = false;
  bool IgnoreReportedSupportedAlgorithms = false;
  ByteArray DefaultRSAPublicExponent{0x01, 0x00, 0x01};
  bool AutoDetectStructAlignment = false;
};

class TElPKCS11CryptoProvider : public TElExternalCryptoProvider {
 public:
  using TElExternalCryptoProvider::TElExternalCryptoProvider;
  ~TElPKCS11CryptoProvider() override;

  // The process-wide instance, made on first use and kept until the process ends.
  static TElPKCS11CryptoProvider* DefaultInstance();

  TElPKCS11CryptoProviderOptions& PKCS11Options() const {
    return static_cast<TElPKCS11CryptoProviderOptions&>(Options());
  }
  TElPKCS11Module* Module() const { return FModule; }
  CK_ULONG_VALUE SessionHandle() const { return FSessionHandle; }
  const std::string& DLLPath() const { return FDLLPath; }
  // The module's open session with the provider's handle; raises 88104 when there is none.
  TElPKCS11SessionInfo* Session() const;

  std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions() override;
  void Deinit() override;
  TElCustomCryptoProvider* GetDefaultInstance() override { return DefaultInstance(); }
  // A provider with this one's options, path (its own use of the module) and session handle.
  std::unique_ptr<TElCustomCryptoProvider> Clone() override;

  bool IsAlgorithmSupported(int32_t algorithm, int32_t mode) override;
  bool IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams, int32_t mode) override;
  bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                            TElRelativeDistinguishedName* params) override;
  bool IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                            TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) override;
  ByteArray GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID) override;
  ByteArray GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                 const ByteArray& propID) override;
  int32_t GetAlgorithmClass(int32_t algorithm) override;
  int32_t GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) override;
  // dll-path (UTF-8) and session-handle (8 bytes, big-endian); other identifiers raise 88082.
  ByteArray GetProviderProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetProviderProp(const ByteArray& propID, const ByteArray& value) override;

  std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> CreateKey(const ByteArray& algOID, const ByteArray& algParams,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> CloneKey(TElCustomCryptoKey* key) override;
  void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  void DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  std::unique_ptr<TElCustomCryptoKey> DecryptKey(const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID,
                                                 const ByteArray& encKeyAlgParams, TElCustomCryptoKey* key,
                                                 const ByteArray& keyAlgOID, const ByteArray& keyAlgParams,
                                                 TElRelativeDistinguishedName* params = nullptr,
                                                 const TSBProgressFunc& progressFunc = {},
                                                 void* progressData = nullptr) override;

  std::unique_ptr<TElCustomCryptoObject> CreateObject(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoObject> CloneObject(TElCustomCryptoObject* obj) override;
  void ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) override;
  void DeleteObject(std::unique_ptr<TElCustomCryptoObject>& obj) override;
  std::unique_ptr<TElCustomCryptoKeyContainer> CreateKeyContainer(bool persistent, const UString& id,
                                                                  TSBKeyContainerAccessMode accessMode,
                                                                  TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKeyContainer> OpenKeyContainer(const UString& id, TSBKeyContainerAccessMode accessMode,
                                                                bool readOnly,
                                                                TElRelativeDistinguishedName* params = nullptr) override;
  void ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) override;
  void DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) override;
  int32_t ListKeyContainers(std::vector<UString>& idList, TElRelativeDistinguishedName* params = nullptr) override;
  int32_t ListKeyContainers(std::vector<UString>& idList, int32_t startIndex, int32_t maxCount,
                            TElRelativeDistinguishedName* params = nullptr) override;

  std::unique_ptr<TElCustomCryptoContext> EncryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> EncryptInit(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                                      TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                                      TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  // RSA only; the input is signed on the token with CKM_RSA_PKCS, as a DigestInfo when the
  // algorithm prefix is on. Detached only ("Feature not available" otherwise).
  std::unique_ptr<TElCustomCryptoContext> SignInit(int32_t algorithm, TElCustomCryptoKey* key, bool detached,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> SignInit(const ByteArray& algOID, const ByteArray& algParams,
                                                   TElCustomCryptoKey* key, bool detached,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> VerifyInit(int32_t algorithm, TElCustomCryptoKey* key, const void* sigBuffer,
                                                     int32_t sigSize, TElRelativeDistinguishedName* params = nullptr,
                                                     const TSBProgressFunc& progressFunc = {},
                                                     void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> VerifyInit(const ByteArray& algOID, const ByteArray& algParams,
                                                     TElCustomCryptoKey* key, const void* sigBuffer, int32_t sigSize,
                                                     TElRelativeDistinguishedName* params = nullptr,
                                                     const TSBProgressFunc& progressFunc = {},
                                                     void* progressData = nullptr) override;
  void EncryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                     int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                     const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void DecryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                     int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                     const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                  int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                  const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void VerifyUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                    int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                    const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                    TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                    void* progressData = nullptr) override;
  void DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                    TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                    void* progressData = nullptr) override;
  void SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                 TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                 void* progressData = nullptr) override;
  int32_t VerifyFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                      TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> HashInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> HashInit(const ByteArray& algOID, const ByteArray& algParams,
                                                   TElCustomCryptoKey* key,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  ByteArray HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName* params = nullptr,
                      const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                  TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                  void* progressData = nullptr) override;
  void ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) override;
  void RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName* params = nullptr) override;
  void RandomSeed(const void* data, int32_t dataSize) override;
  void RandomGenerate(void* buffer, int32_t size) override;
  int32_t RandomGenerate(int32_t maxValue) override;

  // The DER DigestInfo of a hash (short-form lengths, enough for every digest up to SHA-512).
  static ByteArray AddAlgorithmPrefix(const ByteArray& hashOID, const ByteArray& hash);

 private:
  void ResetDriver();
  bool MechanismAvailable(TElPKCS11SlotInfo* slot, CK_ULONG_VALUE mechanism) const;

  std::string FDLLPath;
  TElPKCS11Module* FModule = nullptr;
  CK_ULONG_VALUE FSessionHandle = 0;
};

// A key on a token: the handles of its key objects in a session, and its public key in memory.
class TElPKCS11CryptoKey : public TElCustomCryptoKey {
 public:
  TElPKCS11CryptoKey(TElPKCS11CryptoProvider* provider, int32_t algorithm);

  bool GetIsPublic() override;
  // A private or secret key object stands behind the key.
  bool GetIsSecret() override;
  bool GetIsExportable() override { return false; }
  bool GetIsPersistent() override { return true; }
  bool GetIsValid() override { return true; }
  int32_t GetBits() override;
  int32_t GetAlgorithm() override { return FAlgorithm; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return nullptr; }
  int32_t GetMode() override;
  void SetMode(int32_t value) override;
  ByteArray GetIV() override { return FIV; }
  void SetIV(const ByteArray& value) override { FIV = value; }
  ByteArray GetValue() override;
  void SetValue(const ByteArray& value) override;
  UString GetKeyHandle() override;
  void Reset() override;
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  // Keeps the public key in memory; nothing is written to the token.
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override {
    return Clone(params);
  }
  void ClearPublic() override { Reset(); }
  void ClearSecret() override {}
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  ByteArray GetKeyAttribute(const ByteArray&, bool& isProtected, const ByteArray& = {}) override {
    isProtected = false;
    return {};
  }
  void SetKeyAttribute(const ByteArray&, const ByteArray&, bool) override {}
  void ChangeAlgorithm(int32_t algorithm) override;
  void PrepareForEncryption(bool multiUse = false) override;
  void PrepareForSigning(bool multiUse = false) override;
  void CancelPreparation() override {}
  bool AsyncOperationFinished() override { return false; }
  void Persistentiate(TElRelativeDistinguishedName* = nullptr) override {}
  void Update(TElRelativeDistinguishedName* = nullptr) override {}
  void Commit(TElRelativeDistinguishedName* = nullptr) override {}

  CK_ULONG_VALUE Handle() const { return FHandle; }
  CK_ULONG_VALUE PubHandle() const { return FPubHandle; }
  CK_ULONG_VALUE SessionHandle() const { return FSessionHandle; }
  const ByteArray& Modulus() const { return FRSAM; }
  const ByteArray& Exponent() const { return FRSAE; }

 private:
  TElPKCS11CryptoProvider* Provider() const { return static_cast<TElPKCS11CryptoProvider*>(CryptoProvider()); }
  TElPKCS11Module* GetModule() const;
  CK_ULONG_VALUE ClassOf(CK_ULONG_VALUE handle);
  void RefreshPublicKeyValues();
  void ReloadPublicKeyInfo();
  void RecalculatePublicKeyBlob();

  CK_ULONG_VALUE FHandle = 0, FPubHandle = 0, FSessionHandle = 0;
  ByteArray FPublicKeyBlob;
  bool FRawPublicKey = false;
  ByteArray FRSAM, FRSAE;
  int32_t FAlgorithm;
  ByteArray FIV;
  bool FInMemoryPublicKey = false;
  ByteArray FKeyID, FKeySubject;
};

}  // namespace selvaro
