// The Unicode charsets: UTF-16 (little- and big-endian) and UTF-8.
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

}  // namespace selvaro
