// Software RSA key generation: the primality test on known primes and composites, the sizes it
// refuses, and generated keys checked by openssl (structure, primes, CRT parts) and used for
// signatures in both directions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/internal/RSAKeyGen.h"

namespace selvaro {
namespace {

using namespace testing;

// Hex of a number, which may have an odd digit count.
ByteArray NumberFromHex(const std::string& hex) { return FromHex(hex.size() % 2 ? "0" + hex : hex); }

void Random(uint8_t* out, size_t size) { SBRndGenerate(out, static_cast<uint32_t>(size)); }

size_t BitLength(const ByteArray& v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  if (i == v.size()) return 0;
  size_t bits = (v.size() - i - 1) * 8;
  for (uint8_t top = v[i]; top; top >>= 1) ++bits;
  return bits;
}

// Bit i of a big-endian number, counted from the least significant.
bool Bit(const ByteArray& v, size_t i) { return i / 8 < v.size() && ((v[v.size() - 1 - i / 8] >> (i % 8)) & 1) != 0; }

TSBRSAPrivateKeyParts PartsOf(TElRSAKeyMaterial& key) {
  key.SetStoreFormat(TSBKeyStoreFormat::ksfRaw);
  key.SetPEMEncode(false);
  int32_t size = 0;
  key.SaveSecret(nullptr, size);
  ByteArray der(static_cast<size_t>(size));
  key.SaveSecret(der.data(), size);
  TSBRSAPrivateKeyParts parts;
  EXPECT_TRUE(DecodePrivateKey(der, parts));
  return parts;
}

TEST(RSAKeyGenPrimality, KnownPrimesAndComposites) {
  struct Case {
    const char* hex;
    bool prime;
    const char* what;
  };
  const Case cases[] = {
      {"05", true, "5"},
      {"0231", false, "561, a Carmichael number"},
      {"bfa17dc7", false, "3215031751, a strong pseudoprime to the bases 2, 3, 5 and 7"},
      {"1fffffffffffffff", true, "2^61 - 1"},
      {"7ffffffffffffffff", false, "2^67 - 1 = 193707721 * 761838257287"},
      {"7fffffffffffffffffffffffffffffff", true, "2^127 - 1"},
      {"80000000000000000000000000000001", false, "2^127 + 1"},
      {"fffffffffffffff7fffffffffffffffe000000000000001", false, "(2^127 - 1)(2^61 - 1)"},
      {"ffffffffffffffffffffff7fffe0000000000000000000001", false, "(2^89 - 1)(2^107 - 1)"},
      {"80000000000000000000000000000000", false, "even"},
      {"03", false, "3 is below the range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rsakeygen::IsProbablePrime(NumberFromHex(c.hex), 16, Random), c.prime) << c.what;
  }
  // 2^521 - 1, a 521-bit prime.
  ByteArray m521(66, 0xFF);
  m521[0] = 0x01;
  EXPECT_TRUE(rsakeygen::IsProbablePrime(m521, rsakeygen::MillerRabinRounds(521), Random));
}

// The factors of an openssl key are prime, its modulus is not.
TEST(RSAKeyGenPrimality, FactorsOfAnOpensslKey) {
  TElRSAKeyMaterial key(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(testing::RsaKeyFixture());
  key.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  const TSBRSAPrivateKeyParts parts = PartsOf(key);
  EXPECT_TRUE(rsakeygen::IsProbablePrime(parts.P, 5, Random));
  EXPECT_TRUE(rsakeygen::IsProbablePrime(parts.Q, 5, Random));
  EXPECT_FALSE(rsakeygen::IsProbablePrime(parts.N, 5, Random));
}

TEST(RSAKeyGenSizes, RefusedSizes) {
  TElBuiltInRSACryptoKey key(TElBuiltInCryptoProvider::DefaultInstance());
  for (int32_t bits : {0, -1024, 256, 510, 511, 1023, 2047, 4097, 4098, 8192}) {
    std::string message;
    EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { key.Generate(bits); }, &message), 88095) << bits;
    EXPECT_EQ(message, "Key generation failed") << bits;
    EXPECT_FALSE(key.GetIsSecret()) << bits;
  }
  // Above the provider's limit the generator is not even started.
  auto prov = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  prov->Options().SetMaxPublicKeySize(1024);
  TElBuiltInRSACryptoKey limited(prov.get());
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElBuiltInCryptoProviderError>([&] { limited.Generate(2048); }, &message), 88071);
  EXPECT_EQ(message, "Public key is too long");

  // Told to use only a platform generator, which this build does not have.
  auto platformOnly = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  auto* options = dynamic_cast<TElBuiltInCryptoProviderOptions*>(&platformOnly->Options());
  ASSERT_NE(options, nullptr);
  options->SetUsePlatformKeyGeneration(true);
  options->SetRollbackToBuiltInKeyGeneration(false);
  TElBuiltInRSACryptoKey platformKey(platformOnly.get());
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { platformKey.Generate(1024); }), 88095);
  options->SetRollbackToBuiltInKeyGeneration(true);
  platformKey.Generate(1024);
  EXPECT_TRUE(platformKey.GetIsSecret());
}

