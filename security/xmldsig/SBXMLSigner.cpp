/*
 * Turns the signer's settings into a signature model, writes that model into a DOM tree and
 * computes its digests and signature value. Sign fills the model without touching a document; Save
 * places it, canonicalizes SignedInfo where it stands, signs those bytes and swaps in the finished
 * SignatureValue. The steps depend on their order: reference digests come first, then the digest
 * of the SignedProperties, then the signature value, then the unsigned properties that build on
 * it. The steps share the model behind GetSignature and the list behind FReferences, and failures
 * leave as exceptions.
 */
#include "security/xmldsig/SBXMLSigner.h"

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// The element with that Id inside root, or none; an Id that more than one element of the
// document carries is refused (725013), as a verifier would refuse it.
TElXMLDOMElement* FindElementInside(TElXMLDOMElement* root, UStringView id) {
  // The search starts at the document element rather than at root, so that a duplicate Id
  // elsewhere in the document is noticed too. A single match outside root then counts as not
  // found.
  TElXMLDOMDocument* document = root->GetOwnerDocument();
  TElXMLDOMElement* found = FindElementById(document ? document->GetDocumentElement() : root, id);
  return found && IsInside(found, root) ? found : nullptr;
}

// The transform is recognised by its class, wherever it stands in the chain.
bool HasEnvelopedTransform(TElXMLReference& ref) {
  TElXMLTransformChain& chain = ref.GetTransformChain();
  for (int32_t i = 0; i < chain.GetCount(); ++i)
    if (dynamic_cast<TElXMLEnvelopedSignatureTransform*>(chain.GetTransform(i))) return true;
  return false;
}

// Tells the reference's enveloped transforms which signature is theirs.
void BindEnvelopedTransforms(TElXMLReference& ref, TElXMLDOMElement* signature) {
  // A transform that already names a signature keeps it, so content with several signatures does
  // not have its bindings overwritten here.
  TElXMLTransformChain& chain = ref.GetTransformChain();
  for (int32_t i = 0; i < chain.GetCount(); ++i)
    if (auto* t = dynamic_cast<TElXMLEnvelopedSignatureTransform*>(chain.GetTransform(i)))
      if (!t->GetSignatureElement()) t->SetSignatureElement(signature);
}

// Writes a digest into its written DigestValue element, through the formatter when there is one.
void WriteDigest(TElXMLDOMElement* digestValue, const ByteArray& digest, TElXMLFormatter* formatter) {
  UString text = ConvertToBase64String(digest);
  if (formatter) {
    formatter->SetText(digestValue, text, ttBase64);
    return;
  }
  // Old content goes first, so that a second digest replaces the first instead of being appended
  // to it. An empty digest leaves the element without a text node.
  digestValue->ClearChilds();
  if (!text.empty()) digestValue->AppendChild(digestValue->GetOwnerDocument()->CreateTextNode(text));
}

// Writes a reference's new digest into the element it was written to in signedInfo.
void RewriteDigest(TElXMLReference& ref, TElXMLDOMElement* signedInfo, TElXMLFormatter* formatter) {
  TElXMLDOMElement* written = ref.GetXMLElement();
  // The parent check makes sure the element belongs to the SignedInfo just written. A reference
  // with no element, or with one from elsewhere, keeps its new digest in the model and no DOM node
  // changes.
  if (!written || written->GetParentNode() != signedInfo) return;
  if (TElXMLDOMElement* dv = FindChildElementSig(written, u"DigestValue")) WriteDigest(dv, ref.GetDigestValue(), formatter);
}

}  // namespace

// FOwnedReferences holds ownership and FReferences is the pointer the other methods work through.
// They match until SetReferences puts a caller's list in place.
TElXMLSigner::TElXMLSigner() {
  FOwnedReferences = std::make_unique<TElXMLReferenceList>();
  FReferences = FOwnedReferences.get();
}

TElXMLSigner::~TElXMLSigner() = default;

