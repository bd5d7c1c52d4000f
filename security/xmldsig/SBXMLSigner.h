// The XML signer, which builds a new signature, places it, digests and signs it, and the
// signature loader (verifier), which reads an existing signature into the model and resolves its
// references without checking anything; the bases they share, and the formatter that lays out a
// signature while it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "security/base/SBComponent.h"
#include "security/xmldsig/SBXMLSig.h"
#include "security/xmldsig/SBXMLSigExtension.h"

namespace selvaro {

class TElPublicKeyMaterial;
class TElXMLSigner;

enum TElXMLSignatureType : uint8_t { xstDetached = 0, xstEnveloping = 1, xstEnveloped = 2 };
// A set of TElXMLSignatureType, one bit each.
using TElXMLSignatureTypes = uint8_t;
constexpr TElXMLSignatureTypes XstBit(TElXMLSignatureType t) { return uint8_t(1u << t); }

// What the private-key operation needs besides the hash when a handler does it: which
// certificate of the key data's storage stands for the key.
class TElRemoteSigningParams {
 public:
  // 0 or less: the storage's own choice (the first certificate of its first chain).
  int32_t GetCertificateIndex() const { return FCertificateIndex; }
  void SetCertificateIndex(int32_t v) { FCertificateIndex = v; }

 private:
  int32_t FCertificateIndex = 0;
};

// The handler that replaces the local private-key operation: it gets the digest of the canonical
// SignedInfo and gives the signature value.
using TSBXMLRemoteSignEvent = std::function<void(TElXMLSigner& sender, const ByteArray& hash, ByteArray& signature)>;
// Lays out one element the signer wrote: level is its depth in the document (the document
// element is 0), path the names from the document element down to it ("/a/ds:Signature").
// startTagWhitespace goes before the element, endTagWhitespace before its end tag (only when it
// holds elements).
using TSBXMLFormatElementEvent =
    std::function<void(TElXMLSigner& sender, TElXMLDOMElement* element, int32_t level, const UString& path,
                       UString& startTagWhitespace, UString& endTagWhitespace)>;
// Rewrites the text of one element the signer wrote (a Base64 value may be broken into lines).
using TSBXMLFormatTextEvent = std::function<void(TElXMLSigner& sender, UString& text, TElXMLTextType textType,
                                                 int32_t level, const UString& path)>;

// The formatter of a signer with formatting events: what is appended through it is noted, and
// Apply hands the noted elements and texts to the events once they stand in the document. The
// signer applies it before anything that covers the signature is computed, so the layout is
// signed as it is written.
class TElXMLFormatter : public TElXMLCustomFormatter {
 public:
  TElXMLFormatter(TElXMLSigner& sender, TSBXMLFormatElementEvent onFormatElement, TSBXMLFormatTextEvent onFormatText);

  void AppendElement(TElXMLDOMElement* parent, TElXMLDOMElement* child) override;
  void AppendElement(TElXMLDOMElement* parent, TElXMLCustomElement* child, TElXMLDOMDocument* document) override;
  void AppendElementWithText(TElXMLDOMElement* parent, TElXMLDOMElement* child, const UString& childText,
                             TElXMLTextType childTextType) override;
  void AppendText(TElXMLDOMElement* parent, const UString& text, TElXMLTextType textType) override;
  void InsertBefore(TElXMLDOMElement* parent, TElXMLDOMNode* childRef, TElXMLCustomElement* child,
                    TElXMLDOMDocument* document) override;
  // Forgets what is noted and not yet applied.
  void Clear() override;
  void Push(TElXMLDOMElement* element) override { FStack.push_back(element); }
  void Pop() override {
    if (!FStack.empty()) FStack.pop_back();
  }

  // Notes an element placed without the formatter (the signature element itself).
  void Note(TElXMLDOMElement* element) { FElements.insert(element); }
  // Replaces element's children by text, which goes through the text event.
  void SetText(TElXMLDOMElement* element, const UString& text, TElXMLTextType textType);
  // Hands the noted elements found at or below root to the events, each once.
  void Apply(TElXMLDOMElement* root);

 private:
  TElXMLSigner& FSender;
  TSBXMLFormatElementEvent FOnFormatElement;
  TSBXMLFormatTextEvent FOnFormatText;
  std::set<TElXMLDOMElement*> FElements;
  std::map<TElXMLDOMElement*, TElXMLTextType> FTexts;
  std::vector<TElXMLDOMElement*> FStack;
};

// The key and the provider manager, which signing and loading share with other processors.
class TElXMLProcessor : public TElComponent {
 public:
  TElXMLProcessor() = default;
  ~TElXMLProcessor() override;

  const UString& GetKeyName() const { return FKeyName; }
  void SetKeyName(UStringView v) { FKeyName = UString(v); }
  // Not owned; the caller frees it after the processor.
  TElXMLKeyInfoData* GetKeyData() const { return FKeyData; }
  void SetKeyData(TElXMLKeyInfoData* v) { FKeyData = v; }
  // None means the default manager. The processor forgets a manager that is destroyed.
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* value);

