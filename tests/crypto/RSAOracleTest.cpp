// RSA against openssl: signatures byte for byte (PKCS#1 v1.5 is deterministic), verification of
// openssl's signatures, and key files crossing both ways in every container.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"

namespace selvaro {
namespace {

using namespace testing;

const char* const kKeys[] = {"rsa1024", "rsa1024e3", "rsa2048", "rsa3072", "rsa4096"};

using testing::RsaKeyFixture;

std::string Probe() { return SELVARO_PROBE; }

class RSAOracle : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir;
  std::string key = RsaKeyFixture(GetParam());
  std::string data = dir.Write("data.bin", testing::BytesOf("the document to be signed, with some bytes \x01\x02"));
};

TEST_P(RSAOracle, SignatureEqualsOpenssl) {
  for (const char* hash : {"sha256", "sha1", "sha512"}) {
    const std::string ours = ShellOutput(Probe() + " rsa sign --key " + key + " --hash " + hash + " " + data);
    const std::string theirs = ShellOutput("openssl dgst -" + std::string(hash) + " -sign " + key + " " + data);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs) << hash;
  }
}

TEST_P(RSAOracle, VerifyAcceptsOpensslAndRefusesAChangedByte) {
  const std::string sig = dir.Path().string() + "/sig.bin";
  ASSERT_EQ(ShellStatus("openssl dgst -sha256 -sign " + key + " -out " + sig + " " + data), 0);
  const std::string pub = dir.Path().string() + "/pub.pem";
  ASSERT_EQ(ShellStatus("openssl pkey -in " + key + " -pubout -out " + pub), 0);
  const std::string verify = Probe() + " rsa verify --pub " + pub + " --hash sha256 --sig ";
  EXPECT_EQ(ShellStatus(verify + sig + " " + data), 0);

  ByteArray changed = ReadFileBytes(sig);
  changed[changed.size() / 2] ^= 0x01;
  const std::string badSig = dir.Write("bad.bin", changed);
  EXPECT_EQ(ShellStatus(verify + badSig + " " + data), 1);

  ByteArray other = ReadFileBytes(data);
  other[0] ^= 0x80;
  EXPECT_EQ(ShellStatus(verify + sig + " " + dir.Write("other.bin", other)), 1);
  // A signature for another hash of the same data is refused as well.
  const std::string sig1 = dir.Path().string() + "/sig1.bin";
  ASSERT_EQ(ShellStatus("openssl dgst -sha1 -sign " + key + " -out " + sig1 + " " + data), 0);
  EXPECT_EQ(ShellStatus(verify + sig1 + " " + data), 1);
}

TEST_P(RSAOracle, PublicKeyInfoEqualsOpenssl) {
  const std::string ours = ShellOutput(Probe() + " rsa pub " + key);
  const std::string theirs = ShellOutput("openssl pkey -in " + key + " -pubout -outform DER");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
}

