// The crypto provider over a PKCS#11 token: its options, the token lock, the keys and contexts it
// makes, and the Init, Update and Final operations that run on the token (signing, verification,
// encryption, decryption, hashing). Keys are SBPKCS11CryptoProvKey.h, contexts
// SBPKCS11CryptoProvContext.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "security/pkcs11/SBPKCS11Session.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElPKCS11CryptoProviderError, EElCryptoProviderError);

// The provider's own codes (the shared ones are in SBCryptoProv.h).
inline constexpr int32_t SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE = 88066;    // 0x15802
inline constexpr int32_t SB_PKCS11_ERROR_CANNOT_IMPORT_PUBLIC = 88079;     // 0x1580F
inline constexpr int32_t SB_PKCS11_ERROR_UNSUPPORTED_PROP_VALUE = 88083;   // 0x15813
inline constexpr int32_t SB_PKCS11_ERROR_UNSUPPORTED_KEY_FORMAT = 88085;   // 0x15815
inline constexpr int32_t SB_PKCS11_ERROR_OPERATION_FAILED = 88094;         // 0x1581E
inline constexpr int32_t SB_PKCS11_ERROR_KEY_NOT_INITIALIZED = 88097;      // 0x15821
inline constexpr int32_t SB_PKCS11_ERROR_WRONG_OBJECT_CLASS = 88102;       // 0x15826
inline constexpr int32_t SB_PKCS11_ERROR_NOT_SYMMETRIC = 88103;            // 0x15827
inline constexpr int32_t SB_PKCS11_ERROR_SESSION_NOT_FOUND = 88104;        // 0x15828
inline constexpr int32_t SB_PKCS11_ERROR_MODULE_NOT_FOUND = 88105;         // 0x15829
inline constexpr int32_t SB_PKCS11_ERROR_DRIVER_NOT_FOUND = 88106;         // 0x1582A
inline constexpr int32_t SB_PKCS11_ERROR_CANNOT_EXPORT_SECRET = 88107;     // 0x1582B
inline constexpr int32_t SB_PKCS11_ERROR_OBJECT_ACQUIRED = 88108;          // 0x1582C
inline constexpr int32_t SB_PKCS11_ERROR_ALREADY_PERSISTENT = 88109;       // 0x1582D
inline constexpr int32_t SB_PKCS11_ERROR_BAD_SIGNATURE_FORMAT = 88110;     // 0x1582E
inline constexpr int32_t SB_PKCS11_ERROR_SIGNATURE_TOO_LONG = 88111;       // 0x1582F
inline constexpr int32_t SB_PKCS11_ERROR_CONTAINER_NOT_FOUND = 88114;      // 0x15832

class TElPKCS11CryptoKey;
class TElPKCS11CryptoContext;
class TElPKCS11AlgorithmInfo;
class TElPKCS11OperationSessions;
class TElPKCS11ObjectEraLock;
// A provider's store of the sessions its operations run in (SBPKCS11CryptoProvContext.h).
std::shared_ptr<TElPKCS11OperationSessions> NewOperationSessions();

// What a key is about to create on the token when it raises OnAttributesPrepared.
enum TSBPKCS11CryptoObjectOperation : int32_t {
  pcooGenerateKeyPair, pcooGenerateKey, pcooCreatePublicKey, pcooCreatePrivateKey, pcooCreateDomainParams,
  pcooCreateSecretKey, pcooCreateCertificate, pcooCreateData
};
// sender and cryptoKey are the key; the handler may change the templates (either may be null).
using TSBPKCS11CryptoProviderAttributesPreparedEvent =
    std::function<void(TElCryptoProviderObject* sender, TElCustomCryptoKey* cryptoKey,
                       TSBPKCS11CryptoObjectOperation operation, TElPKCS11AttributeList* pubSet,
                       TElPKCS11AttributeList* privSet)>;

class TElPKCS11CryptoProviderOptions : public TElCustomCryptoProviderOptions {
 public:
  TElPKCS11CryptoProviderOptions() { TElPKCS11CryptoProviderOptions::Init(); }
  // Wipes the operation PIN.
  ~TElPKCS11CryptoProviderOptions() override;
  void Init() override;
  void Assign(const TElCustomCryptoProviderOptions& options) override;

