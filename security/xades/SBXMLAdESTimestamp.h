// Time-stamp properties: one class for the generic time-stamp type that every XAdES 1.3.2 and
// 1.4.1 time-stamp property has (SignatureTimeStamp, SigAndRefsTimeStamp, RefsOnlyTimeStamp,
// ArchiveTimeStamp, the data-object time-stamps), its Include children, and the loader that
// picks the object for a loaded time-stamp element.
//
// A time-stamp is made over data in one of two ways. Implicitly: the caller adds the data the
// property covers (AddTimestampData) or lets the Include children stand for it, and Timestamp()
// asks every client of TSPClients for a token, hashing the data once per distinct hash algorithm.
// Explicitly: Timestamp(client) hashes the Include children (of version 1.1.1: HashDataInfo) for
// that one client. A loaded token is checked the same two ways: CheckTimestamp over those, or
// StartTimestampCheck, AddTimestampData and FinishTimestampCheck over data the caller feeds.
#pragma once

#include <memory>
#include <vector>

#include "security/xades/SBXMLAdESBlocks.h"
#include "security/xades/SBXMLAdESTSPClientList.h"

namespace selvaro {

class TElClientTSPInfo;
class TElCustomCryptoProvider;
class TElCustomCryptoProviderManager;
class TElCustomTSPClient;
class TElHashFunction;
class TElXMLReference;
class TElXMLTransformChain;

class TElXMLInclude : public TElXMLAdESElement {
 public:
  explicit TElXMLInclude(TSBXAdESVersion version, UString name = u"Include", bool v141 = false)
      : TElXMLAdESElement(version, std::move(name), v141) {}
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // URI always (also empty); referencedData "true" when set, else "false" when the include
  // stands for a ds:Reference (a reference object, or a ds:Reference element as its node), else
  // nothing.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override { return FURI.empty(); }

  // Feeds the data the include stands for into hashFunc: URIData as it is; else URINode, in its
  // canonical form (with referencedData: the node is a ds:Reference element, whose same-document
  // target goes through its transforms; 726282 for another node, 725505 without a target); else
  // the processed content of URIReference (726282 without referencedData); else 726281.
  void ProcessIncludeData(TElXMLCanonicalizationMethod canonicalizationMethod, TElHashFunction& hashFunc);

  bool GetReferencedData() const { return FReferencedData; }
  void SetReferencedData(bool v) { FReferencedData = v; }
  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  const ByteArray& GetURIData() const { return FURIData; }
  void SetURIData(const ByteArray& v) { FURIData = v; }
  // The node the URI points at; not owned.
  TElXMLDOMNode* GetURINode() const { return FURINode; }
  void SetURINode(TElXMLDOMNode* v) { FURINode = v; }
  // The ds:Reference whose processed content is meant; not owned.
  TElXMLReference* GetURIReference() const { return FURIReference; }
  void SetURIReference(TElXMLReference* v) { FURIReference = v; }

 private:
  bool FReferencedData = false;
  UString FURI;
  ByteArray FURIData;
  TElXMLDOMNode* FURINode = nullptr;
  TElXMLReference* FURIReference = nullptr;
};

class TElXMLIncludeList : public TElXAdESList<TElXMLInclude> {};

// What a time-stamp of version 1.1.1 covers, one piece each: the data its uri names, through its
// Transforms (in the XAdES namespace as the schema has it, or ds:Transforms), as a ds:Reference
// takes its data.
class TElXMLHashDataInfo : public TElXMLAdESElement {
 public:
  explicit TElXMLHashDataInfo(TSBXAdESVersion version, UString name = u"HashDataInfo", bool v141 = false);
  ~TElXMLHashDataInfo() override;
  void Clear() override;
  void LoadFromXML(TElXMLDOMElement* element) override;
  // uri always (also empty), then the Transforms when there are any.
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  bool IsEmpty() const override;

  // Feeds the data into hashFunc: URINode (the document element for the empty uri, which stands
  // for the whole document) through the transforms, the result serialized with
  // canonicalizationMethod. 726281 naming the uri when no node is at hand; a transform that is
  // not run raises its own error.
  void ProcessHashDataInfo(TElXMLCanonicalizationMethod canonicalizationMethod, TElHashFunction& hashFunc);

  const UString& GetURI() const { return FURI; }
  void SetURI(const UString& v) { FURI = v; }
  TElXMLTransformChain& GetTransformChain() { return *FTransformChain; }
  // The node the uri names; not owned.
  TElXMLDOMNode* GetURINode() const { return FURINode; }
  void SetURINode(TElXMLDOMNode* v) { FURINode = v; }