void TElXMLSigner::SetCanonicalizationMethod(TElXMLCanonicalizationMethod value) {
  if (value == xcmNone) throw EElXMLSecurityError(kErrNoCanonMethod, "No canonicalization method used.");
  FCanonicalizationMethod = value;
  // A prefix list has meaning for the exclusive methods alone, so switching to another method
  // drops it. Set the method first and the prefix list after it.
  if (!IsExclusiveMethod(value)) FInclNSPrefixList.clear();
}

void TElXMLSigner::SetInclusiveNamespacesPrefixList(UStringView value) {
  if (!IsExclusiveMethod(FCanonicalizationMethod))
    throw EElXMLError(kErrNoPrefixList, "Canonicalization method doesn't support InclusiveNamespaces PrefixList.");
  FInclNSPrefixList = UString(value);
}

void TElXMLSigner::SetReferences(TElXMLReferenceList* list) {
  // The test for the same list matters: handing the signer its own list would otherwise free it in
  // the next step and leave FReferences dangling. A null list changes nothing.
  if (!list || list == FReferences) return;
  FOwnedReferences.reset();
  // The new list stays the caller's and has to outlive the signer's use of it.
  FReferences = list;
}

TElRemoteSigningParams& TElXMLSigner::GetRemoteSigningParams() {
  // Created on first request and then reused, so settings made through the returned reference are
  // the ones Sign later passes on for remote signing.
  if (!FRemoteSigningParams) FRemoteSigningParams = std::make_unique<TElRemoteSigningParams>();
  return *FRemoteSigningParams;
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
    // A reference is left out when both things hold: its type is listed above and its URI is not
    // resolved yet. Such content may lie in the signature still to be written;
    // InternalSaveSignature digests a reference whose DigestValue is still empty.
    if (ref->IsURIResolved() || !skippedType) ref->UpdateDigestValue(FCryptoProviderManager, nullptr);
  }
}

// Compares the class of the key with the chosen method. Since dynamic_cast of a null pointer gives
// null, a missing key fails with the same error as a key of the wrong kind. MAC methods look at
// FKeyData, the others at FKeyMaterial.
void TElXMLSigner::KeyCheck() {
  if (FSignatureMethodType == xmtMAC) {
    if (!dynamic_cast<TElXMLKeyInfoHMACData*>(FKeyData))
      throw EElXMLSecurityError(kErrHMACKeyExpected, "HMAC key data expected.");
    // This relies on the order of the enum: a MAC method declared after xmmHMAC_RIPEMD160 is
    // refused.
    if (FMACMethod > xmmHMAC_RIPEMD160) throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
    return;
  }
  switch (SignatureMethodFamily(FSignatureMethod)) {
    case xsfDSA:
      if (!dynamic_cast<TElDSAKeyMaterial*>(FKeyMaterial)) throw EElXMLSecurityError(kErrDSAKeyExpected, "DSA key data expected.");
      return;
    case xsfECDSA:
      if (!dynamic_cast<TElECKeyMaterial*>(FKeyMaterial))
        throw EElXMLSecurityError(kErrECDSAKeyExpected, "ECDSA key data expected");
      return;
    case xsfGOST:
      if (FSignatureMethod == xsmGOST1994 && !dynamic_cast<TElGOST94KeyMaterial*>(FKeyMaterial))
        throw EElXMLSecurityError(kErrGOST94Expected, "GOST R 34.10-94 key data expected.");
      if (FSignatureMethod == xsmGOST2001 && !dynamic_cast<TElGOST2001KeyMaterial*>(FKeyMaterial))
        throw EElXMLSecurityError(kErrGOST01Expected, "GOST R 34.10-2001 key data expected.");
      return;
    // Both RSA families arrive here and share the key test below.
    default: break;
  }
  if (!dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial))
    throw EElXMLSecurityError(kErrRSAKeyExpected, "RSA key data expected.");
  // 11 is the value SignRSA uses for RSA-PSS. A certificate with that key algorithm may sign with
  // the PSS family alone, so a plain RSA method is refused even though the key class fits.
  if (FSignerCertificate && FSignerCertificate->GetPublicKeyAlgorithm() == 11 &&
      SignatureMethodFamily(FSignatureMethod) != xsfRSAPSS)
    throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported for this type of the certificate.");
}

