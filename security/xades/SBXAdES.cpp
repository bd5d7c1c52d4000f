/*
 * Ties XAdES qualifying properties to an XML signature, for signing, for verifying and for adding
 * unsigned properties to a signature already written. The signer's settings live in FSigning, and
 * Generate turns them into a fresh properties tree in FBinding; the verifier goes the other way,
 * with Load binding a parsed signature and deriving form, version, policy and signing certificates
 * from it. Adding a counter signature first needs qualifying properties that have an XML element,
 * then makes sure of the parent elements, appends the new property and brings the object model
 * back in line with the document. FSigning's form and version are shared by these paths, so the
 * order in which they are derived matters.
 */
#include "security/xades/SBXAdES.h"

#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXMLAdESCertID.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {

namespace {

bool Has(TElXAdESIncludedProperties set, TElXAdESIncludedProperty p) { return (set & XAdESIncluded(p)) != 0; }

// A null list counts as empty, so a getter's result can be passed straight in.
bool Entries(TElXMLCustomTimestampList* list) { return list && list->Count() > 0; }

}  // namespace

// ---- TElXAdESProcessor ----

TElXAdESProcessor::~TElXAdESProcessor() { ClearPKICache(); }

// The manager is borrowed. Moving the free notification from the old object to the new one lets
// Notification clear the pointer when the manager is destroyed first; the two setters below follow
// the same pattern.
void TElXAdESProcessor::SetCryptoProviderManager(TElCustomCryptoProviderManager* v) {
  if (v == FTimestamping.CryptoProviderManager) return;
  if (FTimestamping.CryptoProviderManager) RemoveFreeNotification(FTimestamping.CryptoProviderManager);
  FTimestamping.CryptoProviderManager = v;
  if (v) FreeNotification(v);
}

void TElXAdESProcessor::SetTrustedCertificates(TElCustomCertStorage* v) {
  if (v == FValidation.TrustedCertificates) return;
  if (FValidation.TrustedCertificates) RemoveFreeNotification(FValidation.TrustedCertificates);
  FValidation.TrustedCertificates = v;
  if (v) FreeNotification(v);
}

void TElXAdESProcessor::SetCertificateValidator(TElXAdESCertificateValidator* v) {
  if (v == FValidation.CertificateValidator) return;
  if (FValidation.CertificateValidator) RemoveFreeNotification(FValidation.CertificateValidator);
  FValidation.CertificateValidator = v;
  if (v) FreeNotification(v);
}

// Drops a borrowed pointer when its component goes away, which is what keeps the three setters
// above from leaving a dangling one. Each member is compared on its own, because one removal may
// concern more than one of them.
void TElXAdESProcessor::Notification(TElComponent* component, TSBOperation operation) {
  TElComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == FTimestamping.CryptoProviderManager) FTimestamping.CryptoProviderManager = nullptr;
  if (component == FValidation.TrustedCertificates) FValidation.TrustedCertificates = nullptr;
  if (component == FValidation.CertificateValidator) FValidation.CertificateValidator = nullptr;
}

// The object alone is not enough: the steps that follow take the owner document and the parent
// node from its XML element, so properties that exist only in memory are refused too.
void TElXAdESProcessor::RequireWrittenQualifyingProperties() const {
  if (!FBinding.QualifyingProperties || !FBinding.QualifyingProperties->GetXMLElement()) QualifyingPropertiesNotFound();
}

// A form equal to upTo passes and only one ranked above it raises. Counter signatures call this
// with XAdES_EPES, so a signature already extended beyond that form is refused.
void TElXAdESProcessor::RefuseFormAbove(TSBXAdESForm upTo) const {
  if (XAdESFormGreaterThan(FSigning.XAdESForm, upTo))
    RaiseXAdESError(SB_XADES_ERROR_LOWER_FORM,
                    "Failed to add unsigned signature property from a lower XAdES form to existent signature with "
                    "a higher XAdES form.");
}

void TElXAdESProcessor::QualifyingPropertiesNotFound() {
  RaiseXAdESError(SB_XADES_ERROR_QP_NOT_FOUND,
                  "QualifyingProperties object not found (or signature is not calculated).");
}

