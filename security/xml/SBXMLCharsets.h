// Byte-stream codecs: bytes of a document to UTF-16 units for the parser, and UTF-16 units from
// the writer back to bytes. A codec reads from bytes held in memory (the parser decodes them in
// one pass) and writes into a byte buffer that reaches the target stream in large blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "security/xml/SBXMLDefs.h"

namespace selvaro {

class TElXMLCodec {
 public:
  TElXMLCodec() = default;
  virtual ~TElXMLCodec();
  TElXMLCodec(const TElXMLCodec&) = delete;
  TElXMLCodec& operator=(const TElXMLCodec&) = delete;

  // The charset's name: "utf-8", "utf-16", "utf-16BE", an 8-bit charset's name, "UTF-16".
  virtual UString GetCharsetName() const = 0;

  // Reading. The codec reads the bytes it was given; positions are byte offsets.
  void SetInput(ByteArray data);
  const ByteArray& GetInput() const { return fInput; }
  // The next UTF-16 unit; a character above U+FFFF comes as two units, the first of which ends
  // one byte into the character. 725023 past the end, 725022 (with the offset) for bad bytes.
  virtual char16_t NextChar();
  virtual int64_t GetSPos() const { return fPos; }
  virtual void SetSPos(int64_t pos) { fPos = pos; }
  virtual bool GetSEOF() const { return fPos >= int64_t(fInput.size()); }
  virtual int64_t GetSSize() const { return int64_t(fInput.size()); }

  // Decodes everything from byte offset `from` to the end in one pass. Every unit is checked
  // (invalid sequences, surrogates, code points above U+10FFFF raise 725022 with the offset).
  // `marks` receives (unit index, byte offset) pairs at character boundaries, often enough
  // for UnitToByte to stay cheap.
  virtual void DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const;
  // The byte offset reached after `units` units of a DecodeAll from the same input.
  int64_t UnitToByte(const std::vector<std::pair<uint32_t, uint32_t>>& marks, size_t units) const;
  // The byte offset `units` units after byte offset pos, which starts a character, over input
  // that DecodeAll accepted; a walk over the bytes without decoding them.
  virtual size_t AdvanceUnits(size_t pos, size_t units) const;

  // Writing into a byte array or a stream; bytes are flushed in large blocks.
  void SetOutput(std::ostream* stream);
  void SetOutput(ByteArray* buffer);
  // Drops pending output and writes the byte-order mark when WriteBOM is set.
  virtual void WriteStartup();
  void WriteChar(char16_t c) { WriteChars(&c, 1); }
  // Encodes a block of units; a surrogate pair may be split across calls. A unit that cannot be
  // encoded (an unpaired surrogate, a character the charset lacks) becomes "?".
  virtual void WriteChars(const char16_t* p, size_t n);
  // Bytes already in this codec's encoding (a writer that encodes them itself); a high surrogate
  // left waiting by WriteChars becomes "?" first.
  void WriteBytes(const char* p, size_t n);
  // Room for `bytes` more bytes in the target buffer (none when writing to a stream), so that a
  // large output grows it once.
  void ReserveOutput(size_t bytes);
  bool HasOutputBuffer() const { return fOutBuffer != nullptr; }
  void Flush();
  bool GetWriteBOM() const { return FWriteBOM; }
  void SetWriteBOM(bool v) { FWriteBOM = v; }

  // A codec chosen by the first bytes: a byte-order mark (skipped: bomLength tells its size), the
  // UTF-16 form of "<?", else the default encoding ("utf-8" when empty).
  static std::unique_ptr<TElXMLCodec> Detect(ByteSpan data, UStringView defaultEncoding, size_t& bomLength);
  // A codec for an encoding name (case-insensitive). An unknown name raises 725024: guessing an
  // encoding would corrupt the text silently.
  static std::unique_ptr<TElXMLCodec> GetCodec(UStringView name);
  // False when some character has no encoding in the charset (an 8-bit one).
  virtual bool EncodesEveryCharacter() const { return true; }
  // Whether the charset holds the code point.
  bool CanEncode(uint32_t cp) const {
    std::string scratch;
    return EncodeCodePoint(cp, scratch);
  }
  // True when two codecs decode bytes the same way (the same charset and byte order).
  virtual bool SameEncoding(const TElXMLCodec& other) const { return GetCharsetName() == other.GetCharsetName(); }

 public:
  // Decodes the character at pos, advances pos; throws 725022 for invalid or truncated bytes.
  virtual uint32_t DecodeAt(size_t& pos) const = 0;
  virtual size_t InputSize() const { return fInput.size(); }

