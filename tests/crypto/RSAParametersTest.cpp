// Algorithm parameters of the RSA operation object and the RSA key material, read from and written
// to the identifiers openssl writes: RSASSA-PSS of a certificate's signature or key, RSAES-OAEP of
// a CMS recipient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/internal/RSADer.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/pki/SBX509.h"

namespace selvaro {
namespace {

using namespace testing;

using testing::RsaKeyFixture;

// The signatureAlgorithm element of a DER certificate.
ByteArray SignatureAlgorithmOf(const ByteArray& cert) {
  rsader::Reader top(cert);
  rsader::Element seq;
  std::vector<rsader::Element> parts;
  // A certificate is a SEQUENCE of exactly three elements: the signed body, the signatureAlgorithm
  // and the signature value. Any other shape gives an empty array, which the caller has to check
  // for.
  if (!top.Expect(0x30, seq) || !rsader::Children(seq.content, parts) || parts.size() != 3) return {};
  // An element holds its tag and content apart, so the header is put back here to give a whole
  // identifier that can be parsed or compared byte for byte.
  return rsader::Tlv(parts[1].tag, parts[1].content);
}

// The first AlgorithmIdentifier SEQUENCE of the DER that starts with the OID.
ByteArray IdentifierWithOID(const ByteArray& der, const ByteArray& oid) {
  const ByteArray oidTlv = rsader::Tlv(0x06, oid);
  // The scan starts at 2 because the two bytes before the OID must be the SEQUENCE tag and its
  // length. Only a one-byte length (below 0x80) matches, so an identifier with 128 or more bytes
  // of content is passed over.
  for (size_t i = 2; i + oidTlv.size() <= der.size(); ++i) {
    if (std::equal(oidTlv.begin(), oidTlv.end(), der.begin() + static_cast<std::ptrdiff_t>(i)) &&
        der[i - 2] == 0x30 && der[i - 1] < 0x80 && i + der[i - 1] <= der.size()) {
      // The length counts from the OID, not from the tag. With the OID at i = 50 and a length byte
      // of 0x2D (45), the slice is [48, 95): two header bytes and 45 of content.
      return ByteArray(der.begin() + static_cast<std::ptrdiff_t>(i - 2),
                       der.begin() + static_cast<std::ptrdiff_t>(i + der[i - 1]));
    }
  }
  return {};
}

ByteArray Saved(const TElAlgorithmIdentifier& id) {
  size_t size = 0;
  // The call with a null buffer only asks for the size; the second one fills the buffer. The final
  // resize drops whatever the second call did not use.
  id.SaveToBuffer(nullptr, size);
  ByteArray out(size);
  id.SaveToBuffer(out.data(), size);
  out.resize(size);
  return out;
}

// One openssl signing setup and what must be read from its certificate: hash is the library's
// number for the digest named in the options, salt is a length in bytes.
struct PSSCase {
  const char* opensslOptions;
  int32_t hash, salt;
  bool sameBytes;  // openssl writes what we write (it leaves out an all-default set entirely)
};

// For each case openssl signs a certificate, and its identifier goes through the operation object
// and then the key material. Both must give the same values and write the same bytes. The files
// are overwritten on every pass, so each case reads only its own.
TEST(RSACryptoParameters, PSSIdentifiersOfOpensslCertificates) {
  TempDir dir;
  const PSSCase cases[] = {
      {"-sha256 -sigopt rsa_pss_saltlen:32", 0x7104, 32, true},
      {"-sha512 -sigopt rsa_pss_saltlen:64", 0x7106, 64, true},
      {"-sha1 -sigopt rsa_pss_saltlen:20", 0x7101, 20, false},
  };
  for (const PSSCase& c : cases) {
    const std::string cert = dir.Path().string() + "/pss.der";
    ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture() + " -subj /CN=pss -days 2 -outform DER -out " + cert +
                     " -sigopt rsa_padding_mode:pss " + c.opensslOptions),
              0);
    const ByteArray der = SignatureAlgorithmOf(ReadFileBytes(cert));
    ASSERT_FALSE(der.empty());
    std::unique_ptr<TElAlgorithmIdentifier> id = TElAlgorithmIdentifier::CreateFromBuffer(der);
    // The factory must pick the PSS subclass from the OID; a plain identifier object would not do
    // for the loads below.
    ASSERT_NE(dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(id.get()), nullptr);

