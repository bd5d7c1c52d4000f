/*
 * Moves the qualifying properties of a XAdES signature, signed and unsigned, between XML and a
 * tree of objects. LoadFromXML runs from the root down: each container fills its children, then
 * records them against the element they came from. Write runs down the same tree through
 * TElXMLAdESWriter, which either works in place on what was read or builds new elements. Many
 * child objects are made on first request and belong to their container. The unsigned signature
 * properties also derive a XAdES form from the loaded content, and that form governs what counts
 * as present and what is written.
 */
#include "security/xades/SBXMLAdESProps.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

// A null list counts as having no entries, which lets callers ask about the 1.4.1 lists that older
// versions do not create.
bool HasEntries(const TElXMLCustomTimestampList* list) { return list && list->Count() > 0; }

// Treats a slot that was never made and an object without content alike, so an object that a
// getter made and nobody filled does not by itself make its container non-empty.
template <class T>
bool Filled(const std::unique_ptr<T>& object) {
  return object && !object->IsEmpty();
}

// The arguments are used on the first call only; later calls return the object already in the
// slot. The slot keeps ownership, so the pointer is valid until the slot is reset, as the Clear
// methods do.
template <class T, class... A>
T* Lazy(std::unique_ptr<T>& slot, A&&... args) {
  if (!slot) slot = std::make_unique<T>(std::forward<A>(args)...);
  return slot.get();
}

// Loads first and records second, so that the element is recorded against an object that already
// has its loaded content.
template <class T>
void LoadKept(T& object, TElXMLDOMElement* element) {
  object.LoadFromXML(element);
  KeepElementAsRead(object, element);
}

// LoadTimestamp, the time-stamp loaded keeping the element it was read from (of every version).
void LoadKeptTimestamp(TElXMLCustomTimestampList& list, TElXMLDOMElement* element, TSBXAdESVersion version,
                       const UString& name) {
  auto timestamp = NewTimestampFor(element, version, name);
  LoadKept(*timestamp, element);
  list.Add(std::move(timestamp));
}

// Collects plain pointers while the list keeps ownership, so they must be used before the list
// changes. A null list adds nothing.
template <class List>
void AddItems(std::vector<TElXMLAdESElement*>& parts, const List* list) {
  for (int32_t i = 0; list && i < list->Count(); ++i) parts.push_back(list->GetItem(i));
}

// Raised by the getters of attribute references, which exist from version 1.2.2 on. The getters
// call it before they make the object, so a failed request leaves nothing behind.
void NotIn111() {
  RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_111, "Property not supported in specified XAdES version.");
}

// The counterpart for what exists from version 1.3.2 on. Version 1.1.1 ends here too, as its
// callers test for the newer versions and not for 1.2.2 alone.
void NotIn122() {
  RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_122, "Property not supported in specified XAdES version.");
}

}  // namespace

// ---- TElXMLSignedSignatureProperties ----

TElXMLSignedSignatureProperties::TElXMLSignedSignatureProperties(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FSignaturePolicyIdentifier(version),
      FSigningCertificateV2(version) {}

// Role and place objects are destroyed, so pointers obtained from their getters end here. The
// policy identifier and the certificate lists are members and are only emptied.
void TElXMLSignedSignatureProperties::Clear() {
  TElXMLAdESElement::Clear();
  FSignaturePolicyIdentifier.Clear();
  FSigningCertificate.Clear();
  FSigningCertificateV2.Clear();
  FSignedTime.clear();
  FID.clear();
  FSignerRole.reset();
  FSignerRoleV2.reset();
  FSignatureProductionPlace.reset();
  FSignatureProductionPlaceV2.reset();
}

// A new object of version 1.1.1 is not empty by this test, because its policy identifier starts as
// implied and the marker counts as content. From 1.2.2 on a new object is empty.
bool TElXMLSignedSignatureProperties::IsEmpty() const {
  return FSignaturePolicyIdentifier.IsEmpty() && FID.empty() && FSigningCertificate.Count() == 0 &&
         FSigningCertificateV2.IsEmpty() && FSignedTime.empty() && !Filled(FSignerRole) && !Filled(FSignerRoleV2) &&
         !Filled(FSignatureProductionPlace) && !Filled(FSignatureProductionPlaceV2);
}

// The text is what is stored and the time is worked out from it at each call. A loaded spelling,
// with its time zone or fraction, thus survives until a new time is set.
TElDateTime TElXMLSignedSignatureProperties::GetSignedTimeUTC() const { return XMLStringToDateTime(FSignedTime); }

void TElXMLSignedSignatureProperties::SetSignedTimeUTC(TElDateTime value) { FSignedTime = DateTimeToXMLString(value); }

TElXMLSignerRole* TElXMLSignedSignatureProperties::GetSignerRole() { return Lazy(FSignerRole, FVersion); }
TElXMLSignerRoleV2* TElXMLSignedSignatureProperties::GetSignerRoleV2() { return Lazy(FSignerRoleV2, FVersion); }
TElXMLSignatureProductionPlace* TElXMLSignedSignatureProperties::GetSignatureProductionPlace() {
  return Lazy(FSignatureProductionPlace, FVersion);
}
TElXMLSignatureProductionPlaceV2* TElXMLSignedSignatureProperties::GetSignatureProductionPlaceV2() {
  return Lazy(FSignatureProductionPlaceV2, FVersion);
}

void TElXMLSignedSignatureProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  // The Id is left out of FID for version 1.1.1; Write relies on this to tell an Id that was set
  // later from one that was merely present in the element.
  if (FVersion != XAdES_v1_1_1) FID = element->GetAttribute(u"Id");
  TElXMLDOMElement* time = Child(element, u"SigningTime");
  if (time) FSignedTime = StringTrim(GetStrictTextFromXMLElement(time));
  TElXMLDOMElement* sc = Child(element, u"SigningCertificate");
  if (sc)
    ForEachChildElement(sc, [&](TElXMLDOMElement* c, const UString& lower) {
      // Children of other names are passed over here, not refused. The name arrives in lower case,
      // so the comparison ignores the case used in the document.
      if (lower != u"cert") return;
      auto id = std::make_unique<TElXMLCertID>(FVersion);
      LoadKept(*id, c);
      FSigningCertificate.Add(std::move(id));
    });
  // Without the element the implied flag has to be switched off: in version 1.1.1 it starts set
  // and would stand for a marker that the document did not contain. The setter then makes an empty
  // policy object, which still counts as empty.
  if (TElXMLDOMElement* p = Child(element, u"SignaturePolicyIdentifier")) LoadKept(FSignaturePolicyIdentifier, p);
  else FSignaturePolicyIdentifier.SetSignaturePolicyImplied(false);
  if (TElXMLDOMElement* c = Child(element, u"SignatureProductionPlace")) LoadKept(*GetSignatureProductionPlace(), c);
  if (TElXMLDOMElement* c = Child(element, u"SignerRole")) LoadKept(*GetSignerRole(), c);
  // The V2 properties are read from version 1.3.2 on, and Write has the same condition. The two
  // must stay in step, or a property would be loaded and then not written.
  if (FVersion >= XAdES_v1_3_2) {
    if (TElXMLDOMElement* c = Child(element, u"SigningCertificateV2")) LoadKept(FSigningCertificateV2, c);
    if (TElXMLDOMElement* c = Child(element, u"SignatureProductionPlaceV2"))
      LoadKept(*GetSignatureProductionPlaceV2(), c);
    if (TElXMLDOMElement* c = Child(element, u"SignerRoleV2")) LoadKept(*GetSignerRoleV2(), c);
  }
  // Collected after the whole list is loaded, as the items belong to the SigningCertificate
  // wrapper and not directly to this element.
  std::vector<TElXMLAdESElement*> certs;
  AddItems(certs, &FSigningCertificate);
  // Parts that are direct children go in the first list, with null for those that are absent.
  // SigningTime has no object of its own, so it is passed like a wrapper without items. The result
  // has one index for each wrapper, in the order given here.
  const std::vector<int32_t> places = KeepContainerAsRead(
      element,
      {&FSignaturePolicyIdentifier, FSignatureProductionPlace.get(), FSignerRole.get(), &FSigningCertificateV2,
       FSignatureProductionPlaceV2.get(), FSignerRoleV2.get()},
      {{time, {}}, {sc, certs}});
  // The positions follow the wrapper list above: 0 is SigningTime and 1 is SigningCertificate.
  // Changing the order there means changing it here, or Write would take one element for the
  // other.
  FSigningTimeIndex = places[0];
  FSigningCertificateIndex = places[1];
}

