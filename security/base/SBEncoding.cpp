/*
 * Turns bytes into Base64 text and back, and hex text into bytes. The streaming functions share
 * one context between calls: the encoder parks up to two unconverted bytes in Tail, the decoder up
 * to three 6-bit values, and the matching finalize call settles what is left. Sizes are worked out
 * before output is written, so a call refused for a short buffer leaves the context unchanged and
 * can be repeated. The one-shot functions run initialize, convert and finalize on a local context,
 * and the string and array helpers wrap those.
 */
#include "security/base/SBEncoding.h"
#include "security/base/SBSizeQuery.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace selvaro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// All three markers lie above 63, so a single comparison with 64 separates data values from
// everything else.
enum : uint8_t { kPad = 0xFD, kSpace = 0xFE, kInvalid = 0xFF };

struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    // Everything starts as invalid; the later steps overwrite the entries that have a meaning.
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<uint8_t>('=')] = kPad;
    for (uint8_t c : {0x00, 0x09, 0x0A, 0x0D, 0x20}) v[c] = kSpace;
  }
};
constexpr DecodeTable kDecode;

// Writes encoded characters with the line breaking of the context.
class LineWriter {
 public:
  LineWriter(TSBBase64Context& ctx, uint8_t* out) : FCtx(ctx), FOut(out) {}
  void Eol() {
    std::memcpy(FOut + FPos, FCtx.fEOL, static_cast<size_t>(FCtx.EOLSize));
    FPos += FCtx.EOLSize;
  }
  // The break is written late, just before the character that would not fit, so a line that ends
  // exactly full carries no break yet. B64Encode settles that case itself.
  void Char(uint8_t c) {
    if (FCtx.LineSize > 0 && FCtx.LineWritten == FCtx.LineSize) {
      Eol();
      FCtx.LineWritten = 0;
    }
    FOut[FPos++] = c;
    ++FCtx.LineWritten;
  }
  // Missing input bytes count as zero bits and their characters become "=". The single byte 0x4D
  // gives v = 0x4D0000, whose first two 6-bit values are 19 and 16, hence "TQ==".
  void Group(const uint8_t in[3], int bytes) {
    const uint32_t v = (in[0] << 16) | ((bytes > 1 ? in[1] : 0) << 8) | (bytes > 2 ? in[2] : 0);
    Char(static_cast<uint8_t>(kAlphabet[(v >> 18) & 0x3F]));
    Char(static_cast<uint8_t>(kAlphabet[(v >> 12) & 0x3F]));
    Char(bytes > 1 ? static_cast<uint8_t>(kAlphabet[(v >> 6) & 0x3F]) : '=');
    Char(bytes > 2 ? static_cast<uint8_t>(kAlphabet[v & 0x3F]) : '=');
  }
  int32_t Written() const { return FPos; }

 private:
  TSBBase64Context& FCtx;
  uint8_t* FOut;
  int32_t FPos = 0;
};

// A line size alone is not enough: with emNone the size is set but a break has no bytes.
bool Wraps(const TSBBase64Context& ctx) { return ctx.LineSize > 0 && ctx.EOLSize > 0; }

// Line breaks among `chars` more characters from the current column; the break at the very end
// is left out (owed to later output, or not needed at the end).
int32_t BreaksWithin(const TSBBase64Context& ctx, int32_t chars) {
  if (!Wraps(ctx) || chars == 0) return 0;
  // With lines of 64, 128 characters from column 0 give 127 / 64 = 1 break. From column 60, 8
  // characters give 67 / 64 = 1, placed in the middle.
  return (ctx.LineWritten + chars - 1) / ctx.LineSize;
}

}  // namespace

bool B64InitializeEncoding(TSBBase64Context& ctx, int32_t lineSize, TSBEOLMarker eol, bool trailingEol) {
  ctx = TSBBase64Context{};
  ctx.TrailingEol = trailingEol;
  if (lineSize < 4) {
    // No line breaking at all: a short or negative size must not leave a break size behind.
    ctx.LineSize = 0;
    return false;
  }
  ctx.LineSize = lineSize;
  switch (eol) {
    case emCRLF:
      ctx.fEOL[0] = 0x0D;
      ctx.fEOL[1] = 0x0A;
      ctx.EOLSize = 2;
      break;
    case emCR:
      ctx.fEOL[0] = 0x0D;
      ctx.EOLSize = 1;
      break;
    case emLF:
      ctx.fEOL[0] = 0x0A;
      ctx.EOLSize = 1;
      break;
    // With no break bytes, Char still resets its column at the line size, but Eol copies nothing.
    default:
      ctx.EOLSize = 0;
      break;
  }
  return true;
}