// Every container openssl writes loads with the same parts: our PKCS#1 export equals openssl's
// PKCS#1 DER, which holds n, e, d, p, q, dP, dQ and qInv.
TEST_P(RSAOracle, OpensslContainersLoadWithTheSameParts) {
  const std::string pkcs1Der = dir.Path().string() + "/k1.der";
  ASSERT_EQ(ShellStatus("openssl rsa -in " + key + " -traditional -outform DER -out " + pkcs1Der), 0);
  const ByteArray expected = ReadFileBytes(pkcs1Der);
  const std::string pkcs1Pem = dir.Path().string() + "/k1.pem";
  ASSERT_EQ(ShellStatus("openssl rsa -in " + key + " -traditional -out " + pkcs1Pem), 0);
  const std::string pkcs8Der = dir.Path().string() + "/k8.der";
  ASSERT_EQ(ShellStatus("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " + pkcs8Der), 0);

  for (const std::string& file : {key, pkcs1Der, pkcs1Pem, pkcs8Der}) {
    TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
    const ByteArray data = ReadFileBytes(file);
    material.LoadSecret(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_TRUE(material.SecretKey()) << file;
    EXPECT_TRUE(material.Valid()) << file;
    EXPECT_EQ(material.StoreFormat(), file == pkcs1Der || file == pkcs1Pem ? TSBKeyStoreFormat::ksfRaw
                                                                           : TSBKeyStoreFormat::ksfPKCS8)
        << file;
    material.SetStoreFormat(TSBKeyStoreFormat::ksfRaw);
    int32_t size = 0;
    material.SaveSecret(nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    material.SaveSecret(out.data(), size);
    out.resize(static_cast<size_t>(size));
    EXPECT_EQ(out, expected) << file;
  }
}

// What we save, openssl reads: PKCS#1 and PKCS#8, DER and PEM, and the public key.
TEST_P(RSAOracle, SavedKeysLoadInOpenssl) {
  const ByteArray source = ReadFileBytes(key);
  const std::string modulus = ShellOutput("openssl rsa -in " + key + " -noout -modulus");
  ASSERT_FALSE(modulus.empty());
  struct Case {
    TSBKeyStoreFormat store;
    bool pem;
    const char* name;
  };
  for (const Case& c : {Case{TSBKeyStoreFormat::ksfRaw, false, "k1.der"}, Case{TSBKeyStoreFormat::ksfRaw, true, "k1.pem"},
                        Case{TSBKeyStoreFormat::ksfPKCS8, false, "k8.der"},
                        Case{TSBKeyStoreFormat::ksfPKCS8, true, "k8.pem"}}) {
    TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
    material.LoadSecret(source.data(), static_cast<int32_t>(source.size()));
    material.SetStoreFormat(c.store);
    material.SetPEMEncode(c.pem);
    std::ostringstream out;
    material.SaveSecret(out);
    const std::string text = out.str();
    if (c.pem) {
      const bool pkcs8 = c.store == TSBKeyStoreFormat::ksfPKCS8;
      EXPECT_NE(text.find(pkcs8 ? "-----BEGIN PRIVATE KEY-----" : "-----BEGIN RSA PRIVATE KEY-----"),
                std::string::npos);
    }
    const std::string path = dir.Write(c.name, ByteArray(text.begin(), text.end()));
    const std::string form = c.pem ? "PEM" : "DER";
    EXPECT_EQ(ShellOutput("openssl rsa -inform " + form + " -in " + path + " -noout -modulus"), modulus) << c.name;
    EXPECT_EQ(ShellStatus("openssl pkey -inform " + form + " -in " + path + " -check -noout"), 0) << c.name;
  }
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  material.LoadSecret(source.data(), static_cast<int32_t>(source.size()));
  material.SetPEMEncode(true);
  std::ostringstream pub;
  material.SavePublic(pub);
  const std::string pubText = pub.str();
  const std::string path = dir.Write("pub.pem", ByteArray(pubText.begin(), pubText.end()));
  EXPECT_EQ(ShellOutput("openssl rsa -pubin -in " + path + " -noout -modulus"), modulus);
}

INSTANTIATE_TEST_SUITE_P(Keys, RSAOracle, ::testing::ValuesIn(kKeys));

// The verifying key taken from a certificate, PEM and DER.
TEST(RSAOracleCertificate, VerifyWithTheCertificatesKey) {
  TempDir dir;
  const std::string key = RsaKeyFixture("rsa2048");
  const std::string data = dir.Write("data.bin", testing::BytesOf("signed through a certificate"));
  const std::string pem = dir.Path().string() + "/cert.pem";
  const std::string der = dir.Path().string() + "/cert.der";
  ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj /CN=rsa-test -days 2 -out " + pem), 0);
  ASSERT_EQ(ShellStatus("openssl x509 -in " + pem + " -outform DER -out " + der), 0);
  const std::string sig = dir.Path().string() + "/sig.bin";
  ASSERT_EQ(ShellStatus("openssl dgst -sha256 -sign " + key + " -out " + sig + " " + data), 0);
  ByteArray changed = ReadFileBytes(sig);
  changed.back() ^= 0x40;
  const std::string bad = dir.Write("bad.bin", changed);
  for (const std::string& cert : {pem, der}) {
    const std::string verify = Probe() + " rsa verify --cert " + cert + " --hash sha256 --sig ";
    EXPECT_EQ(ShellStatus(verify + sig + " " + data), 0) << cert;
    EXPECT_EQ(ShellStatus(verify + bad + " " + data), 1) << cert;
  }
}

}  // namespace
}  // namespace selvaro
