// The provider of keys that the platform's cryptographic service providers (CSPs) and key storage
// providers (CNG) keep: its options, the CSPs it opens at start-up with the algorithms each
// announces, its answers to which algorithms and operations it serves, key creation and release,
// and the reference-counted CNG storage-provider handles. Keys are SBWin32CryptoProviderKey.h;
// signing (9.105's road) and the other operations run on contexts in SBWin32CryptoProvider*.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSharedResource.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElWin32CryptoProviderError, EElCryptoProviderError);

// The provider's own codes (the shared ones are in SBCryptoProv.h).
inline constexpr int32_t SB_WIN32_ERROR_FEATURE_NOT_AVAILABLE = 88066;     // 0x15802
inline constexpr int32_t SB_WIN32_ERROR_INVALID_SYMMETRIC_PADDING = 88078; // 0x1580E
inline constexpr int32_t SB_WIN32_ERROR_UNSUPPORTED_PROP_VALUE = 88083;    // 0x15813
// A hash whose length is not its algorithm's, refused before anything reads it.
inline constexpr int32_t SB_WIN32_ERROR_INVALID_HASH_SIZE = 88084;         // 0x15814
inline constexpr int32_t SB_WIN32_ERROR_INVALID_KEY_FORMAT = 88085;        // 0x15815
inline constexpr int32_t SB_WIN32_ERROR_CANNOT_EXPORT_SECRET = 88107;      // 0x1582B
inline constexpr int32_t SB_WIN32_ERROR_BAD_SIGNATURE_FORMAT = 88110;      // 0x1582E
inline constexpr int32_t SB_WIN32_ERROR_DECRYPTION_FAILED = 88112;         // 0x15830
inline constexpr int32_t SB_WIN32_ERROR_SIGNING_FAILED = 88113;            // 0x15831
inline constexpr int32_t SB_WIN32_ERROR_WIN32 = 88265;                     // 0x158C9
inline constexpr int32_t SB_WIN32_ERROR_ACQUIRE_CONTEXT = 88266;           // 0x158CA

class TElWin32CryptoKey;
class TElWin32CryptoContext;

class TElWin32CryptoProviderOptions : public TElCustomCryptoProviderOptions {
 public:
  TElWin32CryptoProviderOptions() { TElWin32CryptoProviderOptions::Init(); }
  void Init() override;
  void Assign(const TElCustomCryptoProviderOptions& options) override;

  // What the provider serves at all.
  bool UseForPublicKeyOperations = true;
  bool UseForSymmetricKeyOperations = false;
  bool UseForHashingOperations = false;
  // Public-key encryption (operation 1) and verification (5, 6).
  bool UseForNonPrivateOperations = false;
  bool ThreadSafe = false;  // no operation reads it
  // The CSPs opened by RefreshProviderInfos, in its order.
  bool UseBaseCSP = true;
  bool UseStrongCSP = true;
  bool UseEnhancedCSP = true;
  bool UseAESCSP = true;
  bool UseDSSCSP = true;
  bool UseBaseDSSDHCSP = true;
  bool UseEnhancedDSSDHCSP = true;
  bool UseRSASchannelCSP = true;
  bool UseRSASignatureCSP = false;
  bool UseECDSASigCSP = false;
  bool UseECNRASigCSP = false;
  bool UseECDSAFullCSP = false;
  bool UseECNRAFullCSP = false;
  bool UseDHSchannelCSP = true;
  bool UseCPGOST = true;
  bool UseCNGProvider = true;
  // Only FIPS-compliant CSPs and algorithms.
  bool FIPSMode = false;
  // A store certificate's private-key context stays in its key after the first use.
  bool CacheKeyContexts = false;
  // Imported public keys go into verify-only contexts rather than named containers.
  bool StorePublicKeysInMemoryContainers = true;
  // Keys over 1024 bits move from the Base CSP to the Enhanced one: always, or (Auto) on a
  // system of version 6 or later.
  bool ForceEnhancedCSPForLongKeys = false;
  bool AutoSelectEnhancedCSP = true;
  // A failed CSP signature is tried again with the other key kind (signature or exchange).
  bool TryAlternativeKeySpecOnFailure = true;
  bool GenerateExportablePrivateKeys = false;  // read only by key generation, which keys here refuse
  // Key containers of the local machine (CRYPT_MACHINE_KEYSET).
  bool UseLocalMachineAccount = false;
};

