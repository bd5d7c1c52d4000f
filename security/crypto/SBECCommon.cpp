/*
 * Looks up named elliptic curves by OID, holds one set of domain parameters, and converts points
 * to and from their byte form. Parameters are either named, in which case only the OID and the two
 * bit sizes from the table are stored, or explicit, in which case the field, coefficients, base
 * point and order are read from DER. The size getters prefer the table's numbers and otherwise
 * compute them from the explicit values. Loading clears the object first and clears it again on
 * failure, so no half-read parameters remain.
 */
#include "security/crypto/SBECCommon.h"

#include <algorithm>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/crypto/internal/RSADer.h"
#include "security/crypto/internal/RSAPadding.h"

namespace selvaro {

namespace {

// The order and field sizes are kept apart because they can differ either way: secp160r1 has a
// 161-bit order over a 160-bit field, sect163r1 a 162-bit order over a 163-bit one.
struct CurveRow {
  SBConstArray oid;
  int32_t orderBits;
  int32_t fieldBits;
  const char16_t* name;
};

// The named curves of SEC 2, X9.62, RFC 5639 and others, with the order and field sizes of
// their published parameters.
constexpr CurveRow kCurves[] = {
    {MakeOid("1.3.132.0.6"), 112, 112, u"secp112r1"},
    {MakeOid("1.3.132.0.7"), 110, 112, u"secp112r2"},
    {MakeOid("1.3.132.0.28"), 128, 128, u"secp128r1"},
    {MakeOid("1.3.132.0.29"), 126, 128, u"secp128r2"},
    {MakeOid("1.3.132.0.9"), 161, 160, u"secp160k1"},
    {MakeOid("1.3.132.0.8"), 161, 160, u"secp160r1"},
    {MakeOid("1.3.132.0.30"), 161, 160, u"secp160r2"},
    {MakeOid("1.3.132.0.31"), 192, 192, u"secp192k1"},
    {MakeOid("1.3.132.0.32"), 225, 224, u"secp224k1"},
    {MakeOid("1.3.132.0.33"), 224, 224, u"secp224r1"},
    {MakeOid("1.3.132.0.10"), 256, 256, u"secp256k1"},
    {MakeOid("1.3.132.0.34"), 384, 384, u"secp384r1"},
    {MakeOid("1.3.132.0.35"), 521, 521, u"secp521r1"},
    {MakeOid("1.2.840.10045.3.1.1"), 192, 192, u"prime192v1"},
    {MakeOid("1.2.840.10045.3.1.2"), 192, 192, u"prime192v2"},
    {MakeOid("1.2.840.10045.3.1.3"), 192, 192, u"prime192v3"},
    {MakeOid("1.2.840.10045.3.1.4"), 239, 239, u"prime239v1"},
    {MakeOid("1.2.840.10045.3.1.5"), 239, 239, u"prime239v2"},
    {MakeOid("1.2.840.10045.3.1.6"), 239, 239, u"prime239v3"},
    {MakeOid("1.2.840.10045.3.1.7"), 256, 256, u"prime256v1"},
    {MakeOid("1.3.132.0.4"), 113, 113, u"sect113r1"},
    {MakeOid("1.3.132.0.5"), 113, 113, u"sect113r2"},
    {MakeOid("1.3.132.0.22"), 131, 131, u"sect131r1"},
    {MakeOid("1.3.132.0.23"), 131, 131, u"sect131r2"},
    {MakeOid("1.3.132.0.1"), 163, 163, u"sect163k1"},
    {MakeOid("1.3.132.0.2"), 162, 163, u"sect163r1"},
    {MakeOid("1.3.132.0.15"), 163, 163, u"sect163r2"},
    {MakeOid("1.3.132.0.24"), 193, 193, u"sect193r1"},
    {MakeOid("1.3.132.0.25"), 193, 193, u"sect193r2"},
    {MakeOid("1.3.132.0.26"), 232, 233, u"sect233k1"},
    {MakeOid("1.3.132.0.27"), 233, 233, u"sect233r1"},
    {MakeOid("1.3.132.0.3"), 238, 239, u"sect239k1"},
    {MakeOid("1.3.132.0.16"), 281, 283, u"sect283k1"},
    {MakeOid("1.3.132.0.17"), 282, 283, u"sect283r1"},
    {MakeOid("1.3.132.0.36"), 407, 409, u"sect409k1"},
    {MakeOid("1.3.132.0.37"), 409, 409, u"sect409r1"},
    {MakeOid("1.3.132.0.38"), 570, 571, u"sect571k1"},
    {MakeOid("1.3.132.0.39"), 570, 571, u"sect571r1"},
    {MakeOid("1.2.840.10045.3.0.1"), 163, 163, u"c2pnb163v1"},
    {MakeOid("1.2.840.10045.3.0.2"), 162, 163, u"c2pnb163v2"},
    {MakeOid("1.2.840.10045.3.0.3"), 162, 163, u"c2pnb163v3"},
    {MakeOid("1.2.840.10045.3.0.4"), 161, 176, u"c2pnb176v1"},
    {MakeOid("1.2.840.10045.3.0.5"), 191, 191, u"c2tnb191v1"},
    {MakeOid("1.2.840.10045.3.0.6"), 190, 191, u"c2tnb191v2"},
    {MakeOid("1.2.840.10045.3.0.7"), 189, 191, u"c2tnb191v3"},
    {MakeOid("1.2.840.10045.3.0.10"), 193, 208, u"c2pnb208w1"},
    {MakeOid("1.2.840.10045.3.0.11"), 238, 239, u"c2tnb239v1"},
    {MakeOid("1.2.840.10045.3.0.12"), 237, 239, u"c2tnb239v2"},
    {MakeOid("1.2.840.10045.3.0.13"), 236, 239, u"c2tnb239v3"},
    {MakeOid("1.2.840.10045.3.0.16"), 257, 272, u"c2pnb272w1"},
    {MakeOid("1.2.840.10045.3.0.17"), 289, 304, u"c2pnb304w1"},
    {MakeOid("1.2.840.10045.3.0.18"), 353, 359, u"c2tnb359v1"},
    {MakeOid("1.2.840.10045.3.0.19"), 353, 368, u"c2pnb368w1"},
    {MakeOid("1.2.840.10045.3.0.20"), 418, 431, u"c2tnb431r1"},
    {MakeOid("2.23.43.1.4.1"), 112, 113, u"wap-wsg-idm-ecid-wtls1"},
    {MakeOid("2.23.43.1.4.3"), 163, 163, u"wap-wsg-idm-ecid-wtls3"},
    {MakeOid("2.23.43.1.4.4"), 113, 113, u"wap-wsg-idm-ecid-wtls4"},
    {MakeOid("2.23.43.1.4.5"), 163, 163, u"wap-wsg-idm-ecid-wtls5"},
    {MakeOid("2.23.43.1.4.6"), 112, 112, u"wap-wsg-idm-ecid-wtls6"},
    {MakeOid("2.23.43.1.4.7"), 161, 160, u"wap-wsg-idm-ecid-wtls7"},
    {MakeOid("2.23.43.1.4.8"), 113, 112, u"wap-wsg-idm-ecid-wtls8"},
    {MakeOid("2.23.43.1.4.9"), 161, 160, u"wap-wsg-idm-ecid-wtls9"},
    {MakeOid("2.23.43.1.4.10"), 232, 233, u"wap-wsg-idm-ecid-wtls10"},
    {MakeOid("2.23.43.1.4.11"), 233, 233, u"wap-wsg-idm-ecid-wtls11"},
    {MakeOid("2.23.43.1.4.12"), 224, 224, u"wap-wsg-idm-ecid-wtls12"},
    {MakeOid("1.3.36.3.3.2.8.1.1.1"), 160, 160, u"brainpoolP160r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.2"), 160, 160, u"brainpoolP160t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.3"), 192, 192, u"brainpoolP192r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.4"), 192, 192, u"brainpoolP192t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.5"), 224, 224, u"brainpoolP224r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.6"), 224, 224, u"brainpoolP224t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.7"), 256, 256, u"brainpoolP256r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.8"), 256, 256, u"brainpoolP256t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.9"), 320, 320, u"brainpoolP320r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.10"), 320, 320, u"brainpoolP320t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.11"), 384, 384, u"brainpoolP384r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.12"), 384, 384, u"brainpoolP384t1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.13"), 512, 512, u"brainpoolP512r1"},
    {MakeOid("1.3.36.3.3.2.8.1.1.14"), 512, 512, u"brainpoolP512t1"},
    {MakeOid("1.2.156.10197.1.301"), 256, 256, u"SM2"},
};

