// The generic time-stamp element: the data an Include stands for (against the digests xmlsec1
// wrote into a signed document), making tokens implicitly for every client and explicitly for
// one (tokens from the test authority, checked by "openssl ts -verify"), checking tokens, broken
// tokens, and the lists.
#include "XAdESTestUtil.h"

#include <filesystem>

#include "security/crypto/SBCryptoProvManager.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xades/SBXMLAdESProps.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "tests/support/LibXml2C14N.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileBytes;
using testsupport::ReadFileText;

// The final newline is part of the stamped data. The tests cut these 32 bytes at 3, 7 or 10 and
// feed the pieces in order; a token matches only when the pieces join to exactly this text.
const std::string kData = "Selvaro time-stamp test message\n";  // what validation/tsp_*.tst stamp

// The view carries its own length, so a literal's terminating zero is not copied, while a newline
// inside the text is.
ByteArray Bytes(std::string_view s) { return ByteArray(s.begin(), s.end()); }

TElXMLDOMElement* ElementById(TElXMLDOMDocument& doc, UStringView id) {
  return FindElementById(doc.GetDocumentElement(), id);
}

// The DigestValue that xmlsec1 wrote into the ds:Reference.
ByteArray DigestValueOf(TElXMLDOMElement* reference) {
  return ConvertFromBase64String(GetTextFromXMLElement(FindChildElementSig(reference, u"DigestValue")));
}

// Gives the first direct ds:Reference child of SignedInfo whose URI is exactly the one asked for,
// or null. The document must contain a SignedInfo, as the loop starts from it without a test.
TElXMLDOMElement* ReferenceByURI(TElXMLDOMDocument& doc, UStringView uri) {
  TElXMLDOMElement* signedInfo = FindElementByName(doc.GetDocumentElement(), u"SignedInfo", kXMLDSigNamespace);
  // The node type is tested before the name and the URI, since SignedInfo may also have text nodes
  // between its references and the cast holds for elements only.
  for (TElXMLDOMNode* c = signedInfo->GetFirstChild(); c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE && c->GetLocalName() == u"Reference" &&
        static_cast<TElXMLDOMElement*>(c)->GetAttribute(u"URI") == uri)
      return static_cast<TElXMLDOMElement*>(c);
  return nullptr;
}

// Starts a new SHA-256 for each call, so one include can be changed and hashed again without
// leftovers from the call before. An exception from ProcessIncludeData passes through to the
// caller, which WrongContexts relies on.
ByteArray HashOfInclude(TElXMLInclude& include, TElXMLCanonicalizationMethod method = xcmCanon) {
  TElHashFunction hash(SB_ALGORITHM_DGST_SHA256);
  include.ProcessIncludeData(method, hash);
  return hash.Finish();
}

// An include whose content is given as bytes, so it needs neither a document nor a URI. The caller
// gets the ownership and usually hands it on to an include list.
std::unique_ptr<TElXMLInclude> DataInclude(std::string_view data) {
  auto include = std::make_unique<TElXMLInclude>(XAdES_v1_3_2);
  include->SetURIData(Bytes(data));
  return include;
}

// The result is null when the bytes do not decode as a token, so callers assert on it before they
// use it.
std::unique_ptr<TElClientTSPInfo> DecodeFile(const std::string& path) {
  const ByteArray bytes = ReadFileBytes(path);
  return TElClientTSPInfo::Decode(bytes);
}

// ---- Include ----

