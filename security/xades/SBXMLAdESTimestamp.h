// Time-stamp properties: one class for the generic time-stamp type that every XAdES 1.3.2 and
// 1.4.1 time-stamp property has (SignatureTimeStamp, SigAndRefsTimeStamp, RefsOnlyTimeStamp,
// ArchiveTimeStamp, the data-object time-stamps), its Include children, and the loader that
// picks the object for a loaded time-stamp element.
#pragma once

#include "security/xades/SBXMLAdESBlocks.h"

namespace selvaro {

class TElXMLInclude : public TElXMLAdESElement {
 public:
  explicit TElXMLInclude(TSBXAdESVersion version, UString name = u"Include", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // URI always (also empty); referencedData "true" when set, else "false" when the include
  // points at a ds:Reference element, else nothing.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FURI.empty(); }

  bool FReferencedData = false;
  UString FURI;
  ByteArray FURIData;
  // The node the URI points at; not owned.
  TElXMLDOMNode* FURINode = nullptr;
};

class TElXMLCustomTimestamp : public TElXMLAdESElement {
 public:
  using TElXMLAdESElement::TElXMLAdESElement;
};

class TElXMLGenericTimestamp : public TElXMLCustomTimestamp {
 public:
  explicit TElXMLGenericTimestamp(TSBXAdESVersion version, UString name = u"GenericTimeStamp", bool v141 = false)
      : TElXMLCustomTimestamp(version, std::move(name), v141) {}
  void Clear() override;
  // Id, the ds:CanonicalizationMethod (canonical XML 1.0 when absent), then the Include,
  // EncapsulatedTimeStamp and XMLTimeStamp children; other children are skipped.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  // The canonicalization method does not count.
  bool IsEmpty() const override;

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCanonicalizationMethod GetCanonicalizationMethod() const { return FCanonicalizationMethod; }
  void SetCanonicalizationMethod(TElXMLCanonicalizationMethod v) { FCanonicalizationMethod = v; }
  TElXMLEncapsulatedPKIDataList& GetEncapsulatedTimestamps() { return FEncapsulatedTimestamps; }
  TElXMLAnyTypeList& GetXMLTimestamps() { return FXMLTimestamps; }
  TElXAdESList<TElXMLInclude>& GetIncludes() { return FIncludes; }
  int32_t GetTimestampInfoCount() const { return FEncapsulatedTimestamps.Count(); }

 private:
  UString FID;
  TElXMLCanonicalizationMethod FCanonicalizationMethod = xcmCanon;
  TElXMLEncapsulatedPKIDataList FEncapsulatedTimestamps;
  TElXMLAnyTypeList FXMLTimestamps;
  TElXAdESList<TElXMLInclude> FIncludes;
};

using TElXMLCustomTimestampList = TElXAdESList<TElXMLCustomTimestamp>;

// Loads a time-stamp element of the version into a new object appended to list. For 1.3.2 and
// 1.4.1 the object lives in the 1.4.1 namespace exactly when name is "ArchiveTimeStamp",
// "SigAndRefsTimeStampV2" or "RefsOnlyTimeStampV2" and the element is in that namespace. The
// older versions' time-stamps are held by the same generic class. 726274 above 1.4.1.
void LoadTimestamp(TElXMLCustomTimestampList& list, TElXMLDOMElement* element, TSBXAdESVersion version,
                   const UString& name);

// Writes every time-stamp of the list, each first given name.
void SaveTimestamps(TElXMLCustomTimestampList& list, TElXMLDOMElement* parent, const UString& name,
                    TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter);

}  // namespace selvaro
