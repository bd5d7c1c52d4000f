/*
 * Converts the validation data of a XAdES signature between XML and objects: references to
 * certificates, CRLs and OCSP responses, the encoded values themselves, and the time-stamp block
 * that holds both kinds of values. Loading starts with LoadHead and then picks attributes and
 * children by name; saving starts with SaveHead, adds children in schema order and returns the
 * element for the caller to attach. AddCRL and AddOCSP build a reference from a live object by
 * storing its digest and identifying fields, and IsMatch later recomputes that digest to find the
 * object again. Optional parts are created by their getters on first use, so the savers test for
 * an empty part as well as for a missing one.
 */
#include "security/xades/SBXMLAdESValidation.h"

#include <charconv>

#include "security/base/SBStrUtils.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLRDN.h"

namespace selvaro {

namespace {

// Children of wrapper whose lower-cased local name is lowerName, each loaded into a new item.
template <class Item, class List>
void LoadItems(const TElXMLDOMElement* wrapper, UStringView lowerName, List& list, TSBXAdESVersion version,
               const UString& itemName = UString()) {
  // The comparison is against an already lower-cased name, so lowerName must itself be lower case
  // or nothing matches. Other children are skipped without an error, and the namespace is not
  // looked at here.
  ForEachChildElement(wrapper, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower != lowerName) return;
    // Without itemName the constructor's default name applies, so a TElXMLCRLRef becomes "CRLRef".
    // The name is passed for a general type such as TElXMLAnyType, whose element name depends on
    // where it is used.
    auto item = itemName.empty() ? std::make_unique<Item>(version) : std::make_unique<Item>(version, itemName);
    item->LoadFromXML(c);
    list.Add(std::move(item));
  });
}

// A wrapper holding every item (each first given itemName), written only when there are items.
template <class List>
void SaveWrapper(TElXMLDOMElement* parent, const UString& ns, UStringView wrapperName, List& list,
                 const UString& itemName, TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (list.Count() == 0) return;
  TElXMLDOMElement* w = document->CreateElementNS(ns, wrapperName);
  // The items are appended between Push and Pop and the wrapper itself only after Pop, so the
  // formatter is back in its outer state when it meets the wrapper. Every Push needs its Pop, or
  // the elements that follow are formatted in the wrong state.
  if (formatter) formatter->Push(parent);
  for (int32_t i = 0; i < list.Count(); ++i) {
    // This renames the item in memory, not just in the output: after a save, an item loaded as
    // "CRLValue" is called "EncapsulatedCRLValue".
    if (!itemName.empty()) list.GetItem(i)->SetName(itemName);
    TElXMLAdESElement::AppendObject(w, *list.GetItem(i), document, formatter);
  }
  if (formatter) formatter->Pop();
  TElXMLAdESElement::AppendPlain(parent, w, formatter);
}

// Used for times and numbers, where white space around the value means nothing. Issuer and
// responder texts are read without this trimming.
UString TrimmedText(const TElXMLDOMElement* e) { return StringTrim(GetStrictTextFromXMLElement(e)); }

// Empty text gives 0 without reaching the parser, so an absent time is no error while a malformed
// one still is.
TElDateTime TextToUTC(const UString& text) { return text.empty() ? 0 : XMLStringToDateTime(text); }

// Whether the digest of der by the method the URI names equals digest.
bool DigestMatches(ByteSpan der, const TElXMLDigestAlgAndValue& digest) {
  // The algorithm comes from the reference, not from the caller, so references made with SHA-1 and
  // with SHA-256 can stand in one list and each is checked by its own method.
  const ByteArray computed = CalculateDigest(der.data(), static_cast<int32_t>(der.size()),
                                             URIToDigestMethod(digest.GetDigestMethod()));
  return computed == digest.GetDigestValue();
}

// Counterpart of DigestMatches. Method and value are set together because a value can only be
// checked with the method that produced it.
void SetDigest(TElXMLDigestAlgAndValue& digest, ByteSpan der, TElXMLDigestMethod digestMethod) {
  digest.SetDigestMethod(DigestMethodToURI(digestMethod));
  digest.SetDigestValue(CalculateDigest(der.data(), static_cast<int32_t>(der.size()), digestMethod));
}

}  // namespace

// ---- certificate references ----

void TElXMLCompleteCertificateRefs::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCertRefs.Clear();
}

