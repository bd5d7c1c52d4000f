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

// {C_Sign, C_SignFinal, C_Decrypt, C_Encrypt} x {too long, too short, endless, zeros}: a length
// beyond the buffer never passes; a signature of the right length is handed out only when it
// verifies (the scripted RSA answers are none, whether full or one byte short and left-padded; an
// all-zero ECDSA answer is r = s = 0); an ECDSA or DSA answer that is not twice the order's length
// fails; a buffer that is never enough is the module's error. An RSA cipher text short of the
// modulus gets its leading zeros back.
TEST_F(ScriptedKey, OperationLengthsAreChecked) {
  const ByteArray digest = Sha256("scripted");
  const ByteArray sha256 = GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256);
  const std::string tooSmall = "PKCS#11 error CKR_BUFFER_TOO_SMALL in function ";
  const std::string noSignature =
      "The token's signature for token key object 8589934594 does not verify under the key's public key";
  constexpr int kZeros = 4;
  struct Case {
    const char* function;  // the fake's name of the call
    long long keyType;
    int mode;
    std::string expected;  // kOk or the error message
    ByteArray output;      // when ok
  } cases[] = {
      {"sign", kRSA, 0, noSignature, {}},
      {"sign", kRSA, kTooLong, "Signing failed", {}},
      {"sign", kRSA, kTooShort, noSignature, {}},
      {"sign", kRSA, kEndless, tooSmall + "C_Sign", {}},
      {"sign", kRSA, kZeros, noSignature, {}},
      {"sign", kEC, kTooLong, "Signing failed", {}},
      {"sign", kEC, kTooShort, "Signing failed", {}},
      {"sign", kEC, kZeros, noSignature, {}},
      {"sign", kDSA, kTooLong, "Signing failed", {}},
      {"sign", kDSA, kTooShort, "Signing failed", {}},
      {"sign", kDSA, kZeros, noSignature, {}},
      {"signfinal", kRSA, 0, noSignature, {}},
      {"signfinal", kRSA, kTooLong, "Signing failed", {}},
      {"signfinal", kRSA, kTooShort, noSignature, {}},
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
    if (c.keyType == kRSA && fn == "encrypt") {
      // An RSA cipher text is as long as the modulus, zeros in front.
      ByteArray padded(256 - c.output.size(), 0);
      padded.insert(padded.end(), c.output.begin(), c.output.end());
      EXPECT_EQ(out, padded);
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
  // A well-formed EC answer that the token verifies on a public key object made from the key's
  // values becomes a DER signature of its two halves; the object is deleted again.
  ByteArray ec;
  {
    FFake.Set("sign_mode", 0);
    TElCustomCryptoKey* key = Key(kEC);
    auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)}, {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
    const long long made = FFake.Get("create_calls");
    ec = SignOnToken(Provider(), key->GetAlgorithm(), key, digest, params.get());
    EXPECT_EQ(FFake.Get("create_calls"), made + 1);
    EXPECT_EQ(FFake.Get("destroy_calls"), FFake.Get("create_calls"));
    EXPECT_EQ(FFake.Get("verify_mechanism"), static_cast<long long>(CKM_ECDSA));
    // A token that can make no such object leaves the signature unchecked: an error says so.
    FFake.Set("create_rv", 0x54);
    EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), key->GetAlgorithm(), key, digest, params.get()); }),
              "The token's signature for token key object 8589934594 cannot be checked: no public key object with "
              "its values could be made (PKCS#11 error CKR_FUNCTION_NOT_SUPPORTED in function C_CreateObject)");
    FFake.Set("create_rv", 0);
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

