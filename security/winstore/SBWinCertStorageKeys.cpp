// The store storage's private keys: the CSP names and types, the search for the container that
// holds a certificate's key, copying a key into a new container or binding a certificate to an
// existing one, and listing and deleting containers.
#include <cstdio>
#include <string>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/internal/WinCertStorageSupport.h"

namespace selvaro {

using winstore::RaiseLastWin32Error;

namespace {

// Connects certificates to private keys held in CryptoAPI key containers. A table indexed by the
// provider setting gives the name and type that the acquire calls use. Binding to an existing key
// walks the containers, exports each candidate's public key and compares its RSA numbers with the
// certificate's; copying creates a fresh container, imports the key and deletes the container if a
// later step fails. Both ways end by writing a key provider property on the certificate context,
// which is what ties the two together. Handles are held in a small owner struct so that early
// exits release them.
constexpr DWORD kFromKey = 0;  // the type follows the certificate's key

// A row with an empty name leaves the choice to the system, which takes its default provider for
// the type.
struct TProviderRow {
  const char16_t* Name;
  DWORD Type;
};
// In the order of TSBStorageProviderType.
constexpr TProviderRow kProviders[] = {
    {u"", kFromKey},
    {u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
    {u"Microsoft Base DSS Cryptographic Provider", 3},
    {u"Microsoft Base Cryptographic Provider v1.0", kFromKey},
    {u"Microsoft RSA SChannel Cryptographic Provider", 12},
    {u"Microsoft RSA Signature Cryptographic Provider", 2},
    {u"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", kFromKey},
    {u"Microsoft Base Smart Card Crypto Provider", kFromKey},
    {u"Microsoft Strong Cryptographic Provider", kFromKey},
    {u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 71},
    {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
};

// CryptAcquireContextW picks the type's default provider for a null name, whereas an empty string
// would be taken as a name.
const char16_t* NameOrNull(const UString& name) { return name.empty() ? nullptr : name.c_str(); }

// A provider parameter that is text (PP_NAME, PP_ENUMCONTAINERS), with the size asked first; the
// system gives it in its code page, which here is UTF-8.
bool ProvText(HCRYPTPROV prov, DWORD param, DWORD flags, UString& text) {
  std::string bytes;
  bool ok = QuerySized<DWORD>(
      [&](char* buffer, DWORD& size) {
        return CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(buffer), &size, flags) != 0;
      },
      bytes);
  if (!ok) return false;
  // Going through c_str() cuts the text at its first zero byte, so the terminator counted in the
  // reported size does not become part of the name.
  text = FromUTF8(std::string_view(bytes.c_str()));
  return true;
}

// Starts with CRYPT_FIRST, goes on with CRYPT_NEXT and stops at the first call that fails. The end
// of the list and an error look the same here, and a provider without containers gives an empty
// vector.
std::vector<UString> EnumContainers(HCRYPTPROV prov) {
  std::vector<UString> names;
  UString name;
  for (DWORD flags = CRYPT_FIRST; ProvText(prov, PP_ENUMCONTAINERS, flags, name); flags = CRYPT_NEXT)
    names.push_back(name);
  return names;
}

// The ByteArray of a big-endian number without its leading zero bytes.
ByteArray Trimmed(const void* data, int32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return TrimParam(ByteArray(bytes, bytes + size));
}

// Destroys a key and releases a context on every path.
struct TAcquired {
  HCRYPTPROV Prov = 0;
  HCRYPTKEY Key = 0;
  // The key goes before the provider context it belongs to. A handle of 0 counts as not held, so
  // code that releases one early must also set it to 0.
  ~TAcquired() {
    if (Key != 0) CryptDestroyKey(Key);
    if (Prov != 0) CryptReleaseContext(Prov, 0);
  }
};

}  // namespace

// The value indexes the table unchecked, so it must be one of the declared enumerators.
UString TElWinCertStorage::GetProviderString(TSBStorageProviderType provType) { return kProviders[provType].Name; }

// A fixed type in the table wins over the algorithm: ptEnhancedRSAAES gives 24 even for a DSA key.
// Rows marked kFromKey go by the algorithm, so ptDefault gives PROV_RSA_FULL for RSA and PROV_DSS
// for DSA.
DWORD TElWinCertStorage::GetProviderType(TSBStorageProviderType provType, int32_t algorithm) {
  if (kProviders[provType].Type != kFromKey) return kProviders[provType].Type;
  switch (algorithm) {
    case SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION: return PROV_RSA_FULL;
    case SB_CERT_ALGORITHM_ID_DSA: return PROV_DSS;
    case SB_CERT_ALGORITHM_GOST_R3410_1994: return 71;
    case SB_CERT_ALGORITHM_GOST_R3410_2001: return 75;
    default: return PROV_DSS_DH;
  }
}

// Exports the public half of the key, turns the blob into DER and reads modulus and exponent from
// it. The caller must pass both numbers already trimmed, since just the key's side is trimmed
// here. A step that fails counts as no match, so the search can move on.
bool TElWinCertStorage::KeyMatches(HCRYPTKEY key, const ByteArray& modulus, const ByteArray& exponent) {
  // A key that already carries a certificate is that certificate's.
  DWORD size = 0;
  // Asks for the size alone; a nonzero size is enough to know that a certificate is stored with
  // the key.
  if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) && size != 0) return false;
  ByteArray blob = QuerySized<DWORD>(
      [&](uint8_t* buffer, DWORD& n) { return CryptExportKey(key, 0, PUBLICKEYBLOB, 0, buffer, &n) != 0; });
  if (blob.empty()) return false;
  int32_t blobType = 0;
  ByteArray der = QuerySized([&](uint8_t* buffer, int32_t& n) {
    return ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), buffer, n, blobType) == 0;
  });
  if (der.empty()) return false;
  ByteArray m, e;
  if (!DecodePublicKeyValues(der, true, m, e)) return false;
  // Without trimming, equal numbers could differ in length: 00 C3 5A and C3 5A are the same value
  // but not the same array.
  return Trimmed(m.data(), static_cast<int32_t>(m.size())) == modulus &&
         Trimmed(e.data(), static_cast<int32_t>(e.size())) == exponent;
}

