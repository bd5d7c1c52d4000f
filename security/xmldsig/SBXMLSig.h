// The object form of one XML signature: ds:Signature with SignedInfo, SignatureValue, KeyInfo,
// its ds:Object elements (signature properties, manifests, nested signatures, other XML) and the
// XAdES qualifying properties it carries, each read from and written to the DOM.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/xml/SBXMLCore.h"
#include "security/xmldsig/SBXMLKeyInfo.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLSigExtension.h"

namespace selvaro {

enum TElXMLSignatureCompliance : uint8_t { xscDSIG = 0, xscEBICS = 1 };

inline constexpr char16_t kEBICSH003Namespace[] = u"http://www.ebics.org/H003";

class TElXMLSignatureMethodType : public TElXMLCustomElement {
 public:
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const { return FAlgorithm.empty() && FHMACOutputLength < 1; }
  void CollectElements(TElXMLElementSlots& elements);

  const UString& GetAlgorithm() const { return FAlgorithm; }
  void SetAlgorithm(UStringView v) { FAlgorithm = UString(v); }
  int32_t GetHMACOutputLength() const { return FHMACOutputLength; }
  void SetHMACOutputLength(int32_t v) { FHMACOutputLength = v; }
  TElXMLAlgorithmParameters* GetParameters() const { return FParameters.get(); }
  void SetParameters(std::unique_ptr<TElXMLAlgorithmParameters> v) { FParameters = std::move(v); }

 private:
  // Parameters of class T from element; parameters of another class are an error (725009).
  template <class T>
  void LoadParameters(TElXMLDOMElement* element);

  UString FAlgorithm;
  int32_t FHMACOutputLength = 0;
  std::unique_ptr<TElXMLAlgorithmParameters> FParameters;
};

class TElXMLSignedInfo : public TElXMLCustomElement {
 public:
  TElXMLSignedInfo();
  ~TElXMLSignedInfo() override;
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const;
  void CollectElements(TElXMLElementSlots& elements);

  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  const UString& GetCanonicalizationMethod() const { return FCanonicalizationMethod; }
  void SetCanonicalizationMethod(UStringView v) { FCanonicalizationMethod = UString(v); }
  const UString& GetInclusiveNamespacesPrefixList() const { return FInclNSPrefixList; }
  void SetInclusiveNamespacesPrefixList(UStringView v) { FInclNSPrefixList = UString(v); }
  const UString& GetExclusiveCanonicalizationPrefix() const { return FExclCanonPrefix; }
  void SetExclusiveCanonicalizationPrefix(UStringView v) { FExclCanonPrefix = UString(v); }
  // Created on first use.
  TElXMLSignatureMethodType& GetSignatureMethod();
  bool HasSignatureMethod() const { return FSignatureMethod != nullptr; }
  // Created (and owned) on first use when none was set.
  TElXMLReferenceList& GetReferences();
  bool HasReferences() const { return FReferences && FReferences->GetCount() > 0; }
  // Borrows the list; an owned previous one is freed.
  void SetReferences(TElXMLReferenceList* list);
  TElXMLReference* GetSigPropRef() const { return FSigPropRef.get(); }
  void SetSigPropRef(std::unique_ptr<TElXMLReference> v) { FSigPropRef = std::move(v); }
  // The DigestValue element of the SignedProperties reference last written.
  TElXMLDOMElement* GetSigPropRefDigestElement() const { return FSigPropRefDigestElement; }

 private:
  UString FID;
  UString FCanonicalizationMethod;
  UString FInclNSPrefixList;
  UString FExclCanonPrefix = u"ec";
  std::unique_ptr<TElXMLSignatureMethodType> FSignatureMethod;
  TElXMLReferenceList* FReferences = nullptr;
  std::unique_ptr<TElXMLReferenceList> FOwnedReferences;
  std::unique_ptr<TElXMLReference> FSigPropRef;
  TElXMLDOMElement* FSigPropRefDigestElement = nullptr;
};

class TElXMLSignatureValue : public TElXMLCustomElement {
 public:
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // The value in Base64 on one line; an empty value gives an empty element.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const { return FID.empty() && FValue.empty(); }
  void CollectElements(TElXMLElementSlots& elements) { elements.push_back(&FXMLElement); }
  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  const ByteArray& GetValue() const { return FValue; }
  void SetValue(const ByteArray& v) { FValue = v; }

