// Charset contract, conversion buffer and the process-wide charset registry.
//
// A charset turns bytes into Unicode code points and back. Reading goes either through an
// attached conversion buffer over a stream (ConvertToUCS) or straight from memory
// (ConvertBufferToUCS); writing always goes into the attached buffer (ConvertFromUCS), which the
// caller flushes to its stream.
//
// Decoders never raise: 0 bytes consumed with 0xFFFD means "not a whole, valid character here".
// The code 0xFFFF with bytes consumed means "nothing to deliver" (a byte-order mark at the very
// start of the input, an unpaired UTF-16 high surrogate). Encoders answer -1 for a code point
// they cannot represent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/base/SBChSConvStreams.h"
#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// "Nothing to deliver" and "no valid character" results of the decoders.
constexpr int32_t PL_NO_CHAR = 0xFFFF;
constexpr int32_t PL_INVALID_CHAR = 0xFFFD;

// Look-ahead window over a stream on input, accumulator on output.
class IPlConvBuffer {
 public:
  virtual ~IPlConvBuffer() = default;
  virtual void Clear(bool keepUnread) = 0;
  virtual void Restart() = 0;
  virtual bool CheckString(TPlStream& stream, std::string_view s, int32_t shift) = 0;
  virtual uint8_t GetByte(TPlStream& stream, bool& exists) = 0;
  virtual uint16_t GetWide(TPlStream& stream, bool& exists) = 0;
  virtual uint32_t GetLong(TPlStream& stream, bool& exists) = 0;
  virtual void ReturnByte() = 0;
  virtual void ReturnByte(uint8_t value) = 0;
  virtual void ReturnBytes(int32_t count) = 0;
  virtual void Flush(TPlStream& stream) = 0;
  virtual void Put(ByteSpan data) = 0;
  virtual void PutByte(uint8_t value) = 0;
  virtual void PutWordLE(uint16_t value) = 0;
  virtual uint8_t RevokeByte() = 0;
};

class TPlConvBuffer : public IPlConvBuffer {
 public:
  void Clear(bool keepUnread) override;
  void Restart() override { fPosition = 0; }
  bool CheckString(TPlStream& stream, std::string_view s, int32_t shift) override;
  uint8_t GetByte(TPlStream& stream, bool& exists) override;
  uint16_t GetWide(TPlStream& stream, bool& exists) override;
  uint32_t GetLong(TPlStream& stream, bool& exists) override;
  void ReturnByte() override;
  void ReturnByte(uint8_t value) override;
  void ReturnBytes(int32_t count) override;
  void Flush(TPlStream& stream) override;
  void Put(ByteSpan data) override;
  void PutByte(uint8_t value) override;
  void PutWordLE(uint16_t value) override;
  uint8_t RevokeByte() override;

  // What has been put so far (the first fPosition bytes) and the window's valid size.
  ByteSpan PutBytes() const { return ByteSpan(fData.data(), static_cast<size_t>(fPosition)); }
  int32_t Position() const { return fPosition; }
  int32_t Size() const { return fSize; }

 private:
  void Reserve(int32_t size);

  ByteArray fData;
  int32_t fPosition = 0;
  int32_t fSize = 0;
};

class IPlCharset {
 public:
  virtual ~IPlCharset() = default;
  virtual void SetBuffer(std::shared_ptr<IPlConvBuffer> buffer) = 0;
  virtual UString GetAliases() const = 0;
  virtual int32_t GetDefaultChar() const = 0;
  // Back to the initial state: buffer emptied, start of input, default byte order.
  virtual void Reset() = 0;
  virtual int32_t WriteDefaultChar() = 0;
  virtual int32_t WriteFileHeader() = 0;
  virtual int32_t WriteLineBegin() = 0;
  virtual int32_t WriteLineEnd() = 0;
  virtual int32_t WriteString(std::string_view s) = 0;
  virtual bool CanConvert(int32_t ch) = 0;
  virtual int32_t ConvertFromUCS(int64_t ch) = 0;
  virtual int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) = 0;
  virtual int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) = 0;
  // Decodes as many whole characters of src as fit into dst; dstCount receives the units
  // written, the result is the source bytes consumed.
  virtual int32_t ConvertBufferToUTF16(ByteSpan src, bool isLastChunk, std::span<char16_t> dst,
                                       int32_t& dstCount) = 0;
  virtual UString GetCategory() const = 0;
  virtual UString GetDescription() const = 0;
  virtual UString GetName() const = 0;
};

using IPlCharsetPtr = std::shared_ptr<IPlCharset>;

class TPlCharset : public IPlCharset {
 public:
  TPlCharset();
  explicit TPlCharset(int32_t shift);