void TElXMLSigner::Sign() {
  // Starting from an empty model keeps objects and Ids of an earlier run out of this one.
  Clear();
  // Key data may be missing when a remote handler is set, because the handler produces the
  // signature itself.
  if (!FOnRemoteSign && !FKeyData) throw EElXMLSecurityError(kErrNoKeyData, "No key data available.");
  TElXMLSignature& sig = GetSignature();
  TElXMLSignedInfo& si = sig.GetSignedInfo();
  si.SetCanonicalizationMethod(CanonicalizationMethodToURI(FCanonicalizationMethod));
  si.SetInclusiveNamespacesPrefixList(FInclNSPrefixList);
  sig.SetSignatureCompliance(FSignatureCompliance);
  if (FSignatureCompliance == xscEBICS) sig.SetSignaturePrefix(u"");
  if (FSignatureMethodType == xmtMAC) {
    UString uri = MACMethodToURI(FMACMethod);
    // An empty URI marks a method that cannot be named in the XML. It is refused here, before
    // anything is written to the document.
    if (uri.empty()) throw EElXMLSecurityError(kErrHMACMethod, "HMAC method not supported.");
    si.GetSignatureMethod().SetAlgorithm(uri);
    si.GetSignatureMethod().SetHMACOutputLength(MACMethodOutputLength(FMACMethod));
  } else {
    UString uri = SignatureMethodToURI(FSignatureMethod);
    if (uri.empty()) throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported.");
    si.GetSignatureMethod().SetAlgorithm(uri);
  }
  // The model gets its own copy, so the signer keeps its parameters and can use them again in
  // SignRSA.
  if (FSignatureMethodParameters) si.GetSignatureMethod().SetParameters(FSignatureMethodParameters->Clone());
  si.SetReferences(FReferences);
  if (FXAdESProcessor) {
    sig.SetQualifyingPropertiesFactory(FXAdESProcessor);
    sig.SetQualifyingProperties(FXAdESProcessor->GetQualifyingProperties());
    sig.SetQualifyingPropertiesReferences(FXAdESProcessor->GetQualifyingPropertiesReferences());
    // Called once the properties are set, and before GetSigPropRef, which may still give no
    // reference; then there is no digest method to choose.
    sig.SetSignaturePropertiesReference();
    if (TElXMLReference* spr = si.GetSigPropRef())
      spr->SetDigestMethod(FXAdESProcessor->GetSignedPropertiesReferenceDigestMethod());
  }
  // Local signing loads the key material if the method needs it and then checks it. Remote signing
  // skips KeyCheck, since the key may be absent here, and passes the remote parameters along
  // instead. A remote MAC needs neither step.
  if (!FOnRemoteSign) {
    if (FSignatureMethodType == xmtSig) UpdateKeyMaterial(true);
    KeyCheck();
  } else if (FSignatureMethodType == xmtSig) {
    UpdateKeyMaterial(false, &GetRemoteSigningParams());
  }
  // A MAC key is a secret: nothing of it goes into KeyInfo.
  if (FIncludeKey && FKeyData && !dynamic_cast<TElXMLKeyInfoHMACData*>(FKeyData)) sig.GetKeyInfo().SetKeyData(FKeyData);
  // The key name is set whether or not the key itself is included.
  sig.GetKeyInfo().SetKeyName(FKeyName);
  if (TElXMLQualifyingPropertiesIntf* qp = sig.HasQualifyingProperties() ? sig.GetQualifyingProperties() : nullptr) {
    TElXMLQualifyingPropertiesVersion v = qp->GetQualifyingPropertiesVersion();
    // XAdES 1.1.1 and 1.2.2 point at the signed parts by Id.
    if (v == xqpV111 || v == xqpV122) {
      // Ids have to exist before the signature is written, because they are part of the signed
      // text. Those already set are kept: a reference with Id "Ref-7" stays as it is, one without
      // gets "Ref-" followed by random digits.
      if (si.GetID().empty()) si.SetID(u"SignedInfo-" + RandomDigits());
      for (int32_t i = 0; i < FReferences->GetCount(); ++i)
        if (FReferences->GetReference(i)->GetID().empty()) FReferences->GetReference(i)->SetID(u"Ref-" + RandomDigits());
      if (si.GetSigPropRef() && si.GetSigPropRef()->GetID().empty() && !qp->IsSignedPropertiesEmpty())
        si.GetSigPropRef()->SetID(u"Ref-" + RandomDigits());
    }
    if (v == xqpV111 && !qp->IsSignedPropertiesEmpty()) {
      for (TElXMLSignedPropertiesPart part : {xsppSignedSignatureProperties, xsppSignedDataObjectProperties}) {
        // An empty part is not written, so it needs no Id, and an Id that is already there is
        // respected.
        if (qp->IsSignedPropertiesPartEmpty(part) || !qp->GetSignedPropertiesPartID(part).empty()) continue;
        qp->SetSignedPropertiesPartID(part, (part == xsppSignedSignatureProperties ? u"SignedSignatureProperties-"
                                                                                  : u"SignedDataObjectProperties-") +
                                                RandomDigits());
      }
    }
    if (FXAdESProcessor && FXAdESProcessor->HasTimestampClient() && sig.GetSignatureValue().GetID().empty())
      sig.GetSignatureValue().SetID(u"SignatureValue-" + RandomDigits());
  }
}

