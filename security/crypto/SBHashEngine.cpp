/*
 * Computes digests and HMACs by routing each step through the kernel in the table row found for an
 * algorithm code. A constructor resolves the row, chooses between plain hash and HMAC and starts
 * the computation, so data can be fed at once. The kernel's start, feed and finish functions work
 * on the contexts embedded in the object; finishing stores the digest and refuses further data
 * until a reset. In HMAC mode those same contexts serve in turn for shortening a long key, for the
 * inner pass and for the outer pass, so these steps must never overlap.
 */
#include "security/crypto/SBHashEngine.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/crypto/internal/HashKernels.h"

namespace selvaro {

using hashengine::EElHashFunctionError;
using hashengine::EElHashFunctionUnsupportedError;

namespace {

constexpr int32_t kErrInvalidKeyMaterial = 88070;
constexpr int32_t kErrInvalidContext = 88074;
constexpr int32_t kErrUnsupportedAlgorithm = 88081;

// The table row of the hash computed for a code (an HMAC code's hash); null when the engine does
// not compute it.
const TElCryptoAlgorithmInfo* ComputedHash(int32_t code) {
  const TElCryptoAlgorithmInfo* info = HashAlgorithmInfo(code);
  // An HMAC row holds the code of its underlying hash, so a second lookup gives the row whose
  // kernel does the work. The row returned then has a Code other than the one asked for, which is
  // how callers tell an HMAC from a plain hash.
  if (info != nullptr && info->Kind == TSBAlgorithmKind::HMAC) info = HashAlgorithmInfo(info->Hash);
  return info != nullptr && info->Kernel != nullptr ? info : nullptr;
}

[[noreturn]] void RaiseUnsupported(int32_t code) {
  throw EElHashFunctionUnsupportedError(kErrUnsupportedAlgorithm, "Unsupported algorithm (" + std::to_string(code) + ")");
}

std::string DottedOid(const ByteArray& oid) {
  const UString text = OIDToStr(oid);
  std::string out;
  for (char16_t c : text) out += char(c);
  return out;
}

}  // namespace

// SHA-224 and SHA-256 share a context, as SHA-384 and SHA-512 do; the pair feeds MD5 and SHA-1
// and yields MD5's digest first.
const TBuiltInHashKernel kHashKernelMD5 = {
    [](TBuiltInHashContexts& c) { InitializeMD5(c.MD5); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashMD5(c.MD5, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeMD5(c.MD5)); }};
const TBuiltInHashKernel kHashKernelSHA1 = {
    [](TBuiltInHashContexts& c) { InitializeSHA1(c.SHA1); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashSHA1(c.SHA1, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeSHA1(c.SHA1)); }};
// Feeding is the same as for SHA-256; only the start and finish functions make it SHA-224, so the
// two must be changed together.
const TBuiltInHashKernel kHashKernelSHA224 = {
    [](TBuiltInHashContexts& c) { InitializeSHA224(c.SHA256); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashSHA256(c.SHA256, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeSHA224(c.SHA256)); }};
const TBuiltInHashKernel kHashKernelSHA256 = {
    [](TBuiltInHashContexts& c) { InitializeSHA256(c.SHA256); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashSHA256(c.SHA256, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeSHA256(c.SHA256)); }};
const TBuiltInHashKernel kHashKernelSHA384 = {
    [](TBuiltInHashContexts& c) { InitializeSHA384(c.SHA512); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashSHA512(c.SHA512, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeSHA384(c.SHA512)); }};
const TBuiltInHashKernel kHashKernelSHA512 = {
    [](TBuiltInHashContexts& c) { InitializeSHA512(c.SHA512); },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) { HashSHA512(c.SHA512, p, n); },
    [](TBuiltInHashContexts& c) { return DigestToByteArray(FinalizeSHA512(c.SHA512)); }};
const TBuiltInHashKernel kHashKernelMD5SHA1 = {
    [](TBuiltInHashContexts& c) {
      InitializeMD5(c.MD5);
      InitializeSHA1(c.SHA1);
    },
    [](TBuiltInHashContexts& c, const void* p, uint32_t n) {
      HashMD5(c.MD5, p, n);
      HashSHA1(c.SHA1, p, n);
    },
    [](TBuiltInHashContexts& c) {
      // MD5 gives 16 bytes and SHA-1 gives 20, so the result is 36 bytes with the SHA-1 part
      // starting at offset 16.
      ByteArray out = DigestToByteArray(FinalizeMD5(c.MD5));
      const ByteArray sha1 = DigestToByteArray(FinalizeSHA1(c.SHA1));
      out.insert(out.end(), sha1.begin(), sha1.end());
      return out;
    }};

