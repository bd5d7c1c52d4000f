// The platform-key provider's key: its life (reset, clone), the public key imported into a CSP,
// its properties, and comparison. Acquiring the private key is SBWin32CryptoProviderKeyAcquire.cpp,
// the elliptic-curve values SBWin32CryptoProviderKeyEC.cpp.
#include "security/winstore/SBWin32CryptoProviderKey.h"

#include <algorithm>
#include <cstring>

#include "security/asn1/SBASN1Tree.h"
#include "security/base/SBSizeQuery.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/crypto/SBRandom.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// SubstituteRSAProviderIfNeeded compares these exactly, so they must match the names under which
// Windows registers the two CSPs.
constexpr char16_t kBaseCSP[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr char16_t kEnhancedCSP[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

// The pointer is into the string itself, so it holds only while that string lives unchanged. Null
// makes CryptAcquireContextW use its default.
const char16_t* NameOrNull(const std::u16string& name) { return name.empty() ? nullptr : name.c_str(); }

// Private blobs, PINs, FValue and FECD are dropped through this, public values with clear(); a new
// secret field belongs with the first group.
void Wipe(ByteArray& bytes) { ReleaseArray(bytes, true); }

ByteArray Utf8(const std::u16string& text) { return StrToUTF8(text); }

}  // namespace

// Reset frees whatever handle is not zero, so the handle fields must already be zero from their
// declarations when it runs here.
TElWin32CryptoKey::TElWin32CryptoKey(TElCustomCryptoProvider* provider) : TElCustomCryptoKey(provider) {
  TElWin32CryptoKey::Reset();
}

// Through Reset this may also delete a key container from the system, not just free memory.
TElWin32CryptoKey::~TElWin32CryptoKey() { TElWin32CryptoKey::Reset(); }

// Null when the key belongs to another kind of provider, or to none; Win32Options passes that null
// on, so callers check it.
TElWin32CryptoProvider* TElWin32CryptoKey::Win32Provider() const {
  return dynamic_cast<TElWin32CryptoProvider*>(FCryptoProvider);
}

const TElWin32CryptoProviderOptions* TElWin32CryptoKey::Win32Options() const {
  TElWin32CryptoProvider* provider = Win32Provider();
  return provider != nullptr ? &provider->Win32Options() : nullptr;
}

// FProv holds either a CSP context or a CNG storage provider, and each has its own way of being
// freed. A borrowed handle is only forgotten, and the zero makes a repeated call harmless.
void TElWin32CryptoKey::ReleaseProv() {
  if (FProv != 0 && FReleaseProv) {
    if (IsCNGKey()) CNGCryptoProviderHandleManager().FreeCNGStorageProvider(FProv);
    else CryptReleaseContext(FProv, 0);
  }
  FProv = 0;
}

// Cached handles have no ownership flag: whatever is not zero here is freed, so a reference must
// be held for each one stored. As in Reset, the provider goes before the CNG key handle.
void TElWin32CryptoKey::ReleaseCache() {
  if (FCachedProv != 0) {
    if (CachedIsCNGKey()) CNGCryptoProviderHandleManager().FreeCNGStorageProvider(FCachedProv);
    else CryptReleaseContext(FCachedProv, 0);
  }
  FCachedProv = 0;
  if (FCachedCNGKeyHandle != 0) selvaro::NCryptFreeObject(FCachedCNGKeyHandle);
  FCachedCNGKeyHandle = 0;
  if (FCachedAESProv != 0) CryptReleaseContext(FCachedAESProv, 0);
  FCachedAESProv = 0;
  FCachedKeySpec = 0;
  FCachedAltKeySpec = 0;
}

void TElWin32CryptoKey::Reset() {
  if (FCertContext != nullptr) CertFreeCertificateContext(FCertContext);
  FCertContext = nullptr;
  // A CSP key has to be destroyed while its provider context is still open, so this precedes
  // ReleaseProv.
  if (FHandle != 0) CryptDestroyKey(FHandle);
  FHandle = 0;
  // The provider handle's kind is known from the key handle, which goes after it.
  ReleaseProv();
  if (FCNGKeyHandle != 0) selvaro::NCryptFreeObject(FCNGKeyHandle);
  FCNGKeyHandle = 0;
  ReleaseCache();
  // The container is deleted by name and only when FDoPersistentiate is false, so this must run
  // before both are cleared below. FReleaseContainer keeps a container this key did not create
  // from being removed.
  if (FReleaseContainer && !FContName.empty()) DestroyPrivateKeyContainer();
  FContName.clear();
  FUserContName.clear();
  FUserProvName.clear();
  Wipe(FPrivateKeyBlob);
  FPublicKeyBlob.clear();
  Wipe(FKeyExchangePIN);
  Wipe(FSignaturePIN);
  FRSAM.clear();
  FRSAE.clear();
  FDSAP.clear();
  FDSAQ.clear();
  FDSAG.clear();
  FDSAY.clear();
  Wipe(FValue);
  FIV.clear();
  FECQX.clear();
  FECQY.clear();
  FECQ.clear();
  Wipe(FECD);
  FECValues.clear();
  FRawPublicKey = FImportedPrivateKey = FGeneratedPrivateKey = FDoPersistentiate = false;
  FECPublicKey = FECSecretKey = false;
  // ImportPublic chooses its decoding by the algorithm, so it has to be set again before a reset
  // key is reused.
  FAlgorithm = SB_ALGORITHM_UNKNOWN;
  FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
  FECDomainParameters.Reset();
}

// An algorithm outside the EC family counts as public even before a key is loaded. An EC key needs
// its public point or a CNG key handle.
bool TElWin32CryptoKey::GetIsPublic() {
  return !IsECAlgorithm(FAlgorithm) || FECPublicKey || FCNGKeyHandle != 0;
}

// From here to ImportSecret the calls raise instead of returning quietly, so a caller cannot take
// an ignored request for a completed one.
int32_t TElWin32CryptoKey::GetMode() { RaiseFeatureNotAvailable(); }
void TElWin32CryptoKey::SetMode(int32_t) { RaiseFeatureNotAvailable(); }
void TElWin32CryptoKey::ChangeAlgorithm(int32_t) { RaiseFeatureNotAvailable(); }
void TElWin32CryptoKey::PrepareForEncryption(bool) { RaiseWin32(SB_WIN32_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElWin32CryptoKey::PrepareForSigning(bool) { RaiseWin32(SB_WIN32_ERROR_FEATURE_NOT_AVAILABLE, "Unsupported feature"); }
void TElWin32CryptoKey::Generate(int32_t, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  RaiseFeatureNotAvailable();
}
void TElWin32CryptoKey::ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) { RaiseFeatureNotAvailable(); }

// A value under 8 bytes, an empty one included, is only stored: the open key handle keeps the IV
// it had. Eight bytes is the block size of DES and its relatives.
void TElWin32CryptoKey::SetIV(const ByteArray& value) {
  if (FHandle != 0 && value.size() >= 8) SetKeyIV(FHandle, value);
  FIV = value;
}

// The provider, the container and the public values stay. As the blob is now empty, a later
// ExportSecret turns to LoadPrivateKeyFromWin32 again.
void TElWin32CryptoKey::ClearSecret() {
  if (FHandle != 0) CryptDestroyKey(FHandle);
  FHandle = 0;
  Wipe(FPrivateKeyBlob);
}

// ---- the public key ----

void TElWin32CryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName*) {
  // A null buffer or a size of zero or less becomes an empty span, so a negative size never turns
  // into a huge unsigned one.
  const ByteSpan input = buffer == nullptr || size <= 0 ? ByteSpan{} : ByteSpan(static_cast<const uint8_t*>(buffer), size);
  // Kept byte for byte as received; for keys that are not symmetric, ExportPublic hands out this
  // same blob.
  FPublicKeyBlob.assign(input.begin(), input.end());
  // The former key is taken down before the new one is decoded: key handle, then provider, then
  // its container. If the import raises, the former handle is already gone.
  if (FHandle != 0) CryptDestroyKey(FHandle);
  FHandle = 0;
  ReleaseProv();
  if (FReleaseContainer && !FContName.empty()) DestroyPrivateKeyContainer();
  FImportedPrivateKey = FGeneratedPrivateKey = false;
  // RSA gets a CSP key at once and EC goes through its property. For DSA only Y is read, by
  // RefreshPublicKeyValues; its CSP key waits until SetKeyProp has supplied the other values.
  if (FAlgorithm == SB_ALGORITHM_PK_RSA) ImportRSAPublicKey(input);
  else if (IsECAlgorithm(FAlgorithm)) SetKeyProp(SB_KEYPROP_EC_Q, FPublicKeyBlob);
  RefreshPublicKeyValues();
}

void TElWin32CryptoKey::ImportRSAPublicKey(ByteSpan buffer) {
  ByteArray m, e, source;
  // Accepts two encodings, the raw one first. Either way source ends up raw, because input in the
  // other form is encoded again below, so WriteMSPublicKeyBlob gets a single form.
  if (DecodePublicKeyValues(buffer, true, m, e)) {
    source.assign(buffer.begin(), buffer.end());
  } else if (DecodePublicKeyValues(buffer, false, m, e)) {
    source = QuerySized([&](uint8_t* out, int32_t& n) {
      return EncodePublicKey(m.data(), static_cast<int32_t>(m.size()), e.data(), static_cast<int32_t>(e.size()), {},
                             out, n, true);
    });
    if (source.empty()) RaiseWin32(SB_WIN32_ERROR_INVALID_KEY_FORMAT, "Invalid key format");
  } else {
    RaiseWin32(SB_WIN32_ERROR_INVALID_KEY_FORMAT, "Invalid key format");
  }
  const int32_t keyBits = BufferBitCount(m.data(), static_cast<int32_t>(m.size()));
  TElWin32CryptoProvider* provider = Win32Provider();
  TElWin32ProviderInfo* info = provider != nullptr ? provider->FirstInfoFor(SB_ALGORITHM_PK_RSA, 0, 0) : nullptr;
  // 29697 in the message is 0x7401, the code the CSP table gives to the RSA rows.
  if (info == nullptr)
    RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported algorithm (%d)", {29697}));
  info = SubstituteRSAProviderIfNeeded(info, keyBits);
  const ByteArray blob = QuerySized([&](uint8_t* out, int32_t& n) {
    return WriteMSPublicKeyBlob(source.data(), static_cast<int32_t>(source.size()), out, n, SB_KEY_BLOB_RSA);
  });
  ImportPublicKeyBlob(*info, blob);
  // Set after the CSP has accepted the key, so a failed import does not put the new modulus and
  // exponent here.
  FRSAM = std::move(m);
  FRSAE = std::move(e);
}

// Moves a long RSA key from the base CSP to the enhanced one when the options allow it. It returns
// either info or another entry of the same provider, never a new object; 1024 bits stays, 2048
// goes on to the checks.
TElWin32ProviderInfo* TElWin32CryptoKey::SubstituteRSAProviderIfNeeded(TElWin32ProviderInfo* info, int32_t keyBits) {
  const TElWin32CryptoProviderOptions* o = Win32Options();
  if (info == nullptr || o == nullptr || keyBits <= 1024) return info;
  // UseEnhancedCSP is required in addition to one of the other two options; alone it changes
  // nothing.
  if (!(o->ForceEnhancedCSPForLongKeys || o->AutoSelectEnhancedCSP) || !o->UseEnhancedCSP) return info;
  if (info->ProviderType() != PROV_RSA_FULL || info->ProviderName() != kBaseCSP) return info;
  bool substitute = o->ForceEnhancedCSPForLongKeys;
  // When both options are set, the Windows version overrides the forced choice: major version 6
  // substitutes, 5 does not. If the version cannot be read it counts as 0, so info is kept.
  if (o->AutoSelectEnhancedCSP) {
    OSVERSIONINFOW version{};
    // GetVersionExW fails unless the structure's size is filled in first.
    version.dwOSVersionInfoSize = sizeof version;
    substitute = (GetVersionExW(&version) ? version.dwMajorVersion : 0) >= 6;
  }
  if (!substitute) return info;
  for (const auto& candidate : Win32Provider()->ProviderInfos())
    if (candidate->ProviderType() == PROV_RSA_FULL && candidate->ProviderName() == kEnhancedCSP) return candidate.get();
  // The enhanced CSP is not among the provider's entries, so the key stays with the one it had.
  return info;
}

// Opens a new key container and makes this object its owner. An empty contName gets a random name;
// inMemory overrides both and leaves no name.
void TElWin32CryptoKey::CreatePrivateKeyContainer(DWORD provType, const std::u16string& provName,
                                                  const std::u16string& contName, bool inMemory) {
  ReleaseProv();
  if (!contName.empty()) {
    FContName = contName;
  } else {
    // CRYPT_NEWKEYSET fails if the container exists, and 16 random bytes make such a clash most
    // unlikely.
    uint8_t random[16];
    SBRndGenerate(random, sizeof random);
    FContName = u"ZOZ" + BinaryToString(random, sizeof random);
  }
  DWORD flags = CRYPT_NEWKEYSET;
  // CRYPT_VERIFYCONTEXT requires a null container name. The empty FContName also tells Reset and
  // ImportPublic later that there is nothing to delete.
  if (inMemory) {
    FContName.clear();
    flags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET;
  }
  const TElWin32CryptoProviderOptions* o = Win32Options();
  if (o != nullptr && o->UseLocalMachineAccount) flags |= CRYPT_MACHINE_KEYSET;
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, NameOrNull(FContName), NameOrNull(provName), provType, flags)) {
    // Without this, a failure because the container already exists would leave its name behind,
    // and a later Reset could delete a container this key never made.
    FContName.clear();
    RaiseWin32(SB_WIN32_ERROR_ACQUIRE_CONTEXT,
               FormatErrorMessage("Failed to acquire provider context. Provider type: %d, name: %s.",
                                  {static_cast<int32_t>(provType), ToUTF8(provName)}));
  }
  FProv = prov;
  FReleaseProv = true;
  // PINs may have been set before this context existed, so they are handed to it now.
  SetProvPINs(FProv);
  // Type and name are kept because DestroyPrivateKeyContainer needs them to reach the same
  // container.
  FProvType = provType;
  FProvName = provName;
  FReleaseContainer = true;
  FDoPersistentiate = false;
}

