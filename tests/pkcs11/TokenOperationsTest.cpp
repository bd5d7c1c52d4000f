// Signatures, decryption, verification, encryption and hashing on SoftHSM2, each judged by openssl
// with the same key.
#include <gtest/gtest.h>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"
#include "security/pkcs11/SBPKCS11CryptoProvContext.h"
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

constexpr int32_t kSHA256 = SB_ALGORITHM_DGST_SHA256;
const std::string kMessage = "Selvaro belirteç üzerinde imza ve şifre denemesi\n";
const ByteArray kMessageBytes(kMessage.begin(), kMessage.end());

class KeysToken : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const ByteArray& data) { return FDir.Write(name, data); }
  std::string Pub(const std::string& label) { return FToken.Token.WorkFile(label + ".pub"); }
  std::string Priv(const std::string& label) { return FToken.Token.WorkFile(label + ".key"); }
  // openssl's verdict on a signature of the message; options go before -verify.
  bool OpensslVerifies(const std::string& label, const ByteArray& signature, const std::string& options = "") {
    ToolResult r = RunShell("openssl dgst -sha256 " + options + " -verify " + ShellQuote(Pub(label)) +
                            " -signature " + ShellQuote(Write("sig.bin", signature)) + " " +
                            ShellQuote(FDir.Write("data.txt", kMessage)));
    return r.status == 0 && r.out.find("Verified OK") != std::string::npos;
  }
  ByteArray Openssl(const std::string& command) {
    ToolResult r = RunShell(command);
    if (r.status != 0) throw std::runtime_error(command + ": " + r.err);
    return ByteArray(r.out.begin(), r.out.end());
  }
  TElPKCS11CryptoKey* Key(const std::string& label) {
    TElPKCS11CryptoKey* key = FToken.Key(label);
    if (!key) throw std::runtime_error("no token key for " + label);
    return key;
  }
  TElCustomCryptoProvider* Prov() { return FToken.Provider(); }

  // The parameters of a SHA-256 signature of the message given as its hash or as the data, and
  // openssl's own PKCS#1 signature of it with the RSA key.
  struct Sha256Signing {
    std::unique_ptr<TElRelativeDistinguishedName> hashed, unhashed;
    ByteArray digest, expected;
  };
  Sha256Signing RsaSha256() {
    const ByteArray sha256 = GetOIDByHashAlgorithm(kSHA256);
    return {Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)}, {&SB_CTXPROP_HASH_ALGORITHM, sha256}}),
            Props({{&SB_CTXPROP_HASH_ALGORITHM, sha256}}), Sha256(kMessage),
            Openssl("openssl dgst -sha256 -sign " + ShellQuote(Priv("rsa2048")) + " " +
                    ShellQuote(FDir.Write("data.txt", kMessage)))};
  }

  KeysTokenStorage FToken;
  testsupport::TempDir FDir;
};

