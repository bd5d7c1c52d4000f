/*
 * Converts XML text between encoded bytes and UTF-16 units, for UTF-8, UTF-16 and table-driven
 * 8-bit charsets. Detect or GetCodec picks the codec; each codec supplies DecodeAt and
 * EncodeCodePoint, and the shared base code does the reading, position mapping and output
 * buffering on top of them. Written text gathers in fPending and reaches the stream or byte buffer
 * through Flush, so whatever bypasses fPending has to flush first to keep the order. A position
 * between the two units of a surrogate pair is written as the character's first byte plus one, in
 * reading and in mapping alike.
 */
#include "security/xml/SBXMLCharsets.h"

#include <algorithm>
#include <ostream>
#include <type_traits>

#include "security/xml/internal/SBXMLCharsetTables.h"
#include "security/xml/internal/SBXMLText.h"
#include "security/base/SBStrUtils.h"

namespace selvaro {


namespace {
// Pending output is flushed once it reaches this many bytes; an ASCII run is also cut at this
// length, which keeps fPending bounded.
constexpr size_t kOutputBlock = 256 * 1024;
constexpr size_t kDirectWrite = 16 * 1024;
// UTF-16 units between position marks: a smaller value costs memory, a larger one makes UnitToByte
// decode further from the nearest mark.
constexpr uint32_t kMarkEvery = 64;
}  // namespace

// The last pending bytes are written here, so the stream or buffer given to SetOutput must outlive
// the codec unless fPending is already empty.
TElXMLCodec::~TElXMLCodec() {
  try {
    Flush();
  } catch (...) {
    // A destructor must not throw; a caller who cares about write errors calls Flush itself.
  }
}

void TElXMLCodec::SetInput(ByteArray data) {
  fInput = std::move(data);
  fPos = 0;
  fLowPendingStart = -1;
}

// Does not return: the decoders rely on the throw to stop before they use a value they have not
// set.
void TElXMLCodec::InvalidAt(size_t pos) const {
  throw EElXMLEncodingError(SB_XML_ERROR_INVALID_CHARACTER, int32_t(pos),
                            "Invalid character at position: " + std::to_string(pos));
}

char16_t TElXMLCodec::NextChar() {
  // Second half of a pair: the character is decoded again from its first byte and its low unit
  // returned. With F0 9F 98 80 at byte 10, the first call returns D83D and leaves fPos at 11; the
  // second returns DE00 and moves fPos to 14. If fPos was moved elsewhere in between, the test
  // fails and reading goes on from there.
  if (fLowPendingStart >= 0 && fPos == fLowPendingStart + 1) {
    size_t p = size_t(fLowPendingStart);
    char16_t units[2] = {};
    PutUtf16(units, DecodeAt(p));
    fPos = int64_t(p);
    return units[1];
  }
  if (fPos < 0 || fPos >= int64_t(fInput.size()))
    throw EElXMLEncodingError(SB_XML_ERROR_UNEXPECTED_EOF,
                              "TElXMLCodec: unexpected end of file or invalid stream position");
  size_t p = size_t(fPos);
  uint32_t cp = DecodeAt(p);
  if (cp >= 0x10000) {
    fLowPendingStart = fPos;
    fPos += 1;
    char16_t units[2];
    PutUtf16(units, cp);
    return units[0];
  }
  fPos = int64_t(p);
  return char16_t(cp);
}

// Decodes from byte from to the end and records marks, pairs of (units written, byte position), in
// rising order for UnitToByte's binary search. An invalid character throws out of the loop,
// leaving in out what was decoded before it.
template <class C>
void TElXMLCodec::DecodeLoop(const C& codec, size_t from, UString& out,
                             std::vector<std::pair<uint32_t, uint32_t>>& marks) {
  out.clear();
  marks.clear();
  const size_t n = codec.InputSize();
  // One unit per remaining byte is enough for UTF-8, UTF-16 and 8-bit input: even a four-byte
  // UTF-8 character gives only two units.
  out.reserve(n - std::min(from, n));
  marks.emplace_back(0, uint32_t(from));
  size_t pos = from;
  size_t nextMark = kMarkEvery;
  const uint8_t* d = codec.fInput.data();
  while (pos < n) {
    // ASCII runs are the bulk of any document; take them without the per-character decoder.
    if (codec.fAsciiFast && d[pos] < 0x80) {
      size_t end = pos;
      while (end < n && d[end] < 0x80) ++end;
      size_t startUnits = out.size();
      out.resize(startUnits + (end - pos));
      char16_t* o = out.data() + startUnits;
      for (size_t i = pos; i < end; ++i) *o++ = char16_t(d[i]);
      // Within an ASCII run a unit is a byte, so marks can be placed by arithmetic. For 100 ASCII
      // bytes starting at byte 3, the marks are (0, 3) and (64, 67), and nextMark becomes 128.
      // nextMark is above out.size() whenever the loop starts a step, so the difference never goes
      // negative.
      while (nextMark <= out.size()) {
        marks.emplace_back(uint32_t(nextMark), uint32_t(pos + (nextMark - startUnits)));
        nextMark += kMarkEvery;
      }
      pos = end;
      continue;
    }
    uint32_t cp;
    // Naming the class in the call bypasses virtual dispatch for each character; the base type
    // itself has to go through the virtual DecodeAt.
    if constexpr (std::is_same_v<C, TElXMLCodec>)
      cp = codec.DecodeAt(pos);
    else
      cp = codec.C::DecodeAt(pos);
    AppendUtf16(out, cp);
    // The mark is taken after the whole character, so it never falls inside a surrogate pair,
    // though it may lie one unit past nextMark.
    if (out.size() >= nextMark) {
      marks.emplace_back(uint32_t(out.size()), uint32_t(pos));
      nextMark = out.size() + kMarkEvery;
    }
  }
}

void TElXMLCodec::DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const {
  DecodeLoop(*this, from, out, marks);
}
void TElXMLUTF8Codec::DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const {
  DecodeLoop(*this, from, out, marks);
}
void TElXMLUnicodeCodec::DecodeAll(size_t from, UString& out,
                                   std::vector<std::pair<uint32_t, uint32_t>>& marks) const {
  DecodeLoop(*this, from, out, marks);
}
void TElXML8BitCodec::DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const {
  DecodeLoop(*this, from, out, marks);
}

int64_t TElXMLCodec::UnitToByte(const std::vector<std::pair<uint32_t, uint32_t>>& marks, size_t units) const {
  if (marks.empty()) return int64_t(units);
  // UINT32_MAX as the byte part makes a mark at exactly units count as not greater, so stepping
  // back lands on the last mark at or before units. For units 70 and marks (0, 3) and (64, 67),
  // decoding starts at byte 67 and covers six characters.
  auto it = std::upper_bound(marks.begin(), marks.end(), std::make_pair(uint32_t(units), UINT32_MAX));
  if (it != marks.begin()) --it;
  size_t u = it->first, pos = it->second;
  while (u < units && pos < InputSize()) {
    size_t start = pos;
    uint32_t cp;
    try {
      cp = DecodeAt(pos);
    } catch (const EElXMLError&) {
      // An undecodable character ends the walk at its first byte, so a position can still be given
      // for text that failed to decode.
      return int64_t(start);
    }
    if (cp >= 0x10000) {
      if (u + 1 == units) return int64_t(start + 1);
      u += 2;
    } else {
      u += 1;
    }
  }
  return int64_t(pos);
}

// Moves units UTF-16 units on from pos, which must be the first byte of a character; stops at the
// end of the input and throws on an invalid character.
size_t TElXMLCodec::AdvanceUnits(size_t pos, size_t units) const {
  while (units > 0 && pos < InputSize()) {
    size_t start = pos;
    uint32_t cp = DecodeAt(pos);
    if (cp >= 0x10000) {
      if (units == 1) return start + 1;
      --units;
    }
    --units;
  }
  return pos;
}

// Steps by lead byte alone, without checking continuation bytes, so it expects input that has
// already decoded without error.
size_t TElXMLUTF8Codec::AdvanceUnits(size_t pos, size_t units) const {
  const uint8_t* d = fInput.data();
  const size_t n = fInput.size();
  while (units > 0 && pos < n) {
    uint8_t b = d[pos];
    if (b < 0x80) {
      ++pos;
      --units;
    } else if (b >= 0xF0) {
      // Two units; a position between them is one byte into the character, as UnitToByte says.
      if (units == 1) return pos + 1;
      pos += 4;
      units -= 2;
    } else {
      pos += b >= 0xE0 ? 3 : 2;
      --units;
    }
  }
  // A sequence cut short by the end of the input would carry pos past n.
  return std::min(pos, n);
}

// Only one destination is active at a time. Bytes still pending are not written here and would go
// to the new destination, so Flush comes before a switch.
void TElXMLCodec::SetOutput(std::ostream* stream) {
  fOutStream = stream;
  fOutBuffer = nullptr;
}

void TElXMLCodec::SetOutput(ByteArray* buffer) {
  fOutBuffer = buffer;
  fOutStream = nullptr;
}

// Drops pending bytes and any half pair, then queues the byte order mark; it therefore has to run
// before the first text is written.
void TElXMLCodec::WriteStartup() {
  fPending.clear();
  fHighSurrogate = 0;
  if (FWriteBOM) WriteByteOrderMark(fPending);
}

void TElXMLCodec::EmitCodePoint(uint32_t cp) {
  if (!EncodeCodePoint(cp, fPending)) EmitReplacement();
}

void TElXMLCodec::EmitReplacement() {
  // "?" in the codec's own encoding: in UTF-16 a lone byte would shift every unit after it.
  if (!EncodeCodePoint(u'?', fPending)) fPending.push_back('?');
}

void TElXMLCodec::WriteChars(const char16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t c = p[i];
    // A high surrogate is held across calls, so a pair split between two WriteChars calls still
    // becomes one character. If the next unit is not a low surrogate, the held one becomes a
    // replacement and that unit is then handled normally.
    if (fHighSurrogate) {
      char16_t high = fHighSurrogate;
      fHighSurrogate = 0;
      if (IsLowSurrogate(c)) {
        EmitCodePoint(PairCodePoint(high, c));
        continue;
      }
      EmitReplacement();
    }
    if (c < 0x80 && fAsciiFast) {
      // A run of ASCII goes in as one append, up to the block size.
      size_t end = i + 1;
      const size_t limit = i + std::min(n - i, kOutputBlock);
      while (end < limit && p[end] < 0x80) ++end;
      const size_t at = fPending.size();
      fPending.resize(at + (end - i));
      for (size_t k = i; k < end; ++k) fPending[at + (k - i)] = char(p[k]);
      // The loop's own increment then moves to the first unit after the run.
      i = end - 1;
    } else if (IsHighSurrogate(c)) {
      fHighSurrogate = c;
    } else if (IsLowSurrogate(c)) {
      EmitReplacement();
    } else {
      EmitCodePoint(c);
    }
    if (fPending.size() >= kOutputBlock) Flush();
  }
}

