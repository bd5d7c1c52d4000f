#include "app/SignHelper.h"

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/base/SBErrors.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {

namespace {

constexpr char16_t kCountersignedSignatureType[] = u"http://uri.etsi.org/01903#CountersignedSignature";
constexpr char16_t kSignedPropertiesType[] = u"http://uri.etsi.org/01903/v1.3.2#SignedProperties";
constexpr size_t kMaxSuffixCharacters = 255;
constexpr int32_t kAlgorithmRSA = 0;

TElXMLDOMElement* AsElement(TElXMLDOMNode* node) {
  return node && node->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(node) : nullptr;
}

// Writes the counter-signature of target into the document through xadesVerifier, bound to the
// portal's signature, signed with cert's key at the given time, and returns its ds:Signature
// element. Everything made here lives for this call only.
TElXMLDOMElement* SignCounterSignature(const TCounterSignatureTarget& target, TElX509Certificate& cert,
                                       TElDateTime signingTime, TElXAdESVerifier& xadesVerifier) {
  // The reference to the portal's SignatureValue, digested where it stands before anything is
  // inserted.
  TElXMLReferenceList references;
  TElXMLReference* counter = references.GetReference(references.Add());
  counter->SetDigestMethod(xdmSHA256);
  counter->SetURI(MakeLocalURI(target.SignatureValueId));
  counter->SetURINode(target.SignatureValue);
  counter->SetRefType(kCountersignedSignatureType);
  counter->GetTransformChain().AddEnvelopedSignatureTransform();

  TElXMLSigner signer;
  signer.SetSignatureType(xstEnveloped);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  signer.SetCanonicalizationMethod(xcmCanonComment);
  signer.SetSignatureMethodType(xmtSig);
  signer.SetMACMethod(xmmHMAC_SHA1);
  signer.SetReferences(&references);
  signer.SetKeyName(u"");
  signer.SetIncludeKey(true);
  TElXMLKeyInfoX509Data keyData(false);
  if (cert.GetPrivateKeyExists()) {
    keyData.SetCertificate(&cert);
    keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));
    signer.SetKeyData(&keyData);
  }

  TElXAdESSigner xadesSigner;
  signer.SetXAdESProcessor(&xadesSigner);
  xadesSigner.SetXAdESVersion(XAdES_v1_3_2);
  xadesSigner.SetIncluded(XAdESIncluded(xipSignerRole));
  TElMemoryCertStorage signingCertificates;
  signingCertificates.Add(&cert, true);
  xadesSigner.SetSigningCertificates(&signingCertificates);
  xadesSigner.SetSigningTime(signingTime);
  xadesSigner.Generate();
  TElXMLQualifyingProperties& properties = *xadesSigner.GetQualifyingProperties();
  properties.SetTarget(MakeLocalURI(target.SignatureId()));
  properties.GetSignedProperties()->SetID(target.SignedPropertiesId());
  properties.SetXAdESPrefix(u"xades");

  signer.UpdateReferencesDigest();
  signer.Sign();
  // The Ids and the SignedProperties reference are set before the signature value is computed,
  // so it covers them.
  TElXMLSignature& signature = signer.GetSignature();
  signature.SetSignaturePrefix(u"ds");
  signature.SetID(target.SignatureId());
  signature.GetSignedInfo().SetID(target.SignedInfoId());
  TElXMLReference* signedProperties = signature.GetSignedInfo().GetSigPropRef();
  if (!signedProperties) throw ERadadeRadizavoError("The XML signer wrote no SignedProperties reference");
  signedProperties->SetDigestMethod(xdmSHA256);
  signedProperties->SetID(target.SignedPropertiesReferenceId());
  signedProperties->SetRefType(kSignedPropertiesType);
  signedProperties->SetURI(MakeLocalURI(target.SignedPropertiesId()));

  TElXMLDOMElement* written = xadesVerifier.AddCounterSignature(signer);
  if (!written) throw ERadadeRadizavoError("The counter-signature was not written");
  return written;
}

