// ds:KeyInfo and its items: the RSA key value, X.509 data (issuer-serial pairs, subject names,
// subject key identifiers, certificates, a CRL), a retrieval method and raw nodes that keep
// anything else; and the step that turns the signer's key data into items.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/asn1/SBRDN.h"
#include "security/xml/SBXMLCore.h"
#include "security/xmldsig/SBXMLAsRead.h"

namespace selvaro {

class TElX509Certificate;
class TElCustomCertStorage;
class TElCustomCryptoProvider;
class TElCustomCryptoProviderManager;
class TElRSAKeyMaterial;
class TElHMACKeyMaterial;

enum TElXMLKeyInfoX509DataParam : uint8_t {
  xkidX509IssuerSerial = 0,
  xkidX509SKI = 1,
  xkidX509SubjectName = 2,
  xkidX509Certificate = 3,
  xkidX509CRL = 4,
};
// A set of TElXMLKeyInfoX509DataParam, one bit each.
using TElXMLKeyInfoX509DataParams = uint8_t;
constexpr TElXMLKeyInfoX509DataParams XkidBit(TElXMLKeyInfoX509DataParam p) { return uint8_t(1u << p); }

class TElXMLKeyInfoItem {
 public:
  virtual ~TElXMLKeyInfoItem() = default;
  virtual void LoadFromXML(TElXMLDOMNode* /*node*/) {}
  // The element to place, or none.
  virtual TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* /*document*/, TElXMLCustomFormatter* /*formatter*/) {
    return nullptr;
  }
  // The element pointers the item's save sets (none in the base).
  virtual void CollectElements(TElXMLElementSlots& /*elements*/) {}
};

// Key material a processor can use.
class TElXMLKeyInfoData : public TElXMLKeyInfoItem {
 public:
  explicit TElXMLKeyInfoData(bool ownResources = false, TElCustomCryptoProviderManager* manager = nullptr,
                             TElCustomCryptoProvider* provider = nullptr)
      : FCryptoProviderManager(manager), FCryptoProvider(provider), FOwnResources(ownResources) {}
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  bool GetOwnResources() const { return FOwnResources; }

 protected:
  TElCustomCryptoProviderManager* FCryptoProviderManager;
  TElCustomCryptoProvider* FCryptoProvider;
  bool FOwnResources;
};

class TElXMLKeyInfoAsymmetricData : public TElXMLKeyInfoData {
 public:
  using TElXMLKeyInfoData::TElXMLKeyInfoData;
};

class TElXMLKeyInfoRSAData : public TElXMLKeyInfoAsymmetricData {
 public:
  explicit TElXMLKeyInfoRSAData(bool ownResources = false, TElCustomCryptoProviderManager* manager = nullptr,
                                TElCustomCryptoProvider* provider = nullptr);
  ~TElXMLKeyInfoRSAData() override;
  // 725003 without an element, 725009 for another element or missing values, 725010 without
  // RSAKeyValue, 725008 for a foreign node, 725761 for values that make no key.
  void LoadFromXML(TElXMLDOMNode* node) override;
  // KeyValue/RSAKeyValue/Modulus, Exponent: each value written as a CryptoBinary, without
  // leading zero octets.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  // Modulus and exponent become copies of the key material's; on a failure both are emptied.
  void Update();

  TElRSAKeyMaterial& GetRSAKeyMaterial() const { return *FRSAKeyMaterial; }
  const ByteArray& GetModulus() const { return FModulus; }
  const ByteArray& GetExponent() const { return FExponent; }
  void SetModulus(const ByteArray& v) { FModulus = v; }
  void SetExponent(const ByteArray& v) { FExponent = v; }

 private:
  std::unique_ptr<TElRSAKeyMaterial> FRSAKeyMaterial;
  ByteArray FExponent;
  ByteArray FModulus;
};

// The key of an HMAC signature. A secret: nothing of it is read from KeyInfo or written into it.
class TElXMLKeyInfoHMACData : public TElXMLKeyInfoData {
 public:
  // The key material is made on provider (none: the default manager's choice for MAC keys).
  explicit TElXMLKeyInfoHMACData(bool ownResources = false, TElCustomCryptoProviderManager* manager = nullptr,
                                 TElCustomCryptoProvider* provider = nullptr);
  ~TElXMLKeyInfoHMACData() override;
  // Owned by the item; its value is set with SetKey.
  TElHMACKeyMaterial& GetKey() const { return *FKey; }

 private:
  std::unique_ptr<TElHMACKeyMaterial> FKey;
};

// Key values and key data this system reads but does not use (DSA, EC, GOST, DH, PGP, agreement
// method, derived key): the element is kept and written back as it was.
class TElXMLKeyInfoOpaqueData : public TElXMLKeyInfoAsymmetricData {
 public:
  using TElXMLKeyInfoAsymmetricData::TElXMLKeyInfoAsymmetricData;
  // Keeps a copy of its own: it writes what it read whatever becomes of the tree read.
  void LoadFromXML(TElXMLDOMNode* node) override { FElement = KeepXMLCopy(node, FKept); }
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;

