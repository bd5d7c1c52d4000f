// Detached RSA verification against signatures openssl made (PKCS#1 v1.5 and PSS, every SHA-2
// hash, 2048 to 4096 bits) and against tampered copies of them: every signature length from 0 to
// k+1 bytes, a flipped bit at the start, middle and end, changed data, and the signature handed
// in as the data with no signature. Each goes through the front end's buffer form (digest and
// whole data), its stream form and the provider's one-shot; only the genuine pair may succeed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"

namespace selvaro {
namespace {

using namespace testing;

struct HashCase {
  const char* name;
  int32_t code;
};
const HashCase kHashes[] = {{"sha224", 0x7107}, {"sha256", 0x7104}, {"sha384", 0x7105}, {"sha512", 0x7106}};

ByteArray Digest(int32_t hash, const ByteArray& data) {
  TElBuiltInHashFunction h(hash);
  h.Update(data.data(), static_cast<uint32_t>(data.size()));
  return h.Finish();
}

constexpr int32_t kSuccess = SB_VERIFY_SUCCESS;

// One key, one scheme, one hash: the three ways in, each giving the provider's verdict code.
class Verifier {
 public:
  Verifier(TElRSAKeyMaterial& key, bool pss, int32_t hash, int32_t salt) : FKey(key), FPss(pss), FHash(hash), FSalt(salt) {}

  // The front end's buffer form; with inputIsHash the data is digested here first.
  int32_t FrontEnd(const ByteArray& data, const ByteArray& sig, bool inputIsHash, bool nullSig = false) {
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    SetUp(crypto, inputIsHash);
    const ByteArray input = inputIsHash ? Digest(FHash, data) : data;
    return static_cast<int32_t>(crypto.VerifyDetached(input.data(), static_cast<int32_t>(input.size()),
                                                      nullSig ? nullptr : sig.data(), static_cast<int32_t>(sig.size())));
  }

  int32_t Stream(const ByteArray& data, const ByteArray& sig) {
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    SetUp(crypto, false);
    std::istringstream in(std::string(data.begin(), data.end()));
    std::istringstream sigIn(std::string(sig.begin(), sig.end()));
    return static_cast<int32_t>(crypto.VerifyDetached(in, sigIn, 0, 0));
  }

  // The provider's one-shot with the properties the front end would hand it.
  int32_t OneShot(const ByteArray& data, const ByteArray& sig, bool nullSig = false) {
    TElRelativeDistinguishedName params;
    params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true), 0);
    params.Add(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(true), 0);
    params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(FHash), 0);
    params.Add(SB_CTXPROP_ALGORITHM_SCHEME, FPss ? SB_ALGSCHEME_PSS : SB_ALGSCHEME_PKCS1, 0);
    if (FPss) params.Add(SB_CTXPROP_SALT_SIZE, GetBufferFromInteger(FSalt), 0);
    const ByteArray digest = Digest(FHash, data);
    return TElBuiltInCryptoProvider::DefaultInstance()->VerifyDetached(
        0x7401, FKey.CryptoKey(), digest.data(), static_cast<int32_t>(digest.size()),
        nullSig ? nullptr : sig.data(), static_cast<int32_t>(sig.size()), &params);
  }

 private:
  void SetUp(TElRSAPublicKeyCrypto& crypto, bool inputIsHash) {
    crypto.SetKeyMaterial(&FKey);
    crypto.SetInputIsHash(inputIsHash);
    crypto.SetHashAlgorithm(FHash);
    crypto.SetUseAlgorithmPrefix(true);
    crypto.SetCryptoType(FPss ? TSBRSAPublicKeyCryptoType::rsapktPSS : TSBRSAPublicKeyCryptoType::rsapktPKCS1);
    if (FPss) crypto.SetSaltSize(FSalt);
  }

  TElRSAKeyMaterial& FKey;
  bool FPss;
  int32_t FHash;
  int32_t FSalt;
};

struct KeyCase {
  const char* fixture;
  bool pss;
};