// The XAdES QualifyingProperties that stand in the Objects of the signature.
int CountQualifyingProperties(TElXMLDOMElement& signature, const TElXAdESVerifier& xades) {
  int count = 0;
  for (TElXMLDOMNode* object = signature.GetFirstChild(); object; object = object->GetNextSibling()) {
    if (object->GetNodeType() != ELEMENT_NODE || object->GetLocalName() != u"Object" ||
        object->GetNamespaceURI() != kXMLDSigNamespace)
      continue;
    for (TElXMLDOMNode* n = object->GetFirstChild(); n; n = n->GetNextSibling())
      if (n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == u"QualifyingProperties" &&
          !xades.GetReferenceType(n->GetNamespaceURI()).empty())
        ++count;
  }
  return count;
}

}  // namespace

TElXMLDOMNode* FindElementByNameX(TElXMLDOMNode* node, UStringView localName, UStringView namespaceURI) {
  if (!node) return nullptr;
  if (node->GetLocalName() == localName && node->GetNamespaceURI() == namespaceURI) return node;
  // Depth-first pre-order over elements only: text, comments and the like are neither matched
  // nor descended into.
  for (TElXMLDOMNode* n = node->GetFirstChild(); n;) {
    const bool element = n->GetNodeType() == ELEMENT_NODE;
    if (element && n->GetLocalName() == localName && n->GetNamespaceURI() == namespaceURI) return n;
    n = XMLNextInSubtree(n, node, element);
  }
  return nullptr;
}

UString FindCounterSignatureTarget(TElXMLDOMDocument& document, TCounterSignatureTarget& target) {
  target = TCounterSignatureTarget{};
  TElXMLDOMElement* root = document.GetDocumentElement();
  // The portal writes literal "oa" prefixes; the same namespace under another prefix is not its
  // document.
  TElXMLDOMNode* area = root ? root->FindNode(u"oa:ApplicationArea", true) : nullptr;
  if (!area) return u"The document has no oa:ApplicationArea";
  target.Container = AsElement(area->FindNode(u"oa:Signature", true));
  if (!target.Container) return u"The application area has no oa:Signature";
  target.SignatureValue = AsElement(FindElementByNameX(target.Container, u"SignatureValue", kXMLDSigNamespace));
  target.QualifyingProperties =
      AsElement(FindElementByNameX(target.Container, u"QualifyingProperties", GetXAdESNamespaceURI(XAdES_v1_3_2)));
  if (!target.SignatureValue) return u"The signature has no SignatureValue";
  if (!target.QualifyingProperties) return u"The signature has no XAdES 1.3.2 QualifyingProperties";

  target.SignatureValueId = target.SignatureValue->GetAttribute(u"Id");
  const UString qualifyingTarget = target.QualifyingProperties->GetAttribute(u"Target");
  const size_t underscore = qualifyingTarget.find(u'_');
  target.Suffix = UString(FirstCharacters(
      underscore == UString::npos ? UStringView(qualifyingTarget) : UStringView(qualifyingTarget).substr(underscore + 1),
      kMaxSuffixCharacters));

  if (!IsXMLNCName(target.SignatureValueId))
    return u"The SignatureValue has no Id that a reference can point at";
  if (!IsXMLNCName(target.SignatureId()))
    return u"The QualifyingProperties Target \"" + qualifyingTarget + u"\" gives no usable Id";

  // Every Id of the document: the counter reference must name the SignatureValue alone, and
  // the Ids written now must be new.
  const UString newIds[] = {target.SignatureId(), target.SignedInfoId(), target.SignedPropertiesId(),
                            target.SignedPropertiesReferenceId()};
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    TElXMLDOMElement* element = AsElement(n);
    if (!element || !element->HasAttribute(u"Id")) continue;
    const UString id = element->GetAttribute(u"Id");
    if (id == target.SignatureValueId && element != target.SignatureValue)
      return u"Another element carries the SignatureValue's Id \"" + id + u"\"";
    for (const UString& newId : newIds)
      if (id == newId) return u"The document already carries the Id \"" + id + u"\"";
  }
  return UString();
}

