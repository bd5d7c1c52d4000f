// Document type declarations: the reader of "<!DOCTYPE ...>" with its internal subset (entities,
// notations, default attributes and declared attribute types), and the expansion of internal
// entities with a cap on the expanded text. External DTDs and entities are never fetched.
#pragma once

#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLParser.h"

namespace selvaro {

// Most text entity expansion may produce: this, or ten times the input when that is larger.
inline constexpr size_t kXMLEntityExpansionFloor = size_t(1) << 20;

// Counts expanded entity text against its cap; over the cap raises EElXMLSecurityError.
class TElXMLExpansionBudget {
 public:
  explicit TElXMLExpansionBudget(size_t inputLength);
  void Spend(size_t units);
  size_t Limit() const { return fLimit; }

 private:
  size_t fLimit;
  size_t fSpent = 0;
};

// Why a reference to the general entity name cannot stand under the declaration docType (in an
// attribute value with inAttribute), or null when it can: an entity is declared (before the
// reference, in a default value) unless an external subset or a parameter-entity reference may
// declare it and the document is not standalone; an attribute value refers to no external entity, and content to no unparsed one
// (XML 1.0 section 4.1).
const char* XMLEntityReferenceFault(const TElXMLDOMDocumentType* docType, bool standalone, UStringView name,
                                    bool inAttribute);
// The same for a reference in doc.
inline const char* XMLEntityReferenceFault(const TElXMLDOMDocument& doc, UStringView name, bool inAttribute) {
  return XMLEntityReferenceFault(doc.GetDocumentType(), doc.GetStandAlone() == 1, name, inAttribute);
}

// Reads a declaration, the parser standing at "<!DOCTYPE"; false when it has no name.
bool XMLReadDocumentType(TElXMLParser& parser, TElXMLDOMDocumentType& docType);

// The declared type of an attribute ("CDATA" when undeclared): "ID", "NMTOKENS", "(a|b)"...
UString XMLDeclaredAttributeType(const TElXMLDOMDocumentType* docType, UStringView elementName,
                                 UStringView attributeName);

// Every declared attribute type: s1 element name, s2 attribute name, s3 type, in declaration order.
std::vector<tRandomData2> XMLDeclaredAttributeTypes(const TElXMLDOMDocumentType* docType);

// Normalizes an attribute value already normalized as CDATA for a declared type other than
// CDATA: leading and trailing spaces go, runs of spaces become one (XML 1.0 section 3.3.3).
UString XMLNormalizeTokenizedValue(UStringView value);

// The text an internal general entity stands for in content: its replacement text (the literal
// with character references resolved) read again, so that references in it expand and character
// references resolve. Markup in it, an undeclared or external entity and recursion raise
// EElXMLError; the expanded text counts against budget.
UString XMLExpandEntity(const TElXMLDOMDocumentType& docType, UStringView name, TElXMLExpansionBudget& budget);

// Reads a literal as content, or with attributeValue as an attribute value (literal whitespace
// becomes a space): character references resolve, entity references expand recursively.
UString XMLExpandLiteral(const TElXMLDOMDocumentType* docType, UStringView text, bool attributeValue,
                         TElXMLExpansionBudget& budget);

}  // namespace selvaro
