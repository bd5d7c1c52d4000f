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
#include "security/crypto/SBSymmetricCrypto.h"

namespace selvaro {
namespace {

using testing::Bytes;
using testing::ErrorCodeOf;
using testing::Hex;
using testing::RunCommand;

// A key that keeps whatever properties it is given, as token and store keys do.
class PropertyKey : public TElBuiltInValueCryptoKey {
 public:
  explicit PropertyKey(TElCustomCryptoProvider* provider) : TElBuiltInValueCryptoKey(provider, 0x7401) {}
  ByteArray GetKeyProp(const ByteArray& id, const ByteArray& def = {}) override {
    auto it = FProps.find(id);
    return it == FProps.end() ? def : it->second;
  }
  void SetKeyProp(const ByteArray& id, const ByteArray& value) override { FProps[id] = value; }
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* = nullptr) override { return nullptr; }

 private:
  std::map<ByteArray, ByteArray> FProps;
};

class KeyMaterialTest : public ::testing::Test {
 protected:
  KeyMaterialTest() {
    FProvider->SetOnDestroyObject(
        [this](TElCustomCryptoProvider*, TElCryptoProviderObject* obj) { FDestroyed.push_back(obj); });
  }
  std::unique_ptr<TElBuiltInCryptoProvider> FProvider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  std::vector<TElCryptoProviderObject*> FDestroyed;
};

TEST_F(KeyMaterialTest, EmptyBase) {
  TElKeyMaterial material;
  EXPECT_EQ(material.Algorithm(), 0x7FFF);
  EXPECT_FALSE(material.Valid());
  EXPECT_EQ(material.Bits(), 0);
  EXPECT_TRUE(material.GetKeyID().empty());
  EXPECT_TRUE(material.GetKeySubject().empty());
  material.SetKeyID(ByteArray{1});  // nothing to write to
  material.Invalidate();
  std::string message;
  EXPECT_EQ(ErrorCodeOf([&] { material.Clone(); }, &message), 0);
  EXPECT_EQ(message, "Not implemented");
  EXPECT_EQ(ErrorCodeOf([&] { material.Assign(nullptr); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { material.Equals(nullptr, true); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { material.AssignCryptoKey(nullptr); }), 0);
  EXPECT_THROW(material.GetProviderName(), EElCryptoKeyError);
}

TEST_F(KeyMaterialTest, KeyIdentifierFallsBackAndWritesAllThree) {
  auto key = std::make_unique<PropertyKey>(FProvider.get());
  PropertyKey* raw = key.get();
  TElKeyMaterial material(std::move(key), nullptr);
  EXPECT_EQ(material.CryptoProvider(), FProvider.get());
  raw->SetKeyProp(SB_KEYPROP_WIN32_CONTAINERNAME, ByteArray{9});
  EXPECT_EQ(material.GetKeyID(), ByteArray{9});
  raw->SetKeyProp(SB_KEYPROP_PKCS11_ID, ByteArray{1, 2});
  EXPECT_EQ(material.GetKeyID(), (ByteArray{1, 2}));
  material.SetKeyID(ByteArray{0x0A});
  for (const ByteArray* id : {&SB_KEYPROP_ID, &SB_KEYPROP_PKCS11_ID, &SB_KEYPROP_WIN32_CONTAINERNAME}) {
    EXPECT_EQ(raw->GetKeyProp(*id), ByteArray{0x0A});
  }
  material.SetKeySubject(Bytes("subject"));
  EXPECT_EQ(raw->GetKeyProp(SB_KEYPROP_PKCS11_SUBJECT), Bytes("subject"));
  material.SetProviderName(u"Sağlayıcı");
  EXPECT_EQ(raw->GetKeyProp(SB_KEYPROP_WIN32_PROVIDERNAME), Bytes("Sa\xC4\x9Flay\xC4\xB1\x63\xC4\xB1"));
  EXPECT_EQ(material.GetProviderName(), u"Sağlayıcı");
  EXPECT_EQ(material.Algorithm(), 0x7401);
}

TEST_F(KeyMaterialTest, InvalidateReleasesThroughTheProviderOnce) {
  auto key = FProvider->CreateKey(0x7005, 0);
  TElCustomCryptoKey* raw = key.get();
  TElKeyMaterial material(std::move(key), nullptr);
  material.Invalidate();
  EXPECT_EQ(material.CryptoKey(), nullptr);
  EXPECT_EQ(FDestroyed, std::vector<TElCryptoProviderObject*>{raw});
  material.Invalidate();
  EXPECT_EQ(FDestroyed.size(), 1u);
}

TEST_F(KeyMaterialTest, SymmetricMaterialReleasesItsKeyWhenDestroyed) {
  auto key = FProvider->CreateKey(0x7005, 0);
  TElCustomCryptoKey* raw = key.get();
  {
    TElSymmetricKeyMaterial material(std::move(key), static_cast<TElCustomCryptoProvider*>(nullptr));
    EXPECT_TRUE(material.Valid());
    EXPECT_EQ(material.Algorithm(), 0x7005);
  }
  EXPECT_EQ(FDestroyed, std::vector<TElCryptoProviderObject*>{raw});
}

TEST_F(KeyMaterialTest, GeneratedIVs) {
  TElSymmetricKeyMaterial material(FProvider.get());
  EXPECT_EQ(material.Algorithm(), 0x7022);
  material.GenerateIV(128);
  EXPECT_EQ(material.GetIV().size(), 16u);
  material.GenerateIV(0);
  EXPECT_TRUE(material.GetIV().empty());
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>([&] { material.GenerateIV(12); }, &message), 0);
  EXPECT_EQ(message, "Invalid input block size");
  EXPECT_THROW(material.GenerateIV(-8), EElSymmetricCryptoError);
}

TEST_F(KeyMaterialTest, StreamRoundTripAndShortInput) {
  TElSymmetricKeyMaterial source(0x7005, FProvider.get());
  source.Generate(128);
  source.GenerateIV(128);
  std::stringstream stream;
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
  untouched.SetKey(ByteArray{7});
  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElSymmetricCryptoError>([&] { untouched.Load(shortStream, 0); }, &message), 0);
  EXPECT_EQ(message, "Invalid key format");
  EXPECT_EQ(untouched.GetKey(), ByteArray{7});

  // A blob announcing more key bytes than the stream holds.
  std::stringstream truncated;
  source.Save(truncated);
  std::string bytes = truncated.str();
  bytes.resize(bytes.size() - 1);
  std::stringstream cut(bytes);
  EXPECT_THROW(untouched.Load(cut, 0), EElSymmetricCryptoError);
  EXPECT_EQ(untouched.GetKey(), ByteArray{7});
}

TEST(KeyDerivation, PBKDF2AgreesWithOpenSSL) {
  struct Case {
    const char* password;
    const char* salt;
    int32_t iterations, bits;
  };
  const Case cases[] = {{"password", "salt", 1, 256}, {"password", "salt", 1000, 320}, {"pässword", "NaCl", 7, 8},
                        {"", "salt", 3, 520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const UString password = UTF8ToStr(Bytes(c.password));
    const ByteArray derived =
        TElSymmetricKeyMaterial::DeriveKeyMaterial(c.bits, password, Bytes(c.salt), c.iterations, kdaPKCS5v2);
    std::string expected =
        RunCommand("openssl kdf -keylen " + std::to_string(c.bits / 8) + " -kdfopt digest:SHA256 -kdfopt 'pass:" +
                   c.password + "' -kdfopt salt:" + c.salt + " -kdfopt iter:" + std::to_string(c.iterations) +
                   " PBKDF2");
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char ch) { return ch == ':' || ch == '\n'; }),
                   expected.end());
    std::transform(expected.begin(), expected.end(), expected.begin(), [](char ch) { return std::tolower(ch); });
    EXPECT_EQ(Hex(derived), expected);
  }
}

