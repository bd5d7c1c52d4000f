// X.501 attribute lists (type with a SET OF values) and AlgorithmIdentifier helpers over
// separately held identifier and parameter octets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"
#include "security/base/SBUtils.h"
#include "security/asn1/SBASN1Tree.h"

namespace selvaro {

inline constexpr int32_t SB_PKCS7_ERROR_INVALID_ALGORITHM = 7694;  // 0x1E0E
inline constexpr int32_t SB_PKCS7_ERROR_INVALID_ATTRIBUTES = 7701;  // 0x1E15

class TElPKCS7Attributes {
 public:
  int32_t GetCount() const { return static_cast<int32_t>(FAttributes.size()); }
  // Grows with empty entries (empty type and raw sequence, no values) or shrinks from the end.
  void SetCount(int32_t value);
  void Clear();

  // A copy of the type; empty out of range.
  ByteArray GetAttribute(int32_t index) const;
  // Ignored out of range.
  void SetAttribute(int32_t index, const ByteArray& value);
  ByteArray GetRawAttributeSequence(int32_t index) const;
  void SetRawAttributeSequence(int32_t index, const ByteArray& value);
  // The attribute's values, each a complete DER element, owned by this list; null out of range.
  TElByteArrayList* GetValues(int32_t index) const;

  int32_t FindAttribute(const ByteArray& oid) const;
  bool Remove(int32_t index);
  // Appends copies of every attribute to `dest`.
  void Copy(TElPKCS7Attributes* dest) const;

  // The whole list as a SET of attributes, with the two-call size protocol.
  bool SaveToBuffer(uint8_t* buffer, size_t& size) const;
  bool LoadFromBuffer(ByteSpan buffer);

  // Sorts into DER SET OF order by the raw sequences, computing the missing ones first.
  void SortLexicographically();
  void RecalculateRawAttributeSequences();

 private:
  bool InRange(int32_t index) const { return index >= 0 && index < GetCount(); }
  void QuickSort(int32_t left, int32_t right);
  void Swap(int32_t a, int32_t b);

  std::vector<ByteArray> FAttributes;
  std::vector<ByteArray> FRawAttributeSequences;
  std::vector<std::unique_ptr<TElByteArrayList>> FValues;
};

// Writes every attribute as a SEQUENCE of its OID and a SET of its values into `tag`.
void SaveAttributes(TElASN1ConstrainedTag& tag, const TElPKCS7Attributes& attributes, uint8_t tagId);
// Reads a list of attribute SEQUENCEs: 0, or 7701 for a malformed one.
int32_t ProcessAttributes(const TElASN1CustomTag& tag, TElPKCS7Attributes& attributes);
// DER SET OF order: zero-padded to the longer length, the first differing pair decides.
int32_t CompareLex(const ByteArray& a, const ByteArray& b);
// `parameters` must be a complete DER element; empty parameters write NULL only with writeNull.
void SaveAlgorithmIdentifier(TElASN1ConstrainedTag& tag, const ByteArray& algorithm, const ByteArray& parameters,
                             uint8_t tagId = 0, bool writeNull = true);
// 0, or 7694 for a malformed identifier; `parameters` gets the second element's whole DER.
int32_t ProcessAlgorithmIdentifier(const TElASN1CustomTag& tag, ByteArray& algorithm, ByteArray& parameters,
                                   bool implicitTagging = false);

}  // namespace selvaro
