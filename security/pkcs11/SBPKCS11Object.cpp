/*
 * Reads and writes the attributes of token objects through the PKCS#11 module and wraps each
 * object in a class for its kind. TElPKCS11Utils does the module calls and turns bytes into
 * booleans, numbers and dates. A wrapper's getters go through Raw, which answers from FCache after
 * ReadProperties and from the token otherwise; its setters write to the token first and then drop
 * the cached entry. Each class adds its own attributes in CollectAttributes, and that list decides
 * what is cached and what SameCachedProperties compares. Key wrappers also build key material
 * bound to their session and handle.
 */
#include "security/pkcs11/SBPKCS11Object.h"

#include <cstdio>
#include <typeinfo>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBPKCrypto.h"
#include "security/pkcs11/SBPKCS11Common.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"
#include "security/pkcs11/internal/PKCS11Functions.h"
#include "security/pkcs11/internal/PKCS11ObjectCalls.h"

namespace selvaro {

using namespace pkcs11;

// --- Key object identity ---

TSBPKCS11KeyObjectIdentity TSBPKCS11KeyObjectIdentity::Read(TElPKCS11Module* module, CK_ULONG_VALUE session,
                                                            CK_ULONG_VALUE handle) {
  TSBPKCS11KeyObjectIdentity identity;
  if (!module || !handle) return identity;
  identity.Class = TElPKCS11Utils::GetULongAttribute(module, session, handle, CKA_CLASS, kUnknown);
  // An object whose class cannot be read gives the default identity. Two such identities compare
  // equal, so a caller must ask Known() before it takes a match as the same key.
  if (!identity.Known()) return identity;
  auto read = [&](CK_ULONG_VALUE attribute) {
    return TElPKCS11Utils::GetBufferTypeAttribute(module, session, handle, attribute, {});
  };
  identity.ID = read(CKA_ID);
  // Certificates, data and other objects that are not keys stop here with class and ID alone;
  // their KeyType stays kUnknown.
  if (identity.Class != CKO_PUBLIC_KEY && identity.Class != CKO_PRIVATE_KEY && identity.Class != CKO_SECRET_KEY)
    return identity;
  identity.KeyType = TElPKCS11Utils::GetULongAttribute(module, session, handle, CKA_KEY_TYPE, kUnknown);
  std::vector<CK_ULONG_VALUE> values;
  // A secret key is switched on an all-ones value that matches none of the cases, so its key type
  // never picks a public-key list and it is known by its length. Key types without a case of their
  // own also take the default.
  switch (identity.Class == CKO_SECRET_KEY ? ~CK_ULONG_VALUE(0) : identity.KeyType) {
    case CKK_RSA: values = {CKA_MODULUS, CKA_PUBLIC_EXPONENT}; break;
    case CKK_EC: values = {CKA_EC_PARAMS, CKA_EC_POINT}; break;
    // A private key's CKA_VALUE is its private x: only a public key's y is read.
    case CKK_DSA: values = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE}; break;
    default: values = {CKA_VALUE_LEN}; break;
  }
  if (identity.KeyType == CKK_DSA && identity.Class == CKO_PUBLIC_KEY) values.push_back(CKA_VALUE);
  for (CK_ULONG_VALUE attribute : values) {
    const ByteArray v = read(attribute);
    // Each value goes in behind its length, so the boundaries count in the comparison. Without it,
    // 01 02 followed by 03 would give the same bytes as 01 followed by 02 03. A value that could
    // not be read goes in as length 0.
    const ByteArray length = GetBufferFromInteger(static_cast<int32_t>(v.size()));
    identity.Values.insert(identity.Values.end(), length.begin(), length.end());
    identity.Values.insert(identity.Values.end(), v.begin(), v.end());
  }
  return identity;
}

// --- Attribute access ---

