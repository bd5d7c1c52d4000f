/*
 * Converts between code points and the bytes of UTF-16, UTF-8, UTF-32 and UTF-7. Encoding and
 * stream decoding go through the attached buffer, while decoding from memory leaves it alone. Both
 * ways of decoding share the start-of-input flag and, where there is one, the byte order or shift
 * state, so blocks must be fed in order and Reset must come before unrelated input. UTF-8, UTF-32
 * and UTF-7 each send both ways through one common decoder. UTF-7 also remembers its last encoded
 * run, which a later character may reopen.
 */
#include "security/base/SBChSUnicode.h"

#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

// Shape of a UTF-8 sequence by its lead byte: length, payload mask of the lead and the smallest
// value the length may carry (anything below is an over-long form). Length 0: not a lead byte.
struct Utf8Lead {
  int32_t length;
  uint8_t mask;
  uint32_t minimum;
};

// The limits rise, so each test needs only an upper bound: 0xE2 fails the first three and passes
// the fourth, giving length 3 and mask 0x0F.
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
  // Each following byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC. The longest form
  // carries 1 + 5 * 6 = 31 bits, so the value still fits a non-negative int32_t.
  for (int32_t i = 1; i < shape.length; ++i) {
    uint8_t b;
    if (!next(b)) return Utf8Result::incomplete;
    if ((b & 0xC0) != 0x80) return Utf8Result::invalid;
    value = (value << 6) | (b & 0x3F);
  }
  // Can be judged only with all bytes in: E0 80 AF is well formed byte by byte but yields 0x2F,
  // below the 0x800 that three bytes must reach.
  if (value < shape.minimum) return Utf8Result::invalid;
  if (IsHighSurrogate(value) || IsLowSurrogate(value)) return Utf8Result::invalid;
  return Utf8Result::ok;
}

}  // namespace

// ---- UTF-16 ---------------------------------------------------------------------------------

void TPlCustomUTF::Reset() {
  TPlCharset::Reset();
  // Little-endian is the default here; the big-endian classes must set their flag after this call,
  // or it would be lost.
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
  char16_t units[2];
  // One unit up to U+FFFF, a surrogate pair above: U+1F600 becomes D83D DE00 and the result is 4
  // bytes.
  const int count = PutUtf16(units, static_cast<uint32_t>(ch));
  for (int i = 0; i < count; ++i) WriteChar(units[i]);
  return 2 * count;
}

int32_t TPlUTF16::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  uint16_t raw = fBuffer->GetWide(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  // The mark is tested on the raw unit, before any swap, so it can overrule the default order of
  // either class. Later in the input, U+FEFF is delivered as a character.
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
      // Half a pair at the end of the data: the first unit goes back and fAtStart stays as it was,
      // so the call can be repeated when more bytes arrive.
      fBuffer->ReturnBytes(2);
      ch = PL_INVALID_CHAR;
      return 0;
    }
    uint16_t unit2 = fByteOrderBE ? SwapWord(raw2) : raw2;
    fAtStart = false;
    if (IsLowSurrogate(unit2)) {
      ch = static_cast<int32_t>(PairCodePoint(unit, unit2));
      return 4;
    }
    // Only the second unit goes back, since it may be a character of its own: D83D 0041 gives
    // PL_NO_CHAR now and 'A' on the next call.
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
    // The pair is cut off by the end of the block; nothing is consumed, so the caller can present
    // these bytes again with the rest.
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
    ch = static_cast<int32_t>(PairCodePoint(unit, unit2));
    return 4;
  }
  fAtStart = false;
  ch = unit;
  return 2;
}

// Only a default: a little-endian mark at the start of the input clears the flag until the next
// Reset.
TPlUTF16BE::TPlUTF16BE() { fByteOrderBE = true; }

TPlUTF16BE::TPlUTF16BE(int32_t shift) : TPlUTF16(shift) { fByteOrderBE = true; }

UString TPlUTF16BE::GetAliases() const { return u"utf-16BE,unicodeFFFE,1201"; }

UString TPlUTF16BE::GetDescription() const { return u"Unicode (UTF-16 Big Endian)"; }

void TPlUTF16BE::Reset() {
  // A full reset, like every other charset: buffer emptied, start of input, then big-endian.
  TPlCustomUTF::Reset();
  fByteOrderBE = true;
}

