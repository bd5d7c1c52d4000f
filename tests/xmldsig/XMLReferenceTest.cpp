// ds:Reference, the reference list and the algorithm tables; digests checked with openssl.
#include "XMLDSigTestUtil.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"

namespace selvaro::xmldsigtest {
namespace {

// openssl's digest of the bytes, in Base64.
std::string OpensslDigest(const std::string& alg, const std::string& bytes) {
  // The bytes go through a file rather than the command line, so empty input and zero bytes, which
  // a shell argument cannot carry, reach openssl unchanged.
  TempDir dir;
  std::string in = dir.Write("in", bytes);
  // With -binary openssl writes the raw digest instead of hex, and -w0 keeps base64 from wrapping
  // or ending its output with a newline, so the result compares directly with B64.
  testsupport::ToolResult r = RunShell("openssl dgst -" + alg + " -binary " + ShellQuote(in) + " | base64 -w0");
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// Brings the library's Base64 to the std::string form that OpensslDigest returns.
std::string B64(const ByteArray& b) { return ToUTF8(ConvertToBase64String(b)); }

TEST(XMLReference, SavesURIOnlyWhenSetAndDigestOnOneLine) {
  TElXMLDOMDocument doc;
  TElXMLReference plain;
  // The element is only inspected here and is not put into the document, so the text saved below
  // holds the second reference alone.
  TElXMLDOMElement* e = plain.SaveToXML(&doc);
  EXPECT_FALSE(e->HasAttribute(u"URI"));
  TElXMLReference empty;
  // An empty URI counts as set and must be written. In XML-DSig it points at the document that
  // holds the signature, while a missing attribute leaves the content for the application to
  // supply.
  empty.SetURI(u"");
  empty.SetID(u"r1");
  empty.SetRefType(u"urn:t");
  empty.SetDigestMethod(xdmSHA256);
  empty.GetTransformChain().AddEnvelopedSignatureTransform();
  // 64 bytes make 88 Base64 characters, more than the 64 or 76 at which encoders commonly wrap, so
  // a line break would make the DigestValue search below fail. The length does not fit SHA-256's
  // 32 bytes: saving and loading carry the value without comparing it with the method.
  empty.SetDigestValue(ByteArray(64, 0xAB));
  doc.AppendChild(empty.SaveToXML(&doc));
  doc.SetWriteBOM(false);
  ByteArray saved;
  doc.SaveToBuffer(saved);
  std::string text = Str(saved);
  SCOPED_TRACE(text);
  // The match is exact text, so it also pins the attribute order Id, Type, URI, and the absence of
  // a prefix or a namespace declaration ahead of Id.
  EXPECT_NE(text.find("<Reference Id=\"r1\" Type=\"urn:t\" URI=\"\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\""), std::string::npos);
  EXPECT_NE(text.find("<DigestValue>" + B64(ByteArray(64, 0xAB)) + "</DigestValue>"), std::string::npos);
  EXPECT_NE(text.find("enveloped-signature"), std::string::npos);

  // What was saved loads back the same.
  auto again = LoadXML(text);
  TElXMLReference loaded;
  loaded.LoadFromXML(again->GetDocumentElement());
  // The flag is checked beside the string because an empty URI has to stay distinct from a missing
  // one after loading.
  EXPECT_TRUE(loaded.GetHasURI());
  EXPECT_EQ(loaded.GetURI(), u"");
  EXPECT_EQ(loaded.GetID(), u"r1");
  EXPECT_EQ(loaded.GetRefType(), u"urn:t");
  EXPECT_EQ(loaded.GetDigestMethod(), xdmSHA256);
  EXPECT_EQ(loaded.GetDigestValue(), ByteArray(64, 0xAB));
  EXPECT_EQ(loaded.GetTransformChain().GetCount(), 1);
}

TEST(XMLReference, LoadErrors) {
  // One input with the exact code and message it must raise. The two cases with a missing child
  // leave out one child each and keep the other, so each message can only come from its own check.
  struct Case {
    const char* xml;
    int32_t code;
    const char* message;
  } cases[] = {
      {"<Ref/>", 725009, "Invalid XML element."},
      {"<Reference xmlns='http://www.w3.org/2000/09/xmldsig#' URI='#a'><DigestValue/></Reference>", 725010,
       "XML element 'Reference\\DigestMethod' not found."},
      {"<ds:Reference xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
       "<ds:DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/></ds:Reference>",
       725010, "XML element 'Reference\\DigestValue' not found."},
      // SHA-256 is known by the XML-Enc identifier alone.
      {"<Reference xmlns='http://www.w3.org/2000/09/xmldsig#'>"
       "<DigestMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#sha256'/><DigestValue/></Reference>",
       725763, "Hash algorithm not supported: \"http://www.w3.org/2001/04/xmldsig-more#sha256\""},
  };
  for (const Case& c : cases) {
    auto doc = LoadXML(c.xml);
    // A fresh reference for each case, so nothing a failed load left behind can affect the next
    // one.
    TElXMLReference ref;
    ExpectError<EElXMLError>([&] { ref.LoadFromXML(doc->GetDocumentElement()); }, c.code, c.message);
  }
  // This one object goes through two refused calls and then a good load, which shows that the null
  // checks leave it usable.
  TElXMLReference ref;
  ExpectError<EElXMLError>([&] { ref.LoadFromXML(nullptr); }, 725003, "No XML element available.");
  ExpectError<EElXMLError>([&] { ref.SaveToXML(nullptr); }, 725002, "No XML document available.");
  // "AAEC" decodes to the bytes 0, 1, 2. Three bytes are no SHA-1 digest, yet the load accepts
  // them: it reads the value and does not judge its length.
  auto noUri = LoadXML("<Reference xmlns='http://www.w3.org/2000/09/xmldsig#'><DigestMethod Algorithm='http://www.w3.org/2000/09/xmldsig#sha1'/>"
                       "<DigestValue>AAEC</DigestValue></Reference>");
  ref.LoadFromXML(noUri->GetDocumentElement());
  EXPECT_FALSE(ref.GetHasURI());
  EXPECT_EQ(ref.GetDigestValue(), (ByteArray{0, 1, 2}));
}

TEST(XMLReference, DigestsItsContent) {
  // Empty bytes given as content digest to the digest of nothing.
  TElXMLReference empty;
  empty.SetDigestMethod(xdmSHA256);
  // Setting the data marks the content as present even when it holds no bytes; the reference
  // further down, which has a URI but no content, raises an error instead.
  empty.SetURIData(ByteArray());
  empty.UpdateDigestValue();
  EXPECT_EQ(B64(empty.GetDigestValue()), OpensslDigest("sha256", ""));

  // A URI without content cannot be digested.
  TElXMLReference noContent;
  // Setting a URI does not make the reference look the content up: the caller has to supply bytes,
  // nodes or a stream before UpdateDigestValue.
  noContent.SetURI(u"#x");
  ExpectError<EElXMLSecurityError>([&] { noContent.UpdateDigestValue(); }, 725505, "Reference requires a context");

  // A node set hashes its nodes' canonical forms one after the other.
  auto doc = LoadXML("<r><a x='1'>A</a><b>B</b></r>");
  TElXMLNodeSet set;
  set.Add(doc->GetDocumentElement()->GetFirstChild());
  set.Add(doc->GetDocumentElement()->GetLastChild());
  TElXMLReference nodes;
  nodes.SetDigestMethod(xdmSHA1);
  // The reference is given the set's address, and the set names nodes of doc, so both stay in
  // scope until the digest has been made.
  nodes.SetURINodes(&set);
  nodes.UpdateDigestValue();
  // The expected input shows the canonical form at work without any transform added: the single
  // quotes around the attribute value become double quotes, and nothing is put between the two
  // nodes.
  EXPECT_EQ(B64(nodes.GetDigestValue()), OpensslDigest("sha1", "<a x=\"1\">A</a><b>B</b>"));

  // Bytes in a stream, from an offset.
  std::istringstream stream("skip<a   b='2'/>");
  TElXMLReference streamed;
  streamed.SetDigestMethod(xdmSHA512);
  streamed.SetURIStream(&stream);
  // The offset counts from the start of the stream: 4 passes over the four letters of "skip", so
  // reading begins at the opening angle bracket.
  streamed.SetURIStreamOffset(4);
  // This transform makes the octets be parsed and written in canonical form: the three blanks
  // become one, the quotes become double, and the empty element gets a separate end tag.
  streamed.GetTransformChain().AddCanonicalizationTransform(xcmCanon);
  streamed.UpdateDigestValue();
  EXPECT_EQ(B64(streamed.GetDigestValue()), OpensslDigest("sha512", "<a b=\"2\"></a>"));
}

TEST(XMLReference, SetDigestMethodKeepsParametersOfTheSameMethod) {
  TElXMLReference ref;
  ref.SetDigestMethod(xdmGOST);
  // Choosing this method is enough to create its parameters object; the caller does not supply
  // one.
  TElXMLAlgorithmParameters* params = ref.GetDigestMethodParameters();
  ASSERT_NE(params, nullptr);
  ref.SetDigestMethod(xdmGOST);
  // Compares the pointers, not the contents: setting the same method again must not replace the
  // object, or parameters a caller had already filled in would be lost.
  EXPECT_EQ(ref.GetDigestMethodParameters(), params);
  // Changing the method drops the parameters, so the pointer taken above is not used after this
  // line.
  ref.SetDigestMethod(xdmSHA256);
  EXPECT_EQ(ref.GetDigestMethodParameters(), nullptr);
  auto clone = ref.Clone();
  EXPECT_EQ(clone->GetDigestMethod(), xdmSHA256);
}

TEST(XMLReference, ListOwnsAndIndexes) {
  TElXMLReferenceList list;
  EXPECT_EQ(list.Add(), 0);
  // A null reference is refused by returning -1 rather than by raising an error, and it takes no
  // slot: the next Add returns 1.
  EXPECT_EQ(list.Add(nullptr), -1);
  EXPECT_EQ(list.Add(std::make_unique<TElXMLReference>()), 1);
  EXPECT_EQ(list.IndexOf(list.GetReference(1)), 1);
  // The later reference moves down from index 1 to 0. With one left, index 1 equals the count and
  // is the first one out of bounds.
  list.Delete(0);
  EXPECT_EQ(list.GetCount(), 1);
  ExpectError<EElXMLError>([&] { list.GetReference(1); }, 724995, "Index out of bounds (1).");
  ExpectError<EElXMLError>([&] { list.Delete(-1); }, 724995, "Index out of bounds (-1).");
}

// The published identifiers, written out here rather than taken from the maps under test.
TEST(XMLSecTables, MethodsMapToThePublishedURIs) {
  const std::string w3 = "http://www.w3.org";
  struct Digest {
    TElXMLDigestMethod method;
    int32_t hash;
    const char* path;
  } digests[] = {
      {xdmMD5, 0x7102, "/2001/04/xmldsig-more#md5"},
      {xdmSHA1, 0x7101, "/2000/09/xmldsig#sha1"},
      {xdmSHA224, 0x7107, "/2001/04/xmldsig-more#sha224"},
      {xdmSHA256, 0x7104, "/2001/04/xmlenc#sha256"},
      {xdmSHA384, 0x7105, "/2001/04/xmldsig-more#sha384"},
      {xdmSHA512, 0x7106, "/2001/04/xmlenc#sha512"},
      {xdmRIPEMD160, 0x7109, "/2001/04/xmlenc#ripemd160"},
      {xdmWhirlpool, 0x710D, "/2007/05/xmldsig-more#whirlpool"},
      {xdmSHA3_224, 0x710F, "/2007/05/xmldsig-more#sha3-224"},
      {xdmSHA3_256, 0x7112, "/2007/05/xmldsig-more#sha3-256"},
      {xdmSHA3_384, 0x7110, "/2007/05/xmldsig-more#sha3-384"},
      {xdmSHA3_512, 0x7111, "/2007/05/xmldsig-more#sha3-512"},
  };
  // Each row is checked in both directions, for the identifier and for the hash number, so two
  // methods sharing an entry by mistake would fail on the way back.
  for (const Digest& d : digests) {
    SCOPED_TRACE(d.path);
    EXPECT_EQ(ToUTF8(DigestMethodToURI(d.method)), w3 + d.path);
    EXPECT_EQ(URIToDigestMethod(FromUTF8(w3 + d.path)), d.method);
    EXPECT_EQ(DigestMethodToHashAlgorithm(d.method), d.hash);
    EXPECT_EQ(HashAlgorithmToDigestMethod(d.hash), d.method);
  }
  // Kept out of the table because the expected identifier comes from the algorithm's own default
  // version, not from a literal.
  EXPECT_EQ(DigestMethodToURI(xdmGOST), xmlDigestMethodGOSTR3411().GetDefaultVersion());
  // An unknown method gives an empty string here, whereas DigestMethodToHashAlgorithm raises an
  // error for one, as tested below.
  EXPECT_EQ(DigestMethodToURI(static_cast<TElXMLDigestMethod>(99)), u"");

  struct Signature {
    TElXMLSignatureMethod method;
    const char* path;
    // The digest the signature method implies. The identifier of xsmRSA_PSS names no hash, and
    // SHA-256 is expected for it.
    TElXMLDigestMethod digest;
  } signatures[] = {
      {xsmDSS, "/2000/09/xmldsig#dsa-sha1", xdmSHA1},
      {xsmRSA_MD5, "/2001/04/xmldsig-more#rsa-md5", xdmMD5},
      {xsmRSA_SHA1, "/2000/09/xmldsig#rsa-sha1", xdmSHA1},
      {xsmRSA_SHA256, "/2001/04/xmldsig-more#rsa-sha256", xdmSHA256},
      {xsmRSA_SHA384, "/2001/04/xmldsig-more#rsa-sha384", xdmSHA384},
      {xsmRSA_SHA512, "/2001/04/xmldsig-more#rsa-sha512", xdmSHA512},
      {xsmRSA_RIPEMD160, "/2001/04/xmldsig-more#rsa-ripemd160", xdmRIPEMD160},
      {xsmECDSA_SHA1, "/2001/04/xmldsig-more#ecdsa-sha1", xdmSHA1},
      {xsmRSA_SHA224, "/2001/04/xmldsig-more#rsa-sha224", xdmSHA224},
      {xsmRSA_Whirlpool, "/2007/05/xmldsig-more#rsa-whirlpool", xdmWhirlpool},
      {xsmDSA_SHA256, "/2009/xmldsig11#dsa-sha256", xdmSHA256},
      {xsmECDSA_SHA224, "/2001/04/xmldsig-more#ecdsa-sha224", xdmSHA224},
      {xsmECDSA_SHA256, "/2001/04/xmldsig-more#ecdsa-sha256", xdmSHA256},
      {xsmECDSA_SHA384, "/2001/04/xmldsig-more#ecdsa-sha384", xdmSHA384},
      {xsmECDSA_SHA512, "/2001/04/xmldsig-more#ecdsa-sha512", xdmSHA512},
      {xsmECDSA_RIPEMD160, "/2007/05/xmldsig-more#ecdsa-ripemd160", xdmRIPEMD160},
      {xsmECDSA_Whirlpool, "/2007/05/xmldsig-more#ecdsa-whirlpool", xdmWhirlpool},
      {xsmRSA_PSS, "/2007/05/xmldsig-more#rsa-pss", xdmSHA256},
      {xsmRSA_PSS_MD5_MGF1, "/2007/05/xmldsig-more#md5-rsa-MGF1", xdmMD5},
      {xsmRSA_PSS_SHA1_MGF1, "/2007/05/xmldsig-more#sha1-rsa-MGF1", xdmSHA1},
      {xsmRSA_PSS_SHA224_MGF1, "/2007/05/xmldsig-more#sha224-rsa-MGF1", xdmSHA224},
      {xsmRSA_PSS_SHA256_MGF1, "/2007/05/xmldsig-more#sha256-rsa-MGF1", xdmSHA256},
      {xsmRSA_PSS_SHA384_MGF1, "/2007/05/xmldsig-more#sha384-rsa-MGF1", xdmSHA384},
      {xsmRSA_PSS_SHA512_MGF1, "/2007/05/xmldsig-more#sha512-rsa-MGF1", xdmSHA512},
      {xsmRSA_PSS_RIPEMD160_MGF1, "/2007/05/xmldsig-more#ripemd160-rsa-MGF1", xdmRIPEMD160},
      {xsmRSA_PSS_Whirlpool_MGF1, "/2007/05/xmldsig-more#whirlpool-rsa-MGF1", xdmWhirlpool},
  };
  for (const Signature& s : signatures) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(ToUTF8(SignatureMethodToURI(s.method)), w3 + s.path);
    EXPECT_EQ(URIToSignatureMethod(FromUTF8(w3 + s.path)), s.method);
    EXPECT_EQ(GetDigestMethodFromSignatureMethod(s.method), s.digest);
  }
  EXPECT_EQ(SignatureMethodToURI(xsmGOST2001),
            xmlSignatureAlgorithmGOSTR34102001_GOSTR3411().GetDefaultVersion());
  // Loading also knows the historic RIPEMD-160 spelling and the RSA-SHA224 identifier that
  // came before RFC 6931's, which older signatures of this library carry.
  EXPECT_EQ(URIToSignatureMethod(u"http://www.w3.org/2001/04/xmldsig-more/rsa-ripemd160"), xsmRSA_RIPEMD160);
  // Two identifiers load as xsmRSA_SHA224, but only the 2001/04 one from the table is written, so
  // a signature loaded with this one does not get the same text back from SignatureMethodToURI.
  EXPECT_EQ(URIToSignatureMethod(u"http://www.w3.org/2007/05/xmldsig-more#rsa-sha224"), xsmRSA_SHA224);

  struct MAC {
    TElXMLMACMethod method;
    const char* path;
    // The full output length in bits, not bytes: SHA-1's 20 bytes appear as 160.
    int32_t bits;
  } macs[] = {
      {xmmHMAC_MD5, "/2001/04/xmldsig-more#hmac-md5", 128},
      {xmmHMAC_SHA1, "/2000/09/xmldsig#hmac-sha1", 160},
      {xmmHMAC_SHA224, "/2001/04/xmldsig-more#hmac-sha224", 224},
      {xmmHMAC_SHA256, "/2001/04/xmldsig-more#hmac-sha256", 256},
      {xmmHMAC_SHA384, "/2001/04/xmldsig-more#hmac-sha384", 384},
      {xmmHMAC_SHA512, "/2001/04/xmldsig-more#hmac-sha512", 512},
      {xmmHMAC_RIPEMD160, "/2001/04/xmldsig-more#hmac-ripemd160", 160},
  };
  for (const MAC& m : macs) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(ToUTF8(MACMethodToURI(m.method)), w3 + m.path);
    EXPECT_EQ(URIToMACMethod(FromUTF8(w3 + m.path)), m.method);
    EXPECT_EQ(MACMethodOutputLength(m.method), m.bits);
  }

