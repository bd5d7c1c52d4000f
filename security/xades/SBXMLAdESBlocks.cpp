/*
 * Loads, holds and saves the reusable pieces of XAdES elements: free XML content, object
 * identifiers and base64 values that carry encoded PKI objects. Element types share one cycle:
 * LoadFromXML copies a DOM element into fields, SaveToXML builds a new element in the caller's
 * document, and Assign copies fields from an object of the same type, checked by dynamic_cast. The
 * lists give their items an element name only while saving. The decoded list adds a cache, filled
 * on demand and keyed by item address, which has to stay in step with the items.
 */
#include "security/xades/SBXMLAdESBlocks.h"

#include "security/base/SBStrUtils.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

// Indexed by TSBXAdESEncodingMethod, so the order has to follow the enum values 0 to 4.
const char16_t* const kEncodingNames[] = {u"DER", u"CER", u"BER", u"PER", u"XER"};

// Does no range check: e has to be 0..4. LoadFromXML keeps to this by its loop bound and SaveToXML
// by its test against xemXER. For example, xemBER (2) gives the root followed by
// "/01903/v1.2.2#BER".
UString EncodingURI(TSBXAdESEncodingMethod e) {
  return UString(kXAdESURIRoot) + u"/01903/v1.2.2#" + kEncodingNames[e];
}

}  // namespace

// ---- TElXMLAnyType ----

TElXMLAnyType::TElXMLAnyType(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

TElXMLAnyType::~TElXMLAnyType() = default;

// Creates the private document on first use. Held nodes are made through it, so a non-null FValue
// implies a non-null FValueDocument; the FreeNode calls in this class rely on that and test only
// FValue.
TElXMLDOMDocument& TElXMLAnyType::ValueDocument() {
  if (!FValueDocument) FValueDocument = std::make_unique<TElXMLDOMDocument>();
  return *FValueDocument;
}

void TElXMLAnyType::Clear() {
  TElXMLAdESElement::Clear();
  if (FValue) FValueDocument->FreeNode(FValue);
  FValue = nullptr;
}

// The copy is made before the old node is freed, so value may be the held node itself or lie
// inside it, and a failing clone leaves the old content in place.
void TElXMLAnyType::SetValue(const TElXMLDOMNode* value) {
  TElXMLDOMNode* copy = value ? value->CloneNode(true, &ValueDocument()) : nullptr;
  if (FValue) FValueDocument->FreeNode(FValue);
  FValue = copy;
}

// Builds the new element completely before freeing the old one, as SetValue does. The name "temp"
// shows up in output only when this object has no name; otherwise SaveToXML writes just the text
// under FName.
void TElXMLAnyType::SetTextValue(const UString& text) {
  TElXMLDOMDocument& doc = ValueDocument();
  TElXMLDOMElement* e = doc.CreateElement(u"temp");
  e->AppendChild(doc.CreateTextNode(text));
  if (FValue) FValueDocument->FreeNode(FValue);
  FValue = e;
}

void TElXMLAnyType::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  SetValue(element);
}

// The result can be null: an unnamed object yields nothing when it is empty or holds a node that
// is not an element. For example, held content <a x="1"><b/></a> saves as <Any><b/></Any> under
// the name "Any", but as the whole <a x="1"><b/></a> without a name. The formatter is ignored, so
// no layout is added to foreign content.
TElXMLDOMElement* TElXMLAnyType::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* /*formatter*/) {
  if (!document) RaiseXAdESError(SB_XADES_ERROR_NO_DOCUMENT, "No XML document available.");
  TElXMLDOMElement* result = nullptr;
  if (FName.empty()) {
    if (FValue) {
      TElXMLDOMNode* copy = FValue->CloneNode(true, document);
      if (copy->GetNodeType() == ELEMENT_NODE) {
        result = static_cast<TElXMLDOMElement*>(copy);
      } else {
        // A text or comment node cannot be returned as an element, so its copy is given back to
        // the target document.
        document->FreeNode(copy);
      }
    }
  } else {
    result = document->CreateElementNS(FNamespaceURI, FName);
    if (FValue)
      for (TElXMLDOMNode* c = FValue->GetFirstChild(); c; c = c->GetNextSibling())
        result->AppendChild(c->CloneNode(true, document));
  }
  FXMLElement = result;
  return result;
}