// Every key signs the message's SHA-256 on the token in the form openssl reads: PKCS#1 v1.5 equal
// byte for byte to openssl's own (from the hash, from the data hashed here, and from the data
// hashed by the token's hash-and-sign mechanism), PSS, and DER ECDSA and DSA signatures.
TEST_F(KeysToken, EverySignatureVerifiesWithOpenssl) {
  const ByteArray digest = Sha256(kMessage);
  const ByteArray sha256 = GetOIDByHashAlgorithm(kSHA256);
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)}, {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
  auto unhashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false)}, {&SB_CTXPROP_HASH_ALGORITHM, sha256}});
  auto pss = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                    {&SB_CTXPROP_HASH_ALGORITHM, sha256},
                    {&SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_PSS}});
  for (const char* label : {"rsa1024", "rsa2048", "rsa4096", "twin-a"}) {
    SCOPED_TRACE(label);
    TElPKCS11CryptoKey* key = Key(label);
    const ByteArray expected = Openssl("openssl dgst -sha256 -sign " + ShellQuote(Priv(label)) + " " +
                                       ShellQuote(FDir.Write("data.txt", kMessage)));
    EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, hashed.get()), expected);
    EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, kMessageBytes, unhashed.get()), expected);
    ByteArray withPss = SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, pss.get());
    EXPECT_EQ(withPss.size(), static_cast<size_t>(key->GetBits() / 8));
    EXPECT_TRUE(OpensslVerifies(label, withPss, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"));
    EXPECT_FALSE(OpensslVerifies(label, withPss));  // a PSS signature is no PKCS#1 v1.5 one
  }
  for (const char* label : {"ec256", "ec384", "dsa224", "dsa256"}) {
    SCOPED_TRACE(label);
    TElPKCS11CryptoKey* key = Key(label);
    ByteArray fromHash = SignOnToken(Prov(), key->GetAlgorithm(), key, digest, hashed.get());
    EXPECT_EQ(fromHash[0], 0x30);  // DER, as openssl writes it
    EXPECT_TRUE(OpensslVerifies(label, fromHash));
    EXPECT_TRUE(OpensslVerifies(label, SignOnToken(Prov(), key->GetAlgorithm(), key, kMessageBytes, unhashed.get())));
    ByteArray other = fromHash;
    other[other.size() - 3] ^= 0x01;
    EXPECT_FALSE(OpensslVerifies(label, other));
  }
}

// SoftHSM2 answers 56 bytes for DSA-2048/224 and 64 for DSA-2048/256; both are r and s side by side
// and must become a DER signature, not raw bytes openssl rejects.
TEST_F(KeysToken, DsaAnswersOfEveryEvenLengthBecomeDer) {
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)}});
  for (const char* label : {"dsa224", "dsa256"}) {
    SCOPED_TRACE(label);
    ByteArray signature = SignOnToken(Prov(), SB_ALGORITHM_PK_DSA, Key(label), Sha256(kMessage), hashed.get());
    ToolResult parsed = RunShell("openssl asn1parse -inform DER -in " + ShellQuote(Write("sig.der", signature)));
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_TRUE(OpensslVerifies(label, signature));
  }
}

// The token's hash-and-sign mechanism hashes unhashed input when asked to, and the signature is
// openssl's byte for byte.
TEST_F(KeysToken, HashAndSignOnTheToken) {
  auto* provider = FToken.Provider();
  provider->PKCS11Options().ForceUseForIndirectHashingOperations = true;
  auto unhashed = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(kSHA256)}});
  TElPKCS11CryptoKey* key = Key("rsa2048");
  auto context = provider->SignInit(SB_ALGORITHM_PK_RSA, key, true, unhashed.get());
  EXPECT_EQ(dynamic_cast<TElPKCS11CryptoContext&>(*context).SpecSignMechanism(), CKM_SHA256_RSA_PKCS);
  provider->ReleaseCryptoContext(context);
  // Three updates stream through C_SignUpdate.
  context = provider->SignInit(SB_ALGORITHM_PK_RSA, key, true, unhashed.get());
  for (size_t start = 0; start < kMessageBytes.size(); start += 20) {
    int32_t none = 1;
    uint8_t byte = 0;
    const size_t n = std::min<size_t>(20, kMessageBytes.size() - start);
    provider->SignUpdate(context.get(), kMessageBytes.data() + start, static_cast<int32_t>(n), &byte, none);
  }
  EXPECT_EQ(FinishSignature(provider, context),
            Openssl("openssl dgst -sha256 -sign " + ShellQuote(Priv("rsa2048")) + " " +
                    ShellQuote(FDir.Write("data.txt", kMessage))));
}

