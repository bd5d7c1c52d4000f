// Key material base and symmetric key material.
#include "security/crypto/SBKeyMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvBuiltInKey.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBSymmetricCrypto.h"

namespace selvaro {
namespace {

using namespace testing;

// A key that keeps whatever properties it is given, as token and store keys do.
class PropertyKey : public TElBuiltInValueCryptoKey {
 public:
  // The provider pointer and the algorithm id 0x7401 go straight to the base class; the identifier
  // test later expects the material to report that same id.
  explicit PropertyKey(TElCustomCryptoProvider* provider) : TElBuiltInValueCryptoKey(provider, 0x7401) {}
  // A property that was never set yields the caller's default, while one set to an empty value
  // yields that empty value. The lookup uses find rather than operator[], so reading an absent
  // property does not create it.
  ByteArray GetKeyProp(const ByteArray& id, const ByteArray& def = {}) override {
    auto it = FProps.find(id);
    return it == FProps.end() ? def : it->second;
  }
  void SetKeyProp(const ByteArray& id, const ByteArray& value) override { FProps[id] = value; }
  // This key cannot be copied: a test that needs a cloned key has to use one made by the provider.
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* = nullptr) override { return nullptr; }

 private:
  std::map<ByteArray, ByteArray, ByteArrayLess> FProps;
};

// Gives each test its own built-in provider and a log of the objects that provider reports as
// destroyed, so tests can check when a key is released and how often.
class KeyMaterialTest : public ::testing::Test {
 protected:
  KeyMaterialTest() {
    // FProvider is already built here because default member initialisers run before the
    // constructor body. The callback stores only the address, which tests compare for identity and
    // must not dereference.
    FProvider->SetOnDestroyObject(
        [this](TElCustomCryptoProvider*, TElCryptoProviderObject* obj) { FDestroyed.push_back(obj); });
  }
  std::unique_ptr<TElBuiltInCryptoProvider> FProvider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  std::vector<TElCryptoProviderObject*> FDestroyed;
};

TEST_F(KeyMaterialTest, EmptyBase) {
  // Built without a key or provider, so each call below has to cope with having nothing behind it.
  TElKeyMaterial material;
  EXPECT_EQ(material.Algorithm(), 0x7FFF);
  EXPECT_FALSE(material.Valid());
  EXPECT_EQ(material.Bits(), 0);
  EXPECT_TRUE(material.GetKeyID().empty());
  EXPECT_TRUE(material.GetKeySubject().empty());
  material.SetKeyID(ByteArray{1});  // nothing to write to
  material.Invalidate();
  std::string message;
  // The expected code is 0, so it is the message that tells which error was raised.
  EXPECT_EQ(ErrorCodeOf([&] { material.Clone(); }, &message), 0);
  EXPECT_EQ(message, "Not implemented");
  EXPECT_EQ(ErrorCodeOf([&] { material.Assign(nullptr); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { material.Equals(nullptr, true); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { material.AssignCryptoKey(nullptr); }), 0);
  EXPECT_THROW(material.GetProviderName(), EElCryptoKeyError);
}

TEST_F(KeyMaterialTest, KeyIdentifierFallsBackAndWritesAllThree) {
  auto key = std::make_unique<PropertyKey>(FProvider.get());
  // Ownership moves into the material on the next line; this plain pointer lets the test keep
  // reading and writing the properties behind the material's back.
  PropertyKey* raw = key.get();
  TElKeyMaterial material(std::move(key), nullptr);
  EXPECT_EQ(material.CryptoProvider(), FProvider.get());
  // With only the container name set, GetKeyID has to fall back to it. Once the PKCS#11 id is set
  // as well, that one wins, and the result changes from {9} to {1, 2}.
  raw->SetKeyProp(SB_KEYPROP_WIN32_CONTAINERNAME, ByteArray{9});
  EXPECT_EQ(material.GetKeyID(), ByteArray{9});
  raw->SetKeyProp(SB_KEYPROP_PKCS11_ID, ByteArray{1, 2});
  EXPECT_EQ(material.GetKeyID(), (ByteArray{1, 2}));
  material.SetKeyID(ByteArray{0x0A});
  // One SetKeyID call must overwrite the two properties set above and also create SB_KEYPROP_ID,
  // which had no value until now.
  for (const ByteArray* id : {&SB_KEYPROP_ID, &SB_KEYPROP_PKCS11_ID, &SB_KEYPROP_WIN32_CONTAINERNAME}) {
    EXPECT_EQ(raw->GetKeyProp(*id), ByteArray{0x0A});
  }
  material.SetKeySubject(BytesOf("subject"));
  EXPECT_EQ(raw->GetKeyProp(SB_KEYPROP_PKCS11_SUBJECT), BytesOf("subject"));
  material.SetProviderName(u"Sağlayıcı");
  // The name is stored as UTF-8: ğ becomes C4 9F and ı becomes C4 B1. The letter c is spelled \x63
  // because a hex escape takes in every hex digit that follows, so a plain c after \xB1 would be
  // read as part of that escape.
  EXPECT_EQ(raw->GetKeyProp(SB_KEYPROP_WIN32_PROVIDERNAME), BytesOf("Sa\xC4\x9Flay\xC4\xB1\x63\xC4\xB1"));
  EXPECT_EQ(material.GetProviderName(), u"Sağlayıcı");
  EXPECT_EQ(material.Algorithm(), 0x7401);
}

TEST_F(KeyMaterialTest, InvalidateReleasesThroughTheProviderOnce) {
  auto key = FProvider->CreateKey(0x7005, 0);
  // The address has to be taken before the move, which leaves key empty. After Invalidate it
  // serves only for comparison with the log.
  TElCustomCryptoKey* raw = key.get();
  TElKeyMaterial material(std::move(key), nullptr);
  material.Invalidate();
  EXPECT_EQ(material.CryptoKey(), nullptr);
  EXPECT_EQ(FDestroyed, std::vector<TElCryptoProviderObject*>{raw});
  // No key is left by now, so a second call must not report another destruction; the count stays
  // at 1.
  material.Invalidate();
  EXPECT_EQ(FDestroyed.size(), 1u);
}

TEST_F(KeyMaterialTest, SymmetricMaterialReleasesItsKeyWhenDestroyed) {
  auto key = FProvider->CreateKey(0x7005, 0);
  TElCustomCryptoKey* raw = key.get();
  {
    // The inner block ends the material's life before the log is checked, so the release comes
    // from the destructor and not from an explicit Invalidate. The cast gives the null argument a
    // definite pointer type for choosing the constructor.
    TElSymmetricKeyMaterial material(std::move(key), static_cast<TElCustomCryptoProvider*>(nullptr));
    EXPECT_TRUE(material.Valid());
    EXPECT_EQ(material.Algorithm(), 0x7005);
  }
  EXPECT_EQ(FDestroyed, std::vector<TElCryptoProviderObject*>{raw});
}

TEST_F(KeyMaterialTest, GeneratedIVs) {
  TElSymmetricKeyMaterial material(FProvider.get());
  EXPECT_EQ(material.Algorithm(), 0x7022);
  // The size is in bits: 128 gives 16 bytes, and 0 clears the vector that was there.
  material.GenerateIV(128);
  EXPECT_EQ(material.GetIV().size(), 16u);
  material.GenerateIV(0);
  EXPECT_TRUE(material.GetIV().empty());
  std::string message;
  // 12 bits is not a whole number of bytes. The -8 below does divide by 8, so it checks that the
  // sign is tested too.
  EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>([&] { material.GenerateIV(12); }, &message), 0);
  EXPECT_EQ(message, "Invalid input block size");
  EXPECT_THROW(material.GenerateIV(-8), EElSymmetricCryptoError);
}

TEST_F(KeyMaterialTest, StreamRoundTripAndShortInput) {
  TElSymmetricKeyMaterial source(0x7005, FProvider.get());
  source.Generate(128);
  source.GenerateIV(128);
  std::stringstream stream;
  // Three foreign bytes come first and the read position is then set just past them, so Load must
  // start at the current position and not at the beginning of the stream.
  stream.write("pre", 3);
  source.Save(stream);
  stream.seekg(3);

  TElSymmetricKeyMaterial target(0x7005, FProvider.get());
  target.Load(stream, 0);
  EXPECT_EQ(target.GetKey(), source.GetKey());
  EXPECT_EQ(target.GetIV(), source.GetIV());
  EXPECT_EQ(target.Bits(), 128);

  // 37 bytes cannot hold a blob: refused before anything is imported.
  std::stringstream shortStream(std::string(37, '\0'));
  TElSymmetricKeyMaterial untouched(0x7005, FProvider.get());
  // A recognisable one-byte key: finding it again after a failed Load shows that the failure left
  // the material as it was.
  untouched.SetKey(ByteArray{7});
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>([&] { untouched.Load(shortStream, 0); }, &message), 0);
  EXPECT_EQ(message, "Invalid key format");
  EXPECT_EQ(untouched.GetKey(), ByteArray{7});

  // A blob announcing more key bytes than the stream holds.
  std::stringstream truncated;
  source.Save(truncated);
  std::string bytes = truncated.str();
  // The full blob is 70 bytes, 16 of key, 16 of IV and 38 of overhead, so 69 remain, well above
  // the 38-byte minimum but one short of the announced content.
  bytes.resize(bytes.size() - 1);
  std::stringstream cut(bytes);
  EXPECT_THROW(untouched.Load(cut, 0), EElSymmetricCryptoError);
  EXPECT_EQ(untouched.GetKey(), ByteArray{7});
}

// The stream reader takes exactly one blob: Count bounds it, the position ends right after it,
// and the key's own import errors come through unchanged.
TEST_F(KeyMaterialTest, StreamCountBoundsOneBlob) {
  TElSymmetricKeyMaterial first(0x7005, FProvider.get());
  first.Generate(128);
  first.GenerateIV(128);
  // Differs from the first in algorithm and key length and has no IV, so anything left over from
  // the first load would show up after the second.
  TElSymmetricKeyMaterial second(0x7002, FProvider.get());
  second.Generate(64);
  std::stringstream two;
  first.Save(two);
  second.Save(two);
  const std::string bytes = two.str();
  // Key, IV and fixed overhead make 70 bytes. The second blob has an 8-byte key and no IV, giving
  // 46, so the stream holds 116 in total.
  const int32_t firstSize = 16 + 16 + 38;
  ASSERT_EQ(bytes.size(), static_cast<size_t>(firstSize + 8 + 38));

  TElSymmetricKeyMaterial target(0x7005, FProvider.get());
  target.Load(two, 0);
  EXPECT_EQ(target.GetKey(), first.GetKey());
  EXPECT_EQ(target.GetIV(), first.GetIV());
  // Works only if the first Load stopped at byte 70. The algorithm must change from 0x7005 to
  // 0x7002 and the earlier IV must be dropped.
  target.Load(two, 0);
  EXPECT_EQ(target.GetAlgorithm(), 0x7002);
  EXPECT_EQ(target.GetKey(), second.GetKey());
  EXPECT_TRUE(target.GetIV().empty());

  struct Case {
    const char* name;
    int32_t count;
  };
  // The stream behind these cases holds all 116 bytes, so the refusal can come only from the
  // count: 69, 37 and -1.
  const Case refused[] = {{"count one short of the blob", firstSize - 1},
                          {"count below the smallest blob", 37},
                          {"negative count", -1}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::stringstream in(bytes);
    TElSymmetricKeyMaterial untouched(0x7005, FProvider.get());
    untouched.SetKey(ByteArray{7});
    EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>([&] { untouched.Load(in, c.count); }), 0);
    EXPECT_EQ(untouched.GetKey(), ByteArray{7});
  }
  // A count larger than the stream holds runs into its end.
  std::stringstream shortStream(bytes.substr(0, static_cast<size_t>(firstSize) - 1));
  EXPECT_THROW(target.Load(shortStream, firstSize), EElSymmetricCryptoError);