// Closes the handles first, even if there is no container name, then deletes the container unless
// it is to persist. A persistent one is only forgotten.
void TElWin32CryptoKey::DestroyPrivateKeyContainer() {
  ReleaseProv();
  ReleaseCache();
  if (FContName.empty()) return;
  if (!FDoPersistentiate) {
    DWORD flags = CRYPT_DELETEKEYSET;
    const TElWin32CryptoProviderOptions* o = Win32Options();
    // Must agree with the flag used at creation, or Windows looks among the user's containers
    // instead of the machine's.
    if (o != nullptr && o->UseLocalMachineAccount) flags |= CRYPT_MACHINE_KEYSET;
    HCRYPTPROV none = 0;
    // Deleting yields no usable handle, so there is nothing to release. The result is not checked,
    // which also keeps the destructor, which gets here through Reset, from raising.
    CryptAcquireContextW(&none, FContName.c_str(), NameOrNull(FProvName), FProvType, flags);
  }
  FContName.clear();
  FProvName.clear();
  FReleaseContainer = false;
}

void TElWin32CryptoKey::RefreshPublicKeyValues() {
  // With no blob the present values stay, so components set one by one through properties are not
  // lost.
  if (FPublicKeyBlob.empty()) return;
  if (FAlgorithm == SB_ALGORITHM_PK_RSA) {
    // The form rsa-raw-key names first; a key that came in the other form decodes as that.
    ByteArray m, e;
    if (DecodePublicKeyValues(FPublicKeyBlob, FRawPublicKey, m, e) ||
        DecodePublicKeyValues(FPublicKeyBlob, !FRawPublicKey, m, e)) {
      FRSAM = std::move(m);
      FRSAE = std::move(e);
      TrimParams();
    } else {
      // A blob that decodes in neither form clears the values, so they never describe an earlier
      // key.
      FRSAM.clear();
      FRSAE.clear();
    }
  } else if (FAlgorithm == SB_ALGORITHM_PK_DSA) {
    // A DSA blob must be one ASN.1 INTEGER, tag 0x02, holding Y: the bytes 02 01 05 give the
    // content 05. Anything else, a parse error included, clears FDSAY.
    auto tree = TElASN1ConstrainedTag::CreateInstance();
    bool one = false;
    try {
      one = tree->LoadFromBuffer(FPublicKeyBlob) && tree->GetCount() == 1 && tree->GetField(0)->CheckType(0x02, false);
    } catch (const ERadadeRadizavoError&) {
      one = false;
    }
    if (one) FDSAY = static_cast<TElASN1SimpleTag*>(tree->GetField(0))->GetContent();
    else FDSAY.clear();
    TrimParams();
  }
}