// Key structure as FIPS 186 asks: exact sizes, both primes with their top two bits set and far
// apart, e = 65537, a large d, consistent CRT parts (checked by openssl below).
TEST(RSAKeyGenKeys, StructureOfGeneratedKeys) {
  for (int32_t bits : {512, 1024, 1026}) {
    TElRSAKeyMaterial key(TElBuiltInCryptoProvider::DefaultInstance());
    key.Generate(bits);
    ASSERT_TRUE(key.SecretKey()) << bits;
    EXPECT_TRUE(key.Valid()) << bits;
    EXPECT_EQ(key.Bits(), bits) << bits;  // the modulus' bit length, as openssl reports it
    const TSBRSAPrivateKeyParts parts = PartsOf(key);
    EXPECT_EQ(BitLength(parts.N), static_cast<size_t>(bits));
    EXPECT_EQ(parts.E, (ByteArray{0x01, 0x00, 0x01}));
    EXPECT_EQ(key.PublicModulus(), parts.N);
    for (const ByteArray* prime : {&parts.P, &parts.Q}) {
      ASSERT_EQ(BitLength(*prime), static_cast<size_t>(bits / 2)) << bits;
      EXPECT_TRUE(Bit(*prime, bits / 2 - 2)) << "second highest bit, " << bits;
      EXPECT_TRUE(rsakeygen::IsProbablePrime(*prime, 8, Random));
    }
    EXPECT_NE(parts.P, parts.Q);
    EXPECT_GT(BitLength(parts.D), static_cast<size_t>(bits / 2));
  }
}

TEST(RSAKeyGenKeys, TwoKeysDiffer) {
  TElRSAKeyMaterial a(TElBuiltInCryptoProvider::DefaultInstance()), b(TElBuiltInCryptoProvider::DefaultInstance());
  a.Generate(1024);
  b.Generate(1024);
  EXPECT_NE(a.PublicModulus(), b.PublicModulus());
  const TSBRSAPrivateKeyParts pa = PartsOf(a), pb = PartsOf(b);
  EXPECT_NE(pa.P, pb.P);
  EXPECT_NE(pa.P, pb.Q);
}

ByteArray SignDigest(TElRSAKeyMaterial& key, const ByteArray& digest) {
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(&key);
  crypto.SetInputIsHash(true);
  crypto.SetHashAlgorithm(0x7104);
  int32_t size = 0;
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
  ByteArray out(static_cast<size_t>(size));
  crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), out.data(), size);
  out.resize(static_cast<size_t>(size));
  return out;
}

std::string SaveSecret(TElRSAKeyMaterial& key, TSBKeyStoreFormat format, bool pem) {
  key.SetStoreFormat(format);
  key.SetPEMEncode(pem);
  std::ostringstream out;
  key.SaveSecret(out);
  return out.str();
}

class RSAKeyGenOracle : public ::testing::TestWithParam<int32_t> {};

// openssl checks the key in both containers and signs with it to the same bytes as we do, and
// each side verifies the other's signature.
TEST_P(RSAKeyGenOracle, OpensslAcceptsAndSignsAlike) {
  TempDir dir;
  TElRSAKeyMaterial key(TElBuiltInCryptoProvider::DefaultInstance());
  key.Generate(GetParam());
  const std::string pkcs8 = SaveSecret(key, TSBKeyStoreFormat::ksfPKCS8, true);
  const std::string pkcs8Path = dir.Write("k8.pem", ByteArray(pkcs8.begin(), pkcs8.end()));
  const std::string pkcs1 = SaveSecret(key, TSBKeyStoreFormat::ksfRaw, false);
  const std::string pkcs1Path = dir.Write("k1.der", ByteArray(pkcs1.begin(), pkcs1.end()));
  EXPECT_EQ(ShellStatus("openssl pkey -in " + pkcs8Path + " -check -noout"), 0);
  EXPECT_EQ(ShellStatus("openssl rsa -inform DER -in " + pkcs1Path + " -check -noout"), 0);
  EXPECT_NE(ShellOutput("openssl pkey -in " + pkcs8Path + " -text -noout")
                .find("(" + std::to_string(GetParam()) + " bit, 2 primes)"),
            std::string::npos);

  const ByteArray message = testing::BytesOf("signed by a generated key");
  const std::string data = dir.Write("data.bin", message);
  TElBuiltInHashFunction hash(0x7104);
  hash.Update(message.data(), static_cast<uint32_t>(message.size()));
  const ByteArray ours = SignDigest(key, hash.Finish());
  const std::string theirs = ShellOutput("openssl dgst -sha256 -sign " + pkcs8Path + " " + data);
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs);

  const std::string pubPath = dir.Path().string() + "/pub.pem";
  ASSERT_EQ(ShellStatus("openssl pkey -in " + pkcs8Path + " -pubout -out " + pubPath), 0);
  const std::string sigPath = dir.Write("sig.bin", ours);
  EXPECT_EQ(ShellStatus("openssl dgst -sha256 -verify " + pubPath + " -signature " + sigPath + " " + data), 0);

  TElRSAKeyMaterial pub(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pubPem = ReadFileBytes(pubPath);
  pub.LoadPublic(pubPem.data(), static_cast<int32_t>(pubPem.size()));
  TElRSAPublicKeyCrypto verifier(0, nullptr, nullptr);
  verifier.SetKeyMaterial(&pub);
  verifier.SetHashAlgorithm(0x7104);
  EXPECT_EQ(verifier.VerifyDetached(message.data(), static_cast<int32_t>(message.size()), theirs.data(),
                                    static_cast<int32_t>(theirs.size())),
            TSBPublicKeyVerificationResult::pkvrSuccess);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RSAKeyGenOracle, ::testing::Values(1024, 2048, 3072));

}  // namespace
}  // namespace selvaro
