// The key-provider record of a store certificate, and the availability of its key.
#include "security/winstore/SBWinStoreKey.h"

#include <cstring>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/base/SBStrUtils.h"
#include "security/winstore/SBWinCrypt.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"

namespace selvaro::winstore {

// Reads the key-provider record of a certificate context and works out whether the private key it
// names can be used and, if not, why. StoreKeyStateOf is the centre: it checks that a record
// exists, hands the certificate to a provider key and turns that key's answer into one state with
// an optional detail text. StoreKeyIsAvailable, StoreKeyText and StoreKeyRefusal all build on that
// state, so listings and refusals agree. Kinds of key that the store does not sign with are named
// from the certificate alone, and DssSignatureToDer separately re-encodes a raw signature.
bool ReadStoreKeyRecord(PCCERT_CONTEXT context, TStoreKeyRecord& record) {
  DWORD size = 0;
  // The first call asks only for the size. A property smaller than the structure is refused,
  // because the memcpy below would read past the buffer.
  if (context == nullptr || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
      size < sizeof(CRYPT_KEY_PROV_INFO))
    return false;
  // The buffer holds the structure followed by the strings its pointers refer to, so it must live
  // until both names have been copied into the record.
  std::vector<uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, buffer.data(), sizeof info);
  record.ContainerName = info.pwszContainerName != nullptr ? info.pwszContainerName : u"";
  record.ProviderName = info.pwszProvName != nullptr ? info.pwszProvName : u"";
  record.ProvType = info.dwProvType;
  record.Flags = info.dwFlags;
  record.KeySpec = info.dwKeySpec;
  return true;
}

bool StoreKeyIsCertificates(PCCERT_CONTEXT context, HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey) {
  return context != nullptr && SelvaroWinCryptKeyIsCertificates(context, prov, keySpec, cngKey) != 0;
}

namespace {

// The algorithm OID of a SubjectPublicKeyInfo, as dotted text; empty when it does not read. Read
// from the DER, for the kinds the certificate object has no algorithm for.
std::string PublicKeyAlgorithmOID(const ByteArray& spki) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  try {
    // Walks down the first fields: outer SEQUENCE, algorithm SEQUENCE, then OBJECT IDENTIFIER.
    // Each count and type check must precede the cast or access that relies on it. For example,
    // the content bytes 2A 85 03 07 01 01 01 01 read as 1.2.643.7.1.1.1.1.
    if (!tree->LoadFromBuffer(spki) || tree->GetCount() != 1 || !tree->GetField(0)->CheckType(0x30, true)) return {};
    auto* info = static_cast<TElASN1ConstrainedTag*>(tree->GetField(0));
    if (info->GetCount() < 1 || !info->GetField(0)->CheckType(0x30, true)) return {};
    auto* algorithm = static_cast<TElASN1ConstrainedTag*>(info->GetField(0));
    if (algorithm->GetCount() < 1 || !algorithm->GetField(0)->CheckType(0x06, false)) return {};
    return ToUTF8(OIDToStr(static_cast<TElASN1SimpleTag*>(algorithm->GetField(0))->GetContent()));
  } catch (const ERadadeRadizavoError&) {
    return {};
  }
}

}  // namespace

std::string StoreKeyKindNotSigned(PCCERT_CONTEXT context, bool keyStorage) {
  if (context == nullptr) return {};
  TElX509Certificate cert;
  try {
    cert.LoadFromBuffer(context->pbCertEncoded, static_cast<int32_t>(context->cbCertEncoded));
  } catch (const std::exception&) {
    return {};
  }
  const int32_t algorithm = cert.GetPublicKeyAlgorithm();
  // Kinds the store signs with leave first. An EC key therefore gives an empty result with
  // keyStorage set, and reaches the switch as "an EC key" without it.
  if (algorithm == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION || (keyStorage && algorithm == SB_CERT_ALGORITHM_EC)) return {};
  switch (algorithm) {
    case SB_CERT_ALGORITHM_ID_DSA: return "a DSA key";
    case SB_CERT_ALGORITHM_EC: return "an EC key";
    case SB_CERT_ALGORITHM_ID_RSAPSS: return "an RSA-PSS key";
    case SB_CERT_ALGORITHM_DH_PUBLIC: return "a Diffie-Hellman key";
    case SB_CERT_ALGORITHM_GOST_R3410_1994: return "a GOST R 34.10-94 key";
    case SB_CERT_ALGORITHM_GOST_R3410_2001: return "a GOST R 34.10-2001 key";
    default: break;
  }
  // Reached only for algorithms the switch does not name, so the certificate's own DER is the last
  // source for a description.
  const std::string oid = PublicKeyAlgorithmOID(cert.GetFullPublicKeyInfo());
  if (oid == "1.2.643.7.1.1.1.1" || oid == "1.2.643.7.1.1.1.2") return "a GOST R 34.10-2012 key";
  return oid.empty() ? "a key of an unknown kind" : "a key of algorithm " + oid;
}

