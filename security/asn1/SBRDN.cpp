/*
 * Holds a distinguished name as a flat list of attributes in five parallel vectors and converts it
 * to and from ASN.1 and text. Group numbers record which attributes share a SET: loading numbers
 * them by SET, Add opens a new group, and SaveToTag starts a SET wherever the number changes. Text
 * comparison passes each value through mapping, normalization, checks and space handling, and
 * caches the result in FNormValues until the value or tag is set again. TElRDNConverter maps short
 * prefixes to OIDs for the text form.
 */
#include "security/asn1/SBRDN.h"

#include <algorithm>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUnicode.h"

namespace selvaro {

namespace {

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }
// The argument must have passed IsHexDigit. Setting bit 0x20 folds upper case to lower, so 'B'
// becomes 'b' and gives 11.
int HexValue(char16_t c) { return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10; }

// Code points that string preparation maps to nothing.
bool MapsToNothing(char32_t c) {
  // The gaps at 0x09 to 0x0D and at 0x85 are deliberate: MapsToSpace turns those into a space.
  if (c <= 0x0008 || (c >= 0x000E && c <= 0x001F) || (c >= 0x007F && c <= 0x0084) || (c >= 0x0086 && c <= 0x009F))
    return true;
  switch (c) {
    case 0x00AD: case 0x034F: case 0x06DD: case 0x070F: case 0x1806: case 0x180E: case 0xFEFF: case 0xFFFC:
    case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x180B && c <= 0x180D) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2063) || (c >= 0x206A && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0020 && c <= 0xE007F);
}

// Code points that string preparation maps to SPACE.
bool MapsToSpace(char32_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0085 || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// '#' is not listed because it matters only as the first character of a value; the encoder and
// Unescape test for it themselves.
bool IsSpecial(char16_t c) {
  return c == u',' || c == u'=' || c == u'+' || c == u'<' || c == u'>' || c == u'\\' || c == u';' || c == u'"';
}

// Text typed by a user becomes an attribute value: ASCII text as its octets under the default
// tag, anything else as UTF-8 in a UTF8String so no character loses its high bits.
void TextToValue(UStringView text, ByteArray& value, uint8_t& tag) {
  // Empty text also passes this test and becomes an empty value under tag 0x04.
  if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
    value.assign(text.begin(), text.end());
    tag = 0x04;
  } else {
    value = StrToUTF8(text);
    tag = 0x0C;
  }
}

