#include "security/xml/internal/SBXMLNameRules.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro::xmlinternal {

namespace {
// Views, so that a comparison with a document's URI looks at the lengths first: most URIs share a
// long head with these, and every element and attribute is compared.
constexpr UStringView kXmlURI = kXMLNamespaceURI;
constexpr UStringView kXmlnsURI = kXMLNSNamespaceURI;
bool IsReservedURI(UStringView uri) { return uri == kXmlURI || uri == kXmlnsURI; }
}  // namespace

[[noreturn]] void XMLUnwritable(const std::string& why, const TElXMLDOMNode* node) {
  std::string what = "a node";
  auto elementName = [](const TElXMLDOMNode* n) { return "\"" + ToUTF8(n->GetNodeName()) + "\""; };
  const TElXMLDOMNode* parent = node ? node->GetParentNode() : nullptr;
  std::string place = parent && parent->GetNodeType() == ELEMENT_NODE     ? " in element " + elementName(parent)
                      : parent && parent->GetNodeType() == ATTRIBUTE_NODE ? " in attribute " + elementName(parent)
                                                                          : std::string();
  switch (node ? node->GetNodeType() : 0) {
    case ELEMENT_NODE: what = "element " + elementName(node); break;
    case DOCUMENT_TYPE_NODE: what = "document type " + elementName(node); break;
    case ATTRIBUTE_NODE: {
      what = "attribute " + elementName(node);
      const TElXMLDOMElement* owner = static_cast<const TElXMLDOMAttr*>(node)->GetHoldingElement();
      if (owner) what += " of element " + elementName(owner);
      break;
    }
    case TEXT_NODE: what = "text" + place; break;
    case CDATA_SECTION_NODE: what = "CDATA section" + place; break;
    case COMMENT_NODE: what = "comment" + place; break;
    case PROCESSING_INSTRUCTION_NODE: {
      // A parsed instruction keeps its target at the start of its value.
      const auto* pi = static_cast<const TElXMLDOMProcessingInstruction*>(node);
      UString target = pi->GetLocalName();
      if (target == u" ") target = pi->Value().substr(0, pi->Value().find_first_of(u" \t\n\r"));
      what = "processing instruction \"" + ToUTF8(target) + "\"" + place;
      break;
    }
    case ENTITY_REFERENCE_NODE: {
      const UString& value = static_cast<const TElXMLDOMEntityReference*>(node)->Value();
      uint32_t cp;
      what = (ParseCharRefValue(value, cp) ? std::string("character reference") : "entity reference \"" + ToUTF8(value) + "\"") + place;
      break;
    }
    default: break;
  }
  throw EElXMLError("Cannot save the " + what + ": " + why);
}

bool TElXMLNameRules::IsNCName(const UString& name) {
  // A few slots from the home one on: names that meet in one slot do not push each other out,
  // which would check them again and again.
  const size_t home = GoodNameSlot(name);
  size_t free = kGoodNames;
  for (size_t k = 0; k < 4; ++k) {
    const size_t slot = (home + k) % kGoodNames;
    if (fGoodNames[slot] == &name) return true;
    if (!fGoodNames[slot] && free == kGoodNames) free = slot;
  }
  if (name.find(u':') != UString::npos || !IsXmlName(name)) return false;
  fGoodNames[free == kGoodNames ? home : free] = &name;
  return true;
}

void TElXMLNameRules::CheckNameSlow(const UString& prefix, const UString& local, const TElXMLDOMNode& node) {
  bool ok;
  if (prefix.empty()) {
    ok = IsNCName(local);
    // Read back, the name would split at the colon into a prefix and another local name.
    if (!ok && IsXmlName(local)) XMLUnwritable("its local name holds a colon", &node);
  } else if (local.empty()) {
    ok = prefix == u"xmlns" && node.GetNodeType() == ATTRIBUTE_NODE;
  } else {
    ok = IsNCName(prefix) && IsNCName(local);
    if (!ok && IsNCName(prefix) && IsXmlName(local)) XMLUnwritable("its local name holds a colon", &node);
  }
  if (!ok) XMLUnwritable("its name is not an XML name", &node);
}

void TElXMLNameRules::CheckNamespace(const UString& prefix, const UString& uri, const TElXMLDOMNode& node) {
  if (prefix.empty()) {
    if (IsReservedURI(uri))
      XMLUnwritable("the default namespace cannot be " + ToUTF8(uri), &node);
    return;
  }
  if (prefix == u"xml") {
    if (UStringView(uri) != kXmlURI) XMLUnwritable("the prefix \"xml\" names only " + ToUTF8(kXMLNamespaceURI), &node);
    return;
  }
  if (prefix == u"xmlns") XMLUnwritable("the prefix \"xmlns\" only declares namespaces", &node);
  if (uri.empty()) XMLUnwritable("its prefix \"" + ToUTF8(prefix) + "\" stands for no namespace", &node);
  if (IsReservedURI(uri))
    XMLUnwritable("its prefix \"" + ToUTF8(prefix) + "\" cannot stand for " + ToUTF8(uri), &node);
}

