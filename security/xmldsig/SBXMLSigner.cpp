#include "security/xmldsig/SBXMLSigner.h"

#include <string>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRandom.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

constexpr int32_t kErrInternal = 724993;          // 0xB1001
constexpr int32_t kErrNoNode = 725006;            // 0xB100E
constexpr int32_t kErrNoCanonMethod = 725058;     // 0xB1042
constexpr int32_t kErrNoKeyData = 725770;         // 0xB130A
constexpr int32_t kErrHMACKeyExpected = 725771;   // 0xB130B
constexpr int32_t kErrDSAKeyExpected = 725772;    // 0xB130C
constexpr int32_t kErrRSAKeyExpected = 725773;    // 0xB130D
constexpr int32_t kErrECDSAKeyExpected = 725774;  // 0xB130E
constexpr int32_t kErrGOST94Expected = 725775;    // 0xB130F
constexpr int32_t kErrGOST01Expected = 725776;    // 0xB1310
constexpr int32_t kErrHMACMethod = 725778;        // 0xB1312
constexpr int32_t kErrSignatureMethod = 725779;   // 0xB1313
constexpr int32_t kErrUnsupportedAlgorithm = 725780;  // 0xB1314
constexpr int32_t kErrTimestamp = 725784;         // 0xB1318

bool IsPSS(TElXMLSignatureMethod m) { return m >= xsmRSA_PSS && m <= xsmRSA_PSS_Whirlpool_MGF1; }

int32_t SaltSizeOf(TElXMLDigestMethod d) {
  switch (d) {
    case xdmMD5: return 16;
    case xdmSHA1: case xdmRIPEMD160: return 20;
    case xdmSHA224: return 28;
    case xdmSHA256: return 32;
    case xdmSHA384: return 48;
    default: return 64;
  }
}

UString RandomDigits() {
  std::string d = std::to_string(SBRndGenerate(uint32_t(0x7FFFFFFF)));
  return UString(d.begin(), d.end());
}

bool IsInside(const TElXMLDOMNode* n, const TElXMLDOMNode* root) {
  for (; n; n = n->GetParentNode())
    if (n == root) return true;
  return false;
}

// The element with that Id inside root, or none; an Id that more than one element of the
// document carries is refused (725013), as a verifier would refuse it.
TElXMLDOMElement* FindElementInside(TElXMLDOMElement* root, UStringView id) {
  TElXMLDOMDocument* document = root->GetOwnerDocument();
  TElXMLDOMElement* found = FindElementById(document ? document->GetDocumentElement() : root, id);
  return found && IsInside(found, root) ? found : nullptr;
}

bool HasEnvelopedTransform(TElXMLReference& ref) {
  TElXMLTransformChain& chain = ref.GetTransformChain();
  for (int32_t i = 0; i < chain.GetCount(); ++i)
    if (dynamic_cast<TElXMLEnvelopedSignatureTransform*>(chain.GetTransform(i))) return true;
  return false;
}

// Tells the reference's enveloped transforms which signature is theirs.
void BindEnvelopedTransforms(TElXMLReference& ref, TElXMLDOMElement* signature) {
  TElXMLTransformChain& chain = ref.GetTransformChain();
  for (int32_t i = 0; i < chain.GetCount(); ++i)
    if (auto* t = dynamic_cast<TElXMLEnvelopedSignatureTransform*>(chain.GetTransform(i)))
      if (!t->GetSignatureElement()) t->SetSignatureElement(signature);
}

// Writes the reference anew in place of its element in SignedInfo.
void RewriteReference(TElXMLReference& ref, TElXMLDOMElement* signedInfo, TElXMLDOMDocument* document) {
  TElXMLDOMElement* old = ref.GetXMLElement();
  TElXMLDOMElement* fresh = ref.SaveToXML(document);
  if (old && old->GetParentNode() == signedInfo) signedInfo->ReplaceChild(fresh, old);
  else document->FreeNode(fresh);
}

}  // namespace

// ---- processor -------------------------------------------------------------------------------

TElXMLSigProcessor::TElXMLSigProcessor() = default;
TElXMLSigProcessor::~TElXMLSigProcessor() = default;

