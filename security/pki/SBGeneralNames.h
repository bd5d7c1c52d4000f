// X.509 GeneralName values (e-mail, DNS, directory, URI, IP address, registered ID, other name)
// and ordered lists of them, with the text forms of IP addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/base/SBTypes.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBRDN.h"
#include "security/pki/SBX509Errors.h"

namespace selvaro {

enum TSBGeneralName {
  gnRFC822Name = 0,
  gnDNSName = 1,
  gnDirectoryName = 2,
  gnEdiPartyName = 3,
  gnUniformResourceIdentifier = 4,
  gnIPAddress = 5,
  gnRegisteredID = 6,
  gnOtherName = 7,
  gnUnknown = 8,
  gnPermanentIdentifier = 9,
};

struct TElEDIPartyName {
  UString FNameAssigner;
  UString FPartyName;
  const UString& GetNameAssigner() const { return FNameAssigner; }
  const UString& GetPartyName() const { return FPartyName; }
};

struct TElOtherName {
  ByteArray FOID;
  ByteArray FValue;
  const ByteArray& GetOID() const { return FOID; }
  const ByteArray& GetValue() const { return FValue; }
  void SetOID(const ByteArray& value) { FOID = value; }
  void SetValue(const ByteArray& value) { FValue = value; }
};

struct TElPermanentIdentifier {
  ByteArray FPermanentIdentifier;
  ByteArray FAssigner;
  const ByteArray& GetPermanentIdentifier() const { return FPermanentIdentifier; }
  const ByteArray& GetAssigner() const { return FAssigner; }
  void SetPermanentIdentifier(const ByteArray& value) { FPermanentIdentifier = value; }
  void SetAssigner(const ByteArray& value) { FAssigner = value; }
};

class TElGeneralName {
 public:
  TElGeneralName() = default;
  TElGeneralName(const TElGeneralName&) = delete;
  TElGeneralName& operator=(const TElGeneralName&) = delete;

  // Reads one GeneralName element; false for a tag that is no GeneralName or a malformed
  // otherName. An x400Address is kept as gnUnknown and counts as read.
  bool LoadFromTag(const TElASN1CustomTag& tag);
  // Appends the name to `tag` as one child element; false, with nothing appended, for gnUnknown
  // and for an other name whose value is no DER.
  bool SaveToTag(TElASN1ConstrainedTag& tag);
  bool Equals(const TElGeneralName& other) const;
  bool GetIsEmpty() const;
  void Assign(const TElGeneralName& source);
  void AssignTo(TElGeneralName& dest) const { dest.Assign(*this); }

  const UString& GetRFC822Name() const { return FRFC822Name; }
  void SetRFC822Name(const UString& v) { FRFC822Name = v; }
  const UString& GetDNSName() const { return FDNSName; }
  void SetDNSName(const UString& v) { FDNSName = v; }
  TElRelativeDistinguishedName& GetDirectoryName() { return FDirectoryName; }
  const TElRelativeDistinguishedName& GetDirectoryName() const { return FDirectoryName; }
  TElEDIPartyName& GetEdiPartyName() { return FEdiPartyName; }
  const TElEDIPartyName& GetEdiPartyName() const { return FEdiPartyName; }
  const UString& GetUniformResourceIdentifier() const { return FUniformResourceIdentifier; }
  void SetUniformResourceIdentifier(const UString& v) { FUniformResourceIdentifier = v; }
  const UString& GetIpAddress() const { return FIpAddress; }
  void SetIpAddress(const UString& v) { FIpAddress = v; }
  const ByteArray& GetIpAddressBytes() const { return FIpAddressBytes; }
  void SetIpAddressBytes(const ByteArray& v) { FIpAddressBytes = v; }
  const ByteArray& GetRegisteredID() const { return FRegisteredID; }
  void SetRegisteredID(const ByteArray& v) { FRegisteredID = v; }
  TElOtherName& GetOtherName() { return FOtherName; }
  const TElOtherName& GetOtherName() const { return FOtherName; }
  TElPermanentIdentifier& GetPermanentIdentifier() { return FPermanentIdentifier; }
  const TElPermanentIdentifier& GetPermanentIdentifier() const { return FPermanentIdentifier; }
  TSBGeneralName GetNameType() const { return FNameType; }
  void SetNameType(TSBGeneralName v) { FNameType = v; }
  bool IsEmpty() const { return GetIsEmpty(); }

  // The permanent-identifier form of an other name, both ways.
  void TryKnownOtherNames();
  void SaveKnownOtherNames();
  void ParsePermanentIdentifier(ByteSpan value);
  ByteArray SavePermanentIdentifier() const;

 private:
  UString FRFC822Name;
  UString FDNSName;
  TElRelativeDistinguishedName FDirectoryName;
  TElEDIPartyName FEdiPartyName;
  UString FUniformResourceIdentifier;
  UString FIpAddress;
  ByteArray FIpAddressBytes;
  ByteArray FRegisteredID;
  TElOtherName FOtherName;
  TElPermanentIdentifier FPermanentIdentifier;
  TSBGeneralName FNameType = gnRFC822Name;
};

class TElGeneralNames {
 public:
  TElGeneralNames() = default;
  TElGeneralNames(const TElGeneralNames&) = delete;
  TElGeneralNames& operator=(const TElGeneralNames&) = delete;

  int32_t GetCount() const { return static_cast<int32_t>(FNames.size()); }
  // The name at `index`; out of range raises "List index out of bounds".
  TElGeneralName& GetNames(int32_t index) const;
  int32_t Add();
  void Remove(int32_t index);
  void Clear() { FNames.clear(); }

  // Reads each child as a name; with allowRDN a bare Name SEQUENCE becomes a directory name.
  // False when some child gave no name (the others are still read).
  bool LoadFromTag(const TElASN1ConstrainedTag& tag, bool allowRDN);
  bool SaveToTag(TElASN1ConstrainedTag& tag);

  int32_t FindNameByType(TSBGeneralName nameType, int32_t startIndex = 0) const;
  bool ContainsEmailAddress(UStringView addr) const;
  bool Contains(const TElGeneralNames& other) const;
  bool HasCommon(const TElGeneralNames& other) const;
  bool Equals(const TElGeneralNames& other) const;
  void Assign(const TElGeneralNames& source);
  void AssignTo(TElGeneralNames& dest) const { dest.Assign(*this); }

 private:
  std::vector<std::unique_ptr<TElGeneralName>> FNames;
};

// Four octets: dotted decimal; sixteen: eight full lower-case hex groups; otherwise empty.
UString OctetsToIPAddress(const ByteArray& octets);
// Dotted IPv4 or IPv6 (eight groups, or fewer with exactly one "::"); empty when malformed.
ByteArray IPAddressToOctets(UStringView text);
bool TryStrToIPv4Elem(UStringView s, uint8_t& value);
bool TryStrToIPv6Elem(UStringView s, uint16_t& value);

}  // namespace selvaro
