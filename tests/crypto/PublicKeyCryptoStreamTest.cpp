// The stream forms of the public-key operations (chunks, counts, Base64 in and out), the
// attached forms of Sign and Verify, and verification that recovers what a signature carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProviderTestSupport.h"
#include "RecordingProvider.h"
#include "security/base/SBEncoding.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBHashEngine.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSA.h"

namespace selvaro {
namespace {

using namespace testing;

using testing::RsaKeyFixture;

std::string Str(const ByteArray& b) { return std::string(b.begin(), b.end()); }

// Records the size of every piece of data the front end feeds to a signing context.
class ChunkRecorder : public testing::RecordingProvider {
 public:
  using RecordingProvider::RecordingProvider;
  // The front end calls this twice for a chunk, once with a null output buffer to learn the size
  // and once to do the work. Only the second kind is counted, so one chunk leaves one entry in
  // Chunks.
  void SignUpdate(TElCustomCryptoContext* context, const void* inBuffer, int32_t inSize, void* outBuffer,
                  int32_t& outSize, TElRelativeDistinguishedName* params = nullptr,
                  const TSBProgressFunc& progressFunc = {}, void* progressData = nullptr) override {
    if (outBuffer != nullptr) Chunks.push_back(inSize);
    RecordingProvider::SignUpdate(context, inBuffer, inSize, outBuffer, outSize, params, progressFunc, progressData);
  }
  std::vector<int32_t> Chunks;
};

// Every signature made through crypto goes to prov, because crypto has no provider of its own and
// uses the one that holds the key in material. Tests can therefore compare the output with
// openssl's and also look at what prov recorded.
class PublicKeyStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    const ByteArray pem = ReadFileBytes(RsaKeyFixture());
    material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    crypto.SetKeyMaterial(&material);
    crypto.SetHashAlgorithm(0x7104);
    // More than two chunks of 262144 bytes, so the stream tests see two full chunks and a shorter
    // last one.
    data.resize(600000);
    // i * 7 alone would repeat every 256 bytes. The shifted term adds one more for each further
    // 512 bytes, so byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  }

  // openssl's SHA-256 signature of the bytes.
  std::string OpensslSignature(const ByteArray& bytes) {
    const std::string path = dir.Write("in.bin", bytes);
    // openssl hashes the file itself and prints the raw signature. PKCS#1 v1.5 signing has no
    // random part, so tests may compare the result byte for byte.
    return ShellOutput("openssl dgst -sha256 -sign " + RsaKeyFixture() + " " + path);
  }

  // Signs with the buffer form in two calls: a null output pointer asks for the size, then the
  // second call fills the buffer and sets size to what it wrote.
  ByteArray BufferSignature(const ByteArray& bytes) {
    int32_t size = 0;
    crypto.SignDetached(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, size);
    ByteArray out(static_cast<size_t>(size));
    crypto.SignDetached(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), size);
    out.resize(static_cast<size_t>(size));
    return out;
  }

  TempDir dir;
  // Members are destroyed in reverse order, so the provider must stay declared before material,
  // whose key goes back to it, and material before crypto, which is given a pointer to it.
  std::unique_ptr<ChunkRecorder> prov = TElCustomCryptoProvider::Create<ChunkRecorder>();
  TElRSAKeyMaterial material{prov.get()};
  TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
  ByteArray data;
};

TEST_F(PublicKeyStreams, SignDetachedReadsTheRestOfTheStreamInChunks) {
  std::istringstream in(Str(data));
  std::ostringstream out;
  crypto.SignDetached(in, out, 0);
  // 600000 - 2 * 262144 leaves 75712 bytes for the last chunk. This check stands before
  // BufferSignature runs, since that call signs through the same provider and would add entries.
  EXPECT_EQ(prov->Chunks, (std::vector<int32_t>{262144, 262144, 600000 - 2 * 262144}));
  EXPECT_EQ(out.str(), OpensslSignature(data));
  EXPECT_EQ(out.str(), Str(BufferSignature(data)));
  EXPECT_EQ(prov->Calls.back(), "ReleaseCryptoContext");
}

