/*
 * Checks the SOAP envelope writer and reader, first against each other and then the reader alone
 * on hand-written XML. A TSoapElement tree goes through WriteSOAPEnvelope to bytes, and
 * ReadSOAPEnvelope gives back the element inside the Body, which ExpectSameTree compares with the
 * original. Text that XML cannot hold has to fail while writing. On the reading side a Fault
 * surfaces as ERemotableException, while malformed input raises ESOAPError with a message that
 * tells the cases apart.
 */
#include "platform/soap/SOAPEnvelope.h"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using namespace ::selvaro::testsupport;

// The body is inserted as it stands, so callers escape it themselves or pass broken markup on
// purpose. extraNamespaces lands directly behind a closing quote and must therefore begin with a
// space.
std::string Envelope(const std::string& body, const std::string& extraNamespaces = "") {
  return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")" +
         extraNamespaces + "><s:Body>" + body + "</s:Body></s:Envelope>";
}

void ExpectSameTree(const TSoapElement& a, const TSoapElement& b) {
  EXPECT_EQ(a.NamespaceURI, b.NamespaceURI);
  EXPECT_EQ(a.LocalName, b.LocalName);
  EXPECT_EQ(a.Text, b.Text);
  EXPECT_EQ(a.Nil, b.Nil);
  // ASSERT leaves this call on a size mismatch, which keeps the loop from indexing past the end of
  // b.Children. It only ends this level; the caller goes on with the next sibling.
  ASSERT_EQ(a.Children.size(), b.Children.size());
  for (size_t i = 0; i < a.Children.size(); ++i) ExpectSameTree(a.Children[i], b.Children[i]);
}

TEST(SOAPEnvelopeTest, WrittenEnvelopeReadsBackToTheSameTree) {
  TSoapElement request(u"urn:svc", u"Op");
  TSoapElement& login = request.Add(u"urn:svc", u"login");
  // Mixes what an encoder can get wrong: letters outside ASCII, markup characters, both quotes,
  // the CDATA end mark and a character that takes two UTF-16 units.
  login.Add(u"urn:contract", u"userName", u"kullanıcı & <ad> \"q\" 'a' ]]> \U0001F600");
  login.Add(u"urn:contract", u"passWord", u"  spaces kept  \t");
  request.Add(u"urn:svc", u"empty");
  request.Add(u"urn:arrays", u"string", u"x").Nil = false;
  TSoapElement& nil = request.Add(u"urn:svc", u"nothing");
  nil.Nil = true;

  const ByteArray bytes = WriteSOAPEnvelope(request);
  ASSERT_GE(bytes.size(), 5u);
  // 0xEF is the first octet of the UTF-8 byte-order mark EF BB BF. The size is asserted before
  // this so that bytes[0] exists.
  EXPECT_NE(bytes[0], 0xEF) << "no byte-order mark on the wire";
  ExpectSameTree(ReadSOAPEnvelope(bytes), request);
}

TEST(SOAPEnvelopeTest, CarriageReturnsAreSentAsCharacterReferences) {
  // Written as itself, a CR would reach the server as a line feed.
  const UString texts[] = {u"\r", u"a\rb", u"line\r\nnext\r\n", u"\r\r\n\n"};
  for (const UString& text : texts) {
    TSoapElement request(u"urn:svc", u"Op");
    request.Add(u"urn:svc", u"title", text);
    const ByteArray bytes = WriteSOAPEnvelope(request);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find('\r'), std::string::npos);
    // An XML parser turns both CR LF and a lone CR into one LF. Sent raw, the last text, CR CR LF
    // LF, would come back as three line feeds instead of its four characters.
    EXPECT_EQ(ReadSOAPEnvelope(bytes).Children.at(0).Text, text);
  }
}

TEST(SOAPEnvelopeTest, CharactersXMLCannotCarryAreRefusedBeforeSending) {
  const UString bad[] = {u"a\x01b", UString(u"x") + char16_t(0xD800) + u"y", UString(1, char16_t(0xDC00)),
                         UString(1, char16_t(0xFFFE)), UString(1, char16_t(0))};
  for (const UString& text : bad) {
    TSoapElement request(u"urn:svc", u"Op");
    request.Add(u"urn:svc", u"title", text);
    EXPECT_THROW(WriteSOAPEnvelope(request), ESOAPError);
  }
  TSoapElement fine(u"urn:svc", u"Op");
  // The allowed neighbours of the refused characters. U+1F600 is the pair D83D DE00, so surrogates
  // must be judged in pairs and not one by one, and U+FFFD lies just below the refused U+FFFE.
  fine.Add(u"urn:svc", u"title", u"tab\tline\n\U0001F600\uFFFD");
  ExpectSameTree(ReadSOAPEnvelope(WriteSOAPEnvelope(fine)), fine);
}