using rsapadding::BitLength;

// The tag and the presence of content are checked before out is written, so a wrong element leaves
// it as it was.
bool Integer(const rsader::Element& e, ByteArray& out) {
  if (e.tag != 0x02 || e.content.empty()) return false;
  out = rsader::Magnitude(e.content);
  return true;
}

// These are OID content octets without tag and length, ready to compare with a parsed element. The
// first byte is 1 * 40 + 2 = 0x2A, and 840 = 6 * 128 + 72 becomes 86 48.
const ByteArray kPrimeField = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01};        // 1.2.840.10045.1.1
const ByteArray kCharacteristicTwo = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x02};  // 1.2.840.10045.1.2

}  // namespace

const TElECNamedCurve* FindECNamedCurve(ByteSpan oid) {
  // Built once, on the first call, and not changed afterwards, so the returned pointers stay valid
  // and callers must not free them.
  static const std::vector<TElECNamedCurve> curves = [] {
    std::vector<TElECNamedCurve> out;
    // The entries keep a pointer to the OID bytes and not a copy. Going through the rows by
    // reference matters: a pointer taken from a copied row could outlive it, while kCurves lasts
    // as long as the program.
    for (const CurveRow& row : kCurves) out.push_back({row.oid.data(), row.oid.size(), row.orderBits, row.fieldBits, row.name});
    return out;
  }();
  for (const TElECNamedCurve& c : curves) {
    // The lengths are compared first, since std::equal reads as many bytes from the table entry as
    // the given OID has.
    if (ByteSpan(c.oid, c.oidSize).size() == oid.size() && std::equal(oid.begin(), oid.end(), c.oid)) return &c;
  }
  return nullptr;
}

