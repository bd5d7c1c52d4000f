/*
 * Converts RSA keys to and from DER, keeps them in a key object and runs PKCS#1 v1.5, PSS and OAEP
 * with them. The key holds the trimmed numbers beside the encoded private blob, from which it
 * builds a prepared private key on first use. An operation borrows the key, spools the data of the
 * update calls, and does the padding and arithmetic in the final call. Init clears the spool, so
 * it must come before update, and properties must be set before final. Start-up code registers
 * both with the built-in provider.
 */
#include "security/crypto/SBRSA.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInContext.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBDigestInfo.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/internal/RSACore.h"
#include "security/crypto/internal/RSAKeyGen.h"
#include "security/crypto/internal/RSAPadding.h"
#include "security/crypto/internal/RSADer.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/internal/ProviderErrors.h"

namespace selvaro {

using providererrors::SpanOf;

namespace {

using rsader::Element;

// SEQUENCE { INTEGER, INTEGER } and nothing after it.
bool ParseRSAPublicKey(ByteSpan data, ByteSpan& modulus, ByteSpan& exponent) {
  // The results are views into data and must not outlive it. They are raw INTEGER contents, so a
  // 2048-bit modulus comes out as 257 bytes, the first being the 00 that keeps it positive;
  // callers trim it where they need the bare number.
  rsader::Reader top(data);
  Element seq;
  if (!top.Expect(0x30, seq) || !top.AtEnd()) return false;
  std::vector<Element> items;
  if (!rsader::Children(seq.content, items) || items.size() != 2) return false;
  if (items[0].tag != 0x02 || items[1].tag != 0x02) return false;
  modulus = items[0].content;
  exponent = items[1].content;
  return true;
}

// Declared noreturn, as are the next two helpers, so that a caller can write "if (bad)
// InvalidPublicKey();" and go on with values that are known to be good.
[[noreturn]] void InvalidPublicKey() {
  throw EElCryptoKeyError(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid public key");
}

[[noreturn]] void InvalidSecretKey() {
  throw EElCryptoKeyError(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid secret key");
}

[[noreturn]] void BufferTooSmall() {
  throw EElCryptoKeyError(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer too small");
}

// The size protocol of the export methods: a zero size or a null buffer asks for the length, which
// comes back in size without any copy. With a blob of 294 bytes, size 0 returns 294, size 100
// throws and leaves size as it was, and size 400 copies and sets size to 294.
void CopyOut(const ByteArray& blob, void* buffer, int32_t& size) {
  if (size == 0 || buffer == nullptr) {
    size = static_cast<int32_t>(blob.size());
    return;
  }
  if (size < static_cast<int32_t>(blob.size())) BufferTooSmall();
  if (!blob.empty()) std::memcpy(buffer, blob.data(), blob.size());
  size = static_cast<int32_t>(blob.size());
}

// Returns a reference to one of the global scheme constants, so nothing is copied. The default
// branch answers for rsaPKCS1 too.
const ByteArray& FormatName(TSBBuiltInRSACryptoKeyFormat format) {
  switch (format) {
    case TSBBuiltInRSACryptoKeyFormat::rsaOAEP: return SB_ALGSCHEME_OAEP;
    case TSBBuiltInRSACryptoKeyFormat::rsaPSS: return SB_ALGSCHEME_PSS;
    default: return SB_ALGSCHEME_PKCS1;
  }
}

}  // namespace

// ---- Public-key DER --------------------------------------------------------------------------------

bool DecodePublicKey(const void* buffer, int32_t size, void* modulusBuffer, int32_t& modulusSize, void* exponentBuffer,
                     int32_t& exponentSize, ByteArray& algID, bool innerValuesOnly) {
  // Reads either the bare SEQUENCE of two INTEGERs (innerValuesOnly) or that SEQUENCE wrapped with
  // an algorithm identifier in a BIT STRING. False means either malformed input or output buffers
  // that are too small; only in the second case are the two sizes changed.
  ByteSpan data = SpanOf(buffer, size);
  ByteSpan modulus, exponent;
  if (innerValuesOnly) {
    if (!ParseRSAPublicKey(data, modulus, exponent)) return false;
  } else {
    rsader::Reader top(data);
    Element spki;
    if (!top.Expect(0x30, spki) || !top.AtEnd()) return false;
    std::vector<Element> items;
    if (!rsader::Children(spki.content, items) || items.size() != 2) return false;
    if (items[0].tag != 0x30) return false;
    rsader::Reader algReader(items[0].content);
    Element oid;
    if (!algReader.Expect(0x06, oid)) return false;
    if (!(SB_OID_RSAENCRYPTION == oid.content)) return false;
    // Set before the key itself is parsed, so algID may have changed even when the call returns
    // false. With innerValuesOnly it is not touched.
    algID.assign(oid.content.begin(), oid.content.end());
    if (items[1].tag != 0x03) return false;
    // The unused-bits octet must be there; an empty BIT STRING holds no key.
    if (items[1].content.empty()) return false;
    // Skips the unused-bits octet; the rest of the BIT STRING is the inner SEQUENCE.
    if (!ParseRSAPublicKey(items[1].content.subspan(1), modulus, exponent)) return false;
  }
  const auto mLen = static_cast<int32_t>(modulus.size());
  const auto eLen = static_cast<int32_t>(exponent.size());
  // Both lengths are reported together even if just one buffer is short, so that one query call is
  // enough to allocate both.
  if (modulusSize < mLen || exponentSize < eLen || modulusBuffer == nullptr || exponentBuffer == nullptr) {
    modulusSize = mLen;
    exponentSize = eLen;
    return false;
  }
  if (mLen > 0) std::memcpy(modulusBuffer, modulus.data(), modulus.size());
  if (eLen > 0) std::memcpy(exponentBuffer, exponent.data(), exponent.size());
  modulusSize = mLen;
  exponentSize = eLen;
  return true;
}

bool EncodePublicKey(const void* modulusBuffer, int32_t modulusSize, const void* exponentBuffer, int32_t exponentSize,
                     const ByteArray& algID, void* outBuffer, int32_t& outSize, bool innerValuesOnly) {
  // Both forms contain this SEQUENCE, so it is built first and wrapped afterwards only when the
  // full form is wanted.
  const ByteArray inner = rsader::Tlv(
      0x30, rsader::Concat({rsader::Integer(SpanOf(modulusBuffer, modulusSize)),
                            rsader::Integer(SpanOf(exponentBuffer, exponentSize))}));
  ByteArray out;
  if (innerValuesOnly) {
    out = inner;
  } else {
    const ByteArray algorithm =
        rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, algID), rsader::Tlv(0x05, ByteSpan{})}));
    // The leading 0 is the unused-bits octet of the BIT STRING: the content is whole octets, so no
    // bits are left over. DecodePublicKey skips the same octet.
    ByteArray bits{0};
    bits.insert(bits.end(), inner.begin(), inner.end());
    out = rsader::Tlv(0x30, rsader::Concat({algorithm, rsader::Tlv(0x03, bits)}));
  }
  const auto needed = static_cast<int32_t>(out.size());
  // Returns false with the needed length in outSize, and writes nothing, until the buffer is large
  // enough. RecalculatePublicKeyBlob depends on this to size its blob.
  if (outBuffer == nullptr || outSize < needed) {
    outSize = needed;
    return false;
  }
  std::memcpy(outBuffer, out.data(), out.size());
  outSize = needed;
  return true;
}

