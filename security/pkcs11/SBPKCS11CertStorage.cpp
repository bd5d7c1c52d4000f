#include "security/pkcs11/SBPKCS11CertStorage.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBKeyMaterial.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRandom.h"
#include "security/pkcs11/internal/PKCS11KeyPairing.h"

namespace selvaro {

namespace {
[[noreturn]] void NotOpened() {
  throw EElCertStorageError(-1, MessageWithCode("PKCS#11 storage is not opened", -1));
}
}  // namespace

TElPKCS11CertStorage::TElPKCS11CertStorage() : FUniqueID(16, 0) {
  SBRndGenerate(FUniqueID.data(), static_cast<uint32_t>(FUniqueID.size()));
}

TElPKCS11CertStorage::~TElPKCS11CertStorage() {
  try {
    Close();
  } catch (...) {
  }
}

void TElPKCS11CertStorage::SetDLLName(const std::string& value) {
  if (value == FDLLName) return;
  Close();
  FDLLName = value;
}

void TElPKCS11CertStorage::SetDLLName(const UString& value) { SetDLLName(ToUTF8(value)); }

void TElPKCS11CertStorage::CheckOpened() const {
  if (!FOpened) NotOpened();
}

void TElPKCS11CertStorage::Open() {
  if (FOpened) return;
  if (FDLLName.empty()) throw EElCertStorageError(0, "No PKCS#11 provider DLL has been specified");
  TPKCS11LoadOptions options;
  FModule = PKCS11ModuleList().LoadModule(FDLLName, options);
  try {
    FProvider = TElCustomCryptoProvider::Create<TElPKCS11CryptoProvider>();
    FProvider->SetProviderProp(SB_PROVPROP_DLL_PATH, ByteArray(FDLLName.begin(), FDLLName.end()));
  } catch (...) {
    FProvider.reset();
    PKCS11ModuleList().UnloadModule(FModule);
    FModule = nullptr;
    throw;
  }
  FOpened = true;
}

void TElPKCS11CertStorage::Close() {
  if (!FOpened) return;
  try {
    CloseAllSessions(nullptr);
  } catch (const ERadadeRadizavoError&) {
  }
  FProvider.reset();
  TElPKCS11Module* m = FModule;
  FModule = nullptr;
  FOpened = false;
  PKCS11ModuleList().UnloadModule(m);
}

void TElPKCS11CertStorage::CloseAllSessions(TElPKCS11SlotInfo* slot) {
  std::vector<TElPKCS11SessionInfo*> sessions;
  for (TElPKCS11SessionInfo* s : FSessionList)
    if (!slot || s->Slot() == slot) sessions.push_back(s);
  for (TElPKCS11SessionInfo* s : sessions) {
    try {
      s->Logout();
    } catch (const ERadadeRadizavoError&) {
    }
    try {
      CloseSession(s);
    } catch (const ERadadeRadizavoError&) {
    }
  }
}

TElPKCS11SessionInfo* TElPKCS11CertStorage::OpenSession(int32_t slotIndex, bool readOnly) {
  CheckOpened();
  TElPKCS11SessionInfo* s = FModule->OpenSessionEx(slotIndex, readOnly, &FConsumer, true);
  FSessionList.push_back(s);
  s->Slot()->AddConsumer(&FConsumer);
  try {
    std::unique_ptr<TElCustomCryptoProvider> clone = FProvider->Clone();
    clone->SetProviderProp(SB_PROVPROP_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(s->Handle())));
    s->SetCryptoProvider(std::move(clone));
  } catch (...) {
    CloseSession(s);
    throw;
  }
  try {
    RefreshObjectList(SessionCount() - 1);
  } catch (const ERadadeRadizavoError&) {
    // The session stays usable; its certificates are listed again after a login.
  }
  return s;
}

void TElPKCS11CertStorage::CloseSession(int32_t sessionIndex) {
  CheckOpened();
  if (sessionIndex < 0 || sessionIndex >= SessionCount())
    throw EElCertStorageError(-1, MessageWithCode("Index out of bounds", -1));
  CloseSession(FSessionList[static_cast<size_t>(sessionIndex)]);
}

void TElPKCS11CertStorage::CloseSession(TElPKCS11SessionInfo* session) {
  CheckOpened();
  auto it = std::find(FSessionList.begin(), FSessionList.end(), session);
  if (it == FSessionList.end())
    throw EElCertStorageError(
        -1, MessageWithCode("The provided PKCS11 session was created by a different storage component", -1));
  // Leave the slot's consumers only when no other session of this storage stays on the slot.
  FSessionList.erase(it);
  bool slotStillUsed = std::any_of(FSessionList.begin(), FSessionList.end(),
                                   [&](TElPKCS11SessionInfo* s) { return s->Slot() == session->Slot(); });
  if (!slotStillUsed) session->Slot()->RemoveConsumer(&FConsumer);
  DropContexts(session);
  FModule->CloseSession(session);
}

