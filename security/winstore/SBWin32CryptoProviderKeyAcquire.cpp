// Reaching a store certificate's private key: the context acquisitions from its key-provider
// record, the key-context cache, PINs, whether the key exists and its size, its export, and
// symmetric key values imported into a CSP.
#include <cstring>

#include "security/base/SBSizeQuery.h"
#include "security/base/SBUtils.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/winstore/SBWinStoreKey.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

const char16_t* NameOrNull(const std::u16string& name) { return name.empty() ? nullptr : name.c_str(); }

DWORD KeyLength(HCRYPTKEY key) {
  DWORD bits = 0, size = sizeof bits;
  return CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0) ? bits : 0;
}

// The user key of a context: the kind asked for first, then the other.
HCRYPTKEY UserKey(HCRYPTPROV prov, DWORD first, DWORD second) {
  HCRYPTKEY key = 0;
  if (CryptGetUserKey(prov, first, &key) || CryptGetUserKey(prov, second, &key)) return key;
  return 0;
}

}  // namespace

bool SetKeyIV(HCRYPTKEY key, const ByteArray& iv) {
  // The system reads one whole block from the buffer: a shorter IV is never handed over.
  DWORD bits = 0, size = sizeof bits;
  if (!CryptGetKeyParam(key, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &size, 0) || bits == 0 || iv.size() < bits / 8)
    return false;
  return CryptSetKeyParam(key, KP_IV, iv.data(), 0) != 0;
}

DWORD ConvertMode(int32_t mode) {
  switch (mode) {
    case 0: case 2: return CRYPT_MODE_CBC;
    case 3: return CRYPT_MODE_CFB;
    case 5: return CRYPT_MODE_ECB;
    default: return 0;
  }
}

bool TElWin32CryptoKey::IsContextCachingEnabled() const {
  const TElWin32CryptoProviderOptions* o = Win32Options();
  return o != nullptr && o->CacheKeyContexts;
}

void TElWin32CryptoKey::SetProvPIN(HCRYPTPROV prov, DWORD param, const ByteArray& pin) {
  ByteArray text(pin);
  text.push_back(0);
  CryptSetProvParam(prov, param, text.data(), 0);
  ReleaseArray(text, true);
}

void TElWin32CryptoKey::SetProvPINs(HCRYPTPROV prov) {
  if (!FKeyExchangePIN.empty()) SetProvPIN(prov, PP_KEYEXCHANGE_PIN, FKeyExchangePIN);
  if (!FSignaturePIN.empty()) SetProvPIN(prov, PP_SIGNATURE_PIN, FSignaturePIN);
}

void TElWin32CryptoKey::NoteKeyProblem(TKeyProblem problem) {
  // A damaged file outweighs a key the store does not sign with, which outweighs another
  // certificate's key, which outweighs no key at all.
  if (FKeyProblem == TKeyProblem::None || static_cast<int>(problem) < static_cast<int>(FKeyProblem)) FKeyProblem = problem;
  if (problem == TKeyProblem::Damaged) FDamagedKeyFile = SelvaroWinCryptDamagedKeyFile();
  if (problem == TKeyProblem::Unreadable)
    FUnreadableKey = std::string(SelvaroWinCryptRefusedFolder()) + " " + SelvaroWinCryptRefusedFolderReason();
}

// A key file of a kind the platform does not read (NTE_BAD_ALGID) is that kind's key when the
// certificate's key is of a kind the store does not sign with; beside an RSA or EC certificate it
// is a damaged file.
TElWin32CryptoKey::TKeyProblem TElWin32CryptoKey::KindProblem() {
  FKeyKind = winstore::StoreKeyKindNotSigned(FCertContext, true);
  return FKeyKind.empty() ? TKeyProblem::Damaged : TKeyProblem::KindNotSigned;
}