ByteArray FormatIntegerValue(const void* buffer, int32_t size) { return rsader::IntegerContent(SpanOf(buffer, size)); }

// Reduces a number to its bare magnitude, so 00 C8 becomes C8. Lengths and comparisons of key
// values then do not depend on how the number was encoded.
ByteArray TrimParam(const ByteArray& value) { return rsader::Magnitude(value); }

// ---- Private-key DER ---------------------------------------------------------------------------------

bool DecodePrivateKey(ByteSpan blob, TSBRSAPrivateKeyParts& parts) {
  // Accepts a key only if the outer SEQUENCE fills the whole blob. When it returns false after the
  // version check, parts may be partly filled, so callers must not use it.
  rsader::Reader top(blob);
  Element seq;
  if (!top.Expect(0x30, seq) || !top.AtEnd()) return false;
  std::vector<Element> items;
  // The full key has nine INTEGERs; the short form (version, n, e, d) four.
  if (!rsader::Children(seq.content, items) || (items.size() != 9 && items.size() != 4)) return false;
  for (const Element& item : items) {
    // Empty contents are refused here because the code below reads content[0] of each element.
    if (item.tag != 0x02 || item.content.empty()) return false;
  }
  // Version 0: two primes (multi-prime keys carry version 1 and more elements).
  if (items[0].content.size() != 1 || items[0].content[0] != 0) return false;
  // Starts from empty parts, since the short form fills only N, E and D and must leave P, Q and
  // the CRT values empty rather than stale.
  parts = TSBRSAPrivateKeyParts{};
  // The slots follow the order of the INTEGERs in the encoding. Element i + 1 goes to slot i
  // because element 0 is the version; nine elements fill all eight slots, four fill the first
  // three.
  ByteArray* slots[] = {&parts.N, &parts.E, &parts.D, &parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv};
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    // Negative numbers have no place in a key.
    if (items[i + 1].content[0] & 0x80) return false;
    *slots[i] = rsader::Magnitude(items[i + 1].content);
  }
  return true;
}

bool EncodePrivateKey(const TSBRSAPrivateKeyParts& parts, ByteArray& blob) {
  // Writes the short form when no prime or CRT value is given and the full form when all five are.
  // A mixture is refused, because DecodePrivateKey knows only four or nine elements. The blob is
  // assigned only on success.
  if (parts.N.empty() || parts.E.empty() || parts.D.empty()) return false;
  const bool anyCRT = !parts.P.empty() || !parts.Q.empty() || !parts.DP.empty() || !parts.DQ.empty() ||
                      !parts.QInv.empty();
  const bool allCRT = !parts.P.empty() && !parts.Q.empty() && !parts.DP.empty() && !parts.DQ.empty() &&
                      !parts.QInv.empty();
  if (anyCRT && !allCRT) return false;
  // The version comes first in the content, and DecodePrivateKey accepts only 0 there.
  ByteArray content = rsader::Integer(ByteSpan{});
  std::vector<const ByteArray*> order{&parts.N, &parts.E, &parts.D};
  if (allCRT) order.insert(order.end(), {&parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv});
  for (const ByteArray* part : order) {
    const ByteArray value = TrimParam(*part);
    const ByteArray tlv = rsader::Integer(value);
    content.insert(content.end(), tlv.begin(), tlv.end());
  }
  blob = rsader::Tlv(0x30, content);
  return true;
}

// ---- The key -------------------------------------------------------------------------------------------

TElBuiltInRSACryptoKey::TElBuiltInRSACryptoKey(TElCustomCryptoProvider* cryptoProvider)
    : TElBuiltInCryptoKey(cryptoProvider) {
  // The class name is spelled out because virtual dispatch in a constructor stops at this class
  // anyway. FRawPublicKey is set separately, since Reset leaves it alone.
  TElBuiltInRSACryptoKey::Reset();
  FRawPublicKey = false;
}

TElBuiltInRSACryptoKey::~TElBuiltInRSACryptoKey() {
  std::fill(FD.begin(), FD.end(), 0);
  std::fill(FKeyBlob.begin(), FKeyBlob.end(), 0);
}

void TElBuiltInRSACryptoKey::DropPrepared() {
  // Must follow every change to the key numbers or the blob, or PreparedPrivateKey would go on
  // handing out the old key. Clearing FPreparedTried as well lets a key that failed to build be
  // tried again. An operation already holding the shared pointer keeps its own key alive.
  std::lock_guard<std::mutex> guard(FPreparedLock);
  FPrepared.reset();
  FPreparedTried = false;
}

int32_t TElBuiltInRSACryptoKey::GetBits() { return static_cast<int32_t>(rsapadding::BitLength(FM)); }

void TElBuiltInRSACryptoKey::Reset() {
  // Brings the key back to an empty one with default parameters: PKCS#1 format, SHA-1, salt 20,
  // trailer field 1. FRawPublicKey is not among them, so the chosen public-key form lasts through
  // imports and generation.
  TElBuiltInCryptoKey::Reset();
  FPublicKey = false;
  FSecretKey = false;
  // The zeros have to be written before clear(), which sets the size to 0 and leaves the old bytes
  // in the buffer with no element to reach them by.
  std::fill(FKeyBlob.begin(), FKeyBlob.end(), 0);
  std::fill(FD.begin(), FD.end(), 0);
  FKeyBlob.clear();
  FPublicKeyBlob.clear();
  FM.clear();
  FE.clear();
  FD.clear();
  FPEMEncode = false;
  FHashAlgorithm = SB_ALGORITHM_DGST_SHA1;
  FStrLabel.clear();
  FSaltSize = 20;
  FMGFAlgorithm = 0x201;
  FTrailerField = 1;
  FKeyFormat = TSBBuiltInRSACryptoKeyFormat::rsaPKCS1;
  DropPrepared();
}

bool TElBuiltInRSACryptoKey::UseRawForm(TElRelativeDistinguishedName* params) const {
  // A true SB_KEYPROP_STD_FORMAT parameter overrides the key's own raw setting for this one call.
  if (GetBoolParameter(params, SB_KEYPROP_STD_FORMAT, false)) return false;
  return FRawPublicKey;
}

void TElBuiltInRSACryptoKey::TrimParams() {
  // The operation takes its block size k from the modulus length, so a leading zero left in FM
  // would make k one too large and valid signatures would fail the length test.
  FM = TrimParam(FM);
  FE = TrimParam(FE);
  // An empty FD means that there is no private exponent, and it is left empty.
  if (!FD.empty()) FD = TrimParam(FD);
}

