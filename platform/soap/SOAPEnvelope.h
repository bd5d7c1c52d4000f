// SOAP 1.1 envelopes written and read with the XML document model.
#pragma once

#include "platform/soap/SOAPMessage.h"
#include "security/base/SBTypes.h"

namespace selvaro {

inline constexpr char16_t kSOAPEnvelopeNamespace[] = u"http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char16_t kXMLSchemaInstanceNamespace[] = u"http://www.w3.org/2001/XMLSchema-instance";

// The UTF-8 bytes of an envelope whose Body holds `body`, without a Header. Each namespace of
// the body gets one prefix, declared on the Envelope. Text with characters that XML 1.0 cannot
// carry raises ESOAPError.
ByteArray WriteSOAPEnvelope(const TSoapElement& body);

// The element inside the Body of a SOAP 1.1 envelope. A Fault raises ERemotableException with
// its fault string; input that is not a SOAP 1.1 envelope with one body element, that carries a
// document type declaration, or whose body names an element with an undeclared prefix, raises
// ESOAPError.
TSoapElement ReadSOAPEnvelope(ByteSpan data);

}  // namespace selvaro