UString WriteCounterSignature(const TCounterSignatureTarget& target, TElX509Certificate& cert, TElDateTime signingTime,
                              TElXMLDOMElement*& written) {
  // The portal's signature: its model read without checking anything, its qualifying properties
  // bound to the XAdES verifier that inserts the counter-signature.
  TElXAdESVerifier xadesVerifier;
  TElXMLVerifier verifier;
  verifier.SetXAdESProcessor(&xadesVerifier);
  verifier.Load(target.Container);
  written = nullptr;
  // The counter reference names the SignatureValue found first, and the counter-signature goes
  // into the QualifyingProperties found first: both must be the loaded signature's own, or
  // another element than the portal's signature would be counter-signed.
  if (verifier.GetSignature().GetSignatureValue().GetXMLElement() != target.SignatureValue)
    return u"The first SignatureValue below oa:Signature is not that of the signature there";
  if (!xadesVerifier.GetQualifyingProperties() ||
      xadesVerifier.GetQualifyingProperties()->GetXMLElement() != target.QualifyingProperties)
    return u"The first QualifyingProperties below oa:Signature are not those of the signature there";
  // The loader reads the first QualifyingProperties of the signature's Objects only: a second
  // one could hold a time-stamp that forbids the counter-signature.
  if (CountQualifyingProperties(*verifier.GetSignature().GetXMLElement(), xadesVerifier) != 1)
    return u"The signature carries more than one QualifyingProperties";
  written = SignCounterSignature(target, cert, signingTime, xadesVerifier);
  return UString();
}

void LoadServiceDocument(TElXMLDOMDocument& document, const std::string& fileName) {
  document.SetRefuseDocType(true);
  document.LoadFromFile(fileName);
}

bool SignatureValueVerifies(TElXMLDOMElement& signature, const TElX509Certificate& cert) {
  TElXMLDOMElement* signedInfo = FindChildElementNS(&signature, u"SignedInfo", kXMLDSigNamespace);
  TElXMLDOMElement* value = FindChildElementNS(&signature, u"SignatureValue", kXMLDSigNamespace);
  if (!signedInfo || !value) return false;
  const std::string canonical = ToUTF8(signedInfo->GetOuterXMLCanonical(xcmCanonComment));
  const std::string text = ToUTF8(value->GetTextContent());
  ByteArray signatureBytes;
  if (Base64DecodeToArray(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), signatureBytes,
                          true) != BASE64_DECODE_OK)
    return false;
  // The certificate read again from its own bytes: the check runs on the public key it holds,
  // in this process, whatever key material was bound to it and whatever token or store signed.
  TElX509Certificate publicOnly;
  publicOnly.LoadFromBuffer(cert.GetCertificateBinary());
  TElPublicKeyMaterial* material = publicOnly.GetKeyMaterial();
  if (!material) return false;
  TElRSAPublicKeyCrypto crypto(kAlgorithmRSA, nullptr, nullptr);
  crypto.SetKeyMaterial(material);
  crypto.SetHashAlgorithm(SB_ALGORITHM_DGST_SHA256);
  return crypto.VerifyDetached(canonical.data(), static_cast<int32_t>(canonical.size()), signatureBytes.data(),
                               static_cast<int32_t>(signatureBytes.size())) ==
         TSBPublicKeyVerificationResult::pkvrSuccess;
}

int TCounterSignatureBuilder::Refuse(UString reason) {
  FRefusal = std::move(reason);
  return -1;
}

int TCounterSignatureBuilder::AppendCounterSignature(const std::string& sourceFile, const std::string& targetFile,
                                                     TElX509Certificate& cert) {
  FRefusal.clear();
  TElXMLDOMDocument document;
  LoadServiceDocument(document, sourceFile);
  TCounterSignatureTarget target;
  if (UString reason = FindCounterSignatureTarget(document, target); !reason.empty()) return Refuse(std::move(reason));
  TElXMLDOMElement* signature = nullptr;
  if (UString reason = WriteCounterSignature(target, cert, FSigningTime.value_or(UTCNow()), signature); !reason.empty())
    return Refuse(std::move(reason));
  // A signature that does not verify is never handed on: a token that pairs the certificate
  // with another key signs without complaint.
  if (!SignatureValueVerifies(*signature, cert))
    return Refuse(u"The new signature does not verify with the certificate's public key: the key that made it is "
                  u"not the certificate's");
  try {
    document.SetWriteBOM(true);
    ByteArray bytes;
    document.SaveToBuffer(bytes);
    // A signed document is the company's: a new one is readable by its owner only.
    ReplaceFile(targetFile, bytes, 0600);
  } catch (const std::exception& e) {
    return Refuse(u"The signed document could not be saved: " + FromUTF8(e.what()));
  }
  return 1;
}

}  // namespace selvaro
