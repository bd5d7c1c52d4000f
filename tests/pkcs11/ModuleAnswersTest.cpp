// A module's answers are input: output lengths that overstate what was written, signatures short
// of their length, searches that never end. The scripted module breaks one answer at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using namespace p11test;

constexpr long long kRSA = 0, kDSA = 1, kEC = 3;
constexpr int kTooLong = 1, kTooShort = 2, kEndless = 3, kClaims = 5;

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
  // A token that opens one session only, and an RSA key on it that hashed signatures use too; the
  // caller releases it.
  std::unique_ptr<TElCustomCryptoKey> OneSessionRsaKey() {
    Provider()->PKCS11Options().ForceUseForIndirectHashingOperations = true;
    FFake.Set("max_sessions", 1);
    FFake.Set("key_type", kRSA);
    std::unique_ptr<TElCustomCryptoKey> rsa = Provider()->CreateKey(SB_ALGORITHM_PK_RSA, 0);
    rsa->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000002ll));
    return rsa;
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

// {C_Sign, C_SignFinal, C_Decrypt, C_Encrypt} x {too long, too short, endless, zeros, a claimed
// length}: a length beyond the buffer never passes; a signature of the right length is handed out
// only when it verifies (the scripted RSA answers are none, whether full, half or one byte short
// and left-padded; an all-zero ECDSA answer is r = s = 0); a signature answer no signature of the
// key has (empty, past the buffer or "negative", a byte past an RSA modulus, an ECDSA or DSA answer
// that is not twice the order's length, no length at all) is refused naming the module, the call
// and the key, and so is a signature buffer the module calls too small though it holds any
// signature of the key; for a cipher a buffer that is never enough is the module's error. An RSA
// cipher text short of the modulus gets its leading zeros back.
TEST_F(ScriptedKey, OperationLengthsAreChecked) {
  const ByteArray digest = Sha256("scripted");
  const ByteArray sha256 = GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256);
  const std::string tooSmall = "PKCS#11 error CKR_BUFFER_TOO_SMALL in function ";
  const std::string noSignature =
      "The token's signature for token key object 8589934594 does not verify under the key's public key";
  // The refusal of a signature answer of the length given, from the call given.
  const auto wrongLength = [](const char* function, const std::string& length, const std::string& where) {
    return "The PKCS#11 module " + FakeModule::Path() + " answered a " + length + "-byte signature in function " +
           function + " for token key object 8589934594, where " + where;
  };
  // A length the module did not give (CK_UNAVAILABLE_INFORMATION), and a buffer of room for any
  // signature of the key that it calls too small.
  const auto noLength = [](const char* function, const std::string& where) {
    return "The PKCS#11 module " + FakeModule::Path() +
           " gave no length (CK_UNAVAILABLE_INFORMATION) for the signature in function " + function +
           " for token key object 8589934594, where " + where;
  };
  const auto refusedRoom = [](const char* function, const std::string& where) {
    return "The PKCS#11 module " + FakeModule::Path() + " answered CKR_BUFFER_TOO_SMALL in function " + function +
           " for token key object 8589934594, given room for 257 bytes, where " + where;
  };
  const std::string rsaLengths = "a 2048-bit RSA key's signature has 1 to 256 bytes";
  const std::string ecLengths = "an ECDSA signature with this key has 64 bytes (r and s of 32 each)";
  const std::string dsaLengths = "a DSA signature with this key has 40 bytes (r and s of 20 each)";
  constexpr int kZeros = 4;
  struct Case {
    const char* function;  // the fake's name of the call
    long long keyType;
    int mode;
    std::string expected;  // kOk or the error message
    ByteArray output;      // when ok
    long long length = -1;  // bytes the call writes (its natural length when negative)
    long long claim = 0;    // with kClaims, the length the call reports
  } cases[] = {
      {"sign", kRSA, 0, noSignature, {}},
      {"sign", kRSA, kTooLong, wrongLength("C_Sign", "5256", rsaLengths), {}},
      {"sign", kRSA, kTooShort, noSignature, {}},
      {"sign", kRSA, kEndless, refusedRoom("C_Sign", rsaLengths), {}},
      {"sign", kRSA, kZeros, noSignature, {}},
      {"sign", kRSA, kClaims, wrongLength("C_Sign", "0", rsaLengths), {}, -1, 0},
      {"sign", kRSA, kClaims, noLength("C_Sign", rsaLengths), {}, -1, -1},
      {"sign", kRSA, kClaims, wrongLength("C_Sign", "257", rsaLengths), {}, -1, 257},
      {"sign", kRSA, 0, noSignature, {}, 128},
      {"sign", kEC, kTooLong, wrongLength("C_Sign", "5064", ecLengths), {}},
      {"sign", kEC, kTooShort, wrongLength("C_Sign", "63", ecLengths), {}},
      {"sign", kEC, kZeros, noSignature, {}},
      {"sign", kEC, kClaims, wrongLength("C_Sign", "0", ecLengths), {}, -1, 0},
      {"sign", kEC, kClaims, noLength("C_Sign", ecLengths), {}, -1, -1},
      {"sign", kEC, 0, wrongLength("C_Sign", "32", ecLengths), {}, 32},
      {"sign", kDSA, kTooLong, wrongLength("C_Sign", "5040", dsaLengths), {}},
      {"sign", kDSA, kTooShort, wrongLength("C_Sign", "39", dsaLengths), {}},
      {"sign", kDSA, kZeros, noSignature, {}},
      {"sign", kDSA, kClaims, wrongLength("C_Sign", "0", dsaLengths), {}, -1, 0},
      {"sign", kDSA, 0, wrongLength("C_Sign", "20", dsaLengths), {}, 20},
      {"signfinal", kRSA, 0, noSignature, {}},
      {"signfinal", kRSA, kTooLong, wrongLength("C_SignFinal", "5256", rsaLengths), {}},
      {"signfinal", kRSA, kTooShort, noSignature, {}},
      {"signfinal", kRSA, kEndless, refusedRoom("C_SignFinal", rsaLengths), {}},
      {"signfinal", kRSA, kClaims, noLength("C_SignFinal", rsaLengths), {}, -1, -1},
      {"signfinal", kRSA, kClaims, wrongLength("C_SignFinal", "0", rsaLengths), {}, -1, 0},
      {"signfinal", kRSA, kClaims, wrongLength("C_SignFinal", "257", rsaLengths), {}, -1, 257},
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
    FFake.Set((fn + "_claim").c_str(), c.claim);
    FFake.Set((fn + "_len").c_str(), c.length);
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
    FFake.Set((fn + "_len").c_str(), -1);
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

// A signature the token hashes, begun (C_SignInit, C_SignUpdate) and left open for the length of
// body; the outcome of its end.
std::string WithOpenSignature(TElCustomCryptoProvider* provider, TElCustomCryptoKey* key,
                              const std::function<void()>& body) {
  auto params = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  auto open = provider->SignInit(SB_ALGORITHM_PK_RSA, key, true, params.get());
  const ByteArray part{1, 2, 3};
  uint8_t none = 0;
  int32_t size = 1;
  provider->SignUpdate(open.get(), part.data(), 3, &none, size);
  body();
  std::string outcome = MessageOf([&] {
    int32_t needed = 0;
    provider->SignFinal(open.get(), nullptr, needed);
    ByteArray signature(static_cast<size_t>(needed));
    provider->SignFinal(open.get(), signature.data(), needed);
  });
  provider->ReleaseCryptoContext(open);
  return outcome;
}

// An operation holds a session of its own from its Init to its end: while a signature the token
// hashes is open in the provider's session, an ECDSA signature runs in another session of the
// slot, opened once and kept for the next operation; both are whole (the scripted RSA answer is no
// signature, the ECDSA one verifies). Closing the storage closes the session it opened.
TEST_F(ScriptedKey, OperationsHoldSessionsOfTheirOwn) {
  Provider()->PKCS11Options().ForceUseForIndirectHashingOperations = true;
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  FFake.Set("key_type", kRSA);
  std::unique_ptr<TElCustomCryptoKey> rsa = Provider()->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  rsa->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000002ll));
  const long long opened = FFake.Get("open_calls");
  const std::string noSignature =
      "The token's signature for token key object 8589934594 does not verify under the key's public key";
  EXPECT_EQ(WithOpenSignature(Provider(), rsa.get(), [&] {
              TElCustomCryptoKey* ec = Key(kEC);
              for (int round = 0; round < 3; ++round)
                EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_EC, ec, Sha256("x"), hashed.get()); }),
                          kOk);
              FFake.Set("key_type", kRSA);
            }),
            noSignature);
  EXPECT_EQ(FFake.Get("open_calls"), opened + 1);
  EXPECT_EQ(FFake.Get("open_sessions"), 2);
  // Alone, an operation runs in the provider's session again.
  EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_EC, Key(kEC), Sha256("x"), hashed.get()); }), kOk);
  EXPECT_EQ(FFake.Get("open_calls"), opened + 1);
  // A signature left before its Final is ended on the token (C_SignFinal) and gives the provider's
  // session back: the next operation runs there, and so does one beside it in the kept session.
  FFake.Set("key_type", kRSA);
  auto params = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  auto left = Provider()->SignInit(SB_ALGORITHM_PK_RSA, rsa.get(), true, params.get());
  const long long finals = FFake.Get("signfinal_calls");
  Provider()->ReleaseCryptoContext(left);
  EXPECT_EQ(FFake.Get("signfinal_calls"), finals + 1);
  EXPECT_EQ(WithOpenSignature(Provider(), rsa.get(), [&] {
              EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_EC, Key(kEC), Sha256("x"), hashed.get()); }),
                        kOk);
              FFake.Set("key_type", kRSA);
            }),
            noSignature);
  EXPECT_EQ(FFake.Get("open_calls"), opened + 1);
  Provider()->ReleaseKey(rsa);
  FKey.reset();
  FStorage.Close();
  EXPECT_EQ(FFake.Get("open_sessions"), 0);
}