TEST(XAdESInclude, DataTheIncludeStandsForIsWhatXmlsecDigested) {
  TElXMLDOMDocument doc;
  doc.LoadFromFile(kCountersign + "service.xml");
  // The empty URI names the whole document, the other one the SignedProperties element. The
  // DigestValue of each serves below as an expected value that did not come from the code under
  // test.
  TElXMLDOMElement* whole = ReferenceByURI(doc, u"");
  TElXMLDOMElement* signedProperties = ReferenceByURI(doc, u"#SignedProperties_1");
  ASSERT_TRUE(whole && signedProperties);

  // This one include is used for every case below; Clear must come between the cases, because data
  // set earlier would win over a node or a reference set later.
  TElXMLInclude include(XAdES_v1_3_2);
  include.SetURIData(Bytes(kData));
  EXPECT_EQ(HashOfInclude(include), OpensslDigest("sha256", kData));

  // A node: its canonical form, here the SignedProperties that the second reference covers.
  include.Clear();
  // The node is hashed without referencedData, so the element itself is digested. The loop below
  // sets the flag, and then a ds:Reference element stands for what it points to.
  include.SetURINode(ElementById(doc, u"SignedProperties_1"));
  EXPECT_EQ(HashOfInclude(include), DigestValueOf(signedProperties));
  // A ds:Reference element with referencedData: its target through its transforms (the
  // enveloped-signature transform over the whole document).
  for (TElXMLDOMElement* reference : {whole, signedProperties}) {
    include.Clear();
    include.SetReferencedData(true);
    include.SetURINode(reference);
    EXPECT_EQ(HashOfInclude(include), DigestValueOf(reference)) << ToUTF8(reference->GetAttribute(u"URI"));
  }
  // A reference object with referencedData feeds its own processed content.
  TElXMLReference loaded;
  // Loading gives the reference object its URI and transforms but not the content they apply to,
  // so the document element is set as its node before the include can digest it.
  loaded.LoadFromXML(whole);
  loaded.SetURINode(doc.GetDocumentElement());
  include.Clear();
  include.SetReferencedData(true);
  include.SetURIReference(&loaded);
  EXPECT_EQ(HashOfInclude(include), DigestValueOf(whole));
  // Data comes first, then a node, then a reference.
  include.SetURINode(ElementById(doc, u"SignedProperties_1"));
  // The reference object set above is still in the include, so now all three sources are present
  // at once, and the digest shows which one is used.
  include.SetReferencedData(false);
  include.SetURIData(Bytes(kData));
  EXPECT_EQ(HashOfInclude(include), OpensslDigest("sha256", kData));
}

