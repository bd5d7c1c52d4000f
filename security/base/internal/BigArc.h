// An unsigned number of any size, just enough arithmetic for object identifier arcs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace selvaro::internal {

class BigArc {
 public:
  BigArc() = default;
  explicit BigArc(uint64_t v);
  bool IsZero() const { return FLimbs.empty(); }
  // this = this * m + a
  void MulAdd(uint32_t m, uint32_t a);
  bool LessThan(uint32_t v) const;
  void Sub(uint32_t v);  // requires this >= v
  // Removes and returns the low 7 bits.
  uint8_t PopLow7();
  std::string ToDecimal() const;
  // Lower-case hexadecimal, no leading zeros; linear in the size, where decimal is not.
  std::string ToHex() const;
  // The value of base-128 groups, most significant first (continuation bits ignored), in one
  // linear pass.
  static BigArc FromBase128(const uint8_t* groups, size_t count);

 private:
  void Trim();
  std::vector<uint32_t> FLimbs;  // least significant first; empty is zero
};

}  // namespace selvaro::internal