TEST(KeyDerivation, ScryptAgreesWithPython) {
  struct Case {
    const char* password;
    const char* salt;
    int32_t cost, bits;
  };
  const Case cases[] = {{"password", "NaCl", 1024, 512}, {"pleaseletmein", "SodiumChloride", 16, 128},
                        {"", "", 2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const ByteArray derived = TElSymmetricKeyMaterial::DeriveKeyMaterial(
        c.bits, UTF8ToStr(Bytes(c.password)), Bytes(c.salt), c.cost, kdaSCrypt);
    const std::string script = std::string("import hashlib; print(hashlib.scrypt(b'") + c.password + "', salt=b'" +
                               c.salt + "', n=" + std::to_string(c.cost) + ", r=8, p=1, dklen=" +
                               std::to_string(c.bits / 8) + ").hex())";
    std::string expected = RunCommand("/usr/bin/python3 -c \"" + script + "\"");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(Hex(derived), expected);
  }
}

TEST(KeyDerivation, DeriveKeySetsTheKeyAndOtherSchemesAreRefused) {
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  TElSymmetricKeyMaterial material(0x7007, provider.get());
  material.DeriveKey(256, u"password", Bytes("salt"), 2);
  EXPECT_EQ(material.GetKey(),
            TElSymmetricKeyMaterial::DeriveKeyMaterial(256, u"password", Bytes("salt"), 2, kdaPKCS5v2));
  material.DeriveKey(128, u"password", u"salt");
  EXPECT_EQ(material.GetKey(),
            TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"password", Bytes("salt"), 1000, kdaPKCS5v2));

  std::string message;
  EXPECT_EQ(ErrorCodeOf<EElBCryptException>(
                [] { TElSymmetricKeyMaterial::DeriveKeyMaterial(256, u"pw", ByteArray(16), 4, kdaBCrypt); }, &message),
            0);
  EXPECT_EQ(message, "BCrypt key derivation function output length is limited to 192 bits");
  // scrypt needs a power-of-two cost.
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"pw", ByteArray(16), 1000, kdaSCrypt),
               EElSymmetricCryptoError);
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(128, u"pw", ByteArray(16), 1, kdaSCrypt),
               EElSymmetricCryptoError);
  EXPECT_THROW(TElSymmetricKeyMaterial::DeriveKeyMaterial(12, u"pw", ByteArray(16), 4, kdaPKCS5v2),
               EElSymmetricCryptoError);
}

}  // namespace
}  // namespace selvaro
