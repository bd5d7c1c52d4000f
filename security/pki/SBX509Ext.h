// The certificate extensions a certificate may carry, the container that holds one object for
// each known extension, and the reader that dispatches each extension of a certificate by OID.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/pki/SBGeneralNames.h"
#include "security/pki/SBX509ExtCustom.h"
#include "security/pki/SBX509ExtPolicy.h"

namespace selvaro {

// Each value is a bit position in TSBCertificateExtensions, so reordering changes the meaning of
// existing masks. The 25 values run from 0 to 24 and fit the 32-bit set; values past 31 would not.
enum TSBCertificateExtension {
  ceAuthorityKeyIdentifier,
  ceSubjectKeyIdentifier,
  ceKeyUsage,
  cePrivateKeyUsagePeriod,
  ceCertificatePolicies,
  cePolicyMappings,
  ceSubjectAlternativeName,
  ceIssuerAlternativeName,
  ceBasicConstraints,
  ceNameConstraints,
  cePolicyConstraints,
  ceExtendedKeyUsage,
  ceCRLDistributionPoints,
  ceAuthorityInformationAccess,
  ceNetscapeCertType,
  ceNetscapeBaseURL,
  ceNetscapeRevokeURL,
  ceNetscapeCARevokeURL,
  ceNetscapeRenewalURL,
  ceNetscapeCAPolicyURL,
  ceNetscapeServerName,
  ceNetscapeComment,
  ceCommonName,
  ceSubjectDirectoryAttributes,
  ceOCSPNoCheck,
};
// Bit n stands for the extension with value n.
using TSBCertificateExtensions = uint32_t;
// ceBasicConstraints has the value 8, so its bit is 1 << 8 = 0x100.
constexpr TSBCertificateExtensions ExtensionBit(TSBCertificateExtension e) { return 1u << e; }

// The order is that of the bits in the encoded key usage, first bit first, and GetUsage numbers
// its result the same way.
enum TSBKeyUsageType {
  kuDigitalSignature,
  kuNonRepudiation,
  kuKeyEncipherment,
  kuDataEncipherment,
  kuKeyAgreement,
  kuKeyCertSign,
  kuCRLSign,
  kuEncipherOnly,
  kuDecipherOnly,
};
using TSBKeyUsage = uint16_t;
// kuKeyCertSign is 5 and gives 0x20; kuDecipherOnly is 8 and gives 0x100, which is why the set
// needs more than eight bits.
constexpr TSBKeyUsage KeyUsageBit(TSBKeyUsageType u) { return static_cast<TSBKeyUsage>(1u << u); }

// Splits the key usage bit string into nine flags, which callers read one by one or as a mask to
// test with KeyUsageBit.
class TElKeyUsageExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_KEY_USAGE; }
  // The reader calls SetOID on every target it fills. Ignoring it keeps the OID fixed, as in the
  // other classes below with an empty SetOID.
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  bool GetDigitalSignature() const { return FDigitalSignature; }
  bool GetNonRepudiation() const { return FNonRepudiation; }
  bool GetKeyEncipherment() const { return FKeyEncipherment; }
  bool GetDataEncipherment() const { return FDataEncipherment; }
  bool GetKeyAgreement() const { return FKeyAgreement; }
  bool GetKeyCertSign() const { return FKeyCertSign; }
  bool GetCRLSign() const { return FCRLSign; }
  bool GetEncipherOnly() const { return FEncipherOnly; }
  bool GetDecipherOnly() const { return FDecipherOnly; }
  // The nine flags as a set.
  TSBKeyUsage GetUsage() const;

 private:
  bool FDigitalSignature = false;
  bool FNonRepudiation = false;
  bool FKeyEncipherment = false;
  bool FDataEncipherment = false;
  bool FKeyAgreement = false;
  bool FKeyCertSign = false;
  bool FCRLSign = false;
  bool FEncipherOnly = false;
  bool FDecipherOnly = false;
};

// Holds the CA flag and the path length limit. The older OID for this extension is decoded here
// too, yet GetOID answers the current one.
class TElBasicConstraintsExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_BASIC_CONSTRAINTS; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;
  bool GetCA() const { return FCA; }
  // -1 when no limit is given.
  int32_t GetPathLenConstraint() const { return FPathLenConstraint; }

 private:
  // Becomes true just for an encoded TRUE of 0xFF.
  bool FCA = false;
  // Starts at 0 and returns there on Clear, and 0 is also a real limit, so the number has a
  // meaning only once a value was decoded.
  int32_t FPathLenConstraint = 0;
};

