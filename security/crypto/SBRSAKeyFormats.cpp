/*
 * Converts RSA keys and their padding parameters between encoded form and the values callers work
 * with. PEMDecode strips the text framing and gives DER, which DecodePKCS8PrivateKey can split
 * into algorithm and key; the encoders go the other way, building nested elements from the inside
 * out. The PSS and OAEP functions share the helpers for hash and mask, leaving out SHA-1 when
 * writing and presetting it when reading. Nothing is kept between calls, and malformed input is
 * reported through the return value.
 */
#include "security/crypto/SBRSAKeyFormats.h"

#include <vector>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/crypto/internal/RSADer.h"

namespace selvaro {

namespace {

using rsader::Element;

constexpr SBConstArray kOidPSpecified = MakeOid("1.2.840.113549.1.1.9");
// MGF1 over the same hash as the message; 0x202 to 0x208 name a mask hash of their own.
constexpr int32_t kMGF1 = 0x201;

size_t SkipSpace(ByteSpan text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) ++pos;
  return pos;
}

// pos must not exceed text.size(), or the unsigned subtraction wraps and the loop reads past the
// end; Find and PEMDecode keep to this.
bool StartsWith(ByteSpan text, size_t pos, std::string_view what) {
  if (text.size() - pos < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i) {
    if (text[pos + i] != static_cast<uint8_t>(what[i])) return false;
  }
  return true;
}

size_t Find(ByteSpan text, size_t pos, std::string_view what) {
  for (size_t i = pos; i + what.size() <= text.size(); ++i) {
    if (StartsWith(text, i, what)) return i;
  }
  return std::string::npos;
}

ByteArray HashAlgorithmIdentifier(int32_t hashAlgorithm) {
  return rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, GetOIDByHashAlgorithm(hashAlgorithm)),
                                           rsader::Tlv(0x05, ByteSpan{})}));
}

// SEQUENCE { OID [, NULL] }: the hash code of the OID.
bool ReadHashIdentifier(ByteSpan der, int32_t& hashAlgorithm) {
  rsader::Reader reader(der);
  Element seq;
  if (!reader.Expect(0x30, seq) || !reader.AtEnd()) return false;
  std::vector<Element> items;
  if (!rsader::Children(seq.content, items) || items.empty() || items.size() > 2) return false;
  if (items[0].tag != 0x06) return false;
  if (items.size() == 2 && (items[1].tag != 0x05 || !items[1].content.empty())) return false;
  // True vouches for the shape only; hashAlgorithm is whatever code the lookup gives for this OID.
  hashAlgorithm = GetHashAlgorithmByOID(items[0].content);
  return true;
}

// [1] content: SEQUENCE { MGF1 OID, hash identifier }.
bool ReadMGF(ByteSpan der, int32_t& mgfHashAlgorithm) {
  rsader::Reader reader(der);
  Element seq;
  if (!reader.Expect(0x30, seq) || !reader.AtEnd()) return false;
  std::vector<Element> items;
  if (!rsader::Children(seq.content, items) || items.size() != 2) return false;
  if (items[0].tag != 0x06 || !(SB_OID_MGF1 == items[0].content)) return false;
  // ReadHashIdentifier wants a whole element, so the content gets a SEQUENCE header again; the tag
  // test then makes sure it had one before. mgfHashAlgorithm may already be changed when that test
  // fails.
  return ReadHashIdentifier(rsader::Tlv(0x30, items[1].content), mgfHashAlgorithm) && items[1].tag == 0x30;
}

// A small non-negative INTEGER.
bool ReadSmallInteger(ByteSpan der, int32_t& value) {
  rsader::Reader reader(der);
  Element e;
  if (!reader.Expect(0x02, e) || !reader.AtEnd() || e.content.empty() || (e.content[0] & 0x80)) return false;
  const ByteArray magnitude = rsader::Magnitude(e.content);
  // Three octets at most keep the value at or below 16777215, so the shifts below cannot overflow
  // int32_t; 01 00 gives 256.
  if (magnitude.size() > 3) return false;
  value = 0;
  for (uint8_t b : magnitude) value = (value << 8) | b;
  return true;
}

