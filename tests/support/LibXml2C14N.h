// An independent canonicalizer for the tests: libxml2 canonicalizes a whole document, the
// subtree of the element whose Id ("Id", "ID", "id" or an attribute of declared type ID) has a
// value, or the subtree of an element chosen by local name and namespace (a SignedInfo has no Id). Entities are substituted and DTD default attributes added; nothing is fetched.
#pragma once

#include <string>
#include <vector>

namespace selvaro::testsupport {

enum class LibXml2Mode { C14N10, Exclusive, C14N11 };

// The canonical bytes, or throws std::runtime_error when libxml2 refuses the document. The node
// set is the document (id empty) or the subtree of id, less the subtrees of the elements whose
// Ids are in excludedIds (the enveloped-signature transform's node set).
std::string LibXml2Canonicalize(const std::string& xml, LibXml2Mode mode, bool comments, const std::string& id,
                                const std::string& inclusivePrefixes = std::string(),
                                const std::vector<std::string>& excludedIds = {});

// Inclusive C14N 1.0 of the index-th element (in document order) with that local name and
// namespace; throws std::runtime_error when libxml2 refuses the document or finds no such element.
std::string LibXml2CanonicalizeElement(const std::string& xml, const std::string& localName,
                                       const std::string& namespaceURI, bool comments, int index = 0);

}  // namespace selvaro::testsupport