bool IsBuiltInDigest(int32_t algorithm) {
  const TElCryptoAlgorithmInfo* info = ComputedHash(algorithm);
  // The Code comparison drops the HMAC codes, whose row is that of their hash. The pair has a row
  // and kernel of its own and would pass that test, so it is excluded by name.
  return info != nullptr && info->Code == algorithm && algorithm != SB_ALGORITHM_DGST_SSL3;
}

TElBuiltInHashFunction::TElBuiltInHashFunction(int32_t algorithm, TElRelativeDistinguishedName* /*parameters*/,
                                               TElCustomCryptoKey* key) {
  FHash = ComputedHash(algorithm);
  if (FHash == nullptr) RaiseUnsupported(algorithm);
  FAlgorithm = algorithm;
  FUseHMAC = FHash->Code != algorithm;
  FKeyMaterial = key;
  // Must come last: it reads FHash, FUseHMAC and FKeyMaterial, and for an HMAC code it raises
  // 88070 from here when the key does not fit.
  InitializeDigest();
}

// The OID is turned into a code first, so the unsupported error raised from here shows the code,
// not the OID.
TElBuiltInHashFunction::TElBuiltInHashFunction(const ByteArray& hashOid, TElRelativeDistinguishedName* parameters,
                                               TElCustomCryptoKey* key)
    : TElBuiltInHashFunction(GetHashAlgorithmByOID(hashOid), parameters, key) {}

TElBuiltInHashFunction::~TElBuiltInHashFunction() {
  // The HMAC key block is secret material.
  if (!FHMACKey.empty()) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be freed.
    volatile uint8_t* p = FHMACKey.data();
    for (size_t i = 0; i < FHMACKey.size(); ++i) p[i] = 0;
  }
}

bool TElBuiltInHashFunction::IsAlgorithmSupported(int32_t algorithm) { return ComputedHash(algorithm) != nullptr; }

bool TElBuiltInHashFunction::IsAlgorithmSupported(const ByteArray& hashOid) {
  return IsAlgorithmSupported(GetHashAlgorithmByOID(hashOid));
}

int32_t TElBuiltInHashFunction::GetDigestSizeBits(int32_t algorithm) {
  // The namespace prefix is needed: the bare name would find this static member and call itself
  // without end.
  const int32_t bits = selvaro::GetDigestSizeBits(algorithm);
  if (bits <= 0) RaiseUnsupported(algorithm);
  return bits;
}

int32_t TElBuiltInHashFunction::GetDigestSizeBits(const ByteArray& hashOid) {
  const int32_t bits = selvaro::GetDigestSizeBits(GetHashAlgorithmByOID(hashOid));
  if (bits <= 0)
    throw EElHashFunctionUnsupportedError(kErrUnsupportedAlgorithm, "Unsupported algorithm (" + DottedOid(hashOid) + ")");
  return bits;
}

// For an HMAC the key value is read again from the borrowed key object, which must therefore still
// exist; a value changed since then takes effect here.
void TElBuiltInHashFunction::Reset() { InitializeDigest(); }

void TElBuiltInHashFunction::InitializeHMAC() {
  // The cast gives null both for a missing key and for a key of another class, so the two cases
  // share one error.
  auto* macKey = dynamic_cast<TElBuiltInMACKey*>(FKeyMaterial);
  if (macKey == nullptr) throw EElHashFunctionError(kErrInvalidKeyMaterial, "Invalid key material");
  FHMACBlockSize = FHash->BlockBytes;
  // A key longer than the block is replaced by its digest, in our copy only: the caller's key
  // object keeps its value.
  ByteArray key = macKey->GetValue();
  if (key.size() > size_t(FHMACBlockSize)) {
    // This borrows the running contexts, so it has to be complete before the inner pass starts
    // below. With SHA-256's 64-byte block, a 100-byte key shrinks to a 32-byte digest, while a
    // 64-byte key is used as it stands.
    StartHash();
    FeedHash(key.data(), uint32_t(key.size()));
    ByteArray digest = FinishHash();
    // Wiped before the move, which would otherwise let go of the old buffer with the key still in
    // it.
    std::fill(key.begin(), key.end(), 0);
    key = std::move(digest);
  }
  // Zeros fill the block to the right of a shorter key: a 32-byte key in a 64-byte block is
  // followed by 32 zero bytes.
  FHMACKey.assign(size_t(FHMACBlockSize), 0);
  std::copy(key.begin(), key.end(), FHMACKey.begin());
  std::fill(key.begin(), key.end(), 0);
  // The mask goes on a copy because FinalizeDigest needs the unmasked block again for the outer
  // pass.
  ByteArray pad(FHMACKey);
  for (uint8_t& b : pad) b ^= 0x36;
  StartHash();
  FeedHash(pad.data(), uint32_t(pad.size()));
  ReleaseArray(pad, true);
}