// What openssl encrypts with the certificate's key, the token decrypts: PKCS#1 v1.5 and OAEP.
TEST_F(KeysToken, DecryptsWhatOpensslEncrypts) {
  const ByteArray secret = testsupport::FromHex("53656c7661726f2067697a6c69206d6573616a");
  const std::string in = Write("secret.bin", secret);
  auto oaep = Props({{&SB_CTXPROP_ALGORITHM_SCHEME, SB_ALGSCHEME_OAEP}});
  for (const char* label : {"rsa1024", "rsa2048", "rsa4096"}) {
    for (bool useOaep : {false, true}) {
      SCOPED_TRACE(std::string(label) + (useOaep ? " OAEP" : " PKCS#1"));
      ByteArray cipher = Openssl("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Pub(label)) + " -in " +
                                 ShellQuote(in) + (useOaep ? " -pkeyopt rsa_padding_mode:oaep" : ""));
      int32_t size = 0;
      TElRelativeDistinguishedName* params = useOaep ? oaep.get() : nullptr;
      Prov()->Decrypt(SB_ALGORITHM_PK_RSA, 0, Key(label), cipher.data(), static_cast<int32_t>(cipher.size()), nullptr,
                      size, params);
      ByteArray plain(static_cast<size_t>(size));
      Prov()->Decrypt(SB_ALGORITHM_PK_RSA, 0, Key(label), cipher.data(), static_cast<int32_t>(cipher.size()),
                      plain.data(), size, params);
      plain.resize(static_cast<size_t>(size));
      EXPECT_EQ(plain, secret);
    }
  }
}

// Operations of one provider interleaved on one thread, as callers on several threads interleave
// them: a signature the token hashes stays open from its Init to its Final while the provider
// signs (PKCS#1, with the token hashing, ECDSA, DSA), verifies, decrypts and digests in between;
// each gives what openssl gives. A PKCS#11 session carries one operation at a time, so each of
// these holds a session of its own while the first is open.
TEST_F(KeysToken, OperationsInterleaveOnOneSession) {
  auto& options = FToken.Provider()->PKCS11Options();
  options.UseForNonPrivateOperations = true;
  options.UseForHashingOperations = true;
  options.ForceUseForIndirectHashingOperations = true;
  const Sha256Signing s = RsaSha256();
  TElPKCS11CryptoKey* rsa = Key("rsa2048");
  auto open = Prov()->SignInit(SB_ALGORITHM_PK_RSA, rsa, true, s.unhashed.get());
  ASSERT_EQ(dynamic_cast<TElPKCS11CryptoContext&>(*open).SpecSignMechanism(), CKM_SHA256_RSA_PKCS);
  const auto half = static_cast<int32_t>(kMessageBytes.size() / 2);
  uint8_t none = 0;
  int32_t size = 1;
  Prov()->SignUpdate(open.get(), kMessageBytes.data(), half, &none, size);

  EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, rsa, s.digest, s.hashed.get()), s.expected);
  EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, rsa, kMessageBytes, s.unhashed.get()), s.expected);
  for (const char* label : {"ec256", "dsa224"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(OpensslVerifies(label, SignOnToken(Prov(), Key(label)->GetAlgorithm(), Key(label), s.digest, s.hashed.get())));
  }
  EXPECT_EQ(Prov()->VerifyDetached(SB_ALGORITHM_PK_RSA, rsa, kMessageBytes.data(),
                                   static_cast<int32_t>(kMessageBytes.size()), s.expected.data(),
                                   static_cast<int32_t>(s.expected.size()), s.unhashed.get()),
            SB_VERIFY_SUCCESS);
  EXPECT_EQ(Prov()->Hash(kSHA256, nullptr, kMessageBytes.data(), static_cast<int32_t>(kMessageBytes.size())), s.digest);
  const ByteArray secret{7, 8, 9};
  ByteArray cipher = Openssl("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Pub("rsa2048")) + " -in " +
                             ShellQuote(Write("s.bin", secret)));
  ByteArray plain(256);
  size = static_cast<int32_t>(plain.size());
  Prov()->Decrypt(SB_ALGORITHM_PK_RSA, 0, rsa, cipher.data(), static_cast<int32_t>(cipher.size()), plain.data(), size);
  plain.resize(static_cast<size_t>(size));
  EXPECT_EQ(plain, secret);

  size = 1;
  Prov()->SignUpdate(open.get(), kMessageBytes.data() + half, static_cast<int32_t>(kMessageBytes.size()) - half,
                     &none, size);
  size = 0;
  Prov()->SignFinal(open.get(), nullptr, size);
  ByteArray signature(static_cast<size_t>(size));
  Prov()->SignFinal(open.get(), signature.data(), size);
  signature.resize(static_cast<size_t>(size));
  Prov()->ReleaseCryptoContext(open);
  EXPECT_EQ(signature, s.expected);
}

