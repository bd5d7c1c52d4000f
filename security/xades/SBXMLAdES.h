// What every XAdES element object shares: the versions and forms with their mapping and order,
// the namespace of each version, the element base with its common load and save heads, the
// owning list of element objects, and the error codes of the area.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/xml/SBXMLCore.h"
#include "security/xml/SBXMLDefs.h"
#include "security/xmldsig/SBXMLSec.h"

namespace selvaro {

enum TSBXAdESVersion : uint8_t { XAdES_v1_1_1 = 0, XAdES_v1_2_2 = 1, XAdES_v1_3_2 = 2, XAdES_v1_4_1 = 3 };

enum TSBXAdESForm : uint8_t {
  XAdES = 0,
  XAdES_BES = 1,
  XAdES_EPES = 2,
  XAdES_T = 3,
  XAdES_C = 4,
  XAdES_X = 5,
  XAdES_X_L = 6,
  XAdES_A = 7,
  XAdES_E_BES = 8,
  XAdES_E_EPES = 9,
  XAdES_E_T = 10,
  XAdES_E_C = 11,
  XAdES_E_X = 12,
  XAdES_E_X_Long = 13,
  XAdES_E_X_L = 14,
  XAdES_E_A = 15,
};

// Error codes of the XAdES objects (all raised as EElXMLAdESError).
inline constexpr int32_t SB_XADES_ERROR_INTERNAL = 724993;              // 0xB1001
inline constexpr int32_t SB_XADES_ERROR_INDEX_OUT_OF_BOUNDS = 724995;   // 0xB1003
inline constexpr int32_t SB_XADES_ERROR_NO_DOCUMENT = 725002;           // 0xB100A
inline constexpr int32_t SB_XADES_ERROR_NO_ELEMENT = 725003;            // 0xB100B
inline constexpr int32_t SB_XADES_ERROR_NO_NODE = 725004;               // 0xB100C
inline constexpr int32_t SB_XADES_ERROR_INVALID_ELEMENT = 725009;       // 0xB1011
inline constexpr int32_t SB_XADES_ERROR_NO_CONTEXT = 725505;            // 0xB1201
inline constexpr int32_t SB_XADES_ERROR_VERSION_NOT_SUPPORTED = 726274; // 0xB1502
inline constexpr int32_t SB_XADES_ERROR_INVALID_TYPE_CAST = 726275;     // 0xB1503
inline constexpr int32_t SB_XADES_ERROR_QUALIFIER_TYPE = 726276;        // 0xB1504
inline constexpr int32_t SB_XADES_ERROR_ENCODING_METHOD = 726277;       // 0xB1505
inline constexpr int32_t SB_XADES_ERROR_PROPERTY_NOT_IN_111 = 726278;   // 0xB1506
inline constexpr int32_t SB_XADES_ERROR_PROPERTY_NOT_IN_122 = 726279;   // 0xB1507
inline constexpr int32_t SB_XADES_ERROR_FORM_NOT_IN_VERSION = 726280;   // 0xB1508
inline constexpr int32_t SB_XADES_ERROR_INCLUDE_CONTEXT = 726281;       // 0xB1509
inline constexpr int32_t SB_XADES_ERROR_INCLUDE_WRONG = 726282;         // 0xB150A
inline constexpr int32_t SB_XADES_ERROR_NO_TSP_CLIENT = 726283;         // 0xB150B
inline constexpr int32_t SB_XADES_ERROR_QP_NOT_FOUND = 726285;          // 0xB150D
inline constexpr int32_t SB_XADES_ERROR_VALIDATION_INCOMPLETE = 726286; // 0xB150E
inline constexpr int32_t SB_XADES_ERROR_SIGNER_EXPECTED = 726287;       // 0xB150F
inline constexpr int32_t SB_XADES_ERROR_LOWER_FORM = 726291;            // 0xB1513
inline constexpr int32_t SB_XADES_ERROR_VERIFIER_EXPECTED = 726295;     // 0xB1517

// The root under which every XAdES namespace and type URI lives.
inline constexpr char16_t kXAdESURIRoot[] = u"http://uri.etsi.org";

// Exact comparison with the four namespaces; anything else is version 1.1.1.
TSBXAdESVersion GetXAdESVersion(UStringView namespaceURI);
// v141 matters for 1.4.1 only: false gives the 1.3.2 namespace, in which most 1.4.1 elements live.
UString GetXAdESNamespaceURI(TSBXAdESVersion version, bool v141 = true);
// The Type of the ds:Reference that points at the SignedProperties of that version.
UString GetXAdESReferenceType(TSBXAdESVersion version);
bool IsExtendedXAdESForm(TSBXAdESForm form);
TSBXAdESForm XAdESFormToExtendedForm(TSBXAdESForm form);
TSBXAdESForm XAdESFormToStandardForm(TSBXAdESForm form);
bool XAdESFormGreaterThan(TSBXAdESForm a, TSBXAdESForm b);
// As above with >=, except that a demand for E-X-L is met by E-X-Long.
bool XAdESFormGreaterOrEqual(TSBXAdESForm a, TSBXAdESForm b);

// The base of every XAdES element class. Loading starts from an empty object; a load fails with
// 725003 without an element and 725009 for another local name (compared ignoring case) or
// namespace (compared exactly). Saving makes an unattached element without a prefix: it takes
// the prefix in scope where the caller appends it.
class TElXMLAdESElement : public TElXMLCustomElement {
 public:
  TElXMLAdESElement(TSBXAdESVersion version, UString name, bool v141 = false);
  ~TElXMLAdESElement() override;
  TElXMLAdESElement(const TElXMLAdESElement&) = delete;
  TElXMLAdESElement& operator=(const TElXMLAdESElement&) = delete;