TElXMLDOMElement* TElXMLSignedSignatureProperties::Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter,
                                                         bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  const bool v111 = FVersion == XAdES_v1_1_1;
  // Version 1.1.1 reads no Id: one it has as read stays.
  if (!v111 || !FID.empty()) w.Attribute(u"Id", FID);
  // What version 1.1.1 always writes is not invented where it was read without.
  const bool always = v111 && !w.InPlace();
  // An empty time is written only when a version 1.1.1 element is built anew. In place, an empty
  // time is not added to an element that was read without one.
  w.Text(u"SigningTime", FSignedTime, !FSignedTime.empty() || always, FSigningTimeIndex,
         w.ReadText(FSigningTimeIndex, true));
  // The wrapper is needed when there are certificates, or in a newly built version 1.1.1 element
  // even without them. The same value goes to Wrapper and to PutWrapper, so both agree on whether
  // it exists.
  const bool certs = FSigningCertificate.Count() > 0 || always;
  TElXMLAdESWriter sc = w.Wrapper(u"SigningCertificate", FSigningCertificateIndex, certs);
  // The items go into the wrapper before the wrapper is put into its parent. The last argument has
  // an item written even when it is empty, so the number of Cert elements matches the list.
  for (int32_t i = 0; i < FSigningCertificate.Count(); ++i) sc.Part(FSigningCertificate.GetItem(i), true, true);
  w.PutWrapper(sc, certs);
  // The last argument makes a newly built version 1.1.1 element contain the policy identifier even
  // when it has no content. In other cases an empty one is left out.
  w.Part(&FSignaturePolicyIdentifier, true, always);
  w.Part(FSignatureProductionPlace.get(), true);
  w.Part(FSignerRole.get(), true);
  if (FVersion >= XAdES_v1_3_2) {
    w.Part(&FSigningCertificateV2, true);
    w.Part(FSignatureProductionPlaceV2.get(), true);
    w.Part(FSignerRoleV2.get(), true);
  }
  return w.Finish(unchanged);
}

// ---- TElXMLSignedDataObjectProperties ----

TElXMLSignedDataObjectProperties::TElXMLSignedDataObjectProperties(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FAllDataObjectsTimestamps(CreateTimestampList(version)),
      FIndividualDataObjectsTimestamps(CreateTimestampList(version)) {}

// The two time-stamp lists are made in the constructor and are only emptied here, not released.
// The other methods depend on this, as they use the lists without a null test.
void TElXMLSignedDataObjectProperties::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCommitmentTypeIndications.Clear();
  FDataObjectFormats.Clear();
  FAllDataObjectsTimestamps->Clear();
  FIndividualDataObjectsTimestamps->Clear();
}

bool TElXMLSignedDataObjectProperties::IsEmpty() const {
  return FCommitmentTypeIndications.Count() == 0 && FID.empty() && FDataObjectFormats.Count() == 0 &&
         FAllDataObjectsTimestamps->Count() == 0 && FIndividualDataObjectsTimestamps->Count() == 0;
}

void TElXMLSignedDataObjectProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (FVersion != XAdES_v1_1_1) FID = element->GetAttribute(u"Id");
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    if (lower == u"commitmenttypeindication") {
      // Both kinds of item follow the same steps: make it for this version, load and record it,
      // then hand it to the list. Items of one kind keep the order they have in the document, but
      // the order between kinds is not held by the lists.
      auto item = std::make_unique<TElXMLCommitmentTypeIndication>(FVersion);
      LoadKept(*item, c);
      FCommitmentTypeIndications.Add(std::move(item));
    } else if (lower == u"dataobjectformat") {
      auto item = std::make_unique<TElXMLDataObjectFormat>(FVersion);
      LoadKept(*item, c);
      FDataObjectFormats.Add(std::move(item));
    } else if (lower == u"alldataobjectstimestamp") {
      LoadKeptTimestamp(*FAllDataObjectsTimestamps, c, FVersion, u"AllDataObjectsTimeStamp");
    } else if (lower == u"individualdataobjectstimestamp") {
      LoadKeptTimestamp(*FIndividualDataObjectsTimestamps, c, FVersion, u"IndividualDataObjectsTimeStamp");
    } else {
      // The set of children is closed here, unlike in the unsigned signature properties, where an
      // unknown child is passed over. The error leaves the load halfway: items before the unknown
      // child are already in their lists, and nothing has been recorded for the container.
      RaiseXAdESError(SB_XADES_ERROR_INVALID_ELEMENT, "Invalid XML element.");
    }
  });
  std::vector<TElXMLAdESElement*> parts;
  // The parts are listed in the same order in which Write puts them: formats, commitments, then
  // the two kinds of time-stamp.
  AddItems(parts, &FDataObjectFormats);
  AddItems(parts, &FCommitmentTypeIndications);
  AddItems(parts, FAllDataObjectsTimestamps.get());
  AddItems(parts, FIndividualDataObjectsTimestamps.get());
  KeepContainerAsRead(element, parts);
}

TElXMLDOMElement* TElXMLSignedDataObjectProperties::Write(TElXMLDOMDocument* document,
                                                          TElXMLCustomFormatter* formatter, bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  // In version 1.1.1 an empty FID says nothing about the element that was read, since the Id was
  // not loaded. The attribute is then left alone instead of being written as empty.
  if (FVersion != XAdES_v1_1_1 || !FID.empty()) w.Attribute(u"Id", FID);
  for (int32_t i = 0; i < FDataObjectFormats.Count(); ++i) w.Part(FDataObjectFormats.GetItem(i), true, true);
  for (int32_t i = 0; i < FCommitmentTypeIndications.Count(); ++i)
    w.Part(FCommitmentTypeIndications.GetItem(i), true, true);
  // The lists are told apart by element name, and a time-stamp put into a list from outside may
  // carry another one. The name is therefore set again for each item just before it is written.
  for (auto [list, name] : {std::pair{FAllDataObjectsTimestamps.get(), u"AllDataObjectsTimeStamp"},
                            std::pair{FIndividualDataObjectsTimestamps.get(), u"IndividualDataObjectsTimeStamp"}})
    for (int32_t i = 0; i < list->Count(); ++i) {
      list->GetItem(i)->SetName(name);
      w.Part(list->GetItem(i), true, true);
    }
  return w.Finish(unchanged);
}

// ---- TElXMLSignedProperties ----

void TElXMLSignedProperties::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FSignedSignatureProperties.reset();
  FSignedDataObjectProperties.reset();
}

// An Id alone is enough to make the properties non-empty, even with both parts missing.
bool TElXMLSignedProperties::IsEmpty() const {
  return FID.empty() && !Filled(FSignedSignatureProperties) && !Filled(FSignedDataObjectProperties);
}

// In version 1.1.1 asking for this part is enough to make the signed properties non-empty, because
// its policy identifier starts as implied.
TElXMLSignedSignatureProperties* TElXMLSignedProperties::GetSignedSignatureProperties() {
  return Lazy(FSignedSignatureProperties, FVersion);
}

TElXMLSignedDataObjectProperties* TElXMLSignedProperties::GetSignedDataObjectProperties() {
  return Lazy(FSignedDataObjectProperties, FVersion);
}

void TElXMLSignedProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  if (TElXMLDOMElement* c = Child(element, u"SignedSignatureProperties"))
    GetSignedSignatureProperties()->LoadFromXML(c);
  if (TElXMLDOMElement* c = Child(element, u"SignedDataObjectProperties"))
    GetSignedDataObjectProperties()->LoadFromXML(c);
  // The two parts are containers that record themselves at the end of their own loading, which is
  // why they were loaded plainly and not through LoadKept. This call then records them as children
  // of this element.
  KeepContainerAsRead(element, {FSignedSignatureProperties.get(), FSignedDataObjectProperties.get()});
}

TElXMLDOMElement* TElXMLSignedProperties::Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter,
                                                bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  w.Attribute(u"Id", FID);
  w.Part(FSignedSignatureProperties.get(), true);
  w.Part(FSignedDataObjectProperties.get(), true);
  return w.Finish(unchanged);
}

// ---- TElXMLUnsignedSignatureProperties ----

TElXMLUnsignedSignatureProperties::TElXMLUnsignedSignatureProperties(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {
  // These four lists exist for every version. The ones below are made for newer versions only and
  // use version 1.4.1 whatever the version of this object, so a null list means that the version
  // does not have the property.
  FSignatureTimestamps = CreateTimestampList(version);
  FSigAndRefsTimestamps = CreateTimestampList(version);
  FRefsOnlyTimestamps = CreateTimestampList(version);
  FArchiveTimestamps = CreateTimestampList(version);
  if (Newer()) {
    FSigAndRefsTimestampsV2 = CreateTimestampList(XAdES_v1_4_1);
    FRefsOnlyTimestampsV2 = CreateTimestampList(XAdES_v1_4_1);
    FArchiveTimestampsV141 = CreateTimestampList(XAdES_v1_4_1);
    FTimeStampValidationDataList = std::make_unique<TElXMLTimeStampValidationDataList>();
  }
}

void TElXMLUnsignedSignatureProperties::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCounterSignatures.Clear();
  FCompleteCertificateRefs.reset();
  FCompleteCertificateRefsV2.reset();
  FCompleteRevocationRefs.reset();
  FAttributeCertificateRefs.reset();
  FAttributeCertificateRefsV2.reset();
  FAttributeRevocationRefs.reset();
  FCertificateValues.reset();
  FRevocationValues.reset();
  FAttrAuthoritiesCertValues.reset();
  FAttributeRevocationValues.reset();
  // Covers the seven kinds of time-stamp list that exist for this version. The validation data is
  // not a time-stamp list and needs its own line.
  for (TElXMLCustomTimestampList* list : GetTimestampLists()) list->Clear();
  if (FTimeStampValidationDataList) FTimeStampValidationDataList->Clear();
  // Form A is the widest standard form and holds nothing back when saving. The form found by an
  // earlier load is forgotten as well, so that it cannot be taken for the form of new content.
  FXAdESForm = XAdES_A;
  FReadForm.reset();
}

