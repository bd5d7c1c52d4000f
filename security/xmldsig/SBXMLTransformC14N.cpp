/*
 * Writes XML in one of the canonical forms and hands it on as octets, as one step in the
 * transforms of a signature reference. The method, its algorithm URI and, for exclusive methods, a
 * prefix list decide the output; they come from the setters or from a Transform element.
 * ConcatTransforms folds a following canonicalization into this one, so that a chain can serialize
 * once where its members ask for it twice. The TransformData overloads leave their result in
 * FTransformedData, which the next call overwrites.
 */
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLTransform.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// The method a C14N transform's Algorithm names, xcmNone when it names none (an empty URI
// included).
TElXMLCanonicalizationMethod MethodOfURI(UStringView uri) {
  const TElXMLCanonMethodInfo* row = XMLCanonMethodOfURI(uri);
  return row ? row->Method : xcmNone;
}

// Goes through the same lookup as LoadFromXML, so the two agree on which URIs name a
// canonicalization.
bool SupportsC14N(UStringView uri) { return MethodOfURI(uri) != xcmNone; }

}  // namespace

TElXMLC14NTransform::TElXMLC14NTransform() : TElXMLC14NTransform(xcmCanon) {}

TElXMLC14NTransform::TElXMLC14NTransform(TElXMLCanonicalizationMethod method) {
  // Both flags are read by the chain's optimizer: the first marks a transform that may merge with
  // a neighbour, the second one that may change places with a canonicalization.
  FTransformProperties = tpConcatenate | tpC14NCommutative;
  SetCanonicalizationMethod(method);
}

const TElXMLTransformClass& TElXMLC14NTransform::Class() {
  // Built once, on the first call. The default URI is held as a function, so it is looked up at
  // each use and not fixed when the row is built.
  static const TElXMLTransformClass c{
      "TElXMLC14NTransform", [] { return xmlCanonicalization().GetDefaultVersion(); }, &SupportsC14N,
      [] { return std::unique_ptr<TElXMLTransform>(std::make_unique<TElXMLC14NTransform>()); }};
  return c;
}

// The check comes before any assignment, so a refused value leaves method, list and URI as they
// were.
void TElXMLC14NTransform::SetCanonicalizationMethod(TElXMLCanonicalizationMethod value) {
  // xcmNone and values no row has name no method.
  if (!XMLCanonMethodInfo(value).URI)
    throw EElXMLTransformError(kErrBadCanonMethod, "Bad canonicalization method.");
  FCanonicalizationMethod = value;
  // A prefix list has a meaning for exclusive methods alone. Dropping it here keeps a stale list
  // from coming back when the method is later switched to an exclusive one.
  if (!IsExclusiveMethod(value)) FInclNSPrefixList.clear();
  FTransformAlgorithmURI = CanonicalizationMethodToURI(value);
}

// The method has to be set first: a transform still at the default xcmCanon refuses even an empty
// list.
void TElXMLC14NTransform::SetInclusiveNamespacesPrefixList(UStringView value) {
  if (!IsExclusiveMethod(FCanonicalizationMethod))
    throw EElXMLTransformError(kErrNoPrefixList,
                               "Canonicalization method doesn't support InclusiveNamespaces PrefixList.");
  FInclNSPrefixList = UString(value);
}

// Goes back to what the default constructor chose. LoadFromXML relies on this to keep an earlier
// element's prefix list out of the new state.
void TElXMLC14NTransform::Clear() {
  TElXMLTransform::Clear();
  FCanonicalizationMethod = xcmCanon;
  FInclNSPrefixList.clear();
}

// Clears before it checks, so a failed load does not leave the earlier settings in place.
void TElXMLC14NTransform::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLTransformError(kErrNoElement, "No XML element available.");
  FXMLElement = element;
  FTransformAlgorithmURI = element->GetAttribute(u"Algorithm");
  TElXMLCanonicalizationMethod m = MethodOfURI(FTransformAlgorithmURI);
  if (m == xcmNone) throw EElXMLTransformError(kErrBadTransformAlgorithm, "Bad transform algorithm.");
  // Also replaces the URI just read with the one registered for the method.
  SetCanonicalizationMethod(m);
  // Children are looked at for exclusive methods alone; under the others they are passed over
  // without an error.
  if (!IsExclusiveMethod(m)) return;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (IsTextOrComment(c)) continue;
    auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
    if (!e || e->LocalNameRef() != u"InclusiveNamespaces" || e->NamespaceURIRef() != kXMLExclC14NNamespace)
      throw EElXMLTransformError(kErrInvalidElement, "Invalid XML element.");
    // With several InclusiveNamespaces elements the last one wins; the lists are not joined.
    FInclNSPrefixList = e->GetAttribute(u"PrefixList");
  }
}