// Empty values are passed over because UpdateDSAPublicKey reads empty as not yet set.
void TElWin32CryptoKey::TrimParams() {
  for (ByteArray* value : {&FRSAM, &FRSAE, &FDSAP, &FDSAQ, &FDSAG, &FDSAY})
    if (!value->empty()) *value = TrimParam(*value);
}

// SetKeyProp calls this after each of P, Q, G and Y. Set one by one on an empty key, the first
// three calls return here and the fourth builds the CSP key; a later change builds it again.
void TElWin32CryptoKey::UpdateDSAPublicKey() {
  if (FDSAP.empty() || FDSAQ.empty() || FDSAG.empty() || FDSAY.empty()) return;
  if (FHandle != 0) CryptDestroyKey(FHandle);
  FHandle = 0;
  ReleaseProv();
  // The new container may take the same FUserContName, and CRYPT_NEWKEYSET would fail while the
  // old one still exists.
  if (FReleaseContainer && !FContName.empty()) DestroyPrivateKeyContainer();
  TElWin32CryptoProvider* provider = Win32Provider();
  TElWin32ProviderInfo* info = provider != nullptr ? provider->FirstInfoFor(SB_ALGORITHM_PK_DSA, 0, 0) : nullptr;
  // 29698 in the message is 0x7402, the table's code for CALG_DSS_SIGN.
  if (info == nullptr)
    RaiseWin32(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported algorithm (%d)", {29698}));
  const ByteArray blob = QuerySized([&](uint8_t* out, int32_t& n) {
    return WriteMSDSSPublicKeyBlob(FDSAP.data(), static_cast<int32_t>(FDSAP.size()), FDSAQ.data(),
                                   static_cast<int32_t>(FDSAQ.size()), FDSAG.data(), static_cast<int32_t>(FDSAG.size()),
                                   FDSAY.data(), static_cast<int32_t>(FDSAY.size()), out, n);
  });
  ImportPublicKeyBlob(*info, blob);
  FImportedPrivateKey = FGeneratedPrivateKey = false;
}

namespace {

// A stored blob into the caller's buffer: without one (or with size 0) only the size; 88080 for a
// buffer too small.
void CopyOut(const ByteArray& blob, void* buffer, int32_t& size) {
  const int32_t needed = static_cast<int32_t>(blob.size());
  if (buffer == nullptr || size == 0) {
    size = needed;
    return;
  }
  // The raise leaves size as the caller gave it. For a 140-byte blob, size 100 raises, while size
  // 0 returns 140 to allocate.
  if (size < needed) RaiseWin32(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
  std::memcpy(buffer, blob.data(), blob.size());
  size = needed;
}

}  // namespace

void TElWin32CryptoKey::ImportPublicKeyBlob(const TElWin32ProviderInfo& info, const ByteArray& blob) {
  if (blob.empty()) RaiseWin32(SB_WIN32_ERROR_INVALID_KEY_FORMAT, "Invalid key format");
  // A provider name set by the user wins over the entry's, but the type still comes from info, so
  // the named CSP must be of that type.
  const std::u16string provName = !FUserProvName.empty() ? FUserProvName : info.ProviderName();
  // Win32Options() is not null here: both callers above took info from the Win32 provider itself.
  CreatePrivateKeyContainer(static_cast<DWORD>(info.ProviderType()), provName, FUserContName,
                            Win32Options()->StorePublicKeysInMemoryContainers);
  HCRYPTKEY key = 0;
  // A public blob is not encrypted, so no decryption key is passed. If the import fails, the
  // container just created stays owned and goes with the next Reset.
  if (!CryptImportKey(FProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key)) RaiseLastWin32Error();
  FHandle = key;
  FReleaseProv = true;
}

void TElWin32CryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  // A symmetric key has no stored public blob, so its output is built from FValue and FIV.
  if (IsSymmetricKeyAlgorithm(FAlgorithm)) {
    InternalExportPublic(FAlgorithm, FValue, FIV, buffer, size);
    return;
  }
  CopyOut(FPublicKeyBlob, buffer, size);
}

void TElWin32CryptoKey::ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  // A key that cannot be exported is reported by size 0 and not by a raise, so callers have to
  // look at the size.
  if (!GetIsExportable()) {
    size = 0;
    return;
  }
  // The private blob is fetched from Windows on first need and then reused from FPrivateKeyBlob.
  if (FPrivateKeyBlob.empty() && !LoadPrivateKeyFromWin32(false)) {
    size = 0;
    return;
  }
  CopyOut(FPrivateKeyBlob, buffer, size);
}