void TElECDomainParameters::Reset() { *this = TElECDomainParameters(); }

void TElECDomainParameters::Assign(const TElECDomainParameters& source) { *this = source; }

bool TElECDomainParameters::SetCurve(const ByteArray& oid) {
  // The lookup comes before the reset, so an unknown OID returns false and leaves the current
  // parameters alone.
  const TElECNamedCurve* curve = FindECNamedCurve(oid);
  if (curve == nullptr) return false;
  // Removes explicit values from an earlier load, which would otherwise remain beside the new
  // named curve.
  Reset();
  FCurve = oid;
  FNamedOrderBits = curve->orderBits;
  FNamedFieldBits = curve->fieldBits;
  return true;
}

int32_t TElECDomainParameters::GetFieldBits() const {
  // Zero means that no named curve is set. The size then comes from the explicit field: the bit
  // length of the prime, or the degree m for a characteristic-two field.
  if (FNamedFieldBits != 0) return FNamedFieldBits;
  if (FFieldType == TSBECFieldType::eftFp) return static_cast<int32_t>(BitLength(FP));
  if (FFieldType == TSBECFieldType::eftF2m) return FM;
  return 0;
}

int32_t TElECDomainParameters::GetSubgroupBits() const {
  // This may exceed the field size, so buffers for numbers modulo the order should not be sized
  // from GetFieldBits.
  if (FNamedOrderBits != 0) return FNamedOrderBits;
  return static_cast<int32_t>(BitLength(FN));
}

