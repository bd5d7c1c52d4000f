/*
 * Maps canonicalization methods to URIs and back through the rows of kXMLCanonMethods: by index
 * from a method, by scanning each row's URI family from a URI.
 */
#include "security/xml/SBXMLCanonMethods.h"

namespace selvaro {

const TElXMLCanonMethodInfo* XMLCanonMethodOfURI(UStringView uri) {
  if (uri.empty()) return nullptr;
  for (const TElXMLCanonMethodInfo& row : kXMLCanonMethods)
    if (row.URI && row.URI().IsEqual(uri)) return &row;
  return nullptr;
}

UString CanonicalizationMethodToURI(TElXMLCanonicalizationMethod method) {
  const TElXMLCanonMethodInfo& row = XMLCanonMethodInfo(method);
  // A value with no row reads as xcmNone's row, whose URI is null, so both raise here.
  if (!row.URI) throw EElXMLSecurityError(SB_XML_ERROR_BAD_CANON_METHOD, "Bad canonicalization method.");
  return row.URI().GetDefaultVersion();
}

TElXMLCanonicalizationMethod URIToCanonicalizationMethod(UStringView uri) {
  // A CanonicalizationMethod without an Algorithm reads as Canonical XML 1.0.
  if (uri.empty()) return xcmCanon;
  if (const TElXMLCanonMethodInfo* row = XMLCanonMethodOfURI(uri)) return row->Method;
  throw EElXMLSecurityError(SB_XML_ERROR_BAD_CANON_METHOD, "Bad canonicalization method.");
}

}  // namespace selvaro
