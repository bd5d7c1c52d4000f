/*
 * Supplies the common ground of crypto providers and of the keys, objects and key containers that
 * belong to them. The one-shot calls open a context with the matching Init method, feed it through
 * Update and Final and release it through the provider, so a provider that implements those steps
 * gets the one-shot forms from here. Construct gives each provider a random id; keys, objects and
 * containers take that id when they are created, and OwnsObject compares it. Queries that have no
 * general answer return false or throw. Keys also get a checksummed binary form for export and
 * import.
 */
#include "security/crypto/SBCryptoProv.h"

#include <cstring>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/SBSHA2.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/internal/ProviderErrors.h"

namespace selvaro {

using providererrors::InvalidKeyMaterial;
using providererrors::UnsupportedAlgorithm;

// ---- Operation classes --------------------------------------------------------------------------

bool IsKeyDrivenOperation(int32_t operation) {
  // 7 is the one value between 1 and 9 that is not listed; it gives false, like any other unlisted
  // value.
  switch (operation) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9:
      return true;
    default:
      return false;
  }
}

// These values are a subset of those IsKeyDrivenOperation accepts, so true here means true there;
// a value added to this list belongs in that one too.
bool IsSecretKeyOperation(int32_t operation) {
  return operation == 2 || operation == 3 || operation == 4 || operation == 9;
}

// Shares no value with the two tests above, and 7 and 11 satisfy none of the three.
bool IsAlgorithmIndependentOperation(int32_t operation) {
  return operation == 0 || operation == 10 || operation == 12;
}

// ---- Options ------------------------------------------------------------------------------------

void TElCustomCryptoProviderOptions::Init() {
  FMaxPublicKeySize = 8192;
  FStoreKeys = false;
  FAutoGenerateKeyIDs = true;
}

// Covers the same three fields that Init sets. Construct passes the caller's options through this
// call, so a field added to the class but not here would keep its default in the new provider.
void TElCustomCryptoProviderOptions::Assign(const TElCustomCryptoProviderOptions& options) {
  FMaxPublicKeySize = options.FMaxPublicKeySize;
  FStoreKeys = options.FStoreKeys;
  FAutoGenerateKeyIDs = options.FAutoGenerateKeyIDs;
}

// ---- Key ----------------------------------------------------------------------------------------

TElCustomCryptoKey::TElCustomCryptoKey(TElCustomCryptoProvider* cryptoProvider) : FCryptoProvider(cryptoProvider) {
  // The key takes over the provider's id as its mark of ownership. A key created without a
  // provider gets no mark, and OwnsObject then answers false for it.
  if (cryptoProvider != nullptr) FOwnerUniqueID = cryptoProvider->UniqueID();
}

TElCustomCryptoKey::~TElCustomCryptoKey() {
  // Lets a provider that keeps a list of its keys drop this one before the pointer goes stale.
  // FTrackedBy is followed without further checks, so it must be cleared if that provider is
  // destroyed while the key lives on.
  if (FTrackedBy != nullptr) FTrackedBy->ForgetKey(this);
}

TElCryptoProviderObject* TElCustomCryptoKey::GetKeyObjectProp(const ByteArray&, TElCryptoProviderObject*) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_KEY_PROPERTY, "Invalid key property");
}

void TElCustomCryptoKey::SetKeyObjectProp(const ByteArray&, TElCryptoProviderObject*) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_KEY_PROPERTY, "Invalid key property");
}

// A call that reaches this version throws instead of answering false, so a caller cannot take
// missing support for a mismatch. Matches below does the same.
bool TElCustomCryptoKey::Equals(TElCustomCryptoKey*, bool, TElRelativeDistinguishedName*) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

bool TElCustomCryptoKey::Matches(TElCustomCryptoKey*, TElRelativeDistinguishedName*) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

