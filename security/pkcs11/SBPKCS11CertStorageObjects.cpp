// The storage's writes: certificates and keys deleted from the token, key identifiers, and the
// token objects of every session, numbered across the sessions.
#include "security/pkcs11/SBPKCS11CertStorage.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"

namespace selvaro {

// Counts a change of numberings made by this thread when the scope ends, however it ends: a
// removal that failed half-way may have removed something.
class TElPKCS11CertStorage::TRenumbering {
 public:
  TRenumbering(TElPKCS11CertStorage& storage, unsigned mask) : FStorage(storage), FMask(mask) {}
  ~TRenumbering() { FStorage.Renumbered(FMask, true); }
  TRenumbering(const TRenumbering&) = delete;
  TRenumbering& operator=(const TRenumbering&) = delete;

 private:
  TElPKCS11CertStorage& FStorage;
  unsigned FMask;
};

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
      ctx.Session->ReleaseSession();
      throw;
    }
    ctx.Session->ReleaseSession();
  }
}

void TElPKCS11CertStorage::Remove(int32_t index) {
  CheckOpened();
  CheckIndex(index, CertificateCountUnnoted(), true);
  CheckNotReading();
  TTokensAlone alone(*this);
  TSessionUses uses(*this);
  TElWriteLock lock(FSharedResource);
  CheckNumbering(kCertificates);
  CheckIndex(index, CertificateCountUnnoted(), true);
  TRenumbering renumbering(*this, kAllNumberings);
  TElPKCS11StgCtx& ctx = *FCtxList[static_cast<size_t>(index)];
  if (!ctx.Cert) UpdateCertificate(ctx);  // the paired keys are found when it is built
  TElPKCS11SessionInfo* session = ctx.Session;
  const CK_ULONG_VALUE handles[] = {ctx.PrivKeyHandle, ctx.PubKeyHandle};
  // A private key paired by a shared ID or subject alone may be another certificate's: it is
  // deleted only once proven this one's.
  const bool keepPrivate = ctx.PrivKeyHandle && !PrivateKeyProven(ctx);
  std::string owner;
  if (keepPrivate) owner = "certificate \"" + ToUTF8(ctx.FObjectLabel) + "\" (SHA-1 " + ToUTF8(ctx.Hash) + ")";
  DestroyContextObjects(ctx, !keepPrivate);
  FCtxList.erase(FCtxList.begin() + index);
  // The keys' own contexts go with their objects.
  for (CK_ULONG_VALUE h : handles)
    if (h) DropContextsOfHandle(session, h);
  FRebuildChains = true;
  // Another certificate may have been paired with the keys just deleted.
  try {
    for (auto& other : FCtxList) UpdateCertificate(*other);
  } catch (...) {
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
  if (keepPrivate)
    throw EElCertStorageError(0, "The " + owner +
                                     " was removed; the private key paired with it stays on the token, since no "
                                     "signature made with it verified under the certificate's public key");
}

bool TElPKCS11CertStorage::PrivateKeyProven(const TElPKCS11StgCtx& ctx) {
  if (!ctx.PrivKeyHandle || !ctx.Cert) return false;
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
  return object && pkcs11::ComparePublicValue(object, *ctx.Cert) == pkcs11::TKeyMatch::Equal;
}

TElKeyMaterial* TElPKCS11CertStorage::GetKeys(int32_t index) {
  CheckOpened();
  TElReadLock lock(FSharedResource);
  CheckNumbering(kKeys);
  CheckIndex(index, static_cast<int32_t>(FKeyCtxList.size()), false);
  return FKeyCtxList[static_cast<size_t>(index)]->Key.get();
}

ByteArray TElPKCS11CertStorage::GetKeyID(int32_t index) {
  CheckOpened();
  TTokenHolds holds(*this);
  CheckNumbering(kKeys);
  CheckIndex(index, static_cast<int32_t>(FKeyCtxList.size()), false);
  const TElPKCS11StgCtx& ctx = *FKeyCtxList[static_cast<size_t>(index)];
  for (CK_ULONG_VALUE handle : {ctx.Handle, ctx.PrivKeyHandle, ctx.PubKeyHandle}) {
    if (handle == 0) continue;
    ctx.Session->AcquireSession();
    try {
      ByteArray id = TElPKCS11Utils::GetObjectAttribute(FModule, ctx.Session->Handle(), handle, CKA_ID);
      ctx.Session->ReleaseSession();
      return id;
    } catch (...) {
      ctx.Session->ReleaseSession();
      throw;
    }
  }
  return {};
}

void TElPKCS11CertStorage::SetKeyID(int32_t index, const ByteArray& value) {
  CheckOpened();
  TTokenHolds holds(*this);
  CheckNumbering(kKeys);
  CheckIndex(index, static_cast<int32_t>(FKeyCtxList.size()), false);
  TElPKCS11StgCtx& ctx = *FKeyCtxList[static_cast<size_t>(index)];
  for (CK_ULONG_VALUE handle : {ctx.Handle, ctx.PrivKeyHandle, ctx.PubKeyHandle}) {
    if (handle == 0) continue;
    ctx.Session->AcquireSession();
    try {
      if (TElPKCS11Object* listed = ctx.Session->GetObjectByHandle(handle))
        listed->SetAttribute(CKA_ID, value);  // its cached value goes too
      else
        TElPKCS11Utils::SetObjectAttribute(FModule, ctx.Session->Handle(), handle, CKA_ID, value);
    } catch (...) {
      ctx.Session->ReleaseSession();
      throw;
    }
    ctx.Session->ReleaseSession();
  }
  ctx.FID = value;
}

void TElPKCS11CertStorage::RemoveKey(int32_t index) {
  CheckOpened();
  TTokensAlone alone(*this);
  TSessionUses uses(*this);
  TElWriteLock lock(FSharedResource);
  CheckNumbering(kKeys);
  CheckIndex(index, static_cast<int32_t>(FKeyCtxList.size()), true);
  TRenumbering renumbering(*this, Bit(kKeys) | Bit(kObjects));
  DestroyContextObjects(*FKeyCtxList[static_cast<size_t>(index)]);
  FKeyCtxList.erase(FKeyCtxList.begin() + index);
}

// --- Token objects ---

int32_t TElPKCS11CertStorage::GetObjectCount() const {
  TTokenHolds holds(*this);
  int32_t n = 0;
  for (TElPKCS11SessionInfo* s : FSessionList) n += s->ObjectCount();
  NoteNumberingRead(kObjects);
  return n;
}

TElPKCS11SessionInfo* TElPKCS11CertStorage::LocateObject(int32_t index, int32_t& local) const {
  if (index >= 0)
    for (TElPKCS11SessionInfo* s : FSessionList) {
      if (index < s->ObjectCount()) {
        local = index;
        return s;
      }
      index -= s->ObjectCount();
    }
  throw EElPKCS11Error(0, "Index out of bounds");
}

int32_t TElPKCS11CertStorage::StorageIndexOf(TElPKCS11SessionInfo* session, int32_t local) const {
  if (local < 0) return -1;
  int32_t before = 0;
  for (TElPKCS11SessionInfo* s : FSessionList) {
    if (s == session) return before + local;
    before += s->ObjectCount();
  }
  return -1;
}

TElPKCS11Object* TElPKCS11CertStorage::GetPKCS11Object(int32_t index) const {
  TTokenHolds holds(*this);
  CheckNumbering(kObjects);
  int32_t local = 0;
  TElPKCS11SessionInfo* s = LocateObject(index, local);
  return s->Objects(local);
}

void TElPKCS11CertStorage::RemoveObject(int32_t index) {
  TTokensAlone alone(*this);
  CheckNumbering(kObjects);
  RemoveObjectAt(index);
}

void TElPKCS11CertStorage::RemoveObjectAt(int32_t index) {
  int32_t local = 0;
  TElPKCS11SessionInfo* s = LocateObject(index, local);
  TElPKCS11Object* obj = s->Objects(local);
  const bool withContext = obj->ObjectType() == otX509Certificate || obj->ObjectType() == otPublicKey ||
                           obj->ObjectType() == otPrivateKey || obj->ObjectType() == otSecretKey;
  TRenumbering renumbering(*this, withContext ? kAllNumberings : Bit(kObjects));
  if (withContext) DropContextsOfHandle(s, obj->Handle());
  s->RemoveObject(local);
}

void TElPKCS11CertStorage::RemoveObject(TElPKCS11Object* obj) {
  TTokensAlone alone(*this);
  for (TElPKCS11SessionInfo* s : FSessionList) {
    const int32_t local = s->IndexOfObject(obj);
    if (local >= 0) {
      RemoveObjectAt(StorageIndexOf(s, local));
      return;
    }
  }
  throw EElPKCS11Error(0, "Object not found");
}

void TElPKCS11CertStorage::ClearObjects() {
  TTokensAlone alone(*this);
  for (;;) {
    int32_t n = 0;
    for (TElPKCS11SessionInfo* s : FSessionList) n += s->ObjectCount();
    if (n == 0) return;
    RemoveObjectAt(0);
  }
}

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
  TTokensAlone alone(*this);
  CheckNumbering(kObjects);
  return CopyObjectAt(index, token, isPrivate, modifiable, attributes);
}