// Swapping before a little-endian write puts the high byte first: 0xFEFF goes out as FE FF.
// WriteFileHeader and ConvertFromUCS get their byte order from this override.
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
  // The limit is what six bytes can hold, 31 bits, not the end of Unicode at 0x10FFFF.
  if (ch < 0 || ch > 0x7FFFFFFF) return -1;
  static const uint32_t bounds[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  static const uint8_t leads[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  const uint32_t value = static_cast<uint32_t>(ch);
  int32_t n = 1;
  while (n < 6 && value >= bounds[n]) ++n;
  uint8_t bytes[6];
  uint32_t rest = value;
  // Filled from the last byte back, six bits at a time: 0x20AC has n = 3, gives AC, then 82, and
  // leaves 2 for the lead byte E2.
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
  // Counts only bytes really read, so that a failure can return exactly those.
  auto next = [&](uint8_t& b) {
    bool more = false;
    b = fBuffer->GetByte(stream, more);
    if (more) ++taken;
    return more;
  };
  int32_t length = 0;
  uint32_t value = 0;
  if (DecodeUtf8(lead, next, length, value) != Utf8Result::ok) {
    // The lead and all bytes read after it go back, including the one that broke the sequence: for
    // E2 41 that is two bytes.
    fBuffer->ReturnBytes(taken);
    ch = PL_INVALID_CHAR;
    return 0;
  }
  // The bytes EF BB BF decode to 0xFEFF and are dropped only at the start. A failed call returns
  // before fAtStart is cleared, so a mark split between blocks is still recognized once it is
  // whole.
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
  // Invalid and incomplete input get the same answer; a caller working in blocks must itself
  // decide whether more bytes could help.
  if (DecodeUtf8(buf[0], next, length, value) != Utf8Result::ok) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  ch = (fAtStart && (value == 0xFEFF || value == 0xFFFE)) ? PL_NO_CHAR : static_cast<int32_t>(value);
  fAtStart = false;
  return length;
}

// ---- UTF-32 ---------------------------------------------------------------------------------

UString TPlUTF32::GetAliases() const { return u"utf-32,utf-32LE,utf32,ucs-4,12000"; }

UString TPlUTF32::GetDescription() const { return u"Unicode (UTF-32)"; }

// Going through the encoder gives the mark the same byte order as the text after it.
int32_t TPlUTF32::WriteFileHeader() { return ConvertFromUCS(0xFEFF); }

int32_t TPlUTF32::ConvertFromUCS(int64_t ch) {
  if (ch < 0 || ch > 0x10FFFF || IsHighSurrogate(uint32_t(ch)) || IsLowSurrogate(uint32_t(ch))) return -1;
  const auto v = static_cast<uint32_t>(ch);
  uint8_t bytes[4];
  // i counts from the lowest byte: U+1F600 is stored as 00 F6 01 00 little-endian and as 00 01 F6
  // 00 big-endian. The flag is shared with the decoder, so a mark read earlier also sets the order
  // written.
  for (int i = 0; i < 4; ++i) bytes[fByteOrderBE ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  fBuffer->Put(bytes);
  return 4;
}

// raw is the four bytes read little-endian.
int32_t TPlUTF32::Decode(uint32_t raw, int32_t& ch) {
  if (fAtStart && (raw == 0xFEFF || raw == 0xFFFE0000u)) {
    fByteOrderBE = raw == 0xFFFE0000u;  // the bytes 00 00 FE FF
    fAtStart = false;
    ch = PL_NO_CHAR;
    return 4;
  }
  const uint32_t v = fByteOrderBE ? SwapLong(raw) : raw;
  // Checked after the swap, because only then is v the code point. A rejected value leaves
  // fAtStart unchanged.
  if (v > 0x10FFFF || IsHighSurrogate(v) || IsLowSurrogate(v)) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  fAtStart = false;
  ch = static_cast<int32_t>(v);
  return 4;
}

int32_t TPlUTF32::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  const uint32_t raw = fBuffer->GetLong(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  const int32_t taken = Decode(raw, ch);
  // Decode also serves input from memory and does not touch the buffer, so the four bytes are put
  // back here.
  if (taken == 0) fBuffer->ReturnBytes(4);
  return taken;
}

int32_t TPlUTF32::ConvertBufferToUCS(ByteSpan buf, bool, int32_t& ch) {
  if (buf.size() < 4) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  const uint32_t raw = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                       (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
  return Decode(raw, ch);
}

TPlUTF32BE::TPlUTF32BE() { fByteOrderBE = true; }

TPlUTF32BE::TPlUTF32BE(int32_t shift) : TPlUTF32(shift) { fByteOrderBE = true; }

UString TPlUTF32BE::GetAliases() const { return u"utf-32BE,12001"; }

UString TPlUTF32BE::GetDescription() const { return u"Unicode (UTF-32 Big Endian)"; }

void TPlUTF32BE::Reset() {
  TPlCustomUTF::Reset();
  // Must follow the inherited Reset, which sets little-endian.
  fByteOrderBE = true;
}

// ---- UTF-7 ----------------------------------------------------------------------------------

UString TPlUTF7::GetAliases() const {
  return u"utf-7,csUnicode11UTF7,unicode-1-1-utf-7,unicode-2-0-utf-7,x-unicode-1-1-utf-7,x-unicode-2-0-utf-7,65000";
}

UString TPlUTF7::GetCategory() const { return u"Unicode"; }

UString TPlUTF7::GetDescription() const { return u"Unicode (UTF-7)"; }

UString TPlUTF7IMAP::GetAliases() const { return u"utf-7-imap,x-imap4-modified-utf7"; }

UString TPlUTF7IMAP::GetDescription() const { return u"Unicode (UTF-7 for IMAP)"; }

void TPlUTF7::Reset() {
  // Both directions are cleared. fPadded may keep its old value, as it is read only while fRunOpen
  // is true.
  TPlCharset::Reset();
  fIn = DecodeState();
  fRunOpen = false;
  fCarryBits = 0;
  fCarryCount = 0;
}

int32_t TPlUTF7::WriteString(std::string_view s) {
  fRunOpen = false;  // the buffer's end is no longer our run
  return TPlCharset::WriteString(s);
}

// Printable ASCII and the blanks, except the shift character, '\' and '~' (RFC 2152's sets D and
// O with the two characters it leaves out).
bool TPlUTF7::IsDirect(int64_t ch) const {
  if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') return true;
  return ch > 0x20 && ch < 0x7F && ch != '+' && ch != '\\' && ch != '~';
}

// Expects v below 64. The digit order must stay the mirror of Base64Value, or encoded text would
// not decode to itself.
char TPlUTF7::Base64Digit(uint32_t v) const {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (v < 62) return kDigits[v];
  return v == 62 ? Base64Char62() : Base64Char63();
}

// The -1 is how the decoder notices that a base64 run has ended.
int32_t TPlUTF7::Base64Value(uint8_t b) const {
  if (b >= 'A' && b <= 'Z') return b - 'A';
  if (b >= 'a' && b <= 'z') return b - 'a' + 26;
  if (b >= '0' && b <= '9') return b - '0' + 52;
  if (b == static_cast<uint8_t>(Base64Char62())) return 62;
  if (b == static_cast<uint8_t>(Base64Char63())) return 63;
  return -1;
}

// Takes back the '-' (and the padded digit) that closed the previous run, so that the next
// characters continue it; false when the buffer no longer ends with them (it was flushed).
bool TPlUTF7::ReopenRun() {
  if (!fRunOpen) return false;
  fRunOpen = false;
  const uint8_t dash = fBuffer->RevokeByte();
  if (dash != '-') {
    // A 0 from RevokeByte is taken to mean an empty buffer, so nothing is put back.
    if (dash != 0) fBuffer->PutByte(dash);
    return false;
  }
  // With no carried bits the run ended on a whole digit, and the '-' was all there was to remove.
  if (fCarryCount == 0) return true;
  const uint8_t padded = fBuffer->RevokeByte();
  if (padded == static_cast<uint8_t>(fPadded)) return true;
  // The digit is not ours, so both bytes return in their old order and the caller starts a new
  // run.
  if (padded != 0) fBuffer->PutByte(padded);
  fBuffer->PutByte('-');
  return false;
}

int32_t TPlUTF7::ConvertFromUCS(int64_t ch) {
  if (ch < 0 || ch > 0x10FFFF || IsHighSurrogate(uint32_t(ch)) || IsLowSurrogate(uint32_t(ch))) return -1;
  if (IsDirect(ch)) {
    // '-' is itself a direct character; with the flag left set, one written after a run could be
    // mistaken for the dash that closed it.
    fRunOpen = false;
    fBuffer->PutByte(static_cast<uint8_t>(ch));
    return 1;
  }
  if (ch == static_cast<uint8_t>(ShiftChar())) {
    fRunOpen = false;
    fBuffer->PutByte(static_cast<uint8_t>(ShiftChar()));
    fBuffer->PutByte('-');
    return 2;
  }
  int32_t written = 0;
  uint32_t bits = 0;
  int32_t count = 0;
  // Neighbouring encoded characters share one run: U+00E9 gives "+AOk-", and a second one turns it
  // into "+AOkA6Q-".
  if (ReopenRun()) {
    bits = fCarryBits;
    count = fCarryCount;
    // The bytes taken back count as negative, so the result is the net growth of the buffer: 5 for
    // the first U+00E9 above, 3 for the second.
    written -= fCarryCount > 0 ? 2 : 1;
  } else {
    fBuffer->PutByte(static_cast<uint8_t>(ShiftChar()));
    ++written;
  }
  char16_t units[2];
  const int unitCount = PutUtf16(units, static_cast<uint32_t>(ch));
  for (int u = 0; u < unitCount; ++u) {
    // At most 4 bits are left over from before, so no more than 20 are held here and the shift
    // cannot overflow.
    bits = (bits << 16) | units[u];
    count += 16;
    while (count >= 6) {
      fBuffer->PutByte(static_cast<uint8_t>(Base64Digit((bits >> (count - 6)) & 0x3F)));
      ++written;
      count -= 6;
    }
    bits &= (1u << count) - 1;
  }
  fCarryBits = bits;
  fCarryCount = count;
  if (count > 0) {
    // The leftover bits are padded with zeros on the right: for U+00E9 the remaining 1001 becomes
    // 100100, digit 36, 'k'. The unpadded bits stay in fCarryBits in case the run is reopened.
    fPadded = Base64Digit((bits << (6 - count)) & 0x3F);
    fBuffer->PutByte(static_cast<uint8_t>(fPadded));
    ++written;
  }
  fBuffer->PutByte('-');
  fRunOpen = true;
  return written + 1;
}

// One byte: a character, PL_NO_CHAR when the byte only moves the state, or 0 when it is invalid
// (the state is then left as it was).
int32_t TPlUTF7::DecodeByte(uint8_t b, int32_t& ch) {
  // Every rejection restores this copy, so a refused byte changes nothing, even after the shift or
  // run flags were altered below.
  const DecodeState saved = fIn;
  const auto invalid = [&] {
    fIn = saved;
    ch = PL_INVALID_CHAR;
    return 0;
  };
  if (b >= 0x80) return invalid();
  // The byte after the shift character decides its meaning: '-' makes it a literal shift
  // character, a base64 digit opens a run and is decoded at once, and other bytes are invalid.
  if (fIn.shiftSeen) {
    fIn.shiftSeen = false;
    if (b == '-') {
      ch = static_cast<uint8_t>(ShiftChar());
      return 1;
    }
    if (Base64Value(b) < 0) return invalid();
    fIn.shifted = true;
  }
  if (fIn.shifted) {
    const int32_t v = Base64Value(b);
    if (v >= 0) {
      fIn.bits = (fIn.bits << 6) | static_cast<uint32_t>(v);
      fIn.bitCount += 6;
      ch = PL_NO_CHAR;
      // A unit needs 16 bits, so most digits deliver nothing. For "AOk" the third digit brings 18
      // bits: the upper 16 are 0x00E9 and 2 padding bits remain.
      if (fIn.bitCount < 16) return 1;
      const auto unit = static_cast<uint16_t>(fIn.bits >> (fIn.bitCount - 16));
      fIn.bitCount -= 16;
      fIn.bits &= (1u << fIn.bitCount) - 1;
      if (IsHighSurrogate(unit)) {
        // Held until the next unit arrives, which may take several calls; ch is still PL_NO_CHAR
        // from above.
        fIn.high = unit;
      } else if (IsLowSurrogate(unit)) {
        // A low surrogate without a held partner is consumed and leaves ch at PL_NO_CHAR.
        if (fIn.high != 0) ch = static_cast<int32_t>(PairCodePoint(fIn.high, unit));
        fIn.high = 0;
      } else {
        fIn.high = 0;
        ch = unit;
      }
      return 1;
    }
    // The run ends: '-' is absorbed; another character ends it implicitly, where allowed.
    fIn = DecodeState();
    if (b == '-') {
      ch = PL_NO_CHAR;
      return 1;
    }
    // Rejecting restores the open run. Otherwise the byte is handled below as ordinary text, since
    // it both ends the run and stands for itself.
    if (StrictShift()) return invalid();
  }
  if (b == static_cast<uint8_t>(ShiftChar())) {
    fIn.shiftSeen = true;
    ch = PL_NO_CHAR;
    return 1;
  }
  ch = b;
  return 1;
}

int32_t TPlUTF7::ConvertToUCS(TPlStream& stream, int32_t& ch) {
  bool exists = false;
  const uint8_t b = fBuffer->GetByte(stream, exists);
  if (!exists) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  // One byte is taken per call, so a single character may need several calls that answer 1 with
  // PL_NO_CHAR before it appears.
  const int32_t taken = DecodeByte(b, ch);
  if (taken == 0) fBuffer->ReturnByte();
  fAtStart = false;
  return taken;
}

int32_t TPlUTF7::ConvertBufferToUCS(ByteSpan buf, bool, int32_t& ch) {
  if (buf.empty()) {
    ch = PL_INVALID_CHAR;
    return 0;
  }
  // Only the first byte is used, however long the block. The state has moved on once it is
  // accepted, so the caller must advance by the result and not present that byte again.
  fAtStart = false;
  return DecodeByte(buf[0], ch);
}

}  // namespace selvaro
