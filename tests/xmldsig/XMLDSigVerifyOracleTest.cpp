// The probe's "xmldsig verify" (the signature loader, each reference digested again through its
// own transforms, the SignatureValue checked over the canonical SignedInfo) against xmlsec1 on
// documents xmlsec1 signed in many shapes, on tampered copies of them and on wrapped Ids.
#include <filesystem>

#include "XMLDSigTestUtil.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro::xmldsigtest {
namespace {

using testsupport::TestCase;
using testsupport::TestCaseTable;

// The cases, in verify.cases beside the fixtures: each names its file, what xmlsec1 and the probe
// are given, and the verdict of each.
const std::vector<TestCase>& Cases() {
  static const std::vector<TestCase> rows =
      TestCaseTable::Read(Fixture("verify.cases"),
                          {"name", "file", "xmlsec_ids", "node_ids", "trusted", "probe_options", "covered", "changed",
                           "id_element", "hmac_key", "status", "reported", "xmlsec"})
          .RequireOneOf("status", {"verified", "mismatch", "refused"})
          .RequireOneOf("xmlsec", {"verifies", "refuses"})
          .RequireFilesIn("file", Fixture(""))
          .RequireFilesIn("trusted", Fixture(""))
          .RequireFilesIn("hmac_key", Fixture(""))
          .Rows();
  return rows;
}

std::vector<TestCase> CasesWhere(bool (*keep)(const TestCase&)) {
  std::vector<TestCase> out;
  for (const TestCase& c : Cases())
    if (keep(c)) out.push_back(c);
  return out;
}

testsupport::ToolResult ProbeVerify(const std::string& path, const std::string& options) {
  return RunShell("cd " + ShellQuote(Fixture("")) + " && " + SELVARO_PROBE + " xmldsig verify " + ShellQuote(path) + " " +
                  options);
}

int Xmlsec(const TestCase& c, const std::string& path) {
  std::string keys = c["trusted"].empty() ? "" : "--trusted-pem " + ShellQuote(Fixture(c["trusted"]));
  if (!c["hmac_key"].empty()) keys = "--hmackey " + ShellQuote(Fixture(c["hmac_key"]));
  return XmlsecVerifyFile(path, c["xmlsec_ids"], c["node_ids"], keys);
}

// The first character of the Base64 text of the first element named tag, turned into another
// Base64 character.
std::string FlipBase64(std::string text, const std::string& tag) {
  size_t at = text.find(tag);
  at = text.find('>', at) + 1;
  while (std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class XMLDSigVerifyOracleCases : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigVerifyOracleCases, AgreesWithXmlsec) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  std::string path = Fixture(c["file"]);
  EXPECT_EQ(Xmlsec(c, path) == 0, c["xmlsec"] == "verifies");
  testsupport::ToolResult r = ProbeVerify(path, c["probe_options"]);
  const std::string& status = c["status"];
  EXPECT_EQ(r.status, status == "verified" ? 0 : status == "mismatch" ? 1 : 2) << r.out << r.err;
  if (status != "verified") {
    EXPECT_NE((status == "mismatch" ? r.out : r.err).find(c["reported"]), std::string::npos) << r.out << r.err;
    return;
  }
  std::istringstream lines(r.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(line.ends_with(": verified")) << line;
  std::istringstream nodeIds(c["node_ids"]);
  int signatures = 0;
  for (std::string id; nodeIds >> id;) ++signatures;
  EXPECT_EQ(count, std::max(1, signatures));
}

INSTANTIATE_TEST_SUITE_P(Cases, XMLDSigVerifyOracleCases, ::testing::ValuesIn(Cases()), testsupport::TestCaseName());

// A changed SignatureValue, DigestValue or signed text never verifies, and the probe says what
// failed; xmlsec1 refuses the same copies.
class XMLDSigVerifyOracleTampered : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigVerifyOracleTampered, CopiesNeverVerify) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const std::string original = ReadFileText(Fixture(c["file"]));
  struct Tamper {
    const char* what;
    std::string text;
    const char* reported;
  } tampered[] = {
      {"SignatureValue", FlipBase64(original, "SignatureValue"), "the SignatureValue does not match"},
      {"DigestValue", FlipBase64(original, "DigestValue"), "reference 1 "},
      {"signed text", Replace(original, c["covered"], c["changed"]), "does not match"},
  };
  for (const Tamper& t : tampered) {
    SCOPED_TRACE(t.what);
    TempDir dir;
    std::string path = dir.Write("tampered.xml", t.text);
    EXPECT_NE(Xmlsec(c, path), 0);
    testsupport::ToolResult r = ProbeVerify(path, c["probe_options"]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(t.reported), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Verified, XMLDSigVerifyOracleTampered,
                         ::testing::ValuesIn(CasesWhere([](const TestCase& c) { return c["status"] == "verified"; })),
                         testsupport::TestCaseName());

// Every signature of a document xmlsec1 signed, loaded into the signature model and saved again in
// its place without a change, comes back as read: the document saves to the same bytes as before
// (line breaks in SignatureValue and certificates, blanks and comments in SignedInfo, Objects,
// declarations), xmlsec1 still verifies it, and each enveloping-document reference digests, over
// the signature written, to the value read (its transforms know the signature they are in). A
// signature whose transforms the probe does not run (it refuses to verify it) saves as read too.
class XMLDSigVerifyOracleResaved : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigVerifyOracleResaved, SignatureModelWritesWhatItReadAsRead) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  TElXMLDOMDocument doc;
  doc.LoadFromFile(Fixture(c["file"]));
  const std::string before = SaveText(doc);

