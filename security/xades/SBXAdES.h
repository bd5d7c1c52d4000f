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
//   verifier.AddCounterSignature(signer);     // the new ds:Signature; 726291 for a form above EPES
//
// The property classes (SBXMLAdESProps.h), the certificates, CRLs, OCSP responses and storages
// (security/pki) are only named here: include their headers where their members are used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "security/base/SBComponent.h"
// The signer's GetQualifyingProperties narrows the extension's return type to
// TElXMLQualifyingProperties, which must then be a complete type here; the properties it holds,
// the certificates and the storages are only named (SBXMLAdESProps.h, security/pki).
#include "security/xades/SBXMLAdESQualifying.h"
#include "security/xades/SBXMLAdESTSPClientList.h"
#include "security/xmldsig/SBXMLSigExtension.h"

namespace selvaro {

class TElCertificateRevocationList;
class TElClientTSPInfo;
class TElCustomCertStorage;
class TElCustomCryptoProviderManager;
class TElCustomTSPClient;
class TElMemoryCertStorage;
class TElOCSPResponse;
class TElX509Certificate;
class TElXMLCRLRef;
class TElXMLCertIDList;
class TElXMLCertIDListV2;
class TElXMLCertificateValues;
class TElXMLCompleteCertificateRefs;
class TElXMLCompleteRevocationRefs;
class TElXMLCustomTimestampList;
class TElXMLGenericTimestamp;
class TElXMLOCSPRef;
class TElXMLRevocationValues;
class TElXMLSignaturePolicyId;
class TElXMLSignatureProductionPlace;
class TElXMLSignatureProductionPlaceV2;
class TElXMLSigner;
class TElXMLSignerRole;
class TElXMLSignerRoleV2;
class TElXMLTimeStampValidationData;
class TElXMLUnsignedSignatureProperties;
using TElXMLTimeStampValidationDataList = TElXAdESList<TElXMLTimeStampValidationData>;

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

// What collecting the validation data of certificates came to.
enum TSBXAdESValidationResult : uint8_t {
  // A certificate of a chain is revoked, outside its validity period at the validation moment, or
  // its signature does not verify with its issuer's key.
  xvrInvalid = 0,
  // An issuer, the revocation data of a certificate, or a trusted certificate in the chain is
  // missing.
  xvrIncomplete = 1,
  xvrComplete = 2,
};

// Decides on a certificate of a chain in place of the engine's own checks of its signature and
// validity period; revocation data is collected and consulted all the same.
class TElXAdESCertificateValidator : public TElComponent {
 public:
  // Whether certificate, issued by issuer (itself for a self-signed one), is valid at moment.
  virtual bool ValidateCertificate(const TElX509Certificate& certificate, const TElX509Certificate& issuer,
                                   TElDateTime moment) = 0;
};

// The certificates, CRLs and OCSP responses that validate some certificates, and what their
// collection came to. The objects belong to the processor's PKI cache.
// A certificate of a chain that its revocation data calls revoked at the validation moment.
struct TElXAdESRevokedCertificate {
  const TElX509Certificate* Certificate = nullptr;
  TElDateTime RevocationTime = 0;
};

struct TElXAdESValidationData {
  // Every certificate of the chains, the validated ones first, each once.
  std::vector<const TElX509Certificate*> Certificates;
  std::vector<const TElCertificateRevocationList*> CRLs;
  std::vector<const TElOCSPResponse*> OCSPResponses;
  std::vector<TElXAdESRevokedCertificate> Revoked;
  TSBXAdESValidationResult Result = xvrComplete;
};

// What the signer writes into new qualifying properties, and what the verifier read from the
// loaded ones. The element objects are the signer's own or the loaded signature's; the storage
// is the caller's, the signer's own or the verifier's.
struct TElXAdESSigningParameters {
  TElXAdESIncludedProperties Included = 0;
  TSBXAdESOptions XAdESOptions = 0;
  TSBXAdESForm XAdESForm = XAdES;
  TSBXAdESVersion XAdESVersion = XAdES_v1_1_1;
  // 0 means none.
  TElDateTime SigningTime = 0;
  TElXMLSignaturePolicyId* PolicyId = nullptr;
  TElXMLSignatureProductionPlace* ProductionPlace = nullptr;
  TElXMLSignatureProductionPlaceV2* ProductionPlaceV2 = nullptr;
  TElXMLSignerRole* SignerRole = nullptr;
  TElXMLSignerRoleV2* SignerRoleV2 = nullptr;
  TElCustomCertStorage* SigningCertificates = nullptr;
};

// The signature being processed: its qualifying properties (generated and owned by the signer,
// or loaded) and the parts of it that time-stamps and counter-signatures reach. The links are
// none before and never owned.
struct TElXAdESSignatureBinding {
  TElXMLQualifyingProperties* QualifyingProperties = nullptr;
  std::unique_ptr<TElXMLQualifyingProperties> OwnedQualifyingProperties;
  TElXMLQualifyingPropertiesReferenceList QualifyingPropertiesReferences;
  TElXMLDOMElement* SignedInfoElement = nullptr;
  TElXMLDOMElement* SignatureValueElement = nullptr;
  TElXMLReferenceList* References = nullptr;
  TElXMLKeyInfo* KeyInfo = nullptr;
  TElXMLObjectList* Objects = nullptr;
};

// How new time-stamps are made. The manager is not owned.
struct TElXAdESTimestampSettings {
  TElXMLCanonicalizationMethod CanonicalizationMethod = xcmCanon;
  TElCustomCryptoProviderManager* CryptoProviderManager = nullptr;
};

// How validation data is collected, and the moments fixed for the steps under way. The storage
// and the validator are not owned.
struct TElXAdESValidationSettings {
  int32_t GracePeriod = 0;
  bool OfflineMode = false;
  TElCustomCertStorage* TrustedCertificates = nullptr;
  TElDateTime ValidationMoment = 0;
  bool ForceCompleteChainValidation = true;
  bool IgnoreChainValidationErrors = false;
  TElXAdESCertificateValidator* CertificateValidator = nullptr;
  TElDateTime FixedValidationMoment = 0;
  TElDateTime FixedRevocationMoment = 0;
};

// The certificates, CRLs and OCSP responses validation works from, all owned.
struct TElXAdESPKICache {
  TElXAdESPKICache();
  ~TElXAdESPKICache();
  TElXAdESPKICache(const TElXAdESPKICache&) = delete;
  TElXAdESPKICache& operator=(const TElXAdESPKICache&) = delete;

