// Validation data of the higher forms: references to the certificates and revocation data used
// to validate a signature, the values themselves, and the 1.4.1 time-stamp validation data.
#pragma once

#include "security/xades/SBXMLAdESBlocks.h"
#include "security/xades/SBXMLAdESCertID.h"

namespace selvaro {

enum TSBXAdESResponderIDType : uint8_t { xrtByName = 0, xrtByKey = 1 };

class TElXMLCompleteCertificateRefs : public TElXMLAdESElement {
 public:
  explicit TElXMLCompleteCertificateRefs(TSBXAdESVersion version, UString name = u"CompleteCertificateRefs",
                                         bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // "CertRefs" is written always, also without references.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FID.empty() && FCertRefs.Count() == 0; }

  UString FID;
  TElXMLCertIDList& GetCertRefs() { return FCertRefs; }

 private:
  TElXMLCertIDList FCertRefs;
};

class TElXMLCRLIdentifier : public TElXMLAdESElement {
 public:
  explicit TElXMLCRLIdentifier(TSBXAdESVersion version, UString name = u"CRLIdentifier", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  // A Number that is no integer keeps -1.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FIssuer.empty() && FURI.empty() && FIssueTime.empty() && FNumber < 0; }

  UString FIssuer, FIssueTime, FURI;
  int64_t FNumber = -1;
};

class TElXMLCRLRef : public TElXMLAdESElement {
 public:
  explicit TElXMLCRLRef(TSBXAdESVersion version, UString name = u"CRLRef", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141), FDigestAlgAndValue(version) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FDigestAlgAndValue.IsEmpty() && (!FCRLIdentifier || FCRLIdentifier->IsEmpty()); }

  TElXMLDigestAlgAndValue& GetDigestAlgAndValue() { return FDigestAlgAndValue; }
  TElXMLCRLIdentifier* GetCRLIdentifier();

 private:
  TElXMLDigestAlgAndValue FDigestAlgAndValue;
  std::unique_ptr<TElXMLCRLIdentifier> FCRLIdentifier;
};

class TElXMLOCSPIdentifier : public TElXMLAdESElement {
 public:
  explicit TElXMLOCSPIdentifier(TSBXAdESVersion version, UString name = u"OCSPIdentifier", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FResponderID.empty() && FProducedAt.empty() && FURI.empty(); }

  TSBXAdESResponderIDType GetResponderIDType() const { return FResponderIDType; }
  // 726279 before XAdES 1.3.2.
  void SetResponderIDType(TSBXAdESResponderIDType v);
  UString FResponderID, FProducedAt, FURI;

 private:
  TSBXAdESResponderIDType FResponderIDType = xrtByName;
};

class TElXMLOCSPRef : public TElXMLAdESElement {
 public:
  explicit TElXMLOCSPRef(TSBXAdESVersion version, UString name = u"OCSPRef", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141), FOCSPIdentifier(version) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FOCSPIdentifier.IsEmpty() && (!FDigestAlgAndValue || FDigestAlgAndValue->IsEmpty()); }

  TElXMLDigestAlgAndValue* GetDigestAlgAndValue();
  TElXMLOCSPIdentifier& GetOCSPIdentifier() { return FOCSPIdentifier; }

