// The time-stamp client interface: what an object that obtains RFC 3161 tokens offers to the
// XAdES time-stamps. The library brings no transport; a client that has one derives from this
// class and uses the request and reply helpers below.
#pragma once

#include <cstdint>

#include "security/base/SBConstants.h"
#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElTSPError, ERadadeRadizavoError);

inline constexpr const char* SUnsupportedTSPHashAlgorithm = "Unsupported hash algorithm";

// Results of Timestamp other than 0 (success).
inline constexpr int32_t SB_TSP_ERROR_GENERAL_ERROR = 1;     // no answer: the transport failed
inline constexpr int32_t SB_TSP_ERROR_REQUEST_REJECTED = 2;  // the TSA refused (ServerResult, FailureInfo)
inline constexpr int32_t SB_TSP_ERROR_WRONG_DATA = 3;        // the answer is no TimeStampResp, or its token does not read
inline constexpr int32_t SB_TSP_ERROR_WRONG_IMPRINT = 4;     // the token stamps another hash
inline constexpr int32_t SB_TSP_ERROR_WRONG_NONCE = 5;       // the token answers another request

class TElCustomTSPClient {
 public:
  TElCustomTSPClient() = default;
  virtual ~TElCustomTSPClient() = default;
  TElCustomTSPClient(const TElCustomTSPClient&) = delete;
  TElCustomTSPClient& operator=(const TElCustomTSPClient&) = delete;

  // The algorithm code of the hash that Timestamp is given (SHA-256 unless set).
  int32_t GetHashAlgorithm() const { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t value) { FHashAlgorithm = value; }
  // Whether a request asks the TSA to put its certificate into the token (default true).
  bool GetIncludeCertificate() const { return FIncludeCertificate; }
  void SetIncludeCertificate(bool value) { FIncludeCertificate = value; }

  // Obtains a token over `hashedData`, a digest made with HashAlgorithm. 0 on success, with the
  // token (a CMS ContentInfo, in DER or BER as the TSA sent it) in replyCMS; otherwise one of the
  // SB_TSP_ERROR_ codes. Where the TSA answered, serverResult holds its PKIStatus and
  // failureInfo its PKIFailureInfo bits.
  virtual int32_t Timestamp(const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                            ByteArray& replyCMS) = 0;

 protected:
  // A DER TimeStampReq over `hashedData` with a fresh random nonce, which ProcessReply then
  // expects back. An unknown HashAlgorithm raises EElTSPError.
  ByteArray CreateRequest(const ByteArray& hashedData);
  // Reads the TSA's TimeStampResp to the last request made with CreateRequest: the codes and
  // outputs as Timestamp gives them.
  int32_t ProcessReply(ByteSpan reply, const ByteArray& hashedData, int32_t& serverResult, int32_t& failureInfo,
                       ByteArray& replyCMS);

 private:
  int32_t FHashAlgorithm = SB_ALGORITHM_DGST_SHA256;
  bool FIncludeCertificate = true;
  ByteArray FNonce;
};

}  // namespace selvaro
