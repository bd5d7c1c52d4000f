// The probe's "xmldsig verify" (the signature loader, each reference digested again through its
// own transforms, the SignatureValue checked over the canonical SignedInfo) against xmlsec1 on
// documents xmlsec1 signed in many shapes, on tampered copies of them and on wrapped Ids.
#include "XMLDSigTestUtil.h"

namespace selvaro::xmldsigtest {
namespace {

struct Case {
  const char* file;
  const char* xmlsecIds;     // --id-attr options the references need
  const char* nodeIds;       // signatures xmlsec1 verifies one by one (empty: the only one)
  const char* trusted;       // a CA certificate xmlsec1 trusts (empty: the signer's certificate is the key)
  const char* probeOptions;  // what the probe is given besides the file
  const char* covered;       // a text the signatures cover, and what it is changed into
  const char* changed;
  const char* idElement;     // an element a reference names by Id (empty: none)
  const char* hmacKey = "";  // the secret of an HMAC signature, for both tools
  int status = 0;            // the probe's exit: 0 verified, 1 does not match, 2 refused
  const char* reported = ""; // what the probe says of a signature that does not verify
  bool xmlsecVerifies = true;
};

const Case kCases[] = {
    {"enveloped.xml", "", "", "", "", "ortakları", "ortaklari", ""},
    {"by-id-exclusive.xml", "--id-attr:Id Data", "", "", "", ">text<", ">texT<",
     "<a:Data Id=\"data\" b:attr=\"x\"><b:child kept:flag=\"1\">text</b:child></a:Data>"},
    {"with-comments.xml", "--id-attr:Id Data", "", "", "", "kept text", "kept text!",
     "<Data Id=\"data\"><!-- dropped by the same-document URI -->kept text<x/><!-- also dropped --></Data>"},
    {"two-signatures.xml", "--id-attr:Id Data", "first second", "", "--cert signer.pem", "payload", "paylaod",
     "<Data Id=\"data\">payload</Data>"},
    {"portal.xml", "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties", "", "", "",
     "2024-03-05T07:08:09Z", "2024-03-05T07:08:10Z", ""},
    {"counter-signed.xml",
     "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties "
     "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:SignatureValue",
     "Signature_1 CounterSignature_1", "", "", "GIB2024000000001", "GIB2024000000002", ""},
    // A processing instruction before the document element is part of URI="".
    {"shapes/pi-outside.xml", "", "", "", "", "invoice.xsl", "invoice2.xsl", ""},
    {"shapes/exclusive-prefixes.xml", "--id-attr:Id urn:envelope:Body", "", "", "", "content ", "contents ",
     "<env:Body Id=\"body\"><a:Payload a:kind=\"x\">content <unused:note/></a:Payload></env:Body>"},
    // The comment inside SignedInfo is signed: SignedInfo is canonicalized with comments.
    {"shapes/comments-in-signedinfo.xml", "--id-attr:Id Data", "", "", "", "that the SignedInfo", "that SignedInfo",
     "<Data Id=\"data\">value<!-- left out: the reference is by Id --></Data>"},
    {"shapes/several-references.xml", "--id-attr:Id urn:order:line", "", "", "", "Defter", "Defteri",
     "<line Id=\"l2\" qty=\"1\">Defter</line>"},
    {"shapes/enveloping.xml", "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object", "", "", "", "wrapped",
     "unwrapped",
     "<Object Id=\"object\"><payload xmlns=\"urn:payload\" n=\"1\">wrapped <b>content</b></payload></Object>"},
    // The referenced element inherits the default namespace and xml:lang of its ancestors.
    {"shapes/inherited-context.xml", "--id-attr:Id urn:p:part", "", "", "", "xml:lang=\"tr\"", "xml:lang=\"en\"",
     "<p:part Id=\"part\" p:n=\"1\"><leaf>inherits the default namespace and xml:lang</leaf></p:part>"},
    {"shapes/non-ascii.xml", "", "", "", "", "Çalışma", "Calışma", ""},
    {"shapes/crlf.xml", "", "", "", "", "second", "Second", ""},
    // X509Data carries the signer's certificate and the CA's; the probe takes the key from it.
    {"shapes/chain.xml", "", "", "ca.pem", "", "a CA issued", "a CA isued", ""},
    // HMAC-SHA256 cut to 128 bits and whole, under the right key and a wrong one.
    {"hmac/hmac-128.xml", "", "", "", "--hmac-key hmac.key", "by an HMAC", "by a HMAC", "", "hmac.key"},
    {"hmac/hmac-256.xml", "", "", "", "--hmac-key hmac.key", "by an HMAC", "by a HMAC", "", "hmac.key"},
    {"hmac/hmac-128.xml", "", "", "", "--hmac-key hmac-other.key", "", "", "", "hmac-other.key", 1,
     "the SignatureValue does not match", false},
    {"hmac/hmac-256.xml", "", "", "", "--hmac-key hmac-other.key", "", "", "", "hmac-other.key", 1,
     "the SignatureValue does not match", false},
    // Refused at load: an HMAC cut to fewer bits than 80 or half the hash (xmlsec1 here only
    // holds to 80, so it takes the 80-bit one), a length that is not a number, and a SignedInfo
    // without a Reference, whose value is right but covers nothing.
    {"hmac/hmac-40.xml", "", "", "", "--hmac-key hmac.key", "", "", "", "hmac.key", 2,
     "HMACOutputLength 40 is refused for http://www.w3.org/2001/04/xmldsig-more#hmac-sha256: it must be from 128 "
     "to 256 bits.",
     false},
    {"hmac/hmac-80.xml", "", "", "", "--hmac-key hmac.key", "", "", "", "hmac.key", 2, "HMACOutputLength 80 is refused",
     true},
    {"hmac/hmac-text.xml", "", "", "", "--hmac-key hmac.key", "", "", "", "hmac.key", 2,
     "'ĸİ' is not a valid integer value", false},
    {"no-reference.xml", "", "", "", "", "", "", "", "", 2, "SignedInfo has no Reference element.", false},
};

testsupport::ToolResult ProbeVerify(const std::string& path, const std::string& options) {
  return RunShell("cd " + ShellQuote(Fixture("")) + " && " + SELVARO_PROBE + " xmldsig verify " + ShellQuote(path) + " " +
                  options);
}

int Xmlsec(const Case& c, const std::string& path) {
  std::string keys = *c.trusted ? "--trusted-pem " + ShellQuote(Fixture(c.trusted)) : "";
  if (*c.hmacKey) keys = "--hmackey " + ShellQuote(Fixture(c.hmacKey));
  return XmlsecVerifyFile(path, c.xmlsecIds, c.nodeIds, keys);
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

TEST(XMLDSigVerifyOracle, AgreesWithXmlsecOnSignedShapes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.probeOptions);
    std::string path = Fixture(c.file);
    EXPECT_EQ(Xmlsec(c, path) == 0, c.xmlsecVerifies);
    testsupport::ToolResult r = ProbeVerify(path, c.probeOptions);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE((c.status == 1 ? r.out : r.err).find(c.reported), std::string::npos) << r.out << r.err;
      continue;
    }
    std::istringstream lines(r.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(line.ends_with(": verified")) << line;
    EXPECT_EQ(count, std::max<int>(1, std::count(c.nodeIds, c.nodeIds + strlen(c.nodeIds), ' ') + (*c.nodeIds ? 1 : 0)));
  }
}

// A changed SignatureValue, DigestValue or signed text never verifies, and the probe says what
// failed; xmlsec1 refuses the same copies.
TEST(XMLDSigVerifyOracle, TamperedCopiesNeverVerify) {
  for (const Case& c : kCases) {
    if (c.status != 0) continue;
    SCOPED_TRACE(c.file);
    const std::string original = ReadFileText(Fixture(c.file));
    struct Tamper {
      const char* what;
      std::string text;
      const char* reported;
    } tampered[] = {
        {"SignatureValue", FlipBase64(original, "SignatureValue"), "the SignatureValue does not match"},
        {"DigestValue", FlipBase64(original, "DigestValue"), "reference 1 "},
        {"signed text", Replace(original, c.covered, c.changed), "does not match"},
    };
    for (const Tamper& t : tampered) {
      SCOPED_TRACE(t.what);
      TempDir dir;
      std::string path = dir.Write("tampered.xml", t.text);
      EXPECT_NE(Xmlsec(c, path), 0);
      testsupport::ToolResult r = ProbeVerify(path, c.probeOptions);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(t.reported), std::string::npos) << r.out;
    }
  }
}

// Signature wrapping: a forged copy of the signed element with the same Id next to it. xmlsec1
// refuses two elements with one Id; so does the loader, and the probe verifies nothing.
TEST(XMLDSigVerifyOracle, WrappedIdsAreRefused) {
  int wrapped = 0;
  for (const Case& c : kCases) {
    if (!*c.idElement) continue;
    SCOPED_TRACE(c.file);
    std::string element = c.idElement;
    std::string forged = element;
    forged.insert(forged.find('>') + 1, "forged ");
    TempDir dir;
    std::string path = dir.Write("wrapped.xml", Replace(ReadFileText(Fixture(c.file)), element, forged + element));
    EXPECT_NE(Xmlsec(c, path), 0);
    testsupport::ToolResult r = ProbeVerify(path, c.probeOptions);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("Duplicate element Id"), std::string::npos) << r.err;
    ++wrapped;
  }
  EXPECT_GE(wrapped, 5);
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

}  // namespace
}  // namespace selvaro::xmldsigtest
