// The Unicode charsets: UTF-32 and UTF-16 (little- and big-endian), UTF-8, UTF-7 and the UTF-7
// of IMAP mailbox names.
//
// A U+FEFF or U+FFFE is a byte-order mark only as the first character since creation or Reset;
// anywhere later it is ordinary text and never changes the byte order. UTF-8 decoding accepts
// only the shortest form of each value and proper continuation bytes.
#pragma once

#include <cstdint>

#include "security/base/SBChSConv.h"

namespace selvaro {

class TPlCustomUTF : public TPlCharset {
 public:
  using TPlCharset::TPlCharset;
  void Reset() override;
  UString GetCategory() const override;
  bool ByteOrderBE() const { return fByteOrderBE; }

 protected:
  bool fByteOrderBE = false;
};

class TPlUTF16 : public TPlCustomUTF {
 public:
  using TPlCustomUTF::TPlCustomUTF;
  UString GetAliases() const override;
  int32_t WriteFileHeader() override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF16"; }

 protected:
  virtual void WriteChar(uint16_t value);
};

class TPlUTF16BE : public TPlUTF16 {
 public:
  TPlUTF16BE();
  explicit TPlUTF16BE(int32_t shift);
  UString GetAliases() const override;
  void Reset() override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF16BE"; }

 protected:
  void WriteChar(uint16_t value) override;
};

class TPlUTF8 : public TPlCharset {
 public:
  using TPlCharset::TPlCharset;
  UString GetAliases() const override;
  int32_t WriteFileHeader() override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetCategory() const override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF8"; }
};

// UTF-32: four bytes a code point, little-endian unless a byte-order mark says otherwise.
// Surrogates and values above U+10FFFF are no characters.
class TPlUTF32 : public TPlCustomUTF {
 public:
  using TPlCustomUTF::TPlCustomUTF;
  UString GetAliases() const override;
  int32_t WriteFileHeader() override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF32"; }

 private:
  int32_t Decode(uint32_t raw, int32_t& ch);
};

class TPlUTF32BE : public TPlUTF32 {
 public:
  TPlUTF32BE();
  explicit TPlUTF32BE(int32_t shift);
  UString GetAliases() const override;
  void Reset() override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF32BE"; }
};

// UTF-7 (RFC 2152): printable ASCII stands for itself, other characters go as UTF-16 in Base64
// between '+' and '-'. Each call decodes one byte, so a byte that only feeds the Base64 bits
// delivers nothing (0xFFFF); the state lives until Reset. Consecutive encoded characters share
// one Base64 run while the run's end is still in the buffer.
class TPlUTF7 : public TPlCharset {
 public:
  using TPlCharset::TPlCharset;
  void Reset() override;
  int32_t WriteString(std::string_view s) override;
  UString GetAliases() const override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetCategory() const override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF7"; }

 protected:
  // The IMAP form differs in the shift character, one Base64 digit and what it writes directly.
  virtual char ShiftChar() const { return '+'; }
  virtual char Base64Char62() const { return '+'; }
  virtual char Base64Char63() const { return '/'; }
  virtual bool IsDirect(int64_t ch) const;
  // A Base64 run must end with '-' (no implicit return to ASCII).
  virtual bool StrictShift() const { return false; }

 private:
  struct DecodeState {
    bool shifted = false;
    bool shiftSeen = false;  // the shift character came, no Base64 digit yet
    uint32_t bits = 0;
    int32_t bitCount = 0;
    uint16_t high = 0;       // a high surrogate waiting for its low half
  };
  int32_t DecodeByte(uint8_t b, int32_t& ch);
  int32_t Base64Value(uint8_t b) const;
  char Base64Digit(uint32_t v) const;
  bool ReopenRun();

  DecodeState fIn;
  // The encoder's last output was a Base64 run that ended with '-' and, when fCarryCount > 0, a
  // digit padded with zero bits (fPadded) that carries fCarryCount real bits (fCarryBits).
  bool fRunOpen = false;
  uint32_t fCarryBits = 0;
  int32_t fCarryCount = 0;
  char fPadded = 0;
};

// Modified UTF-7 of IMAP mailbox names (RFC 3501): '&' shifts, ',' replaces '/', printable ASCII
// but '&' stands for itself, and every Base64 run ends with '-'.
class TPlUTF7IMAP : public TPlUTF7 {
 public:
  using TPlUTF7::TPlUTF7;
  UString GetAliases() const override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlUTF7IMAP"; }

 protected:
  char ShiftChar() const override { return '&'; }
  char Base64Char63() const override { return ','; }
  bool IsDirect(int64_t ch) const override { return ch >= 0x20 && ch <= 0x7E && ch != '&'; }
  bool StrictShift() const override { return true; }
};

}  // namespace selvaro
