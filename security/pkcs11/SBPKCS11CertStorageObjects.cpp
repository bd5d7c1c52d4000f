// The storage's writes: certificates and keys deleted from the token, key identifiers, and the
// token objects of every session, numbered across the sessions.
#include "security/pkcs11/SBPKCS11CertStorage.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"

namespace selvaro {

// Runs when the deleting scope ends, by return or by throw, so the index follows what was really
// deleted. No exception may leave a destructor: a failure goes to DefaultExceptionHandler, and the
// program ends if that answers true.
TElPKCS11CertStorage::TReindexAfterChange::~TReindexAfterChange() {
  try {
    // False tells IndexObjects that what is no longer listed was destroyed here, so a later
    // listing cannot take its entry back.
    Storage->IndexObjects(Session, false);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) std::terminate();
  }
}

// Deletes the private key, then the public key, then the certificate or key the context stands
// for, and stops at the first throw, which leaves the later ones in place. A handle of 0 means
// there is no such object; withPrivateKey false puts 0 in the first place, so the private key is
// skipped by the same test.
void TElPKCS11CertStorage::DestroyContextObjects(const TElPKCS11StgCtx& ctx, bool withPrivateKey) {
  for (CK_ULONG_VALUE handle : {withPrivateKey ? ctx.PrivKeyHandle : CK_ULONG_VALUE(0), ctx.PubKeyHandle, ctx.Handle}) {
    if (handle == 0) continue;
    ctx.Session->AcquireSession();
    try {
      if (ctx.Session->GetObjectByHandle(handle))
        ctx.Session->RemoveObjectByHandle(handle);
      else
        ctx.Session->RemoveObject(ctx.Session->AcquireObject(handle));
    } catch (...) {
      // Each handle has its own AcquireSession, so it is released on the failing path as well as
      // on the normal one below.
      ctx.Session->ReleaseSession();
      throw;
    }
    ctx.Session->ReleaseSession();
  }
}