// Gives the version that the content shows rather than the one the properties object reports. Only
// 1.3.2 can be raised, and only to 1.4.1; every other version comes back unchanged. The Has checks
// come first so that the getters are used only on properties that are present.
TSBXAdESVersion TElXAdESProcessor::ShownVersion(TElXMLQualifyingProperties& qp) {
  TSBXAdESVersion v = qp.GetVersion();
  if (v != XAdES_v1_3_2 || !qp.HasUnsignedProperties() || !qp.GetUnsignedProperties()->HasUnsignedSignatureProperties())
    return v;
  TElXMLUnsignedSignatureProperties* usp = qp.GetUnsignedProperties()->GetUnsignedSignatureProperties();
  // 1.4.1 elements in 1.3.2 properties make them 1.4.1 ones.
  bool v141 = (usp->GetTimeStampValidationDataList() && usp->GetTimeStampValidationDataList()->Count() > 0) ||
              Entries(usp->GetRefsOnlyTimestampsV2()) || Entries(usp->GetSigAndRefsTimestampsV2()) ||
              Entries(usp->GetArchiveTimestampsV141());
  return v141 ? XAdES_v1_4_1 : v;
}

// Refines a form that the caller has already put into FSigning, so it must run after that
// assignment and with qualifying properties bound. Any V2 signed property (signing certificate,
// production place or signer role) moves the form to its extended counterpart. The V2 place and
// role are read through FSigning, where they may be null, so Load sets those pointers before it
// calls this.
void TElXAdESProcessor::TakeFormAndVersion() {
  TElXMLSignedSignatureProperties* ssp = FBinding.QualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  if (!ssp->IsEmpty() && (!ssp->GetSigningCertificateV2().IsEmpty() ||
                          (FSigning.ProductionPlaceV2 && !FSigning.ProductionPlaceV2->IsEmpty()) ||
                          (FSigning.SignerRoleV2 && !FSigning.SignerRoleV2->IsEmpty()))) {
    FSigning.XAdESForm = XAdESFormToExtendedForm(FSigning.XAdESForm);
    TElXMLUnsignedSignatureProperties* usp = FBinding.QualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties();
    // XAdES_E_X_L stands only when a V2 timestamp over the references, or over signature and
    // references, is there; with neither, the form is XAdES_E_X_Long.
    if (FSigning.XAdESForm == XAdES_E_X_L && !Entries(usp->GetSigAndRefsTimestampsV2()) && !Entries(usp->GetRefsOnlyTimestampsV2()))
      FSigning.XAdESForm = XAdES_E_X_Long;
  }
  FSigning.XAdESVersion = ShownVersion(*FBinding.QualifyingProperties);
}

// Parses the unsigned signature properties again from their element, so that the model includes
// what was just added to the document. The form is taken from them first because
// TakeFormAndVersion only adjusts the form it finds. Without an element the model stays as it is
// and only form and version are worked out again.
void TElXAdESProcessor::ReloadUnsignedSignatureProperties() {
  if (!FBinding.QualifyingProperties) QualifyingPropertiesNotFound();
  TElXMLUnsignedSignatureProperties* usp = FBinding.QualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  if (usp->GetXMLElement()) usp->LoadFromXML(usp->GetXMLElement());
  FSigning.XAdESForm = usp->GetXAdESForm();
  TakeFormAndVersion();
}

// Creates whichever of the two parent elements is missing, the outer one first because the inner
// one is appended to it. Properties that already have both are left untouched, so repeated calls
// add nothing.
void TElXAdESProcessor::EnsureUnsignedSignatureProperties(TElXMLCustomFormatter* formatter) {
  RequireWrittenQualifyingProperties();
  TElXMLDOMElement* qpElement = FBinding.QualifyingProperties->GetXMLElement();
  TElXMLDOMDocument* document = qpElement->GetOwnerDocument();
  TElXMLUnsignedProperties* up = FBinding.QualifyingProperties->GetUnsignedProperties();
  TElXMLUnsignedSignatureProperties* usp = up->GetUnsignedSignatureProperties();
  if (usp->GetXMLElement()) return;
  if (!up->GetXMLElement()) {
    // Written with it is its unsigned signature properties element when they have content.
    TElXMLDOMElement* e = up->SaveToXML(document, nullptr);
    if (formatter) formatter->AppendElement(qpElement, e);
    else qpElement->AppendChild(e);
  }
  // Tested a second time because saving the outer element may have written this one with it;
  // without the test it would appear twice. When it had no content it is still missing here and is
  // added empty, as a parent for the coming property.
  if (!usp->GetXMLElement()) {
    TElXMLDOMElement* e = usp->SaveToXML(document, nullptr);
    if (formatter) formatter->AppendElement(up->GetXMLElement(), e);
    else up->GetXMLElement()->AppendChild(e);
  }
}

