// The decoded form of an RFC 3161 time-stamp token: a CMS ContentInfo holding SignedData whose
// encapsulated content is a TSTInfo. The token's signature is not checked here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"

namespace selvaro {

class TElX509Certificate;

class TElClientTSPInfo {
 public:
  TElClientTSPInfo();
  ~TElClientTSPInfo();
  TElClientTSPInfo(const TElClientTSPInfo&) = delete;
  TElClientTSPInfo& operator=(const TElClientTSPInfo&) = delete;

  // The token that `data` holds (DER or BER, nothing after it) or, when `data` is no token, the
  // token of a TimeStampResp whose status grants one; null when neither reads. The certificates
  // the token carries must be DER.
  static std::unique_ptr<TElClientTSPInfo> Decode(ByteSpan data);
  // The same into this object: false, and the object empty, when neither reads.
  bool LoadFromBuffer(ByteSpan data);
  // The token's encoding as it came (the ContentInfo), also when it was taken out of a
  // TimeStampResp.
  const ByteArray& SaveToBuffer() const { return FToken; }
  void Clear();

  // The TSTInfo's MessageImprint as DER: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
  const ByteArray& GetMessageImprint() const { return FMessageImprint; }
  // The imprint's hash as an algorithm code (SB_ALGORITHM_UNKNOWN when the OID names none),
  // its OID, and the hashed message. For a known hash the message has that hash's length.
  int32_t GetHashAlgorithm() const { return FHashAlgorithm; }
  const ByteArray& GetHashAlgorithmOID() const { return FHashAlgorithmOID; }
  const ByteArray& GetHashedMessage() const { return FHashedMessage; }
  // genTime, in UTC, to the millisecond.
  TElDateTime GetTime() const { return FTime; }
  // The serial number as the INTEGER's content octets.
  const ByteArray& GetSerialNumber() const { return FSerialNumber; }
  // The TSA policy's OID content octets.
  const ByteArray& GetPolicy() const { return FPolicy; }
  // The nonce's INTEGER content octets; empty when the token has none.
  const ByteArray& GetNonce() const { return FNonce; }

  // The certificates the SignedData carries (the TSA's when it was asked for), owned here.
  int32_t GetCertificateCount() const { return static_cast<int32_t>(FCertificates.size()); }
  TElX509Certificate* GetCertificate(int32_t index) const { return FCertificates.at(static_cast<size_t>(index)).get(); }

 private:
  bool ReadToken(ByteSpan data);
  bool ReadTSTInfo(ByteSpan data);

  ByteArray FToken;
  ByteArray FMessageImprint;
  int32_t FHashAlgorithm = 0;
  ByteArray FHashAlgorithmOID;
  ByteArray FHashedMessage;
  TElDateTime FTime = 0;
  ByteArray FSerialNumber;
  ByteArray FPolicy;
  ByteArray FNonce;
  std::vector<std::unique_ptr<TElX509Certificate>> FCertificates;
};

}  // namespace selvaro