// A token that opens no more sessions: an operation of another thread waits until the open one
// ends and gives its session back, then runs in it; one of the same thread gets the token's
// refusal at once (its own operation would never end while it waits); and a closed storage ends
// the wait.
TEST_F(ScriptedKey, OperationsWaitForASessionTheTokenWillNotOpen) {
  std::unique_ptr<TElCustomCryptoKey> rsa = OneSessionRsaKey();
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  const auto refusedAtLeast = [&](long long n) {
    for (int i = 0; i < 60000 && FFake.Get("open_refused") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FFake.Get("open_refused") >= n;
  };
  // The refusal of a second session to this thread's own second operation.
  WithOpenSignature(Provider(), rsa.get(), [&] {
    EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_RSA, rsa.get(), Sha256("x"), hashed.get()); }),
              "PKCS#11 error CKR_SESSION_COUNT in function C_OpenSession");
  });
  // Another thread's operation waits for the session and then signs in it.
  std::string waited = "(not done)";
  std::atomic<bool> done{false};
  WithOpenSignature(Provider(), rsa.get(), [&] {
    std::thread other([&] {
      waited = MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_RSA, rsa.get(), Sha256("y"), hashed.get()); });
      done = true;
    });
    other.detach();
    ASSERT_TRUE(refusedAtLeast(2));
    EXPECT_FALSE(done.load());
  });
  for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done.load());
  EXPECT_EQ(waited, "The token's signature for token key object 8589934594 does not verify under the key's public key");
  EXPECT_EQ(FFake.Get("open_sessions"), 1);
  // A wait the storage's close ends.
  done = false;
  auto params = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  auto open = Provider()->SignInit(SB_ALGORITHM_PK_RSA, rsa.get(), true, params.get());
  const long long refused = FFake.Get("open_refused");
  std::thread other([&] {
    waited = MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_RSA, rsa.get(), Sha256("z"), hashed.get()); });
    done = true;
  });
  ASSERT_TRUE(refusedAtLeast(refused + 1));
  auto provider = Provider()->weak_from_this().lock();
  FStorage.CloseSession(FSession);
  other.join();
  EXPECT_EQ(waited, "the token session is closed");
  provider->ReleaseCryptoContext(open);
  provider->ReleaseKey(rsa);
  FKey.reset();
}

