/*
 * Holds the ordered transforms of a signature reference and runs them over octets, a node or a
 * node list to get the octets that are digested. The chain owns its transforms and is filled by
 * the Add methods or from a Transforms element. The public TransformData overloads all end in Run,
 * which works on an optimized clone, feeds the output of one transform to the next and
 * canonicalizes whatever is still nodes at the end. The stored transforms therefore keep their own
 * results and settings untouched by a run.
 */
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLTransform.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

TElXMLTransformChain::TElXMLTransformChain(UStringView namespaceURI) : FNamespaceURI(namespaceURI) {}

TElXMLTransformChain::~TElXMLTransformChain() = default;

void TElXMLTransformChain::Clear() {
  TElXMLCustomElement::Clear();
  FTransforms.clear();
}

// Takes ownership and returns the new index, or -1 for null, which is not stored.
int32_t TElXMLTransformChain::Add(std::unique_ptr<TElXMLTransform> transform) {
  if (!transform) return -1;
  FTransforms.push_back(std::move(transform));
  return GetCount() - 1;
}

int32_t TElXMLTransformChain::AddCanonicalizationTransform(TElXMLCanonicalizationMethod method) {
  return Add(std::make_unique<TElXMLC14NTransform>(method));
}

int32_t TElXMLTransformChain::AddEnvelopedSignatureTransform() {
  return Add(std::make_unique<TElXMLEnvelopedSignatureTransform>());
}

// An index equal to the count appends. Null is ignored before the index is looked at, so it raises
// nothing even with a bad index.
void TElXMLTransformChain::Insert(int32_t index, std::unique_ptr<TElXMLTransform> transform) {
  if (!transform) return;
  if (index < 0 || index > GetCount()) RaiseIndexOutOfBounds<EElXMLTransformError>(index);
  FTransforms.insert(FTransforms.begin() + index, std::move(transform));
}

void TElXMLTransformChain::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLTransformError>(index);
  FTransforms.erase(FTransforms.begin() + index);
}

// The chain keeps ownership; the pointer is good until the transform is deleted or the chain
// cleared.
TElXMLTransform* TElXMLTransformChain::GetTransform(int32_t index) const {
  if (index < 0 || index >= GetCount()) RaiseIndexOutOfBounds<EElXMLTransformError>(index);
  return FTransforms[static_cast<size_t>(index)].get();
}

// Compares addresses, not settings: an equal transform that is another object gives -1.
int32_t TElXMLTransformChain::IndexOf(const TElXMLTransform* transform) const {
  for (size_t i = 0; i < FTransforms.size(); ++i)
    if (FTransforms[i].get() == transform) return static_cast<int32_t>(i);
  return -1;
}

void TElXMLTransformChain::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLTransformError(kErrNoElement, "No XML element available.");
  // Checked by local name, so any prefix will do.
  if (element->LocalNameRef() != u"Transforms") throw EElXMLTransformError(kErrInvalidElement, "Invalid XML element.");
  FXMLElement = element;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (IsTextOrComment(c)) continue;
    auto* e = c->GetNodeType() == ELEMENT_NODE ? static_cast<TElXMLDOMElement*>(c) : nullptr;
    if (!e || e->LocalNameRef() != u"Transform") throw EElXMLTransformError(kErrInvalidElement, "Invalid XML element.");
    const TElXMLTransformClass* cls = FindTransformClass(e->GetAttribute(u"Algorithm"));
    // An unknown algorithm does not stop the load; a placeholder keeps its position in the chain.
    std::unique_ptr<TElXMLTransform> transform = cls ? cls->Create() : std::make_unique<TElXMLUnsupportedTransform>();
    // The pointer is taken before the move, which empties the unique_ptr. As the transform is
    // stored before it loads, one whose load throws remains in the chain.
    TElXMLTransform* raw = transform.get();
    FTransforms.push_back(std::move(transform));
    raw->LoadFromXML(e);
  }
}

TElXMLDOMElement* TElXMLTransformChain::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  if (!document) throw EElXMLTransformError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e =
      document->CreateElementNS(FNamespaceURI.empty() ? UString(kXMLDSigNamespace) : FNamespaceURI, u"Transforms");
  try {
    for (auto& t : FTransforms) {
      TElXMLDOMElement* child = t->SaveToXML(document, formatter);
      if (formatter) formatter->AppendElement(e, child);
      else e->AppendChild(child);
    }
  } catch (...) {
    // The new element has no parent yet, so nothing else would free it. FXMLElement is set after
    // the loop and still holds its former value here.
    document->FreeNode(e);
    throw;
  }
  FXMLElement = e;
  return e;
}

