/*
 * Turns the data an XAdES time-stamp covers into digests, has time-stamping clients stamp them,
 * and checks loaded tokens by computing the digest again. Include and HashDataInfo children
 * resolve to bytes, canonical nodes or processed references, and feed the hash they are handed.
 * The generic time-stamp either hashes those children itself or keeps a set of open hashes in
 * FHashFuncs, which AddTimestampData fills and Timestamp() or FinishTimestampCheck ends. That one
 * field serves both making and checking, so the two cannot run at once on the same object. Nodes,
 * references and clients are borrowed and must outlive their use here. The functions at the end
 * create, load and save the time-stamps of one property.
 */
#include "security/xades/SBXMLAdESTimestamp.h"

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBHashFunction.h"
#include "security/pki/SBTSPClient.h"
#include "security/pki/SBTSPInfo.h"
#include "security/xml/SBXMLUtils.h"
#include "security/xmldsig/SBXMLSec.h"
#include "security/xmldsig/SBXMLTransform.h"

namespace selvaro {

namespace {

void Feed(TElHashFunction& hash, const ByteArray& bytes) {
  // An empty array adds nothing to a digest, and its data() may be null, so it never reaches
  // Update.
  if (!bytes.empty()) hash.Update(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Digests are taken over UTF-8 bytes, the encoding canonical XML prescribes, so the wide string is
// converted before hashing.
ByteArray Canonical(TElXMLDOMNode& node, TElXMLCanonicalizationMethod method) {
  return WideStrToUTF8(node.GetOuterXMLCanonical(method));
}

// Null gives false. The namespace must match exactly, while the local name is compared without
// regard to case.
bool IsDSigReferenceElement(const TElXMLDOMNode* node) {
  return node && node->GetNodeType() == ELEMENT_NODE && node->GetNamespaceURI() == kXMLDSigNamespace &&
         StringToLower(node->GetLocalName()) == u"reference";
}

// The hash a token stamps, or SB_ALGORITHM_UNKNOWN when its imprint names none we know.
int32_t ImprintAlgorithm(const TElClientTSPInfo& info) {
  // Both an empty imprint and an algorithm of 0 come back as SB_ALGORITHM_UNKNOWN, so callers have
  // one value to test before they open a hash.
  if (info.GetMessageImprint().empty()) return SB_ALGORITHM_UNKNOWN;
  const int32_t algorithm = info.GetHashAlgorithm();
  return algorithm == 0 ? SB_ALGORITHM_UNKNOWN : algorithm;
}

}  // namespace

// ---- TElCustomTSPClientList ----

void TElCustomTSPClientList::ClientRelease::operator()(TElCustomTSPClient* client) const {
  // Each entry carries its own copy of the ownership flag, so the same pointer type serves owning
  // and borrowing lists. The delete needs the complete client class, which is why this body is
  // here and not in the header.
  if (Own) std::default_delete<TElCustomTSPClient>()(client);
}

int32_t TElCustomTSPClientList::Add(TElCustomTSPClient* client) {
  if (!client) return -1;
  // Duplicates are not looked for. In an owning list a client may be added only once, since each
  // entry would free it.
  FTSPClients.emplace_back(client, ClientRelease{FOwnItems});
  return Count() - 1;
}

void TElCustomTSPClientList::Insert(int32_t index, TElCustomTSPClient* client) {
  if (!client) return;
  // Count itself is allowed and appends: with 3 clients, 0 to 3 are valid here but only 0 to 2 in
  // Delete. A null client returns before this check, so it raises nothing even with a bad index.
  if (index < 0 || index > Count()) RaiseXAdESIndexError(index);
  FTSPClients.emplace(FTSPClients.begin() + index, client, ClientRelease{FOwnItems});
}

void TElCustomTSPClientList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) RaiseXAdESIndexError(index);
  FTSPClients.erase(FTSPClients.begin() + index);
}

TElCustomTSPClient* TElCustomTSPClientList::GetTSPClient(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseXAdESIndexError(index);
  return FTSPClients[static_cast<size_t>(index)].get();
}

// ---- TElXMLInclude ----

void TElXMLInclude::Clear() {
  TElXMLAdESElement::Clear();
  FURI.clear();
  FURIData.clear();
  // Node and reference are not owned, so they are only forgotten, not freed.
  FURINode = nullptr;
  FURIReference = nullptr;
  FReferencedData = false;
}

void TElXMLInclude::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  UString rd = StringToLower(StringTrim(element->GetAttribute(u"referencedData")));
  // Trimmed and lower-cased, "true" and "1" set the flag; anything else, including a missing
  // attribute, means false.
  FReferencedData = rd == u"true" || rd == u"1";
  FURI = element->GetAttribute(u"URI");
  // Elements that spell the attribute in lower case are accepted too. Loading only records the
  // URI: the caller has to set the data, node or reference before ProcessIncludeData can use it.
  if (FURI.empty()) FURI = element->GetAttribute(u"uri");
}