// ECParameters ::= CHOICE { namedCurve OID, specifiedCurve SpecifiedECDomain, implicitCA NULL }
// SpecifiedECDomain ::= SEQUENCE { version, fieldID SEQUENCE { fieldType OID, parameters },
//   curve SEQUENCE { a OCTET STRING, b OCTET STRING, seed BIT STRING OPTIONAL },
//   base OCTET STRING, order INTEGER, cofactor INTEGER OPTIONAL, ... }
bool TElECDomainParameters::LoadFromBuffer(ByteSpan der) {
  Reset();
  rsader::Reader top(der);
  rsader::Element e;
  // The parameters must fill the whole buffer, so trailing bytes are refused.
  if (!top.Next(e) || !top.AtEnd()) return false;
  if (e.tag == 0x06) return SetCurve(ByteArray(e.content.begin(), e.content.end()));
  std::vector<rsader::Element> parts, field, curve;
  // The first five elements, version to order, are required, and up to two more may follow.
  // Nothing has been stored yet, so these early returns need no second reset.
  if (e.tag != 0x30 || !rsader::Children(e.content, parts) || parts.size() < 5 || parts.size() > 7) return false;
  if (parts[0].tag != 0x02 || parts[1].tag != 0x30 || parts[2].tag != 0x30 || parts[3].tag != 0x04) return false;
  if (!rsader::Children(parts[1].content, field) || field.size() != 2 || field[0].tag != 0x06) return false;
  const ByteArray fieldType(field[0].content.begin(), field[0].content.end());
  if (fieldType == kPrimeField) {
    if (!Integer(field[1], FP)) return Reset(), false;
    FFieldType = TSBECFieldType::eftFp;
  } else if (fieldType == kCharacteristicTwo) {
    // Characteristic-two ::= SEQUENCE { m INTEGER, basis OID, parameters }
    std::vector<rsader::Element> c2;
    ByteArray m;
    // At most two bytes are allowed for m, which keeps it within 65535 and the sum below free of
    // overflow. The basis that follows m is not stored.
    if (field[1].tag != 0x30 || !rsader::Children(field[1].content, c2) || c2.empty() || !Integer(c2[0], m) ||
        m.size() > 2)
      return Reset(), false;
    FM = 0;
    // Big-endian again: 283 arrives as 01 1B, giving 1 * 256 + 27.
    for (uint8_t b : m) FM = FM * 256 + b;
    FFieldType = TSBECFieldType::eftF2m;
  } else {
    return Reset(), false;
  }
  if (!rsader::Children(parts[2].content, curve) || curve.size() < 2 || curve[0].tag != 0x04 || curve[1].tag != 0x04)
    return Reset(), false;
  FA.assign(curve[0].content.begin(), curve[0].content.end());
  FB.assign(curve[1].content.begin(), curve[1].content.end());
  // The first content octet of a BIT STRING counts its unused bits and is not part of the seed.
  // The check for empty content makes skipping it possible. A missing seed is no error and leaves
  // FSeed empty.
  if (curve.size() > 2 && curve[2].tag == 0x03 && !curve[2].content.empty())
    FSeed.assign(curve[2].content.begin() + 1, curve[2].content.end());
  if (!Integer(parts[4], FN)) return Reset(), false;
  // The cofactor is optional. A sixth element with another tag is passed over, and FH then stays
  // empty.
  if (parts.size() > 5 && parts[5].tag == 0x02 && !Integer(parts[5], FH)) return Reset(), false;
  const ByteSpan base = parts[3].content;
  // This must come after the field has been read, because the expected length of the point depends
  // on the field size.
  if (!BufferToPoint(base, GetFieldBytes(), FX, FY)) {
    // A compressed base point keeps its X only.
    if (base.size() != static_cast<size_t>(GetFieldBytes()) + 1 || (base[0] != 2 && base[0] != 3)) return Reset(), false;
    FX.assign(base.begin() + 1, base.end());
  }
  // The last step, since it judges the complete set of values.
  if (!IsValid()) return Reset(), false;
  return true;
}

// With 32-byte coordinates the result is 1 + 64 = 65 bytes, or 33 when compressed. A coordinate
// too long for the field, or a field size that is not positive, gives false and leaves out
// unchanged.
bool PointToBuffer(const ByteArray& x, const ByteArray& y, int32_t fieldBytes, bool compress, ByteArray& out) {
  const auto size = static_cast<size_t>(fieldBytes);
  const ByteArray mx = rsader::Magnitude(x), my = rsader::Magnitude(y);
  if (fieldBytes <= 0 || mx.size() > size || my.size() > size) return false;
  // Pads on the left to the full field width, because a reader splits the point by position. A
  // 31-byte x in a 32-byte field gets one leading zero, and zero itself becomes 32 zero bytes.
  const auto padded = [size](const ByteArray& v) {
    ByteArray p(size - (v.size() == 1 && v[0] == 0 ? 0 : v.size()), 0);
    if (!(v.size() == 1 && v[0] == 0)) p.insert(p.end(), v.begin(), v.end());
    return p;
  };
  const ByteArray px = padded(mx), py = padded(my);
  if (compress) {
    // The prefix records the lowest bit of y: 2 when it is even, 3 when it is odd.
    out = {static_cast<uint8_t>(0x02 | (py.back() & 1))};
    out.insert(out.end(), px.begin(), px.end());
  } else {
    out = {0x04};
    out.insert(out.end(), px.begin(), px.end());
    out.insert(out.end(), py.begin(), py.end());
  }
  return true;
}

// Accepts only the uncompressed form, so prefixes 2 and 3 give false and LoadFromBuffer deals with
// them itself. The coordinates keep their leading zeros, and whether the point lies on a curve is
// not checked.
bool BufferToPoint(ByteSpan buffer, int32_t fieldBytes, ByteArray& x, ByteArray& y) {
  const auto size = static_cast<size_t>(fieldBytes);
  // A positive field size makes the required length at least 3, so the length test also guards the
  // read of the first byte.
  if (fieldBytes <= 0 || buffer.size() != 2 * size + 1 || buffer[0] != 0x04) return false;
  x.assign(buffer.begin() + 1, buffer.begin() + 1 + static_cast<std::ptrdiff_t>(size));
  y.assign(buffer.begin() + 1 + static_cast<std::ptrdiff_t>(size), buffer.end());
  return true;
}

}  // namespace selvaro
