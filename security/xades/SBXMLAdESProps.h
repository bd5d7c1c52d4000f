// The qualifying-properties tree of a XAdES signature (QualifyingProperties, SignedProperties,
// SignedSignatureProperties, SignedDataObjectProperties, UnsignedProperties,
// UnsignedSignatureProperties) and QualifyingPropertiesReference (the top element and the
// reference stand in SBXMLAdESQualifying.h). A loaded UnsignedSignatureProperties tells the form of
// its signature from the properties it carries.
#pragma once

#include <optional>

#include "security/xades/SBXMLAdESCertID.h"
#include "security/xades/SBXMLAdESPolicy.h"
#include "security/xades/SBXMLAdESQualifying.h"
#include "security/xades/SBXMLAdESRoles.h"
#include "security/xades/SBXMLAdESTimestamp.h"
#include "security/xades/SBXMLAdESValidation.h"

namespace selvaro {

class TElXMLSignedSignatureProperties : public TElXMLAdESElement {
 public:
  explicit TElXMLSignedSignatureProperties(TSBXAdESVersion version, UString name = u"SignedSignatureProperties",
                                           bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  // The SigningTime text exactly as stored.
  const UString& GetSignedTime() const { return FSignedTime; }
  void SetSignedTime(const UString& v) { FSignedTime = v; }
  // 725252 for a text that is no date-time.
  TElDateTime GetSignedTimeUTC() const;
  // The value must be UTC: the text says "Z".
  void SetSignedTimeUTC(TElDateTime value);

  TElXMLSignaturePolicyIdentifier& GetSignaturePolicyIdentifier() { return FSignaturePolicyIdentifier; }
  TElXMLCertIDList& GetSigningCertificate() { return FSigningCertificate; }
  TElXMLCertIDListV2& GetSigningCertificateV2() { return FSigningCertificateV2; }
  TElXMLSignerRole* GetSignerRole();
  TElXMLSignerRoleV2* GetSignerRoleV2();
  TElXMLSignatureProductionPlace* GetSignatureProductionPlace();
  TElXMLSignatureProductionPlaceV2* GetSignatureProductionPlaceV2();

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  TElXMLSignaturePolicyIdentifier FSignaturePolicyIdentifier;
  TElXMLCertIDList FSigningCertificate;
  TElXMLCertIDListV2 FSigningCertificateV2;
  UString FSignedTime;
  std::unique_ptr<TElXMLSignerRole> FSignerRole;
  std::unique_ptr<TElXMLSignerRoleV2> FSignerRoleV2;
  std::unique_ptr<TElXMLSignatureProductionPlace> FSignatureProductionPlace;
  std::unique_ptr<TElXMLSignatureProductionPlaceV2> FSignatureProductionPlaceV2;
  UString FID;
  // The places of the SigningTime and SigningCertificate elements read, -1 for none.
  int32_t FSigningTimeIndex = -1;
  int32_t FSigningCertificateIndex = -1;
};

class TElXMLSignedDataObjectProperties : public TElXMLAdESElement {
 public:
  explicit TElXMLSignedDataObjectProperties(TSBXAdESVersion version, UString name = u"SignedDataObjectProperties",
                                            bool v141 = false);
  void Clear() override;
  // A child other than the four it knows raises 725009.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCommitmentTypeIndicationList& GetCommitmentTypeIndications() { return FCommitmentTypeIndications; }
  TElXMLDataObjectFormatList& GetDataObjectFormats() { return FDataObjectFormats; }
  // Of the class the version's time-stamps take (CreateTimestampList).
  TElXMLCustomTimestampList& GetAllDataObjectsTimestamps() { return *FAllDataObjectsTimestamps; }
  TElXMLCustomTimestampList& GetIndividualDataObjectsTimestamps() { return *FIndividualDataObjectsTimestamps; }

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  UString FID;
  TElXMLCommitmentTypeIndicationList FCommitmentTypeIndications;
  TElXMLDataObjectFormatList FDataObjectFormats;
  std::unique_ptr<TElXMLCustomTimestampList> FAllDataObjectsTimestamps;
  std::unique_ptr<TElXMLCustomTimestampList> FIndividualDataObjectsTimestamps;
};

class TElXMLSignedProperties : public TElXMLAdESElement {
 public:
  explicit TElXMLSignedProperties(TSBXAdESVersion version, UString name = u"SignedProperties", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLSignedSignatureProperties* GetSignedSignatureProperties();
  TElXMLSignedDataObjectProperties* GetSignedDataObjectProperties();
  bool HasSignedDataObjectProperties() const { return FSignedDataObjectProperties != nullptr; }

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  UString FID;
  std::unique_ptr<TElXMLSignedSignatureProperties> FSignedSignatureProperties;
  std::unique_ptr<TElXMLSignedDataObjectProperties> FSignedDataObjectProperties;
};

class TElXMLUnsignedDataObjectProperty : public TElXMLAnyType {
 public:
  explicit TElXMLUnsignedDataObjectProperty(TSBXAdESVersion version, UString name = u"UnsignedDataObjectProperty",
                                            bool v141 = false)
      : TElXMLAnyType(version, std::move(name), v141) {}
};

class TElXMLUnsignedSignatureProperties : public TElXMLAdESElement {
 public:
  explicit TElXMLUnsignedSignatureProperties(TSBXAdESVersion version,
                                             UString name = u"UnsignedSignatureProperties", bool v141 = false);
  void Clear() override;
  // Loads every property it knows, skips the others, and then tells the form.
  void LoadFromXML(TElXMLDOMElement* element) override;
  // Writes the Id, the counter-signatures and the properties of the form's chain; while the form
  // is the one the load found, also every property read (none is left out for being empty). A
  // property read and unchanged is written as it was read. Of the 1.4.1 archive time-stamps and
  // the time-stamp validation data only those read are written, in their places: the engine
  // appends those it makes to the document itself.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  // 726279 for versions 1.1.1 and 1.2.2.
  void SetID(const UString& v);
  TSBXAdESForm GetXAdESForm() const { return FXAdESForm; }
  // 726280 for a form the version does not have.
  void SetXAdESForm(TSBXAdESForm value);