// Each case leaves the include with a source it cannot digest, and checks both the error code and
// the message. The last case fails further in: the include accepts the ds:Reference, but no
// element has the ID "nowhere".
TEST(XAdESInclude, WrongContexts) {
  auto doc = Load(std::string("<r xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">text<ds:Reference URI=\"#nowhere\">"
                              "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
                              "<ds:DigestValue>AA==</ds:DigestValue></ds:Reference></r>"));
  // The markup has no blanks between the nodes, so the first child is the text and its next
  // sibling is the ds:Reference; the cast below depends on that.
  TElXMLDOMNode* text = doc->GetDocumentElement()->GetFirstChild();
  auto* dangling = static_cast<TElXMLDOMElement*>(text->GetNextSibling());
  TElXMLReference reference;
  // The reference has content of its own, so the refusal can only come from the missing
  // referencedData flag and not from an empty reference.
  reference.SetURIData(Bytes("x"));
  struct Case {
    const char* what;
    // The lambdas capture the nodes and the reference of this test by reference, so they may run
    // only while these locals exist, as they do in the loop below.
    std::function<void(TElXMLInclude&)> set;
    int32_t code;
    const char* message;
  } cases[] = {
      {"nothing", [](TElXMLInclude&) {}, SB_XADES_ERROR_INCLUDE_CONTEXT, "Include require context."},
      {"referenced data of a text node",
       [&](TElXMLInclude& i) { i.SetURINode(text), i.SetReferencedData(true); }, SB_XADES_ERROR_INCLUDE_WRONG,
       "Include has a wrong context."},
      {"a reference object without referenced data", [&](TElXMLInclude& i) { i.SetURIReference(&reference); },
       SB_XADES_ERROR_INCLUDE_WRONG, "Include has a wrong context."},
      {"a ds:Reference whose target is not there",
       [&](TElXMLInclude& i) { i.SetURINode(dangling), i.SetReferencedData(true); }, SB_XADES_ERROR_NO_CONTEXT,
       "Reference requires a context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TElXMLInclude include(XAdES_v1_3_2);
    c.set(include);
    // The setters run before this call, outside the expectation: an include takes a wrong context
    // without complaint, and the error comes only when it is hashed.
    ExpectXAdESError([&] { HashOfInclude(include); }, c.code, c.message);
  }
}

// The attribute appears when the flag is set, or when the context is a reference, as an object or
// as a ds:Reference element; then an unset flag is written out as "false". For another element, or
// with only a URI, an unset flag leaves the attribute out.
TEST(XAdESInclude, ReferencedDataIsWrittenForReferences) {
  auto doc = Load(std::string("<r xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:Reference/><ds:Other/></r>"));
  // The two elements stand next to each other without blanks, so the first child is the
  // ds:Reference and its next sibling is ds:Other.
  auto* dsReference = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  TElXMLReference reference;
  struct Case {
    std::function<void(TElXMLInclude&)> set;
    const char* attribute;  // none: no attribute
  } cases[] = {
      {[](TElXMLInclude&) {}, nullptr},
      {[](TElXMLInclude& i) { i.SetReferencedData(true); }, "true"},
      {[&](TElXMLInclude& i) { i.SetURIReference(&reference); }, "false"},
      {[&](TElXMLInclude& i) { i.SetURINode(dsReference); }, "false"},
      {[&](TElXMLInclude& i) { i.SetURINode(dsReference->GetNextSibling()); }, nullptr},
  };
  for (const auto& c : cases) {
    TElXMLInclude include(XAdES_v1_3_2);
    include.SetURI(u"#r");
    c.set(include);
    TElXMLDOMDocument out;
    TElXMLDOMElement* e = include.SaveToXML(&out);
    EXPECT_EQ(e->HasAttribute(u"referencedData"), c.attribute != nullptr);
    if (c.attribute) {
      EXPECT_EQ(ToUTF8(e->GetAttribute(u"referencedData")), c.attribute);
    }
    // The saved element was not put into the tree of the document, so it is freed through the
    // document that made it, after the last look at its attributes.
    out.FreeNode(e);
  }
}

// ---- making tokens ----

TEST(XAdESTimestampMaking, EveryClientGetsTheDigestOfItsAlgorithm) {
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2, u"SignatureTimeStamp");
  // The data is cut into "Selvaro ti" and the rest. The expected digest is over the whole text, so
  // the includes must be fed one after the other, in list order and with nothing between them.
  timestamp.GetIncludes().Add(DataInclude(kData.substr(0, 10)));
  timestamp.GetIncludes().Add(DataInclude(kData.substr(10)));
  // The SHA-1 client stands between two SHA-256 clients, so a digest handed out by position, or
  // one digest for all clients, would show up as a wrong value.
  TestTSPClient first, sha1(SB_ALGORITHM_DGST_SHA1), second;
  for (TestTSPClient* c : {&first, &sha1, &second}) timestamp.GetTSPClients().Add(c);
  ASSERT_EQ(timestamp.Timestamp(), 0);
  // Comparing with a vector of one element also proves that the client was asked exactly once.
  EXPECT_EQ(first.Digests, std::vector<ByteArray>{OpensslDigest("sha256", kData)});
  EXPECT_EQ(second.Digests, first.Digests);
  EXPECT_EQ(sha1.Digests, std::vector<ByteArray>{OpensslDigest("sha1", kData)});
  // One token per client, in client order, each over the data.
  ASSERT_EQ(timestamp.GetTimestampInfoCount(), 3);
  const int32_t algorithms[] = {SB_ALGORITHM_DGST_SHA256, SB_ALGORITHM_DGST_SHA1, SB_ALGORITHM_DGST_SHA256};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(OpensslVerifiesToken(timestamp.GetEncapsulatedTimestamps()[i]->GetData(), kData)) << i;
    EXPECT_EQ(timestamp.GetTimestampInfo(i)->GetHashAlgorithm(), algorithms[i]);
    // The check hashes the includes again with the algorithm the token names, so the SHA-1 token
    // passes beside the SHA-256 ones. The temporary that owns the info lives until the end of the
    // statement, which keeps the raw pointer valid during the call.
    EXPECT_TRUE(timestamp.CheckTimestamp(timestamp.GetTimestampInfo(i).get())) << i;
  }
  EXPECT_EQ(timestamp.GetEncapsulatedTimestamps()[0]->GetEncoding(), xemDER);
}