 private:
  UString FURI;
  std::unique_ptr<TElXMLTransformChain> FTransformChain;
  TElXMLDOMNode* FURINode = nullptr;
};

class TElXMLHashDataInfoList : public TElXAdESList<TElXMLHashDataInfo> {};

// The abstract time-stamp property. A null manager selects the default one.
class TElXMLCustomTimestamp : public TElXMLAdESElement {
 public:
  using TElXMLAdESElement::TElXMLAdESElement;

  // The decoded token of the element's first time-stamp (the caller's), or none.
  virtual std::unique_ptr<TElClientTSPInfo> GetTimestampInfo() const = 0;
  // Whether the token's message imprint is the digest of the data the element covers.
  virtual bool CheckTimestamp(const TElClientTSPInfo* info, TElCustomCryptoProviderManager* manager,
                              TElCustomCryptoProvider* provider) = 0;
  // Obtains a new token over the data the element covers; 0, or the client's result.
  virtual int32_t Timestamp(TElCustomTSPClient* tspClient, TElCustomCryptoProviderManager* manager,
                            TElCustomCryptoProvider* provider) = 0;

  bool CheckTimestamp(const TElClientTSPInfo* info) { return CheckTimestamp(info, nullptr, nullptr); }
  int32_t Timestamp(TElCustomTSPClient* tspClient) { return Timestamp(tspClient, nullptr, nullptr); }
};

class TElXMLGenericTimestamp : public TElXMLCustomTimestamp {
 public:
  explicit TElXMLGenericTimestamp(TSBXAdESVersion version, UString name = u"GenericTimeStamp", bool v141 = false);
  ~TElXMLGenericTimestamp() override;

  // Also ends a digest or a check in progress and lets go of the clients; the crypto provider
  // manager stays.
  void Clear() override;
  // Id, the ds:CanonicalizationMethod (canonical XML 1.0 when absent), then the Include (for
  // version 1.1.1 HashDataInfo), EncapsulatedTimeStamp and XMLTimeStamp children; other children
  // are skipped.
  void LoadFromXML(TElXMLDOMElement* element) override;
  TElXMLDOMElement* SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) override;
  using TElXMLCustomElement::SaveToXML;
  // The canonicalization method does not count.
  bool IsEmpty() const override;

  std::unique_ptr<TElClientTSPInfo> GetTimestampInfo() const override;
  // The decoded token of that EncapsulatedTimeStamp (724995 outside 0..Count-1), or none when it
  // does not decode. Each call decodes anew.
  std::unique_ptr<TElClientTSPInfo> GetTimestampInfo(int32_t index) const;
  int32_t GetTimestampInfoCount() const { return FEncapsulatedTimestamps.Count(); }

  // Over the data the Include and HashDataInfo children name, serialized with
  // CanonicalizationMethod: false for none, for a token whose imprint names no known hash, and
  // for another digest. A null manager falls back to CryptoProviderManager.
  bool CheckTimestamp(const TElClientTSPInfo* info, TElCustomCryptoProviderManager* manager,
                      TElCustomCryptoProvider* provider) override;
  using TElXMLCustomTimestamp::CheckTimestamp;
  // The explicit way: one token from tspClient over the data the Include (HashDataInfo)
  // children name, appended as an EncapsulatedTimeStamp when the client answers 0. 724993 when
  // TSPClients is not empty or no child names data; nothing happens for no client.
  int32_t Timestamp(TElCustomTSPClient* tspClient, TElCustomCryptoProviderManager* manager,
                    TElCustomCryptoProvider* provider) override;
  using TElXMLCustomTimestamp::Timestamp;
  // The implicit way: one token from each client of TSPClients, in order, over the data added
  // with AddTimestampData, or else over what the Include (HashDataInfo) children name. 726283 without clients; 724993
  // with nothing to hash, or for a client whose hash algorithm nothing was hashed with. The
  // first client result other than 0 ends it and is returned; tokens of the clients before it
  // stay. The digest in progress ends on every path.
  int32_t Timestamp();

  // Data a time-stamp being made covers (or, between StartTimestampCheck and
  // FinishTimestampCheck, the data being checked): bytes as they are; a node in its canonical
  // form with CanonicalizationMethod (725004 for none); a reference's processed content (none
  // adds nothing). The first call opens one hash per distinct algorithm of TSPClients.
  void AddTimestampData(const ByteArray& data);
  void AddTimestampData(TElXMLDOMNode* node);
  void AddTimestampData(TElXMLReference* reference);
  // A check over data fed with AddTimestampData: false when info is none or its imprint names no
  // known hash.
  void StartTimestampCheck(const TElClientTSPInfo* info);
  bool FinishTimestampCheck();

