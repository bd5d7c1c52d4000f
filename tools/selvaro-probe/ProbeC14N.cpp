// c14n [--exclusive] [--v11] [--comments] [--prefixes "a b"] [--id ID] FILE: the canonical form of
// the element with that Id, or of the whole document, as UTF-8 on stdout.
#include "Probe.h"

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xml/SBXMLCharsets.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLDTD.h"

namespace {

const char* kUsage = "c14n [--exclusive] [--v11] [--comments] [--prefixes \"a b\"] [--id ID] FILE";

// The element whose Id attribute ("Id", "ID", "id" or one declared of type ID) has the value.
selvaro::TElXMLDOMElement* FindById(selvaro::TElXMLDOMDocument& doc, const selvaro::UString& id) {
  selvaro::TElXMLDOMDocumentType* dt = doc.GetDocumentType();
  selvaro::TElXMLDOMElement* found = nullptr;
  selvaro::TElXMLDOMElement* root = doc.GetDocumentElement();
  for (selvaro::TElXMLDOMNode* n = root; n; n = selvaro::XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() == selvaro::ELEMENT_NODE) {
      auto* e = static_cast<selvaro::TElXMLDOMElement*>(n);
      for (size_t i = 0; i < e->Attributes().GetLength(); ++i) {
        auto* a = static_cast<selvaro::TElXMLDOMAttr*>(e->Attributes().GetItem(i));
        selvaro::UString name = a->GetNodeName();
        bool idName = name == u"Id" || name == u"ID" || name == u"id" || name == u"xml:id" ||
                      selvaro::XMLDeclaredAttributeType(dt, e->GetNodeName(), name) == u"ID";
        if (!idName) continue;
        selvaro::UString v = a->GetNodeValue();
        if (selvaro::XMLDeclaredAttributeType(dt, e->GetNodeName(), name) != u"CDATA")
          v = selvaro::XMLNormalizeTokenizedValue(v);
        if (v != id) continue;
        if (found && found != e) throw std::runtime_error("more than one element has this Id");
        found = e;
      }
    }
  }
  return found;
}

// The canonical method whose row has exactly these properties: the flags are read from the table
// of canonicalization methods, so a method added there is found here without a switch.
selvaro::TElXMLCanonicalizationMethod MethodOfFlags(bool exclusive, bool v11, bool comments) {
  for (const selvaro::TElXMLCanonMethodInfo& row : selvaro::XMLCanonMethods())
    if (row.Canonical && row.Exclusive == exclusive && row.V1_1 == v11 && row.Comments == comments)
      return row.Method;
  throw selvaro::probe::UsageError(std::string("usage: ") + kUsage);
}

int C14N(const selvaro::probe::Args& args) {
  bool exclusive = false, v11 = false, comments = false;
  std::string prefixes, id, file;
  bool haveId = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--exclusive") exclusive = true;
    else if (a == "--v11") v11 = true;
    else if (a == "--comments") comments = true;
    else if (a == "--prefixes" && i + 1 < args.size()) prefixes = args[++i];
    else if (a == "--id" && i + 1 < args.size()) {
      id = args[++i];
      haveId = true;
    } else if (file.empty() && !a.empty() && a[0] != '-') file = a;
    else throw selvaro::probe::UsageError(std::string("usage: ") + kUsage);
  }
  if (file.empty()) throw selvaro::probe::UsageError(std::string("usage: ") + kUsage);
  // No row is both exclusive and 1.1: that pair is refused as a usage error there.
  selvaro::TElXMLCanonicalizationMethod method = MethodOfFlags(exclusive, v11, comments);
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(file);
  selvaro::UString list = selvaro::FromUTF8(prefixes);
  // Encoded with the XML subsystem's UTF-8 codec and written a piece at a time: the form of a
  // whole document is never held at once.
  selvaro::ByteArray bytes;
  selvaro::TElXMLUTF8Codec utf8;
  utf8.SetWriteBOM(false);
  utf8.SetOutput(&bytes);
  utf8.WriteStartup();
  auto put = [&](selvaro::UStringView piece) {
    utf8.WriteChars(piece.data(), piece.size());
    utf8.Flush();
    selvaro::probe::WriteStdout(bytes.data(), bytes.size());
    bytes.clear();
  };
  if (haveId) {
    selvaro::TElXMLDOMElement* e = FindById(doc, selvaro::FromUTF8(id));
    if (!e) throw std::runtime_error("no element has the Id " + id);
    put(selvaro::XMLCanonicalize(*e, method, list, selvaro::xccSubtree));
  } else {
    selvaro::XMLCanonicalizeDocument(doc, method, put, list);
  }
  return 0;
}

selvaro::probe::Registrar r("c14n", kUsage, C14N);

}  // namespace