void TElBuiltInRSACryptoKey::RecalculatePublicKeyBlob(bool innerValuesOnly) {
  const ByteArray oid = SB_OID_RSAENCRYPTION;
  ByteArray blob;
  // Follows the size contract of EncodePublicKey: false with the needed length in size until the
  // buffer is big enough, which is what QuerySized is given to work with.
  const auto encode = [&](uint8_t* buffer, int32_t& size) {
    return EncodePublicKey(FM.data(), static_cast<int32_t>(FM.size()), FE.data(), static_cast<int32_t>(FE.size()),
                           oid, buffer, size, innerValuesOnly);
  };
  if (!QuerySized(encode, blob)) throw EElCryptoKeyError(88094, "Primitive operation failed");
  FPublicKeyBlob = std::move(blob);
}

void TElBuiltInRSACryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params) {
  // The form is settled from the parameters and the raw flag, and then passed on to the decoder.
  // The old key is dropped before the new one is decoded, so a failed import leaves this key empty
  // instead of keeping the previous one.
  const bool raw = UseRawForm(params);
  Reset();
  ByteArray m, e;
  if (!DecodePublicKeyValues(SpanOf(buffer, size), raw, m, e)) InvalidPublicKey();
  FM = std::move(m);
  FE = std::move(e);
  FPublicKey = true;
  const ByteSpan input = SpanOf(buffer, size);
  // Holds the bytes as they were given until the blob is next rebuilt; ExportPublic rebuilds it
  // from FM and FE and does not return this copy.
  FPublicKeyBlob.assign(input.begin(), input.end());
  TrimParams();
}

void TElBuiltInRSACryptoKey::ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName*) {
  // As with ImportPublic, the old key is gone before the new one is checked, so a failed import
  // leaves an empty key.
  Reset();
  TSBRSAPrivateKeyParts parts;
  if (size <= 0 || !DecodePrivateKey(SpanOf(buffer, size), parts)) InvalidSecretKey();
  FM = parts.N;
  FE = parts.E;
  FD = parts.D;
  FPublicKey = true;
  FSecretKey = true;
  const ByteSpan input = SpanOf(buffer, size);
  // The whole encoding is kept, since the primes and CRT values are stored nowhere else:
  // PreparedPrivateKey decodes them from here, and ExportSecret returns these same bytes.
  FKeyBlob.assign(input.begin(), input.end());
  TrimParams();
  RecalculatePublicKeyBlob(false);
  std::fill(parts.D.begin(), parts.D.end(), 0);
  std::fill(parts.P.begin(), parts.P.end(), 0);
  std::fill(parts.Q.begin(), parts.Q.end(), 0);
}

void TElBuiltInRSACryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params) {
  // The blob is rebuilt on each call, size queries included, because its form depends on params. A
  // query and the export that follows it must therefore use the same params, or the length may not
  // match.
  RecalculatePublicKeyBlob(UseRawForm(params));
  CopyOut(FPublicKeyBlob, buffer, size);
}

void TElBuiltInRSACryptoKey::ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  CopyOut(FKeyBlob, buffer, size);
}

void TElBuiltInRSACryptoKey::Generate(int32_t bits, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  TElCustomCryptoProvider* prov = CryptoProvider();
  // Zero, or no provider at all, means no upper limit. The test comes before Reset, so a request
  // that is too long leaves the present key as it was.
  const int32_t maxSize = prov != nullptr ? prov->Options().MaxPublicKeySize() : 0;
  if (maxSize > 0 && maxSize < bits) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_PUBLIC_KEY_TOO_LONG, "Public key is too long");
  }
  // From here on the old key is gone: if generation is refused or fails below, this object is left
  // empty.
  Reset();
  // There is no platform generator here: a provider told to use only the platform's has none.
  if (auto* builtIn = dynamic_cast<TElBuiltInCryptoProvider*>(prov)) {
    const TElBuiltInCryptoProviderOptions& options = builtIn->BuiltInOptions();
    // Refused only when platform generation is demanded and falling back to the built-in one is
    // not allowed; with the fallback permitted, the generator below is used.
    if (options.UsePlatformKeyGeneration() && !options.RollbackToBuiltInKeyGeneration()) {
      throw EElCryptoProviderError(88095, "Key generation failed");
    }
  }
  // Keys come from the process generator, which is seeded with operating-system randomness.
  const rsakeygen::RandomFill random = [](uint8_t* out, size_t size) {
    SBRndGenerate(out, static_cast<uint32_t>(size));
  };
  TSBRSAPrivateKeyParts parts;
  ByteArray blob;
  if (!rsakeygen::GenerateKey(bits, random, parts) || !EncodePrivateKey(parts, blob)) {
    throw EElCryptoProviderError(88095, "Key generation failed");
  }
  // The members are filled only after both generation and encoding have succeeded, so the numbers
  // and the blob belong to the same key.
  FM = parts.N;
  FE = parts.E;
  FD = parts.D;
  FKeyBlob = std::move(blob);
  for (ByteArray* secret : {&parts.D, &parts.P, &parts.Q, &parts.DP, &parts.DQ, &parts.QInv}) {
    std::fill(secret->begin(), secret->end(), 0);
  }
  TrimParams();
  FPublicKey = true;
  FSecretKey = true;
  RecalculatePublicKeyBlob(false);
}

bool TElBuiltInRSACryptoKey::GetIsValid() {
  // A key without a secret part is reported as valid without a test. With one, validity means that
  // a prepared key can be built from the blob; the result is cached, so a later signature does not
  // pay for it again.
  if (!FSecretKey) return true;
  return PreparedPrivateKey() != nullptr;
}

std::shared_ptr<rsacore::PrivateKey> TElBuiltInRSACryptoKey::PreparedPrivateKey() {
  // Builds the prepared key at most once for each state of the key and shares it among callers;
  // the lock makes a second thread wait for the first one's result. Null means that there is no
  // usable private key.
  std::lock_guard<std::mutex> guard(FPreparedLock);
  if (!FPreparedTried) {
    // Set before the attempt, so that a failure is remembered too and a bad blob is not decoded
    // again on each call. DropPrepared clears it.
    FPreparedTried = true;
    TSBRSAPrivateKeyParts parts;
    if (FSecretKey && DecodePrivateKey(FKeyBlob, parts)) {
      // The prepared key is given the primes and CRT values but not d, and it takes them from the
      // blob because the members hold only FM, FE and FD.
      rsacore::PrivateKeyParts core{parts.N, parts.E, parts.P, parts.Q, parts.DP, parts.DQ, parts.QInv};
      std::unique_ptr<rsacore::PrivateKey> prepared;
      if (rsacore::PrivateKey::Create(core, prepared) == rsacore::Status::Ok) FPrepared = std::move(prepared);
      for (ByteArray* secret : {&core.p, &core.q, &core.dP, &core.dQ, &parts.D, &parts.P, &parts.Q})
        std::fill(secret->begin(), secret->end(), 0);
    }
  }
  return FPrepared;
}