  std::string corrupted = bytes.substr(0, static_cast<size_t>(firstSize));
  // One flipped bit leaves the length at 70, so the blob is read in full and the import itself
  // rejects it, with the provider's exception type and code instead of the stream reader's.
  corrupted[10] ^= 0x01;
  std::stringstream bad(corrupted);
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { target.Load(bad, 0); }), 88070);
}

// The two-call size convention of the blob export: a size of 0 asks, a short size is refused, a
// larger buffer gets the blob and the size written.
TEST_F(KeyMaterialTest, BlobExportSizes) {
  TElSymmetricKeyMaterial material(0x7005, FProvider.get());
  material.Generate(128);
  // The 0xEE filler makes stray writes visible: the size query must leave all 80 bytes alone, and
  // the real export must leave the last 26.
  ByteArray buffer(80, 0xEE);
  int32_t size = 0;
  material.Save(buffer.data(), size);
  // 16 key bytes plus 38 of overhead; no IV was generated.
  EXPECT_EQ(size, 54);
  EXPECT_EQ(buffer, ByteArray(80, 0xEE));

  size = 53;
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { material.Save(buffer.data(), size); }), 88080);

  // The size is both input and output, so it must be set to the buffer's capacity again before the
  // export. Afterwards it holds 54, which is what Load receives below.
  size = 80;
  material.Save(buffer.data(), size);
  EXPECT_EQ(size, 54);
  EXPECT_EQ(ByteArray(buffer.begin() + 54, buffer.end()), ByteArray(26, 0xEE));
  TElSymmetricKeyMaterial copy(0x7005, FProvider.get());
  copy.Load(buffer.data(), size);
  EXPECT_EQ(copy.GetKey(), material.GetKey());
}