// Needs EnsureUnsignedSignatureProperties to have run, since the parent element is used without a
// null test.
TElXMLDOMElement* TElXAdESProcessor::AppendUnsignedSignatureProperty(TElXMLAdESElement& property,
                                                                     TElXMLCustomFormatter* formatter) {
  // Raised before the property is saved, so that what a handler changes in it still reaches the
  // XML.
  if (OnBeforeSaveUnsignedProperty) OnBeforeSaveUnsignedProperty(*this, property);
  TElXMLDOMElement* parent =
      FBinding.QualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetXMLElement();
  TElXMLDOMElement* e = property.SaveToXML(FBinding.QualifyingProperties->GetXMLElement()->GetOwnerDocument(), nullptr);
  TElXMLDOMNode* last = parent->GetLastChild();
  // With a formatter, a trailing text node such as the line break before the closing tag stays
  // last and the new element goes in front of it. Appending after it would put the element on the
  // closing tag's indentation.
  if (formatter && last && last->GetNodeType() == TEXT_NODE) parent->InsertBefore(e, last);
  else if (formatter) formatter->AppendElement(parent, e);
  else parent->AppendChild(e);
  return e;
}

// Places an empty CounterSignature element in the document first and then lets saveInto write the
// signature inside it, so the signature is saved at its final position. Returns the element that
// saveInto wrote, or null when it wrote none.
TElXMLDOMElement* TElXAdESProcessor::InsertCounterSignature(const std::function<void(TElXMLDOMElement*)>& saveInto,
                                                            TElXMLCustomFormatter* formatter, bool checkForm,
                                                            bool reload) {
  RequireWrittenQualifyingProperties();
  if (checkForm) RefuseFormAbove(XAdES_EPES);
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLCounterSignature counterSignature(FSigning.XAdESVersion);
  TElXMLDOMElement* element = AppendUnsignedSignatureProperty(counterSignature, formatter);
  try {
    saveInto(element);
  } catch (...) {
    // A failed save takes the element out again, so no empty CounterSignature remains; the caller
    // still gets the exception. Parent elements created just before are kept.
    if (TElXMLDOMNode* parent = element->GetParentNode()) parent->RemoveChild(element);
    throw;
  }
  TElXMLDOMElement* placed = nullptr;
  // Text nodes that formatting may have put in front of the signature are skipped.
  for (TElXMLDOMNode* n = element->GetFirstChild(); n && !placed; n = n->GetNextSibling())
    if (n->GetNodeType() == ELEMENT_NODE) placed = static_cast<TElXMLDOMElement*>(n);
  // A reload parses all unsigned signature properties again and derives the form anew. Without it
  // only the new counter signature is parsed and added to the list, and the other loaded objects
  // and the form stay as they are.
  if (reload) {
    ReloadUnsignedSignatureProperties();
    return placed;
  }
  auto loaded = std::make_unique<TElXMLCounterSignature>(FSigning.XAdESVersion);
  loaded->LoadFromXML(element);
  UnsignedSignatureProperties()->GetCounterSignatures().Add(std::move(loaded));
  return placed;
}

TElXMLDOMElement* TElXAdESProcessor::AddCounterSignature(const std::function<void(TElXMLDOMElement*)>& saveInto,
                                                         TElXMLCustomFormatter* formatter) {
  return InsertCounterSignature(saveInto, formatter, true, true);
}

TElXMLDOMElement* TElXAdESProcessor::AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter) {
  return SaveCounterSignature(signer, formatter, true, true);
}

