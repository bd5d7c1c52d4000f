// Distinguished names as the text of X509SubjectName and X509IssuerName: the descriptor map that
// chooses attribute descriptors, their order and the separator, and the writer and reader of
// that text.
#pragma once

#include <cstdint>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/base/SBTypes.h"

namespace selvaro {

enum TElXMLRDNCompatibilityMode : uint8_t { cmRFC = 0, cmDotNET = 1, cmCustom = 2 };

class TElXMLDescriptorMap {
 public:
  TElXMLDescriptorMap();

  TElXMLRDNCompatibilityMode GetCompatibilityMode() const { return FCompatibilityMode; }
  // Refills the entries and orders of the mode (none for cmCustom); nothing when it is current.
  void SetCompatibilityMode(TElXMLRDNCompatibilityMode value);
  const UString& GetSeparator() const { return FSeparator; }
  void SetSeparator(UStringView value) { FSeparator = UString(value); }
  bool GetReverseOrder() const { return FReverseOrder; }
  void SetReverseOrder(bool value) { FReverseOrder = value; }
  int32_t GetCount() const { return static_cast<int32_t>(FOIDs.size()); }

  // The mutators below switch the map to cmCustom.
  void Add(const ByteArray& oid, UStringView descriptor);  // an empty OID is ignored
  void ClearOID(const ByteArray& oid);
  void ClearOIDs();
  void ClearOrders();
  void RemoveAt(int32_t index);  // a negative index is ignored
  void SetOrder(int32_t index, const ByteArray& oid);

  // The first descriptor of the OID, or empty.
  UString FindDescriptor(const ByteArray& oid) const;
  // The OID of the first descriptor equal to the text, case ignored, or empty.
  ByteArray FindOID(UStringView descriptor) const;
  // 724995 for an index outside 0..Count-1.
  const ByteArray& GetOID(int32_t index) const;
  const UString& GetDescriptor(int32_t index) const;
  // The OID's position in the order list, or -1.
  int32_t GetOrder(const ByteArray& oid) const;
  int32_t GetOrderCount() const { return static_cast<int32_t>(FOrders.size()); }

 private:
  void Fill(TElXMLRDNCompatibilityMode mode);

  std::vector<ByteArray> FOIDs;
  std::vector<ByteArray> FOrders;  // an empty entry holds a place
  std::vector<UString> FDescriptors;
  TElXMLRDNCompatibilityMode FCompatibilityMode = cmRFC;
  UString FSeparator = u", ";
  bool FReverseOrder = true;
};

// The map FormatRDN and ExtractRDN use: RFC descriptors, ", ", reverse order. It has no lock;
// changes to it apply to every later signature operation.
TElXMLDescriptorMap& GlobalDescriptorMap();

// The text of a name: attributes with an order first, the others last to first (or first to
// last), each as descriptor=escaped text, or dotted OID=#hex of the value's DER.
UString FormatRDN(const TElRelativeDistinguishedName& rdn);
// Appends the attributes read from text to rdn; components that cannot be read are skipped, so
// it never fails on malformed text.
void ExtractRDN(UStringView text, TElRelativeDistinguishedName& rdn);

}  // namespace selvaro