    TElRSAPublicKeyCrypto crypto(11, nullptr, nullptr);
    // The SHA-1 case also covers the defaults of the standard: with the parameters left out, the
    // reader itself has to supply SHA-1, MGF1, a 20-byte salt and trailer field 1.
    crypto.LoadParameters(id.get());
    EXPECT_EQ(crypto.GetHashAlgorithm(), c.hash) << c.opensslOptions;
    EXPECT_EQ(crypto.GetSaltSize(), c.salt) << c.opensslOptions;
    EXPECT_EQ(crypto.GetTrailerField(), 1) << c.opensslOptions;
    EXPECT_EQ(crypto.GetMGFAlgorithm(), 0x201) << c.opensslOptions;

    TElRSAPSSAlgorithmIdentifier out;
    crypto.SaveParameters(&out);
    // An all-default set can be written in more than one form, so the SHA-1 case is compared by
    // its values after reloading and not by its bytes.
    if (c.sameBytes) {
      EXPECT_EQ(Saved(out), der) << c.opensslOptions;
    }
    // Whatever the bytes, openssl reads the same parameters back.
    const std::string ours = dir.Write("ours.der", Saved(out));
    // asn1parse shows that the structure parses and that the OID is known by name. The parameter
    // values are checked by the reload that follows.
    const std::string text = ShellOutput("openssl asn1parse -inform DER -in " + ours);
    EXPECT_NE(text.find("rsassaPss"), std::string::npos);
    // A fresh object is used, so the values can only come from the written identifier and not be
    // left over from the first load.
    TElRSAPublicKeyCrypto again(11, nullptr, nullptr);
    again.LoadParameters(&out);
    EXPECT_EQ(again.GetHashAlgorithm(), c.hash);
    EXPECT_EQ(again.GetSaltSize(), c.salt);

    // The key material keeps the same parameters as key properties and writes them alike.
    TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
    material.LoadParameters(id.get());
    // No key has been loaded yet, so the format comes from the identifier alone. Once key bits are
    // loaded, the PSS key test below expects rsaPKCS1 instead, with the parameters kept.
    EXPECT_EQ(material.KeyFormat(), TSBRSAKeyFormat::rsaPSS);
    EXPECT_EQ(material.GetHashAlgorithm(), c.hash);
    EXPECT_EQ(material.GetSaltSize(), c.salt);
    EXPECT_EQ(material.GetMGFAlgorithm(), 0x201);
    TElRSAPSSAlgorithmIdentifier fromMaterial;
    material.SaveParameters(&fromMaterial);
    // Compared with the operation's output and not with openssl's bytes, so the check holds for
    // the SHA-1 case too.
    EXPECT_EQ(Saved(fromMaterial), Saved(out)) << c.opensslOptions;
  }
}

