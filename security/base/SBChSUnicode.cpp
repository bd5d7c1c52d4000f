#include "security/base/SBChSUnicode.h"

namespace selvaro {

namespace {

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
int32_t CombineSurrogates(uint32_t high, uint32_t low) {
  return static_cast<int32_t>(0x10000 + ((high & 0x3FF) << 10) + (low & 0x3FF));
}

// Shape of a UTF-8 sequence by its lead byte: length, payload mask of the lead and the smallest
// value the length may carry (anything below is an over-long form). Length 0: not a lead byte.
struct Utf8Lead {
  int32_t length;
  uint8_t mask;
  uint32_t minimum;
};

Utf8Lead ClassifyLead(uint8_t b) {
  if (b < 0x80) return {1, 0x7F, 0};
  if (b < 0xC0) return {0, 0, 0};  // a continuation byte cannot start a character
  if (b < 0xE0) return {2, 0x1F, 0x80};
  if (b < 0xF0) return {3, 0x0F, 0x800};
  if (b < 0xF8) return {4, 0x07, 0x10000};
  if (b < 0xFC) return {5, 0x03, 0x200000};
  if (b < 0xFE) return {6, 0x01, 0x4000000};
  return {0, 0, 0};
}

enum class Utf8Result { ok, invalid, incomplete };

// Decodes one character; next(b) supplies the following bytes and answers false at the end.
// Over-long forms, bad continuation bytes and encoded surrogates are invalid: letting them
// through would deliver characters (such as '<' from C0 BC) that the bytes only imitate.
template <class Next>
Utf8Result DecodeUtf8(uint8_t lead, Next next, int32_t& length, uint32_t& value) {
  Utf8Lead shape = ClassifyLead(lead);
  if (shape.length == 0) return Utf8Result::invalid;
  length = shape.length;
  value = lead & shape.mask;
  for (int32_t i = 1; i < shape.length; ++i) {
    uint8_t b;
    if (!next(b)) return Utf8Result::incomplete;
    if ((b & 0xC0) != 0x80) return Utf8Result::invalid;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < shape.minimum) return Utf8Result::invalid;
  if (value >= 0xD800 && value <= 0xDFFF) return Utf8Result::invalid;
  return Utf8Result::ok;
}

}  // namespace

// ---- UTF-16 ---------------------------------------------------------------------------------

void TPlCustomUTF::Reset() {
  TPlCharset::Reset();
  fByteOrderBE = false;
}

UString TPlCustomUTF::GetCategory() const { return u"Unicode"; }

UString TPlUTF16::GetAliases() const { return u"utf-16,,utf-16LE,unicode,iso-10646-utf-16,utf16,1200"; }

UString TPlUTF16::GetDescription() const { return u"Unicode (UTF-16)"; }

void TPlUTF16::WriteChar(uint16_t value) { fBuffer->PutWordLE(value); }

int32_t TPlUTF16::WriteFileHeader() {
  WriteChar(0xFEFF);
  return 2;
}

int32_t TPlUTF16::ConvertFromUCS(int64_t ch) {
  if (ch < 0 || ch > 0x10FFFF) return -1;
  if (ch < 0x10000) {
    WriteChar(static_cast<uint16_t>(ch));
    return 2;
  }
  WriteChar(static_cast<uint16_t>(0xD800 | ((ch - 0x10000) >> 10)));
  WriteChar(static_cast<uint16_t>(0xDC00 | (ch & 0x3FF)));
  return 4;
}

int32_t TPlUTF16::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  uint16_t raw = fBuffer->GetWide(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  if (fAtStart && (raw == 0xFEFF || raw == 0xFFFE)) {
    fByteOrderBE = raw == 0xFFFE;  // the bytes FE FF
    fAtStart = false;
    ch = PL_NO_CHAR;
    return 2;
  }
  uint16_t unit = fByteOrderBE ? SwapWord(raw) : raw;
  if (IsHighSurrogate(unit)) {
    uint16_t raw2 = fBuffer->GetWide(stream, exists);
    if (!exists) {
      fBuffer->ReturnBytes(2);
      ch = PL_INVALID_CHAR;
      return 0;
    }
    uint16_t unit2 = fByteOrderBE ? SwapWord(raw2) : raw2;
    fAtStart = false;
    if (IsLowSurrogate(unit2)) {
      ch = CombineSurrogates(unit, unit2);
      return 4;
    }
    fBuffer->ReturnBytes(2);
    ch = PL_NO_CHAR;
    return 2;
  }
  fAtStart = false;
  ch = unit;
  return 2;
}

int32_t TPlUTF16::ConvertBufferToUCS(ByteSpan buf, bool, int32_t& ch) {
  if (buf.size() < 2) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  uint16_t raw = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
  if (fAtStart && (raw == 0xFEFF || raw == 0xFFFE)) {
    fByteOrderBE = raw == 0xFFFE;
    fAtStart = false;
    ch = PL_NO_CHAR;
    return 2;
  }
  uint16_t unit = fByteOrderBE ? SwapWord(raw) : raw;
  if (IsHighSurrogate(unit)) {
    if (buf.size() < 4) {
      ch = PL_INVALID_CHAR;
      return 0;
    }
    uint16_t raw2 = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    uint16_t unit2 = fByteOrderBE ? SwapWord(raw2) : raw2;
    if (!IsLowSurrogate(unit2)) {
      ch = PL_NO_CHAR;
      return 0;
    }
    fAtStart = false;
    ch = CombineSurrogates(unit, unit2);
    return 4;
  }
  fAtStart = false;
  ch = unit;
  return 2;
}

TPlUTF16BE::TPlUTF16BE() { fByteOrderBE = true; }

TPlUTF16BE::TPlUTF16BE(int32_t shift) : TPlUTF16(shift) { fByteOrderBE = true; }

UString TPlUTF16BE::GetAliases() const { return u"utf-16BE,unicodeFFFE,1201"; }

UString TPlUTF16BE::GetDescription() const { return u"Unicode (UTF-16 Big Endian)"; }

void TPlUTF16BE::Reset() {
  // A full reset, like every other charset: buffer emptied, start of input, then big-endian.
  TPlCustomUTF::Reset();
  fByteOrderBE = true;
}

void TPlUTF16BE::WriteChar(uint16_t value) { fBuffer->PutWordLE(SwapWord(value)); }

// ---- UTF-8 ----------------------------------------------------------------------------------

UString TPlUTF8::GetAliases() const {
  return u"utf-8,iso-10646-utf-8,utf8,unicode-1-1-utf-8,unicode-2-0-utf-8,x-unicode-2-0-utf-8,65001";
}

UString TPlUTF8::GetCategory() const { return u"Unicode"; }

UString TPlUTF8::GetDescription() const { return u"Unicode (UTF-8)"; }

int32_t TPlUTF8::WriteFileHeader() {
  static const uint8_t bom[3] = {0xEF, 0xBB, 0xBF};
  fBuffer->Put(bom);
  return 3;
}

int32_t TPlUTF8::ConvertFromUCS(int64_t ch) {
  if (ch < 0 || ch > 0x7FFFFFFF) return -1;
  static const uint32_t bounds[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  static const uint8_t leads[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  const uint32_t value = static_cast<uint32_t>(ch);
  int32_t n = 1;
  while (n < 6 && value >= bounds[n]) ++n;
  uint8_t bytes[6];
  uint32_t rest = value;
  for (int32_t i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<uint8_t>(0x80 | (rest & 0x3F));
    rest >>= 6;
  }
  bytes[0] = static_cast<uint8_t>(leads[n - 1] | rest);
  fBuffer->Put(ByteSpan(bytes, static_cast<size_t>(n)));
  return n;
}

int32_t TPlUTF8::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  uint8_t lead = fBuffer->GetByte(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  int32_t taken = 1;
  auto next = [&](uint8_t& b) {
    bool more = false;
    b = fBuffer->GetByte(stream, more);
    if (more) ++taken;
    return more;
  };
  int32_t length = 0;
  uint32_t value = 0;
  if (DecodeUtf8(lead, next, length, value) != Utf8Result::ok) {
    fBuffer->ReturnBytes(taken);
    ch = PL_INVALID_CHAR;
    return 0;
  }
  ch = (fAtStart && (value == 0xFEFF || value == 0xFFFE)) ? PL_NO_CHAR : static_cast<int32_t>(value);
  fAtStart = false;
  return length;
}

int32_t TPlUTF8::ConvertBufferToUCS(ByteSpan buf, bool, int32_t& ch) {
  if (buf.empty()) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  size_t pos = 1;
  auto next = [&](uint8_t& b) {
    if (pos >= buf.size()) return false;
    b = buf[pos++];
    return true;
  };
  int32_t length = 0;
  uint32_t value = 0;
  if (DecodeUtf8(buf[0], next, length, value) != Utf8Result::ok) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  ch = (fAtStart && (value == 0xFEFF || value == 0xFFFE)) ? PL_NO_CHAR : static_cast<int32_t>(value);
  fAtStart = false;
  return length;
}

}  // namespace selvaro