// Hands out the addresses of the element fields, not their values, so the holder can repoint them.
// The slots dangle once the chain or one of its transforms is gone.
void TElXMLTransformChain::CollectElements(TElXMLElementSlots& elements) {
  elements.push_back(&FXMLElement);
  for (auto& t : FTransforms) t->CollectElements(elements);
}

std::unique_ptr<TElXMLTransformChain> TElXMLTransformChain::CloneTransforms(UStringView namespaceURI) const {
  auto chain = std::make_unique<TElXMLTransformChain>(namespaceURI);
  // Add passes over null, so a transform whose Clone gives none is left out of the copy.
  for (auto& t : FTransforms) chain->Add(t->Clone());
  return chain;
}

// Works through runs of transforms that may change places with a canonicalization. Within a run
// the plain canonicalizations collapse into one, and a transform that does not commute ends the
// run and keeps its place behind it. This chain is left as it is; the result holds clones and
// merged transforms.
std::unique_ptr<TElXMLTransformChain> TElXMLTransformChain::OptimizeTransformChain() const {
  auto result = std::make_unique<TElXMLTransformChain>();
  auto& out = result->FTransforms;
  // A member that is not a canonicalization: null dropped, merged into the last one when both
  // allow it, else a clone appended.
  auto takeOther = [&out](const TElXMLTransform& x) {
    if (dynamic_cast<const TElXMLNullTransform*>(&x)) return;
    auto c = x.Clone();
    // A transform that cannot be cloned must not vanish from the result, so a placeholder takes
    // its place.
    if (!c) c = std::make_unique<TElXMLUnsupportedTransform>();
    if ((x.GetTransformProperties() & tpConcatenate) && !out.empty() && out.back()->ConcatTransforms(*c)) return;
    out.push_back(std::move(c));
  };
  size_t s = 0;
  for (size_t i = 0; i < FTransforms.size(); ++i) {
    const TElXMLTransform& t = *FTransforms[i];
    bool commutative = (t.GetTransformProperties() & tpC14NCommutative) != 0;
    bool last = i + 1 == FTransforms.size();
    // The run goes on while its members commute. The last transform closes it even if it commutes,
    // or the tail would never be written out.
    if (commutative && !last) continue;
    size_t r = commutative ? i + 1 : i;  // one past the run's end
    // Starting from xcmCanon, this takes in xcmCanon and xcmCanonComment and refuses other
    // methods, which go out as clones of their own. A run with a single xcmCanonComment thus ends
    // with merged at xcmCanonComment.
    auto merged = std::make_unique<TElXMLC14NTransform>(xcmCanon);
    bool anyMerged = false;
    for (size_t k = s; k < r; ++k) {
      TElXMLTransform& x = *FTransforms[k];
      if (dynamic_cast<TElXMLC14NTransform*>(&x)) {
        if (merged->ConcatTransforms(x)) anyMerged = true;
        else out.push_back(x.Clone());
      } else {
        takeOther(x);
      }
    }
    // Placed behind the other members of the run: xcmCanon followed by an enveloped signature
    // transform comes out as the signature transform, then xcmCanon, so the signature is removed
    // while the data are still nodes. Without anyMerged, a run with no canonicalization would gain
    // one.
    if (anyMerged) out.push_back(std::move(merged));
    if (!commutative) takeOther(t);
    s = i + 1;
  }
  return result;
}

