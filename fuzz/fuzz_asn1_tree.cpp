// The tag tree on arbitrary bytes: a load fails cleanly or gives a tree whose saved form loads
// again to the same bytes; copy and read-only loads agree; the dump never fails.
#include "FuzzDriver.h"
#include "security/asn1/SBASN1Tree.h"

using namespace selvaro;

namespace {

ByteArray Save(TElASN1ConstrainedTag& tree) {
  tree.SetWriteHeader(false);
  return ASN1SaveToByteArray(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  fuzz::Guarded([&] {
    TElASN1ConstrainedTag copy;
    TElASN1ConstrainedTag readOnly;
    bool okCopy = copy.LoadFromBuffer(input, false);
    bool okReadOnly = readOnly.LoadFromBuffer(input, true);
    if (okCopy != okReadOnly) fuzz::Fail("copy and read-only loads disagree");
    if (!okCopy) return;
    ByteArray first = Save(copy);
    if (Save(readOnly) != first) fuzz::Fail("copy and read-only trees save differently");
    (void)copy.SaveToString();
    TElASN1ConstrainedTag again;
    if (!again.LoadFromBuffer(first)) fuzz::Fail("saved tree does not load");
    if (Save(again) != first) fuzz::Fail("saved tree does not save to the same bytes");

    TElASN1ConstrainedTag single;
    int64_t consumed = single.LoadFromBufferSingle(input);
    if (consumed > static_cast<int64_t>(size)) fuzz::Fail("single load consumed more than the input");
  });
  return 0;
}
