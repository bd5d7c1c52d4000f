// The built-in hash engine: one object per running digest of the built-in provider. It takes an
// algorithm code, keeps one embedded context for it and yields the digest as a byte array.
// Implemented: the hashes whose row of the algorithm table (SBCryptoAlgorithms) has a kernel
// (SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, MD5, the MD5+SHA-1 pair) and HMAC over them. Every
// other code answers unsupported (88081), so a provider search moves on.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoAlgorithms.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBMD.h"
#include "security/crypto/SBSHA.h"
#include "security/crypto/SBSHA2.h"

namespace selvaro {

class TElCustomCryptoKey;
class TElRelativeDistinguishedName;

// The engine's own error pair, apart from the hash front end's classes of the same names.
namespace hashengine {
SELVARO_DECLARE_ERROR(EElHashFunctionError, EElCryptoProviderError);
SELVARO_DECLARE_ERROR(EElHashFunctionUnsupportedError, EElHashFunctionError);
}  // namespace hashengine

// The running contexts of the engine's hashes (the MD5+SHA-1 pair runs two of them).
struct TBuiltInHashContexts {
  TMD5Context MD5{};
  TSHA1Context SHA1{};
  TSHA256Context SHA256{};
  TSHA512Context SHA512{};
};

// How the engine runs one hash over its contexts; a computed hash's table row points at one.
struct TBuiltInHashKernel {
  void (*Start)(TBuiltInHashContexts&);
  void (*Feed)(TBuiltInHashContexts&, const void* buffer, uint32_t size);
  ByteArray (*Finish)(TBuiltInHashContexts&);
};

class TElBuiltInHashFunction {
 public:
  // Raises EElHashFunctionUnsupportedError 88081 for a code the engine does not compute, and
  // EElHashFunctionError 88070 for an HMAC code without a built-in MAC key. The key is borrowed.
  TElBuiltInHashFunction(int32_t algorithm, TElRelativeDistinguishedName* parameters = nullptr,
                         TElCustomCryptoKey* key = nullptr);
  TElBuiltInHashFunction(const ByteArray& hashOid, TElRelativeDistinguishedName* parameters = nullptr,
                         TElCustomCryptoKey* key = nullptr);
  ~TElBuiltInHashFunction();
  TElBuiltInHashFunction(const TElBuiltInHashFunction&) = delete;
  TElBuiltInHashFunction& operator=(const TElBuiltInHashFunction&) = delete;

  // Starts a new computation with the stored code and key.
  void Reset();
  // Feeding or finishing again after Finish raises EElHashFunctionError 88074 until Reset.
  void Update(const void* buffer, uint32_t size);
  void UpdateBuffer(const void* buffer, uint32_t size) { Update(buffer, size); }
  void Update(ByteSpan data);
  // Reads from the stream's position: count bytes, or everything to its end for count 0, in
  // pieces of at most 32 KiB; stops early when the stream runs dry.
  void Update(std::istream& stream, int64_t count);
  // The digest; the returned array is the caller's.
  ByteArray Finish();
  // An independent engine in the same state.
  std::unique_ptr<TElBuiltInHashFunction> Clone() const;

  static bool IsAlgorithmSupported(int32_t algorithm);
  static bool IsAlgorithmSupported(const ByteArray& hashOid);
  // Digest length in bits of any hash or MAC code; raises 88081 for any other code.
  static int32_t GetDigestSizeBits(int32_t algorithm);
  static int32_t GetDigestSizeBits(const ByteArray& hashOid);

  // Only the GOST R 34.11-94 code reacts to properties, and this build does not compute it.
  void SetHashFunctionProp(const ByteArray& propId, const ByteArray& value);
  ByteArray GetHashFunctionProp(const ByteArray& propId, const ByteArray& defaultValue) const;

  int32_t Algorithm() const { return FAlgorithm; }
  TElCustomCryptoKey* KeyMaterial() const { return FKeyMaterial; }
  bool UseHMAC() const { return FUseHMAC; }

 private:
  void InitializeDigest();
  void UpdateDigest(const void* buffer, uint32_t size);
  void FinalizeDigest();
  void InitializeHMAC();
  // The raw hash behind the current code, used for HMAC's inner and outer passes.
  void StartHash() { FHash->Kernel->Start(FCtx); }
  void FeedHash(const void* buffer, uint32_t size) { FHash->Kernel->Feed(FCtx, buffer, size); }
  ByteArray FinishHash() { return FHash->Kernel->Finish(FCtx); }

  int32_t FAlgorithm = 0;
  const TElCryptoAlgorithmInfo* FHash = nullptr;  // the table row of the hash computed (HMAC's hash)
  TBuiltInHashContexts FCtx;
  ByteArray FDigest;
  TElCustomCryptoKey* FKeyMaterial = nullptr;
  bool FUseHMAC = false;
  int32_t FHMACBlockSize = 0;
  ByteArray FHMACKey;  // the block-sized key of the running HMAC (a local copy, never the caller's)
  bool FFinished = false;
};

// True for the plain digests the engine computes: MD5, SHA-1 and SHA-224/256/384/512; false for
// the MD5+SHA-1 pair, the HMAC codes and every code the engine does not compute.
bool IsBuiltInDigest(int32_t algorithm);

// True when all five 32-bit words of the two 160-bit digest records are equal. (DigestToBinary of
// security/base gives the bytes of these records, 16 for a 128-bit one and 20 for a 160-bit one.)
bool CompareMD160(const TMessageDigest160& a, const TMessageDigest160& b);

}  // namespace selvaro
