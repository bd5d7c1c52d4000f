// Frees a freshly made element when writing its children fails, unless it was placed or released.
#pragma once

#include "security/xml/SBXMLCore.h"

namespace selvaro {

class ElementGuard {
 public:
  ElementGuard(TElXMLDOMDocument* doc, TElXMLDOMElement* e) : fDoc(doc), fE(e) {}
  ~ElementGuard() {
    if (fE && !fE->GetParentNode()) fDoc->FreeNode(fE);
  }
  TElXMLDOMElement* Release() {
    TElXMLDOMElement* e = fE;
    fE = nullptr;
    return e;
  }
  ElementGuard(const ElementGuard&) = delete;
  ElementGuard& operator=(const ElementGuard&) = delete;

 private:
  TElXMLDOMDocument* fDoc;
  TElXMLDOMElement* fE;
};

}  // namespace selvaro