// Appends bytes that are already encoded, without conversion. A held high surrogate can no longer
// find its partner, so its replacement goes out first.
void TElXMLCodec::WriteBytes(const char* p, size_t n) {
  if (fHighSurrogate) {
    fHighSurrogate = 0;
    EmitReplacement();
  }
  if (fOutBuffer) {
    Flush();
    fOutBuffer->insert(fOutBuffer->end(), reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n);
    return;
  }
  // A writer's whole block goes to the stream as it is, not through the pending bytes.
  if (fOutStream && n >= kDirectWrite) {
    Flush();
    fOutStream->write(p, std::streamsize(n));
    if (!*fOutStream) throw EElXMLError("XML output stream write failed");
    return;
  }
  fPending.append(p, n);
  if (fPending.size() >= kOutputBlock) Flush();
}

void TElXMLCodec::ReserveOutput(size_t bytes) {
  // Pending bytes are counted because they will land in the same buffer ahead of the new ones.
  if (fOutBuffer) fOutBuffer->reserve(fOutBuffer->size() + fPending.size() + bytes);
}

void TElXMLCodec::Flush() {
  if (fPending.empty()) return;
  if (fOutStream) {
    fOutStream->write(fPending.data(), std::streamsize(fPending.size()));
    // Throwing here leaves fPending uncleared. With no destination set, the bytes are simply
    // dropped below.
    if (!*fOutStream) throw EElXMLError("XML output stream write failed");
  } else if (fOutBuffer) {
    fOutBuffer->insert(fOutBuffer->end(), fPending.begin(), fPending.end());
  }
  fPending.clear();
}

