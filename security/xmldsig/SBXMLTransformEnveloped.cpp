/*
 * Leaves the enclosing signature out of the content that it signs. Nothing is removed from the
 * document: TransformNode lists the signature among the excluded subtrees of a node view, and the
 * canonicalization that follows skips it. The signature is the one given to the transform or the
 * nearest one around its own element. Octets are parsed first and then go through the node
 * overload. Results are a node or a node list with reference nodes, never octets.
 */
#include <atomic>

#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLTransform.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

namespace {

// Copied into each transform as it is constructed, so a change does not reach transforms that
// already exist. Atomic because threads may set it while others construct transforms.
std::atomic<bool> gDefaultStrictMode{false};

bool IsSignatureElement(const TElXMLDOMNode* n) {
  if (!n || n->GetNodeType() != ELEMENT_NODE) return false;
  auto* e = static_cast<const TElXMLDOMElement*>(n);
  return e->LocalNameRef() == u"Signature" && e->NamespaceURIRef() == kXMLDSigNamespace;
}

// A node counts as inside itself, so a signature that is itself the transformed node is excluded
// too.
bool IsInside(const TElXMLDOMNode* n, const TElXMLDOMNode* root) {
  for (; n; n = n->GetParentNode())
    if (n == root) return true;
  return false;
}

}  // namespace

TElXMLEnvelopedSignatureTransform::TElXMLEnvelopedSignatureTransform() : FStrictMode(gDefaultStrictMode.load()) {
  FTransformAlgorithmURI = kXMLEnvelopedSignatureURI;
  FTransformProperties = tpConcatenate | tpC14NCommutative;
}

const TElXMLTransformClass& TElXMLEnvelopedSignatureTransform::Class() {
  static const TElXMLTransformClass c{
      "TElXMLEnvelopedSignatureTransform", [] { return UString(kXMLEnvelopedSignatureURI); },
      [](UStringView uri) { return uri == kXMLEnvelopedSignatureURI; },
      [] { return std::unique_ptr<TElXMLTransform>(std::make_unique<TElXMLEnvelopedSignatureTransform>()); }};
  return c;
}

bool TElXMLEnvelopedSignatureTransform::GetDefaultStrictMode() { return gDefaultStrictMode.load(); }
void TElXMLEnvelopedSignatureTransform::SetDefaultStrictMode(bool value) { gDefaultStrictMode.store(value); }

// Taking out the same signature twice changes nothing, so a second transform of this kind is
// absorbed and nothing is copied from it.
bool TElXMLEnvelopedSignatureTransform::ConcatTransforms(TElXMLTransform& other) {
  return dynamic_cast<TElXMLEnvelopedSignatureTransform*>(&other) != nullptr;
}

// An explicitly given signature wins. Otherwise the walk goes up from the Transform element
// through its ancestors and stops at the nearest Signature.
TElXMLDOMElement* TElXMLEnvelopedSignatureTransform::EnclosingSignature() const {
  if (FSignatureElement) return FSignatureElement;
  for (TElXMLDOMNode* n = FXMLElement; n; n = n->GetParentNode())
    if (IsSignatureElement(n)) return static_cast<TElXMLDOMElement*>(n);
  return nullptr;
}

TElXMLNodeView TElXMLEnvelopedSignatureTransform::TransformNode(const TElXMLNodeView& node) const {
  TElXMLNodeView out = node;
  if (!node.Node) return out;
  // Only the signature this transform belongs to is left out: another signature over the same
  // document is content. A transform that knows no signature (not placed, none given) leaves out
  // every signature in the node, unless it is strict.
  TElXMLDOMElement* own = EnclosingSignature();
  if (own) {
    // Exclusions already in the view are kept, and this one is added to them. A signature outside
    // the node adds nothing.
    if (IsInside(own, node.Node)) out.Excluded.push_back(own);
    return out;
  }
  if (FStrictMode) return out;
  TElXMLDOMNode* root = node.Node;
  for (TElXMLDOMNode* n = root; n;) {
    if (IsSignatureElement(n)) {
      out.Excluded.push_back(n);
      // Moves on past the whole signature: signatures nested in it go with it and need no entry of
      // their own.
      n = XMLNextInSubtree(n, root, false);
    } else {
      n = XMLNextInSubtree(n, root, true);
    }
  }
  return out;
}

TSBTransformedDataType TElXMLEnvelopedSignatureTransform::TransformData(const ByteArray& data) {
  try {
    // Kept in a member because the resulting node points into this document; a local one would be
    // gone before the node is canonicalized.
    FLoadedDocument = LoadDocumentFromData(data);
  } catch (const ERadadeRadizavoError& e) {
    throw EElXMLTransformError(kErrTransformBinary, FormatErrorMessage("Cann't apply %s transform to binary data. (%s)",
                                                                       {"Enveloped Signature", e.Message()}));
  }
  return TransformData(TElXMLNodeView{FLoadedDocument->GetDocumentElement(), {}}, nullptr);
}

TSBTransformedDataType TElXMLEnvelopedSignatureTransform::TransformData(const TElXMLNodeView& node,
                                                                        TElXMLDOMNode* referenceNode) {
  // The earlier result is cleared first, so a null node gives an empty result and not the last
  // one.
  FTransformedNode = TElXMLNodeView();
  FReferenceNode = nullptr;
  if (!node.Node) return tdtNode;
  TElXMLDOMNode* parent = node.Node->GetParentNode();
  if (!referenceNode && parent && parent->GetNodeType() == DOCUMENT_NODE) {
    // The document element with no context of its own stands for the whole document (URI=""):
    // what stands beside it (processing instructions, comments) is part of the content. The
    // document goes on whole, so that the canonicalizer writes all of it.
    FTransformedNode = TransformNode(TElXMLNodeView{parent, node.Excluded});
    return tdtNode;
  }
  FTransformedNode = TransformNode(node);
  // Without a given context the parent serves as reference node.
  FReferenceNode = referenceNode ? referenceNode : node.Node->GetParentNode();
  return tdtNode;
}

TSBTransformedDataType TElXMLEnvelopedSignatureTransform::TransformData(const std::vector<TElXMLNodeView>& nodes,
                                                                        const TElXMLNodeArray& referenceNodes) {
  FTransformedNodes.clear();
  FReferenceNodes.clear();
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Skipped nodes get no reference either, so both result lists stay parallel. References are
    // read by input index: nodes a, null, b with the single reference r give a, b with r and the
    // parent of b.
    if (!nodes[i].Node) continue;
    FTransformedNodes.push_back(TransformNode(nodes[i]));
    TElXMLDOMNode* ref = i < referenceNodes.size() && referenceNodes[i] ? referenceNodes[i] : nodes[i].Node->GetParentNode();
    FReferenceNodes.push_back(ref);
  }
  return tdtNodes;
}

}  // namespace selvaro
