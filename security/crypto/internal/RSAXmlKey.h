// The XML key-value form of an RSA key (<RSAKeyValue> with Base64 integers) and the completion
// of a private key from its two primes.
#pragma once

#include <string>
#include <string_view>

#include "security/base/SBTypes.h"
#include "security/crypto/SBRSA.h"

namespace selvaro::rsaxml {

struct KeyValue {
  ByteArray Modulus, Exponent, D, P, Q, DP, DQ, InverseQ;
};

// Comments are removed first (an unclosed one fails); the root must be RSAKeyValue (any
// prefix); known children are Base64-decoded, others ignored. False also without both Modulus
// and Exponent.
bool Parse(std::string_view xml, KeyValue& out);
// full: all eight values; otherwise Modulus, Exponent and, when not empty, D.
std::string Write(const KeyValue& value, bool full);
// Needs both primes (and n, e): computes d when empty, then dP, dQ and qInv. False when the
// numbers do not make a key (no inverse, a prime of 0 or 1, p * q not n).
bool CompleteFromPrimes(TSBRSAPrivateKeyParts& parts);

}  // namespace selvaro::rsaxml
