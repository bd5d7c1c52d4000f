// Key blobs against openssl's MSBLOB reader and writer.
#include <gtest/gtest.h>

#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBRSA.h"
#include "security/winstore/SBMSKeyBlob.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

// Runs one openssl command with its output sent to a file in the temporary directory and returns
// that file's bytes. A non-zero exit is recorded without stopping the test, so callers that
// compare results should assert first that they got something. Two calls with the same name write
// the same file, which is fine because the bytes are already in memory.
ByteArray Openssl(TempDir& dir, const std::string& args, const std::string& name) {
  std::string out = (dir.Path() / name).string();
  EXPECT_EQ(ShellStatus("openssl " + args + " -out " + out), 0) << args;
  return ReadFileBytes(out);
}

// Uses the writer's two-step protocol: a null buffer returns false but sets size to the room to
// allocate, then the second call takes size as capacity and turns it into the length written.
// Hence the final resize.
ByteArray WritePublic(const ByteArray& der) {
  int32_t size = 0;
  EXPECT_FALSE(WriteMSPublicKeyBlob(der.data(), static_cast<int32_t>(der.size()), nullptr, size, SB_KEY_BLOB_RSA));
  // The query gives an upper estimate, not the blob's length. The 140-byte DER of a 1024-bit key
  // with exponent 65537 asks for 2 * 140 + 1024 = 1304 bytes, while the blob takes 8 + 12 + 128 =
  // 148.
  EXPECT_EQ(size, static_cast<int32_t>(2 * der.size() + 1024));
  ByteArray blob(static_cast<size_t>(size));
  EXPECT_TRUE(WriteMSPublicKeyBlob(der.data(), static_cast<int32_t>(der.size()), blob.data(), size, SB_KEY_BLOB_RSA));
  blob.resize(static_cast<size_t>(size));
  return blob;
}

// Same two calls as WritePublic, but with the private key's DER, and type selects the RSA or the
// DSS layout. The queried size serves just as the allocation here, so its exact value is not
// pinned.
ByteArray WritePrivate(const ByteArray& der, int32_t type) {
  int32_t size = 0;
  EXPECT_FALSE(WriteMSKeyBlob(der.data(), static_cast<int32_t>(der.size()), nullptr, size, type));
  ByteArray blob(static_cast<size_t>(size));
  EXPECT_TRUE(WriteMSKeyBlob(der.data(), static_cast<int32_t>(der.size()), blob.data(), size, type));
  blob.resize(static_cast<size_t>(size));
  return blob;
}

// The parser reports a size query as an error code, not as false:
// SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL together with the size needed, then 0 once the buffer is
// there. The blob type comes back through the reference, so callers can check it after the DER.
ByteArray Parse(const ByteArray& blob, int32_t& type) {
  int32_t size = 0;
  EXPECT_EQ(ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), nullptr, size, type),
            SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL);
  ByteArray der(static_cast<size_t>(size));
  EXPECT_EQ(ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), der.data(), size, type), 0);
  der.resize(static_cast<size_t>(size));
  return der;
}

// The primitive contents of a DER SEQUENCE.
std::vector<ByteArray> Fields(const ByteArray& der) {
  // The tree's root is a container around the encoding, so the SEQUENCE itself is its field 0. The
  // casts below are unchecked: the input must be one SEQUENCE whose elements are primitive, as RSA
  // and DSA key DER are.
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  EXPECT_TRUE(tree->LoadFromBuffer(der));
  std::vector<ByteArray> out;
  auto* seq = static_cast<TElASN1ConstrainedTag*>(tree->GetField(0));
  // Contents come back raw, with any leading zero byte the INTEGER has. Comparisons of numbers
  // from different encoders therefore go through TrimParam.
  for (int32_t i = 0; i < seq->GetCount(); ++i) out.push_back(static_cast<TElASN1SimpleTag*>(seq->GetField(i))->GetContent());
  return out;
}

// gtest builds a new fixture object for each key name, so the fixed file names below never meet
// files from another key.
class RsaBlobs : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir FDir;
};