// A token that opens no more sessions, and a signature this thread began and handed to another
// thread, which continued it: this thread's next operation waits for the session the other thread
// gives back when it ends the handed one, rather than being refused as though it waited for an
// operation of its own.
TEST_F(ScriptedKey, AnOperationHandedOnIsWaitedForWhenTheTokenOpensNoMoreSessions) {
  std::unique_ptr<TElCustomCryptoKey> rsa = OneSessionRsaKey();
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  const std::string noSignature =
      "The token's signature for token key object 8589934594 does not verify under the key's public key";
  auto params = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  std::unique_ptr<TElCustomCryptoContext> open = Provider()->SignInit(SB_ALGORITHM_PK_RSA, rsa.get(), true, params.get());
  const ByteArray part{1, 2, 3};
  uint8_t none = 0;
  int32_t size = 1;
  Provider()->SignUpdate(open.get(), part.data(), 3, &none, size);
  const long long refused = FFake.Get("open_refused");
  std::atomic<bool> continued{false};
  std::string ended = "(not done)";
  std::thread other([&] {
    int32_t one = 1;
    Provider()->SignUpdate(open.get(), part.data(), 3, &none, one);
    continued = true;
    // This thread's next operation asks the token for a session (and is refused one) first.
    for (int i = 0; i < 60000 && FFake.Get("open_refused") <= refused; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = MessageOf([&] {
      int32_t needed = 0;
      Provider()->SignFinal(open.get(), nullptr, needed);
      ByteArray signature(static_cast<size_t>(needed));
      Provider()->SignFinal(open.get(), signature.data(), needed);
    });
    Provider()->ReleaseCryptoContext(open);
  });
  for (int i = 0; i < 60000 && !continued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(continued.load());
  EXPECT_EQ(MessageOf([&] { SignOnToken(Provider(), SB_ALGORITHM_PK_RSA, rsa.get(), Sha256("x"), hashed.get()); }),
            noSignature);
  other.join();
  EXPECT_EQ(ended, noSignature);
  EXPECT_GT(FFake.Get("open_refused"), refused);
  EXPECT_EQ(FFake.Get("open_sessions"), 1);
  Provider()->ReleaseKey(rsa);
  FKey.reset();
}

// On demand, a session an operation opened for itself is closed as soon as the operation ends:
// the module may be finalised after the last use, and a handle kept past that could name another
// session later. Once no one uses the module it is finalised with no session left open.
TEST(PKCS11OnDemandOperations, OwnSessionsCloseWithTheirOperation) {
  FakeModule fake;
  fake.Set("key_values", 1);
  fake.Set("object_count", 3);
  fake.Set("class_1", CKO_PRIVATE_KEY);
  fake.Set("class_2", CKO_PUBLIC_KEY);
  fake.Set("id_1", 9);
  fake.Set("id_2", 9);
  TElPKCS11CertStorage storage;
  storage.SetDLLName(FakeModule::Path());
  storage.SetPKCS11Options(storage.PKCS11Options() | StorageOptionBit(pcsoOnDemandMode));
  storage.Open();
  TElPKCS11SessionInfo* session = storage.OpenSession(0, true);
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(session->CryptoProvider());
  ASSERT_NE(provider, nullptr);
  provider->PKCS11Options().IgnoreReportedSupportedAlgorithms = true;
  provider->PKCS11Options().ForceUseForIndirectHashingOperations = true;
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  const auto key = [&](int32_t algorithm) {
    std::unique_ptr<TElCustomCryptoKey> k = provider->CreateKey(algorithm, 0);
    k->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000002ll));
    return k;
  };
  std::unique_ptr<TElCustomCryptoKey> rsa = key(SB_ALGORITHM_PK_RSA);
  std::unique_ptr<TElCustomCryptoKey> ec;
  const long long opened = fake.Get("open_calls");
  WithOpenSignature(provider, rsa.get(), [&] {
    // Its public values are read while the module is in use.
    fake.Set("key_type", kEC);
    ec = key(SB_ALGORITHM_PK_EC);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(MessageOf([&] { SignOnToken(provider, SB_ALGORITHM_PK_EC, ec.get(), Sha256("x"), hashed.get()); }), kOk);
      EXPECT_EQ(fake.Get("open_sessions"), 1);  // the provider's, which the open signature holds
    }
    fake.Set("key_type", kRSA);
  });
  // Every C_SignInit named the private key the keys were bound to (a session that is not logged in
  // is not rebound when it opens again: the keys read their objects in it as it is).
  EXPECT_EQ(fake.Get("op_key"), 0x200000002ll);
  EXPECT_EQ(fake.Get("open_calls"), opened + 3);
  EXPECT_EQ(fake.Get("open_sessions"), 0);
  EXPECT_FALSE(storage.Module()->Initialized());
  provider->ReleaseKey(rsa);
  provider->ReleaseKey(ec);
  storage.Close();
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