// Keeps the bare identifier octets, the form that can be compared with the key identifier of
// TElAuthorityKeyIdentifierExtension.
class TElSubjectKeyIdentifierExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_SUBJECT_KEY_IDENTIFIER; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;
  const ByteArray& GetKeyIdentifier() const { return FKeyIdentifier; }

 private:
  ByteArray FKeyIdentifier;
};

// Works in both directions: SetValue fills the fields from DER, and GetValue builds DER from
// fields set by hand when no encoded value is stored.
class TElAuthorityKeyIdentifierExtension : public TElCustomExtension {
 public:
  TElAuthorityKeyIdentifierExtension() : FAuthorityCertIssuer(std::make_unique<TElGeneralNames>()) {}
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;
  // The stored value, or the encoding of the fields when none is stored.
  ByteArray GetValue() const override;
  const ByteArray& GetKeyIdentifier() const { return FKeyIdentifier; }
  // Changes the field alone; an encoded value already stored is neither updated nor dropped.
  void SetKeyIdentifier(const ByteArray& v) { FKeyIdentifier = v; }
  // Hands out the list itself for editing, even from a const object. This is how an issuer is
  // supplied before GetValue encodes it, as there is no setter.
  TElGeneralNames& GetAuthorityCertIssuer() const { return *FAuthorityCertIssuer; }
  const ByteArray& GetAuthorityCertSerial() const { return FAuthorityCertSerial; }
  void SetAuthorityCertSerial(const ByteArray& v) { FAuthorityCertSerial = v; }

 private:
  ByteArray FKeyIdentifier;
  // Never null: the constructor and Clear both create a list, and the other methods dereference it
  // unchecked.
  std::unique_ptr<TElGeneralNames> FAuthorityCertIssuer;
  // The content octets of the serial number without tag and length; when empty, GetValue leaves
  // the field out.
  ByteArray FAuthorityCertSerial;
};

// Holds the period in which the private key may be used, which is separate from the validity of
// the certificate.
class TElPrivateKeyUsagePeriodExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_PRIVATE_KEY_USAGE_PERIOD; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;
  TElDateTime GetNotBefore() const { return FNotBefore; }
  TElDateTime GetNotAfter() const { return FNotAfter; }

 private:
  // 0 stands for a bound that has not been read, so test for it before comparing dates.
  TElDateTime FNotBefore = 0;
  TElDateTime FNotAfter = 0;
};

// Known purposes become flags and the remaining OIDs stay in a list, so a full answer needs both.
// GetTotalUsageCount joins the two, while GetCustomUsageCount and the index methods see the list
// alone.
class TElExtendedKeyUsageExtension : public TElCustomExtension {
 public:
  void Clear() override;
  ByteArray GetOID() const override { return SB_CERT_OID_EXTENDED_KEY_USAGE; }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;

  bool GetServerAuthentication() const { return FServerAuthentication; }
  bool GetClientAuthentication() const { return FClientAuthentication; }
  bool GetCodeSigning() const { return FCodeSigning; }
  bool GetEmailProtection() const { return FEmailProtection; }
  bool GetTimeStamping() const { return FTimeStamping; }
  bool GetOCSPSigning() const { return FOCSPSigning; }
  bool GetSmartCardLogon() const { return FSmartCardLogon; }
  bool GetKeyPurposeClientAuth() const { return FKeyPurposeClientAuth; }
  bool GetKeyPurposeKDC() const { return FKeyPurposeKDC; }

  int32_t AddCustomUsage(const ByteArray& oid);
  // Later entries move down by one, so a loop that removes while counting upwards would skip
  // entries.
  void RemoveCustomUsage(int32_t index);
  // Out of range raises "List index out of bounds".
  const ByteArray& GetCustomUsage(int32_t index) const;
  // Replaces an existing entry and cannot append; an index equal to the count raises the same
  // error as in GetCustomUsage.
  void SetCustomUsage(int32_t index, const ByteArray& oid);
  // Leaves the purpose flags as they are; Clear resets both.
  void ClearCustomUsages() { FCustomUsages.clear(); }
  int32_t GetCustomUsageCount() const { return static_cast<int32_t>(FCustomUsages.size()); }
  // Custom usages plus the flags that are set.
  int32_t GetTotalUsageCount() const;

