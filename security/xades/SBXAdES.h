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
#include "security/pki/SBTSPClient.h"
#include "security/pki/SBTSPInfo.h"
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

// Decoded time-stamp tokens, owned.
using TElClientTSPInfoList = std::vector<std::unique_ptr<TElClientTSPInfo>>;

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
  // How the data a new time-stamp covers is serialized; canonical XML 1.0 by default.
  TElXMLCanonicalizationMethod GetTimestampCanonicalizationMethod() const { return FTimestampCanonicalizationMethod; }
  void SetTimestampCanonicalizationMethod(TElXMLCanonicalizationMethod v) { FTimestampCanonicalizationMethod = v; }
  // Where time-stamp digests are made; none selects the default manager. Not owned.
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

  // Each adds one time-stamp property from client's token to the unsigned signature properties
  // of the bound signature and returns 0, or returns the client's result and adds nothing. The
  // data a property covers is what the implicit mechanism of XAdES 1.3.2 says (see
  // AddCoveredData); versions 1.1.1 and 1.2.2, which name it with Include children, raise 726274.
  // None adds nothing and returns 0.
  virtual int32_t AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) = 0;
  virtual int32_t AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) = 0;
  virtual int32_t AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) = 0;
  virtual int32_t AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) = 0;

  // Feeds into timestamp (AddTimestampData, with its canonicalization method) the data that a
  // time-stamp property of its name covers in the bound signature, in the order XAdES gives:
  //   SignatureTimeStamp: ds:SignatureValue.
  //   SigAndRefsTimeStamp(V2): ds:SignatureValue, every SignatureTimeStamp, then the complete
  //     certificate (V2) and revocation references and the attribute certificate (V2) and
  //     revocation references that are present.
  //   RefsOnlyTimeStamp(V2): those references alone.
  //   ArchiveTimeStamp: every ds:Reference's processed content in SignedInfo order, ds:SignedInfo,
  //     ds:SignatureValue, ds:KeyInfo, the unsigned signature properties before the time-stamp
  //     (all of them for one not yet written), every ds:Object but the one holding the qualifying
  //     properties (the 1.4.1 form also leaves out the ds:Objects a ds:Reference points at).
  //   AllDataObjectsTimeStamp: every ds:Reference's processed content but the SignedProperties'.
  // A reference that has no content yet is resolved within the document ("" or "#Id") on a copy.
  // 724993 "Internal error: No data to hash specified." for another name (an
  // IndividualDataObjectsTimeStamp names its data with Include children).
  void AddCoveredData(TElXMLGenericTimestamp& timestamp);
  // Whether info (one of timestamp's tokens) stamps what timestamp covers: its Include children
  // when it has any (each without data, node or reference is resolved by its same-document URI),
  // else the data AddCoveredData feeds. Only the imprint is compared: the token's own signature
  // is not checked here.
  bool CheckTimestamp(TElXMLGenericTimestamp& timestamp, const TElClientTSPInfo* info);
  // Appends to list the decoded tokens of timestamps (none adds nothing): every token of every
  // time-stamp of a generic list, else each time-stamp's first; tokens that do not decode are
  // left out.
  void LoadTimestampInfos(TElClientTSPInfoList& list, TElXMLCustomTimestampList* timestamps);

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
  // 726285: no qualifying properties, or none written yet.
  [[noreturn]] static void QualifyingPropertiesNotFound();
  // The extended-form rule and the version the loaded properties show.
  void TakeFormAndVersion();
  static TSBXAdESVersion ShownVersion(TElXMLQualifyingProperties& qp);
  // A new time-stamp property of that name, with client's token over what it covers when result
  // is 0 (726274 for the versions before 1.3.2).
  std::unique_ptr<TElXMLGenericTimestamp> StampedProperty(const UString& name, TElCustomTSPClient* client,
                                                          int32_t& result);
  // The body of the four adders: a time-stamp property of that name from client's token over
  // what it covers, written into the document and added to list.
  int32_t AddTimestampProperty(const UString& name, TElXMLCustomTimestampList& list, TElCustomTSPClient* client,
                               TElXMLCustomFormatter* formatter);
  TElXMLUnsignedSignatureProperties* UnsignedSignatureProperties();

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
  // The references of the bound signature (none before); not owned.
  TElXMLReferenceList* FReferences = nullptr;
  TElXMLCanonicalizationMethod FTimestampCanonicalizationMethod = xcmCanon;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;

 private:
  void AddReferencesData(TElXMLGenericTimestamp& timestamp, bool signedProperties);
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

  // The client of the signature time-stamp (and, outside compatibility mode, of the SigAndRefs,
  // RefsOnly and archive time-stamps); not owned.
  TElCustomTSPClient* GetTSPClient() const { return FTSPClient; }
  void SetTSPClient(TElCustomTSPClient* client) { FTSPClient = client; }
  // Further clients of each kind, each making one more time-stamp property; they borrow them.
  TElCustomTSPClientList& GetAllDataObjectsTSPClients() { return FAllDataObjectsTSPClients; }
  TElCustomTSPClientList& GetSignatureTSPClients() { return FSignatureTSPClients; }
  TElCustomTSPClientList& GetRefsOnlyTSPClients() { return FRefsOnlyTSPClients; }
  TElCustomTSPClientList& GetSigAndRefsTSPClients() { return FSigAndRefsTSPClients; }
  TElCustomTSPClientList& GetArchiveTSPClients() { return FArchiveTSPClients; }
  // With it, a client's result other than 0 leaves its time-stamp out and signing goes on.
  bool GetIgnoreTimestampFailure() const { return FIgnoreTimestampFailure; }
  void SetIgnoreTimestampFailure(bool v) { FIgnoreTimestampFailure = v; }

  int32_t AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;

  // What the XML signer asks of it.
  TElXMLQualifyingProperties* GetQualifyingProperties() override { return FQualifyingProperties; }
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> GetQualifyingPropertiesReferences() override;
  // True when a client of any kind is set.
  bool HasTimestampClient() const override;
  // One AllDataObjectsTimeStamp per all-data-objects client, over the references' content,
  // written into the SignedDataObjectProperties before the SignedProperties are digested. The
  // first client result other than 0 is returned, unless IgnoreTimestampFailure.
  int32_t TimestampDataObjects(TElXMLReferenceList& references, TElXMLCustomFormatter* formatter) override;
  // Once the signature value exists: 726285 when the properties were not written. Then the
  // time-stamps of the form: the signature time-stamp (TSPClient, then each signature client);
  // for forms from C up, the validation data, which nothing here collects (726286), unless the
  // caller filled the references or values into the unsigned signature properties
  // (compatibility mode); for forms from X up the SigAndRefs, then the RefsOnly time-stamps;
  // for A the archive time-stamp. Outside compatibility mode TSPClient serves every kind, in it
  // only the signature time-stamp. A client result other than 0 ends it with that result,
  // unless IgnoreTimestampFailure. A form that needs a time-stamp of a kind for which no client
  // is set raises 726283 "No TSP Client available.".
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
  TElCustomTSPClient* FTSPClient = nullptr;
  TElCustomTSPClientList FAllDataObjectsTSPClients{false}, FSignatureTSPClients{false}, FRefsOnlyTSPClients{false},
      FSigAndRefsTSPClients{false}, FArchiveTSPClients{false};
  bool FIgnoreTimestampFailure = false;
};

