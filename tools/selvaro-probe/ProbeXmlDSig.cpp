// xmldsig refs FILE: each ds:Reference of each ds:Signature with its digest recomputed through
// its transforms, one "URI<TAB>Base64" line each, in document order.
#include <map>

#include "Probe.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"

namespace {

using namespace selvaro;

const char* kUsage = "xmldsig refs FILE";

std::string ToUtf8(const UString& s) {
  ByteArray b = StrToUTF8(s);
  return std::string(b.begin(), b.end());
}

// What a same-document URI points at: "" the document, "#id" the element with that Id.
TElXMLDOMNode* Dereference(TElXMLDOMDocument& doc, const UString& uri) {
  if (uri.empty()) return &doc;
  UString id;
  if (!ExtractIdFromLocalURI(uri, id) || id.empty()) throw std::runtime_error("unsupported reference URI " + ToUtf8(uri));
  TElXMLDOMElement* e = FindElementById(doc.GetDocumentElement(), id);
  if (!e) throw std::runtime_error("no element has the Id " + ToUtf8(id));
  return e;
}

int Refs(const probe::Args& args) {
  if (args.size() != 1) throw probe::UsageError(std::string("usage: ") + kUsage);
  TElXMLDOMDocument doc;
  doc.LoadFromFile(args[0]);
  TElXMLDOMElement* root = doc.GetDocumentElement();
  std::string out;
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* sig = static_cast<TElXMLDOMElement*>(n);
    if (sig->LocalNameRef() != u"Signature" || sig->NamespaceURIRef() != kXMLDSigNamespace) continue;
    TElXMLDOMElement* signedInfo = FindChildElementSig(sig, u"SignedInfo");
    if (!signedInfo) throw std::runtime_error("a signature without SignedInfo");
    for (TElXMLDOMNode* c = signedInfo->GetFirstChild(); c; c = c->GetNextSibling()) {
      if (c->GetNodeType() != ELEMENT_NODE) continue;
      auto* refElement = static_cast<TElXMLDOMElement*>(c);
      if (refElement->LocalNameRef() != u"Reference" || !IsXMLDSigElement(refElement)) continue;
      TElXMLReference ref;
      ref.LoadFromXML(refElement);
      ref.SetURINode(Dereference(doc, ref.GetURI()));
      ref.UpdateDigestValue();
      out += ToUtf8(ref.GetURI()) + "\t" + ToUtf8(ConvertToBase64String(ref.GetDigestValue())) + "\n";
    }
  }
  probe::WriteStdout(out);
  return 0;
}

int XmlDSig(const probe::Args& args) {
  static const std::map<std::string, probe::Command> subcommands = {{"refs", Refs}};
  if (args.empty()) throw probe::UsageError(std::string("usage: ") + kUsage);
  auto it = subcommands.find(args[0]);
  if (it == subcommands.end()) throw probe::UsageError(std::string("usage: ") + kUsage);
  return it->second(probe::Args(args.begin() + 1, args.end()));
}

probe::Registrar r("xmldsig", kUsage, XmlDSig);

}  // namespace
