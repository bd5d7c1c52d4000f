/*
 * Keeps a public or private key inside a provider's key object and moves it between that object
 * and files, streams, XML or algorithm identifiers. The base class holds the key, its provider and
 * the busy flag; it refuses key access while a background operation runs and reduces the stream
 * calls to buffer calls that a key type overrides. The RSA class does the format work: it unwraps
 * PEM and PKCS#8, passes the bytes to the key's import calls, and reverses the steps for saving.
 * Hash, mask, salt and label live as properties on the key object, while key format, store format,
 * PEM choice and passphrase live in the material. Loaders reset those format choices before they
 * read new data, so a caller's choices have to be made after loading.
 */
#include "security/crypto/SBPublicKeyCrypto.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/crypto/internal/RSADer.h"
#include "security/crypto/internal/RSAXmlKey.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/internal/ProviderErrors.h"
#include "security/crypto/internal/PublicKeyWorkingThread.h"

namespace selvaro {

using providererrors::SpanOf;

namespace {

// Marked noreturn so that the unsupported operations below can have a non-void result type and
// still consist of this call alone.
[[noreturn]] void Fail(const char* message) { throw EElPublicKeyCryptoError(message); }

// The two-call convention of the savers: size 0 asks, a short buffer is an error.
void HandOut(ByteSpan data, void* buffer, int32_t& size) {
  // With 300 bytes of data, a size of 0 comes back as 300 and the buffer is not touched, 200
  // raises the error, and 512 copies 300 bytes and comes back as 300. On success size is therefore
  // the number of bytes written, not the capacity.
  const auto needed = static_cast<int32_t>(data.size());
  if (size == 0) {
    size = needed;
    return;
  }
  if (size < needed || buffer == nullptr) Fail("Output buffer is too small");
  if (needed > 0) std::memcpy(buffer, data.data(), data.size());
  size = needed;
}

void Wipe(ByteArray& data) { std::fill(data.begin(), data.end(), 0); }

// An explicit provider wins over the manager's default, and the global manager is asked only when
// neither argument was given.
TElCustomCryptoProvider* ChooseProvider(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov) {
  if (prov != nullptr) return prov;
  if (manager != nullptr) return manager->GetDefaultCryptoProvider();
  return DefaultCryptoProviderManager().GetDefaultCryptoProvider();
}

// PEM text to DER; errors as the loaders report them.
ByteArray UnPEM(ByteSpan data, std::string& label) {
  ByteArray der;
  // The label goes back to the caller because the public-key loader treats a PKCS#1 block
  // differently from a SubjectPublicKeyInfo one.
  const int32_t result = PEMDecode(data, label, der);
  if (result == PEM_DECODE_RESULT_INVALID_PASSPHRASE) Fail("Invalid passphrase");
  if (result != PEM_DECODE_RESULT_OK) Fail("Invalid PEM data");
  return der;
}

// The algorithm parameters a material keeps as key properties. A provider key forgets them when
// it imports a public key, but a certificate sets them before the key (RSA-PSS keys carry them in
// their identifier), so a public-key load carries them across.
class KeptKeyParameters {
 public:
  // Takes the snapshot at construction, so the object has to be created before the import call. A
  // property the key lacks is recorded as an empty value.
  explicit KeptKeyParameters(TElCustomCryptoKey& key) {
    for (const ByteArray* id : Ids()) FValues.push_back(key.GetKeyProp(*id, {}));
  }
  // Values are paired with identifiers by position, so this loop and the constructor must walk
  // Ids() in the same order. A non-empty kept value overrides whatever the import left behind. An
  // empty one is skipped, so a parameter that the import itself supplied stays in place.
  void RestoreTo(TElCustomCryptoKey& key) const {
    size_t i = 0;
    for (const ByteArray* id : Ids()) {
      const ByteArray& kept = FValues[i++];
      if (!kept.empty() && key.GetKeyProp(*id, {}) != kept) key.SetKeyProp(*id, kept);
    }
  }

