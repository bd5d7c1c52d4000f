// The namespace declarations in scope along a walk down a tree, and the names of each element
// entered bound as the save writes them: a name keeps its prefix where that prefix stands for its
// namespace or can be declared for it there; otherwise it takes another prefix bound to its
// namespace, or a fresh one. The plain save, the canonical save and every canonical form walk
// with it, so that they bind alike; each step costs the same however deep the tree is and however
// many prefixes are in scope.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

// Strings looked up by views of text.
struct TElXMLViewHash {
  using is_transparent = void;
  size_t operator()(UStringView s) const noexcept { return std::hash<UStringView>{}(s); }
};

// Prefixes bound to namespace URIs, level by level (an element a level): what a level binds goes
// when the walk leaves it.
class TElXMLPrefixScope {
 public:
  enum class Kind : uint8_t { Written, Defaulted, Added };
  struct Binding {
    UStringView prefix, uri;
    // The attribute that makes it (once a save wrote it into the tree, also one it adds); none
    // for a document type's default or a declaration only a walk's view holds.
    const TElXMLDOMAttr* source;
    // The element that makes it.
    const TElXMLDOMElement* owner;
    Kind kind;
    uint32_t level;
    // The binding of the same prefix it hides, or -1.
    int32_t hidden;
    // Text found equal to uri before (a name's namespace, shared across the document): the same
    // text compares by address.
    mutable const char16_t* same;
  };

  void Clear();
  void Open();
  void Close();
  size_t Depth() const { return fLevels.size(); }
  // Binds prefix at the innermost level; a prefix that level binds already keeps its first
  // binding (false).
  bool Bind(UStringView prefix, UStringView uri, const TElXMLDOMAttr* source, Kind kind,
            const TElXMLDOMElement* owner = nullptr);
  // The binding of prefix in scope, or none. The text of every prefix given to the scope must
  // stay where it is while the scope lives (it is looked up by its address first), except with
  // FindPassing.
  const Binding* Find(UStringView prefix) const { return AtSlot(SlotOf(prefix, true)); }
  const Binding* FindPassing(UStringView prefix) const { return AtSlot(SlotOf(prefix, false)); }
  // The innermost level's binding of prefix, or none.
  Binding* AtThisLevel(UStringView prefix);
  const Binding* Hidden(const Binding& b) const { return b.hidden < 0 ? nullptr : &fBindings[size_t(b.hidden)]; }
  // Whether b is the binding of its prefix in scope.
  bool InScope(const Binding& b) const { return Find(b.prefix) == &b; }
  std::span<const Binding> All() const { return fBindings; }
  std::span<const Binding> ThisLevel() const {
    return fLevels.empty() ? std::span<const Binding>() : std::span<const Binding>(fBindings).subspan(fLevels.back());
  }
  // A number for prefix, the same for as long as the scope lives (for marks kept beside it), and
  // the binding in scope of the prefix of a slot.
  uint32_t Slot(UStringView prefix);
  const Binding* FindAt(uint32_t slot) const { return AtSlot(int32_t(slot)); }

 private:
  int32_t SlotOf(UStringView prefix, bool cache) const;
  const Binding* AtSlot(int32_t slot) const {
    return slot < 0 || fTop[size_t(slot)] < 0 ? nullptr : &fBindings[size_t(fTop[size_t(slot)])];
  }
  std::vector<Binding> fBindings;
  std::vector<uint32_t> fSlotOfBinding;
  // Where each open level's bindings start.
  std::vector<size_t> fLevels;
  // Per slot: the binding in scope, or -1. Slot 0 is the empty prefix.
  std::vector<int32_t> fTop{-1};
  std::unordered_map<UString, uint32_t, TElXMLViewHash, std::equal_to<>> fSlots;
  // Prefixes looked up by the address of their text: a document's names are shared, and a
  // large document repeats a few.
  struct Cached {
    const char16_t* data = nullptr;
    size_t size = 0;
    int32_t slot = -1;
  };
  mutable std::array<Cached, 64> fCache{};
};