TEST(XAdESTimestampMaking, AFailingClientEndsItAndEarlierTokensStay) {
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
  timestamp.GetIncludes().Add(DataInclude(kData));
  // The second constructor argument is the code the client returns instead of a token; the 3 comes
  // back unchanged from Timestamp below.
  TestTSPClient good, failing(SB_ALGORITHM_DGST_SHA256, 3), never;
  for (TestTSPClient* c : {&good, &failing, &never}) timestamp.GetTSPClients().Add(c);
  EXPECT_EQ(timestamp.Timestamp(), 3);
  EXPECT_EQ(timestamp.GetTimestampInfoCount(), 1);
  // The failing client did receive its digest, so the failure lies in its answer; the client after
  // it was not asked at all.
  EXPECT_EQ(failing.Digests.size(), 1u);
  EXPECT_TRUE(never.Digests.empty());
}

TEST(XAdESTimestampMaking, AddedDataIsStampedInsteadOfTheIncludes) {
  const std::string xml = "<r xmlns=\"urn:r\" xmlns:p=\"urn:p\"><p:e a=\"1\">  x  <!--c--></p:e></r>";
  auto doc = Load(xml);
  auto* e = static_cast<TElXMLDOMElement*>(doc->GetDocumentElement()->GetFirstChild());
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
  timestamp.GetIncludes().Add(DataInclude("not this"));
  TestTSPClient client;
  // The client has to be in the list before data is added: added data is hashed at once, with the
  // algorithms of the clients present at that time. Refusals shows what happens otherwise.
  timestamp.GetTSPClients().Add(&client);
  timestamp.AddTimestampData(Bytes(kData));
  timestamp.AddTimestampData(e);
  // A null reference is passed over in silence and adds nothing to the expected data below, unlike
  // a null node, which Refusals expects to throw. The cast picks the overload.
  timestamp.AddTimestampData(static_cast<TElXMLReference*>(nullptr));
  ASSERT_EQ(timestamp.Timestamp(), 0);
  // The expected bytes are the raw text followed directly by the canonical element. That element
  // carries the namespace declarations in scope from its parent, and its comment is left out
  // because the last argument is false.
  const std::string expected = kData + testsupport::LibXml2CanonicalizeElement(xml, "e", "urn:p", false);
  // The client keeps the digest of every request, so back() is the one from the latest call.
  EXPECT_EQ(client.Digests.back(), OpensslDigest("sha256", expected));
  // The added data was used up: the next token is over the includes again.
  ASSERT_EQ(timestamp.Timestamp(), 0);
  EXPECT_EQ(client.Digests.back(), OpensslDigest("sha256", "not this"));
  // The time-stamp's canonicalization serializes the node.
  timestamp.SetCanonicalizationMethod(xcmCanonComment);
  // The method has to be set before the node is added, because the node is serialized into the
  // running digest at that point. The expected form now keeps the comment.
  timestamp.AddTimestampData(e);
  ASSERT_EQ(timestamp.Timestamp(), 0);
  EXPECT_EQ(client.Digests.back(),
            OpensslDigest("sha256", testsupport::LibXml2CanonicalizeElement(xml, "e", "urn:p", true)));
}

