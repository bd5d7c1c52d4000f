// Distinguished-name text: the descriptor map, FormatRDN and ExtractRDN.
#include <filesystem>
#include <sstream>

#include "XMLDSigTestUtil.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBX509.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLRDN.h"

namespace selvaro::xmldsigtest {
namespace {

constexpr uint8_t kPrintable = 0x13, kUTF8 = 0x0C;

ByteArray U8(std::string_view s) { return ByteArray(s.begin(), s.end()); }

TElRelativeDistinguishedName Name(std::initializer_list<std::tuple<ByteArray, std::string, uint8_t>> attrs) {
  TElRelativeDistinguishedName rdn;
  for (auto& [oid, value, tag] : attrs) rdn.Add(oid, U8(value), tag);
  return rdn;
}

// Restores the global map after a test that changes it.
struct MapGuard {
  ~MapGuard() {
    GlobalDescriptorMap().SetCompatibilityMode(cmRFC);
    GlobalDescriptorMap().SetSeparator(u", ");
    GlobalDescriptorMap().SetReverseOrder(true);
  }
};

TEST(XMLRDN, FormatsInReverseOrderWithDescriptorsOrHexDER) {
  auto rdn = Name({{SB_CERT_OID_COUNTRY, "TR", kPrintable},
                   {SB_CERT_OID_ORGANIZATION, "Şirket A.Ş.", kUTF8},
                   {SB_CERT_OID_SERIAL_NUMBER, "1234567890", kPrintable},
                   {SB_CERT_OID_COMMON_NAME, "Ad Soyad", kUTF8}});
  EXPECT_EQ(ToUTF8(FormatRDN(rdn)), "CN=Ad Soyad, 2.5.4.5=#130A31323334353637383930, O=Şirket A.Ş., C=TR");
}

TEST(XMLRDN, EscapesWhatTheTextFormNeeds) {
  struct Case {
    std::string value, text;
  } cases[] = {
      {" lead, tab\tand trail ", "CN=\\20lead\\, tab\\09and trail\\20"},
      {"#hash", "CN=\\#hash"},
      {"a#b", "CN=a#b"},
      {"x=y+z<w>;\"q\"\\", "CN=x\\=y\\+z\\<w\\>\\;\\\"q\\\"\\\\"},
      {"  two", "CN=\\20\\20two"},
  };
  for (const Case& c : cases) {
    auto rdn = Name({{SB_CERT_OID_COMMON_NAME, c.value, kUTF8}});
    EXPECT_EQ(ToUTF8(FormatRDN(rdn)), c.text) << c.value;
    TElRelativeDistinguishedName back;
    ExtractRDN(FormatRDN(rdn), back);
    ASSERT_EQ(back.GetCount(), 1) << c.value;
    EXPECT_EQ(ToUTF8(GetRDNStringValue(back, 0)), c.value);
  }
}

TEST(XMLRDN, DotNetModeOrdersAndNamesTheState) {
  MapGuard guard;
  GlobalDescriptorMap().SetCompatibilityMode(cmDotNET);
  auto rdn = Name({{SB_CERT_OID_COUNTRY, "TR", kPrintable},
                   {SB_CERT_OID_STATE_OR_PROVINCE, "Ankara", kUTF8},
                   {SB_CERT_OID_COMMON_NAME, "Ad", kUTF8},
                   {SB_CERT_OID_EMAIL, "a@b.tr", 0x16}});
  EXPECT_EQ(ToUTF8(FormatRDN(rdn)), "E=a@b.tr, CN=Ad, S=Ankara, C=TR");
  TElRelativeDistinguishedName back;
  ExtractRDN(u"ST=Izmir, S=Bursa", back);
  ASSERT_EQ(back.GetCount(), 2);
  EXPECT_EQ(back.GetOIDs(0), SB_CERT_OID_STATE_OR_PROVINCE.ToArray());
  EXPECT_EQ(back.GetOIDs(1), SB_CERT_OID_STATE_OR_PROVINCE.ToArray());
}

TEST(XMLRDN, ExtractReadsDescriptorsOIDsHexAndQuotes) {
  TElRelativeDistinguishedName rdn;
  ExtractRDN(u"cn=A\\, B, OID.2.5.4.5=#130131, 2.5.4.5=12, XYZ=skipped, noequals, O=, "
             u"OU=#zz, L=\"Quoted, with comma\", C=#04", rdn);
  ASSERT_EQ(rdn.GetCount(), 6);
  // The text lists the attributes last to first: the n-th component read is attribute 5 - n.
  auto at = [&](int32_t component) { return 5 - component; };
  EXPECT_EQ(rdn.GetOIDs(at(0)), SB_CERT_OID_COMMON_NAME.ToArray());
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, at(0))), "A, B");
  EXPECT_EQ(rdn.GetOIDs(at(1)), SB_CERT_OID_SERIAL_NUMBER.ToArray());
  EXPECT_EQ(rdn.GetTags(at(1)), kPrintable);
  EXPECT_EQ(rdn.GetValues(at(1)), U8("1"));
  EXPECT_EQ(rdn.GetOIDs(at(2)), SB_CERT_OID_SERIAL_NUMBER.ToArray());
  EXPECT_EQ(rdn.GetValues(at(2)), U8("12"));
  // Hex that is not one DER element is text, "#" included.
  EXPECT_EQ(rdn.GetValues(at(3)), U8("#zz"));
  EXPECT_EQ(rdn.GetTags(at(3)), kUTF8);
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, at(4))), "Quoted, with comma");
  EXPECT_EQ(rdn.GetValues(at(5)), U8("#04"));
}

