/*
 * Keeps an attribute list as three parallel vectors (type, raw encoding, values) and converts it
 * to and from ASN.1 trees. ProcessAttributes splits each attribute SEQUENCE into type and values
 * and keeps the SEQUENCE's own encoding beside them. SaveAttributes goes the other way and builds
 * from type and values, so the raw encodings serve as sort keys and as a record of the input, not
 * as its output. The functions at the end treat an AlgorithmIdentifier as two octet strings, the
 * second being a whole DER element.
 */
#include "security/asn1/SBAttributes.h"

#include <algorithm>

namespace selvaro {

namespace {

// One attribute SEQUENCE: the type and the SET of its values written as they are stored.
void BuildAttribute(TElASN1ConstrainedTag& seq, const ByteArray& type, const TElByteArrayList& values) {
  seq.SetTagId(0x30);
  seq.AddSimpleField(0x06, type);
  auto* set = static_cast<TElASN1ConstrainedTag*>(seq.GetField(seq.AddField(true)));
  set->SetTagId(0x31);
  for (int32_t i = 0; i < values.GetCount(); ++i) {
    TElASN1CustomTag* value = set->GetField(set->AddSimpleField(0x00, values.GetItem(i)));
    // A stored value is already a complete element; without this the placeholder tag 0x00 and a
    // length would be written in front of it.
    value->SetWriteHeader(false);
  }
}

}  // namespace

void TElPKCS7Attributes::SetCount(int32_t value) {
  // A negative count acts as zero.
  value = std::max(value, 0);
  while (GetCount() > value) Remove(GetCount() - 1);
  // The three vectors grow together, so an index valid in one is valid in all, and each entry gets
  // its own value list, so GetValues is never null in range.
  while (GetCount() < value) {
    FAttributes.emplace_back();
    FRawAttributeSequences.emplace_back();
    FValues.push_back(std::make_unique<TElByteArrayList>());
  }
}

void TElPKCS7Attributes::Clear() {
  FAttributes.clear();
  FRawAttributeSequences.clear();
  FValues.clear();
}

ByteArray TElPKCS7Attributes::GetAttribute(int32_t index) const {
  return InRange(index) ? FAttributes[static_cast<size_t>(index)] : ByteArray{};
}

void TElPKCS7Attributes::SetAttribute(int32_t index, const ByteArray& value) {
  if (InRange(index)) FAttributes[static_cast<size_t>(index)] = value;
}

ByteArray TElPKCS7Attributes::GetRawAttributeSequence(int32_t index) const {
  return InRange(index) ? FRawAttributeSequences[static_cast<size_t>(index)] : ByteArray{};
}

void TElPKCS7Attributes::SetRawAttributeSequence(int32_t index, const ByteArray& value) {
  if (InRange(index)) FRawAttributeSequences[static_cast<size_t>(index)] = value;
}

TElByteArrayList* TElPKCS7Attributes::GetValues(int32_t index) const {
  return InRange(index) ? FValues[static_cast<size_t>(index)].get() : nullptr;
}

int32_t TElPKCS7Attributes::FindAttribute(const ByteArray& oid) const {
  // With duplicate types the first entry wins; -1 means none.
  auto it = std::find(FAttributes.begin(), FAttributes.end(), oid);
  return it == FAttributes.end() ? -1 : static_cast<int32_t>(it - FAttributes.begin());
}

bool TElPKCS7Attributes::Remove(int32_t index) {
  if (!InRange(index)) return false;
  auto at = static_cast<std::ptrdiff_t>(index);
  FAttributes.erase(FAttributes.begin() + at);
  FRawAttributeSequences.erase(FRawAttributeSequences.begin() + at);
  FValues.erase(FValues.begin() + at);
  return true;
}

void TElPKCS7Attributes::Copy(TElPKCS7Attributes* dest) const {
  // Copying into itself must stop here: each append would raise GetCount() and the loop would
  // never end.
  if (dest == nullptr || dest == this) return;
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto at = static_cast<size_t>(i);
    dest->FAttributes.push_back(FAttributes[at]);
    dest->FRawAttributeSequences.push_back(FRawAttributeSequences[at]);
    auto values = std::make_unique<TElByteArrayList>();
    values->Assign(*FValues[at]);
    dest->FValues.push_back(std::move(values));
  }
}

bool TElPKCS7Attributes::SaveToBuffer(uint8_t* buffer, size_t& size) const {
  TElASN1ConstrainedTag tag;
  // Attributes go into the SET in list order; a caller that wants DER order runs
  // SortLexicographically first.
  SaveAttributes(tag, *this, 0x31);
  return tag.SaveToBuffer(buffer, size);
}

bool TElPKCS7Attributes::LoadFromBuffer(ByteSpan buffer) {
  TElASN1ConstrainedTag tree;
  // The parsed top-level elements are the children of `tree`, so exactly one SET is required. A
  // failure here leaves the list as it was, while one inside ProcessAttributes has already cleared
  // it.
  if (!tree.LoadFromBuffer(buffer) || tree.GetCount() != 1 || !tree.GetField(0)->CheckType(0x31, true)) return false;
  return ProcessAttributes(*tree.GetField(0), *this) == 0;
}

void TElPKCS7Attributes::RecalculateRawAttributeSequences() {
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto at = static_cast<size_t>(i);
    // A sequence that is present is kept byte for byte. The setters for type and values do not
    // empty this slot, so after an edit the caller must set it empty to have it rebuilt.
    if (!FRawAttributeSequences[at].empty()) continue;
    TElASN1ConstrainedTag seq;
    BuildAttribute(seq, FAttributes[at], *FValues[at]);
    FRawAttributeSequences[at] = ASN1SaveToByteArray(seq);
  }
}