bool TElWin32CryptoKey::ProveKey(HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey) {
  if (winstore::StoreKeyIsCertificates(FCertContext, prov, keySpec, cngKey)) return true;
  const DWORD error = GetLastError();
  NoteKeyProblem(error == NTE_BAD_KEY     ? TKeyProblem::Damaged
                 : error == NTE_BAD_ALGID ? KindProblem()
                 : error == NTE_NO_KEY    ? TKeyProblem::NoKey
                 : error == NTE_PERM      ? TKeyProblem::Unreadable
                                          : TKeyProblem::NotCertificates);
  return false;
}

bool TElWin32CryptoKey::KindIsSigned(bool keyStorage) {
  FKeyKind = winstore::StoreKeyKindNotSigned(FCertContext, keyStorage);
  if (FKeyKind.empty()) return true;
  FKeyProblem = TKeyProblem::KindNotSigned;
  return false;
}

bool TElWin32CryptoKey::ProveAESContext(HCRYPTPROV prov, DWORD keySpec, DWORD& altKeySpec) {
  if (FCertContext == nullptr) return true;
  if (!ProveKey(prov, keySpec, 0)) return false;
  if (altKeySpec != 0 && !winstore::StoreKeyIsCertificates(FCertContext, prov, altKeySpec, 0)) altKeySpec = 0;
  return true;
}

bool TElWin32CryptoKey::AcquireCertificateContext(HCRYPTPROV& prov, NCRYPT_KEY_HANDLE& cngKey, bool checkOnly) {
  FKeyProblem = TKeyProblem::None;
  FDamagedKeyFile.clear();
  FUnreadableKey.clear();
  FKeyKind.clear();
  FLastAltKeySpec = 0;
  winstore::TStoreKeyRecord record;
  if (FCertContext == nullptr || !winstore::ReadStoreKeyRecord(FCertContext, record)) return false;
  FLastKeySpec = record.KeySpec;
  if (checkOnly) return true;
  const std::u16string& container = !FUserContName.empty() ? FUserContName : record.ContainerName;
  // An empty name would open the user's default container or key, which is not this certificate's.
  if (container.empty()) return false;
  const DWORD flags = winstore::AcquisitionFlags(record.Flags);
  if (record.ProvType != 0) {
    const std::u16string& provider = !FUserProvName.empty() ? FUserProvName : record.ProviderName;
    if (!CryptAcquireContextW(&prov, container.c_str(), NameOrNull(provider), record.ProvType, flags)) {
      // A key folder or container refused or not open to the user hides the key: it is not missing.
      if (GetLastError() == ERROR_ACCESS_DENIED) NoteKeyProblem(TKeyProblem::Unreadable);
      prov = 0;
      return false;
    }
    // The kinds a signature may use, each proven the certificate's own before it is used: the
    // record's (a record without one names the key exchange key, as the import writes it), and
    // the other only when the provider retries with it.
    const DWORD first = record.KeySpec != 0 ? record.KeySpec : AT_KEYEXCHANGE;
    const DWORD second = first == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
    const TElWin32CryptoProviderOptions* options = Win32Options();
    const bool retry = options == nullptr || options->TryAlternativeKeySpecOnFailure;
    const bool firstOwn = ProveKey(prov, first, 0);
    const bool secondOwn = retry && ProveKey(prov, second, 0);
    if (firstOwn || secondOwn) {
      FKeyProblem = TKeyProblem::None;
      FDamagedKeyFile.clear();
    }
    // The certificate's own key, proven, may yet be of a kind no CSP here signs with (a DSA key):
    // the listing, the availability and the signature then all say so alike.
    if ((!firstOwn && !secondOwn) || !KindIsSigned(false)) {
      CryptReleaseContext(prov, 0);
      prov = 0;
      return false;
    }
    FLastKeySpec = firstOwn ? first : second;
    FLastAltKeySpec = firstOwn && secondOwn ? second : 0;
    SetProvPINs(prov);
    return true;
  }
  NCRYPT_PROV_HANDLE storage = 0;
  if (CNGCryptoProviderHandleManager().OpenCNGStorageProvider(storage, record.ProviderName, 0) != 0) return false;
  const SECURITY_STATUS status = selvaro::NCryptOpenKey(storage, &cngKey, record.ContainerName.c_str(), 0, flags);
  bool usable = status == 0;
  if (status == static_cast<SECURITY_STATUS>(NTE_BAD_KEY)) NoteKeyProblem(TKeyProblem::Damaged);
  if (status == static_cast<SECURITY_STATUS>(NTE_BAD_ALGID)) NoteKeyProblem(KindProblem());
  if (status == static_cast<SECURITY_STATUS>(NTE_PERM)) NoteKeyProblem(TKeyProblem::Unreadable);
  if (usable && (!ProveKey(0, 0, cngKey) || !KindIsSigned(true))) {
    selvaro::NCryptFreeObject(cngKey);
    usable = false;
  }
  if (!usable) {
    CNGCryptoProviderHandleManager().FreeCNGStorageProvider(storage);
    cngKey = 0;
    prov = 0;
    return false;
  }
  prov = storage;
  SetProvPINs(prov);
  return true;
}