// A count takes that many bytes from the current position; 0 takes all that remain from there.
TEST_F(PublicKeyStreams, CountsStartAtTheStreamsPosition) {
  std::istringstream in(Str(data));
  in.seekg(1000);
  std::ostringstream first;
  // Takes bytes 1000 to 5999 and must leave the stream at 6000. Reading ahead past the count would
  // make the second signature start too late.
  crypto.SignDetached(in, first, 5000);
  EXPECT_EQ(first.str(), OpensslSignature(ByteArray(data.begin() + 1000, data.begin() + 6000)));
  std::ostringstream rest;
  crypto.SignDetached(in, rest, 0);
  EXPECT_EQ(rest.str(), OpensslSignature(ByteArray(data.begin() + 6000, data.end())));
}

// Base64 text in wrapped lines crosses the chunk boundaries mid-group; the signature comes out as
// Base64 text on one line.
TEST_F(PublicKeyStreams, Base64InAndOut) {
  const std::string text = Base64EncodeToString(data, true);
  // 600000 bytes become 800000 Base64 characters before line breaks are added. Text of two chunks
  // or less would not test a group split across two boundaries.
  ASSERT_GT(text.size(), 2u * 262144);
  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  std::istringstream in(text);
  std::ostringstream out;
  crypto.SignDetached(in, out, 0);
  const std::string signature = OpensslSignature(data);
  // The expected text is built from openssl's raw signature, with false for no line breaks.
  EXPECT_EQ(out.str(), Base64EncodeToString(testing::BytesOf(signature), false));

  // A digest is taken as given, whatever the input encoding.
  crypto.SetInputIsHash(true);
  TElBuiltInHashFunction hash(0x7104);
  hash.Update(data);
  // These are the 32 raw digest bytes, not Base64, although the input encoding is still pkeBase64.
  std::istringstream digest(Str(hash.Finish()));
  std::ostringstream out2;
  crypto.SignDetached(digest, out2, 0);
  // The digest is the one the first call computed from the decoded data, and the output encoding
  // has not changed, so both texts must be equal.
  EXPECT_EQ(out2.str(), out.str());
}

TEST_F(PublicKeyStreams, BadBase64StillReleasesTheContext) {
  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  // QUJD is a valid group that decodes to ABC, while @ is outside the Base64 alphabet, so the bad
  // part follows good input.
  std::istringstream in("QUJD@@@@");
  std::ostringstream out;
  EXPECT_EQ(MessageOf([&] { crypto.SignDetached(in, out, 0); }), "Invalid Base64 encoding");
  // The error must not skip the release: a context that was opened goes back to the provider
  // before the exception reaches the caller.
  EXPECT_EQ(prov->Calls.back(), "ReleaseCryptoContext");
  EXPECT_TRUE(out.str().empty());
}

// PKCS#1 and PSS signatures never carry their data: the attached form is refused before any
// provider call, in both forms.
TEST_F(PublicKeyStreams, AttachedSignIsRefused) {
  for (auto type : {TSBRSAPublicKeyCryptoType::rsapktPKCS1, TSBRSAPublicKeyCryptoType::rsapktPSS}) {
    crypto.SetCryptoType(type);
    int32_t size = 0;
    // Even a size query is refused, so a caller learns of the limit before allocating anything.
    EXPECT_EQ(MessageOf([&] { crypto.Sign(data.data(), 100, nullptr, size); }),
              "Only detached signatures are supported");
    std::istringstream in(Str(data));
    std::ostringstream out;
    EXPECT_EQ(MessageOf([&] { crypto.Sign(in, out, 0); }), "Only detached signatures are supported");
  }
  EXPECT_TRUE(prov->Calls.empty());
}

