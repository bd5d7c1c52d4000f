// The generic parts XAdES elements are built from: arbitrary XML content, object identifiers,
// encapsulated ASN.1 values, and lists of encapsulated certificates parsed on demand.
#pragma once

#include <memory>
#include <unordered_map>

#include "security/base/SBStringList.h"
#include "security/xades/SBXMLAdES.h"

namespace selvaro {

class TElCertificateRevocationList;
class TElOCSPResponse;
class TElX509Certificate;

enum TSBXAdESQualifierType : uint8_t { xqtNone = 0, xqtOIDAsURN = 1, xqtOIDAsURI = 2 };
enum TSBXAdESEncodingMethod : uint8_t { xemDER = 0, xemCER = 1, xemBER = 2, xemPER = 3, xemXER = 4 };

// An element with any content. The content is a deep copy kept in a private document of this
// object, so it never depends on the life of the document it came from.
class TElXMLAnyType : public TElXMLAdESElement {
 public:
  explicit TElXMLAnyType(TSBXAdESVersion version, UString name = UString(), bool v141 = false);
  ~TElXMLAnyType() override;

  void Clear() override;
  // The held node becomes a deep copy of the element itself (attributes and children).
  void LoadFromXML(TElXMLDOMElement* element) override;
  // With a name: a new element of that name holding copies of the held node's children (its own
  // attributes are not written). Without a name: a copy of the held node, or none.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override { return FValue == nullptr; }

  TElXMLDOMNode* GetValue() const { return FValue; }
  // Holds a deep copy of value (none empties the object); value stays its owner's.
  void SetValue(const TElXMLDOMNode* value);
  // Holds a new element "temp" whose content is the text.
  void SetTextValue(const UString& text);

 private:
  TElXMLDOMDocument& ValueDocument();
  std::unique_ptr<TElXMLDOMDocument> FValueDocument;
  TElXMLDOMNode* FValue = nullptr;
};

class TElXMLAnyTypeList : public TElXAdESList<TElXMLAnyType> {
 public:
  // Clears, then appends a plain TElXMLAnyType of version holding a copy of every source item.
  void Assign(const TElXMLAnyTypeList& source, TSBXAdESVersion version);
  // Loads every child of element whose lower-cased local name is lowerItemName into a new item
  // made by make.
  void LoadItems(const TElXMLDOMElement* element, UStringView lowerItemName,
                 const std::function<std::unique_ptr<TElXMLAnyType>()>& make);
  // Writes every item, each first given itemName.
  void SaveItems(TElXMLDOMElement* parent, const UString& itemName, TElXMLDOMDocument* document,
                 TElXMLCustomFormatter* formatter);
};

class TElXMLObjectIdentifier : public TElXMLAdESElement {
 public:
  explicit TElXMLObjectIdentifier(TSBXAdESVersion version, UString name = u"ObjectIdentifier", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override;

  const UString& GetIdentifier() const { return FIdentifier; }
  void SetIdentifier(const UString& v) { FIdentifier = v; }
  TSBXAdESQualifierType GetIdentifierQualifier() const { return FIdentifierQualifier; }
  void SetIdentifierQualifier(TSBXAdESQualifierType v) { FIdentifierQualifier = v; }
  const UString& GetDescription() const { return FDescription; }
  void SetDescription(const UString& v) { FDescription = v; }
  TElStringList& GetDocumentationReferences() { return FDocumentationReferences; }

 private:
  UString FDescription;
  TElStringList FDocumentationReferences;
  UString FIdentifier;
  TSBXAdESQualifierType FIdentifierQualifier = xqtNone;
};

class TElXMLEncapsulatedPKIData : public TElXMLAdESElement {
 public:
  explicit TElXMLEncapsulatedPKIData(TSBXAdESVersion version, UString name = u"EncapsulatedPKIData",
                                     bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  void Assign(const TElXMLAdESElement& source) override;
  bool IsEmpty() const override { return FID.empty() && FData.empty(); }

  const ByteArray& GetData() const { return FData; }
  void SetData(const ByteArray& v) { FData = v; }
  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TSBXAdESEncodingMethod GetEncoding() const { return FEncoding; }
  // 726278 for version 1.1.1, which has no encoding attribute.
  void SetEncoding(TSBXAdESEncodingMethod v);

 private:
  ByteArray FData;
  UString FID;
  TSBXAdESEncodingMethod FEncoding = xemDER;
};

class TElXMLEncapsulatedPKIDataList : public TElXAdESList<TElXMLEncapsulatedPKIData> {
 public:
  void Assign(const TElXMLEncapsulatedPKIDataList& source, TSBXAdESVersion version);
  void SaveItems(TElXMLDOMElement* parent, const UString& itemName, TElXMLDOMDocument* document,
                 TElXMLCustomFormatter* formatter);
};

// Encapsulated values that decode into objects of T (LoadFromBuffer), each decoded on its first
// request and kept by the list. Its members are defined in SBXMLAdESBlocks.cpp for the three kinds
// XAdES encapsulates (certificates, CRLs, OCSP responses), so that T need only be named here.
template <class T>
class TElXMLDecodedPKIDataList : public TElXMLEncapsulatedPKIDataList {
 public:
  TElXMLDecodedPKIDataList();
  ~TElXMLDecodedPKIDataList() override;
  void Clear() override;
  void Delete(int32_t index) override;

 protected:
  // The decoded object of an item (724995 outside 0..Count-1); a decoding error passes on and
  // caches nothing.
  T* Decoded(int32_t index);
  // The item's data copied into a new item of version, encoded as DER; its index.
  int32_t AddEncoded(std::unique_ptr<TElXMLEncapsulatedPKIData> item, ByteSpan der);

 private:
  // Keyed by item, so that inserting or deleting items never makes a slot answer for another one.
  std::unordered_map<const TElXMLEncapsulatedPKIData*, std::unique_ptr<T>> FDecoded;
};

extern template class TElXMLDecodedPKIDataList<TElX509Certificate>;
extern template class TElXMLDecodedPKIDataList<TElCertificateRevocationList>;
extern template class TElXMLDecodedPKIDataList<TElOCSPResponse>;

// Encapsulated certificates, each parsed on first request and kept.
class TElXMLEncapsulatedX509Certificates : public TElXMLDecodedPKIDataList<TElX509Certificate> {
 public:
  virtual std::unique_ptr<TElXMLEncapsulatedPKIData> CreatePKIData(TSBXAdESVersion version);
  int32_t AddCertificate(const TElX509Certificate& cert, TSBXAdESVersion version);
  // The parsed certificate of an item (the list keeps it); a parse error passes on and caches nothing.
  TElX509Certificate* GetCertificate(int32_t index) { return Decoded(index); }
};

}  // namespace selvaro
