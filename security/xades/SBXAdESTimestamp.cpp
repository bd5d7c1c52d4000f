// The time-stamp side of the XAdES engine: what each time-stamp property covers, adding one from
// a client's token, checking a loaded one, and the verifier's gathering of the loaded tokens.
#include "security/xades/SBXAdES.h"

#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBTSPClient.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {

namespace {

// Every child element of parent with that name, in document order.
std::vector<TElXMLDOMElement*> Children(const TElXMLDOMElement* parent, UStringView localName,
                                        const UString& namespaceURI) {
  std::vector<TElXMLDOMElement*> found;
  if (!parent) return found;
  for (TElXMLDOMNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling())
    if (IsElementNamed(c, localName, namespaceURI)) found.push_back(static_cast<TElXMLDOMElement*>(c));
  return found;
}

bool Contains(const TElXMLDOMNode* ancestor, const TElXMLDOMNode* node) {
  for (; node; node = node->GetParentNode())
    if (node == ancestor) return true;
  return false;
}

// The Type of a reference to SignedProperties, of any XAdES version (also the versioned form
// some signers write for 1.3.2).
bool IsSignedPropertiesType(const UString& type) {
  const UString root = UString(kXAdESURIRoot) + u"/01903";
  return type.starts_with(root) && type.ends_with(u"#SignedProperties");
}

TElXMLDOMDocument* DocumentOf(const TElXMLDOMElement* element) { return element ? element->GetOwnerDocument() : nullptr; }

// A reference's processed content. A loaded reference whose same-document URI nobody resolved
// yet goes through a copy resolved within the document, so that the caller's reference stays
// as it was.
void AddReferenceData(TElXMLGenericTimestamp& timestamp, TElXMLReference& reference, TElXMLDOMDocument* document) {
  if (reference.IsURIResolved()) {
    timestamp.AddTimestampData(&reference);
    return;
  }
  std::unique_ptr<TElXMLReference> copy = reference.Clone();
  TElXMLDOMElement* root = document ? document->GetDocumentElement() : nullptr;
  UString id;
  if (reference.GetHasURI() && reference.GetURI().empty()) copy->SetURINode(root);
  else if (root && ExtractIdFromLocalURI(reference.GetURI(), id) && !id.empty()) copy->SetURINode(FindElementById(root, id));
  timestamp.AddTimestampData(copy.get());
}

// Appends the tokens of one time-stamp that decode: all of them, or with firstOnly its first.
void AppendInfos(TElClientTSPInfoList& list, TElXMLCustomTimestamp& timestamp, bool firstOnly) {
  auto* generic = dynamic_cast<TElXMLGenericTimestamp*>(&timestamp);
  if (firstOnly || !generic) {
    if (auto info = timestamp.GetTimestampInfo()) list.push_back(std::move(info));
    return;
  }
  for (int32_t i = 0; i < generic->GetTimestampInfoCount(); ++i)
    if (auto info = generic->GetTimestampInfo(i)) list.push_back(std::move(info));
}

bool IsGenericList(TElXMLCustomTimestampList* list) { return dynamic_cast<TElXMLGenericTimestampList*>(list) != nullptr; }

}  // namespace

// ---- TElXAdESProcessor ----

TElXMLUnsignedSignatureProperties* TElXAdESProcessor::UnsignedSignatureProperties() {
  if (!FBinding.QualifyingProperties) QualifyingPropertiesNotFound();
  return FBinding.QualifyingProperties->GetUnsignedProperties()->GetUnsignedSignatureProperties();
}

void TElXAdESProcessor::AddReferencesData(TElXMLGenericTimestamp& timestamp, bool signedProperties) {
  if (!FBinding.References) return;
  TElXMLDOMDocument* document = DocumentOf(FBinding.SignedInfoElement);
  for (int32_t i = 0; i < FBinding.References->GetCount(); ++i) {
    TElXMLReference& reference = *FBinding.References->GetReference(i);
    if (!signedProperties && IsSignedPropertiesType(reference.GetRefType())) continue;
    AddReferenceData(timestamp, reference, document);
  }
}