// Byte order marks are tried first, then the byte patterns of an unmarked "<?" in UTF-16, and
// defaultEncoding last. bomLength stays 0 unless a mark was found.
std::unique_ptr<TElXMLCodec> TElXMLCodec::Detect(ByteSpan data, UStringView defaultEncoding, size_t& bomLength) {
  bomLength = 0;
  const size_t n = data.size();
  if (n >= 4 && data[0] == 0xFE && data[1] == 0xFF && (data[2] || data[3])) {
    bomLength = 2;
    return std::make_unique<TElXMLUnicodeCodec>(true);
  }
  // FF FE 00 00 is the UTF-32 little-endian mark, so two zero bytes after the mark rule out
  // UTF-16.
  if (n >= 4 && data[0] == 0xFF && data[1] == 0xFE && (data[2] || data[3])) {
    bomLength = 2;
    return std::make_unique<TElXMLUnicodeCodec>(false);
  }
  if (n >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    bomLength = 3;
    return std::make_unique<TElXMLUTF8Codec>();
  }
  if (n >= 4 && data[0] == 0 && data[1] == 0x3C && data[2] == 0 && data[3] == 0x3F)
    return std::make_unique<TElXMLUnicodeCodec>(true);
  if (n >= 4 && data[0] == 0x3C && data[1] == 0 && data[2] == 0x3F && data[3] == 0)
    return std::make_unique<TElXMLUnicodeCodec>(false);
  // "<" in UTF-7: the charset is named for what it is (no table reads it, so the load reports
  // the encoding rather than misreading the bytes as UTF-8).
  if (n >= 4 && data[0] == 0x2B && data[1] == 0x41 && data[2] == 0x44 && data[3] == 0x77)
    return std::make_unique<TElXML8BitCodec>(u"utf-7");
  if (defaultEncoding.empty()) return std::make_unique<TElXMLUTF8Codec>();
  return GetCodec(defaultEncoding);
}

