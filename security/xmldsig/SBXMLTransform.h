// The transforms of a signature reference (ds:Transform), the chain that runs them in order
// (ds:Transforms) and the registry that maps an Algorithm URI to a transform class.
//
// Node results are views of the document as it stands, never copies: a node together with the
// subtrees a transform has left out (the enveloped signature). The final serialization
// canonicalizes the node where it stands, so its namespace and xml:* context is its own, and a
// reference to a whole large document copies nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLDefs.h"
#include "security/xmldsig/SBXMLAsRead.h"

namespace selvaro {

enum TSBTransformProperty : uint8_t { tpConcatenate = 1, tpC14NCommutative = 2 };
using TSBTransformProperties = uint8_t;

enum TSBTransformedDataType : uint8_t { tdtBinary = 0, tdtNode = 1, tdtNodes = 2 };

// A node where it stands, with descendants that are left out of it.
struct TElXMLNodeView {
  TElXMLDOMNode* Node = nullptr;
  std::vector<TElXMLDOMNode*> Excluded;
};
using TElXMLNodeArray = std::vector<TElXMLDOMNode*>;

class TElXMLTransform;

// What the registry knows of a transform class: its default URI, which URIs it accepts, and how
// to make one (the virtual constructor).
struct TElXMLTransformClass {
  const char* Name;
  UString (*GetDefaultTransformAlgorithmURI)();
  bool (*IsTransformAlgorithmSupported)(UStringView uri);
  std::unique_ptr<TElXMLTransform> (*Create)();
};

class TElXMLTransform : public TElXMLCustomElement {
 public:
  TElXMLTransform() = default;
  ~TElXMLTransform() override;
  TElXMLTransform& operator=(const TElXMLTransform&) = delete;

  void Clear() override;
  // 725003 without an element; 725508 when the class does not accept its Algorithm.
  void LoadFromXML(TElXMLDOMElement* element) override;
  // A Transform element in the XML-DSig namespace with the Algorithm; 725002 without a document.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void CollectElements(TElXMLElementSlots& elements) { elements.push_back(&FXMLElement); }

  virtual const TElXMLTransformClass& GetClass() const = 0;
  // Forgets every result and, as a transform that has run keeps no identity, the URI too.
  virtual void ClearData();
  // A new transform of the same class and settings, without results; none in the base. Each
  // class clones by its copy constructor, so a setting added to a class is cloned with it.
  virtual std::unique_ptr<TElXMLTransform> Clone() const { return nullptr; }
  virtual bool ConcatTransforms(TElXMLTransform& /*other*/) { return false; }
  // The prefixes in scope where the element it writes back as read was read, from its ancestors
  // there; none for a transform that writes itself anew. Its text may name them (an XPath).
  virtual const TElXMLBindings* GetScopeAsRead() const { return nullptr; }

  virtual TSBTransformedDataType TransformData(const ByteArray& data) = 0;
  virtual TSBTransformedDataType TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) = 0;
  virtual TSBTransformedDataType TransformData(const std::vector<TElXMLNodeView>& nodes,
                                               const TElXMLNodeArray& referenceNodes) = 0;

  const UString& GetTransformAlgorithmURI() const { return FTransformAlgorithmURI; }
  void SetTransformAlgorithmURI(UStringView v) { FTransformAlgorithmURI = UString(v); }
  TSBTransformProperties GetTransformProperties() const { return FTransformProperties; }
  const ByteArray& GetTransformedData() const { return FTransformedData; }
  const TElXMLNodeView& GetTransformedNode() const { return FTransformedNode; }
  const std::vector<TElXMLNodeView>& GetTransformedNodes() const { return FTransformedNodes; }
  TElXMLDOMNode* GetReferenceNode() const { return FReferenceNode; }
  const TElXMLNodeArray& GetReferenceNodes() const { return FReferenceNodes; }

