// The namespace declarations in scope along a walk down a tree: an element whose names are all
// declared is recognised without a lookup through its ancestors, and one that lacks a
// declaration (a built tree) gets it where it stands.
#pragma once

#include <deque>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

class TElXMLDeclarationScope {
 public:
  // Starts below parent: the declarations of parent and of the elements above it.
  void Reset(const TElXMLDOMNode* parent);
  // Enters e: its declarations join the scope. With addMissing, an element whose names lack a
  // declaration gets it first (TElXMLDOMElement::SetAbsentNS).
  // Returns whether every name of e is then bound to its namespace.
  bool Enter(TElXMLDOMElement& e, bool addMissing);
  // Leaves the element entered last.
  void Leave();

 private:
  struct Binding {
    UStringView prefix, uri;
    // The document's shared copy of uri once a name was found in it: later names compare by
    // address.
    mutable const UString* same = nullptr;
  };
  void Push(const TElXMLDOMElement& e);
  // The binding of prefix nearest in scope, the first one on its element; none when unbound.
  const Binding* Find(UStringView prefix) const;
  // What the element's own lookup would answer: prefix names uri here.
  bool IsBound(const UString& prefix, const UString& uri) const;
  bool Complete(const TElXMLDOMElement& e) const;

  std::vector<Binding> fBindings;
  // Pairs of a document's shared prefix and namespace found bound, while the bindings stay as
  // they were: the elements of a large document mostly repeat a few names.
  struct Known {
    const UString* prefix = nullptr;
    const UString* uri = nullptr;
    uint64_t generation = 0;
  };
  mutable Known fKnown[8];
  // The entry the next pair found bound takes.
  mutable size_t fNextKnown = 0;
  // Moves on whenever a binding comes or goes.
  uint64_t fGeneration = 1;
  // Where each entered element's declarations start, innermost last.
  std::vector<size_t> fMarks;
  // Declared values made of several nodes, kept while the scope lives.
  std::deque<UString> fBuiltValues;
  // The document type whose defaults declare namespaces, found at the first element entered.
  const TElXMLDOMDocumentType* fDefaults = nullptr;
  bool fDefaultsKnown = false;
};

}  // namespace selvaro::xmlinternal