bool TElXAdESProcessor::IsReferenced(const TElXMLDOMElement* element) const {
  const UString elementId = element->GetAttribute(u"Id");
  if (elementId.empty() || !FBinding.References) return false;
  for (int32_t i = 0; i < FBinding.References->GetCount(); ++i) {
    UString id;
    if (ExtractIdFromLocalURI(FBinding.References->GetReference(i)->GetURI(), id) && id == elementId) return true;
  }
  return false;
}

void TElXAdESProcessor::AddCoveredData(TElXMLGenericTimestamp& timestamp) {
  const UString& name = timestamp.GetName();
  if (name == u"AllDataObjectsTimeStamp") {
    AddReferencesData(timestamp, false);
    return;
  }
  TElXMLDOMElement* uspElement = UnsignedSignatureProperties()->GetXMLElement();
  const UString& ns = UnsignedSignatureProperties()->GetNamespaceURI();
  const UString ns141 = GetXAdESNamespaceURI(XAdES_v1_4_1, true);
  // The unsigned properties of those named that stand before the time-stamp, in their order; all
  // of them for a time-stamp not in the document yet. What comes after a time-stamp was added
  // after it and is not what it stamped.
  auto addPreceding = [&](bool signatureTimeStamps, bool v2) {
    const std::pair<UStringView, const UString*> names[] = {
        {u"SignatureTimeStamp", signatureTimeStamps ? &ns : nullptr},
        {v2 ? u"CompleteCertificateRefsV2" : u"CompleteCertificateRefs", v2 ? &ns141 : &ns},
        {u"CompleteRevocationRefs", &ns},
        {v2 ? u"AttributeCertificateRefsV2" : u"AttributeCertificateRefs", v2 ? &ns141 : &ns},
        {u"AttributeRevocationRefs", &ns},
    };
    for (TElXMLDOMNode* c = uspElement ? uspElement->GetFirstChild() : nullptr; c && c != timestamp.GetXMLElement();
         c = c->GetNextSibling())
      for (const auto& [localName, namespaceURI] : names)
        if (namespaceURI && IsElementNamed(c, localName, *namespaceURI)) timestamp.AddTimestampData(c);
  };
  if (name == u"SignatureTimeStamp") {
    timestamp.AddTimestampData(FBinding.SignatureValueElement);
  } else if (name == u"SigAndRefsTimeStamp" || name == u"SigAndRefsTimeStampV2") {
    timestamp.AddTimestampData(FBinding.SignatureValueElement);
    addPreceding(true, name.ends_with(u"V2"));
  } else if (name == u"RefsOnlyTimeStamp" || name == u"RefsOnlyTimeStampV2") {
    addPreceding(false, name.ends_with(u"V2"));
  } else if (name == u"ArchiveTimeStamp") {
    AddReferencesData(timestamp, true);
    TElXMLDOMElement* signature =
        FBinding.SignedInfoElement && FBinding.SignedInfoElement->GetParentNode() &&
                FBinding.SignedInfoElement->GetParentNode()->GetNodeType() == ELEMENT_NODE
            ? static_cast<TElXMLDOMElement*>(FBinding.SignedInfoElement->GetParentNode())
            : nullptr;
    timestamp.AddTimestampData(FBinding.SignedInfoElement);
    timestamp.AddTimestampData(FBinding.SignatureValueElement);
    if (TElXMLDOMElement* keyInfo = signature ? FindChildElementSig(signature, u"KeyInfo") : nullptr)
      timestamp.AddTimestampData(keyInfo);
    for (TElXMLDOMNode* c = uspElement ? uspElement->GetFirstChild() : nullptr; c && c != timestamp.GetXMLElement();
         c = c->GetNextSibling())
      if (c->GetNodeType() == ELEMENT_NODE) timestamp.AddTimestampData(c);
    // The ds:Object elements but the one holding the qualifying properties: for 1.4.1 all of
    // them, for 1.3.2 those no reference of SignedInfo points at.
    const bool v141 = timestamp.GetNamespaceURI() == ns141;
    TElXMLDOMElement* qpElement = FBinding.QualifyingProperties->GetXMLElement();
    for (TElXMLDOMElement* object : Children(signature, u"Object", kXMLDSigNamespace)) {
      if (Contains(object, qpElement)) continue;
      if (!v141 && IsReferenced(object)) continue;
      timestamp.AddTimestampData(object);
    }
  } else {
    RaiseXAdESError(SB_XADES_ERROR_INTERNAL, "Internal error: No data to hash specified.");
  }
}