void TElXMLSigProcessor::SetSignatureMethodParameters(TElXMLAlgorithmParameters* v) {
  if (v == FSignatureMethodParameters) return;
  FOwnedSignatureMethodParameters.reset();
  FSignatureMethodParameters = v;
}

TElXMLReferenceList& TElXMLSigProcessor::GetReferences() {
  if (!FReferences) {
    FOwnedReferences = std::make_unique<TElXMLReferenceList>();
    FReferences = FOwnedReferences.get();
  }
  return *FReferences;
}

TElXMLSignature& TElXMLSigProcessor::GetSignature() {
  if (!FSignature) {
    FSignature = std::make_unique<TElXMLSignature>();
    FSignature->SetCryptoProviderManager(FCryptoProviderManager);
  }
  return *FSignature;
}

void TElXMLSigProcessor::ClearModel() {
  FSignature.reset();
  FSignedInfo.clear();
}

void TElXMLSigProcessor::UpdateKeyMaterial(bool forSigning) {
  FKeyMaterial = nullptr;
  FSignerCertificate = nullptr;
  FSignerKeyData = nullptr;
  TElXMLKeyInfoData* source = FKeyData;
  if (!source) {
    if (forSigning || !FSignature || !FSignature->HasKeyInfo()) return;
    TElXMLKeyInfo& ki = FSignature->GetKeyInfo();
    for (int32_t i = 0; i < ki.GetCount() && !source; ++i) {
      auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(ki.GetItems(i));
      if (x509 && (x509->GetCertificate() || x509->GetCertStorage())) source = x509;
    }
    for (int32_t i = 0; i < ki.GetCount() && !source; ++i)
      if (auto* rsa = dynamic_cast<TElXMLKeyInfoRSAData*>(ki.GetItems(i)))
        if (rsa->GetRSAKeyMaterial().PublicKey()) source = rsa;
    if (!source) return;
  }
  FSignerKeyData = source;
  if (auto* rsa = dynamic_cast<TElXMLKeyInfoRSAData*>(source)) FKeyMaterial = &rsa->GetRSAKeyMaterial();
  if (auto* x509 = dynamic_cast<TElXMLKeyInfoX509Data*>(source)) {
    TElX509Certificate* cert = x509->GetCertificate();
    TElCustomCertStorage* storage = x509->GetCertStorage();
    if (!cert && storage && storage->GetCount() > 0) {
      int32_t chain = storage->GetChainCount() > 0 ? storage->GetChain(0) : -1;
      cert = storage->GetCertificates(chain >= 0 ? chain : 0);
      if (forSigning && !cert->GetPrivateKeyExists()) {
        cert = nullptr;
        for (int32_t i = 0; i < storage->GetCount() && !cert; ++i)
          if (storage->GetCertificates(i)->GetPrivateKeyExists()) cert = storage->GetCertificates(i);
      }
    }
    if (cert && (!forSigning || cert->GetPrivateKeyExists())) {
      int32_t alg = cert->GetPublicKeyAlgorithm();
      if (alg == 0 || alg == 11 || alg == 12 || alg == 4 || alg == 21 || (alg >= 23 && alg <= 26)) {
        FKeyMaterial = cert->GetKeyMaterial();
        FSignerCertificate = cert;
      }
    }
  }
  auto* rsaKey = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  if (rsaKey && FSignatureMethodType == xmtSig && IsPSS(FSignatureMethod)) {
    // Method 19 takes its settings from parameters no class here reads: the defaults.
    TElXMLDigestMethod d = FSignatureMethod == xsmRSA_PSS ? xdmSHA256 : GetDigestMethodFromSignatureMethod(FSignatureMethod);
    rsaKey->SetMGFAlgorithm(513);
    rsaKey->SetHashAlgorithm(DigestMethodToHashAlgorithm(d));
    rsaKey->SetSaltSize(SaltSizeOf(d));
    rsaKey->SetTrailerField(1);
  }
}

// ---- signer ----------------------------------------------------------------------------------