 private:
  bool FServerAuthentication = false;
  bool FClientAuthentication = false;
  bool FCodeSigning = false;
  bool FEmailProtection = false;
  bool FTimeStamping = false;
  bool FOCSPSigning = false;
  bool FSmartCardLogon = false;
  bool FKeyPurposeClientAuth = false;
  bool FKeyPurposeKDC = false;
  // Raw OID content octets, without tag and length, in the order they were met or added.
  std::vector<ByteArray> FCustomUsages;
};

// One class serves both the subject and the issuer alternative name, and the constructor argument
// picks which. The names live in FContent, which callers may edit and GetValue can encode.
class TElAlternativeNameExtension : public TElCustomExtension {
 public:
  explicit TElAlternativeNameExtension(bool issuerAltName)
      : FContent(std::make_unique<TElGeneralNames>()), FIssuerAltName(issuerAltName) {}
  void Clear() override;
  // The OID picked by the constructor, or one of the two alternative-name OIDs set later.
  ByteArray GetOID() const override;
  void SetOID(const ByteArray& value) override;
  void SetValue(const ByteArray& value) override;
  ByteArray GetValue() const override;
  // The reference lasts until the next Clear, which puts a new list in place.
  TElGeneralNames& GetContent() const { return *FContent; }
  bool GetIssuerAltName() const { return FIssuerAltName; }

 private:
  // Created in the constructor and again in Clear, so it is never null.
  std::unique_ptr<TElGeneralNames> FContent;
  // Decides the OID as long as none was accepted by SetOID; nothing changes it after construction.
  bool FIssuerAltName;
};

// These are bit numbers in TElNetscapeCertType, not masks: test nsSSLCA with 1 << 4 = 0x10. They
// differ from the bit positions in the encoded octet, which SetValue maps.
enum TElNetscapeCertTypeFlag { nsSSLClient, nsSSLServer, nsSMIME, nsObjectSign, nsSSLCA, nsSMIMECA, nsObjectSignCA };
using TElNetscapeCertType = uint8_t;

class TElNetscapeCertTypeExtension : public TElCustomExtension {
 public:
  void Clear() override;
  void SetValue(const ByteArray& value) override;
  TElNetscapeCertType GetCertType() const { return FCertType; }

 private:
  // Seven flags fit the eight bits. SetValue adds to this mask by OR, and Clear empties it.
  TElNetscapeCertType FCertType = 0;
};

// A text-valued extension; the one SetValue that keeps its state when the value is no string.
class TElNetscapeString : public TElCustomExtension {
 public:
  void Clear() override;
  // Goes through the virtual FixedOID, so a subclass supplies its OID there and inherits the rest.
  ByteArray GetOID() const override { return FixedOID(); }
  void SetOID(const ByteArray&) override {}
  void SetValue(const ByteArray& value) override;
  const UString& GetContent() const { return FContent; }

 protected:
  virtual ByteArray FixedOID() const { return {}; }

 private:
  // The text as converted by ASN1ReadString, not the raw octets.
  UString FContent;
};

// Defines a subclass that differs from its base by its OID alone. The class types stay distinct,
// so the container can give each a typed getter. The closing semicolon comes from the place of
// use.
#define SELVARO_NETSCAPE_STRING(Name, Oid)                  \
  class Name : public TElNetscapeString {                   \
   protected:                                               \
    ByteArray FixedOID() const override { return Oid; }     \
  }
SELVARO_NETSCAPE_STRING(TElNetscapeBaseURL, SB_CERT_OID_NETSCAPE_BASE_URL);
SELVARO_NETSCAPE_STRING(TElNetscapeRevokeURL, SB_CERT_OID_NETSCAPE_REVOKE_URL);
SELVARO_NETSCAPE_STRING(TElNetscapeCARevokeURL, SB_CERT_OID_NETSCAPE_CA_REVOKE_URL);
SELVARO_NETSCAPE_STRING(TElNetscapeRenewalURL, SB_CERT_OID_NETSCAPE_RENEWAL_URL);
SELVARO_NETSCAPE_STRING(TElNetscapeCAPolicy, SB_CERT_OID_NETSCAPE_CA_POLICY);
SELVARO_NETSCAPE_STRING(TElNetscapeServerName, SB_CERT_OID_NETSCAPE_SERVER_NAME);
SELVARO_NETSCAPE_STRING(TElNetscapeComment, SB_CERT_OID_NETSCAPE_COMMENT);
SELVARO_NETSCAPE_STRING(TElCommonName, SB_CERT_OID_COMMON_NAME);
#undef SELVARO_NETSCAPE_STRING