  const TElX509Certificate* SignerCertificate = nullptr;
  // Never none.
  std::unique_ptr<TElMemoryCertStorage> Certificates;
  std::vector<std::unique_ptr<TElCertificateRevocationList>> CRLs;
  std::vector<std::unique_ptr<TElOCSPResponse>> OCSPResponses;
  bool Loaded = false;
};

// What the signer and the verifier share, the factory of XAdES objects for a loading signature
// among it.
class TElXAdESProcessor : public TElComponent, public virtual TElXMLQualifyingPropertiesFactory {
 public:
  TElXAdESProcessor() = default;
  ~TElXAdESProcessor() override;
  TElXAdESProcessor(const TElXAdESProcessor&) = delete;
  TElXAdESProcessor& operator=(const TElXAdESProcessor&) = delete;

  TElXAdESIncludedProperties GetIncluded() const { return FSigning.Included; }
  void SetIncluded(TElXAdESIncludedProperties v) { FSigning.Included = v; }
  TSBXAdESOptions GetXAdESOptions() const { return FSigning.XAdESOptions; }
  void SetXAdESOptions(TSBXAdESOptions v) { FSigning.XAdESOptions = v; }
  TSBXAdESForm GetXAdESForm() const { return FSigning.XAdESForm; }
  TSBXAdESVersion GetXAdESVersion() const { return FSigning.XAdESVersion; }
  // 0 means none.
  TElDateTime GetSigningTime() const { return FSigning.SigningTime; }
  TElXMLQualifyingProperties* GetQualifyingProperties() const { return FBinding.QualifyingProperties; }
  TElXMLQualifyingPropertiesReferenceList& GetQualifyingPropertiesReferences() { return FBinding.QualifyingPropertiesReferences; }
  TElCustomCertStorage* GetSigningCertificates() const { return FSigning.SigningCertificates; }
  TElXMLSignaturePolicyId* GetPolicyId() const { return FSigning.PolicyId; }
  TElXMLSignatureProductionPlace* GetProductionPlace() const { return FSigning.ProductionPlace; }
  TElXMLSignatureProductionPlaceV2* GetProductionPlaceV2() const { return FSigning.ProductionPlaceV2; }
  TElXMLSignerRole* GetSignerRole() const { return FSigning.SignerRole; }
  TElXMLSignerRoleV2* GetSignerRoleV2() const { return FSigning.SignerRoleV2; }
  // How the data a new time-stamp covers is serialized; canonical XML 1.0 by default.
  TElXMLCanonicalizationMethod GetTimestampCanonicalizationMethod() const { return FTimestamping.CanonicalizationMethod; }
  void SetTimestampCanonicalizationMethod(TElXMLCanonicalizationMethod v) { FTimestamping.CanonicalizationMethod = v; }
  // Where time-stamp digests are made; none selects the default manager. Not owned; forgotten
  // when it is destroyed.
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FTimestamping.CryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v);

