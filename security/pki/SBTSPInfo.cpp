#include "security/pki/SBTSPInfo.h"

#include "security/asn1/SBASN1.h"
#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/pki/SBX509.h"
#include "security/pki/internal/DerFields.h"
#include "security/pki/internal/TSPReply.h"

namespace selvaro {

using namespace pkider;

namespace {

// A token is CMS, which allows BER (indefinite lengths, strings in segments); so are the
// TimeStampResp around it and the TSTInfo inside. Nothing here is checked against a signature
// over its encoding; the certificates a token carries are still read as DER.
constexpr der::Rules kBER = der::Rules::BER;

}  // namespace

namespace tspder {

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
//                              failInfo PKIFailureInfo OPTIONAL }
bool ReadReply(ByteSpan data, Reply& out) {
  out = Reply{};
  Element response, info, status, text, failure, token;
  if (!der::ReadOne(data, response, kBER) || response.tag != 0x30) return false;
  Reader r(response.content, kBER);
  if (!r.Expect(0x30, info)) return false;
  Reader i(info.content, kBER);
  if (!i.Next(status) || !ReadSmallInteger(status, out.Status) || out.Status > 5) return false;
  if (i.Optional(0x30, text)) {
    Reader strings(text.content, kBER);
    Element line;
    ByteArray octets;
    while (!strings.AtEnd())
      if (!strings.Next(line) || !der::StringOctets(line, 0x0C, octets, kBER)) return false;
  }
  if (i.Optional(0x03, failure)) {
    const ByteSpan bits = failure.content;
    if (bits.empty() || bits[0] > 7 || bits.size() > 5) return false;
    for (size_t k = 1; k < bits.size(); ++k)
      for (int bit = 0; bit < 8; ++bit)
        if (bits[k] & (0x80 >> bit)) out.FailureInfo |= static_cast<int32_t>(1u << ((k - 1) * 8 + bit));
  }
  if (!i.AtEnd()) return false;
  const bool granted = out.Status == 0 || out.Status == 1;
  const bool hasToken = r.Optional(0x30, token);
  if (!r.AtEnd() || hasToken != granted) return false;
  if (hasToken) out.Token = token.encoded;
  return true;
}

}  // namespace tspder

TElClientTSPInfo::TElClientTSPInfo() = default;
TElClientTSPInfo::~TElClientTSPInfo() = default;

void TElClientTSPInfo::Clear() {
  FToken.clear();
  FMessageImprint.clear();
  FHashAlgorithm = 0;
  FHashAlgorithmOID.clear();
  FHashedMessage.clear();
  FTime = 0;
  FSerialNumber.clear();
  FPolicy.clear();
  FNonce.clear();
  FCertificates.clear();
}

std::unique_ptr<TElClientTSPInfo> TElClientTSPInfo::Decode(ByteSpan data) {
  auto info = std::make_unique<TElClientTSPInfo>();
  if (!info->LoadFromBuffer(data)) info.reset();
  return info;
}

bool TElClientTSPInfo::LoadFromBuffer(ByteSpan data) {
  Clear();
  if (ReadToken(data)) return true;
  Clear();
  tspder::Reply reply;
  if (tspder::ReadReply(data, reply) && !reply.Token.empty() && ReadToken(reply.Token)) return true;
  Clear();
  return false;
}

// ContentInfo ::= SEQUENCE { contentType OID (signedData), content [0] EXPLICIT SignedData }
// SignedData ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo,
//                           certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL,
//                           signerInfos SET }
// EncapsulatedContentInfo ::= SEQUENCE { eContentType OID (TSTInfo), eContent [0] EXPLICIT OCTET STRING }
bool TElClientTSPInfo::ReadToken(ByteSpan data) {
  Element contentInfo, type, wrapper, signedData, field, encapsulated, certificates;
  ByteArray oid;
  if (!der::ReadOne(data, contentInfo, kBER) || contentInfo.tag != 0x30) return false;
  Reader c(contentInfo.content, kBER);
  if (!c.Next(type) || !ReadOID(type, oid) || !(SB_OID_PKCS7_SIGNED_DATA == ByteSpan(oid))) return false;
  if (!c.Expect(0xA0, wrapper) || !c.AtEnd() || !der::ReadOne(wrapper.content, signedData, kBER) ||
      signedData.tag != 0x30)
    return false;

  Reader s(signedData.content, kBER);
  int32_t version = 0;
  if (!s.Next(field) || !ReadSmallInteger(field, version) || !s.Expect(0x31, field)) return false;
  if (!s.Expect(0x30, encapsulated)) return false;
  if (s.Optional(0xA0, certificates) && !ReadCertificates(certificates.content, FCertificates, true, kBER))
    return false;
  s.Optional(0xA1, field);
  if (!s.Expect(0x31, field) || field.content.empty() || !s.AtEnd()) return false;

  Reader e(encapsulated.content, kBER);
  Element content;
  ByteArray tstInfo;
  if (!e.Next(type) || !ReadOID(type, oid) || !(SB_OID_PKCS7_TST_INFO == ByteSpan(oid))) return false;
  if (!e.Expect(0xA0, wrapper) || !e.AtEnd() || !der::ReadOne(wrapper.content, content, kBER) ||
      !der::StringOctets(content, 0x04, tstInfo, kBER))
    return false;
  if (!ReadTSTInfo(tstInfo)) return false;
  // Kept as it came: BER or DER, these are the bytes the authority signed around.
  FToken.assign(contentInfo.encoded.begin(), contentInfo.encoded.end());
  return true;
}

// TSTInfo ::= SEQUENCE { version INTEGER (1), policy, messageImprint, serialNumber, genTime,
//                        accuracy OPTIONAL, ordering BOOLEAN DEFAULT FALSE, nonce OPTIONAL,
//                        tsa [0] GeneralName OPTIONAL, extensions [1] IMPLICIT OPTIONAL }
bool TElClientTSPInfo::ReadTSTInfo(ByteSpan data) {
  Element info, field, imprint, algorithm, message;
  if (!der::ReadOne(data, info, kBER) || info.tag != 0x30) return false;
  Reader r(info.content, kBER);
  int32_t version = 0;
  if (!r.Next(field) || !ReadSmallInteger(field, version) || version != 1) return false;
  if (!r.Next(field) || !ReadOID(field, FPolicy)) return false;

  if (!r.Expect(0x30, imprint)) return false;
  Reader m(imprint.content, kBER);
  ByteSpan parameters;
  if (!m.Next(algorithm) || !ReadAlgorithm(algorithm, FHashAlgorithmOID, parameters, kBER)) return false;
  if (!m.Next(message) || !der::StringOctets(message, 0x04, FHashedMessage, kBER) || !m.AtEnd() ||
      FHashedMessage.empty())
    return false;
  FHashAlgorithm = GetHashAlgorithmByOID(FHashAlgorithmOID);
  const int32_t bits = GetDigestSizeBits(FHashAlgorithm);
  if (bits > 0 && FHashedMessage.size() * 8 != static_cast<size_t>(bits)) return false;
  // The imprint as DER whatever its encoding: the same bytes for a DER token.
  ByteArray algorithmDER = WriteOID(FHashAlgorithmOID);
  algorithmDER.insert(algorithmDER.end(), parameters.begin(), parameters.end());
  FMessageImprint = WriteArraySequence({WriteArraySequence({algorithmDER}), WriteOctetString(FHashedMessage)});

  if (!r.Next(field) || !ReadInteger(field, FSerialNumber)) return false;
  if (!r.Next(field) || field.tag != 0x18 || !ReadTime(field, FTime)) return false;
  r.Optional(0x30, field);
  if (r.Optional(0x01, field) && (field.content.size() != 1 || (field.content[0] != 0 && field.content[0] != 0xFF)))
    return false;
  if (r.Optional(0x02, field) && !ReadInteger(field, FNonce)) return false;
  if (r.Optional(0xA0, field) && !der::ReadOne(field.content, field, kBER)) return false;
  if (r.Optional(0xA1, field) && field.content.empty()) return false;
  return r.AtEnd();
}

}  // namespace selvaro
