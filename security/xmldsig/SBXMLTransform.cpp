/*
 * Gives signature transforms their shared load, save and reset behaviour, keeps the registry that
 * finds a transform class for an Algorithm URI, and turns node results into canonical UTF-8. A
 * transform runs through one TransformData overload per kind of input, and the returned type says
 * which stored result holds the output. Node results stay pointers into a live document until
 * TransformNodeToData or TransformNodesToData serializes them. Transforms that can be read but not
 * run keep a private copy of their element, so that saving can reproduce it. The registry is
 * shared by the whole process and guarded by its own lock.
 */
#include "security/xmldsig/SBXMLTransform.h"

#include <functional>
#include <mutex>

#include "security/base/SBSharedResource.h"
#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCanonMethods.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/internal/XMLSecCommon.h"
#include "security/xmldsig/internal/XMLSecErrors.h"

namespace selvaro {

using namespace xmldsig;

// ---- base ------------------------------------------------------------------------------------

TElXMLTransform::TElXMLTransform(const TElXMLTransform& other)
    : TElXMLCustomElement(other),
      FTransformAlgorithmURI(other.FTransformAlgorithmURI),
      FTransformProperties(other.FTransformProperties) {}

TElXMLTransform::~TElXMLTransform() = default;

// Resets what a load sets and leaves the results of a run alone; those are dropped by ClearData.
void TElXMLTransform::Clear() {
  TElXMLCustomElement::Clear();
  FTransformAlgorithmURI.clear();
}

void TElXMLTransform::ClearData() {
  FTransformedData.clear();
  FTransformedNode = TElXMLNodeView();
  FTransformedNodes.clear();
  FReferenceNode = nullptr;
  FReferenceNodes.clear();
  FTransformAlgorithmURI.clear();
  FTransformProperties = 0;
}

// Clear comes before the null check, so a failed load still discards the previous state. When the
// algorithm is refused, the element and its URI are already stored.
void TElXMLTransform::LoadFromXML(TElXMLDOMElement* element) {
  Clear();
  if (!element) throw EElXMLTransformError(kErrNoElement, "No XML element available.");
  FXMLElement = element;
  FTransformAlgorithmURI = element->GetAttribute(u"Algorithm");
  // GetClass is virtual, so the derived class decides here which URIs it takes.
  if (!GetClass().IsTransformAlgorithmSupported(FTransformAlgorithmURI))
    throw EElXMLTransformError(kErrBadTransformAlgorithm, "Bad transform algorithm.");
}

// The new element is created but not inserted; placing it is left to the caller. FXMLElement moves
// to it, so a transform that was read and then saved refers to the written element.
TElXMLDOMElement* TElXMLTransform::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!document) throw EElXMLTransformError(kErrNoDocument, "No XML document available.");
  TElXMLDOMElement* e = document->CreateElementNS(kXMLDSigNamespace, u"Transform");
  e->SetAttribute(u"Algorithm", FTransformAlgorithmURI);
  FXMLElement = e;
  return e;
}

// ---- transforms that only need to exist -------------------------------------------------------

namespace {

// Being noreturn, it lets the TransformData overloads below end in this call without returning a
// value.
[[noreturn]] void RaiseUnsupported(const UString& uri) {
  throw EElXMLTransformError(kErrUnsupportedTransform, FormatErrorMessage("Unsupported transform: \"%s\".", {uri}));
}

UString NoURI() { return UString(); }

// Its address serves as the Create pointer of a class description, so T needs a public default
// constructor.
template <class T>
std::unique_ptr<TElXMLTransform> Make() {
  return std::make_unique<T>();
}

}  // namespace

// A copy of the element a transform was read from, in a document of its own, with the prefixes
// its ancestors bound there.
struct TElXMLRegisteredOnlyTransform::AsRead {
  // Must stay declared before Element: members are initialized in this order, and Element's
  // initializer clones into Document.
  TElXMLDOMDocument Document;
  TElXMLDOMElement* Element = nullptr;
  // The Algorithm it was read with: another one is not what was read.
  UString Algorithm;
  // Kept separately because the cloned element has no ancestors from which the bindings could be
  // looked up.
  TElXMLBindings Scope;