 protected:
  // What a clone starts from: the identity of other (algorithm URI, properties and the element it
  // was read from or written to, by which an enveloped transform finds its signature), none of
  // its results.
  TElXMLTransform(const TElXMLTransform& other);
  // Clone for every class: a copy made by the class's own copy constructor.
  template <class T>
  static std::unique_ptr<TElXMLTransform> CopyOf(const T& t) {
    return std::make_unique<T>(t);
  }

  UString FTransformAlgorithmURI;
  TSBTransformProperties FTransformProperties = 0;
  ByteArray FTransformedData;
  TElXMLNodeView FTransformedNode;
  std::vector<TElXMLNodeView> FTransformedNodes;
  TElXMLDOMNode* FReferenceNode = nullptr;
  TElXMLNodeArray FReferenceNodes;
  // A document parsed from octet input, which node results then point into.
  std::unique_ptr<TElXMLDOMDocument> FLoadedDocument;
};

// Canonicalization: C14N 1.0 and 1.1 and exclusive C14N, with or without comments, and the
// XML-DSig "minimal" method.
class TElXMLC14NTransform : public TElXMLTransform {
 public:
  TElXMLC14NTransform();
  explicit TElXMLC14NTransform(TElXMLCanonicalizationMethod method);
  static const TElXMLTransformClass& Class();
  const TElXMLTransformClass& GetClass() const override { return Class(); }

  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  std::unique_ptr<TElXMLTransform> Clone() const override { return CopyOf(*this); }
  bool ConcatTransforms(TElXMLTransform& other) override;

  TSBTransformedDataType TransformData(const ByteArray& data) override;
  TSBTransformedDataType TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) override;
  TSBTransformedDataType TransformData(const std::vector<TElXMLNodeView>& nodes,
                                       const TElXMLNodeArray& referenceNodes) override;

  TElXMLCanonicalizationMethod GetCanonicalizationMethod() const { return FCanonicalizationMethod; }
  // 725057 for xcmNone or an unknown value.
  void SetCanonicalizationMethod(TElXMLCanonicalizationMethod value);
  const UString& GetInclusiveNamespacesPrefixList() const { return FInclNSPrefixList; }
  // Exclusive methods only, else 724996.
  void SetInclusiveNamespacesPrefixList(UStringView value);
  const UString& GetExclusiveCanonicalizationPrefix() const { return FExclCanonPrefix; }
  void SetExclusiveCanonicalizationPrefix(UStringView value) { FExclCanonPrefix = UString(value); }
  // Set by a chain whose input came from a same-document URI, which carries no comments.
  void SetCommentsStripped(bool value) { FCommentsStripped = value; }

 private:
  TElXMLCanonicalizationMethod EffectiveMethod() const;

  TElXMLCanonicalizationMethod FCanonicalizationMethod = xcmCanon;
  UString FInclNSPrefixList;
  UString FExclCanonPrefix = u"ec";
  bool FCommentsStripped = false;
};

// Leaves the signature that encloses it out of its input.
class TElXMLEnvelopedSignatureTransform : public TElXMLTransform {
 public:
  TElXMLEnvelopedSignatureTransform();
  static const TElXMLTransformClass& Class();
  const TElXMLTransformClass& GetClass() const override { return Class(); }

  std::unique_ptr<TElXMLTransform> Clone() const override { return CopyOf(*this); }
  bool ConcatTransforms(TElXMLTransform& other) override;

  TSBTransformedDataType TransformData(const ByteArray& data) override;
  TSBTransformedDataType TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) override;
  TSBTransformedDataType TransformData(const std::vector<TElXMLNodeView>& nodes,
                                       const TElXMLNodeArray& referenceNodes) override;

  // The view of node without the signatures this transform removes.
  TElXMLNodeView TransformNode(const TElXMLNodeView& node) const;

  // The ds:Signature this transform belongs to, for one that is not placed yet (a saved or
  // loaded transform finds it above its own element).
  TElXMLDOMElement* GetSignatureElement() const { return FSignatureElement; }
  void SetSignatureElement(TElXMLDOMElement* value) { FSignatureElement = value; }
  bool GetStrictMode() const { return FStrictMode; }
  void SetStrictMode(bool value) { FStrictMode = value; }
  static bool GetDefaultStrictMode();
  static void SetDefaultStrictMode(bool value);

 private:
  TElXMLDOMElement* EnclosingSignature() const;

  bool FStrictMode;
  TElXMLDOMElement* FSignatureElement = nullptr;
};