  auto isSignature = [](const TElXMLDOMNode* n) {
    return n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == u"Signature" &&
           n->GetNamespaceURI() == kXMLDSigNamespace;
  };
  std::vector<TElXMLDOMElement*> signatures;
  for (TElXMLDOMNode* n = doc.GetDocumentElement(); n; n = XMLNextInSubtree(n, &doc))
    if (isSignature(n)) signatures.push_back(static_cast<TElXMLDOMElement*>(n));
  ASSERT_FALSE(signatures.empty());
  // Last first: a signature nested in another is saved before the one around it reads it (and
  // goes with the element it was saved into).
  std::vector<std::unique_ptr<TElXMLSignature>> outermost;
  for (auto it = signatures.rbegin(); it != signatures.rend(); ++it) {
    bool nested = false;
    for (TElXMLDOMNode* n = (*it)->GetParentNode(); n; n = n->GetParentNode()) nested = nested || isSignature(n);
    auto model = std::make_unique<TElXMLSignature>();
    model->LoadFromXML(*it);
    TElXMLDOMElement* saved = model->SaveToXML(&doc);
    (*it)->GetParentNode()->ReplaceChild(saved, *it);
    EXPECT_EQ(model->GetXMLElement(), saved);
    EXPECT_EQ(model->GetSignedInfo().GetXMLElement()->GetParentNode(), saved);
    if (!nested) outermost.push_back(std::move(model));
  }
  const std::string after = SaveText(doc);
  EXPECT_EQ(after, before);
  TempDir dir;
  EXPECT_EQ(Xmlsec(c, dir.Write("resaved.xml", after)), 0);

  // Digested only where the probe runs every transform.
  if (c["status"] != "verified") return;
  for (auto& model : outermost) {
    if (!model->GetSignedInfo().HasReferences()) continue;
    TElXMLReferenceList& refs = model->GetSignedInfo().GetReferences();
    for (int32_t i = 0; i < refs.GetCount(); ++i) {
      TElXMLReference& ref = *refs.GetReference(i);
      if (!ref.GetHasURI() || !ref.GetURI().empty()) continue;
      const ByteArray read = ref.GetDigestValue();
      ref.SetURINode(doc.GetDocumentElement());
      ref.UpdateDigestValue();
      EXPECT_EQ(ref.GetDigestValue(), read) << "reference " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Verified, XMLDSigVerifyOracleResaved,
                         ::testing::ValuesIn(CasesWhere([](const TestCase& c) {
                           const bool notRun = c["status"] == "refused" && c["reported"].starts_with("Unsupported transform");
                           return (c["status"] == "verified" || notRun) && c["xmlsec"] == "verifies";
                         })),
                         testsupport::TestCaseName());

// Signature wrapping: a forged copy of the signed element with the same Id next to it. xmlsec1
// refuses two elements with one Id; so does the loader, and the probe verifies nothing.
class XMLDSigVerifyOracleWrapped : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigVerifyOracleWrapped, IdsAreRefused) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const std::string& element = c["id_element"];
  std::string forged = element;
  forged.insert(forged.find('>') + 1, "forged ");
  TempDir dir;
  std::string path = dir.Write("wrapped.xml", Replace(ReadFileText(Fixture(c["file"])), element, forged + element));
  EXPECT_NE(Xmlsec(c, path), 0);
  testsupport::ToolResult r = ProbeVerify(path, c["probe_options"]);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Duplicate element Id"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(ById, XMLDSigVerifyOracleWrapped,
                         ::testing::ValuesIn(CasesWhere([](const TestCase& c) { return !c["id_element"].empty(); })),
                         testsupport::TestCaseName());