  // ---- validation settings ----
  // Seconds after the validation moment during which revocation data may still have been issued
  // to count for it; 0 by default.
  int32_t GetGracePeriod() const { return FValidation.GracePeriod; }
  void SetGracePeriod(int32_t v) { FValidation.GracePeriod = v; }
  // With it the retrieval events are not asked: only what the signature, the storages and the
  // PKI cache hold counts. Nothing is ever fetched from the network either way.
  bool GetOfflineMode() const { return FValidation.OfflineMode; }
  void SetOfflineMode(bool v) { FValidation.OfflineMode = v; }
  // The certificates a chain must reach to be trusted. Not owned; forgotten when destroyed.
  TElCustomCertStorage* GetTrustedCertificates() const { return FValidation.TrustedCertificates; }
  void SetTrustedCertificates(TElCustomCertStorage* v);
  // When the chains must be valid; 0: the signing time, or now when there is none.
  TElDateTime GetValidationMoment() const { return FValidation.ValidationMoment; }
  void SetValidationMoment(TElDateTime v) { FValidation.ValidationMoment = v; }
  // True (the default): a chain is followed and checked up to its self-signed root, past trusted
  // certificates; false: it ends at the first trusted certificate.
  bool GetForceCompleteChainValidation() const { return FValidation.ForceCompleteChainValidation; }
  void SetForceCompleteChainValidation(bool v) { FValidation.ForceCompleteChainValidation = v; }
  // With it, validation data that is incomplete or shows an invalid certificate is written as it
  // was collected instead of failing the signature with 726286.
  bool GetIgnoreChainValidationErrors() const { return FValidation.IgnoreChainValidationErrors; }
  void SetIgnoreChainValidationErrors(bool v) { FValidation.IgnoreChainValidationErrors = v; }
  // Not owned; forgotten when destroyed.
  TElXAdESCertificateValidator* GetCertificateValidator() const { return FValidation.CertificateValidator; }
  void SetCertificateValidator(TElXAdESCertificateValidator* v);

  // ---- the PKI cache ----
  // Fills the cache with the certificates of the signature (ExtractAllCertificates).
  virtual void LoadPKICache();
  // Frees what the cache holds.
  void ClearPKICache();
  bool GetCacheLoaded() const { return FCache.Loaded; }
  TElMemoryCertStorage& GetCachedCertificates() { return *FCache.Certificates; }
  const std::vector<std::unique_ptr<TElCertificateRevocationList>>& GetCachedCRLs() const { return FCache.CRLs; }
  const std::vector<std::unique_ptr<TElOCSPResponse>>& GetCachedOCSPResponses() const { return FCache.OCSPResponses; }
  // The cached copy of the first signing certificate, once the cache is loaded.
  const TElX509Certificate* GetCachedSignerCertificate() const { return FCache.SignerCertificate; }