// Carries no data, so its presence is the message; SetValue just checks that the content is an
// encoded NULL.
class TElOCSPNoCheckExtension : public TElCustomExtension {
 public:
  ByteArray GetOID() const override { return SB_CERT_OID_OCSP_NO_CHECK; }
  void SetValue(const ByteArray& value) override;

 private:
  // Compared with the whole value. As a const member it also rules out assigning one object of
  // this class to another.
  const ByteArray FNull{0x05, 0x00};
};

// Owns one object per known extension from construction on, a list for unknown ones, and a bit set
// that tells which known ones were met. The objects exist whether or not the certificate carries
// the extension, so ask IsIncluded before trusting default values such as false or 0.
class TElCertificateExtensions {
 public:
  TElCertificateExtensions();
  TElCertificateExtensions(const TElCertificateExtensions&) = delete;
  TElCertificateExtensions& operator=(const TElCertificateExtensions&) = delete;

  // Clears every known extension, drops the other extensions and empties the set.
  void ClearExtensions();

  TElCustomExtension& GetOtherExtensions(int32_t index) const;
  // Counts unknown extensions alone; known ones are tracked in the included set.
  int32_t GetOtherCount() const { return static_cast<int32_t>(FOtherList.size()); }
  void SetOtherCount(int32_t value);
  // Answers false for an index out of range. Entries behind the removed one move down by one, and
  // references to the removed object end.
  bool RemoveOther(int32_t index);
  void ClearOtherList() { FOtherList.clear(); }
  // Appends an empty unknown extension and returns it.
  TElCustomExtension& AddOther();

  TSBCertificateExtensions GetIncluded() const { return FIncluded; }
  // Replaces the whole set without touching the extension objects. To add one bit, combine it with
  // GetIncluded first, as ParseExtension does.
  void SetIncluded(TSBCertificateExtensions value) { FIncluded = value; }
  bool IsIncluded(TSBCertificateExtension e) const { return (FIncluded & ExtensionBit(e)) != 0; }

  // This getter and those below dereference unchecked, which holds because the constructor fills
  // every pointer and nothing resets one. The references are good for the life of the container,
  // also across ClearExtensions.
  TElAuthorityKeyIdentifierExtension& GetAuthorityKeyIdentifier() const { return *FAuthorityKeyIdentifier; }
  TElSubjectKeyIdentifierExtension& GetSubjectKeyIdentifier() const { return *FSubjectKeyIdentifier; }
  TElKeyUsageExtension& GetKeyUsage() const { return *FKeyUsage; }
  TElPrivateKeyUsagePeriodExtension& GetPrivateKeyUsagePeriod() const { return *FPrivateKeyUsagePeriod; }
  TElCertificatePoliciesExtension& GetCertificatePolicies() const { return *FCertificatePolicies; }
  TElPolicyMappingsExtension& GetPolicyMappings() const { return *FPolicyMappings; }
  TElAlternativeNameExtension& GetSubjectAlternativeName() const { return *FSubjectAlternativeName; }
  TElAlternativeNameExtension& GetIssuerAlternativeName() const { return *FIssuerAlternativeName; }
  TElBasicConstraintsExtension& GetBasicConstraints() const { return *FBasicConstraints; }
  TElNameConstraintsExtension& GetNameConstraints() const { return *FNameConstraints; }
  TElPolicyConstraintsExtension& GetPolicyConstraints() const { return *FPolicyConstraints; }
  TElExtendedKeyUsageExtension& GetExtendedKeyUsage() const { return *FExtendedKeyUsage; }
  TElCRLDistributionPointsExtension& GetCRLDistributionPoints() const { return *FCRLDistributionPoints; }
  TElAuthorityInformationAccessExtension& GetAuthorityInformationAccess() const {
    return *FAuthorityInformationAccess;
  }
  TElNetscapeCertTypeExtension& GetNetscapeCertType() const { return *FNetscapeCertType; }
  TElNetscapeComment& GetNetscapeComment() const { return *FNetscapeComment; }
  TElNetscapeCAPolicy& GetNetscapeCAPolicy() const { return *FNetscapeCAPolicy; }
  TElNetscapeCARevokeURL& GetNetscapeCARevokeURL() const { return *FNetscapeCARevokeURL; }
  TElNetscapeRevokeURL& GetNetscapeRevokeURL() const { return *FNetscapeRevokeURL; }
  TElNetscapeServerName& GetNetscapeServerName() const { return *FNetscapeServerName; }
  TElNetscapeBaseURL& GetNetscapeBaseURL() const { return *FNetscapeBaseURL; }
  TElNetscapeRenewalURL& GetNetscapeRenewalURL() const { return *FNetscapeRenewalURL; }
  TElCommonName& GetCommonName() const { return *FCommonName; }
  TElSubjectDirectoryAttributesExtension& GetSubjectDirectoryAttributes() const {
    return *FSubjectDirectoryAttributes;
  }
  TElOCSPNoCheckExtension& GetOCSPNoCheck() const { return *FOCSPNoCheck; }

