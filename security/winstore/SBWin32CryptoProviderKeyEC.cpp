// The elliptic-curve values of a platform key: the curve (named, or explicit parameters given
// one by one), the public point, and the point as CNG imports it.
#include <algorithm>

#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProviderKey.h"
#include "security/winstore/internal/Win32CryptoContext.h"

namespace selvaro {

namespace {

// The curve numbers of the elliptic-curve properties for the curves CNG keeps keys on; 0x6200
// stands for explicit parameters.
constexpr int32_t kCurveCustom = 0x6200;
// One row ties together the three forms in which a curve appears here: the number of
// SB_KEYPROP_EC_CURVE_INT, the OID held by the domain parameters, and the magic that opens the CNG
// blob. A curve added to the table is picked up by ECCurveInt, SetECProp and SaveCNGPublicKeyBlob
// together.
struct TCurveNumber {
  int32_t Number;
  const SBConstArray* Oid;
  DWORD Magic;  // of the CNG public-key blob
};
constexpr TCurveNumber kCurves[] = {
    {0x620D, &SB_OID_EC_PRIME256V1, BCRYPT_ECDSA_PUBLIC_P256_MAGIC},
    {0x620E, &SB_OID_EC_SECP384R1, BCRYPT_ECDSA_PUBLIC_P384_MAGIC},
    {0x620F, &SB_OID_EC_SECP521R1, BCRYPT_ECDSA_PUBLIC_P521_MAGIC},
};

[[noreturn]] void BadPoint() {
  RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_PROPERTY, FormatErrorMessage("Unsupported property value (%s)", {"EC point"}));
}

// Compares by value against the list, so a property has to be listed here before either SetECProp
// or GetECProp will handle it; otherwise the setter ignores it and the getter answers with the
// default.
bool IsECProp(const ByteArray& propID) {
  static const ByteArray* const kProps[] = {
      &SB_KEYPROP_EC_CURVE, &SB_KEYPROP_EC_CURVE_INT, &SB_KEYPROP_EC_FIELD_TYPE, &SB_KEYPROP_EC_FIELD_TYPE_INT,
      &SB_KEYPROP_EC_FIELD_BITS, &SB_KEYPROP_EC_SUBGROUP_BITS, &SB_KEYPROP_EC_FIELD, &SB_KEYPROP_EC_FIELD_INT,
      &SB_KEYPROP_EC_P, &SB_KEYPROP_EC_M, &SB_KEYPROP_EC_K1, &SB_KEYPROP_EC_K2, &SB_KEYPROP_EC_K3, &SB_KEYPROP_EC_A,
      &SB_KEYPROP_EC_B, &SB_KEYPROP_EC_N, &SB_KEYPROP_EC_H, &SB_KEYPROP_EC_SEED, &SB_KEYPROP_EC_X, &SB_KEYPROP_EC_Y,
      &SB_KEYPROP_EC_BP, &SB_KEYPROP_EC_D, &SB_KEYPROP_EC_QX, &SB_KEYPROP_EC_QY, &SB_KEYPROP_EC_Q,
      &SB_KEYPROP_EC_COMPRESS_POINTS, &SB_KEYPROP_EC_HYBRID_POINTS};
  return std::any_of(std::begin(kProps), std::end(kProps), [&](const ByteArray* p) { return *p == propID; });
}

}  // namespace

// Gives the table number of a named curve, 0x6200 for valid parameters that carry no curve OID,
// and 0 for the rest, which includes a named curve outside the table.
int32_t TElWin32CryptoKey::ECCurveInt() const {
  const ByteArray& curve = FECDomainParameters.GetCurve();
  for (const TCurveNumber& c : kCurves)
    if (!curve.empty() && *c.Oid == curve) return c.Number;
  return curve.empty() && FECDomainParameters.IsValid() ? kCurveCustom : 0;
}

