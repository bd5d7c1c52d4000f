// KeyInfo and its items, with the fixture certificate and openssl as the judge of its key.
#include "XMLDSigTestUtil.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLRDN.h"
#include "security/xmldsig/SBXMLSec.h"

namespace selvaro::xmldsigtest {
namespace {

std::string Save(TElXMLKeyInfo& ki) {
  TElXMLDOMDocument doc;
  doc.AppendChild(ki.SaveToXML(&doc));
  return ToUTF8(XMLCanonicalizeDocument(doc, xcmCanon));
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return "(missing " + open + ")";
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

// The certificate's key value first, then the X.509 data with what was asked for.
TEST(XMLKeyInfo, KeyDataOfACertificateGivesKeyValueThenX509Data) {
  auto cert = SignerCertificate(false);
  TElXMLKeyInfoX509Data x509;
  x509.SetCertificate(cert.get());
  x509.SetIncludeDataParams(XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate));
  TElXMLKeyInfo ki;
  ki.SetKeyData(&x509);
  std::string text = Save(ki);
  SCOPED_TRACE(text);
  EXPECT_LT(text.find("<KeyValue><RSAKeyValue><Modulus>"), text.find("<X509Data><X509SubjectName>"));
  EXPECT_EQ(text.find("X509IssuerSerial"), std::string::npos);
  EXPECT_EQ(x509.GetIssuerSerialCount(), 1);  // computed, though not written

  testsupport::ToolResult modulus = RunShell("openssl x509 -noout -modulus -in " + ShellQuote(Fixture("signer.pem")));
  ASSERT_EQ(modulus.status, 0);
  std::string hex = modulus.out.substr(modulus.out.find('=') + 1);
  hex.erase(hex.find_last_not_of("\n") + 1);
  std::string modulusText = Between(text, "<Modulus>", "<");
  ByteArray written = ConvertFromBase64String(UString(modulusText.begin(), modulusText.end()));
  EXPECT_EQ(ToUTF8(BinaryToString(written)), hex);
  EXPECT_EQ(Between(text, "<Exponent>", "<"), "AQAB");

  ByteSpan der = cert->GetCertificateBinary();
  EXPECT_EQ(Between(text, "<X509Certificate>", "<"), ToUTF8(ConvertToBase64String(ByteArray(der.begin(), der.end()))));
  // The subject text reads back as the certificate's subject (in reverse order).
  std::string subject = Between(text, "<X509SubjectName>", "<");
  EXPECT_EQ(subject, ToUTF8(FormatRDN(cert->GetSubjectRDN())));
  TElRelativeDistinguishedName back;
  ExtractRDN(UTF8ToStr(ByteSpan(reinterpret_cast<const uint8_t*>(subject.data()), subject.size())), back);
  ASSERT_EQ(back.GetCount(), cert->GetSubjectRDN().GetCount());
  for (int32_t i = 0; i < back.GetCount(); ++i)
    EXPECT_EQ(GetRDNStringValue(back, i), GetRDNStringValue(cert->GetSubjectRDN(), i)) << i;

  x509.SetIncludeKeyValue(false);
  ki.SetKeyData(&x509);
  EXPECT_EQ(Save(ki).find("KeyValue"), std::string::npos);
  EXPECT_EQ(ki.GetCount(), 1);
}

TEST(XMLKeyInfo, KeyValueIsWrittenWithoutLeadingZeros) {
  TElXMLKeyInfoRSAData rsa;
  rsa.SetModulus(ByteArray{0x00, 0x00, 0xC1, 0x02});
  rsa.SetExponent(ByteArray{0x00, 0x01, 0x00, 0x01});
  TElXMLKeyInfo ki;
  ki.Add(std::make_unique<TElXMLKeyInfoRSAData>());
  static_cast<TElXMLKeyInfoRSAData*>(ki.GetItems(0))->SetModulus(rsa.GetModulus());
  static_cast<TElXMLKeyInfoRSAData*>(ki.GetItems(0))->SetExponent(rsa.GetExponent());
  std::string text = Save(ki);
  EXPECT_EQ(Between(text, "<Modulus>", "<"), ToUTF8(ConvertToBase64String(ByteArray{0xC1, 0x02})));
  EXPECT_EQ(Between(text, "<Exponent>", "<"), "AQAB");
}

TEST(XMLKeyInfo, LoadsItemsByChildAndKeepsTheRest) {
  auto cert = SignerCertificate(false);
  ByteSpan der = cert->GetCertificateBinary();
  std::string b64 = ToUTF8(ConvertToBase64String(ByteArray(der.begin(), der.end())));
  auto doc = LoadXML(
      "<ds:KeyInfo xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='ki'>\n  <ds:KeyName>key one</ds:KeyName>\n"
      "  <ds:KeyValue><ds:RSAKeyValue><ds:Modulus>wQI=</ds:Modulus><ds:Exponent>AQAB</ds:Exponent></ds:RSAKeyValue>"
      "<Unknown/></ds:KeyValue>\n"
      "  <ds:KeyValue><Unknown/></ds:KeyValue>\n"
      "  <ds:X509Data><ds:X509Certificate>" + b64 + "</ds:X509Certificate><ds:X509Certificate>" + b64 +
      "</ds:X509Certificate></ds:X509Data>\n  <ds:MgmtData>m</ds:MgmtData>\n</ds:KeyInfo>");
  TElXMLKeyInfo ki;
  ki.LoadFromXML(doc->GetDocumentElement());
  EXPECT_EQ(ki.GetKeyName(), u"key one");
  EXPECT_EQ(ki.GetID(), u"ki");
  int rsa = 0, x509 = 0, nodes = 0;
  TElXMLKeyInfoX509Data* data = nullptr;
  for (int32_t i = 0; i < ki.GetCount(); ++i) {
    TElXMLKeyInfoItem* item = ki.GetItems(i);
    if (auto* r = dynamic_cast<TElXMLKeyInfoRSAData*>(item)) {
      ++rsa;
      EXPECT_EQ(r->GetModulus(), (ByteArray{0xC1, 0x02}));
    } else if (auto* d = dynamic_cast<TElXMLKeyInfoX509Data*>(item)) {
      ++x509;
      data = d;
    } else if (dynamic_cast<TElXMLKeyInfoNode*>(item)) {
      ++nodes;
    }
  }
  EXPECT_EQ(rsa, 1);  // the KeyValue without a known key gives no item
  EXPECT_EQ(x509, 1);
  EXPECT_EQ(nodes, 7);  // six whitespace runs and MgmtData
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetCertificate(), nullptr);
  ASSERT_NE(data->GetCertStorage(), nullptr);
  EXPECT_EQ(data->GetCertStorage()->GetCount(), 2);
  TElMemoryCertStorage all;
  ki.ExtractAllCertificates(all);
  EXPECT_EQ(all.GetCount(), 2);

