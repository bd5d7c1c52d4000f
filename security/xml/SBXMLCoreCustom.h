// The bases of the XML-DSig and XAdES element objects and of the output formatter they accept.
#pragma once

#include "security/xml/SBXMLCoreNode.h"

namespace selvaro {

class TElXMLCustomElement;

// An output formatter that element objects may hand their elements to.
class TElXMLCustomFormatter {
 public:
  virtual ~TElXMLCustomFormatter() = default;
  virtual void AppendElement(TElXMLDOMElement* parent, TElXMLDOMElement* child) = 0;
  virtual void AppendElement(TElXMLDOMElement* parent, TElXMLCustomElement* child, TElXMLDOMDocument* document) = 0;
  virtual void AppendElementWithText(TElXMLDOMElement* parent, TElXMLDOMElement* child, const UString& childText,
                                     TElXMLTextType childTextType) = 0;
  virtual void AppendText(TElXMLDOMElement* parent, const UString& text, TElXMLTextType textType) = 0;
  virtual void InsertBefore(TElXMLDOMElement* parent, TElXMLDOMNode* childRef, TElXMLCustomElement* child,
                            TElXMLDOMDocument* document) = 0;
  virtual void Clear() = 0;
  virtual void Push(TElXMLDOMElement* element) = 0;
  virtual void Pop() = 0;
};

// Base of every XML-DSig and XAdES element object. It points to the DOM element it was last
// loaded from or saved to, without owning it.
class TElXMLCustomElement {
 public:
  TElXMLCustomElement() = default;
  virtual ~TElXMLCustomElement() = default;
  virtual void Clear() { FXMLElement = nullptr; }
  virtual void LoadFromXML(TElXMLDOMElement* element) = 0;
  virtual TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) = 0;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document) { return SaveToXML(document, nullptr); }
  TElXMLDOMElement* GetXMLElement() const { return FXMLElement; }

 protected:
  TElXMLDOMElement* FXMLElement = nullptr;
};

}  // namespace selvaro