 private:
  UString FID;
  ByteArray FValue;
};

class TElXMLManifest : public TElXMLReferenceList {
 public:
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element);
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter);
  bool IsEmpty() const { return FID.empty() && GetCount() == 0; }
  void CollectElements(TElXMLElementSlots& elements);
  TElXMLDOMElement* GetXMLElement() const { return FXMLElement; }
  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }

 private:
  TElXMLDOMElement* FXMLElement = nullptr;
  UString FID;
};

// One signature property: its Id, its Target and the element whose children it writes.
class TElXMLProperty {
 public:
  TElXMLProperty() = default;
  ~TElXMLProperty();
  TElXMLProperty(const TElXMLProperty&) = delete;
  TElXMLProperty& operator=(const TElXMLProperty&) = delete;

  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  const UString& GetTarget() const { return FTarget; }
  void SetTarget(UStringView v) { FTarget = UString(v); }
  TElXMLDOMElement* GetPropertyNode() const { return FPropertyNode; }
  // With own, the property frees the element with itself (when it is in no tree by then).
  void SetPropertyNode(TElXMLDOMElement* node, bool own = false);
  bool GetOwnPropertyNode() const { return FOwnPropertyNode; }
  // The property node becomes a copy of node that the property keeps (what a load reads): it
  // writes what it read whatever becomes of the tree read.
  void KeepPropertyNode(const TElXMLDOMElement& node);

 private:
  void FreeOwnedNode();

  UString FID;
  UString FTarget;
  std::unique_ptr<TElXMLDOMDocument> FKept;
  TElXMLDOMElement* FPropertyNode = nullptr;
  bool FOwnPropertyNode = false;
};

// A container of properties: NamePrefix + "Properties" holding NamePrefix + "Property" elements.
class TElXMLProperties : public TElXMLCustomElement {
 public:
  TElXMLProperties(UStringView namePrefix, UStringView namespaceURI, UStringView prefix);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const { return FID.empty() && FProperties.empty(); }
  void CollectElements(TElXMLElementSlots& elements) { elements.push_back(&FXMLElement); }
  // -1 for none, else the index; the list owns the property.
  int32_t Add(std::unique_ptr<TElXMLProperty> property);
  void Insert(int32_t index, std::unique_ptr<TElXMLProperty> property);
  // 724995 (EElXMLError) outside 0..Count-1.
  void Delete(int32_t index);
  TElXMLProperty& GetPropery(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(FProperties.size()); }
  void ClearProperties() { FProperties.clear(); }
  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }

 private:
  UString FNamePrefix;
  UString FNamespaceURI;
  UString FPrefix;
  UString FID;
  std::vector<std::unique_ptr<TElXMLProperty>> FProperties;
};

class TElXMLSignatureProperties : public TElXMLProperties {
 public:
  TElXMLSignatureProperties() : TElXMLProperties(u"Signature", kXMLDSigNamespace, u"ds") {}
};

class TElXMLSignature;

// One content item of a ds:Object: element objects, or a copy of foreign XML.
class TElXMLObjectData {
 public:
  explicit TElXMLObjectData(std::unique_ptr<TElXMLSignatureProperties> v);
  explicit TElXMLObjectData(std::unique_ptr<TElXMLManifest> v);
  explicit TElXMLObjectData(std::unique_ptr<TElXMLSignature> v);
  // Takes a free node (a copy of source) and frees it with the item.
  TElXMLObjectData(TElXMLDOMNode* node, TElXMLDOMNode* source);
  ~TElXMLObjectData();
  TElXMLObjectData(const TElXMLObjectData&) = delete;
  TElXMLObjectData& operator=(const TElXMLObjectData&) = delete;

  TElXMLSignatureProperties* GetSignatureProperties() const { return FProperties.get(); }
  TElXMLManifest* GetManifest() const { return FManifest.get(); }
  TElXMLSignature* GetSignature() const { return FSignature.get(); }
  TElXMLDOMNode* GetNode() const { return FNode; }
  // The node in the loaded document the copy was made from (none for built items).
  TElXMLDOMNode* GetSource() const { return FSource; }
  TElXMLDOMNode* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter);
  void CollectElements(TElXMLElementSlots& elements);

 private:
  std::unique_ptr<TElXMLSignatureProperties> FProperties;
  std::unique_ptr<TElXMLManifest> FManifest;
  std::unique_ptr<TElXMLSignature> FSignature;
  TElXMLDOMNode* FNode = nullptr;
  TElXMLDOMNode* FSource = nullptr;
};