// The DER inputs are the bare PKCS#1 forms: -RSAPublicKey_out gives a SEQUENCE of just modulus and
// exponent, and -traditional gives the nine INTEGERs of an RSA private key. Without these switches
// openssl would wrap the key in an outer structure with an algorithm identifier.
TEST_P(RsaBlobs, EqualOpensslBothWays) {
  const std::string key = RsaKeyFixture(GetParam());
  ByteArray pubDer = Openssl(FDir, "rsa -in " + key + " -RSAPublicKey_out -outform DER", "pub.der");
  ByteArray privDer = Openssl(FDir, "rsa -in " + key + " -traditional -outform DER", "priv.der");
  ByteArray pubBlob = Openssl(FDir, "rsa -in " + key + " -pubout -outform MSBLOB", "pub.blob");
  ByteArray privBlob = Openssl(FDir, "rsa -in " + key + " -outform MSBLOB", "priv.blob");
  // Openssl() does not stop on failure, so an absent blob is caught here before it is compared or
  // parsed.
  ASSERT_FALSE(privBlob.empty());

  // An RSA blob has no random part, so both directions can be compared byte for byte over the
  // whole blob.
  EXPECT_EQ(ToHex(WritePublic(pubDer)), ToHex(pubBlob));
  EXPECT_EQ(ToHex(WritePrivate(privDer, SB_KEY_BLOB_RSA)), ToHex(privBlob));

  // Read back: the private key is openssl's DER; the public key carries the same numbers.
  int32_t type = 0;
  EXPECT_EQ(ToHex(Parse(privBlob, type)), ToHex(privDer));
  EXPECT_EQ(type, 7);
  ByteArray pub = Parse(pubBlob, type);
  EXPECT_EQ(type, 6);
  // The public DER cannot be compared as a whole. The blob stores the exponent in four bytes and
  // the parser keeps them, so 65537 reads back as 00 01 00 01 where openssl's DER has 01 00 01.
  // The numbers agree once leading zeros are trimmed.
  auto ours = Fields(pub), theirs = Fields(pubDer);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0], theirs[0]);
  EXPECT_EQ(ours[1].size(), 4u) << "the exponent keeps the blob's four bytes";
  EXPECT_EQ(TrimParam(ours[1]), TrimParam(theirs[1]));
  // openssl reads what we wrote.
  std::string ourBlob = FDir.Write("ours.blob", WritePrivate(privDer, SB_KEY_BLOB_RSA));
  EXPECT_EQ(ToHex(Openssl(FDir, "rsa -inform MSBLOB -in " + ourBlob + " -traditional -outform DER", "back.der")), ToHex(privDer));
}

INSTANTIATE_TEST_SUITE_P(Keys, RsaBlobs, ::testing::Values("rsa1024", "rsa1024e3", "rsa2048", "rsa4096"));

TEST(DssBlobs, EqualOpensslButForTheSeed) {
  TempDir dir;
  std::string params = (dir.Path() / "params.pem").string(), key = (dir.Path() / "dsa.pem").string();
  // The sizes are not free: the blob has fixed 20-byte places for q and x, so q must be 160 bits
  // long, and the 1024-bit p fixes the blob lengths asserted below.
  ASSERT_EQ(ShellStatus("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
                   "dsa_paramgen_q_bits:160 -out " + params),
            0);
  ASSERT_EQ(ShellStatus("openssl genpkey -paramfile " + params + " -out " + key), 0);
  ByteArray der = Openssl(dir, "dsa -in " + key + " -outform DER", "dsa.der");
  ByteArray privBlob = Openssl(dir, "dsa -in " + key + " -outform MSBLOB", "priv.blob");
  ByteArray pubBlob = Openssl(dir, "dsa -in " + key + " -pubout -outform MSBLOB", "pub.blob");
  // In order: blob header, magic with bit length, p, q, g, x, and the seed structure of a 4-byte
  // counter and a 20-byte seed, 336 bytes in total. There is no y in a private blob.
  ASSERT_EQ(privBlob.size(), 8u + 8u + 128u + 20u + 128u + 20u + 24u);

  ByteArray ours = WritePrivate(der, SB_KEY_BLOB_DSS);
  ASSERT_EQ(ours.size(), privBlob.size());
  // Just the last 20 bytes, the seed, may differ. The counter in front of it is still compared, so
  // 316 of the 336 bytes must match.
  size_t seedAt = ours.size() - 20;
  EXPECT_EQ(ToHex(ByteArray(ours.begin(), ours.begin() + seedAt)), ToHex(ByteArray(privBlob.begin(), privBlob.begin() + seedAt)));
  std::string ourFile = dir.Write("ours.blob", ours);
  // openssl has to work out y from g, x and p, since the blob lacks it. Getting the original DER
  // back therefore shows that p, q, g and x all landed in their right places.
  EXPECT_EQ(ToHex(Openssl(dir, "dsa -inform MSBLOB -in " + ourFile + " -outform DER", "back.der")), ToHex(der));

  // Reading openssl's private blob computes y again and gives openssl's DER.
  int32_t type = 0;
  EXPECT_EQ(ToHex(Parse(privBlob, type)), ToHex(der));

  auto f = Fields(der);  // 0, p, q, g, y, x
  ASSERT_EQ(f.size(), 6u);
  int32_t size = 4096;
  ByteArray pub(static_cast<size_t>(size));
  // This writer takes the four numbers separately instead of DER. They are passed as raw INTEGER
  // contents, so a 1024-bit p arrives as 129 bytes with its leading zero and must still fill a
  // 128-byte place.
  ASSERT_TRUE(WriteMSDSSPublicKeyBlob(f[1].data(), static_cast<int32_t>(f[1].size()), f[2].data(),
                                      static_cast<int32_t>(f[2].size()), f[3].data(), static_cast<int32_t>(f[3].size()),
                                      f[4].data(), static_cast<int32_t>(f[4].size()), pub.data(), size));
  pub.resize(static_cast<size_t>(size));
  ASSERT_EQ(pub.size(), pubBlob.size());
  seedAt = pub.size() - 20;
  EXPECT_EQ(ToHex(ByteArray(pub.begin(), pub.begin() + seedAt)), ToHex(ByteArray(pubBlob.begin(), pubBlob.begin() + seedAt)));
  // A public blob reads into p, q, g and y, not into a private layout.
  auto pubFields = Fields(Parse(pubBlob, type));
  EXPECT_EQ(type, 6);
  ASSERT_EQ(pubFields.size(), 4u);
  // Index i + 1 skips the leading version 0 of the private DER, so p, q, g and y are matched in
  // that order and x is left out.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(TrimParam(pubFields[i]), TrimParam(f[i + 1])) << i;

  // A q of 21 significant bytes does not fit the blob and is refused, not cut.
  ByteArray longQ(21, 0x11);
  size = 4096;
  EXPECT_FALSE(WriteMSDSSPublicKeyBlob(f[1].data(), static_cast<int32_t>(f[1].size()), longQ.data(), 21, f[3].data(),
                                       static_cast<int32_t>(f[3].size()), f[4].data(), static_cast<int32_t>(f[4].size()),
                                       pub.data(), size));
  // Leading zero bytes are not significant.
  const ByteArray paddedQ = SBConcatArrays(ByteArray(4, 0), f[2]);
  size = 4096;
  pub.assign(4096, 0);
  EXPECT_TRUE(WriteMSDSSPublicKeyBlob(f[1].data(), static_cast<int32_t>(f[1].size()), paddedQ.data(),
                                      static_cast<int32_t>(paddedQ.size()), f[3].data(), static_cast<int32_t>(f[3].size()),
                                      f[4].data(), static_cast<int32_t>(f[4].size()), pub.data(), size));
}

