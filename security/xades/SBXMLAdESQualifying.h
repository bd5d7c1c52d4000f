// The top of the qualifying-properties tree: the QualifyingProperties element and the
// QualifyingPropertiesReference that stands for one kept apart. They hold the signed and unsigned
// properties only through pointers, so that the engine's header (SBXAdES.h) needs no more than
// this one; the properties themselves are in SBXMLAdESProps.h.
#pragma once

#include <memory>

#include "security/xades/SBXMLAdES.h"
#include "security/xmldsig/SBXMLSigExtension.h"
#include "security/xmldsig/SBXMLTransform.h"

namespace selvaro {

class TElXMLSignedProperties;
class TElXMLUnsignedProperties;

// Also the qualifying properties as the XML signature model holds them.
class TElXMLQualifyingProperties : public TElXMLAdESElement, public TElXMLQualifyingPropertiesIntf {
 public:
  explicit TElXMLQualifyingProperties(TSBXAdESVersion version, UString name = u"QualifyingProperties",
                                      bool v141 = false);
  ~TElXMLQualifyingProperties() override;
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // Declares FXAdESPrefix for the namespace (and, for version 1.4.1 only, FXAdESv141Prefix for
  // the 1.4.1 namespace); Target is written always, also empty.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    bool unchanged = false;
    return Write(document, formatter, unchanged);
  }
  // Read from an element: written as read, with only what changed written anew (TElXMLAdESWriter).
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged) override {
    return Write(document, nullptr, unchanged);
  }
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  const UString& GetTarget() const { return FTarget; }
  void SetTarget(const UString& v) { FTarget = v; }
  const UString& GetXAdESPrefix() const { return FXAdESPrefix; }
  void SetXAdESPrefix(const UString& v) { FXAdESPrefix = v; }
  const UString& GetXAdESv141Prefix() const { return FXAdESv141Prefix; }
  void SetXAdESv141Prefix(const UString& v) { FXAdESv141Prefix = v; }
  // Created empty, of the same version, on first use: never none.
  TElXMLSignedProperties* GetSignedProperties();
  TElXMLUnsignedProperties* GetUnsignedProperties();
  bool HasSignedProperties() const { return FSignedProperties != nullptr; }
  bool HasUnsignedProperties() const { return FUnsignedProperties != nullptr; }

  // The signature model's view.
  void LoadQualifyingProperties(TElXMLDOMElement* element) override { LoadFromXML(element); }
  TElXMLDOMElement* SaveQualifyingProperties(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override {
    return SaveToXML(document, formatter);
  }
  bool IsQualifyingPropertiesEmpty() const override { return IsEmpty(); }
  TElXMLQualifyingPropertiesVersion GetQualifyingPropertiesVersion() const override;
  UString GetQualifyingPropertiesTarget() const override { return FTarget; }
  void SetQualifyingPropertiesTarget(const UString& target) override { FTarget = target; }
  bool IsSignedPropertiesEmpty() const override;
  UString GetSignedPropertiesID() const override;
  void SetSignedPropertiesID(const UString& id) override;
  TElXMLDOMElement* GetSignedPropertiesElement() const override;
  bool IsSignedPropertiesPartEmpty(TElXMLSignedPropertiesPart part) const override;
  UString GetSignedPropertiesPartID(TElXMLSignedPropertiesPart part) const override;
  void SetSignedPropertiesPartID(TElXMLSignedPropertiesPart part, const UString& id) override;

 private:
  TElXMLDOMElement* Write(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter, bool& unchanged);
  UString FID;
  UString FTarget;
  std::unique_ptr<TElXMLSignedProperties> FSignedProperties;
  std::unique_ptr<TElXMLUnsignedProperties> FUnsignedProperties;
  UString FXAdESPrefix = u"xades";
  UString FXAdESv141Prefix = u"xadesv141";
};

class TElXMLQualifyingPropertiesReference : public TElXMLAdESElement, public TElXMLQualifyingPropertiesReferenceIntf {
 public:
  explicit TElXMLQualifyingPropertiesReference(TSBXAdESVersion version,
                                               UString name = u"QualifyingPropertiesReference", bool v141 = false);
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // A default-namespace declaration on the element, URI always, Id when set, then "Transforms"
  // always (also without transforms).
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  // Its "Transforms" element is in the XAdES namespace.
  TElXMLTransformChain& GetTransformChain() { return FTransformChain; }
  // The external QualifyingProperties element this reference stands for; not owned.
  TElXMLDOMElement* GetQualifyingProperties() const { return FQualifyingProperties; }
  void SetQualifyingProperties(TElXMLDOMElement* v) { FQualifyingProperties = v; }

  // The signature model's view: one it reads keeps the element it was read from, and is written
  // back as read (without a formatter) while nothing it holds has changed since.
  void LoadQualifyingPropertiesReference(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveQualifyingPropertiesReference(TElXMLDOMDocument* document,
                                                      TElXMLCustomFormatter* formatter) override;
  TElXMLDOMElement* GetReferencedQualifyingProperties() const override { return FQualifyingProperties; }

 private:
  UString FID, FURI;
  TElXMLTransformChain FTransformChain;
  TElXMLDOMElement* FQualifyingProperties = nullptr;
};

class TElXMLQualifyingPropertiesReferenceList : public TElXAdESList<TElXMLQualifyingPropertiesReference> {
 public:
  // The indexed read: 724995 "Index out of bounds (%d)." outside 0..Count-1.
  TElXMLQualifyingPropertiesReference* GetQualifyingPropertiesRef(int32_t index) const { return GetItem(index); }
  TElXMLQualifyingPropertiesReference* QualifyingPropertiesRefs(int32_t index) const { return GetItem(index); }
};

}  // namespace selvaro