// FVersion stays that of this object; name and content come from the source. The type check runs
// before any field changes.
void TElXMLAnyType::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLAnyType*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  SetValue(s->FValue);
}

// source has to be another list, because Clear() drops this list's items before the copying
// starts.
void TElXMLAnyTypeList::Assign(const TElXMLAnyTypeList& source, TSBXAdESVersion version) {
  Clear();
  for (const auto& item : source.FItems) {
    auto copy = std::make_unique<TElXMLAnyType>(version);
    copy->Assign(*item);
    Add(std::move(copy));
  }
}

// Appends to the items already present, in document order. The comparison does not convert
// lowerItemName, so a caller passing capitals would match nothing. An item is added only after it
// has loaded, so a failing one is not left in the list, though earlier ones stay.
void TElXMLAnyTypeList::LoadItems(const TElXMLDOMElement* element, UStringView lowerItemName,
                                  const std::function<std::unique_ptr<TElXMLAnyType>()>& make) {
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower != lowerItemName) return;
    auto item = make();
    item->LoadFromXML(c);
    Add(std::move(item));
  });
}

void TElXMLAnyTypeList::SaveItems(TElXMLDOMElement* parent, const UString& itemName, TElXMLDOMDocument* document,
                                  TElXMLCustomFormatter* formatter) {
  for (auto& item : FItems) {
    // A non-empty name makes the item's SaveToXML wrap the content in an element of that name. The
    // name stays on the item after saving.
    item->SetName(itemName);
    TElXMLAdESElement::AppendObject(parent, *item, document, formatter);
  }
}

// ---- TElXMLObjectIdentifier ----

TElXMLObjectIdentifier::TElXMLObjectIdentifier(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

void TElXMLObjectIdentifier::Clear() {
  TElXMLAdESElement::Clear();
  FIdentifier.clear();
  FDescription.clear();
  FIdentifierQualifier = xqtNone;
  FDocumentationReferences.Clear();
}

// The qualifier is left out: an object with only a qualifier set still counts as empty.
bool TElXMLObjectIdentifier::IsEmpty() const {
  return FIdentifier.empty() && FDescription.empty() && FDocumentationReferences.Count() == 0;
}

void TElXMLObjectIdentifier::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLObjectIdentifier*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FIdentifier = s->FIdentifier;
  FIdentifierQualifier = s->FIdentifierQualifier;
  FDescription = s->FDescription;
  FDocumentationReferences.Clear();
  for (int32_t i = 0; i < s->FDocumentationReferences.Count(); ++i)
    FDocumentationReferences.Add(s->FDocumentationReferences.Strings(i));
}

// The qualifier is trimmed and compared without regard to case, so " oidasurn " reads as
// xqtOIDAsURN and is later saved as "OIDAsURN". An unknown qualifier raises after FIdentifier has
// been set, so the object is then only partly loaded.
void TElXMLObjectIdentifier::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* id = Child(element, u"Identifier")) {
    FIdentifier = GetStrictTextFromXMLElement(id);
    UString q = StringToLower(StringTrim(id->GetAttribute(u"Qualifier")));
    if (q.empty()) FIdentifierQualifier = xqtNone;
    else if (q == u"oidasurn") FIdentifierQualifier = xqtOIDAsURN;
    else if (q == u"oidasuri") FIdentifierQualifier = xqtOIDAsURI;
    else RaiseXAdESError(SB_XADES_ERROR_QUALIFIER_TYPE, "Qualifier type not supported.");
  }
  if (TElXMLDOMElement* d = Child(element, u"Description")) FDescription = GetStrictTextFromXMLElement(d);
  if (TElXMLDOMElement* refs = Child(element, u"DocumentationReferences"))
    ForEachChildElement(refs, [&](TElXMLDOMElement* c, const UString& lower) {
      if (lower == u"documentationreference") FDocumentationReferences.Add(GetStrictTextFromXMLElement(c));
    });
}

