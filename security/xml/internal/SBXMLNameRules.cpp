#include "security/xml/internal/SBXMLNameRules.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "security/xml/SBXMLDTD.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xml/internal/SBXMLDocTypeIndex.h"
#include "security/xml/internal/SBXMLDomInternal.h"
#include "security/xml/internal/SBXMLScope.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/xml/internal/SBXMLWellFormed.h"
#include "security/base/SBStrUtils.h"

namespace selvaro::xmlinternal {

namespace {
// Views, so that a comparison with a document's URI looks at the lengths first: most URIs share a
// long head with these, and every element and attribute is compared.
bool IsReservedURI(UStringView uri) { return uri == kXmlURI || uri == kXmlnsURI; }
}  // namespace

namespace {
// Text between double quotes (built in place: GCC 12 at -O3 sees false overlaps in a chain of +).
std::string Quoted(std::string text) {
  text.insert(text.begin(), '"');
  text.push_back('"');
  return text;
}

// Whether a canonical form is being made on this thread (TElXMLCanonicalizing).
thread_local bool tCanonicalizing = false;

// Why a name split into prefix and local cannot be written (null: it can). ncname(text): text is
// a Name without a colon.
template <class Text, class NCName>
const char* NameFault(const Text& prefix, const Text& local, bool attribute, NCName ncname) {
  if (prefix.empty()) {
    if (ncname(local)) return nullptr;
    // Read back, the name would split at the colon into a prefix and another local name.
    return IsXmlName(local) ? "its local name holds a colon" : "its name is not an XML name";
  }
  if (local.empty())
    return UStringView(prefix) == kXmlnsPrefix && attribute ? nullptr : "its name is not an XML name";
  if (ncname(prefix) && ncname(local)) return nullptr;
  return ncname(prefix) && IsXmlName(local) ? "its local name holds a colon" : "its name is not an XML name";
}

// Why a declaration of declared ("" the default namespace) bound to value cannot stand in
// document; empty when it can.
std::string DeclarationFault(UStringView declared, UStringView value, const TElXMLDOMDocument* document) {
  if (declared == kXmlnsPrefix) return "the prefix \"xmlns\" cannot be declared";
  auto what = [&] { return declared.empty() ? std::string("the default namespace") : Quoted(ToUTF8(declared)); };
  if ((declared == kXmlPrefix) != (value == kXmlURI) || value == kXmlnsURI)
    return "it binds " + what() + " to " + (value.empty() ? std::string("no namespace") : ToUTF8(value)) +
           ", which namespaces do not allow";
  // XML 1.1 reads it as the prefix's binding taken back; XML 1.0 has no such thing.
  if (value.empty() && !declared.empty() && !XMLUndeclaresPrefixes(document))
    return "it binds " + what() + " to no namespace, which namespaces in XML 1.0 do not allow";
  return std::string();
}
}  // namespace

std::string XMLNodeDescription(const TElXMLDOMNode* node) {
  auto quoted = [](const TElXMLDOMNode* n) {
    // A declaration is named as it is written: the default one "xmlns", however it is held.
    if (n->GetNodeType() == ATTRIBUTE_NODE && IsDeclaration(*static_cast<const TElXMLDOMAttr*>(n)) &&
        DeclaredPrefix(*static_cast<const TElXMLDOMAttr*>(n)).empty())
      return std::string("\"xmlns\"");
    return Quoted(ToUTF8(n->GetNodeName()));
  };
  const TElXMLDOMNode* parent = node ? node->GetParentNode() : nullptr;
  std::string place = parent && parent->GetNodeType() == ELEMENT_NODE     ? " in element " + quoted(parent)
                      : parent && parent->GetNodeType() == ATTRIBUTE_NODE ? " in attribute " + quoted(parent)
                                                                          : std::string();
  switch (node ? node->GetNodeType() : 0) {
    case ELEMENT_NODE: return "element " + quoted(node);
    case DOCUMENT_TYPE_NODE: return "document type " + quoted(node);
    case ATTRIBUTE_NODE: {
      std::string what = "attribute " + quoted(node);
      const TElXMLDOMElement* owner = static_cast<const TElXMLDOMAttr*>(node)->GetHoldingElement();
      if (owner) what += " of element " + quoted(owner);
      return what;
    }
    case TEXT_NODE: return "text" + place;
    case CDATA_SECTION_NODE: return "CDATA section" + place;
    case COMMENT_NODE: return "comment" + place;
    case PROCESSING_INSTRUCTION_NODE: {
      // A parsed instruction keeps its target at the start of its value.
      const auto* pi = static_cast<const TElXMLDOMProcessingInstruction*>(node);
      UString target = pi->GetLocalName();
      if (target == u" ") target = pi->Value().substr(0, pi->Value().find_first_of(u" \t\n\r"));
      return "processing instruction \"" + ToUTF8(target) + "\"" + place;
    }
    case ENTITY_REFERENCE_NODE: {
      const UString& value = static_cast<const TElXMLDOMEntityReference*>(node)->Value();
      uint32_t cp;
      return (ParseCharRefValue(value, cp) ? std::string("character reference") : "entity reference \"" + ToUTF8(value) + "\"") + place;
    }
    default: return "a node";
  }
}

[[noreturn]] void XMLUnwritable(const std::string& why, const TElXMLDOMNode* node) {
  XMLUnwritableAs(XMLNodeDescription(node), why);
}

[[noreturn]] void XMLUnwritableAs(const std::string& what, const std::string& why) {
  throw EElXMLError((tCanonicalizing ? "Cannot canonicalize the " : "Cannot save the ") + what + ": " + why);
}

TElXMLCanonicalizing::TElXMLCanonicalizing() : fOuter(tCanonicalizing) { tCanonicalizing = true; }
TElXMLCanonicalizing::~TElXMLCanonicalizing() { tCanonicalizing = fOuter; }

std::string XMLUndeclaredPrefix(const TElXMLDOMNode& node) {
  return "the prefix \"" + ToUTF8(node.GetPrefix()) + "\" of " + XMLNodeDescription(&node) + " is not declared";
}

std::string XMLEmptyDeclaration(const TElXMLDOMAttr& declaration) {
  return "the declaration \"" + ToUTF8(declaration.GetNodeName()) + "\"" +
         (declaration.GetHoldingElement() ? " of element \"" + ToUTF8(declaration.GetHoldingElement()->GetNodeName()) + "\""
                                          : std::string()) +
         " binds the prefix \"" + ToUTF8(declaration.LocalNameRef()) + "\" to no namespace, which XML 1.0 does not allow";
}

bool XMLUndeclaresPrefixes(const TElXMLDOMDocument* document) { return document && document->GetVersion() == u"1.1"; }

bool XMLIsIdValue(UStringView value) {
  const size_t first = value.find_first_not_of(u" \t\n\r");
  if (first == UStringView::npos) return false;
  const size_t last = value.find_last_not_of(u" \t\n\r");
  const UStringView name = value.substr(first, last + 1 - first);
  return name.find(u':') == UStringView::npos && IsXmlName(name);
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
  if (const char* why = NameFault(prefix, local, node.GetNodeType() == ATTRIBUTE_NODE,
                                  [this](const UString& name) { return IsNCName(name); }))
    XMLUnwritable(why, &node);
}

void TElXMLNameRules::CheckNamespace(const UString& prefix, const UString& uri, const TElXMLDOMNode& node) {
  if (prefix.empty()) {
    if (IsReservedURI(uri))
      XMLUnwritable("the default namespace cannot be " + ToUTF8(uri), &node);
    return;
  }
  if (UStringView(prefix) == kXmlPrefix) {
    if (UStringView(uri) != kXmlURI) XMLUnwritable("the prefix \"xml\" names only " + ToUTF8(kXMLNamespaceURI), &node);
    return;
  }
  if (UStringView(prefix) == kXmlnsPrefix) XMLUnwritable("the prefix \"xmlns\" only declares namespaces", &node);
  if (uri.empty()) XMLRaiseUndeclaredPrefix(node);
  if (IsReservedURI(uri))
    XMLUnwritable("its prefix \"" + ToUTF8(prefix) + "\" cannot stand for " + ToUTF8(uri), &node);
}

void TElXMLNameRules::CheckDeclaration(const TElXMLDOMAttr& attr) {
  UStringView value;
  UString built;
  if (!attr.InlineValue(value)) value = built = attr.GetNodeValue();
  const std::string why = DeclarationFault(DeclaredPrefix(attr), value, attr.GetOwnerDocument());
  if (!why.empty()) XMLUnwritable(why, &attr);
}

namespace {

using Key = std::pair<UStringView, UStringView>;

// How an attribute is written: its prefix as the save binds it and its local name; a declaration
// of the default namespace "xmlns", whichever way it is held.
Key WrittenName(const TElXMLDOMElement& e, const TElXMLBoundNames* names, size_t i) {
  const auto* a = static_cast<const TElXMLDOMAttr*>(e.Attributes().GetItem(i));
  if (IsDeclaration(*a) && DeclaredPrefix(*a).empty()) return Key(u"xmlns", UStringView());
  return Key(names ? names->AttributePrefix(e, i) : UStringView(a->PrefixRef()), a->LocalNameRef());
}

// An attribute in a namespace, which two prefixes (or a prefix and none) may name alike.
bool InNamespace(const TElXMLDOMAttr& a) { return !IsDeclaration(a) && !a.NamespaceURIRef().empty(); }

// Whether two of an element's few attributes would be written with one name, or read back as one
// expanded name.
bool HasRepeatedAttribute(const TElXMLDOMElement& e, const TElXMLBoundNames* names) {
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  const size_t n = attrs.GetLength();
  Key written[8];
  const TElXMLDOMAttr* named[8];
  for (size_t i = 0; i < n; ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    written[i] = WrittenName(e, names, i);
    named[i] = InNamespace(*a) ? a : nullptr;
  }
  for (size_t i = 1; i < n; ++i)
    for (size_t j = 0; j < i; ++j) {
      if (written[i] == written[j]) return true;
      if (named[i] && named[j] && UStringView(named[i]->LocalNameRef()) == UStringView(named[j]->LocalNameRef()) &&
          UStringView(named[i]->NamespaceURIRef()) == UStringView(named[j]->NamespaceURIRef()))
        return true;
    }
  return false;
}

}  // namespace

void TElXMLNameRules::CheckUniqueAttributes(const TElXMLDOMElement& e, const TElXMLBoundNames* names) {
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  const size_t n = attrs.GetLength();
  if (n < 2) return;
  // Most elements carry a few attributes, all distinct: a look at each pair finds that without
  // building and sorting lists; a repeat found goes on to the search below, which names it.
  if (n <= 8 && !HasRepeatedAttribute(e, names)) return;
  // The second of two with one key, in the order they are written.
  auto repeated = [&](std::vector<std::pair<Key, size_t>>& list) -> const TElXMLDOMAttr* {
    std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    size_t second = n;
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1].first == list[i].first) second = std::min(second, std::max(list[i - 1].second, list[i].second));
    return second == n ? nullptr : static_cast<const TElXMLDOMAttr*>(attrs.GetItem(second));
  };
  std::vector<std::pair<Key, size_t>> written, expanded;
  for (size_t i = 0; i < n; ++i) {
    const auto* a = static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i));
    written.emplace_back(WrittenName(e, names, i), i);
    if (InNamespace(*a)) expanded.emplace_back(Key(a->NamespaceURIRef(), a->LocalNameRef()), i);
  }
  if (const TElXMLDOMAttr* a = repeated(written)) XMLUnwritable("the element has another attribute of that name", a);
  if (const TElXMLDOMAttr* a = repeated(expanded))
    XMLUnwritable("another attribute of the element has the same name in " + ToUTF8(a->NamespaceURIRef()), a);
}

