// Versions, namespaces and the order of forms.
#include "XAdESTestUtil.h"

namespace selvaro {
namespace {

using namespace xadestest;

// The lookup compares the whole text and has no error result: what it doesn't recognise comes out
// as XAdES_v1_1_1. That result can therefore mean either the 1.1.1 namespace or an unknown one.
TEST(XAdESVersions, NamespaceTextsMapExactly) {
  struct Case {
    UString ns;
    TSBXAdESVersion version;
  } cases[] = {
      {kNS111, XAdES_v1_1_1},
      {kNS122, XAdES_v1_2_2},
      {kNS132, XAdES_v1_3_2},
      {kNS141, XAdES_v1_4_1},
      {u"http://uri.etsi.org/01903/v1.3.2", XAdES_v1_1_1},  // no "#"
      {u"HTTP://URI.ETSI.ORG/01903/v1.3.2#", XAdES_v1_1_1},
      {u"", XAdES_v1_1_1},
  };
  for (const auto& c : cases) EXPECT_EQ(GetXAdESVersion(c.ns), c.version) << ToUTF8(c.ns);
  // Round trip with the second argument left at its default: for 1.4.1 that has to yield kNS141,
  // because kNS132 would map back to XAdES_v1_3_2.
  for (auto v : {XAdES_v1_1_1, XAdES_v1_2_2, XAdES_v1_3_2, XAdES_v1_4_1})
    EXPECT_EQ(GetXAdESVersion(GetXAdESNamespaceURI(v)), v);
  EXPECT_EQ(GetXAdESNamespaceURI(XAdES_v1_4_1, false), kNS132);
  EXPECT_EQ(GetXAdESNamespaceURI(XAdES_v1_4_1, true), kNS141);
  // A value outside the known versions gets the 1.1.1 namespace, the same fallback as in the
  // reverse lookup.
  EXPECT_EQ(GetXAdESNamespaceURI(static_cast<TSBXAdESVersion>(9)), kNS111);
}

TEST(XAdESVersions, SignedPropertiesReferenceTypes) {
  EXPECT_EQ(GetXAdESReferenceType(XAdES_v1_1_1), u"http://uri.etsi.org/01903/v1.1.1#SignedProperties");
  EXPECT_EQ(GetXAdESReferenceType(XAdES_v1_2_2), u"http://uri.etsi.org/01903/v1.2.2#SignedProperties");
  // From 1.3.2 on the type carries no version, so it can't tell 1.3.2 from 1.4.1.
  EXPECT_EQ(GetXAdESReferenceType(XAdES_v1_3_2), u"http://uri.etsi.org/01903#SignedProperties");
  EXPECT_EQ(GetXAdESReferenceType(XAdES_v1_4_1), u"http://uri.etsi.org/01903#SignedProperties");
}

TEST(XAdESForms, ExtendedAndStandardMappings) {
  struct Case {
    TSBXAdESForm form, extended, standard;
  } cases[] = {
      {XAdES, XAdES_E_EPES, XAdES},
      {XAdES_BES, XAdES_E_BES, XAdES_BES},
      {XAdES_EPES, XAdES_E_EPES, XAdES_EPES},
      {XAdES_T, XAdES_E_T, XAdES_T},
      {XAdES_C, XAdES_E_C, XAdES_C},
      {XAdES_X, XAdES_E_X, XAdES_X},
      {XAdES_X_L, XAdES_E_X_L, XAdES_X_L},
      {XAdES_A, XAdES_E_A, XAdES_A},
      {XAdES_E_X_Long, XAdES_E_X_Long, XAdES_X_L},
      {XAdES_E_X_L, XAdES_E_X_L, XAdES_X_L},
      {XAdES_E_BES, XAdES_E_BES, XAdES_BES},
  };
  // The two mappings aren't inverses: XAdES goes up to XAdES_E_EPES, and XAdES_E_X_Long and
  // XAdES_E_X_L both come down to XAdES_X_L.
  for (const auto& c : cases) {
    EXPECT_EQ(XAdESFormToExtendedForm(c.form), c.extended) << int(c.form);
    EXPECT_EQ(XAdESFormToStandardForm(c.form), c.standard) << int(c.form);
    // Holds only while the enumerators of the extended chain are numbered from XAdES_E_BES
    // upwards, after the standard ones.
    EXPECT_EQ(IsExtendedXAdESForm(c.form), c.form >= XAdES_E_BES) << int(c.form);
  }
}

// XAdES and XAdES_EPES share a rank: each is greater than or equal to the other and neither is
// greater. XAdES_BES ranks below XAdES_EPES.
TEST(XAdESForms, Order) {
  struct Case {
    TSBXAdESForm a, b;
    bool greater, greaterOrEqual;
  } cases[] = {
      {XAdES_EPES, XAdES, false, true},
      {XAdES, XAdES_EPES, false, true},
      {XAdES_T, XAdES_EPES, true, true},
      {XAdES_EPES, XAdES_BES, true, true},
      {XAdES_BES, XAdES_EPES, false, false},
      {XAdES_E_X_Long, XAdES_X_L, false, true},
      {XAdES_X_L, XAdES_E_X_Long, true, true},
      {XAdES_C, XAdES_T, true, true},
      {XAdES_A, XAdES_X_L, true, true},
      {XAdES_X, XAdES_A, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XAdESFormGreaterThan(c.a, c.b), c.greater) << int(c.a) << " > " << int(c.b);
    EXPECT_EQ(XAdESFormGreaterOrEqual(c.a, c.b), c.greaterOrEqual) << int(c.a) << " >= " << int(c.b);
  }
}

}  // namespace
}  // namespace selvaro