// Gives the size of a whole message from a fresh context; pending tail bytes and the current
// column are not looked at. For 100 bytes in lines of 64 with CR LF, c is 136 on 3 lines, so the
// result is 140, or 142 with a trailing break.
int32_t B64EstimateEncodedSize(const TSBBase64Context& ctx, int32_t inSize) {
  if (inSize < 0) inSize = 0;
  const int32_t c = 4 * ((inSize + 2) / 3);
  if (!Wraps(ctx) || c == 0) return c + (Wraps(ctx) && ctx.TrailingEol ? ctx.EOLSize : 0);
  const int32_t lines = (c + ctx.LineSize - 1) / ctx.LineSize;
  return c + ctx.EOLSize * (ctx.TrailingEol ? lines : lines - 1);
}

// Encodes the complete 3-byte groups formed by the tail plus the new input and keeps the remainder
// for the next call. The size computed first must match what LineWriter later writes, because the
// writer does no bounds checks of its own.
bool B64Encode(TSBBase64Context& ctx, const uint8_t* buffer, int32_t size, uint8_t* outBuffer, int32_t& outSize) {
  if (size < 0 || (size > 0 && !buffer)) {
    outSize = 0;
    return false;
  }
  const int32_t total = ctx.TailBytes + size;
  const int32_t chars = 4 * (total / 3);
  int32_t need = chars + ctx.EOLSize * BreaksWithin(ctx, chars);
  // BreaksWithin leaves out a break at the very end, so that case is found separately. With lines
  // of 64, 49 fresh bytes fill one line and leave one byte pending, so 66 bytes are needed; 48
  // bytes need only 64 and the break is owed.
  const bool endsOnLine = Wraps(ctx) && chars > 0 && (ctx.LineWritten + chars) % ctx.LineSize == 0;
  // A full last line with input still pending gets its break now, since more output follows.
  if (endsOnLine && total % 3 != 0) need += ctx.EOLSize;
  if (ctx.PutFirstEol) need += ctx.EOLSize;
  if (outSize < need || (need > 0 && !outBuffer)) {
    outSize = need;
    return false;
  }
  LineWriter w(ctx, outBuffer);
  if (ctx.PutFirstEol) {
    w.Eol();
    ctx.PutFirstEol = false;
  }
  int32_t pos = 0;
  while (ctx.TailBytes + (size - pos) >= 3) {
    uint8_t group[3];
    int32_t k = 0;
    // Bytes from the previous call come first in the group. This happens for the first group at
    // most, since TailBytes is then cleared.
    for (; k < ctx.TailBytes; ++k) group[k] = ctx.Tail[k];
    for (; k < 3; ++k) group[k] = buffer[pos++];
    ctx.TailBytes = 0;
    w.Group(group, 3);
  }
  while (pos < size) ctx.Tail[ctx.TailBytes++] = buffer[pos++];
  if (Wraps(ctx) && chars > 0 && ctx.LineWritten == ctx.LineSize) {
    // The column restarts here because the break is written or owed by this block; otherwise Char
    // would add a second one.
    ctx.LineWritten = 0;
    if (ctx.TailBytes > 0)
      w.Eol();
    else
      ctx.PutFirstEol = true;  // written only if more data follows
  }
  outSize = w.Written();
  return true;
}

// Writes the padded last group, if any, and the trailing break. A break still owed through
// PutFirstEol is dropped, so the text does not end in one unless TrailingEol asks for it. The
// column and tail are cleared, leaving the context ready for another message with the same
// settings.
bool B64FinalizeEncoding(TSBBase64Context& ctx, uint8_t* outBuffer, int32_t& outSize) {
  const int32_t chars = ctx.TailBytes > 0 ? 4 : 0;
  int32_t need = chars + ctx.EOLSize * BreaksWithin(ctx, chars);
  if (ctx.TrailingEol) need += ctx.EOLSize;
  if (outSize < need || (need > 0 && !outBuffer)) {
    outSize = need;
    return false;
  }
  LineWriter w(ctx, outBuffer);
  if (ctx.TailBytes > 0) {
    w.Group(ctx.Tail, ctx.TailBytes);
    ctx.TailBytes = 0;
  }
  if (ctx.TrailingEol) w.Eol();
  ctx.LineWritten = 0;
  ctx.PutFirstEol = false;
  outSize = w.Written();
  return true;
}

bool B64InitializeDecoding(TSBBase64Context& ctx, bool liberalMode) {
  ctx.TailBytes = 0;
  ctx.EQUCount = 0;
  ctx.LiberalMode = liberalMode;
  return true;
}

