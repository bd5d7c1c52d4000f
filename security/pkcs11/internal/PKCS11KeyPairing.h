// Which token key object belongs to a certificate. CKA_ID and CKA_SUBJECT only name candidates:
// two key pairs may share an ID, so a key whose public value the token shows pairs only when that
// value is the certificate's.
#pragma once

#include "security/pki/SBX509.h"
#include "security/pkcs11/SBPKCS11Session.h"

namespace selvaro::pkcs11 {

enum class TKeyMatch { Differs, Equal, Unknown };

// The key object's public value (RSA modulus and exponent, EC point, DSA y, or the whole
// SubjectPublicKeyInfo) against the certificate's; Unknown when the token does not show it.
TKeyMatch ComparePublicValue(TElPKCS11Object* key, const TElX509Certificate& cert);

// The session's first key object of the type named by subject or ID (the session's rule) whose
// public value equals the certificate's. Failing that: for RSA the first whose value the token
// hides; for EC and DSA a private key only when a public key object with the certificate's value
// proves it (see the .cpp). nullptr when nothing pairs.
TElPKCS11Object* FindKeyOfCertificate(TElPKCS11SessionInfo* session, TSBPKCS11ObjectType type,
                                      const ByteArray& subject, const ByteArray& id, const TElX509Certificate& cert,
                                      bool subjectMustMatch = true, bool idMustMatch = true);

// The handle of the one object the session shows now with this identity: among its listed objects
// when the list is of the present numbering, else among the token's objects as listed now. 0 when
// no object, or more than one, has it.
CK_ULONG_VALUE FindKeyObjectAgain(TElPKCS11SessionInfo* session, const TSBPKCS11KeyObjectIdentity& identity);

// What an object shows that tells it from the others of its session and survives a login or
// logout (its handle may not): class, label, ID, and the value of a certificate or data object or
// the modulus or point of a key where the token shows them. Attributes the token refuses count as
// empty.
ByteArray ObjectIdentity(TElPKCS11Object* object);

}  // namespace selvaro::pkcs11