// Registered so that signatures carrying them load; running one is refused. One read from a
// document keeps a copy of the element it was read from and writes that copy again while its
// algorithm is the one read, so a part holding it is written as read; one made here, or given
// another algorithm, has nothing to write and refuses.
class TElXMLRegisteredOnlyTransform : public TElXMLTransform {
 public:
  TElXMLRegisteredOnlyTransform();
  ~TElXMLRegisteredOnlyTransform() override;

  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TSBTransformedDataType TransformData(const ByteArray& data) override;
  TSBTransformedDataType TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) override;
  TSBTransformedDataType TransformData(const std::vector<TElXMLNodeView>& nodes,
                                       const TElXMLNodeArray& referenceNodes) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  const TElXMLBindings* GetScopeAsRead() const override;

 protected:
  // A clone has a copy of its own of the element read (a document is for one thread at a time).
  TElXMLRegisteredOnlyTransform(const TElXMLRegisteredOnlyTransform& other);

 private:
  struct AsRead;
  std::unique_ptr<AsRead> FAsRead;
};

#define SELVARO_REGISTERED_ONLY_TRANSFORM(Name)                                          \
  class Name : public TElXMLRegisteredOnlyTransform {                                    \
   public:                                                                               \
    Name();                                                                              \
    static const TElXMLTransformClass& Class();                                          \
    const TElXMLTransformClass& GetClass() const override { return Class(); }            \
    std::unique_ptr<TElXMLTransform> Clone() const override { return CopyOf(*this); }   \
  }

// The null transform passes its input through (a chain drops it when optimizing).
class TElXMLNullTransform : public TElXMLTransform {
 public:
  TElXMLNullTransform();
  static const TElXMLTransformClass& Class();
  const TElXMLTransformClass& GetClass() const override { return Class(); }
  std::unique_ptr<TElXMLTransform> Clone() const override { return CopyOf(*this); }
  TSBTransformedDataType TransformData(const ByteArray& data) override;
  TSBTransformedDataType TransformData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode) override;
  TSBTransformedDataType TransformData(const std::vector<TElXMLNodeView>& nodes,
                                       const TElXMLNodeArray& referenceNodes) override;
};

SELVARO_REGISTERED_ONLY_TRANSFORM(TElXMLBase64Transform);
SELVARO_REGISTERED_ONLY_TRANSFORM(TElXMLXPathTransform);
SELVARO_REGISTERED_ONLY_TRANSFORM(TElXMLXPathFilter2Transform);
SELVARO_REGISTERED_ONLY_TRANSFORM(TElXMLDecryptionTransform);
SELVARO_REGISTERED_ONLY_TRANSFORM(TElXMLBinaryDecryptionTransform);

// What a chain loads for an Algorithm no registered class accepts; it keeps the URI and element.
class TElXMLUnsupportedTransform : public TElXMLRegisteredOnlyTransform {
 public:
  static const TElXMLTransformClass& Class();
  const TElXMLTransformClass& GetClass() const override { return Class(); }
  std::unique_ptr<TElXMLTransform> Clone() const override { return CopyOf(*this); }
};

// The registry, filled at first use in the order null, Base64, C14N, enveloped signature, XPath,
// XPath Filter 2.0, XML decryption, binary decryption. Registration raises 725509 when a
// registered class already accepts the new class's default URI.
void RegisterTransformClass(const TElXMLTransformClass& cls);
void UnregisterTransformClass(const TElXMLTransformClass& cls);
const TElXMLTransformClass* FindTransformClass(UStringView uri);

class TElXMLTransformChain : public TElXMLCustomElement {
 public:
  explicit TElXMLTransformChain(UStringView namespaceURI = UStringView());
  ~TElXMLTransformChain() override;