// Places the signature and brings its digests up to date. On return node is the signature element,
// except when the signature was put inside a given element: then node is still that element.
void TElXMLSigner::InternalSaveSignature(TElXMLDOMNode*& node, TElXMLFormatter* formatter) {
  if (!node) {
    if (FSignatureType != xstDetached) throw EElXMLSecurityError(kErrNoElementSig, "No XML element available.");
    // A detached signature of its own: a new document, which the signer keeps for the caller.
    FOwnedDocument = std::make_unique<TElXMLDOMDocument>();
    // The signer owns this document, so the element handed back lives no longer than the signer,
    // or than the next save that starts without a node.
    node = FOwnedDocument.get();
  }
  // In the DOM a document node has no owner document, so it has to stand for itself here.
  TElXMLDOMDocument* document =
      node->GetNodeType() == DOCUMENT_NODE ? static_cast<TElXMLDOMDocument*>(node) : node->GetOwnerDocument();
  TElXMLSignature& sig = GetSignature();
  TElXMLDOMElement* sigElement = nullptr;
  if (FSignatureType == xstEnveloping) {
    if (node->GetNodeType() == DOCUMENT_NODE) throw EElXMLSecurityError(kErrInvalidElement, "Invalid XML element.");
    auto object = std::make_unique<TElXMLObject>();
    object->SetID(FEnvelopingObjectID);
    // The Object receives a copy, which leaves the original in its place until the finished
    // signature replaces it.
    object->GetDataList().push_back(std::make_unique<TElXMLObjectData>(node->CloneNode(true), nullptr));
    TElXMLObjectList& objects = sig.GetObjects();
    // The Object joins the model just for the writing and is removed on success and on failure
    // alike. Otherwise a later save of the same model would wrap the content a second time.
    int32_t at = objects.Add(std::move(object));
    try {
      sigElement = sig.SaveToXML(document, formatter);
    } catch (...) {
      objects.Delete(at);
      throw;
    }
    objects.Delete(at);
    // Without a parent there is nothing to replace, and the signature is handed back through node
    // unattached.
    if (TElXMLDOMNode* parent = node->GetParentNode()) parent->ReplaceChild(sigElement, node);
    node = sigElement;
  } else if (node->GetNodeType() == DOCUMENT_NODE) {
    sigElement = sig.SaveToXML(document, formatter);
    document->AppendChild(sigElement);
    node = sigElement;
  } else {
    sigElement = sig.SaveToXML(document, formatter);
    TElXMLDOMNode* last = node->GetLastChild();
    try {
      // Trailing white space stays last, so the closing tag keeps its indentation. In an element
      // that ends with a child, a line break and its end tag, the signature goes between the child
      // and the line break.
      if (last && last->GetNodeType() == TEXT_NODE && StringTrim(last->GetNodeValue()).empty())
        node->InsertBefore(sigElement, last);
      else node->AppendChild(sigElement);
    } catch (...) {
      // An element that could not be inserted belongs to no tree, so it is released here before
      // the error goes on.
      document->FreeNode(sigElement);
      throw;
    }
  }
  TElXMLDOMElement* signedInfo = FindChildElementSig(sigElement, u"SignedInfo");
  if (!signedInfo) throw EElXMLSecurityError(kErrInternal, "Internal error");
  // Laid out before anything that covers the signature is computed.
  if (formatter) {
    formatter->Note(sigElement);
    formatter->Apply(sigElement);
  }

  for (int32_t i = 0; i < FReferences->GetCount(); ++i) {
    // Suppose one reference points at an Object in this signature, one covers the surrounding
    // document with an enveloped transform, and one has a digest of outside data. The first is
    // bound to the written element and digested, the second is digested again, the third is
    // skipped and keeps its digest.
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
    // The model and the written element must agree, because Save signs the DigestValue text found
    // in the DOM, not the value held in the model.
    ref.UpdateDigestValue(FCryptoProviderManager, nullptr);
    RewriteDigest(ref, signedInfo, formatter);
  }

  TElXMLQualifyingPropertiesIntf* qp = sig.HasQualifyingProperties() ? sig.GetQualifyingProperties() : nullptr;
  if (FXAdESProcessor && qp && qp->GetSignedPropertiesElement()) {
    // Data-object time-stamps belong to the signed properties. They are therefore added, and laid
    // out, before the SignedProperties digest below; added later, they would make that digest
    // wrong.
    int32_t r = FXAdESProcessor->TimestampDataObjects(*FReferences, formatter);
    if (r != 0) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {r}));
    if (formatter) formatter->Apply(sigElement);
  }
  // The SignedProperties reference is digested from the element now in the document (or, for
  // properties of another QualifyingProperties, from the element it was given).
  TElXMLReference* spr = sig.GetSignedInfo().GetSigPropRef();
  if (spr) {
    // Kept because UpdateDigestValue overwrites it, and the comparison below needs the old value.
    ByteArray before = spr->GetDigestValue();
    if (qp && qp->GetSignedPropertiesElement()) spr->SetURINode(qp->GetSignedPropertiesElement());
    // A digest supplied for content that cannot be reached stands as given. With no digest either,
    // the update below is still tried.
    if (!spr->IsURIResolved() && !before.empty()) return;
    spr->UpdateDigestValue(FCryptoProviderManager, nullptr);
    TElXMLDOMElement* dv = sig.GetSignedInfo().GetSigPropRefDigestElement();
    if (dv && spr->GetDigestValue() != before) WriteDigest(dv, spr->GetDigestValue(), formatter);
  }
}

