// The hash front end: provider choice, feeding, finishing, reset, clone and stream input.
#include "security/crypto/SBHashFunction.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <vector>

#include "ProviderTestSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvManager.h"

namespace selvaro {
namespace {

using namespace testing;

// SHA-256 of "abc", the standard's published example; 0x7104 is the numeric code for the same
// algorithm.
constexpr const char* kAbc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DigestFrontEnd, OneShotGoesThroughTheDefaultManager) {
  EXPECT_EQ(ToLowerHex(TElHashFunction::Hash(0x7104, "abc", 3)), kAbc256);
  TElHashFunction hash(0x7104);
  EXPECT_EQ(hash.GetCryptoProvider(), BuiltInCryptoProviderEx());
  // This constructor records no manager although the default one is used. The four-argument form
  // with a null manager and provider does record it, as ManagerFormsKeepTheManager checks.
  EXPECT_EQ(hash.CryptoProviderManager(), nullptr);
  EXPECT_EQ(hash.Algorithm(), 0x7104);
  TElHashFunction byOid{ByteArray(SB_OID_SHA256)};
  byOid.Update("abc", 3);
  EXPECT_EQ(ToLowerHex(byOid.Finish()), kAbc256);
}

TEST(DigestFrontEnd, SplitInputResetAndClone) {
  TElHashFunction hash(0x7104);
  hash.Update("ab", 2);
  // The clone is taken in mid-message and must own its state. If the two shared one, the two
  // updates below would together hash "abcc" and both digests would be wrong.
  auto copy = hash.Clone();
  hash.Update("c", 1);
  copy->Update("c", 1);
  EXPECT_EQ(ToLowerHex(hash.Finish()), kAbc256);
  EXPECT_EQ(ToLowerHex(copy->Finish()), kAbc256);
  hash.Reset();
  // Start 1 and count 3 pick "abc" out of the middle of the array.
  hash.Update(BytesOf("xabcx"), 1, 3);
  EXPECT_EQ(ToLowerHex(hash.Finish()), kAbc256);
}

TEST(DigestFrontEnd, FinishedDigestRefusesMoreUntilReset) {
  TElHashFunction hash(0x7101);
  hash.Update("abc", 3);
  // Kept for the comparison after Reset: an equal digest shows that neither the first run nor the
  // refused calls left anything behind.
  const ByteArray first = hash.Finish();
  // Going on would hash onto the padded state and give a wrong digest.
  EXPECT_NE(ErrorCodeOf<EElHashFunctionError>([&] { hash.Update("d", 1); }), 0);
  // Finish cannot be repeated either; it raises an error and does not hand out the earlier digest
  // again.
  EXPECT_NE(ErrorCodeOf<EElHashFunctionError>([&] { hash.Finish(); }), 0);
  hash.Reset();
  hash.Update("abc", 3);
  EXPECT_EQ(hash.Finish(), first);
}

TEST(DigestFrontEnd, RangeOfAnArrayMustLieInside) {
  TElHashFunction hash(0x7104);
  const ByteArray data = BytesOf("abcdef");
  struct Case {
    int32_t start, count;
  };
  // The array has six bytes. {7, 0} is empty but starts past the end, so it is refused. For
  // {INT32_MAX, 2} the sum would overflow in 32 bits, so a range check must not depend on a plain
  // start + count.
  const Case bad[] = {{-1, 2}, {0, 7}, {5, 2}, {7, 0}, {2, -1}, {INT32_MAX, 2}};
  for (const Case& c : bad) {
    EXPECT_EQ(ErrorCodeOf<EElHashFunctionError>([&] { hash.Update(data, c.start, c.count); }), 0)
        << c.start << "+" << c.count;
  }
  hash.Update(data, 6, 0);  // an empty range at the end is fine
  // The same object still gives the right digest of "abc", so the refused ranges fed nothing into
  // it.
  hash.Update(data, 0, 3);
  EXPECT_EQ(ToLowerHex(hash.Finish()), kAbc256);
}

TEST(DigestFrontEnd, UnsupportedAlgorithmFailsInTheConstructor) {
  std::string message;
  // The message must carry the algorithm in decimal: 0x7108 is 28936.
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { TElHashFunction hash(0x7108); }, &message), 88088);
  EXPECT_EQ(message, "Unsupported cryptographic operation. Operation: 7, Algorithm: 28936, Mode: 0.");
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderManagerError>([&] { TElHashFunction hash(ByteArray{0x2A, 0x03}); }), 88088);
}

