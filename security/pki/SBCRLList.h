// An X.509 certificate revocation list read from DER: issuer, update times, CRL number and the
// revoked serials. The list's signature is not checked here.
#pragma once

#include <cstdint>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/pki/SBCRL.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElCRLError, ERadadeRadizavoError);

inline constexpr const char* SInvalidCRLData = "Invalid CRL data";

// One revoked certificate: its serial as the INTEGER's content octets, and when it was revoked.
struct TElRevokedCertificate {
  ByteArray SerialNumber;
  TElDateTime RevocationDate = 0;
};

class TElCertificateRevocationList : public TElAbstractCRL {
 public:
  TElCertificateRevocationList() = default;

  // Loads one DER CertificateList and nothing after it. Anything else (BER, truncation, bytes
  // left over, a field of the wrong type) raises EElCRLError SInvalidCRLData and leaves the list
  // empty.
  void LoadFromBuffer(ByteSpan buffer);
  void LoadFromBuffer(const void* buffer, int32_t size);
  // The DER that was loaded, byte for byte; empty before a load.
  const ByteArray& SaveToBuffer() const { return FData; }
  void Clear();

  // 1 for a version 1 list (no version field), 2 for version 2.
  int32_t GetVersion() const { return FVersion; }
  const TElRelativeDistinguishedName& GetIssuer() const { return FIssuer; }
  // The signature algorithm's OID, as the signed part names it.
  const ByteArray& GetSignatureAlgorithm() const { return FSignatureAlgorithm; }
  TElDateTime GetThisUpdate() const { return FThisUpdate; }
  // 0 when the list has no next-update time.
  TElDateTime GetNextUpdate() const { return FNextUpdate; }
  // The CRL-number extension: whether it is there, and its INTEGER content octets.
  bool GetHasCRLNumber() const { return FHasCRLNumber; }
  const ByteArray& GetCRLNumber() const { return FCRLNumber; }
  // The number as a non-negative 64-bit value; false when absent or larger.
  bool GetCRLNumber(int64_t& value) const;

  int32_t GetCount() const { return static_cast<int32_t>(FRevoked.size()); }
  // Index must be in 0..Count-1.
  const TElRevokedCertificate& GetRevoked(int32_t index) const { return FRevoked.at(static_cast<size_t>(index)); }
  // The revoked entry whose serial equals `serial` as an integer; -1 when there is none.
  int32_t IndexOf(const ByteArray& serial) const;

  // True when the certificate's issuer is this list's issuer (names compared as prepared text)
  // and its serial is among the revoked ones.
  bool IsPresent(const TElX509Certificate& certificate) override;

 private:
  void Read();

  ByteArray FData;
  int32_t FVersion = 1;
  TElRelativeDistinguishedName FIssuer;
  ByteArray FSignatureAlgorithm;
  TElDateTime FThisUpdate = 0;
  TElDateTime FNextUpdate = 0;
  bool FHasCRLNumber = false;
  ByteArray FCRLNumber;
  std::vector<TElRevokedCertificate> FRevoked;
};

}  // namespace selvaro