class TElXMLObject : public TElXMLCustomElement {
 public:
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const {
    return FID.empty() && FMimeType.empty() && FEncoding.empty() && FDataList.empty() && !FPending;
  }
  void CollectElements(TElXMLElementSlots& elements);
  void ClearData();

  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  const UString& GetMimeType() const { return FMimeType; }
  void SetMimeType(UStringView v) { FMimeType = UString(v); }
  const UString& GetEncoding() const { return FEncoding; }
  void SetEncoding(UStringView v) { FEncoding = UString(v); }
  // The content items; those of content set aside at a load are made on the first call.
  std::vector<std::unique_ptr<TElXMLObjectData>>& GetDataList() {
    MakeItems();
    return FDataList;
  }
  const std::vector<std::unique_ptr<TElXMLObjectData>>& GetDataList() const {
    const_cast<TElXMLObject*>(this)->MakeItems();
    return FDataList;
  }

 private:
  friend class TElXMLSignature;
  // As LoadFromXML, but what the model does not read in element is set aside: no item is made of
  // it until SetContentAsRead gives a copy of element to make the items from when asked for.
  void LoadSettingAside(TElXMLDOMElement* element);
  // content, a copy of the element loaded that outlives this object's use of it.
  void SetContentAsRead(const TElXMLDOMElement* content) { FContent = content; }
  // The items made so far: the parts read, without what was set aside until it is asked for.
  const std::vector<std::unique_ptr<TElXMLObjectData>>& ItemsMade() const { return FDataList; }
  // The copy the content set aside was made into items from, none when nothing was set aside.
  const TElXMLDOMElement* ContentItemsAsRead() const { return FPending ? nullptr : FContent; }
  // Calls take(child, known) for each child of content that is an item, known for a part read.
  template <class F>
  void ForEachItemNode(const TElXMLDOMElement* content, F take) const;
  void MakeItems();
  void Load(TElXMLDOMElement* element, bool setAside);

  UString FID;
  UString FMimeType;
  UString FEncoding;
  // Holds the items made from content set aside; goes after them.
  std::unique_ptr<TElXMLDOMDocument> FKept;
  std::vector<std::unique_ptr<TElXMLObjectData>> FDataList;
  // The content set aside (while FPending) or made into items: the places of the parts read among
  // its child nodes, in order.
  const TElXMLDOMElement* FContent = nullptr;
  std::vector<int32_t> FPartsAt;
  bool FPending = false;
};

class TElXMLObjectList {
 public:
  int32_t Add(std::unique_ptr<TElXMLObject> object);
  void Insert(int32_t index, std::unique_ptr<TElXMLObject> object);
  // 724995 (EElXMLSecurityError) outside 0..Count-1.
  void Delete(int32_t index);
  TElXMLObject* GetObjects(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(FObjects.size()); }
  void Clear() { FObjects.clear(); }

 private:
  std::vector<std::unique_ptr<TElXMLObject>> FObjects;
};

class TElXMLSignature : public TElXMLCustomElement {
 public:
  TElXMLSignature();
  ~TElXMLSignature() override;

  // Keeps the prefix, the provider manager and the factory; forgets the signature as read.
  void Clear() override;
  // Keeps a copy of the element read, with the place of each part in it.
  void LoadFromXML(TElXMLDOMElement* element) override;
  // A signature loaded and saved without a formatter (its prefix and compliance as they were) is
  // written as read: its element with its attributes and declarations, each child in its place,
  // blanks and what the model does not read included; a part unchanged since it was read
  // (SignedInfo, SignatureValue, KeyInfo, an Object) is its element as read, a changed one is
  // written anew in its place, and a part the model adds goes where the schema puts it (an
  // Object after what was there). Otherwise the signature is written as the model writes it.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const;
  // Its own and its parts' elements; the qualifying properties keep theirs themselves.
  void CollectElements(TElXMLElementSlots& elements);
  // Makes SignedInfo's SignedProperties reference (725788, 725789 when the SignedProperties are
  // not found exactly once); the signer does before it signs. A save of a signature made here
  // makes it when SignedInfo has none; a save of a signature read never does: its SignedInfo
  // covers what it was signed over, with or without a reference to its SignedProperties.
  void SetSignaturePropertiesReference();
  // Whether a reference of SignedInfo (a loaded signature's, say) already stands for the
  // SignedProperties: one of a SignedProperties Type, or one whose same-document URI names
  // them. A save then makes no second one.
  bool ReferencesSignedProperties() const;