  AsRead(const TElXMLDOMElement& element, UStringView algorithm, TElXMLBindings scope)
      : Element(static_cast<TElXMLDOMElement*>(element.CloneNode(true, &Document))),
        Algorithm(algorithm),
        Scope(std::move(scope)) {}
};

// Constructors and destructor are defined here, where AsRead is complete, because the unique_ptr
// to it cannot be destroyed while the header only declares the type.
TElXMLRegisteredOnlyTransform::TElXMLRegisteredOnlyTransform() = default;

TElXMLRegisteredOnlyTransform::TElXMLRegisteredOnlyTransform(const TElXMLRegisteredOnlyTransform& other)
    : TElXMLTransform(other) {
  // Clones from the other transform's private copy, not from FXMLElement, so the document first
  // read is not needed. A transform that read nothing yields a copy that also has nothing to
  // write.
  if (other.FAsRead)
    FAsRead = std::make_unique<AsRead>(*other.FAsRead->Element, other.FAsRead->Algorithm, other.FAsRead->Scope);
}

TElXMLRegisteredOnlyTransform::~TElXMLRegisteredOnlyTransform() = default;

void TElXMLRegisteredOnlyTransform::Clear() {
  TElXMLTransform::Clear();
  FAsRead.reset();
}

// The base load throws on a null element or a refused URI, so the dereference below is reached
// only with a valid element. Its virtual Clear call has by then dropped the earlier copy, so a
// failed load leaves none behind.
void TElXMLRegisteredOnlyTransform::LoadFromXML(TElXMLDOMElement* element) {
  TElXMLTransform::LoadFromXML(element);
  FAsRead = std::make_unique<AsRead>(*element, FTransformAlgorithmURI, XMLBindingsInScope(element));
}

// The pointer leads into FAsRead and ends with the next Clear, load or destruction. Changing the
// URI hides the scope, and setting the URI that was read brings it back.
const TElXMLBindings* TElXMLRegisteredOnlyTransform::GetScopeAsRead() const {
  return FAsRead && FAsRead->Algorithm == FTransformAlgorithmURI ? &FAsRead->Scope : nullptr;
}

TElXMLDOMElement* TElXMLRegisteredOnlyTransform::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter*) {
  if (!document) throw EElXMLTransformError(kErrNoDocument, "No XML document available.");
  // Not run here, it cannot be written anew: only the element read stands for it.
  if (!FAsRead || FAsRead->Algorithm != FTransformAlgorithmURI) RaiseUnsupported(FTransformAlgorithmURI);
  // The stored copy is cloned again and stays in its own document, so the transform can be saved
  // repeatedly and into different documents.
  auto* e = static_cast<TElXMLDOMElement*>(FAsRead->Element->CloneNode(true, document));
  // Written with the prefixes it was read with, wherever the elements around it are placed.
  e->SetDisablePrefixUpdate(true);
  FXMLElement = e;
  return e;
}

TSBTransformedDataType TElXMLRegisteredOnlyTransform::TransformData(const ByteArray&) { RaiseUnsupported(FTransformAlgorithmURI); }
TSBTransformedDataType TElXMLRegisteredOnlyTransform::TransformData(const TElXMLNodeView&, TElXMLDOMNode*) {
  RaiseUnsupported(FTransformAlgorithmURI);
}
TSBTransformedDataType TElXMLRegisteredOnlyTransform::TransformData(const std::vector<TElXMLNodeView>&,
                                                                    const TElXMLNodeArray&) {
  RaiseUnsupported(FTransformAlgorithmURI);
}

// Defines the constructor and the class description of one such transform. SupportsExpr is pasted
// into a lambda whose parameter is named uri, so the expressions passed in must use that name. The
// lambdas capture nothing, which lets them convert to plain function pointers. The static
// description has one fixed address, which is what the registry stores.
#define SELVARO_DEFINE_REGISTERED_ONLY(Name, UriExpr, SupportsExpr)                                  \
  Name::Name() { FTransformAlgorithmURI = Class().GetDefaultTransformAlgorithmURI(); }                                    \
  const TElXMLTransformClass& Name::Class() {                                                        \
    static const TElXMLTransformClass c{#Name, [] { return UString(UriExpr); },                     \
                                        [](UStringView uri) -> bool { return SupportsExpr; }, &Make<Name>}; \
    return c;                                                                                        \
  }

