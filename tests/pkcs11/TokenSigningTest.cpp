// Token certificates with their keys bound, and signatures made on SoftHSM2, against openssl.
#include <gtest/gtest.h>

#include "P11TestSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

namespace selvaro {
namespace {

using namespace p11test;

// Fixture for the tests against SoftHSM2: it opens a storage on the module and finds the test
// token's slot, but opens no session, so each test chooses when to open one and log in. FToken is
// declared before FStorage, so it is constructed first and outlives the storage.
class TokenStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path has to be set before Open, which refuses to run without one.
    FStorage.SetDLLName(std::string(kSoftHsm));
    FStorage.Open();
    // The slot is found by token label, since its index is not fixed. FSlot stays -1 when no label
    // matches, and the fatal assertion then keeps the test body from running.
    for (int32_t i = 0; i < FStorage.Module()->GetSlotCount(); ++i)
      if (FStorage.Module()->GetSlot(i)->TokenLabel() == u"Selvaro Test") FSlot = i;
    ASSERT_GE(FSlot, 0);
  }
  void TearDown() override { FStorage.Close(); }

  // Returns null when no listed certificate has exactly this one-byte ID. The pointer belongs to
  // the storage's list, which a login builds again, so tests look the certificate up anew after
  // each change of login state.
  TElX509Certificate* CertWithId(uint8_t id) {
    for (int32_t i = 0; i < FStorage.GetCount(); ++i)
      if (FStorage.GetCertificates(i)->GetPKCS11ObjectID() == ByteArray{id}) return FStorage.GetCertificates(i);
    return nullptr;
  }

  TokenCopy FToken;
  TElPKCS11CertStorage FStorage;
  int32_t FSlot = -1;
};

TEST_F(TokenStorage, ClosedStorageAndMissingPath) {
  TElPKCS11CertStorage closed;
  ExpectError<EElCertStorageError>([&] { closed.OpenSession(0, true); }, -1,
                                   "PKCS#11 storage is not opened (error code is -1)");
  ExpectError<EElCertStorageError>([&] { closed.Open(); }, 0, "No PKCS#11 provider DLL has been specified");
  // Same path again keeps the storage open; another closes it.
  FStorage.SetDLLName(std::string(kSoftHsm));
  EXPECT_TRUE(FStorage.Opened());
  FStorage.SetDLLName(CanonicalModulePath(kSoftHsm));
  EXPECT_FALSE(FStorage.Opened());
  // The storage named closed never loaded a module and FStorage has just let go of its own, so
  // none may remain in the process-wide list.
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

TEST_F(TokenStorage, PrivateKeysBindAfterLogin) {
  TElPKCS11SessionInfo* s = FStorage.OpenSession(FSlot, true);
  ASSERT_EQ(FStorage.GetCount(), 3);
  // Before the login all three certificates are already listed, but none has a private key bound.
  for (uint8_t id : {1, 2, 3}) {
    TElX509Certificate* c = CertWithId(id);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->GetPrivateKeyExists()) << int(id);
    EXPECT_EQ(c->GetBelongsTo(), 2);
  }
  s->Login(utUser, u"1234");
  ASSERT_EQ(FStorage.GetCount(), 3);  // listed again by the login's rescan
  EXPECT_TRUE(CertWithId(1)->GetPrivateKeyExists());
  EXPECT_TRUE(CertWithId(2)->GetPrivateKeyExists());
  // Certificate 3 stays without a key even after login, so a missing key must not drop the
  // certificate or fail the scan.
  EXPECT_FALSE(CertWithId(3)->GetPrivateKeyExists());
  EXPECT_EQ(CertWithId(1)->GetKeyMaterial()->GetBits(), 2048);
  s->Logout();
  // Logout must undo the binding as well.
  EXPECT_FALSE(CertWithId(1)->GetPrivateKeyExists());
}