ByteArray SmallInteger(int32_t value) {
  ByteArray bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> shift));
  // A zero octet stays when the next one has its top bit set, or the number would read as
  // negative: 200 becomes 02 02 00 C8, 20 becomes 02 01 14. The last octet is kept, so 0 gives 02
  // 01 00.
  size_t i = 0;
  while (i + 1 < bytes.size() && bytes[i] == 0 && !(bytes[i + 1] & 0x80)) ++i;
  return rsader::Tlv(0x02, ByteSpan(bytes).subspan(i));
}

// The single top element of a parameters buffer and, for a SEQUENCE, its elements.
bool ReadParamsTop(ByteSpan buffer, bool& isNull, std::vector<Element>& items) {
  rsader::Reader reader(buffer);
  Element top;
  if (!reader.Next(top) || !reader.AtEnd()) return false;
  isNull = top.tag == 0x05 && top.content.empty();
  if (isNull) return true;
  return top.tag == 0x30 && rsader::Children(top.content, items);
}

// An explicit [n] wrapper with exactly one child element; that child's DER.
bool Unwrap(const Element& e, ByteArray& child) {
  if ((e.tag & 0x20) == 0) return false;
  rsader::Reader reader(e.content);
  Element inner;
  if (!reader.Next(inner) || !reader.AtEnd()) return false;
  // An Element holds tag and content apart; the readers called next expect a complete element, so
  // the header is rebuilt.
  child = rsader::Tlv(inner.tag, inner.content);
  return true;
}

}  // namespace

// Anything but whitespace before the BEGIN line makes the input invalid, while text after the END
// line is ignored. label is set before the body is examined, so it also holds the block's label
// when the result is PEM_DECODE_RESULT_INVALID_PASSPHRASE.
int32_t PEMDecode(ByteSpan text, std::string& label, ByteArray& der) {
  const size_t begin = SkipSpace(text, 0);
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (!StartsWith(text, begin, kBegin)) return PEM_DECODE_RESULT_INVALID_FORMAT;
  const size_t labelStart = begin + kBegin.size();
  const size_t labelEnd = Find(text, labelStart, "-----");
  if (labelEnd == std::string::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  label.assign(text.begin() + static_cast<std::ptrdiff_t>(labelStart),
               text.begin() + static_cast<std::ptrdiff_t>(labelEnd));
  const std::string endMarker = "-----END " + label + "-----";
  const size_t bodyStart = labelEnd + 5;
  const size_t bodyEnd = Find(text, bodyStart, endMarker);
  if (bodyEnd == std::string::npos) return PEM_DECODE_RESULT_INVALID_FORMAT;
  ByteSpan body = text.subspan(bodyStart, bodyEnd - bodyStart);
  // Header lines ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") mark a passphrase-protected body.
  if (Find(body, 0, "Proc-Type:") != std::string::npos || Find(body, 0, "DEK-Info:") != std::string::npos) {
    return PEM_DECODE_RESULT_INVALID_PASSPHRASE;
  }
  ByteArray compact;
  for (uint8_t c : body) {
    if (c > 0x20) compact.push_back(c);
  }
  if (Base64DecodeToArray(compact, der) != BASE64_DECODE_OK || der.empty()) return PEM_DECODE_RESULT_INVALID_FORMAT;
  return PEM_DECODE_RESULT_OK;
}

std::string PEMEncode(const std::string& label, ByteSpan der) {
  const std::string body = Base64EncodeToString(der, false);
  std::string out = "-----BEGIN " + label + "-----\n";
  // 48 octets of DER fill one line of 64 characters; 49 give 68 characters, hence a second line of
  // 4. Empty DER gives no body line at all, which PEMDecode refuses.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + label + "-----\n";
  return out;
}

bool DecodePKCS8PrivateKey(ByteSpan der, ByteArray& algOID, ByteArray& algParams, ByteArray& privateKey) {
  rsader::Reader top(der);
  Element seq;
  if (!top.Expect(0x30, seq) || !top.AtEnd()) return false;
  rsader::Reader reader(seq.content);
  Element version, algorithm, key;
  if (!reader.Expect(0x02, version) || version.content.size() != 1 || version.content[0] > 1) return false;
  if (!reader.Expect(0x30, algorithm) || !reader.Expect(0x04, key)) return false;
  // Optional attributes [0] and public key [1] may follow; nothing else.
  while (!reader.AtEnd()) {
    // A0 and A1 are the constructed forms of [0] and [1], 80 and 81 the primitive ones; their
    // contents are skipped and not handed to the caller.
    Element extra;
    if (!reader.Next(extra) || (extra.tag != 0xA0 && extra.tag != 0x80 && extra.tag != 0xA1 && extra.tag != 0x81)) {
      return false;
    }
  }
  rsader::Reader algReader(algorithm.content);
  Element oid;
  if (!algReader.Expect(0x06, oid)) return false;
  algParams.clear();
  if (!algReader.AtEnd()) {
    Element params;
    if (!algReader.Next(params) || !algReader.AtEnd()) return false;
    // Kept with its header, so that EncodePKCS8PrivateKey can append it unchanged; the usual NULL
    // of an RSA key arrives as 05 00.
    algParams = rsader::Tlv(params.tag, params.content);
  }
  algOID.assign(oid.content.begin(), oid.content.end());
  privateKey.assign(key.content.begin(), key.content.end());
  return true;
}

// algParams goes in as it stands and must be one complete element or empty. The version is 0, and
// no attributes or public key are written.
ByteArray EncodePKCS8PrivateKey(const ByteArray& algOID, const ByteArray& algParams, const ByteArray& privateKey) {
  const uint8_t zero[] = {0};
  const ByteArray algorithm = rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, algOID), algParams}));
  return rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x02, zero), algorithm, rsader::Tlv(0x04, privateKey)}));
}