// Signs the given bytes and also stores the value in the model, from where ReplaceSignatureValue
// writes it out.
ByteArray TElXMLSigner::CalculateSignatureValue(const ByteArray& bytes) {
  ByteArray value;
  if (FSignatureMethodType == xmtMAC) {
    auto* key = dynamic_cast<TElXMLKeyInfoHMACData*>(FKeyData);
    if (!key) throw EElXMLSecurityError(kErrHMACKeyExpected, "HMAC key data expected.");
    TElHashFunction mac(MACMethodToAlgorithm(FMACMethod), &key->GetKey(), FCryptoProviderManager, nullptr);
    // Empty input skips the update, since data() of an empty vector may be null; Finish then gives
    // the MAC of no data.
    if (!bytes.empty()) mac.Update(bytes.data(), static_cast<int32_t>(bytes.size()));
    value = mac.Finish();
  } else {
    // A remote handler may stand in for key material that is absent; present, it must fit.
    const bool remoteOnly = FOnRemoteSign && !FKeyMaterial;
    switch (SignatureMethodFamily(FSignatureMethod)) {
      case xsfDSA:
      case xsfECDSA:
      case xsfGOST:
        // The key is checked first, so a key of the wrong kind is reported as such before the
        // method is refused.
        if (!remoteOnly) KeyCheck();
        // Their signing routines are not built: the program signs with RSA only.
        throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported.");
      default:
        if (!remoteOnly && !dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial))
          throw EElXMLSecurityError(kErrRSAKeyExpected, "RSA key data expected.");
        value = SignRSA(bytes);
    }
  }
  GetSignature().GetSignatureValue().SetValue(value);
  return value;
}