TEST(XAdESTimestampMaking, ExplicitlyForOneClient) {
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
  TestTSPClient client, failing(SB_ALGORITHM_DGST_SHA256, 2);
  // There are no includes yet, and the explicit call has nothing else to hash, so it refuses.
  ExpectXAdESError([&] { timestamp.Timestamp(&client); }, SB_XADES_ERROR_INTERNAL,
                   "Internal error: Implicit mechanism should be used.");
  timestamp.GetIncludes().Add(DataInclude(kData));
  // A null client is no error: the call returns 0 and makes no token, so a result of 0 alone does
  // not prove that a token exists. The count below stays 0 after this call and the failing one.
  EXPECT_EQ(timestamp.Timestamp(nullptr), 0);
  EXPECT_EQ(timestamp.Timestamp(&failing), 2);
  EXPECT_EQ(timestamp.GetTimestampInfoCount(), 0);
  ASSERT_EQ(timestamp.Timestamp(&client), 0);
  ASSERT_EQ(timestamp.GetTimestampInfoCount(), 1);
  EXPECT_TRUE(OpensslVerifiesToken(timestamp.GetEncapsulatedTimestamps()[0]->GetData(), kData));
  // Once the list holds a client, the explicit call is refused, even for that same client; the two
  // ways of making tokens exclude each other.
  timestamp.GetTSPClients().Add(&client);
  ExpectXAdESError([&] { timestamp.Timestamp(&client); }, SB_XADES_ERROR_INTERNAL,
                   "Internal error: Cann't use this method when TSPClients specified.");
}

TEST(XAdESTimestampMaking, Refusals) {
  TestTSPClient sha256, sha1(SB_ALGORITHM_DGST_SHA1);
  {
    TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
    timestamp.GetIncludes().Add(DataInclude(kData));
    ExpectXAdESError([&] { timestamp.Timestamp(); }, SB_XADES_ERROR_NO_TSP_CLIENT, "No TSP Client available.");
  }
  {
    TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
    timestamp.GetTSPClients().Add(&sha256);
    ExpectXAdESError([&] { timestamp.Timestamp(); }, SB_XADES_ERROR_INTERNAL,
                     "Internal error: No data to hash specified.");
    // The cast is needed to choose among the overloads of AddTimestampData, which a bare nullptr
    // would leave ambiguous.
    ExpectXAdESError([&] { timestamp.AddTimestampData(static_cast<TElXMLDOMNode*>(nullptr)); },
                     SB_XADES_ERROR_NO_NODE, "No XML node available.");
  }
  {
    // Data added while only a SHA-256 client was there has no SHA-1 digest for a later client;
    // the digest in progress ends with the error.
    TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
    timestamp.GetTSPClients().Add(&sha256);
    timestamp.AddTimestampData(Bytes(kData));
    timestamp.GetTSPClients().Add(&sha1);
    ExpectXAdESError([&] { timestamp.Timestamp(); }, SB_XADES_ERROR_INTERNAL,
                     "Internal error: There is no HashFunction corresponds to a TSPClient.");
    // The first error has already dropped the added data, and there are no includes to fall back
    // on, so the same call now fails for another reason.
    ExpectXAdESError([&] { timestamp.Timestamp(); }, SB_XADES_ERROR_INTERNAL,
                     "Internal error: No data to hash specified.");
  }
}

// ---- checking tokens ----

