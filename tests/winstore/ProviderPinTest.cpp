// A store key whose CSP container has a PIN: the key's PIN reaches every context acquired for it;
// without one the provider's PIN prompt is asked; a wrong, refused or missing PIN fails with the
// system's code and a cancelled prompt is not tried again. The PIN is never written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "security/asn1/SBRDN.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "tests/support/TestErrors.h"
#include "tests/winstore/WinStoreTestSupport.h"
#include "tests/wincrypt/WinCryptFaults.h"

namespace selvaro::testing {
namespace {

constexpr char kPin[] = "4711-secret";

struct TPrompt {
  std::string Answer;
  bool Cancel = false;
  int Calls = 0;
  uintptr_t Parent = 0;
};

BOOL Prompt(LPCWSTR, DWORD, uintptr_t parent, char* pin, DWORD size, void* arg) {
  auto* prompt = static_cast<TPrompt*>(arg);
  ++prompt->Calls;
  prompt->Parent = parent;
  if (prompt->Cancel) return 0;
  std::snprintf(pin, size, "%s", prompt->Answer.c_str());
  return 1;
}

class ProviderPin : public StoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    TElX509Certificate* cert = Certificate("csp");
    ASSERT_NE(cert, nullptr);
    ASSERT_TRUE(winstore::ReadStoreKeyRecord(static_cast<PCCERT_CONTEXT>(cert->GetCertHandle()), FRecord));
    HeldProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), FRecord.ContainerName.c_str(), FRecord.ProviderName.c_str(),
                                     FRecord.ProvType, 0));
    ASSERT_TRUE(SelvaroWinCryptSetContainerPin(prov, nullptr, kPin));
    FMessage = FDir.Write("message.txt", "SignedInfo under a PIN");
    const std::string digest = FDir.File("digest.bin");
    ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digest + " " + FMessage), 0);
    FDigest = ReadFileBytes(digest);
  }
  void TearDown() override {
    SelvaroWinCryptSetPinPrompt(nullptr, nullptr);
    Win32CryptoProvider()->Win32Options().TryAlternativeKeySpecOnFailure = true;
    Win32CryptoProvider()->SetProviderProp(SB_PROVPROP_WINDOW_HANDLE, GetBufferFromInteger(0));
    StoreFixture::TearDown();
  }

  // Signs the digest with the CSP certificate's key; the signature, or the error's code and
  // supplementary code.
  ByteArray Sign(TElCustomCryptoKey* key, int32_t& code, int32_t& suppl) {
    TElRelativeDistinguishedName params;
    params.Add(SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256));
    params.Add(SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
    ByteArray out(16384);
    int32_t size = static_cast<int32_t>(out.size());
    code = suppl = 0;
    try {
      Win32CryptoProvider()->Sign(SB_ALGORITHM_PK_RSA, key, true, FDigest.data(), static_cast<int32_t>(FDigest.size()),
                                  out.data(), size, &params);
    } catch (const EElWin32CryptoProviderError& e) {
      code = e.ErrorCode();
      suppl = e.SupplErrorCode();
      return {};
    }
    out.resize(static_cast<size_t>(size));
    return out;
  }
  bool OpensslVerifies(const ByteArray& signature) {
    const std::string pub = FDir.File("csp.pub"), sig = FDir.Write("sig.bin", signature);
    EXPECT_EQ(ShellStatus("openssl x509 -in " + FStore + "/csp.cert.pem -pubkey -noout -out " + pub), 0);
    return ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + FMessage) == 0;
  }
  TElCustomCryptoKey* CspKey() { return Certificate("csp")->GetKeyMaterial()->CryptoKey(); }

  winstore::TStoreKeyRecord FRecord;
  std::string FMessage;
  ByteArray FDigest;
};

TEST_F(ProviderPin, TheKeysPinReachesTheContainer) {
  TElCustomCryptoKey* key = CspKey();
  int32_t code = 0, suppl = 0;
  // No PIN and no prompt: the silent refusal. The retry, on, tries the other key kind only when
  // it holds the certificate's key too; this container has no signature key, so nothing else is
  // tried and the refusal is what is reported.
  EXPECT_TRUE(Sign(key, code, suppl).empty());
  EXPECT_EQ(code, SB_WIN32_ERROR_SIGNING_FAILED);
  EXPECT_EQ(static_cast<DWORD>(suppl), NTE_SILENT_CONTEXT);
  Win32CryptoProvider()->Win32Options().TryAlternativeKeySpecOnFailure = false;
  EXPECT_TRUE(Sign(key, code, suppl).empty());
  EXPECT_EQ(static_cast<DWORD>(suppl), NTE_SILENT_CONTEXT);

  key->SetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, BytesOf("wrong"));
  EXPECT_TRUE(Sign(key, code, suppl).empty());
  EXPECT_EQ(static_cast<DWORD>(suppl), SCARD_W_WRONG_CHV);
  Win32CryptoProvider()->Win32Options().TryAlternativeKeySpecOnFailure = true;

  key->SetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, BytesOf(kPin));
  EXPECT_EQ(key->GetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN), BytesOf(kPin));
  const ByteArray signature = Sign(key, code, suppl);
  ASSERT_FALSE(signature.empty()) << code << " " << suppl;
  EXPECT_TRUE(OpensslVerifies(signature));

  // Nothing in the store folder holds the PIN.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(FStore)) {
    if (!entry.is_regular_file()) continue;
    const ByteArray data = ReadFileBytes(entry.path().string());
    EXPECT_EQ(std::string(data.begin(), data.end()).find(kPin), std::string::npos) << entry.path();
  }
}