 protected:
  void Notification(TElComponent* component, TSBOperation operation) override;

  UString FKeyName;
  TElXMLKeyInfoData* FKeyData = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// What signing and loading share: the methods, the references, the model and the chosen key.
class TElXMLSigProcessor : public TElXMLProcessor {
 public:
  TElXMLSigProcessor();
  ~TElXMLSigProcessor() override;

  TElXMLCanonicalizationMethod GetCanonicalizationMethod() const { return FCanonicalizationMethod; }
  const UString& GetInclusiveNamespacesPrefixList() const { return FInclNSPrefixList; }
  TElXMLSignatureCompliance GetSignatureCompliance() const { return FSignatureCompliance; }
  void SetSignatureCompliance(TElXMLSignatureCompliance v) { FSignatureCompliance = v; }
  TElXMLMACMethod GetMACMethod() const { return FMACMethod; }
  void SetMACMethod(TElXMLMACMethod v) { FMACMethod = v; }
  TElXMLSignatureMethod GetSignatureMethod() const { return FSignatureMethod; }
  void SetSignatureMethod(TElXMLSignatureMethod v) { FSignatureMethod = v; }
  TElXMLSigMethodType GetSignatureMethodType() const { return FSignatureMethodType; }
  void SetSignatureMethodType(TElXMLSigMethodType v) { FSignatureMethodType = v; }
  TElXMLAlgorithmParameters* GetSignatureMethodParameters() const { return FSignatureMethodParameters; }
  // Borrowed; an owned previous one is freed.
  void SetSignatureMethodParameters(TElXMLAlgorithmParameters* v);

  // An empty list before a signature is loaded or built.
  TElXMLReferenceList& GetReferences();
  // The model; created empty on first use.
  TElXMLSignature& GetSignature();
  bool HasSignature() const { return FSignature != nullptr; }
  // The UTF-8 canonical SignedInfo last computed.
  const ByteArray& GetSignedInfoData() const { return FSignedInfo; }
  TElX509Certificate* GetSignerCertificate() const { return FSignerCertificate; }
  TElXMLKeyInfoData* GetSignerKeyData() const { return FSignerKeyData; }
  TElPublicKeyMaterial* GetKeyMaterial() const { return FKeyMaterial; }

  // Chooses the key: KeyData's, or, to verify without key data, the first usable key of the
  // loaded KeyInfo (an X.509 data item with a certificate or storage, else an RSA key value).
  // A certificate is taken for signing only with its private key; params picks a certificate of
  // a storage. For RSA keys and the RSA-PSS methods the key gets the PSS settings of the method
  // (725786 when rsa-pss has parameters of another kind).
  void UpdateKeyMaterial(bool forSigning, const TElRemoteSigningParams* params = nullptr);

 protected:
  void ClearModel();

  TElXMLCanonicalizationMethod FCanonicalizationMethod = xcmCanon;
  TElXMLSignatureCompliance FSignatureCompliance = xscDSIG;
  TElXMLMACMethod FMACMethod = xmmHMAC_SHA1;
  TElXMLSignatureMethod FSignatureMethod = xsmRSA_SHA1;
  TElXMLSigMethodType FSignatureMethodType = xmtSig;
  TElXMLAlgorithmParameters* FSignatureMethodParameters = nullptr;
  std::unique_ptr<TElXMLAlgorithmParameters> FOwnedSignatureMethodParameters;
  TElXMLReferenceList* FReferences = nullptr;
  std::unique_ptr<TElXMLReferenceList> FOwnedReferences;
  UString FInclNSPrefixList;
  std::unique_ptr<TElXMLSignature> FSignature;
  ByteArray FSignedInfo;
  TElPublicKeyMaterial* FKeyMaterial = nullptr;
  TElX509Certificate* FSignerCertificate = nullptr;
  TElXMLKeyInfoData* FSignerKeyData = nullptr;
};

class TElXMLSigner : public TElXMLSigProcessor {
 public:
  TElXMLSigner();
  ~TElXMLSigner() override;

  // 725058 for xcmNone; a method that is not exclusive empties the prefix list.
  void SetCanonicalizationMethod(TElXMLCanonicalizationMethod value);
  // Exclusive methods only, else 724996.
  void SetInclusiveNamespacesPrefixList(UStringView value);
  // Borrows the list (the caller keeps it); an owned previous one is freed.
  void SetReferences(TElXMLReferenceList* list);

