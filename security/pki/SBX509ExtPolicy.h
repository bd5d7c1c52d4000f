// The list-valued certificate extensions: policies, policy mappings and constraints, name
// constraints, CRL distribution points, authority information access and directory attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/asn1/SBAttributes.h"
#include "security/pki/SBGeneralNames.h"
#include "security/pki/SBX509ExtCustom.h"

namespace selvaro {

class TElUserNotice {
 public:
  const UString& GetOrganization() const { return FOrganization; }
  void SetOrganization(const UString& v) { FOrganization = v; }
  const UString& GetExplicitText() const { return FExplicitText; }
  void SetExplicitText(const UString& v) { FExplicitText = v; }
  // Out of range raises "List index out of bounds".
  int32_t GetNoticeNumbers(int32_t index) const;
  void SetNoticeNumbers(int32_t index, int32_t value);
  int32_t GetNoticeNumbersCount() const { return static_cast<int32_t>(FNoticeNumbers.size()); }
  void SetNoticeNumbersCount(int32_t value) { FNoticeNumbers.resize(static_cast<size_t>(std::max(value, 0))); }

 private:
  friend class TElCertificatePoliciesExtension;
  UString FOrganization;
  std::vector<int32_t> FNoticeNumbers;
  UString FExplicitText;
};

class TElSinglePolicyQualifier {
 public:
  const UString& GetCPSURI() const { return FCPSURI; }
  void SetCPSURI(const UString& v) { FCPSURI = v; }
  TElUserNotice& GetUserNotice() { return FUserNotice; }
  const TElUserNotice& GetUserNotice() const { return FUserNotice; }

 private:
  UString FCPSURI;
  TElUserNotice FUserNotice;
};

class TElSinglePolicyInformation {
 public:
  const ByteArray& GetPolicyIdentifier() const { return FPolicyIdentifier; }
  void SetPolicyIdentifier(const ByteArray& v) { FPolicyIdentifier = v; }
  // Out of range raises "List index out of bounds".
  TElSinglePolicyQualifier& GetPolicyQualifier(int32_t index) const;
  int32_t GetQualifierCount() const { return static_cast<int32_t>(FPolicyQualifiers.size()); }
  void SetQualifierCount(int32_t value);

 private:
  ByteArray FPolicyIdentifier;
  std::vector<std::unique_ptr<TElSinglePolicyQualifier>> FPolicyQualifiers;
};

struct TElPolicyMapping {
  ByteArray FIssuerDomainPolicy;
  ByteArray FSubjectDomainPolicy;
  const ByteArray& GetIssuerDomainPolicy() const { return FIssuerDomainPolicy; }
  const ByteArray& GetSubjectDomainPolicy() const { return FSubjectDomainPolicy; }
};

class TElNameConstraint {
 public:
  TElGeneralName& GetBase() { return FBase; }
  const TElGeneralName& GetBase() const { return FBase; }
  int32_t GetMinimum() const { return FMinimum; }
  void SetMinimum(int32_t v) { FMinimum = v; }
  int32_t GetMaximum() const { return FMaximum; }
  void SetMaximum(int32_t v) { FMaximum = v; }

 private:
  TElGeneralName FBase;
  int32_t FMinimum = 0;
  int32_t FMaximum = 0;
};

enum TSBCRLReasonFlag {
  rfUnspecified,
  rfKeyCompromise,
  rfCACompromise,
  rfAffiliationChanged,
  rfSuperseded,
  rfCessationOfOperation,
  rfCertificateHold,
  rfObsolete1,
  rfRemoveFromCRL,
  rfPrivilegeWithdrawn,
  rfAACompromise,
};
// Bit n stands for the flag with value n.
using TSBCRLReasonFlags = uint16_t;
constexpr TSBCRLReasonFlags ReasonBit(TSBCRLReasonFlag f) { return static_cast<TSBCRLReasonFlags>(1u << f); }

enum TElDistributionPointParameter { dppName, dppCRLIssuer, dppReasonFlags };
using TElDistributionPointParameters = uint8_t;

class TElDistributionPoint {
 public:
  TElGeneralNames& GetName() { return FName; }
  const TElGeneralNames& GetName() const { return FName; }
  TElGeneralNames& GetCRLIssuer() { return FCRLIssuer; }
  const TElGeneralNames& GetCRLIssuer() const { return FCRLIssuer; }
  TSBCRLReasonFlags GetReasonFlags() const { return FReasonFlags; }
  void SetReasonFlags(TSBCRLReasonFlags v) { FReasonFlags = v; }
  TElDistributionPointParameters GetIncluded() const { return FIncluded; }
  void SetIncluded(TElDistributionPointParameters v) { FIncluded = v; }