UString Unescape(UStringView s) {
  UString out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != u'\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char16_t next = s[i + 1];
    if (IsSpecial(next) || next == u'#') {
      out.push_back(next);
      ++i;
    } else if (i + 2 < s.size() && IsHexDigit(next) && IsHexDigit(s[i + 2])) {
      // Two hex digits make one character: \2C gives a comma.
      out.push_back(static_cast<char16_t>(HexValue(next) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      // A lone hex digit or any other character stands for itself.
      out.push_back(next);
      ++i;
    }
  }
  return out;
}

// Pairs each attribute of `a` with its own, not yet taken, attribute of `b`.
template <class Match>
bool PairOneToOne(const TElRelativeDistinguishedName& a, const TElRelativeDistinguishedName& b, Match match) {
  // The flags stop one attribute of `b` from serving two of `a`, so a duplicate in `a` needs a
  // duplicate in `b`. Taking the first match is enough because the callers test equality, which
  // makes all candidates interchangeable. Attributes left over in `b` do not matter, and an empty
  // `a` pairs with anything.
  std::vector<bool> taken(static_cast<size_t>(b.GetCount()), false);
  for (int32_t i = 0; i < a.GetCount(); ++i) {
    bool found = false;
    for (int32_t j = 0; j < b.GetCount() && !found; ++j) {
      if (taken[static_cast<size_t>(j)] || a.GetOIDs(i) != b.GetOIDs(j) || !match(i, j)) continue;
      taken[static_cast<size_t>(j)] = true;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

bool ExactPairs(const TElRelativeDistinguishedName& a, const TElRelativeDistinguishedName& b, bool ignoreTags) {
  return PairOneToOne(a, b, [&](int32_t i, int32_t j) {
    return a.GetValues(i) == b.GetValues(j) && (ignoreTags || a.GetTags(i) == b.GetTags(j));
  });
}

bool PreparedPairs(const TElRelativeDistinguishedName& a, const TElRelativeDistinguishedName& b) {
  return PairOneToOne(a, b, [&](int32_t i, int32_t j) {
    // A value that cannot be prepared (a broken surrogate) matches nothing.
    try {
      return GetNormalizedRDNStringValue(a, i) == GetNormalizedRDNStringValue(b, j);
    } catch (const ERadadeRadizavoError&) {
      return false;
    }
  });
}

}  // namespace

// ---- the attribute list ----

void TElRelativeDistinguishedName::SetCount(int32_t value) {
  // A negative count acts as zero. New entries get an empty type and value, tag 0x04 and a group
  // of their own.
  value = std::max(value, 0);
  while (GetCount() > value) Remove(GetCount() - 1);
  while (GetCount() < value) AddEntry({}, {}, 0x04, GetCount() == 0 ? 0 : FGroups.back() + 1);
}

void TElRelativeDistinguishedName::SetValues(int32_t index, const ByteArray& value) {
  // at() throws on a bad index before anything has changed.
  FValues.at(static_cast<size_t>(index)) = value;
  // The prepared text was derived from the old value; emptying the slot makes the next comparison
  // compute it again.
  FNormValues.at(static_cast<size_t>(index)).clear();
}

void TElRelativeDistinguishedName::SetTags(int32_t index, uint8_t value) {
  FTags.at(static_cast<size_t>(index)) = value;
  // The tag decides how the octets are decoded to text, so the prepared text depends on it as
  // well.
  FNormValues.at(static_cast<size_t>(index)).clear();
}

void TElRelativeDistinguishedName::Clear() {
  FTypes.clear();
  FValues.clear();
  FNormValues.clear();
  FTags.clear();
  FGroups.clear();
}

// Appends go through here so that the five vectors keep the same length. The empty prepared text
// means "not computed yet".
int32_t TElRelativeDistinguishedName::AddEntry(const ByteArray& oid, const ByteArray& value, uint8_t tag,
                                               int32_t group) {
  FTypes.push_back(oid);
  FValues.push_back(value);
  FNormValues.emplace_back();
  FTags.push_back(tag);
  FGroups.push_back(group);
  return GetCount() - 1;
}

int32_t TElRelativeDistinguishedName::Add(const ByteArray& oid, const ByteArray& value, uint8_t tag) {
  // Tag 0 stands for the default 0x04. The group is one past the last, so after groups 0, 0, 1 the
  // new attribute gets 2 and a SET of its own.
  return AddEntry(oid, value, tag == 0 ? 0x04 : tag, GetCount() == 0 ? 0 : FGroups.back() + 1);
}

void TElRelativeDistinguishedName::Remove(int32_t index) {
  // An index out of range is ignored. The remaining group numbers are not renumbered; a gap does
  // no harm, because SaveToTag only compares neighbours.
  if (index < 0 || index >= GetCount()) return;
  auto at = static_cast<std::ptrdiff_t>(index);
  FTypes.erase(FTypes.begin() + at);
  FValues.erase(FValues.begin() + at);
  FNormValues.erase(FNormValues.begin() + at);
  FTags.erase(FTags.begin() + at);
  FGroups.erase(FGroups.begin() + at);
}

int32_t TElRelativeDistinguishedName::IndexOf(const ByteArray& oid) const {
  // The first attribute of that type wins when the type repeats.
  auto it = std::find(FTypes.begin(), FTypes.end(), oid);
  return it == FTypes.end() ? -1 : static_cast<int32_t>(it - FTypes.begin());
}

void TElRelativeDistinguishedName::GetValuesByOID(const ByteArray& oid, TElByteArrayList* values) const {
  if (values == nullptr) return;
  // Earlier content of the caller's list is dropped, even when nothing matches.
  values->Clear();
  for (int32_t i = 0; i < GetCount(); ++i)
    if (FTypes[static_cast<size_t>(i)] == oid) values->Add(FValues[static_cast<size_t>(i)]);
}

ByteArray TElRelativeDistinguishedName::GetFirstValueByOID(const ByteArray& oid) const {
  int32_t index = IndexOf(oid);
  // Empty can mean an absent type or an empty value; IndexOf tells the two apart.
  return index < 0 ? ByteArray{} : FValues[static_cast<size_t>(index)];
}

UString TElRelativeDistinguishedName::GetStringValuesByOID(const ByteArray& oid, UStringView valueSeparator,
                                                           bool encodeSpecialChars) const {
  UString out;
  bool first = true;
  for (int32_t i = 0; i < GetCount(); ++i) {
    if (FTypes[static_cast<size_t>(i)] != oid) continue;
    // The flag, not the length of `out`, decides on the separator, so one still follows an empty
    // first value.
    if (!first) out += valueSeparator;
    first = false;
    UString text = GetRDNStringValue(*this, i);
    out += encodeSpecialChars ? RDNEncodeSpecialCharacters(text) : text;
  }
  return out;
}

UString TElRelativeDistinguishedName::GetFirstStringValueByOID(const ByteArray& oid, bool encodeSpecialChars) const {
  int32_t index = IndexOf(oid);
  if (index < 0) return {};
  UString text = GetRDNStringValue(*this, index);
  return encodeSpecialChars ? RDNEncodeSpecialCharacters(text) : text;
}

bool TElRelativeDistinguishedName::Contains(const TElRelativeDistinguishedName& name, bool ignoreTags) const {
  // The argument comes first because its attributes are the ones that must all be found; this name
  // may hold more.
  return ExactPairs(name, *this, ignoreTags);
}

void TElRelativeDistinguishedName::Assign(const TElRelativeDistinguishedName& source) {
  if (&source == this) return;
  FTypes = source.FTypes;
  FValues = source.FValues;
  // The prepared text stays valid since the values and tags it came from are copied with it.
  FNormValues = source.FNormValues;
  FTags = source.FTags;
  FGroups = source.FGroups;
}

void TElRelativeDistinguishedName::CopyTo(TElRelativeDistinguishedName& dest) const {
  // Appending to itself would raise GetCount() on each pass and never end, so a copy serves as the
  // source.
  if (&dest == this) {
    TElRelativeDistinguishedName copy(*this);
    copy.CopyTo(dest);
    return;
  }
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto at = static_cast<size_t>(i);
    int32_t index = dest.AddEntry(FTypes[at], FValues[at], FTags[at], FGroups[at]);
    // AddEntry leaves the prepared text empty; carrying it over saves computing it again.
    dest.FNormValues[static_cast<size_t>(index)] = FNormValues[at];
  }
}

// ---- ASN.1 ----

bool TElRelativeDistinguishedName::LoadFromTag(const TElASN1ConstrainedTag& tag, bool ignoreTopSequence) {
  if (!ignoreTopSequence && tag.GetTagId() != 0x30) return false;
  // A wrong outer tag has returned before this point with the name intact. Any later failure
  // leaves the attributes read so far.
  Clear();
  for (int32_t group = 0; group < tag.GetCount(); ++group) {
    const TElASN1CustomTag* set = tag.GetField(group);
    if (!set->CheckType(0x31, true)) return false;
    const auto& setTag = static_cast<const TElASN1ConstrainedTag&>(*set);
    for (int32_t i = 0; i < setTag.GetCount(); ++i) {
      const TElASN1CustomTag* attr = setTag.GetField(i);
      if (!attr->CheckType(0x30, true)) return false;
      const auto& seq = static_cast<const TElASN1ConstrainedTag&>(*attr);
      if (seq.GetCount() != 2 || !seq.GetField(0)->CheckType(0x06, false)) return false;
      const auto& oid = static_cast<const TElASN1SimpleTag&>(*seq.GetField(0));
      const TElASN1CustomTag& valueTag = *seq.GetField(1);
      int32_t parsedTag = 0;
      // The helper takes the whole encoded element, header included, so the value is serialized
      // first. The tag stored below comes from the tree, not from parsedTag.
      ByteArray value = UnformatAttributeValue(ASN1SaveToByteArray(valueTag), parsedTag);
      // The index of the SET is the group, so attributes read from one SET are written back into
      // one SET.
      AddEntry(oid.GetContent(), value, valueTag.GetTagId(), group);
    }
  }
  return true;
}

bool TElRelativeDistinguishedName::LoadFromBuffer(const ByteArray& buffer, size_t startIndex, size_t count,
                                                  bool ignoreTopSequence) {
  // Subtracting after the first test avoids startIndex + count, which could wrap for large
  // arguments.
  if (startIndex > buffer.size() || count > buffer.size() - startIndex) return false;
  TElASN1ConstrainedTag tree;
  // Only the first top-level element is used; it must be constructed for the cast below to hold.
  if (!tree.LoadFromBuffer(ByteSpan(buffer).subspan(startIndex, count)) || tree.GetCount() < 1 ||
      !tree.GetField(0)->GetConstrained())
    return false;
  return LoadFromTag(static_cast<const TElASN1ConstrainedTag&>(*tree.GetField(0)), ignoreTopSequence);
}

bool TElRelativeDistinguishedName::SaveToTag(TElASN1ConstrainedTag& tag) const {
  tag.Clear();
  tag.SetTagId(0x30);
  TElASN1ConstrainedTag* set = nullptr;
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto at = static_cast<size_t>(i);
    // The null test covers the first entry, so FGroups[at - 1] is not read at index 0. Groups 0,
    // 0, 1 give two SETs, the first with two attributes.
    if (set == nullptr || FGroups[at] != FGroups[at - 1]) {
      set = static_cast<TElASN1ConstrainedTag*>(tag.GetField(tag.AddField(true)));
      set->SetTagId(0x31);
    }
    auto* seq = static_cast<TElASN1ConstrainedTag*>(set->GetField(set->AddField(true)));
    seq->SetTagId(0x30);
    seq->AddSimpleField(0x06, FTypes[at]);
    // The value goes out under its stored tag, so an attribute added with the default tag is
    // written as an OCTET STRING.
    seq->AddSimpleField(FTags[at], FValues[at]);
  }
  return true;
}

ByteArray TElRelativeDistinguishedName::SaveToBuffer() const {
  TElASN1ConstrainedTag tag;
  if (!SaveToTag(tag)) return {};
  return ASN1SaveToByteArray(tag);
}

bool TElRelativeDistinguishedName::LoadFromDNString(UStringView s, bool liberalMode) {
  try {
    TElRDNConverter converter;
    converter.LoadFromDNString(*this, s, liberalMode);
    return true;
  } catch (...) {
    // The converter reports errors by throwing; they become false here unless the default handler
    // asks for them to be passed on. Either way the name may hold the attributes parsed before the
    // error.
    if (DefaultExceptionHandler(std::current_exception())) throw;
    return false;
  }
}

UString TElRelativeDistinguishedName::SaveToDNString() const { return TElRDNConverter().SaveToDNString(*this); }

// ---- prepared text and comparisons ----

UString GetRDNStringValue(const TElRelativeDistinguishedName& name, int32_t index) {
  return ASN1ReadString(name.GetValues(index), name.GetTags(index));
}

UString MapUnicodeString(UStringView s, bool caseFolding) {
  UString out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    size_t units = 1;
    // A surrogate pair is judged as one code point, since the tables list values above 0xFFFF. A
    // lone surrogate matches neither table and is copied through for the later steps to judge.
    if (IsHighSurrogate(c) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
      c = PairCodePoint(c, s[i + 1]);
      units = 2;
    }
    if (MapsToNothing(c)) {
    } else if (MapsToSpace(c)) {
      out.push_back(u' ');
    } else {
      out.append(s.substr(i, units));
    }
    // Skips the second half of a pair that was handled as one.
    i += units - 1;
  }
  return caseFolding ? WideLowerCase(out) : out;
}