int32_t MGFAlgorithmFor(int32_t hashAlgorithm, int32_t mgfHashAlgorithm) {
  if (mgfHashAlgorithm == hashAlgorithm) return kMGF1;
  const int32_t code = MGF1AlgorithmByHash(mgfHashAlgorithm);
  // MGFHashOf would read 0x201 back as the message hash, which is known to differ here, so it
  // turns into 0 for no code.
  return code == kMGF1 ? 0 : code;
}

int32_t MGFHashOf(int32_t hashAlgorithm, int32_t mgfAlgorithm) {
  if (mgfAlgorithm == kMGF1) return hashAlgorithm;
  // These codes carry a hash of their own; 0x201 was answered above, so under SHA-256 it means
  // SHA-256 for the mask too.
  if (mgfAlgorithm > kMGF1 && mgfAlgorithm <= 0x208) return HashAlgorithmByMGF1(mgfAlgorithm);
  return SB_ALGORITHM_UNKNOWN;
}

namespace {

// [0] hash and [1] MGF1 with its hash, each left out when it is SHA-1, the default.
ByteArray HashAndMask(int32_t hashAlgorithm, int32_t mgfHash) {
  // The fields come back without an outer SEQUENCE because the callers append theirs first.
  // SHA-256 for both gives 47 octets: A0 0F with 15 of content, then A1 1C with 28. SHA-1 for both
  // gives nothing.
  ByteArray content;
  if (hashAlgorithm != SB_ALGORITHM_DGST_SHA1) content = rsader::Tlv(0xA0, HashAlgorithmIdentifier(hashAlgorithm));
  if (mgfHash != SB_ALGORITHM_DGST_SHA1) {
    const ByteArray mgf = rsader::Tlv(
        0x30, rsader::Concat({rsader::Tlv(0x06, ByteArray(SB_OID_MGF1)), HashAlgorithmIdentifier(mgfHash)}));
    const ByteArray tagged = rsader::Tlv(0xA1, mgf);
    content.insert(content.end(), tagged.begin(), tagged.end());
  }
  return content;
}

}  // namespace

ByteArray WritePSSParams(int32_t hashAlgorithm, int32_t saltSize, int32_t mgfAlgorithm, int32_t trailerField) {
  const int32_t mgfHash = MGFHashOf(hashAlgorithm, mgfAlgorithm);
  if (mgfHash == SB_ALGORITHM_UNKNOWN) return {};
  ByteArray content = HashAndMask(hashAlgorithm, mgfHash);
  const ByteArray salt = rsader::Tlv(0xA2, SmallInteger(saltSize));
  content.insert(content.end(), salt.begin(), salt.end());
  if (trailerField != 1) {
    const ByteArray trailer = rsader::Tlv(0xA3, SmallInteger(trailerField));
    content.insert(content.end(), trailer.begin(), trailer.end());
  }
  return rsader::Tlv(0x30, content);
}