bool TElXAdESProcessor::CheckTimestamp(TElXMLGenericTimestamp& timestamp, const TElClientTSPInfo* info) {
  if (timestamp.NamesItsData()) {
    TElXMLDOMDocument* document = DocumentOf(timestamp.GetXMLElement());
    if (!document) document = DocumentOf(FBinding.SignedInfoElement);
    TElXMLDOMElement* root = document ? document->GetDocumentElement() : nullptr;
    for (int32_t i = 0; i < timestamp.GetIncludes().Count(); ++i) {
      TElXMLInclude& include = *timestamp.GetIncludes().GetItem(i);
      UString id;
      if (include.GetURIData().empty() && !include.GetURINode() && !include.GetURIReference() && root &&
          ExtractIdFromLocalURI(include.GetURI(), id) && !id.empty())
        include.SetURINode(FindElementById(root, id));
    }
    // The empty uri stands for the whole document, "#Id" for an element of it; any other names
    // nothing at hand.
    for (int32_t i = 0; i < timestamp.GetHashDataInfos().Count(); ++i) {
      TElXMLHashDataInfo& hashDataInfo = *timestamp.GetHashDataInfos().GetItem(i);
      UString id;
      if (hashDataInfo.GetURINode() || !root) continue;
      if (hashDataInfo.GetURI().empty()) hashDataInfo.SetURINode(root);
      else if (ExtractIdFromLocalURI(hashDataInfo.GetURI(), id) && !id.empty())
        hashDataInfo.SetURINode(FindElementById(root, id));
    }
    return timestamp.CheckTimestamp(info, FTimestamping.CryptoProviderManager, nullptr);
  }
  timestamp.StartTimestampCheck(info);
  if (!info) return false;
  try {
    AddCoveredData(timestamp);
  } catch (...) {
    timestamp.StartTimestampCheck(nullptr);  // ends the check in progress
    throw;
  }
  return timestamp.FinishTimestampCheck();
}

void TElXAdESProcessor::LoadTimestampInfos(TElClientTSPInfoList& list, TElXMLCustomTimestampList* timestamps) {
  if (!timestamps) return;
  const bool firstOnly = !IsGenericList(timestamps);
  for (int32_t i = 0; i < timestamps->Count(); ++i) AppendInfos(list, *timestamps->GetTimestamp(i), firstOnly);
}

std::unique_ptr<TElXMLGenericTimestamp> TElXAdESProcessor::StampedProperty(const UString& name,
                                                                             TElCustomTSPClient* client,
                                                                             int32_t& result) {
  if (FSigning.XAdESVersion < XAdES_v1_3_2) RaiseXAdESError(SB_XADES_ERROR_VERSION_NOT_SUPPORTED, "XAdES version not supported.");
  auto timestamp = std::make_unique<TElXMLGenericTimestamp>(FSigning.XAdESVersion, name);
  timestamp->SetCanonicalizationMethod(FTimestamping.CanonicalizationMethod);
  timestamp->SetCryptoProviderManager(FTimestamping.CryptoProviderManager);
  timestamp->GetTSPClients().Add(client);
  AddCoveredData(*timestamp);
  result = timestamp->Timestamp();
  timestamp->GetTSPClients().Clear();
  return timestamp;
}

int32_t TElXAdESProcessor::AddTimestampProperty(const UString& name, TElXMLCustomTimestampList& list,
                                                TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  if (!client) return 0;
  EnsureUnsignedSignatureProperties(formatter);
  int32_t result = 0;
  std::unique_ptr<TElXMLGenericTimestamp> timestamp = StampedProperty(name, client, result);
  if (result != 0) return result;
  AppendUnsignedSignatureProperty(*timestamp, formatter);
  list.Add(std::move(timestamp));
  return 0;
}

// ---- TElXAdESSigner ----

