// Public-key material (the program's handle on one asymmetric provider key, with its token and
// store handles kept as key properties) and the public-key operation object that signs, verifies,
// encrypts and decrypts through whichever provider owns the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>

#include "security/base/SBEncoding.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBKeyMaterial.h"
#include "security/base/SBConstants.h"

namespace selvaro {

class TElCustomCryptoProviderManager;
class TElAlgorithmIdentifier;
class TElPublicKeyMaterialWorkingThread;
class TElPublicKeyCryptoWorkingThread;

SELVARO_DECLARE_ERROR(EElPublicKeyCryptoError, ERadadeRadizavoError);

// Fired on the worker thread when an asynchronous operation has ended, cancelled ones included;
// sender is the key material or the crypto object that began it. The handler may not end, cancel
// or destroy that object (End and Cancel raise "Async operation pending" there).
using TSBAsyncOperationFinishedEvent = std::function<void(void* sender, bool success)>;

enum class TSBKeyStoreFormat : int32_t { ksfRaw = 0, ksfPKCS8 = 1 };
enum class TSBRSAKeyFormat : int32_t { rsaPKCS1 = 0, rsaOAEP = 1, rsaPSS = 2, rsaX509 = 3 };

// ---- Key material ---------------------------------------------------------------------------------

class TElPublicKeyMaterial : public TElKeyMaterial {
 public:
  // prov none: the default provider of the manager (or of the default manager).
  explicit TElPublicKeyMaterial(TElCustomCryptoProvider* prov);
  TElPublicKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  // Stops a generation that still runs, then releases the key through the provider that made it.
  ~TElPublicKeyMaterial() override;

  bool GetValid() override { return false; }
  bool GetExportable() override;
  int32_t GetAlgorithm() override;
  void Generate(int32_t bits) override;
  // The secret key when there is one, else the public key.
  void Save(std::ostream& stream) override;
  // Secret key first; the public key when the data is no secret key.
  void Load(std::istream& stream, int32_t count = 0) override;
  bool Equals(TElKeyMaterial* source, bool publicOnly) override;
  std::unique_ptr<TElKeyMaterial> Clone() override;
  // Takes a clone made by the key's own provider; the given key stays with its owner.
  void AssignCryptoKey(TElCustomCryptoKey* key) override;
  void Persistentiate() override;
  void Invalidate() override;

