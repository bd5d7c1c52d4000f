// A module's answers are input: output lengths that overstate what was written, signatures short
// of their length, searches that never end. The scripted module breaks one answer at a time.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"

namespace selvaro {
namespace {

using namespace p11test;

constexpr long long kRSA = 0, kDSA = 1, kEC = 3;
constexpr int kTooLong = 1, kTooShort = 2, kEndless = 3;

// Object 1 a private key and object 2 its public key (CKA_ID 9 both), with public values.
class ScriptedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    FFake.Set("key_values", 1);
    FStorage.SetDLLName(FakeModule::Path());
    FStorage.Open();
    FSession = FStorage.OpenSession(0, false);
    FFake.Set("object_count", 3);
    FFake.Set("class_1", CKO_PRIVATE_KEY);
    FFake.Set("class_2", CKO_PUBLIC_KEY);
    FFake.Set("id_1", 9);
    FFake.Set("id_2", 9);
    Provider()->PKCS11Options().IgnoreReportedSupportedAlgorithms = true;
    Provider()->PKCS11Options().UseForNonPrivateOperations = true;
  }
  void TearDown() override {
    FKey.reset();
    FStorage.Close();
  }
  TElPKCS11CryptoProvider* Provider() { return dynamic_cast<TElPKCS11CryptoProvider*>(FSession->CryptoProvider()); }
  TElCustomCryptoKey* Key(long long type) {
    FFake.Set("key_type", type);
    const int32_t algorithm = type == kEC ? SB_ALGORITHM_PK_EC : type == kDSA ? SB_ALGORITHM_PK_DSA : SB_ALGORITHM_PK_RSA;
    FKey = Provider()->CreateKey(algorithm, 0);
    FKey->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000002ll));
    return FKey.get();
  }
  // The whole public-key operation (Update and Final, each a size query first).
  ByteArray Crypt(bool encrypt, TElCustomCryptoKey* key, const ByteArray& input) {
    TElCustomCryptoProvider* p = Provider();
    auto c = encrypt ? p->EncryptInit(SB_ALGORITHM_PK_RSA, 0, key) : p->DecryptInit(SB_ALGORITHM_PK_RSA, 0, key);
    int32_t size = 0;
    ByteArray sink(1);
    if (encrypt) p->EncryptUpdate(c.get(), input.data(), static_cast<int32_t>(input.size()), sink.data(), size);
    else p->DecryptUpdate(c.get(), input.data(), static_cast<int32_t>(input.size()), sink.data(), size);
    if (encrypt) p->EncryptFinal(c.get(), nullptr, size);
    else p->DecryptFinal(c.get(), nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    if (encrypt) p->EncryptFinal(c.get(), out.data(), size);
    else p->DecryptFinal(c.get(), out.data(), size);
    if (size > static_cast<int32_t>(out.size())) throw std::runtime_error("Final wrote past its size");
    out.resize(static_cast<size_t>(size));
    p->ReleaseCryptoContext(c);
    return out;
  }

  FakeModule FFake;
  TElPKCS11CertStorage FStorage;
  TElPKCS11SessionInfo* FSession = nullptr;
  std::unique_ptr<TElCustomCryptoKey> FKey;
};

// What the scripted module writes: 0x80, 0x81, ... for n bytes.
ByteArray Written(size_t n) {
  ByteArray v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x80 + i % 64);
  return v;
}

// What MessageOf says of a call that raised nothing.
const std::string kOk = "(no error)";