// An operation left midway gives back what it holds: a signature the token hashes whose context
// goes before its Final, a digest whose context goes after one part, and a signature whose final
// call the token refused. Each time the next operations of every kind work.
TEST_F(KeysToken, OperationsLeftMidwayLeaveTheSessionUsable) {
  auto& options = FToken.Provider()->PKCS11Options();
  options.UseForHashingOperations = true;
  const Sha256Signing s = RsaSha256();
  TElPKCS11CryptoKey* rsa = Key("rsa2048");
  uint8_t none = 0;
  const auto works = [&] {
    options.ForceUseForIndirectHashingOperations = true;
    EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, rsa, kMessageBytes, s.unhashed.get()), s.expected);
    options.ForceUseForIndirectHashingOperations = false;
    EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, rsa, s.digest, s.hashed.get()), s.expected);
    EXPECT_TRUE(OpensslVerifies("ec256", SignOnToken(Prov(), SB_ALGORITHM_PK_EC, Key("ec256"), s.digest, s.hashed.get())));
    EXPECT_EQ(Prov()->Hash(kSHA256, nullptr, kMessageBytes.data(), static_cast<int32_t>(kMessageBytes.size())), s.digest);
  };
  {
    SCOPED_TRACE("a signature left before its Final");
    options.ForceUseForIndirectHashingOperations = true;
    auto left = Prov()->SignInit(SB_ALGORITHM_PK_RSA, rsa, true, s.unhashed.get());
    int32_t size = 1;
    Prov()->SignUpdate(left.get(), kMessageBytes.data(), 10, &none, size);
    Prov()->ReleaseCryptoContext(left);
    works();
  }
  {
    SCOPED_TRACE("a digest left after one part");
    auto left = Prov()->HashInit(kSHA256, nullptr);
    Prov()->HashUpdate(left.get(), kMessageBytes.data(), 10);
    Prov()->ReleaseCryptoContext(left);
    works();
  }
  {
    SCOPED_TRACE("a signature its final call refused");
    // A DSA key for SHA-256 with RSA, which SoftHSM2 takes at C_SignInit and refuses at the end.
    options.ForceUseForIndirectHashingOperations = true;
    EXPECT_EQ(MessageOf([&] { SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, Key("dsa224"), kMessageBytes, s.unhashed.get()); }),
              "PKCS#11 error CKR_GENERAL_ERROR in function C_SignFinal");
    works();
  }
}

// A key wrapped with the certificate's RSA key comes back as a key of the algorithm it names,
// made by the provider that keeps such keys.
TEST_F(KeysToken, DecryptKeyUnwrapsWithTheTokenKey) {
  const ByteArray macKey = testsupport::FromHex("000102030405060708090a0b0c0d0e0f");
  ByteArray wrapped = Openssl("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Pub("rsa2048")) + " -in " +
                              ShellQuote(Write("k.bin", macKey)));
  std::unique_ptr<TElCustomCryptoKey> key =
      Prov()->DecryptKey(wrapped.data(), static_cast<int32_t>(wrapped.size()), ByteArray(SB_OID_HMACSHA256), {},
                         Key("rsa2048"), ByteArray(SB_OID_RSAENCRYPTION), {});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(dynamic_cast<TElPKCS11CryptoKey*>(key.get()), nullptr);  // the key's value is in memory
  EXPECT_EQ(key->GetAlgorithm(), SB_ALGORITHM_MAC_HMACSHA256);
  EXPECT_EQ(key->GetValue(), macKey);
  key->CryptoProvider()->ReleaseKey(key);
}