// Matching ignores case. A plain "utf-16" means little-endian, and a name outside the Unicode
// forms goes to the 8-bit codec, whose constructor throws if it has no table.
std::unique_ptr<TElXMLCodec> TElXMLCodec::GetCodec(UStringView name) {
  UString n = StringToLower(name);
  if (n == u"utf-8" || n == u"utf8") return std::make_unique<TElXMLUTF8Codec>();
  if (n == u"utf-16" || n == u"utf-16le" || n == u"utf16" || n == u"utf16le")
    return std::make_unique<TElXMLUnicodeCodec>(false);
  if (n == u"utf-16be" || n == u"utf16be") return std::make_unique<TElXMLUnicodeCodec>(true);
  return std::make_unique<TElXML8BitCodec>(n);
}

// UTF-8: strict. Overlong forms, stray continuation bytes, surrogates, code points above U+10FFFF
// and sequences cut by the end of the input are all invalid.
uint32_t TElXMLUTF8Codec::DecodeAt(size_t& pos) const {
  const uint8_t* d = fInput.data();
  const size_t n = fInput.size();
  const size_t start = pos;
  uint8_t b = d[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  uint32_t cp;
  int need;
  uint32_t min;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. min catches the
  // longer overlong forms, such as E0 80 80. A valid example: E2 82 AC gives 2, then 0x82, then
  // 0x20AC.
  if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; need = 1; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; need = 2; min = 0x800; }
  else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; need = 3; min = 0x10000; }
  else InvalidAt(start);
  if (start + need >= n) InvalidAt(start);
  for (int k = 1; k <= need; ++k) {
    uint8_t c = d[start + k];
    if ((c & 0xC0) != 0x80) InvalidAt(start);
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) InvalidAt(start);
  // pos moves only on success, so a caller that catches the error still has the character's first
  // byte.
  pos = start + need + 1;
  return cp;
}

bool TElXMLUTF8Codec::EncodeCodePoint(uint32_t cp, std::string& out) const {
  if (cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) return false;
  char bytes[4];
  out.append(bytes, PutUtf8(bytes, cp));
  return true;
}

// An odd byte at the end, a lone low surrogate, and a high surrogate without its partner are all
// invalid. Little-endian 3D D8 00 DE reads as D83D DE00, which is U+1F600.
uint32_t TElXMLUnicodeCodec::DecodeAt(size_t& pos) const {
  const uint8_t* d = fInput.data();
  const size_t n = fInput.size();
  const size_t start = pos;
  auto unit = [&](size_t at) -> uint32_t {
    return fBE ? (uint32_t(d[at]) << 8) | d[at + 1] : (uint32_t(d[at + 1]) << 8) | d[at];
  };
  if (start + 2 > n) InvalidAt(start);
  uint32_t u = unit(start);
  if (IsLowSurrogate(u)) InvalidAt(start);
  if (IsHighSurrogate(u)) {
    if (start + 4 > n) InvalidAt(start);
    uint32_t l = unit(start + 2);
    if (!IsLowSurrogate(l)) InvalidAt(start);
    pos = start + 4;
    return PairCodePoint(u, l);
  }
  pos = start + 2;
  return u;
}