  bool UseForPublicKeyOperations = true;
  bool UseForSymmetricKeyOperations = false;
  bool UseForHashingOperations = false;
  // Public-key encryption and verification (operations 1, 5, 6) on the token.
  bool UseForNonPrivateOperations = false;
  bool ForceUseForIndirectHashingOperations = false;
  // An imported public key stays in memory until an operation needs it on the token.
  bool DelayedPublicKeyImport = true;
  // Every call into the provider's session holds the token lock. On by default: a session is
  // one conversation with the module, and two threads talking at once corrupt it.
  bool ThreadSafe = true;
  bool IgnoreReportedSupportedAlgorithms = false;
  // RSA decryption input is fitted to the key's length.
  bool NormalizeSourceLength = true;
  // Given to C_Login (context-specific user) before each operation on a key that asks for it;
  // the provider never writes it anywhere.
  UString OperationPIN;
  ByteArray DefaultRSAPublicExponent{0x01, 0x00, 0x01};
  bool AutoDetectStructAlignment = false;
  // Read only by private-key import and key containers, which this provider does not offer.
  bool CreatePublicKeyObjects = true;
  bool SmartKeyImport = true;
};

struct TSBPKCS11VerificationKey;

class TElPKCS11CryptoProvider : public TElExternalCryptoProvider,
                                public std::enable_shared_from_this<TElPKCS11CryptoProvider> {
 public:
  using TElExternalCryptoProvider::TElExternalCryptoProvider;
  ~TElPKCS11CryptoProvider() override;

  // The process-wide instance, made on first use and kept until the process ends.
  static TElPKCS11CryptoProvider* DefaultInstance();
  static void SetAsDefault();

  TElPKCS11CryptoProviderOptions& PKCS11Options() const {
    return static_cast<TElPKCS11CryptoProviderOptions&>(Options());
  }
  TElPKCS11Module* Module() const { return FModule; }
  CK_ULONG_VALUE SessionHandle() const { return FSessionHandle.load(); }
  const std::string& DLLPath() const { return FDLLPath; }
  // The module's open session with the provider's handle; raises 88104 when there is none, and
  // "the token session is closed" once the session this provider served has gone.
  TElPKCS11SessionInfo* Session() const;
  // The module, or 88105 ("the token session is closed" after the session has gone).
  TElPKCS11Module* RequireModule() const;
  // True once the session this provider was made for has closed: its keys stay objects a caller
  // may still hold, but nothing reaches the token any more.
  bool Closed() const { return FClosed; }
  // The session is about to be logged out and closed: waits until no other thread is inside a
  // token call of this provider, and every later one raises "the token session is closed".
  void MarkClosed();

  const TSBPKCS11CryptoProviderAttributesPreparedEvent& OnAttributesPrepared() const { return FOnAttributesPrepared; }
  void SetOnAttributesPrepared(TSBPKCS11CryptoProviderAttributesPreparedEvent handler) {
    FOnAttributesPrepared = std::move(handler);
  }

  std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions() override;
  void Init() override;
  // Lets go of the listed keys and contexts, gives back the module and closes the provider.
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
  // The key drops a token object it made itself; objects it only stands for stay.
  void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  // Deletes the key's object from the token, then frees the key.
  void DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  std::unique_ptr<TElCustomCryptoKey> DecryptKey(const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID,
                                                 const ByteArray& encKeyAlgParams, TElCustomCryptoKey* key,
                                                 const ByteArray& keyAlgOID, const ByteArray& keyAlgParams,
                                                 TElRelativeDistinguishedName* params = nullptr,
                                                 const TSBProgressFunc& progressFunc = {},
                                                 void* progressData = nullptr) override;

  // Token data objects and key containers are not offered ("Feature not available").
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

  // --- Operations (SBPKCS11CryptoProvContext.cpp) ---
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
  // Detached only ("Feature not available" otherwise). Input that is a hash is signed as it is,
  // as a DigestInfo for RSA with the algorithm prefix on; other input is hashed on the host, or
  // on the token by its hash-and-sign mechanism when the slot has no plain one (or when asked).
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
  // 0 valid, 1 invalid signature, 3 any other failure of the token's check; runs once per context.
  int32_t VerifyFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                      TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                      void* progressData = nullptr) override;
  // Needs UseForHashingOperations: digests (and MACs with a secret key) computed by the token.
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

  // --- Own operations ---
  // The token lock: taken for writing only with ThreadSafe; re-entrant on one thread.
  void EnterCS();
  void LeaveCS();
  // Holds the token lock for a scope (nothing without ThreadSafe at the time it is made), and the
  // session in use when it is an on-demand one. Whatever ThreadSafe says, it also counts the scope
  // as a use of the session: MarkClosed waits for uses to end, and a scope begun after it raises
  // "the token session is closed".
  // Counts a scope as a use of the session, without the token lock: an operation holds one from
  // its first look at the module to its last, so MarkClosed never frees what it reads.
  class TUse {
   public:
    explicit TUse(TElPKCS11CryptoProvider* provider) : FProvider(provider) { FProvider->EnterUse(); }
    ~TUse() { FProvider->LeaveUse(); }
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

   private:
    TElPKCS11CryptoProvider* FProvider;
  };
  class TTokenLock {
   public:
    explicit TTokenLock(TElPKCS11CryptoProvider* provider);
    ~TTokenLock();
    TTokenLock(const TTokenLock&) = delete;
    TTokenLock& operator=(const TTokenLock&) = delete;

   private:
    TElPKCS11CryptoProvider* FProvider;
    bool FLocked;
    // The session's numbering of its objects, held shared for the scope.
    std::optional<TElPKCS11SharedEraHold> FEra;
  };
  // The era lock of the session whose objects the provider's keys name (none without a session).
  std::shared_ptr<TElPKCS11ObjectEraLock> EraLock() const;
  // The times the token of the provider's session was logged in or out (its ObjectEra); 0 without
  // a session.
  uint64_t TokenEra() const;
  // The session's on-demand bracketing (nothing when no session has the provider's handle). A
  // bracket counts as a use of the provider while it acquires or releases, so that the session
  // is never closed under it; once the provider is closed, acquiring raises "the token session
  // is closed" and releasing does nothing (the session's close released what was held).
  void AcquireSession();
  void ReleaseSession();
  // The session was opened again and its objects renumbered: every living key of this provider,
  // copies included, takes the new session handle; a key whose handles were of the numbering
  // fromEra takes its objects' new handles and toEra, and any other finds its objects again by
  // what they are when next used (TElPKCS11CryptoKey::Handle), so that no key ever uses a handle
  // of another numbering.
  void RebindKeys(const std::function<CK_ULONG_VALUE(CK_ULONG_VALUE)>& newHandle, CK_ULONG_VALUE sessionHandle,
                  uint64_t fromEra, uint64_t toEra);
  // "Driver not found" (88106) without a module.
  void CheckDriverAvailability() const;
  // 8 random bytes as 16 upper-case hex characters, the UTF-8 bytes of that text.
  ByteArray GenerateKeyID();
  TElCustomCryptoProviderManager& ReturnCryptoProviderManager() const;
  void ClearKeys();
  void ClearContexts();
  // How many keys and contexts the provider lists (only with StoreKeys).
  int32_t KeyCount();
  int32_t ContextCount();

  // The DER DigestInfo of a hash (short-form lengths, enough for every digest up to SHA-512).
  static ByteArray AddAlgorithmPrefix(const ByteArray& hashOID, const ByteArray& hash);
  // C_Login as the context-specific user with OperationPIN when the key object asks for a login
  // before each use (CKA_ALWAYS_AUTHENTICATE); nothing without an operation PIN.
  // In the session given (an operation's own), else in the provider's.
  void OptionallyAuthenticateOperation(CK_ULONG_VALUE keyHandle, CK_ULONG_VALUE session = 0);
  // What the signatures made with a private key object showed under the public values of a
  // fingerprint (TSBPKCS11VerificationKey::Fingerprint): none was checked, one verified (the key is
  // proven theirs), or one failed the check (whatever the object's own attributes claim).
  enum class TKeyProof { None, Verified, Failed };
  // Of the object at privateKey in the session as it numbers its objects now. What a signature
  // showed is kept with what the object is, and follows it when the token numbers its objects anew.
  TKeyProof KeyProof(TElPKCS11SessionInfo* session, CK_ULONG_VALUE privateKey, const ByteArray& fingerprint);

 protected:
  void ForgetKey(TElCustomCryptoKey* key) override;

 private:
  friend class TElPKCS11CryptoContext;
  friend class TElPKCS11CryptoKey;
  friend class TElPKCS11SessionInfo;
  friend void GetSupportedSignatureAlgorithms(TElPKCS11CryptoProvider&, TElPKCS11SlotInfo*, int32_t, int32_t,
                                              const TElPKCS11AlgorithmInfo*&, const TElPKCS11AlgorithmInfo*&);
  void ResetDriver();
  void ReleaseModule();
  bool MechanismAvailable(TElPKCS11SlotInfo* slot, CK_ULONG_VALUE mechanism) const;
  void ListKey(TElCustomCryptoKey* key);
  void ListContext(TElPKCS11CryptoContext* context);
  void ForgetContext(TElPKCS11CryptoContext* context);
  TElPKCS11CryptoContext& OwnContext(TElCustomCryptoContext* context);
  // The helpers of the operations (SBPKCS11CryptoProvContext.cpp).
  bool InitSigningForImplicitHashing(TElPKCS11CryptoContext& context);
  bool SignPKI(TElPKCS11CryptoContext& context, const ByteArray& input, void* outBuffer, int32_t& outSize);
  bool SignPKIPSS(TElPKCS11CryptoContext& context, const ByteArray& input, void* outBuffer, int32_t& outSize);
  void DecryptPKI(TElPKCS11CryptoContext& context, void* outBuffer, int32_t& outSize);
  void DecryptPKIOAEP(TElPKCS11CryptoContext& context, void* outBuffer, int32_t& outSize);
  void DecryptOnToken(TElPKCS11CryptoContext& context, CK_ULONG_VALUE mechanism, const ByteArray& parameter,
                      bool wholeKey, void* outBuffer, int32_t& outSize);
  void ExplainMissingOperationPIN(TElPKCS11CryptoContext& context, int32_t function, CK_ULONG_VALUE rv,
                                  CK_ULONG_VALUE keyHandle);
  // The token's signature, checked before it is handed out (SBPKCS11CryptoProvCheck.cpp): RSA with
  // the library's own verification, DSA and ECDSA with C_Verify on a public key object holding
  // the values the signature must verify under. answer is the token's raw output, signature what
  // the caller gets. Raises, naming the certificate, when it does not verify or cannot be checked.
  void CheckSignature(TElPKCS11CryptoContext& context, const ByteArray& source, const ByteArray& answer,
                      const ByteArray& signature);
  CK_ULONG_VALUE VerifyWithPublicObject(TElPKCS11CryptoContext& context, const TSBPKCS11VerificationKey& values,
                                     CK_ULONG_VALUE mechanism, const ByteArray& source, const ByteArray& answer,
                                     std::string& failure);
  std::unique_ptr<TElCustomCryptoContext> OpenContext(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      int32_t operation, TElRelativeDistinguishedName* params);
  std::unique_ptr<TElCustomCryptoContext> OpenCipherContext(bool encrypt, int32_t algorithm, int32_t mode,
                                                            TElCustomCryptoKey* key,
                                                            TElRelativeDistinguishedName* params);

  std::vector<TElCustomCryptoKey*> FKeys;
  // Every key made by this provider while it lives, listed or not (see RebindKeys).
  std::mutex FLiveKeysLock;
  std::vector<TElPKCS11CryptoKey*> FLiveKeys;
  std::vector<TElPKCS11CryptoContext*> FContexts;
  TElSharedResource FLock;
  TElSharedResource FTokenLock;
  std::string FDLLPath;
  TElPKCS11Module* FModule = nullptr;
  // Renewed by each on-demand opening of the session while other threads read it.
  std::atomic<CK_ULONG_VALUE> FSessionHandle{0};
  // The session that adopted this provider (SetCryptoProvider); its handle changes with each
  // on-demand opening, so it is not looked up by the handle. Used only while not closed.
  TElPKCS11SessionInfo* FOwnSession = nullptr;
  // The session to bracket: the adopting one, else the module's session with the handle.
  TElPKCS11SessionInfo* BracketedSession() const;
  std::atomic<bool> FClosed{false};
  std::mutex FUseLock;
  std::condition_variable FUseEnded;
  int32_t FUses = 0;
  void EnterUse();
  // EnterUse that does not raise: false, and no use to leave, once the provider is closed.
  bool TryEnterUse();
  void LeaveUse();
  TSBPKCS11CryptoProviderAttributesPreparedEvent FOnAttributesPrepared;
  std::shared_ptr<TElPKCS11OperationSessions> FOperationSessions = NewOperationSessions();
  // What CheckSignature showed of a key's object.
  struct TKeyProofRecord {
    TSBPKCS11KeyObjectIdentity Identity;
    CK_ULONG_VALUE Handle = 0;
    uint64_t Era = 0;  // the session's numbering Handle belongs to
    ByteArray Fingerprint;
    bool Verified = false;
  };
  void RecordProof(TElPKCS11CryptoKey& key, const ByteArray& fingerprint, bool verified);
  std::mutex FProvenLock;
  std::vector<TKeyProofRecord> FProofs;
};

}  // namespace selvaro

#include "security/pkcs11/SBPKCS11CryptoProvKey.h"