TEST(XAdESTimestampCheck, OverTheIncludesAndOverFedData) {
  auto sha256 = DecodeFile(kValidation + "tsp_sha256.tst");
  auto sha1 = DecodeFile(kValidation + "tsp_sha1.tst");
  ASSERT_TRUE(sha256 && sha1);
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
  timestamp.GetIncludes().Add(DataInclude(kData.substr(0, 7)));
  timestamp.GetIncludes().Add(DataInclude(kData.substr(7)));
  EXPECT_TRUE(timestamp.CheckTimestamp(sha256.get()));
  EXPECT_TRUE(timestamp.CheckTimestamp(sha1.get()));  // the token's own hash is used
  // A missing token is a failed check and not an exception, so the result of a decode that gave
  // null can be passed on directly.
  EXPECT_FALSE(timestamp.CheckTimestamp(nullptr));
  // One more include lengthens the data by a byte, and the token that matched above no longer
  // does.
  timestamp.GetIncludes().Add(DataInclude("!"));
  EXPECT_FALSE(timestamp.CheckTimestamp(sha256.get()));

  // The includes still end in the extra "!", yet this check succeeds: between start and finish
  // only the fed data counts. No client is listed either, as the hash algorithm is taken from the
  // token.
  timestamp.StartTimestampCheck(sha256.get());
  timestamp.AddTimestampData(Bytes(kData.substr(0, 3)));
  timestamp.AddTimestampData(Bytes(kData.substr(3)));
  EXPECT_TRUE(timestamp.FinishTimestampCheck());
  EXPECT_FALSE(timestamp.FinishTimestampCheck());  // the check has ended
  timestamp.StartTimestampCheck(sha1.get());
  timestamp.AddTimestampData(Bytes(kData + " "));
  EXPECT_FALSE(timestamp.FinishTimestampCheck());
  // A check may be started without a token. Data is then accepted as usual, and only the finish
  // reports false.
  timestamp.StartTimestampCheck(nullptr);
  timestamp.AddTimestampData(Bytes(kData));
  EXPECT_FALSE(timestamp.FinishTimestampCheck());
}

// Broken tokens (tokens/, made by make_broken_tokens.sh from a real one, and every truncation
// of it) decode to nothing or fail the check over the data the real one stamps; none crashes.
// Its BER re-encodings are no broken tokens: they read and match.
TEST(XAdESTimestampCheck, BrokenTokensGiveNoneOrAMismatch) {
  struct Case {
    const char* file;
    bool decodes;  // then the check must fail
  } cases[] = {
      {"content_type_data.der", false},        {"econtent_type_data.der", false},
      {"imprint_short_for_sha256.der", false}, {"imprint_long_for_sha1.der", false},
      {"imprint_unknown_hash.der", true},      {"trailing_bytes.der", false},
  };
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2, u"SignatureTimeStamp");
  timestamp.GetIncludes().Add(DataInclude(kData));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ByteArray bytes = ReadFileBytes(kFixtures + "tokens/" + c.file);
    auto item = std::make_unique<TElXMLEncapsulatedPKIData>(XAdES_v1_3_2, u"EncapsulatedTimeStamp");
    item->SetData(bytes);
    // The list is emptied for each file, because GetTimestampInfo without an index reads the first
    // token.
    timestamp.GetEncapsulatedTimestamps().Clear();
    timestamp.GetEncapsulatedTimestamps().Add(std::move(item));
    std::unique_ptr<TElClientTSPInfo> info = timestamp.GetTimestampInfo();
    // Setting the data never fails for these files; whether the bytes are a token shows only when
    // the info is asked for.
    EXPECT_EQ(info != nullptr, c.decodes);
    if (info) {
      EXPECT_FALSE(timestamp.CheckTimestamp(info.get()));
      timestamp.StartTimestampCheck(info.get());
      // Feeding data to a check whose token names an unknown hash must not throw; the check goes
      // through to its end and gives false.
      timestamp.AddTimestampData(Bytes(kData));
      EXPECT_FALSE(timestamp.FinishTimestampCheck());
    }
  }
  // The unbroken token matches over the same includes, so the failures above come from the damage
  // and not from the data.
  const ByteArray real = ReadFileBytes(kValidation + "tsp_sha256.tst");
  ASSERT_TRUE(timestamp.CheckTimestamp(TElClientTSPInfo::Decode(real).get()));
  // Indefinite lengths are BER, which a token may use: those still stamp the data.
  for (const char* file : {"indefinite_content_info.der", "indefinite_tst_info.der"}) {
    SCOPED_TRACE(file);
    std::unique_ptr<TElClientTSPInfo> info = TElClientTSPInfo::Decode(ReadFileBytes(kFixtures + "tokens/" + file));
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(timestamp.CheckTimestamp(info.get()));
  }
  // Covers every proper prefix, from the empty one to the token without its last byte; the full
  // length is left out because it decodes.
  for (size_t size = 0; size < real.size(); ++size)
    EXPECT_EQ(TElClientTSPInfo::Decode(ByteSpan(real.data(), size)), nullptr) << size;
}