// ---- clones ----

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoKey::Clone(TElRelativeDistinguishedName*) {
  // The copy is a full object from the start, so if a step below raises, its destructor frees what
  // it has collected by then.
  auto copy = std::make_unique<TElWin32CryptoKey>(FCryptoProvider);
  copy->FAlgorithm = FAlgorithm;
  copy->FPublicKeyBlob = FPublicKeyBlob;
  copy->FPrivateKeyBlob = FPrivateKeyBlob;
  copy->FRawPublicKey = FRawPublicKey;
  copy->FRSAM = FRSAM;
  copy->FRSAE = FRSAE;
  copy->FDSAP = FDSAP;
  copy->FDSAQ = FDSAQ;
  copy->FDSAG = FDSAG;
  copy->FDSAY = FDSAY;
  copy->FECDomainParameters.Assign(FECDomainParameters);
  copy->FECValues = FECValues;
  copy->FECQ = FECQ;
  copy->FECQX = FECQX;
  copy->FECQY = FECQY;
  copy->FECD = FECD;
  copy->FECPublicKey = FECPublicKey;
  copy->FECSecretKey = FECSecretKey;
  copy->FECCompressPoints = FECCompressPoints;
  copy->FECHybridPoints = FECHybridPoints;
  copy->FHashAlgorithm = FHashAlgorithm;
  // Each key owns its own certificate reference, so the clone works after the original is gone.
  if (FCertContext != nullptr) copy->FCertContext = CertDuplicateCertificateContext(FCertContext);
  // A CSP may refuse to duplicate a key; the clone then goes without a handle instead of failing.
  if (FHandle != 0 && !CryptDuplicateKey(FHandle, nullptr, 0, &copy->FHandle)) copy->FHandle = 0;
  // A CNG key handle is never shared: each key frees its own. It comes first, so that a clone
  // that cannot have one gives back nothing it does not hold.
  if (FCNGKeyHandle != 0) {
    copy->FCNGKeyHandle = DuplicateCNGKeyHandle(FCNGKeyHandle);
    if (copy->FCNGKeyHandle == 0) RaiseWin32(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Failed to clone CNG key handle");
  }
  // Both keys use the same provider handle. An owned one gains a reference, so that each key's
  // ReleaseProv gives back its own; a borrowed one is copied as borrowed, without a reference.
  if (FProv != 0) {
    copy->FProv = FProv;
    copy->FReleaseProv = FReleaseProv;
    if (FReleaseProv) {
      if (IsCNGKey()) CNGCryptoProviderHandleManager().CNGStorageProviderAddRef(FProv);
      else CryptContextAddRef(FProv, nullptr, 0);
    }
  }
  if (FCachedProv != 0) {
    // The cached key handle is duplicated before the provider reference is taken, so a raise here
    // leaves no extra reference behind.
    if (FCachedCNGKeyHandle != 0) {
      copy->FCachedCNGKeyHandle = DuplicateCNGKeyHandle(FCachedCNGKeyHandle);
      if (copy->FCachedCNGKeyHandle == 0)
        RaiseWin32(SB_CRYPTOPROV_ERROR_CANNOT_CLONE_CONTEXT, "Failed to clone CNG key handle");
    }
    if (CachedIsCNGKey()) CNGCryptoProviderHandleManager().CNGStorageProviderAddRef(FCachedProv);
    else CryptContextAddRef(FCachedProv, nullptr, 0);
    copy->FCachedProv = FCachedProv;
    copy->FCachedKeySpec = FCachedKeySpec;
    copy->FCachedAltKeySpec = FCachedAltKeySpec;
  }
  // Copied only when the reference was granted, since ReleaseCache releases any handle it finds
  // here.
  if (FCachedAESProv != 0 && CryptContextAddRef(FCachedAESProv, nullptr, 0)) copy->FCachedAESProv = FCachedAESProv;
  copy->FValue = FValue;
  copy->FIV = FIV;
  copy->FProvType = FProvType;
  copy->FProvName = FProvName;
  copy->FContName = FContName;
  copy->FUserContName = FUserContName;
  copy->FUserProvName = FUserProvName;
  copy->FImportedPrivateKey = FImportedPrivateKey;
  copy->FGeneratedPrivateKey = FGeneratedPrivateKey;
  copy->FDoPersistentiate = FDoPersistentiate;
  copy->FKeyExchangePIN = FKeyExchangePIN;
  copy->FSignaturePIN = FSignaturePIN;
  copy->FReleaseContainer = false;  // only the original removes a container it made
  // Listed last, when the clone is complete: a raise above destroys the copy, and the provider
  // must not be left with a pointer to it.
  if (TElWin32CryptoProvider* provider = Win32Provider()) provider->ListKey(copy.get());
  return copy;
}

std::unique_ptr<TElCustomCryptoKey> TElWin32CryptoKey::ClonePublic(TElRelativeDistinguishedName* params) {
  return Clone(params);
}

// ---- properties ----

void TElWin32CryptoKey::SetPIN(ByteArray& stored, DWORD param, const ByteArray& value) {
  // An unchanged PIN is not sent to the open handles again.
  if (value == stored) return;
  Wipe(stored);
  stored = value;
  // The PIN goes to every provider handle open now; a context opened later by
  // CreatePrivateKeyContainer gets it through SetProvPINs.
  for (HCRYPTPROV prov : {FProv, FCachedProv, FCachedAESProv})
    if (prov != 0) SetProvPIN(prov, param, stored);
}

ByteArray TElWin32CryptoKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  // Returns the bare pointer without adding a reference, so a caller that outlives this key must
  // duplicate the context.
  if (propID == SB_KEYPROP_WIN32_CERTCONTEXT) return GetBufferFromPointer(FCertContext);
  // The container in use comes first, then the name asked for by the user, then the default.
  if (propID == SB_KEYPROP_WIN32_CONTAINERNAME)
    return !FContName.empty() ? Utf8(FContName) : !FUserContName.empty() ? Utf8(FUserContName) : defaultValue;
  if (propID == SB_KEYPROP_WIN32_PROVIDERNAME)
    return !FProvName.empty() ? Utf8(FProvName) : !FUserProvName.empty() ? Utf8(FUserProvName) : defaultValue;
  if (propID == SB_KEYPROP_WIN32_KEYEXCHANGEPIN) return FKeyExchangePIN;
  if (propID == SB_KEYPROP_WIN32_SIGNATUREPIN) return FSignaturePIN;
  if (propID == SB_KEYPROP_WIN32_CNG_KEY_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FCNGKeyHandle));
  if (propID == SB_KEYPROP_WIN32_CNG_PROV_HANDLE) return GetBufferFromInt64(static_cast<int64_t>(FProv));
  if (propID == SB_KEYPROP_RSA_RAWKEY) return GetBufferFromBool(FRawPublicKey);
  if (propID == SB_KEYPROP_RSA_M) return FRSAM;
  if (propID == SB_KEYPROP_RSA_E) return FRSAE;
  // Needs the private blob, loaded on demand. A key that is not exportable, or does not load or
  // decode, gives the default and does not raise.
  if (propID == SB_KEYPROP_RSA_D) {
    if (!GetIsExportable() || (FPrivateKeyBlob.empty() && !LoadPrivateKeyFromWin32(false))) return defaultValue;
    TSBRSAPrivateKeyParts parts;
    if (!DecodePrivateKey(FPrivateKeyBlob, parts)) return defaultValue;
    // D is copied out first because the loop below wipes every secret part, parts.D among them.
    ByteArray d = parts.D;
    for (ByteArray* secret : {&parts.D, &parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv}) Wipe(*secret);
    return d;
  }
  if (propID == SB_KEYPROP_DSA_P) return FDSAP;
  if (propID == SB_KEYPROP_DSA_Q) return FDSAQ;
  if (propID == SB_KEYPROP_DSA_G) return FDSAG;
  if (propID == SB_KEYPROP_DSA_Y) return FDSAY;
  // Counts whole bytes: a 20-byte Q gives 160.
  if (propID == SB_KEYPROP_DSA_QBITS) return GetBufferFromInteger(static_cast<int32_t>(FDSAQ.size() * 8));
  if (propID == SB_KEYPROP_KEYFORMAT) return SB_KEYPROP_RSA_KEYFORMAT_PKCS1;
  if (propID == SB_KEYPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
  return GetECProp(propID, defaultValue);
}

