// The probe's XAdES time-stamps: "xades sign --timestamp-cmd" makes form T with the test
// authority, which xmlsec1 (the signature) and "openssl ts -verify" over libxml2's canonical
// SignatureValue (the token) accept; "xades timestamps" reads each token as openssl does and says
// whether it covers what its property covers, also on fixtures whose tokens the lxml oracle made.
#include "XAdESTestUtil.h"

#include <filesystem>
#include <sstream>

#include "security/xml/SBXMLUtils.h"
#include "tests/support/LibXml2C14N.h"
#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileBytes;
using testsupport::ReadFileText;
using testsupport::RunTool;
using testsupport::TempDir;
using testsupport::ToolResult;

const std::string kSeal = "--key '" + kCountersign + "seal.key.pem' --cert '" + kCountersign + "seal.pem'";
const std::string kTSA = "'" + kFixtures + "test_tsa.sh'";

ToolResult ProbeTimestamps(const std::string& file) { return RunTool({kProbe, "xades", "timestamps", file}); }

// The fields of each line of "xades timestamps".
std::vector<std::vector<std::string>> Lines(const std::string& out) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

TEST(XAdESTimestampProbe, FormTThatXmlsecAndOpensslAccept) {
  TempDir dir;
  const std::string in =
      dir.Write("in.xml", "<Belge xmlns=\"urn:selvaro:test\">\n  <Veri a=\"1\">ığüşöç</Veri>\n</Belge>\n");
  const std::string out = dir.File("out.xml");
  Shell(kProbe + " xades sign " + kSeal + " --timestamp-cmd " + testsupport::ShellQuote(kTSA) + " '" + in + "' '" + out + "'");
  const std::string signatureId =
      Shell("xmllint --xpath 'string(//*[local-name()=\"Signature\"]/@Id)' '" + out + "' | tr -d '\\n'");
  ASSERT_FALSE(signatureId.empty());
  Shell(XmlsecVerify(out, signatureId, kCountersign + "seal.pem"));
  EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), "XAdES-T\t#" + signatureId + "\n");

  // The token, and the SignatureValue as libxml2 canonicalizes it in its place.
  const std::string xml = ReadFileText(out);
  const std::string token = dir.File("token.tst");
  Shell("xmllint --xpath 'string(//*[local-name()=\"EncapsulatedTimeStamp\"])' '" + out + "' | base64 -d > '" + token + "'");
  const std::string data =
      dir.Write("value.c14n", testsupport::LibXml2CanonicalizeElement(xml, "SignatureValue", ToUTF8(kXMLDSigNamespace), false));
  EXPECT_EQ(Shell("openssl ts -verify -data '" + data + "' -in '" + token + "' -token_in -CAfile '" + kValidation +
                  "ca.pem' 2>/dev/null"),
            "Verification: OK\n");

  // "xades timestamps" reads the serial and the time that openssl reads.
  ToolResult r = ProbeTimestamps(out);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  ASSERT_EQ(lines[0].size(), 6u) << r.out;
  EXPECT_EQ(lines[0][0], "#" + signatureId);
  EXPECT_EQ(lines[0][1], "SignatureTimeStamp");
  EXPECT_EQ(lines[0][2], "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
  const std::string text = "openssl ts -reply -in '" + token + "' -token_in -text 2>/dev/null";
  EXPECT_EQ("0x" + lines[0][4] + "\n", Shell(text + " | sed -n 's/^Serial number: //p'"));
  // The test authority writes whole seconds.
  EXPECT_EQ(lines[0][3], Shell("date -u -d \"$(" + text + " | sed -n 's/^Time stamp: //p')\" +%Y-%m-%dT%H:%M:%S.000Z"
                               " | tr -d '\\n'"));
  EXPECT_EQ(lines[0][5], "match");

  // One byte of the SignatureValue's text changed: the token covers something else now.
  const size_t at = xml.find("<ds:SignatureValue");
  ASSERT_NE(at, std::string::npos);
  std::string flipped = xml;
  char& c = flipped[flipped.find('>', at) + 5];
  c = c == 'A' ? 'B' : 'A';
  r = ProbeTimestamps(dir.Write("flipped.xml", flipped));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).at(0).at(5), "mismatch") << r.out;
}

