// Definitions every XML module shares: canonicalization methods, text types, the XML error
// family with its codes, and the versioned algorithm URIs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// What each method means (exclusive, comments, 1.1, its URIs) is in SBXMLCanonMethods.h.
enum TElXMLCanonicalizationMethod : uint8_t {
  xcmNone = 0,
  xcmCanon = 1,
  xcmCanonComment = 2,
  xcmExclCanon = 3,
  xcmExclCanonComment = 4,
  xcmMinCanon = 5,
  xcmCanon_v1_1 = 6,
  xcmCanonComment_v1_1 = 7,
};

enum TElXMLTextType { ttNormal, ttBase64 };

SELVARO_DECLARE_ERROR(EElXMLError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElXMLEncodingError, EElXMLError);
SELVARO_DECLARE_ERROR(EElXMLSecurityError, EElXMLError);
SELVARO_DECLARE_ERROR(EElXMLTransformError, EElXMLSecurityError);
SELVARO_DECLARE_ERROR(EElXMLAdESError, EElXMLSecurityError);
SELVARO_DECLARE_ERROR(EElXMLDecryptionError, EElXMLError);
SELVARO_DECLARE_ERROR(EElXMLEncryptionError, EElXMLError);
SELVARO_DECLARE_ERROR(EElXMLEncryptedDataStructureError, EElXMLError);
SELVARO_DECLARE_ERROR(EElXMLPathError, EElXMLError);

SELVARO_DECLARE_ERROR(EXMLDOMSyntax, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMWrongDocument, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMNotSupported, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMHierarchyRequest, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMInUseAttribute, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMNotFound, EElXMLError);
SELVARO_DECLARE_ERROR(EXMLDOMIndexSize, EElXMLError);

// Error codes of the XML modules.
inline constexpr int32_t SB_XML_ERROR_CLONE_NOT_IMPLEMENTED = 724994;  // 0xB1002
inline constexpr int32_t SB_XML_ERROR_INDEX_OUT_OF_BOUNDS = 724995;    // 0xB1003
inline constexpr int32_t SB_XML_ERROR_NO_ELEMENT = 725003;             // 0xB100B
inline constexpr int32_t SB_XML_ERROR_INVALID_ELEMENT = 725009;        // 0xB1011
inline constexpr int32_t SB_XML_ERROR_NOT_FOUND = 725011;              // 0xB1013
inline constexpr int32_t SB_XML_ERROR_DUPLICATE_ID = 725013;           // 0xB1015
inline constexpr int32_t SB_XML_ERROR_INVALID_CHARACTER = 725022;      // 0xB101E
inline constexpr int32_t SB_XML_ERROR_UNEXPECTED_EOF = 725023;         // 0xB101F
inline constexpr int32_t SB_XML_ERROR_UNKNOWN_ENCODING = 725024;       // 0xB1020
inline constexpr int32_t SB_XML_ERROR_PARSE = 725042;                  // 0xB1032
inline constexpr int32_t SB_XML_ERROR_EMPTY_TAG_NAME = 725044;         // 0xB1034
inline constexpr int32_t SB_XML_ERROR_EMPTY_NAME = 725045;             // 0xB1035
inline constexpr int32_t SB_XML_ERROR_RELOAD_FAILED = 725046;          // 0xB1036
inline constexpr int32_t SB_XML_ERROR_RAWDATA_FAILED = 725047;         // 0xB1037
inline constexpr int32_t SB_XML_ERROR_NO_CHILDREN = 725048;            // 0xB1038
inline constexpr int32_t SB_XML_ERROR_WRONG_DOCUMENT = 725049;         // 0xB1039
inline constexpr int32_t SB_XML_ERROR_NOT_SUPPORTED = 725050;          // 0xB103A
inline constexpr int32_t SB_XML_ERROR_HIERARCHY_REUSE = 725051;        // 0xB103B
inline constexpr int32_t SB_XML_ERROR_HIERARCHY = 725052;              // 0xB103C
inline constexpr int32_t SB_XML_ERROR_INVALID_QUOTE = 725053;          // 0xB103D
inline constexpr int32_t SB_XML_ERROR_INDEX_SIZE = 725054;             // 0xB103E
inline constexpr int32_t SB_XML_ERROR_CANON_ENCODING = 725055;         // 0xB103F
inline constexpr int32_t SB_XML_ERROR_BAD_CANON_METHOD = 725057;       // 0xB1041
inline constexpr int32_t SB_XML_ERROR_BASE64_ENCODE = 725249;          // 0xB1101
inline constexpr int32_t SB_XML_ERROR_BASE64_DECODE = 725250;          // 0xB1102
inline constexpr int32_t SB_XML_ERROR_DATETIME = 725252;               // 0xB1104

// The namespace name the XML Namespaces recommendation binds to the prefix "xml".
inline constexpr char16_t kXMLNamespaceURI[] = u"http://www.w3.org/XML/1998/namespace";
// The namespace of namespace declarations themselves.
inline constexpr char16_t kXMLNSNamespaceURI[] = u"http://www.w3.org/2000/xmlns/";

// One URI of a standard with every spelling it has had.
class TElVersionURI {
 public:
  TElVersionURI(UString aDefaultVersion, std::vector<UString> aVersions, UString aLatestVersion);
  // A derived URI: the base's URI followed by an anchor ("#WithComments").
  TElVersionURI(const TElVersionURI* aBaseURI, UString aAnchor);

  bool IsEqual(UStringView uri) const;

  const UString& GetDefaultVersion() const { return FDefaultVersion; }
  const UString& GetLatestVersion() const { return FLatestVersion; }
  const std::vector<UString>& GetVersions() const { return FVersions; }
  const TElVersionURI* GetBaseURI() const { return FBaseURI; }
  const UString& GetAnchor() const { return FAnchor; }

 private:
  UString FDefaultVersion;
  UString FLatestVersion;
  std::vector<UString> FVersions;
  const TElVersionURI* FBaseURI = nullptr;
  UString FAnchor;
};

// The global URI objects, built once on first use and read-only afterwards.
const TElVersionURI& xmlEncryption();
const TElVersionURI& xmlSignature();
const TElVersionURI& xmlXSLT();
const TElVersionURI& xmlXPath();
const TElVersionURI& xmlXPathFilter2();
const TElVersionURI& xmlCanonicalization();
const TElVersionURI& xmlCanonicalizationWithComments();
const TElVersionURI& xmlCanonicalizationExcl();
const TElVersionURI& xmlCanonicalizationExclWithComments();
const TElVersionURI& xmlCanonicalization_v1_1();
const TElVersionURI& xmlCanonicalizationWithComments_v1_1();
const TElVersionURI& xmlCanonicalization_v2();
// The XML-DSig "minimal" canonicalization: one spelling only.
const TElVersionURI& xmlCanonicalizationMinimal();
const TElVersionURI& xmlDigestMethodGOSTR3411();
const TElVersionURI& xmlSignatureAlgorithmGOSTR341094_GOSTR3411();
const TElVersionURI& xmlSignatureAlgorithmGOSTR34102001_GOSTR3411();
const TElVersionURI& xmlSOAPEnvelopeNamespace_v1_2();

UString CanonicalizationMethodToURI(TElXMLCanonicalizationMethod method);
TElXMLCanonicalizationMethod URIToCanonicalizationMethod(UStringView uri);

}  // namespace selvaro
