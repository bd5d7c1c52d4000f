// The built-in software provider: digests through the built-in hash engine, value keys for
// symmetric ciphers and MACs, and software public-key algorithms registered by their modules.
// Every public-key code it serves answers supported from the start; the kinds it only holds
// values for (DSA, ElGamal, GOST, EC, DH) refuse their operations when they are asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "security/base/SBSharedResource.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBCryptoProvBuiltInContext.h"

namespace selvaro {

// TElRandom stays an incomplete type here, which is enough for the FRandom pointer. Code that
// destroys a std::unique_ptr to it needs the full definition.
class TElRandom;

// The provider's own switches on top of the common options. Setting one only stores a flag; it has
// no effect until code that reads the flag runs.
class TElBuiltInCryptoProviderOptions : public TElCustomCryptoProviderOptions {
 public:
  // The qualified call fixes which Init runs. Even a plain virtual call could not reach a subclass
  // from here, because the subclass part does not exist yet, so a subclass that overrides Init
  // must call its own version from its own constructor. The member initialisers below run before
  // this body, so whatever Init assigns has the last word.
  TElBuiltInCryptoProviderOptions() { TElBuiltInCryptoProviderOptions::Init(); }
  void Init() override;
  // The source arrives as the base type, which does not have the switches declared below. They can
  // be read from it only once it is known to be a TElBuiltInCryptoProviderOptions.
  void Assign(const TElCustomCryptoProviderOptions& options) override;

  bool UsePlatformKeyGeneration() const { return FUsePlatformKeyGeneration; }
  void SetUsePlatformKeyGeneration(bool v) { FUsePlatformKeyGeneration = v; }
  bool RollbackToBuiltInKeyGeneration() const { return FRollbackToBuiltInKeyGeneration; }
  void SetRollbackToBuiltInKeyGeneration(bool v) { FRollbackToBuiltInKeyGeneration = v; }
  bool UseTimingAttackProtection() const { return FUseTimingAttackProtection; }
  void SetUseTimingAttackProtection(bool v) { FUseTimingAttackProtection = v; }
  bool AutoVerifyCreatedSignatures() const { return FAutoVerifyCreatedSignatures; }
  void SetAutoVerifyCreatedSignatures(bool v) { FAutoVerifyCreatedSignatures = v; }
  bool AlignEncryptedDataToKeyLength() const { return FAlignEncryptedDataToKeyLength; }
  void SetAlignEncryptedDataToKeyLength(bool v) { FAlignEncryptedDataToKeyLength = v; }
  bool UseShortenedDHKeys() const { return FUseShortenedDHKeys; }
  void SetUseShortenedDHKeys(bool v) { FUseShortenedDHKeys = v; }

