// The certificate's own signature checks: whether it is self-signed, and whether its signature
// verifies with a given public key.
#include <algorithm>

#include "security/crypto/SBHashFunction.h"
#include "security/crypto/SBMath.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"

namespace selvaro {

namespace {

constexpr int32_t kMGF1 = 0x201;
constexpr size_t kMaxModulusBits = 16384, kMaxExponentBits = 64;
constexpr int32_t kAlgRSA = 0, kAlgRSAPSS = 11, kAlgRSAOAEP = 12;

// The digests the built-in hash engine computes: MD5, SHA-1, SHA-224/256/384/512.
bool VerifiableHash(int32_t algorithm) {
  switch (algorithm) {
    case 0x7101:
    case 0x7102:
    case 0x7104:
    case 0x7105:
    case 0x7106:
    case 0x7107:
      return true;
    default:
      return false;
  }
}

bool IsRSAKey(int32_t algorithm) { return algorithm == kAlgRSA || algorithm == kAlgRSAPSS || algorithm == kAlgRSAOAEP; }

// Same number of attributes, and each attribute of `a` has a byte-equal value of its type in `b`.
bool SameAttributes(const TElRelativeDistinguishedName& a, const TElRelativeDistinguishedName& b) {
  if (a.GetCount() != b.GetCount()) return false;
  for (int32_t i = 0; i < a.GetCount(); ++i) {
    bool found = false;
    for (int32_t j = 0; j < b.GetCount() && !found; ++j)
      found = a.GetOIDs(i) == b.GetOIDs(j) && a.GetValues(i) == b.GetValues(j);
    if (!found) return false;
  }
  return true;
}

ByteArray Digest(int32_t algorithm, ByteSpan data) {
  return TElHashFunction::Hash(algorithm, data.data(), static_cast<int32_t>(data.size()));
}

// MGF1 of `seed`, `length` octets.
ByteArray MaskGeneration(int32_t hashAlgorithm, ByteSpan seed, size_t length) {
  ByteArray mask;
  ByteArray block(seed.begin(), seed.end());
  block.resize(seed.size() + 4);
  for (uint32_t counter = 0; mask.size() < length; ++counter) {
    for (size_t i = 0; i < 4; ++i) block[seed.size() + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    ByteArray h = Digest(hashAlgorithm, block);
    mask.insert(mask.end(), h.begin(), h.end());
  }
  mask.resize(length);
  return mask;
}

size_t BitLength(const ByteArray& magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  if (first == magnitude.end()) return 0;
  size_t bits = static_cast<size_t>(magnitude.end() - first - 1) * 8;
  for (uint8_t b = *first; b; b >>= 1) ++bits;
  return bits;
}

// signature^e mod n as `length` big-endian octets; False when the value does not fit.
bool PublicOperation(const ByteArray& signature, const ByteArray& exponent, const ByteArray& modulus, size_t length,
                     ByteArray& out) {
  PLInt s, e, n, m;
  LCreate(s);
  LCreate(e);
  LCreate(n);
  LCreate(m);
  PointerToLInt(*s, signature.data(), static_cast<int32_t>(signature.size()));
  PointerToLInt(*e, exponent.data(), static_cast<int32_t>(exponent.size()));
  PointerToLInt(*n, modulus.data(), static_cast<int32_t>(modulus.size()));
  bool fits = false;
  if (LGreater(*n, *s)) {
    LMModPower(*s, *e, *n, *m);
    ByteArray words(static_cast<size_t>(m->Length) * 4);
    int32_t size = static_cast<int32_t>(words.size());
    LIntToPointer(*m, words.data(), size);
    auto first = std::find_if(words.begin(), words.end(), [](uint8_t b) { return b != 0; });
    const size_t significant = static_cast<size_t>(words.end() - first);
    if (significant <= length) {
      out.assign(length - significant, 0);
      out.insert(out.end(), first, words.end());
      fits = true;
    }
  }
  LDestroy(s);
  LDestroy(e);
  LDestroy(n);
  LDestroy(m);
  return fits;
}

}  // namespace

bool TElX509Certificate::GetCertificateSelfSigned() const {
  if (FAllSize == 0 || !SameAttributes(FIssuerRDN, FSubjectRDN)) return false;
  const TElCertificateExtensions& ext = *FCertificateExtensions;
  if (ext.IsIncluded(ceAuthorityKeyIdentifier) && ext.IsIncluded(ceSubjectKeyIdentifier)) {
    const ByteArray& authority = ext.GetAuthorityKeyIdentifier().GetKeyIdentifier();
    if (!authority.empty()) return authority == ext.GetSubjectKeyIdentifier().GetKeyIdentifier();
  }
  return true;
}

ByteSpan TElX509Certificate::GetTBSBinary() const {
  return GetCertificateBinary().subspan(static_cast<size_t>(FCertificateOffset), static_cast<size_t>(FCertificateSize));
}

TSBX509SignatureVerdict TElX509Certificate::VerifySignature(const TElX509Certificate& signer) const {
  if (FAllSize == 0 || !FSignatureAlgorithm) return svInvalid;
  // The algorithm named outside the signed part must be the one the signer signed inside it.
  const TElAlgorithmIdentifier* inner = FtbsCertificate.GetSignatureIdentifier();
  if (!inner || !inner->Equals(*FSignatureAlgorithm)) return svInvalid;
  if (signer.FAllSize == 0) return svUnsupported;

  const auto* pss = dynamic_cast<const TElRSAPSSAlgorithmIdentifier*>(FSignatureAlgorithm.get());
  const auto* pkcs1 = dynamic_cast<const TElRSAAlgorithmIdentifier*>(FSignatureAlgorithm.get());
  if (!pss && !pkcs1) return svUnsupported;
  // An RSA signature cannot come from a key of another kind.
  if (!IsRSAKey(signer.GetPublicKeyAlgorithm())) return svInvalid;
  if (!signer.FPublicKey.Present) return svUnsupported;
  if (pss) return VerifyPSS(signer, pss->GetParameters());
  const int32_t hash = pkcs1->GetSignatureHashAlgorithm();
  if (!VerifiableHash(hash)) return svUnsupported;
  return VerifyPKCS1(signer, hash);
}

TSBX509SignatureVerdict TElX509Certificate::VerifyPKCS1(const TElX509Certificate& signer, int32_t hashAlgorithm) const {
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(signer.FKeyMaterial.get());
  if (!material) return svUnsupported;
  TElRSAPublicKeyCrypto crypto(kAlgRSA, nullptr, nullptr);
  crypto.SetKeyMaterial(material);
  crypto.SetHashAlgorithm(hashAlgorithm);
  ByteSpan tbs = GetTBSBinary();
  switch (crypto.VerifyDetached(tbs.data(), static_cast<int32_t>(tbs.size()), FSignatureValue.data(),
                                static_cast<int32_t>(FSignatureValue.size()))) {
    case TSBPublicKeyVerificationResult::pkvrSuccess:
      return svValid;
    case TSBPublicKeyVerificationResult::pkvrInvalidSignature:
      return svInvalid;
    default:
      return svUnsupported;
  }
}

// EMSA-PSS verification over the RSA public operation.
TSBX509SignatureVerdict TElX509Certificate::VerifyPSS(const TElX509Certificate& signer,
                                                      const ByteArray& parameters) const {
  int32_t hash = 0, saltSize = 0, mgf = 0, mgfHash = 0, trailer = 0;
  // Absent parameters stand for the defaults, as the NULL parameter does.
  const ByteArray params = parameters.empty() ? ByteArray{0x05, 0x00} : parameters;
  if (!ReadPSSParams(params, hash, saltSize, mgf, mgfHash, trailer)) return svUnsupported;
  if (!VerifiableHash(hash) || mgf != kMGF1 || !VerifiableHash(mgfHash) || trailer != 1 || saltSize < 0)
    return svUnsupported;

  const ByteArray& modulus = signer.FPublicKey.Modulus;
  const ByteArray& exponent = signer.FPublicKey.Exponent;
  const size_t modBits = BitLength(modulus);
  // Keys from a certificate are untrusted: beyond 16384-bit moduli or 64-bit exponents the
  // arithmetic would take long enough to stall the caller, and no real key is that shape.
  if (modBits < 2 || modBits > kMaxModulusBits || (modulus.back() & 1) == 0 || exponent.empty() ||
      BitLength(exponent) > kMaxExponentBits)
    return svUnsupported;
  if (FSignatureValue.size() != modulus.size()) return svInvalid;

  const size_t emBits = modBits - 1;
  const size_t emLen = (emBits + 7) / 8;
  ByteArray em;
  if (!PublicOperation(FSignatureValue, exponent, modulus, emLen, em)) return svInvalid;

  const ByteArray mHash = Digest(hash, GetTBSBinary());
  const size_t hLen = mHash.size();
  const size_t sLen = static_cast<size_t>(saltSize);
  if (emLen < hLen + sLen + 2 || em.back() != 0xBC) return svInvalid;
  const size_t dbLen = emLen - hLen - 1;
  const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));
  if ((em[0] & ~topMask) != 0) return svInvalid;
  ByteSpan h(em.data() + dbLen, hLen);
  ByteArray db = MaskGeneration(mgfHash, h, dbLen);
  for (size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
  db[0] &= topMask;
  const size_t psLen = dbLen - sLen - 1;
  if (!std::all_of(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(psLen), [](uint8_t b) { return b == 0; }) ||
      db[psLen] != 0x01)
    return svInvalid;

  // M' = eight zero octets, the message digest, the salt.
  ByteArray message(8 + hLen + sLen, 0);
  std::copy(mHash.begin(), mHash.end(), message.begin() + 8);
  std::copy(db.end() - static_cast<std::ptrdiff_t>(sLen), db.end(), message.end() - static_cast<std::ptrdiff_t>(sLen));
  const ByteArray expected = Digest(hash, message);
  return std::equal(expected.begin(), expected.end(), h.begin(), h.end()) ? svValid : svInvalid;
}

}  // namespace selvaro