 private:
  static const std::array<const ByteArray*, 5>& Ids() {
    static const std::array<const ByteArray*, 5> ids = {&SB_KEYPROP_HASH_ALGORITHM, &SB_KEYPROP_MGF_ALGORITHM,
                                                        &SB_KEYPROP_SALT_SIZE, &SB_KEYPROP_TRAILER_FIELD,
                                                        &SB_KEYPROP_STRLABEL};
    return ids;
  }
  std::vector<ByteArray> FValues;
};

// Reads exactly eight bytes, most significant first: 00 00 00 00 00 00 01 02 gives 0x0102, or 258.
// Any other length gives 0, so a missing handle and a stored zero look the same to the caller.
uint64_t Uint64FromBuffer(const ByteArray& value) {
  if (value.size() != 8) return 0;
  uint64_t v = 0;
  for (uint8_t b : value) v = (v << 8) | b;
  return v;
}

}  // namespace

// ---- TElPublicKeyMaterial ---------------------------------------------------------------------------

TElPublicKeyMaterial::TElPublicKeyMaterial(TElCustomCryptoProvider* prov) : TElKeyMaterial() {
  FProvider = ChooseProvider(nullptr, prov);
}

TElPublicKeyMaterial::TElPublicKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : TElKeyMaterial() {
  FProvider = ChooseProvider(manager, prov);
  FProviderManager = manager;
}

// The worker uses the key object, so it has to be stopped before the key is released.
TElPublicKeyMaterial::~TElPublicKeyMaterial() {
  StopWorkingThread();
  ReleaseCryptoKey();
}

// This and the other queries built on IdleKey treat a null result as a plain "no" or 0, so asking
// about a material without an available key does not throw.
bool TElPublicKeyMaterial::GetExportable() {
  TElCustomCryptoKey* key = IdleKey();
  return key != nullptr && key->GetIsExportable();
}

// While a background operation runs the algorithm reads as unknown, so a caller must not take that
// value as a lasting property of the material.
int32_t TElPublicKeyMaterial::GetAlgorithm() { return FBusy ? SB_ALGORITHM_UNKNOWN : TElKeyMaterial::GetAlgorithm(); }

// A call on a busy material returns without generating and without an error, unlike the loaders,
// which throw in that state.
void TElPublicKeyMaterial::Generate(int32_t bits) {
  if (!FBusy) InternalGenerate(bits);
}

void TElPublicKeyMaterial::InternalGenerate(int32_t) { Fail("Unsupported operation"); }

// A material that holds a secret key is saved in its secret form even when it also has the public
// half. Everything else goes to SavePublic, which has to deal with a material that has no key.
void TElPublicKeyMaterial::Save(std::ostream& stream) {
  if (GetIsSecretKey()) {
    SaveSecret(stream);
  } else {
    SavePublic(stream);
  }
}

void TElPublicKeyMaterial::Load(std::istream& stream, int32_t count) {
  CheckKeyAccess();
  // The position is remembered because the first attempt consumes the data, so the stream has to
  // be seekable for the public attempt to work.
  const std::streampos pos = stream.tellg();
  try {
    LoadSecret(stream, count);
  } catch (const ERadadeRadizavoError&) {
    // Reading up to the end can leave the stream in a failed state in which a seek has no effect,
    // so the state is cleared before the position is restored. Only the exception type caught here
    // leads to the second attempt; others reach the caller.
    stream.clear();
    stream.seekg(pos);
    LoadPublic(stream, count);
  }
}

bool TElPublicKeyMaterial::Equals(TElKeyMaterial*, bool) { Fail("Unsupported operation"); }
std::unique_ptr<TElKeyMaterial> TElPublicKeyMaterial::Clone() { Fail("Unsupported operation"); }

void TElPublicKeyMaterial::AssignCryptoKey(TElCustomCryptoKey* key) {
  CheckKeyAccess();
  if (key == nullptr) return;
  TElCustomCryptoProvider* owner = key->CryptoProvider();
  // The copy is made by the provider that owns the key, and before the old key is released. If
  // cloning throws, the material still has its previous key, and passing in the material's own key
  // works too. Afterwards the material belongs to that provider.
  std::unique_ptr<TElCustomCryptoKey> copy = owner->CloneKey(key);
  ReleaseCryptoKey();
  FCryptoKey = std::move(copy);
  FProvider = owner;
}

void TElPublicKeyMaterial::Persistentiate() {
  CheckKeyAccess();
  TElKeyMaterial::Persistentiate();
}

void TElPublicKeyMaterial::Invalidate() {
  CheckKeyAccess();
  TElKeyMaterial::Invalidate();
}

// The buffer forms are the ones a key type overrides. The stream overloads further down end in
// them, so an override of the buffer form decides what the stream form does as well.
void TElPublicKeyMaterial::LoadPublic(const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::LoadSecret(const void*, int32_t) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::SavePublic(void*, int32_t&) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::SaveSecret(void*, int32_t&) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::LoadParameters(TElAlgorithmIdentifier*) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::SaveParameters(TElAlgorithmIdentifier*) { Fail("Unsupported operation"); }
void TElPublicKeyMaterial::LoadFromXML(const UString&) { Fail("Unsupported operation"); }
UString TElPublicKeyMaterial::SaveToXML(bool) { Fail("Unsupported operation"); }
bool TElPublicKeyMaterial::Matches(TElKeyMaterial*) { Fail("Unsupported operation"); }

void TElPublicKeyMaterial::SavePublic(std::ostream& stream) {
  const ByteArray data = QuerySized([&](uint8_t* buffer, int32_t& size) { SavePublic(buffer, size); });
  stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void TElPublicKeyMaterial::SaveSecret(std::ostream& stream) {
  ByteArray data = QuerySized([&](uint8_t* buffer, int32_t& size) { SaveSecret(buffer, size); });
  stream.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  Wipe(data);
}

void TElPublicKeyMaterial::LoadPublic(std::istream& stream, int32_t count) {
  CheckKeyAccess();
  ByteArray data = ReadStreamBytes(stream, count);
  LoadPublic(data.data(), static_cast<int32_t>(data.size()));
}

void TElPublicKeyMaterial::LoadSecret(std::istream& stream, int32_t count) {
  CheckKeyAccess();
  ByteArray data = ReadStreamBytes(stream, count);
  // The bytes read may be an unencrypted private key, so the buffer is zeroed on both ways out:
  // before the exception is passed on, and after a successful load.
  try {
    LoadSecret(data.data(), static_cast<int32_t>(data.size()));
  } catch (...) {
    Wipe(data);
    throw;
  }
  Wipe(data);
}

void TElPublicKeyMaterial::Clear() {
  CheckKeyAccess();
  ClearPublic();
  ClearSecret();
}

void TElPublicKeyMaterial::PrepareForEncryption(bool multiUse) {
  if (FBusy) Fail("Async operation pending");
  RequireKey().PrepareForEncryption(multiUse);
}

void TElPublicKeyMaterial::PrepareForSigning(bool multiUse) {
  if (FBusy) Fail("Async operation pending");
  RequireKey().PrepareForSigning(multiUse);
}

bool TElPublicKeyMaterial::GetIsPublicKey() {
  TElCustomCryptoKey* key = IdleKey();
  return key != nullptr && key->GetIsPublic();
}

bool TElPublicKeyMaterial::GetIsSecretKey() {
  TElCustomCryptoKey* key = IdleKey();
  return key != nullptr && key->GetIsSecret();
}

bool TElPublicKeyMaterial::IdleKeyValid() const {
  TElCustomCryptoKey* key = IdleKey();
  return key != nullptr && key->GetIsValid();
}

int32_t TElPublicKeyMaterial::IdleKeyBits() const {
  TElCustomCryptoKey* key = IdleKey();
  return key != nullptr ? key->GetBits() : 0;
}

// The guard for work that reads or changes the key. It throws instead of waiting, so the caller
// has to let the background operation finish first.
void TElPublicKeyMaterial::CheckKeyAccess() {
  if (FBusy) Fail("Async operation pending");
}

// A busy material is reported before a missing key. The returned reference is valid only until the
// key object is replaced, as Assign and AssignCryptoKey do.
TElCustomCryptoKey& TElPublicKeyMaterial::RequireKey() {
  CheckKeyAccess();
  if (!FCryptoKey) Fail("Key not found");
  return *FCryptoKey;
}

uint64_t TElPublicKeyMaterial::GetHandleProp(const ByteArray& propID) {
  return Uint64FromBuffer(RequireKey().GetKeyProp(propID, {}));
}

void TElPublicKeyMaterial::SetHandleProp(const ByteArray& propID, uint64_t value) {
  // The cast keeps all 64 bits: a handle with the top bit set becomes a negative number, with the
  // same bit pattern.
  RequireKey().SetKeyProp(propID, GetBufferFromInt64(static_cast<int64_t>(value)));
}

void* TElPublicKeyMaterial::GetCertHandle() {
  return GetPointerFromBuffer(RequireKey().GetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, {}));
}
void TElPublicKeyMaterial::SetCertHandle(void* value) {
  RequireKey().SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(value));
}
UString TElPublicKeyMaterial::GetKeyExchangePIN() {
  const ByteArray v = RequireKey().GetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, {});
  return UTF8ToStr(v);
}
void TElPublicKeyMaterial::SetKeyExchangePIN(const UString& value) {
  RequireKey().SetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, StrToUTF8(value));
}
UString TElPublicKeyMaterial::GetSignaturePIN() {
  const ByteArray v = RequireKey().GetKeyProp(SB_KEYPROP_WIN32_SIGNATUREPIN, {});
  return UTF8ToStr(v);
}
void TElPublicKeyMaterial::SetSignaturePIN(const UString& value) {
  RequireKey().SetKeyProp(SB_KEYPROP_WIN32_SIGNATUREPIN, StrToUTF8(value));
}
uint64_t TElPublicKeyMaterial::GetKeyHandle() { return GetHandleProp(SB_KEYPROP_PKCS11_KEY_HANDLE); }
void TElPublicKeyMaterial::SetKeyHandle(uint64_t value) { SetHandleProp(SB_KEYPROP_PKCS11_KEY_HANDLE, value); }
uint64_t TElPublicKeyMaterial::GetPublicKeyHandle() { return GetHandleProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE); }
void TElPublicKeyMaterial::SetPublicKeyHandle(uint64_t value) { SetHandleProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, value); }
uint64_t TElPublicKeyMaterial::GetSessionHandle() { return GetHandleProp(SB_KEYPROP_PKCS11_SESSION_HANDLE); }
void TElPublicKeyMaterial::SetSessionHandle(uint64_t value) { SetHandleProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, value); }
uint64_t TElPublicKeyMaterial::GetCNGKeyHandle() { return GetHandleProp(SB_KEYPROP_WIN32_CNG_KEY_HANDLE); }
void TElPublicKeyMaterial::SetCNGKeyHandle(uint64_t value) { SetHandleProp(SB_KEYPROP_WIN32_CNG_KEY_HANDLE, value); }
uint64_t TElPublicKeyMaterial::GetCNGProvHandle() { return GetHandleProp(SB_KEYPROP_WIN32_CNG_PROV_HANDLE); }
void TElPublicKeyMaterial::SetCNGProvHandle(uint64_t value) { SetHandleProp(SB_KEYPROP_WIN32_CNG_PROV_HANDLE, value); }

