// xml roundtrip IN OUT: loads a document and saves it again (UTF-8 with a byte-order mark).
#include "Probe.h"

#include "security/xml/SBXMLCore.h"

namespace {

int Roundtrip(const selvaro::probe::Args& args) {
  if (args.size() != 2) throw selvaro::probe::UsageError("usage: xml roundtrip IN OUT");
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(args[0]);
  doc.SaveToFile(args[1]);
  return 0;
}

int Xml(const selvaro::probe::Args& args) {
  if (args.empty()) throw selvaro::probe::UsageError("usage: xml roundtrip IN OUT");
  if (args[0] == "roundtrip") return Roundtrip(selvaro::probe::Args(args.begin() + 1, args.end()));
  throw selvaro::probe::UsageError("usage: xml roundtrip IN OUT");
}

selvaro::probe::Registrar r("xml", "xml roundtrip IN OUT", Xml);

}  // namespace