namespace {

// Lengths in bytes that a key blob may have for one algorithm. ivLength is the only length
// accepted besides 0, so a 0 there means that no IV may be present.
struct BlobLimits {
  int32_t minKey, maxKey, ivLength;
};

// Each minimum is 1 or more, which makes the import refuse an empty key. A code that is not listed
// gets 1 to 56 bytes and no IV, not an error.
BlobLimits LimitsOf(int32_t algorithm) {
  switch (algorithm) {
    case 0x7001: return {1, 32, 0};
    case 0x7002: return {8, 8, 8};
    case 0x7003: return {24, 24, 8};
    case 0x7004: return {1, 16, 8};
    case 0x7005: return {16, 16, 16};
    case 0x7006: return {24, 24, 16};
    case 0x7007: return {32, 32, 16};
    case 0x7010: return {4, 56, 8};
    case 0x7011: case 0x7012: case 0x7015: return {16, 32, 16};
    case 0x7013: case 0x7014: return {16, 16, 8};
    default: return {1, 56, 0};
  }
}

// Most significant byte first, matching put16 in the export: 0x70 0x05 reads as 0x7005.
uint32_t Read16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// out needs room for the whole digest structure, which the blob layout counts as 32 bytes.
void BlobDigest(const uint8_t* data, size_t size, uint8_t* out) {
  TMessageDigest256 digest = HashSHA256(data, static_cast<uint32_t>(size));
  std::memcpy(out, &digest, sizeof(digest));
}

}  // namespace

// Writes 2 bytes of algorithm, 2 of key length, the key, 2 of IV length, the IV, and last the
// SHA-256 digest of all that. The fixed parts are 2 + 2 + 2 + 32 = 38 bytes, so a 16-byte key with
// a 16-byte IV takes 70. With a null buffer or a size of 0 it only reports the size needed;
// otherwise size is the capacity on entry and the number of bytes written on return.
void TElCustomCryptoKey::InternalExportPublic(int32_t algorithm, const ByteArray& value, const ByteArray& iv,
                                              void* buffer, int32_t& size) {
  // Lengths are stored in 16 bits. put16 would cut a longer one, and the blob could not be read
  // back.
  if (value.size() > 0xFFFF || iv.size() > 0xFFFF) InvalidKeyMaterial();
  const int32_t needed = static_cast<int32_t>(value.size() + iv.size() + 38);
  if (buffer == nullptr || size == 0) {
    size = needed;
    return;
  }
  if (size < needed) throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  auto* out = static_cast<uint8_t*>(buffer);
  size_t pos = 0;
  auto put16 = [&](size_t v) {
    out[pos++] = static_cast<uint8_t>(v >> 8);
    out[pos++] = static_cast<uint8_t>(v);
  };
  put16(static_cast<uint32_t>(algorithm) & 0xFFFF);
  put16(value.size());
  if (!value.empty()) std::memcpy(out + pos, value.data(), value.size());
  pos += value.size();
  put16(iv.size());
  if (!iv.empty()) std::memcpy(out + pos, iv.data(), iv.size());
  pos += iv.size();
  // pos is both the length of the data to digest and the place where the digest goes, so this has
  // to come after the last field is written.
  BlobDigest(out, pos, out + pos);
  size = needed;
}