SELVARO_DEFINE_REGISTERED_ONLY(TElXMLBase64Transform, u"http://www.w3.org/2000/09/xmldsig#base64",
                               uri == u"http://www.w3.org/2000/09/xmldsig#base64")
SELVARO_DEFINE_REGISTERED_ONLY(TElXMLXPathTransform, xmlXPath().GetDefaultVersion(), xmlXPath().IsEqual(uri))
SELVARO_DEFINE_REGISTERED_ONLY(TElXMLXPathFilter2Transform, xmlXPathFilter2().GetDefaultVersion(),
                               xmlXPathFilter2().IsEqual(uri))
SELVARO_DEFINE_REGISTERED_ONLY(TElXMLDecryptionTransform, u"http://www.w3.org/2002/07/decrypt#XML",
                               uri == u"http://www.w3.org/2002/07/decrypt#XML")
SELVARO_DEFINE_REGISTERED_ONLY(TElXMLBinaryDecryptionTransform, u"http://www.w3.org/2002/07/decrypt#Binary",
                               uri == u"http://www.w3.org/2002/07/decrypt#Binary")

const TElXMLTransformClass& TElXMLUnsupportedTransform::Class() {
  // Never registered: it accepts any URI, and the registry would otherwise hand it out.
  static const TElXMLTransformClass c{"TElXMLUnsupportedTransform", &NoURI, [](UStringView) { return true; },
                                      &Make<TElXMLUnsupportedTransform>};
  return c;
}

TElXMLNullTransform::TElXMLNullTransform() { FTransformAlgorithmURI = Class().GetDefaultTransformAlgorithmURI(); }

const TElXMLTransformClass& TElXMLNullTransform::Class() {
  static const TElXMLTransformClass c{"TElXMLNullTransform", [] { return UString(u"http://www.w3.org/2000/09/xmldsig#null"); },
                                      [](UStringView uri) { return uri == u"http://www.w3.org/2000/09/xmldsig#null"; },
                                      &Make<TElXMLNullTransform>};
  return c;
}

// Copies the input as the result; tdtBinary tells the caller to read GetTransformedData.
TSBTransformedDataType TElXMLNullTransform::TransformData(const ByteArray& data) {
  FTransformedData = data;
  return tdtBinary;
}

// Copies only the view; the nodes it points to still belong to their document and must outlive the
// result.
TSBTransformedDataType TElXMLNullTransform::TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) {
  FTransformedNode = node;
  FReferenceNode = referenceNode;
  return tdtNode;
}

TSBTransformedDataType TElXMLNullTransform::TransformData(const std::vector<TElXMLNodeView>& nodes,
                                                          const TElXMLNodeArray& referenceNodes) {
  FTransformedNodes = nodes;
  FReferenceNodes = referenceNodes;
  return tdtNodes;
}

// ---- registry --------------------------------------------------------------------------------

namespace {

// Holds pointers to descriptions it does not own, in registration order, which is also the search
// order. Access to classes requires the lock.
struct Registry {
  TElSharedResource lock;
  std::vector<const TElXMLTransformClass*> classes;
};

// Kept apart from TheRegistry so the start-up code can reach the registry without re-entering its
// own call_once.
Registry& RawRegistry() {
  static Registry r;
  return r;
}

// The caller must hold the write lock. Only the new class's default URI is tested against the
// registered classes; where two classes both accept some other URI, the earlier registration wins
// in FindTransformClass.
void RegisterUnlocked(Registry& r, const TElXMLTransformClass& cls) {
  UString uri = cls.GetDefaultTransformAlgorithmURI();
  for (const TElXMLTransformClass* c : r.classes)
    if (c->IsTransformAlgorithmSupported(uri)) throw EElXMLTransformError(kErrTransformRegistered, "Transform already registered.");
  r.classes.push_back(&cls);
}

// The registry with its start-up registrations made, once.
Registry& TheRegistry() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = RawRegistry();
    // Released when the lambda ends, before the public functions take the same lock for their own
    // work.
    TElWriteLock hold(r.lock);
    for (const TElXMLTransformClass* c :
         {&TElXMLNullTransform::Class(), &TElXMLBase64Transform::Class(), &TElXMLC14NTransform::Class(),
          &TElXMLEnvelopedSignatureTransform::Class(), &TElXMLXPathTransform::Class(),
          &TElXMLXPathFilter2Transform::Class(), &TElXMLDecryptionTransform::Class(),
          &TElXMLBinaryDecryptionTransform::Class()})
      RegisterUnlocked(r, *c);
  });
  return RawRegistry();
}

}  // namespace