// Gives text one space at each end and exactly two between words, however many there were: "ab c"
// and "  ab   c" both become " ab  c ". Empty text stays empty, and text of spaces alone becomes a
// single space.
UString InsignificantSpaceHandling(UStringView s) {
  if (s.empty()) return {};
  UString out = u" ";
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == u' ') ++i;
    if (i == s.size()) break;
    // More than one character in `out` means a word has been written, so this is a gap between
    // words and not leading space.
    if (out.size() > 1) out += u"  ";
    while (i < s.size() && s[i] != u' ') out.push_back(s[i++]);
  }
  if (out.size() > 1) out.push_back(u' ');
  return out;
}

UString GetNormalizedRDNString(UStringView s) {
  UString mapped = MapUnicodeString(s, true);
  UString normalized = Normalize_NFKC(mapped);
  // Spaces are handled last because normalization can itself produce them: NFKC turns U+00A8 into
  // a space and a combining mark. The checks look at the normalized text for the same reason,
  // since it may hold characters the input did not.
  return InsignificantSpaceHandling(CheckBidi(CheckProhibit(normalized)));
}

UString GetNormalizedRDNStringValue(const TElRelativeDistinguishedName& name, int32_t index) {
  // The cache is filled through a const reference, so comparing names writes to them; threads that
  // share a name need their own locking. An empty slot counts as not computed, so a value whose
  // prepared text is empty is prepared again each time.
  UString& cached = name.FNormValues.at(static_cast<size_t>(index));
  if (cached.empty()) cached = GetNormalizedRDNString(GetRDNStringValue(name, index));
  return cached;
}