void TElBuiltInRSACryptoKey::CopyPublicStateTo(TElBuiltInRSACryptoKey& target) const {
  // Copies what both clone methods need and nothing secret about the numbers: FD, FKeyBlob and
  // FSecretKey are left for Clone to add.
  target.FPublicKeyBlob = FPublicKeyBlob;
  target.FM = FM;
  target.FE = FE;
  target.FPassphrase = FPassphrase;
  target.FPEMEncode = FPEMEncode;
  target.FStrLabel = FStrLabel;
  target.FSaltSize = FSaltSize;
  target.FHashAlgorithm = FHashAlgorithm;
  target.FMGFAlgorithm = FMGFAlgorithm;
  target.FTrailerField = FTrailerField;
  target.FPublicKey = FPublicKey;
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInRSACryptoKey::Clone(TElRelativeDistinguishedName*) {
  auto copy = std::make_unique<TElBuiltInRSACryptoKey>(CryptoProvider());
  CopyPublicStateTo(*copy);
  copy->FKeyBlob = FKeyBlob;
  copy->FD = FD;
  copy->FSecretKey = FSecretKey;
  // Replaces the blob just copied with one in the full form. Without FM and FE there is nothing to
  // encode, so an empty key keeps its blob. The prepared key is not copied; the clone builds its
  // own when first asked.
  if (!copy->FM.empty() || !copy->FE.empty()) copy->RecalculatePublicKeyBlob(false);
  return copy;
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInRSACryptoKey::ClonePublic(TElRelativeDistinguishedName*) {
  auto copy = std::make_unique<TElBuiltInRSACryptoKey>(CryptoProvider());
  CopyPublicStateTo(*copy);
  // FSecretKey stays false here, as the constructor left it, so SignInit refuses the copy.
  if (!copy->FM.empty() || !copy->FE.empty()) copy->RecalculatePublicKeyBlob(false);
  return copy;
}

void TElBuiltInRSACryptoKey::ClearSecret() {
  // Turns the key into a public-only one: FM, FE, the public blob and the parameters stay.
  // Dropping the prepared key is part of the job, since it holds the private values independently
  // of FD and FKeyBlob.
  std::fill(FKeyBlob.begin(), FKeyBlob.end(), 0);
  std::fill(FD.begin(), FD.end(), 0);
  FKeyBlob.clear();
  FD.clear();
  FSecretKey = false;
  DropPrepared();
}

ByteArray TElBuiltInRSACryptoKey::GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue) {
  if (propID == SB_KEYPROP_KEYFORMAT) return FormatName(FKeyFormat);
  if (propID == SB_KEYPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
  if (propID == SB_KEYPROP_MGF_ALGORITHM) return GetOIDByAlgorithm(FMGFAlgorithm);
  if (propID == SB_KEYPROP_TRAILER_FIELD) return GetBufferFromInteger(FTrailerField);
  if (propID == SB_KEYPROP_SALT_SIZE) return GetBufferFromInteger(FSaltSize);
  if (propID == SB_KEYPROP_STRLABEL) return FStrLabel;
  if (propID == SB_KEYPROP_RSA_RAWKEY) return GetBufferFromBool(FRawPublicKey);
  if (propID == SB_KEYPROP_RSA_M) return FM;
  if (propID == SB_KEYPROP_RSA_E) return FE;
  if (propID == SB_KEYPROP_RSA_D) return FD;
  return TElBuiltInCryptoKey::GetKeyProp(propID, defaultValue);
}

void TElBuiltInRSACryptoKey::SetKeyProp(const ByteArray& propID, const ByteArray& value) {
  if (propID == SB_KEYPROP_KEYFORMAT) {
    // A value that is neither OAEP nor PSS selects PKCS#1 here, whereas the operation's SetProp
    // throws for a scheme it does not know.
    if (value == SB_ALGSCHEME_OAEP) {
      FKeyFormat = TSBBuiltInRSACryptoKeyFormat::rsaOAEP;
    } else if (value == SB_ALGSCHEME_PSS) {
      FKeyFormat = TSBBuiltInRSACryptoKeyFormat::rsaPSS;
    } else {
      FKeyFormat = TSBBuiltInRSACryptoKeyFormat::rsaPKCS1;
    }
  } else if (propID == SB_KEYPROP_HASH_ALGORITHM) {
    FHashAlgorithm = GetHashAlgorithmByOID(value);
  } else if (propID == SB_KEYPROP_MGF_ALGORITHM) {
    FMGFAlgorithm = GetAlgorithmByOID(value, false);
  } else if (propID == SB_KEYPROP_TRAILER_FIELD) {
    FTrailerField = GetIntegerPropFromBuffer(value, 0);
  } else if (propID == SB_KEYPROP_SALT_SIZE) {
    FSaltSize = GetIntegerPropFromBuffer(value, 0);
  } else if (propID == SB_KEYPROP_STRLABEL) {
    FStrLabel = value;
  } else if (propID == SB_KEYPROP_RSA_RAWKEY) {
    FRawPublicKey = GetBoolFromBuffer(value, false);
  } else if (propID == SB_KEYPROP_RSA_M || propID == SB_KEYPROP_RSA_E) {
    (propID == SB_KEYPROP_RSA_M ? FM : FE) = value;
    // M and E arrive in separate calls, so the key counts as public only once both are present.
    // The blob is rebuilt and the prepared key dropped after each of them.
    FPublicKey = !FM.empty() && !FE.empty();
    RecalculatePublicKeyBlob(FRawPublicKey);
    DropPrepared();
  } else if (propID == SB_KEYPROP_RSA_D) {
    FD = value;
    // The flag is worked out from what is present at this moment, so M and E have to be set before
    // D.
    FSecretKey = !FM.empty() && !FE.empty() && !FD.empty();
    DropPrepared();
  } else {
    TElBuiltInCryptoKey::SetKeyProp(propID, value);
  }
}

bool TElBuiltInRSACryptoKey::Matches(TElCustomCryptoKey* key, TElRelativeDistinguishedName*) {
  // Compares through properties instead of members, so the other key may be of another class as
  // long as it reports the same algorithm. Hash, salt size and label are not compared; the mask
  // algorithm, key format, modulus and exponent are.
  if (key == nullptr || key->GetAlgorithm() != GetAlgorithm()) return false;
  if (key->GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {}) != GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {})) return false;
  if (key->GetKeyProp(SB_KEYPROP_KEYFORMAT, {}) != GetKeyProp(SB_KEYPROP_KEYFORMAT, {})) return false;
  return key->GetKeyProp(SB_KEYPROP_RSA_M, {}) == FM && key->GetKeyProp(SB_KEYPROP_RSA_E, {}) == FE;
}

bool TElBuiltInRSACryptoKey::Equals(TElCustomCryptoKey* key, bool, TElRelativeDistinguishedName* params) {
  // Two public-only keys are equal when they match, as D is empty on both sides; a private key and
  // its public half match but are not equal.
  return Matches(key, params) && key->GetKeyProp(SB_KEYPROP_RSA_D, {}) == FD;
}

// ---- PKCS#1 v1.5 operation ---------------------------------------------------------------------------

namespace {

[[noreturn]] void OperationError(const char* message) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, message);
}

// One signing, verifying, encrypting or decrypting run with an RSA key. Update calls only collect
// data, because the hash, the scheme and whether the input is already a digest are first consulted
// in the final call.
class TElBuiltInRSAOperation : public TElBuiltInPublicKeyOperation {
 public:
  explicit TElBuiltInRSAOperation(TElBuiltInRSACryptoKey* key) : FKey(key) {}

