#include "security/pkcs11/SBPKCS11Session.h"

#include <algorithm>

#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/pkcs11/internal/PKCS11Functions.h"

namespace selvaro {

using namespace pkcs11;

extern "C" {
// Given to C_OpenSession: the module's notifications go to the session's consumer.
static CK_RV SelvaroP11Notify(CK_ULONG hSession, CK_ULONG event, void* pApplication) {
  if (!pApplication) return CKR_OK;
  try {
    return static_cast<TElPKCS11Consumer*>(pApplication)->HandleNotification(hSession, event);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}
}

// --- Opening and closing, on the module ---

TElPKCS11SessionInfo* TElPKCS11Module::OpenSession(int32_t slotIndex, bool readOnly) {
  return OpenSessionEx(slotIndex, readOnly, nullptr, false);
}

TElPKCS11SessionInfo* TElPKCS11Module::OpenSessionEx(int32_t slotIndex, bool readOnly, TElPKCS11Consumer* consumer,
                                                     bool requestNotifications) {
  if (slotIndex < 0 || slotIndex >= GetSlotCount())
    throw EElPKCS11Error(-1, MessageWithCode("Index out of bounds", -1));
  CK_ULONG flags = CKF_SERIAL_SESSION;
  if (!readOnly) flags |= CKF_RW_SESSION;
  TElPKCS11SlotInfo* slot = GetSlot(slotIndex);
  std::unique_ptr<TElPKCS11SessionInfo> s(new TElPKCS11SessionInfo(this, slot));
  const UString& model = slot->TokenModel();
  s->FTokenProps[0] = model == u"Certgate microSD" ||
                      (slot->SlotManufacturerID() == u"KOBIL Systems GmbH" && model == u"4.3B");
  bool cardOS = model.find(u"eToken CardOS") != UString::npos;
  for (int i = 1; i < 5; ++i) s->FTokenProps[i] = cardOS;
  slot->SetReadOnly(readOnly);
  CK_ULONG handle = 0;
  CK_RV rv = Fn<FnOpenSession>(fiC_OpenSession)(static_cast<CK_ULONG>(slot->SlotID()), flags,
                                                requestNotifications ? consumer : nullptr,
                                                requestNotifications ? &SelvaroP11Notify : nullptr, &handle);
  if (rv == CKR_TOKEN_WRITE_PROTECTED) slot->SetReadOnly(true);
  PKCS11CheckError(fiC_OpenSession, rv);
  s->FHandle = handle;
  TPKCS11SessionInfoRec info(FPlatformAlignment, FPlatformPointerSize, FPlatformLongIntSize);
  rv = Fn<FnGetSessionInfo>(fiC_GetSessionInfo)(handle, info.GetPointer());
  if (rv != CKR_OK) {
    s->Close();
    PKCS11CheckError(fiC_GetSessionInfo, rv);
  }
  s->FConsumer = consumer;
  TElPKCS11SessionInfo* raw = s.get();
  AddSession(std::move(s));
  return raw;
}

bool TElPKCS11Module::CloseSession(TElPKCS11SessionInfo* session) {
  std::unique_ptr<TElPKCS11SessionInfo> owned = TakeSession(session);
  return owned && owned->Close();
}

// --- Session ---

TElPKCS11SessionInfo::TElPKCS11SessionInfo(TElPKCS11Module* module, TElPKCS11SlotInfo* slot)
    : FSlot(slot), FModule(module) {}

void TElPKCS11SessionInfo::SetCryptoProvider(std::unique_ptr<TElCustomCryptoProvider> provider) {
  if (FCryptoProvider && FCryptoProvider.get() != provider.get()) FCryptoProvider->Deinit();
  // A token provider is shared with the keys it makes (they hold it through its own type), since a
  // caller may keep a key longer than the session.
  if (auto* token = dynamic_cast<TElPKCS11CryptoProvider*>(provider.get())) {
    provider.release();
    FCryptoProvider = std::shared_ptr<TElPKCS11CryptoProvider>(token);
  } else {
    FCryptoProvider = std::move(provider);
  }
}

TElPKCS11SessionInfo::~TElPKCS11SessionInfo() {
  FObjectList.clear();
  if (FCryptoProvider) FCryptoProvider->Deinit();
  FCryptoProvider.reset();
  // A session freed while still logged in gives its count back: the slot must not stay counted
  // for a session that no longer exists.
  if (FLoggedIn && FSlot) FSlot->AddLogin(-1);
  Close();
}

bool TElPKCS11SessionInfo::Close() {
  if (FHandle == 0) return false;
  if (auto close = reinterpret_cast<FnCloseSession>(FModule->Function(fiC_CloseSession))) close(FHandle);
  FHandle = 0;
  return true;
}

void TElPKCS11SessionInfo::NotifyRescan() {
  // A copy: a consumer may remove itself while it rescans.
  std::vector<TElPKCS11Consumer*> consumers = FSlot->ConsumerList();
  for (TElPKCS11Consumer* c : consumers) c->RescanContents(this);
}

void TElPKCS11SessionInfo::Login(TElPKCS11UserType userType, const UString& pin) {
  if (FLoggedIn) return;  // this session's login is already counted
  if (FSlot->LoginCount() == 0) {
    ByteArray pinBytes = StrToUTF8(pin);
    CK_RV rv = FModule->Fn<FnLogin>(fiC_Login)(FHandle, static_cast<CK_ULONG>(userType),
                                                pinBytes.empty() ? nullptr : pinBytes.data(), pinBytes.size());
    std::fill(pinBytes.begin(), pinBytes.end(), 0);
    if (rv != CKR_USER_ALREADY_LOGGED_IN) PKCS11CheckError(fiC_Login, rv);
    TPKCS11SessionInfoRec info(FModule->PlatformAlignment(), FModule->PlatformPointerSize(),
                               FModule->PlatformLongIntSize());
    PKCS11CheckError(fiC_GetSessionInfo, FModule->Fn<FnGetSessionInfo>(fiC_GetSessionInfo)(FHandle, info.GetPointer()));
    FSlot->AddLogin(1);
    FLoggedIn = true;
    NotifyRescan();
    return;
  }
  FSlot->AddLogin(1);
  FLoggedIn = true;
}

void TElPKCS11SessionInfo::Logout() {
  if (!FLoggedIn) return;
  FLoggedIn = false;
  if (FSlot->LoginCount() <= 0) return;
  FSlot->AddLogin(-1);
  if (FSlot->LoginCount() > 0) return;
  PKCS11CheckError(fiC_Logout, FModule->Fn<FnLogout>(fiC_Logout)(FHandle));
  NotifyRescan();
}

std::unique_ptr<TElPKCS11Object> TElPKCS11SessionInfo::WrapHandle(CK_ULONG_VALUE handle) {
  ByteArray cls = TElPKCS11Utils::GetBufferTypeAttribute(FModule, FHandle, handle, CKA_CLASS, {});
  if (cls.size() != 4 && cls.size() != 8) throw EElPKCS11Error(0, "Invalid object attribute value");
  CK_ULONG_VALUE objectClass = TElPKCS11Utils::DecodeULong(cls, static_cast<int32_t>(cls.size()), 0);
  bool compat = FTokenAccessMode == tamCompatible;
  std::unique_ptr<TElPKCS11Object> obj;
  switch (objectClass) {
    case CKO_DATA:
      obj = std::make_unique<TElPKCS11DataObject>(FModule, this, FSlot, handle, compat);
      break;
    case CKO_CERTIFICATE:
      switch (TElPKCS11Utils::GetULongAttribute(FModule, FHandle, handle, CKA_CERTIFICATE_TYPE, CKC_X_509)) {
        case CKC_X_509:
          obj = std::make_unique<TElPKCS11X509CertificateObject>(FModule, this, FSlot, handle, compat);
          break;
        case CKC_X_509_ATTR_CERT:
          obj = std::make_unique<TElPKCS11X509AttributeCertificateObject>(FModule, this, FSlot, handle, compat);
          break;
        case CKC_WTLS:
          obj = std::make_unique<TElPKCS11WTLSCertificateObject>(FModule, this, FSlot, handle, compat);
          break;
        default:
          obj = std::make_unique<TElPKCS11CertificateObject>(FModule, this, FSlot, handle, compat);
      }
      break;
    case CKO_PUBLIC_KEY:
      obj = std::make_unique<TElPKCS11PublicKeyObject>(FModule, this, FSlot, handle, compat);
      break;
    case CKO_PRIVATE_KEY:
      obj = std::make_unique<TElPKCS11PrivateKeyObject>(FModule, this, FSlot, handle, compat);
      break;
    case CKO_SECRET_KEY:
      obj = std::make_unique<TElPKCS11SecretKeyObject>(FModule, this, FSlot, handle, compat);
      break;
    default:
      obj = std::make_unique<TElPKCS11Object>(FModule, this, FSlot, handle, compat);
  }
  obj->SetObjectClass(objectClass);
  obj->Load();
  return obj;
}

void TElPKCS11SessionInfo::RefreshObjectList(std::vector<std::unique_ptr<TElPKCS11Object>>& list) {
  CK_RV rv = FModule->Fn<FnFindObjectsInit>(fiC_FindObjectsInit)(FHandle, nullptr, 0);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID) return;
  PKCS11CheckError(fiC_FindObjectsInit, rv);
  auto find = FModule->Fn<FnFindObjects>(fiC_FindObjects);
  auto final = FModule->Fn<FnFindObjectsFinal>(fiC_FindObjectsFinal);
  std::vector<std::unique_ptr<TElPKCS11Object>> found;
  try {
    constexpr CK_ULONG kBatch = 16;
    for (;;) {
      TPKCS11ULongArray handles(kBatch, FModule->PlatformLongIntSize());
      CK_ULONG count = 0;
      PKCS11CheckError(fiC_FindObjects, find(FHandle, handles.Data(), kBatch, &count));
      count = std::min(count, kBatch);
      for (CK_ULONG i = 0; i < count; ++i) found.push_back(WrapHandle(handles[i]));
      if (count < kBatch) break;
    }
  } catch (...) {
    final(FHandle);
    throw;
  }
  final(FHandle);
  list.clear();
  for (auto& o : found) list.push_back(std::move(o));
}

namespace {

bool NoneValue(const ByteArray& v) {
  return v.empty() || (v.size() == 1 && v[0] == 0) || (v.size() == 2 && v[0] == 0x30 && v[1] == 0);
}

ByteArray ReadOrNone(TElPKCS11Object* o, bool subject) {
  try {
    ByteArray v = subject ? o->SubjectForSearch() : o->IDForSearch();
    return NoneValue(v) ? ByteArray() : v;
  } catch (const ERadadeRadizavoError&) {
    return {};
  }
}

bool Matches(TElPKCS11Object* o, TSBPKCS11ObjectType type, const ByteArray& subject, const ByteArray& id,
             bool subjectMustMatch, bool idMustMatch) {
  if (o->ObjectType() != type) return false;
  ByteArray os = ReadOrNone(o, true), oi = ReadOrNone(o, false);
  // Empty values carry nothing to compare: two of them are not a match.
  bool subjectEqual = !os.empty() && !NoneValue(subject) && os == subject;
  bool idEqual = !oi.empty() && !id.empty() && oi == id;
  return (os.empty() || subjectEqual || !subjectMustMatch) && (oi.empty() || idEqual || !idMustMatch) &&
         (subjectEqual || idEqual);
}

}  // namespace

TElPKCS11Object* TElPKCS11SessionInfo::GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                                              const ByteArray& id, bool subjectMustMatch,
                                                              bool idMustMatch) {
  return GetObjectBySubjectOrID(objectType, subject, id, subjectMustMatch, idMustMatch, {});
}

