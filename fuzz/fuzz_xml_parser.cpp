// Parser fuzz target: anything that loads saves (or, read leniently, is refused by the writer
// with an XML error), and the saved bytes load again and save to the same bytes
// (load -> save -> load is stable).
#include <cstddef>
#include <cstdint>

#include "FuzzDriver.h"
#include "security/xml/SBXMLCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  selvaro::fuzz::Guarded([&] {
    selvaro::TElXMLDOMDocument doc;
    try {
      doc.LoadFromBuffer(selvaro::ByteSpan(data, size));
    } catch (const selvaro::ERadadeRadizavoError&) {
      return;  // refused input is a fine answer
    }
    selvaro::ByteArray first;
    try {
      doc.SaveToBuffer(first);
    } catch (const selvaro::EElXMLError&) {
      return;  // content read leniently that no document can hold ("--" in a comment...)
    }
    selvaro::TElXMLDOMDocument again;
    try {
      again.LoadFromBuffer(first);
    } catch (const selvaro::ERadadeRadizavoError&) {
      selvaro::fuzz::Fail("saved document does not load again");
    }
    selvaro::ByteArray second;
    try {
      again.SaveToBuffer(second);
    } catch (const selvaro::ERadadeRadizavoError&) {
      selvaro::fuzz::Fail("a reloaded document does not save");
    }
    if (first != second) selvaro::fuzz::Fail("save of a reloaded document differs");
  });
  return 0;
}