TEST(KeyBlobRules, WriterRefusals) {
  TempDir dir;
  ByteArray pubDer = Openssl(dir, "rsa -in " + RsaKeyFixture("rsa1024") + " -RSAPublicKey_out -outform DER", "pub.der");
  int32_t size = 0;
  // Key type 2 is refused for the same kind of DER that SB_KEY_BLOB_RSA takes. Size 0 instead of
  // an estimate is how a caller tells a refusal from a size query, as both return false.
  EXPECT_FALSE(WriteMSPublicKeyBlob(pubDer.data(), static_cast<int32_t>(pubDer.size()), nullptr, size, 2));
  EXPECT_EQ(size, 0);

  // Eight INTEGERs are no RSA private key: size 0.
  std::vector<ByteArray> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(WriteInteger(i + 1));
  ByteArray seq8 = WriteArraySequence(eight);
  // A generous starting size makes the check below meaningful: the 0 must have been stored by the
  // call, and lack of room cannot be the reason for the refusal.
  size = 10000;
  ByteArray out(10000);
  EXPECT_FALSE(WriteMSKeyBlob(seq8.data(), static_cast<int32_t>(seq8.size()), out.data(), size, SB_KEY_BLOB_RSA));
  EXPECT_EQ(size, 0);

  // An exponent of five significant bytes, and a prime longer than half the modulus, are refused.
  auto rsaKey = [](const ByteArray& e, const ByteArray& p) {
    // Nine INTEGERs in the order version, n, e, d, p, q, dP, dQ, qInv. The values do not form a
    // working key; just their lengths count, 128 bytes for n and d and 64 for each half-length
    // number.
    ByteArray n(128, 0xC5), h(64, 0x35);
    return WriteArraySequence({WriteInteger(0), WriteInteger(n), WriteInteger(e), WriteInteger(n), WriteInteger(p),
                               WriteInteger(h), WriteInteger(h), WriteInteger(h), WriteInteger(h)});
  };
  // The control case: this key is accepted, so each refusal below comes from the one number that
  // differs.
  ByteArray good = rsaKey({1, 0, 1}, ByteArray(64, 0x35));
  size = 10000;
  EXPECT_TRUE(WriteMSKeyBlob(good.data(), static_cast<int32_t>(good.size()), out.data(), size, SB_KEY_BLOB_RSA));
  // The blob gives the exponent four bytes, so 01 00 00 00 01 cannot fit, and a 128-byte modulus
  // leaves 64 bytes for a prime, so 65 significant bytes cannot either.
  for (const ByteArray& bad : {rsaKey({1, 0, 0, 0, 1}, ByteArray(64, 0x35)), rsaKey({1, 0, 1}, ByteArray(65, 0x35))}) {
    size = 10000;
    EXPECT_FALSE(WriteMSKeyBlob(bad.data(), static_cast<int32_t>(bad.size()), out.data(), size, SB_KEY_BLOB_RSA));
    // Unlike the eight-INTEGER input, which sets size to 0, these keys have the right number of
    // fields and fail while the body is made. A caller must go by the return value here, since
    // size still looks usable.
    EXPECT_EQ(size, 10000) << "a body that cannot be written leaves the size";
  }
}

