// The 8-bit charsets the codecs know by themselves.
#pragma once

#include <string_view>

namespace selvaro::xmlinternal {

struct Charset8Bit {
  const char16_t* name;
  const char16_t* table;  // 256 units
};

// The charset for a lower-cased name or alias, none when unknown.
const Charset8Bit* Find8BitCharset(std::u16string_view lowerName);

}  // namespace selvaro::xmlinternal