  // Written back, the whitespace and the unknown element come along.
  std::string text = Save(ki);
  EXPECT_NE(text.find("<KeyName>key one</KeyName>\n  \n  <KeyValue>"), std::string::npos) << text;
  EXPECT_NE(text.find("<MgmtData>m</MgmtData>\n</KeyInfo>"), std::string::npos) << text;
}

TEST(XMLKeyInfo, RSAKeyValueErrors) {
  struct Case {
    const char* inner;
    int32_t code;
    const char* message;
  } cases[] = {
      {"<ds:RSAKeyValue><ds:Modulus>wQI=</ds:Modulus></ds:RSAKeyValue>", 725009, "Invalid XML element."},
      {"<ds:RSAKeyValue><ds:Modulus>wQI=</ds:Modulus><x:E xmlns:x='urn:x'/></ds:RSAKeyValue>", 725008,
       "Invalid XML node."},
      {"<ds:DSAKeyValue/>", 725010, "XML element 'RSAKeyValue' not found."},
  };
  for (const Case& c : cases) {
    auto doc = LoadXML(std::string("<ds:KeyValue xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>") + c.inner +
                       "</ds:KeyValue>");
    TElXMLKeyInfoRSAData rsa;
    ExpectError<EElXMLError>([&] { rsa.LoadFromXML(doc->GetDocumentElement()); }, c.code, c.message);
  }
}

// Decimal serial text is decimal even with a leading zero; only other text falls back to hex.
TEST(XMLKeyInfo, IssuerSerialReadsDecimalAsDecimal) {
  struct Case {
    const char* text;
    ByteArray serial;
  } cases[] = {{"123", {0x7B}}, {"0123", {0x7B}}, {" 4660 ", {0x12, 0x34}}, {"0A1B", {0x0A, 0x1B}}};
  for (const Case& c : cases) {
    auto doc = LoadXML(std::string("<ds:X509IssuerSerial xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
                                   "<ds:X509IssuerName>CN=Issuer, C=TR</ds:X509IssuerName><ds:X509SerialNumber>") +
                       c.text + "</ds:X509SerialNumber></ds:X509IssuerSerial>");
    TElXMLIssuerSerial is;
    is.LoadFromXML(doc->GetDocumentElement());
    EXPECT_EQ(is.GetSerialNumber(), c.serial) << c.text;
    EXPECT_EQ(is.GetIssuerRDN().GetCount(), 2);
  }
  // Written as decimal, or as upper-case hex when asked.
  TElXMLIssuerSerial is;
  is.SetSerialNumber(ByteArray{0x12, 0x34});
  TElXMLDOMDocument out;
  out.AppendChild(is.SaveToXML(&out));
  EXPECT_NE(ToUTF8(XMLCanonicalizeDocument(out, xcmCanon)).find("<X509SerialNumber>4660</X509SerialNumber>"),
            std::string::npos);
  // An issuer serial with neither part is dropped by the X.509 data loader.
  auto doc = LoadXML("<ds:X509Data xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:X509IssuerSerial/></ds:X509Data>");
  TElXMLKeyInfoX509Data data;
  data.LoadFromXML(doc->GetDocumentElement());
  EXPECT_EQ(data.GetIssuerSerialCount(), 0);
  ExpectError<EElXMLError>([&] { data.GetIssuerRDNs(0); }, 724995, "Index out of bounds (0).");
}

// A certificate's serial is a signed integer: X509SerialNumber holds the decimal openssl was
// given for it, minus sign and all (xmlsec1 writes it so too), and reads back to the
// certificate's own bytes.
TEST(XMLKeyInfo, IssuerSerialIsTheCertificatesSignedSerial) {
  TempDir dir;
  for (const char* serial : {"1", "127", "128", "1234567890123", "-1", "-128", "-129", "-1234567890123"}) {
    SCOPED_TRACE(serial);
    const std::string pem = dir.File(std::string("cert") + serial + ".pem");
    testsupport::ToolResult made =
        RunShell("openssl req -x509 -key " + ShellQuote(Fixture("signer.key")) + " -subj /CN=Serial -days 30 -set_serial " +
                 serial + " -out " + ShellQuote(pem) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    std::string text = ReadFileText(pem);
    std::string label;
    ByteArray der;
    ASSERT_EQ(PEMDecode(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), label, der),
              PEM_DECODE_RESULT_OK);
    TElX509Certificate cert;
    cert.LoadFromBuffer(ByteSpan(der.data(), der.size()));

    TElXMLIssuerSerial is;
    is.SetSerialNumber(cert.GetSerialNumber());
    TElXMLDOMDocument out;
    out.AppendChild(is.SaveToXML(&out));
    const std::string saved = ToUTF8(XMLCanonicalizeDocument(out, xcmCanon));
    EXPECT_EQ(Between(saved, "<X509SerialNumber>", "</X509SerialNumber>"), serial);

    auto doc = LoadXML(saved);
    TElXMLIssuerSerial back;
    back.LoadFromXML(doc->GetDocumentElement());
    EXPECT_EQ(back.GetSerialNumber(), cert.GetSerialNumber());
  }
}

// One limit for reading and writing a serial number: a magnitude of 3,072 bytes loads and is
// written back as the decimal Python writes, its sign byte before a top bit that is set or its
// minus sign included; one byte more is refused on reading with the big-number error.
TEST(XMLKeyInfo, IssuerSerialLimitIsOneForReadingAndWriting) {
  const auto python = [](const std::string& expression) {
    return RunShell("/usr/bin/python3 -c 'import sys; sys.set_int_max_str_digits(0); print(" + expression +
                    ", end=\"\")'")
        .out;
  };
  const struct {
    const char* expression;
    bool loads;
  } cases[] = {{"2 ** (3072 * 8 - 1)", true},
               {"-(2 ** (3072 * 8 - 1))", true},
               {"2 ** (3072 * 8) - 1", true},
               {"2 ** (3072 * 8)", false},
               {"-(2 ** (3072 * 8))", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string decimal = python(c.expression);
    ASSERT_FALSE(decimal.empty());
    auto doc = LoadXML("<ds:X509IssuerSerial xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
                       "<ds:X509IssuerName>CN=Issuer</ds:X509IssuerName><ds:X509SerialNumber>" +
                       decimal + "</ds:X509SerialNumber></ds:X509IssuerSerial>");
    TElXMLIssuerSerial is;
    if (!c.loads) {
      try {
        is.LoadFromXML(doc->GetDocumentElement());
        ADD_FAILURE() << "loaded";
      } catch (const EElMathException& e) {
        EXPECT_STREQ(e.what(), "Number too large");
      }
      continue;
    }
    is.LoadFromXML(doc->GetDocumentElement());
    TElXMLDOMDocument out;
    out.AppendChild(is.SaveToXML(&out));
    EXPECT_EQ(Between(ToUTF8(XMLCanonicalizeDocument(out, xcmCanon)), "<X509SerialNumber>", "</X509SerialNumber>"),
              decimal);
  }
}

TEST(XMLKeyInfo, CertificateMissingFromItsStorageIsAnError) {
  auto cert = SignerCertificate(false);
  TElMemoryCertStorage storage;
  TElXMLKeyInfoX509Data x509;
  x509.SetCertificate(cert.get());
  x509.SetCertStorage(&storage);
  ExpectError<EElXMLSecurityError>([&] { x509.Update(); }, 725762,
                                   "Signing Certificate not present in the Certificate Storage");
  storage.Add(cert.get(), false);
  x509.Update();
  EXPECT_EQ(x509.GetSubjectRDNCount(), 1);
}

// X509Data read into a storage the caller gave: the storage receives the certificates and stays
// the caller's (the item neither forgets nor frees it).
TEST(XMLKeyInfo, X509DataLoadsIntoTheCallersStorage) {
  std::string text = ReadFileText(Fixture("shapes/chain.xml"));
  auto doc = LoadXML(text);
  TElXMLDOMElement* x509Element = FindElementByName(doc->GetDocumentElement(), u"X509Data", kXMLDSigNamespace);
  ASSERT_NE(x509Element, nullptr);
  TElMemoryCertStorage storage;
  auto caller = SignerCertificate(false);
  {
    TElXMLKeyInfoX509Data x509;
    x509.SetCertStorage(&storage);
    x509.LoadFromXML(x509Element);
    EXPECT_EQ(x509.GetCertStorage(), &storage);
    EXPECT_EQ(storage.GetCount(), 2);
    EXPECT_TRUE(x509.GetIncludeDataParams() & XkidBit(xkidX509Certificate));
  }
  EXPECT_EQ(storage.GetCount(), 2);  // still the caller's, and alive
  // A certificate the caller set is replaced by the first one read, and the second one moves both
  // into a storage of the item's own; the caller's certificate is untouched.
  TElXMLKeyInfoX509Data x509;
  x509.SetCertificate(caller.get());
  x509.LoadFromXML(x509Element);
  EXPECT_EQ(x509.GetCertificate(), nullptr);
  ASSERT_NE(x509.GetCertStorage(), nullptr);
  EXPECT_NE(x509.GetCertStorage(), &storage);
  EXPECT_EQ(x509.GetCertStorage()->GetCount(), 2);
  EXPECT_FALSE(caller->GetSubjectRDN().GetCount() == 0);
}

TEST(XMLKeyInfo, ListsAreClearedOneByOne) {
  auto cert = SignerCertificate(false);
  TElXMLKeyInfoX509Data x509;
  x509.SetCertificate(cert.get());
  x509.Update();
  ASSERT_EQ(x509.GetIssuerSerialCount(), 1);
  ASSERT_EQ(x509.GetSubjectRDNCount(), 1);
  x509.ClearIssuerSerials();
  EXPECT_EQ(x509.GetIssuerSerialCount(), 0);
  EXPECT_EQ(x509.GetSubjectRDNCount(), 1);
  x509.ClearSubjectRDNs();
  EXPECT_EQ(x509.GetSubjectRDNCount(), 0);
  EXPECT_EQ(x509.GetCertificate(), cert.get());
  x509.SetIncludeDataParams(XkidBit(xkidX509IssuerSerial) | XkidBit(xkidX509SubjectName));
  TElXMLDOMDocument doc;
  doc.AppendChild(x509.SaveToXML(&doc, nullptr));
  EXPECT_EQ(ToUTF8(XMLCanonicalizeDocument(doc, xcmCanon)), "<X509Data xmlns=\"http://www.w3.org/2000/09/xmldsig#\"></X509Data>");
}

}  // namespace
}  // namespace selvaro::xmldsigtest
