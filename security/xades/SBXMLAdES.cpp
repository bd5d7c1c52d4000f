/*
 * Maps XAdES versions and forms to namespaces and ranks, and gives element objects a way to be
 * written back as they were read. A load passes LoadHead, then keeps a private copy of the source
 * element through KeepAsRead or KeepContainerAsRead. On saving, a leaf's SaveAsRead compares what
 * the model writes now with what it writes from that copy, and returns a clone of the copy if they
 * agree. A container drives TElXMLAdESWriter instead, which puts its parts back by child position.
 * Those positions and the known-child flags tie load and save together, so both must count child
 * nodes alike.
 */
#include "security/xades/SBXMLAdES.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLAsRead.h"

namespace selvaro {

namespace {

// Indexed by the numeric value of TSBXAdESVersion, so the order must follow that enum: entry 2
// belongs to XAdES_v1_3_2 = 2.
const char16_t* const kNamespacePaths[] = {u"/01903/v1.1.1#", u"/01903/v1.2.2#", u"/01903/v1.3.2#", u"/01903/v1.4.1#"};

}  // namespace

// A copy of the element an object was loaded from, in a document of its own. A leaf keeps a
// maker of its kind; a container which of the children (and of its wrappers' children) it read.
struct TElXMLAdESElement::AsRead {
  // Owns the nodes that Element and the keys of Known point to, so it must live as long as they
  // are used.
  TElXMLDOMDocument Document;
  TElXMLDOMElement* Element = nullptr;
  // Left empty by KeepContainerAsRead; SaveAsRead takes an empty maker as a sign that it cannot
  // compare.
  std::function<std::unique_ptr<TElXMLAdESElement>()> Make;
  // Keyed by an element of the copy, with one flag for each child node of whatever type. Children
  // blank, A, comment, B with only A and B read by the model give false, true, false, true.
  std::map<const TElXMLDOMNode*, std::vector<bool>> Known;
};

TSBXAdESVersion GetXAdESVersion(UStringView namespaceURI) {
  // The loop counter is cast to the version, which holds only while the enum runs from 0 to 3
  // without gaps.
  for (uint8_t v = 0; v < 4; ++v)
    if (namespaceURI == UString(kXAdESURIRoot) + kNamespacePaths[v]) return static_cast<TSBXAdESVersion>(v);
  return XAdES_v1_1_1;
}

UString GetXAdESNamespaceURI(TSBXAdESVersion version, bool v141) {
  switch (version) {
    case XAdES_v1_2_2: return UString(kXAdESURIRoot) + kNamespacePaths[1];
    case XAdES_v1_3_2: return UString(kXAdESURIRoot) + kNamespacePaths[2];
    case XAdES_v1_4_1: return UString(kXAdESURIRoot) + kNamespacePaths[v141 ? 3 : 2];
    default: return UString(kXAdESURIRoot) + kNamespacePaths[0];
  }
}

// Versions 1.3.2 and 1.4.1 share one type URI that carries no version number, so the version
// cannot be told back from it.
UString GetXAdESReferenceType(TSBXAdESVersion version) {
  switch (version) {
    case XAdES_v1_2_2: return UString(kXAdESURIRoot) + u"/01903/v1.2.2#SignedProperties";
    case XAdES_v1_3_2:
    case XAdES_v1_4_1: return UString(kXAdESURIRoot) + u"/01903#SignedProperties";
    default: return UString(kXAdESURIRoot) + u"/01903/v1.1.1#SignedProperties";
  }
}

// Relies on the extended forms being the unbroken range 8 to 15 of the enum.
bool IsExtendedXAdESForm(TSBXAdESForm form) { return form >= XAdES_E_BES && form <= XAdES_E_A; }

// Gives forms a common scale for comparison. Plain XAdES ranks with EPES, not below BES as its
// value 0 would suggest. Extended forms pass through, so applying it twice changes nothing.
TSBXAdESForm XAdESFormToExtendedForm(TSBXAdESForm form) {
  switch (form) {
    case XAdES:
    case XAdES_EPES: return XAdES_E_EPES;
    case XAdES_BES: return XAdES_E_BES;
    case XAdES_T: return XAdES_E_T;
    case XAdES_C: return XAdES_E_C;
    case XAdES_X: return XAdES_E_X;
    case XAdES_X_L: return XAdES_E_X_L;
    case XAdES_A: return XAdES_E_A;
    default: return form;
  }
}

// Not a strict inverse of XAdESFormToExtendedForm: XAdES goes to E-EPES and comes back as EPES,
// and both E-X-Long and E-X-L become X-L.
TSBXAdESForm XAdESFormToStandardForm(TSBXAdESForm form) {
  switch (form) {
    case XAdES_E_BES: return XAdES_BES;
    case XAdES_E_EPES: return XAdES_EPES;
    case XAdES_E_T: return XAdES_T;
    case XAdES_E_C: return XAdES_C;
    case XAdES_E_X: return XAdES_X;
    case XAdES_E_X_Long:
    case XAdES_E_X_L: return XAdES_X_L;
    case XAdES_E_A: return XAdES_A;
    default: return form;
  }
}

// Both sides are extended first, since the raw values of the two families do not compare. XAdES
// against XAdES_BES is 9 > 8, true, although the raw values are 0 and 1.
bool XAdESFormGreaterThan(TSBXAdESForm a, TSBXAdESForm b) {
  return XAdESFormToExtendedForm(a) > XAdESFormToExtendedForm(b);
}

bool XAdESFormGreaterOrEqual(TSBXAdESForm a, TSBXAdESForm b) {
  TSBXAdESForm e = XAdESFormToExtendedForm(b);
  // E-X-Long is 13 and E-X-L is 14, so the demand is lowered by one step. A demand for X-L is
  // eased as well, because it has just been mapped to E-X-L.
  if (e == XAdES_E_X_L) e = XAdES_E_X_Long;
  return XAdESFormToExtendedForm(a) >= e;
}

void RaiseXAdESError(int32_t code, const char* message) { throw EElXMLAdESError(code, message); }

void RaiseXAdESIndexError(int32_t index) {
  throw EElXMLAdESError(SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, FormatErrorMessage("Index out of bounds (%d).", {index}));
}

void ForEachChildElement(const TElXMLDOMElement* element,
                         const std::function<void(TElXMLDOMElement*, const UString& lowerName)>& visit) {
  // An absent element counts as one without children: the visitor is not called.
  if (!element) return;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c;) {
    // The next sibling is taken first: a visitor may not remove c, but must not lose the walk either.
    TElXMLDOMNode* next = c->GetNextSibling();
    if (c->GetNodeType() == ELEMENT_NODE) {
      auto* e = static_cast<TElXMLDOMElement*>(c);
      visit(e, StringToLower(e->LocalNameRef()));
    }
    c = next;
  }
}