// A component ending in an escaped backslash is complete: "\\," ends a value.
TEST(XMLRDN, EscapedBackslashBeforeSeparatorEndsTheComponent) {
  TElRelativeDistinguishedName rdn;
  ExtractRDN(u"CN=back\\\\, O=org", rdn);
  ASSERT_EQ(rdn.GetCount(), 2);
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 1)), "back\\");
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 0)), "org");
}

// Other tools escape non-ASCII text as its UTF-8 octets ("\\C3\\B6" for "ö"); octets that are not
// UTF-8 stay one character each, and escapes of ASCII characters mean those characters.
TEST(XMLRDN, EscapedOctetsAreReadAsUTF8) {
  struct Case {
    const char16_t* text;
    const char* value;
  } cases[] = {
      {u"CN=\\C3\\96rnek A.\\C5\\9E.", "\xC3\x96rnek A.\xC5\x9E."},
      {u"CN=G\\C3\\BCne\\C5\\9F", "G\xC3\xBCne\xC5\x9F"},
      {u"CN=mixed \\C3\\B6 and \\F6", "mixed \xC3\xB6 and \xC3\xB6"},
      {u"CN=\\41\\42", "AB"},
      {u"CN=\\E2\\82", "\xC3\xA2\xC2\x82"},
  };
  for (const Case& c : cases) {
    TElRelativeDistinguishedName rdn;
    ExtractRDN(c.text, rdn);
    ASSERT_EQ(rdn.GetCount(), 1) << c.value;
    EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 0)), c.value);
  }
}

TEST(XMLRDN, MapOrdersAndIndexes) {
  TElXMLDescriptorMap map;
  map.SetCompatibilityMode(cmCustom);
  EXPECT_EQ(map.GetCount(), 0);
  map.SetOrder(2, SB_CERT_OID_COMMON_NAME);
  EXPECT_EQ(map.GetOrderCount(), 3);
  EXPECT_EQ(map.GetOrder(SB_CERT_OID_COMMON_NAME), 2);
  map.SetOrder(0, SB_CERT_OID_COMMON_NAME);
  EXPECT_EQ(map.GetOrder(SB_CERT_OID_COMMON_NAME), 0);
  EXPECT_EQ(map.GetOrderCount(), 2);
  map.SetOrder(1000, SB_CERT_OID_COUNTRY);
  EXPECT_EQ(map.GetOrder(SB_CERT_OID_COUNTRY), 2);
  map.Add(SB_CERT_OID_COMMON_NAME, u"CommonName");
  EXPECT_EQ(map.FindOID(u"commonname"), SB_CERT_OID_COMMON_NAME.ToArray());
  ExpectError<EElXMLError>([&] { map.GetOID(1); }, 724995, "Index out of bounds (1).");
  ExpectError<EElXMLError>([&] { map.GetDescriptor(-1); }, 724995, "Index out of bounds (-1).");
}

// The subject of every root in the system's certificate store, with openssl's RFC 2253 text of
// it; read once for the tests that use it.
struct Root {
  std::unique_ptr<TElX509Certificate> cert;
  std::string openssl;
};