TElXMLSigner::TElXMLSigner() {
  FOwnedReferences = std::make_unique<TElXMLReferenceList>();
  FReferences = FOwnedReferences.get();
}

TElXMLSigner::~TElXMLSigner() = default;

void TElXMLSigner::SetCanonicalizationMethod(TElXMLCanonicalizationMethod value) {
  if (value == xcmNone) throw EElXMLSecurityError(kErrNoCanonMethod, "No canonicalization method used.");
  FCanonicalizationMethod = value;
  if (value != xcmExclCanon && value != xcmExclCanonComment) FInclNSPrefixList.clear();
}

void TElXMLSigner::SetInclusiveNamespacesPrefixList(UStringView value) {
  if (FCanonicalizationMethod != xcmExclCanon && FCanonicalizationMethod != xcmExclCanonComment)
    throw EElXMLError(kErrNoPrefixList, "Canonicalization method doesn't support InclusiveNamespaces PrefixList.");
  FInclNSPrefixList = UString(value);
}

void TElXMLSigner::SetReferences(TElXMLReferenceList* list) {
  if (!list || list == FReferences) return;
  FOwnedReferences.reset();
  FReferences = list;
}

void TElXMLSigner::Clear() { ClearModel(); }

void TElXMLSigner::UpdateReferencesDigest() {
  static const UString kSkipped[] = {u"http://www.w3.org/2000/09/xmldsig#Object",
                                     u"http://www.w3.org/2000/09/xmldsig#Manifest",
                                     u"http://www.w3.org/2000/09/xmldsig#SignatureProperties",
                                     u"http://www.w3.org/2000/02/xmldsig#SignatureProperty"};
  for (int32_t i = 0; i < FReferences->GetCount(); ++i) {
    TElXMLReference* ref = FReferences->GetReference(i);
    bool skippedType = false;
    for (const UString& t : kSkipped) skippedType |= ref->GetRefType() == t;
    if (ref->IsURIResolved() || !skippedType) ref->UpdateDigestValue(FCryptoProviderManager, nullptr);
  }
}

void TElXMLSigner::KeyCheck() {
  if (FSignatureMethodType == xmtMAC) throw EElXMLSecurityError(kErrHMACKeyExpected, "HMAC key data expected.");
  switch (SignatureMethodFamily(FSignatureMethod)) {
    case xsfDSA: throw EElXMLSecurityError(kErrDSAKeyExpected, "DSA key data expected.");
    case xsfECDSA: throw EElXMLSecurityError(kErrECDSAKeyExpected, "ECDSA key data expected");
    case xsfGOST:
      if (FSignatureMethod == xsmGOST1994)
        throw EElXMLSecurityError(kErrGOST94Expected, "GOST R 34.10-94 key data expected.");
      throw EElXMLSecurityError(kErrGOST01Expected, "GOST R 34.10-2001 key data expected.");
    default: break;
  }
  if (!dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial))
    throw EElXMLSecurityError(kErrRSAKeyExpected, "RSA key data expected.");
  if (FSignerCertificate && FSignerCertificate->GetPublicKeyAlgorithm() == 11 && !IsPSS(FSignatureMethod))
    throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported for this type of the certificate.");
}