  void SignInit(bool) override {
    if (!FKey->GetIsSecret()) OperationError("Invalid key material");
    FSpool.clear();
  }
  void VerifyInit(const ByteArray& signature) override {
    if (!FKey->GetIsPublic()) OperationError("Invalid key material");
    // An empty signature is allowed and changes the mode: VerifyFinal then treats the spooled data
    // as the signature and recovers what it carries.
    FSignature = signature;
    FSpool.clear();
  }
  void SignUpdate(const void* buffer, int32_t size) override { Append(buffer, size); }
  void VerifyUpdate(const void* buffer, int32_t size) override { Append(buffer, size); }

  ByteArray SignFinal() override {
    CheckSignatureScheme();
    // Held as a shared pointer for the whole call, so a change to the key that drops its prepared
    // form does not free it under the running operation.
    std::shared_ptr<rsacore::PrivateKey> key = FKey->PreparedPrivateKey();
    if (!key) OperationError("Invalid key material");
    TElCustomCryptoProvider* prov = FKey->CryptoProvider();
    const rsacore::RandomSource random = [prov](uint8_t* out, size_t size) {
      prov->RandomGenerate(out, static_cast<int32_t>(size));
    };
    ByteArray em;
    if (IsPSS()) {
      const rsapadding::PSSParams params = PSSParameters();
      // PSSParameters has already checked the hash, the mask algorithm and the trailer field, so a
      // failure to encode is reported against the salt size.
      if (!rsapadding::PSSEncode(MessageDigest(params.hashAlgorithm), params,
                                 rsapadding::BitLength(FKey->Modulus()), random, em)) {
        PropertyError("salt-size");
      }
    } else {
      em = EncodeMessage(key->ModulusBytes());
    }
    ByteArray signature;
    // Signing is the private-key operation on the encoded block, the same call that Decrypt makes
    // on a ciphertext.
    if (key->Decrypt(em, random, signature) != rsacore::Status::Ok) {
      throw EElBuiltInCryptoProviderError(88094, "Primitive operation failed");
    }
    return signature;
  }

  int32_t VerifyFinal() override {
    // Answers with a code: SB_VERIFY_FAILURE when the key or the parameters do not allow a
    // verdict, SB_VERIFY_INVALID_SIGNATURE when the signature itself does not hold. An
    // ERadadeRadizavoError thrown along the way becomes the former.
    FRecovered.clear();
    if (FSignature.empty()) return VerifyRecover();
    try {
      CheckSignatureScheme();
      const ByteArray& n = FKey->Modulus();
      const size_t k = n.size();
      if (rsacore::CheckPublic(n, FKey->PublicExponent()) != rsacore::Status::Ok) return SB_VERIFY_FAILURE;
      // Parameters we cannot work with make no verdict on the signature.
      rsapadding::PSSParams params;
      ByteArray mHash;
      if (IsPSS()) {
        params = PSSParameters();
        mHash = MessageDigest(params.hashAlgorithm);
        // Tested before the signature is looked at, so a salt that cannot fit the key is reported
        // as a parameter failure and not as a bad signature.
        if (!PSSSaltFits(params)) return SB_VERIFY_FAILURE;
      }
      if (FSignature.size() != k) return SB_VERIFY_INVALID_SIGNATURE;
      ByteArray recovered;
      if (rsacore::PublicOp(n, FKey->PublicExponent(), FSignature, recovered) != rsacore::Status::Ok) {
        return SB_VERIFY_INVALID_SIGNATURE;
      }
      // Restores the number to k octets by putting zeros in front: for k = 256 and 255 recovered
      // bytes, one zero is added. The std::min keeps the unsigned subtraction from wrapping if the
      // result were longer than k.
      ByteArray padded(k - std::min(k, recovered.size()), 0);
      padded.insert(padded.end(), recovered.begin(), recovered.end());
      if (IsPSS()) {
        return rsapadding::PSSVerify(mHash, padded, params, rsapadding::BitLength(n)) ? SB_VERIFY_SUCCESS
                                                                                      : SB_VERIFY_INVALID_SIGNATURE;
      }
      // The expected block is built afresh and compared as a whole, so padding, DigestInfo and
      // digest must match octet for octet and nothing has to be parsed out of the signature.
      return padded == EncodeMessage(k) ? SB_VERIFY_SUCCESS : SB_VERIFY_INVALID_SIGNATURE;
    } catch (const ERadadeRadizavoError&) {
      return SB_VERIFY_FAILURE;
    }
  }

  // Moves the data out, so it can be fetched once after each successful recovery.
  ByteArray TakeRecovered() override { return std::move(FRecovered); }

  // PKCS#1 v1.5 encryption (block type 2) or OAEP with the public key.
  ByteArray Encrypt(const ByteArray& input) override {
    const ByteArray& n = FKey->Modulus();
    if (!FKey->GetIsPublic() || rsacore::CheckPublic(n, FKey->PublicExponent()) != rsacore::Status::Ok) {
      OperationError("Invalid key material");
    }
    const size_t k = n.size();
    TElCustomCryptoProvider* prov = FKey->CryptoProvider();
    ByteArray em;
    if (IsOAEP()) {
      em = OAEPEncode(input, k);
    } else {
      CheckEncryptionScheme();
      // The 11 octets are 00, 02, at least eight padding octets and the closing 00. A 256-byte
      // modulus takes up to 245 bytes. Testing k first keeps k - 11 from wrapping.
      if (k < 11 || input.size() > k - 11) OperationError("Input too long");
      em.assign(k, 0);
      em[1] = 2;
      // With k = 256 and 32 bytes of input, psLen is 221: random octets fill 2 to 222, the 00 from
      // assign stays at 223, and the message starts at 224.
      const size_t psLen = k - 3 - input.size();
      for (size_t i = 0; i < psLen; ++i) {
        // A padding octet of zero would be taken for the separator when decrypting, so zeros are
        // drawn again.
        uint8_t b = 0;
        while (b == 0) prov->RandomGenerate(&b, 1);
        em[2 + i] = b;
      }
      std::copy(input.begin(), input.end(), em.begin() + static_cast<std::ptrdiff_t>(3 + psLen));
    }
    ByteArray out;
    if (rsacore::PublicOp(n, FKey->PublicExponent(), em, out) != rsacore::Status::Ok) {
      OperationError("Invalid key material");
    }
    // The ciphertext has to be exactly k octets, since Decrypt refuses other lengths; a shorter
    // number gets zeros in front.
    ByteArray result(k - std::min(k, out.size()), 0);
    result.insert(result.end(), out.begin(), out.end());
    return result;
  }