// Resolves the signer's references into the bound signature, generates the signature if needed and
// saves it through InsertCounterSignature.
TElXMLDOMElement* TElXAdESProcessor::SaveCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter,
                                                          bool checkForm, bool reload) {
  // InsertCounterSignature repeats both checks, but here they fail before the signer's references,
  // type and signature have been changed.
  RequireWrittenQualifyingProperties();
  if (checkForm) RefuseFormAbove(XAdES_EPES);
  // References by Id into the bound signature are resolved within it, before anything is added.
  TElXMLDOMElement* scope = FBinding.SignatureValueElement && FBinding.SignatureValueElement->GetParentNode() &&
                                    FBinding.SignatureValueElement->GetParentNode()->GetNodeType() == ELEMENT_NODE
                                ? static_cast<TElXMLDOMElement*>(FBinding.SignatureValueElement->GetParentNode())
                                : nullptr;
  TElXMLReferenceList& references = signer.GetReferences();
  for (int32_t i = 0; i < references.GetCount(); ++i) {
    TElXMLReference& ref = *references.GetReference(i);
    const UString& uri = ref.GetURI();
    // Only an unresolved reference without a digest, whose URI is "#" plus at least one character,
    // is looked up. For "#sv1" the search is for "sv1"; "" and "#" are passed over, as is a digest
    // the caller has supplied.
    if (ref.IsURIResolved() || !ref.GetDigestValue().empty() || uri.size() < 2 || uri[0] != u'#' || !scope) continue;
    // An Id not found within the bound signature leaves the reference unchanged.
    if (TElXMLDOMElement* target = FindElementById(scope, UStringView(uri).substr(1))) {
      ref.SetURINode(target);
      ref.UpdateDigestValue();
    }
  }
  signer.SetSignatureType(xstEnveloped);
  // A signature the caller has already generated, with its canonicalization method chosen, is
  // kept. Generation comes after the loop above so that the digests are in place.
  if (!signer.HasSignature() || signer.GetSignature().GetSignedInfo().GetCanonicalizationMethod().empty())
    signer.GenerateSignature();
  return InsertCounterSignature(
      [&](TElXMLDOMElement* counterSignature) {
        TElXMLDOMNode* node = counterSignature;
        signer.Save(node);
      },
      formatter, checkForm, reload);
}

// Returns null unless both the local name and the namespace match. The namespace test relies on
// GetReferenceType giving an empty string for a namespace it does not know, and the version then
// follows from the same namespace.
std::unique_ptr<TElXMLQualifyingPropertiesIntf> TElXAdESProcessor::CreateQualifyingProperties(
    const TElXMLDOMElement& element) {
  const UString& ns = element.NamespaceURIRef();
  if (element.LocalNameRef() != u"QualifyingProperties" || GetReferenceType(ns).empty()) return nullptr;
  return std::make_unique<TElXMLQualifyingProperties>(selvaro::GetXAdESVersion(ns));
}

std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf> TElXAdESProcessor::CreateQualifyingPropertiesReference(
    const TElXMLDOMElement& element) {
  const UString& ns = element.NamespaceURIRef();
  if (element.LocalNameRef() != u"QualifyingPropertiesReference" || GetReferenceType(ns).empty()) return nullptr;
  return std::make_unique<TElXMLQualifyingPropertiesReference>(selvaro::GetXAdESVersion(ns));
}

std::unique_ptr<TElXMLQualifyingPropertiesIntf> TElXAdESProcessor::CreateEmptyQualifyingProperties() {
  return std::make_unique<TElXMLQualifyingProperties>(XAdES_v1_3_2);
}

// The empty result for an unknown namespace also serves the two Create methods above as their test
// for XAdES, so it must stay empty.
UString TElXAdESProcessor::GetReferenceType(UStringView xadesNamespace) const {
  for (auto v : {XAdES_v1_1_1, XAdES_v1_2_2, XAdES_v1_3_2, XAdES_v1_4_1})
    if (xadesNamespace == GetXAdESNamespaceURI(v, true)) return GetXAdESReferenceType(v);
  return UString();
}

// ---- TElXAdESSigner ----

