// The signature policy of a XAdES signature: an implied-policy marker or an explicit policy
// (identifier, digest of the policy document, transforms and qualifiers).
#pragma once

#include "security/xades/SBXMLAdESBlocks.h"
#include "security/xades/SBXMLAdESCertID.h"
#include "security/xmldsig/SBXMLTransform.h"

namespace selvaro {

class TElXMLSigPolicyQualifier : public TElXMLAnyType {
 public:
  explicit TElXMLSigPolicyQualifier(TSBXAdESVersion version, UString name = u"SigPolicyQualifier", bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

class TElXMLSignaturePolicyId : public TElXMLAdESElement {
 public:
  explicit TElXMLSignaturePolicyId(TSBXAdESVersion version, UString name = u"SignaturePolicyId", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override;

  TElXMLObjectIdentifier& GetSigPolicyId() { return FSigPolicyId; }
  TElXMLDigestAlgAndValue& GetSigPolicyHash() { return FSigPolicyHash; }
  TElXMLAnyTypeList& GetSigPolicyQualifiers() { return FSigPolicyQualifiers; }
  // The transforms of the policy document. Its "Transforms" element is in the XAdES namespace,
  // unless it was loaded from a ds:Transforms, which it then writes back.
  TElXMLTransformChain& GetTransformChain() { return *FTransformChain; }

 private:
  TElXMLObjectIdentifier FSigPolicyId;
  TElXMLDigestAlgAndValue FSigPolicyHash;
  TElXMLAnyTypeList FSigPolicyQualifiers;
  std::unique_ptr<TElXMLTransformChain> FTransformChain;
};

class TElXMLSignaturePolicyIdentifier : public TElXMLAdESElement {
 public:
  explicit TElXMLSignaturePolicyIdentifier(TSBXAdESVersion version, UString name = u"SignaturePolicyIdentifier",
                                           bool v141 = false);
  void Clear() override;
  // The implied flag follows the document: set exactly when a "SignaturePolicyImplied" child exists.
  void LoadFromXML(TElXMLDOMElement* element) override;
  // The implied marker alone when the flag is set, else the policy object's element.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override;

  TElXMLSignaturePolicyId* GetSignaturePolicyId();
  bool HasSignaturePolicyId() const { return FSignaturePolicyId != nullptr; }
  bool GetSignaturePolicyImplied() const { return FSignaturePolicyImplied; }
  // False also makes an empty policy object when there is none.
  void SetSignaturePolicyImplied(bool value);

 private:
  std::unique_ptr<TElXMLSignaturePolicyId> FSignaturePolicyId;
  bool FSignaturePolicyImplied;
};

}  // namespace selvaro