// The namespace is settled here once; LoadHead checks against it and SaveHead creates elements in
// it. SetName can change the name later, but the namespace stays.
TElXMLAdESElement::TElXMLAdESElement(TSBXAdESVersion version, UString name, bool v141)
    : FName(std::move(name)), FNamespaceURI(GetXAdESNamespaceURI(version, v141)), FVersion(version) {}

// Defined here because the header only declares AsRead, and the unique_ptr holding it needs the
// full type to delete it.
TElXMLAdESElement::~TElXMLAdESElement() = default;

// FReadIndex is left alone, since it describes a place in the owner's element and not the content
// of this object.
void TElXMLAdESElement::Clear() {
  TElXMLCustomElement::Clear();
  FAsRead.reset();
}

void TElXMLAdESElement::KeepAsRead(const TElXMLDOMElement* element,
                                   std::function<std::unique_ptr<TElXMLAdESElement>()> make) {
  if (!element) RaiseXAdESError(SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  auto kept = std::make_unique<AsRead>();
  kept->Element = static_cast<TElXMLDOMElement*>(element->CloneNode(true, &kept->Document));
  kept->Make = std::move(make);
  // The copy is read again under the declarations in scope where it was read (those of its
  // ancestors it does not make itself), held by a parent of its own that is never written: a
  // prefix bound there to another namespace reads as it read in its place.
  TElXMLDOMElement* scope = nullptr;
  std::vector<UString> declared;
  // Walks from the element outwards, so the first declaration met for a prefix is the one in
  // force. If the parent binds p to one URI and the grandparent binds p to another, only the
  // parent's is taken.
  for (const TElXMLDOMNode* n = element; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) {
    const TElXMLDOMNamedNodeMap& attributes = static_cast<const TElXMLDOMElement*>(n)->Attributes();
    for (size_t i = 0; i < attributes.GetLength(); ++i) {
      const auto* a = static_cast<const TElXMLDOMAttr*>(attributes.GetItem(i));
      if (!a->IsNamespaceDecl() || std::find(declared.begin(), declared.end(), a->LocalNameRef()) != declared.end())
        continue;
      declared.push_back(a->LocalNameRef());
      // The element's own declarations are noted so that they hide outer ones, but not copied: the
      // clone carries them already.
      if (n == element) continue;
      if (!scope) scope = kept->Document.CreateElementNS(u"", u"scope");
      // A default namespace declaration has an empty local name here and must be written as plain
      // xmlns, without a colon.
      scope->SetAttributeNS(kXMLNSNamespaceURI, a->LocalNameRef().empty() ? u"xmlns" : u"xmlns:" + a->LocalNameRef(),
                            a->GetNodeValue());
    }
  }
  if (scope) scope->AppendChild(kept->Element, true);
  // Stored only once complete, so an exception above leaves whatever was kept before in place.
  FAsRead = std::move(kept);
}

// The object is first written by the model in any case; that element is the result whenever the
// comparison cannot be made or shows a difference. Only agreement replaces it with a clone of the
// kept copy.
TElXMLDOMElement* TElXMLAdESElement::SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) {
  unchanged = false;
  TElXMLDOMElement* saved = SaveToXML(document, nullptr);
  // Without a maker, as after KeepContainerAsRead, the model's element is returned with unchanged
  // false.
  if (!FAsRead || !FAsRead->Make || !saved) return saved;
  // What the model makes of the element as read, beside what it makes of the object now: where
  // the two agree, the model lost nothing it holds, and what it cannot hold (another shape, other
  // namespaces, blanks) comes from the element as read.
  TElXMLDOMDocument scratch;
  std::unique_ptr<TElXMLAdESElement> fresh = FAsRead->Make();
  try {
    fresh->LoadFromXML(FAsRead->Element);
    // Both trees come from the model's own writing, so a source with unusual blanks does not count
    // as changed merely because the model would lay it out differently.
    if (!XMLSameTree(fresh->SaveToXML(&scratch, nullptr), saved)) return saved;
  } catch (...) {
    // A copy that reads otherwise out of its place tells nothing: the model's writing stands.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return saved;
  }
  unchanged = true;
  // SaveHead points FXMLElement at the element it creates, so once that element is freed the
  // pointer has to move to the clone.
  document->FreeNode(saved);
  FXMLElement = static_cast<TElXMLDOMElement*>(FAsRead->Element->CloneNode(true, document));
  return FXMLElement;
}