// Branches that end in return keep their value in a member of its own. The others, and properties
// without a branch such as P or A, reach the last line and are kept in FECValues, where GetECProp
// looks before it derives anything.
void TElWin32CryptoKey::SetECProp(const ByteArray& propID, const ByteArray& value) {
  if (!IsECProp(propID)) return;
  if (propID == SB_KEYPROP_EC_CURVE) {
    if (!value.empty()) FECDomainParameters.SetCurve(value);
  } else if (propID == SB_KEYPROP_EC_CURVE_INT) {
    const int32_t number = GetIntegerPropFromBuffer(value, 0);
    // A number that matches no row leaves the curve as it was and raises nothing.
    for (const TCurveNumber& c : kCurves)
      if (c.Number == number) FECDomainParameters.SetCurve(*c.Oid);
    return;
  } else if (propID == SB_KEYPROP_EC_FIELD) {
    // The curve's parameters (ECParameters DER), or the OID of a field type.
    TElECDomainParameters loaded;
    // Parameters that load replace the current ones at once. A value that does not load must be
    // one of the two field type OIDs or empty, and is then only remembered in FECValues.
    if (loaded.LoadFromBuffer(value)) FECDomainParameters.Assign(loaded);
    else if (value != SB_OID_FLD_TYPE_FP && value != SB_OID_FLD_CUSTOM && !value.empty())
      RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_PROPERTY, "Unknown elliptic curve field");
  } else if (propID == SB_KEYPROP_EC_Q) {
    ByteArray x, y;
    // Without valid parameters the width is inferred from an uncompressed point, one form byte and
    // two coordinates: 65 / 2 gives 32. A compressed point of 33 bytes would give 16 and be
    // refused below, so the curve has to be set before such a point.
    const int32_t fieldBytes = FECDomainParameters.IsValid() ? FECDomainParameters.GetFieldBytes()
                                                            : static_cast<int32_t>(value.size() / 2);
    if (!value.empty() && !BufferToPoint(value, fieldBytes, x, y)) {
      // A compressed point: its X, with Y left to whoever can take the square root.
      if (value.size() != static_cast<size_t>(fieldBytes) + 1 || (value[0] != 2 && value[0] != 3)) BadPoint();
      x.assign(value.begin() + 1, value.end());
      y.clear();
    }
    // The members change only after the point has been accepted, so a refused value leaves the
    // earlier point whole. An empty value gets here with empty coordinates and clears the public
    // key.
    FECQ = value;
    FECQX = std::move(x);
    FECQY = std::move(y);
    // With a compressed point Y is empty, so the key does not count as having a public half
    // although FECQ holds the point.
    FECPublicKey = !FECQX.empty() && !FECQY.empty();
    return;
  } else if (propID == SB_KEYPROP_EC_QX || propID == SB_KEYPROP_EC_QY) {
    (propID == SB_KEYPROP_EC_QX ? FECQX : FECQY) = value;
    FECPublicKey = !FECQX.empty() && !FECQY.empty();
    // The encoded point no longer matches the changed coordinate; once it is dropped, GetECProp
    // builds a new one from X and Y.
    FECQ.clear();
    return;
  } else if (propID == SB_KEYPROP_EC_D) {
    FECD = value;
    FECSecretKey = !value.empty();
    return;
  } else if (propID == SB_KEYPROP_EC_COMPRESS_POINTS) {
    FECCompressPoints = GetBoolFromBuffer(value, false);
    return;
  } else if (propID == SB_KEYPROP_EC_HYBRID_POINTS) {
    FECHybridPoints = GetBoolFromBuffer(value, false);
    return;
  }
  FECValues[propID] = value;
}

