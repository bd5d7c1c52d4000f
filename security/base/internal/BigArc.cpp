/*
 * Does arithmetic on an unsigned number held as 32-bit limbs, with carries and borrows worked out
 * in 64 bits. Operations that can leave zero limbs at the top end in Trim, because the empty
 * vector is the only zero that IsZero, LessThan and the text conversions recognise. Values grow by
 * MulAdd or come whole from FromBase128, and PopLow7 takes them apart from the low end.
 */
#include "security/base/internal/BigArc.h"

#include <algorithm>

namespace selvaro::internal {

BigArc::BigArc(uint64_t v) {
  while (v) {
    FLimbs.push_back(static_cast<uint32_t>(v));
    v >>= 32;
  }
}

void BigArc::Trim() {
  while (!FLimbs.empty() && FLimbs.back() == 0) FLimbs.pop_back();
}

void BigArc::MulAdd(uint32_t m, uint32_t a) {
  uint64_t carry = a;
  for (auto& limb : FLimbs) {
    // Cannot overflow: (2^32 - 1) * (2^32 - 1) + (2^32 - 1) is still below 2^64.
    uint64_t t = static_cast<uint64_t>(limb) * m + carry;
    limb = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) FLimbs.push_back(static_cast<uint32_t>(carry));
  Trim();
}

bool BigArc::LessThan(uint32_t v) const {
  // With no zero limbs at the top, two limbs mean at least 2^32, more than v can hold.
  if (FLimbs.size() > 1) return false;
  return FLimbs.empty() ? v > 0 : FLimbs[0] < v;
}

void BigArc::Sub(uint32_t v) {
  uint64_t borrow = v;
  for (size_t i = 0; i < FLimbs.size() && borrow; ++i) {
    uint64_t cur = FLimbs[i];
    if (cur >= borrow) {
      FLimbs[i] = static_cast<uint32_t>(cur - borrow);
      borrow = 0;
    } else {
      // Takes 2^32 from the next limb: {0, 1} minus 1 gives {0xFFFFFFFF, 0}, trimmed to one limb.
      FLimbs[i] = static_cast<uint32_t>((cur + (uint64_t{1} << 32)) - borrow);
      borrow = 1;
    }
  }
  Trim();
}

uint8_t BigArc::PopLow7() {
  if (FLimbs.empty()) return 0;
  auto low = static_cast<uint8_t>(FLimbs[0] & 0x7F);
  for (size_t i = 0; i < FLimbs.size(); ++i) {
    uint32_t next = i + 1 < FLimbs.size() ? FLimbs[i + 1] : 0;
    FLimbs[i] = (FLimbs[i] >> 7) | (next << 25);
  }
  Trim();
  return low;
}

std::string BigArc::ToDecimal() const {
  if (FLimbs.empty()) return "0";
  std::vector<uint32_t> n = FLimbs;
  std::string digits;
  while (!n.empty()) {
    uint64_t rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      uint64_t cur = (rem << 32) | n[i];
      // rem is below 10^9, so the quotient fits in 32 bits.
      n[i] = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!n.empty() && n.back() == 0) n.pop_back();
    for (int k = 0; k < 9; ++k) {
      digits += static_cast<char>('0' + rem % 10);
      rem /= 10;
      // Lower chunks keep all nine digits, zeros included; only the topmost one stops early.
      if (n.empty() && rem == 0) break;
    }
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string BigArc::ToHex() const {
  if (FLimbs.empty()) return "0";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(FLimbs.size() * 8);
  for (size_t i = FLimbs.size(); i-- > 0;) {
    for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(FLimbs[i] >> shift) & 0xF];
  }
  return text.substr(text.find_first_not_of('0'));
}

BigArc BigArc::FromBase128(const uint8_t* groups, size_t count) {
  BigArc value;
  // Rounds up to whole limbs: 5 groups are 35 bits, so 2 limbs.
  value.FLimbs.assign((count * 7 + 31) / 32, 0);
  size_t bit = 0;
  for (size_t k = count; k-- > 0; bit += 7) {
    const uint64_t group = groups[k] & 0x7F;
    const size_t limb = bit / 32, offset = bit % 32;
    value.FLimbs[limb] |= static_cast<uint32_t>(group << offset);
    // A group at bit 28 puts 4 bits in this limb and 3 in the next.
    if (offset > 25 && limb + 1 < value.FLimbs.size()) {
      value.FLimbs[limb + 1] |= static_cast<uint32_t>(group >> (32 - offset));
    }
  }
  value.Trim();
  return value;
}

}  // namespace selvaro::internal