void TElPKCS11CertStorage::DropContexts(TElPKCS11SessionInfo* session) {
  FCtxList.erase(std::remove_if(FCtxList.begin(), FCtxList.end(),
                                [&](const std::unique_ptr<TStgCtx>& c) { return c->Session == session; }),
                 FCtxList.end());
}

void TElPKCS11CertStorage::RefreshObjectList(int32_t sessionIndex) {
  CheckOpened();
  if (sessionIndex < 0 || sessionIndex >= SessionCount()) throw EElCertStorageError(0, "Index out of bounds");
  TElPKCS11SessionInfo* s = FSessionList[static_cast<size_t>(sessionIndex)];
  DropContexts(s);
  s->RefreshObjects();
  RefreshCertificateContexts(s);
}

void TElPKCS11CertStorage::TConsumer::RescanContents(TElPKCS11SessionInfo* session) {
  auto& list = FOwner->FSessionList;
  // Every session of this storage on the slot sees the changed login state.
  std::vector<TElPKCS11SessionInfo*> mine;
  for (TElPKCS11SessionInfo* s : list)
    if (s->Slot() == session->Slot()) mine.push_back(s);
  for (TElPKCS11SessionInfo* s : mine) {
    FOwner->DropContexts(s);
    try {
      s->RefreshObjects();
    } catch (const ERadadeRadizavoError&) {
      continue;
    }
    FOwner->RefreshCertificateContexts(s);
  }
}

void TElPKCS11CertStorage::RefreshCertificateContexts(TElPKCS11SessionInfo* session) {
  DropContexts(session);
  for (int32_t i = 0; i < session->ObjectCount(); ++i) {
    auto* cert = dynamic_cast<TElPKCS11X509CertificateObject*>(session->Objects(i));
    if (!cert) continue;
    auto ctx = std::make_unique<TStgCtx>();
    ctx->SlotInfo = session->Slot();
    ctx->Session = session;
    ctx->Handle = cert->Handle();
    ctx->ObjectLabel = UTF8ToStr(cert->GetAttribute(CKA_LABEL));
    ctx->ID = cert->GetAttribute(CKA_ID);
    FCtxList.push_back(std::move(ctx));
  }
}

TElX509Certificate* TElPKCS11CertStorage::GetCertificates(int32_t index) {
  CheckOpened();
  if (index < 0 || index >= GetCount()) throw EElCertStorageError(0, "Index out of bounds");
  TStgCtx& ctx = *FCtxList[static_cast<size_t>(index)];
  if (!ctx.Cert) UpdateCertificate(ctx);
  return ctx.Cert.get();
}

void TElPKCS11CertStorage::UpdateCertificate(TStgCtx& ctx) {
  ctx.Cert = std::make_unique<TElX509Certificate>();
  TElX509Certificate& cert = *ctx.Cert;
  TElPKCS11SessionInfo* s = ctx.Session;
  cert.SetCryptoProvider(s->CryptoProvider());
  TElPKCS11X509CertificateObject* object = nullptr;
  for (int32_t i = 0; i < s->ObjectCount() && !object; ++i)
    if (s->Objects(i)->Handle() == ctx.Handle)
      object = dynamic_cast<TElPKCS11X509CertificateObject*>(s->Objects(i));
  if (!object) throw EElCertStorageError(0, "Unsupported certificate type");
  ByteArray value = object->GetAttribute(CKA_VALUE);
  if (!value.empty()) cert.LoadFromBuffer(value);
  cert.FBelongsTo = 2;
  cert.FCertStorage = this;
  cert.FPKCS11Label = ctx.ObjectLabel;
  cert.FPKCS11Handle = ctx.Handle;
  cert.SetPKCS11ObjectID(ctx.ID);
  TElPublicKeyMaterial* material = cert.GetKeyMaterial();
  if (!material || !material->CryptoKey()) return;
  ByteArray id = object->GetAttribute(CKA_ID);
  ByteArray subject = object->GetAttribute(CKA_SUBJECT);
  if (id.empty() && subject.empty()) return;
  TElCustomCryptoKey* key = material->CryptoKey();
  if (TElPKCS11Object* priv = pkcs11::FindKeyOfCertificate(s, otPrivateKey, subject, id, cert)) {
    key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(s->Handle())));
    key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(priv->Handle())));
    ctx.PrivKeyHandle = priv->Handle();
  }
  if (TElPKCS11Object* pub = pkcs11::FindKeyOfCertificate(s, otPublicKey, subject, id, cert)) {
    ctx.PubKeyHandle = pub->Handle();
    if (ctx.PrivKeyHandle) {
      key->SetKeyProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(pub->Handle())));
    } else {
      key->SetKeyProp(SB_KEYPROP_PKCS11_SESSION_HANDLE, GetBufferFromInt64(static_cast<int64_t>(s->Handle())));
      key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(pub->Handle())));
    }
  }
}

void TElPKCS11CertStorage::Add(TElX509Certificate*, bool) {
  throw EElCertStorageError(0, "Adding certificates to a token is not supported");
}

void TElPKCS11CertStorage::Remove(int32_t) {
  throw EElCertStorageError(0, "Removing certificates from a token is not supported");
}

}  // namespace selvaro
