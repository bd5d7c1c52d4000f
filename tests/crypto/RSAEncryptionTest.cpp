// RSA encryption and decryption through the front end and the built-in provider, PKCS#1 v1.5
// and OAEP, against openssl in both directions; key unwrapping with DecryptKey.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/SBSymmetricCrypto.h"

namespace selvaro {
namespace {

using namespace testing;

using testing::RsaKeyFixture;

// One padding set-up, as we name it and as openssl's pkeyutl options name it.
struct Scheme {
  const char* name;
  TSBRSAPublicKeyCryptoType type;
  int32_t hash;  // 0x7FFF: the scheme's default
  // Configure widens this one char at a time to UTF-16, so it has to stay ASCII.
  const char* label;
  // Pasted straight after the key argument of the pkeyutl command, so a non-empty value must start
  // with a space. An empty one leaves pkeyutl at its PKCS#1 v1.5 default.
  const char* opensslOptions;
};

// Both halves of a row must describe the same padding, or the cross-checks with openssl fail.
// openssl takes the label in hex: 6c6162656c is "label" in ASCII.
const Scheme kSchemes[] = {
    {"pkcs1", TSBRSAPublicKeyCryptoType::rsapktPKCS1, 0x7FFF, "", ""},
    {"oaep-sha1", TSBRSAPublicKeyCryptoType::rsapktOAEP, 0x7FFF, "", " -pkeyopt rsa_padding_mode:oaep"},
    {"oaep-sha256", TSBRSAPublicKeyCryptoType::rsapktOAEP, 0x7104, "",
     " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
    {"oaep-sha512-label", TSBRSAPublicKeyCryptoType::rsapktOAEP, 0x7106, "label",
     " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha512 -pkeyopt rsa_mgf1_md:sha512"
     " -pkeyopt rsa_oaep_label:6c6162656c"},
};

class RSAEncryption : public ::testing::TestWithParam<Scheme> {
 protected:
  // The public key comes from openssl's own export of the private fixture, so encryption runs on
  // material loaded without the private half. If the export fails, the ASSERT ends SetUp and gtest
  // skips the test body, so no test goes on with an empty public key.
  void SetUp() override {
    const ByteArray pem = ReadFileBytes(RsaKeyFixture());
    secret.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    pubPath = dir.Path().string() + "/pub.pem";
    ASSERT_EQ(ShellStatus("openssl pkey -in " + RsaKeyFixture() + " -pubout -out " + pubPath), 0);
    const ByteArray pubPem = ReadFileBytes(pubPath);
    pub.LoadPublic(pubPem.data(), static_cast<int32_t>(pubPem.size()));
  }

  // The crypto object gets only a pointer to the key, so the key has to outlive it; both callers
  // pass a fixture member.
  void Configure(TElRSAPublicKeyCrypto& crypto, TElRSAKeyMaterial& key) {
    const Scheme& s = GetParam();
    crypto.SetKeyMaterial(&key);
    crypto.SetCryptoType(s.type);
    crypto.SetHashAlgorithm(s.hash);
    const std::string label = s.label;
    crypto.SetStrLabel(UString(label.begin(), label.end()));
  }

  // A new crypto object per call keeps state from leaking between two encryptions. The lambda has
  // the two-call shape of the API, in which a null buffer asks for the size.
  ByteArray Encrypt(const ByteArray& message) {
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    Configure(crypto, pub);
    return QuerySized([&](void* out, int32_t& size) {
      crypto.Encrypt(message.data(), static_cast<int32_t>(message.size()), out, size);
    });
  }

  ByteArray Decrypt(const ByteArray& cipher) {
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    Configure(crypto, secret);
    return QuerySized([&](void* out, int32_t& size) {
      crypto.Decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), out, size);
    });
  }

  TempDir dir;
  TElRSAKeyMaterial secret{TElBuiltInCryptoProvider::DefaultInstance()};
  TElRSAKeyMaterial pub{TElBuiltInCryptoProvider::DefaultInstance()};
  std::string pubPath;
  // Must fit the tightest scheme, OAEP with SHA-512, which leaves 256 - 2 * 64 - 2 = 126 bytes.
  const ByteArray message = testing::BytesOf("a session key \x00\x01\x02 and some more bytes");
};

TEST_P(RSAEncryption, OpensslDecryptsWhatWeEncrypt) {
  const ByteArray cipher = Encrypt(message);
  // An RSA block is as long as the modulus, here 2048 bits, whatever the message length.
  ASSERT_EQ(cipher.size(), 256u);
  const std::string in = dir.Write("c.bin", cipher);
  const std::string plain =
      ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + GetParam().opensslOptions + " -in " + in);
  EXPECT_EQ(plain, std::string(message.begin(), message.end()));
  // The padding is random: the same message never gives the same block twice.
  EXPECT_NE(Encrypt(message), cipher);
}

