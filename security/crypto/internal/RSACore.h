// Software RSA arithmetic: Montgomery multiplication on 64-bit limbs (or, where the CPU has them,
// the AVX-512 52-bit multiply-add instructions), a fixed-window modular exponentiation, CRT and
// base blinding. Keys reach this code from untrusted documents, so every entry point validates
// its numbers before any arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "security/crypto/SBRSAArithmetic.h"

namespace selvaro::rsacore {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Fills the buffer with random bytes (the blinding factor's source).
using RandomSource = std::function<void(uint8_t* out, size_t size)>;

// Big-endian magnitudes, as they stand in PKCS#1.
struct PrivateKeyParts {
  Bytes n, e, p, q, dP, dQ, qInv;
};

// Why a key or an input was refused, or why an operation failed.
enum class Status { Ok, BadModulus, BadExponent, BadPrimes, InputTooLarge, Fault };

// A modulus is usable when it is odd, above 1 and at most 16384 bits; an exponent when it is
// above 1.
Status CheckPublic(BytesView n, BytesView e);

// x^e mod n, x given big-endian (any length, value below n). The result has the byte length of
// the modulus without its leading zero bytes.
Status PublicOp(BytesView n, BytesView e, BytesView x, Bytes& out);

class Montgomery;
struct IfmaPrimes;

// A private key prepared for repeated use: Montgomery contexts for n, p and q and the blinding
// pair, which is squared after every operation so that no two operations share it.
class PrivateKey {
 public:
  ~PrivateKey();
  // Checks the parts (p and q odd and above 1, p * q = n, qInv * q = 1 mod p, the exponents
  // non-empty) before any arithmetic.
  static Status Create(const PrivateKeyParts& parts, std::unique_ptr<PrivateKey>& out);

  // x^d mod n; the result has the byte length of n. The result is checked with the public
  // exponent before it is returned, so a computation fault never leaks a factor.
  Status Decrypt(BytesView x, const RandomSource& random, Bytes& out);

  size_t ModulusBytes() const { return modulusBytes_; }

 private:
  PrivateKey();
  void PrepareBlinding(const RandomSource& random);

  size_t modulusBytes_ = 0;
  std::unique_ptr<Montgomery> n_, p_, q_;
  std::unique_ptr<IfmaPrimes> ifma_;  // set when both halves run on the 52-bit kernel
  std::vector<uint64_t> e_, dP_, dQ_, qInvP_, q_limbs_;
  std::mutex blindingLock_;
  bool blindingReady_ = false;
  std::vector<uint64_t> vi_, vf_;
};

}  // namespace selvaro::rsacore