TElXAdESSigner::TElXAdESSigner()
    : FOwnPolicyId(std::make_unique<TElXMLSignaturePolicyId>(XAdES_v1_1_1)),
      FOwnProductionPlace(std::make_unique<TElXMLSignatureProductionPlace>(XAdES_v1_1_1)),
      FOwnProductionPlaceV2(std::make_unique<TElXMLSignatureProductionPlaceV2>(XAdES_v1_3_2)),
      FOwnSignerRole(std::make_unique<TElXMLSignerRole>(XAdES_v1_1_1)),
      FOwnSignerRoleV2(std::make_unique<TElXMLSignerRoleV2>(XAdES_v1_3_2)),
      FSigningCertificatesDigestMethod(xdmSHA1),
      FSigPropReferenceDigestMethod(xdmSHA1) {
  // The settings start out as the signer's own objects. Generate and Clear use these pointers
  // without a null test, so they have to stay set.
  FSigning.PolicyId = FOwnPolicyId.get();
  FSigning.ProductionPlace = FOwnProductionPlace.get();
  FSigning.ProductionPlaceV2 = FOwnProductionPlaceV2.get();
  FSigning.SignerRole = FOwnSignerRole.get();
  FSigning.SignerRoleV2 = FOwnSignerRoleV2.get();
}

TElXAdESSigner::~TElXAdESSigner() = default;

// The signing certificates are handled here and not in the base because it is the signer's setter
// that registers for their removal.
void TElXAdESSigner::Notification(TElComponent* component, TSBOperation operation) {
  TElXAdESProcessor::Notification(component, operation);
  if (operation == opRemove && component == FSigning.SigningCertificates) FSigning.SigningCertificates = nullptr;
}

// Only queues the signer: nothing is signed or added yet, hence the null result and the unused
// formatter. The queue holds a plain pointer, so the caller must keep the signer alive for as long
// as the queue may be used.
TElXMLDOMElement* TElXAdESSigner::AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* /*formatter*/) {
  FCounterSigners.push_back(&signer);
  return nullptr;
}

// Keeps the form within what the version can express. XAdES, the plain form of 1.1.1, becomes
// XAdES_EPES under a later version; 1.1.1 and 1.2.2 give up extended forms. The order counts: an
// extended form is first reduced to its standard one, and only then can BES or EPES become XAdES
// for 1.1.1.
void TElXAdESSigner::SetXAdESVersion(TSBXAdESVersion value) {
  FSigning.XAdESVersion = value;
  if (FSigning.XAdESForm == XAdES && value != XAdES_v1_1_1) FSigning.XAdESForm = XAdES_EPES;
  if (value == XAdES_v1_1_1 || value == XAdES_v1_2_2) FSigning.XAdESForm = XAdESFormToStandardForm(FSigning.XAdESForm);
  if (value == XAdES_v1_1_1 && (FSigning.XAdESForm == XAdES_BES || FSigning.XAdESForm == XAdES_EPES)) FSigning.XAdESForm = XAdES;
}

// Borrows the storage. The old pointer may be the owned storage, so it is released only after
// RemoveFreeNotification has used it.
void TElXAdESSigner::SetSigningCertificates(TElCustomCertStorage* storage) {
  if (storage == FSigning.SigningCertificates) return;
  if (FSigning.SigningCertificates) RemoveFreeNotification(FSigning.SigningCertificates);
  FOwnedSigningCertificates.reset();
  FSigning.SigningCertificates = storage;
  if (storage) FreeNotification(storage);
}

// Takes ownership. The call with null detaches the former storage and frees it if it was owned. No
// free notification is requested for the new one, since its lifetime is now this object's.
void TElXAdESSigner::SetSigningCertificates(std::unique_ptr<TElCustomCertStorage> storage) {
  if (storage && storage.get() == FSigning.SigningCertificates) return;
  SetSigningCertificates(static_cast<TElCustomCertStorage*>(nullptr));
  FOwnedSigningCertificates = std::move(storage);
  FSigning.SigningCertificates = FOwnedSigningCertificates.get();
}

// Returns the settings to their defaults and drops the generated properties, so pointers into them
// end here. Form and version keep their values.
void TElXAdESSigner::Clear() {
  FSigning.Included = 0;
  FSigning.XAdESOptions = 0;
  FSigning.SigningTime = 0;
  FSigning.PolicyId->Clear();
  FSigning.ProductionPlace->Clear();
  FSigning.ProductionPlaceV2->Clear();
  FSigning.SignerRole->Clear();
  FSigning.SignerRoleV2->Clear();
  FBinding.OwnedQualifyingProperties.reset();
  FBinding.QualifyingProperties = nullptr;
  FBinding.QualifyingPropertiesReferences.Clear();
  SetSigningCertificates(static_cast<TElCustomCertStorage*>(nullptr));
  FSigningCertificatesDigestMethod = xdmSHA1;
  FSigPropReferenceDigestMethod = xdmSHA1;
}

