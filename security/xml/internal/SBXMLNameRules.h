// The rules the names of a tree keep for it to read back as it stands: each element's and
// attribute's name is an XML name split as held, its prefix stands for the namespace it is in,
// and no two attributes of an element read back as one. The plain save and canonical output ask
// them alike, so that what one refuses the other refuses with the same message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

struct TElXMLBoundNames;
class TElXMLPrefixScope;

// The node as a message names it ("element "a"", "attribute "b" of element "a"", "text in
// element "a""); a declaration by the name it is written with.
std::string XMLNodeDescription(const TElXMLDOMNode* node);
// Raises the EElXMLError "Cannot save the <node>: <why>", naming the node and where it stands
// ("Cannot canonicalize the <node>: <why>" while a canonical form is made).
[[noreturn]] void XMLUnwritable(const std::string& why, const TElXMLDOMNode* node);
// The same for what is described: "Cannot save the <what>: <why>" (or canonicalize).
[[noreturn]] void XMLUnwritableAs(const std::string& what, const std::string& why);

// Lives while a canonical form is made: a refusal raised meanwhile on this thread says what could
// not be canonicalized, since nothing is being saved.
class TElXMLCanonicalizing {
 public:
  TElXMLCanonicalizing();
  ~TElXMLCanonicalizing();
  TElXMLCanonicalizing(const TElXMLCanonicalizing&) = delete;
  TElXMLCanonicalizing& operator=(const TElXMLCanonicalizing&) = delete;

 private:
  bool fOuter;
};

// A namespace error of a document, as every road that meets it says it: an element's or an
// attribute's prefix that no declaration binds ("the prefix "a" of element "a:r" is not
// declared"); a declaration that binds a prefix to no namespace in XML 1.0.
std::string XMLUndeclaredPrefix(const TElXMLDOMNode& node);
std::string XMLEmptyDeclaration(const TElXMLDOMAttr& declaration);
// Whether a declaration of a prefix may bind no namespace in document (XML 1.1 only, where it
// takes the prefix's binding back).
bool XMLUndeclaresPrefixes(const TElXMLDOMDocument* document);
// An xml:id value: a name without a colon, blanks around it aside.
bool XMLIsIdValue(UStringView value);

// An attribute the document type gives element by default, as messages name it: attribute "p:d"
// of element "x", a default of the document type.
std::string XMLDefaultDescription(const TElXMLDOMElement& element, UStringView attribute);
// The namespace error of such a default whose prefix no declaration binds where the element stands.
std::string XMLUndeclaredDefaultPrefix(const TElXMLDOMElement& element, UStringView attribute);

// A rule that an attribute the document type gives an element by default breaks where the element
// takes it, as a written attribute of that name and value would.
struct TElXMLDefaultFault {
  enum class Kind : uint8_t {
    None,
    // Its prefix stands for no namespace there: the namespace error of an undeclared prefix.
    UndeclaredPrefix,
    // Another namespace rule: why says which.
    Namespace,
    // Its value is none the attribute may hold: why says so.
    Value
  };
  Kind kind = Kind::None;
  // The default's name as declared.
  UStringView name;
  std::string why;
};
// The first of the defaults docType gives element (those declared for its qualified name that it
// does not carry itself), in declaration order, that breaks a rule a written attribute keeps: its
// name is a qualified name, a declaration binds what may be bound, its prefix is declared, an
// xml:id holds a name without a colon, and no other attribute of the element (written, or a
// default taken before it) has its expanded name. resolve(prefix): the namespace prefix stands for
// where the element stands, its own declarations and defaults included; empty when none.
TElXMLDefaultFault XMLFindDefaultFault(const TElXMLDOMDocumentType& docType, const TElXMLDOMElement& element,
                                       const std::function<UString(UStringView)>& resolve);

class TElXMLNameRules {
 public:
  // The element's name and namespace, its attributes' uniqueness, then (unbound) that its
  // namespace can be declared where it stands, then each attribute as CheckAttribute, then the
  // attributes its document type gives it by default, as XMLFindDefaultFault. names: how the save
  // binds them (the prefixes it takes, unbound); none: as the tree holds them. bindings: the
  // declarations in scope where the element is written, its own included.
  void CheckElement(const TElXMLDOMElement& e, const TElXMLBoundNames* names, const TElXMLPrefixScope& bindings);
  // An attribute's name and namespace, or what a declaration binds.
  void CheckAttribute(const TElXMLDOMAttr& attr);

 private:
  // Names are interned: one found good is remembered by its address, and mostly found in its
  // home slot.
  void CheckName(const UString& prefix, const UString& local, const TElXMLDOMNode& node) {
    if ((prefix.empty() || fGoodNames[GoodNameSlot(prefix)] == &prefix) && fGoodNames[GoodNameSlot(local)] == &local)
      return;
    CheckNameSlow(prefix, local, node);
  }
  void CheckNameSlow(const UString& prefix, const UString& local, const TElXMLDOMNode& node);
  // The namespace a name's prefix stands for is one it may name and the save declares;
  // reserved prefixes and namespaces stay with each other.
  static void CheckNamespace(const UString& prefix, const UString& uri, const TElXMLDOMNode& node);
  // A namespace declaration binds what may be bound.
  static void CheckDeclaration(const TElXMLDOMAttr& attr);
  // The attributes the element's document type gives it by default.
  void CheckDefaults(const TElXMLDOMElement& e, const TElXMLPrefixScope& bindings);
  static void CheckUniqueAttributes(const TElXMLDOMElement& e, const TElXMLBoundNames* names);
  // A Name without a colon.
  bool IsNCName(const UString& name);
  static size_t GoodNameSlot(const UString& name) {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(&name)) * 0x9E3779B97F4A7C15u) >> 56);
  }
  // Names found good so far, by address (a document repeats few names; room enough that few
  // meet in one slot).
  static constexpr size_t kGoodNames = 256;  // GoodNameSlot takes the top 8 bits of a 64-bit hash
  std::array<const UString*, kGoodNames> fGoodNames{};
  // The document type of the elements checked when it gives defaults, found at the first one.
  const TElXMLDOMDocumentType* fDefaults = nullptr;
  bool fDefaultsKnown = false;
};

}  // namespace selvaro::xmlinternal