  TElXMLSignerExtension* GetXAdESProcessor() const { return FXAdESProcessor; }
  void SetXAdESProcessor(TElXMLSignerExtension* v) { FXAdESProcessor = v; }
  TElXMLSignatureType GetSignatureType() const { return FSignatureType; }
  void SetSignatureType(TElXMLSignatureType v) { FSignatureType = v; }
  bool GetIncludeKey() const { return FIncludeKey; }
  void SetIncludeKey(bool v) { FIncludeKey = v; }
  const UString& GetEnvelopingObjectID() const { return FEnvelopingObjectID; }
  void SetEnvelopingObjectID(UStringView v) { FEnvelopingObjectID = UString(v); }
  const TSBXMLFormatElementEvent& GetOnFormatElement() const { return FOnFormatElement; }
  void SetOnFormatElement(TSBXMLFormatElementEvent v) { FOnFormatElement = std::move(v); }
  const TSBXMLFormatTextEvent& GetOnFormatText() const { return FOnFormatText; }
  void SetOnFormatText(TSBXMLFormatTextEvent v) { FOnFormatText = std::move(v); }
  const TSBXMLRemoteSignEvent& GetOnRemoteSign() const { return FOnRemoteSign; }
  void SetOnRemoteSign(TSBXMLRemoteSignEvent v) { FOnRemoteSign = std::move(v); }
  // Created on first use; owned by the signer.
  TElRemoteSigningParams& GetRemoteSigningParams();

  // Digests the references whose content is at hand.
  void UpdateReferencesDigest();
  // Builds a new model without a signature value (725770 without key data or a remote handler).
  void Sign();
  void GenerateSignature() { Sign(); }
  // Places the signature into node (an element it is appended to, before trailing whitespace, or
  // a document), digests what points into it, canonicalizes SignedInfo where it stands and signs
  // it. A detached signature without a node goes into a new document the signer keeps (node
  // becomes the signature element); an enveloping one replaces node.
  void Save(TElXMLDOMNode*& node);
  // The signature value of the canonical SignedInfo bytes: the HMAC with the HMAC key data for
  // xmtMAC, else the private-key operation of the method's family (RSA PKCS#1 v1.5 or PSS, by
  // the key's provider or the remote handler); stored as the model's SignatureValue. DSA, ECDSA
  // and GOST signing is not built: after their key check they answer 725779.
  ByteArray CalculateSignatureValue(const ByteArray& bytes);
  void Clear();

 private:
  void KeyCheck();
  void InternalSaveSignature(TElXMLDOMNode*& node, TElXMLFormatter* formatter);
  ByteArray SignRSA(const ByteArray& bytes);
  void ReplaceSignatureValue(TElXMLFormatter* formatter);
  void InternalTimestamp(TElXMLFormatter* formatter);

  TElXMLSignerExtension* FXAdESProcessor = nullptr;
  TElXMLSignatureType FSignatureType = xstEnveloped;
  bool FIncludeKey = true;
  UString FEnvelopingObjectID;
  TSBXMLFormatElementEvent FOnFormatElement;
  TSBXMLFormatTextEvent FOnFormatText;
  TSBXMLRemoteSignEvent FOnRemoteSign;
  std::unique_ptr<TElRemoteSigningParams> FRemoteSigningParams;
  std::unique_ptr<TElXMLDOMDocument> FOwnedDocument;
};

class TElXMLVerifier : public TElXMLSigProcessor {
 public:
  TElXMLVerifier();
  ~TElXMLVerifier() override;

  TElXMLVerifierExtension* GetXAdESProcessor() const { return FXAdESProcessor; }
  void SetXAdESProcessor(TElXMLVerifierExtension* v) { FXAdESProcessor = v; }
  // The key of an HMAC signature; not owned.
  TElXMLKeyInfoHMACData* GetHMACKey() const { return FHMACKey; }
  void SetHMACKey(TElXMLKeyInfoHMACData* v) { FHMACKey = v; }
  TElXMLSignatureTypes GetSignatureType() const { return FSignatureType; }
  bool GetKeyDataNeeded() const { return FKeyDataNeeded; }

  // Reads the signature that element is, or the first one below it, into the model and resolves
  // its references; the key data stays the caller's (Load sets none). A same-document URI is
  // looked up in the whole document, and one that names two elements is refused (725013). A
  // signature whose children are not SignedInfo, SignatureValue, KeyInfo (optional) and Objects
  // in that order (text and comments aside) is refused (725009 naming the element out of its
  // place, 725010 for a missing SignedInfo or SignatureValue); the model's own load is not.
  void Load(TElXMLDOMElement* element);
  // For a loaded HMAC signature: whether its SignatureValue is the HMAC of the canonical
  // SignedInfo under HMACKey, cut to its HMACOutputLength (725771 without the key, 725778 for a
  // signature that is not an HMAC).
  bool MACValueMatches();
  void Clear();

 private:
  TElXMLVerifierExtension* FXAdESProcessor = nullptr;
  TElXMLKeyInfoHMACData* FHMACKey = nullptr;
  TElXMLSignatureTypes FSignatureType = 0;
  bool FKeyDataNeeded = false;
};

}  // namespace selvaro