void TElXAdESSigner::Generate(TSBXAdESForm form) {
  FSigning.XAdESForm = form;
  Generate();
}

// Builds a new properties tree from the settings, leaving the settings as they are. The tree of an
// earlier call is destroyed, so pointers into it must not be kept across calls.
void TElXAdESSigner::Generate() {
  FBinding.QualifyingPropertiesReferences.Clear();
  FBinding.OwnedQualifyingProperties = std::make_unique<TElXMLQualifyingProperties>(FSigning.XAdESVersion);
  FBinding.QualifyingProperties = FBinding.OwnedQualifyingProperties.get();
  FBinding.QualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties()->SetXAdESForm(FSigning.XAdESForm);

  TElXMLSignedSignatureProperties* ssp = FBinding.QualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  // Zero stands for a time that was not set. Version 1.1.1 then gets the current time, while for
  // other versions no time is set here.
  if (FSigning.SigningTime != 0) ssp->SetSignedTimeUTC(FSigning.SigningTime);
  else if (FSigning.XAdESVersion == XAdES_v1_1_1) ssp->SetSignedTimeUTC(UTCNow());

  // Copies a setting only when its Included bit is set. The target's element name is saved around
  // Assign because the source objects are created on their own and may carry a different name.
  auto copyOrClear = [&](TElXAdESIncludedProperty bit, TElXMLAdESElement& target, const TElXMLAdESElement& source) {
    if (Has(FSigning.Included, bit)) {
      const UString name = target.GetName();
      target.Assign(source);
      target.SetName(name);
    } else {
      target.Clear();
    }
  };
  copyOrClear(xipProductionPlace, *ssp->GetSignatureProductionPlace(), *FSigning.ProductionPlace);
  copyOrClear(xipProductionPlaceV2, *ssp->GetSignatureProductionPlaceV2(), *FSigning.ProductionPlaceV2);
  copyOrClear(xipSignerRole, *ssp->GetSignerRole(), *FSigning.SignerRole);
  copyOrClear(xipSignerRoleV2, *ssp->GetSignerRoleV2(), *FSigning.SignerRoleV2);

  TElXMLSignaturePolicyIdentifier& policy = ssp->GetSignaturePolicyIdentifier();
  // A policy id that is not empty gives an explicit policy. Without one, 1.1.1 and the EPES forms
  // get an implied policy, and for other forms the identifier is left alone. The verifier depends
  // on this difference: it reads an empty identifier under EPES as BES.
  if (!FSigning.PolicyId->IsEmpty()) {
    policy.SetSignaturePolicyImplied(false);
    policy.GetSignaturePolicyId()->Assign(*FSigning.PolicyId);
    policy.GetSignaturePolicyId()->SetName(u"SignaturePolicyId");
  } else if (FSigning.XAdESVersion == XAdES_v1_1_1 || FSigning.XAdESForm == XAdES_EPES || FSigning.XAdESForm == XAdES_E_EPES) {
    policy.SetSignaturePolicyImplied(true);
  }

  ssp->GetSigningCertificate().Clear();
  ssp->GetSigningCertificateV2().Clear();
  // Without a storage both certificate lists stay empty. Steps that do not depend on certificates
  // belong above this return.
  if (!FSigning.SigningCertificates) return;
  for (int32_t i = 0; i < FSigning.SigningCertificates->GetCount(); ++i) {
    TElX509Certificate* cert = FSigning.SigningCertificates->GetCertificates(i);
    // The form decides which list is filled, never both: extended forms use the V2 one. The
    // hexadecimal serial number option, stored as a bit number in XAdESOptions, reaches only the
    // older list.
    if (IsExtendedXAdESForm(FSigning.XAdESForm))
      ssp->GetSigningCertificateV2().AddCertificate(cert, FSigningCertificatesDigestMethod, FSigning.XAdESVersion);
    else
      ssp->GetSigningCertificate().AddCertificate(cert, FSigningCertificatesDigestMethod,
                                                  (FSigning.XAdESOptions & (1u << xoUseHexSerialNumber)) != 0, FSigning.XAdESVersion);
  }
}