int32_t TElPublicKeyMaterial::GetMaxPublicKeySize(TElCustomCryptoProvider* prov) {
  return ChooseProvider(nullptr, prov)->Options().MaxPublicKeySize();
}

// Skips leading tabs, line breaks and spaces, then looks for five dashes. At least one more byte
// must follow them, so "-----" alone is not PEM while "-----B" is. Only the opening is tested; a
// damaged block still counts as PEM here and is rejected later by UnPEM.
bool TElPublicKeyMaterial::IsPEM(const void* buffer, int32_t size) {
  const ByteSpan data = SpanOf(buffer, size);
  size_t i = 0;
  while (i < data.size() && (data[i] == 0x09 || data[i] == 0x0A || data[i] == 0x0D || data[i] == 0x20)) ++i;
  if (data.size() - i <= 5) return false;
  return std::memcmp(data.data() + i, "-----", 5) == 0;
}

// ---- TElRSAKeyMaterial ---------------------------------------------------------------------------------

TElRSAKeyMaterial::TElRSAKeyMaterial(TElCustomCryptoProvider* prov) : TElPublicKeyMaterial(prov) {
  Reset();
  MakeKey();
}

TElRSAKeyMaterial::TElRSAKeyMaterial(TElCustomCryptoProviderManager* manager, TElCustomCryptoProvider* prov)
    : TElPublicKeyMaterial(manager, prov) {
  Reset();
  MakeKey();
}

