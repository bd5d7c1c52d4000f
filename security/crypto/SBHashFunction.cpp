/*
 * Runs a hash or HMAC through a crypto provider: the object settles on a provider, obtains a
 * context from its HashInit and passes that context to each update and to the final call. The
 * constructors differ mainly in how they find the provider: a given one, a search by code or OID,
 * a manager's default or the key material's own. Finishing closes the object to further data until
 * Reset, which gives the old context back and opens a new one with the same provider. The key
 * material is held by plain pointer and consulted again at each restart, so it must outlive the
 * hash function using it.
 */
#include "security/crypto/SBHashFunction.h"

#include <cstdint>
#include <vector>

#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/base/SBConstants.h"

namespace selvaro {

// ---- MAC key material ---------------------------------------------------------------------------

namespace {
constexpr int32_t kReadChunk = 32768;

TElCustomCryptoProvider* ProviderForGenericMAC(TElCustomCryptoProvider* prov) {
  return prov != nullptr ? prov : DefaultCryptoProviderManager().GetSuitableProvider(SB_ALGORITHM_MAC_GENERIC, 0);
}
}  // namespace

// The provider is used here to create the key object; the base receives null in the provider's
// place, whereas the constructor taking a ready key passes its prov on.
TElHMACKeyMaterial::TElHMACKeyMaterial(TElCustomCryptoProvider* prov)
    : TElKeyMaterial(ProviderForGenericMAC(prov)->CreateKey(SB_ALGORITHM_MAC_GENERIC, 0, nullptr), nullptr) {}

TElHMACKeyMaterial::TElHMACKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
    : TElKeyMaterial(std::move(key), prov) {}

TElHMACKeyMaterial::~TElHMACKeyMaterial() { ReleaseCryptoKey(); }

void TElHMACKeyMaterial::SetKey(const ByteArray& value) {
  if (!FCryptoKey) throw EElCryptoKeyError(0, "No key");
  // Only the key object changes. A hash function already opened with this key is not restarted by
  // it; its Reset calls HashInit with the key again.
  FCryptoKey->SetValue(value);
}

// ---- Construction -------------------------------------------------------------------------------

struct TElHashFunction::Choice {
  // Decides which of the two fields below counts. The flag is tested, not the OID's length, so an
  // empty OID still goes down the OID path.
  bool byOID = false;
  int32_t algorithm = 0;
  ByteArray oid;

