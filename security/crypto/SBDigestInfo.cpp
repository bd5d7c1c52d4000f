// DigestInfo over the RSA codecs' DER cursor, which checks every length against the bytes left.
#include "security/crypto/SBDigestInfo.h"

#include <vector>

#include "security/crypto/internal/RSADer.h"

namespace selvaro {

// Builds from the inside out, since each DER length depends on the finished content. A 9-byte OID
// and a 32-byte digest give 15 + 34 = 49 content bytes, 51 in all.
ByteArray EncodeDigestInfo(ByteSpan hashOID, ByteSpan digest) {
  const ByteArray algorithm = rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, hashOID), rsader::Tlv(0x05, ByteSpan{})}));
  return rsader::Tlv(0x30, rsader::Concat({algorithm, rsader::Tlv(0x04, digest)}));
}

bool DecodeDigestInfo(ByteSpan der, ByteArray& hashOID, ByteArray& digest) {
  rsader::Reader top(der);
  rsader::Element info;
  if (!top.Expect(0x30, info) || !top.AtEnd()) return false;
  std::vector<rsader::Element> parts;
  if (!rsader::Children(info.content, parts) || parts.size() != 2 || parts[0].tag != 0x30 || parts[1].tag != 0x04)
    return false;
  std::vector<rsader::Element> alg;
  // One element means the NULL was left out, and two means it must be there and be empty.
  if (!rsader::Children(parts[0].content, alg) || alg.empty() || alg.size() > 2 || alg[0].tag != 0x06) return false;
  if (alg.size() == 2 && (alg[1].tag != 0x05 || !alg[1].content.empty())) return false;
  // Outputs are written only after every check has passed, so a failed call leaves them unchanged.
  hashOID.assign(alg[0].content.begin(), alg[0].content.end());
  digest.assign(parts[1].content.begin(), parts[1].content.end());
  return true;
}

}  // namespace selvaro
