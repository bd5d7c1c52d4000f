// The "MY" storage over a store made by the store script: certificates bound to the store-key
// provider, a copy with its private key signing through the RSA front end what openssl verifies,
// through a CSP key and through a key storage key, and no handle left open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

// Runs storage tests against a certificate store that a shell script builds in a temporary
// directory, found by the crypto layer through an environment variable. SetUp notes how many
// handles are open and TearDown expects the same number, so a test must have released its storages
// and copies by the time its body ends. SignDigest signs a digest that openssl computed, and
// Verifies lets openssl judge the signature against the original message. A last test needs no
// store and asks the provider object directly what it supports and refuses.
class WinCertStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    FStore = (FDir.Path() / "store").string();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // store that was not built.
    ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + FStore + " " SELVARO_CERTSTORE), 0);
    setenv("SELVARO_WINCRYPT_HOME", FStore.c_str(), 1);
    InstallWin32CryptoProvider();
    // The provider's own CSP contexts live as long as the process: made before the count.
    Win32CryptoProvider();
    FLive = SelvaroWinCryptLiveHandles();
    FMessage = FDir.Write("msg.txt", BytesOf("canonical SignedInfo"));
    std::string digest = (FDir.Path() / "digest.bin").string();
    // openssl computes the digest, not the code under test, so a hashing mistake of our own could
    // not cancel itself out in Verifies.
    ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digest + " " + FMessage), 0);
    FDigest = ReadFileBytes(digest);
  }
  void TearDown() override {
    // The test body's locals are destroyed before this runs, so whatever they still held has been
    // given back when the handles are counted.
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive) << "a handle was left open";
    unsetenv("SELVARO_WINCRYPT_HOME");
  }

  // Signs FDigest with the certificate's key in two calls: the first passes no buffer and only
  // learns the size, the second writes the signature. The buffer is then cut to the size the
  // second call reports, since the first answer may be larger than the signature. Failures leave
  // as exceptions, which the missing-key test relies on.
  ByteArray SignDigest(TElX509Certificate& cert) {
    TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
    crypto.SetKeyMaterial(cert.GetKeyMaterial());
    crypto.SetInputIsHash(true);
    crypto.SetHashAlgorithm(GetHashAlgorithmByOID(SB_OID_SHA256));
    // openssl expects the hash algorithm's identifier inside the signature's padding; without the
    // prefix Verifies would fail.
    crypto.SetUseAlgorithmPrefix(true);
    int32_t size = 0;
    crypto.SignDetached(FDigest.data(), static_cast<int32_t>(FDigest.size()), nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    crypto.SignDetached(FDigest.data(), static_cast<int32_t>(FDigest.size()), out.data(), size);
    out.resize(static_cast<size_t>(size));
    return out;
  }

  // Takes the public key from the PEM file the store script left for this kind, not from the
  // certificate object under test. A rejected signature gives false; a public key that cannot be
  // extracted is recorded as a failure of its own.
  bool Verifies(const std::string& kind, const ByteArray& signature) {
    std::string pub = (FDir.Path() / (kind + ".pub")).string();
    EXPECT_EQ(ShellStatus("openssl x509 -in " + FStore + "/" + kind + ".cert.pem -pubkey -noout -out " + pub), 0);
    std::string sig = FDir.Write(kind + ".sig", signature);
    return ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + FMessage) == 0;
  }

  TempDir FDir;
  std::string FStore, FMessage;
  ByteArray FDigest;
  DWORD FLive = 0;
};

// Copies the certificates, lets the storage go out of scope and only then signs, so a copy that
// still leaned on its storage would fail here.
TEST_F(WinCertStorage, ACopiedStoreCertificateSignsAfterTheStorageIsGone) {
  std::vector<std::unique_ptr<TElX509Certificate>> copies;
  {
    TElWinCertStorage storage;
    storage.SystemStores().SetText(u"MY");
    ASSERT_EQ(storage.GetCount(), 2);
    // Two certificates have the indexes 0 and 1; index 2 is the first one past the end and gives
    // null, not an exception.
    EXPECT_EQ(storage.GetCertificates(2), nullptr);
    for (int32_t i = 0; i < storage.GetCount(); ++i) {
      TElX509Certificate* cert = storage.GetCertificates(i);
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(storage.GetCertificates(i), cert) << "built once";
      EXPECT_EQ(cert->GetBelongsTo(), 1);
      EXPECT_EQ(cert->GetStorageName(), u"MY");
      EXPECT_TRUE(cert->GetPrivateKeyExists());
      ASSERT_NE(cert->GetKeyMaterial(), nullptr);
      EXPECT_EQ(cert->GetKeyMaterial()->GetBits(), 2048);
      auto copy = std::make_unique<TElX509Certificate>();
      cert->Clone(copy.get(), true);
      copies.push_back(std::move(copy));
    }
  }
  for (auto& copy : copies) {
    ByteArray cn = StrToUTF8(copy->GetSubjectName().CommonName);
    // The subject name decides which PEM file the signature is checked against; a name other than
    // "Signer KSP" counts as csp.
    std::string kind = std::string(cn.begin(), cn.end()) == "Signer KSP" ? "ksp" : "csp";
    SCOPED_TRACE(kind);
    ByteArray sig = SignDigest(*copy);
    // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(Verifies(kind, sig));
  }
  copies.clear();
}