  ByteArray Decrypt(const ByteArray& input) override {
    std::shared_ptr<rsacore::PrivateKey> key = FKey->PreparedPrivateKey();
    if (!key) OperationError("Invalid key material");
    ByteArray em;
    TElCustomCryptoProvider* prov = FKey->CryptoProvider();
    const rsacore::RandomSource random = [prov](uint8_t* out, size_t size) {
      prov->RandomGenerate(out, static_cast<int32_t>(size));
    };
    if (input.size() != key->ModulusBytes() || key->Decrypt(input, random, em) != rsacore::Status::Ok) {
      OperationError("Decryption failed");
    }
    if (IsOAEP()) return OAEPDecode(em);
    CheckEncryptionScheme();
    // Looks for the first zero after the two header octets. Requiring sep to be at least 10
    // enforces eight padding octets (2 to 9). A separator in the last octet is accepted and gives
    // an empty message.
    size_t sep = 2;
    while (sep < em.size() && em[sep] != 0) ++sep;
    if (em.size() < 11 || em[0] != 0 || em[1] != 2 || sep >= em.size() || sep < 10) {
      OperationError("Decryption failed");
    }
    return ByteArray(em.begin() + static_cast<std::ptrdiff_t>(sep + 1), em.end());
  }

  int64_t EstimateOutputSize(int64_t, TSBBuiltInCryptoContextOperation) override {
    // Signatures and ciphertexts are exactly one modulus long; for decryption this is an upper
    // bound, since the padding takes part of the block.
    return static_cast<int64_t>(FKey->Modulus().size());
  }