// Reads the layout written by InternalExportPublic, checking each length before it is used to find
// the next field. The three results are assigned last, after the digest has matched, so a refused
// blob leaves the caller's variables as they were. The checks rely on InvalidKeyMaterial not
// returning.
void TElCustomCryptoKey::InternalImportPublic(const void* buffer, int32_t size, int32_t& algorithm, ByteArray& value,
                                              ByteArray& iv) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  // 38 bytes is a blob with an empty key and IV, so passing this test also keeps the two reads
  // that follow inside the buffer.
  if (in == nullptr || size < 38) InvalidKeyMaterial();
  const int32_t code = static_cast<int32_t>(Read16(in));
  const int32_t keyLength = static_cast<int32_t>(Read16(in + 2));
  // Has to precede the read of the IV length, which lies at offset 4 + keyLength.
  if (size < keyLength + 38) InvalidKeyMaterial();
  const BlobLimits limits = LimitsOf(code);
  if (keyLength < limits.minKey || keyLength > limits.maxKey) InvalidKeyMaterial();
  const int32_t ivLength = static_cast<int32_t>(Read16(in + 4 + keyLength));
  // An absent IV is accepted for every algorithm. size is tested as a minimum only, so bytes after
  // the digest are ignored.
  if ((ivLength != 0 && ivLength != limits.ivLength) || size < keyLength + ivLength + 38) InvalidKeyMaterial();
  // The 6 stands for the three 16-bit fields. With a key and an IV of 16 bytes each, the digest
  // covers bytes 0 to 37 and is expected in bytes 38 to 69.
  const size_t signedPart = static_cast<size_t>(keyLength + ivLength + 6);
  uint8_t digest[32];
  BlobDigest(in, signedPart, digest);
  if (std::memcmp(digest, in + signedPart, sizeof(digest)) != 0) InvalidKeyMaterial();
  algorithm = code;
  value.assign(in + 4, in + 4 + keyLength);
  iv.assign(in + 6 + keyLength, in + 6 + keyLength + ivLength);
}

// ---- Crypto object and key container ------------------------------------------------------------

TElCustomCryptoObject::TElCustomCryptoObject(TElCustomCryptoProvider* cryptoProvider)
    : FCryptoProvider(cryptoProvider) {
  if (cryptoProvider != nullptr) FOwnerUniqueID = cryptoProvider->UniqueID();
}

TElCustomCryptoObject::~TElCustomCryptoObject() {
  // The rule for keys holds here too: the tracking provider must still exist, or FTrackedBy must
  // have been cleared.
  if (FTrackedBy != nullptr) FTrackedBy->ForgetObject(this);
}

ByteArray TElCustomCryptoObject::GetObjectType() { return GetObjectProp(SB_OBJPROP_OBJECT_TYPE, {}); }

TElCustomCryptoKeyContainer::TElCustomCryptoKeyContainer(TElCustomCryptoProvider* cryptoProvider)
    : FCryptoProvider(cryptoProvider) {
  if (cryptoProvider != nullptr) FOwnerUniqueID = cryptoProvider->UniqueID();
}

// ---- Provider -----------------------------------------------------------------------------------

TElCustomCryptoProvider::TElCustomCryptoProvider(ConstructionToken) {}

TElCustomCryptoProvider::~TElCustomCryptoProvider() = default;

// Does the set-up that the constructor leaves out, so it has to run before the provider is used.
// The options start as CreateOptions makes them, and the caller's values are copied over them, so
// the caller keeps its own object. Init comes last and can already rely on the options and the id.
void TElCustomCryptoProvider::Construct(const TElCustomCryptoProviderOptions* options) {
  FOptions = CreateOptions();
  if (options != nullptr) FOptions->Assign(*options);
  FEnabled = true;
  FUniqueID.assign(16, 0);
  // The id is what tells this provider's objects from those of others; 16 random bytes make a
  // clash between two providers practically impossible.
  SBRndGenerate(FUniqueID.data(), static_cast<uint32_t>(FUniqueID.size()));
  Init();
}

std::unique_ptr<TElCustomCryptoProviderOptions> TElCustomCryptoProvider::CreateOptions() {
  return std::make_unique<TElCustomCryptoProviderOptions>();
}

TElCustomCryptoProvider* TElCustomCryptoProvider::DefaultInstance() {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INSTANTIATION_FAILED, "Failed to instantiate the type");
}

// Passes on this class by name, not the actual type of the object, so a derived provider has to
// hand its own class to DoSetAsDefault.
void TElCustomCryptoProvider::SetAsDefault() { DoSetAsDefault(CryptoProviderClassOf<TElCustomCryptoProvider>()); }

TElCustomCryptoProvider* TElCustomCryptoProvider::GetDefaultInstance() { return DefaultInstance(); }