TEST(DigestFrontEnd, WithoutAlgorithmThereIsNoContext) {
  // A null provider falls back to the built-in one, but without an algorithm no hashing context is
  // opened, so feeding and finishing raise 88074.
  TElHashFunction bare(static_cast<TElCustomCryptoProvider*>(nullptr));
  EXPECT_EQ(bare.GetCryptoProvider(), BuiltInCryptoProviderEx());
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { bare.Update("a", 1); }), 88074);
  EXPECT_EQ(ErrorCodeOf<EElCryptoProviderError>([&] { bare.Finish(); }), 88074);
  bare.Reset();  // nothing to reopen
  // Cloning must cope with the missing context too; the copy likewise reports algorithm 0.
  auto clone = bare.Clone();
  EXPECT_EQ(clone->Algorithm(), 0);
}

TEST(DigestFrontEnd, ManagerFormsKeepTheManager) {
  // A manager and provider instance of its own let the pointer comparisons tell them from the
  // defaults. The hash objects are declared later and are therefore destroyed before both.
  TElCustomCryptoProviderManager manager;
  auto provider = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  manager.RegisterCryptoProvider(provider.get());
  TElHashFunction viaManager(0x7104, static_cast<TElRelativeDistinguishedName*>(nullptr), &manager, nullptr);
  EXPECT_EQ(viaManager.GetCryptoProvider(), provider.get());
  EXPECT_EQ(viaManager.CryptoProviderManager(), &manager);
  TElHashFunction viaDefault(0x7104, static_cast<TElRelativeDistinguishedName*>(nullptr),
                             static_cast<TElCustomCryptoProviderManager*>(nullptr), nullptr);
  EXPECT_EQ(viaDefault.CryptoProviderManager(), &DefaultCryptoProviderManager());
  TElHashFunction given(0x7104, static_cast<TElRelativeDistinguishedName*>(nullptr),
                        static_cast<TElCustomCryptoProviderManager*>(nullptr), provider.get());
  // A provider given explicitly is used directly, so not even the default manager is recorded.
  EXPECT_EQ(given.CryptoProviderManager(), nullptr);
  EXPECT_EQ(given.GetCryptoProvider(), provider.get());
}

TEST(DigestFrontEnd, ClassQuestionsAskTheManager) {
  EXPECT_EQ(TElHashFunction::GetDigestSizeBits(0x7101), 160);
  EXPECT_EQ(TElHashFunction::GetDigestSizeBits(0x7104), 256);
  EXPECT_EQ(TElHashFunction::GetDigestSizeBits(ByteArray(SB_OID_SHA512)), 512);
  // The provider argument is not consulted: the manager answers.
  TElCustomCryptoProviderManager empty;
  auto none = TElCustomCryptoProvider::Create<TElBuiltInCryptoProvider>();
  EXPECT_TRUE(TElHashFunction::IsAlgorithmSupported(0x7104, none.get()));
  // Nothing is registered with this manager, so it denies even the algorithm that the default
  // manager has just accepted.
  EXPECT_FALSE(TElHashFunction::IsAlgorithmSupported(0x7104, &empty, nullptr));
  EXPECT_FALSE(TElHashFunction::IsAlgorithmSupported(0x7108));
}

TEST(DigestFrontEnd, MacThroughAKeyMaterial) {
  TElHMACKeyMaterial key(BuiltInCryptoProviderEx());
  key.SetKey(BytesOf("key"));
  // HMAC-SHA256("key", "The quick brown fox jumps over the lazy dog"), the widely published vector.
  const ByteArray message = BytesOf("The quick brown fox jumps over the lazy dog");
  // Code 0x7303 selects HMAC-SHA-256, so this one-shot call needs the key material and returns a
  // MAC, not a plain digest.
  EXPECT_EQ(ToLowerHex(TElHashFunction::Hash(0x7303, &key, message.data(), static_cast<int32_t>(message.size()))),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

// A stream that counts its reads and may stop delivering before its reported end.
class CountingBuf : public std::streambuf {
 public:
  // Reads stop after `deliverable` bytes while seeking to the end still reports the full size. The
  // limit must not exceed the data size, or xsgetn would copy past the vector.
  CountingBuf(std::vector<char> data, size_t deliverable) : FData(std::move(data)), FDeliverable(deliverable) {}
  std::vector<std::streamsize> Reads;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    // A seek may leave FPos beyond the limit; comparing first keeps the unsigned subtraction from
    // wrapping round to a huge count.
    size_t left = FPos < FDeliverable ? FDeliverable - FPos : 0;
    size_t take = std::min<size_t>(static_cast<size_t>(n), left);
    std::copy(FData.begin() + static_cast<long>(FPos), FData.begin() + static_cast<long>(FPos + take), s);
    FPos += take;
    // Records the bytes delivered, not those requested, so a short or empty read shows up as such.
    Reads.push_back(static_cast<std::streamsize>(take));
    return static_cast<std::streamsize>(take);
  }
  // No get area is set up, so block reads through xsgetn are the only way to obtain data.
  int_type underflow() override { return traits_type::eof(); }
  // Also answers position queries: offset 0 from the current position moves nothing, and offset 0
  // from the end gives the claimed size.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? static_cast<off_type>(FPos)
                                                                                : static_cast<off_type>(FData.size());
    FPos = static_cast<size_t>(base + off);
    return static_cast<pos_type>(FPos);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(static_cast<off_type>(pos), std::ios_base::beg, mode);
  }

 private:
  std::vector<char> FData;
  size_t FDeliverable;
  size_t FPos = 0;
};

