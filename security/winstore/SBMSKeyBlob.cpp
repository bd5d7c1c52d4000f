// Key blobs: header and body layouts, written from and read into the DER key forms.
#include "security/winstore/SBMSKeyBlob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "security/asn1/SBASN1.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBMath.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/crypto/SBRandom.h"
#include "security/winstore/SBMSKeyBlobGOST.h"

namespace selvaro {

namespace {

// The header's first byte; ParsePublicKeyStruc accepts these four types.
constexpr uint8_t kPublicBlob = 6;
constexpr uint8_t kPrivateBlob = 7;
constexpr uint8_t kSimpleBlob = 1;
constexpr uint8_t kPlainTextBlob = 8;
// Algorithm numbers at offset 4 of the header. The reader treats both RSA numbers alike, while the
// writers here put kAlgRsaKeyx.
constexpr uint32_t kAlgRsaKeyx = 0xA400;
constexpr uint32_t kAlgRsaSign = 0x2400;
constexpr uint32_t kAlgDss = 0x2200;
constexpr uint32_t kAlgGost94 = 0x2E1E;
constexpr uint32_t kAlgGost2001 = 0x2E23;
// Width in bytes of the q and x fields in a DSS body, and of the seed at its end.
constexpr size_t kDssQ = 20;
// The magics as little-endian words: "RSA1", "RSA2", "DSS1", "DSS2".
constexpr uint32_t kMagicRsa1 = 0x31415352u;
constexpr uint32_t kMagicRsa2 = 0x32415352u;
constexpr uint32_t kMagicDss1 = 0x31535344u;
constexpr uint32_t kMagicDss2 = 0x32535344u;
// Three 32-bit words: magic, bit length, public exponent.
constexpr int32_t kRsaPubKeySize = 12;
// The 8-byte header and a 106-byte body.
constexpr int32_t kGostBlobSize = 114;

// A null pointer or a size below one gives an empty span, so a negative size does not turn into a
// huge size_t.
ByteSpan Span(const void* p, int32_t size) {
  return p == nullptr || size <= 0 ? ByteSpan() : ByteSpan(static_cast<const uint8_t*>(p), static_cast<size_t>(size));
}

// Drops leading zero bytes, such as the sign octet DER puts before a high bit. A zero value
// becomes empty, which callers test for.
ByteArray Trim(ByteSpan v) {
  auto first = std::find_if(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
  return ByteArray(first, v.end());
}

void PutLE32(ByteArray& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The top byte is widened before the shift, since a byte from 0x80 moved up 24 places does not fit
// a signed int.
uint32_t GetLE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Eight bytes: type, version 2, two zero bytes and the algorithm in little-endian order, so 0xA400
// becomes 00 A4 00 00. The parsers count on this length when they step to offset 8.
void PutHeader(ByteArray& out, uint8_t type, uint32_t alg) {
  out.insert(out.end(), {type, 2, 0, 0});
  PutLE32(out, alg);
}

// A big-endian magnitude written least significant byte first into `width` bytes; false when
// it does not fit.
bool PutReversed(ByteArray& out, ByteSpan value, size_t width) {
  // Trimmed before the width check, so a 1024-bit number with its DER sign octet (129 bytes) still
  // fits 128. The zeros go last because the high bytes come last: 01 00 01 in width 4 gives 01 00
  // 01 00.
  ByteArray v = Trim(value);
  if (v.size() > width) return false;
  out.insert(out.end(), v.rbegin(), v.rend());
  out.insert(out.end(), width - v.size(), 0);
  return true;
}

// A magnitude of at most four bytes read as a big-endian number.
uint32_t BigEndian32(const ByteArray& v) {
  uint32_t n = 0;
  for (uint8_t b : v) n = (n << 8) | b;
  return n;
}

// Magic, bit length and exponent of an RSA blob appended through WriteRSAPUBKEY.
bool PutRSAPUBKEY(ByteArray& out, uint8_t type, uint32_t bits, uint32_t exponent) {
  uint8_t fields[kRsaPubKeySize];
  int32_t n = kRsaPubKeySize;
  if (WriteRSAPUBKEY(type, bits, exponent, fields, n) != 0) return false;
  out.insert(out.end(), fields, fields + n);
  return true;
}

// Walks from p + n back to p, turning a little-endian field into a big-endian magnitude. The
// caller must have checked that n bytes are there.
ByteArray Reversed(const uint8_t* p, size_t n) { return ByteArray(std::reverse_iterator(p + n), std::reverse_iterator(p)); }

// The size protocol shared by the writers and readers: with a null or short buffer nothing is
// copied, outSize gets the needed size and the answer is false, so the caller can allocate and
// call again. On success outSize is the length written.
bool Deliver(const ByteArray& data, void* outBuffer, int32_t& outSize) {
  if (outBuffer == nullptr || outSize < static_cast<int32_t>(data.size())) {
    outSize = static_cast<int32_t>(data.size());
    return false;
  }
  if (!data.empty()) std::memcpy(outBuffer, data.data(), data.size());
  outSize = static_cast<int32_t>(data.size());
  return true;
}

// The primitive fields of a DER SEQUENCE; nullopt when the input is not exactly one SEQUENCE.
std::optional<std::vector<std::pair<bool, ByteArray>>> SequenceFields(ByteSpan der) {
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  try {
    if (!tree->LoadFromBuffer(der) || tree->GetCount() != 1) return std::nullopt;
  } catch (const ERadadeRadizavoError&) {
    return std::nullopt;
  }
  TElASN1CustomTag* top = tree->GetField(0);
  if (!top->CheckType(0x30, true)) return std::nullopt;
  auto* seq = static_cast<TElASN1ConstrainedTag*>(top);
  std::vector<std::pair<bool, ByteArray>> fields;
  for (int32_t i = 0; i < seq->GetCount(); ++i) {
    TElASN1CustomTag* f = seq->GetField(i);
    // The flag in the pair tells a primitive field from a constructed one, whose content is left
    // empty. Callers must check it, or a nested structure would look like a zero value.
    bool primitive = !f->GetIsConstrained();
    fields.emplace_back(primitive, primitive ? static_cast<TElASN1SimpleTag*>(f)->GetContent() : ByteArray());
  }
  return fields;
}

// Private key forms open with the version INTEGER 0; the DSS public form is written without it.
ByteArray DerSequence(const std::vector<ByteArray>& magnitudes, bool withVersion) {
  std::vector<ByteArray> items;
  if (withVersion) items.push_back(WriteInteger(0));
  for (const ByteArray& m : magnitudes) items.push_back(WriteInteger(m));
  return WriteArraySequence(items);
}

// ---- writers ----

int64_t EstimateBlobSize(ByteSpan der, int32_t blobType) {
  // A size for the caller's first call, taken from the field count and the length of the modulus
  // or p. An unknown blob type gives 0 and a wrong field count throws; WriteMSKeyBlob turns both
  // into false with outSize 0.
  auto fields = SequenceFields(der);
  size_t expected = blobType == SB_KEY_BLOB_RSA ? 9 : blobType == SB_KEY_BLOB_DSS ? 6 : 0;
  if (expected == 0) return 0;
  if (!fields || fields->size() != expected) throw EElMSKeyBlobError(0, "");
  const ByteArray& lead = (*fields)[1].second;  // modulus, or p
  // A 1024-bit RSA modulus has 129 content bytes, which gives 661, while the finished blob takes 8
  // + 12 + 576 = 596. For DSS with such a p it is 354 against 336.
  return blobType == SB_KEY_BLOB_RSA ? 5 * static_cast<int64_t>(lead.size()) + 16 : 2 * static_cast<int64_t>(lead.size()) + 96;
}

std::optional<ByteArray> WriteRSAPrivateKey(ByteSpan der) {
  auto fields = SequenceFields(der);
  if (!fields || fields->size() < 9) return std::nullopt;
  // Fields 0 to 8 are version, n, e, d, p, q, d mod p-1, d mod q-1 and the coefficient; the
  // conversion needs each as a primitive.
  for (size_t i = 0; i < 9; ++i)
    if (!(*fields)[i].first) return std::nullopt;
  ByteArray n = Trim((*fields)[1].second), e = Trim((*fields)[2].second);
  // The blob has a 32-bit word for the exponent, so a longer one is refused.
  if (n.empty() || e.size() > 4) return std::nullopt;
  // The bit length is rounded up to whole bytes of the modulus, because the reader derives its
  // field widths from it. For 128 bytes: bits 1024, l 128, h 64.
  size_t bits = n.size() * 8, l = bits / 8, h = bits / 16;
  ByteArray body;
  if (!PutRSAPUBKEY(body, kPrivateBlob, static_cast<uint32_t>(bits), BigEndian32(e)) || !PutReversed(body, n, l))
    return std::nullopt;
  for (size_t i = 4; i < 9; ++i)  // prime1, prime2, exponent1, exponent2, coefficient
    if (!PutReversed(body, (*fields)[i].second, h)) return std::nullopt;
  // The private exponent is field 3 in DER but comes last in the blob, at full modulus width.
  if (!PutReversed(body, (*fields)[3].second, l)) return std::nullopt;
  return body;
}

std::optional<ByteArray> WriteDSSPrivateKey(ByteSpan der) {
  auto fields = SequenceFields(der);
  if (!fields || fields->size() != 6) return std::nullopt;
  ByteArray v[5];
  // v holds p, q, g, y and x. y must be present but is not written, as the private blob has no
  // place for it; ParseDSS computes it again.
  for (size_t i = 0; i < 5; ++i) {
    if (!(*fields)[i + 1].first || (*fields)[i + 1].second.empty()) return std::nullopt;
    v[i] = Trim((*fields)[i + 1].second);
  }
  const ByteArray &p = v[0], &q = v[1], &g = v[2], &x = v[4];
  // These limits are what lets the PutReversed results below go unchecked: each value is known to
  // fit its field.
  if (p.empty() || g.size() > p.size() || q.size() > kDssQ || x.size() > kDssQ) return std::nullopt;
  ByteArray body;
  PutLE32(body, kMagicDss2);
  PutLE32(body, static_cast<uint32_t>(p.size() * 8));
  PutReversed(body, p, p.size());
  PutReversed(body, q, kDssQ);
  PutReversed(body, g, p.size());
  PutReversed(body, x, kDssQ);
  // The body closes with 24 bytes, a word of all ones and 20 random bytes. ParseDSS does not read
  // them.
  PutLE32(body, 0xFFFFFFFFu);
  ByteArray seed(kDssQ);
  SBRndGenerate(seed);
  body.insert(body.end(), seed.begin(), seed.end());
  return body;
}

// ---- readers ----

// An RSA blob's body read into DER straight into the caller's buffer.
int32_t ParseRSA(const uint8_t* body, size_t size, int32_t type, void* outBuffer, int32_t& outSize) {
  uint32_t bits = 0, exponent = 0;
  // Makes sure that the magic agrees with the blob type and that the body holds the 12 fixed
  // bytes, so the subtraction below cannot wrap.
  if (int32_t rc = ParseRSAPUBKEY(body, static_cast<int32_t>(size), type, bits, exponent); rc != 0) return rc;
  size_t l = bits / 8, h = bits / 16;
  const uint8_t* p = body + kRsaPubKeySize;
  size_t left = size - kRsaPubKeySize;
  // The bit length comes from the input, so the modulus must be shown to lie inside the body
  // before it is read. Below 8 bits l is 0 and the blob is refused.
  if (l == 0 || left < l) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  ByteArray e = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                 static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
  if (type == kPublicBlob) {
    // The exponent keeps its four bytes (00 01 00 01): readers of this form trim it.
    ByteArray modulus = Reversed(p, l);
    // Modulus and exponent are both non-empty here, so a false can come from a short buffer alone.
    return EncodeRSAPublicKey(modulus.data(), static_cast<int32_t>(l), e.data(), 4, outBuffer, outSize)
               ? 0
               : SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
  }
  // n and d take l bytes each and the five CRT values h each: 2 * 128 + 5 * 64 = 576 for 1024
  // bits.
  if (left < 2 * l + 5 * h) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  TSBRSAPrivateKeyParts parts;
  // The offsets mirror the order in WriteRSAPrivateKey: n, the five half-width values, then d. A
  // change to one needs the same change in the other.
  parts.N = Reversed(p, l);
  parts.E = Trim(e);
  parts.P = Reversed(p + l, h);
  parts.Q = Reversed(p + l + h, h);
  parts.DP = Reversed(p + l + 2 * h, h);
  parts.DQ = Reversed(p + l + 3 * h, h);
  parts.QInv = Reversed(p + l + 4 * h, h);
  parts.D = Reversed(p + l + 5 * h, l);
  // Fixed-width fields may end in padding, which becomes leading zeros once reversed; these are
  // removed before encoding.
  for (ByteArray* part : {&parts.N, &parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv, &parts.D}) *part = Trim(*part);
  ByteArray der;
  if (!EncodePrivateKey(parts, der)) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  return Deliver(der, outBuffer, outSize) ? 0 : SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
}

// Gives DER as p, q, g, y for a public blob and as 0, p, q, g, y, x for a private one. The caller
// delivers it.
int32_t ParseDSS(const uint8_t* body, size_t size, int32_t type, ByteArray& der) {
  uint32_t bits = 0;
  bool isPrivate = false;
  if (int32_t rc = ParseDSSPUBKEY(body, static_cast<int32_t>(size), bits, isPrivate); rc != 0) return rc;
  bool isPublic = !isPrivate;
  // The type in the header and the magic in the body both say whether the key is private, and they
  // must agree.
  if (isPublic != (type == kPublicBlob)) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  size_t l = bits / 8;
  const uint8_t* p = body + 8;
  size_t left = size - 8;
  // Public: p, q, g, y, which is 3 * 128 + 20 = 404 bytes for 1024 bits. Private: p, q, g, x,
  // which is 2 * 128 + 40 = 296. The closing 24 bytes are not asked for.
  size_t need = isPublic ? 3 * l + kDssQ : 2 * l + 2 * kDssQ;
  if (l == 0 || left < need) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  ByteArray dp = Trim(Reversed(p, l)), dq = Trim(Reversed(p + l, kDssQ)), dg = Trim(Reversed(p + l + kDssQ, l));
  if (isPublic) {
    ByteArray dy = Trim(Reversed(p + 2 * l + kDssQ, l));
    der = DerSequence({dp, dq, dg, dy}, false);
    return 0;
  }
  // In a private blob x stands where a public one has y, and is 20 bytes wide.
  ByteArray dx = Trim(Reversed(p + 2 * l + kDssQ, kDssQ));
  if (dp.empty() || (dp.back() & 1) == 0) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;  // y needs an odd p
  ByteArray dy;
  try {
    // The DER form needs y but the blob does not hold it, so it is computed as g^x mod p.
    PLInt lp, lg, lx, ly;
    LCreate(lp);
    LCreate(lg);
    LCreate(lx);
    LCreate(ly);
    PointerToLInt(*lp, dp.data(), static_cast<int32_t>(dp.size()));
    // Trim leaves a zero value empty, so a single 0 byte is passed in its place. The temporary
    // array lives until the end of the statement, long enough for the call.
    PointerToLInt(*lg, dg.empty() ? ByteArray{0}.data() : dg.data(), std::max<int32_t>(1, static_cast<int32_t>(dg.size())));
    PointerToLInt(*lx, dx.empty() ? ByteArray{0}.data() : dx.data(), std::max<int32_t>(1, static_cast<int32_t>(dx.size())));
    LMModPower(*lg, *lx, *lp, *ly);
    // y is smaller than p, so p's size with 8 bytes to spare holds it; Trim takes off leading
    // zeros.
    int32_t n = static_cast<int32_t>(dp.size()) + 8;
    dy.resize(static_cast<size_t>(n));
    LIntToPointer(*ly, dy.data(), n);
    dy.resize(static_cast<size_t>(n));
    dy = Trim(dy);
    LDestroy(lp);
    LDestroy(lg);
    LDestroy(lx);
    LDestroy(ly);
  } catch (const std::exception&) {
    return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  }
  der = DerSequence({dp, dq, dg, dy, dx}, true);
  return 0;
}

}  // namespace

bool WriteMSPublicKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t blobType) {
  if (blobType != SB_KEY_BLOB_RSA) {
    outSize = 0;
    return false;
  }
  // A generous size worked out before the key is parsed: a 300-byte key asks for 1624. A malformed
  // key is therefore noticed when the caller comes back with a large enough buffer, and the exact
  // size is known after success.
  int64_t needed = 2 * static_cast<int64_t>(std::max(size, 0)) + 1024;
  if (outBuffer == nullptr || outSize < needed) {
    outSize = static_cast<int32_t>(needed);
    return false;
  }
  ByteArray m, e;
  if (!DecodePublicKeyValues(ByteSpan(static_cast<const uint8_t*>(buffer), static_cast<size_t>(std::max(size, 0))), true,
                             m, e))
    return false;
  // Without the sign octet the modulus length gives the bit length directly, 128 bytes being 1024
  // bits.
  ByteArray modulus = Trim(m), exponent = Trim(e);
  if (modulus.empty() || exponent.size() > 4) return false;
  ByteArray blob;
  PutHeader(blob, kPublicBlob, kAlgRsaKeyx);
  if (!PutRSAPUBKEY(blob, kPublicBlob, static_cast<uint32_t>(modulus.size() * 8), BigEndian32(exponent))) return false;
  blob.insert(blob.end(), modulus.rbegin(), modulus.rend());
  return Deliver(blob, outBuffer, outSize);
}

bool WriteMSDSSPublicKeyBlob(const void* p, int32_t pSize, const void* q, int32_t qSize, const void* g, int32_t gSize,
                             const void* y, int32_t ySize, void* blob, int32_t& blobSize) {
  // Summed in 64 bits so that four large sizes cannot overflow. Values of 128, 20, 128 and 128
  // bytes ask for 1428, while the blob takes 444.
  int64_t needed = int64_t{std::max(pSize, 0)} + std::max(qSize, 0) + std::max(gSize, 0) + std::max(ySize, 0) + 1024;
  if (blob == nullptr || blobSize < needed) {
    blobSize = static_cast<int32_t>(needed);
    return false;
  }
  ByteArray dp = Trim(Span(p, pSize));
  if (dp.empty()) return false;
  // The trimmed length of p sets the width of g and y as well; the reader finds both by that
  // width.
  size_t l = dp.size();
  ByteArray out;
  PutHeader(out, kPublicBlob, kAlgDss);
  PutLE32(out, kMagicDss1);
  PutLE32(out, static_cast<uint32_t>(l * 8));
  // A value that does not fit its field is refused rather than cut.
  if (!PutReversed(out, dp, l) || !PutReversed(out, Span(q, qSize), kDssQ) || !PutReversed(out, Span(g, gSize), l) ||
      !PutReversed(out, Span(y, ySize), l))
    return false;
  PutLE32(out, 0xFFFFFFFFu);
  out.insert(out.end(), kDssQ, 0);
  return Deliver(out, blob, blobSize);
}

// outSize tells the failures apart: 0 for an unsupported type or a wrong field count, the estimate
// when the buffer is missing or short. When the key's fields do not suit the blob it stays as the
// caller set it.
bool WriteMSKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t blobType) {
  int64_t estimate = 0;
  try {
    estimate = EstimateBlobSize(Span(buffer, size), blobType);
  } catch (const EElMSKeyBlobError&) {
    outSize = 0;
    return false;
  }
  if (estimate == 0) {
    outSize = 0;
    return false;
  }
  if (outBuffer == nullptr || outSize < estimate) {
    outSize = static_cast<int32_t>(estimate);
    return false;
  }
  auto body = blobType == SB_KEY_BLOB_RSA ? WriteRSAPrivateKey(Span(buffer, size)) : WriteDSSPrivateKey(Span(buffer, size));
  if (!body) return false;
  ByteArray blob;
  PutHeader(blob, kPrivateBlob, blobType == SB_KEY_BLOB_RSA ? kAlgRsaKeyx : kAlgDss);
  blob.insert(blob.end(), body->begin(), body->end());
  // The estimate can fall short for tiny keys: a 4-byte RSA modulus gives 36 but a blob of 38.
  // This check keeps the copy inside the buffer.
  if (static_cast<int64_t>(blob.size()) > outSize) return false;
  std::memcpy(outBuffer, blob.data(), blob.size());
  outSize = static_cast<int32_t>(blob.size());
  return true;
}

bool WriteMSKeyBlobEx(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize,
                      const TElAlgorithmIdentifier* algorithmIdentifier) {
  const auto* id = algorithmIdentifier;
  // The concrete class of the identifier picks the blob family. A null identifier fails each cast
  // and ends at the bottom with outSize 0.
  if (dynamic_cast<const TElRSAAlgorithmIdentifier*>(id) != nullptr ||
      dynamic_cast<const TElRSAPSSAlgorithmIdentifier*>(id) != nullptr ||
      dynamic_cast<const TElRSAOAEPAlgorithmIdentifier*>(id) != nullptr)
    return WriteMSKeyBlob(buffer, size, outBuffer, outSize, SB_KEY_BLOB_RSA);
  if (dynamic_cast<const TElDSAAlgorithmIdentifier*>(id) != nullptr)
    return WriteMSKeyBlob(buffer, size, outBuffer, outSize, SB_KEY_BLOB_DSS);
  // Here the input is the raw key of fixed size, not DER as in the RSA and DSS branches.
  if (id != nullptr && GOSTBlobAlgorithm(*id) != 0 && size == static_cast<int32_t>(gost28147::kKeySize) &&
      buffer != nullptr) {
    if (outBuffer == nullptr || outSize < kGostBlobSize) {
      outSize = kGostBlobSize;
      return false;
    }
    ByteArray body;
    // The body must come to exactly 106 bytes, because the buffer was checked against the fixed
    // blob size and the copy below relies on it.
    if (WriteCPGOSTPrivateKey(Span(buffer, size), *id, body) + 8 != kGostBlobSize) {
      outSize = 0;
      return false;
    }
    ByteArray blob;
    PutHeader(blob, kPrivateBlob, GOSTBlobAlgorithm(*id));
    blob.insert(blob.end(), body.begin(), body.end());
    std::fill(body.begin(), body.end(), 0);
    std::memcpy(outBuffer, blob.data(), blob.size());
    outSize = kGostBlobSize;
    return true;
  }
  outSize = 0;
  return false;
}

bool WriteMSKeyBlobEx(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, ByteSpan algorithmOID) {
  std::unique_ptr<TElAlgorithmIdentifier> id;
  try {
    id = TElAlgorithmIdentifier::CreateByAlgorithmOID(ByteArray(algorithmOID.begin(), algorithmOID.end()));
  } catch (const EElAlgorithmIdentifierError&) {
    // No family claims the OID: no blob of ours either.
  }
  // If creation threw, id is still null and the other overload answers false with outSize 0.
  return WriteMSKeyBlobEx(buffer, size, outBuffer, outSize, id.get());
}

int32_t ParseMSKeyBlob(const void* buffer, int32_t size, void* outBuffer, int32_t& outSize, int32_t& blobType) {
  int32_t type = 0;
  uint32_t alg = 0;
  if (int32_t rc = ParsePublicKeyStruc(buffer, size, type, alg); rc != 0) return rc;
  const auto* b = static_cast<const uint8_t*>(buffer);
  // Set before the body is looked at, so the caller learns the type even when a later step asks
  // for a larger buffer or fails.
  blobType = type;
  // ParsePublicKeyStruc has refused sizes below 8, so this cannot wrap.
  size_t bodySize = static_cast<size_t>(size) - 8;
  if (type == kSimpleBlob || type == kPlainTextBlob) {
    // Both bodies open with a 4-byte field: the algorithm of the key that encrypted a simple
    // blob's key, the length of a plain-text blob's key. A body that does not hold the field, or
    // the key bytes the length names, is cut short.
    if (bodySize < 4) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
    // The 4 is taken from the body size rather than added to the length, which could wrap for a
    // length near the 32-bit limit. A 20-byte body allows a length up to 16.
    if (type == kPlainTextBlob && GetLE32(b + 8) > bodySize - 4) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
    // Delivered as it stands, with the 4-byte field in front of the key bytes.
    ByteArray body(b + 8, b + size);
    return Deliver(body, outBuffer, outSize) ? 0 : SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
  }
  if (bodySize < 12) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  if (alg == kAlgRsaKeyx || alg == kAlgRsaSign) return ParseRSA(b + 8, bodySize, type, outBuffer, outSize);
  if (alg == kAlgDss) {
    ByteArray der;
    if (int32_t rc = ParseDSS(b + 8, bodySize, type, der); rc != 0) return rc;
    return Deliver(der, outBuffer, outSize) ? 0 : SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
  }
  if (alg == kAlgGost94 || alg == kAlgGost2001) {
    // Size query for the raw key, answered before the body is decoded.
    if (outBuffer == nullptr || outSize < 32) {
      outSize = 32;
      return SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
    }
    ByteArray key;
    if (!ReadCPGOSTPrivateKey(ByteSpan(b + 8, bodySize), key)) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
    std::memcpy(outBuffer, key.data(), key.size());
    // The local copy of the key is overwritten once the caller has it.
    std::fill(key.begin(), key.end(), 0);
    outSize = static_cast<int32_t>(gost28147::kKeySize);
    return 0;
  }
  return SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE;
}

// Reads the 8-byte header that opens each blob. The outputs are written after the last check, so
// on an error they keep their old values.
int32_t ParsePublicKeyStruc(const void* buffer, int32_t size, int32_t& blobType, uint32_t& algId) {
  if (buffer == nullptr || size < 8) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  const auto* b = static_cast<const uint8_t*>(buffer);
  if (b[0] != kSimpleBlob && b[0] != kPublicBlob && b[0] != kPrivateBlob && b[0] != kPlainTextBlob)
    return SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE;
  if (b[1] != 2 && b[1] != 0x20) return SB_MSKEYBLOB_ERROR_UNSUPPORTED_VERSION;
  if (b[2] != 0 || b[3] != 0) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  blobType = b[0];
  algId = GetLE32(b + 4);
  return 0;
}

int32_t ParseRSAPUBKEY(const void* buffer, int32_t size, int32_t blobType, uint32_t& bitLength,
                       uint32_t& publicExponent) {
  if (buffer == nullptr || size < kRsaPubKeySize) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  const auto* b = static_cast<const uint8_t*>(buffer);
  uint32_t magic = GetLE32(b);
  // The magic has to match the type: "RSA1" for a public blob, "RSA2" for a private one. Other
  // blob types fail here.
  if (!(blobType == kPublicBlob && magic == kMagicRsa1) && !(blobType == kPrivateBlob && magic == kMagicRsa2))
    return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  bitLength = GetLE32(b + 4);
  publicExponent = GetLE32(b + 8);
  return 0;
}

int32_t WriteRSAPUBKEY(int32_t blobType, uint32_t bitLength, uint32_t publicExponent, void* buffer, int32_t& size) {
  if (buffer == nullptr || size < kRsaPubKeySize) {
    size = kRsaPubKeySize;
    return SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a call with a null buffer gets the size whatever the type.
  if (blobType != kPublicBlob && blobType != kPrivateBlob) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  ByteArray out;
  PutLE32(out, blobType == kPublicBlob ? kMagicRsa1 : kMagicRsa2);
  PutLE32(out, bitLength);
  PutLE32(out, publicExponent);
  std::memcpy(buffer, out.data(), out.size());
  size = kRsaPubKeySize;
  return 0;
}

int32_t ParseDSSPUBKEY(const void* buffer, int32_t size, uint32_t& bitLength, bool& isPrivate) {
  if (buffer == nullptr || size < 8) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  const auto* b = static_cast<const uint8_t*>(buffer);
  uint32_t magic = GetLE32(b);
  if (magic != kMagicDss1 && magic != kMagicDss2) return SB_MSKEYBLOB_ERROR_INVALID_FORMAT;
  // The magic alone decides; comparing it with the header's type is left to the caller, as
  // ParseDSS does.
  isPrivate = magic == kMagicDss2;
  bitLength = GetLE32(b + 4);
  return 0;
}

bool EncodeRSAPublicKey(const void* modulus, int32_t modulusSize, const void* exponent, int32_t exponentSize,
                        void* blob, int32_t& blobSize) {
  ByteSpan m = Span(modulus, modulusSize), e = Span(exponent, exponentSize);
  // blobSize 0 marks missing input, while a short buffer leaves the needed size there through
  // Deliver.
  if (m.empty() || e.empty()) {
    blobSize = 0;
    return false;
  }
  ByteArray der = WriteArraySequence({WritePrimitive(0x02, FormatIntegerValue(m.data(), modulusSize)),
                                      WritePrimitive(0x02, FormatIntegerValue(e.data(), exponentSize))});
  return Deliver(der, blob, blobSize);
}

}  // namespace selvaro
