// The XML signer, which builds a new signature, places it, digests and signs it, and the
// signature loader (verifier), which reads an existing signature into the model and resolves its
// references without checking anything.
#pragma once

#include <cstdint>
#include <memory>

#include "security/xmldsig/SBXMLSig.h"
#include "security/xmldsig/SBXMLSigExtension.h"

namespace selvaro {

class TElPublicKeyMaterial;

enum TElXMLSignatureType : uint8_t { xstDetached = 0, xstEnveloping = 1, xstEnveloped = 2 };
// A set of TElXMLSignatureType, one bit each.
using TElXMLSignatureTypes = uint8_t;
constexpr TElXMLSignatureTypes XstBit(TElXMLSignatureType t) { return uint8_t(1u << t); }

// What signing and loading share: the key, the methods, the references and the model.
class TElXMLSigProcessor {
 public:
  TElXMLSigProcessor();
  virtual ~TElXMLSigProcessor();
  TElXMLSigProcessor(const TElXMLSigProcessor&) = delete;
  TElXMLSigProcessor& operator=(const TElXMLSigProcessor&) = delete;

  const UString& GetKeyName() const { return FKeyName; }
  void SetKeyName(UStringView v) { FKeyName = UString(v); }
  // Not owned; the caller frees it after the processor.
  TElXMLKeyInfoData* GetKeyData() const { return FKeyData; }
  void SetKeyData(TElXMLKeyInfoData* v) { FKeyData = v; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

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

 protected:
  // Chooses the signing (or verification) key from the key data.
  void UpdateKeyMaterial(bool forSigning);
  void ClearModel();

  UString FKeyName;
  TElXMLKeyInfoData* FKeyData = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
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

  // Digests the references whose content is at hand.
  void UpdateReferencesDigest();
  // Builds a new model without a signature value (725770 without key data).
  void Sign();
  void GenerateSignature() { Sign(); }
  // Places the signature into node (an element it is appended to, before trailing whitespace, or
  // a document), digests what points into it, canonicalizes SignedInfo where it stands and signs
  // it with the key's provider. A detached signature without a node goes into a new document the
  // signer keeps (node becomes the signature element); an enveloping one replaces node.
  void Save(TElXMLDOMNode*& node);
  void Clear();

 private:
  void KeyCheck();
  void InternalSaveSignature(TElXMLDOMNode*& node, TElXMLCustomFormatter* formatter);
  ByteArray SignRSA(const ByteArray& data);
  void ReplaceSignatureValue();
  void InternalTimestamp(TElXMLCustomFormatter* formatter);

  TElXMLSignerExtension* FXAdESProcessor = nullptr;
  TElXMLSignatureType FSignatureType = xstEnveloped;
  bool FIncludeKey = true;
  UString FEnvelopingObjectID;
  std::unique_ptr<TElXMLDOMDocument> FOwnedDocument;
};

class TElXMLVerifier : public TElXMLSigProcessor {
 public:
  TElXMLVerifier();
  ~TElXMLVerifier() override;

  TElXMLVerifierExtension* GetXAdESProcessor() const { return FXAdESProcessor; }
  void SetXAdESProcessor(TElXMLVerifierExtension* v) { FXAdESProcessor = v; }
  TElXMLSignatureTypes GetSignatureType() const { return FSignatureType; }
  bool GetKeyDataNeeded() const { return FKeyDataNeeded; }

  // Reads the signature that element is, or the first one below it, into the model and resolves
  // its references; the key data stays the caller's (Load sets none).
  void Load(TElXMLDOMElement* element);
  void Clear();

 private:
  TElXMLVerifierExtension* FXAdESProcessor = nullptr;
  TElXMLSignatureTypes FSignatureType = 0;
  bool FKeyDataNeeded = false;
};

}  // namespace selvaro
