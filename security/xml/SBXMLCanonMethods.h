// The canonicalization methods, one row each: what a method means is written here once.
//
// A row holds the method's code (its TElXMLCanonicalizationMethod value, and its name), the
// family of URIs that name it (every spelling its standard has had; the first URI is the one we
// write), and what it does: whether its output is a canonical form at all (xcmMinCanon's is not),
// whether it is exclusive (takes an InclusiveNamespaces prefix list), whether it keeps comments,
// whether it is Canonical XML 1.1, and the same method without comments.
//
// Readers: the canonicalizer (SBXMLCanon) takes its options from the row; the writer asks whether
// a method is canonical, strips comments, or is 1.1; the URI mapping (CanonicalizationMethodToURI,
// URIToCanonicalizationMethod) walks the rows; the XML-DSig C14N transform and signer ask whether
// a method is exclusive and what it is without comments.
//
// Adding a method: a value in TElXMLCanonicalizationMethod (SBXMLDefs.h), its URI family beside
// the others in SBXMLDefs, and one row below at the index of its value. The static_assert keeps
// rows in value order; the table test checks that no URI names two rows and that each canonical
// row canonicalizes as libxml2 does.
#pragma once

#include <span>

#include "security/xml/SBXMLDefs.h"

namespace selvaro {

struct TElXMLCanonMethodInfo {
  TElXMLCanonicalizationMethod Method;
  const char* Name;
  // The URIs that name the method; null for xcmNone, which has none.
  const TElVersionURI& (*URI)();
  // The output is a canonical form: attributes sorted, declarations settled, CR escaped.
  bool Canonical;
  // Exclusive XML Canonicalization: only the namespaces the subtree uses, plus a prefix list.
  bool Exclusive;
  bool Comments;
  bool V1_1;
  TElXMLCanonicalizationMethod WithoutComments;
};

// Rows in the order of the methods' values, so that a method finds its row by index.
inline constexpr TElXMLCanonMethodInfo kXMLCanonMethods[] = {
    {xcmNone, "xcmNone", nullptr, false, false, true, false, xcmNone},
    {xcmCanon, "xcmCanon", &xmlCanonicalization, true, false, false, false, xcmCanon},
    {xcmCanonComment, "xcmCanonComment", &xmlCanonicalizationWithComments, true, false, true, false, xcmCanon},
    {xcmExclCanon, "xcmExclCanon", &xmlCanonicalizationExcl, true, true, false, false, xcmExclCanon},
    {xcmExclCanonComment, "xcmExclCanonComment", &xmlCanonicalizationExclWithComments, true, true, true, false,
     xcmExclCanon},
    {xcmMinCanon, "xcmMinCanon", &xmlCanonicalizationMinimal, false, false, true, false, xcmMinCanon},
    {xcmCanon_v1_1, "xcmCanon_v1_1", &xmlCanonicalization_v1_1, true, false, false, true, xcmCanon_v1_1},
    {xcmCanonComment_v1_1, "xcmCanonComment_v1_1", &xmlCanonicalizationWithComments_v1_1, true, false, true, true,
     xcmCanon_v1_1},
};

constexpr bool XMLCanonMethodsInValueOrder() {
  for (size_t i = 0; i < std::size(kXMLCanonMethods); ++i)
    if (size_t(kXMLCanonMethods[i].Method) != i) return false;
  return true;
}
static_assert(XMLCanonMethodsInValueOrder(), "a canonicalization method's row stands at the index of its value");

inline std::span<const TElXMLCanonMethodInfo> XMLCanonMethods() { return kXMLCanonMethods; }

// The row of method; a value no row has reads as xcmNone's row (no canonical form, no URI).
constexpr const TElXMLCanonMethodInfo& XMLCanonMethodInfo(TElXMLCanonicalizationMethod method) {
  return size_t(method) < std::size(kXMLCanonMethods) ? kXMLCanonMethods[method] : kXMLCanonMethods[xcmNone];
}

// The row whose URIs include uri; null when none does (an empty uri included).
const TElXMLCanonMethodInfo* XMLCanonMethodOfURI(UStringView uri);

// True for the methods whose output is a canonical form (attributes sorted, CR escaped...).
constexpr bool IsCanonicalMethod(TElXMLCanonicalizationMethod m) { return XMLCanonMethodInfo(m).Canonical; }
// True for the canonical methods that leave comments out.
constexpr bool IsCommentlessMethod(TElXMLCanonicalizationMethod m) {
  const TElXMLCanonMethodInfo& row = XMLCanonMethodInfo(m);
  return row.Canonical && !row.Comments;
}
constexpr bool IsExclusiveMethod(TElXMLCanonicalizationMethod m) { return XMLCanonMethodInfo(m).Exclusive; }
// The same method without comments (a value no row has stays as it is).
constexpr TElXMLCanonicalizationMethod MethodWithoutComments(TElXMLCanonicalizationMethod m) {
  const TElXMLCanonMethodInfo& row = XMLCanonMethodInfo(m);
  return row.Method == m ? row.WithoutComments : m;
}

}  // namespace selvaro