ByteArray TElPKCS11Utils::GetObjectAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                             CK_ULONG_VALUE attribute) {
  auto get = module->Fn<FnGetAttributeValue>(fiC_GetAttributeValue);
  // The structure is built for the module's own alignment, pointer size and long size, which need
  // not be this program's. Deserialize brings what the module wrote back into the fields, so
  // ulValueLen is read only after it.
  TPKCS11Attribute a(module->PlatformAlignment(), module->PlatformPointerSize(), module->PlatformLongIntSize());
  a._type = attribute;
  PKCS11CheckError(fiC_GetAttributeValue, get(session, object, a.GetPointer(), 1));
  a.Deserialize();
  CK_ULONG_VALUE size = a.ulValueLen;
  // An empty attribute ends here: no second call is made and no buffer is needed.
  if (size == 0) return {};
  // The mark for an unavailable value is all ones at the module's long size. From a module with
  // 4-byte longs it arrives as 0xFFFFFFFF, which would not equal the 8-byte mark.
  CK_ULONG_VALUE unavailable = module->PlatformLongIntSize() == 4 ? 0xFFFFFFFFull : CK_UNAVAILABLE_INFORMATION_VALUE;
  if (size == unavailable)
    PKCS11CheckError(fiC_GetAttributeValue, CKR_ATTRIBUTE_SENSITIVE);
  // The announced size is the module's word: no real label or ID passes 64 KiB, no value 1 MiB.
  // Above that, nothing is allocated.
  const bool small = attribute == CKA_LABEL || attribute == CKA_ID || attribute == CKA_APPLICATION ||
                     attribute == CKA_SUBJECT || attribute == CKA_ISSUER || attribute == CKA_SERIAL_NUMBER;
  // The limit itself is still accepted: a label of 65536 bytes is read, one of 65537 raises.
  const CK_ULONG_VALUE limit = small ? 64 * 1024 : 1024 * 1024;
  if (size > limit) {
    char text[96];
    std::snprintf(text, sizeof text, "The PKCS#11 module announced a %llu-byte value of attribute 0x%llX",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(attribute));
    throw EElPKCS11Error(-1, MessageWithCode(text, -1));
  }
  ByteArray value(static_cast<size_t>(size));
  TPKCS11Attribute b(module->PlatformAlignment(), module->PlatformPointerSize(), module->PlatformLongIntSize());
  b._type = attribute;
  // The module writes straight into value's storage, so value must not be resized or moved until
  // the call has returned.
  b.pValue = value.data();
  b.ulValueLen = size;
  PKCS11CheckError(fiC_GetAttributeValue, get(session, object, b.GetPointer(), 1));
  b.Deserialize();
  // A module may answer less than it announced; more than the buffer holds was never written there.
  if (b.ulValueLen > value.size()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The PKCS#11 module reported a %llu-byte value of attribute 0x%llX for a %llu-byte buffer in "
                  "function C_GetAttributeValue",
                  static_cast<unsigned long long>(b.ulValueLen), static_cast<unsigned long long>(attribute),
                  static_cast<unsigned long long>(value.size()));
    throw EElPKCS11Error(-1, MessageWithCode(text, -1));
  }
  // Cuts off the part of the buffer the module left unused: 20 bytes announced and 12 written give
  // a 12-byte result, without trailing zeros.
  value.resize(static_cast<size_t>(b.ulValueLen));
  return value;
}

ByteArray TElPKCS11Utils::GetBufferTypeAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session,
                                                 CK_ULONG_VALUE object, CK_ULONG_VALUE attribute, const ByteArray& def) {
  try {
    // With an empty def the caller cannot tell a failed read from an empty attribute. Where that
    // matters, call GetObjectAttribute and handle the exception.
    return GetObjectAttribute(module, session, object, attribute);
  } catch (const ERadadeRadizavoError&) {
    return def;
  }
}

bool TElPKCS11Utils::GetBooleanAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                         CK_ULONG_VALUE attribute, bool def) {
  try {
    // def comes back in two cases: the read failed, or the attribute was read but is empty. The
    // number and date readers below do the same for bytes their decoders refuse.
    return DecodeBoolean(GetObjectAttribute(module, session, object, attribute), def);
  } catch (const ERadadeRadizavoError&) {
    return def;
  }
}