 protected:
  template <class C>
  static void DecodeLoop(const C& codec, size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks);
  // Appends the encoding of a code point; false when the charset cannot encode it.
  virtual bool EncodeCodePoint(uint32_t cp, std::string& out) const = 0;
  virtual void WriteByteOrderMark(std::string& /*out*/) const {}
  [[noreturn]] void InvalidAt(size_t pos) const;

  ByteArray fInput;
  bool fAsciiFast = false;  // ASCII bytes stand for themselves, in and out
  int64_t fPos = 0;
  int64_t fLowPendingStart = -1;
  bool FWriteBOM = true;

 private:
  void EmitCodePoint(uint32_t cp);
  void EmitReplacement();
  std::ostream* fOutStream = nullptr;
  ByteArray* fOutBuffer = nullptr;
  std::string fPending;
  char16_t fHighSurrogate = 0;
};

class TElXMLUTF8Codec final : public TElXMLCodec {
 public:
  TElXMLUTF8Codec() { fAsciiFast = true; }
  UString GetCharsetName() const override { return u"utf-8"; }
  void DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const override;
  uint32_t DecodeAt(size_t& pos) const override;
  size_t AdvanceUnits(size_t pos, size_t units) const override;

 protected:
  bool EncodeCodePoint(uint32_t cp, std::string& out) const override;
  void WriteByteOrderMark(std::string& out) const override { out.append("\xEF\xBB\xBF"); }
};

class TElXMLUnicodeCodec final : public TElXMLCodec {
 public:
  explicit TElXMLUnicodeCodec(bool bigEndian = false) : fBE(bigEndian) {}
  UString GetCharsetName() const override { return fBE ? u"utf-16BE" : u"utf-16"; }
  bool GetBigEndian() const { return fBE; }
  void SetBigEndian(bool v) { fBE = v; }
  void DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const override;
  uint32_t DecodeAt(size_t& pos) const override;
  size_t AdvanceUnits(size_t pos, size_t units) const override {
    return std::min(pos + 2 * units, fInput.size());
  }

 protected:
  bool EncodeCodePoint(uint32_t cp, std::string& out) const override;
  void WriteByteOrderMark(std::string& out) const override;

 private:
  bool fBE;
};

// An 8-bit charset: one byte per character through a 256-entry table.
class TElXML8BitCodec final : public TElXMLCodec {
 public:
  // Raises 725024 for a charset it does not know.
  explicit TElXML8BitCodec(UStringView charsetName);
  UString GetCharsetName() const override { return fName; }
  void DecodeAll(size_t from, UString& out, std::vector<std::pair<uint32_t, uint32_t>>& marks) const override;
  uint32_t DecodeAt(size_t& pos) const override;
  size_t AdvanceUnits(size_t pos, size_t units) const override { return std::min(pos + units, fInput.size()); }
  // The unit of each byte (0xFFFF: not defined in the charset).
  const char16_t* Table() const { return fTable.data(); }
  bool EncodesEveryCharacter() const override { return false; }

 protected:
  bool EncodeCodePoint(uint32_t cp, std::string& out) const override;

 private:
  UString fName;
  std::array<char16_t, 256> fTable{};  // 0xFFFF: byte not defined in the charset
  // The upper half reversed: (character, byte) pairs in order, for a binary search per character.
  std::array<std::pair<char16_t, uint8_t>, 128> fReverse{};
};

// Reads from and writes to a UTF-16 string; positions are unit indexes.
class TElXMLStringCodec : public TElXMLCodec {
 public:
  UString GetCharsetName() const override { return u"UTF-16"; }
  void SetData(UStringView text);
  UString GetData() const { return fBuffer.substr(0, fSize); }
  const UString& Buffer() const { return fBuffer; }
  char16_t NextChar() override;
  int64_t GetSPos() const override { return fPosition; }
  void SetSPos(int64_t pos) override { fPosition = int32_t(pos); }
  bool GetSEOF() const override { return fPosition >= fSize; }
  int64_t GetSSize() const override { return fSize; }
  void WriteStartup() override {}
  void WriteChars(const char16_t* p, size_t n) override;
  size_t Capacity() const { return fCapacity; }
  uint32_t DecodeAt(size_t& pos) const override;
  size_t InputSize() const override { return size_t(fSize); }

 protected:
  bool EncodeCodePoint(uint32_t, std::string&) const override { return false; }

 private:
  UString fBuffer;
  size_t fCapacity = 0;
  int32_t fSize = 0;
  int32_t fPosition = 0;
};

}  // namespace selvaro
