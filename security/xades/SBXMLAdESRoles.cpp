/*
 * Reads and writes the XAdES elements for the signer's roles, the signing place, data-object
 * formats, commitments and counter-signatures. Each type moves data the same way: LoadFromXML
 * takes the head of an element and then its children into fields, and SaveToXML builds a fresh
 * element from those fields and returns it for the caller to attach. Lists of items inside a
 * wrapper element go through two shared templates, LoadWrapped and SaveWrapped. Two types keep
 * state beyond their fields: the version 2 certified-role list caches parsed certificates by role,
 * and the counter-signature tracks whether it borrows its node or owns a copy.
 */
#include "security/xades/SBXMLAdESRoles.h"

#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

// A wrapper element in ns holding the saved items, written only when there are items.
template <class List>
void SaveWrapped(TElXMLDOMElement* parent, const UString& ns, const UString& wrapperName, List& list,
                 const UString& itemName, TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  // An empty list leaves no trace in parent, so a role without certified roles gets no empty
  // CertifiedRoles element.
  if (list.Count() == 0) return;
  TElXMLDOMElement* w = document->CreateElementNS(ns, wrapperName);
  // The formatter is told of the extra level before the items are added and leaves it again before
  // the wrapper itself is appended to parent. Push and Pop must stay paired, or the levels of
  // whatever is written next would be off.
  if (formatter) formatter->Push(parent);
  for (int32_t i = 0; i < list.Count(); ++i) {
    // The name is forced at saving, because a list of general items may hold some created under
    // another name. A TElXMLAnyType added to the signed assertions is thus still written as
    // SignedAssertion. The item keeps the new name afterwards, which is why list is not const.
    list.GetItem(i)->SetName(itemName);
    if (formatter) {
      formatter->AppendElement(w, list.GetItem(i), document);
    } else if (TElXMLDOMElement* e = list.GetItem(i)->SaveToXML(document, nullptr)) {
      // An item that yields no element is passed over; the others are still written.
      w->AppendChild(e);
    }
  }
  if (formatter) {
    formatter->Pop();
    formatter->AppendElement(parent, w);
  } else {
    // Without a formatter the finished wrapper is attached directly, after its items are in place.
    parent->AppendChild(w);
  }
}

// Loads the children of wrapper named exactly (or, unless exact, ignoring case) itemName.
template <class Item, class List>
void LoadWrapped(const TElXMLDOMElement* wrapper, UStringView itemName, bool exact, List& list,
                 TSBXAdESVersion version) {
  // A missing wrapper is normal, since these parts are optional, so callers pass the result of
  // Child unchecked. Items found are added after those already in the list; nothing is cleared
  // here.
  if (!wrapper) return;
  UString lower = StringToLower(itemName);
  ForEachChildElement(wrapper, [&](TElXMLDOMElement* c, const UString& lowerName) {
    // With itemName "ClaimedRole", a child named "claimedrole" is taken when exact is false and
    // skipped when it is true. Children with other names are ignored, not reported.
    if (exact ? c->LocalNameRef() != itemName : lowerName != lower) return;
    auto item = std::make_unique<Item>(version);
    item->LoadFromXML(c);
    list.Add(std::move(item));
  });
}

}  // namespace

// The role is made under its default element name, ClaimedRole, and the list takes ownership of
// it.
int32_t TElXMLClaimedRolesList::AddText(TSBXAdESVersion version, const UString& text) {
  auto role = std::make_unique<TElXMLClaimedRole>(version);
  role->SetTextValue(text);
  return Add(std::move(role));
}

// ---- certified roles, version 2 ----

