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

  // Every object a container reads keeps the element it was read from: KeepAsRead keeps a copy
  // of it, and make, which gives an empty object of this one's kind (a container keeps its copy
  // itself, at the end of its load). The copy is read again under the namespace declarations in
  // scope where the element was read; it is written without them. Clear (and so the next load)
  // forgets it.
  void KeepAsRead(const TElXMLDOMElement* element, std::function<std::unique_ptr<TElXMLAdESElement>()> make);
  bool IsKeptAsRead() const { return FAsRead != nullptr; }
  // The place of the element this object was read from among the child nodes of its owner's
  // element as read; -1 for an object the model made. A load leaves it to the owner.
  int32_t GetReadIndex() const { return FReadIndex; }
  void SetReadIndex(int32_t index) { FReadIndex = index; }
  // What this object writes in the place it was read from: while nothing it holds changed since
  // it was read, a copy of the element as read (unchanged set); else SaveToXML. A container
  // writes itself as read with only its changed parts written anew (TElXMLAdESWriter).
  virtual TElXMLDOMElement* SaveAsRead(TElXMLDOMDocument* document, bool& unchanged);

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
  // For a container, at the end of its load: keeps a copy of element, gives each part read from
  // one of its children (its XMLElement) that child's place, and remembers which children the
  // model read: those of parts and of fields, and for a wrapper field the children its items were
  // read from. Returns the place of each field (-1 for none).
  struct ReadField {
    const TElXMLDOMElement* Element;
    std::vector<TElXMLAdESElement*> Items;
  };
  std::vector<int32_t> KeepContainerAsRead(const TElXMLDOMElement* element,
                                           const std::vector<TElXMLAdESElement*>& parts,
                                           const std::vector<ReadField>& fields = {});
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
  friend class TElXMLAdESWriter;
  struct AsRead;
  std::unique_ptr<AsRead> FAsRead;
  int32_t FReadIndex = -1;
};

// Keeps what object was just loaded from, with a maker of its own class.
template <class T>
void KeepElementAsRead(T& object, const TElXMLDOMElement* element) {
  const bool v141 = object.GetNamespaceURI() == GetXAdESNamespaceURI(XAdES_v1_4_1, true);
  object.KeepAsRead(element, [version = object.GetVersion(), name = object.GetName(), v141] {
    return std::unique_ptr<TElXMLAdESElement>(std::make_unique<T>(version, name, v141));
  });
}

// How a container writes itself. One read from an element and saved without a formatter is
// written as read: that element with its attributes and declarations, each child in its place,
// unknown ones and blanks included; only a part that changed since is written anew there, and a
// part the model adds goes after what was there. Otherwise the parts go in the order given, as
// the model writes them.
class TElXMLAdESWriter {
 public:
  TElXMLAdESWriter(TElXMLAdESElement& owner, TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter);
  TElXMLAdESWriter(TElXMLAdESWriter&&) = default;
  bool InPlace() const { return FAsRead != nullptr; }
  TElXMLDOMElement* Element() const { return FElement; }
  // An attribute the model reads and writes: written when not empty or whenEmpty; one the model
  // holds as it was read stays as read.
  void Attribute(UStringView name, const UString& value, bool whenEmpty = false);
  // A child object: written when included and (not empty or evenEmpty); one read and unchanged is
  // written as read, even empty. One not included is left out, read or not.
  void Part(TElXMLAdESElement* object, bool included, bool evenEmpty = false);
  // A text child read from the child at readIndex (-1: none), whose text the model read as readText.
  void Text(UStringView name, const UString& text, bool included, int32_t readIndex, const UString& readText);
  // The text the model reads from the child at readIndex (trimmed when trim), empty for none.
  UString ReadText(int32_t readIndex, bool trim) const;
  // A wrapper element of the owner's namespace read from the child at readIndex (-1: none), for
  // its items; PutWrapper writes it when included, or as read while unchanged.
  TElXMLAdESWriter Wrapper(UStringView name, int32_t readIndex, bool included);
  void PutWrapper(TElXMLAdESWriter& wrapper, bool included);
  // The element written; unchanged tells whether it is the element as read.
  TElXMLDOMElement* Finish(bool& unchanged);

 private:
  TElXMLAdESWriter(TElXMLAdESWriter& parent, UStringView name, int32_t readIndex, bool included);
  void StartInPlace(const TElXMLDOMElement* asRead);
  const TElXMLDOMElement* ReadChild(int32_t index) const;
  // written (none: nothing) where the child at index stood, or after what was there.
  void Put(int32_t index, TElXMLDOMElement* written, bool unchanged);
  void Append(TElXMLDOMElement* child);

  TElXMLAdESElement& FOwner;
  TElXMLDOMDocument* FDocument;
  TElXMLCustomFormatter* FFormatter;
  const TElXMLDOMElement* FAsRead = nullptr;
  // For a wrapper read: its place in its owner's element.
  int32_t FReadIndex = -1;
  const std::vector<bool>* FKnown = nullptr;
  std::vector<const TElXMLDOMNode*> FReadChildren;
  std::vector<std::vector<TElXMLDOMElement*>> FPut;
  std::vector<TElXMLDOMElement*> FAdded;
  TElXMLDOMElement* FElement = nullptr;
  bool FChanged = false;
  bool FSkip = false;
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
