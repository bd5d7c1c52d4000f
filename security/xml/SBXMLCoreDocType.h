// The document type declaration and the entity and notation nodes it holds.
#pragma once

#include <memory>
#include <vector>

#include "security/xml/SBXMLCoreCollections.h"
#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

namespace xmlinternal {
class TElXMLDocTypeIndex;
}  // namespace xmlinternal

// Records of the document type declaration.
struct tRandomData {
  UString s1, s2;
};
struct tRandomData2 : tRandomData {
  UString s3;
};

class TElXMLDOMEntity : public TElXMLDOMNode {
 public:
  // The document type's map that holds it.
  TElXMLDOMNamedNodeMap* fInMap = nullptr;
  TElXMLDOMEntity(TElXMLDOMDocument* owner, UString name) : TElXMLDOMNode(owner), fNodeName(std::move(name)) {}
  int GetNodeType() const override { return ENTITY_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  UString fPublicID, fSystemID, fNotationName;

 private:
  UString fNodeName;
};

class TElXMLDOMNotation : public TElXMLDOMNode {
 public:
  // The document type's map that holds it.
  TElXMLDOMNamedNodeMap* fInMap = nullptr;
  TElXMLDOMNotation(TElXMLDOMDocument* owner, UString name) : TElXMLDOMNode(owner), fNodeName(std::move(name)) {}
  int GetNodeType() const override { return NOTATION_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;
  UString fPublicID, fSystemID;

 private:
  UString fNodeName;
};

// The document type declaration: its name, identifiers, internal subset text, internal entities
// and default attributes, filled by the reader of declarations (SBXMLDTD).
class TElXMLDOMDocumentType : public TElXMLDOMNode {
 public:
  explicit TElXMLDOMDocumentType(TElXMLDOMDocument* owner);
  ~TElXMLDOMDocumentType() override;
  int GetNodeType() const override { return DOCUMENT_TYPE_NODE; }
  UString GetLocalName() const override { return fNodeName; }
  TElXMLDOMNode* CloneNode(bool deep, TElXMLDOMDocument* aCloneOwner) const override;
  using TElXMLDOMNode::CloneNode;

  TElXMLDOMNamedNodeMap* GetEntities();
  TElXMLDOMNamedNodeMap* GetNotations();
  // Replaces every declaration by those of value, an internal subset (without "[" and "]>"); a
  // node outside a document only keeps the text.
  void SetInternalSubset(const UString& value);
  // Adds the declarations of an external DTD's text handed over by the caller (a leading text
  // declaration is skipped); the internal subset text stays. Nothing is ever fetched.
  void ResolveExternalDTD(const UString& value);
  // The replacement text of the internal entity (the last declaration wins); empty if none.
  UString LookupEntityByRef(UStringView name) const;
  bool HasEntity(UStringView name) const;
  // The external general entity of that name; none when the name binds an internal one or none.
  const TElXMLDOMEntity* FindExternalEntity(UStringView name) const;
  // How a declaration names its external subset: not at all, by SYSTEM or by PUBLIC.
  enum class TExternalID : uint8_t { None, System, Public };
  // As read (an empty system literal names one too); a declaration built in memory names it by
  // the identifiers set.
  TExternalID ExternalIDKind() const;
  // True when the declaration names an external subset, whose declarations are never read.
  bool HasExternalSubset() const { return ExternalIDKind() != TExternalID::None; }
  // The namespace a declared default gives prefix ("" the default namespace) on element e when e
  // does not declare it itself; none when the declaration gives it none there.
  const UString* DefaultNamespace(const TElXMLDOMElement& e, UStringView prefix) const;
  void ClearIntEntities() { fIntEnts.clear(); }
  void ClearDefAttributes();
  void ClearAttrTypes();
  // Declarations as the reader of declarations adds them, found again by element through Index().
  // AddAttrType: false, and nothing added, when the attribute has a type already (the first
  // declaration binds).
  bool AddAttrType(UString element, UString attribute, UString type);
  void AddDefAttribute(UString element, UString attribute, UString value);
  void AddNamespaceDefault(UString element, UString prefix, UString uri);
  // The places of fDefAttrs, fAttrTypes and fNSDefaults by element.
  const xmlinternal::TElXMLDocTypeIndex& Index() const { return *fIndex; }

  UString fNodeName;
  UString fPublicID;
  UString fSystemID;
  TExternalID fExternalID = TExternalID::None;
  UString fInternalSubset;
  // Internal entities, s1 the name, s2 the literal as declared. A parameter entity's name is kept
  // with its "%" in front: the two kinds are named apart, and no general entity's name starts so.
  // Only the first declaration of a name is kept: it is the binding one.
  std::vector<tRandomData> fIntEnts;
  // Default attributes, in declaration order: s1 element name, s2 attribute name, s3 the literal.
  // The lists of declarations grow through the Add methods above, which index them.
  std::vector<tRandomData2> fDefAttrs;
  // Declared attribute types, in declaration order: s1 element name, s2 attribute name, s3 type.
  std::vector<tRandomData2> fAttrTypes;
  // The defaults of fDefAttrs that declare a namespace: s1 element name, s2 the prefix declared
  // ("" for xmlns), s3 the namespace (the value as an attribute holds it).
  std::vector<tRandomData2> fNSDefaults;
  // The declarations hold a parameter-entity reference: an entity it may have declared unread
  // (an external one) can stand behind a reference to an undeclared name.
  bool fHasPEReferences = false;

 private:
  std::unique_ptr<TElXMLDOMNamedNodeMap> fEntities;
  std::unique_ptr<TElXMLDOMNamedNodeMap> fNotations;
  std::unique_ptr<xmlinternal::TElXMLDocTypeIndex> fIndex;
};

}  // namespace selvaro