TElXMLCertifiedRoleV2::TElXMLCertifiedRoleV2(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLEncapsulatedPKIData(version, std::move(name), v141) {}

// The two children are destroyed, not just emptied, so pointers got earlier from
// GetX509AttributeCertificate or GetOtherAttributeCertificate are no longer valid after this.
void TElXMLCertifiedRoleV2::Clear() {
  TElXMLEncapsulatedPKIData::Clear();
  FX509AttributeCertificate.reset();
  FOtherAttributeCertificate.reset();
}

// Only the two children count; bytes set on the role itself through its base class do not. A child
// that a getter created but nobody filled still leaves the role empty.
bool TElXMLCertifiedRoleV2::IsEmpty() const {
  return (!FX509AttributeCertificate || FX509AttributeCertificate->IsEmpty()) &&
         (!FOtherAttributeCertificate || FOtherAttributeCertificate->IsEmpty());
}

// Creates the child on first use, with the role's version. Merely calling this makes
// HasX509AttributeCertificate true, so code that only wants to look should ask that first.
TElXMLEncapsulatedPKIData* TElXMLCertifiedRoleV2::GetX509AttributeCertificate() {
  if (!FX509AttributeCertificate)
    FX509AttributeCertificate = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, u"X509AttributeCertificate");
  return FX509AttributeCertificate.get();
}

TElXMLAnyType* TElXMLCertifiedRoleV2::GetOtherAttributeCertificate() {
  if (!FOtherAttributeCertificate)
    FOtherAttributeCertificate = std::make_unique<TElXMLAnyType>(FVersion, u"OtherAttributeCertificate");
  return FOtherAttributeCertificate.get();
}

// A source of another type is refused before anything is changed. The children are copied through
// the creating getters, so the copies are this role's own and have its version.
void TElXMLCertifiedRoleV2::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLCertifiedRoleV2*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  TElXMLEncapsulatedPKIData::Assign(source);
  if (s->FX509AttributeCertificate) GetX509AttributeCertificate()->Assign(*s->FX509AttributeCertificate);
  if (s->FOtherAttributeCertificate) GetOtherAttributeCertificate()->Assign(*s->FOtherAttributeCertificate);
}

// Children are created only when the element has them, so after loading into a new role,
// HasX509AttributeCertificate tells whether that child was present.
void TElXMLCertifiedRoleV2::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* x = Child(element, u"X509AttributeCertificate")) GetX509AttributeCertificate()->LoadFromXML(x);
  if (TElXMLDOMElement* o = Child(element, u"OtherAttributeCertificate"))
    GetOtherAttributeCertificate()->LoadFromXML(o);
}

// A child that exists but is empty is left out, which keeps a getter call without a later setter
// from showing up in the XML.
TElXMLDOMElement* TElXMLCertifiedRoleV2::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (FX509AttributeCertificate && !FX509AttributeCertificate->IsEmpty())
    AppendObject(e, *FX509AttributeCertificate, document, formatter);
  if (FOtherAttributeCertificate && !FOtherAttributeCertificate->IsEmpty())
    AppendObject(e, *FOtherAttributeCertificate, document, formatter);
  return e;
}

// Constructor and destructor are defined here because FCerts owns TElX509Certificate objects, and
// destroying those needs the full type that SBX509.h provides.
TElXMLCertifiedRolesListV2::TElXMLCertifiedRolesListV2() = default;

TElXMLCertifiedRolesListV2::~TElXMLCertifiedRolesListV2() = default;

// The cache goes with the roles. Its keys are role addresses, and a role created later could get
// an old address and be handed the wrong certificate.
void TElXMLCertifiedRolesListV2::Clear() {
  TElXAdESList<TElXMLCertifiedRoleV2>::Clear();
  FCerts.clear();
}

void TElXMLCertifiedRolesListV2::Delete(int32_t index) {
  // Has to come before the removal: the cache key is the address of the role, which GetItem can
  // find only while the role is still in the list.
  FCerts.erase(GetItem(index));
  TElXAdESList<TElXMLCertifiedRoleV2>::Delete(index);
}