void TElXMLCompleteCertificateRefs::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  // The schema puts the Cert elements in CertRefs; some writers leave the wrapper out, as they do
  // in the V2 lists. Both shapes read; this object writes the wrapper (the unsigned signature
  // properties write one read and unchanged as it was read).
  LoadItems<TElXMLCertID>(element, u"cert", FCertRefs, FVersion);
  // If both shapes occur in one element, the direct Cert items come first in the list and those
  // inside CertRefs follow; a save then puts them all in one wrapper.
  if (TElXMLDOMElement* refs = Child(element, u"CertRefs")) LoadItems<TElXMLCertID>(refs, u"cert", FCertRefs, FVersion);
}

TElXMLDOMElement* TElXMLCompleteCertificateRefs::SaveToXML(TElXMLDOMDocument* document,
                                                           TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  // Built by hand because SaveWrapper leaves out the wrapper of an empty list, while CertRefs has
  // to be written even then.
  TElXMLDOMElement* w = document->CreateElementNS(FNamespaceURI, u"CertRefs");
  if (formatter) formatter->Push(e);
  for (int32_t i = 0; i < FCertRefs.Count(); ++i) AppendObject(w, *FCertRefs.GetItem(i), document, formatter);
  if (formatter) formatter->Pop();
  AppendPlain(e, w, formatter);
  return e;
}

// ---- CRL references ----

void TElXMLCRLIdentifier::Clear() {
  TElXMLAdESElement::Clear();
  FIssuer.clear();
  FIssueTime.clear();
  FURI.clear();
  // The mark for "no number" is -1 and not 0, since 0 is a valid CRL number and would be written.
  FNumber = -1;
}

TElDateTime TElXMLCRLIdentifier::GetIssueTimeUTC() const { return TextToUTC(FIssueTime); }

void TElXMLCRLIdentifier::SetIssueTimeUTC(TElDateTime value) { FIssueTime = DateTimeToXMLString(value); }

void TElXMLCRLIdentifier::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FURI = element->GetAttribute(u"URI");
  if (TElXMLDOMElement* c = Child(element, u"Issuer")) FIssuer = GetStrictTextFromXMLElement(c);
  if (TElXMLDOMElement* c = Child(element, u"IssueTime")) FIssueTime = TrimmedText(c);
  if (TElXMLDOMElement* c = Child(element, u"Number")) {
    std::string digits = ToUTF8(TrimmedText(c));
    int64_t n = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole text must be one number that fits 64 bits. "1024" is stored as 1024; "12a" stops
    // at the "a", so end falls short and FNumber keeps its value; empty or too large a text fails
    // through ec.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) FNumber = n;
  }
}

TElXMLDOMElement* TElXMLCRLIdentifier::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FURI.empty()) e->SetAttribute(u"URI", FURI);
  AppendTextChild(e, u"Issuer", FIssuer, formatter);
  AppendTextChild(e, u"IssueTime", FIssueTime, formatter);
  // Zero is written, any negative value is not, which covers both the -1 default and a negative
  // number read from XML.
  if (FNumber >= 0) {
    std::string n = std::to_string(FNumber);
    // The digits are plain ASCII, so widening them one by one to UString is exact.
    AppendTextChild(e, u"Number", UString(n.begin(), n.end()), formatter);
  }
  return e;
}

void TElXMLCRLRef::Clear() {
  TElXMLAdESElement::Clear();
  FDigestAlgAndValue.Clear();
  FCRLIdentifier.reset();
}

// Creates the identifier on first use and so never returns null. The object belongs to this
// reference, and Clear destroys it, which ends the life of any pointer handed out before. A mere
// look through this getter leaves an empty identifier behind, which IsEmpty and SaveToXML treat
// like a missing one.
TElXMLCRLIdentifier* TElXMLCRLRef::GetCRLIdentifier() {
  if (!FCRLIdentifier) FCRLIdentifier = std::make_unique<TElXMLCRLIdentifier>(FVersion);
  return FCRLIdentifier.get();
}