// Binds to the qualifying properties of a loaded signature.
class TElXAdESVerifier : public TElXAdESProcessor, public TElXMLVerifierExtension {
 public:
  TElXAdESVerifier();
  ~TElXAdESVerifier() override;

  // Binds to qualifyingProperties (not owned; none or empty ones leave version and form as they
  // were) and the signature's SignedInfo and SignatureValue elements and references (may be
  // none; not owned). signatureCertificates (may be none) are the certificates the signature
  // carries; those that the signing-certificate identifiers name go to SigningCertificates, as
  // do those of CertStorage. Then the time-stamp tokens are gathered
  // (LoadUnsignedSignatureProperties).
  void Load(TElXMLQualifyingProperties* qualifyingProperties, TElXMLDOMElement* signedInfo,
            TElXMLDOMElement* signatureValue, TElCustomCertStorage* signatureCertificates,
            TElXMLReferenceList* references = nullptr);
  // Called by the XML loader once its model is read: binds to the model's qualifying properties,
  // SignedInfo and SignatureValue, with the certificates of its KeyInfo.
  void Load(TElXMLVerifier& verifier) override;
  // Candidate certificates given by the caller; not owned.
  void SetCertStorage(TElCustomCertStorage* storage) { FCertStorage = storage; }
  int32_t GetCertIDCount() const { return FCertIDs ? FCertIDs->Count() : 0; }
  int32_t GetCertIDV2Count() const { return FCertIDV2s ? FCertIDV2s->Count() : 0; }

