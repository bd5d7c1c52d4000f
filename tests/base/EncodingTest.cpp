/*
 * Checks Base64 encoding and decoding, in one call and in chunks, and hex decoding, against known
 * texts. Size arguments run both ways: the caller passes the room in the buffer, and the call
 * leaves the bytes written or, when room is short, the bytes needed. The chunked calls share a
 * context that must be initialized first, fed in order and finalized last, since it carries
 * unfinished groups, line position and padding from call to call. EncodeOneShot doubles as the
 * reference for the chunked encoder, and Decode feeds the table of decoding results.
 */
#include "security/base/SBEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using testsupport::BytesOf;

std::string Text(const uint8_t* p, int32_t n) { return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); }

// Encodes in two passes: a call with no buffer and size 0 leaves the needed size in size, then a
// second call writes into a string of that size. The last resize trims to what was really written.
std::string EncodeOneShot(const ByteArray& in, bool wrap) {
  int32_t size = 0;
  // The size query fails unless nothing is to be written.
  EXPECT_EQ(Base64Encode(in.data(), static_cast<int32_t>(in.size()), nullptr, size, wrap), in.empty());
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_TRUE(Base64Encode(in.data(), static_cast<int32_t>(in.size()), out.data(), size, wrap));
  out.resize(static_cast<size_t>(size));
  return out;
}

TEST(Base64, OneShotEncoding) {
  EXPECT_EQ(EncodeOneShot(BytesOf("Man"), false), "TWFu");
  EXPECT_EQ(EncodeOneShot(BytesOf("M"), false), "TQ==");
  EXPECT_EQ(EncodeOneShot(BytesOf("Ma"), false), "TWE=");
  EXPECT_EQ(EncodeOneShot({}, false), "");
  // 48 bytes make 16 groups of 4 characters, exactly one line of 64, so there is no break. With 49
  // bytes the odd one opens a second line: 64 + 2 + 4 = 70 characters. 0xFB is 11111011, which
  // splits into 62 ("+") and 48 ("w") plus padding.
  const std::string w48 = EncodeOneShot(ByteArray(48, 0xFB), true);
  EXPECT_EQ(w48.size(), 64u);
  EXPECT_EQ(w48.find('\r'), std::string::npos);
  const std::string w49 = EncodeOneShot(ByteArray(49, 0xFB), true);
  EXPECT_EQ(w49.size(), 64u + 2 + 4);
  EXPECT_EQ(w49.substr(64, 2), "\r\n");
  EXPECT_EQ(w49.substr(66), "+w==");
  const std::string w96 = EncodeOneShot(ByteArray(96, 0), true);
  EXPECT_EQ(w96, std::string(64, 'A') + "\r\n" + std::string(64, 'A'));  // no break after the last line
}

TEST(Base64, StreamingOwesTheBreakAtALineEnd) {
  TSBBase64Context ctx;
  ASSERT_TRUE(B64InitializeEncoding(ctx, 64, emCRLF, false));
  const ByteArray half(24, 0);
  uint8_t out[200];
  std::string all;
  for (int i = 0; i < 2; ++i) {
    // Set anew on each pass, because the call overwrites the room with the count written: 24 bytes
    // give 32 characters.
    int32_t n = sizeof out;
    ASSERT_TRUE(B64Encode(ctx, half.data(), 24, out, n));
    EXPECT_EQ(n, 32);
    all += Text(out, n);
  }
  EXPECT_EQ(all, std::string(64, 'A'));  // no break yet
  const ByteArray three(3, 0);
  // No room at all: the call fails but reports the need and leaves the context as it was, so the
  // same three bytes can be sent again without being encoded twice.
  int32_t n = 0;
  EXPECT_FALSE(B64Encode(ctx, three.data(), 3, out, n));
  EXPECT_EQ(n, 6);  // the owed break plus one group
  ASSERT_TRUE(B64Encode(ctx, three.data(), 3, out, n));
  EXPECT_EQ(Text(out, n), "\r\nAAAA");
}