// ---- lists and state ----

class CountedClient : public TestTSPClient {
 public:
  // Counts living clients through a reference, so the counter must be declared before the clients
  // and the lists that own them, and so outlive them.
  explicit CountedClient(int& alive) : FAlive(alive) { ++FAlive; }
  ~CountedClient() override { --FAlive; }

 private:
  int& FAlive;
};

TEST(XAdESTimestampLists, ClientListsFreeOnlyWhatTheyOwn) {
  int alive = 0;
  {
    TElCustomTSPClientList owning(true);
    EXPECT_TRUE(owning.GetOwnItems());
    // The list takes a raw pointer, so release() hands the ownership over; an owning list deletes
    // the client later. Add returns the index of the new item, here 0 and then 1.
    EXPECT_EQ(owning.Add(std::make_unique<CountedClient>(alive).release()), 0);
    EXPECT_EQ(owning.Add(std::make_unique<CountedClient>(alive).release()), 1);
    owning.Insert(0, std::make_unique<CountedClient>(alive).release());
    EXPECT_EQ(owning.Add(nullptr), -1);
    EXPECT_EQ(alive, 3);
    // After the insertion at 0, index 1 holds the client that was added first. Deleting it
    // destroys it, so the count goes from 3 to 2, and index 2 is then just past the end.
    owning.Delete(1);
    EXPECT_EQ(alive, 2);
    ExpectXAdESError([&] { owning.GetTSPClient(2); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (2).");
    ExpectXAdESError([&] { owning.Delete(-1); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS, "Index out of bounds (-1).");
  }
  EXPECT_EQ(alive, 0);
  // These two live on the stack, so a list that deleted them would free memory it does not own;
  // the count must still be 2 after the block.
  CountedClient a(alive), b(alive);
  {
    TElCustomTSPClientList borrowing;
    EXPECT_FALSE(borrowing.GetOwnItems());
    borrowing.Add(&a);
    borrowing.Insert(0, &b);
    EXPECT_EQ(borrowing.GetTSPClient(0), &b);
    // Takes b out of the list without destroying it; b is used again further down.
    borrowing.Delete(0);
    borrowing.Clear();
    // A time-stamp's clients are borrowed too, also through Clear, which ends a digest in
    // progress and keeps the crypto provider manager.
    TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
    timestamp.GetTSPClients().Add(&a);
    EXPECT_FALSE(timestamp.GetTSPClients().GetOwnItems());
    timestamp.SetCryptoProviderManager(&DefaultCryptoProviderManager());
    timestamp.SetID(u"t");
    timestamp.AddTimestampData(Bytes(kData));
    timestamp.Clear();
    EXPECT_EQ(timestamp.GetTSPClients().Count(), 0);
    EXPECT_TRUE(timestamp.IsEmpty());
    EXPECT_EQ(timestamp.GetCryptoProviderManager(), &DefaultCryptoProviderManager());
    // With a client in the list again, the error can only be about missing data, which proves that
    // Clear dropped the digest begun before it.
    timestamp.GetTSPClients().Add(&b);
    ExpectXAdESError([&] { timestamp.Timestamp(); }, SB_XADES_ERROR_INTERNAL,
                     "Internal error: No data to hash specified.");
    EXPECT_TRUE(b.Digests.empty());
  }
  EXPECT_EQ(alive, 2);
}

// Derives from the common base directly and not from the generic time-stamp, to give the lists
// below an element of the wrong type. Its answers are fixed and carry no meaning.
class OtherTimestamp : public TElXMLCustomTimestamp {
 public:
  OtherTimestamp() : TElXMLCustomTimestamp(XAdES_v1_3_2, u"Other") {}
  bool IsEmpty() const override { return true; }
  void LoadFromXML(TElXMLDOMElement* element) override { LoadHead(element); }
  // Declaring this override hides the other SaveToXML overloads of the base, and the
  // using-declaration after it makes them callable again.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) override { return SaveHead(document); }
  using TElXMLCustomElement::SaveToXML;
  std::unique_ptr<TElClientTSPInfo> GetTimestampInfo() const override { return nullptr; }
  bool CheckTimestamp(const TElClientTSPInfo*, TElCustomCryptoProviderManager*, TElCustomCryptoProvider*) override {
    return false;
  }
  int32_t Timestamp(TElCustomTSPClient*, TElCustomCryptoProviderManager*, TElCustomCryptoProvider*) override {
    return 0;
  }
};

TEST(XAdESTimestampLists, ContainersOfNewerVersionsHoldGenericTimestampsOnly) {
  TElXMLUnsignedSignatureProperties v132(XAdES_v1_3_2), v122(XAdES_v1_2_2);
  TElXMLSignedDataObjectProperties sdop(XAdES_v1_4_1);
  for (TElXMLCustomTimestampList* list :
       {v132.GetSignatureTimestamps(), v132.GetArchiveTimestampsV141(), v132.GetRefsOnlyTimestampsV2(),
        &sdop.GetAllDataObjectsTimestamps(), &sdop.GetIndividualDataObjectsTimestamps()}) {
    // The type of the list decides what it accepts, so the run stops here if a container does not
    // hold the generic kind.
    ASSERT_NE(dynamic_cast<TElXMLGenericTimestampList*>(list), nullptr);
    ExpectXAdESError([&] { list->Add(std::make_unique<OtherTimestamp>()); }, SB_XADES_ERROR_INVALID_TYPE_CAST,
                     "Invalid type cast");
    EXPECT_EQ(list->Add(std::unique_ptr<TElXMLCustomTimestamp>()), -1);
    // Index 0 shows that the refused element and the null one left nothing behind in the list.
    EXPECT_EQ(list->Add(std::make_unique<TElXMLGenericTimestamp>(XAdES_v1_3_2)), 0);
  }
  // Under version 1.2.2 the container has a list of the plain kind, which takes the same foreign
  // element that the others refuse.
  EXPECT_EQ(dynamic_cast<TElXMLGenericTimestampList*>(v122.GetSignatureTimestamps()), nullptr);
  EXPECT_EQ(v122.GetSignatureTimestamps()->Add(std::make_unique<OtherTimestamp>()), 0);
}

TEST(XAdESTimestampLists, TokensByIndex) {
  TElXMLGenericTimestamp timestamp(XAdES_v1_3_2);
  // Without an index an empty time-stamp gives null, whereas an explicit index past the end
  // throws, as the last check shows.
  EXPECT_EQ(timestamp.GetTimestampInfo(), nullptr);
  // The undecodable entry is put first on purpose, so that the tests below can tell reading the
  // first token from searching for the first usable one.
  for (const ByteArray& data : {ByteArray{0x30, 0x00}, ReadFileBytes(kValidation + "tsp_sha1.tst")}) {
    auto item = std::make_unique<TElXMLEncapsulatedPKIData>(XAdES_v1_3_2, u"EncapsulatedTimeStamp");
    item->SetData(data);
    timestamp.GetEncapsulatedTimestamps().Add(std::move(item));
  }
  // The count is of stored tokens, decodable or not, so a caller that loops over it must expect
  // null for some of them.
  EXPECT_EQ(timestamp.GetTimestampInfoCount(), 2);
  EXPECT_EQ(timestamp.GetTimestampInfo(), nullptr);  // the first does not decode
  EXPECT_EQ(timestamp.GetTimestampInfo(0), nullptr);
  ASSERT_NE(timestamp.GetTimestampInfo(1), nullptr);
  ExpectXAdESError([&] { timestamp.GetTimestampInfo(2); }, SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS,
                   "Index out of bounds (2).");
}

}  // namespace
}  // namespace selvaro
