#include "security/pki/SBTSPInfo.h"

#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/pki/SBX509.h"
#include "security/pki/internal/DerFields.h"
#include "security/pki/internal/TSPReply.h"

namespace selvaro {

using namespace pkider;

namespace tspder {

// TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
// PKIStatusInfo ::= SEQUENCE { status PKIStatus, statusString PKIFreeText OPTIONAL,
//                              failInfo PKIFailureInfo OPTIONAL }
bool ReadReply(ByteSpan data, Reply& out) {
  out = Reply{};
  Element response, info, status, text, failure, token;
  if (!der::ReadOne(data, response) || response.tag != 0x30) return false;
  Reader r(response.content);
  if (!r.Expect(0x30, info)) return false;
  Reader i(info.content);
  if (!i.Next(status) || !ReadSmallInteger(status, out.Status) || out.Status > 5) return false;
  if (i.Optional(0x30, text)) {
    Reader strings(text.content);
    Element line;
    while (!strings.AtEnd())
      if (!strings.Expect(0x0C, line)) return false;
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
  if (!der::ReadOne(data, contentInfo) || contentInfo.tag != 0x30) return false;
  Reader c(contentInfo.content);
  if (!c.Next(type) || !ReadOID(type, oid) || !(SB_OID_PKCS7_SIGNED_DATA == ByteSpan(oid))) return false;
  if (!c.Expect(0xA0, wrapper) || !c.AtEnd() || !der::ReadOne(wrapper.content, signedData) || signedData.tag != 0x30)
    return false;

  Reader s(signedData.content);
  int32_t version = 0;
  if (!s.Next(field) || !ReadSmallInteger(field, version) || !s.Expect(0x31, field)) return false;
  if (!s.Expect(0x30, encapsulated)) return false;
  if (s.Optional(0xA0, certificates) && !ReadCertificates(certificates.content, FCertificates, true)) return false;
  s.Optional(0xA1, field);
  if (!s.Expect(0x31, field) || field.content.empty() || !s.AtEnd()) return false;

  Reader e(encapsulated.content);
  Element content;
  if (!e.Next(type) || !ReadOID(type, oid) || !(SB_OID_PKCS7_TST_INFO == ByteSpan(oid))) return false;
  if (!e.Expect(0xA0, wrapper) || !e.AtEnd() || !der::ReadOne(wrapper.content, content) || content.tag != 0x04)
    return false;
  if (!ReadTSTInfo(content.content)) return false;
  FToken.assign(contentInfo.encoded.begin(), contentInfo.encoded.end());
  return true;
}

// TSTInfo ::= SEQUENCE { version INTEGER (1), policy, messageImprint, serialNumber, genTime,
//                        accuracy OPTIONAL, ordering BOOLEAN DEFAULT FALSE, nonce OPTIONAL,
//                        tsa [0] GeneralName OPTIONAL, extensions [1] IMPLICIT OPTIONAL }
bool TElClientTSPInfo::ReadTSTInfo(ByteSpan data) {
  Element info, field, imprint, algorithm, message;
  if (!der::ReadOne(data, info) || info.tag != 0x30) return false;
  Reader r(info.content);
  int32_t version = 0;
  if (!r.Next(field) || !ReadSmallInteger(field, version) || version != 1) return false;
  if (!r.Next(field) || !ReadOID(field, FPolicy)) return false;

  if (!r.Expect(0x30, imprint)) return false;
  Reader m(imprint.content);
  ByteSpan parameters;
  if (!m.Next(algorithm) || !ReadAlgorithm(algorithm, FHashAlgorithmOID, parameters)) return false;
  if (!m.Expect(0x04, message) || !m.AtEnd() || message.content.empty()) return false;
  FHashAlgorithm = GetHashAlgorithmByOID(FHashAlgorithmOID);
  const int32_t bits = GetDigestSizeBits(FHashAlgorithm);
  if (bits > 0 && message.content.size() * 8 != static_cast<size_t>(bits)) return false;
  FHashedMessage.assign(message.content.begin(), message.content.end());
  FMessageImprint.assign(imprint.encoded.begin(), imprint.encoded.end());

  if (!r.Next(field) || !ReadInteger(field, FSerialNumber)) return false;
  if (!r.Next(field) || field.tag != 0x18 || !ReadTime(field, FTime)) return false;
  r.Optional(0x30, field);
  if (r.Optional(0x01, field) && (field.content.size() != 1 || (field.content[0] != 0 && field.content[0] != 0xFF)))
    return false;
  if (r.Optional(0x02, field) && !ReadInteger(field, FNonce)) return false;
  if (r.Optional(0xA0, field) && !der::ReadOne(field.content, field)) return false;
  if (r.Optional(0xA1, field) && field.content.empty()) return false;
  return r.AtEnd();
}

}  // namespace selvaro