  // Also forgets the element kept as read.
  void Clear() override;
  // Copies the element name; subclasses that copy more require a source of their own class (726275).
  virtual void Assign(const TElXMLAdESElement& source);
  // True when saving would carry no information; containers leave such children out.
  virtual bool IsEmpty() const = 0;

  const UString& GetName() const { return FName; }
  void SetName(const UString& name) { FName = name; }
  const UString& GetNamespaceURI() const { return FNamespaceURI; }
  TSBXAdESVersion GetVersion() const { return FVersion; }

  // For an owner whose children time-stamps may cover: keeps a copy of the element this object
  // was just loaded from, and make, which gives an empty object of this one's kind. Clear (and
  // so the next load) forgets it.
  void KeepAsRead(const TElXMLDOMElement* element, std::function<std::unique_ptr<TElXMLAdESElement>()> make);
  bool IsKeptAsRead() const { return FAsRead != nullptr; }
  // SaveToXML, except for an object kept as read that writes what an object of its kind loaded
  // from the kept element writes (nothing it holds changed since it was read): then a copy of
  // the element as it was read, which becomes the object's element, and unchanged is set. The
  // model's writing stays unattached in document then.
  TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged);

 protected:
  // Clear, then the element and name checks; FXMLElement := element.
  void LoadHead(TElXMLDOMElement* element);
  // The nil document check and the new element (stored in FXMLElement).
  TElXMLDOMElement* SaveHead(TElXMLDOMDocument* document);
  // The first child element of that local name (ignoring case) in this element's namespace.
  TElXMLDOMElement* Child(const TElXMLDOMElement* element, UStringView name) const;
  // The same for a child the schema allows once: a second one is a malformed element (725009),
  // whose content no reader must skip.
  TElXMLDOMElement* OnlyChild(const TElXMLDOMElement* element, UStringView name) const;
  // A child element in this element's namespace holding the text.
  TElXMLDOMElement* AppendTextChild(TElXMLDOMElement* parent, UStringView name, const UString& text,
                                    TElXMLCustomFormatter* formatter) const;

 public:
  // A child object saved and appended (or handed to the formatter); a plain element appended.
  static void AppendObject(TElXMLDOMElement* parent, TElXMLCustomElement& child, TElXMLDOMDocument* document,
                           TElXMLCustomFormatter* formatter);
  static void AppendPlain(TElXMLDOMElement* parent, TElXMLDOMElement* child, TElXMLCustomFormatter* formatter);

 protected:
  UString FName;
  UString FNamespaceURI;
  TSBXAdESVersion FVersion;

 private:
  struct AsRead;
  std::unique_ptr<AsRead> FAsRead;
};

[[noreturn]] void RaiseXAdESError(int32_t code, const char* message);
[[noreturn]] void RaiseXAdESIndexError(int32_t index);

// The lower-cased local name of every child element, in document order.
void ForEachChildElement(const TElXMLDOMElement* element,
                         const std::function<void(TElXMLDOMElement*, const UString& lowerName)>& visit);

// An owning list of element objects: Add of none gives -1; Delete and the indexed read outside
// 0..Count-1 raise 724995 "Index out of bounds (%d).".
template <class T>
class TElXAdESList {
 public:
  TElXAdESList() = default;
  virtual ~TElXAdESList() = default;
  TElXAdESList(const TElXAdESList&) = delete;
  TElXAdESList& operator=(const TElXAdESList&) = delete;

  int32_t Add(std::unique_ptr<T> item) {
    if (!item) return -1;
    FItems.push_back(std::move(item));
    return static_cast<int32_t>(FItems.size()) - 1;
  }
  void Insert(int32_t index, std::unique_ptr<T> item) {
    if (!item) return;
    if (index < 0 || index > Count()) RaiseXAdESIndexError(index);
    FItems.insert(FItems.begin() + index, std::move(item));
  }
  virtual void Delete(int32_t index) {
    Check(index);
    FItems.erase(FItems.begin() + index);
  }
  virtual void Clear() { FItems.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  T* GetItem(int32_t index) const {
    Check(index);
    return FItems[static_cast<size_t>(index)].get();
  }
  T* operator[](int32_t index) const { return GetItem(index); }

 protected:
  void Check(int32_t index) const {
    if (index < 0 || index >= Count()) RaiseXAdESIndexError(index);
  }
  std::vector<std::unique_ptr<T>> FItems;
};

}  // namespace selvaro