// One algorithm a CSP announces, with what the provider's table says it can do.
struct TElWin32AlgorithmInfo {
  int32_t FAlgorithm = SB_ALGORITHM_UNKNOWN;
  ALG_ID FWin32Algorithm = 0;
  int32_t FBits = 0;  // the bit length the CSP reports
  bool FCanGenerate = false, FCanEncrypt = false, FCanSign = false, FCanDigest = false, FCanKex = false;
  int32_t FDefaultKeySize = 0, FDefaultBlockSize = 0;  // bytes
  std::string FName;  // the CSP's name for it
  bool FFIPSCompliant = false;
};

// One opened CSP (a verify-only context kept for the entry's life), or the CNG entry.
class TElWin32ProviderInfo {
 public:
  // An empty entry: type 0, no name.
  TElWin32ProviderInfo();
  // Filled; with autoRefresh the CSP is acquired (88266 when it cannot be) and its algorithms read.
  TElWin32ProviderInfo(int32_t provType, const std::u16string& provName, bool autoRefresh, bool fipsCompliant);
  ~TElWin32ProviderInfo();
  TElWin32ProviderInfo(const TElWin32ProviderInfo&) = delete;
  TElWin32ProviderInfo& operator=(const TElWin32ProviderInfo&) = delete;

  // As the filling constructor, without raising: with autoRefresh the acquisition's success.
  bool Init(int32_t provType, const std::u16string& provName, bool autoRefresh, bool fipsCompliant);
  // Marks the CNG entry (type 0, no name) with its three fixed algorithms.
  bool InitCNG(bool autoRefresh, bool fipsCompliant);
  // A verify-only context on the CSP; 88067 for the CNG entry.
  bool AcquireProvider();
  void ReleaseProvider();
  void ClearSupportedAlgorithms();
  void Refresh() { RefreshSupportedAlgorithms(); }
  void RefreshSupportedAlgorithms();
  // One PROV_ENUMALGS record (ALG_ID, bit length, name length, 20 name bytes): appended when the
  // table knows its ALG_ID.
  void ProcessAlgorithm(ByteSpan record);
  // The first algorithm of the list that suits (see the provider's table); none when none does.
  TElWin32AlgorithmInfo* GetAlgorithmInfo(int32_t algorithm, int32_t mode, int32_t operation, bool fipsOnly,
                                          int32_t keySize);
  bool IsAlgorithmSupported(int32_t algorithm, int32_t mode, int32_t operation, bool fipsOnly);

  bool IsCNG() const { return FCNGProviderInfo; }
  int32_t ProviderType() const { return FProviderType; }
  const std::u16string& ProviderName() const { return FProviderName; }
  HCRYPTPROV ProvHandle() const { return FProvHandle; }
  bool FIPSCompliant() const { return FFIPSCompliant; }
  const std::vector<std::unique_ptr<TElWin32AlgorithmInfo>>& SupportedAlgorithms() const { return FSupportedAlgorithms; }

 private:
  bool FCNGProviderInfo = false;
  int32_t FProviderType = 0;
  std::u16string FProviderName;
  HCRYPTPROV FProvHandle = 0;
  std::vector<std::unique_ptr<TElWin32AlgorithmInfo>> FSupportedAlgorithms;
  bool FReleaseProvHandle = true;
  bool FFIPSCompliant = false;
  [[maybe_unused]] bool FSecCriticalDisposed = false;  // nothing reads it
};

struct TElCNGCryptoProviderHandleInfo {
  NCRYPT_PROV_HANDLE FHandle = 0;
  int32_t FRefCount = 1;
};

// Counts the users of CNG storage-provider handles, so that a key and its clones (and the cache)
// share one open provider and the last user closes it. Every open makes a new handle.
class TElCNGCryptoProviderHandleManager {
 public:
  TElCNGCryptoProviderHandleManager() = default;
  // Frees the entries, not their handles (this lives until the process ends).
  ~TElCNGCryptoProviderHandleManager() = default;
  // NCryptOpenStorageProvider; on status 0 the new handle is counted once. The status comes back.
  SECURITY_STATUS OpenCNGStorageProvider(NCRYPT_PROV_HANDLE& provider, const std::u16string& providerName, DWORD flags);
  SECURITY_STATUS OpenCNGStorageProvider(void*& provider, const std::u16string& providerName, DWORD flags);
  // Unknown handles are ignored.
  void CNGStorageProviderAddRef(NCRYPT_PROV_HANDLE provider);
  // At a count of 0 the handle is freed (NCryptFreeObject).
  void FreeCNGStorageProvider(NCRYPT_PROV_HANDLE provider);
  // How many users the handle has (0 when unknown).
  int32_t RefCount(NCRYPT_PROV_HANDLE provider);

 private:
  std::vector<std::unique_ptr<TElCNGCryptoProviderHandleInfo>> FList;
  TElSharedResource FCS;
};

