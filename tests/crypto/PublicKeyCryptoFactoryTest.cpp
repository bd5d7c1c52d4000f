// The public-key crypto factory: its classes in their order, which class claims which algorithm,
// what the classes of the kinds without a computation do, and how a key file of unknown kind is
// tried.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/crypto/SBPublicKeyCryptoKinds.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "tests/support/TestErrors.h"

namespace selvaro {
namespace {

using namespace testing;

// The registered classes, in order, each by its own key code.
TEST(PublicKeyCryptoFactoryClasses, SevenInOrder) {
  TElPublicKeyCryptoFactory factory(static_cast<TElCustomCryptoProvider*>(nullptr));
  // The position of a row is the class's index in the factory, so the rows follow registration
  // order and not the order of the codes: DH, 0x7407, stands third, before ElGamal, 0x7403.
  struct Expected {
    int32_t code;
    const char16_t* name;
  };
  const Expected expected[] = {{0x7401, u"RSA"},     {0x7402, u"DSA"},
                               {0x7407, u"DH"},      {0x7403, u"ElGamal"},
                               {0x7405, u"ECDSA"},   {0x7404, u"GOST R 34.10-94"},
                               {0x740A, u"GOST R 34.10-2001"}};
  // Stops the test on a wrong count, since the loop below asks for the classes at indexes 0 to 6
  // and reads a table row for each.
  ASSERT_EQ(factory.GetRegisteredClassCount(), 7);
  for (int32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const TElPublicKeyCryptoClass& cls = factory.GetRegisteredClass(i);
    EXPECT_TRUE(cls.IsAlgorithmSupported(expected[i].code));
    // Each class claims only its own key code.
    for (const Expected& other : expected) {
      // Seven classes against the six other codes make 42 refusals. They cover the codes of this
      // table alone; the ECDSA class also claims 0x7406 and 0x7409, as the next test shows.
      if (other.code != expected[i].code) {
        EXPECT_FALSE(cls.IsAlgorithmSupported(other.code)) << std::hex << other.code;
      }
    }
    auto object = cls.Create(expected[i].code, nullptr, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetName(), expected[i].name);
  }
}

// Which class the factory answers with, by algorithm code and by OID.
TEST(PublicKeyCryptoFactoryClasses, ClaimsByCodeAndOID) {
  TElPublicKeyCryptoFactory factory(static_cast<TElCustomCryptoProvider*>(nullptr));
  using Is = bool (*)(TElPublicKeyCrypto*);
  // The predicates capture nothing, so they convert to the plain function pointer type of the
  // table. The dynamic_cast also accepts derived classes, so a kind derived from another would
  // satisfy both predicates.
  const Is rsa = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElRSAPublicKeyCrypto*>(c) != nullptr; };
  const Is dsa = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElDSAPublicKeyCrypto*>(c) != nullptr; };
  const Is dh = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElDHPublicKeyCrypto*>(c) != nullptr; };
  const Is elgamal = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElElGamalPublicKeyCrypto*>(c) != nullptr; };
  const Is ecdsa = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElECDSAPublicKeyCrypto*>(c) != nullptr; };
  const Is gost94 = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElGOST94PublicKeyCrypto*>(c) != nullptr; };
  const Is gost2001 = [](TElPublicKeyCrypto* c) { return dynamic_cast<TElGOST2001PublicKeyCrypto*>(c) != nullptr; };
  // A row names one algorithm in up to two ways, by code and by OID, and both have to lead to the
  // same class. A way that the row lacks is marked and skipped.
  struct Row {
    const char* what;
    // Zero cannot mark a missing code, because 0 is the code of rsaEncryption. The marker also
    // differs from 0x7FFF, which is really looked up as an unknown code.
    int32_t code;  // 0x7FFE: the row has no code
    ByteArray oid;  // empty: the row has no OID
    Is is;          // null: nobody claims it
  };
  // The last four rows expect no class. Among them 0x7408 lies between two claimed codes, 0x7407
  // for DH and 0x7409 for ECDSA, so a class that claimed the whole range would be noticed.
  const Row rows[] = {
      {"rsaEncryption", 0, ByteArray(SB_OID_RSAENCRYPTION), rsa},
      {"sha256WithRSAEncryption", 8, ByteArray(SB_OID_SHA256_RSAENCRYPTION), rsa},
      {"RSA key code", 0x7401, {}, rsa},
      {"RSASSA-PSS", 11, ByteArray(SB_OID_RSAPSS), rsa},
      {"id-dsa", 4, ByteArray(SB_OID_DSA), dsa},
      {"id-dsa, old OID", 0x7FFE, ByteArray(SB_OID_DSA_ALT), dsa},
      {"dsa-with-sha1", 5, ByteArray(SB_OID_DSA_SHA1), dsa},
      {"dsa-with-sha256", 35, ByteArray(SB_OID_DSA_SHA256), dsa},
      {"DSA key code", 0x7402, {}, dsa},
      {"Diffie-Hellman", 6, ByteArray(SB_OID_DH), dh},
      {"DH key code", 0x7407, {}, dh},
      {"ElGamal", 14, ByteArray(SB_OID_ELGAMAL), elgamal},
      {"ElGamal key code", 0x7403, {}, elgamal},
      {"EC key", 21, ByteArray(SB_OID_EC_KEY), ecdsa},
      {"ecdsa-with-SHA256", 18, ByteArray(SB_OID_ECDSA_SHA256), ecdsa},
      {"plain ECDSA with SHA-256", 29, ByteArray(SB_OID_ECDSA_PLAIN_SHA256), ecdsa},
      {"EC key code", 0x7405, {}, ecdsa},
      {"ECDSA code", 0x7406, {}, ecdsa},
      {"second EC code", 0x7409, {}, ecdsa},
      {"GOST R 34.10-94 key", 23, ByteArray(SB_OID_GOST_R3410_1994), gost94},
      {"GOST R 34.11 with 34.10-94", 25, ByteArray(SB_OID_GOST_R3411_WITH_GOST3410_1994), gost94},
      {"GOST R 34.10-94 code", 0x7404, {}, gost94},
      {"GOST R 34.10-2001 key", 24, ByteArray(SB_OID_GOST_R3410_2001), gost2001},
      {"GOST R 34.11 with 34.10-2001", 26, ByteArray(SB_OID_GOST_R3411_WITH_GOST3410_2001), gost2001},
      {"GOST R 34.10-2001 code", 0x740A, {}, gost2001},
      {"SHA-256, a hash", 0x7104, ByteArray(SB_OID_SHA256), nullptr},
      {"unknown", 0x7FFF, ByteArray{0x2A, 0x03, 0x04}, nullptr},
      {"0x7408", 0x7408, {}, nullptr},
      {"unassigned certificate id", 40, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.code != 0x7FFE) {
      // The support query and the creation have to agree: a supported code yields an object, an
      // unsupported one yields null and no exception.
      EXPECT_EQ(factory.IsAlgorithmSupported(row.code), row.is != nullptr);
      auto object = factory.CreateInstance(row.code);
      if (row.is == nullptr) {
        EXPECT_EQ(object, nullptr);
      } else {
        // A null here ends the whole test, so the rows after it go unchecked in that run.
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(row.is(object.get()));
      }
    }
    if (!row.oid.empty()) {
      EXPECT_EQ(factory.IsAlgorithmSupported(row.oid), row.is != nullptr);
      auto object = factory.CreateInstance(row.oid);
      if (row.is == nullptr) {
        EXPECT_EQ(object, nullptr);
      } else {
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(row.is(object.get()));
      }
    }
  }
  // The loop skips empty OIDs, so the empty identifier gets its own check: it is unsupported and
  // yields null.
  EXPECT_FALSE(factory.IsAlgorithmSupported(ByteArray{}));
  EXPECT_EQ(factory.CreateInstance(ByteArray{}), nullptr);
  // The identifier and its hash stay with the object.
  auto ecdsaSha256 = factory.CreateInstance(ByteArray(SB_OID_ECDSA_SHA256));
  // The table checks the class alone. Here the OID must also have set the hash: 0x7104 is the code
  // that the table lists for SHA-256.
  EXPECT_EQ(ecdsaSha256->GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(static_cast<TElECDSAPublicKeyCrypto*>(ecdsaSha256.get())->OID(), ByteArray(SB_OID_ECDSA_SHA256));
}

