// The certificate's own signature checks: whether it is self-signed, and whether its signature
// verifies with a given public key.
#include <algorithm>

#include "security/base/SBUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"
#include "security/base/SBConstants.h"

namespace selvaro {

namespace {

constexpr int32_t kMGF1 = 0x201;
constexpr size_t kMaxModulusBits = 16384, kMaxExponentBits = 64;

bool IsRSAKey(int32_t algorithm) {
  return algorithm == SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION || algorithm == SB_CERT_ALGORITHM_ID_RSAPSS ||
         algorithm == SB_CERT_ALGORITHM_ID_RSAOAEP;
}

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

size_t BitLength(const ByteArray& magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  if (first == magnitude.end()) return 0;
  size_t bits = static_cast<size_t>(magnitude.end() - first - 1) * 8;
  for (uint8_t b = *first; b; b >>= 1) ++bits;
  return bits;
}

TSBX509SignatureVerdict VerdictOf(TSBPublicKeyVerificationResult result) {
  switch (result) {
    case TSBPublicKeyVerificationResult::pkvrSuccess:
      return svValid;
    case TSBPublicKeyVerificationResult::pkvrInvalidSignature:
      return svInvalid;
    default:
      return svUnsupported;
  }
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
  if (FAllSize == 0) return svInvalid;
  // The algorithm named outside the signed part must be the one the signer signed inside it.
  const TElAlgorithmIdentifier* inner = FtbsCertificate.GetSignatureIdentifier();
  if (!FSignatureAlgorithm || !inner) {
    const bool same = !FSignatureAlgorithm && !inner && FSignatureAlgorithmEncoded == FTBSSignatureAlgorithmEncoded;
    return same ? svUnsupported : svInvalid;
  }
  if (!inner || !inner->Equals(*FSignatureAlgorithm)) return svInvalid;
  if (signer.FAllSize == 0) return svUnsupported;

  const auto* pss = dynamic_cast<const TElRSAPSSAlgorithmIdentifier*>(FSignatureAlgorithm.get());
  const auto* pkcs1 = dynamic_cast<const TElRSAAlgorithmIdentifier*>(FSignatureAlgorithm.get());
  if (!pss && !pkcs1) return svUnsupported;
  // An RSA signature cannot come from a key of another kind.
  if (!IsRSAKey(signer.GetPublicKeyAlgorithm())) return svInvalid;
  if (!signer.FPublicKey.Present) return svUnsupported;
  if (pss) return VerifyPSS(signer, *static_cast<TElRSAPSSAlgorithmIdentifier*>(FSignatureAlgorithm.get()));
  const int32_t hash = pkcs1->GetSignatureHashAlgorithm();
  if (!IsBuiltInDigest(hash)) return svUnsupported;
  return VerifyPKCS1(signer, hash);
}

TSBX509SignatureVerdict TElX509Certificate::VerifyPKCS1(const TElX509Certificate& signer, int32_t hashAlgorithm) const {
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(signer.FKeyMaterial.get());
  if (!material) return svUnsupported;
  TElRSAPublicKeyCrypto crypto(SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION, nullptr, nullptr);
  crypto.SetKeyMaterial(material);
  crypto.SetHashAlgorithm(hashAlgorithm);
  ByteSpan tbs = GetTBSBinary();
  return VerdictOf(crypto.VerifyDetached(tbs.data(), static_cast<int32_t>(tbs.size()), FSignatureValue.data(),
                                         static_cast<int32_t>(FSignatureValue.size())));
}

// RSASSA-PSS through the RSA front end, with the parameters the certificate names.
TSBX509SignatureVerdict TElX509Certificate::VerifyPSS(const TElX509Certificate& signer,
                                                      TElRSAPSSAlgorithmIdentifier& algorithm) const {
  int32_t hash = 0, saltSize = 0, mgf = 0, mgfHash = 0, trailer = 0;
  // Absent parameters stand for the defaults, as the NULL parameter does.
  const ByteArray& parameters = algorithm.GetParameters();
  if (!ReadPSSParams(parameters.empty() ? ByteArray{0x05, 0x00} : parameters, hash, saltSize, mgf, mgfHash, trailer))
    return svUnsupported;
  if (!IsBuiltInDigest(hash) || mgf != kMGF1 || !IsBuiltInDigest(mgfHash) || trailer != 1 || saltSize < 0)
    return svUnsupported;
  // A mask hash other than the signature's must have an MGF1 code of its own to be named.
  if (mgfHash != hash && MGF1AlgorithmByHash(mgfHash) == kMGF1) return svUnsupported;

  const ByteArray& modulus = signer.FPublicKey.Modulus;
  const ByteArray& exponent = signer.FPublicKey.Exponent;
  const size_t modBits = BitLength(modulus);
  // Keys from a certificate are untrusted: beyond 16384-bit moduli or 64-bit exponents the
  // arithmetic would take long enough to stall the caller, and no real key is that shape.
  if (modBits < 2 || modBits > kMaxModulusBits || (modulus.back() & 1) == 0 || exponent.empty() ||
      BitLength(exponent) > kMaxExponentBits)
    return svUnsupported;
  // A salt the key has no room for can never have been signed with it.
  const size_t emLen = (modBits - 1 + 7) / 8;
  const size_t hLen = static_cast<size_t>(GetDigestSizeBits(hash)) / 8;
  if (emLen < hLen + 2 || static_cast<size_t>(saltSize) > emLen - hLen - 2) return svInvalid;

  if (!dynamic_cast<TElRSAKeyMaterial*>(signer.FKeyMaterial.get())) return svUnsupported;
  try {
    // A copy of the signer's key carries the parameters as its defaults: the operation passes a
    // salt length of 0 as "the default", so a salt-less signature needs the key to say 0.
    std::unique_ptr<TElKeyMaterial> copy = signer.FKeyMaterial->Clone();
    auto* material = dynamic_cast<TElRSAKeyMaterial*>(copy.get());
    if (!material) return svUnsupported;
    material->LoadParameters(&algorithm);
    TElRSAPublicKeyCrypto crypto(SB_CERT_ALGORITHM_ID_RSAPSS, nullptr, nullptr);
    crypto.SetKeyMaterial(material);
    crypto.LoadParameters(&algorithm);
    ByteSpan tbs = GetTBSBinary();
    return VerdictOf(crypto.VerifyDetached(tbs.data(), static_cast<int32_t>(tbs.size()), FSignatureValue.data(),
                                           static_cast<int32_t>(FSignatureValue.size())));
  } catch (const ERadadeRadizavoError&) {
    // A key or parameter set the provider refuses (a key beyond its size limit) gives no verdict.
    return svUnsupported;
  }
}

}  // namespace selvaro
