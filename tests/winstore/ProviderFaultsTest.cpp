// Faults the store provider once had, each with the sound behaviour it has now: a hash whose
// length does not fit its algorithm is refused before anything reads it; under the FIPS engine
// type hashing still has a provider; a certificate whose key container is gone has no private key.
#include <gtest/gtest.h>

#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/asn1/SBRDN.h"
#include "tests/crypto/ProviderTestSupport.h"
#include "tests/winstore/WinStoreTestSupport.h"

namespace selvaro::testing {
namespace {

class ProviderFaults : public StoreFixture {};

// A SHA-256 "hash" of 1, 20, 33 or 64 bytes is no SHA-256 hash: signing it is refused with the
// provider's error, in the CSP and in the key storage provider, and nothing reads past it.
TEST_F(ProviderFaults, HashOfTheWrongLengthIsRefused) {
  for (const char* kind : {"csp", "ksp"}) {
    TElX509Certificate* cert = Certificate(kind);
    ASSERT_NE(cert, nullptr);
    TElCustomCryptoKey* key = cert->GetKeyMaterial()->CryptoKey();
    for (size_t length : {1u, 20u, 33u, 64u}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(length));
      ByteArray hash(length, 0x5A);
      TElRelativeDistinguishedName params;
      params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256));
      params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
      TElWin32CryptoProvider* provider = Win32CryptoProvider();
      auto context = provider->SignInit(SB_ALGORITHM_PK_RSA, key, true, &params);
      int32_t outSize = 1;
      uint8_t sink = 0;
      provider->SignUpdate(context.get(), hash.data(), static_cast<int32_t>(hash.size()), &sink, outSize);
      int32_t size = 0;
      provider->SignFinal(context.get(), nullptr, size);
      ByteArray out(static_cast<size_t>(size));
      ExpectError<EElWin32CryptoProviderError>([&] { provider->SignFinal(context.get(), out.data(), size); },
                                              88084,
                                              "Invalid hash size (" + std::to_string(length) + ")");
      provider->ReleaseCryptoContext(context);
      // Verification takes the same hash apart, and refuses it the same way.
      provider->Win32Options().UseForNonPrivateOperations = true;
      ByteArray signature(256, 0x01);
      auto verifier = provider->VerifyInit(SB_ALGORITHM_PK_RSA, key, signature.data(), 256, &params);
      provider->VerifyUpdate(verifier.get(), hash.data(), static_cast<int32_t>(hash.size()), &sink, outSize);
      int32_t none = 0;
      ExpectError<EElWin32CryptoProviderError>([&] { provider->VerifyFinal(verifier.get(), nullptr, none); }, 88084,
                                              "Invalid hash size (" + std::to_string(length) + ")");
      provider->ReleaseCryptoContext(verifier);
      provider->Win32Options().UseForNonPrivateOperations = false;
    }
  }
}

// Under the FIPS engine type the manager keeps only the store provider; it hashes (with the
// FIPS-approved hashes its CSPs offer) and the digest is openssl's.
TEST_F(ProviderFaults, FipsEngineStillHashes) {
  TElBuiltInCryptoProviderManager& manager = DefaultCryptoProviderManager();
  manager.SetEngineType(cetFIPS);
  ByteArray digest;
  EXPECT_NO_THROW({
    TElHashFunction hash(SB_ALGORITHM_DGST_SHA256);
    const std::string text = "hashed under FIPS";
    hash.Update(text.data(), static_cast<int32_t>(text.size()));
    digest = hash.Finish();
  });
  manager.SetEngineType(cetDefault);
  std::string file = FDir.Write("fips.txt", BytesOf("hashed under FIPS"));
  EXPECT_EQ(ToHex(digest), OpensslDigestHex("sha256", file));
}

// A certificate whose key container was removed cannot sign: it has no private key, in the
// storage's listing and for the dialog's eligibility.
TEST_F(ProviderFaults, CertificateWhoseContainerIsGoneHasNoPrivateKey) {
  RemoveKeyOf("csp");
  for (const char* kind : {"csp", "ksp"}) {
    TElX509Certificate* cert = Certificate(kind);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->GetPrivateKeyExists(), std::string(kind) == "ksp") << kind;
  }
}

}  // namespace
}  // namespace selvaro::testing
