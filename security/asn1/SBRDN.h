// Distinguished names as flat ordered attribute lists, their string-prepared comparison, and
// their text form. The providers also use the list as a generic OID-to-value parameter list.
#pragma once

#include <cstdint>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBStringList.h"
#include "security/base/SBTypes.h"
#include "security/base/SBUtils.h"
#include "security/asn1/SBASN1Tree.h"

namespace selvaro {

SELVARO_DECLARE_ERROR(EElRelativeDistinguishedNameError, ERadadeRadizavoError);

inline constexpr const char* SWrongRDNValueFormat = "Wrong RDN value format";

class TElRelativeDistinguishedName {
 public:
  TElRelativeDistinguishedName() = default;
  TElRelativeDistinguishedName(const TElRelativeDistinguishedName& source) { Assign(source); }
  TElRelativeDistinguishedName& operator=(const TElRelativeDistinguishedName& source) {
    Assign(source);
    return *this;
  }

  int32_t GetCount() const { return static_cast<int32_t>(FTypes.size()); }
  // Grows with empty attributes (tag 0x04, each in a SET of its own) or shrinks from the end.
  void SetCount(int32_t value);

  // Entry accessors; indexes must be in range.
  const ByteArray& GetOIDs(int32_t index) const { return FTypes.at(static_cast<size_t>(index)); }
  void SetOIDs(int32_t index, const ByteArray& value) { FTypes.at(static_cast<size_t>(index)) = value; }
  const ByteArray& GetValues(int32_t index) const { return FValues.at(static_cast<size_t>(index)); }
  const ByteArray& GetValue(int32_t index) const { return GetValues(index); }
  void SetValues(int32_t index, const ByteArray& value);
  uint8_t GetTags(int32_t index) const { return FTags.at(static_cast<size_t>(index)); }
  void SetTags(int32_t index, uint8_t value);
  int32_t GetGroups(int32_t index) const { return FGroups.at(static_cast<size_t>(index)); }
  void SetGroups(int32_t index, int32_t value) { FGroups.at(static_cast<size_t>(index)) = value; }
  // The cached prepared text of a value; empty until computed.
  const UString& GetNormValues(int32_t index) const { return FNormValues.at(static_cast<size_t>(index)); }

  void Clear();
  // Appends copies of `oid` and `value` as an RDN SET of its own; tag 0 stands for 0x04.
  int32_t Add(const ByteArray& oid, const ByteArray& value, uint8_t tag = 0);
  // An index out of range does nothing.
  void Remove(int32_t index);
  int32_t IndexOf(const ByteArray& oid) const;
  void GetValuesByOID(const ByteArray& oid, TElByteArrayList* values) const;
  ByteArray GetFirstValueByOID(const ByteArray& oid) const;
  UString GetStringValuesByOID(const ByteArray& oid, UStringView valueSeparator = u",",
                               bool encodeSpecialChars = false) const;
  UString GetFirstStringValueByOID(const ByteArray& oid, bool encodeSpecialChars = false) const;
  // Every attribute of `name` is here with equal type and value octets (and tag, unless ignored).
  bool Contains(const TElRelativeDistinguishedName& name, bool ignoreTags) const;

  bool LoadFromTag(const TElASN1ConstrainedTag& tag, bool ignoreTopSequence = false);
  bool LoadFromBuffer(const ByteArray& buffer, size_t startIndex, size_t count, bool ignoreTopSequence = false);
  bool SaveToTag(TElASN1ConstrainedTag& tag) const;
  ByteArray SaveToBuffer() const;
  bool LoadFromDNString(UStringView s, bool liberalMode);
  UString SaveToDNString() const;

  void Assign(const TElRelativeDistinguishedName& source);
  void AssignTo(TElRelativeDistinguishedName& dest) const { dest.Assign(*this); }
  // Appends copies of every attribute (cached texts included) to `dest` without clearing it.
  void CopyTo(TElRelativeDistinguishedName& dest) const;

 private:
  friend UString GetNormalizedRDNStringValue(const TElRelativeDistinguishedName& name, int32_t index);
  int32_t AddEntry(const ByteArray& oid, const ByteArray& value, uint8_t tag, int32_t group);

  std::vector<ByteArray> FTypes;
  std::vector<ByteArray> FValues;
  mutable std::vector<UString> FNormValues;
  std::vector<uint8_t> FTags;
  std::vector<int32_t> FGroups;
};

UString GetRDNStringValue(const TElRelativeDistinguishedName& name, int32_t index);
// String preparation for comparison: map, NFKC, prohibited and bidi removal, space handling.
UString GetNormalizedRDNString(UStringView s);
UString GetNormalizedRDNStringValue(const TElRelativeDistinguishedName& name, int32_t index);
UString MapUnicodeString(UStringView s, bool caseFolding);
UString InsignificantSpaceHandling(UStringView s);
UString RDNEncodeSpecialCharacters(UStringView s);

// Exact comparisons (type, value octets, tag) and comparisons of prepared text. Each attribute
// of the first name needs its own partner in the second; the strict forms also need equal counts.
bool CompareRDN(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2);
bool NonstrictCompareRDN(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2);
bool CompareRDNAsStrings(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2);
bool NonstrictCompareRDNAsStrings(const TElRelativeDistinguishedName& name1,
                                  const TElRelativeDistinguishedName& name2);

// Writes and reads names as text with a separator ("/" by default).
class TElRDNConverter {
 public:
  TElRDNConverter();
  const UString& GetSeparator() const { return FSeparator; }
  void SetSeparator(UStringView value) { FSeparator = UString(value); }
  bool GetInsertSeparatorPrefix() const { return FInsertSeparatorPrefix; }
  void SetInsertSeparatorPrefix(bool value) { FInsertSeparatorPrefix = value; }

  UString SaveToDNString(const TElRelativeDistinguishedName& name) const;
  void LoadFromDNString(TElRelativeDistinguishedName& name, UStringView s, bool liberalMode) const;

 private:
  int32_t FindPrefix(UStringView prefix) const;
  int32_t FindOID(const ByteArray& oid) const;

  std::vector<UString> FPrefixes;
  std::vector<ByteArray> FOIDs;
  UString FSeparator = u"/";
  bool FInsertSeparatorPrefix = true;
};

}  // namespace selvaro