// Input is passed as data, node or nodes, with the others null. With a sink the octets go there
// and the returned array is empty.
ByteArray TElXMLTransformChain::Run(const ByteArray* data, const TElXMLNodeView* node, TElXMLDOMNode* referenceNode,
                                    const std::vector<TElXMLNodeView>* nodes, const TElXMLNodeArray* referenceNodes,
                                    TElXMLCanonicalizationMethod method, bool commentsStripped,
                                    const std::function<void(ByteSpan)>* sink) {
  std::unique_ptr<TElXMLTransformChain> chain = OptimizeTransformChain();
  ByteArray octets = data ? *data : ByteArray();
  TSBTransformedDataType kind = tdtBinary;
  // A view with a null Node counts as no input, and kind then stays tdtBinary.
  bool haveNode = node && node->Node, haveNodes = nodes != nullptr;
  TElXMLNodeView pendingNode = haveNode ? *node : TElXMLNodeView();
  TElXMLDOMNode* pendingRef = referenceNode;
  std::vector<TElXMLNodeView> pendingNodes = haveNodes ? *nodes : std::vector<TElXMLNodeView>();
  TElXMLNodeArray pendingRefs = referenceNodes ? *referenceNodes : TElXMLNodeArray();
  if (haveNodes) kind = tdtNodes;
  else if (haveNode) kind = tdtNode;

  for (int32_t i = 0; i < chain->GetCount(); ++i) {
    TElXMLTransform& t = *chain->GetTransform(i);
    // The position is that in the optimized chain, so null transforms ahead of the filter, which
    // were dropped, do not count.
    if (i > 0 && dynamic_cast<TElXMLXPathFilter2Transform*>(&t))
      throw EElXMLTransformError(kErrXPathFilter2NotFirst,
                                 "XPath Filter2 transform should be a first transform (not supported)");
    // Comments are stripped from node input alone. Once a transform has produced octets, a later
    // canonicalization parses them as they are and keeps to its own method.
    if (auto* c14n = dynamic_cast<TElXMLC14NTransform*>(&t)) c14n->SetCommentsStripped(commentsStripped && kind != tdtBinary);
    TSBTransformedDataType result;
    // The pending input is used up by one transform. When nothing is pending, kind selects the
    // overload, so that a transform still gets an empty input of the type its predecessor
    // produced.
    if (haveNodes) {
      result = t.TransformData(pendingNodes, pendingRefs);
      haveNodes = false;
    } else if (haveNode) {
      result = t.TransformData(pendingNode, pendingRef);
      haveNode = false;
    } else if (!octets.empty()) {
      result = t.TransformData(octets);
      octets.clear();
    } else if (kind == tdtNode) {
      result = t.TransformData(TElXMLNodeView(), nullptr);
    } else if (kind == tdtNodes) {
      result = t.TransformData(std::vector<TElXMLNodeView>(), TElXMLNodeArray());
    } else {
      result = t.TransformData(ByteArray());
    }
    kind = result;
    switch (result) {
      case tdtBinary: octets = t.GetTransformedData(); break;
      case tdtNode:
        pendingNode = t.GetTransformedNode();
        pendingRef = t.GetReferenceNode();
        // A null node leaves nothing to canonicalize, and the final output is then empty unless a
        // later transform produces data.
        haveNode = pendingNode.Node != nullptr;
        break;
      case tdtNodes:
        pendingNodes = t.GetTransformedNodes();
        pendingRefs = t.GetReferenceNodes();
        haveNodes = true;
        break;
    }
  }
  // Matters when the chain ends in nodes; octets are returned as they are, whatever the method.
  if (commentsStripped) method = MethodWithoutComments(method);
  // The optimized chain still lives here, so nodes its transforms parsed stay valid.
  if (haveNodes) {
    octets = TransformNodesToData(pendingNodes, pendingRefs, method, UStringView());
  } else if (haveNode) {
    if (!sink) return TransformNodeToData(pendingNode, pendingRef, method);
    // A single node is written to the sink directly; node lists and octets are built in memory
    // first and passed on in one call.
    TransformNodeToData(pendingNode, pendingRef, method, UStringView(), *sink);
    return ByteArray();
  }
  if (!sink) return octets;
  // Empty output does not call the sink at all.
  if (!octets.empty()) (*sink)(ByteSpan(octets.data(), octets.size()));
  return ByteArray();
}

ByteArray TElXMLTransformChain::TransformData(const ByteArray& data, TElXMLCanonicalizationMethod method) {
  return Run(&data, nullptr, nullptr, nullptr, nullptr, method, false);
}

ByteArray TElXMLTransformChain::TransformData(TElXMLDOMNode* node, TElXMLCanonicalizationMethod method,
                                              bool commentsStripped) {
  return TransformData(node, nullptr, method, commentsStripped);
}

ByteArray TElXMLTransformChain::TransformData(TElXMLDOMNode* node, TElXMLDOMNode* referenceNode,
                                              TElXMLCanonicalizationMethod method, bool commentsStripped) {
  TElXMLNodeView view{node, {}};
  return Run(nullptr, &view, referenceNode, nullptr, nullptr, method, commentsStripped);
}

void TElXMLTransformChain::TransformData(TElXMLDOMNode* node, TElXMLDOMNode* referenceNode,
                                         TElXMLCanonicalizationMethod method, bool commentsStripped,
                                         const std::function<void(ByteSpan)>& sink) {
  TElXMLNodeView view{node, {}};
  Run(nullptr, &view, referenceNode, nullptr, nullptr, method, commentsStripped, &sink);
}

ByteArray TElXMLTransformChain::TransformData(const TElXMLNodeArray& nodes, TElXMLCanonicalizationMethod method) {
  return TransformData(nodes, TElXMLNodeArray(), method);
}

ByteArray TElXMLTransformChain::TransformData(const TElXMLNodeArray& nodes, const TElXMLNodeArray& referenceNodes,
                                              TElXMLCanonicalizationMethod method) {
  std::vector<TElXMLNodeView> views;
  // Each view starts with nothing excluded; the transforms add the subtrees to leave out.
  for (TElXMLDOMNode* n : nodes) views.push_back(TElXMLNodeView{n, {}});
  return Run(nullptr, nullptr, nullptr, &views, &referenceNodes, method, false);
}

}  // namespace selvaro