  // Runs on the generation worker of BeginGenerate as well; the base has no generator.
  virtual void InternalGenerate(int32_t bits);
  virtual void LoadPublic(const void* buffer, int32_t size);
  virtual void LoadSecret(const void* buffer, int32_t size);
  // Size queries: size 0 answers the size needed.
  virtual void SavePublic(void* buffer, int32_t& size);
  virtual void SaveSecret(void* buffer, int32_t& size);
  virtual void LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier);
  virtual void SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier);
  virtual void SavePublic(std::ostream& stream);
  virtual void SaveSecret(std::ostream& stream);
  virtual void LoadFromXML(const UString& str);
  virtual UString SaveToXML(bool includePrivateKey);
  virtual bool Matches(TElKeyMaterial* source);
  virtual void ClearSecret() {}
  virtual void ClearPublic() {}
  virtual void PrepareForEncryption(bool multiUse = false);
  virtual void PrepareForSigning(bool multiUse = false);

  void LoadPublic(std::istream& stream, int32_t count = 0);
  void LoadSecret(std::istream& stream, int32_t count = 0);
  void Clear();

  bool GetIsPublicKey();
  bool GetIsSecretKey();
  bool PublicKey() { return GetIsPublicKey(); }
  bool SecretKey() { return GetIsSecretKey(); }
  bool Busy() const { return FBusy; }
  TElCustomCryptoProviderManager* ProviderManager() const { return FProviderManager; }
  TSBKeyStoreFormat StoreFormat() const { return FStoreFormat; }
  void SetStoreFormat(TSBKeyStoreFormat value) { if (!FBusy) FStoreFormat = value; }

  // Key generation on a worker thread. From BeginGenerate to EndGenerate or CancelAsyncOperation
  // the key belongs to the worker: the setters do nothing, the size and kind queries (GetValid,
  // GetBits, GetExportable, GetAlgorithm, PublicKey, SecretKey) answer as for a material without
  // a key, and everything else that reads or writes the key raises "Async operation pending".
  // BeginGenerate raises "Async operation pending" when one runs already.
  void BeginGenerate(int32_t bits);
  // Waits for the worker. "No async operation pending" without one; "Async operation failed",
  // with the worker's error as its inner exception, when the generation failed.
  void EndGenerate();
  // Stops the worker (a provider that reports progress stops generating) and waits for it; without
  // one, asks the key to cancel its preparation. The material is idle afterwards.
  void CancelAsyncOperation();
  virtual bool GetAsyncOperationFinished();
  bool AsyncOperationFinished() { return GetAsyncOperationFinished(); }
  const TSBAsyncOperationFinishedEvent& OnAsyncOperationFinished() const { return FOnAsyncOperationFinished; }
  void SetOnAsyncOperationFinished(TSBAsyncOperationFinishedEvent value);

  // Token and store bindings, kept on the provider key (8-byte big-endian handles, all 64 bits).
  void* GetCertHandle();
  void SetCertHandle(void* value);
  UString GetKeyExchangePIN();
  void SetKeyExchangePIN(const UString& value);
  UString GetSignaturePIN();
  void SetSignaturePIN(const UString& value);
  uint64_t GetKeyHandle();
  void SetKeyHandle(uint64_t value);
  uint64_t GetPublicKeyHandle();
  void SetPublicKeyHandle(uint64_t value);
  uint64_t GetSessionHandle();
  void SetSessionHandle(uint64_t value);
  uint64_t GetCNGKeyHandle();
  void SetCNGKeyHandle(uint64_t value);
  uint64_t GetCNGProvHandle();
  void SetCNGProvHandle(uint64_t value);

  // The provider's MaxPublicKeySize (the default provider's without one).
  static int32_t GetMaxPublicKeySize(TElCustomCryptoProvider* prov);
  // Text that starts with the five-dash PEM marker after leading white space.
  static bool IsPEM(const void* buffer, int32_t size);

 protected:
  // The key; "Async operation pending" while a generation runs, "Key not found" without one.
  TElCustomCryptoKey& RequireKey();
  // The key for the size and kind queries: none while a generation runs.
  TElCustomCryptoKey* IdleKey() const { return FBusy ? nullptr : FCryptoKey.get(); }
  // The key's validity and size for the kinds that have them; false and 0 without an idle key.
  bool IdleKeyValid() const;
  int32_t IdleKeyBits() const;
  void CheckKeyAccess() override;
  uint64_t GetHandleProp(const ByteArray& propID);
  void SetHandleProp(const ByteArray& propID, uint64_t value);
  // Abandons and joins a generation worker. The worker calls this material's virtual functions,
  // so every class that can be the most derived one calls this first thing in its destructor.
  void StopWorkingThread() noexcept;

  bool FBusy = false;
  TElCustomCryptoProviderManager* FProviderManager = nullptr;
  TSBKeyStoreFormat FStoreFormat = TSBKeyStoreFormat::ksfRaw;
  std::atomic<bool> FAsyncOperationFinished{false};
  TSBAsyncOperationFinishedEvent FOnAsyncOperationFinished;
  // Set while a generation runs and until it is ended or cancelled.
  std::unique_ptr<TElPublicKeyMaterialWorkingThread> FWorkingThread;

 private:
  friend class TElPublicKeyMaterialWorkingThread;
  // On the worker, when the generation has ended: the event, then the finished flag.
  void OnThreadTerminate(bool success, const std::exception_ptr& error);
};