// A prefix no declaration binds makes the document no namespace-well-formed one: verifying it,
// recomputing its digests and signing it are refused alike, with the document's namespace error
// naming the prefix and the element rather than a save's refusal.
TEST(XMLDSigVerifyOracle, UndeclaredPrefixIsTheDocumentsNamespaceError) {
  TempDir dir;
  const std::string signedByXmlsec = Fixture("shapes/undeclared-prefix.xml");
  const std::string plain = dir.Write("in.xml", "<a:r><x/></a:r>\n"), out = dir.File("out.xml");
  const std::string probe = std::string(SELVARO_PROBE) + " xmldsig ";
  const std::string roads[] = {
      probe + "verify " + ShellQuote(signedByXmlsec),
      probe + "refs " + ShellQuote(signedByXmlsec),
      probe + "sign --key " + ShellQuote(Fixture("signer.key")) + " --cert " + ShellQuote(Fixture("signer.pem")) + " " +
          ShellQuote(plain) + " " + ShellQuote(out),
  };
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    testsupport::ToolResult r = RunShell(road);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find("amespace"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"a\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"a:r\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot save"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// SignatureValue, X509Certificate and Modulus text split by entities the internal subset declares
// (the Modulus one nested) is read whole. xmlsec1 verifies the copy xmllint expanded; a changed
// declaration of the SignatureValue's entity fails for both, so the entity's text is what counts.
TEST(XMLDSigVerifyOracle, TextSplitByDeclaredEntitiesIsReadWhole) {
  TempDir dir;
  const std::string original = ReadFileText(Fixture("shapes/entity-split.xml"));
  const std::string trusted = "--trusted-pem " + ShellQuote(Fixture("signer.pem"));
  const std::string declared = "<!ENTITY sv \"";
  const size_t at = original.find(declared);
  ASSERT_NE(at, std::string::npos);
  std::string changed = original;
  char& first = changed[at + declared.size()];
  first = first == 'A' ? 'B' : 'A';
  struct {
    const char* what;
    const std::string& text;
    int status;
  } copies[] = {{"as signed", original, 0}, {"entity changed", changed, 1}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Write("split.xml", c.text), expanded = dir.File("expanded.xml");
    ASSERT_EQ(RunShell("xmllint --noent --output " + ShellQuote(expanded) + " " + ShellQuote(path)).status, 0);
    EXPECT_EQ(XmlsecVerifyFile(expanded, "", "", trusted) == 0, c.status == 0);
    testsupport::ToolResult r = ProbeVerify(path, "");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.status == 0 ? ": verified" : "the SignatureValue does not match"), std::string::npos)
        << r.out << r.err;
  }
}

// A referenced node whose canonical form runs over many pieces (a text of 300,000 characters with
// escapes, two-byte and four-byte characters along it) digests as xmlsec1 digests it, and a change
// deep inside it is seen.
TEST(XMLDSigVerifyOracle, ALargeReferencedNodeDigestsWhole) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i)
    text += "line " + std::to_string(i) + (i % 7 ? " a&amp;b \xC5\x9F" : " \xF0\x9F\x98\x80 &lt;x&gt;") + "\n";
  const std::string templ = dir.Write(
      "template.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
      "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/><Reference URI=\"#big\">"
      "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference></SignedInfo>"
      "<SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo><Object Id=\"big\"><text>" +
          text + "</text></Object></Signature>\n");
  const std::string path = dir.File("signed.xml");
  ASSERT_EQ(RunShell("xmlsec1 --sign --privkey-pem " + ShellQuote(Fixture("signer.key")) + "," +
                     ShellQuote(Fixture("signer.pem")) + " --id-attr:Id Object --output " + ShellQuote(path) + " " +
                     ShellQuote(templ))
                .status,
            0);
  testsupport::ToolResult r = ProbeVerify(path, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string changed = ReadFileText(path);
  const size_t at = changed.find("line 10000 ");
  ASSERT_NE(at, std::string::npos);
  changed[at] = 'L';
  r = ProbeVerify(dir.Write("changed.xml", changed), "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("reference 1 (URI \"#big\"): the digest does not match"), std::string::npos) << r.out;
}