void TElPKCS11CertStorage::Remove(int32_t index) {
  CheckOpened();
  CheckNotReading();
  TElPKCS11SessionInfo* session = nullptr;
  {
    // This first lookup serves to learn which token to hold. The read lock is given up before the
    // era change begins, and the context is looked up again once the token and the write lock are
    // both held.
    TElReadLock lock(FSharedResource);
    session = LiveContext(FCtxList, "certificate", index, true).Session;
  }
  // Its token alone, and no other; the index still names the context (no login on the token
  // came between, and nothing else renumbers it).
  TElPKCS11SessionInfo::TEraChange alone(*session, TElPKCS11SessionInfo::kChangeObjects);
  TSessionUses uses(session);
  TElWriteLock lock(FSharedResource);
  TElPKCS11StgCtx& ctx = LiveContext(FCtxList, "certificate", index, true);
  if (!ctx.Cert) UpdateCertificate(ctx);  // the paired keys are found when it is built
  // Copied before anything is deleted, because the loop that drops the keys' contexts needs them
  // afterwards. Place 0 is the private key, 1 the public key, 2 the certificate.
  const CK_ULONG_VALUE handles[] = {ctx.PrivKeyHandle, ctx.PubKeyHandle, ctx.Handle};
  // A private key paired by a shared ID or subject alone may be another certificate's: it is
  // deleted only once proven this one's.
  const bool keepPrivate = ctx.PrivKeyHandle && !PrivateKeyProven(ctx);
  std::string owner;
  // Composed while the context is still whole; the text is used in the error thrown at the very
  // end, after MarkGone.
  if (keepPrivate) owner = "certificate \"" + ToUTF8(ctx.FObjectLabel) + "\" (SHA-1 " + ToUTF8(ctx.Hash) + ")";
  // Declared after the locks and so destroyed before them: the reindexing happens with the token
  // and the storage still held.
  TReindexAfterChange reindex{this, session};
  DestroyContextObjects(ctx, !keepPrivate);
  ctx.MarkGone(true);
  // The keys' own contexts go with their objects.
  for (size_t i = 0; i < 2; ++i)
    if (handles[i] && !(i == 0 && keepPrivate)) DropContextsOfHandle(session, handles[i]);
  FRebuildChains = true;
  // Another certificate of the session may have been paired with the keys just deleted.
  try {
    // By now the objects are deleted, and a failure here does not bring them back; it is rethrown
    // when DefaultExceptionHandler answers true.
    for (auto& other : FCtxList)
      if (!other->FGone && other->Session == session) UpdateCertificate(*other);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  // Thrown last, when the certificate is gone and the other contexts are updated. The exception
  // reports the key left behind; it does not mean that the removal failed.
  if (keepPrivate)
    throw EElCertStorageError(0, "The " + owner +
                                     " was removed; the private key paired with it stays on the token, since no "
                                     "signature made with it verified under the certificate's public key");
}

// Asks first for the result of signatures made with the key and, where there is none, compares
// public values. A false answer makes Remove keep the private key, so doubt falls on the side of
// keeping it.
bool TElPKCS11CertStorage::PrivateKeyProven(const TElPKCS11StgCtx& ctx) {
  if (!ctx.PrivKeyHandle || !ctx.Cert) return false;
  // With another kind of provider, or a certificate key that is not a TElPKCS11CryptoKey, the
  // casts give null and the decision rests on the comparison below.
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(ctx.Session->CryptoProvider());
  TElPublicKeyMaterial* material = ctx.Cert->GetKeyMaterial();
  auto* key = material ? dynamic_cast<TElPKCS11CryptoKey*>(material->CryptoKey()) : nullptr;
  if (provider && key) {
    // A failed signature outweighs what the key object's own attributes claim.
    switch (provider->KeyProof(ctx.Session, ctx.PrivKeyHandle, key->VerificationKey().Fingerprint())) {
      case TElPKCS11CryptoProvider::TKeyProof::Verified: return true;
      case TElPKCS11CryptoProvider::TKeyProof::Failed: return false;
      case TElPKCS11CryptoProvider::TKeyProof::None: break;
    }
  }
  TElPKCS11Object* object = ctx.Session->GetObjectByHandle(ctx.PrivKeyHandle);
  // Anything but Equal counts as not proven, and so does a private key that the session does not
  // list.
  return object && pkcs11::ComparePublicValue(object, *ctx.Cert) == pkcs11::TKeyMatch::Equal;
}

// The key returned still belongs to its context, and the read lock ends with the call.
TElKeyMaterial* TElPKCS11CertStorage::GetKeys(int32_t index) {
  CheckOpened();
  TElReadLock lock(FSharedResource);
  return LiveContext(FKeyCtxList, "key", index, false).Key.get();
}

// Ties the three handles to a shared hold on the token's era: they are meant for use while the
// struct lives, and destroying it ends the hold.
struct TElPKCS11CertStorage::THeldKeyObjects {
  explicit THeldKeyObjects(std::shared_ptr<TElPKCS11ObjectEraLock> era) : Hold(std::move(era)) {}
  TElPKCS11SharedEraHold Hold;
  TElPKCS11SessionInfo* Session = nullptr;
  CK_ULONG_VALUE Handles[3] = {};
};

// Looks the context up twice: once for the slot's era lock, once for the handles when the hold is
// in place. The read lock is dropped in between, because Remove takes the era first and the
// storage's lock second; waiting for the era with the storage locked could leave the two waiting
// for each other.
std::unique_ptr<TElPKCS11CertStorage::THeldKeyObjects> TElPKCS11CertStorage::HoldKeyObjects(int32_t index) {
  CheckOpened();
  std::shared_ptr<TElPKCS11ObjectEraLock> era;
  {
    TElReadLock lock(FSharedResource);
    era = LiveContext(FKeyCtxList, "key", index, false).SlotInfo->EraLock();
  }
  auto key = std::make_unique<THeldKeyObjects>(std::move(era));
  TElReadLock lock(FSharedResource);
  const TElPKCS11StgCtx& ctx = LiveContext(FKeyCtxList, "key", index, false);
  key->Session = ctx.Session;
  key->Handles[0] = ctx.Handle;
  key->Handles[1] = ctx.PrivKeyHandle;
  key->Handles[2] = ctx.PubKeyHandle;
  return key;
}

// Reads CKA_ID from the first handle that is not 0, in the order own, private, public: {0, 12, 13}
// reads object 12 and does not look at 13. A key without handles gives an empty array.
ByteArray TElPKCS11CertStorage::GetKeyID(int32_t index) {
  const std::unique_ptr<THeldKeyObjects> key = HoldKeyObjects(index);
  for (CK_ULONG_VALUE handle : key->Handles) {
    if (handle == 0) continue;
    key->Session->AcquireSession();
    try {
      ByteArray id = TElPKCS11Utils::GetObjectAttribute(FModule, key->Session->Handle(), handle, CKA_ID);
      key->Session->ReleaseSession();
      return id;
    } catch (...) {
      key->Session->ReleaseSession();
      throw;
    }
  }
  return {};
}

// Writes the ID to each object the key has a handle for, not just the first, so that its parts go
// on sharing one.
void TElPKCS11CertStorage::SetKeyID(int32_t index, const ByteArray& value) {
  const std::unique_ptr<THeldKeyObjects> key = HoldKeyObjects(index);
  for (CK_ULONG_VALUE handle : key->Handles) {
    if (handle == 0) continue;
    key->Session->AcquireSession();
    try {
      if (TElPKCS11Object* listed = key->Session->GetObjectByHandle(handle))
        listed->SetAttribute(CKA_ID, value);  // its cached value goes too
      else
        TElPKCS11Utils::SetObjectAttribute(FModule, key->Session->Handle(), handle, CKA_ID, value);
    } catch (...) {
      key->Session->ReleaseSession();
      throw;
    }
    key->Session->ReleaseSession();
  }
  // Reached when every write to the token has succeeded; a throw above leaves FID as it was. The
  // hold in key is still in force here.
  TElWriteLock lock(FSharedResource);
  LiveContext(FKeyCtxList, "key", index, false).FID = value;
}

// Follows the order of Remove: find the session, hold its token alone, lock the storage for
// writing, then look the context up again. The context is marked gone after its objects are
// deleted.
void TElPKCS11CertStorage::RemoveKey(int32_t index) {
  CheckOpened();
  TElPKCS11SessionInfo* session = nullptr;
  {
    TElReadLock lock(FSharedResource);
    session = LiveContext(FKeyCtxList, "key", index, true).Session;
  }
  TElPKCS11SessionInfo::TEraChange alone(*session, TElPKCS11SessionInfo::kChangeObjects);
  TSessionUses uses(session);
  TElWriteLock lock(FSharedResource);
  TElPKCS11StgCtx& ctx = LiveContext(FKeyCtxList, "key", index, true);
  TReindexAfterChange reindex{this, session};
  DestroyContextObjects(ctx);
  ctx.MarkGone(true);
}

// --- Token objects ---

void TElPKCS11CertStorage::IndexObjects(TElPKCS11SessionInfo* session, bool relisted) {
  // What the listed objects show is read before the index is locked (it asks the token).
  struct TListed {
    TElPKCS11Object* Object;
    CK_ULONG_VALUE Handle;
    ByteArray Identity;
    // True when the index already names this very object for the session. Its Identity then stays
    // empty, since no match has to be sought.
    bool Indexed;
  };
  std::vector<TListed> listed;
  {
    // The index is locked twice, with ObjectIdentity called in between, so a slow token does not
    // hold up callers who just want a count or an entry.
    std::lock_guard<std::mutex> lock(FIndexLock);
    for (int32_t i = 0; i < session->ObjectCount(); ++i) {
      TElPKCS11Object* o = session->Objects(i);
      const bool indexed = std::any_of(FObjectIndex.begin(), FObjectIndex.end(),
                                       [&](const TObjectEntry& e) { return e.Session == session && e.Object == o; });
      listed.push_back({o, o->Handle(), {}, indexed});
    }
  }
  for (TListed& l : listed)
    if (!l.Indexed) l.Identity = pkcs11::ObjectIdentity(l.Object);
  std::lock_guard<std::mutex> lock(FIndexLock);
  // No longer listed: gone (for good when destroyed here).
  for (TObjectEntry& e : FObjectIndex)
    if (e.Session == session && e.Object &&
        std::none_of(listed.begin(), listed.end(), [&](const TListed& l) { return l.Object == e.Object; })) {
      // The entry is emptied and not erased, so the numbers of the others do not move. With
      // objects at 0, 1 and 2, removing 1 leaves a count of 3, and the next new object gets index
      // 3.
      e.Object = nullptr;
      // An entry without a session cannot match in the search below. After a relisting the session
      // is kept, so the object may take its old index again.
      if (!relisted) e.Session = nullptr;
    }
  for (TListed& l : listed) {
    if (l.Indexed) {
      // A known object keeps its index; its handle alone is refreshed.
      for (TObjectEntry& e : FObjectIndex)
        if (e.Session == session && e.Object == l.Object) e.Handle = l.Handle;
      continue;
    }
    // Come back: by handle and what it shows first, then by what it shows alone.
    TObjectEntry* back = nullptr;
    // The handle settles ties between objects that show the same. If gone entries with handles 5
    // and 6 have equal identities and 6 is listed first, the first round finds the entry of 6,
    // where identity alone would take that of 5.
    for (bool byHandle : {true, false}) {
      // Outside a relisting an object is new even if it looks like one that went, so it gets an
      // index of its own.
      if (!relisted) break;
      for (TObjectEntry& e : FObjectIndex)
        if (!back && e.Session == session && !e.Object && e.Identity == l.Identity && (!byHandle || e.Handle == l.Handle))
          back = &e;
      if (back) break;
    }
    if (back) {
      back->Object = l.Object;
      back->Handle = l.Handle;
    } else {
      FObjectIndex.push_back({session, l.Object, l.Handle, std::move(l.Identity)});
    }
  }
}

// Empties the session's entries in place. Without forGood they keep their session, which is what
// lets IndexObjects match them in a later relisting.
void TElPKCS11CertStorage::ForgetObjects(TElPKCS11SessionInfo* session, bool forGood) {
  std::lock_guard<std::mutex> lock(FIndexLock);
  for (TObjectEntry& e : FObjectIndex) {
    if (e.Session != session) continue;
    e.Object = nullptr;
    if (forGood) e.Session = nullptr;
  }
}

TElPKCS11CertStorage::TObjectEntry TElPKCS11CertStorage::ObjectEntryAt(int32_t index) const {
  // A session listed again (a login or logout) forgets its objects and takes them back under the
  // storage's lock: an index is read whole, never half way through that.
  TElReadLock shared(const_cast<TElSharedResource&>(FSharedResource));
  // Taken after the storage's lock, the same order as when Remove reindexes under its write lock.
  std::lock_guard<std::mutex> lock(FIndexLock);
  if (index < 0 || index >= static_cast<int32_t>(FObjectIndex.size()))
    throw EElPKCS11Error(0, "Index out of bounds");
  const TObjectEntry& e = FObjectIndex[static_cast<size_t>(index)];
  if (!e.Object)
    throw EElPKCS11Error(0, "The object at index " + std::to_string(index) +
                                " of this PKCS#11 storage is gone from the token (hidden by a logout, removed, or "
                                "its session closed); its index names no other object");
  // A copy goes out, so the caller can read it after both locks are released.
  return e;
}

// Null must be refused explicitly: the entries of gone objects hold a null Object and would match
// it.
int32_t TElPKCS11CertStorage::IndexOfListed(const TElPKCS11Object* object) const {
  std::lock_guard<std::mutex> lock(FIndexLock);
  for (size_t i = 0; i < FObjectIndex.size(); ++i)
    if (object && FObjectIndex[i].Object == object) return static_cast<int32_t>(i);
  return -1;
}

// Gone entries are counted too, so this is the bound for indexes and not the number of objects
// present.
int32_t TElPKCS11CertStorage::GetObjectCount() const {
  std::lock_guard<std::mutex> lock(FIndexLock);
  return static_cast<int32_t>(FObjectIndex.size());
}

TElPKCS11Object* TElPKCS11CertStorage::GetPKCS11Object(int32_t index) const { return ObjectEntryAt(index).Object; }

// The entry is read here to learn which token to hold, and again in RemoveObjectAt once it is
// held, since the object may have gone while this waited.
void TElPKCS11CertStorage::RemoveObject(int32_t index) {
  TElPKCS11SessionInfo* session = ObjectEntryAt(index).Session;
  TElPKCS11SessionInfo::TEraChange alone(*session, TElPKCS11SessionInfo::kChangeObjects);
  RemoveObjectAt(index);
}

void TElPKCS11CertStorage::RemoveObjectAt(int32_t index) {
  // Its token held alone: the index names the object as it did (or it went meanwhile).
  const TObjectEntry entry = ObjectEntryAt(index);
  TElPKCS11SessionInfo* s = entry.Session;
  TElPKCS11Object* obj = entry.Object;
  const bool withContext = obj->ObjectType() == otX509Certificate || obj->ObjectType() == otPublicKey ||
                           obj->ObjectType() == otPrivateKey || obj->ObjectType() == otSecretKey;
  // Done before the removal, while obj can still be asked for its handle.
  if (withContext) DropContextsOfHandle(s, obj->Handle());
  TReindexAfterChange reindex{this, s};
  s->RemoveObject(obj);
}

void TElPKCS11CertStorage::RemoveObject(TElPKCS11Object* obj) {
  const int32_t index = IndexOfListed(obj);
  if (index < 0) throw EElPKCS11Error(0, "Object not found");
  RemoveObject(index);
}

void TElPKCS11CertStorage::ClearObjects() {
  // One token at a time, each held alone while its objects go.
  std::vector<TElPKCS11SessionInfo*> sessions;
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    sessions = FSessionList;
  }
  for (TElPKCS11SessionInfo* s : sessions) {
    TElPKCS11SessionInfo::TEraChange alone(*s, TElPKCS11SessionInfo::kChangeObjects);
    // Each round searches afresh. The reindexing in RemoveObjectAt empties the entry just handled,
    // so the search moves on and ends at -1. FIndexLock is released first because RemoveObjectAt
    // locks it again.
    for (;;) {
      int32_t index = -1;
      {
        std::lock_guard<std::mutex> lock(FIndexLock);
        for (size_t i = 0; i < FObjectIndex.size() && index < 0; ++i)
          if (FObjectIndex[i].Session == s && FObjectIndex[i].Object) index = static_cast<int32_t>(i);
      }
      if (index < 0) break;
      RemoveObjectAt(index);
    }
  }
}