void TElWin32CryptoKey::SetKeyProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_KEYPROP_WIN32_CERTCONTEXT) {
    // The setter hands over a reference; one held before is released rather than leaked.
    auto* context = static_cast<PCCERT_CONTEXT>(GetPointerFromBuffer(value));
    // Setting the context already held must do nothing; going on would free it and then keep the
    // dead pointer.
    if (context == FCertContext) return;
    if (FCertContext != nullptr) CertFreeCertificateContext(FCertContext);
    FCertContext = context;
  } else if (propID == SB_KEYPROP_WIN32_CONTAINERNAME) {
    // Only the wish is recorded: an open container keeps its name, and this one is used at the
    // next public key import.
    FUserContName = UTF8ToStr(value);
  } else if (propID == SB_KEYPROP_WIN32_PROVIDERNAME) {
    FUserProvName = UTF8ToStr(value);
  } else if (propID == SB_KEYPROP_WIN32_KEYEXCHANGEPIN) {
    SetPIN(FKeyExchangePIN, PP_KEYEXCHANGE_PIN, value);
  } else if (propID == SB_KEYPROP_WIN32_SIGNATUREPIN) {
    SetPIN(FSignaturePIN, PP_SIGNATURE_PIN, value);
  } else if (propID == SB_KEYPROP_WIN32_CNG_KEY_HANDLE) {
    // The key takes the handle over, and Reset frees it.
    FCNGKeyHandle = static_cast<NCRYPT_KEY_HANDLE>(GetInt64PropFromBuffer(value, 0));
  } else if (propID == SB_KEYPROP_WIN32_CNG_PROV_HANDLE) {
    FProv = static_cast<HCRYPTPROV>(GetInt64PropFromBuffer(value, 0));
  } else if (propID == SB_KEYPROP_RSA_RAWKEY) {
    // Changes which form RefreshPublicKeyValues tries first; values already decoded are not read
    // again.
    FRawPublicKey = GetBoolFromBuffer(value, false);
  } else if (propID == SB_KEYPROP_DSA_P || propID == SB_KEYPROP_DSA_Q || propID == SB_KEYPROP_DSA_G ||
             propID == SB_KEYPROP_DSA_Y) {
    ByteArray& target = propID == SB_KEYPROP_DSA_P   ? FDSAP
                        : propID == SB_KEYPROP_DSA_Q ? FDSAQ
                        : propID == SB_KEYPROP_DSA_G ? FDSAG
                                                     : FDSAY;
    target = TrimParam(value);
    UpdateDSAPublicKey();
  } else if (propID == SB_KEYPROP_HASH_ALGORITHM) {
    FHashAlgorithm = GetHashAlgorithmByOID(value);
  } else {
    SetECProp(propID, value);
  }
}

