// Elliptic-curve domain parameters (a named curve or explicit parameters) and the SEC 1 point
// codec. Nothing here computes on the curve: this build lists EC keys, it does not use them.
#pragma once

#include <cstdint>

#include "security/base/SBTypes.h"

namespace selvaro {

// A named curve this build knows: its OID, the bit length of its group order (what openssl
// reports as the key size) and of its field.
struct TElECNamedCurve {
  const uint8_t* oid;
  size_t oidSize;
  int32_t orderBits;
  int32_t fieldBits;
  const char16_t* name;
};
// null when the OID names no known curve.
const TElECNamedCurve* FindECNamedCurve(ByteSpan oid);

enum class TSBECFieldType : int32_t { eftUnknown = 0, eftFp = 1, eftF2m = 2 };

class TElECDomainParameters {
 public:
  TElECDomainParameters() = default;
  void Reset();
  void Assign(const TElECDomainParameters& source);

  // A named curve by OID; false, and nothing set, for an OID no known curve has.
  bool SetCurve(const ByteArray& oid);
  const ByteArray& GetCurve() const { return FCurve; }
  // ECParameters DER: a named curve's OID, or explicit SpecifiedECDomain parameters (prime or
  // characteristic-two field). False, and reset, for anything else.
  bool LoadFromBuffer(ByteSpan der);

  TSBECFieldType GetFieldType() const { return FFieldType; }
  const ByteArray& GetP() const { return FP; }  // prime of an Fp field
  int32_t GetM() const { return FM; }           // degree of an F2m field
  const ByteArray& GetA() const { return FA; }
  const ByteArray& GetB() const { return FB; }
  const ByteArray& GetX() const { return FX; }  // base point
  const ByteArray& GetY() const { return FY; }
  const ByteArray& GetN() const { return FN; }  // order
  const ByteArray& GetH() const { return FH; }
  const ByteArray& GetSeed() const { return FSeed; }
  int32_t GetFieldBits() const;
  int32_t GetSubgroupBits() const;
  int32_t GetFieldBytes() const { return (GetFieldBits() + 7) / 8; }
  // A named curve or explicit parameters with a field and an order.
  bool IsValid() const { return GetFieldBits() > 0 && GetSubgroupBits() > 0; }

 private:
  ByteArray FCurve;
  TSBECFieldType FFieldType = TSBECFieldType::eftUnknown;
  ByteArray FP, FA, FB, FX, FY, FN, FH, FSeed;
  int32_t FM = 0;
  int32_t FNamedOrderBits = 0;
  int32_t FNamedFieldBits = 0;
};

// SEC 1 point encoding of X and Y (big-endian, fieldBytes each): 04 X Y, or 02/03 X when
// compressed. False when a coordinate is longer than the field.
bool PointToBuffer(const ByteArray& x, const ByteArray& y, int32_t fieldBytes, bool compress, ByteArray& out);
// The reverse for an uncompressed point. A compressed point needs a square root in the field,
// which this build does not compute: it gives false like any malformed input.
bool BufferToPoint(ByteSpan buffer, int32_t fieldBytes, ByteArray& x, ByteArray& y);

}  // namespace selvaro
