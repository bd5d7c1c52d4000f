// The XAdES engine: the signer that builds the qualifying properties of a new signature, the
// verifier that binds to the qualifying properties of a loaded signature (its version, form and
// signing certificates) and inserts counter-signatures into it, and their common base.
//
// The signer is the XML signer's extension (TElXMLSigner::SetXAdESProcessor), the verifier the
// XML loader's (TElXMLVerifier::SetXAdESProcessor). Counter-signing a loaded signature:
//   TElXMLVerifier loader;  TElXAdESVerifier verifier;
//   loader.SetXAdESProcessor(&verifier);
//   loader.Load(signatureElement);           // binds the verifier to the signature's properties
//   TElXMLSigner signer;  TElXAdESSigner xades;  (configured; signer.SetXAdESProcessor(&xades))
//   xades.SetXAdESVersion(XAdES_v1_3_2); ... xades.Generate();
//   verifier.AddCounterSignature(signer);     // 726291 for a form above EPES
#pragma once

#include <functional>
#include <memory>

#include "security/pki/SBCustomCertStorage.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xmldsig/SBXMLSigExtension.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {

enum TElXAdESIncludedProperty : uint8_t {
  xipSignerRole = 0,
  xipProductionPlace = 1,
  xipSignerRoleV2 = 2,
  xipProductionPlaceV2 = 3,
};
using TElXAdESIncludedProperties = uint8_t;  // a set of 1 << TElXAdESIncludedProperty
inline constexpr TElXAdESIncludedProperties XAdESIncluded(TElXAdESIncludedProperty p) { return uint8_t(1u << p); }

enum TSBXAdESOption : uint8_t { xoUseHexSerialNumber = 0 };
using TSBXAdESOptions = uint8_t;

// What the signer and the verifier share, the factory of XAdES objects for a loading signature
// among it.
class TElXAdESProcessor : public virtual TElXMLQualifyingPropertiesFactory {
 public:
  TElXAdESProcessor() = default;
  virtual ~TElXAdESProcessor();
  TElXAdESProcessor(const TElXAdESProcessor&) = delete;
  TElXAdESProcessor& operator=(const TElXAdESProcessor&) = delete;

  TElXAdESIncludedProperties GetIncluded() const { return FIncluded; }
  void SetIncluded(TElXAdESIncludedProperties v) { FIncluded = v; }
  TSBXAdESOptions GetXAdESOptions() const { return FXAdESOptions; }
  void SetXAdESOptions(TSBXAdESOptions v) { FXAdESOptions = v; }
  TSBXAdESForm GetXAdESForm() const { return FXAdESForm; }
  TSBXAdESVersion GetXAdESVersion() const { return FXAdESVersion; }
  // 0 means none.
  TElDateTime GetSigningTime() const { return FSigningTime; }
  TElXMLQualifyingProperties* GetQualifyingProperties() const { return FQualifyingProperties; }
  TElXMLQualifyingPropertiesReferenceList& GetQualifyingPropertiesReferences() { return FQualifyingPropertiesReferences; }
  TElCustomCertStorage* GetSigningCertificates() const { return FSigningCertificates; }
  TElXMLSignaturePolicyId* GetPolicyId() const { return FPolicyId; }
  TElXMLSignatureProductionPlace* GetProductionPlace() const { return FProductionPlace; }
  TElXMLSignatureProductionPlaceV2* GetProductionPlaceV2() const { return FProductionPlaceV2; }
  TElXMLSignerRole* GetSignerRole() const { return FSignerRole; }
  TElXMLSignerRoleV2* GetSignerRoleV2() const { return FSignerRoleV2; }

  // Makes sure the qualifying properties have UnsignedProperties and UnsignedSignatureProperties
  // elements, appending the missing ones as last children; 726285 without a QualifyingProperties
  // element.
  void EnsureUnsignedSignatureProperties(TElXMLCustomFormatter* formatter = nullptr);
  // Writes the property and appends it as the last child of the UnsignedSignatureProperties.
  TElXMLDOMElement* AppendUnsignedSignatureProperty(TElXMLAdESElement& property,
                                                    TElXMLCustomFormatter* formatter = nullptr);
  // Loads the unsigned signature properties again from their element and takes their form and
  // the version they show.
  virtual void ReloadUnsignedSignatureProperties();