ByteArray TElXMLSigner::SignRSA(const ByteArray& bytes) {
  // The digest normally follows from the signature method. xsmRSA_PSS does not fix one, so the
  // branch below replaces it with the hash of the RSA key or, without such a key, the one from the
  // method parameters.
  TElXMLDigestMethod digest = GetDigestMethodFromSignatureMethod(FSignatureMethod);
  int32_t alg = 0;
  auto* rsaKey = dynamic_cast<TElRSAKeyMaterial*>(FKeyMaterial);
  switch (SignatureMethodFamily(FSignatureMethod)) {
    case xsfRSA: break;
    case xsfRSAPSS:
      alg = 11;
      if (FSignatureMethod == xsmRSA_PSS) {
        if (rsaKey) {
          digest = HashAlgorithmToDigestMethod(rsaKey->GetHashAlgorithm());
        } else {
          // PSSSettings fills these three together with the digest; the digest alone is used here.
          int32_t mgf, salt, trailer;
          PSSSettings(FSignatureMethod, FSignatureMethodParameters, digest, mgf, salt, trailer);
        }
      }
      break;
    default:
      throw EElXMLSecurityError(kErrSignatureMethod, "Signature method not supported for this type of the certificate.");
  }
  // Hashing happens here for both ways of signing, so a remote handler receives the hash and not
  // the canonical SignedInfo.
  ByteArray hash = CalculateDigest(bytes.data(), static_cast<int32_t>(bytes.size()), digest, FCryptoProviderManager, nullptr);
  // With a handler set, the method returns here even if local key material is present. The
  // handler's bytes are returned unchanged.
  if (FOnRemoteSign) {
    ByteArray signature;
    FOnRemoteSign(*this, hash, signature);
    return signature;
  }
  TElRSAPublicKeyCrypto crypto(alg, FCryptoProviderManager, nullptr);
  crypto.SetKeyMaterial(FKeyMaterial);
  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBinary);
  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBinary);
  // The input is the hash computed above; without this setting it would be treated as data to be
  // hashed. The hash algorithm set next has to be the one that made it.
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(DigestMethodToHashAlgorithm(digest));
  crypto.SetUseAlgorithmPrefix(true);
  crypto.SetCryptoType(alg == 11 ? TSBRSAPublicKeyCryptoType::rsapktPSS : TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  int32_t size = 0;
  // The first call, with no buffer, asks for the size; the second fills the buffer. A 2048-bit
  // key, for example, gives 256 bytes. The final resize cuts the buffer to the length the second
  // call reports.
  crypto.SignDetached(hash.data(), static_cast<int32_t>(hash.size()), nullptr, size);
  ByteArray out(static_cast<size_t>(size));
  crypto.SignDetached(hash.data(), static_cast<int32_t>(hash.size()), out.data(), size);
  out.resize(static_cast<size_t>(size));
  return out;
}