// Takes ownership of an existing key instead of making a new one. The base is built from key's
// provider before key is moved into the member, which is why the move happens in the body. A null
// key is accepted and gives a material on which RequireKey fails with "Key not found".
TElRSAKeyMaterial::TElRSAKeyMaterial(std::unique_ptr<TElCustomCryptoKey> key, TElCustomCryptoProvider* prov)
    : TElPublicKeyMaterial(key && !prov ? key->CryptoProvider() : prov) {
  Reset();
  FCryptoKey = std::move(key);
  if (FProvider == nullptr && FCryptoKey) FProvider = FCryptoKey->CryptoProvider();
}

// A running worker may still be inside the RSA generation code, so it is stopped while the RSA
// part of the object exists, not just in the base destructor, which runs later.
TElRSAKeyMaterial::~TElRSAKeyMaterial() { StopWorkingThread(); }

void TElRSAKeyMaterial::MakeKey() {
  RegisterBuiltInRSA();
  FCryptoKey = FProvider->CreateKey(SB_ALGORITHM_PK_RSA, 0, nullptr);
}

// Returns only the format choices to PKCS#1, raw and no PEM. The passphrase and the properties on
// the key object are left alone.
void TElRSAKeyMaterial::Reset() {
  FPEMEncode = false;
  FKeyFormat = TSBRSAKeyFormat::rsaPKCS1;
  FStoreFormat = TSBKeyStoreFormat::ksfRaw;
}

void TElRSAKeyMaterial::Assign(TElKeyMaterial* source) {
  auto* other = dynamic_cast<TElRSAKeyMaterial*>(source);
  if (other == nullptr) Fail("Invalid key material type");
  CheckKeyAccess();
  other->CheckKeyAccess();
  if (other == this) return;
  FPassphrase = other->FPassphrase;
  FPEMEncode = other->FPEMEncode;
  FKeyFormat = other->FKeyFormat;
  FStoreFormat = other->FStoreFormat;
  std::unique_ptr<TElCustomCryptoKey> copy;
  // The provider that made the source key does the cloning. This comes before the old key is
  // released, so a clone that throws does not cost the material its key. A source without a key
  // leaves this material without one.
  if (other->FCryptoKey) copy = other->FCryptoKey->CryptoProvider()->CloneKey(other->FCryptoKey.get());
  // The old key goes back to the provider that made it, which may not be this material's.
  ReleaseCryptoKey();
  FCryptoKey = std::move(copy);
  FProvider = other->FProvider;
  FProviderManager = other->FProviderManager;
}

std::unique_ptr<TElKeyMaterial> TElRSAKeyMaterial::Clone() {
  // The constructor creates an empty RSA key on the same provider, and Assign then replaces it
  // with the clone.
  auto copy = std::make_unique<TElRSAKeyMaterial>(FProvider);
  copy->Assign(this);
  return copy;
}

bool TElRSAKeyMaterial::Equals(TElKeyMaterial* source, bool publicOnly) {
  auto* other = dynamic_cast<TElRSAKeyMaterial*>(source);
  if (other == nullptr) return false;
  CheckKeyAccess();
  other->CheckKeyAccess();
  if (!FCryptoKey || !other->FCryptoKey) return false;
  // Both sides must agree on having a public part. The provider's full comparison is used only
  // when both have a secret part and publicOnly is false. With a secret part on just one side, the
  // public values decide even if publicOnly is false.
  if (FCryptoKey->GetIsPublic() != other->FCryptoKey->GetIsPublic()) return false;
  if (FCryptoKey->GetIsSecret() && other->FCryptoKey->GetIsSecret() && !publicOnly) {
    return FCryptoKey->Equals(other->FCryptoKey.get(), false, nullptr);
  }
  // The same modulus and exponent are not enough: a key marked PKCS#1 differs from one marked PSS
  // with identical numbers, and so do two keys with different mask algorithms.
  return GetMGFAlgorithm() == other->GetMGFAlgorithm() && FKeyFormat == other->FKeyFormat &&
         PublicModulus() == other->PublicModulus() && PublicExponent() == other->PublicExponent();
}

bool TElRSAKeyMaterial::Matches(TElKeyMaterial* source) {
  auto* other = dynamic_cast<TElRSAKeyMaterial*>(source);
  if (other == nullptr) return false;
  CheckKeyAccess();
  other->CheckKeyAccess();
  if (!FCryptoKey || !other->FCryptoKey) return false;
  // The key format and mask algorithm are not compared at this level, unlike in Equals; the
  // provider key alone decides.
  return FCryptoKey->Matches(other->FCryptoKey.get(), nullptr);
}

void TElRSAKeyMaterial::InternalGenerate(int32_t bits) {
  // The worker owns the key while it generates, so the key is taken as it is, not through
  // RequireKey (which refuses a busy material).
  if (!FCryptoKey) Fail("Key not found");
  // There is no worker when Generate runs on the caller's own thread. The key then gets an empty
  // progress function and a null pointer in its place.
  TElPublicKeyMaterialWorkingThread* worker = FWorkingThread.get();
  FCryptoKey->Generate(bits, nullptr, worker != nullptr ? worker->ProgressHandler() : TSBProgressFunc(), worker);
}

