#include "security/xades/SBXAdES.h"

#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/xades/SBXMLAdESCertID.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro {

namespace {

bool Has(TElXAdESIncludedProperties set, TElXAdESIncludedProperty p) { return (set & XAdESIncluded(p)) != 0; }

bool Entries(TElXMLCustomTimestampList* list) { return list && list->Count() > 0; }

}  // namespace

// ---- TElXAdESProcessor ----

TElXAdESProcessor::~TElXAdESProcessor() { ClearPKICache(); }

void TElXAdESProcessor::SetCryptoProviderManager(TElCustomCryptoProviderManager* v) {
  if (v == FCryptoProviderManager) return;
  if (FCryptoProviderManager) RemoveFreeNotification(FCryptoProviderManager);
  FCryptoProviderManager = v;
  if (v) FreeNotification(v);
}

void TElXAdESProcessor::SetTrustedCertificates(TElCustomCertStorage* v) {
  if (v == FTrustedCertificates) return;
  if (FTrustedCertificates) RemoveFreeNotification(FTrustedCertificates);
  FTrustedCertificates = v;
  if (v) FreeNotification(v);
}

void TElXAdESProcessor::SetCertificateValidator(TElXAdESCertificateValidator* v) {
  if (v == FCertificateValidator) return;
  if (FCertificateValidator) RemoveFreeNotification(FCertificateValidator);
  FCertificateValidator = v;
  if (v) FreeNotification(v);
}

void TElXAdESProcessor::Notification(TElComponent* component, TSBOperation operation) {
  TElComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == FCryptoProviderManager) FCryptoProviderManager = nullptr;
  if (component == FTrustedCertificates) FTrustedCertificates = nullptr;
  if (component == FCertificateValidator) FCertificateValidator = nullptr;
}

void TElXAdESProcessor::QualifyingPropertiesNotFound() {
  RaiseXAdESError(SB_XADES_ERROR_QP_NOT_FOUND,
                  "QualifyingProperties object not found (or signature is not calculated).");
}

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

void TElXAdESProcessor::TakeFormAndVersion() {
  TElXMLSignedSignatureProperties* ssp = FQualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  if (!ssp->IsEmpty() && (!ssp->GetSigningCertificateV2().IsEmpty() ||
                          (FProductionPlaceV2 && !FProductionPlaceV2->IsEmpty()) ||
                          (FSignerRoleV2 && !FSignerRoleV2->IsEmpty()))) {
    FXAdESForm = XAdESFormToExtendedForm(FXAdESForm);
    TElXMLUnsignedSignatureProperties* usp = FQualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties();
    if (FXAdESForm == XAdES_E_X_L && !Entries(usp->GetSigAndRefsTimestampsV2()) && !Entries(usp->GetRefsOnlyTimestampsV2()))
      FXAdESForm = XAdES_E_X_Long;
  }
  FXAdESVersion = ShownVersion(*FQualifyingProperties);
}

void TElXAdESProcessor::ReloadUnsignedSignatureProperties() {
  if (!FQualifyingProperties) QualifyingPropertiesNotFound();
  TElXMLUnsignedSignatureProperties* usp = FQualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  if (usp->GetXMLElement()) usp->LoadFromXML(usp->GetXMLElement());
  FXAdESForm = usp->GetXAdESForm();
  TakeFormAndVersion();
}

void TElXAdESProcessor::EnsureUnsignedSignatureProperties(TElXMLCustomFormatter* formatter) {
  if (!FQualifyingProperties || !FQualifyingProperties->GetXMLElement()) QualifyingPropertiesNotFound();
  TElXMLDOMElement* qpElement = FQualifyingProperties->GetXMLElement();
  TElXMLDOMDocument* document = qpElement->GetOwnerDocument();
  TElXMLUnsignedProperties* up = FQualifyingProperties->GetUnsignedProperties();
  TElXMLUnsignedSignatureProperties* usp = up->GetUnsignedSignatureProperties();
  if (usp->GetXMLElement()) return;
  if (!up->GetXMLElement()) {
    // Written with it is its unsigned signature properties element when they have content.
    TElXMLDOMElement* e = up->SaveToXML(document, nullptr);
    if (formatter) formatter->AppendElement(qpElement, e);
    else qpElement->AppendChild(e);
  }
  if (!usp->GetXMLElement()) {
    TElXMLDOMElement* e = usp->SaveToXML(document, nullptr);
    if (formatter) formatter->AppendElement(up->GetXMLElement(), e);
    else up->GetXMLElement()->AppendChild(e);
  }
}