// Makes two passes: the first checks every byte and counts the data characters, the second
// converts. Nothing is stored or written until the first pass and the size check succeed.
bool B64Decode(TSBBase64Context& ctx, const uint8_t* buffer, int32_t size, uint8_t* outBuffer, int32_t& outSize) {
  if (size == 0) {
    outSize = 0;
    return true;
  }
  if (size < 0 || !buffer) {
    outSize = 0;
    return false;
  }
  int32_t counted = 0;
  // Padding seen in earlier calls still counts, so data in a later call is refused as well.
  int32_t equ = ctx.EQUCount;
  for (int32_t i = 0; i < size; ++i) {
    const uint8_t v = kDecode.v[buffer[i]];
    if (v < 64) {
      if (equ > 0) {  // data after the padding
        outSize = 0;
        return false;
      }
      ++counted;
    } else if (v == kPad) {
      if (equ >= 2) {
        outSize = 0;
        return false;
      }
      ++equ;
    } else if (v == kInvalid && !ctx.LiberalMode) {
      outSize = 0;
      return false;
    }
  }
  // Only full groups of four produce output here. With 2 values waiting and 7 new characters, 9 /
  // 4 = 2 groups give 6 bytes and one value stays in Tail.
  const int32_t a = 3 * ((ctx.TailBytes + counted) / 4);
  if (outSize < a || (a > 0 && !outBuffer)) {
    outSize = a;
    return false;
  }
  ctx.EQUCount = equ;
  outSize = a;
  int32_t o = 0;
  for (int32_t i = 0; i < size; ++i) {
    const uint8_t v = kDecode.v[buffer[i]];
    if (v >= 64) continue;
    ctx.Tail[ctx.TailBytes++] = v;
    if (ctx.TailBytes == 4) {
      // Four 6-bit values make three bytes, and the casts drop the bits already used. "TWFu" is
      // 19, 22, 5, 46 and becomes 77, 97, 110.
      outBuffer[o++] = static_cast<uint8_t>((ctx.Tail[0] << 2) | (ctx.Tail[1] >> 4));
      outBuffer[o++] = static_cast<uint8_t>((ctx.Tail[1] << 4) | (ctx.Tail[2] >> 2));
      outBuffer[o++] = static_cast<uint8_t>((ctx.Tail[2] << 6) | ctx.Tail[3]);
      ctx.TailBytes = 0;
    }
  }
  return true;
}

// Padding and leftover values must add up to one group: three values with one "=" give 2 bytes,
// two values with two "=" give 1. Leftover values without padding fail, and so does padding after
// a complete group.
bool B64FinalizeDecoding(TSBBase64Context& ctx, uint8_t* outBuffer, int32_t& outSize) {
  int32_t need;
  if (ctx.EQUCount == 0) {
    outSize = 0;
    return ctx.TailBytes == 0;
  }
  if (ctx.EQUCount == 1 && ctx.TailBytes == 3) {
    need = 2;
  } else if (ctx.EQUCount == 2 && ctx.TailBytes == 2) {
    need = 1;
  } else {
    outSize = 0;
    return false;
  }
  if (outSize < need || !outBuffer) {
    outSize = need;
    return false;
  }
  outBuffer[0] = static_cast<uint8_t>((ctx.Tail[0] << 2) | (ctx.Tail[1] >> 4));
  if (need == 2) outBuffer[1] = static_cast<uint8_t>((ctx.Tail[1] << 4) | (ctx.Tail[2] >> 2));
  ctx.TailBytes = 0;
  outSize = need;
  return true;
}

bool Base64Encode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize, bool wrapLines) {
  TSBBase64Context ctx;
  // The result is ignored because false here only reports that no line breaks are used.
  B64InitializeEncoding(ctx, wrapLines ? 64 : 0, emCRLF, false);
  const int32_t est = B64EstimateEncodedSize(ctx, inSize);
  if (outSize < est || (est > 0 && !outBuffer) || inSize < 0 || (inSize > 0 && !inBuffer)) {
    outSize = est;
    return false;
  }
  auto* out = static_cast<uint8_t*>(outBuffer);
  int32_t n1 = outSize;
  if (!B64Encode(ctx, static_cast<const uint8_t*>(inBuffer), inSize, out, n1)) return false;
  // The finalize step gets the space that the first step left over.
  int32_t n2 = outSize - n1;
  if (!B64FinalizeEncoding(ctx, out + n1, n2)) return false;
  outSize = n1 + n2;
  return true;
}

