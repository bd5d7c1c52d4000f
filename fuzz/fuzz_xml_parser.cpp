// Parser fuzz target: anything that loads saves (or is refused by the writer with an XML error),
// and the saved bytes load again and save to the same bytes
// (load -> save -> load is stable). The general reader, which delayed loads use, reads what the
// direct one read and saves it the same.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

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
      return;  // content loaded that the writer cannot put into a document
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
    // The general reader (a delayed load keeping all text) reads the same document alike.
    selvaro::TElXMLDOMDocument general;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
      general.LoadFromStream(in, selvaro::dlmAll);
    } catch (const selvaro::ERadadeRadizavoError&) {
      selvaro::fuzz::Fail("the general reader refuses a document the direct one read");
    }
    selvaro::ByteArray third;
    general.SaveToBuffer(third);
    if (third != first) selvaro::fuzz::Fail("the general reader's document saves differently");
  });
  return 0;
}
