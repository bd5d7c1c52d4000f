// xades form FILE: the XAdES form of each signature's qualifying properties, one line each
// ("FORM<TAB>TARGET"). xades resave IN OUT: every QualifyingProperties loaded into the model and
// written back in its place; the document saved as OUT.
// xades sign SOURCE [--form FORM] [--timestamp-cmd CMD] [--trusted CERT]... [--ca CERT]...
// [--crl CRL.der]... [--ocsp OCSP.der]... IN OUT: an enveloped RSA-SHA256 signature over the whole
// document with XAdES 1.3.2 properties (signing time, the certificate, SHA-256 digests), appended
// to the document element, of form FORM (EPES, T, C, X, X-L or A; EPES by default, T with
// --timestamp-cmd). CMD makes the time-stamps (it reads a DER TimeStampReq on stdin and writes a
// DER TimeStampResp on stdout). The validation data of forms C and up comes from what is given:
// --trusted certificates end the chains, --ca certificates, --crl lists and --ocsp responses are
// handed over when the signer asks for them. Exit 2, and no OUT, when the validation data is not
// complete.
// xades timestamps FILE: each token of each time-stamp of each signature, one line each
// ("TARGET<TAB>PROPERTY<TAB>C14N<TAB>GENTIME<TAB>SERIAL<TAB>RESULT", RESULT "match",
// "mismatch", "undecodable", or "unchecked<TAB>REASON" where the data it covers could not be
// computed or hashed, or for an XML token); exit 0 when every token matches what its property
// covers, 1 when one does not or there is none.
#include <iostream>

#include "Probe.h"
#include "ProbeCountersign.h"
#include "ProbeTSPClient.h"
#include "app/SignHelper.h"

#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/base/SBUtils.h"
#include "security/pki/SBCRLList.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXAdES.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLSigner.h"

namespace {

using namespace selvaro;

const char* kUsage =
    "xades form FILE | xades resave IN OUT | xades sign {--key KEY.pem --cert CERT.pem | ...} [--form FORM] "
    "[--timestamp-cmd CMD] [--trusted CERT]... [--ca CERT]... [--crl CRL.der]... [--ocsp OCSP.der]... IN OUT | "
    "xades timestamps FILE";

[[noreturn]] void Usage() { throw probe::UsageError(std::string("usage: ") + kUsage); }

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

// Every element of the document with that name, in document order.
std::vector<TElXMLDOMElement*> FindAll(TElXMLDOMDocument& doc, UStringView localName,
                                       const std::function<bool(const UString&)>& namespaceMatches) {
  std::vector<TElXMLDOMElement*> found;
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(n);
    if (e->LocalNameRef() == localName && namespaceMatches(e->NamespaceURIRef())) found.push_back(e);
  }
  return found;
}

std::vector<TElXMLDOMElement*> FindQualifyingProperties(TElXMLDOMDocument& doc) {
  return FindAll(doc, u"QualifyingProperties", IsXAdESNamespace);
}

void LoadDocument(TElXMLDOMDocument& doc, const std::string& path) {
  doc.SetRefuseDocType(true);
  doc.LoadFromFile(path);
}

std::unique_ptr<TElXMLQualifyingProperties> LoadProperties(TElXMLDOMElement* e) {
  auto qp = std::make_unique<TElXMLQualifyingProperties>(GetXAdESVersion(e->NamespaceURIRef()));
  qp->LoadFromXML(e);
  return qp;
}

int Form(const probe::Args& args) {
  if (args.size() != 1) Usage();
  TElXMLDOMDocument doc;
  LoadDocument(doc, args[0]);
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
  if (args.size() != 2) Usage();
  TElXMLDOMDocument doc;
  LoadDocument(doc, args[0]);
  // Last first: replacing an element destroys the properties nested in it (those of its
  // counter-signatures), and these come after it in document order, so they are done by then and
  // their new form is what the enclosing properties load.
  const std::vector<TElXMLDOMElement*> all = FindQualifyingProperties(doc);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    TElXMLDOMElement* e = *it;
    auto qp = LoadProperties(e);
    TElXMLDOMElement* saved = qp->SaveToXML(&doc);
    qp.reset();
    e->GetParentNode()->ReplaceChild(saved, e);
  }
  doc.SetWriteBOM(false);
  doc.SaveToFile(args[1]);
  return 0;
}

TSBXAdESForm ParseForm(const std::string& name) {
  for (TSBXAdESForm form : {XAdES_EPES, XAdES_T, XAdES_C, XAdES_X, XAdES_X_L, XAdES_A})
    if ("XAdES-" + name == FormName(form)) return form;
  throw probe::UsageError("--form wants EPES, T, C, X, X-L or A, not " + name);
}

std::unique_ptr<TElX509Certificate> LoadCertificateFile(const std::string& path) {
  auto cert = std::make_unique<TElX509Certificate>();
  cert->LoadFromBuffer(probe::CertificateBytes(path));
  return cert;
}