void TElRSAKeyMaterial::LoadPublic(const void* buffer, int32_t size) {
  CheckKeyAccess();
  Reset();
  ByteSpan data = SpanOf(buffer, size);
  // Declared outside the PEM branch because data may later point into it and has to stay valid
  // until the import.
  ByteArray der;
  if (IsPEM(buffer, size)) {
    std::string label;
    der = UnPEM(data, label);
    // PKCS#1 "RSA PUBLIC KEY" holds the bare SEQUENCE; give the key the form it expects.
    if (label == "RSA PUBLIC KEY" && !GetRawPublicKey()) {
      // The bare SEQUENCE is split into modulus and exponent and sent through the other overload,
      // which wraps it as SubjectPublicKeyInfo. That overload does its own reset and parameter
      // keeping, hence the early return. With RawPublicKey set, the key takes the bare form
      // directly and this step is skipped.
      ByteArray m, e;
      if (!DecodePublicKeyValues(der, true, m, e)) Fail("Invalid public key");
      LoadPublic(m.data(), static_cast<int32_t>(m.size()), e.data(), static_cast<int32_t>(e.size()));
      return;
    }
    data = der;
  }
  TElCustomCryptoKey& key = RequireKey();
  const KeptKeyParameters kept(key);
  key.ImportPublic(data.data(), static_cast<int32_t>(data.size()), nullptr);
  kept.RestoreTo(key);
}

void TElRSAKeyMaterial::LoadPublic(const void* modulus, int32_t modulusSize, const void* exponent,
                                   int32_t exponentSize) {
  CheckKeyAccess();
  const ByteArray oid = SB_OID_RSAENCRYPTION;
  ByteArray spki;
  if (!QuerySized(
          [&](uint8_t* buffer, int32_t& size) {
            return EncodePublicKey(modulus, modulusSize, exponent, exponentSize, oid, buffer, size, false);
          },
          spki)) {
    Fail("Invalid public key");
  }
  // The SubjectPublicKeyInfo form whatever RawPublicKey says.
  const bool raw = GetRawPublicKey();
  // RawPublicKey would make the key expect a bare SEQUENCE, so it is switched off for this one
  // import and switched on again on both the failing and the normal path. A caller who had set it
  // finds it unchanged.
  if (raw) SetRawPublicKey(false);
  TElCustomCryptoKey& key = RequireKey();
  const KeptKeyParameters kept(key);
  try {
    Reset();
    key.ImportPublic(spki.data(), static_cast<int32_t>(spki.size()), nullptr);
  } catch (...) {
    if (raw) SetRawPublicKey(true);
    throw;
  }
  if (raw) SetRawPublicKey(true);
  kept.RestoreTo(key);
}

void TElRSAKeyMaterial::LoadSecret(const void* buffer, int32_t size) {
  CheckKeyAccess();
  Reset();
  ByteArray der;
  if (IsPEM(buffer, size)) {
    std::string label;
    der = UnPEM(SpanOf(buffer, size), label);
  } else {
    const ByteSpan data = SpanOf(buffer, size);
    der.assign(data.begin(), data.end());
  }
  ByteArray algOID, algParams, inner;
  // Data that is not PKCS#8 goes to the key whole, as a bare RSA private key, and keeps the PKCS#1
  // and raw settings from Reset. The PEM label plays no part in this choice; the content decides.
  if (!DecodePKCS8PrivateKey(der, algOID, algParams, inner)) {
    RequireKey().ImportSecret(der.data(), static_cast<int32_t>(der.size()), nullptr);
    Wipe(der);
    return;
  }
  Wipe(der);
  const int32_t alg = GetPKAlgorithmByOID(algOID);
  // In this method 0 stands for the plain form, 11 leads to the PSS branch and 12 to the OAEP
  // branch. The other codes are refused before the key is touched.
  if (alg != 0 && alg != 11 && alg != 12) {
    Wipe(inner);
    throw EElPublicKeyCryptoError("Unsupported algorithm: " + ToUTF8(OIDToStr(algOID)));
  }
  // Parameters first: a malformed set must not leave a key behind that looks like the default.
  int32_t hash = SB_ALGORITHM_DGST_SHA1, salt = 20, mgf = 0x201, mgfHash = SB_ALGORITHM_DGST_SHA1, trailer = 1;
  ByteArray label;
  // Empty parameters are valid and leave the defaults above in force, so code 11 without
  // parameters means SHA-1 with a salt of 20. The last test runs for the plain form too, and
  // refuses a pair of hash and mask hash that has no mask code.
  if ((alg == 11 && !algParams.empty() && !ReadPSSParams(algParams, hash, salt, mgf, mgfHash, trailer)) ||
      (alg == 12 && !algParams.empty() && !ReadOAEPParams(algParams, hash, mgfHash, label)) ||
      MGFAlgorithmFor(hash, mgfHash) == 0) {
    Wipe(inner);
    Fail("Invalid secret key");
  }
  try {
    RequireKey().ImportSecret(inner.data(), static_cast<int32_t>(inner.size()), nullptr);
  } catch (...) {
    Wipe(inner);
    throw;
  }
  Wipe(inner);
  // The properties are written only once the import has succeeded. Setting FKeyFormat as well
  // makes SaveSecret write the same kind of algorithm identifier again.
  if (alg == 11) {
    SetSaltSize(salt);
    SetHashAlgorithm(hash);
    SetMGFAlgorithm(MGFAlgorithmFor(hash, mgfHash));
    FKeyFormat = TSBRSAKeyFormat::rsaPSS;
  } else if (alg == 12) {
    RequireKey().SetKeyProp(SB_KEYPROP_STRLABEL, label);
    SetHashAlgorithm(hash);
    SetMGFAlgorithm(MGFAlgorithmFor(hash, mgfHash));
    FKeyFormat = TSBRSAKeyFormat::rsaOAEP;
  }
  // Remembers the wrapper, so a key that arrived as PKCS#8 is also saved as PKCS#8. The early
  // return for unwrapped data leaves the raw format instead.
  FStoreFormat = TSBKeyStoreFormat::ksfPKCS8;
}