std::unique_ptr<TElCustomCryptoProvider> TElCustomCryptoProvider::Clone() {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INSTANTIATION_FAILED, "Failed to instantiate the type");
}

// The base knows no algorithms. These four queries answer false, while the property getters below
// throw for the same algorithm, so a caller can ask here first to avoid the exception.
bool TElCustomCryptoProvider::IsAlgorithmSupported(int32_t, int32_t) { return false; }
bool TElCustomCryptoProvider::IsAlgorithmSupported(const ByteArray&, const ByteArray&, int32_t) { return false; }
bool TElCustomCryptoProvider::IsOperationSupported(int32_t, int32_t, int32_t, TElCustomCryptoKey*,
                                                   TElRelativeDistinguishedName*) {
  return false;
}
bool TElCustomCryptoProvider::IsOperationSupported(int32_t, const ByteArray&, const ByteArray&, int32_t,
                                                   TElCustomCryptoKey*, TElRelativeDistinguishedName*) {
  return false;
}

ByteArray TElCustomCryptoProvider::GetAlgorithmProperty(int32_t algorithm, int32_t, const ByteArray&) {
  // No return statement follows, so UnsupportedAlgorithm has to leave by throwing.
  UnsupportedAlgorithm(algorithm);
}

ByteArray TElCustomCryptoProvider::GetAlgorithmProperty(const ByteArray& algOID, const ByteArray&, int32_t,
                                                        const ByteArray&) {
  UnsupportedAlgorithm(algOID);
}

ByteArray TElCustomCryptoProvider::GetProviderProp(const ByteArray& propID, const ByteArray&) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY,
                               FormatErrorMessage("Unsupported property (%s)", {BinaryToString(propID)}));
}

void TElCustomCryptoProvider::SetProviderProp(const ByteArray& propID, const ByteArray&) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY,
                               FormatErrorMessage("Unsupported property (%s)", {BinaryToString(propID)}));
}

namespace {

// Releases a context through its provider whatever happens in between.
class ContextGuard {
 public:
  // The guard owns the context from here on, so an exception from an Update or Final step still
  // gets it released.
  ContextGuard(TElCustomCryptoProvider& provider, std::unique_ptr<TElCustomCryptoContext> context)
      : FProvider(provider), FContext(std::move(context)) {}
  ~ContextGuard() {
    // After Release this test depends on ReleaseCryptoContext having emptied the pointer; one left
    // set would be released a second time.
    if (FContext) {
      try {
        FProvider.ReleaseCryptoContext(FContext);
      } catch (...) {
        // Releasing our own fresh context cannot be refused; never throw from here.
      }
    }
  }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  TElCustomCryptoContext* get() const { return FContext.get(); }
  // Unlike the destructor, this lets an error from the release reach the caller, so it belongs at
  // the end of the successful path.
  void Release() { FProvider.ReleaseCryptoContext(FContext); }