 private:
  std::unique_ptr<TElXMLDigestAlgAndValue> FDigestAlgAndValue;
  TElXMLOCSPIdentifier FOCSPIdentifier;
};

class TElXMLOtherRef : public TElXMLAnyType {
 public:
  explicit TElXMLOtherRef(TSBXAdESVersion version, UString name = u"OtherRef", bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

class TElXMLCompleteRevocationRefs : public TElXMLAdESElement {
 public:
  explicit TElXMLCompleteRevocationRefs(TSBXAdESVersion version, UString name = u"CompleteRevocationRefs",
                                        bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override {
    return FID.empty() && FCRLRefs.Count() == 0 && FOCSPRefs.Count() == 0 && FOtherRefs.Count() == 0;
  }

  UString FID;
  TElXAdESList<TElXMLCRLRef>& GetCRLRefs() { return FCRLRefs; }
  TElXAdESList<TElXMLOCSPRef>& GetOCSPRefs() { return FOCSPRefs; }
  TElXMLAnyTypeList& GetOtherRefs() { return FOtherRefs; }

 private:
  TElXAdESList<TElXMLCRLRef> FCRLRefs;
  TElXAdESList<TElXMLOCSPRef> FOCSPRefs;
  TElXMLAnyTypeList FOtherRefs;
};

class TElXMLCertificateValues : public TElXMLAdESElement {
 public:
  explicit TElXMLCertificateValues(TSBXAdESVersion version, UString name = u"CertificateValues", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  // Any child other than EncapsulatedX509Certificate and OtherCertificate raises 725009.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override {
    return FID.empty() && FEncapsulatedX509Certificates.Count() == 0 && FOtherCertificates.Count() == 0;
  }

  UString FID;
  TElXMLEncapsulatedX509Certificates& GetEncapsulatedX509Certificates() { return FEncapsulatedX509Certificates; }
  TElXMLAnyTypeList& GetOtherCertificates() { return FOtherCertificates; }

 private:
  TElXMLEncapsulatedX509Certificates FEncapsulatedX509Certificates;
  TElXMLAnyTypeList FOtherCertificates;
};

class TElXMLEncapsulatedCRLValue : public TElXMLEncapsulatedPKIData {
 public:
  explicit TElXMLEncapsulatedCRLValue(TSBXAdESVersion version, UString name = u"EncapsulatedCRLValue",
                                      bool v141 = false)
      : TElXMLEncapsulatedPKIData(version, std::move(name), v141) {}
};

class TElXMLEncapsulatedOCSPValue : public TElXMLEncapsulatedPKIData {
 public:
  explicit TElXMLEncapsulatedOCSPValue(TSBXAdESVersion version, UString name = u"EncapsulatedOCSPValue",
                                       bool v141 = false)
      : TElXMLEncapsulatedPKIData(version, std::move(name), v141) {}
};

class TElXMLRevocationValues : public TElXMLAdESElement {
 public:
  explicit TElXMLRevocationValues(TSBXAdESVersion version, UString name = u"RevocationValues", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // Values loaded as "CRLValue" or "OCSPValue" are written under the encapsulated names.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override {
    return FID.empty() && FCRLValues.Count() == 0 && FOCSPValues.Count() == 0 && FOtherValues.Count() == 0;
  }

  UString FID;
  TElXMLEncapsulatedPKIDataList& GetCRLValues() { return FCRLValues; }
  TElXMLEncapsulatedPKIDataList& GetOCSPValues() { return FOCSPValues; }
  TElXMLAnyTypeList& GetOtherValues() { return FOtherValues; }

 private:
  TElXMLEncapsulatedPKIDataList FCRLValues;
  TElXMLEncapsulatedPKIDataList FOCSPValues;
  TElXMLAnyTypeList FOtherValues;
};

// Lives in the 1.4.1 namespace for version 1.4.1; its values stay in the 1.3.2 namespace.
class TElXMLTimeStampValidationData : public TElXMLAdESElement {
 public:
  explicit TElXMLTimeStampValidationData(TSBXAdESVersion version, UString name = u"TimeStampValidationData",
                                         bool v141 = true)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  UString FID, FURI;
  TElXMLCertificateValues* GetCertificateValues();
  TElXMLRevocationValues* GetRevocationValues();

 private:
  std::unique_ptr<TElXMLCertificateValues> FCertificateValues;
  std::unique_ptr<TElXMLRevocationValues> FRevocationValues;
};

using TElXMLTimeStampValidationDataList = TElXAdESList<TElXMLTimeStampValidationData>;

}  // namespace selvaro