  static Choice ByCode(int32_t code) {
    Choice c;
    c.algorithm = code;
    return c;
  }
  static Choice ByOID(const ByteArray& oid) {
    Choice c;
    c.byOID = true;
    c.oid = oid;
    return c;
  }
};

namespace {

TElCustomCryptoProviderManager& ManagerOrDefault(TElCustomCryptoProviderManager* manager) {
  if (manager != nullptr) return *manager;
  return DefaultCryptoProviderManager();
}

// Null passes through as null, so keyed and unkeyed hashes can share the same search and HashInit
// calls.
TElCustomCryptoKey* KeyOf(TElHMACKeyMaterial* key) { return key != nullptr ? key->CryptoKey() : nullptr; }

}  // namespace

TElCustomCryptoProvider* TElHashFunction::Search(const Choice& choice, TElCustomCryptoProviderManager& manager,
                                                 TElHMACKeyMaterial* key) {
  // The key object goes into the search as well, so the manager is asked about the same key that
  // Open later hands to HashInit.
  if (choice.byOID) return manager.GetSuitableProvider(7, choice.oid, ByteArray{}, 0, KeyOf(key), nullptr);
  return manager.GetSuitableProvider(7, choice.algorithm, 0, KeyOf(key), nullptr);
}

void TElHashFunction::Open(const Choice& choice, TElRelativeDistinguishedName* parameters) {
  // The shared check for every way of choosing a provider: a null left by the caller's key or by a
  // manager is turned into an error here, before the first use. FKey must already be set at this
  // point, because ProviderKey reads it.
  if (FCryptoProvider == nullptr) {
    throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  }
  if (choice.byOID) {
    FContext = FCryptoProvider->HashInit(choice.oid, ByteArray{}, ProviderKey(), parameters);
  } else {
    FContext = FCryptoProvider->HashInit(choice.algorithm, ProviderKey(), parameters);
  }
}

TElCustomCryptoKey* TElHashFunction::ProviderKey() const { return KeyOf(FKey); }

// The given provider, else a search of the default manager; no manager is kept.
void TElHashFunction::OpenSearched(const Choice& choice, TElRelativeDistinguishedName* parameters,
                                   TElCustomCryptoProvider* cryptoProvider) {
  // No key takes part on this path: the search gets null, and FKey is left unset for Open.
  FCryptoProvider = cryptoProvider != nullptr ? cryptoProvider : Search(choice, DefaultCryptoProviderManager(), nullptr);
  Open(choice, parameters);
}

// The given provider (keeping the given manager), else a search of the manager or the default
// manager, which is then kept.
void TElHashFunction::OpenSearchedKeepingManager(const Choice& choice, TElRelativeDistinguishedName* parameters,
                                                 TElHMACKeyMaterial* key, TElCustomCryptoProviderManager* manager,
                                                 TElCustomCryptoProvider* cryptoProvider) {
  // Stored before Open, which fetches the key through ProviderKey; stored later, HashInit would be
  // called without it.
  FKey = key;
  if (cryptoProvider != nullptr) {
    FCryptoProvider = cryptoProvider;
    FCryptoProviderManager = manager;
  } else {
    FCryptoProviderManager = &ManagerOrDefault(manager);
    FCryptoProvider = Search(choice, *FCryptoProviderManager, key);
  }
  Open(choice, parameters);
}

// With a key, on the provider the constructor chose (the key material's own, the given one, or
// the default manager's default provider).
void TElHashFunction::OpenWithKey(const Choice& choice, TElHMACKeyMaterial* key, TElCustomCryptoProvider* provider) {
  // A keyed opening on this path carries no algorithm parameters, hence the null passed to Open.
  FKey = key;
  FCryptoProvider = provider;
  Open(choice, nullptr);
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElCustomCryptoProvider* cryptoProvider) {
  OpenSearched(Choice::ByCode(algorithm), nullptr, cryptoProvider);
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElCustomCryptoProvider* cryptoProvider) {
  OpenSearched(Choice::ByOID(oid), nullptr, cryptoProvider);
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElRelativeDistinguishedName* parameters,
                                 TElCustomCryptoProvider* cryptoProvider) {
  OpenSearched(Choice::ByCode(algorithm), parameters, cryptoProvider);
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElRelativeDistinguishedName* parameters,
                                 TElCustomCryptoProvider* cryptoProvider) {
  OpenSearched(Choice::ByOID(oid), parameters, cryptoProvider);
}

TElHashFunction::TElHashFunction(TElCustomCryptoProvider* cryptoProvider)
    : TElHashFunction(static_cast<TElCustomCryptoProviderManager*>(nullptr), cryptoProvider) {}

// Chooses a provider but opens no context, as there is no algorithm yet. In this state Algorithm
// gives 0 and Reset does nothing. Clone builds on this constructor and supplies the context
// itself.
TElHashFunction::TElHashFunction(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider) {
  FCryptoProvider =
      cryptoProvider != nullptr ? cryptoProvider : ManagerOrDefault(manager).GetDefaultCryptoProvider();
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key) {
  // Only the key material's own provider is considered and no manager is searched. A null key, or
  // one without a provider, therefore ends in Open's invalid context error.
  OpenWithKey(Choice::ByCode(algorithm), key, key != nullptr ? key->CryptoProvider() : nullptr);
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key) {
  OpenWithKey(Choice::ByOID(oid), key, key != nullptr ? key->CryptoProvider() : nullptr);
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key,
                                 TElCustomCryptoProvider* cryptoProvider) {
  // Without a given provider this takes the default manager's default provider and does not search
  // for one by algorithm; the constructors that also take a manager do search.
  OpenWithKey(Choice::ByCode(algorithm), key,
              cryptoProvider != nullptr ? cryptoProvider : DefaultCryptoProviderManager().GetDefaultCryptoProvider());
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key,
                                 TElCustomCryptoProvider* cryptoProvider) {
  OpenWithKey(Choice::ByOID(oid), key,
              cryptoProvider != nullptr ? cryptoProvider : DefaultCryptoProviderManager().GetDefaultCryptoProvider());
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElRelativeDistinguishedName* parameters,
                                 TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider) {
  OpenSearchedKeepingManager(Choice::ByCode(algorithm), parameters, nullptr, manager, cryptoProvider);
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElRelativeDistinguishedName* parameters,
                                 TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider) {
  OpenSearchedKeepingManager(Choice::ByOID(oid), parameters, nullptr, manager, cryptoProvider);
}

TElHashFunction::TElHashFunction(int32_t algorithm, TElHMACKeyMaterial* key, TElCustomCryptoProviderManager* manager,
                                 TElCustomCryptoProvider* cryptoProvider) {
  // Here the search, when no provider is given, goes by algorithm and key together, and the
  // manager used for it is remembered.
  OpenSearchedKeepingManager(Choice::ByCode(algorithm), nullptr, key, manager, cryptoProvider);
}

TElHashFunction::TElHashFunction(const ByteArray& oid, TElHMACKeyMaterial* key,
                                 TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* cryptoProvider) {
  OpenSearchedKeepingManager(Choice::ByOID(oid), nullptr, key, manager, cryptoProvider);
}

TElHashFunction::~TElHashFunction() {
  try {
    ReleaseContext();
  } catch (...) {
    // A destructor must not throw; the context belongs to its provider, which refused it.
  }
}

void TElHashFunction::ReleaseContext() {
  if (!FContext) return;
  // The context is returned to the provider it names itself, not to whatever FCryptoProvider
  // holds. Without a context there is nothing to return, so an object that was never opened can be
  // destroyed or released freely.
  TElCustomCryptoProvider* owner = FContext->CryptoProvider();
  owner->ReleaseCryptoContext(FContext);
}

// ---- Operations ---------------------------------------------------------------------------------

void TElHashFunction::CheckOpen() const {
  // Tested first, so that a finished object reports that it needs a reset, with an error class
  // different from that of a missing provider.
  if (FFinished) {
    throw EElHashFunctionError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT,
                               "The digest has been finished; reset the hash function first");
  }
  if (FCryptoProvider == nullptr) {
    throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context");
  }
}