TElXMLDOMElement* TElXMLInclude::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* /*formatter*/) {
  TElXMLDOMElement* e = SaveHead(document);
  e->SetAttribute(u"URI", FURI);
  if (FReferencedData) e->SetAttribute(u"referencedData", u"true");
  else if (FURIReference || IsDSigReferenceElement(FURINode)) e->SetAttribute(u"referencedData", u"false");
  return e;
}

void TElXMLInclude::ProcessIncludeData(TElXMLCanonicalizationMethod canonicalizationMethod, TElHashFunction& hashFunc) {
  // The sources are tried in a fixed order: bytes, node, reference object. Empty bytes count as
  // not set, so an include cannot stand for zero bytes this way and goes on to the node.
  if (!FURIData.empty()) {
    Feed(hashFunc, FURIData);
    return;
  }
  if (FURINode) {
    // Without the flag the node itself is hashed, even when it is a ds:Reference element; with it,
    // what that reference points at is hashed.
    if (!FReferencedData) {
      Feed(hashFunc, Canonical(*FURINode, canonicalizationMethod));
      return;
    }
    // This has to come before the static_cast below, which is valid only for an element node.
    if (FURINode->GetNodeType() != ELEMENT_NODE)
      RaiseXAdESError(SB_XADES_ERROR_INCLUDE_WRONG, "Include has a wrong context.");
    TElXMLReference reference;
    reference.LoadFromXML(static_cast<TElXMLDOMElement*>(FURINode));
    TElXMLDOMDocument* document = FURINode->GetOwnerDocument();
    TElXMLDOMElement* root = document ? document->GetDocumentElement() : nullptr;
    TElXMLDOMElement* target = nullptr;
    UString id;
    // An empty URI means the document element. Otherwise an id is taken from the URI and looked up
    // from the root down. A URI that yields no id, an id not found, or a node without a document
    // leaves target null and ends in the error below.
    if (reference.GetURI().empty()) target = root;
    else if (root && ExtractIdFromLocalURI(reference.GetURI(), id) && !id.empty()) target = FindElementById(root, id);
    if (!target) RaiseXAdESError(SB_XADES_ERROR_NO_CONTEXT, "Reference requires a context");
    // Both are same-document references, whose node sets hold no comments.
    Feed(hashFunc, reference.GetTransformChain().TransformData(target, canonicalizationMethod, true));
    return;
  }
  if (FURIReference) {
    // A reference object can only mean its processed content, so the flag is required here,
    // whereas a node has a meaning either way.
    if (!FReferencedData) RaiseXAdESError(SB_XADES_ERROR_INCLUDE_WRONG, "Include has a wrong context.");
    FURIReference->ProcessData(hashFunc, canonicalizationMethod);
    return;
  }
  RaiseXAdESError(SB_XADES_ERROR_INCLUDE_CONTEXT, "Include require context.");
}

// ---- TElXMLHashDataInfo ----

