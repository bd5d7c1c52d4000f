// Routines the XML security modules run on DOM elements and text: Base64 and big-integer text,
// text insertion and extraction, fragment parsing, searches, Id lookup, same-document
// references, prefix declarations and XML date-time text.
#pragma once

#include <memory>

#include "security/xml/SBXMLCore.h"

namespace selvaro {

// Parses text as element content in document; a deep clone of the single element it holds
// (free, the caller's), or none when the content is not exactly one element.
TElXMLDOMElement* ParseElementFromXMLString(const UString& text, TElXMLDOMDocument* document);
// Parses text the same way; a list over the parsed nodes that owns them, or none when empty.
std::unique_ptr<TElXMLDOMNodeList> ParseNodeListFromXMLString(const UString& text, TElXMLDOMDocument* document);

void AddTextToXMLElement(const UString& text, TElXMLDOMElement* element);
void InsertTextBeforeXMLElement(const UString& text, TElXMLDOMElement* element, TElXMLDOMNode* node);
UString GetTextFromXMLElement(const TElXMLDOMElement* element);
UString GetStrictTextFromXMLElement(const TElXMLDOMElement* element);
// Whether a child node is character data (text, CDATA, a character or entity reference) or a
// comment: what an element's content may hold around its child elements. A '>' the writer
// escapes reads back as a reference, so a reader that allows text allows these too.
bool IsTextOrComment(const TElXMLDOMNode* node);

UString ConvertToBase64String(const ByteArray& data);
// Whitespace and control characters are skipped; any character outside ASCII is an error
// (725250), never cut to its low eight bits.
ByteArray ConvertFromBase64String(UStringView text);
UString ConvertBinaryToBigInt(const ByteArray& data, bool flag = false);
ByteArray ConvertBigIntToBinary(UStringView text, bool flag = false);
ByteArray ConvertHexToBinary(UStringView text);

TElXMLDOMElement* FindChildElementByLocalName(const TElXMLDOMElement* element, UStringView localName);
// The node is an element named localName in namespaceURI, exactly: no prefix stands in for the
// namespace and case counts.
bool IsElementNamed(const TElXMLDOMNode* node, UStringView localName, UStringView namespaceURI);
// The first child element of element that IsElementNamed; null when there is none.
TElXMLDOMElement* FindChildElementNS(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI);
// Whether element is in namespaceURI, or carries prefix bound nowhere up to the element itself
// (a tree built in memory, or a writer that left the declaration out): a child that binds the
// prefix to another namespace is not in it, wherever the declaration stands, and an element made
// in another namespace under that prefix (CreateElementNS) is in the namespace it was made in.
bool InNamespaceOrUnboundPrefix(const TElXMLDOMElement* element, UStringView namespaceURI, UStringView prefix);
TElXMLDOMElement* FindChildElement(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI,
                                   UStringView prefix);
// The element or descendant whose "Id", "id" or "ID" equals id. Two or more such elements are an
// error (725013): an ambiguous Id is how signatures get wrapped.
TElXMLDOMElement* FindElementById(const TElXMLDOMElement* element, UStringView id);
TElXMLDOMElement* FindElementByName(const TElXMLDOMElement* element, UStringView localName, UStringView namespaceURI);
bool ExtractIdFromLocalURI(UStringView uri, UString& id);
// "#" and the Id: the same-document reference to the element that carries it.
UString MakeLocalURI(UStringView id);
// Whether text is an XML NCName (a Name without a colon), the form an Id value must take.
bool IsXMLNCName(UStringView text);

// The namespace error of an element's or attribute's name whose prefix no declaration binds, as
// the save and the canonical forms raise it: EElXMLError "Namespace error: the prefix "a" of
// element "a:r" is not declared". (The reader raises the same words as a parse error.)
[[noreturn]] void XMLRaiseUndeclaredPrefix(const TElXMLDOMNode& node);
// The same of an attribute the document type gives element by default: "Namespace error: the
// prefix "p" of attribute "p:d" of element "x", a default of the document type, is not declared".
[[noreturn]] void XMLRaiseUndeclaredPrefix(const TElXMLDOMElement& element, UStringView defaultAttribute);

void AddPrefixes(TElXMLDOMElement* element, UStringView prefixList, const UString& namespaceURI);

// YYYY-MM-DDTHH:MM:SS.mmmZ of the value as it stands: the value must be UTC (UTCNow()), since
// the text always says "Z".
UString DateTimeToXMLString(TElDateTime value);
// The UTC value of an XML date-time text; 725252 for text that is no date-time.
TElDateTime XMLStringToDateTime(UStringView text);

}  // namespace selvaro
