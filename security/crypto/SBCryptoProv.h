// The crypto provider interface: providers, their keys, operation contexts, crypto objects and
// key containers, the calling conventions every provider keeps, and the provider errors.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// TElRelativeDistinguishedName is used in this header purely as a pointer, the params argument, so
// its name is enough. The provider is declared ahead because contexts, keys, objects and
// containers hold a pointer to it, and inline code that calls into it has to come after its full
// definition.
class TElRelativeDistinguishedName;
class TElCustomCryptoProvider;
class TElCustomCryptoProviderManager;
class TElCustomCryptoKeyContainer;

// ---- Errors -------------------------------------------------------------------------------------

SELVARO_DECLARE_ERROR(EElCryptoProviderError, ERadadeRadizavoError);
// The narrower errors name EElCryptoProviderError, so the line that declares it has to stay ahead
// of these.
SELVARO_DECLARE_ERROR(EElCryptoKeyError, EElCryptoProviderError);
SELVARO_DECLARE_ERROR(EElCryptoProviderManagerError, EElCryptoProviderError);
SELVARO_DECLARE_ERROR(EElCryptoProviderInvalidSignatureError, EElCryptoProviderError);

// Codes shared by every provider (one numbering, 88066 to 88266).
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION = 88067;     // 0x15803
inline constexpr int32_t SB_CRYPTOPROV_ERROR_NOT_IMPLEMENTED = 88068;           // 0x15804
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_KEY_PROPERTY = 88069;      // 0x15805
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL = 88070;      // 0x15806
inline constexpr int32_t SB_CRYPTOPROV_ERROR_PUBLIC_KEY_TOO_LONG = 88071;       // 0x15807
// The numbers are not consecutive: 88071 is followed by 88073 here, and 88076 by 88080 further
// down. A code can't be worked out from its place in the list, so keep the written values when
// adding or moving entries.
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_ALGORITHM = 88073;         // 0x15809
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_CONTEXT = 88074;           // 0x1580A
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_PROVIDER = 88075;          // 0x1580B
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INVALID_CIPHER_MODE = 88076;       // 0x1580C
inline constexpr int32_t SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL = 88080;          // 0x15810
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM = 88081;     // 0x15811
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY = 88082;      // 0x15812
inline constexpr int32_t SB_CRYPTOPROV_ERROR_INSTANTIATION_FAILED = 88086;      // 0x15816
inline constexpr int32_t SB_CRYPTOPROV_ERROR_CANNOT_UNREGISTER_DEFAULT = 88087; // 0x15817
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNSUPPORTED_CRYPTO_OP = 88088;     // 0x15818
inline constexpr int32_t SB_CRYPTOPROV_ERROR_CANNOT_CHANGE_ALGORITHM = 88089;   // 0x15819
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNKNOWN_ALGORITHM_PROPERTY = 88090; // 0x1581A
inline constexpr int32_t SB_CRYPTOPROV_ERROR_READONLY_PROPERTY = 88091;         // 0x1581B
inline constexpr int32_t SB_CRYPTOPROV_ERROR_WRONG_CONTEXT_KIND = 88092;        // 0x1581C
inline constexpr int32_t SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT = 88093;      // 0x1581D
inline constexpr int32_t SB_CRYPTOPROV_ERROR_UNSUPPORTED_ACCESS_MODE = 88115;   // 0x15833
inline constexpr int32_t SB_CRYPTOPROV_ERROR_CANNOT_CHANGE_OBJECT = 88124;      // 0x1583C

// ---- Operation codes and their classes ----------------------------------------------------------

inline constexpr int32_t SB_OPTYPE_NONE = 0;
// A detached variant is its attached operation plus one: 3 and 4 for signing, 5 and 6 for
// verifying. The list then jumps from 7 to 9 and from 9 to 11, so don't loop over it as a dense
// range.
inline constexpr int32_t SB_OPTYPE_ENCRYPT = 1;
inline constexpr int32_t SB_OPTYPE_DECRYPT = 2;
inline constexpr int32_t SB_OPTYPE_SIGN = 3;
inline constexpr int32_t SB_OPTYPE_SIGN_DETACHED = 4;
inline constexpr int32_t SB_OPTYPE_VERIFY = 5;
inline constexpr int32_t SB_OPTYPE_VERIFY_DETACHED = 6;
inline constexpr int32_t SB_OPTYPE_HASH = 7;
inline constexpr int32_t SB_OPTYPE_KEY_DECRYPT = 9;
inline constexpr int32_t SB_OPTYPE_KEY_CREATE = 11;

// The operation is a plain int32_t here and in the two tests below, so the compiler accepts
// numbers that have no SB_OPTYPE name, such as 8 or 10.
bool IsKeyDrivenOperation(int32_t operation);
bool IsSecretKeyOperation(int32_t operation);
bool IsAlgorithmIndependentOperation(int32_t operation);

// Algorithm classes answered by GetAlgorithmClass.
inline constexpr int32_t SB_ALGCLASS_UNKNOWN = 0;
// These are plain numbers, not bit flags: 3 means public key, not block (1) combined with stream
// (2). Compare with ==, since a test such as (cls & 1) would also accept 3.
inline constexpr int32_t SB_ALGCLASS_BLOCK = 1;
inline constexpr int32_t SB_ALGCLASS_STREAM = 2;
inline constexpr int32_t SB_ALGCLASS_PUBLICKEY = 3;
inline constexpr int32_t SB_ALGCLASS_HASH = 4;

// Verification verdicts (numbered like the public-key verification result).
inline constexpr int32_t SB_VERIFY_SUCCESS = 0;
// Success is 0 and the other verdicts are non-zero, so a verdict must not be used as a truth
// value: if (Verify(...)) would take the branch for a bad signature. Compare with
// SB_VERIFY_SUCCESS.
inline constexpr int32_t SB_VERIFY_INVALID_SIGNATURE = 1;
inline constexpr int32_t SB_VERIFY_KEY_NOT_FOUND = 2;
inline constexpr int32_t SB_VERIFY_FAILURE = 3;