TEST(KeyDerivation, PBKDF2AgreesWithOpenSSL) {
  struct Case {
    const char* password;
    const char* salt;
    int32_t iterations, bits;
  };
  // The lengths cover output of one byte, exactly one 32-byte SHA-256 block, and more than one
  // block: 320 bits is 40 bytes and 520 bits is 65, which needs three blocks. The non-ASCII
  // password checks that text is hashed as UTF-8, the form openssl receives.
  const Case cases[] = {{"password", "salt", 1, 256}, {"password", "salt", 1000, 320}, {"pässword", "NaCl", 7, 8},
                        {"", "salt", 3, 520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const UString password = UTF8ToStr(BytesOf(c.password));
    const ByteArray derived =
        TElSymmetricKeyMaterial::DeriveKeyMaterial(c.bits, password, BytesOf(c.salt), c.iterations, kdaPKCS5v2);
    std::string expected =
        ShellOutput("openssl kdf -keylen " + std::to_string(c.bits / 8) + " -kdfopt digest:SHA256 -kdfopt 'pass:" +
                   c.password + "' -kdfopt salt:" + c.salt + " -kdfopt iter:" + std::to_string(c.iterations) +
                   " PBKDF2");
    // openssl prints the key as upper-case hex pairs separated by colons and ends with a newline;
    // both separators go before the case is lowered to match ToLowerHex.
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char ch) { return ch == ':' || ch == '\n'; }),
                   expected.end());
    std::transform(expected.begin(), expected.end(), expected.begin(), [](char ch) { return std::tolower(ch); });
    EXPECT_EQ(ToLowerHex(derived), expected);
  }
}