// Stores the address of cls, which must therefore stay valid for as long as it is registered; the
// static descriptions returned by Class() do.
void RegisterTransformClass(const TElXMLTransformClass& cls) {
  Registry& r = TheRegistry();
  TElWriteLock hold(r.lock);
  RegisterUnlocked(r, cls);
}

// Matches by default URI, not by address, and does nothing when no class has it. A start-up class
// removed here does not come back by itself, since those registrations run once.
void UnregisterTransformClass(const TElXMLTransformClass& cls) {
  Registry& r = TheRegistry();
  TElWriteLock hold(r.lock);
  UString uri = cls.GetDefaultTransformAlgorithmURI();
  for (auto it = r.classes.begin(); it != r.classes.end(); ++it) {
    if ((*it)->GetDefaultTransformAlgorithmURI() == uri) {
      r.classes.erase(it);
      return;
    }
  }
}

// The first class in registration order that accepts the URI wins. The result is used after the
// read lock is released, which works because the registry does not own the descriptions.
const TElXMLTransformClass* FindTransformClass(UStringView uri) {
  Registry& r = TheRegistry();
  TElReadLock hold(r.lock);
  for (const TElXMLTransformClass* c : r.classes)
    if (c->IsTransformAlgorithmSupported(uri)) return c;
  return nullptr;
}

// ---- module routines -------------------------------------------------------------------------

namespace {

// A comment or processing instruction on its own, written by the canonicalizer: a document that
// holds only a copy of it is canonicalized, and the line feed that sets a top-level node apart
// there is put back where the node stands in its own document (after it before the document
// element, before it after), or taken off for a node inside an element.
UString LeafCanonicalForm(const TElXMLDOMNode& leaf, TElXMLCanonicalizationMethod method) {
  TElXMLDOMDocument holder;
  // Imports a copy, so the leaf itself is not moved out of its document.
  holder.AppendChild(holder.ImportNode(&leaf, false));
  UString form = XMLCanonicalizeDocument(holder, method);
  // Takes off a single line feed, whichever side the canonicalizer put it on, so the form is bare
  // before the real position is considered.
  if (!form.empty() && form.back() == u'\n') form.pop_back();
  else if (!form.empty() && form.front() == u'\n') form.erase(0, 1);
  const TElXMLDOMNode* parent = leaf.GetParentNode();
  // An empty form, as when the method omits comments, must stay empty: adding a line feed would
  // put a stray byte into the output.
  if (form.empty() || !parent || parent->GetNodeType() != DOCUMENT_NODE) return form;
  const TElXMLDOMElement* root = leaf.GetOwnerDocument()->GetDocumentElement();
  if (!root) return form;
  // For a comment <!--a--> with the document element at index 1, index 0 gives the comment
  // followed by a line feed, and index 2 gives a line feed followed by the comment.
  if (leaf.GetRelativeIndex() > root->GetRelativeIndex()) return u"\n" + form;
  return form + u"\n";
}

}  // namespace