TEST(XMLDSigVerifyOracle, KeysAndRefusals) {
  // Another certificate than the signer's: the value does not match, for either tool.
  std::string enveloped = Fixture("enveloped.xml");
  EXPECT_NE(XmlsecVerifyFile(enveloped, "", "", "--pubkey-cert-pem " + ShellQuote(Fixture("ca.pem")) +
                                                    " --enabled-key-data key-name"),
            0);
  testsupport::ToolResult other = ProbeVerify(enveloped, "--cert ca.pem");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "signature 1: the SignatureValue does not match\n");
  EXPECT_EQ(ProbeVerify(enveloped, "--cert signer.pem").status, 0);

  // No key at all: nothing to check the value with.
  testsupport::ToolResult keyless = ProbeVerify(Fixture("two-signatures.xml"), "");
  EXPECT_EQ(keyless.status, 2);
  EXPECT_NE(keyless.err.find("no RSA key"), std::string::npos) << keyless.err;

  // A reference the loader cannot resolve (an external URI) and a transform not built here.
  std::string text = ReadFileText(Fixture("shapes/several-references.xml"));
  TempDir dir;
  testsupport::ToolResult external = ProbeVerify(dir.Write("external.xml", Replace(text, "URI=\"#l1\"", "URI=\"http://example.org/x\"")), "");
  EXPECT_EQ(external.status, 2);
  EXPECT_NE(external.err.find("reference 1 (URI \"http://example.org/x\") cannot be resolved"), std::string::npos)
      << external.err;
  testsupport::ToolResult xpath = ProbeVerify(
      dir.Write("xpath.xml", Replace(text, "http://www.w3.org/2006/12/xml-c14n11\"/>\n        </ds:Transforms>",
                                     "http://www.w3.org/TR/1999/REC-xpath-19991116\"/>\n        </ds:Transforms>")),
      "");
  EXPECT_EQ(xpath.status, 2);
  EXPECT_NE(xpath.err.find("Unsupported transform: \"http://www.w3.org/TR/1999/REC-xpath-19991116\"."), std::string::npos)
      << xpath.err;

  // Digests not computed here are refused by the URI the document names, as xmlsec1 refuses them.
  for (const char* uri : {"http://www.w3.org/2001/04/xmlenc#ripemd160", "http://www.w3.org/2007/05/xmldsig-more#sha3-256",
                          "http://www.w3.org/2007/05/xmldsig-more#whirlpool"}) {
    SCOPED_TRACE(uri);
    std::string path = dir.Write("digest.xml", Replace(ReadFileText(Fixture("enveloped.xml")),
                                                       "http://www.w3.org/2001/04/xmlenc#sha256", uri));
    testsupport::ToolResult r = ProbeVerify(path, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("Hash algorithm not supported: \"") + uri + "\""), std::string::npos) << r.err;
  }

  EXPECT_EQ(ProbeVerify("", "").status, 2);
  EXPECT_EQ(ProbeVerify(Fixture("signer.pem"), "").status, 2);
}