// The digest is compared first, and the issuer names are parsed only if it agrees. The issue time
// and CRL number of the identifier take no part. The method is not const because GetCRLIdentifier
// may create the identifier.
bool TElXMLCRLRef::IsMatch(const TElCertificateRevocationList* crl) {
  if (!crl) return false;
  if (!DigestMatches(crl->SaveToBuffer(), FDigestAlgAndValue)) return false;
  TElRelativeDistinguishedName issuer;
  ExtractRDN(GetCRLIdentifier()->GetIssuer(), issuer);
  return NonstrictCompareRDNAsStrings(issuer, crl->GetIssuer());
}

int32_t TElXMLCRLRefs::AddCRL(const TElCertificateRevocationList* crl, TSBXAdESVersion version) {
  return AddCRL(crl, xdmSHA1, version);
}

int32_t TElXMLCRLRefs::AddCRL(const TElCertificateRevocationList* crl, TElXMLDigestMethod digestMethod,
                              TSBXAdESVersion version) {
  if (!crl) return -1;
  // The reference is filled completely before the list takes it over, so an exception while
  // hashing or formatting leaves the list as it was.
  auto ref = std::make_unique<TElXMLCRLRef>(version);
  SetDigest(ref->GetDigestAlgAndValue(), crl->SaveToBuffer(), digestMethod);
  TElXMLCRLIdentifier* id = ref->GetCRLIdentifier();
  // IsMatch reads this text back with ExtractRDN, so the format written here must stay one that it
  // can parse.
  id->SetIssuer(FormatRDN(crl->GetIssuer()));
  id->SetIssueTimeUTC(crl->GetThisUpdate());
  int64_t number = -1;
  // Without a usable CRL number the identifier keeps its -1, and no Number element is written.
  if (crl->GetCRLNumber(number)) id->SetNumber(number);
  return Add(std::move(ref));
}

void TElXMLCRLRef::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* c = Child(element, u"DigestAlgAndValue")) FDigestAlgAndValue.LoadFromXML(c);
  if (TElXMLDOMElement* c = Child(element, u"CRLIdentifier")) GetCRLIdentifier()->LoadFromXML(c);
}

TElXMLDOMElement* TElXMLCRLRef::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // The schema requires the digest in a CRLRef and makes the identifier optional, so the digest is
  // appended without a test. TElXMLOCSPRef has it the other way round.
  AppendObject(e, FDigestAlgAndValue, document, formatter);
  if (FCRLIdentifier && !FCRLIdentifier->IsEmpty()) AppendObject(e, *FCRLIdentifier, document, formatter);
  return e;
}

// ---- OCSP references ----

void TElXMLOCSPIdentifier::Clear() {
  TElXMLAdESElement::Clear();
  FResponderID.clear();
  FProducedAt.clear();
  FURI.clear();
  FResponderIDType = xrtByName;
}

void TElXMLOCSPIdentifier::SetResponderIDType(TSBXAdESResponderIDType v) {
  // Before 1.3.2 ResponderID is plain text with no ByName or ByKey child, so the kind could not be
  // written. Code that handles both versions must check the version before calling this, as
  // AddOCSP does.
  if (FVersion < XAdES_v1_3_2)
    RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_122, "Property not supported in specified XAdES version.");
  FResponderIDType = v;
}

TElDateTime TElXMLOCSPIdentifier::GetProducedAtUTC() const { return TextToUTC(FProducedAt); }

void TElXMLOCSPIdentifier::SetProducedAtUTC(TElDateTime value) { FProducedAt = DateTimeToXMLString(value); }

void TElXMLOCSPIdentifier::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FURI = element->GetAttribute(u"URI");
  if (TElXMLDOMElement* r = Child(element, u"ResponderID")) {
    // From 1.3.2 on, the responder is in a ByName or ByKey child, and ByName wins if both are
    // present. The type is reset first so that a kind from an earlier load does not survive.
    if (FVersion >= XAdES_v1_3_2) {
      FResponderIDType = xrtByName;
      if (TElXMLDOMElement* n = Child(r, u"ByName")) {
        FResponderID = GetStrictTextFromXMLElement(n);
      } else if (TElXMLDOMElement* k = Child(r, u"ByKey")) {
        FResponderID = GetStrictTextFromXMLElement(k);
        FResponderIDType = xrtByKey;
      } else {
        // With neither child, the element's own text is kept and counts as a name, so a later save
        // writes it inside ByName.
        FResponderID = GetTextFromXMLElement(r);
      }
    } else {
      FResponderID = GetStrictTextFromXMLElement(r);
    }
  }
  if (TElXMLDOMElement* p = Child(element, u"ProducedAt")) FProducedAt = TrimmedText(p);
}

