// The store provider's operations with store keys of every size and kind, each judged by openssl:
// RSA 1024/2048/4096 in a CSP and in the key storage provider, EC P-256/P-384 in the key storage
// provider. Signatures openssl verifies (RSA byte for byte), signatures openssl made verified,
// encryption openssl decrypts, decryption of what openssl encrypted (PKCS#1 v1.5 and OAEP),
// digests equal to openssl's; and the probe's store commands over the same store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

struct TStoreKey {
  std::string Name;  // "rsa2048 csp" as the certificate's CN
  std::string KeyPem, CertPem;
  bool IsRSA() const { return Name.rfind("rsa", 0) == 0; }
};

class StoreOperations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new TempDir();
    Store = (Dir->Path() / "store").string();
    ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-key-store.sh " + Store + " " SELVARO_CERTSTORE),
              0);
    const std::string list = TextOf(ReadFileBytes(Store + "/keys.txt"));
    for (size_t pos = 0, end; (end = list.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string line = list.substr(pos, end - pos);
      const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
      Keys->push_back({line.substr(0, a), line.substr(b + 1, c - b - 1), line.substr(c + 1)});
    }
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
    Keys->clear();
  }

  void SetUp() override {
    setenv("SELVARO_WINCRYPT_HOME", Store.c_str(), 1);
    ASSERT_EQ(Keys->size(), 8u);
    FProvider = Win32CryptoProvider();
    InstallWin32CryptoProvider();
    FSaved.Assign(FProvider->Win32Options());
    FLive = SelvaroWinCryptLiveHandles();
    FStorage = std::make_unique<TElWinCertStorage>();
    FStorage->SystemStores().SetText(u"MY");
    FMessage = FWork.Write("message.txt", "the canonical SignedInfo of a counter-signature");
  }
  void TearDown() override {
    FStorage.reset();
    FProvider->Win32Options().Assign(FSaved);
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive) << "a handle was left open";
    unsetenv("SELVARO_WINCRYPT_HOME");
  }

  TElCustomCryptoKey* KeyOf(const TStoreKey& k) {
    for (int32_t i = 0; i < FStorage->GetCount(); ++i) {
      TElX509Certificate* cert = FStorage->GetCertificates(i);
      if (ToUTF8(cert->GetSubjectName().CommonName) == k.Name) return cert->GetKeyMaterial()->CryptoKey();
    }
    ADD_FAILURE() << "no certificate " << k.Name;
    return nullptr;
  }
  int32_t IndexOf(const TStoreKey& k) {
    for (int32_t i = 0; i < FStorage->GetCount(); ++i)
      if (ToUTF8(FStorage->GetCertificates(i)->GetSubjectName().CommonName) == k.Name) return i;
    return -1;
  }
  std::string PublicKeyFile(const TStoreKey& k) {
    const std::string pub = FWork.File("pub.pem");
    EXPECT_EQ(ShellStatus("openssl x509 -in " + k.CertPem + " -pubkey -noout -out " + pub), 0);
    return pub;
  }
  static std::string HashName(const TStoreKey& k) { return k.Name.rfind("p384", 0) == 0 ? "sha384" : "sha256"; }
  static int32_t HashCode(const std::string& name) {
    return name == "sha384" ? SB_ALGORITHM_DGST_SHA384 : SB_ALGORITHM_DGST_SHA256;
  }
  ByteArray OpensslDigest(const std::string& hash, const std::string& file) {
    const std::string out = FWork.File("digest.bin");
    EXPECT_EQ(ShellStatus("openssl dgst -" + hash + " -binary -out " + out + " " + file), 0);
    return ReadFileBytes(out);
  }
  static void HashParams(TElRelativeDistinguishedName& params, int32_t hash) {
    params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(hash));
    params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  }

  ByteArray Sign(TElCustomCryptoKey* key, int32_t hash, const ByteArray& digest) {
    TElRelativeDistinguishedName params;
    HashParams(params, hash);
    ByteArray out(16384);
    int32_t size = static_cast<int32_t>(out.size());
    FProvider->Sign(key->GetAlgorithm(), key, true, digest.data(), static_cast<int32_t>(digest.size()), out.data(), size,
                    &params);
    out.resize(static_cast<size_t>(size));
    return out;
  }
  int32_t Verify(TElCustomCryptoKey* key, int32_t hash, const ByteArray& digest, const ByteArray& signature) {
    TElRelativeDistinguishedName params;
    HashParams(params, hash);
    auto context = FProvider->VerifyInit(key->GetAlgorithm(), key, signature.data(),
                                         static_cast<int32_t>(signature.size()), &params);
    int32_t outSize = 1;
    uint8_t sink = 0;
    FProvider->VerifyUpdate(context.get(), digest.data(), static_cast<int32_t>(digest.size()), &sink, outSize);
    int32_t none = 0;
    const int32_t first = FProvider->VerifyFinal(context.get(), nullptr, none);
    EXPECT_EQ(FProvider->VerifyFinal(context.get(), nullptr, none), first) << "a second final answers the same";
    FProvider->ReleaseCryptoContext(context);
    return first;
  }
  // One public-key encryption or decryption context, fed in two updates.
  ByteArray Cipher(bool encrypt, TElCustomCryptoKey* key, const ByteArray& input, bool oaep) {
    TElRelativeDistinguishedName params;
    params.Add(SB_CTXPROP_ALGORITHM_SCHEME, oaep ? SB_ALGSCHEME_OAEP : SB_ALGSCHEME_PKCS1);
    auto context = encrypt ? FProvider->EncryptInit(SB_ALGORITHM_PK_RSA, 0, key, &params)
                           : FProvider->DecryptInit(SB_ALGORITHM_PK_RSA, 0, key, &params);
    const size_t half = input.size() / 2;
    for (auto [from, to] : {std::pair{size_t{0}, half}, std::pair{half, input.size()}}) {
      int32_t written = 1;
      uint8_t sink = 0;
      if (encrypt)
        FProvider->EncryptUpdate(context.get(), input.data() + from, static_cast<int32_t>(to - from), &sink, written);
      else
        FProvider->DecryptUpdate(context.get(), input.data() + from, static_cast<int32_t>(to - from), &sink, written);
      EXPECT_EQ(written, 0);
    }
    int32_t size = 0;
    encrypt ? FProvider->EncryptFinal(context.get(), nullptr, size) : FProvider->DecryptFinal(context.get(), nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    encrypt ? FProvider->EncryptFinal(context.get(), out.data(), size)
            : FProvider->DecryptFinal(context.get(), out.data(), size);
    out.resize(static_cast<size_t>(size));
    FProvider->ReleaseCryptoContext(context);
    return out;
  }

  static TempDir* Dir;
  static std::string Store;
  static std::vector<TStoreKey>* Keys;
  TElWin32CryptoProvider* FProvider = nullptr;
  TElWin32CryptoProviderOptions FSaved;
  std::unique_ptr<TElWinCertStorage> FStorage;
  TempDir FWork;
  std::string FMessage;
  DWORD FLive = 0;
};