// Returns false when no container holds the key and throws for an algorithm other than RSA, or
// when the provider cannot be opened for listing. The output parameters are written just on a
// match.
bool TElWinCertStorage::FindMatchingPrivateKey(TElX509Certificate* certificate, const UString& containerName,
                                               UString& foundContainer, UString& providerName, DWORD& provType,
                                               DWORD& keySpec) {
  const int32_t algorithm = certificate->GetPublicKeyAlgorithm();
  if (algorithm != SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION) throw ERadadeRadizavoError(0, "Unsupported algorithm");
  int32_t mSize = 0, eSize = 0;
  // The first call, without buffers, yields the two sizes; the second fills arrays of those sizes.
  certificate->GetRSAParams(nullptr, mSize, eSize, nullptr);
  if (mSize <= 0 || eSize <= 0) return false;
  ByteArray m(static_cast<size_t>(mSize)), e(static_cast<size_t>(eSize));
  if (!certificate->GetRSAParams(m.data(), mSize, eSize, e.data())) return false;
  const ByteArray modulus = Trimmed(m.data(), mSize), exponent = Trimmed(e.data(), eSize);

  const UString name = GetProviderString(FProvider);
  const DWORD type = GetProviderType(FProvider, algorithm);
  const DWORD flags = KeySetFlags();
  std::vector<UString> containers;
  if (!containerName.empty()) {
    containers.push_back(containerName);
  } else {
    TAcquired verify;
    // CRYPT_VERIFYCONTEXT opens the provider without a container, which is enough to list the
    // names. A failure here is raised because there would be nothing to search.
    if (!CryptAcquireContextW(&verify.Prov, nullptr, NameOrNull(name), type, flags | CRYPT_VERIFYCONTEXT))
      RaiseLastWin32Error();
    containers = EnumContainers(verify.Prov);
  }
  for (const UString& container : containers) {
    TAcquired context;
    // A container that does not open is passed over, so one inaccessible entry does not end the
    // search. This holds for a container named by the caller too, which then ends as not found.
    if (!CryptAcquireContextW(&context.Prov, container.c_str(), NameOrNull(name), type, flags)) continue;
    // A container can hold a signature key and an exchange key. The signature key is tried first
    // and so wins if both match.
    for (DWORD kind : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      // Declared after the context, so the key is destroyed before its provider is released.
      TAcquired key{0, 0};
      if (!CryptGetUserKey(context.Prov, kind, &key.Key)) continue;
      if (!KeyMatches(key.Key, modulus, exponent)) continue;
      foundContainer = container;
      // This is empty for ptDefault; the binding overload then asks the provider for its real
      // name.
      providerName = name;
      provType = type;
      keySpec = kind;
      return true;
    }
  }
  return false;
}