  TElXMLCounterSignatureList& GetCounterSignatures() { return FCounterSignatures; }
  // None for the lists a version does not have; the others are of the class the version's
  // time-stamps take (CreateTimestampList).
  TElXMLCustomTimestampList* GetSignatureTimestamps() { return FSignatureTimestamps.get(); }
  TElXMLCustomTimestampList* GetRefsOnlyTimestamps() { return FRefsOnlyTimestamps.get(); }
  TElXMLCustomTimestampList* GetRefsOnlyTimestampsV2() { return FRefsOnlyTimestampsV2.get(); }
  TElXMLCustomTimestampList* GetSigAndRefsTimestamps() { return FSigAndRefsTimestamps.get(); }
  TElXMLCustomTimestampList* GetSigAndRefsTimestampsV2() { return FSigAndRefsTimestampsV2.get(); }
  TElXMLCustomTimestampList* GetArchiveTimestamps() { return FArchiveTimestamps.get(); }
  TElXMLCustomTimestampList* GetArchiveTimestampsV141() { return FArchiveTimestampsV141.get(); }
  TElXMLTimeStampValidationDataList* GetTimeStampValidationDataList() { return FTimeStampValidationDataList.get(); }
  // Every time-stamp list the version has: signature, SigAndRefs (and V2), RefsOnly (and V2),
  // archive (and 1.4.1).
  std::vector<TElXMLCustomTimestampList*> GetTimestampLists();

  TElXMLCompleteCertificateRefs* GetCompleteCertificateRefs();
  TElXMLCertIDListV2* GetCompleteCertificateRefsV2();
  TElXMLCompleteRevocationRefs* GetCompleteRevocationRefs();
  TElXMLCompleteCertificateRefs* GetAttributeCertificateRefs();
  TElXMLCertIDListV2* GetAttributeCertificateRefsV2();
  TElXMLCompleteRevocationRefs* GetAttributeRevocationRefs();
  TElXMLCertificateValues* GetCertificateValues();
  TElXMLRevocationValues* GetRevocationValues();
  TElXMLCertificateValues* GetAttrAuthoritiesCertValues();
  TElXMLRevocationValues* GetAttributeRevocationValues();
  // True when validation data is present: complete certificate or revocation references,
  // attribute certificate or revocation references (from 1.2.2), certificate or revocation
  // values, attribute-authority certificate or attribute revocation values (from 1.3.2).
  bool HasValidationData() const;

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  void DetectForm();
  // The form's chain of properties, with its stops.
  void SaveForm(TElXMLAdESWriter& w);
  bool Newer() const { return FVersion >= XAdES_v1_3_2; }

  UString FID;
  TSBXAdESForm FXAdESForm = XAdES_A;
  // The form the last load found; none before a load and after Clear.
  std::optional<TSBXAdESForm> FReadForm;
  TElXMLCounterSignatureList FCounterSignatures;
  std::unique_ptr<TElXMLCustomTimestampList> FSignatureTimestamps;
  std::unique_ptr<TElXMLCompleteCertificateRefs> FCompleteCertificateRefs;
  std::unique_ptr<TElXMLCertIDListV2> FCompleteCertificateRefsV2;
  std::unique_ptr<TElXMLCompleteRevocationRefs> FCompleteRevocationRefs;
  std::unique_ptr<TElXMLCompleteCertificateRefs> FAttributeCertificateRefs;
  std::unique_ptr<TElXMLCertIDListV2> FAttributeCertificateRefsV2;
  std::unique_ptr<TElXMLCompleteRevocationRefs> FAttributeRevocationRefs;
  std::unique_ptr<TElXMLCustomTimestampList> FRefsOnlyTimestamps, FRefsOnlyTimestampsV2;
  std::unique_ptr<TElXMLCustomTimestampList> FSigAndRefsTimestamps, FSigAndRefsTimestampsV2;
  std::unique_ptr<TElXMLCertificateValues> FCertificateValues;
  std::unique_ptr<TElXMLRevocationValues> FRevocationValues;
  std::unique_ptr<TElXMLCertificateValues> FAttrAuthoritiesCertValues;
  std::unique_ptr<TElXMLRevocationValues> FAttributeRevocationValues;
  std::unique_ptr<TElXMLCustomTimestampList> FArchiveTimestamps, FArchiveTimestampsV141;
  std::unique_ptr<TElXMLTimeStampValidationDataList> FTimeStampValidationDataList;
};

class TElXMLUnsignedProperties : public TElXMLAdESElement {
 public:
  explicit TElXMLUnsignedProperties(TSBXAdESVersion version, UString name = u"UnsignedProperties", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLUnsignedSignatureProperties* GetUnsignedSignatureProperties();
  bool HasUnsignedSignatureProperties() const { return FUnsignedSignatureProperties != nullptr; }
  TElXMLAnyTypeList& GetUnsignedDataObjectProperties() { return FUnsignedDataObjectProperties; }

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  UString FID;
  std::unique_ptr<TElXMLUnsignedSignatureProperties> FUnsignedSignatureProperties;
  TElXMLAnyTypeList FUnsignedDataObjectProperties;
  // The place of the UnsignedDataObjectProperties element read, -1 for none.
  int32_t FDataObjectPropertiesIndex = -1;
};

}  // namespace selvaro