void TElXMLUnsignedSignatureProperties::SetID(const UString& v) {
  if (!Newer()) NotIn122();
  FID = v;
}

// Plain XAdES belongs to version 1.1.1 alone, BES and EPES to the versions after it, and the
// extended forms to 1.3.2 and later. XAdES_BES with 1.1.1 raises, for instance, and so does
// XAdES_E_C with 1.2.2, while XAdES_T passes everywhere. On an error the old form stays.
void TElXMLUnsignedSignatureProperties::SetXAdESForm(TSBXAdESForm value) {
  if ((value == XAdES && FVersion != XAdES_v1_1_1) ||
      ((value == XAdES_BES || value == XAdES_EPES) && FVersion == XAdES_v1_1_1) ||
      (IsExtendedXAdESForm(value) && !Newer()))
    RaiseXAdESError(SB_XADES_ERROR_FORM_NOT_IN_VERSION, "XAdES form not supported by this XAdES version.");
  FXAdESForm = value;
}

TElXMLCompleteCertificateRefs* TElXMLUnsignedSignatureProperties::GetCompleteCertificateRefs() {
  return Lazy(FCompleteCertificateRefs, FVersion);
}

TElXMLCertIDListV2* TElXMLUnsignedSignatureProperties::GetCompleteCertificateRefsV2() {
  if (!Newer()) NotIn122();
  // The V2 references are 1.4.1 properties even inside a 1.3.2 signature, so the object gets that
  // version and the 1.4.1 flag and not FVersion. The name is given because the class defaults to
  // SigningCertificateV2.
  return Lazy(FCompleteCertificateRefsV2, XAdES_v1_4_1, u"CompleteCertificateRefsV2", true);
}

TElXMLCompleteRevocationRefs* TElXMLUnsignedSignatureProperties::GetCompleteRevocationRefs() {
  return Lazy(FCompleteRevocationRefs, FVersion);
}

TElXMLCompleteCertificateRefs* TElXMLUnsignedSignatureProperties::GetAttributeCertificateRefs() {
  if (FVersion == XAdES_v1_1_1) NotIn111();
  // The same class serves the complete certificate references; only the element name tells the two
  // apart.
  return Lazy(FAttributeCertificateRefs, FVersion, u"AttributeCertificateRefs");
}

TElXMLCertIDListV2* TElXMLUnsignedSignatureProperties::GetAttributeCertificateRefsV2() {
  if (!Newer()) NotIn122();
  return Lazy(FAttributeCertificateRefsV2, XAdES_v1_4_1, u"AttributeCertificateRefsV2", true);
}

TElXMLCompleteRevocationRefs* TElXMLUnsignedSignatureProperties::GetAttributeRevocationRefs() {
  if (FVersion == XAdES_v1_1_1) NotIn111();
  return Lazy(FAttributeRevocationRefs, FVersion, u"AttributeRevocationRefs");
}

TElXMLCertificateValues* TElXMLUnsignedSignatureProperties::GetCertificateValues() {
  return Lazy(FCertificateValues, FVersion);
}

TElXMLRevocationValues* TElXMLUnsignedSignatureProperties::GetRevocationValues() {
  return Lazy(FRevocationValues, FVersion);
}

TElXMLCertificateValues* TElXMLUnsignedSignatureProperties::GetAttrAuthoritiesCertValues() {
  if (!Newer()) NotIn122();
  // Unlike the V2 references, this property keeps the version of this object.
  return Lazy(FAttrAuthoritiesCertValues, FVersion, u"AttrAuthoritiesCertValues");
}

TElXMLRevocationValues* TElXMLUnsignedSignatureProperties::GetAttributeRevocationValues() {
  if (!Newer()) NotIn122();
  return Lazy(FAttributeRevocationValues, FVersion, u"AttributeRevocationValues");
}