TEST(SOAPEnvelopeTest, FaultRaisesRemotableExceptionWithItsString) {
  struct Case {
    const char* name;
    std::string body;
    std::string header;
  };
  const Case cases[] = {
      {"plain", "<s:Fault><faultcode>s:Client</faultcode><faultstring>Şifre hatalı</faultstring></s:Fault>", ""},
      {"with detail and language",
       "<s:Fault><faultcode>s:Client</faultcode><faultstring xml:lang=\"tr-TR\">Şifre hatalı</faultstring>"
       "<detail><x xmlns=\"urn:x\">y</x></detail></s:Fault>",
       ""},
      {"after a header", "<s:Fault><faultcode>s:Client</faultcode><faultstring>Şifre hatalı</faultstring></s:Fault>",
       "<s:Header><h xmlns=\"urn:h\"/></s:Header>"},
  };
  for (const Case& c : cases) {
    std::string text = Envelope(c.body);
    // Replacing zero characters inserts the header in front of the Body, where SOAP 1.1 wants it.
    if (!c.header.empty()) text.replace(text.find("<s:Body>"), 0, c.header);
    try {
      ReadSOAPEnvelope(BytesOf(text));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ERemotableException& e) {
      EXPECT_EQ(e.FaultString(), u"Şifre hatalı") << c.name;
      EXPECT_STREQ(e.what(), "Şifre hatalı") << c.name;
      // The code is kept as written, prefix included; it is not resolved to a namespace.
      EXPECT_EQ(e.FaultCode(), u"s:Client") << c.name;
    }
  }
}

TEST(SOAPEnvelopeTest, NilAttributeAndTextAreRead) {
  // XML Schema booleans may be spelled "true" or "1", so both must set Nil, while an explicit
  // "false" must leave the element's text readable.
  const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Envelope(
      R"(<R xmlns="urn:svc" xmlns:i="http://www.w3.org/2001/XMLSchema-instance">)"
      R"(<a i:nil="true"/><b i:nil="1"/><c i:nil="false">v</c><d>x &amp; &#231;&#x11F; <![CDATA[<raw>]]></d>)"
      R"(<e><f>1</f><unknown xmlns="urn:other">z</unknown></e></R>)");
  const TSoapElement r = ReadSOAPEnvelope(BytesOf(text));
  EXPECT_EQ(r.LocalName, u"R");
  EXPECT_EQ(r.NamespaceURI, u"urn:svc");
  ASSERT_EQ(r.Children.size(), 5u);
  EXPECT_TRUE(r.Children[0].Nil);
  EXPECT_TRUE(r.Children[1].Nil);
  EXPECT_FALSE(r.Children[2].Nil);
  EXPECT_EQ(r.Children[2].Text, u"v");
  // One Text is joined from plain text, an entity, a decimal and a hexadecimal reference (231 is
  // ç, 11F is ğ) and a CDATA section, whose angle brackets stay text.
  EXPECT_EQ(r.Children[3].Text, u"x & çğ <raw>");
  ASSERT_EQ(r.Children[4].Children.size(), 2u);
  EXPECT_EQ(r.Children[4].Children[1].NamespaceURI, u"urn:other");
  EXPECT_NE(r.Find(u"urn:svc", u"e"), nullptr);
  // Find needs both namespace and local name to match: e exists, but only in urn:svc.
  EXPECT_EQ(r.Find(u"urn:other", u"e"), nullptr);
}

TEST(SOAPEnvelopeTest, MalformedResponsesAreRefused) {
  const std::string soap12 =
      R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><R/></e:Body></e:Envelope>)";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each message is a fragment that the error text must contain. The truncated envelope keeps 120
  // of its 125 characters, so only the end of the last closing tag is lost. The DOCTYPE case is
  // otherwise a complete envelope, which makes the declaration itself the reason for refusal.
  const Case cases[] = {
      {"not XML", "Service Unavailable", "not well-formed"},
      {"truncated", Envelope("<R xmlns=\"urn:svc\"><a>1</a></R>").substr(0, 120), "not well-formed"},
      {"empty", "", "not well-formed"},
      {"document type", "<!DOCTYPE s:Envelope []>" + Envelope("<R/>"), "document type"},
      {"SOAP 1.2", soap12, "SOAP 1.2"},
      {"other root", "<Envelope xmlns=\"urn:x\"><Body><R/></Body></Envelope>", "namespace"},
      {"not an envelope", "<html><body>error</body></html>", "not a SOAP envelope"},
      {"no body", R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"/>)", "no Body"},
      {"empty body", Envelope(""), "body is empty"},
      {"undeclared prefix", Envelope("<R xmlns=\"urn:svc\"><a:resultCode>1</a:resultCode></R>"),
       "the prefix \"a\" of element \"a:resultCode\" is not declared"},
      {"undeclared prefix of the body element", Envelope("<a:R/>"), "the prefix \"a\" of element \"a:R\" is not declared"},
      {"two colons", Envelope("<R xmlns:a=\"urn:a\"><a:b:c/></R>"), "\"a:b:c\" is not a qualified name"},
      {"a local name that is no NCName", Envelope("<R xmlns:a=\"urn:a\"><a:5x/></R>"),
       "\"a:5x\" is not a qualified name"},
  };
  for (const Case& c : cases) {
    try {
      ReadSOAPEnvelope(BytesOf(c.text));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ESOAPError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace selvaro