// The classes of the kinds without a computation: they refuse other families' algorithms and
// other kinds' key material, and every operation raises "Unsupported operation".
TEST(PublicKeyCryptoFactoryClasses, KindsRefuseWhatTheyDoNotCompute) {
  // The constructor itself raises the error. The message gives the code in decimal: 0x7401 is
  // 29697. For an OID it gives the dotted form, as the next check shows.
  EXPECT_EQ(MessageOf([] { TElDSAPublicKeyCrypto crypto(0x7401, nullptr, nullptr); }), "Unsupported algorithm: 29697");
  EXPECT_EQ(MessageOf([] { TElECDSAPublicKeyCrypto crypto(ByteArray(SB_OID_DSA), nullptr, nullptr); }),
            "Unsupported algorithm: 1.2.840.10040.4.1");

  TElPublicKeyCryptoFactory factory(static_cast<TElCustomCryptoProvider*>(nullptr));
  // The key materials are declared outside the loop because the crypto objects receive plain
  // pointers to them; this way they outlive every object that the loop creates.
  TElDSAKeyMaterial dsaKey;
  TElECKeyMaterial ecKey;
  TElRSAKeyMaterial rsaKey(static_cast<TElCustomCryptoProvider*>(nullptr));
  // These are the seven registered key codes without 0x7401, since RSA does compute. RSA key
  // material is therefore foreign to all six.
  for (int32_t code : {0x7402, 0x7407, 0x7403, 0x7405, 0x7404, 0x740A}) {
    SCOPED_TRACE(::testing::Message() << std::hex << code);
    auto crypto = factory.CreateInstance(code);
    ASSERT_NE(crypto, nullptr);
    EXPECT_FALSE(crypto->GetSupportsSigning());
    EXPECT_FALSE(crypto->GetSupportsEncryption());
    EXPECT_EQ(MessageOf([&] { crypto->SetKeyMaterial(&rsaKey); }), "Bad key material");
    // DSA and EC go on with key material set, the other four without any, so the operations below
    // must raise the same error in both situations. The casts are needed because the two material
    // pointer types differ and the conditional needs one common type.
    TElPublicKeyMaterial* own = code == 0x7402 ? static_cast<TElPublicKeyMaterial*>(&dsaKey)
                                : code == 0x7405 ? static_cast<TElPublicKeyMaterial*>(&ecKey)
                                                 : nullptr;
    if (own != nullptr) {
      crypto->SetKeyMaterial(own);
      EXPECT_EQ(crypto->KeyMaterial(), own);
    }
    const ByteArray data(32, 0x5A);
    // The buffer starts as zeros, which the last check relies on, and at 512 bytes for 32 bytes of
    // input it leaves little room for a size error to come first.
    ByteArray out(512);
    int32_t size = static_cast<int32_t>(out.size());
    EXPECT_EQ(MessageOf([&] { crypto->SignDetached(data.data(), 32, out.data(), size); }), "Unsupported operation");
    EXPECT_EQ(MessageOf([&] { crypto->Encrypt(data.data(), 32, out.data(), size); }), "Unsupported operation");
    EXPECT_EQ(MessageOf([&] { crypto->Decrypt(data.data(), 32, out.data(), size); }), "Unsupported operation");
    // The data also serves as the signature; its content does not matter, because the call has to
    // raise before any comparison counts.
    EXPECT_EQ(MessageOf([&] { crypto->VerifyDetached(data.data(), 32, data.data(), 32); }), "Unsupported operation");
    EXPECT_EQ(out, ByteArray(512, 0)) << "nothing written";
  }
}