// Looks first in the members, then in the values given through SetECProp, and last in the domain
// parameters.
ByteArray TElWin32CryptoKey::GetECProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (!IsECProp(propID)) return defaultValue;
  if (propID == SB_KEYPROP_EC_CURVE_INT) return GetBufferFromInteger(ECCurveInt());
  if (propID == SB_KEYPROP_EC_Q) {
    // A point that was set comes back byte for byte, in the form it was given; the compression
    // flag matters only for a point built from the coordinates.
    if (!FECQ.empty()) return FECQ;
    ByteArray point;
    if (FECPublicKey && PointToBuffer(FECQX, FECQY, FECDomainParameters.GetFieldBytes(), FECCompressPoints, point)) return point;
    return defaultValue;
  }
  if (propID == SB_KEYPROP_EC_QX) return FECQX;
  if (propID == SB_KEYPROP_EC_QY) return FECQY;
  if (propID == SB_KEYPROP_EC_D) return FECD;
  if (propID == SB_KEYPROP_EC_COMPRESS_POINTS) return GetBufferFromBool(FECCompressPoints);
  if (propID == SB_KEYPROP_EC_HYBRID_POINTS) return GetBufferFromBool(FECHybridPoints);
  // Stands before the validity check, so a given value can be read back even while the domain
  // parameters are incomplete.
  if (auto given = FECValues.find(propID); given != FECValues.end()) return given->second;
  const TElECDomainParameters& dp = FECDomainParameters;
  if (propID == SB_KEYPROP_EC_CURVE) return dp.GetCurve().empty() ? defaultValue : dp.GetCurve();
  if (!dp.IsValid()) return defaultValue;
  if (propID == SB_KEYPROP_EC_FIELD_TYPE_INT) return GetBufferFromInteger(static_cast<int32_t>(dp.GetFieldType()));
  if (propID == SB_KEYPROP_EC_FIELD_BITS) return GetBufferFromInteger(dp.GetFieldBits());
  if (propID == SB_KEYPROP_EC_SUBGROUP_BITS) return GetBufferFromInteger(dp.GetSubgroupBits());
  if (propID == SB_KEYPROP_EC_M) return dp.GetM() != 0 ? GetBufferFromInteger(dp.GetM()) : defaultValue;
  const std::pair<const ByteArray*, const ByteArray*> kValues[] = {
      {&SB_KEYPROP_EC_P, &dp.GetP()}, {&SB_KEYPROP_EC_A, &dp.GetA()}, {&SB_KEYPROP_EC_B, &dp.GetB()},
      {&SB_KEYPROP_EC_N, &dp.GetN()}, {&SB_KEYPROP_EC_H, &dp.GetH()}, {&SB_KEYPROP_EC_SEED, &dp.GetSeed()},
      {&SB_KEYPROP_EC_X, &dp.GetX()}, {&SB_KEYPROP_EC_Y, &dp.GetY()}};
  for (const auto& [prop, stored] : kValues)
    if (*prop == propID) return stored->empty() ? defaultValue : *stored;
  return defaultValue;
}

// Builds the blob that VerifyPKI imports when the key has no CNG handle: magic, coordinate length,
// X, Y. Both coordinates are required, so a key known only by a compressed point is refused.
ByteArray TElWin32CryptoKey::SaveCNGPublicKeyBlob() {
  if (!IsECAlgorithm(FAlgorithm)) RaiseFeatureNotAvailable();
  if (FECQX.empty() || FECQY.empty()) RaiseWin32(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  const int32_t number = ECCurveInt();
  const TCurveNumber* curve = nullptr;
  for (const TCurveNumber& c : kCurves)
    if (c.Number == number) curve = &c;
  // Explicit parameters end here too, since 0x6200 has no row in the table.
  if (curve == nullptr) RaiseWin32(SB_WIN32_ERROR_INVALID_KEY_FORMAT, "Unsupported key material");
  const size_t length = std::max(FECQX.size(), FECQY.size());
  ByteArray blob;
  // Both header fields are written least significant byte first whatever the host order; a length
  // of 32 becomes 20 00 00 00 in hex.
  for (DWORD v : {curve->Magic, static_cast<DWORD>(length)})
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (const ByteArray* coordinate : {&FECQX, &FECQY}) {
    // The blob has one length for both coordinates, so the shorter gets leading zeros: a 31-byte X
    // beside a 32-byte Y gets one.
    blob.insert(blob.end(), length - coordinate->size(), 0);
    blob.insert(blob.end(), coordinate->begin(), coordinate->end());
  }
  return blob;
}

}  // namespace selvaro