 private:
  // These initialisers take effect first and Init runs straight after them, so a default changed
  // here must also agree with Init, or the value seen after construction may differ from the one
  // written here.
  bool FUsePlatformKeyGeneration = false;
  bool FRollbackToBuiltInKeyGeneration = true;
  bool FUseTimingAttackProtection = true;
  bool FAutoVerifyCreatedSignatures = true;
  bool FAlignEncryptedDataToKeyLength = true;
  bool FUseShortenedDHKeys = false;
};

// A software public-key algorithm as its module registers it with the built-in provider: how to
// make its keys and the operation object a context runs.
struct TElBuiltInPublicKeyAlgorithm {
  // Makes a key for the given provider. The new key belongs to the caller, while the provider is
  // passed as a plain pointer and is not handed over.
  std::function<std::unique_ptr<TElCustomCryptoKey>(TElCustomCryptoProvider* provider)> CreateKey;
  // Makes the operation object for one key. The key comes as a plain pointer, so its ownership
  // stays outside the operation, while the returned operation belongs to whoever asked for it.
  std::function<std::unique_ptr<TElBuiltInPublicKeyOperation>(TElCustomCryptoKey* key)> CreateOperation;
};
// Registers (or, with an empty entry, removes) the algorithm for a public-key code.
void RegisterBuiltInPublicKeyAlgorithm(int32_t algorithm, TElBuiltInPublicKeyAlgorithm entry);
// The result tells whether the code has an entry, and the entry itself is written into the
// caller's object. Check the result before using either function, because calling an empty
// std::function throws std::bad_function_call. The caller ends up with its own copies of the
// functions, so removing the algorithm later does not pull them away during use.
bool FindBuiltInPublicKeyAlgorithm(int32_t algorithm, TElBuiltInPublicKeyAlgorithm& entry);

// The software symmetric cipher factory: which ciphers it makes and their default key and block
// lengths (in bytes). This build carries no software cipher, so the factory knows none and gives 0
// for each length; the provider still asks it, so that its answers come from one place.
class TElBuiltInSymmetricCryptoFactory {
 public:
  // Must stay virtual: CreateSymmetricCryptoFactory returns the extended factory through a pointer
  // to this base, and deleting it that way would otherwise be undefined behaviour.
  virtual ~TElBuiltInSymmetricCryptoFactory() = default;
  virtual bool IsAlgorithmSupported(int32_t algorithm, int32_t mode) const;
  // A result of 0 means that no length is known, not that the key is empty, so a caller must test
  // for it before sizing a buffer.
  virtual int32_t GetDefaultKeyLength(int32_t algorithm) const;
  // As with the key length, 0 means unknown. Code that rounds data up to whole blocks must rule it
  // out first, or it would divide by zero.
  virtual int32_t GetDefaultBlockLength(int32_t algorithm) const;
};

// The extended provider's factory; it adds the IDEA cipher where the ciphers are built.
class TElBuiltInExtendedSymmetricCryptoFactory : public TElBuiltInSymmetricCryptoFactory {};

// Storage for password-protected key containers. The provider only holds the one it is given;
// this build keeps no key containers.
class TElCustomFileSystemAdapter {
 public:
  // The provider keeps only a plain pointer to an adapter, so whoever created the adapter must
  // keep it alive for as long as the provider may use it, and destroys it afterwards.
  virtual ~TElCustomFileSystemAdapter() = default;
};

// Most requests come in two forms, one by numeric algorithm code and one by object identifier with
// parameters. Keys, objects and contexts are handed to the caller as owning pointers, while the
// provider can list them through plain pointers. Work on data follows one order: an Init call
// opens a context, Update calls feed it, a Final call ends it, and ReleaseCryptoContext gives it
// back.
class TElBuiltInCryptoProvider : public TElRirovadaCryptoProvider {
 public:
  // The token limits direct construction to code that can obtain a ConstructionToken. The extended
  // provider inherits this constructor, so it is built under the same condition.
  explicit TElBuiltInCryptoProvider(ConstructionToken token);
  // Needs the complete TElRandom type to destroy FRandom, so its body belongs where that type is
  // defined. While it runs, virtual calls resolve to this class and no longer reach a subclass's
  // overrides.
  ~TElBuiltInCryptoProvider() override;

  // Returns a plain pointer, unlike the creating methods, so the caller gets no ownership and must
  // not delete it.
  static TElCustomCryptoProvider* DefaultInstance();
  // Static, so it works for the class and not for a particular object. The extended provider
  // declares its own under the same name, and the class named in the call decides which one runs.
  static void SetAsDefault();

  // The result has the base type because std::unique_ptr does not allow a covariant return type in
  // an override. BuiltInOptions hands the options out as TElBuiltInCryptoProviderOptions, so an
  // override in a subclass should create that type or one derived from it.
  std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions() override;
  void Init() override;
  void Deinit() override;
  TElCustomCryptoProvider* GetDefaultInstance() override { return DefaultInstance(); }
  // Although the method is const, the reference it returns is not, so the switches can be changed
  // through a const provider.
  TElBuiltInCryptoProviderOptions& BuiltInOptions() const;