void TElXMLSigner::Sign() {
  Clear();
  if (!FKeyData) throw EElXMLSecurityError(kErrNoKeyData, "No key data available.");
  TElXMLSignature& sig = GetSignature();
  TElXMLSignedInfo& si = sig.GetSignedInfo();
  si.SetCanonicalizationMethod(CanonicalizationMethodToURI(FCanonicalizationMethod));
  si.SetInclusiveNamespacesPrefixList(FInclNSPrefixList);
  sig.SetSignatureCompliance(FSignatureCompliance);
  if (FSignatureCompliance == xscEBICS) sig.SetSignaturePrefix(u"");
  if (FSignatureMethodType == xmtMAC) {
    UString uri = MACMethodToURI(FMACMethod);
    if (uri.empty()) throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
    si.GetSignatureMethod().SetAlgorithm(uri);
    si.GetSignatureMethod().SetHMACOutputLength(MACMethodOutputLength(FMACMethod));
  } else {
    UString uri = SignatureMethodToURI(FSignatureMethod);
    if (uri.empty()) throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported.");
    si.GetSignatureMethod().SetAlgorithm(uri);
  }
  if (FSignatureMethodParameters) si.GetSignatureMethod().SetParameters(FSignatureMethodParameters->Clone());
  si.SetReferences(FReferences);
  if (FXAdESProcessor) {
    sig.SetQualifyingPropertiesFactory(FXAdESProcessor);
    sig.SetQualifyingProperties(FXAdESProcessor->GetQualifyingProperties());
    sig.SetQualifyingPropertiesReferences(FXAdESProcessor->GetQualifyingPropertiesReferences());
    sig.SetSignaturePropertiesReference();
    if (TElXMLReference* spr = si.GetSigPropRef())
      spr->SetDigestMethod(FXAdESProcessor->GetSignedPropertiesReferenceDigestMethod());
  }
  if (FSignatureMethodType == xmtSig) UpdateKeyMaterial(true);
  KeyCheck();
  if (FIncludeKey && FKeyData) sig.GetKeyInfo().SetKeyData(FKeyData);
  sig.GetKeyInfo().SetKeyName(FKeyName);
  if (TElXMLQualifyingPropertiesIntf* qp = sig.GetQualifyingProperties()) {
    TElXMLQualifyingPropertiesVersion v = qp->GetQualifyingPropertiesVersion();
    if (v == xqpV111 || v == xqpV122) {
      if (si.GetID().empty()) si.SetID(u"SignedInfo-" + RandomDigits());
      for (int32_t i = 0; i < FReferences->GetCount(); ++i)
        if (FReferences->GetReference(i)->GetID().empty()) FReferences->GetReference(i)->SetID(u"Ref-" + RandomDigits());
      if (si.GetSigPropRef() && si.GetSigPropRef()->GetID().empty() && !qp->IsSignedPropertiesEmpty())
        si.GetSigPropRef()->SetID(u"Ref-" + RandomDigits());
    }
    if (FXAdESProcessor->HasTimestampClient() && sig.GetSignatureValue().GetID().empty())
      sig.GetSignatureValue().SetID(u"SignatureValue-" + RandomDigits());
  }
}