  ExpectError<EElXMLSecurityError>([] { DigestMethodToHashAlgorithm(static_cast<TElXMLDigestMethod>(13)); }, 725763,
                                   "Hash algorithm not supported");
  ExpectError<EElXMLSecurityError>([] { HashAlgorithmToDigestMethod(0x7103); }, 725763, "Hash algorithm not supported");
  // The table has SHA-224 and SHA-384 under xmldsig-more but SHA-256 under xmlenc, so this
  // plausible spelling must be refused, with the identifier quoted in the message.
  ExpectError<EElXMLError>([] { URIToDigestMethod(u"http://www.w3.org/2001/04/xmldsig-more#sha256"); }, 725763,
                           "Hash algorithm not supported: \"http://www.w3.org/2001/04/xmldsig-more#sha256\"");
  EXPECT_EQ(ToUTF8(MaskGenerationFunctionToURI(513)), w3 + "/2007/05/xmldsig-more#MGF1");
  EXPECT_EQ(URIToMaskGenerationFunction(u"http://www.w3.org/2007/05/xmldsig-more#MGF1"), 513);
  // The two directions treat the unknown differently: a number without an identifier gives an
  // empty string, while an identifier without a number raises an error.
  EXPECT_EQ(MaskGenerationFunctionToURI(1), u"");
  ExpectError<EElXMLSecurityError>([] { URIToMaskGenerationFunction(u"urn:m"); }, 725765,
                                   "Mask generation function is unknown or unsupported: urn:m");
  // Blanks around the text are dropped and the prefix matches in capitals too, leaving
  // 1.2.840.113549; the next line shows that the short "oid." prefix is accepted as well.
  EXPECT_EQ(URNStrToOID(u"  URN:OID:1.2.840.113549 "), StrToOID(u"1.2.840.113549"));
  EXPECT_EQ(URNStrToOID(u"oid.2.5.4.3"), StrToOID(u"2.5.4.3"));
}

TEST(XMLSecTables, ToCryptoBinary) {
  struct Case {
    ByteArray in;
    // When true, a run of leading zeros shrinks to a single zero; when false, every leading zero
    // goes. So 0, 0, 1 becomes 0, 1 or just 1. A zero is never added: a lone 1 stays as it is, and
    // empty input stays empty.
    bool keepOne;
    ByteArray out;
  } cases[] = {
      {{0, 0, 1}, true, {0, 1}}, {{0, 1}, true, {0, 1}}, {{1}, true, {1}},
      {{0, 0, 1}, false, {1}},   {{0, 1}, false, {1}},   {{}, false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToCryptoBinary(c.in, c.keepOne), c.out);
}

}  // namespace
}  // namespace selvaro::xmldsigtest