  const UString& GetID() const { return FID; }
  void SetID(UStringView v) { FID = UString(v); }
  TElXMLKeyInfo& GetKeyInfo();
  bool HasKeyInfo() const { return FKeyInfo != nullptr; }
  TElXMLSignedInfo& GetSignedInfo() { return *FSignedInfo; }
  TElXMLSignatureValue& GetSignatureValue() { return *FSignatureValue; }
  TElXMLObjectList& GetObjects();
  const UString& GetSignaturePrefix() const { return FSignaturePrefix; }
  void SetSignaturePrefix(UStringView v) { FSignaturePrefix = UString(v); }
  TElXMLSignatureCompliance GetSignatureCompliance() const { return FSignatureCompliance; }
  void SetSignatureCompliance(TElXMLSignatureCompliance v) { FSignatureCompliance = v; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

  // The XAdES side: the factory that makes qualifying-properties objects (the XAdES verifier or
  // signer; none leaves them as copied data of their Object).
  TElXMLQualifyingPropertiesFactory* GetQualifyingPropertiesFactory() const { return FFactory; }
  void SetQualifyingPropertiesFactory(TElXMLQualifyingPropertiesFactory* v) { FFactory = v; }
  bool HasQualifyingProperties() const { return FQualifyingProperties != nullptr; }
  // The signature's qualifying properties; when it has none, an empty XAdES 1.3.2 object made by
  // the factory, owned by the signature (none without a factory).
  TElXMLQualifyingPropertiesIntf* GetQualifyingProperties();
  // Borrows; an owned previous one is freed.
  void SetQualifyingProperties(TElXMLQualifyingPropertiesIntf* value);
  const std::vector<TElXMLQualifyingPropertiesReferenceIntf*>& GetQualifyingPropertiesReferences() const {
    return FQualifyingPropertiesReferences;
  }
  // Borrows the items.
  void SetQualifyingPropertiesReferences(std::vector<TElXMLQualifyingPropertiesReferenceIntf*> refs);

 private:
  struct AsRead;
  // The source node of the qualifying properties (or reference) the object held, none if none.
  TElXMLDOMNode* ScanObjectForQualifyingProperties(TElXMLObject& object);
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document);
  // The Object the qualifying properties were read from, as it is to be written now; none when it
  // holds nothing any more.
  TElXMLDOMElement* SaveQualifyingObjectAsRead(TElXMLDOMDocument* document);
  // A copy, free in document, of the child of the signature read at index, the content of an
  // Object the model holds a copy of put back from that copy; none when an item read is gone.
  // object is the model's Object read there, when it is one.
  TElXMLDOMElement* CopyAsRead(int32_t index, TElXMLDOMDocument* document, const TElXMLObject* object = nullptr);
  // Points SignedInfo's SignedProperties reference at the SignedProperties just written.
  void PointSignedPropertiesReference();
  // In written, the whole signature just written: each transform written back as read (in
  // SignedInfo or a Manifest) gets the prefixes in scope where it was read that are not in scope
  // where it stands now (the elements around it written anew).
  void DeclareTransformScopes(const TElXMLDOMElement* written);

  UString FID;
  std::unique_ptr<TElXMLKeyInfo> FKeyInfo;
  std::unique_ptr<TElXMLSignedInfo> FSignedInfo;
  std::unique_ptr<TElXMLSignatureValue> FSignatureValue;
  std::unique_ptr<TElXMLObjectList> FObjects;
  UString FSignaturePrefix = u"ds";
  TElXMLSignatureCompliance FSignatureCompliance = xscDSIG;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  TElXMLQualifyingPropertiesFactory* FFactory = nullptr;
  TElXMLQualifyingPropertiesIntf* FQualifyingProperties = nullptr;
  std::unique_ptr<TElXMLQualifyingPropertiesIntf> FOwnedQualifyingProperties;
  std::vector<TElXMLQualifyingPropertiesReferenceIntf*> FQualifyingPropertiesReferences;
  std::vector<std::unique_ptr<TElXMLQualifyingPropertiesReferenceIntf>> FOwnedQualifyingPropertiesReferences;
  std::unique_ptr<AsRead> FAsRead;
  // Loaded from an element (until the next Clear): its SignedInfo covers what it covered, and a
  // save adds no SignedProperties reference, Id or Target to it.
  bool FRead = false;
};

}  // namespace selvaro