int32_t Base64Decode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize, bool liberalMode) {
  const auto* in = static_cast<const uint8_t*>(inBuffer);
  if (inSize < 0 || (inSize > 0 && !in)) {
    outSize = 0;
    return BASE64_DECODE_WRONG_DATA_SIZE;
  }
  int32_t breaks = 0;
  for (int32_t i = 0; i < inSize; ++i)
    if (in[i] == 0x0D || in[i] == 0x0A || in[i] == 0x00) ++breaks;
  const int32_t remaining = inSize - breaks;
  if (!liberalMode && remaining % 4 != 0) {
    outSize = 0;
    return BASE64_DECODE_WRONG_DATA_SIZE;
  }
  // An upper bound, since padding is counted as data: "TQ==" asks for 3 bytes although it yields
  // 1. The exact count is set at the end.
  const int32_t need = 3 * (remaining / 4);
  if (outSize < need || (need > 0 && !outBuffer)) {
    outSize = need;
    return BASE64_DECODE_NOT_ENOUGH_SPACE;
  }
  auto* out = static_cast<uint8_t*>(outBuffer);
  TSBBase64Context ctx;
  B64InitializeDecoding(ctx, liberalMode);
  int32_t n1 = outSize;
  // Space was checked above, so a failure here or in the finalize step means bad input.
  if (!B64Decode(ctx, in, inSize, out, n1)) {
    outSize = 0;
    return BASE64_DECODE_INVALID_CHARACTER;
  }
  int32_t n2 = outSize - n1;
  if (!B64FinalizeDecoding(ctx, out ? out + n1 : nullptr, n2)) {
    outSize = 0;
    return BASE64_DECODE_INVALID_CHARACTER;
  }
  outSize = n1 + n2;
  return BASE64_DECODE_OK;
}

// Narrows the text to one byte per character and leaves the decoding to Base64Decode. Code units
// are read low byte first, whatever the byte order of the machine.
int32_t Base64UnicodeDecode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize) {
  if (inSize < 0 || inSize % 2 != 0 || (inSize > 0 && !inBuffer)) return BASE64_DECODE_WRONG_DATA_SIZE;
  const int32_t n = inSize / 2;
  const auto* in = static_cast<const uint8_t*>(inBuffer);
  std::vector<uint8_t> narrow(static_cast<size_t>(n));
  int32_t breaks = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t c = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    if (c == 0x0D || c == 0x0A) ++breaks;
    // A character outside ASCII is never Base64, whatever its low byte looks like.
    narrow[static_cast<size_t>(i)] = c < 0x80 ? static_cast<uint8_t>(c) : '*';
  }
  const int32_t need = (3 * n - 3 * breaks) / 4;
  if (outSize < need) {
    outSize = need + 1;
    return BASE64_DECODE_NOT_ENOUGH_SPACE;
  }
  return Base64Decode(narrow.data(), n, outBuffer, outSize, false);
}

std::string Base64EncodeToString(ByteSpan data, bool wrapLines) {
  std::string out;
  QuerySized(
      [&](char* buffer, int32_t& size) {
        return Base64Encode(data.data(), static_cast<int32_t>(data.size()), buffer, size, wrapLines);
      },
      out);
  return out;
}

// The first call passes no buffer and only learns the size, so bad characters may show up only in
// the second call. The array is then cut from the upper bound to the exact length.
int32_t Base64DecodeToArray(ByteSpan text, ByteArray& out, bool liberalMode) {
  out.clear();
  int32_t size = 0;
  int32_t rc = Base64Decode(text.data(), static_cast<int32_t>(text.size()), nullptr, size, liberalMode);
  if (rc != BASE64_DECODE_NOT_ENOUGH_SPACE && rc != BASE64_DECODE_OK) return rc;
  out.resize(static_cast<size_t>(size));
  rc = Base64Decode(text.data(), static_cast<int32_t>(text.size()), out.data(), size, liberalMode);
  if (rc == BASE64_DECODE_OK)
    out.resize(static_cast<size_t>(size));
  else
    out.clear();
  return rc;
}

uint8_t GetHexNum(char16_t c) {
  if (c >= u'0' && c <= u'9') return static_cast<uint8_t>(c - u'0');
  if (c >= u'a' && c <= u'f') return static_cast<uint8_t>(c - u'a' + 10);
  if (c >= u'A' && c <= u'F') return static_cast<uint8_t>(c - u'A' + 10);
  return 0;
}

ByteArray Base16DecodeString(UStringView s) {
  ByteArray r(s.size() / 2);
  // "4d" gives 16 * 4 + 13 = 77.
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(16 * GetHexNum(s[2 * i]) + GetHexNum(s[2 * i + 1]));
  return r;
}

}  // namespace selvaro