  void Clear() override;
  // 725003 without an element, 725009 for a name other than Transforms or a foreign child.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void CollectElements(TElXMLElementSlots& elements);

  // Takes ownership; -1 (nothing added) for none.
  int32_t Add(std::unique_ptr<TElXMLTransform> transform);
  int32_t AddCanonicalizationTransform(TElXMLCanonicalizationMethod method);
  int32_t AddEnvelopedSignatureTransform();
  void Insert(int32_t index, std::unique_ptr<TElXMLTransform> transform);
  // 724995 for an index outside 0..Count-1.
  void Delete(int32_t index);
  TElXMLTransform* GetTransform(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(FTransforms.size()); }
  int32_t IndexOf(const TElXMLTransform* transform) const;
  bool IsEmpty() const { return FTransforms.empty(); }
  const UString& GetNamespaceURI() const { return FNamespaceURI; }

  std::unique_ptr<TElXMLTransformChain> CloneTransforms(UStringView namespaceURI) const;
  // A new chain of clones in which neighbouring transforms that can merge are merged and the
  // canonicalizations of each commutative run become one, placed at its end.
  std::unique_ptr<TElXMLTransformChain> OptimizeTransformChain() const;

  // Runs the chain and serializes what is left with method. commentsStripped: the input is the
  // node set of a same-document URI ("" or "#id"), which holds no comments.
  ByteArray TransformData(const ByteArray& data, TElXMLCanonicalizationMethod method);
  ByteArray TransformData(TElXMLDOMNode* node, TElXMLCanonicalizationMethod method, bool commentsStripped = false);
  ByteArray TransformData(TElXMLDOMNode* node, TElXMLDOMNode* referenceNode, TElXMLCanonicalizationMethod method,
                          bool commentsStripped = false);
  ByteArray TransformData(const TElXMLNodeArray& nodes, TElXMLCanonicalizationMethod method);
  ByteArray TransformData(const TElXMLNodeArray& nodes, const TElXMLNodeArray& referenceNodes,
                          TElXMLCanonicalizationMethod method);
  // The same for a node, what is left handed to sink in pieces (a digest takes them as they come).
  void TransformData(TElXMLDOMNode* node, TElXMLDOMNode* referenceNode, TElXMLCanonicalizationMethod method,
                     bool commentsStripped, const std::function<void(ByteSpan)>& sink);

 private:
  // With a sink, what is left goes to it and nothing is returned.
  ByteArray Run(const ByteArray* data, const TElXMLNodeView* node, TElXMLDOMNode* referenceNode,
                const std::vector<TElXMLNodeView>* nodes, const TElXMLNodeArray* referenceNodes,
                TElXMLCanonicalizationMethod method, bool commentsStripped,
                const std::function<void(ByteSpan)>* sink = nullptr);

  UString FNamespaceURI;
  std::vector<std::unique_ptr<TElXMLTransform>> FTransforms;
};

// The canonical UTF-8 of a node where it stands, without its excluded subtrees.
ByteArray TransformNodeToData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode,
                              TElXMLCanonicalizationMethod method, UStringView inclusivePrefixes = UStringView());
// The same handed to sink in pieces as it is made, never held whole.
void TransformNodeToData(const TElXMLNodeView& node, TElXMLDOMNode* referenceNode, TElXMLCanonicalizationMethod method,
                         UStringView inclusivePrefixes, const std::function<void(ByteSpan)>& sink);
// The canonical forms of the nodes one after the other, as UTF-8.
ByteArray TransformNodesToData(const std::vector<TElXMLNodeView>& nodes, const TElXMLNodeArray& referenceNodes,
                               TElXMLCanonicalizationMethod method, UStringView inclusivePrefixes);
// A new document parsed from the bytes (an empty one for none); parse errors pass on.
std::unique_ptr<TElXMLDOMDocument> LoadDocumentFromData(const ByteArray& data);

}  // namespace selvaro
