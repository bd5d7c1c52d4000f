// xmldsig refs FILE: each ds:Reference of each ds:Signature with its digest recomputed through
// its transforms, one "URI<TAB>Base64" line each, in document order.
// xmldsig sign --key KEY.pem --cert CERT.pem IN OUT: an enveloped RSA-SHA256 signature over the
// whole document (SignedInfo canonicalized with comments), appended to the document element.
#include <map>

#include "Probe.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBRSAKeyFormats.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace {

using namespace selvaro;

const char* kUsage = "xmldsig refs FILE | xmldsig sign --key KEY.pem --cert CERT.pem IN OUT";

// What a same-document URI points at: "" the document, "#id" the element with that Id.
TElXMLDOMNode* Dereference(TElXMLDOMDocument& doc, const UString& uri) {
  if (uri.empty()) return &doc;
  UString id;
  if (!ExtractIdFromLocalURI(uri, id) || id.empty()) throw std::runtime_error("unsupported reference URI " + ToUTF8(uri));
  TElXMLDOMElement* e = FindElementById(doc.GetDocumentElement(), id);
  if (!e) throw std::runtime_error("no element has the Id " + ToUTF8(id));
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
      out += ToUTF8(ref.GetURI()) + "\t" + ToUTF8(ConvertToBase64String(ref.GetDigestValue())) + "\n";
    }
  }
  probe::WriteStdout(out);
  return 0;
}

int Sign(const probe::Args& args) {
  std::string keyFile, certFile, in, out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) keyFile = args[++i];
    else if (args[i] == "--cert" && i + 1 < args.size()) certFile = args[++i];
    else if (in.empty()) in = args[i];
    else if (out.empty()) out = args[i];
    else throw probe::UsageError(std::string("usage: ") + kUsage);
  }
  if (keyFile.empty() || certFile.empty() || in.empty() || out.empty())
    throw probe::UsageError(std::string("usage: ") + kUsage);

  std::string pem = probe::ReadFile(certFile);
  std::string label;
  ByteArray der;
  if (PEMDecode(ByteSpan(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()), label, der) != PEM_DECODE_RESULT_OK)
    der.assign(pem.begin(), pem.end());
  TElX509Certificate cert;
  cert.LoadFromBuffer(ByteSpan(der.data(), der.size()));
  std::string key = probe::ReadFile(keyFile);
  cert.LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));

  TElXMLDOMDocument doc;
  doc.LoadFromFile(in);
  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(&cert);
  keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));

  TElXMLSigner signer;
  signer.SetSignatureType(xstEnveloped);
  signer.SetCanonicalizationMethod(xcmCanonComment);
  signer.SetSignatureMethodType(xmtSig);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  signer.SetKeyData(&keyData);
  TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
  ref->SetURI(u"");
  ref->SetURINode(&doc);
  ref->SetDigestMethod(xdmSHA256);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();
  signer.UpdateReferencesDigest();
  signer.Sign();
  TElXMLDOMNode* node = doc.GetDocumentElement();
  signer.Save(node);
  doc.SetWriteBOM(false);
  doc.SaveToFile(out);
  return 0;
}

int XmlDSig(const probe::Args& args) {
  static const std::map<std::string, probe::Command> subcommands = {{"refs", Refs}, {"sign", Sign}};
  if (args.empty()) throw probe::UsageError(std::string("usage: ") + kUsage);
  auto it = subcommands.find(args[0]);
  if (it == subcommands.end()) throw probe::UsageError(std::string("usage: ") + kUsage);
  return it->second(probe::Args(args.begin() + 1, args.end()));
}

probe::Registrar r("xmldsig", kUsage, XmlDSig);

}  // namespace