// {C_Sign, C_SignFinal, C_Decrypt, C_Encrypt} x {too long, too short, endless}: a length beyond
// the buffer never passes; an RSA answer short of the modulus gets its leading zeros back; an
// ECDSA or DSA answer that is not twice the order's length fails; a buffer that is never enough
// is the module's error.
TEST_F(ScriptedKey, OperationLengthsAreChecked) {
  const ByteArray digest = Sha256("scripted");
  const ByteArray sha256 = GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256);
  const std::string tooSmall = "PKCS#11 error CKR_BUFFER_TOO_SMALL in function ";
  struct Case {
    const char* function;  // the fake's name of the call
    long long keyType;
    int mode;
    std::string expected;  // kOk or the error message
    ByteArray output;      // when ok
  } cases[] = {
      {"sign", kRSA, 0, kOk, Written(256)},
      {"sign", kRSA, kTooLong, "Signing failed", {}},
      {"sign", kRSA, kTooShort, kOk, Written(255)},
      {"sign", kRSA, kEndless, tooSmall + "C_Sign", {}},
      {"sign", kEC, kTooLong, "Signing failed", {}},
      {"sign", kEC, kTooShort, "Signing failed", {}},
      {"sign", kDSA, kTooLong, "Signing failed", {}},
      {"sign", kDSA, kTooShort, "Signing failed", {}},
      {"signfinal", kRSA, 0, kOk, Written(256)},
      {"signfinal", kRSA, kTooLong, "Signing failed", {}},
      {"signfinal", kRSA, kTooShort, kOk, Written(255)},
      {"signfinal", kRSA, kEndless, tooSmall + "C_SignFinal", {}},
      {"decrypt", kRSA, 0, kOk, Written(26)},
      {"decrypt", kRSA, kTooLong,
       "The PKCS#11 module reported an output longer than its buffer in function C_Decrypt", {}},
      {"decrypt", kRSA, kTooShort, kOk, Written(25)},
      {"decrypt", kRSA, kEndless, tooSmall + "C_Decrypt", {}},
      {"encrypt", kRSA, 0, kOk, Written(256)},
      {"encrypt", kRSA, kTooLong,
       "The PKCS#11 module reported an output longer than its buffer in function C_Encrypt", {}},
      {"encrypt", kRSA, kTooShort, kOk, Written(255)},
      {"encrypt", kRSA, kEndless, tooSmall + "C_Encrypt", {}},
  };
  for (const Case& c : cases) {
    const std::string fn = c.function;
    SCOPED_TRACE(fn + " key type " + std::to_string(c.keyType) + " mode " + std::to_string(c.mode));
    FFake.Set((fn + "_mode").c_str(), c.mode);
    // The token hashes and signs (CKM_SHA256_RSA_PKCS): the signature comes from C_SignFinal.
    Provider()->PKCS11Options().ForceUseForIndirectHashingOperations = fn == "signfinal";
    TElCustomCryptoKey* key = Key(c.keyType);
    ByteArray out;
    std::string outcome = MessageOf([&] {
      if (fn == "sign" || fn == "signfinal") {
        auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(fn == "sign")},
                             {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
        out = SignOnToken(Provider(), key->GetAlgorithm(), key, fn == "sign" ? digest : ByteArray{1, 2, 3}, params.get());
      } else {
        out = Crypt(fn == "encrypt", key, ByteArray(256, 0x42));
      }
    });
    FFake.Set((fn + "_mode").c_str(), 0);
    ASSERT_EQ(outcome, c.expected);
    if (c.expected != kOk) continue;
    if (c.keyType == kRSA && fn != "decrypt") {
      // An RSA signature or cipher text is as long as the modulus, zeros in front.
      ByteArray padded(256 - c.output.size(), 0);
      padded.insert(padded.end(), c.output.begin(), c.output.end());
      EXPECT_EQ(out, padded);
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
  // A well-formed EC answer becomes a DER signature of its two halves.
  ByteArray ec;
  {
    FFake.Set("sign_mode", 0);
    TElCustomCryptoKey* key = Key(kEC);
    auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)}, {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
    ec = SignOnToken(Provider(), key->GetAlgorithm(), key, digest, params.get());
  }
  ASSERT_GE(ec.size(), 8u);
  EXPECT_EQ(ec[0], 0x30);
}

// A 384-byte cipher text for a 2048-bit key, decrypted into a buffer of the key's size (what a
// one-shot caller gives), is refused for what it is rather than for the buffer, before the token
// sees it.
TEST_F(ScriptedKey, CipherTextLongerThanTheKey) {
  TElCustomCryptoKey* key = Key(kRSA);
  const long long calls = FFake.Get("decrypt_calls");
  const ByteArray cipher(384, 0x42);
  ByteArray plain(257);
  int32_t size = static_cast<int32_t>(plain.size());
  EXPECT_EQ(MessageOf([&] {
              Provider()->Decrypt(SB_ALGORITHM_PK_RSA, 0, key, cipher.data(), static_cast<int32_t>(cipher.size()),
                                  plain.data(), size);
            }),
            "The input is longer than the key (384 bytes for a 256-byte key)");
  EXPECT_EQ(FFake.Get("decrypt_calls"), calls);
  // A cipher text of the key's length goes to the token.
  size = static_cast<int32_t>(plain.size());
  Provider()->Decrypt(SB_ALGORITHM_PK_RSA, 0, key, cipher.data(), 256, plain.data(), size);
  EXPECT_EQ(size, 26);
}

// A search that keeps returning new handles, or the same ones again, ends with an error naming
// the module instead of running for ever.
TEST_F(ScriptedKey, EndlessObjectSearchEnds) {
  for (long long mode : {1, 2}) {
    SCOPED_TRACE(mode);
    FFake.Set("find_endless", mode);
    const long long before = FFake.Get("find_calls");
    EXPECT_EQ(MessageOf([&] { FSession->RefreshObjects(); }),
              "The PKCS#11 module " + FakeModule::Path() +
                  " does not end its object search (C_FindObjects) (error code is -1)");
    const long long calls = FFake.Get("find_calls") - before;
    EXPECT_LE(calls, mode == 1 ? 100000 / 16 + 1 : 2);
    EXPECT_EQ(FFake.Get("find_active"), 0);  // the search was ended on the module too
  }
  FFake.Set("find_endless", 0);
  FSession->RefreshObjects();
  EXPECT_EQ(FSession->ObjectCount(), 3);
}

// An attribute announced at a gigabyte is refused before anything is allocated: labels and IDs
// past 64 KiB, values past 1 MiB.
TEST_F(ScriptedKey, HugeAnnouncedAttributesAreRefused) {
  TElPKCS11Module* m = FStorage.Module();
  for (CK_ULONG_VALUE attribute : {CKA_LABEL, CKA_ID, CKA_VALUE}) {
    SCOPED_TRACE(attribute);
    FFake.Set("huge_attr", static_cast<long long>(attribute));
    const long long calls = FFake.Get("getattr_calls");
    char hex[8];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(attribute));
    EXPECT_EQ(MessageOf([&] { TElPKCS11Utils::GetObjectAttribute(m, FSession->Handle(), 0x200000002ull, attribute); }),
              std::string("The PKCS#11 module announced a 1073741823-byte value of attribute 0x") + hex +
                  " (error code is -1)");
    EXPECT_EQ(FFake.Get("getattr_calls"), calls + 1);
  }
  FFake.Set("huge_attr", -1);
  EXPECT_EQ(TElPKCS11Utils::GetObjectAttribute(m, FSession->Handle(), 0x200000002ull, CKA_VALUE).size(), 1200u);
}

}  // namespace
}  // namespace selvaro