void TElXMLSigner::InternalSaveSignature(TElXMLDOMNode*& node, TElXMLCustomFormatter* formatter) {
  if (!node) {
    if (FSignatureType != xstDetached) throw EElXMLSecurityError(kErrNoNode, "No XML element available.");
    // A detached signature of its own: a new document, which the signer keeps for the caller.
    FOwnedDocument = std::make_unique<TElXMLDOMDocument>();
    node = FOwnedDocument.get();
  }
  TElXMLDOMDocument* document =
      node->GetNodeType() == DOCUMENT_NODE ? static_cast<TElXMLDOMDocument*>(node) : node->GetOwnerDocument();
  TElXMLSignature& sig = GetSignature();
  TElXMLDOMElement* sigElement = nullptr;
  if (FSignatureType == xstEnveloping) {
    if (node->GetNodeType() == DOCUMENT_NODE) throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
    auto object = std::make_unique<TElXMLObject>();
    object->SetID(FEnvelopingObjectID);
    object->GetDataList().push_back(std::make_unique<TElXMLObjectData>(node->CloneNode(true), nullptr));
    TElXMLObjectList& objects = sig.GetObjects();
    int32_t at = objects.Add(std::move(object));
    try {
      sigElement = sig.SaveToXML(document, formatter);
    } catch (...) {
      objects.Delete(at);
      throw;
    }
    objects.Delete(at);
    if (TElXMLDOMNode* parent = node->GetParentNode()) parent->ReplaceChild(sigElement, node);
    node = sigElement;
  } else if (node == FOwnedDocument.get()) {
    sigElement = sig.SaveToXML(document, formatter);
    document->AppendChild(sigElement);
    node = sigElement;
  } else {
    sigElement = sig.SaveToXML(document, formatter);
    TElXMLDOMNode* last = node->GetLastChild();
    try {
      if (last && last->GetNodeType() == TEXT_NODE && StringTrim(last->GetNodeValue()).empty())
        node->InsertBefore(sigElement, last);
      else node->AppendChild(sigElement);
    } catch (...) {
      document->FreeNode(sigElement);
      throw;
    }
  }
  TElXMLDOMElement* signedInfo = FindChildElementSig(sigElement, u"SignedInfo");
  if (!signedInfo) throw EElXMLSecurityError(kErrInternal, "Internal error");

  for (int32_t i = 0; i < FReferences->GetCount(); ++i) {
    TElXMLReference& ref = *FReferences->GetReference(i);
    BindEnvelopedTransforms(ref, sigElement);
    UString id;
    TElXMLDOMElement* inside = nullptr;
    if (ExtractIdFromLocalURI(ref.GetURI(), id) && !id.empty()) inside = FindElementInside(sigElement, id);
    // A reference over content that now holds this signature is digested again, with the
    // signature left out, so that other signatures in that content count as content.
    bool envelops = ref.GetURINode() && IsInside(sigElement, ref.GetURINode()) && HasEnvelopedTransform(ref);
    if (inside) ref.SetURINode(inside);
    // One that was never digested is digested now (or refused for want of content): no signature
    // goes out with an empty DigestValue.
    else if (!envelops && !ref.GetDigestValue().empty()) continue;
    ref.UpdateDigestValue(FCryptoProviderManager, nullptr);
    RewriteReference(ref, signedInfo, document);
  }

  TElXMLQualifyingPropertiesIntf* qp = sig.GetQualifyingProperties();
  if (FXAdESProcessor && qp && qp->GetSignedPropertiesElement()) {
    int32_t r = FXAdESProcessor->TimestampDataObjects(*FReferences, formatter);
    if (r != 0) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {r}));
  }
  // The SignedProperties reference is digested from the element now in the document (or, for
  // properties of another QualifyingProperties, from the element it was given).
  TElXMLReference* spr = sig.GetSignedInfo().GetSigPropRef();
  if (spr) {
    ByteArray before = spr->GetDigestValue();
    if (qp && qp->GetSignedPropertiesElement()) spr->SetURINode(qp->GetSignedPropertiesElement());
    if (!spr->IsURIResolved() && !before.empty()) return;
    spr->UpdateDigestValue(FCryptoProviderManager, nullptr);
    TElXMLDOMElement* dv = sig.GetSignedInfo().GetSigPropRefDigestElement();
    if (dv && spr->GetDigestValue() != before) {
      dv->ClearChilds();
      dv->AppendChild(document->CreateTextNode(ConvertToBase64String(spr->GetDigestValue())));
    }
  }
}

ByteArray TElXMLSigner::SignRSA(const ByteArray& data) {
  TElXMLDigestMethod digest = GetDigestMethodFromSignatureMethod(FSignatureMethod);
  int32_t alg;
  switch (FSignatureMethod) {
    case xsmRSA_MD5: case xsmRSA_SHA1: case xsmRSA_SHA256: case xsmRSA_SHA384: case xsmRSA_SHA512:
    case xsmRSA_RIPEMD160: case xsmRSA_SHA224: case xsmRSA_Whirlpool:
      alg = 0;
      break;
    default:
      if (!IsPSS(FSignatureMethod))
        throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported for this type of the certificate.");
      alg = 11;
      if (FSignatureMethod == xsmRSA_PSS)
        digest = HashAlgorithmToDigestMethod(static_cast<TElRSAKeyMaterial*>(FKeyMaterial)->GetHashAlgorithm());
  }
  ByteArray hash = CalculateDigest(data.data(), static_cast<int32_t>(data.size()), digest, FCryptoProviderManager, nullptr);
  TElRSAPublicKeyCrypto crypto(alg, FCryptoProviderManager, nullptr);
  crypto.SetKeyMaterial(FKeyMaterial);
  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBinary);
  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBinary);
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(DigestMethodToHashAlgorithm(digest));
  crypto.SetUseAlgorithmPrefix(true);
  crypto.SetCryptoType(alg == 11 ? TSBRSAPublicKeyCryptoType::rsapktPSS : TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  int32_t size = 0;
  crypto.SignDetached(hash.data(), static_cast<int32_t>(hash.size()), nullptr, size);
  ByteArray out(static_cast<size_t>(size));
  crypto.SignDetached(hash.data(), static_cast<int32_t>(hash.size()), out.data(), size);
  out.resize(static_cast<size_t>(size));
  return out;
}