 private:
  TElCustomCryptoProvider& FProvider;
  std::unique_ptr<TElCustomCryptoContext> FContext;
};

using UpdateFn = void (TElCustomCryptoProvider::*)(TElCustomCryptoContext*, const void*, int32_t, void*, int32_t&,
                                                   TElRelativeDistinguishedName*, const TSBProgressFunc&, void*);
using FinalFn = void (TElCustomCryptoProvider::*)(TElCustomCryptoContext*, void*, int32_t&,
                                                  TElRelativeDistinguishedName*, const TSBProgressFunc&, void*);

// Shared body of Encrypt, Decrypt and Sign, which differ only in the context they open and the two
// members they pass. If those members are virtual, the calls through the pointers still reach the
// derived provider's versions. outSize is the capacity on entry and the total written on return;
// the steps work on local copies, so it keeps its old value if either of them throws.
void RunOneShot(TElCustomCryptoProvider& provider, std::unique_ptr<TElCustomCryptoContext> context, UpdateFn update,
                FinalFn final, const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                TElRelativeDistinguishedName* params) {
  ContextGuard guard(provider, std::move(context));
  if (outBuffer == nullptr) {
    // Only a size query: no data is processed. The context was already opened, though, so a key or
    // algorithm that the Init method refuses fails here as well. The figure is an estimate, and
    // the true length is known only after a full call.
    outSize = static_cast<int32_t>(guard.get()->EstimateOutputSize(inSize));
    guard.Release();
    return;
  }
  int32_t written = outSize;
  (provider.*update)(guard.get(), inBuffer, inSize, outBuffer, written, params, {}, nullptr);
  // The final step writes straight after the update's output into what room is left. With a
  // capacity of 64 and 32 bytes from the update, it gets 32; if it uses 16 of them, outSize
  // becomes 48.
  int32_t rest = outSize - written;
  (provider.*final)(guard.get(), static_cast<uint8_t*>(outBuffer) + written, rest, params, {}, nullptr);
  outSize = written + rest;
  guard.Release();
}

// Works like RunOneShot, but the final step also yields a verdict. Output and outSize are set
// whatever that verdict is, so the caller has to check the result before using the data.
int32_t RunVerify(TElCustomCryptoProvider& provider, std::unique_ptr<TElCustomCryptoContext> context,
                  const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                  TElRelativeDistinguishedName* params) {
  ContextGuard guard(provider, std::move(context));
  if (outBuffer == nullptr) {
    outSize = static_cast<int32_t>(guard.get()->EstimateOutputSize(inSize));
    guard.Release();
    // Nothing has been verified during a size query, so the answer must not be one that a caller
    // could take for success.
    return SB_VERIFY_FAILURE;
  }
  int32_t written = outSize;
  provider.VerifyUpdate(guard.get(), inBuffer, inSize, outBuffer, written, params);
  int32_t rest = outSize - written;
  int32_t verdict =
      provider.VerifyFinal(guard.get(), static_cast<uint8_t*>(outBuffer) + written, rest, params);
  outSize = written + rest;
  guard.Release();
  return verdict;
}

// For a signature kept apart from the data. The verify steps still want an output buffer, so
// QuerySized supplies one for each, and whatever they write there is dropped; only the verdict
// goes back to the caller.
int32_t RunVerifyDetached(TElCustomCryptoProvider& provider, std::unique_ptr<TElCustomCryptoContext> context,
                          const void* inBuffer, int32_t inSize, TElRelativeDistinguishedName* params) {
  ContextGuard guard(provider, std::move(context));
  QuerySized([&](uint8_t* buffer, int32_t& size) {
    provider.VerifyUpdate(guard.get(), inBuffer, inSize, buffer, size, params);
  });
  int32_t verdict = 0;
  // verdict is captured by reference, so if the lambda runs more than once, the value from the
  // last run counts.
  QuerySized([&](uint8_t* buffer, int32_t& size) { verdict = provider.VerifyFinal(guard.get(), buffer, size, params); });
  guard.Release();
  return verdict;
}

ByteArray RunHash(TElCustomCryptoProvider& provider, std::unique_ptr<TElCustomCryptoContext> context,
                  const void* buffer, int32_t size, TElRelativeDistinguishedName* params) {
  ContextGuard guard(provider, std::move(context));
  provider.HashUpdate(guard.get(), buffer, size, params);
  // The digest has to be fetched before the release, which gives up the context it is computed in.
  ByteArray digest = provider.HashFinal(guard.get(), params);
  guard.Release();
  return digest;
}

}  // namespace

void TElCustomCryptoProvider::Encrypt(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, const void* inBuffer,
                                      int32_t inSize, void* outBuffer, int32_t& outSize,
                                      TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // EncryptInit runs while the arguments are evaluated, before the guard exists. If it throws,
  // there is no context yet and nothing to release. The other one-shot methods below follow the
  // same pattern.
  RunOneShot(*this, EncryptInit(algorithm, mode, key, params), &TElCustomCryptoProvider::EncryptUpdate,
             &TElCustomCryptoProvider::EncryptFinal, inBuffer, inSize, outBuffer, outSize, params);
}