CK_ULONG_VALUE TElPKCS11Utils::GetULongAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session,
                                                 CK_ULONG_VALUE object, CK_ULONG_VALUE attribute,
                                                 CK_ULONG_VALUE def) {
  try {
    return DecodeULong(GetObjectAttribute(module, session, object, attribute), module->PlatformLongIntSize(), def);
  } catch (const ERadadeRadizavoError&) {
    return def;
  }
}

TElDateTime TElPKCS11Utils::GetDateAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                             CK_ULONG_VALUE attribute, TElDateTime def) {
  try {
    return DecodeDate(GetObjectAttribute(module, session, object, attribute), def);
  } catch (const ERadadeRadizavoError&) {
    return def;
  }
}

void TElPKCS11Utils::SetObjectAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                        CK_ULONG_VALUE attribute, const ByteArray& value) {
  // The attribute structure takes a pointer to writable bytes, which the const value cannot give,
  // so the call works on a copy that lives until it returns.
  ByteArray copy = value;
  TPKCS11Attribute a(module->PlatformAlignment(), module->PlatformPointerSize(), module->PlatformLongIntSize());
  a._type = attribute;
  // An empty value is sent as a null pointer with length 0. This is how a date of 0 clears its
  // attribute.
  a.pValue = copy.empty() ? nullptr : copy.data();
  a.ulValueLen = copy.size();
  PKCS11CheckError(fiC_SetAttributeValue,
                   module->Fn<FnSetAttributeValue>(fiC_SetAttributeValue)(session, object, a.GetPointer(), 1));
}

void TElPKCS11Utils::SetBooleanAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                         CK_ULONG_VALUE attribute, bool value) {
  SetObjectAttribute(module, session, object, attribute, ByteArray{static_cast<uint8_t>(value ? 1 : 0)});
}

void TElPKCS11Utils::SetULongAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                       CK_ULONG_VALUE attribute, CK_ULONG_VALUE value) {
  // The number must have the module's long size: 8 bytes sent to a module with 4-byte longs would
  // be a value of the wrong length.
  SetObjectAttribute(module, session, object, attribute, EncodeULong(value, module->PlatformLongIntSize()));
}

void TElPKCS11Utils::SetDateAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                      CK_ULONG_VALUE attribute, TElDateTime value) {
  SetObjectAttribute(module, session, object, attribute, EncodeDate(value));
}

void TElPKCS11Utils::SetAttributes(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                   const TElPKCS11AttributeList& attributes) {
  // An empty template never reaches the module, so it cannot fail there.
  if (attributes.Count() == 0) return;
  // The image owns the memory that Data() points into, so it is kept in a local until the call is
  // over.
  TElPKCS11AttributeList::TImage image =
      attributes.Serialize(module->PlatformAlignment(), module->PlatformPointerSize(), module->PlatformLongIntSize());
  PKCS11CheckError(fiC_SetAttributeValue, module->Fn<FnSetAttributeValue>(fiC_SetAttributeValue)(
                                              session, object, image.Data(), image.Count()));
}

ByteArray TElPKCS11Utils::EncodeULong(CK_ULONG_VALUE value, int32_t longIntSize) {
  // Goes through an attribute list so that the encoding of a number is the same here as in a
  // template. The type 0 only fills the argument; just the value bytes are taken back.
  TElPKCS11AttributeList one;
  one.AddULong(0, value);
  return one.GetValue(0, longIntSize);
}

ByteArray TElPKCS11Utils::EncodeDate(TElDateTime value) {
  // The date 0 means no date and becomes an empty value. Any other loses its time of day: 7 March
  // 2024 at 15:30 gives the digits 20240307.
  if (value == 0) return {};
  const TElDateTimeParts parts = DecodeDateTime(value);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", parts.Year, parts.Month, parts.Day);
  // Takes the eight digits and leaves out the terminating zero, which is no part of a CK_DATE.
  return ByteArray(text, text + 8);
}

