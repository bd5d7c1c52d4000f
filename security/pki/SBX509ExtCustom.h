// The base of every certificate extension, the extension OIDs and the PEM marker lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "security/base/SBConstants.h"
#include "security/base/SBTypes.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/pki/SBX509Errors.h"

namespace selvaro {

inline constexpr SBConstArray SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER = MakeOid("2.5.29.35");
inline constexpr SBConstArray SB_CERT_OID_SUBJECT_KEY_IDENTIFIER = MakeOid("2.5.29.14");
inline constexpr SBConstArray SB_CERT_OID_KEY_USAGE = MakeOid("2.5.29.15");
inline constexpr SBConstArray SB_CERT_OID_PRIVATE_KEY_USAGE_PERIOD = MakeOid("2.5.29.16");
inline constexpr SBConstArray SB_CERT_OID_CERTIFICATE_POLICIES = MakeOid("2.5.29.32");
inline constexpr SBConstArray SB_CERT_OID_POLICY_MAPPINGS = MakeOid("2.5.29.33");
inline constexpr SBConstArray SB_CERT_OID_SUBJECT_ALTERNATIVE_NAME = MakeOid("2.5.29.17");
inline constexpr SBConstArray SB_CERT_OID_ISSUER_ALTERNATIVE_NAME = MakeOid("2.5.29.18");
inline constexpr SBConstArray SB_CERT_OID_BASIC_CONSTRAINTS = MakeOid("2.5.29.19");
inline constexpr SBConstArray SB_CERT_OID_NAME_CONSTRAINTS = MakeOid("2.5.29.30");
inline constexpr SBConstArray SB_CERT_OID_POLICY_CONSTRAINTS = MakeOid("2.5.29.36");
inline constexpr SBConstArray SB_CERT_OID_EXTENDED_KEY_USAGE = MakeOid("2.5.29.37");
inline constexpr SBConstArray SB_CERT_OID_CRL_DISTRIBUTION_POINTS = MakeOid("2.5.29.31");
inline constexpr SBConstArray SB_CERT_OID_AUTHORITY_INFORMATION_ACCESS = MakeOid("1.3.6.1.5.5.7.1.1");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_CERT_TYPE = MakeOid("2.16.840.1.113730.1.1");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_BASE_URL = MakeOid("2.16.840.1.113730.1.2");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_REVOKE_URL = MakeOid("2.16.840.1.113730.1.3");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_CA_REVOKE_URL = MakeOid("2.16.840.1.113730.1.4");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_RENEWAL_URL = MakeOid("2.16.840.1.113730.1.7");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_CA_POLICY = MakeOid("2.16.840.1.113730.1.8");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_SERVER_NAME = MakeOid("2.16.840.1.113730.1.12");
inline constexpr SBConstArray SB_CERT_OID_NETSCAPE_COMMENT = MakeOid("2.16.840.1.113730.1.13");
inline constexpr SBConstArray SB_CERT_OID_SUBJECT_DIRECTORY_ATTRIBUTES = MakeOid("2.5.29.9");
inline constexpr SBConstArray SB_CERT_OID_OCSP_NO_CHECK = MakeOid("1.3.6.1.5.5.7.48.1.5");
// Identifiers of earlier drafts that some old certificates still carry.
inline constexpr SBConstArray SB_CERT_OID_BASIC_CONSTRAINTS_OLD = MakeOid("2.5.29.10");
inline constexpr SBConstArray SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER_OLD = MakeOid("2.5.29.1");

inline constexpr std::string_view PEM_CERTIFICATE_BEGIN_LINE = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view PEM_CERTIFICATE_END_LINE = "-----END CERTIFICATE-----";
inline constexpr std::string_view PEM_CERTIFICATEX509_BEGIN_LINE = "-----BEGIN X509 CERTIFICATE-----";
inline constexpr std::string_view PEM_CERTIFICATEX509_END_LINE = "-----END X509 CERTIFICATE-----";
inline constexpr std::string_view PEM_RSA_PRIVATE_KEY_BEGIN_LINE = "-----BEGIN RSA PRIVATE KEY-----";
inline constexpr std::string_view PEM_RSA_PRIVATE_KEY_END_LINE = "-----END RSA PRIVATE KEY-----";
inline constexpr std::string_view PEM_DSA_PRIVATE_KEY_BEGIN_LINE = "-----BEGIN DSA PRIVATE KEY-----";
inline constexpr std::string_view PEM_DSA_PRIVATE_KEY_END_LINE = "-----END DSA PRIVATE KEY-----";
inline constexpr std::string_view PEM_DH_PRIVATE_KEY_BEGIN_LINE = "-----BEGIN DH PRIVATE KEY-----";
inline constexpr std::string_view PEM_DH_PRIVATE_KEY_END_LINE = "-----END DH PRIVATE KEY-----";
inline constexpr std::string_view PEM_EC_PRIVATE_KEY_BEGIN_LINE = "-----BEGIN EC PRIVATE KEY-----";
inline constexpr std::string_view PEM_EC_PRIVATE_KEY_END_LINE = "-----END EC PRIVATE KEY-----";
inline constexpr std::string_view PEM_PRIVATE_KEY_BEGIN_LINE = "-----BEGIN PRIVATE KEY-----";
inline constexpr std::string_view PEM_PRIVATE_KEY_END_LINE = "-----END PRIVATE KEY-----";

// One extension as read: its OID, critical flag and raw value. Known extensions derive from it
// and decode the value in SetValue.
class TElCustomExtension {
 public:
  TElCustomExtension() = default;
  virtual ~TElCustomExtension() = default;
  TElCustomExtension(const TElCustomExtension&) = delete;
  TElCustomExtension& operator=(const TElCustomExtension&) = delete;

  virtual void Clear();
  virtual ByteArray GetOID() const { return FOID; }
  virtual void SetOID(const ByteArray& value) { FOID = value; }
  // Clears, keeps a copy of the value and (in known extensions) decodes it.
  virtual void SetValue(const ByteArray& value);
  virtual ByteArray GetValue() const { return FValue; }
  // Writes SEQUENCE { OID, [BOOLEAN], OCTET STRING } into `tag`.
  virtual void SaveToTag(TElASN1ConstrainedTag& tag) const;

  void SetOID2(const ByteArray& value, size_t startIndex, size_t len);
  bool GetCritical() const { return FCritical; }
  void SetCritical(bool value) { FCritical = value; }
  bool GetSaveDefaultASN1Tags() const { return FSaveDefaultASN1Tags; }
  void SetSaveDefaultASN1Tags(bool value) { FSaveDefaultASN1Tags = value; }

 protected:
  // Raises "Unrecognized critical certificate extension" for a critical extension only.
  void RaiseInvalidExtensionError() const;

  bool FCritical = false;
  ByteArray FOID;
  ByteArray FValue;
  bool FSaveDefaultASN1Tags = false;
};

}  // namespace selvaro