// openssl's CMS recipient info names OAEP with SHA-256 and a label; with the parameters read from
// it we unwrap the content key openssl wrapped.
TEST(RSACryptoParameters, OAEPIdentifierOfAnOpensslRecipientDecrypts) {
  TempDir dir;
  const std::string cert = dir.Path().string() + "/c.pem";
  ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture() + " -subj /CN=c -days 2 -out " + cert), 0);
  const std::string msg = dir.Write("m.txt", testing::BytesOf("hello"));
  const std::string cms = dir.Path().string() + "/m.der";
  // The label is given to openssl in hex: 6c 61 62 65 6c are the ASCII codes of "label", the text
  // expected from GetStrLabel below.
  ASSERT_EQ(ShellStatus("openssl cms -encrypt -aes256 -in " + msg + " -recip " + cert +
                   " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 -keyopt rsa_oaep_label:6c6162656c"
                   " -outform DER -out " + cms),
            0);
  const ByteArray der = ReadFileBytes(cms);
  // The identifier sits deep inside the recipient info, so it is found by its OID instead of by
  // walking the CMS structure.
  const ByteArray idDer = IdentifierWithOID(der, SB_OID_RSAOAEP);
  // An empty identifier must stop the test here: std::search finds an empty pattern at the very
  // start, and the wrong bytes would be taken for the wrapped key. A non-empty one is a slice of
  // der, so the search below cannot miss.
  ASSERT_FALSE(idDer.empty());
  std::unique_ptr<TElAlgorithmIdentifier> id = TElAlgorithmIdentifier::CreateFromBuffer(idDer);
  ASSERT_NE(dynamic_cast<TElRSAOAEPAlgorithmIdentifier*>(id.get()), nullptr);

  TElRSAKeyMaterial key(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  key.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  TElRSAPublicKeyCrypto crypto(12, nullptr, nullptr);
  crypto.SetKeyMaterial(&key);
  crypto.LoadParameters(id.get());
  EXPECT_EQ(crypto.GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(crypto.GetStrLabel(), u"label");
  EXPECT_EQ(crypto.GetMGFAlgorithm(), 0x201);

  // The wrapped key is the 256-byte OCTET STRING right after the identifier.
  const auto at = std::search(der.begin(), der.end(), idDer.begin(), idDer.end()) + static_cast<std::ptrdiff_t>(idDer.size());
  // A 256-byte OCTET STRING has a four-byte header, 04 82 01 00: the tag, a marker for two length
  // bytes, then 0x0100. The key therefore starts at at + 4, and the range is checked before any
  // byte of it is read.
  ASSERT_TRUE(at + 4 + 256 <= der.end());
  ASSERT_EQ(at[0], 0x04);
  const ByteArray wrapped(at + 4, at + 4 + 256);
  int32_t size = 0;
  // size is passed by reference: the call with a null buffer sets how much room to allocate, and
  // the second call leaves the true length of the plaintext in it.
  crypto.Decrypt(wrapped.data(), 256, nullptr, size);
  ByteArray contentKey(static_cast<size_t>(size));
  crypto.Decrypt(wrapped.data(), 256, contentKey.data(), size);
  EXPECT_EQ(size, 32) << "an AES-256 content key";

  // Written back, the identifier carries the same three values.
  TElRSAOAEPAlgorithmIdentifier out;
  crypto.SaveParameters(&out);
  TElRSAPublicKeyCrypto again(12, nullptr, nullptr);
  again.LoadParameters(&out);
  EXPECT_EQ(again.GetHashAlgorithm(), 0x7104);
  EXPECT_EQ(again.GetStrLabel(), u"label");
}

// Covers plain RSA signature identifiers in both directions, then the refusals. The exact message
// is compared, so a failure for some other reason does not pass.
TEST(RSACryptoParameters, RSAIdentifiersAndRefusals) {
  // A signature identifier gives its hash; writing sets the signature identifier of that hash.
  std::unique_ptr<TElAlgorithmIdentifier> sha384 = TElAlgorithmIdentifier::CreateByAlgorithmOID(SB_OID_SHA384_RSAENCRYPTION);
  TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
  crypto.LoadParameters(sha384.get());
  EXPECT_EQ(crypto.GetHashAlgorithm(), 0x7105);
  // The hash is changed after loading, so the OID written must follow the object's current hash
  // and not the SHA-384 identifier it was loaded from.
  crypto.SetHashAlgorithm(0x7104);
  TElRSAAlgorithmIdentifier rsa;
  crypto.SaveParameters(&rsa);
  EXPECT_EQ(rsa.GetAlgorithmOID(), ByteArray(SB_OID_SHA256_RSAENCRYPTION));

  // Parameters that do not parse are refused, not replaced by the defaults.
  const ByteArray badPSS = rsader::Tlv(0x30, rsader::Concat({rsader::Tlv(0x06, SB_OID_RSAPSS),
                                                             rsader::Tlv(0x30, rsader::Tlv(0xA2, rsader::Tlv(0x04, ByteArray{1})))}));
  // The parameters are 30 05 A2 03 04 01 01: the salt length field [2] holds an OCTET STRING where
  // an INTEGER belongs. The factory still returns an object for it; the refusal comes only when
  // the parameters are loaded.
  std::unique_ptr<TElAlgorithmIdentifier> pss = TElAlgorithmIdentifier::CreateFromBuffer(badPSS);
  ASSERT_NE(pss, nullptr);
  TElRSAPublicKeyCrypto pssCrypto(11, nullptr, nullptr);
  EXPECT_EQ(MessageOf([&] { pssCrypto.LoadParameters(pss.get()); }), "Invalid algorithm identifier");
  // The salt must stay 0 after the refusal. A 20 here would mean that the default had slipped in.
  EXPECT_EQ(pssCrypto.GetSaltSize(), 0);

  std::unique_ptr<TElAlgorithmIdentifier> dsa = TElAlgorithmIdentifier::CreateByAlgorithmOID(SB_OID_DSA);
  ASSERT_NE(dsa, nullptr);
  // A DSA identifier has no place for RSA parameters, so both reading from it and writing to it
  // are refused.
  EXPECT_EQ(MessageOf([&] { crypto.LoadParameters(dsa.get()); }), "Invalid algorithm identifier");
  EXPECT_EQ(MessageOf([&] { crypto.SaveParameters(dsa.get()); }), "Invalid algorithm identifier");
}

// An RSA-PSS key names its hash, mask and salt in its own identifier. A certificate sets them on
// the material before it loads the key bits; the key must still carry them afterwards, and write
// back the identifier openssl wrote.
TEST(RSAKeyMaterialParameters, PSSKeyKeepsItsParametersInTheCertificatesOrder) {
  TempDir dir;
  const std::string key = dir.Path().string() + "/pss.pem";
  // A 1024-bit modulus has 128 bytes, and PSS with a 32-byte hash and a 32-byte salt needs 32 + 32
  // + 2 = 66, so the key can sign its own certificate further down.
  ASSERT_EQ(ShellStatus("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_pss_keygen_md:sha256"
                   " -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32 -out " + key),
            0);
  const std::string spki = ShellOutput("openssl pkey -in " + key + " -pubout -outform DER");
  // The output is binary DER that may hold zero bytes, so its length comes from size(). The span
  // only points into spki, which has to outlive the reader.
  rsader::Reader top(ByteSpan(reinterpret_cast<const uint8_t*>(spki.data()), spki.size()));
  rsader::Element seq;
  std::vector<rsader::Element> parts;
  ASSERT_TRUE(top.Expect(0x30, seq) && rsader::Children(seq.content, parts) && parts.size() == 2);
  const ByteArray algorithm = rsader::Tlv(parts[0].tag, parts[0].content);
  // The first content byte of a BIT STRING counts its unused bits. Skipping it leaves the bare RSA
  // public key structure.
  const ByteArray bits(parts[1].content.begin() + 1, parts[1].content.end());
  std::unique_ptr<TElAlgorithmIdentifier> id = TElAlgorithmIdentifier::CreateFromBuffer(algorithm);
  ASSERT_NE(dynamic_cast<TElRSAPSSAlgorithmIdentifier*>(id.get()), nullptr);
  std::string modulus = ShellOutput("openssl rsa -in " + key + " -noout -modulus");
  // openssl prints "Modulus=", the hex digits and a newline. For this key '=' is at 7 and the
  // newline at 264, so substr(8, 256) takes exactly the 256 digits.
  modulus = modulus.substr(modulus.find('=') + 1, modulus.find('\n') - modulus.find('=') - 1);

  // The same checks run for each way of loading the key, and the trace names the one that failed.
  // The modulus shows that the key itself arrived, the other values that loading it did not reset
  // the parameters.
  auto expectParameters = [&](TElRSAKeyMaterial& material, const char* form) {
    SCOPED_TRACE(form);
    EXPECT_EQ(material.KeyFormat(), TSBRSAKeyFormat::rsaPKCS1);
    EXPECT_EQ(material.GetHashAlgorithm(), 0x7104);
    EXPECT_EQ(material.GetSaltSize(), 32);
    EXPECT_EQ(material.GetMGFAlgorithm(), 0x201);
    EXPECT_EQ(material.GetTrailerField(), 1);
    std::string hex = testing::ToLowerHex(material.PublicModulus());
    // openssl prints the modulus in upper case, so our lower-case hex is raised before comparing.
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    EXPECT_EQ(hex, modulus);
    TElRSAPSSAlgorithmIdentifier written;
    material.SaveParameters(&written);
    EXPECT_EQ(Saved(written), algorithm);
  };

  TElRSAKeyMaterial fromBits(TElBuiltInCryptoProvider::DefaultInstance());
  // The bits carry no algorithm identifier around them, so the material is told to expect a raw
  // key. Its parameters can then come only from the LoadParameters call before the key.
  fromBits.SetRawPublicKey(true);
  fromBits.LoadParameters(id.get());
  fromBits.LoadPublic(bits.data(), static_cast<int32_t>(bits.size()));
  expectParameters(fromBits, "key bits");

  TElRSAKeyMaterial fromParts(TElBuiltInCryptoProvider::DefaultInstance());
  fromParts.LoadParameters(id.get());
  // The numbers come from the material just checked against openssl's modulus, so this case tests
  // only the overload that takes modulus and exponent.
  const ByteArray n = fromBits.PublicModulus(), e = fromBits.PublicExponent();
  fromParts.LoadPublic(n.data(), static_cast<int32_t>(n.size()), e.data(), static_cast<int32_t>(e.size()));
  expectParameters(fromParts, "modulus and exponent");

  const std::string cert = dir.Path().string() + "/pss.der";
  ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj /CN=pss -days 2 -outform DER -out " + cert), 0);
  TElX509Certificate certificate;
  certificate.LoadFromBuffer(ReadFileBytes(cert));
  // Here the certificate parser does the loading: nothing in the test hands the identifier to the
  // material, so the parameters must come from the certificate's own public key info.
  auto* material = dynamic_cast<TElRSAKeyMaterial*>(certificate.GetKeyMaterial());
  ASSERT_NE(material, nullptr);
  expectParameters(*material, "certificate");
}

// The OAEP label travels in the identifier however long it is; parameters that have no encoding
// are refused rather than written as an identifier that claims the defaults.
TEST(RSAKeyMaterialParameters, SavedIdentifiersOpensslParses) {
  TempDir dir;
  TElRSAKeyMaterial material(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  material.SetHashAlgorithm(0x7104);
  // The lengths cross the forms of a DER length: 5 fits in one byte, 130 needs 81 82 and 300 needs
  // 82 01 2C, and the structures around the label grow with it. Length 0 is the default, empty
  // label.
  for (size_t length : {0u, 5u, 130u, 300u}) {
    SCOPED_TRACE(length);
    const UString label(length, u'L');
    material.SetStrLabel(label);
    TElRSAOAEPAlgorithmIdentifier written;
    material.SaveParameters(&written);
    const std::string path = dir.Write("oaep.der", Saved(written));
    // The exit status is checked apart from the text, because asn1parse can print the OID name
    // before it meets a broken length further on.
    EXPECT_EQ(ShellStatus("openssl asn1parse -inform DER -in " + path + " > /dev/null"), 0);
    EXPECT_NE(ShellOutput("openssl asn1parse -inform DER -in " + path).find("rsaesOaep"), std::string::npos);
    TElRSAPublicKeyCrypto crypto(12, nullptr, nullptr);
    crypto.LoadParameters(&written);
    EXPECT_EQ(crypto.GetHashAlgorithm(), 0x7104);
    EXPECT_EQ(crypto.GetStrLabel(), label);
  }

  // A mask generation other than MGF1 has no encoding in either structure.
  material.SetMGFAlgorithm(0x7104);
  TElRSAPSSAlgorithmIdentifier pss;
  // The key material reports "Invalid key parameters" where the operation object says "Invalid
  // algorithm identifier", so the two messages are not interchangeable in these tests.
  EXPECT_EQ(MessageOf([&] { material.SaveParameters(&pss); }), "Invalid key parameters");
  TElRSAOAEPAlgorithmIdentifier oaep;
  EXPECT_EQ(MessageOf([&] { material.SaveParameters(&oaep); }), "Invalid key parameters");
  std::unique_ptr<TElAlgorithmIdentifier> dsa = TElAlgorithmIdentifier::CreateByAlgorithmOID(SB_OID_DSA);
  EXPECT_EQ(MessageOf([&] { material.SaveParameters(dsa.get()); }), "Invalid key parameters");
}

}  // namespace
}  // namespace selvaro

