// The XAdES engine's time-stamps: the signer's steps for forms T, X and A (with the test
// authority as every client), the data-object time-stamps, the verifier's gathered tokens and
// the time-stamps it adds to a loaded signature. The judges are xmlsec1 for the signatures and
// timestamp_oracle.py (lxml's canonical XML and "openssl ts -verify") for every token.
#include "XAdESSigning.h"

#include "security/pki/SBTSPInfo.h"
#include "tests/support/LibXml2C14N.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

const UString kExclusiveC14N = u"http://www.w3.org/2001/10/xml-exc-c14n#";

// Every token of the document checks with the oracle; its lines ("PROPERTY<TAB>ok").
std::string OracleVerify(const std::string& file) {
  return Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'");
}

std::string XmlsecVerifyAll(const std::string& file, const std::string& certPem) {
  return testsupport::XmlsecVerifyCommand(
             file, {.certPem = certPem, .idElements = {testsupport::kXmlsecSignedPropertiesElement}}) +
         " 2>&1";
}

int Count(TElXMLDOMDocument& doc, UStringView localName) {
  int n = 0;
  TElXMLDOMElement* root = doc.GetDocumentElement();
  for (TElXMLDOMNode* x = root; x; x = XMLNextInSubtree(x, root))
    n += x->GetNodeType() == ELEMENT_NODE && x->GetLocalName() == localName;
  return n;
}

TEST(XAdESTimestampSigner, FormTHasOneSignatureTimeStampPerClient) {
  Signing s;
  TestTSPClient main, second;
  s.xades.SetTSPClient(&main);
  s.xades.GetSignatureTSPClients().Add(&second);
  EXPECT_TRUE(s.xades.HasTimestampClient());
  s.xades.Generate(XAdES_T);
  s.Sign();
  EXPECT_EQ(main.Digests.size(), 1u);
  EXPECT_EQ(second.Digests.size(), 1u);
  TempDir dir;
  const std::string file = s.Save(dir);
  Shell(XmlsecVerifyAll(file, kCountersign + "seal.pem"));
  EXPECT_EQ(OracleVerify(file), "SignatureTimeStamp\tok\nSignatureTimeStamp\tok\n");

  // Loaded back: form T, both tokens gathered, the first one the signature time-stamp's.
  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_T);
  ASSERT_EQ(l.xades.GetSignatureTSPInfos().size(), 2u);
  ASSERT_EQ(l.xades.GetTimestamp(), l.xades.GetSignatureTSPInfos()[0].get());
  EXPECT_EQ(l.xades.GetTimestamp()->GetHashedMessage(), main.Digests[0]);
  EXPECT_NE(l.xades.GetCertifiedSigningTime(), 0);
  EXPECT_EQ(l.xades.GetCertifiedSigningTime(), l.xades.GetTimestamp()->GetTime());
  EXPECT_TRUE(l.xades.GetArchiveTSPInfos().empty());
  EXPECT_EQ(l.xades.GetLastArchivalTime(), 0);
}

TEST(XAdESTimestampSigner, TheTimestampCanonicalizationMethodSerializesTheData) {
  Signing s;
  TestTSPClient client;
  s.xades.SetTSPClient(&client);
  s.xades.SetTimestampCanonicalizationMethod(xcmExclCanon);
  s.xades.Generate(XAdES_T);
  s.Sign();
  TElXMLDOMElement* method =
      FindChildElementSig(FindElementByName(s.doc.GetDocumentElement(), u"SignatureTimeStamp", kNS132),
                          u"CanonicalizationMethod");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->GetAttribute(u"Algorithm"), kExclusiveC14N);
  TempDir dir;
  const std::string xml = testsupport::ReadFileText(s.Save(dir));
  const UString id = s.signer.GetSignature().GetSignatureValue().GetID();
  ASSERT_FALSE(id.empty());  // a client makes the XML signer give the SignatureValue an Id
  const std::string exclusive =
      testsupport::LibXml2Canonicalize(xml, testsupport::LibXml2Mode::Exclusive, false, ToUTF8(id));
  ASSERT_EQ(client.Digests.size(), 1u);
  EXPECT_EQ(client.Digests[0], OpensslDigest("sha256", exclusive));
  Loaded l(dir.File("signed.xml"));
  EXPECT_NE(l.xades.GetCertifiedSigningTime(), 0);
}