class RSAVerifyTamper : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    const std::string keyPath = RsaKeyFixture(GetParam().fixture);
    pub = dir.Path().string() + "/pub.pem";
    ASSERT_EQ(ShellStatus("openssl pkey -in " + keyPath + " -pubout -out " + pub), 0);
    const ByteArray pem = ReadFileBytes(pub);
    key.LoadPublic(pem.data(), static_cast<int32_t>(pem.size()));
  }

  ByteArray OpensslSign(const HashCase& h, const ByteArray& data) {
    const std::string in = dir.Write("data.bin", data);
    const std::string sig = dir.Path().string() + "/sig.bin";
    std::string command = "openssl dgst -" + std::string(h.name) + " -sign " + RsaKeyFixture(GetParam().fixture);
    if (GetParam().pss) command += " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest";
    EXPECT_EQ(ShellStatus(command + " -out " + sig + " " + in), 0);
    return ReadFileBytes(sig);
  }

  TempDir dir;
  std::string pub;
  TElRSAKeyMaterial key{TElBuiltInCryptoProvider::DefaultInstance()};
  ByteArray data = BytesOf("the service document's digest input \x01\x02\x03");
};

TEST_P(RSAVerifyTamper, OnlyTheGenuineSignatureVerifies) {
  for (const HashCase& h : kHashes) {
    SCOPED_TRACE(std::string(GetParam().fixture) + (GetParam().pss ? " pss " : " pkcs1 ") + h.name);
    const ByteArray sig = OpensslSign(h, data);
    const size_t k = static_cast<size_t>((key.GetBits() + 7) / 8);
    ASSERT_EQ(sig.size(), k);
    Verifier v(key, GetParam().pss, h.code, static_cast<int32_t>(Digest(h.code, data).size()));

    EXPECT_EQ(v.FrontEnd(data, sig, true), kSuccess);
    EXPECT_EQ(v.FrontEnd(data, sig, false), kSuccess);
    EXPECT_EQ(v.Stream(data, sig), kSuccess);
    EXPECT_EQ(v.OneShot(data, sig), kSuccess);

    // Every other length, cut from the signature or grown past it with zeros.
    for (size_t len = 0; len <= k + 1; ++len) {
      if (len == k) continue;
      ByteArray cut(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(std::min(len, k)));
      cut.resize(len, 0);
      SCOPED_TRACE("length " + std::to_string(len));
      ASSERT_NE(v.FrontEnd(data, cut, true), kSuccess);
      ASSERT_NE(v.FrontEnd(data, cut, false), kSuccess);
      ASSERT_NE(v.Stream(data, cut), kSuccess);
      ASSERT_NE(v.OneShot(data, cut), kSuccess);
    }
    for (size_t at : {size_t{0}, k / 2, k - 1}) {
      ByteArray flipped = sig;
      flipped[at] ^= 0x04;
      SCOPED_TRACE("flipped byte " + std::to_string(at));
      EXPECT_EQ(v.FrontEnd(data, flipped, true), SB_VERIFY_INVALID_SIGNATURE);
      EXPECT_EQ(v.FrontEnd(data, flipped, false), SB_VERIFY_INVALID_SIGNATURE);
      EXPECT_EQ(v.Stream(data, flipped), SB_VERIFY_INVALID_SIGNATURE);
      EXPECT_EQ(v.OneShot(data, flipped), SB_VERIFY_INVALID_SIGNATURE);
    }
    ByteArray otherData = data;
    otherData.back() ^= 0x01;
    EXPECT_EQ(v.FrontEnd(otherData, sig, true), SB_VERIFY_INVALID_SIGNATURE);
    EXPECT_EQ(v.Stream(otherData, sig), SB_VERIFY_INVALID_SIGNATURE);
    EXPECT_EQ(v.OneShot(otherData, sig), SB_VERIFY_INVALID_SIGNATURE);
  }
}

