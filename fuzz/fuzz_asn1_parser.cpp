// The streaming decoder on arbitrary bytes: it either ends cleanly or raises one of its own
// errors, and every element it reports occupies exactly the octets it consumed.
#include <cstring>

#include "FuzzDriver.h"
#include "security/asn1/SBASN1.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool async : {false, true}) {
    size_t pos = 0;
    TElASN1PooledParser parser;
    parser->OnRead = [&](uint8_t* buffer, int32_t& count) {
      size_t n = std::min(static_cast<size_t>(count), size - pos);
      if (n) std::memcpy(buffer, data + pos, n);
      pos += n;
      count = static_cast<int32_t>(n);
    };
    parser->OnSkip = [&](int64_t& count) {
      int64_t n = std::min<int64_t>(count, static_cast<int64_t>(size - pos));
      pos += static_cast<size_t>(n);
      count = n;
    };
    parser->OnTag = [&](asn1TagType, bool constrained, uint32_t, int64_t len, const uint8_t*, int32_t, bool& valid) {
      if (len < 0) fuzz::Fail("negative size reported");
      // Walk half of the constructed elements and skip the others.
      if (constrained && (len & 1)) valid = false;
    };
    parser->OnDataAvailable = [](uint8_t, int64_t, bool& returnData, void*&) { returnData = true; };
    parser->RaiseOnEOC = true;
    parser->AsyncDataMode = async;
    parser->DataBlockSize = 7;
    parser->MaxSimpleTagLength = async ? 0 : 16;
    parser->MaxDataLength = static_cast<int64_t>(size);
    fuzz::Guarded([&] {
      while (true) {
        size_t before = pos;
        int64_t n = parser->DecodeField(true);
        if (n < 0) {
          if (pos != size) fuzz::Fail("input left unread at the end");
          break;
        }
        if (static_cast<size_t>(n) != pos - before) fuzz::Fail("reported size differs from the octets consumed");
      }
    });
  }
  return 0;
}
