// RSA key containers: PSS and OAEP parameter DER, PKCS#8 with parameters, the XML key-value form,
// the two-call savers, and the factory that picks the material kind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAKeyFormats.h"

namespace selvaro {
namespace {

using namespace testing;

std::string KeyPath(const char* name = "rsa1024") { return testing::RsaKeyFixture(name); }

// The expected bytes pin down which defaults are written out and which are left out, so a change
// in the writer that is still valid DER fails here too.
TEST(RSAParams, WritePSSMatchesTheStandardEncoding) {
  // SHA-256, MGF1 with SHA-256, salt 32: the form openssl writes for such keys.
  EXPECT_EQ(testing::ToLowerHex(WritePSSParams(0x7104, 32, 0x201, 1)),
            "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d06096086480165030402010500"
            "a203020120");
  // With SHA-1 the hash and MGF fields equal their DEFAULT and are omitted, but the salt is
  // written although 20 is its default as well: 30 05, then a2 03 02 01 14, where 0x14 is 20.
  EXPECT_EQ(testing::ToLowerHex(WritePSSParams(0x7101, 20, 0x201, 1)), "3005a203020114");
  // The third argument names the mask function. A hash identifier in its place yields an empty
  // array, not an exception.
  EXPECT_TRUE(WritePSSParams(0x7104, 32, 0x7104, 1).empty());
  // With SHA-1 and no label the writer emits a DER NULL, 05 00, not an empty SEQUENCE.
  EXPECT_EQ(testing::ToLowerHex(WriteOAEPParams(0x7101, {})), "0500");
}

TEST(RSAParams, ReadPSSAcceptsWhatIsWrittenAndRefusesOtherShapes) {
  // Left uninitialised on purpose of the call order: they are read only after a reader has
  // returned true.
  int32_t hash, salt, mgf, mgfHash, trailer;
  ASSERT_TRUE(ReadPSSParams(WritePSSParams(0x7106, 64, 0x201, 1), hash, salt, mgf, mgfHash, trailer));
  EXPECT_EQ(hash, 0x7106);
  EXPECT_EQ(salt, 64);
  EXPECT_EQ(mgfHash, 0x7106);
  // A NULL is accepted in place of the SEQUENCE and stands for the defaults, SHA-1 with a salt of
  // 20.
  ASSERT_TRUE(ReadPSSParams(ByteArray{0x05, 0x00}, hash, salt, mgf, mgfHash, trailer));
  EXPECT_EQ(hash, 0x7101);
  EXPECT_EQ(salt, 20);
  struct Case {
    const char* name;
    // In "trailer field 2" the element a3 03 02 01 02 holds 2, while the standard allows only 1.
    // "truncated" announces five content bytes and supplies four. "two roots" is a valid NULL
    // followed by a second one, so trailing data must be refused too.
    const char* hex;
  } bad[] = {
      {"trailer field 2", "3005a303020102"},
      {"four elements", "3014a0053003060100a1053003060100a203020114a303020101"},
      {"salt before hash", "300ca203020114a0053003060100"},
      {"salt not an INTEGER", "3004a2020500"},
      {"two roots", "05000500"},
      {"truncated", "3005a2030201"},
  };
  for (const Case& c : bad) EXPECT_FALSE(ReadPSSParams(FromHex(c.hex), hash, salt, mgf, mgfHash, trailer)) << c.name;
}

TEST(RSAParams, OAEPLabelRoundTrips) {
  int32_t hash, mgfHash;
  ByteArray label;
  // The writer takes a single hash and uses it for MGF1 as well, which is why both values come
  // back as 0x7104.
  ASSERT_TRUE(ReadOAEPParams(WriteOAEPParams(0x7104, testing::BytesOf("label")), hash, mgfHash, label));
  EXPECT_EQ(hash, 0x7104);
  EXPECT_EQ(mgfHash, 0x7104);
  EXPECT_EQ(label, testing::BytesOf("label"));
  // OAEP parameters have only the elements [0] to [2], so the tag a3 is unknown here.
  EXPECT_FALSE(ReadOAEPParams(FromHex("3003a30100"), hash, mgfHash, label));
}

// A PSS key made by openssl loads with its parameters; malformed parameters make the key refused
// instead of silently taking the defaults.
TEST(RSAKeyFormats, PKCS8ParametersAreCheckedOnLoad) {
  TempDir dir;
  const std::string pss = dir.Path().string() + "/pss.der";
  ASSERT_EQ(ShellStatus("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -pkeyopt "
                        "rsa_pss_keygen_md:sha256 -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 "
                        "-outform DER -out " +
                        pss),
            0);
  // Not const, because a byte of it is altered further down.
  ByteArray der = ReadFileBytes(pss);
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  material.LoadSecret(der.data(), static_cast<int32_t>(der.size()));
  EXPECT_EQ(material.KeyFormat(), TSBRSAKeyFormat::rsaPSS);
  EXPECT_EQ(material.GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(material.GetSaltSize(), 32);

  // What we write back, openssl reads as the same PSS key.
  material.SetPEMEncode(true);
  std::ostringstream out;
  material.SaveSecret(out);
  const std::string text = out.str();
  const std::string back = dir.Write("back.pem", ByteArray(text.begin(), text.end()));
  const std::string theirs = ShellOutput("openssl pkey -in " + pss + " -inform DER -text -noout");
  // The two files differ in encoding, PEM against DER, so openssl's text dumps are compared
  // instead of the bytes. The dump includes the PSS restrictions as well as the key numbers.
  EXPECT_EQ(ShellOutput("openssl pkey -in " + back + " -text -noout"), theirs);

  // Salt length INTEGER turned into an OCTET STRING.
  const ByteArray saltInt = FromHex("a203020120");
  auto it = std::search(der.begin(), der.end(), saltInt.begin(), saltInt.end());
  // Must be fatal: the next line writes through the iterator.
  ASSERT_NE(it, der.end());
  *(it + 2) = 0x04;
  TElRSAKeyMaterial broken(TElBuiltInCryptoProvider::DefaultInstance());
  EXPECT_EQ(MessageOf([&] { broken.LoadSecret(der.data(), static_cast<int32_t>(der.size())); }),
            "Invalid secret key");
  // A refused load must not leave a usable private key behind.
  EXPECT_FALSE(broken.SecretKey());
}

// An RSAES-OAEP PrivateKeyInfo: its hash and label become the key's; parameters of the wrong shape
// refuse the key instead of leaving one that looks like the SHA-1 default. The container made
// here goes through openssl's parser first.
TEST(RSAKeyFormats, OAEPParametersInPKCS8) {
  TElRSAKeyMaterial source(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(KeyPath());
  source.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  // The raw format makes SaveSecret return the bare RSA key structure, which is what goes inside
  // the PKCS#8 wrapper built below.
  source.SetStoreFormat(TSBKeyStoreFormat::ksfRaw);
  int32_t size = 0;
  // The first call only fetches the size; the second one fills the buffer.
  source.SaveSecret(nullptr, size);
  ByteArray pkcs1(static_cast<size_t>(size));
  source.SaveSecret(pkcs1.data(), size);

  const ByteArray good = EncodePKCS8PrivateKey(SB_OID_RSAOAEP, WriteOAEPParams(0x7104, testing::BytesOf("label")), pkcs1);
  TempDir dir;
  // openssl prints the name rsaesOaep only if it can walk the container as far as the algorithm
  // identifier.
  EXPECT_NE(ShellOutput("openssl asn1parse -inform DER -in " + dir.Write("oaep.der", good)).find("rsaesOaep"),
            std::string::npos);
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  material.LoadSecret(good.data(), static_cast<int32_t>(good.size()));
  EXPECT_EQ(material.KeyFormat(), TSBRSAKeyFormat::rsaOAEP);
  EXPECT_EQ(material.StoreFormat(), TSBKeyStoreFormat::ksfPKCS8);
  EXPECT_EQ(material.GetHashAlgorithm(), 0x7104);
  // The label is bytes in the DER but a UTF-16 string on the material.
  EXPECT_EQ(material.GetStrLabel(), u"label");

  struct Case {
    const char* name;
    const char* params;
  } bad[] = {
      {"label not in pSpecified", "3007a2053003040101"},
      {"label before hash", "3018a20f300d06092a864886f70d0101090400a0053003060100"},
      {"unknown element [3]", "3004a3020500"},
      {"INTEGER instead of a SEQUENCE", "020101"},
  };
  for (const Case& c : bad) {
    // Wraps the same key bytes as the good container, so only the parameters differ.
    const ByteArray p8 = EncodePKCS8PrivateKey(SB_OID_RSAOAEP, FromHex(c.params), pkcs1);
    TElRSAKeyMaterial broken(TElBuiltInCryptoProvider::DefaultInstance());
    EXPECT_EQ(MessageOf([&] { broken.LoadSecret(p8.data(), static_cast<int32_t>(p8.size())); }), "Invalid secret key")
        << c.name;
    EXPECT_FALSE(broken.SecretKey()) << c.name;
  }
}

TEST(RSAKeyFormats, SaversAnswerSizeQueries) {
  const ByteArray pem = ReadFileBytes(KeyPath());
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  int32_t size = 0;
  material.SavePublic(nullptr, size);
  ASSERT_GT(size, 0);
  // Ten spare bytes, so that the last call can show the size being cut back to what was written.
  ByteArray out(static_cast<size_t>(size) + 10);
  // One byte short is the nearest failing case; it must raise an error, not truncate the key.
  int32_t shortSize = size - 1;
  EXPECT_EQ(MessageOf([&] { material.SavePublic(out.data(), shortSize); }), "Output buffer is too small");
  int32_t bigSize = size + 10;
  material.SavePublic(out.data(), bigSize);
  EXPECT_EQ(bigSize, size);
  // Asking for a passphrase-protected file is refused rather than answered with a key in clear.
  material.SetPassphrase(u"secret");
  size = 0;
  // The refusal comes on the size query itself, so a caller never gets as far as allocating a
  // buffer.
  EXPECT_EQ(MessageOf([&] { material.SaveSecret(nullptr, size); }), "Unsupported operation");
}

// The XML key value: the parts openssl reports, in and out.
TEST(RSAKeyFormats, XMLKeyValue) {
  const ByteArray pem = ReadFileBytes(KeyPath());
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  // The argument chooses whether private parts are included; false gives the public key value
  // only.
  const UString full = material.SaveToXML(true);
  ASSERT_NE(full.find(u"<InverseQ>"), UString::npos);

  TElRSAKeyMaterial loaded(TElBuiltInCryptoProvider::DefaultInstance());
  loaded.LoadFromXML(full);
  EXPECT_TRUE(loaded.SecretKey());
  EXPECT_TRUE(loaded.Equals(&material, false));
  EXPECT_EQ(loaded.SaveToXML(false), material.SaveToXML(false));

  // Only P and Q: d and the CRT parts are computed; the key signs like the original.
  std::string text(full.begin(), full.end());
  // Removes one element together with its tags. The search includes the angle brackets, so "D"
  // does not hit "DP". The element must be present, since erase throws when the start is not
  // found.
  auto cut = [&](const std::string& name) {
    const size_t b = text.find("<" + name + ">");
    const size_t e = text.find("</" + name + ">");
    // The closing tag is the name plus three characters: "</D>" is 1 + 3 = 4.
    text.erase(b, e + name.size() + 3 - b);
  };
  for (const char* name : {"D", "DP", "DQ", "InverseQ"}) cut(name);
  TElRSAKeyMaterial fromPrimes(TElBuiltInCryptoProvider::DefaultInstance());
  fromPrimes.LoadFromXML(UString(text.begin(), text.end()));
  ASSERT_TRUE(fromPrimes.Valid());
  TSBRSAPrivateKeyParts a, b;
  // Reads the private numbers through the raw format. It switches the store format of the material
  // passed in and leaves it that way. The ASSERT only leaves the lambda, not the test.
  auto parts = [](TElRSAKeyMaterial& m, TSBRSAPrivateKeyParts& p) {
    m.SetStoreFormat(TSBKeyStoreFormat::ksfRaw);
    int32_t size = 0;
    m.SaveSecret(nullptr, size);
    ByteArray blob(static_cast<size_t>(size));
    m.SaveSecret(blob.data(), size);
    ASSERT_TRUE(DecodePrivateKey(blob, p));
  };
  parts(material, a);
  parts(fromPrimes, b);
  // P, Q and the public exponent determine these three values, so they can be compared exactly,
  // whereas more than one private exponent fits the same key.
  EXPECT_EQ(a.DP, b.DP);
  EXPECT_EQ(a.DQ, b.DQ);
  EXPECT_EQ(a.QInv, b.QInv);

  // One prime alone is no key.
  cut("Q");
  TElRSAKeyMaterial onePrime(TElBuiltInCryptoProvider::DefaultInstance());
  EXPECT_EQ(MessageOf([&] { onePrime.LoadFromXML(UString(text.begin(), text.end())); }), "Invalid secret key");
  // A prime that does not divide the modulus either.
  TElRSAKeyMaterial wrong(TElBuiltInCryptoProvider::DefaultInstance());
  // The modulus 01 00 01 is 65537, P decodes to zero and Q to 7. Neither divides the modulus, and
  // the zero must be refused without being used as a divisor.
  const std::string bogus = "<RSAKeyValue><Modulus>AQAB</Modulus><Exponent>Aw==</Exponent><P>AAAA</P><Q>Bw==</Q></RSAKeyValue>";
  EXPECT_EQ(MessageOf([&] { wrong.LoadFromXML(UString(bogus.begin(), bogus.end())); }), "Invalid secret key");

  // Public only, comments, and what is not a key value.
  TElRSAKeyMaterial pub(TElBuiltInCryptoProvider::DefaultInstance());
  pub.LoadFromXML(u"<!-- c --><RSAKeyValue><Modulus>wQID</Modulus><Exponent>Aw==</Exponent></RSAKeyValue>");
  EXPECT_TRUE(pub.PublicKey());
  EXPECT_FALSE(pub.SecretKey());
  // Asking for private parts on a public key gives the public form, not an error. The leading
  // comment is not kept.
  EXPECT_EQ(pub.SaveToXML(true), u"<RSAKeyValue><Modulus>wQID</Modulus><Exponent>Aw==</Exponent></RSAKeyValue>");
  // The three inputs lack the exponent, never close the comment, and have the wrong root element.
  for (const char16_t* bad : {u"<RSAKeyValue><Modulus>wQID</Modulus></RSAKeyValue>", u"<!-- open <RSAKeyValue/>",
                              u"<DSAKeyValue><Modulus>wQID</Modulus><Exponent>Aw==</Exponent></DSAKeyValue>"}) {
    EXPECT_EQ(MessageOf([&] { pub.LoadFromXML(bad); }), "Invalid XML string");
  }
  TElRSAKeyMaterial empty(TElBuiltInCryptoProvider::DefaultInstance());
  // A material without a key gives an empty string, not an exception.
  EXPECT_EQ(empty.SaveToXML(true), u"");
}

TEST(PublicKeyCryptoFactory, MakesRSAObjects) {
  TElCustomCryptoProvider* prov = TElBuiltInCryptoProvider::DefaultInstance();
  TElPublicKeyCryptoFactory factory(prov);
  for (int32_t alg : {0, 0x7401}) {
    auto material = factory.CreateKeyInstance(alg);
    ASSERT_NE(dynamic_cast<TElRSAKeyMaterial*>(material.get()), nullptr) << alg;
    EXPECT_EQ(material->CryptoProvider(), prov);
    // The factory was built from a provider alone, so there is no manager to pass on to the
    // material.
    EXPECT_EQ(material->ProviderManager(), nullptr);
  }
  // An unknown algorithm is answered with null, so callers have to test the result before using
  // it.
  EXPECT_EQ(factory.CreateKeyInstance(0x7FFF), nullptr);
  for (int32_t alg : {0, 0x7401, 8}) {
    auto crypto = factory.CreateInstance(alg);
    ASSERT_NE(dynamic_cast<TElRSAPublicKeyCrypto*>(crypto.get()), nullptr) << alg;
  }
  // Algorithm 8 sets the hash of the crypto object too, here SHA-256.
  EXPECT_EQ(factory.CreateInstance(8)->GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(factory.CreateInstance(0x7FFF), nullptr);

  const ByteArray pem = ReadFileBytes(KeyPath());
  // This overload gets no algorithm and works from the data itself. The last argument is an empty
  // passphrase, as the file is not encrypted.
  auto loaded = factory.CreateKeyInstance(pem.data(), static_cast<int32_t>(pem.size()), u"");
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->SecretKey());
  const std::string pub = ShellOutput("openssl pkey -in " + KeyPath() + " -pubout");
  auto pubOnly = factory.CreateKeyInstance(pub.data(), static_cast<int32_t>(pub.size()), u"");
  ASSERT_NE(pubOnly, nullptr);
  EXPECT_TRUE(pubOnly->PublicKey());
  EXPECT_FALSE(pubOnly->SecretKey());
  const ByteArray junk = testing::BytesOf("not a key at all");
  // Data that is no key gives null as well, where LoadSecret on a material reports bad input by
  // throwing.
  EXPECT_EQ(factory.CreateKeyInstance(junk.data(), static_cast<int32_t>(junk.size()), u""), nullptr);
}

}  // namespace
}  // namespace selvaro