TElXMLDOMElement* TElXAdESProcessor::AppendUnsignedSignatureProperty(TElXMLAdESElement& property,
                                                                     TElXMLCustomFormatter* formatter) {
  if (OnBeforeSaveUnsignedProperty) OnBeforeSaveUnsignedProperty(*this, property);
  TElXMLDOMElement* parent =
      FQualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetXMLElement();
  TElXMLDOMElement* e = property.SaveToXML(FQualifyingProperties->GetXMLElement()->GetOwnerDocument(), nullptr);
  TElXMLDOMNode* last = parent->GetLastChild();
  if (formatter && last && last->GetNodeType() == TEXT_NODE) parent->InsertBefore(e, last);
  else if (formatter) formatter->AppendElement(parent, e);
  else parent->AppendChild(e);
  return e;
}

TElXMLDOMElement* TElXAdESProcessor::InsertCounterSignature(const std::function<void(TElXMLDOMElement*)>& saveInto,
                                                            TElXMLCustomFormatter* formatter, bool checkForm,
                                                            bool reload) {
  if (!FQualifyingProperties || !FQualifyingProperties->GetXMLElement()) QualifyingPropertiesNotFound();
  if (checkForm && XAdESFormGreaterThan(FXAdESForm, XAdES_EPES))
    RaiseXAdESError(SB_XADES_ERROR_LOWER_FORM,
                    "Failed to add unsigned signature property from a lower XAdES form to existent signature with "
                    "a higher XAdES form.");
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLCounterSignature counterSignature(FXAdESVersion);
  TElXMLDOMElement* element = AppendUnsignedSignatureProperty(counterSignature, formatter);
  try {
    saveInto(element);
  } catch (...) {
    if (TElXMLDOMNode* parent = element->GetParentNode()) parent->RemoveChild(element);
    throw;
  }
  TElXMLDOMElement* placed = nullptr;
  for (TElXMLDOMNode* n = element->GetFirstChild(); n && !placed; n = n->GetNextSibling())
    if (n->GetNodeType() == ELEMENT_NODE) placed = static_cast<TElXMLDOMElement*>(n);
  if (reload) {
    ReloadUnsignedSignatureProperties();
    return placed;
  }
  auto loaded = std::make_unique<TElXMLCounterSignature>(FXAdESVersion);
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

TElXMLDOMElement* TElXAdESProcessor::SaveCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter,
                                                          bool checkForm, bool reload) {
  if (!FQualifyingProperties || !FQualifyingProperties->GetXMLElement()) QualifyingPropertiesNotFound();
  if (checkForm && XAdESFormGreaterThan(FXAdESForm, XAdES_EPES))
    RaiseXAdESError(SB_XADES_ERROR_LOWER_FORM,
                    "Failed to add unsigned signature property from a lower XAdES form to existent signature with "
                    "a higher XAdES form.");
  // References by Id into the bound signature are resolved within it, before anything is added.
  TElXMLDOMElement* scope = FSignatureValueElement && FSignatureValueElement->GetParentNode() &&
                                    FSignatureValueElement->GetParentNode()->GetNodeType() == ELEMENT_NODE
                                ? static_cast<TElXMLDOMElement*>(FSignatureValueElement->GetParentNode())
                                : nullptr;
  TElXMLReferenceList& references = signer.GetReferences();
  for (int32_t i = 0; i < references.GetCount(); ++i) {
    TElXMLReference& ref = *references.GetReference(i);
    const UString& uri = ref.GetURI();
    if (ref.IsURIResolved() || !ref.GetDigestValue().empty() || uri.size() < 2 || uri[0] != u'#' || !scope) continue;
    if (TElXMLDOMElement* target = FindElementById(scope, UStringView(uri).substr(1))) {
      ref.SetURINode(target);
      ref.UpdateDigestValue();
    }
  }
  signer.SetSignatureType(xstEnveloped);
  if (!signer.HasSignature() || signer.GetSignature().GetSignedInfo().GetCanonicalizationMethod().empty())
    signer.GenerateSignature();
  return InsertCounterSignature(
      [&](TElXMLDOMElement* counterSignature) {
        TElXMLDOMNode* node = counterSignature;
        signer.Save(node);
      },
      formatter, checkForm, reload);
}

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
  FPolicyId = FOwnPolicyId.get();
  FProductionPlace = FOwnProductionPlace.get();
  FProductionPlaceV2 = FOwnProductionPlaceV2.get();
  FSignerRole = FOwnSignerRole.get();
  FSignerRoleV2 = FOwnSignerRoleV2.get();
}