// A certificate's failure reaches the caller, while a key's goes through DefaultExceptionHandler
// and may end here. Objects of other types get no context.
void TElPKCS11CertStorage::AddContextOf(TElPKCS11SessionInfo* session, TElPKCS11Object* object) {
  if (object->ObjectType() == otX509Certificate) {
    AddCertContext(session, object);
    return;
  }
  if (object->ObjectType() != otPublicKey && object->ObjectType() != otPrivateKey &&
      object->ObjectType() != otSecretKey)
    return;
  try {
    AddKeyContext(session, object);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
}

int32_t TElPKCS11CertStorage::CopyObject(int32_t index, bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes) {
  TElPKCS11SessionInfo* session = ObjectEntryAt(index).Session;
  TElPKCS11SessionInfo::TEraChange alone(*session, TElPKCS11SessionInfo::kChangeObjects);
  return CopyObjectAt(index, token, isPrivate, modifiable, attributes);
}

// Two numberings meet here: index runs across the sessions, local and copy within session s. The
// copy may be number 2 in its session and 7 in the storage, so the result comes from
// IndexOfListed, which finds it because IndexObjects ran before.
int32_t TElPKCS11CertStorage::CopyObjectAt(int32_t index, bool token, bool isPrivate, bool modifiable,
                                           TElPKCS11AttributeList* attributes) {
  const TObjectEntry entry = ObjectEntryAt(index);
  TElPKCS11SessionInfo* s = entry.Session;
  const int32_t local = s->IndexOfObject(entry.Object);
  if (local < 0) throw EElPKCS11Error(0, "Object not found");
  const int32_t copy = s->CopyObject(local, token, isPrivate, modifiable, attributes);
  IndexObjects(s, false);
  TElPKCS11Object* made = s->Objects(copy);
  AddContextOf(s, made);
  return IndexOfListed(made);
}

int32_t TElPKCS11CertStorage::CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes) {
  const int32_t index = IndexOfListed(obj);
  if (index < 0) throw EElPKCS11Error(0, "Object not found");
  return CopyObject(index, token, isPrivate, modifiable, attributes);
}