// The using enum below brings the enumerators into the namespace, so kcamDefault can be written
// without its type name. In return, no other entity in the namespace can take one of these names.
enum class TSBKeyContainerAccessMode : int32_t { kcamDefault = 0, kcamTransactional, kcamInstant };
using enum TSBKeyContainerAccessMode;

// ---- Callbacks ----------------------------------------------------------------------------------

// Common root of everything a provider makes (keys, contexts, objects, containers), so that the
// object events and OwnsObject can take any of them.
class TElCryptoProviderObject {
 public:
  // The virtual destructor lets a derived object be freed through a root pointer. It also makes
  // the hierarchy polymorphic, which dynamic_cast needs to get from this root back to a key,
  // object, container or provider.
  virtual ~TElCryptoProviderObject() = default;
};

using TSBProgressFunc = std::function<void(int64_t total, int64_t current, void* data, bool& cancel)>;
using TSBCryptoProviderObjectEvent = std::function<void(TElCustomCryptoProvider* sender, TElCryptoProviderObject* obj)>;

// ---- Options ------------------------------------------------------------------------------------

class TElCustomCryptoProviderOptions {
 public:
  // The member initialisers run first, then this class's Init. Virtual dispatch doesn't reach a
  // derived class during base construction, and the qualified call makes that plain. A derived
  // options class with its own defaults has to run its Init from its own constructor.
  TElCustomCryptoProviderOptions() { TElCustomCryptoProviderOptions::Init(); }
  virtual ~TElCustomCryptoProviderOptions() = default;
  virtual void Init();
  // The argument is a base reference, so an override that copies extra fields has to find out
  // itself whether the source really is of its own class, and still has to copy the base fields.
  virtual void Assign(const TElCustomCryptoProviderOptions& options);

  int32_t MaxPublicKeySize() const { return FMaxPublicKeySize; }
  // The value is stored as given, with no range check, so the getter answers exactly what was set,
  // zero and negative numbers included.
  void SetMaxPublicKeySize(int32_t value) { FMaxPublicKeySize = value; }
  bool StoreKeys() const { return FStoreKeys; }
  void SetStoreKeys(bool value) { FStoreKeys = value; }
  bool AutoGenerateKeyIDs() const { return FAutoGenerateKeyIDs; }
  void SetAutoGenerateKeyIDs(bool value) { FAutoGenerateKeyIDs = value; }

 protected:
  // These initial values are in place before the constructor calls Init, so an Init that leaves a
  // field alone leaves it at the value written here.
  int32_t FMaxPublicKeySize = 8192;
  bool FStoreKeys = false;
  bool FAutoGenerateKeyIDs = true;
};

// ---- Operation context --------------------------------------------------------------------------

// Only providers make contexts; callers hand them back with ReleaseCryptoContext.
class TElCustomCryptoContext : public TElCryptoProviderObject {
 public:
  // The provider pointer is stored without taking ownership, so the provider has to outlive the
  // context. Unlike keys and objects, a context has no tracking field through which a provider
  // could be told that it was freed.
  explicit TElCustomCryptoContext(TElCustomCryptoProvider* provider) : FProvider(provider) {}

  TElCustomCryptoProvider* CryptoProvider() const { return FProvider; }
  // A second name for the same pointer as CryptoProvider(); the two can't differ.
  TElCustomCryptoProvider* Provider() const { return FProvider; }

  virtual int32_t GetAlgorithm() = 0;
  virtual int32_t GetAlgorithmClass() = 0;
  virtual int32_t GetKeySize() = 0;
  virtual void SetKeySize(int32_t value) = 0;
  virtual int32_t GetBlockSize() = 0;
  virtual void SetBlockSize(int32_t value) = 0;
  virtual int32_t GetDigestSize() = 0;
  virtual void SetDigestSize(int32_t value) = 0;
  virtual int32_t GetMode() = 0;
  virtual void SetMode(int32_t value) = 0;
  virtual int32_t GetPadding() = 0;
  virtual void SetPadding(int32_t value) = 0;
  // Default arguments of virtual methods are picked by the static type of the caller's pointer,
  // not by the override that runs. An override that is also called through its own class should
  // repeat the same default.
  virtual ByteArray GetContextProp(const ByteArray& propID, const ByteArray& defaultValue = {}) = 0;
  virtual void SetContextProp(const ByteArray& propID, const ByteArray& value) = 0;
  // A unique_ptr return type is not covariant, so an override has to return this exact type even
  // when it makes a derived context. Callers that need the derived class have to cast.
  virtual std::unique_ptr<TElCustomCryptoContext> Clone(TElRelativeDistinguishedName* params = nullptr) = 0;
  // The estimate is 64-bit while the Update and Final calls count in int32_t. A result above
  // 2147483647 can't be passed as the capacity of one call, so large input has to go through in
  // pieces.
  virtual int64_t EstimateOutputSize(int64_t inSize) = 0;

 protected:
  TElCustomCryptoProvider* FProvider;
};

// ---- Provider key -------------------------------------------------------------------------------