// def is for an empty value only. A first byte other than 1, such as 0xFF, is false whatever def
// says.
bool TElPKCS11Utils::DecodeBoolean(const ByteArray& v, bool def) { return v.empty() ? def : v[0] == 1; }

CK_ULONG_VALUE TElPKCS11Utils::DecodeULong(const ByteArray& v, int32_t longIntSize, CK_ULONG_VALUE def) {
  // A module writes a CK_ULONG attribute at its own long size; take what it wrote, whole.
  size_t n = v.size() >= static_cast<size_t>(longIntSize) ? static_cast<size_t>(longIntSize)
                                                           : (v.size() >= 4 ? 4 : 0);
  // Fewer than 4 bytes are no number. With 8-byte longs, a value of 4 to 7 bytes is read from its
  // first 4; with 4-byte longs, an 8-byte value is also read from its first 4.
  if (n == 0) return def;
  CK_ULONG_VALUE r = 0;
  // Runs from the last byte to the first because the value is little-endian: 10 01 00 00 gives
  // 0x110.
  for (size_t i = n; i-- > 0;) r = (r << 8) | v[i];
  return r;
}

TElDateTime TElPKCS11Utils::DecodeDate(const ByteArray& v, TElDateTime def) {
  if (v.size() != 8) return def;
  int32_t parts[3] = {0, 0, 0};
  const size_t widths[3] = {4, 2, 2};
  // pos runs on across the three fields while i starts again in each, so 20240307 splits into
  // 2024, 03 and 07.
  size_t pos = 0;
  for (int k = 0; k < 3; ++k)
    for (size_t i = 0; i < widths[k]; ++i, ++pos) {
      if (v[pos] < '0' || v[pos] > '9') return def;
      parts[k] = parts[k] * 10 + (v[pos] - '0');
    }
  TElDateTime result;
  // Digits alone do not make a date: 20240230 passes the loop and is refused here, which gives
  // def.
  return TryEncodeDate(parts[0], parts[1], parts[2], result) ? result : def;
}

int32_t TElPKCS11Utils::ConvertPKCS11KeyTypeToZOZKeyType(CK_ULONG_VALUE keyType) {
  // 0x2 and 0x4 give the same code, so the PKCS#11 key type cannot be found again from the result.
  // PKCS11KeyType on the wrapper keeps the token's own number.
  switch (keyType) {
    case 0x0: return SB_ALGORITHM_PK_RSA;
    case 0x1: return SB_ALGORITHM_PK_DSA;
    case 0x2:
    case 0x4: return SB_ALGORITHM_PK_DH;
    case 0x3: return SB_ALGORITHM_PK_ECDSA;
    case 0x10: return SB_ALGORITHM_CNT_SYMMETRIC;
    case 0x11: return SB_ALGORITHM_CNT_RC2;
    case 0x12: return SB_ALGORITHM_CNT_RC4;
    case 0x13: return 0x7002;
    case 0x15: return 0x7003;
    case 0x18: return 0x7013;
    case 0x1A: return 0x7014;
    case 0x1F: return 0x7005;
    case 0x20: return 0x7010;
    case 0x21: return 0x7011;
    default: return SB_ALGORITHM_UNKNOWN;
  }
}

// --- Objects ---

TElPKCS11Object::TElPKCS11Object() = default;

// The wrapper stores plain pointers and deletes none of them, so the module, session, slot and
// provider must outlive it.
TElPKCS11Object::TElPKCS11Object(TElPKCS11Module* module, TElPKCS11SessionInfo* session, TElPKCS11SlotInfo* slot,
                                 CK_ULONG_VALUE handle, bool compatibleMode, TElCustomCryptoProvider* cryptoProvider)
    : FModule(module),
      FSession(session),
      FSlotInfo(slot),
      FHandle(handle),
      FCompatibleMode(compatibleMode),
      FCryptoProvider(cryptoProvider) {}