TElXMLHashDataInfo::TElXMLHashDataInfo(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLAdESElement(version, std::move(name), v141),
      FTransformChain(std::make_unique<TElXMLTransformChain>(FNamespaceURI)) {}

// Defined here because the header only forward-declares the transform chain, and unique_ptr needs
// the complete type to destroy it.
TElXMLHashDataInfo::~TElXMLHashDataInfo() = default;

void TElXMLHashDataInfo::Clear() {
  TElXMLAdESElement::Clear();
  FURI.clear();
  // A new chain rather than an emptied one: loading may have replaced it with a chain in the ds
  // namespace, and this returns to the element's own.
  FTransformChain = std::make_unique<TElXMLTransformChain>(FNamespaceURI);
  FURINode = nullptr;
}

bool TElXMLHashDataInfo::IsEmpty() const { return FURI.empty() && FTransformChain->IsEmpty(); }

void TElXMLHashDataInfo::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FURI = element->GetAttribute(u"uri");
  // Transforms in the element's own form take precedence; ds:Transforms are looked for only when
  // those are absent.
  if (TElXMLDOMElement* t = Child(element, u"Transforms")) {
    FTransformChain->LoadFromXML(t);
  } else if (TElXMLDOMElement* ds = FindChildElementSig(element, u"Transforms")) {
    // Written back in the namespace read: the time-stamp may be covered by another.
    FTransformChain = std::make_unique<TElXMLTransformChain>(kXMLDSigNamespace);
    FTransformChain->LoadFromXML(ds);
  }
}

TElXMLDOMElement* TElXMLHashDataInfo::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  e->SetAttribute(u"uri", FURI);
  if (!FTransformChain->IsEmpty()) AppendObject(e, *FTransformChain, document, formatter);
  return e;
}

void TElXMLHashDataInfo::ProcessHashDataInfo(TElXMLCanonicalizationMethod canonicalizationMethod,
                                             TElHashFunction& hashFunc) {
  // Loading does not find the node. The caller must resolve the uri and call SetURINode first, for
  // the empty uri as well.
  if (!FURINode)
    throw EElXMLAdESError(SB_XADES_ERROR_INCLUDE_CONTEXT,
                          FormatErrorMessage("HashDataInfo names no data at hand: \"%s\".", {FURI}));
  // A reference of the same uri and transforms takes its data as the 1.1.1 form has it.
  TElXMLReference reference;
  reference.SetURI(FURI);
  reference.SetURINode(FURINode);
  for (int32_t i = 0; i < FTransformChain->GetCount(); ++i) {
    // The temporary reference gets clones, so this object's own chain is left as it was and can be
    // processed again, once per hash. Their order is kept, because each transform works on the
    // result of the one before.
    const TElXMLTransform& transform = *FTransformChain->GetTransform(i);
    // One that cannot be copied is not run here: left out, it would change the data.
    if (reference.GetTransformChain().Add(transform.Clone()) < 0)
      throw EElXMLAdESError(SB_XADES_ERROR_INTERNAL, FormatErrorMessage("Unsupported transform: \"%s\".",
                                                                        {transform.GetTransformAlgorithmURI()}));
  }
  reference.ProcessData(hashFunc, canonicalizationMethod);
}

// ---- TElXMLGenericTimestamp ----

TElXMLGenericTimestamp::TElXMLGenericTimestamp(TSBXAdESVersion version, UString name, bool v141)
    : TElXMLCustomTimestamp(version, std::move(name), v141) {}

TElXMLGenericTimestamp::~TElXMLGenericTimestamp() = default;

void TElXMLGenericTimestamp::Clear() {
  TElXMLAdESElement::Clear();
  FID.clear();
  FCanonicalizationMethod = xcmCanon;
  FEncapsulatedTimestamps.Clear();
  FXMLTimestamps.Clear();
  FIncludes.Clear();
  FHashDataInfos.Clear();
  // The list borrows its clients, so this does not free them.
  FTSPClients.Clear();
  // Hashes left open would make the next Timestamp() finish the old digest instead of hashing the
  // new data.
  FreeHashFuncs();
  FSrcDigestData.clear();
}

bool TElXMLGenericTimestamp::IsEmpty() const {
  // Children count by their presence, so even an Include with an empty URI makes the time-stamp
  // non-empty.
  return FID.empty() && FEncapsulatedTimestamps.Count() == 0 && FXMLTimestamps.Count() == 0 && !NamesItsData();
}

