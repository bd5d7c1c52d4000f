// A signature read into the model and saved again: what changed since it was read is written anew
// in its place, what the model adds goes after what was there, and everything else, blanks,
// comments and elements the model does not read included, stays as it was read.
#include <functional>
#include <utility>
#include <vector>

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

// The model owns what it writes back: saved, put in the place of the element read (which goes with
// it), and saved again, taken out and put back, and saved once more, with new nodes made in the
// document between (in memory the elements gone gave back), every save writes the same bytes, and
// xmlsec1 still verifies what it covers.
TEST(XMLSignatureResave, SavedAgainAfterTheElementReadIsGoneWritesTheSame) {
  const std::string objectIds = "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object";
  struct Case {
    const char* name;
    const char* file;
    std::function<void(TElXMLSignature&)> edit;
    // xmlsec1's options when the edit leaves the signature verifying; none when it does not.
    std::string verifies;
  };
  const Case cases[] = {
      {"unchanged", "shapes/kept-items.xml", [](TElXMLSignature&) {}, objectIds},
      {"KeyInfo written anew", "shapes/kept-items.xml", [](TElXMLSignature& s) { s.GetKeyInfo().SetID(u"keys"); },
       objectIds},
      {"the properties' Object written anew", "shapes/kept-items.xml",
       [](TElXMLSignature& s) { s.GetObjects().GetObjects(0)->SetMimeType(u"text/xml"); }, ""},
      {"SignedInfo written anew around transforms not run", "shapes/transforms-not-run.xml",
       [](TElXMLSignature& s) { s.GetSignedInfo().SetID(u"si"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TElXMLDOMDocument doc;
    doc.LoadFromFile(Fixture(c.file));
    const std::string read = SaveText(doc);
    TElXMLDOMElement* element = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
    ASSERT_NE(element, nullptr);
    TElXMLSignature signature;
    signature.LoadFromXML(element);
    c.edit(signature);
    auto fill = [&doc] {
      for (int i = 0; i < 200; ++i) {
        TElXMLDOMElement* f = doc.CreateElementNS(u"urn:filler", u"f:filler");
        f->SetAttribute(u"Target", u"#filler");
        f->AppendChild(doc.CreateTextNode(u"text that takes the memory of what went"));
      }
    };
    std::string first;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      TElXMLDOMElement* saved = signature.SaveToXML(&doc);
      TElXMLDOMNode* parent = element->GetParentNode();
      if (round == 1) {
        // Taken out first, then the save goes where it stood.
        TElXMLDOMNode* next = element->GetNextSibling();
        parent->RemoveChild(element);
        fill();
        parent->InsertBefore(saved, next);
      } else {
        parent->ReplaceChild(saved, element);
      }
      element = saved;
      fill();
      const std::string text = SaveText(doc);
      if (round == 0) {
        first = text;
      } else {
        EXPECT_EQ(text, first);
      }
    }
    if (c.verifies.empty()) continue;
    if (c.name == std::string("unchanged")) {
      EXPECT_EQ(first, read);
    }
    TempDir dir;
    EXPECT_EQ(XmlsecVerifyFile(dir.Write("saved.xml", first), c.verifies), 0);
  }
}

// What the model does not read of an Object is made into items only when they are asked for: asked
// for only once the element read is gone (and new nodes made in its memory), or only after a first
// save, they hold what was read; one edited where it stands is what changes, and a second save
// writes the same bytes.
TEST(XMLSignatureResave, AnObjectsContentAskedForLateHoldsWhatWasRead) {
  for (const bool afterASave : {false, true}) {
    SCOPED_TRACE(afterASave ? "after a save" : "once the element read is gone");
    auto doc = LoadXML(kDocument);
    const std::string read = SaveText(*doc);
    TElXMLDOMElement* element = FindElementByName(doc->GetDocumentElement(), u"Signature", kXMLDSigNamespace);
    ASSERT_NE(element, nullptr);
    TElXMLDOMNode* parent = element->GetParentNode();
    TElXMLSignature signature;
    signature.LoadFromXML(element);
    if (afterASave) parent->ReplaceChild(signature.SaveToXML(doc.get()), element);
    else parent->RemoveChild(element);
    for (int i = 0; i < 200; ++i) parent->AppendChild(doc->CreateElementNS(u"urn:example:ext", u"ext:Data"));
    while (parent->GetFirstChild()) parent->RemoveChild(parent->GetFirstChild());

    const auto& data = signature.GetObjects().GetObjects(0)->GetDataList();
    ASSERT_EQ(data.size(), 1u);
    TElXMLDOMNode* node = data[0]->GetNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetLocalName(), u"Data");
    EXPECT_EQ(node->GetNamespaceURI(), u"urn:example:ext");
    ASSERT_EQ(node->GetNodeType(), ELEMENT_NODE);
    EXPECT_EQ(static_cast<TElXMLDOMElement*>(node)->GetTextContent(), u"kept");
    node->GetFirstChild()->SetNodeValue(u"edited");
    const std::string expected = Replaced(read, ">kept<", ">edited<");
    parent->AppendChild(signature.SaveToXML(doc.get()));
    EXPECT_EQ(SaveText(*doc), expected);
    parent->ReplaceChild(signature.SaveToXML(doc.get()), parent->GetFirstChild());
    EXPECT_EQ(SaveText(*doc), expected);
  }
}

// One rule tells what is XML-DSig's: the namespace an element was read or made in. An Object holding
// a Manifest and SignatureProperties under a "ds" prefix bound to another namespace holds no XML-DSig
// parts: it loads, and written anew (its MimeType set) it keeps them in their namespace.
TEST(XMLSignatureResave, ADsPrefixBoundElsewhereIsAnotherNamespacesElement) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile(Fixture("shapes/foreign-ds-prefix.xml"));
  TElXMLDOMElement* element = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
  ASSERT_NE(element, nullptr);
  TElXMLSignature signature;
  ASSERT_NO_THROW(signature.LoadFromXML(element));
  ASSERT_EQ(signature.GetObjects().GetCount(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    const auto& data = signature.GetObjects().GetObjects(i)->GetDataList();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->GetManifest(), nullptr);
    EXPECT_EQ(data[0]->GetSignatureProperties(), nullptr);
    ASSERT_NE(data[0]->GetNode(), nullptr);
    EXPECT_EQ(data[0]->GetNode()->GetNamespaceURI(), u"urn:other");
    signature.GetObjects().GetObjects(i)->SetMimeType(u"text/xml");
  }
  element->GetParentNode()->ReplaceChild(signature.SaveToXML(&doc), element);
  auto again = LoadXML(SaveText(doc));
  for (const char16_t* name : {u"Manifest", u"SignatureProperties", u"SignatureProperty", u"Reference"}) {
    SCOPED_TRACE(ToUTF8(name));
    TElXMLDOMElement* e = FindElementByName(again->GetDocumentElement(), name, u"urn:other");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetPrefix(), u"ds");
  }
  EXPECT_EQ(FindElementByName(again->GetDocumentElement(), u"SignatureProperties", kXMLDSigNamespace), nullptr);
  EXPECT_EQ(FindElementByName(again->GetDocumentElement(), u"Manifest", kXMLDSigNamespace), nullptr);
  TempDir dir;
  EXPECT_EQ(XmlsecVerifyFile(dir.Write("saved.xml", SaveText(*again)), "--id-attr:Id data"), 0);
}