  // ---- validation data ----
  // Fixes the moments the validation-data steps that follow use: the validation moment
  // (ValidationMoment, else the signing time, else now) and, GracePeriod seconds after it, the
  // latest time at which revocation data counts. Returns the latter.
  TElDateTime AllowGracePeriod();
  // Collects, for each certificate of certificates, its chain up to a trusted certificate and
  // the revocation data of each certificate that needs it, at the validation moment. Sources:
  // the PKI cache (loaded first when it is not), TrustedCertificates, the signing certificates
  // and the retrieval events (OnCertificateNeeded, OnOCSPResponseNeeded, OnCRLNeeded). No
  // certificates give an incomplete result.
  TElXAdESValidationData CollectValidationData(const std::vector<const TElX509Certificate*>& certificates);
  // The signing certificates' validation data: CompleteCertificateRefs (their chains' other
  // certificates; CompleteCertificateRefsV2 for the extended forms) added to the unsigned
  // signature properties.
  virtual TSBXAdESValidationResult AddCompleteCertificateRefs(TElXMLCustomFormatter* formatter = nullptr);
  // The same for the certificates of the signer role's certified roles (versions from 1.2.2):
  // AttributeCertificateRefs and AttributeRevocationRefs; nothing without certified roles.
  virtual TSBXAdESValidationResult AddAttributeCertificateRefs(TElXMLCustomFormatter* formatter = nullptr);
  // Form C: the complete certificate and revocation references, then the attribute ones.
  // 726291 when the signature's form is above T. The worst result is returned.
  virtual TSBXAdESValidationResult AddValidationDataRefs(TElXMLCustomFormatter* formatter = nullptr);
  // The references of certificate's chain (without certificate itself) and of its revocation
  // data, added to the given objects.
  virtual TSBXAdESValidationResult AddValidationDataRefs(const TElX509Certificate& certificate,
                                                         TElXMLCompleteCertificateRefs& certificateRefs,
                                                         TElXMLCompleteRevocationRefs& revocationRefs);
  // Form X-L: CertificateValues (the chains, the signing certificates included) and
  // RevocationValues, and the attribute ones for certified roles. 726291 when the signature's
  // form is above X.
  virtual TSBXAdESValidationResult AddValidationDataValues(TElXMLCustomFormatter* formatter = nullptr);
  // certificate's chain (itself included) and its revocation data, added to the given objects.
  virtual TSBXAdESValidationResult AddValidationDataValues(const TElX509Certificate& certificate,
                                                           TElXMLCertificateValues& certificateValues,
                                                           TElXMLRevocationValues& revocationValues);
  // XAdES 1.4.1: for each signature time-stamp, a TimeStampValidationData with the values that
  // validate the certificates its tokens carry; none for a time-stamp whose tokens carry none.
  // 726279 before version 1.3.2.
  virtual TSBXAdESValidationResult AddTimestampValidationData(TElXMLCustomFormatter* formatter = nullptr);
  // The validation data of the unsigned signature properties (1.3.2 and 1.4.1), or none.
  TElXMLTimeStampValidationDataList* GetTimeStampValidationDataList();
  // Adds to certs every certificate the signature holds or names, each once in steps 3 and 4:
  //   1. those of ds:KeyInfo; 2. the signing certificates; 3. those of the signer role's
  //   certified roles; 4. for forms from X-L up the certificate values (and, from 1.3.2, the
  //   attribute-authority ones); for forms from C up the certificates the complete (V2 for the
  //   extended forms) and, from 1.2.2, the attribute certificate references name, found among
  //   what is at hand or through OnRetrieveCertificate; for 1.4.1 the certificate values of each
  //   time-stamp validation data.
  virtual void ExtractAllCertificates(TElCustomCertStorage& certs);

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
  //   SigAndRefsTimeStamp(V2): ds:SignatureValue, then those of the SignatureTimeStamps, the
  //     complete certificate (V2) and revocation references and the attribute certificate (V2)
  //     and revocation references that stand before the time-stamp (all of them for one not yet
  //     written), in document order.
  //   RefsOnlyTimeStamp(V2): those references alone, by the same rule.
  //   ArchiveTimeStamp: every ds:Reference's processed content in SignedInfo order, ds:SignedInfo,
  //     ds:SignatureValue, ds:KeyInfo, the unsigned signature properties before the time-stamp
  //     (all of them for one not yet written), then the ds:Objects but the one holding the
  //     qualifying properties: in the 1.3.2 namespace those no ds:Reference of SignedInfo points
  //     at, in the 1.4.1 namespace all of them.
  //   AllDataObjectsTimeStamp: every ds:Reference's processed content but the SignedProperties'.
  // A reference that has no content yet is resolved within the document ("" or "#Id") on a copy.
  // 724993 "Internal error: No data to hash specified." for another name (an
  // IndividualDataObjectsTimeStamp names its data with Include children).
  void AddCoveredData(TElXMLGenericTimestamp& timestamp);
  // Whether a ds:Reference of SignedInfo points at element by its Id.
  bool IsReferenced(const TElXMLDOMElement* element) const;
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
  // On success the unsigned signature properties are reloaded, and the element saveInto placed
  // in the CounterSignature element (its first element child; none when it placed none) is
  // returned.
  TElXMLDOMElement* AddCounterSignature(const std::function<void(TElXMLDOMElement* counterSignature)>& saveInto,
                                        TElXMLCustomFormatter* formatter = nullptr);
  // The same with an XML signer: references of signer that point by Id into the bound signature
  // and have no digest yet are resolved there and digested first; the signer then makes an
  // enveloped signature and saves it into the CounterSignature element. Returns the ds:Signature
  // element written there. The XAdES signer queues it instead and returns none: nothing is
  // written before its own signature value exists.
  virtual TElXMLDOMElement* AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter = nullptr);

  // The factory: objects for QualifyingProperties and QualifyingPropertiesReference elements of
  // the four XAdES namespaces, none for others.
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateQualifyingProperties(const TElXMLDOMElement& element) override;
  std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf> CreateQualifyingPropertiesReference(
      const TElXMLDOMElement& element) override;
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> CreateEmptyQualifyingProperties() override;
  UString GetReferenceType(UStringView xadesNamespace) const override;

  // Fired before an unsigned property is appended.
  std::function<void(TElXAdESProcessor& sender, TElXMLAdESElement& element)> OnBeforeSaveUnsignedProperty;

  // ---- validation events ----
  // The engine's verdict on a certificate of a chain (its signature and validity period, or the
  // CertificateValidator's), which the handler may change.
  std::function<void(TElXAdESProcessor& sender, const TElX509Certificate& certificate,
                     const TElX509Certificate& issuer, bool& valid)>
      OnCertificateValidate;
  // Retrieval: asked, unless OfflineMode, for what no source at hand holds. The handler sets the
  // last argument to an object it keeps; the processor caches a copy.
  // The certificate that issued certificate.
  std::function<void(TElXAdESProcessor& sender, const TElX509Certificate& certificate, TElX509Certificate*& issuer)>
      OnCertificateNeeded;
  // Revocation data about certificate, issued by issuer.
  std::function<void(TElXAdESProcessor& sender, const TElX509Certificate& certificate,
                     const TElX509Certificate& issuer, TElOCSPResponse*& response)>
      OnOCSPResponseNeeded;
  std::function<void(TElXAdESProcessor& sender, const TElX509Certificate& certificate,
                     const TElX509Certificate& issuer, TElCertificateRevocationList*& crl)>
      OnCRLNeeded;
  // What a loaded reference (a TElXMLCertID or TElXMLCertIDV2, a CRLRef, an OCSPRef) names.
  std::function<void(TElXAdESProcessor& sender, TElXMLAdESElement& reference, TElX509Certificate*& certificate)>
      OnRetrieveCertificate;
  std::function<void(TElXAdESProcessor& sender, TElXMLCRLRef& reference, TElCertificateRevocationList*& crl)>
      OnRetrieveCRL;
  std::function<void(TElXAdESProcessor& sender, TElXMLOCSPRef& reference, TElOCSPResponse*& response)>
      OnRetrieveOCSPResponse;
  // Store: told of each certificate, CRL and OCSP response written into validation data, so that
  // the caller may keep them.
  std::function<void(TElXAdESProcessor& sender, const TElX509Certificate& certificate)> OnStoreCertificate;
  std::function<void(TElXAdESProcessor& sender, const TElCertificateRevocationList& crl)> OnStoreCRL;
  std::function<void(TElXAdESProcessor& sender, const TElOCSPResponse& response)> OnStoreOCSPResponse;

 protected:
  void Notification(TElComponent* component, TSBOperation operation) override;
  // 726285: no qualifying properties, or none written yet.
  [[noreturn]] static void QualifyingPropertiesNotFound();
  // 726285 unless the bound qualifying properties stand in a document.
  void RequireWrittenQualifyingProperties() const;
  // 726291 when the bound signature's form is above upTo: a property of a lower form cannot be added.
  void RefuseFormAbove(TSBXAdESForm upTo) const;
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
  // The body of both AddCounterSignature: checkForm refuses a form above EPES (a signature being
  // made has no unsigned property yet, whatever its form); reload reloads the unsigned signature
  // properties afterwards, else the new counter-signature is only added to their model.
  // Both return the element placed in the CounterSignature element.
  TElXMLDOMElement* InsertCounterSignature(const std::function<void(TElXMLDOMElement* counterSignature)>& saveInto,
                                           TElXMLCustomFormatter* formatter, bool checkForm, bool reload);
  TElXMLDOMElement* SaveCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter, bool checkForm,
                                         bool reload);
  // Called after an adder changed the unsigned signature properties of the bound signature.
  virtual void UnsignedPropertiesChanged() {}
  // The digest method of the certificate, CRL and OCSP references it makes.
  virtual TElXMLDigestMethod ReferencesDigestMethod() const { return xdmSHA1; }
  // The cached copy (made when there is none yet) of a certificate, CRL or OCSP response.
  const TElX509Certificate* Cache(const TElX509Certificate& certificate);
  const TElCertificateRevocationList* Cache(const TElCertificateRevocationList& crl);
  const TElOCSPResponse* Cache(const TElOCSPResponse& response);
  // Further certificates a chain may be built from (the verifier's CertStorage).
  virtual TElCustomCertStorage* CandidateCertificates() const { return nullptr; }
  // Writes property in place of the element it was last written to (when that still stands in the
  // unsigned signature properties), else appends it.
  void PutUnsignedSignatureProperty(TElXMLAdESElement& property, TElXMLCustomFormatter* formatter);
  // The signing certificates, and the certificates of the signer role's certified roles.
  std::vector<const TElX509Certificate*> SigningCertificateList();
  std::vector<const TElX509Certificate*> CertifiedRoleCertificates();
  // 726286 "Collected validation information is not complete" for a result other than complete,
  // unless IgnoreChainValidationErrors; with the data, the message goes on to name each revoked
  // certificate with its serial number and revocation time.
  void CheckValidationResult(TSBXAdESValidationResult result) const;
  void CheckValidationResult(const TElXAdESValidationData& data) const;
  // Ends AllowGracePeriod's fixing of the moments.
  void ReleaseGracePeriod() { FValidation.FixedValidationMoment = FValidation.FixedRevocationMoment = 0; }

  TElXAdESSigningParameters FSigning;
  TElXAdESSignatureBinding FBinding;
  TElXAdESTimestampSettings FTimestamping;
  TElXAdESValidationSettings FValidation;
  TElXAdESPKICache FCache;

 private:
  void AddReferencesData(TElXMLGenericTimestamp& timestamp, bool signedProperties);
  // The validation-data machinery (SBXAdESValidationData.cpp).
  class Collector;
  TElDateTime ValidationTime() const;
  TElDateTime RevocationTime() const;
  // The certificate the retrieval or the sources give for a loaded reference, or none.
  const TElX509Certificate* FindReferenced(TElXMLAdESElement& reference, TElCustomCertStorage& alsoIn);
  void AddRevocationRefs(const TElXAdESValidationData& data, TElXMLCompleteRevocationRefs& refs);
  void AddRevocationValues(const TElXAdESValidationData& data, TElXMLRevocationValues& values);

};

