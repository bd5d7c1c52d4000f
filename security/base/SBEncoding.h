// Base64 (RFC 4648 alphabet): a streaming encoder and decoder on a caller-held context and the
// one-shot functions built on them; hex text to bytes.
#pragma once

#include <cstdint>
#include <string>

#include "security/base/SBTypes.h"

namespace selvaro {

// Line-break kinds.
enum TSBEOLMarker : int32_t { emCRLF = 0, emCR = 1, emLF = 2, emNone = 3 };

struct TSBBase64Context {
  uint8_t Tail[4] = {};
  int32_t TailBytes = 0;
  int32_t LineWritten = 0;
  int32_t LineSize = 0;  // characters per line; 0 = no line breaks
  bool TrailingEol = false;
  bool PutFirstEol = false;
  bool LiberalMode = false;
  uint8_t fEOL[5] = {};
  int32_t EOLSize = 0;
  uint8_t OutBuf[4] = {};
  int32_t EQUCount = 0;
  bool UseUrlAlphabet = false;
};

// Streaming encoder. A line size below 4 (0, negative, 1 to 3) means no line breaks and gives
// false; the context then encodes on one line.
bool B64InitializeEncoding(TSBBase64Context& ctx, int32_t lineSize, TSBEOLMarker eol, bool trailingEol);
int32_t B64EstimateEncodedSize(const TSBBase64Context& ctx, int32_t inSize);
// outSize in and out: too small gives the size needed and false, nothing written.
bool B64Encode(TSBBase64Context& ctx, const uint8_t* buffer, int32_t size, uint8_t* outBuffer, int32_t& outSize);
bool B64FinalizeEncoding(TSBBase64Context& ctx, uint8_t* outBuffer, int32_t& outSize);

// Streaming decoder. Bad input gives false with outSize 0 (the context is then spent); a short
// output buffer gives false with the size needed. An alphabet character after "=" padding is
// bad input.
bool B64InitializeDecoding(TSBBase64Context& ctx, bool liberalMode = false);
bool B64Decode(TSBBase64Context& ctx, const uint8_t* buffer, int32_t size, uint8_t* outBuffer, int32_t& outSize);
bool B64FinalizeDecoding(TSBBase64Context& ctx, uint8_t* outBuffer, int32_t& outSize);

// One-shot results.
enum : int32_t {
  BASE64_DECODE_OK = 0,
  BASE64_DECODE_INVALID_CHARACTER = 1,  // invalid data or padding
  BASE64_DECODE_WRONG_DATA_SIZE = 2,
  BASE64_DECODE_NOT_ENOUGH_SPACE = 3,
};

// With wrapLines: 64-character lines separated by CR LF, none after the last.
bool Base64Encode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize, bool wrapLines);
// Strict: only CR, LF and NUL may stand outside 4-character groups; TAB and space are skipped by
// the decoder but count toward the group size. Liberal: foreign bytes are skipped.
int32_t Base64Decode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize, bool liberalMode = false);
// UTF-16 text (inSize in bytes), strict.
int32_t Base64UnicodeDecode(const void* inBuffer, int32_t inSize, void* outBuffer, int32_t& outSize);

// The two-call helpers in one: whole input to whole output.
std::string Base64EncodeToString(ByteSpan data, bool wrapLines = false);
// The one-shot result code; out holds the bytes on BASE64_DECODE_OK and is empty otherwise.
int32_t Base64DecodeToArray(ByteSpan text, ByteArray& out, bool liberalMode = false);

// Hex text to bytes: pairs of digits, an odd last character ignored, a non-hex digit read as 0.
ByteArray Base16DecodeString(UStringView s);
// 0..15 for a hex digit, 0 for anything else.
uint8_t GetHexNum(char16_t c);

}  // namespace selvaro