TEST(KeyDerivation, ScryptAgreesWithPython) {
  struct Case {
    const char* password;
    const char* salt;
    int32_t cost, bits;
  };
  // The cost is scrypt's N, so each value is a power of two above 1. The script fixes r=8 and p=1,
  // and agreement therefore also pins those values in the derivation.
  const Case cases[] = {{"password", "NaCl", 1024, 512}, {"pleaseletmein", "SodiumChloride", 16, 128},
                        {"", "", 2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const ByteArray derived = TElSymmetricKeyMaterial::DeriveKeyMaterial(
        c.bits, UTF8ToStr(BytesOf(c.password)), BytesOf(c.salt), c.cost, kdaSCrypt);
    // The Python code uses only single quotes, because the shell command wraps it in double
    // quotes.
    const std::string script = std::string("import hashlib; print(hashlib.scrypt(b'") + c.password + "', salt=b'" +
                               c.salt + "', n=" + std::to_string(c.cost) + ", r=8, p=1, dklen=" +
                               std::to_string(c.bits / 8) + ").hex())";
    std::string expected = ShellOutput("/usr/bin/python3 -c \"" + script + "\"");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(ToLowerHex(derived), expected);
  }
}

TEST(KeyDerivation, DeriveKeySetsTheKeyAndOtherSchemesAreRefused) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  TElSymmetricKeyMaterial material(0x7007, provider.get());
  material.DeriveKey(256, u"password", BytesOf("salt"), 2);
  EXPECT_EQ(material.GetKey(),
            TElSymmetricKeyMaterial::DeriveKeyMaterial(256, u"password", BytesOf("salt"), 2, kdaPKCS5v2));
  // The short form takes the salt as text and must give the same key as the explicit call with
  // 1000 iterations and PKCS5v2.
  material.DeriveKey(128, u"password", u"salt");
  EXPECT_EQ(material.GetKey(),
            TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"password", BytesOf("salt"), 1000, kdaPKCS5v2));

  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElBCryptException>(
                [] { TElSymmetricKeyMaterial::DeriveKeyMaterial(256, u"pw", ByteArray(16), 4, kdaBCrypt); }, &message),
            0);
  EXPECT_EQ(message, "BCrypt key derivation function output length is limited to 192 bits");
  // scrypt needs a power-of-two cost.
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"pw", ByteArray(16), 1000, kdaSCrypt),
               EElSymmetricCryptoError);
  // 1 is a power of two, yet scrypt requires a cost greater than 1, so this checks the lower bound
  // separately from the 1000 above.
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"pw", ByteArray(16), 1, kdaSCrypt),
               EElSymmetricCryptoError);
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(12, u"pw", ByteArray(16), 4, kdaPKCS5v2),
               EElSymmetricCryptoError);
}