bool TElXAdESSigner::HasTimestampClient() const {
  return FClients.TSPClient || FClients.AllDataObjects.Count() > 0 || FClients.Signature.Count() > 0 ||
         FClients.RefsOnly.Count() > 0 || FClients.SigAndRefs.Count() > 0 || FClients.Archive.Count() > 0;
}

int32_t TElXAdESSigner::AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddTimestampProperty(u"SignatureTimeStamp", *UnsignedSignatureProperties()->GetSignatureTimestamps(), client,
                              formatter);
}

int32_t TElXAdESSigner::AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddTimestampProperty(u"RefsOnlyTimeStamp", *UnsignedSignatureProperties()->GetRefsOnlyTimestamps(), client,
                              formatter);
}

int32_t TElXAdESSigner::AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddTimestampProperty(u"SigAndRefsTimeStamp", *UnsignedSignatureProperties()->GetSigAndRefsTimestamps(),
                              client, formatter);
}

int32_t TElXAdESSigner::AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddTimestampProperty(u"ArchiveTimeStamp", *UnsignedSignatureProperties()->GetArchiveTimestamps(), client,
                              formatter);
}

int32_t TElXAdESSigner::TimestampDataObjects(TElXMLReferenceList& references, TElXMLCustomFormatter* formatter) {
  FBinding.References = &references;
  if (FClients.AllDataObjects.Count() == 0) return 0;
  TElXMLSignedProperties* sp = FBinding.QualifyingProperties ? FBinding.QualifyingProperties->GetSignedProperties() : nullptr;
  if (!sp || !sp->GetXMLElement()) QualifyingPropertiesNotFound();
  TElXMLSignedDataObjectProperties* sdop = sp->GetSignedDataObjectProperties();
  for (int32_t i = 0; i < FClients.AllDataObjects.Count(); ++i) {
    int32_t result = 0;
    std::unique_ptr<TElXMLGenericTimestamp> timestamp =
        StampedProperty(u"AllDataObjectsTimeStamp", FClients.AllDataObjects.GetTSPClient(i), result);
    if (result != 0) {
      if (FClients.IgnoreTimestampFailure) continue;
      return result;
    }
    sdop->GetAllDataObjectsTimestamps().Add(std::move(timestamp));
    // Written anew in its place, since the time-stamps go after the formats and indications it
    // may hold; the SignedProperties are digested after this.
    TElXMLDOMElement* old = sdop->GetXMLElement();
    TElXMLDOMElement* fresh = sdop->SaveToXML(sp->GetXMLElement()->GetOwnerDocument(), nullptr);
    if (old && old->GetParentNode() == sp->GetXMLElement()) sp->GetXMLElement()->ReplaceChild(fresh, old);
    else if (formatter) formatter->AppendElement(sp->GetXMLElement(), fresh);
    else sp->GetXMLElement()->AppendChild(fresh);
  }
  return 0;
}