// The forgery: a valid signature handed in as the data, with an empty signature (null or not).
// A context opened without a signature would recover the DigestInfo from the data and succeed.
TEST_P(RSAVerifyTamper, SignatureAsDataWithoutSignatureIsInvalid) {
  for (const HashCase& h : kHashes) {
    SCOPED_TRACE(std::string(GetParam().fixture) + (GetParam().pss ? " pss " : " pkcs1 ") + h.name);
    const ByteArray sig = OpensslSign(h, data);
    Verifier v(key, GetParam().pss, h.code, static_cast<int32_t>(Digest(h.code, data).size()));
    const ByteArray empty;
    const ByteArray notEmpty{0x00};
    for (bool nullSig : {true, false}) {
      SCOPED_TRACE(nullSig ? "null signature" : "non-null signature of size 0");
      // The digest as the input, and the signature itself as the input.
      EXPECT_EQ(v.FrontEnd(data, empty, true, nullSig), SB_VERIFY_INVALID_SIGNATURE);
      TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
      crypto.SetKeyMaterial(&key);
      crypto.SetHashAlgorithm(h.code);
      crypto.SetCryptoType(GetParam().pss ? TSBRSAPublicKeyCryptoType::rsapktPSS
                                          : TSBRSAPublicKeyCryptoType::rsapktPKCS1);
      for (bool inputIsHash : {true, false}) {
        crypto.SetInputIsHash(inputIsHash);
        const void* sigPtr = nullSig ? nullptr : notEmpty.data();
        EXPECT_EQ(crypto.VerifyDetached(sig.data(), static_cast<int32_t>(sig.size()), sigPtr, 0),
                  TSBPublicKeyVerificationResult::pkvrInvalidSignature);
      }
      const void* sigPtr = nullSig ? nullptr : notEmpty.data();
      TElRelativeDistinguishedName params;
      params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(h.code), 0);
      params.Add(SB_CTXPROP_ALGORITHM_SCHEME, GetParam().pss ? SB_ALGSCHEME_PSS : SB_ALGSCHEME_PKCS1, 0);
      EXPECT_EQ(TElBuiltInCryptoProvider::DefaultInstance()->VerifyDetached(
                    0x7401, key.CryptoKey(), sig.data(), static_cast<int32_t>(sig.size()), sigPtr, 0, &params),
                SB_VERIFY_INVALID_SIGNATURE);
    }
    std::istringstream in(std::string(sig.begin(), sig.end()));
    std::istringstream none;
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    crypto.SetKeyMaterial(&key);
    crypto.SetHashAlgorithm(h.code);
    EXPECT_EQ(crypto.VerifyDetached(in, none, 0, 0), TSBPublicKeyVerificationResult::pkvrInvalidSignature);
    // The signature as data and as signature at once is no proof of anything either.
    EXPECT_EQ(v.FrontEnd(sig, sig, false), SB_VERIFY_INVALID_SIGNATURE);
  }
}

// PKCS#1 v1.5 signing of a given digest under a named hash: a digest of another length would be
// wrapped in a DigestInfo that lies about its hash, so it is refused (PSS refuses it too).
TEST(RSASignDigest, DigestOfAnotherLengthIsRefused) {
  TElRSAKeyMaterial key{TElBuiltInCryptoProvider::DefaultInstance()};
  const ByteArray pem = ReadFileBytes(RsaKeyFixture("rsa2048"));
  key.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  for (const HashCase& h : kHashes) {
    const ByteArray digest = Digest(h.code, BytesOf("x"));
    for (TSBRSAPublicKeyCryptoType type :
         {TSBRSAPublicKeyCryptoType::rsapktPKCS1, TSBRSAPublicKeyCryptoType::rsapktPSS}) {
      TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
      crypto.SetKeyMaterial(&key);
      crypto.SetInputIsHash(true);
      crypto.SetHashAlgorithm(h.code);
      crypto.SetUseAlgorithmPrefix(true);
      crypto.SetCryptoType(type);
      for (size_t len : {size_t{0}, size_t{20}, digest.size() - 1, digest.size() + 1}) {
        SCOPED_TRACE(std::string(h.name) + " length " + std::to_string(len));
        ByteArray wrong(len, 0x5A);
        ByteArray out(256);
        int32_t size = static_cast<int32_t>(out.size());
        EXPECT_EQ(MessageOf([&] { crypto.SignDetached(wrong.data(), static_cast<int32_t>(len), out.data(), size); }),
                  "Invalid hash size");
      }
      ByteArray out(256);
      int32_t size = static_cast<int32_t>(out.size());
      crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), out.data(), size);
      EXPECT_EQ(size, 256);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, RSAVerifyTamper,
                         ::testing::Values(KeyCase{"rsa2048", false}, KeyCase{"rsa2048", true},
                                           KeyCase{"rsa3072", false}, KeyCase{"rsa3072", true},
                                           KeyCase{"rsa4096", false}, KeyCase{"rsa4096", true}),
                         [](const auto& info) {
                           return std::string(info.param.fixture) + (info.param.pss ? "_pss" : "_pkcs1");
                         });

}  // namespace
}  // namespace selvaro
