/*
 * Converts X.509 GeneralName values between ASN.1 tags, typed fields and IP address text, and
 * keeps lists of them. A name holds one field per kind, and FNameType says which field counts, so
 * loading, saving and comparing all branch on it. Loading picks the kind from the tag number and
 * whether the tag is constructed; saving writes the same tag back. An other name with the
 * permanent-identifier OID is unpacked into its own type after loading and packed again before
 * saving. The list owns its names, builds them in place and compares by searching for equal
 * members.
 */
#include "security/pki/SBGeneralNames.h"

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/pki/internal/X509Der.h"

namespace selvaro {

using namespace x509der;

namespace {

bool IsHexDigit(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHexDigit has accepted, because whatever is neither a decimal digit
// nor a lower-case letter is taken as A to F. For example 'c' gives 99 - 97 + 10 = 12.
int HexValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Returns views into `text`, so the text must outlive the result. Empty pieces are kept: "1:"
// gives "1" and "", and an empty text gives one empty piece. The IPv6 parser relies on this to
// refuse a stray colon.
std::vector<UStringView> Split(UStringView text, char16_t sep) {
  std::vector<UStringView> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == UStringView::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Fills `octets` from the colon-separated groups; each must be a valid group.
bool PutGroups(const std::vector<UStringView>& groups, ByteArray& octets, size_t at) {
  // Each group fills two octets, high one first: "20ab" becomes 0x20, 0xAB. The caller must leave
  // room for two octets per group from `at`. On a bad group the earlier octets are already
  // written, so callers drop the whole array.
  for (UStringView g : groups) {
    uint16_t v = 0;
    if (!TryStrToIPv6Elem(g, v)) return false;
    octets[at++] = static_cast<uint8_t>(v >> 8);
    octets[at++] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

// Reads decimal digits only; the limit of three keeps the sum at 999 or less before the range
// test, so 255 passes and 256 fails. `value` is written only on success.
bool TryStrToIPv4Elem(UStringView s, uint8_t& value) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char16_t c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

// With at most four hex digits the result cannot exceed 0xFFFF, so the narrowing cast below loses
// nothing. The length limit is what guarantees that.
bool TryStrToIPv6Elem(UStringView s, uint16_t& value) {
  if (s.empty() || s.size() > 4) return false;
  uint32_t v = 0;
  for (char16_t c : s) {
    if (!IsHexDigit(c)) return false;
    v = v * 16 + static_cast<uint32_t>(HexValue(c));
  }
  value = static_cast<uint16_t>(v);
  return true;
}

UString OctetsToIPAddress(const ByteArray& octets) {
  UString out;
  if (octets.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      if (i) out.push_back(u'.');
      // The digits are plain ASCII, so copying them char by char into the UTF-16 string is a
      // correct conversion.
      std::string n = std::to_string(octets[i]);
      out.append(n.begin(), n.end());
    }
  } else if (octets.size() == 16) {
    // Each octet gives two digits, high nibble first, and zeros are never shortened: octets 0x0D,
    // 0xB8 print as "0db8", and a zero group as "0000".
    static const char16_t* digits = u"0123456789abcdef";
    for (size_t i = 0; i < 16; i += 2) {
      if (i) out.push_back(u':');
      out.push_back(digits[octets[i] >> 4]);
      out.push_back(digits[octets[i] & 15]);
      out.push_back(digits[octets[i + 1] >> 4]);
      out.push_back(digits[octets[i + 1] & 15]);
    }
  }
  return out;
}

ByteArray IPAddressToOctets(UStringView text) {
  // One colon anywhere selects the IPv6 rules, as dotted IPv4 text has none.
  if (text.find(u':') != UStringView::npos) {
    // Starting from zeros matters for the compressed form, where the octets between head and tail
    // are never written.
    ByteArray octets(16, 0);
    size_t gap = text.find(u"::");
    if (gap == UStringView::npos) {
      // Without compression every one of the eight groups must be written.
      auto groups = Split(text, u':');
      if (groups.size() != 8 || !PutGroups(groups, octets, 0)) return {};
      return octets;
    }
    // The search restarts one character after the gap, not two, so that overlapping colons count
    // as a second gap: ":::" is refused as well as "1::2::3".
    if (text.find(u"::", gap + 1) != UStringView::npos) return {};
    UStringView left = text.substr(0, gap), right = text.substr(gap + 2);
    // An empty side must give no groups at all. Split would return one empty group for it, and
    // PutGroups would then refuse valid texts such as "::1" or "fe80::".
    std::vector<UStringView> head = left.empty() ? std::vector<UStringView>{} : Split(left, u':');
    std::vector<UStringView> tail = right.empty() ? std::vector<UStringView>{} : Split(right, u':');
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return {};
    // The head is written from the front and the tail is aligned to the end. For "fe80::1:2" the
    // head fills octets 0 and 1, the two tail groups start at 16 - 4 = 12, and octets 2 to 11 stay
    // zero.
    if (!PutGroups(head, octets, 0) || !PutGroups(tail, octets, 16 - 2 * tail.size())) return {};
    return octets;
  }
  std::vector<UStringView> parts;
  for (UStringView p : Split(text, u'.'))
    if (!p.empty()) parts.push_back(p);
  if (parts.size() != 4) return {};
  ByteArray octets(4);
  for (size_t i = 0; i < 4; ++i)
    if (!TryStrToIPv4Elem(parts[i], octets[i])) return {};
  return octets;
}

// --- TElGeneralName ---

bool TElGeneralName::LoadFromTag(const TElASN1CustomTag& tag) {
  // Reset first, so that each path that returns without setting a type leaves gnUnknown rather
  // than the type of an earlier load.
  FNameType = gnUnknown;
  const uint8_t id = tag.GetTagId();
  const bool cons = tag.GetConstrained();
  // The cast holds only for a primitive tag, so this is called just in the branches that have
  // tested !cons.
  auto content = [&tag]() { return static_cast<const TElASN1SimpleTag&>(tag).GetContent(); };
  if (cons && id == 0xA0) {
    const auto& t = static_cast<const TElASN1ConstrainedTag&>(tag);
    // The count is tested before the fields are fetched: an otherName is exactly an OID followed
    // by a value wrapped in [0].
    const TElASN1SimpleTag* oid = t.GetCount() == 2 ? Prim(t.GetField(0), 0x06) : nullptr;
    const TElASN1ConstrainedTag* wrapper = t.GetCount() == 2 ? Cons(t.GetField(1), 0xA0) : nullptr;
    if (!oid || !wrapper) return false;
    FOtherName.FOID = oid->GetContent();
    ByteArray value;
    // The value is kept as the encodings of the wrapper's children joined together, without the
    // [0] header itself. SaveToTag parses the same bytes back into a new wrapper.
    for (int32_t i = 0; i < wrapper->GetCount(); ++i) {
      ByteArray child = ASN1SaveToByteArray(*wrapper->GetField(i));
      value.insert(value.end(), child.begin(), child.end());
    }
    FOtherName.FValue = std::move(value);
    FNameType = gnOtherName;
    // Must run after FOID, FValue and the type are set, since it reads the first two and may
    // replace the type.
    TryKnownOtherNames();
    return true;
  }
  if (!cons && id == 0x81) {
    FRFC822Name = OctetsToText(content());
    FNameType = gnRFC822Name;
    return true;
  }
  if (!cons && id == 0x82) {
    FDNSName = OctetsToText(content());
    FNameType = gnDNSName;
    return true;
  }
  if (cons && id == 0xA3) return true;  // x400Address: kept, not read
  // A Name is a CHOICE, so its tag is explicit: [4] wraps a whole SEQUENCE instead of replacing
  // its tag.
  if (cons && id == 0xA4) {
    const auto& t = static_cast<const TElASN1ConstrainedTag&>(tag);
    if (t.GetCount() == 1)
      if (const auto* seq = Cons(t.GetField(0), 0x30)) FDirectoryName.LoadFromTag(*seq, true);
    FNameType = gnDirectoryName;
    return true;
  }
  if (cons && id == 0xA5) {
    const auto& t = static_cast<const TElASN1ConstrainedTag&>(tag);
    // The assigner is optional, so `i` is the position of the party name: 1 after an assigner, 0
    // without one.
    int32_t i = 0;
    if (const auto* assigner = Prim(t.GetField(0), 0x80)) {
      FEdiPartyName.FNameAssigner = OctetsToText(assigner->GetContent());
      i = 1;
    } else {
      FEdiPartyName.FNameAssigner.clear();
    }
    if (const auto* party = Prim(t.GetField(i), 0x81)) FEdiPartyName.FPartyName = OctetsToText(party->GetContent());
    FNameType = gnEdiPartyName;
    return true;
  }
  if (!cons && id == 0x86) {
    FUniformResourceIdentifier = OctetsToText(content());
    FNameType = gnUniformResourceIdentifier;
    return true;
  }
  if (!cons && id == 0x87) {
    // The raw octets are kept beside the text because not every length has a text form. Eight
    // octets, an address with its mask, give an empty text but are still written back unchanged by
    // SaveToTag.
    FIpAddressBytes = content();
    FIpAddress = OctetsToIPAddress(FIpAddressBytes);
    FNameType = gnIPAddress;
    return true;
  }
  if (!cons && id == 0x88) {
    FRegisteredID = content();
    FNameType = gnRegisteredID;
    return true;
  }
  return false;
}

// Compares the OID and, on a match, changes the type, so Equals then compares the unpacked
// identifier and assigner instead of the raw value.
void TElGeneralName::TryKnownOtherNames() {
  if (SB_CERT_OID_PERMANENT_IDENTIFIER == ByteSpan(FOtherName.FOID)) {
    ParsePermanentIdentifier(FOtherName.FValue);
    FNameType = gnPermanentIdentifier;
  }
}

void TElGeneralName::ParsePermanentIdentifier(ByteSpan value) {
  // The tree owns the tags that `seq` points into, so it has to stay alive until the fields have
  // been copied.
  auto tree = ParseSingle(value);
  const TElASN1ConstrainedTag* seq = tree ? Cons(Top(*tree), 0x30) : nullptr;
  if (!seq) return;
  // Both fields are optional. Without the UTF8String identifier `i` stays 0 and the assigner OID
  // is looked for in first place.
  int32_t i = 0;
  if (const auto* id = Prim(seq->GetField(0), 0x0C)) {
    FPermanentIdentifier.FPermanentIdentifier = id->GetContent();
    i = 1;
  }
  if (const auto* assigner = Prim(seq->GetField(i), 0x06)) FPermanentIdentifier.FAssigner = assigner->GetContent();
}

// Leaves out a field that is empty, matching the optional fields ParsePermanentIdentifier accepts;
// with both empty the result is an empty SEQUENCE, 30 00.
ByteArray TElGeneralName::SavePermanentIdentifier() const {
  TElASN1ConstrainedTag seq;
  seq.SetTagId(0x30);
  if (!FPermanentIdentifier.FPermanentIdentifier.empty())
    seq.AddSimpleField(0x0C, FPermanentIdentifier.FPermanentIdentifier);
  if (!FPermanentIdentifier.FAssigner.empty()) seq.AddSimpleField(0x06, FPermanentIdentifier.FAssigner);
  return ASN1SaveToByteArray(seq);
}

// Changes the name itself, not a copy: afterwards its type is gnOtherName and FOtherName holds the
// fresh encoding. Names of other types are left alone.
void TElGeneralName::SaveKnownOtherNames() {
  if (FNameType != gnPermanentIdentifier) return;
  FOtherName.FOID = SB_CERT_OID_PERMANENT_IDENTIFIER;
  FOtherName.FValue = SavePermanentIdentifier();
  FNameType = gnOtherName;
}

bool TElGeneralName::SaveToTag(TElASN1ConstrainedTag& parent) {
  // Has to come before the switch, which has no case for gnPermanentIdentifier and would fall to
  // the default.
  SaveKnownOtherNames();
  // AddField returns the index of the new child; the child belongs to `parent`, so the reference
  // is good only while it stays there.
  auto addCons = [&parent](uint8_t tagId) -> TElASN1ConstrainedTag& {
    auto& t = static_cast<TElASN1ConstrainedTag&>(*parent.GetField(parent.AddField(true)));
    t.SetTagId(tagId);
    return t;
  };
  switch (FNameType) {
    case gnRFC822Name:
      parent.AddSimpleField(0x81, TextToUTF8(FRFC822Name));
      return true;
    case gnDNSName:
      parent.AddSimpleField(0x82, TextToUTF8(FDNSName));
      return true;
    case gnUniformResourceIdentifier:
      parent.AddSimpleField(0x86, TextToUTF8(FUniformResourceIdentifier));
      return true;
    case gnIPAddress:
      // Stored octets take precedence; the text is parsed only when there are none.
      parent.AddSimpleField(0x87, FIpAddressBytes.empty() ? IPAddressToOctets(FIpAddress) : FIpAddressBytes);
      return true;
    case gnRegisteredID:
      parent.AddSimpleField(0x88, FRegisteredID);
      return true;
    case gnDirectoryName: {
      auto& wrapper = addCons(0xA4);
      auto& name = static_cast<TElASN1ConstrainedTag&>(*wrapper.GetField(wrapper.AddField(true)));
      FDirectoryName.SaveToTag(name);
      return true;
    }
    case gnEdiPartyName: {
      auto& t = addCons(0xA5);
      if (!FEdiPartyName.FNameAssigner.empty()) t.AddSimpleField(0x80, TextToUTF8(FEdiPartyName.FNameAssigner));
      t.AddSimpleField(0x81, TextToUTF8(FEdiPartyName.FPartyName));
      return true;
    }
    case gnOtherName: {
      auto& t = addCons(0xA0);
      t.AddSimpleField(0x06, FOtherName.FOID);
      auto& wrapper = static_cast<TElASN1ConstrainedTag&>(*t.GetField(t.AddField(true)));
      wrapper.SetTagId(0xA0);
      // The value is parsed into the wrapper's children. If that fails, the otherName just
      // appended is the last child of `parent` and is taken off again, so the caller's tag is as
      // it was before.
      if (!FOtherName.FValue.empty() && !wrapper.LoadFromBuffer(FOtherName.FValue)) {
        parent.RemoveField(parent.GetCount() - 1);
        return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool TElGeneralName::GetIsEmpty() const {
  return FRFC822Name.empty() && FDNSName.empty() && FUniformResourceIdentifier.empty() && FIpAddress.empty() &&
         FEdiPartyName.FNameAssigner.empty() && FEdiPartyName.FPartyName.empty() && FIpAddressBytes.empty() &&
         FRegisteredID.empty() && FDirectoryName.GetCount() == 0;
}

// Only the field belonging to the shared type is compared, so values left in other fields cannot
// make a difference beyond the emptiness test. Two gnUnknown names are never equal, as there is no
// content to compare.
bool TElGeneralName::Equals(const TElGeneralName& other) const {
  if (GetIsEmpty() != other.GetIsEmpty() || FNameType != other.FNameType) return false;
  switch (FNameType) {
    case gnRFC822Name:
      return FRFC822Name == other.FRFC822Name;
    case gnDNSName:
      return FDNSName == other.FDNSName;
    case gnUniformResourceIdentifier:
      return FUniformResourceIdentifier == other.FUniformResourceIdentifier;
    case gnIPAddress:
      return FIpAddress == other.FIpAddress;
    case gnDirectoryName:
      return CompareRDN(FDirectoryName, other.FDirectoryName);
    case gnEdiPartyName:
      return FEdiPartyName.FNameAssigner == other.FEdiPartyName.FNameAssigner &&
             FEdiPartyName.FPartyName == other.FEdiPartyName.FPartyName;
    case gnRegisteredID:
      return FRegisteredID == other.FRegisteredID;
    case gnOtherName:
      return FOtherName.FOID == other.FOtherName.FOID && FOtherName.FValue == other.FOtherName.FValue;
    case gnPermanentIdentifier:
      return FPermanentIdentifier.FPermanentIdentifier == other.FPermanentIdentifier.FPermanentIdentifier &&
             FPermanentIdentifier.FAssigner == other.FPermanentIdentifier.FAssigner;
    default:
      return false;
  }
}

void TElGeneralName::Assign(const TElGeneralName& source) {
  if (&source == this) return;
  FRFC822Name = source.FRFC822Name;
  FDNSName = source.FDNSName;
  FDirectoryName.Assign(source.FDirectoryName);
  FEdiPartyName = source.FEdiPartyName;
  FUniformResourceIdentifier = source.FUniformResourceIdentifier;
  FIpAddress = source.FIpAddress;
  FIpAddressBytes = source.FIpAddressBytes;
  FRegisteredID = source.FRegisteredID;
  FOtherName = source.FOtherName;
  FPermanentIdentifier = source.FPermanentIdentifier;
  FNameType = source.FNameType;
}

// --- TElGeneralNames ---

TElGeneralName& TElGeneralNames::GetNames(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  // Names are held by pointer, so this reference survives an Add that grows the list; Remove of
  // the name or Clear ends it.
  return *FNames[static_cast<size_t>(index)];
}

// The new name is empty and has the default type gnRFC822Name; the returned index is how the
// caller reaches it to fill it in.
int32_t TElGeneralNames::Add() {
  FNames.push_back(std::make_unique<TElGeneralName>());
  return GetCount() - 1;
}

// Later names move down by one, so indexes held for them are stale afterwards.
void TElGeneralNames::Remove(int32_t index) {
  if (index < 0 || index >= GetCount()) throw EElCertificateError(0, SListIndexOutOfBounds);
  FNames.erase(FNames.begin() + index);
}

bool TElGeneralNames::LoadFromTag(const TElASN1ConstrainedTag& tag, bool allowRDN) {
  Clear();
  bool result = true;
  for (int32_t i = 0; i < tag.GetCount(); ++i) {
    const TElASN1CustomTag& child = *tag.GetField(i);
    // Names cannot be copied, so a slot is added first and filled in place. When the child gives
    // no name, the slot is removed again; being the last, it shifts no other index.
    int32_t index = Add();
    TElGeneralName& name = GetNames(index);
    if (name.LoadFromTag(child)) continue;
    // Tried only after the normal reading has failed. A GeneralName has a context tag, so an
    // untagged SEQUENCE cannot be confused with one.
    if (allowRDN && child.CheckType(0x30, true)) {
      name.GetDirectoryName().LoadFromTag(static_cast<const TElASN1ConstrainedTag&>(child), false);
      name.SetNameType(gnDirectoryName);
      continue;
    }
    Remove(index);
    result = false;
  }
  return result;
}

bool TElGeneralNames::SaveToTag(TElASN1ConstrainedTag& tag) {
  tag.Clear();
  tag.SetTagId(0x30);
  for (auto& name : FNames) name->SaveToTag(tag);
  return true;
}

// To walk all names of a type, pass the last result plus one; a start beyond the end gives -1 and
// a negative one counts as 0.
int32_t TElGeneralNames::FindNameByType(TSBGeneralName nameType, int32_t startIndex) const {
  for (int32_t i = std::max(startIndex, 0); i < GetCount(); ++i)
    if (FNames[static_cast<size_t>(i)]->GetNameType() == nameType) return i;
  return -1;
}

bool TElGeneralNames::ContainsEmailAddress(UStringView addr) const {
  for (const auto& name : FNames)
    if (name->GetNameType() == gnRFC822Name && StringEqualsIgnoreCase(name->GetRFC822Name(), addr)) return true;
  return false;
}

// Order and repetition do not matter: a list with one name contains a list holding that name
// twice. An empty `other` is always contained.
bool TElGeneralNames::Contains(const TElGeneralNames& other) const {
  for (const auto& theirs : other.FNames) {
    bool found = false;
    for (const auto& ours : FNames)
      if (ours->Equals(*theirs)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

bool TElGeneralNames::HasCommon(const TElGeneralNames& other) const {
  for (const auto& ours : FNames)
    for (const auto& theirs : other.FNames)
      if (ours->Equals(*theirs)) return true;
  return false;
}

// Both directions are needed: {a, b} and {a, a} have the same count and the first contains the
// second, but b is missing the other way round.
bool TElGeneralNames::Equals(const TElGeneralNames& other) const {
  return GetCount() == other.GetCount() && Contains(other) && other.Contains(*this);
}

void TElGeneralNames::Assign(const TElGeneralNames& source) {
  // Without this test, assigning a list to itself would clear the names before they could be
  // copied.
  if (&source == this) return;
  FNames.clear();
  for (const auto& name : source.FNames) GetNames(Add()).Assign(*name);
}

}  // namespace selvaro