// A form whose time-stamp no client would make was written as a lower form without a word; it
// is refused before any authority is asked.
TEST(XAdESTimestampSigner, AFormWithoutItsClientsIsRefused) {
  struct Case {
    const char* what;
    TSBXAdESForm form;
    bool signature, sigAndRefs, archive;
  } cases[] = {
      {"T without clients", XAdES_T, false, false, false},
      {"X without SigAndRefs or RefsOnly clients", XAdES_X, true, false, true},
      {"A without archive clients", XAdES_A, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Signing s;
    TestTSPClient signature, sigAndRefs, archive;
    if (c.signature) s.xades.GetSignatureTSPClients().Add(&signature);
    if (c.sigAndRefs) s.xades.GetSigAndRefsTSPClients().Add(&sigAndRefs);
    if (c.archive) s.xades.GetArchiveTSPClients().Add(&archive);
    s.xades.Generate(c.form);
    // Validation data the caller gives, so that the forms above T need no collection.
    if (c.form != XAdES_T) {
      TElXMLUnsignedSignatureProperties* usp =
          s.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties();
      usp->GetCompleteCertificateRefs()->GetCertRefs().AddCertificate(s.cert.get(), XAdES_v1_3_2);
    }
    ExpectXAdESError([&] { s.Sign(); }, SB_XADES_ERROR_NO_TSP_CLIENT, "No TSP Client available.");
    EXPECT_TRUE(signature.Digests.empty());
    EXPECT_EQ(Count(s.doc, u"SignatureTimeStamp"), 0);
  }
}

TEST(XAdESTimestampSigner, AClientFailureFailsTheSignatureUnlessIgnored) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    Signing s;
    TestTSPClient refusing(SB_ALGORITHM_DGST_SHA256, SB_TSP_ERROR_REQUEST_REJECTED), good;
    s.xades.SetTSPClient(&refusing);
    s.xades.GetSignatureTSPClients().Add(&good);
    s.xades.SetIgnoreTimestampFailure(ignore);
    s.xades.Generate(XAdES_T);
    if (!ignore) {
      testsupport::ExpectError<EElXMLSecurityError>([&] { s.Sign(); }, 725784, "Timestamp failed (2).");
      EXPECT_TRUE(good.Digests.empty());
      EXPECT_EQ(Count(s.doc, u"SignatureTimeStamp"), 0);
      continue;
    }
    s.Sign();
    EXPECT_EQ(Count(s.doc, u"SignatureTimeStamp"), 1);
    TempDir dir;
    EXPECT_EQ(OracleVerify(s.Save(dir)), "SignatureTimeStamp\tok\n");
  }
}

// With validation data given by the caller (compatibility mode), form A gets the time-stamps of
// X and A from their own clients; TSPClient makes only the signature time-stamp.
TEST(XAdESTimestampSigner, FormAWithGivenValidationData) {
  Signing s;
  TestTSPClient main, sigAndRefs, refsOnly, archive;
  s.xades.SetTSPClient(&main);
  s.xades.GetSigAndRefsTSPClients().Add(&sigAndRefs);
  s.xades.GetRefsOnlyTSPClients().Add(&refsOnly);
  s.xades.GetArchiveTSPClients().Add(&archive);
  s.xades.Generate(XAdES_A);
  TElXMLUnsignedSignatureProperties* usp =
      s.xades.GetQualifyingProperties()->GetUnsignedProperties()->GetUnsignedSignatureProperties();
  auto ca = LoadCertificate(kCountersign + "ca.pem");
  usp->GetCompleteCertificateRefs()->GetCertRefs().AddCertificate(ca.get(), XAdES_v1_3_2);
  usp->GetCertificateValues()->GetEncapsulatedX509Certificates().AddCertificate(*ca, XAdES_v1_3_2);
  s.Sign();
  for (TestTSPClient* c : {&main, &sigAndRefs, &refsOnly, &archive}) EXPECT_EQ(c->Digests.size(), 1u);
  TempDir dir;
  const std::string file = s.Save(dir);
  Shell(XmlsecVerifyAll(file, kCountersign + "seal.pem"));
  EXPECT_EQ(OracleVerify(file),
            "SignatureTimeStamp\tok\nSigAndRefsTimeStamp\tok\nRefsOnlyTimeStamp\tok\nArchiveTimeStamp\tok\n");
  Loaded l(file);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_A);
  EXPECT_NE(l.xades.GetLastArchivalTime(), 0);
  EXPECT_EQ(l.xades.GetLastArchivalTime(), l.xades.GetArchiveTSPInfos().at(0)->GetTime());
  EXPECT_EQ(l.xades.GetSigAndRefsTSPInfos().size(), 1u);
  EXPECT_EQ(l.xades.GetRefsOnlyTSPInfos().size(), 1u);
}

