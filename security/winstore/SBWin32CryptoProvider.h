// The provider of keys that live in the user's certificate store: a store certificate's RSA key,
// reached through its certificate context, signs (PKCS#1 v1.5 over a finished hash) in its CSP or
// key storage provider. Public-key, symmetric and hash operations are left to the built-in
// provider, which the manager chooses for them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/base/SBConstants.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElWin32CryptoProviderError, EElCryptoProviderError);

class TElWin32CryptoProviderOptions : public TElCustomCryptoProviderOptions {
 public:
  void Init() override;
  void Assign(const TElCustomCryptoProviderOptions& options) override;

  bool FIPSMode = false;
  bool UseForPublicKeyOperations = true;
  bool UseForSymmetricKeyOperations = false;
  bool UseForHashingOperations = false;
  bool UseForNonPrivateOperations = false;
  bool TryAlternativeKeySpecOnFailure = true;
};

// An RSA key of a store certificate: the public key as imported, and the certificate context
// (one reference owned by the key) through which the private key is reached.
class TElWin32CryptoKey : public TElCustomCryptoKey {
 public:
  explicit TElWin32CryptoKey(TElCustomCryptoProvider* provider);
  ~TElWin32CryptoKey() override;

  bool GetIsPublic() override { return true; }
  // True when the certificate context carries a key-provider record; nothing is opened.
  bool GetIsSecret() override;
  bool GetIsExportable() override { return false; }
  bool GetIsPersistent() override { return true; }
  bool GetIsValid() override { return true; }
  int32_t GetBits() override { return static_cast<int32_t>(FRSAM.size() * 8); }
  int32_t GetAlgorithm() override { return FAlgorithm; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return nullptr; }
  int32_t GetMode() override;
  void SetMode(int32_t value) override;
  ByteArray GetIV() override { return FIV; }
  void SetIV(const ByteArray& value) override { FIV = value; }
  ByteArray GetValue() override { return FValue; }
  void SetValue(const ByteArray& value) override { FValue = value; }
  UString GetKeyHandle() override { return {}; }
  void Reset() override;
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  // The RSA public key, as the inner SEQUENCE (with rsa-raw-key set) or a SubjectPublicKeyInfo.
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  // Store keys are not exportable: size 0.
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override;
  void ClearPublic() override { Reset(); }
  void ClearSecret() override {}
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  ByteArray GetKeyAttribute(const ByteArray& attrID, bool& isProtected, const ByteArray& defaultValue = {}) override;
  void SetKeyAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) override;
  void ChangeAlgorithm(int32_t algorithm) override;
  void PrepareForEncryption(bool multiUse = false) override;
  void PrepareForSigning(bool multiUse = false) override;
  void CancelPreparation() override {}
  bool AsyncOperationFinished() override { return false; }
  void Persistentiate(TElRelativeDistinguishedName* params = nullptr) override;
  void Update(TElRelativeDistinguishedName*) override {}
  void Commit(TElRelativeDistinguishedName*) override {}

  PCCERT_CONTEXT CertContext() const { return FCertContext; }
  const std::u16string& UserContName() const { return FUserContName; }
  const std::u16string& UserProvName() const { return FUserProvName; }
  void SetAlgorithm(int32_t algorithm) { FAlgorithm = algorithm; }

 private:
  PCCERT_CONTEXT FCertContext = nullptr;
  ByteArray FPublicKeyBlob;
  bool FRawPublicKey = false;
  ByteArray FRSAM, FRSAE;
  int32_t FAlgorithm = SB_ALGORITHM_UNKNOWN;
  ByteArray FValue, FIV;
  std::u16string FUserContName, FUserProvName;
  ByteArray FKeyExchangePIN, FSignaturePIN;
  bool FDoPersistentiate = false;
};

class TElWin32CryptoProvider : public TElExternalCryptoProvider {
 public:
  using TElExternalCryptoProvider::TElExternalCryptoProvider;
  ~TElWin32CryptoProvider() override;

  std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions() override;
  TElWin32CryptoProviderOptions& Win32Options() const;
  TElCustomCryptoProvider* GetDefaultInstance() override;

  bool IsAlgorithmSupported(int32_t algorithm, int32_t mode) override;
  bool IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams, int32_t mode) override;
  // Detached RSA signing with a store key (or no key yet); everything else is another provider's.
  bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                            TElRelativeDistinguishedName* params) override;
  bool IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                            TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) override;
  int32_t GetAlgorithmClass(int32_t algorithm) override;
  int32_t GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) override;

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
                                                      TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                                      TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  // 88067 when the operation is not supported, 88066 for a signature that is not detached.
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
  // Without outBuffer outSize := 1; with it the input is collected and outSize := 0.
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
  // Without buffer size := 16,384; a smaller size raises 88080; a failed signature 88113
  // "Signing failed: %s" with the system's code as supplementary code.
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
                                                   TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr,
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
};

// The process-wide instance, made on first use and registered as a global object.
TElWin32CryptoProvider* Win32CryptoProvider();
// Installs the provider into the default manager (before or after the manager's first use).
void InstallWin32CryptoProvider();

}  // namespace selvaro
