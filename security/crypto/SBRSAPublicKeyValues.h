// The modulus and public exponent of an RSA public key in one call: DecodePublicKey's two calls
// (sizes, then values) in one place for every caller that wants the values as arrays.
#pragma once

#include "security/base/SBTypes.h"

namespace selvaro {

// The big-endian modulus and exponent (as DecodePublicKey gives them) of the bare SEQUENCE of the
// two INTEGERs (innerValuesOnly) or of a SubjectPublicKeyInfo; algID, when given, receives what
// DecodePublicKey reports. False, with both arrays empty, for input that does not decode.
bool DecodePublicKeyValues(ByteSpan blob, bool innerValuesOnly, ByteArray& modulus, ByteArray& exponent,
                           ByteArray* algID = nullptr);

}  // namespace selvaro