bool TElWin32CryptoKey::AcquireCertificateContextAES(HCRYPTPROV& prov) {
  winstore::TStoreKeyRecord record;
  if (FCertContext == nullptr || !winstore::ReadStoreKeyRecord(FCertContext, record) || record.ProvType == 0) return false;
  // FLastKeySpec stays the kind the private-key acquisition proved: this context is on the same
  // container and signs with that kind.
  const std::u16string& container = !FUserContName.empty() ? FUserContName : record.ContainerName;
  if (container.empty() ||
      !CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_RSA_AES, winstore::AcquisitionFlags(record.Flags))) {
    prov = 0;
    return false;
  }
  SetProvPINs(prov);
  return true;
}

bool TElWin32CryptoKey::AcquireKeyContextAES(HCRYPTPROV& prov) {
  FLastKeySpec = AT_SIGNATURE;
  if (FContName.empty() || !CryptAcquireContextW(&prov, FContName.c_str(), nullptr, PROV_RSA_AES, 0)) {
    prov = 0;
    return false;
  }
  SetProvPINs(prov);
  return true;
}

bool TElWin32CryptoKey::AcquireCertificateContextPub(HCRYPTPROV& prov) {
  winstore::TStoreKeyRecord record;
  if (FCertContext == nullptr || !winstore::ReadStoreKeyRecord(FCertContext, record) || record.ProvType == 0) return false;
  const std::u16string& container = !FUserContName.empty() ? FUserContName : record.ContainerName;
  const std::u16string& provider = !FUserProvName.empty() ? FUserProvName : record.ProviderName;
  FLastPubKeySpec = record.KeySpec;
  if (container.empty() || !CryptAcquireContextW(&prov, container.c_str(), NameOrNull(provider), record.ProvType, 0)) {
    prov = 0;
    return false;
  }
  SetProvPINs(prov);
  return true;
}

bool TElWin32CryptoKey::ObtainCertificateContext(HCRYPTPROV& prov, DWORD& keySpec, NCRYPT_KEY_HANDLE& cngKey,
                                                 bool checkOnly, bool useCache) {
  cngKey = 0;
  if (checkOnly || !useCache) {
    if (!AcquireCertificateContext(prov, cngKey, checkOnly)) return false;
    keySpec = FLastKeySpec;
    return true;
  }
  if (FCachedProv != 0) {
    prov = FCachedProv;
    keySpec = FCachedKeySpec;
    if (CachedIsCNGKey()) {
      cngKey = FCachedCNGKeyHandle;
      CNGCryptoProviderHandleManager().CNGStorageProviderAddRef(prov);
    } else {
      CryptContextAddRef(prov, nullptr, 0);
    }
    return true;
  }
  if (!AcquireCertificateContext(prov, cngKey, false)) return false;
  if (prov != 0) {
    FCachedProv = prov;
    FCachedCNGKeyHandle = cngKey;
    FCachedKeySpec = FLastKeySpec;
    FCachedAltKeySpec = FLastAltKeySpec;
    // One reference for the cache, the one acquired for the caller.
    if (cngKey != 0) CNGCryptoProviderHandleManager().CNGStorageProviderAddRef(prov);
    else CryptContextAddRef(prov, nullptr, 0);
  }
  keySpec = FLastKeySpec;
  return true;
}