// Parts are matched by the node address in their XMLElement, so this must run while they still
// point at the children of element, before a save repoints them. The deep clone keeps child order,
// which lets an index found in the original address the same child in the copy.
std::vector<int32_t> TElXMLAdESElement::KeepContainerAsRead(const TElXMLDOMElement* element,
                                                            const std::vector<TElXMLAdESElement*>& parts,
                                                            const std::vector<ReadField>& fields) {
  if (!element) RaiseXAdESError(SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  auto kept = std::make_unique<AsRead>();
  kept->Element = static_cast<TElXMLDOMElement*>(element->CloneNode(true, &kept->Document));
  // The place of each child of an element read, and which of them the model read.
  auto places = [](const TElXMLDOMElement* e) {
    std::unordered_map<const TElXMLDOMNode*, int32_t> at;
    int32_t i = 0;
    // Every node type is counted, text and comments included, because the writer lists the
    // children in the same way.
    for (const TElXMLDOMNode* c = e->GetFirstChild(); c; c = c->GetNextSibling()) at.emplace(c, i++);
    return at;
  };
  auto mark = [&](const TElXMLDOMNode* copy, int32_t index, size_t count) {
    std::vector<bool>& known = kept->Known[copy];
    // The count is the same at each call for one element, so flags already set are kept.
    known.resize(count);
    known[static_cast<size_t>(index)] = true;
  };
  const auto at = places(element);
  auto placeItems = [&](const TElXMLDOMNode* copy,
                        const std::vector<TElXMLAdESElement*>& items,
                        const std::unordered_map<const TElXMLDOMNode*, int32_t>& where) {
    for (TElXMLAdESElement* item : items) {
      if (!item) continue;
      auto found = where.find(item->GetXMLElement());
      if (found == where.end()) {
        item->SetReadIndex(-1);  // not read from there: a place from before means nothing now
        continue;
      }
      item->SetReadIndex(found->second);
      mark(copy, found->second, where.size());
    }
  };
  placeItems(kept->Element, parts, at);
  std::vector<int32_t> fieldPlaces;
  for (const ReadField& field : fields) {
    // A field without an element, or with one that is not a direct child, gets -1 but still takes
    // its slot, so the result stays parallel to fields.
    auto found = field.Element ? at.find(field.Element) : at.end();
    if (found == at.end()) {
      fieldPlaces.push_back(-1);
      continue;
    }
    fieldPlaces.push_back(found->second);
    mark(kept->Element, found->second, at.size());
    // Items of a wrapper get places among the wrapper's children, not the container's, and their
    // flags are filed under the wrapper's copy.
    if (!field.Items.empty())
      placeItems(XMLChildAt(kept->Element, found->second), field.Items, places(field.Element));
  }
  FAsRead = std::move(kept);
  return fieldPlaces;
}

// Version, namespace and the kept copy remain those of the target.
void TElXMLAdESElement::Assign(const TElXMLAdESElement& source) { FName = source.FName; }

// Clears before checking, so a failed load leaves an empty object and not the earlier content.
// FXMLElement is set only after both checks pass; it points into the caller's document.
void TElXMLAdESElement::LoadHead(TElXMLDOMElement* element) {
  Clear();
  if (!element) RaiseXAdESError(SB_XADES_ERROR_NO_ELEMENT, "No XML element available.");
  if (!StringEqualsIgnoreCase(element->LocalNameRef(), FName) || element->NamespaceURIRef() != FNamespaceURI)
    RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  FXMLElement = element;
}

TElXMLDOMElement* TElXMLAdESElement::SaveHead(TElXMLDOMDocument* document) {
  if (!document) RaiseXAdESError(SB_XADES_ERROR_NO_DOCUMENT, "No XML document available.");
  FXMLElement = document->CreateElementNS(FNamespaceURI, FName);
  return FXMLElement;
}

TElXMLDOMElement* TElXMLAdESElement::Child(const TElXMLDOMElement* element, UStringView name) const {
  return FindChildElementXAdES(element, name, FNamespaceURI);
}

TElXMLDOMElement* TElXMLAdESElement::OnlyChild(const TElXMLDOMElement* element, UStringView name) const {
  TElXMLDOMElement* first = Child(element, name);
  if (!first) return nullptr;
  // Names compared as Child compares them, so that no spelling it takes escapes the check.
  const UString lower = WideLowerCase(name);
  // Starting behind the first match is enough, since Child returns the earliest one.
  for (TElXMLDOMNode* c = first->GetNextSibling(); c; c = c->GetNextSibling()) {
    if (c->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(c);
    if (e->NamespaceURIRef() == FNamespaceURI && WideLowerCase(e->LocalNameRef()) == lower)
      RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
  }
  return first;
}

TElXMLDOMElement* TElXMLAdESElement::AppendTextChild(TElXMLDOMElement* parent, UStringView name, const UString& text,
                                                     TElXMLCustomFormatter* formatter) const {
  // The new element belongs to the parent's document, so the parent must already have one.
  TElXMLDOMElement* e = parent->GetOwnerDocument()->CreateElementNS(FNamespaceURI, name);
  if (formatter) {
    formatter->AppendElementWithText(parent, e, text, ttNormal);
  } else {
    AddTextToXMLElement(text, e);
    parent->AppendChild(e);
  }
  return e;
}

void TElXMLAdESElement::AppendObject(TElXMLDOMElement* parent, TElXMLCustomElement& child,
                                     TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (formatter) {
    formatter->AppendElement(parent, &child, document);
    return;
  }
  TElXMLDOMElement* e = child.SaveToXML(document, nullptr);
  // A child that yields no element is left out.
  if (e) parent->AppendChild(e);
}

void TElXMLAdESElement::AppendPlain(TElXMLDOMElement* parent, TElXMLDOMElement* child,
                                    TElXMLCustomFormatter* formatter) {
  if (formatter) formatter->AppendElement(parent, child);
  else parent->AppendChild(child);
}

// ---- TElXMLAdESWriter ----

TElXMLAdESWriter::TElXMLAdESWriter(TElXMLAdESElement& owner, TElXMLDOMDocument* document,
                                   TElXMLCustomFormatter* formatter)
    : FOwner(owner), FDocument(document), FFormatter(formatter) {
  if (!document) RaiseXAdESError(SB_XADES_ERROR_NO_DOCUMENT, "No XML document available.");
  // A formatter rules out writing in place; the container is then written from the model alone.
  if (owner.FAsRead && !formatter) {
    StartInPlace(owner.FAsRead->Element);
    owner.FXMLElement = FElement;
  } else {
    FElement = owner.SaveHead(document);
  }
}

// Chooses one of three states: in place if the wrapper was read, newly made if it is wanted, else
// skipped, where FElement stays null and the other calls on it do nothing.
TElXMLAdESWriter::TElXMLAdESWriter(TElXMLAdESWriter& parent, UStringView name, int32_t readIndex, bool included)
    : FOwner(parent.FOwner), FDocument(parent.FDocument), FFormatter(parent.FFormatter) {
  if (const TElXMLDOMElement* read = parent.ReadChild(readIndex)) {
    StartInPlace(read);
    FReadIndex = readIndex;
  } else if (included) {
    FElement = FDocument->CreateElementNS(FOwner.FNamespaceURI, name);
    // Paired with the Pop in PutWrapper, so a wrapper made under a formatter must be handed back
    // there.
    if (FFormatter) FFormatter->Push(parent.FElement);
  } else {
    FSkip = true;
  }
}

// Copies the element without its children; Finish adds those later. FKnown points into the owner's
// kept copy, so the owner must not be cleared or loaded while the writer is in use.
void TElXMLAdESWriter::StartInPlace(const TElXMLDOMElement* asRead) {
  FAsRead = asRead;
  auto known = FOwner.FAsRead->Known.find(asRead);
  if (known != FOwner.FAsRead->Known.end()) FKnown = &known->second;
  for (const TElXMLDOMNode* c = asRead->GetFirstChild(); c; c = c->GetNextSibling()) FReadChildren.push_back(c);
  // One slot for each child read, by the same index as FReadChildren.
  FPut.resize(FReadChildren.size());
  FElement = static_cast<TElXMLDOMElement*>(asRead->CloneNode(false, FDocument));
}

const TElXMLDOMElement* TElXMLAdESWriter::ReadChild(int32_t index) const {
  // Only a child the model read has a place: a stale place (the object was read elsewhere) has none.
  if (!FAsRead || index < 0 || static_cast<size_t>(index) >= FReadChildren.size() || !FKnown ||
      static_cast<size_t>(index) >= FKnown->size() || !(*FKnown)[static_cast<size_t>(index)] ||
      FReadChildren[static_cast<size_t>(index)]->GetNodeType() != ELEMENT_NODE)
    return nullptr;
  return static_cast<const TElXMLDOMElement*>(FReadChildren[static_cast<size_t>(index)]);
}

void TElXMLAdESWriter::Append(TElXMLDOMElement* child) {
  // Pieces as read keep their prefixes until the whole is placed, where they are in scope again.
  if (FAsRead) FElement->AppendChild(child, true);
  else TElXMLAdESElement::AppendPlain(FElement, child, FFormatter);
}

// A null element empties the slot of a known child, which Finish then treats as removed. Without a
// valid place, a written element goes to FAdded and a null one has no element to place.
void TElXMLAdESWriter::Put(int32_t index, TElXMLDOMElement* written, bool unchanged) {
  if (!unchanged) FChanged = true;
  if (ReadChild(index)) {
    if (written) FPut[static_cast<size_t>(index)].push_back(written);
    else FPut[static_cast<size_t>(index)].clear();
  } else if (written) {
    FAdded.push_back(written);
  }
}

void TElXMLAdESWriter::Attribute(UStringView name, const UString& value, bool whenEmpty) {
  if (FSkip) return;
  if (!FAsRead) {
    if (!value.empty() || whenEmpty) FElement->SetAttribute(name, value);
    return;
  }
  // The comparison comes first so that an attribute equal to the model's value does not mark the
  // element as changed.
  if (FAsRead->GetAttribute(name) == value) return;
  FChanged = true;
  if (value.empty() && !whenEmpty) FElement->RemoveAttribute(name);
  else FElement->SetAttribute(name, value);
}

// Leaving early writes nothing into the slot, and that is how a part read before is dropped:
// Finish finds its slot empty and reports a change.
void TElXMLAdESWriter::Part(TElXMLAdESElement* object, bool included, bool evenEmpty) {
  if (!object || FSkip || !included) return;
  if (!FAsRead) {
    // Reached when the container itself is newly made but holds an object loaded from an element;
    // the object can still be written as read.
    if (object->IsKeptAsRead() && !FFormatter) {
      bool unchanged = false;
      TElXMLDOMElement* e = object->SaveAsRead(FDocument, unchanged);
      if (unchanged || evenEmpty || !object->IsEmpty()) Append(e);
    } else if (evenEmpty || !object->IsEmpty()) {
      TElXMLAdESElement::AppendObject(FElement, *object, FDocument, FFormatter);
    }
    return;
  }
  // The object has no place in this element, so it is added after the children read and counts as
  // a change.
  if (!ReadChild(object->GetReadIndex())) {
    if (evenEmpty || !object->IsEmpty()) Put(-1, object->SaveToXML(FDocument, nullptr), false);
    return;
  }
  bool unchanged = false;
  TElXMLDOMElement* e = object->IsKeptAsRead() ? object->SaveAsRead(FDocument, unchanged)
                                               : object->SaveToXML(FDocument, nullptr);
  // Read and unchanged, it stays even empty.
  Put(object->GetReadIndex(), unchanged || evenEmpty || !object->IsEmpty() ? e : nullptr, unchanged);
}

// Trim as the load did: Text compares this result with the current value, and a stray blank would
// look like a change.
UString TElXMLAdESWriter::ReadText(int32_t readIndex, bool trim) const {
  const TElXMLDOMElement* read = ReadChild(readIndex);
  if (!read) return UString();
  UString text = GetStrictTextFromXMLElement(read);
  return trim ? StringTrim(text) : text;
}

// In place there are three outcomes: the same text clones the child as read, another text puts a
// new element in its slot, and another text with included false empties the slot.
void TElXMLAdESWriter::Text(UStringView name, const UString& text, bool included, int32_t readIndex,
                            const UString& readText) {
  if (FSkip) return;
  if (!FAsRead) {
    if (included) FOwner.AppendTextChild(FElement, name, text, FFormatter);
    return;
  }
  const TElXMLDOMElement* read = ReadChild(readIndex);
  // Tested before included, so an element read with empty text stays even when the model would not
  // write one for an empty value.
  if (read && text == readText) {
    Put(readIndex, static_cast<TElXMLDOMElement*>(read->CloneNode(true, FDocument)), true);
    return;
  }
  TElXMLDOMElement* e = nullptr;
  if (included) {
    e = FDocument->CreateElementNS(FOwner.FNamespaceURI, name);
    AddTextToXMLElement(text, e);
  }
  // Not read and not written: nothing changed.
  if (!read && !e) return;
  Put(read ? readIndex : -1, e, false);
}

TElXMLAdESWriter TElXMLAdESWriter::Wrapper(UStringView name, int32_t readIndex, bool included) {
  // A skipped writer has no element to build under, so its wrappers are skipped too.
  return TElXMLAdESWriter(*this, name, FSkip ? -1 : readIndex, included && !FSkip);
}

// Call it after the wrapper's items have been written, since it finishes the wrapper. One that was
// read but has changed is dropped when not included; an unchanged one stays regardless.
void TElXMLAdESWriter::PutWrapper(TElXMLAdESWriter& wrapper, bool included) {
  if (wrapper.FSkip) return;
  bool unchanged = false;
  TElXMLDOMElement* e = wrapper.Finish(unchanged);
  if (!FAsRead) {
    // Made only when included, as the model writes it.
    if (FFormatter) {
      // The wrapper's level has to be closed before the wrapper is appended to its parent.
      FFormatter->Pop();
      FFormatter->AppendElement(FElement, e);
    } else {
      Append(e);
    }
  } else if (!wrapper.FAsRead) {
    // The owner was read but this wrapper was not, so it goes after the children read.
    Put(-1, e, false);
  } else {
    Put(wrapper.FReadIndex, unchanged || included ? e : nullptr, unchanged);
  }
}

// Puts the children together in their read order, then the additions. Read blank, A, comment, B;
// with B gone and C added, the result is blank, A, comment, C and unchanged is false. Call it
// once, after all parts: a second call would append the unread children again.
TElXMLDOMElement* TElXMLAdESWriter::Finish(bool& unchanged) {
  if (FAsRead) {
    for (size_t i = 0; i < FReadChildren.size(); ++i) {
      const bool known = FKnown && i < FKnown->size() && (*FKnown)[i];
      if (known && FPut[i].empty()) FChanged = true;  // read by the model and gone since
      if (known) {
        for (TElXMLDOMElement* e : FPut[i]) Append(e);
      } else if (TElXMLDOMNode* copy = FReadChildren[i]->CloneNode(true, FDocument)) {
        // What the model does not read (blanks, comments, other elements) stays where it was.
        if (copy->GetNodeType() == ELEMENT_NODE) Append(static_cast<TElXMLDOMElement*>(copy));
        else FElement->AppendChild(copy);
      }
    }
    for (TElXMLDOMElement* e : FAdded) Append(e);
  }
  // A newly made element always reports false, even when nothing set FChanged.
  unchanged = FAsRead && !FChanged;
  return FElement;
}

}  // namespace selvaro