// The signer's time-stamping clients, borrowed: TSPClient for the signature time-stamp (and,
// outside compatibility mode, the others), and further clients of each kind.
struct TElXAdESTimestampClients {
  TElCustomTSPClient* TSPClient = nullptr;
  TElCustomTSPClientList AllDataObjects{false}, Signature{false}, RefsOnly{false}, SigAndRefs{false}, Archive{false};
  bool IgnoreTimestampFailure = false;
};

// The decoded tokens of the loaded signature's time-stamps, owned, and what checking them gave.
struct TElXAdESLoadedTimestamps {
  // The chosen signature time-stamp's token, one of Signature's.
  const TElClientTSPInfo* SignatureTimestamp = nullptr;
  TElClientTSPInfoList IndividualDataObjects, AllDataObjects, Signature, RefsOnly, SigAndRefs, Archive;
  TElDateTime CertifiedSigningTime = 0;
  TElDateTime LastArchivalTime = 0;
  // Each gathered archive token with its time-stamp, until GetLastArchivalTime has checked them.
  std::vector<std::pair<TElXMLGenericTimestamp*, const TElClientTSPInfo*>> UncheckedArchiveTokens;
  // Every gathered token's time-stamp, and the result of each token checked so far.
  std::vector<std::pair<TElXMLGenericTimestamp*, const TElClientTSPInfo*>> Tokens;
  std::vector<std::pair<const TElClientTSPInfo*, bool>> TokenResults;
};

