// Small rules the signature engine's modules share.
#pragma once

#include <string>

#include "security/crypto/SBRandom.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCore.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro::xmldsig {

// Whether n is root or below it.
inline bool IsInside(const TElXMLDOMNode* n, const TElXMLDOMNode* root) {
  for (; n; n = n->GetParentNode())
    if (n == root) return true;
  return false;
}

// The digits of the Ids the engine makes: a random number from 0 to 2147483646.
inline UString RandomDigits() {
  std::string d = std::to_string(SBRndGenerate(uint32_t(0x7FFFFFFF)));
  return UString(d.begin(), d.end());
}

// The PSS settings of a signature method: the fixed-hash methods carry their own (MGF1, salt as
// long as the digest, trailer 1); rsa-pss takes them from its parameters (725786 for parameters of
// another kind), or SHA-256, MGF1, 32 and 1 without.
void PSSSettings(TElXMLSignatureMethod method, const TElXMLAlgorithmParameters* parameters, TElXMLDigestMethod& digest,
                 int32_t& mgf, int32_t& salt, int32_t& trailer);

// The integer text of element (blanks around it allowed), read as UTF-8; anything else raises
// EConvertError naming the element: "'text' is not a valid integer value in ds:HMACOutputLength".
int32_t ReadCount(const TElXMLDOMElement* element);

// The Base64 content of element (the strict text, or all text below it); a failed decode names
// the element: "Decode from Base64 failed: ds:DigestValue." (725250).
ByteArray Base64OfElement(const TElXMLDOMElement* element, bool strict = true);

// What make() builds (a hash or MAC function for the algorithm the document names by uri); the
// crypto layer's refusal, which carries numbers only, becomes 725763 naming the URI.
template <class Make>
auto NamingAlgorithm(UStringView uri, Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (const EElXMLError&) {
    throw;
  } catch (const ERadadeRadizavoError& e) {
    throw EElXMLSecurityError(kErrHashNotSupported,
                              FormatErrorMessage("Hash algorithm not supported: \"%s\" (%s)", {uri, e.what()}));
  }
}

// Refuses (725778) an HMAC truncated below 80 bits or half its hash, or longer than the hash;
// algorithms that are not HMAC pass.
void CheckHMACOutputLength(UStringView algorithm, int32_t bits);

}  // namespace selvaro::xmldsig