bool ReadPSSParams(ByteSpan buffer, int32_t& hashAlgorithm, int32_t& saltSize, int32_t& mgf,
                   int32_t& mgfHashAlgorithm, int32_t& trailerField) {
  // Absent fields mean these defaults, so they are set before parsing. After False the outputs may
  // hold a mixture of defaults and values already read.
  hashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  saltSize = 20;
  // mgf stays at 0x201 even when mgfHashAlgorithm differs from hashAlgorithm; MGFAlgorithmFor
  // turns the two hashes into one code.
  mgf = kMGF1;
  mgfHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  trailerField = 1;
  bool isNull = false;
  std::vector<Element> items;
  if (!ReadParamsTop(buffer, isNull, items)) return false;
  if (isNull) return true;
  if (items.size() > 3) return false;
  int taken = -1;  // the highest [n] read so far
  for (const Element& e : items) {
    const int n = e.tag - 0xA0;
    // Tags must rise strictly, which refuses repeats and wrong order: after A2 sets taken to 2, an
    // A0 gives n = 0 and fails.
    if (n < 0 || n > 3 || n <= taken) return false;
    ByteArray child;
    if (!Unwrap(e, child)) return false;
    switch (n) {
      case 0:
        if (!ReadHashIdentifier(child, hashAlgorithm)) return false;
        break;
      case 1:
        if (!ReadMGF(child, mgfHashAlgorithm)) return false;
        break;
      case 2:
        if (!ReadSmallInteger(child, saltSize)) return false;
        break;
      default: {
        int32_t value = 0;
        if (!ReadSmallInteger(child, value) || value != 1) return false;
        trailerField = 1;
        break;
      }
    }
    taken = n;
  }
  return true;
}

ByteArray WriteOAEPParams(int32_t hashAlgorithm, const ByteArray& strLabel, int32_t mgfAlgorithm) {
  const int32_t mgfHash = MGFHashOf(hashAlgorithm, mgfAlgorithm);
  if (mgfHash == SB_ALGORITHM_UNKNOWN) return {};
  ByteArray content = HashAndMask(hashAlgorithm, mgfHash);
  if (!strLabel.empty()) {
    const ByteArray source = rsader::Tlv(
        0x30, rsader::Concat({rsader::Tlv(0x06, ByteArray(kOidPSpecified)), rsader::Tlv(0x04, strLabel)}));
    const ByteArray wrapped = rsader::Tlv(0xA2, source);
    content.insert(content.end(), wrapped.begin(), wrapped.end());
  }
  // SHA-1 twice and no label leave nothing to write, and ReadParamsTop takes this NULL as all
  // defaults.
  if (content.empty()) return ByteArray{0x05, 0x00};
  return rsader::Tlv(0x30, content);
}

bool ReadOAEPParams(ByteSpan buffer, int32_t& hashAlgorithm, int32_t& mgfHashAlgorithm, ByteArray& strLabel) {
  hashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  mgfHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  strLabel.clear();
  bool isNull = false;
  std::vector<Element> items;
  if (!ReadParamsTop(buffer, isNull, items)) return false;
  if (isNull) return true;
  if (items.size() > 3) return false;
  int taken = -1;
  for (const Element& e : items) {
    const int n = e.tag - 0xA0;
    if (n < 0 || n > 2 || n <= taken) return false;
    ByteArray child;
    if (!Unwrap(e, child)) return false;
    if (n == 0) {
      if (!ReadHashIdentifier(child, hashAlgorithm)) return false;
    } else if (n == 1) {
      if (!ReadMGF(child, mgfHashAlgorithm)) return false;
    } else {
      // Only a label given in place is accepted: a SEQUENCE of exactly two elements, the
      // pSpecified OID and an OCTET STRING.
      rsader::Reader reader(child);
      Element seq;
      std::vector<Element> parts;
      if (!reader.Expect(0x30, seq) || !rsader::Children(seq.content, parts) || parts.size() != 2) return false;
      if (parts[0].tag != 0x06 || !(kOidPSpecified == parts[0].content) || parts[1].tag != 0x04) return false;
      strLabel.assign(parts[1].content.begin(), parts[1].content.end());
    }
    taken = n;
  }
  return true;
}

}  // namespace selvaro