  const UString& GetID() const { return FID; }
  void SetID(const UString& v) { FID = v; }
  TElXMLCanonicalizationMethod GetCanonicalizationMethod() const { return FCanonicalizationMethod; }
  void SetCanonicalizationMethod(TElXMLCanonicalizationMethod v) { FCanonicalizationMethod = v; }
  TElXMLEncapsulatedPKIDataList& GetEncapsulatedTimestamps() { return FEncapsulatedTimestamps; }
  const TElXMLEncapsulatedPKIDataList& GetEncapsulatedTimestamps() const { return FEncapsulatedTimestamps; }
  TElXMLAnyTypeList& GetXMLTimestamps() { return FXMLTimestamps; }
  TElXMLIncludeList& GetIncludes() { return FIncludes; }
  TElXMLHashDataInfoList& GetHashDataInfos() { return FHashDataInfos; }
  // Whether Include or HashDataInfo children name the data the time-stamp covers: else it covers
  // what its property does by default.
  bool NamesItsData() const { return FIncludes.Count() > 0 || FHashDataInfos.Count() > 0; }
  // The clients Timestamp() asks; the list does not own them.
  TElCustomTSPClientList& GetTSPClients() { return FTSPClients; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }

 private:
  using HashFunctions = std::vector<std::unique_ptr<TElHashFunction>>;
  void CreateHashFuncs();
  void FreeHashFuncs();
  void EnsureHashFuncs();
  std::unique_ptr<TElHashFunction> NewHash(int32_t algorithm, TElCustomCryptoProviderManager* manager,
                                           TElCustomCryptoProvider* provider) const;
  void AddToken(const ByteArray& reply);
  void ProcessNamedData(TElHashFunction& hash);

  UString FID;
  TElXMLCanonicalizationMethod FCanonicalizationMethod = xcmCanon;
  TElXMLEncapsulatedPKIDataList FEncapsulatedTimestamps;
  TElXMLAnyTypeList FXMLTimestamps;
  TElXMLIncludeList FIncludes;
  TElXMLHashDataInfoList FHashDataInfos;
  TElCustomTSPClientList FTSPClients{false};
  // None while no digest is in progress.
  std::unique_ptr<HashFunctions> FHashFuncs;
  ByteArray FSrcDigestData;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// The time-stamps of one property. The containers make a TElXMLGenericTimestampList for versions
// 1.3.2 and 1.4.1 and a plain list for the older versions.
class TElXMLCustomTimestampList : public TElXAdESList<TElXMLCustomTimestamp> {
 public:
  virtual TElXMLCustomTimestamp* GetTimestamp(int32_t index) const { return GetItem(index); }
  virtual int32_t Add(std::unique_ptr<TElXMLCustomTimestamp> timestamp) {
    return TElXAdESList::Add(std::move(timestamp));
  }
  virtual void Insert(int32_t index, std::unique_ptr<TElXMLCustomTimestamp> timestamp) {
    TElXAdESList::Insert(index, std::move(timestamp));
  }
};

// Holds generic time-stamps only: another time-stamp class is refused with 726275.
class TElXMLGenericTimestampList : public TElXMLCustomTimestampList {
 public:
  TElXMLGenericTimestamp* GetTimestamp(int32_t index) const override;
  int32_t Add(std::unique_ptr<TElXMLCustomTimestamp> timestamp) override;
  void Insert(int32_t index, std::unique_ptr<TElXMLCustomTimestamp> timestamp) override;
};

// The list a container of that version holds its time-stamps in.
std::unique_ptr<TElXMLCustomTimestampList> CreateTimestampList(TSBXAdESVersion version);

// Loads a time-stamp element of the version into a new object appended to list. For 1.3.2 and
// 1.4.1 the object lives in the 1.4.1 namespace exactly when name is "ArchiveTimeStamp",
// "SigAndRefsTimeStampV2" or "RefsOnlyTimeStampV2" and the element is in that namespace. The
// older versions' time-stamps are held by the same generic class. 726274 above 1.4.1.
// NewTimestampFor is the empty object LoadTimestamp loads.
std::unique_ptr<TElXMLGenericTimestamp> NewTimestampFor(const TElXMLDOMElement* element, TSBXAdESVersion version,
                                                        const UString& name);
void LoadTimestamp(TElXMLCustomTimestampList& list, TElXMLDOMElement* element, TSBXAdESVersion version,
                   const UString& name);

// Writes every time-stamp of the list, each first given name.
void SaveTimestamps(TElXMLCustomTimestampList& list, TElXMLDOMElement* parent, const UString& name,
                    TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter);

}  // namespace selvaro