TEST_P(RSAEncryption, WeDecryptWhatOpensslEncrypts) {
  const std::string in = dir.Write("m.bin", message);
  const std::string cipher =
      ShellOutput("openssl pkeyutl -encrypt -pubin -inkey " + pubPath + GetParam().opensslOptions + " -in " + in);
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(Decrypt(ByteArray(cipher.begin(), cipher.end())), message);

  ByteArray changed(cipher.begin(), cipher.end());
  // One flipped ciphertext bit scrambles the whole decrypted block, so it is the padding check
  // that refuses it. PKCS#1 v1.5 and OAEP must report this with the same text.
  changed[100] ^= 0x01;
  EXPECT_EQ(MessageOf([&] { Decrypt(changed); }), "Decryption failed");
}

TEST_P(RSAEncryption, LongestMessageAndOneByteMore) {
  const Scheme& s = GetParam();
  // The default hash, 0x7FFF, counts as SHA-1 with its 20 bytes. For PKCS#1 v1.5 the value is
  // computed but not used.
  const size_t hLen = s.hash == 0x7104 ? 32 : s.hash == 0x7106 ? 64 : 20;
  // PKCS#1 v1.5 spends at least 11 bytes on padding, which leaves 245. OAEP spends two hashes and
  // two bytes, which leaves 214 for SHA-1, 190 for SHA-256 and 126 for SHA-512.
  const size_t longest = s.type == TSBRSAPublicKeyCryptoType::rsapktPKCS1 ? 256 - 11 : 256 - 2 * hLen - 2;
  ByteArray m(longest, 0xA5);
  EXPECT_EQ(Decrypt(Encrypt(m)), m);
  m.push_back(0x5A);
  // The message is still shorter than the modulus here, so this is the limit of the padding; its
  // text differs from the front end's "Input is too long" for data longer than a block.
  EXPECT_EQ(MessageOf([&] { Encrypt(m); }), "Input too long");
}

INSTANTIATE_TEST_SUITE_P(Schemes, RSAEncryption, ::testing::ValuesIn(kSchemes),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so "oaep-sha1" becomes "oaep_sha1". The results must stay
                             // distinct.
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// Holds the rules that need no run per scheme. The loaded private key carries the public parts
// too, so one material serves both encryption and decryption.
class RSAEncryptionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const ByteArray pem = ReadFileBytes(RsaKeyFixture());
    secret.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  }
  TElRSAKeyMaterial secret{TElBuiltInCryptoProvider::DefaultInstance()};
};

// The OAEP label is part of the padding: another label does not decrypt.
TEST_F(RSAEncryptionRules, OAEPLabelMustMatch) {
  TElRSAPublicKeyCrypto crypto(12, nullptr, nullptr);
  crypto.SetKeyMaterial(&secret);
  crypto.SetStrLabel(u"one");
  const ByteArray m = testing::BytesOf("labelled");
  const ByteArray c =
      QuerySized([&](void* out, int32_t& size) { crypto.Encrypt(m.data(), static_cast<int32_t>(m.size()), out, size); });
  // Decrypting with the right label first shows that the block is good, so the failure below can
  // come only from the changed label.
  EXPECT_EQ(QuerySized([&](void* out, int32_t& size) { crypto.Decrypt(c.data(), static_cast<int32_t>(c.size()), out, size); }),
            m);
  crypto.SetStrLabel(u"two");
  EXPECT_EQ(MessageOf([&] {
              QuerySized([&](void* out, int32_t& size) { crypto.Decrypt(c.data(), static_cast<int32_t>(c.size()), out, size); });
            }),
            "Decryption failed");
}