void TElHashFunction::Update(const void* buffer, int32_t size) {
  CheckOpen();
  FCryptoProvider->HashUpdate(FContext.get(), buffer, size, nullptr);
}

void TElHashFunction::Update(const ByteArray& buffer, int32_t startIndex, int32_t count) {
  const int64_t length = static_cast<int64_t>(buffer.size());
  // The sum is made in 64 bits because two large int32_t values could overflow. A range may end
  // exactly at the end of the array: with 10 bytes, start 4 and count 6 pass, count 7 does not,
  // and start 10 with count 0 is an empty update.
  if (startIndex < 0 || count < 0 || static_cast<int64_t>(startIndex) + count > length) {
    throw EElHashFunctionError(0, SIndexOutOfBounds);
  }
  Update(buffer.data() + startIndex, count);
}

void TElHashFunction::Update(const ByteArray& buffer) { Update(buffer.data(), static_cast<int32_t>(buffer.size())); }

void TElHashFunction::UpdateStream(std::istream& stream, int64_t count) {
  CheckOpen();
  // A stream that cannot seek (a pipe) has no size to ask: it is read to its end, or for count
  // bytes, instead of being taken for empty.
  int64_t remaining = INT64_MAX;
  // A position of -1 means the stream cannot tell where it is, and the limit then stays at
  // INT64_MAX. Otherwise only the part from here to the end counts: at position 100 of a 1000-byte
  // stream, 900 bytes remain.
  const std::istream::pos_type position = stream.tellg();
  if (position >= 0) {
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    // A failed seek or query leaves the fail bit set, and seekg does nothing on a failed stream.
    // Clearing it first lets the position be restored; otherwise reading could start in the wrong
    // place.
    stream.clear();
    stream.seekg(position);
    if (end >= 0) remaining = static_cast<int64_t>(end) - static_cast<int64_t>(position);
  }
  // A read on a stream in an error state delivers nothing, so any state left by the probing is
  // removed before the loop.
  stream.clear();
  // Count can only lower the limit. With 900 bytes remaining, 200 gives 200, 5000 gives 900 and 0
  // leaves all 900; a negative count makes the loop below feed nothing.
  if (count != 0 && count < remaining) remaining = count;
  std::vector<char> chunk(static_cast<size_t>(kReadChunk));
  while (remaining > 0) {
    // The cap also makes the later cast to int32_t exact. A remainder of 40000 bytes is read as
    // 32768 and then 7232.
    const std::streamsize want = static_cast<std::streamsize>(remaining < kReadChunk ? remaining : kReadChunk);
    stream.read(chunk.data(), want);
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    FCryptoProvider->HashUpdate(FContext.get(), chunk.data(), static_cast<int32_t>(got), nullptr);
    remaining -= got;
    // Tested after the update, so the bytes of a short last read are hashed before the loop ends.
    if (!stream) break;
  }
  // A short read leaves eof/fail set; clear them so the caller can still ask the position.
  stream.clear();
}

ByteArray TElHashFunction::Finish() {
  CheckOpen();
  ByteArray digest = FCryptoProvider->HashFinal(FContext.get(), nullptr);
  // Set only once HashFinal has returned, so an exception from it leaves the object open. The
  // context is kept, because Reset takes the algorithm from it.
  FFinished = true;
  return digest;
}

