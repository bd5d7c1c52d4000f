// Canonical output of a node where it stands in its document, with some descendant subtrees
// left out (the enveloped signature), without copying the document.
#pragma once

#include <vector>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmldsig {

// node: a document (its whole canonical form), an element (its subtree in its own context) or a
// leaf. excluded: nodes below node (or node itself) whose subtrees are left out.
UString CanonicalizeInPlace(TElXMLDOMNode& node, TElXMLCanonicalizationMethod method, UStringView prefixList,
                            const std::vector<TElXMLDOMNode*>& excluded);

}  // namespace selvaro::xmldsig