class TElRSAKeyMaterial : public TElPublicKeyMaterial {
 public:
  explicit TElRSAKeyMaterial(TElCustomCryptoProvider* prov = nullptr);
  TElRSAKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  // Adopts key as it is (the caller hands it over); prov none: the key's own provider.
  TElRSAKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov);
  ~TElRSAKeyMaterial() override;

  bool GetValid() override { return IdleKeyValid(); }
  int32_t GetBits() override { return IdleKeyBits(); }
  void Assign(TElKeyMaterial* source) override;
  bool Equals(TElKeyMaterial* source, bool publicOnly) override;
  std::unique_ptr<TElKeyMaterial> Clone() override;
  // The provider key's Generate, with the worker's progress handler when a worker runs it.
  void InternalGenerate(int32_t bits) override;
  using TElPublicKeyMaterial::LoadPublic;
  using TElPublicKeyMaterial::LoadSecret;
  using TElPublicKeyMaterial::SavePublic;
  using TElPublicKeyMaterial::SaveSecret;
  // A SubjectPublicKeyInfo, a bare RSAPublicKey when RawPublicKey is set, or either as PEM.
  void LoadPublic(const void* buffer, int32_t size) override;
  // PKCS#1 RSAPrivateKey or PKCS#8 PrivateKeyInfo, DER or PEM (unencrypted).
  void LoadSecret(const void* buffer, int32_t size) override;
  // Encodes modulus and exponent as a SubjectPublicKeyInfo and loads it.
  void LoadPublic(const void* modulus, int32_t modulusSize, const void* exponent, int32_t exponentSize);
  void SavePublic(void* buffer, int32_t& size) override;
  void SaveSecret(void* buffer, int32_t& size) override;
  void LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) override;
  void SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier) override;
  void LoadFromXML(const UString& str) override;
  UString SaveToXML(bool includePrivateKey) override;
  bool Matches(TElKeyMaterial* source) override;
  void ClearSecret() override;
  void ClearPublic() override;

  ByteArray PublicModulus();
  ByteArray PublicExponent();
  ByteArray PrivateExponent();
  bool GetRawPublicKey();
  void SetRawPublicKey(bool value);
  int32_t GetHashAlgorithm();
  void SetHashAlgorithm(int32_t value);
  int32_t GetMGFAlgorithm();
  void SetMGFAlgorithm(int32_t value);
  int32_t GetSaltSize();
  void SetSaltSize(int32_t value);
  int32_t GetTrailerField();
  void SetTrailerField(int32_t value);
  UString GetStrLabel();
  void SetStrLabel(const UString& value);
  TSBRSAKeyFormat KeyFormat() const { return FKeyFormat; }
  void SetKeyFormat(TSBRSAKeyFormat value) { if (!FBusy) FKeyFormat = value; }
  const UString& Passphrase() const { return FPassphrase; }
  void SetPassphrase(const UString& value) { if (!FBusy) FPassphrase = value; }
  bool PEMEncode() const { return FPEMEncode; }
  void SetPEMEncode(bool value) { if (!FBusy) FPEMEncode = value; }

 private:
  void Reset();
  void MakeKey();
  void ImportSecretDER(const ByteArray& pkcs1);

  TSBRSAKeyFormat FKeyFormat = TSBRSAKeyFormat::rsaPKCS1;
  UString FPassphrase;
  bool FPEMEncode = false;
};

// ---- Operation objects ----------------------------------------------------------------------------

enum class TSBPublicKeyCryptoEncoding : int32_t { pkeBinary = 0, pkeBase64 = 1 };
enum class TSBPublicKeyOperation : int32_t {
  pkoEncrypt = 0, pkoDecrypt, pkoSign, pkoSignDetached, pkoVerify, pkoVerifyDetached, pkoDecryptKey
};
enum class TSBPublicKeyVerificationResult : int32_t {
  pkvrSuccess = 0, pkvrInvalidSignature, pkvrKeyNotFound, pkvrFailure
};
enum class TSBRSAPublicKeyCryptoType : int32_t { rsapktPKCS1 = 0, rsapktOAEP, rsapktPSS, rsapktSSL3 };

int32_t ConvertOpType(TSBPublicKeyOperation operation);