void TElPKCS11Object::Load() {
  // Reads nothing from the token: it is the check that must come before any use of FModule or
  // FSession, which are null in a wrapper made by the default constructor.
  if (!FModule || !FSession || !FSlotInfo || FHandle == 0)
    throw EElPKCS11ModuleError(0, "Object does not belong to any PKCS #11 session");
}

TElCustomCryptoProvider* TElPKCS11Object::GetSuitableCryptoProvider() const {
  return FCryptoProvider ? FCryptoProvider : TElPKCS11CryptoProvider::DefaultInstance();
}

ByteArray TElPKCS11Object::GetAttribute(CK_ULONG_VALUE attribute) {
  Load();
  return TElPKCS11Utils::GetObjectAttribute(FModule, FSession->Handle(), FHandle, attribute);
}

void TElPKCS11Object::SetAttribute(CK_ULONG_VALUE attribute, const ByteArray& value) {
  Load();
  TElPKCS11Utils::SetObjectAttribute(FModule, FSession->Handle(), FHandle, attribute, value);
  // Reached only when the write succeeded. The next read of this attribute then asks the token,
  // even in cached mode, and shows what the token really stored.
  FCache.erase(attribute);
}

void TElPKCS11Object::SetAttribute(CK_ULONG_VALUE attribute, bool value) {
  // The explicit ByteArray selects the overload above; passing the bool on would call this one
  // again.
  SetAttribute(attribute, ByteArray{static_cast<uint8_t>(value ? 1 : 0)});
}

void TElPKCS11Object::SetULongAttribute(CK_ULONG_VALUE attribute, CK_ULONG_VALUE value) {
  // Needed before the size is asked of FModule; the check inside SetAttribute would come too late
  // for an unbound wrapper.
  Load();
  SetAttribute(attribute, TElPKCS11Utils::EncodeULong(value, FModule->PlatformLongIntSize()));
}

void TElPKCS11Object::SetDateAttribute(CK_ULONG_VALUE attribute, TElDateTime value) {
  SetAttribute(attribute, TElPKCS11Utils::EncodeDate(value));
}

void TElPKCS11Object::SetAttributes(const TElPKCS11AttributeList& attributes) {
  Load();
  TElPKCS11Utils::SetAttributes(FModule, FSession->Handle(), FHandle, attributes);
  // A template is written in one call, so its entries are dropped together and only after that
  // call succeeded.
  for (int32_t i = 0; i < attributes.Count(); ++i) FCache.erase(attributes.GetType(i));
}

void TElPKCS11Object::SetBool(CK_ULONG_VALUE attribute, bool value, bool compat) {
  // In compatible mode the write is skipped without an error, so a caller that must know has to
  // check CompatibleMode() first.
  if (!(compat && FCompatibleMode)) SetAttribute(attribute, value);
}

void TElPKCS11Object::SetBytes(CK_ULONG_VALUE attribute, const ByteArray& value, bool compat) {
  if (!(compat && FCompatibleMode)) SetAttribute(attribute, value);
}

void TElPKCS11Object::SetText(CK_ULONG_VALUE attribute, const UString& value) {
  SetAttribute(attribute, StrToUTF8(value));
}

std::unique_ptr<TElPKCS11Object> TElPKCS11Object::Clone(bool token, bool isPrivate, bool modifiable,
                                                        TElPKCS11AttributeList* attributes) {
  Load();
  TElPKCS11AttributeList own;
  // When the caller passes a list, the three attributes below stay in it after the call. A list
  // used for a second clone would carry them twice.
  TElPKCS11AttributeList& list = attributes ? *attributes : own;
  list.AddBool(CKA_TOKEN, token);
  list.AddBool(CKA_PRIVATE, isPrivate);
  list.AddBool(CKA_MODIFIABLE, modifiable);
  CK_ULONG_VALUE handle = pkcs11::CopyTokenObject(FModule, FSession->Handle(), FHandle, list);
  // NewWrapper copies this wrapper with its class, binding and cache, so everything that belongs
  // to the original object is replaced below.
  std::unique_ptr<TElPKCS11Object> copy = NewWrapper();
  copy->FHandle = handle;
  // The template may have changed attributes of the copy. With the cache left on, Token() on the
  // copy could still answer for the original.
  copy->FUseCachedProperties = false;
  copy->FCache.clear();
  copy->FPropSize = -1;
  return copy;
}