// Identifier is written even when its text is empty, while Description and DocumentationReferences
// appear only when they have content. The default case catches a qualifier value outside the enum.
TElXMLDOMElement* TElXMLObjectIdentifier::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  TElXMLDOMElement* id = document->CreateElementNS(FNamespaceURI, u"Identifier");
  switch (FIdentifierQualifier) {
    case xqtNone: break;
    case xqtOIDAsURN: id->SetAttribute(u"Qualifier", u"OIDAsURN"); break;
    case xqtOIDAsURI: id->SetAttribute(u"Qualifier", u"OIDAsURI"); break;
    default: RaiseXAdESError(SB_XADES_ERROR_QUALIFIER_TYPE, "Qualifier type not supported.");
  }
  if (formatter) {
    formatter->AppendElementWithText(e, id, FIdentifier, ttNormal);
  } else {
    AddTextToXMLElement(FIdentifier, id);
    e->AppendChild(id);
  }
  if (!FDescription.empty()) AppendTextChild(e, u"Description", FDescription, formatter);
  if (FDocumentationReferences.Count() > 0) {
    TElXMLDOMElement* refs = document->CreateElementNS(FNamespaceURI, u"DocumentationReferences");
    // refs is filled before it is attached to e, so the formatter is told about e by hand. Push
    // and Pop have to stay paired around the loop.
    if (formatter) formatter->Push(e);
    for (int32_t i = 0; i < FDocumentationReferences.Count(); ++i)
      AppendTextChild(refs, u"DocumentationReference", FDocumentationReferences.Strings(i), formatter);
    if (formatter) formatter->Pop();
    AppendPlain(e, refs, formatter);
  }
  return e;
}

// ---- TElXMLEncapsulatedPKIData ----

TElXMLEncapsulatedPKIData::TElXMLEncapsulatedPKIData(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

void TElXMLEncapsulatedPKIData::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FData.clear();
  FEncoding = xemDER;
}

void TElXMLEncapsulatedPKIData::SetEncoding(TSBXAdESEncodingMethod v) {
  if (FVersion == XAdES_v1_1_1)
    RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_111, "Property not supported in specified XAdES version.");
  FEncoding = v;
}

// Copies FEncoding directly and so avoids the version check in SetEncoding: a value from a later
// version can be assigned to a 1.1.1 object, whose SaveToXML then writes no Encoding attribute.
void TElXMLEncapsulatedPKIData::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLEncapsulatedPKIData*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FID = s->FID;
  FData = s->FData;
  FEncoding = s->FEncoding;
}

// A missing or unknown Encoding leaves DER. The URI has to match exactly after trimming, case
// included. The loop bound 5 is the length of kEncodingNames, so a new encoding needs both
// changed.
void TElXMLEncapsulatedPKIData::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  FEncoding = xemDER;
  if (FVersion != XAdES_v1_1_1) {
    UString enc = StringTrim(element->GetAttribute(u"Encoding"));
    for (uint8_t i = 0; i < 5; ++i)
      if (enc == EncodingURI(static_cast<TSBXAdESEncodingMethod>(i))) FEncoding = static_cast<TSBXAdESEncodingMethod>(i);
  }
  FData = ConvertFromBase64String(GetStrictTextFromXMLElement(element));
}

TElXMLDOMElement* TElXMLEncapsulatedPKIData::SaveToXML(TElXMLDOMDocument* document,
                                                       TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  if (FVersion != XAdES_v1_1_1) {
    // Keeps EncodingURI from indexing past the end of kEncodingNames. DER is not treated as a
    // silent default: its URI is written too.
    if (FEncoding > xemXER)
      RaiseXAdESError(SB_XADES_ERROR_ENCODING_METHOD, "ASN.1 data encoding method not supported.");
    e->SetAttribute(u"Encoding", EncodingURI(FEncoding));
  }
  UString text = ConvertToBase64String(FData);
  if (formatter) formatter->AppendText(e, text, ttBase64);
  else AddTextToXMLElement(text, e);
  return e;
}