template <class T>
std::unique_ptr<T> LoadDERFile(const std::string& path) {
  const std::string der = probe::ReadFile(path);
  auto object = std::make_unique<T>();
  object->LoadFromBuffer(ByteSpan(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  return object;
}

// What the caller supplies for validation data: trusted certificates, other certificates, CRLs
// and OCSP responses, handed to the signer through its storage and retrieval events.
struct SuppliedValidationData {
  TElMemoryCertStorage trusted;
  std::vector<std::unique_ptr<TElX509Certificate>> certificates;
  std::vector<std::unique_ptr<TElCertificateRevocationList>> crls;
  std::vector<std::unique_ptr<TElOCSPResponse>> responses;

  void Attach(TElXAdESSigner& xades) {
    xades.SetTrustedCertificates(&trusted);
    xades.OnCertificateNeeded = [this](TElXAdESProcessor&, const TElX509Certificate& subject,
                                       TElX509Certificate*& issuer) {
      for (auto& c : certificates)
        if (IsIssuerCertificate(subject, *c, true)) issuer = c.get();
    };
    xades.OnCRLNeeded = [this](TElXAdESProcessor&, const TElX509Certificate&, const TElX509Certificate& issuer,
                               TElCertificateRevocationList*& crl) {
      for (auto& c : crls)
        if (CompareRDNAsStrings(c->GetIssuer(), issuer.GetSubjectRDN())) crl = c.get();
    };
    xades.OnOCSPResponseNeeded = [this](TElXAdESProcessor&, const TElX509Certificate& subject,
                                        const TElX509Certificate&, TElOCSPResponse*& response) {
      for (auto& r : responses)
        for (int32_t i = 0; i < r->GetResponseCount(); ++i)
          if (subject.SerialNumberCorresponds(r->GetResponse(i).SerialNumber)) response = r.get();
    };
  }
};

int Sign(const probe::Args& args) {
  probe::SourceOptions options;
  std::vector<std::string> files;
  std::string command;
  TSBXAdESForm form = XAdES_EPES;
  bool formGiven = false;
  SuppliedValidationData supplied;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      files.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) Usage();
    const std::string& value = args[++i];
    if (a == "--timestamp-cmd") command = value;
    else if (a == "--form") form = ParseForm(value), formGiven = true;
    else if (a == "--trusted") supplied.trusted.Add(LoadCertificateFile(value).get(), false);
    else if (a == "--ca") supplied.certificates.push_back(LoadCertificateFile(value));
    else if (a == "--crl") supplied.crls.push_back(LoadDERFile<TElCertificateRevocationList>(value));
    else if (a == "--ocsp") supplied.responses.push_back(LoadDERFile<TElOCSPResponse>(value));
    else if (!options.emplace(a, value).second) Usage();
  }
  if (!formGiven && !command.empty()) form = XAdES_T;
  const probe::CertificateSource* source = probe::FindCertificateSource(options);
  if (files.size() != 2 || !source) Usage();
  const std::unique_ptr<TWizardCertificate> chosen = source->Make(options);
  TElX509Certificate& cert = chosen->Certificate();

  TElXMLDOMDocument doc;
  LoadDocument(doc, files[0]);
  TElXMLKeyInfoX509Data keyData;
  keyData.SetCertificate(&cert);
  keyData.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));
  TElXMLSigner signer;
  signer.SetSignatureType(xstEnveloped);
  signer.SetCanonicalizationMethod(xcmCanon);
  signer.SetSignatureMethodType(xmtSig);
  signer.SetSignatureMethod(xsmRSA_SHA256);
  signer.SetKeyData(&keyData);
  TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
  ref->SetURI(u"");
  ref->SetURINode(&doc);
  ref->SetDigestMethod(xdmSHA256);
  ref->GetTransformChain().AddEnvelopedSignatureTransform();

  TElMemoryCertStorage signingCertificates;
  signingCertificates.Add(&cert, false);
  probe::TCommandTSPClient client(command);
  TElXAdESSigner xades;
  signer.SetXAdESProcessor(&xades);
  xades.SetXAdESVersion(XAdES_v1_3_2);
  xades.SetSigningCertificates(&signingCertificates);
  xades.SetSigningCertificatesDigestMethod(xdmSHA256);
  xades.SetSignedPropertiesReferenceDigestMethod(xdmSHA256);
  xades.SetSigningTime(UTCNow());
  if (!command.empty()) xades.SetTSPClient(&client);
  supplied.Attach(xades);
  xades.Generate(form);

  signer.UpdateReferencesDigest();
  signer.Sign();
  TElXMLDOMNode* node = doc.GetDocumentElement();
  signer.Save(node);
  // Written last under the document element. A key that is not the certificate's signs without
  // complaint: such a signature is never written out.
  TElXMLDOMElement* written = nullptr;
  for (TElXMLDOMNode* n = node->GetLastChild(); n && !written; n = n->GetPreviousSibling())
    if (n->GetNodeType() == ELEMENT_NODE) written = static_cast<TElXMLDOMElement*>(n);
  if (!written || written->GetLocalName() != u"Signature" || written->GetNamespaceURI() != kXMLDSigNamespace ||
      !SignatureValueVerifies(*written, cert)) {
    std::cerr << "selvaro-probe xades: the new signature does not verify with the certificate's public key: the key "
                 "that made it is not the certificate's\n";
    return 1;
  }
  doc.SetWriteBOM(false);
  doc.SaveToFile(files[1]);
  return 0;
}