namespace selvaro {
namespace {

using namespace testing;

// OAEP whose mask hash differs from its hash (SHA-256 with MGF1-SHA-1 is common): openssl names
// the pair in a CMS recipient; the identifier loaded into the key material, into the operation,
// or arriving in a PKCS#8 key keeps the mask hash, so that each side decrypts what the other
// encrypts.
struct MaskCase {
  // Both names are openssl digest names. They are pasted into command lines and into the test
  // names, so they must be plain letters and digits.
  const char* hash;
  const char* mgfHash;
};

// Each test gets its identifier and wrapped key from MakeRecipient and loads the identifier by a
// different route. Success is a 32-byte content key: under the wrong hash or mask hash the OAEP
// padding check fails.
class OAEPMaskHash : public ::testing::TestWithParam<MaskCase> {
 protected:
  // The pair in the spelling of pkeyutl, with a leading space so that it can be appended to a
  // command. MakeRecipient passes the same pair to cms as -keyopt.
  std::string Options() const {
    return std::string(" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:") + GetParam().hash +
           " -pkeyopt rsa_mgf1_md:" + GetParam().mgfHash;
  }
  // openssl's identifier and the content key wrapped under it.
  void MakeRecipient(ByteArray& identifier, ByteArray& wrapped) {
    // Results go out through references because the ASSERT macros return from the function they
    // stand in, which must be void.
    const std::string cert = dir.Path().string() + "/c.pem";
    ASSERT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture() + " -subj /CN=c -days 2 -out " + cert), 0);
    const std::string msg = dir.Write("m.txt", testing::BytesOf("hello"));
    const std::string cms = dir.Path().string() + "/m.der";
    ASSERT_EQ(ShellStatus("openssl cms -encrypt -aes256 -in " + msg + " -recip " + cert +
                     " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:" + GetParam().hash +
                     " -keyopt rsa_mgf1_md:" + GetParam().mgfHash + " -outform DER -out " + cms),
              0);
    const ByteArray der = ReadFileBytes(cms);
    identifier = IdentifierWithOID(der, SB_OID_RSAOAEP);
    ASSERT_FALSE(identifier.empty());
    const auto at = std::search(der.begin(), der.end(), identifier.begin(), identifier.end()) +
                    static_cast<std::ptrdiff_t>(identifier.size());
    // The same layout as in the recipient test above: a four-byte OCTET STRING header, then the
    // 256 bytes wrapped with the RSA key.
    ASSERT_TRUE(at + 4 + 256 <= der.end());
    ASSERT_EQ(at[0], 0x04);
    wrapped.assign(at + 4, at + 4 + 256);
  }
  // Neither hash nor mask hash is set on the operation here, only the OAEP type, so a correct
  // result shows that both came from the key material.
  static ByteArray Run(TElRSAKeyMaterial& key, bool encrypt, const ByteArray& input) {
    TElRSAPublicKeyCrypto crypto(0, nullptr, nullptr);
    crypto.SetKeyMaterial(&key);
    crypto.SetCryptoType(TSBRSAPublicKeyCryptoType::rsapktOAEP);
    int32_t size = 0;
    // The lambda captures size by reference, so the first call's answer sizes the buffer and the
    // second call's answer trims it.
    const auto call = [&](void* out) {
      if (encrypt) {
        crypto.Encrypt(input.data(), static_cast<int32_t>(input.size()), out, size);
      } else {
        crypto.Decrypt(input.data(), static_cast<int32_t>(input.size()), out, size);
      }
    };
    call(nullptr);
    ByteArray out(static_cast<size_t>(size));
    call(out.data());
    out.resize(static_cast<size_t>(size));
    return out;
  }