// A plain text longer than the padding leaves of the key (2048 bits: 245 bytes for PKCS#1 v1.5,
// 214 for OAEP with SHA-1) holds bytes the module never wrote: refused, whatever buffer it had.
TEST_F(ScriptedKey, PlainTextFitsThePadding) {
  TElCustomCryptoKey* key = Key(kRSA);
  struct Case {
    bool oaep;
    long long length;
    std::string expected;  // kOk or the message
  } cases[] = {
      {false, 245, kOk},
      {false, 246,
       "The PKCS#11 module reported a 246-byte plain text in function C_Decrypt, where a 256-byte RSA key's PKCS#1 "
       "v1.5 padding leaves at most 245"},
      {false, 256,
       "The PKCS#11 module reported a 256-byte plain text in function C_Decrypt, where a 256-byte RSA key's PKCS#1 "
       "v1.5 padding leaves at most 245"},
      {true, 214, kOk},
      {true, 215,
       "The PKCS#11 module reported a 215-byte plain text in function C_Decrypt, where a 256-byte RSA key's OAEP "
       "padding leaves at most 214"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.oaep ? " OAEP" : " PKCS#1"));
    FFake.Set("plain_len", c.length);
    auto params = Props({{&SB_CTXPROP_ALGORITHM_SCHEME, c.oaep ? SB_ALGSCHEME_OAEP : SB_ALGSCHEME_PKCS1},
                         {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA1)}});
    const ByteArray cipher(256, 0x42);
    ByteArray plain(257);
    int32_t size = static_cast<int32_t>(plain.size());
    EXPECT_EQ(MessageOf([&] {
                Provider()->Decrypt(SB_ALGORITHM_PK_RSA, 0, key, cipher.data(), static_cast<int32_t>(cipher.size()),
                                    plain.data(), size, params.get());
              }),
              c.expected);
    if (c.expected == kOk) {
      EXPECT_EQ(size, c.length);
    }
  }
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

// Counts and lengths a module announces size what is allocated: a slot or mechanism count no
// token reaches, a search batch past its room, an attribute fill past its buffer are each refused
// with an error naming the module and the function, before anything of that size is allocated.
TEST(PKCS11ModuleAnswers, AnnouncedCountsAreBounded) {
  const std::string module = "The PKCS#11 module " + FakeModule::Path();
  struct Case {
    const char* key;
    long long value;
    const char* action;  // "load", "load-mechanisms", "find", "attribute"
    std::string expected;
  } cases[] = {
      {"slot_count_claim", 1ll << 28, "load",
       module + " announced 268435456 slots in C_GetSlotList, more than any token has (error code is -1)"},
      {"slot_count_claim", -1, "load",
       module + " announced 18446744073709551615 slots in C_GetSlotList, more than any token has (error code is -1)"},
      {"mech_count_claim", 1ll << 28, "load-mechanisms",
       module + " announced 268435456 mechanisms in C_GetMechanismList, more than any token has (error code is -1)"},
      {"mech_count_claim", -1, "load-mechanisms",
       module + " announced 18446744073709551615 mechanisms in C_GetMechanismList, more than any token has (error code "
                "is -1)"},
      {"find_overcount", 17, "find", module + " reported 17 objects for room for 16 in C_FindObjects (error code is -1)"},
      {"find_overcount", -1, "find",
       module + " reported 18446744073709551615 objects for room for 16 in C_FindObjects (error code is -1)"},
      {"overfill_attr", CKA_LABEL, "attribute",
       "The PKCS#11 module reported a 105-byte value of attribute 0x3 for a 5-byte buffer in function "
       "C_GetAttributeValue (error code is -1)"},
      // A count no real token reaches is still taken below the cap.
      {"slot_count_claim", 0, "load", kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    FakeModule fake;
    TElPKCS11ModuleList list;
    TPKCS11LoadOptions options;
    options.AutoRefreshSlotInfo = std::string(c.action) == "load-mechanisms";
    if (c.action == std::string("load") || c.action == std::string("load-mechanisms")) {
      fake.Set(c.key, c.value);
      TElPKCS11Module* m = nullptr;
      EXPECT_EQ(MessageOf([&] { m = list.LoadModule(FakeModule::Path(), options); }), c.expected);
      EXPECT_EQ(list.ModuleCount(), m ? 1 : 0);
      if (m) list.UnloadModule(m);
      continue;
    }
    TElPKCS11Module* m = list.LoadModule(FakeModule::Path(), options);
    TElPKCS11SessionInfo* s = m->OpenSession(0, true);
    fake.Set("object_count", 3);
    fake.Set(c.key, c.value);
    if (c.action == std::string("find")) {
      EXPECT_EQ(MessageOf([&] { s->RefreshObjects(); }), c.expected);
      EXPECT_EQ(fake.Get("find_active"), 0);  // the search was ended on the module too
    } else {
      EXPECT_EQ(MessageOf([&] { TElPKCS11Utils::GetObjectAttribute(m, s->Handle(), 0x200000002ull, CKA_LABEL); }),
                c.expected);
    }
    fake.Set(c.key, 0);
    m->CloseSession(s);
    list.UnloadModule(m);
  }
}

}  // namespace
}  // namespace selvaro
