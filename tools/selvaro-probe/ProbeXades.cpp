// xades form FILE: the XAdES form of each signature's qualifying properties, one line each
// ("FORM<TAB>TARGET"). xades resave IN OUT: every QualifyingProperties loaded into the model and
// written back in its place; the document saved as OUT.
#include <iostream>

#include "Probe.h"

#include "security/base/SBStrUtils.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLCore.h"

namespace {

using namespace selvaro;

const char* kUsage = "xades form FILE | xades resave IN OUT";

const char* FormName(TSBXAdESForm form) {
  static const char* const names[] = {"XAdES",     "XAdES-BES",   "XAdES-EPES",     "XAdES-T",
                                      "XAdES-C",   "XAdES-X",     "XAdES-X-L",      "XAdES-A",
                                      "XAdES-E-BES", "XAdES-E-EPES", "XAdES-E-T",    "XAdES-E-C",
                                      "XAdES-E-X", "XAdES-E-X-Long", "XAdES-E-X-L", "XAdES-E-A"};
  return form <= XAdES_E_A ? names[form] : "?";
}

bool IsXAdESNamespace(const UString& ns) {
  for (auto v : {XAdES_v1_1_1, XAdES_v1_2_2, XAdES_v1_3_2, XAdES_v1_4_1})
    if (ns == GetXAdESNamespaceURI(v, true)) return true;
  return false;
}

// Every QualifyingProperties element of the document, in document order.
std::vector<TElXMLDOMElement*> FindQualifyingProperties(TElXMLDOMDocument& doc) {
  std::vector<TElXMLDOMElement*> found;
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(n);
    if (e->LocalNameRef() == u"QualifyingProperties" && IsXAdESNamespace(e->NamespaceURIRef())) found.push_back(e);
  }
  return found;
}

std::unique_ptr<TElXMLQualifyingProperties> LoadProperties(TElXMLDOMElement* e) {
  auto qp = std::make_unique<TElXMLQualifyingProperties>(GetXAdESVersion(e->NamespaceURIRef()));
  qp->LoadFromXML(e);
  return qp;
}

int Form(const probe::Args& args) {
  if (args.size() != 1) throw probe::UsageError(std::string("usage: ") + kUsage);
  TElXMLDOMDocument doc;
  doc.SetRefuseDocType(true);
  doc.LoadFromFile(args[0]);
  auto all = FindQualifyingProperties(doc);
  if (all.empty()) {
    std::cerr << "no qualifying properties\n";
    return 1;
  }
  for (TElXMLDOMElement* e : all) {
    auto qp = LoadProperties(e);
    TSBXAdESForm form = qp->GetVersion() == XAdES_v1_1_1 ? XAdES : XAdES_EPES;
    if (qp->HasUnsignedProperties() && qp->GetUnsignedProperties()->HasUnsignedSignatureProperties())
      form = qp->GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetXAdESForm();
    probe::WriteStdout(std::string(FormName(form)) + "\t" + ToUTF8(qp->GetTarget()) + "\n");
  }
  return 0;
}

int Resave(const probe::Args& args) {
  if (args.size() != 2) throw probe::UsageError(std::string("usage: ") + kUsage);
  TElXMLDOMDocument doc;
  doc.SetRefuseDocType(true);
  doc.LoadFromFile(args[0]);
  // Last first: replacing an element destroys the properties nested in it (those of its
  // counter-signatures), and these come after it in document order, so they are done by then and
  // their new form is what the enclosing properties load.
  const std::vector<TElXMLDOMElement*> all = FindQualifyingProperties(doc);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    TElXMLDOMElement* e = *it;
    auto qp = LoadProperties(e);
    // The prefix the original used, so that the copy reads like it.
    if (!e->PrefixRef().empty()) qp->SetXAdESPrefix(e->PrefixRef());
    TElXMLDOMElement* saved = qp->SaveToXML(&doc);
    qp.reset();
    e->GetParentNode()->ReplaceChild(saved, e);
  }
  doc.SetWriteBOM(false);
  doc.SaveToFile(args[1]);
  return 0;
}

int Xades(const probe::Args& args) {
  if (args.empty()) throw probe::UsageError(std::string("usage: ") + kUsage);
  probe::Args rest(args.begin() + 1, args.end());
  if (args[0] == "form") return Form(rest);
  if (args[0] == "resave") return Resave(rest);
  throw probe::UsageError(std::string("usage: ") + kUsage);
}

probe::Registrar r("xades", kUsage, Xades);

}  // namespace