bool TElXMLUnicodeCodec::EncodeCodePoint(uint32_t cp, std::string& out) const {
  if (cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) return false;
  auto put = [&](uint32_t u) {
    if (fBE) {
      out.push_back(char(u >> 8));
      out.push_back(char(u & 0xFF));
    } else {
      out.push_back(char(u & 0xFF));
      out.push_back(char(u >> 8));
    }
  };
  char16_t units[2];
  for (int i = 0, n = PutUtf16(units, cp); i < n; ++i) put(units[i]);
  return true;
}

// Neither mark contains a zero byte, so appending it as a C string copies both bytes.
void TElXMLUnicodeCodec::WriteByteOrderMark(std::string& out) const { out.append(fBE ? "\xFE\xFF" : "\xFF\xFE"); }

TElXML8BitCodec::TElXML8BitCodec(UStringView charsetName) {
  UString lower = StringToLower(charsetName);
  const auto* cs = xmlinternal::Find8BitCharset(lower);
  if (!cs)
    throw EElXMLEncodingError(SB_XML_ERROR_UNKNOWN_ENCODING, "Unknown encoding: " + ToUTF8(charsetName));
  fName = cs->name;
  std::copy(cs->table, cs->table + 256, fTable.begin());
  // The upper half of the table is inverted into (unit, byte) pairs and sorted, which lets
  // EncodeCodePoint search it by unit.
  for (size_t b = 0x80; b < 256; ++b) fReverse[b - 0x80] = {fTable[b], uint8_t(b)};
  std::sort(fReverse.begin(), fReverse.end());
}

uint32_t TElXML8BitCodec::DecodeAt(size_t& pos) const {
  char16_t u = fTable[fInput[pos]];
  // 0xFFFF in the table marks a byte the charset does not define.
  if (u == 0xFFFF) InvalidAt(pos);
  ++pos;
  return u;
}

bool TElXML8BitCodec::EncodeCodePoint(uint32_t cp, std::string& out) const {
  if (cp < 0x80 && fTable[cp] == cp) {
    out.push_back(char(cp));
    return true;
  }
  if (cp >= 0xFFFF) return false;  // also the table's mark for undefined bytes
  // Searching with byte 0 finds the first pair for the unit, so when several bytes share a
  // character the lowest one is written.
  auto it = std::lower_bound(fReverse.begin(), fReverse.end(), std::pair<char16_t, uint8_t>(char16_t(cp), 0));
  if (it == fReverse.end() || it->first != cp) return false;
  out.push_back(char(it->second));
  return true;
}

void TElXMLStringCodec::SetData(UStringView text) {
  fBuffer.assign(text);
  fCapacity = fBuffer.size();
  fSize = int32_t(text.size());
}

char16_t TElXMLStringCodec::NextChar() {
  if (fPosition >= fSize) throw EElXMLEncodingError(SB_XML_ERROR_UNEXPECTED_EOF, "TElXMLStringCodec: unexpected end of file");
  return fBuffer[size_t(fPosition++)];
}

// Writes at fPosition, over what is there, and ends the text at the last unit written: anything
// beyond it is cut off. A negative position writes nothing.
void TElXMLStringCodec::WriteChars(const char16_t* p, size_t n) {
  if (fPosition < 0 || n == 0) return;
  size_t need = size_t(fPosition) + n;
  if (need > fCapacity) {
    // Capacity doubles to keep repeated appends cheap: from empty, a need of 3000 units goes 1024,
    // 2048, 4096.
    size_t cap = fCapacity ? fCapacity * 2 : 1024;
    while (cap < need) cap *= 2;
    fCapacity = cap;
    fBuffer.resize(cap);
  }
  std::copy(p, p + n, fBuffer.begin() + fPosition);
  fPosition += int32_t(n);
  fSize = fPosition;
}

uint32_t TElXMLStringCodec::DecodeAt(size_t& pos) const {
  uint32_t u = fBuffer[pos];
  // The partner is looked for below fSize, not the buffer's size, since units past fSize are spare
  // capacity and not text.
  if (IsHighSurrogate(u) && pos + 1 < size_t(fSize) && IsLowSurrogate(fBuffer[pos + 1])) {
    uint32_t cp = PairCodePoint(u, fBuffer[pos + 1]);
    pos += 2;
    return cp;
  }
  if (IsHighSurrogate(u) || IsLowSurrogate(u)) InvalidAt(pos);
  ++pos;
  return u;
}

}  // namespace selvaro
