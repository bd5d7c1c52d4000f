// libxml2 as the independent canonicalizer of one element's subtree, chosen by local name and
// namespace (a SignedInfo has no Id to find it by).
#pragma once

#include <string>

namespace selvaro::xmldsigtest {

// Inclusive C14N 1.0 of the index-th element (in document order) with that local name and
// namespace; throws std::runtime_error when libxml2 refuses the document or finds no such element.
std::string LibXml2CanonicalizeElement(const std::string& xml, const std::string& localName,
                                       const std::string& namespaceURI, bool comments, int index = 0);

}  // namespace selvaro::xmldsigtest