// How the save writes the names of the element entered last.
struct TElXMLBoundNames {
  // The element's prefix.
  UStringView element;
  // Its attributes' prefixes by position; past the end (or all, when empty), as the tree holds
  // them.
  std::vector<UStringView> attributes;
  // Declarations the save adds to the element that the tree does not hold, in order.
  std::vector<std::pair<UStringView, UStringView>> added;
  // The element's name can be bound nowhere where it stands (no namespace under a default
  // namespace the element itself declares).
  bool unbound = false;
  UStringView AttributePrefix(const TElXMLDOMElement& e, size_t i) const;
};

class TElXMLDeclarationScope {
 public:
  // apply: what the save binds is written into the tree (added declarations, prefixes taken), as
  // a save and the inclusive forms leave it; otherwise the tree stays as it is and Names() tells.
  explicit TElXMLDeclarationScope(bool apply = true) : fApply(apply) {}
  // Starts below parent: the elements above it are entered, outermost first, and their names bound
  // in this view only (the tree above is not changed).
  void Reset(TElXMLDOMNode* parent);
  // Starts empty: the caller enters the elements above the walk itself.
  void Clear();
  // Enters e: its declarations (written, and those its document type gives it by default) join the
  // scope, then its names are bound.
  void Enter(TElXMLDOMElement& e);
  // Leaves the element entered last.
  void Leave();
  // Enters every element of top's subtree (top included) and leaves it again: with apply, the
  // subtree then holds what a save binds.
  void BindSubtree(TElXMLDOMElement& top);
  const TElXMLBoundNames& Names() const { return fNames; }
  // The prefix an open element is written with, the innermost one's last.
  UStringView ElementPrefix() const { return fElementPrefix.back(); }
  const TElXMLPrefixScope& Bindings() const { return fScope; }

 private:
  void PushDeclarations(const TElXMLDOMElement& e);
  // reconcile: below declarations the save added, a name whose prefix does not stand for its
  // namespace first takes one that does, as the DOM's prefix update would give it.
  void Bind(TElXMLDOMElement& e, bool reconcile);
  // The prefix a name (prefix, in uri) takes at the element entered last, in prefix; false when
  // it can take none there.
  bool Settle(UStringView& prefix, UStringView uri);
  bool Resolves(UStringView prefix, UStringView uri) const { return Resolves(fScope.Find(prefix), prefix, uri); }
  // The same with the binding of prefix in scope, b.
  static bool Resolves(const TElXMLPrefixScope::Binding* b, UStringView prefix, UStringView uri);
  UStringView OtherPrefix(UStringView uri);
  // The nearest prefix (not the default) that stands for uri here; empty when none does.
  UStringView DeclaredPrefixFor(UStringView uri);
  UStringView FreshPrefix();
  void Declare(UStringView prefix, UStringView uri);
  void Keep(UStringView prefix) { KeepSlot(fScope.Slot(prefix)); }
  void KeepSlot(uint32_t slot) {
    if (slot >= fKept.size()) fKept.resize(slot + 16, 0);
    fKept[slot] = fGeneration;
  }
  bool IsKept(uint32_t slot) const { return slot < fKept.size() && fKept[slot] == fGeneration; }
  void IndexByUri(size_t binding);

  bool fApply;
  TElXMLPrefixScope fScope;
  TElXMLDOMElement* fEntering = nullptr;
  TElXMLBoundNames fNames;
  std::vector<UStringView> fElementPrefix;
  // The first "nsN" a fresh prefix may take, per open element.
  std::vector<size_t> fFreshFrom;
  // Per open element: the save added declarations to it or to an element above it. Below such
  // an element a name first takes the default namespace or a prefix declared for its namespace,
  // as after any declaration the DOM makes.
  std::vector<uint8_t> fBelowAdded;
  // Prefixes some name of the element being bound relies on (marked with its generation).
  std::vector<uint64_t> fKept;
  uint64_t fGeneration = 0;
  // Bindings by namespace URI, made the first time a name needs another prefix (built trees
  // only), and kept up from then on.
  std::unordered_map<UString, std::vector<uint32_t>, TElXMLViewHash, std::equal_to<>> fByUri;
  bool fByUriKept = false;
  // Fresh prefixes and declared values made of several nodes, kept while the scope lives.
  std::deque<UString> fText;
  // The document type whose defaults declare namespaces, found at the first element entered.
  const TElXMLDOMDocumentType* fDefaults = nullptr;
  bool fDefaultsKnown = false;
};

}  // namespace selvaro::xmlinternal