int32_t TElXAdESSigner::AddUnsignedObjects(TElXMLDOMElement* signedInfo, TElXMLDOMElement* signatureValue,
                                           TElXMLCustomFormatter* formatter, TElXMLObjectList& objects,
                                           TElXMLReferenceList& references, TElXMLKeyInfo& keyInfo) {
  FBinding.SignedInfoElement = signedInfo;
  FBinding.SignatureValueElement = signatureValue;
  FBinding.References = &references;
  FBinding.Objects = &objects;
  FBinding.KeyInfo = &keyInfo;
  RequireWrittenQualifyingProperties();
  // What an earlier signature left in the cache is not this one's.
  ClearPKICache();
  const TSBXAdESForm form = FSigning.XAdESForm;
  // The steps below move the form through the lower ones of its chain; the setting stays.
  struct RestoreForm {
    TElXAdESSigner& signer;
    TSBXAdESForm form;
    ~RestoreForm() {
      signer.FSigning.XAdESForm = form;
      signer.ReleaseGracePeriod();
    }
  } restore{*this, form};
  const bool extended = IsExtendedXAdESForm(form);
  // Validation data the caller filled in: the higher forms then take it as it stands.
  const bool compatibility = UnsignedSignatureProperties()->HasValidationData();

  // The clients of one kind: TSPClient first where it serves, then the kind's own.
  auto clientsOf = [&](TElCustomTSPClientList& list, bool withMain) {
    std::vector<TElCustomTSPClient*> all;
    if (withMain && FClients.TSPClient) all.push_back(FClients.TSPClient);
    for (int32_t i = 0; i < list.Count(); ++i) all.push_back(list.GetTSPClient(i));
    return all;
  };
  const std::vector<TElCustomTSPClient*> signatureClients = clientsOf(FClients.Signature, true);
  const std::vector<TElCustomTSPClient*> sigAndRefsClients = clientsOf(FClients.SigAndRefs, !compatibility);
  const std::vector<TElCustomTSPClient*> refsOnlyClients = clientsOf(FClients.RefsOnly, !compatibility);
  const std::vector<TElCustomTSPClient*> archiveClients = clientsOf(FClients.Archive, !compatibility);
  const bool formC = XAdESFormGreaterOrEqual(form, XAdES_C) && !compatibility;
  const bool formX = XAdESFormGreaterOrEqual(form, XAdES_X);
  const bool formXL = XAdESFormGreaterOrEqual(form, XAdES_X_L) && !compatibility;
  const bool formA = form == XAdES_A || form == XAdES_E_A;

  // What the form cannot have is refused before any time-stamp authority is asked. A form that
  // a time-stamp alone tells (T, X, A) whose time-stamp nobody would make would be written as a
  // lower form; C and X-L are told by their references and values.
  const TSBXAdESForm standard = XAdESFormToStandardForm(form);
  if ((standard == XAdES_T && signatureClients.empty()) ||
      (standard == XAdES_X && sigAndRefsClients.empty() && refsOnlyClients.empty()) ||
      (formA && archiveClients.empty()))
    RaiseXAdESError(SB_XADES_ERROR_NO_TSP_CLIENT, "No TSP Client available.");
  bool graceAllowed = false;
  if (formC) {
    AllowGracePeriod();
    graceAllowed = true;
    std::vector<const TElX509Certificate*> certificates = SigningCertificateList();
    for (const TElX509Certificate* c : CertifiedRoleCertificates()) certificates.push_back(c);
    CheckValidationResult(CollectValidationData(certificates));
  }

  // The queued counter-signatures, while the unsigned properties hold nothing else.
  for (TElXMLSigner* counterSigner : FCounterSigners) SaveCounterSignature(*counterSigner, formatter, false, false);

  using Adder = int32_t (TElXAdESSigner::*)(TElCustomTSPClient*, TElXMLCustomFormatter*);
  auto run = [&](Adder adder, const std::vector<TElCustomTSPClient*>& clients) {
    for (TElCustomTSPClient* client : clients) {
      const int32_t result = (this->*adder)(client, formatter);
      if (result != 0 && !FClients.IgnoreTimestampFailure) return result;
    }
    return 0;
  };
  if (const int32_t r = run(&TElXAdESSigner::AddSignatureTimestamp, signatureClients)) return r;
  TElXMLCustomTimestampList* signatureTimestamps = UnsignedSignatureProperties()->GetSignatureTimestamps();
  if (FSigning.XAdESVersion == XAdES_v1_4_1 && !compatibility && signatureTimestamps && signatureTimestamps->Count() > 0) {
    if (!graceAllowed) AllowGracePeriod();
    graceAllowed = true;
    AddTimestampValidationData(formatter);
  }
  if (formC) {
    FSigning.XAdESForm = extended ? XAdES_E_T : XAdES_T;
    CheckValidationResult(AddValidationDataRefs(formatter));
  }
  if (formX) {
    if (const int32_t r = run(&TElXAdESSigner::AddSigAndRefsTimestamp, sigAndRefsClients)) return r;
    if (const int32_t r = run(&TElXAdESSigner::AddRefsOnlyTimestamp, refsOnlyClients)) return r;
  }
  if (formXL) {
    FSigning.XAdESForm = extended ? XAdES_E_X : XAdES_X;
    CheckValidationResult(AddValidationDataValues(formatter));
  }
  if (formA) {
    if (const int32_t r = run(&TElXAdESSigner::AddArchiveTimestamp, archiveClients)) return r;
  }
  return 0;
}