// bcrypt takes a 16-byte salt, a cost of 4 to 31, whole bytes and a password without NUL; the
// derivation refuses the rest instead of padding, wrapping or cutting it.
TEST(KeyDerivation, BCryptRefusesWhatTheAlgorithmCannotTake) {
  // Each case breaks one rule and keeps the other values acceptable, so a refusal points to that
  // one parameter.
  struct Case {
    const char* name;
    int32_t bits;
    // A string object rather than a pointer, so that the last case can carry its explicit length
    // of 3 past the embedded NUL.
    UString password;
    size_t saltSize;
    int32_t cost;
  };
  const Case cases[] = {
      {"no output", 0, u"pw", 16, 4},
      {"negative length", -8, u"pw", 16, 4},
      {"partial byte", 12, u"pw", 16, 4},
      {"empty salt", 128, u"pw", 0, 4},
      {"15-byte salt", 128, u"pw", 15, 4},
      {"17-byte salt", 128, u"pw", 17, 4},
      {"32-byte salt", 128, u"pw", 32, 4},
      {"cost 3", 128, u"pw", 16, 3},
      {"cost 0", 128, u"pw", 16, 0},
      {"negative cost", 128, u"pw", 16, -1},
      {"cost 32", 128, u"pw", 16, 32},
      {"NUL inside the password", 128, UString(u"a\0b", 3), 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>(
                  [&] {
                    TElSymmetricKeyMaterial::DeriveKeyMaterial(c.bits, c.password, ByteArray(c.saltSize), c.cost,
                                                               kdaBCrypt);
                  },
                  &message),
              0);
    EXPECT_EQ(message, "Invalid key derivation parameters");
  }
  // The length limit is checked first and has its own error.
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(193, u"pw", ByteArray(16), 4, kdaBCrypt),
               EElBCryptException);
  // Salt size and cost are invalid here as well, so getting the length error shows that the length
  // limit is tested before them.
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(200, u"pw", ByteArray(3), 99, kdaBCrypt),
               EElBCryptException);
  // 192 bits is the largest length accepted, and it gives 24 bytes.
  EXPECT_EQ(TElSymmetricKeyMaterial::DeriveKeyMaterial(192, u"pw", ByteArray(16), 4, kdaBCrypt).size(), 24u);
}

}  // namespace
}  // namespace selvaro