void TElXMLNameRules::CheckElement(const TElXMLDOMElement& e, const TElXMLBoundNames* names,
                                   const TElXMLPrefixScope& bindings) {
  CheckName(e.PrefixRef(), e.LocalNameRef(), e);
  CheckNamespace(e.PrefixRef(), e.NamespaceURIRef(), e);
  CheckUniqueAttributes(e, names);
  if (names && names->unbound) XMLUnwritable("its namespace cannot be declared where it stands", &e);
  const TElXMLDOMNamedNodeMap& attrs = e.Attributes();
  for (size_t i = 0; i < attrs.GetLength(); ++i) CheckAttribute(*static_cast<const TElXMLDOMAttr*>(attrs.GetItem(i)));
  if (!fDefaultsKnown) {
    const TElXMLDOMDocument* doc = e.GetOwnerDocument();
    const TElXMLDOMDocumentType* type = doc ? doc->GetDocumentType() : nullptr;
    fDefaults = type && !type->fDefAttrs.empty() ? type : nullptr;
    fDefaultsKnown = true;
  }
  if (fDefaults) CheckDefaults(e, bindings);
}

void TElXMLNameRules::CheckDefaults(const TElXMLDOMElement& e, const TElXMLPrefixScope& bindings) {
  // A default's prefix stands where the output writes the element, for what the save declares too.
  const TElXMLDefaultFault fault = XMLFindDefaultFault(*fDefaults, e, [&](UStringView prefix) {
    const TElXMLPrefixScope::Binding* b = bindings.FindPassing(prefix);
    if ((!b || b->uri.empty()) && prefix == kXmlPrefix) return UString(kXmlURI);
    return b ? UString(b->uri) : UString();
  });
  switch (fault.kind) {
    case TElXMLDefaultFault::Kind::None: return;
    case TElXMLDefaultFault::Kind::UndeclaredPrefix: XMLRaiseUndeclaredPrefix(e, fault.name);
    default: XMLUnwritableAs(XMLDefaultDescription(e, fault.name), fault.why);
  }
}