// Properties that occur once are looked up by name first. Those that can repeat are gathered
// afterwards in one walk over the children. The form is derived only after both steps, as it
// depends on all of them.
void TElXMLUnsignedSignatureProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  if (Newer()) FID = element->GetAttribute(u"Id");
  const UString ns141 = GetXAdESNamespaceURI(XAdES_v1_4_1, true);
  if (TElXMLDOMElement* c = Child(element, u"CompleteCertificateRefs")) LoadKept(*GetCompleteCertificateRefs(), c);
  // The version is tested before the getter is called, since the getter raises for versions
  // without the property. An older signature that happens to contain such an element is thus
  // loaded without it, not refused.
  if (Newer())
    if (TElXMLDOMElement* c = FindChildElementXAdES(element, u"CompleteCertificateRefsV2", ns141))
      LoadKept(*GetCompleteCertificateRefsV2(), c);
  if (TElXMLDOMElement* c = Child(element, u"CompleteRevocationRefs")) LoadKept(*GetCompleteRevocationRefs(), c);
  if (FVersion != XAdES_v1_1_1) {
    if (TElXMLDOMElement* c = Child(element, u"AttributeCertificateRefs")) LoadKept(*GetAttributeCertificateRefs(), c);
    if (Newer())
      if (TElXMLDOMElement* c = FindChildElementXAdES(element, u"AttributeCertificateRefsV2", ns141))
        LoadKept(*GetAttributeCertificateRefsV2(), c);
    if (TElXMLDOMElement* c = Child(element, u"AttributeRevocationRefs")) LoadKept(*GetAttributeRevocationRefs(), c);
  }
  if (TElXMLDOMElement* c = Child(element, u"CertificateValues")) LoadKept(*GetCertificateValues(), c);
  if (TElXMLDOMElement* c = Child(element, u"RevocationValues")) LoadKept(*GetRevocationValues(), c);
  if (Newer()) {
    if (TElXMLDOMElement* c = Child(element, u"AttrAuthoritiesCertValues")) LoadKept(*GetAttrAuthoritiesCertValues(), c);
    if (TElXMLDOMElement* c = Child(element, u"AttributeRevocationValues")) LoadKept(*GetAttributeRevocationValues(), c);
  }

  // Children that match no branch are passed over, including the single properties already read
  // above.
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    const UString& ns = c->NamespaceURIRef();
    if (lower == u"countersignature") {
      auto cs = std::make_unique<TElXMLCounterSignature>(FVersion);
      LoadKept(*cs, c);
      FCounterSignatures.Add(std::move(cs));
    } else if (lower == u"signaturetimestamp") {
      LoadKeptTimestamp(*FSignatureTimestamps, c, FVersion, u"SignatureTimeStamp");
    } else if (lower == u"sigandrefstimestamp") {
      LoadKeptTimestamp(*FSigAndRefsTimestamps, c, FVersion, u"SigAndRefsTimeStamp");
    } else if (lower == u"refsonlytimestamp") {
      LoadKeptTimestamp(*FRefsOnlyTimestamps, c, FVersion, u"RefsOnlyTimeStamp");
    } else if (lower == u"sigandrefstimestampv2") {
      // A V2 time-stamp counts only in the 1.4.1 namespace and only where the version has the
      // list. Otherwise the element is ignored without an error and plays no part in finding the
      // form.
      if (FSigAndRefsTimestampsV2 && ns == ns141)
        LoadKeptTimestamp(*FSigAndRefsTimestampsV2, c, XAdES_v1_4_1, u"SigAndRefsTimeStampV2");
    } else if (lower == u"refsonlytimestampv2") {
      if (FRefsOnlyTimestampsV2 && ns == ns141)
        LoadKeptTimestamp(*FRefsOnlyTimestampsV2, c, XAdES_v1_4_1, u"RefsOnlyTimeStampV2");
    } else if (lower == u"archivetimestamp") {
      // The same element name exists in two namespaces, so only the namespace decides the list. In
      // a 1.3.2 signature an ArchiveTimeStamp in the 1.4.1 namespace goes to the second list, with
      // version 1.4.1. One in neither namespace is passed over.
      if (ns == FNamespaceURI) LoadKeptTimestamp(*FArchiveTimestamps, c, FVersion, u"ArchiveTimeStamp");
      else if (FArchiveTimestampsV141 && ns == ns141)
        LoadKeptTimestamp(*FArchiveTimestampsV141, c, XAdES_v1_4_1, u"ArchiveTimeStamp");
    } else if (lower == u"timestampvalidationdata") {
      if (FTimeStampValidationDataList && ns == ns141) {
        auto data = std::make_unique<TElXMLTimeStampValidationData>(XAdES_v1_4_1);
        LoadKept(*data, c);
        FTimeStampValidationDataList->Add(std::move(data));
      }
    }
  });
  DetectForm();
  // Kept beside the current form so that SaveForm can tell whether the caller has chosen another
  // form since the load.
  FReadForm = FXAdESForm;
  // Absent properties stand in this list as null. The order is by kind and is not the document's
  // order.
  std::vector<TElXMLAdESElement*> parts = {
      FCompleteCertificateRefs.get(),  FCompleteCertificateRefsV2.get(), FCompleteRevocationRefs.get(),
      FAttributeCertificateRefs.get(), FAttributeCertificateRefsV2.get(), FAttributeRevocationRefs.get(),
      FCertificateValues.get(),        FRevocationValues.get(),          FAttrAuthoritiesCertValues.get(),
      FAttributeRevocationValues.get()};
  AddItems(parts, &FCounterSignatures);
  for (TElXMLCustomTimestampList* list : GetTimestampLists()) AddItems(parts, list);
  AddItems(parts, FTimeStampValidationDataList.get());
  KeepContainerAsRead(element, parts);
}

// Looks for the highest level first, so lower levels may be missing: a signature time-stamp
// together with CertificateValues gives X-L even without references. Attribute references alone do
// not raise the form. Without any of these properties the result is XAdES for version 1.1.1 and
// EPES otherwise; the policy itself is not consulted.
void TElXMLUnsignedSignatureProperties::DetectForm() {
  TSBXAdESForm form;
  if (HasEntries(FArchiveTimestampsV141.get()) || HasEntries(FArchiveTimestamps.get())) form = XAdES_A;
  else if (Filled(FCertificateValues) || Filled(FRevocationValues)) form = XAdES_X_L;
  else if (HasEntries(FSigAndRefsTimestamps.get()) || HasEntries(FRefsOnlyTimestamps.get())) form = XAdES_X;
  else if (Filled(FCompleteCertificateRefs) || Filled(FCompleteRevocationRefs)) form = XAdES_C;
  else if (HasEntries(FSignatureTimestamps.get())) form = XAdES_T;
  else form = FVersion == XAdES_v1_1_1 ? XAdES : XAdES_EPES;
  if (Newer()) {
    // References in V2 form make the form extended. With V2 time-stamps as well the conversion
    // runs a second time, so it has to accept a form that is already extended.
    if (Filled(FCompleteCertificateRefsV2)) form = XAdESFormToExtendedForm(form);
    if (HasEntries(FSigAndRefsTimestampsV2.get()) || HasEntries(FRefsOnlyTimestampsV2.get())) {
      form = XAdESFormToExtendedForm(form);
      // V2 time-stamps over references mean at least the extended X level. A signature otherwise
      // found to be of form T ends as XAdES_E_X, while the extended A and X-L forms are higher and
      // stay.
      if (form != XAdES_E_A && form != XAdES_E_X_L && form != XAdES_E_X_Long) form = XAdES_E_X;
    } else if (form == XAdES_E_X_L) {
      // Extended X-L stands for values together with V2 time-stamps over the references. Without
      // those time-stamps the form is X-Long.
      form = XAdES_E_X_Long;
    }
  }
  // Goes through the setter, so the rules between form and version hold for a derived form too.
  SetXAdESForm(form);
}

