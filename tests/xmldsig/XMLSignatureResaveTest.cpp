// A signature read into the model and saved again: what changed since it was read is written anew
// in its place, what the model adds goes after what was there, and everything else, blanks,
// comments and elements the model does not read included, stays as it was read.
#include <functional>

#include "XMLDSigTestUtil.h"
#include "security/xml/SBXMLUtils.h"

namespace selvaro::xmldsigtest {
namespace {

// A signature as a person might lay it out: a declaration and an attribute of its own, blanks and
// line breaks in SignedInfo, SignatureValue and KeyInfo, a comment and an element the model does
// not read between its parts, and two Objects.
const char kDocument[] = R"(<doc xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:Signature xmlns:ext="urn:example:ext" Id="sig" ext:flag="1">
  <ds:SignedInfo>
    <ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
    <ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
    <ds:Reference URI="">
      <ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
      <ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAA=</ds:DigestValue>
    </ds:Reference>
  </ds:SignedInfo>
  <ds:SignatureValue Id="value">QUJD
REVG</ds:SignatureValue>
  <!-- not read -->
  <ds:KeyInfo>
    <ds:KeyName>seal</ds:KeyName>
  </ds:KeyInfo>
  <ext:Note>not read either</ext:Note>
  <ds:Object Id="first">
    <ext:Data>kept</ext:Data>
  </ds:Object>
  <ds:Object Id="second"><ext:Data>kept too</ext:Data></ds:Object>
</ds:Signature></doc>)";

// The text of the first element that starts with open, through its end tag close.
std::string Span(const std::string& text, const std::string& open, const std::string& close) {
  const size_t from = text.find(open), to = text.find(close, from);
  if (from == std::string::npos || to == std::string::npos) return std::string();
  return text.substr(from, to + close.size() - from);
}

// The text without that element.
std::string Without(std::string text, const std::string& open, const std::string& close) {
  const std::string span = Span(text, open, close);
  if (!span.empty()) text.erase(text.find(span), span.size());
  return text;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Edit {
  const char* name;
  std::function<void(TElXMLSignature&)> apply;
  // What the document must be after the save, from what it was.
  std::function<void(const std::string& read, const std::string& saved)> check;
};

// Only the element from open to close is written anew, and holds what is asked of it.
std::function<void(const std::string&, const std::string&)> Anew(std::string open, std::string close,
                                                                std::string holds) {
  return [=](const std::string& read, const std::string& saved) {
    EXPECT_EQ(Without(saved, open, close), Without(read, open, close));
    const std::string written = Span(saved, open, close);
    EXPECT_NE(written, Span(read, open, close));
    EXPECT_NE(written.find(holds), std::string::npos) << written;
  };
}

TEST(XMLSignatureResave, OnlyWhatChangedIsWrittenAnewInItsPlace) {
  const Edit edits[] = {
      {"nothing", [](TElXMLSignature&) {},
       [](const std::string& read, const std::string& saved) { EXPECT_EQ(saved, read); }},
      {"a new signature value", [](TElXMLSignature& s) { s.GetSignatureValue().SetValue({1, 2, 3}); },
       [](const std::string& read, const std::string& saved) {
         EXPECT_EQ(saved, Replaced(read, "QUJD\nREVG", "AQID"));
       }},
      {"a new Id", [](TElXMLSignature& s) { s.SetID(u"other"); },
       [](const std::string& read, const std::string& saved) {
         EXPECT_EQ(saved, Replaced(read, "Id=\"sig\"", "Id=\"other\""));
       }},
      {"a reference added",
       [](TElXMLSignature& s) {
         TElXMLReferenceList& refs = s.GetSignedInfo().GetReferences();
         TElXMLReference* added = refs.GetReference(refs.Add());
         added->SetURI(u"#first");
         added->SetDigestMethod(xdmSHA256);
         added->SetDigestValue(ByteArray(32, 0x42));
       },
       Anew("<ds:SignedInfo", "</ds:SignedInfo>", "URI=\"#first\"")},
      {"another key name", [](TElXMLSignature& s) { s.GetKeyInfo().SetKeyName(u"other"); },
       Anew("<ds:KeyInfo", "</ds:KeyInfo>", ">other<")},
      {"an Object changed", [](TElXMLSignature& s) { s.GetObjects().GetObjects(1)->SetMimeType(u"text/plain"); },
       Anew("<ds:Object Id=\"second\"", "</ds:Object>", "MimeType=\"text/plain\"")},
      // The model's copy of what an Object holds, edited where it stands: the rest of the Object
      // stays as read.
      {"an Object's content edited in place",
       [](TElXMLSignature& s) {
         TElXMLDOMNode* data = s.GetObjects().GetObjects(0)->GetDataList().at(0)->GetNode();
         ASSERT_NE(data, nullptr);
         data->GetFirstChild()->SetNodeValue(u"edited");
       },
       [](const std::string& read, const std::string& saved) {
         EXPECT_EQ(saved, Replaced(read, ">kept<", ">edited<"));
       }},
      {"an Object's content removed", [](TElXMLSignature& s) { s.GetObjects().GetObjects(0)->ClearData(); },
       [](const std::string& read, const std::string& saved) {
         EXPECT_EQ(saved, Replaced(read, Span(read, "<ds:Object Id=\"first\"", "</ds:Object>"),
                                   "<ds:Object Id=\"first\"/>"));
       }},
      {"an Object removed", [](TElXMLSignature& s) { s.GetObjects().Delete(0); },
       [](const std::string& read, const std::string& saved) {
         EXPECT_EQ(saved, Without(read, "<ds:Object Id=\"first\"", "</ds:Object>"));
       }},
      {"an Object added",
       [](TElXMLSignature& s) {
         auto object = std::make_unique<TElXMLObject>();
         object->SetID(u"added");
         s.GetObjects().Add(std::move(object));
       },
       [](const std::string& read, const std::string& saved) {
         // After what was there: the last blanks included.
         const size_t end = read.find("\n</ds:Signature>") + 1;
         EXPECT_EQ(saved.substr(0, end), read.substr(0, end));
         EXPECT_EQ(saved.substr(end), "<ds:Object Id=\"added\"/></ds:Signature></doc>");
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    auto doc = LoadXML(kDocument);
    const std::string read = SaveText(*doc);
    TElXMLDOMElement* element = FindElementByName(doc->GetDocumentElement(), u"Signature", kXMLDSigNamespace);
    ASSERT_NE(element, nullptr);
    TElXMLSignature signature;
    signature.LoadFromXML(element);
    edit.apply(signature);
    element->GetParentNode()->ReplaceChild(signature.SaveToXML(doc.get()), element);
    edit.check(read, SaveText(*doc));
  }
}

// A SignedInfo written anew (a reference added) writes the transforms it does not run as they were
// read: their algorithms and content come back when the text saved is read again.
TEST(XMLSignatureResave, TransformsNotRunAreWrittenInASignedInfoWrittenAnew) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile(Fixture("shapes/transforms-not-run.xml"));
  const std::string read = SaveText(doc);
  TElXMLDOMElement* element = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
  ASSERT_NE(element, nullptr);
  TElXMLSignature signature;
  signature.LoadFromXML(element);
  TElXMLReferenceList& refs = signature.GetSignedInfo().GetReferences();
  TElXMLReference* added = refs.GetReference(refs.Add());
  added->SetURI(u"#att");
  added->SetDigestMethod(xdmSHA256);
  added->SetDigestValue(ByteArray(32, 0x42));
  element->GetParentNode()->ReplaceChild(signature.SaveToXML(&doc), element);
  const std::string saved = SaveText(doc);
  EXPECT_EQ(Without(saved, "<ds:SignedInfo", "</ds:SignedInfo>"), Without(read, "<ds:SignedInfo", "</ds:SignedInfo>"));

  auto again = LoadXML(saved);
  TElXMLSignature reread;
  reread.LoadFromXML(FindElementByName(again->GetDocumentElement(), u"Signature", kXMLDSigNamespace));
  TElXMLReferenceList& back = reread.GetSignedInfo().GetReferences();
  ASSERT_EQ(back.GetCount(), 3);
  TElXMLTransformChain& base64 = back.GetReference(0)->GetTransformChain();
  ASSERT_EQ(base64.GetCount(), 1);
  EXPECT_EQ(base64.GetTransform(0)->GetTransformAlgorithmURI(), u"http://www.w3.org/2000/09/xmldsig#base64");
  TElXMLTransformChain& filter = back.GetReference(1)->GetTransformChain();
  ASSERT_EQ(filter.GetCount(), 2);
  EXPECT_EQ(filter.GetTransform(0)->GetTransformAlgorithmURI(), u"http://www.w3.org/2002/06/xmldsig-filter2");
  TElXMLDOMElement* xpath = filter.GetTransform(0)->GetXMLElement();
  ASSERT_NE(xpath, nullptr);
  xpath = FindElementByName(xpath, u"XPath", u"http://www.w3.org/2002/06/xmldsig-filter2");
  ASSERT_NE(xpath, nullptr);
  EXPECT_EQ(xpath->GetAttribute(u"Filter"), u"subtract");
  EXPECT_EQ(xpath->GetTextContent(), u"//s:secret");
  EXPECT_EQ(xpath->GetCurrentNSURI(u"s"), u"urn:secret");
}

// A signature read without SignedInfo or SignatureValue (empty, or holding only text or a
// comment) is saved without them, as it was read.
TEST(XMLSignatureResave, WithoutItsPartsItComesBackAsRead) {
  const char* const documents[] = {
      R"(<doc xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:Signature/></doc>)",
      R"(<doc xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:Signature Id="s">only text</ds:Signature></doc>)",
      R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"> <!-- nothing --> </ds:Signature>)",
      (R"(<doc xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:Signature>)"
       R"(<ds:KeyInfo><ds:KeyName>k</ds:KeyName></ds:KeyInfo></ds:Signature></doc>)"),
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    auto doc = LoadXML(document);
    const std::string read = SaveText(*doc);
    TElXMLDOMElement* element = FindElementByName(doc->GetDocumentElement(), u"Signature", kXMLDSigNamespace);
    ASSERT_NE(element, nullptr);
    TElXMLSignature signature;
    signature.LoadFromXML(element);
    TElXMLDOMElement* saved = signature.SaveToXML(doc.get());
    if (element == doc->GetDocumentElement()) doc->ReplaceChild(saved, element);
    else element->GetParentNode()->ReplaceChild(saved, element);
    EXPECT_EQ(SaveText(*doc), read);
  }
}

// Text beside the child elements of CanonicalizationMethod, Transforms, a c14n Transform and
// RSAKeyValue: a '>' in it is written as "&gt;" and read back as a reference, which the model
// takes as the text it is, as it takes references written by whoever made the document.
TEST(XMLSignatureResave, TextBesideChildElementsReadsTheSameWrittenAgain) {
  const std::string exc = "http://www.w3.org/2001/10/xml-exc-c14n#";
  auto signature = [&](const std::string& text) {
    return R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>)"
           R"(<ds:CanonicalizationMethod Algorithm=")" + exc + R"(">)" + text +
           R"(<ec:InclusiveNamespaces xmlns:ec=")" + exc + R"(" PrefixList="a"/></ds:CanonicalizationMethod>)"
           R"(<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
           R"(<ds:Reference URI=""><ds:Transforms>)" + text +
           R"(<ds:Transform Algorithm=")" + exc + R"(">)" + text + R"(</ds:Transform></ds:Transforms>)"
           R"(<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>AA==</ds:DigestValue>)"
           R"(</ds:Reference></ds:SignedInfo><ds:SignatureValue>AA==</ds:SignatureValue><ds:KeyInfo><ds:KeyValue>)"
           R"(<ds:RSAKeyValue>)" + text + R"(<ds:Modulus>wQI=</ds:Modulus><ds:Exponent>AQAB</ds:Exponent>)"
           R"(</ds:RSAKeyValue></ds:KeyValue></ds:KeyInfo></ds:Signature>)";
  };
  for (const std::string text : {"a > b", "&gt;", "&#62;", "<![CDATA[>]]>"}) {
    SCOPED_TRACE(text);
    auto doc = LoadXML(signature(text));
    TElXMLSignature first;
    ASSERT_NO_THROW(first.LoadFromXML(doc->GetDocumentElement()));
    TElXMLDOMDocument copy;
    copy.AppendChild(first.SaveToXML(&copy));
    const std::string saved = SaveText(copy);
    auto reread = LoadXML(saved);
    TElXMLSignature again;
    ASSERT_NO_THROW(again.LoadFromXML(reread->GetDocumentElement())) << saved;
    EXPECT_EQ(again.GetSignedInfo().GetInclusiveNamespacesPrefixList(), u"a");
    ASSERT_EQ(again.GetSignedInfo().GetReferences().GetCount(), 1);
    EXPECT_EQ(again.GetSignedInfo().GetReferences().GetReference(0)->GetTransformChain().GetCount(), 1);
    EXPECT_EQ(again.GetKeyInfo().GetCount(), 1);
    EXPECT_EQ(SaveText(*reread), saved);
  }
}

}  // namespace
}  // namespace selvaro::xmldsigtest
