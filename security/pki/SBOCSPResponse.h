// An OCSP response (RFC 6960) read from DER: its status and, for a basic response, the
// responder, the production time, the certificates it carries and the single responses. The
// response's signature is not checked here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

class TElX509Certificate;

SELVARO_DECLARE_ERROR(EElOCSPError, ERadadeRadizavoError);

inline constexpr const char* SInvalidOCSPResponseData = "Invalid OCSP response data";

// OCSPResponseStatus.
enum TSBOCSPResponseStatus {
  orsSuccessful = 0,
  orsMalformedRequest = 1,
  orsInternalError = 2,
  orsTryLater = 3,
  orsSigRequired = 5,
  orsUnauthorized = 6,
};

enum TSBOCSPCertificateStatus { csGood, csRevoked, csUnknown };

// One SingleResponse: the CertID it answers and the status of that certificate.
struct TElOCSPSingleResponse {
  int32_t HashAlgorithm = 0;  // the CertID's hash as an algorithm code (SB_ALGORITHM_UNKNOWN if none)
  ByteArray HashAlgorithmOID;
  ByteArray IssuerNameHash;
  ByteArray IssuerKeyHash;
  ByteArray SerialNumber;  // the INTEGER's content octets
  TSBOCSPCertificateStatus CertStatus = csUnknown;
  TElDateTime RevocationTime = 0;  // only for csRevoked
  TElDateTime ThisUpdate = 0;
  TElDateTime NextUpdate = 0;  // 0 when absent
};

class TElOCSPResponse {
 public:
  TElOCSPResponse();
  ~TElOCSPResponse();
  TElOCSPResponse(const TElOCSPResponse&) = delete;
  TElOCSPResponse& operator=(const TElOCSPResponse&) = delete;

  // Loads one DER OCSPResponse and nothing after it. Anything else, and a basic response that does
  // not read, raises EElOCSPError SInvalidOCSPResponseData and leaves the object empty. A
  // response of another type than the basic one loads with its status and type only.
  void LoadFromBuffer(ByteSpan buffer);
  void LoadFromBuffer(const void* buffer, int32_t size);
  // The DER that was loaded, byte for byte; empty before a load.
  const ByteArray& SaveToBuffer() const { return FData; }
  void Clear();

  // The responseStatus (one of TSBOCSPResponseStatus for a response that keeps to the standard).
  int32_t GetResponseStatus() const { return FResponseStatus; }
  // The responseType OID; empty without response bytes.
  const ByteArray& GetResponseType() const { return FResponseType; }
  // True for a loaded successful response of the basic type: only such a response has the
  // fields below.
  bool GetIsBasic() const { return FIsBasic; }

  // The responder ID: its name (empty when it is given by key) or the SHA-1 hash of its public
  // key (empty when it is given by name).
  const TElRelativeDistinguishedName& GetResponderName() const { return FResponderName; }
  const ByteArray& GetResponderKeyHash() const { return FResponderKeyHash; }
  TElDateTime GetProducedAt() const { return FProducedAt; }
  const ByteArray& GetSignatureAlgorithm() const { return FSignatureAlgorithm; }

  int32_t GetCertificateCount() const { return static_cast<int32_t>(FCertificates.size()); }
  // Owned by the response; index must be in 0..Count-1.
  TElX509Certificate* GetCertificate(int32_t index) const { return FCertificates.at(static_cast<size_t>(index)).get(); }

  int32_t GetResponseCount() const { return static_cast<int32_t>(FResponses.size()); }
  const TElOCSPSingleResponse& GetResponse(int32_t index) const { return FResponses.at(static_cast<size_t>(index)); }

 private:
  void Read();
  void ReadBasic(ByteSpan basic);

  ByteArray FData;
  int32_t FResponseStatus = 0;
  ByteArray FResponseType;
  bool FIsBasic = false;
  TElRelativeDistinguishedName FResponderName;
  ByteArray FResponderKeyHash;
  TElDateTime FProducedAt = 0;
  ByteArray FSignatureAlgorithm;
  std::vector<std::unique_ptr<TElX509Certificate>> FCertificates;
  std::vector<TElOCSPSingleResponse> FResponses;
};

}  // namespace selvaro