TElXAdESSigner::~TElXAdESSigner() = default;

void TElXAdESSigner::Notification(TElComponent* component, TSBOperation operation) {
  TElXAdESProcessor::Notification(component, operation);
  if (operation == opRemove && component == FSigningCertificates) FSigningCertificates = nullptr;
}

TElXMLDOMElement* TElXAdESSigner::AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* /*formatter*/) {
  FCounterSigners.push_back(&signer);
  return nullptr;
}

void TElXAdESSigner::SetXAdESVersion(TSBXAdESVersion value) {
  FXAdESVersion = value;
  if (FXAdESForm == XAdES && value != XAdES_v1_1_1) FXAdESForm = XAdES_EPES;
  if (value == XAdES_v1_1_1 || value == XAdES_v1_2_2) FXAdESForm = XAdESFormToStandardForm(FXAdESForm);
  if (value == XAdES_v1_1_1 && (FXAdESForm == XAdES_BES || FXAdESForm == XAdES_EPES)) FXAdESForm = XAdES;
}

void TElXAdESSigner::SetSigningCertificates(TElCustomCertStorage* storage) {
  if (storage == FSigningCertificates) return;
  if (FSigningCertificates) RemoveFreeNotification(FSigningCertificates);
  FOwnedSigningCertificates.reset();
  FSigningCertificates = storage;
  if (storage) FreeNotification(storage);
}

void TElXAdESSigner::SetSigningCertificates(std::unique_ptr<TElCustomCertStorage> storage) {
  if (storage && storage.get() == FSigningCertificates) return;
  SetSigningCertificates(static_cast<TElCustomCertStorage*>(nullptr));
  FOwnedSigningCertificates = std::move(storage);
  FSigningCertificates = FOwnedSigningCertificates.get();
}

void TElXAdESSigner::Clear() {
  FIncluded = 0;
  FXAdESOptions = 0;
  FSigningTime = 0;
  FPolicyId->Clear();
  FProductionPlace->Clear();
  FProductionPlaceV2->Clear();
  FSignerRole->Clear();
  FSignerRoleV2->Clear();
  FOwnedQualifyingProperties.reset();
  FQualifyingProperties = nullptr;
  FQualifyingPropertiesReferences.Clear();
  SetSigningCertificates(static_cast<TElCustomCertStorage*>(nullptr));
  FSigningCertificatesDigestMethod = xdmSHA1;
  FSigPropReferenceDigestMethod = xdmSHA1;
}

void TElXAdESSigner::Generate(TSBXAdESForm form) {
  FXAdESForm = form;
  Generate();
}