void TElXMLSigner::ReplaceSignatureValue() {
  TElXMLSignatureValue& sv = GetSignature().GetSignatureValue();
  TElXMLDOMElement* old = sv.GetXMLElement();
  if (!old || !old->GetParentNode()) throw EElXMLSecurityError(kErrInternal, "Internal error");
  TElXMLDOMDocument* document = old->GetOwnerDocument();
  old->GetParentNode()->ReplaceChild(sv.SaveToXML(document), old);
}

void TElXMLSigner::InternalTimestamp(TElXMLCustomFormatter* formatter) {
  TElXMLSignature& sig = GetSignature();
  if (!sig.GetXMLElement()) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {0}));
  TElXMLQualifyingPropertiesIntf* qp = sig.GetQualifyingProperties();
  if (!FXAdESProcessor || !qp || !qp->GetSignedPropertiesElement()) return;
  int32_t index = -1;
  if (TElXMLReference* spr = sig.GetSignedInfo().GetSigPropRef()) index = FReferences->Add(spr->Clone());
  int32_t r;
  try {
    r = FXAdESProcessor->AddUnsignedObjects(sig.GetSignedInfo().GetXMLElement(), sig.GetSignatureValue().GetXMLElement(),
                                            formatter, sig.GetObjects(), *FReferences, sig.GetKeyInfo());
  } catch (...) {
    if (index >= 0) FReferences->Delete(index);
    throw;
  }
  if (index >= 0) FReferences->Delete(index);
  if (r != 0) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {r}));
}

void TElXMLSigner::Save(TElXMLDOMNode*& node) {
  if (!FSignature) GenerateSignature();
  InternalSaveSignature(node, nullptr);
  TElXMLDOMElement* signedInfo = GetSignature().GetSignedInfo().GetXMLElement();
  // Canonicalized where it stands: what the ancestors contribute is part of the signed text.
  FSignedInfo = WideStrToUTF8(XMLCanonicalize(*signedInfo, FCanonicalizationMethod, FInclNSPrefixList));
  ByteArray value;
  if (FSignatureMethodType == xmtMAC) throw EElXMLSecurityError(kErrHMACKeyExpected, "HMAC key data expected.");
  switch (SignatureMethodFamily(FSignatureMethod)) {
    case xsfRSA:
    case xsfRSAPSS:
      if (!dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial))
        throw EElXMLSecurityError(kErrRSAKeyExpected, "RSA key data expected.");
      value = SignRSA(FSignedInfo);
      break;
    default: KeyCheck();  // no signing routine for the other families: their key-kind error
  }
  GetSignature().GetSignatureValue().SetValue(value);
  ReplaceSignatureValue();
  InternalTimestamp(nullptr);
}

// ---- verifier --------------------------------------------------------------------------------

TElXMLVerifier::TElXMLVerifier() = default;
TElXMLVerifier::~TElXMLVerifier() = default;

void TElXMLVerifier::Clear() {
  FOwnedReferences.reset();
  FReferences = nullptr;
  ClearModel();
  FOwnedSignatureMethodParameters.reset();
  FSignatureMethodParameters = nullptr;
  FKeyName.clear();
  FSignatureType = 0;
  FKeyDataNeeded = false;
}