  // Builds a new private key whose OAEP parameters come from id alone. Decrypting with it proves
  // that a written identifier is complete, with no help from the object that wrote it.
  static std::unique_ptr<TElRSAKeyMaterial> SecretUnder(TElAlgorithmIdentifier& id) {
    auto key = std::make_unique<TElRSAKeyMaterial>(TElBuiltInCryptoProvider::DefaultInstance());
    const ByteArray pem = ReadFileBytes(RsaKeyFixture());
    key->LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    key->LoadParameters(&id);
    return key;
  }

  TempDir dir;
};

// The identifier is loaded into the key material, first to decrypt what openssl wrapped, then to
// encrypt for openssl.
TEST_P(OAEPMaskHash, IdentifierOnTheKeyMaterial) {
  ByteArray idDer, wrapped;
  MakeRecipient(idDer, wrapped);
  std::unique_ptr<TElAlgorithmIdentifier> id = TElAlgorithmIdentifier::CreateFromBuffer(idDer);

  TElRSAKeyMaterial secret(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  secret.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  secret.LoadParameters(id.get());
  EXPECT_EQ(Run(secret, false, wrapped).size(), 32u);

  // What we encrypt under the same identifier, openssl decrypts with the same pair.
  const std::string pubPath = dir.Path().string() + "/pub.pem";
  ASSERT_EQ(ShellStatus("openssl pkey -in " + RsaKeyFixture() + " -pubout -out " + pubPath), 0);
  const ByteArray pubPem = ReadFileBytes(pubPath);
  TElRSAKeyMaterial pub(TElBuiltInCryptoProvider::DefaultInstance());
  pub.LoadPublic(pubPem.data(), static_cast<int32_t>(pubPem.size()));
  pub.LoadParameters(id.get());
  // The message has 28 bytes. The tightest pair, with SHA-512 as the hash, leaves 256 - 2 * 64 - 2
  // = 126 bytes for it, so it fits under every pair.
  const ByteArray message = testing::BytesOf("a content key of some length");
  const std::string in = dir.Write("c.bin", Run(pub, true, message));
  EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + Options() + " -in " + in),
            std::string(message.begin(), message.end()));

  // Written back, the identifier still names the pair: a fresh key under it decrypts.
  TElRSAOAEPAlgorithmIdentifier out;
  secret.SaveParameters(&out);
  // The temporary unique_ptr lives until the end of the full expression, so the reference passed
  // to Run stays valid during the call.
  EXPECT_EQ(Run(*SecretUnder(out), false, wrapped).size(), 32u);
}

