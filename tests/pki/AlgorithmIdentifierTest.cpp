/*
 * Tests the TElAlgorithmIdentifier classes by feeding them DER and checking which concrete class
 * comes out, what it reports and which bytes it writes back. Identifier builds the input, FromDer
 * loads it and Save encodes the result again, so a round trip can be compared byte for byte.
 * Refusals go through ExpectRefused, which takes the expected message, so a malformed identifier,
 * bad parameters and an unknown OID are told apart. The last test repeats the round trip on
 * installed CA certificates and is skipped when there are none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "security/base/SBConstants.h"
#include "security/base/SBEncoding.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

ByteArray Oid(const SBConstArray& c) { return c.ToArray(); }

// Puts the parameters after the OID exactly as given, so a test can pass none, one, or a second
// one that the format does not allow.
ByteArray Identifier(const SBConstArray& oid, std::initializer_list<ByteArray> params) {
  std::vector<ByteArray> items{WriteOID(oid.ToArray())};
  items.insert(items.end(), params.begin(), params.end());
  return WriteArraySequence(items);
}

std::unique_ptr<TElAlgorithmIdentifier> FromDer(const ByteArray& der) {
  return TElAlgorithmIdentifier::CreateFromBuffer(der);
}

ByteArray Save(const TElAlgorithmIdentifier& id) {
  size_t size = 0;
  // With a null buffer the call reports the needed length through size, and its return value is of
  // no interest here. The second call must then succeed with a buffer of that length.
  id.SaveToBuffer(nullptr, size);
  ByteArray out(size);
  EXPECT_TRUE(id.SaveToBuffer(out.data(), size));
  return out;
}

// Every refusal here is an EElAlgorithmIdentifierError without a code.
template <class Call>
void ExpectRefused(Call&& call, const char* message) {
  ExpectError<EElAlgorithmIdentifierError>(call, 0, message);
}

TEST(AlgorithmIdentifier, RsaEncryptionWithNull) {
  auto id = FromDer(Identifier(SB_OID_RSAENCRYPTION, {WriteNULL()}));
  auto* rsa = dynamic_cast<TElRSAAlgorithmIdentifier*>(id.get());
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(rsa->GetAlgorithm(), 0);
  EXPECT_TRUE(rsa->GetIsPublicKeyAlgorithm());
  EXPECT_TRUE(rsa->GetIsSignatureAlgorithm());
  // rsaEncryption names a key type and no hash, so the getter gives 0x7FFF, the value
  // RsaHashSelection also sees after an unsupported hash.
  EXPECT_EQ(rsa->GetSignatureHashAlgorithm(), 0x7FFF);
  EXPECT_EQ(rsa->WriteParameters(), WriteNULL());
}

TEST(AlgorithmIdentifier, RsaSignatureWithoutParametersSavesNull) {
  auto id = FromDer(Identifier(SB_OID_SHA256_RSAENCRYPTION, {}));
  EXPECT_EQ(id->GetAlgorithm(), 8);
  EXPECT_EQ(id->GetSignatureHashAlgorithm(), 0x7104);
  EXPECT_FALSE(id->GetIsPublicKeyAlgorithm());
  // The input was 300B with the 11-byte OID element alone. Saving appends NULL (0500), so the
  // length becomes 11 + 2 = 13, or 0D.
  EXPECT_EQ(ToHex(Save(*id)), "300D06092A864886F70D01010B0500");
  // an INTEGER parameter is accepted too
  EXPECT_NO_THROW(FromDer(Identifier(SB_OID_SHA1_RSAENCRYPTION, {WriteInteger(1)})));
}

TEST(AlgorithmIdentifier, MalformedAndUnknownIdentifiers) {
  ExpectRefused([] { FromDer(Identifier(SB_OID_RSAENCRYPTION, {WriteOctetString({})})); },
              SInvalidAlgorithmIdentifierParameters);
  // One NULL is accepted, so this refusal is about the number of children and carries the
  // identifier message, not the parameters one.
  ExpectRefused([] { FromDer(Identifier(SB_OID_RSAENCRYPTION, {WriteNULL(), WriteNULL()})); },
              SInvalidAlgorithmIdentifier);
  // Four broken shapes follow: an empty SEQUENCE, a NULL where the OID belongs, a length of 3 with
  // no content behind it, and an outer element that is no SEQUENCE.
  ExpectRefused([] { FromDer(FromHex("3000")); }, SInvalidAlgorithmIdentifier);
  ExpectRefused([] { FromDer(FromHex("30020500")); }, SInvalidAlgorithmIdentifier);
  ExpectRefused([] { FromDer(FromHex("3003")); }, SInvalidAlgorithmIdentifier);
  ExpectRefused([] { FromDer(FromHex("0500")); }, SInvalidAlgorithmIdentifier);
  // Ed25519 (1.3.101.112) is no family of ours
  ExpectRefused([] { FromDer(FromHex("300506032B6570")); }, SUnknownAlgorithmIdentifier);
  // The OID factory refuses the MD5 hash identifier, although FromDer loads it as an RSA
  // identifier in FactoryPicksTheFamily. The two ways in do not accept the same set of OIDs.
  ExpectRefused([] { TElAlgorithmIdentifier::CreateByAlgorithmOID(Oid(SB_OID_MD5)); }, SUnknownAlgorithmIdentifier);
  // a family refuses another family's identifier when asked to load it
  TElRSAAlgorithmIdentifier rsa;
  TElASN1ConstrainedTag tree;
  ASSERT_TRUE(tree.LoadFromBuffer(Identifier(SB_OID_DSA, {})));
  // LoadFromBuffer hangs the parsed elements below a root tag, so the identifier itself is field 0
  // and not the tree.
  ExpectRefused([&] { rsa.LoadFromTag(static_cast<TElASN1ConstrainedTag&>(*tree.GetField(0))); },
              SUnknownAlgorithmIdentifier);
  ExpectRefused([&] { rsa.LoadFromBuffer(FromHex("30")); }, SInvalidAlgorithmIdentifier);
}

TEST(AlgorithmIdentifier, RsaHashSelection) {
  TElRSAAlgorithmIdentifier rsa;
  EXPECT_EQ(rsa.GetAlgorithmOID(), Oid(SB_OID_RSAENCRYPTION));
  struct {
    int32_t hash;
    SBConstArray oid;
    int32_t id;
  } cases[] = {{0x7101, SB_OID_SHA1_RSAENCRYPTION, 3},     {0x7104, SB_OID_SHA256_RSAENCRYPTION, 8},
               {0x7106, SB_OID_SHA512_RSAENCRYPTION, 10},  {0x7102, SB_OID_MD5_RSAENCRYPTION, 2},
               {0x7109, SB_OID_RIPEMD160_RSAENCRYPTION, 13}};
  for (const auto& c : cases) {
    // One object runs through all the cases, so the loop also shows that a new hash replaces the
    // OID and number left by the one before.
    rsa.SetHashAlgorithm(c.hash);
    EXPECT_EQ(rsa.GetAlgorithmOID(), c.oid.ToArray()) << c.hash;
    EXPECT_EQ(rsa.GetAlgorithm(), c.id);
    EXPECT_EQ(rsa.GetHashAlgorithm(), c.hash);
  }
  // The object still holds the RIPEMD160 identifier from the last case. An unsupported hash
  // neither throws nor keeps it, but falls back to rsaEncryption.
  rsa.SetHashAlgorithm(0x7108);  // MD4: no RSA signature identifier
  EXPECT_EQ(rsa.GetAlgorithmOID(), Oid(SB_OID_RSAENCRYPTION));
  EXPECT_EQ(rsa.GetHashAlgorithm(), 0x7FFF);
  rsa.SetAlgorithmOID(Oid(SB_OID_DSA));  // not an RSA identifier: nothing changes
  EXPECT_EQ(rsa.GetAlgorithmOID(), Oid(SB_OID_RSAENCRYPTION));
  EXPECT_TRUE(rsa.IsAlgorithmSupported(8));
  EXPECT_FALSE(rsa.IsAlgorithmSupported(4));
}

TEST(AlgorithmIdentifier, EqualsCloneAndAssign) {
  auto a = TElAlgorithmIdentifier::CreateByAlgorithmOID(Oid(SB_OID_SHA256_RSAENCRYPTION));
  auto b = TElAlgorithmIdentifier::CreateByAlgorithm(8);
  EXPECT_TRUE(a->Equals(*b));
  auto c = a->Clone();
  ASSERT_NE(dynamic_cast<TElRSAAlgorithmIdentifier*>(c.get()), nullptr);
  EXPECT_EQ(c->GetAlgorithmOID(), a->GetAlgorithmOID());
  EXPECT_EQ(c->GetSignatureHashAlgorithm(), 0x7104);
  // A default-constructed RSA identifier is rsaEncryption, so it differs from SHA-256 with RSA
  // although the class is the same.
  EXPECT_FALSE(a->Equals(TElRSAAlgorithmIdentifier()));

  TElDSAAlgorithmIdentifier dsa;
  ExpectRefused([&] { a->Assign(&dsa); }, SInvalidAlgorithmIdentifier);
  ExpectRefused([&] { a->Assign(nullptr); }, SInvalidAlgorithmIdentifier);
}

TEST(AlgorithmIdentifier, FactoryPicksTheFamily) {
  auto named = WriteOID(FromHex("2A8648CE3D030107"));  // prime256v1
  // The typed argument is a null pointer that is never dereferenced; it only carries the expected
  // class into decltype. Comparing typeid demands that exact class, where a dynamic_cast would
  // also let a derived one pass.
  auto check = [](const ByteArray& der, auto* typed) {
    auto id = FromDer(der);
    const TElAlgorithmIdentifier& object = *id;
    EXPECT_EQ(typeid(object), typeid(std::remove_pointer_t<decltype(typed)>)) << ToHex(der);
    EXPECT_EQ(ToHex(Save(*id)), ToHex(der));  // written back as read
    auto clone = id->Clone();
    EXPECT_TRUE(clone->Equals(*id));
  };
  check(Identifier(SB_OID_RSAPSS, {FromHex("3000")}), static_cast<TElRSAPSSAlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_RSAOAEP, {FromHex("3000")}), static_cast<TElRSAOAEPAlgorithmIdentifier*>(nullptr));
  // A tiny but consistent p, q, g: 11 divides 23 - 1 = 22, and 4 to the 11th power is 1 modulo 23.
  check(Identifier(SB_OID_DSA, {WriteArraySequence({WriteInteger(23), WriteInteger(11), WriteInteger(4)})}),
        static_cast<TElDSAAlgorithmIdentifier*>(nullptr));
  // The byte comparison in check means that no NULL may be added here, unlike the RSA signature
  // identifier saved in RsaSignatureWithoutParametersSavesNull.
  check(Identifier(SB_OID_DSA_SHA256, {}), static_cast<TElDSAAlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_DH, {WriteArraySequence({WriteInteger(23), WriteInteger(5)})}),
        static_cast<TElDHAlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_EC_KEY, {named}), static_cast<TElECAlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_ECDSA_SHA384, {}), static_cast<TElECDSAAlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_GOST_R3410_2001, {WriteArraySequence({named})}),
        static_cast<TElGOST3410AlgorithmIdentifier*>(nullptr));
  check(Identifier(SB_OID_GOST_R3411_WITH_GOST3410_2001, {}),
        static_cast<TElGOST3411WithGOST3410AlgorithmIdentifier*>(nullptr));
  // plain ECDSA comes only from the OID factory
  ExpectRefused([] { FromDer(Identifier(SB_OID_ECDSA_PLAIN_SHA256, {})); }, SUnknownAlgorithmIdentifier);
  auto plain = TElAlgorithmIdentifier::CreateByAlgorithmOID(Oid(SB_OID_ECDSA_PLAIN_SHA256));
  EXPECT_NE(dynamic_cast<TElECDSAAlgorithmIdentifier*>(plain.get()), nullptr);
  EXPECT_EQ(plain->GetAlgorithmOID(), Oid(SB_OID_ECDSA_PLAIN_SHA256));
  // a family's parameters must have a fitting kind
  ExpectRefused([] { FromDer(Identifier(SB_OID_DSA, {WriteInteger(1)})); }, SInvalidAlgorithmIdentifierParameters);
  // the MD5 hash identifier loads as an RSA identifier
  EXPECT_NE(dynamic_cast<TElRSAAlgorithmIdentifier*>(FromDer(Identifier(SB_OID_MD5, {WriteNULL()})).get()), nullptr);
}

// Every signature and key identifier of the CA certificates loads and saves back unchanged.
TEST(AlgorithmIdentifier, CaCertificateIdentifiersRoundTrip) {
  std::vector<ByteArray> certs = CaCertificates();
  if (certs.empty()) GTEST_SKIP() << "no CA certificates installed";
  int rsa = 0, ec = 0;
  for (const ByteArray& der : certs) {
    TElASN1ConstrainedTag tree;
    ASSERT_TRUE(tree.LoadFromBuffer(der));
    auto& cert = static_cast<TElASN1ConstrainedTag&>(*tree.GetField(0));
    auto& tbs = static_cast<TElASN1ConstrainedTag&>(*cert.GetField(0));
    // The version, tagged [0], is optional and shifts what follows. Serial number, signature,
    // issuer, validity and subject come next, so the key info is field 6 with a version and field
    // 5 without.
    int32_t first = tbs.GetField(0)->CheckType(0xA0, true) ? 1 : 0;
    auto& spki = static_cast<TElASN1ConstrainedTag&>(*tbs.GetField(first + 5));
    for (TElASN1CustomTag* tag : {cert.GetField(1), spki.GetField(0)}) {
      // The reference bytes are the tag encoded again from the tree, not a slice of the
      // certificate file.
      ByteArray original = ASN1SaveToByteArray(*tag);
      auto id = TElAlgorithmIdentifier::CreateFromTag(static_cast<TElASN1ConstrainedTag&>(*tag));
      EXPECT_EQ(ToHex(Save(*id)), ToHex(original));
      // Counts identifiers, not certificates: a root with an RSA key and a PKCS#1 RSA signature
      // adds two.
      rsa += dynamic_cast<TElRSAAlgorithmIdentifier*>(id.get()) != nullptr;
      ec += dynamic_cast<TElECAlgorithmIdentifier*>(id.get()) != nullptr;
    }
  }
  // Without these checks the test would pass even if the certificates had covered just one of the
  // two families.
  EXPECT_GT(rsa, 0);
  EXPECT_GT(ec, 0);
}

}  // namespace
}  // namespace selvaro