// Input one byte longer than the key (a leading zero) is fitted to the key's length unless the
// option is off, when the token refuses it.
TEST_F(KeysToken, DecryptionInputIsFittedToTheKeyLength) {
  const ByteArray secret{1, 2, 3, 4, 5};
  ByteArray cipher = Openssl("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Pub("rsa1024")) + " -in " +
                             ShellQuote(Write("s.bin", secret)));
  cipher.insert(cipher.begin(), 0);
  auto decrypt = [&] {
    ByteArray plain(200);
    int32_t size = static_cast<int32_t>(plain.size());
    Prov()->Decrypt(SB_ALGORITHM_PK_RSA, 0, Key("rsa1024"), cipher.data(), static_cast<int32_t>(cipher.size()),
                    plain.data(), size);
    plain.resize(static_cast<size_t>(size));
    return plain;
  };
  EXPECT_EQ(decrypt(), secret);
  FToken.Provider()->PKCS11Options().NormalizeSourceLength = false;
  EXPECT_THROW(decrypt(), EElPKCS11Error);
}

// The token verifies what openssl signs (0), refuses a changed signature (1), and encrypts what
// openssl decrypts with the private key.
TEST_F(KeysToken, VerifiesAndEncryptsAsOpensslDoes) {
  FToken.Provider()->PKCS11Options().UseForNonPrivateOperations = true;
  const std::string data = FDir.Write("data.txt", kMessage);
  auto unhashed = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(kSHA256)}});
  struct Case {
    const char* label;
    std::string options;
    bool pss;
  } cases[] = {{"rsa2048", "", false},
               {"rsa2048", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32", true},
               {"ec384", "", false},
               {"dsa224", "", false},
               {"dsa256", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.options);
    TElPKCS11CryptoKey* key = Key(c.label);
    ByteArray signature =
        Openssl("openssl dgst -sha256 " + c.options + " -sign " + ShellQuote(Priv(c.label)) + " " + ShellQuote(data));
    auto params = Props({{&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(kSHA256)},
                         {&SB_CTXPROP_ALGORITHM_SCHEME, c.pss ? SB_ALGSCHEME_PSS : SB_ALGSCHEME_PKCS1}});
    auto verdict = [&](const ByteArray& sig) {
      return Prov()->VerifyDetached(key->GetAlgorithm(), key, kMessageBytes.data(),
                                    static_cast<int32_t>(kMessageBytes.size()), sig.data(),
                                    static_cast<int32_t>(sig.size()), params.get());
    };
    EXPECT_EQ(verdict(signature), SB_VERIFY_SUCCESS);
    ByteArray changed = signature;
    changed[changed.size() / 2] ^= 0x40;
    EXPECT_NE(verdict(changed), SB_VERIFY_SUCCESS);
    if (c.label[0] == 'r') {
      EXPECT_EQ(verdict(changed), SB_VERIFY_INVALID_SIGNATURE);
    }
  }
  // A DER value that is no signature is refused with its own error.
  ByteArray junk{0x30, 0x03, 0x02, 0x01};
  EXPECT_THROW(Prov()->VerifyDetached(SB_ALGORITHM_PK_EC, Key("ec256"), kMessageBytes.data(),
                                      static_cast<int32_t>(kMessageBytes.size()), junk.data(), 4, unhashed.get()),
               EElPKCS11CryptoProviderError);

  for (bool useOaep : {false, true}) {
    SCOPED_TRACE(useOaep ? "OAEP" : "PKCS#1");
    auto params = Props({{&SB_CTXPROP_ALGORITHM_SCHEME, useOaep ? SB_ALGSCHEME_OAEP : SB_ALGSCHEME_PKCS1}});
    int32_t size = 0;
    TElPKCS11CryptoKey* key = Key("rsa2048");
    Prov()->Encrypt(SB_ALGORITHM_PK_RSA, 0, key, kMessageBytes.data(), 20, nullptr, size, params.get());
    ByteArray cipher(static_cast<size_t>(size));
    Prov()->Encrypt(SB_ALGORITHM_PK_RSA, 0, key, kMessageBytes.data(), 20, cipher.data(), size, params.get());
    cipher.resize(static_cast<size_t>(size));
    EXPECT_EQ(cipher.size(), 256u);
    ByteArray plain = Openssl("openssl pkeyutl -decrypt -inkey " + ShellQuote(Priv("rsa2048")) + " -in " +
                              ShellQuote(Write("c.bin", cipher)) + (useOaep ? " -pkeyopt rsa_padding_mode:oaep" : ""));
    EXPECT_EQ(plain, ByteArray(kMessageBytes.begin(), kMessageBytes.begin() + 20));
  }
}