TElXMLDOMElement* TElXMLOCSPIdentifier::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FURI.empty()) e->SetAttribute(u"URI", FURI);
  // The version decides the shape: a nested ByName or ByKey from 1.3.2 on, the bare text before.
  // In the older shape a key hash and a name cannot be told apart after reading.
  if (FVersion >= XAdES_v1_3_2) {
    TElXMLDOMElement* r = document->CreateElementNS(FNamespaceURI, u"ResponderID");
    if (formatter) formatter->Push(e);
    AppendTextChild(r, FResponderIDType == xrtByKey ? u"ByKey" : u"ByName", FResponderID, formatter);
    if (formatter) formatter->Pop();
    AppendPlain(e, r, formatter);
  } else {
    AppendTextChild(e, u"ResponderID", FResponderID, formatter);
  }
  AppendTextChild(e, u"ProducedAt", FProducedAt, formatter);
  return e;
}

void TElXMLOCSPRef::Clear() {
  TElXMLAdESElement::Clear();
  FDigestAlgAndValue.reset();
  FOCSPIdentifier.Clear();
}

// Creates the digest on first use, with the version of this reference, which keeps ownership.
// SaveToXML leaves it out again if it stays empty.
TElXMLDigestAlgAndValue* TElXMLOCSPRef::GetDigestAlgAndValue() {
  if (!FDigestAlgAndValue) FDigestAlgAndValue = std::make_unique<TElXMLDigestAlgAndValue>(FVersion);
  return FDigestAlgAndValue.get();
}

bool TElXMLOCSPRef::IsMatch(const TElOCSPResponse* response) {
  // The null test comes first, so without a response nothing is encoded and no digest object is
  // created.
  return response && DigestMatches(response->SaveToBuffer(), *GetDigestAlgAndValue());
}

int32_t TElXMLOCSPRefs::AddOCSP(const TElOCSPResponse* response, bool byKey, TSBXAdESVersion version) {
  return AddOCSP(response, byKey, xdmSHA1, version);
}

int32_t TElXMLOCSPRefs::AddOCSP(const TElOCSPResponse* response, bool byKey, TElXMLDigestMethod digestMethod,
                                TSBXAdESVersion version) {
  if (!response) return -1;
  auto ref = std::make_unique<TElXMLOCSPRef>(version);
  SetDigest(*ref->GetDigestAlgAndValue(), response->SaveToBuffer(), digestMethod);
  TElXMLOCSPIdentifier& id = ref->GetOCSPIdentifier();
  id.SetProducedAtUTC(response->GetProducedAt());
  const TElRelativeDistinguishedName& name = response->GetResponderName();
  const ByteArray& keyHash = response->GetResponderKeyHash();
  // SetResponderIDType raises before 1.3.2, so the kind is set only for newer versions; the
  // responder text is stored in either case.
  const bool newer = version >= XAdES_v1_3_2;
  // The name is used if there is one and either byKey is false or there is no key hash. With both
  // present, byKey false gives the name and byKey true the key; with only one present, that one is
  // used whatever byKey says. With neither, the responder stays empty and the reference is still
  // added with its digest and time.
  if (name.GetCount() > 0 && (!byKey || keyHash.empty())) {
    id.SetResponderID(FormatRDN(name));
    if (newer) id.SetResponderIDType(xrtByName);
  } else if (!keyHash.empty() && (byKey || name.GetCount() == 0)) {
    // The key hash is raw bytes, so it is stored as Base64 to be valid as XML text.
    id.SetResponderID(ConvertToBase64String(keyHash));
    if (newer) id.SetResponderIDType(xrtByKey);
  }
  return Add(std::move(ref));
}

void TElXMLOCSPRef::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* c = Child(element, u"DigestAlgAndValue")) GetDigestAlgAndValue()->LoadFromXML(c);
  if (TElXMLDOMElement* c = Child(element, u"OCSPIdentifier")) FOCSPIdentifier.LoadFromXML(c);
}

TElXMLDOMElement* TElXMLOCSPRef::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // Here the identifier is the required part and is appended even when empty, while the digest is
  // optional.
  AppendObject(e, FOCSPIdentifier, document, formatter);
  if (FDigestAlgAndValue && !FDigestAlgAndValue->IsEmpty()) AppendObject(e, *FDigestAlgAndValue, document, formatter);
  return e;
}