// A provider key that fails its imports with an error of the test's choosing, to watch how the
// factory's key loading treats each kind of failure.
class FailingImportKey : public ToyKey {
 public:
  // Everything but the two imports comes from ToyKey. That includes Clone, which builds a plain
  // ToyKey, so a clone would not carry the failing imports.
  FailingImportKey(TElCustomCryptoProvider* provider, std::function<void()> fail)
      : ToyKey(provider, 0x7401, true, 1024), FFail(std::move(fail)) {}
  void ImportSecret(const void*, int32_t, TElRelativeDistinguishedName*) override { FFail(); }
  void ImportPublic(const void*, int32_t, TElRelativeDistinguishedName*) override { FFail(); }

 private:
  std::function<void()> FFail;
};

// Replaces the RSA entry of the built-in provider's registry for one scope, so that RSA keys
// created meanwhile fail their imports with the given error. The constructor saves the old entry
// and the destructor puts it back, also when the scope is left by an exception. Nested uses must
// end in reverse order, which local variables do by themselves.
class ScopedFailingRSA {
 public:
  explicit ScopedFailingRSA(std::function<void()> fail) {
    // The old entry has to be read before the new one is registered; afterwards the lookup would
    // find the failing entry, and the destructor would restore that.
    FindBuiltInPublicKeyAlgorithm(0x7401, FPrevious);
    TElBuiltInPublicKeyAlgorithm entry;
    // The function is captured by value and copied into each key, so the entry can create more
    // than one key and does not depend on the constructor's argument, which is gone by then.
    entry.CreateKey = [fail](TElCustomCryptoProvider* provider) {
      return std::unique_ptr<TElCustomCryptoKey>(std::make_unique<FailingImportKey>(provider, fail));
    };
    RegisterBuiltInPublicKeyAlgorithm(0x7401, std::move(entry));
  }
  ~ScopedFailingRSA() { RegisterBuiltInPublicKeyAlgorithm(0x7401, FPrevious); }
  // A copy would write the saved entry back a second time at the end of its own life, possibly
  // over a later registration.
  ScopedFailingRSA(const ScopedFailingRSA&) = delete;
  ScopedFailingRSA& operator=(const ScopedFailingRSA&) = delete;