void TElXMLGenericTimestamp::LoadFromXML(TElXMLDOMElement* element) {
  LoadHead(element);
  FID = element->GetAttribute(u"Id");
  if (TElXMLDOMElement* c = FindChildElementSig(element, u"CanonicalizationMethod"))
    FCanonicalizationMethod = DocumentCanonicalizationMethod(c->GetAttribute(u"Algorithm"));
  // Items live in the time-stamp's namespace without the 1.4.1 flag.
  ForEachChildElement(element, [&](TElXMLDOMElement* c, const UString& lower) {
    // Children are matched by lower-cased name and appended in document order. That order matters
    // for Include and HashDataInfo, whose data is hashed one after another into a single digest.
    if (lower == u"include") {
      auto item = std::make_unique<TElXMLInclude>(FVersion);
      item->LoadFromXML(c);
      FIncludes.Add(std::move(item));
    } else if (lower == u"hashdatainfo" && FVersion == XAdES_v1_1_1) {
      auto item = std::make_unique<TElXMLHashDataInfo>(FVersion);
      item->LoadFromXML(c);
      FHashDataInfos.Add(std::move(item));
    } else if (lower == u"encapsulatedtimestamp") {
      auto item = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, u"EncapsulatedTimeStamp");
      item->LoadFromXML(c);
      FEncapsulatedTimestamps.Add(std::move(item));
    } else if (lower == u"xmltimestamp") {
      auto item = std::make_unique<TElXMLAnyType>(FVersion, u"XMLTimeStamp");
      item->LoadFromXML(c);
      FXMLTimestamps.Add(std::move(item));
    }
  });
}

TElXMLDOMElement* TElXMLGenericTimestamp::SaveToXML(TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  TElXMLDOMElement* e = SaveHead(document);
  if (!FID.empty()) e->SetAttribute(u"Id", FID);
  for (int32_t i = 0; i < FHashDataInfos.Count(); ++i)
    AppendObject(e, *FHashDataInfos.GetItem(i), document, formatter);
  for (int32_t i = 0; i < FIncludes.Count(); ++i) AppendObject(e, *FIncludes.GetItem(i), document, formatter);
  // Written even when it is the default method, so that a reader of the saved element need not
  // assume which one the digest used.
  TElXMLDOMElement* cm = document->CreateElementNS(kXMLDSigNamespace, u"CanonicalizationMethod");
  cm->SetAttribute(u"Algorithm", CanonicalizationMethodToURI(FCanonicalizationMethod));
  AppendPlain(e, cm, formatter);
  for (int32_t i = 0; i < FEncapsulatedTimestamps.Count(); ++i) {
    TElXMLEncapsulatedPKIData* t = FEncapsulatedTimestamps.GetItem(i);
    // Empty items are left out of the output but stay in the list, so indexes in the list and in
    // the saved element can differ.
    if (t->IsEmpty()) continue;
    // Callers can add items through the public list under another name, so the name is set just
    // before writing.
    t->SetName(u"EncapsulatedTimeStamp");
    AppendObject(e, *t, document, formatter);
  }
  for (int32_t i = 0; i < FXMLTimestamps.Count(); ++i) {
    TElXMLAnyType* t = FXMLTimestamps.GetItem(i);
    if (t->IsEmpty()) continue;
    t->SetName(u"XMLTimeStamp");
    AppendObject(e, *t, document, formatter);
  }
  return e;
}

std::unique_ptr<TElClientTSPInfo> TElXMLGenericTimestamp::GetTimestampInfo() const {
  // GetItem(0) would raise an index error on an empty list; here the absence of a token is an
  // ordinary answer, null.
  if (FEncapsulatedTimestamps.Count() == 0) return nullptr;
  return GetTimestampInfo(0);
}

std::unique_ptr<TElClientTSPInfo> TElXMLGenericTimestamp::GetTimestampInfo(int32_t index) const {
  return TElClientTSPInfo::Decode(FEncapsulatedTimestamps.GetItem(index)->GetData());
}

std::unique_ptr<TElHashFunction> TElXMLGenericTimestamp::NewHash(int32_t algorithm,
                                                                 TElCustomCryptoProviderManager* manager,
                                                                 TElCustomCryptoProvider* provider) const {
  // A manager passed in wins over the stored one. The cast gives the null a type, so that the
  // constructor overload is settled.
  return std::make_unique<TElHashFunction>(algorithm, static_cast<TElRelativeDistinguishedName*>(nullptr),
                                           manager ? manager : FCryptoProviderManager, provider);
}