// The signature was first written before its value was known, so the element is written again from
// the model and takes the old one's place. SignatureValue lies outside SignedInfo, which leaves
// the signed bytes unchanged.
void TElXMLSigner::ReplaceSignatureValue(TElXMLFormatter* formatter) {
  TElXMLSignatureValue& sv = GetSignature().GetSignatureValue();
  // Fetched before SaveToXML makes the new element, because the swap needs both.
  TElXMLDOMElement* old = sv.GetXMLElement();
  if (!old || !old->GetParentNode()) throw EElXMLSecurityError(kErrInternal, "Internal error");
  TElXMLDOMDocument* document = old->GetOwnerDocument();
  TElXMLDOMElement* fresh = sv.SaveToXML(document, formatter);
  old->GetParentNode()->ReplaceChild(fresh, old);
  // The element keeps the layout its first writing got; only its new text is laid out.
  if (formatter) formatter->Apply(fresh);
}

void TElXMLSigner::InternalTimestamp(TElXMLFormatter* formatter) {
  TElXMLSignature& sig = GetSignature();
  if (!sig.GetXMLElement()) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {0}));
  TElXMLQualifyingPropertiesIntf* qp = sig.HasQualifyingProperties() ? sig.GetQualifyingProperties() : nullptr;
  // Without XAdES, or without written SignedProperties, there is nothing to add and the signature
  // is complete as it stands.
  if (!FXAdESProcessor || !qp || !qp->GetSignedPropertiesElement()) return;
  int32_t index = -1;
  // The model keeps the SignedProperties reference apart from the list, so a copy joins the list
  // while the extension works. With two references the copy gets index 2, the extension sees
  // three, and deleting index 2 restores the two.
  if (TElXMLReference* spr = sig.GetSignedInfo().GetSigPropRef()) index = FReferences->Add(spr->Clone());
  int32_t r;
  try {
    r = FXAdESProcessor->AddUnsignedObjects(sig.GetSignedInfo().GetXMLElement(), sig.GetSignatureValue().GetXMLElement(),
                                            formatter, sig.GetObjects(), *FReferences, sig.GetKeyInfo());
  } catch (...) {
    if (index >= 0) FReferences->Delete(index);
    throw;
  }
  // Removed before the result is examined, so a failed time-stamp also leaves the list as it was.
  if (index >= 0) FReferences->Delete(index);
  if (r != 0) throw EElXMLSecurityError(kErrTimestamp, FormatErrorMessage("Timestamp failed (%d).", {r}));
  if (formatter) formatter->Apply(sig.GetXMLElement());
}

// Generates the signature if there is no model yet, then writes and signs it. The node parameter
// is both input and output, as InternalSaveSignature sets it.
void TElXMLSigner::Save(TElXMLDOMNode*& node) {
  if (!FSignature) GenerateSignature();
  std::unique_ptr<TElXMLFormatter> formatter;
  if (FOnFormatElement || FOnFormatText)
    formatter = std::make_unique<TElXMLFormatter>(*this, FOnFormatElement, FOnFormatText);
  InternalSaveSignature(node, formatter.get());
  TElXMLDOMElement* signedInfo = GetSignature().GetSignedInfo().GetXMLElement();
  // Canonicalized where it stands: what the ancestors contribute is part of the signed text.
  FSignedInfo = WideStrToUTF8(XMLCanonicalize(*signedInfo, FCanonicalizationMethod, FInclNSPrefixList));
  // From here on SignedInfo must stay as it is: the value covers the bytes kept in FSignedInfo,
  // and a later change to that element would make verification fail.
  CalculateSignatureValue(FSignedInfo);
  ReplaceSignatureValue(formatter.get());
  // Comes last because unsigned properties such as a signature time-stamp cover the final
  // SignatureValue element, which the step before has just put in place.
  InternalTimestamp(formatter.get());
}

}  // namespace selvaro