// Here the key gets no parameters at all; the identifier goes into the operation, which must
// decrypt with the pair and write it back.
TEST_P(OAEPMaskHash, IdentifierOnTheOperation) {
  ByteArray idDer, wrapped;
  MakeRecipient(idDer, wrapped);
  std::unique_ptr<TElAlgorithmIdentifier> id = TElAlgorithmIdentifier::CreateFromBuffer(idDer);
  TElRSAKeyMaterial secret(TElBuiltInCryptoProvider::DefaultInstance());
  const ByteArray pem = ReadFileBytes(RsaKeyFixture());
  secret.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
  TElRSAPublicKeyCrypto crypto(12, nullptr, nullptr);
  crypto.SetKeyMaterial(&secret);
  crypto.LoadParameters(id.get());
  // No size query this time: the plaintext cannot be longer than the 256-byte modulus, so that
  // much room is enough. size goes in as the capacity and comes back as 32.
  int32_t size = 256;
  ByteArray contentKey(256);
  crypto.Decrypt(wrapped.data(), 256, contentKey.data(), size);
  EXPECT_EQ(size, 32);
  TElRSAOAEPAlgorithmIdentifier out;
  crypto.SaveParameters(&out);
  EXPECT_EQ(Run(*SecretUnder(out), false, wrapped).size(), 32u);
}