std::string XMLDefaultDescription(const TElXMLDOMElement& element, UStringView attribute) {
  return "attribute " + Quoted(ToUTF8(attribute)) + " of element " + Quoted(ToUTF8(element.GetNodeName())) +
         ", a default of the document type";
}

std::string XMLUndeclaredDefaultPrefix(const TElXMLDOMElement& element, UStringView attribute) {
  const UStringView prefix = attribute.substr(0, attribute.find(u':'));
  return "the prefix " + Quoted(ToUTF8(prefix)) + " of " + XMLDefaultDescription(element, attribute) +
         ", is not declared";
}

TElXMLDefaultFault XMLFindDefaultFault(const TElXMLDOMDocumentType& docType, const TElXMLDOMElement& element,
                                       const std::function<UString(UStringView)>& resolve) {
  using Kind = TElXMLDefaultFault::Kind;
  const std::vector<uint32_t>* defaults = docType.Index().Defaults(element.GetNodeName());
  if (!defaults) return TElXMLDefaultFault();
  const TElXMLWrittenNames written(element);
  // The expanded names of the prefixed defaults taken so far.
  std::unordered_set<UString, TElXMLNameHash, TElXMLNameEqual> taken;
  // The namespace of the prefix asked last: the defaults of an element mostly share a few.
  UStringView lastPrefix;
  UString lastURI;
  bool resolved = false;
  auto ncname = [](UStringView n) { return n.find(u':') == UStringView::npos && IsXmlName(n); };
  for (uint32_t place : *defaults) {
    const tRandomData2& d = docType.fDefAttrs[place];
    const UStringView name = d.s2;
    auto fault = [name](Kind kind, std::string why) { return TElXMLDefaultFault{kind, name, std::move(why)}; };
    // Split as the reader splits a written name.
    const size_t colon = name.find(u':');
    const bool defaultDeclaration = name == kXmlnsPrefix;
    const bool qualified = defaultDeclaration || IsQualifiedNameSplit(colon, name.size());
    UStringView prefix, local = name;
    if (defaultDeclaration) {
      prefix = kXmlnsPrefix;
      local = UStringView();
    } else if (qualified && colon != UStringView::npos) {
      prefix = name.substr(0, colon);
      local = name.substr(colon + 1);
    }
    // What the element carries itself stands instead.
    if (prefix == kXmlnsPrefix ? written.Declares(local) : written.Has(name)) continue;
    if (!qualified) return fault(Kind::Namespace, "its name is not a qualified name");
    if (const char* why = NameFault(prefix, local, true, ncname)) return fault(Kind::Namespace, why);
    if (prefix == kXmlnsPrefix) {
      const UString* uri = docType.DefaultNamespace(element, local);
      std::string why =
          DeclarationFault(local, uri ? UStringView(*uri) : UStringView(), element.GetOwnerDocument());
      if (!why.empty()) return fault(Kind::Namespace, std::move(why));
      continue;
    }
    if (prefix.empty()) continue;
    if (!resolved || prefix != lastPrefix) {
      lastURI = resolve(prefix);
      lastPrefix = prefix;
      resolved = true;
    }
    const UString& uri = lastURI;
    if (uri.empty()) return fault(Kind::UndeclaredPrefix, std::string());
    if (prefix == kXmlPrefix && local == u"id") {
      TElXMLExpansionBudget budget(d.s3.size());
      if (!XMLIsIdValue(XMLExpandLiteral(&docType, d.s3, true, budget)))
        return fault(Kind::Value, "its value is not a name without a colon");
    }
    if (written.HasExpanded(uri, local) || !taken.insert(XMLExpandedKey(uri, local)).second)
      return fault(Kind::Namespace, "another attribute of the element has the same name in " + ToUTF8(uri));
  }
  return TElXMLDefaultFault();
}

void TElXMLNameRules::CheckAttribute(const TElXMLDOMAttr& attr) {
  const UString& prefix = attr.PrefixRef();
  CheckName(prefix, attr.LocalNameRef(), attr);
  if (IsDeclaration(attr)) {
    CheckDeclaration(attr);
  } else if (!prefix.empty()) {
    CheckNamespace(prefix, attr.NamespaceURIRef(), attr);
    // An Id that other readers refuse is not written either.
    if (UStringView(prefix) == kXmlPrefix && attr.LocalNameRef() == u"id" && !XMLIsIdValue(attr.GetNodeValue()))
      XMLUnwritable("its value is not a name without a colon", &attr);
  }
}

}  // namespace selvaro::xmlinternal