void TElCustomCryptoProvider::Encrypt(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                      TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize, void* outBuffer,
                                      int32_t& outSize, TElRelativeDistinguishedName* params, const TSBProgressFunc&,
                                      void*) {
  // Only the Init call differs from the overload above: the algorithm is given as an OID with its
  // encoded parameters. Update and Final work on the context and do not need to know which form
  // was used.
  RunOneShot(*this, EncryptInit(algOID, algParams, mode, key, params), &TElCustomCryptoProvider::EncryptUpdate,
             &TElCustomCryptoProvider::EncryptFinal, inBuffer, inSize, outBuffer, outSize, params);
}

void TElCustomCryptoProvider::Decrypt(int32_t algorithm, int32_t mode, TElCustomCryptoKey* key, const void* inBuffer,
                                      int32_t inSize, void* outBuffer, int32_t& outSize,
                                      TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  RunOneShot(*this, DecryptInit(algorithm, mode, key, params), &TElCustomCryptoProvider::DecryptUpdate,
             &TElCustomCryptoProvider::DecryptFinal, inBuffer, inSize, outBuffer, outSize, params);
}

void TElCustomCryptoProvider::Decrypt(const ByteArray& algOID, const ByteArray& algParams, int32_t mode,
                                      TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize, void* outBuffer,
                                      int32_t& outSize, TElRelativeDistinguishedName* params, const TSBProgressFunc&,
                                      void*) {
  RunOneShot(*this, DecryptInit(algOID, algParams, mode, key, params), &TElCustomCryptoProvider::DecryptUpdate,
             &TElCustomCryptoProvider::DecryptFinal, inBuffer, inSize, outBuffer, outSize, params);
}

void TElCustomCryptoProvider::Sign(int32_t algorithm, TElCustomCryptoKey* key, bool detached, const void* inBuffer,
                                   int32_t inSize, void* outBuffer, int32_t& outSize,
                                   TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // detached goes to SignInit alone, so the context has to carry it to the update and final steps.
  RunOneShot(*this, SignInit(algorithm, key, detached, params), &TElCustomCryptoProvider::SignUpdate,
             &TElCustomCryptoProvider::SignFinal, inBuffer, inSize, outBuffer, outSize, params);
}

void TElCustomCryptoProvider::Sign(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                                   bool detached, const void* inBuffer, int32_t inSize, void* outBuffer,
                                   int32_t& outSize, TElRelativeDistinguishedName* params, const TSBProgressFunc&,
                                   void*) {
  RunOneShot(*this, SignInit(algOID, algParams, key, detached, params), &TElCustomCryptoProvider::SignUpdate,
             &TElCustomCryptoProvider::SignFinal, inBuffer, inSize, outBuffer, outSize, params);
}

int32_t TElCustomCryptoProvider::Verify(int32_t algorithm, TElCustomCryptoKey* key, const void* inBuffer,
                                        int32_t inSize, void* outBuffer, int32_t& outSize,
                                        TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // The null signature of length 0 selects the form in which inBuffer itself is verified as the
  // signature. outBuffer receives whatever the verify steps write.
  return RunVerify(*this, VerifyInit(algorithm, key, nullptr, 0, params), inBuffer, inSize, outBuffer, outSize,
                   params);
}

int32_t TElCustomCryptoProvider::Verify(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                                        const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize,
                                        TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  return RunVerify(*this, VerifyInit(algOID, algParams, key, nullptr, 0, params), inBuffer, inSize, outBuffer,
                   outSize, params);
}

