/*
 * Checks the byte-array, hex-text, bit-count and list helpers against small literal inputs, above
 * all at the edges: empty arrays, null pointers, negative offsets and counts that run past the
 * end. Expected arrays are built by one short helper, and a macro checks that a statement throws
 * the common index error. Some helpers shorten or ignore an out-of-range request while others
 * throw, and the tests pin down which does which. The object-list tests follow ownership by
 * counting live objects in an integer that belongs to the test and must outlive them.
 */
#include "security/base/SBUtils.h"

#include <gtest/gtest.h>

namespace selvaro {
namespace {

// Keeps array literals usable inside the gtest macros: the parentheses of the call shield the
// commas between the braces, which the preprocessor would otherwise take as argument separators.
ByteArray B(std::initializer_list<uint8_t> b) { return ByteArray(b); }

// Passes only if the statement throws ERadadeRadizavoError with exactly this message and code 0.
// An unrelated exception type is not caught here and fails the test. It has to be a macro so that
// the statement runs inside the try block and its text can appear in the message.
#define EXPECT_INDEX_ERROR(stmt)                                  \
  try {                                                           \
    stmt;                                                         \
    ADD_FAILURE() << "no error from " #stmt;                      \
  } catch (const ERadadeRadizavoError& e) {                       \
    EXPECT_STREQ(e.what(), "Array index is out of bounds") << #stmt; \
    EXPECT_EQ(e.ErrorCode(), 0);                                  \
  }

TEST(ByteArrays, CopyingAndSlicing) {
  const ByteArray b = B({1, 2, 3, 4, 5});
  EXPECT_EQ(SBCopy(b, 1, 2), B({2, 3}));
  EXPECT_EQ(SBCopy(b, 5, 1), ByteArray());      // offset equal to the length
  // Only 5 - 3 = 2 bytes remain after offset 3, so a count of 100 yields two.
  EXPECT_EQ(SBCopy(b, 3, 100), B({4, 5}));      // count cut to what remains
  // SBCopy answers a negative offset with an empty array, whereas CloneArray throws for the same
  // offset.
  EXPECT_EQ(SBCopy(b, -1, 2), ByteArray());
  EXPECT_EQ(SBCopy(b, 0, 0), ByteArray());
  EXPECT_EQ(CloneArray(b, 5, 5), ByteArray());  // start at the end
  EXPECT_EQ(CloneArray(b, 2, 2), B({3, 4}));
  EXPECT_EQ(CloneArray(b, 4, 9), B({5}));
  // A start equal to the length is still accepted; 6 is the first start past a five-byte array
  // that is refused.
  EXPECT_INDEX_ERROR(CloneArray(b, 6, 1));
  EXPECT_INDEX_ERROR(CloneArray(b, -1, 1));
  EXPECT_EQ(CloneArray(b.data(), 0), ByteArray());
  // A null pointer with a positive count and a negative count with a valid pointer are both
  // refused. A count of zero reads nothing and is accepted.
  EXPECT_THROW(CloneArray(nullptr, 3), ERadadeRadizavoError);
  EXPECT_THROW(CloneArray(b.data(), -1), ERadadeRadizavoError);

  ByteArray copy = CloneArray(b);
  copy[0] = 9;
  EXPECT_EQ(b[0], 1);  // independent
}

TEST(ByteArrays, BuildingJoiningTrimming) {
  EXPECT_EQ(ZeroArray(3), B({0, 0, 0}));
  EXPECT_EQ(SBConcatArrays(B({1}), B({2, 3})), B({1, 2, 3}));
  EXPECT_EQ(SBConcatArrays(7, B({1})), B({7, 1}));
  EXPECT_EQ(SBConcatArrays(7, 8, ByteArray()), B({7, 8}));
  EXPECT_EQ(SBConcatMultipleArrays({B({1}), {}, B({2, 3})}), B({1, 2, 3}));
  EXPECT_EQ(PrefixByteArray(B({5}), 2, 0xFF), B({0xFF, 0xFF, 5}));
  // A negative count adds nothing and returns the input unchanged.
  EXPECT_EQ(PrefixByteArray(B({5}), -3, 0xFF), B({5}));
  EXPECT_EQ(SuffixByteArray(B({5}), 1, 0), B({5, 0}));
  // Only zeros in front are removed; the last one belongs to the value. An array of nothing but
  // zeros becomes empty, as the next check shows.
  EXPECT_EQ(TrimLeadingZeros(B({0, 0, 1, 0})), B({1, 0}));
  EXPECT_EQ(TrimZeros(B({0, 0})), ByteArray());
  EXPECT_EQ(ChangeByteOrder(B({1, 2, 3})), B({3, 2, 1}));
}

TEST(ByteArrays, TextViews) {
  // The length is given explicitly because building the string from the literal alone would stop
  // at the embedded zero.
  EXPECT_EQ(StringOfBytes(B({0x41, 0xE9, 0x00})), UString(u"A\u00E9\0", 3));
  // Only the low byte of each character is kept, so 0141 and "A" both become 41 and the conversion
  // cannot be reversed. WideBytesOf keeps both bytes, low byte first.
  EXPECT_EQ(BytesOfString(u"A\u0141"), B({0x41, 0x41}));
  EXPECT_EQ(WideBytesOf(u"A\u0141"), B({0x41, 0x00, 0x41, 0x01}));
  EXPECT_EQ(WideStringOf(B({0x41, 0x00, 0x41, 0x01})), u"A\u0141");
  // Three bytes do not form whole UTF-16 units, and the result is empty rather than a shortened
  // string.
  EXPECT_EQ(WideStringOf(B({0x41, 0x00, 0x42})), u"");
  EXPECT_EQ(AnsiStringOfBytes(BytesOfAnsiString("ab\xff")), "ab\xff");
}

TEST(ByteArrays, Comparing) {
  EXPECT_TRUE(CompareContent(ByteArray(), ByteArray()));
  EXPECT_FALSE(CompareContent(ByteArray(), B({0})));
  EXPECT_FALSE(CompareContent(B({1, 2}), B({1, 3})));
  EXPECT_TRUE(CompareMem(B({1, 2}), B({1, 2})));
  // When one array is a prefix of the other, the shorter one sorts first. Otherwise the first
  // differing byte decides, whatever the lengths, as the next check shows.
  EXPECT_EQ(CompareArrays(B({1, 2}), B({1, 2, 3})), -1);
  EXPECT_EQ(CompareArrays(B({2}), B({1, 0xFF})), 1);
  EXPECT_EQ(CompareArrays(B({0x80}), B({0x7F})), 1);  // unsigned order
  EXPECT_EQ(CompareArrays(B({1, 2}), B({1, 2})), 0);
  const uint8_t x[2] = {1, 2};
  // Two null pointers count as equal even with a nonzero size, while one null against real data
  // does not. With size 0 the pointers no longer matter.
  EXPECT_TRUE(CompareMem(nullptr, nullptr, 4));
  EXPECT_FALSE(CompareMem(x, nullptr, 2));
  EXPECT_TRUE(CompareMem(x, nullptr, 0));
}

TEST(ByteArrays, InPlaceWritersCheckBothEnds) {
  ByteArray b(6, 0);
  // Four bytes from offset 2 fill the array exactly to its end, so offset 3 is the first that must
  // be refused below.
  GetBytes32(0x01020304, b, 2);
  EXPECT_EQ(b, B({0, 0, 1, 2, 3, 4}));
  GetByteArrayFromDWordLE(0x01020304, b, 0);
  EXPECT_EQ(b, B({4, 3, 2, 1, 3, 4}));
  EXPECT_INDEX_ERROR(GetBytes32(1, b, 3));
  EXPECT_INDEX_ERROR(GetBytes32(1, b, -1));
  EXPECT_INDEX_ERROR(GetByteArrayFromDWordLE(1, b, -2));
  EXPECT_INDEX_ERROR(GetByteArrayFromDWordLE(1, b, 3));
  // The range is checked before any byte is written, so a refused call leaves the earlier contents
  // whole.
  EXPECT_EQ(b, B({4, 3, 2, 1, 3, 4}));  // nothing written by the failures

  ByteArray dst(4, 0);
  SBMove(B({7, 8, 9}), 1, dst, 2, 2);
  EXPECT_EQ(dst, B({0, 0, 8, 9}));
  // Source bytes 2 to 3 and target bytes 1 to 2 share index 2. The move must behave as if the
  // source were read first: 8 and 9 land at 1 and 2, and the old 9 stays at 3.
  SBMove(dst, 2, dst, 1, 2);  // overlapping, same array
  EXPECT_EQ(dst, B({0, 8, 9, 9}));
  SBMove(B({1}), 0, dst, 0, 0);  // size 0 does nothing
  EXPECT_INDEX_ERROR(SBMove(B({1, 2}), -1, dst, 0, 1));
  EXPECT_INDEX_ERROR(SBMove(B({1, 2}), 0, dst, -1, 1));
  // Both ends are checked separately: here 1 + 2 runs past the two-byte source, and in the next
  // call 3 + 2 runs past the four-byte target.
  EXPECT_INDEX_ERROR(SBMove(B({1, 2}), 1, dst, 0, 2));
  EXPECT_INDEX_ERROR(SBMove(B({1, 2}), 0, dst, 3, 2));
}

TEST(ByteArrays, FillByteArray) {
  ByteArray b(4, 0);
  FillByteArray(b, 1, 100, 0xAA);  // a long count is cut to the array
  EXPECT_EQ(b, B({0, 0xAA, 0xAA, 0xAA}));
  FillByteArray(b, 5, 1, 0x11);  // past the end: nothing
  FillByteArray(b, 0, 0, 0x11);
  EXPECT_EQ(b, B({0, 0xAA, 0xAA, 0xAA}));
  // A negative offset throws, although an offset past the end is silently ignored.
  EXPECT_INDEX_ERROR(FillByteArray(b, -1, 2, 0x11));
  EXPECT_EQ(b, B({0, 0xAA, 0xAA, 0xAA}));
  ByteArray empty;
  FillByteArray(empty, 0, 0, 1);  // no count: nothing to complain about
  try {
    // An empty array is an error only when bytes are requested, and it has its own message instead
    // of the index error.
    FillByteArray(empty, 0, 1, 1);
    ADD_FAILURE();
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_STREQ(e.what(), "Buffer cannot be empty");
  }
}

TEST(ByteArrays, FixedWidthReaders) {
  const ByteArray b = B({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  EXPECT_EQ(GetDWordLEFromByteArray(b, 0), 0x04030201u);
  // The third argument is the number of bytes to read. The missing high bytes count as zero, so 08
  // 09 gives 0x0908.
  EXPECT_EQ(GetDWordLEFromByteArray(b, 7, 2), 0x0908u);
  EXPECT_EQ(GetDWordLEFromByteArray(b, 8, 1), 0x09u);
  EXPECT_INDEX_ERROR(GetDWordLEFromByteArray(b, 7, 3));
  EXPECT_INDEX_ERROR(GetDWordLEFromByteArray(b, -1, 1));
  EXPECT_EQ(GetInt64BEFromByteArray(b, 1), 0x0203040506070809);
  // Eight bytes from offset 2 would end at 10, one past the nine available; offset 1 is the last
  // that fits.
  EXPECT_INDEX_ERROR(GetInt64BEFromByteArray(b, 2));
  EXPECT_INDEX_ERROR(GetInt64BEFromByteArray(b, -1));
  EXPECT_EQ(GetByteArrayFromInt64BE(-2), B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(GetInt64BEFromByteArray(GetBytes64(-2), 0), -2);
  EXPECT_EQ(GetBytes32(0xA1B2C3D4), B({0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(SwapUInt32(0x01020304), 0x04030201u);
  EXPECT_EQ(SwapInt64(0x0102030405060708), 0x0807060504030201);
  uint8_t w[5] = {1, 2, 3, 4, 5};
  // Bytes are swapped in place in whole groups only, so the fifth byte stays where it is in both
  // calls.
  SwapBigEndianWords(w, 5);
  EXPECT_EQ(ByteArray(w, w + 5), B({2, 1, 4, 3, 5}));
  SwapBigEndianDWords(w, 5);
  // This works on the result of the word swap: 2 1 4 3 reversed gives 3 4 1 2.
  EXPECT_EQ(ByteArray(w, w + 5), B({3, 4, 1, 2, 5}));
  // A null pointer must be ignored even with a nonzero size; the check is simply that the call
  // returns.
  SwapBigEndianDWords(nullptr, 4);
}

TEST(ByteArrays, DigestRecordsCopyTheirMemoryImage) {
  struct Digest {
    uint32_t A, B;
  } d{};
  const uint8_t image[8] = {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D};
  // Filling the record through memcpy makes the expected bytes the same on little-endian and
  // big-endian machines. DigestToBinary has to return the memory as it lies, without reordering
  // the words.
  std::memcpy(&d, image, 8);
  EXPECT_EQ(DigestToBinary(d), ByteArray(image, image + 8));
}

TEST(HexText, BinaryToString) {
  EXPECT_EQ(BinaryToString(B({0x00, 0xAB})), u"00AB");
  EXPECT_EQ(BinaryToString(ByteArray()), u"");
  EXPECT_EQ(BinaryToString(B({1, 2, 3}), 1, 2), u"0203");
  EXPECT_EQ(BinaryToString(B({1, 2, 3}), 3, 5), u"");  // start at or past the end
  // A start inside the array makes the count binding, so 1 + 3 past a length of 3 throws. A start
  // at or past the end returns empty text whatever the count.
  EXPECT_INDEX_ERROR(BinaryToString(B({1, 2, 3}), 1, 3));
  EXPECT_INDEX_ERROR(BinaryToString(B({1, 2, 3}), -1, 1));
  EXPECT_THROW(BinaryToString(nullptr, 2), ERadadeRadizavoError);
  EXPECT_EQ(BinaryToString(nullptr, 0), u"");
}

TEST(HexText, StringToBinary) {
  uint8_t buf[4] = {};
  // In and out parameter: it brings the buffer capacity and leaves with the number of bytes the
  // text stands for. It is therefore set again before each call.
  int32_t size = 4;
  EXPECT_TRUE(StringToBinary(u"0aFf", buf, size));
  EXPECT_EQ(size, 2);
  EXPECT_EQ(ByteArray(buf, buf + 2), B({0x0A, 0xFF}));
  size = 4;
  EXPECT_FALSE(StringToBinary(u"ABC", buf, size));
  size = 1;
  EXPECT_FALSE(StringToBinary(u"AABB", buf, size));
  // A buffer that is too small gives false but still reports the two bytes needed, so a caller can
  // allocate and try again.
  EXPECT_EQ(size, 2);
  size = 4;
  try {
    // A character that is not a hex digit throws, unlike an odd length or a small buffer, which
    // return false.
    StringToBinary(u"GG", buf, size);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "String contains non-hexadecimal characters");
  }
}

TEST(HexText, Beautify) {
  EXPECT_EQ(BeautifyBinaryString(u"A1B2C3", u':'), u"A1:B2:C3");
  EXPECT_EQ(BeautifyBinaryString(u"A1", u':'), u"A1");
  // Text with an odd number of digits comes back unchanged, as does text with a single pair, where
  // there is nothing to separate.
  EXPECT_EQ(BeautifyBinaryString(u"A1B", u':'), u"A1B");
  EXPECT_EQ(BeautifyBinaryString(u"", u':'), u"");
}

TEST(Helpers, BufferBitCount) {
  struct Case {
    ByteArray b;
    int32_t bits;
  };
  // The count runs from the highest set bit to the end of the buffer, first byte most significant.
  // For 00 80 00 the leading zero byte is skipped, 80 gives 8 bits and the last byte 8 more, so
  // 16. For 7F FF it is 7 + 8 = 15.
  const Case cases[] = {{B({0x00, 0x00, 0x01}), 1}, {B({0x00, 0x80, 0x00}), 16}, {B({0xFF}), 8},
                        {B({0x01, 0x00, 0x00, 0x00}), 25}, {B({0x00, 0x00}), 0}, {B({0x7F, 0xFF}), 15}};
  for (const auto& c : cases) EXPECT_EQ(BufferBitCount(c.b.data(), static_cast<int32_t>(c.b.size())), c.bits);
  EXPECT_EQ(BufferBitCount(nullptr, 0), 0);
  EXPECT_EQ(BufferBitCount(nullptr, -1), 0);
  // Null is accepted with a size of zero or less, but a positive size over a null pointer throws.
  EXPECT_THROW(BufferBitCount(nullptr, 2), ERadadeRadizavoError);
}

TEST(Helpers, DigestSizeBits) {
  struct Case {
    int32_t alg, bits;
  };
  // Codes without a digest size, such as the last two here, give -1 and not 0 or an exception.
  for (auto c : {Case{0x7104, 256}, Case{0x7101, 160}, Case{0x7106, 512}, Case{0x7105, 384}, Case{0x7107, 224},
                 Case{0x7102, 128}, Case{0x710B, 288}, Case{0x7310, 32}, Case{0x7312, 96}, Case{0x7401, -1},
                 Case{0, -1}})
    EXPECT_EQ(GetDigestSizeBits(c.alg), c.bits) << std::hex << c.alg;
}

TEST(Helpers, ReleaseWipesWhenAsked) {
  ByteArray secret = B({1, 2, 3});
  ByteArray keep = secret;
  ReleaseArray(secret, true);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(keep, B({1, 2, 3}));  // a value copy is its own
  ByteArray a = B({1}), c = B({2});
  // ReleaseArrays empties each of its arguments in the caller, not copies of them.
  ReleaseArrays(a, c);
  EXPECT_TRUE(a.empty() && c.empty());
  auto p = std::make_unique<int>(3);
  FreeAndNil(p);
  EXPECT_EQ(p, nullptr);
}

TEST(ByteArrayList, AddInsertDeleteAndGrowth) {
  TElByteArrayList list;
  EXPECT_EQ(list.Capacity(), 8);
  // Add returns the index of the new item, and the first eight fit the initial capacity without
  // growth.
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(list.Add(B({i})), i);
  EXPECT_EQ(list.Capacity(), 8);
  list.Add(B({8}));
  EXPECT_EQ(list.Capacity(), 17);
  // Delete ignores an index outside the list, in contrast to Insert, GetItem and SetItem, which
  // throw.
  list.Delete(-1);
  list.Delete(list.Count());
  EXPECT_EQ(list.Count(), 9);
  list.Delete(0);
  EXPECT_EQ(list.GetItem(0), B({1}));
  EXPECT_EQ(list.GetItem(7), B({8}));
  // Eight items are left after the deletion, so index 8 equals the count and appends. Putting 0
  // back in front makes each value equal its index again, which the loop below relies on.
  list.Insert(8, B({9}));  // at the end
  list.Insert(0, B({0}));
  EXPECT_EQ(list.Count(), 10);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(list.GetItem(i), B({static_cast<uint8_t>(i)}));
  EXPECT_INDEX_ERROR(list.Insert(11, B({1})));
  EXPECT_INDEX_ERROR(list.Insert(-1, B({1})));
  EXPECT_INDEX_ERROR(list.GetItem(10));
  EXPECT_INDEX_ERROR(list.SetItem(-1, {}));
  EXPECT_EQ(list.IndexOf(B({5})), 5);
  EXPECT_EQ(list.IndexOf(B({5, 0})), -1);
  // Inserting at 3 shifts the stored items while the argument may still refer to one of them, so
  // the value has to be kept until the shift is done.
  list.Insert(3, list.GetItem(9));  // an item of the list itself
  EXPECT_EQ(list.GetItem(3), B({9}));
  // A capacity below the current count of 11 is ignored, so no item is lost.
  list.SetCapacity(2);
  EXPECT_EQ(list.Capacity(), 17);
}

TEST(ByteArrayList, KeepsCopiesAndAssigns) {
  TElByteArrayList list;
  ByteArray b = B({1, 2});
  list.Add(b);
  b[0] = 9;
  EXPECT_EQ(list.GetItem(0), B({1, 2}));
  // Item gives a reference for changing the stored array in place, whereas Add took its own copy,
  // which is why changing b had no effect.
  list.Item(0)[1] = 7;  // the stored array itself
  EXPECT_EQ(list.GetItem(0), B({1, 7}));
  TElByteArrayList other;
  other.Add(B({5}));
  // Assign replaces the previous contents and copies the items, so clearing the target afterwards
  // leaves the source alone.
  other.Assign(list);
  EXPECT_EQ(other.Count(), 1);
  EXPECT_EQ(other.GetItem(0), B({1, 7}));
  other.Clear();
  EXPECT_EQ(other.Count(), 0);
  EXPECT_EQ(list.Count(), 1);
}

// Counts its live instances in an integer supplied by the test. The virtual destructor matters
// because the lists delete through a Tracked pointer, including when the object is a Derived.
struct Tracked {
  explicit Tracked(int& alive) : FAlive(alive) { ++FAlive; }
  virtual ~Tracked() { --FAlive; }
  int& FAlive;
};
struct Derived : Tracked {
  using Tracked::Tracked;
};

TEST(ObjectList, OwnsDeletesAndExtracts) {
  int alive = 0;
  {
    TSBObjectList<Tracked> list;
    list.Add(std::make_unique<Tracked>(alive));
    list.Add(std::make_unique<Derived>(alive));
    // Add returns the index, and Items turns it into a plain pointer that does not own the object.
    // It stays valid because the list stores pointers, not the objects themselves.
    Tracked* third = list.Items(list.Add(std::make_unique<Tracked>(alive)));
    EXPECT_EQ(alive, 3);
    EXPECT_EQ(list.FindInstanceOf<Derived>(true), 1);
    // With true only the exact type matches, so the search from index 1 passes over the Derived
    // there and finds 2. With false a derived object counts as well, giving 1.
    EXPECT_EQ(list.FindInstanceOf<Tracked>(true, 1), 2);
    EXPECT_EQ(list.FindInstanceOf<Tracked>(false, 1), 1);
    EXPECT_EQ(list.FindInstanceOf<Derived>(false, 5), -1);

    Tracked outsider(alive);
    // An object that is not in the list gives null and is not touched. The count of 4 is the three
    // items plus the outsider.
    EXPECT_EQ(list.Extract(&outsider), nullptr);
    EXPECT_EQ(alive, 4);
    // Ownership moves from the list to the returned pointer, so the object lives on and the live
    // count does not drop.
    auto taken = list.Extract(third);
    EXPECT_EQ(taken.get(), third);
    EXPECT_EQ(alive, 4);
    EXPECT_EQ(list.Count(), 2);
    // Remove returns the index the item had and, in an owning list, frees it. Three objects are
    // left: the Derived, the outsider and the extracted one.
    EXPECT_EQ(list.Remove(list.Items(0)), 0);
    EXPECT_EQ(alive, 3);
  }
  EXPECT_EQ(alive, 0);  // the list freed what it still owned, `taken` and `outsider` the rest
}

// A refused insertion leaves the object with the caller: freed once, when its pointer goes.
TEST(ObjectList, InsertAtABadIndexLeaksNothing) {
  int alive = 0;
  {
    TSBObjectList<Tracked> list;
    list.Add(std::make_unique<Tracked>(alive));
    // With one item, Insert accepts only 0 and 1, so 2 is the first index too far. SetItems
    // accepts only 0.
    for (int32_t index : {-1, 2, 100}) {
      EXPECT_THROW(list.Insert(index, std::make_unique<Tracked>(alive)), ERadadeRadizavoError) << index;
      // The temporary pointer still owns its object when the call throws, so the count must be
      // back at 1 at once.
      EXPECT_EQ(alive, 1) << index;
      EXPECT_THROW(list.SetItems(index, std::make_unique<Tracked>(alive)),
                   ERadadeRadizavoError);
      EXPECT_EQ(alive, 1) << index;
    }
    list.Insert(1, std::make_unique<Tracked>(alive));
    EXPECT_EQ(list.Count(), 2);
  }
  EXPECT_EQ(alive, 0);
}

TEST(ObjectList, ItemsSetterReplacesAndFreesWhatItOwned) {
  int alive = 0;
  {
    TSBObjectList<Tracked> list;
    list.Add(std::make_unique<Tracked>(alive));
    Tracked* second = list.Items(list.Add(std::make_unique<Tracked>(alive)));
    list.SetItems(0, std::make_unique<Derived>(alive));
    EXPECT_EQ(alive, 2);  // the replaced item is gone
    EXPECT_EQ(list.FindInstanceOf<Derived>(true), 0);
    // The list must recognise the pointer it already holds. Freeing the old item first would leave
    // it storing a destroyed object.
    list.SetItems(1, second);  // the same object again: nothing freed
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.Items(1), second);
  }
  EXPECT_EQ(alive, 0);
  Tracked a(alive), b(alive);
  {
    // Constructed with false, the list only refers to its items. These two live on the stack, so
    // deleting them would be an error.
    TSBObjectList<Tracked> borrowed(false);
    borrowed.Add(&a);
    borrowed.SetItems(0, &b);
    EXPECT_EQ(borrowed.Items(0), &b);
  }
  EXPECT_EQ(alive, 2);
}

// A non-owning list hands back the item it refers to, which stays with its owner.
TEST(ObjectList, ExtractFromANonOwningListReturnsTheItem) {
  int alive = 0;
  Tracked a(alive), b(alive);
  {
    TSBObjectList<Tracked> list(false);
    list.Add(&a);
    list.Add(&b);
    {
      // The inner block ends the life of the returned handle. The count afterwards proves that the
      // handle did not delete b.
      auto taken = list.Extract(&b);
      EXPECT_EQ(taken.get(), &b);
      EXPECT_EQ(list.Count(), 1);
    }
    EXPECT_EQ(alive, 2);
    // The first Extract removed the entry, so a second one finds nothing and returns null.
    EXPECT_EQ(list.Extract(&b), nullptr);
  }
  EXPECT_EQ(alive, 2);
}

TEST(ObjectList, NonOwningListFreesNothing) {
  int alive = 0;
  Tracked a(alive), b(alive);
  {
    TSBObjectList<Tracked> list(false);
    list.Add(&a);
    list.Insert(0, &b);
    EXPECT_EQ(list.IndexOf(&a), 1);
    // Only the list's reference to b goes; the object itself stays alive.
    list.Delete(0);
    // A bad index throws here, unlike TElByteArrayList, where Delete ignores it.
    EXPECT_THROW(list.Delete(5), ERadadeRadizavoError);
  }
  EXPECT_EQ(alive, 2);
}

}  // namespace
}  // namespace selvaro
