/*
 * Tests counter-signing from the lookup up to the command-line probe. FindCounterSignatureTarget
 * locates the portal's signature and derives the new Ids, WriteCounterSignature fills that target
 * in, and the builder does both from file to file, so finding has to come before writing.
 * Documents are either stored fixtures or small ones assembled by the fixture class. Results are
 * checked in memory with SignatureValueVerifies and, for a saved file, by xmlsec1 and xmllint as
 * independent judges. Refusals are checked for their exact reason and for leaving the output
 * alone.
 */
#include "app/SignHelper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppDoubles.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLUtils.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBTimeUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestXmlsec.h"

namespace selvaro {
namespace {

using namespace selvaro::testing;

// Gives a path, for routines that load files themselves; names are relative to the countersign
// folder.
std::string Fixture(const std::string& name) { return std::string(SELVARO_FIXTURES_DIR) + "/countersign/" + name; }

// Writes its documents below the test's temporary root, so tests never alter the stored fixtures.
class SignHelperTest : public TTempRoot {
 protected:
  // A small service document: the application area, its container and the portal's signature
  // parts, each replaceable.
  std::string Document(const std::string& signature, const std::string& area = "oa:ApplicationArea",
                       const std::string& extra = "", const std::string& container = "oa:Signature") {
    // Every call gets its own file name. The case tables build all their documents before the loop
    // loads the first, so a shared name would leave only the last one.
    const std::string path = FRoot + "/doc" + std::to_string(++FCount) + ".xml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // the path is returned. Both "oa" and "o" are bound to the same namespace, which lets a test
    // change the prefix alone. Arguments go in unescaped and must be well-formed XML.
    std::ofstream(path, std::ios::binary)
        << "<r xmlns:oa='urn:oa' xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
           "xmlns:xades='http://uri.etsi.org/01903/v1.3.2#' xmlns:o='urn:oa'><" << area << "><" << container << ">"
        << signature << "</" << container << "></" << area << ">" << extra << "</r>";
    return path;
  }
  // The attributes are pasted straight after the element name, so they need a leading space; an
  // empty string leaves the SignatureValue without an Id. The value is a single zero byte, enough
  // for lookups but not for verification.
  static std::string Signature(const std::string& valueAttributes, const std::string& target) {
    return "<ds:Signature><ds:SignatureValue" + valueAttributes +
           ">AA==</ds:SignatureValue><ds:Object><xades:QualifyingProperties Target='" + target +
           "'/></ds:Object></ds:Signature>";
  }
  int FCount = 0;
};

TEST_F(SignHelperTest, FindsThePortalSignatureAndDerivesTheIds) {
  const char* found[] = {
      "service.xml",
      "service_local_ns.xml",
      "service_xml_lang.xml",
      "service_unsigned_ws.xml",
      "service_form_t.xml",  // the form is the engine's to judge
      "service_countersigned_other.xml",
  };
  for (const char* fixture : found) {
    SCOPED_TRACE(fixture);
    TElXMLDOMDocument document;
    LoadServiceDocument(document, Fixture(fixture));
    TCounterSignatureTarget target;
    // The function returns the reason for a refusal, so an accepted document gives an empty text.
    EXPECT_EQ(FindCounterSignatureTarget(document, target), u"");
    ASSERT_NE(target.SignatureValue, nullptr);
    EXPECT_EQ(target.SignatureValueId, u"SignatureValue_1");
    EXPECT_EQ(target.Container->GetNodeName(), u"oa:Signature");
    EXPECT_EQ(target.QualifyingProperties->GetAttribute(u"Target"), u"#Signature_1");
    // The suffix is what follows the first "_" in the Target: "#Signature_1" gives "1". Each new
    // Id is a fixed prefix plus that suffix, which ties it to the signature being countersigned.
    EXPECT_EQ(target.Suffix, u"1");
    EXPECT_EQ(target.SignatureId(), u"Counter_Signature_1");
    EXPECT_EQ(target.SignedInfoId(), u"Counter_SignedInfo_1");
    EXPECT_EQ(target.SignedPropertiesId(), u"Counter_SignedProperties_1");
    EXPECT_EQ(target.SignedPropertiesReferenceId(), u"Counter_SignedProperties-Reference_1");
  }
}

TEST_F(SignHelperTest, RefusesDocumentsItCannotCounterSignSoundly) {
  // Its Target gives the suffix 7, so the new Ids would be Counter_Signature_7,
  // Counter_SignedInfo_7 and so on. The collision case below plants one of these.
  const std::string good = Signature(" Id='SV_7'", "#Sig_7");
  // Each case spoils one condition. The area and container are matched by their prefixed names, so
  // the right namespace under "o" is still refused. An Id must be usable as an XML name: "1st
  // value" starts with a digit and has a space, and "a:b" has a colon. Duplicate Ids count even on
  // an unrelated element outside the signature.
  const struct {
    const char* name;
    std::string path;
    const char16_t* reasonStart;
  } cases[] = {
      {"no application area", Document(good, "oa:Header"), u"The document has no oa:ApplicationArea"},
      {"the area's namespace under another prefix", Document(good, "o:ApplicationArea"),
       u"The document has no oa:ApplicationArea"},
      {"no container", Document(good, "oa:ApplicationArea", "", "o:Signature"), u"The application area has no oa:Signature"},
      {"no SignatureValue", Document("<ds:Signature><xades:QualifyingProperties Target='#S_1'/></ds:Signature>"),
       u"The signature has no SignatureValue"},
      {"SignatureValue of another namespace",
       Document("<ds:Signature><xades:SignatureValue Id='V'/><xades:QualifyingProperties Target='#S_1'/></ds:Signature>"),
       u"The signature has no SignatureValue"},
      {"no QualifyingProperties", Document("<ds:Signature><ds:SignatureValue Id='V'/></ds:Signature>"),
       u"The signature has no XAdES 1.3.2 QualifyingProperties"},
      {"SignatureValue without Id", Document(Signature("", "#Sig_7")),
       u"The SignatureValue has no Id that a reference can point at"},
      {"SignatureValue Id that is no name", Document(Signature(" Id='1st value'", "#Sig_7")),
       u"The SignatureValue has no Id that a reference can point at"},
      {"Target without an underscore", Document(Signature(" Id='SV_7'", "#Signature")),
       u"The QualifyingProperties Target \"#Signature\" gives no usable Id"},
      {"suffix with a colon", Document(Signature(" Id='SV_7'", "#Sig_a:b")),
       u"The QualifyingProperties Target \"#Sig_a:b\" gives no usable Id"},
      {"SignatureValue Id used twice", Document(good, "oa:ApplicationArea", "<x Id='SV_7'/>"),
       u"Another element carries the SignatureValue's Id \"SV_7\""},
      {"a counter-signature Id already present", Document(good, "oa:ApplicationArea", "<x Id='Counter_SignedInfo_7'/>"),
       u"The document already carries the Id \"Counter_SignedInfo_7\""},
      {"counter-signed before with these Ids", Fixture("service_countersigned.xml"),
       u"The document already carries the Id \"Counter_Signature_1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TElXMLDOMDocument document;
    LoadServiceDocument(document, c.path);
    TCounterSignatureTarget target;
    // The whole reason is compared, including the offending value quoted in it.
    EXPECT_EQ(FindCounterSignatureTarget(document, target), c.reasonStart);
  }
}

TEST_F(SignHelperTest, LookupEdges) {
  TElXMLDOMDocument document;
  // Two signatures: the first SignatureValue and QualifyingProperties in document order count
  // (the builder then checks that they are the loaded signature's own); a Target without "#" but
  // with "_" gives the text after the first "_".
  LoadServiceDocument(document, Document(Signature(" Id='First'", "T_a_b") + Signature(" Id='Second'", "#Z_9")));
  TCounterSignatureTarget target;
  ASSERT_EQ(FindCounterSignatureTarget(document, target), u"");
  EXPECT_EQ(target.SignatureValueId, u"First");
  // Later underscores stay in the suffix, and the second signature's "9" plays no part.
  EXPECT_EQ(target.Suffix, u"a_b");
}

// A suffix is cut at 255 characters, a character beyond U+FFFF counting as one: a cut inside
// its surrogate pair would leave no usable Id.
TEST_F(SignHelperTest, SuffixIsCutAt255Characters) {
  // The byte strings are UTF-8 for U+10000 and U+10400. Each is one character but two UTF-16
  // units, which is what sets counting characters apart from counting units.
  const std::string n254(254, 'n'), linearB = "\xF0\x90\x80\x80", deseret = "\xF0\x90\x90\x80";
  std::string deserets;
  for (int i = 0; i < 300; ++i) deserets += deseret;
  // With 254 letters before it, the pair is the 255th character and is kept, making 256 units,
  // while the "x" goes. With "m" in between, the pair would be the 256th and is dropped whole.
  const struct {
    const char* name;
    std::string target;
    UString suffix;
  } cases[] = {
      {"plain", "#S_" + std::string(300, 'n'), UString(255, u'n')},
      {"a pair across the cut", "#S_" + n254 + linearB + "x", UString(254, u'n') + u"\U00010000"},
      {"a pair ending at the cut", "#S_" + n254 + "m" + linearB, UString(254, u'n') + u"m"},
      {"pairs only", "#S_" + deserets, [] {
         // 255 characters of two units each: the expected suffix is 510 units long.
         UString pairs;
         for (int i = 0; i < 255; ++i) pairs += u"\U00010400";
         return pairs;
       }()},
      {"short", "#S_" + linearB, u"\U00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TElXMLDOMDocument document;
    LoadServiceDocument(document, Document(Signature(" Id='V'", c.target)));
    TCounterSignatureTarget target;
    EXPECT_EQ(FindCounterSignatureTarget(document, target), u"");
    EXPECT_EQ(target.Suffix, c.suffix);
    // The complete Id is checked, prefix included, because that is what ends up in the document.
    EXPECT_TRUE(IsXMLNCName(target.SignatureId()));
  }
}

// Two signatures in the container, the portal's first: its SignatureValue and properties are the
// first ones and its own, so it is the one counter-signed.
TEST_F(SignHelperTest, TwoSignaturesInTheContainerCounterSignTheFirst) {
  std::string text = testsupport::ReadFileText(Fixture("service.xml"));
  const size_t start = text.find("<ds:Signature Id=\"Signature_1\">");
  // Marks both the end of the copied text and the place to insert it, so the copy lands right
  // behind the original inside the same container.
  const size_t end = text.find("</oa:Signature>");
  ASSERT_NE(start, std::string::npos);
  std::string second = text.substr(start, end - start);
  // The copy needs Ids of its own, or the document would be refused for carrying the
  // SignatureValue's Id twice. Replacing the bare text also changes references to these Ids, so
  // the copy points at its own parts.
  for (const char* id : {"Signature_1", "SignatureValue_1", "SignedProperties_1", "Reference_1"}) {
    // Swaps the last digit, as in "Signature_1" to "Signature_2". The search then resumes behind
    // the replaced text.
    const std::string from = std::string(id), to = from.substr(0, from.size() - 1) + "2";
    for (size_t at = second.find(from); at != std::string::npos; at = second.find(from, at + to.size()))
      second.replace(at, from.size(), to);
  }
  text.insert(end, second);
  const std::string in = FRoot + "/two.xml", out = FRoot + "/two-signed.xml";
  std::ofstream(in, std::ios::binary) << text;

  auto cert = LoadFixtureCertificate(kSealCert, kSealKey);
  TCounterSignatureBuilder builder;
  ASSERT_EQ(builder.AppendCounterSignature(in, out, *cert), 1) << ::testing::PrintToString(builder.GetRefusal());
  TElXMLDOMDocument signedDocument;
  LoadServiceDocument(signedDocument, out);
  TElXMLDOMElement* counter = signedDocument.GetElementByID(u"Counter_Signature_1");
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(SignatureValueVerifies(*counter, *cert));
  // In the first signature's properties, over the first signature's SignatureValue.
  TElXMLDOMNode* holder = counter;
  // In XAdES nesting the six steps are CounterSignature, UnsignedSignatureProperties,
  // UnsignedProperties, QualifyingProperties, Object and finally the Signature that holds them.
  // The loop stops early if it runs out of parents.
  for (int up = 0; up < 6 && holder; ++up) holder = holder->GetParentNode();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(static_cast<TElXMLDOMElement*>(holder)->GetAttribute(u"Id"), u"Signature_1");
  // The search returns the first Reference in document order, so this also requires the one over
  // the SignatureValue to come first.
  auto* reference = static_cast<TElXMLDOMElement*>(
      FindElementByNameX(counter, u"Reference", u"http://www.w3.org/2000/09/xmldsig#"));
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->GetAttribute(u"URI"), u"#SignatureValue_1");
}

// The element WriteCounterSignature hands back is the counter-signature in the document, below
// the portal's qualifying properties, and the one xmlsec1 verifies by its Id with the seal's key,
// with the same SignatureValue.
TEST_F(SignHelperTest, WrittenIsTheCounterSignatureInTheDocument) {
  auto cert = LoadFixtureCertificate(kSealCert, kSealKey);
  TElXMLDOMDocument document;
  LoadServiceDocument(document, Fixture("service.xml"));
  TCounterSignatureTarget target;
  ASSERT_EQ(FindCounterSignatureTarget(document, target), u"");
  TElXMLDOMElement* written = nullptr;
  // The signing time is passed in, so the result does not depend on the clock.
  ASSERT_EQ(WriteCounterSignature(target, *cert, EncodeDate(2026, 12, 12), written), u"");
  ASSERT_NE(written, nullptr);
  // Comparing pointers shows that this is the node in the tree itself, not an equal copy.
  EXPECT_EQ(written, document.GetElementByID(target.SignatureId()));
  EXPECT_EQ(written->GetAttribute(u"Id"), u"Counter_Signature_1");
  ASSERT_NE(written->GetParentNode(), nullptr);
  EXPECT_EQ(written->GetParentNode()->GetLocalName(), u"CounterSignature");
  // Climbs until it meets the properties element; if that is not an ancestor, the walk ends at
  // null and the comparison fails.
  TElXMLDOMNode* above = written;
  while (above && above != target.QualifyingProperties) above = above->GetParentNode();
  EXPECT_EQ(above, target.QualifyingProperties);
  EXPECT_TRUE(SignatureValueVerifies(*written, *cert));

  const std::string out = FRoot + "/written.xml";
  // The outside tools read the saved bytes, so a change made while writing the XML out would show
  // here even though the check in memory passed.
  document.SaveToFile(out);
  const std::string seal = Fixture("seal.pem");
  // Error output is merged into the captured text so that a failure shows what the tool said.
  const testsupport::ToolResult verified =
      testsupport::RunShell(testsupport::XmlsecVerifyCommand(out, "Counter_Signature_1", seal) + " 2>&1");
  EXPECT_EQ(verified.status, 0) << verified.out;
  TElXMLDOMElement* value = FindChildElementNS(written, u"SignatureValue", kXMLDSigNamespace);
  ASSERT_NE(value, nullptr);
  // The query goes by local name because no namespace prefix is declared for it. It takes only a
  // direct child, so a SignatureValue nested deeper is not picked up.
  const testsupport::ToolResult read = testsupport::RunShell(
      "xmllint --xpath 'string(//*[@Id=\"Counter_Signature_1\"]/*[local-name()=\"SignatureValue\"])' '" + out + "'");
  ASSERT_EQ(read.status, 0) << read.err;
  // Line breaks inside base64 carry no meaning, and the tool may end its output with one, so they
  // are dropped from both sides.
  auto noBreaks = [](std::string text) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
    return text;
  };
  // Without this, two empty values would pass as equal.
  EXPECT_FALSE(noBreaks(ToUTF8(value->GetTextContent())).empty());
  EXPECT_EQ(noBreaks(ToUTF8(value->GetTextContent())), noBreaks(read.out));
}

TEST_F(SignHelperTest, FindElementByNameXSearchesElementsDepthFirst) {
  TElXMLDOMDocument document;
  // The commented-out b is not an element and must be skipped. "deep" lies one level lower than
  // "late" but comes earlier in the document, so a level-by-level search would return the wrong
  // one.
  LoadServiceDocument(document, Document("<a xmlns='urn:x'><!--<b/>--><c><b Id='deep'/></c><b Id='late'/></a>"));
  TElXMLDOMNode* container = document.GetDocumentElement()->FindNode(u"oa:Signature", true);
  ASSERT_NE(container, nullptr);
  auto* first = static_cast<TElXMLDOMElement*>(FindElementByNameX(container, u"b", u"urn:x"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetAttribute(u"Id"), u"deep");
  EXPECT_EQ(FindElementByNameX(container, u"Signature", u"urn:oa"), container);  // the node itself
  // The local name alone is not enough, and a null starting node gives null instead of failing.
  EXPECT_EQ(FindElementByNameX(container, u"b", u"urn:other"), nullptr);
  EXPECT_EQ(FindElementByNameX(nullptr, u"b", u"urn:x"), nullptr);
}

TEST_F(SignHelperTest, ServiceDocumentsWithADocumentTypeAreRefused) {
  const std::string path = FRoot + "/doctype.xml";
  // The entity is internal and harmless, yet loading must fail: a document type is refused as
  // such, whatever it declares.
  std::ofstream(path, std::ios::binary) << "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>";
  TElXMLDOMDocument document;
  EXPECT_ANY_THROW(LoadServiceDocument(document, path));
}

// The counter-signatures xmlsec1 made for the fixtures verify with the seal's public key only;
// the portal's own signature with the portal's.
TEST_F(SignHelperTest, SignatureValueCheckAgreesWithXmlsec) {
  TElXMLDOMDocument document;
  LoadServiceDocument(document, Fixture("service_countersigned_other.xml"));
  auto* counter = document.GetElementByID(u"Other_Signature_1");
  auto* original = document.GetElementByID(u"Signature_1");
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(original, nullptr);
  TElX509Certificate seal, portal;
  seal.LoadFromBuffer(ReadFixture(kSealCert));
  portal.LoadFromBuffer(ReadFixture(kPortalCert));
  // Each signature is tried with both certificates. The crossed checks must fail, which shows that
  // the outcome depends on the certificate passed in.
  EXPECT_TRUE(SignatureValueVerifies(*counter, seal));
  EXPECT_FALSE(SignatureValueVerifies(*counter, portal));
  EXPECT_TRUE(SignatureValueVerifies(*original, portal));
  EXPECT_FALSE(SignatureValueVerifies(*original, seal));

  // A changed SignedInfo no longer verifies.
  auto* signedInfo = static_cast<TElXMLDOMElement*>(FindElementByNameX(counter, u"SignedInfo", u"http://www.w3.org/2000/09/xmldsig#"));
  ASSERT_NE(signedInfo, nullptr);
  // The Id attribute is part of the canonical SignedInfo that the signature value covers, so even
  // this small change breaks it. It comes last because it alters the loaded document.
  signedInfo->SetAttribute(u"Id", u"Changed");
  EXPECT_FALSE(SignatureValueVerifies(*counter, seal));
}

// A document the builder refuses leaves the target as it was, and the reason is kept.
TEST_F(SignHelperTest, RefusalLeavesTheTargetUntouched) {
  const std::string out = FRoot + "/SignedData.XML";
  // Known content in the target reveals any write, including one that only empties the file before
  // the refusal.
  std::ofstream(out) << "earlier";
  auto cert = LoadFixtureCertificate(kSealCert, kSealKey);
  TCounterSignatureBuilder builder;
  EXPECT_EQ(builder.AppendCounterSignature(Fixture("service_countersigned.xml"), out, *cert), -1);
  EXPECT_EQ(builder.GetRefusal(), u"The document already carries the Id \"Counter_Signature_1\"");
  EXPECT_EQ(TServiceHelper::FileToByteArray(out), BytesOf("earlier"));

  // Through the wizard's seam too.
  TWizardCertificate wizardCert(LoadFixtureCertificate(kSealCert, kSealKey));
  // The same builder is used again, so its stored reason must now be the new one and not that of
  // the first refusal.
  EXPECT_EQ(builder.AppendCounterSignature(Document(Signature("", "#S_1")), out, wizardCert), -1);
  EXPECT_EQ(builder.GetRefusal(), u"The SignatureValue has no Id that a reference can point at");
  EXPECT_EQ(TServiceHelper::FileToByteArray(out), BytesOf("earlier"));
}

// The probe's exit codes: 1 for a refusal and 2 for an error, with nothing written either way.
TEST_F(SignHelperTest, ProbeExitCodesAndNothingWrittenUnlessSigned) {
  const std::string doctype = FRoot + "/doctype.xml";
  // Here the document type points to an external file instead of declaring an entity; the probe
  // must report an error without producing output.
  std::ofstream(doctype) << "<!DOCTYPE r SYSTEM 'file:///etc/passwd'><r/>";
  // Starts with a space because the pieces are joined straight after the subcommand.
  const std::string keyFiles = " --key " + Fixture("seal.key.pem") + " --cert " + Fixture("seal.pem");
  // Code 1 is for documents that load but fail the builder's own conditions. Code 2 covers
  // unreadable input, a structure that raises an error, and bad options such as a certificate
  // without its key or a time that is only a date.
  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
  } cases[] = {
      {"refused: counter-signed with these Ids", keyFiles + " " + Fixture("service_countersigned.xml"), 1},
      {"refused: no application area", keyFiles + " " + Document(Signature(" Id='V'", "#S_1"), "oa:Other"), 1},
      {"refused: a SignatureValue not the signature's own", keyFiles + " " + Fixture("hostile/decoy_value_before.xml"),
       1},
      {"a second UnsignedProperties", keyFiles + " " + Fixture("hostile/second_unsigned_properties.xml"), 2},
      {"a document type", keyFiles + " " + doctype, 2},
      {"a missing document", keyFiles + " " + FRoot + "/missing.xml", 2},
      {"a certificate without its key", " --cert " + Fixture("seal.pem") + " " + Fixture("service.xml"), 2},
      {"a key file that holds no key", " --key " + Fixture("seal.pem") + " --cert " + Fixture("seal.pem") + " " +
                                           Fixture("service.xml"), 2},
      {"two sources' options mixed", keyFiles + " --p11 x " + Fixture("service.xml"), 2},
      {"a bad time", keyFiles + " --time 2026-12-01 " + Fixture("service.xml"), 2},
  };
  // All cases share this path and none may create it, so no clean-up is needed between them.
  const std::string out = FRoot + "/out.xml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = std::string(SELVARO_PROBE) + " countersign" + c.arguments + " " + out + " 2>/dev/null";
    // The value is a wait status, not the exit code. The exit code can be read from it only once
    // WIFEXITED confirms that the process ended normally.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    // The file must not exist at all; an empty or partial one would count as a failure too.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace selvaro