// An authority that answers in BER (its reply re-encoded with indefinite lengths): the token is
// kept as it came, openssl verifies it over libxml2's canonical SignatureValue, and the probe
// reads it and finds it matching.
TEST(XAdESTimestampProbe, AuthorityAnsweringInBER) {
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<Belge xmlns=\"urn:selvaro:test\"><Veri>BER</Veri></Belge>\n");
  const std::string out = dir.File("out.xml");
  const std::string berTSA = kTSA + " | '" + kValidation + "to_ber.py'";
  Shell(kProbe + " xades sign " + kSeal + " --timestamp-cmd " + testsupport::ShellQuote(berTSA) + " '" + in + "' '" +
        out + "'");
  const std::string token = dir.File("token.tst");
  Shell("xmllint --xpath 'string(//*[local-name()=\"EncapsulatedTimeStamp\"])' '" + out + "' | base64 -d > '" + token +
        "'");
  EXPECT_EQ(Shell("head -c2 '" + token + "' | od -An -tx1 | tr -d ' \\n'"), "3080");
  const std::string data = dir.Write(
      "value.c14n",
      testsupport::LibXml2CanonicalizeElement(ReadFileText(out), "SignatureValue", ToUTF8(kXMLDSigNamespace), false));
  EXPECT_EQ(Shell("openssl ts -verify -data '" + data + "' -in '" + token + "' -token_in -CAfile '" + kValidation +
                  "ca.pem' -untrusted '" + kValidation + "tsa.pem' 2>/dev/null"),
            "Verification: OK\n");
  ToolResult r = ProbeTimestamps(out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(Lines(r.out)[0].at(5), "match");
}

TEST(XAdESTimestampProbe, FormTOfTheCounterSignatureCorpusMatches) {
  const std::string file = kCountersign + "service_form_t.xml";
  EXPECT_EQ(Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'"), "SignatureTimeStamp\tok\n");
  ToolResult r = ProbeTimestamps(file);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at(0), "#Signature_1");
  EXPECT_EQ(lines[0].at(5), "match");
}

// A KeyInfo certificate signed with an algorithm the library does not know (RSA with SHA3-256)
// leaves the signature loadable: its time-stamp is still checked.
TEST(XAdESTimestampProbe, CertificateWithAnUnknownSignatureAlgorithmInKeyInfo) {
  TempDir dir;
  std::string text = ReadFileText(kCountersign + "service_form_t.xml");
  const std::string at = "</ds:X509Data>";
  ASSERT_NE(text.find(at), std::string::npos);
  const std::string sha3 =
      ToUTF8(ConvertToBase64String(ReadFileBytes(std::string(SELVARO_FIXTURES_DIR) + "/x509/sigalg_rsa_sha3_256.der")));
  text.insert(text.find(at), "<ds:X509Certificate>" + sha3 + "</ds:X509Certificate>");
  ToolResult r = ProbeTimestamps(dir.Write("sha3.xml", text));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(Lines(r.out)[0].at(5), "match");
}

std::string Results(const ToolResult& r) {
  std::string results;
  for (const auto& line : Lines(r.out)) results += (results.empty() ? "" : " ") + line.at(1) + "=" + line.at(5);
  return results;
}

std::string OracleResults(const std::string& file) {
  std::string results;
  const std::string out = testsupport::RunTool({kFixtures + "timestamp_oracle.py", "verify", file}).out;
  for (const auto& line : Lines(out)) results += (results.empty() ? "" : " ") + line.at(0) + "=" + line.at(1);
  return results;
}

const testsupport::TestCaseTable& TimestampCases() {
  static const testsupport::TestCaseTable table = [] {
    auto t = testsupport::TestCaseTable::Read(kFixtures + "timestamps.cases",
                                              {"name", "file", "from", "to", "oracle", "probe", "reason"});
    t.RequireFilesIn("file", kFixtures);
    return t;
  }();
  return table;
}