// A tree built in memory: an element made with CreateElementNS in another namespace under the "ds"
// prefix is that namespace's, as it is once saved and read back. The signature has no SignedInfo
// (and no Object) either way.
TEST(XMLSignatureResave, AnElementMadeInAnotherNamespaceUnderTheDsPrefixIsNotXMLDSig) {
  TElXMLDOMDocument built;
  TElXMLDOMElement* root = built.CreateElementNS(kXMLDSigNamespace, u"ds:Signature");
  built.AppendChild(root);
  TElXMLDOMElement* signedInfo = built.CreateElementNS(u"urn:other", u"ds:SignedInfo");
  root->AppendChild(signedInfo);
  TElXMLDOMElement* method = built.CreateElementNS(u"urn:other", u"ds:SignatureMethod");
  method->SetAttribute(u"Algorithm", u"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  signedInfo->AppendChild(method);
  root->AppendChild(built.CreateElementNS(kXMLDSigNamespace, u"ds:SignatureValue"));
  TElXMLDOMElement* object = built.CreateElementNS(u"urn:other", u"ds:Object");
  object->SetAttribute(u"Id", u"o");
  root->AppendChild(object);
  const std::string text = SaveText(built);
  auto reread = LoadXML(text);
  for (TElXMLDOMDocument* doc : {&built, reread.get()}) {
    SCOPED_TRACE(doc == &built ? "built" : "read back");
    TElXMLSignature signature;
    ASSERT_NO_THROW(signature.LoadFromXML(doc->GetDocumentElement()));
    EXPECT_EQ(signature.GetSignedInfo().GetXMLElement(), nullptr);
    EXPECT_TRUE(signature.GetSignedInfo().IsEmpty());
    EXPECT_EQ(signature.GetObjects().GetCount(), 0);
    TElXMLVerifier verifier;
    ExpectError<EElXMLSecurityError>([&] { verifier.Load(doc->GetDocumentElement()); }, 725010,
                                     "The signature has no SignedInfo element.");
  }
}

// A transform not run here, written back as read in a SignedInfo written anew (its Id set, a
// reference added), carries the prefixes its XPath names as they were bound where it was read (on
// SignedInfo, a Reference, Transforms), and keeps the prefix it was read with (none, under the
// XML-DSig namespace as the default): xmlsec1 signs the document again and verifies it.
TEST(XMLSignatureResave, TransformsNotRunKeepThePrefixesTheirTextNames) {
  struct Case {
    const char* file;
    std::vector<std::pair<const char16_t*, const char16_t*>> bound;  // the XPath's text, the prefix it names
  };
  const Case cases[] = {
      {"shapes/xpath-prefixes.xml",
       {{u"not(ancestor-or-self::a:x)", u"a"}, {u"not(ancestor-or-self::b:y)", u"b"}, {u"not(ancestor-or-self::c:z)", u"c"}}},
      {"shapes/xpath-default-namespace.xml", {{u"not(ancestor-or-self::foo:x)", u"foo"}}},
  };
  struct Edit {
    const char* name;
    std::function<void(TElXMLSignature&)> apply;
  };
  const Edit edits[] = {
      {"SignedInfo's Id set", [](TElXMLSignature& s) { s.GetSignedInfo().SetID(u"si"); }},
      {"a reference added",
       [](TElXMLSignature& s) {
         TElXMLReferenceList& refs = s.GetSignedInfo().GetReferences();
         TElXMLReference* added = refs.GetReference(refs.Add());
         added->SetURI(u"");
         added->GetTransformChain().AddEnvelopedSignatureTransform();
         added->SetDigestMethod(xdmSHA256);
         added->SetDigestValue(ByteArray(32, 0x42));
       }},
  };
  for (const Case& c : cases) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(c.file) + ", " + edit.name);
      TElXMLDOMDocument doc;
      doc.LoadFromFile(Fixture(c.file));
      const std::string read = SaveText(doc);
      TElXMLDOMElement* element = FindElementByName(doc.GetDocumentElement(), u"Signature", kXMLDSigNamespace);
      ASSERT_NE(element, nullptr);
      const UString xpathName = Span(read, "<ds:XPath>", "</ds:XPath>").empty() ? u"XPath" : u"ds:XPath";
      TElXMLSignature signature;
      signature.LoadFromXML(element);
      edit.apply(signature);
      element->GetParentNode()->ReplaceChild(signature.SaveToXML(&doc), element);
      const std::string saved = SaveText(doc);
      EXPECT_NE(saved, read);

      auto again = LoadXML(saved);
      size_t found = 0;
      for (TElXMLDOMNode* n = again->GetDocumentElement(); n; n = XMLNextInSubtree(n, again.get())) {
        if (n->GetNodeType() != ELEMENT_NODE || n->GetLocalName() != u"XPath") continue;
        auto* xpath = static_cast<TElXMLDOMElement*>(n);
        EXPECT_EQ(xpath->GetNodeName(), xpathName);
        EXPECT_EQ(xpath->GetNamespaceURI(), kXMLDSigNamespace);
        ASSERT_LT(found, c.bound.size());
        EXPECT_EQ(xpath->GetTextContent(), c.bound[found].first);
        EXPECT_EQ(xpath->GetCurrentNSURI(c.bound[found].second), u"urn:p");
        ++found;
      }
      EXPECT_EQ(found, c.bound.size());

      // Signed again by xmlsec1 (every digest and the value computed anew), then verified.
      TempDir dir;
      const std::string in = dir.Write("saved.xml", saved), out = dir.File("signed.xml");
      testsupport::ToolResult r =
          RunShell("xmlsec1 --sign --privkey-pem " + ShellQuote(Fixture("signer.key")) + "," +
                   ShellQuote(Fixture("signer.pem")) + " --output " + ShellQuote(out) + " " + ShellQuote(in));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(XmlsecVerifyFile(out), 0);
    }
  }
}