void TElHashFunction::Reset() {
  if (!FContext) return;
  // Read before the release, since the context is the only place the algorithm is taken from. The
  // new context is thus opened by code even if the object was constructed with an OID, and with
  // whatever key FKey points to now.
  const int32_t algorithm = FContext->GetAlgorithm();
  ReleaseContext();
  FFinished = false;
  FContext = FCryptoProvider->HashInit(algorithm, ProviderKey(), nullptr);
}

std::unique_ptr<TElHashFunction> TElHashFunction::Clone() {
  // This constructor makes no HashInit call, so no context is opened just to be replaced by the
  // cloned one.
  auto copy = std::make_unique<TElHashFunction>(static_cast<TElCustomCryptoProviderManager*>(nullptr),
                                                FCryptoProvider);
  // Needed although the provider was passed above: the constructor replaces a null provider with
  // the default one, and the copy is to hold exactly what this object holds.
  copy->FCryptoProvider = FCryptoProvider;
  // Both objects now point to the same key material, which must outlive the two of them. A copy of
  // a finished object is finished too and needs its own Reset.
  copy->FKey = FKey;
  copy->FFinished = FFinished;
  if (FContext) copy->FContext = FContext->Clone(nullptr);
  return copy;
}

int32_t TElHashFunction::Algorithm() const { return FContext ? FContext->GetAlgorithm() : 0; }

void TElHashFunction::SetKey(TElHMACKeyMaterial* value) {
  FKey = value;
  // Restarting is what puts the new key to use, and it discards the data fed so far. Without a
  // context only the pointer is stored.
  Reset();
}

// ---- Class operations ---------------------------------------------------------------------------

bool TElHashFunction::IsAlgorithmSupported(int32_t algorithm, TElCustomCryptoProvider*) {
  return DefaultCryptoProviderManager().IsAlgorithmSupported(algorithm, 0);
}

bool TElHashFunction::IsAlgorithmSupported(const ByteArray& oid, TElCustomCryptoProvider*) {
  return DefaultCryptoProviderManager().IsAlgorithmSupported(oid, ByteArray{}, 0);
}

bool TElHashFunction::IsAlgorithmSupported(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider*) {
  return ManagerOrDefault(manager).IsAlgorithmSupported(algorithm, 0);
}

bool TElHashFunction::IsAlgorithmSupported(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider*) {
  return ManagerOrDefault(manager).IsAlgorithmSupported(oid, ByteArray{}, 0);
}

int32_t TElHashFunction::GetDigestSizeBits(int32_t algorithm, TElCustomCryptoProvider* cryptoProvider) {
  return GetDigestSizeBits(algorithm, nullptr, cryptoProvider);
}

int32_t TElHashFunction::GetDigestSizeBits(const ByteArray& oid, TElCustomCryptoProvider* cryptoProvider) {
  return GetDigestSizeBits(oid, nullptr, cryptoProvider);
}

int32_t TElHashFunction::GetDigestSizeBits(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider* cryptoProvider) {
  TElCustomCryptoProvider* prov =
      cryptoProvider != nullptr ? cryptoProvider
                                : ManagerOrDefault(manager).GetSuitableProvider(7, algorithm, 0, nullptr, nullptr);
  // The provider reports the size as a property buffer, which is converted to a number here; no
  // hash context is opened for the query.
  return GetIntegerPropFromBuffer(prov->GetAlgorithmProperty(algorithm, 0, SB_ALGPROP_DIGEST_SIZE), 0);
}

int32_t TElHashFunction::GetDigestSizeBits(const ByteArray& oid, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider* cryptoProvider) {
  TElCustomCryptoProvider* prov =
      cryptoProvider != nullptr
          ? cryptoProvider
          : ManagerOrDefault(manager).GetSuitableProvider(7, oid, ByteArray{}, 0, nullptr, nullptr);
  return GetIntegerPropFromBuffer(prov->GetAlgorithmProperty(oid, ByteArray{}, 0, SB_ALGPROP_DIGEST_SIZE), 0);
}

ByteArray TElHashFunction::Hash(int32_t algorithm, const void* buffer, int32_t size) {
  // The cast is required: a bare null would fit both the provider and the key material constructor
  // and be ambiguous. The one chosen searches the default manager for the algorithm.
  TElHashFunction hash(algorithm, static_cast<TElCustomCryptoProvider*>(nullptr));
  hash.Update(buffer, size);
  return hash.Finish();
}

ByteArray TElHashFunction::Hash(int32_t algorithm, TElHMACKeyMaterial* key, const void* buffer, int32_t size) {
  // Runs on the key material's own provider, so a null key raises an error here and does not yield
  // an unkeyed digest.
  TElHashFunction hash(algorithm, key);
  hash.Update(buffer, size);
  return hash.Finish();
}

}  // namespace selvaro
