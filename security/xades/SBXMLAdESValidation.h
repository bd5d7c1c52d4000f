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

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCertIDList& GetCertRefs() { return FCertRefs; }

 private:
  UString FID;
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

  const UString& GetIssuer() const { return FIssuer; }
  void SetIssuer(const UString& v) { FIssuer = v; }
  const UString& GetIssueTime() const { return FIssueTime; }
  void SetIssueTime(const UString& v) { FIssueTime = v; }
  // The issue time as UTC: 0 for an empty text, 725252 for text that is no date-time.
  TElDateTime GetIssueTimeUTC() const;
  void SetIssueTimeUTC(TElDateTime value);
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  // -1: none.
  int64_t GetNumber() const { return FNumber; }
  void SetNumber(int64_t v) { FNumber = v; }

 private:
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
  // Whether the reference names crl: the digest of its DER by the stored method equals the stored
  // one, and every attribute of the identifier's Issuer text is in the list's issuer name.
  // False for none; an unknown digest method raises (725763).
  bool IsMatch(const TElCertificateRevocationList* crl);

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
  const UString& GetResponderID() const { return FResponderID; }
  void SetResponderID(const UString& v) { FResponderID = v; }
  const UString& GetProducedAt() const { return FProducedAt; }
  void SetProducedAt(const UString& v) { FProducedAt = v; }
  // The production time as UTC: 0 for an empty text, 725252 for text that is no date-time.
  TElDateTime GetProducedAtUTC() const;
  void SetProducedAtUTC(TElDateTime value);
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }

 private:
  UString FResponderID, FProducedAt, FURI;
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
  // Whether the digest of response's DER by the stored method equals the stored one (the
  // identifier is not compared). False for none; an unknown digest method raises (725763).
  bool IsMatch(const TElOCSPResponse* response);

 private:
  std::unique_ptr<TElXMLDigestAlgAndValue> FDigestAlgAndValue;
  TElXMLOCSPIdentifier FOCSPIdentifier;
};

class TElXMLCRLRefs : public TElXAdESList<TElXMLCRLRef> {
 public:
  // A new reference to crl (-1 for none): the digest of its DER (SHA-1 by default), its issuer
  // as text, its issue time and its CRL number (when it has one that fits).
  int32_t AddCRL(const TElCertificateRevocationList* crl, TSBXAdESVersion version);
  int32_t AddCRL(const TElCertificateRevocationList* crl, TElXMLDigestMethod digestMethod, TSBXAdESVersion version);
};

class TElXMLOCSPRefs : public TElXAdESList<TElXMLOCSPRef> {
 public:
  // A new reference to response (-1 for none): the digest of its DER (SHA-1 by default), its
  // production time and its responder, by name unless byKey is set or the response names its
  // responder by key only; before XAdES 1.3.2 the responder's kind is not written.
  int32_t AddOCSP(const TElOCSPResponse* response, bool byKey, TSBXAdESVersion version);
  int32_t AddOCSP(const TElOCSPResponse* response, bool byKey, TElXMLDigestMethod digestMethod,
                  TSBXAdESVersion version);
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

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCRLRefs& GetCRLRefs() { return FCRLRefs; }
  TElXMLOCSPRefs& GetOCSPRefs() { return FOCSPRefs; }
  TElXMLAnyTypeList& GetOtherRefs() { return FOtherRefs; }

 private:
  UString FID;
  TElXMLCRLRefs FCRLRefs;
  TElXMLOCSPRefs FOCSPRefs;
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

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLEncapsulatedX509Certificates& GetEncapsulatedX509Certificates() { return FEncapsulatedX509Certificates; }
  TElXMLAnyTypeList& GetOtherCertificates() { return FOtherCertificates; }

 private:
  UString FID;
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

// Encapsulated CRLs, each decoded on first request and kept.
class TElXMLCRLValues : public TElXMLDecodedPKIDataList<TElCertificateRevocationList> {
 public:
  // A new EncapsulatedCRLValue holding crl's DER; its index.
  int32_t AddCRL(const TElCertificateRevocationList& crl, TSBXAdESVersion version);
  // The decoded list of an item, kept by this list (724995 outside 0..Count-1); a decoding error
  // passes on and caches nothing.
  TElCertificateRevocationList* GetCRL(int32_t index) { return Decoded(index); }
};

// Encapsulated OCSP responses, each decoded on first request and kept.
class TElXMLOCSPValues : public TElXMLDecodedPKIDataList<TElOCSPResponse> {
 public:
  // A new EncapsulatedOCSPValue holding response's DER; its index.
  int32_t AddOCSPResponse(const TElOCSPResponse& response, TSBXAdESVersion version);
  TElOCSPResponse* GetOCSPResponse(int32_t index) { return Decoded(index); }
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

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCRLValues& GetCRLValues() { return FCRLValues; }
  TElXMLOCSPValues& GetOCSPValues() { return FOCSPValues; }
  TElXMLAnyTypeList& GetOtherValues() { return FOtherValues; }

 private:
  UString FID;
  TElXMLCRLValues FCRLValues;
  TElXMLOCSPValues FOCSPValues;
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

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  TElXMLCertificateValues* GetCertificateValues();
  TElXMLRevocationValues* GetRevocationValues();

 private:
  UString FID, FURI;
  std::unique_ptr<TElXMLCertificateValues> FCertificateValues;
  std::unique_ptr<TElXMLRevocationValues> FRevocationValues;
};

using TElXMLTimeStampValidationDataList = TElXAdESList<TElXMLTimeStampValidationData>;

}  // namespace selvaro
