// Distinguished names as the text of ds:X509IssuerName: RDNs in reverse order, separated by ",",
// attributes of one RDN by "+", values escaped as RFC 4514 asks. The signature engine keeps the
// full descriptor map; this is the part the certificate identifiers need.
#pragma once

#include "security/asn1/SBRDN.h"

namespace selvaro::xadesinternal {

UString FormatIssuerName(const TElRelativeDistinguishedName& name);
// False (name left as far as it was read) for text that is no distinguished name.
bool ParseIssuerName(UStringView text, TElRelativeDistinguishedName& name);

}  // namespace selvaro::xadesinternal