class TElPublicKeyCrypto : public TElCustomCrypto {
 public:
  explicit TElPublicKeyCrypto(TElCustomCryptoProvider* prov = nullptr);
  TElPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  // Stops an asynchronous operation that still runs, then releases an open context.
  ~TElPublicKeyCrypto() override;

  TElPublicKeyMaterial* KeyMaterial() const { return FKeyMaterial; }
  virtual void SetKeyMaterial(TElPublicKeyMaterial* value);
  bool InputIsHash() const { return FInputIsHash; }
  void SetInputIsHash(bool value);
  TSBPublicKeyCryptoEncoding InputEncoding() const { return FInputEncoding; }
  void SetInputEncoding(TSBPublicKeyCryptoEncoding value) { if (!FBusy) FInputEncoding = value; }
  TSBPublicKeyCryptoEncoding OutputEncoding() const { return FOutputEncoding; }
  void SetOutputEncoding(TSBPublicKeyCryptoEncoding value) { if (!FBusy) FOutputEncoding = value; }
  int32_t GetHashAlgorithm();
  void SetHashAlgorithm(int32_t value);
  bool Busy() const { return FBusy; }
  virtual bool GetSupportsEncryption();
  virtual bool GetSupportsSigning();
  virtual UString GetName() { return u"Empty"; }
  virtual UString GetDescription() { return u"Base class for public key encryption. Do not instantiate."; }
  virtual bool IsAlgorithmSupported(int32_t) { return false; }
  virtual bool IsAlgorithmSupported(const ByteArray&) { return false; }