TEST(Base64, StreamingMatchesOneShotWhateverTheChunking) {
  ByteArray data(200);
  // 37 is odd, so the 200 bytes all differ and a lost, repeated or swapped chunk shows up. They
  // encode to 268 characters, which is 67 full lines at line size 4, the case where a break
  // between lines and a trailing one are easily confused.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int32_t lineSize : {0, 4, 7, 64, 76}) {
    for (bool trailing : {false, true}) {
      for (size_t chunk : {1u, 2u, 5u, 64u, 200u}) {
        TSBBase64Context ctx;
        // The result is not checked here, because it is false for line size 0.
        B64InitializeEncoding(ctx, lineSize, emLF, trailing);
        // Taken before any data goes in, and later compared for equality: the estimate must be
        // exact, breaks included, not just an upper bound.
        const int32_t estimate = B64EstimateEncodedSize(ctx, static_cast<int32_t>(data.size()));
        std::string all;
        uint8_t out[512];
        for (size_t pos = 0; pos < data.size(); pos += chunk) {
          int32_t n = sizeof out;
          const auto len = static_cast<int32_t>(std::min(chunk, data.size() - pos));
          ASSERT_TRUE(B64Encode(ctx, data.data() + pos, len, out, n));
          all += Text(out, n);
        }
        int32_t n = sizeof out;
        ASSERT_TRUE(B64FinalizeEncoding(ctx, out, n));
        all += Text(out, n);
        // Expected: the one-line encoding cut into lines of lineSize, LF between them.
        std::string flat = EncodeOneShot(data, false), expected;
        for (size_t i = 0; i < flat.size(); ++i) {
          // The break goes in before a character, never after one, so a full last line gets none
          // here. The trailing one is added separately below.
          if (lineSize > 0 && i > 0 && i % static_cast<size_t>(lineSize) == 0) expected += '\n';
          expected += flat[i];
        }
        if (trailing && lineSize > 0) expected += '\n';
        EXPECT_EQ(all, expected) << "line " << lineSize << " chunk " << chunk << " trailing " << trailing;
        EXPECT_EQ(static_cast<int32_t>(all.size()), estimate) << "line " << lineSize;
      }
    }
  }
}

TEST(Base64, ShortOrNegativeLineSizeMeansNoWrapping) {
  for (int32_t lineSize : {0, 1, 2, 3, -1, -64}) {
    TSBBase64Context ctx;
    EXPECT_FALSE(B64InitializeEncoding(ctx, lineSize, emCRLF, true));
    EXPECT_EQ(ctx.EOLSize, 0);
    const ByteArray in = BytesOf("any carnal pleasure.");
    uint8_t out[64];
    int32_t n = sizeof out;
    ASSERT_TRUE(B64Encode(ctx, in.data(), static_cast<int32_t>(in.size()), out, n));
    // Finalizing gets the room left behind the n bytes already written, and m comes back as the
    // length of the tail.
    int32_t m = static_cast<int32_t>(sizeof out) - n;
    ASSERT_TRUE(B64FinalizeEncoding(ctx, out + n, m));
    EXPECT_EQ(Text(out, n + m), "YW55IGNhcm5hbCBwbGVhc3VyZS4=") << lineSize;
  }
}

// Runs the decoder with room bytes of output. On any result but OK out is emptied, so the table
// can expect no bytes for every failure.
int32_t Decode(std::string_view text, ByteArray& out, bool liberal = false, int32_t room = 64) {
  out.assign(static_cast<size_t>(room), 0);
  int32_t size = room;
  const int32_t rc = Base64Decode(text.data(), static_cast<int32_t>(text.size()), out.data(), size, liberal);
  out.resize(rc == BASE64_DECODE_OK ? static_cast<size_t>(size) : 0);
  return rc;
}

TEST(Base64, OneShotDecodingResults) {
  ByteArray out;
  struct Case {
    std::string_view text;
    bool liberal;
    int32_t rc;
    std::string_view bytes;
  };
  // The size check comes first and counts all characters except line breaks and NUL. "TW*Fu"
  // counts 5 and fails on size, while "TW*u" counts 4 and fails on the character itself; liberal
  // mode skips the star. "TW  Fu  " counts 8 and decodes, but "TW F" counts 4 with three letters,
  // which leaves a group unfinished. The NUL case needs its explicit length, or the view would end
  // at the NUL.
  const Case cases[] = {
      {"TWFu", false, BASE64_DECODE_OK, "Man"},
      {"TWE=", false, BASE64_DECODE_OK, "Ma"},
      {"TQ==", false, BASE64_DECODE_OK, "M"},
      {"TWFu\r\n", false, BASE64_DECODE_OK, "Man"},
      {std::string_view("TW\0Fu", 5), false, BASE64_DECODE_OK, "Man"},
      {"TWF", false, BASE64_DECODE_WRONG_DATA_SIZE, ""},
      {"TW*Fu", false, BASE64_DECODE_WRONG_DATA_SIZE, ""},
      {"TW*Fu", true, BASE64_DECODE_OK, "Man"},
      {"TW*u", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"TW F", false, BASE64_DECODE_INVALID_CHARACTER, ""},  // space counts toward the groups
      {"TW  Fu  ", false, BASE64_DECODE_OK, "Man"},
      {"TQ=A", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"TWE=TWFu", false, BASE64_DECODE_INVALID_CHARACTER, ""},  // data after padding
      {"TQ==TQ==", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"TQ==TQ==", true, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"TWFu====", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"TWFu=\r\n", false, BASE64_DECODE_WRONG_DATA_SIZE, ""},
      {"TWF=====", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"T===", false, BASE64_DECODE_INVALID_CHARACTER, ""},
      {"", false, BASE64_DECODE_OK, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.text, out, c.liberal), c.rc) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
  // Three bytes do not fit in two: the call fails and size comes back as the need.
  int32_t size = 2;
  uint8_t small[2];
  EXPECT_EQ(Base64Decode("TWFu", 4, small, size), BASE64_DECODE_NOT_ENOUGH_SPACE);
  EXPECT_EQ(size, 3);
}