TEST(XAdESTimestampSigner, TheOlderVersionsNameTheirDataOtherwise) {
  Signing s;
  TestTSPClient client;
  s.xades.SetXAdESVersion(XAdES_v1_2_2);
  s.xades.SetTSPClient(&client);
  s.xades.Generate(XAdES_T);
  ExpectXAdESError([&] { s.Sign(); }, SB_XADES_ERROR_VERSION_NOT_SUPPORTED, "XAdES version not supported.");
  EXPECT_TRUE(client.Digests.empty());
}

TEST(XAdESTimestampSigner, DataObjectsTimeStampIsSigned) {
  Signing s;
  TestTSPClient client;
  s.xades.GetAllDataObjectsTSPClients().Add(&client);
  s.xades.Generate(XAdES_EPES);
  s.Sign();
  TempDir dir;
  const std::string file = s.Save(dir);
  // Written into the SignedProperties before they were digested.
  Shell(XmlsecVerifyAll(file, kCountersign + "seal.pem"));
  EXPECT_EQ(OracleVerify(file), "AllDataObjectsTimeStamp\tok\n");
  Loaded l(file);
  EXPECT_EQ(l.xades.GetAllDataObjectsTSPInfos().size(), 1u);
  EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_EPES);

  for (bool ignore : {false, true}) {
    Signing f;
    TestTSPClient failing(SB_ALGORITHM_DGST_SHA256, SB_TSP_ERROR_WRONG_DATA);
    f.xades.GetAllDataObjectsTSPClients().Add(&failing);
    f.xades.SetIgnoreTimestampFailure(ignore);
    f.xades.Generate(XAdES_EPES);
    if (ignore) f.Sign();
    else testsupport::ExpectError<EElXMLSecurityError>([&] { f.Sign(); }, 725784, "Timestamp failed (3).");
    EXPECT_EQ(Count(f.doc, u"SignedDataObjectProperties"), 0);
  }
}

// ---- the verifier ----

