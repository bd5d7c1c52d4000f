// The signer's formatter: notes what element objects append through it and hands it to the
// formatting events once it stands in the document, where its depth and path are known.
#include "security/xmldsig/SBXMLSigner.h"

namespace selvaro {

namespace {

// The element's depth below the document element and the names on the way down to it.
void Place(TElXMLDOMElement* element, int32_t& level, UString& path) {
  // The walk up stops at the first parent that is not an element, normally the document node. For
  // ds:Signature directly under the document element a, the chain is {ds:Signature, a}, so level
  // is 2 - 1 = 1 and the reversed walk gives "/a/ds:Signature". An element not yet attached would
  // count from the top of its own subtree, which is why placement waits until Apply.
  std::vector<TElXMLDOMNode*> chain;
  for (TElXMLDOMNode* n = element; n && n->GetNodeType() == ELEMENT_NODE; n = n->GetParentNode()) chain.push_back(n);
  level = static_cast<int32_t>(chain.size()) - 1;
  path.clear();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += u'/';
    path += (*it)->GetNodeName();
  }
}

UString TextOf(const TElXMLDOMElement* element) {
  UString text;
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling())
    if (c->GetNodeType() == TEXT_NODE) text += c->GetNodeValue();
  return text;
}

// Decides whether whitespace may go before the end tag: in an element that holds only text it
// would become part of the value.
bool HoldsElements(const TElXMLDOMElement* element) {
  for (TElXMLDOMNode* c = element->GetFirstChild(); c; c = c->GetNextSibling())
    if (c->GetNodeType() == ELEMENT_NODE) return true;
  return false;
}

}  // namespace

// Only a reference to the signer is kept, so the signer must outlive the formatter.
TElXMLFormatter::TElXMLFormatter(TElXMLSigner& sender, TSBXMLFormatElementEvent onFormatElement,
                                 TSBXMLFormatTextEvent onFormatText)
    : FSender(sender), FOnFormatElement(std::move(onFormatElement)), FOnFormatText(std::move(onFormatText)) {}

void TElXMLFormatter::AppendElement(TElXMLDOMElement* parent, TElXMLDOMElement* child) {
  if (!parent || !child) return;
  parent->AppendChild(child);
  FElements.insert(child);
}

void TElXMLFormatter::AppendElement(TElXMLDOMElement* parent, TElXMLCustomElement* child, TElXMLDOMDocument* document) {
  // SaveToXML gets this same formatter, so what the child appends through it is noted as well,
  // before the child itself.
  if (child) AppendElement(parent, child->SaveToXML(document, this));
}

void TElXMLFormatter::AppendElementWithText(TElXMLDOMElement* parent, TElXMLDOMElement* child, const UString& childText,
                                            TElXMLTextType childTextType) {
  if (!child) return;
  if (!childText.empty()) child->AppendChild(child->GetOwnerDocument()->CreateTextNode(childText));
  // Noted even when the text is empty, so the text event still gets to see the element.
  FTexts[child] = childTextType;
  AppendElement(parent, child);
}

void TElXMLFormatter::AppendText(TElXMLDOMElement* parent, const UString& text, TElXMLTextType textType) {
  if (!parent) return;
  if (!text.empty()) parent->AppendChild(parent->GetOwnerDocument()->CreateTextNode(text));
  FTexts[parent] = textType;
}

void TElXMLFormatter::InsertBefore(TElXMLDOMElement* parent, TElXMLDOMNode* childRef, TElXMLCustomElement* child,
                                   TElXMLDOMDocument* document) {
  if (!parent || !child) return;
  TElXMLDOMElement* e = child->SaveToXML(document, this);
  parent->InsertBefore(e, childRef);
  FElements.insert(e);
}

void TElXMLFormatter::Clear() {
  FElements.clear();
  FTexts.clear();
  FStack.clear();
}

// The event runs while the old children still stand, and may change the text or empty it. The
// result is not noted, so a later Apply does not pass it to the event again.
void TElXMLFormatter::SetText(TElXMLDOMElement* element, const UString& text, TElXMLTextType textType) {
  UString laid = text;
  if (FOnFormatText) {
    int32_t level;
    UString path;
    Place(element, level, path);
    FOnFormatText(FSender, laid, textType, level, path);
  }
  element->ClearChilds();
  if (!laid.empty()) element->AppendChild(element->GetOwnerDocument()->CreateTextNode(laid));
}

void TElXMLFormatter::Apply(TElXMLDOMElement* root) {
  // The next node is found after the body has run: whitespace put before e is already behind the
  // walk, and whitespace appended inside e is met next and skipped as no element. Notes for
  // elements outside root stay for a later Apply.
  for (TElXMLDOMNode* n = root; n; n = XMLNextInSubtree(n, root)) {
    if (n->GetNodeType() != ELEMENT_NODE) continue;
    auto* e = static_cast<TElXMLDOMElement*>(n);
    if (auto text = FTexts.find(e); text != FTexts.end()) {
      TElXMLTextType type = text->second;
      // Dropped before the event is called, so each noted text is handed over once.
      FTexts.erase(text);
      SetText(e, TextOf(e), type);
    }
    // The erase stands first, so the note is used up even when there is no element event.
    if (!FElements.erase(e) || !FOnFormatElement) continue;
    int32_t level;
    UString path, start, end;
    Place(e, level, path);
    FOnFormatElement(FSender, e, level, path, start, end);
    TElXMLDOMDocument* document = e->GetOwnerDocument();
    TElXMLDOMNode* parent = e->GetParentNode();
    // Text stands only inside an element: a signature that is the document element gets none before it.
    if (!start.empty() && parent && parent->GetNodeType() == ELEMENT_NODE)
      parent->InsertBefore(document->CreateTextNode(start), e);
    if (!end.empty() && HoldsElements(e)) e->AppendChild(document->CreateTextNode(end));
  }
}

}  // namespace selvaro