std::vector<char> Pattern(size_t size) {
  std::vector<char> data(size);
  // The odd factor makes the bytes run through all 256 values before repeating (7, 138, 13, ...),
  // so a slightly wrong start position changes the digest.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return data;
}

TEST(DigestFrontEnd, StreamInputInPiecesOfAtMost32KiB) {
  const std::vector<char> data = Pattern(70000);
  auto digestOf = [](const char* p, size_t n) {
    TElHashFunction h(0x7104);
    h.Update(p, static_cast<int32_t>(n));
    return h.Finish();
  };

  CountingBuf all(data, data.size());
  std::istream in(&all);
  in.seekg(1000);
  TElHashFunction hash(0x7104);
  hash.UpdateStream(in, 0);
  // A count of 0 means up to the end: 70000 - 1000 = 69000 = 32768 + 32768 + 3464, with no empty
  // read afterwards.
  EXPECT_EQ(all.Reads, (std::vector<std::streamsize>{32768, 32768, 3464}));
  EXPECT_EQ(hash.Finish(), digestOf(data.data() + 1000, 69000));

  CountingBuf ten(data, data.size());
  std::istream in10(&ten);
  in10.seekg(5);
  TElHashFunction hash10(0x7104);
  hash10.UpdateStream(in10, 10);
  EXPECT_EQ(hash10.Finish(), digestOf(data.data() + 5, 10));
  // The stream advances by exactly the count, 5 + 10 = 15, so a caller can go on reading behind
  // the hashed part.
  EXPECT_EQ(in10.tellg(), 15);

  // The stream claims 70000 bytes but runs dry after 40000: hashing stops at the first empty read.
  CountingBuf shortBuf(data, 40000);
  std::istream inShort(&shortBuf);
  TElHashFunction hashShort(0x7104);
  hashShort.UpdateStream(inShort, 0);
  EXPECT_EQ(hashShort.Finish(), digestOf(data.data(), 40000));

  // A position past the end hashes nothing.
  std::istringstream small(std::string(10, 'a'));
  small.seekg(10);
  TElHashFunction hashNone(0x7104);
  hashNone.UpdateStream(small, 0);
  // The result is the digest of the empty message. The reference passes a null pointer with length
  // 0, so Update has to accept that pair.
  EXPECT_EQ(hashNone.Finish(), digestOf(nullptr, 0));
}

// A pipe: reads deliver, seeking fails. The stream is read to its end (or for count bytes),
// never taken for empty.
class PipeBuf : public std::streambuf {
 public:
  // The get area points into the object's own copy of the data. The seek functions are not
  // overridden, and the standard ones fail, which is why tellg gives -1.
  explicit PipeBuf(const std::vector<char>& data) : FData(data) {
    setg(FData.data(), FData.data(), FData.data() + FData.size());
  }

 private:
  std::vector<char> FData;
};

TEST(DigestFrontEnd, StreamThatCannotSeekIsReadToItsEnd) {
  const std::vector<char> data = Pattern(70000);
  // 0 reads everything, 10 and 40000 stop early, and 90000 asks for more than the 70000 bytes
  // there are and must end without an error.
  for (int64_t count : {int64_t{0}, int64_t{10}, int64_t{40000}, int64_t{90000}}) {
    SCOPED_TRACE(count);
    PipeBuf pipe(data);
    std::istream in(&pipe);
    // Guards the set-up: with a seekable stream this test would no longer cover the case it is
    // meant for.
    ASSERT_EQ(in.tellg(), -1);
    TElHashFunction hash(0x7104);
    hash.UpdateStream(in, count);
    const size_t expected = count == 0 ? data.size() : std::min<size_t>(data.size(), static_cast<size_t>(count));
    TElHashFunction reference(0x7104);
    reference.Update(data.data(), static_cast<int32_t>(expected));
    EXPECT_EQ(ToLowerHex(hash.Finish()), ToLowerHex(reference.Finish()));
  }
}

}  // namespace
}  // namespace selvaro
