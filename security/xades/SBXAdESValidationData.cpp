// The validation-data side of the XAdES engine: the PKI cache, the collection of chains and
// revocation data from what the caller supplies (no network), the references and values of the
// forms C and X-L, the 1.4.1 time-stamp validation data, and the certificates a signature holds.
#include "security/xades/SBXAdES.h"

#include "security/asn1/SBDERReader.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLRDN.h"

namespace selvaro {

namespace {

// Bounds the loop in Walk: a chain that has not met a trusted certificate after 32 steps ends as
// incomplete instead of being followed further.
constexpr int kMaxChainLength = 32;

// Whether data in force from thisUpdate to nextUpdate (0: open) tells of the moment: issued no
// later than the revocation moment (the validation moment plus the grace period) and not yet
// superseded at the validation moment.
bool Current(TElDateTime thisUpdate, TElDateTime nextUpdate, TElDateTime validation, TElDateTime revocation) {
  // With validation at 10:00 and a grace period of one hour, a CRL issued at 10:30 still counts,
  // as 10:30 is not after 11:00, while one whose nextUpdate is 09:59 is refused as superseded.
  // Both bounds are inclusive.
  return thisUpdate <= revocation && (nextUpdate == 0 || nextUpdate >= validation);
}

// A certificate's serial number as the signer's certificate identifiers write it (decimal, or
// hexadecimal with hex serial numbers), with the base said; hexadecimal for one too large for
// the decimal writer.
std::string SerialNumberText(const TElX509Certificate& certificate, bool hex) {
  TElXMLIssuerSerial serial;
  // The number goes through the same element that writes serial numbers into a signature, so the
  // text in an error message can be compared with the XML directly. The scratch document serves
  // just to create that element.
  serial.SetSerialNumber(certificate.GetSerialNumber());
  serial.SetHexSerialNumber(hex);
  TElXMLDOMDocument scratch;
  try {
    const TElXMLDOMElement* written = FindChildElementSig(serial.SaveToXML(&scratch), u"X509SerialNumber");
    return ToUTF8(written->GetTextContent()) + (hex ? " in hexadecimal" : " in decimal");
  } catch (const EElMathException&) {
    return ToUTF8(BinaryToString(certificate.GetSerialNumber())) + " in hexadecimal";
  }
}

// None means that the source does not speak of the certificate, so the search goes on to the next
// source; Good and Revoked both end it.
enum class Status { None, Good, Revoked };

// The hash an OCSP CertID gives of the issuer's key: over the subjectPublicKey BIT STRING's bits
// (RFC 6960); empty when the key info does not read.
ByteArray IssuerKeyHash(const TElX509Certificate& issuer, int32_t hashAlgorithm) {
  const ByteArray spki = issuer.GetFullPublicKeyInfo();
  der::Element info, algorithm, key;
  // The expected layout is the SubjectPublicKeyInfo of X.509: an outer SEQUENCE (0x30) holding the
  // algorithm SEQUENCE and then the key as a BIT STRING (0x03).
  if (!der::ReadOne(spki, info) || info.tag != 0x30) return ByteArray();
  der::Reader fields(info.content);
  // The check for empty content is needed by the subspan(1) below, which must have at least one
  // octet to skip.
  if (!fields.Expect(0x30, algorithm) || !fields.Expect(0x03, key) || key.content.empty()) return ByteArray();
  // The first octet of a BIT STRING counts its unused bits and is not part of the hash. For a
  // usual 2048-bit RSA key the content is 271 bytes, of which the last 270 are hashed.
  ByteSpan bits = key.content.subspan(1);
  return TElHashFunction::Hash(hashAlgorithm, bits.data(), static_cast<int32_t>(bits.size()));
}

// What response says of certificate (issued by issuer) at the moments; revokedAt is set for
// Revoked.
Status OCSPStatus(const TElOCSPResponse& response, const TElX509Certificate& certificate,
                  const TElX509Certificate& issuer, TElDateTime validation, TElDateTime revocation,
                  TElDateTime& revokedAt) {
  // The entries read below belong to a basic response; another kind says nothing of the
  // certificate.
  if (!response.GetIsBasic()) return Status::None;
  for (int32_t i = 0; i < response.GetResponseCount(); ++i) {
    const TElOCSPSingleResponse& single = response.GetResponse(i);
    // A serial number is unique per issuer only, so a match here is not enough and the issuer's
    // key hash is compared as well. The serial goes first because it spares a hash for entries
    // about other certificates.
    if (!certificate.SerialNumberCorresponds(single.SerialNumber)) continue;
    ByteArray keyHash;
    // The entry itself names the hash algorithm, so hashing may fail on one that is not supported.
    // Unless the handler asks for a rethrow, keyHash then stays empty and this entry alone is
    // skipped.
    try {
      keyHash = IssuerKeyHash(issuer, single.HashAlgorithm);
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
    // The test for empty comes first: without it a hash that could not be computed would equal an
    // entry whose own IssuerKeyHash is empty.
    if (keyHash.empty() || keyHash != single.IssuerKeyHash) continue;
    if (!Current(single.ThisUpdate, single.NextUpdate, validation, revocation)) continue;
    if (single.CertStatus == csGood) return Status::Good;
    // A status that is neither good nor revoked settles nothing, and a later entry of the same
    // response may still answer.
    if (single.CertStatus != csRevoked) continue;
    // The question is the state at the validation moment. A certificate revoked at 12:00 and
    // validated for 10:00 was good then; one revoked at exactly 10:00 counts as revoked.
    if (single.RevocationTime > validation) return Status::Good;
    revokedAt = single.RevocationTime;
    return Status::Revoked;
  }
  return Status::None;
}

// What crl says of certificate (issued by issuer) at the moments; revokedAt is set for Revoked.
Status CRLStatus(const TElCertificateRevocationList& crl, const TElX509Certificate& certificate,
                 const TElX509Certificate& issuer, TElDateTime validation, TElDateTime revocation,
                 TElDateTime& revokedAt) {
  // A CRL speaks for one issuer, matched here by name: its issuer must equal the subject of the
  // certificate's issuer. If the name or the dates do not fit, the absence of the serial number
  // would mean nothing, hence None.
  if (!CompareRDNAsStrings(crl.GetIssuer(), issuer.GetSubjectRDN()) ||
      !Current(crl.GetThisUpdate(), crl.GetNextUpdate(), validation, revocation))
    return Status::None;
  const int32_t index = crl.IndexOf(certificate.GetSerialNumber());
  // From here on the CRL applies, so a serial number that it does not list means good. A
  // revocation dated after the validation moment is treated as in OCSPStatus.
  if (index < 0 || crl.GetRevoked(index).RevocationDate > validation) return Status::Good;
  revokedAt = crl.GetRevoked(index).RevocationDate;
  return Status::Revoked;
}

// Comparing pointers is enough because the callers pass the entries that Cache returned, and equal
// objects share one entry there. The order of first use is kept.
template <class T>
void TakeOnce(std::vector<const T*>& list, const T* item) {
  for (const T* present : list)
    if (present == item) return;
  list.push_back(item);
}

// Relies on the order of the enumerators, where the lower value is the worse result. A result can
// thus go down but not up again: once it is xvrInvalid, a later xvrIncomplete does not hide it.
void Worsen(TSBXAdESValidationResult& result, TSBXAdESValidationResult other) {
  if (other < result) result = other;
}

// The name match alone is not trusted to prove it: the certificate's own key must not refuse its
// signature either. An outcome other than svInvalid passes.
bool SelfSigned(const TElX509Certificate& certificate) {
  return certificate.GetCertificateSelfSigned() && certificate.VerifySignature(certificate) != svInvalid;
}

}  // namespace

// ---- moments ----

TElDateTime TElXAdESProcessor::ValidationTime() const {
  // The first moment that is set wins: the one fixed by AllowGracePeriod, the caller's, the
  // signing time, and last the clock. In the last case two calls give different times, so code
  // that needs one moment must keep the value.
  if (FValidation.FixedValidationMoment != 0) return FValidation.FixedValidationMoment;
  if (FValidation.ValidationMoment != 0) return FValidation.ValidationMoment;
  if (FSigning.SigningTime != 0) return FSigning.SigningTime;
  return UTCNow();
}

TElDateTime TElXAdESProcessor::RevocationTime() const {
  if (FValidation.FixedRevocationMoment != 0) return FValidation.FixedRevocationMoment;
  // GracePeriod is in seconds and TElDateTime counts days, hence the division: 3600 seconds add
  // 3600 / 86400, about 0.0417 of a day.
  return ValidationTime() + FValidation.GracePeriod / 86400.0;
}

// Pins both moments so that later collections judge by the same ones. The order matters:
// ValidationTime prefers a fixed moment, so an earlier one has to be released before the new one
// is computed, and RevocationTime then adds the grace period to the validation moment just fixed
// rather than to a fresh reading of the clock.
TElDateTime TElXAdESProcessor::AllowGracePeriod() {
  ReleaseGracePeriod();
  FValidation.FixedValidationMoment = ValidationTime();
  FValidation.FixedRevocationMoment = RevocationTime();
  return FValidation.FixedRevocationMoment;
}

// ---- the PKI cache ----

TElXAdESPKICache::TElXAdESPKICache() : Certificates(std::make_unique<TElMemoryCertStorage>()) {}

TElXAdESPKICache::~TElXAdESPKICache() = default;

// Pointers that Cache returned refer to what is emptied here, among them SignerCertificate and
// those in a TElXAdESValidationData collected earlier. They must not be used after this call. With
// Loaded reset, the next collection fills the cache anew.
void TElXAdESProcessor::ClearPKICache() {
  FCache.SignerCertificate = nullptr;
  FCache.Certificates->Clear();
  FCache.CRLs.clear();
  FCache.OCSPResponses.clear();
  FCache.Loaded = false;
}

// Returns the cache's own entry for an equal certificate, adding one when there is none. Callers
// go on with the returned pointer and not with their argument, because TakeOnce and the loop check
// in Walk compare addresses.
const TElX509Certificate* TElXAdESProcessor::Cache(const TElX509Certificate& certificate) {
  int32_t index = FCache.Certificates->IndexOf(certificate);
  if (index < 0) {
    FCache.Certificates->Add(const_cast<TElX509Certificate*>(&certificate), false);
    // Takes the entry just added to be the last one in the storage.
    index = FCache.Certificates->GetCount() - 1;
  }
  return FCache.Certificates->GetCertificates(index);
}

namespace {

// The cache's copy of object (by its DER), made when there is none.
template <class T>
const T* CacheCopy(std::vector<std::unique_ptr<T>>& cache, const T& object) {
  // Equality is that of the encoded bytes, so the same CRL or response coming from the signature
  // and from an event ends up as one entry.
  const ByteArray& der = object.SaveToBuffer();
  for (const auto& cached : cache)
    if (cached->SaveToBuffer() == der) return cached.get();
  // A new object is built from the DER, so the entry does not depend on how long the one passed in
  // lives. It is held by unique_ptr, so its address stays the same when the vector grows.
  auto copy = std::make_unique<T>();
  copy->LoadFromBuffer(der);
  cache.push_back(std::move(copy));
  return cache.back().get();
}

}  // namespace

const TElCertificateRevocationList* TElXAdESProcessor::Cache(const TElCertificateRevocationList& crl) {
  return CacheCopy(FCache.CRLs, crl);
}

const TElOCSPResponse* TElXAdESProcessor::Cache(const TElOCSPResponse& response) {
  return CacheCopy(FCache.OCSPResponses, response);
}

void TElXAdESProcessor::LoadPKICache() {
  ClearPKICache();
  // Set first: the retrieval events that the extraction may ask cache what they give.
  FCache.Loaded = true;
  // The certificates are gathered in a storage of their own and cached afterwards, because
  // ExtractAllCertificates itself searches the cache, and may add to it, through FindReferenced.
  TElMemoryCertStorage all;
  ExtractAllCertificates(all);
  for (int32_t i = 0; i < all.GetCount(); ++i) Cache(*all.GetCertificates(i));
  // The first signing certificate is taken as the signer's. It was normally cached by the loop
  // above, in which case Cache just returns that entry.
  if (FSigning.SigningCertificates && FSigning.SigningCertificates->GetCount() > 0)
    FCache.SignerCertificate = Cache(*FSigning.SigningCertificates->GetCertificates(0));
}

void TElXAdESVerifier::LoadPKICache() {
  // The base part has to run first, as it begins by clearing the cache and would drop whatever had
  // been taken here before it.
  TElXAdESProcessor::LoadPKICache();
  // The properties are asked for below only once both levels are known to exist; a signature
  // without them has no further data to load.
  if (!FBinding.QualifyingProperties || !FBinding.QualifyingProperties->HasUnsignedProperties() ||
      !FBinding.QualifyingProperties->GetUnsignedProperties()->HasUnsignedSignatureProperties())
    return;
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  // A value that does not decode is no revocation data: it is left out.
  auto takeValues = [&](TElXMLRevocationValues* values) {
    if (!values) return;
    for (int32_t i = 0; i < values->GetCRLValues().Count(); ++i) {
      try {
        Cache(*values->GetCRLValues().GetCRL(i));
      } catch (...) {
        if (DefaultExceptionHandler(std::current_exception())) throw;
      }
    }
    for (int32_t i = 0; i < values->GetOCSPValues().Count(); ++i) {
      try {
        Cache(*values->GetOCSPValues().GetOCSPResponse(i));
      } catch (...) {
        if (DefaultExceptionHandler(std::current_exception())) throw;
      }
    }
  };
  takeValues(usp->GetRevocationValues());
  // The attribute revocation values are read from XAdES 1.3.2 on.
  if (FSigning.XAdESVersion >= XAdES_v1_3_2) takeValues(usp->GetAttributeRevocationValues());
  if (TElXMLTimeStampValidationDataList* list = usp->GetTimeStampValidationDataList())
    for (int32_t i = 0; i < list->Count(); ++i) takeValues(list->GetItem(i)->GetRevocationValues());

  // What the references name and the signature does not hold: through the retrieval events.
  auto takeReferenced = [&](TElXMLCompleteRevocationRefs* refs) {
    if (!refs) return;
    for (int32_t i = 0; i < refs->GetCRLRefs().Count(); ++i) {
      TElXMLCRLRef& ref = *refs->GetCRLRefs()[i];
      bool held = false;
      // A reference that matches a CRL already cached needs no retrieval, so the handler is asked
      // just for what is missing.
      for (const auto& crl : FCache.CRLs) held = held || ref.IsMatch(crl.get());
      TElCertificateRevocationList* retrieved = nullptr;
      if (!held && !FValidation.OfflineMode && OnRetrieveCRL) OnRetrieveCRL(*this, ref, retrieved);
      // A handler may return something else than was asked for, so its CRL is taken only if the
      // reference matches it. Cache copies it, and the handler's object is not freed here.
      if (retrieved && ref.IsMatch(retrieved)) Cache(*retrieved);
    }
    for (int32_t i = 0; i < refs->GetOCSPRefs().Count(); ++i) {
      TElXMLOCSPRef& ref = *refs->GetOCSPRefs()[i];
      bool held = false;
      for (const auto& response : FCache.OCSPResponses) held = held || ref.IsMatch(response.get());
      TElOCSPResponse* retrieved = nullptr;
      if (!held && !FValidation.OfflineMode && OnRetrieveOCSPResponse) OnRetrieveOCSPResponse(*this, ref, retrieved);
      if (retrieved && ref.IsMatch(retrieved)) Cache(*retrieved);
    }
  };
  // Runs after the values have been taken: what the signature itself embeds is then already in the
  // cache and causes no retrieval event.
  if (XAdESFormGreaterOrEqual(FSigning.XAdESForm, XAdES_C)) {
    takeReferenced(usp->GetCompleteRevocationRefs());
    if (FSigning.XAdESVersion > XAdES_v1_1_1) takeReferenced(usp->GetAttributeRevocationRefs());
  }
}

// ---- the certificates a signature holds ----

const TElX509Certificate* TElXAdESProcessor::FindReferenced(TElXMLAdESElement& reference, TElCustomCertStorage& alsoIn) {
  // The two kinds of certificate reference have separate match methods. A reference of another
  // type matches nothing, so the search ends with null.
  auto matches = [&](const TElX509Certificate* c) {
    if (auto* id = dynamic_cast<TElXMLCertID*>(&reference)) return id->IsMatch(c);
    if (auto* id2 = dynamic_cast<TElXMLCertIDV2*>(&reference)) return id2->IsMatch(c);
    return false;
  };
  // Looks first among the certificates the caller has gathered so far, then in the cache, then
  // among the trusted ones. A storage that is null is skipped. The pointer returned from here
  // belongs to the storage where it was found.
  for (TElCustomCertStorage* storage : {&alsoIn, static_cast<TElCustomCertStorage*>(FCache.Certificates.get()),
                                        FValidation.TrustedCertificates})
    for (int32_t i = 0; storage && i < storage->GetCount(); ++i)
      if (matches(storage->GetCertificates(i))) return storage->GetCertificates(i);
  if (FValidation.OfflineMode || !OnRetrieveCertificate) return nullptr;
  TElX509Certificate* retrieved = nullptr;
  OnRetrieveCertificate(*this, reference, retrieved);
  // The retrieved certificate must match the reference too. It is cached before it is returned,
  // which is why LoadPKICache marks the cache as loaded before the extraction: a load started
  // later would clear it.
  return retrieved && matches(retrieved) ? Cache(*retrieved) : nullptr;
}

// Fills certs from the key info, the signing certificates and the certified roles, then from the
// unsigned properties as far as the form and version have them. What certs already holds is not
// added again by addOnce, which also ignores null, so a reference that FindReferenced cannot
// resolve is passed over.
void TElXAdESProcessor::ExtractAllCertificates(TElCustomCertStorage& certs) {
  auto addOnce = [&](const TElX509Certificate* c) {
    if (c && !certs.IsPresent(*c)) certs.Add(const_cast<TElX509Certificate*>(c), true);
  };
  if (FBinding.KeyInfo) FBinding.KeyInfo->ExtractAllCertificates(certs);
  if (FSigning.SigningCertificates) FSigning.SigningCertificates->ExportTo(certs);
  if (FSigning.SignerRole && !FSigning.SignerRole->IsEmpty()) {
    for (const TElX509Certificate* c : CertifiedRoleCertificates()) addOnce(c);
  }
  if (!FBinding.QualifyingProperties || !FBinding.QualifyingProperties->HasUnsignedProperties() ||
      !FBinding.QualifyingProperties->GetUnsignedProperties()->HasUnsignedSignatureProperties())
    return;
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  // Accepts null for an absent property. A certificate that does not decode is skipped by itself
  // and the rest of the list is still read, unless the handler asks for a rethrow.
  auto addValues = [&](TElXMLCertificateValues* values) {
    TElXMLEncapsulatedX509Certificates* list = values ? &values->GetEncapsulatedX509Certificates() : nullptr;
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      try {
        addOnce(list->GetCertificate(i));
      } catch (...) {
        if (DefaultExceptionHandler(std::current_exception())) throw;
      }
    }
  };
  // Certificate values come before the references below on purpose: a referenced certificate that
  // is also embedded is then found in certs, and no retrieval event is raised for it.
  if (XAdESFormGreaterOrEqual(FSigning.XAdESForm, XAdES_X_L)) {
    addValues(usp->GetCertificateValues());
    if (FSigning.XAdESVersion > XAdES_v1_2_2) addValues(usp->GetAttrAuthoritiesCertValues());
  }
  if (XAdESFormGreaterOrEqual(FSigning.XAdESForm, XAdES_C)) {
    // The extended forms name their certificates in the V2 lists and the others in the older ones,
    // so just one of the two is followed.
    const bool v2 = IsExtendedXAdESForm(FSigning.XAdESForm);
    auto addNamed = [&](TElXMLCompleteCertificateRefs* refs, TElXMLCertIDListV2* refsV2) {
      if (!v2 && refs)
        for (int32_t i = 0; i < refs->GetCertRefs().Count(); ++i) addOnce(FindReferenced(*refs->GetCertRefs()[i], certs));
      if (v2 && refsV2)
        for (int32_t i = 0; i < refsV2->Count(); ++i) addOnce(FindReferenced(*refsV2->GetCertIDs()[i], certs));
    };
    // The V2 lists are asked for from version 1.3.2 on; for an older version null is passed, which
    // addNamed skips.
    const bool newer = FSigning.XAdESVersion >= XAdES_v1_3_2;
    addNamed(usp->GetCompleteCertificateRefs(), newer ? usp->GetCompleteCertificateRefsV2() : nullptr);
    if (FSigning.XAdESVersion > XAdES_v1_1_1)
      addNamed(usp->GetAttributeCertificateRefs(), newer ? usp->GetAttributeCertificateRefsV2() : nullptr);
  }
  if (FSigning.XAdESVersion == XAdES_v1_4_1)
    if (TElXMLTimeStampValidationDataList* list = usp->GetTimeStampValidationDataList())
      for (int32_t i = 0; i < list->Count(); ++i) addValues(list->GetItem(i)->GetCertificateValues());
}

void TElXAdESVerifier::ExtractAllCertificates(TElCustomCertStorage& certs) {
  TElXAdESProcessor::ExtractAllCertificates(certs);
  // Adds the certificates carried by the loaded time-stamp tokens. A token that Matches does not
  // accept for its time-stamp contributes nothing.
  for (const auto& [timestamp, info] : FLoaded.Tokens) {
    if (!Matches(*timestamp, *info)) continue;
    for (int32_t i = 0; i < info->GetCertificateCount(); ++i)
      if (!certs.IsPresent(*info->GetCertificate(i))) certs.Add(info->GetCertificate(i), true);
  }
}

// The pointers stay owned by the storage of signing certificates and follow its order. Without
// such a storage the list is empty, which CollectValidationData reports as incomplete.
std::vector<const TElX509Certificate*> TElXAdESProcessor::SigningCertificateList() {
  std::vector<const TElX509Certificate*> list;
  for (int32_t i = 0; FSigning.SigningCertificates && i < FSigning.SigningCertificates->GetCount(); ++i)
    list.push_back(FSigning.SigningCertificates->GetCertificates(i));
  return list;
}

// An empty list means that there is no attribute part to add, and the callers test for that.
// Version 1.1.1 yields an empty list as well, and a role that does not decode as a certificate is
// left out.
std::vector<const TElX509Certificate*> TElXAdESProcessor::CertifiedRoleCertificates() {
  std::vector<const TElX509Certificate*> list;
  if (!FSigning.SignerRole || FSigning.XAdESVersion == XAdES_v1_1_1) return list;
  TElXMLCertifiedRolesList& roles = FSigning.SignerRole->GetCertifiedRoles();
  for (int32_t i = 0; i < roles.Count(); ++i) {
    try {
      list.push_back(roles.GetCertificate(i));
    } catch (...) {
      if (DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
  return list;
}

// ---- collection ----

class TElXAdESProcessor::Collector {
 public:
  // Both moments are read once and kept, so the certificates of one collection are judged by the
  // same times even when they come from the clock. The results of several walks add up in Data.
  explicit Collector(TElXAdESProcessor& processor)
      : P(processor), Validation(processor.ValidationTime()), Revocation(processor.RevocationTime()) {}

  // The chain of certificate with the revocation data of each certificate that needs it.
  void Walk(const TElX509Certificate& certificate) {
    const TElX509Certificate* current = P.Cache(certificate);
    TakeOnce(Data.Certificates, current);
    // Holds the path of this walk alone, for the loop check. Data.Certificates cannot serve for
    // that, since it also holds what earlier walks collected.
    std::vector<const TElX509Certificate*> chain{current};
    bool trusted = false;
    for (int depth = 0; depth < kMaxChainLength; ++depth) {
      const bool anchor = Trusted(*current);
      // With signer, CA and root, and the CA trusted, the first step takes the CA and the signer's
      // revocation data and the second stops here, so the root is not collected. With
      // ForceCompleteChainValidation the walk goes on to the root, and the CA's own revocation
      // data is looked up too.
      if (anchor) {
        trusted = true;
        if (!P.FValidation.ForceCompleteChainValidation) break;
      }
      // A trusted root is taken as it is (RFC 5280 checks no trust anchor); another one is
      // checked against its own key.
      if (SelfSigned(*current)) {
        if (!anchor && !Valid(*current, *current)) Worsen(Data.Result, xvrInvalid);
        break;
      }
      // Reached just for a certificate that is not self-signed, so a further one is needed to
      // vouch for it.
      const TElX509Certificate* issuer = FindIssuer(*current);
      bool loops = false;
      // Two CAs that certified each other would lead from A to B and back to A. The addresses can
      // be compared because FindIssuer returns cache entries.
      for (const TElX509Certificate* c : chain) loops = loops || c == issuer;
      if (!issuer || loops) {
        Worsen(Data.Result, xvrIncomplete);
        break;
      }
      TakeOnce(Data.Certificates, issuer);
      // An invalid link or a revoked certificate lowers the result but does not end the walk, so
      // the rest of the chain is still collected and further revocations can be reported.
      if (!Valid(*current, *issuer)) Worsen(Data.Result, xvrInvalid);
      // Asks about the current certificate, with its issuer as the authority. The certificate at
      // which the walk stops therefore gets no revocation data in this walk.
      Worsen(Data.Result, RevocationData(*current, *issuer));
      chain.push_back(issuer);
      current = issuer;
    }
    // Covers a chain that ends in an untrusted root as well as one cut off by the length limit. A
    // result that is already xvrInvalid stays so.
    if (!trusted) Worsen(Data.Result, xvrIncomplete);
  }

  TElXAdESValidationData Data;

 private:
  // Without a storage of trusted certificates nothing is an anchor, and a walk can then be no
  // better than incomplete.
  bool Trusted(const TElX509Certificate& certificate) {
    return P.FValidation.TrustedCertificates && P.FValidation.TrustedCertificates->IsPresent(certificate);
  }

  bool Valid(const TElX509Certificate& certificate, const TElX509Certificate& issuer) {
    bool valid;
    // A validator set by the caller replaces the built-in check of the dates and the signature
    // entirely. OnCertificateValidate is raised after either check.
    if (P.FValidation.CertificateValidator) {
      valid = P.FValidation.CertificateValidator->ValidateCertificate(certificate, issuer, Validation);
    } else {
      valid = certificate.GetValidFrom() <= Validation && Validation <= certificate.GetValidTo() &&
              certificate.VerifySignature(issuer) != svInvalid;
    }
    if (P.OnCertificateValidate) P.OnCertificateValidate(P, certificate, issuer, valid);
    return valid;
  }

  // An issuer of certificate whose key does not refuse its signature, from the sources at hand,
  // then from OnCertificateNeeded.
  const TElX509Certificate* FindIssuer(const TElX509Certificate& certificate) {
    // Excluding the certificate itself matters for one that names itself as issuer: it would
    // otherwise be found as its own. Null does not fit, which the last line of FindIssuer relies
    // on when the handler gives nothing.
    auto fits = [&](const TElX509Certificate* candidate) {
      return candidate && !candidate->SameCertificate(certificate) && IsIssuerCertificate(certificate, *candidate, true) &&
             certificate.VerifySignature(*candidate) != svInvalid;
    };
    // The first candidate that fits is taken, in the order of the storages. Whatever its source,
    // it is returned as a cache entry, so that Walk can compare pointers.
    for (TElCustomCertStorage* storage : {static_cast<TElCustomCertStorage*>(P.FCache.Certificates.get()),
                                          P.FValidation.TrustedCertificates, P.FSigning.SigningCertificates, P.CandidateCertificates()})
      for (int32_t i = 0; storage && i < storage->GetCount(); ++i)
        if (fits(storage->GetCertificates(i))) return P.Cache(*storage->GetCertificates(i));
    // OCSP responses often carry the responder's certificates, which may include an issuer that no
    // storage has.
    for (const auto& response : P.FCache.OCSPResponses)
      for (int32_t i = 0; i < response->GetCertificateCount(); ++i)
        if (fits(response->GetCertificate(i))) return P.Cache(*response->GetCertificate(i));
    if (P.FValidation.OfflineMode || !P.OnCertificateNeeded) return nullptr;
    TElX509Certificate* given = nullptr;
    P.OnCertificateNeeded(P, certificate, given);
    return fits(given) ? P.Cache(*given) : nullptr;
  }

  // OCSP responses first, then CRLs: what the cache holds, then what the events give.
  TSBXAdESValidationResult RevocationData(const TElX509Certificate& certificate, const TElX509Certificate& issuer) {
    // Written by the two lambdas below when they find a revocation and read by verdict, so it has
    // a meaning just for Status::Revoked.
    TElDateTime revokedAt = 0;
    auto byOCSP = [&](const TElOCSPResponse* response) {
      Status s = OCSPStatus(*response, certificate, issuer, Validation, Revocation, revokedAt);
      // A response that does not speak of this certificate is not recorded, which keeps unrelated
      // cache entries out of the references and values written to the signature.
      if (s != Status::None) TakeOnce(Data.OCSPResponses, response);
      return s;
    };
    auto byCRL = [&](const TElCertificateRevocationList* crl) {
      Status s = CRLStatus(*crl, certificate, issuer, Validation, Revocation, revokedAt);
      if (s != Status::None) TakeOnce(Data.CRLs, crl);
      return s;
    };
    // A definite answer of good makes the data complete. A revoked certificate is listed once even
    // if several walks pass through it, as a CA shared by two chains would be.
    auto verdict = [&](Status s) {
      if (s != Status::Revoked) return xvrComplete;
      bool listed = false;
      for (const TElXAdESRevokedCertificate& r : Data.Revoked) listed = listed || r.Certificate == &certificate;
      if (!listed) Data.Revoked.push_back({&certificate, revokedAt});
      return xvrInvalid;
    };
    // The first source with a definite answer decides, and those after it are not consulted for
    // this certificate.
    for (const auto& response : P.FCache.OCSPResponses)
      if (Status s = byOCSP(response.get()); s != Status::None) return verdict(s);
    for (const auto& crl : P.FCache.CRLs)
      if (Status s = byCRL(crl.get()); s != Status::None) return verdict(s);
    if (P.FValidation.OfflineMode) return xvrIncomplete;
    if (P.OnOCSPResponseNeeded) {
      TElOCSPResponse* given = nullptr;
      P.OnOCSPResponseNeeded(P, certificate, issuer, given);
      // What the handler gives is cached before it is examined. Even if it does not settle this
      // certificate, it is there for others that follow in the collection.
      if (given)
        if (Status s = byOCSP(P.Cache(*given)); s != Status::None) return verdict(s);
    }
    // Reached just when neither the cache nor the OCSP handler gave an answer, so a CRL is not
    // requested needlessly.
    if (P.OnCRLNeeded) {
      TElCertificateRevocationList* given = nullptr;
      P.OnCRLNeeded(P, certificate, issuer, given);
      if (given)
        if (Status s = byCRL(P.Cache(*given)); s != Status::None) return verdict(s);
    }
    return xvrIncomplete;
  }

  // Held by reference: the processor must outlive the collector, which CollectValidationData
  // ensures by keeping the collector local.
  TElXAdESProcessor& P;
  const TElDateTime Validation;
  const TElDateTime Revocation;
};

TElXAdESValidationData TElXAdESProcessor::CollectValidationData(
    const std::vector<const TElX509Certificate*>& certificates) {
  // The cache is loaded on the first collection and reused as it stands by later ones, until
  // ClearPKICache or a new load. The returned data points into it and is valid for that long.
  if (!FCache.Loaded) LoadPKICache();
  Collector collector(*this);
  // Nothing to validate is nothing validated.
  if (certificates.empty()) collector.Data.Result = xvrIncomplete;
  // The walks share one Data, so a CA common to two chains is collected once and the overall
  // result is that of the worst chain. A null entry is skipped.
  for (const TElX509Certificate* certificate : certificates)
    if (certificate) collector.Walk(*certificate);
  return collector.Data;
}

// For callers that have kept just the result: the message then lacks the details of revoked
// certificates.
void TElXAdESProcessor::CheckValidationResult(TSBXAdESValidationResult result) const {
  TElXAdESValidationData data;
  data.Result = result;
  CheckValidationResult(data);
}

void TElXAdESProcessor::CheckValidationResult(const TElXAdESValidationData& data) const {
  // The Add methods return their result without raising an error for incomplete data; this is the
  // place where it becomes one, unless the caller chose to ignore chain errors.
  if (data.Result == xvrComplete || FValidation.IgnoreChainValidationErrors) return;
  std::string message = "Collected validation information is not complete";
  // A revoked certificate is no missing data: say which one, and since when.
  const bool hex = (FSigning.XAdESOptions & (1u << xoUseHexSerialNumber)) != 0;
  // The first entry follows a colon and the later ones a semicolon, giving for example "... is not
  // complete: the certificate X (serial number 10 in decimal) is revoked since ...; the
  // certificate Y ...". With no entry the general message stands alone.
  for (size_t i = 0; i < data.Revoked.size(); ++i) {
    const TElXAdESRevokedCertificate& r = data.Revoked[i];
    message += FormatErrorMessage(i == 0 ? ": the certificate %s (serial number %s) is revoked since %s"
                                         : "; the certificate %s (serial number %s) is revoked since %s",
                                  {FormatRDN(r.Certificate->GetSubjectRDN()), SerialNumberText(*r.Certificate, hex),
                                   DateTimeToXMLString(r.RevocationTime)});
  }
  RaiseXAdESError(SB_XADES_ERROR_VALIDATION_INCOMPLETE, message.c_str());
}

// ---- references and values ----

void TElXAdESProcessor::PutUnsignedSignatureProperty(TElXMLAdESElement& property, TElXMLCustomFormatter* formatter) {
  // A property whose element is already a direct child of the unsigned signature properties is
  // replaced in its place, so its position among the siblings does not change. Otherwise it is
  // appended.
  TElXMLDOMElement* old = property.GetXMLElement();
  TElXMLDOMElement* parent = UnsignedSignatureProperties()->GetXMLElement();
  if (old && parent && old->GetParentNode() == parent) {
    if (OnBeforeSaveUnsignedProperty) OnBeforeSaveUnsignedProperty(*this, property);
    parent->ReplaceChild(property.SaveToXML(parent->GetOwnerDocument(), nullptr), old);
  } else {
    AppendUnsignedSignatureProperty(property, formatter);
  }
}

// Adds to what refs already holds and writes no XML: the caller puts the property afterwards.
// References carry digests and not the data itself, so the store events are the caller's chance to
// keep the responses and CRLs that will be needed later.
void TElXAdESProcessor::AddRevocationRefs(const TElXAdESValidationData& data, TElXMLCompleteRevocationRefs& refs) {
  const TSBXAdESVersion version = refs.GetVersion();
  for (const TElOCSPResponse* response : data.OCSPResponses) {
    refs.GetOCSPRefs().AddOCSP(response, false, ReferencesDigestMethod(), version);
    if (OnStoreOCSPResponse) OnStoreOCSPResponse(*this, *response);
  }
  for (const TElCertificateRevocationList* crl : data.CRLs) {
    refs.GetCRLRefs().AddCRL(crl, ReferencesDigestMethod(), version);
    if (OnStoreCRL) OnStoreCRL(*this, *crl);
  }
}

// The counterpart for full values: the CRLs and responses themselves go into the property. Here
// too the caller has to write it out.
void TElXAdESProcessor::AddRevocationValues(const TElXAdESValidationData& data, TElXMLRevocationValues& values) {
  const TSBXAdESVersion version = values.GetVersion();
  for (const TElCertificateRevocationList* crl : data.CRLs) {
    values.GetCRLValues().AddCRL(*crl, version);
    if (OnStoreCRL) OnStoreCRL(*this, *crl);
  }
  for (const TElOCSPResponse* response : data.OCSPResponses) {
    values.GetOCSPValues().AddOCSPResponse(*response, version);
    if (OnStoreOCSPResponse) OnStoreOCSPResponse(*this, *response);
  }
}

TSBXAdESValidationResult TElXAdESProcessor::AddValidationDataRefs(const TElX509Certificate& certificate,
                                                                  TElXMLCompleteCertificateRefs& certificateRefs,
                                                                  TElXMLCompleteRevocationRefs& revocationRefs) {
  const TElXAdESValidationData data = CollectValidationData({&certificate});
  for (const TElX509Certificate* c : data.Certificates) {
    // The collected chain starts with the certificate itself, which is not listed among the
    // references to its own chain; for a leaf, CA and root, the CA and the root are added.
    if (c->SameCertificate(certificate)) continue;
    certificateRefs.GetCertRefs().AddCertificate(c, ReferencesDigestMethod(),
                                                 (FSigning.XAdESOptions & (1u << xoUseHexSerialNumber)) != 0,
                                                 certificateRefs.GetVersion());
    if (OnStoreCertificate) OnStoreCertificate(*this, *c);
  }
  AddRevocationRefs(data, revocationRefs);
  return data.Result;
}

// Unlike the references, the values include the certificate itself, so the whole chain can be
// rebuilt from them. The method adds to both properties, so calls for several certificates
// accumulate, and it leaves writing them to the caller.
TSBXAdESValidationResult TElXAdESProcessor::AddValidationDataValues(const TElX509Certificate& certificate,
                                                                    TElXMLCertificateValues& certificateValues,
                                                                    TElXMLRevocationValues& revocationValues) {
  const TElXAdESValidationData data = CollectValidationData({&certificate});
  for (const TElX509Certificate* c : data.Certificates) {
    certificateValues.GetEncapsulatedX509Certificates().AddCertificate(*c, certificateValues.GetVersion());
    if (OnStoreCertificate) OnStoreCertificate(*this, *c);
  }
  AddRevocationValues(data, revocationValues);
  return data.Result;
}

TSBXAdESValidationResult TElXAdESProcessor::AddCompleteCertificateRefs(TElXMLCustomFormatter* formatter) {
  // Both checks come before anything is collected or created.
  RequireWrittenQualifyingProperties();
  RefuseFormAbove(XAdES_T);
  const std::vector<const TElX509Certificate*> signers = SigningCertificateList();
  const TElXAdESValidationData data = CollectValidationData(signers);
  // In XAdES the complete references name the certificates of the path without the signing
  // certificate. With several signing certificates, one that also appears in another's chain is
  // left out too.
  auto isSigner = [&](const TElX509Certificate* c) {
    for (const TElX509Certificate* s : signers)
      if (c->SameCertificate(*s)) return true;
    return false;
  };
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  // The V2 property needs both an extended form and version 1.3.2 or later; otherwise the older
  // one is filled. The line that puts the property must make the same choice.
  const bool v2 = IsExtendedXAdESForm(FSigning.XAdESForm) && FSigning.XAdESVersion >= XAdES_v1_3_2;
  for (const TElX509Certificate* c : data.Certificates) {
    if (isSigner(c)) continue;
    if (v2) usp->GetCompleteCertificateRefsV2()->AddCertificate(c, ReferencesDigestMethod(), XAdES_v1_4_1);
    else
      usp->GetCompleteCertificateRefs()->GetCertRefs().AddCertificate(
          c, ReferencesDigestMethod(), (FSigning.XAdESOptions & (1u << xoUseHexSerialNumber)) != 0, FSigning.XAdESVersion);
    if (OnStoreCertificate) OnStoreCertificate(*this, *c);
  }
  // The certificate references and the revocation references are both written even when the
  // collection found nothing to add; the returned result tells the caller how complete they are.
  if (v2) PutUnsignedSignatureProperty(*usp->GetCompleteCertificateRefsV2(), formatter);
  else PutUnsignedSignatureProperty(*usp->GetCompleteCertificateRefs(), formatter);
  TElXMLCompleteRevocationRefs* revocationRefs = usp->GetCompleteRevocationRefs();
  AddRevocationRefs(data, *revocationRefs);
  PutUnsignedSignatureProperty(*revocationRefs, formatter);
  return data.Result;
}

TSBXAdESValidationResult TElXAdESProcessor::AddAttributeCertificateRefs(TElXMLCustomFormatter* formatter) {
  const std::vector<const TElX509Certificate*> roles = CertifiedRoleCertificates();
  // No certified roles means nothing is missing: the result is complete, so it does not lower that
  // of the caller, and no empty property is created.
  if (roles.empty()) return xvrComplete;
  RequireWrittenQualifyingProperties();
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  TSBXAdESValidationResult result = xvrComplete;
  for (const TElX509Certificate* role : roles)
    Worsen(result, AddValidationDataRefs(*role, *usp->GetAttributeCertificateRefs(), *usp->GetAttributeRevocationRefs()));
  // Put after the loop, so that the references of the different roles end up together in one
  // element.
  PutUnsignedSignatureProperty(*usp->GetAttributeCertificateRefs(), formatter);
  PutUnsignedSignatureProperty(*usp->GetAttributeRevocationRefs(), formatter);
  return result;
}

TSBXAdESValidationResult TElXAdESProcessor::AddValidationDataRefs(TElXMLCustomFormatter* formatter) {
  TSBXAdESValidationResult result = AddCompleteCertificateRefs(formatter);
  Worsen(result, AddAttributeCertificateRefs(formatter));
  // The form is raised last because AddCompleteCertificateRefs checks it against XAdES_T. An
  // extended form stays in its family: it becomes XAdES_E_C and not XAdES_C. This happens for an
  // incomplete result too, so the caller has to look at what is returned.
  if (!XAdESFormGreaterOrEqual(FSigning.XAdESForm, XAdES_C))
    FSigning.XAdESForm = IsExtendedXAdESForm(FSigning.XAdESForm) ? XAdES_E_C : XAdES_C;
  UnsignedPropertiesChanged();
  return result;
}

TSBXAdESValidationResult TElXAdESProcessor::AddValidationDataValues(TElXMLCustomFormatter* formatter) {
  RequireWrittenQualifyingProperties();
  RefuseFormAbove(XAdES_X);
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  // Collects again, but from the cache that an earlier step such as the references has normally
  // loaded already.
  const TElXAdESValidationData data = CollectValidationData(SigningCertificateList());
  for (const TElX509Certificate* c : data.Certificates) {
    // The signing certificate is included here, unlike in the references, since the chains are
    // embedded whole.
    usp->GetCertificateValues()->GetEncapsulatedX509Certificates().AddCertificate(*c, FSigning.XAdESVersion);
    if (OnStoreCertificate) OnStoreCertificate(*this, *c);
  }
  TSBXAdESValidationResult result = data.Result;
  AddRevocationValues(data, *usp->GetRevocationValues());
  PutUnsignedSignatureProperty(*usp->GetCertificateValues(), formatter);
  PutUnsignedSignatureProperty(*usp->GetRevocationValues(), formatter);
  const std::vector<const TElX509Certificate*> roles = CertifiedRoleCertificates();
  // The attribute values need version 1.3.2, the same bound that LoadPKICache uses when it reads
  // the revocation part back.
  if (!roles.empty() && FSigning.XAdESVersion >= XAdES_v1_3_2) {
    for (const TElX509Certificate* role : roles)
      Worsen(result, AddValidationDataValues(*role, *usp->GetAttrAuthoritiesCertValues(),
                                             *usp->GetAttributeRevocationValues()));
    PutUnsignedSignatureProperty(*usp->GetAttrAuthoritiesCertValues(), formatter);
    PutUnsignedSignatureProperty(*usp->GetAttributeRevocationValues(), formatter);
  }
  // As with form C, the form changes after the properties are written, because RefuseFormAbove
  // checks it at the start.
  if (!XAdESFormGreaterOrEqual(FSigning.XAdESForm, XAdES_X_L))
    FSigning.XAdESForm = IsExtendedXAdESForm(FSigning.XAdESForm) ? XAdES_E_X_L : XAdES_X_L;
  UnsignedPropertiesChanged();
  return result;
}

// ---- time-stamp validation data ----

TElXMLTimeStampValidationDataList* TElXAdESProcessor::GetTimeStampValidationDataList() {
  // Without qualifying properties there is nothing to look in, and null is returned before
  // UnsignedSignatureProperties is called.
  if (!FBinding.QualifyingProperties) return nullptr;
  return UnsignedSignatureProperties()->GetTimeStampValidationDataList();
}

TSBXAdESValidationResult TElXAdESProcessor::AddTimestampValidationData(TElXMLCustomFormatter* formatter) {
  RequireWrittenQualifyingProperties();
  if (FSigning.XAdESVersion < XAdES_v1_3_2)
    RaiseXAdESError(SB_XADES_ERROR_PROPERTY_NOT_IN_122, "Property not supported in specified XAdES version.");
  EnsureUnsignedSignatureProperties(formatter);
  TElXMLUnsignedSignatureProperties* usp = UnsignedSignatureProperties();
  TSBXAdESValidationResult result = xvrComplete;
  TElXMLCustomTimestampList* timestamps = usp->GetSignatureTimestamps();
  for (int32_t i = 0; timestamps && i < timestamps->Count(); ++i) {
    auto* timestamp = dynamic_cast<TElXMLGenericTimestamp*>(timestamps->GetTimestamp(i));
    if (!timestamp) continue;
    // The certificates the tokens carry that issued none of the others: the authorities'.
    std::vector<std::unique_ptr<TElClientTSPInfo>> infos;
    // These are plain pointers into the token infos. Moving an info into infos leaves the object
    // where it is, so they hold as long as infos does, which is to the end of this time-stamp's
    // turn.
    std::vector<const TElX509Certificate*> carried, ends;
    for (int32_t k = 0; k < timestamp->GetTimestampInfoCount(); ++k)
      if (auto info = timestamp->GetTimestampInfo(k)) {
        for (int32_t c = 0; c < info->GetCertificateCount(); ++c) carried.push_back(info->GetCertificate(c));
        infos.push_back(std::move(info));
      }
    // For a token that carries an authority's certificate, its CA and the root, the CA issued the
    // first and the root issued the CA, so just the authority's is left. A certificate is not
    // counted as its own issuer, nor as that of an equal copy from another token, so a root that
    // comes alone remains as an end.
    for (const TElX509Certificate* c : carried) {
      bool issues = false;
      for (const TElX509Certificate* other : carried)
        issues = issues || (other != c && !other->SameCertificate(*c) && IsIssuerCertificate(*other, *c, true));
      if (!issues) ends.push_back(c);
    }
    // A time-stamp whose tokens carry no certificates gives no chain to start from, so no empty
    // element is written for it.
    if (ends.empty()) continue;
    auto data = std::make_unique<TElXMLTimeStampValidationData>(XAdES_v1_4_1);
    for (const TElX509Certificate* end : ends)
      Worsen(result, AddValidationDataValues(*end, *data->GetCertificateValues(), *data->GetRevocationValues()));
    // The URI ties the data to the time-stamp it belongs to. A time-stamp without an ID cannot be
    // pointed at, and its data is then written without one.
    if (!timestamp->GetID().empty()) data->SetURI(MakeLocalURI(timestamp->GetID()));
    // Has to come before the list takes the object over: after std::move the pointer is empty and
    // could not be dereferenced.
    AppendUnsignedSignatureProperty(*data, formatter);
    usp->GetTimeStampValidationDataList()->Add(std::move(data));
  }
  return result;
}

TSBXAdESValidationResult TElXAdESVerifier::AddTimestampValidationData(TElXMLCustomFormatter* formatter) {
  const TSBXAdESValidationResult result = TElXAdESProcessor::AddTimestampValidationData(formatter);
  // The base method has appended elements to the properties, so they are read again for the
  // verifier to work on the present state. The result is kept from before, since reloading does
  // not change what was collected.
  ReloadUnsignedSignatureProperties();
  return result;
}

}  // namespace selvaro