// Builds the qualifying properties of a new signature.
class TElXAdESSigner : public TElXAdESProcessor, public TElXMLSignerExtension {
 public:
  TElXAdESSigner();
  ~TElXAdESSigner() override;

  // A new version also maps the form: XAdES becomes EPES from 1.2.2 on; 1.1.1 and 1.2.2 take
  // standard forms; 1.1.1 has XAdES for BES and EPES.
  void SetXAdESVersion(TSBXAdESVersion value);
  void SetXAdESForm(TSBXAdESForm value) { FSigning.XAdESForm = value; }
  // The time is written as it is, with "Z": give UTC (UTCNow()).
  void SetSigningTime(TElDateTime value) { FSigning.SigningTime = value; }
  // Not owned; forgotten when it is destroyed. An owned previous storage is freed.
  void SetSigningCertificates(TElCustomCertStorage* storage);
  // The same, owned by the signer from now on.
  void SetSigningCertificates(std::unique_ptr<TElCustomCertStorage> storage);
  bool GetOwnSigningCertificates() const { return FOwnedSigningCertificates != nullptr; }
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
  TElCustomTSPClient* GetTSPClient() const { return FClients.TSPClient; }
  void SetTSPClient(TElCustomTSPClient* client) { FClients.TSPClient = client; }
  // Further clients of each kind, each making one more time-stamp property; they borrow them.
  TElCustomTSPClientList& GetAllDataObjectsTSPClients() { return FClients.AllDataObjects; }
  TElCustomTSPClientList& GetSignatureTSPClients() { return FClients.Signature; }
  TElCustomTSPClientList& GetRefsOnlyTSPClients() { return FClients.RefsOnly; }
  TElCustomTSPClientList& GetSigAndRefsTSPClients() { return FClients.SigAndRefs; }
  TElCustomTSPClientList& GetArchiveTSPClients() { return FClients.Archive; }
  // With it, a client's result other than 0 leaves its time-stamp out and signing goes on.
  bool GetIgnoreTimestampFailure() const { return FClients.IgnoreTimestampFailure; }
  void SetIgnoreTimestampFailure(bool v) { FClients.IgnoreTimestampFailure = v; }