TEST(XAdESTimestampVerifier, TokensAndTimesOfAStampedSignature) {
  TempDir dir;
  const std::string original = testsupport::ReadFileText(kFixtures + "stamped-a.xml");
  struct Case {
    const char* what;
    std::string from, to;
    bool certified, archived;
  } cases[] = {
      {"as made", "", "", true, true},
      // The archive time-stamp covers the certificate values; the signature time-stamp does not.
      {"other certificate values", "<xades:CertificateValues>",
       "<xades:CertificateValues Id=\"changed\">", true, false},
      {"another signature value", "<ds:SignatureValue Id=\"SignatureValue_1\">",
       "<ds:SignatureValue Id=\"SignatureValue_1\">AAAA", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = original;
    if (!c.from.empty()) {
      ASSERT_NE(text.find(c.from), std::string::npos);
      text.replace(text.find(c.from), c.from.size(), c.to);
    }
    Loaded l(dir.Write("stamped.xml", text));
    ASSERT_EQ(l.xades.GetSignatureTSPInfos().size(), 1u);
    ASSERT_EQ(l.xades.GetSigAndRefsTSPInfos().size(), 1u);
    ASSERT_EQ(l.xades.GetRefsOnlyTSPInfos().size(), 1u);
    ASSERT_EQ(l.xades.GetArchiveTSPInfos().size(), 1u);
    EXPECT_TRUE(l.xades.GetAllDataObjectsTSPInfos().empty());
    ASSERT_NE(l.xades.GetTimestamp(), nullptr);
    EXPECT_EQ(l.xades.GetCertifiedSigningTime(), c.certified ? l.xades.GetTimestamp()->GetTime() : 0);
    EXPECT_EQ(l.xades.GetLastArchivalTime(), c.archived ? l.xades.GetArchiveTSPInfos()[0]->GetTime() : 0);
    EXPECT_NE(l.xades.GetTimestamp()->GetTime(), 0);
  }
  Loaded l(kFixtures + "stamped-a.xml");
  l.xades.ClearTSPInfos();
  EXPECT_EQ(l.xades.GetTimestamp(), nullptr);
  EXPECT_TRUE(l.xades.GetSignatureTSPInfos().empty());
  EXPECT_EQ(l.xades.GetCertifiedSigningTime(), 0);
}

// The signature time-stamp's token is that of the time-stamp that covers the signature value:
// taking the first token of the list, or the one at the time-stamp's index among all tokens,
// picked another time-stamp's token.
TEST(XAdESTimestampVerifier, TheSignatureTimeStampIsChosenByVersion) {
  const std::string sha256 = ToUTF8(ConvertToBase64String(ReadFileBytes(kValidation + "tsp_sha256.tst")));
  const std::string sha1 = ToUTF8(ConvertToBase64String(ReadFileBytes(kValidation + "tsp_sha1.tst")));
  const std::string sha512 = ToUTF8(ConvertToBase64String(ReadFileBytes(kValidation + "tsp_sha512.tst")));
  // A signature time-stamp whose child (if any) names uri, with those tokens.
  auto ts = [](const std::string& child, const std::string& uri, std::initializer_list<std::string> tokens) {
    std::string s = "<x:SignatureTimeStamp>";
    if (!uri.empty()) s += "<x:" + child + (child == "Include" ? " URI=\"" : " uri=\"") + uri + "\"/>";
    for (const std::string& t : tokens) s += "<x:EncapsulatedTimeStamp>" + t + "</x:EncapsulatedTimeStamp>";
    return s + "</x:SignatureTimeStamp>";
  };
  struct Case {
    const char* what;
    std::string ns, stamps;
    const std::string* chosen;  // none: no token is chosen
    size_t tokens;
  } cases[] = {
      {"1.3.2: the first without Include", "1.3.2", ts("Include", "#SignatureValue_1", {sha256}) + ts("Include", "", {sha1}),
       &sha1, 2},
      {"1.3.2: all with Include", "1.3.2", ts("Include", "#other", {sha256}), nullptr, 1},
      {"1.2.2: the first whose Include is the SignatureValue", "1.2.2",
       ts("Include", "#other", {sha256, sha512}) + ts("Include", "#SignatureValue_1", {sha1}), &sha1, 2},
      {"1.2.2: none names it", "1.2.2", ts("Include", "", {sha256}), nullptr, 1},
      {"1.1.1: the first whose HashDataInfo is the SignatureValue", "1.1.1",
       ts("HashDataInfo", "#other", {sha256, sha512}) + ts("HashDataInfo", "#SignatureValue_1", {sha1}), &sha1, 2},
      {"1.1.1: an Include is not what that version reads", "1.1.1", ts("Include", "#SignatureValue_1", {sha256}), nullptr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = Load("<r><ds:SignatureValue " + std::string(kDSDecl) + " Id=\"SignatureValue_1\">AA==</ds:SignatureValue>"
                    "<x:QualifyingProperties xmlns:x=\"http://uri.etsi.org/01903/v" + c.ns + "#\">"
                    "<x:UnsignedProperties><x:UnsignedSignatureProperties>" + c.stamps +
                    "</x:UnsignedSignatureProperties></x:UnsignedProperties></x:QualifyingProperties></r>");
    TElXMLDOMElement* root = doc->GetDocumentElement();
    auto* value = static_cast<TElXMLDOMElement*>(root->GetFirstChild());
    TElXMLQualifyingProperties qp(GetXAdESVersion(static_cast<TElXMLDOMElement*>(value->GetNextSibling())->NamespaceURIRef()));
    qp.LoadFromXML(static_cast<TElXMLDOMElement*>(value->GetNextSibling()));
    TElXAdESVerifier verifier;
    verifier.Load(&qp, nullptr, value, nullptr);
    // Every token of a 1.3.2 time-stamp, the first of an older one.
    EXPECT_EQ(verifier.GetSignatureTSPInfos().size(), c.tokens);
    if (!c.chosen) {
      EXPECT_EQ(verifier.GetTimestamp(), nullptr);
      continue;
    }
    ASSERT_NE(verifier.GetTimestamp(), nullptr);
    EXPECT_EQ(ToUTF8(ConvertToBase64String(verifier.GetTimestamp()->SaveToBuffer())), *c.chosen);
    EXPECT_EQ(verifier.GetCertifiedSigningTime(), 0);  // none of them stamps this signature value
  }
}

TEST(XAdESTimestampVerifier, TimeStampsAddedToALoadedSignature) {
  TempDir dir;
  TestTSPClient client;
  {
    // The portal's EPES signature becomes form T; its signature stays valid.
    Loaded l(kCountersign + "service.xml");
    EXPECT_EQ(l.xades.AddSignatureTimestamp(nullptr), 0);
    ASSERT_EQ(l.xades.AddSignatureTimestamp(&client), 0);
    EXPECT_EQ(l.xades.GetXAdESForm(), XAdES_T);
    ASSERT_NE(l.xades.GetTimestamp(), nullptr);
    EXPECT_EQ(l.xades.GetCertifiedSigningTime(), l.xades.GetTimestamp()->GetTime());
    l.doc.SetWriteBOM(false);
    l.doc.SaveToFile(dir.File("t.xml"));
    EXPECT_EQ(OracleVerify(dir.File("t.xml")), "SignatureTimeStamp\tok\n");
    Shell(XmlsecVerify(dir.File("t.xml"), "Signature_1", kCountersign + "portal.pem"));
    // A time-stamp whose client refuses adds nothing.
    TestTSPClient refusing(SB_ALGORITHM_DGST_SHA256, SB_TSP_ERROR_REQUEST_REJECTED);
    EXPECT_EQ(l.xades.AddSignatureTimestamp(&refusing), SB_TSP_ERROR_REQUEST_REJECTED);
    EXPECT_EQ(l.xades.GetSignatureTSPInfos().size(), 1u);
  }
  {
    // A second archive time-stamp covers the first; a signature time-stamp comes too late for form A.
    Loaded l(kFixtures + "stamped-a.xml");
    ExpectXAdESError([&] { l.xades.AddSignatureTimestamp(&client); }, SB_XADES_ERROR_LOWER_FORM);
    ExpectXAdESError([&] { l.xades.AddSigAndRefsTimestamp(&client); }, SB_XADES_ERROR_LOWER_FORM);
    ASSERT_EQ(l.xades.AddArchiveTimestamp(&client), 0);
    EXPECT_EQ(l.xades.GetArchiveTSPInfos().size(), 2u);
    l.doc.SetWriteBOM(false);
    l.doc.SaveToFile(dir.File("a.xml"));
    EXPECT_EQ(OracleVerify(dir.File("a.xml")), "SignatureTimeStamp\tok\nSigAndRefsTimeStamp\tok\nRefsOnlyTimeStamp\tok\n"
                                                "ArchiveTimeStamp\tok\nArchiveTimeStamp\tok\n");
    EXPECT_EQ(l.xades.GetLastArchivalTime(), l.xades.GetArchiveTSPInfos()[1]->GetTime());
  }
}

}  // namespace
}  // namespace selvaro