void TElXMLGenericTimestamp::CreateHashFuncs() {
  FreeHashFuncs();
  // Built in a local set, so an error while opening a hash leaves FHashFuncs null, meaning no
  // digest in progress.
  auto set = std::make_unique<HashFunctions>();
  for (int32_t i = 0; i < FTSPClients.Count(); ++i) {
    const int32_t algorithm = FTSPClients.GetTSPClient(i)->GetHashAlgorithm();
    bool present = false;
    // One hash serves all clients with the same algorithm: clients using SHA-256, SHA-1 and
    // SHA-256 open two hashes, not three. Without clients the set is empty but not null.
    for (const auto& hash : *set) present = present || hash->Algorithm() == algorithm;
    if (!present) set->push_back(NewHash(algorithm, nullptr, nullptr));
  }
  FHashFuncs = std::move(set);
}

void TElXMLGenericTimestamp::FreeHashFuncs() { FHashFuncs.reset(); }

void TElXMLGenericTimestamp::EnsureHashFuncs() {
  // The set is fixed at the first call. Clients must be in the list before any data is added, or a
  // new algorithm among them has no hash and Timestamp() raises an error. During a check the set
  // from StartTimestampCheck is already there and is used as it is.
  if (!FHashFuncs) CreateHashFuncs();
}

void TElXMLGenericTimestamp::AddToken(const ByteArray& reply) {
  auto token = std::make_unique<TElXMLEncapsulatedPKIData>(FVersion, u"EncapsulatedTimeStamp");
  token->SetData(reply);
  FEncapsulatedTimestamps.Add(std::move(token));
}

// Stamping and checking both go through here, so they feed the data in the same order: all
// Includes, then all HashDataInfos. Changing that order would change the digest of any time-stamp
// that has several pieces.
void TElXMLGenericTimestamp::ProcessNamedData(TElHashFunction& hash) {
  for (int32_t i = 0; i < FIncludes.Count(); ++i) FIncludes.GetItem(i)->ProcessIncludeData(FCanonicalizationMethod, hash);
  for (int32_t i = 0; i < FHashDataInfos.Count(); ++i)
    FHashDataInfos.GetItem(i)->ProcessHashDataInfo(FCanonicalizationMethod, hash);
}

void TElXMLGenericTimestamp::AddTimestampData(const ByteArray& data) {
  EnsureHashFuncs();
  for (const auto& hash : *FHashFuncs) Feed(*hash, data);
}

void TElXMLGenericTimestamp::AddTimestampData(TElXMLDOMNode* node) {
  // Tested before the hashes are opened, so a refused node does not start a digest.
  if (!node) RaiseXAdESError(SB_XADES_ERROR_NO_NODE, "No XML node available.");
  EnsureHashFuncs();
  // Canonicalized once and the bytes shared between the hashes. A later change of
  // FCanonicalizationMethod affects only data added after it.
  const ByteArray bytes = Canonical(*node, FCanonicalizationMethod);
  for (const auto& hash : *FHashFuncs) Feed(*hash, bytes);
}

void TElXMLGenericTimestamp::AddTimestampData(TElXMLReference* reference) {
  // Opened before the null test, so a null reference still starts a digest; Timestamp() then finds
  // one in progress and does not look at the Include children.
  EnsureHashFuncs();
  if (!reference) return;
  for (const auto& hash : *FHashFuncs) reference->ProcessData(*hash, FCanonicalizationMethod);
}