void TElXAdESSigner::Generate() {
  FQualifyingPropertiesReferences.Clear();
  FOwnedQualifyingProperties = std::make_unique<TElXMLQualifyingProperties>(FXAdESVersion);
  FQualifyingProperties = FOwnedQualifyingProperties.get();
  FQualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties()->SetXAdESForm(FXAdESForm);

  TElXMLSignedSignatureProperties* ssp = FQualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  if (FSigningTime != 0) ssp->SetSignedTimeUTC(FSigningTime);
  else if (FXAdESVersion == XAdES_v1_1_1) ssp->SetSignedTimeUTC(UTCNow());

  auto copyOrClear = [&](TElXAdESIncludedProperty bit, TElXMLAdESElement& target, const TElXMLAdESElement& source) {
    if (Has(FIncluded, bit)) {
      const UString name = target.GetName();
      target.Assign(source);
      target.SetName(name);
    } else {
      target.Clear();
    }
  };
  copyOrClear(xipProductionPlace, *ssp->GetSignatureProductionPlace(), *FProductionPlace);
  copyOrClear(xipProductionPlaceV2, *ssp->GetSignatureProductionPlaceV2(), *FProductionPlaceV2);
  copyOrClear(xipSignerRole, *ssp->GetSignerRole(), *FSignerRole);
  copyOrClear(xipSignerRoleV2, *ssp->GetSignerRoleV2(), *FSignerRoleV2);

  TElXMLSignaturePolicyIdentifier& policy = ssp->GetSignaturePolicyIdentifier();
  if (!FPolicyId->IsEmpty()) {
    policy.SetSignaturePolicyImplied(false);
    policy.GetSignaturePolicyId()->Assign(*FPolicyId);
    policy.GetSignaturePolicyId()->SetName(u"SignaturePolicyId");
  } else if (FXAdESVersion == XAdES_v1_1_1 || FXAdESForm == XAdES_EPES || FXAdESForm == XAdES_E_EPES) {
    policy.SetSignaturePolicyImplied(true);
  }

  ssp->GetSigningCertificate().Clear();
  ssp->GetSigningCertificateV2().Clear();
  if (!FSigningCertificates) return;
  for (int32_t i = 0; i < FSigningCertificates->GetCount(); ++i) {
    TElX509Certificate* cert = FSigningCertificates->GetCertificates(i);
    if (IsExtendedXAdESForm(FXAdESForm))
      ssp->GetSigningCertificateV2().AddCertificate(cert, FSigningCertificatesDigestMethod, FXAdESVersion);
    else
      ssp->GetSigningCertificate().AddCertificate(cert, FSigningCertificatesDigestMethod,
                                                  (FXAdESOptions & (1u << xoUseHexSerialNumber)) != 0, FXAdESVersion);
  }
}

std::vector<TElXMLQualifyingPropertiesReferenceIntf*> TElXAdESSigner::GetQualifyingPropertiesReferences() {
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> refs;
  for (int32_t i = 0; i < FQualifyingPropertiesReferences.Count(); ++i)
    refs.push_back(FQualifyingPropertiesReferences.GetItem(i));
  return refs;
}

// ---- TElXAdESVerifier ----

TElXAdESVerifier::TElXAdESVerifier() { FSigningCertificates = &FOwnSigningCertificates; }

TElXAdESVerifier::~TElXAdESVerifier() = default;

void TElXAdESVerifier::AddMatching(TElCustomCertStorage& source, bool v2) {
  for (int32_t i = 0; i < source.GetCount(); ++i) {
    TElX509Certificate* cert = source.GetCertificates(i);
    bool named = v2 ? FCertIDV2s && FCertIDV2s->HasCertificate(cert) >= 0 : FCertIDs && FCertIDs->HasCertificate(cert) >= 0;
    if (named && !FOwnSigningCertificates.IsPresent(*cert)) FOwnSigningCertificates.Add(cert, true);
  }
}