void TElBuiltInHashFunction::InitializeDigest() {
  FFinished = false;
  if (FUseHMAC)
    InitializeHMAC();
  else
    StartHash();
}

void TElBuiltInHashFunction::UpdateDigest(const void* buffer, uint32_t size) {
  if (FFinished)
    throw EElHashFunctionError(kErrInvalidContext, "Hash computation is finished; call Reset to start another");
  FeedHash(buffer, size);
}

void TElBuiltInHashFunction::FinalizeDigest() {
  if (FFinished)
    throw EElHashFunctionError(kErrInvalidContext, "Hash computation is finished; call Reset to start another");
  // For an HMAC this is the inner digest. It has to be taken out of the contexts before StartHash
  // reuses them for the outer pass, which hashes the masked key block and then this digest: 64 +
  // 32 bytes for HMAC-SHA-256.
  ByteArray digest = FinishHash();
  if (FUseHMAC) {
    ByteArray pad(FHMACKey);
    for (uint8_t& b : pad) b ^= 0x5C;
    StartHash();
    FeedHash(pad.data(), uint32_t(pad.size()));
    FeedHash(digest.data(), uint32_t(digest.size()));
    ReleaseArray(pad, true);
    digest = FinishHash();
  }
  FDigest = std::move(digest);
  FFinished = true;
}

void TElBuiltInHashFunction::Update(const void* buffer, uint32_t size) { UpdateDigest(buffer, size); }

void TElBuiltInHashFunction::Update(ByteSpan data) {
  // The loop below would not run for an empty span, so this call keeps the finished check working
  // for it too.
  if (data.empty()) {
    UpdateDigest(nullptr, 0);
    return;
  }
  while (!data.empty()) {
    // Pieces of at most 1 GiB keep the length within uint32_t: a span of 2.5 GiB goes in as 1, 1
    // and 0.5 GiB.
    const size_t piece = std::min<size_t>(data.size(), 0x40000000);
    UpdateDigest(data.data(), uint32_t(piece));
    data = data.subspan(piece);
  }
}

void TElBuiltInHashFunction::Update(std::istream& stream, int64_t count) {
  // Checked before reading, since UpdateDigest would refuse the data only after a piece had been
  // taken from the stream.
  if (FFinished)
    throw EElHashFunctionError(kErrInvalidContext, "Hash computation is finished; call Reset to start another");
  // count 0 reads to the end; a positive count at most that many bytes.
  int64_t wanted = count > 0 ? count : INT64_MAX;
  uint8_t piece[32768];
  while (wanted > 0 && stream) {
    stream.read(reinterpret_cast<char*>(piece), std::streamsize(std::min<int64_t>(wanted, sizeof(piece))));
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    // A short last read sets the stream's fail state, but its bytes are fed first and the loop
    // condition ends the loop afterwards. For 70000 bytes the pieces are 32768, 32768 and 4464.
    UpdateDigest(piece, uint32_t(got));
    wanted -= got;
  }
}

ByteArray TElBuiltInHashFunction::Finish() {
  FinalizeDigest();
  return FDigest;
}

std::unique_ptr<TElBuiltInHashFunction> TElBuiltInHashFunction::Clone() const {
  // The constructor runs a full start, so for an HMAC the borrowed key must still be usable. The
  // assignments below then replace that fresh state, key block included, so the copy finishes with
  // the key this computation began with.
  auto copy = std::make_unique<TElBuiltInHashFunction>(FAlgorithm, nullptr, FKeyMaterial);
  copy->FUseHMAC = FUseHMAC;
  copy->FHMACBlockSize = FHMACBlockSize;
  copy->FHMACKey = FHMACKey;
  copy->FCtx = FCtx;
  copy->FDigest = FDigest;
  copy->FFinished = FFinished;
  return copy;
}

void TElBuiltInHashFunction::SetHashFunctionProp(const ByteArray& /*propId*/, const ByteArray& /*value*/) {
  // Only GOST R 34.11-94 takes properties, and this engine does not compute it.
}

ByteArray TElBuiltInHashFunction::GetHashFunctionProp(const ByteArray& /*propId*/, const ByteArray& defaultValue) const {
  return defaultValue;
}

bool CompareMD160(const TMessageDigest160& a, const TMessageDigest160& b) {
  return a.A == b.A && a.B == b.B && a.C == b.C && a.D == b.D && a.E == b.E;
}

}  // namespace selvaro