class TElCustomCryptoKey : public TElCryptoProviderObject {
 public:
  explicit TElCustomCryptoKey(TElCustomCryptoProvider* cryptoProvider);
  // The provider is still an incomplete type at this point, so a body that calls ForgetKey through
  // FTrackedBy can't be written inline here.
  ~TElCustomCryptoKey() override;

  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }
  // This is a reference into the key, valid only as long as the key lives; copy it if it has to
  // last longer.
  const ByteArray& OwnerUniqueID() const { return FOwnerUniqueID; }

  // The getters below are not const, so they can't be called through a const key. That leaves an
  // implementation free to fetch or cache the answer when asked, but code that needs these answers
  // must hold a non-const pointer.
  virtual bool GetIsPublic() = 0;
  virtual bool GetIsSecret() = 0;
  virtual bool GetIsExportable() = 0;
  virtual bool GetIsPersistent() = 0;
  virtual bool GetIsValid() = 0;
  virtual int32_t GetBits() = 0;
  virtual int32_t GetAlgorithm() = 0;
  // A raw pointer return lends the object, while the unique_ptr returned by Clone hands it over.
  // The caller must not delete the container it gets here.
  virtual TElCustomCryptoKeyContainer* GetKeyContainer() = 0;
  virtual int32_t GetMode() = 0;
  virtual void SetMode(int32_t value) = 0;
  virtual ByteArray GetIV() = 0;
  virtual void SetIV(const ByteArray& value) = 0;
  virtual ByteArray GetValue() = 0;
  virtual void SetValue(const ByteArray& value) = 0;
  virtual UString GetKeyHandle() = 0;
  virtual void Reset() = 0;
  // The default progressFunc is an empty std::function, and calling an empty one throws
  // std::bad_function_call, so an implementation has to test it first. progressData is untyped and
  // not owned, so the caller keeps it alive for the whole call. The callback asks for a stop
  // through its bool reference.
  virtual void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr,
                        const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  virtual void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) = 0;
  // Size queries: a null buffer (or size 0) answers the size needed.
  virtual void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) = 0;
  // As size is both input and output, the usual pattern is two calls: one with a null buffer to
  // learn the size, then one with a buffer of that size. Passing a literal doesn't compile, since
  // size binds to a non-const reference.
  virtual void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ClearPublic() = 0;
  virtual void ClearSecret() = 0;
  virtual ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) = 0;
  virtual void SetKeyProp(const ByteArray& propID, const ByteArray& value) = 0;
  // Unlike GetKeyProp, this one and its setter are not pure, so a key class without object-valued
  // properties need not write them. defaultValue has to be passed explicitly, and the returned
  // pointer transfers no ownership.
  virtual TElCryptoProviderObject* GetKeyObjectProp(const ByteArray& propID, TElCryptoProviderObject* defaultValue);
  virtual void SetKeyObjectProp(const ByteArray& propID, TElCryptoProviderObject* value);
  // isProtected is an output and stands before the optional default, so a caller always has to
  // supply a bool variable. The setter takes the same flag by value as its last argument.
  virtual ByteArray GetKeyAttribute(const ByteArray& attrID, bool& isProtected, const ByteArray& defaultValue = {}) = 0;
  virtual void SetKeyAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) = 0;
  virtual void ChangeAlgorithm(int32_t algorithm) = 0;
  virtual void PrepareForEncryption(bool multiUse = false) = 0;
  virtual void PrepareForSigning(bool multiUse = false) = 0;
  virtual void CancelPreparation() = 0;
  // Completion is reported as a plain bool, with no callback or wait time, so a caller that has to
  // know when the work is done asks repeatedly.
  virtual bool AsyncOperationFinished() = 0;
  // Equals and Matches have base versions, so a key class overrides them only where it needs a
  // different comparison. publicOnly has no default, which makes the caller state how much of the
  // keys is to be compared.
  virtual bool Equals(TElCustomCryptoKey* key, bool publicOnly, TElRelativeDistinguishedName* params = nullptr);
  virtual bool Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr);
  virtual void Persistentiate(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Update(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Commit(TElRelativeDistinguishedName* params = nullptr) = 0;

 protected:
  // The symmetric key blob: algorithm (2), L (2), value, M (2), IV, SHA-256 of the rest (32).
  static void InternalExportPublic(int32_t algorithm, const ByteArray& value, const ByteArray& iv, void* buffer,
                                   int32_t& size);
  // Going by the layout above, the fixed parts take 2 + 2 + 2 + 32 = 38 bytes. A blob with a
  // 16-byte value and a 16-byte IV is therefore 70 bytes long, and one with both empty is 38. The
  // two length fields come from the input, so they have to be checked against size before anything
  // is read by them.
  static void InternalImportPublic(const void* buffer, int32_t size, int32_t& algorithm, ByteArray& value,
                                   ByteArray& iv);

  // Members are initialised in declaration order, and this one comes before FCryptoProvider. A
  // constructor initialiser for it has to read the constructor's argument, as the member
  // FCryptoProvider has no value yet at that moment.
  ByteArray FOwnerUniqueID;
  // Not owned. The key doesn't keep its provider alive, so this pointer is usable only while the
  // provider exists.
  TElCustomCryptoProvider* FCryptoProvider;

 private:
  // FTrackedBy is private, so derived key classes can't change it; the provider's TrackKey and
  // UntrackKey do. It is separate from FCryptoProvider because a key can belong to a provider
  // without being listed by it, and then it stays null.
  friend class TElCustomCryptoProvider;
  // Set while a provider lists the key, so that a key freed by its holder leaves the list.
  TElCustomCryptoProvider* FTrackedBy = nullptr;
};

// ---- Crypto object ------------------------------------------------------------------------------

class TElCustomCryptoObject : public TElCryptoProviderObject {
 public:
  explicit TElCustomCryptoObject(TElCustomCryptoProvider* cryptoProvider);
  // The same constraint as for the key: the provider is incomplete here, so a body that calls
  // ForgetObject has to be placed after the provider's definition.
  ~TElCustomCryptoObject() override;

  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }
  // Null until a container is set. The object has no public setter for it, so code that asks for
  // the container has to handle null.
  TElCustomCryptoKeyContainer* KeyContainer() const { return FKeyContainer; }
  const ByteArray& OwnerUniqueID() const { return FOwnerUniqueID; }
  // Not virtual, in contrast to the queries below, so an object class can't replace it. There is
  // no matching setter either.
  ByteArray GetObjectType();

  virtual bool GetIsExportable() = 0;
  virtual bool GetIsPersistent() = 0;
  virtual UString GetObjectHandle() = 0;
  // The size is 64-bit, while the array form of PutData counts in int32_t. Data of more than
  // 2147483647 bytes can't be passed in one array call; the stream form has no such count.
  virtual int64_t GetSize() = 0;
  virtual std::unique_ptr<TElCustomCryptoObject> Clone(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Clear() = 0;
  virtual void Reset() = 0;
  virtual void Persistentiate(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Update(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Commit(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual ByteArray GetObjectProp(const ByteArray& propID, const ByteArray& defaultValue = {}) = 0;
  virtual void SetObjectProp(const ByteArray& propID, const ByteArray& value) = 0;
  virtual ByteArray GetObjectAttribute(const ByteArray& attrID, bool& isProtected, const ByteArray& defaultValue = {}) = 0;
  virtual void SetObjectAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) = 0;
  virtual void GetData(std::ostream& stream) = 0;
  // The overloads of GetData share a name, as do those of PutData. A derived class that overrides
  // just one hides the other for calls through the derived type, unless it adds a using
  // declaration.
  virtual ByteArray GetData() = 0;
  virtual void PutData(std::istream& stream) = 0;
  virtual void PutData(const ByteArray& data, int32_t startIndex, int32_t count) = 0;

 protected:
  // Initialised before FCryptoProvider, as in the key, so its initialiser has to use the
  // constructor's argument.
  ByteArray FOwnerUniqueID;
  TElCustomCryptoProvider* FCryptoProvider;
  TElCustomCryptoKeyContainer* FKeyContainer = nullptr;

 private:
  // Lets TrackObject and UntrackObject write FTrackedBy below, which stays null while no provider
  // lists the object.
  friend class TElCustomCryptoProvider;
  TElCustomCryptoProvider* FTrackedBy = nullptr;
};

// ---- Key container ------------------------------------------------------------------------------

class TElCustomCryptoKeyContainer : public TElCryptoProviderObject {
 public:
  // Containers have no FTrackedBy and declare no destructor of their own, and the provider has no
  // tracking call for them. A provider that lists its containers has to take them off that list
  // itself, for example when they are handed back.
  explicit TElCustomCryptoKeyContainer(TElCustomCryptoProvider* cryptoProvider);

  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }
  const ByteArray& OwnerUniqueID() const { return FOwnerUniqueID; }

  virtual bool GetIsPersistent() = 0;
  virtual bool GetIsReadOnly() = 0;
  virtual TSBKeyContainerAccessMode GetAccessMode() = 0;
  virtual UString GetID() = 0;
  // The argument order differs from Open: the flag comes first here and means persistent, while in
  // Open it comes last and means read-only.
  virtual void CreateNew(bool persistent, const UString& id, TSBKeyContainerAccessMode accessMode,
                         TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Open(const UString& id, TSBKeyContainerAccessMode accessMode, bool readOnly,
                    TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Close(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Delete(TElRelativeDistinguishedName* params = nullptr) = 0;
  // Lets a caller ask about a mode before passing it to CreateNew or Open, both of which take one.
  virtual bool SupportsAccessMode(TSBKeyContainerAccessMode mode) = 0;
  virtual std::unique_ptr<TElCustomCryptoKey> AcquireKey(const UString& handle,
                                                         TElRelativeDistinguishedName* params = nullptr) = 0;
  // The parameter is a reference to the caller's own unique_ptr, so the implementation can empty
  // that variable and leave no dangling pointer behind. ReleaseObject below works the same way.
  virtual void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) = 0;
  // The key comes in as a raw pointer, so the caller still owns and frees its key object after the
  // call. The returned handle is what AcquireKey and RemoveKey take.
  virtual UString AddKey(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr) = 0;
  // The public key comes first among the inputs and among the outputs. Both handles are plain
  // UString references, so the compiler won't notice if they are swapped; GenerateKeyPair keeps
  // the same order.
  virtual void AddKeyPair(TElCustomCryptoKey* pubKey, TElCustomCryptoKey* privKey, UString& pubKeyHandle,
                          UString& privKeyHandle, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void RemoveKey(const UString& handle, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void RemoveKey(TElCustomCryptoKey* key, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual UString GenerateKey(int32_t algorithm, int32_t bits, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void GenerateKeyPair(int32_t algorithm, int32_t bits, UString& pubKeyHandle, UString& privKeyHandle,
                               TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual int32_t ListKeys(std::vector<UString>& handleList, const UString& associatedWithHandle,
                           TElRelativeDistinguishedName* params = nullptr) = 0;
  // The two numbers select this overload: ListKeys(list, h, 0, 50) comes here. A lone literal 0 as
  // third argument would convert to a null params pointer and select the form above, so pass both
  // numbers or neither.
  virtual int32_t ListKeys(std::vector<UString>& handleList, const UString& associatedWithHandle,
                           int32_t startIndex, int32_t maxCount, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ClearKeys() = 0;
  virtual std::unique_ptr<TElCustomCryptoObject> AcquireObject(const UString& handle,
                                                               TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) = 0;
  virtual UString AddObject(TElCustomCryptoObject* obj, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual UString AddObject(const ByteArray& objectType, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual UString AddObject(const ByteArray& objectType, const ByteArray& data, int32_t startIndex, int32_t size,
                            TElRelativeDistinguishedName* params = nullptr) = 0;
  // count is 64-bit here, while the array overload takes an int32_t size, so content above
  // 2147483647 bytes has to be added through a stream.
  virtual UString AddObject(const ByteArray& objectType, std::istream& stream, int64_t count,
                            TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void RemoveObject(const UString& handle, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void RemoveObject(TElCustomCryptoObject* obj, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual int32_t ListObjects(std::vector<UString>& handleList, const ByteArray& objectType,
                              const UString& associatedWithHandle, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual int32_t ListObjects(std::vector<UString>& handleList, const ByteArray& objectType,
                              const UString& associatedWithHandle, int32_t startIndex, int32_t maxCount,
                              TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ClearObjects() = 0;
  virtual std::unique_ptr<TElCustomCryptoKeyContainer> Clone(TElRelativeDistinguishedName* params = nullptr) = 0;
  // Lock and Unlock are separate calls with no guard object to pair them. Code that can throw or
  // return between them has to make sure that Unlock still runs on that path.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual void Update(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Commit(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void Persistentiate(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual ByteArray GetContainerProp(const ByteArray& propID, const ByteArray& defaultValue = {}) = 0;
  virtual void SetContainerProp(const ByteArray& propID, const ByteArray& value) = 0;
  virtual ByteArray GetContainerAttribute(const ByteArray& attrID, bool& isProtected,
                                          const ByteArray& defaultValue = {}) = 0;
  virtual void SetContainerAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) = 0;

 protected:
  // The order is the reverse of the one in keys and objects: here the provider pointer is
  // initialised first, then the owner mark. An initialiser copied from one class to another may
  // read a member that isn't set yet.
  TElCustomCryptoProvider* FCryptoProvider;
  ByteArray FOwnerUniqueID;
};

// ---- Provider class references ------------------------------------------------------------------

// Stands for a provider class where a class reference is needed (the manager's default-type
// switch): an instance test and the class's process-wide instance.
class TElCustomCryptoProviderClass {
 public:
  virtual ~TElCustomCryptoProviderClass() = default;
  // The test is made on a live provider and not on a type name, so it can take part in virtual
  // dispatch without the caller knowing the class behind the reference.
  virtual bool IsInstance(const TElCustomCryptoProvider* provider) const = 0;
  virtual TElCustomCryptoProvider* GetDefaultInstance() const = 0;
};

// Turns a type into an object that can be passed at run time. Ref is a local class, so each T gets
// its own. T has to be derived from the provider base and fully defined where this is used,
// because dynamic_cast needs the complete class.
template <class T>
const TElCustomCryptoProviderClass& CryptoProviderClassOf() {
  struct Ref final : TElCustomCryptoProviderClass {
    bool IsInstance(const TElCustomCryptoProvider* provider) const override {
      // This accepts T and any class derived from it: the reference for TElRirovadaCryptoProvider
      // also matches a TElExternalCryptoProvider, but not the other way round. A null provider
      // gives null and so false.
      return dynamic_cast<const T*>(provider) != nullptr;
    }
    // DefaultInstance is static and is looked up at compile time. A T that declares none of its
    // own gets the inherited one, which at worst is the base version that has no instance to give.
    TElCustomCryptoProvider* GetDefaultInstance() const override { return T::DefaultInstance(); }
  };
  // Created on the first call, with the thread-safe initialisation C++ guarantees for local
  // statics, and alive until the program exits. Callers may therefore keep the returned reference.
  static const Ref ref;
  return ref;
}

// ---- Provider -----------------------------------------------------------------------------------

class TElCustomCryptoProvider : public TElCryptoProviderObject {
 protected:
  // Only Create<T> makes providers, so that the options and Init of the final class are used.
  struct ConstructionToken {
    // The constructor is explicit so that a bare {} doesn't convert to a token. Without that,
    // outside code could call a provider's public constructor without naming this protected type.
    explicit ConstructionToken() = default;
  };

 public:
  // Public because std::make_unique has to call it, with the token keeping other callers out. When
  // the constructor has run, FOptions is still null and FUniqueID still empty; Construct comes
  // afterwards.
  explicit TElCustomCryptoProvider(ConstructionToken);
  ~TElCustomCryptoProvider() override;
  // Keys, contexts and containers hold the provider's address, and FOptions has a single owner, so
  // copying is ruled out. Deleting the copy operations also means that no move operations are
  // generated. A duplicate is made with Clone.
  TElCustomCryptoProvider(const TElCustomCryptoProvider&) = delete;
  TElCustomCryptoProvider& operator=(const TElCustomCryptoProvider&) = delete;

  // Makes a provider of class T: its options (a copy of `options` when given), the enabled flag,
  // the 16-byte owner mark, then Init.
  template <class T>
  static std::unique_ptr<T> Create(const TElCustomCryptoProviderOptions* options = nullptr) {
    // The object is completely built as a T before Construct runs, so virtual calls made from
    // there reach T's overrides. The same calls in the base constructor would stop at the base
    // versions. If Construct throws, the unique_ptr frees the provider.
    auto provider = std::make_unique<T>(ConstructionToken{});
    provider->Construct(options);
    return provider;
  }

  // The class's process-wide instance; the base has none (88086).
  static TElCustomCryptoProvider* DefaultInstance();
  // Makes this class the default provider class of the default manager.
  static void SetAsDefault();

  // Properties.
  TElCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  // Only the pointer is stored: this neither registers the provider with the manager nor takes
  // ownership of it.
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* value) { FCryptoProviderManager = value; }
  const ByteArray& UniqueID() const { return FUniqueID; }
  // Dereferences FOptions without a test, so it must not be called from a provider's constructor,
  // where the options don't exist yet; use Init for that. The result is mutable even through a
  // const provider.
  TElCustomCryptoProviderOptions& Options() const { return *FOptions; }
  bool Enabled() const { return FEnabled; }
  // Only the flag changes here. Keys and contexts that already exist are not touched by this call.
  void SetEnabled(bool value) { FEnabled = value; }
  const TSBCryptoProviderObjectEvent& OnCreateObject() const { return FOnCreateObject; }
  // The new handler replaces the old one, so there is one per event. Passing an empty function
  // switches the event off, which is why code that fires it has to test for empty first.
  void SetOnCreateObject(TSBCryptoProviderObjectEvent handler) { FOnCreateObject = std::move(handler); }
  const TSBCryptoProviderObjectEvent& OnDestroyObject() const { return FOnDestroyObject; }
  void SetOnDestroyObject(TSBCryptoProviderObjectEvent handler) { FOnDestroyObject = std::move(handler); }
  const TSBProgressFunc& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TSBProgressFunc handler) { FOnProgress = std::move(handler); }

  // A provider with extra settings overrides this to return its own options class, held by the
  // base pointer type. Code in that provider can then cast Options() back to the class it made.
  virtual std::unique_ptr<TElCustomCryptoProviderOptions> CreateOptions();
  // Setup that depends on the options or the owner mark belongs in an override of this and not in
  // a constructor, since both are ready only by now.
  virtual void Init() {}
  // A call made from the base destructor would end up in this empty version, because the derived
  // part is already gone by then. A provider with something to undo has to call its Deinit from
  // its own destructor.
  virtual void Deinit() {}
  // The virtual counterpart of the static DefaultInstance, for callers that hold just a base
  // pointer and want the instance that belongs to the object's real class.
  virtual TElCustomCryptoProvider* GetDefaultInstance();
  virtual std::unique_ptr<TElCustomCryptoProvider> Clone();

  virtual bool IsAlgorithmSupported(int32_t algorithm, int32_t mode);
  // Many methods come in two forms, one taking an algorithm number and one an OID with its
  // parameters. A provider should give the same answer for the same algorithm through both.
  // Overriding just one form hides the other for calls through the derived type.
  virtual bool IsAlgorithmSupported(const ByteArray& algOID, const ByteArray& algParams, int32_t mode);
  // Here params has no default, unlike in the Init and Update calls, so a caller without
  // parameters has to pass nullptr.
  virtual bool IsOperationSupported(int32_t operation, int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                    TElRelativeDistinguishedName* params);
  virtual bool IsOperationSupported(int32_t operation, const ByteArray& algOID, const ByteArray& algParams,
                                    int32_t mode, TElCustomCryptoKey* key, TElRelativeDistinguishedName* params);
  virtual ByteArray GetAlgorithmProperty(int32_t algorithm, int32_t mode, const ByteArray& propID);
  virtual ByteArray GetAlgorithmProperty(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                         const ByteArray& propID);
  // Answers with one of the SB_ALGCLASS values. Unlike the support queries above, it is pure, so a
  // concrete provider has to implement both forms.
  virtual int32_t GetAlgorithmClass(int32_t algorithm) = 0;
  virtual int32_t GetAlgorithmClass(const ByteArray& algOID, const ByteArray& algParams) = 0;
  virtual ByteArray GetProviderProp(const ByteArray& propID, const ByteArray& defaultValue = {});
  virtual void SetProviderProp(const ByteArray& propID, const ByteArray& value);

  // Keys.
  virtual std::unique_ptr<TElCustomCryptoKey> CreateKey(int32_t algorithm, int32_t mode,
                                                        TElRelativeDistinguishedName* params = nullptr) = 0;
  // This form has no mode argument, while the numeric form does. When the mode isn't settled by
  // the algorithm itself, it can be set on the key afterwards through SetMode.
  virtual std::unique_ptr<TElCustomCryptoKey> CreateKey(const ByteArray& algOID, const ByteArray& algParams,
                                                        TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoKey> CloneKey(TElCustomCryptoKey* key) = 0;
  // Takes the holder's unique_ptr by reference, so a key obtained from CreateKey goes back to the
  // provider through the same variable. A raw pointer taken from that variable earlier must not be
  // used afterwards.
  virtual void ReleaseKey(std::unique_ptr<TElCustomCryptoKey>& key) = 0;
  virtual void DeleteKey(std::unique_ptr<TElCustomCryptoKey>& key) = 0;
  // The OIDs and parameters are four ByteArray arguments of the same type, so swapping the
  // encKeyAlg pair with the keyAlg pair compiles silently. key is borrowed for the call, while the
  // returned key belongs to the caller.
  virtual std::unique_ptr<TElCustomCryptoKey> DecryptKey(const void* encKey, int32_t encKeySize,
                                                         const ByteArray& encKeyAlgOID, const ByteArray& encKeyAlgParams,
                                                         TElCustomCryptoKey* key, const ByteArray& keyAlgOID,
                                                         const ByteArray& keyAlgParams,
                                                         TElRelativeDistinguishedName* params = nullptr,
                                                         const TSBProgressFunc& progressFunc = {},
                                                         void* progressData = nullptr) = 0;

  // Crypto objects and key containers.
  virtual std::unique_ptr<TElCustomCryptoObject> CreateObject(TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoObject> CloneObject(TElCustomCryptoObject* obj) = 0;
  virtual void ReleaseObject(std::unique_ptr<TElCustomCryptoObject>& obj) = 0;
  virtual void DeleteObject(std::unique_ptr<TElCustomCryptoObject>& obj) = 0;
  // Argument order follows the container's CreateNew, and OpenKeyContainer follows its Open, so
  // the flag again changes place and meaning between the two.
  virtual std::unique_ptr<TElCustomCryptoKeyContainer> CreateKeyContainer(bool persistent, const UString& id,
                                                                          TSBKeyContainerAccessMode accessMode,
                                                                          TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoKeyContainer> OpenKeyContainer(const UString& id,
                                                                        TSBKeyContainerAccessMode accessMode,
                                                                        bool readOnly,
                                                                        TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual void ReleaseKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) = 0;
  virtual void DeleteKeyContainer(std::unique_ptr<TElCustomCryptoKeyContainer>& keyContainer) = 0;
  virtual int32_t ListKeyContainers(std::vector<UString>& idList, TElRelativeDistinguishedName* params = nullptr) = 0;
  virtual int32_t ListKeyContainers(std::vector<UString>& idList, int32_t startIndex, int32_t maxCount,
                                    TElRelativeDistinguishedName* params = nullptr) = 0;

  // Init, Update and Final operations.
  virtual std::unique_ptr<TElCustomCryptoContext> EncryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                              TElRelativeDistinguishedName* params = nullptr,
                                                              const TSBProgressFunc& progressFunc = {},
                                                              void* progressData = nullptr) = 0;
  // An operation runs as one Init, any number of Updates, one Final and then ReleaseCryptoContext.
  // The caller owns the context throughout and lends it to Update and Final as a raw pointer, so
  // it must not be released before Final returns.
  virtual std::unique_ptr<TElCustomCryptoContext> EncryptInit(const ByteArray& algOID, const ByteArray& algParams,
                                                              int32_t mode, TElCustomCryptoKey* key,
                                                              TElRelativeDistinguishedName* params = nullptr,
                                                              const TSBProgressFunc& progressFunc = {},
                                                              void* progressData = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoContext> DecryptInit(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key,
                                                              TElRelativeDistinguishedName* params = nullptr,
                                                              const TSBProgressFunc& progressFunc = {},
                                                              void* progressData = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoContext> DecryptInit(const ByteArray& algOID, const ByteArray& algParams,
                                                              int32_t mode, TElCustomCryptoKey* key,
                                                              TElRelativeDistinguishedName* params = nullptr,
                                                              const TSBProgressFunc& progressFunc = {},
                                                              void* progressData = nullptr) = 0;
  // The choice between attached and detached is made here and can't be changed later, as
  // SignUpdate and SignFinal have no argument for it.
  virtual std::unique_ptr<TElCustomCryptoContext> SignInit(int32_t algorithm, TElCustomCryptoKey* key, bool detached,
                                                           TElRelativeDistinguishedName* params = nullptr,
                                                           const TSBProgressFunc& progressFunc = {},
                                                           void* progressData = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoContext> SignInit(const ByteArray& algOID, const ByteArray& algParams,
                                                           TElCustomCryptoKey* key, bool detached,
                                                           TElRelativeDistinguishedName* params = nullptr,
                                                           const TSBProgressFunc& progressFunc = {},
                                                           void* progressData = nullptr) = 0;
  // A separate signature has to be supplied at this point, because VerifyUpdate and VerifyFinal
  // have no parameter to pass it in.
  virtual std::unique_ptr<TElCustomCryptoContext> VerifyInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                             const void* sigBuffer, int32_t sigSize,
                                                             TElRelativeDistinguishedName* params = nullptr,
                                                             const TSBProgressFunc& progressFunc = {},
                                                             void* progressData = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoContext> VerifyInit(const ByteArray& algOID, const ByteArray& algParams,
                                                             TElCustomCryptoKey* key, const void* sigBuffer,
                                                             int32_t sigSize,
                                                             TElRelativeDistinguishedName* params = nullptr,
                                                             const TSBProgressFunc& progressFunc = {},
                                                             void* progressData = nullptr) = 0;
  // A null out buffer asks only for the size (never 0); otherwise outSize is the capacity on entry
  // and the bytes written on return.
  virtual void EncryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                             int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                             const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  // As outSize is overwritten on return, a loop has to set it back to the free space before each
  // call. With a 32-byte buffer, a call that writes 16 leaves outSize at 16, and the next call
  // would take that as the capacity. A size query is also no exact count, since it never answers 0
  // while a real call may write nothing.
  virtual void DecryptUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                             int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                             const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  virtual void SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                          int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                          const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  virtual void VerifyUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                            int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                            const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  // Final can still produce output, so a caller collecting everything in one buffer passes the
  // position after the bytes already written and the space left. With 48 bytes of which Update
  // filled 32, Final gets the address 32 bytes in and a size of 16.
  virtual void EncryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                            TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                            void* progressData = nullptr) = 0;
  virtual void DecryptFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                            TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                            void* progressData = nullptr) = 0;
  virtual void SignFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                         TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                         void* progressData = nullptr) = 0;
  // The only Final that returns a verdict. A bad signature can come back as a value and not as an
  // exception, so a caller that drops the result has not verified anything.
  virtual int32_t VerifyFinal(TElCustomCryptoContext* context, void* buffer, int32_t& size,
                              TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                              void* progressData = nullptr) = 0;

  // One-shot operations over Init, Update and Final; the context is released on every path.
  virtual void Encrypt(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize,
                       void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                       const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);
  // Not pure, like the other one-shot calls, so a provider that implements Init, Update and Final
  // gets them without further code. It overrides them only when it has a shorter way.
  virtual void Encrypt(const ByteArray& algOID, const ByteArray& algParams, int32_t mode, TElCustomCryptoKey* key,
                       const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                       TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                       void* progressData = nullptr);
  virtual void Decrypt(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize,
                       void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                       const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);
  virtual void Decrypt(const ByteArray& algOID, const ByteArray& algParams, int32_t mode, TElCustomCryptoKey* key,
                       const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                       TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                       void* progressData = nullptr);
  virtual void Sign(int32_t algorithm, TElCustomCryptoKey* key, bool detached, const void* inBuffer, int32_t inSize,
                    void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                    const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);
  virtual void Sign(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key, bool detached,
                    const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                    TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                    void* progressData = nullptr);
  // Here the signed message goes in and its content comes out. VerifyUpdate can write output
  // before VerifyFinal gives the verdict, so outBuffer may hold data even when the check fails.
  // Use it only after SB_VERIFY_SUCCESS.
  virtual int32_t Verify(int32_t algorithm, TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize,
                         void* outBuffer, int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                         const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);
  virtual int32_t Verify(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                         const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                         TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                         void* progressData = nullptr);
  // There is no output here, since the caller already has the content. The data comes first and
  // the signature second; both are a const void pointer with an int32_t size, so a swapped call
  // still compiles.
  virtual int32_t VerifyDetached(int32_t algorithm, TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize,
                                 const void* sigBuffer, int32_t sigSize, TElRelativeDistinguishedName* params = nullptr,
                                 const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);
  virtual int32_t VerifyDetached(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                                 const void* inBuffer, int32_t inSize, const void* sigBuffer, int32_t sigSize,
                                 TElRelativeDistinguishedName* params = nullptr,
                                 const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);

  // Hashing.
  virtual std::unique_ptr<TElCustomCryptoContext> HashInit(int32_t algorithm, TElCustomCryptoKey* key,
                                                           TElRelativeDistinguishedName* params = nullptr,
                                                           const TSBProgressFunc& progressFunc = {},
                                                           void* progressData = nullptr) = 0;
  virtual std::unique_ptr<TElCustomCryptoContext> HashInit(const ByteArray& algOID, const ByteArray& algParams,
                                                           TElCustomCryptoKey* key,
                                                           TElRelativeDistinguishedName* params = nullptr,
                                                           const TSBProgressFunc& progressFunc = {},
                                                           void* progressData = nullptr) = 0;
  // Returns the digest by value, so it needs neither a size query nor a capacity, unlike the other
  // Final calls. It is declared before HashUpdate but called after it.
  virtual ByteArray HashFinal(TElCustomCryptoContext* context, TElRelativeDistinguishedName* params = nullptr,
                              const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) = 0;
  virtual void HashUpdate(TElCustomCryptoContext* context, const void* buffer, int32_t size,
                          TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                          void* progressData = nullptr) = 0;
  virtual ByteArray Hash(int32_t algorithm, TElCustomCryptoKey* key, const void* buffer, int32_t size,
                         TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                         void* progressData = nullptr);
  virtual ByteArray Hash(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                         const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr,
                         const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr);

  // Frees the context and clears the variable; a context of another provider is refused (88074).
  virtual void ReleaseCryptoContext(std::unique_ptr<TElCustomCryptoContext>& context) = 0;

  // Random data.
  virtual void RandomInit(const void* baseData, int32_t baseDataSize, TElRelativeDistinguishedName* params = nullptr) = 0;
  // RandomInit and RandomSeed take their data as const input, while RandomGenerate writes size
  // bytes into the caller's buffer, which has to be at least that large.
  virtual void RandomSeed(const void* data, int32_t dataSize) = 0;
  virtual void RandomGenerate(void* buffer, int32_t size) = 0;
  virtual int32_t RandomGenerate(int32_t maxValue) = 0;

  // True when obj is a key, key container or crypto object carrying this provider's owner mark.
  virtual bool OwnsObject(const TElCryptoProviderObject* obj) const;

  void DoCreateObject(TElCryptoProviderObject* obj);
  void DoDestroyObject(TElCryptoProviderObject* obj);
  // A static method can't tell which class it was called through, so the class is passed in. A
  // provider's own SetAsDefault can hand over CryptoProviderClassOf of itself.
  static void DoSetAsDefault(const TElCustomCryptoProviderClass& provClass);

 protected:
  // Lets a provider list the keys and objects it makes; the list entry goes when the holder frees
  // the key. Forget is called by the key's destructor while the key is listed.
  void TrackKey(TElCustomCryptoKey* key) { key->FTrackedBy = this; }
  // Call this for a key that lives on after leaving the list, and for those still listed when the
  // provider goes away. Otherwise the key's destructor would later call ForgetKey on a provider
  // that no longer exists.
  void UntrackKey(TElCustomCryptoKey* key) { key->FTrackedBy = nullptr; }
  // Only the back pointer is set; adding the object to a list is up to the provider. There is one
  // such pointer, so a second provider tracking the same object would replace the first.
  void TrackObject(TElCustomCryptoObject* obj) { obj->FTrackedBy = this; }
  void UntrackObject(TElCustomCryptoObject* obj) { obj->FTrackedBy = nullptr; }
  // When the key's base destructor calls this, the derived part of the key has already been
  // destroyed. An override may use the pointer to find and remove its list entry, but must not
  // call the key's pure virtual methods.
  virtual void ForgetKey(TElCustomCryptoKey* key);
  // The same limit applies to objects: by now only the address and the base members can be relied
  // on.
  virtual void ForgetObject(TElCustomCryptoObject* obj);

  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  // Keys, objects and containers keep this mark in their FOwnerUniqueID, so ownership can be
  // checked by comparing bytes. Changing it while such items exist would make them look foreign.
  ByteArray FUniqueID;
  TSBProgressFunc FOnProgress;
  TSBCryptoProviderObjectEvent FOnCreateObject;
  TSBCryptoProviderObjectEvent FOnDestroyObject;
  // Owned by the provider and null until Construct has run, so a reference obtained from Options()
  // ends with the provider.
  std::unique_ptr<TElCustomCryptoProviderOptions> FOptions;
  bool FEnabled = true;

 private:
  // ForgetKey and ForgetObject are protected, so the destructors of keys and objects need
  // friendship to call them. Access is checked against this class, and the virtual call still
  // reaches the concrete provider's override.
  friend class TElCustomCryptoKey;
  friend class TElCustomCryptoObject;
  // Private and not virtual, so a provider class can't change the sequence of steps; it takes part
  // through the virtual methods it overrides.
  void Construct(const TElCustomCryptoProviderOptions* options);
};

// Adds no behaviour and stays abstract, since the pure methods are still open. The inherited
// constructor passes the token through, which lets Create<T> build classes derived from it, and
// the separate type can be told apart with dynamic_cast.
class TElRirovadaCryptoProvider : public TElCustomCryptoProvider {
 public:
  using TElCustomCryptoProvider::TElCustomCryptoProvider;
};

// A further marker level, also abstract. Because it derives from the class above, an instance test
// for that class accepts these providers too, so code that has to tell them apart must test for
// this type first.
class TElExternalCryptoProvider : public TElRirovadaCryptoProvider {
 public:
  using TElRirovadaCryptoProvider::TElRirovadaCryptoProvider;
};

}  // namespace selvaro