  ByteArray GetProp(const ByteArray& propID, const ByteArray& defaultValue) override {
    // Reports the operation's own settings. Where one is unset, the value the key would supply at
    // the final step is not shown here; only the scheme is given as PKCS#1 when none was chosen.
    if (propID == SB_CTXPROP_INPUT_IS_HASH) return GetBufferFromBool(FInputIsHash);
    if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) return GetBufferFromBool(FUsePrefix);
    if (propID == SB_CTXPROP_HASH_ALGORITHM) return GetOIDByHashAlgorithm(FHashAlgorithm);
    if (propID == SB_CTXPROP_HASH_FUNC_OID) return FHashFuncOID;
    if (propID == SB_CTXPROP_ALGORITHM_SCHEME) return IsOAEP() || IsPSS() ? FScheme : SB_ALGSCHEME_PKCS1;
    if (propID == SB_CTXPROP_STR_LABEL) return FStrLabel;
    if (propID == SB_CTXPROP_MGF_ALGORITHM) return FMGF;
    if (propID == SB_CTXPROP_SALT_SIZE) return FSaltSize;
    if (propID == SB_CTXPROP_TRAILER_FIELD) return FTrailerField;
    return defaultValue;
  }

  void SetProp(const ByteArray& propID, const ByteArray& value) override {
    if (propID == SB_CTXPROP_INPUT_IS_HASH) {
      FInputIsHash = GetBoolFromBuffer(value, false);
    } else if (propID == SB_CTXPROP_USE_ALGORITHM_PREFIX) {
      FUsePrefix = GetBoolFromBuffer(value, true);
    } else if (propID == SB_CTXPROP_HASH_ALGORITHM) {
      // An empty value goes back to "unknown", which makes OAEP and PSS take the key's hash
      // instead.
      FHashAlgorithm = value.empty() ? SB_ALGORITHM_UNKNOWN : GetHashAlgorithmByOID(value);
    } else if (propID == SB_CTXPROP_HASH_FUNC_OID) {
      FHashFuncOID = value;
    } else if (propID == SB_CTXPROP_ALGORITHM_SCHEME) {
      // A scheme we do not know must not quietly become PKCS#1 v1.5.
      if (value != SB_ALGSCHEME_PKCS1 && value != SB_ALGSCHEME_OAEP && value != SB_ALGSCHEME_PSS) {
        throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY,
                                            "Unsupported property value (" + std::string(value.begin(), value.end()) +
                                                ")");
      }
      FScheme = value;
    } else if (propID == SB_CTXPROP_STR_LABEL) {
      FStrLabel = value;
      // Records that a label was set, so that an explicitly empty one still overrides the key's
      // label.
      FHasLabel = true;
    } else if (propID == SB_CTXPROP_MGF_ALGORITHM) {
      // Mask algorithm, salt size and trailer field are stored as raw bytes and decoded only when
      // used, so an unsuitable value is reported by the final, encrypt or decrypt call and not
      // here.
      FMGF = value;
    } else if (propID == SB_CTXPROP_SALT_SIZE) {
      FSaltSize = value;
    } else if (propID == SB_CTXPROP_TRAILER_FIELD) {
      FTrailerField = value;
    }
  }

 private:
  // Collects the input unhashed, so memory use grows with the message. VerifyRecover and the
  // input-is-hash mode need the bytes themselves.
  void Append(const void* buffer, int32_t size) {
    const ByteSpan data = SpanOf(buffer, size);
    FSpool.insert(FSpool.end(), data.begin(), data.end());
  }

  bool IsOAEP() const { return FScheme == SB_ALGSCHEME_OAEP; }

  // Encryption is PKCS#1 v1.5 or OAEP; a signature scheme must not silently become either.
  void CheckEncryptionScheme() const {
    if (!FScheme.empty() && FScheme != SB_ALGSCHEME_PKCS1) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm scheme");
    }
  }

  // The OAEP hash: the operation's, else the key's (SHA-1 unless the key says otherwise).
  int32_t OAEPHash() const {
    int32_t hash = FHashAlgorithm;
    if (hash == SB_ALGORITHM_UNKNOWN) hash = GetHashAlgorithmByOID(FKey->GetKeyProp(SB_KEYPROP_HASH_ALGORITHM, {}));
    if (hash == SB_ALGORITHM_UNKNOWN) hash = SB_ALGORITHM_DGST_SHA1;
    return hash;
  }

  // The hash MGF1 runs with: the operation's mask code, else the key's; plain MGF1 takes the OAEP
  // hash. Pairs such as SHA-256 with MGF1-SHA-1 are common, so the two are kept apart.
  int32_t OAEPMaskHash(int32_t hash) const {
    const ByteArray mgf = !FMGF.empty() ? FMGF : FKey->GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {});
    const int32_t maskHash = mgf.empty() ? hash : MGFHashOf(hash, GetAlgorithmByOID(mgf, false));
    // A digest size of 0 marks a hash that the padding code cannot compute.
    if (maskHash == SB_ALGORITHM_UNKNOWN || rsapadding::DigestSize(maskHash) == 0) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported mask generation");
    }
    return maskHash;
  }

  ByteArray OAEPLabel() const { return FHasLabel ? FStrLabel : FKey->GetKeyProp(SB_KEYPROP_STRLABEL, {}); }

  static ByteArray Digest(int32_t hash, ByteSpan data) { return rsapadding::Digest(hash, data); }
  static ByteArray MGF1(int32_t hash, ByteSpan seed, size_t length) { return rsapadding::MGF1(hash, seed, length); }

  bool IsPSS() const { return FScheme == SB_ALGSCHEME_PSS; }

  // Signing and verifying compute PKCS#1 v1.5 and PSS; OAEP is no signature scheme.
  void CheckSignatureScheme() const {
    if (!FScheme.empty() && FScheme != SB_ALGSCHEME_PKCS1 && FScheme != SB_ALGSCHEME_PSS) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm scheme");
    }
  }

  [[noreturn]] static void PropertyError(const char* name) {
    throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_PROPERTY,
                                        std::string("Unsupported property value (") + name + ")");
  }

  // The digest that PSS encodes: the input itself when it is one (it must then have the hash's
  // length), else the hash of the input.
  ByteArray MessageDigest(int32_t hash) const {
    if (!FInputIsHash) return Digest(hash, FSpool);
    // The spool must hold exactly one digest, for example 32 bytes for SHA-256.
    if (FSpool.size() != rsapadding::DigestSize(hash)) OperationError("Invalid hash size");
    return FSpool;
  }

  // Each parameter comes from the operation's property, else from the key (SHA-1 unless the key
  // names another hash, salt 20, trailer field 1, MGF1 with the signature hash).
  rsapadding::PSSParams PSSParameters() const {
    rsapadding::PSSParams params;
    int32_t hash = FHashAlgorithm;
    if (hash == SB_ALGORITHM_UNKNOWN) hash = GetHashAlgorithmByOID(FKey->GetKeyProp(SB_KEYPROP_HASH_ALGORITHM, {}));
    if (hash == SB_ALGORITHM_UNKNOWN) hash = SB_ALGORITHM_DGST_SHA1;
    if (rsapadding::DigestSize(hash) == 0) OperationError("Unsupported hash algorithm");
    params.hashAlgorithm = hash;

    const ByteArray trailer = !FTrailerField.empty() ? FTrailerField : FKey->GetKeyProp(SB_KEYPROP_TRAILER_FIELD, {});
    // Trailer field 1 is the BC octet; RFC 8017 defines no other.
    if (!trailer.empty() && GetIntegerPropFromBuffer(trailer, 0) != 1) PropertyError("trailer-field");

    const ByteArray salt = !FSaltSize.empty() ? FSaltSize : FKey->GetKeyProp(SB_KEYPROP_SALT_SIZE, {});
    // A size that decodes to a negative number is refused by the next test, before the cast to
    // size_t could turn it into a huge length.
    const int32_t saltSize = salt.empty() ? 20 : GetIntegerPropFromBuffer(salt, -1);
    if (saltSize < 0) PropertyError("salt-size");
    params.saltLength = static_cast<size_t>(saltSize);

    const ByteArray mgf = !FMGF.empty() ? FMGF : FKey->GetKeyProp(SB_KEYPROP_MGF_ALGORITHM, {});
    const int32_t mgfCode = mgf.empty() ? 0x201 : GetAlgorithmByOID(mgf, false);
    // Code 0x201 is plain MGF1 and takes the signature hash; 0x202 to 0x208 each name a hash of
    // their own, which may differ from it.
    if (mgfCode == 0x201) {
      params.mgfHashAlgorithm = hash;
    } else if (mgfCode >= 0x202 && mgfCode <= 0x208) {
      params.mgfHashAlgorithm = HashAlgorithmByMGF1(mgfCode);
      if (rsapadding::DigestSize(params.mgfHashAlgorithm) == 0) PropertyError("mgf-algorithm");
    } else {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported mask generation");
    }
    return params;
  }

  // Whether hash and salt fit the key's encoded message at all.
  bool PSSSaltFits(const rsapadding::PSSParams& params) const {
    const size_t modBits = rsapadding::BitLength(FKey->Modulus());
    if (modBits < 2) return false;
    // The encoded message has one bit less than the modulus. For 2048 bits that gives 256 octets,
    // and with a 32-byte hash a salt of up to 222; for 1025 bits it gives 128, one less than the
    // modulus length. The modBits test above rules out a wrapping subtraction.
    const size_t emLen = (modBits - 1 + 7) / 8;
    const size_t hLen = rsapadding::DigestSize(params.hashAlgorithm);
    return emLen >= hLen + 2 && params.saltLength <= emLen - hLen - 2;
  }

  // EME-OAEP: 00 || maskedSeed || maskedDB, DB = lHash || 00..00 || 01 || M.
  ByteArray OAEPEncode(const ByteArray& message, size_t k) const {
    const int32_t hash = OAEPHash();
    const ByteArray lHash = Digest(hash, OAEPLabel());
    const size_t hLen = lHash.size();
    // With k = 256 and a 32-byte hash, up to 190 bytes fit. The first test keeps the subtraction
    // in the second from wrapping.
    if (k < 2 * hLen + 2 || message.size() > k - 2 * hLen - 2) OperationError("Input too long");
    ByteArray db = lHash;
    // Leaves room for the 01 octet and the message, so that db ends up k - hLen - 1 long. For k =
    // 256, hLen = 20 and 100 message bytes, db grows to 134, and to 235 once those 101 bytes are
    // added.
    db.resize(k - hLen - 1 - message.size() - 1, 0);
    db.push_back(0x01);
    db.insert(db.end(), message.begin(), message.end());
    ByteArray seed(hLen);
    FKey->CryptoProvider()->RandomGenerate(seed.data(), static_cast<int32_t>(seed.size()));
    const int32_t maskHash = OAEPMaskHash(hash);
    // The order matters: db is masked from the clear seed, then the seed is masked from the
    // already masked db. OAEPDecode undoes the two steps in reverse.
    const ByteArray dbMask = MGF1(maskHash, seed, db.size());
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
    const ByteArray seedMask = MGF1(maskHash, db, hLen);
    for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
    ByteArray em{0x00};
    em.insert(em.end(), seed.begin(), seed.end());
    em.insert(em.end(), db.begin(), db.end());
    return em;
  }

  // The checks run over the whole block and fail in one place, so that the answer does not tell
  // which part of the padding was wrong.
  ByteArray OAEPDecode(const ByteArray& em) const {
    const int32_t hash = OAEPHash();
    const ByteArray lHash = Digest(hash, OAEPLabel());
    const size_t hLen = lHash.size(), k = em.size();
    // Guarantees that the slices below lie inside em and that db has at least one octet beyond the
    // hash.
    if (k < 2 * hLen + 2) OperationError("Decryption failed");
    ByteArray seed(em.begin() + 1, em.begin() + 1 + static_cast<std::ptrdiff_t>(hLen));
    ByteArray db(em.begin() + 1 + static_cast<std::ptrdiff_t>(hLen), em.end());
    const int32_t maskHash = OAEPMaskHash(hash);
    // The seed is recovered first, from db while it is still masked; only then can the mask of db
    // be computed.
    const ByteArray seedMask = MGF1(maskHash, db, hLen);
    for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
    const ByteArray dbMask = MGF1(maskHash, seed, db.size());
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
    // Collects differences instead of returning at the first one: it ends as 0 only if the leading
    // octet is 0 and the label hash matches throughout.
    uint8_t bad = em[0];
    for (size_t i = 0; i < hLen; ++i) bad |= static_cast<uint8_t>(db[i] ^ lHash[i]);
    size_t start = 0;
    // looking stays 1 until the first 01 octet, and badByte records anything other than 00 seen
    // before it. For a 223-byte db with a 10-byte message, the 01 is at index 212 and start
    // becomes 213. If looking is still 1 at the end, there was no separator.
    uint8_t looking = 1, badByte = 0;
    for (size_t i = hLen; i < db.size(); ++i) {
      const uint8_t isOne = db[i] == 0x01, isZero = db[i] == 0x00;
      if (looking && isOne) start = i + 1;
      badByte |= static_cast<uint8_t>(looking & !isOne & !isZero);
      looking &= static_cast<uint8_t>(!isOne);
    }
    if ((bad | badByte | looking) != 0) OperationError("Decryption failed");
    return ByteArray(db.begin() + static_cast<std::ptrdiff_t>(start), db.end());
  }

  // A signature given as the data: its public-key value must be an EMSA-PKCS1-v1_5 block; what
  // it carries is handed out (the digest when the DigestInfo prefix is used).
  int32_t VerifyRecover() {
    try {
      CheckScheme();
      const ByteArray& n = FKey->Modulus();
      const size_t k = n.size();
      if (rsacore::CheckPublic(n, FKey->PublicExponent()) != rsacore::Status::Ok) return SB_VERIFY_FAILURE;
      // In this mode the spool is the signature, so it must be exactly as long as the modulus.
      if (FSpool.size() != k) return SB_VERIFY_INVALID_SIGNATURE;
      ByteArray recovered;
      if (rsacore::PublicOp(n, FKey->PublicExponent(), FSpool, recovered) != rsacore::Status::Ok) {
        return SB_VERIFY_INVALID_SIGNATURE;
      }
      ByteArray em(k - std::min(k, recovered.size()), 0);
      em.insert(em.end(), recovered.begin(), recovered.end());
      // Skips the run of FF octets. At least eight are required, so the 00 that ends them cannot
      // come before index 10.
      size_t i = 2;
      while (i < k && em[i] == 0xFF) ++i;
      if (k < 11 || em[0] != 0 || em[1] != 1 || i < 10 || i >= k || em[i] != 0) return SB_VERIFY_INVALID_SIGNATURE;
      ByteArray t(em.begin() + static_cast<std::ptrdiff_t>(i + 1), em.end());
      // With the prefix on, only the digest inside the DigestInfo is handed out; with it off, all
      // octets after the separator are.
      if (FUsePrefix) {
        ByteArray digest;
        if (!ReadDigestInfo(t, digest)) return SB_VERIFY_INVALID_SIGNATURE;
        t = std::move(digest);
      }
      FRecovered = std::move(t);
      return SB_VERIFY_SUCCESS;
    } catch (const ERadadeRadizavoError&) {
      return SB_VERIFY_FAILURE;
    }
  }

  // A DigestInfo with the hash the operation names (any hash when it names none).
  bool ReadDigestInfo(ByteSpan t, ByteArray& digest) const {
    ByteArray oid;
    if (!DecodeDigestInfo(t, oid, digest)) return false;
    // An explicit hash OID takes precedence over the hash algorithm. If neither names a hash, the
    // DigestInfo may carry any.
    const ByteArray expected = !FHashFuncOID.empty() ? FHashFuncOID : GetOIDByHashAlgorithm(FHashAlgorithm);
    return expected.empty() || oid == expected;
  }

  // Only PKCS#1 v1.5 is computed here; another scheme must not silently become it.
  void CheckScheme() const {
    if (!FScheme.empty() && FScheme != SB_ALGSCHEME_PKCS1) {
      throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported algorithm scheme");
    }
  }

  // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 T, T the DigestInfo of the digest (or the bare digest).
  ByteArray EncodeMessage(size_t k) const {
    // Used for both signing and verifying, so the two agree on the block octet for octet.
    ByteArray digest;
    if (FInputIsHash) {
      digest = FSpool;
    } else {
      if (FHashAlgorithm == SB_ALGORITHM_UNKNOWN) OperationError("Unsupported hash algorithm");
      TElBuiltInHashFunction hash(FHashAlgorithm);
      hash.Update(FSpool.data(), static_cast<uint32_t>(FSpool.size()));
      digest = hash.Finish();
    }
    ByteArray t;
    if (FUsePrefix) {
      const ByteArray oid = !FHashFuncOID.empty() ? FHashFuncOID : GetOIDByHashAlgorithm(FHashAlgorithm);
      if (oid.empty()) OperationError("Unsupported hash algorithm");
      // A digest of another length than the named hash's would make a malformed DigestInfo.
      const size_t expected = rsapadding::DigestSize(GetHashAlgorithmByOID(oid));
      // An expected size of 0 means that the length for this OID is unknown, and the digest is
      // then accepted at whatever length it has.
      if (FInputIsHash && expected != 0 && digest.size() != expected) OperationError("Invalid hash size");
      t = EncodeDigestInfo(oid, digest);
    } else {
      t = digest;
    }
    // Leaves at least eight FF octets between the header and the separator.
    if (k < 11 || t.size() > k - 11) OperationError("Input too long");
    // The block starts out as all FF, and the header, separator and T are written over it. With k
    // = 256 and a 51-byte SHA-256 DigestInfo, the separator is at index 204 and FF fills 2 to 203.
    ByteArray em(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[k - t.size() - 1] = 0;
    std::copy(t.begin(), t.end(), em.end() - static_cast<std::ptrdiff_t>(t.size()));
    return em;
  }

  // Borrowed, not owned: the key must outlive the operation.
  TElBuiltInRSACryptoKey* FKey;
  // The data of all update calls since the last init: message, digest or, in recovery, the
  // signature.
  ByteArray FSpool;
  ByteArray FSignature;
  bool FInputIsHash = false;
  bool FUsePrefix = true;
  int32_t FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
  ByteArray FHashFuncOID;
  // Empty until a scheme is set, and then treated as PKCS#1 v1.5 by all the scheme checks.
  ByteArray FScheme;
  ByteArray FStrLabel;
  bool FHasLabel = false;
  ByteArray FMGF;
  ByteArray FSaltSize;
  ByteArray FTrailerField;
  ByteArray FRecovered;
};

}  // namespace