// Attributes are not kept: a read gives an empty, unprotected value even when a default is
// supplied, and a write is ignored.
ByteArray TElWin32CryptoKey::GetKeyAttribute(const ByteArray&, bool& isProtected, const ByteArray&) {
  isProtected = false;
  return {};
}

void TElWin32CryptoKey::SetKeyAttribute(const ByteArray&, const ByteArray&, bool) {}

// ---- comparison ----

bool TElWin32CryptoKey::Equals(TElCustomCryptoKey* source, bool publicOnly, TElRelativeDistinguishedName*) {
  // A null or a key of another algorithm is unequal before exportability is looked at, so neither
  // can cause the raise below.
  if (source == nullptr || source->GetAlgorithm() != FAlgorithm) return false;
  // Private values take part only when asked for; a key that hides them cannot be compared on them.
  const bool secret = !publicOnly && (GetIsSecret() || source->GetIsSecret());
  if (secret && (!GetIsExportable() || !source->GetIsExportable()))
    RaiseWin32(SB_WIN32_ERROR_CANNOT_EXPORT_SECRET, "Failed to export secret key");
  // Reads both keys through their properties, so source may come from another provider. A property
  // that both keys lack compares as equal, empty to empty.
  auto same = [&](const ByteArray& prop) { return GetKeyProp(prop, {}) == source->GetKeyProp(prop, {}); };
  auto all = [&](std::initializer_list<const ByteArray*> props) {
    return std::all_of(props.begin(), props.end(), [&](const ByteArray* p) { return same(*p); });
  };
  if (FAlgorithm == SB_ALGORITHM_PK_RSA)
    return all({&SB_KEYPROP_MGF_ALGORITHM, &SB_KEYPROP_KEYFORMAT, &SB_KEYPROP_RSA_M, &SB_KEYPROP_RSA_E}) &&
           (!secret || same(SB_KEYPROP_RSA_D));
  if (FAlgorithm == SB_ALGORITHM_PK_DSA)
    return all({&SB_KEYPROP_DSA_P, &SB_KEYPROP_DSA_Q, &SB_KEYPROP_DSA_G, &SB_KEYPROP_DSA_Y}) &&
           (!secret || same(SB_KEYPROP_DSA_X));
  // The curve's values are compared one by one, and the public point as QX and QY, not as the
  // encoded SB_KEYPROP_EC_Q.
  if (IsECAlgorithm(FAlgorithm))
    return all({&SB_KEYPROP_EC_CURVE_INT, &SB_KEYPROP_EC_P, &SB_KEYPROP_EC_A, &SB_KEYPROP_EC_B, &SB_KEYPROP_EC_N,
                &SB_KEYPROP_EC_X, &SB_KEYPROP_EC_Y, &SB_KEYPROP_EC_QX, &SB_KEYPROP_EC_QY}) &&
           (!secret || same(SB_KEYPROP_EC_D));
  // Other algorithms have no comparison here, so two symmetric keys give false whatever they hold.
  return false;
}

}  // namespace selvaro
