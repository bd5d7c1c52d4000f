// RSASSA-PSS in the built-in provider, against openssl in both directions: our signatures for
// several hashes and salt lengths, openssl's with other salts and another MGF1 hash, the
// parameters we refuse, and certificates signed with PSS checked through the front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/pki/SBX509.h"

namespace selvaro {
namespace {

using namespace testing;

using testing::RsaKeyFixture;
std::string Probe() { return SELVARO_PROBE; }

int32_t HashCode(const std::string& name) {
  if (name == "sha1") return 0x7101;
  if (name == "sha256") return 0x7104;
  if (name == "sha384") return 0x7105;
  return 0x7106;
}

ByteArray Digest(int32_t hash, const ByteArray& data) {
  TElBuiltInHashFunction h(hash);
  h.Update(data.data(), static_cast<uint32_t>(data.size()));
  return h.Finish();
}

// A 1025-bit key: its encoded message is one byte shorter than the modulus, the case where PSS
// differs from a plain k-byte block.
const std::string& OddKey() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.Path().string() + "/rsa1025.pem";
    ShellOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1025 -out " + p + " 2>/dev/null");
    return p;
  }();
  return path;
}

struct SignCase {
  const char* key;   // fixture name, or "odd" for the 1025-bit key
  const char* hash;
  const char* salt;  // as both tools write it: a number or "max"
};

class PSSOracle : public ::testing::Test {
 protected:
  static std::string KeyPath(const char* key) { return std::string(key) == "odd" ? OddKey() : RsaKeyFixture(key); }
  std::string PublicOf(const std::string& key) {
    const std::string pub = dir.Path().string() + "/pub.pem";
    EXPECT_EQ(ShellStatus("openssl pkey -in " + key + " -pubout -out " + pub), 0);
    return pub;
  }

  TempDir dir;
  ByteArray message = testing::BytesOf("a document signed with RSASSA-PSS \x01\x02\x03");
  std::string data = dir.Write("data.bin", message);
};

// Our PSS signatures verify with openssl at exactly the salt length we signed with, and not at
// another; a changed byte is refused.
TEST_F(PSSOracle, OurSignaturesVerifyWithOpenssl) {
  const SignCase cases[] = {
      {"rsa2048", "sha256", "20"}, {"rsa2048", "sha256", "32"}, {"rsa2048", "sha1", "0"},
      {"rsa3072", "sha384", "max"}, {"rsa4096", "sha512", "64"}, {"rsa1024e3", "sha512", "max"},
      {"odd", "sha256", "32"},     {"odd", "sha1", "max"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.hash + " salt " + c.salt);
    const std::string key = KeyPath(c.key);
    const std::string pub = PublicOf(key);
    const std::string sig = dir.Write("sig.bin", testing::BytesOf(ShellOutput(
        Probe() + " rsa sign --key " + key + " --hash " + c.hash + " --pss --salt " + c.salt + " " + data)));
    const std::string verify = "openssl dgst -" + std::string(c.hash) +
                               " -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:" + c.hash + " -verify " + pub +
                               " -signature ";
    EXPECT_EQ(ShellStatus(verify + sig + " -sigopt rsa_pss_saltlen:" + c.salt + " " + data), 0);
    const std::string otherSalt = std::string(c.salt) == "0" ? "1" : "0";
    EXPECT_NE(ShellStatus(verify + sig + " -sigopt rsa_pss_saltlen:" + otherSalt + " " + data), 0);
    ByteArray changed = ReadFileBytes(sig);
    ASSERT_FALSE(changed.empty());
    changed[changed.size() / 3] ^= 0x10;
    EXPECT_NE(ShellStatus(verify + dir.Write("bad.bin", changed) + " -sigopt rsa_pss_saltlen:" + c.salt + " " + data), 0);
  }
}

// The salt comes from the random generator: two signatures differ unless the salt is empty, and
// then PSS is deterministic. Without --salt the default length is 20.
TEST_F(PSSOracle, SaltIsFreshAndDefaultsToTwenty) {
  const std::string key = RsaKeyFixture("rsa2048");
  const std::string sign = Probe() + " rsa sign --key " + key + " --hash sha256 --pss ";
  EXPECT_NE(ShellOutput(sign + data), ShellOutput(sign + data));
  EXPECT_EQ(ShellOutput(sign + "--salt 0 " + data), ShellOutput(sign + "--salt 0 " + data));
  const std::string sig = dir.Write("sig.bin", testing::BytesOf(ShellOutput(sign + data)));
  EXPECT_EQ(ShellStatus("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -verify " +
                   PublicOf(key) + " -signature " + sig + " " + data),
            0);
}