void TElXMLVerifier::Load(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLSecurityError(kErrNoElement, "No XML element available.");
  TElXMLDOMElement* sigElement = element;
  bool isSignature = element->LocalNameRef() == u"Signature" &&
                     (element->NamespaceURIRef() == kXMLDSigNamespace || element->PrefixRef() == u"ds");
  if (!isSignature) {
    sigElement = FindElementByName(element, u"Signature", kXMLDSigNamespace);
    if (!sigElement && !(element->LocalNameRef() == u"AuthSignature" && element->NamespaceURIRef() == kEBICSH003Namespace))
      sigElement = FindElementByName(element, u"AuthSignature", kEBICSH003Namespace);
    else if (!sigElement)
      sigElement = element;
    if (!sigElement) throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
  }
  TElXMLSignature& sig = GetSignature();
  sig.SetQualifyingPropertiesFactory(FXAdESProcessor);
  sig.LoadFromXML(sigElement);
  TElXMLSignedInfo& si = sig.GetSignedInfo();
  FCanonicalizationMethod = URIToCanonicalizationMethod(si.GetCanonicalizationMethod());
  FInclNSPrefixList = si.GetInclusiveNamespacesPrefixList();
  FSignatureCompliance = sig.GetSignatureCompliance();
  if (TElXMLDOMElement* siElement = FindChildElementSig(sigElement, u"SignedInfo"))
    FSignedInfo = WideStrToUTF8(XMLCanonicalize(*siElement, FCanonicalizationMethod == xcmNone ? xcmCanon : FCanonicalizationMethod,
                                                FInclNSPrefixList));
  const UString& algorithm = si.GetSignatureMethod().GetAlgorithm();
  try {
    FMACMethod = URIToMACMethod(algorithm);
    FSignatureMethodType = xmtMAC;
  } catch (const EElXMLSecurityError&) {
    try {
      FSignatureMethod = URIToSignatureMethod(algorithm);
      FSignatureMethodType = xmtSig;
    } catch (const EElXMLSecurityError&) {
      throw EElXMLSecurityError(kErrUnsupportedAlgorithm, "Unsupported signature algorithm.");
    }
  }
  if (TElXMLAlgorithmParameters* p = si.GetSignatureMethod().GetParameters()) {
    FOwnedSignatureMethodParameters = p->Clone();
    FSignatureMethodParameters = FOwnedSignatureMethodParameters.get();
  }
  FKeyName = sig.GetKeyInfo().GetKeyName();
  FReferences = &si.GetReferences();
  if (FXAdESProcessor) FXAdESProcessor->Load(*this);

  static const UString kNoPlacement[] = {
      u"http://www.w3.org/2000/09/xmldsig#Manifest", u"http://www.w3.org/2000/09/xmldsig#SignatureProperties",
      u"http://www.w3.org/2000/02/xmldsig#SignatureProperty", u"http://uri.etsi.org/01903/v1.1.1#SignedProperties",
      u"http://uri.etsi.org/01903/v1.2.2#SignedProperties", u"http://uri.etsi.org/01903#SignedProperties"};
  TElXMLDOMDocument* document = sigElement->GetOwnerDocument();
  for (int32_t i = 0; i < FReferences->GetCount(); ++i) {
    TElXMLReference& ref = *FReferences->GetReference(i);
    UString id;
    if (ref.GetHasURI() && ref.GetURI().empty()) {
      ref.SetURINode(document->GetDocumentElement());
      FSignatureType |= XstBit(xstEnveloped);
    } else if (ExtractIdFromLocalURI(ref.GetURI(), id) && !id.empty()) {
      // Looked up in the whole document, so that a copy inside the signature cannot stand in
      // for the element the application reads (signature wrapping).
      TElXMLDOMElement* target = FindElementById(document->GetDocumentElement(), id);
      TElXMLDOMElement* inside = target && IsInside(target, sigElement) ? target : nullptr;
      ref.SetURINode(inside);
      bool noPlacement = false;
      for (const UString& t : kNoPlacement) noPlacement |= ref.GetRefType() == t;
      if (noPlacement) continue;
      if (inside) {
        FSignatureType |= XstBit(xstEnveloping);
      } else {
        FSignatureType |= XstBit(xstEnveloped);
        ref.SetURINode(target);
      }
    }
  }
  if (FSignatureType == 0 && sigElement->GetParentNode() && sigElement->GetParentNode()->GetNodeType() == DOCUMENT_NODE)
    FSignatureType = XstBit(xstDetached);
}

}  // namespace selvaro
