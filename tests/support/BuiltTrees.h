// Trees built in memory whose names a save must bind (or refuse), shared by the XML suite (save,
// read back, canonical forms) and the signature suite (every canonicalization, judged by
// xmlsec1): each builds the whole document into an empty one.
#pragma once

#include <functional>
#include <vector>

#include "security/xml/SBXMLCore.h"
#include "tests/support/TestHex.h"

namespace selvaro::testsupport {

struct BuiltTree {
  const char* what;
  std::function<void(TElXMLDOMDocument&)> build;
  // What the DOM must report of it, each element then its attributes as "{namespace}local"
  // ("local" in no namespace), one a line; none: not stated.
  const char* names = nullptr;
  // The error the save, canonicalization and signing all raise; none when the tree saves.
  const char* refused = nullptr;
  // What is refused comes to the last element only as an inherited xml:* value, which its
  // exclusive forms do not take: those are made.
  bool inheritedOnly = false;
};

// A new element of d (namespace ns, qualified name name) appended to parent.
inline TElXMLDOMElement* AppendElement(TElXMLDOMDocument& d, TElXMLDOMNode& parent, UStringView ns, UStringView name) {
  TElXMLDOMElement* e = d.CreateElementNS(ns, name);
  parent.AppendChild(e);
  return e;
}

// Builds the document read from text, then appends to its root a new element x in no namespace
// (which takes what the document type gives x by default).
inline std::function<void(TElXMLDOMDocument&)> ReadWithElementX(const char* text) {
  return [text](TElXMLDOMDocument& d) {
    d.LoadFromBuffer(BytesOf(text));
    AppendElement(d, *d.GetDocumentElement(), u"", u"x");
  };
}

inline const std::vector<BuiltTree>& BuiltTrees() {
  static const std::vector<BuiltTree> trees = {
      {"an element in no namespace under a default the save declares",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         TElXMLDOMElement* a = AppendElement(d, *r, u"urn:x", u"a");
         a->AppendChild(d.CreateElementNS(u"", u"c"))->AppendChild(d.CreateTextNode(u"t"));
       },
       "r\n{urn:x}a\nc\n"},
      {"an element in no namespace under a default the caller declared",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"urn:x", u"r");
         r->SetAttribute(u"xmlns", u"urn:x");
         TElXMLDOMElement* c = d.CreateElement(u"c");
         r->AppendChild(c);
         c->SetNamespaceURI(u"");
       },
       "{urn:x}r\nc\n"},
      {"a prefixed element under a prefix the save binds to its namespace",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"urn:y", u"q:r");
         r->AppendChild(d.CreateElementNS(u"urn:y", u"p:b"))->AppendChild(d.CreateTextNode(u"t"));
       }},
      {"a prefixed element under a declaration set as a node",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateElementNS(u"urn:y", u"p:b"));
         TElXMLDOMAttr* q = d.CreateAttributeNS(u"", u"xmlns:q");
         q->SetNodeValue(u"urn:y");
         r->SetAttributeNode(q);
       }},
      {"an attribute in a namespace without a prefix",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(u"urn:z", u"a", u"1");
         AppendElement(d, *r, u"", u"c")->SetAttributeNS(u"urn:z", u"b", u"2");
       }},
      {"an attribute under the element's prefix in another namespace",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         TElXMLDOMElement* a = AppendElement(d, *r, u"urn:y", u"p:a");
         a->SetAttributeNS(u"urn:x", u"p:x", u"v");
       }},
      {"a changed default on a prefixed element",
       [](TElXMLDOMDocument& d) {
         d.LoadFromBuffer(BytesOf("<p:e xmlns:p=\"urn:Y\" xmlns=\"urn:D\"><c/></p:e>"));
         d.GetDocumentElement()->SetAttribute(u"xmlns", u"urn:X");
         d.GetDocumentElement()->AppendChild(d.CreateElement(u"n"));
       },
       "{urn:Y}e\n{urn:D}c\n{urn:X}n\n"},
      {"two attributes with one expanded name",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(u"urn:x", u"p:x", u"1");
         r->SetAttributeNS(u"urn:x", u"q:x", u"2");
       },
       nullptr,
       "Cannot save the attribute \"q:x\" of element \"r\": another attribute of the element has the same name in "
       "urn:x"},
      {"a local name with a colon",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateElementNS(u"urn:p", u"p:a:b"));
       },
       nullptr,
       "Cannot save the element \"p:a:b\": its local name holds a colon"},
      // Leaves whose content cannot be written: refused whether or not a form writes them (the
      // forms without comments too).
      {"a comment holding \"--\"",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateTextNode(u"t"));
         r->AppendChild(d.CreateComment(u"a--b"));
       },
       nullptr, "Cannot save the comment in element \"r\": it holds \"--\""},
      {"a processing instruction with the target \"xml\"",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateProcessingInstruction(u"xml", u"version=\"1.0\""));
       },
       nullptr,
       "Cannot save the processing instruction \"xml\" in element \"r\": its target is reserved for the XML "
       "declaration"},
      {"a processing instruction whose data begins with a blank",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateProcessingInstruction(u"pi", u" \n"));
       },
       nullptr,
       "Cannot save the processing instruction \"pi\" in element \"r\": its data begins with a blank, which would "
       "read back as the space after its target"},
      {"a control character in a text",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateTextNode(u"a\u0001b"));
       },
       nullptr, "Cannot save the text in element \"r\": it holds the control character U+1"},
      // Namespaces in XML 1.0 have no empty declaration of a prefix (XML 1.1 reads one as the
      // prefix's binding taken back).
      {"a prefix declared empty",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(u"", u"xmlns:p", u"");
         AppendElement(d, *r, u"", u"a");
       },
       nullptr,
       "Cannot save the attribute \"xmlns:p\" of element \"r\": it binds \"p\" to no namespace, which namespaces in "
       "XML 1.0 do not allow"},
      {"a prefix no declaration binds",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->AppendChild(d.CreateElement(u"a:r"));
       },
       nullptr, "Namespace error: the prefix \"a\" of element \"a:r\" is not declared"},
      // An attribute the document type gives an element by default keeps the rules a written one
      // keeps where the element stands: a built element takes it as a read one does.
      {"a default attribute of the document type whose prefix no declaration binds",
       ReadWithElementX("<!DOCTYPE r [<!ATTLIST x p:d CDATA \"1\">]><r/>"), nullptr,
       "Namespace error: the prefix \"p\" of attribute \"p:d\" of element \"x\", a default of the document type, is "
       "not declared"},
      {"a default declaration of the document type binding a prefix to no namespace",
       ReadWithElementX("<!DOCTYPE r [<!ATTLIST x xmlns:p CDATA \"\">]><r/>"), nullptr,
       "Cannot save the attribute \"xmlns:p\" of element \"x\", a default of the document type: it binds \"p\" to no "
       "namespace, which namespaces in XML 1.0 do not allow"},
      {"two default attributes of the document type with one expanded name",
       ReadWithElementX("<!DOCTYPE r [<!ATTLIST x p:a CDATA \"1\" q:a CDATA \"2\">]><r xmlns:p=\"urn:a\" "
                        "xmlns:q=\"urn:a\"/>"),
       nullptr,
       "Cannot save the attribute \"q:a\" of element \"x\", a default of the document type: another attribute of the "
       "element has the same name in urn:a"},
      // What the last element's form takes from its ancestors is held to the save's rules too.
      {"an inherited xml:lang holding a control character",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(kXMLNamespaceURI, u"xml:lang", u"a\u0001");
         AppendElement(d, *r, u"", u"a");
       },
       nullptr, "Cannot save the attribute \"xml:lang\" of element \"r\": it holds the control character U+1", true},
      {"an ancestor's declaration holding half a pair",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(u"", u"xmlns:p", u"urn:\xD800");
         AppendElement(d, *r, u"urn:\xD800", u"p:a");
       },
       nullptr, "Cannot save the attribute \"xmlns:p\" of element \"r\": it holds an unpaired surrogate U+D800"},
      // An attribute named "xmlns" in no namespace is saved as the default declaration it reads
      // back as, so the forms take it as one: where it repeats the default in scope, or declares an
      // empty default where none is, they leave it out. One in a namespace is an attribute like
      // any other, saved with a prefix.
      {"an attribute named xmlns repeating the default namespace",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"urn:d", u"r");
         r->SetAttributeNS(u"", u"xmlns", u"urn:d");
         TElXMLDOMElement* a = AppendElement(d, *r, u"urn:d", u"a");
         TElXMLDOMAttr* x = d.CreateAttribute(u"xmlns");
         x->SetNodeValue(u"urn:d");
         a->SetAttributeNode(x);
       },
       "{urn:d}r\n{urn:d}a\n"},
      {"an attribute named xmlns declaring an empty default",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttributeNS(u"", u"xmlns:p", u"urn:p");
         TElXMLDOMElement* a = AppendElement(d, *r, u"urn:p", u"p:a");
         TElXMLDOMAttr* x = d.CreateAttribute(u"xmlns");
         x->SetNodeValue(u"");
         a->SetAttributeNode(x);
         a->SetAttribute(u"z", u"1");
       },
       "r\n{urn:p}a\n @z\n"},
      {"an attribute named xmlns in a namespace",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         TElXMLDOMAttr* x = d.CreateAttributeNS(u"urn:q", u"xmlns");
         x->SetNodeValue(u"v");
         r->SetAttributeNode(x);
         AppendElement(d, *r, u"", u"a");
       },
       "r\n @{urn:q}xmlns\na\n"},
      {"a control character in an attribute value",
       [](TElXMLDOMDocument& d) {
         TElXMLDOMElement* r = AppendElement(d, d, u"", u"r");
         r->SetAttribute(u"a", u"x\u0001y");
       },
       nullptr, "Cannot save the attribute \"a\" of element \"r\": it holds the control character U+1"},
  };
  return trees;
}

}  // namespace selvaro::testsupport