void TElRSAKeyMaterial::SavePublic(void* buffer, int32_t& size) {
  TElCustomCryptoKey& key = RequireKey();
  // The key is exported in full even when the caller only asks for the size, because a PEM
  // result's length is known only after encoding.
  const ByteArray blob = QuerySized([&](void* b, int32_t& s) { key.ExportPublic(b, s, nullptr); });
  if (!FPEMEncode) {
    HandOut(blob, buffer, size);
    return;
  }
  // The bare SEQUENCE (RawPublicKey) carries the PKCS#1 label so that other tools read it.
  ByteArray algID;
  int32_t m = 0, e = 0;
  // Used as a probe: the output pointers are null and only the reported modulus length matters. A
  // positive length means that the blob parsed as the bare form; a length still at 0 selects the
  // "PUBLIC KEY" label.
  DecodePublicKey(blob.data(), static_cast<int32_t>(blob.size()), nullptr, m, nullptr, e, algID, true);
  const bool bare = m > 0;
  const std::string text = selvaro::PEMEncode(bare ? "RSA PUBLIC KEY" : "PUBLIC KEY", blob);
  HandOut(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), buffer, size);
}

void TElRSAKeyMaterial::SaveSecret(void* buffer, int32_t& size) {
  TElCustomCryptoKey& key = RequireKey();
  ByteArray blob = QuerySized([&](void* b, int32_t& s) { key.ExportSecret(b, s, nullptr); });
  if (blob.empty()) Fail("Invalid secret key");
  // Passphrase protection needs ciphers this build does not carry; never write a key in clear
  // when one was asked for.
  if (!FPassphrase.empty()) {
    Wipe(blob);
    Fail("Unsupported operation");
  }
  const bool pkcs8 = FStoreFormat == TSBKeyStoreFormat::ksfPKCS8;
  if (pkcs8) {
    ByteArray oid, params;
    // A key without a mask property gets 0x201, the same default that LoadSecret and
    // SaveParameters use, because looking up an empty OID would not give a usable code.
    const int32_t mgf = key.GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {}).empty() ? 0x201 : GetMGFAlgorithm();
    if (FKeyFormat == TSBRSAKeyFormat::rsaOAEP) {
      oid = SB_OID_RSAOAEP;
      const std::u16string label = GetStrLabel();
      ByteArray labelBytes;
      // GetStrLabel widens each stored byte to one character, so narrowing it here gives back the
      // same bytes: E9 becomes character 0x00E9 and then E9 again.
      for (char16_t c : label) labelBytes.push_back(static_cast<uint8_t>(c));
      params = WriteOAEPParams(GetHashAlgorithm(), labelBytes, mgf);
    } else if (FKeyFormat == TSBRSAKeyFormat::rsaPSS) {
      oid = SB_OID_RSAPSS;
      params = WritePSSParams(GetHashAlgorithm(), GetSaltSize(), mgf, 1);
    } else {
      oid = SB_OID_RSAENCRYPTION;
      // These two bytes are the DER encoding of NULL, the parameter value that goes with the plain
      // RSA OID.
      params = ByteArray{0x05, 0x00};
    }
    // An empty result means that the PSS or OAEP writer could not encode the settings. Stopping
    // here avoids a file whose identifier does not describe the key.
    if (params.empty()) {
      Wipe(blob);
      Fail("Invalid key parameters");
    }
    ByteArray wrapped = EncodePKCS8PrivateKey(oid, params, blob);
    Wipe(blob);
    blob = std::move(wrapped);
  }
  if (!FPEMEncode) {
    // The blob holds the private key even during a size query, so it is zeroed on each way out,
    // including the exception for a short buffer.
    try {
      HandOut(blob, buffer, size);
    } catch (...) {
      Wipe(blob);
      throw;
    }
    Wipe(blob);
    return;
  }
  std::string text = selvaro::PEMEncode(pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY", blob);
  Wipe(blob);
  try {
    HandOut(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), buffer, size);
  } catch (...) {
    // The PEM text is the private key in another encoding, so it gets the same treatment as the
    // binary form.
    std::fill(text.begin(), text.end(), '\0');
    throw;
  }
  std::fill(text.begin(), text.end(), '\0');
}