void TElXMLNameRules::CheckDeclaration(const TElXMLDOMAttr& attr) {
  const UString& declared = attr.LocalNameRef();
  const UString value = attr.GetNodeValue();
  if (declared == u"xmlns") XMLUnwritable("the prefix \"xmlns\" cannot be declared", &attr);
  if ((declared == u"xml") != (value == kXMLNamespaceURI) || value == kXMLNSNamespaceURI)
    XMLUnwritable("it binds \"" + ToUTF8(declared) + "\" to " + (value.empty() ? std::string("no namespace") : ToUTF8(value)) +
                   ", which namespaces do not allow",
               &attr);
}

namespace {

// Whether two attributes would be written with one name, or read back as one expanded name.
bool HasRepeatedAttribute(const TElXMLDOMNamedNodeMap& attrs) {
  auto written = [](const TElXMLDOMAttr* x) {
    return x->PrefixRef().empty() && x->LocalNameRef() == u"xmlns"
               ? std::pair<UStringView, UStringView>(u"xmlns", UStringView())
               : std::pair<UStringView, UStringView>(x->PrefixRef(), x->LocalNameRef());
  };
  auto named = [](const TElXMLDOMAttr* x) { return !x->PrefixRef().empty() && x->PrefixRef() != u"xmlns"; };
  for (size_t i = 1; i < attrs.GetLength(); ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    for (size_t j = 0; j < i; ++j) {
      const auto* b = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(j));
      if (written(a) == written(b)) return true;
      if (named(a) && named(b) && UStringView(a->LocalNameRef()) == UStringView(b->LocalNameRef()) &&
          UStringView(a->NamespaceURIRef()) == UStringView(b->NamespaceURIRef()))
        return true;
    }
  }
  return false;
}

}  // namespace

void TElXMLNameRules::CheckUniqueAttributes(const TElXMLDOMElement& e) {
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  const size_t n = attrs.GetLength();
  if (n < 2) return;
  // Most elements carry a few attributes, all distinct: a look at each pair finds that without
  // building and sorting lists; a repeat found goes on to the search below, which names it.
  if (n <= 8 && !HasRepeatedAttribute(attrs)) return;
  std::vector<const TElXMLDOMAttr*> all, named;
  for (size_t i = 0; i < attrs.GetLength(); ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    all.push_back(a);
    if (!a->PrefixRef().empty() && a->PrefixRef() != u"xmlns") named.push_back(a);
  }
  // The second of two with one key, in the order they are written.
  using Key = std::pair<UStringView, UStringView>;
  auto repeated = [](std::vector<const TElXMLDOMAttr*>& list, Key (*key)(const TElXMLDOMAttr*)) -> const TElXMLDOMAttr* {
    std::stable_sort(list.begin(), list.end(), [key](const TElXMLDOMAttr* x, const TElXMLDOMAttr* y) { return key(x) < key(y); });
    for (size_t i = 1; i < list.size(); ++i)
      if (key(list[i - 1]) == key(list[i])) return list[i];
    return nullptr;
  };
  // The default declaration is written "xmlns" whichever way it is held.
  auto written = [](const TElXMLDOMAttr* x) {
    return x->PrefixRef().empty() && x->LocalNameRef() == u"xmlns" ? Key(u"xmlns", UStringView())
                                                                    : Key(x->PrefixRef(), x->LocalNameRef());
  };
  if (const TElXMLDOMAttr* a = repeated(all, written))
    XMLUnwritable("the element has another attribute of that name", a);
  if (named.size() < 2) return;
  if (const TElXMLDOMAttr* a = repeated(named, [](const TElXMLDOMAttr* x) { return Key(x->NamespaceURIRef(), x->LocalNameRef()); }))
    XMLUnwritable("another attribute of the element has the same name in " + ToUTF8(a->NamespaceURIRef()), a);
}

void TElXMLNameRules::CheckElement(const TElXMLDOMElement& e, bool unbound) {
  CheckName(e.PrefixRef(), e.LocalNameRef(), e);
  CheckNamespace(e.PrefixRef(), e.NamespaceURIRef(), e);
  CheckUniqueAttributes(e);
  if (unbound) XMLUnwritable("its namespace cannot be declared where it stands", &e);
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) CheckAttribute(*static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i)));
}

void TElXMLNameRules::CheckAttribute(const TElXMLDOMAttr& attr) {
  const UString& prefix = attr.PrefixRef();
  CheckName(prefix, attr.LocalNameRef(), attr);
  if (prefix.size() == 5 && prefix == u"xmlns") CheckDeclaration(attr);
  else if (!prefix.empty()) CheckNamespace(prefix, attr.NamespaceURIRef(), attr);
}

}  // namespace selvaro::xmlinternal