int32_t TElCustomCryptoProvider::VerifyDetached(int32_t algorithm, TElCustomCryptoKey* key, const void* inBuffer,
                                                int32_t inSize, const void* sigBuffer, int32_t sigSize,
                                                TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // A context opened without a signature verifies the data as the signature: never here.
  if (sigBuffer == nullptr || sigSize <= 0) return SB_VERIFY_INVALID_SIGNATURE;
  // Reached only with a non-null signature of positive length, so the context is opened in the
  // detached form and inBuffer is treated purely as data.
  return RunVerifyDetached(*this, VerifyInit(algorithm, key, sigBuffer, sigSize, params), inBuffer, inSize, params);
}

int32_t TElCustomCryptoProvider::VerifyDetached(const ByteArray& algOID, const ByteArray& algParams,
                                                TElCustomCryptoKey* key, const void* inBuffer, int32_t inSize,
                                                const void* sigBuffer, int32_t sigSize,
                                                TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  // Must stay ahead of VerifyInit, for the reason given in the overload above. The answer comes
  // back without a context being opened.
  if (sigBuffer == nullptr || sigSize <= 0) return SB_VERIFY_INVALID_SIGNATURE;
  return RunVerifyDetached(*this, VerifyInit(algOID, algParams, key, sigBuffer, sigSize, params), inBuffer, inSize,
                           params);
}

ByteArray TElCustomCryptoProvider::Hash(int32_t algorithm, TElCustomCryptoKey* key, const void* buffer, int32_t size,
                                        TElRelativeDistinguishedName* params, const TSBProgressFunc&, void*) {
  return RunHash(*this, HashInit(algorithm, key, params), buffer, size, params);
}

ByteArray TElCustomCryptoProvider::Hash(const ByteArray& algOID, const ByteArray& algParams, TElCustomCryptoKey* key,
                                        const void* buffer, int32_t size, TElRelativeDistinguishedName* params,
                                        const TSBProgressFunc&, void*) {
  return RunHash(*this, HashInit(algOID, algParams, key, params), buffer, size, params);
}

// Finds the owner mark by the object's actual class and compares it with this provider's id.
// Comparing ids and not provider addresses means that a new provider placed at the address of a
// destroyed one does not inherit its objects. A null obj fails every cast and gives false, as does
// an object of a class other than these three.
bool TElCustomCryptoProvider::OwnsObject(const TElCryptoProviderObject* obj) const {
  const ByteArray* mark = nullptr;
  if (const auto* key = dynamic_cast<const TElCustomCryptoKey*>(obj)) {
    mark = &key->OwnerUniqueID();
  } else if (const auto* container = dynamic_cast<const TElCustomCryptoKeyContainer*>(obj)) {
    mark = &container->OwnerUniqueID();
  } else if (const auto* object = dynamic_cast<const TElCustomCryptoObject*>(obj)) {
    mark = &object->OwnerUniqueID();
  }
  // The test for an empty id keeps a provider that has not been through Construct from matching
  // objects that carry no mark.
  return mark != nullptr && !FUniqueID.empty() && *mark == FUniqueID;
}

void TElCustomCryptoProvider::DoCreateObject(TElCryptoProviderObject* obj) {
  // The handler runs inside this call, so an exception it throws passes through to whoever
  // reported the object.
  if (FOnCreateObject) FOnCreateObject(this, obj);
}

void TElCustomCryptoProvider::DoDestroyObject(TElCryptoProviderObject* obj) {
  if (FOnDestroyObject) FOnDestroyObject(this, obj);
}

void TElCustomCryptoProvider::DoSetAsDefault(const TElCustomCryptoProviderClass& provClass) {
  SetDefaultCryptoProviderType(provClass);
}

// Does nothing, as the base keeps no list of keys; a provider that sets FTrackedBy needs its own
// version. The call comes from the key's destructor, when the derived parts of the key are already
// gone, so the pointer should serve only to find the list entry. The same holds for ForgetObject.
void TElCustomCryptoProvider::ForgetKey(TElCustomCryptoKey*) {}
void TElCustomCryptoProvider::ForgetObject(TElCustomCryptoObject*) {}

}  // namespace selvaro
