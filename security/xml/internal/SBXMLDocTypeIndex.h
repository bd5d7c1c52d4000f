// The declarations of a document type by the element (and attribute) they are for: the attribute
// defaults, declared types and namespace defaults of one element are found without a look at
// those of every other element, so that reading, saving or canonicalizing a document takes time
// in proportion to the declarations its elements take, whatever else the document type declares.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace selvaro::xmlinternal {

// Hashes and compares a UString key with a view of one, so that a look-up builds no string.
struct TElXMLNameHash {
  using is_transparent = void;
  size_t operator()(UStringView s) const noexcept { return std::hash<UStringView>()(s); }
};
struct TElXMLNameEqual {
  using is_transparent = void;
  bool operator()(UStringView a, UStringView b) const noexcept { return a == b; }
};
template <class T>
using TElXMLNameMap = std::unordered_map<UString, T, TElXMLNameHash, TElXMLNameEqual>;

// Places in a document type's lists (fDefAttrs, fAttrTypes, fNSDefaults), kept as the lists grow.
class TElXMLDocTypeIndex {
 public:
  void Clear() {
    fDefaults.clear();
    fTypes.clear();
    fNSDefaults.clear();
    fNSDefaultsOf.clear();
  }
  void ClearTypes() { fTypes.clear(); }
  void ClearDefaults() {
    fDefaults.clear();
    fNSDefaults.clear();
    fNSDefaultsOf.clear();
  }
  // The default at place of an element's attribute list.
  void AddDefault(UStringView element, size_t place) { fDefaults[UString(element)].push_back(uint32_t(place)); }
  // The type at place, unless the attribute has one already (the first declaration binds): false
  // then.
  bool AddType(UStringView element, UStringView attribute, size_t place) {
    return fTypes.try_emplace(PairKey(element, attribute), uint32_t(place)).second;
  }
  // The namespace default at place (for prefix, "" the default namespace).
  void AddNamespaceDefault(UStringView element, UStringView prefix, size_t place) {
    fNSDefaults.try_emplace(PairKey(element, prefix), uint32_t(place));
    fNSDefaultsOf[UString(element)].push_back(uint32_t(place));
  }

  // The places of the defaults declared for the element of that qualified name, in declaration
  // order; none when it has none.
  const std::vector<uint32_t>* Defaults(UStringView element) const { return Find(fDefaults, element); }
  // The place of the attribute's type; -1 when none is declared.
  int64_t Type(UStringView element, UStringView attribute) const {
    auto it = fTypes.find(UStringView(PairKey(element, attribute)));
    return it == fTypes.end() ? -1 : int64_t(it->second);
  }
  // The place of the first namespace default for the element and prefix; -1 when none.
  int64_t NamespaceDefault(UStringView element, UStringView prefix) const {
    auto it = fNSDefaults.find(UStringView(PairKey(element, prefix)));
    return it == fNSDefaults.end() ? -1 : int64_t(it->second);
  }
  // The places of the element's namespace defaults, in declaration order; none when it has none.
  const std::vector<uint32_t>* NamespaceDefaults(UStringView element) const { return Find(fNSDefaultsOf, element); }

 private:
  // Element and attribute (or prefix) in one key: a name holds no blank, so the blank between
  // them keeps every pair apart.
  static UString PairKey(UStringView element, UStringView name) {
    UString key;
    key.reserve(element.size() + 1 + name.size());
    key.append(element).append(1, u' ').append(name);
    return key;
  }
  static const std::vector<uint32_t>* Find(const TElXMLNameMap<std::vector<uint32_t>>& map, UStringView element) {
    auto it = map.find(element);
    return it == map.end() ? nullptr : &it->second;
  }

  TElXMLNameMap<std::vector<uint32_t>> fDefaults;
  TElXMLNameMap<uint32_t> fTypes;
  TElXMLNameMap<uint32_t> fNSDefaults;
  TElXMLNameMap<std::vector<uint32_t>> fNSDefaultsOf;
};

// The names of the attributes an element carries itself, asked once for each default its document
// type gives it: an element that carries many answers through sets made once, not a look at each
// of its attributes for each default.
class TElXMLWrittenNames {
 public:
  explicit TElXMLWrittenNames(const TElXMLDOMElement& e);
  // Whether it carries an attribute of that qualified name (as HasAttribute).
  bool Has(UStringView qname) const;
  // Whether it declares prefix ("" the default namespace) itself.
  bool Declares(UStringView prefix) const;
  // Whether it carries an attribute, not a declaration, of that expanded name.
  bool HasExpanded(UStringView uri, UStringView local) const;

 private:
  // Up to this many attributes a look at each is quicker than sets.
  static constexpr size_t kFew = 8;
  const TElXMLDOMElement& fElement;
  bool fIndexed = false;
  std::unordered_set<UString, TElXMLNameHash, TElXMLNameEqual> fNames, fDeclared, fExpanded;
};

// An expanded name as one key: local name, a blank (which no name holds), namespace.
UString XMLExpandedKey(UStringView uri, UStringView local);

}  // namespace selvaro::xmlinternal