// Every role is built anew in the given version, which may differ from that of the source. Cached
// certificates are not copied; GetCertificate parses them again on demand. Source must be another
// list, since Clear runs first.
void TElXMLCertifiedRolesListV2::Assign(const TElXMLCertifiedRolesListV2& source, TSBXAdESVersion version) {
  Clear();
  for (const auto& item : source.FItems) {
    auto copy = std::make_unique<TElXMLCertifiedRoleV2>(version);
    copy->Assign(*item);
    Add(std::move(copy));
  }
}

// The role gets its own copy of the certificate's bytes and does not depend on cert afterwards.
// Nothing enters the cache here; the first GetCertificate call parses the stored bytes.
int32_t TElXMLCertifiedRolesListV2::AddCertificate(const TElX509Certificate& cert, TSBXAdESVersion version) {
  auto role = std::make_unique<TElXMLCertifiedRoleV2>(version);
  ByteSpan der = cert.GetCertificateBinary();
  role->GetX509AttributeCertificate()->SetData(ByteArray(der.begin(), der.end()));
  // For version 1.1.1 the encoding is left as the new object has it; the other versions state DER
  // explicitly.
  if (version != XAdES_v1_1_1) role->GetX509AttributeCertificate()->SetEncoding(xemDER);
  return Add(std::move(role));
}

// Parses at the first call for a role and returns the same object on later calls. The list owns
// the result, which lives until the role is deleted or the list is cleared, reassigned or
// destroyed.
TElX509Certificate* TElXMLCertifiedRolesListV2::GetCertificate(int32_t index) {
  TElXMLCertifiedRoleV2* role = GetItem(index);
  auto found = FCerts.find(role);
  if (found != FCerts.end()) return found->second.get();
  // HasX509AttributeCertificate is asked first so that a mere lookup does not create an empty
  // child in the role. A null result is not cached, so a role that gets its bytes later is parsed
  // then.
  if (!role->HasX509AttributeCertificate() || role->GetX509AttributeCertificate()->GetData().empty()) return nullptr;
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(ByteSpan(role->GetX509AttributeCertificate()->GetData()));
  // Taken before the move, after which cert no longer points to the object. Until the emplace,
  // cert owns it, so an exception while parsing frees it and leaves the cache as it was.
  TElX509Certificate* result = cert.get();
  FCerts.emplace(role, std::move(cert));
  return result;
}

// ---- signer roles ----

void TElXMLSignerRole::Clear() {
  TElXMLAdESElement::Clear();
  FClaimedRoles.Clear();
  FCertifiedRoles.Clear();
}

// Takes over the name and the roles but keeps this element's own version, in which the copied
// roles are created.
void TElXMLSignerRole::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignerRole*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FClaimedRoles.Assign(s->FClaimedRoles, FVersion);
  FCertifiedRoles.Assign(s->FCertifiedRoles, FVersion);
}

void TElXMLSignerRole::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  // Item names are matched without regard to case here, unlike in TElXMLSignerRoleV2.
  LoadWrapped<TElXMLClaimedRole>(Child(element, u"ClaimedRoles"), u"ClaimedRole", false, FClaimedRoles, FVersion);
  LoadWrapped<TElXMLCertifiedRole>(Child(element, u"CertifiedRoles"), u"CertifiedRole", false, FCertifiedRoles,
                                   FVersion);
}

TElXMLDOMElement* TElXMLSignerRole::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  // The element is returned even when both lists are empty; a caller that wants no empty
  // SignerRole has to check IsEmpty first.
  TElXMLDOMElement* e = SaveHead(document);
  SaveWrapped(e, FNamespaceURI, u"ClaimedRoles", FClaimedRoles, u"ClaimedRole", document, formatter);
  SaveWrapped(e, FNamespaceURI, u"CertifiedRoles", FCertifiedRoles, u"CertifiedRole", document, formatter);
  return e;
}

void TElXMLSignerRoleV2::Clear() {
  TElXMLAdESElement::Clear();
  FClaimedRoles.Clear();
  FCertifiedRolesV2.Clear();
  FSignedAssertions.Clear();
}