  // Adds a counter-signature to the bound signature: 726291 for a form above EPES, then an empty
  // CounterSignature element is appended to the unsigned signature properties (created when
  // missing) and handed to saveInto, which places the new ds:Signature in it. When saveInto
  // fails, the element is removed and the error passes on; the created unsigned properties stay.
  // On success the unsigned signature properties are reloaded.
  void AddCounterSignature(const std::function<void(TElXMLDOMElement* counterSignature)>& saveInto,
                           TElXMLCustomFormatter* formatter = nullptr);
  // The same with an XML signer: references of signer that point by Id into the bound signature
  // and have no digest yet are resolved there and digested first; the signer then makes an
  // enveloped signature and saves it into the CounterSignature element.
  void AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter = nullptr);

  // The factory: objects for QualifyingProperties and QualifyingPropertiesReference elements of
  // the four XAdES namespaces, none for others.
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateQualifyingProperties(const TElXMLDOMElement& element) override;
  std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf> CreateQualifyingPropertiesReference(
      const TElXMLDOMElement& element) override;
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateEmptyQualifyingProperties() override;
  UString GetReferenceType(UStringView xadesNamespace) const override;

  // Fired before an unsigned property is appended.
  std::function<void(TElXAdESProcessor& sender, TElXMLAdESElement& element)> OnBeforeSaveUnsignedProperty;

 protected:
  // The extended-form rule and the version the loaded properties show.
  void TakeFormAndVersion();
  static TSBXAdESVersion ShownVersion(TElXMLQualifyingProperties& qp);

  TElXAdESIncludedProperties FIncluded = 0;
  TSBXAdESOptions FXAdESOptions = 0;
  TElXMLSignaturePolicyId* FPolicyId = nullptr;
  TElXMLSignatureProductionPlace* FProductionPlace = nullptr;
  TElXMLSignatureProductionPlaceV2* FProductionPlaceV2 = nullptr;
  TElXMLSignerRole* FSignerRole = nullptr;
  TElXMLSignerRoleV2* FSignerRoleV2 = nullptr;
  TElDateTime FSigningTime = 0;
  TElCustomCertStorage* FSigningCertificates = nullptr;
  TElXMLQualifyingProperties* FQualifyingProperties = nullptr;
  std::unique_ptr<TElXMLQualifyingProperties> FOwnedQualifyingProperties;
  TElXMLQualifyingPropertiesReferenceList FQualifyingPropertiesReferences;
  TSBXAdESForm FXAdESForm = XAdES;
  TSBXAdESVersion FXAdESVersion = XAdES_v1_1_1;
  TElXMLDOMElement* FSignedInfoElement = nullptr;
  TElXMLDOMElement* FSignatureValueElement = nullptr;
};

// Builds the qualifying properties of a new signature.
class TElXAdESSigner : public TElXAdESProcessor, public TElXMLSignerExtension {
 public:
  TElXAdESSigner();
  ~TElXAdESSigner() override;

  // A new version also maps the form: XAdES becomes EPES from 1.2.2 on; 1.1.1 and 1.2.2 take
  // standard forms; 1.1.1 has XAdES for BES and EPES.
  void SetXAdESVersion(TSBXAdESVersion value);
  void SetXAdESForm(TSBXAdESForm value) { FXAdESForm = value; }
  // The time is written as it is, with "Z": give UTC (UTCNow()).
  void SetSigningTime(TElDateTime value) { FSigningTime = value; }
  // Not owned; the storage must outlive the signer's use of it.
  void SetSigningCertificates(TElCustomCertStorage* storage);
  // Of the certificate digests and of the SignedProperties reference; SHA-1 by default.
  TElXMLDigestMethod GetSigningCertificatesDigestMethod() const { return FSigningCertificatesDigestMethod; }
  void SetSigningCertificatesDigestMethod(TElXMLDigestMethod v) { FSigningCertificatesDigestMethod = v; }
  TElXMLDigestMethod GetSignedPropertiesReferenceDigestMethod() const override { return FSigPropReferenceDigestMethod; }
  void SetSignedPropertiesReferenceDigestMethod(TElXMLDigestMethod v) { FSigPropReferenceDigestMethod = v; }