// Takes over the key format and its parameters but no key values. A plain RSA identifier changes
// just the format and leaves existing hash, mask and salt properties as they are.
void TElRSAKeyMaterial::LoadParameters(TElAlgorithmIdentifier* algorithmIdentifier) {
  CheckKeyAccess();
  if (dynamic_cast<TElRSAAlgorithmIdentifier*>(algorithmIdentifier) != nullptr) {
    FKeyFormat = TSBRSAKeyFormat::rsaPKCS1;
    return;
  }
  if (auto* pss = dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(algorithmIdentifier)) {
    int32_t hash = 0, salt = 0, mgf = 0, mgfHash = 0, trailer = 0;
    const ByteArray& params = pss->GetParameters();
    if (!params.empty() && !ReadPSSParams(params, hash, salt, mgf, mgfHash, trailer)) Fail("Invalid key parameters");
    // Absent parameters are passed on as an encoded NULL, so that the reader supplies the values
    // instead of the zeros they start with.
    if (params.empty()) ReadPSSParams(ByteArray{0x05, 0x00}, hash, salt, mgf, mgfHash, trailer);
    // The mask hash may differ from the signature hash; it is kept, never replaced by it.
    const int32_t mgfCode = MGFAlgorithmFor(hash, mgfHash);
    // Checked before the format or a property changes, so a refused identifier leaves the material
    // as it was. The OAEP branch below keeps the same order.
    if (mgfCode == 0) Fail("Invalid key parameters");
    FKeyFormat = TSBRSAKeyFormat::rsaPSS;
    SetHashAlgorithm(hash);
    SetMGFAlgorithm(mgfCode);
    SetSaltSize(salt);
    SetTrailerField(trailer);
    return;
  }
  if (auto* oaep = dynamic_cast<TElRSAOAEPAlgorithmIdentifier*>(algorithmIdentifier)) {
    int32_t hash = 0, mgfHash = 0;
    ByteArray label;
    const ByteArray& params = oaep->GetParameters();
    if (!params.empty() && !ReadOAEPParams(params, hash, mgfHash, label)) Fail("Invalid key parameters");
    if (params.empty()) ReadOAEPParams(ByteArray{0x05, 0x00}, hash, mgfHash, label);
    const int32_t mgfCode = MGFAlgorithmFor(hash, mgfHash);
    if (mgfCode == 0) Fail("Invalid key parameters");
    FKeyFormat = TSBRSAKeyFormat::rsaOAEP;
    SetHashAlgorithm(hash);
    SetMGFAlgorithm(mgfCode);
    RequireKey().SetKeyProp(SB_KEYPROP_STRLABEL, label);
    return;
  }
  // A null identifier ends here too, since each cast above gives null for it.
  Fail("Invalid key parameters");
}

void TElRSAKeyMaterial::SaveParameters(TElAlgorithmIdentifier* algorithmIdentifier) {
  CheckKeyAccess();
  // A plain RSA identifier has nothing to fill in, so this returns before a key is needed.
  if (dynamic_cast<TElRSAAlgorithmIdentifier*>(algorithmIdentifier) != nullptr) return;
  const bool pss = dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(algorithmIdentifier) != nullptr;
  if (!pss && dynamic_cast<TElRSAOAEPAlgorithmIdentifier*>(algorithmIdentifier) == nullptr) {
    Fail("Invalid key parameters");
  }
  // A key that never had a value (a token's) stands for the standard's default.
  TElCustomCryptoKey& key = RequireKey();
  // The getters cannot tell a missing property from a zero one, and a salt size of 0 is valid.
  // Testing the raw property keeps them apart: a missing salt is written as 20, a stored 0 as 0.
  const auto isSet = [&key](const ByteArray& id) { return !key.GetKeyProp(id, {}).empty(); };
  const int32_t hash = isSet(SB_KEYPROP_HASH_ALGORITHM) ? GetHashAlgorithm() : SB_ALGORITHM_DGST_SHA1;
  const int32_t mgf = isSet(SB_KEYPROP_MGF_ALGORITHM) ? GetMGFAlgorithm() : 0x201;
  // A hash without an OID, or a mask other than MGF1, has no encoding: an identifier written
  // without them would claim the defaults.
  if (GetOIDByHashAlgorithm(hash).empty() || MGFHashOf(hash, mgf) == SB_ALGORITHM_UNKNOWN)
    Fail("Invalid key parameters");
  ByteArray oid, params;
  if (pss) {
    oid = SB_OID_RSAPSS;
    params = WritePSSParams(hash, isSet(SB_KEYPROP_SALT_SIZE) ? GetSaltSize() : 20, mgf,
                            isSet(SB_KEYPROP_TRAILER_FIELD) ? GetTrailerField() : 1);
  } else {
    oid = SB_OID_RSAOAEP;
    const UString label = GetStrLabel();
    ByteArray labelBytes;
    for (char16_t c : label) labelBytes.push_back(static_cast<uint8_t>(c));
    params = WriteOAEPParams(hash, labelBytes, mgf);
  }
  // Builds a complete AlgorithmIdentifier and lets the object parse it: tag 30 around the OID
  // under tag 06, followed by the parameters, which are already encoded.
  algorithmIdentifier->LoadFromBuffer(rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, oid), params})));
}

void TElRSAKeyMaterial::LoadFromXML(const UString& str) {
  CheckKeyAccess();
  // The old key is cleared before the text is parsed, so a malformed string leaves the material
  // empty instead of keeping the previous key.
  Clear();
  rsaxml::KeyValue value;
  if (!rsaxml::Parse(ToUTF8(str), value)) Fail("Invalid XML string");
  TElCustomCryptoKey& key = RequireKey();
  TSBRSAPrivateKeyParts parts{value.Modulus, value.Exponent, value.D, value.P, value.Q, value.DP, value.DQ,
                              value.InverseQ};
  ByteArray blob;
  // The order of the tests matters. Any CRT value means that the parts are encoded as given;
  // otherwise any prime means that the CRT values are computed. With neither, an empty D marks a
  // public key, and a D alone is encoded without primes. Text holding only modulus and exponent
  // therefore ends in LoadPublic.
  if (!value.DP.empty() || !value.DQ.empty() || !value.InverseQ.empty()) {
    if (!EncodePrivateKey(parts, blob)) Fail("Invalid secret key");
    key.ImportSecret(blob.data(), static_cast<int32_t>(blob.size()), nullptr);
  } else if (!value.P.empty() || !value.Q.empty()) {
    // The CRT parts are computed from both primes; one prime alone is no key.
    if (!rsaxml::CompleteFromPrimes(parts) || !EncodePrivateKey(parts, blob)) Fail("Invalid secret key");
    key.ImportSecret(blob.data(), static_cast<int32_t>(blob.size()), nullptr);
  } else if (value.D.empty()) {
    LoadPublic(value.Modulus.data(), static_cast<int32_t>(value.Modulus.size()), value.Exponent.data(),
               static_cast<int32_t>(value.Exponent.size()));
  } else {
    if (!EncodePrivateKey(parts, blob)) Fail("Invalid secret key");
    key.ImportSecret(blob.data(), static_cast<int32_t>(blob.size()), nullptr);
  }
  Wipe(blob);
}