// Fixtures whose tokens the lxml oracle made over what each property covers, and edits of them:
// each edit touches what some time-stamps cover and not what the others do. The oracle and the
// probe judge the same document.
class XAdESTimestampCoverage : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESTimestampCoverage, ProbeAndOracleAgree) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  std::string text = ReadFileText(kFixtures + c["file"]);
  if (!c["from"].empty()) {
    ASSERT_NE(text.find(c["from"]), std::string::npos);
    text.replace(text.find(c["from"]), c["from"].size(), c["to"]);
  }
  const std::string file = dir.Write("edited.xml", text);
  EXPECT_EQ(OracleResults(file), c["oracle"]);
  ToolResult r = ProbeTimestamps(file);
  EXPECT_EQ(Results(r), c["probe"]) << r.err;
  EXPECT_EQ(r.status, c["probe"].find("=mismatch") == std::string::npos ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESTimestampCoverage, ::testing::ValuesIn(TimestampCases().Rows()),
                         testsupport::TestCaseName());

// Processing instructions before the document element, in the shapes other writers leave (a
// line break or several blanks after the target, an empty one as libxml2 writes it): the
// enveloped URI="" reference covers them as canonical XML writes them, with one space after the
// target. Form A signed over such a document: the lxml oracle finds every token over what its
// property covers, and "xades timestamps" says each matches, the archive time-stamp's included.
TEST(XAdESTimestampProbe, InstructionsBeforeTheRootAreCoveredInTheirCanonicalForm) {
  const std::string& validation = kValidation;
  const char* shapes[] = {"<?xml-stylesheet\ntype=\"text/xsl\" href=\"v.xsl\"?>", "<?pi   x  y?>", "<?pi ?>"};
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    TempDir dir;
    const std::string in =
        dir.Write("in.xml", std::string(shape) + "\n<Belge xmlns=\"urn:selvaro:test\"><Veri>ığüşöç</Veri></Belge>\n");
    const std::string out = dir.File("a.xml");
    const ToolResult made = RunTool({kProbe, "xades", "sign", "--key", validation + "xsigner.key.pem", "--cert",
                                     validation + "xsigner.pem", "--form", "A", "--trusted", validation + "ca.pem",
                                     "--ca", validation + "subca.pem", "--crl", validation + "crl_root.der", "--crl",
                                     validation + "crl_subca.der", "--timestamp-cmd", kFixtures + "test_tsa.sh", in,
                                     out});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(OracleResults(out),
              "SignatureTimeStamp=ok SigAndRefsTimeStamp=ok RefsOnlyTimeStamp=ok ArchiveTimeStamp=ok");
    const ToolResult r = ProbeTimestamps(out);
    EXPECT_EQ(Results(r),
              "SignatureTimeStamp=match SigAndRefsTimeStamp=match RefsOnlyTimeStamp=match ArchiveTimeStamp=match")
        << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

// Unsigned properties extended twice with SigAndRefs and RefsOnly time-stamps V2.
TEST(XAdESTimestampProbe, ExtendedTwiceIsOfFormEX) {
  EXPECT_EQ(Shell(kProbe + " xades form '" + kFixtures + "refs-v2.xml'"), "XAdES-E-X\t#Signature_1\n");
}

// An AllDataObjectsTimeStamp over a reference whose transform the library does not run (Base64,
// XPath Filter 2.0): its data cannot be computed, so the token is "unchecked" with the reason,
// never "mismatch"; an unknown imprint hash likewise. The same token over data that can be
// computed (no transform), which it does not stamp, is a mismatch.
TEST(XAdESTimestampProbe, DataThatCannotBeComputedIsUnchecked) {
  TempDir dir;
  const std::string base = ReadFileText(kFixtures + "signed-epes.xml");
  const std::string token = ToUTF8(ConvertToBase64String(ReadFileBytes(kValidation + "tsp_sha256.tst")));
  const std::string unknownHash = ToUTF8(ConvertToBase64String(ReadFileBytes(kFixtures + "tokens/imprint_unknown_hash.der")));
  auto document = [&](const std::string& transforms, const std::string& encapsulated) {
    std::string text = base;
    auto insertBefore = [&](const std::string& at, const std::string& what) {
      const size_t pos = text.find(at);
      EXPECT_NE(pos, std::string::npos) << at;
      text.insert(pos, what);
    };
    insertBefore("</ds:SignedInfo>",
                 "<ds:Reference URI=\"#Data_1\">" + transforms +
                     "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
                     "<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference>");
    insertBefore("</xades:SignedProperties>",
                 "<xades:SignedDataObjectProperties><xades:AllDataObjectsTimeStamp>"
                 "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                 "<xades:EncapsulatedTimeStamp>" + encapsulated +
                     "</xades:EncapsulatedTimeStamp></xades:AllDataObjectsTimeStamp></xades:SignedDataObjectProperties>");
    insertBefore("</ds:Signature>", "<ds:Object Id=\"Data_1\">U2VsdmFybw==</ds:Object>");
    return dir.Write("data-objects.xml", text);
  };
  const std::string base64 =
      "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/></ds:Transforms>";
  const std::string filter2 =
      "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
      "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"intersect\">/</f:XPath>"
      "</ds:Transform></ds:Transforms>";
  struct Case {
    const char* what;
    std::string transforms, token;
    std::vector<std::string> result;  // the RESULT field and what follows it
  } cases[] = {
      {"Base64", base64, token, {"unchecked", "Unsupported transform: \"http://www.w3.org/2000/09/xmldsig#base64\"."}},
      {"XPath Filter 2.0", filter2, token, {"unchecked", "Unsupported transform: \"http://www.w3.org/2002/06/xmldsig-filter2\"."}},
      {"no transform", "", token, {"mismatch"}},
      {"an unknown imprint hash", "", unknownHash, {"unchecked", "Unknown hash algorithm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolResult r = ProbeTimestamps(document(c.transforms, c.token));
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0].at(1), "AllDataObjectsTimeStamp");
    EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 5, lines[0].end()), c.result) << r.out;
  }
}