// SignedInfo covers a Manifest by its Id, the Manifest inside an Object. Only the Object's MimeType
// (which the signature does not cover) is changed in the model: the Object is written anew, the
// Manifest in it keeps the Id it was read with, and xmlsec1 (which checks the Manifest's reference
// too) and the probe still verify the document.
TEST(XMLDSigVerifyOracle, AManifestKeepsItsIdUnderAnEditedObject) {
  const std::string ids = "--id-attr:Id data --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Manifest";
  ASSERT_EQ(XmlsecVerifyFile(Fixture("shapes/manifest.xml"), ids), 0);
  TElXMLDOMDocument doc;
  doc.LoadFromFile(Fixture("shapes/manifest.xml"));
  const std::string before = SaveText(doc);
  TElXMLDOMElement* element = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
  ASSERT_NE(element, nullptr);
  TElXMLSignature signature;
  signature.LoadFromXML(element);
  ASSERT_EQ(signature.GetObjects().GetCount(), 1);
  TElXMLObject& object = *signature.GetObjects().GetObjects(0);
  ASSERT_EQ(object.GetDataList().size(), 1u);
  ASSERT_NE(object.GetDataList()[0]->GetManifest(), nullptr);
  EXPECT_EQ(object.GetDataList()[0]->GetManifest()->GetID(), u"man");
  object.SetMimeType(u"text/xml");
  element->GetParentNode()->ReplaceChild(signature.SaveToXML(&doc), element);
  const std::string after = SaveText(doc);
  EXPECT_EQ(after, Replace(before, "<ds:Object Id=\"object\">", "<ds:Object Id=\"object\" MimeType=\"text/xml\">"));

  TempDir dir;
  const std::string path = dir.Write("edited.xml", after);
  EXPECT_EQ(XmlsecVerifyFile(path, ids), 0);
  testsupport::ToolResult r = ProbeVerify(path, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "signature 1: verified\n");
}

// A Signature's children stand in one order: SignedInfo, SignatureValue, KeyInfo (or none), then
// Objects, with blanks, comments and processing instructions between them. An element out of its
// place (one named SignedInfo in another namespace, before the real one or after SignatureValue:
// how a wrapping starts) is refused by xmlsec1 and by the probe, which names the element and where
// it stands; what may stand between the children verifies.
TEST(XMLDSigVerifyOracle, ASignaturesChildrenStandInTheirOrder) {
  const std::string original = ReadFileText(Fixture("enveloped.xml"));
  const std::string foreign = "<SignedInfo xmlns=\"urn:other\"/>";
  const std::string named = "Invalid XML element: SignedInfo (in namespace \"urn:other\") stands ";
  struct Row {
    const char* name;
    std::string text;
    std::string reported;  // none: both tools verify
  } rows[] = {
      {"another namespace's SignedInfo first", Replace(original, "<SignedInfo>", foreign + "<SignedInfo>"),
       named + "first in the signature, where only SignedInfo may stand."},
      {"another namespace's SignedInfo after SignatureValue",
       Replace(original, "</SignatureValue>", "</SignatureValue>" + foreign),
       named + "after SignatureValue in the signature, where only KeyInfo or an Object may stand."},
      {"another namespace's SignedInfo after KeyInfo", Replace(original, "</KeyInfo>", "</KeyInfo>" + foreign),
       named + "after KeyInfo in the signature, where only an Object may stand."},
      {"an element of no namespace after SignedInfo",
       Replace(original, "</SignedInfo>", "</SignedInfo><SignatureValue xmlns=\"\"/>"),
       "Invalid XML element: SignatureValue (in no namespace) stands after SignedInfo in the signature, where only "
       "SignatureValue may stand."},
      {"an Object before KeyInfo", Replace(original, "<KeyInfo>", "<Object/><KeyInfo>"),
       "Invalid XML element: KeyInfo stands after Object in the signature, where only an Object may stand."},
      {"a second SignatureValue", Replace(original, "</KeyInfo>", "</KeyInfo><SignatureValue/>"),
       "Invalid XML element: SignatureValue stands after KeyInfo in the signature, where only an Object may stand."},
      {"comments, an instruction and Objects", Replace(Replace(original, "<SignatureValue>", "<!-- c --><?pi x?>\n<SignatureValue>"),
                                                        "</KeyInfo>", "</KeyInfo><!-- d --><Object/>\n<Object Id=\"o\"/>"),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.Write("signature.xml", row.text);
    EXPECT_EQ(XmlsecVerifyFile(path) == 0, row.reported.empty());
    testsupport::ToolResult r = ProbeVerify(path, "");
    if (row.reported.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "signature 1: verified\n");
    } else {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(row.reported), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace selvaro::xmldsigtest