std::optional<ByteArray> TElPKCS11Object::Raw(CK_ULONG_VALUE attribute) {
  if (FUseCachedProperties) {
    auto it = FCache.find(attribute);
    // An entry without a value is a read that failed in ReadProperties; it is returned as it is
    // and not tried again. An attribute with no entry is read from the token even in cached mode.
    if (it != FCache.end()) return it->second;
  }
  try {
    return GetAttribute(attribute);
  } catch (const ERadadeRadizavoError&) {
    return std::nullopt;
  }
}

bool TElPKCS11Object::Bool(CK_ULONG_VALUE attribute, bool compat) {
  // Decided before Raw, so neither the cache nor the token is asked for an attribute that
  // compatible mode treats as absent.
  if (compat && FCompatibleMode) return false;
  auto v = Raw(attribute);
  return v ? TElPKCS11Utils::DecodeBoolean(*v, false) : false;
}

CK_ULONG_VALUE TElPKCS11Object::ULong(CK_ULONG_VALUE attribute) {
  auto v = Raw(attribute);
  // A stored 0 and a failed read both give 0. Code that must tell them apart works from Raw, as
  // KeyType does.
  return v ? TElPKCS11Utils::DecodeULong(*v, FModule ? FModule->PlatformLongIntSize() : 8, 0) : 0;
}

ByteArray TElPKCS11Object::Bytes(CK_ULONG_VALUE attribute, bool compat) {
  if (compat && FCompatibleMode) return {};
  auto v = Raw(attribute);
  return v ? *v : ByteArray();
}

UString TElPKCS11Object::Text(CK_ULONG_VALUE attribute, bool compat) {
  ByteArray b = Bytes(attribute, compat);
  return b.empty() ? UString() : UTF8ToStr(b);
}

TElDateTime TElPKCS11Object::Date(CK_ULONG_VALUE attribute) {
  auto v = Raw(attribute);
  return v ? TElPKCS11Utils::DecodeDate(*v, 0) : 0;
}

UString TElPKCS11Object::ObjectLabel() { return Text(CKA_LABEL); }

int64_t TElPKCS11Object::ObjectSize() {
  // In cached mode this is the size found by the last ReadProperties; setters do not update it.
  if (FUseCachedProperties) return FPropSize;
  try {
    Load();
    CK_ULONG size = 0;
    // The return code is tested here instead of being raised, because a token that cannot tell a
    // size is an ordinary case with the answer -1.
    if (FModule->Fn<FnGetObjectSize>(fiC_GetObjectSize)(FSession->Handle(), FHandle, &size) != CKR_OK) return -1;
    return static_cast<int64_t>(size);
  } catch (const ERadadeRadizavoError&) {
    return -1;
  }
}

void TElPKCS11Object::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  list.insert(list.end(), {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL});
}

void TElPKCS11Object::ReadProperties() {
  // Must come first: with the flag still on, ObjectSize would return the old FPropSize. It goes
  // back on last, so an exception on the way leaves the wrapper reading from the token.
  FUseCachedProperties = false;
  std::vector<CK_ULONG_VALUE> list;
  CollectAttributes(list);
  FCache.clear();
  // A failed read is stored too, as an entry without a value, so it counts in SameCachedProperties
  // and is not repeated by Raw.
  for (CK_ULONG_VALUE a : list) FCache[a] = Raw(a);
  FPropSize = ObjectSize();
  FUseCachedProperties = true;
}