 private:
  std::unique_ptr<TElXMLDOMDocument> FKept;
  TElXMLDOMNode* FElement = nullptr;
};

#define SELVARO_OPAQUE_KEYINFO_DATA(Name)                           \
  class Name : public TElXMLKeyInfoOpaqueData {                     \
   public:                                                          \
    using TElXMLKeyInfoOpaqueData::TElXMLKeyInfoOpaqueData;        \
  }
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoDSAData);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoECData);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoGOST2001Data);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoDHData);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoPGPData);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoAgreementMethod);
SELVARO_OPAQUE_KEYINFO_DATA(TElXMLKeyInfoDerivedKeyData);
#undef SELVARO_OPAQUE_KEYINFO_DATA

// An issuer name with a serial number: X509IssuerSerial in KeyInfo, IssuerSerial in XAdES.
class TElXMLIssuerSerial : public TElXMLCustomElement {
 public:
  TElXMLIssuerSerial();
  TElXMLIssuerSerial(UStringView name, UStringView namespaceURI, UStringView prefix);

  void Clear() override;
  bool IsEmpty() const { return FIssuerRDN.GetCount() == 0 && FSerialNumber.empty(); }
  // Decimal serial text is read as decimal; only text that is not decimal is read as hex.
  void LoadFromXML(TElXMLDOMElement* element) override;
  // X509IssuerName (FormatRDN) then X509SerialNumber (decimal, or hex with HexSerialNumber).
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void CollectElements(TElXMLElementSlots& elements) { elements.push_back(&FXMLElement); }

  TElRelativeDistinguishedName& GetIssuerRDN() { return FIssuerRDN; }
  const TElRelativeDistinguishedName& GetIssuerRDN() const { return FIssuerRDN; }
  const ByteArray& GetSerialNumber() const { return FSerialNumber; }
  void SetSerialNumber(const ByteArray& v) { FSerialNumber = v; }
  bool GetHexSerialNumber() const { return FHexSerialNumber; }
  void SetHexSerialNumber(bool v) { FHexSerialNumber = v; }

 private:
  UString FName;
  UString FNamespaceURI;
  UString FPrefix;
  TElRelativeDistinguishedName FIssuerRDN;
  ByteArray FSerialNumber;
  bool FHexSerialNumber = false;
};

class TElXMLKeyInfoX509Data : public TElXMLKeyInfoAsymmetricData {
 public:
  explicit TElXMLKeyInfoX509Data(bool ownResources = false, TElCustomCryptoProviderManager* manager = nullptr,
                                 TElCustomCryptoProvider* provider = nullptr);
  ~TElXMLKeyInfoX509Data() override;

  // Reads the lists and the certificates: a storage already set (the caller's or the item's)
  // receives every certificate; otherwise the first becomes Certificate (a caller's certificate
  // is forgotten, not freed) and a second moves both into a memory storage of the item's own.
  void LoadFromXML(TElXMLDOMNode* node) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  void CollectElements(TElXMLElementSlots& elements) override {
    for (auto& is : FIssuerSerials) is->CollectElements(elements);
  }
  // Empties the lists and the CRL; the certificate and storage stay.
  void Clear();
  void ClearIssuerSerials() { FIssuerSerials.clear(); }
  void ClearSubjectRDNs() { FSubjectRDNs.clear(); }
  // Fills the lists from the certificate or the storage; 725762 when the certificate is missing
  // from the storage.
  void Update();

  // Borrowed, unless the item owns its resources: then it takes them over.
  TElX509Certificate* GetCertificate() const { return FCertificate; }
  void SetCertificate(TElX509Certificate* value);
  TElCustomCertStorage* GetCertStorage() const { return FCertStorage; }
  void SetCertStorage(TElCustomCertStorage* value);
  TElXMLKeyInfoX509DataParams GetIncludeDataParams() const { return FIncludeDataParams; }
  void SetIncludeDataParams(TElXMLKeyInfoX509DataParams v) { FIncludeDataParams = v; }
  bool GetIncludeKeyValue() const { return FIncludeKeyValue; }
  void SetIncludeKeyValue(bool v) { FIncludeKeyValue = v; }
  bool GetHexSerialNumber() const { return FHexSerialNumber; }
  void SetHexSerialNumber(bool v) { FHexSerialNumber = v; }

  int32_t GetIssuerSerialCount() const { return static_cast<int32_t>(FIssuerSerials.size()); }
  int32_t GetSubjectRDNCount() const { return static_cast<int32_t>(FSubjectRDNs.size()); }
  int32_t GetSKICount() const { return static_cast<int32_t>(FSKIs.size()); }
  // 724995 outside the list.
  const TElRelativeDistinguishedName& GetIssuerRDNs(int32_t index) const;
  const ByteArray& GetSerialNumbers(int32_t index) const;
  const TElRelativeDistinguishedName& GetSubjectRDNs(int32_t index) const;
  const ByteArray& GetSKIs(int32_t index) const;
  const ByteArray& GetCRLData() const { return FCRLData; }
  TElXMLKeyInfoItem* GetGeneratedKeyValue() const { return FGeneratedKeyValue; }
  void SetGeneratedKeyValue(TElXMLKeyInfoItem* v) { FGeneratedKeyValue = v; }