// A message as one field of a line: tabs and line breaks become spaces.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// The time-stamp lists of one signature's properties, with the property names they hold.
std::vector<TElXMLCustomTimestampList*> TimestampLists(TElXMLQualifyingProperties& qp) {
  std::vector<TElXMLCustomTimestampList*> lists;
  if (qp.HasSignedProperties() && qp.GetSignedProperties()->HasSignedDataObjectProperties()) {
    TElXMLSignedDataObjectProperties* sdop = qp.GetSignedProperties()->GetSignedDataObjectProperties();
    lists.push_back(&sdop->GetAllDataObjectsTimestamps());
    lists.push_back(&sdop->GetIndividualDataObjectsTimestamps());
  }
  if (qp.HasUnsignedProperties() && qp.GetUnsignedProperties()->HasUnsignedSignatureProperties()) {
    for (TElXMLCustomTimestampList* list : qp.GetUnsignedProperties()->GetUnsignedSignatureProperties()->GetTimestampLists())
      lists.push_back(list);
  }
  return lists;
}

int Timestamps(const probe::Args& args) {
  if (args.size() != 1) Usage();
  TElXMLDOMDocument doc;
  LoadDocument(doc, args[0]);
  int lines = 0;
  bool allMatch = true;
  std::string out;
  for (TElXMLDOMElement* sig : FindAll(doc, u"Signature", [](const UString& ns) { return ns == kXMLDSigNamespace; })) {
    TElXMLVerifier loader;
    TElXAdESVerifier xades;
    loader.SetXAdESProcessor(&xades);
    loader.Load(sig);
    TElXMLQualifyingProperties* qp = xades.GetQualifyingProperties();
    if (!qp || qp->IsEmpty()) continue;
    const std::string target = ToUTF8(qp->GetTarget());
    for (TElXMLCustomTimestampList* list : TimestampLists(*qp)) {
      for (int32_t i = 0; i < list->Count(); ++i) {
        auto* timestamp = dynamic_cast<TElXMLGenericTimestamp*>(list->GetTimestamp(i));
        if (!timestamp) continue;
        const std::string head = target + "\t" + ToUTF8(timestamp->GetName()) + "\t" +
                                 ToUTF8(CanonicalizationMethodToURI(timestamp->GetCanonicalizationMethod()));
        for (int32_t k = 0; k < timestamp->GetTimestampInfoCount(); ++k) {
          ++lines;
          std::unique_ptr<TElClientTSPInfo> info = timestamp->GetTimestampInfo(k);
          if (!info) {
            allMatch = false;
            out += head + "\t-\t-\tundecodable\n";
            continue;
          }
          // Data that cannot be computed (a transform not run, an unknown hash) was not compared:
          // the token is neither found to match nor not to.
          std::string result;
          if (info->GetHashAlgorithm() == SB_ALGORITHM_UNKNOWN || info->GetHashAlgorithm() == 0) {
            result = "unchecked\tUnknown hash algorithm";
          } else {
            try {
              result = xades.CheckTimestamp(*timestamp, info.get()) ? "match" : "mismatch";
            } catch (const std::exception& e) {
              result = "unchecked\t" + OneLine(e.what());
            }
          }
          allMatch = allMatch && result == "match";
          out += head + "\t" + ToUTF8(DateTimeToXMLString(info->GetTime())) + "\t" +
                 ToUTF8(BinaryToString(info->GetSerialNumber())) + "\t" + result + "\n";
        }
        // An XML token is nothing this probe reads: it cannot be said to match.
        for (int32_t k = 0; k < timestamp->GetXMLTimestamps().Count(); ++k) {
          ++lines;
          allMatch = false;
          out += head + "\t-\t-\tunchecked\tXML time-stamp token\n";
        }
      }
    }
  }
  probe::WriteStdout(out);
  if (lines == 0) {
    std::cerr << "no time-stamps\n";
    return 1;
  }
  return allMatch ? 0 : 1;
}

int Xades(const probe::Args& args) {
  if (args.empty()) Usage();
  probe::Args rest(args.begin() + 1, args.end());
  if (args[0] == "form") return Form(rest);
  if (args[0] == "resave") return Resave(rest);
  if (args[0] == "sign") return Sign(rest);
  if (args[0] == "timestamps") return Timestamps(rest);
  Usage();
}

probe::Registrar r("xades", kUsage, Xades);

}  // namespace