// Content counts only as far as the current form reaches: CertificateValues held under form C
// leave the object empty, and under X-L they do not. The Id and counter signatures count under any
// form. The comparisons with >= need the standard forms to be declared in ascending order.
bool TElXMLUnsignedSignatureProperties::IsEmpty() const {
  if (!FID.empty() || FCounterSignatures.Count() > 0) return false;
  const TSBXAdESForm f = FXAdESForm;
  const bool extended = IsExtendedXAdESForm(f);
  const TSBXAdESForm std = XAdESFormToStandardForm(f);
  // Each level includes the ones below it in its chain.
  if (std >= XAdES_T && HasEntries(FSignatureTimestamps.get())) return false;
  if (std >= XAdES_C) {
    // Certificate references have a V2 kind, and the form decides which kind counts. Revocation
    // references have no such kind, so the next test serves both sorts of form.
    if (extended ? Filled(FCompleteCertificateRefsV2) || Filled(FAttributeCertificateRefsV2)
                 : Filled(FCompleteCertificateRefs) || Filled(FAttributeCertificateRefs))
      return false;
    if (Filled(FCompleteRevocationRefs) || Filled(FAttributeRevocationRefs)) return false;
  }
  if (std >= XAdES_X) {
    if (extended ? HasEntries(FSigAndRefsTimestampsV2.get()) || HasEntries(FRefsOnlyTimestampsV2.get())
                 : HasEntries(FSigAndRefsTimestamps.get()) || HasEntries(FRefsOnlyTimestamps.get()))
      return false;
  }
  if (std >= XAdES_X_L && (Filled(FCertificateValues) || Filled(FRevocationValues) ||
                           Filled(FAttrAuthoritiesCertValues) || Filled(FAttributeRevocationValues)))
    return false;
  if (std >= XAdES_A && (HasEntries(FArchiveTimestamps.get()) || HasEntries(FArchiveTimestampsV141.get())))
    return false;
  return true;
}

void TElXMLUnsignedSignatureProperties::SaveForm(TElXMLAdESWriter& w) {
  // How far the form's chain reaches: 0 none, then T, C, X, X-L and A.
  const TSBXAdESForm f = FXAdESForm;
  // The value stays 5 for form A, standard or extended. With XAdES_X, for example, it becomes 3:
  // signature time-stamps, references and the time-stamps over them are included, while
  // certificate values at level 4 and archive time-stamps at level 5 are not.
  int reach = 5;
  if (f == XAdES || f == XAdES_BES || f == XAdES_EPES || f == XAdES_E_BES || f == XAdES_E_EPES) reach = 0;
  else if (f == XAdES_T || f == XAdES_E_T) reach = 1;
  else if (f == XAdES_C || f == XAdES_E_C) reach = 2;
  else if (f == XAdES_X || f == XAdES_E_X) reach = 3;
  else if (f == XAdES_X_L || f == XAdES_E_X_Long || f == XAdES_E_X_L) reach = 4;
  // A form set since the load decides alone; the form found leaves out nothing that was read.
  const bool formAsRead = FReadForm == f;
  // Suppose a signature was read with a signature time-stamp and AttributeCertificateRefs. Its
  // form is found to be T, which reaches level 1, yet the references at level 2 stay because they
  // were read. Once the caller sets another form, such as BES, the level alone decides.
  auto included = [&](const TElXMLAdESElement* object, int level) {
    return level <= reach || (formAsRead && object && object->IsKeptAsRead());
  };
  // A part beyond the reach is still handed to the writer, marked as not included, instead of
  // being skipped. Properties that were never made are passed as null.
  auto put = [&](TElXMLAdESElement* object, int level) { w.Part(object, included(object, level)); };
  // Does the same for each entry of a list that may be null. The name is set first because the
  // lists share their item type and an added entry may carry another name.
  auto putAll = [&](TElXMLCustomTimestampList* list, const UString& name, int level) {
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      list->GetItem(i)->SetName(name);
      w.Part(list->GetItem(i), included(list->GetItem(i), level), true);
    }
  };
  // From here on the calls follow the levels upwards, which is also the order of the properties in
  // a newly built element. Archive time-stamps come last, as the outermost level.
  putAll(FSignatureTimestamps.get(), u"SignatureTimeStamp", 1);
  put(FCompleteCertificateRefs.get(), 2);
  put(FCompleteCertificateRefsV2.get(), 2);
  put(FCompleteRevocationRefs.get(), 2);
  if (FVersion != XAdES_v1_1_1) {
    put(FAttributeCertificateRefs.get(), 2);
    put(FAttributeCertificateRefsV2.get(), 2);
    put(FAttributeRevocationRefs.get(), 2);
  }
  putAll(FSigAndRefsTimestamps.get(), u"SigAndRefsTimeStamp", 3);
  putAll(FSigAndRefsTimestampsV2.get(), u"SigAndRefsTimeStampV2", 3);
  putAll(FRefsOnlyTimestamps.get(), u"RefsOnlyTimeStamp", 3);
  putAll(FRefsOnlyTimestampsV2.get(), u"RefsOnlyTimeStampV2", 3);
  put(FCertificateValues.get(), 4);
  put(FRevocationValues.get(), 4);
  if (Newer()) {
    put(FAttrAuthoritiesCertValues.get(), 4);
    put(FAttributeRevocationValues.get(), 4);
  }
  putAll(FArchiveTimestamps.get(), u"ArchiveTimeStamp", 5);
  // The engine appends the 1.4.1 archive time-stamps and validation data it makes to the document
  // itself; those read stay in their places.
  if (!w.InPlace()) return;
  // A negative read index marks an entry that was not among the children read. Such entries are
  // left to the engine; writing them here as well would put them into the document twice.
  for (int32_t i = 0; FArchiveTimestampsV141 && i < FArchiveTimestampsV141->Count(); ++i)
    if (FArchiveTimestampsV141->GetItem(i)->GetReadIndex() >= 0) w.Part(FArchiveTimestampsV141->GetItem(i), true, true);
  for (int32_t i = 0; FTimeStampValidationDataList && i < FTimeStampValidationDataList->Count(); ++i)
    if (FTimeStampValidationDataList->GetItem(i)->GetReadIndex() >= 0)
      w.Part(FTimeStampValidationDataList->GetItem(i), true, true);
}