  // Builds new qualifying properties (owned) of the version and form from the settings.
  void Generate();
  void Generate(TSBXAdESForm form);
  // Back to the settings of a new signer, but version and form.
  void Clear();

  // What the XML signer asks of it.
  TElXMLQualifyingProperties* GetQualifyingProperties() override { return FQualifyingProperties; }
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> GetQualifyingPropertiesReferences() override;
  // No time-stamping client can be attached: nothing to time-stamp.
  bool HasTimestampClient() const override { return false; }
  int32_t TimestampDataObjects(TElXMLReferenceList& references, TElXMLCustomFormatter* formatter) override;
  // Once the signature value exists: 726285 when the properties were not written; 726286 for the
  // forms from C up, whose validation data nothing here collects.
  int32_t AddUnsignedObjects(TElXMLDOMElement* signedInfo, TElXMLDOMElement* signatureValue,
                             TElXMLCustomFormatter* formatter, TElXMLObjectList& objects,
                             TElXMLReferenceList& references, TElXMLKeyInfo& keyInfo) override;

 private:
  std::unique_ptr<TElXMLSignaturePolicyId> FOwnPolicyId;
  std::unique_ptr<TElXMLSignatureProductionPlace> FOwnProductionPlace;
  std::unique_ptr<TElXMLSignatureProductionPlaceV2> FOwnProductionPlaceV2;
  std::unique_ptr<TElXMLSignerRole> FOwnSignerRole;
  std::unique_ptr<TElXMLSignerRoleV2> FOwnSignerRoleV2;
  TElXMLDigestMethod FSigningCertificatesDigestMethod = xdmSHA1;
  TElXMLDigestMethod FSigPropReferenceDigestMethod = xdmSHA1;
};

// Binds to the qualifying properties of a loaded signature.
class TElXAdESVerifier : public TElXAdESProcessor, public TElXMLVerifierExtension {
 public:
  TElXAdESVerifier();
  ~TElXAdESVerifier() override;

  // Binds to qualifyingProperties (not owned; none or empty ones leave version and form as they
  // were) and the signature's SignedInfo and SignatureValue elements. signatureCertificates
  // (may be none) are the certificates the signature carries; those that the signing-certificate
  // identifiers name go to SigningCertificates, as do those of CertStorage.
  void Load(TElXMLQualifyingProperties* qualifyingProperties, TElXMLDOMElement* signedInfo,
            TElXMLDOMElement* signatureValue, TElCustomCertStorage* signatureCertificates);
  // Called by the XML loader once its model is read: binds to the model's qualifying properties,
  // SignedInfo and SignatureValue, with the certificates of its KeyInfo.
  void Load(TElXMLVerifier& verifier) override;
  // Candidate certificates given by the caller; not owned.
  void SetCertStorage(TElCustomCertStorage* storage) { FCertStorage = storage; }
  int32_t GetCertIDCount() const { return FCertIDs ? FCertIDs->Count() : 0; }
  int32_t GetCertIDV2Count() const { return FCertIDV2s ? FCertIDV2s->Count() : 0; }

 private:
  void AddMatching(TElCustomCertStorage& source);

  TElCustomCertStorage* FCertStorage = nullptr;
  TElXMLCertIDList* FCertIDs = nullptr;
  TElXMLCertIDListV2* FCertIDV2s = nullptr;
  TElMemoryCertStorage FOwnSigningCertificates;
};

}  // namespace selvaro