TempDir* StoreOperations::Dir = nullptr;
std::string StoreOperations::Store;
std::vector<TStoreKey>* StoreOperations::Keys = new std::vector<TStoreKey>();

TEST_F(StoreOperations, SignaturesAreOpensslsAndOpensslsVerify) {
  FProvider->Win32Options().UseForNonPrivateOperations = true;
  for (const TStoreKey& k : *Keys) {
    SCOPED_TRACE(k.Name);
    TElCustomCryptoKey* key = KeyOf(k);
    ASSERT_NE(key, nullptr);
    const std::string hash = HashName(k);
    const ByteArray digest = OpensslDigest(hash, FMessage);
    const ByteArray ours = Sign(key, HashCode(hash), digest);
    const std::string sigFile = FWork.Write("ours.sig", ours);
    EXPECT_EQ(ShellStatus("openssl dgst -" + hash + " -verify " + PublicKeyFile(k) + " -signature " + sigFile + " " +
                          FMessage),
              0);
    const std::string theirsFile = FWork.File("theirs.sig");
    ASSERT_EQ(ShellStatus("openssl dgst -" + hash + " -sign " + k.KeyPem + " -out " + theirsFile + " " + FMessage), 0);
    const ByteArray theirs = ReadFileBytes(theirsFile);
    // PKCS#1 v1.5 is deterministic: the same bytes.
    if (k.IsRSA()) {
      EXPECT_EQ(ToHex(ours), ToHex(theirs));
    }
    EXPECT_EQ(Verify(key, HashCode(hash), digest, theirs), SB_VERIFY_SUCCESS);
    EXPECT_EQ(Verify(key, HashCode(hash), digest, ours), SB_VERIFY_SUCCESS);
    ByteArray tampered = theirs;
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_EQ(Verify(key, HashCode(hash), digest, tampered), SB_VERIFY_INVALID_SIGNATURE);
    ByteArray otherDigest = digest;
    otherDigest[0] ^= 0x80;
    EXPECT_EQ(Verify(key, HashCode(hash), otherDigest, theirs), SB_VERIFY_INVALID_SIGNATURE);
  }
}