// openssl's PSS signatures verify with ours at their salt length; the wrong salt length, a
// changed byte and a PKCS#1 v1.5 signature are refused.
TEST_F(PSSOracle, OpensslSignaturesVerifyWithOurs) {
  const SignCase cases[] = {
      {"rsa2048", "sha256", "32"}, {"rsa2048", "sha1", "20"}, {"rsa3072", "sha512", "0"},
      {"rsa4096", "sha384", "max"}, {"odd", "sha256", "max"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.hash + " salt " + c.salt);
    const std::string key = KeyPath(c.key);
    const std::string pub = PublicOf(key);
    const std::string sig = dir.Path().string() + "/theirs.bin";
    ASSERT_EQ(ShellStatus("openssl dgst -" + std::string(c.hash) + " -sign " + key +
                     " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + c.salt + " -out " + sig + " " + data),
              0);
    const std::string verify = Probe() + " rsa verify --pub " + pub + " --hash " + c.hash + " --pss --salt ";
    EXPECT_EQ(ShellStatus(verify + c.salt + " --sig " + sig + " " + data), 0);
    EXPECT_EQ(ShellStatus(verify + (std::string(c.salt) == "0" ? "1" : "0") + " --sig " + sig + " " + data), 1);
    ByteArray changed = ReadFileBytes(sig);
    changed[changed.size() - 1] ^= 0x01;
    EXPECT_EQ(ShellStatus(verify + c.salt + " --sig " + dir.Write("bad.bin", changed) + " " + data), 1);
  }
  const std::string pkcs1 = dir.Path().string() + "/pkcs1.bin";
  ASSERT_EQ(ShellStatus("openssl dgst -sha256 -sign " + RsaKeyFixture("rsa2048") + " -out " + pkcs1 + " " + data), 0);
  EXPECT_EQ(ShellStatus(Probe() + " rsa verify --pub " + PublicOf(RsaKeyFixture("rsa2048")) + " --hash sha256 --pss --sig " +
                   pkcs1 + " " + data),
            1);
}

// The front end with the built-in provider, where the probe offers no switch: MGF1 with a hash
// other than the signature's, the key's parameters as defaults, and what is refused.
class PSSFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const ByteArray pem = ReadFileBytes(RsaKeyFixture("rsa2048"));
    key.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    crypto.SetKeyMaterial(&key);
    crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPSS);
    crypto.SetHashAlgorithm(0x7104);
  }

  ByteArray Sign(const ByteArray& input) {
    int32_t size = 0;
    crypto.SignDetached(input.data(), static_cast<int32_t>(input.size()), nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    crypto.SignDetached(input.data(), static_cast<int32_t>(input.size()), out.data(), size);
    out.resize(static_cast<size_t>(size));
    return out;
  }
  TSBPublicKeyVerificationResult Verify(const ByteArray& input, const ByteArray& sig) {
    return crypto.VerifyDetached(input.data(), static_cast<int32_t>(input.size()), sig.data(),
                                 static_cast<int32_t>(sig.size()));
  }
  std::string PubPath() {
    const std::string pub = dir.Path().string() + "/pub.pem";
    EXPECT_EQ(ShellStatus("openssl pkey -in " + RsaKeyFixture("rsa2048") + " -pubout -out " + pub), 0);
    return pub;
  }

  TempDir dir;
  TElRSAKeyMaterial key{TElBuiltInCryptoProvider::DefaultInstance()};
  TElRSAPublicKeyCrypto crypto{11, nullptr, nullptr};
  ByteArray message = testing::BytesOf("mask generation with another hash");
};

TEST_F(PSSFrontEnd, MaskHashMayDifferFromTheSignatureHash) {
  const std::string data = dir.Write("data.bin", message);
  const std::string pub = PubPath();
  struct Case {
    const char* hash;
    const char* mgfHash;
    int32_t mgfCode;  // MGF1 with that hash
  };
  const Case cases[] = {{"sha256", "sha1", 0x202}, {"sha512", "sha256", 0x204}, {"sha1", "sha384", 0x205}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " with MGF1-" + c.mgfHash);
    crypto.SetHashAlgorithm(HashCode(c.hash));
    crypto.SetSaltSize(32);
    crypto.SetMGFAlgorithm(c.mgfCode);
    const std::string opensslOpts = " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:" +
                                    std::string(c.mgfHash) + " ";
    // Theirs with ours.
    const std::string theirs = dir.Path().string() + "/theirs.bin";
    ASSERT_EQ(ShellStatus("openssl dgst -" + std::string(c.hash) + " -sign " + RsaKeyFixture("rsa2048") + opensslOpts + "-out " +
                     theirs + " " + data),
              0);
    EXPECT_EQ(Verify(message, ReadFileBytes(theirs)), TSBPublicKeyVerificationResult::pkvrSuccess);
    // The same signature read with the mask over the signature hash is not valid.
    crypto.SetMGFAlgorithm(0x201);
    EXPECT_EQ(Verify(message, ReadFileBytes(theirs)), TSBPublicKeyVerificationResult::pkvrInvalidSignature);
    // Ours with theirs.
    crypto.SetMGFAlgorithm(c.mgfCode);
    const std::string ours = dir.Write("ours.bin", Sign(message));
    EXPECT_EQ(ShellStatus("openssl dgst -" + std::string(c.hash) + opensslOpts + "-verify " + pub + " -signature " + ours +
                     " " + data),
              0);
  }
}