  // The loaded unsigned signature properties again, and the time-stamp tokens gathered anew.
  void ReloadUnsignedSignatureProperties() override;
  // Gathers the decoded tokens of the loaded time-stamps into the six lists and chooses the
  // signature time-stamp's: for 1.3.2 and 1.4.1 the first token of the first signature
  // time-stamp without Include children, for 1.2.2 that of the first one whose Include points at
  // the SignatureValue's Id (1.1.1 time-stamps name their data otherwise: none).
  void LoadUnsignedSignatureProperties();
  void ClearTSPInfos();
  // The chosen signature time-stamp's token (not the caller's), or none.
  const TElClientTSPInfo* GetTimestamp() const { return FTSPInfo; }
  const TElClientTSPInfoList& GetIndividualDataObjectsTSPInfos() const { return FIndividualDataObjectsTSPInfos; }
  const TElClientTSPInfoList& GetAllDataObjectsTSPInfos() const { return FAllDataObjectsTSPInfos; }
  const TElClientTSPInfoList& GetSignatureTSPInfos() const { return FSignatureTSPInfos; }
  const TElClientTSPInfoList& GetRefsOnlyTSPInfos() const { return FRefsOnlyTSPInfos; }
  const TElClientTSPInfoList& GetSigAndRefsTSPInfos() const { return FSigAndRefsTSPInfos; }
  const TElClientTSPInfoList& GetArchiveTSPInfos() const { return FArchiveTSPInfos; }
  // The generation time of the chosen signature time-stamp, and the latest of the archive
  // time-stamps, counting only tokens whose imprint matches what their property covers
  // (CheckTimestamp; the tokens' own signatures are not checked); 0 for none. The archive
  // tokens are checked on the first request, not while loading: each covers the whole signed
  // content.
  TElDateTime GetCertifiedSigningTime() const { return FCertifiedSigningTime; }
  TElDateTime GetLastArchivalTime();

  // Time-stamps added to the loaded signature; the unsigned signature properties are reloaded
  // after each. A property of a lower form than the signature's is refused with 726291.
  int32_t AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;

 private:
  void AddMatching(TElCustomCertStorage& source);
  // Whether the token checks, a non-fatal error counting as no.
  bool Matches(TElXMLGenericTimestamp& timestamp, const TElClientTSPInfo& info);
  int32_t AddLoadedTimestamp(const UString& name, TElXMLCustomTimestampList* list, TSBXAdESForm upTo,
                             TElCustomTSPClient* client, TElXMLCustomFormatter* formatter);

  TElCustomCertStorage* FCertStorage = nullptr;
  TElXMLCertIDList* FCertIDs = nullptr;
  TElXMLCertIDListV2* FCertIDV2s = nullptr;
  TElMemoryCertStorage FOwnSigningCertificates;
  const TElClientTSPInfo* FTSPInfo = nullptr;
  TElClientTSPInfoList FIndividualDataObjectsTSPInfos, FAllDataObjectsTSPInfos, FSignatureTSPInfos, FRefsOnlyTSPInfos,
      FSigAndRefsTSPInfos, FArchiveTSPInfos;
  TElDateTime FCertifiedSigningTime = 0;
  TElDateTime FLastArchivalTime = 0;
  // Each gathered archive token with its time-stamp, until GetLastArchivalTime has checked them.
  std::vector<std::pair<TElXMLGenericTimestamp*, const TElClientTSPInfo*>> FUncheckedArchiveTokens;
};

}  // namespace selvaro