// Exports the key, creates the container, imports the key and then sets the property on the
// context. On success the handles are closed while the container stays, and InternalAdd relies on
// an exception to take the certificate out again.
void TElWinCertStorage::SetPrivateKeyForCertificate(PCCERT_CONTEXT context, TElX509Certificate* certificate,
                                                    bool exportable, bool isProtected) {
  ByteArray keyDer = QuerySized([&](uint8_t* buffer, int32_t& size) { return certificate->SaveKeyToBuffer(buffer, size); });
  if (keyDer.empty()) throw EElCertStorageError(0, winstore::SFailedToRetrievePrivateKey);
  struct TWipe {
    ByteArray& Bytes;
    // Overwrites the plain key bytes on every way out, exceptions included. It holds a reference,
    // so it must be declared after the array it wipes.
    ~TWipe() { std::fill(Bytes.begin(), Bytes.end(), 0); }
  } wipeKey{keyDer};

  GUID guid;
  if (CoCreateGuid(&guid) != S_OK) throw EElCertStorageError(0, winstore::SFailedToRetrievePrivateKey);
  // The text takes 32 hex digits, 4 hyphens and 2 braces, 38 characters, plus the terminator,
  // which fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  const UString container = FromUTF8(text);

  const int32_t algorithm = certificate->GetPublicKeyAlgorithm();
  UString providerName = GetProviderString(FProvider);
  DWORD provType = GetProviderType(FProvider, algorithm);
  // RSA and DSA keep the configured provider, while the GOST algorithms replace it with their own.
  // An unknown algorithm is refused here, before a container exists.
  switch (algorithm) {
    case SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION:
    case SB_CERT_ALGORITHM_ID_DSA: break;
    case SB_CERT_ALGORITHM_GOST_R3410_1994:
      providerName = GetProviderString(ptCryptoProGOST94);
      provType = 71;
      break;
    case SB_CERT_ALGORITHM_GOST_R3410_2001:
      providerName = GetProviderString(ptCryptoProGOST2001);
      provType = 75;
      break;
    default: throw EElCertStorageError(0, winstore::SFailedToRetrievePrivateKey);
  }
  const DWORD keySet = KeySetFlags();
  TAcquired acquired;
  // CRYPT_NEWKEYSET fails if the container already exists, so a key already stored is not
  // overwritten.
  if (!CryptAcquireContextW(&acquired.Prov, container.c_str(), NameOrNull(providerName), provType,
                            CRYPT_NEWKEYSET | keySet))
    RaiseLastWin32Error();
  // From here on a failure takes the new container away again, key and all.
  auto fail = [&](auto&& raise) {
    // The cleanup calls can change the last error, so it is kept and put back for a raise that
    // reads it.
    DWORD error = GetLastError();
    if (acquired.Key != 0) CryptDestroyKey(acquired.Key);
    // Zeroing the handles keeps the destructor of acquired from releasing them a second time.
    acquired.Key = 0;
    CryptReleaseContext(acquired.Prov, 0);
    acquired.Prov = 0;
    HCRYPTPROV gone = 0;
    // With CRYPT_DELETEKEYSET the call deletes the container and gives no usable handle, so gone
    // needs no release.
    CryptAcquireContextW(&gone, container.c_str(), NameOrNull(providerName), provType, CRYPT_DELETEKEYSET | keySet);
    SetLastError(error);
    // The callable must throw: the code after a fail call assumes that the provider is still open.
    raise();
  };

  const TElAlgorithmIdentifier* identifier = certificate->GetPublicKeyAlgorithmIdentifier();
  const ByteArray oid = identifier != nullptr ? identifier->GetAlgorithmOID() : ByteArray();
  ByteArray blob = QuerySized([&](uint8_t* buffer, int32_t& size) {
    return WriteMSKeyBlobEx(keyDer.data(), static_cast<int32_t>(keyDer.size()), buffer, size, oid);
  });
  // The blob holds the private key in the clear as well, so it gets the same wiping.
  TWipe wipeBlob{blob};
  if (blob.empty()) fail([] { throw EElCertStorageError(0, "Invalid private key"); });
  // A GOST blob is written from the 32-byte raw key, not from the key's DER form that arrives
  // here, so no GOST key reaches this point: GOST keys are not put into a key container.
  DWORD importFlags = (exportable ? CRYPT_EXPORTABLE : 0) | (isProtected ? CRYPT_USER_PROTECTED : 0);
  if (!CryptImportKey(acquired.Prov, blob.data(), static_cast<DWORD>(blob.size()), 0, importFlags, &acquired.Key))
    fail([] { RaiseLastWin32Error(); });

  UString ownName;
  // The provider is asked for its name because providerName may be empty, and the property should
  // name the provider that really holds the key.
  if (!ProvText(acquired.Prov, PP_NAME, 0, ownName)) fail([] { RaiseLastWin32Error(); });
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<char16_t*>(container.c_str());
  info.pwszProvName = const_cast<char16_t*>(ownName.c_str());
  info.dwProvType = provType;
  // Records the machine key set when it was used, so that a later lookup searches the same place
  // the container was created in.
  info.dwFlags = keySet;
  info.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    fail([] { RaiseLastWin32Error(); });
}

