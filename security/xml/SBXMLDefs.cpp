/*
 * Answers whether a URI names a given standard or algorithm, whichever of its listed addresses is
 * used. Each accessor builds one object on its first call, in a function-local static, and returns
 * the same const reference from then on. The WithComments objects are derived from another object
 * and keep a pointer to it; the others come from Make, which turns short paths into full URIs.
 * IsEqual does the matching: a derived object strips its anchor and lets its base decide, so a
 * spelling added to a base list is accepted with the anchor too.
 */
#include "security/xml/SBXMLDefs.h"

namespace selvaro {

namespace {
const UString kW3C = u"http://www.w3.org";
const UString kIETF = u"http://www.ietf.org";

// Builds a base URI whose paths are on the W3C's address unless they are already absolute.
TElVersionURI Make(const char16_t* def, std::initializer_list<const char16_t*> versions, const char16_t* latest) {
  // Each rfind at position 0 is a prefix test. Full URIs and urn: names pass unchanged, and /rfc/
  // must be tested before the W3C fallback takes the rest: /rfc/rfc3275.txt lands on the IETF
  // host, /TR/xslt on the W3C one.
  auto abs = [](const char16_t* p) {
    UString s(p);
    if (s.rfind(u"urn:", 0) == 0 || s.rfind(u"http", 0) == 0) return s;
    if (s.rfind(u"/rfc/", 0) == 0) return kIETF + s;
    return kW3C + s;
  };
  std::vector<UString> v;
  for (auto* p : versions) v.push_back(abs(p));
  return TElVersionURI(abs(def), std::move(v), abs(latest));
}
}  // namespace

// Takes the strings as they are; completing short paths is left to Make. FBaseURI stays null,
// which sends IsEqual to the list.
TElVersionURI::TElVersionURI(UString aDefaultVersion, std::vector<UString> aVersions, UString aLatestVersion)
    : FDefaultVersion(std::move(aDefaultVersion)), FLatestVersion(std::move(aLatestVersion)), FVersions(std::move(aVersions)) {}

// The base must not be null, and it must outlive this object, because IsEqual follows the stored
// pointer.
TElVersionURI::TElVersionURI(const TElVersionURI* aBaseURI, UString aAnchor)
    : FBaseURI(aBaseURI), FAnchor(std::move(aAnchor)) {
  FLatestVersion = aBaseURI->FLatestVersion + FAnchor;
  UString def = aBaseURI->FDefaultVersion;
  // The anchor brings its own '#', so one that ends the base is dropped first: xml-exc-c14n# with
  // #WithComments gives xml-exc-c14n#WithComments, not a doubled '#'.
  if (!def.empty() && def.back() == u'#') def.pop_back();
  FDefaultVersion = def + FAnchor;
  // Copied without the anchor, so GetVersions of a derived object lists the base's spellings.
  // IsEqual does not read this copy when there is a base.
  FVersions = aBaseURI->FVersions;
}

// Comparison is exact and case-sensitive; a missing final slash is already a mismatch.
bool TElVersionURI::IsEqual(UStringView uri) const {
  if (uri == FDefaultVersion) return true;
  if (FBaseURI) {
    // A URI no longer than the anchor has no base part, so a bare anchor is refused. The check
    // also keeps the subtraction below from wrapping around.
    if (uri.size() <= FAnchor.size()) return false;
    if (uri.substr(uri.size() - FAnchor.size()) != FAnchor) return false;
    return FBaseURI->IsEqual(uri.substr(0, uri.size() - FAnchor.size()));
  }
  if (uri == FLatestVersion) return true;
  // back() below needs at least one character.
  if (uri.empty()) return false;
  UStringView u = uri;
  // One trailing '#' is dropped from the input but not from the list, so soap-envelope# matches
  // the entry soap-envelope. List new spellings without a final '#'.
  if (u.back() == u'#') u.remove_suffix(1);
  for (const auto& v : FVersions)
    if (u == v) return true;
  return false;
}

const TElVersionURI& xmlEncryption() {
  static const TElVersionURI v = Make(u"/TR/2002/REC-xmlenc-core-20021210/",
                                      {u"/TR/2002/REC-xmlenc-core-20021210/", u"/TR/2002/PR-xmlenc-core-20021003/"},
                                      u"/TR/xmlenc-core/");
  return v;
}
const TElVersionURI& xmlSignature() {
  static const TElVersionURI v =
      Make(u"/TR/2002/REC-xmldsig-core-20020212/",
           {u"/TR/2002/REC-xmldsig-core-20020212/", u"/rfc/rfc3275.txt", u"/TR/2001/PR-xmldsig-core-20010820/",
            u"/TR/2001/CR-xmldsig-core-20010419/", u"/rfc/rfc3075.txt"},
           u"/TR/xmldsig-core/");
  return v;
}
const TElVersionURI& xmlXSLT() {
  static const TElVersionURI v =
      Make(u"/TR/1999/REC-xslt-19991116",
           {u"/TR/1999/REC-xslt-19991116", u"/TR/1999/PR-xslt-19991008", u"/1999/08/WD-xslt-19990813",
            u"/1999/07/WD-xslt-19990709", u"/TR/1999/WD-xslt-19990421", u"/TR/1998/WD-xsl-19981216",
            u"/TR/1998/WD-xsl-19980818"},
           u"/TR/xslt");
  return v;
}
// The xslt draft in this list is also in the one of xmlXSLT, so that URI equals both objects and a
// caller testing both is decided by its order of tests.
const TElVersionURI& xmlXPath() {
  static const TElVersionURI v =
      Make(u"/TR/1999/REC-xpath-19991116",
           {u"/TR/1999/REC-xpath-19991116", u"/TR/1999/PR-xpath-19991008", u"/1999/08/WD-xpath-19990813",
            u"/1999/07/WD-xpath-19990709", u"/TR/1999/WD-xslt-19990421"},
           u"/TR/xpath");
  return v;
}
const TElVersionURI& xmlXPathFilter2() {
  static const TElVersionURI v =
      Make(u"/2002/06/xmldsig-filter2",
           {u"/TR/2002/REC-xmldsig-filter2-20021108", u"/TR/2002/PR-xmldsig-filter2-20020827",
            u"/TR/2002/CR-xmldsig-filter2-20020718", u"/TR/2002/WD-xmldsig-filter2-20020620",
            u"/TR/2002/WD-xmldsig-filter2-20020425", u"/2002/06/xmldsig-filter2", u"/2002/04/xmldsig-filter2"},
           u"/TR/xmldsig-filter2");
  return v;
}
const TElVersionURI& xmlCanonicalization() {
  static const TElVersionURI v =
      Make(u"/TR/2001/REC-xml-c14n-20010315",
           {u"/TR/2001/REC-xml-c14n-20010315", u"/TR/2001/PR-xml-c14n-20010119", u"/TR/2000/CR-xml-c14n-20001212",
            u"/TR/2000/CR-xml-c14n-20001026", u"/TR/2000/WD-xml-c14n-20001011", u"/TR/2000/WD-xml-c14n-20000907",
            u"/TR/2000/WD-xml-c14n-20000710", u"/TR/2000/WD-xml-c14n-20000613", u"/TR/2000/WD-xml-c14n-20000601",
            u"/TR/2000/WD-xml-c14n-20000119", u"/TR/1999/WD-xml-c14n-19991115", u"/TR/1999/WD-xml-c14n-19991109",
            u"/1999/07/WD-xml-c14n-19990729"},
           u"/TR/xml-c14n");
  return v;
}
// Calling xmlCanonicalization() in the initializer completes the base first. Statics are destroyed
// in reverse order, so the stored pointer stays valid for the life of this object.
const TElVersionURI& xmlCanonicalizationWithComments() {
  static const TElVersionURI v(&xmlCanonicalization(), u"#WithComments");
  return v;
}
// IsEqual accepts the default, with its '#', directly, and finds the form without it in the list.
const TElVersionURI& xmlCanonicalizationExcl() {
  static const TElVersionURI v =
      Make(u"/2001/10/xml-exc-c14n#",
           {u"/TR/2002/REC-xml-exc-c14n-20020718/", u"/TR/2002/PR-xml-exc-c14n-20020524/",
            u"/TR/2002/CR-xml-exc-c14n-20020212", u"/TR/2001/WD-xml-exc-c14n-20011120", u"/2001/10/xml-exc-c14n",
            u"/2001/10/xml-exc-c14n#"},
           u"/TR/xml-exc-c14n/");
  return v;
}
const TElVersionURI& xmlCanonicalizationExclWithComments() {
  static const TElVersionURI v(&xmlCanonicalizationExcl(), u"#WithComments");
  return v;
}
// The default is not repeated in the list, so it matches only as written, without the tolerance
// for a trailing '#'.
const TElVersionURI& xmlCanonicalization_v1_1() {
  static const TElVersionURI v =
      Make(u"/2006/12/xml-c14n11",
           {u"/TR/2008/REC-xml-c14n11-20080502", u"/TR/2008/PR-xml-c14n11-20080129",
            u"/TR/2007/CR-xml-c14n11-20070621", u"/TR/2006/WD-xml-c14n11-20061220",
            u"/TR/2006/WD-xml-c14n11-20060915", u"urn:xml-dsig:transformation:v1.1"},
           u"/TR/xml-c14n11");
  return v;
}
const TElVersionURI& xmlCanonicalizationWithComments_v1_1() {
  static const TElVersionURI v(&xmlCanonicalization_v1_1(), u"#WithComments");
  return v;
}
const TElVersionURI& xmlCanonicalization_v2() {
  static const TElVersionURI v = Make(
      u"/TR/xml-c14n2",
      {u"/TR/2010/WD-xml-c14n2-20100831", u"/TR/2010/WD-xml-c14n2-20100304", u"/TR/2009/WD-xml-c14n2-20091022"},
      u"/TR/xml-c14n2");
  return v;
}
// The urn: names stay as they are, while the paths get the W3C host. Their '#' is followed by the
// algorithm name, so IsEqual strips nothing from them.
const TElVersionURI& xmlDigestMethodGOSTR3411() {
  static const TElVersionURI v =
      Make(u"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr3411",
           {u"/2001/04/xmldsig-more#gostr3411", u"/2006/10/xmldsig-gost#gostr3411",
            u"urn:ietf:params:xml:ns:xmlsec-gost:algorithms:gostr3411"},
           u"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr3411");
  return v;
}
const TElVersionURI& xmlSignatureAlgorithmGOSTR341094_GOSTR3411() {
  static const TElVersionURI v = Make(
      u"/2001/04/xmldsig-gost#gostr341094-gostr3411",
      {u"/2001/04/xmldsig-more#gostr341094-gostr3411", u"/2001/04/xmldsig-gost#gostr341094-gostr3411"},
      u"/2001/04/xmldsig-gost#gostr341094-gostr3411");
  return v;
}
const TElVersionURI& xmlSignatureAlgorithmGOSTR34102001_GOSTR3411() {
  static const TElVersionURI v =
      Make(u"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102001-gostr3411",
           {u"/2001/04/xmldsig-more#gostr34102001-gostr3411", u"/2006/10/xmldsig-gost#gostr34102001-gostr3411",
            u"urn:ietf:params:xml:ns:xmlsec-gost:algorithms:gostr34102001-gostr3411"},
           u"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102001-gostr3411");
  return v;
}
const TElVersionURI& xmlSOAPEnvelopeNamespace_v1_2() {
  static const TElVersionURI v =
      Make(u"/2003/05/soap-envelope",
           {u"/2003/05/soap-envelope", u"/2002/12/soap-envelope", u"/2002/06/soap-envelope",
            u"/2001/12/soap-envelope", u"/2001/09/soap-envelope", u"/2001/06/soap-envelope"},
           u"/2003/05/soap-envelope");
  return v;
}

// With an empty list the loop in IsEqual has nothing to compare, so a further trailing '#' is not
// tolerated here.
const TElVersionURI& xmlCanonicalizationMinimal() {
  static const TElVersionURI v = Make(u"/2000/09/xmldsig#minimal", {}, u"/2000/09/xmldsig#minimal");
  return v;
}

}  // namespace selvaro