TEST_F(PublicKeyStreams, VerifyDetachedFromStreams) {
  const std::string signature = OpensslSignature(data);
  std::istringstream in(Str(data)), sig(signature);
  EXPECT_EQ(crypto.VerifyDetached(in, sig), TSBPublicKeyVerificationResult::pkvrSuccess);
  ByteArray changed = data;
  // One flipped bit well past the first 262144 bytes, so a verification that looked only at the
  // start of the stream would miss it.
  changed[400000] ^= 0x04;
  std::istringstream in2(Str(changed)), sig2(signature);
  EXPECT_EQ(crypto.VerifyDetached(in2, sig2), TSBPublicKeyVerificationResult::pkvrInvalidSignature);
  // Counts on both streams: the signature is read first, then that much data.
  std::istringstream in3(Str(data) + "trailing"), sig3(signature + "trailing");
  // The signature's count comes before the data's, here 256 and 600000. Both keep the word
  // "trailing" out of what is verified.
  EXPECT_EQ(crypto.VerifyDetached(in3, sig3, static_cast<int32_t>(signature.size()), static_cast<int32_t>(data.size())),
            TSBPublicKeyVerificationResult::pkvrSuccess);
}

TEST_F(PublicKeyStreams, EncryptAndDecryptThroughStreams) {
  const ByteArray secret = testing::BytesOf("streamed secret");
  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  std::istringstream in(Str(secret));
  std::ostringstream cipher;
  crypto.Encrypt(in, cipher, 0);
  // A 2048-bit key gives a 256-byte block: 86 groups of three bytes, the last one padded, at four
  // characters each make 344, with no line breaks.
  EXPECT_EQ(cipher.str().size(), 344u);

  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  // The output encoding still stands at Base64 from the encryption, and without this reset the
  // recovered text would come out encoded.
  crypto.SetOutputEncoding(TSBPublicKeyCryptoEncoding::pkeBinary);
  std::istringstream cipherIn(cipher.str());
  std::ostringstream plain;
  crypto.Decrypt(cipherIn, plain, 0);
  EXPECT_EQ(plain.str(), Str(secret));

  // openssl reads the block too.
  ByteArray block;
  ASSERT_EQ(Base64DecodeToArray(testing::BytesOf(cipher.str()), block), BASE64_DECODE_OK);
  const std::string path = dir.Write("c.bin", block);
  // Encryption padding is random, so the ciphertext cannot be compared with openssl's. Decrypting
  // it with openssl shows that the format agrees.
  EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + " -in " + path), Str(secret));
}

// Base64 text is longer than the bytes it carries: a message that fits the key is not refused for
// the length of its text.
TEST_F(PublicKeyStreams, Base64InputIsMeasuredInBytes) {
  const ByteArray message(200, 0x42);
  const std::string text = Base64EncodeToString(message, false);
  // 200 bytes need 67 groups, so the text has 268 characters: more than the 256-byte modulus,
  // although the message itself fits within the 245 bytes that PKCS#1 padding leaves.
  ASSERT_GT(text.size(), 256u);
  crypto.SetInputEncoding(TSBPublicKeyCryptoEncoding::pkeBase64);
  std::istringstream in(text);
  std::ostringstream cipher;
  // The count is in characters of the stream, 268 here, not in decoded bytes.
  crypto.Encrypt(in, cipher, static_cast<int32_t>(text.size()));
  const std::string path = dir.Write("c.bin", testing::BytesOf(cipher.str()));
  EXPECT_EQ(ShellOutput("openssl pkeyutl -decrypt -inkey " + RsaKeyFixture() + " -in " + path), Str(message));
}

// ---- Verification that recovers the signed value ----------------------------------------------

class RecoveringVerify : public ::testing::Test {
 protected:
  // No hash algorithm is set here. Each test chooses between naming a hash and turning the prefix
  // off, as that decides what Verify gives back.
  void SetUp() override {
    const ByteArray pem = ReadFileBytes(RsaKeyFixture());
    material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    crypto.SetKeyMaterial(&material);
    TElBuiltInHashFunction hash(0x7104);
    hash.Update("recover me", 10);
    digest = hash.Finish();
  }