TEST_F(StoreOperations, EncryptionAndDecryptionAgreeWithOpenssl) {
  FProvider->Win32Options().UseForNonPrivateOperations = true;
  const std::string plainText = "a session key, 32 bytes long....";
  const std::string plainFile = FWork.Write("plain.bin", plainText);
  for (const TStoreKey& k : *Keys) {
    if (!k.IsRSA()) continue;
    TElCustomCryptoKey* key = KeyOf(k);
    ASSERT_NE(key, nullptr);
    const std::string pub = PublicKeyFile(k);
    for (bool oaep : {false, true}) {
      SCOPED_TRACE(k.Name + (oaep ? " oaep" : " pkcs#1"));
      const std::string padding = oaep ? " -pkeyopt rsa_padding_mode:oaep" : "";
      // Ours, decrypted by openssl with the private key.
      const ByteArray encrypted = Cipher(true, key, BytesOf(plainText), oaep);
      EXPECT_EQ(encrypted.size(), static_cast<size_t>(key->GetBits() / 8));
      const std::string cipherFile = FWork.Write("ours.enc", encrypted);
      EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + k.KeyPem + padding + " -in " + cipherFile), plainText);
      // openssl's, decrypted by the store key.
      const std::string theirs = FWork.File("theirs.enc");
      ASSERT_EQ(ShellStatus("openssl pkeyutl -encrypt -pubin -inkey " + pub + padding + " -in " + plainFile + " -out " +
                            theirs),
                0);
      EXPECT_EQ(TextOf(Cipher(false, key, ReadFileBytes(theirs), oaep)), plainText);
      // A damaged block is no plain text.
      ByteArray damaged = ReadFileBytes(theirs);
      damaged[damaged.size() / 2] ^= 0x40;
      ExpectError<EElWin32CryptoProviderError>([&] { Cipher(false, key, damaged, oaep); }, 88112, "Decryption failed");
    }
  }
}

TEST_F(StoreOperations, DigestsAreOpensslsInEveryCut) {
  FProvider->Win32Options().UseForHashingOperations = true;
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  const std::string file = FWork.Write("data.txt", text);
  const std::vector<std::pair<std::string, int32_t>> hashes = {{"md5", SB_ALGORITHM_DGST_MD5},
                                                               {"sha1", SB_ALGORITHM_DGST_SHA1},
                                                               {"sha256", SB_ALGORITHM_DGST_SHA256},
                                                               {"sha384", SB_ALGORITHM_DGST_SHA384},
                                                               {"sha512", SB_ALGORITHM_DGST_SHA512}};
  for (const auto& [name, code] : hashes) {
    const std::string expected = ToHex(OpensslDigest(name, file));
    for (size_t cut : {size_t{0}, size_t{1}, size_t{64}, size_t{299}}) {
      SCOPED_TRACE(name + " cut " + std::to_string(cut));
      auto context = FProvider->HashInit(code, nullptr);
      FProvider->HashUpdate(context.get(), text.data(), static_cast<int32_t>(cut));
      FProvider->HashUpdate(context.get(), text.data() + cut, static_cast<int32_t>(text.size() - cut));
      EXPECT_EQ(ToHex(FProvider->HashFinal(context.get())), expected);
      FProvider->ReleaseCryptoContext(context);
    }
  }
}

// The probe's store commands over the same store: what it signs openssl verifies, what openssl
// signs it verifies (and refuses once damaged), what openssl encrypts it decrypts.
TEST_F(StoreOperations, ProbeSignsVerifiesAndDecrypts) {
  const std::string probe = std::string(SELVARO_PROBE) + " store ";
  const std::string plainFile = FWork.Write("plain.txt", "plain text for the probe");
  for (const TStoreKey& k : *Keys) {
    if (k.Name != "rsa2048 csp" && k.Name != "rsa4096 ksp" && k.Name != "p256 ksp") continue;
    SCOPED_TRACE(k.Name);
    const std::string n = std::to_string(IndexOf(k));
    const std::string pub = PublicKeyFile(k), sig = FWork.File("probe.sig"), theirs = FWork.File("theirs.sig");
    ASSERT_EQ(ShellStatus(probe + "sign --cert " + n + " " + FMessage + " > " + sig), 0);
    EXPECT_EQ(ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + FMessage), 0);
    ASSERT_EQ(ShellStatus("openssl dgst -sha256 -sign " + k.KeyPem + " -out " + theirs + " " + FMessage), 0);
    EXPECT_EQ(ShellStatus(probe + "verify --cert " + n + " --sig " + theirs + " " + FMessage), 0);
    EXPECT_EQ(ShellStatus(probe + "verify --cert " + n + " --sig " + theirs + " " + plainFile), 1);
    if (!k.IsRSA()) continue;
    for (const std::string padding : {"", " -pkeyopt rsa_padding_mode:oaep"}) {
      const std::string enc = FWork.File("probe.enc");
      ASSERT_EQ(ShellStatus("openssl pkeyutl -encrypt -pubin -inkey " + pub + padding + " -in " + plainFile + " -out " + enc),
                0);
      EXPECT_EQ(ShellOutput(probe + "decrypt --cert " + n + (padding.empty() ? "" : " --oaep") + " " + enc),
                "plain text for the probe");
    }
  }
  EXPECT_EQ(ShellStatus(probe + "sign --cert 99 " + FMessage + " 2>/dev/null"), 2);
}

}  // namespace
}  // namespace selvaro::testing