bool CompareRDN(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2) {
  // With equal counts, pairing in one direction covers both names. The order of attributes and
  // their grouping into SETs play no part.
  return name1.GetCount() == name2.GetCount() && ExactPairs(name1, name2, false);
}

bool NonstrictCompareRDN(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2) {
  // Only name1 has to be covered: swapping the arguments can change the result.
  return ExactPairs(name1, name2, false);
}

bool CompareRDNAsStrings(const TElRelativeDistinguishedName& name1, const TElRelativeDistinguishedName& name2) {
  // Case and spacing vanish in the prepared text, so "Foo  Bar" equals "foo bar". Tags are not
  // compared; they only steer the decoding.
  return name1.GetCount() == name2.GetCount() && PreparedPairs(name1, name2);
}

bool NonstrictCompareRDNAsStrings(const TElRelativeDistinguishedName& name1,
                                  const TElRelativeDistinguishedName& name2) {
  return PreparedPairs(name1, name2);
}

UString RDNEncodeSpecialCharacters(UStringView s) {
  // Counts the leading characters up to and including space; these must be escaped because loading
  // trims each part.
  size_t lead = 0;
  while (lead < s.size() && s[lead] <= 0x20) ++lead;
  // Stopping at s.size() - lead keeps text of blanks alone from being counted twice: for two
  // spaces, lead is 2 and trail is 0.
  size_t trail = 0;
  while (trail < s.size() - lead && s[s.size() - 1 - trail] <= 0x20) ++trail;
  UString out;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (i < lead || i >= s.size() - trail || c < 0x20) {
      static const char16_t* digits = u"0123456789ABCDEF";
      out.push_back(u'\\');
      if (c > 0xFF) {
        out.push_back(digits[(c >> 12) & 15]);
        out.push_back(digits[(c >> 8) & 15]);
      }
      // Two hex digits follow the backslash, so " a" becomes \20a, which Unescape turns back into
      // " a".
      out.push_back(digits[(c >> 4) & 15]);
      out.push_back(digits[c & 15]);
    } else if (c == u'#' && i == 0) {
      // Only in first position could '#' be taken for the start of a hex value; elsewhere it is
      // written plainly.
      out += u"\\#";
    } else if (IsSpecial(c)) {
      out.push_back(u'\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- text form ----

TElRDNConverter::TElRDNConverter() {
  struct Row {
    const char16_t* prefix;
    const SBConstArray& oid;
  };
  // Order matters where an OID repeats: FindOID returns the first row, so the email OID is written
  // as E, while E, Email and emailAddress are all understood on loading.
  const Row rows[] = {{u"C", SB_CERT_OID_COUNTRY},
                      {u"ST", SB_CERT_OID_STATE_OR_PROVINCE},
                      {u"L", SB_CERT_OID_LOCALITY},
                      {u"O", SB_CERT_OID_ORGANIZATION},
                      {u"OU", SB_CERT_OID_ORGANIZATION_UNIT},
                      {u"CN", SB_CERT_OID_COMMON_NAME},
                      {u"N", SB_CERT_OID_NAME},
                      {u"G", SB_CERT_OID_GIVEN_NAME},
                      {u"S", SB_CERT_OID_SURNAME},
                      {u"I", SB_CERT_OID_INITIALS},
                      {u"T", SB_CERT_OID_TITLE},
                      {u"E", SB_CERT_OID_EMAIL},
                      {u"Email", SB_CERT_OID_EMAIL},
                      {u"emailAddress", SB_CERT_OID_EMAIL},
                      {u"SN", SB_CERT_OID_SERIAL_NUMBER},
                      {u"serialNumber", SB_CERT_OID_SERIAL_NUMBER},
                      {u"DC", SB_CERT_OID_DOMAIN_COMPONENT}};
  for (const auto& row : rows) {
    // Prefix and OID share an index; FindPrefix and FindOID results are used on both vectors.
    FPrefixes.emplace_back(row.prefix);
    FOIDs.push_back(row.oid.ToArray());
  }
}

int32_t TElRDNConverter::FindPrefix(UStringView prefix) const {
  for (size_t i = 0; i < FPrefixes.size(); ++i)
    if (StringEqualsIgnoreCase(FPrefixes[i], prefix)) return static_cast<int32_t>(i);
  return -1;
}

int32_t TElRDNConverter::FindOID(const ByteArray& oid) const {
  auto it = std::find(FOIDs.begin(), FOIDs.end(), oid);
  return it == FOIDs.end() ? -1 : static_cast<int32_t>(it - FOIDs.begin());
}

UString TElRDNConverter::SaveToDNString(const TElRelativeDistinguishedName& name) const {
  UString out = FInsertSeparatorPrefix ? FSeparator : UString();
  for (int32_t i = 0; i < name.GetCount(); ++i) {
    int32_t row = FindOID(name.GetOIDs(i));
    if (row >= 0) {
      out += FPrefixes[static_cast<size_t>(row)];
      out += u'=';
      // BMPString and UniversalString values are big-endian, as the DER reader decodes them.
      out += RDNEncodeSpecialCharacters(GetRDNStringValue(name, i));
    } else {
      // An OID outside the table is written in dotted form with its whole element in hex, header
      // included, so the tag survives in the text. The branch above writes only the text, without
      // its tag.
      out += OIDToStr(name.GetOIDs(i));
      out += u"=#";
      out += BinaryToString(FormatAttributeValue(name.GetTags(i), name.GetValues(i)));
    }
    // The separator is the same within a SET and between SETs, so grouping is not visible in the
    // text; loading gives each attribute its own group.
    if (i + 1 < name.GetCount()) out += FSeparator;
  }
  return out;
}

void TElRDNConverter::LoadFromDNString(TElRelativeDistinguishedName& name, UStringView s, bool liberalMode) const {
  name.Clear();
  std::vector<UString> parts;
  // With an empty separator the whole string is one attribute. The search below would otherwise
  // match at `from` again and again without moving on.
  if (FSeparator.empty()) {
    parts.emplace_back(s);
  } else {
    size_t from = 0;
    while (true) {
      size_t at = s.find(FSeparator, from);
      parts.emplace_back(s.substr(from, at == UStringView::npos ? UStringView::npos : at - from));
      if (at == UStringView::npos) break;
      from = at + FSeparator.size();
    }
  }
  for (const UString& raw : parts) {
    UString part = StringTrim(raw);
    if (part.empty()) continue;
    // The first '=' splits the part, so the value may contain more of them. Blank parts and parts
    // without '=' are skipped without an error, whatever liberalMode says.
    size_t eq = part.find(u'=');
    if (eq == UString::npos) continue;
    UString prefix = part.substr(0, eq);
    UString value = part.substr(eq + 1);
    int32_t row = FindPrefix(prefix);
    ByteArray octets;
    uint8_t tag = 0x04;
    // A known prefix is settled before the '#' test, so its value is taken as text even when it
    // starts with '#'.
    if (row >= 0) {
      TextToValue(Unescape(value), octets, tag);
      name.Add(FOIDs[static_cast<size_t>(row)], octets, tag);
      continue;
    }
    if (!value.empty() && value[0] == u'#') {
      UString hex = value.substr(1);
      // Each octet needs two digits. Errors in the hex form are thrown regardless of liberalMode,
      // which is consulted only in the handler at the end.
      if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), IsHexDigit))
        throw EElRelativeDistinguishedNameError(SWrongRDNValueFormat);
      ByteArray der(hex.size() / 2);
      for (size_t i = 0; i < der.size(); ++i)
        der[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
      TElASN1ConstrainedTag tree;
      // The hex must hold exactly one primitive element, as the cast below relies on it. For
      // example, #0C0141 gives tag 0x0C and the content "A".
      if (!tree.LoadFromBuffer(der) || tree.GetCount() != 1 || tree.GetField(0)->GetConstrained())
        throw EElRelativeDistinguishedNameError(SWrongRDNValueFormat);
      const auto& element = static_cast<const TElASN1SimpleTag&>(*tree.GetField(0));
      // The element's own tag is kept, so a value written as hex reads back as the same DER.
      name.Add(StrToOID(prefix), element.GetContent(), element.GetTagId());
      continue;
    }
    try {
      ByteArray oid = StrToOID(prefix);
      TextToValue(value, octets, tag);
      name.Add(oid, octets, tag);
    } catch (...) {
      // In liberal mode an attribute that fails here is left out and parsing goes on with the next
      // part, unless the default handler asks for the exception to continue.
      if (!liberalMode || DefaultExceptionHandler(std::current_exception())) throw;
    }
  }
}

}  // namespace selvaro