// Verification and encryption stay off the token until the option allows them.
TEST_F(KeysToken, PublicOperationsNeedTheirOption) {
  ByteArray sig(256, 1);
  ExpectError<EElPKCS11CryptoProviderError>(
      [&] { Prov()->VerifyDetached(SB_ALGORITHM_PK_RSA, Key("rsa2048"), sig.data(), 10, sig.data(), 256); }, 88067,
      "Unsupported operation");
}

// A key that asks for a login before each use signs and decrypts after the operation PIN, and
// without it the token refuses.
TEST_F(KeysToken, AlwaysAuthenticateKeyUsesTheOperationPin) {
  TElPKCS11CryptoKey* key = Key("always");
  ASSERT_TRUE(FToken.Cert("always")->GetPrivateKeyExists());
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(kSHA256)}});
  const ByteArray digest = Sha256(kMessage);
  // Without an operation PIN the token's "not logged in" is explained.
  std::string missing;
  EXPECT_EQ(ErrorCodeOf<EElPKCS11Error>([&] { SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, hashed.get()); },
                                        &missing),
            0x101);  // CKR_USER_NOT_LOGGED_IN
  EXPECT_EQ(missing,
            "The key asks for its PIN before each use (CKA_ALWAYS_AUTHENTICATE) and no operation PIN was given: C_Sign "
            "answered CKR_USER_NOT_LOGGED_IN");
  FToken.Provider()->PKCS11Options().OperationPIN = u"1234";
  const ByteArray expected = Openssl("openssl dgst -sha256 -sign " + ShellQuote(Priv("always")) + " " +
                                     ShellQuote(FDir.Write("data.txt", kMessage)));
  for (int round = 0; round < 2; ++round) EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, hashed.get()), expected);
  ByteArray cipher = Openssl("openssl pkeyutl -encrypt -pubin -inkey " + ShellQuote(Pub("always")) + " -in " +
                             ShellQuote(Write("s.bin", digest)));
  ByteArray plain(256);
  int32_t size = static_cast<int32_t>(plain.size());
  Prov()->Decrypt(SB_ALGORITHM_PK_RSA, 0, key, cipher.data(), static_cast<int32_t>(cipher.size()), plain.data(), size);
  plain.resize(static_cast<size_t>(size));
  EXPECT_EQ(plain, digest);
  // A wrong operation PIN is the token's refusal, named after C_Login.
  FToken.Provider()->PKCS11Options().OperationPIN = u"9999";
  std::string refusal;
  EXPECT_EQ(ErrorCodeOf<EElPKCS11Error>([&] { SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, hashed.get()); },
                                        &refusal),
            0xA0);  // CKR_PIN_INCORRECT
  EXPECT_NE(refusal.find("C_Login"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("9999"), std::string::npos);
  // The signing the refused login interrupted was ended on the token: the next one works.
  FToken.Provider()->PKCS11Options().OperationPIN = u"1234";
  EXPECT_EQ(SignOnToken(Prov(), SB_ALGORITHM_PK_RSA, key, digest, hashed.get()), expected);
}