int32_t TElXMLGenericTimestamp::Timestamp() {
  if (FTSPClients.Count() == 0) RaiseXAdESError(SB_XADES_ERROR_NO_TSP_CLIENT, "No TSP Client available.");
  if (!FHashFuncs && !NamesItsData())
    RaiseXAdESError(SB_XADES_ERROR_INTERNAL, "Internal error: No data to hash specified.");
  // The digest in progress ends here, whatever happens.
  std::unique_ptr<HashFunctions> set;
  // Data already added by the caller takes precedence, and the Include and HashDataInfo children
  // are then not hashed. Moving the set out leaves FHashFuncs null, so an error further on cannot
  // leave a half-used digest behind.
  if (FHashFuncs) {
    set = std::move(FHashFuncs);
  } else {
    CreateHashFuncs();
    set = std::move(FHashFuncs);
    for (const auto& hash : *set) ProcessNamedData(*hash);
  }
  std::vector<ByteArray> digests;
  // Each hash is finished exactly once and its result kept at the same index, so digests[h]
  // belongs to (*set)[h].
  for (const auto& hash : *set) digests.push_back(hash->Finish());
  std::vector<const ByteArray*> perClient;
  // Every client gets its digest before the first one is asked, so a missing algorithm raises an
  // error before any token is requested. For clients using SHA-256, SHA-1 and SHA-256 the pointers
  // go to digests 0, 1 and 0. They stay valid because digests no longer grows.
  for (int32_t i = 0; i < FTSPClients.Count(); ++i) {
    const ByteArray* digest = nullptr;
    for (size_t h = 0; h < set->size() && !digest; ++h)
      if ((*set)[h]->Algorithm() == FTSPClients.GetTSPClient(i)->GetHashAlgorithm()) digest = &digests[h];
    if (!digest)
      RaiseXAdESError(SB_XADES_ERROR_INTERNAL, "Internal error: There is no HashFunction corresponds to a TSPClient.");
    perClient.push_back(digest);
  }
  for (int32_t i = 0; i < FTSPClients.Count(); ++i) {
    int32_t serverResult = 0, failureInfo = 0;
    ByteArray reply;
    const int32_t r = FTSPClients.GetTSPClient(i)->Timestamp(*perClient[static_cast<size_t>(i)], serverResult,
                                                              failureInfo, reply);
    // The server result and failure info are dropped; the caller sees only the client's return
    // value.
    if (r != 0) return r;
    AddToken(reply);
  }
  return 0;
}

int32_t TElXMLGenericTimestamp::Timestamp(TElCustomTSPClient* tspClient, TElCustomCryptoProviderManager* manager,
                                          TElCustomCryptoProvider* provider) {
  if (FTSPClients.Count() > 0)
    RaiseXAdESError(SB_XADES_ERROR_INTERNAL, "Internal error: Cann't use this method when TSPClients specified.");
  if (!NamesItsData()) RaiseXAdESError(SB_XADES_ERROR_INTERNAL, "Internal error: Implicit mechanism should be used.");
  // Comes after the state checks, so those raise even for a null client. The 0 returned here means
  // that nothing was asked and no token was added.
  if (!tspClient) return 0;
  // A separate hash is used, so a digest in progress in FHashFuncs is neither read nor ended.
  std::unique_ptr<TElHashFunction> hash = NewHash(tspClient->GetHashAlgorithm(), manager, provider);
  ProcessNamedData(*hash);
  int32_t serverResult = 0, failureInfo = 0;
  ByteArray reply;
  const int32_t r = tspClient->Timestamp(hash->Finish(), serverResult, failureInfo, reply);
  if (r == 0) AddToken(reply);
  return r;
}

bool TElXMLGenericTimestamp::CheckTimestamp(const TElClientTSPInfo* info, TElCustomCryptoProviderManager* manager,
                                            TElCustomCryptoProvider* provider) {
  if (!info) return false;
  const int32_t algorithm = ImprintAlgorithm(*info);
  if (algorithm == SB_ALGORITHM_UNKNOWN) return false;
  std::unique_ptr<TElHashFunction> hash = NewHash(algorithm, manager, provider);
  // Without Include or HashDataInfo children nothing is fed and the result is the digest of empty
  // input. A time-stamp over its property's default data therefore needs StartTimestampCheck
  // instead. Only the imprint is compared here; the token's signature is not examined.
  ProcessNamedData(*hash);
  return hash->Finish() == info->GetHashedMessage();
}

void TElXMLGenericTimestamp::StartTimestampCheck(const TElClientTSPInfo* info) {
  // Any digest in progress is dropped first, so data added for a new token cannot mix with the
  // data being checked.
  FreeHashFuncs();
  FSrcDigestData.clear();
  if (!info) return;
  FSrcDigestData = info->GetHashedMessage();
  const int32_t algorithm = ImprintAlgorithm(*info);
  if (algorithm == SB_ALGORITHM_UNKNOWN) return;
  auto set = std::make_unique<HashFunctions>();
  // The token's imprint decides the algorithm, not TSPClients, so a check needs no clients. The
  // nulls select the stored provider manager.
  set->push_back(NewHash(algorithm, nullptr, nullptr));
  FHashFuncs = std::move(set);
}

