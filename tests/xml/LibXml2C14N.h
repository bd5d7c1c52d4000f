// An independent canonicalizer for the tests: libxml2 canonicalizes a whole document, or the
// subtree of the element whose Id ("Id", "ID", "id" or an attribute of declared type ID) has a
// value. Entities are substituted and DTD default attributes added; nothing is fetched.
#pragma once

#include <string>

namespace selvaro::xmltest {

enum class LibXml2Mode { C14N10, Exclusive, C14N11 };

// The canonical bytes, or throws std::runtime_error when libxml2 refuses the document.
std::string LibXml2Canonicalize(const std::string& xml, LibXml2Mode mode, bool comments, const std::string& id,
                                const std::string& inclusivePrefixes = std::string());

}  // namespace selvaro::xmltest