  int32_t AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;

  // Queues signer (not owned): once the signature value exists, AddUnsignedObjects makes it
  // counter-sign the new signature, before any time-stamp.
  TElXMLDOMElement* AddCounterSignature(TElXMLSigner& signer, TElXMLCustomFormatter* formatter = nullptr) override;
  using TElXAdESProcessor::AddCounterSignature;
  int32_t GetCounterSignerCount() const { return static_cast<int32_t>(FCounterSigners.size()); }
  void ClearCounterSigners() { FCounterSigners.clear(); }

  // What the XML signer asks of it.
  TElXMLQualifyingProperties* GetQualifyingProperties() override { return FBinding.QualifyingProperties; }
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> GetQualifyingPropertiesReferences() override;
  // True when a client of any kind is set.
  bool HasTimestampClient() const override;
  // One AllDataObjectsTimeStamp per all-data-objects client, over the references' content,
  // written into the SignedDataObjectProperties before the SignedProperties are digested. The
  // first client result other than 0 is returned, unless IgnoreTimestampFailure.
  int32_t TimestampDataObjects(TElXMLReferenceList& references, TElXMLCustomFormatter* formatter) override;
  // Once the signature value exists: 726285 when the properties were not written. Then the
  // queued counter-signatures; the signature time-stamp (TSPClient, then each signature client);
  // for 1.4.1 the time-stamp validation data; for forms from C up the validation-data references
  // and for forms from X-L up the values, collected for the signing certificates (726286 when
  // they are not complete, unless IgnoreChainValidationErrors), unless the caller filled
  // references or values into the unsigned signature properties (compatibility mode, which takes
  // them as they stand); for forms from X up the SigAndRefs, then the RefsOnly time-stamps; for A
  // the archive time-stamp. Outside compatibility mode TSPClient serves every kind, in it only
  // the signature time-stamp. A client result other than 0 ends it with that result, unless
  // IgnoreTimestampFailure. What the form cannot get is refused before any time-stamping
  // authority is asked: 726283 "No TSP Client available." when forms T, X or A lack a client of
  // the time-stamp that tells them (C and X-L are told by their data and take the time-stamps of
  // the clients there are), 726286 for validation data that is not complete.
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
  TElXAdESTimestampClients FClients;
  std::unique_ptr<TElCustomCertStorage> FOwnedSigningCertificates;
  std::vector<TElXMLSigner*> FCounterSigners;

 protected:
  void Notification(TElComponent* component, TSBOperation operation) override;
  TElXMLDigestMethod ReferencesDigestMethod() const override { return FSigningCertificatesDigestMethod; }
};

// Binds to the qualifying properties of a loaded signature.
class TElXAdESVerifier : public TElXAdESProcessor, public TElXMLVerifierExtension {
 public:
  TElXAdESVerifier();
  ~TElXAdESVerifier() override;

  // Binds to qualifyingProperties (not owned; none or empty ones leave version and form as they
  // were) and the signature's SignedInfo and SignatureValue elements, KeyInfo, references and
  // objects (each may be none; not owned). The certificates of CertStorage that the
  // signing-certificate identifiers name go to SigningCertificates; when some identifier is still
  // without its certificate, every certificate the signature holds or names is looked at
  // (ExtractAllCertificates). Then the time-stamp tokens are gathered
  // (LoadUnsignedSignatureProperties).
  void Load(TElXMLQualifyingProperties* qualifyingProperties, TElXMLDOMElement* signedInfo,
            TElXMLDOMElement* signatureValue, TElXMLKeyInfo* keyInfo, TElXMLReferenceList* references = nullptr,
            TElXMLObjectList* objects = nullptr);
  // Called by the XML loader once its model is read: binds to the model's qualifying properties,
  // SignedInfo, SignatureValue, KeyInfo, references and objects.
  void Load(TElXMLVerifier& verifier) override;
  // Candidate certificates given by the caller; not owned.
  void SetCertStorage(TElCustomCertStorage* storage) { FCertStorage = storage; }
  TElCustomCertStorage* GetCertStorage() const { return FCertStorage; }