UString TElRSAKeyMaterial::SaveToXML(bool includePrivateKey) {
  CheckKeyAccess();
  if (!FCryptoKey) return {};
  std::string xml;
  if (includePrivateKey && GetIsSecretKey()) {
    ByteArray blob = QuerySized([&](void* b, int32_t& s) { FCryptoKey->ExportSecret(b, s, nullptr); });
    if (blob.empty()) Fail("Invalid secret key");
    TSBRSAPrivateKeyParts parts;
    // A key whose export has no readable primes is still written, with the modulus and both
    // exponents taken from its properties and the CRT fields left empty.
    if (DecodePrivateKey(blob, parts) && !parts.P.empty()) {
      xml = rsaxml::Write({parts.N, parts.E, parts.D, parts.P, parts.Q, parts.DP, parts.DQ, parts.QInv}, true);
    } else {
      xml = rsaxml::Write({PublicModulus(), PublicExponent(), PrivateExponent(), {}, {}, {}, {}, {}}, false);
    }
    Wipe(blob);
  } else if (GetIsPublicKey()) {
    xml = rsaxml::Write({PublicModulus(), PublicExponent(), {}, {}, {}, {}, {}, {}}, false);
  }
  return FromUTF8(xml);
}

void TElRSAKeyMaterial::ClearSecret() {
  CheckKeyAccess();
  if (FCryptoKey) FCryptoKey->ClearSecret();
}

void TElRSAKeyMaterial::ClearPublic() {
  CheckKeyAccess();
  if (FCryptoKey) FCryptoKey->ClearPublic();
}

ByteArray TElRSAKeyMaterial::PublicModulus() { return RequireKey().GetKeyProp(SB_KEYPROP_RSA_M, {}); }
ByteArray TElRSAKeyMaterial::PublicExponent() { return RequireKey().GetKeyProp(SB_KEYPROP_RSA_E, {}); }
ByteArray TElRSAKeyMaterial::PrivateExponent() { return RequireKey().GetKeyProp(SB_KEYPROP_RSA_D, {}); }
bool TElRSAKeyMaterial::GetRawPublicKey() {
  return GetBoolFromBuffer(RequireKey().GetKeyProp(SB_KEYPROP_RSA_RAWKEY, {}), false);
}
void TElRSAKeyMaterial::SetRawPublicKey(bool value) {
  // Like the other RSA setters below, this does nothing on a busy material, while the getters
  // throw through RequireKey. The loaders check for a busy material first, so their own settings
  // are not dropped this way.
  if (!FBusy) RequireKey().SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(value));
}
int32_t TElRSAKeyMaterial::GetHashAlgorithm() {
  const ByteArray oid = RequireKey().GetKeyProp(SB_KEYPROP_HASH_ALGORITHM, {});
  return oid.empty() ? SB_ALGORITHM_UNKNOWN : GetHashAlgorithmByOID(oid);
}
void TElRSAKeyMaterial::SetHashAlgorithm(int32_t value) {
  if (!FBusy) RequireKey().SetKeyProp(SB_KEYPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(value));
}
// Has no special case for a missing property, unlike GetHashAlgorithm, which is why the savers
// test the raw property before they rely on this value.
int32_t TElRSAKeyMaterial::GetMGFAlgorithm() {
  return GetAlgorithmByOID(RequireKey().GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {}), false);
}
void TElRSAKeyMaterial::SetMGFAlgorithm(int32_t value) {
  if (!FBusy) RequireKey().SetKeyProp(SB_KEYPROP_MGF_ALGORITHM, GetOIDByAlgorithm(value));
}
int32_t TElRSAKeyMaterial::GetSaltSize() {
  return GetIntegerPropFromBuffer(RequireKey().GetKeyProp(SB_KEYPROP_SALT_SIZE, {}), 0);
}
void TElRSAKeyMaterial::SetSaltSize(int32_t value) {
  if (!FBusy) RequireKey().SetKeyProp(SB_KEYPROP_SALT_SIZE, GetBufferFromInteger(value));
}
int32_t TElRSAKeyMaterial::GetTrailerField() {
  return GetIntegerPropFromBuffer(RequireKey().GetKeyProp(SB_KEYPROP_TRAILER_FIELD, {}), 0);
}
void TElRSAKeyMaterial::SetTrailerField(int32_t value) {
  if (!FBusy) RequireKey().SetKeyProp(SB_KEYPROP_TRAILER_FIELD, GetBufferFromInteger(value));
}
UString TElRSAKeyMaterial::GetStrLabel() {
  const ByteArray v = RequireKey().GetKeyProp(SB_KEYPROP_STRLABEL, {});
  return UString(v.begin(), v.end());
}
void TElRSAKeyMaterial::SetStrLabel(const UString& value) {
  if (FBusy) return;
  ByteArray bytes;
  // A label is stored as one byte per character, so only the low byte survives: 0x00E9 is kept as
  // E9, but 0x0141 becomes 41. Characters up to 0x00FF read back unchanged.
  for (char16_t c : value) bytes.push_back(static_cast<uint8_t>(c));
  RequireKey().SetKeyProp(SB_KEYPROP_STRLABEL, bytes);
}

}  // namespace selvaro