bool TElXMLGenericTimestamp::FinishTimestampCheck() {
  // The set is null when no digest was opened, and empty when AddTimestampData opened one without
  // clients; front() is not allowed on an empty set.
  if (!FHashFuncs || FHashFuncs->empty()) return false;
  const bool same = FHashFuncs->front()->Finish() == FSrcDigestData;
  // The hash is spent once finished. A second call without a new start finds no set and returns
  // false.
  FreeHashFuncs();
  return same;
}

// ---- lists and loading ----

TElXMLGenericTimestamp* TElXMLGenericTimestampList::GetTimestamp(int32_t index) const {
  // The unchecked cast relies on Add and Insert, which refuse every other time-stamp class.
  return static_cast<TElXMLGenericTimestamp*>(GetItem(index));
}

int32_t TElXMLGenericTimestampList::Add(std::unique_ptr<TElXMLCustomTimestamp> timestamp) {
  // A null pointer skips the type test and is left to the base list. A refused time-stamp is
  // destroyed with the parameter, since ownership had already passed in.
  if (timestamp && !dynamic_cast<TElXMLGenericTimestamp*>(timestamp.get()))
    RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  return TElXMLCustomTimestampList::Add(std::move(timestamp));
}

void TElXMLGenericTimestampList::Insert(int32_t index, std::unique_ptr<TElXMLCustomTimestamp> timestamp) {
  if (timestamp && !dynamic_cast<TElXMLGenericTimestamp*>(timestamp.get()))
    RaiseXAdESError(SB_XADES_ERROR_INVALID_TYPE_CAST, "Invalid type cast");
  TElXMLCustomTimestampList::Insert(index, std::move(timestamp));
}

std::unique_ptr<TElXMLCustomTimestampList> CreateTimestampList(TSBXAdESVersion version) {
  // The comparison relies on the version enumerators rising in order, as do those in
  // NewTimestampFor.
  if (version >= XAdES_v1_3_2) return std::make_unique<TElXMLGenericTimestampList>();
  return std::make_unique<TElXMLCustomTimestampList>();
}

std::unique_ptr<TElXMLGenericTimestamp> NewTimestampFor(const TElXMLDOMElement* element, TSBXAdESVersion version,
                                                        const UString& name) {
  if (version > XAdES_v1_4_1) RaiseXAdESError(SB_XADES_ERROR_VERSION_NOT_SUPPORTED, "XAdES version not supported.");
  bool v141 = false;
  // A null element leaves the flag false. The namespace is looked at for version 1.3.2 too,
  // because properties of that version can carry these elements from the 1.4.1 namespace.
  if (version >= XAdES_v1_3_2 && element &&
      (name == u"ArchiveTimeStamp" || name == u"SigAndRefsTimeStampV2" || name == u"RefsOnlyTimeStampV2"))
    v141 = element->NamespaceURIRef() == GetXAdESNamespaceURI(XAdES_v1_4_1, true);
  return std::make_unique<TElXMLGenericTimestamp>(version, name, v141);
}

void LoadTimestamp(TElXMLCustomTimestampList& list, TElXMLDOMElement* element, TSBXAdESVersion version,
                   const UString& name) {
  auto ts = NewTimestampFor(element, version, name);
  ts->LoadFromXML(element);
  // Added only after it has loaded, so an error while loading leaves the list unchanged.
  list.Add(std::move(ts));
}

void SaveTimestamps(TElXMLCustomTimestampList& list, TElXMLDOMElement* parent, const UString& name,
                    TElXMLDOMDocument* document, TElXMLCustomFormatter* formatter) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    // The element name belongs to the property, not the object: a time-stamp made with the default
    // name GenericTimeStamp is written under the property's name, and keeps it afterwards.
    list.GetItem(i)->SetName(name);
    TElXMLAdESElement::AppendObject(parent, *list.GetItem(i), document, formatter);
  }
}

}  // namespace selvaro