bool TElWin32CryptoKey::GetIsSecret() {
  if (FCertContext != nullptr) {
    // Whether the key can be acquired, not only whether the certificate names one: a certificate
    // whose container is gone cannot sign. Opening a container or key asks for no PIN.
    HCRYPTPROV prov = 0;
    NCRYPT_KEY_HANDLE cngKey = 0;
    // The acquisition proves the key the certificate's own, as a signature would use it.
    if (!AcquireCertificateContext(prov, cngKey, false)) return false;
    if (cngKey != 0) {
      selvaro::NCryptFreeObject(cngKey);
      CNGCryptoProviderHandleManager().FreeCNGStorageProvider(prov);
    } else {
      CryptReleaseContext(prov, 0);
    }
    return true;
  }
  if (FHandle != 0 && !FContName.empty()) return FImportedPrivateKey || FGeneratedPrivateKey;
  if (FCNGKeyHandle != 0) {
    DWORD usage = 0, size = 0;
    if (selvaro::NCryptGetProperty(FCNGKeyHandle, u"Key Usage", reinterpret_cast<BYTE*>(&usage), sizeof usage, &size, 0) != 0)
      return false;
    return (usage & (NCRYPT_ALLOW_SIGNING_FLAG | NCRYPT_ALLOW_DECRYPT_FLAG)) != 0;
  }
  return false;
}

bool TElWin32CryptoKey::GetIsExportable() { return !FPrivateKeyBlob.empty() || LoadPrivateKeyFromWin32(true); }

int32_t TElWin32CryptoKey::GetBits() {
  if (IsSymmetricKeyAlgorithm(FAlgorithm)) {
    const DWORD bits = FHandle != 0 ? KeyLength(FHandle) : 0;
    return bits != 0 ? static_cast<int32_t>(bits) : static_cast<int32_t>(FValue.size() * 8);
  }
  // The public values, as imported or as given one by one (an elliptic-curve key's arrive that way).
  if (FAlgorithm == SB_ALGORITHM_PK_RSA && !FRSAM.empty()) return static_cast<int32_t>(FRSAM.size() * 8);
  if (FAlgorithm == SB_ALGORITHM_PK_DSA && !FDSAP.empty()) return static_cast<int32_t>(FDSAP.size() * 8);
  if (IsECAlgorithm(FAlgorithm) && FECDomainParameters.IsValid()) return FECDomainParameters.GetSubgroupBits();
  if (!FContName.empty() && FHandle != 0) return static_cast<int32_t>(KeyLength(FHandle));
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  NCRYPT_KEY_HANDLE cngKey = 0;
  const bool useCache = IsContextCachingEnabled();
  if (!ObtainCertificateContext(prov, keySpec, cngKey, false, useCache)) return 0;
  DWORD bits = 0;
  if (cngKey != 0) {
    DWORD size = 0;
    if (selvaro::NCryptGetProperty(cngKey, u"Length", reinterpret_cast<BYTE*>(&bits), sizeof bits, &size, 0) != 0) bits = 0;
    if (!useCache) selvaro::NCryptFreeObject(cngKey);
    CNGCryptoProviderHandleManager().FreeCNGStorageProvider(prov);
  } else {
    if (const HCRYPTKEY key = UserKey(prov, keySpec, keySpec)) {
      bits = KeyLength(key);
      CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
  }
  return static_cast<int32_t>(bits);
}

bool TElWin32CryptoKey::GetContextAndStore(HCERTSTORE& store) {
  store = FCertContext != nullptr ? FCertContext->hCertStore : nullptr;
  return FCertContext != nullptr;
}

// ---- the private key's export ----

bool TElWin32CryptoKey::LoadPrivateKeyFromWin32(bool sizeOnly) {
  return FCertContext != nullptr && LoadPrivateKeyFromContext(FCertContext, sizeOnly);
}

bool TElWin32CryptoKey::LoadPrivateKeyFromContext(PCCERT_CONTEXT, bool sizeOnly) {
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  NCRYPT_KEY_HANDLE cngKey = 0;
  const bool useCache = IsContextCachingEnabled();
  if (!ObtainCertificateContext(prov, keySpec, cngKey, false, useCache)) return false;
  if (cngKey != 0) {
    // A key storage key is not exported here.
    if (!useCache) selvaro::NCryptFreeObject(cngKey);
    CNGCryptoProviderHandleManager().FreeCNGStorageProvider(prov);
    return false;
  }
  bool loaded = false;
  // The key the acquisition proved the certificate's, never the container's other one.
  if (const HCRYPTKEY key = UserKey(prov, keySpec, keySpec)) {
    loaded = LoadPrivateKeyFromKey(prov, key, sizeOnly);
    CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return loaded;
}

bool TElWin32CryptoKey::LoadPrivateKeyFromKey(HCRYPTPROV, HCRYPTKEY key, bool sizeOnly) {
  DWORD size = 0;
  if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return false;
  if (sizeOnly) return size != 0;
  ByteArray blob(size);
  if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) return false;
  blob.resize(size);
  int32_t blobType = 0;
  ByteArray der = QuerySized([&](uint8_t* out, int32_t& n) {
    return ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), out, n, blobType) == 0;
  });
  ReleaseArray(blob, true);
  if (der.empty()) return false;
  ReleaseArray(FPrivateKeyBlob, true);
  FPrivateKeyBlob = std::move(der);
  return true;
}