 private:
  std::unique_ptr<TElAuthorityKeyIdentifierExtension> FAuthorityKeyIdentifier;
  std::unique_ptr<TElSubjectKeyIdentifierExtension> FSubjectKeyIdentifier;
  std::unique_ptr<TElKeyUsageExtension> FKeyUsage;
  std::unique_ptr<TElPrivateKeyUsagePeriodExtension> FPrivateKeyUsagePeriod;
  std::unique_ptr<TElCertificatePoliciesExtension> FCertificatePolicies;
  std::unique_ptr<TElPolicyMappingsExtension> FPolicyMappings;
  std::unique_ptr<TElAlternativeNameExtension> FSubjectAlternativeName;
  std::unique_ptr<TElAlternativeNameExtension> FIssuerAlternativeName;
  std::unique_ptr<TElBasicConstraintsExtension> FBasicConstraints;
  std::unique_ptr<TElNameConstraintsExtension> FNameConstraints;
  std::unique_ptr<TElPolicyConstraintsExtension> FPolicyConstraints;
  std::unique_ptr<TElExtendedKeyUsageExtension> FExtendedKeyUsage;
  std::unique_ptr<TElCRLDistributionPointsExtension> FCRLDistributionPoints;
  std::unique_ptr<TElAuthorityInformationAccessExtension> FAuthorityInformationAccess;
  std::unique_ptr<TElNetscapeCertTypeExtension> FNetscapeCertType;
  std::unique_ptr<TElNetscapeComment> FNetscapeComment;
  std::unique_ptr<TElNetscapeCAPolicy> FNetscapeCAPolicy;
  std::unique_ptr<TElNetscapeCARevokeURL> FNetscapeCARevokeURL;
  std::unique_ptr<TElNetscapeRevokeURL> FNetscapeRevokeURL;
  std::unique_ptr<TElNetscapeServerName> FNetscapeServerName;
  std::unique_ptr<TElNetscapeBaseURL> FNetscapeBaseURL;
  std::unique_ptr<TElNetscapeRenewalURL> FNetscapeRenewalURL;
  std::unique_ptr<TElCommonName> FCommonName;
  std::unique_ptr<TElSubjectDirectoryAttributesExtension> FSubjectDirectoryAttributes;
  std::unique_ptr<TElOCSPNoCheckExtension> FOCSPNoCheck;
  // Has no bit for unknown extensions, so an empty set does not mean that FOtherList is empty.
  TSBCertificateExtensions FIncluded = 0;
  // Held by pointer so that a reference from AddOther stays valid when the vector grows.
  std::vector<std::unique_ptr<TElCustomExtension>> FOtherList;
};

// Feeds a container one extension per ParseExtension call. It does not clear the container first,
// so reusing one calls for ClearExtensions beforehand.
class TElExtensionReader {
 public:
  TElExtensionReader(TElCertificateExtensions& exts, bool strictMode) : FCertificateExtensions(exts), FStrictMode(strictMode) {}
  // Decodes one extension into the container. Without strict mode only a fatal error escapes.
  void ParseExtension(const ByteArray& oid, bool critical, const ByteArray& content);

 private:
  // Borrowed, not owned: the container must outlive the reader.
  TElCertificateExtensions& FCertificateExtensions;
  // Has two effects, both on critical extensions: those that must not be critical are refused, and
  // a failed decoding is passed on to the caller.
  bool FStrictMode;
};

}  // namespace selvaro