  // A yes is no promise that a context can be opened, since some public-key kinds are reported as
  // supported and still refuse their operations. Callers must be ready for a refusal from the Init
  // methods.
  bool IsAlgorithmSupported(int32_t algorithm, int32_t mode) override;
  bool IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams, int32_t mode) override;
  bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                            TElRelativeDistinguishedName* params) override;
  bool IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                            TElCustomCryptoKey* key, TElRelativeDistinguishedName* params) override;
  // Each property comes back as raw bytes whatever its kind, so the caller has to know how the
  // requested property is encoded before reading it as a number.
  ByteArray GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID) override;
  ByteArray GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                 const ByteArray& propID) override;
  int32_t GetAlgorithmClass(int32_t algorithm) override;
  int32_t GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) override;

  // The caller owns the key, yet FKeys may hold a plain pointer to it. The key must therefore
  // leave that list before it is destroyed, which is the job of ForgetKey. The default arguments
  // here are chosen by the static type of the call, so they must match those of the base
  // declaration.
  std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> CreateKey(const ByteArray& algOID, const ByteArray& algParams,
                                                TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> CloneKey(TElCustomCryptoKey* key) override;
  // Takes the owning pointer by reference, so the caller's own variable can be emptied. Plain
  // pointers to the key taken earlier must not be used afterwards.
  void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  void DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) override;
  // Both algorithm descriptions are pairs of ByteArray, one pair before the key argument and one
  // after it. Swapping them still compiles, so check the order at each call. The encrypted key is
  // a raw buffer whose length is encKeySize.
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
  // This build keeps no key containers: an access mode above 1 is refused (88115), any other
  // request is an unsupported operation (88067).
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

  // The returned context belongs to the caller, who passes it as a plain pointer to EncryptUpdate
  // and EncryptFinal and ends with ReleaseCryptoContext. A context is opened for one operation, so
  // it must go to the methods of the same family.
  std::unique_ptr<TElCustomCryptoContext> EncryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> EncryptInit(const ByteArray& algOID, const ByteArray& algParams,
                                                      int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> DecryptInit(const ByteArray& algOID, const ByteArray& algParams,
                                                      int32_t mode, TElCustomCryptoKey* key,
                                                      TElRelativeDistinguishedName* params = nullptr,
                                                      const TSBProgressFunc& progressFunc = {},
                                                      void* progressData = nullptr) override;
  // There is no mode argument, unlike in EncryptInit, although OpenContext expects one, so the
  // value is settled inside. The detached flag is fixed here for the whole context, as neither
  // SignUpdate nor SignFinal can change it.
  std::unique_ptr<TElCustomCryptoContext> SignInit(int32_t algorithm, TElCustomCryptoKey* key, bool detached,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> SignInit(const ByteArray& algOID, const ByteArray& algParams,
                                                   TElCustomCryptoKey* key, bool detached,
                                                   TElRelativeDistinguishedName* params = nullptr,
                                                   const TSBProgressFunc& progressFunc = {},
                                                   void* progressData = nullptr) override;
  // The signature is supplied at opening, and the later Update calls bring the data. There is no
  // detached argument as there is in SignInit, so that value for OpenContext is also settled
  // inside.
  std::unique_ptr<TElCustomCryptoContext> VerifyInit(int32_t algorithm, TElCustomCryptoKey* key, const void* sigBuffer,
                                                     int32_t sigSize, TElRelativeDistinguishedName* params = nullptr,
                                                     const TSBProgressFunc& progressFunc = {},
                                                     void* progressData = nullptr) override;
  std::unique_ptr<TElCustomCryptoContext> VerifyInit(const ByteArray& algOID, const ByteArray& algParams,
                                                     TElCustomCryptoKey* key, const void* sigBuffer, int32_t sigSize,
                                                     TElRelativeDistinguishedName* params = nullptr,
                                                     const TSBProgressFunc& progressFunc = {},
                                                     void* progressData = nullptr) override;
  // No other argument gives the room in outBuffer, so outSize has to carry it in as well as bring
  // the written count out. Set it again before each call: with a 64-byte buffer, a call that
  // writes 16 bytes leaves 16 in the variable, and the next call would then be told of 16 bytes
  // instead of 64.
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
  // Ends the context, so all input must have gone through EncryptUpdate before. The size argument
  // works in both directions, as outSize does there.
  void EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                    TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                    void* progressData = nullptr) override;
  void DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                    TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                    void* progressData = nullptr) override;
  void SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                 TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                 void* progressData = nullptr) override;
  // The only Final method here that returns a number. The verdict is in that result, so a caller
  // that ignores it has verified nothing, and as it is an int32_t code and not a bool it should be
  // compared with the named results.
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
  // Returns the digest by value, so the caller needs no output buffer and no size handling, unlike
  // with the other Final methods.
  ByteArray HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName* params = nullptr,
                      const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override;
  void HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                  TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                  void* progressData = nullptr) override;
  // Takes the owning pointer by reference, as ReleaseKey does. This is the last step for contexts
  // of every kind, hashing included.
  void ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) override;

  void RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName* params = nullptr) override;
  void RandomSeed(const void* data, int32_t dataSize) override;
  // Writes through a plain pointer, so the buffer must have room for at least size bytes.
  void RandomGenerate(void* buffer, int32_t size) override;
  int32_t RandomGenerate(int32_t maxValue) override;
  // Seeds the provider's generator with the clock (tick count and date-time, four times over).
  void RandomSeedTime();
  // A new software symmetric cipher factory, owned by the caller.
  virtual std::unique_ptr<TElBuiltInSymmetricCryptoFactory> CreateSymmetricCryptoFactory();
  // The key containers' storage (not owned); it wins over the default one, which nothing sets.
  void SetFileSystemAdapter(TElCustomFileSystemAdapter* adapter) { FFileSystemAdapter = adapter; }
  // Can return null. With adapter A set the result is A; after SetFileSystemAdapter(nullptr) it
  // falls back to FDefaultFSAdapter, which starts as null. Callers must test the result.
  TElCustomFileSystemAdapter* GetFileSystemAdapter() const {
    return FFileSystemAdapter != nullptr ? FFileSystemAdapter : FDefaultFSAdapter;
  }
  // 8 random bytes as upper-case hex text, returned as its UTF-8 bytes.
  ByteArray GenerateKeyID();

  // How many contexts and keys the provider lists (only while StoreKeys is on).
  int32_t TrackedContextCount();
  // Like the context count, this is only a snapshot: another thread may add or drop a key as soon
  // as it returns. A count of 0 does not prove that no keys exist, since keys made while StoreKeys
  // is off are not listed.
  int32_t TrackedKeyCount();

 protected:
  // Drops a key that is going away, as FKeys would otherwise keep a dangling pointer. A key made
  // while StoreKeys was off was never listed, so a missing entry must be harmless.
  void ForgetKey(TElCustomCryptoKey* key) override;
  // Does the same for FObjects, under the same rule that an unlisted object is no error.
  void ForgetObject(TElCustomCryptoObject* obj) override;

 private:
  // Common opener behind the Init methods. The identifier is a pointer so that it can be null when
  // only a numeric code is given, and the signature arguments matter only for verification. A new
  // kind of operation needs its own TSBBuiltInCryptoContextOperation value here.
  std::unique_ptr<TElCustomCryptoContext> OpenContext(int32_t algorithm, const ByteArray* algOID,
                                                      const ByteArray& algParams, int32_t mode,
                                                      TElCustomCryptoKey* key, TElRelativeDistinguishedName* params,
                                                      TSBBuiltInCryptoContextOperation operation, bool detached,
                                                      const void* sigBuffer, int32_t sigSize);
  // Turns the caller's base pointer into the built-in context type, with the three flags naming
  // the kinds the calling method accepts. It returns a reference, so it has no null to signal a
  // mismatch with and can only refuse by throwing.
  TElBuiltInCryptoContext& CheckContext(TElCustomCryptoContext* context, bool symmetric, bool publicKey, bool hash);
  // Takes the concrete context type, so the caller must have passed the context through
  // CheckContext first. The size argument is in and out, as in the public Final methods.
  void PublicKeyFinal(TElBuiltInCryptoContext& ctx, void* buffer, int32_t& size);
  // Takes both the numeric code and the identifier with its parameters, so one routine can serve
  // both CreateKey forms.
  std::unique_ptr<TElCustomCryptoKey> InternalCreateKey(int32_t algorithm, int32_t mode, const ByteArray& algOID,
                                                        const ByteArray& algParams,
                                                        TElRelativeDistinguishedName* params);
  // Records the key without taking ownership, so the caller's owning pointer remains the only one.
  void TrackNewKey(TElCustomCryptoKey* key);
  // Lets a context call the private ForgetContext and so take itself off the provider's list.
  friend class TElBuiltInCryptoContext;
  void ForgetContext(TElBuiltInCryptoContext* context);
  // The lists hold plain pointers, so emptying them destroys none of the keys, objects or
  // contexts, which stay with their owners.
  void ClearTracked();
  // Teardown can be reached through Deinit and through the destructor, so the shared state must be
  // released only once when both run.
  bool FDeinitialized = false;

  // Not owned, like the two lists after it. An entry is valid only while its owner keeps the
  // object alive, so every path that destroys a listed object has to remove it first.
  std::vector<TElCustomCryptoKey*> FKeys;
  std::vector<TElCustomCryptoObject*> FObjects;
  std::vector<TElCustomCryptoContext*> FContexts;
  std::unique_ptr<TElRandom> FRandom;
  // Separate from FLock, so that drawing random bytes need not wait for work on the lists, nor the
  // lists for the generator.
  std::unique_ptr<TElSharedResource> FRandomAccess;
  // Members are destroyed in reverse order of declaration, so the locks go before the lists do. A
  // key or context that reports back at that point would find no lock, so the lists must be
  // settled earlier.
  std::unique_ptr<TElSharedResource> FLock;
  TElCustomFileSystemAdapter* FDefaultFSAdapter = nullptr;
  TElCustomFileSystemAdapter* FFileSystemAdapter = nullptr;
};

// Differs from its base only in its default instance and in the cipher factory it creates; keys,
// contexts and random data go through the inherited code.
class TElBuiltInExtendedCryptoProvider : public TElBuiltInCryptoProvider {
 public:
  using TElBuiltInCryptoProvider::TElBuiltInCryptoProvider;
  // Hides the base function of the same name and does not override it, since static functions are
  // not virtual.
  static TElCustomCryptoProvider* DefaultInstance();
  static void SetAsDefault();
  // Looks the same as the base version but has to be repeated: the name is resolved in the class
  // where it is written, so the inherited body would return the plain provider's instance.
  TElCustomCryptoProvider* GetDefaultInstance() override { return DefaultInstance(); }
  // Inherited code that calls this method gets the extended factory, except while the base
  // constructor or destructor runs, when the call still reaches the base version.
  std::unique_ptr<TElBuiltInSymmetricCryptoFactory> CreateSymmetricCryptoFactory() override;
};

// The process-wide extended instance (the default manager's first provider).
TElCustomCryptoProvider* BuiltInCryptoProviderEx();

}  // namespace selvaro