  // Two-call convention: outSize 0 asks for an upper bound of the output size and does nothing
  // else; with a buffer that large the operation runs and outSize becomes the bytes written.
  void SignDetached(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);
  void Sign(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);
  void Encrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);
  void Decrypt(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);
  // Verifies a signature that carries its data and hands out what it recovers; pkvrFailure for a
  // size query.
  TSBPublicKeyVerificationResult Verify(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);
  TSBPublicKeyVerificationResult VerifyDetached(const void* inBuffer, int32_t inSize, const void* sigBuffer,
                                                int32_t sigSize);

  // Stream forms: count bytes of the input (all that remain for 0) in chunks of 256 KiB, the
  // output written to the stream as it is produced.
  void Encrypt(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void Decrypt(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void Sign(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void SignDetached(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  TSBPublicKeyVerificationResult Verify(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  // The whole signature stream (sigCount bytes, or the rest) is read first.
  TSBPublicKeyVerificationResult VerifyDetached(std::istream& inStream, std::istream& sigStream, int32_t sigCount = 0,
                                                int32_t inCount = 0);

  // Asynchronous forms. Begin makes the checks of the synchronous form and takes its input, then
  // runs the operation on a worker thread. Until End or CancelAsyncOperation the object is busy:
  // the setters do nothing and the synchronous operations (a second Begin too) raise "Async
  // operation pending". End waits for the worker; "No async operation pending" when this
  // operation was not begun, "Async operation failed" with the worker's error as its inner
  // exception when it failed. A buffer form's End follows the two-call rule on the exact output:
  // size 0 answers the size and leaves the result pending. A stream form's worker reads and writes
  // the caller's streams, which stay the caller's to keep alive and untouched until End.
  void BeginEncrypt(const void* inBuffer, int32_t inSize);
  void EndEncrypt(void* outBuffer, int32_t& outSize);
  void BeginDecrypt(const void* inBuffer, int32_t inSize);
  void EndDecrypt(void* outBuffer, int32_t& outSize);
  void BeginSign(const void* inBuffer, int32_t inSize);
  void EndSign(void* outBuffer, int32_t& outSize);
  void BeginSignDetached(const void* inBuffer, int32_t inSize);
  void EndSignDetached(void* outBuffer, int32_t& outSize);
  void BeginVerify(const void* inBuffer, int32_t inSize);
  TSBPublicKeyVerificationResult EndVerify(void* outBuffer, int32_t& outSize);
  void BeginVerifyDetached(const void* inBuffer, int32_t inSize, const void* sigBuffer, int32_t sigSize);
  // Ends the buffer and the stream form alike.
  TSBPublicKeyVerificationResult EndVerifyDetached();
  void BeginEncrypt(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void EndEncrypt();
  void BeginDecrypt(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void EndDecrypt();
  void BeginSign(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void EndSign();
  void BeginSignDetached(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  void EndSignDetached();
  void BeginVerify(std::istream& inStream, std::ostream& outStream, int32_t count = 0);
  TSBPublicKeyVerificationResult EndVerify();
  void BeginVerifyDetached(std::istream& inStream, std::istream& sigStream, int32_t sigCount = 0,
                           int32_t inCount = 0);
  // Stops the worker (between stream chunks, or through the progress function it hands the
  // provider) and waits for it; the result is dropped and the object is idle.
  void CancelAsyncOperation();
  bool AsyncOperationFinished() const { return FAsyncOperationFinished.load(); }
  const TSBAsyncOperationFinishedEvent& OnAsyncOperationFinished() const { return FOnAsyncOperationFinished; }
  void SetOnAsyncOperationFinished(TSBAsyncOperationFinishedEvent value);

  // Algorithm parameters from and to an AlgorithmIdentifier; the base does nothing.
  virtual void LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier);
  virtual void SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier);
  // Unwraps a symmetric key with the material's private key; the caller owns the result.
  virtual std::unique_ptr<TElKeyMaterial> DecryptKey(const void* encKey, int32_t encKeySize,
                                                     const ByteArray& encKeyAlgOID, const ByteArray& encKeyAlgParams);

 protected:
  virtual void AdjustContextProps(TElRelativeDistinguishedName& params);
  // Called before an open context is released, for a subclass that reads values back from it.
  virtual void SaveContextProps();
  virtual void SignInit(bool detached);
  virtual void SignUpdate(const void* buffer, int32_t size);
  virtual void SignFinal();
  virtual void EncryptInit();
  virtual void EncryptUpdate(const void* buffer, int32_t size);
  virtual void EncryptFinal();
  virtual void DecryptInit();
  virtual void DecryptUpdate(const void* buffer, int32_t size);
  virtual void DecryptFinal();
  virtual void VerifyInit(bool detached, const void* sigBuffer, int32_t sigSize);
  virtual void VerifyUpdate(const void* buffer, int32_t size);
  virtual TSBPublicKeyVerificationResult VerifyFinal();
  virtual int32_t EstimateOutputSize(const void* inBuffer, int32_t inSize, TSBPublicKeyOperation operation);
  virtual void WriteToOutput(const void* buffer, int32_t size);
  virtual TElCustomCryptoProvider* GetSuitableCryptoProvider(TSBPublicKeyOperation operation, int32_t algorithm,
                                                             TElRelativeDistinguishedName* params);
  // Releases an open context through its provider.
  void ReleaseContext();
  void DecodeInput(const void* buffer, int32_t size);
  // The buffer workers: the operation over FInputSpool, its output collected in FOutput.
  void InternalEncrypt();
  void InternalDecrypt();
  void InternalSign();
  void InternalSignDetached();
  TSBPublicKeyVerificationResult InternalVerify();
  TSBPublicKeyVerificationResult InternalVerifyDetached(const void* sigBuffer, int32_t sigSize);
  // Runs one operation's Init, Update and Final around the output's Base64 state; Final runs even
  // when Update raised.
  template <class Init, class Update, class Final>
  void RunBuffered(Init init, Update update, Final final);
  // The size query of a buffer operation against the estimate; true when it was only that.
  bool AnswerSizeQuery(TSBPublicKeyOperation estimateOperation, int32_t& outSize);
  // The checks every signing, encrypting or verifying entry makes before it reads its input.
  void CheckOperation(TSBPublicKeyOperation operation);
  // "Key not found" without a material; "The key is invalid" for a material that is not valid.
  void OptionallyCheckKeyMaterialValidity();
  // The input of a buffer operation into FInputSpool: as it is when asIs, else decoded.
  void SpoolInput(const void* buffer, int32_t size, bool asIs);
  // For the provider calls of an operation: the worker's progress handler while a worker runs it
  // (it cancels once the operation is cancelled), else none.
  TSBProgressFunc AsyncProgress() const;
  void* AsyncProgressData() const;
  // Abandons and joins the worker. The worker calls this object's virtual functions, so every
  // class that can be the most derived one calls this first thing in its destructor.
  void StopAsyncOperation() noexcept;
  // Hands FOutput to a caller's buffer under the two-call rule's second call.
  void CopyOutput(void* outBuffer, int32_t& outSize);
  // Feeds count bytes of the stream (all that remain for 0) to update in chunks, Base64-decoded
  // when decode is set.
  template <class Update>
  void FeedStream(std::istream& stream, int64_t count, bool decode, Update update);
  void AppendOutput(const uint8_t* data, size_t size);

  TElPublicKeyMaterial* FKeyMaterial = nullptr;
  ByteArray FOutput;
  std::ostream* FOutputStream = nullptr;
  bool FOutputIsStream = false;
  bool FDiscardOutput = false;  // Final after a failed Update: close the context, keep nothing
  TSBBase64Context FInB64Ctx;
  TSBBase64Context FOutB64Ctx;
  bool FInputIsHash = false;
  TSBPublicKeyCryptoEncoding FInputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  TSBPublicKeyCryptoEncoding FOutputEncoding = TSBPublicKeyCryptoEncoding::pkeBinary;
  ByteArray FInputSpool;
  bool FBusy = false;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  std::unique_ptr<TElCustomCryptoContext> FContext;
  int32_t FHashAlg = SB_ALGORITHM_UNKNOWN;

 private:
  // The stream forms, prepared on the caller's thread (checks, counts, the signature read): the
  // returned work reads the input and writes the output, now or on the worker.
  std::function<void()> PrepareStream(TSBPublicKeyOperation operation, std::istream& inStream,
                                      std::ostream& outStream, int32_t count);
  std::function<TSBPublicKeyVerificationResult()> PrepareVerify(std::istream& inStream, std::ostream& outStream,
                                                                 int32_t count);
  std::function<TSBPublicKeyVerificationResult()> PrepareVerifyDetached(std::istream& inStream,
                                                                         std::istream& sigStream, int32_t sigCount,
                                                                         int32_t inCount);
  // Verification around Init (whose invalid-signature error is a verdict), the Update and Final.
  template <class Init, class Update>
  TSBPublicKeyVerificationResult RunVerify(Init init, Update update);
  // The buffer forms' Begin: the checks, the input spooled, the estimate's checks, then `work` (a
  // buffer worker) on the worker thread.
  void BeginBuffered(TSBPublicKeyOperation operation, const void* inBuffer, int32_t inSize,
                     std::function<void()> work);
  void StartAsync(TSBPublicKeyOperation operation, bool streamForm, std::function<void()> job);
  // Waits for the worker of `operation`; on failure the object is idle and the error raised.
  void FinishAsync(TSBPublicKeyOperation operation, bool streamForm);
  // The two-call hand-out of a buffer form's End; true when the output went out (and the object
  // is idle again), false for the size query.
  bool EndBuffered(TSBPublicKeyOperation operation, void* outBuffer, int32_t& outSize);
  void EndStream(TSBPublicKeyOperation operation);
  void OnThreadTerminate(bool success, const std::exception_ptr& error);

  std::atomic<bool> FAsyncOperationFinished{false};
  TSBAsyncOperationFinishedEvent FOnAsyncOperationFinished;
  TSBPublicKeyOperation FAsyncOperation = TSBPublicKeyOperation::pkoEncrypt;
  bool FAsyncStreamForm = false;
  TSBPublicKeyVerificationResult FVerificationResult = TSBPublicKeyVerificationResult::pkvrFailure;
  std::unique_ptr<TElPublicKeyCryptoWorkingThread> FWorkingThread;
};

class TElRSAPublicKeyCrypto : public TElPublicKeyCrypto {
 public:
  // alg: a certificate algorithm id (0 rsaEncryption, 11 RSA-PSS, 12 RSA-OAEP, RSA with a hash) or
  // 0x7401; others raise "Unsupported algorithm: %d".
  TElRSAPublicKeyCrypto(int32_t alg, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  TElRSAPublicKeyCrypto(const ByteArray& oid, TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  explicit TElRSAPublicKeyCrypto(TElCustomCryptoProvider* prov = nullptr);
  TElRSAPublicKeyCrypto(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov);
  ~TElRSAPublicKeyCrypto() override;

  void SetKeyMaterial(TElPublicKeyMaterial* value) override;
  bool GetSupportsEncryption() override { return FSupportsEncryption; }
  bool GetSupportsSigning() override { return FSupportsSigning; }
  UString GetName() override { return u"RSA"; }
  UString GetDescription() override { return u"Implements base RSA encrypting and signing functionality"; }
  bool IsAlgorithmSupported(int32_t alg) override;
  bool IsAlgorithmSupported(const ByteArray& oid) override;

  TSBRSAPublicKeyCryptoType CryptoType() const { return FCryptoType; }
  void SetCryptoType(TSBRSAPublicKeyCryptoType value);
  bool UseAlgorithmPrefix() const { return FUseAlgorithmPrefix; }
  void SetUseAlgorithmPrefix(bool value);
  const ByteArray& HashFuncOID() const { return FHashFuncOID; }
  void SetHashFuncOID(const ByteArray& value);
  const ByteArray& OID() const { return FOID; }
  // PSS and OAEP parameters (0 = the provider's default); with an open context the getters read
  // the context's value back.
  int32_t GetSaltSize();
  void SetSaltSize(int32_t value);
  int32_t GetTrailerField();
  void SetTrailerField(int32_t value);
  int32_t GetMGFAlgorithm();
  void SetMGFAlgorithm(int32_t value);
  UString GetStrLabel();
  void SetStrLabel(const UString& value);

  // RSA, RSA-PSS and RSA-OAEP identifiers; any other raises "Invalid algorithm identifier".
  void LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) override;
  void SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier) override;
  // Only symmetric keys come out; anything else raises "Unsupported key material".
  std::unique_ptr<TElKeyMaterial> DecryptKey(const void* encKey, int32_t encKeySize, const ByteArray& encKeyAlgOID,
                                             const ByteArray& encKeyAlgParams) override;

 protected:
  void AdjustContextProps(TElRelativeDistinguishedName& params) override;
  void SignInit(bool detached) override;
  void SignUpdate(const void* buffer, int32_t size) override;
  void SignFinal() override;
  void EncryptInit() override;
  void EncryptUpdate(const void* buffer, int32_t size) override;
  void EncryptFinal() override;
  void DecryptInit() override;
  void DecryptUpdate(const void* buffer, int32_t size) override;
  void DecryptFinal() override;
  void VerifyInit(bool detached, const void* sigBuffer, int32_t sigSize) override;
  void VerifyUpdate(const void* buffer, int32_t size) override;
  TSBPublicKeyVerificationResult VerifyFinal() override;
  int32_t EstimateOutputSize(const void* inBuffer, int32_t inSize, TSBPublicKeyOperation operation) override;

 private:
  void Reset();
  void PushContextProp(const ByteArray& propID, const ByteArray& value);
  std::unique_ptr<TElRelativeDistinguishedName> MakeContextProps();
  TElRSAKeyMaterial* RSAMaterial(bool needSecret) const;

  ByteArray FOID;
  bool FSupportsEncryption = false;
  bool FSupportsSigning = false;
  TSBRSAPublicKeyCryptoType FCryptoType = TSBRSAPublicKeyCryptoType::rsapktPKCS1;
  bool FUseAlgorithmPrefix = true;
  ByteArray FSpool;
  ByteArray FHashFuncOID;
  int32_t FSaltSize = 0;
  int32_t FTrailerField = 0;
  int32_t FMGFAlgorithm = 0;
  UString FStrLabel;
};

}  // namespace selvaro
