// The Object that holds the qualifying properties holds other content too: loaded into the
// signature model with the properties and saved again, it comes back as read, and an edit of that
// content where the model holds it changes only the content.
#include <memory>
#include <string>

#include "XAdESTestUtil.h"

#include "security/xades/SBXAdES.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSig.h"

namespace selvaro {
namespace {

const char kDocument[] = R"(<doc xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:Signature Id="Signature_1">
  <ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><ds:Reference URI="#SignedProperties_1" Type="http://uri.etsi.org/01903#SignedProperties"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>
  <ds:SignatureValue>QUJD</ds:SignatureValue>
  <ds:Object Id="qp">
    <ext:Before xmlns:ext="urn:example:ext">first</ext:Before>
    <xades:QualifyingProperties xmlns:xades="http://uri.etsi.org/01903/v1.3.2#" Target="#Signature_1"><xades:SignedProperties Id="SignedProperties_1"><xades:SignedSignatureProperties><xades:SigningTime>2026-12-01T09:30:00Z</xades:SigningTime></xades:SignedSignatureProperties></xades:SignedProperties></xades:QualifyingProperties>
    <!-- between -->
    <ext:After xmlns:ext="urn:example:ext">last</ext:After>
  </ds:Object>
</ds:Signature></doc>)";

std::string Text(TElXMLDOMDocument& doc) {
  doc.SetWriteBOM(false);
  ByteArray bytes;
  doc.SaveToBuffer(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Loads the document's signature into the model with the XAdES properties, lets edit change the
// model, and saves it again in its place: the text of the document before and after.
std::pair<std::string, std::string> Resaved(const std::function<void(TElXMLSignature&)>& edit) {
  TElXMLDOMDocument doc;
  doc.LoadFromBuffer(ByteArray(kDocument, kDocument + sizeof kDocument - 1));
  const std::string before = Text(doc);
  TElXMLDOMElement* read = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
  EXPECT_NE(read, nullptr);
  if (!read) return {before, std::string()};
  TElXAdESVerifier factory;
  TElXMLSignature signature;
  signature.SetQualifyingPropertiesFactory(&factory);
  signature.LoadFromXML(read);
  EXPECT_NE(signature.GetQualifyingProperties(), nullptr);
  edit(signature);
  read->GetParentNode()->ReplaceChild(signature.SaveToXML(&doc), read);
  return {before, Text(doc)};
}

TEST(XAdESSignatureModelObject, ContentBesideThePropertiesComesBackAsRead) {
  const auto [before, after] = Resaved([](TElXMLSignature&) {});
  EXPECT_EQ(after, before);
}

TEST(XAdESSignatureModelObject, AnEditOfTheContentChangesOnlyIt) {
  const auto [before, after] = Resaved([](TElXMLSignature& s) {
    ASSERT_EQ(s.GetObjects().GetCount(), 1);
    auto& data = s.GetObjects().GetObjects(0)->GetDataList();
    ASSERT_EQ(data.size(), 3u);  // the two elements and the comment
    ASSERT_NE(data.back()->GetNode(), nullptr);
    data.back()->GetNode()->GetFirstChild()->SetNodeValue(u"edited");
  });
  std::string expected = before;
  expected.replace(expected.find(">last<"), 6, ">edited<");
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace selvaro