// The pointers are borrowed from the list, which Clear and Generate empty.
std::vector<TElXMLQualifyingPropertiesReferenceIntf*> TElXAdESSigner::GetQualifyingPropertiesReferences() {
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> refs;
  for (int32_t i = 0; i < FBinding.QualifyingPropertiesReferences.Count(); ++i)
    refs.push_back(FBinding.QualifyingPropertiesReferences.GetItem(i));
  return refs;
}

// ---- TElXAdESVerifier ----

TElXAdESVerifier::TElXAdESVerifier() : FOwnSigningCertificates(std::make_unique<TElMemoryCertStorage>()) {
  FSigning.SigningCertificates = FOwnSigningCertificates.get();
}

TElXAdESVerifier::~TElXAdESVerifier() = default;

// The list pointer is null until Load has met qualifying properties with content; the count is
// then 0.
int32_t TElXAdESVerifier::GetCertIDCount() const { return FCertIDs ? FCertIDs->Count() : 0; }

int32_t TElXAdESVerifier::GetCertIDV2Count() const { return FCertIDV2s ? FCertIDV2s->Count() : 0; }

// Adds those certificates of source that the signature's identifiers name, with v2 choosing the
// identifier list. HasCertificate gives an index, so 0 is a match. The presence test lets Load
// call this repeatedly with overlapping sources without storing a certificate twice.
void TElXAdESVerifier::AddMatching(TElCustomCertStorage& source, bool v2) {
  for (int32_t i = 0; i < source.GetCount(); ++i) {
    TElX509Certificate* cert = source.GetCertificates(i);
    bool named = v2 ? FCertIDV2s && FCertIDV2s->HasCertificate(cert) >= 0 : FCertIDs && FCertIDs->HasCertificate(cert) >= 0;
    if (named && !FOwnSigningCertificates->IsPresent(*cert)) FOwnSigningCertificates->Add(cert, true);
  }
}