int32_t TElPKCS11CertStorage::AddObject(int32_t sessionIndex, TSBPKCS11ObjectType objectType, bool token,
                                        bool isPrivate, bool modifiable, const TElPKCS11AttributeList* attributes) {
  CheckOpened();
  TElPKCS11SessionInfo* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    CheckIndex(sessionIndex, static_cast<int32_t>(FSessionList.size()), false);
    s = FSessionList[static_cast<size_t>(sessionIndex)];
  }
  // The session's token alone, no other.
  TElPKCS11SessionInfo::TEraChange alone(*s, TElPKCS11SessionInfo::kChangeObjects);
  const int32_t local = s->AddObject(objectType, token, isPrivate, modifiable, attributes);
  // Nothing was made, so the index and the contexts are left alone.
  if (local < 0) return -1;
  IndexObjects(s, false);
  TElPKCS11Object* made = s->Objects(local);
  AddContextOf(s, made);
  return IndexOfListed(made);
}

void TElPKCS11CertStorage::GetObjects(int32_t certIndex, TElPKCS11Object*& certObject,
                                      TElPKCS11Object*& privKeyObject, TElPKCS11Object*& pubKeyObject) {
  CheckOpened();
  CertificateAt(certIndex);
  std::shared_ptr<TElPKCS11ObjectEraLock> era;
  {
    TElReadLock lock(FSharedResource);
    era = LiveContext(FCtxList, "certificate", certIndex, false).SlotInfo->EraLock();
  }
  TElPKCS11SharedEraHold hold(era);
  TElReadLock lock(FSharedResource);
  const TElPKCS11StgCtx& ctx = LiveContext(FCtxList, "certificate", certIndex, false);
  // The result is null when the handle is 0, when the session does not list it, or when the listed
  // object is of another type than the one asked for.
  auto of = [&](CK_ULONG_VALUE handle, TSBPKCS11ObjectType type) -> TElPKCS11Object* {
    TElPKCS11Object* o = handle ? ctx.Session->GetObjectByHandle(handle) : nullptr;
    return o && o->ObjectType() == type ? o : nullptr;
  };
  certObject = of(ctx.Handle, otX509Certificate);
  privKeyObject = of(ctx.PrivKeyHandle, otPrivateKey);
  pubKeyObject = of(ctx.PubKeyHandle, otPublicKey);
}

}  // namespace selvaro