bool TElWin32CryptoKey::LoadPublicKeyFromKey(HCRYPTPROV, HCRYPTKEY key) {
  const ByteArray blob = QuerySized<DWORD>(
      [&](uint8_t* out, DWORD& n) { return CryptExportKey(key, 0, PUBLICKEYBLOB, 0, out, &n) != 0; });
  if (blob.empty()) return false;
  int32_t blobType = 0;
  ByteArray der = QuerySized([&](uint8_t* out, int32_t& n) {
    return ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), out, n, blobType) == 0;
  });
  if (der.empty()) return false;
  FPublicKeyBlob = std::move(der);
  return true;
}

// ---- symmetric keys ----

void TElWin32CryptoKey::AcquireKeyObject(const TElWin32AlgorithmInfo& algInfo, int32_t mode, HCRYPTPROV prov) {
  if (!IsSymmetricKeyAlgorithm(FAlgorithm)) return;
  auto setMode = [&](HCRYPTKEY key) {
    DWORD cipherMode = CRYPT_MODE_ECB;
    if (mode != 1 && mode != 5 && !FIV.empty()) {
      SetKeyIV(key, FIV);
      cipherMode = ConvertMode(mode);
    }
    CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&cipherMode), 0);
  };
  // A key unwrapped inside its CSP (DecryptKey) has no value to import again: destroying its
  // handle would lose the key, so it is used where it is, in its own context.
  if (FValue.empty() && FHandle != 0) {
    setMode(FHandle);
    return;
  }
  if (FHandle != 0) CryptDestroyKey(FHandle);
  FHandle = 0;
  // PLAINTEXTKEYBLOB: type 8, version 2, two reserved bytes, the ALG_ID, the value's length, the value.
  ByteArray blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
  auto putDword = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  putDword(algInfo.FWin32Algorithm);
  putDword(static_cast<DWORD>(FValue.size()));
  blob.insert(blob.end(), FValue.begin(), FValue.end());
  HCRYPTKEY key = 0;
  const bool imported = CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key) != 0;
  const DWORD error = GetLastError();
  ReleaseArray(blob, true);
  if (!imported) RaiseWin32Error(error);
  setMode(key);
  FHandle = key;
  FProv = prov;
  FReleaseProv = false;
}

}  // namespace selvaro
