// Transforms, their registry and the transform chain. What a chain yields is judged by libxml2's
// canonicalizer (the whole document, the subtree of an Id, less the subtrees of other Ids: the
// node sets the transforms stand for), not by our own.
#include "XMLDSigTestUtil.h"
#include "tests/support/LibXml2C14N.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLTransform.h"

namespace selvaro::xmldsigtest {
namespace {


TElXMLDOMElement* Root(TElXMLDOMDocument& doc) { return doc.GetDocumentElement(); }

// The first element with that local name, in document order.
TElXMLDOMElement* Find(TElXMLDOMDocument& doc, UStringView name) {
  for (TElXMLDOMNode* n = Root(doc); n; n = XMLNextInSubtree(n, Root(doc)))
    if (n->GetNodeType() == ELEMENT_NODE && n->GetLocalName() == name) return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

std::string Canon(TElXMLDOMDocument& doc, TElXMLCanonicalizationMethod m) {
  return ToUTF8(XMLCanonicalizeDocument(doc, m));
}

TEST(XMLTransform, RegistryFindsClassesByURIAndRefusesASecondRegistration) {
  struct Case {
    const char16_t* uri;
    const char* cls;
  } cases[] = {
      {u"http://www.w3.org/2000/09/xmldsig#null", "TElXMLNullTransform"},
      {u"http://www.w3.org/2000/09/xmldsig#base64", "TElXMLBase64Transform"},
      {u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", "TElXMLC14NTransform"},
      {u"http://www.w3.org/2001/10/xml-exc-c14n#", "TElXMLC14NTransform"},
      {u"http://www.w3.org/2000/09/xmldsig#minimal", "TElXMLC14NTransform"},
      {u"http://www.w3.org/2000/09/xmldsig#enveloped-signature", "TElXMLEnvelopedSignatureTransform"},
      {u"http://www.w3.org/TR/1999/REC-xpath-19991116", "TElXMLXPathTransform"},
      {u"http://www.w3.org/2002/06/xmldsig-filter2", "TElXMLXPathFilter2Transform"},
      {u"http://www.w3.org/2002/07/decrypt#XML", "TElXMLDecryptionTransform"},
      {u"http://www.w3.org/2002/07/decrypt#Binary", "TElXMLBinaryDecryptionTransform"},
  };
  for (const Case& c : cases) {
    const TElXMLTransformClass* cls = FindTransformClass(c.uri);
    ASSERT_NE(cls, nullptr) << ToUTF8(c.uri);
    EXPECT_STREQ(cls->Name, c.cls);
  }
  EXPECT_EQ(FindTransformClass(u"urn:unknown"), nullptr);
  ExpectError<EElXMLTransformError>([] { RegisterTransformClass(TElXMLC14NTransform::Class()); }, 725509,
                                    "Transform already registered.");
  // Removed and registered again, it is found again (now last).
  UnregisterTransformClass(TElXMLNullTransform::Class());
  EXPECT_EQ(FindTransformClass(u"http://www.w3.org/2000/09/xmldsig#null"), nullptr);
  RegisterTransformClass(TElXMLNullTransform::Class());
  EXPECT_EQ(FindTransformClass(u"http://www.w3.org/2000/09/xmldsig#null"), &TElXMLNullTransform::Class());
}

TEST(XMLTransform, ChainLoadsPlaceholdersAndRefusesToRunThem) {
  auto doc = LoadXML(
      "<ds:Transforms xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
      "<ds:Transform Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/><!-- c -->\n"
      "<ds:Transform Algorithm='urn:unknown'/></ds:Transforms>");
  TElXMLTransformChain chain;
  chain.LoadFromXML(Root(*doc));
  ASSERT_EQ(chain.GetCount(), 2);
  EXPECT_NE(dynamic_cast<TElXMLC14NTransform*>(chain.GetTransform(0)), nullptr);
  auto* unsupported = dynamic_cast<TElXMLUnsupportedTransform*>(chain.GetTransform(1));
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->GetTransformAlgorithmURI(), u"urn:unknown");
  // The message names the algorithm the document asked for.
  ExpectError<EElXMLTransformError>([&] { chain.TransformData(Root(*doc), xcmCanon); }, 725507,
                                    "Unsupported transform: \"urn:unknown\".");
  ExpectError<EElXMLTransformError>([&] { chain.GetTransform(2); }, 724995, "Index out of bounds (2).");
  // One the program makes itself has nothing to write.
  TElXMLTransformChain made;
  made.Add(std::make_unique<TElXMLUnsupportedTransform>());
  made.GetTransform(0)->SetTransformAlgorithmURI(u"urn:unknown");
  TElXMLDOMDocument out;
  ExpectError<EElXMLTransformError>([&] { made.SaveToXML(&out); }, 725507, "Unsupported transform: \"urn:unknown\".");

  auto bad = LoadXML("<Transforms><Other/></Transforms>");
  ExpectError<EElXMLTransformError>([&] { chain.LoadFromXML(Root(*bad)); }, 725009, "Invalid XML element.");
  auto wrong = LoadXML("<Transform/>");
  ExpectError<EElXMLTransformError>([&] { chain.LoadFromXML(Root(*wrong)); }, 725009, "Invalid XML element.");
}

// A transform the system registers (or only loads) but does not run is written back as it was
// read, its content and declarations included, by its chain and by a clone of it, again and again;
// running it stays refused. Made anew or given another algorithm, it has nothing it could write.
TEST(XMLTransform, TransformsNotRunAreWrittenAsRead) {
  struct Case {
    const char* name;
    const char* cls;
    std::string transform;
  } cases[] = {
      {"base64", "TElXMLBase64Transform", "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>"},
      {"XPath", "TElXMLXPathTransform",
       "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">\n  "
       "<ds:XPath xmlns:x=\"urn:x\">not(ancestor-or-self::x:secret)</ds:XPath>\n</ds:Transform>"},
      {"XPath Filter 2.0", "TElXMLXPathFilter2Transform",
       "<ds:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
       "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"subtract\">//ds:Signature</f:XPath>"
       "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"union\"> /  </f:XPath>"
       "</ds:Transform>"},
      {"XML decryption", "TElXMLDecryptionTransform",
       "<ds:Transform Algorithm=\"http://www.w3.org/2002/07/decrypt#XML\">"
       "<dcrpt:Except xmlns:dcrpt=\"http://www.w3.org/2002/07/decrypt#\" URI=\"#enc\"/></ds:Transform>"},
      {"binary decryption", "TElXMLBinaryDecryptionTransform",
       "<ds:Transform Algorithm=\"http://www.w3.org/2002/07/decrypt#Binary\"><!-- none excepted --></ds:Transform>"},
      {"XSLT", "TElXMLUnsupportedTransform",
       "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\">"
       "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\">"
       "<xsl:template match=\"/\"><xsl:value-of select=\"//ds:DigestValue\"/></xsl:template></xsl:stylesheet>"
       "</ds:Transform>"},
  };
  const std::string c14n = "<ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string transforms = "<ds:Transforms xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" + c.transform +
                                   c14n + "</ds:Transforms>";
    auto doc = LoadXML(transforms);
    TElXMLTransformChain chain;
    chain.LoadFromXML(Root(*doc));
    ASSERT_EQ(chain.GetCount(), 2);
    TElXMLTransform& read = *chain.GetTransform(0);
    EXPECT_STREQ(read.GetClass().Name, c.cls);
    const UString uri = read.GetTransformAlgorithmURI();
    ExpectError<EElXMLTransformError>([&] { chain.TransformData(Root(*doc), xcmCanon); }, 725507,
                                      "Unsupported transform: \"" + ToUTF8(read.GetTransformAlgorithmURI()) + "\".");

    // The chain saved twice, and a clone of it, into documents of their own, after the document
    // read is gone.
    auto copies = chain.CloneTransforms(UStringView());
    doc.reset();
    auto expected = LoadXML(transforms);
    for (TElXMLTransformChain* saving : {&chain, &chain, copies.get()}) {
      TElXMLDOMDocument out;
      out.AppendChild(saving->SaveToXML(&out));
      TElXMLDOMNode* written = out.GetDocumentElement()->GetFirstChild();
      EXPECT_TRUE(XMLSameTree(written, Root(*expected)->GetFirstChild())) << SaveText(out);
      EXPECT_EQ(saving->GetTransform(0)->GetXMLElement(), written);
      // Its text parsed again loads as the same transform, with the same content.
      auto reparsed = LoadXML(SaveText(out));
      auto text = [](TElXMLDOMDocument& d) {
        return static_cast<TElXMLDOMElement*>(Root(d)->GetFirstChild())->GetTextContent();
      };
      EXPECT_EQ(text(*reparsed), text(*expected));
      TElXMLTransformChain again;
      again.LoadFromXML(Root(*reparsed));
      EXPECT_EQ(again.GetTransform(0)->GetTransformAlgorithmURI(), uri);
    }

    // Another algorithm: what was read no longer stands for it.
    chain.GetTransform(0)->SetTransformAlgorithmURI(u"urn:example:other");
    TElXMLDOMDocument other;
    ExpectError<EElXMLTransformError>([&] { chain.SaveToXML(&other); }, 725507,
                                      "Unsupported transform: \"urn:example:other\".");
    // Made anew, by its class, nothing was read.
    const TElXMLTransformClass* cls = FindTransformClass(uri);
    std::unique_ptr<TElXMLTransform> made = cls ? cls->Create() : std::make_unique<TElXMLUnsupportedTransform>();
    made->SetTransformAlgorithmURI(uri);
    TElXMLDOMDocument fresh;
    EXPECT_THROW(made->SaveToXML(&fresh), EElXMLTransformError);
  }
}

TEST(XMLTransform, C14NTransformLoadsAndSavesItsMethodAndPrefixList) {
  auto doc = LoadXML(
      "<ds:Transform xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
      "Algorithm='http://www.w3.org/TR/2002/REC-xml-exc-c14n-20020718/'>"
      "<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList='a b'/>"
      "</ds:Transform>");
  TElXMLC14NTransform t;
  t.LoadFromXML(Root(*doc));
  EXPECT_EQ(t.GetCanonicalizationMethod(), xcmExclCanon);
  EXPECT_EQ(t.GetInclusiveNamespacesPrefixList(), u"a b");
  // A historic spelling is written back in the default one.
  EXPECT_EQ(t.GetTransformAlgorithmURI(), u"http://www.w3.org/2001/10/xml-exc-c14n#");
  TElXMLDOMDocument out;
  TElXMLDOMElement* e = t.SaveToXML(&out);
  out.AppendChild(e);
  ByteArray saved;
  out.SaveToBuffer(saved);
  EXPECT_EQ(testsupport::LibXml2Canonicalize(Str(saved), testsupport::LibXml2Mode::C14N10, false, ""),
            "<Transform xmlns=\"http://www.w3.org/2000/09/xmldsig#\" "
            "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"><ec:InclusiveNamespaces "
            "xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" PrefixList=\"a b\"></ec:InclusiveNamespaces>"
            "</Transform>");

  ExpectError<EElXMLTransformError>([] { TElXMLC14NTransform bad(xcmNone); }, 725057, "Bad canonicalization method.");
  TElXMLC14NTransform inclusive(xcmCanonComment);
  ExpectError<EElXMLTransformError>([&] { inclusive.SetInclusiveNamespacesPrefixList(u"a"); }, 724996,
                                    "Canonicalization method doesn't support InclusiveNamespaces PrefixList.");
  auto wrongAlg = LoadXML("<Transform Algorithm='urn:x'/>");
  ExpectError<EElXMLTransformError>([&] { t.LoadFromXML(Root(*wrongAlg)); }, 725508, "Bad transform algorithm.");
}

// What each chain optimizes to: the transforms' classes and canonicalization methods in order.
TEST(XMLTransform, OptimizationMergesCanonicalizationsAndEnvelopedTransforms) {
  using M = TElXMLCanonicalizationMethod;
  const M env = xcmNone;  // stands for an enveloped-signature transform in the table
  struct Case {
    std::vector<M> in, out;
  } cases[] = {
      {{env, xcmCanonComment}, {env, xcmCanonComment}},
      {{xcmCanon, env}, {env, xcmCanon}},
      {{env, env}, {env}},
      {{xcmCanonComment, xcmCanon}, {xcmCanon}},
      {{xcmExclCanon, xcmCanon}, {xcmExclCanon, xcmCanon}},
      {{xcmCanon_v1_1, xcmCanonComment_v1_1}, {xcmCanon_v1_1, xcmCanonComment_v1_1}},
  };
  for (const Case& c : cases) {
    TElXMLTransformChain chain;
    for (M m : c.in) {
      if (m == env) chain.AddEnvelopedSignatureTransform();
      else chain.AddCanonicalizationTransform(m);
    }
    auto opt = chain.OptimizeTransformChain();
    std::vector<M> got;
    for (int32_t i = 0; i < opt->GetCount(); ++i) {
      auto* c14n = dynamic_cast<TElXMLC14NTransform*>(opt->GetTransform(i));
      got.push_back(c14n ? c14n->GetCanonicalizationMethod() : env);
    }
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(chain.GetCount(), static_cast<int32_t>(c.in.size()));  // the chain itself is unchanged
  }
}

const char kTwoSignatures[] =
    "<root xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><a>text<!--c--></a>"
    "<ds:Signature Id='other'><ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>"
    "<ds:Signature Id='own'><ds:SignedInfo><ds:Reference URI=''><ds:Transforms>"
    "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/>"
    "</ds:Transforms></ds:Reference></ds:SignedInfo></ds:Signature></root>";

// A clone carries every setting of its class and the element it was read from (by which an
// enveloped transform finds its own signature), and none of the results of a run.
TEST(XMLTransform, ClonesKeepEverySettingAndNoResult) {
  auto doc = LoadXML(
      "<ds:Transforms xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
      "<ds:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#WithComments'>"
      "<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' PrefixList='a b'/></ds:Transform>"
      "<ds:Transform Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/>"
      "<ds:Transform Algorithm='urn:unknown'/>"
      "<ds:Transform Algorithm='http://www.w3.org/2002/07/decrypt#XML'/></ds:Transforms>");
  TElXMLTransformChain chain;
  chain.LoadFromXML(Root(*doc));
  ASSERT_EQ(chain.GetCount(), 4);
  auto* c14n = static_cast<TElXMLC14NTransform*>(chain.GetTransform(0));
  c14n->SetExclusiveCanonicalizationPrefix(u"x");
  auto* enveloped = static_cast<TElXMLEnvelopedSignatureTransform*>(chain.GetTransform(1));
  enveloped->SetStrictMode(true);
  TElXMLDOMElement* signature = doc->CreateElement(u"Signature");
  enveloped->SetSignatureElement(signature);
  // A run leaves results in the transform; its clone has none.
  enveloped->TransformData(TElXMLNodeView{Root(*doc), {}}, doc.get());
  ASSERT_NE(enveloped->GetTransformedNode().Node, nullptr);

  auto copies = chain.CloneTransforms(u"urn:ns");
  EXPECT_EQ(copies->GetNamespaceURI(), u"urn:ns");
  ASSERT_EQ(copies->GetCount(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    TElXMLTransform& original = *chain.GetTransform(i);
    TElXMLTransform& copy = *copies->GetTransform(i);
    EXPECT_NE(&copy, &original);
    EXPECT_EQ(&copy.GetClass(), &original.GetClass());
    EXPECT_EQ(copy.GetTransformAlgorithmURI(), original.GetTransformAlgorithmURI());
    EXPECT_EQ(copy.GetTransformProperties(), original.GetTransformProperties());
    EXPECT_EQ(copy.GetXMLElement(), original.GetXMLElement());
    EXPECT_EQ(copy.GetTransformedNode().Node, nullptr);
  }
  auto* c14nCopy = static_cast<TElXMLC14NTransform*>(copies->GetTransform(0));
  EXPECT_EQ(c14nCopy->GetCanonicalizationMethod(), xcmExclCanonComment);
  EXPECT_EQ(c14nCopy->GetInclusiveNamespacesPrefixList(), u"a b");
  EXPECT_EQ(c14nCopy->GetExclusiveCanonicalizationPrefix(), u"x");
  auto* envelopedCopy = static_cast<TElXMLEnvelopedSignatureTransform*>(copies->GetTransform(1));
  EXPECT_TRUE(envelopedCopy->GetStrictMode());
  EXPECT_EQ(envelopedCopy->GetSignatureElement(), signature);
  EXPECT_EQ(copies->GetTransform(2)->GetTransformAlgorithmURI(), u"urn:unknown");
  doc->FreeNode(signature);
}

using testsupport::LibXml2Canonicalize;
using testsupport::LibXml2Mode;

// The enveloped transform leaves out the signature it belongs to; one not placed anywhere and
// not told its signature leaves out every signature unless it is strict.
TEST(XMLTransform, EnvelopedTransformLeavesOutItsOwnSignature) {
  auto doc = LoadXML(kTwoSignatures);
  std::string before = Canon(*doc, xcmCanonComment);
  TElXMLDOMElement* transforms = Find(*doc, u"Transforms");
  TElXMLTransformChain loaded;
  loaded.LoadFromXML(transforms);
  EXPECT_EQ(Str(loaded.TransformData(doc.get(), xcmCanonComment)),
            LibXml2Canonicalize(kTwoSignatures, LibXml2Mode::C14N10, true, "", "", {"own"}));
  // A same-document URI carries no comments.
  EXPECT_EQ(Str(loaded.TransformData(doc.get(), nullptr, xcmCanonComment, true)),
            LibXml2Canonicalize(kTwoSignatures, LibXml2Mode::C14N10, false, "", "", {"own"}));

  TElXMLTransformChain loose;
  loose.AddEnvelopedSignatureTransform();
  EXPECT_EQ(Str(loose.TransformData(doc.get(), xcmCanon)),
            LibXml2Canonicalize(kTwoSignatures, LibXml2Mode::C14N10, false, "", "", {"other", "own"}));
  auto strict = std::make_unique<TElXMLEnvelopedSignatureTransform>();
  strict->SetStrictMode(true);
  TElXMLTransformChain strictChain;
  strictChain.Add(std::move(strict));
  EXPECT_EQ(Str(strictChain.TransformData(doc.get(), xcmCanon)),
            LibXml2Canonicalize(kTwoSignatures, LibXml2Mode::C14N10, false, ""));
  auto told = std::make_unique<TElXMLEnvelopedSignatureTransform>();
  told->SetSignatureElement(FindElementById(Root(*doc), u"other"));
  TElXMLTransformChain toldChain;
  toldChain.Add(std::move(told));
  EXPECT_EQ(Str(toldChain.TransformData(doc.get(), xcmCanon)),
            LibXml2Canonicalize(kTwoSignatures, LibXml2Mode::C14N10, false, "", "", {"other"}));
  // Nothing of this changed the document.
  EXPECT_EQ(Canon(*doc, xcmCanonComment), before);
}

// An element canonicalized where it stands keeps the namespace context of its ancestors.
TEST(XMLTransform, NodeIsCanonicalizedInItsOwnContext) {
  const char xml[] = "<r xmlns='urn:d' xmlns:p='urn:p' xml:lang='tr'><p:s><p:v Id='v'>x<!--k--></p:v></p:s></r>";
  auto doc = LoadXML(xml);
  TElXMLDOMElement* v = FindElementById(Root(*doc), u"v");
  TElXMLTransformChain chain;
  chain.AddEnvelopedSignatureTransform();
  EXPECT_EQ(Str(chain.TransformData(v, xcmCanonComment)), LibXml2Canonicalize(xml, LibXml2Mode::C14N10, true, "v"));
  TElXMLTransformChain empty;
  EXPECT_EQ(Str(empty.TransformData(v, xcmExclCanon)), LibXml2Canonicalize(xml, LibXml2Mode::Exclusive, false, "v"));
  EXPECT_EQ(Str(empty.TransformData(v, xcmCanon_v1_1)), LibXml2Canonicalize(xml, LibXml2Mode::C14N11, false, "v"));
  ByteArray octets{'<', 'a', '/', '>'};
  EXPECT_EQ(empty.TransformData(octets, xcmCanon), octets);
  TElXMLTransformChain c14n;
  c14n.AddCanonicalizationTransform(xcmCanon);
  const std::string attributes = "<a b='1' xmlns:z='urn:z'  a=\"2\"/>";
  EXPECT_EQ(Str(c14n.TransformData(testsupport::BytesOf(attributes), xcmCanon)),
            LibXml2Canonicalize(attributes, LibXml2Mode::C14N10, false, ""));
  try {
    c14n.TransformData(ByteArray{'<', 'a'}, xcmCanon);
    ADD_FAILURE() << "truncated octets were canonicalized";
  } catch (const EElXMLTransformError& e) {
    EXPECT_EQ(e.ErrorCode(), 725514);
    EXPECT_TRUE(std::string(e.what()).starts_with("Cann't apply C14N transform to binary data. (")) << e.what();
  }
}

// What stands beside the document element belongs to a whole-document reference: libxml2 keeps
// the processing instructions, and with comments the comments, each set apart by a line feed. An
// instruction is written with one space between its target and its data, whatever blanks the
// document had there, and none without data.
TEST(XMLTransform, DocumentElementWithoutContextStandsForTheDocument) {
  const char* const documents[] = {
      "<?xml version='1.0'?>\n<?pi before?>\n<!-- c -->\n<r><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
      "Id='s'/><a/></r>\n<?pi after?>",
      "<?xml-stylesheet\ntype=\"text/xsl\" href=\"v.xsl\"?>\n<r><ds:Signature "
      "xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='s'/><a/></r>",
      "<?pi   data\tafter  blanks?><!--c--><r xmlns:p='urn:p'><p:a/><ds:Signature "
      "xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='s'/></r><?after \t\r\n more?>",
      "<?pi ?>\n<r><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='s'/>t</r>\n<?end ?>\n<!--e-->",
  };
  for (const char* xml : documents) {
    SCOPED_TRACE(xml);
    auto doc = LoadXML(xml);
    TElXMLTransformChain chain;
    chain.AddEnvelopedSignatureTransform();
    TElXMLTransformChain exclusive;
    exclusive.AddEnvelopedSignatureTransform();
    exclusive.AddCanonicalizationTransform(xcmExclCanonComment);
    for (bool comments : {false, true}) {
      SCOPED_TRACE(comments);
      EXPECT_EQ(Str(chain.TransformData(Root(*doc), comments ? xcmCanonComment : xcmCanon)),
                LibXml2Canonicalize(xml, LibXml2Mode::C14N10, comments, "", "", {"s"}));
      EXPECT_EQ(Str(exclusive.TransformData(Root(*doc), nullptr, xcmCanon, !comments)),
                LibXml2Canonicalize(xml, LibXml2Mode::Exclusive, comments, "", "", {"s"}));
      // The document's children handed over as a node set, each with the document as its
      // context: the same form.
      std::vector<TElXMLNodeView> views;
      for (TElXMLDOMNode* c = doc->GetFirstChild(); c; c = c->GetNextSibling()) views.push_back({c, {}});
      EXPECT_EQ(Str(TransformNodesToData(views, TElXMLNodeArray(views.size(), doc.get()),
                                         comments ? xcmCanonComment : xcmCanon, UStringView())),
                LibXml2Canonicalize(xml, LibXml2Mode::C14N10, comments, "", "", {}));
    }
  }
  auto doc = LoadXML(documents[0]);
  TElXMLTransformChain chain;
  chain.AddEnvelopedSignatureTransform();
  // With its parent given as context, the element is only itself.
  EXPECT_EQ(Str(chain.TransformData(Root(*doc), doc.get(), xcmCanon)), "<r><a></a></r>");
}

// An instruction or comment on its own is written by the canonicalizer too: inside an element
// with nothing around it, at document level with the line feed that sets it apart from the
// document element.
TEST(XMLTransform, LoneInstructionIsWrittenCanonically) {
  auto doc = LoadXML("<?top   before?><r><?in \t data  x?><!--c--></r><?top\nafter?>");
  TElXMLTransformChain empty;
  TElXMLDOMNode* in = Root(*doc)->GetFirstChild();
  EXPECT_EQ(Str(empty.TransformData(in, xcmCanon)), "<?in data  x?>");
  EXPECT_EQ(Str(empty.TransformData(in->GetNextSibling(), xcmCanonComment)), "<!--c-->");
  EXPECT_EQ(Str(empty.TransformData(in->GetNextSibling(), xcmCanon)), "");
  EXPECT_EQ(Str(empty.TransformData(doc->GetFirstChild(), xcmCanon)), "<?top before?>\n");
  EXPECT_EQ(Str(empty.TransformData(doc->GetLastChild(), xcmExclCanon)), "\n<?top after?>");
}

}  // namespace
}  // namespace selvaro::xmldsigtest