// ---- TElXAdESVerifier ----

void TElXAdESVerifier::ClearTSPInfos() {
  FLoaded.SignatureTimestamp = nullptr;
  for (TElClientTSPInfoList* list : {&FLoaded.IndividualDataObjects, &FLoaded.AllDataObjects, &FLoaded.Signature,
                                     &FLoaded.RefsOnly, &FLoaded.SigAndRefs, &FLoaded.Archive})
    list->clear();
  FLoaded.CertifiedSigningTime = 0;
  FLoaded.LastArchivalTime = 0;
  FLoaded.UncheckedArchiveTokens.clear();
  FLoaded.Tokens.clear();
  FLoaded.TokenResults.clear();
}

bool TElXAdESVerifier::Matches(TElXMLGenericTimestamp& timestamp, const TElClientTSPInfo& info) {
  for (const auto& [checked, result] : FLoaded.TokenResults)
    if (checked == &info) return result;
  bool result = false;
  try {
    result = CheckTimestamp(timestamp, &info);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  FLoaded.TokenResults.emplace_back(&info, result);
  return result;
}

void TElXAdESVerifier::GatherTokens(TElClientTSPInfoList& list, TElXMLCustomTimestampList* timestamps) {
  for (int32_t i = 0; timestamps && i < timestamps->Count(); ++i) {
    TElXMLCustomTimestamp* timestamp = timestamps->GetTimestamp(i);
    const size_t first = list.size();
    AppendInfos(list, *timestamp, !IsGenericList(timestamps));
    auto* generic = dynamic_cast<TElXMLGenericTimestamp*>(timestamp);
    for (size_t k = first; generic && k < list.size(); ++k) FLoaded.Tokens.emplace_back(generic, list[k].get());
  }
}

void TElXAdESVerifier::LoadUnsignedSignatureProperties() {
  ClearTSPInfos();
  if (!FBinding.QualifyingProperties) return;
  if (FBinding.QualifyingProperties->HasSignedProperties() &&
      FBinding.QualifyingProperties->GetSignedProperties()->HasSignedDataObjectProperties()) {
    TElXMLSignedDataObjectProperties* sdop = FBinding.QualifyingProperties->GetSignedProperties()->GetSignedDataObjectProperties();
    GatherTokens(FLoaded.IndividualDataObjects, &sdop->GetIndividualDataObjectsTimestamps());
    GatherTokens(FLoaded.AllDataObjects, &sdop->GetAllDataObjectsTimestamps());
  }
  if (!FBinding.QualifyingProperties->HasUnsignedProperties() ||
      !FBinding.QualifyingProperties->GetUnsignedProperties()->HasUnsignedSignatureProperties())
    return;
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();

  // The signature time-stamps one by one, so that the chosen one's first token is known.
  TElXMLCustomTimestampList* signatures = usp->GetSignatureTimestamps();
  const bool firstOnly = !IsGenericList(signatures);
  const UString signatureValueURI =
      FBinding.SignatureValueElement ? MakeLocalURI(FBinding.SignatureValueElement->GetAttribute(u"Id")) : UString();
  TElXMLGenericTimestamp* chosen = nullptr;
  for (int32_t i = 0; signatures && i < signatures->Count(); ++i) {
    TElXMLCustomTimestamp* timestamp = signatures->GetTimestamp(i);
    const size_t first = FLoaded.Signature.size();
    AppendInfos(FLoaded.Signature, *timestamp, firstOnly);
    auto* generic = dynamic_cast<TElXMLGenericTimestamp*>(timestamp);
    for (size_t k = first; generic && k < FLoaded.Signature.size(); ++k)
      FLoaded.Tokens.emplace_back(generic, FLoaded.Signature[k].get());
    if (FLoaded.SignatureTimestamp || !generic || first == FLoaded.Signature.size()) continue;
    bool take = false;
    if (FSigning.XAdESVersion >= XAdES_v1_3_2) {
      take = generic->GetIncludes().Count() == 0;
    } else if (FSigning.XAdESVersion == XAdES_v1_2_2 && signatureValueURI.size() > 1) {
      for (int32_t k = 0; k < generic->GetIncludes().Count(); ++k)
        take = take || generic->GetIncludes().GetItem(k)->GetURI() == signatureValueURI;
    } else if (FSigning.XAdESVersion == XAdES_v1_1_1 && signatureValueURI.size() > 1) {
      for (int32_t k = 0; k < generic->GetHashDataInfos().Count(); ++k)
        take = take || generic->GetHashDataInfos().GetItem(k)->GetURI() == signatureValueURI;
    }
    if (take) {
      FLoaded.SignatureTimestamp = FLoaded.Signature[first].get();
      chosen = generic;
    }
  }
  GatherTokens(FLoaded.RefsOnly, usp->GetRefsOnlyTimestamps());
  GatherTokens(FLoaded.RefsOnly, usp->GetRefsOnlyTimestampsV2());
  GatherTokens(FLoaded.SigAndRefs, usp->GetSigAndRefsTimestamps());
  GatherTokens(FLoaded.SigAndRefs, usp->GetSigAndRefsTimestampsV2());

  // The archive time-stamps one by one as well, so that each token keeps its time-stamp.
  for (TElXMLCustomTimestampList* archives : {usp->GetArchiveTimestamps(), usp->GetArchiveTimestampsV141()}) {
    for (int32_t i = 0; archives && i < archives->Count(); ++i) {
      TElXMLCustomTimestamp* timestamp = archives->GetTimestamp(i);
      const size_t first = FLoaded.Archive.size();
      AppendInfos(FLoaded.Archive, *timestamp, !IsGenericList(archives));
      auto* generic = dynamic_cast<TElXMLGenericTimestamp*>(timestamp);
      for (size_t k = first; generic && k < FLoaded.Archive.size(); ++k) {
        FLoaded.UncheckedArchiveTokens.emplace_back(generic, FLoaded.Archive[k].get());
        FLoaded.Tokens.emplace_back(generic, FLoaded.Archive[k].get());
      }
    }
  }
  if (chosen && Matches(*chosen, *FLoaded.SignatureTimestamp)) FLoaded.CertifiedSigningTime = FLoaded.SignatureTimestamp->GetTime();
}

TElDateTime TElXAdESVerifier::GetLastArchivalTime() {
  for (const auto& [timestamp, info] : FLoaded.UncheckedArchiveTokens)
    if (info->GetTime() > FLoaded.LastArchivalTime && Matches(*timestamp, *info)) FLoaded.LastArchivalTime = info->GetTime();
  FLoaded.UncheckedArchiveTokens.clear();
  return FLoaded.LastArchivalTime;
}

void TElXAdESVerifier::ReloadUnsignedSignatureProperties() {
  TElXAdESProcessor::ReloadUnsignedSignatureProperties();
  ClearPKICache();
  ClearTSPInfos();
  LoadUnsignedSignatureProperties();
}

int32_t TElXAdESVerifier::AddLoadedTimestamp(const UString& name, TElXMLCustomTimestampList* list, TSBXAdESForm upTo,
                                             TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  RequireWrittenQualifyingProperties();
  if (!client) return 0;
  RefuseFormAbove(upTo);
  const int32_t result = AddTimestampProperty(name, *list, client, formatter);
  if (result == 0) ReloadUnsignedSignatureProperties();
  return result;
}

int32_t TElXAdESVerifier::AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddLoadedTimestamp(u"SignatureTimeStamp", UnsignedSignatureProperties()->GetSignatureTimestamps(), XAdES_T,
                            client, formatter);
}

int32_t TElXAdESVerifier::AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddLoadedTimestamp(u"RefsOnlyTimeStamp", UnsignedSignatureProperties()->GetRefsOnlyTimestamps(), XAdES_X,
                            client, formatter);
}

int32_t TElXAdESVerifier::AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddLoadedTimestamp(u"SigAndRefsTimeStamp", UnsignedSignatureProperties()->GetSigAndRefsTimestamps(), XAdES_X,
                            client, formatter);
}

int32_t TElXAdESVerifier::AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter) {
  return AddLoadedTimestamp(u"ArchiveTimeStamp", UnsignedSignatureProperties()->GetArchiveTimestamps(), XAdES_E_A,
                            client, formatter);
}

}  // namespace selvaro