// Clear() is virtual, so on a decoded list this also drops the cached objects of the old items.
// The copies take the version given here, not that of their source.
void TElXMLEncapsulatedPKIDataList::Assign(const TElXMLEncapsulatedPKIDataList& source, TSBXAdESVersion version) {
  Clear();
  for (const auto& item : source.FItems) {
    auto copy = std::make_unique<TElXMLEncapsulatedPKIData>(version);
    copy->Assign(*item);
    Add(std::move(copy));
  }
}

void TElXMLEncapsulatedPKIDataList::SaveItems(TElXMLDOMElement* parent, const UString& itemName,
                                              TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  for (auto& item : FItems) {
    item->SetName(itemName);
    TElXMLAdESElement::AppendObject(parent, *item, document, formatter);
  }
}

// ---- TElXMLDecodedPKIDataList ----

template <class T>
TElXMLDecodedPKIDataList<T>::TElXMLDecodedPKIDataList() = default;

// Defined here, where T is complete, because destroying the unique_ptr<T> values needs the full
// type.
template <class T>
TElXMLDecodedPKIDataList<T>::~TElXMLDecodedPKIDataList() = default;

// Items and cache have to go together: a later item allocated at an old address would otherwise be
// answered with the stale object.
template <class T>
void TElXMLDecodedPKIDataList<T>::Clear() {
  TElXMLEncapsulatedPKIDataList::Clear();
  FDecoded.clear();
}

// The cache entry goes first because its key is the item's address, which GetItem can supply only
// while the item still exists.
template <class T>
void TElXMLDecodedPKIDataList<T>::Delete(int32_t index) {
  FDecoded.erase(GetItem(index));
  TElXMLEncapsulatedPKIDataList::Delete(index);
}

// The list owns the returned object, which lasts until its item is deleted or the list is cleared
// or destroyed. Later requests return the same pointer, even if the cache has grown meanwhile,
// since the map stores pointers. The object reflects the item's data as it was at the first
// request.
template <class T>
T* TElXMLDecodedPKIDataList<T>::Decoded(int32_t index) {
  const TElXMLEncapsulatedPKIData* item = GetItem(index);
  auto found = FDecoded.find(item);
  if (found != FDecoded.end()) return found->second.get();
  auto object = std::make_unique<T>();
  object->LoadFromBuffer(ByteSpan(item->GetData()));
  T* result = object.get();
  FDecoded.emplace(item, std::move(object));
  return result;
}

template <class T>
int32_t TElXMLDecodedPKIDataList<T>::AddEncoded(std::unique_ptr<TElXMLEncapsulatedPKIData> item, ByteSpan der) {
  item->SetData(ByteArray(der.begin(), der.end()));
  // SetEncoding raises for version 1.1.1, so it is skipped there; such an item keeps its initial
  // encoding.
  if (item->GetVersion() != XAdES_v1_1_1) item->SetEncoding(xemDER);
  return Add(std::move(item));
}

// These match the extern template declarations in the header. Another T needs a line in both
// places, a default constructor and a LoadFromBuffer that takes a byte span.
template class TElXMLDecodedPKIDataList<TElX509Certificate>;
template class TElXMLDecodedPKIDataList<TElCertificateRevocationList>;
template class TElXMLDecodedPKIDataList<TElOCSPResponse>;

// ---- TElXMLEncapsulatedX509Certificates ----

std::unique_ptr<TElXMLEncapsulatedPKIData> TElXMLEncapsulatedX509Certificates::CreatePKIData(
    TSBXAdESVersion version) {
  // The item starts with the default element name; SaveItems replaces it when the list is written.
  return std::make_unique<TElXMLEncapsulatedPKIData>(version);
}

// Stores a copy of the certificate's bytes, not the object, so GetCertificate later returns a
// separately parsed certificate and never the address of cert.
int32_t TElXMLEncapsulatedX509Certificates::AddCertificate(const TElX509Certificate& cert, TSBXAdESVersion version) {
  return AddEncoded(CreatePKIData(version), cert.GetCertificateBinary());
}

}  // namespace selvaro