void TransformNodeToData(const TElXMLNodeView& node, TElXMLDOMNode*, TElXMLCanonicalizationMethod method,
                         UStringView inclusivePrefixes, const std::function<void(ByteSpan)>& sink) {
  // A view without a node produces no output, and sink is not called.
  if (!node.Node) return;
  // Serialization needs some method, so xcmNone falls back to xcmCanon from here on.
  if (method == xcmNone) method = xcmCanon;
  // The node is canonicalized where it stands: its own ancestors are its context.
  UString prefixes = IsExclusiveMethod(method) ? UString(inclusivePrefixes) : UString();
  TElXMLExcludedNodes excluded(node.Excluded.data(), node.Excluded.size());
  // A document's or element's form is encoded a piece at a time as it is made, never held whole.
  const std::function<void(UStringView)> encode = [&sink](UStringView piece) {
    const ByteArray bytes = StrToUTF8(piece);
    // Empty pieces are held back, so sink never receives an empty span.
    if (!bytes.empty()) sink(ByteSpan(bytes.data(), bytes.size()));
  };
  const auto whole = [&sink](const ByteArray& bytes) {
    if (!bytes.empty()) sink(ByteSpan(bytes.data(), bytes.size()));
  };
  // The node type decides the casts below. Documents and elements hand the excluded list to the
  // canonicalizer, while a leaf is compared with the list here.
  switch (node.Node->GetNodeType()) {
    case DOCUMENT_NODE:
      XMLCanonicalizeDocument(static_cast<TElXMLDOMDocument&>(*node.Node), method, encode, prefixes, excluded);
      return;
    case ELEMENT_NODE:
      XMLCanonicalize(static_cast<TElXMLDOMElement&>(*node.Node), method, encode, prefixes, xccSubtree, excluded);
      return;
    default:
      // A leaf that is itself excluded writes nothing.
      for (TElXMLDOMNode* e : node.Excluded)
        if (e == node.Node) return;
      // The writer keeps a parsed instruction's blanks as read; canonical XML does not.
      if (IsCanonicalMethod(method) &&
          (node.Node->GetNodeType() == COMMENT_NODE || node.Node->GetNodeType() == PROCESSING_INSTRUCTION_NODE))
        return whole(StrToUTF8(LeafCanonicalForm(*node.Node, method)));
      // Reached by text and other leaf kinds, and by comments and instructions when the method is
      // not one IsCanonicalMethod accepts.
      return whole(StrToUTF8(node.Node->GetOuterXMLCanonical(method)));
  }
}

// Gathers the pieces of the streaming overload into one array, so both forms give the same bytes.
ByteArray TransformNodeToData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode,
                              TElXMLCanonicalizationMethod method, UStringView inclusivePrefixes) {
  ByteArray out;
  TransformNodeToData(node, referenceNode, method, inclusivePrefixes,
                      [&out](ByteSpan piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

ByteArray TransformNodesToData(const std::vector<TElXMLNodeView>& nodes, const TElXMLNodeArray& referenceNodes,
                               TElXMLCanonicalizationMethod method, UStringView inclusivePrefixes) {
  ByteArray out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TElXMLNodeView& v = nodes[i];
    if (!v.Node) continue;
    // Reference nodes pair with nodes by index. The list may be shorter; a node without a partner
    // gets null and so is not taken for document-level text below.
    TElXMLDOMNode* ref = i < referenceNodes.size() ? referenceNodes[i] : nullptr;
    // Text is no part of a document's canonical form. A comment or instruction at document
    // level comes with the line feed that sets it apart from the document element, before or
    // after it as it stands.
    if (v.Node->GetNodeType() == TEXT_NODE && ref && ref->GetNodeType() == DOCUMENT_NODE && method != xcmNone) continue;
    // The method is passed on as the caller gave it. With xcmNone, text at document level is
    // therefore kept, although the call below then serializes it with xcmCanon.
    ByteArray part = TransformNodeToData(v, ref, method, inclusivePrefixes);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::unique_ptr<TElXMLDOMDocument> LoadDocumentFromData(const ByteArray& data) {
  auto doc = std::make_unique<TElXMLDOMDocument>();
  // Empty input skips the parser, so it gives a document without content instead of a parse error.
  if (!data.empty()) doc->LoadFromBuffer(ByteSpan(data.data(), data.size()));
  return doc;
}

}  // namespace selvaro
