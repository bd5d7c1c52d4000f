#include "security/crypto/SBHashEngine.h"

#include <algorithm>
#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"

namespace selvaro {

using hashengine::EElHashFunctionError;
using hashengine::EElHashFunctionUnsupportedError;

namespace {


constexpr int32_t kErrInvalidKeyMaterial = 88070;
constexpr int32_t kErrInvalidContext = 88074;
constexpr int32_t kErrUnsupportedAlgorithm = 88081;

// The hash behind an HMAC code, or the code itself for a plain hash; 0 when not computed here.
int32_t UnderlyingHash(int32_t code) {
  if (IsBuiltInDigest(code) || code == SB_ALGORITHM_DGST_SSL3) return code;
  switch (code) {
    case SB_ALGORITHM_MAC_HMACSHA1:
      return SB_ALGORITHM_DGST_SHA1;
    case SB_ALGORITHM_MAC_HMACSHA224:
      return SB_ALGORITHM_DGST_SHA224;
    case SB_ALGORITHM_MAC_HMACSHA256:
      return SB_ALGORITHM_DGST_SHA256;
    case SB_ALGORITHM_MAC_HMACSHA384:
      return SB_ALGORITHM_DGST_SHA384;
    case SB_ALGORITHM_MAC_HMACSHA512:
      return SB_ALGORITHM_DGST_SHA512;
    case SB_ALGORITHM_MAC_HMACMD5:
      return SB_ALGORITHM_DGST_MD5;
    default:
      return 0;
  }
}

bool IsHMACCode(int32_t code) { return code >= SB_ALGORITHM_MAC_HMACSHA1 && code <= SB_ALGORITHM_MAC_HMACMD5; }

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

bool IsBuiltInDigest(int32_t algorithm) {
  switch (algorithm) {
    case SB_ALGORITHM_DGST_SHA1:
    case SB_ALGORITHM_DGST_MD5:
    case SB_ALGORITHM_DGST_SHA256:
    case SB_ALGORITHM_DGST_SHA384:
    case SB_ALGORITHM_DGST_SHA512:
    case SB_ALGORITHM_DGST_SHA224:
      return true;
    default:
      return false;
  }
}

TElBuiltInHashFunction::TElBuiltInHashFunction(int32_t algorithm, TElRelativeDistinguishedName* /*parameters*/,
                                               TElCustomCryptoKey* key) {
  if (!IsAlgorithmSupported(algorithm)) RaiseUnsupported(algorithm);
  FAlgorithm = algorithm;
  FUseHMAC = IsHMACCode(algorithm);
  FKeyMaterial = key;
  InitializeDigest();
}

TElBuiltInHashFunction::TElBuiltInHashFunction(const ByteArray& hashOid, TElRelativeDistinguishedName* parameters,
                                               TElCustomCryptoKey* key)
    : TElBuiltInHashFunction(GetHashAlgorithmByOID(hashOid), parameters, key) {}

TElBuiltInHashFunction::~TElBuiltInHashFunction() {
  // The HMAC key block is secret material.
  if (!FHMACKey.empty()) {
    volatile uint8_t* p = FHMACKey.data();
    for (size_t i = 0; i < FHMACKey.size(); ++i) p[i] = 0;
  }
}

bool TElBuiltInHashFunction::IsAlgorithmSupported(int32_t algorithm) { return UnderlyingHash(algorithm) != 0; }

bool TElBuiltInHashFunction::IsAlgorithmSupported(const ByteArray& hashOid) {
  return IsAlgorithmSupported(GetHashAlgorithmByOID(hashOid));
}

int32_t TElBuiltInHashFunction::GetDigestSizeBits(int32_t algorithm) {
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

void TElBuiltInHashFunction::Reset() { InitializeDigest(); }

int32_t TElBuiltInHashFunction::HashCode() const { return UnderlyingHash(FAlgorithm); }

void TElBuiltInHashFunction::StartHash() {
  switch (HashCode()) {
    case SB_ALGORITHM_DGST_SHA1:
      InitializeSHA1(FCtxSHA1);
      break;
    case SB_ALGORITHM_DGST_SHA224:
      InitializeSHA224(FCtxSHA256);
      break;
    case SB_ALGORITHM_DGST_SHA256:
      InitializeSHA256(FCtxSHA256);
      break;
    case SB_ALGORITHM_DGST_SHA384:
      InitializeSHA384(FCtxSHA512);
      break;
    case SB_ALGORITHM_DGST_SHA512:
      InitializeSHA512(FCtxSHA512);
      break;
    case SB_ALGORITHM_DGST_MD5:
      InitializeMD5(FCtxMD5);
      break;
    case SB_ALGORITHM_DGST_SSL3:
      InitializeMD5(FCtxMD5);
      InitializeSHA1(FCtxSHA1);
      break;
    default:
      RaiseUnsupported(FAlgorithm);
  }
}

void TElBuiltInHashFunction::FeedHash(const void* buffer, uint32_t size) {
  switch (HashCode()) {
    case SB_ALGORITHM_DGST_SHA1:
      HashSHA1(FCtxSHA1, buffer, size);
      break;
    case SB_ALGORITHM_DGST_SHA224:
    case SB_ALGORITHM_DGST_SHA256:
      HashSHA256(FCtxSHA256, buffer, size);
      break;
    case SB_ALGORITHM_DGST_SHA384:
    case SB_ALGORITHM_DGST_SHA512:
      HashSHA512(FCtxSHA512, buffer, size);
      break;
    case SB_ALGORITHM_DGST_MD5:
      HashMD5(FCtxMD5, buffer, size);
      break;
    case SB_ALGORITHM_DGST_SSL3:
      HashMD5(FCtxMD5, buffer, size);
      HashSHA1(FCtxSHA1, buffer, size);
      break;
    default:
      RaiseUnsupported(FAlgorithm);
  }
}

ByteArray TElBuiltInHashFunction::FinishHash() {
  switch (HashCode()) {
    case SB_ALGORITHM_DGST_SHA1:
      return DigestToByteArray(FinalizeSHA1(FCtxSHA1));
    case SB_ALGORITHM_DGST_SHA224:
      return DigestToByteArray(FinalizeSHA224(FCtxSHA256));
    case SB_ALGORITHM_DGST_SHA256:
      return DigestToByteArray(FinalizeSHA256(FCtxSHA256));
    case SB_ALGORITHM_DGST_SHA384:
      return DigestToByteArray(FinalizeSHA384(FCtxSHA512));
    case SB_ALGORITHM_DGST_SHA512:
      return DigestToByteArray(FinalizeSHA512(FCtxSHA512));
    case SB_ALGORITHM_DGST_MD5:
      return DigestToByteArray(FinalizeMD5(FCtxMD5));
    case SB_ALGORITHM_DGST_SSL3: {
      ByteArray out = DigestToByteArray(FinalizeMD5(FCtxMD5));
      const ByteArray sha1 = DigestToByteArray(FinalizeSHA1(FCtxSHA1));
      out.insert(out.end(), sha1.begin(), sha1.end());
      return out;
    }
    default:
      RaiseUnsupported(FAlgorithm);
  }
}

void TElBuiltInHashFunction::InitializeHMAC() {
  auto* macKey = dynamic_cast<TElBuiltInMACKey*>(FKeyMaterial);
  if (macKey == nullptr) throw EElHashFunctionError(kErrInvalidKeyMaterial, "Invalid key material");
  const int32_t hash = HashCode();
  FHMACBlockSize = (hash == SB_ALGORITHM_DGST_SHA384 || hash == SB_ALGORITHM_DGST_SHA512) ? 128 : 64;
  // A key longer than the block is replaced by its digest, in our copy only: the caller's key
  // object keeps its value.
  ByteArray key = macKey->GetValue();
  if (key.size() > size_t(FHMACBlockSize)) {
    StartHash();
    FeedHash(key.data(), uint32_t(key.size()));
    ByteArray digest = FinishHash();
    std::fill(key.begin(), key.end(), 0);
    key = std::move(digest);
  }
  FHMACKey.assign(size_t(FHMACBlockSize), 0);
  std::copy(key.begin(), key.end(), FHMACKey.begin());
  std::fill(key.begin(), key.end(), 0);
  uint8_t pad[128];
  for (int32_t i = 0; i < FHMACBlockSize; ++i) pad[i] = FHMACKey[size_t(i)] ^ 0x36;
  StartHash();
  FeedHash(pad, uint32_t(FHMACBlockSize));
  std::memset(pad, 0, sizeof(pad));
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
  ByteArray digest = FinishHash();
  if (FUseHMAC) {
    uint8_t pad[128];
    for (int32_t i = 0; i < FHMACBlockSize; ++i) pad[i] = FHMACKey[size_t(i)] ^ 0x5C;
    StartHash();
    FeedHash(pad, uint32_t(FHMACBlockSize));
    FeedHash(digest.data(), uint32_t(digest.size()));
    std::memset(pad, 0, sizeof(pad));
    digest = FinishHash();
  }
  FDigest = std::move(digest);
  FFinished = true;
}

void TElBuiltInHashFunction::Update(const void* buffer, uint32_t size) { UpdateDigest(buffer, size); }

void TElBuiltInHashFunction::Update(ByteSpan data) {
  if (data.empty()) {
    UpdateDigest(nullptr, 0);
    return;
  }
  while (!data.empty()) {
    const size_t piece = std::min<size_t>(data.size(), 0x40000000);
    UpdateDigest(data.data(), uint32_t(piece));
    data = data.subspan(piece);
  }
}

void TElBuiltInHashFunction::Update(std::istream& stream, int64_t count) {
  if (FFinished)
    throw EElHashFunctionError(kErrInvalidContext, "Hash computation is finished; call Reset to start another");
  // count 0 reads to the end; a positive count at most that many bytes.
  int64_t wanted = count > 0 ? count : INT64_MAX;
  uint8_t piece[32768];
  while (wanted > 0 && stream) {
    stream.read(reinterpret_cast<char*>(piece), std::streamsize(std::min<int64_t>(wanted, sizeof(piece))));
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    UpdateDigest(piece, uint32_t(got));
    wanted -= got;
  }
}

ByteArray TElBuiltInHashFunction::Finish() {
  FinalizeDigest();
  return FDigest;
}

std::unique_ptr<TElBuiltInHashFunction> TElBuiltInHashFunction::Clone() const {
  auto copy = std::make_unique<TElBuiltInHashFunction>(FAlgorithm, nullptr, FKeyMaterial);
  copy->FUseHMAC = FUseHMAC;
  copy->FHMACBlockSize = FHMACBlockSize;
  copy->FHMACKey = FHMACKey;
  copy->FCtxMD5 = FCtxMD5;
  copy->FCtxSHA1 = FCtxSHA1;
  copy->FCtxSHA256 = FCtxSHA256;
  copy->FCtxSHA512 = FCtxSHA512;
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