  // The base's, then the revocation data the signature holds (revocation values, also those of
  // the time-stamp validation data) or its revocation references name (found through
  // OnRetrieveCRL and OnRetrieveOCSPResponse).
  void LoadPKICache() override;
  // The base's, then the certificates of each gathered time-stamp token whose imprint matches
  // what its property covers.
  void ExtractAllCertificates(TElCustomCertStorage& certs) override;
  TSBXAdESValidationResult AddTimestampValidationData(TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t GetCertIDCount() const;
  int32_t GetCertIDV2Count() const;

  // The loaded unsigned signature properties again, and the time-stamp tokens gathered anew.
  void ReloadUnsignedSignatureProperties() override;
  // Gathers the decoded tokens of the loaded time-stamps into the six lists and chooses the
  // signature time-stamp's: for 1.3.2 and 1.4.1 the first token of the first signature
  // time-stamp without Include children, for 1.2.2 that of the first one whose Include points at
  // the SignatureValue's Id (1.1.1 time-stamps name their data otherwise: none).
  void LoadUnsignedSignatureProperties();
  void ClearTSPInfos();
  // The chosen signature time-stamp's token (not the caller's), or none.
  const TElClientTSPInfo* GetTimestamp() const { return FLoaded.SignatureTimestamp; }
  const TElClientTSPInfoList& GetIndividualDataObjectsTSPInfos() const { return FLoaded.IndividualDataObjects; }
  const TElClientTSPInfoList& GetAllDataObjectsTSPInfos() const { return FLoaded.AllDataObjects; }
  const TElClientTSPInfoList& GetSignatureTSPInfos() const { return FLoaded.Signature; }
  const TElClientTSPInfoList& GetRefsOnlyTSPInfos() const { return FLoaded.RefsOnly; }
  const TElClientTSPInfoList& GetSigAndRefsTSPInfos() const { return FLoaded.SigAndRefs; }
  const TElClientTSPInfoList& GetArchiveTSPInfos() const { return FLoaded.Archive; }
  // The generation time of the chosen signature time-stamp, and the latest of the archive
  // time-stamps, counting only tokens whose imprint matches what their property covers
  // (CheckTimestamp; the tokens' own signatures are not checked); 0 for none. The archive
  // tokens are checked on the first request, not while loading: each covers the whole signed
  // content.
  TElDateTime GetCertifiedSigningTime() const { return FLoaded.CertifiedSigningTime; }
  TElDateTime GetLastArchivalTime();

  // Time-stamps added to the loaded signature; the unsigned signature properties are reloaded
  // after each. A property of a lower form than the signature's is refused with 726291.
  int32_t AddSignatureTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddRefsOnlyTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddSigAndRefsTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;
  int32_t AddArchiveTimestamp(TElCustomTSPClient* client, TElXMLCustomFormatter* formatter = nullptr) override;

 private:
  void AddMatching(TElCustomCertStorage& source, bool v2);
  // Whether the token checks, a non-fatal error counting as no; each token is checked once.
  bool Matches(TElXMLGenericTimestamp& timestamp, const TElClientTSPInfo& info);
  // LoadTimestampInfos, remembering each token's time-stamp.
  void GatherTokens(TElClientTSPInfoList& list, TElXMLCustomTimestampList* timestamps);
  void UnsignedPropertiesChanged() override { ReloadUnsignedSignatureProperties(); }
  TElCustomCertStorage* CandidateCertificates() const override { return FCertStorage; }
  int32_t AddLoadedTimestamp(const UString& name, TElXMLCustomTimestampList* list, TSBXAdESForm upTo,
                             TElCustomTSPClient* client, TElXMLCustomFormatter* formatter);

  TElCustomCertStorage* FCertStorage = nullptr;
  TElXMLCertIDList* FCertIDs = nullptr;
  TElXMLCertIDListV2* FCertIDV2s = nullptr;
  // The signing certificates found for the loaded identifiers; never none.
  std::unique_ptr<TElMemoryCertStorage> FOwnSigningCertificates;
  TElXAdESLoadedTimestamps FLoaded;
};

}  // namespace selvaro
