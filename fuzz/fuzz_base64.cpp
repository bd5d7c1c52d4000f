// Base64: whatever strict decoding accepts re-encodes to a text of the same length once white
// space is dropped (nothing is silently skipped or added), liberal decoding agrees with strict
// decoding on it, and encoding then decoding any input gives it back.
#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "security/base/SBEncoding.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Guarded([&] {
    const ByteSpan in(data, size);
    ByteArray decoded;
    if (Base64DecodeToArray(in, decoded, false) == BASE64_DECODE_OK) {
      std::string canonical;
      for (uint8_t c : in)
        if (c != '\r' && c != '\n' && c != '\t' && c != ' ' && c != 0) canonical += static_cast<char>(c);
      if (Base64EncodeToString(decoded).size() != canonical.size()) fuzz::Fail("strict decoding skipped or invented data");
      ByteArray liberal;
      if (Base64DecodeToArray(in, liberal, true) != BASE64_DECODE_OK || liberal != decoded)
        fuzz::Fail("liberal decoding disagrees with strict decoding");
    } else if (!decoded.empty()) {
      fuzz::Fail("a failed decode left output behind");
    }
    for (bool wrap : {false, true}) {
      const std::string text = Base64EncodeToString(in, wrap);
      ByteArray back;
      if (Base64DecodeToArray(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), back, false) !=
              BASE64_DECODE_OK ||
          back != ByteArray(in.begin(), in.end()))
        fuzz::Fail("encode then decode lost data");
    }
  });
  return 0;
}
