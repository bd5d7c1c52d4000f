// Delayed-load fuzz target: a load that leaves some kinds of character data on the input must
// accept exactly what a full load accepts, save the same bytes (reading the left-out text again
// for the moment), give every node's raw bytes from within the input, and after unloading and
// reloading hold the same values as the full load. The kinds left out come from the last byte.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "security/xml/SBXMLCore.h"

namespace {

using selvaro::TElXMLDOMNode;

std::vector<TElXMLDOMNode*> Nodes(TElXMLDOMNode* root) {
  std::vector<TElXMLDOMNode*> out;
  for (TElXMLDOMNode* n = root->GetFirstChild(); n; n = selvaro::XMLNextInSubtree(n, root)) {
    out.push_back(n);
  }
  return out;
}

bool Succeeds(const std::function<void()>& load) {
  try {
    load();
    return true;
  } catch (const selvaro::ERadadeRadizavoError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  selvaro::fuzz::Guarded([&] {
    const selvaro::TElXMLDelayLoadMode mode = data[size - 1] & selvaro::dlmAll;
    selvaro::TElXMLDOMDocument full;
    bool fullOk = Succeeds([&] { full.LoadFromBuffer(selvaro::ByteSpan(data, size)); });
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    selvaro::TElXMLDOMDocument delayed;
    bool delayedOk = Succeeds([&] { delayed.LoadFromStream(in, mode); });
    if (fullOk != delayedOk) selvaro::fuzz::Fail("delayed and full loads disagree on the input");
    if (!fullOk) return;

    selvaro::ByteArray expected, saved;
    // Content the writer refuses is refused by both alike.
    const bool writable = Succeeds([&] { full.SaveToBuffer(expected); });
    if (Succeeds([&] { delayed.SaveToBuffer(saved); }) != writable)
      selvaro::fuzz::Fail("a delayed load and a full load disagree on saving");
    if (writable && saved != expected) selvaro::fuzz::Fail("a delayed load saves other bytes");

    auto fullNodes = Nodes(&full);
    auto nodes = Nodes(&delayed);
    if (nodes.size() != fullNodes.size()) selvaro::fuzz::Fail("a delayed load builds another tree");
    for (auto* n : nodes) {
      selvaro::ByteArray raw = n->GetRawData();
      if (n->GetPosInStream() < 0 || size_t(n->GetPosInStream()) + raw.size() > size ||
          !std::equal(raw.begin(), raw.end(), data + n->GetPosInStream()))
        selvaro::fuzz::Fail("raw data is not a slice of the input");
    }

    delayed.UnloadData(selvaro::dlmAll);
    if (Succeeds([&] { delayed.SaveToBuffer(saved); }) != writable)
      selvaro::fuzz::Fail("an unloaded document and a full load disagree on saving");
    if (writable && saved != expected) selvaro::fuzz::Fail("an unloaded document saves other bytes");
    if (!delayed.ReloadAll()) selvaro::fuzz::Fail("text of the input does not read back");
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!nodes[i]->GetLoaded() || nodes[i]->GetNodeValue() != fullNodes[i]->GetNodeValue())
        selvaro::fuzz::Fail("reloaded text differs from a full load");
  });
  return 0;
}
