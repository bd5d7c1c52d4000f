// Canonical XML output: Canonical XML 1.0 and 1.1 (inclusive) and Exclusive XML Canonicalization
// 1.0, with or without comments, of a whole document or of one element's subtree in the context
// of its document. The result is UTF-16; callers convert it to UTF-8 before digesting.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "security/xml/SBXMLCore.h"

namespace selvaro {

// What a canonical form covers. A whole document (a same-document reference URI="") keeps the
// comments and processing instructions around the document element; a subtree (a reference by
// Id, or an element canonicalized where it stands) never has them.
enum TElXMLCanonContext { xccSubtree, xccWholeDocument };

// Nodes a canonical form leaves out, each with everything below it (an enveloped signature's
// Signature element); the text around them stays. The tree is not changed.
using TElXMLExcludedNodes = std::span<TElXMLDOMNode* const>;

// The canonical form of element where it stands in its document: namespaces and xml:* attributes
// in scope come from its real ancestors. prefixList is the exclusive form's InclusiveNamespaces
// list ("#default" for the default namespace); the other methods ignore it. A subtree's form is
// empty when element or one of its ancestors is excluded; the whole document's form (context
// xccWholeDocument of the document element) is XMLCanonicalizeDocument's, which keeps the comments
// and processing instructions around an excluded document element. xcmNone and xcmMinCanon are not
// canonical forms and raise EElXMLError. The exclusive forms leave the tree as it is; the inclusive
// ones leave in it the declarations a save adds to a built tree.
UString XMLCanonicalize(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                        TElXMLCanonContext context = xccSubtree, TElXMLExcludedNodes excluded = {});
// The same form handed to sink in pieces as it is made (a surrogate pair is never split).
void XMLCanonicalize(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method,
                     const std::function<void(UStringView)>& sink, UStringView prefixList,
                     TElXMLCanonContext context = xccSubtree, TElXMLExcludedNodes excluded = {});
// The canonical form of a whole document, without the excluded nodes.
UString XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                                UStringView prefixList = UStringView(), TElXMLExcludedNodes excluded = {});

// The same form handed to sink in pieces as it is made (a surrogate pair is never split), so
// that a large document's form is never held whole.
void XMLCanonicalizeDocument(TElXMLDOMDocument& document, TElXMLCanonicalizationMethod method,
                             const std::function<void(UStringView)>& sink, UStringView prefixList = UStringView(),
                             TElXMLExcludedNodes excluded = {});

// The InclusiveNamespaces list parsed: distinct prefixes in order, "#default" as the empty prefix.
std::vector<UString> XMLParsePrefixList(UStringView list);

// Orders strings by Unicode code point (UTF-16 code units sort surrogates below U+E000..U+FFFF).
int XMLCompareCodePoints(UStringView a, UStringView b);

namespace xmlinternal {
class TElXMLCanonicalizer;
}

// The canonical start tags of a tree written in place from its top (a save in a canonical method),
// element by element as the writer enters and leaves them; names are checked and bound as the
// save binds them.
class TElXMLCanonicalTags {
 public:
  explicit TElXMLCanonicalTags(TElXMLDOMDocument* document);
  ~TElXMLCanonicalTags();
  TElXMLCanonicalTags(const TElXMLCanonicalTags&) = delete;
  TElXMLCanonicalTags& operator=(const TElXMLCanonicalTags&) = delete;
  // Starts below parent.
  void Reset(TElXMLDOMNode* parent);
  // Enters element: its start tag.
  UString Enter(TElXMLDOMElement& element);
  // Leaves the element entered last.
  void Leave();

 private:
  std::unique_ptr<xmlinternal::TElXMLCanonicalizer> fImpl;
};

// The canonicalizer behind GetOuterXMLCanonical: the document as context means the whole document.
UString XMLCanonicalizeInContext(TElXMLDOMElement& element, TElXMLCanonicalizationMethod method, UStringView prefixList,
                                 TElXMLDOMNode* referenceNode);

}  // namespace selvaro