// openssl's PKCS#8 key with its algorithm identifier replaced by the OAEP one.
TEST_P(OAEPMaskHash, IdentifierInAPKCS8Key) {
  ByteArray idDer, wrapped;
  MakeRecipient(idDer, wrapped);
  const std::string p8 = dir.Path().string() + "/k.p8";
  ASSERT_EQ(ShellStatus("openssl pkcs8 -topk8 -nocrypt -in " + RsaKeyFixture() + " -outform DER -out " + p8), 0);
  const ByteArray original = ReadFileBytes(p8);
  rsader::Reader top(original);
  rsader::Element seq;
  std::vector<rsader::Element> parts;
  // An unencrypted PKCS#8 key here has three elements: the version, the algorithm identifier and
  // an OCTET STRING with the RSA key.
  ASSERT_TRUE(top.Expect(0x30, seq) && rsader::Children(seq.content, parts) && parts.size() == 3);
  // Only the middle element is swapped. The outer SEQUENCE is built anew because the OAEP
  // identifier differs in length from the one it replaces.
  const ByteArray keyDer = rsader::Tlv(
      0x30, rsader::Concat({rsader::Tlv(parts[0].tag, parts[0].content), idDer, rsader::Tlv(0x04, parts[2].content)}));
  TElRSAKeyMaterial secret(TElBuiltInCryptoProvider::DefaultInstance());
  // LoadParameters is not called, so the hash and mask hash can reach the key only through the
  // identifier inside the PKCS#8 data.
  secret.LoadSecret(keyDer.data(), static_cast<int32_t>(keyDer.size()));
  EXPECT_EQ(Run(secret, false, wrapped).size(), 32u);
  // Saved again, the key carries the same identifier.
  int32_t size = 0;
  secret.SaveSecret(nullptr, size);
  ByteArray saved(static_cast<size_t>(size));
  secret.SaveSecret(saved.data(), size);
  saved.resize(static_cast<size_t>(size));
  TElRSAKeyMaterial again(TElBuiltInCryptoProvider::DefaultInstance());
  again.LoadSecret(saved.data(), static_cast<int32_t>(saved.size()));
  // Decrypting with the reloaded key shows that the pair survived saving; a key saved under a
  // plain RSA identifier would have lost it.
  EXPECT_EQ(Run(again, false, wrapped).size(), 32u);
}

// SHA-1 is the standard's default for both fields, so the first two pairs each leave one field at
// its default and the last two neither. Names come out as sha256_sha1, and the pairs must differ
// to keep them unique.
INSTANTIATE_TEST_SUITE_P(Pairs, OAEPMaskHash,
                         ::testing::Values(MaskCase{"sha256", "sha1"}, MaskCase{"sha1", "sha256"},
                                           MaskCase{"sha384", "sha512"}, MaskCase{"sha512", "sha512"}),
                         [](const auto& info) { return std::string(info.param.hash) + "_" + info.param.mgfHash; });

}  // namespace
}  // namespace selvaro