// Binds a parsed signature and derives the signing details from it. The arguments are kept as
// plain pointers, so the caller's model must outlive their use here. What belonged to an earlier
// signature is dropped first, and null or empty qualifying properties end the work after that
// reset.
void TElXAdESVerifier::Load(TElXMLQualifyingProperties* qualifyingProperties, TElXMLDOMElement* signedInfo,
                            TElXMLDOMElement* signatureValue, TElXMLKeyInfo* keyInfo, TElXMLReferenceList* references,
                            TElXMLObjectList* objects) {
  ClearTSPInfos();
  ClearPKICache();
  FBinding.QualifyingProperties = qualifyingProperties;
  FBinding.SignedInfoElement = signedInfo;
  FBinding.SignatureValueElement = signatureValue;
  FBinding.KeyInfo = keyInfo;
  FBinding.References = references;
  FBinding.Objects = objects;
  FOwnSigningCertificates->Clear();
  FOwnSigningCertificates->SetCryptoProviderManager(FTimestamping.CryptoProviderManager);
  FCertIDs = nullptr;
  FCertIDV2s = nullptr;
  FSigning.PolicyId = nullptr;
  FSigning.ProductionPlace = nullptr;
  FSigning.ProductionPlaceV2 = nullptr;
  FSigning.SignerRole = nullptr;
  FSigning.SignerRoleV2 = nullptr;
  FSigning.Included = 0;
  FSigning.SigningTime = 0;
  if (!qualifyingProperties || qualifyingProperties->IsEmpty()) return;

  TElXMLSignedSignatureProperties* ssp = qualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  FSigning.ProductionPlace = ssp->GetSignatureProductionPlace();
  FSigning.ProductionPlaceV2 = ssp->GetSignatureProductionPlaceV2();
  FSigning.SignerRole = ssp->GetSignerRole();
  FSigning.SignerRoleV2 = ssp->GetSignerRoleV2();

  TElXMLUnsignedProperties* up = qualifyingProperties->GetUnsignedProperties();
  TElXMLUnsignedSignatureProperties* usp = up->GetUnsignedSignatureProperties();
  const bool older = qualifyingProperties->GetVersion() == XAdES_v1_1_1;
  // Without unsigned properties the form starts as XAdES for 1.1.1 and XAdES_EPES otherwise. This
  // is provisional: whether there is a policy is only looked at below.
  if (up->IsEmpty() || !usp->GetXMLElement()) FSigning.XAdESForm = older ? XAdES : XAdES_EPES;
  else FSigning.XAdESForm = usp->GetXAdESForm();
  // Has to come after the V2 pointers are set and before the policy test, which expects the
  // extended form. For example, 1.3.2 properties with a V2 signing certificate, no unsigned
  // properties and no policy go from XAdES_EPES to XAdES_E_EPES here and to XAdES_E_BES below.
  TakeFormAndVersion();
  TElXMLSignaturePolicyIdentifier& policy = ssp->GetSignaturePolicyIdentifier();
  if (policy.IsEmpty()) {
    if (FSigning.XAdESForm == XAdES_EPES) FSigning.XAdESForm = XAdES_BES;
    else if (FSigning.XAdESForm == XAdES_E_EPES) FSigning.XAdESForm = XAdES_E_BES;
  }

  // Records what the signature contains in the same bits that tell Generate what to copy.
  if (!FSigning.ProductionPlace->IsEmpty()) FSigning.Included |= XAdESIncluded(xipProductionPlace);
  if (!FSigning.ProductionPlaceV2->IsEmpty()) FSigning.Included |= XAdESIncluded(xipProductionPlaceV2);
  if (!FSigning.SignerRole->IsEmpty()) FSigning.Included |= XAdESIncluded(xipSignerRole);
  if (!FSigning.SignerRoleV2->IsEmpty()) FSigning.Included |= XAdESIncluded(xipSignerRoleV2);
  // An implied policy has no identifier to show, so the pointer is null in that case and users of
  // it must test for that.
  FSigning.PolicyId = policy.GetSignaturePolicyImplied() ? nullptr : policy.GetSignaturePolicyId();

  // A signing time that cannot be read counts as absent, with value 0, unless
  // DefaultExceptionHandler asks for the exception to go on.
  try {
    FSigning.SigningTime = ssp->GetSignedTime().empty() ? 0 : ssp->GetSignedTimeUTC();
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    FSigning.SigningTime = 0;
  }

  // Set before the matching below, because AddMatching finds nothing while these are null. They
  // point into the signature's properties and are valid only as long as those are.
  FCertIDs = &ssp->GetSigningCertificate();
  FCertIDV2s = &ssp->GetSigningCertificateV2();
  // The caller's storage is searched first, which may spare the wider extraction below.
  if (FCertStorage) {
    AddMatching(*FCertStorage, false);
    AddMatching(*FCertStorage, true);
  }
  // Identifiers still without their certificate: every certificate the signature holds or names.
  for (bool v2 : {false, true}) {
    // Extraction is skipped once as many certificates are stored as the list has identifiers. With
    // two identifiers and one certificate found, the signature's own certificates are searched as
    // well.
    if (FOwnSigningCertificates->GetCount() >= (v2 ? FCertIDV2s->Count() : FCertIDs->Count())) continue;
    TElMemoryCertStorage all;
    ExtractAllCertificates(all);
    AddMatching(all, v2);
  }
  LoadUnsignedSignatureProperties();
  // The cache was emptied at the start, so one that is loaded now was filled during this call,
  // possibly before the unsigned properties were in place. It is dropped so that later use does
  // not rely on it.
  if (FCache.Loaded) ClearPKICache();
}

// Qualifying properties of another type, or none, give null from the cast, and Load then only
// resets and binds. The pointers lead into the verifier's signature, so the verifier must stay
// alive while this object uses them.
void TElXAdESVerifier::Load(TElXMLVerifier& verifier) {
  TElXMLSignature& model = verifier.GetSignature();
  Load(dynamic_cast<TElXMLQualifyingProperties*>(model.GetQualifyingProperties()),
       model.GetSignedInfo().GetXMLElement(), model.GetSignatureValue().GetXMLElement(), &model.GetKeyInfo(),
       &verifier.GetReferences(), &model.GetObjects());
}

}  // namespace selvaro
