// What element objects share to write back what they read and did not change: a comparison of
// two subtrees, the element pointers an object keeps, and the writing of a part as read.
#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/xml/SBXMLCore.h"

namespace selvaro {

// The element pointers an object and its parts keep (those its save sets), in the order of its
// parts; none stands for an optional part the object does not have. Two objects of one shape
// collect as many, in the same order.
using TElXMLElementSlots = std::vector<TElXMLDOMElement**>;

// Whether two subtrees are alike node for node: the same names, prefixes, attributes in their
// order and values, and text, each node with as many children.
bool XMLSameTree(const TElXMLDOMNode* a, const TElXMLDOMNode* b);

// The child node of parent at index (counting every kind of node), none past the last.
const TElXMLDOMNode* XMLChildAt(const TElXMLDOMNode* parent, int32_t index);
inline TElXMLDOMNode* XMLChildAt(TElXMLDOMNode* parent, int32_t index) {
  return const_cast<TElXMLDOMNode*>(XMLChildAt(static_cast<const TElXMLDOMNode*>(parent), index));
}
// The place of child among parent's child nodes, -1 when none or not a child.
int32_t XMLChildIndex(const TElXMLDOMNode* parent, const TElXMLDOMNode* child);

// A deep copy of node in a document of its own, kept: a model writes back what it read from that
// copy, whatever becomes of the tree read (a save put in its place, the element removed). The
// previous copy kept goes; none for none.
TElXMLDOMNode* KeepXMLCopy(const TElXMLDOMNode* node, std::unique_ptr<TElXMLDOMDocument>& kept);

// Prefixes and the namespaces they are bound to, the nearest declaration of each.
using TElXMLBindings = std::vector<std::pair<UString, UString>>;

// The prefixes in scope at element from the declarations of its ancestors (from its parent up, the
// nearest of each; the default namespace left out).
TElXMLBindings XMLBindingsInScope(const TElXMLDOMNode* element);

// Declares on element each binding of scope that is not in force there: bound by no declaration
// of its tree up to the tree's root, nor above (the bindings above that tree), or bound otherwise.
// A copy kept of an element read is so written with the prefixes its text names bound as they
// were where it was read, wherever the elements around it were written anew.
void XMLDeclareBindings(TElXMLDOMElement& element, const TElXMLBindings& scope, const TElXMLBindings& above);

// Points each pointer of to at the element its counterpart in from points at; false, and nothing
// moved, when the two are not of one shape.
bool TakeElements(const TElXMLElementSlots& to, const TElXMLElementSlots& from);

// Writes part into document where it was read from; copy is a deep copy, free in document, of
// the element it was read from (in the shape it is to be written in). While the model makes of
// copy what it makes of part now (a fresh object read from copy saves as part saves), nothing
// part holds changed since it was read: copy is what is written, and part points at its
// elements. Otherwise part is written as the model writes it, and copy is freed. Errors of
// part's own save pass on; a copy that reads otherwise (out of its place) leaves the model's
// writing. T has LoadFromXML, SaveToXML(document, formatter) and CollectElements.
template <class T>
TElXMLDOMElement* WriteAsRead(T& part, std::unique_ptr<T> fresh, TElXMLDOMElement* copy, TElXMLDOMDocument* document,
                              bool& unchanged) {
  unchanged = false;
  TElXMLDOMElement* written = part.SaveToXML(document, nullptr);
  bool same = false;
  try {
    fresh->LoadFromXML(copy);
    TElXMLElementSlots read;
    fresh->CollectElements(read);
    // Where the fresh object's parts point now: into copy, before its save moves them.
    std::vector<TElXMLDOMElement*> at;
    for (TElXMLDOMElement** slot : read) at.push_back(slot ? *slot : nullptr);
    TElXMLDOMDocument scratch;
    if (written && XMLSameTree(fresh->SaveToXML(&scratch, nullptr), written)) {
      for (size_t i = 0; i < read.size(); ++i)
        if (read[i]) *read[i] = at[i];
      TElXMLElementSlots mine;
      part.CollectElements(mine);
      same = TakeElements(mine, read);
    }
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  if (!same) {
    document->FreeNode(copy);
    return written;
  }
  unchanged = true;
  if (written) document->FreeNode(written);
  return copy;
}

}  // namespace selvaro