TElXMLDOMElement* TElXMLUnsignedSignatureProperties::Write(TElXMLDOMDocument* document,
                                                           TElXMLCustomFormatter* formatter, bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  // Versions before 1.3.2 read no Id: one they have as read stays.
  if (Newer()) w.Attribute(u"Id", FID);
  // Counter signatures belong to no level, so they are written whatever the form is and come
  // before the properties that SaveForm adds.
  for (int32_t i = 0; i < FCounterSignatures.Count(); ++i) w.Part(FCounterSignatures.GetItem(i), true, true);
  SaveForm(w);
  return w.Finish(unchanged);
}

// Gives the lists that exist for this version and leaves out the null ones, so callers can use
// each pointer without a test. Clear and LoadFromXML both rely on it, and a new kind of time-stamp
// list has to be added here to be emptied and recorded.
std::vector<TElXMLCustomTimestampList*> TElXMLUnsignedSignatureProperties::GetTimestampLists() {
  std::vector<TElXMLCustomTimestampList*> lists;
  for (TElXMLCustomTimestampList* list : {FSignatureTimestamps.get(), FSigAndRefsTimestamps.get(),
                                          FSigAndRefsTimestampsV2.get(), FRefsOnlyTimestamps.get(),
                                          FRefsOnlyTimestampsV2.get(), FArchiveTimestamps.get(),
                                          FArchiveTimestampsV141.get()})
    if (list) lists.push_back(list);
  return lists;
}

// Looks at what is held and not at the form, unlike IsEmpty: certificate values count here even
// under form T. Time-stamps and counter signatures are no validation data and are not asked about.
bool TElXMLUnsignedSignatureProperties::HasValidationData() const {
  return Filled(FCompleteCertificateRefs) || Filled(FCompleteRevocationRefs) ||
         (FVersion > XAdES_v1_1_1 && (Filled(FAttributeCertificateRefs) || Filled(FAttributeRevocationRefs))) ||
         Filled(FCertificateValues) || Filled(FRevocationValues) ||
         (FVersion > XAdES_v1_2_2 && (Filled(FAttrAuthoritiesCertValues) || Filled(FAttributeRevocationValues)));
}

// ---- TElXMLUnsignedProperties ----

void TElXMLUnsignedProperties::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FUnsignedSignatureProperties.reset();
  FUnsignedDataObjectProperties.Clear();
}

bool TElXMLUnsignedProperties::IsEmpty() const {
  return FID.empty() && !Filled(FUnsignedSignatureProperties) && FUnsignedDataObjectProperties.Count() == 0;
}

TElXMLUnsignedSignatureProperties* TElXMLUnsignedProperties::GetUnsignedSignatureProperties() {
  return Lazy(FUnsignedSignatureProperties, FVersion);
}

void TElXMLUnsignedProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  // One of each: a second one could hide a time-stamp that decides the form.
  if (TElXMLDOMElement* c = OnlyChild(element, u"UnsignedSignatureProperties"))
    GetUnsignedSignatureProperties()->LoadFromXML(c);
  TElXMLDOMElement* objects = Child(element, u"UnsignedDataObjectProperties");
  if (objects)
    FUnsignedDataObjectProperties.LoadItems(objects, u"unsigneddataobjectproperty", [&] {
      return std::make_unique<TElXMLUnsignedDataObjectProperty>(FVersion);
    });
  std::vector<TElXMLAdESElement*> items;
  for (int32_t i = 0; i < FUnsignedDataObjectProperties.Count(); ++i) {
    TElXMLAnyType* item = FUnsignedDataObjectProperties.GetItem(i);
    // The list made and loaded these items itself, so LoadKept could not be used. Each item still
    // knows the element it came from and is recorded against it here, before the container is.
    KeepElementAsRead(*item, item->GetXMLElement());
    items.push_back(item);
  }
  // Only one wrapper is passed, so its index is the first and only entry of the result. The call
  // is made even when the wrapper is absent, with a null element and no items.
  FDataObjectPropertiesIndex =
      KeepContainerAsRead(element, {FUnsignedSignatureProperties.get()}, {{objects, items}})[0];
}

TElXMLDOMElement* TElXMLUnsignedProperties::Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter,
                                                  bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  w.Attribute(u"Id", FID);
  // Tests the member and does not call the getter, which would make the object and could add an
  // element to a signature that has no unsigned signature properties.
  if (FUnsignedSignatureProperties) {
    // Of form T or higher, or of an extended form, written even when empty.
    const TSBXAdESForm f = FUnsignedSignatureProperties->GetXAdESForm();
    w.Part(FUnsignedSignatureProperties.get(), true, f != XAdES && f != XAdES_BES && f != XAdES_EPES);
  }
  const bool objects = FUnsignedDataObjectProperties.Count() > 0;
  TElXMLAdESWriter wrapper = w.Wrapper(u"UnsignedDataObjectProperties", FDataObjectPropertiesIndex, objects);
  for (int32_t i = 0; i < FUnsignedDataObjectProperties.Count(); ++i) {
    // Set on each item before writing, as an item added by a caller may have another name than the
    // wrapper's children need.
    FUnsignedDataObjectProperties.GetItem(i)->SetName(u"UnsignedDataObjectProperty");
    wrapper.Part(FUnsignedDataObjectProperties.GetItem(i), true, true);
  }
  w.PutWrapper(wrapper, objects);
  return w.Finish(unchanged);
}

// ---- TElXMLQualifyingProperties ----

TElXMLQualifyingProperties::TElXMLQualifyingProperties(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141) {}

TElXMLQualifyingProperties::~TElXMLQualifyingProperties() = default;

// Makes the signed properties when there are none yet.
void TElXMLQualifyingProperties::SetSignedPropertiesID(const UString& id) { GetSignedProperties()->SetID(id); }

void TElXMLQualifyingProperties::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FTarget.clear();
  FSignedProperties.reset();
  FUnsignedProperties.reset();
}

bool TElXMLQualifyingProperties::IsEmpty() const {
  return FID.empty() && FTarget.empty() && !Filled(FSignedProperties) && !Filled(FUnsignedProperties);
}

TElXMLSignedProperties* TElXMLQualifyingProperties::GetSignedProperties() { return Lazy(FSignedProperties, FVersion); }

TElXMLUnsignedProperties* TElXMLQualifyingProperties::GetUnsignedProperties() {
  return Lazy(FUnsignedProperties, FVersion);
}