// A DSA private key from openssl: its DER and its MS blob.
void OpensslDsaKey(TempDir& dir, ByteArray& der, ByteArray& blob) {
  std::string params = (dir.Path() / "params.pem").string(), key = (dir.Path() / "dsa.pem").string();
  // A failed ASSERT leaves just this helper, not the calling test, and der and blob then stay as
  // they were passed in. The caller has to check them before going on.
  ASSERT_EQ(ShellStatus("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt "
                        "dsa_paramgen_q_bits:160 -out " + params),
            0);
  ASSERT_EQ(ShellStatus("openssl genpkey -paramfile " + params + " -out " + key), 0);
  der = Openssl(dir, "dsa -in " + key + " -outform DER", "dsa.der");
  blob = Openssl(dir, "dsa -in " + key + " -outform MSBLOB", "dsa.blob");
}

// The writer goes by the identifier's family: every RSA identifier writes openssl's RSA blob,
// every DSA identifier openssl's DSS blob (but for the random seed), anything else nothing.
TEST(KeyBlobRules, WriterChoosesByAlgorithmClass) {
  TempDir dir;
  const std::string rsaKey = RsaKeyFixture("rsa1024");
  const ByteArray rsaDer = Openssl(dir, "rsa -in " + rsaKey + " -traditional -outform DER", "rsa.der");
  const ByteArray rsaBlob = Openssl(dir, "rsa -in " + rsaKey + " -outform MSBLOB", "rsa.blob");
  ByteArray dsaDer, dsaBlob;
  OpensslDsaKey(dir, dsaDer, dsaBlob);
  ASSERT_FALSE(dsaBlob.empty());
  enum Family { kNone, kRsa, kDsa };
  struct Row {
    const char* what;
    ByteArray oid;
    Family family;
  };
  // Signature and padding identifiers stand beside the plain key identifiers because they select
  // the layout too. The kNone rows include key types without an RSA or DSS blob, a hash, an
  // unknown OID and an empty one.
  const Row rows[] = {
      {"rsaEncryption", ByteArray(SB_OID_RSAENCRYPTION), kRsa},
      {"md5WithRSAEncryption", ByteArray(SB_OID_MD5_RSAENCRYPTION), kRsa},
      {"sha1WithRSAEncryption", ByteArray(SB_OID_SHA1_RSAENCRYPTION), kRsa},
      {"sha256WithRSAEncryption", ByteArray(SB_OID_SHA256_RSAENCRYPTION), kRsa},
      {"sha512WithRSAEncryption", ByteArray(SB_OID_SHA512_RSAENCRYPTION), kRsa},
      {"RSASSA-PSS", ByteArray(SB_OID_RSAPSS), kRsa},
      {"RSAES-OAEP", ByteArray(SB_OID_RSAOAEP), kRsa},
      {"id-dsa", ByteArray(SB_OID_DSA), kDsa},
      {"id-dsa, old OID", ByteArray(SB_OID_DSA_ALT), kDsa},
      {"dsa-with-sha1", ByteArray(SB_OID_DSA_SHA1), kDsa},
      {"dsa-with-sha256", ByteArray(SB_OID_DSA_SHA256), kDsa},
      {"EC key", ByteArray(SB_OID_EC_KEY), kNone},
      {"ecdsa-with-SHA256", ByteArray(SB_OID_ECDSA_SHA256), kNone},
      {"Diffie-Hellman", ByteArray(SB_OID_DH), kNone},
      {"SHA-256 (a hash)", ByteArray(SB_OID_SHA256), kNone},
      {"unknown", ByteArray{0x2A, 0x03, 0x04}, kNone},
      {"empty", ByteArray{}, kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows of no family get the RSA key in the query and the DSA key in the write that follows, so
    // neither valid key can make up for the identifier.
    const ByteArray& der = row.family == kDsa ? dsaDer : rsaDer;
    int32_t size = 0;
    const bool queried = WriteMSKeyBlobEx(der.data(), static_cast<int32_t>(der.size()), nullptr, size, row.oid);
    EXPECT_FALSE(queried);
    if (row.family == kNone) {
      EXPECT_EQ(size, 0);
      // An RSA or a DSA key changes nothing: the identifier decides.
      size = 4096;
      ByteArray out(4096);
      EXPECT_FALSE(WriteMSKeyBlobEx(dsaDer.data(), static_cast<int32_t>(dsaDer.size()), out.data(), size, row.oid));
      EXPECT_EQ(size, 0);
      continue;
    }
    ASSERT_GT(size, 0);
    // The write replaces size with the actual length, so the queried room is kept for the second
    // call, which starts from the same capacity.
    const int32_t capacity = size;
    ByteArray blob(static_cast<size_t>(size));
    ASSERT_TRUE(WriteMSKeyBlobEx(der.data(), static_cast<int32_t>(der.size()), blob.data(), size, row.oid));
    blob.resize(static_cast<size_t>(size));
    // The identifier object itself chooses the same way.
    auto id = TElAlgorithmIdentifier::CreateByAlgorithmOID(row.oid);
    int32_t size2 = capacity;
    ByteArray blob2(static_cast<size_t>(capacity));
    ASSERT_TRUE(WriteMSKeyBlobEx(der.data(), static_cast<int32_t>(der.size()), blob2.data(), size2, id.get()));
    EXPECT_EQ(size2, size);
    blob2.resize(static_cast<size_t>(size2));
    if (row.family == kRsa) {
      EXPECT_EQ(ToHex(blob), ToHex(rsaBlob));
      EXPECT_EQ(ToHex(blob2), ToHex(rsaBlob));
    } else {
      ASSERT_EQ(blob.size(), dsaBlob.size());
      // The seed is drawn anew for each write, so blob and blob2 may differ from one another in
      // their last 20 bytes. Each is therefore held against openssl's blob up to that point.
      const size_t seedAt = blob.size() - 20;
      EXPECT_EQ(ToHex(ByteSpan(blob.data(), seedAt)), ToHex(ByteSpan(dsaBlob.data(), seedAt)));
      EXPECT_EQ(ToHex(ByteSpan(blob2.data(), seedAt)), ToHex(ByteSpan(dsaBlob.data(), seedAt)));
    }
  }
  int32_t size = 4096;
  ByteArray out(4096);
  // The cast selects the overload that takes an identifier object. A null one is treated like an
  // identifier of no family: false, and size goes from 4096 to 0.
  EXPECT_FALSE(WriteMSKeyBlobEx(rsaDer.data(), static_cast<int32_t>(rsaDer.size()), out.data(), size,
                                static_cast<const TElAlgorithmIdentifier*>(nullptr)));
  EXPECT_EQ(size, 0);
}

TEST(KeyBlobRules, ParserCodes) {
  struct Case {
    const char* what;
    ByteArray blob;
    int32_t code;
  };
  // Builds the 8-byte blob header: type, version, two reserved bytes, then the algorithm in
  // little-endian order, so 0xA400 becomes 00 A4 00 00. The body follows directly.
  auto header = [](uint8_t type, uint8_t version, uint32_t alg, ByteArray body) {
    const ByteArray b = {type, version, 0, 0, uint8_t(alg), uint8_t(alg >> 8), uint8_t(alg >> 16), uint8_t(alg >> 24)};
    return SBConcatArrays(b, body);
  };
  // Magic, then little-endian fields: 00 04 00 00 is 1024 bits and 01 00 01 00 is exponent 65537.
  // The 128 modulus bytes added below make it complete as a public body; the RSA1 variant gets
  // 127, one too few.
  ByteArray rsa2 = {'R', 'S', 'A', '2', 0, 4, 0, 0, 1, 0, 1, 0};
  rsa2.resize(12 + 128, 0x77);
  ByteArray rsa1Short = {'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
  rsa1Short.resize(12 + 127, 0x77);
  ByteArray reserved = header(6, 2, 0xA400, rsa1Short);
  reserved[2] = 1;
  // Several rows also show the order of the checks. An RSA2 body in a type 6 blob is an invalid
  // format, yet with version 3 or algorithm 0x6610 the header's own error is returned, so the
  // header is judged before the magic.
  const Case cases[] = {
      {"seven bytes", ByteArray(7, 6), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"version 3", header(6, 3, 0xA400, rsa2), SB_MSKEYBLOB_ERROR_UNSUPPORTED_VERSION},
      {"blob type 5", header(5, 2, 0xA400, rsa2), SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE},
      {"reserved field set", reserved, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"RSA2 in a public blob", header(6, 2, 0xA400, rsa2), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"modulus cut short", header(6, 2, 0xA400, rsa1Short), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"private fields missing", header(7, 2, 0x2400, rsa2), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"unknown algorithm", header(6, 2, 0x6610, rsa2), SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE},
      {"DSS magic wrong", header(7, 2, 0x2200, rsa2), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"GOST body of zeros", header(7, 2, 0x2E23, ByteArray(106, 0)), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      // A body too short for what its header announces is refused before anything is copied.
      {"simple blob without a body", FromHex("01 02 0000 00220006"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"simple blob cut inside its algorithm", header(1, 2, 0x6610, {0, 0xA4, 0}), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"plain-text blob without a body", header(8, 2, 0x6610, {}), SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"plain-text key shorter than its length", header(8, 2, 0x6610, {4, 0, 0, 0, 1, 2, 3}),
       SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
  };
  for (const Case& c : cases) {
    // The 0xEE fill makes a stray write visible, and 4096 bytes are ample, so no row can fail for
    // lack of room instead of for its own reason.
    ByteArray out(4096, 0xEE);
    int32_t size = 4096, type = -1;
    EXPECT_EQ(ParseMSKeyBlob(c.blob.data(), static_cast<int32_t>(c.blob.size()), out.data(), size, type), c.code) << c.what;
    EXPECT_EQ(out, ByteArray(4096, 0xEE)) << c.what << ": nothing written";
  }
  // GOST asks for 32 bytes before anything else.
  ByteArray gost = header(7, 2, 0x2E1E, ByteArray(106, 0));
  // The room is checked before the body: a zero-filled body under 0x2E23 is an invalid format when
  // given 4096 bytes, but here 16 bytes yield the request for 32.
  int32_t size = 16, type = 0;
  ByteArray out(16);
  EXPECT_EQ(ParseMSKeyBlob(gost.data(), static_cast<int32_t>(gost.size()), out.data(), size, type),
            SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32);
  // Simple and plain-text blobs give their body as it is.
  for (const ByteArray& blob : {header(8, 2, 0x6610, {3, 0, 0, 0, 1, 2, 3}), header(1, 2, 0x6610, {0, 0xA4, 0, 0, 9})}) {
    // The body is what follows the 8-byte header, its own prefix included. The plain-text one is a
    // 4-byte length of 3 and three key bytes, 7 in all; the simple one is a 4-byte algorithm and
    // one byte, 5 in all.
    const ByteArray body(blob.begin() + 8, blob.end());
    size = 0;
    EXPECT_EQ(ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), nullptr, size, type),
              SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, static_cast<int32_t>(body.size()));
    ByteArray got(body.size());
    ASSERT_EQ(ParseMSKeyBlob(blob.data(), static_cast<int32_t>(blob.size()), got.data(), size, type), 0);
    EXPECT_EQ(got, body);
    EXPECT_EQ(type, blob[0]);
  }
}

// The header and magic fields, judged against openssl's blobs of the same key.
TEST(KeyBlobFields, HeaderAndRsaFieldsMatchOpenssl) {
  TempDir dir;
  for (const char* name : {"rsa1024", "rsa1024e3", "rsa2048"}) {
    const std::string key = RsaKeyFixture(name);
    ByteArray pubDer = Openssl(dir, "rsa -in " + key + " -RSAPublicKey_out -outform DER", "pub.der");
    auto f = Fields(pubDer);
    ASSERT_EQ(f.size(), 2u) << name;
    ByteArray modulus = TrimParam(f[0]), exponent = TrimParam(f[1]);
    uint32_t e = 0;
    // Folds the big-endian bytes into a number to compare with the parsed field: 01 00 01 goes 1,
    // 0x100, 0x10001, which is 65537.
    for (uint8_t b : exponent) e = (e << 8) | b;
    for (auto [type, args] : {std::pair{6, "-pubout -outform MSBLOB"}, std::pair{7, "-outform MSBLOB"}}) {
      ByteArray blob = Openssl(dir, "rsa -in " + key + " " + args, "key.blob");
      // Eight header bytes and the twelve of the RSA fields must be there, since the code below
      // reads 12 bytes from offset 8.
      ASSERT_GE(blob.size(), 20u) << name;
      int32_t blobType = 0;
      uint32_t alg = 0, bits = 0, exp = 0;
      ASSERT_EQ(ParsePublicKeyStruc(blob.data(), static_cast<int32_t>(blob.size()), blobType, alg), 0) << name;
      EXPECT_EQ(blobType, type) << name;
      EXPECT_EQ(alg, 0xA400u) << name;
      // The blob type read from the header is passed on because the magic has to agree with it:
      // RSA1 for type 6, RSA2 for type 7.
      ASSERT_EQ(ParseRSAPUBKEY(blob.data() + 8, 12, blobType, bits, exp), 0) << name;
      // The modulus was trimmed of its sign byte, so its length times eight is the bit length: 128
      // bytes for 1024 bits.
      EXPECT_EQ(bits, 8 * modulus.size()) << name;
      EXPECT_EQ(exp, e) << name;
      uint8_t ours[12];
      int32_t size = 12;
      ASSERT_EQ(WriteRSAPUBKEY(type, bits, exp, ours, size), 0) << name;
      EXPECT_EQ(size, 12);
      EXPECT_EQ(ToHex(ByteSpan(ours, 12)), ToHex(ByteSpan(blob.data() + 8, 12))) << name << " type " << type;
    }
    // openssl's DER of the public key is what the builder makes of its two numbers.
    int32_t size = 0;
    EXPECT_FALSE(EncodeRSAPublicKey(modulus.data(), static_cast<int32_t>(modulus.size()), exponent.data(),
                                    static_cast<int32_t>(exponent.size()), nullptr, size));
    // This query returns the exact length, unlike the blob writers' estimate, so the next step can
    // test the limit by offering a buffer one byte shorter.
    ASSERT_EQ(size, static_cast<int32_t>(pubDer.size())) << name;
    ByteArray der(static_cast<size_t>(size) - 1);
    --size;
    EXPECT_FALSE(EncodeRSAPublicKey(modulus.data(), static_cast<int32_t>(modulus.size()), exponent.data(),
                                    static_cast<int32_t>(exponent.size()), der.data(), size));
    EXPECT_EQ(size, static_cast<int32_t>(pubDer.size())) << "one byte short asks for the full size";
    der.resize(static_cast<size_t>(size));
    ASSERT_TRUE(EncodeRSAPublicKey(modulus.data(), static_cast<int32_t>(modulus.size()), exponent.data(),
                                   static_cast<int32_t>(exponent.size()), der.data(), size));
    EXPECT_EQ(ToHex(der), ToHex(pubDer)) << name;
  }
}

TEST(KeyBlobFields, ParsePublicKeyStrucCodes) {
  struct Case {
    const char* what;
    ByteArray bytes;
    int32_t code, type;
    uint32_t alg;
  };
  // The rows with -1 and 0 expect the starting values of type and alg, so a refused header leaves
  // both outputs untouched. Version 0x20 is accepted beside 2, and bytes after the first eight are
  // ignored, as the DSS row with AABB shows.
  const Case cases[] = {
      {"RSA public", FromHex("06 02 0000 00A40000"), 0, 6, 0xA400},
      {"RSA signature private, version 0x20", FromHex("07 20 0000 00240000"), 0, 7, 0x2400},
      {"DSS private", FromHex("07 02 0000 00220000 AABB"), 0, 7, 0x2200},
      {"simple", FromHex("01 02 0000 10660000"), 0, 1, 0x6610},
      {"plain text", FromHex("08 02 0000 10660000"), 0, 8, 0x6610},
      {"seven bytes", FromHex("06 02 0000 00A400"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, -1, 0},
      {"blob type 5", FromHex("05 02 0000 00A40000"), SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE, -1, 0},
      {"blob type 0", FromHex("00 02 0000 00A40000"), SB_MSKEYBLOB_ERROR_UNSUPPORTED_BLOB_TYPE, -1, 0},
      {"version 3", FromHex("06 03 0000 00A40000"), SB_MSKEYBLOB_ERROR_UNSUPPORTED_VERSION, -1, 0},
      {"reserved low byte", FromHex("06 02 0100 00A40000"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, -1, 0},
      {"reserved high byte", FromHex("06 02 0001 00A40000"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, -1, 0},
  };
  for (const Case& c : cases) {
    int32_t type = -1;
    uint32_t alg = 0;
    EXPECT_EQ(ParsePublicKeyStruc(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), type, alg), c.code) << c.what;
    EXPECT_EQ(type, c.type) << c.what;
    EXPECT_EQ(alg, c.alg) << c.what;
  }
  int32_t type = -1;
  uint32_t alg = 0;
  // The length alone would pass, so this pins the separate check for a null pointer.
  EXPECT_EQ(ParsePublicKeyStruc(nullptr, 8, type, alg), SB_MSKEYBLOB_ERROR_INVALID_FORMAT);
}

TEST(KeyBlobFields, RsaAndDssMagic) {
  struct RsaCase {
    const char* what;
    ByteArray bytes;
    int32_t blobType, code;
  };
  // The first four bytes are the ASCII letters RSA1 or RSA2. The rest is little-endian: 00080000
  // is 0x800, or 2048 bits, and 01000100 is 65537, the values expected below for the rows that
  // succeed.
  const ByteArray rsa1 = FromHex("52534131 00080000 01000100"), rsa2 = FromHex("52534132 00080000 01000100");
  const RsaCase rsaCases[] = {
      {"RSA1 public", rsa1, 6, 0},
      {"RSA2 private", rsa2, 7, 0},
      {"RSA1 in a private blob", rsa1, 7, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"RSA2 in a public blob", rsa2, 6, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"RSA1 in a simple blob", rsa1, 1, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"RSA3", FromHex("52534133 00080000 01000100"), 6, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"DSS1", FromHex("44535331 00080000 01000100"), 6, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
      {"eleven bytes", FromHex("52534131 00080000 010001"), 6, SB_MSKEYBLOB_ERROR_INVALID_FORMAT},
  };
  for (const RsaCase& c : rsaCases) {
    uint32_t bits = 0, exp = 0;
    EXPECT_EQ(ParseRSAPUBKEY(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.blobType, bits, exp), c.code)
        << c.what;
    EXPECT_EQ(bits, c.code == 0 ? 2048u : 0u) << c.what;
    EXPECT_EQ(exp, c.code == 0 ? 65537u : 0u) << c.what;
  }

  struct DssCase {
    const char* what;
    ByteArray bytes;
    int32_t code;
    bool isPrivate;
  };
  const DssCase dssCases[] = {
      {"DSS1", FromHex("44535331 00040000"), 0, false},
      {"DSS2", FromHex("44535332 00040000 FFFF"), 0, true},
      {"DSS3", FromHex("44535333 00040000"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, false},
      {"RSA2", FromHex("52534132 00040000"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, false},
      {"seven bytes", FromHex("44535332 000400"), SB_MSKEYBLOB_ERROR_INVALID_FORMAT, false},
  };
  for (const DssCase& c : dssCases) {
    uint32_t bits = 0;
    // Starts as the opposite of the expected answer, so a parser that succeeds without setting the
    // flag fails the test. After an error the flag is not looked at.
    bool isPrivate = !c.isPrivate;
    EXPECT_EQ(ParseDSSPUBKEY(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), bits, isPrivate), c.code) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(bits, 1024u) << c.what;
      EXPECT_EQ(isPrivate, c.isPrivate) << c.what;
    } else {
      EXPECT_EQ(bits, 0u) << c.what << ": nothing read";
    }
  }
}

TEST(KeyBlobFields, WriteRSAPUBKEYCapacityAndType) {
  struct Case {
    const char* what;
    int32_t blobType, capacity;
    bool withBuffer;
    int32_t code, size;
    const char* hex;  // the whole 16-byte buffer afterwards
  };
  // Too little room reports the needed 12, but a blob type other than 6 or 7 leaves size as given;
  // the plain-text row shows this by keeping 16. On success exactly 12 bytes change, and the
  // trailing 5A bytes prove that nothing is written past them.
  const Case cases[] = {
      {"public", 6, 12, true, 0, 12, "5253413100040000030000005A5A5A5A"},
      {"private, room to spare", 7, 16, true, 0, 12, "5253413200040000030000005A5A5A5A"},
      {"capacity 11", 6, 11, true, SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL, 12, "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
      {"size query", 6, 0, false, SB_MSKEYBLOB_ERROR_BUFFER_TOO_SMALL, 12, "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
      {"simple blob", 1, 12, true, SB_MSKEYBLOB_ERROR_INVALID_FORMAT, 12, "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
      {"plain-text blob", 8, 16, true, SB_MSKEYBLOB_ERROR_INVALID_FORMAT, 16, "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"},
  };
  for (const Case& c : cases) {
    ByteArray buffer(16, 0x5A);
    int32_t size = c.capacity;
    EXPECT_EQ(WriteRSAPUBKEY(c.blobType, 1024, 3, c.withBuffer ? buffer.data() : nullptr, size), c.code) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
    EXPECT_EQ(ToHex(buffer), c.hex) << c.what;
  }
}

TEST(KeyBlobFields, EncodeRSAPublicKeyIntegerForm) {
  struct Case {
    const char* what;
    ByteArray modulus, exponent;
    const char* der;
  };
  // The builder adds a zero byte where the top bit would make the INTEGER negative, but strips
  // none. C5 01 becomes 02 03 00 C5 01, which with 02 01 03 for the exponent makes 8 content
  // bytes, while 00 01 00 01 keeps its four bytes. That is why a parsed public blob has a
  // four-byte exponent.
  const Case cases[] = {
      {"top bit set gets a zero byte", FromHex("C5 01"), FromHex("03"), "3008020300C501020103"},
      {"top bit clear stays", FromHex("75 01"), FromHex("81"), "300802027501020200 81"},
      {"leading zeros are kept", FromHex("00 75"), FromHex("00010001"), "300A0202007502040001 0001"},
  };
  for (const Case& c : cases) {
    ByteArray out(64);
    int32_t size = 64;
    ASSERT_TRUE(EncodeRSAPublicKey(c.modulus.data(), static_cast<int32_t>(c.modulus.size()), c.exponent.data(),
                                   static_cast<int32_t>(c.exponent.size()), out.data(), size))
        << c.what;
    out.resize(static_cast<size_t>(size));
    // Some expected strings contain spaces, so they are decoded and encoded again before the
    // comparison.
    EXPECT_EQ(ToHex(out), ToHex(FromHex(c.der))) << c.what;
  }
  ByteArray out(64), one = {1};
  // The pairs are the lengths of modulus and exponent, one of them zero each time. The buffer has
  // ample room, so size 0 means the input was refused, not that more space is needed.
  for (auto [m, e] : {std::pair{0, 1}, std::pair{1, 0}}) {
    int32_t size = 64;
    EXPECT_FALSE(EncodeRSAPublicKey(one.data(), m, one.data(), e, out.data(), size));
    EXPECT_EQ(size, 0) << "an empty number is no key";
  }
}

}  // namespace
}  // namespace selvaro::testing
