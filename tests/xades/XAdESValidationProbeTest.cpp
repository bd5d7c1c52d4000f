// The probe signs forms C, X-L, X and A from the validation data it is given (--trusted, --ca,
// --crl, --ocsp; the test authority for the time-stamps): "xades form" names each, xmlsec1
// verifies each, the references hold the digests "openssl dgst" gives of the given files and the
// values hold the files themselves; a resave keeps every reference and value.
#include "XAdESTestUtil.h"

#include <filesystem>

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::TempDir;

std::string V(const std::string& name) { return kValidation + name; }

std::string XmlsecVerifies(const std::string& file) {
  return "xmlsec1 --verify --pubkey-cert-pem '" + V("xsigner.pem") +
         "' --enabled-key-data key-name --id-attr:Id 'http://uri.etsi.org/01903/v1.3.2#:SignedProperties' '" + file +
         "' >/dev/null 2>&1";
}

// Every text of the elements of that local name, one a line, in document order (xmllint's view).
std::string Texts(const std::string& file, const std::string& localName, const std::string& inside = "") {
  const std::string path = inside.empty() ? "//*[local-name()='" + localName + "']"
                                          : "//*[local-name()='" + inside + "']//*[local-name()='" + localName + "']";
  return Shell("xmllint --xpath \"" + path + "\" '" + file + "' 2>/dev/null | sed -e 's/<[^>]*>/\\n/g' | grep -v '^$' || true");
}

std::string Base64Digest(const std::string& algorithm, const std::string& file) {
  return Shell("openssl dgst -binary -" + algorithm + " '" + file + "' | base64 -w0") + "\n";
}

std::string Base64File(const std::string& file) { return Shell("base64 -w0 '" + file + "'") + "\n"; }

std::vector<std::string> Files(const testsupport::TestCase& c, const std::string& column) {
  return CaseFiles(c, column, kValidation);
}

const testsupport::TestCaseTable& ValidationForms() {
  static const testsupport::TestCaseTable table = [] {
    auto t = testsupport::TestCaseTable::Read(
        kFixtures + "validation_forms.cases",
        {"name", "form", "crls", "ocsp", "timestamp", "crl_refs", "ocsp_refs", "reason"});
    t.RequireOneOf("form", {"C", "X-L", "X", "A"}).RequireOneOf("timestamp", {"yes", "no"});
    for (const testsupport::TestCase& c : t.Rows())
      for (const char* column : {"crls", "ocsp", "crl_refs", "ocsp_refs"}) Files(c, column);
    return t;
  }();
  return table;
}

class XAdESValidationForm : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESValidationForm, SignedFromTheGivenData) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  std::string flags;
  for (const std::string& f : Files(c, "crls")) flags += " --crl '" + V(f) + "'";
  for (const std::string& f : Files(c, "ocsp")) flags += " --ocsp '" + V(f) + "'";
  if (c["timestamp"] == "yes") flags += " --timestamp-cmd '" + kFixtures + "test_tsa.sh'";
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<Belge xmlns=\"urn:selvaro:test\"><Veri>ığüşöç</Veri></Belge>\n");
  const std::string out = dir.File(c.name + ".xml");
  Shell(kProbe + " xades sign --key '" + V("xsigner.key.pem") + "' --cert '" + V("xsigner.pem") + "' --form " +
        c["form"] + " --trusted '" + V("ca.pem") + "' --ca '" + V("subca.pem") + "'" + flags + " '" + in + "' '" +
        out + "'");
  const std::string form = Shell(kProbe + " xades form '" + out + "'");
  EXPECT_EQ(form.substr(0, form.find('\t')), "XAdES-" + c["form"]);
  Shell(XmlsecVerifies(out));

  // The references: the sub CA and the CA by SHA-256 digest, and the revocation data given.
  std::string certificateDigests;
  for (const char* pem : {"subca.pem", "ca.pem"})
    certificateDigests +=
        Shell("openssl x509 -in '" + V(pem) + "' -outform DER | openssl dgst -binary -sha256 | base64 -w0") + "\n";
  EXPECT_EQ(Texts(out, "DigestValue", "CompleteCertificateRefs"), certificateDigests);
  std::string crlDigests, crlValues, responseDigests, responseValues;
  for (const std::string& f : Files(c, "crl_refs")) {
    crlDigests += Base64Digest("sha256", V(f));
    crlValues += Base64File(V(f));
  }
  for (const std::string& f : Files(c, "ocsp_refs")) {
    responseDigests += Base64Digest("sha256", V(f));
    responseValues += Base64File(V(f));
  }
  EXPECT_EQ(Texts(out, "DigestValue", "CRLRef"), crlDigests);
  EXPECT_EQ(Texts(out, "DigestValue", "OCSPRef"), responseDigests);
  const bool values = c["form"] == "X-L" || c["form"] == "A";
  EXPECT_EQ(Texts(out, "EncapsulatedCRLValue"), values ? crlValues : "");
  EXPECT_EQ(Texts(out, "EncapsulatedOCSPValue"), values ? responseValues : "");
  if (values) {
    std::string chain;
    for (const char* pem : {"xsigner.pem", "subca.pem", "ca.pem"})
      chain += Shell("openssl x509 -in '" + V(pem) + "' -outform DER | base64 -w0") + "\n";
    EXPECT_EQ(Texts(out, "EncapsulatedX509Certificate"), chain);
  }
  if (c["timestamp"] == "yes") {
    const std::string verdicts = Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + out + "'");
    EXPECT_EQ(verdicts.find("\tfailed"), std::string::npos) << verdicts;
    EXPECT_NE(verdicts.find(c["form"] == "A" ? "ArchiveTimeStamp\tok" : "RefsOnlyTimeStamp\tok"),
              std::string::npos)
        << verdicts;
  }

  // Loaded and written back, every reference and value stays as it was.
  const std::string resaved = dir.File(c.name + "-resaved.xml");
  Shell(kProbe + " xades resave '" + out + "' '" + resaved + "'");
  EXPECT_EQ(Shell("xmllint --c14n '" + resaved + "'"), Shell("xmllint --c14n '" + out + "'"));
  Shell(XmlsecVerifies(resaved));
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESValidationForm, ::testing::ValuesIn(ValidationForms().Rows()),
                         testsupport::TestCaseName());