TEST_F(ProviderPin, WithoutAPinThePromptIsAsked) {
  TPrompt prompt{kPin};
  SelvaroWinCryptSetPinPrompt(Prompt, &prompt);
  // The provider's window is the parent of the prompt; a window the system refuses is not kept.
  TElWin32CryptoProvider* provider = Win32CryptoProvider();
  provider->SetProviderProp(SB_PROVPROP_WINDOW_HANDLE, GetBufferFromInteger(0x4711));
  {
    ScopedFaults faults("fail.CryptSetProvParam=5");
    ExpectError<EElWin32CryptoProviderError>(
        [&] { provider->SetProviderProp(SB_PROVPROP_WINDOW_HANDLE, GetBufferFromInteger(0x99)); }, 88265,
        "Win32 error: 5");
  }
  EXPECT_EQ(GetIntegerPropFromBuffer(provider->GetProviderProp(SB_PROVPROP_WINDOW_HANDLE)), 0x4711);
  int32_t code = 0, suppl = 0;
  const ByteArray signature = Sign(CspKey(), code, suppl);
  ASSERT_FALSE(signature.empty()) << code << " " << suppl;
  EXPECT_TRUE(OpensslVerifies(signature));
  EXPECT_EQ(prompt.Calls, 1);
  EXPECT_EQ(prompt.Parent, 0x4711u);

  // A cancelled prompt is the user's answer: no second attempt with the other key kind.
  TPrompt cancel{"", true};
  SelvaroWinCryptSetPinPrompt(Prompt, &cancel);
  EXPECT_TRUE(Sign(CspKey(), code, suppl).empty());
  EXPECT_EQ(code, SB_WIN32_ERROR_SIGNING_FAILED);
  EXPECT_EQ(suppl, 1223);
  EXPECT_EQ(cancel.Calls, 1);

  TPrompt wrong{"not it"};
  SelvaroWinCryptSetPinPrompt(Prompt, &wrong);
  Win32CryptoProvider()->Win32Options().TryAlternativeKeySpecOnFailure = false;
  EXPECT_TRUE(Sign(CspKey(), code, suppl).empty());
  EXPECT_EQ(static_cast<DWORD>(suppl), SCARD_W_WRONG_CHV);
  Win32CryptoProvider()->Win32Options().TryAlternativeKeySpecOnFailure = true;
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// The certificate's key as the container's signature key beside another key as its key exchange
// key, the record naming the signature key; under the PIN, the signature key refuses a wrong PIN.
// The retry with the other key kind never signs with a key that is not the certificate's.
TEST_F(ProviderPin, TheRetryWithTheOtherKeyKindUsesOnlyTheCertificatesKey) {
  const std::filesystem::path container =
      std::filesystem::path(FStore) / "keys" / "csp" / ToLowerHex(BytesOf(ToUTF8(FRecord.ContainerName)));
  ASSERT_TRUE(std::filesystem::exists(container / "1.pem"));
  std::filesystem::rename(container / "1.pem", container / "2.pem");
  const std::string foreign = (container / "1.pem").string();
  ASSERT_EQ(ShellStatus("umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + foreign +
                        " 2>/dev/null"),
            0);
  TElX509Certificate* cert = Certificate("csp");
  ASSERT_NE(cert, nullptr);
  const auto context = static_cast<PCCERT_CONTEXT>(cert->GetCertHandle());
  std::u16string name = FRecord.ContainerName, provider = FRecord.ProviderName;
  CRYPT_KEY_PROV_INFO info{name.data(), provider.data(), FRecord.ProvType, FRecord.Flags, 0, nullptr, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  EXPECT_EQ(winstore::StoreKeyStateOf(context), winstore::TStoreKeyState::Available);

  TElCustomCryptoKey* key = CspKey();
  int32_t code = 0, suppl = 0;
  key->SetKeyProp(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, BytesOf(kPin));
  key->SetKeyProp(SB_KEYPROP_WIN32_SIGNATUREPIN, BytesOf("wrong"));
  const ByteArray refused = Sign(key, code, suppl);
  EXPECT_TRUE(refused.empty()) << "signed with the key exchange key, which is not the certificate's; openssl: "
                               << (OpensslVerifies(refused) ? "verifies" : "refuses");
  EXPECT_EQ(code, SB_WIN32_ERROR_SIGNING_FAILED);
  EXPECT_EQ(static_cast<DWORD>(suppl), SCARD_W_WRONG_CHV);

  key->SetKeyProp(SB_KEYPROP_WIN32_SIGNATUREPIN, BytesOf(kPin));
  const ByteArray signature = Sign(key, code, suppl);
  ASSERT_FALSE(signature.empty()) << code << " " << suppl;
  EXPECT_TRUE(OpensslVerifies(signature));
}

}  // namespace
}  // namespace selvaro::testing