bool TElPKCS11Object::SameCachedProperties(const TElPKCS11Object& other) const {
  // The class number alone is not enough: the certificate wrappers all carry CKO_CERTIFICATE, and
  // typeid tells them apart. Handles are left out on purpose of the comparison, and so is the
  // size. A setter removes its cache entry, so a changed wrapper compares unequal to a fully
  // cached one until ReadProperties runs again.
  return FUseCachedProperties && other.FUseCachedProperties && typeid(*this) == typeid(other) &&
         FObjectClass == other.FObjectClass && FCache == other.FCache;
}

void TElPKCS11DataObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  // Each override calls its parent first and then adds its own. An attribute with a getter but not
  // listed still works, but is read from the token each time and does not count in
  // SameCachedProperties.
  TElPKCS11Object::CollectAttributes(list);
  list.insert(list.end(), {CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE});
}

TSBPKCS11CertCategory TElPKCS11CertificateObject::CertCategory() {
  // ULong has no compatible-mode switch, so the test is made here. Otherwise a category of 0, an
  // unlisted one and a failed read all end as unspecified.
  if (FCompatibleMode) return ccUnspecified;
  switch (ULong(CKA_CERTIFICATE_CATEGORY)) {
    case 1: return ccTokenUser;
    case 2: return ccAuthority;
    case 3: return ccOtherEntity;
    default: return ccUnspecified;
  }
}

void TElPKCS11CertificateObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11Object::CollectAttributes(list);
  list.insert(list.end(), {CKA_CERTIFICATE_TYPE, CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE,
                           CKA_START_DATE, CKA_END_DATE});
}

TSBPKCS11MIDPSecurityDomain TElPKCS11X509CertificateObject::MIDPSecurityDomain() {
  // Tested by hand for the same reason as in CertCategory.
  if (FCompatibleMode) return msdUnspecified;
  switch (ULong(CKA_JAVA_MIDP_SECURITY_DOMAIN)) {
    case 1: return msdManufacturer;
    case 2: return msdOperator;
    case 3: return msdThirdParty;
    default: return msdUnspecified;
  }
}

void TElPKCS11X509CertificateObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11CertificateObject::CollectAttributes(list);
  // With the levels above, an X.509 certificate caches 4 + 6 + 9 = 19 attributes. Each non-empty
  // one takes two module calls, so ReadProperties is slow on a slow token.
  list.insert(list.end(), {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_URL,
                           CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY,
                           CKA_JAVA_MIDP_SECURITY_DOMAIN});
}

void TElPKCS11WTLSCertificateObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11CertificateObject::CollectAttributes(list);
  // There is no CKA_ID for this kind, so IDForSearch stays empty and only the subject can serve a
  // key search.
  list.insert(list.end(), {CKA_SUBJECT, CKA_ISSUER, CKA_VALUE, CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
                           CKA_HASH_OF_ISSUER_PUBLIC_KEY});
}

void TElPKCS11X509AttributeCertificateObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11CertificateObject::CollectAttributes(list);
  // This kind has an owner instead of a subject and no CKA_ID, so both values for the key search
  // stay empty.
  list.insert(list.end(), {CKA_OWNER, CKA_AC_ISSUER, CKA_SERIAL_NUMBER, CKA_ATTR_TYPES, CKA_VALUE});
}

namespace {
int32_t AlgorithmOfKeyType(const std::optional<ByteArray>& v, int32_t longIntSize) {
  // A missing or short value must be caught before the conversion: read as 0 it would come out as
  // RSA.
  if (!v || v->size() < 4) return SB_ALGORITHM_UNKNOWN;
  return TElPKCS11Utils::ConvertPKCS11KeyTypeToZOZKeyType(TElPKCS11Utils::DecodeULong(*v, longIntSize, 0xFFFF));
}
}  // namespace

// Only the base part is copied. FKeyType starts again at 0 and FKeyMaterial empty, so the material
// of a clone is made later, after Clone has set the new handle.
TElPKCS11KeyObject::TElPKCS11KeyObject(const TElPKCS11KeyObject& other) : TElPKCS11Object(other) {}