// The scripted module's token with the certificate signer.der (object 1, label "obj 1") and an
// object of the class given (object 2), CKA_ID 7 both, listed by the storage through a read-only
// session: its one certificate.
TElX509Certificate* ScriptCertificateBeside(FakeModule& fake, const TokenCopy& token, TElPKCS11CertStorage& storage,
                                            CK_ULONG_VALUE beside) {
  const std::string der = ReadFileBytes(token.Work("signer.der"));
  fake.SetText("cert_der", testsupport::ToHex(ByteArray(der.begin(), der.end())));
  fake.Set("object_count", 3);
  fake.Set("class_1", CKO_CERTIFICATE);
  fake.Set("class_2", static_cast<long long>(beside));
  fake.Set("id_1", 7);
  fake.Set("id_2", 7);
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  storage.OpenSession(0, true);
  if (storage.GetCount() != 1) throw std::runtime_error("the storage lists " + std::to_string(storage.GetCount()));
  return storage.GetCertificates(0);
}

// A certificate's signature answered at a length no signature of its key has, without a length,
// or refused for a buffer of room for any signature of the key, is refused naming the module, the
// call and the certificate (its label and SHA-1), as the front end signs for the XML signer.
TEST(PKCS11ModuleAnswers, WrongSignatureLengthNamesTheCertificate) {
  TokenCopy token;
  FakeModule fake;
  TElPKCS11CertStorage storage;
  TElX509Certificate* cert = ScriptCertificateBeside(fake, token, storage, CKO_PRIVATE_KEY);
  ASSERT_TRUE(cert->GetPrivateKeyExists());
  const std::string module = "The PKCS#11 module " + FakeModule::Path();
  const std::string owner = "certificate \"obj 1\" (SHA-1 " + ToUTF8(storage.CertificateContext(0).Hash) + ")";
  const std::string lengths = ", where a 2048-bit RSA key's signature has 1 to 256 bytes";
  struct Case {
    int mode;
    long long claim;
    int32_t code;
    std::string expected;
  } cases[] = {
      {kClaims, 0, SB_PKCS11_ERROR_OPERATION_FAILED,
       module + " answered a 0-byte signature in function C_Sign for " + owner + lengths},
      {kClaims, 257, SB_PKCS11_ERROR_OPERATION_FAILED,
       module + " answered a 257-byte signature in function C_Sign for " + owner + lengths},
      {kClaims, -1, SB_PKCS11_ERROR_OPERATION_FAILED,
       module + " gave no length (CK_UNAVAILABLE_INFORMATION) for the signature in function C_Sign for " + owner +
           lengths},
      {kEndless, 0, static_cast<int32_t>(CKR_BUFFER_TOO_SMALL),
       module + " answered CKR_BUFFER_TOO_SMALL in function C_Sign for " + owner + ", given room for 257 bytes" +
           lengths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fake.Set("sign_mode", c.mode);
    fake.Set("sign_claim", c.claim);
    ExpectError([&] { SignDigest(*cert, Sha256("imza")); }, c.code, c.expected);
  }
  storage.Close();
}

// A copy of a certificate whose private key is not on the token (no key object, or only its
// public key) signing through its provider is refused saying so, before anything reaches the
// module: no C_SignInit with a handle of no private key.
TEST(PKCS11ModuleAnswers, CopyWithoutPrivateKeyIsRefusedBeforeTheModule) {
  TokenCopy token;
  for (const CK_ULONG_VALUE beside : {CK_ULONG_VALUE(CKO_DATA), CK_ULONG_VALUE(CKO_PUBLIC_KEY)}) {
    SCOPED_TRACE(beside == CKO_DATA ? "no key object" : "its public key only");
    FakeModule fake;
    TElPKCS11CertStorage storage;
    TElX509Certificate* cert = ScriptCertificateBeside(fake, token, storage, beside);
    EXPECT_FALSE(cert->GetPrivateKeyExists());
    auto copy = std::make_unique<TElX509Certificate>();
    copy->Assign(*cert);
    fake.Set("op_key", -1);
    ExpectError([&] { SignWith(*copy, Sha256("anahtarsız")); }, SB_PKCS11_ERROR_KEY_NOT_INITIALIZED,
                "The certificate \"obj 1\" (SHA-1 " + ToUTF8(storage.CertificateContext(0).Hash) +
                    ") has no private key on the token of the PKCS#11 module " + FakeModule::Path());
    EXPECT_EQ(fake.Get("op_key"), -1);  // no C_SignInit
    EXPECT_EQ(fake.Get("sign_calls"), 0);
    copy.reset();
    storage.Close();
  }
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