  void SetBuffer(std::shared_ptr<IPlConvBuffer> buffer) override;
  UString GetAliases() const override { return UString(); }
  int32_t GetDefaultChar() const override { return 63; }
  void Reset() override;
  virtual void FinalizeCharset() {}
  int32_t WriteDefaultChar() override { return ConvertFromUCS(GetDefaultChar()); }
  int32_t WriteFileHeader() override { return 0; }
  int32_t WriteLineBegin() override { return 0; }
  int32_t WriteLineEnd() override { return 0; }
  int32_t WriteString(std::string_view s) override;
  bool CanConvert(int32_t) override { return true; }
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  int32_t ConvertBufferToUTF16(ByteSpan src, bool isLastChunk, std::span<char16_t> dst,
                               int32_t& dstCount) override;
  UString GetCategory() const override;
  UString GetDescription() const override { return UString(); }
  UString GetName() const override;

  virtual const char* ClassName() const { return "TPlCharset"; }
  const std::shared_ptr<IPlConvBuffer>& Buffer() const { return fBuffer; }

 protected:
  [[noreturn]] void AbstractError(const char* method) const;

  std::shared_ptr<IPlConvBuffer> fBuffer;
  int32_t fShift = 0;
  // True until the first bytes are consumed after creation or Reset: only there is a
  // U+FEFF/U+FFFE a byte-order mark. Kept across calls because callers decode block by block.
  bool fAtStart = true;
};

// ISO-8859-1: every byte is the code point of the same value. The registry's fall-back.
class TPlISO_8859_1 : public TPlCharset {
 public:
  using TPlCharset::TPlCharset;
  UString GetAliases() const override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetCategory() const override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlISO_8859_1"; }
};

// US-ASCII: bytes 0 to 0x7F are the code points of the same value; nothing else is ASCII.
class TPlASCII : public TPlISO_8859_1 {
 public:
  using TPlISO_8859_1::TPlISO_8859_1;
  UString GetAliases() const override;
  int32_t ConvertFromUCS(int64_t ch) override;
  int32_t ConvertToUCS(TPlStream& stream, int32_t& ch) override;
  int32_t ConvertBufferToUCS(ByteSpan buf, bool isLastChunk, int32_t& ch) override;
  UString GetDescription() const override;
  const char* ClassName() const override { return "TPlASCII"; }
};

// A charset class reference: the class's constructors as factories.
struct TPlCharsetClass {
  const char* ClassName;
  std::unique_ptr<TPlCharset> (*Create)();
  std::unique_ptr<TPlCharset> (*CreateNoInit)();
  std::unique_ptr<TPlCharset> (*CreateForFinalize)();
};
using TPlCharsetClassRef = const TPlCharsetClass*;

template <class T>
TPlCharsetClassRef CharsetClassOf() {
  static const TPlCharsetClass cls{
      T().ClassName(), [] { return std::unique_ptr<TPlCharset>(std::make_unique<T>()); },
      [] { return std::unique_ptr<TPlCharset>(std::make_unique<T>()); },
      [] { return std::unique_ptr<TPlCharset>(std::make_unique<T>()); }};
  return &cls;
}

struct TPlCharsetInfo {
  UString fName;
  UString fAliases;
  UString fCategory;
  UString fDescription;
  IPlCharsetPtr (*fCreateProc)(TPlCharsetClassRef) = nullptr;
  TPlCharsetClassRef fHandle = nullptr;
};

using TPlCharsetLibraryProc = void (*)(const UString& category, const UString& description,
                                       const UString& aliases,
                                       IPlCharsetPtr (*createProc)(TPlCharsetClassRef),
                                       TPlCharsetClassRef handle);

// Class side of the registry.
int32_t RegisterCharset(TPlCharsetClassRef cls);
void UnregisterCharset(TPlCharsetClassRef cls);
IPlCharsetPtr CreateCharset(TPlCharsetClassRef cls);
void RegisterCharsetLibrary(TPlCharsetLibraryProc proc);
void FinalizeCharsets();
std::vector<TPlCharsetClassRef> RegisteredCharsets();

// Name side of the registry. Names are compared without regard to ASCII case.
void InitializeCharsetObjects();
void InitCharsets();
void RegisterCharsetLibraryProc(const UString& category, const UString& description,
                                const UString& aliases,
                                IPlCharsetPtr (*createProc)(TPlCharsetClassRef),
                                TPlCharsetClassRef handle);
// A new charset for a name; an unknown name gives ISO-8859-1.
IPlCharsetPtr CreateCharset(UStringView name);
UString GetCharsetNameByAlias(UStringView alias);
// The charset named by the ANSI code page, which here is UTF-8 (65001).
UString GetSystemDefaultCharsetName();
void UnloadCharsetLibraries();

// "<description> ecoding error: <message>" (or "decoding") for a charset.
EPlConvError CreateConvError(bool encoding, const IPlCharset& charset, std::string_view errorMessage);

uint16_t SwapWord(uint16_t value);
uint32_t SwapLong(uint32_t value);

}  // namespace selvaro