bool StoreKeyIsAvailable(PCCERT_CONTEXT context) { return StoreKeyStateOf(context) == TStoreKeyState::Available; }

TStoreKeyState StoreKeyStateOf(PCCERT_CONTEXT context, std::string* detail) {
  // Cleared first, so a state that sets no detail cannot leave the caller with text from an
  // earlier call.
  if (detail != nullptr) detail->clear();
  TStoreKeyRecord record;
  // The record is read here only to prove that it exists; its fields are not used in choosing the
  // state.
  if (context == nullptr || !ReadStoreKeyRecord(context, record)) return TStoreKeyState::NoRecord;
  // The provider key's own answer, the acquisition a signature makes, so that every listing and
  // every signature tell the same.
  TElWin32CryptoKey key(Win32CryptoProvider());
  // The key gets a duplicated reference, so the caller's own context is still the caller's to
  // free.
  key.SetKeyProp(SB_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromPointer(CertDuplicateCertificateContext(context)));
  if (key.GetIsSecret()) return TStoreKeyState::Available;
  // Asked only once the key has turned out not to be secret. A problem without a case of its own
  // is reported as Missing.
  switch (key.KeyProblem()) {
    case TElWin32CryptoKey::TKeyProblem::Damaged:
      if (detail != nullptr) *detail = key.DamagedKeyFile();
      return TStoreKeyState::Damaged;
    case TElWin32CryptoKey::TKeyProblem::KindNotSigned:
      if (detail != nullptr) *detail = key.KeyKind();
      return TStoreKeyState::KindNotSigned;
    case TElWin32CryptoKey::TKeyProblem::NotCertificates: return TStoreKeyState::NotItsOwn;
    case TElWin32CryptoKey::TKeyProblem::Unreadable:
      if (detail != nullptr) *detail = key.UnreadableKey();
      return TStoreKeyState::Unreadable;
    default: return TStoreKeyState::Missing;
  }
}

std::string StoreKeyText(PCCERT_CONTEXT context) {
  std::string detail;
  const TStoreKeyState state = StoreKeyStateOf(context, &detail);
  TStoreKeyRecord record;
  // StoreKeyStateOf does not hand out its record, so it is read again for the provider name. If
  // that read fails, the text is the same as for no record.
  if (state == TStoreKeyState::NoRecord || !ReadStoreKeyRecord(context, record)) return "no private key";
  if (state == TStoreKeyState::NotItsOwn) return "no private key (its record names another certificate's key)";
  // At most one suffix follows, since there is a single state: provider P with a damaged file k1
  // gives "private key in P (damaged: k1)", and an available key gets no suffix.
  std::string text = "private key in " + ToUTF8(record.ProviderName);
  if (state == TStoreKeyState::Missing) text += " (missing)";
  if (state == TStoreKeyState::Damaged) text += " (damaged: " + detail + ")";
  if (state == TStoreKeyState::KindNotSigned) text += " (" + detail + ", not a kind the store signs with)";
  if (state == TStoreKeyState::Unreadable) text += " (" + detail + ")";
  return text;
}

std::string StoreKeyRefusal(PCCERT_CONTEXT context) {
  std::string detail;
  switch (StoreKeyStateOf(context, &detail)) {
    case TStoreKeyState::NotItsOwn: return "its record names another certificate's key";
    case TStoreKeyState::Damaged: return "its key file " + detail + " is damaged";
    case TStoreKeyState::KindNotSigned: return "its private key is " + detail + ", not a kind the store signs with";
    case TStoreKeyState::Unreadable: return "its private key cannot be reached: " + detail;
    case TStoreKeyState::NoRecord: {
      // A record there that cannot be read (a folder in its place) names no key anyone can know.
      DWORD prop = 0;
      // Steps through the context's unreadable properties until a null path ends the list, looking
      // for the key record. Finding none means the certificate names no key, and the result is
      // empty.
      for (DWORD i = 0; const char* path = SelvaroWinCryptUnreadableProperty(context, i, &prop); ++i)
        if (prop == CERT_KEY_PROV_INFO_PROP_ID) return std::string("its key record ") + path + " cannot be read";
      return {};
    }
    // Its record names a key whose file is not there (never written, or removed, even as it was opened).
    case TStoreKeyState::Missing: return "the private key its record names is not there: its key file is gone";
    default: return {};
  }
}

// DER integers are most significant byte first, so each half is reversed. With input bytes
// numbered 0 to 39, r becomes bytes 19 down to 0 and s bytes 39 down to 20. A 64-byte signature
// comes back as it was, not as DER, so callers cannot assume the result is encoded.
ByteArray DssSignatureToDer(ByteSpan signature) {
  if (signature.size() != 40) return ByteArray(signature.begin(), signature.end());
  // Each half is its own little-endian number: reversing the whole would swap r and s.
  ByteArray r(signature.rend() - 20, signature.rend()), s(signature.rbegin(), signature.rbegin() + 20);
  return WriteArraySequence({WriteInteger(r), WriteInteger(s)});
}

}  // namespace selvaro::winstore