// Writes the property for a container that already exists. That container is not deleted on
// failure, since it was there before the add.
void TElWinCertStorage::SetPrivateKeyForCertificate(PCCERT_CONTEXT context, const UString& providerName,
                                                    const UString& containerName, DWORD provType, DWORD keySpec) {
  UString name = providerName;
  if (name.empty()) {
    TAcquired acquired;
    if (!CryptAcquireContextW(&acquired.Prov, containerName.c_str(), nullptr, provType, KeySetFlags()))
      RaiseLastWin32Error();
    if (!ProvText(acquired.Prov, PP_NAME, 0, name)) RaiseLastWin32Error();
  }
  CRYPT_KEY_PROV_INFO info{};
  // The property structure just points at these strings, so they must live until the call below
  // returns.
  info.pwszContainerName = const_cast<char16_t*>(containerName.c_str());
  info.pwszProvName = name.empty() ? nullptr : const_cast<char16_t*>(name.c_str());
  info.dwProvType = provType;
  info.dwFlags = KeySetFlags();
  info.dwKeySpec = keySpec;
  if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) RaiseLastWin32Error();
}

// Appends to the list without clearing it. The provider comes from the argument, but the choice
// between user and machine containers still follows the storage's access type.
void TElWinCertStorage::ListKeyContainers(TElStringList& list, TSBStorageProviderType provType) {
  const UString name = GetProviderString(provType);
  const DWORD type =
      provType == ptDefault ? PROV_RSA_FULL : GetProviderType(provType, SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION);
  TAcquired verify;
  if (!CryptAcquireContextW(&verify.Prov, nullptr, NameOrNull(name), type, KeySetFlags() | CRYPT_VERIFYCONTEXT))
    RaiseLastWin32Error();
  for (const UString& container : EnumContainers(verify.Prov)) list.Add(container);
}

// Where the provider type follows the key, RSA is assumed: ptDefault deletes from the default
// PROV_RSA_FULL provider. Certificates bound to the container are not touched and keep their
// property.
void TElWinCertStorage::DeleteKeyContainer(const UString& containerName) {
  if (containerName.empty()) return;
  const UString name = GetProviderString(FProvider);
  HCRYPTPROV gone = 0;
  if (!CryptAcquireContextW(&gone, containerName.c_str(), NameOrNull(name),
                            GetProviderType(FProvider, SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION),
                            CRYPT_DELETEKEYSET | KeySetFlags()))
    RaiseLastWin32Error();
}

}  // namespace selvaro
