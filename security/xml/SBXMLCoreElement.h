// Elements and their attributes, with the namespace rules that keep prefixes consistent on edits.
#pragma once

#include <memory>

#include "security/xml/SBXMLCoreCollections.h"
#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

namespace xmlinternal {
struct TElXMLBoundNames;
class TElXMLDeclarationScope;
}  // namespace xmlinternal

class TElXMLDOMAttr : public TElXMLDOMParentNode {
 public:
  TElXMLDOMAttr(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix, const UString* localName);
  int GetNodeType() const override { return ATTRIBUTE_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  UString GetNodeName() const override;
  UString GetPrefix() const override { return *fPrefix; }
  UString GetNamespaceURI() const override { return *fNamespaceURI; }
  bool NameIs(UStringView qname) const override;
  bool CanHaveChildren() const override { return true; }
  // The value nodes resolved: predefined and character references become their characters,
  // any other reference stays "&name;".
  UString GetNodeValue() const override;
  void SetNodeValue(const UString& value) override;
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  const UString& LocalNameRef() const { return *fNodeName; }
  const UString& PrefixRef() const { return *fPrefix; }
  const UString& NamespaceURIRef() const { return *fNamespaceURI; }
  void SetNamespaceURI(UStringView uri);
  void SetPrefix(UStringView prefix);
  // True for a namespace declaration (prefix "xmlns").
  bool IsNamespaceDecl() const;
  TElXMLDOMElement* GetOwnerElement() const;
  // The element whose attribute list holds this attribute, however it got there (GetOwnerElement
  // only knows the maps of SetNamedItem and of the parser); none for a free attribute.
  TElXMLDOMElement* GetHoldingElement() const { return fInUseBy; }
  // The value's quote: an apostrophe or (for anything else) a double quote.
  char16_t GetQuote() const { return Flag(kSingleQuote) ? u'\'' : u'"'; }
  void SetQuote(char16_t q) { SetFlag(kSingleQuote, q == u'\''); }
  bool GetSpecified() const { return Flag(kSpecified); }
  // The value without making nodes of it, where it is one run of loaded text that no one has
  // asked for as a node yet (most attributes of a loaded document); false otherwise.
  bool InlineValue(UStringView& value) const {
    if (!Flag(kInlineValue)) return false;
    value = UStringView(fInlineText, fInlineLength);
    return true;
  }

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMElement;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  const UString* fNamespaceURI;
  const UString* fNodeName;
  const UString* fPrefix;
  // The element whose attribute list holds this attribute, whichever way it got there
  // (kInOwnerMap: through SetNamedItem or the parser).
  TElXMLDOMElement* fInUseBy = nullptr;
  // The position in that list.
  int32_t fIndex = 0;
  // kInlineValue: the value, text in the document's arena; it becomes the attribute's text node
  // the first time anything asks for its children.
  uint32_t fInlineLength = 0;
  const char16_t* fInlineText = nullptr;
  // A parser's value of one run of text, held inline (the attribute has no children yet).
  void SetInlineValue(const char16_t* text, uint32_t length);
  // Forgets an inline value (before the value is replaced or the attribute destroyed).
  void DropInlineValue();
};

class TElXMLDOMElement : public TElXMLDOMParentNode {
 public:
  TElXMLDOMElement(TElXMLDOMDocument* owner, const UString* nsURI, const UString* prefix, const UString* localName);
  int GetNodeType() const override { return ELEMENT_NODE; }
  UString GetLocalName() const override { return *fNodeName; }
  UString GetNodeName() const override;
  UString GetPrefix() const override { return *fPrefix; }
  UString GetNamespaceURI() const override { return *fNamespaceURI; }
  bool NameIs(UStringView qname) const override;
  bool CanHaveChildren() const override { return true; }
  ~TElXMLDOMElement() override;
  TElXMLDOMNamedNodeMap* GetAttributes() override { return &AttrMap(); }
  const TElXMLDOMNamedNodeMap& Attributes() const { return fAttributes ? *fAttributes : kNoAttributes; }
  bool HasAttributes() const override { return fAttributes && fAttributes->GetLength() > 0; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  const UString& LocalNameRef() const { return *fNodeName; }
  const UString& PrefixRef() const { return *fPrefix; }
  const UString& NamespaceURIRef() const { return *fNamespaceURI; }
  void SetNamespaceURI(UStringView uri);
  void SetPrefix(UStringView prefix);

  UString GetAttribute(UStringView name) const;
  TElXMLDOMAttr* GetAttributeNode(UStringView name) const;
  bool HasAttribute(UStringView name) const { return GetAttributeNode(name) != nullptr; }
  UString GetAttributeNS(UStringView nsURI, UStringView localName) const;
  TElXMLDOMAttr* GetAttributeNodeNS(UStringView nsURI, UStringView localName) const;
  bool HasAttributeNS(UStringView nsURI, UStringView localName) const {
    return GetAttributeNodeNS(nsURI, localName) != nullptr;
  }
  void SetAttribute(UStringView name, const UString& value);
  void SetAttributeNS(UStringView nsURI, UStringView qualifiedName, const UString& value);
  void RemoveAttribute(UStringView name);
  void RemoveAttributeNS(UStringView nsURI, UStringView localName);
  // Returns the replaced attribute (now the caller's) or none.
  TElXMLDOMAttr* SetAttributeNode(TElXMLDOMAttr* newAttr);
  TElXMLDOMAttr* SetAttributeNodeNS(TElXMLDOMAttr* newAttr);
  TElXMLDOMAttr* RemoveAttributeNode(TElXMLDOMAttr* oldAttr);

  UString GetCurrentNSURI(UStringView prefix) const;
  void UpdatePrefix(bool recursive);
  bool GetDisablePrefixUpdate() const { return Flag(kDisablePrefixUpdate); }
  void SetDisablePrefixUpdate(bool v) { SetFlag(kDisablePrefixUpdate, v); }
  bool GetExclCanon() const { return Flag(kExclCanon); }
  void SetExclCanon(bool v) { SetFlag(kExclCanon, v); }

  void SetTextContent(const UString& value);
  UString GetTextContent() const { return InnerText(UString()); }
  UString InnerText(const UString& separator) const;
  UString GetInnerXML();
  void SetInnerXML(const UString& value);

  // Direct children filtered by local name ("*" for all), and by namespace too; the list
  // belongs to the caller.
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagName(const UString& name);
  std::unique_ptr<TElXMLDOMNodeList> GetElementsByTagNameNS(const UString& nsURI, const UString& name);

  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod) override;
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList) override;
  // The canonical form with referenceNode as the start of the context (none: the element's own
  // context, as the canonical-output module defines it).
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, TElXMLDOMNode* referenceNode);
  UString GetOuterXMLCanonical(TElXMLCanonicalizationMethod aMethod, UStringView inclNSPrefixList,
                               TElXMLDOMNode* referenceNode);

  // Adds the declarations missing for the element's prefix and its attributes' prefixes; a
  // prefix the element already binds to another namespace is never redeclared: the name takes
  // another prefix of its namespace, or a fresh one.
  void SetAbsentNS(bool recursive);

 private:
  friend class TElXMLDOMNode;
  friend class TElXMLDOMDocument;
  friend class TElXMLDOMAttr;
  friend class TElXMLDOMText;
  friend class TElXMLDOMNamedNodeMap;
  friend class TElXMLDOMDocumentType;
  friend class TElXMLParser;
  friend class xmlinternal::TElXMLDeclarationScope;
  void AppendAttr(TElXMLDOMAttr* attr);
  // Writes the names a save binds into the tree: the element's and attributes' prefixes, and the
  // declarations added after the attributes.
  void ApplyBinding(const xmlinternal::TElXMLBoundNames& names);
  // SetAttributeNode(NS): ns matches by namespace and local name, else by qualified name.
  TElXMLDOMAttr* PlaceAttributeNode(TElXMLDOMAttr* newAttr, bool ns, const char* what);
  // The attribute map, made the first time the element needs one: most elements have no
  // attributes, and a large document has many elements.
  TElXMLDOMNamedNodeMap& AttrMap();
  const TElXMLDOMNamedNodeMap::Items& AttrItems() const { return Attributes().fItems; }
  // What an element without a map answers from.
  static const TElXMLDOMNamedNodeMap kNoAttributes;
  void UpdatePrefixOne();
  const UString* FindDeclaredPrefix(const UString& uri, bool allowDefault) const;

  const UString* fNamespaceURI;
  const UString* fNodeName;
  const UString* fPrefix;
  TElXMLDOMNamedNodeMap* fAttributes = nullptr;
};

}  // namespace selvaro