 private:
  TElGeneralNames FName;
  TElGeneralNames FCRLIssuer;
  // Every reason but the obsolete one until the certificate names some.
  TSBCRLReasonFlags FReasonFlags = 0x77F;
  TElDistributionPointParameters FIncluded = 0x07;
};

class TElAccessDescription {
 public:
  const ByteArray& GetAccessMethod() const { return FAccessMethod; }
  void SetAccessMethod(const ByteArray& v) { FAccessMethod = v; }
  TElGeneralName& GetAccessLocation() { return FGeneralName; }
  const TElGeneralName& GetAccessLocation() const { return FGeneralName; }

 private:
  ByteArray FAccessMethod;
  TElGeneralName FGeneralName;
};

// An owning list with the count, item and remove accessors the extensions share.
template <class T>
class TElExtensionItemList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  void SetCount(int32_t value) {
    size_t n = static_cast<size_t>(std::max(value, 0));
    FItems.resize(std::min(n, FItems.size()));
    while (FItems.size() < n) FItems.push_back(std::make_unique<T>());
  }
  T& Item(int32_t index) const {
    if (index < 0 || index >= Count()) throw EElCertificateError(0, SListIndexOutOfBounds);
    return *FItems[static_cast<size_t>(index)];
  }
  void Remove(int32_t index) {
    Item(index);
    FItems.erase(FItems.begin() + index);
  }
  T& Append() {
    FItems.push_back(std::make_unique<T>());
    return *FItems.back();
  }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

class TElCertificatePoliciesExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_CERTIFICATE_POLICIES; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElSinglePolicyInformation& GetPolicyInformation(int32_t index) const { return FList.Item(index); }
  int32_t GetCount() const { return FList.Count(); }
  void SetCount(int32_t value) { FList.SetCount(value); }
  void Remove(int32_t index) { FList.Remove(index); }

 private:
  TElExtensionItemList<TElSinglePolicyInformation> FList;
};

class TElPolicyMappingsExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_POLICY_MAPPINGS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElPolicyMapping& GetPolicies(int32_t index) const { return FList.Item(index); }
  int32_t GetCount() const { return FList.Count(); }
  void SetCount(int32_t value) { FList.SetCount(value); }
  void Remove(int32_t index) { FList.Remove(index); }

 private:
  TElExtensionItemList<TElPolicyMapping> FList;
};

class TElPolicyConstraintsExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_POLICY_CONSTRAINTS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  int32_t GetRequireExplicitPolicy() const { return FRequireExplicitPolicy; }
  int32_t GetInhibitPolicyMapping() const { return FInhibitPolicyMapping; }

 private:
  int32_t FRequireExplicitPolicy = 0;
  int32_t FInhibitPolicyMapping = 0;
};

class TElNameConstraintsExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_NAME_CONSTRAINTS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElNameConstraint& GetPermittedSubtrees(int32_t index) const { return FPermittedList.Item(index); }
  TElNameConstraint& GetExcludedSubtrees(int32_t index) const { return FExcludedList.Item(index); }
  int32_t GetPermittedCount() const { return FPermittedList.Count(); }
  int32_t GetExcludedCount() const { return FExcludedList.Count(); }
  void SetPermittedCount(int32_t value) { FPermittedList.SetCount(value); }
  void SetExcludedCount(int32_t value) { FExcludedList.SetCount(value); }
  void RemovePermitted(int32_t index) { FPermittedList.Remove(index); }
  void RemoveExcluded(int32_t index) { FExcludedList.Remove(index); }

 private:
  void ReadSubtrees(const TElASN1ConstrainedTag& list, TElExtensionItemList<TElNameConstraint>& into) const;

  TElExtensionItemList<TElNameConstraint> FPermittedList;
  TElExtensionItemList<TElNameConstraint> FExcludedList;
};

class TElCRLDistributionPointsExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_CRL_DISTRIBUTION_POINTS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElDistributionPoint& GetDistributionPoints(int32_t index) const { return FPoints.Item(index); }
  int32_t GetCount() const { return FPoints.Count(); }
  void SetCount(int32_t value) { FPoints.SetCount(value); }
  void Remove(int32_t index) { FPoints.Remove(index); }

 private:
  TElExtensionItemList<TElDistributionPoint> FPoints;
};

class TElAuthorityInformationAccessExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_AUTHORITY_INFORMATION_ACCESS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElAccessDescription& GetAccessDescriptions(int32_t index) const { return FList.Item(index); }
  int32_t GetCount() const { return FList.Count(); }
  void SetCount(int32_t value) { FList.SetCount(value); }
  void Remove(int32_t index) { FList.Remove(index); }

 private:
  TElExtensionItemList<TElAccessDescription> FList;
};

class TElSubjectDirectoryAttributesExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_SUBJECT_DIRECTORY_ATTRIBUTES; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  TElPKCS7Attributes& GetAttributes() { return FAttributes; }
  const TElPKCS7Attributes& GetAttributes() const { return FAttributes; }

 private:
  TElPKCS7Attributes FAttributes;
};

}  // namespace selvaro
