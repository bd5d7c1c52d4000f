/*
 * Builds an RFC 3161 time-stamp request and judges the reply to it. CreateRequest stores a fresh
 * nonce in the object and ProcessReply compares the token's nonce with it, so a reply must be read
 * before the next request replaces that nonce.
 */
#include "security/pki/SBTSPClient.h"

#include "security/asn1/SBASN1.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/pki/SBTSPInfo.h"
#include "security/pki/internal/TSPReply.h"
#include "security/pki/internal/X509Der.h"

namespace selvaro {

namespace {

constexpr size_t kNonceSize = 8;

}  // namespace

// TimeStampReq ::= SEQUENCE { version INTEGER (1), messageImprint, reqPolicy OPTIONAL,
//                             nonce INTEGER OPTIONAL, certReq BOOLEAN DEFAULT FALSE, ... }
ByteArray TElCustomTSPClient::CreateRequest(const ByteArray& hashedData) {
  const ByteArray oid = GetOIDByHashAlgorithm(FHashAlgorithm);
  if (oid.empty() || GetDigestSizeBits(FHashAlgorithm) <= 0) throw EElTSPError(SUnsupportedTSPHashAlgorithm);
  FNonce.assign(kNonceSize, 0);
  SBRndGenerate(std::span<uint8_t>(FNonce));
  // The first octet ends up odd and from 01 to 7F (80 becomes 01), so DER needs no 00 in front of
  // it and has no leading zero to drop.
  FNonce[0] &= 0x7F;  // a positive INTEGER whose content is these very octets
  FNonce[0] |= 0x01;
  const ByteArray imprint =
      WriteArraySequence({WriteArraySequence({WriteOID(oid), WriteNULL()}), WriteOctetString(hashedData)});
  std::vector<ByteArray> items = {WriteInteger(1), imprint, WriteInteger(FNonce)};
  if (FIncludeCertificate) items.push_back(WriteBoolean(true));
  return WriteArraySequence(items);
}

int32_t TElCustomTSPClient::ProcessReply(ByteSpan reply, const ByteArray& hashedData, int32_t& serverResult,
                                         int32_t& failureInfo, ByteArray& replyCMS) {
  serverResult = 0;
  failureInfo = 0;
  replyCMS.clear();
  tspder::Reply parsed;
  if (!tspder::ReadReply(reply, parsed)) return SB_TSP_ERROR_WRONG_DATA;
  serverResult = parsed.Status;
  failureInfo = parsed.FailureInfo;
  // ReadReply demands a token for status 0 or 1 and forbids it otherwise, so an empty one means a
  // refusal.
  if (parsed.Token.empty()) return SB_TSP_ERROR_REQUEST_REJECTED;
  TElClientTSPInfo info;
  if (!info.LoadFromBuffer(parsed.Token)) return SB_TSP_ERROR_WRONG_DATA;
  if (info.GetHashAlgorithm() != FHashAlgorithm || info.GetHashedMessage() != hashedData)
    return SB_TSP_ERROR_WRONG_IMPRINT;
  // An empty FNonce means that no request was made, so no token can answer it.
  if (FNonce.empty() || !x509der::SameInteger(info.GetNonce(), FNonce)) return SB_TSP_ERROR_WRONG_NONCE;
  replyCMS = info.SaveToBuffer();
  return 0;
}

}  // namespace selvaro