void TElXMLCompleteRevocationRefs::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCRLRefs.Clear();
  FOCSPRefs.Clear();
  FOtherRefs.Clear();
}

void TElXMLCompleteRevocationRefs::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  // Unlike certificate references, items are read only from inside their wrapper; a CRLRef
  // directly under this element is passed over.
  if (TElXMLDOMElement* w = Child(element, u"CRLRefs")) LoadItems<TElXMLCRLRef>(w, u"crlref", FCRLRefs, FVersion);
  if (TElXMLDOMElement* w = Child(element, u"OCSPRefs")) LoadItems<TElXMLOCSPRef>(w, u"ocspref", FOCSPRefs, FVersion);
  if (TElXMLDOMElement* w = Child(element, u"OtherRefs")) LoadItems<TElXMLOtherRef>(w, u"otherref", FOtherRefs, FVersion);
}

TElXMLDOMElement* TElXMLCompleteRevocationRefs::SaveToXML(TElXMLDOMDocument* document,
                                                          TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  // CRLRefs, OCSPRefs, OtherRefs is the sequence the schema prescribes, so these calls must keep
  // their order. Only the last list gets an item name, because it holds general items that may
  // have been added under another name.
  SaveWrapper(e, FNamespaceURI, u"CRLRefs", FCRLRefs, UString(), document, formatter);
  SaveWrapper(e, FNamespaceURI, u"OCSPRefs", FOCSPRefs, UString(), document, formatter);
  SaveWrapper(e, FNamespaceURI, u"OtherRefs", FOtherRefs, u"OtherRef", document, formatter);
  return e;
}

// ---- values ----

void TElXMLCertificateValues::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FEncapsulatedX509Certificates.Clear();
  FOtherCertificates.Clear();
}

void TElXMLCertificateValues::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower == u"encapsulatedx509certificate") {
      auto item = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, u"EncapsulatedX509Certificate");
      item->LoadFromXML(c);
      FEncapsulatedX509Certificates.Add(std::move(item));
    } else if (lower == u"othercertificate") {
      auto item = std::make_unique<TElXMLAnyType>(FVersion, u"OtherCertificate");
      item->LoadFromXML(c);
      FOtherCertificates.Add(std::move(item));
    } else {
      // An unknown child is an error here, whereas the revocation loaders skip it. Items read
      // before the bad child are already in the lists when the error is raised.
      RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
    }
  });
}

TElXMLDOMElement* TElXMLCertificateValues::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  // The two kinds are kept in separate lists, so a mixed order in the source is not preserved: all
  // X.509 certificates are written first, then the others.
  FEncapsulatedX509Certificates.SaveItems(e, u"EncapsulatedX509Certificate", document, formatter);
  FOtherCertificates.SaveItems(e, u"OtherCertificate", document, formatter);
  return e;
}

// The list receives the encoded bytes, not the object, so crl is needed only during the call.
int32_t TElXMLCRLValues::AddCRL(const TElCertificateRevocationList& crl, TSBXAdESVersion version) {
  return AddEncoded(std::make_unique<TElXMLEncapsulatedCRLValue>(version), crl.SaveToBuffer());
}

int32_t TElXMLOCSPValues::AddOCSPResponse(const TElOCSPResponse& response, TSBXAdESVersion version) {
  return AddEncoded(std::make_unique<TElXMLEncapsulatedOCSPValue>(version), response.SaveToBuffer());
}

void TElXMLRevocationValues::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCRLValues.Clear();
  FOCSPValues.Clear();
  FOtherValues.Clear();
}