TEST_F(WinCertStorage, CertificatesWithoutAKeyAndFailedSignatures) {
  TElWinCertStorage storage;
  storage.SystemStores().SetText(u"CA");
  EXPECT_EQ(storage.GetCount(), 0);
  std::string der = (FDir.Path() / "ca.der").string();
  ASSERT_EQ(ShellStatus("openssl x509 -in " + FStore + "/ca.pem -outform DER -out " + der), 0);
  ByteArray caDer = ReadFileBytes(der);
  TElX509Certificate ca;
  ca.LoadFromBuffer(caDer);
  storage.Add(&ca, false);
  ASSERT_EQ(storage.GetCount(), 1);
  TElX509Certificate* listed = storage.GetCertificates(0);
  ASSERT_NE(listed, nullptr);
  EXPECT_FALSE(listed->GetPrivateKeyExists());
  // Turned off only after the first add, so that the second add of the same certificate is the one
  // refused.
  storage.SetAllowDuplicates(false);
  try {
    storage.Add(&ca, false);
    ADD_FAILURE() << "a second copy was added";
  } catch (const EElDuplicateCertError& e) {
    // The error code is held as a signed number: 0x80092005 read as 32 signed bits is -2146885627,
    // the value in the message.
    EXPECT_EQ(static_cast<DWORD>(e.ErrorCode()), CRYPT_E_EXISTS);
    EXPECT_EQ(std::string(e.what()), "Certificate already exists (error code is -2146885627)");
  }
  storage.Remove(0);
  EXPECT_EQ(storage.GetCount(), 0);

  // No store named: adding raises instead of writing to the trusted roots.
  TElWinCertStorage none;
  EXPECT_THROW(none.Add(&ca, false), EElCertStorageError);
  // The name is refused when it is set, before a store is opened under it.
  EXPECT_THROW(none.SystemStores().SetText(u"../escape"), EElCertStorageError);

  // A key whose container is gone: the key is no secret key any more, so nothing is signed.
  TElWinCertStorage my;
  my.SystemStores().SetText(u"MY");
  for (int32_t i = 0; i < my.GetCount(); ++i) {
    TElX509Certificate* cert = my.GetCertificates(i);
    PCCERT_CONTEXT context = static_cast<PCCERT_CONTEXT>(cert->GetCertHandle());
    ASSERT_NE(context, nullptr);
    static char16_t gone[] = u"{gone}";
    CRYPT_KEY_PROV_INFO info{gone, nullptr, PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
    // Replaces the key record on the context of a certificate object that is already built.
    // SignDigest must notice the new record, and afterwards the object must stop reporting a
    // private key.
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    try {
      SignDigest(*cert);
      ADD_FAILURE() << "signed without a key";
    } catch (const ERadadeRadizavoError& e) {
      EXPECT_EQ(std::string(e.what()), "Secret key not found");
    }
    EXPECT_FALSE(cert->GetPrivateKeyExists());
  }
}

TEST(Win32CryptoProvider, RefusesWhatIsNotItsOwn) {
  TElWin32CryptoProvider* prov = Win32CryptoProvider();
  EXPECT_EQ(prov, Win32CryptoProvider());
  EXPECT_TRUE(prov->IsOperationSupported(SB_OPTYPE_SIGN_DETACHED, 0x7401, 0, nullptr, nullptr));
  EXPECT_FALSE(prov->IsOperationSupported(SB_OPTYPE_VERIFY_DETACHED, 0x7401, 0, nullptr, nullptr));
  EXPECT_FALSE(prov->IsOperationSupported(SB_OPTYPE_HASH, GetHashAlgorithmByOID(SB_OID_SHA256), 0, nullptr, nullptr));
  try {
    prov->CloneKey(nullptr);
    ADD_FAILURE();
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_EQ(e.ErrorCode(), 88070);
    EXPECT_EQ(std::string(e.what()), "Invalid key material");
  }
  auto key = prov->CreateKey(0x7401, 0);
  EXPECT_FALSE(key->GetIsSecret()) << "no certificate context";
  try {
    // The same key is accepted below with true as the last argument, so that argument decides
    // whether a key that is not secret is refused here.
    prov->SignInit(0x7401, key.get(), false);
    ADD_FAILURE();
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_EQ(e.ErrorCode(), 88066);
  }
  auto context = prov->SignInit(0x7401, key.get(), true);
  EXPECT_EQ(GetBoolFromBuffer(context->GetContextProp(SB_CTXPROP_USE_ALGORITHM_PREFIX), false), true);
  // The getter always answers True, whatever was set (the signing side reads the field itself).
  context->SetContextProp(SB_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(false));
  EXPECT_EQ(GetBoolFromBuffer(context->GetContextProp(SB_CTXPROP_USE_ALGORITHM_PREFIX), false), true);
  int32_t size = 0;
  // The answer is 16384 although no private key stands behind this key, so it is a buffer size to
  // allocate and not a signature's length.
  prov->SignFinal(context.get(), nullptr, size);
  EXPECT_EQ(size, 16384);
  int32_t small = 100;
  ByteArray out(100);
  EXPECT_THROW(prov->SignFinal(context.get(), out.data(), small), EElWin32CryptoProviderError);
  // The release also resets the caller's pointer. The context goes before the key it was made
  // with.
  prov->ReleaseCryptoContext(context);
  EXPECT_EQ(context, nullptr);
  prov->ReleaseKey(key);
}

}  // namespace
}  // namespace selvaro::testing
