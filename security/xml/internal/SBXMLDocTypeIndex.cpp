/*
 * Answers which names, prefixes and expanded names one element's own attributes take. The
 * constructor chooses by attribute count between filling three sets and leaving each question to
 * scan the element. The sets are a snapshot while scans see the live element, so its attributes
 * must stay unchanged, and the element alive, as long as the object is used.
 */
#include "security/xml/internal/SBXMLDocTypeIndex.h"

#include "security/xml/internal/SBXMLDomInternal.h"

namespace selvaro::xmlinternal {

namespace {
const TElXMLDOMAttr& AttributeAt(const TElXMLDOMElement& e, size_t i) {
  return *static_cast<const TElXMLDOMAttr*>(e.Attributes().GetItem(i));
}
}  // namespace

UString XMLExpandedKey(UStringView uri, UStringView local) {
  UString key;
  key.reserve(local.size() + 1 + uri.size());
  // With the local name first, the first blank ends it even if uri holds blanks: "id" in "urn:a"
  // gives "id urn:a".
  key.append(local).append(1, u' ').append(uri);
  return key;
}

TElXMLWrittenNames::TElXMLWrittenNames(const TElXMLDOMElement& e) : fElement(e) {
  const size_t n = e.HasAttributes() ? e.Attributes().GetLength() : 0;
  // Eight attributes are still scanned; nine fill the sets.
  if (n <= kFew) return;
  fIndexed = true;
  for (size_t i = 0; i < n; ++i) {
    const TElXMLDOMAttr& a = AttributeAt(e, i);
    fNames.insert(a.GetNodeName());
    // Declarations stay out of fExpanded, matching the scan in HasExpanded; the default one is
    // stored as "".
    if (IsDeclaration(a)) fDeclared.insert(UString(DeclaredPrefix(a)));
    else fExpanded.insert(XMLExpandedKey(a.NamespaceURIRef(), a.LocalNameRef()));
  }
}

bool TElXMLWrittenNames::Has(UStringView qname) const {
  if (fIndexed) return fNames.find(qname) != fNames.end();
  return fElement.HasAttribute(qname);
}

bool TElXMLWrittenNames::Declares(UStringView prefix) const {
  if (fIndexed) return fDeclared.find(prefix) != fDeclared.end();
  const size_t n = fElement.HasAttributes() ? fElement.Attributes().GetLength() : 0;
  for (size_t i = 0; i < n; ++i) {
    const TElXMLDOMAttr& a = AttributeAt(fElement, i);
    if (IsDeclaration(a) && DeclaredPrefix(a) == prefix) return true;
  }
  return false;
}

bool TElXMLWrittenNames::HasExpanded(UStringView uri, UStringView local) const {
  // The temporary key outlives the view, since both last until the full expression ends.
  if (fIndexed) return fExpanded.find(UStringView(XMLExpandedKey(uri, local))) != fExpanded.end();
  const size_t n = fElement.HasAttributes() ? fElement.Attributes().GetLength() : 0;
  for (size_t i = 0; i < n; ++i) {
    const TElXMLDOMAttr& a = AttributeAt(fElement, i);
    if (!IsDeclaration(a) && UStringView(a.NamespaceURIRef()) == uri && UStringView(a.LocalNameRef()) == local)
      return true;
  }
  return false;
}

}  // namespace selvaro::xmlinternal
