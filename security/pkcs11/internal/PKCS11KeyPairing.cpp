#include "security/pkcs11/internal/PKCS11KeyPairing.h"

#include <algorithm>

#include "security/asn1/SBASN1Tree.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/pkcs11/SBPKCS11CryptoProvKey.h"

namespace selvaro::pkcs11 {

namespace {

// The attribute, or nothing when the token refuses it or has none.
ByteArray Read(TElPKCS11Object* o, CK_ULONG_VALUE attribute) {
  try {
    return o->GetAttribute(attribute);
  } catch (const ERadadeRadizavoError&) {
    return {};
  }
}

ByteArray Content(const ByteArray& der, int32_t tag) {
  int32_t found = 0;
  ByteArray content = der.empty() ? ByteArray{} : ASN1ReadSimpleValue(der, found);
  return found == tag ? content : ByteArray{};
}

TKeyMatch Same(bool equal) { return equal ? TKeyMatch::Equal : TKeyMatch::Differs; }

}  // namespace

TKeyMatch ComparePublicValue(TElPKCS11Object* key, const TElX509Certificate& cert) {
  const ByteArray bits = cert.GetPublicKeyBlob();
  if (bits.empty()) return TKeyMatch::Unknown;
  // The whole SubjectPublicKeyInfo is decisive only when equal: another token may encode the
  // same key's parameters differently.
  ByteArray info = Read(key, CKA_PUBLIC_KEY_INFO);
  if (!info.empty() && info == cert.GetFullPublicKeyInfo()) return TKeyMatch::Equal;
  switch (cert.GetPublicKeyAlgorithm()) {
    case SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION:
    case SB_CERT_ALGORITHM_ID_RSAPSS:
    case SB_CERT_ALGORITHM_ID_RSAOAEP: {
      ByteArray modulus = TruncateZeros(Read(key, CKA_MODULUS));
      if (modulus.empty()) return TKeyMatch::Unknown;
      ByteArray m, e;
      if (!DecodePublicKeyValues(bits, true, m, e)) return TKeyMatch::Unknown;
      ByteArray exponent = TruncateZeros(Read(key, CKA_PUBLIC_EXPONENT));
      return Same(modulus == TruncateZeros(m) && (exponent.empty() || exponent == TruncateZeros(e)));
    }
    case SB_CERT_ALGORITHM_EC: {
      ByteArray point = Read(key, CKA_EC_POINT);
      if (point.empty()) return TKeyMatch::Unknown;
      ByteArray bare = Content(point, 0x04);
      return Same((bare.empty() ? point : bare) == bits);
    }
    case SB_CERT_ALGORITHM_ID_DSA: {
      // A private key's CKA_VALUE is its private x, never y.
      if (key->ObjectType() != otPublicKey) return TKeyMatch::Unknown;
      ByteArray y = TruncateZeros(Read(key, CKA_VALUE));
      if (y.empty()) return TKeyMatch::Unknown;
      return Same(y == TruncateZeros(Content(bits, 0x02)));
    }
    default:
      return TKeyMatch::Unknown;
  }
}

TElPKCS11Object* FindKeyOfCertificate(TElPKCS11SessionInfo* session, TSBPKCS11ObjectType type,
                                      const ByteArray& subject, const ByteArray& id, const TElX509Certificate& cert,
                                      bool subjectMustMatch, bool idMustMatch) {
  auto with = [&](TSBPKCS11ObjectType kind, TKeyMatch wanted) {
    return session->GetObjectBySubjectOrID(kind, subject, id, subjectMustMatch, idMustMatch,
                                           [&](TElPKCS11Object* o) { return ComparePublicValue(o, cert) == wanted; });
  };
  if (TElPKCS11Object* key = with(type, TKeyMatch::Equal)) return key;
  const int32_t algorithm = cert.GetPublicKeyAlgorithm();
  if (algorithm != SB_CERT_ALGORITHM_EC && algorithm != SB_CERT_ALGORITHM_ID_DSA) return with(type, TKeyMatch::Unknown);
  // An EC or DSA private key seldom shows its public value, and a shared ID names a candidate
  // only: the key pairs when a public key object with the certificate's value stands beside
  // exactly one private key of its ID. Anything less binds nothing, so nothing unproven is
  // signed with or deleted.
  if (type != otPrivateKey) return nullptr;
  TElPKCS11Object* pub = with(otPublicKey, TKeyMatch::Equal);
  const ByteArray pubID = pub ? Read(pub, CKA_ID) : ByteArray{};
  if (pubID.empty()) return nullptr;
  TElPKCS11Object* only = nullptr;
  for (int32_t i = 0; i < session->ObjectCount(); ++i) {
    TElPKCS11Object* o = session->Objects(i);
    if (o->ObjectType() != otPrivateKey || Read(o, CKA_ID) != pubID) continue;
    if (only) return nullptr;
    only = o;
  }
  if (!only || ComparePublicValue(only, cert) == TKeyMatch::Differs) return nullptr;
  // It must also be a candidate by the session's own subject-or-ID rule.
  TElPKCS11Object* candidate = session->GetObjectBySubjectOrID(
      otPrivateKey, subject, id, subjectMustMatch, idMustMatch, [&](TElPKCS11Object* o) { return o == only; });
  return candidate;
}

CK_ULONG_VALUE FindKeyObjectAgain(TElPKCS11SessionInfo* session, const TSBPKCS11KeyObjectIdentity& identity) {
  if (!identity.Known()) return 0;
  std::vector<std::unique_ptr<TElPKCS11Object>> listed;
  std::vector<CK_ULONG_VALUE> candidates;
  if (session->ObjectListCurrent()) {
    for (int32_t i = 0; i < session->ObjectCount(); ++i)
      if (session->Objects(i)->ObjectClass() == identity.Class) candidates.push_back(session->Objects(i)->Handle());
  } else {
    session->RefreshObjectList(listed);
    for (const auto& o : listed)
      if (o->ObjectClass() == identity.Class) candidates.push_back(o->Handle());
  }
  CK_ULONG_VALUE found = 0;
  for (CK_ULONG_VALUE h : candidates) {
    if (TSBPKCS11KeyObjectIdentity::Read(session->Module(), session->Handle(), h) != identity) continue;
    if (found) return 0;
    found = h;
  }
  return found;
}

ByteArray ObjectIdentity(TElPKCS11Object* object) {
  ByteArray identity;
  const auto add = [&](const ByteArray& part) {
    const auto n = static_cast<uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) identity.push_back(static_cast<uint8_t>(n >> shift));
    identity.insert(identity.end(), part.begin(), part.end());
  };
  const auto read = [&](CK_ULONG_VALUE attribute) {
    try {
      return object->GetAttribute(attribute);
    } catch (...) {
      // Hidden or not there: the same for every listing of the object.
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    return ByteArray();
  };
  // Read first: a wrapper knows its type once it has loaded.
  add(read(CKA_CLASS));
  std::vector<CK_ULONG_VALUE> attributes{CKA_LABEL, CKA_ID};
  switch (object->ObjectType()) {
    case otPublicKey:
    case otPrivateKey:
      attributes.insert(attributes.end(), {CKA_KEY_TYPE, CKA_MODULUS, CKA_EC_POINT});
      break;
    case otSecretKey: attributes.push_back(CKA_KEY_TYPE); break;
    default: attributes.push_back(CKA_VALUE); break;
  }
  for (CK_ULONG_VALUE attribute : attributes) add(read(attribute));
  return identity;
}

}  // namespace selvaro::pkcs11
