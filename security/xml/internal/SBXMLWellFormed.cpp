/*
 * Tells whether comments, processing instructions, character data and attribute lists keep the XML
 * rules a load enforces. The two fault functions return a message or null, using the shared
 * character table, and NormalizeCharacterData also builds the text with its line ends folded. Both
 * attribute checks go through FirstRepeat and differ only in the key they give it.
 */
#include "security/xml/internal/SBXMLWellFormed.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

namespace selvaro::xmlinternal {

const char* CommentFault(UStringView text) {
  if (text.find(u"--") != UStringView::npos || (!text.empty() && text.back() == u'-'))
    return "TElXMLDOMComment: \"--\" not allowed in a comment";
  return nullptr;
}

bool IsReservedTarget(UStringView target) { return target.size() == 3 && StringToLower(target) == u"xml"; }

const char* ProcessingInstructionFault(UStringView text) {
  const uint32_t* cls = CharClassTable();
  size_t target = 0;
  while (target < text.size() && (cls[text[target]] & (target == 0 ? ccNameStart : ccNameChar))) ++target;
  // Comes before the empty-target test and looks at the whole target: "xml version" stops at three
  // units and is refused, while "xml-stylesheet" is a longer name and passes.
  if (IsReservedTarget(text.substr(0, target))) return "you can't use \"<?xml\" here";
  if (target == 0) return "TElXMLDOMProcessingInstruction: target expected";
  if (target < text.size() && !(cls[text[target]] & ccBlank))
    return "TElXMLDOMProcessingInstruction: blank expected after the target";
  return nullptr;
}

bool NormalizeCharacterData(const uint32_t* classes, UStringView in, bool normalizeNEL, UString& out) {
  out.clear();
  out.reserve(in.size());
  const char16_t* const end = in.data() + in.size();
  for (const char16_t* q = in.data(); q < end;) {
    if (classes[*q] & ccNotChar) return false;
    // Moves q itself, by two units for a folded CR LF, so the loop has no step of its own: "a",
    // CR, LF, "b" come out as three units.
    out.push_back(TakeNormalizedUnit(q, end, normalizeNEL, false, classes));
  }
  return true;
}

namespace {

// The first item, in document order, whose key an item before it has (key: a tuple of interned
// names, or none for items that take no part). A few items are compared pairwise, more sorted.
template <class Key>
const TElXMLDOMAttr* FirstRepeat(std::span<TElXMLDOMNode* const> items, Key key) {
  const size_t n = items.size();
  auto attr = [&](size_t i) { return static_cast<const TElXMLDOMAttr*>(items[i]); };
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      const auto ki = key(*attr(i));
      if (!ki) continue;
      for (size_t j = 0; j < i; ++j)
        if (key(*attr(j)) == ki) return attr(i);
    }
    return nullptr;
  }
  using K = typename std::invoke_result_t<Key, const TElXMLDOMAttr&>::value_type;
  std::vector<std::pair<K, size_t>> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (const auto k = key(*attr(i))) keys.emplace_back(*k, i);
  std::sort(keys.begin(), keys.end());
  size_t first = n;
  // Pairs sort by key, then by index, so equal keys stand together and the later of two neighbours
  // is a repeat. With repeats at items 9 and 5 the smaller, 5, is the answer, as in the pairwise
  // branch.
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i].first == keys[i - 1].first) first = std::min(first, keys[i].second);
  return first < n ? attr(first) : nullptr;
}

}  // namespace

const TElXMLDOMAttr* RepeatedQualifiedName(std::span<TElXMLDOMNode* const> items) {
  return FirstRepeat(items, [](const TElXMLDOMAttr& a) {
    return std::optional(std::pair(&a.PrefixRef(), &a.LocalNameRef()));
  });
}

const TElXMLDOMAttr* RepeatedExpandedName(std::span<TElXMLDOMNode* const> items) {
  return FirstRepeat(items, [](const TElXMLDOMAttr& a) {
    using Key = std::pair<const UString*, const UString*>;
    // An attribute in no namespace gets no key, so it never counts as a repeat here.
    return a.NamespaceURIRef().empty() ? std::optional<Key>() : std::optional(Key(&a.NamespaceURIRef(), &a.LocalNameRef()));
  });
}

}  // namespace selvaro::xmlinternal