void TElXMLQualifyingProperties::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  FTarget = element->GetAttribute(u"Target");
  if (TElXMLDOMElement* c = Child(element, u"SignedProperties")) GetSignedProperties()->LoadFromXML(c);
  // Looked up with OnlyChild like the unsigned signature properties below it, since the
  // time-stamps that decide the form are found through this element.
  if (TElXMLDOMElement* c = OnlyChild(element, u"UnsignedProperties")) GetUnsignedProperties()->LoadFromXML(c);
  KeepContainerAsRead(element, {FSignedProperties.get(), FUnsignedProperties.get()});
}

TElXMLDOMElement* TElXMLQualifyingProperties::Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter,
                                                    bool& unchanged) {
  TElXMLAdESWriter w(*this, document, formatter);
  // As read, the element keeps the declarations it was read with.
  if (!w.InPlace()) {
    // A newly built root declares the prefix of its own namespace, and for version 1.4.1 also that
    // of the 1.4.1 namespace, which nested properties such as the V2 references use.
    AddPrefixes(w.Element(), FXAdESPrefix, FNamespaceURI);
    if (FVersion == XAdES_v1_4_1) AddPrefixes(w.Element(), FXAdESv141Prefix, GetXAdESNamespaceURI(XAdES_v1_4_1, true));
  }
  // The extra argument sets Target apart from Id: the schema requires Target, while Id is
  // optional.
  w.Attribute(u"Target", FTarget, true);
  w.Attribute(u"Id", FID);
  w.Part(FSignedProperties.get(), true);
  w.Part(FUnsignedProperties.get(), true);
  return w.Finish(unchanged);
}

TElXMLQualifyingPropertiesVersion TElXMLQualifyingProperties::GetQualifyingPropertiesVersion() const {
  switch (FVersion) {
    case XAdES_v1_1_1: return xqpV111;
    case XAdES_v1_2_2: return xqpV122;
    case XAdES_v1_3_2: return xqpV132;
    default: return xqpV141;
  }
}

// Like the two methods after it, this reads the member directly, so asking does not make signed
// properties that were not there.
bool TElXMLQualifyingProperties::IsSignedPropertiesEmpty() const {
  return !FSignedProperties || FSignedProperties->IsEmpty();
}

UString TElXMLQualifyingProperties::GetSignedPropertiesID() const {
  return FSignedProperties ? FSignedProperties->GetID() : UString();
}

TElXMLDOMElement* TElXMLQualifyingProperties::GetSignedPropertiesElement() const {
  return FSignedProperties ? FSignedProperties->GetXMLElement() : nullptr;
}

// Missing signed properties are reported as empty without being made. When they exist, the getters
// below make the part asked about if it is missing, even though this method is const. For version
// 1.1.1 a newly made signature part is not empty, because of its implied policy.
bool TElXMLQualifyingProperties::IsSignedPropertiesPartEmpty(TElXMLSignedPropertiesPart part) const {
  if (!FSignedProperties) return true;
  return part == xsppSignedSignatureProperties ? FSignedProperties->GetSignedSignatureProperties()->IsEmpty()
                                               : FSignedProperties->GetSignedDataObjectProperties()->IsEmpty();
}

UString TElXMLQualifyingProperties::GetSignedPropertiesPartID(TElXMLSignedPropertiesPart part) const {
  if (!FSignedProperties) return UString();
  return part == xsppSignedSignatureProperties ? FSignedProperties->GetSignedSignatureProperties()->GetID()
                                               : FSignedProperties->GetSignedDataObjectProperties()->GetID();
}

// Makes the signed properties and the chosen part when needed, so an Id can be assigned before any
// property is filled in. A part with an Id no longer counts as empty.
void TElXMLQualifyingProperties::SetSignedPropertiesPartID(TElXMLSignedPropertiesPart part, const UString& id) {
  TElXMLSignedProperties* sp = GetSignedProperties();
  if (part == xsppSignedSignatureProperties) sp->GetSignedSignatureProperties()->SetID(id);
  else sp->GetSignedDataObjectProperties()->SetID(id);
}

// ---- TElXMLQualifyingPropertiesReference ----

TElXMLQualifyingPropertiesReference::TElXMLQualifyingPropertiesReference(TSBXAdESVersion version, UString name,
                                                                         bool v141)
    : TElXMLAdESElement(version, std::move(name), v141), FTransformChain(FNamespaceURI) {}

void TElXMLQualifyingPropertiesReference::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FURI.clear();
  FTransformChain.Clear();
  FQualifyingProperties = nullptr;
}

bool TElXMLQualifyingPropertiesReference::IsEmpty() const {
  return FID.empty() && FURI.empty() && FTransformChain.IsEmpty();
}

void TElXMLQualifyingPropertiesReference::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  FURI = element->GetAttribute(u"URI");
  if (TElXMLDOMElement* t = Child(element, u"Transforms")) FTransformChain.LoadFromXML(t);
}

// The entry point for a reference that is to be written back as read. A plain LoadFromXML fills
// the same fields but does not record the element.
void TElXMLQualifyingPropertiesReference::LoadQualifyingPropertiesReference(TElXMLDOMElement* element) {
  LoadKept(*this, element);
}

TElXMLDOMElement* TElXMLQualifyingPropertiesReference::SaveQualifyingPropertiesReference(
    TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  // The recorded element is used only without a formatter, since formatting asks for a new layout.
  // A reference that was not recorded, such as one built by the caller, is also built anew.
  if (formatter || !IsKeptAsRead()) return SaveToXML(document, formatter);
  bool unchanged = false;
  // SaveAsRead needs somewhere to report whether anything changed; the answer is not used here, as
  // the element is returned either way.
  return SaveAsRead(document, unchanged);
}

TElXMLDOMElement* TElXMLQualifyingPropertiesReference::SaveToXML(TElXMLDOMDocument* document,
                                                                 TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  e->SetAttributeNS(u"", u"xmlns", FNamespaceURI);
  // The URI is written even when it is empty, while an empty Id is left out.
  e->SetAttribute(u"URI", FURI);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  AppendObject(e, FTransformChain, document, formatter);
  return e;
}

}  // namespace selvaro