TElXMLDOMElement* TElXMLC14NTransform::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = TElXMLTransform::SaveToXML(document, formatter);
  if (IsExclusiveMethod(FCanonicalizationMethod) && !FInclNSPrefixList.empty()) {
    // With the prefix "ec" the name becomes "ec:InclusiveNamespaces"; without one the element is
    // written unprefixed.
    UString qname = FExclCanonPrefix.empty() ? UString(u"InclusiveNamespaces") : FExclCanonPrefix + u":InclusiveNamespaces";
    TElXMLDOMElement* inc = document->CreateElementNS(kXMLExclC14NNamespace, qname);
    AddPrefixes(inc, FExclCanonPrefix, kXMLExclC14NNamespace);
    inc->SetAttribute(u"PrefixList", FInclNSPrefixList);
    if (formatter) formatter->AppendElement(e, inc);
    else e->AppendChild(inc);
  }
  return e;
}

// True means that this transform now stands for both and the caller can drop the other. False
// means that nothing here has changed and both must be kept. The other transform is not modified
// in either case.
bool TElXMLC14NTransform::ConcatTransforms(TElXMLTransform& other) {
  auto* o = dynamic_cast<TElXMLC14NTransform*>(&other);
  if (!o) return false;
  const TElXMLCanonicalizationMethod a = FCanonicalizationMethod, b = o->FCanonicalizationMethod;
  // Assigned directly: the merge table may set xcmNone-derived states the setter refuses.
  auto set = [this](TElXMLCanonicalizationMethod m, UString list) {
    FCanonicalizationMethod = m;
    FInclNSPrefixList = std::move(list);
  };
  // A closing xcmCanon decides the result whatever came before: xcmCanonComment followed by
  // xcmCanon becomes xcmCanon with an empty list.
  if (b == xcmCanon) {
    set(xcmCanon, UString());
    return true;
  }
  switch (a) {
    case xcmNone: set(b, o->FInclNSPrefixList); return true;
    case xcmCanon:
      if (b != xcmCanonComment) return false;
      set(xcmCanonComment, UString());
      return true;
    case xcmCanonComment:
      if (b != xcmCanonComment) return false;
      set(a, UString());
      return true;
    case xcmExclCanon:
    case xcmExclCanonComment: {
      if (b != a) return false;
      UString list = FInclNSPrefixList;
      // The lists are joined with a space and not compared: "ds" and "xs" give "ds xs", and a
      // prefix named in both appears twice.
      if (!o->FInclNSPrefixList.empty()) list += u" " + o->FInclNSPrefixList;
      set(a, list);
      return true;
    }
    case xcmMinCanon:
      if (b != xcmNone) set(b, o->FInclNSPrefixList);
      return true;
    case xcmCanon_v1_1:
      if (b != xcmCanonComment_v1_1) return false;
      set(xcmCanonComment_v1_1, UString());
      return true;
    case xcmCanonComment_v1_1:
      if (b != xcmCanonComment_v1_1) return false;
      set(a, UString());
      return true;
  }
  return false;
}

// The node overloads serialize by this method, so stripping comments never alters the configured
// method or the URI that is saved.
TElXMLCanonicalizationMethod TElXMLC14NTransform::EffectiveMethod() const {
  return FCommentsStripped ? MethodWithoutComments(FCanonicalizationMethod) : FCanonicalizationMethod;
}

TSBTransformedDataType TElXMLC14NTransform::TransformData(const ByteArray& data) {
  std::unique_ptr<TElXMLDOMDocument> doc;
  try {
    doc = LoadDocumentFromData(data);
  } catch (const ERadadeRadizavoError& e) {
    throw EElXMLTransformError(kErrTransformBinary, FormatErrorMessage("Cann't apply %s transform to binary data. (%s)",
                                                                       {"C14N", e.Message()}));
  }
  FTransformedData.clear();
  // The parsed document lives until this call returns, which is enough because the result is
  // bytes. The configured method is used as it stands, since FCommentsStripped concerns node
  // input. A document without a root gives empty output.
  if (TElXMLDOMElement* root = doc->GetDocumentElement())
    FTransformedData = TransformNodeToData(TElXMLNodeView{root, {}}, nullptr, FCanonicalizationMethod,
                                           FInclNSPrefixList);
  return tdtBinary;
}

TSBTransformedDataType TElXMLC14NTransform::TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) {
  FTransformedData = TransformNodeToData(node, referenceNode, EffectiveMethod(), FInclNSPrefixList);
  return tdtBinary;
}

TSBTransformedDataType TElXMLC14NTransform::TransformData(const std::vector<TElXMLNodeView>& nodes,
                                                          const TElXMLNodeArray& referenceNodes) {
  FTransformedData = TransformNodesToData(nodes, referenceNodes, EffectiveMethod(), FInclNSPrefixList);
  return tdtBinary;
}

}  // namespace selvaro