// A version 1 TElXMLSignerRole is refused as source, as the two classes are unrelated apart from
// their base.
void TElXMLSignerRoleV2::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignerRoleV2*>(&source);
  if (!s) RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FClaimedRoles.Assign(s->FClaimedRoles, FVersion);
  FCertifiedRolesV2.Assign(s->FCertifiedRolesV2, FVersion);
  FSignedAssertions.Assign(s->FSignedAssertions, FVersion);
}

void TElXMLSignerRoleV2::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  LoadWrapped<TElXMLClaimedRole>(Child(element, u"ClaimedRoles"), u"ClaimedRole", true, FClaimedRoles, FVersion);
  // Only the wrapper has V2 in its name; the items inside are still called CertifiedRole, and
  // SaveToXML writes them so.
  LoadWrapped<TElXMLCertifiedRoleV2>(Child(element, u"CertifiedRolesV2"), u"CertifiedRole", true, FCertifiedRolesV2,
                                     FVersion);
  LoadWrapped<TElXMLSignedAssertion>(Child(element, u"SignedAssertions"), u"SignedAssertion", true,
                                     FSignedAssertions, FVersion);
}

TElXMLDOMElement* TElXMLSignerRoleV2::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  SaveWrapped(e, FNamespaceURI, u"ClaimedRoles", FClaimedRoles, u"ClaimedRole", document, formatter);
  SaveWrapped(e, FNamespaceURI, u"CertifiedRolesV2", FCertifiedRolesV2, u"CertifiedRole", document, formatter);
  SaveWrapped(e, FNamespaceURI, u"SignedAssertions", FSignedAssertions, u"SignedAssertion", document, formatter);
  return e;
}

// ---- production place ----

void TElXMLSignatureProductionPlace::Clear() {
  TElXMLAdESElement::Clear();
  FPostalCode.clear();
  FStreetAddress.clear();
  FStateOrProvince.clear();
  FCountryName.clear();
  FCity.clear();
}

// The street address counts only where the element has one. If nothing but a street address is set
// on the version 1 element, it is still empty, which fits SaveToXML, where that field would not be
// written.
bool TElXMLSignatureProductionPlace::IsEmpty() const {
  return FPostalCode.empty() && FStateOrProvince.empty() && FCountryName.empty() && FCity.empty() &&
         (!HasStreetAddress() || FStreetAddress.empty());
}

void TElXMLSignatureProductionPlace::Assign(const TElXMLAdESElement& source) {
  auto* s = dynamic_cast<const TElXMLSignatureProductionPlace*>(&source);
  // The cast alone is not enough: the V2 class derives from this one, so a V2 source would pass
  // it. Comparing HasStreetAddress refuses a mix in both directions, so no street address is
  // silently lost.
  if (!s || s->HasStreetAddress() != HasStreetAddress())
    RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  FName = s->FName;
  FPostalCode = s->FPostalCode;
  FStreetAddress = s->FStreetAddress;
  FStateOrProvince = s->FStateOrProvince;
  FCountryName = s->FCountryName;
  FCity = s->FCity;
}

void TElXMLSignatureProductionPlaceV2::Assign(const TElXMLAdESElement& source) {
  TElXMLSignatureProductionPlace::Assign(source);
}

void TElXMLSignatureProductionPlace::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  // A field is assigned only when its child element is there; an absent child does not touch it.
  auto text = [&](UStringView name, UString& field) {
    if (TElXMLDOMElement* c = Child(element, name)) field = GetStrictTextFromXMLElement(c);
  };
  if (HasStreetAddress()) text(u"StreetAddress", FStreetAddress);
  text(u"City", FCity);
  text(u"StateOrProvince", FStateOrProvince);
  text(u"PostalCode", FPostalCode);
  text(u"CountryName", FCountryName);
}