 private:
  TElBuiltInPublicKeyAlgorithm FPrevious;
};

// Loading a key of unknown kind takes a failed import as a sign to try something else, unless the
// error is a fatal one, which must reach the caller. Each block has its own scope, so the real RSA
// entry is back before the next replacement starts.
TEST(PublicKeyCryptoFactoryLoading, FatalErrorsPassOthersMoveOn) {
  TElPublicKeyCryptoFactory factory(static_cast<TElCustomCryptoProvider*>(nullptr));
  // The bytes fit no key format, so once RSA has failed no other attempt succeeds either and the
  // first block can expect null.
  const ByteArray bytes = BytesOf("no key of any kind");
  {
    // An error of any other kind than the fatal ones only means "not an RSA key".
    ScopedFailingRSA failing([] { throw std::out_of_range("index"); });
    EXPECT_EQ(factory.CreateKeyInstance(bytes.data(), static_cast<int32_t>(bytes.size()), u""), nullptr);
  }
  {
    ScopedFailingRSA failing([] { throw EElAbstractError("abstract"); });
    EXPECT_THROW(factory.CreateKeyInstance(bytes.data(), static_cast<int32_t>(bytes.size()), u""), EElAbstractError);
  }
  {
    // Running out of memory says nothing about the key's kind; if it were swallowed, the caller
    // would get null as if the bytes held no key.
    ScopedFailingRSA failing([] { throw std::bad_alloc(); });
    EXPECT_THROW(factory.CreateKeyInstance(bytes.data(), static_cast<int32_t>(bytes.size()), u""), std::bad_alloc);
  }
}

}  // namespace
}  // namespace selvaro