  // Signs the value as given, without hashing it. The options are joined straight onto the key
  // path, so they must be empty or begin with a space.
  std::string OpensslSign(const ByteArray& value, const std::string& options) {
    const std::string path = dir.Write("v.bin", value);
    return ShellOutput("openssl pkeyutl -sign -inkey " + RsaKeyFixture() + options + " -in " + path);
  }

  // The size query answers pkvrFailure with the modulus length, 256, as an upper bound, since
  // nothing has been verified yet. The second call sets the true length, and out is cut to it, so
  // a refused signature leaves out empty.
  TSBPublicKeyVerificationResult Verify(const std::string& signature, ByteArray& out) {
    int32_t size = 0;
    const TSBPublicKeyVerificationResult query =
        crypto.Verify(signature.data(), static_cast<int32_t>(signature.size()), nullptr, size);
    EXPECT_EQ(query, TSBPublicKeyVerificationResult::pkvrFailure);
    EXPECT_EQ(size, 256);
    out.assign(static_cast<size_t>(size), 0);
    const TSBPublicKeyVerificationResult result =
        crypto.Verify(signature.data(), static_cast<int32_t>(signature.size()), out.data(), size);
    out.resize(static_cast<size_t>(size));
    return result;
  }

  TempDir dir;
  TElRSAKeyMaterial material{TElBuiltInCryptoProvider::DefaultInstance()};
  TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
  ByteArray digest;
};

TEST_F(RecoveringVerify, DigestInfoSignatureGivesTheDigest) {
  crypto.SetHashAlgorithm(0x7104);
  const std::string signature = OpensslSign(digest, " -pkeyopt digest:sha256");
  ASSERT_EQ(signature.size(), 256u);
  ByteArray out;
  EXPECT_EQ(Verify(signature, out), TSBPublicKeyVerificationResult::pkvrSuccess);
  // Only the 32 digest bytes come back; the DigestInfo header around them is checked and removed.
  EXPECT_EQ(out, digest);
  const std::string path = dir.Write("s.bin", testing::BytesOf(signature));
  EXPECT_EQ(Str(out),
            ShellOutput("openssl pkeyutl -verifyrecover -inkey " + RsaKeyFixture() + " -pkeyopt digest:sha256 -in " + path));

  // A signature over another hash's DigestInfo is refused when the hash is named.
  crypto.SetHashAlgorithm(0x7101);
  // The signature itself is intact, but its DigestInfo names SHA-256 while the front end now
  // expects SHA-1.
  EXPECT_EQ(Verify(signature, out), TSBPublicKeyVerificationResult::pkvrInvalidSignature);
  EXPECT_TRUE(out.empty());
}

TEST_F(RecoveringVerify, WithoutPrefixTheWholeValueComesBack) {
  crypto.SetUseAlgorithmPrefix(false);
  const ByteArray value = testing::BytesOf("twenty bytes of data");
  const std::string signature = OpensslSign(value, "");
  ByteArray out;
  EXPECT_EQ(Verify(signature, out), TSBPublicKeyVerificationResult::pkvrSuccess);
  EXPECT_EQ(out, value);

  std::string changed = signature;
  changed[5] ^= 0x01;
  // A single changed bit alters the whole number that the public operation yields, so the padding
  // no longer fits and nothing is recovered.
  EXPECT_EQ(Verify(changed, out), TSBPublicKeyVerificationResult::pkvrInvalidSignature);
  EXPECT_TRUE(out.empty());

  // The stream form writes what it recovered to the output stream.
  std::istringstream in(signature);
  std::ostringstream recovered;
  EXPECT_EQ(crypto.Verify(in, recovered, 0), TSBPublicKeyVerificationResult::pkvrSuccess);
  EXPECT_EQ(recovered.str(), Str(value));
}

}  // namespace
}  // namespace selvaro