TElXMLDOMElement* TElXMLSignatureProductionPlace::SaveToXML(TElXMLDOMDocument* document,
                                                            TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // Empty fields produce no child element, so a place with only a city set is written with a
  // single child.
  auto text = [&](UStringView name, const UString& field) {
    if (!field.empty()) AppendTextChild(e, name, field, formatter);
  };
  if (HasStreetAddress()) text(u"StreetAddress", FStreetAddress);
  text(u"City", FCity);
  text(u"StateOrProvince", FStateOrProvince);
  text(u"PostalCode", FPostalCode);
  text(u"CountryName", FCountryName);
  return e;
}

// ---- data-object format ----

void TElXMLDataObjectFormat::Clear() {
  TElXMLAdESElement::Clear();
  FMimeType.clear();
  FDescription.clear();
  FObjectReference.clear();
  FEncoding.clear();
  // The identifier object is emptied but kept, so a pointer from GetObjectIdentifier stays valid
  // across Clear.
  if (FObjectIdentifier) FObjectIdentifier->Clear();
}

bool TElXMLDataObjectFormat::IsEmpty() const {
  return FMimeType.empty() && FDescription.empty() && FObjectReference.empty() && FEncoding.empty() &&
         (!FObjectIdentifier || FObjectIdentifier->IsEmpty());
}

// Created on first use, with this element's version; an unused one stays empty and is not written.
TElXMLObjectIdentifier* TElXMLDataObjectFormat::GetObjectIdentifier() {
  if (!FObjectIdentifier) FObjectIdentifier = std::make_unique<TElXMLObjectIdentifier>(FVersion);
  return FObjectIdentifier.get();
}

void TElXMLDataObjectFormat::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FObjectReference = element->GetAttribute(u"ObjectReference");
  if (TElXMLDOMElement* c = Child(element, u"Description")) FDescription = GetStrictTextFromXMLElement(c);
  if (TElXMLDOMElement* c = Child(element, u"MimeType")) FMimeType = GetStrictTextFromXMLElement(c);
  if (TElXMLDOMElement* c = Child(element, u"Encoding")) FEncoding = GetStrictTextFromXMLElement(c);
  if (TElXMLDOMElement* c = Child(element, u"ObjectIdentifier")) GetObjectIdentifier()->LoadFromXML(c);
}

TElXMLDOMElement* TElXMLDataObjectFormat::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // Written even when empty, unlike the children below, each of which appears only when it has
  // content.
  e->SetAttribute(u"ObjectReference", FObjectReference);
  // Description, ObjectIdentifier, MimeType, Encoding is the order the XAdES schema prescribes, so
  // these lines must not be rearranged.
  if (!FDescription.empty()) AppendTextChild(e, u"Description", FDescription, formatter);
  if (FObjectIdentifier && !FObjectIdentifier->IsEmpty()) AppendObject(e, *FObjectIdentifier, document, formatter);
  if (!FMimeType.empty()) AppendTextChild(e, u"MimeType", FMimeType, formatter);
  if (!FEncoding.empty()) AppendTextChild(e, u"Encoding", FEncoding, formatter);
  return e;
}

// ---- commitment type ----

TElXMLCommitmentTypeIndication::TElXMLCommitmentTypeIndication(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141), FCommitmentTypeId(version, u"CommitmentTypeId") {}

void TElXMLCommitmentTypeIndication::Clear() {
  TElXMLAdESElement::Clear();
  FCommitmentTypeId.Clear();
  FCommitmentTypeQualifiers.Clear();
  FObjectReference.Clear();
  FAllSignedDataObjects = false;
}

// The flag alone is enough to make the indication non-empty, even without a commitment identifier.
bool TElXMLCommitmentTypeIndication::IsEmpty() const {
  return !FAllSignedDataObjects && FCommitmentTypeId.IsEmpty() && FCommitmentTypeQualifiers.Count() == 0 &&
         FObjectReference.Count() == 0;
}