TEST(Base64, StreamingDecoder) {
  TSBBase64Context ctx;
  B64InitializeDecoding(ctx);
  uint8_t out[8];
  int32_t n = sizeof out;
  ASSERT_TRUE(B64Decode(ctx, reinterpret_cast<const uint8_t*>("TQ"), 2, out, n));
  EXPECT_EQ(n, 0);
  n = sizeof out;
  ASSERT_TRUE(B64Decode(ctx, reinterpret_cast<const uint8_t*>("=="), 2, out, n));
  // The "M" is held back until the end. Finalizing without room reports 1 byte and keeps it, so
  // the second try still delivers it.
  n = 0;
  EXPECT_FALSE(B64FinalizeDecoding(ctx, out, n));
  EXPECT_EQ(n, 1);
  n = sizeof out;
  ASSERT_TRUE(B64FinalizeDecoding(ctx, out, n));
  EXPECT_EQ(Text(out, n), "M");

  B64InitializeDecoding(ctx);
  n = sizeof out;
  ASSERT_TRUE(B64Decode(ctx, reinterpret_cast<const uint8_t*>("TQ="), 3, out, n));
  n = sizeof out;
  // Two sextets need two "=". The mismatch shows only at the end, as more padding could still have
  // come, and n of 0 tells it apart from a lack of room.
  EXPECT_FALSE(B64FinalizeDecoding(ctx, out, n));  // one "=" but two sextets
  EXPECT_EQ(n, 0);

  // Padding in one chunk, data in the next.
  B64InitializeDecoding(ctx);
  n = sizeof out;
  ASSERT_TRUE(B64Decode(ctx, reinterpret_cast<const uint8_t*>("TWE="), 4, out, n));
  n = sizeof out;
  // The context remembers the padding, so data after it is refused even in a later call.
  EXPECT_FALSE(B64Decode(ctx, reinterpret_cast<const uint8_t*>("QQ"), 2, out, n));
  EXPECT_EQ(n, 0);
}

TEST(Base64, UnicodeInput) {
  const std::u16string text = u"TWFu\r\n";
  uint8_t out[8];
  int32_t n = sizeof out;
  // The length is in bytes, not characters: 6 UTF-16 units are 12 bytes. With 11 the last unit is
  // cut in half, which is a size error.
  EXPECT_EQ(Base64UnicodeDecode(text.data(), 12, out, n), BASE64_DECODE_OK);
  EXPECT_EQ(Text(out, n), "Man");
  n = sizeof out;
  EXPECT_EQ(Base64UnicodeDecode(text.data(), 11, out, n), BASE64_DECODE_WRONG_DATA_SIZE);
  n = 1;
  EXPECT_EQ(Base64UnicodeDecode(text.data(), 12, out, n), BASE64_DECODE_NOT_ENOUGH_SPACE);
  // 4, although the text decodes to 3 bytes: the need reported here is an upper bound.
  EXPECT_EQ(n, 4);
  // A character whose low byte looks like the alphabet is not Base64.
  const std::u16string foreign = u"TWF\u0175";
  // U+0175 has the low byte 0x75, which is "u". A decoder that cut units down to bytes would
  // accept this as "TWFu".
  n = sizeof out;
  EXPECT_EQ(Base64UnicodeDecode(foreign.data(), 8, out, n), BASE64_DECODE_INVALID_CHARACTER);
}

TEST(Base64, ArrayHelpers) {
  EXPECT_EQ(Base64EncodeToString(BytesOf("Ma")), "TWE=");
  // Starts with old contents to show that success replaces them and failure clears them.
  ByteArray out = BytesOf("stale");
  EXPECT_EQ(Base64DecodeToArray(BytesOf("TWFu"), out), BASE64_DECODE_OK);
  EXPECT_EQ(out, BytesOf("Man"));
  EXPECT_EQ(Base64DecodeToArray(BytesOf("TW!u"), out), BASE64_DECODE_INVALID_CHARACTER);
  EXPECT_TRUE(out.empty());
}

TEST(Hex, Base16Decode) {
  EXPECT_EQ(Base16DecodeString(u"0aFf"), (ByteArray{0x0A, 0xFF}));
  // An odd last digit is dropped, and a character that is no hex digit counts as 0. A result of 0
  // therefore does not prove that the input was valid.
  EXPECT_EQ(Base16DecodeString(u"ABC"), (ByteArray{0xAB}));
  EXPECT_EQ(Base16DecodeString(u"zz"), (ByteArray{0x00}));
  EXPECT_EQ(GetHexNum(u'f'), 15);
  EXPECT_EQ(GetHexNum(u'g'), 0);
}

}  // namespace
}  // namespace selvaro