 private:
  void AddCertificateEntries(TElX509Certificate& certificate);
  void ReleaseResources();

  TElX509Certificate* FCertificate = nullptr;
  TElCustomCertStorage* FCertStorage = nullptr;
  std::unique_ptr<TElX509Certificate> FOwnedCertificate;
  std::unique_ptr<TElCustomCertStorage> FOwnedCertStorage;
  TElXMLKeyInfoX509DataParams FIncludeDataParams =
      XkidBit(xkidX509IssuerSerial) | XkidBit(xkidX509SubjectName) | XkidBit(xkidX509Certificate);
  bool FIncludeKeyValue = true;
  std::vector<std::unique_ptr<TElXMLIssuerSerial>> FIssuerSerials;
  std::vector<TElRelativeDistinguishedName> FSubjectRDNs;
  std::vector<ByteArray> FSKIs;
  ByteArray FCRLData;
  TElXMLKeyInfoItem* FGeneratedKeyValue = nullptr;
  bool FHexSerialNumber = false;
};

// Anything else in KeyInfo, kept as the node it was (whitespace included) and written as a copy.
class TElXMLKeyInfoNode : public TElXMLKeyInfoItem {
 public:
  explicit TElXMLKeyInfoNode(bool ownNode = false) : FOwnNode(ownNode) {}
  ~TElXMLKeyInfoNode() override;
  // Keeps a copy of its own: it writes what it read whatever becomes of the tree read (the
  // element replaced by a save of it, say).
  void LoadFromXML(TElXMLDOMNode* node) override;
  // A deep copy of the node in document; text and other non-element nodes are placed by the
  // KeyInfo through SaveNodeToXML.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  TElXMLDOMNode* SaveNodeToXML(TElXMLDOMDocument* document);
  TElXMLDOMNode* GetValue() const { return FValue; }
  // With OwnNode, a value set is freed with the item (when it is in no tree by then).
  void SetValue(TElXMLDOMNode* v);
  bool GetOwnNode() const { return FOwnNode; }
  void SetOwnNode(bool v) { FOwnNode = v; }

 private:
  void FreeOwnedValue();

  std::unique_ptr<TElXMLDOMDocument> FKept;
  TElXMLDOMNode* FValue = nullptr;
  bool FOwnNode;
};

class TElXMLKeyInfoRetrievalMethod : public TElXMLKeyInfoItem {
 public:
  void LoadFromXML(TElXMLDOMNode* node) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  const UString& GetDataType() const { return FDataType; }
  void SetDataType(UStringView v) { FDataType = UString(v); }
  const UString& GetURI() const { return FURI; }
  void SetURI(UStringView v) { FURI = UString(v); }

 private:
  UString FDataType;
  UString FURI;
};

class TElXMLKeyInfo : public TElXMLCustomElement {
 public:
  TElXMLKeyInfo();
  explicit TElXMLKeyInfo(UStringView keyName);
  ~TElXMLKeyInfo() override;

  void Clear() override;
  // 725003 without an element, 725009 for another element.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const;
  void CollectElements(TElXMLElementSlots& elements) {
    elements.push_back(&FXMLElement);
    for (auto& slot : FItems) slot.item->CollectElements(elements);
  }

  // The KeyInfo owns added items.
  int32_t Add(std::unique_ptr<TElXMLKeyInfoItem> item);
  void Insert(int32_t index, std::unique_ptr<TElXMLKeyInfoItem> item);
  void Delete(int32_t index);
  void Exchange(int32_t index1, int32_t index2);
  TElXMLKeyInfoItem* GetItems(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  // Frees every item but the key data.
  void ClearItems();
  // Rebuilds the items around the caller's key data (which stays the caller's): the key value
  // of an X.509 data item's certificate first, then the key data itself.
  void SetKeyData(TElXMLKeyInfoData* keyData);
  TElXMLKeyInfoData* GetKeyData() const { return FKeyData; }
  // Adds the certificates of every X.509 data item to storage (with private keys), once each.
  void ExtractAllCertificates(TElCustomCertStorage& storage);

  const UString& GetKeyName() const { return FKeyName; }
  void SetKeyName(UStringView v) { FKeyName = UString(v); }
  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

 private:
  struct Slot {
    TElXMLKeyInfoItem* item;
    std::unique_ptr<TElXMLKeyInfoItem> owned;  // empty for the key data
  };
  void CheckIndex(int32_t index) const;

  UString FName = u"KeyInfo";
  UString FNamespaceURI;
  UString FPrefix = u"ds";
  UString FKeyName;
  UString FID;
  TElXMLKeyInfoData* FKeyData = nullptr;
  std::vector<Slot> FItems;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

}  // namespace selvaro
