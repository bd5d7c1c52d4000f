// Field readers over the shared DER cursor for the revocation lists, OCSP responses and
// time-stamp tokens. Each answers false for anything that is not the field in DER, so that
// every caller can refuse hostile input with its own error.
#pragma once

#include <memory>
#include <vector>

#include "security/asn1/SBDERReader.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBTypes.h"

namespace selvaro {
class TElX509Certificate;
}

namespace selvaro::pkider {

using der::Element;
using der::Reader;

// The bytes of a (pointer, size) buffer; none for a null pointer or a size below one.
inline ByteSpan BufferSpan(const void* buffer, int32_t size) {
  return ByteSpan(static_cast<const uint8_t*>(buffer), buffer && size > 0 ? static_cast<size_t>(size) : 0);
}

// A load: `clear` empties the object, `read` fills it; when reading fails the object is emptied
// again and the error passes on, so that no half-read object is left.
template <class Clear, class Read>
void LoadOrClear(Clear&& clear, Read&& read) {
  clear();
  try {
    read();
  } catch (...) {
    clear();
    throw;
  }
}

// An INTEGER (or, with that tag, an ENUMERATED) in DER's shortest form; `value` gets its content.
bool ReadInteger(const Element& e, ByteArray& value, uint8_t tag = 0x02);
// The same for a non-negative value that fits in 31 bits.
bool ReadSmallInteger(const Element& e, int32_t& value, uint8_t tag = 0x02);
// An OBJECT IDENTIFIER's content octets.
bool ReadOID(const Element& e, ByteArray& oid);
// UTCTime "YYMMDDhhmmssZ" or GeneralizedTime "YYYYMMDDhhmmss[.f...]Z", the forms DER allows.
bool ReadTime(const Element& e, TElDateTime& value);
// AlgorithmIdentifier: the algorithm's OID and the encoded parameters (empty when absent).
bool ReadAlgorithm(const Element& e, ByteArray& oid, ByteSpan& parameters, der::Rules rules = der::Rules::DER);
// A Name as the certificate reader keeps it: each attribute with its group, a primitive value as
// its content with its string tag, a constructed one as its whole encoding with tag 0.
bool ReadName(const Element& e, TElRelativeDistinguishedName& name);
// Every element of `content` loaded as a certificate whose DER is that element's, byte for byte.
// With `otherChoices` (a CMS CertificateSet) the other kinds of certificate, tagged [0] to [3],
// are passed over. `rules` are those of the list around the certificates; each certificate itself
// is read as DER, since its signature covers its encoding.
bool ReadCertificates(ByteSpan content, std::vector<std::unique_ptr<TElX509Certificate>>& out,
                      bool otherChoices = false, der::Rules rules = der::Rules::DER);
// The value of the extension `oid` in an Extensions SEQUENCE: false when the list is malformed;
// `found` tells whether the extension is there.
bool FindExtension(const Element& extensions, ByteSpan oid, bool& found, ByteSpan& value);

// Whether extensions is an Extensions SEQUENCE whose every item is a well-formed Extension, none
// of which is read.
bool WellFormedExtensions(const Element& extensions);

}  // namespace selvaro::pkider