// Exchanges all three parts of two entries; the indexes are not checked.
void TElPKCS7Attributes::Swap(int32_t a, int32_t b) {
  auto x = static_cast<size_t>(a), y = static_cast<size_t>(b);
  std::swap(FAttributes[x], FAttributes[y]);
  std::swap(FRawAttributeSequences[x], FRawAttributeSequences[y]);
  std::swap(FValues[x], FValues[y]);
}

void TElPKCS7Attributes::QuickSort(int32_t left, int32_t right) {
  while (left < right) {
    int32_t i = left, j = right;
    // The pivot is a copy because the swaps below can move the entry it came from.
    const ByteArray pivot = FRawAttributeSequences[static_cast<size_t>((left + right) / 2)];
    while (i <= j) {
      while (CompareLex(FRawAttributeSequences[static_cast<size_t>(i)], pivot) < 0) ++i;
      while (CompareLex(FRawAttributeSequences[static_cast<size_t>(j)], pivot) > 0) --j;
      if (i <= j) {
        if (i != j) Swap(i, j);
        ++i;
        --j;
      }
    }
    // Only the left part recurses; the right part is handled by the next pass of the loop.
    if (left < j) QuickSort(left, j);
    left = i;
  }
}

void TElPKCS7Attributes::SortLexicographically() {
  RecalculateRawAttributeSequences();
  if (GetCount() > 1) QuickSort(0, GetCount() - 1);
}

void SaveAttributes(TElASN1ConstrainedTag& tag, const TElPKCS7Attributes& attributes, uint8_t tagId) {
  tag.SetTagId(tagId);
  for (int32_t i = 0; i < attributes.GetCount(); ++i) {
    auto* seq = static_cast<TElASN1ConstrainedTag*>(tag.GetField(tag.AddField(true)));
    BuildAttribute(*seq, attributes.GetAttribute(i), *attributes.GetValues(i));
  }
}

int32_t ProcessAttributes(const TElASN1CustomTag& tag, TElPKCS7Attributes& attributes) {
  // The list is cleared before the checks, so after an error it holds the attributes read before
  // the malformed one.
  attributes.Clear();
  if (!tag.GetConstrained()) return SB_PKCS7_ERROR_INVALID_ATTRIBUTES;
  const auto& list = static_cast<const TElASN1ConstrainedTag&>(tag);
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const TElASN1CustomTag* child = list.GetField(i);
    if (!child->CheckType(0x30, true)) return SB_PKCS7_ERROR_INVALID_ATTRIBUTES;
    const auto& seq = static_cast<const TElASN1ConstrainedTag&>(*child);
    // Fields after the second are tolerated, but they survive only in the raw sequence.
    if (seq.GetCount() < 2 || !seq.GetField(0)->CheckType(0x06, false) || !seq.GetField(1)->CheckType(0x31, true))
      return SB_PKCS7_ERROR_INVALID_ATTRIBUTES;
    const auto& set = static_cast<const TElASN1ConstrainedTag&>(*seq.GetField(1));
    int32_t index = attributes.GetCount();
    attributes.SetCount(index + 1);
    attributes.SetAttribute(index, static_cast<const TElASN1SimpleTag&>(*seq.GetField(0)).GetContent());
    attributes.SetRawAttributeSequence(index, ASN1SaveToByteArray(seq));
    for (int32_t v = 0; v < set.GetCount(); ++v) attributes.GetValues(index)->Add(ASN1SaveToByteArray(*set.GetField(v)));
  }
  return 0;
}

int32_t CompareLex(const ByteArray& a, const ByteArray& b) {
  // Padding makes {31} and {31 00} compare equal, while {30 03} against {30 05} gives -2.
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int32_t x = i < a.size() ? a[i] : 0;
    int32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x - y;
  }
  return 0;
}

void SaveAlgorithmIdentifier(TElASN1ConstrainedTag& tag, const ByteArray& algorithm, const ByteArray& parameters,
                             uint8_t tagId, bool writeNull) {
  // Zero stands for a plain SEQUENCE; another value replaces that tag, as implicit tagging needs.
  tag.SetTagId(tagId == 0 ? 0x30 : tagId);
  tag.AddSimpleField(0x06, algorithm);
  if (parameters.empty() && !writeNull) return;
  if (parameters.empty()) {
    tag.AddSimpleField(0x05, {});
    return;
  }
  tag.GetField(tag.AddSimpleField(0x00, parameters))->SetWriteHeader(false);
}

int32_t ProcessAlgorithmIdentifier(const TElASN1CustomTag& tag, ByteArray& algorithm, ByteArray& parameters,
                                   bool implicitTagging) {
  if (!tag.GetConstrained() || (!implicitTagging && tag.GetTagId() != 0x30)) return SB_PKCS7_ERROR_INVALID_ALGORITHM;
  const auto& seq = static_cast<const TElASN1ConstrainedTag&>(tag);
  if (seq.GetCount() < 1 || seq.GetCount() > 2 || !seq.GetField(0)->CheckType(0x06, false))
    return SB_PKCS7_ERROR_INVALID_ALGORITHM;
  algorithm = static_cast<const TElASN1SimpleTag&>(*seq.GetField(0)).GetContent();
  // Absent parameters give an empty array and an explicit NULL gives 05 00, so the two stay
  // distinct. Both outputs are left untouched when the checks above fail.
  parameters = seq.GetCount() == 2 ? ASN1SaveToByteArray(*seq.GetField(1)) : ByteArray{};
  return 0;
}

}  // namespace selvaro
