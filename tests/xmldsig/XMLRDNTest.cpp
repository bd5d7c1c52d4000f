// Distinguished-name text: the descriptor map, FormatRDN and ExtractRDN.
#include <filesystem>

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
  EXPECT_EQ(rdn.GetOIDs(0), SB_CERT_OID_COMMON_NAME.ToArray());
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 0)), "A, B");
  EXPECT_EQ(rdn.GetOIDs(1), SB_CERT_OID_SERIAL_NUMBER.ToArray());
  EXPECT_EQ(rdn.GetTags(1), kPrintable);
  EXPECT_EQ(rdn.GetValues(1), U8("1"));
  EXPECT_EQ(rdn.GetOIDs(2), SB_CERT_OID_SERIAL_NUMBER.ToArray());
  EXPECT_EQ(rdn.GetValues(2), U8("12"));
  // Hex that is not one DER element is text, "#" included.
  EXPECT_EQ(rdn.GetValues(3), U8("#zz"));
  EXPECT_EQ(rdn.GetTags(3), kUTF8);
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 4)), "Quoted, with comma");
  EXPECT_EQ(rdn.GetValues(5), U8("#04"));
}

// A component ending in an escaped backslash is complete: "\\," ends a value.
TEST(XMLRDN, EscapedBackslashBeforeSeparatorEndsTheComponent) {
  TElRelativeDistinguishedName rdn;
  ExtractRDN(u"CN=back\\\\, O=org", rdn);
  ASSERT_EQ(rdn.GetCount(), 2);
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 0)), "back\\");
  EXPECT_EQ(ToUTF8(GetRDNStringValue(rdn, 1)), "org");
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

// Every root of the system's certificate store keeps its subject through the text form.
TEST(XMLRDN, EveryCARootSubjectRoundTrips) {
  std::string bundle = ReadFileText("/etc/ssl/certs/ca-certificates.crt");
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  int count = 0;
  for (size_t at = bundle.find(begin); at != std::string::npos; at = bundle.find(begin, at + 1)) {
    size_t stop = bundle.find(end, at);
    ASSERT_NE(stop, std::string::npos);
    std::string b64 = bundle.substr(at + begin.size(), stop - at - begin.size());
    ByteArray der = ConvertFromBase64String(UString(b64.begin(), b64.end()));
    TElX509Certificate cert;
    cert.LoadFromBuffer(ByteSpan(der.data(), der.size()));
    const TElRelativeDistinguishedName& subject = cert.GetSubjectRDN();
    UString text = FormatRDN(subject);
    TElRelativeDistinguishedName back;
    ExtractRDN(text, back);
    ASSERT_EQ(back.GetCount(), subject.GetCount()) << ToUTF8(text);
    // The text lists the attributes last to first.
    for (int32_t i = 0; i < subject.GetCount(); ++i) {
      int32_t j = subject.GetCount() - 1 - i;
      EXPECT_EQ(back.GetOIDs(j), subject.GetOIDs(i)) << ToUTF8(text);
      if (GlobalDescriptorMap().FindDescriptor(subject.GetOIDs(i)).empty()) {
        EXPECT_EQ(back.GetValues(j), subject.GetValues(i)) << ToUTF8(text);
        EXPECT_EQ(back.GetTags(j), subject.GetTags(i)) << ToUTF8(text);
      } else {
        EXPECT_EQ(GetRDNStringValue(back, j), GetRDNStringValue(subject, i)) << ToUTF8(text);
      }
    }
    ++count;
  }
  EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace selvaro::xmldsigtest