// A given digest is signed as it stands (it must have the hash's length); the key's salt length
// is the default when the operation names none.
TEST_F(PSSFrontEnd, InputIsHashAndTheKeysSaltLength) {
  crypto.SetInputIsHash(true);
  const ByteArray digest = Digest(0x7104, message);
  key.SetSaltSize(0);
  const ByteArray first = Sign(digest);
  EXPECT_EQ(first, Sign(digest));  // salt 0 from the key: deterministic
  const std::string sig = dir.Write("sig.bin", first);
  EXPECT_EQ(ShellStatus("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:0 -verify " + PubPath() +
                   " -signature " + sig + " " + dir.Write("data.bin", message)),
            0);
  EXPECT_EQ(Verify(digest, first), TSBPublicKeyVerificationResult::pkvrSuccess);

  const ByteArray shortDigest(digest.begin(), digest.end() - 1);
  int32_t size = 256;
  ByteArray out(256);
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(shortDigest.data(), 31, out.data(), size); }), "Invalid hash size");
  EXPECT_EQ(Verify(shortDigest, first), TSBPublicKeyVerificationResult::pkvrFailure);
}

// Unsound parameters are refused before anything is signed, and give no verdict on verifying:
// trailer fields other than 1, salts that leave no room, masks other than MGF1.
TEST_F(PSSFrontEnd, UnsoundParametersAreRefused) {
  const ByteArray good = Sign(message);
  ASSERT_EQ(Verify(message, good), TSBPublicKeyVerificationResult::pkvrSuccess);
  // A 2048-bit key with SHA-256 holds a salt of at most 256 - 32 - 2 = 222 bytes.
  crypto.SetSaltSize(222);
  const ByteArray longest = Sign(message);
  EXPECT_EQ(Verify(message, longest), TSBPublicKeyVerificationResult::pkvrSuccess);

  struct Case {
    const char* name;
    std::function<void(TElRSAPublicKeyCrypto&)> set;
    const char* message;
  };
  const Case cases[] = {
      {"salt 223", [](TElRSAPublicKeyCrypto& c) { c.SetSaltSize(223); }, "Unsupported property value (salt-size)"},
      {"negative salt", [](TElRSAPublicKeyCrypto& c) { c.SetSaltSize(-1); }, "Unsupported property value (salt-size)"},
      {"trailer 2", [](TElRSAPublicKeyCrypto& c) { c.SetTrailerField(2); },
       "Unsupported property value (trailer-field)"},
      {"not MGF1", [](TElRSAPublicKeyCrypto& c) { c.SetMGFAlgorithm(0x7104); }, "Unsupported mask generation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TElRSAPublicKeyCrypto fresh(11, nullptr, nullptr);
    fresh.SetKeyMaterial(&key);
    fresh.SetHashAlgorithm(0x7104);
    c.set(fresh);
    int32_t size = 256;
    ByteArray out(256);
    EXPECT_EQ(MessageOf([&] { fresh.SignDetached(message.data(), static_cast<int32_t>(message.size()), out.data(), size); }),
              c.message);
    EXPECT_EQ(fresh.VerifyDetached(message.data(), static_cast<int32_t>(message.size()), good.data(),
                                   static_cast<int32_t>(good.size())),
              TSBPublicKeyVerificationResult::pkvrFailure);
  }
}

// A degenerate public key is refused before any arithmetic, with no verdict on the signature.
TEST_F(PSSFrontEnd, DegenerateKeyGivesNoVerdict) {
  const ByteArray good = Sign(message);
  ByteArray modulus = key.CryptoKey()->GetKeyProp(SB_KEYPROP_RSA_M, {});
  modulus.back() &= 0xFE;  // even
  TElRSAKeyMaterial bad(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray spki = [&] {
    int32_t size = 0;
    const ByteArray e = key.CryptoKey()->GetKeyProp(SB_KEYPROP_RSA_E, {});
    EncodePublicKey(modulus.data(), static_cast<int32_t>(modulus.size()), e.data(), static_cast<int32_t>(e.size()),
                    ByteArray(SB_OID_RSAENCRYPTION), nullptr, size, false);
    ByteArray out(static_cast<size_t>(size));
    EncodePublicKey(modulus.data(), static_cast<int32_t>(modulus.size()), e.data(), static_cast<int32_t>(e.size()),
                    ByteArray(SB_OID_RSAENCRYPTION), out.data(), size, false);
    return out;
  }();
  bad.LoadPublic(spki.data(), static_cast<int32_t>(spki.size()));
  crypto.SetKeyMaterial(&bad);
  EXPECT_EQ(Verify(message, good), TSBPublicKeyVerificationResult::pkvrFailure);
}

// The scheme property takes the three scheme names only; unset, it reads as PKCS#1 v1.5.
TEST(PSSProvider, SchemePropertyAcceptsOnlyKnownSchemes) {
  TElRSAKeyMaterial key(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(RsaKeyFixture("rsa1024"));
  key.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  TElCustomCryptoProvider* prov = TElBuiltInCryptoProvider::DefaultInstance();
  TElRelativeDistinguishedName params;
  params.Add(SB_CTXPROP_ALGORITHM_SCHEME, testing::BytesOf("pss2"), 0);
  std::string message;
  EXPECT_EQ(testing::ErrorCodeOf([&] { prov->SignInit(0x7401, key.CryptoKey(), true, &params, {}, nullptr); }, &message),
            88082);
  EXPECT_EQ(message, "Unsupported property value (pss2)");
  std::unique_ptr<TElCustomCryptoContext> context = prov->SignInit(0x7401, key.CryptoKey(), true, nullptr, {}, nullptr);
  EXPECT_EQ(context->GetContextProp(SB_CTXPROP_ALGORITHM_SCHEME, {}), SB_ALGSCHEME_PKCS1);
  context->SetContextProp(SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS);
  EXPECT_EQ(context->GetContextProp(SB_CTXPROP_ALGORITHM_SCHEME, {}), SB_ALGSCHEME_PSS);
  prov->ReleaseCryptoContext(context);
}

// Certificates signed with PSS by openssl, checked through the certificate's own signature test:
// the mask hash, salt and hash come from the signature algorithm's parameters.
TEST(PSSCertificates, OpensslCertificatesVerifyWithTheirParameters) {
  TempDir dir;
  const char* const options[] = {
      "-sha256 -sigopt rsa_pss_saltlen:32",
      "-sha256 -sigopt rsa_pss_saltlen:20 -sigopt rsa_mgf1_md:sha1",
      "-sha384 -sigopt rsa_pss_saltlen:max -sigopt rsa_mgf1_md:sha512",
      "-sha1 -sigopt rsa_pss_saltlen:0",
  };
  for (const char* opts : options) {
    SCOPED_TRACE(opts);
    const std::string cert = dir.Path().string() + "/pss.der";
    ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture("rsa2048") +
                     " -subj /CN=pss -days 2 -outform DER -sigopt rsa_padding_mode:pss " + opts + " -out " + cert),
              0);
    TElX509Certificate certificate;
    certificate.LoadFromBuffer(ReadFileBytes(cert));
    EXPECT_EQ(certificate.VerifySignature(certificate), svValid);
    // The last byte of the DER is the signature's last byte.
    ByteArray changed = ReadFileBytes(cert);
    changed.back() ^= 0x01;
    TElX509Certificate tampered;
    tampered.LoadFromBuffer(changed);
    EXPECT_EQ(tampered.VerifySignature(certificate), svInvalid);
  }
}

// A salt one byte longer than a 2048-bit key holds with SHA-256 (222) can never verify: the
// certificate is invalid, not merely uncheckable. Both copies of the algorithm name it.
TEST(PSSCertificates, SaltLongerThanTheKeyHoldsIsInvalid) {
  TempDir dir;
  const std::string cert = dir.Path().string() + "/pss.der";
  ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture("rsa2048") +
                   " -subj /CN=pss -days 2 -outform DER -sigopt rsa_padding_mode:pss -sha256"
                   " -sigopt rsa_pss_saltlen:max -out " + cert),
            0);
  ByteArray der = ReadFileBytes(cert);
  TElX509Certificate original;
  original.LoadFromBuffer(der);
  ASSERT_EQ(original.VerifySignature(original), svValid);
  const ByteArray salt222 = {0xA2, 0x04, 0x02, 0x02, 0x00, 0xDE};
  int patched = 0;
  for (auto it = std::search(der.begin(), der.end(), salt222.begin(), salt222.end()); it != der.end();
       it = std::search(it + 1, der.end(), salt222.begin(), salt222.end())) {
    it[5] = 0xDF;
    ++patched;
  }
  ASSERT_EQ(patched, 2);
  TElX509Certificate tooLong;
  tooLong.LoadFromBuffer(der);
  EXPECT_EQ(tooLong.VerifySignature(original), svInvalid);
}

}  // namespace
}  // namespace selvaro