TElPKCS11KeyObject::~TElPKCS11KeyObject() = default;

int32_t TElPKCS11KeyObject::KeyType() {
  return AlgorithmOfKeyType(Raw(CKA_KEY_TYPE), FModule ? FModule->PlatformLongIntSize() : 8);
}

TElKeyMaterial* TElPKCS11KeyObject::KeyMaterial() {
  // A null result is not remembered: when no material could be made, the next call tries again.
  if (!FKeyMaterial) CreateKeyMaterial();
  return FKeyMaterial.get();
}

void TElPKCS11KeyObject::CreatePublicKeyMaterial(bool isPublicKeyObject) {
  FKeyMaterial.reset();
  try {
    // Read once and then kept, including the code for an unknown type; 0 is the only value that
    // causes a read.
    if (FKeyType == 0) FKeyType = KeyType();
    // Compares the code without its low byte, so 0x7400 to 0x74FF pass. The unknown code 0x7FFF
    // becomes 0x7F00 and ends without material.
    if ((FKeyType & ~0xFF & 0x7FFFFFFF) != 0x7400) return;
    Load();
    std::unique_ptr<TElPublicKeyMaterial> material =
        TElPublicKeyCryptoFactory(GetSuitableCryptoProvider()).CreateKeyInstance(FKeyType);
    if (!material) return;
    material->SetSessionHandle(FSession->Handle());
    material->SetKeyHandle(FHandle);
    // For a private key object only the key handle is set, since its handle does not name a public
    // key.
    if (isPublicKeyObject) material->SetPublicKeyHandle(FHandle);
    // Stored last, so a failure in one of the steps above leaves no half-bound material behind.
    FKeyMaterial = std::move(material);
  } catch (...) {
    // A key type without a material kind, or a provider that refuses it: no material.
    if (DefaultExceptionHandler(std::current_exception())) throw;
  }
}

void TElPKCS11KeyObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11Object::CollectAttributes(list);
  list.insert(list.end(), {CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL});
}

void TElPKCS11PublicKeyObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11KeyObject::CollectAttributes(list);
  // Recoverable and detached verification are separate attributes: CanVerify reads
  // CKA_VERIFY_RECOVER, CanVerifyDetached reads CKA_VERIFY.
  list.insert(list.end(), {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY_RECOVER, CKA_VERIFY, CKA_WRAP, CKA_TRUSTED});
}

void TElPKCS11PrivateKeyObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11KeyObject::CollectAttributes(list);
  // Lists no private value, so ReadProperties never asks the token for one. As with public keys,
  // CanSign reads the recover attribute and CanSignDetached reads CKA_SIGN.
  list.insert(list.end(), {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN_RECOVER, CKA_SIGN, CKA_UNWRAP,
                           CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED,
                           CKA_ALWAYS_AUTHENTICATE});
}

void TElPKCS11SecretKeyObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11KeyObject::CollectAttributes(list);
  // CKA_VALUE, the key itself, is left out of the cache. Here CanSign and CanVerify read CKA_SIGN
  // and CKA_VERIFY directly, unlike in the public and private key classes.
  list.insert(list.end(), {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
                           CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_CHECK_VALUE,
                           CKA_WRAP_WITH_TRUSTED, CKA_TRUSTED});
}

int32_t TElPKCS11DomainParametersObject::KeyType() {
  // This class does not derive from the key object, so it shares the conversion through the
  // helper. The 8 stands in for the long size when no module is bound.
  return AlgorithmOfKeyType(Raw(CKA_KEY_TYPE), FModule ? FModule->PlatformLongIntSize() : 8);
}

void TElPKCS11DomainParametersObject::CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const {
  TElPKCS11Object::CollectAttributes(list);
  list.insert(list.end(), {CKA_KEY_TYPE, CKA_LOCAL});
}

}  // namespace selvaro