TEST_F(RSAEncryptionRules, RefusalsOfTheFrontEnd) {
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(&secret);
  const ByteArray tooLong(257, 1);
  int32_t size = 0;
  // 257 bytes is one more than the modulus holds. The length is checked even on a size query, as
  // the null buffer shows.
  EXPECT_EQ(MessageOf([&] { crypto.Encrypt(tooLong.data(), 257, nullptr, size); }), "Input is too long");
  // The size query answers the key size and encrypts nothing.
  const ByteArray m(10, 7);
  crypto.Encrypt(m.data(), 10, nullptr, size);
  EXPECT_EQ(size, 256);

  crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPSS);
  // PSS is a signature padding, so encryption is refused before a size is given.
  EXPECT_EQ(MessageOf([&] { crypto.Encrypt(m.data(), 10, nullptr, size); }), "Unsupported operation");

  // A block that is no residue of the modulus, or of the wrong length, decrypts to nothing.
  crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktPKCS1);
  // 256 bytes of 0xFF exceed a 2048-bit modulus and 255 bytes are one short. The zero block is in
  // range but decrypts to zero, which lacks the 00 02 start of PKCS#1 v1.5 padding.
  for (const ByteArray& block : {ByteArray(256, 0xFF), ByteArray(255, 0x01), ByteArray(256, 0x00)}) {
    ByteArray out(256);
    // The size goes in by reference as the buffer's capacity, so it is set again for each block.
    size = 256;
    EXPECT_EQ(MessageOf([&] { crypto.Decrypt(block.data(), static_cast<int32_t>(block.size()), out.data(), size); }),
              "Decryption failed")
        << block.size() << " bytes of " << int(block[0]);
  }

  TElRSAKeyMaterial publicOnly(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray n = secret.PublicModulus(), e = secret.PublicExponent();
  publicOnly.LoadPublic(n.data(), static_cast<int32_t>(n.size()), e.data(), static_cast<int32_t>(e.size()));
  TElRSAPublicKeyCrypto decrypter(0, nullptr, nullptr);
  decrypter.SetKeyMaterial(&publicOnly);
  const ByteArray c(256, 1);
  size = 0;
  // The missing private key is reported already on the size query, before a buffer exists.
  EXPECT_EQ(MessageOf([&] { decrypter.Decrypt(c.data(), 256, nullptr, size); }), "Secret key not found");
}

// A symmetric key wrapped by openssl comes back as key material of that algorithm.
TEST_F(RSAEncryptionRules, DecryptKeyUnwrapsASymmetricKey) {
  TempDir dir;
  ByteArray aesKey(16);
  SBRndGenerate(aesKey.data(), 16);
  const std::string in = dir.Write("k.bin", aesKey);
  // pkeyutl uses the public part of the private key file. Without padding options it applies
  // PKCS#1 v1.5, which the crypto object below expects.
  const std::string wrapped = ShellOutput("openssl pkeyutl -encrypt -inkey " + RsaKeyFixture() + " -in " + in);
  ASSERT_EQ(wrapped.size(), 256u);

  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.SetKeyMaterial(&secret);
  std::unique_ptr<TElKeyMaterial> key =
      crypto.DecryptKey(wrapped.data(), static_cast<int32_t>(wrapped.size()), SB_OID_AES128_CBC, {});
  // The algorithm OID passed to DecryptKey decides the class of the result; the cast gives null
  // for another kind of material.
  auto* symmetric = dynamic_cast<TElSymmetricKeyMaterial*>(key.get());
  ASSERT_NE(symmetric, nullptr);
  EXPECT_EQ(symmetric->GetKey(), aesKey);
  EXPECT_EQ(symmetric->Bits(), 128);

  // A MAC key is no symmetric cipher key.
  EXPECT_EQ(MessageOf([&] {
              // The wrapped bytes are the same good ones as before, so the refusal comes from the
              // algorithm alone.
              crypto.DecryptKey(wrapped.data(), static_cast<int32_t>(wrapped.size()), SB_OID_HMACSHA256, {});
            }),
            "Unsupported key material");
  // A damaged wrapping gives no key.
  ByteArray damaged(wrapped.begin(), wrapped.end());
  damaged[7] ^= 0x10;
  EXPECT_THROW(crypto.DecryptKey(damaged.data(), 256, SB_OID_AES128_CBC, {}), ERadadeRadizavoError);

  // Unwrapping needs the private key.
  secret.ClearSecret();
  // The crypto object still points at the fixture's key, so clearing that key takes effect without
  // another SetKeyMaterial. This has to stay the last step, since nothing can be unwrapped
  // afterwards.
  EXPECT_EQ(MessageOf([&] { crypto.DecryptKey(wrapped.data(), 256, SB_OID_AES128_CBC, {}); }), "Bad key material");
}

}  // namespace
}  // namespace selvaro