void RegisterBuiltInRSA() {
  // Registers when the code is free, so that an algorithm registered in its place (a test
  // double) is left alone and RSA comes back once that one is removed.
  TElBuiltInPublicKeyAlgorithm existing;
  // Also makes repeated calls harmless, since the second one finds the entry of the first.
  if (FindBuiltInPublicKeyAlgorithm(SB_ALGORITHM_PK_RSA, existing)) return;
  {
    TElBuiltInPublicKeyAlgorithm entry;
    entry.CreateKey = [](TElCustomCryptoProvider* provider) -> std::unique_ptr<TElCustomCryptoKey> {
      return std::make_unique<TElBuiltInRSACryptoKey>(provider);
    };
    entry.CreateOperation = [](TElCustomCryptoKey* key) -> std::unique_ptr<TElBuiltInPublicKeyOperation> {
      // The operation works only with this key class. The cast gives null for another class, and
      // for a null key too, so both end in the error below.
      auto* rsaKey = dynamic_cast<TElBuiltInRSACryptoKey*>(key);
      if (rsaKey == nullptr) OperationError("Invalid key material");
      return std::make_unique<TElBuiltInRSAOperation>(rsaKey);
    };
    RegisterBuiltInPublicKeyAlgorithm(SB_ALGORITHM_PK_RSA, std::move(entry));
  }
}

namespace {
// Programs that link this module get RSA in the built-in provider from start-up.
[[maybe_unused]] const bool rsaRegistered = (RegisterBuiltInRSA(), true);
}  // namespace

}  // namespace selvaro
