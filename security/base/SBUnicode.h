// Unicode steps of the string preparation used to compare distinguished-name values:
// compatibility normalization (NFKC, Unicode 8.0 data), removal of prohibited code points and
// bidirectional controls, and a simple lower-casing of UTF-16 units (Unicode 3.2 mappings).
// All functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// Decomposition types: -1 none, 0 canonical, 1..16 the compatibility tags in this order.
enum : int16_t {
  dtNone = -1, dtCanonical = 0, dtFont, dtNoBreak, dtInitial, dtMedial, dtFinal, dtIsolated,
  dtCircle, dtSuper, dtSub, dtVertical, dtWide, dtNarrow, dtSmall, dtSquare, dtFraction, dtCompat
};

struct TDecompositionProperty {
  uint16_t combining_class = 0;
  int16_t decomp_type = dtNone;
  UString decomp_value;  // one level of the mapping, not yet recursive
  uint16_t is_comp = 0;  // first element of some composition pair (excluded pairs included)
};

// NFKC: CompositionString(DecompositionString(s, true)). A broken surrogate raises
// ERadadeRadizavoError "Invalid code sequence".
UString Normalize_NFKC(UStringView s);
// Full decomposition (canonical only unless compat) followed by canonical ordering.
UString DecompositionString(UStringView s, bool compat);
UString CompositionString(UStringView s);
UString DecompositionChar(int32_t c, bool compat);
TDecompositionProperty GetProperty(int32_t ch);
// The composite of a two-code-point string; empty when absent or excluded from composition.
UString GetComposition(UStringView pair);

// The code point at the start of s; -1 for empty text or a broken surrogate.
int32_t GetCharCode(UStringView s);
UString GetCharValue(int32_t ch);

// s without the code points prohibited by string preparation (deleted, not reported).
UString CheckProhibit(UStringView s);
// s without the twelve bidirectional control units.
UString CheckBidi(UStringView s);

void WideLowerCase(char16_t& c);
UString WideLowerCase(UStringView s);

// Table text: "0041 0300" -> the UTF-16 text; empty for an empty list, u"-1" for a bad digit.
UString UnicodeValue(UStringView s);
// Appends the code point written in hex as one unit or a surrogate pair.
void HexToInt(UStringView hex, UString& buffer);
// The value of one hex digit; EElCharsetError 145409 for anything else.
int32_t ConvertChar(char16_t c);

}  // namespace selvaro
