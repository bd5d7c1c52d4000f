// Certificate extensions: the key-usage and basic-constraints decoders, the reader's dispatch
// and strictness, the list-valued extensions, and a certificate that carries every known one
// (its values as `openssl x509 -text` shows them).
#include <gtest/gtest.h>

#include "X509TestUtil.h"
#include "security/base/SBConstants.h"
#include "security/pki/SBX509.h"

namespace selvaro {
namespace {

// Builds the expected mask by OR-ing one bit per listed type into 0, so the order of the list and
// repeated entries make no difference.
TSBKeyUsage Usage(std::initializer_list<TSBKeyUsageType> types) {
  TSBKeyUsage u = 0;
  for (auto t : types) u |= KeyUsageBit(t);
  return u;
}

// Bit 0 of a BIT STRING is the top bit of its first octet, and the octet after the length counts
// the unused bits at the end. In 03020106 the data octet 06 is 00000110, so bits 5 and 6 are set:
// certificate and CRL signing. In 0303070080 the 80 is in the second data octet, which makes it
// bit 8, decipher only. 030201FF declares one unused bit, yet bit 7 is still expected in the
// result.
TEST(KeyUsageExtension, BitsFollowTheStandardNumbering) {
  struct Case {
    std::string value;
    TSBKeyUsage usage;
  };
  const Case cases[] = {
      {"03020780", Usage({kuDigitalSignature})},
      {"0303070080", Usage({kuDecipherOnly})},
      {"030100", 0},
      {"03020106", Usage({kuKeyCertSign, kuCRLSign})},
      {"030201FF", Usage({kuDigitalSignature, kuNonRepudiation, kuKeyEncipherment, kuDataEncipherment, kuKeyAgreement,
                          kuKeyCertSign, kuCRLSign, kuEncipherOnly})},
      {"04020780", 0},     // not a BIT STRING: ignored when not critical
      {"0302078000", 0},   // trailing octet after the element: no single element
  };
  for (const Case& c : cases) {
    TElKeyUsageExtension ku;
    ku.SetValue(FromHex(c.value));
    EXPECT_EQ(ku.GetUsage(), c.usage) << c.value;
    // The raw octets are kept as given even where decoding finds no usage, so a malformed value
    // can still be read back unchanged.
    EXPECT_EQ(ku.GetValue(), FromHex(c.value)) << c.value;
  }
  TElKeyUsageExtension critical;
  // The flag has to be set before the value, because SetValue does the decoding and decides there
  // whether a malformed value is ignored or thrown.
  critical.SetCritical(true);
  try {
    critical.SetValue(FromHex("04020780"));
    FAIL() << "a malformed critical key usage was accepted";
  } catch (const EElCertificateError& e) {
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_STREQ(e.what(), "Unrecognized critical certificate extension");
  }
}

// A path length of -1 means that the field is absent, which differs from 0, a limit that is
// present. 3003020100 has an INTEGER and no BOOLEAN, so it gives 0 with the CA flag at its default
// of false. 30060101FF020103 has both: FF reads as true and the INTEGER as 3.
TEST(BasicConstraintsExtension, CaFlagAndPathLength) {
  struct Case {
    std::string value;
    bool ca;
    int32_t pathLen;
  };
  const Case cases[] = {
      {"30030101FF", true, -1},
      {"3000", false, -1},
      {"30060101FF020103", true, 3},
      {"3003020100", false, 0},
      {"3003010100", false, -1},
  };
  for (const Case& c : cases) {
    TElBasicConstraintsExtension bc;
    bc.SetValue(FromHex(c.value));
    EXPECT_EQ(bc.GetCA(), c.ca) << c.value;
    EXPECT_EQ(bc.GetPathLenConstraint(), c.pathLen) << c.value;
  }
}

TEST(ExtensionReader, DispatchAndStrictness) {
  const ByteArray akiOid = SB_CERT_OID_AUTHORITY_KEY_IDENTIFIER;
  const ByteArray kuOid = SB_CERT_OID_KEY_USAGE;
  {
    TElCertificateExtensions exts;
    // With false the reader is lenient. It writes into the extensions object it was given, so the
    // results are read from exts and not from the reader.
    TElExtensionReader reader(exts, false);
    reader.ParseExtension(FromHex("2A0399"), true, FromHex("0500"));       // unknown and critical: kept
    reader.ParseExtension(akiOid, true, FromHex("300380010A"));        // strict row, critical: fine here
    reader.ParseExtension(kuOid, true, FromHex("0500"));               // malformed and critical: swallowed
    reader.ParseExtension(FromHex("2A0399"), false, FromHex("0101FF"));    // a second unknown one
    // The malformed key usage still counts as included, so the bit tells that the extension
    // occurred, not that its value could be decoded. Unknown extensions set no bit here and are
    // found through the list of others instead.
    EXPECT_EQ(exts.GetIncluded(), ExtensionBit(ceAuthorityKeyIdentifier) | ExtensionBit(ceKeyUsage));
    EXPECT_EQ(exts.GetAuthorityKeyIdentifier().GetKeyIdentifier(), FromHex("0A"));
    EXPECT_EQ(exts.GetKeyUsage().GetUsage(), 0);
    ASSERT_EQ(exts.GetOtherCount(), 2);
    // Others keep the order in which they were parsed, and the same OID twice gives two entries,
    // told apart here by their critical flags.
    EXPECT_EQ(exts.GetOtherExtensions(0).GetOID(), FromHex("2A0399"));
    EXPECT_TRUE(exts.GetOtherExtensions(0).GetCritical());
    EXPECT_EQ(exts.GetOtherExtensions(0).GetValue(), FromHex("0500"));
    EXPECT_FALSE(exts.GetOtherExtensions(1).GetCritical());
    EXPECT_TRUE(exts.RemoveOther(0));
    // Removing entry 0 left one entry, now at index 0, so index 1 is out of range. That gives
    // false and no exception.
    EXPECT_FALSE(exts.RemoveOther(1));
    exts.ClearExtensions();
    EXPECT_EQ(exts.GetIncluded(), 0u);
    EXPECT_EQ(exts.GetOtherCount(), 0);
  }
  // In the first four rows the value is well formed and the critical flag itself is the error. Key
  // usage may be critical, so its row has to fail on the value instead: 0500 is a NULL where a BIT
  // STRING belongs. The two messages keep these causes apart.
  struct StrictCase {
    ByteArray oid;
    std::string value;
    const char* message;
  };
  const StrictCase strictCases[] = {
      {akiOid, "300380010A", "Non-critical extension is marked as critical"},
      {SB_CERT_OID_SUBJECT_KEY_IDENTIFIER, "04010A", "Non-critical extension is marked as critical"},
      {SB_CERT_OID_AUTHORITY_INFORMATION_ACCESS, "3000", "Non-critical extension is marked as critical"},
      {SB_CERT_OID_POLICY_MAPPINGS, "3000", "Non-critical extension is marked as critical"},
      {kuOid, "0500", "Unrecognized critical certificate extension"},
  };
  for (const StrictCase& c : strictCases) {
    TElCertificateExtensions exts;
    TElExtensionReader reader(exts, true);
    try {
      reader.ParseExtension(c.oid, true, FromHex(c.value));
      // ADD_FAILURE records the failure and lets the loop go on to the remaining rows, where FAIL
      // would leave the test.
      ADD_FAILURE() << c.value << " passed in strict mode";
    } catch (const EElCertificateError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.ErrorCode(), 0);
    }
  }
  // Strict mode still lets two things through: a malformed value that is not critical, and an
  // unknown extension that is critical. The latter is kept among the others, where a caller can
  // find it and its flag.
  TElCertificateExtensions exts;
  TElExtensionReader strict(exts, true);
  strict.ParseExtension(kuOid, false, FromHex("0500"));  // malformed but not critical
  strict.ParseExtension(FromHex("2A0399"), true, FromHex("0500"));
  EXPECT_EQ(exts.GetOtherCount(), 1);
}

// Both loads use the same object, and the second certificate gives no extensions. Any leftover
// from the first would therefore show up.
TEST(ExtensionReader, ASecondLoadStartsFromNothing) {
  TElX509Certificate cert;
  cert.LoadFromBuffer(ReadX509Fixture("rich_ext.der"));
  EXPECT_NE(cert.GetExtensions().GetIncluded(), 0u);
  EXPECT_EQ(cert.GetExtensions().GetOtherCount(), 1);
  cert.LoadFromBuffer(ReadX509Fixture("two_cn.der"));
  EXPECT_EQ(cert.GetExtensions().GetIncluded(), 0u);
  EXPECT_EQ(cert.GetExtensions().GetOtherCount(), 0);
  // The mask alone would not prove a full reset, so the decoded values behind it are checked too:
  // the usage bits and the policy list.
  EXPECT_EQ(cert.GetExtensions().GetKeyUsage().GetUsage(), 0);
  EXPECT_EQ(cert.GetExtensions().GetCertificatePolicies().GetCount(), 0);
}

// GoogleTest builds a new fixture object for each test, so each one parses the certificate afresh.
// Ext returns a reference into FCert, valid as long as the certificate lives and is not loaded
// again.
class RichCertificate : public ::testing::Test {
 protected:
  void SetUp() override { FCert.LoadFromBuffer(ReadX509Fixture("rich_ext.der")); }
  const TElCertificateExtensions& Ext() const { return FCert.GetExtensions(); }
  TElX509Certificate FCert;
};

TEST_F(RichCertificate, EveryKnownExtensionIsMarkedIncluded) {
  for (auto e : {ceAuthorityKeyIdentifier, ceSubjectKeyIdentifier, ceKeyUsage, ceCertificatePolicies, cePolicyMappings,
                 ceSubjectAlternativeName, ceIssuerAlternativeName, ceBasicConstraints, ceNameConstraints,
                 cePolicyConstraints, ceExtendedKeyUsage, ceCRLDistributionPoints, ceAuthorityInformationAccess,
                 ceNetscapeCertType, ceNetscapeComment, ceOCSPNoCheck})
    EXPECT_TRUE(Ext().IsIncluded(e)) << e;
  // These two are absent from the certificate, which shows that the mask is not simply filled with
  // every bit.
  EXPECT_FALSE(Ext().IsIncluded(cePrivateKeyUsagePeriod));
  EXPECT_FALSE(Ext().IsIncluded(ceSubjectDirectoryAttributes));
  ASSERT_EQ(Ext().GetOtherCount(), 1);
  EXPECT_EQ(Ext().GetOtherExtensions(0).GetOID(), FromHex("2A0363"));  // 1.2.3.99
  EXPECT_TRUE(Ext().GetOtherExtensions(0).GetCritical());
}

TEST_F(RichCertificate, SimpleExtensions) {
  EXPECT_TRUE(Ext().GetBasicConstraints().GetCA());
  EXPECT_TRUE(Ext().GetBasicConstraints().GetCritical());
  EXPECT_EQ(Ext().GetBasicConstraints().GetPathLenConstraint(), 3);
  EXPECT_EQ(Ext().GetKeyUsage().GetUsage(), Usage({kuDigitalSignature, kuKeyEncipherment, kuKeyCertSign, kuCRLSign}));
  EXPECT_EQ(ToHex(Ext().GetSubjectKeyIdentifier().GetKeyIdentifier()), "0102030405060708090A0B0C0D0E0F1011121314");

  const auto& aki = Ext().GetAuthorityKeyIdentifier();
  EXPECT_EQ(ToHex(aki.GetKeyIdentifier()), "0102030405060708090A0B0C0D0E0F1011121314");
  ASSERT_EQ(aki.GetAuthorityCertIssuer().GetCount(), 1);
  EXPECT_EQ(aki.GetAuthorityCertIssuer().GetNames(0).GetNameType(), gnDirectoryName);
  // The issuer named in the key identifier is compared as a decoded name with the certificate's
  // own issuer, not as octets.
  EXPECT_TRUE(CompareRDN(aki.GetAuthorityCertIssuer().GetNames(0).GetDirectoryName(), FCert.GetIssuerRDN()));
  EXPECT_EQ(aki.GetAuthorityCertSerial(), FromHex("06"));

  const auto& eku = Ext().GetExtendedKeyUsage();
  EXPECT_TRUE(eku.GetServerAuthentication() && eku.GetClientAuthentication() && eku.GetCodeSigning() &&
              eku.GetEmailProtection() && eku.GetTimeStamping() && eku.GetOCSPSigning());
  EXPECT_FALSE(eku.GetSmartCardLogon());
  // The OID in the custom list sets none of the flags, the smart card one included. The total adds
  // both kinds: six flags and one custom usage make 7.
  ASSERT_EQ(eku.GetCustomUsageCount(), 1);
  EXPECT_EQ(eku.GetCustomUsage(0), FromHex("2B0601040182371402 02"));  // 1.3.6.1.4.1.311.20.2.2
  EXPECT_EQ(eku.GetTotalUsageCount(), 7);
  // An index equal to the count is already out of range, and this getter throws for it.
  EXPECT_THROW(eku.GetCustomUsage(1), EElCertificateError);

  EXPECT_EQ(Ext().GetNetscapeComment().GetContent(), u"A comment");
  EXPECT_EQ(Ext().GetNetscapeCertType().GetCertType(),
            (1u << nsSSLClient) | (1u << nsSMIME) | (1u << nsObjectSign) | (1u << nsSSLCA));
  EXPECT_EQ(Ext().GetPolicyConstraints().GetRequireExplicitPolicy(), 2);
  EXPECT_EQ(Ext().GetPolicyConstraints().GetInhibitPolicyMapping(), 5);
}

TEST_F(RichCertificate, AlternativeNames) {
  // The names keep the order of the certificate, so each index below stands for one kind of name.
  const TElGeneralNames& san = Ext().GetSubjectAlternativeName().GetContent();
  ASSERT_EQ(san.GetCount(), 8);
  EXPECT_EQ(san.GetNames(0).GetRFC822Name(), u"Alice@Example.TR");
  EXPECT_EQ(san.GetNames(1).GetDNSName(), u"www.example.tr");
  EXPECT_EQ(san.GetNames(2).GetUniformResourceIdentifier(), u"https://example.tr/x");
  EXPECT_EQ(san.GetNames(3).GetIpAddress(), u"192.168.0.1");
  // IPv6 addresses come out in full, as eight groups of four digits, without the :: shortening.
  EXPECT_EQ(san.GetNames(4).GetIpAddress(), u"2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(san.GetNames(5).GetRegisteredID(), FromHex("2A0304"));
  EXPECT_EQ(GetRDNStringValue(san.GetNames(6).GetDirectoryName(), 1), u"Directory Name");
  EXPECT_EQ(san.GetNames(7).GetNameType(), gnOtherName);
  EXPECT_EQ(san.GetNames(7).GetOtherName().GetValue(), BytesOf("\x0C\x0Eupn@example.tr"));
  EXPECT_TRUE(san.ContainsEmailAddress(u"alice@example.tr"));
  EXPECT_EQ(Ext().GetSubjectAlternativeName().GetOID(), SB_CERT_OID_SUBJECT_ALTERNATIVE_NAME.ToArray());

  const TElGeneralNames& ian = Ext().GetIssuerAlternativeName().GetContent();
  ASSERT_EQ(ian.GetCount(), 1);
  EXPECT_EQ(ian.GetNames(0).GetDNSName(), u"issuer.example.tr");
  EXPECT_EQ(Ext().GetIssuerAlternativeName().GetOID(), SB_CERT_OID_ISSUER_ALTERNATIVE_NAME.ToArray());
}

TEST_F(RichCertificate, PoliciesAndMappings) {
  const auto& policies = Ext().GetCertificatePolicies();
  ASSERT_EQ(policies.GetCount(), 2);
  // The first octet packs two arcs: 55 is 85, or 2 * 40 + 5. With 1D, 20 and 00 following, the OID
  // reads 2.5.29.32.0.
  EXPECT_EQ(policies.GetPolicyInformation(0).GetPolicyIdentifier(), FromHex("551D2000"));  // anyPolicy
  EXPECT_EQ(policies.GetPolicyInformation(0).GetQualifierCount(), 0);
  const auto& policy = policies.GetPolicyInformation(1);
  ASSERT_EQ(policy.GetQualifierCount(), 2);
  EXPECT_EQ(policy.GetPolicyQualifier(0).GetCPSURI(), u"https://example.tr/cps");
  const TElUserNotice& notice = policy.GetPolicyQualifier(1).GetUserNotice();
  EXPECT_EQ(notice.GetOrganization(), u"Example Org");
  EXPECT_EQ(notice.GetExplicitText(), u"Explicit notice");
  ASSERT_EQ(notice.GetNoticeNumbersCount(), 3);
  EXPECT_EQ(notice.GetNoticeNumbers(2), 3);
  EXPECT_THROW(notice.GetNoticeNumbers(3), EElCertificateError);

  const auto& mappings = Ext().GetPolicyMappings();
  ASSERT_EQ(mappings.GetCount(), 2);
  EXPECT_EQ(mappings.GetPolicies(1).GetIssuerDomainPolicy(), FromHex("2A0303"));
  EXPECT_EQ(mappings.GetPolicies(1).GetSubjectDomainPolicy(), FromHex("2A0304"));
}

TEST_F(RichCertificate, DistributionPointsAccessAndNameConstraints) {
  const auto& crl = Ext().GetCRLDistributionPoints();
  ASSERT_EQ(crl.GetCount(), 1);
  const TElDistributionPoint& point = crl.GetDistributionPoints(0);
  ASSERT_EQ(point.GetName().GetCount(), 1);
  EXPECT_EQ(point.GetName().GetNames(0).GetUniformResourceIdentifier(), u"http://crl.example.tr/a.crl");
  // The flags are compared as a whole mask, so a reason too many fails just as a missing one does.
  EXPECT_EQ(point.GetReasonFlags(), ReasonBit(rfKeyCompromise) | ReasonBit(rfCACompromise) |
                                        ReasonBit(rfPrivilegeWithdrawn) | ReasonBit(rfAACompromise));
  ASSERT_EQ(point.GetCRLIssuer().GetCount(), 1);
  EXPECT_EQ(point.GetCRLIssuer().GetNames(0).GetNameType(), gnDirectoryName);

  const auto& aia = Ext().GetAuthorityInformationAccess();
  ASSERT_EQ(aia.GetCount(), 2);
  EXPECT_EQ(aia.GetAccessDescriptions(0).GetAccessMethod(), FromHex("2B06010505073001"));  // OCSP
  EXPECT_EQ(aia.GetAccessDescriptions(0).GetAccessLocation().GetUniformResourceIdentifier(), u"http://ocsp.example.tr");
  EXPECT_EQ(aia.GetAccessDescriptions(1).GetAccessMethod(), FromHex("2B06010505073002"));  // caIssuers
  EXPECT_EQ(aia.GetAccessDescriptions(1).GetAccessLocation().GetUniformResourceIdentifier(),
            u"http://ca.example.tr/ca.cer");

  const auto& nc = Ext().GetNameConstraints();
  ASSERT_EQ(nc.GetPermittedCount(), 2);
  ASSERT_EQ(nc.GetExcludedCount(), 1);
  EXPECT_EQ(nc.GetPermittedSubtrees(0).GetBase().GetDNSName(), u".example.tr");
  EXPECT_EQ(nc.GetPermittedSubtrees(1).GetBase().GetIpAddressBytes(), FromHex("0A000000FF000000"));
  EXPECT_EQ(nc.GetExcludedSubtrees(0).GetBase().GetRFC822Name(), u"bad@example.tr");
  EXPECT_EQ(nc.GetPermittedSubtrees(0).GetMinimum(), 0);
}

TEST(ListExtensions, MalformedElementsAreSkipped) {
  TElCertificatePoliciesExtension policies;  // the first qualifier is an empty SEQUENCE
  // The outer SEQUENCE holds one policy, 1.2.3, whose qualifier list is an empty 3000 and then a
  // CPS entry with the IA5String "u". The empty one leaves no gap, so the CPS entry ends up at
  // index 0.
  policies.SetValue(FromHex("3019 3017 06022A03 3011 3000 300D 06082B06010505070201 160175"));
  ASSERT_EQ(policies.GetCount(), 1);
  ASSERT_EQ(policies.GetPolicyInformation(0).GetQualifierCount(), 1);
  EXPECT_EQ(policies.GetPolicyInformation(0).GetPolicyQualifier(0).GetCPSURI(), u"u");

  TElPolicyMappingsExtension mappings;  // an INTEGER where a mapping belongs
  mappings.SetValue(FromHex("300D 020101 3008 06022A03 06022A04"));
  ASSERT_EQ(mappings.GetCount(), 1);
  EXPECT_EQ(mappings.GetPolicies(0).GetSubjectDomainPolicy(), FromHex("2A04"));
  TElPolicyMappingsExtension criticalMappings;
  criticalMappings.SetCritical(true);
  // The same octets that lose just one element when not critical are refused as a whole once the
  // extension is critical.
  EXPECT_THROW(criticalMappings.SetValue(FromHex("300D 020101 3008 06022A03 06022A04")), EElCertificateError);

  TElSubjectDirectoryAttributesExtension attributes;  // the first attribute has no SET
  attributes.SetValue(FromHex("3015 3003020101 300E 0603550403 3107 0C026162 0C0163"));
  ASSERT_EQ(attributes.GetAttributes().GetCount(), 1);
  EXPECT_EQ(attributes.GetAttributes().GetAttribute(0), FromHex("550403"));
  ASSERT_EQ(attributes.GetAttributes().GetValues(0)->GetCount(), 2);
  // Each stored value is a complete element with tag and length, so the second item is 0C0163 and
  // not just 63.
  EXPECT_EQ(attributes.GetAttributes().GetValues(0)->GetItem(1), FromHex("0C0163"));
}

// The tag 81 is the reasons field, a BIT STRING under an implicit tag, so its content again starts
// with the unused-bit count. In 81020640 the count is 6 and 40 is 01000000, which is bit 1, key
// compromise. In 8103070080 the set bit is in the second data octet, so it is bit 8.
TEST(ListExtensions, ReasonFlagsFollowRfc5280) {
  struct Case {
    std::string value;
    TSBCRLReasonFlags reasons;
  };
  const Case cases[] = {
      {"3006 3004 81020640", ReasonBit(rfKeyCompromise)},
      {"3006 3004 81020001", ReasonBit(rfPrivilegeWithdrawn)},  // bit 7
      {"3006 3004 81020780", 0},                                // bit 0 is unused
      {"3007 3005 8103070080", ReasonBit(rfAACompromise)},      // bit 8
      {"3006 3004 81020102", ReasonBit(rfCertificateHold)},
  };
  for (const Case& c : cases) {
    TElCRLDistributionPointsExtension crl;
    crl.SetValue(FromHex(c.value));
    ASSERT_EQ(crl.GetCount(), 1) << c.value;
    EXPECT_EQ(crl.GetDistributionPoints(0).GetReasonFlags(), c.reasons) << c.value;
  }
  TElCRLDistributionPointsExtension noReasons;  // a fullName URI only
  noReasons.SetValue(FromHex("300B 3009 A007 A005 8603 612F62"));
  ASSERT_EQ(noReasons.GetCount(), 1);
  // Without a reasons field the point covers all reasons. 0x77F has bits 0 to 6 and 8 to 10 set
  // and bit 7 clear. The BIT STRING ends at bit 8, so the positions in this mask are not those of
  // the encoding.
  EXPECT_EQ(noReasons.GetDistributionPoints(0).GetReasonFlags(), 0x77F);
  EXPECT_EQ(noReasons.GetDistributionPoints(0).GetName().GetNames(0).GetUniformResourceIdentifier(), u"a/b");
}

TEST(ListExtensions, ABareNameIsADirectoryNameOnlyInTheAuthorityKeyIdentifier) {
  // A Name SEQUENCE without the [4] wrapper, CN=A.
  TElAuthorityKeyIdentifierExtension aki;
  // A1 is the issuer field. The 300C inside it is the bare Name, where a general name would
  // normally start with its own context tag.
  aki.SetValue(FromHex("3010 A10E 300C310A300806035504030C0141"));
  ASSERT_EQ(aki.GetAuthorityCertIssuer().GetCount(), 1);
  EXPECT_EQ(aki.GetAuthorityCertIssuer().GetNames(0).GetNameType(), gnDirectoryName);
  EXPECT_EQ(GetRDNStringValue(aki.GetAuthorityCertIssuer().GetNames(0).GetDirectoryName(), 0), u"A");

  TElAlternativeNameExtension san(false);
  // The same Name in an alternative name is skipped without an exception, since the extension is
  // not critical, and the list stays empty.
  san.SetValue(FromHex("300E 300C310A300806035504030C0141"));
  EXPECT_EQ(san.GetContent().GetCount(), 0);
}

TEST(ListExtensions, OtherDecoders) {
  TElOCSPNoCheckExtension noCheck;
  noCheck.SetValue(FromHex("0500"));
  // The flag applies from the next SetValue on. 0501 is a NULL that announces one content octet
  // and then ends, so it cannot be decoded, and being critical it throws.
  noCheck.SetCritical(true);
  EXPECT_THROW(noCheck.SetValue(FromHex("0501")), EElCertificateError);

  TElNetscapeComment comment;
  comment.SetValue(FromHex("16026869"));
  EXPECT_EQ(comment.GetContent(), u"hi");
  comment.SetValue(FromHex("0C026869"));  // UTF8String is not one of its string types: kept as it was
  EXPECT_EQ(comment.GetContent(), u"hi");

  TElPrivateKeyUsagePeriodExtension period;
  // The fields 80 and 81 hold the texts 20300102030405Z and 20310102030405Z, so the period runs
  // exactly one year from 2 January 2030, 03:04:05.
  period.SetValue(FromHex("3022 800F 32303330303130323033303430355A 810F 32303331303130323033303430355A"));
  EXPECT_GT(period.GetNotAfter(), period.GetNotBefore());
  EXPECT_NE(period.GetNotBefore(), 0.0);

  // This goes the other way, from fields to octets. The key identifier becomes 80020102 and the
  // serial 820105, seven octets inside the SEQUENCE. The issuer was never set, so no A1 field is
  // written.
  TElAuthorityKeyIdentifierExtension aki;
  aki.SetKeyIdentifier(FromHex("0102"));
  aki.SetAuthorityCertSerial(FromHex("05"));
  EXPECT_EQ(ToHex(aki.GetValue()), "300780020102820105");
}

}  // namespace
}  // namespace selvaro