// A time-stamp of version 1.1.1 covers what its HashDataInfo children name, each uri through its
// transforms, in their order, not what its property covers by default. Over tokens the lxml
// oracle made, the probe agrees with the oracle: an edit of what is named breaks them, an edit of
// the SignatureValue does not. Data that cannot be computed (a transform not run, a uri naming
// nothing at hand) leaves a token "unchecked", never matching or not.
TEST(XAdESTimestampProbe, HashDataInfoNamesWhatAVersion111TimeStampCovers) {
  const std::string token = ToUTF8(ConvertToBase64String(ReadFileBytes(kValidation + "tsp_sha256.tst")));
  auto document = [](const std::string& property, const std::string& hashDataInfos, const std::string& encapsulated) {
    return "<Belge xmlns=\"urn:selvaro:test\" xmlns:oa=\"urn:selvaro:test:unused\">\n<ds:Signature " +
           std::string(kDSDecl) +
           " Id=\"Signature_1\"><ds:SignedInfo><ds:CanonicalizationMethod "
           "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><ds:SignatureMethod "
           "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/><ds:Reference URI=\"#Data_1\"><ds:DigestMethod "
           "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference>"
           "</ds:SignedInfo><ds:SignatureValue Id=\"SignatureValue_1\">U2VsdmFybw==</ds:SignatureValue>"
           "<ds:Object Id=\"Data_1\"><Veri>ığüşöç</Veri></ds:Object><ds:Object><xades:QualifyingProperties "
           "xmlns:xades=\"http://uri.etsi.org/01903/v1.1.1#\" Target=\"#Signature_1\"><xades:UnsignedProperties>"
           "<xades:UnsignedSignatureProperties><xades:" + property + ">" + hashDataInfos +
           "<xades:EncapsulatedTimeStamp>" + encapsulated + "</xades:EncapsulatedTimeStamp></xades:" + property +
           "></xades:UnsignedSignatureProperties></xades:UnsignedProperties></xades:QualifyingProperties></ds:Object>"
           "</ds:Signature>\n</Belge>\n";
  };
  auto hashDataInfo = [](const std::string& uri, const std::string& transforms = "") {
    return "<xades:HashDataInfo uri=\"" + uri + "\">" + transforms + "</xades:HashDataInfo>";
  };
  auto transform = [](const std::string& transformsPrefix, const std::string& algorithm) {
    return "<" + transformsPrefix + ":Transforms><ds:Transform Algorithm=\"" + algorithm + "\"/></" + transformsPrefix +
           ":Transforms>";
  };
  const std::string exclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
  const std::string xpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
  const std::string signatureValue = ">U2VsdmFybw==<", data = "<Veri>ığüşöç</Veri>";
  struct Case {
    const char* what;
    std::string property, hashDataInfos;
    bool stamped;           // tokens from the oracle over what it names, else a token over other data
    std::string from, to;   // an edit after stamping ("": none)
    const char* oracle;     // "": the oracle does not read it
    std::vector<std::string> result;  // the RESULT field and what follows it
  } cases[] = {
      {"one element", "SignatureTimeStamp", hashDataInfo("#Data_1"), true, "", "", "ok", {"match"}},
      {"one element, the SignatureValue edited", "SignatureTimeStamp", hashDataInfo("#Data_1"), true, signatureValue,
       ">U2VsdmFyby4=<", "ok", {"match"}},
      {"one element, that element edited", "SignatureTimeStamp", hashDataInfo("#Data_1"), true, data,
       "<Veri>İĞÜŞÖÇ</Veri>", "failed", {"mismatch"}},
      {"two elements, in their order", "SignatureTimeStamp",
       hashDataInfo("#Data_1") + hashDataInfo("#SignatureValue_1"), true, "", "", "ok", {"match"}},
      {"exclusive canonicalization in the schema's Transforms", "SignatureTimeStamp",
       hashDataInfo("#Data_1", transform("xades", exclusive)), true, "", "", "ok", {"match"}},
      {"exclusive canonicalization in ds:Transforms", "SignatureTimeStamp",
       hashDataInfo("#Data_1", transform("ds", exclusive)), true, "", "", "ok", {"match"}},
      {"a SigAndRefs time-stamp", "SigAndRefsTimeStamp", hashDataInfo("#Data_1"), true, "", "", "ok", {"match"}},
      {"an XPath transform", "SignatureTimeStamp", hashDataInfo("#Data_1", transform("xades", xpath)), false, "", "", "",
       {"unchecked", "Unsupported transform: \"" + xpath + "\"."}},
      {"a uri naming no element", "SignatureTimeStamp", hashDataInfo("#Nowhere"), false, "", "", "",
       {"unchecked", "HashDataInfo names no data at hand: \"#Nowhere\"."}},
      {"a uri outside the document", "SignatureTimeStamp", hashDataInfo("http://example.com/data"), false, "", "", "",
       {"unchecked", "HashDataInfo names no data at hand: \"http://example.com/data\"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string file = dir.Write("made.xml", document(c.property, c.hashDataInfos, c.stamped ? "AA==" : token));
    if (c.stamped) {
      Shell("'" + kFixtures + "timestamp_oracle.py' stamp '" + file + "' '" + dir.File("stamped.xml") + "'");
      std::string text = ReadFileText(dir.File("stamped.xml"));
      if (!c.from.empty()) {
        ASSERT_NE(text.find(c.from), std::string::npos);
        text.replace(text.find(c.from), c.from.size(), c.to);
      }
      file = dir.Write("edited.xml", text);
    }
    if (*c.oracle) {
      EXPECT_EQ(OracleResults(file), c.property + "=" + c.oracle);
    }
    const ToolResult r = ProbeTimestamps(file);
    EXPECT_EQ(r.status, c.result[0] == "match" ? 0 : 1);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0].at(1), c.property);
    EXPECT_EQ(std::vector<std::string>(lines[0].begin() + 5, lines[0].end()), c.result) << r.out;
  }
}

TEST(XAdESTimestampProbe, ExitCodes) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* outContains;
  } cases[] = {
      {"no time-stamps", {"timestamps", kCountersign + "service.xml"}, 1, ""},
      {"a token that is no token", {"timestamps", kFixtures + "signed-t.xml"}, 1, "\t-\t-\tundecodable\n"},
      {"a time-stamp command that fails",
       {"sign", "--key", kCountersign + "seal.key.pem", "--cert", kCountersign + "seal.pem", "--timestamp-cmd", "false",
        kCountersign + "service.xml", dir.File("out.xml")},
       2, ""},
      {"a time-stamp command that answers nonsense",
       {"sign", "--key", kCountersign + "seal.key.pem", "--cert", kCountersign + "seal.pem", "--timestamp-cmd",
        "cat >/dev/null; echo nonsense", kCountersign + "service.xml", dir.File("out.xml")},
       2, ""},
      {"no certificate",
       {"sign", "--timestamp-cmd", kFixtures + "test_tsa.sh", kCountersign + "service.xml", dir.File("out.xml")}, 2, ""},
      {"two files to check", {"timestamps", "a", "b"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kProbe, "xades"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.outContains), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.xml")));
  }
}

}  // namespace
}  // namespace selvaro