int32_t TElPKCS11CertStorage::CopyObjectAt(int32_t index, bool token, bool isPrivate, bool modifiable,
                                           TElPKCS11AttributeList* attributes) {
  int32_t local = 0;
  TElPKCS11SessionInfo* s = LocateObject(index, local);
  const bool current = NumberingCurrentOrUnread(kObjects);
  const int32_t copy = s->CopyObject(local, token, isPrivate, modifiable, attributes);
  // Listed at the end of its session's objects: the objects of the sessions after it move down.
  if (s != FSessionList.back()) Renumbered(Bit(kObjects), true);
  if (current) NoteNumberingRead(kObjects);
  AddContextOf(s, s->Objects(copy));
  return StorageIndexOf(s, copy);
}

int32_t TElPKCS11CertStorage::CopyObject(TElPKCS11Object* obj, bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes) {
  TTokensAlone alone(*this);
  for (TElPKCS11SessionInfo* s : FSessionList) {
    const int32_t local = s->IndexOfObject(obj);
    if (local >= 0) return CopyObjectAt(StorageIndexOf(s, local), token, isPrivate, modifiable, attributes);
  }
  throw EElPKCS11Error(0, "Object not found");
}

int32_t TElPKCS11CertStorage::AddObject(int32_t sessionIndex, TSBPKCS11ObjectType objectType, bool token,
                                        bool isPrivate, bool modifiable, const TElPKCS11AttributeList* attributes) {
  CheckOpened();
  CheckIndex(sessionIndex, SessionCount(), false);
  TTokensAlone alone(*this);
  TElPKCS11SessionInfo* s = FSessionList[static_cast<size_t>(sessionIndex)];
  const bool current = NumberingCurrentOrUnread(kObjects);
  const int32_t local = s->AddObject(objectType, token, isPrivate, modifiable, attributes);
  if (local < 0) return -1;
  if (s != FSessionList.back()) Renumbered(Bit(kObjects), true);
  // The index handed out is of the present numbering; a thread whose numbering was older stays
  // refused until it reads the count again.
  if (current) NoteNumberingRead(kObjects);
  AddContextOf(s, s->Objects(local));
  return StorageIndexOf(s, local);
}

void TElPKCS11CertStorage::GetObjects(int32_t certIndex, TElPKCS11Object*& certObject,
                                      TElPKCS11Object*& privKeyObject, TElPKCS11Object*& pubKeyObject) {
  CheckOpened();
  TTokenHolds holds(*this);
  CertificateAt(certIndex, true);
  const TElPKCS11StgCtx& ctx = *FCtxList[static_cast<size_t>(certIndex)];
  auto of = [&](CK_ULONG_VALUE handle, TSBPKCS11ObjectType type) -> TElPKCS11Object* {
    TElPKCS11Object* o = handle ? ctx.Session->GetObjectByHandle(handle) : nullptr;
    return o && o->ObjectType() == type ? o : nullptr;
  };
  certObject = of(ctx.Handle, otX509Certificate);
  privKeyObject = of(ctx.PrivKeyHandle, otPrivateKey);
  pubKeyObject = of(ctx.PubKeyHandle, otPublicKey);
}

}  // namespace selvaro
