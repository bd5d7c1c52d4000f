/*
 * Holds an ordered vector of strings and calls an optional callback after it is modified. The
 * mutators check the index first, so a bad one raises before anything changes or is announced.
 * Search ignores ASCII case, and the whole list converts to and from line-broken text.
 */
#include "security/base/SBStringList.h"

#include "security/base/SBErrors.h"
#include "security/base/SBUtils.h"

namespace selvaro {

namespace {
// Folds only a to z, one unit to one unit, so é and É stay different and lengths never change.
char16_t FoldCase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
}  // namespace

void TElStringList::Changed() {
  if (OnChange) OnChange(*this);
}

int32_t TElStringList::Add(UString s) {
  FItems.push_back(std::move(s));
  Changed();
  return Count() - 1;
}

void TElStringList::Insert(int32_t index, UString s) {
  if (index < 0 || index > Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
  FItems.insert(FItems.begin() + index, std::move(s));
  Changed();
}

void TElStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TElStringList::Clear() {
  // Clearing an empty list sends no notification, whereas SetText notifies even if nothing
  // changed.
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

const UString& TElStringList::Strings(int32_t index) const {
  if (index < 0 || index >= Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
  return FItems[static_cast<size_t>(index)];
}

void TElStringList::SetStrings(int32_t index, UString s) {
  if (index < 0 || index >= Count()) throw ERadadeRadizavoError(SIndexOutOfBounds);
  FItems[static_cast<size_t>(index)] = std::move(s);
  Changed();
}

int32_t TElStringList::IndexOf(UStringView s) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    const UString& item = FItems[i];
    // Folding keeps the length, so a size mismatch rules an item out before its characters are
    // compared.
    if (item.size() != s.size()) continue;
    bool same = true;
    for (size_t k = 0; k < s.size() && same; ++k) same = FoldCase(item[k]) == FoldCase(s[k]);
    if (same) return static_cast<int32_t>(i);
  }
  return -1;
}

UString TElStringList::Text() const {
  UString r;
  for (const auto& item : FItems) {
    r += item;
    r += u"\r\n";
  }
  return r;
}

// text must not view an item of this list, because the items are cleared before it is read. A
// trailing break adds no empty item: "a\r\n\r\nb\r\n" gives "a", "" and "b".
void TElStringList::SetText(UStringView text) {
  FItems.clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t e = i;
    while (e < text.size() && text[e] != u'\r' && text[e] != u'\n') ++e;
    FItems.emplace_back(text.substr(i, e - i));
    if (e < text.size() && text[e] == u'\r') {
      ++e;
      if (e < text.size() && text[e] == u'\n') ++e;
    } else if (e < text.size()) {
      ++e;  // LF
    }
    i = e;
  }
  Changed();
}

}  // namespace selvaro