void TElXMLCommitmentTypeIndication::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (TElXMLDOMElement* c = Child(element, u"CommitmentTypeId")) FCommitmentTypeId.LoadFromXML(c);
  // Only the presence of the element matters; its content is not read.
  FAllSignedDataObjects = Child(element, u"AllSignedDataObjects") != nullptr;
  // There may be several ObjectReference children, so all of them are walked and kept in document
  // order, where Child would give just one element.
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower == u"objectreference") FObjectReference.Add(GetStrictTextFromXMLElement(c));
  });
  if (TElXMLDOMElement* q = Child(element, u"CommitmentTypeQualifiers"))
    FCommitmentTypeQualifiers.LoadItems(q, u"commitmenttypequalifier",
                                        [&] { return std::make_unique<TElXMLCommitmentTypeQualifier>(FVersion); });
}

TElXMLDOMElement* TElXMLCommitmentTypeIndication::SaveToXML(TElXMLDOMDocument* document,
                                                            TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // The identifier is appended without an emptiness check, as the schema requires it.
  AppendObject(e, FCommitmentTypeId, document, formatter);
  // The schema allows either AllSignedDataObjects or a list of references, and the flag wins. With
  // the flag set and two references in the list, only AllSignedDataObjects is written; the
  // references stay in memory and appear again once the flag is reset.
  if (FAllSignedDataObjects) {
    AppendPlain(e, document->CreateElementNS(FNamespaceURI, u"AllSignedDataObjects"), formatter);
  } else {
    for (int32_t i = 0; i < FObjectReference.Count(); ++i)
      AppendTextChild(e, u"ObjectReference", FObjectReference.Strings(i), formatter);
  }
  SaveWrapped(e, FNamespaceURI, u"CommitmentTypeQualifiers", FCommitmentTypeQualifiers, u"CommitmentTypeQualifier",
              document, formatter);
  return e;
}

// ---- counter-signature ----

TElXMLCounterSignature::~TElXMLCounterSignature() { Release(); }

// Frees the node only if it is the private copy; a borrowed one belongs to its own document.
// FOwnDocument is kept for the next copy. The destructor calls this in its body, while
// FOwnDocument still exists.
void TElXMLCounterSignature::Release() {
  if (FSignature && FOwnSignatureNode) FOwnDocument->FreeNode(FSignature);
  FSignature = nullptr;
  FOwnSignatureNode = false;
}

void TElXMLCounterSignature::Clear() {
  TElXMLAdESElement::Clear();
  Release();
}

void TElXMLCounterSignature::SetSignature(TElXMLDOMElement* value) {
  if (value == FSignature) return;
  TElXMLDOMElement* copy = nullptr;
  if (value) {
    // One private document serves all later copies, so it is created at most once per object.
    if (!FOwnDocument) FOwnDocument = std::make_unique<TElXMLDOMDocument>();
    copy = static_cast<TElXMLDOMElement*>(value->CloneNode(true, FOwnDocument.get()));
  }
  // The old node is released only after the copy is made, because value may lie inside the
  // signature held now. It also means that a failed clone leaves the present signature in place.
  Release();
  FSignature = copy;
  FOwnSignatureNode = copy != nullptr;
}

void TElXMLCounterSignature::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  // Borrowed, not copied: the node stays part of the document that element belongs to, which must
  // outlive its use here. The ownership flag is therefore false, so Release will not free it.
  FSignature = FindChildElementSig(element, u"Signature");
  FOwnSignatureNode = false;
}

TElXMLDOMElement* TElXMLCounterSignature::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  // A fresh deep copy goes into the target document, so the held node stays where it is and the
  // element can be saved repeatedly.
  if (FSignature) AppendPlain(e, static_cast<TElXMLDOMElement*>(FSignature->CloneNode(true, document)), formatter);
  return e;
}

}  // namespace selvaro