// A key that is not the certificate's makes a signature no one can verify with the certificate:
// the probe refuses it and writes nothing; with the certificate's own key xmlsec1 verifies it.
TEST(XAdESValidationProbe, AKeyThatIsNotTheCertificatesSignsNothing) {
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<Belge xmlns=\"urn:selvaro:test\"/>\n");
  const std::string out = dir.File("out.xml");
  testsupport::ToolResult r =
      testsupport::RunTool({kProbe, "xades", "sign", "--key", V("subca.key.pem"), "--cert", V("xsigner.pem"), in, out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not verify with the certificate's public key"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  r = testsupport::RunTool({kProbe, "xades", "sign", "--key", V("xsigner.key.pem"), "--cert", V("xsigner.pem"), in, out});
  ASSERT_EQ(r.status, 0) << r.err;
  Shell(XmlsecVerifies(out));
}

TEST(XAdESValidationProbe, IncompleteDataWritesNothing) {
  TempDir dir;
  const std::string in = dir.Write("in.xml", "<Belge xmlns=\"urn:selvaro:test\"/>\n");
  const std::string out = dir.File("out.xml");
  // The CA's list about the sub CA is missing.
  testsupport::ToolResult r = testsupport::RunTool(
      {kProbe, "xades", "sign", "--key", V("xsigner.key.pem"), "--cert", V("xsigner.pem"), "--form", "C", "--trusted",
       V("ca.pem"), "--ca", V("subca.pem"), "--crl", V("crl_subca.der"), in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Collected validation information is not complete"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  // A revoked signer, told by the sub CA's list or its OCSP answer: the message names the
  // certificate by the serial number and revocation time openssl reads from the same data, the
  // number in decimal as the certificate identifiers write it, and says so.
  const std::string serialHex = Shell("openssl x509 -inform DER -in '" + V("xrevoked.der") + "' -noout -serial | cut -d= -f2 | tr -d '\\n'");
  const std::string serial = Shell("/usr/bin/python3 -c 'import sys; print(int(sys.argv[1], 16), end=\"\")' " + serialHex) + " in decimal";
  const std::string crlTime = Shell("date -u +%Y-%m-%dT%H:%M:%S -d \"$(openssl crl -inform DER -in '" + V("crl_subca.der") +
                                    "' -noout -text | sed -n 's/^ *Revocation Date: //p')\" | tr -d '\\n'");
  const std::string ocspTime = Shell("date -u +%Y-%m-%dT%H:%M:%S -d \"$(openssl ocsp -respin '" + V("ocsp_subca.der") +
                                     "' -resp_text -noverify 2>/dev/null | sed -n 's/^ *Revocation Time: //p')\" | tr -d '\\n'");
  ASSERT_FALSE(serialHex.empty());
  for (const auto& [data, time] : {std::pair{std::vector<std::string>{"--crl", V("crl_subca.der")}, crlTime},
                                   {std::vector<std::string>{"--ocsp", V("ocsp_subca.der")}, ocspTime}}) {
    SCOPED_TRACE(data[0]);
    ASSERT_EQ(time.size(), 19u);
    std::vector<std::string> command{kProbe,     "xades",  "sign",           "--key", V("xsigner.key.pem"),
                                     "--cert",   V("xrevoked.der"), "--form", "C",     "--trusted",
                                     V("ca.pem"), "--ca",  V("subca.pem"),   "--crl", V("crl_root.der")};
    command.insert(command.end(), data.begin(), data.end());
    command.insert(command.end(), {in, out});
    r = testsupport::RunTool(command);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Collected validation information is not complete: the certificate CN=XAdES Revoked Signer, "
                         "O=Selvaro Test, C=TR (serial number " + serial + ") is revoked since " + time),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  r = testsupport::RunTool({kProbe, "xades", "sign", "--key", V("xsigner.key.pem"), "--cert", V("xsigner.pem"),
                            "--form", "B", in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--form wants EPES, T, C, X, X-L or A"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace selvaro