// The signature made on the token equals openssl's with the same key, byte for byte.
TEST_F(TokenStorage, SignatureEqualsOpenssl) {
  TElPKCS11SessionInfo* s = FStorage.OpenSession(FSlot, true);
  s->Login(utUser, u"1234");
  TempDir dir;
  std::string data = "Selvaro token imza deneme\n";
  // The stream is a temporary, closed at the end of the statement, so the whole text is on disk
  // before openssl reads it.
  std::ofstream(dir.Path() / "data.txt") << data;
  int status = 0;
  // An RSA signature with openssl's default PKCS#1 v1.5 padding is deterministic, which is what
  // makes a byte for byte comparison possible.
  std::string expected = ShellOutput("openssl dgst -sha256 -sign '" + FToken.Work("signer.key").string() + "' '" +
                                        (dir.Path() / "data.txt").string() + "'",
                                    &status);
  ASSERT_EQ(status, 0);
  // The token is handed the finished digest, while openssl above hashed the file itself.
  ByteArray signature = SignDigest(*CertWithId(1), Sha256(data));
  EXPECT_EQ(std::string(signature.begin(), signature.end()), expected);

  // A copy with its key signs the same way, and goes before the storage closes.
  auto copy = std::make_unique<TElX509Certificate>();
  CertWithId(1)->Clone(copy.get(), true);
  EXPECT_TRUE(copy->GetPrivateKeyExists());
  ByteArray again = SignDigest(*copy, Sha256(data));
  EXPECT_EQ(again, signature);
  copy.reset();

  // openssl finds the SHA-256 DigestInfo inside.
  std::ofstream(dir.Path() / "sig.bin", std::ios::binary).write(reinterpret_cast<const char*>(signature.data()),
                                                                 static_cast<std::streamsize>(signature.size()));
  ShellOutput("openssl x509 -in '" + FToken.Work("signer.pem").string() + "' -pubkey -noout > '" +
             (dir.Path() / "pub.pem").string() + "'");
  // verifyrecover applies the public key and strips the padding, leaving the structure that was
  // signed: 19 prefix bytes and the 32-byte digest, 51 in all.
  std::string recovered = ShellOutput("openssl pkeyutl -verifyrecover -pubin -inkey '" +
                                         (dir.Path() / "pub.pem").string() + "' -in '" +
                                         (dir.Path() / "sig.bin").string() + "'",
                                     &status);
  ASSERT_EQ(status, 0);
  ByteArray prefix{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  ByteArray digest = Sha256(data);
  prefix.insert(prefix.end(), digest.begin(), digest.end());
  EXPECT_EQ(std::string(prefix.begin(), prefix.end()), recovered);
}

// Checks the prefix for a 5-byte OID and a 20-byte hash: 15 bytes go in front, giving 35. The last
// prefix byte, 0x14, is the hash length 20, and 0x21 counts the 33 bytes after the first two.
TEST(PKCS11Provider, DigestInfoPrefix) {
  ByteArray sha1Oid{0x2B, 0x0E, 0x03, 0x02, 0x1A};
  ByteArray hash(20, 0xAB);
  ByteArray info = TElPKCS11CryptoProvider::AddAlgorithmPrefix(sha1Oid, hash);
  const ByteArray prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  const ByteArray expected = SBConcatArrays(prefix, hash);
  EXPECT_EQ(info, expected);
}

}  // namespace
}  // namespace selvaro

namespace selvaro {
namespace {

// A token key whose private key object does not show its modulus keeps the public key it already
// holds; it must not become an 8-bit key.
TEST(PKCS11CryptoKey, UnreadableModulusKeepsTheKnownPublicKey) {
  p11test::FakeModule fake;
  fake.Set("object_count", 1);
  fake.Set("object_class", CKO_PRIVATE_KEY);
  TElPKCS11CertStorage storage;
  storage.SetDLLName(p11test::FakeModule::Path());
  storage.Open();
  TElPKCS11SessionInfo* s = storage.OpenSession(0, true);
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(s->CryptoProvider());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->SessionHandle(), s->Handle());
  auto key = provider->CreateKey(0x7401, 0);
  ByteArray modulus(256, 0xC5), exponent{0x01, 0x00, 0x01};
  int32_t size = 0;
  // The first call has no buffer and only yields the size; the second fills a blob of that size.
  EncodePublicKey(modulus.data(), 256, exponent.data(), 3, {}, nullptr, size, true);
  ByteArray blob(static_cast<size_t>(size));
  ASSERT_TRUE(EncodePublicKey(modulus.data(), 256, exponent.data(), 3, {}, blob.data(), size, true));
  key->SetKeyProp(SB_KEYPROP_RSA_RAWKEY, GetBufferFromBool(true));
  key->ImportPublic(blob.data(), size);
  // 256 bytes with the top bit of the first one set (0xC5) make exactly 2048 bits.
  EXPECT_EQ(key->GetBits(), 2048);
  EXPECT_FALSE(key->GetIsSecret());
  // Setting the session and key handles turns the imported public key into a token key, so
  // GetIsSecret changes from false to true while size and modulus must stay.
  key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(s->Handle())));
  // The handle needs more than 32 bits: cut to 32 it would read back as 1, which the check on the
  // clone would catch.
  key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000001ll));
  EXPECT_TRUE(key->GetIsSecret());
  EXPECT_EQ(key->GetBits(), 2048);
  EXPECT_EQ(key->GetKeyProp(SB_KEYPROP_RSA_M), modulus);
  // A clone keeps the binding.
  auto clone = provider->CloneKey(key.get());
  EXPECT_TRUE(clone->GetIsSecret());
  EXPECT_EQ(clone->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE), GetBufferFromInt64(0x200000001ll));
  // Properties the provider does not know are refused with their identifier.
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { provider->GetProviderProp(SB_PROVPROP_WINDOW_HANDLE); }),
            88082);
  // Both keys go before the storage closes, so that nothing still uses the module when
  // finalize_calls is read.
  clone.reset();
  key.reset();
  storage.Close();
  EXPECT_EQ(fake.Get("finalize_calls"), 1);  // every use of the module given back
}

}  // namespace
}  // namespace selvaro