TElPKCS11Object* TElPKCS11SessionInfo::GetObjectBySubjectOrID(TSBPKCS11ObjectType objectType, const ByteArray& subject,
                                                              const ByteArray& id, bool subjectMustMatch,
                                                              bool idMustMatch,
                                                              const std::function<bool(TElPKCS11Object*)>& accept) {
  for (auto& o : FObjectList)
    if (Matches(o.get(), objectType, subject, id, subjectMustMatch, idMustMatch) && (!accept || accept(o.get())))
      return o.get();
  return nullptr;
}

std::unique_ptr<TElPKCS11Object> TElPKCS11SessionInfo::AcquireObjectBySubjectOrID(
    TSBPKCS11ObjectType objectType, const ByteArray& subject, const ByteArray& id, bool subjectMustMatch,
    bool idMustMatch, TElPKCS11Object*& listed) {
  listed = GetObjectBySubjectOrID(objectType, subject, id, subjectMustMatch, idMustMatch);
  if (listed) return nullptr;
  std::vector<std::unique_ptr<TElPKCS11Object>> temp;
  RefreshObjectList(temp);
  for (auto& o : temp)
    if (Matches(o.get(), objectType, subject, id, subjectMustMatch, idMustMatch)) return std::move(o);
  return nullptr;
}

}  // namespace selvaro