// A transform kept as read under a default namespace declared on Transforms, in a signature whose
// prefix is "ds": SignedInfo written anew (its Id set) writes it as it was read, <Transform> and
// <XPath> in the XML-DSig namespace as the default, not under the "ds" prefix of the elements
// around it, with the prefix its text names still bound.
TEST(XMLSignatureResave, AKeptTransformKeepsThePrefixItWasReadWith) {
  auto doc = LoadXML(
      R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo xmlns:foo="urn:p">)"
      R"(<ds:Reference URI=""><Transforms xmlns="http://www.w3.org/2000/09/xmldsig#">)"
      R"(<Transform Algorithm="http://www.w3.org/TR/1999/REC-xpath-19991116"><XPath>not(self::foo:x)</XPath></Transform>)"
      R"(</Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>AA==</ds:DigestValue>)"
      R"(</ds:Reference></ds:SignedInfo><ds:SignatureValue>AA==</ds:SignatureValue></ds:Signature>)");
  TElXMLSignature signature;
  signature.LoadFromXML(doc->GetDocumentElement());
  signature.GetSignedInfo().SetID(u"si");
  doc->ReplaceChild(signature.SaveToXML(doc.get()), doc->GetDocumentElement());
  const std::string saved = SaveText(*doc);
  auto again = LoadXML(saved);
  TElXMLDOMElement* xpath = FindElementByName(again->GetDocumentElement(), u"XPath", kXMLDSigNamespace);
  ASSERT_NE(xpath, nullptr) << saved;
  EXPECT_EQ(xpath->GetNodeName(), u"XPath") << saved;
  ASSERT_EQ(xpath->GetParentNode()->GetNodeType(), ELEMENT_NODE);
  EXPECT_EQ(xpath->GetParentNode()->GetNodeName(), u"Transform") << saved;
  EXPECT_EQ(xpath->GetParentNode()->GetNamespaceURI(), kXMLDSigNamespace);
  EXPECT_EQ(xpath->GetCurrentNSURI(u"foo"), u"urn:p") << saved;
  EXPECT_NE(saved.find("<ds:SignedInfo Id=\"si\">"), std::string::npos) << saved;
}

}  // namespace
}  // namespace selvaro::xmldsigtest