class TElWin32CryptoProvider : public TElExternalCryptoProvider {
 public:
  using TElExternalCryptoProvider::TElExternalCryptoProvider;
  ~TElWin32CryptoProvider() override;

  static TElCustomCryptoProvider* DefaultInstance();
  static void SetAsDefault();

  std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions() override;
  TElWin32CryptoProviderOptions& Win32Options() const;
  void Init() override;
  void Deinit() override;
  TElCustomCryptoProvider* GetDefaultInstance() override;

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
  // window-handle: the parent window of the CSPs' dialogs, as a 4-byte integer.
  ByteArray GetProviderProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  // window-handle: set for the whole process (88265 when the system refuses it).
  void SetProviderProp(const ByteArray& propID, const ByteArray& value) override;

  // 88081 for an algorithm the provider does not serve.
  std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> CreateKey(const ByteArray& algOID, const ByteArray& algParams,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  // A key of the OID's algorithm without the support check.
  std::unique_ptr<TElWin32CryptoKey> InternalCreateKey(const ByteArray& algOID, TElRelativeDistinguishedName* params);
  // 88070 for a key this provider did not make.
  std::unique_ptr<TElCustomCryptoKey> CloneKey(TElCustomCryptoKey* key) override;
  void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  // 88066: keys of the store are removed with their certificates, not here.
  void DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  // Unwraps a symmetric key (a SIMPLEBLOB) with a store certificate's key exchange key.
  std::unique_ptr<TElCustomCryptoKey> DecryptKey(const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID,
                                                 const ByteArray& encKeyAlgParams, TElCustomCryptoKey* key,
                                                 const ByteArray& keyAlgOID, const ByteArray& keyAlgParams,
                                                 TElRelativeDistinguishedName* params = nullptr,
                                                 const TSBProgressFunc& progressFunc = {},
                                                 void* progressData = nullptr) override;
  // No crypto objects: none made, nothing to release.
  std::unique_ptr<TElCustomCryptoObject> CreateObject(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoObject> CloneObject(TElCustomCryptoObject* obj) override;
  void ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) override;
  void DeleteObject(std::unique_ptr<TElCustomCryptoObject>& obj) override;
  // No key containers: 88066 for creating, releasing and deleting one, none opened, none listed.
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
  // 88067 when operation 4 is not supported, 88066 for a signature that is not detached.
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
  // Without outBuffer outSize := 1 and nothing is taken; with it the input is collected, outSize := 0.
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
  // Without buffer size := the estimate (16,384 unless the native size calculation is on); a
  // smaller buffer raises 88080; a hash of the wrong length 88084; a failed signature 88113
  // "Signing failed: %s" with the system's code as supplementary code.
  void SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                 TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                 void* progressData = nullptr) override;
  // 0 valid, 1 invalid signature, 2 and 3 other failures; computed once per context.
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
  // 88074 for a context of another provider.
  void ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) override;
  // The platform's random generator is not reached through this provider: 88067.
  void RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName* params = nullptr) override;
  void RandomSeed(const void* data, int32_t dataSize) override;
  void RandomGenerate(void* buffer, int32_t size) override;
  int32_t RandomGenerate(int32_t maxValue) override;

  // The CSP list, rebuilt from the options (only on demand: Init builds it once).
  void RefreshProviderInfos();
  bool AddProviderInfo(int32_t provType, const std::u16string& provName, bool fipsCompliant);
  bool AddCNGProviderInfo(bool fipsCompliant);
  void ClearProviderInfos();
  const std::vector<std::unique_ptr<TElWin32ProviderInfo>>& ProviderInfos() const { return FProviderInfos; }
  // The provider's manager, else the default manager.
  TElCustomCryptoProviderManager& ReturnCryptoProviderManager() const;

  // Signature sizes asked of the CSP instead of the fixed estimate (off after Init).
  bool NativeSizeCalculation() const { return FNativeSizeCalculation; }
  void SetNativeSizeCalculation(bool value) { FNativeSizeCalculation = value; }
  // Decryption retried with the Enhanced CSP for keys of the Base CSP (on after Init).
  bool TryEnhancedCryptoProvider() const { return FTryEnhancedCryptoProvider; }
  void SetTryEnhancedCryptoProvider(bool value) { FTryEnhancedCryptoProvider = value; }
  uintptr_t WindowHandle() const { return FWindowHandle; }
  // The text and code of the last failed private-key operation (signature or CNG decryption) of
  // any thread; each operation reports its own failure in what it raises, whatever other threads
  // sign meanwhile.
  std::string LastSigningError() const;
  DWORD LastSigningErrorCode() const;
  // Why one private-key operation failed: its own, never shared with another call.
  struct TPrivateKeyError {
    std::string Text;
    DWORD Code = 0;
  };
  // How many keys and contexts the provider lists (only with StoreKeys).
  int32_t KeyCount();
  int32_t ContextCount();

 protected:
  void ForgetKey(TElCustomCryptoKey* key) override;

 private:
  friend class TElWin32CryptoKey;
  friend class TElWin32CryptoContext;

  void ListKey(TElCustomCryptoKey* key);
  void ClearKeys();
  void ListContext(TElWin32CryptoContext* context);
  void ForgetContext(TElWin32CryptoContext* context);
  void ClearContexts();
  TElWin32CryptoContext& OwnContext(TElCustomCryptoContext* context);
  // The first information entry (FIPS-compliant ones only under FIPSMode) that has the algorithm
  // for the operation; none when none has it.
  TElWin32ProviderInfo* FirstInfoFor(int32_t algorithm, int32_t mode, int32_t operation);

  // Keeps a failure as the provider's last one (LastSigningError), under its own lock.
  void NoteLastSigningError(const TPrivateKeyError& error);
  // The private-key signature of a context's source (false, with `error` set, when the platform
  // refuses); without outBuffer only the size is reported.
  bool SignPKI(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer, int32_t& outSize,
               TPrivateKeyError& error);
  bool TrySignHash(TElWin32CryptoContext& context, HCRYPTHASH hash, DWORD keySpec, void* outBuffer, int32_t& outSize,
                   TPrivateKeyError& error);
  // The digest of an encoded DigestInfo, its hash algorithm taken into hashAlgorithm; anything
  // else comes back as it is.
  static ByteArray TryDecodeASN1EncodedHash(ByteSpan buffer, int32_t& hashAlgorithm);
  bool SignPKIPSS(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer, int32_t& outSize);
  // r and s (big-endian magnitudes) as the DER SEQUENCE of two INTEGERs; false, with the size
  // needed, for a buffer too small.
  static bool EncodeECDSASignature(ByteSpan r, ByteSpan s, void* outBuffer, int32_t& outSize);
  int32_t VerifyPKI(TElWin32CryptoContext& context, ByteSpan buffer, ByteSpan signature);
  bool DecryptPKI(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer, int32_t& outSize);
  bool DecryptPKIOAEP(TElWin32CryptoContext& context, ByteSpan buffer, void* outBuffer, int32_t& outSize);
  // A provider of the manager, other than this one, that takes the key's exported private key
  // and runs the operation with it (the route of PSS signatures and OAEP decryption the platform
  // key cannot make itself).
  // The encryption and decryption contexts (operation 1 or 2): the first CSP that has the cipher,
  // into which a symmetric key's value is imported.
  std::unique_ptr<TElCustomCryptoContext> CipherInit(int32_t operation, int32_t algorithm, int32_t mode,
                                                     TElCustomCryptoKey* key, TElRelativeDistinguishedName* params);
  std::unique_ptr<TElCustomCryptoKey> ExportedKeyFor(TElWin32CryptoKey& key, int32_t operation,
                                                     TElRelativeDistinguishedName* params,
                                                     TElCustomCryptoProvider*& provider);

  std::vector<TElCustomCryptoKey*> FKeys;
  std::vector<TElWin32CryptoContext*> FContexts;
  TElSharedResource FLock;
  bool FTryEnhancedCryptoProvider = true;
  bool FNativeSizeCalculation = false;
  uintptr_t FWindowHandle = 0;
  std::vector<std::unique_ptr<TElWin32ProviderInfo>> FProviderInfos;
  mutable std::mutex FLastSigningErrorLock;  // guards the two below, written by any signing thread
  std::string FLastSigningError;
  DWORD FLastSigningErrorCode = 0;
};

// The process-wide instance, made on first use and registered as a global object.
TElWin32CryptoProvider* Win32CryptoProvider();
// Installs the provider into the default manager (before or after the manager's first use).
void InstallWin32CryptoProvider();
// The process-wide CNG handle manager, made on first use and kept until the process ends.
TElCNGCryptoProviderHandleManager& CNGCryptoProviderHandleManager();
// EC (0x7405), ECDSA (0x7406) and ECDH (0x7409).
bool IsECAlgorithm(int32_t algorithm);
// The 4-byte little-endian ALG_ID of a cipher's (or RSA's) OID; 88081 for any other.
ByteArray GetWin32AlgorithmByOID(const ByteArray& oid);
// A second handle to the same CNG key (its provider and name); 0 when any step fails.
NCRYPT_KEY_HANDLE DuplicateCNGKeyHandle(NCRYPT_KEY_HANDLE key);

}  // namespace selvaro