void TElXMLRevocationValues::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  // Reads one wrapper whose items may have either of two names. The plain name is given twice,
  // lower-cased for the comparison and in its proper case for the new item; the encapsulated form
  // has a class of its own for each list, so the caller passes a function that makes it.
  auto load = [&](TElXMLDOMElement* w, UStringView plain, const UString& plainName, UStringView encapsulated,
                  TElXMLEncapsulatedPKIDataList& list, auto makeEncapsulated) {
    ForEachChildElement(w, [&](TElXMLDOMElement* c, const UString& lower) {
      std::unique_ptr<TElXMLEncapsulatedPKIData> item;
      if (lower == plain) item = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, plainName);
      else if (lower == encapsulated) item = makeEncapsulated();
      else return;
      // The item joins the list only after it has loaded, so a failing item is not added, though
      // those before it remain.
      item->LoadFromXML(c);
      list.Add(std::move(item));
    });
  };
  if (TElXMLDOMElement* w = Child(element, u"CRLValues"))
    load(w, u"crlvalue", u"CRLValue", u"encapsulatedcrlvalue", FCRLValues,
         [&] { return std::make_unique<TElXMLEncapsulatedCRLValue>(FVersion); });
  if (TElXMLDOMElement* w = Child(element, u"OCSPValues"))
    load(w, u"ocspvalue", u"OCSPValue", u"encapsulatedocspvalue", FOCSPValues,
         [&] { return std::make_unique<TElXMLEncapsulatedOCSPValue>(FVersion); });
  if (TElXMLDOMElement* w = Child(element, u"OtherValues"))
    LoadItems<TElXMLAnyType>(w, u"othervalue", FOtherValues, FVersion, u"OtherValue");
}

TElXMLDOMElement* TElXMLRevocationValues::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  // The order of the three wrappers is fixed by the schema. A wrapper loaded with both plain and
  // encapsulated items comes out with one uniform item name.
  SaveWrapper(e, FNamespaceURI, u"CRLValues", FCRLValues, u"EncapsulatedCRLValue", document, formatter);
  SaveWrapper(e, FNamespaceURI, u"OCSPValues", FOCSPValues, u"EncapsulatedOCSPValue", document, formatter);
  SaveWrapper(e, FNamespaceURI, u"OtherValues", FOtherValues, u"OtherValue", document, formatter);
  return e;
}

// ---- time-stamp validation data ----

void TElXMLTimeStampValidationData::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FURI.clear();
  FCertificateValues.reset();
  FRevocationValues.reset();
}

// A part that exists but is empty counts as absent, because the getters below create one even when
// the caller only wants to look.
bool TElXMLTimeStampValidationData::IsEmpty() const {
  return FID.empty() && FURI.empty() && (!FCertificateValues || FCertificateValues->IsEmpty()) &&
         (!FRevocationValues || FRevocationValues->IsEmpty());
}

// Never null; the object stays owned by this block and is destroyed by Clear. It is built without
// the 1.4.1 flag, which keeps its namespace apart from that of the surrounding element.
TElXMLCertificateValues* TElXMLTimeStampValidationData::GetCertificateValues() {
  if (!FCertificateValues) FCertificateValues = std::make_unique<TElXMLCertificateValues>(FVersion);
  return FCertificateValues.get();
}

TElXMLRevocationValues* TElXMLTimeStampValidationData::GetRevocationValues() {
  if (!FRevocationValues) FRevocationValues = std::make_unique<TElXMLRevocationValues>(FVersion);
  return FRevocationValues.get();
}

void TElXMLTimeStampValidationData::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  FURI = element->GetAttribute(u"URI");
  // The children are in the 1.3.2 namespace even when this element is in the 1.4.1 one, so the
  // lookup names that namespace explicitly. The getters are called only for a child that was
  // found, so a missing one creates no object.
  const UString ns132 = GetXAdESNamespaceURI(XAdES_v1_3_2);
  if (TElXMLDOMElement* c = FindChildElementXAdES(element, u"CertificateValues", ns132))
    GetCertificateValues()->LoadFromXML(c);
  if (TElXMLDOMElement* c = FindChildElementXAdES(element, u"RevocationValues", ns132))
    GetRevocationValues()->LoadFromXML(c);
}

TElXMLDOMElement* TElXMLTimeStampValidationData::SaveToXML(TElXMLDOMDocument* document,
                                                           TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  if (!FURI.empty()) e->SetAttribute(u"URI", FURI);
  // The test for emptiness keeps out a part that a getter created but nobody filled. Certificate
  // values must come before revocation values, as in the schema.
  if (FCertificateValues && !FCertificateValues->IsEmpty()) AppendObject(e, *FCertificateValues, document, formatter);
  if (FRevocationValues && !FRevocationValues->IsEmpty()) AppendObject(e, *FRevocationValues, document, formatter);
  return e;
}

}  // namespace selvaro