// With the hashing option the token computes digests and HMACs, and with the symmetric one it
// encrypts with AES; openssl computes the same.
TEST_F(KeysToken, HashesMacsAndCiphersOnTheToken) {
  auto& options = FToken.Provider()->PKCS11Options();
  EXPECT_FALSE(Prov()->IsAlgorithmSupported(kSHA256, 0));
  options.UseForHashingOperations = true;
  options.UseForSymmetricKeyOperations = true;
  const std::string data = FDir.Write("data.txt", kMessage);
  ByteArray digest = Prov()->Hash(kSHA256, nullptr, kMessageBytes.data(), static_cast<int32_t>(kMessageBytes.size()));
  EXPECT_EQ(digest, Sha256(kMessage));

  const ByteArray macKey = testsupport::FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::unique_ptr<TElCustomCryptoKey> hmac = Prov()->CreateKey(SB_ALGORITHM_MAC_HMACSHA256, 0);
  hmac->SetValue(macKey);
  EXPECT_EQ(hmac->GetValue(), macKey);
  ByteArray mac =
      Prov()->Hash(SB_ALGORITHM_MAC_HMACSHA256, hmac.get(), kMessageBytes.data(), static_cast<int32_t>(kMessageBytes.size()));
  ByteArray expected = Openssl("openssl dgst -sha256 -binary -mac HMAC -macopt hexkey:" + testsupport::ToHex(macKey) +
                               " " + ShellQuote(data));
  EXPECT_EQ(mac, expected);
  Prov()->ReleaseKey(hmac);

  const ByteArray aesKey = testsupport::FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const ByteArray iv = testsupport::FromHex("000102030405060708090a0b0c0d0e0f");
  std::unique_ptr<TElCustomCryptoKey> aes = Prov()->CreateKey(0x7005, 2);
  aes->SetValue(aesKey);
  aes->SetIV(iv);
  int32_t size = static_cast<int32_t>(kMessageBytes.size()) + 32;
  ByteArray cipher(static_cast<size_t>(size));
  Prov()->Encrypt(0x7005, 2, aes.get(), kMessageBytes.data(), static_cast<int32_t>(kMessageBytes.size()),
                  cipher.data(), size);
  cipher.resize(static_cast<size_t>(size));
  EXPECT_EQ(cipher, Openssl("openssl enc -aes-128-cbc -K " + testsupport::ToHex(aesKey) + " -iv " +
                            testsupport::ToHex(iv) + " -in " + ShellQuote(data)));
  ByteArray plain(cipher.size() + 32);
  size = static_cast<int32_t>(plain.size());
  Prov()->Decrypt(0x7005, 2, aes.get(), cipher.data(), static_cast<int32_t>(cipher.size()), plain.data(), size);
  plain.resize(static_cast<size_t>(size));
  EXPECT_EQ(plain, kMessageBytes);
  Prov()->ReleaseKey(aes);
}

// The one-shot Sign sizes its buffer from the context's estimate: a DER ECDSA or DSA signature
// must fit it, not only an RSA one.
TEST_F(KeysToken, OneShotSignaturesFitTheirEstimate) {
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(kSHA256)}});
  const ByteArray digest = Sha256(kMessage);
  for (const char* label : {"ec256", "ec384", "dsa224", "dsa256", "rsa1024"}) {
    SCOPED_TRACE(label);
    TElPKCS11CryptoKey* key = Key(label);
    int32_t size = 0;
    Prov()->Sign(key->GetAlgorithm(), key, true, digest.data(), 32, nullptr, size, hashed.get());
    ByteArray signature(static_cast<size_t>(size));
    Prov()->Sign(key->GetAlgorithm(), key, true, digest.data(), 32, signature.data(), size, hashed.get());
    signature.resize(static_cast<size_t>(size));
    EXPECT_TRUE(OpensslVerifies(label, signature));
  }
}

}  // namespace
}  // namespace selvaro