void TElXAdESVerifier::Load(TElXMLQualifyingProperties* qualifyingProperties, TElXMLDOMElement* signedInfo,
                            TElXMLDOMElement* signatureValue, TElXMLKeyInfo* keyInfo, TElXMLReferenceList* references,
                            TElXMLObjectList* objects) {
  ClearTSPInfos();
  ClearPKICache();
  FQualifyingProperties = qualifyingProperties;
  FSignedInfoElement = signedInfo;
  FSignatureValueElement = signatureValue;
  FKeyInfo = keyInfo;
  FReferences = references;
  FObjects = objects;
  FOwnSigningCertificates.Clear();
  FOwnSigningCertificates.SetCryptoProviderManager(FCryptoProviderManager);
  FCertIDs = nullptr;
  FCertIDV2s = nullptr;
  FPolicyId = nullptr;
  FProductionPlace = nullptr;
  FProductionPlaceV2 = nullptr;
  FSignerRole = nullptr;
  FSignerRoleV2 = nullptr;
  FIncluded = 0;
  FSigningTime = 0;
  if (!qualifyingProperties || qualifyingProperties->IsEmpty()) return;

  TElXMLSignedSignatureProperties* ssp = qualifyingProperties->GetSignedProperties()->GetSignedSignatureProperties();
  FProductionPlace = ssp->GetSignatureProductionPlace();
  FProductionPlaceV2 = ssp->GetSignatureProductionPlaceV2();
  FSignerRole = ssp->GetSignerRole();
  FSignerRoleV2 = ssp->GetSignerRoleV2();

  TElXMLUnsignedProperties* up = qualifyingProperties->GetUnsignedProperties();
  TElXMLUnsignedSignatureProperties* usp = up->GetUnsignedSignatureProperties();
  const bool older = qualifyingProperties->GetVersion() == XAdES_v1_1_1;
  if (up->IsEmpty() || !usp->GetXMLElement()) FXAdESForm = older ? XAdES : XAdES_EPES;
  else FXAdESForm = usp->GetXAdESForm();
  TakeFormAndVersion();
  TElXMLSignaturePolicyIdentifier& policy = ssp->GetSignaturePolicyIdentifier();
  if (policy.IsEmpty()) {
    if (FXAdESForm == XAdES_EPES) FXAdESForm = XAdES_BES;
    else if (FXAdESForm == XAdES_E_EPES) FXAdESForm = XAdES_E_BES;
  }

  if (!FProductionPlace->IsEmpty()) FIncluded |= XAdESIncluded(xipProductionPlace);
  if (!FProductionPlaceV2->IsEmpty()) FIncluded |= XAdESIncluded(xipProductionPlaceV2);
  if (!FSignerRole->IsEmpty()) FIncluded |= XAdESIncluded(xipSignerRole);
  if (!FSignerRoleV2->IsEmpty()) FIncluded |= XAdESIncluded(xipSignerRoleV2);
  FPolicyId = policy.GetSignaturePolicyImplied() ? nullptr : policy.GetSignaturePolicyId();

  try {
    FSigningTime = ssp->GetSignedTime().empty() ? 0 : ssp->GetSignedTimeUTC();
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
    FSigningTime = 0;
  }

  FCertIDs = &ssp->GetSigningCertificate();
  FCertIDV2s = &ssp->GetSigningCertificateV2();
  if (FCertStorage) {
    AddMatching(*FCertStorage, false);
    AddMatching(*FCertStorage, true);
  }
  // Identifiers still without their certificate: every certificate the signature holds or names.
  for (bool v2 : {false, true}) {
    if (FOwnSigningCertificates.GetCount() >= (v2 ? FCertIDV2s->Count() : FCertIDs->Count())) continue;
    TElMemoryCertStorage all;
    ExtractAllCertificates(all);
    AddMatching(all, v2);
  }
  LoadUnsignedSignatureProperties();
  if (FCacheLoaded) ClearPKICache();
}

void TElXAdESVerifier::Load(TElXMLVerifier& verifier) {
  TElXMLSignature& model = verifier.GetSignature();
  Load(dynamic_cast<TElXMLQualifyingProperties*>(model.GetQualifyingProperties()),
       model.GetSignedInfo().GetXMLElement(), model.GetSignatureValue().GetXMLElement(), &model.GetKeyInfo(),
       &verifier.GetReferences(), &model.GetObjects());
}

}  // namespace selvaro
