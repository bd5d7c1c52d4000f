// The DigestInfo of PKCS#1 v1.5 signatures: SEQUENCE { SEQUENCE { hash OID, NULL }, OCTET STRING
// digest }, written and read in one place for every provider that builds or takes one apart.
#pragma once

#include "security/base/SBTypes.h"

namespace selvaro {

// The DER DigestInfo of a digest under a hash OID (its content octets), parameters NULL.
ByteArray EncodeDigestInfo(ByteSpan hashOID, ByteSpan digest);

// The hash OID (content octets) and the digest of a DER DigestInfo that is all of `der`, whose
// algorithm parameters are NULL or absent. False, with nothing set, for anything else.
bool DecodeDigestInfo(ByteSpan der, ByteArray& hashOID, ByteArray& digest);

}  // namespace selvaro