const std::vector<Root>& CARoots() {
  static const std::vector<Root> roots = [] {
    std::string bundle = ReadFileText("/etc/ssl/certs/ca-certificates.crt");
    TempDir dir;
    dir.Write("bundle.pem", bundle);
    // One subject per line, in bundle order.
    testsupport::ToolResult subjects = RunShell(
        "cd " + ShellQuote(dir.Path().string()) + " && awk '/BEGIN CERT/{n++} {print > (\"c\" n \".pem\")}' bundle.pem && "
        "i=1; while [ -f c$i.pem ]; do OPENSSL_CONF=/dev/null openssl x509 -in c$i.pem -noout -subject "
        "-nameopt RFC2253 | sed 's/^subject=//'; i=$((i+1)); done");
    EXPECT_EQ(subjects.status, 0) << subjects.err;
    std::istringstream lines(subjects.out);
    std::vector<Root> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (size_t at = bundle.find(begin); at != std::string::npos; at = bundle.find(begin, at + 1)) {
      size_t stop = bundle.find(end, at);
      std::string b64 = bundle.substr(at + begin.size(), stop - at - begin.size());
      ByteArray der = ConvertFromBase64String(FromUTF8(b64));
      Root r{std::make_unique<TElX509Certificate>(), {}};
      r.cert->LoadFromBuffer(ByteSpan(der.data(), der.size()));
      std::getline(lines, r.openssl);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return roots;
}

// RFC 2253 as openssl writes it escapes each octet of non-ASCII text ("\C5\9E").
std::string EscapeNonASCII(const std::string& utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Attributes in the same order with the same values: as text where the type is written as text,
// as the DER value where either side keeps the value's encoding.
void ExpectSameName(const TElRelativeDistinguishedName& got, const TElRelativeDistinguishedName& want,
                    const std::string& text) {
  ASSERT_EQ(got.GetCount(), want.GetCount()) << text;
  for (int32_t i = 0; i < want.GetCount(); ++i) {
    EXPECT_EQ(OIDToStr(got.GetOIDs(i)), OIDToStr(want.GetOIDs(i))) << text;
    if (got.GetTags(i) == kUTF8 || want.GetTags(i) == kUTF8 ||
        !GlobalDescriptorMap().FindDescriptor(want.GetOIDs(i)).empty()) {
      EXPECT_EQ(ToUTF8(GetRDNStringValue(got, i)), ToUTF8(GetRDNStringValue(want, i))) << text;
    } else {
      EXPECT_EQ(got.GetValues(i), want.GetValues(i)) << text;
      EXPECT_EQ(got.GetTags(i), want.GetTags(i)) << text;
    }
  }
}

// openssl's RFC 2253 text of each root reads back as the certificate's subject, in its order:
// non-ASCII escaped as UTF-8 octets, and types this map has no descriptor for (serialNumber,
// organizationIdentifier) named as openssl names them.
TEST(XMLRDN, ExtractReadsOpensslTextOfEveryCARoot) {
  const std::vector<Root>& roots = CARoots();
  ASSERT_GT(roots.size(), 100u);
  for (const Root& r : roots) {
    TElRelativeDistinguishedName name;
    ExtractRDN(FromUTF8(r.openssl), name);
    ExpectSameName(name, r.cert->GetSubjectRDN(), r.openssl);
  }
}

// FormatRDN writes what openssl writes for the same subject, once the map holds openssl's short
// names and its separator (and non-ASCII text is escaped as openssl does); and the text FormatRDN
// writes with the default map reads back as the subject, in its order.
TEST(XMLRDN, FormatWritesWhatOpensslWritesForEveryCARoot) {
  const std::vector<Root>& roots = CARoots();
  ASSERT_GT(roots.size(), 100u);
  for (const Root& r : roots) {
    TElRelativeDistinguishedName back;
    ExtractRDN(FormatRDN(r.cert->GetSubjectRDN()), back);
    ExpectSameName(back, r.cert->GetSubjectRDN(), ToUTF8(FormatRDN(r.cert->GetSubjectRDN())));
  }
  MapGuard guard;
  TElXMLDescriptorMap& map = GlobalDescriptorMap();
  map.SetCompatibilityMode(cmCustom);
  map.SetSeparator(u",");
  const std::pair<const char*, const char16_t*> names[] = {
      {"2.5.4.3", u"CN"},     {"2.5.4.6", u"C"},  {"2.5.4.10", u"O"},       {"2.5.4.11", u"OU"},
      {"2.5.4.7", u"L"},      {"2.5.4.8", u"ST"}, {"2.5.4.9", u"street"},   {"1.2.840.113549.1.9.1", u"emailAddress"},
      {"2.5.4.5", u"serialNumber"}, {"2.5.4.97", u"organizationIdentifier"},
      {"0.9.2342.19200300.100.1.25", u"DC"}, {"0.9.2342.19200300.100.1.1", u"UID"}};
  for (auto& [oid, descriptor] : names) map.Add(StrToOID(FromUTF8(oid)), descriptor);
  for (const Root& r : roots) EXPECT_EQ(EscapeNonASCII(ToUTF8(FormatRDN(r.cert->GetSubjectRDN()))), r.openssl);
}

// Extract undoes Format: the default map writes the attributes last to first, and reading the
// text puts them back in their order.
TEST(XMLRDN, ExtractRestoresTheOrderFormatWrote) {
  auto rdn = Name({{SB_CERT_OID_COUNTRY, "TR", kPrintable},
                   {SB_CERT_OID_ORGANIZATION, "Şirket, A.Ş.", kUTF8},
                   {SB_CERT_OID_SERIAL_NUMBER, "1234567890", kPrintable},
                   {SB_CERT_OID_COMMON_NAME, "Ad Soyad", kUTF8}});
  TElRelativeDistinguishedName back;
  ExtractRDN(FormatRDN(rdn), back);
  ASSERT_EQ(back.GetCount(), 4);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(back.GetOIDs(i), rdn.GetOIDs(i)) << i;
  EXPECT_EQ(ToUTF8(GetRDNStringValue(back, 1)), "Şirket, A.Ş.");
  EXPECT_EQ(back.GetValues(2), U8("1234567890"));
  EXPECT_EQ(back.GetTags(2), kPrintable);
  // Written again, the name is the same text.
  EXPECT_EQ(FormatRDN(back), FormatRDN(rdn));
}

}  // namespace
}  // namespace selvaro::xmldsigtest
