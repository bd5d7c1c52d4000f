// Signer settings the program never uses, each judged by an outside tool: xmlsec1 verifies the
// MAC, canonicalization, placement, remote-signing and layout modes; openssl checks RSA-PSS
// values (xmlsec1 here has no PSS) over libxml2's canonical SignedInfo, with the parameters the
// document itself states.
#include <regex>

#include "XMLDSigTestUtil.h"
#include "security/base/SBCompilerWarnings.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSigner.h"
#include "tests/support/LibXml2C14N.h"

namespace selvaro::xmldsigtest {
namespace {

const char kDSig[] = "http://www.w3.org/2000/09/xmldsig#";

// A signer over doc with the fixture signer's key, one enveloped reference over the document.
struct Signer {
  std::unique_ptr<TElX509Certificate> cert;
  TElXMLKeyInfoX509Data keyData;
  TElXMLSigner signer;
  Signer(TElXMLDOMDocument& doc, bool withKey = true) : cert(SignerCertificate(withKey)) {
    keyData.SetCertificate(cert.get());
    keyData.SetIncludeDataParams(XkidBit(xkidX509Certificate));
    signer.SetKeyData(&keyData);
    signer.SetSignatureMethod(xsmRSA_SHA256);
    TElXMLReference* ref = AddReference(u"", xdmSHA256);
    ref->SetURINode(&doc);
    ref->GetTransformChain().AddEnvelopedSignatureTransform();
  }
  TElXMLReference* AddReference(UStringView uri, TElXMLDigestMethod digest) {
    TElXMLReference* ref = signer.GetReferences().GetReference(signer.GetReferences().Add());
    ref->SetURI(uri);
    ref->SetDigestMethod(digest);
    return ref;
  }
  std::string SignInto(TElXMLDOMDocument& doc) {
    signer.UpdateReferencesDigest();
    signer.Sign();
    TElXMLDOMNode* node = doc.GetDocumentElement();
    signer.Save(node);
    return SaveText(doc);
  }
};

int Xmlsec(const std::string& text, const std::string& ids = "", const std::string& keys = "") {
  TempDir dir;
  return XmlsecVerifyFile(dir.Write("signed.xml", text), ids, "", keys);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return std::string();
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

// openssl's verdict on an RSA-PSS SignatureValue of the document, with the hash, mask hash and
// salt length stated in it (none stated: what the method's name says).
int OpensslPSSVerify(const std::string& text, const std::string& hash, const std::string& salt) {
  TempDir dir;
  std::string canonical = testsupport::LibXml2CanonicalizeElement(text, "SignedInfo", kDSig, false);
  std::string value = Between(text, "<ds:SignatureValue>", "<");
  ByteArray sig = ConvertFromBase64String(FromUTF8(value));
  dir.Write("signed-info", canonical);
  dir.Write("sig", ByteSpan(sig.data(), sig.size()));
  std::string pub = RunShell("openssl x509 -pubkey -noout -in " + ShellQuote(Fixture("signer.pem"))).out;
  dir.Write("pub.pem", pub);
  return RunShell("cd " + ShellQuote(dir.Path().string()) + " && openssl dgst -" + hash +
                  " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + salt + " -sigopt rsa_mgf1_md:" + hash +
                  " -verify pub.pem -signature sig signed-info >/dev/null 2>&1")
      .status;
}

TEST(XMLSignerModes, RSAPSSValuesAreWhatTheDocumentStates) {
  struct Case {
    TElXMLSignatureMethod method;
    std::unique_ptr<TElXMLRSAPSSParameters> params;
    const char* hash;  // openssl's name of the digest the document states
  };
  auto sha384 = std::make_unique<TElXMLRSAPSSParameters>();
  sha384->SetDigestMethod(xdmSHA384);
  sha384->SetSaltLength(20);
  Case cases[3];
  cases[0] = {xsmRSA_PSS, std::move(sha384), "sha384"};
  cases[1] = {xsmRSA_PSS, nullptr, "sha256"};
  cases[2] = {xsmRSA_PSS_SHA512_MGF1, nullptr, "sha512"};
  for (Case& c : cases) {
    SCOPED_TRACE(c.hash);
    auto doc = LoadXML("<doc><a>PSS</a></doc>");
    Signer s(*doc);
    s.signer.SetSignatureMethod(c.method);
    s.signer.SetSignatureMethodParameters(c.params.get());
    std::string text = s.SignInto(*doc);
    SCOPED_TRACE(text);
    std::smatch salt;
    std::string stated = std::regex_search(text, salt, std::regex("<pss:SaltLength>([0-9]+)</pss:SaltLength>"))
                             ? salt[1].str()
                             : "digest";
    if (c.params) {
      EXPECT_EQ(stated, "20");
      EXPECT_NE(text.find("<pss:RSAPSSParams xmlns:pss=\"http://www.w3.org/2007/05/xmldsig-more#\">"
                          "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#sha384\"/>"
                          "<pss:MaskGenerationFunction Algorithm=\"http://www.w3.org/2007/05/xmldsig-more#MGF1\">"),
                std::string::npos);
    }
    EXPECT_EQ(OpensslPSSVerify(text, c.hash, stated), 0);
    // Another salt length than the stated one does not verify: the check is not blind.
    EXPECT_NE(OpensslPSSVerify(text, c.hash, stated == "20" ? "32" : "20"), 0);

    // Loaded again, the parameters are read back and the probe verifies the value with them.
    auto again = LoadXML(text);
    TElXMLVerifier loader;
    loader.Load(again->GetDocumentElement());
    EXPECT_EQ(loader.GetSignatureMethod(), c.method);
    auto* read = dynamic_cast<TElXMLRSAPSSParameters*>(loader.GetSignatureMethodParameters());
    ASSERT_EQ(read != nullptr, c.params != nullptr);
    if (read) {
      EXPECT_EQ(read->GetDigestMethod(), xdmSHA384);
      EXPECT_EQ(read->GetSaltLength(), 20);
      EXPECT_EQ(read->GetTrailerField(), 1);
      EXPECT_EQ(read->GetMaskGenerationFunction(), 513);
    }
    TempDir dir;
    EXPECT_EQ(RunShell(std::string(SELVARO_PROBE) + " xmldsig verify " + ShellQuote(dir.Write("pss.xml", text))).status, 0);
  }
}

TEST(XMLSignerModes, RSAPSSParameterErrors) {
  auto doc = LoadXML("<doc/>");
  Signer s(*doc);
  s.signer.SetSignatureMethod(xsmRSA_PSS);
  TElXMLGOSTR3411Parameters gost;
  s.signer.SetSignatureMethodParameters(&gost);
  ExpectError<EElXMLSecurityError>([&] { s.signer.Sign(); }, 725786, "RSA-PSS parameters expected");

  auto other = LoadXML(
      "<pss:RSAPSSParams xmlns:pss='http://www.w3.org/2007/05/xmldsig-more#' "
      "xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:DigestMethod "
      "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><pss:MaskGenerationFunction><ds:DigestMethod "
      "Algorithm='http://www.w3.org/2000/09/xmldsig#sha1'/></pss:MaskGenerationFunction></pss:RSAPSSParams>");
  TElXMLRSAPSSParameters params;
  // A mask hash other than the signature's cannot be honoured.
  EXPECT_THROW(params.LoadFromXML(other->GetDocumentElement()), EElXMLSecurityError);
  auto defaults = LoadXML(
      "<pss:RSAPSSParams xmlns:pss='http://www.w3.org/2007/05/xmldsig-more#' "
      "xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:DigestMethod "
      "Algorithm='http://www.w3.org/2001/04/xmldsig-more#sha384'/></pss:RSAPSSParams>");
  params.LoadFromXML(defaults->GetDocumentElement());
  EXPECT_EQ(params.GetDigestMethod(), xdmSHA384);
  EXPECT_EQ(params.GetSaltLength(), 48);  // as long as the digest when not stated
  auto wrong = LoadXML("<Other/>");
  ExpectError<EElXMLError>([&] { params.LoadFromXML(wrong->GetDocumentElement()); }, 725009, "Invalid XML element.");
}

TEST(XMLSignerModes, MACSignaturesVerifyWithTheSharedKey) {
  TempDir dir;
  const std::string secret = "a shared secret of some length";
  std::string keyFile = dir.Write("hmac.key", secret);
  for (TElXMLMACMethod method :
       {xmmHMAC_MD5, xmmHMAC_SHA1, xmmHMAC_SHA224, xmmHMAC_SHA256, xmmHMAC_SHA384, xmmHMAC_SHA512}) {
    SCOPED_TRACE(static_cast<int>(method));
    auto doc = LoadXML("<doc><a>MAC</a></doc>");
    Signer s(*doc);
    TElXMLKeyInfoHMACData key;
    key.GetKey().SetKey(testsupport::BytesOf(secret));
    s.signer.SetKeyData(&key);
    s.signer.SetSignatureMethodType(xmtMAC);
    s.signer.SetMACMethod(method);
    std::string text = s.SignInto(*doc);
    SCOPED_TRACE(text);
    EXPECT_EQ(Xmlsec(text, "", "--hmackey " + ShellQuote(keyFile)), 0);
    EXPECT_NE(Xmlsec(text, "", "--hmackey " + ShellQuote(dir.Write("other.key", "another secret"))), 0);
    // The secret is never written, and KeyInfo has nothing to show.
    EXPECT_EQ(text.find("KeyInfo"), std::string::npos);
    EXPECT_NE(text.find("<ds:HMACOutputLength>" + std::to_string(MACMethodOutputLength(method)) + "<"),
              std::string::npos);
  }
  auto doc = LoadXML("<doc/>");
  Signer s(*doc);
  s.signer.SetSignatureMethodType(xmtMAC);
  ExpectError<EElXMLSecurityError>([&] { s.signer.Sign(); }, 725771, "HMAC key data expected.");
  // No provider here computes RIPEMD-160: the MAC is refused by the crypto layer, nothing is signed.
  TElXMLKeyInfoHMACData key;
  key.GetKey().SetKey(testsupport::BytesOf(secret));
  s.signer.SetKeyData(&key);
  s.signer.SetMACMethod(xmmHMAC_RIPEMD160);
  s.signer.Sign();
  TElXMLDOMNode* node = doc->GetDocumentElement();
  try {
    s.signer.Save(node);
    ADD_FAILURE() << "an HMAC-RIPEMD160 value was computed";
  } catch (const ERadadeRadizavoError& e) {
    EXPECT_TRUE(s.signer.GetSignature().GetSignatureValue().GetValue().empty()) << e.what();
  }
}

// A reference by Id to the document element names that element alone: what stands beside it
// belongs to URI="" only. libxml2 gives the node set of "#r" without the signature.
TEST(XMLSignerModes, ReferenceByIdToTheDocumentElementIsThatElement) {
  const char xml[] =
      "<?pi before?><!-- c --><r Id='r'><a/><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
      "Id='s'/></r><?pi after?>";
  auto doc = LoadXML(xml);
  TElXMLReference ref;
  ref.SetURI(u"#r");
  ref.SetDigestMethod(xdmSHA256);
  ref.SetURINode(doc->GetDocumentElement());
  ref.GetTransformChain().AddEnvelopedSignatureTransform();
  ref.UpdateDigestValue();
  std::string canonical = testsupport::LibXml2Canonicalize(xml, testsupport::LibXml2Mode::C14N10, false, "r", "", {"s"});
  EXPECT_EQ(canonical, "<r Id=\"r\"><a></a></r>");
  EXPECT_EQ(ref.GetDigestValue(),
            CalculateDigest(canonical.data(), static_cast<int32_t>(canonical.size()), xdmSHA256));
  // The same element under URI="" is the whole document.
  ref.SetURI(u"");
  ref.UpdateDigestValue();
  std::string whole = testsupport::LibXml2Canonicalize(xml, testsupport::LibXml2Mode::C14N10, false, "", "", {"s"});
  EXPECT_EQ(ref.GetDigestValue(), CalculateDigest(whole.data(), static_cast<int32_t>(whole.size()), xdmSHA256));
}

// Canonicalizations, placements and signature methods, in signer-modes.cases beside the fixtures.
std::vector<testsupport::TestCase> Modes() {
  return testsupport::TestCaseTable::Read(Fixture("signer-modes.cases"),
                                          {"name", "canonicalization", "prefixes", "placement", "signature_method"})
      .RequireOneOf("placement", {"enveloped", "detached"})
      .Rows();
}

class XMLSignerModesSettings : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XMLSignerModesSettings, CanonicalizationsPlacementsAndSeveralReferences) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const TElXMLCanonicalizationMethod method = URIToCanonicalizationMethod(FromUTF8(c["canonicalization"]));
  const TElXMLSignatureMethod signatureMethod = URIToSignatureMethod(FromUTF8(c["signature_method"]));
  const bool detached = c["placement"] == "detached";
  auto doc = LoadXML(
      "<doc xmlns='urn:d' xmlns:p='urn:p' xml:lang='tr'><p:a Id='a'>bir<!--c--></p:a><b Id='b' p:x='1'>iki</b></doc>");
  Signer s(*doc);
  s.signer.SetSignatureType(detached ? xstDetached : xstEnveloped);
  s.signer.SetSignatureMethod(signatureMethod);
  s.signer.SetCanonicalizationMethod(method);
  if (!c["prefixes"].empty()) s.signer.SetInclusiveNamespacesPrefixList(FromUTF8(c["prefixes"]));
  if (detached) s.signer.GetReferences().Delete(0);  // a detached signature covers no envelope
  s.AddReference(u"#a", xdmSHA1)->SetURINode(FindElementById(doc->GetDocumentElement(), u"a"));
  TElXMLReference* b = s.AddReference(u"#b", xdmSHA512);
  b->SetURINode(FindElementById(doc->GetDocumentElement(), u"b"));
  b->GetTransformChain().AddCanonicalizationTransform(xcmExclCanon);
  std::string text = s.SignInto(*doc);
  EXPECT_EQ(Xmlsec(text, "--id-attr:Id urn:p:a --id-attr:Id urn:d:b"), 0) << text;
  // SignedInfo names the canonicalization and the signature method by the URIs of the table.
  EXPECT_NE(text.find("<ds:CanonicalizationMethod Algorithm=\"" + c["canonicalization"] + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("<ds:SignatureMethod Algorithm=\"" + c["signature_method"] + "\""), std::string::npos) << text;
  if (!c["prefixes"].empty()) {
    EXPECT_NE(text.find("PrefixList=\"" + c["prefixes"] + "\""), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, XMLSignerModesSettings, ::testing::ValuesIn(Modes()), testsupport::TestCaseName());

TEST(XMLSignerModes, EnvelopingSignatureWrapsTheContent) {
  auto doc = LoadXML("<root><payload n='1'>içerik <b>kalın</b></payload></root>");
  Signer s(*doc);
  s.signer.GetReferences().Delete(0);
  s.signer.SetSignatureType(xstEnveloping);
  s.signer.SetEnvelopingObjectID(u"object-1");
  s.AddReference(u"#object-1", xdmSHA256);
  s.signer.Sign();
  TElXMLDOMNode* node = doc->GetDocumentElement()->GetFirstChild();
  s.signer.Save(node);
  EXPECT_EQ(node->GetLocalName(), u"Signature");
  std::string text = SaveText(*doc);
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("<root><ds:Signature"), std::string::npos);
  EXPECT_NE(text.find("<ds:Object Id=\"object-1\"><payload n='1'>içerik <b>kalın</b></payload></ds:Object>"),
            std::string::npos);
  EXPECT_EQ(Xmlsec(text, "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"), 0);
}

TEST(XMLSignerModes, DetachedSignatureOverAFileBeside) {
  TempDir dir;
  const std::string data = "bytes of a file beside the signature\n";
  dir.Write("data.txt", data);
  DetachedSigner detached(xsmRSA_SHA512, u"data.txt", data);
  TElXMLSigner& signer = detached.signer;
  signer.UpdateReferencesDigest();
  signer.Sign();
  TElXMLDOMNode* node = nullptr;
  signer.Save(node);
  std::string text = SaveText(*node->GetOwnerDocument());
  dir.Write("detached.xml", text);
  // xmlsec1 reads the file a relative URI names from where it runs.
  const std::string verify =
      "cd " + ShellQuote(dir.Path().string()) + " && " +
      testsupport::XmlsecVerifyCommand("detached.xml",
                                       {.certPem = Fixture("signer.pem"), .options = "--enabled-reference-uris remote"}) +
      " >/dev/null 2>&1";
  EXPECT_EQ(RunShell(verify).status, 0) << text;
  dir.Write("data.txt", data + "changed");
  EXPECT_NE(RunShell(verify).status, 0);
}

// The handler stands in for the private key: here openssl signs the digest it is given, and the
// certificate in KeyInfo has no private key of its own.
TEST(XMLSignerModes, RemoteSigningReplacesThePrivateKeyOperation) {
  auto doc = LoadXML("<doc><a>uzaktan</a></doc>");
  Signer s(*doc, false);
  int calls = 0;
  s.signer.SetOnRemoteSign([&](TElXMLSigner& sender, const ByteArray& hash, ByteArray& signature) {
    EXPECT_EQ(&sender, &s.signer);
    EXPECT_EQ(hash.size(), 32u);
    ++calls;
    TempDir dir;
    dir.Write("hash", ByteSpan(hash.data(), hash.size()));
    testsupport::ToolResult r = RunShell("openssl pkeyutl -sign -inkey " + ShellQuote(Fixture("signer.key")) +
                                         " -pkeyopt digest:sha256 -in " + ShellQuote(dir.File("hash")) + " | base64 -w0");
    signature = ConvertFromBase64String(FromUTF8(r.out));
  });
  std::string text = s.SignInto(*doc);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Xmlsec(text), 0) << text;
  EXPECT_NE(text.find("<ds:X509Certificate>"), std::string::npos);

  // Without a handler, a certificate without its private key cannot sign.
  auto other = LoadXML("<doc/>");
  Signer plain(*other, false);
  ExpectError<EElXMLSecurityError>([&] { plain.signer.Sign(); }, 725773, "RSA key data expected.");
  // With a handler, neither key data nor key material is needed.
  TElXMLSigner keyless;
  keyless.SetOnRemoteSign([](TElXMLSigner&, const ByteArray&, ByteArray& signature) { signature = ByteArray{1, 2, 3}; });
  keyless.SetSignatureMethod(xsmRSA_SHA256);
  keyless.SetSignatureType(xstDetached);
  TElXMLReference* ref = keyless.GetReferences().GetReference(keyless.GetReferences().Add());
  ref->SetURIData(testsupport::BytesOf("x"));
  keyless.UpdateReferencesDigest();
  TElXMLDOMNode* node = nullptr;
  keyless.Save(node);
  EXPECT_EQ(keyless.GetSignature().GetSignatureValue().GetValue(), (ByteArray{1, 2, 3}));
}

// Formatting events lay the signature out while it is written; the layout is signed as written.
TEST(XMLSignerModes, FormattingEventsLayOutWhatIsSigned) {
  auto doc = LoadXML("<doc>\n  <a>düzen</a>\n</doc>");
  Signer s(*doc);
  std::vector<std::string> paths;
  s.signer.SetOnFormatElement([&](TElXMLSigner&, TElXMLDOMElement* e, int32_t level, const UString& path,
                                  UString& start, UString& end) {
    paths.push_back(std::to_string(level) + " " + ToUTF8(path));
    EXPECT_EQ(ToUTF8(path).substr(ToUTF8(path).rfind('/') + 1), ToUTF8(e->GetNodeName()));
    SELVARO_GCC_IGNORE("-Wrestrict")  // GCC 12 at -O3: false positive on "literal" + temporary string
    start = u"\n" + UString(static_cast<size_t>(2 * level), u' ');
    SELVARO_GCC_IGNORE_END
    end = start;
  });
  int texts = 0;
  s.signer.SetOnFormatText([&](TElXMLSigner&, UString& text, TElXMLTextType type, int32_t, const UString&) {
    ++texts;
    if (type != ttBase64) return;
    UString lines;
    for (size_t i = 0; i < text.size(); i += 64) {
      if (i) lines += u'\n';
      lines += text.substr(i, 64);
    }
    text = lines;
  });
  std::string text = s.SignInto(*doc);
  SCOPED_TRACE(text);
  EXPECT_EQ(Xmlsec(text), 0);
  EXPECT_NE(text.find("\n    <ds:SignedInfo>\n      <ds:CanonicalizationMethod"), std::string::npos);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "1 /doc/ds:Signature"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "3 /doc/ds:Signature/ds:SignedInfo/ds:Reference"), paths.end());
  EXPECT_GE(texts, 3);  // DigestValue, SignatureValue, X509Certificate
  // The SignatureValue (2048 bits, 344 Base64 characters) is in lines of 64.
  std::string value = Between(text, "<ds:SignatureValue>", "</ds:SignatureValue>");
  EXPECT_EQ(std::count(value.begin(), value.end(), '\n'), 5) << value;
}

}  // namespace
}  // namespace selvaro::xmldsigtest
